#pragma once

#include <atomic>

#include "platform/clock.h"

namespace velmoran {

// A clock that stands still until the test advances it, in milliseconds; it keeps its time in
// counter ticks, so that a sleep to a deadline between two milliseconds (sub-millisecond pacing)
// ends there. Sleeps and timed waits end when the test has advanced the clock past their
// deadline; notifications and stop requests still wake
// them at once. With auto-advance on, a sleep or a timed wait that is not satisfied moves the
// clock to its deadline itself and returns at once, so that one thread can step through timed
// logic without a second thread to advance the clock. PollFor waits for descriptors, something
// outside the clock: it polls in real 1 ms slices until the clock has been moved past its
// deadline, and never moves the clock itself. Thread-safe.
class FakeClock final : public Clock {
 public:
  // Starts at `start`, counter 0, with a counter frequency of 10 MHz.
  explicit FakeClock(LocalTime start = {.year = 2026,
                                        .month = 3,
                                        .day_of_week = 1,
                                        .day = 2,
                                        .hour = 10,
                                        .minute = 8,
                                        .second = 30});

  void Advance(int64_t ms);
  void SetAutoAdvance(bool on) { auto_advance_.store(on); }
  // Whole milliseconds since the start.
  int64_t ElapsedMs() const { return elapsed_ticks_.load() / kTicksPerMs; }

  LocalTime LocalNow() const override;
  int64_t Counter() const override;
  int64_t CounterFrequency() const override { return kFrequency; }
  bool WaitFor(std::condition_variable_any& cv, Mutex& mutex, int64_t timeout_ms,
               std::stop_token stop, const std::function<bool()>& ready) override REQUIRES(mutex);
  bool SleepUntil(int64_t counter_deadline, std::stop_token stop) override;
  bool PollFor(int64_t timeout_ms, const std::function<bool(int real_ms)>& poll) override;

 private:
  static constexpr int64_t kFrequency = 10'000'000;
  static constexpr int64_t kTicksPerMs = kFrequency / 1000;
  void AdvanceTo(int64_t elapsed_ticks);
  LocalTime start_;
  std::atomic<int64_t> elapsed_ticks_{0};
  std::atomic<bool> auto_advance_{false};
};

}  // namespace velmoran
