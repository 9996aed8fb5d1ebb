/*
 * Runs the task manager against real tables, a client registry and a captured log, mostly by
 * calling Pass directly so that each step can be checked between passes. OpenSchedule allocates a
 * schedule and Fill puts a task of that allocation into a chosen state; a pass may then admit
 * waiting tasks, end cooldowns, close schedules and age the client lists. Results are read from
 * the task states, the admission events, the log bodies and the reports that the manager's
 * callback collects. The last tests start the manager's thread and use the clock to tell passes
 * from idleness.
 */
#include "state/task_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/wire_protocol.h"
#include "support/log_capture.h"
#include "support/task_states.h"
#include "support/waiter.h"

namespace velmoran {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The number is part of the expected log text, so it has to match the one the manager logs with.
// Moving a message to another number breaks these tests even if its wording stays.
std::string ManagerLine(int line, const std::string& text) {
  return testing::LogBody("TaskManager", line, "\t-TaskManager-   " + text);
}

std::string FileName(int32_t file_index) {
  char name[16];
  // Pads to two digits, so index 1 gives wes.f01. The 999 of the admission cases gives wes.f999,
  // which still fits the buffer with its terminator.
  std::snprintf(name, sizeof(name), "wes.f%02d", file_index);
  return name;
}

class NoNeighbours final : public NeighbourTable {
 public:
  // Answers that no address has a neighbour row, so the registry works without a real network
  // table.
  std::optional<NeighbourRow> Find(uint32_t) const override { return std::nullopt; }
};

// What the result report saw when it was called.
struct Report {
  int32_t schedule = 0;
  CloseReason reason = CloseReason::kFinished;
  // Recorded at the moment of the call, because the manager resets the schedule afterwards and the
  // value could not be read later.
  int32_t in_use = 0;  // the schedule's InUse at the report
  size_t clients = 0;  // registry nodes at the report

  bool operator==(const Report&) const = default;
};

// A task as the test fills it.
struct TaskFill {
  // Cases name their fields, and designated initialisers must follow the order of declaration, so
  // reordering these members breaks the tables below.
  int slot = 0;
  int32_t schedule = 0;
  int32_t file_index = 0;
  int32_t state = kTaskWaiting;
  uint8_t type = kRequestNew;
  int32_t wait_rounds = 0;
};

class TaskManagerTest : public ::testing::Test {
 protected:
  TaskManagerTest() {
    // Sleeps and pauses that go through the clock move it forward instead of waiting for the test,
    // so a direct Pass with a pause in it returns at once.
    log_.clock().SetAutoAdvance(true);
    tables_.CreateSemaphores();
    for (int slot = 0; slot < kTaskCount; ++slot) {
      // The admission event has to exist before a pass signals it, and the reset that follows
      // keeps it.
      tables_.CreateTaskEvents(slot);
      tables_.lifecycle.ResetTask(slot);
    }
    for (int s = 0; s < kScheduleCount; ++s)
      tables_.ResetSchedule(s);
  }

  // Allocates update schedule `s` with files 0..3, its countdown not running.
  Schedule& OpenSchedule(int32_t s) {
    Schedule& schedule = tables_.schedules[s];
    // The 3 is the highest file index. Nothing here touches NoResponseCountdown, so it keeps the
    // -1 of the reset and the schedule does not close by itself.
    schedule.Describe(log_.clock().LocalNow(), "\\firmware\\T1", 3);
    schedule.LastFileIndex = 3;
    schedule.InUse = 1;
    return schedule;
  }

  // Fills a task slot of the schedule's current allocation.
  Task& Fill(const TaskFill& fill) {
    TaskDraft draft{.RequestType = fill.type, .CooldownSeconds = 5, .WaitRounds = fill.wait_rounds};
    draft.FileInfo.FileName = FileName(fill.file_index);
    draft.FileInfo.FileIndex = fill.file_index;
    // The generation is read from the schedule at this moment, so OpenSchedule must come first. A
    // task filled before the slot is closed and taken again stays tied to the old allocation.
    tables_.lifecycle.Create(fill.slot, std::move(draft), fill.schedule,
                             tables_.schedules[fill.schedule].Generation.load());
    testing::MoveTaskTo(tables_, fill.slot, fill.state);
    return tables_.tasks[fill.slot];
  }

  std::vector<int> SlotsInState(int32_t state) const {
    std::vector<int> slots;
    for (int slot = 0; slot < kTaskCount; ++slot) {
      if (tables_.tasks[slot].State == state)
        slots.push_back(slot);
    }
    return slots;
  }

  // Looks without blocking and takes the signal with it, so it answers true once per admission.
  // Ask a single time and keep the answer if it is needed twice.
  bool Admitted(int slot) { return tables_.tasks[slot].AdmitEvent->Wait(0); }

