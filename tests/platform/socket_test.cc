/*
 * Checks address formatting and the TCP listener and connection over real loopback sockets:
 * accepting, receiving, replying, timing out, waking and running out of descriptors. The fixture
 * listens on a port the system picks, and its Connect leaves a client socket and the accepted
 * connection as a pair that a test drives from both ends. The client end makes socket calls
 * directly, so what the server sends and closes is seen from outside its own code. Failures are
 * compared as errno values.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/waiter.h"

namespace velmoran {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kWaitMs = 2000;

TEST(DottedQuad, FormatsHostOrderAddress) {
  EXPECT_EQ(DottedQuad(0), "0.0.0.0");
  EXPECT_EQ(DottedQuad(kLoopback), "127.0.0.1");
  // The highest byte comes first: 0xEF is 239, 0xC0 is 192, 0x41 is 65 and 0x54 is 84.
  EXPECT_EQ(DottedQuad(0xEFC04154), "239.192.65.84");
  EXPECT_EQ(DottedQuad(0xE0000000), "224.0.0.0");
  EXPECT_EQ(DottedQuad(0x0A00FF01), "10.0.255.1");
  EXPECT_EQ(DottedQuad(0xFFFFFFFF), "255.255.255.255");
}

// A plain loopback TCP client, as a thin client would connect.
Socket ConnectLoopback(uint16_t port) {
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.valid())
    return client;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(kLoopback);
  // The kernel completes the handshake through the listen backlog, so this blocking connect
  // returns before the server calls Accept. That lets one thread play both ends.
  if (connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Socket();
  }
  return client;
}

// Gives the client's own address and port in host byte order, the form in which the server reports
// its peer, so the two can be compared directly.
Ipv4Endpoint LocalEndpointOf(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so runs side by side do not collide; port() must
    // then give the real number.
    auto listener = TcpListener::Listen(0, 5);
    ASSERT_TRUE(listener.ok()) << listener.error();
    listener_.emplace(std::move(listener.value()));
    ASSERT_NE(listener_->port(), 0);
  }

  // Connects a client and accepts it on the server side.
  void Connect() {
    client_ = ConnectLoopback(listener_->port());
    ASSERT_TRUE(client_.valid()) << errno;
    auto accepted = listener_->Accept(kWaitMs);
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    connection_.emplace(std::move(accepted.value()));
  }

  std::optional<TcpListener> listener_;
  Socket client_;
  // Empty until Connect has succeeded; a further Connect replaces both ends.
  std::optional<TcpConnection> connection_;
};

TEST_F(TcpTest, AcceptGivesThePeerAndTheLocalEndpoint) {
  // A failed ASSERT inside Connect only returns from Connect, so this wrapper is needed to end the
  // test before it uses an empty connection_.
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(connection_->peer(), LocalEndpointOf(client_));
  EXPECT_EQ(DottedQuad(connection_->peer().address), "127.0.0.1");
  const auto local = connection_->LocalEndpoint();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local.value(), (Ipv4Endpoint{kLoopback, listener_->port()}));
}

// The reply, then the end of the stream, whether the descriptor is released at once or by a
// closer's thread.
TEST_F(TcpTest, ReceivesTheRequestAndSendsTheReplyThenTheEnd) {
  DescriptorCloser closer;
  for (const bool through_closer : {false, true}) {
    SCOPED_TRACE(through_closer ? "closed through the closer" : "closed at once");
    ASSERT_NO_FATAL_FAILURE(Connect());
    // The literal is split because a hex escape takes every hex digit that follows: joined, \x01
    // and the f of firmware would read as the one byte 0x1F.
    const std::string_view request =
        "\xFD\x01"
        "firmware/T1/MSR.img";
    ASSERT_EQ(send(client_.fd(), request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    std::array<char, 256> buffer{};
    const auto got = connection_->Receive(buffer, kWaitMs);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(std::string_view(buffer.data(), got.value()), request);

    const std::string_view reply = "239.192.65.84";
    ASSERT_TRUE(connection_->SendLast(reply).ok());
    if (through_closer) {
      connection_->Close(closer);
    } else {
      connection_->Close();
    }
    std::string received;
    ssize_t n = 0;
    // TCP may deliver the reply in pieces, so reads are gathered until recv gives 0 for the end or
    // -1 for an error. n keeps that last result, which lets the check below tell an orderly end
    // from a reset.
    for (int i = 0; i < 100; ++i) {
      n = recv(client_.fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0)
        break;
      received.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(received, reply);
    EXPECT_EQ(n, 0);
  }
}

TEST_F(TcpTest, ReceiveWithNothingSentTimesOut) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::array<char, 16> buffer{};
  const auto got = connection_->Receive(buffer, 50);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ETIMEDOUT);
}

TEST_F(TcpTest, ReceiveAfterPeerCloseGivesZero) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Replacing the client with an empty Socket closes its descriptor. The server sees the end of
  // the stream as a successful read of 0 bytes, distinct from ETIMEDOUT.
  client_ = Socket();
  std::array<char, 16> buffer{};
  const auto got = connection_->Receive(buffer, kWaitMs);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), 0u);
}

TEST_F(TcpTest, AcceptWithNoClientTimesOut) {
  const auto accepted = listener_->Accept(50);
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error(), ETIMEDOUT);
}

TEST_F(TcpTest, AcceptWithoutTimeLimitEndsWhenWokenButTakesAWaitingConnectionFirst) {
  WakeupFd wake;
  ASSERT_TRUE(wake.valid());
  int error = 0;
  testing::Waiter waiting([&](std::stop_token) {
    const auto accepted = listener_->Accept(-1, &wake);
    // Written on the waiter's thread and read by the test only after Finished has returned true.
    error = accepted.ok() ? 0 : accepted.error();
    return !accepted.ok();
  });
  EXPECT_TRUE(waiting.StillWaiting());
  wake.Signal();
  ASSERT_TRUE(waiting.Finished());
  EXPECT_TRUE(waiting.Result());
  EXPECT_EQ(error, ECANCELED);

  // Still signalled, but a client is waiting.
  client_ = ConnectLoopback(listener_->port());
  ASSERT_TRUE(client_.valid());
  const auto accepted = listener_->Accept(-1, &wake);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->peer(), LocalEndpointOf(client_));
}

// The process's soft descriptor limit lowered to `soft` for the test's life.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit changes. An unprivileged process may raise it again up to the hard
    // limit, but could not undo a lowered hard limit in the destructor.
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Connects `client`, made beforehand, to the listener on `port`.
bool ConnectMade(const Socket& client, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(kLoopback);
  return connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// Whether the server closed `client` within the wait: a read gives the end or a reset.
bool ClosedByServer(const Socket& client) {
  pollfd entry{client.fd(), POLLIN, 0};
  // poll reports an end of stream or a reset as ready, so the read below has its answer at once. A
  // byte of data gives false, since the connection would then still be in use.
  if (poll(&entry, 1, kWaitMs) != 1)
    return false;
  char byte = 0;
  const ssize_t got = recv(client.fd(), &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

TEST_F(TcpTest, OutOfDescriptorsRefusesTheWaitingConnectionAndTakesTheNextOnceOneIsFree) {
  // The clients' sockets are made while descriptors remain.
  const Socket refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const Socket served(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(refused.valid() && served.valid());
  // Lowered first, so that at most 256 opens fill the table. Being declared before table_filler,
  // it is also destroyed after it, when the filler descriptors are closed.
  const LoweredDescriptorLimit limit(256);
  std::vector<UniqueFd> table_filler;
  for (;;) {
    UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
      break;
    table_filler.push_back(std::move(fd));
  }
  // EMFILE shows that the loop ended at the process's limit and not on another failure of open.
  ASSERT_EQ(errno, EMFILE);

  // Connecting needs no new descriptor, since the client's socket exists and the kernel completes
  // the handshake. Accept does need one and so meets the limit.
  ASSERT_TRUE(ConnectMade(refused, listener_->port())) << errno;
  const auto full = listener_->Accept(kWaitMs);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), EMFILE);
  // The reserve must be held after the refusal too, although the table is still full.
  EXPECT_TRUE(listener_->HoldsReserve());
  EXPECT_TRUE(ClosedByServer(refused)) << "the client waits unanswered in the backlog";
  // Nothing is left waiting that the next accept could spin on.
  const auto nothing = listener_->Accept(0);
  ASSERT_FALSE(nothing.ok());
  // ETIMEDOUT instead of a second EMFILE shows that the refused connection has left the backlog.
  EXPECT_EQ(nothing.error(), ETIMEDOUT);

  // Once a descriptor is free again, the next client is taken, and the reserve is kept.
  table_filler.pop_back();
  ASSERT_TRUE(ConnectMade(served, listener_->port())) << errno;
  const auto accepted = listener_->Accept(kWaitMs);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->peer(), LocalEndpointOf(served));
  // The one freed descriptor went to the accepted connection, so the reserve was not spent on it.
  EXPECT_TRUE(listener_->HoldsReserve());
}

TEST_F(TcpTest, ListenOnAPortAlreadyTakenFails) {
  const auto second = TcpListener::Listen(listener_->port(), 5);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), EADDRINUSE);
}

}  // namespace
}  // namespace velmoran
