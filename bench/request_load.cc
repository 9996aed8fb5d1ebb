// Load on the request path: N client threads, each a loop of connect, send one Progress
// request, read the one-byte reply, close, for a bounded time and a bounded request count.
// The latency of a request runs from the start of its connect to the reply read. Optionally
// one more client connects before the others start and sends nothing: it shows whether a
// connection without a request holds up the requests behind it.
//
// Usage: request_load [--address A] [--port N] [--clients N] [--seconds S] [--max-requests N]
//                     [--path TEXT] [--protocol N] [--stage N] [--silent 0|1]
//                     [--timeout-ms N] [--out FILE]
//        request_load [--address A] [--port N] [--protocol N] [--timeout-ms N] --new-paths FILE
//        request_load [--address A] [--port N] [--protocol N] [--timeout-ms N] [--path TEXT]
//                     [--new-path TEXT] [--out FILE] --burst N
//        request_load [--address A] [--port N] [--protocol N] [--timeout-ms N] --new-path TEXT
//                     --source-first A [--out FILE] --joins N
//
// With --new-paths, instead of the load: one New request (type 253) for each path of FILE (one
// a line, at most 1000), one after another, each of which is to be answered with the group
// reply (0x10); prints how many were and exits 1 when any was not. It sets tasks up, for
// figures taken while they gather.
//
// With --joins N, instead of the load: N New requests for --new-path, one after another, each
// from a source address of its own: --source-first, the address after it, and so on (loopback
// aliases 127.x.y.z are local without any set-up). Each is to be answered with the group reply,
// or the member reply for a client already in the task; prints how many were, --out writes
// join_requests, join_answered and join_seconds, and exits 1 when any was not answered.
//
// With --burst N, instead of the load: N connections opened at the same moment, one thread
// each, every one sending one request: Progress for --path, or, with --new-path P, every second
// one a New request for P. Prints how many were answered (the acknowledgement; the group reply,
// or the member reply for a client already in the task) and the slowest answer, from the start of
// the connect to the reply read; --out writes burst_connections, burst_answered, burst_progress,
// burst_progress_answered, burst_new, burst_new_answered, burst_p50_ms and burst_max_ms. Exits 1
// when any was not answered.
//
// Prints a summary; --out also writes the figures as "name value" lines:
//   clients, seconds, elapsed (until the last request ended), requests, ok, ok_in_time
//   (replies read before the deadline), rate (ok_in_time a second of the run), errors and
//   errors_connect, errors_send, errors_timeout, errors_closed, errors_reply by kind,
//   p50_us, p90_us, p99_us, p999_us, max_us; connect_p50_us, connect_p99_us, connect_p999_us
//   (the connect's part); slow_requests (500 ms or more) and slow_share_percent (their share
//   of the clients' time in requests); connect_errno, extra_bytes, not_closed;
//   the namespace's TCP counters over the run: listen_overflows, listen_drops,
//   syn_retransmits, retransmitted_segments; and with --silent 1: silent_connections,
//   silent_closed, silent_hold_min_ms, silent_hold_max_ms, silent_open_ms, silent_bytes,
//   silent_failed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "request/wire_format.h"

namespace velmoran {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bounds that hold whatever the options say.
constexpr int kMaxClients = 1000;
constexpr int kMaxSeconds = 60;
constexpr int64_t kMaxRequests = 10'000'000;
// The silent client reconnects each time the service closes it, at most this often.
constexpr int kMaxSilentConnections = 1000;
// A request this slow has waited out a resent handshake or another stall.
constexpr int64_t kSlowNs = 500'000'000;
// Lets the service take the silent connection before the load starts.
constexpr auto kSilentLead = std::chrono::milliseconds(100);
constexpr size_t kMaxNewPaths = 1000;
constexpr int kMaxJoins = 100'000;

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = kRequestPort;
  int clients = 50;
  int seconds = 5;
  int64_t max_requests = 2'000'000;
  std::string path = "firmware/T1/wes.f01";
  uint8_t protocol = 1;
  uint8_t stage = 1;
  bool silent = false;
  // Bounds the connect and the wait for the reply of one request; long enough for the
  // handshakes resent after 1 s and 3 s when the accept queue was full.
  int timeout_ms = 4000;
  std::string out;
  std::string new_paths;     // a file of paths to send New requests for, instead of the load
  int burst = 0;             // connections opened at once, instead of the load
  std::string new_path;      // with a burst: every second connection asks New for this path
  int joins = 0;             // New requests from distinct source addresses, instead of the load
  std::string source_first;  // the source address of the first join
};

