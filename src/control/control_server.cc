/*
 * Accepts connections on a local socket, checks who the peer is, and runs one command for each
 * admitted connection on a thread of its own. Start makes the first listen and hands the listener
 * to the server thread, where Run listens again after failures and Serve accepts; Handle then
 * reads the request line, has commands_ run it and sends the last line. The list of connections is
 * touched by the server thread alone and has no lock, while a connection's descriptor is shared
 * with its own thread under fd_lock. Stop ends the server thread, which ends and joins the
 * connection threads before it returns.
 */
#include "control/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include "platform/text.h"
#include "platform/thread_name.h"

namespace velmoran {

namespace {

constexpr char kTag[] = "Control";
constexpr int kRefusedLine = 901;
constexpr int kListeningLine = 907;
constexpr int kListenFailedLine = 908;
constexpr int kAcceptFailedLine = 909;
constexpr int64_t kAcceptErrorPauseMs = 100;
// The busy answer is sent by the accepting thread: a peer that takes nothing cannot hold it.
constexpr int kBusySendMs = 100;

// The answer of one connection: its text lines sent as they come, its waits watching for the
// peer's going and the service's stop.
class SocketAnswer final : public ControlAnswer {
 public:
  SocketAnswer(LocalConnection& connection, Clock& clock, std::stop_token stop, int send_ms)
      : connection_(connection), clock_(clock), stop_(std::move(stop)), send_ms_(send_ms) {}

  bool Text(std::string_view text) override { return Send(AnswerTextLine(text)); }

  // Takes whole protocol lines, line ends included. Once a send has failed gone_ stays set, so
  // later sends and waits return false at once. After a stop nothing more is sent, not even the
  // last line.
  bool Send(const std::string& lines) {
    if (gone_ || stop_.stop_requested())
      return false;
    gone_ = !connection_.Send(lines, send_ms_).ok();
    return !gone_;
  }

  bool Wait(int64_t ms) override {
    // The clock must count at least 1000 ticks a second, as ticks_per_ms is a divisor below.
    const int64_t ticks_per_ms = clock_.CounterFrequency() / 1000;
    const int64_t deadline = clock_.Counter() + ms * ticks_per_ms;
    for (;;) {
      if (gone_ || stop_.stop_requested())
        return false;
      // Rounded up, so that the wait never ends before its deadline: with 1000 ticks per ms, 1
      // tick left gives (1 + 999) / 1000 = 1 ms, and 0 left gives 0 and ends it.
      const int64_t left_ms = (deadline - clock_.Counter() + ticks_per_ms - 1) / ticks_per_ms;
      if (left_ms <= 0)
        return true;
      // A stop also counts as a hit, which ends the polling early; the loop's head then tells a
      // stop from a time that is over.
      const bool readable = clock_.PollFor(left_ms, [&](int real_ms) {
        return stop_.stop_requested() || connection_.WaitReadable(real_ms);
      });
      if (!readable || stop_.stop_requested())
        continue;
      // The peer sends nothing after its request: what comes is the end of its stream (it gave
      // the command up), or bytes that are dropped.
      std::array<char, 256> ignored{};
      const Result<size_t> got = connection_.Receive(ignored);
      // EAGAIN means that no bytes were there after all, not that the peer has gone; the wait goes
      // on towards the same deadline.
      if (!got.ok() && got.error() == EAGAIN)
        continue;
      if (!got.ok() || got.value() == 0)
        gone_ = true;
    }
  }

 private:
  LocalConnection& connection_;
  Clock& clock_;
  const std::stop_token stop_;
  const int send_ms_;
  bool gone_ = false;
};

// The parent folder of `path`, made with `mode` when it is missing (one level only).
void MakeParentFolder(const std::string& path, mode_t mode) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return;
  const std::string folder = path.substr(0, slash);
  struct stat info {};
  // The result of mkdir is not looked at: if the folder cannot be made, the listen that follows
  // has the error to report. The process's umask still narrows `mode`.
  if (stat(folder.c_str(), &info) != 0 && errno == ENOENT)
    mkdir(folder.c_str(), mode);
}

}  // namespace

ServiceIdentity ThisProcessIdentity() {
  return {static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid())};
}

// Admits root, the service's own user, and members of the service's group, whether it is the
// peer's primary group or one of its further ones.
bool MayControl(const PeerCredentials& peer, const ServiceIdentity& account) {
  if (peer.uid == 0 || peer.uid == account.uid || peer.gid == account.gid)
    return true;
  return std::find(peer.groups.begin(), peer.groups.end(), account.gid) != peer.groups.end();
}

std::string ControlSocketPath(const std::optional<std::string>& runtime_directory,
                              const std::string& app_path) {
  if (runtime_directory && !runtime_directory->empty()) {
    // The value may list several folders separated by colons, of which the first counts:
    // "/run/a/:/run/b" gives "/run/a". A value that starts with a colon leaves an empty folder and
    // falls through to app_path.
    std::string folder = runtime_directory->substr(0, runtime_directory->find(':'));
    while (folder.size() > 1 && folder.back() == '/')
      folder.pop_back();
    if (!folder.empty())
      return folder + "/" + kControlSocketName;
  }
  // An empty path makes Start do nothing, so the service then runs without a control socket.
  if (app_path.empty())
    return {};
  std::string folder = app_path;
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  return folder + "/" + kControlFolderBelowAppPath + "/" + kControlSocketName;
}

