#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/result.h"
#include "platform/socket.h"

namespace velmoran {

// One IPv4 UDP socket that sends datagrams. Used by one thread.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // IP_MULTICAST_TTL: how many router hops a multicast datagram may take.
  virtual Status SetMulticastTtl(uint8_t ttl) = 0;
  // IP_MULTICAST_LOOP: whether this host's own members receive what it sends.
  virtual Status SetMulticastLoop(bool on) = 0;
  // Binds to `address` (host byte order; 0 any local address) and a port the system picks.
  virtual Status Bind(uint32_t address) = 0;
  // Sends one datagram; returns the bytes the system took.
  virtual Result<size_t> SendTo(const Ipv4Endpoint& destination,
                                std::span<const uint8_t> datagram) = 0;
};

// Makes UDP sockets: the system's, or a recording fake in tests. Thread-safe.
class UdpSender {
 public:
  virtual ~UdpSender() = default;
  virtual Result<std::unique_ptr<UdpSocket>> Open() = 0;
};

std::unique_ptr<UdpSender> MakeUdpSender();

}  // namespace velmoran
