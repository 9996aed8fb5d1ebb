#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "platform/clock.h"
#include "platform/timer_slack.h"

namespace velmoran {

// The pace of one transfer's data datagrams, across all its passes: after every
// `datagrams_per_period` datagrams a pause of `period_ticks` of the clock's counter, and a pause
// of kPassPauseMs between two passes.
//
// Pauses are taken against a running deadline, so that their overshoot does not add up: the
// achieved rate stays at the configured one and never above it. A deadline is never set in the
// past, so that a stall (a slow read, a late wake-up beyond a whole pause) is not made up by a
// burst of datagrams without pauses; nor is the pause between passes.
//
// Smooth pacing sends the same datagrams per period, spread evenly within it: the period is cut
// into slices of at most kSliceDatagrams datagrams and at least kMinSliceMicroseconds each, every
// slice followed by its share of the period. Without it, or with few datagrams a period, the
// period is one slice. While a pace of several slices lives, its thread's timer slack is 1 ns:
// with the default 50 us, sleeps on the machine's clock woke about 70 us late rather than 22
// (bench/sender_bench pace), a good part of a slice of 100 to 250 us.
//
// Used by one thread, the transfer's.
class PacedPass {
 public:
  static constexpr int64_t kPassPauseMs = 1;
  static constexpr int64_t kSliceDatagrams = 8;
  static constexpr int64_t kMinSliceMicroseconds = 100;

  struct Rule {
    int64_t datagrams_per_period = 1;  // at least 1
    int64_t period_ticks = 0;          // 0: no pauses
    bool smooth = false;
  };

  // The first pause's deadline counts from `start`, a reading of `clock`'s counter.
  PacedPass(Clock& clock, Rule rule, int64_t start);

  // How many of the next datagrams may go out, up to `capacity`, before the next pause.
  size_t Allowance(size_t capacity) const;
  // `count` datagrams, at most Allowance(), went out: pauses once they complete a slice.
  void Sent(size_t count, std::stop_token stop);
  // The pause between two passes.
  void BetweenPasses(std::stop_token stop);

  // The slices each period is cut into.
  int64_t slices() const { return slices_; }

 private:
  // Datagrams from the period's start to the end of slice `slice`.
  int64_t SliceEnd(int64_t slice) const;
  // Ticks from the period's start to the end of slice `slice`.
  int64_t SliceTicks(int64_t slice) const;

  Clock& clock_;
  const Rule rule_;
  const int64_t slices_;
  int64_t deadline_;
  int64_t slice_ = 0;      // the slice under way
  int64_t in_period_ = 0;  // datagrams sent in the period under way
  std::optional<FineTimerSlack> fine_timers_;
};

}  // namespace velmoran
