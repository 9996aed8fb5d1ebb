#pragma once

#include <cstdint>
#include <string>

#include "state/schedule.h"

namespace velmoran {

// The rule of the adaptive pace: how a schedule's pace, in data datagrams per pause period,
// follows its resend rounds. The configured pace is the ceiling; the floor is a sixteenth of it,
// but at least one datagram a millisecond (never above the ceiling).
//
// A round is judged by the clients that asked for the file again, each by the share of the
// blocks sent (a pass of the file's last transfer) that it missed, against the clients the
// schedule waits for (at least those asking):
// - more than half of those clients missed kBroadSharePercent % or more: the pace halves, down
//   to the floor;
// - no client asking missed that much (a clean round): the pace rises by an eighth of the
//   ceiling, up to the ceiling;
// - otherwise the pace is kept.
// A pure value type; any thread.
class AdaptivePace {
 public:
  // A lossy link's few percent are the resend rounds' to repair at any pace; a pace the
  // receivers or the network cannot take loses far more.
  static constexpr uint64_t kBroadSharePercent = 10;
  static constexpr int32_t kFloorFraction = 16;
  static constexpr int32_t kRaiseFraction = 8;

  // What one round showed.
  struct Round {
    int64_t asking = 0;        // clients that asked
    int64_t broad = 0;         // of them, those that missed a broad share
    int64_t clients = 0;       // the clients judged: those asking, at least the expected ones
    uint64_t blocks_sent = 0;  // the blocks the shares are taken of
  };

  // The configured pace: `ceiling` datagrams (at least 1) every `period_ms` milliseconds (at
  // least 1).
  AdaptivePace(int32_t ceiling, int32_t period_ms);

  // The round `round` of a file of `file_blocks` blocks (what the shares are taken of when no
  // pass was recorded), in a schedule that waits for `expected_clients`.
  static Round Judge(const ResendRound& round, int64_t expected_clients, uint64_t file_blocks);

  // The pace after `round`, from `pace`.
  int32_t After(int32_t pace, const Round& round) const;

  // "Adaptive pace lowered from 20 to 10 datagrams every 1 ms: ..." for a change from `from` to
  // `to` after `round`.
  std::string ChangeText(int32_t from, int32_t to, const Round& round) const;

  int32_t ceiling() const { return ceiling_; }
  int32_t floor() const { return floor_; }

 private:
  int32_t ceiling_;
  int32_t period_ms_;
  int32_t floor_;
};

}  // namespace velmoran
