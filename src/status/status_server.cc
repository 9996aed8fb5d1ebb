#include "status/status_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "config/read_xml_config.h"
#include "platform/text.h"
#include "platform/thread_name.h"
#include "platform/wakeup_fd.h"
#include "status/status_page.h"
#include "transfer/result_record.h"

namespace velmoran {

namespace {

constexpr char kTag[] = "StatusServer";
constexpr char kAddressWarning[] = "status_address";
constexpr size_t kReadChunk = 4096;
// Reads of what a peer sends after its answer, per pass: a fast sender cannot keep the loop.
constexpr int kDrainReadsPerPass = 16;
// The page's script and style are inline; it fetches only from its own origin.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// A timeline's drawing: /timeline/KEY.svg, static, with nothing to fetch.
constexpr std::string_view kTimelinePrefix = "/timeline/";
constexpr std::string_view kTimelineSuffix = ".svg";
constexpr char kDrawingPolicy[] = "default-src 'none'; style-src 'unsafe-inline'";

// Where the head of a request ends (after its empty line), searching for the line ends from
// `from` on; npos while it has not ended. Bare LF line ends are taken as well as CR LF.
size_t HeadEnd(std::string_view head, size_t from) {
  for (size_t at = head.find('\n', from); at != std::string_view::npos;
       at = head.find('\n', at + 1)) {
    if (at + 1 < head.size() && head[at + 1] == '\n')
      return at + 2;
    if (at + 2 < head.size() && head[at + 1] == '\r' && head[at + 2] == '\n')
      return at + 3;
  }
  return std::string_view::npos;
}

struct RequestLine {
  std::string_view method;
  std::string_view path;   // the target without its query or fragment
  std::string_view query;  // after '?', without the fragment
};

// The request line "METHOD target HTTP/1.x" at the start of `head`; nothing when it is not one.
std::optional<RequestLine> ParseRequestLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last == first)
    return std::nullopt;
  const std::string_view target = line.substr(first + 1, last - first - 1);
  if (target.empty() || target.find(' ') != std::string_view::npos ||
      !line.substr(last + 1).starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  const size_t path_end = target.find_first_of("?#");
  std::string_view query;
  if (path_end != std::string_view::npos && target[path_end] == '?')
    query = target.substr(path_end + 1, target.find('#', path_end) - path_end - 1);
  return RequestLine{line.substr(0, first), target.substr(0, path_end), query};
}

// Reads the query of /api/clients: empty, or "schedule=N" with N a schedule slot (0 to 11),
// which goes to `schedule`. False for any other query.
bool ReadScheduleQuery(std::string_view query, std::optional<int32_t>& schedule) {
  if (query.empty())
    return true;
  constexpr std::string_view kName = "schedule=";
  if (!query.starts_with(kName))
    return false;
  const std::string_view digits = query.substr(kName.size());
  int32_t number = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || number < 0 ||
      number >= kScheduleCount) {
    return false;
  }
  schedule = number;
  return true;
}

// A whole answer that closes the connection. `headers` are further header lines, each ending
// in CR LF.
std::string HttpAnswer(int status, std::string_view reason, std::string_view content_type,
                       std::string_view body, std::string_view headers = {}) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + ' ' + std::string(reason) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  answer += headers;
  answer += "Content-Type: " + std::string(content_type) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

// An answer whose body is its reason phrase.
std::string PlainText(int status, std::string_view reason, std::string_view headers = {}) {
  return HttpAnswer(status, reason, "text/plain; charset=utf-8", std::string(reason) + '\n',
                    headers);
}

bool WouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Makes the close of `socket` a reset: for a connection closed by the admission rule, which gets
// no answer, so that neither end keeps its state (FIN_WAIT, TIME_WAIT) for a flood's worth of
// them.
void ResetOnClose(const Socket& socket) {
  const linger abort{1, 0};
  setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

}  // namespace

