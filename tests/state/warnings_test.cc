/*
 * Checks a bounded list of warnings under a fake clock. Raise adds an entry or, when kind and
 * subject match one already listed, updates it in place, and Clear takes an entry out by the same
 * pair.
 */
#include "state/warnings.h"

#include <gtest/gtest.h>

#include "platform/fake_clock.h"

namespace velmoran {
namespace {

TEST(Warnings, RaisingAgainCountsAndReplacesTheTextClearingTakesItBack) {
  FakeClock clock;
  Warnings warnings(clock);
  warnings.Raise("send", "239.192.65.84", "first");
  warnings.Raise("image_set", "firmware/T1", "gap");
  clock.Advance(1500);
  warnings.Raise("send", "239.192.65.84", "second");

  std::vector<Warnings::Warning> list = warnings.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind, "send");
  EXPECT_EQ(list[0].text, "second");
  EXPECT_EQ(list[0].count, 2u);
  // The raises are 1500 ms apart, so joining seconds and milliseconds into one number must give
  // two different values.
  EXPECT_NE(list[0].first.second * 1000 + list[0].first.millisecond,
            list[0].last.second * 1000 + list[0].last.millisecond);
  EXPECT_EQ(list[1].subject, "firmware/T1");

  warnings.Clear("send", "239.192.65.84");
  list = warnings.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "image_set");
}

TEST(Warnings, KeepsABoundedNumberDroppingTheFirstRaised) {
  FakeClock clock;
  Warnings warnings(clock);
  for (size_t i = 0; i < Warnings::kMaxWarnings + 3; ++i)
    warnings.Raise("image_set", "set" + std::to_string(i), "text");
  const std::vector<Warnings::Warning> list = warnings.List();
  ASSERT_EQ(list.size(), Warnings::kMaxWarnings);
  // With three raised beyond the bound, set0 to set2 are gone and the order of raising is kept.
  EXPECT_EQ(list.front().subject, "set3");
  EXPECT_EQ(list.back().subject, "set" + std::to_string(Warnings::kMaxWarnings + 2));
}

}  // namespace
}  // namespace velmoran
