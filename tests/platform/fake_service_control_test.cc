#include "platform/fake_service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace velmoran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Call = FakeServiceControl::Call;
using Error = ServiceControlResult::Error;

// Only the state varies, so comparing whole reports also checks that the other fields are recorded
// unchanged.
ServiceStatus Report(uint32_t state) {
  return {0x30, state, 0x85, 0, 0, 0, 0};
}

TEST(FakeServiceControl, RecordsRequestsAndAnswersWithTheSetResults) {
  FakeServiceControl control;
  // Answers are set before the calls. Install and Start keep their defaults, which are expected to
  // be successes.
  control.remove_result = {Error::kServiceNotFound, 2};
  control.stop_result = {Error::kFailed, 3, "the unit FooMulticast.service is not running"};

  EXPECT_TRUE(
      control.Install({"FooMulticast", "/opt/v/velmoran", {"/run", "FooMulticast"}, {}}).ok());
  EXPECT_TRUE(control.Start("FooMulticast").ok());
  const ServiceControlResult stop = control.Stop("FooMulticast");
  EXPECT_EQ(stop.error, Error::kFailed);
  EXPECT_EQ(stop.code, 3);
  EXPECT_EQ(stop.message, "the unit FooMulticast.service is not running");
  EXPECT_EQ(control.Remove("BarMulticast").error, Error::kServiceNotFound);

  // Failed requests are recorded too, in the order they were made.
  EXPECT_THAT(control.calls(),
              ElementsAre(Call{"install", "FooMulticast"}, Call{"start", "FooMulticast"},
                          Call{"stop", "FooMulticast"}, Call{"remove", "BarMulticast"}));
  ASSERT_EQ(control.installed().size(), 1u);
  EXPECT_EQ(control.installed()[0].executable, "/opt/v/velmoran");
  EXPECT_THAT(control.installed()[0].arguments, ElementsAre("/run", "FooMulticast"));
}

TEST(FakeServiceControl, RecordsReportsAndFailsThemOnRequest) {
  FakeServiceControl control;
  EXPECT_TRUE(control.ReportStatus(Report(kServiceStartPending)));
  control.fail_reports = true;
  EXPECT_FALSE(control.ReportStatus(Report(kServiceRunning)));
  // The second report failed for its caller but is still in the record.
  EXPECT_THAT(control.reports(),
              ElementsAre(Report(kServiceStartPending), Report(kServiceRunning)));
}

class FakeDispatcherTest : public ::testing::Test {
 protected:
  // Runs the dispatcher with a service entry that reports running and a handler that records
  // each control and reports stopped for stop and shutdown.
  void Dispatch() {
    control_.RunDispatcher(
        [this] {
          // An empty list at this point shows that the entry ran before the first control was
          // delivered.
          main_ran_before_controls_ = delivered_.empty();
          control_.ReportStatus(Report(kServiceRunning));
        },
        [this](uint32_t control) {
          delivered_.push_back(control);
          if (control == kControlStop || control == kControlShutdown) {
            control_.ReportStatus(Report(kServiceStopped));
          }
        });
  }

  FakeServiceControl control_;
  std::vector<uint32_t> delivered_;
  bool main_ran_before_controls_ = false;
};

TEST_F(FakeDispatcherTest, DeliversQueuedControlsUntilStoppedIsReported) {
  control_.controls = {16, kControlShutdown, kControlStop};
  Dispatch();
  EXPECT_TRUE(main_ran_before_controls_);
  EXPECT_THAT(delivered_, ElementsAre(16, kControlShutdown));
  // Shutdown made the handler report stopped, so the stop behind it stays in the queue
  // undelivered.
  EXPECT_THAT(control_.controls, ElementsAre(kControlStop));
  EXPECT_THAT(control_.reports(), ElementsAre(Report(kServiceRunning), Report(kServiceStopped)));
}

TEST_F(FakeDispatcherTest, ReturnsWhenTheQueueRunsOut) {
  // The handler reports nothing for 16, so only the empty queue can end the dispatcher.
  control_.controls = {16, 16};
  Dispatch();
  EXPECT_THAT(delivered_, ElementsAre(16, 16));
  EXPECT_THAT(control_.reports(), ElementsAre(Report(kServiceRunning)));
}

TEST_F(FakeDispatcherTest, DeliversNothingOnceStoppedWasReported) {
  // Reported before the dispatcher starts, this is already enough to hold back the queued stop.
  // The test does not check whether the entry still runs.
  control_.ReportStatus(Report(kServiceStopped));
  control_.controls = {kControlStop};
  Dispatch();
  EXPECT_THAT(delivered_, IsEmpty());
  EXPECT_THAT(control_.controls, ElementsAre(kControlStop));
}

}  // namespace
}  // namespace velmoran
