#include "platform/udp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmoran {

namespace {

class SystemUdpSocket final : public UdpSocket {
 public:
  explicit SystemUdpSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  Status SetMulticastTtl(uint8_t ttl) override {
    return SetOption(IP_MULTICAST_TTL, static_cast<unsigned char>(ttl));
  }

  Status SetMulticastLoop(bool on) override {
    return SetOption(IP_MULTICAST_LOOP, static_cast<unsigned char>(on ? 1 : 0));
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
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(destination.port);
    to.sin_addr.s_addr = htonl(destination.address);
    for (;;) {
      const ssize_t sent = sendto(fd_.fd(), datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      if (sent >= 0)
        return static_cast<size_t>(sent);
      if (errno != EINTR)
        return Status::Error(errno);
    }
  }

 private:
  Status SetOption(int option, unsigned char value) {
    if (setsockopt(fd_.fd(), IPPROTO_IP, option, &value, sizeof(value)) != 0) {
      return Status::Error(errno);
    }
    return Status::Ok();
  }

  UniqueFd fd_;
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