ControlServer::~ControlServer() {
  Stop();
}

// Does nothing while the server runs. The path and the account are set before the thread is made,
// which is why that thread reads them without a lock.
void ControlServer::Start(std::string socket_path, ServiceIdentity account) {
  if (thread_.joinable() || socket_path.empty())
    return;
  socket_path_ = std::move(socket_path);
  account_ = account;
  // The first listen is made here, so that its log line comes at a fixed point of the start.
  std::optional<LocalListener> listener = Listen(true);
  thread_ = std::jthread([this, first = std::move(listener)](std::stop_token stop) mutable {
    Run(std::move(first), stop);
  });
}

// Returns once the connection threads have ended too, so it must not be called from one of them or
// from the server thread: it would wait for itself.
void ControlServer::Stop() {
  if (!thread_.joinable())
    return;
  thread_.request_stop();
  thread_.join();
}

std::optional<LocalListener> ControlServer::Listen(bool log_failure) {
  // Done at each try, so a folder that was removed in the meantime is made again.
  MakeParentFolder(socket_path_, kFolderMode);
  Result<LocalListener> listening =
      LocalListener::Listen(socket_path_, kSocketMode, kListenBacklog);
  if (listening.ok()) {
    context_.logger.WriteLog(kTag, kListeningLine,
                             "Control socket " + socket_path_ + " listens (velmoran ctl)");
    return std::move(listening.value());
  }
  if (log_failure) {
    const int error = listening.error();
    std::string text = "Control socket " + socket_path_ + " cannot listen (" + ErrorText(error) +
                       "): velmoran ctl cannot reach the service";
    if (error == EADDRINUSE)
      text += ", another service answers there";
    else if (error == ENAMETOOLONG)
      text += ", its path is longer than " + std::to_string(kMaxLocalSocketPath) + " bytes";
    text += "; trying again every " + std::to_string(kRetryMs / 1000) + " seconds";
    context_.logger.WriteLog(kTag, kListenFailedLine, text, "ERROR");
  }
  return std::nullopt;
}

void ControlServer::Run(std::optional<LocalListener> listener, std::stop_token stop) {
  NameCurrentThread("ControlServer");
  WakeupFd wake;
  // Accept may wait without a limit, so the stop has to signal the descriptor it watches. `wake`
  // is declared first and so outlives the callback that uses it.
  const std::stop_callback wake_on_stop(stop, [&wake] { wake.Signal(); });
  // A failure is logged once until the socket listens again.
  bool failure_logged = !listener.has_value();
  while (!stop.stop_requested()) {
    if (!listener) {
      if (!context_.clock.Sleep(kRetryMs, stop))
        break;
      listener = Listen(!failure_logged);
      failure_logged = !listener.has_value();
      continue;
    }
    // True only while Serve accepts, not during the pauses between failed listens.
    listening_.store(true);
    Serve(*listener, wake, stop);
    listening_.store(false);
    listener.reset();
  }
  listener.reset();
  // Every connection's command ends at the stop; a send that waits for room ends at the
  // shutdown.
  for (const std::unique_ptr<Connection>& connection : connections_) {
    connection->thread.request_stop();
    // The lock pairs with the one under which the connection thread sets fd to -1 and closes.
    // Without it shutdown could hit a descriptor number that has been closed and given to
    // something else.
    MutexLock guard(connection->fd_lock);
    if (connection->fd >= 0)
      shutdown(connection->fd, SHUT_RDWR);
  }
  // Destroying the entries joins their threads. This comes after the loop, so that all of them
  // have been told to end before the first join waits.
  connections_.clear();
}

// Erasing an entry joins its thread. `done` is the last thing that thread sets, so the join hardly
// holds up the accepting.
void ControlServer::Reap() {
  std::erase_if(connections_, [](const std::unique_ptr<Connection>& connection) {
    return connection->done.load();
  });
}

