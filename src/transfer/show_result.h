#pragma once

#include <cstdint>

#include "log/logger.h"
#include "platform/clock.h"
#include "state/client_registry.h"
#include "state/tables.h"

namespace velmoran {

// ShowResult close reasons for which the report ends with its time summary.
inline constexpr int32_t kResultFinished = 0;    // the schedule's last file was done
inline constexpr int32_t kResultNoResponse = 2;  // its no-response countdown ran out

// The result report of an ending update schedule: who took part, how many files went out and
// succeeded and, for the reasons above, where the time went. It only reads; it changes no
// state.
//
// The task manager reaches it through the function handed to it at start-up, for example
// `[&report](int32_t schedule, int32_t reason) { report.ShowResult(schedule, reason); }`.
// Called by the task manager's thread, just before it resets the schedule slot and removes the
// schedule's clients; the registry count takes the registry's own lock.
class ResultReport {
 public:
  ResultReport(const Tables& tables, const ClientRegistry& registry, Logger& logger,
               const Clock& clock)
      : tables_(tables), registry_(registry), logger_(logger), clock_(clock) {}
  ResultReport(const ResultReport&) = delete;
  ResultReport& operator=(const ResultReport&) = delete;

  // Logs the report of schedule slot `schedule_index`; a slot outside the schedule table logs
  // nothing. When no task of the schedule ever ended (EndCounter 0), the schedule time runs to
  // the moment of the report.
  void ShowResult(int32_t schedule_index, int32_t reason) const;

 private:
  const Tables& tables_;
  const ClientRegistry& registry_;
  Logger& logger_;
  const Clock& clock_;
};

}  // namespace velmoran
