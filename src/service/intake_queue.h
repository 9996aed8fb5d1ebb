#pragma once

#include <condition_variable>
#include <deque>
#include <optional>
#include <stop_token>

#include "platform/mutex.h"
#include "platform/socket.h"

namespace velmoran {

// The FIFO of accepted connections from the listener (MainThread) to the request dispatcher.
// Each node is one accepted connection with its peer address; its ownership passes to the
// taker, which closes it. No length limit. Thread-safe: one producer, one consumer.
class IntakeQueue {
 public:
  IntakeQueue() = default;
  IntakeQueue(const IntakeQueue&) = delete;
  IntakeQueue& operator=(const IntakeQueue&) = delete;

  void Append(TcpConnection connection);
  // Waits until a connection is queued and takes the oldest; nothing when `stop` is requested
  // first.
  std::optional<TcpConnection> Take(std::stop_token stop);
  bool empty() const;

 private:
  mutable Mutex mutex_;  // IntakeLock
  std::condition_variable_any queued_;
  std::deque<TcpConnection> nodes_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
