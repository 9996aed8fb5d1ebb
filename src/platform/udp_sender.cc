#include "platform/udp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace velmoran {

UdpSocket::BatchSent UdpSocket::SendBatch(const Ipv4Endpoint& destination,
                                          std::span<const uint8_t> bytes, size_t datagram_size) {
  BatchSent sent;
  for (size_t offset = 0; offset < bytes.size(); offset += datagram_size) {
    const std::span<const uint8_t> datagram =
        bytes.subspan(offset, std::min(datagram_size, bytes.size() - offset));
    const Result<size_t> one = SendTo(destination, datagram);
    if (!one.ok() || one.value() != datagram.size()) {
      sent.error = one.ok() ? 0 : one.error();
      sent.failed = 1;
      return sent;
    }
    ++sent.datagrams;
  }
  return sent;
}

namespace {

sockaddr_in SocketAddress(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address);
  return address;
}

// Errors by which a segmented send says the kernel or the route cannot segment it (no
// segmentation offload, no checksum offload on the device, a datagram larger than the path's
// MTU): the datagrams then go out as separate messages.
bool SegmentationUnavailable(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

class SystemUdpSocket final : public UdpSocket {
 public:
  explicit SystemUdpSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  Status SetMulticastTtl(uint8_t ttl) override {
    return SetOption(IP_MULTICAST_TTL, static_cast<unsigned char>(ttl));
  }

  Status SetMulticastLoop(bool on) override {
    return SetOption(IP_MULTICAST_LOOP, static_cast<unsigned char>(on ? 1 : 0));
  }

  Status SetMulticastInterface(int index, uint32_t address) override {
    ip_mreqn request{};
    request.imr_ifindex = index;
    request.imr_address.s_addr = htonl(address);
    if (setsockopt(fd_.fd(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request)) != 0)
      return Status::Error(errno);
    return Status::Ok();
  }

  Status Bind(uint32_t address) override {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    if (bind(fd_.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      return Status::Error(errno);
    }
    return Status::Ok();
  }

  Result<size_t> SendTo(const Ipv4Endpoint& destination,
                        std::span<const uint8_t> datagram) override {
    const sockaddr_in to = SocketAddress(destination);
    for (;;) {
      const ssize_t sent = sendto(fd_.fd(), datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      if (sent >= 0)
        return static_cast<size_t>(sent);
      if (errno != EINTR)
        return Status::Error(errno);
    }
  }

  // One segmented send (UDP_SEGMENT) while the kernel takes them: the kernel cuts the batch
  // into the same datagrams at a fraction of the cost of one call each. Otherwise one
  // sendmmsg call for the lot.
  BatchSent SendBatch(const Ipv4Endpoint& destination, std::span<const uint8_t> bytes,
                      size_t datagram_size) override {
    const size_t count = (bytes.size() + datagram_size - 1) / datagram_size;
    if (count <= 1 || count > kMaxBatchDatagrams || bytes.size() > kMaxBatchBytes)
      return UdpSocket::SendBatch(destination, bytes, datagram_size);
    sockaddr_in to = SocketAddress(destination);
    if (segmentation_) {
      const int error = SendSegmented(to, bytes, datagram_size);
      if (error == 0)
        return {count, 0, 0};
      if (!SegmentationUnavailable(error))
        return {0, error, count};  // one send for them all: each of them failed once
      segmentation_ = false;
    }
    std::array<iovec, kMaxBatchDatagrams> parts{};
    std::array<mmsghdr, kMaxBatchDatagrams> messages{};
    for (size_t i = 0; i < count; ++i) {
      const size_t offset = i * datagram_size;
      parts[i].iov_base = const_cast<uint8_t*>(bytes.data() + offset);
      parts[i].iov_len = std::min(datagram_size, bytes.size() - offset);
      messages[i].msg_hdr.msg_name = &to;
      messages[i].msg_hdr.msg_namelen = sizeof(to);
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int n = sendmmsg(fd_.fd(), messages.data(), static_cast<unsigned>(count), 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return {0, errno, 1};
      // Fewer than all: the next message failed, and the system keeps its error to itself.
      // Asking again would try that datagram a second time; the caller decides on retries.
      const auto sent = static_cast<size_t>(n);
      return {sent, 0, sent < count ? size_t{1} : size_t{0}};
    }
  }

 private:
  // 0 when the whole batch went out; the error otherwise.
  int SendSegmented(sockaddr_in& to, std::span<const uint8_t> bytes, size_t datagram_size) {
    iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(uint16_t))> control{};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof(to);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(datagram_size);
    std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
    for (;;) {
      const ssize_t sent = sendmsg(fd_.fd(), &message, 0);
      if (sent == static_cast<ssize_t>(bytes.size()))
        return 0;
      if (sent >= 0)
        return EMSGSIZE;  // a datagram socket takes all or nothing; never seen
      if (errno != EINTR)
        return errno;
    }
  }

  Status SetOption(int option, unsigned char value) {
    if (setsockopt(fd_.fd(), IPPROTO_IP, option, &value, sizeof(value)) != 0) {
      return Status::Error(errno);
    }
    return Status::Ok();
  }

  UniqueFd fd_;
  bool segmentation_ = true;
};

class SystemUdpSender final : public UdpSender {
 public:
  Result<std::unique_ptr<UdpSocket>> Open() override {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
      return Status::Error(errno);
    return std::unique_ptr<UdpSocket>(std::make_unique<SystemUdpSocket>(std::move(fd)));
  }
};

}  // namespace

std::unique_ptr<UdpSender> MakeUdpSender() {
  return std::make_unique<SystemUdpSender>();
}

}  // namespace velmoran
