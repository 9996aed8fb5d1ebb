#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "log/standard_error_sink.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/service_control.h"
#include "service/command_line.h"
#include "service/installation_check.h"
#include "service/service_host.h"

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
        std::cout.flush();
        const std::unique_ptr<LogSink> echo = MakeStandardErrorSink();
        ServiceHost host(*control, *clock, service_name, GetEnvironmentVariable, ServiceOptions{},
                         echo.get());
        control->RunDispatcher([&] { host.ServiceMain(); },
                               [&](uint32_t code) { host.ServiceCtrlHandler(code); });
      },
      CheckInstallation);
}
