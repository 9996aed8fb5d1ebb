#include "transfer/task_thread.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/thread_name.h"
#include "platform/wire_protocol.h"
#include "transfer/file_completion.h"

namespace velmoran {

namespace {

constexpr char kTag[] = "TaskThread";
constexpr int kClosedScheduleLine = 2370;

}  // namespace

// One task's life on its slot, from the start event to the reset.
class TaskThread::Cycle {
 public:
  Cycle(TaskThread& owner, std::stop_token stop)
      : o_(owner), task_(owner.tables_.tasks[owner.slot_]), stop_(std::move(stop)) {}

  // False when stopped part-way.
  bool Run();

 private:
  // The task's schedule while it is still the allocation the task belongs to (a pseudo
  // schedule always); null once it was closed, after one "Doubt" line.
  Schedule* schedule();
  bool Sleep(int64_t ms) { return o_.clock_.Sleep(ms, stop_); }
  int64_t ElapsedMs(int64_t since) const { return (o_.clock_.Counter() - since) / ticks_per_ms_; }
  void TaskLog(int line, const char* detail, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void Log(int line, const char* text) { o_.logger_.WriteLog(kTag, line, text); }
  int32_t Progress() {
    Schedule* s = schedule();
    return s != nullptr ? std::max(0, s->MaxProgress(file_index_)) : 0;
  }
  bool RealSchedule() const { return index_ >= 0 && index_ < kUpdateScheduleCount; }

  void Gather();
  // Sleeps one gathering step. With a prompt ending for this task, looks every kPromptPollMs
  // whether it applies and returns early once it has ended the gathering (`ended` set).
  bool GatheringStep(bool& ended);
  // The prompt ending of this task's gathering, when its clients are there: logs why and takes
  // the reload signals as the target's ending does. False while it does not apply.
  bool EndGatheringPromptly();
  // The clients of this task's schedule that are not given up.
  std::vector<uint32_t> ScheduleClients() const;
  // With Skip_Silent, for a Resend round: finds the clients silent through the file's previous
  // round, which the prompt endings leave out, and logs them in one line.
  void FindSilentClients(Schedule& s);
  // How many of them are still silent: neither asked for the file since nor reported it.
  int32_t StillSilent(const Schedule& s) const;
  // With Skip_Silent, for a later file's New task: finds the clients silent through the
  // previous file's latest round, which its prompt ending leaves out, and logs them.
  void FindSilentBeforeFile(Schedule& s);
  // How many of them neither joined this task nor spoke for the previous file since.
  int32_t StillSilentBeforeFile(const Schedule& s);
  // The clients still missing the file the prompt endings wait for.
  int32_t AwaitedMissing(const Schedule& s) const;
  // With prompt rounds, the members whose missing-block list is still to come in MemberResend
  // requests: they have not fully joined, since the round sends without a pause.
  int32_t ListsStillToCome();
  // Takes the reload signals of clients whose list came cut; true when there were some (also
  // when a stop cut the taking short).
  bool TakeReloads();
  void Account();
  bool Admit();
  bool PrepareSend();
  void Cooldown();
  enum class CooldownEnding { kNone, kStopped, kClosed, kComplete, kEveryClientLeft };
  // One cooldown step of kStepMs and the look at the file's completion after it; with prompt
  // resending a look every kPromptPollMs within it, which also ends the cooldown once every
  // client not given up has the file.
  CooldownEnding CooldownStep();
  // The success ending: true when every client the schedule waits for has the file.
  bool EndIfComplete(Schedule& s);
  // The ending of a cooldown that ran out without all clients.
  void RunOut(Schedule& s);

  TaskThread& o_;
  Task& task_;
  std::stop_token stop_;
  const int64_t ticks_per_ms_ = std::max<int64_t>(1, o_.clock_.CounterFrequency() / 1000);
  int32_t index_ = -1;
  uint64_t generation_ = 0;
  bool doubt_logged_ = false;
  int32_t file_index_ = 0;
  std::string file_name_;
  std::string label_;
  uint8_t type_ = 0;
  int32_t beginning_ = 0;
  int32_t stop_threshold_ = 0;
  int32_t waited_ = 0;
  bool reached_ = false;
  // The gathering ended with every client it waits for there.
  bool clients_there_ = false;
  int64_t gather_start_ = 0;
  // Which prompt ending this task's gathering has, from the prompt settings.
  enum class PromptEnding { kNone, kExpectedClients, kMissingClients, kTarget };
  PromptEnding prompt_ending_ = PromptEnding::kNone;
  std::vector<uint32_t> silent_;
  std::vector<uint32_t> silent_before_file_;
};

void TaskThread::Cycle::TaskLog(int line, const char* detail, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  o_.logger_.WriteTaskLog(kTag, line, label_, text, detail);
}

Schedule* TaskThread::Cycle::schedule() {
  // Handed to Single by its schedule's closing: it goes on as a task outside any schedule.
  if (RealSchedule() && task_.ScheduleIndex.load() == kSingleSchedule) {
    index_ = kSingleSchedule;
    stop_threshold_ = 1;
  }
  if (Schedule* s = o_.tables_.ScheduleOf(task_); s != nullptr || !RealSchedule())
    return s;
  if (!doubt_logged_) {
    doubt_logged_ = true;
    TaskLog(kClosedScheduleLine, "Doubt",
            "Schedule %d was closed while task %d ran; its figures are left alone.", index_,
            o_.slot_);
  }
  return nullptr;
}

bool TaskThread::Cycle::Run() {
  const int64_t task_start = o_.clock_.Counter();
  index_ = task_.ScheduleIndex.load();
  generation_ = task_.ScheduleGeneration.load();
  {
    MutexLock guard(task_.lock);
    file_index_ = task_.FileInfo.FileIndex;
    file_name_ = task_.FileInfo.FileName;
  }
  type_ = task_.RequestType.load();
  beginning_ = task_.BeginningFile.load();
  const uint32_t file_size = task_.FileSize.load();

  char label[65];
  if (index_ == kSingleSchedule || index_ == kOldSchedule) {
    std::snprintf(label, sizeof(label),
                  index_ == kSingleSchedule ? "Single       %s " : "OLD          %s ",
                  file_name_.c_str());
    label_ = label;
    if (type_ == kRequestNew) {
      TaskLog(index_ == kSingleSchedule ? 1969 : 1979, nullptr, "File size: %d Bytes",
              static_cast<int>(file_size));
    }
    stop_threshold_ = 1;
    TaskLog(2027, nullptr, "Preparing to wait %d seconds to start.", task_.WaitSeconds.load());
  } else {
    // The label is made before the schedule is looked up, so that the line of a schedule
    // closed already names the task too.
    int32_t resends = 0;
    if (const Schedule* current = o_.tables_.ScheduleOf(task_); current != nullptr)
      resends = current->ResendCount(file_index_);
    std::snprintf(label, sizeof(label), "Schedule(%d) %s:%d ", index_, file_name_.c_str(), resends);
    label_ = label;
    Schedule* s = schedule();
    TaskLog(1987, nullptr, "Task %d Start. File size: %d Bytes", resends,
            static_cast<int>(file_size));
    if (s != nullptr) {
      const int64_t ms = ElapsedMs(s->StartCounter.load());
      TaskLog(1996, nullptr, "Time: +%d:%02d.%03d", static_cast<int>(ms / 60000),
              static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    }
    const int32_t max_clients = s != nullptr ? s->ClientMaxCount.load() : 0;
    if (type_ == kRequestNew) {
      stop_threshold_ = max_clients;
    } else {
      const int32_t progress = Progress();
      stop_threshold_ = max_clients - progress;
      if (stop_threshold_ < 0) {
        TaskLog(2017, "Doubt", "The StopThreshold is navigate %d - %d = %d ", max_clients, progress,
                stop_threshold_);
        stop_threshold_ = 0;
      }
    }
  }

  Gather();
  if (stop_.stop_requested())
    return false;
  Account();
  if (!Admit() || !PrepareSend())
    return false;

  o_.sender_.TransferFile(label_, index_, o_.slot_, stop_);
  // A fast-terminated task was never admitted: the flag is another task's, or nobody's.
  if (Schedule* s = schedule(); s != nullptr && task_.FastTerminal.load() == 0)
    s->Transferring.store(0);
  o_.tables_.lifecycle.EnterCooldown(o_.slot_);

  if (RealSchedule())
    Cooldown();
  if (stop_.stop_requested())
    return false;

  const int64_t ms = ElapsedMs(task_start);
  TaskLog(2351, nullptr, "~* Task %d Closed (Spend Time: %d:%02d:%03d)", o_.slot_,
          static_cast<int>(ms / 60000), static_cast<int>(ms / 1000 % 60),
          static_cast<int>(ms % 1000));
  return true;
}

void TaskThread::Cycle::Gather() {
  const Settings& settings = o_.settings_;
  int32_t timeout = task_.WaitSeconds.load();
  int32_t budget = settings.InitialFileMaximumWait;
  int32_t last_seen = task_.ClientCount.load();
  gather_start_ = o_.clock_.Counter();

  Schedule* s = schedule();
  if (s != nullptr && RealSchedule()) {
    // The schedule's first task: the one that opened it.
    if (type_ == kRequestNew && task_.TaskNumber.load() == 1 && settings.InitialFileExpectedClients)
      prompt_ending_ = PromptEnding::kExpectedClients;
    else if (type_ != kRequestNew && settings.PromptResending())
      prompt_ending_ = PromptEnding::kMissingClients;
    else if (type_ == kRequestNew && beginning_ == 0 && s->SetKind.load() != kSetKindSingle &&
             settings.PromptResending())
      prompt_ending_ = PromptEnding::kTarget;
    if (prompt_ending_ == PromptEnding::kMissingClients && settings.SkipSilentClients())
      FindSilentClients(*s);
    if (prompt_ending_ == PromptEnding::kTarget && settings.SkipSilentClients() && file_index_ > 0)
      FindSilentBeforeFile(*s);
  }
  // The first iteration's own look at the target comes first for a New task of a later file.
  bool ended = false;
  if (prompt_ending_ != PromptEnding::kNone && prompt_ending_ != PromptEnding::kTarget &&
      EndGatheringPromptly())
    return;

  if (s != nullptr && RealSchedule() && s->SetKind.load() == kSetKindSingle) {
    int32_t previous = last_seen;
    for (int i = 0; i < kSingleFileIterations; ++i) {
      if (!GatheringStep(ended) || ended)
        return;
      const int32_t count = task_.ClientCount.load();
      if (count != previous)
        TaskLog(2060, nullptr, "Joined client: %d", count);
      previous = count;
    }
    return;
  }
  while (timeout > 0) {
    const int32_t count = task_.ClientCount.load();
    if (index_ == kOldSchedule) {
      if (count == last_seen) {
        --timeout;
      } else if (count > last_seen) {
        last_seen = count;
        timeout = 1;
      }
    } else if (index_ == kSingleSchedule) {
      --timeout;
    } else {
      s = schedule();
      if (s == nullptr || !RealSchedule())
        return;  // closed, or handed to Single: its clients wait, the gathering is over
      if (type_ == kRequestResend)
        stop_threshold_ = s->ClientMaxCount.load() - Progress();
      if (count == last_seen) {
        --timeout;
      } else if (count > last_seen) {
        last_seen = count;
        if (type_ == kRequestNew && beginning_ == 1) {
          // In 64 bits: a huge increase must not overflow before the ceiling applies.
          timeout =
              static_cast<int32_t>(std::min(int64_t{timeout} + settings.InitialFileDelayIncrease,
                                            int64_t{settings.InitialFileDelayBase}));
        } else {
          timeout = type_ == kRequestNew ? settings.NextFileDelay : settings.ReSendingDelay;
        }
        TaskLog(2129, nullptr,
                "Wait client %4d/%4d, need to reset timeout %3d. Has wait: %3d seconds", count,
                stop_threshold_, timeout, waited_);
      }
      if (beginning_ != 0) {
        if (--budget < 0) {
          TaskLog(2167, "Decision",
                  "The New file request of beginning file is upper to Maximum, skip wait.");
          return;
        }
        reached_ = true;
      } else if (task_.ClientCount.load() - ListsStillToCome() >= stop_threshold_) {
        if (type_ == kRequestNew)
          s->LossRounds.store(0);
        reached_ = true;
        clients_there_ = true;
        if (!TakeReloads())
          TaskLog(2157, "Decision", "Reach the max needed client request, start next step.");
        else if (!stop_.stop_requested())
          TaskLog(2155, nullptr, "For some client will reload miss block.");
        return;
      }
    }
    if (!GatheringStep(ended) || ended)
      return;
    ++waited_;
  }
}

bool TaskThread::Cycle::GatheringStep(bool& ended) {
  if (prompt_ending_ == PromptEnding::kNone)
    return Sleep(kStepMs);
  for (int64_t slept = 0; slept < kStepMs; slept += kPromptPollMs) {
    if (!Sleep(std::min(kPromptPollMs, kStepMs - slept)))
      return false;
    if (EndGatheringPromptly()) {
      ended = true;
      return true;
    }
  }
  return true;
}

bool TaskThread::Cycle::EndGatheringPromptly() {
  Schedule* s = schedule();
  if (s == nullptr || !RealSchedule())
    return false;
  const int32_t count = task_.ClientCount.load();
  switch (prompt_ending_) {
    case PromptEnding::kNone:
      return false;
    case PromptEnding::kExpectedClients: {
      const int32_t expected = *o_.settings_.InitialFileExpectedClients;
      if (count < expected)
        return false;
      reached_ = true;
      TaskLog(2170, "Decision", "Expected clients joined: %d of %d, start next step.", count,
              expected);
      break;
    }
    case PromptEnding::kMissingClients: {
      const int32_t missing = AwaitedMissing(*s);
      if (count - ListsStillToCome() < missing)
        return false;
      TaskLog(2171, "Decision",
              "Every client still missing the file has joined: %d of %d, start next step.", count,
              missing);
      break;
    }
    case PromptEnding::kTarget: {
      const int32_t awaited = stop_threshold_ - StillSilentBeforeFile(*s);
      if (count < awaited)
        return false;
      s->LossRounds.store(0);
      reached_ = true;
      TaskLog(2172, "Decision", "Every awaited client has joined: %d of %d, start next step.",
              count, awaited);
      break;
    }
  }
  clients_there_ = true;
  TakeReloads();
  return true;
}

namespace {

// The first addresses of `clients` as dotted text, then how many more there are.
std::string NamedClients(const std::vector<uint32_t>& clients) {
  constexpr size_t kNamed = 16;
  std::string named;
  for (size_t i = 0; i < std::min(clients.size(), kNamed); ++i)
    named += (i == 0 ? "" : ", ") + DottedQuad(clients[i]);
  if (clients.size() > kNamed)
    named += " and " + std::to_string(clients.size() - kNamed) + " more";
  return named;
}

}  // namespace

std::vector<uint32_t> TaskThread::Cycle::ScheduleClients() const {
  std::vector<uint32_t> clients;
  for (const ClientNode& node : o_.registry_.Nodes()) {
    if (node.ScheduleIndex == index_ && node.GiveUp == 0)
      clients.push_back(node.Address.address);
  }
  return clients;
}

void TaskThread::Cycle::FindSilentClients(Schedule& s) {
  silent_ = s.SilentClients(file_index_, task_.TaskNumber.load(), ScheduleClients());
  if (silent_.empty())
    return;
  TaskLog(2173, "Decision",
          "%d clients asked nothing for the file through its previous round and are left out "
          "of the count until they ask: %s",
          static_cast<int>(silent_.size()), NamedClients(silent_).c_str());
}

void TaskThread::Cycle::FindSilentBeforeFile(Schedule& s) {
  silent_before_file_ = s.SilentThroughLatestRound(file_index_ - 1, ScheduleClients());
  if (silent_before_file_.empty())
    return;
  TaskLog(2174, "Decision",
          "%d clients asked nothing for the previous file through its latest round and are left "
          "out of the count until they ask: %s",
          static_cast<int>(silent_before_file_.size()), NamedClients(silent_before_file_).c_str());
}

int32_t TaskThread::Cycle::StillSilentBeforeFile(const Schedule& s) {
  if (silent_before_file_.empty())
    return 0;
  std::vector<uint32_t> still = s.SilentThroughLatestRound(file_index_ - 1, silent_before_file_);
  std::vector<uint32_t> members;
  {
    MutexLock guard(task_.lock);
    for (const ClientNode& node : task_.ClientList)
      members.push_back(node.Address.address);
  }
  std::erase_if(still, [&](uint32_t client) {
    return std::find(members.begin(), members.end(), client) != members.end();
  });
  return static_cast<int32_t>(still.size());
}

int32_t TaskThread::Cycle::StillSilent(const Schedule& s) const {
  if (silent_.empty())
    return 0;
  return static_cast<int32_t>(
      s.SilentClients(file_index_, task_.TaskNumber.load(), silent_).size());
}

int32_t TaskThread::Cycle::ListsStillToCome() {
  return o_.settings_.PromptResending() ? task_.ListsStillToCome() : 0;
}

int32_t TaskThread::Cycle::AwaitedMissing(const Schedule& s) const {
  return std::max(0, ClientsMissingFile(s, index_, file_index_, o_.registry_) - StillSilent(s));
}

bool TaskThread::Cycle::TakeReloads() {
  Semaphore& reload = *o_.tables_.ReloadSemaphore[o_.slot_];
  if (!reload.Wait(0))
    return false;
  while (reload.Wait(0)) {
    if (!Sleep(1))
      break;
  }
  return true;
}

void TaskThread::Cycle::Account() {
  if (!RealSchedule())
    return;
  Schedule* s = schedule();
  if (s == nullptr)
    return;
  const double gathered_ms =
      static_cast<double>(o_.clock_.Counter() - gather_start_) / static_cast<double>(ticks_per_ms_);
  s->WaitMilliseconds.fetch_add(gathered_ms);
  if (beginning_ == 1)
    s->CollectMilliseconds.store(gathered_ms);
  if (s->NeverGiveUp.load() != 0 || type_ != kRequestNew)
    return;
  if (reached_) {
    s->LossRounds.store(0);
    return;
  }
  if (s->LossRounds.fetch_add(1) + 1 > o_.settings_.AbandonTolerance) {
    const int32_t given_up = o_.registry_.CountGivenUp(index_);
    const int32_t remaining = s->ClientCount.load() - given_up;
    TaskLog(2204, "Decision", "Lossing %d client reach 5 times, reset ClientMaxCount to %d.",
            given_up, remaining);
    s->ClientMaxCount.store(remaining);
    s->LossRounds.store(0);
  }
}

bool TaskThread::Cycle::Admit() {
  TaskLog(2218, nullptr, "Task ready and wait to start.");
  task_.WaitingSince.store(o_.clock_.Counter());
  o_.tables_.lifecycle.BeginWaiting(o_.slot_);
  if (task_.AdmitEvent->Wait(kAdmitWaitMs, stop_))
    return true;
  if (stop_.stop_requested())
    return false;
  // The task manager may admit the task at the very moment the wait runs out: then the task is
  // admitted after all, and its signal is taken so that the slot's next task does not find it.
  if (!o_.tables_.lifecycle.SendUnadmitted(o_.slot_)) {
    task_.AdmitEvent->Wait(kAdmitWaitMs, stop_);
    return !stop_.stop_requested();
  }
  TaskLog(2229, nullptr, "Fast Terminal on !");
  return true;
}

bool TaskThread::Cycle::PrepareSend() {
  Tables& tables = o_.tables_;
  tables.SendingSemaphore[o_.slot_]->Release(1);
  Semaphore& merge = *tables.MergeSemaphore[o_.slot_];
  while (merge.Wait(0)) {
    if (!Sleep(kMergePollMs))
      return false;
  }
  // A merge that began before the sending semaphore was raised ends before the send starts.
  { MutexLock merged(task_.merge_lock); }

  Schedule* s = schedule();
  const int32_t max_clients = s != nullptr ? s->ClientMaxCount.load() : 0;
  if (RealSchedule() && s != nullptr) {
    if (type_ == kRequestNew && (file_index_ + 1) % kIdleModeFileStep == 0) {
      if (max_clients > kIdleModeClients) {
        const std::string blanks(85, ' ');
        Log(2262, blanks.c_str());
        Log(2263,
            "================================== Enter IDLE Mode "
            "==================================");
        Log(2264, blanks.c_str());
        if (!Sleep(kIdleModeMs))
          return false;
        Log(2266,
            "================================== Leave IDLE Mode "
            "==================================");
        Log(2267, blanks.c_str());
      }
    } else if (waited_ >= 10) {
      if (!Sleep(kStepMs))
        return false;
    }
  }
  // Prompt resending leaves the pause out where the clients are listening already: those of a
  // Resend task, and those of a task that gathered every client it waits for.
  const bool prompt_send =
      RealSchedule() && o_.settings_.PromptResending() && (type_ != kRequestNew || clients_there_);
  if (max_clients > 1 && !prompt_send && !Sleep(kStepMs))
    return false;
  return true;
}

void TaskThread::Cycle::Cooldown() {
  int32_t i = 0;
  CooldownEnding ending = CooldownEnding::kNone;
  while (i < task_.CooldownSeconds.load()) {
    ending = CooldownStep();
    if (ending == CooldownEnding::kStopped)
      return;
    if (ending != CooldownEnding::kNone)
      break;
    ++i;
  }
  Schedule* s = schedule();
  if (s == nullptr)
    return;
  if (ending == CooldownEnding::kEveryClientLeft) {
    TaskLog(2319, "Decision",
            "Every client not given up has the file: %d of %d awaited, end cooldown.",
            std::max(0, s->MaxProgress(file_index_)), s->ClientMaxCount.load());
    RunOut(*s);
  } else if (ending != CooldownEnding::kComplete) {
    if (s->SetKind.load() == kSetKindSingle) {
      // A single-file set ends only when its clients have the file. From the moment the
      // cooldown no longer watches, the dispatcher notices the report that completes it; one
      // that came since the last look is seen here.
      o_.tables_.lifecycle.EndCooldown(o_.slot_);
      EndIfComplete(*s);
    } else if (i == task_.CooldownSeconds.load() ||
               (s->NeverGiveUp.load() == 1 &&
                !o_.tables_.FileHasTask(index_, generation_, file_index_,
                                        TaskLifecycle::BeforeCooldown, o_.slot_))) {
      // Ran out, or was none; or cut short in Never Give Up mode, where no other task of the
      // file is left to end it.
      RunOut(*s);
    }
  }
  s->EndCounter.store(o_.clock_.Counter());
  s->NoResponseCountdown.store(o_.settings_.StopFirmwareUpdateInNoResponse * 6000);
}

TaskThread::Cycle::CooldownEnding TaskThread::Cycle::CooldownStep() {
  const bool prompt = o_.settings_.PromptResending();
  const int64_t poll = prompt ? kPromptPollMs : kStepMs;
  for (int64_t slept = 0; slept < kStepMs; slept += poll) {
    if (!Sleep(std::min(poll, kStepMs - slept)))
      return CooldownEnding::kStopped;
    Schedule* s = schedule();
    if (s == nullptr)
      return CooldownEnding::kClosed;
    if (EndIfComplete(*s))
      return CooldownEnding::kComplete;
    if (!prompt)
      continue;
    // Cut short from outside: the step ends as a whole one would.
    if (task_.CooldownSeconds.load() == 0)
      break;
    // A multi-file set waits for ClientMaxCount, given-up clients included: once every other
    // one has the file, nobody is left to report it.
    if (s->SetKind.load() != kSetKindSingle && AwaitedMissing(*s) == 0)
      return CooldownEnding::kEveryClientLeft;
  }
  return CooldownEnding::kNone;
}

bool TaskThread::Cycle::EndIfComplete(Schedule& s) {
  const FileCompletion completion = FileCompletionOf(s, index_, file_index_, o_.registry_);
  if (!completion.complete)
    return false;
  // Counted and logged once per file: a Resend task of a file done already just ends.
  if (s.CountFileSuccess(generation_, file_index_, o_.clock_.Counter())) {
    TaskLog(2303, nullptr, "File %s has success send to all clients: %d, continue next if exist.",
            file_name_.c_str(), completion.awaited);
    if (file_index_ == s.LastFileIndex.load())
      TaskLog(2309, nullptr, "Transfer last file is done and dump result and close schedule.");
  }
  return true;
}

void TaskThread::Cycle::RunOut(Schedule& s) {
  if (s.RaiseCurrentDoneFileIndex(file_index_)) {
    TaskLog(2323, nullptr, "No request comes in Cooldown and set CurrentDoneFileIndex as %d",
            file_index_);
  }
  if (file_index_ == s.LastFileIndex.load()) {
    s.EndCounter.store(o_.clock_.Counter());
    s.Finished.store(1);
    TaskLog(2331, nullptr, "Transfer last file is done dump result and close schedule.");
  }
}

TaskThread::TaskThread(int slot, Tables& tables, const Settings& settings, Logger& logger,
                       Clock& clock, ClientRegistry& registry, MulticastSender& sender)
    : slot_(slot),
      tables_(tables),
      settings_(settings),
      logger_(logger),
      clock_(clock),
      registry_(registry),
      sender_(sender) {}

TaskThread::~TaskThread() {
  Stop();
}

void TaskThread::Start() {
  char text[64];
  std::snprintf(text, sizeof(text), "Task %-2d is ready to go.", slot_);
  logger_.WriteLog(kTag, 1947, text);
  thread_ = std::jthread([this](std::stop_token stop) {
    char name[16];
    std::snprintf(name, sizeof(name), "TaskThread%02d", slot_);
    NameCurrentThread(name);
    while (RunCycle(stop)) {
    }
  });
}

void TaskThread::Stop() {
  if (!thread_.joinable())
    return;
  thread_.request_stop();
  thread_.join();
}

bool TaskThread::RunCycle(std::stop_token stop) {
  // A signalled event would be taken even under a stop request; the task stays for later.
  if (stop.stop_requested() || !tables_.TaskStartEvent[slot_]->Wait(kInfinite, stop))
    return false;
  const bool finished = Cycle(*this, stop).Run();
  tables_.lifecycle.ResetTask(slot_);
  return finished;
}

}  // namespace velmoran
