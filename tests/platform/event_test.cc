/*
 * Tests an event that some threads wait on and another sets. An automatic event lets one wait
 * through and turns non-signalled again, while a manual one lets all waits through until Reset.
 * Time limits are checked to the millisecond on the fake clock, and wake-ups run on both the fake
 * and the system clock. Blocking waits run in a Waiter, so that the test thread can set the event,
 * advance the clock or request a stop meanwhile.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/fake_clock.h"
#include "support/waiter.h"

namespace velmoran {
namespace {

using testing::Waiter;

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

class EventTest : public ::testing::Test {
 protected:
  FakeClock clock_;
};

TEST_F(EventTest, ZeroTimeoutWaitOnlyTests) {
  Event manual(clock_, Event::Reset::kManual);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  // The second wait succeeds as well, because a wait does not use up a manual event.
  EXPECT_TRUE(manual.Wait(0));

  Event automatic(clock_, Event::Reset::kAuto, /*signalled=*/true);
  EXPECT_TRUE(automatic.Wait(0));
  // The wait before this one used up the initial signal.
  EXPECT_FALSE(automatic.Wait(0));
  EXPECT_EQ(clock_.ElapsedMs(), 0);
}

TEST_F(EventTest, TimedWaitEndsOnlyWhenTheClockPassesItsDeadline) {
  Event event(clock_, Event::Reset::kAuto);
  Waiter waiter([&](std::stop_token stop) { return event.Wait(300'000, stop); });
  EXPECT_TRUE(waiter.StillWaiting());
  // One millisecond short of the five minutes.
  clock_.Advance(299'999);
  EXPECT_TRUE(waiter.StillWaiting());
  clock_.Advance(1);
  ASSERT_TRUE(waiter.Finished());
  EXPECT_FALSE(waiter.Result());
}

TEST(EventOnSystemClock, TimedWaitTimesOut) {
  const auto clock = MakeSystemClock();
  Event event(*clock, Event::Reset::kManual);
  EXPECT_FALSE(event.Wait(20));
}

// Wake-ups on both clocks: the fake clock re-reads its time in short slices, so only the system
// clock shows a Set that fails to notify its waiters.
class EventWakeTest : public ::testing::TestWithParam<bool> {
 protected:
  EventWakeTest()
      : clock_(GetParam() ? std::unique_ptr<Clock>(std::make_unique<FakeClock>())
                          : MakeSystemClock()) {}

  std::unique_ptr<Clock> clock_;
};

TEST_P(EventWakeTest, AutoResetReleasesOneWaiterAndTurnsNonSignalled) {
  Event event(*clock_, Event::Reset::kAuto);
  // Without a time limit, a wait can return only through Set or the stop.
  const auto wait = [&](std::stop_token stop) { return event.Wait(kInfinite, stop); };
  Waiter first(wait);
  Waiter second(wait);
  EXPECT_TRUE(first.StillWaiting());
  EXPECT_TRUE(second.StillWaiting());

  event.Set();
  // Exactly one of the two is released; which one is up to the scheduler.
  Waiter* released = nullptr;
  Waiter* blocked = nullptr;
  // Looks at both waiters in turn, for a limited number of rounds, since the woken thread may need
  // a moment to finish. If neither is released, the loop ends and the assertion below fails.
  for (int i = 0; i < 40 && released == nullptr; ++i) {
    if (!first.StillWaiting()) {
      released = &first;
      blocked = &second;
    } else if (!second.StillWaiting()) {
      released = &second;
      blocked = &first;
    }
  }
  ASSERT_NE(released, nullptr);
  EXPECT_TRUE(released->Result());
  // One Set must release one waiter only, and the zero wait after this shows that no signal is
  // left over.
  EXPECT_TRUE(blocked->StillWaiting());
  EXPECT_FALSE(event.Wait(0));

  // The waiter that was passed over is still served by the next Set.
  event.Set();
  ASSERT_TRUE(blocked->Finished());
  EXPECT_TRUE(blocked->Result());
  EXPECT_FALSE(event.Wait(0));
}

TEST_P(EventWakeTest, ManualResetReleasesEveryWaiterAndStaysSignalledUntilReset) {
  Event event(*clock_, Event::Reset::kManual);
  const auto wait = [&](std::stop_token stop) { return event.Wait(kInfinite, stop); };
  Waiter first(wait);
  Waiter second(wait);
  EXPECT_TRUE(first.StillWaiting());

  event.Set();
  ASSERT_TRUE(first.Finished());
  ASSERT_TRUE(second.Finished());
  EXPECT_TRUE(first.Result());
  EXPECT_TRUE(second.Result());
  // Nothing advances the fake clock here, so this returns only because the event is still
  // signalled.
  EXPECT_TRUE(event.Wait(1000));

  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST_P(EventWakeTest, SetWakesATimedWaitBeforeItsDeadline) {
  Event event(*clock_, Event::Reset::kAuto);
  Waiter waiter([&](std::stop_token stop) { return event.Wait(300'000, stop); });
  EXPECT_TRUE(waiter.StillWaiting());
  event.Set();
  ASSERT_TRUE(waiter.Finished());
  EXPECT_TRUE(waiter.Result());
  // The released wait has used up the signal, though it had a time limit.
  EXPECT_FALSE(event.Wait(0));
}

TEST_P(EventWakeTest, StopRequestWakesAnInfiniteWait) {
  Event event(*clock_, Event::Reset::kAuto);
  Waiter waiter([&](std::stop_token stop) { return event.Wait(kInfinite, stop); });
  EXPECT_TRUE(waiter.StillWaiting());
  waiter.Stop();
  ASSERT_TRUE(waiter.Finished());
  // False tells a stop from a signal, which gives true.
  EXPECT_FALSE(waiter.Result());
}

INSTANTIATE_TEST_SUITE_P(Clocks, EventWakeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& fake) {
                           // The parameter is true for the fake clock, matching the choice in the
                           // fixture's constructor.
                           return fake.param ? "FakeClock" : "SystemClock";
                         });

}  // namespace
}  // namespace velmoran
