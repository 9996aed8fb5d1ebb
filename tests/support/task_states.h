#pragma once

#include <cstdint>

#include "state/tables.h"

namespace velmoran::testing {

// Walks task slot `slot`, Created, through the lifecycle's transitions up to `state`, as its
// threads would: gathering over, admitted, sealed, cooling down, cut short. Free resets the
// slot. The schedule's sending mark, which admission sets, is left as the test set it.
inline void MoveTaskTo(Tables& tables, int slot, int32_t state) {
  TaskLifecycle& lifecycle = tables.lifecycle;
  if (state == kTaskFree) {
    lifecycle.ResetTask(slot);
    return;
  }
  if (state == kTaskCreated)
    return;
  lifecycle.BeginWaiting(slot);
  if (state == kTaskWaiting)
    return;
  Task& task = tables.tasks[slot];
  const int32_t s = task.ScheduleIndex.load();
  if (s >= 0 && s < kScheduleCount) {
    const int32_t transferring = tables.schedules[s].Transferring.load();
    lifecycle.Admit(slot);
    tables.schedules[s].Transferring.store(transferring);
  } else {
    lifecycle.Admit(slot);
  }
  if (state == kTaskTransferring)
    return;
  lifecycle.Seal(slot);
  if (state == kTaskSealed)
    return;
  lifecycle.EnterCooldown(slot);
  if (state == kTaskCooldown)
    return;
  lifecycle.EndCooldown(slot);
}

}  // namespace velmoran::testing
