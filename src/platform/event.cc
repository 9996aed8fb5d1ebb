/*
 * Set raises a flag under the mutex and wakes waiters; Wait tests it and leaves timed waiting to
 * the Clock.
 */
#include "platform/event.h"

namespace velmoran {

Event::Event(Clock& clock, enum Reset reset, bool signalled)
    : clock_(clock), auto_reset_(reset == Reset::kAuto), signalled_(signalled) {}

void Event::Set() {
  {
    MutexLock lock(mutex_);
    signalled_ = true;
  }
  if (auto_reset_) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

void Event::Reset() {
  MutexLock lock(mutex_);
  signalled_ = false;
}

bool Event::Wait(int64_t timeout_ms, std::stop_token stop) {
  MutexLock lock(mutex_);
  if (!signalled_ && timeout_ms != 0 &&
      !clock_.WaitFor(cv_, mutex_, timeout_ms, stop,
                      [this]() REQUIRES(mutex_) { return signalled_; })) {
    return false;
  }
  if (!signalled_)
    return false;
  // The mutex has been held since the flag was tested, so two waiters cannot take the same signal.
  if (auto_reset_)
    signalled_ = false;
  return true;
}

}  // namespace velmoran
