#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"
#include "platform/wakeup_fd.h"
#include "service/intake_queue.h"

namespace velmoran {

// Holds accepted connections until they are readable, so that the dispatcher's one receive per
// connection never waits on a client that has sent nothing. A connection is appended to the
// IntakeQueue as soon as it is readable (data, end of stream or an error); one that stays silent
// for kRequestWaitMs of the clock's time is shut down and closed here, with a log line, and
// never reaches the queue. Connections that become ready in the same pass are appended in
// accept order; a ready one is never held back by one that is not. One that is readable as it
// is added, while no watched one is, is appended at once, without being watched.
//
// At most `max_pending` connections wait at once: adding one more closes the one that has
// waited longest (it is the likeliest to stay silent; a client that sends at once leaves within
// moments), with a log line.
//
// If the epoll instance cannot be made, or a connection cannot be watched, the connection is
// appended to the queue as it is added, and the dispatcher's own receive time-out bounds it.
//
// The thread blocks until a watched connection is readable, the oldest one's wait runs out or
// Stop is called. With nothing watched it wakes once every kRequestWaitMs: a connection added
// meanwhile cannot run out before that, so Add never has to wake it.
//
// One thread of its own, started by the constructor and ended by Stop or the destructor. Add
// is called by one thread (MainThread's accept loop). The queue's lock is taken under the
// watcher's own while a connection is handed on.
class IntakeWatcher {
 public:
  // How long a connection may stay silent before it is closed.
  static constexpr int64_t kRequestWaitMs = 5000;
  // Below the usual soft limit of 1024 descriptors, so that the limit here is reached before
  // accept runs out of descriptors.
  static constexpr size_t kMaxPending = 512;

  IntakeWatcher(Clock& clock, Logger& logger, IntakeQueue& queue, size_t max_pending = kMaxPending);
  ~IntakeWatcher();
  IntakeWatcher(const IntakeWatcher&) = delete;
  IntakeWatcher& operator=(const IntakeWatcher&) = delete;

  // Watches `connection` from now on; its wait starts now.
  void Add(TcpConnection connection);
  // Ends the thread and closes every connection still waiting. Connections added afterwards go
  // to the queue directly.
  void Stop();

 private:
  struct Pending {
    TcpConnection connection;
    int64_t deadline = 0;  // clock counter value at which it is closed
  };

  void Run(std::stop_token stop, int epoll_fd);
  // How long the thread may block: until the oldest connection's wait runs out, or
  // kRequestWaitMs when none is watched.
  int64_t WaitMs();
  // One pass after an epoll wait: hands the connections of `ready_keys` to the queue and closes
  // the ones whose wait ran out.
  void Pass(std::vector<uint64_t>& ready_keys);
  // True when a watched connection is ready (or the wait fails): one added now has to queue up
  // behind it.
  bool AnyWatchedReady() REQUIRES(mutex_);
  void Unwatch(const TcpConnection& connection) REQUIRES(mutex_);

  Clock& clock_;
  Logger& logger_;
  IntakeQueue& queue_;
  const size_t max_pending_;
  const int64_t wait_ticks_;

  WakeupFd stop_wakeup_;  // in the epoll set, signalled by Stop
  Mutex mutex_;
  UniqueFd epoll_ GUARDED_BY(mutex_);  // invalid when not watching
  uint64_t next_key_ GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, Pending> pending_ GUARDED_BY(mutex_);  // keys grow in accept order
  std::jthread thread_;
};

}  // namespace velmoran
