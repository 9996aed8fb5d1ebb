/*
 * Turns the program's arguments into one request and returns the process's exit status.
 * RunCommandLine first settles the words that need no service name (ctl, --check, --version,
 * --help), then builds the service name, checks it and hands over to one helper per option. The
 * helpers pass install, removal, start and stop to the given ServiceControl and turn its result
 * into text and a status. Progress and success lines go to `out`, the cause of a failure to `err`.
 * Nothing is kept between calls, and the service itself runs only through the `run_service`
 * callback.
 */
#include "service/command_line.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "control/control_client.h"
#include "platform/executable.h"
#include "platform/text.h"

namespace velmoran {

namespace {

using Error = ServiceControlResult::Error;

// Counts the whole service name, with the nine characters of the "Multicast" suffix: a NAME of 90
// ASCII letters gives 99 and passes, one of 91 gives 100 and is refused.
constexpr size_t kMaxServiceName = 99;
constexpr size_t kMaxAccountName = 32;
// Exit statuses: kFailed when a well-formed request could not be carried out, kUsage when the
// arguments were refused before anything was attempted.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Both texts begin with a space because they are written directly behind the program name.
constexpr char kUsageLine[] = " /install|/uninstall|/start|/stop|/run NAME";
constexpr char kInstallUsageLine[] = " /install NAME [--user USER] [--group GROUP]";

// Only `given` is folded to lower case, so `option` must be passed in lower case or it can never
// match. The sizes are compared first because this form of std::equal reads as many characters
// from `option` as `given` has.
bool SameOption(std::string_view given, std::string_view option) {
  return given.size() == option.size() &&
         std::equal(given.begin(), given.end(), option.begin(), [](char a, char b) {
           // The cast keeps bytes above 0x7F from reaching tolower as negative values, for which
           // its behaviour is undefined.
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The name reaches the service manager as a unit name and on the service's command line, so
// it may hold only the characters a unit name may hold, none that a shell or the manager
// would read otherwise.
bool IsUsableServiceName(std::string_view name) {
  // Ranges are spelled out rather than left to isalnum, so the answer doesn't depend on the locale
  // and bytes of non-ASCII letters are refused. An empty name would pass, but the caller's name
  // has at least its suffix.
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-' || ch == '.' || ch == ':';
  });
}

// A user or group name as the unit names it: the characters account names are made of, not
// starting with '-' or '.', so that neither the manager nor a shell reads it as anything else.
bool IsUsableAccountName(std::string_view name) {
  // The emptiness test must stay ahead of front(), which needs at least one character. The length
  // is in bytes: 32 pass, 33 don't.
  return !name.empty() && name.size() <= kMaxAccountName && name.front() != '-' &&
         name.front() != '.' && std::all_of(name.begin(), name.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
         });
}

// The account the unit runs the service as, from the words after "/install NAME".
struct InstallAccount {
  // Unset means the option wasn't given. A group without a user never leaves ParseInstallAccount,
  // and with both unset the service runs as root.
  std::optional<std::string> user;
  std::optional<std::string> group;
};

// Reads "--user USER" and "--group GROUP" (each at most once, a group only with a user);
// anything else is refused on `err`, so that a mistyped option never installs a root service.
std::optional<InstallAccount> ParseInstallAccount(std::span<const std::string> words,
                                                  std::ostream& err) {
  InstallAccount account;
  // Words are taken in pairs, option then name: in "--user a --group b" the options are read at 0
  // and 2, the names at 1 and 3. With no words the loop is skipped and the account comes back with
  // both fields unset, which is a valid result and not a refusal.
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& option = words[i];
    // Points at the field the option fills, so the checks below serve both options; null marks an
    // unknown word. Unlike /install itself, these options are compared in exact letter case.
    std::optional<std::string>* target = option == "--user"    ? &account.user
                                         : option == "--group" ? &account.group
                                                               : nullptr;
    if (target == nullptr) {
      err << "velmoran: /install: unknown option " << option << "\n";
      return std::nullopt;
    }
    // An option as the last word has no partner; this test has to come before words[i + 1] is
    // read.
    if (i + 1 >= words.size()) {
      err << "velmoran: /install: " << option << " needs a name\n";
      return std::nullopt;
    }
    if (target->has_value()) {
      err << "velmoran: /install: " << option << " is given twice\n";
      return std::nullopt;
    }
    const std::string& name = words[i + 1];
    // This also catches a forgotten name: in "--user --group staff" the word "--group" is taken as
    // the user's name and refused for its leading '-'.
    if (!IsUsableAccountName(name)) {
      err << "velmoran: /install: " << option << " " << name << ": a name of at most "
          << kMaxAccountName
          << " letters, digits and the characters _ - . (not first: - .) is expected\n";
      return std::nullopt;
    }
    *target = name;
  }
  // Checked after the loop, so the two options may come in either order.
  if (account.group && !account.user) {
    err << "velmoran: /install: --group needs --user\n";
    return std::nullopt;
  }
  return account;
}

// The line that says why a request of `verb` ("install", "start", ...) failed.
void PrintCause(std::ostream& err, std::string_view verb, const std::string& service_name,
                const ServiceControlResult& result) {
  err << "velmoran: cannot " << verb << " " << service_name << ": ";
  // A result without a message still yields a usable line, with the numeric code in its place.
  if (result.message.empty()) {
    err << "the service manager gave no reason (code " << result.code << ")\n";
  } else {
    err << result.message << "\n";
  }
}

void PrintHelp(const std::string& program, std::ostream& out) {
  out << "usage: " << program << kUsageLine << "\n"
      << "       " << program << kInstallUsageLine << "\n"
      << "       " << program << " --check [--json]|--version|--help\n"
      << "       " << program << " ctl [--socket PATH | --name NAME] COMMAND [ARGUMENT...]\n"
      << "\n"
      << "The option is read in any letter case; the service is called NAMEMulticast.\n"
      << "  /install NAME    write the systemd unit NAMEMulticast.service (with the APP_PATH of\n"
      << "                   this shell), reload systemd and enable the unit; the service runs\n"
      << "                   confined and without capabilities, as root unless named:\n"
      << "    --user USER    the account the service runs as\n"
      << "    --group GROUP  its group (the user's own when not given)\n"
      << "  /uninstall NAME  disable and remove the unit\n"
      << "  /start NAME      start the unit\n"
      << "  /stop NAME       stop the unit\n"
      << "  /run NAME        run the service in the foreground, as systemd does; every log line\n"
      << "                   also goes to standard error (with its priority for the journal)\n"
      << "  --check          check the installation folder named by APP_PATH (else the installed\n"
      << "                   unit's) as the service's user, without starting anything; exit\n"
      << "                   status 0 when the service would run cleanly\n"
      << "    --json         the problems and warnings as one line of JSON\n"
      << "  --version        print the version and build\n"
      << "  --help           print this text\n"
      << "  ctl COMMAND      control the running service: status, close, release, drain,\n"
      << "                   undrain (velmoran ctl --help)\n"
      << "A failed request exits with a nonzero status and says why on standard error.\n";
}

// The build stamp is the time this source file was compiled; an incremental build that leaves this
// file alone keeps the old stamp.
void PrintVersion(std::ostream& out) {
  const std::array<int, 4> version = ExecutableVersion();
  out << "velmoran " << version[0] << "." << version[1] << "." << version[2] << "." << version[3]
      << " (build " << __DATE__ << " " << __TIME__ << ")\n";
}

int Install(ServiceControl& control, const std::string& service_name, const InstallAccount& account,
            const std::string& app_path_of_caller, std::ostream& out, std::ostream& err) {
  out << "=> " << service_name << "\n";
  // The unit runs the service on this folder; without it, or relative to wherever systemd
  // starts it, the service would idle or look for its files in the wrong place.
  if (app_path_of_caller.empty() || app_path_of_caller.front() != '/') {
    err << "velmoran: cannot install " << service_name << ": "
        << (app_path_of_caller.empty() ? std::string("APP_PATH is not set")
                                       : "APP_PATH " + app_path_of_caller + " is relative")
        << "; set it to the absolute path of the installation folder (APP_PATH=/srv/velmoran)\n";
    return kFailed;
  }
  const Result<std::string> executable = ExecutablePath();
  if (!executable.ok()) {
    err << "取得失敗\n";
    // No ServiceControl call was made here, so a result is put together by hand to give this
    // failure the same cause line as the others.
    PrintCause(err, "install", service_name,
               {Error::kFailed, executable.error(),
                "cannot find the path of this executable: " + ErrorText(executable.error())});
    return kFailed;
  }
  // The executable's own path and the /run arguments become what the unit starts; the account
  // fields are passed on unset when the options were not given.
  const ServiceDefinition service{service_name,       executable.value(), {"/run", service_name},
                                  app_path_of_caller, account.user,       account.group};
  const ServiceControlResult result = control.Install(service);
  if (result.ok()) {
    out << "Install Service success!\n";
    return 0;
  }
  // The first line tells an unreachable service manager from any other failed install; PrintCause
  // adds the detail.
  err << (result.error == Error::kManagerUnavailable ? "啟動 SCM 失敗\n" : "安裝失敗\n");
  PrintCause(err, "install", service_name, result);
  return kFailed;
}

int Uninstall(ServiceControl& control, const std::string& service_name, std::ostream& out,
              std::ostream& err) {
  const ServiceControlResult result = control.Remove(service_name);
  // Success returns from inside the switch; the failures only pick their first line and break to
  // the shared cause line and status below.
  switch (result.error) {
    case Error::kNone:
      out << "Uninstall Service success!\n";
      return 0;
    case Error::kManagerUnavailable:
      err << "啟動 SCM 失敗\n";
      break;
    case Error::kServiceNotFound:
      err << "開啟失敗\n";
      break;
    case Error::kFailed:
      err << "移除失敗\n";
      break;
  }
  PrintCause(err, "uninstall", service_name, result);
  return kFailed;
}

int Start(ServiceControl& control, const std::string& service_name, std::ostream& out,
          std::ostream& err) {
  out << "=>1 " << service_name << "\n";
  out << "=>2 " << service_name << "\n";
  out << "=>3 " << service_name << "\n";
  // The request is made between the third and fourth progress lines. The lines after it are
  // printed whatever the result, so the exit status and the line on `err` are what tell a caller
  // of a failure.
  const ServiceControlResult result = control.Start(service_name);
  out << "=>4 " << service_name << "\n";
  out << "=>5 " << service_name << "\n";
  out << "Service Start!\n";
  out << "=> " << service_name << "\n";
  if (result.ok())
    return 0;
  PrintCause(err, "start", service_name, result);
  return kFailed;
}

int Stop(ServiceControl& control, const std::string& service_name, std::ostream& out,
         std::ostream& err) {
  const ServiceControlResult result = control.Stop(service_name);
  if (!result.ok()) {
    char text[32];
    // The code is printed in hexadecimal, so 26 appears as "Stop fail 1a", while PrintCause writes
    // codes in decimal. The text with eight digits, newline and NUL takes 20 bytes of the 32.
    std::snprintf(text, sizeof(text), "Stop fail %x\n", static_cast<unsigned>(result.code));
    out << text;
  }
  out << "Service Stop!\n";
  if (result.ok())
    return 0;
  PrintCause(err, "stop", service_name, result);
  return kFailed;
}

}  // namespace

