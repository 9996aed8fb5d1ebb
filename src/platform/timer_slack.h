#pragma once

namespace velmoran {

// While it lives, the calling thread's sleeps end as close to their deadlines as the kernel can:
// its timer slack (how late the kernel may end a sleep to group wake-ups, 50 us by default) is
// 1 ns, and the previous slack is restored at its end. For sub-millisecond pacing, where 50 us
// is a good part of the time between two batches. Made and ended on the same thread.
class FineTimerSlack {
 public:
  FineTimerSlack();
  ~FineTimerSlack();
  FineTimerSlack(const FineTimerSlack&) = delete;
  FineTimerSlack& operator=(const FineTimerSlack&) = delete;

 private:
  long previous_ns_;  // -1: it could not be read, and nothing was changed
};

}  // namespace velmoran