void ControlServer::Serve(LocalListener& listener, const WakeupFd& wake, std::stop_token stop) {
  bool failing = false;
  while (!stop.stop_requested()) {
    Reap();
    // With a working wakeup descriptor this waits without a limit; otherwise it returns each
    // second so that the loop can look at the stop.
    Result<LocalConnection> accepted = listener.Accept(wake.valid() ? -1 : 1000, &wake);
    if (!accepted.ok()) {
      const int error = accepted.error();
      if (error == ETIMEDOUT || error == ECANCELED)
        continue;
      // One log line for a run of failures; the next accepted connection clears the flag. The
      // pause keeps a lasting error, such as no free descriptors, from spinning the loop.
      if (!failing) {
        context_.logger.WriteLogLastError(kTag, kAcceptFailedLine,
                                          "Accept a control connection failed.", error);
        failing = true;
      }
      context_.clock.Sleep(kAcceptErrorPauseMs, stop);
      continue;
    }
    failing = false;
    // Accept may have waited for long; commands that ended meanwhile must not count towards
    // kMaxConnections below.
    Reap();
    LocalConnection connection = std::move(accepted.value());
    const Result<PeerCredentials> peer = connection.Peer();
    // Decided before a byte of the request is read. A refused peer gets no answer line, just the
    // closed connection; the reason goes to the log.
    if (!peer.ok() || !MayControl(peer.value(), account_)) {
      std::string who = peer.ok() ? "uid " + std::to_string(peer->uid) + " (pid " +
                                        std::to_string(peer->pid) + ")"
                                  : "a peer of unknown credentials";
      context_.logger.WriteLog(kTag, kRefusedLine,
                               "velmoran ctl by " + who + " refused: only root, uid " +
                                   std::to_string(account_.uid) + " and members of group " +
                                   std::to_string(account_.gid) +
                                   " may control the service; connection closed",
                               "Reject");
      connection.Close();
      continue;
    }
    if (connections_.size() >= kMaxConnections) {
      connection.Send(AnswerEndLine(false, "busy: " + std::to_string(kMaxConnections) +
                                               " velmoran ctl commands run already; try again"),
                      kBusySendMs);
      connection.Close();
      continue;
    }
    auto entry = std::make_unique<Connection>();
    Connection* const raw = entry.get();
    {
      // Set before the thread starts: set later, it could overwrite the -1 of a command that has
      // already ended with a closed descriptor. It is also read before `connection` is moved away.
      MutexLock guard(raw->fd_lock);
      raw->fd = connection.fd();
    }
    // The thread keeps a plain pointer to its entry, which stays valid because the list holds
    // unique_ptrs: when the list grows, the entries themselves do not move.
    raw->thread = std::jthread([this, raw, connection = std::move(connection),
                                credentials = peer.value()](std::stop_token token) mutable {
      Handle(connection, credentials, token);
      {
        // Clearing fd and closing happen under one lock, so Run sees either an open descriptor or
        // -1.
        MutexLock guard(raw->fd_lock);
        raw->fd = -1;
        connection.Close();
      }
      raw->done.store(true);
    });
    connections_.push_back(std::move(entry));
  }
}

void ControlServer::Handle(LocalConnection& connection, const PeerCredentials& peer,
                           std::stop_token stop) {
  NameCurrentThread("ControlCommand");
  SocketAnswer answer(connection, context_.clock, stop, kSendMs);
  Clock& clock = context_.clock;
  const int64_t ticks_per_ms = clock.CounterFrequency() / 1000;
  // One deadline for the whole line: a peer that sends a byte now and then does not extend it.
  const int64_t deadline = clock.Counter() + kRequestMs * ticks_per_ms;
  std::string received;
  size_t line_end = std::string::npos;
  std::array<char, kMaxControlRequestBytes> buffer{};
  while ((line_end = received.find('\n')) == std::string::npos) {
    if (received.size() >= kMaxControlRequestBytes) {
      answer.Send(AnswerEndLine(false, "the request is longer than " +
                                           std::to_string(kMaxControlRequestBytes - 1) + " bytes"));
      return;
    }
    // Rounded down, unlike in SocketAnswer::Wait, so the time can be over up to a millisecond
    // early.
    const int64_t left_ms = (deadline - clock.Counter()) / ticks_per_ms;
    if (left_ms <= 0) {
      answer.Send(AnswerEndLine(
          false, "no request line came within " + std::to_string(kRequestMs / 1000) + " seconds"));
      return;
    }
    const bool readable = clock.PollFor(left_ms, [&](int real_ms) {
      return stop.stop_requested() || connection.WaitReadable(real_ms);
    });
    if (stop.stop_requested())
      return;
    if (!readable)
      continue;
    // Asks for no more than the room left, so `received` never grows past kMaxControlRequestBytes;
    // a full buffer without a line end is refused at the head of the loop.
    const Result<size_t> got =
        connection.Receive(std::span(buffer.data(), kMaxControlRequestBytes - received.size()));
    if (!got.ok() && got.error() == EAGAIN)
      continue;
    if (!got.ok() || got.value() == 0)
      return;  // gone before its request was whole
    received.append(buffer.data(), got.value());
  }
  // Bytes after the first line end are ignored, as a connection carries one command. A carriage
  // return before it is dropped, since ParseRequestLine would refuse it as not printable.
  std::string_view line(received.data(), line_end);
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  const std::variant<ControlRequest, std::string> parsed = ParseRequestLine(line);
  if (const std::string* error = std::get_if<std::string>(&parsed)) {
    answer.Send(AnswerEndLine(false, *error));
    return;
  }
  // The command may send text lines through `answer` while it runs; its outcome becomes the last
  // line. If the peer has gone by then, the send does nothing and what the command changed stays.
  const ControlOutcome outcome = commands_.Run(std::get<ControlRequest>(parsed), peer, answer);
  answer.Send(AnswerEndLine(outcome.ok, outcome.text));
}

}  // namespace velmoran
