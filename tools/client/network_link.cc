/*
 * Carries a fetch's traffic over sockets: each request travels on a TCP connection of its own,
 * while one UDP socket, opened once, receives the datagrams of every group joined. Open has to
 * come first, since it binds that UDP socket; Join then adds groups to it and Receive reads from
 * it. Exchange sets a single deadline and hands it through connecting, sending and reading, so its
 * timeout bounds the whole exchange and not each step.
 */
#include "network_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/wire_protocol.h"

namespace velmoran::client {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Room for bursts: the service sends without flow control.
constexpr int kReceiveBufferBytes = 8 << 20;

// Address and port are taken in host byte order and swapped here, so callers must not convert them
// first.
sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(port);
  socket_address.sin_addr.s_addr = htonl(address);
  return socket_address;
}

const sockaddr* AsSockaddr(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// Waits until `fd` is ready for `events` or the deadline passes (ETIMEDOUT).
Status WaitReady(int fd, short events, SteadyClock::time_point deadline) {
  // The time left is worked out anew on each pass, so a signal that interrupts poll does not
  // lengthen the wait.
  for (;;) {
    // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would give 0 and end the
    // wait early.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    // A deadline already past ends the wait without a look at the descriptor, even if it is ready.
    // A poll that timed out comes back here too.
    if (remaining <= 0)
      return Status::Error(ETIMEDOUT);
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, static_cast<int>(remaining));
    // An error or hang-up on the descriptor also counts as ready; the caller learns of it from its
    // next socket call.
    if (ready > 0)
      return Status::Ok();
    if (ready < 0 && errno != EINTR)
      return Status::Error(errno);
  }
}

// A non-blocking TCP connection to `server` from `local`, made before the deadline.
Result<Socket> Connect(const Ipv4Endpoint& server, uint32_t local,
                       SteadyClock::time_point deadline) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid())
    return Status::Error(errno);
  // Port 0 lets the system choose the port. With a `local` of 0 the bind is skipped and the route
  // decides the source address.
  const sockaddr_in from = SocketAddress(local, 0);
  if (local != 0 && bind(socket.fd(), AsSockaddr(from), sizeof(from)) != 0)
    return Status::Error(errno);
  const sockaddr_in to = SocketAddress(server.address, server.port);
  if (connect(socket.fd(), AsSockaddr(to), sizeof(to)) != 0) {
    if (errno != EINPROGRESS)
      return Status::Error(errno);
    if (const Status ready = WaitReady(socket.fd(), POLLOUT, deadline); !ready.ok())
      return ready;
    // Writable means only that the attempt has ended. SO_ERROR tells how: 0 when connected,
    // otherwise the error, such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof(error);
    getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
      return Status::Error(error);
  }
  return socket;
}

Status SendAll(int fd, std::span<const uint8_t> data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; without it SIGPIPE
    // could end the process.
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // send may take only a part: of 100 bytes with 60 taken, the last 40 go round again.
      data = data.subspan(static_cast<size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const Status ready = WaitReady(fd, POLLOUT, deadline); !ready.ok())
        return ready;
    } else if (errno != EINTR) {
      return Status::Error(errno);
    }
  }
  return Status::Ok();
}

}  // namespace

// Connecting a UDP socket sends nothing; it makes the system pick a route and with it a source
// address, which getsockname then reads.
Result<uint32_t> LocalAddressTowards(const Ipv4Endpoint& server) {
  const Socket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid())
    return Status::Error(errno);
  const sockaddr_in to = SocketAddress(server.address, server.port);
  if (connect(probe.fd(), AsSockaddr(to), sizeof(to)) != 0)
    return Status::Error(errno);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return Status::Error(errno);
  return ntohl(local.sin_addr.s_addr);
}

