/*
 * Checks a counting semaphore with a maximum: how Wait, Release and Drain move its count, and how
 * a blocked wait ends by timeout, release or stop request. The count checks use zero-timeout waits
 * on the test's own thread. Blocking waits run in a Waiter, and those tests first confirm that the
 * wait is still blocked before they advance the clock, release or stop, since an early return
 * could otherwise pass for a wake-up.
 */
#include "platform/semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <thread>

#include "platform/fake_clock.h"
#include "support/waiter.h"

namespace velmoran {
namespace {

using testing::Waiter;

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Counts the zero-timeout waits that succeed before one fails, as a poller drains a semaphore.
// Bounded a little past the largest maximum in use.
int32_t DrainByPolling(Semaphore& semaphore) {
  int32_t taken = 0;
  // The bound is tested before the wait, so reaching it takes no further count. A semaphore that
  // never ran out would give 1100 and fail the comparison instead of hanging the test.
  while (taken < 1100 && semaphore.Wait(0))
    ++taken;
  return taken;
}

struct CountCase {
  int32_t initial;
  int32_t maximum;
};

void PrintTo(const CountCase& c, std::ostream* out) {
  *out << "initial " << c.initial << " maximum " << c.maximum;
}

class SemaphoreCounts : public ::testing::TestWithParam<CountCase> {
 protected:
  FakeClock clock_;
};

TEST_P(SemaphoreCounts, StartsWithInitialCountAndDrainsByZeroTimeoutWaits) {
  Semaphore semaphore(clock_, GetParam().initial, GetParam().maximum);
  EXPECT_EQ(DrainByPolling(semaphore), GetParam().initial);
  EXPECT_FALSE(semaphore.Wait(0));
  // Zero-timeout waits, whether they succeed or fail, must leave the fake clock where it was.
  EXPECT_EQ(clock_.ElapsedMs(), 0);
}

TEST_P(SemaphoreCounts, ReleaseBeyondMaximumIsRefusedWithCountUnchanged) {
  const auto [initial, maximum] = GetParam();
  Semaphore semaphore(clock_, initial, maximum);
  // A refused release adds nothing, not even the part that would fit. With initial 3 and maximum
  // 10, Release(8) is refused, Release(7) then fits exactly, and the final drain finds 10.
  EXPECT_FALSE(semaphore.Release(maximum - initial + 1));
  ASSERT_TRUE(semaphore.Release(maximum - initial));
  EXPECT_FALSE(semaphore.Release(1));
  EXPECT_FALSE(semaphore.Release(maximum));
  EXPECT_EQ(DrainByPolling(semaphore), maximum);
}

TEST_P(SemaphoreCounts, DrainTakesAndReturnsTheWholeCount) {
  const auto [initial, maximum] = GetParam();
  Semaphore semaphore(clock_, initial, maximum);
  // Needs room for one more count, which the listed cases have: 998 of 999 becomes 999, and Drain
  // returns that.
  ASSERT_TRUE(semaphore.Release(1));
  EXPECT_EQ(semaphore.Drain(), initial + 1);
  EXPECT_EQ(semaphore.Drain(), 0);
  EXPECT_FALSE(semaphore.Wait(0));
  // Drained to zero, the full maximum fits again.
  EXPECT_TRUE(semaphore.Release(maximum));
}

// The maximums the per-slot semaphores use: 10 for sending and merging, 999 for reloads.
INSTANTIATE_TEST_SUITE_P(SlotSemaphores, SemaphoreCounts,
                         ::testing::Values(CountCase{0, 10}, CountCase{0, 999}, CountCase{3, 10},
                                           CountCase{998, 999}));

class SemaphoreTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Semaphore semaphore_{clock_, 0, 10};
};

TEST_F(SemaphoreTest, ReleaseOfNoCountIsRefused) {
  EXPECT_FALSE(semaphore_.Release(0));
  EXPECT_FALSE(semaphore_.Release(-1));
  EXPECT_FALSE(semaphore_.Wait(0));
}

TEST_F(SemaphoreTest, TimedWaitEndsOnlyWhenTheClockPassesItsDeadline) {
  Waiter waiter([&](std::stop_token stop) { return semaphore_.Wait(1000, stop); });
  EXPECT_TRUE(waiter.StillWaiting());
  // At 999 ms the wait must still be blocked; 1 ms more reaches exactly 1000, which already counts
  // as expired.
  clock_.Advance(999);
  EXPECT_TRUE(waiter.StillWaiting());
  clock_.Advance(1);
  ASSERT_TRUE(waiter.Finished());
  EXPECT_FALSE(waiter.Result());
}

// Wake-ups on both clocks: the fake clock re-reads its time in short slices, so only the system
// clock shows a Release that fails to notify its waiters.
class SemaphoreWakeTest : public ::testing::TestWithParam<bool> {
 protected:
  SemaphoreWakeTest()
      : clock_(GetParam() ? std::unique_ptr<Clock>(std::make_unique<FakeClock>())
                          : MakeSystemClock()),
        semaphore_(*clock_, 0, 10) {}

  // Declared before the semaphore, which is constructed from it: members are built in this order
  // and destroyed in reverse, so the clock outlives its user.
  std::unique_ptr<Clock> clock_;
  Semaphore semaphore_;
};

TEST_P(SemaphoreWakeTest, ReleaseWakesAWaiterThatTakesOneCount) {
  Waiter waiter([&](std::stop_token stop) { return semaphore_.Wait(kInfinite, stop); });
  EXPECT_TRUE(waiter.StillWaiting());
  // Two counts for one waiter: it takes one and leaves the other for Drain, so a waiter that took
  // the whole count would show.
  ASSERT_TRUE(semaphore_.Release(2));
  ASSERT_TRUE(waiter.Finished());
  EXPECT_TRUE(waiter.Result());
  EXPECT_EQ(semaphore_.Drain(), 1);
}

TEST_P(SemaphoreWakeTest, StopRequestWakesAWaiter) {
  Waiter waiter([&](std::stop_token stop) { return semaphore_.Wait(kInfinite, stop); });
  EXPECT_TRUE(waiter.StillWaiting());
  waiter.Stop();
  ASSERT_TRUE(waiter.Finished());
  EXPECT_FALSE(waiter.Result());
  // The stopped waiter took nothing.
  ASSERT_TRUE(semaphore_.Release(10));
  EXPECT_EQ(semaphore_.Drain(), 10);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SemaphoreWakeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& fake) {
                           return fake.param ? "FakeClock" : "SystemClock";
                         });

}  // namespace
}  // namespace velmoran
