#include "service/intake_watcher.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/thread_name.h"

namespace velmoran {

namespace {

constexpr std::string_view kTag = "MainThread";
constexpr int kNoRequestLine = 680;
constexpr int kCrowdedOutLine = 681;
constexpr int kWatchFailedLine = 682;
constexpr int kAddFailedLine = 683;
constexpr int kWaitFailedLine = 684;

// Readable: data, end of stream (also half-closed) or an error; EPOLLERR and EPOLLHUP come
// without asking.
constexpr uint32_t kReadableEvents = EPOLLIN | EPOLLRDHUP;
// The epoll key of the stop wake-up; connections count up from 0.
constexpr uint64_t kStopKey = UINT64_MAX;
// After a failed epoll wait: a pause that keeps the closing of silent connections on time
// without spinning.
constexpr int64_t kWaitFailurePauseMs = 20;

std::string Client(const TcpConnection& connection) {
  return DottedQuad(connection.peer().address);
}

}  // namespace

IntakeWatcher::IntakeWatcher(Clock& clock, Logger& logger, IntakeQueue& queue, size_t max_pending)
    : clock_(clock),
      logger_(logger),
      queue_(queue),
      max_pending_(std::max<size_t>(max_pending, 1)),
      wait_ticks_(kRequestWaitMs * clock.CounterFrequency() / 1000),
      epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  epoll_event stop_event{};
  stop_event.events = EPOLLIN;
  stop_event.data.u64 = kStopKey;
  if (epoll_.valid() && (!stop_wakeup_.valid() || epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD,
                                                            stop_wakeup_.fd(), &stop_event) != 0)) {
    epoll_ = UniqueFd();
  }
  if (!epoll_.valid()) {
    logger_.WriteLogLastError(kTag, kWatchFailedLine,
                              "Watching connections for their request failed; they are handed "
                              "on as accepted.");
    return;
  }
  thread_ = std::jthread(
      [this, epoll_fd = epoll_.fd()](std::stop_token stop) { Run(std::move(stop), epoll_fd); });
}

IntakeWatcher::~IntakeWatcher() {
  Stop();
}

void IntakeWatcher::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::map<uint64_t, Pending> left;
  {
    MutexLock lock(mutex_);
    left.swap(pending_);
    epoll_ = UniqueFd();
  }
  // The service is stopping: no reply and no log line.
  for (auto& [key, pending] : left)
    pending.connection.Close();
}

void IntakeWatcher::Add(TcpConnection connection) {
  // Most clients send their request right after connecting: it is often there already.
  const bool readable = connection.Readable();
  std::optional<TcpConnection> crowded_out;
  bool watched = false;
  int add_error = 0;
  {
    MutexLock lock(mutex_);
    if (epoll_.valid()) {
      if (readable && !AnyWatchedReady()) {
        // No connection accepted before it is ready and waiting to be handed on, and Pass
        // hands on what it takes under the same lock: none that was ready earlier comes after
        // it, and the silent ones hold nothing up.
        queue_.Append(std::move(connection));
        return;
      }
      if (pending_.size() >= max_pending_) {
        const auto oldest = pending_.begin();
        Unwatch(oldest->second.connection);
        crowded_out.emplace(std::move(oldest->second.connection));
        pending_.erase(oldest);
      }
      const uint64_t key = next_key_++;
      epoll_event event{};
      event.events = kReadableEvents;
      event.data.u64 = key;
      if (epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, connection.fd(), &event) == 0) {
        pending_.emplace(key, Pending{std::move(connection), clock_.Counter() + wait_ticks_});
        watched = true;
      } else {
        add_error = errno;
      }
    }
  }
  if (crowded_out) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "Client %-15s sent no request while %zu connections waited; connection closed.",
                  Client(*crowded_out).c_str(), max_pending_);
    logger_.WritePeerLog(crowded_out->peer().address, kTag, kCrowdedOutLine, text);
    crowded_out->Close();
  }
  if (watched)
    return;
  if (add_error != 0) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "Client %-15s cannot be watched for its request; handed on as accepted.",
                  Client(connection).c_str());
    logger_.WriteLogLastError(kTag, kAddFailedLine, text, add_error);
  }
  queue_.Append(std::move(connection));
}

