/*
 * Checks the state machine of a task slot: which transition leaves from which state, and what each
 * one does to the schedule the task belongs to. TaskIn brings one fixed slot into a wanted state
 * through the real transitions, and the parameterised test then applies each transition to each
 * state. The remaining tests look at side effects such as the schedule's sending mark, the
 * cooldown and the fields filled by Create. A task is tied to its schedule by index and generation
 * together, and several checks depend on the difference.
 */
#include "state/task_lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/wire_protocol.h"
#include "state/tables.h"
#include "support/task_states.h"

namespace velmoran {
namespace {

constexpr int kSlot = 4;
constexpr int32_t kSchedule = 3;

// A state added to the lifecycle belongs in this list too; otherwise the transition and membership
// tests below pass without having tried it.
const std::vector<int32_t> kEveryState = {kTaskFree,         kTaskCreated, kTaskWaiting,
                                          kTaskTransferring, kTaskSealed,  kTaskCooldown,
                                          kTaskClosing};

class TaskLifecycleTest : public ::testing::Test {
 protected:
  // The allocation has to exist before a task is created in it, and its generation is kept for
  // Create. The multi-file kind matters to the check of the beginning file in the last test.
  TaskLifecycleTest() {
    Schedule& schedule = tables_.schedules[kSchedule];
    generation_ = schedule.Describe(clock_.LocalNow(), "\\firmware\\T1", 3);
    schedule.SetKind = kSetKindMulti;
    schedule.InUse = 1;
  }

  // Slot kSlot in `state`, reached through the transitions; the schedule not sending.
  Task& TaskIn(int32_t state) {
    TaskLifecycle& lifecycle = tables_.lifecycle;
    // Starts from a free slot whatever the previous call left there, so a loop over states can
    // reuse the slot.
    lifecycle.ResetTask(kSlot);
    if (state != kTaskFree) {
      lifecycle.Create(kSlot, TaskDraft{.CooldownSeconds = 5}, kSchedule, generation_);
      testing::MoveTaskTo(tables_, kSlot, state);
    }
    // Admission on the way to a later state marks the schedule as sending. Clearing the mark here
    // means that a test sees only what its own call sets.
    tables_.schedules[kSchedule].Transferring = 0;
    EXPECT_EQ(tables_.tasks[kSlot].State.load(), state);
    return tables_.tasks[kSlot];
  }