Result<NetworkLink> NetworkLink::Open(const Ipv4Endpoint& server, uint32_t interface,
                                      int timeout_ms) {
  Socket receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!receiver.valid())
    return Status::Error(errno);
  const int on = 1;
  const int off = 0;
  // Lets other sockets on this host that set the same option share the port; it must be set before
  // the bind.
  setsockopt(receiver.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Beyond the system's limit when allowed to; otherwise as much as the limit gives.
  if (setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                 sizeof(kReceiveBufferBytes)) != 0) {
    setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
               sizeof(kReceiveBufferBytes));
  }
  // Only the groups this socket joins, not every group joined on the machine.
  setsockopt(receiver.fd(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
  // Each datagram's destination address: without it a unicast datagram to this host could
  // pass for the service's multicast.
  if (setsockopt(receiver.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0)
    return Status::Error(errno);
  const sockaddr_in any = SocketAddress(INADDR_ANY, kMulticastPort);
  if (bind(receiver.fd(), AsSockaddr(any), sizeof(any)) != 0)
    return Status::Error(errno);
  return NetworkLink(server, interface, timeout_ms, std::move(receiver));
}

Result<std::optional<ReplyFields>> NetworkLink::Exchange(std::span<const uint8_t> request) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms_);
  Result<Socket> connection = Connect(server_, interface_, deadline);
  if (!connection.ok())
    return Status::Error(connection.error());
  const int fd = connection->fd();
  if (const Status sent = SendAll(fd, request, deadline); !sent.ok())
    return sent;
  // The reply is 1 or 24 bytes; the service closes the connection behind it.
  std::array<uint8_t, kGroupReplyBytes> reply{};
  size_t received = 0;
  while (received < reply.size()) {
    if (const Status ready = WaitReady(fd, POLLIN, deadline); !ready.ok()) {
      // Bytes that came before the deadline still count as the reply: after a 1-byte reply the
      // loop waits for more until the service closes or time runs out.
      if (received > 0)
        break;
      return ready;
    }
    const ssize_t got = recv(fd, reply.data() + received, reply.size() - received, 0);
    if (got == 0)
      break;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      if (received > 0)
        break;
      return Status::Error(errno);
    }
    received += static_cast<size_t>(got);
  }
  if (received == 0)
    return std::optional<ReplyFields>();
  // Only the bytes received are decoded, so the zeros behind a short reply are not taken for part
  // of it.
  const std::optional<ReplyFields> fields = DecodeReply(std::span(reply).first(received));
  if (!fields.has_value())
    return Status::Error(EPROTO);
  return fields;
}

Status NetworkLink::Join(uint32_t group) {
  // The system refuses a second membership of the same group on one socket and interface, so a
  // repeated call must stop here.
  if (joined_.contains(group))
    return Status::Ok();
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(group);
  membership.imr_interface.s_addr = htonl(interface_);
  if (setsockopt(receiver_.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) !=
      0) {
    return Status::Error(errno);
  }
  // Recorded only after success, so a failed join can be tried again.
  joined_.insert(group);
  return Status::Ok();
}

Result<ReceivedDatagram> NetworkLink::Receive(std::span<uint8_t> buffer, int timeout_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  // A datagram already queued is taken first, so that a wait of 0 takes it too.
  for (;;) {
    sockaddr_in source{};
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    // Built afresh on each pass, because recvmsg overwrites the lengths in it.
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof(source);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = recvmsg(receiver_.fd(), &message, MSG_DONTWAIT);
    if (got >= 0) {
      // The destination stays 0 unless the control data below supplies it.
      ReceivedDatagram received{static_cast<size_t>(got), ntohl(source.sin_addr.s_addr), 0};
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
           header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          // Copied out because the control data need not be aligned for the struct.
          std::memcpy(&info, CMSG_DATA(header), sizeof(info));
          received.destination = ntohl(info.ipi_addr.s_addr);
        }
      }
      return received;
    }
    if (errno != EINTR && errno != EAGAIN)
      return Status::Error(errno);
    // With a timeout of 0 the deadline has passed by now, so this returns ETIMEDOUT at once. When
    // ready, the loop tries recvmsg again and, if that finds nothing, waits only for the time
    // left.
    if (const Status ready = WaitReady(receiver_.fd(), POLLIN, deadline); !ready.ok())
      return ready;
  }
}

void NetworkLink::Pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace velmoran::client
