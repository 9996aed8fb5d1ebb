#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "config/settings.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "state/black_list.h"
#include "state/client_registry.h"
#include "state/close_reason.h"
#include "state/single_client_records.h"
#include "state/tables.h"

namespace velmoran {

// The supervisor of the task and schedule tables. Each pass it
//   1. ends the cooldown of a task whose file a newer task of its schedule holds, or, in Never
//      Give Up mode, of one cooling task of a multi-file set;
//   2. admits waiting tasks to send: at most ParallelTransfer at a time, one file per update
//      schedule and the lowest admissible file first, the largest WaitRounds first;
//   3. ages the waiting tasks;
//   4. counts down each schedule's no-response time and closes a silent or finished schedule,
//      or one an administrator asked to close (RequestClose): result report, slot reset, its
//      clients removed;
//   5. and 6. ages the black list and the single-client records.
// Its unit of time is the pass: a 10 ms sleep plus the pass's work; the countdowns count passes.
// With prompt rounds, a task transition that may let a waiting task start (Tables::
// admission_wanted) runs step 2 at once within the sleep, so that no round waits for the next
// pass to send; the passes and their countdowns keep their pace.
//
// A pass over tables and lists with nothing in use (no task slot taken, no update schedule in
// use, no black-list entry, no single-client record) changes nothing. So the thread does not
// wake while that holds: it waits until Wake is called, then resumes its 10 ms passes. Only the
// request dispatcher takes slots and schedules and adds black-list entries and single-client
// records (the task threads and this thread only free them), and it calls Wake after every
// request that may have done so; a Wake that comes while the thread checks is never lost.
//
// It never creates tasks or schedules. Closing a schedule first marks it closing (nothing
// joins it from then on), then hands its tasks still gathering or waiting to the Single pseudo
// schedule, where they are admitted and send to the clients waiting on them. A task of a
// closed schedule already sending or cooling down keeps its slot index; it is neither admitted
// nor closed here, since its schedule generation no longer matches, and its own thread notices
// the closing.
//
// Pass is called by the manager's own thread, or by a test while that thread does not run.
// Start and Stop are called by the owner. Locks: a task's `lock` to read its file, alone; the
// registry, black list and single-client locks through their owners.
class TaskManager {
 public:
  // The result report of a closing schedule.
  using ShowResultFunction = std::function<void(int32_t schedule, CloseReason reason)>;

  static constexpr int64_t kPassSleepMs = 10;
  // The pause before the report of a schedule whose last file is done.
  static constexpr int64_t kFinishedReportDelayMs = 10;

  TaskManager(Tables& tables, const Settings& settings, Logger& logger, Clock& clock,
              ClientRegistry& registry, BlackList& black_list, SingleClientRecords& single_clients,
              ShowResultFunction show_result);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Runs passes, each after a 10 ms sleep of the clock, on a thread of its own until Stop;
  // while nothing is in use it waits for Wake instead.
  void Start();
  // Ends the thread, waking it from its sleep, and joins it. Does nothing when not started.
  void Stop();

  // One pass, steps 1 to 6 above; `stop` (the thread's) cuts its one wait short.
  void Pass(const std::stop_token& stop = {});

  // Something may have been put in use: a thread waiting for that resumes its passes. Called
  // by the request dispatcher after its changes. Thread-safe.
  void Wake();

  // Asks the next pass to close the allocation `generation` of update schedule `schedule` with
  // CloseReason::kClosedByAdministrator (its report, its tasks handed over, its clients
  // removed), as it closes a schedule whose file changed. Nothing happens when the slot holds
  // another allocation by then. Thread-safe.
  void RequestClose(int32_t schedule, uint64_t generation);

 private:
  void CloseNeedlessCooldowns();
  void AdmitWaitingTasks();
  void AgeWaitingTasks();
  void SuperviseSchedules(const std::stop_token& stop);
  void CloseSchedule(int32_t schedule, CloseReason reason);
  // The tasks of the allocation `generation` of `schedule` in state Created or Waiting go on
  // as Single tasks, one line each.
  void HandOverToSingle(int32_t schedule, uint64_t generation);

  // True when no task slot, update schedule, black-list entry or single-client record is in
  // use: then a pass would change nothing.
  bool NothingInUse() const;
  // Returns at once when something is in use; otherwise waits for Wake. False on `stop`.
  bool WaitUntilInUse(std::stop_token stop);
  // The sleep before a pass; with prompt rounds, admits waiting tasks whenever a task
  // transition asks for it meanwhile. False on `stop`.
  bool SleepUntilPass(std::stop_token stop);

  Tables& tables_;
  const Settings& settings_;
  Logger& logger_;
  Clock& clock_;
  ClientRegistry& registry_;
  BlackList& black_list_;
  SingleClientRecords& single_clients_;
  ShowResultFunction show_result_;

  Mutex wake_mutex_;
  std::condition_variable_any woken_;
  bool wake_requested_ GUARDED_BY(wake_mutex_) = false;
  std::jthread thread_;
};

}  // namespace velmoran
