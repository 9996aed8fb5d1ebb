#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velmoran {

// What the rounds of an update schedule's files saw of each client. A round is a task of the
// file, named by its number within the schedule (Task::TaskNumber) and ordered as the rounds
// were opened. For each client and file it keeps the latest round that served the client and
// the length of its latest Resend list, with the rounds whose list did not shrink against the
// one before: the stalled rounds the Count_Stalled_Rounds rule charges to the client.
//
// Not thread-safe: a Schedule keeps one per allocation, under its lock.
class ClientRounds {
 public:
  // A task of file `file_index` was opened as the file's next round.
  void Opened(int32_t file_index, uint16_t task_number);
  // `client` was served by round `task_number` of file `file_index` (it created or joined the
  // task, or asked again as its member). `missing_blocks`: the length of its Resend list;
  // nothing for any other request. A list no shorter than the client's previous one adds a
  // stalled round, once per round. A task that is no round of the file is ignored.
  void Served(uint32_t client, int32_t file_index, uint16_t task_number,
              std::optional<uint64_t> missing_blocks);
  // The client's stalled rounds of the file.
  int32_t StalledRounds(uint32_t client, int32_t file_index) const;
  // True when the file had a round before round `task_number` and `client` asked nothing for
  // the file in it or since: it was silent through a whole round.
  bool SilentBefore(uint32_t client, int32_t file_index, uint16_t task_number) const;
  // True when file `file_index` had a round and `client` asked nothing for it in the latest.
  bool SilentInLatestRound(uint32_t client, int32_t file_index) const;

 private:
  struct Record {
    std::optional<size_t> last_round;  // position in the file's rounds
    std::optional<size_t> last_resend_round;
    uint64_t last_missing = 0;  // of the Resend in last_resend_round
    int32_t stalled = 0;
  };
  // The position of round `task_number` among the file's rounds; the latest such round, since
  // task numbers may wrap in a very long schedule.
  std::optional<size_t> PositionOf(int32_t file_index, uint16_t task_number) const;

  std::map<int32_t, std::vector<uint16_t>> rounds_;         // per file, in the order opened
  std::map<std::pair<uint32_t, int32_t>, Record> records_;  // per (client, file)
};

}  // namespace velmoran
