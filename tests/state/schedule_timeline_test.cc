/*
 * Drives the timeline recorder through the task lifecycle on a clock moved by hand, and compares
 * the recorded spans and client joins with exact millisecond times. Open allocates one schedule
 * slot and returns its generation, which the tests hand on to Create and ClientJoined; Timeline
 * and Spans read the result back. Lifecycle and recorder belong to the same Tables object, so a
 * change of a task's state becomes a span without a further call. Passes are different: the Pass
 * helper reports them to the recorder directly.
 */
#include "state/schedule_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/wire_protocol.h"
#include "state/tables.h"

namespace velmoran {
namespace {

constexpr int32_t kSchedule = 2;

// The lifecycle and the sender drive the recorder as they do in the service.
class TimelineRecorderTest : public ::testing::Test {
 protected:
  // Allocates schedule slot kSchedule for a set of `files` files, as the dispatcher does;
  // returns the allocation's generation.
  uint64_t Open(int32_t files) {
    Schedule& schedule = tables_.schedules[kSchedule];
    const uint64_t generation = schedule.Describe(clock_.LocalNow(), "/srv/firmware/T1", files);
    // An index, so one less than the count: Open(2) stores 1 for files 0 and 1. InUse goes up
    // last, after the other fields are filled.
    schedule.LastFileIndex.store(files - 1);
    schedule.StartCounter.store(clock_.Counter());
    schedule.InUse.store(1);
    return generation;
  }

  // Schedule and generation are passed separately, so a test can place a task in one allocation
  // and keep it running after the slot has gone to another.
  void Create(int slot, int32_t schedule, uint64_t generation, int32_t file_index, uint8_t type) {
    TaskDraft draft;
    draft.RequestType = type;
    draft.FileInfo.FileIndex = file_index;
    draft.FileInfo.FileName = "file" + std::to_string(file_index);
    tables_.lifecycle.Create(slot, std::move(draft), schedule, generation);
  }

  // One pass of task `slot`, `ms` long.
  void Pass(int slot, int32_t pass, int64_t ms) {
    // The clock moves only between the two reports, so the span is exactly `ms` long: Pass(5, 1,
    // 400) called at 1300 gives 1300 to 1700.
    tables_.timelines.PassBegan(slot, pass);
    clock_.Advance(ms);
    tables_.timelines.PassEnded(slot);
  }

  ScheduleTimeline Timeline() {
    // A fatal ASSERT cannot be used in a function that returns a value. A missing timeline is
    // therefore recorded as a failure and replaced by an empty one, so the caller never reads an
    // empty optional.
    std::optional<ScheduleTimeline> timeline = tables_.timelines.Timeline(kSchedule);
    EXPECT_TRUE(timeline.has_value());
    return timeline.value_or(ScheduleTimeline{});
  }