  // Owns the clock and the logger that the members below are built from, so it has to stay first.
  testing::LogCapture log_;
  Tables tables_{log_.clock()};
  Settings settings_ = Settings::BuiltIn();
  BlackList black_list_{log_.logger()};
  NoNeighbours neighbours_;
  ClientRegistry registry_{tables_, settings_, log_.logger(), black_list_, neighbours_};
  SingleClientRecords single_clients_;
  std::vector<Report> reports_;
  // Runs inside the result report, when a test sets it.
  std::function<void()> reporting_;
  // Declared last, so it is destroyed before the objects it refers to and before the two members
  // its callback uses.
  TaskManager manager_{tables_,
                       settings_,
                       log_.logger(),
                       log_.clock(),
                       registry_,
                       black_list_,
                       single_clients_,
                       [this](int32_t s, CloseReason reason) {
                         // The schedule and the registry are read inside the callback, which is
                         // how the tests prove that the report comes before the reset and before
                         // the clients are removed.
                         reports_.push_back({s, reason, tables_.schedules[s].InUse.load(),
                                             registry_.Nodes().size()});
                         // Calling an empty std::function throws, and most tests set no hook.
                         if (reporting_)
                           reporting_();
                       }};
};

// ---------------------------------------------------------------------------------------------
// Admission: one pass over schedules 0 and 1 (both allocated) and the pseudo schedules.

struct AdmissionCase {
  const char* name;
  // The limit on tasks sending at the same time. Tasks already in kTaskTransferring use up part of
  // it.
  int32_t parallel;
  std::vector<TaskFill> tasks;
  std::vector<int> admitted;  // slots in state 3 after the pass, ascending
  // Schedule 0's state.
  int32_t done_index = -1;
  // With this set, a file need not be the one after done_index to be admitted.
  int32_t never_give_up = 0;
  int32_t transferring = 0;
};

void PrintTo(const AdmissionCase& c, std::ostream* os) {
  *os << c.name;
}

class AdmissionTest : public TaskManagerTest,
                      public ::testing::WithParamInterface<AdmissionCase> {};

// Looks at each task from three sides after one pass: its state, its event and its rounds. The
// event must be signalled exactly when the state changed, since a task whose state moved without a
// signal would go on waiting.
TEST_P(AdmissionTest, AdmitsTheChosenTasksAndAgesTheOthers) {
  const AdmissionCase& c = GetParam();
  settings_.ParallelTransfer = c.parallel;
  Schedule& first = OpenSchedule(0);
  OpenSchedule(1);
  first.CurrentDoneFileIndex = c.done_index;
  first.NeverGiveUp = c.never_give_up;
  // Set before the tasks are filled, so a case can show a schedule as sending without any task in
  // that state.
  first.Transferring = c.transferring;
  for (const TaskFill& fill : c.tasks)
    Fill(fill);

  manager_.Pass();

  std::vector<int> admitted;
  for (const TaskFill& fill : c.tasks) {
    const Task& task = tables_.tasks[fill.slot];
    if (fill.state != kTaskWaiting) {
      EXPECT_EQ(task.State, fill.state) << "slot " << fill.slot;
      continue;
    }
    const bool was_admitted = task.State == kTaskTransferring;
    if (was_admitted) {
      admitted.push_back(fill.slot);
      EXPECT_EQ(tables_.schedules[fill.schedule].Transferring, 1) << "slot " << fill.slot;
    } else {
      EXPECT_EQ(task.State, kTaskWaiting) << "slot " << fill.slot;
    }
    EXPECT_EQ(Admitted(fill.slot), was_admitted) << "slot " << fill.slot;
    // Passing a task over costs it one round, and admission leaves the count alone. With a limit
    // of 1 and rounds of 2 and 9, the first task goes to 3 and the admitted one stays at 9.
    EXPECT_EQ(task.WaitRounds, fill.wait_rounds + (was_admitted ? 0 : 1)) << "slot " << fill.slot;
  }
  // Cases list their tasks in whatever order they need, for example slot 7 before slot 2, while
  // the expected slots are ascending.
  std::sort(admitted.begin(), admitted.end());
  EXPECT_THAT(admitted, ElementsAreArray(c.admitted));
}

// Rounds decide between schedules, but within one schedule the lowest file index goes first and
// then the lowest slot: file 0 with no rounds beats files 1 and 2 with 9. A file is ready when it
// follows done_index, so with -1 only file 0 is, and with 0 file 1 is. The pseudo schedules may
// send several tasks at once: with a limit of 2 and rounds of 1, 3 and 2, slots 1 and 2 are
// admitted.
const AdmissionCase kAdmissionCases[] = {
    {.name = "LargerWaitRoundsFirstAcrossSchedules",
     .parallel = 1,
     .tasks = {{.slot = 2, .schedule = 0, .wait_rounds = 2},
               {.slot = 5, .schedule = 1, .wait_rounds = 9}},
     .admitted = {5}},
    {.name = "TieGoesToTheEarlierCandidateNotTheLowerSlot",
     .parallel = 1,
     .tasks = {{.slot = 7, .schedule = 0, .wait_rounds = 4},
               {.slot = 2, .schedule = 1, .wait_rounds = 4}},
     .admitted = {7}},
    {.name = "ResendAheadOfALongWaitingNew",
     .parallel = 1,
     .tasks =
         {{.slot = 1, .schedule = 0, .wait_rounds = 50000},
          {.slot = 3, .schedule = 1, .type = kRequestResend, .wait_rounds = kResendWaitRounds}},
     .admitted = {3}},
    {.name = "OneFilePerScheduleTheLowest",
     .parallel = 3,
     .tasks = {{.slot = 4, .schedule = 0, .file_index = 2, .wait_rounds = 9},
               {.slot = 5, .schedule = 0, .file_index = 0},
               {.slot = 6, .schedule = 0, .file_index = 1, .wait_rounds = 9}},
     .admitted = {5}},
    {.name = "LowerSlotOfTheSameFile",
     .parallel = 3,
     .tasks = {{.slot = 8, .schedule = 0, .wait_rounds = 9}, {.slot = 3, .schedule = 0}},
     .admitted = {3}},
    {.name = "NothingFromAScheduleThatIsSending",
     .parallel = 3,
     .tasks = {{.slot = 4, .schedule = 0, .file_index = 2},
               {.slot = 5, .schedule = 0, .file_index = 0},
               {.slot = 6, .schedule = 0, .file_index = 1}},
     .admitted = {},
     .transferring = 1},
    {.name = "FileBeyondTheNextOfTheDoneIndexWaits",
     .parallel = 3,
     .tasks = {{.slot = 4, .schedule = 0, .file_index = 2},
               {.slot = 6, .schedule = 0, .file_index = 1}},
     .admitted = {}},
    {.name = "FileNextToTheDoneIndex",
     .parallel = 3,
     .tasks = {{.slot = 4, .schedule = 0, .file_index = 2},
               {.slot = 6, .schedule = 0, .file_index = 1}},
     .admitted = {6},
     .done_index = 0},
    {.name = "NeverGiveUpTakesAnyFile",
     .parallel = 3,
     .tasks = {{.slot = 4, .schedule = 0, .file_index = 3}},
     .admitted = {4},
     .never_give_up = 1},
    {.name = "FileIndex999IsNeverTaken",
     .parallel = 3,
     .tasks = {{.slot = 4, .schedule = 0, .file_index = 999}},
     .admitted = {},
     .never_give_up = 1},
    {.name = "AllSingleTasksInOnePass",
     .parallel = 3,
     .tasks = {{.slot = 0, .schedule = kSingleSchedule},
               {.slot = 1, .schedule = kSingleSchedule},
               {.slot = 2, .schedule = kSingleSchedule}},
     .admitted = {0, 1, 2}},
    {.name = "PseudoSchedulesUpToTheLimit",
     .parallel = 2,
     .tasks = {{.slot = 0, .schedule = kSingleSchedule, .wait_rounds = 1},
               {.slot = 1, .schedule = kOldSchedule, .wait_rounds = 3},
               {.slot = 2, .schedule = kSingleSchedule, .wait_rounds = 2}},
     .admitted = {1, 2}},
    {.name = "NoneWhileTheLimitIsReached",
     .parallel = 1,
     .tasks = {{.slot = 0, .schedule = 1, .state = kTaskTransferring},
               {.slot = 1, .schedule = 0},
               {.slot = 2, .schedule = kSingleSchedule}},
     .admitted = {}},
    {.name = "TransferringTasksCountAgainstTheLimit",
     .parallel = 2,
     .tasks = {{.slot = 0, .schedule = 1, .state = kTaskTransferring},
               {.slot = 1, .schedule = 0, .wait_rounds = 1},
               {.slot = 2, .schedule = kSingleSchedule}},
     .admitted = {1}},
};

// The name is copied into a std::string, which is the type the generator has to return.
INSTANTIATE_TEST_SUITE_P(Cases, AdmissionTest, ::testing::ValuesIn(kAdmissionCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TaskManagerTest, AdmissionLogsEachTaskAndSetsItsScheduleSending) {
  settings_.ParallelTransfer = 2;
  OpenSchedule(2);
  Fill({.slot = 4, .schedule = 2, .file_index = 1, .wait_rounds = 7});
  Fill({.slot = 9,
        .schedule = kSingleSchedule,
        .file_index = 0,
        .type = kRequestResend,
        .wait_rounds = kResendWaitRounds});
  // Makes file 1 the next one in order. With the -1 that a reset leaves, the task in slot 4 would
  // be passed over.
  tables_.schedules[2].CurrentDoneFileIndex = 0;

  manager_.Pass();

  EXPECT_EQ(tables_.schedules[2].Transferring, 1);
  EXPECT_EQ(tables_.schedules[kSingleSchedule].Transferring, 1);
  EXPECT_TRUE(Admitted(4));
  EXPECT_FALSE(Admitted(4));  // one signal, taken by the wait
  EXPECT_TRUE(Admitted(9));
  // The lines stand in the order of choice: the Resend with its kResendWaitRounds comes before the
  // New task with 7, although its slot is higher. Single is printed as Schedule 10, and "New" is
  // padded to the width of "Resend".
  EXPECT_THAT(log_.Bodies(),
              ElementsAre(ManagerLine(372, "Allow Resend wes.f00(9) in Schedule 10 to transfer."),
                          ManagerLine(372, "Allow New    wes.f01(4) in Schedule 2 to transfer.")));
}

TEST_F(TaskManagerTest, WaitingTaskGainsARoundEachPassUntilASendEnds) {
  settings_.ParallelTransfer = 1;
  OpenSchedule(0);
  OpenSchedule(1);
  Task& waiting = Fill({.slot = 2, .schedule = 0, .wait_rounds = 2});
  Task& chosen = Fill({.slot = 5, .schedule = 1, .wait_rounds = 9});

  // The first pass admits slot 5, as 9 beats 2, and the second finds the limit of 1 used up. The
  // waiting task ages in both, from 2 to 4.
  manager_.Pass();
  manager_.Pass();
  EXPECT_EQ(chosen.State, kTaskTransferring);
  EXPECT_EQ(waiting.State, kTaskWaiting);
  EXPECT_EQ(waiting.WaitRounds, 4);

  // The send of slot 5 ends as its task thread ends it.
  tables_.schedules[1].Transferring = 0;
  testing::MoveTaskTo(tables_, 5, kTaskCooldown);
  manager_.Pass();
  EXPECT_EQ(waiting.State, kTaskTransferring);
  EXPECT_EQ(waiting.WaitRounds, 4);
  EXPECT_EQ(tables_.schedules[0].Transferring, 1);
}

// The task's schedule index still fits the slot, but its generation does not. Judging by the index
// alone, the manager would start a task of the old file set and mark the new schedule as sending.
TEST_F(TaskManagerTest, TaskOfAClosedAllocationIsNotAdmitted) {
  OpenSchedule(3);
  Fill({.slot = 6, .schedule = 3});
  tables_.ResetSchedule(3);
  OpenSchedule(3);  // the slot taken again by another schedule

  manager_.Pass();

  EXPECT_EQ(tables_.tasks[6].State, kTaskWaiting);
  EXPECT_EQ(tables_.schedules[3].Transferring, 0);
  EXPECT_FALSE(Admitted(6));
}

// ---------------------------------------------------------------------------------------------
// Ending cooldowns.

struct CooldownCase {
  const char* name;
  TaskFill other;    // beside the cooling task: slot 6 of schedule 0, file 1
  std::string line;  // the line 242 text; empty when the cooldown goes on
};

// Prints the case by name when a test fails.
void PrintTo(const CooldownCase& c, std::ostream* os) {
  *os << c.name;
}

class CooldownTest : public TaskManagerTest, public ::testing::WithParamInterface<CooldownCase> {};

// The cooling task always sits in slot 6, and the other one is placed below or above it. Which
// slot is higher does not matter; what counts is that the other task holds the same file of the
// same schedule and has not reached its own cooldown.
TEST_P(CooldownTest, EndsTheCooldownOfAFileANewerTaskHolds) {
  const CooldownCase& c = GetParam();
  settings_.ParallelTransfer = 0;  // nothing admitted, so the other task keeps its state
  OpenSchedule(0);
  OpenSchedule(1);
  Task& cooling = Fill({.slot = 6, .schedule = 0, .file_index = 1, .state = kTaskCooldown});
  Fill(c.other);

  manager_.Pass();

  if (c.line.empty()) {
    EXPECT_EQ(cooling.State, kTaskCooldown);
    // Still the 5 that Fill gave it: a pass may end a cooldown but does not count its seconds
    // down.
    EXPECT_EQ(cooling.CooldownSeconds, 5);
    EXPECT_THAT(log_.Bodies(), IsEmpty());
  } else {
    EXPECT_EQ(cooling.State, kTaskClosing);
    EXPECT_EQ(cooling.CooldownSeconds, 0);
    EXPECT_THAT(log_.Bodies(), ElementsAre(ManagerLine(242, c.line)));
  }
  // Ending the cooldown must leave the task that caused it as it was.
  EXPECT_EQ(tables_.tasks[c.other.slot].State, c.other.state);
}

// Created, waiting and transferring tasks end the older cooldown. A task that is cooling or
// closing itself does not, so two cooling tasks of a file leave each other alone, and neither does
// a task of another file or of another schedule.
const CooldownCase kCooldownCases[] = {
    {"NewerNewTaskCreated",
     {.slot = 3, .schedule = 0, .file_index = 1, .state = kTaskCreated},
     "Find the same wes.f01 of New Request(3), close task (6)"},
    {"NewerResendTaskWaiting",
     {.slot = 9, .schedule = 0, .file_index = 1, .type = kRequestResend},
     "Find the same wes.f01 of Resend Request(9), close task (6)"},
    {"NewerTaskTransferring",
     {.slot = 9, .schedule = 0, .file_index = 1, .state = kTaskTransferring},
     "Find the same wes.f01 of New Request(9), close task (6)"},
    {"NewerTaskCoolingItself",
     {.slot = 9, .schedule = 0, .file_index = 1, .state = kTaskCooldown},
     ""},
    {"NewerTaskClosing", {.slot = 9, .schedule = 0, .file_index = 1, .state = kTaskClosing}, ""},
    {"AnotherFile", {.slot = 9, .schedule = 0, .file_index = 2, .state = kTaskCreated}, ""},
    {"AnotherSchedule", {.slot = 9, .schedule = 1, .file_index = 1, .state = kTaskCreated}, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, CooldownTest, ::testing::ValuesIn(kCooldownCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TaskManagerTest, NeverGiveUpEndsOneCooldownPerPassLowerSlotFirst) {
  OpenSchedule(0).NeverGiveUp = 1;
  OpenSchedule(1);
  Task& lower = Fill({.slot = 4, .schedule = 0, .state = kTaskCooldown});
  Task& higher = Fill({.slot = 9, .schedule = 0, .state = kTaskCooldown});
  // A cooling task of another schedule with a newer task on its file, looked at only once no
  // Never Give Up task ends the step.
  Task& other = Fill({.slot = 12, .schedule = 1, .file_index = 2, .state = kTaskCooldown});
  Fill({.slot = 20, .schedule = 1, .file_index = 2, .state = kTaskCreated});

  // One ending per pass: slot 4 goes now, slot 9 in the second pass and slot 12 in the third. Slot
  // 12 has had a newer task on its file from the beginning, yet the step stops at the Never Give
  // Up task before coming to it.
  manager_.Pass();
  EXPECT_EQ(lower.State, kTaskClosing);
  EXPECT_EQ(lower.CooldownSeconds, 0);
  EXPECT_EQ(higher.State, kTaskCooldown);
  EXPECT_EQ(other.State, kTaskCooldown);

  manager_.Pass();
  EXPECT_EQ(higher.State, kTaskClosing);
  EXPECT_EQ(higher.CooldownSeconds, 0);
  EXPECT_EQ(other.State, kTaskCooldown);

  manager_.Pass();
  EXPECT_EQ(other.State, kTaskClosing);
  // The single line belongs to slot 12. Cooldowns ended because of Never Give Up are not logged.
  EXPECT_THAT(log_.Bodies(),
              ElementsAre(ManagerLine(242,
                                      "Find the same wes.f02 of New Request(20), close task "
                                      "(12)")));
}

TEST_F(TaskManagerTest, NeverGiveUpLeavesTheCooldownOfASingleFileSetToItsClients) {
  Schedule& single = OpenSchedule(0);
  single.NeverGiveUp = 1;
  // The one setting that differs between the two schedules, so the different outcome comes from
  // the kind of set and not from NeverGiveUp.
  single.SetKind = kSetKindSingle;
  Schedule& multi = OpenSchedule(1);
  multi.NeverGiveUp = 1;
  multi.SetKind = kSetKindMulti;
  Task& single_cooling = Fill({.slot = 2, .schedule = 0, .state = kTaskCooldown});
  Task& multi_cooling = Fill({.slot = 5, .schedule = 1, .state = kTaskCooldown});

  // One ending per pass is possible, so three passes would be enough for both tasks. The
  // single-file task has the lower slot and must still not use up the turn of the other one.
  for (int pass = 0; pass < 3; ++pass)
    manager_.Pass();
  EXPECT_EQ(single_cooling.State, kTaskCooldown);
  EXPECT_EQ(single_cooling.CooldownSeconds, 5);
  EXPECT_EQ(multi_cooling.State, kTaskClosing);
  EXPECT_EQ(multi_cooling.CooldownSeconds, 0);

  // A newer task of its file still ends a single-file set's cooldown.
  Fill({.slot = 8, .schedule = 0, .state = kTaskCreated});
  manager_.Pass();
  EXPECT_EQ(single_cooling.State, kTaskClosing);
  EXPECT_THAT(log_.Bodies(), ElementsAre(ManagerLine(
                                 242, "Find the same wes.f00 of New Request(8), close task (2)")));
}

// ---------------------------------------------------------------------------------------------
// Closing schedules.

struct CloseCase {
  const char* name;
  // -1 means that no countdown is running, and 0 means that it has run out and the next pass
  // closes the schedule.
  int32_t countdown;  // NoResponseCountdown armed with
  int32_t finished;
  int closing_pass;  // the pass that reports
  CloseReason reason;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class CloseTest : public TaskManagerTest, public ::testing::WithParamInterface<CloseCase> {};

// Follows one closing from the countdown to the pass after it. Schedule 5 stays open beside it, to
// show that the reset and the removal of clients touch only the schedule that closes.
TEST_P(CloseTest, ReportsOnceThenResetsTheScheduleAndRemovesItsClients) {
  const CloseCase& c = GetParam();
  Schedule& schedule = OpenSchedule(4);
  OpenSchedule(5);
  schedule.NoResponseCountdown = c.countdown;
  schedule.Finished = c.finished;
  registry_.RegisterClient(4, {0x0A000001, 40001});
  registry_.RegisterClient(5, {0x0A000002, 40002});
  registry_.RegisterClient(4, {0x0A000003, 40003});
  Task& task = Fill({.slot = 7, .schedule = 4, .file_index = 1, .state = kTaskCooldown});

  for (int pass = 1; pass < c.closing_pass; ++pass) {
    manager_.Pass();
    // Armed with 3, the countdown reads 2, 1 and 0 after the first three passes, and the fourth
    // reports. Cases that close in the first pass skip this loop.
    EXPECT_EQ(schedule.NoResponseCountdown, c.countdown - pass);
  }
  EXPECT_THAT(reports_, IsEmpty());
  const int64_t before = log_.clock().ElapsedMs();

  manager_.Pass();
  // The 1 and the 3 are the schedule still in use and the clients of both schedules still
  // registered. A report made after the reset would show 0 and 1.
  EXPECT_THAT(reports_, ElementsAre(Report{4, c.reason, 1, 3}));
  // The pause before a last-file report goes through the clock.
  EXPECT_EQ(log_.clock().ElapsedMs() - before,
            c.reason == CloseReason::kFinished ? TaskManager::kFinishedReportDelayMs : 0);
  EXPECT_EQ(schedule.InUse, 0);
  EXPECT_EQ(schedule.NoResponseCountdown, -1);
  EXPECT_EQ(schedule.Finished, 0);
  ASSERT_EQ(registry_.Nodes().size(), 1U);
  EXPECT_EQ(registry_.Nodes()[0].ScheduleIndex, 5);
  // The task of the closed schedule is left to its own thread.
  EXPECT_EQ(task.State, kTaskCooldown);
  EXPECT_EQ(task.ScheduleIndex, 4);
  EXPECT_EQ(task.CooldownSeconds, 5);

  // The slot is free now, so a further pass must not find the old reason to close and report a
  // second time.
  manager_.Pass();
  EXPECT_EQ(reports_.size(), 1U);
}

// A finished last file closes the schedule at once, even with 5 still on the countdown. If the
// countdown has run out as well, no response is the reason reported.
const CloseCase kCloseCases[] = {
    {"LastFileDone", -1, 1, 1, CloseReason::kFinished},
    {"LastFileDoneWhileCountingDown", 5, 1, 1, CloseReason::kFinished},
    {"CountdownArmedWith3ClosesInThe4thPass", 3, 0, 4, CloseReason::kNoResponse},
    {"CountdownArmedWith0ClosesInTheNextPass", 0, 0, 1, CloseReason::kNoResponse},
    {"LastFileDoneAndCountdownOutReportsNoResponse", 0, 1, 1, CloseReason::kNoResponse},
};

INSTANTIATE_TEST_SUITE_P(Cases, CloseTest, ::testing::ValuesIn(kCloseCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TaskManagerTest, ClosingHandsItsGatheringAndWaitingTasksToSingleAndTakesNoClient) {
  Schedule& schedule = OpenSchedule(4);
  // Already run out, so the closing falls into the first pass.
  schedule.NoResponseCountdown = 0;
  const uint64_t generation = schedule.Generation.load();
  Task& gathering = Fill({.slot = 3, .schedule = 4, .file_index = 0, .state = kTaskCreated});
  // File 1 does not follow the done index of -1, so this task could not be admitted as part of
  // schedule 4. Its admission at the end therefore shows that it has moved to Single.
  Task& waiting = Fill({.slot = 5, .schedule = 4, .file_index = 1, .state = kTaskWaiting});
  Task& sending = Fill({.slot = 6, .schedule = 4, .file_index = 2, .state = kTaskTransferring});
  Task& cooling = Fill({.slot = 7, .schedule = 4, .file_index = 3, .state = kTaskCooldown});
  // Reached during the report: the schedule is closing, and a client can no longer join it.
  bool registered_while_closing = true;
  // Captures locals by reference, which holds because the hook runs only inside the passes of this
  // test. Closing is already 1 while InUse is still 1: that gap is where a client might otherwise
  // join a schedule about to be reset and then be lost.
  reporting_ = [&] {
    EXPECT_EQ(schedule.Closing, 1);
    EXPECT_FALSE(schedule.IsOpen());
    registered_while_closing = registry_.RegisterClient(4, generation, {0x0A000009, 40009});
  };

  manager_.Pass();

  EXPECT_THAT(reports_, ElementsAre(Report{4, CloseReason::kNoResponse, 1, 0}));
  EXPECT_FALSE(registered_while_closing);
  EXPECT_THAT(registry_.Nodes(), IsEmpty());
  EXPECT_EQ(gathering.ScheduleIndex, kSingleSchedule);
  EXPECT_EQ(waiting.ScheduleIndex, kSingleSchedule);
  // Tasks that are sending or cooling have had their members already and keep their schedule; they
  // leave no line in the log either.
  EXPECT_EQ(sending.ScheduleIndex, 4);
  EXPECT_EQ(cooling.ScheduleIndex, 4);
  EXPECT_THAT(log_.Bodies(),
              ElementsAre(ManagerLine(318,
                                      "Schedule 4 is closing, task wes.f00(3) goes on in "
                                      "Schedule 10 (Single)."),
                          ManagerLine(318,
                                      "Schedule 4 is closing, task wes.f01(5) goes on in "
                                      "Schedule 10 (Single).")));
  // Waiting as Single, the task is admitted in the next pass.
  manager_.Pass();
  EXPECT_EQ(waiting.State, kTaskTransferring);
}

TEST_F(TaskManagerTest, ScheduleWithoutCountdownOrLastFileStaysOpen) {
  Schedule& schedule = OpenSchedule(4);
  // The countdown must stay at -1 through the passes. Counting down from there, or taking any
  // value below 1 as run out, would close a schedule that nobody armed.
  for (int pass = 0; pass < 5; ++pass)
    manager_.Pass();
  EXPECT_THAT(reports_, IsEmpty());
  EXPECT_EQ(schedule.InUse, 1);
  EXPECT_EQ(schedule.NoResponseCountdown, -1);
}

// ---------------------------------------------------------------------------------------------
// Ageing of the client lists.

TEST_F(TaskManagerTest, ReleasesABlackListEntryInThe720000thPass) {
  const Ipv4Endpoint client{0x0A000105, 50123};  // 10.0.1.5
  black_list_.addClientToBlackList(client);
  single_clients_.CheckSingleClient("firmware/T1/wes.f01", client);
  // Stops one pass short of the limit, so the entry is checked both just before its release and
  // right after it.
  for (int pass = 1; pass < kBlackListPasses; ++pass)
    manager_.Pass();
  EXPECT_TRUE(black_list_.IsBlackListed(client.address));
  EXPECT_THAT(single_clients_.Records(), IsEmpty());  // 60000 passes

  manager_.Pass();
  EXPECT_FALSE(black_list_.IsBlackListed(client.address));
  const std::vector<std::string> bodies = log_.Bodies();
  ASSERT_FALSE(bodies.empty());
  // Only the last line is compared. The address is padded with spaces to 15 characters, the length
  // of the longest dotted IPv4 address.
  EXPECT_EQ(bodies.back(),
            testing::LogBody("TaskManager", 489, "[Black List] Release client: 10.0.1.5       "));
}

// ---------------------------------------------------------------------------------------------
// The thread.

TEST_F(TaskManagerTest, ThreadRunsPassesAsTheClockMovesAndStops) {
  // Now the thread can make a pass only when the test moves the clock, which makes the number of
  // passes depend on the test.
  log_.clock().SetAutoAdvance(false);
  settings_.ParallelTransfer = 0;  // the waiting task only ages
  Task& task = Fill({.slot = 0, .schedule = kSingleSchedule});

  manager_.Start();
  EXPECT_TRUE(testing::WaitUntil([&] {
    // Moves the clock inside the condition, so each new look gives the sleeping thread a little
    // more time.
    log_.clock().Advance(1);
    return task.WaitRounds >= 3;
  }));
  manager_.Stop();  // wakes the thread from its sleep: the clock stands still here
  const int32_t rounds = task.WaitRounds;
  log_.clock().Advance(100);
  // The clock has moved on by 100 ms since the stop, so a thread still alive could have made
  // further passes.
  EXPECT_EQ(task.WaitRounds, rounds);
  EXPECT_GE(log_.clock().ElapsedMs(), 3 * TaskManager::kPassSleepMs);
}

// With prompt rounds a task that begins to wait is admitted within the pass's sleep, while the
// clock stands still; without them it waits for the next pass.
TEST_F(TaskManagerTest, PromptRoundsAdmitATaskAsSoonAsItBeginsToWait) {
  for (const bool prompt : {true, false}) {
    SCOPED_TRACE(prompt ? "prompt rounds" : "built-in");
    log_.clock().SetAutoAdvance(false);
    // Set before Start, so the thread sees one value during the whole of each round.
    settings_.ReSendingPrompt = prompt;
    settings_.ParallelTransfer = 1;
    OpenSchedule(0);
    // Created and not yet waiting, so no pass can admit it before the test calls BeginWaiting.
    Task& task = Fill({.slot = 3, .schedule = 0, .state = kTaskCreated});

    manager_.Start();
    // The thread sleeps towards its first pass, which the standing clock never reaches.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tables_.lifecycle.BeginWaiting(3);
    if (prompt) {
      EXPECT_TRUE(testing::WaitUntil([&] { return task.State == kTaskTransferring; }));
    } else {
      // Real time, because the clock stands still: it gives a wrong early admission the chance to
      // happen before the state is checked. Moving the clock afterwards proves that the task was
      // merely waiting for its pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(task.State, kTaskWaiting);
      EXPECT_TRUE(testing::WaitUntil([&] {
        log_.clock().Advance(1);
        return task.State == kTaskTransferring;
      }));
    }
    manager_.Stop();
    // Also takes the signal, so the second round of the loop starts with an event that is not set.
    // The task must be reset too, or it would go on filling the limit of 1.
    EXPECT_TRUE(Admitted(3));
    tables_.lifecycle.ResetTask(3);
    tables_.ResetSchedule(0);
  }
}

// The clock advances itself by each pass's sleep here, so a thread making passes moves it and a
// waiting one leaves it standing.
TEST_F(TaskManagerTest, ThreadMakesNoPassWhileNothingIsInUseAndResumesWhenWoken) {
  settings_.ParallelTransfer = 0;  // the waiting task only ages
  // Asks for 100 sleeps' worth of time, so a pass that was already under way when something
  // changed cannot be taken for continued running.
  const auto passes_go_on = [&] {
    const int64_t from = log_.clock().ElapsedMs();
    return testing::WaitUntil(
        [&] { return log_.clock().ElapsedMs() >= from + 100 * TaskManager::kPassSleepMs; });
  };
  // Repeats the comparison until the clock stands still over 20 ms of real time, since the thread
  // may still be finishing a pass when this is first asked.
  const auto passes_stop = [&] {
    return testing::WaitUntil([&] {
      const int64_t before = log_.clock().ElapsedMs();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return log_.clock().ElapsedMs() == before;
    });
  };
  manager_.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_.clock().ElapsedMs(), 0);

  Task& task = Fill({.slot = 5, .schedule = kSingleSchedule});
  // The task is in place before the wake, so the thread finds work when it looks again.
  manager_.Wake();
  EXPECT_TRUE(testing::WaitUntil([&] { return task.WaitRounds >= 3; }));
  tables_.lifecycle.ResetTask(5);
  EXPECT_TRUE(passes_stop());

  // A black-list entry or a single-client record alone keeps the passes going.
  black_list_.addClientToBlackList({0x0A000105, 50123});
  manager_.Wake();
  EXPECT_TRUE(passes_go_on());
  // Added before the black list is cleared, so there is no moment with nothing in use. In the
  // other order the thread could go to sleep, and no Wake follows here to bring it back.
  single_clients_.CheckSingleClient("firmware/T1/wes.f01", {0x0A000106, 50124});
  black_list_.Clear();
  EXPECT_TRUE(passes_go_on());
  single_clients_.Clear();
  EXPECT_TRUE(passes_stop());
  // The thread is waiting for work at this point, so this also checks that Stop ends it without a
  // pass or a wake.
  manager_.Stop();
}

}  // namespace
}  // namespace velmoran
