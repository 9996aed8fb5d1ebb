#include "transfer/paced_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake_clock.h"

namespace velmoran {
namespace {

using ::testing::ElementsAreArray;

// A batch as it went: its datagrams and the clock in microseconds.
using Batch = std::pair<size_t, int64_t>;

struct PaceCase {
  std::string name;
  int64_t per_period;
  int64_t period_ms;
  bool smooth;
  size_t capacity;  // the sender's batch capacity
  size_t datagrams;
  int stall_after;  // the clock jumps after this batch (counting from 1); 0: never
  int64_t stall_ms;
  std::vector<Batch> batches;
};

void PrintTo(const PaceCase& c, std::ostream* out) {
  *out << c.name;
}

class PacedPassCases : public ::testing::TestWithParam<PaceCase> {};

// Drives the pace as the sender does: each batch as large as the pace allows, then Sent.
TEST_P(PacedPassCases, SendsBatchesAtTheirDeadlines) {
  const PaceCase& c = GetParam();
  FakeClock clock;
  clock.SetAutoAdvance(true);
  const int64_t ticks_per_ms = clock.CounterFrequency() / 1000;
  PacedPass pace(clock, {c.per_period, c.period_ms * ticks_per_ms, c.smooth}, clock.Counter());

  std::vector<Batch> batches;
  for (size_t sent = 0; sent < c.datagrams;) {
    const size_t count = std::min(pace.Allowance(c.capacity), c.datagrams - sent);
    batches.emplace_back(count, clock.Counter() * 1000 / ticks_per_ms);
    sent += count;
    pace.Sent(count, {});
    if (static_cast<int>(batches.size()) == c.stall_after)
      clock.Advance(c.stall_ms);
  }
  EXPECT_THAT(batches, ElementsAreArray(c.batches));
}

INSTANTIATE_TEST_SUITE_P(
    Pace, PacedPassCases,
    ::testing::Values(
        // clang-format off
        PaceCase{"PausesAfterEveryPeriod", 4, 1, false, 64, 10, 0, 0,
                 {{4, 0}, {4, 1000}, {2, 2000}}},
        PaceCase{"BatchesStopAtThePause", 4, 1, false, 3, 10, 0, 0,
                 {{3, 0}, {1, 0}, {3, 1000}, {1, 1000}, {2, 2000}}},
        PaceCase{"NoPausesFillsEveryBatch", 4, 0, false, 3, 7, 0, 0,
                 {{3, 0}, {3, 0}, {1, 0}}},
        // Smooth: 32 a millisecond as 4 slices of 8, 250 us apart.
        PaceCase{"SmoothSpreadsThePeriodEvenly", 32, 1, true, 64, 40, 0, 0,
                 {{8, 0}, {8, 250}, {8, 500}, {8, 750}, {8, 1000}}},
        // 20 do not divide by 3: the slices end at the 6th, 13th and 20th datagram.
        PaceCase{"SmoothSlicesOfUnevenCounts", 20, 1, true, 64, 26, 0, 0,
                 {{6, 0}, {7, 333}, {7, 666}, {6, 1000}}},
        PaceCase{"SmoothFewDatagramsIsOneSlice", 8, 1, true, 64, 16, 0, 0,
                 {{8, 0}, {8, 1000}}},
        // Slices of at least 100 us: 1000 a millisecond as 10 of 100.
        PaceCase{"SmoothSlicesAreNeverShorterThan100us", 1000, 1, true, 64, 200, 0, 0,
                 {{64, 0}, {36, 0}, {64, 100}, {36, 100}}},
        PaceCase{"SmoothBatchesStopAtTheSlice", 32, 1, true, 5, 16, 0, 0,
                 {{5, 0}, {3, 0}, {5, 250}, {3, 250}}},
        // A late wake-up within a pause is not carried on: the next deadline keeps its time.
        PaceCase{"LatenessDoesNotAddUp", 2, 2, false, 64, 6, 1, 1,
                 {{2, 0}, {2, 3000}, {2, 4000}}},
        // A stall beyond a whole pause is not made up by a burst: what was due goes at once,
        // then the pace resumes from now.
        PaceCase{"StallIsNotMadeUpByABurst", 2, 2, false, 64, 8, 1, 10,
                 {{2, 0}, {2, 12000}, {2, 12000}, {2, 14000}}},
        PaceCase{"SmoothStallIsNotMadeUpByABurst", 16, 1, true, 64, 32, 1, 3,
                 {{8, 0}, {8, 3500}, {8, 3500}, {8, 4000}}}),
    // clang-format on
    [](const ::testing::TestParamInfo<PaceCase>& param_info) { return param_info.param.name; });

TEST(PacedPass, PauseBetweenPassesIsNotMadeUpAfterwards) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  PacedPass pace(clock, {1, clock.CounterFrequency() / 1000, false}, clock.Counter());
  pace.Sent(1, {});
  EXPECT_EQ(clock.ElapsedMs(), 1);
  pace.BetweenPasses({});
  EXPECT_EQ(clock.ElapsedMs(), 2);
  // The next pause is a whole one, from the end of the pause between the passes.
  pace.Sent(1, {});
  EXPECT_EQ(clock.ElapsedMs(), 3);
}

}  // namespace
}  // namespace velmoran
