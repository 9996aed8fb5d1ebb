#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "platform/wakeup_fd.h"

namespace velmoran {

// The longest path a local socket address holds: sun_path less its terminating NUL.
inline constexpr size_t kMaxLocalSocketPath = 107;

// Who is at the other end of a local connection, as the kernel recorded it when the peer
// connected (SO_PEERCRED, SO_PEERGROUPS): the peer's effective user and group, its process and
// its supplementary groups.
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  std::vector<uint32_t> groups;
};

// One connected local (AF_UNIX) stream socket, non-blocking: each wait is bounded by the caller.
// Used by one thread at a time.
class LocalConnection {
 public:
  explicit LocalConnection(UniqueFd socket) : socket_(std::move(socket)) {}

  // Connects to the socket at `path`: ENOENT when nothing is there, ECONNREFUSED when nothing
  // listens, EACCES when this user may not, EAGAIN when the listener's backlog is full,
  // ENAMETOOLONG for a path longer than kMaxLocalSocketPath.
  static Result<LocalConnection> Connect(const std::string& path);

  int fd() const { return socket_.fd(); }
  bool valid() const { return socket_.valid(); }
  // The peer's credentials, as they were when it connected.
  Result<PeerCredentials> Peer() const;
  // Waits at most `timeout_ms` (-1: no limit) until a receive would not wait: data, the end of
  // the stream, an error. False when the time ran out.
  bool WaitReadable(int timeout_ms) const;
  // One receive of what is there, without waiting: the count, 0 at the end of the stream,
  // EAGAIN when nothing is there.
  Result<size_t> Receive(std::span<char> buffer);
  // Sends all of `data`, waiting at most `timeout_ms` (-1: no limit) for room each time the
  // peer's buffer is full: ETIMEDOUT then, EPIPE when the peer has gone.
  Status Send(std::string_view data, int timeout_ms);
  // True once the peer has shut its end or gone: nothing more can come from it.
  bool PeerClosed() const;
  // Shuts both directions down and closes the socket.
  void Close();

 private:
  UniqueFd socket_;
};

// A listening local stream socket at a path of the file system, non-blocking. The socket file
// is removed again when the listener is destroyed, unless another file has taken its place.
// Used by one thread.
class LocalListener {
 public:
  // Listens at `path` with the file mode `mode` (the socket file's permissions: who may
  // connect). A socket file at `path` that nothing listens on any more (a listener that ended
  // without removing it) is replaced; one that a listener answers on is not (EADDRINUSE), nor a
  // file of another kind (EEXIST). ENAMETOOLONG for a path longer than kMaxLocalSocketPath.
  static Result<LocalListener> Listen(const std::string& path, mode_t mode, int backlog);

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  ~LocalListener();

  const std::string& path() const { return path_; }
  // Takes a connection, waiting at most `timeout_ms` (-1: no limit) when none waits: ETIMEDOUT
  // when none came. With `wake`, the wait also ends, with ECANCELED, once `wake` is signalled.
  Result<LocalConnection> Accept(int timeout_ms, const WakeupFd* wake = nullptr);

 private:
  LocalListener(UniqueFd socket, std::string path, dev_t device, ino_t inode)
      : socket_(std::move(socket)), path_(std::move(path)), device_(device), inode_(inode) {}
  void RemoveFile();

  UniqueFd socket_;
  std::string path_;
  // The socket file this listener made, so that it removes no other.
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace velmoran
