#include "platform/timer_slack.h"

#include <sys/prctl.h>

namespace velmoran {

FineTimerSlack::FineTimerSlack() : previous_ns_(prctl(PR_GET_TIMERSLACK)) {
  if (previous_ns_ > 0 && prctl(PR_SET_TIMERSLACK, 1UL) != 0)
    previous_ns_ = -1;
}

FineTimerSlack::~FineTimerSlack() {
  if (previous_ns_ > 0)
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_ns_));
}

}  // namespace velmoran
