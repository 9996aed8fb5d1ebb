/*
 * Keeps one count under a mutex: Release raises it and wakes waiters, Wait blocks through the
 * clock until it can take one, and Drain empties it.
 */
#include "platform/semaphore.h"

namespace velmoran {

Semaphore::Semaphore(Clock& clock, int32_t initial, int32_t maximum)
    : clock_(clock), maximum_(maximum), count_(initial) {}

bool Semaphore::Release(int32_t count) {
  {
    MutexLock lock(mutex_);
    // Subtracting avoids the overflow that count_ + count could meet: with maximum 5 and count_ 3,
    // releasing 3 is refused, as 3 > 2.
    if (count <= 0 || count > maximum_ - count_)
      return false;
    count_ += count;
  }
  cv_.notify_all();
  return true;
}

bool Semaphore::Wait(int64_t timeout_ms, std::stop_token stop) {
  MutexLock lock(mutex_);
  if (count_ == 0 && timeout_ms != 0 &&
      !clock_.WaitFor(cv_, mutex_, timeout_ms, stop,
                      [this]() REQUIRES(mutex_) { return count_ > 0; })) {
    return false;
  }
  // A zero timeout skips the wait above, so the count may still be zero here.
  if (count_ == 0)
    return false;
  --count_;
  return true;
}

int32_t Semaphore::Drain() {
  MutexLock lock(mutex_);
  const int32_t taken = count_;
  count_ = 0;
  return taken;
}

}  // namespace velmoran
