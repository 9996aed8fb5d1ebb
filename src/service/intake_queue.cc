/*
 * A mutex-guarded deque hands connections between threads: Append wakes a Take blocked on the
 * condition variable.
 */
#include "service/intake_queue.h"

namespace velmoran {

void IntakeQueue::Append(TcpConnection connection) {
  {
    std::lock_guard lock(mutex_);
    nodes_.push_back(std::move(connection));
  }
  queued_.notify_one();
}

std::optional<TcpConnection> IntakeQueue::Take(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The wait returns the predicate's value, so connections already queued are still taken after a
  // stop request.
  if (!queued_.wait(lock, stop, [this] { return !nodes_.empty(); }))
    return std::nullopt;
  TcpConnection first = std::move(nodes_.front());
  nodes_.pop_front();
  return first;
}

bool IntakeQueue::empty() const {
  std::lock_guard lock(mutex_);
  return nodes_.empty();
}

}  // namespace velmoran
