#include "status/status_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "status_state.h"
#include "support/loopback.h"
#include "support/waiter.h"

namespace velmoran {

// For the admission table's failures.
void PrintTo(const StatusServer::Admission& admission, std::ostream* out) {
  using Kind = StatusServer::Admission::Kind;
  switch (admission.kind) {
    case Kind::kAdmit:
      *out << "admit";
      return;
    case Kind::kAdmitClosingOldest:
      *out << "admit closing held[" << admission.closed << "]";
      return;
    case Kind::kRefuse:
      *out << "refuse";
      return;
  }
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A status server on a free loopback port over empty tables.
class StatusServerTest : public ::testing::Test, protected testing::StatusState {
 protected:
  StatusServerTest() {
    // Port 0 lets the system choose a free port. The port reads 0 until the server listens, so the
    // loop below looks up to 500 times, 10 ms apart, about 5 s in all; after that the tests run
    // against port 0 and fail.
    server_.Start({0x7F000001, 0});
    for (int i = 0; i < 500 && server_.port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    return client;
  }

  StatusServer server_{report, tables.warnings, log.logger(), log.clock()};
};

TEST_F(StatusServerTest, ServesThePageTheStatusAndTheMetrics) {
  ASSERT_NE(server_.port(), 0);
  httplib::Client client = Client();

  const httplib::Result page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
  EXPECT_THAT(page->body, StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(page->body, HasSubstr("/api/status"));
  EXPECT_THAT(page->body, ::testing::Not(HasSubstr("src=\"http")))
      << "the page loads nothing from elsewhere";

  // The query string must not keep the path from matching.
  const httplib::Result status = client.Get("/api/status?ignored=1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(status->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(nlohmann::json::parse(status->body)["version"], "1.2.3.4");

  const httplib::Result metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->get_header_value("Content-Type"), StartsWith("text/plain; version=0.0.4"));
  EXPECT_THAT(metrics->body, HasSubstr("velmoran_build_info{version=\"1.2.3.4\"} 1\n"));
}

TEST_F(StatusServerTest, AnswersOtherPathsWith404AndOtherMethodsWith405) {
  httplib::Client client = Client();
  // Near misses of the served paths: a prefix, a trailing slash and a longer name must not match,
  // so paths are compared whole.
  for (const char* path : {"/index.html", "/api", "/api/status/", "/../etc/passwd", "/metrics2"}) {
    const httplib::Result result = client.Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
  }
  const httplib::Result post = client.Post("/api/status", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET");
  // The list is built before the loop body runs, so all four requests have been answered or have
  // failed before the first check.
  for (const httplib::Result& result :
       {client.Put("/", "x", "text/plain"), client.Delete("/metrics"), client.Head("/"),
        client.Options("/api/status")}) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 405);
  }
}

TEST_F(StatusServerTest, ServesTheTimelineDrawingOfARunningScheduleByItsSlotOrKeyAndNoOther) {
  Schedule& schedule = tables.schedules[4];
  const uint64_t generation =
      schedule.Describe(log.clock().LocalNow(), image_root + "/firmware/T1", 1);
  schedule.InUse.store(1);
  tables.timelines.ClientJoined(4, generation, 1, "10.0.0.9");
  httplib::Client client = Client();

  for (const std::string& key : {std::string("4"), "4-" + std::to_string(generation)}) {
    const httplib::Result result = client.Get("/timeline/" + key + ".svg");
    ASSERT_TRUE(result) << key;
    EXPECT_EQ(result->status, 200) << key;
    EXPECT_EQ(result->get_header_value("Content-Type"), "image/svg+xml; charset=utf-8");
    EXPECT_THAT(result->get_header_value("Content-Security-Policy"),
                HasSubstr("default-src 'none'"));
    EXPECT_THAT(result->body, StartsWith("<?xml"));
    EXPECT_THAT(result->body, HasSubstr(">Schedule 4: firmware/T1 (running)<"));
  }
  const std::vector<std::string> unknown = {
      "/timeline/5.svg",  "/timeline/4-" + std::to_string(generation + 1) + ".svg",
      "/timeline/x.svg",  "/timeline/-4.svg",
      "/timeline/4-.svg", "/timeline/4",
      "/timeline/"};
  for (const std::string& path : unknown) {
    const httplib::Result result = client.Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
  }
  // The page may show the drawings.
  const httplib::Result page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("img-src 'self'"));
}

TEST_F(StatusServerTest, RefusesOversizedRequests) {
  httplib::Client client = Client();
  const httplib::Result long_path = client.Get("/" + std::string(20'000, 'a'));
  // The server may end the connection while the client is still sending, which leaves no result; a
  // status is checked only when one arrived.
  if (long_path) {
    EXPECT_GE(long_path->status, 400);
  }
  const httplib::Result big_body =
      client.Post("/api/status", std::string(64 * 1024, 'x'), "text/plain");
  if (big_body) {
    EXPECT_GE(big_body->status, 400);
  }
  // The server goes on serving.
  const httplib::Result after = client.Get("/api/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// What a peer receives until the server ends the connection; `closed` is false when nothing
// came for `timeout_ms` before that.
struct Received {
  std::string bytes;
  bool closed = false;

  // Without a CR LF, find() gives npos and the whole of `bytes` is returned.
  std::string StatusLine() const { return bytes.substr(0, bytes.find("\r\n")); }
};

Received ReadToClose(const Socket& socket, int timeout_ms = 10'000) {
  Received received;
  char buffer[4096];
  for (;;) {
    pollfd entry{socket.fd(), POLLIN, 0};
    // The timeout starts anew for each piece received, so it limits a silence and not the whole
    // read. A failed poll also returns with `closed` false.
    if (poll(&entry, 1, timeout_ms) <= 0)
      return received;
    const ssize_t got = recv(socket.fd(), buffer, sizeof(buffer), 0);
    if (got <= 0) {
      received.closed = true;  // the end of the stream, or a reset
      return received;
    }
    received.bytes.append(buffer, static_cast<size_t>(got));
  }
}

bool SendAll(const Socket& socket, const std::string& data) {
  // One send on a blocking socket; a short count is reported as failure and not continued.
  // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
  // test process.
  return send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(data.size());
}

// The status line of `request` sent over a connection of its own, read to the server's close.
// Plain sockets: the HTTP library's client is not made for many threads at once.
std::string AnswerStatusLine(uint16_t port, const std::string& request, int timeout_ms = 10'000,
                             uint32_t from = 0x7F000001) {
  const Socket socket = testing::ConnectLoopbackFrom(port, from);
  if (!socket.valid())
    return "no connection";
  if (!SendAll(socket, request))
    return "not sent";
  const Received received = ReadToClose(socket, timeout_ms);
  return received.closed ? received.StatusLine() : "not closed";
}

std::string GetStatusLine(uint16_t port, const std::string& path, int timeout_ms = 10'000,
                          uint32_t from = 0x7F000001) {
  return AnswerStatusLine(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeout_ms,
                          from);
}

// Connections from the address `from` that each begin a request and then send one more byte of
// a header line that never ends, every 50 ms, for at most 5 s or until told to stop.
class DripPeers {
 public:
  DripPeers(uint16_t port, int count, uint32_t from = 0x7F000001) {
    for (int i = 0; i < count; ++i) {
      sockets_.push_back(testing::ConnectLoopbackFrom(port, from));
      SendAll(sockets_.back(), "GET /metrics HTTP/1.1\r\nX-Slow: ");
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      for (int round = 0; round < 100 && !stop.stop_requested(); ++round) {
        for (const Socket& socket : sockets_)
          send(socket.fd(), "a", 1, MSG_NOSIGNAL);
        rounds_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  // Once this returns, no further byte is sent. Call it once only, since a second join would
  // throw.
  void StopDripping() {
    thread_.request_stop();
    thread_.join();
  }
  // True once each peer has sent `rounds` more bytes, so that the server has taken them up.
  bool Dripped(int rounds) const {
    return testing::WaitUntil([&] { return rounds_.load() >= rounds; });
  }
  const std::vector<Socket>& sockets() const { return sockets_; }

 private:
  std::vector<Socket> sockets_;
  std::atomic<int> rounds_{0};
  // Declared last, so it is destroyed first: its destructor stops and joins the thread before the
  // sockets and the counter go away.
  std::jthread thread_;
};

// True when the server has not ended the connection within a short real-time pause.
bool StillOpen(const Socket& socket) {
  // Data, a close by the peer or an error wakes the poll, so only 50 ms without any event counts
  // as open.
  pollfd entry{socket.fd(), POLLIN | POLLRDHUP, 0};
  return poll(&entry, 1, 50) == 0;
}

TEST_F(StatusServerTest, ServesManyClientsAtOnceAndStopsWithPeersConnected) {
  // Five peer addresses, each with its whole share at once.
  constexpr int kPeers = 5;
  constexpr int kClients = kPeers * static_cast<int>(StatusServer::kMaxConnectionsPerPeer);
  std::vector<std::string> statuses(kClients);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        statuses[static_cast<size_t>(i)] = GetStatusLine(
            server_.port(), "/metrics", 10'000, 0x7F000001 + static_cast<uint32_t>(i % kPeers));
      });
    }
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 200 OK"), kClients)
      << "one request per connection, each closed after its answer";

  // A peer that connects and sends nothing does not hold up the stop.
  const Socket idle = testing::ConnectLoopbackFrom(server_.port(), 0x7F000001);
  ASSERT_TRUE(idle.valid());
  server_.Stop();
  EXPECT_EQ(server_.port(), 0);
}

TEST_F(StatusServerTest, StopsAtOnceWhilePeersDripTheirRequests) {
  DripPeers peers(server_.port(), 4);
  ASSERT_TRUE(peers.Dripped(4));
  // Stop() runs on another thread so that its duration can be limited. The fake clock stands still
  // here, so the request deadline cannot be what ends the connections.
  testing::Waiter stopping([this](std::stop_token) {
    server_.Stop();
    return true;
  });
  EXPECT_TRUE(stopping.Finished()) << "the stop waited for the dripping peers";
  for (const Socket& socket : peers.sockets())
    EXPECT_TRUE(ReadToClose(socket, 2000).closed);
}

TEST_F(StatusServerTest, AnswersOthersWhileSlowPeersHoldConnectionsAndClosesThemAtTheirDeadline) {
  DripPeers peers(server_.port(), 8, 0x7F000002);
  EXPECT_EQ(GetStatusLine(server_.port(), "/api/status", 1500), "HTTP/1.1 200 OK");
  EXPECT_EQ(GetStatusLine(server_.port(), "/", 1500), "HTTP/1.1 200 OK");
  peers.StopDripping();

  log.clock().Advance(StatusServer::kRequestMs - 1);
  for (const Socket& socket : peers.sockets())
    EXPECT_TRUE(StillOpen(socket)) << "closed before the request's time was up";
  log.clock().Advance(1);
  for (const Socket& socket : peers.sockets()) {
    const Received received = ReadToClose(socket, 2000);
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
  }
  EXPECT_EQ(GetStatusLine(server_.port(), "/metrics"), "HTTP/1.1 200 OK");
}

// --- admission ------------------------------------------------------------------------------

using Held = StatusServer::HeldConnection;
using Kind = StatusServer::Admission::Kind;

constexpr size_t kPerPeer = StatusServer::kMaxConnectionsPerPeer;
constexpr size_t kTable = StatusServer::kMaxConnections;

// Peer addresses of the tables below; a full table's peers are 10.0.0.1 on (kFullPeer + n).
constexpr uint32_t kPeerA = 0x0AE7000B;  // 10.231.0.11
constexpr uint32_t kPeerB = 0x0AE7000C;
constexpr uint32_t kNewPeer = 0x0AE700FE;
constexpr uint32_t kFullPeer = 0x0A000001;

// `held`, then `count` connections from `peer`, complete or not.
std::vector<Held> Then(std::vector<Held> held, uint32_t peer, size_t count, bool complete) {
  held.insert(held.end(), count, Held{peer, complete});
  return held;
}
std::vector<Held> Silent(uint32_t peer, size_t count) {
  return Then({}, peer, count, false);
}
std::vector<Held> Complete(uint32_t peer, size_t count) {
  return Then({}, peer, count, true);
}
// `held`, then connections from kFullPeer, kFullPeer + 1 ..., each peer its share, up to `size`
// in all; each complete or not.
std::vector<Held> FilledTo(std::vector<Held> held, size_t size, bool complete) {
  for (uint32_t peer = kFullPeer; held.size() < size; ++peer)
    held.insert(held.end(), std::min(kPerPeer, size - held.size()), Held{peer, complete});
  return held;
}
// `held` with connection `index` complete or not.
std::vector<Held> With(std::vector<Held> held, size_t index, bool complete) {
  held.at(index).complete = complete;
  return held;
}

TEST(StatusServerAdmission, RefusesAPeerBeyondItsShareAndClosesTheOldestIncompleteWhenFull) {
  const std::vector<Held> full_silent = FilledTo({}, kTable, false);
  const std::vector<Held> full_complete = FilledTo({}, kTable, true);
  std::vector<Held> first_twenty_complete = full_silent;
  for (size_t i = 0; i < 20; ++i)
    first_twenty_complete[i].complete = true;

  const struct {
    const char* what;
    std::vector<Held> held;
    uint32_t peer;
    StatusServer::Admission expected;
  } cases[] = {
      // A peer's share.
      {"an empty table takes it", {}, kPeerA, {Kind::kAdmit}},
      {"a peer one short of its share gets one more",
       Silent(kPeerA, kPerPeer - 1),
       kPeerA,
       {Kind::kAdmit}},
      {"a peer holding its share in silent connections is refused",
       Silent(kPeerA, kPerPeer),
       kPeerA,
       {Kind::kRefuse}},
      {"a peer holding its share in complete requests is refused too",
       Complete(kPeerA, kPerPeer),
       kPeerA,
       {Kind::kRefuse}},
      {"complete and silent count alike, wherever they stand",
       Then(Then(Silent(kPeerA, kPerPeer - 1), kPeerB, 5, false), kPeerA, 1, true),
       kPeerA,
       {Kind::kRefuse}},
      {"another peer beside one at its share is taken",
       Silent(kPeerA, kPerPeer),
       kPeerB,
       {Kind::kAdmit}},
      // The whole table.
      {"one place left: taken", FilledTo({}, kTable - 1, false), kNewPeer, {Kind::kAdmit}},
      {"one place left among complete requests: taken",
       FilledTo({}, kTable - 1, true),
       kNewPeer,
       {Kind::kAdmit}},
      {"full: the oldest connection is closed for it",
       full_silent,
       kNewPeer,
       {Kind::kAdmitClosingOldest, 0}},
      {"full: a complete oldest is passed over for the next",
       With(full_silent, 0, true),
       kNewPeer,
       {Kind::kAdmitClosingOldest, 1}},
      {"full: complete ones before the oldest silent one are passed over",
       first_twenty_complete,
       kNewPeer,
       {Kind::kAdmitClosingOldest, 20}},
      {"full: only the newest not complete: it is closed",
       With(full_complete, kTable - 1, false),
       kNewPeer,
       {Kind::kAdmitClosingOldest, kTable - 1}},
      {"full of complete requests: refused, none closed", full_complete, kNewPeer, {Kind::kRefuse}},
      {"full, and the peer at its share: refused, none closed",
       full_silent,
       kFullPeer + 2,
       {Kind::kRefuse}},
      {"full: a peer with room may see its own oldest closed",
       FilledTo(Silent(kPeerA, 1), kTable, false),
       kPeerA,
       {Kind::kAdmitClosingOldest, 0}},
  };
  for (const auto& [what, held, peer, expected] : cases) {
    ASSERT_LE(held.size(), kTable) << what;
    const StatusServer::Admission admission = StatusServer::Admit(held, peer);
    EXPECT_EQ(admission, expected) << what;
    if (admission.kind == Kind::kAdmitClosingOldest) {
      ASSERT_LT(admission.closed, held.size()) << what;
      EXPECT_FALSE(held[admission.closed].complete) << what << ": a complete request was closed";
    }
  }
}

TEST(StatusServerAdmission, TakesMoreWhileThereIsRoomOrAConnectionNotComplete) {
  const struct {
    const char* what;
    std::vector<Held> held;
    bool expected;
  } cases[] = {
      {"empty", {}, true},
      {"one short of full, all complete", FilledTo({}, kTable - 1, true), true},
      {"full, all silent", FilledTo({}, kTable, false), true},
      {"full, one silent", With(FilledTo({}, kTable, true), 30, false), true},
      {"full, all complete", FilledTo({}, kTable, true), false},
  };
  for (const auto& [what, held, expected] : cases)
    EXPECT_EQ(StatusServer::CanTakeMore(held), expected) << what;
}

// How the server has left a connection: open, ended (its FIN, after what it sent) or reset.
enum class Ending { kOpen, kEnded, kReset };

// How the server has left `socket` within `timeout_ms` of real time; what it sent is read and
// dropped.
Ending EndingOf(const Socket& socket, int timeout_ms) {
  char buffer[4096];
  for (;;) {
    pollfd entry{socket.fd(), POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) <= 0)
      return Ending::kOpen;
    const ssize_t got = recv(socket.fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got == 0)
      return Ending::kEnded;
    if (got < 0)
      return errno == ECONNRESET ? Ending::kReset : Ending::kOpen;
  }
}

// True when the server has reset `socket` (whatever it read of it before).
bool WasReset(const Socket& socket) {
  pollfd entry{socket.fd(), 0, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
}

// `count` connections from the address `from` that send nothing.
std::vector<Socket> SilentPeers(uint16_t port, uint32_t from, size_t count) {
  std::vector<Socket> sockets;
  for (size_t i = 0; i < count; ++i)
    sockets.push_back(testing::ConnectLoopbackFrom(port, from));
  return sockets;
}

// How many of `sockets` the server has neither ended nor reset, after a short real-time pause.
size_t OpenOnes(const std::vector<Socket>& sockets) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return static_cast<size_t>(std::count_if(sockets.begin(), sockets.end(), [](const Socket& s) {
    pollfd entry{s.fd(), POLLIN | POLLRDHUP, 0};
    return poll(&entry, 1, 0) == 0;
  }));
}

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kSilentPeer = 0x7F000002;

// The clock of these tests does not move by itself: no connection reaches its deadline, and
// whatever is closed is closed by the admission rule.
TEST_F(StatusServerTest, ClosesAtOnceAConnectionBeyondItsPeersShareAndServesOtherPeers) {
  const uint16_t port = server_.port();
  std::vector<Socket> held = SilentPeers(port, kSilentPeer, kPerPeer);
  for (const Socket& socket : held)
    ASSERT_TRUE(socket.valid());
  const Socket beyond = testing::ConnectLoopbackFrom(port, kSilentPeer);
  ASSERT_TRUE(beyond.valid());
  // Its request may meet the reset already (the send fails), or come before it.
  SendAll(beyond, "GET /metrics HTTP/1.1\r\n\r\n");
  const Received refused = ReadToClose(beyond, 2000);
  EXPECT_TRUE(refused.closed) << "the peer's one too many was not closed at once";
  EXPECT_EQ(refused.bytes, "") << "the peer's one too many got an answer";
  EXPECT_EQ(OpenOnes(held), kPerPeer) << "the peer's share was touched";
  EXPECT_EQ(GetStatusLine(port, "/metrics", 2000, kLoopback), "HTTP/1.1 200 OK")
      << "another peer was kept out";

  // Once the server has ended one of the peer's connections, the peer has room for another.
  shutdown(held.back().fd(), SHUT_WR);
  ASSERT_TRUE(ReadToClose(held.back(), 2000).closed);
  EXPECT_EQ(GetStatusLine(port, "/metrics", 2000, kSilentPeer), "HTTP/1.1 200 OK");
}

TEST_F(StatusServerTest, WhenFullClosesTheOldestConnectionWithoutAWholeRequestForANewOne) {
  const uint16_t port = server_.port();
  // kTable / kPerPeer peers, each with its share of silent connections, oldest first.
  std::vector<Socket> silent;
  for (uint32_t peer = 0; peer < kTable / kPerPeer; ++peer) {
    for (Socket& socket : SilentPeers(port, kSilentPeer + peer, kPerPeer)) {
      ASSERT_TRUE(socket.valid());
      silent.push_back(std::move(socket));
    }
  }
  EXPECT_EQ(GetStatusLine(port, "/api/status", 2000, kLoopback), "HTTP/1.1 200 OK")
      << "a full table of silent connections kept a new one out";
  EXPECT_EQ(EndingOf(silent.front(), 2000), Ending::kReset) << "the oldest was not closed";
  const std::vector<Socket> rest(std::make_move_iterator(silent.begin() + 1),
                                 std::make_move_iterator(silent.end()));
  EXPECT_EQ(OpenOnes(rest), kTable - 1) << "others than the oldest were closed";
}

TEST_F(StatusServerTest, NeverClosesAConnectionWhoseRequestCameWholeForANewOne) {
  const uint16_t port = server_.port();
  // Requests answered whose close the server awaits: whole, so never closed for another.
  std::vector<Socket> complete;
  const auto add_complete = [&](uint32_t from) {
    Socket socket = testing::ConnectLoopbackFrom(port, from);
    ASSERT_TRUE(socket.valid());
    ASSERT_TRUE(SendAll(socket, "GET /metrics HTTP/1.1\r\n\r\n"));
    const Received received = ReadToClose(socket, 5000);
    ASSERT_TRUE(received.closed);
    ASSERT_EQ(received.StatusLine(), "HTTP/1.1 200 OK");
    complete.push_back(std::move(socket));
  };
  for (size_t i = 0; i + 1 < kTable; ++i)
    add_complete(kSilentPeer + static_cast<uint32_t>(i / kPerPeer));
  if (HasFatalFailure())
    return;
  // The table's last place goes to a silent connection, the newest: a new one closes it, not
  // the older complete ones.
  const uint32_t last_peer = kSilentPeer + static_cast<uint32_t>(kTable / kPerPeer);
  const Socket silent = testing::ConnectLoopbackFrom(port, last_peer);
  ASSERT_TRUE(silent.valid());
  EXPECT_EQ(GetStatusLine(port, "/metrics", 2000, kLoopback), "HTTP/1.1 200 OK");
  EXPECT_EQ(EndingOf(silent, 2000), Ending::kReset);
  EXPECT_EQ(std::count_if(complete.begin(), complete.end(), WasReset), 0);

  // The table full of complete requests: a new connection waits in the backlog, unanswered,
  // until one of them ends.
  add_complete(last_peer);
  if (HasFatalFailure())
    return;
  const Socket waiting = testing::ConnectLoopbackFrom(port, kLoopback);
  ASSERT_TRUE(waiting.valid());
  ASSERT_TRUE(SendAll(waiting, "GET /metrics HTTP/1.1\r\n\r\n"));
  pollfd entry{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 300), 0) << "answered or closed while every place held a whole request";
  EXPECT_EQ(std::count_if(complete.begin(), complete.end(), WasReset), 0)
      << "a complete request was closed for a new connection";
  complete[5] = Socket();  // its peer closes: its place is free
  const Received received = ReadToClose(waiting, 2000);
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.StatusLine(), "HTTP/1.1 200 OK");
}

// A GET of /metrics whose head (request line, headers, empty line) is `size` bytes long.
std::string HeadOfSize(size_t size) {
  const std::string start = "GET /metrics HTTP/1.1\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // `size` must be at least 35, the 31 bytes of `start` plus the 4 of `end`; a smaller one would
  // wrap around and make the string constructor throw. A size of 100 gives 65 fill bytes.
  return start + std::string(size - start.size() - end.size(), 'f') + end;
}

TEST_F(StatusServerTest, RefusesRequestHeadsBeyondTheirLimitAndClosesTheConnection) {
  // The head limit is inclusive: exactly kMaxHeadBytes is served and one byte more gets 431. A
  // request line that is too long by itself gets 414 instead, and one without an HTTP version gets
  // 400.
  const struct {
    std::string request;
    const char* status_line;
  } cases[] = {
      {HeadOfSize(StatusServer::kMaxHeadBytes), "HTTP/1.1 200 OK"},
      {HeadOfSize(StatusServer::kMaxHeadBytes + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
      {HeadOfSize(1024 * 1024), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /" + std::string(StatusServer::kMaxHeadBytes, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [request, status_line] : cases) {
    EXPECT_EQ(AnswerStatusLine(server_.port(), request), status_line)
        << "a head of " << request.size() << " bytes";
  }
  EXPECT_EQ(GetStatusLine(server_.port(), "/metrics"), "HTTP/1.1 200 OK");
}

// One log line and one warning, however often the listen is tried again.
TEST(StatusServerListen, LogsAndWarnsOfAnAddressItCannotListenOnAndStopsCleanly) {
  testing::StatusState state;
  testing::LogCapture& log = state.log;
  StatusServer server(state.report, state.tables.warnings, log.logger(), log.clock());
  // 192.0.2.1 (a documentation address) is no address of this machine.
  server.Start({0xC0000201, 10082});
  for (int i = 0; i < 500 && log.Bodies().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server.Stop();
  ASSERT_EQ(log.Bodies().size(), 1U);
  EXPECT_THAT(log.Bodies()[0],
              ::testing::MatchesRegex(
                  R"(StatusServer\(40\) +\[Error code: 0x[0-9A-F]{8}\]Status service cannot )"
                  R"(listen on 192\.0\.2\.1:10082; trying again every 5 seconds)"));
  const std::vector<Warnings::Warning> warnings = state.tables.warnings.List();
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].kind, "status_address");
  EXPECT_EQ(warnings[0].subject, "192.0.2.1:10082");
  EXPECT_EQ(warnings[0].count, 1U);
  EXPECT_THAT(warnings[0].text, StartsWith("Status service cannot listen on 192.0.2.1:10082"));
}

}  // namespace
}  // namespace velmoran
