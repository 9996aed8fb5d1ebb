#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/service_control.h"

extern char** environ;

namespace velmoran {

namespace {

using Error = ServiceControlResult::Error;

bool HasControlCharacter(const std::string& text) {
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
      return true;
  }
  return false;
}

// `text` with '%' doubled, so that systemd does not read it as a specifier.
std::string EscapeSpecifiers(const std::string& text) {
  std::string escaped;
  for (const char ch : text) {
    escaped += ch;
    if (ch == '%')
      escaped += '%';
  }
  return escaped;
}

// One word of a unit file line, with what systemd would otherwise expand or split escaped:
// '%' specifiers, '$' variables, and quotes and backslashes inside the quoted form.
std::string UnitWord(const std::string& word, bool in_exec) {
  bool quote = word.empty();
  std::string escaped;
  for (const char ch : word) {
    if (ch == '%') {
      escaped += "%%";
    } else if (ch == '$' && in_exec) {
      escaped += "$$";
    } else if (ch == '"' || ch == '\\') {
      escaped += '\\';
      escaped += ch;
      quote = true;
    } else {
      if (ch == ' ' || ch == '\t' || ch == '\'' || ch == ';')
        quote = true;
      escaped += ch;
    }
  }
  return quote ? '"' + escaped + '"' : escaped;
}

// Whether `path` is /home, /root or /run/user or lies below one of them: the folders that
// ProtectHome=yes hides from the service.
bool IsUnderHome(const std::string& path) {
  for (const std::string_view folder : {"/home", "/root", "/run/user"}) {
    if (path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// A name that cannot leave the unit folder as part of a file name.
bool IsUnitFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos;
}

class SystemdServiceControl final : public ServiceControl {
 public:
  // `require_booted`: with a runner, the manager is only available when the machine was booted
  // with systemd.
  SystemdServiceControl(std::string unit_dir, CommandRunner systemctl, bool require_booted)
      : unit_dir_(std::move(unit_dir)),
        systemctl_(std::move(systemctl)),
        require_booted_(require_booted) {}

  ServiceControlResult Install(const ServiceDefinition& service) override {
    if (const auto manager = CheckManager(); !manager.ok())
      return manager;
    if (!IsUnitFileName(service.name))
      return {Error::kFailed, EINVAL};
    const std::string path = UnitPath(service.name);
    struct stat info {};
    if (stat(path.c_str(), &info) == 0)
      return {Error::kFailed, EEXIST};
    const std::optional<std::string> text = ServiceUnitText(service);
    if (!text)
      return {Error::kFailed, EINVAL};
    // Written beside the unit and renamed over it, so systemd never reads half a file.
    const std::string temporary = path + ".tmp";
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << *text;
      file.close();
      if (!file) {
        const int error = errno != 0 ? errno : EIO;
        std::remove(temporary.c_str());
        return {Error::kFailed, error};
      }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
      const int error = errno;
      std::remove(temporary.c_str());
      return {Error::kFailed, error};
    }
    if (!systemctl_)
      return {};
    // A failed registration takes the unit away again, so that nothing half-installed blocks
    // the next install.
    if (const int status = systemctl_({"systemctl", "daemon-reload"}); status != 0) {
      unlink(path.c_str());
      return {Error::kFailed, status};
    }
    if (const int status = systemctl_({"systemctl", "enable", UnitName(service.name)});
        status != 0) {
      unlink(path.c_str());
      systemctl_({"systemctl", "daemon-reload"});
      return {Error::kFailed, status};
    }
    return {};
  }

  ServiceControlResult Remove(const std::string& name) override {
    if (const auto manager = CheckManager(); !manager.ok())
      return manager;
    if (!IsUnitFileName(name))
      return {Error::kServiceNotFound, ENOENT};
    const std::string path = UnitPath(name);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
      return {Error::kServiceNotFound, errno};
    if (systemctl_) {
      if (const int status = systemctl_({"systemctl", "disable", UnitName(name)}); status != 0) {
        return {Error::kFailed, status};
      }
    }
    if (unlink(path.c_str()) != 0)
      return {Error::kFailed, errno};
    if (systemctl_) {
      if (const int status = systemctl_({"systemctl", "daemon-reload"}); status != 0) {
        return {Error::kFailed, status};
      }
    }
    return {};
  }

  ServiceControlResult Start(const std::string& name) override {
    if (!systemctl_)
      return {Error::kManagerUnavailable, ENOTSUP};
    if (const auto manager = CheckManager(); !manager.ok())
      return manager;
    if (const int status = systemctl_({"systemctl", "start", UnitName(name)}); status != 0) {
      return {Error::kFailed, status};
    }
    return {};
  }

  ServiceControlResult Stop(const std::string& name) override {
    if (!systemctl_)
      return {Error::kManagerUnavailable, ENOTSUP};
    if (const auto manager = CheckManager(); !manager.ok())
      return manager;
    // Stopping a unit that is not running succeeds in systemd; it is a failure here.
    if (const int status = systemctl_({"systemctl", "is-active", "--quiet", UnitName(name)});
        status != 0) {
      return {Error::kFailed, status};
    }
    if (const int status = systemctl_({"systemctl", "stop", UnitName(name)}); status != 0) {
      return {Error::kFailed, status};
    }
    return {};
  }

  void RunDispatcher(const std::function<void()>& service_main,
                     const std::function<void(uint32_t)>& handler) override {
    // Blocked before any thread starts, so every thread inherits the mask and the signals wait
    // here for sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    service_main();
    while (!stopped_reported_) {
      int signal_number = 0;
      if (sigwait(&stop_signals, &signal_number) == 0)
        handler(kControlStop);
    }
  }

  bool ReportStatus(const ServiceStatus& status) override {
    const char* message = nullptr;
    switch (status.current_state) {
      case kServiceRunning:
        message = "READY=1";
        break;
      case kServiceStopPending:
        message = "STOPPING=1";
        break;
      case kServiceStopped:
        stopped_reported_ = true;
        break;
      default:
        break;
    }
    // sd_notify is a no-op (0) when the process was not started by systemd.
    return message == nullptr || sd_notify(0, message) >= 0;
  }

 private:
  static std::string UnitName(const std::string& name) { return name + ".service"; }
  std::string UnitPath(const std::string& name) const { return unit_dir_ + "/" + UnitName(name); }

  ServiceControlResult CheckManager() const {
    struct stat info {};
    if (stat(unit_dir_.c_str(), &info) != 0)
      return {Error::kManagerUnavailable, errno};
    if (!S_ISDIR(info.st_mode))
      return {Error::kManagerUnavailable, ENOTDIR};
    if (systemctl_ && require_booted_ && sd_booted() <= 0) {
      return {Error::kManagerUnavailable, ENOTSUP};
    }
    return {};
  }

  const std::string unit_dir_;
  const CommandRunner systemctl_;
  const bool require_booted_;
  std::atomic<bool> stopped_reported_{false};
};

}  // namespace

int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0)
    return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> ServiceUnitText(const ServiceDefinition& service) {
  if (HasControlCharacter(service.name) || HasControlCharacter(service.executable) ||
      (service.app_path && HasControlCharacter(*service.app_path))) {
    return std::nullopt;
  }
  std::string exec = UnitWord(service.executable, true);
  for (const std::string& argument : service.arguments) {
    if (HasControlCharacter(argument))
      return std::nullopt;
    exec += ' ' + UnitWord(argument, true);
  }
  std::string text =
      "[Unit]\n"
      "Description=Velmoran multicast image service (" +
      EscapeSpecifiers(service.name) +
      ")\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" +
      exec + "\n";
  if (service.app_path) {
    text += "Environment=" + UnitWord("APP_PATH=" + *service.app_path, false) + "\n";
  }
  // Hardening that keeps every feature: the service reads its settings and images below
  // APP_PATH, writes only APP_PATH/logs, and uses IPv4 sockets (requests, multicast, status),
  // netlink (the interface list) and the unix socket of sd_notify.
  text +=
      "Restart=on-failure\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n";
  if (service.app_path) {
    std::string logs = *service.app_path;
    if (!logs.ends_with('/'))
      logs += '/';
    // '-': a missing log folder leaves the service running without a log, as it does
    // unconfined, instead of failing its start.
    text += "ReadWritePaths=" + UnitWord("-" + logs + "logs", false) + "\n";
  }
  // An executable or installation folder in a home folder stays readable.
  const bool home_needed =
      IsUnderHome(service.executable) || (service.app_path && IsUnderHome(*service.app_path));
  text += home_needed ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  text +=
      "PrivateTmp=yes\n"
      "RestrictAddressFamilies=AF_INET AF_UNIX AF_NETLINK\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

std::unique_ptr<ServiceControl> MakeSystemdServiceControl(std::string unit_dir,
                                                          CommandRunner systemctl) {
  return std::make_unique<SystemdServiceControl>(std::move(unit_dir), std::move(systemctl),
                                                 /*require_booted=*/false);
}

std::unique_ptr<ServiceControl> MakeServiceControl() {
  if (const auto unit_dir = GetEnvironmentVariable("VELMORAN_UNIT_DIR")) {
    return MakeSystemdServiceControl(*unit_dir, nullptr);
  }
  return std::make_unique<SystemdServiceControl>("/etc/systemd/system", RunCommand,
                                                 /*require_booted=*/true);
}

}  // namespace velmoran
