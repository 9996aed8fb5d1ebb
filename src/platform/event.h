#pragma once

#include <condition_variable>
#include <cstdint>
#include <stop_token>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace velmoran {

// A signalled/non-signalled flag that threads wait on. An auto-reset event releases one waiter
// and turns non-signalled again; a manual-reset event stays signalled until Reset. Thread-safe.
class Event {
 public:
  enum class Reset { kAuto, kManual };

  Event(Clock& clock, Reset reset, bool signalled = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits up to `timeout_ms` (0: test only; kInfinite: no limit). True when the event was
  // signalled (and, for an auto-reset event, taken); false on time-out or stop.
  bool Wait(int64_t timeout_ms, std::stop_token stop = {});

 private:
  Clock& clock_;
  const bool auto_reset_;
  Mutex mutex_;
  std::condition_variable_any cv_;
  bool signalled_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
