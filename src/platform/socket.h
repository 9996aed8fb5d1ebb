#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/descriptor_closer.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "platform/wakeup_fd.h"

namespace velmoran {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;

  bool operator==(const Ipv4Endpoint&) const = default;
};

// "a.b.c.d" for an address in host byte order.
std::string DottedQuad(uint32_t address);
// The address (host byte order) that a dotted quad "a.b.c.d" names; nothing when the text is
// not one.
std::optional<uint32_t> ParseDottedQuad(std::string_view text);

// A socket descriptor, closed by its owner.
using Socket = UniqueFd;

// One accepted TCP connection. Used by one thread at a time.
class TcpConnection {
 public:
  TcpConnection(Socket socket, Ipv4Endpoint peer) : socket_(std::move(socket)), peer_(peer) {}

  const Ipv4Endpoint& peer() const { return peer_; }
  // The descriptor, for readiness waits (epoll); the connection keeps owning it.
  int fd() const { return socket_.fd(); }
  // One receive of at most buffer.size() bytes, waiting at most `timeout_ms`. Returns the count
  // received; 0 when the peer closed; ETIMEDOUT when nothing came in time.
  Result<size_t> Receive(std::span<char> buffer, int timeout_ms);
  // True when a receive would not wait: data, the end of the stream or an error is there.
  bool Readable() const;
  // Sends all of `data` as the last bytes the connection carries: the kernel holds them until
  // Close, which sends them with the end of the stream in one segment (one delivery to the
  // client instead of two). Close is to follow at once; unclosed, they go out within about
  // 200 ms anyway.
  Status SendLast(std::span<const char> data);
  // The local address the connection arrived on.
  Result<Ipv4Endpoint> LocalEndpoint() const;
  // Shuts both directions down and closes the socket.
  void Close();
  // Shuts both directions down at once, like Close, and leaves the release of the descriptor
  // to `closer`'s thread.
  void Close(DescriptorCloser& closer);

 private:
  Socket socket_;
  Ipv4Endpoint peer_;
};

// A non-blocking IPv4 TCP socket listening at `address` (port 0: a free port chosen by the
// system), and the port it got. The address may be taken again while connections of an
// earlier listener linger.
struct ListeningSocket {
  Socket socket;
  uint16_t port = 0;
};
Result<ListeningSocket> ListenTcp(const Ipv4Endpoint& address, int backlog);

// Waits at most `timeout_ms` (-1: no limit) until the listening socket `listening_fd` has a
// connection to accept: ok then; ETIMEDOUT when the time ran out, ECANCELED when `wake` (if
// given) was signalled, another error when the wait failed.
Status WaitForConnection(int listening_fd, const WakeupFd* wake, int timeout_ms);

// A listening IPv4 TCP socket. Used by one thread.
class TcpListener {
 public:
  // Listens on all local interfaces at `port` (0: a free port chosen by the system).
  static Result<TcpListener> Listen(uint16_t port, int backlog);

  uint16_t port() const { return port_; }
  // Takes a connection, waiting at most `timeout_ms` (-1: no limit) for one when none is
  // waiting: ETIMEDOUT when none came. With `wake`, the wait also ends, with ECANCELED, once
  // `wake` is signalled; connections already waiting are still taken first.
  //
  // Out of descriptors (EMFILE, ENFILE), the listener frees the reserve descriptor it holds,
  // takes the waiting connection with it and closes it at once, then takes the reserve again:
  // the connection's client learns at once that it was not served, instead of waiting in the
  // backlog while the listener stays ready for ever. The error is returned all the same.
  Result<TcpConnection> Accept(int timeout_ms, const WakeupFd* wake = nullptr);
  // Whether the reserve descriptor is held. After an EMFILE or ENFILE without it, the waiting
  // connection is still waiting: the caller pauses before the next Accept, which tries to take
  // the reserve again first.
  bool HoldsReserve() const { return reserve_.valid(); }

 private:
  TcpListener(Socket socket, uint16_t port);
  // Closes the waiting connection, if one waits, in the reserve descriptor's place, then
  // reopens the reserve. True when a connection was closed.
  bool RefuseWithReserve();

  Socket socket_;
  uint16_t port_;
  UniqueFd reserve_;  // /dev/null, kept open to be freed when descriptors run out
};

}  // namespace velmoran
