#pragma once

#include <string>
#include <vector>

#include "platform/neighbour_table.h"
#include "status/status_report.h"
#include "support/log_capture.h"

namespace velmoran::testing {

class NoNeighbours final : public NeighbourTable {
 public:
  std::optional<NeighbourRow> Find(uint32_t) const override { return std::nullopt; }
};

// What a status report reads, empty, on a fake clock: the tests fill in the state they need.
struct StatusState {
  LogCapture log;
  Tables tables{log.clock()};
  Settings settings = Settings::BuiltIn();
  BlackList black_list{log.logger()};
  NoNeighbours neighbours;
  ClientRegistry registry{tables, settings, log.logger(), black_list, neighbours};
  std::string image_root = "/opt/velmoran";
  ResultReport results{tables, registry, log.logger(), log.clock(), image_root};
  ServiceStart start{"1.2.3.4", log.clock().LocalNow(), log.clock().Counter()};
  StatusReport report{tables,       registry, black_list, settings, log.clock(),
                      log.logger(), results,  image_root, start};
};

}  // namespace velmoran::testing
