#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/accounts.h"
#include "platform/environment.h"
#include "platform/service_control.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace velmoran {

namespace {

using Error = ServiceControlResult::Error;

// A failed systemctl call: its own message, or, when it said nothing, its exit status.
ServiceControlResult SystemctlFailure(Error error, const std::string& subcommand,
                                      const CommandResult& result) {
  std::string message = result.message;
  if (message.empty())
    message =
        "systemctl " + subcommand + " failed with exit status " + std::to_string(result.status);
  return {error, result.status, std::move(message)};
}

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

// The words of a unit setting's value as systemd splits them: at blanks outside quotes, with
// quotes taken off, backslash escapes inside double quotes undone, and "%%" made '%'.
std::vector<std::string> UnitWords(std::string_view value) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    if (quote == 0 && (ch == ' ' || ch == '\t')) {
      if (in_word)
        words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (quote == 0 && (ch == '"' || ch == '\'')) {
      quote = ch;
    } else if (ch == quote) {
      quote = 0;
    } else if (ch == '\\' && quote == '"' && i + 1 < value.size()) {
      word += value[++i];
    } else if (ch == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      word += value[++i];
    } else {
      word += ch;
    }
  }
  if (in_word)
    words.push_back(std::move(word));
  return words;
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
      return ServiceControlResult(Error::kFailed, EINVAL,
                                  "the name " + service.name + " is no unit file name");
    const std::string path = UnitPath(service.name);
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
      return ServiceControlResult(
          Error::kFailed, EEXIST,
          "the unit file " + path + " already exists (uninstall the service first)");
    }
    // A unit for this machine's manager must name an account it has: systemd would fail every
    // start of the service. Unit files written for another machine (no runner) are not checked.
    if (systemctl_ && service.user) {
      if (const AccountLookup account = FindAccount(*service.user, service.group);
          !account.account) {
        return ServiceControlResult(Error::kFailed, ENOENT,
                                    "the service's account cannot be used: " + account.problem);
      }
    }
    const std::optional<std::string> text = ServiceUnitText(service);
    if (!text) {
      return ServiceControlResult(
          Error::kFailed, EINVAL,
          "the executable's path, an argument or APP_PATH holds a control character");
    }
    // Written beside the unit and renamed over it, so systemd never reads half a file.
    const std::string temporary = path + ".tmp";
    {
      errno = 0;
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << *text;
      file.close();
      if (!file) {
        const int error = errno != 0 ? errno : EIO;
        std::remove(temporary.c_str());
        return ServiceControlResult(Error::kFailed, error,
                                    "cannot write " + temporary + ": " + ErrorText(error));
      }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
      const int error = errno;
      std::remove(temporary.c_str());
      return ServiceControlResult(
          Error::kFailed, error,
          "cannot rename " + temporary + " to " + path + ": " + ErrorText(error));
    }
    if (!systemctl_)
      return {};
    // A failed registration takes the unit away again, so that nothing half-installed blocks
    // the next install.
    if (const CommandResult reload = systemctl_({"systemctl", "daemon-reload"});
        reload.status != 0) {
      unlink(path.c_str());
      return SystemctlFailure(Error::kFailed, "daemon-reload", reload);
    }
    if (const CommandResult enable = systemctl_({"systemctl", "enable", UnitName(service.name)});
        enable.status != 0) {
      unlink(path.c_str());
      systemctl_({"systemctl", "daemon-reload"});
      return SystemctlFailure(Error::kFailed, "enable", enable);
    }
    return {};
  }

  ServiceControlResult Remove(const std::string& name) override {
    if (const auto manager = CheckManager(); !manager.ok())
      return manager;
    if (!IsUnitFileName(name))
      return ServiceControlResult(Error::kServiceNotFound, ENOENT,
                                  "the name " + name + " is no unit file name");
    const std::string path = UnitPath(name);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      const int error = errno;
      return ServiceControlResult(
          Error::kServiceNotFound, error,
          error == ENOENT ? "the unit " + UnitName(name) + " is not installed (no " + path + ")"
                          : "cannot look at " + path + ": " + ErrorText(error));
    }
    if (systemctl_) {
      if (const CommandResult disable = systemctl_({"systemctl", "disable", UnitName(name)});
          disable.status != 0) {
        return SystemctlFailure(Error::kFailed, "disable", disable);
      }
    }
    if (unlink(path.c_str()) != 0) {
      const int error = errno;
      return ServiceControlResult(Error::kFailed, error,
                                  "cannot remove " + path + ": " + ErrorText(error));
    }
    if (systemctl_) {
      if (const CommandResult reload = systemctl_({"systemctl", "daemon-reload"});
          reload.status != 0) {
        return SystemctlFailure(Error::kFailed, "daemon-reload", reload);
      }
    }
    return {};
  }

  ServiceControlResult Start(const std::string& name) override {
    if (!systemctl_)
      return NoStarter();
    if (const auto manager = CheckManager(); !manager.ok())
      return manager;
    if (const CommandResult start = systemctl_({"systemctl", "start", UnitName(name)});
        start.status != 0) {
      return SystemctlFailure(Error::kFailed, "start", start);
    }
    return {};
  }

  ServiceControlResult Stop(const std::string& name) override {
    if (!systemctl_)
      return NoStarter();
    if (const auto manager = CheckManager(); !manager.ok())
      return manager;
    // Stopping a unit that is not running succeeds in systemd; it is a failure here.
    // is-active exits with 3 for a unit that is not active and 4 for one that does not exist.
    if (const CommandResult active =
            systemctl_({"systemctl", "is-active", "--quiet", UnitName(name)});
        active.status != 0) {
      if (active.status == 3)
        return ServiceControlResult(Error::kFailed, 3,
                                    "the unit " + UnitName(name) + " is not running");
      if (active.status == 4)
        return ServiceControlResult(Error::kFailed, 4,
                                    "the unit " + UnitName(name) + " is not installed");
      return SystemctlFailure(Error::kFailed, "is-active", active);
    }
    if (const CommandResult stop = systemctl_({"systemctl", "stop", UnitName(name)});
        stop.status != 0) {
      return SystemctlFailure(Error::kFailed, "stop", stop);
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
    // A quit asks for the end of the process: a clean stop keeps every queued log line, where
    // the default action would dump core and lose them.
    sigaddset(&stop_signals, SIGQUIT);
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
    if (stat(unit_dir_.c_str(), &info) != 0) {
      const int error = errno;
      return ServiceControlResult(
          Error::kManagerUnavailable, error,
          "the unit folder " + unit_dir_ + " cannot be used: " + ErrorText(error));
    }
    if (!S_ISDIR(info.st_mode)) {
      return ServiceControlResult(Error::kManagerUnavailable, ENOTDIR,
                                  "the unit folder " + unit_dir_ + " is not a folder");
    }
    if (systemctl_ && require_booted_ && sd_booted() <= 0) {
      return ServiceControlResult(Error::kManagerUnavailable, ENOTSUP,
                                  "this machine was not booted with systemd");
    }
    return {};
  }

  // Start and stop without systemctl: the units are files only.
  ServiceControlResult NoStarter() const {
    return ServiceControlResult(Error::kManagerUnavailable, ENOTSUP,
                                "units are only written to and removed from " + unit_dir_ +
                                    " here (VELMORAN_UNIT_DIR); nothing starts or stops them");
  }

  const std::string unit_dir_;
  const CommandRunner systemctl_;
  const bool require_booted_;
  std::atomic<bool> stopped_reported_{false};
};

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string command = argv.empty() ? std::string() : argv[0];

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return {-1, "cannot run " + command + ": " + ErrorText(errno)};
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 2 is not closed on exec; both pipe ends are.
  posix_spawn_file_actions_adddup2(&actions, write_end.fd(), STDERR_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end = UniqueFd();
  if (spawned != 0)
    return {-1, "cannot run " + command + ": " + ErrorText(spawned)};

  // Read to the end, so that a talkative command never blocks on a full pipe; keep the start.
  std::string message;
  char buffer[512];
  for (;;) {
    const ssize_t got = read(read_end.fd(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    message.append(buffer,
                   std::min(static_cast<size_t>(got),
                            kMaxCommandMessage - std::min(kMaxCommandMessage, message.size())));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return {-1, command + " could not be waited for: " + ErrorText(errno)};
  }
  // Cut at the bound without splitting a character.
  message.resize(Utf8Prefix(message, kMaxCommandMessage).size());
  for (char& ch : message) {
    if (ch == '\n' || ch == '\r' || ch == '\t')
      ch = ' ';
  }
  while (!message.empty() && message.back() == ' ')
    message.pop_back();
  if (WIFSIGNALED(status) && message.empty())
    message = command + " was ended by signal " + std::to_string(WTERMSIG(status));
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(message)};
}

std::string RuntimeDirectoryName(const std::string& service_name) {
  std::string name = service_name;
  for (char& ch : name) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '_' || ch == '-' || ch == '.')) {
      ch = '_';
    }
  }
  if (name.empty() || name == "." || name == "..")
    name = "_" + name;
  return name;
}

