#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "platform/service_control.h"

namespace velmoran {

// Runs the service in this process under the service manager's dispatcher, as `service_name`.
using RunService = std::function<void(const std::string& service_name)>;

// The program's command line: "<program> /install|/uninstall|/start|/stop|/run NAME", the
// option compared without regard to case; the service is NAME followed by "Multicast".
// Progress goes to `out`, errors to `err`. Returns the exit status: 0, or nonzero when the
// request failed or the command line was not usable.
int RunCommandLine(std::span<const std::string> args, ServiceControl& control,
                   const std::string& app_path_of_caller, std::ostream& out, std::ostream& err,
                   const RunService& run_service);

}  // namespace velmoran
