#include "platform/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/socket.h"

namespace velmoran {

namespace {

// The address of `path`; false when it does not fit.
bool LocalAddress(const std::string& path, sockaddr_un& address) {
  if (path.empty() || path.size() > kMaxLocalSocketPath || path.find('\0') != std::string::npos)
    return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

UniqueFd NewSocket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Waits until `fd` is ready for `events` (or has an error or hang-up); false when the time ran
// out or the wait failed.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeout_ms);
    if (ready > 0)
      return true;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

// Whether a listener answers at the socket file `path`.
bool Answers(const std::string& path) {
  sockaddr_un address{};
  if (!LocalAddress(path, address))
    return false;
  const UniqueFd probe = NewSocket();
  if (!probe.valid())
    return false;
  // A full backlog (EAGAIN) is a listener too.
  return connect(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
         errno == EAGAIN;
}

}  // namespace

Result<LocalConnection> LocalConnection::Connect(const std::string& path) {
  sockaddr_un address{};
  if (!LocalAddress(path, address))
    return Status::Error(ENAMETOOLONG);
  UniqueFd socket = NewSocket();
  if (!socket.valid())
    return Status::Error(errno);
  for (;;) {
    if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
      break;
    if (errno == EINTR)
      continue;
    return Status::Error(errno);
  }
  return LocalConnection(std::move(socket));
}

Result<PeerCredentials> LocalConnection::Peer() const {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(socket_.fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return Status::Error(errno);
  PeerCredentials peer{static_cast<uint32_t>(credentials.uid),
                       static_cast<uint32_t>(credentials.gid),
                       static_cast<int32_t>(credentials.pid),
                       {}};
  // The supplementary groups; a kernel without SO_PEERGROUPS (before 4.13) leaves them out.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(socket_.fd(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups.assign(groups.begin(), groups.end());
      break;
    }
    if (errno != ERANGE)
      break;
    // `bytes` now says how much room they need.
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return peer;
}

bool LocalConnection::WaitReadable(int timeout_ms) const {
  return WaitFor(socket_.fd(), POLLIN | POLLRDHUP, timeout_ms);
}

Result<size_t> LocalConnection::Receive(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0)
      return static_cast<size_t>(got);
    if (errno != EINTR)
      return Status::Error(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
}

Status LocalConnection::Send(std::string_view data, int timeout_ms) {
  while (!data.empty()) {
    const ssize_t sent = send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Status::Error(errno);
    if (!WaitFor(socket_.fd(), POLLOUT, timeout_ms))
      return Status::Error(ETIMEDOUT);
  }
  return Status::Ok();
}

bool LocalConnection::PeerClosed() const {
  pollfd entry{socket_.fd(), POLLRDHUP, 0};
  if (poll(&entry, 1, 0) <= 0)
    return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void LocalConnection::Close() {
  if (!socket_.valid())
    return;
  shutdown(socket_.fd(), SHUT_RDWR);
  socket_ = UniqueFd();
}

Result<LocalListener> LocalListener::Listen(const std::string& path, mode_t mode, int backlog) {
  sockaddr_un address{};
  if (!LocalAddress(path, address))
    return Status::Error(ENAMETOOLONG);
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode))
      return Status::Error(EEXIST);
    if (Answers(path))
      return Status::Error(EADDRINUSE);
    // Left behind by a listener that is gone.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return Status::Error(errno);
  }
  UniqueFd socket = NewSocket();
  if (!socket.valid())
    return Status::Error(errno);
  if (bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return Status::Error(errno);
  // The mode is set on the file, not through the process's umask, which other threads share;
  // until then the umask's mode (of the unit: 0027, no one else may write) holds.
  struct stat made {};
  if (chmod(path.c_str(), mode) != 0 || lstat(path.c_str(), &made) != 0 ||
      listen(socket.fd(), backlog) != 0) {
    const int error = errno;
    unlink(path.c_str());
    return Status::Error(error);
  }
  return LocalListener(std::move(socket), path, made.st_dev, made.st_ino);
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : socket_(std::move(other.socket_)),
      path_(std::exchange(other.path_, {})),
      device_(other.device_),
      inode_(other.inode_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    RemoveFile();
    socket_ = std::move(other.socket_);
    path_ = std::exchange(other.path_, {});
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

LocalListener::~LocalListener() {
  RemoveFile();
}

void LocalListener::RemoveFile() {
  if (path_.empty())
    return;
  struct stat now {};
  if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
    unlink(path_.c_str());
  path_.clear();
}

Result<LocalConnection> LocalListener::Accept(int timeout_ms, const WakeupFd* wake) {
  for (;;) {
    const int fd = accept4(socket_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
      return LocalConnection(UniqueFd(fd));
    if (errno == EINTR || errno == ECONNABORTED)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Status::Error(errno);
    if (const Status ready = WaitForConnection(socket_.fd(), wake, timeout_ms); !ready.ok())
      return ready;
  }
}

}  // namespace velmoran
