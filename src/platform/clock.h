#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/mutex.h"

namespace velmoran {

// Local calendar time with milliseconds, field for field as the log and the result report show it.
struct LocalTime {
  int year = 0;
  int month = 0;        // 1..12
  int day_of_week = 0;  // 0 = Sunday
  int day = 0;          // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Waits with no time limit.
inline constexpr int64_t kInfinite = -1;

// Time as the service logic sees it: calendar time, a high-resolution counter and waits. Every
// sleep and timed wait of the logic goes through a Clock so that tests can drive time.
// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual LocalTime LocalNow() const = 0;
  // Monotonic high-resolution counter and its ticks per second.
  virtual int64_t Counter() const = 0;
  virtual int64_t CounterFrequency() const = 0;

  // Waits on `cv` with `mutex` held until `ready()` is true, `timeout_ms` of this clock's time
  // have passed (kInfinite: no limit) or `stop` is requested; `mutex` is released during the
  // wait and held again when it returns, and `ready` runs with it held. Returns `ready()`.
  virtual bool WaitFor(std::condition_variable_any& cv, Mutex& mutex, int64_t timeout_ms,
                       std::stop_token stop, const std::function<bool()>& ready)
      REQUIRES(mutex) = 0;

  // Runs `poll`, a blocking wait of the system's (poll, epoll_wait) that is handed a real-time
  // limit in milliseconds (-1: none), until it returns true (something is ready, or it failed)
  // or `timeout_ms` of this clock's time have passed (kInfinite: no limit); returns what `poll`
  // last returned. The machine's clock hands `poll` the whole time-out at once; a clock whose
  // time runs otherwise hands it short slices and re-reads its time in between.
  virtual bool PollFor(int64_t timeout_ms, const std::function<bool(int real_ms)>& poll) = 0;

  // Sleeps until Counter() reaches `counter_deadline`, or returns at once when it has; returns
  // early, with false, when `stop` is requested. For pacing against a running deadline.
  virtual bool SleepUntil(int64_t counter_deadline, std::stop_token stop) = 0;

  // Sleeps `ms` of this clock's time; returns early, with false, when `stop` is requested.
  bool Sleep(int64_t ms, std::stop_token stop = {});
};

// The machine's clock: CLOCK_MONOTONIC in nanoseconds and the local time zone.
std::unique_ptr<Clock> MakeSystemClock();

}  // namespace velmoran
