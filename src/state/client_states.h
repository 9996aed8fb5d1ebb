#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/mutex.h"
#include "state/file_info.h"

namespace velmoran {

class Tables;

// Where a client stands, as an administrator asks "which clients are done?".
enum class ClientPhase {
  kWaiting,    // its request was answered; its task gathers clients or waits to send
  kReceiving,  // its task sends `file`, or waits for the clients' reports on it
  kReported,   // it reported `file` complete
  kSilent,     // it has asked nothing for a round: its task ended, or its schedule moved on
  kGivenUp,    // the service gave it up, on `file`
};

// "waiting", "receiving", "reported", "silent", "given up".
const char* ClientPhaseName(ClientPhase phase);

// One client of a schedule, or one served alone, as the service last saw it.
struct ClientState {
  uint32_t address = 0;
  int32_t schedule = 0;     // the schedule slot (10 Single, 11 OLD)
  uint64_t generation = 0;  // the schedule's allocation
  ClientPhase phase = ClientPhase::kWaiting;
  std::string file;  // the file of the phase
  int32_t file_index = 0;
  int32_t files_reported = 0;  // distinct files it reported complete
  int32_t resend_requests = 0;
  int64_t last_request = 0;  // clock counter of its latest request
};

// The per-client state of every client of an update schedule and of the latest ones served
// alone (Single and OLD tasks), kept from the requests the dispatcher serves. What a client's
// task does now (gathering, sending, gone) is read from the task table when asked, so that no
// thread but the dispatcher writes here.
//
// Thread-safe: the dispatcher records; the status service and the result report read; the task
// manager forgets a closed schedule's clients.
class ClientStates {
 public:
  // Clients served alone that are kept, the latest first out.
  static constexpr size_t kAloneKept = 64;

  explicit ClientStates(const Tables& tables) : tables_(tables) {}
  ClientStates(const ClientStates&) = delete;
  ClientStates& operator=(const ClientStates&) = delete;

  // The file request of `address` (New, Resend or MemberResend) was served by the task in slot
  // `slot`, use `task_generation`, which belongs to schedule `schedule`, allocation
  // `generation`.
  void Served(uint32_t address, int32_t schedule, uint64_t generation, int slot,
              uint64_t task_generation, const FileInfo& file, bool resend, int64_t now);
  // `address` of schedule `schedule` (allocation `generation`) reported `file` complete.
  void Reported(uint32_t address, int32_t schedule, uint64_t generation, const FileInfo& file,
                int64_t now);
  // The service gave `address` up on `file`.
  void GivenUp(uint32_t address, int32_t schedule, uint64_t generation, const FileInfo& file,
               int64_t now);

  // The clients of allocation `generation` of update schedule `schedule`, in the order they
  // were first seen, each with its phase as of `now`: a client of a task that has ended since
  // and that asked nothing after is silent; so is one whose last report is older than
  // `round_ticks` while its set goes on beyond the file (`last_file_index`).
  std::vector<ClientState> Of(int32_t schedule, uint64_t generation, int32_t last_file_index,
                              int64_t now, int64_t round_ticks) const;
  // The latest clients served alone, oldest first, each with its phase as of now.
  std::vector<ClientState> Alone() const;

  // Drops the records of allocation `generation` of `schedule`, after its result report.
  void Forget(int32_t schedule, uint64_t generation);
  // Start-up: no records.
  void Clear();

 private:
  // A record, with what the phase is made of when asked.
  struct Record {
    ClientState state;
    int slot = -1;  // the task it was served by, while kWaiting
    uint64_t task_generation = 0;
    std::set<std::string> reported;
    uint64_t order = 0;  // when first seen
  };
  using Key = std::tuple<int32_t, uint64_t, uint32_t>;  // schedule, generation, address

  // The record of `address` in the allocation, new when none.
  Record& Find(uint32_t address, int32_t schedule, uint64_t generation) REQUIRES(lock_);
  // The record, found or made, in `phase` on `file` as of the request at `now`.
  Record& Update(uint32_t address, int32_t schedule, uint64_t generation, ClientPhase phase,
                 const FileInfo& file, int64_t now) REQUIRES(lock_);
  ClientState Current(const Record& record, int32_t last_file_index, int64_t now,
                      int64_t round_ticks) const;

  const Tables& tables_;
  mutable Mutex lock_;
  std::map<Key, Record> records_ GUARDED_BY(lock_);
  std::deque<Key> alone_ GUARDED_BY(lock_);  // the keys of clients served alone, oldest first
  uint64_t next_order_ GUARDED_BY(lock_) = 0;
};

}  // namespace velmoran
