/*
 * Checks the shared tables of tasks, schedules and echo slots directly, without a service around
 * them. Describe starts an allocation of a schedule slot and returns a generation; calls that
 * write per-file records must present it, and after Reset an old one no longer has an effect.
 * Other tests cover the values a reset leaves in a task or schedule, the limits of the per-slot
 * semaphores and events, and the arithmetic of block counts and task numbers. Each TEST_F gets new
 * tables.
 */
#include "state/tables.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/wire_protocol.h"
#include "support/task_states.h"

namespace velmoran {
namespace {

class TablesTest : public ::testing::Test {
 protected:
  // Built before tables_, which is constructed from it, and destroyed after it.
  FakeClock clock_;
  Tables tables_{clock_};
};

// Runs the same expectations on a slot that was never used and on one with its fields filled, so a
// field that the reset forgets shows up in the second run even if its initial value happens to be
// right.
TEST_F(TablesTest, ResetTaskFreesWhatTheTaskOwnsAndSetsEveryResetValue) {
  for (const bool filled : {false, true}) {
    Task& task = tables_.tasks[3];
    if (filled) {
      tables_.lifecycle.Create(3, TaskDraft{}, 2, 7);
      testing::MoveTaskTo(tables_, 3, kTaskCooldown);
      // Taken after the lifecycle calls and released at the end of this block, so the test never
      // holds the task's lock while the lifecycle works on the slot.
      MutexLock guard(task.lock);
      task.NewProtocol = 1;
      task.RequestType = kRequestResend;
      task.RequestPath = "firmware/T1/wes.fsa";
      task.FileInfo.FileName = "wes.fsa";
      task.FilePath = "/srv/firmware/T1/wes.fsa";
      task.FileTag = "0123456789abcdef0123456789abcdef";
      task.GroupAddressText = kCurrentGroupText;
      task.GroupAddress = {0xEFC04154, kMulticastPort};
      task.EchoSlot = 4;
      task.TaskNumber = 9;
      task.BeginningFile = 1;
      task.FileSize = 5000;
      task.ClientCount = 2;
      task.ClientList = {ClientNode{.Address = {0x0A000001, 1}},
                         ClientNode{.Address = {0x0A000002, 2}}};
      task.WaitSeconds = 5;
      task.CooldownSeconds = 5;
      task.BlockCount = 5;
      task.BlockMap = BlockMap(5);
      for (auto& block : task.BlockMap)
        block = 1;
      task.WaitRounds = kResendWaitRounds;
      task.ScheduleIndex = 2;
      task.ScheduleGeneration = 7;
      task.FastTerminal = 1;
    }
    tables_.lifecycle.ResetTask(3);
    SCOPED_TRACE(filled ? "filled slot" : "fresh slot");
    MutexLock guard(task.lock);
    EXPECT_EQ(task.State, kTaskFree);
    EXPECT_EQ(task.NewProtocol, -1);
    EXPECT_EQ(task.RequestType, 0);
    EXPECT_EQ(task.RequestPath, "");
    EXPECT_EQ(task.FileInfo, FileInfo{});
    EXPECT_EQ(task.FilePath, "");
    EXPECT_EQ(task.FileTag, "");
    EXPECT_EQ(task.GroupAddressText, "");
    EXPECT_EQ(task.GroupAddress, (Ipv4Endpoint{0, kMulticastPort}));
    // -1 and not 0, because 0 is a real echo slot. The same holds for ScheduleIndex below, where 0
    // is a real schedule.
    EXPECT_EQ(task.EchoSlot, -1);
    EXPECT_EQ(task.TaskNumber, 0);
    EXPECT_EQ(task.BeginningFile, 0);
    EXPECT_EQ(task.FileSize, 0U);
    EXPECT_EQ(task.ClientCount, 0);
    EXPECT_TRUE(task.ClientList.empty());
    EXPECT_EQ(task.WaitSeconds, 0);
    EXPECT_EQ(task.CooldownSeconds, 0);
    EXPECT_EQ(task.BlockCount, 0U);
    EXPECT_TRUE(task.BlockMap.empty());
    // An empty container may keep its storage. A capacity of 0 shows that the memory itself was
    // given back.
    EXPECT_EQ(task.BlockMap.capacity(), 0U);
    EXPECT_EQ(task.WaitRounds, 0);
    EXPECT_EQ(task.ScheduleIndex, -1);
    EXPECT_EQ(task.ScheduleGeneration, 0U);
    EXPECT_EQ(task.FastTerminal, 0);
  }
}

TEST_F(TablesTest, ScheduleOwnsOneRowPerFileIndexAndResetFreesThem) {
  Schedule& schedule = tables_.schedules[0];
  EXPECT_EQ(schedule.FileRows(), 0U);
  // The last argument is the highest file index here, not a number of files: 4 gives the rows 0 to
  // 4, which is why FileRows is 5 while FileCount stays 4.
  const uint64_t generation = schedule.Describe({.year = 2026}, "/srv\\firmware/T1", 4);
  schedule.InUse.store(1, std::memory_order_release);
  EXPECT_EQ(schedule.FileRows(), 5U);
  EXPECT_EQ(schedule.FileCount, 4);
  EXPECT_EQ(schedule.SetPath(), "/srv\\firmware/T1");
  EXPECT_EQ(schedule.StartTime().year, 2026);
  EXPECT_TRUE(schedule.IsAllocation(generation));

  tables_.ResetSchedule(0);
  EXPECT_EQ(schedule.FileRows(), 0U);
  EXPECT_EQ(schedule.InUse, 0);
  // The reset value is 1, unlike the neighbouring fields: the next allocation starts with its
  // first task still to come.
  EXPECT_EQ(schedule.FirstTaskPending, 1);
  EXPECT_EQ(schedule.NoResponseCountdown, -1);
  EXPECT_EQ(schedule.FileCount, -1);
  EXPECT_EQ(schedule.LastFileIndex, -1);
  EXPECT_EQ(schedule.RequestedFileIndex, -1);
  EXPECT_EQ(schedule.CurrentDoneFileIndex, -1);
  EXPECT_EQ(schedule.SetPath(), "");
  EXPECT_EQ(schedule.StartTime().year, 2026) << "kept until the next allocation";
  // The reset alone ends the allocation; the old generation is refused before anybody takes the
  // slot again.
  EXPECT_FALSE(schedule.IsAllocation(generation));
  // A reset of a slot that owns nothing frees nothing and still resets.
  tables_.ResetSchedule(0);
  EXPECT_EQ(schedule.FileRows(), 0U);
}

// Covers the three ways a per-file write is turned away: a file outside the rows, a counter
// outside 0 to 2, and a generation that is no longer the slot's. The refusals answer false or 0
// and leave the counts as they were.
TEST_F(TablesTest, PerFileTablesAreBoundsCheckedAndKeyedByGeneration) {
  Schedule& schedule = tables_.schedules[1];
  const uint64_t generation = schedule.Describe({}, "set", 2);  // rows 0..2
  constexpr uint32_t kA = 0x0A000001;
  constexpr uint32_t kB = 0x0A000002;
  EXPECT_TRUE(schedule.AddProgress(generation, 2, 0, kA));
  EXPECT_TRUE(schedule.AddProgress(generation, 2, 2, kA));
  EXPECT_TRUE(schedule.AddProgress(generation, 2, 2, kB));
  // A client counts once per file and counter, however often it reports.
  for (int repeat = 0; repeat < 5; ++repeat) {
    EXPECT_FALSE(schedule.AddProgress(generation, 2, 0, kA));
    EXPECT_FALSE(schedule.AddProgress(generation, 2, 2, kB));
  }
  EXPECT_TRUE(schedule.AddProgress(generation, 1, 0, kA)) << "another file counts anew";
  EXPECT_EQ(schedule.Progress(2, 0), 1);
  // The largest of the file's counters: counter 0 has kA alone, counter 2 has kA and kB, so the
  // result is 2 and not the sum 3.
  EXPECT_EQ(schedule.MaxProgress(2), 2);
  // Returns the count after adding. No client is named, so nothing is filtered out and a second
  // call gives 2.
  EXPECT_EQ(schedule.AddResend(generation, 0), 1);
  EXPECT_EQ(schedule.AddResend(generation, 0), 2);
  EXPECT_EQ(schedule.ResendCount(0), 2);

  // The rows are 0 to 2, so -1 and 3 are the nearest indexes outside on either side.
  for (const int32_t outside : {-1, 3, 1000}) {
    EXPECT_FALSE(schedule.AddProgress(generation, outside, 0, kB)) << outside;
    EXPECT_EQ(schedule.Progress(outside, 0), 0) << outside;
    EXPECT_EQ(schedule.MaxProgress(outside), 0) << outside;
    EXPECT_EQ(schedule.AddResend(generation, outside), 0) << outside;
    EXPECT_EQ(schedule.ResendCount(outside), 0) << outside;
  }
  EXPECT_FALSE(schedule.AddProgress(generation, 1, 3, kB)) << "only three counters";

  // Closed and taken again: the old allocation writes nothing into the new one.
  schedule.Reset();
  const uint64_t next = schedule.Describe({}, "other", 2);
  EXPECT_NE(next, generation);
  EXPECT_FALSE(schedule.AddProgress(generation, 1, 0, kB));
  EXPECT_EQ(schedule.AddResend(generation, 1), 0);
  // This counter was 1 and the resend count below was 2 in the old allocation; the new one starts
  // both at zero.
  EXPECT_EQ(schedule.Progress(1, 0), 0);
  EXPECT_EQ(schedule.ResendCount(0), 0);
}

// The adaptive pace's record: per file, the blocks of its last pass and each asking client's
// largest list since the round was last taken.
TEST_F(TablesTest, ResendRoundsAreKeptPerFileAndTakenOnce) {
  Schedule& schedule = tables_.schedules[1];
  const uint64_t generation = schedule.Describe({}, "set", 2);  // rows 0..2
  constexpr uint32_t kA = 0x0A000001;
  constexpr uint32_t kB = 0x0A000002;
  schedule.RecordPassSent(generation, 1, 100);
  // Client kA reports 5 and then 3, and the larger list stays. With kB's 40 the round for file 1
  // is {5, 40}, while kB's 7 is kept apart under file 2.
  schedule.RecordMissing(generation, 1, kA, 5);
  schedule.RecordMissing(generation, 1, kA, 3);
  schedule.RecordMissing(generation, 1, kB, 40);
  schedule.RecordMissing(generation, 2, kB, 7);
  for (const int32_t outside : {-1, 3})
    schedule.RecordMissing(generation, outside, kA, 9);

  const ResendRound round = schedule.TakeResendRound(generation, 1);
  EXPECT_EQ(round.blocks_sent, 100U);
  EXPECT_EQ(round.missing, (std::vector<uint64_t>{5, 40}));
  EXPECT_TRUE(schedule.TakeResendRound(generation, 1).missing.empty()) << "taken once";
  EXPECT_EQ(schedule.TakeResendRound(generation, 1).blocks_sent, 100U) << "until the next pass";
  EXPECT_EQ(schedule.TakeResendRound(generation, 2).missing, (std::vector<uint64_t>{7}));

  // The pace is the allocation's: unset at its start, and a closed one changes nothing.
  EXPECT_EQ(schedule.Pace(), SchedulePace{});
  // Gives two different results in a row: an unset pace becomes 10 datagrams, and 10 becomes 5.
  // ChangePace returns the pace from before the change, so the calls below answer the unset pace
  // and then 10, while Pace() reads 5 afterwards.
  const auto halve = [](const SchedulePace& pace) {
    return SchedulePace{pace.datagrams > 0 ? pace.datagrams / 2 : 10, 1, true};
  };
  EXPECT_EQ(schedule.ChangePace(generation, halve), SchedulePace{});
  EXPECT_EQ(schedule.ChangePace(generation, halve), (SchedulePace{10, 1, true}));
  EXPECT_EQ(schedule.Pace(), (SchedulePace{5, 1, true}));
  schedule.Reset();
  const uint64_t next = schedule.Describe({}, "other", 2);
  // An empty optional tells a refused change apart from a change that started at the unset pace.
  EXPECT_EQ(schedule.ChangePace(generation, halve), std::nullopt);
  schedule.RecordMissing(generation, 1, kA, 5);
  EXPECT_EQ(schedule.Pace(), SchedulePace{});
  EXPECT_TRUE(schedule.TakeResendRound(next, 1).missing.empty());
}

// Slot numbers are reused; each allocation, of any slot, gets a run id of its own.
TEST_F(TablesTest, EveryAllocationGetsARunIdOfItsOwn) {
  // regex_match has to cover the whole string, so an id is exactly 32 lower-case hex digits.
  const std::regex kRunId("[0-9a-f]{32}");
  std::set<std::string> ids;
  for (int round = 0; round < 20; ++round) {
    for (Schedule& schedule : tables_.schedules) {
      schedule.Describe({}, "set", 1);
      const std::string id = schedule.RunId();
      EXPECT_TRUE(std::regex_match(id, kRunId)) << id;
      ids.insert(id);
      schedule.Reset();
    }
  }
  // The set drops duplicates, so its size reaches the number of allocations only if no id came
  // twice, within a slot or between slots.
  EXPECT_EQ(ids.size(), 20 * tables_.schedules.size());
}

// A started block counts as a whole one: 1025 bytes in blocks of 1024 make 2. The largest size,
// 0xFFFFFFFF, must give 4194304; adding 1023 in 32 bits before dividing would wrap to 1022 and
// give 0. A block size of 0 gives 0 blocks instead of a division by zero.
TEST(BlockCount, RoundsUpInBlocksOfTheClientGeneration) {
  struct Case {
    uint32_t file_size;
    uint32_t block_size;
    uint32_t blocks;
  };
  for (const Case& c : std::initializer_list<Case>{{0, 1024, 0},
                                                   {1, 1024, 1},
                                                   {1024, 1024, 1},
                                                   {1025, 1024, 2},
                                                   {8832 * 3, 8832, 3},
                                                   {8832 * 3 + 1, 8832, 4},
                                                   {0xFFFFFFFF, 1024, 4194304},
                                                   {100, 0, 0}}) {
    EXPECT_EQ(BlockCountOf(c.file_size, c.block_size), c.blocks)
        << c.file_size << " / " << c.block_size;
  }
  EXPECT_EQ(BlockSizeOf(1, 1024), 1024U);
  EXPECT_EQ(BlockSizeOf(7, 4096), 4096U);
  // With 0 as first argument the given size is ignored and 8832 is used; the nonzero values above
  // keep the size they are given.
  EXPECT_EQ(BlockSizeOf(0, 1024), 8832U);
}

TEST_F(TablesTest, PerSlotObjectsHaveTheirMaximumCounts) {
  tables_.CreateSemaphores();
  tables_.CreateTaskEvents(0);
  // Release fails when it would pass the maximum. Ten fit and one more does not, so the limit lies
  // exactly ten above the starting count.
  EXPECT_TRUE(tables_.SendingSemaphore[39]->Release(10));
  EXPECT_FALSE(tables_.SendingSemaphore[39]->Release(1));
  EXPECT_TRUE(tables_.MergeSemaphore[0]->Release(10));
  EXPECT_FALSE(tables_.MergeSemaphore[0]->Release(1));
  EXPECT_TRUE(tables_.ReloadSemaphore[0]->Release(999));
  EXPECT_FALSE(tables_.ReloadSemaphore[0]->Release(1));
  // Auto-reset and not signalled at creation.
  EXPECT_FALSE(tables_.TaskStartEvent[0]->Wait(0));
  tables_.tasks[0].AdmitEvent->Set();
  // The successful wait takes the signal away, so the second wait finds none. A timeout of 0 only
  // looks and does not block.
  EXPECT_TRUE(tables_.tasks[0].AdmitEvent->Wait(0));
  EXPECT_FALSE(tables_.tasks[0].AdmitEvent->Wait(0));
  // Resetting the slot keeps its admission event.
  tables_.lifecycle.ResetTask(0);
  EXPECT_NE(tables_.tasks[0].AdmitEvent, nullptr);
}

TEST_F(TablesTest, EchoSlotsAreTakenLowestFirstUntilAllEightyAreBusy) {
  tables_.ClearEchoSlots();
  for (int slot = 0; slot < kEchoSlotCount; ++slot)
    ASSERT_EQ(tables_.TakeEchoSlot(), slot);
  EXPECT_EQ(tables_.TakeEchoSlot(), -1);
  // With the other slots still busy, 17 is the one free place. Taking it must also mark it as
  // running, or the next caller would get it too.
  tables_.EchoSlots[17] = kEchoFree;
  EXPECT_EQ(tables_.TakeEchoSlot(), 17);
  EXPECT_EQ(tables_.EchoSlots[17], kEchoRunning);
}

TEST_F(TablesTest, TaskNumbersWrapAfter65535) {
  Schedule& single = tables_.schedules[kSingleSchedule];
  // One step below the wrap: the counter holds 16 bits, so the next number is 0, not 65536.
  single.TaskCounter = 65535;
  EXPECT_EQ(++single.TaskCounter, 0);
}

}  // namespace
}  // namespace velmoran
