/*
 * Checks the clock in two forms: a fake one driven by the test and the system one that follows
 * real time. Most blocking calls run on a Waiter's thread, so the test can see that they still
 * wait, then advance, stop or notify, and read what they returned. A sleep returns true when its
 * time has come and false when it was stopped. With auto-advance on, the fake clock moves itself
 * to the deadline of a timed wait. The system clock is held against the C library's time and its
 * own counter.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/fake_clock.h"
#include "platform/mutex.h"
#include "support/waiter.h"

namespace velmoran {
namespace {

using testing::Waiter;
using testing::WaitUntil;

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// "YYYY-MM-DD w hh:mm:ss.mmm", w the day of the week, so a mismatch shows every field.
std::string Show(const LocalTime& time) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %d %02d:%02d:%02d.%03d", time.year, time.month,
                time.day, time.day_of_week, time.hour, time.minute, time.second, time.millisecond);
  return text;
}

// One step of the fake clock: where it starts, how far it moves, and what Show must then print.
struct LocalNowCase {
  LocalTime start;  // its day_of_week is not read
  int64_t advance_ms;
  std::string expected;
};

// GoogleTest finds this overload through the type's namespace and uses it to describe a failing
// case. The weekday is left out because a start does not set it.
void PrintTo(const LocalNowCase& c, std::ostream* out) {
  char start[32];
  std::snprintf(start, sizeof(start), "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.start.year,
                c.start.month, c.start.day, c.start.hour, c.start.minute, c.start.second,
                c.start.millisecond);
  *out << start << " + " << c.advance_ms << " ms";
}

class FakeClockLocalNow : public ::testing::TestWithParam<LocalNowCase> {};

// A single Advance has to carry through every field it overflows, up to the year.
TEST_P(FakeClockLocalNow, AdvancesCalendarFieldsAndWeekday) {
  FakeClock clock(GetParam().start);
  clock.Advance(GetParam().advance_ms);
  EXPECT_EQ(Show(clock.LocalNow()), GetParam().expected);
}

// The first field after the month is the weekday, left at 0 in each start, so the expected one
// must come from the date. For example, 59.750 s plus 251 ms is 60.001 s, which carries into the
// minute and leaves 00.001. February 28 leads to March 1 in 2026 but to February 29 in 2024, a
// leap year.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, FakeClockLocalNow,
    ::testing::Values(
        LocalNowCase{{2026, 3, 0, 10, 8, 30, 0, 0}, 0, "2026-03-10 2 08:30:00.000"},
        LocalNowCase{{2026, 3, 0, 10, 8, 30, 0, 0}, 999, "2026-03-10 2 08:30:00.999"},
        LocalNowCase{{2026, 3, 0, 10, 8, 30, 0, 0}, 1000, "2026-03-10 2 08:30:01.000"},
        LocalNowCase{{2026, 3, 0, 10, 8, 30, 59, 750}, 251, "2026-03-10 2 08:31:00.001"},
        LocalNowCase{{2026, 3, 0, 10, 8, 59, 59, 999}, 1, "2026-03-10 2 09:00:00.000"},
        LocalNowCase{{2026, 3, 0, 10, 23, 59, 59, 999}, 1, "2026-03-11 3 00:00:00.000"},
        LocalNowCase{{2026, 2, 0, 28, 23, 59, 59, 500}, 500, "2026-03-01 0 00:00:00.000"},
        LocalNowCase{{2024, 2, 0, 28, 23, 0, 0, 0}, 3'600'000, "2024-02-29 4 00:00:00.000"},
        LocalNowCase{{2025, 12, 0, 31, 23, 59, 59, 999}, 1, "2026-01-01 4 00:00:00.000"},
        // Two hours, as the black list counts, crossing midnight.
        LocalNowCase{{2026, 3, 0, 31, 23, 0, 0, 0}, 7'200'000, "2026-04-01 3 01:00:00.000"}));

TEST(FakeClock, CounterOverFrequencyPerMillisecondGivesElapsedMs) {
  FakeClock clock;
  const int64_t start = clock.Counter();
  const int64_t ticks_per_ms = clock.CounterFrequency() / 1000;
  // A frequency below 1000 would round down to zero ticks, and the divisions below would divide by
  // it.
  ASSERT_GT(ticks_per_ms, 0);
  clock.Advance(1234);
  EXPECT_EQ((clock.Counter() - start) / ticks_per_ms, 1234);
  clock.Advance(60'000);
  EXPECT_EQ((clock.Counter() - start) / ticks_per_ms, 61'234);
  EXPECT_EQ(clock.ElapsedMs(), 61'234);
}

// The sleep has to begin before the first Advance: one begun at 4999 would end at 9999, and the
// step to 5000 would not wake it.
TEST(FakeClock, SleepReturnsOnlyOnceAdvancedToItsEnd) {
  FakeClock clock;
  Waiter sleeper([&](std::stop_token stop) { return clock.Sleep(5000, stop); });
  EXPECT_TRUE(sleeper.StillWaiting());
  clock.Advance(4999);
  EXPECT_TRUE(sleeper.StillWaiting());
  clock.Advance(1);
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_TRUE(sleeper.Result());
}

// The clock is not advanced here, so only the stop can end the sleep, and the elapsed time must
// stay at zero.
TEST(FakeClock, SleepReturnsFalseOnStop) {
  FakeClock clock;
  Waiter sleeper([&](std::stop_token stop) { return clock.Sleep(5000, stop); });
  EXPECT_TRUE(sleeper.StillWaiting());
  sleeper.Stop();
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_FALSE(sleeper.Result());
  EXPECT_EQ(clock.ElapsedMs(), 0);
}

TEST(FakeClock, SleepUntilReturnsOnlyOnceTheCounterReachesTheDeadline) {
  FakeClock clock;
  const int64_t ticks_per_ms = clock.CounterFrequency() / 1000;
  // Advanced in whole milliseconds, the clock meets a deadline between two of them at the later.
  const int64_t deadline = 4999 * ticks_per_ms + 1;
  Waiter sleeper([&](std::stop_token stop) { return clock.SleepUntil(deadline, stop); });
  EXPECT_TRUE(sleeper.StillWaiting());
  clock.Advance(4999);
  EXPECT_TRUE(sleeper.StillWaiting());
  clock.Advance(1);
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_TRUE(sleeper.Result());
  // At 4999 ms the counter is one tick short of the deadline and at 5000 ms it is past it, hence
  // "at least" and not "equal".
  EXPECT_GE(clock.Counter(), deadline);
}

// A deadline equal to the present counter already counts as reached, so no Advance is needed. The
// call runs on a Waiter so that one that blocks is reported as unfinished.
TEST(FakeClock, SleepUntilAPassedDeadlineReturnsAtOnce) {
  FakeClock clock;
  clock.Advance(1000);
  Waiter sleeper([&](std::stop_token stop) { return clock.SleepUntil(clock.Counter(), stop); });
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_TRUE(sleeper.Result());
  EXPECT_EQ(clock.ElapsedMs(), 1000);
}

TEST(FakeClock, SleepUntilReturnsFalseOnStop) {
  FakeClock clock;
  // The deadline is a counter value in ticks, not milliseconds, and must lie ahead of the clock's
  // starting counter for the sleep to wait at all.
  Waiter sleeper([&](std::stop_token stop) { return clock.SleepUntil(1'000'000'000, stop); });
  EXPECT_TRUE(sleeper.StillWaiting());
  sleeper.Stop();
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_FALSE(sleeper.Result());
  EXPECT_EQ(clock.ElapsedMs(), 0);
}

// The call MakeCall makes. The two WaitFor kinds differ in their predicate: one that never holds,
// and one that holds from the start.
enum class Call { kSleep, kWaitFor, kWaitForReady, kSleepUntil };

struct AutoAdvanceCase {
  std::string name;
  Call call;
  int64_t ms;           // Sleep and WaitFor: the time; SleepUntil: the deadline's millisecond
  int64_t extra_ticks;  // SleepUntil: counter ticks beyond that millisecond
  bool stopped;         // the stop is requested before the call
  // What the call returns: for WaitFor this is whether the predicate held, so running out of time
  // gives false, while a sleep that reaches its end gives true.
  bool result;
  // Counted from the clock's creation, so it includes the 1000 ms advanced before the call: a
  // sleep of 250 ms ends at 1250.
  int64_t elapsed_ms;
};

void PrintTo(const AutoAdvanceCase& c, std::ostream* out) {
  *out << c.name;
}

// Makes the case's call with a mutex and condition variable of its own. Nobody else can notify
// them, so a wait can end only through its predicate, the stop or the clock. WaitFor is entered
// with the mutex held; the sleeps do not use it.
bool MakeCall(FakeClock& clock, const AutoAdvanceCase& c, std::stop_token stop) {
  Mutex mutex;
  std::condition_variable_any cv;
  MutexLock lock(mutex);
  switch (c.call) {
    case Call::kSleep:
      return clock.Sleep(c.ms, stop);
    case Call::kWaitFor:
      return clock.WaitFor(cv, mutex, c.ms, stop, [] { return false; });
    case Call::kWaitForReady:
      return clock.WaitFor(cv, mutex, c.ms, stop, [] { return true; });
    case Call::kSleepUntil:
      // Sleep takes a span, but SleepUntil an absolute counter value: 1400 here means 1400 ms on
      // the clock, which is 400 ms after the start of the call.
      return clock.SleepUntil(c.ms * (clock.CounterFrequency() / 1000) + c.extra_ticks, stop);
  }
  return false;
}

class FakeClockAutoAdvance : public ::testing::TestWithParam<AutoAdvanceCase> {};

// Nothing advances the clock once the call has begun, so any movement after the first 1000 ms is
// the clock's own doing.
TEST_P(FakeClockAutoAdvance, MovesTheClockToTheDeadlineAndReturnsAtOnce) {
  const AutoAdvanceCase& c = GetParam();
  FakeClock clock;
  // Starting at 1000 leaves room for a deadline in the past: a clock that jumped to 500 would show
  // as having gone back.
  clock.Advance(1000);
  clock.SetAutoAdvance(true);
  std::stop_source stop;
  if (c.stopped)
    stop.request_stop();
  // On its own thread, so that a sleep that fails to advance fails the test instead of hanging.
  Waiter caller([&](std::stop_token waiter_stop) {
    // Passes the Waiter's own stop on to the case's source, since the call listens to that one
    // alone. A call that hangs can then still be ended.
    std::stop_callback forward(waiter_stop, [&] { stop.request_stop(); });
    return MakeCall(clock, c, stop.get_token());
  });
  ASSERT_TRUE(caller.Finished());
  EXPECT_EQ(caller.Result(), c.result);
  EXPECT_EQ(clock.ElapsedMs(), c.elapsed_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, FakeClockAutoAdvance,
    ::testing::Values(
        AutoAdvanceCase{"Sleep", Call::kSleep, 250, 0, false, true, 1250},
        AutoAdvanceCase{"SleepZero", Call::kSleep, 0, 0, false, true, 1000},
        AutoAdvanceCase{"SleepStopped", Call::kSleep, 250, 0, true, false, 1000},
        AutoAdvanceCase{"WaitForTimesOut", Call::kWaitFor, 300, 0, false, false, 1300},
        AutoAdvanceCase{"WaitForReady", Call::kWaitForReady, 300, 0, false, true, 1000},
        AutoAdvanceCase{"WaitForStopped", Call::kWaitFor, 300, 0, true, false, 1000},
        AutoAdvanceCase{"SleepUntil", Call::kSleepUntil, 1400, 0, false, true, 1400},
        // A deadline between two milliseconds is met there, not at the next millisecond.
        AutoAdvanceCase{"SleepUntilPartMillisecond", Call::kSleepUntil, 1400, 5000, false, true,
                        1400},
        AutoAdvanceCase{"SleepUntilPassedNeverGoesBack", Call::kSleepUntil, 500, 0, false, true,
                        1000},
        AutoAdvanceCase{"SleepUntilStopped", Call::kSleepUntil, 1400, 0, true, false, 1000}),
    [](const ::testing::TestParamInfo<AutoAdvanceCase>& param_info) {
      // GoogleTest makes this part of the test's name, so it must be unique among the cases and
      // hold only letters, digits and underscores.
      return param_info.param.name;
    });

// With kInfinite there is no deadline to jump to, so the clock must stay at zero and the wait must
// end through the predicate and the notification.
TEST(FakeClock, AutoAdvanceLeavesAWaitWithoutTimeLimitToItsNotification) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  Mutex mutex;
  std::condition_variable_any cv;
  bool ready = false;
  Waiter waiter([&](std::stop_token stop) {
    MutexLock lock(mutex);
    return clock.WaitFor(cv, mutex, kInfinite, stop, [&] { return ready; });
  });
  EXPECT_TRUE(waiter.StillWaiting());
  {
    // Changed under the mutex, so that the change cannot fall between the waiter's look at ready
    // and its going to sleep, where the notification would be lost.
    MutexLock lock(mutex);
    ready = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waiter.Finished());
  EXPECT_TRUE(waiter.Result());
  EXPECT_EQ(clock.ElapsedMs(), 0);
}

// The notifier can take the mutex while the wait goes on, and the waiter holds it again, and
// only once, when the wait returns: with either clock.
TEST(Clock, WaitForReleasesTheMutexWhileWaitingAndHoldsItAgainAfter) {
  FakeClock fake;
  const std::unique_ptr<Clock> system = MakeSystemClock();
  for (Clock* clock : {static_cast<Clock*>(&fake), system.get()}) {
    SCOPED_TRACE(clock == &fake ? "fake clock" : "system clock");
    Mutex mutex;
    std::condition_variable_any cv;
    bool ready = false;  // under mutex
    // Whether some thread holds the mutex, tried from a thread of its own.
    const auto held = [&] {
      // The waiter calls this while it should be holding the mutex itself, so the attempt has to
      // come from another thread. get() waits for that thread, and a mutex it managed to take is
      // free again by then.
      return std::async(std::launch::async,
                        [&] {
                          if (!mutex.try_lock())
                            return true;
                          mutex.unlock();
                          return false;
                        })
          .get();
    };
    Waiter waiter([&](std::stop_token stop) {
      MutexLock lock(mutex);
      // held() is asked only after the wait has returned true and while lock is still in scope, so
      // a true result proves both that ready was seen and that the mutex was taken back.
      return clock->WaitFor(cv, mutex, kInfinite, stop, [&] { return ready; }) && held();
    });
    EXPECT_TRUE(waiter.StillWaiting());
    // Tries repeatedly instead of locking, so that a wait which keeps the mutex fails the test and
    // does not block it.
    ASSERT_TRUE(WaitUntil([&] {
      if (!mutex.try_lock())
        return false;
      ready = true;
      mutex.unlock();
      return true;
    })) << "the wait keeps the mutex";
    cv.notify_all();
    ASSERT_TRUE(waiter.Finished());
    EXPECT_TRUE(waiter.Result()) << "the waiter does not hold the mutex after the wait";
    // The waiter's lock has ended with its function. Had the wait taken the mutex twice, one
    // release would leave it held here.
    EXPECT_FALSE(held());
  }
}

TEST(SystemClock, LocalNowIsTheMachinesLocalTime) {
  const auto clock = MakeSystemClock();
  const time_t before = time(nullptr);
  const LocalTime now = clock->LocalNow();
  const time_t after = time(nullptr);

  tm fields{};
  // The tm structure counts years from 1900 and months from 0, so March 2026 becomes 126 and 2.
  fields.tm_year = now.year - 1900;
  fields.tm_mon = now.month - 1;
  fields.tm_mday = now.day;
  fields.tm_hour = now.hour;
  fields.tm_min = now.minute;
  fields.tm_sec = now.second;
  // A negative value lets mktime work out whether daylight saving time applies. A fixed 0 or 1
  // could put the result an hour off for part of the year.
  fields.tm_isdst = -1;
  const time_t shown = mktime(&fields);
  // An hour's leeway would hide a time zone fault; allow only the second that may tick over.
  EXPECT_GE(shown, before - 1);
  EXPECT_LE(shown, after + 1);
  // mktime fills in tm_wday from the date, which gives a weekday worked out apart from the clock's
  // own.
  EXPECT_EQ(now.day_of_week, fields.tm_wday);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LT(now.millisecond, 1000);
}

TEST(SystemClock, CounterIsMonotonicNanoseconds) {
  const auto clock = MakeSystemClock();
  EXPECT_EQ(clock->CounterFrequency(), 1'000'000'000);
  int64_t last = clock->Counter();
  for (int i = 0; i < 1000; ++i) {
    const int64_t next = clock->Counter();
    // Equal readings are allowed, as two calls may fall on the same tick; only a step back fails.
    ASSERT_GE(next, last);
    last = next;
  }
}

TEST(SystemClock, SleepLastsAtLeastItsTime) {
  const auto clock = MakeSystemClock();
  const int64_t start = clock->Counter();
  EXPECT_TRUE(clock->Sleep(20));
  // The division rounds down, so a sleep of 19.9 ms would count as 19 and fail. No upper limit is
  // set, because a busy machine may wake the thread late.
  EXPECT_GE((clock->Counter() - start) / (clock->CounterFrequency() / 1000), 20);
}

TEST(SystemClock, SleepEndsEarlyWithFalseOnStop) {
  const auto clock = MakeSystemClock();
  // Ten minutes, so that a prompt return can only come from the stop.
  Waiter sleeper([&](std::stop_token stop) { return clock->Sleep(600'000, stop); });
  EXPECT_TRUE(sleeper.StillWaiting());
  sleeper.Stop();
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_FALSE(sleeper.Result());
}

TEST(SystemClock, SleepUntilReturnsOnceTheCounterReachesTheDeadline) {
  const auto clock = MakeSystemClock();
  const int64_t deadline = clock->Counter() + 20 * (clock->CounterFrequency() / 1000);
  // An empty stop token can never be stopped, so only the deadline ends this sleep.
  EXPECT_TRUE(clock->SleepUntil(deadline, {}));
  EXPECT_GE(clock->Counter(), deadline);
}

TEST(SystemClock, SleepUntilAPassedDeadlineReturnsAtOnce) {
  const auto clock = MakeSystemClock();
  // One frequency's worth of ticks is one second, so this deadline lies a second in the past.
  const int64_t passed = clock->Counter() - clock->CounterFrequency();
  Waiter sleeper([&](std::stop_token stop) { return clock->SleepUntil(passed, stop); });
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_TRUE(sleeper.Result());
}

TEST(SystemClock, SleepUntilEndsEarlyWithFalseOnStop) {
  const auto clock = MakeSystemClock();
  // 600 seconds ahead in ticks, far beyond what the test waits for.
  const int64_t deadline = clock->Counter() + 600 * clock->CounterFrequency();
  Waiter sleeper([&](std::stop_token stop) { return clock->SleepUntil(deadline, stop); });
  EXPECT_TRUE(sleeper.StillWaiting());
  sleeper.Stop();
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_FALSE(sleeper.Result());
}

}  // namespace
}  // namespace velmoran