struct Errors {
  int64_t connect = 0;  // socket or connect failed (or timed out)
  int64_t send = 0;     // the request did not go out whole
  int64_t timeout = 0;  // no reply within the time-out
  int64_t closed = 0;   // the service closed without a reply
  int64_t reply = 0;    // a reply other than the single Progress acknowledgement
  // Counted apart, not as failed requests:
  int64_t extra = 0;       // bytes after the acknowledgement
  int64_t not_closed = 0;  // the service did not end the connection after its reply
  int connect_errno = 0;   // the last reason a connect failed

  int64_t Total() const { return connect + send + timeout + closed + reply; }
  void Add(const Errors& other) {
    connect += other.connect;
    send += other.send;
    timeout += other.timeout;
    closed += other.closed;
    reply += other.reply;
    extra += other.extra;
    not_closed += other.not_closed;
    if (other.connect_errno != 0)
      connect_errno = other.connect_errno;
  }
};

struct ClientResult {
  std::vector<int64_t> latencies_ns;
  std::vector<int64_t> connect_ns;  // the connect's share of each latency
  Errors errors;
  int64_t ok_in_time = 0;  // replies read before the deadline
  SteadyClock::time_point last_end;
};

struct SilentResult {
  int connections = 0;
  int closed_by_service = 0;  // the service ended the connection
  int64_t hold_min_ms = -1;   // shortest and longest time until the service ended one
  int64_t hold_max_ms = -1;
  int64_t open_ms = 0;  // how long the last connection was still open at the end
  int64_t bytes = 0;    // bytes the service sent to it (none are due)
  bool failed = false;  // a connect failed
};

[[noreturn]] void Usage(std::string_view what) {
  std::fprintf(stderr, "request_load: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fprintf(stderr,
               "usage: request_load [--address A] [--port N] [--clients N] [--seconds S] "
               "[--max-requests N] [--path TEXT] [--protocol N] [--stage N] [--silent 0|1] "
               "[--timeout-ms N] [--out FILE]\n"
               "       request_load [--address A] [--port N] [--protocol N] [--timeout-ms N] "
               "--new-paths FILE\n"
               "       request_load [--address A] [--port N] [--protocol N] [--timeout-ms N] "
               "[--path TEXT] [--new-path TEXT] [--out FILE] --burst N\n"
               "       request_load [--address A] [--port N] [--protocol N] [--timeout-ms N] "
               "--new-path TEXT --source-first A [--out FILE] --joins N\n");
  std::exit(2);
}

int64_t ParseNumber(std::string_view name, const char* text, int64_t low, int64_t high) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
    Usage(std::string(name) + ": not a number in " + std::to_string(low) + ".." +
          std::to_string(high) + ": " + text);
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc)
      Usage(std::string(name) + " needs a value");
    const char* value = argv[i + 1];
    if (name == "--address") {
      options.address = value;
    } else if (name == "--port") {
      options.port = static_cast<uint16_t>(ParseNumber(name, value, 1, 65535));
    } else if (name == "--clients") {
      options.clients = static_cast<int>(ParseNumber(name, value, 1, kMaxClients));
    } else if (name == "--seconds") {
      options.seconds = static_cast<int>(ParseNumber(name, value, 1, kMaxSeconds));
    } else if (name == "--max-requests") {
      options.max_requests = ParseNumber(name, value, 1, kMaxRequests);
    } else if (name == "--path") {
      options.path = value;
    } else if (name == "--protocol") {
      options.protocol = static_cast<uint8_t>(ParseNumber(name, value, 0, 255));
    } else if (name == "--stage") {
      options.stage = static_cast<uint8_t>(ParseNumber(name, value, 0, 255));
    } else if (name == "--silent") {
      options.silent = ParseNumber(name, value, 0, 1) != 0;
    } else if (name == "--timeout-ms") {
      options.timeout_ms = static_cast<int>(ParseNumber(name, value, 1, 60'000));
    } else if (name == "--out") {
      options.out = value;
    } else if (name == "--new-paths") {
      options.new_paths = value;
    } else if (name == "--burst") {
      options.burst = static_cast<int>(ParseNumber(name, value, 1, kMaxClients));
    } else if (name == "--new-path") {
      options.new_path = value;
    } else if (name == "--joins") {
      options.joins = static_cast<int>(ParseNumber(name, value, 1, kMaxJoins));
    } else if (name == "--source-first") {
      options.source_first = value;
    } else {
      Usage("unknown option " + std::string(name));
    }
  }
  if (options.path.size() >= kRequestPathBytes)
    Usage("--path: at most 95 characters");
  if (options.new_path.size() >= kRequestPathBytes)
    Usage("--new-path: at most 95 characters");
  if (options.joins > 0 && (options.new_path.empty() || options.source_first.empty()))
    Usage("--joins: needs --new-path and --source-first");
  return options;
}

