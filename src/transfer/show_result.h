#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "state/client_registry.h"
#include "state/close_reason.h"
#include "state/schedule_timeline.h"
#include "state/tables.h"
#include "transfer/result_record.h"

namespace velmoran {

// The result report of an ending update schedule: who took part, how many files went out and
// succeeded and, for the two close reasons of a schedule's own course, where the time went. It only
// reads the schedule; it changes no state but its own list of recent reports. Each report of those
// reasons, of a file changed in place and of the administrator's close is also queued as one line
// of JSON for the records file, with the set's files as sent (name, size, SHA-256) and, for a
// schedule closed by a file changed in place, that file.
//
// The task manager reaches it through the function handed to it at start-up, for example
// `[&report](int32_t schedule, CloseReason reason) { report.ShowResult(schedule, reason); }`.
// Called by the task manager's thread, just before it resets the schedule slot and removes the
// schedule's clients; the registry count takes the registry's own lock.
class ResultReport {
 public:
  static constexpr size_t kRecentReports = 10;

  // `image_root` is the folder the schedules' set paths lie in; it may be filled later, before
  // the first report.
  ResultReport(const Tables& tables, const ClientRegistry& registry, Logger& logger,
               const Clock& clock, const std::string& image_root)
      : tables_(tables),
        registry_(registry),
        logger_(logger),
        clock_(clock),
        image_root_(image_root) {}
  ResultReport(const ResultReport&) = delete;
  ResultReport& operator=(const ResultReport&) = delete;

  // Logs the report of schedule slot `schedule_index`; a slot outside the schedule table logs
  // nothing. When no task of the schedule ever ended (EndCounter 0), the schedule time runs to
  // the moment of the report.
  void ShowResult(int32_t schedule_index, CloseReason reason);

  // The last kRecentReports reports, oldest first. Thread-safe.
  std::vector<ResultRecord> Recent() const;

  // The timelines of the schedules of the last kRecentReports reports, oldest first, each as it
  // stood at its report. Thread-safe.
  std::vector<ScheduleTimeline> RecentTimelines() const;

  // The reports written since the start, by reason: finished, no response, file changed and
  // closed by the administrator. Thread-safe.
  struct Totals {
    uint64_t finished = 0;
    uint64_t no_response = 0;
    uint64_t file_changed = 0;
    uint64_t closed = 0;
  };
  Totals ReportsByReason() const;

 private:
  const Tables& tables_;
  const ClientRegistry& registry_;
  Logger& logger_;
  const Clock& clock_;
  const std::string& image_root_;

  mutable Mutex recent_lock_;
  std::deque<ResultRecord> recent_ GUARDED_BY(recent_lock_);
  std::deque<ScheduleTimeline> recent_timelines_ GUARDED_BY(recent_lock_);
  Totals totals_ GUARDED_BY(recent_lock_);
};

}  // namespace velmoran
