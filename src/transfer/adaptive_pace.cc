/*
 * Adjusts a sending pace to what clients missed. Judge condenses a resend round into counts, After
 * turns them into the next pace, and ChangeText words the step. The current pace is not kept here,
 * so the caller passes it in.
 */
#include "transfer/adaptive_pace.h"

#include <algorithm>

#include "log/log_text.h"

namespace velmoran {

// Ceiling 20 with period 1 gives floor 1; ceiling 8 with period 10 gives floor 8, which pins the
// pace.
AdaptivePace::AdaptivePace(int32_t ceiling, int32_t period_ms)
    : ceiling_(std::max(ceiling, 1)),
      period_ms_(std::max(period_ms, 1)),
      floor_(std::min(ceiling_, std::max(ceiling_ / kFloorFraction, period_ms_))) {}

AdaptivePace::Round AdaptivePace::Judge(const ResendRound& round, int64_t expected_clients,
                                        uint64_t file_blocks) {
  Round judged;
  judged.blocks_sent = round.blocks_sent > 0 ? round.blocks_sent : file_blocks;
  for (const uint64_t missing : round.missing) {
    if (missing == 0)
      continue;
    ++judged.asking;
    // Multiplied out to avoid integer division: of 200 blocks sent, 20 missed is broad, 19 is not.
    if (judged.blocks_sent > 0 && missing * 100 >= kBroadSharePercent * judged.blocks_sent)
      ++judged.broad;
  }
  judged.clients = std::max(judged.asking, expected_clients);
  return judged;
}

int32_t AdaptivePace::After(int32_t pace, const Round& round) const {
  pace = std::clamp(pace, floor_, ceiling_);
  // Exactly half is not enough: 2 broad of 4 clients keep the pace, 3 halve it.
  if (round.broad * 2 > round.clients)
    return std::max(floor_, pace / 2);
  // The step is at least 1, so ceilings below 8 can still climb.
  if (round.broad == 0)
    return std::min(ceiling_, pace + std::max(1, ceiling_ / kRaiseFraction));
  return pace;
}

std::string AdaptivePace::ChangeText(int32_t from, int32_t to, const Round& round) const {
  // Equal values would read as raised, so call this only for a real change.
  const std::string change = LogText("Adaptive pace %s from %d to %d datagrams every %d ms: ",
                                     to < from ? "lowered" : "raised", from, to, period_ms_);
  if (to < from) {
    return change + LogText("%lld of %lld clients missed %llu %% or more of the %llu blocks sent",
                            static_cast<long long>(round.broad),
                            static_cast<long long>(round.clients),
                            static_cast<unsigned long long>(kBroadSharePercent),
                            static_cast<unsigned long long>(round.blocks_sent));
  }
  return change + LogText(
                      "a clean round, %lld of %lld clients asked, none missed %llu %% of the %llu "
                      "blocks sent",
                      static_cast<long long>(round.asking), static_cast<long long>(round.clients),
                      static_cast<unsigned long long>(kBroadSharePercent),
                      static_cast<unsigned long long>(round.blocks_sent));
}

}  // namespace velmoran
