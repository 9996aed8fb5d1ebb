/*
 * Implements the machine's clock: CLOCK_REALTIME gives the calendar time and CLOCK_MONOTONIC the
 * counter, so setting the system's time moves LocalNow but not a deadline. Waits pass the caller's
 * condition variable or poll function straight to the system. Sleep belongs to the base class and
 * rests on the virtual WaitFor, so it follows whichever clock it is called on.
 */
#include "platform/clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace velmoran {

bool Clock::Sleep(int64_t ms, std::stop_token stop) {
  // Nobody else knows this mutex and condition variable, and the condition stays false, so only
  // the time-out or a stop request ends the wait.
  Mutex mutex;
  std::condition_variable_any cv;
  MutexLock lock(mutex);
  WaitFor(cv, mutex, ms, stop, [] { return false; });
  return !stop.stop_requested();
}

namespace {

// The longest real-time limit one system wait takes (about 24 days).
constexpr int64_t kMaxPollMs = std::numeric_limits<int>::max();

class SystemClock final : public Clock {
 public:
  LocalTime LocalNow() const override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // tm counts years from 1900 and months from 0.
    return {local.tm_year + 1900, local.tm_mon + 1,
            local.tm_wday,        local.tm_mday,
            local.tm_hour,        local.tm_min,
            local.tm_sec,         static_cast<int>(now.tv_nsec / 1'000'000)};
  }

  int64_t Counter() const override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

  int64_t CounterFrequency() const override { return 1'000'000'000; }

  bool SleepUntil(int64_t counter_deadline, std::stop_token stop) override {
    // Absolute sleeps do not drift; slices of at most 20 ms keep a stop request prompt.
    constexpr int64_t kSliceNs = 20'000'000;
    for (;;) {
      if (stop.stop_requested())
        return false;
      const int64_t now = Counter();
      if (now >= counter_deadline)
        return true;
      // With 50 ms left the wake-ups fall at about 20, 40 and 50 ms.
      const int64_t until = std::min(counter_deadline, now + kSliceNs);
      const timespec wake{static_cast<time_t>(until / 1'000'000'000),
                          static_cast<long>(until % 1'000'000'000)};
      // The result can be ignored: after a signal cuts the sleep short, the loop reads the counter
      // again.
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
  }

  bool WaitFor(std::condition_variable_any& cv, Mutex& mutex, int64_t timeout_ms,
               std::stop_token stop, const std::function<bool()>& ready) override REQUIRES(mutex) {
    if (timeout_ms == kInfinite)
      return cv.wait(mutex, stop, ready);
    return cv.wait_for(mutex, stop, std::chrono::milliseconds(timeout_ms), ready);
  }

  bool PollFor(int64_t timeout_ms, const std::function<bool(int real_ms)>& poll) override {
    if (timeout_ms == kInfinite)
      return poll(-1);
    // A negative limit would mean no limit to poll, so it becomes 0; the upper bound keeps the
    // cast within int.
    return poll(static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, kMaxPollMs)));
  }
};

}  // namespace

std::unique_ptr<Clock> MakeSystemClock() {
  return std::make_unique<SystemClock>();
}

}  // namespace velmoran
