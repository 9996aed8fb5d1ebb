#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "platform/fake_clock.h"
#include "support/waiter.h"

namespace velmoran {
namespace {

using testing::Waiter;

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// "YYYY-MM-DD w hh:mm:ss.mmm", w the day of the week, so a mismatch shows every field.
std::string Show(const LocalTime& time) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %d %02d:%02d:%02d.%03d", time.year, time.month,
                time.day, time.day_of_week, time.hour, time.minute, time.second, time.millisecond);
  return text;
}

struct LocalNowCase {
  LocalTime start;  // its day_of_week is not read
  int64_t advance_ms;
  std::string expected;
};

void PrintTo(const LocalNowCase& c, std::ostream* out) {
  char start[32];
  std::snprintf(start, sizeof(start), "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.start.year,
                c.start.month, c.start.day, c.start.hour, c.start.minute, c.start.second,
                c.start.millisecond);
  *out << start << " + " << c.advance_ms << " ms";
}

class FakeClockLocalNow : public ::testing::TestWithParam<LocalNowCase> {};

TEST_P(FakeClockLocalNow, AdvancesCalendarFieldsAndWeekday) {
  FakeClock clock(GetParam().start);
  clock.Advance(GetParam().advance_ms);
  EXPECT_EQ(Show(clock.LocalNow()), GetParam().expected);
}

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
  ASSERT_GT(ticks_per_ms, 0);
  clock.Advance(1234);
  EXPECT_EQ((clock.Counter() - start) / ticks_per_ms, 1234);
  clock.Advance(60'000);
  EXPECT_EQ((clock.Counter() - start) / ticks_per_ms, 61'234);
  EXPECT_EQ(clock.ElapsedMs(), 61'234);
}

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

TEST(FakeClock, SleepReturnsFalseOnStop) {
  FakeClock clock;
  Waiter sleeper([&](std::stop_token stop) { return clock.Sleep(5000, stop); });
  EXPECT_TRUE(sleeper.StillWaiting());
  sleeper.Stop();
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_FALSE(sleeper.Result());
  EXPECT_EQ(clock.ElapsedMs(), 0);
}

TEST(SystemClock, LocalNowIsTheMachinesLocalTime) {
  const auto clock = MakeSystemClock();
  const time_t before = time(nullptr);
  const LocalTime now = clock->LocalNow();
  const time_t after = time(nullptr);

  tm fields{};
  fields.tm_year = now.year - 1900;
  fields.tm_mon = now.month - 1;
  fields.tm_mday = now.day;
  fields.tm_hour = now.hour;
  fields.tm_min = now.minute;
  fields.tm_sec = now.second;
  fields.tm_isdst = -1;
  const time_t shown = mktime(&fields);
  // An hour's leeway would hide a time zone fault; allow only the second that may tick over.
  EXPECT_GE(shown, before - 1);
  EXPECT_LE(shown, after + 1);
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
    ASSERT_GE(next, last);
    last = next;
  }
}

TEST(SystemClock, SleepLastsAtLeastItsTime) {
  const auto clock = MakeSystemClock();
  const int64_t start = clock->Counter();
  EXPECT_TRUE(clock->Sleep(20));
  EXPECT_GE((clock->Counter() - start) / (clock->CounterFrequency() / 1000), 20);
}

TEST(SystemClock, SleepEndsEarlyWithFalseOnStop) {
  const auto clock = MakeSystemClock();
  Waiter sleeper([&](std::stop_token stop) { return clock->Sleep(600'000, stop); });
  EXPECT_TRUE(sleeper.StillWaiting());
  sleeper.Stop();
  ASSERT_TRUE(sleeper.Finished());
  EXPECT_FALSE(sleeper.Result());
}

}  // namespace
}  // namespace velmoran
