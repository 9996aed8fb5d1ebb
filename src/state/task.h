#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/wire_protocol.h"
#include "state/client_node.h"
#include "state/file_info.h"

namespace velmoran {

inline constexpr int kTaskCount = 40;

// Task states; state/task_lifecycle.h has their transitions.
inline constexpr int32_t kTaskFree = 0;          // the dispatcher may take the slot
inline constexpr int32_t kTaskCreated = 1;       // filled; its thread gathers clients
inline constexpr int32_t kTaskWaiting = 2;       // waits for the task manager's admission
inline constexpr int32_t kTaskTransferring = 3;  // sending; counts against ParallelTransfer
inline constexpr int32_t kTaskCooldown = 4;      // waits for the clients' completion reports
inline constexpr int32_t kTaskClosing = 5;       // cooldown cut short from outside
// Sending its last data datagrams, then its end datagrams; it takes no new member. Still
// counts against ParallelTransfer.
inline constexpr int32_t kTaskSealed = 6;

// "Free", "Created", "Waiting", "Transferring", "Cooldown", "Closing", "Sealed" by state code,
// as the status and the control command name them; another code as its number.
std::string TaskStateName(int32_t state);

class TaskLifecycle;

// A task's state: read by every thread, changed only by TaskLifecycle.
class TaskState {
 public:
  int32_t load(std::memory_order order = std::memory_order_seq_cst) const {
    return value_.load(order);
  }
  operator int32_t() const { return load(); }  // NOLINT: read like the atomic it wraps

 private:
  friend class TaskLifecycle;
  void store(int32_t state, std::memory_order order = std::memory_order_seq_cst) {
    value_.store(state, order);
  }
  bool compare_exchange_strong(int32_t& expected, int32_t desired) {
    return value_.compare_exchange_strong(expected, desired);
  }

  std::atomic<int32_t> value_{kTaskFree};
};

// The admission priority a Resend task starts with, ahead of every waiting New task.
inline constexpr int32_t kResendWaitRounds = 0x40000000;

// One byte per block, 1 = to be sent. Atomic bytes, so that the sender may read the map while
// the dispatcher still marks blocks of a list it merges.
using BlockMap = std::vector<std::atomic<uint8_t>>;

// One slot of the task table: one file being sent by multicast to a group of clients.
//
// The scalar fields are atomic: the dispatcher, the slot's task thread, the task manager and
// the notifier poll them. The dispatcher writes every field of a new task before it signals
// the slot's start event, and the task thread reads them after it wakes. `lock` guards the
// client list, the file and the texts wherever they meet another thread: the dispatcher walking
// or joining while the task thread resets the slot. The block map is allocated and freed only by
// the lifecycle (Create, ResetTask, under `lock`) while no sender runs; its bytes are atomic, so
// the slot's sender reads it without the lock.
struct Task {
  std::atomic<int32_t> NewProtocol{-1};  // nonzero: current-protocol clients; 0: old clients
  TaskState State;
  // Names each use of the slot: a reset ends it. Whoever found the task and acts on it later
  // (a join) checks it under `lock`, so that it never acts on the slot's next task.
  std::atomic<uint64_t> Generation{0};
  std::atomic<uint8_t> RequestType{0};
  std::atomic<int32_t> EchoSlot{-1};
  std::atomic<uint16_t> TaskNumber{0};  // within its schedule; the first task is 1
  std::atomic<int32_t> BeginningFile{0};
  std::atomic<uint32_t> FileSize{0};  // bytes; a 32-bit count on the wire
  std::atomic<int32_t> ClientCount{0};
  std::atomic<int32_t> WaitSeconds{0};
  std::atomic<int32_t> CooldownSeconds{0};
  std::atomic<uint32_t> BlockCount{0};
  std::atomic<int32_t> WaitRounds{0};
  // When the task began to wait for admission (clock counter), for the status service; 0
  // before.
  std::atomic<int64_t> WaitingSince{0};
  std::atomic<int32_t> ScheduleIndex{-1};
  // The identity of the schedule allocation the task belongs to; a schedule slot reset and
  // taken again since has another.
  std::atomic<uint64_t> ScheduleGeneration{0};
  std::atomic<int32_t> FastTerminal{0};
  // The transfer under way, for the status service: its start (clock counter), the data
  // datagrams its passes send in all, and those sent so far.
  std::atomic<int64_t> TransferStart{0};
  std::atomic<uint64_t> TransferDatagrams{0};
  std::atomic<uint64_t> SentDatagrams{0};
  // Datagrams of this task that could not be sent (every attempt failed), and the system error
  // of the latest failure (0: none).
  std::atomic<uint64_t> SendErrors{0};
  std::atomic<int32_t> LastSendError{0};

  Mutex lock;
  // Held by the dispatcher while it merges a missing-block list into the block map, and taken
  // by the task thread once admitted, so that no transfer starts during a merge.
  Mutex merge_lock;
  std::string RequestPath GUARDED_BY(lock);
  ::velmoran::FileInfo FileInfo GUARDED_BY(lock);
  std::string FilePath GUARDED_BY(lock);  // for the log; the file is never opened by it again
  // The file as the request's check opened it, kept for the task's whole life: whatever
  // replaces the path meanwhile, the task sends what was asked for. Shared, so that a sender
  // reading it outside `lock` keeps it open while the slot is reset.
  std::shared_ptr<const ReadableFile> File GUARDED_BY(lock);
  // The file's stamp when it was opened: a file changed in place shows another.
  FileStamp OpenedStamp GUARDED_BY(lock);
  std::string FileTag GUARDED_BY(lock);
  std::string GroupAddressText GUARDED_BY(lock);
  Ipv4Endpoint GroupAddress GUARDED_BY(lock){0, kMulticastPort};
  std::vector<ClientNode> ClientList GUARDED_BY(lock);
  // The members whose latest missing-block list filled a whole request: the rest of it is to
  // come in MemberResend requests, and a prompt round waits for it.
  std::vector<uint32_t> ListsToCome GUARDED_BY(lock);
  ::velmoran::BlockMap BlockMap;  // BlockCount entries

  // Notes whether the latest list of member `client` filled a whole request.
  void NoteListEnd(uint32_t client, bool full) {
    MutexLock guard(lock);
    const auto found = std::find(ListsToCome.begin(), ListsToCome.end(), client);
    if (full && found == ListsToCome.end())
      ListsToCome.push_back(client);
    else if (!full && found != ListsToCome.end())
      ListsToCome.erase(found);
  }
  // The members whose lists are still to come.
  int32_t ListsStillToCome() {
    MutexLock guard(lock);
    return static_cast<int32_t>(ListsToCome.size());
  }

  // Created at start-up, never reset; the task manager signals it on admission.
  std::unique_ptr<Event> AdmitEvent;
};

// Blocks of `file_size` bytes in `block_size` blocks, the last one possibly short.
uint32_t BlockCountOf(uint32_t file_size, uint32_t block_size);

// The block size of a task of `new_protocol` clients.
uint32_t BlockSizeOf(int32_t new_protocol, int32_t data_block);

}  // namespace velmoran
