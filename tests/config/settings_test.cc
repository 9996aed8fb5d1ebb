/*
 * Pins the values a Settings object holds in its two starting states: zeros when
 * default-constructed, and the built-in set from Settings::BuiltIn(). The later tests start from
 * the built-in set and change a few fields, to show that pacing follows its flags and that
 * equality notices one changed value. Each test works on its own copies, so their order does not
 * matter.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace velmoran {
namespace {

TEST(Settings, IsAPlainAggregateOfZerosByDefault) {
  static_assert(std::is_aggregate_v<Settings>);
  // A const object without an initializer compiles only if every field of the aggregate has a
  // default member initializer, so a field added without one stops the build here.
  const Settings settings;
  EXPECT_EQ(settings.ParallelTransfer, 0);
  EXPECT_EQ(settings.StopFirmwareUpdateInIdle, 0);
  EXPECT_EQ(settings.StopFirmwareUpdateInNoResponse, 0);
  EXPECT_EQ(settings.DataBlock, 0);
  EXPECT_EQ(settings.BroadcastDelay, 0);
  EXPECT_EQ(settings.BroadcastDelayInTime, 0);
  EXPECT_EQ(settings.CompleteSend, 0);
  EXPECT_EQ(settings.ResendSend, 0);
  EXPECT_EQ(settings.AbandonTolerance, 0);
  EXPECT_EQ(settings.NotOneLessTriggerClient, 0);
  EXPECT_EQ(settings.InitialFileDelayBase, 0);
  EXPECT_EQ(settings.InitialFileDelayIncrease, 0);
  EXPECT_EQ(settings.InitialFileMaximumWait, 0);
  EXPECT_EQ(settings.ReSendingDelay, 0);
  EXPECT_EQ(settings.ReSendingRetry, 0);
  EXPECT_EQ(settings.ReSendingLastWait, 0);
  EXPECT_EQ(settings.NextFileDelay, 0);
}

TEST(Settings, BuiltInValuesAreThoseOfTheTable) {
  // The expected numbers are written out, so changing a built-in value fails here until the number
  // below follows.
  const Settings settings = Settings::BuiltIn();
  EXPECT_EQ(settings.ParallelTransfer, 2);
  EXPECT_EQ(settings.StopFirmwareUpdateInIdle, 10);
  EXPECT_EQ(settings.StopFirmwareUpdateInNoResponse, 10);
  EXPECT_EQ(settings.DataBlock, 1024);
  EXPECT_EQ(settings.BroadcastDelay, 1);
  EXPECT_EQ(settings.BroadcastDelayInTime, 20);
  EXPECT_EQ(settings.CompleteSend, 1);
  EXPECT_EQ(settings.ResendSend, 2);
  EXPECT_EQ(settings.AbandonTolerance, 5);
  EXPECT_EQ(settings.NotOneLessTriggerClient, 20);
  EXPECT_EQ(settings.InitialFileDelayBase, 60);
  EXPECT_EQ(settings.InitialFileDelayIncrease, 1);
  EXPECT_EQ(settings.InitialFileMaximumWait, 240);
  EXPECT_EQ(settings.ReSendingDelay, 5);
  EXPECT_EQ(settings.ReSendingRetry, 8);
  EXPECT_EQ(settings.ReSendingLastWait, 50);
  EXPECT_EQ(settings.NextFileDelay, 5);
}

TEST(Settings, PacingIsOffUnlessSet) {
  Settings settings = Settings::BuiltIn();
  EXPECT_FALSE(settings.SmoothPacing());
  EXPECT_FALSE(settings.AdaptivePacing());
  settings.PaceSmooth = true;
  settings.PaceAdaptive = true;
  EXPECT_TRUE(settings.SmoothPacing());
  EXPECT_TRUE(settings.AdaptivePacing());
}

TEST(Settings, ComparesFieldByField) {
  Settings changed = Settings::BuiltIn();
  EXPECT_EQ(changed, Settings::BuiltIn());
  // BuiltIn() gives 5 here, so the two objects differ in this one field, which is enough to make
  // them unequal.
  changed.NextFileDelay = 6;
  EXPECT_NE(changed, Settings::BuiltIn());
}

}  // namespace
}  // namespace velmoran
