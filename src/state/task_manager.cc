#include "state/task_manager.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/thread_name.h"
#include "platform/wire_protocol.h"
#include "state/file_info.h"

namespace velmoran {

namespace {

constexpr int kSameFileLine = 242;
constexpr int kAdmitLine = 372;
constexpr int kHandOverLine = 318;
constexpr int kFileChangedCloseLine = 320;
constexpr int kAdministratorCloseLine = 321;
// Admission takes only file indexes below this one.
constexpr int32_t kFileIndexLimit = 999;

int32_t FileIndexOf(Task& task) {
  MutexLock guard(task.lock);
  return task.FileInfo.FileIndex;
}

std::string FileNameOf(Task& task) {
  MutexLock guard(task.lock);
  return task.FileInfo.FileName;
}

}  // namespace

TaskManager::TaskManager(Tables& tables, const Settings& settings, Logger& logger, Clock& clock,
                         ClientRegistry& registry, BlackList& black_list,
                         SingleClientRecords& single_clients, ShowResultFunction show_result)
    : tables_(tables),
      settings_(settings),
      logger_(logger),
      clock_(clock),
      registry_(registry),
      black_list_(black_list),
      single_clients_(single_clients),
      show_result_(std::move(show_result)) {}

TaskManager::~TaskManager() {
  Stop();
}

void TaskManager::Start() {
  if (thread_.joinable())
    return;
  thread_ = std::jthread([this](std::stop_token stop) {
    NameCurrentThread("TaskManager");
    while (WaitUntilInUse(stop) && SleepUntilPass(stop))
      Pass(stop);
  });
}

void TaskManager::Stop() {
  if (!thread_.joinable())
    return;
  thread_.request_stop();
  thread_.join();
}

void TaskManager::Wake() {
  {
    MutexLock lock(wake_mutex_);
    wake_requested_ = true;
  }
  woken_.notify_one();
}

void TaskManager::RequestClose(int32_t schedule, uint64_t generation) {
  if (schedule < 0 || schedule >= kUpdateScheduleCount)
    return;
  tables_.schedules[schedule].CloseRequested.store(generation);
  Wake();
}

bool TaskManager::NothingInUse() const {
  for (const Task& task : tables_.tasks) {
    if (task.State.load() != kTaskFree)
      return false;
  }
  for (int32_t s = 0; s < kUpdateScheduleCount; ++s) {
    if (tables_.schedules[s].InUse.load() != 0)
      return false;
  }
  return black_list_.empty() && single_clients_.empty();
}

bool TaskManager::WaitUntilInUse(std::stop_token stop) {
  {
    MutexLock lock(wake_mutex_);
    wake_requested_ = false;
  }
  // A Wake from now on is seen by the wait below. One made before the flag was cleared
  // followed its caller's changes, and the lock orders them before this check, which sees them.
  if (!NothingInUse())
    return !stop.stop_requested();
  MutexLock lock(wake_mutex_);
  return woken_.wait(wake_mutex_, stop, [this]() REQUIRES(wake_mutex_) { return wake_requested_; });
}

bool TaskManager::SleepUntilPass(std::stop_token stop) {
  if (!settings_.PromptResending())
    return clock_.Sleep(kPassSleepMs, stop);
  const int64_t ticks_per_ms = clock_.CounterFrequency() / 1000;
  const int64_t pass_at = clock_.Counter() + kPassSleepMs * ticks_per_ms;
  for (;;) {
    const int64_t left_ms = (pass_at - clock_.Counter() + ticks_per_ms - 1) / ticks_per_ms;
    if (left_ms <= 0)
      return !stop.stop_requested();
    if (!tables_.admission_wanted.Wait(left_ms, stop))
      return !stop.stop_requested();
    AdmitWaitingTasks();
  }
}

void TaskManager::Pass(const std::stop_token& stop) {
  tables_.seam.Between(Seam::Step::kManagerPass, -1);
  CloseNeedlessCooldowns();
  AdmitWaitingTasks();
  AgeWaitingTasks();
  SuperviseSchedules(stop);
  black_list_.Age();
  single_clients_.Age();
}

void TaskManager::CloseNeedlessCooldowns() {
  for (int i = 0; i < kTaskCount; ++i) {
    Task& task = tables_.tasks[i];
    const int32_t s = task.ScheduleIndex.load();
    if (task.State.load() != kTaskCooldown || s < 0 || s >= kUpdateScheduleCount ||
        tables_.ScheduleOf(task) == nullptr) {
      continue;
    }
    // Never Give Up mode: every client has to be served again anyway, so cooling tasks are
    // let go, one per pass. A single-file set is in that mode from its start, so that none of
    // its clients is given up; its cooldown is where their reports end it, and is not cut.
    const Schedule& schedule = tables_.schedules[s];
    if (schedule.NeverGiveUp.load() == 1 && schedule.SetKind.load() != kSetKindSingle) {
      tables_.lifecycle.EndCooldown(i);
      return;
    }
    const uint64_t generation = task.ScheduleGeneration.load();
    const int32_t file_index = FileIndexOf(task);
    for (int j = 0; j < kTaskCount; ++j) {
      Task& newer = tables_.tasks[j];
      const int32_t state = newer.State.load();
      if (j == i || !TaskLifecycle::BeforeCooldown(state) || newer.ScheduleIndex.load() != s ||
          newer.ScheduleGeneration.load() != generation) {
        continue;
      }
      std::string file_name;
      {
        MutexLock guard(newer.lock);
        if (newer.FileInfo.FileIndex != file_index)
          continue;
        file_name = newer.FileInfo.FileName;
      }
      char text[1024];
      if (newer.RequestType.load() == kRequestNew) {
        std::snprintf(text, sizeof(text), "Find the same %s of New Request(%d), close task (%d)",
                      file_name.c_str(), j, i);
      } else {
        std::snprintf(text, sizeof(text), "Find the same %s of Resend Request(%d), close task (%d)",
                      file_name.c_str(), j, i);
      }
      tables_.lifecycle.EndCooldown(i);
      logger_.WriteManagerLog(kSameFileLine, text);
      break;
    }
  }
}

void TaskManager::AdmitWaitingTasks() {
  int32_t transferring = 0;
  for (const Task& task : tables_.tasks) {
    if (TaskLifecycle::Sending(task.State.load()))
      ++transferring;
  }
  if (transferring >= settings_.ParallelTransfer)
    return;

  // Slots in the order found, -1 once taken.
  std::array<int, kTaskCount> candidates{};
  int candidate_count = 0;
  const auto append = [&](int slot) {
    if (candidate_count < kTaskCount)
      candidates[static_cast<size_t>(candidate_count++)] = slot;
  };

  // One file per update schedule that is not sending: the lowest admissible file index.
  for (int32_t s = 0; s < kUpdateScheduleCount; ++s) {
    const Schedule& schedule = tables_.schedules[s];
    if (schedule.InUse.load() != 1 || schedule.Transferring.load() != 0)
      continue;
    const bool never_give_up = schedule.NeverGiveUp.load() == 1;
    const int32_t next_file_index = schedule.CurrentDoneFileIndex.load() + 1;
    int best_slot = -1;
    int32_t best_file_index = kFileIndexLimit;
    for (int k = 0; k < kTaskCount; ++k) {
      Task& task = tables_.tasks[k];
      if (task.ScheduleIndex.load() != s || task.State.load() != kTaskWaiting ||
          tables_.ScheduleOf(task) == nullptr) {
        continue;
      }
      const int32_t file_index = FileIndexOf(task);
      if (!never_give_up && file_index > next_file_index)
        continue;
      if (file_index < best_file_index) {
        best_slot = k;
        best_file_index = file_index;
      }
    }
    if (best_slot >= 0)
      append(best_slot);
  }
  // Tasks outside any schedule, all of them.
  for (int k = 0; k < kTaskCount; ++k) {
    const Task& task = tables_.tasks[k];
    const int32_t s = task.ScheduleIndex.load();
    if ((s == kSingleSchedule || s == kOldSchedule) && task.State.load() == kTaskWaiting)
      append(k);
  }

  for (;;) {
    // The longest waiter first; Resend tasks start far ahead. On a tie the earlier entry.
    int chosen = -1;
    int32_t most_rounds = 0;
    for (int entry = 0; entry < candidate_count; ++entry) {
      const int slot = candidates[static_cast<size_t>(entry)];
      if (slot < 0)
        continue;
      const int32_t rounds = tables_.tasks[slot].WaitRounds.load();
      if (chosen < 0 || rounds > most_rounds) {
        chosen = entry;
        most_rounds = rounds;
      }
    }
    if (chosen < 0)
      return;
    const int slot = candidates[static_cast<size_t>(chosen)];
    candidates[static_cast<size_t>(chosen)] = -1;

    Task& task = tables_.tasks[slot];
    // A task whose own admission wait has just run out sends on its own; it is not admitted.
    if (!tables_.lifecycle.Admit(slot))
      continue;
    const int32_t s = task.ScheduleIndex.load();

    char text[1024];
    const std::string file_name = FileNameOf(task);
    if (task.RequestType.load() == kRequestNew) {
      std::snprintf(text, sizeof(text), "Allow New    %s(%d) in Schedule %d to transfer.",
                    file_name.c_str(), slot, s);
    } else {
      std::snprintf(text, sizeof(text), "Allow Resend %s(%d) in Schedule %d to transfer.",
                    file_name.c_str(), slot, s);
    }
    logger_.WriteManagerLog(kAdmitLine, text);
    // After State and Transferring, so that the woken task thread sees both.
    if (task.AdmitEvent)
      task.AdmitEvent->Set();

    if (++transferring >= settings_.ParallelTransfer)
      return;
  }
}

void TaskManager::AgeWaitingTasks() {
  for (Task& task : tables_.tasks) {
    if (task.State.load() == kTaskWaiting)
      task.WaitRounds.fetch_add(1);
  }
}

void TaskManager::SuperviseSchedules(const std::stop_token& stop) {
  for (int32_t s = 0; s < kUpdateScheduleCount; ++s) {
    Schedule& schedule = tables_.schedules[s];
    if (schedule.InUse.load() == 0)
      continue;
    if (schedule.FileChanged.load() == 1) {
      char text[1024];
      std::snprintf(text, sizeof(text),
                    "Schedule %d closes: its file %s was changed in place while it ran. Its "
                    "clients start again with the new file.",
                    s, schedule.ChangedFile().c_str());
      logger_.WriteManagerLog(kFileChangedCloseLine, text, "Error");
      CloseSchedule(s, CloseReason::kFileChanged);
      continue;
    }
    // A schedule whose last file is done ends with its own report (reason 0) below.
    if (schedule.CloseRequested.load() == schedule.Generation.load() &&
        schedule.Finished.load() == 0) {
      char text[256];
      std::snprintf(text, sizeof(text),
                    "Schedule %d closes: the administrator closed it. Its clients' next requests "
                    "open a new schedule.",
                    s);
      logger_.WriteManagerLog(kAdministratorCloseLine, text);
      CloseSchedule(s, CloseReason::kClosedByAdministrator);
      continue;
    }
    int32_t countdown = schedule.NoResponseCountdown.load();
    if (countdown > 0) {
      // A re-arm by the dispatcher or a task thread in between wins over this pass's count.
      schedule.NoResponseCountdown.compare_exchange_strong(countdown, countdown - 1);
    } else if (countdown == 0) {
      CloseSchedule(s, CloseReason::kNoResponse);
      continue;
    }
    if (schedule.Finished.load() == 1) {
      // A stop meanwhile leaves the schedule, with the rest of the service, unreported.
      if (!clock_.Sleep(kFinishedReportDelayMs, stop))
        return;
      CloseSchedule(s, CloseReason::kFinished);
    }
  }
}

void TaskManager::CloseSchedule(int32_t schedule, CloseReason reason) {
  tables_.seam.Between(Seam::Step::kClosingSchedule, schedule);
  // From here on no request chooses the schedule or registers in it, so the tasks handed over
  // and the clients removed below are all there will be.
  const uint64_t generation = tables_.schedules[schedule].MarkClosing();
  HandOverToSingle(schedule, generation);
  if (show_result_)
    show_result_(schedule, reason);
  tables_.client_states.Forget(schedule, generation);
  // Before the reset: a schedule opened in the slot afterwards keeps its own clients.
  registry_.RemoveScheduleClients(schedule);
  tables_.ResetSchedule(schedule);
}

void TaskManager::HandOverToSingle(int32_t schedule, uint64_t generation) {
  for (int slot = 0; slot < kTaskCount; ++slot) {
    Task& task = tables_.tasks[slot];
    const int32_t state = task.State.load(std::memory_order_acquire);
    if ((state != kTaskCreated && state != kTaskWaiting) || task.ScheduleIndex.load() != schedule ||
        task.ScheduleGeneration.load() != generation) {
      continue;
    }
    // Its clients wait on it: it sends as a task outside any schedule, admitted with those.
    task.ScheduleGeneration.store(tables_.schedules[kSingleSchedule].Generation.load());
    task.ScheduleIndex.store(kSingleSchedule);
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "Schedule %d is closing, task %s(%d) goes on in Schedule %d (Single).", schedule,
                  FileNameOf(task).c_str(), slot, kSingleSchedule);
    logger_.WriteManagerLog(kHandOverLine, text);
  }
}

}  // namespace velmoran
