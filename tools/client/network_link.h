#pragma once

#include <cstdint>
#include <set>

#include "file_fetch.h"
#include "platform/socket.h"

namespace velmoran::client {

// The local address the system sends to `server` from: the name of a UDP socket connected to
// it (nothing is sent).
Result<uint32_t> LocalAddressTowards(const Ipv4Endpoint& server);

// The client's link over the network: each request on a TCP connection of its own to the
// service, bound to the client's address; the datagrams on UDP port 10081 of every address,
// from the groups joined on the client's interface, each with its source and the destination
// address of its IP header (IP_PKTINFO), so that the fetch can tell the service's multicast
// from anything else sent to the port. Used by one thread.
class NetworkLink : public ServerLink {
 public:
  // Binds the multicast port (shared with other receivers on this machine). `interface` is the
  // client's address (host byte order); `timeout_ms` bounds the connect and the reply.
  static Result<NetworkLink> Open(const Ipv4Endpoint& server, uint32_t interface, int timeout_ms);

  Result<std::optional<ReplyFields>> Exchange(std::span<const uint8_t> request) override;
  Status Join(uint32_t group) override;
  Result<ReceivedDatagram> Receive(std::span<uint8_t> buffer, int timeout_ms) override;
  void Pause(int milliseconds) override;

 private:
  NetworkLink(const Ipv4Endpoint& server, uint32_t interface, int timeout_ms, Socket receiver)
      : server_(server),
        interface_(interface),
        timeout_ms_(timeout_ms),
        receiver_(std::move(receiver)) {}

  Ipv4Endpoint server_;
  uint32_t interface_;
  int timeout_ms_;
  Socket receiver_;
  std::set<uint32_t> joined_;
};

}  // namespace velmoran::client
