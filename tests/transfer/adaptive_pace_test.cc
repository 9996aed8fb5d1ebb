/*
 * Checks the two steps that steer the sending pace between resend rounds. Judge() condenses a
 * round's block counts into a few totals, and After() turns such totals and the current pace into
 * the next pace. Each step has its own table of cases, so After() is tested on totals written by
 * hand and does not depend on Judge().
 */
#include "transfer/adaptive_pace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace velmoran {
namespace {

struct AfterCase {
  std::string name;
  int32_t ceiling;
  int32_t period_ms;
  int32_t pace;
  AdaptivePace::Round round;  // asking, broad, clients, blocks sent
  int32_t after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AfterCase; a failure then shows the case's name.
void PrintTo(const AfterCase& c, std::ostream* out) {
  *out << c.name;
}

class AdaptivePaceAfter : public ::testing::TestWithParam<AfterCase> {};

TEST_P(AdaptivePaceAfter, FollowsTheRound) {
  const AfterCase& c = GetParam();
  EXPECT_EQ(AdaptivePace(c.ceiling, c.period_ms).After(c.pace, c.round), c.after);
}

// With ceiling 20 a clean round adds 20 / 8 = 2, so 10 becomes 12, and 19 stops at 20; with
// ceiling 4 the eighth is 0, so the step is 1. Halving needs more than half of the clients broad:
// 3 of 4 halves, 2 of 4 does not. The floor is the larger of ceiling / 16 and the period, capped
// at the ceiling: for 64 and 5 ms that is 5, so 8 goes to 5 and not 4.
INSTANTIATE_TEST_SUITE_P(
    Rule, AdaptivePaceAfter,
    ::testing::Values(
        // clang-format off
        AfterCase{"MostMissedBroadlyHalves", 20, 1, 20, {3, 3, 4, 100}, 10},
        AfterCase{"HalfMissedBroadlyIsKept", 20, 1, 20, {2, 2, 4, 100}, 20},
        AfterCase{"HalvesDownToOneDatagramAMillisecond", 20, 1, 3, {4, 4, 4, 100}, 1},
        AfterCase{"FloorIsASixteenthOfTheCeiling", 64, 1, 6, {4, 4, 4, 100}, 4},
        AfterCase{"FloorIsOneDatagramAMillisecondOfThePeriod", 64, 5, 8, {4, 4, 4, 100}, 5},
        AfterCase{"FloorNeverAboveTheCeiling", 3, 5, 3, {4, 4, 4, 100}, 3},
        AfterCase{"CleanRoundRaisesByAnEighthOfTheCeiling", 20, 1, 10, {1, 0, 4, 100}, 12},
        AfterCase{"CleanRoundWithoutAskersRaises", 20, 1, 10, {0, 0, 4, 100}, 12},
        AfterCase{"RaisesUpToTheCeiling", 20, 1, 19, {1, 0, 4, 100}, 20},
        AfterCase{"RaisesAtLeastOneDatagram", 4, 1, 2, {0, 0, 4, 100}, 3},
        AfterCase{"EveryClientAskingForSmallSharesRaises", 20, 1, 10, {4, 0, 4, 100}, 12},
        AfterCase{"FewMissedBroadlyIsKept", 20, 1, 10, {1, 1, 4, 100}, 10},
        AfterCase{"PaceAboveTheCeilingIsTheCeiling", 20, 1, 50, {2, 1, 4, 100}, 20}),
    // clang-format on
    [](const ::testing::TestParamInfo<AfterCase>& param_info) { return param_info.param.name; });

struct JudgeCase {
  std::string name;
  ResendRound round;
  int64_t expected_clients;
  uint64_t file_blocks;
  AdaptivePace::Round judged;
};

void PrintTo(const JudgeCase& c, std::ostream* out) {
  *out << c.name;
}

class AdaptivePaceJudge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(AdaptivePaceJudge, CountsTheClientsThatMissedABroadShare) {
  const JudgeCase& c = GetParam();
  const AdaptivePace::Round judged =
      AdaptivePace::Judge(c.round, c.expected_clients, c.file_blocks);
  EXPECT_EQ(judged.asking, c.judged.asking);
  EXPECT_EQ(judged.broad, c.judged.broad);
  EXPECT_EQ(judged.clients, c.judged.clients);
  EXPECT_EQ(judged.blocks_sent, c.judged.blocks_sent);
}

// With 0 blocks sent the file's 1000 blocks are the base, so 200 missed is broad and 20 is not.
// Three askers where 2 clients were expected raise the client count to 3, so `asking` never
// exceeds it in these cases. The case names become test names, so they must be unique and free of
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Rounds, AdaptivePaceJudge,
    ::testing::Values(
        // clang-format off
        // 10 of 100 blocks is broad, 9 is not; a list naming nothing asks for nothing.
        JudgeCase{"SharesOfTheBlocksSent", {100, {10, 9, 50, 0}}, 5, 1000, {3, 2, 5, 100}},
        JudgeCase{"WithoutAPassTheFileIsTheShare", {0, {20, 200}}, 2, 1000, {2, 1, 2, 1000}},
        JudgeCase{"MoreAskingThanExpected", {100, {50, 50, 50}}, 2, 100, {3, 3, 3, 100}}),
    // clang-format on
    [](const ::testing::TestParamInfo<JudgeCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace velmoran
