#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "platform/service_control.h"

namespace velmoran {

// Runs the service in this process under the service manager's dispatcher, as `service_name`.
using RunService = std::function<void(const std::string& service_name)>;
// Checks the installation folder `app_path` (empty: the installed service's), printing what it
// found to `out`, as one line of JSON when `json`; returns the exit status (CheckInstallation).
using CheckInstallationFunction =
    std::function<int(const std::string& app_path, bool json, std::ostream& out)>;

// The program's command line: "<program> /install|/uninstall|/start|/stop|/run NAME", the
// option compared without regard to case, the service being NAME followed by "Multicast", and
// "/install" taking "--user USER" and "--group GROUP" after NAME for the account of the unit;
// or "<program> --check [--json]|--version|--help", or "<program> ctl ..." (RunControlCommand).
// Progress goes to `out`, errors to `err`; a request the service manager fails adds one English
// line on `err` that gives the cause. Returns the exit status: 0, or nonzero when the request
// failed or the command line was not usable.
int RunCommandLine(std::span<const std::string> args, ServiceControl& control,
                   const std::string& app_path_of_caller, std::ostream& out, std::ostream& err,
                   const RunService& run_service,
                   const CheckInstallationFunction& check_installation);

}  // namespace velmoran
