/*
 * Passes connections between threads: appending pushes under the lock and wakes a taker, which
 * removes the oldest or gives up on stop.
 */
#include "service/intake_queue.h"

namespace velmoran {

void IntakeQueue::Append(TcpConnection connection) {
  {
    MutexLock lock(mutex_);
    nodes_.push_back(std::move(connection));
  }
  // Outside the lock, so the woken taker need not wait for it.
  queued_.notify_one();
}

std::optional<TcpConnection> IntakeQueue::Take(std::stop_token stop) {
  MutexLock lock(mutex_);
  if (!queued_.wait(mutex_, stop, [this]() REQUIRES(mutex_) { return !nodes_.empty(); }))
    return std::nullopt;
  TcpConnection first = std::move(nodes_.front());
  nodes_.pop_front();
  return first;
}

bool IntakeQueue::empty() const {
  MutexLock lock(mutex_);
  return nodes_.empty();
}

}  // namespace velmoran
