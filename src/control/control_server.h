#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "control/control_commands.h"
#include "platform/mutex.h"
#include "platform/unix_socket.h"

namespace velmoran {

// The account the service runs as: who, besides root, may control it.
struct ServiceIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
// The account of this process (its effective user and group).
ServiceIdentity ThisProcessIdentity();

// Whether `peer` may control a service running as `account`: root, the service's own user, or
// a member of the service's group (as its primary group or a supplementary one).
bool MayControl(const PeerCredentials& peer, const ServiceIdentity& account);

// Where the service's control socket lies: `$RUNTIME_DIRECTORY/control.sock` when systemd gave
// the service a runtime folder (the unit's RuntimeDirectory=; of several, the first), else
// `APP_PATH/run/control.sock` below the installation folder. Empty without either.
std::string ControlSocketPath(const std::optional<std::string>& runtime_directory,
                              const std::string& app_path);
inline constexpr char kControlSocketName[] = "control.sock";
inline constexpr char kControlFolderBelowAppPath[] = "run";

// The control socket of velmoran ctl: a local stream socket (mode 0660, so that the service's
// user and group may connect) on which one thread accepts. The peer's credentials are checked
// as it connects (MayControl): a peer that may not control the service gets nothing, its
// connection closed at once, and the log says so. Each other connection is served on a thread
// of its own, at most kMaxConnections at once (one more is told that the service is busy): its
// request line must arrive within kRequestMs of the clock's time, each send of the answer may
// wait kSendMs for room, and the command runs (ControlCommands) until it answers; a drain that
// waits ends when its peer goes away. A folder below the installation folder is made (mode 0750)
// when missing. A failed listen is logged once and tried again every kRetryMs. A stop ends every
// connection and removes the socket file.
//
// Start and Stop are called by one thread.
class ControlServer {
 public:
  static constexpr size_t kMaxConnections = 8;
  static constexpr int kListenBacklog = 16;
  static constexpr int64_t kRequestMs = 2000;
  static constexpr int kSendMs = 5000;
  static constexpr int64_t kRetryMs = 5000;
  static constexpr mode_t kSocketMode = 0660;
  static constexpr mode_t kFolderMode = 0750;

  explicit ControlServer(ControlContext context) : context_(context), commands_(context) {}
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens at `socket_path` (its line logged before this returns) and serves it from a thread
  // of its own, for the peers `account` lets in.
  void Start(std::string socket_path, ServiceIdentity account);
  // Ends every connection, stops listening, removes the socket file and waits for the threads.
  void Stop();

  // True while the socket listens.
  bool listening() const { return listening_.load(); }

 private:
  struct Connection {
    std::jthread thread;
    std::atomic<bool> done{false};
    // The connection's socket while it is open, for the shutdown at a stop.
    Mutex fd_lock;
    int fd GUARDED_BY(fd_lock) = -1;
  };

  // Listens at the socket path; logs the listen, or its failure when `log_failure`.
  std::optional<LocalListener> Listen(bool log_failure);
  // Serves `listener`; without one, or after it failed, listens again every kRetryMs.
  void Run(std::optional<LocalListener> listener, std::stop_token stop);
  void Serve(LocalListener& listener, const WakeupFd& wake, std::stop_token stop);
  // Joins the threads of the connections that have ended.
  void Reap();
  // Reads the request line, runs its command and sends the answer.
  void Handle(LocalConnection& connection, const PeerCredentials& peer, std::stop_token stop);

  ControlContext context_;
  ControlCommands commands_;
  std::string socket_path_;
  ServiceIdentity account_;
  std::vector<std::unique_ptr<Connection>> connections_;  // used by the accepting thread only
  std::atomic<bool> listening_{false};
  std::jthread thread_;
};

}  // namespace velmoran
