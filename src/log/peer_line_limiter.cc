/*
 * Tallies lines per address in `lines_` and, when the clock's second changes, moves the excess
 * counts into `ended` before clearing the map.
 */
#include "log/peer_line_limiter.h"

namespace velmoran {

PeerLineLimiter::PeerLineLimiter(const Clock& clock, uint32_t lines_per_second)
    : clock_(clock), lines_per_second_(lines_per_second) {}

bool PeerLineLimiter::Admit(uint32_t address, std::vector<LeftOut>& ended) {
  ended.clear();
  const int64_t second = clock_.Counter() / clock_.CounterFrequency();
  MutexLock lock(mutex_);
  if (second != second_) {
    for (const auto& [peer, lines] : lines_) {
      if (lines > lines_per_second_)
        ended.push_back({peer, lines - lines_per_second_});
    }
    lines_.clear();
    second_ = second;
  }
  // A new address starts at 0, so with a limit of 50 the 51st line is refused.
  return ++lines_[address] <= lines_per_second_;
}

}  // namespace velmoran
