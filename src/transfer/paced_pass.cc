/*
 * Holds datagrams to a rate by cutting each period into slices and sleeping at the end of each
 * one. The caller asks Allowance, sends no more than that, then reports the count to Sent, which
 * sleeps once the slice is full. The slice position and deadline carry over from one pass to the
 * next.
 */
#include "transfer/paced_pass.h"

#include <algorithm>

namespace velmoran {

namespace {

int64_t SlicesOf(const PacedPass::Rule& rule, int64_t ticks_per_second) {
  if (!rule.smooth || rule.period_ticks <= 0 ||
      rule.datagrams_per_period <= PacedPass::kSliceDatagrams) {
    return 1;
  }
  const int64_t by_datagrams =
      (rule.datagrams_per_period + PacedPass::kSliceDatagrams - 1) / PacedPass::kSliceDatagrams;
  const int64_t min_slice_ticks = ticks_per_second * PacedPass::kMinSliceMicroseconds / 1'000'000;
  const int64_t by_time = min_slice_ticks > 0 ? rule.period_ticks / min_slice_ticks : by_datagrams;
  // The time limit outranks the size limit: at 10 MHz, 20 datagrams in 1 ms give 3 slices by size
  // and 10 by time, so 3; in 0.2 ms time allows only 2, of 10 datagrams each.
  return std::clamp<int64_t>(by_time, 1, by_datagrams);
}

}  // namespace

PacedPass::PacedPass(Clock& clock, Rule rule, int64_t start)
    : clock_(clock),
      rule_(rule),
      slices_(SlicesOf(rule, clock.CounterFrequency())),
      deadline_(start) {
  if (slices_ > 1)
    fine_timers_.emplace();
}

int64_t PacedPass::SliceEnd(int64_t slice) const {
  // Multiplying before dividing makes the last slice end exactly at the period: 20 datagrams in 3
  // slices end at 6, 13 and 20.
  return rule_.datagrams_per_period * (slice + 1) / slices_;
}

int64_t PacedPass::SliceTicks(int64_t slice) const {
  return rule_.period_ticks * (slice + 1) / slices_;
}

size_t PacedPass::Allowance(size_t capacity) const {
  if (rule_.period_ticks <= 0)
    return capacity;
  return std::min(capacity, static_cast<size_t>(SliceEnd(slice_) - in_period_));
}

void PacedPass::Sent(size_t count, std::stop_token stop) {
  if (rule_.period_ticks <= 0)
    return;
  in_period_ += static_cast<int64_t>(count);
  if (in_period_ < SliceEnd(slice_))
    return;
  const int64_t step = SliceTicks(slice_) - (slice_ > 0 ? SliceTicks(slice_ - 1) : 0);
  if (++slice_ == slices_) {
    slice_ = 0;
    in_period_ = 0;
  }
  deadline_ = std::max(deadline_ + step, clock_.Counter());
  clock_.SleepUntil(deadline_, stop);
}

void PacedPass::BetweenPasses(std::stop_token stop) {
  clock_.Sleep(kPassPauseMs, stop);
  deadline_ = std::max(deadline_, clock_.Counter());
}

}  // namespace velmoran
