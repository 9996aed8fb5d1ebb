/*
 * Keeps time as an atomic tick count that Advance moves, so tests decide how fast it runs. Waits
 * compare that count with a deadline and let short slices of real time pass in between. With
 * `auto_advance_` set, WaitFor and SleepUntil move the count to their deadline themselves and do
 * not wait for an Advance.
 */
#include "platform/fake_clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace velmoran {

FakeClock::FakeClock(LocalTime start) : start_(start) {}

void FakeClock::Advance(int64_t ms) {
  elapsed_ticks_.fetch_add(ms * kTicksPerMs);
}

LocalTime FakeClock::LocalNow() const {
  const int64_t elapsed = ElapsedMs();
  tm base{};
  base.tm_year = start_.year - 1900;
  base.tm_mon = start_.month - 1;
  base.tm_mday = start_.day;
  base.tm_hour = start_.hour;
  base.tm_min = start_.minute;
  base.tm_sec = start_.second;
  // Milliseconds carry into seconds: a start at .900 plus 250 ms gives 1150, which is one second
  // more and .150.
  const int64_t total_ms = start_.millisecond + elapsed;
  // timegm/gmtime_r keep the arithmetic free of the machine's time zone.
  time_t seconds = timegm(&base) + static_cast<time_t>(total_ms / 1000);
  tm now{};
  gmtime_r(&seconds, &now);
  return {now.tm_year + 1900, now.tm_mon + 1, now.tm_wday, now.tm_mday,
          now.tm_hour,        now.tm_min,     now.tm_sec,  static_cast<int>(total_ms % 1000)};
}

int64_t FakeClock::Counter() const {
  return elapsed_ticks_.load();
}

bool FakeClock::WaitFor(std::condition_variable_any& cv, Mutex& mutex, int64_t timeout_ms,
                        std::stop_token stop, const std::function<bool()>& ready) {
  // Has no meaning for kInfinite, so each use below tests for that first.
  const int64_t deadline = elapsed_ticks_.load() + timeout_ms * kTicksPerMs;
  // Real time passes in short slices while the fake time is re-read, so an Advance needs no
  // link to the waiters.
  while (!ready()) {
    if (stop.stop_requested())
      return false;
    if (timeout_ms != kInfinite && auto_advance_.load()) {
      // The caller's mutex stays held across the jump, and `ready` is asked once more at the new
      // time.
      AdvanceTo(deadline);
      return ready();
    }
    if (timeout_ms != kInfinite && elapsed_ticks_.load() >= deadline)
      return false;
    cv.wait_for(mutex, stop, std::chrono::milliseconds(1), ready);
  }
  return true;
}

bool FakeClock::PollFor(int64_t timeout_ms, const std::function<bool(int real_ms)>& poll) {
  if (timeout_ms == kInfinite)
    return poll(-1);
  const int64_t deadline = elapsed_ticks_.load() + timeout_ms * kTicksPerMs;
  while (elapsed_ticks_.load() < deadline) {
    if (poll(1))
      return true;
  }
  // A last look without blocking finds what became ready right at the deadline, and serves a
  // time-out of 0.
  return poll(0);
}

void FakeClock::AdvanceTo(int64_t elapsed_ticks) {
  int64_t now = elapsed_ticks_.load();
  // A failed exchange reloads `now`, so time never runs backwards: a wait until tick 30 leaves the
  // count alone when another has already moved it to 50.
  while (now < elapsed_ticks && !elapsed_ticks_.compare_exchange_weak(now, elapsed_ticks)) {
  }
}

bool FakeClock::SleepUntil(int64_t counter_deadline, std::stop_token stop) {
  while (elapsed_ticks_.load() < counter_deadline) {
    if (stop.stop_requested())
      return false;
    if (auto_advance_.load()) {
      AdvanceTo(counter_deadline);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A stop request counts even when the deadline has been reached.
  return !stop.stop_requested();
}

}  // namespace velmoran