StatusServer::Admission StatusServer::Admit(std::span<const HeldConnection> held, uint32_t peer) {
  const auto from_peer = std::count_if(held.begin(), held.end(),
                                       [peer](const HeldConnection& h) { return h.peer == peer; });
  if (static_cast<size_t>(from_peer) >= kMaxConnectionsPerPeer)
    return {Admission::Kind::kRefuse};
  if (held.size() < kMaxConnections)
    return {Admission::Kind::kAdmit};
  const auto oldest =
      std::find_if(held.begin(), held.end(), [](const HeldConnection& h) { return !h.complete; });
  if (oldest == held.end())
    return {Admission::Kind::kRefuse};
  return {Admission::Kind::kAdmitClosingOldest, static_cast<size_t>(oldest - held.begin())};
}

bool StatusServer::CanTakeMore(std::span<const HeldConnection> held) {
  return held.size() < kMaxConnections ||
         std::any_of(held.begin(), held.end(), [](const HeldConnection& h) { return !h.complete; });
}

StatusServer::StatusServer(const StatusReport& report, Warnings& warnings, Logger& logger,
                           Clock& clock)
    : report_(report), warnings_(warnings), logger_(logger), clock_(clock) {}

StatusServer::~StatusServer() {
  Stop();
}

void StatusServer::Start(const Ipv4Endpoint& address) {
  thread_ = std::jthread([this, address](std::stop_token stop) { Run(address, stop); });
}

void StatusServer::Stop() {
  if (!thread_.joinable())
    return;
  thread_.request_stop();
  thread_.join();
}

void StatusServer::Run(const Ipv4Endpoint& address, std::stop_token stop) {
  NameCurrentThread(kTag);
  // One per run: once signalled it stays readable. Without it the loop still sees the stop
  // within kStopPollMs.
  WakeupFd wake;
  const std::stop_callback wake_on_stop(stop, [&wake] { wake.Signal(); });
  const std::string address_text = StatusAddressText(address);
  bool failure_logged = false;
  while (!stop.stop_requested()) {
    Result<ListeningSocket> listening = ListenTcp(address, kListenBacklog);
    if (listening.ok()) {
      if (failure_logged)
        warnings_.Clear(kAddressWarning, address_text);
      failure_logged = false;
      port_.store(listening->port);
      Serve(listening->socket, wake.fd(), stop);
      port_.store(0);
      connections_.clear();
      // Ended by a stop, or by a failure of the listening socket: then listen afresh later.
      clock_.Sleep(kRetryMs, stop);
      continue;
    }
    if (!failure_logged) {
      char text[160];
      std::snprintf(text, sizeof(text),
                    "Status service cannot listen on %s; trying again every %lld seconds",
                    address_text.c_str(), static_cast<long long>(kRetryMs / 1000));
      logger_.WriteLogLastError(kTag, 40, text, listening.error());
      warnings_.Raise(kAddressWarning, address_text,
                      std::string(text) + " (" + ErrorText(listening.error()) + ")");
      failure_logged = true;
    }
    clock_.Sleep(kRetryMs, stop);
  }
}

