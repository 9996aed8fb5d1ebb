#include "status/status_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "status_state.h"
#include "support/loopback.h"
#include "support/waiter.h"

namespace velmoran {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A status server on a free loopback port over empty tables.
class StatusServerTest : public ::testing::Test, protected testing::StatusState {
 protected:
  StatusServerTest() {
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
  for (const char* path : {"/index.html", "/api", "/api/status/", "/../etc/passwd", "/metrics2"}) {
    const httplib::Result result = client.Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
  }
  const httplib::Result post = client.Post("/api/status", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET");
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

  std::string StatusLine() const { return bytes.substr(0, bytes.find("\r\n")); }
};

Received ReadToClose(const Socket& socket, int timeout_ms = 10'000) {
  Received received;
  char buffer[4096];
  for (;;) {
    pollfd entry{socket.fd(), POLLIN, 0};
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
  return send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(data.size());
}

// The status line of `request` sent over a connection of its own, read to the server's close.
// Plain sockets: the HTTP library's client is not made for many threads at once.
std::string AnswerStatusLine(uint16_t port, const std::string& request, int timeout_ms = 10'000) {
  const Socket socket = testing::ConnectLoopbackFrom(port, 0x7F000001);
  if (!socket.valid())
    return "no connection";
  if (!SendAll(socket, request))
    return "not sent";
  const Received received = ReadToClose(socket, timeout_ms);
  return received.closed ? received.StatusLine() : "not closed";
}

std::string GetStatusLine(uint16_t port, const std::string& path, int timeout_ms = 10'000) {
  return AnswerStatusLine(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeout_ms);
}

// Peers that each begin a request and then send one more byte of a header line that never
// ends, every 50 ms, for at most 5 s or until told to stop.
class DripPeers {
 public:
  DripPeers(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      sockets_.push_back(testing::ConnectLoopbackFrom(port, 0x7F000001));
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
  std::jthread thread_;
};

// True when the server has not ended the connection within a short real-time pause.
bool StillOpen(const Socket& socket) {
  pollfd entry{socket.fd(), POLLIN | POLLRDHUP, 0};
  return poll(&entry, 1, 50) == 0;
}

TEST_F(StatusServerTest, ServesManyClientsAtOnceAndStopsWithPeersConnected) {
  constexpr int kClients = 40;
  std::vector<std::string> statuses(kClients);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back(
          [&, i] { statuses[static_cast<size_t>(i)] = GetStatusLine(server_.port(), "/metrics"); });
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
  testing::Waiter stopping([this](std::stop_token) {
    server_.Stop();
    return true;
  });
  EXPECT_TRUE(stopping.Finished()) << "the stop waited for the dripping peers";
  for (const Socket& socket : peers.sockets())
    EXPECT_TRUE(ReadToClose(socket, 2000).closed);
}

TEST_F(StatusServerTest, AnswersOthersWhileSlowPeersHoldConnectionsAndClosesThemAtTheirDeadline) {
  DripPeers peers(server_.port(), 8);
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

// A GET of /metrics whose head (request line, headers, empty line) is `size` bytes long.
std::string HeadOfSize(size_t size) {
  const std::string start = "GET /metrics HTTP/1.1\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'f') + end;
}

TEST_F(StatusServerTest, RefusesRequestHeadsBeyondTheirLimitAndClosesTheConnection) {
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
