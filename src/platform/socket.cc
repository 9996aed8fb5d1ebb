#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace velmoran {

namespace {

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

UniqueFd OpenReserve() {
  return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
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
  // Connections usually arrive with their request already there: try first, wait only when
  // nothing has come yet.
  int flags = MSG_DONTWAIT;
  for (;;) {
    const ssize_t got = recv(socket_.fd(), buffer.data(), buffer.size(), flags);
    if (got >= 0)
      return static_cast<size_t>(got);
    if (errno == EINTR)
      continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || flags == 0)
      return Status::Error(errno);
    if (const Status ready = WaitReady(socket_.fd(), POLLIN, timeout_ms); !ready.ok())
      return ready;
    flags = 0;
  }
}

bool TcpConnection::Readable() const {
  pollfd entry{socket_.fd(), POLLIN | POLLRDHUP, 0};
  return poll(&entry, 1, 0) > 0;
}

Status TcpConnection::SendLast(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t sent = send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_MORE);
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

void TcpConnection::Close(DescriptorCloser& closer) {
  if (!socket_.valid())
    return;
  shutdown(socket_.fd(), SHUT_RDWR);
  closer.Close(std::move(socket_));
}

TcpListener::TcpListener(Socket socket, uint16_t port)
    : socket_(std::move(socket)), port_(port), reserve_(OpenReserve()) {}

bool TcpListener::RefuseWithReserve() {
  reserve_ = UniqueFd();
  const int fd = accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0)
    close(fd);
  reserve_ = OpenReserve();
  return fd >= 0;
}

Result<ListeningSocket> ListenTcp(const Ipv4Endpoint& address, int backlog) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid())
    return Status::Error(errno);
  // Lets a restarted service listen again while connections of the last run linger.
  const int on = 1;
  setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(address.port);
  local.sin_addr.s_addr = htonl(address.address);
  if (bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      listen(socket.fd(), backlog) != 0) {
    return Status::Error(errno);
  }
  socklen_t length = sizeof(local);
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return Status::Error(errno);
  return ListeningSocket{std::move(socket), ntohs(local.sin_port)};
}

Result<TcpListener> TcpListener::Listen(uint16_t port, int backlog) {
  // Non-blocking, so that Accept takes what is waiting and otherwise waits in poll, where a
  // wake-up can reach it.
  Result<ListeningSocket> listening = ListenTcp({INADDR_ANY, port}, backlog);
  if (!listening.ok())
    return Status::Error(listening.error());
  return TcpListener(std::move(listening->socket), listening->port);
}

Status WaitForConnection(int listening_fd, const WakeupFd* wake, int timeout_ms) {
  std::array<pollfd, 2> entries{{{listening_fd, POLLIN, 0}, {-1, POLLIN, 0}}};
  if (wake != nullptr)
    entries[1].fd = wake->fd();
  const int ready = poll(entries.data(), entries.size(), timeout_ms);
  if (ready == 0)
    return Status::Error(ETIMEDOUT);
  if (ready < 0 && errno != EINTR)
    return Status::Error(errno);
  if (ready > 0 && entries[1].revents != 0)
    return Status::Error(ECANCELED);
  return Status::Ok();
}

Result<TcpConnection> TcpListener::Accept(int timeout_ms, const WakeupFd* wake) {
  if (!reserve_.valid())
    reserve_ = OpenReserve();
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    // The accepted socket blocks: the dispatcher's receive and send wait on it.
    const int fd = accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0)
      return TcpConnection(Socket(fd), FromSockaddr(peer));
    if (errno == EINTR)
      continue;
    // Out of descriptors, accept fails whether a connection waits or not: one that waits is
    // refused, and with none the wait below goes on as with EAGAIN.
    if ((errno == EMFILE || errno == ENFILE) && reserve_.valid()) {
      const int error = errno;
      if (RefuseWithReserve())
        return Status::Error(error);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Status::Error(errno);
    }
    // Nothing waiting (or a connection that was reset before it was taken): wait for the next.
    if (const Status ready = WaitForConnection(socket_.fd(), wake, timeout_ms); !ready.ok())
      return ready;
  }
}

}  // namespace velmoran
