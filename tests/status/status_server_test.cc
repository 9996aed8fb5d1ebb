#include "status/status_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "status_state.h"
#include "support/loopback.h"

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

  StatusServer server_{report, log.logger(), log.clock()};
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

TEST_F(StatusServerTest, RefusesOversizedRequests) {
  httplib::Client client = Client();
  const httplib::Result long_path = client.Get("/" + std::string(20'000, 'a'));
  if (long_path) {
    EXPECT_GE(long_path->status, 400);
  }
  const httplib::Result big_body =
      client.Post("/api/status", std::string(StatusServer::kMaxBodyBytes + 1, 'x'), "text/plain");
  if (big_body) {
    EXPECT_GE(big_body->status, 400);
  }
  // The server goes on serving.
  const httplib::Result after = client.Get("/api/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The status line of a GET of `path` over a connection of its own, read to the server's close.
// Plain sockets: the HTTP library's client is not made for many threads at once.
std::string GetStatusLine(uint16_t port, const std::string& path) {
  const Socket socket = testing::ConnectLoopbackFrom(port, 0x7F000001);
  if (!socket.valid())
    return "no connection";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "not sent";
  }
  timeval timeout{10, 0};
  setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string response;
  char buffer[4096];
  for (ssize_t got; (got = recv(socket.fd(), buffer, sizeof(buffer), 0)) > 0;)
    response.append(buffer, static_cast<size_t>(got));
  return response.substr(0, response.find("\r\n"));
}

TEST_F(StatusServerTest, ServesMoreClientsAtOnceThanItHasWorkersAndStopsWithPeersConnected) {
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

TEST(StatusServerListen, LogsAnAddressItCannotListenOnAndStopsCleanly) {
  testing::StatusState state;
  testing::LogCapture& log = state.log;
  StatusServer server(state.report, log.logger(), log.clock());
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
}

}  // namespace
}  // namespace velmoran
