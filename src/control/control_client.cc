/*
 * Turns the words after "ctl" into one request on the service's local socket and relays the
 * answer, ending in an exit status. Options are read first and ParseControlWords then checks the
 * command, so a usage error is reported before a connection is tried. The socket path comes from
 * --socket or from DefaultControlSocket, and ConnectFailure words a connection that fails. Once
 * the request line is sent, ReadAnswer prints text lines as they arrive until a closing line, an
 * error or too long a silence ends it. The code keeps no state between calls.
 */
#include "control/control_client.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <variant>
#include <vector>

#include "control/control_commands.h"
#include "control/control_protocol.h"
#include "control/control_server.h"
#include "platform/service_control.h"
#include "platform/text.h"
#include "platform/unix_socket.h"

namespace velmoran {

namespace {

// How long the client waits for the next line of an answer: a drain sends one at least every
// ControlCommands::kDrainHeartbeatMs while it waits.
constexpr int kAnswerIdleMs = 30000;
// The heartbeat interval plus 30 seconds of slack, so that a heartbeat arriving somewhat late does
// not end a drain that is still waiting.
constexpr int kDrainIdleMs = static_cast<int>(ControlCommands::kDrainHeartbeatMs) + 30000;
constexpr int kSendMs = 5000;

// Heads the help text and follows the reason of each usage error.
constexpr char kUsage[] = "usage: velmoran ctl [--socket PATH | --name NAME] COMMAND [ARGUMENT...]";

void PrintHelp(std::ostream& out) {
  out << kUsage << "\n"
      << "\n"
      << "Controls the running service through its control socket. Root, the service's user and\n"
      << "the members of its group may; anyone else gets nothing.\n"
      << "\n"
      << "Commands:\n"
      << kControlCommandsHelp << "\n"
      << "Options (before the command):\n"
      << "  --socket PATH  the control socket to use\n"
      << "  --name NAME    the socket of the service installed as NAME (/install NAME):\n"
      << "                 /run/NAMEMulticast/control.sock\n"
      << "Without them: APP_PATH/run/control.sock when APP_PATH is set and the service runs\n"
      << "there by hand (velmoran /run), else /run/VelmoranMulticast/control.sock (the unit's).\n"
      << "\n"
      << "Exit status: 0 done; 1 refused or failed (the reason on standard error); 2 a usage\n"
      << "error; 3 no service could be reached, or it gave no answer.\n";
}

// Uses lstat, so a symbolic link does not count, even one that leads to a socket. Any failure, a
// denied folder included, reads as "not there", and DefaultControlSocket then falls back to the
// unit's path.
bool SocketExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Why the connection to `path` failed, for the administrator.
std::string ConnectFailure(const std::string& path, int error) {
  const std::string prefix = "cannot reach the service at " + path + ": ";
  switch (error) {
    case ENOENT:
      return prefix +
             "no such socket (is the service running? --socket PATH or --name NAME names "
             "another)";
    // A socket file outlives the process that bound it unless it is removed, so the path can exist
    // with nobody behind it.
    case ECONNREFUSED:
      return prefix + "nothing listens there (the service is not running)";
    case EACCES:
    case EPERM:
      return prefix + ErrorText(error) +
             " (only root, the service's user and the members of its group may control it)";
    // On Linux a non-blocking connect to a local socket gives EAGAIN when the listener's queue is
    // full: a service is there, and a later try may get through.
    case EAGAIN:
      return prefix + "it is busy; try again";
    case ENAMETOOLONG:
      return prefix + "the path is longer than " + std::to_string(kMaxLocalSocketPath) + " bytes";
    default:
      return prefix + ErrorText(error);
  }
}

// Reads the answer, printing it as it comes; returns the exit status.
int ReadAnswer(LocalConnection& connection, int idle_ms, std::ostream& out, std::ostream& err) {
  // Bytes received but not yet taken as a line: one receive may bring several lines or only part
  // of one.
  std::string pending;
  size_t total = 0;
  // Set once a complete line has come; with `pending` it tells a connection closed without a word
  // from an answer that broke off.
  bool any = false;
  std::array<char, 4096> buffer{};
  for (;;) {
    size_t line_end = 0;
    // Takes every complete line before reading again: "a\nb\nc" yields "a" and "b" and leaves "c"
    // for the next receive to complete.
    while ((line_end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, line_end);
      pending.erase(0, line_end + 1);
      any = true;
      const AnswerLine answer = ParseAnswerLine(line);
      switch (answer.kind) {
        case AnswerLine::Kind::kText:
          out << answer.text << "\n";
          // Flushed line by line so that the progress of a long drain shows at once, even when
          // `out` is buffered.
          out.flush();
          break;
        // A closing line ends the reading; whatever might follow it is ignored. Without text it
        // prints nothing and the exit status alone tells the result.
        case AnswerLine::Kind::kOk:
          if (!answer.text.empty())
            out << answer.text << "\n";
          return kControlDone;
        case AnswerLine::Kind::kError:
          err << "velmoran ctl: " << (answer.text.empty() ? "refused" : answer.text) << "\n";
          return kControlRefused;
        case AnswerLine::Kind::kInvalid:
          err << "velmoran ctl: the service's answer is not understood: \"" << Utf8Prefix(line, 80)
              << "\"\n";
          return kControlUnreachable;
      }
    }
    // At this point `pending` holds no line break, so its size is that of one unfinished line,
    // while `total` counts all bytes received. Together they bound the memory and the output a
    // runaway answer can take.
    if (pending.size() > kMaxControlAnswerLineBytes || total > kMaxControlAnswerBytes) {
      err << "velmoran ctl: the service's answer is longer than this client reads\n";
      return kControlUnreachable;
    }
    // The wait starts anew after each receive: it limits the silence between pieces, not the
    // length of the whole answer.
    if (!connection.WaitReadable(idle_ms)) {
      err << "velmoran ctl: the service sent nothing for " << idle_ms / 1000
          << " seconds; given up\n";
      return kControlUnreachable;
    }
    const Result<size_t> got = connection.Receive(buffer);
    // Readable was reported but no data was there; this is no failure, so the wait is repeated.
    if (!got.ok() && got.error() == EAGAIN)
      continue;
    // Zero bytes mean the service closed its end. A closing line would have returned above, so any
    // end seen here came too early.
    if (!got.ok() || got.value() == 0) {
      if (!any && pending.empty()) {
        err << "velmoran ctl: the service closed the connection without an answer: this user "
               "may not control it (only root, the service's user and the members of its group "
               "may)\n";
      } else {
        err << "velmoran ctl: the service's answer broke off"
            << (got.ok() ? std::string() : ": " + ErrorText(got.error())) << "\n";
      }
      return kControlUnreachable;
    }
    total += got.value();
    pending.append(buffer.data(), got.value());
  }
}

}  // namespace

// Only the APP_PATH socket is tested with `exists`. The unit's path is returned untested, so a
// service that is not running shows up later as a failed connection with its own message.
std::string DefaultControlSocket(const std::optional<std::string>& install_name,
                                 const std::string& app_path,
                                 const std::function<bool(const std::string&)>& exists) {
  const auto unit_socket = [](const std::string& name) {
    return "/run/" + RuntimeDirectoryName(name + kServiceNameSuffix) + "/" + kControlSocketName;
  };
  // A given name settles the path: APP_PATH is not looked at, even when a service run by hand has
  // its socket there.
  if (install_name)
    return unit_socket(*install_name);
  if (!app_path.empty()) {
    const std::string by_hand = ControlSocketPath(std::nullopt, app_path);
    if (exists(by_hand))
      return by_hand;
  }
  return unit_socket(kDefaultInstallName);
}

int RunControlCommand(std::span<const std::string> words, const std::string& app_path,
                      std::ostream& out, std::ostream& err) {
  std::optional<std::string> socket;
  std::optional<std::string> name;
  size_t at = 0;
  // Options end at the first word without a leading "--"; words after the command, with or without
  // dashes, are left to ParseControlWords.
  for (; at < words.size() && words[at].starts_with("--"); ++at) {
    const std::string& option = words[at];
    if (option == "--help") {
      PrintHelp(out);
      return kControlDone;
    }
    // Points at the variable the option fills, so both options share the checks below; null marks
    // an unknown option.
    std::optional<std::string>* target = option == "--socket" ? &socket
                                         : option == "--name" ? &name
                                                              : nullptr;
    if (target == nullptr) {
      err << "velmoran ctl: unknown option " << option << "\n" << kUsage << "\n";
      return kControlUsage;
    }
    // An empty value counts as a missing one, so --name "" is refused instead of naming a service
    // without a name.
    if (at + 1 >= words.size() || words[at + 1].empty()) {
      err << "velmoran ctl: " << option << " needs a value\n" << kUsage << "\n";
      return kControlUsage;
    }
    // Refuses the same option given twice as well as both together: in "--socket a --name b" the
    // second option finds `socket` set and stops there.
    if (target->has_value() || (socket && name) || (option == "--name" && socket) ||
        (option == "--socket" && name)) {
      err << "velmoran ctl: give one of --socket and --name, once\n" << kUsage << "\n";
      return kControlUsage;
    }
    *target = words[++at];
  }
  // Views into `words`, without copies; the caller's strings must stay in place while they are
  // used.
  std::vector<std::string_view> command(words.begin() + static_cast<std::ptrdiff_t>(at),
                                        words.end());
  // Help is answered here, without a connection, so it works when no service runs.
  if (command.size() == 1 && command.front() == "help") {
    PrintHelp(out);
    return kControlDone;
  }
  const std::variant<ControlRequest, std::string> parsed = ParseControlWords(command);
  if (const std::string* error = std::get_if<std::string>(&parsed)) {
    err << "velmoran ctl: " << *error << "\n" << kUsage << " (velmoran ctl --help lists them)\n";
    return kControlUsage;
  }
  const ControlRequest& request = std::get<ControlRequest>(parsed);
  // A --socket path is used as given, without an existence test; a wrong one is reported by the
  // connection attempt.
  const std::string path = socket ? *socket : DefaultControlSocket(name, app_path, SocketExists);

  Result<LocalConnection> connected = LocalConnection::Connect(path);
  if (!connected.ok()) {
    err << "velmoran ctl: " << ConnectFailure(path, connected.error()) << "\n";
    return kControlUnreachable;
  }
  LocalConnection& connection = connected.value();
  // The send has its own limit, kSendMs, apart from the waits for the answer.
  if (const Status sent = connection.Send(RequestLine(request), kSendMs); !sent.ok()) {
    // A peer that may not control the service is closed at once, before it could send.
    if (sent.error == EPIPE || sent.error == ECONNRESET) {
      err << "velmoran ctl: the service closed the connection without an answer: this user may "
             "not control it (only root, the service's user and the members of its group may)\n";
    } else {
      err << "velmoran ctl: cannot send the command to " << path << ": " << ErrorText(sent.error)
          << "\n";
    }
    return kControlUnreachable;
  }
  // A drain may rightly stay quiet up to a heartbeat, hence its longer limit.
  return ReadAnswer(connection,
                    request.command == ControlCommand::kDrain ? kDrainIdleMs : kAnswerIdleMs, out,
                    err);
}

}  // namespace velmoran
