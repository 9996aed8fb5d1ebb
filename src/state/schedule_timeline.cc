/*
 * Keeps, for each update schedule, a timed record of what the tasks did for each file and when
 * clients joined, and turns a copy of it into JSON. The task events find their schedule through
 * the slot's entry in `tasks_`, set when the task is created, and open or close spans in the
 * file's row. Timelines start with an allocation's first event and are replaced when the slot's
 * next allocation has its own. The public event methods and the reader take `lock_`; the helpers
 * `Live`, `BeginSpan` and `EndSpan` take none and work on the state it protects.
 */
#include "state/schedule_timeline.h"

#include <algorithm>
#include <utility>

namespace velmoran {

std::string_view SpanKindName(TimelineSpanKind kind) {
  switch (kind) {
    case TimelineSpanKind::kGathering:
      return "gathering";
    case TimelineSpanKind::kAdmissionWait:
      return "admission_wait";
    case TimelineSpanKind::kPass:
      return "pass";
    case TimelineSpanKind::kCooldown:
      return "cooldown";
  }
  return "unknown";
}

// The generation keeps two allocations of a reused slot apart: slot 3 gives "3-17" for one and
// "3-18" for the next.
std::string ScheduleTimeline::Key() const {
  return std::to_string(schedule) + "-" + std::to_string(generation);
}

nlohmann::json ToJson(const ScheduleTimeline& timeline) {
  using nlohmann::json;
  json rows = json::array();
  for (size_t index = 0; index < timeline.rows.size(); ++index) {
    const TimelineRow& row = timeline.rows[index];
    json spans = json::array();
    for (const TimelineSpan& span : row.spans) {
      // An open span holds -1 as its end and is written as null, so it can't be mistaken for one
      // that ended at 0 ms.
      spans.push_back({{"kind", SpanKindName(span.kind)},
                       {"round", span.round},
                       {"pass", span.pass},
                       {"start_ms", span.start_ms},
                       {"end_ms", span.end_ms >= 0 ? json(span.end_ms) : json(nullptr)}});
    }
    rows.push_back({{"file_index", index},
                    {"name", row.name},
                    {"resend_rounds", row.resend_rounds},
                    {"spans", std::move(spans)}});
  }
  json joins = json::array();
  for (const TimelineJoin& join : timeline.joins)
    joins.push_back({{"at_ms", join.at_ms}, {"count", join.count}, {"address", join.address}});
  const std::string key = timeline.Key();
  return {
      {"key", key},
      {"schedule", timeline.schedule},
      {"svg", "/timeline/" + key + ".svg"},
      {"set_path", timeline.set_path},
      {"now_ms", timeline.now_ms},
      {"finished", timeline.finished},
      {"capped", timeline.capped},
      {"rows", std::move(rows)},
      {"joins", std::move(joins)},
  };
}

int64_t TimelineRecorder::NowMs(const ScheduleTimeline& timeline) const {
  // At 10,000,000 ticks a second this is 10,000, so 25,000,000 ticks after the start give 2,500
  // ms. The floor of 1 prevents a division by zero for counters below 1,000 ticks a second.
  const int64_t ticks_per_ms = std::max<int64_t>(1, clock_.CounterFrequency() / 1000);
  return std::max<int64_t>(0, (clock_.Counter() - timeline.start_counter) / ticks_per_ms);
}

// Null unless the slot still holds `generation`, so late events of a closed allocation are
// dropped. A generation change discards the previous allocation's timeline here, so a call may
// write even when the caller only looks something up.
ScheduleTimeline* TimelineRecorder::Live(int32_t schedule, uint64_t generation) {
  if (schedule < 0 || schedule >= kUpdateScheduleCount)
    return nullptr;
  const Schedule& owner = schedules_[static_cast<size_t>(schedule)];
  if (!owner.IsAllocation(generation))
    return nullptr;
  ScheduleTimeline& timeline = timelines_[static_cast<size_t>(schedule)];
  if (timeline.generation != generation) {
    // The allocation's first event: the rows of its set's files, as far as it knows them.
    timeline = ScheduleTimeline{
        .schedule = schedule, .generation = generation, .start_counter = owner.StartCounter.load()};
    // A last index of 4 gives 5 rows; -1, not known yet, gives none, and `TaskCreated` adds them
    // as needed.
    const int32_t last = std::min(owner.LastFileIndex.load(), kMaxRows - 1);
    timeline.rows.resize(static_cast<size_t>(std::max(last + 1, 0)));
  }
  return &timeline;
}

void TimelineRecorder::EndSpan(int slot) {
  TaskPlace& place = tasks_[static_cast<size_t>(slot)];
  if (place.span == kNoSpan)
    return;
  // Cleared before the checks below, so a span is closed at most once even when its timeline is
  // gone. It is an index, not a pointer, because growing the vectors moves their elements.
  const size_t span = std::exchange(place.span, kNoSpan);
  ScheduleTimeline* timeline = Live(place.schedule, place.generation);
  if (timeline == nullptr || static_cast<size_t>(place.file_index) >= timeline->rows.size())
    return;
  std::vector<TimelineSpan>& spans = timeline->rows[static_cast<size_t>(place.file_index)].spans;
  if (span < spans.size())
    spans[span].end_ms = NowMs(*timeline);
}

void TimelineRecorder::BeginSpan(int slot, TimelineSpanKind kind, int32_t pass) {
  // Runs before the limit is checked: a slot has at most one open span, and a capped timeline
  // still gets the end of its last one.
  EndSpan(slot);
  TaskPlace& place = tasks_[static_cast<size_t>(slot)];
  ScheduleTimeline* timeline = Live(place.schedule, place.generation);
  if (timeline == nullptr || place.file_index < 0 ||
      static_cast<size_t>(place.file_index) >= timeline->rows.size()) {
    return;
  }
  // Spans and joins share this limit.
  if (timeline->events >= kMaxEvents) {
    timeline->capped = true;
    return;
  }
  ++timeline->events;
  std::vector<TimelineSpan>& spans = timeline->rows[static_cast<size_t>(place.file_index)].spans;
  place.span = spans.size();
  spans.push_back({.kind = kind,
                   .round = place.round,
                   .pass = pass,
                   .start_ms = NowMs(*timeline),
                   .end_ms = -1});
}

void TimelineRecorder::TaskCreated(int slot, int32_t schedule, uint64_t generation,
                                   int32_t file_index, std::string_view file_name, bool resend) {
  if (slot < 0 || slot >= kTaskCount)
    return;
  MutexLock guard(lock_);
  EndSpan(slot);
  // Forgets the slot's previous task before the early return below, so that later steps aren't
  // added to the old task's file.
  tasks_[static_cast<size_t>(slot)] = TaskPlace{};
  ScheduleTimeline* timeline = Live(schedule, generation);
  if (timeline == nullptr || file_index < 0 || file_index >= kMaxRows)
    return;
  // With 3 rows, file index 5 makes 6; rows 3 and 4 stay unnamed until a task is created for them.
  if (static_cast<size_t>(file_index) >= timeline->rows.size())
    timeline->rows.resize(static_cast<size_t>(file_index) + 1);
  TimelineRow& row = timeline->rows[static_cast<size_t>(file_index)];
  row.name = std::string(file_name);
  // Stored before `BeginSpan`, which reads the place. The first request's task is round 0; a
  // file's resend tasks count from 1.
  tasks_[static_cast<size_t>(slot)] = TaskPlace{.schedule = schedule,
                                                .generation = generation,
                                                .file_index = file_index,
                                                .round = resend ? ++row.resend_rounds : 0};
  BeginSpan(slot, TimelineSpanKind::kGathering);
}

void TimelineRecorder::TaskChanged(int slot, Seam::Step step) {
  if (slot < 0 || slot >= kTaskCount)
    return;
  MutexLock guard(lock_);
  switch (step) {
    case Seam::Step::kBeganWaiting:
      BeginSpan(slot, TimelineSpanKind::kAdmissionWait);
      break;
    case Seam::Step::kAdmitted:
      // Admission only ends the wait; the next span opens with the first pass.
      EndSpan(slot);
      break;
    case Seam::Step::kCoolingDown:
      BeginSpan(slot, TimelineSpanKind::kCooldown);
      break;
    case Seam::Step::kFreed:
      // Must come before the place is cleared, since it finds the open span through it.
      EndSpan(slot);
      tasks_[static_cast<size_t>(slot)] = TaskPlace{};
      break;
    default:
      break;
  }
}

void TimelineRecorder::PassBegan(int slot, int32_t pass) {
  if (slot < 0 || slot >= kTaskCount)
    return;
  MutexLock guard(lock_);
  BeginSpan(slot, TimelineSpanKind::kPass, pass);
}

void TimelineRecorder::PassEnded(int slot) {
  if (slot < 0 || slot >= kTaskCount)
    return;
  MutexLock guard(lock_);
  EndSpan(slot);
}

void TimelineRecorder::ClientJoined(int32_t schedule, uint64_t generation, int32_t count,
                                    std::string address) {
  MutexLock guard(lock_);
  ScheduleTimeline* timeline = Live(schedule, generation);
  if (timeline == nullptr)
    return;
  if (timeline->events >= kMaxEvents) {
    timeline->capped = true;
    return;
  }
  ++timeline->events;
  timeline->joins.push_back(
      {.at_ms = NowMs(*timeline), .count = count, .address = std::move(address)});
}

// Nothing before the allocation's first event or once it has ended. The copy is made under the
// lock, so the caller can read it while recording goes on; `now_ms` is set only in the copy.
std::optional<ScheduleTimeline> TimelineRecorder::Timeline(int32_t schedule) const {
  if (schedule < 0 || schedule >= kUpdateScheduleCount)
    return std::nullopt;
  MutexLock guard(lock_);
  const ScheduleTimeline& timeline = timelines_[static_cast<size_t>(schedule)];
  if (timeline.generation == 0 ||
      !schedules_[static_cast<size_t>(schedule)].IsAllocation(timeline.generation)) {
    return std::nullopt;
  }
  ScheduleTimeline copy = timeline;
  copy.now_ms = NowMs(copy);
  return copy;
}

}  // namespace velmoran
