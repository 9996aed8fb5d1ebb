#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran {

// The status record every service status report carries.
struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// Service states a status report gives.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Controls the dispatcher delivers to the service's control handler.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlShutdown = 5;

// What a service control request met.
struct ServiceControlResult {
  enum class Error {
    kNone,
    kManagerUnavailable,  // the service manager cannot be reached
    kServiceNotFound,     // no such service is installed
    kFailed,              // the manager refused or failed the request
  };
  ServiceControlResult(Error error_met = Error::kNone, int code_met = 0, std::string cause = {})
      : error(error_met), code(code_met), message(std::move(cause)) {}

  Error error = Error::kNone;
  int code = 0;  // the system error number or the manager command's exit status
  // The cause in one English line, for the administrator: the manager's own message, or what
  // was met (a missing unit, a file that could not be written and why). Empty on success.
  std::string message;

  bool ok() const { return error == Error::kNone; }
};

// A service to register: it runs `executable` with `arguments` as its own process, started
// automatically, with APP_PATH set to `app_path` when given, as the account `user` (root when
// not given) in the group `group` (the user's own when not given).
struct ServiceDefinition {
  std::string name;
  std::string executable;
  std::vector<std::string> arguments;
  std::optional<std::string> app_path;
  std::optional<std::string> user = std::nullopt;
  std::optional<std::string> group = std::nullopt;
};

// The system's service manager, seen from the installer side (install, remove, start, stop)
// and from the service side (the dispatcher that runs the service and delivers controls, and
// status reports). A failed request says why in its result's message. The installer calls are
// made by one thread; ReportStatus is thread-safe.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  virtual ServiceControlResult Install(const ServiceDefinition& service) = 0;
  virtual ServiceControlResult Remove(const std::string& name) = 0;
  virtual ServiceControlResult Start(const std::string& name) = 0;
  virtual ServiceControlResult Stop(const std::string& name) = 0;

  // Runs `service_main`, then delivers controls to `handler` until a stopped status has been
  // reported; returns then.
  virtual void RunDispatcher(const std::function<void()>& service_main,
                             const std::function<void(uint32_t control)>& handler) = 0;
  // False when the report could not be delivered.
  virtual bool ReportStatus(const ServiceStatus& status) = 0;
};

// What a command gave back: its exit status (-1 when it could not be run or was ended by a
// signal) and what it wrote on standard error, its line breaks made blanks, at most
// kMaxCommandMessage bytes (or, when it could not be run or was killed, why).
struct CommandResult {
  int status = 0;
  std::string message;
};
inline constexpr size_t kMaxCommandMessage = 1024;

// Runs a command (argv[0] looked up on PATH), its standard error captured, and waits for it.
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv)>;
CommandResult RunCommand(const std::vector<std::string>& argv);

// The folder below /run that the unit of the service `service_name` has systemd make for it
// (RuntimeDirectory=), where its control socket lies: the name with every character other
// than letters, digits and _ - . made '_'.
std::string RuntimeDirectoryName(const std::string& service_name);

// The unit file text for `service`: the service confined to what it uses (no capabilities, the
// file system read-only but for APP_PATH/logs, the system calls and address families of a
// network service). Fails (nothing) when the name, a path, an argument or the account holds a
// control character.
std::optional<std::string> ServiceUnitText(const ServiceDefinition& service);

// What an installed unit sets for the service: APP_PATH (from Environment=), User= and Group=,
// as systemd reads them (quotes and escapes undone, '%%' for '%', a later line over an earlier
// one); each is nothing when the unit does not set it.
struct UnitSettings {
  std::optional<std::string> app_path;
  std::optional<std::string> user;
  std::optional<std::string> group;

  bool operator==(const UnitSettings&) const = default;
};
UnitSettings ReadUnitSettings(std::string_view text);

// The unit file "<name>.service" that the service manager would load: in VELMORAN_UNIT_DIR
// alone when that is set, else the first of /etc/systemd/system (where /install writes it),
// /usr/lib/systemd/system and /lib/systemd/system (where the package puts it) that holds one.
// Nothing when there is none.
std::optional<std::string> FindServiceUnit(const std::string& name);

// systemd as the service manager: a unit file "<name>.service" in `unit_dir`, managed with
// systemctl through `systemctl`. With a runner, an install whose user or group this machine
// lacks is refused. With no runner only the unit files are written and removed (for another
// machine: the account is not looked up), and start and stop find no manager. A name holding
// '/' is refused. An install that the runner fails removes its unit file again. Status reports
// go through sd_notify; the dispatcher turns SIGTERM, SIGINT and SIGQUIT into the stop control.
std::unique_ptr<ServiceControl> MakeSystemdServiceControl(std::string unit_dir,
                                                          CommandRunner systemctl);

// The service control of this machine: systemd's system unit folder and systemctl, or, when
// VELMORAN_UNIT_DIR is set, unit files in that folder and no systemctl. With systemctl, every
// request finds no manager (kManagerUnavailable) unless the machine was booted with systemd.
std::unique_ptr<ServiceControl> MakeServiceControl();

}  // namespace velmoran