void StatusServer::Serve(const Socket& listener, int wake_fd, std::stop_token stop) {
  std::vector<pollfd> entries;
  while (!stop.stop_requested()) {
    const int64_t now = clock_.Counter();
    ViewHeld();
    const bool room = CanTakeMore(held_);
    const bool accepting = room && now >= accept_paused_until_;
    // Entry 0 is the stop's wake-up, entry 1 the listener, then one per connection in order.
    entries.clear();
    entries.push_back({wake_fd, POLLIN, 0});
    entries.push_back({accepting ? listener.fd() : -1, POLLIN, 0});
    int64_t wait_until = now + TicksOf(kStopPollMs);
    if (room && !accepting)
      wait_until = std::min(wait_until, accept_paused_until_);
    for (const Connection& connection : connections_) {
      const short events = connection.phase == Phase::kAnswering ? POLLOUT : POLLIN;
      entries.push_back({connection.socket.fd(), events, 0});
      wait_until = std::min(wait_until, connection.deadline);
    }
    // Rounded up: a wait that ends early would only find nothing to close.
    const int64_t ticks_per_ms = std::max<int64_t>(clock_.CounterFrequency() / 1000, 1);
    const int64_t wait_ms =
        std::max<int64_t>(wait_until - now + ticks_per_ms - 1, 0) / ticks_per_ms;
    int ready = 0;
    int wait_error = 0;
    clock_.PollFor(wait_ms, [&](int real_ms) {
      ready = poll(entries.data(), entries.size(), real_ms);
      wait_error = ready < 0 ? errno : 0;
      return ready != 0;
    });
    if (stop.stop_requested())
      return;
    if (ready < 0) {
      if (wait_error == EINTR)
        continue;
      return;  // a failed wait: listen afresh later
    }

    const int64_t after = clock_.Counter();
    size_t kept = 0;
    for (size_t i = 0; i < connections_.size(); ++i) {
      Connection& connection = connections_[i];
      bool open = true;
      if (entries[i + 2].revents != 0) {
        switch (connection.phase) {
          case Phase::kReading:
            open = ReadHead(connection);
            break;
          case Phase::kAnswering:
            open = SendAnswer(connection);
            break;
          case Phase::kClosing:
            open = Drain(connection);
            break;
        }
      }
      if (open && after >= connection.deadline)
        open = false;
      if (!open)
        continue;
      if (kept != i)
        connections_[kept] = std::move(connection);
      ++kept;
    }
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(kept),
                       connections_.end());
    if (entries[1].revents != 0 && !AcceptWaiting(listener))
      return;
  }
}

bool StatusServer::AcceptWaiting(const Socket& listener) {
  ViewHeld();
  // Bounded, so that a listener that keeps failing, or a flood, cannot keep the loop; a pass
  // takes as many as the backlog holds.
  for (int attempt = 0; attempt < kListenBacklog && CanTakeMore(held_); ++attempt) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const int fd = accept4(listener.fd(), reinterpret_cast<sockaddr*>(&from), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Socket socket(fd);
      const uint32_t peer = from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : 0;
      const Admission admission = Admit(held_, peer);
      if (admission.kind == Admission::Kind::kRefuse) {
        ResetOnClose(socket);
        continue;  // closed here, at once
      }
      if (admission.kind == Admission::Kind::kAdmitClosingOldest) {
        const auto closed = static_cast<std::ptrdiff_t>(admission.closed);
        ResetOnClose(connections_[admission.closed].socket);
        connections_.erase(connections_.begin() + closed);
        held_.erase(held_.begin() + closed);
      }
      Connection connection;
      connection.socket = std::move(socket);
      connection.peer = peer;
      connection.deadline = clock_.Counter() + TicksOf(kRequestMs);
      connections_.push_back(std::move(connection));
      held_.push_back({peer, false});
      continue;
    }
    switch (errno) {
      case EAGAIN:
        return true;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // The connections held go on; new ones wait in the backlog for a moment.
        accept_paused_until_ = clock_.Counter() + TicksOf(kAcceptPauseMs);
        return true;
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EFAULT:
        return false;
      default:
        // A connection that failed before it was taken (reset, aborted): take the next.
        break;
    }
  }
  return true;
}

void StatusServer::ViewHeld() {
  held_.clear();
  for (const Connection& connection : connections_)
    held_.push_back({connection.peer, connection.phase != Phase::kReading});
}

bool StatusServer::ReadHead(Connection& connection) {
  char buffer[kReadChunk];
  for (;;) {
    // The head never holds more than one byte beyond its limit.
    const size_t room = std::min(sizeof(buffer), kMaxHeadBytes + 1 - connection.head.size());
    const ssize_t got = recv(connection.socket.fd(), buffer, room, MSG_DONTWAIT);
    if (got == 0)
      return false;  // the peer ended before its request did
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return WouldBlock();
    }
    // An empty line may begin up to two bytes before what came now.
    const size_t from = connection.head.size() >= 2 ? connection.head.size() - 2 : 0;
    connection.head.append(buffer, static_cast<size_t>(got));
    const size_t end = HeadEnd(connection.head, from);
    if (end != std::string::npos && end <= kMaxHeadBytes) {
      BeginAnswer(connection, Answer(std::string_view(connection.head).substr(0, end)));
      return SendAnswer(connection);
    }
    if (connection.head.size() > kMaxHeadBytes) {
      const bool line_ended = connection.head.find('\n') != std::string::npos;
      BeginAnswer(connection, line_ended ? PlainText(431, "Request Header Fields Too Large")
                                         : PlainText(414, "URI Too Long"));
      return SendAnswer(connection);
    }
  }
}

