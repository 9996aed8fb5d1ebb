#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace velmoran {

// Exit statuses of velmoran ctl.
inline constexpr int kControlDone = 0;
inline constexpr int kControlRefused = 1;      // the service refused the command, or it failed
inline constexpr int kControlUsage = 2;        // the command line was not usable
inline constexpr int kControlUnreachable = 3;  // no service answered, or it gave no answer

// The service name `/install NAME` gives a service: NAME followed by "Multicast".
inline constexpr char kServiceNameSuffix[] = "Multicast";
inline constexpr char kDefaultInstallName[] = "Velmoran";

// Where velmoran ctl looks for the control socket without --socket: `--name NAME`'s unit
// folder /run/NAMEMulticast/control.sock; else APP_PATH/run/control.sock when `app_path` is
// set and that file exists (`exists`); else /run/VelmoranMulticast/control.sock, the packaged
// unit's.
std::string DefaultControlSocket(const std::optional<std::string>& install_name,
                                 const std::string& app_path,
                                 const std::function<bool(const std::string&)>& exists);

// `velmoran ctl [--socket PATH | --name NAME] COMMAND [ARGUMENT...]`, `words` being what follows
// "ctl": sends the command to the service's control socket, prints the answer's text on `out`
// as it comes and its last line on `out` (done) or `err` (refused, with the reason); `--help`
// prints the usage. `app_path` is the caller's APP_PATH. Returns the exit status.
int RunControlCommand(std::span<const std::string> words, const std::string& app_path,
                      std::ostream& out, std::ostream& err);

}  // namespace velmoran
