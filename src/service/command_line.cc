#include "service/command_line.h"

#include <algorithm>
#include <cstdio>

#include "platform/executable.h"
#include "platform/text.h"

namespace velmoran {

namespace {

using Error = ServiceControlResult::Error;

constexpr size_t kMaxServiceName = 99;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

bool SameOption(std::string_view given, std::string_view option) {
  return given.size() == option.size() &&
         std::equal(given.begin(), given.end(), option.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The name reaches the service manager as a unit name and on the service's command line, so
// it may hold only the characters a unit name may hold, none that a shell or the manager
// would read otherwise.
bool IsUsableServiceName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-' || ch == '.' || ch == ':';
  });
}

int Install(ServiceControl& control, const std::string& service_name,
            const std::string& app_path_of_caller, std::ostream& out, std::ostream& err) {
  out << "=> " << service_name << "\n";
  const Result<std::string> executable = ExecutablePath();
  if (!executable.ok()) {
    err << "取得失敗\n";
    return kFailed;
  }
  ServiceDefinition service{service_name, executable.value(), {"/run", service_name}, {}};
  if (!app_path_of_caller.empty())
    service.app_path = app_path_of_caller;
  const ServiceControlResult result = control.Install(service);
  if (result.error == Error::kManagerUnavailable) {
    err << "啟動 SCM 失敗\n";
    return kFailed;
  }
  if (!result.ok()) {
    err << "安裝失敗\n";
    return kFailed;
  }
  out << "Install Service success!\n";
  return 0;
}

int Uninstall(ServiceControl& control, const std::string& service_name, std::ostream& out,
              std::ostream& err) {
  const ServiceControlResult result = control.Remove(service_name);
  switch (result.error) {
    case Error::kNone:
      out << "Uninstall Service success!\n";
      return 0;
    case Error::kManagerUnavailable:
      err << "啟動 SCM 失敗\n";
      return kFailed;
    case Error::kServiceNotFound:
      err << "開啟失敗\n";
      return kFailed;
    case Error::kFailed:
      break;
  }
  err << "移除失敗\n";
  return kFailed;
}

int Start(ServiceControl& control, const std::string& service_name, std::ostream& out) {
  out << "=>1 " << service_name << "\n";
  out << "=>2 " << service_name << "\n";
  out << "=>3 " << service_name << "\n";
  const ServiceControlResult result = control.Start(service_name);
  out << "=>4 " << service_name << "\n";
  out << "=>5 " << service_name << "\n";
  out << "Service Start!\n";
  out << "=> " << service_name << "\n";
  return result.ok() ? 0 : kFailed;
}

int Stop(ServiceControl& control, const std::string& service_name, std::ostream& out) {
  const ServiceControlResult result = control.Stop(service_name);
  if (!result.ok()) {
    char text[32];
    std::snprintf(text, sizeof(text), "Stop fail %x\n", static_cast<unsigned>(result.code));
    out << text;
  }
  out << "Service Stop!\n";
  return result.ok() ? 0 : kFailed;
}

}  // namespace

int RunCommandLine(std::span<const std::string> args, ServiceControl& control,
                   const std::string& app_path_of_caller, std::ostream& out, std::ostream& err,
                   const RunService& run_service) {
  if (args.size() < 2)
    return 0;
  if (args.size() < 3) {
    err << "usage: " << args[0] << " /install|/uninstall|/start|/stop|/run NAME\n";
    return kUsage;
  }
  const std::string& option = args[1];
  const std::string service_name = args[2] + "Multicast";
  if (Utf8ToWide(service_name).size() > kMaxServiceName) {
    err << "The service name " << service_name << " is longer than " << kMaxServiceName
        << " characters.\n";
    return kUsage;
  }
  out << "=> " << service_name << "\n";

  const bool manages_service = SameOption(option, "/install") || SameOption(option, "/uninstall") ||
                               SameOption(option, "/start") || SameOption(option, "/stop");
  if (manages_service && !IsUsableServiceName(service_name)) {
    err << "The service name " << service_name
        << " may hold only letters, digits and the characters _ - . :\n";
    return kUsage;
  }
  if (SameOption(option, "/install"))
    return Install(control, service_name, app_path_of_caller, out, err);
  if (SameOption(option, "/uninstall"))
    return Uninstall(control, service_name, out, err);
  if (SameOption(option, "/start"))
    return Start(control, service_name, out);
  if (SameOption(option, "/stop"))
    return Stop(control, service_name, out);
  if (SameOption(option, "/run"))
    run_service(service_name);
  return 0;
}

}  // namespace velmoran