void StatusServer::BeginAnswer(Connection& connection, std::string answer) {
  connection.head = std::string();
  connection.answer = std::move(answer);
  connection.sent = 0;
  connection.phase = Phase::kAnswering;
  connection.deadline = clock_.Counter() + TicksOf(kAnswerMs);
}

bool StatusServer::SendAnswer(Connection& connection) {
  while (connection.sent < connection.answer.size()) {
    const ssize_t sent =
        send(connection.socket.fd(), connection.answer.data() + connection.sent,
             connection.answer.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      return WouldBlock();
    }
    connection.sent += static_cast<size_t>(sent);
  }
  // The end of the answer, then the peer's close is awaited: what it still sends (a body, the
  // rest of an oversized head) is read and dropped, so that the close sends no reset, which
  // could discard the answer before the peer has read it.
  connection.answer = std::string();
  connection.phase = Phase::kClosing;
  shutdown(connection.socket.fd(), SHUT_WR);
  return Drain(connection);
}

bool StatusServer::Drain(Connection& connection) {
  char buffer[kReadChunk];
  for (int read = 0; read < kDrainReadsPerPass;) {
    const ssize_t got = recv(connection.socket.fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got == 0)
      return false;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return WouldBlock();
    }
    ++read;
  }
  return true;
}

std::string StatusServer::Answer(std::string_view head) const {
  const std::optional<RequestLine> request = ParseRequestLine(head);
  if (!request)
    return PlainText(400, "Bad Request");
  const std::string_view path = request->path;
  const bool timeline = path.starts_with(kTimelinePrefix) && path.ends_with(kTimelineSuffix);
  if (path != "/" && path != "/api/status" && path != "/api/clients" && path != "/metrics" &&
      !timeline)
    return PlainText(404, "Not Found");
  if (request->method != "GET")
    return PlainText(405, "Method Not Allowed", "Allow: GET\r\n");
  try {
    if (timeline) {
      const std::optional<std::string> svg = report_.TimelineDrawing(path.substr(
          kTimelinePrefix.size(), path.size() - kTimelinePrefix.size() - kTimelineSuffix.size()));
      return svg ? HttpAnswer(200, "OK", "image/svg+xml; charset=utf-8", *svg,
                              "Content-Security-Policy: " + std::string(kDrawingPolicy) + "\r\n")
                 : PlainText(404, "Not Found");
    }
    if (path == "/") {
      return HttpAnswer(200, "OK", "text/html; charset=utf-8", StatusPage(),
                        "Content-Security-Policy: " + std::string(kPagePolicy) + "\r\n");
    }
    if (path == "/api/status")
      return HttpAnswer(200, "OK", "application/json", JsonLine(report_.Snapshot()));
    if (path == "/api/clients") {
      std::optional<int32_t> schedule;
      if (!ReadScheduleQuery(request->query, schedule))
        return HttpAnswer(400, "Bad Request", "text/plain; charset=utf-8",
                          "The query takes schedule=N, N a schedule from 0 to 11.\n");
      return HttpAnswer(200, "OK", "application/json", JsonLine(report_.Clients(schedule)));
    }
    return HttpAnswer(200, "OK", "text/plain; version=0.0.4; charset=utf-8",
                      MetricsText(report_.Snapshot()));
  } catch (const std::exception&) {
    // A snapshot that cannot be written (text the JSON writer refuses, memory).
    return PlainText(500, "Internal Server Error");
  }
}

int64_t StatusServer::TicksOf(int64_t ms) const {
  return ms * clock_.CounterFrequency() / 1000;
}

}  // namespace velmoran
