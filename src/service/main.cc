#include <iostream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/service_control.h"
#include "service/command_line.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  using namespace velmoran;
  const std::vector<std::string> args(argv, argv + argc);
  const std::unique_ptr<ServiceControl> control = MakeServiceControl();
  const std::unique_ptr<Clock> clock = MakeSystemClock();
  const std::string app_path = GetEnvironmentVariable("APP_PATH").value_or("");
  return RunCommandLine(
      args, *control, app_path, std::cout, std::cerr, [&](const std::string& service_name) {
        ServiceHost host(*control, *clock, service_name, GetEnvironmentVariable);
        control->RunDispatcher([&] { host.ServiceMain(); },
                               [&](uint32_t code) { host.ServiceCtrlHandler(code); });
      });
}
