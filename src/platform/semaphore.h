#pragma once

#include <condition_variable>
#include <cstdint>
#include <stop_token>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace velmoran {

// A counting semaphore with a maximum count. A wait takes one count; a zero-timeout wait tests
// (and takes) one, so waiting with zero timeout until it fails drains the semaphore.
// Thread-safe.
class Semaphore {
 public:
  Semaphore(Clock& clock, int32_t initial, int32_t maximum);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds `count`; refuses (false, count unchanged) when that would pass the maximum.
  bool Release(int32_t count = 1);
  // Waits up to `timeout_ms` (0: test only; kInfinite: no limit) for a count and takes it.
  bool Wait(int64_t timeout_ms, std::stop_token stop = {});
  // Takes every count at once; returns how many there were.
  int32_t Drain();

 private:
  Clock& clock_;
  const int32_t maximum_;
  Mutex mutex_;
  std::condition_variable_any cv_;
  int32_t count_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
