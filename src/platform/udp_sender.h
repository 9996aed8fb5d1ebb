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
  // IP_MULTICAST_IF: multicast datagrams leave through the interface of index `index`, with
  // `address` (host byte order) as their source where the socket is not bound.
  virtual Status SetMulticastInterface(int index, uint32_t address) = 0;
  // Binds to `address` (host byte order; 0 any local address) and a port the system picks.
  virtual Status Bind(uint32_t address) = 0;
  // Sends one datagram; returns the bytes the system took.
  virtual Result<size_t> SendTo(const Ipv4Endpoint& destination,
                                std::span<const uint8_t> datagram) = 0;

  // How far a batch got: the datagrams that went out whole, in order, and why the next one
  // did not (0 for a short send, or where the system does not say) when not all did.
  struct BatchSent {
    size_t datagrams = 0;
    int error = 0;
    // The datagrams, from the first that did not go out, that the call tried and lost: 1, or
    // every one left when the batch went as one all-or-nothing send; 0 when all went out. Each
    // has had one attempt; those behind them have had none.
    size_t failed = 0;
  };
  // The most datagrams, and bytes, one batch may hold.
  static constexpr size_t kMaxBatchDatagrams = 64;
  static constexpr size_t kMaxBatchBytes = 65000;

  // Sends the datagrams laid end to end in `bytes`, each `datagram_size` bytes long but the
  // last, which may be shorter, in this order, each as its own datagram on the wire, and stops
  // at the first that does not go out: no datagram is tried twice. This one sends them one by
  // one; the system's socket hands the whole batch to the kernel at once.
  virtual BatchSent SendBatch(const Ipv4Endpoint& destination, std::span<const uint8_t> bytes,
                              size_t datagram_size);
};

// Makes UDP sockets: the system's, or a recording fake in tests. Thread-safe.
class UdpSender {
 public:
  virtual ~UdpSender() = default;
  virtual Result<std::unique_ptr<UdpSocket>> Open() = 0;
};

std::unique_ptr<UdpSender> MakeUdpSender();

}  // namespace velmoran
