#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"
#include "state/file_info.h"
#include "state/seam.h"
#include "state/task.h"

namespace velmoran {

class Tables;

// Everything a new task is made of, computed from its request before the slot is touched.
struct TaskDraft {
  int32_t NewProtocol = 1;
  uint8_t RequestType = 0;
  int32_t WaitSeconds = 0;
  int32_t CooldownSeconds = 0;
  int32_t WaitRounds = 0;
  int32_t EchoSlot = -1;
  uint32_t FileSize = 0;
  std::string RequestPath{};
  ::velmoran::FileInfo FileInfo{};
  std::string FilePath{};
  std::shared_ptr<const ReadableFile> File{};
  FileStamp OpenedStamp{};
  std::string FileTag{};
  std::string GroupAddressText{};
  // Its BlockCount entries, 1 for each block to send.
  ::velmoran::BlockMap BlockMap{};
};

// The life of a task slot. This is the only code that changes a task's State, each change one
// transition below; a transition that expects another state than the slot's changes nothing.
//
//   transition      from             to        thread                 lock
//   Create          Free             Created   dispatcher             the schedule's allocation
//                                                                     lock (update schedules);
//                                                                     the task's lock for its
//                                                                     texts, file, list and map
//   BeginWaiting    Created          Waiting   task thread            none
//   Admit           Waiting          Sending   task manager           none (compare-exchange)
//   SendUnadmitted  Waiting          Sending   task thread, once its  none (compare-exchange)
//                                              admission wait ran out
//   Seal            Sending          Sealed    task thread (sender)   the task's lock
//   EnterCooldown   Sending, Sealed  Cooldown  task thread            none
//   EndCooldown     Cooldown         Closing   task manager,          none (compare-exchange)
//                                              dispatcher, task thread
//   ResetTask       any              Free      task thread, start-up  the task's lock; State
//                                                                     written last
//
// ("Sending" is the state kTaskTransferring.) What a request arriving in between gets follows
// from Joinable and Mergeable: a New, Resend or MemberResend request joins a task only while it
// is Created, Waiting or Sending. The sender seals the task just before the batch that holds its
// last data datagram goes out; joins check Joinable under the task's lock, and Seal takes that
// lock. So a client is either a member before that batch (it hears data of the transfer, then
// its end datagrams, and asks again for what it missed) or finds the task sealed and gets a task
// of its own. A missing-block list is merged only before the task sends.
//
// Owned by the tables (Tables::lifecycle). Thread-safe as the table says; the questions may be
// asked by any thread.
class TaskLifecycle {
 public:
  explicit TaskLifecycle(Tables& tables) : tables_(tables) {}
  TaskLifecycle(const TaskLifecycle&) = delete;
  TaskLifecycle& operator=(const TaskLifecycle&) = delete;

  // A client may still join the task: it will send it data.
  static bool Joinable(int32_t state) {
    return state == kTaskCreated || state == kTaskWaiting || state == kTaskTransferring;
  }
  // A missing-block list may still be merged into the task's block map: it has not begun to
  // send.
  static bool Mergeable(int32_t state) { return state == kTaskCreated || state == kTaskWaiting; }
  // Admitted and not yet cooling down: counts against ParallelTransfer.
  static bool Sending(int32_t state) { return state == kTaskTransferring || state == kTaskSealed; }
  // Gathering, waiting or sending: the file is still to be sent, or being sent.
  static bool BeforeCooldown(int32_t state) { return Joinable(state) || state == kTaskSealed; }
  // Its thread still works on the file, up to the end of its cooldown's watch.
  static bool AtWork(int32_t state) { return BeforeCooldown(state) || state == kTaskCooldown; }

  // The lowest free slot; -1 when every slot is taken.
  int FindFreeSlot() const;

  // Free -> Created: fills slot `slot` from `draft` with an empty client list and places it in
  // schedule `schedule` (allocation `schedule_generation`): its task number and first-file mark
  // come from the schedule's counters, and the schedule and State are written last, so that a
  // task manager pass sees the task whole or not at all. Returns the use of the slot it began
  // (the task's Generation); the schedule's timeline begins the task's gathering. The caller
  // signals the slot's start event.
  uint64_t Create(int slot, TaskDraft draft, int32_t schedule, uint64_t schedule_generation);

  // Created -> Waiting: the gathering is over.
  void BeginWaiting(int slot);
  // Waiting -> Sending by the task manager: also marks the task's schedule (while it holds the
  // task's allocation) as sending. False
  // when the task no longer waits (its own wait ran out at this moment).
  bool Admit(int slot);
  // Waiting -> Sending by the task's own thread once its admission wait ran out: FastTerminal
  // is set. False when the task manager admitted it at this moment.
  bool SendUnadmitted(int slot);
  // Sending -> Sealed: the last data datagrams are going out; the task takes no new member.
  void Seal(int slot);
  // Sending or Sealed -> Cooldown.
  void EnterCooldown(int slot);
  // Cooldown -> Closing: the cooldown is cut short (CooldownSeconds 0). Only a task still in
  // Cooldown changes: a slot whose thread has just reset it, or whose next task has begun,
  // keeps its state and cooldown. True when it changed.
  bool EndCooldown(int slot);
  // Any state -> Free, with every reset value, freeing the client list and block map.
  void ResetTask(int slot);

 private:
  // Waiting -> Sending, for Admit and SendUnadmitted; false when the task no longer waits.
  bool StartSending(int slot);
  // After a transition: the schedule's timeline records it, then a test may act on the new
  // state.
  void Changed(Seam::Step transition, int slot);

  Tables& tables_;
};

}  // namespace velmoran