std::optional<std::string> ServiceUnitText(const ServiceDefinition& service) {
  for (const std::optional<std::string>& text :
       {std::optional(service.name), std::optional(service.executable), service.app_path,
        service.user, service.group}) {
    if (text && HasControlCharacter(*text))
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
      "StartLimitIntervalSec=120\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" +
      exec + "\n";
  if (service.app_path) {
    text += "Environment=" + UnitWord("APP_PATH=" + *service.app_path, false) + "\n";
  }
  if (service.user)
    text += "User=" + UnitWord(*service.user, false) + "\n";
  if (service.group)
    text += "Group=" + UnitWord(*service.group, false) + "\n";
  // Any end the manager did not ask for is restarted, a clean exit or a signal such as SIGHUP
  // included (the start limit in [Unit] gives up on one that keeps failing). The descriptor
  // limit covers the connections the intake holds (up to 512 waiting for their request, and
  // the queue to the dispatcher) with room for bursts beyond them.
  text +=
      "Restart=always\n"
      "RestartSec=2\n"
      "LimitNOFILE=65536\n"
      // The log and results files: readable by the user and its group, by no one else.
      "UMask=0027\n";
  // Confinement that keeps every feature. The service needs no privilege (its ports are above
  // 1024): it reads its settings and images below APP_PATH and writes only APP_PATH/logs.
  text +=
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "ProtectSystem=strict\n";
  if (service.app_path) {
    std::string logs = *service.app_path;
    if (!logs.ends_with('/'))
      logs += '/';
    // '-': a missing log folder leaves the service running without a log, as it does
    // unconfined, instead of failing its start.
    text += "ReadWritePaths=" + UnitWord("-" + logs + "logs", false) + "\n";
  }
  // The folder of the control socket (velmoran ctl): /run/NAME, made for the service's user and
  // group at each start (writable despite ProtectSystem) and removed when it stops; its group
  // may enter it, others not.
  text += "RuntimeDirectory=" + RuntimeDirectoryName(service.name) +
          "\n"
          "RuntimeDirectoryMode=0750\n";
  // An executable or installation folder in a home folder stays readable.
  const bool home_needed =
      IsUnderHome(service.executable) || (service.app_path && IsUnderHome(*service.app_path));
  text += home_needed ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  // /proc keeps its system files: the MAC lookup reads /proc/net/arp, the start
  // /proc/sys/fs/nr_open, the file checks /proc/self/fd; other processes are hidden.
  // The system calls are those of a network service, less the privileged ones and those that
  // change scheduling or resource limits (glibc raises the descriptor limit with prlimit64,
  // which stays allowed); a refused call fails with EPERM instead of killing the service.
  // The address families: IPv4 (requests, multicast, the status service), netlink (the
  // interface list) and the unix socket of sd_notify.
  text +=
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "PrivateMounts=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "RemoveIPC=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged @resources\n"
      "SystemCallErrorNumber=EPERM\n"
      "RestrictAddressFamilies=AF_INET AF_UNIX AF_NETLINK\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

UnitSettings ReadUnitSettings(std::string_view text) {
  UnitSettings settings;
  bool in_service = false;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
    if (line.starts_with('[')) {
      in_service = line == "[Service]";
      continue;
    }
    const size_t equals = line.find('=');
    if (!in_service || equals == std::string_view::npos)
      continue;
    const std::string_view key = line.substr(0, line.find_last_not_of(' ', equals - 1) + 1);
    const std::vector<std::string> words = UnitWords(line.substr(equals + 1));
    // An empty assignment resets what the lines before set.
    const auto single = [&]() -> std::optional<std::string> {
      return words.empty() ? std::nullopt : std::optional(words.front());
    };
    if (key == "User") {
      settings.user = single();
    } else if (key == "Group") {
      settings.group = single();
    } else if (key == "Environment") {
      if (words.empty())
        settings.app_path.reset();
      for (const std::string& word : words) {
        if (word.starts_with("APP_PATH="))
          settings.app_path = word.substr(9);
      }
    }
  }
  return settings;
}

std::optional<std::string> FindServiceUnit(const std::string& name) {
  std::vector<std::string> folders;
  if (const auto unit_dir = GetEnvironmentVariable("VELMORAN_UNIT_DIR"))
    folders = {*unit_dir};
  else
    folders = {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"};
  for (const std::string& folder : folders) {
    const std::string path = folder + "/" + name + ".service";
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      return path;
  }
  return std::nullopt;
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