sockaddr_in ServiceAddress(const Options& options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  if (inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1)
    Usage("--address: not an IPv4 address: " + options.address);
  return address;
}

// The 128-byte Progress request: type, stage, protocol byte and the NUL-terminated path.
std::array<char, kRequestHeaderBytes> ProgressRequest(const Options& options) {
  std::array<char, kRequestHeaderBytes> request{};
  request[0] = static_cast<char>(kRequestProgress);
  request[1] = static_cast<char>(options.stage);
  request[kRequestProtocolOffset] = static_cast<char>(options.protocol);
  std::copy(options.path.begin(), options.path.end(), request.begin() + kRequestPathOffset);
  return request;
}

int64_t RemainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::max<int64_t>(0, left.count());
}

// A connected stream socket, or an invalid one with the reason in `error`; from `source` when
// given (any free port of it). The send time-out also bounds the connect.
UniqueFd Connect(const sockaddr_in& address, int timeout_ms, int& error,
                 const std::optional<in_addr>& source = std::nullopt) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = errno;
    return fd;
  }
  if (source.has_value()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *source;
    if (bind(fd.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      error = errno;
      return UniqueFd();
    }
  }
  const timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  while (connect(fd.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINTR) {
      error = errno;
      return UniqueFd();
    }
  }
  return fd;
}

// Waits at most `timeout_ms` for `fd` to become readable (or to be closed by the peer).
bool WaitReadable(int fd, int64_t timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&entry, 1, static_cast<int>(timeout_ms));
    if (ready >= 0)
      return ready > 0;
    if (errno != EINTR)
      return false;
  }
}

// Sends the request on connection `fd` and reads the reply. True when the acknowledgement came.
bool Exchange(int fd, std::span<const char> request, int timeout_ms, Errors& errors) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ++errors.send;
    return false;
  }
  if (!WaitReadable(fd, timeout_ms)) {
    ++errors.timeout;
    return false;
  }
  std::array<char, 32> reply{};
  ssize_t got = 0;
  do {
    got = recv(fd, reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    ++errors.closed;
    return false;
  }
  if (got != 1 || static_cast<uint8_t>(reply[0]) != kReplyProgressAck) {
    ++errors.reply;
    return false;
  }
  return true;
}

// The 128-byte New request for `path`: type, protocol byte and the NUL-terminated path.
std::array<char, kRequestHeaderBytes> NewRequest(const std::string& path, uint8_t protocol) {
  std::array<char, kRequestHeaderBytes> request{};
  request[0] = static_cast<char>(kRequestNew);
  request[kRequestProtocolOffset] = static_cast<char>(protocol);
  std::copy(path.begin(), path.end(), request.begin() + kRequestPathOffset);
  return request;
}

// Sends the New request on connection `fd` and reads the reply. The code of the 24-byte reply
// that came (the group reply, or the member reply when the client is in the task already).
std::optional<uint8_t> ExchangeNew(int fd, std::span<const char> request, int timeout_ms) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return std::nullopt;
  // The 24-byte reply may come in pieces; the service closes once it is sent.
  std::array<char, kGroupReplyBytes> reply{};
  size_t have = 0;
  while (have < reply.size() && WaitReadable(fd, timeout_ms)) {
    const ssize_t got = recv(fd, reply.data() + have, reply.size() - have, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    have += static_cast<size_t>(got);
  }
  if (have != reply.size())
    return std::nullopt;
  return static_cast<uint8_t>(reply[0]);
}