// `args` starts with the program name, as argv does. The order of the tests matters: each later
// step relies on the argument count checked before it.
int RunCommandLine(std::span<const std::string> args, ServiceControl& control,
                   const std::string& app_path_of_caller, std::ostream& out, std::ostream& err,
                   const RunService& run_service,
                   const CheckInstallationFunction& check_installation) {
  if (args.size() < 2)
    return 0;
  const std::string& option = args[1];
  // The running service's control socket: velmoran ctl COMMAND ...
  if (option == "ctl")
    return RunControlCommand(args.subspan(2), app_path_of_caller, out, err);
  if (option == "--check" || option == "--version" || option == "--help") {
    // True only for exactly "--check --json". A further word makes it false, so the next test
    // refuses the line instead of ignoring the surplus.
    const bool json = option == "--check" && args.size() == 3 && args[2] == "--json";
    if (args.size() > 2 && !json) {
      err << "velmoran: " << option << " takes no NAME"
          << (option == "--check" ? " (only --json)" : "") << "\n";
      return kUsage;
    }
    if (option == "--check")
      return check_installation(app_path_of_caller, json, out);
    if (option == "--version") {
      PrintVersion(out);
    } else {
      PrintHelp(args[0], out);
    }
    return 0;
  }
  // From here on a NAME is required, and args[2] and args.subspan(3) below rely on this test.
  if (args.size() < 3) {
    err << "usage: " << args[0] << kUsageLine << "\n"
        << "       " << args[0] << kInstallUsageLine << "\n"
        << "       " << args[0] << " --check [--json]|--version|--help\n";
    return kUsage;
  }
  const std::string service_name = args[2] + "Multicast";
  // The length is measured on the converted text rather than on the UTF-8 bytes, so a letter that
  // takes several bytes isn't counted once per byte.
  if (Utf8ToWide(service_name).size() > kMaxServiceName) {
    err << "The service name " << service_name << " is longer than " << kMaxServiceName
        << " characters.\n";
    return kUsage;
  }
  out << "=> " << service_name << "\n";

  // Only the four requests that go to the service manager need a name made of unit name
  // characters; /run is held to the length limit alone.
  const bool manages_service = SameOption(option, "/install") || SameOption(option, "/uninstall") ||
                               SameOption(option, "/start") || SameOption(option, "/stop");
  if (manages_service && !IsUsableServiceName(service_name)) {
    err << "The service name " << service_name
        << " may hold only letters, digits and the characters _ - . :\n";
    return kUsage;
  }
  if (SameOption(option, "/install")) {
    // With just "/install NAME" the subspan is empty and the account has no user. A refused option
    // has already been explained on `err`, so only the status is left to return.
    const std::optional<InstallAccount> account = ParseInstallAccount(args.subspan(3), err);
    if (!account)
      return kUsage;
    return Install(control, service_name, *account, app_path_of_caller, out, err);
  }
  if (SameOption(option, "/uninstall"))
    return Uninstall(control, service_name, out, err);
  if (SameOption(option, "/start"))
    return Start(control, service_name, out, err);
  if (SameOption(option, "/stop"))
    return Stop(control, service_name, out, err);
  if (SameOption(option, "/run")) {
    // The callback's outcome is not looked at here: once it returns, the status is 0.
    run_service(service_name);
  } else {
    err << "velmoran: " << option << " is no option; the options are" << kUsageLine
        << " and --check|--version|--help\n";
  }
  return 0;
}

}  // namespace velmoran
