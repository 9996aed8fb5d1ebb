#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/semaphore.h"
#include "state/client_states.h"
#include "state/counters.h"
#include "state/schedule.h"
#include "state/schedule_timeline.h"
#include "state/seam.h"
#include "state/task.h"
#include "state/task_lifecycle.h"
#include "state/warnings.h"

namespace velmoran {

inline constexpr int kEchoSlotCount = 80;
// Delay-client slot states.
inline constexpr int32_t kEchoFree = 0;
inline constexpr int32_t kEchoRunning = 1;  // a notifier job feeds a waiting old client
inline constexpr int32_t kEchoSending = 2;  // the task's transfer has begun; the job ends

inline constexpr int32_t kSemaphoreMaximum = 10;
inline constexpr int32_t kReloadSemaphoreMaximum = 999;

// The scheduling state: the task table, the schedule table, the per-slot events and
// semaphores, and the delay-client slots. Every thread reaches a task or a schedule by its slot
// index. The per-slot objects are created by the start-up sequence, each before the thread
// that waits on it starts; after that they are never replaced.
class Tables {
 public:
  explicit Tables(Clock& clock)
      : warnings(clock),
        timelines(schedules, clock),
        admission_wanted(clock, Event::Reset::kAuto),
        clock_(clock) {}
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  std::array<Task, kTaskCount> tasks;
  std::array<Schedule, kScheduleCount> schedules;

  // Per task slot: signalled by the dispatcher once a new task is filled.
  std::array<std::unique_ptr<Event>, kTaskCount> TaskStartEvent;
  // Per task slot: released by the task thread once admitted, before it sends.
  std::array<std::unique_ptr<Semaphore>, kTaskCount> SendingSemaphore;
  // Per task slot: raised by the dispatcher while it merges a missing-block list.
  std::array<std::unique_ptr<Semaphore>, kTaskCount> MergeSemaphore;
  // Per task slot: one count per truncated missing-block request answered.
  std::array<std::unique_ptr<Semaphore>, kTaskCount> ReloadSemaphore;

  std::array<std::atomic<int32_t>, kEchoSlotCount> EchoSlots{};

  // What the service has done since it started; never reset.
  Counters counters;
  // What an administrator should know of; shown by the status service.
  Warnings warnings;
  // Where tests act between two steps of the service's threads.
  Seam seam;
  // What held each schedule up: its tasks' spans and its clients' joins over time.
  TimelineRecorder timelines;
  // Set by every task transition that may let a waiting task be admitted: one beginning to
  // wait, one leaving the sending states, one freed. With prompt rounds the task manager admits
  // at once rather than at its next pass.
  Event admission_wanted;
  // The only changer of the tasks' states.
  TaskLifecycle lifecycle{*this};
  // Where each client of a schedule, and each one served alone, stands.
  ClientStates client_states{*this};
  // True while an administrator drains the service (velmoran ctl drain): no new update
  // schedule opens; a request that would open one is refused as a full schedule table refuses.
  std::atomic<bool> draining{false};

  // Start-up: every slot's sending and merge semaphores.
  void CreateSemaphores();
  // Start-up: slot `slot`'s start event, admission event and reload semaphore.
  void CreateTaskEvents(int slot);
  // Start-up: every delay-client slot free.
  void ClearEchoSlots();

  // Returns schedule slot `slot` to free. Called by the task manager, or at start-up.
  void ResetSchedule(int slot);

  // The lowest free delay-client slot, taken (set running); -1 when all are taken.
  int TakeEchoSlot();

  // True when a task of allocation `generation` of schedule `schedule`, other than slot
  // `except_slot`, works on file `file_index` in a state for which `in_state` holds (one of
  // TaskLifecycle's questions).
  bool FileHasTask(int32_t schedule, uint64_t generation, int32_t file_index,
                   bool (*in_state)(int32_t state), int except_slot = -1);

  // The schedule `task` belongs to: a pseudo schedule always; an update schedule while it still
  // holds the allocation the task was placed in; null when it was closed since (its slot
  // perhaps taken again) or the task has none.
  Schedule* ScheduleOf(const Task& task);

 private:
  Clock& clock_;
};

}  // namespace velmoran