  // Must stay above tables_, whose initialiser takes it: members are built in the order of their
  // declaration.
  FakeClock clock_;
  Tables tables_{clock_};
};

using SpanRow = std::tuple<std::string_view, int32_t, int32_t, int64_t, int64_t>;

// Keeps the order in which the row holds its spans, so comparisons check that order too. The kind
// is a string_view and owns no text.
std::vector<SpanRow> Spans(const TimelineRow& row) {
  std::vector<SpanRow> spans;
  for (const TimelineSpan& span : row.spans)
    spans.emplace_back(SpanKindName(span.kind), span.round, span.pass, span.start_ms, span.end_ms);
  return spans;
}

// Times count from Open. Task 5 gathers from 100 to 1100, waits until 1300, sends two passes with
// a gap of 1 ms and cools from 2001 until its reset at 5001. Sealing leaves no span of its own.
// Tasks 6 and 7 become rounds 1 and 2 by order of creation, although they overlap, and an end of
// -1 marks a span still running at 6011.
TEST_F(TimelineRecorderTest, TasksLeaveTheirSpansOnTheRowOfTheirFileAndResendsCountAsRounds) {
  const uint64_t generation = Open(2);
  clock_.Advance(100);
  tables_.timelines.ClientJoined(kSchedule, generation, 1, "10.0.0.5");
  Create(5, kSchedule, generation, 1, kRequestNew);
  clock_.Advance(1000);
  tables_.lifecycle.BeginWaiting(5);
  clock_.Advance(200);
  tables_.lifecycle.Admit(5);
  Pass(5, 1, 400);
  clock_.Advance(1);
  Pass(5, 2, 300);
  tables_.lifecycle.Seal(5);
  tables_.lifecycle.EnterCooldown(5);
  clock_.Advance(3000);
  tables_.lifecycle.ResetTask(5);
  // Two Resend tasks of the file, the second while the first still gathers.
  Create(6, kSchedule, generation, 1, kRequestResend);
  clock_.Advance(50);
  Create(7, kSchedule, generation, 1, kRequestResend);
  clock_.Advance(950);
  tables_.lifecycle.BeginWaiting(6);
  clock_.Advance(10);

  const ScheduleTimeline timeline = Timeline();
  EXPECT_EQ(timeline.Key(), "2-" + std::to_string(generation));
  EXPECT_EQ(timeline.now_ms, 6011);
  EXPECT_FALSE(timeline.capped);
  ASSERT_EQ(timeline.rows.size(), 2U);
  EXPECT_TRUE(timeline.rows[0].spans.empty());
  EXPECT_EQ(timeline.rows[1].name, "file1");
  EXPECT_EQ(timeline.rows[1].resend_rounds, 2);
  EXPECT_EQ(Spans(timeline.rows[1]), (std::vector<SpanRow>{
                                         {"gathering", 0, 0, 100, 1100},
                                         {"admission_wait", 0, 0, 1100, 1300},
                                         {"pass", 0, 1, 1300, 1700},
                                         {"pass", 0, 2, 1701, 2001},
                                         {"cooldown", 0, 0, 2001, 5001},
                                         {"gathering", 1, 0, 5001, 6001},
                                         {"gathering", 2, 0, 5051, -1},
                                         {"admission_wait", 1, 0, 6001, -1},
                                     }));
  ASSERT_EQ(timeline.joins.size(), 1U);
  EXPECT_EQ(timeline.joins[0].at_ms, 100);
  EXPECT_EQ(timeline.joins[0].count, 1);
  EXPECT_EQ(timeline.joins[0].address, "10.0.0.5");
}

TEST_F(TimelineRecorderTest, CapLeavesOutLaterEventsButEndsTheSpanThatLasts) {
  const uint64_t generation = Open(1);
  Create(1, kSchedule, generation, 0, kRequestNew);
  // The task's gathering span takes one of the kMaxEvents places, so kMaxEvents - 1 joins fit and
  // the last five of this loop are left out. BeginWaiting then closes the gathering span at 700,
  // but the admission wait it would open finds no place.
  for (size_t i = 1; i < TimelineRecorder::kMaxEvents + 5; ++i)
    tables_.timelines.ClientJoined(kSchedule, generation, static_cast<int32_t>(i), "10.0.0.1");
  clock_.Advance(700);
  tables_.lifecycle.BeginWaiting(1);

  const ScheduleTimeline timeline = Timeline();
  EXPECT_TRUE(timeline.capped);
  EXPECT_EQ(timeline.joins.size(), TimelineRecorder::kMaxEvents - 1);
  EXPECT_EQ(Spans(timeline.rows[0]), (std::vector<SpanRow>{{"gathering", 0, 0, 0, 700}}));
  EXPECT_TRUE(ToJson(timeline)["capped"].get<bool>());
}

TEST_F(TimelineRecorderTest, TaskOfAClosedScheduleWritesNothingIntoTheSlotsNextAllocation) {
  const uint64_t first = Open(2);
  Create(3, kSchedule, first, 0, kRequestNew);
  tables_.lifecycle.BeginWaiting(3);
  // A task outside any schedule leaves nothing either.
  Create(4, kSingleSchedule, 0, 0, kRequestNew);
  tables_.ResetSchedule(kSchedule);
  EXPECT_FALSE(tables_.timelines.Timeline(kSchedule).has_value());

  clock_.Advance(500);
  // Same slot, new generation. Times start again with it: the join made 100 ms later is recorded
  // at 100, not at 600.
  const uint64_t second = Open(3);
  ASSERT_NE(second, first);
  clock_.Advance(100);
  tables_.timelines.ClientJoined(kSchedule, second, 1, "10.0.0.3");
  // The old allocation's task goes on in the new one's time, and a late join names the old
  // allocation.
  tables_.lifecycle.Admit(3);
  Pass(3, 1, 100);
  tables_.lifecycle.EnterCooldown(3);
  tables_.lifecycle.ResetTask(3);
  tables_.timelines.ClientJoined(kSchedule, first, 2, "10.0.0.2");

  const ScheduleTimeline timeline = Timeline();
  EXPECT_EQ(timeline.generation, second);
  ASSERT_EQ(timeline.rows.size(), 3U);
  for (const TimelineRow& row : timeline.rows)
    EXPECT_TRUE(row.spans.empty());
  ASSERT_EQ(timeline.joins.size(), 1U);
  EXPECT_EQ(timeline.joins[0].address, "10.0.0.3");
  EXPECT_EQ(timeline.joins[0].at_ms, 100);
}

}  // namespace
}  // namespace velmoran
