/*
 * Records which round of a file last served each client and whether its Resend lists shrink from
 * round to round. Opened must come first: it gives a task number its position, and the other
 * methods compare positions, since task numbers may wrap.
 */
#include "state/client_rounds.h"

namespace velmoran {

void ClientRounds::Opened(int32_t file_index, uint16_t task_number) {
  rounds_[file_index].push_back(task_number);
}

std::optional<size_t> ClientRounds::PositionOf(int32_t file_index, uint16_t task_number) const {
  const auto found = rounds_.find(file_index);
  if (found == rounds_.end())
    return std::nullopt;
  const std::vector<uint16_t>& rounds = found->second;
  // Searches from the newest round back. i is one past the position, so the unsigned index stops
  // at 0 without wrapping.
  for (size_t i = rounds.size(); i > 0; --i) {
    if (rounds[i - 1] == task_number)
      return i - 1;
  }
  return std::nullopt;
}

void ClientRounds::Served(uint32_t client, int32_t file_index, uint16_t task_number,
                          std::optional<uint64_t> missing_blocks) {
  const std::optional<size_t> round = PositionOf(file_index, task_number);
  if (!round)
    return;
  Record& record = records_[{client, file_index}];
  // Moves forward only: a late request for an older round does not take back a newer one.
  if (!record.last_round || *record.last_round < *round)
    record.last_round = round;
  // One Resend per round counts: a repeat of the request within the round changes nothing.
  if (!missing_blocks || record.last_resend_round == round)
    return;
  // Lists of 40, 40 and 25 blocks in three rounds give one stalled round, the second; the first
  // has nothing to compare with.
  if (record.last_resend_round && *missing_blocks >= record.last_missing)
    ++record.stalled;
  record.last_resend_round = round;
  record.last_missing = *missing_blocks;
}

int32_t ClientRounds::StalledRounds(uint32_t client, int32_t file_index) const {
  const auto found = records_.find({client, file_index});
  return found != records_.end() ? found->second.stalled : 0;
}

bool ClientRounds::SilentBefore(uint32_t client, int32_t file_index, uint16_t task_number) const {
  const std::optional<size_t> round = PositionOf(file_index, task_number);
  if (!round || *round == 0)
    return false;
  const auto found = records_.find({client, file_index});
  // Last served in position 1, a client is silent before position 3, having missed 2, but not
  // before position 2.
  return found == records_.end() || !found->second.last_round ||
         *found->second.last_round + 1 < *round;
}

bool ClientRounds::SilentInLatestRound(uint32_t client, int32_t file_index) const {
  const auto rounds = rounds_.find(file_index);
  if (rounds == rounds_.end() || rounds->second.empty())
    return false;
  const size_t latest = rounds->second.size() - 1;
  const auto found = records_.find({client, file_index});
  return found == records_.end() || !found->second.last_round || *found->second.last_round < latest;
}

}  // namespace velmoran
