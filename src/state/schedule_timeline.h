#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "state/schedule.h"
#include "state/seam.h"
#include "state/task.h"

namespace velmoran {

// What a task of a schedule was doing over a stretch of time.
enum class TimelineSpanKind : uint8_t {
  kGathering,      // created, gathering its clients
  kAdmissionWait,  // waiting for the task manager's admission
  kPass,           // one pass of the transfer over the marked blocks
  kCooldown,       // waiting for the clients' completion reports
};

// "gathering", "admission_wait", "pass" or "cooldown".
std::string_view SpanKindName(TimelineSpanKind kind);

// Times are milliseconds from the schedule's start (its StartCounter).
struct TimelineSpan {
  TimelineSpanKind kind = TimelineSpanKind::kGathering;
  int32_t round = 0;  // 0: the file's New task; n: its n-th Resend task
  int32_t pass = 0;   // 1, 2, ... for a pass; 0 otherwise
  int64_t start_ms = 0;
  int64_t end_ms = -1;  // -1 while it lasts
};

// One file of the set: the spans of its tasks in the order they began.
struct TimelineRow {
  std::string name{};  // the file's name, once a task of it was created
  int32_t resend_rounds = 0;
  std::vector<TimelineSpan> spans{};
};

// A client's registration in the schedule: the `count`-th client.
struct TimelineJoin {
  int64_t at_ms = 0;
  int32_t count = 0;
  std::string address{};
};

// The timeline of one allocation of a schedule slot, as recorded or as a snapshot of it.
struct ScheduleTimeline {
  int32_t schedule = -1;
  uint64_t generation = 0;
  int64_t start_counter = 0;
  std::vector<TimelineRow> rows{};  // by file index
  std::vector<TimelineJoin> joins{};
  size_t events = 0;    // spans and joins recorded
  bool capped = false;  // kMaxEvents was reached: later spans and joins were left out
  // The moment the snapshot shows, from the schedule's start: now while the schedule runs,
  // its close for a finished one. A span that lasts ends there in a drawing.
  int64_t now_ms = 0;
  bool finished = false;
  std::string set_path{};  // the set's folder below the image root; filled by the reader

  // How the status service names it: "<schedule>-<generation>".
  std::string Key() const;
};

// The rows, spans and joins as /api/status gives them.
nlohmann::json ToJson(const ScheduleTimeline& timeline);

// Records the timeline of each update schedule as the service runs: the spans of each task of
// the schedule on the row of its file (gathering, admission wait, each pass, cooldown; a
// Resend task's spans as a resend round) and each client's registration.
//
// Each timeline belongs to one allocation of its schedule slot. An event is recorded only while
// the slot still holds the allocation it names (Schedule::IsAllocation): a task whose schedule
// was closed while it ran, or a late report, never writes into the next allocation's timeline.
// The first event of an allocation (its opening client's registration) starts its timeline.
// At most kMaxEvents spans and joins are kept per timeline; the end of a span already recorded
// is always written.
//
// Thread-safe. The lifecycle, the sender and the registry call it, with their own locks held
// (a schedule's allocation lock, the registry's lock); `lock_` is taken last and nothing is
// called while it is held.
class TimelineRecorder {
 public:
  static constexpr size_t kMaxEvents = 4000;
  // File indexes beyond this get no row.
  static constexpr int32_t kMaxRows = 1024;

  TimelineRecorder(const std::array<Schedule, kScheduleCount>& schedules, const Clock& clock)
      : schedules_(schedules), clock_(clock) {}
  TimelineRecorder(const TimelineRecorder&) = delete;
  TimelineRecorder& operator=(const TimelineRecorder&) = delete;

  // Task slot `slot` was created in allocation `generation` of schedule `schedule` for file
  // `file_index`: its gathering begins. `resend`: it is a Resend task, the file's next round.
  void TaskCreated(int slot, int32_t schedule, uint64_t generation, int32_t file_index,
                   std::string_view file_name, bool resend);
  // Task slot `slot` made the lifecycle transition `step`: the admission wait begins at
  // kBeganWaiting and ends at kAdmitted, the cooldown begins at kCoolingDown, and kFreed ends
  // whatever span lasts.
  void TaskChanged(int slot, Seam::Step step);
  // The sender began pass `pass` (1, 2, ...) of task slot `slot`, or ended it.
  void PassBegan(int slot, int32_t pass);
  void PassEnded(int slot);
  // The `count`-th client of allocation `generation` of schedule `schedule` registered.
  void ClientJoined(int32_t schedule, uint64_t generation, int32_t count, std::string address);

  // A copy of the timeline of the allocation that schedule slot `schedule` holds now; nothing
  // for a slot not in use, or one with no event yet.
  std::optional<ScheduleTimeline> Timeline(int32_t schedule) const;

 private:
  // Where the span that task slot lasts is: its timeline and row, and the span's place there.
  struct TaskPlace {
    int32_t schedule = -1;
    uint64_t generation = 0;
    int32_t file_index = -1;
    int32_t round = 0;
    size_t span = kNoSpan;
  };
  static constexpr size_t kNoSpan = static_cast<size_t>(-1);

  int64_t NowMs(const ScheduleTimeline& timeline) const;
  // The timeline of allocation `generation` of `schedule`, started when this is its first
  // event; null when the slot does not hold that allocation.
  ScheduleTimeline* Live(int32_t schedule, uint64_t generation) REQUIRES(lock_);
  // Ends the span task slot `slot` lasts, if any.
  void EndSpan(int slot) REQUIRES(lock_);
  // Begins a span of `kind` for task slot `slot`, ending the one before.
  void BeginSpan(int slot, TimelineSpanKind kind, int32_t pass = 0) REQUIRES(lock_);

  const std::array<Schedule, kScheduleCount>& schedules_;
  const Clock& clock_;
  mutable Mutex lock_;
  std::array<ScheduleTimeline, kUpdateScheduleCount> timelines_ GUARDED_BY(lock_);
  std::array<TaskPlace, kTaskCount> tasks_ GUARDED_BY(lock_);
};

}  // namespace velmoran
