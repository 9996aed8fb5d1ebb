/*
 * Checks through prctl that FineTimerSlack changes the calling thread's timer slack just for its
 * scope.
 */
#include "platform/timer_slack.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

namespace velmoran {
namespace {

TEST(FineTimerSlack, SetsOneNanosecondWhileItLivesThenRestoresTheSlack) {
  const int before = prctl(PR_GET_TIMERSLACK);
  // Starting at 1 would hide the change.
  ASSERT_GT(before, 1);
  {
    const FineTimerSlack fine;
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK), 1);
  }
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK), before);
}

}  // namespace
}  // namespace velmoran