void IntakeWatcher::Run(std::stop_token stop, int epoll_fd) {
  NameCurrentThread("IntakeWatcher");
  const std::stop_callback wake_on_stop(stop, [this] { stop_wakeup_.Signal(); });
  // Room for every watched connection and the stop wake-up, so that all that are ready
  // together come in one wait.
  std::vector<epoll_event> events(max_pending_ + 1);
  std::vector<uint64_t> ready_keys;
  bool wait_failure_logged = false;
  while (!stop.stop_requested()) {
    int count = 0;
    int wait_error = 0;
    clock_.PollFor(WaitMs(), [&](int real_ms) {
      count = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), real_ms);
      wait_error = count < 0 ? errno : 0;
      // A connection added after the wait was chosen may run out before it ends: a clock that
      // hands out short slices (a test's) checks between them.
      return count != 0 || WaitMs() == 0;
    });
    ready_keys.clear();
    if (count < 0 && wait_error != EINTR) {
      if (!wait_failure_logged) {
        logger_.WriteLogLastError(kTag, kWaitFailedLine, "Waiting for client requests failed.",
                                  wait_error);
        wait_failure_logged = true;
      }
      clock_.Sleep(kWaitFailurePauseMs, stop);
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t key = events[static_cast<size_t>(i)].data.u64;
      if (key != kStopKey)
        ready_keys.push_back(key);
    }
    Pass(ready_keys);
  }
}

int64_t IntakeWatcher::WaitMs() {
  MutexLock lock(mutex_);
  // Every wait is equally long, so the oldest connection's runs out first.
  if (pending_.empty())
    return kRequestWaitMs;
  const int64_t left_ticks = pending_.begin()->second.deadline - clock_.Counter();
  if (left_ticks <= 0)
    return 0;
  // Rounded up: a wait that ends early would only find nothing to close.
  const int64_t ticks_per_ms = clock_.CounterFrequency() / 1000;
  return (left_ticks + ticks_per_ms - 1) / ticks_per_ms;
}

void IntakeWatcher::Pass(std::vector<uint64_t>& ready_keys) {
  // Keys grow in accept order; epoll reports in the order the connections became ready.
  std::sort(ready_keys.begin(), ready_keys.end());
  std::vector<TcpConnection> silent;
  {
    MutexLock lock(mutex_);
    for (const uint64_t key : ready_keys) {
      // A connection crowded out since the wait is gone.
      const auto found = pending_.find(key);
      if (found == pending_.end())
        continue;
      Unwatch(found->second.connection);
      // Handed on under the lock, so that a ready connection Add hands on at once comes after.
      queue_.Append(std::move(found->second.connection));
      pending_.erase(found);
    }
    const int64_t now = clock_.Counter();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      Unwatch(it->second.connection);
      silent.push_back(std::move(it->second.connection));
      it = pending_.erase(it);
    }
  }
  for (TcpConnection& connection : silent) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "Client %-15s sent no request within %lld seconds; connection closed.",
                  Client(connection).c_str(), static_cast<long long>(kRequestWaitMs / 1000));
    logger_.WritePeerLog(connection.peer().address, kTag, kNoRequestLine, text);
    connection.Close();
  }
}

bool IntakeWatcher::AnyWatchedReady() {
  if (pending_.empty())
    return false;
  // A look that takes nothing: the thread's own wait still reports what is ready.
  epoll_event event{};
  return epoll_wait(epoll_.fd(), &event, 1, 0) != 0;
}

void IntakeWatcher::Unwatch(const TcpConnection& connection) {
  epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, connection.fd(), nullptr);
}

}  // namespace velmoran
