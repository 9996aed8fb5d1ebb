#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_protocol.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/unix_socket.h"
#include "state/black_list.h"
#include "state/client_registry.h"
#include "state/tables.h"
#include "state/task_manager.h"
#include "transfer/show_result.h"

namespace velmoran {

// What the administrator's commands act on: the service's tables and lists, the task manager
// that closes schedules, the recent result reports, the log, the clock and the folder the set
// paths lie in.
struct ControlContext {
  Tables& tables;
  ClientRegistry& registry;
  BlackList& black_list;
  TaskManager& task_manager;
  const ResultReport& results;
  Logger& logger;
  Clock& clock;
  const std::string& image_root;
};

// Where a command writes its answer while it runs, and waits.
class ControlAnswer {
 public:
  virtual ~ControlAnswer() = default;
  // Sends one line of the answer's text; false when the peer is gone.
  virtual bool Text(std::string_view text) = 0;
  // Lets `ms` of the clock's time pass; false, sooner, once the peer has gone or the service
  // stops.
  virtual bool Wait(int64_t ms) = 0;
};

// How a command ended: the answer's last line.
struct ControlOutcome {
  bool ok = false;
  std::string text;
};

// The commands of velmoran ctl, run for a peer that may control the service (the control
// server checked it). Each command that changes something logs a line naming the peer (user
// and process id) and what it does:
//
//   status   changes nothing;
//   close    asks the task manager to close the schedule (TaskManager::RequestClose), waits up to
//            kCloseWaitMs for it and answers with its result report's figures;
//   release  drops a given-up client from its schedule's registry (ReleaseGivenUpClient) and
//            from the black list;
//   drain    sets Tables::draining, so that no new schedule opens, and answers once no update
//            schedule is in use (a text line whenever the running ones change, and every
//            kDrainHeartbeatMs) or its time-out is over; the drain stays on either way;
//   undrain  clears it.
//
// Thread-safe: the control server runs each connection's command on a thread of its own.
class ControlCommands {
 public:
  static constexpr int64_t kCloseWaitMs = 10000;
  static constexpr int64_t kPollMs = 10;
  static constexpr int64_t kDrainPollMs = 100;
  static constexpr int64_t kDrainHeartbeatMs = 60000;

  explicit ControlCommands(ControlContext context) : context_(context) {}
  ControlCommands(const ControlCommands&) = delete;
  ControlCommands& operator=(const ControlCommands&) = delete;

  ControlOutcome Run(const ControlRequest& request, const PeerCredentials& peer,
                     ControlAnswer& answer);

  // The status summary, as status --json gives it.
  nlohmann::json Summary() const;
  // The same as lines of text, as status gives them.
  std::vector<std::string> SummaryLines() const;

 private:
  ControlOutcome Status(bool json, ControlAnswer& answer) const;
  ControlOutcome Close(int32_t s, const PeerCredentials& peer, ControlAnswer& answer);
  ControlOutcome Release(uint32_t ip, const PeerCredentials& peer);
  ControlOutcome Drain(std::optional<int64_t> timeout_seconds, const PeerCredentials& peer,
                       ControlAnswer& answer);
  ControlOutcome Undrain(const PeerCredentials& peer);

  // "set (N clients)" of each update schedule in use, "schedule S set ..."; empty when none.
  std::vector<std::string> RunningSchedules() const;
  std::string SetOf(const Schedule& schedule) const;
  void LogChange(int line, const PeerCredentials& peer, const std::string& what);

  ControlContext context_;
  mutable Mutex drain_lock_;
  std::optional<LocalTime> drain_since_ GUARDED_BY(drain_lock_);
};

}  // namespace velmoran
