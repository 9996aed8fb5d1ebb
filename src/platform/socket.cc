#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmoran {

namespace {

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// Waits until `fd` is ready for `events`: Ok, ETIMEDOUT, or the poll error.
Status WaitReady(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeout_ms);
    if (ready > 0)
      return Status::Ok();
    if (ready == 0)
      return Status::Error(ETIMEDOUT);
    if (errno != EINTR)
      return Status::Error(errno);
  }
}

}  // namespace

std::string DottedQuad(uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::optional<uint32_t> ParseDottedQuad(std::string_view text) {
  in_addr address{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1)
    return std::nullopt;
  return ntohl(address.s_addr);
}

Result<size_t> TcpConnection::Receive(std::span<char> buffer, int timeout_ms) {
  if (const Status ready = WaitReady(socket_.fd(), POLLIN, timeout_ms); !ready.ok())
    return ready;
  for (;;) {
    const ssize_t got = recv(socket_.fd(), buffer.data(), buffer.size(), 0);
    if (got >= 0)
      return static_cast<size_t>(got);
    if (errno != EINTR)
      return Status::Error(errno);
  }
}

Status TcpConnection::Send(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t sent = send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      return Status::Error(errno);
    }
    data = data.subspan(static_cast<size_t>(sent));
  }
  return Status::Ok();
}

Result<Ipv4Endpoint> TcpConnection::LocalEndpoint() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Status::Error(errno);
  }
  return FromSockaddr(address);
}

void TcpConnection::Close() {
  if (!socket_.valid())
    return;
  shutdown(socket_.fd(), SHUT_RDWR);
  socket_ = Socket();
}

Result<TcpListener> TcpListener::Listen(uint16_t port, int backlog) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid())
    return Status::Error(errno);
  // Lets a restarted service listen again while connections of the last run linger.
  const int on = 1;
  setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(socket.fd(), backlog) != 0) {
    return Status::Error(errno);
  }
  socklen_t length = sizeof(address);
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Status::Error(errno);
  }
  return TcpListener(std::move(socket), ntohs(address.sin_port));
}

Result<TcpConnection> TcpListener::Accept(int timeout_ms) {
  if (const Status ready = WaitReady(socket_.fd(), POLLIN, timeout_ms); !ready.ok())
    return ready;
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  for (;;) {
    const int fd = accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0)
      return TcpConnection(Socket(fd), FromSockaddr(peer));
    if (errno != EINTR)
      return Status::Error(errno);
  }
}

}  // namespace velmoran