  FakeClock clock_;
  Tables tables_{clock_};
  uint64_t generation_ = 0;
};

struct TransitionCase {
  std::string name;
  std::function<bool(TaskLifecycle&)> make;  // true when it reports a change
  bool reports;                              // the transition answers whether it changed
  // States missing from the map are expected to stay as they are. An entry must not map a state to
  // itself, because the test reads a change from the two being different.
  std::map<int32_t, int32_t> changes;        // from -> to; every other state is left alone
};

// GoogleTest finds this overload by argument lookup and prints the name in place of the raw bytes
// of the case.
void PrintTo(const TransitionCase& c, std::ostream* os) {
  *os << c.name;
}

class Transitions : public TaskLifecycleTest,
                    public ::testing::WithParamInterface<TransitionCase> {};

// Seven starting states for each of the six transitions, 42 combinations. Admit from kTaskWaiting
// must end in kTaskTransferring and answer true; from kTaskCooldown, which is not in its map, the
// state must stay and the answer must be false.
TEST_P(Transitions, ChangeOnlyTheStatesTheyLeaveFrom) {
  const TransitionCase& c = GetParam();
  for (const int32_t from : kEveryState) {
    SCOPED_TRACE("from state " + std::to_string(from));
    Task& task = TaskIn(from);
    const auto change = c.changes.find(from);
    const int32_t to = change != c.changes.end() ? change->second : from;
    const bool reported = c.make(tables_.lifecycle);
    EXPECT_EQ(task.State.load(), to);
    if (c.reports) {
      EXPECT_EQ(reported, to != from);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Transitions,
    ::testing::Values(TransitionCase{"BeginWaiting",
                                     [](TaskLifecycle& l) {
                                       // The fixed true only satisfies the function type. With
                                       // reports set to false the test does not look at it, here
                                       // and in the other two entries of this form.
                                       l.BeginWaiting(kSlot);
                                       return true;
                                     },
                                     false,
                                     {{kTaskCreated, kTaskWaiting}}},
                      TransitionCase{"Admit",
                                     [](TaskLifecycle& l) { return l.Admit(kSlot); },
                                     true,
                                     {{kTaskWaiting, kTaskTransferring}}},
                      TransitionCase{"SendUnadmitted",
                                     [](TaskLifecycle& l) { return l.SendUnadmitted(kSlot); },
                                     true,
                                     {{kTaskWaiting, kTaskTransferring}}},
                      TransitionCase{"Seal",
                                     [](TaskLifecycle& l) {
                                       l.Seal(kSlot);
                                       return true;
                                     },
                                     false,
                                     {{kTaskTransferring, kTaskSealed}}},
                      TransitionCase{
                          "EnterCooldown",
                          [](TaskLifecycle& l) {
                            l.EnterCooldown(kSlot);
                            return true;
                          },
                          false,
                          {{kTaskTransferring, kTaskCooldown}, {kTaskSealed, kTaskCooldown}}},
                      TransitionCase{"EndCooldown",
                                     [](TaskLifecycle& l) { return l.EndCooldown(kSlot); },
                                     true,
                                     {{kTaskCooldown, kTaskClosing}}}),
    [](const ::testing::TestParamInfo<TransitionCase>& param_info) {
      // Becomes part of the test's name, so names must be unique within the suite and made of
      // letters and digits.
      return param_info.param.name;
    });

// A sending task can still be joined but no longer merged with; from sealing onwards neither is
// possible.
TEST_F(TaskLifecycleTest, OnlyATaskThatWillStillSendDataTakesANewMember) {
  std::vector<int32_t> joinable;
  std::vector<int32_t> mergeable;
  for (const int32_t state : kEveryState) {
    if (TaskLifecycle::Joinable(state))
      joinable.push_back(state);
    if (TaskLifecycle::Mergeable(state))
      mergeable.push_back(state);
  }
  EXPECT_THAT(joinable, ::testing::ElementsAre(kTaskCreated, kTaskWaiting, kTaskTransferring));
  EXPECT_THAT(mergeable, ::testing::ElementsAre(kTaskCreated, kTaskWaiting));
}

TEST_F(TaskLifecycleTest, AdmissionMarksOnlyTheTasksOwnAllocationAsSending) {
  Schedule& schedule = tables_.schedules[kSchedule];
  TaskIn(kTaskWaiting);
  EXPECT_TRUE(tables_.lifecycle.Admit(kSlot));
  EXPECT_EQ(schedule.Transferring, 1);

  // Closed and taken again while the task waited: the new allocation is not marked.
  Task& task = TaskIn(kTaskWaiting);
  // The slot keeps its index but gets a new generation, while the task still carries the old one.
  // Admit succeeds for the task and leaves the new allocation's mark at 0.
  schedule.Reset();
  schedule.Describe(clock_.LocalNow(), "\\firmware\\T2", 1);
  schedule.InUse = 1;
  EXPECT_TRUE(tables_.lifecycle.Admit(kSlot));
  EXPECT_EQ(task.State.load(), kTaskTransferring);
  EXPECT_EQ(schedule.Transferring, 0);
}

TEST_F(TaskLifecycleTest, SendingUnadmittedMarksTheTaskFastTerminated) {
  Task& task = TaskIn(kTaskWaiting);
  EXPECT_TRUE(tables_.lifecycle.SendUnadmitted(kSlot));
  EXPECT_EQ(task.FastTerminal, 1);
  // Unlike Admit, this way into sending leaves the schedule's mark alone.
  EXPECT_EQ(tables_.schedules[kSchedule].Transferring, 0);
}

TEST_F(TaskLifecycleTest, EndingACooldownZeroesItOnlyWhenTheTaskStillCools) {
  Task& task = TaskIn(kTaskCooldown);
  EXPECT_TRUE(tables_.lifecycle.EndCooldown(kSlot));
  EXPECT_EQ(task.CooldownSeconds, 0);
  // The slot's next task, gathering already, keeps its cooldown.
  TaskIn(kTaskCreated);
  // This is the case of a late call: the slot has been reset and created again with a cooldown of
  // 5. Zeroing it without checking the state would rob the new task of its cooldown.
  EXPECT_FALSE(tables_.lifecycle.EndCooldown(kSlot));
  EXPECT_EQ(task.CooldownSeconds, 5);
}

TEST_F(TaskLifecycleTest, CreateFillsTheSlotFromTheDraftAndPlacesItInTheSchedule) {
  Task& task = tables_.tasks[kSlot];
  {
    MutexLock guard(task.lock);
    task.ClientList = {ClientNode{.Address = {0x0A000001, 1}}};  // left over from before
    task.ClientCount = 1;
  }
  // Create returns the slot's generation as it stood before the call, so a caller can later tell
  // this use of the slot from another.
  const uint64_t use = task.Generation.load();
  TaskDraft draft;
  draft.RequestType = kRequestResend;
  draft.WaitSeconds = 2;
  draft.CooldownSeconds = 3;
  draft.WaitRounds = kResendWaitRounds;
  draft.EchoSlot = 7;
  draft.FileSize = 2500;
  draft.RequestPath = "firmware/T1/wes.f01";
  draft.FilePath = "/srv/firmware/T1/wes.f01";
  draft.FileTag = "0123456789abcdef0123456789abcdef";
  draft.GroupAddressText = kCurrentGroupText;
  // No block count is set in the draft. The task's BlockCount must come out as 3, which is the
  // number of entries here and also what 2500 bytes need in blocks of 1024.
  draft.BlockMap = BlockMap(3);
  draft.FileInfo.FileIndex = 2;
  draft.BlockMap[1] = 1;

  EXPECT_EQ(tables_.lifecycle.Create(kSlot, std::move(draft), kSchedule, generation_), use);

  EXPECT_EQ(task.State.load(), kTaskCreated);
  EXPECT_EQ(task.RequestType, kRequestResend);
  EXPECT_EQ(task.WaitSeconds, 2);
  EXPECT_EQ(task.CooldownSeconds, 3);
  EXPECT_EQ(task.WaitRounds, kResendWaitRounds);
  EXPECT_EQ(task.EchoSlot, 7);
  EXPECT_EQ(task.FileSize, 2500U);
  EXPECT_EQ(task.BlockCount, 3U);
  EXPECT_EQ(task.BlockMap[1], 1);
  {
    MutexLock guard(task.lock);
    EXPECT_EQ(task.RequestPath, "firmware/T1/wes.f01");
    EXPECT_EQ(task.FileInfo.FileIndex, 2);
    EXPECT_EQ(task.GroupAddressText, kCurrentGroupText);
    EXPECT_TRUE(task.ClientList.empty());
  }
  EXPECT_EQ(task.ClientCount, 0);
  EXPECT_EQ(task.ScheduleIndex, kSchedule);
  EXPECT_EQ(task.ScheduleGeneration, generation_);
  // The schedule's first task of a multi-file set is its beginning file; the next is not.
  EXPECT_EQ(task.TaskNumber, 1);
  EXPECT_EQ(task.BeginningFile, 1);
  // Resetting the slot does not touch the schedule's numbering, so the next task gets number 2.
  // The first one was the beginning file although its file index was 2: the order of creation
  // decides, not the index.
  tables_.lifecycle.ResetTask(kSlot);
  tables_.lifecycle.Create(kSlot, TaskDraft{}, kSchedule, generation_);
  EXPECT_EQ(task.TaskNumber, 2);
  EXPECT_EQ(task.BeginningFile, 0);
}

}  // namespace
}  // namespace velmoran