// One New request for each path of `options.new_paths`, one after another. 0 when every one was
// answered with the group reply.
int SendNewRequests(const Options& options, const sockaddr_in& address) {
  std::ifstream list(options.new_paths);
  if (!list)
    Usage("--new-paths: cannot read " + options.new_paths);
  std::vector<std::string> paths;
  for (std::string path; std::getline(list, path) && paths.size() < kMaxNewPaths;) {
    if (path.empty())
      continue;
    if (path.size() >= kRequestPathBytes)
      Usage("--new-paths: a path of at most 95 characters: " + path);
    paths.push_back(path);
  }
  int answered = 0;
  for (const std::string& path : paths) {
    int error = 0;
    const UniqueFd fd = Connect(address, options.timeout_ms, error);
    if (fd.valid() && ExchangeNew(fd.fd(), NewRequest(path, options.protocol),
                                  options.timeout_ms) == kReplyGroup) {
      ++answered;
    } else {
      std::fprintf(stderr, "request_load: New request for %s: no group reply\n", path.c_str());
    }
  }
  std::printf("request_load: %d of %zu New requests answered with the group reply\n", answered,
              paths.size());
  return answered == static_cast<int>(paths.size()) ? 0 : 1;
}

// `options.joins` New requests for `options.new_path`, one after another, each from the source
// address after the previous one's; 0 when every one was answered.
int SendJoins(const Options& options, const sockaddr_in& address) {
  in_addr first{};
  if (inet_pton(AF_INET, options.source_first.c_str(), &first) != 1)
    Usage("--source-first: not an IPv4 address: " + options.source_first);
  const std::array<char, kRequestHeaderBytes> request =
      NewRequest(options.new_path, options.protocol);
  const SteadyClock::time_point begin = SteadyClock::now();
  int answered = 0;
  int last_error = 0;
  for (int i = 0; i < options.joins; ++i) {
    const in_addr source{htonl(ntohl(first.s_addr) + static_cast<uint32_t>(i))};
    const UniqueFd fd = Connect(address, options.timeout_ms, last_error, source);
    if (!fd.valid())
      continue;
    const std::optional<uint8_t> code = ExchangeNew(fd.fd(), request, options.timeout_ms);
    if (code == kReplyGroup || code == kReplyMember)
      ++answered;
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
  std::printf("request_load: %d of %d joins from %s on answered, in %.3f s%s%s\n", answered,
              options.joins, options.source_first.c_str(), seconds,
              last_error != 0 ? "; last connect failure: " : "",
              last_error != 0 ? std::strerror(last_error) : "");
  if (!options.out.empty()) {
    std::ofstream out(options.out);
    out << "join_requests " << options.joins << "\njoin_answered " << answered << "\njoin_seconds "
        << seconds << '\n';
    if (!out) {
      std::fprintf(stderr, "request_load: could not write %s\n", options.out.c_str());
      return 1;
    }
  }
  return answered == options.joins ? 0 : 1;
}

// Waits, bounded, for the service to end the connection, so that it is the one that closes
// first: the client's port then does not linger in TIME-WAIT, and the load never runs out of
// ports. Not part of the request's latency.
void AwaitServiceClose(int fd, int timeout_ms, Errors& errors) {
  const SteadyClock::time_point deadline =
      SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  std::array<char, 32> data{};
  while (WaitReadable(fd, RemainingMs(deadline))) {
    const ssize_t got = recv(fd, data.data(), data.size(), 0);
    if (got == 0 || (got < 0 && errno != EINTR))
      return;
    if (got > 0)
      errors.extra += got;
  }
  ++errors.not_closed;
}

void RunClient(const Options& options, const sockaddr_in& address, std::latch& start,
               const SteadyClock::time_point& deadline, std::atomic<int64_t>& claimed,
               ClientResult& result) {
  const std::array<char, kRequestHeaderBytes> request = ProgressRequest(options);
  const auto expected = static_cast<size_t>(
      std::min<int64_t>(options.max_requests, int64_t{options.seconds} * 50'000) / options.clients);
  result.latencies_ns.reserve(expected);
  result.connect_ns.reserve(expected);
  start.wait();
  while (SteadyClock::now() < deadline &&
         claimed.fetch_add(1, std::memory_order_relaxed) < options.max_requests) {
    const SteadyClock::time_point begin = SteadyClock::now();
    const UniqueFd fd = Connect(address, options.timeout_ms, result.errors.connect_errno);
    if (!fd.valid()) {
      ++result.errors.connect;
      result.last_end = SteadyClock::now();
      continue;
    }
    const SteadyClock::time_point connected = SteadyClock::now();
    const bool ok = Exchange(fd.fd(), request, options.timeout_ms, result.errors);
    const SteadyClock::time_point end = SteadyClock::now();
    result.last_end = end;
    if (ok) {
      result.latencies_ns.push_back((end - begin).count());
      result.connect_ns.push_back((connected - begin).count());
      if (end <= deadline)
        ++result.ok_in_time;
      AwaitServiceClose(fd.fd(), options.timeout_ms, result.errors);
    }
  }
}

// Keeps one connection open without sending anything; when the service ends it, opens the
// next, until the deadline. `connected` is counted down once the first connection stands.
void RunSilentClient(const sockaddr_in& address, int timeout_ms, std::latch& connected,
                     const std::atomic<bool>& load_started, const SteadyClock::time_point& deadline,
                     SilentResult& result) {
  bool first = true;
  while (result.connections < kMaxSilentConnections) {
    int error = 0;
    const UniqueFd fd = Connect(address, timeout_ms, error);
    if (first) {
      connected.count_down();
      first = false;
    }
    if (!fd.valid()) {
      result.failed = true;
      return;
    }
    ++result.connections;
    const SteadyClock::time_point opened = SteadyClock::now();
    // The deadline is known once the load has started; until then wait in short steps.
    bool ended = false;
    while (!ended) {
      const int64_t wait_ms = load_started.load() ? RemainingMs(deadline) : 10;
      if (load_started.load() && wait_ms == 0)
        break;
      if (!WaitReadable(fd.fd(), wait_ms))
        continue;
      std::array<char, 64> data{};
      const ssize_t got = recv(fd.fd(), data.data(), data.size(), 0);
      if (got > 0) {
        result.bytes += got;
        continue;
      }
      if (got < 0 && errno == EINTR)
        continue;
      ended = true;
    }
    const int64_t held_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - opened).count();
    if (!ended) {
      result.open_ms = held_ms;
      return;
    }
    ++result.closed_by_service;
    result.hold_min_ms = result.hold_min_ms < 0 ? held_ms : std::min(result.hold_min_ms, held_ms);
    result.hold_max_ms = std::max(result.hold_max_ms, held_ms);
  }
}

// The TCP counters of this network namespace ("TcpExt:ListenOverflows", "Tcp:RetransSegs",
// ...): each file holds pairs of lines, names then values, with the same prefix.
std::map<std::string, int64_t> TcpCounters() {
  std::map<std::string, int64_t> counters;
  for (const char* path : {"/proc/net/snmp", "/proc/net/netstat"}) {
    std::ifstream file(path);
    std::string names;
    std::string values;
    while (std::getline(file, names) && std::getline(file, values)) {
      std::istringstream name_words(names);
      std::istringstream value_words(values);
      std::string prefix;
      std::string value_prefix;
      name_words >> prefix;
      value_words >> value_prefix;
      if (prefix != value_prefix)
        break;
      std::string name;
      int64_t value = 0;
      while (name_words >> name && value_words >> value)
        counters[prefix + name] = value;
    }
  }
  return counters;
}

int64_t CounterDelta(const std::map<std::string, int64_t>& before,
                     const std::map<std::string, int64_t>& after, const std::string& name) {
  const auto earlier = before.find(name);
  const auto later = after.find(name);
  if (earlier == before.end() || later == after.end())
    return -1;
  return later->second - earlier->second;
}

// One connection of a burst: what it asked and how it went.
struct BurstAnswer {
  bool is_new = false;
  bool answered = false;
  int64_t answer_ns = 0;  // from the start of the connect to the reply read
};

// `options.burst` connections opened together, each with one request; 0 when every one was
// answered.
int SendBurst(const Options& options, const sockaddr_in& address) {
  const std::array<char, kRequestHeaderBytes> progress = ProgressRequest(options);
  const std::array<char, kRequestHeaderBytes> fresh =
      NewRequest(options.new_path, options.protocol);
  std::vector<BurstAnswer> answers(static_cast<size_t>(options.burst));
  std::latch start(options.burst + 1);
  const std::map<std::string, int64_t> counters_before = TcpCounters();
  {
    std::vector<std::jthread> connections;
    connections.reserve(answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      answers[i].is_new = !options.new_path.empty() && i % 2 == 1;
      connections.emplace_back([&, i] {
        BurstAnswer& answer = answers[i];
        start.arrive_and_wait();
        const SteadyClock::time_point begin = SteadyClock::now();
        int error = 0;
        const UniqueFd fd = Connect(address, options.timeout_ms, error);
        if (!fd.valid())
          return;
        Errors errors;
        if (answer.is_new) {
          const std::optional<uint8_t> code = ExchangeNew(fd.fd(), fresh, options.timeout_ms);
          answer.answered = code == kReplyGroup || code == kReplyMember;
        } else {
          answer.answered = Exchange(fd.fd(), progress, options.timeout_ms, errors);
        }
        answer.answer_ns = (SteadyClock::now() - begin).count();
      });
    }
    start.arrive_and_wait();
  }
  // Handshakes this namespace resent: each answer behind one waited a second or more for a
  // place in the service's full accept queue.
  const int64_t syn_retransmits =
      CounterDelta(counters_before, TcpCounters(), "TcpExt:TCPSynRetrans");
  int64_t news = 0;
  int64_t new_answered = 0;
  int64_t progress_answered = 0;
  std::vector<int64_t> answer_ns;
  for (const BurstAnswer& answer : answers) {
    news += answer.is_new ? 1 : 0;
    if (!answer.answered)
      continue;
    (answer.is_new ? new_answered : progress_answered) += 1;
    answer_ns.push_back(answer.answer_ns);
  }
  std::sort(answer_ns.begin(), answer_ns.end());
  const int64_t answered = new_answered + progress_answered;
  const int64_t p50_ms = answer_ns.empty() ? -1 : answer_ns[answer_ns.size() / 2] / 1'000'000;
  const int64_t max_ms = answer_ns.empty() ? -1 : answer_ns.back() / 1'000'000;
  std::printf(
      "request_load: burst of %d connections: %lld answered (%lld of %lld Progress, %lld of %lld "
      "New), answer median %lld ms, slowest %lld ms; %lld handshakes resent\n",
      options.burst, static_cast<long long>(answered), static_cast<long long>(progress_answered),
      static_cast<long long>(options.burst - news), static_cast<long long>(new_answered),
      static_cast<long long>(news), static_cast<long long>(p50_ms), static_cast<long long>(max_ms),
      static_cast<long long>(syn_retransmits));
  if (!options.out.empty()) {
    std::ofstream out(options.out);
    out << "burst_connections " << options.burst << "\nburst_answered " << answered
        << "\nburst_progress " << options.burst - news << "\nburst_progress_answered "
        << progress_answered << "\nburst_new " << news << "\nburst_new_answered " << new_answered
        << "\nburst_p50_ms " << p50_ms << "\nburst_max_ms " << max_ms << "\nsyn_retransmits "
        << syn_retransmits << '\n';
    if (!out) {
      std::fprintf(stderr, "request_load: could not write %s\n", options.out.c_str());
      return 1;
    }
  }
  return answered == options.burst ? 0 : 1;
}

int64_t PercentileUs(const std::vector<int64_t>& sorted_ns, double fraction) {
  if (sorted_ns.empty())
    return -1;
  const auto rank = static_cast<size_t>(fraction * static_cast<double>(sorted_ns.size() - 1));
  return sorted_ns[rank] / 1000;
}

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const sockaddr_in address = ServiceAddress(options);
  if (!options.new_paths.empty())
    return SendNewRequests(options, address);
  if (options.burst > 0)
    return SendBurst(options, address);
  if (options.joins > 0)
    return SendJoins(options, address);

  std::vector<ClientResult> results(static_cast<size_t>(options.clients));
  SilentResult silent;
  std::atomic<int64_t> claimed{0};
  std::atomic<bool> load_started{false};
  std::latch start(1);
  std::latch silent_connected(1);
  // Written once before `start` is counted down (and before load_started is set); the
  // threads read it only after that.
  SteadyClock::time_point deadline;
  SteadyClock::time_point begin;
  std::map<std::string, int64_t> counters_before;
  {
    std::jthread silent_thread;
    if (options.silent) {
      silent_thread = std::jthread([&] {
        RunSilentClient(address, options.timeout_ms, silent_connected, load_started, deadline,
                        silent);
      });
      silent_connected.wait();
      std::this_thread::sleep_for(kSilentLead);
    }
    std::vector<std::jthread> clients;
    clients.reserve(results.size());
    for (ClientResult& result : results) {
      clients.emplace_back([&] { RunClient(options, address, start, deadline, claimed, result); });
    }
    counters_before = TcpCounters();
    begin = SteadyClock::now();
    deadline = begin + std::chrono::seconds(options.seconds);
    load_started.store(true);
    start.count_down();
  }

  const std::map<std::string, int64_t> counters_after = TcpCounters();
  const auto delta = [&](const std::string& name) {
    return std::to_string(CounterDelta(counters_before, counters_after, name));
  };

  std::vector<int64_t> latencies;
  std::vector<int64_t> connects;
  Errors errors;
  SteadyClock::time_point last_end = begin;
  int64_t ok_in_time = 0;
  for (const ClientResult& result : results) {
    ok_in_time += result.ok_in_time;
    latencies.insert(latencies.end(), result.latencies_ns.begin(), result.latencies_ns.end());
    connects.insert(connects.end(), result.connect_ns.begin(), result.connect_ns.end());
    errors.Add(result.errors);
    last_end = std::max(last_end, result.last_end);
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(connects.begin(), connects.end());
  // Requests that waited out a resent handshake (1 s or more) or some other stall, and their
  // share of the time the clients spent in requests.
  int64_t slow = 0;
  double slow_ns = 0;
  double all_ns = 0;
  for (const int64_t latency : latencies) {
    all_ns += static_cast<double>(latency);
    if (latency >= kSlowNs) {
      ++slow;
      slow_ns += static_cast<double>(latency);
    }
  }
  const double slow_share = all_ns > 0 ? 100 * slow_ns / all_ns : 0;
  char slow_share_text[32];
  std::snprintf(slow_share_text, sizeof(slow_share_text), "%.1f", slow_share);
  const double elapsed = std::chrono::duration<double>(last_end - begin).count();
  const auto ok = static_cast<int64_t>(latencies.size());
  // Replies a second over the run's own duration (shorter when the request count cut it
  // short); the requests still under way at its end count in the latencies but not here.
  const double run_seconds = std::min<double>(options.seconds, elapsed);
  const double rate = run_seconds > 0 ? static_cast<double>(ok_in_time) / run_seconds : 0;

  std::vector<std::pair<std::string, std::string>> figures = {
      {"clients", std::to_string(options.clients)},
      {"seconds", std::to_string(options.seconds)},
      {"elapsed", std::to_string(elapsed)},
      {"ok_in_time", std::to_string(ok_in_time)},
      {"requests", std::to_string(ok + errors.Total())},
      {"ok", std::to_string(ok)},
      {"errors", std::to_string(errors.Total())},
      {"errors_connect", std::to_string(errors.connect)},
      {"errors_send", std::to_string(errors.send)},
      {"errors_timeout", std::to_string(errors.timeout)},
      {"errors_closed", std::to_string(errors.closed)},
      {"errors_reply", std::to_string(errors.reply)},
      {"rate", std::to_string(static_cast<int64_t>(rate))},
      {"p50_us", std::to_string(PercentileUs(latencies, 0.5))},
      {"p90_us", std::to_string(PercentileUs(latencies, 0.9))},
      {"p99_us", std::to_string(PercentileUs(latencies, 0.99))},
      {"p999_us", std::to_string(PercentileUs(latencies, 0.999))},
      {"max_us", std::to_string(latencies.empty() ? -1 : latencies.back() / 1000)},
      {"connect_p50_us", std::to_string(PercentileUs(connects, 0.5))},
      {"connect_p99_us", std::to_string(PercentileUs(connects, 0.99))},
      {"connect_p999_us", std::to_string(PercentileUs(connects, 0.999))},
      {"slow_requests", std::to_string(slow)},
      {"slow_share_percent", slow_share_text},
      {"connect_errno", std::to_string(errors.connect_errno)},
      {"extra_bytes", std::to_string(errors.extra)},
      {"not_closed", std::to_string(errors.not_closed)},
      // What the kernel saw meanwhile: connections refused a place in the full accept queue
      // and the handshakes resent for them (each waits out the 1 s initial retransmission
      // time-out), and segments resent in all.
      {"listen_overflows", delta("TcpExt:ListenOverflows")},
      {"listen_drops", delta("TcpExt:ListenDrops")},
      {"syn_retransmits", delta("TcpExt:TCPSynRetrans")},
      {"retransmitted_segments", delta("Tcp:RetransSegs")},
      {"silent", options.silent ? "1" : "0"},
  };
  if (options.silent) {
    figures.insert(figures.end(), {
                                      {"silent_connections", std::to_string(silent.connections)},
                                      {"silent_closed", std::to_string(silent.closed_by_service)},
                                      {"silent_hold_min_ms", std::to_string(silent.hold_min_ms)},
                                      {"silent_hold_max_ms", std::to_string(silent.hold_max_ms)},
                                      {"silent_open_ms", std::to_string(silent.open_ms)},
                                      {"silent_bytes", std::to_string(silent.bytes)},
                                      {"silent_failed", silent.failed ? "1" : "0"},
                                  });
  }

  const std::map<std::string, std::string> by_name(figures.begin(), figures.end());
  const auto figure = [&](const std::string& name) { return by_name.at(name).c_str(); };
  std::printf(
      "request_load: %s clients%s, %.2f s: %s ok, %s errors, %s requests a second; "
      "latency median %s us, p99 %s us, p99.9 %s us, max %s us\n",
      figure("clients"), options.silent ? " + 1 silent" : "", elapsed, figure("ok"),
      figure("errors"), figure("rate"), figure("p50_us"), figure("p99_us"), figure("p999_us"),
      figure("max_us"));
  std::printf(
      "request_load: connect median %s us, p99 %s us, p99.9 %s us; %s requests took 0.5 s or "
      "more, %s %% of the clients' time in requests\n",
      figure("connect_p50_us"), figure("connect_p99_us"), figure("connect_p999_us"),
      figure("slow_requests"), figure("slow_share_percent"));
  std::printf(
      "request_load: kernel: %s listen overflows, %s handshakes resent, %s segments "
      "resent\n",
      figure("listen_overflows"), figure("syn_retransmits"), figure("retransmitted_segments"));
  if (errors.Total() > 0) {
    std::printf("request_load: errors: connect %s, send %s, timeout %s, closed %s, reply %s\n",
                figure("errors_connect"), figure("errors_send"), figure("errors_timeout"),
                figure("errors_closed"), figure("errors_reply"));
  }
  if (errors.connect_errno != 0)
    std::printf("request_load: last connect failure: %s\n", std::strerror(errors.connect_errno));
  if (errors.extra > 0 || errors.not_closed > 0) {
    std::printf(
        "request_load: %s replies with bytes after the acknowledgement, %s connections "
        "not ended by the service within the time-out\n",
        figure("extra_bytes"), figure("not_closed"));
  }
  if (options.silent) {
    std::printf(
        "request_load: silent client: %s connections, %s ended by the service (held "
        "%s..%s ms), the last one open for %s ms at the end, %s bytes received%s\n",
        figure("silent_connections"), figure("silent_closed"), figure("silent_hold_min_ms"),
        figure("silent_hold_max_ms"), figure("silent_open_ms"), figure("silent_bytes"),
        silent.failed ? ", a connect failed" : "");
  }
  if (!options.out.empty()) {
    std::ofstream out(options.out);
    for (const auto& [name, value] : figures)
      out << name << ' ' << value << '\n';
    if (!out) {
      std::fprintf(stderr, "request_load: could not write %s\n", options.out.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace velmoran

int main(int argc, char** argv) {
  return velmoran::Main(argc, argv);
}
