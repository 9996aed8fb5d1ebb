#include <signal.h>

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "log/standard_error_sink.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/service_control.h"
#include "platform/signals.h"
#include "service/command_line.h"
#include "service/installation_check.h"
#include "service/service_host.h"

namespace {

// Signals whose default action would end the service at once, losing the queued log lines.
// The settings are read at start only, so SIGHUP has nothing to reload; SIGTERM, SIGINT and
// SIGQUIT stop the service through the dispatcher.
constexpr std::array<int, 4> kIgnoredSignals = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

// The service the package installs, whose unit --check reads (/install Velmoran makes it too).
constexpr char kPackagedServiceName[] = "VelmoranMulticast";

}  // namespace

int main(int argc, char** argv) {
  using namespace velmoran;
  const std::vector<std::string> args(argv, argv + argc);
  const std::unique_ptr<ServiceControl> control = MakeServiceControl();
  const std::unique_ptr<Clock> clock = MakeSystemClock();
  const std::string app_path = GetEnvironmentVariable("APP_PATH").value_or("");
  return RunCommandLine(
      args, *control, app_path, std::cout, std::cerr,
      [&](const std::string& service_name) {
        // The log lines also go to standard error, where the journal takes them under systemd.
        // A reader of a piped standard error that goes away must not end the service.
        signal(SIGPIPE, SIG_IGN);
        // Blocked before any thread starts, and taken by a watcher that logs each one.
        BlockSignals(kIgnoredSignals);
        std::cout.flush();
        const std::unique_ptr<LogSink> echo = MakeStandardErrorSink();
        ServiceHost host(*control, *clock, service_name, GetEnvironmentVariable, ServiceOptions{},
                         echo.get());
        // Made once the host can log; a signal that came before waits for it.
        std::optional<SignalWatcher> ignored_signals;
        control->RunDispatcher(
            [&] {
              host.ServiceMain();
              ignored_signals.emplace(
                  kIgnoredSignals, [&](int signal_number) { host.SignalIgnored(signal_number); });
            },
            [&](uint32_t code) {
              // Ended first, so that no signal is logged while the log writer stops.
              if (code == kControlStop || code == kControlShutdown)
                ignored_signals.reset();
              host.ServiceCtrlHandler(code);
            });
      },
      [](const std::string& folder, bool json, std::ostream& out) {
        return CheckInstallation({.app_path = folder,
                                  .json = json,
                                  .unit_path = FindServiceUnit(kPackagedServiceName).value_or("")},
                                 out);
      });
}
