/*
 * Moves a task slot through its life by atomic changes of State. Create fills a free slot and
 * publishes it, compare-exchanges carry it through waiting, sending and cooldown, and ResetTask
 * empties it and publishes it as free. Where two threads want the same transition, the exchange
 * lets one win and the loser changes nothing. Transitions after Create end in Changed, which
 * records them and wakes admission where a waiting task might now start.
 */
#include "state/task_lifecycle.h"

#include <utility>

#include "state/tables.h"

namespace velmoran {

// Reserves nothing: the slot stays free until Create stores its state, so two callers searching at
// once could get the same one. The acquire load pairs with ResetTask's release store, so a slot
// seen free also shows its reset values.
int TaskLifecycle::FindFreeSlot() const {
  for (int slot = 0; slot < kTaskCount; ++slot) {
    if (tables_.tasks[slot].State.load(std::memory_order_acquire) == kTaskFree)
      return slot;
  }
  return -1;
}

uint64_t TaskLifecycle::Create(int slot, TaskDraft draft, int32_t schedule,
                               uint64_t schedule_generation) {
  Task& task = tables_.tasks[slot];
  Schedule& owner = tables_.schedules[schedule];
  task.NewProtocol.store(draft.NewProtocol);
  task.RequestType.store(draft.RequestType);
  task.WaitSeconds.store(draft.WaitSeconds);
  task.CooldownSeconds.store(draft.CooldownSeconds);
  task.WaitRounds.store(draft.WaitRounds);
  task.EchoSlot.store(draft.EchoSlot);
  task.FileSize.store(draft.FileSize);
  // Taken before the map is moved out of the draft below; the TaskCreated call likewise reads
  // FileInfo while the draft still holds it.
  task.BlockCount.store(static_cast<uint32_t>(draft.BlockMap.size()));
  tables_.timelines.TaskCreated(slot, schedule, schedule_generation, draft.FileInfo.FileIndex,
                                draft.FileInfo.FileName, draft.RequestType == kRequestResend);
  uint64_t generation = 0;
  {
    MutexLock guard(task.lock);
    generation = task.Generation.load();
    task.RequestPath = std::move(draft.RequestPath);
    task.FileInfo = std::move(draft.FileInfo);
    task.FilePath = std::move(draft.FilePath);
    task.File = std::move(draft.File);
    task.OpenedStamp = draft.OpenedStamp;
    task.FileTag = std::move(draft.FileTag);
    task.GroupAddressText = std::move(draft.GroupAddressText);
    // A new task starts with no clients, whatever reached the slot since its reset.
    task.ClientList.clear();
    task.ClientCount.store(0);
    task.BlockMap = std::move(draft.BlockMap);
  }
  // The exchange runs first, so the schedule's first task uses up the mark even when the set is
  // not multi-file; later tasks read 0.
  const bool beginning_file =
      owner.FirstTaskPending.exchange(0) == 1 && owner.SetKind.load() == kSetKindMulti;
  task.BeginningFile.store(beginning_file ? 1 : 0);
  // fetch_add returns the old count, so a counter at 0 gives number 1. The cast wraps: an old
  // count of 65535 gives 0.
  task.TaskNumber.store(static_cast<uint16_t>(owner.TaskCounter.fetch_add(1) + 1));
  task.ScheduleIndex.store(schedule);
  task.ScheduleGeneration.store(schedule_generation);
  // Pairs with the acquire load in HandOverToSingle: whoever sees kTaskCreated there also sees the
  // schedule index and generation stored above.
  task.State.store(kTaskCreated, std::memory_order_release);
  return generation;
}

void TaskLifecycle::BeginWaiting(int slot) {
  Task& task = tables_.tasks[slot];
  int32_t created = kTaskCreated;
  if (task.State.compare_exchange_strong(created, kTaskWaiting))
    Changed(Seam::Step::kBeganWaiting, slot);
}

bool TaskLifecycle::StartSending(int slot) {
  int32_t waiting = kTaskWaiting;
  return tables_.tasks[slot].State.compare_exchange_strong(waiting, kTaskTransferring);
}

bool TaskLifecycle::Admit(int slot) {
  if (!StartSending(slot))
    return false;
  Changed(Seam::Step::kAdmitted, slot);
  // Only the allocation the task belongs to: a slot closed, or taken again, since is not marked.
  if (Schedule* schedule = tables_.ScheduleOf(tables_.tasks[slot]); schedule != nullptr)
    schedule->Transferring.store(1);
  // True even when no schedule was marked: the task sends all the same, and the task manager goes
  // on to set its AdmitEvent.
  return true;
}

bool TaskLifecycle::SendUnadmitted(int slot) {
  if (!StartSending(slot))
    return false;
  // The schedule's Transferring stays untouched here, so admission may still pick another file of
  // that schedule, though this task counts against ParallelTransfer.
  tables_.tasks[slot].FastTerminal.store(1);
  Changed(Seam::Step::kAdmitted, slot);
  return true;
}

void TaskLifecycle::Seal(int slot) {
  Task& task = tables_.tasks[slot];
  bool sealed = false;
  {
    // Under the lock that a join holds while it checks Joinable and adds its client.
    MutexLock guard(task.lock);
    int32_t sending = kTaskTransferring;
    sealed = task.State.compare_exchange_strong(sending, kTaskSealed);
  }
  if (sealed)
    Changed(Seam::Step::kSealed, slot);
}

void TaskLifecycle::EnterCooldown(int slot) {
  Task& task = tables_.tasks[slot];
  int32_t state = task.State.load();
  while (Sending(state)) {
    // A failed exchange reloads `state`. If Seal steps in after the load, the first try fails,
    // `state` becomes kTaskSealed and the second try succeeds; a state outside Sending ends the
    // loop.
    if (task.State.compare_exchange_strong(state, kTaskCooldown)) {
      Changed(Seam::Step::kCoolingDown, slot);
      return;
    }
  }
}

bool TaskLifecycle::EndCooldown(int slot) {
  Task& task = tables_.tasks[slot];
  int32_t cooling = kTaskCooldown;
  if (!task.State.compare_exchange_strong(cooling, kTaskClosing))
    return false;
  // After the state: a slot taken again meanwhile keeps its new task's cooldown.
  task.CooldownSeconds.store(0);
  Changed(Seam::Step::kCutShort, slot);
  return true;
}

void TaskLifecycle::ResetTask(int slot) {
  Task& task = tables_.tasks[slot];
  {
    MutexLock guard(task.lock);
    task.RequestPath.clear();
    task.FileInfo = {};
    task.FilePath.clear();
    task.File.reset();
    task.OpenedStamp = {};
    task.FileTag.clear();
    task.GroupAddressText.clear();
    // Moved-from, not cleared, so that their memory is freed.
    task.BlockMap = BlockMap();
    task.ClientList = std::vector<ClientNode>();
    task.ListsToCome = std::vector<uint32_t>();
    task.ClientCount.store(0);
    task.GroupAddress.address = 0;
    // Marks the end of this use of the slot: at 4 it becomes 5, and the next Create returns 5.
    task.Generation.fetch_add(1);
  }
  task.RequestType.store(0);
  task.NewProtocol.store(-1);
  task.TaskNumber.store(0);
  task.EchoSlot.store(-1);
  task.BeginningFile.store(0);
  task.FileSize.store(0);
  task.WaitSeconds.store(0);
  task.CooldownSeconds.store(0);
  task.BlockCount.store(0);
  task.WaitRounds.store(0);
  task.WaitingSince.store(0);
  task.FastTerminal.store(0);
  task.TransferStart.store(0);
  task.TransferDatagrams.store(0);
  task.SentDatagrams.store(0);
  task.SendErrors.store(0);
  task.LastSendError.store(0);
  task.ScheduleIndex.store(-1);
  task.ScheduleGeneration.store(0);
  // Free only now: stored earlier, a new task could take the slot and have its fields wiped by the
  // rest of this reset.
  task.State.store(kTaskFree, std::memory_order_release);
  Changed(Seam::Step::kFreed, slot);
}

void TaskLifecycle::Changed(Seam::Step transition, int slot) {
  tables_.timelines.TaskChanged(slot, transition);
  switch (transition) {
    case Seam::Step::kBeganWaiting:
    case Seam::Step::kCoolingDown:
    case Seam::Step::kCutShort:
    case Seam::Step::kFreed:
      // Entering cooldown gives back a place under ParallelTransfer, and a task that began waiting
      // is a new candidate. Admitted and sealed tasks both still count as sending, so those
      // transitions open no place.
      tables_.admission_wanted.Set();
      break;
    default:
      break;
  }
  tables_.seam.Between(transition, slot);
}

}  // namespace velmoran
