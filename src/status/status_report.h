#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "state/black_list.h"
#include "state/client_registry.h"
#include "state/tables.h"
#include "transfer/show_result.h"

namespace velmoran {

// When and as what the service started.
struct ServiceStart {
  std::string version;
  LocalTime time;
  int64_t counter = 0;
};

// What the status service shows: a snapshot of the tables, the registry, the black list, the
// recent result reports and the running totals, taken under their own atomics and locks. Taking
// one changes nothing; every lock it takes is held only for a short copy.
//
// Thread-safe once the service's start-up has filled the settings, the image root and `start`.
class StatusReport {
 public:
  StatusReport(Tables& tables, const ClientRegistry& registry, const BlackList& black_list,
               const Settings& settings, const Clock& clock, const Logger& logger,
               const ResultReport& results, const std::string& image_root,
               const ServiceStart& start)
      : tables_(tables),
        registry_(registry),
        black_list_(black_list),
        settings_(settings),
        clock_(clock),
        logger_(logger),
        results_(results),
        image_root_(image_root),
        start_(start) {}

  // The document GET /api/status serves.
  nlohmann::json Snapshot() const;
  // The document GET /api/clients serves: every client of update schedule `schedule` (of every
  // running one, and the latest served alone, when none is given; of those served alone for
  // 10 and 11), each with where it stands.
  nlohmann::json Clients(std::optional<int32_t> schedule) const;

  // The SVG drawing of the timeline GET /timeline/KEY.svg serves: KEY "N" for the allocation
  // schedule N holds now, "N-G" for its allocation G while it runs or while it is among the
  // recent reports. Nothing when there is no such timeline.
  std::optional<std::string> TimelineDrawing(std::string_view key) const;

 private:
  // One client as the status shows it; `node` is its registry entry, when it has one.
  nlohmann::json ClientStateJson(const ClientState& state, const ClientNode* node) const;
  // The latest clients served alone, oldest first.
  nlohmann::json AloneClientsJson() const;
  // The registered clients of update schedule `schedule`, in registration order.
  nlohmann::json ScheduleClientsJson(int32_t schedule, const std::vector<ClientNode>& nodes) const;
  nlohmann::json TaskJson(int slot) const;
  // The timeline of the allocation schedule `index` holds now, with its set path.
  std::optional<ScheduleTimeline> RunningTimeline(int32_t index) const;
  // The recorded warnings, then one for the log file when it cannot be written or lost lines.
  nlohmann::json WarningsJson() const;
  // The pace the schedule's transfers send at; before its first, the configured one.
  SchedulePace PaceOf(const Schedule& schedule) const;

  Tables& tables_;
  const ClientRegistry& registry_;
  const BlackList& black_list_;
  const Settings& settings_;
  const Clock& clock_;
  const Logger& logger_;
  const ResultReport& results_;
  const std::string& image_root_;
  const ServiceStart& start_;
};

// The Prometheus text exposition of a snapshot: the running totals, and the tasks, schedules
// and clients as they stand.
std::string MetricsText(const nlohmann::json& snapshot);

}  // namespace velmoran
