// The system's UDP socket over loopback unicast: a batch arrives as the same datagrams, in order.

#include "platform/udp_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/unique_fd.h"

namespace velmoran {
namespace {

// A UDP socket on 127.0.0.1 that collects what arrives.
class Receiver {
 public:
  Receiver() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const int buffer = 4 << 20;
    setsockopt(fd_.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    const timeval timeout{1, 0};
    setsockopt(fd_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (bind(fd_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
      getsockname(fd_.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  Ipv4Endpoint endpoint() const { return {INADDR_LOOPBACK, port_}; }

  // The datagrams that arrive until one second passes without one, at most `limit`.
  std::vector<std::vector<uint8_t>> Take(size_t limit) {
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<uint8_t> buffer(65536);
    while (datagrams.size() < limit) {
      const ssize_t got = recv(fd_.fd(), buffer.data(), buffer.size(), 0);
      if (got < 0)
        break;
      datagrams.emplace_back(buffer.begin(), buffer.begin() + got);
    }
    return datagrams;
  }

  bool Empty() {
    uint8_t byte = 0;
    return recv(fd_.fd(), &byte, 1, MSG_DONTWAIT) < 0;
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

TEST(SystemUdpSocket, BatchArrivesAsTheSameDatagramsInOrder) {
  struct Case {
    size_t datagram_size;
    size_t bytes;
  };
  // One datagram; full ones with a shorter last; the largest batch; one over it (sent one by
  // one); a datagram larger than a batch may hold.
  for (const Case c : {Case{500, 500}, Case{1073, 5 * 1073 + 400}, Case{1000, 64 * 1000},
                       Case{900, 65 * 900}, Case{12416, 12416 * 2}}) {
    SCOPED_TRACE(testing::Message() << c.datagram_size << " x " << c.bytes);
    Receiver receiver;
    Result<std::unique_ptr<UdpSocket>> socket = MakeUdpSender()->Open();
    ASSERT_TRUE(socket.ok());
    std::vector<uint8_t> bytes(c.bytes);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i * 31 + i / 251);

    const UdpSocket::BatchSent sent =
        socket.value()->SendBatch(receiver.endpoint(), bytes, c.datagram_size);

    const size_t count = (c.bytes + c.datagram_size - 1) / c.datagram_size;
    EXPECT_EQ(sent.datagrams, count);
    EXPECT_EQ(sent.error, 0);
    const std::vector<std::vector<uint8_t>> received = receiver.Take(count);
    ASSERT_EQ(received.size(), count);
    EXPECT_TRUE(receiver.Empty());
    for (size_t i = 0; i < count; ++i) {
      const size_t offset = i * c.datagram_size;
      const std::vector<uint8_t> expected(
          bytes.begin() + static_cast<ptrdiff_t>(offset),
          bytes.begin() + static_cast<ptrdiff_t>(std::min(offset + c.datagram_size, c.bytes)));
      EXPECT_EQ(received[i], expected) << "datagram " << i;
    }
  }
}

TEST(SystemUdpSocket, BatchThatCannotGoOutSaysWhyAndTheSocketSendsTheNextOne) {
  Receiver receiver;
  Result<std::unique_ptr<UdpSocket>> socket = MakeUdpSender()->Open();
  ASSERT_TRUE(socket.ok());
  const std::vector<uint8_t> bytes(3 * 500, 0x5A);

  // Port 0 is refused by the system before anything goes out.
  const UdpSocket::BatchSent lost = socket.value()->SendBatch({INADDR_LOOPBACK, 0}, bytes, 500);
  EXPECT_EQ(lost.datagrams, 0U);
  EXPECT_EQ(lost.error, EINVAL);
  EXPECT_EQ(lost.failed, 1U);

  const UdpSocket::BatchSent sent = socket.value()->SendBatch(receiver.endpoint(), bytes, 500);
  EXPECT_EQ(sent.datagrams, 3U);
  EXPECT_EQ(sent.failed, 0U);
  EXPECT_EQ(receiver.Take(3).size(), 3U);
}

}  // namespace
}  // namespace velmoran
