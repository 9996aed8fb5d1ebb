#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

namespace velmoran::testing {

// Waits at most `timeout` of real time for `condition`, looking every millisecond.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a blocking call on its own thread with a stop token. The destructor requests a stop and
// joins, so a failed expectation never leaves a blocked thread behind.
class Waiter {
 public:
  explicit Waiter(std::function<bool(std::stop_token)> wait)
      : thread_([this, wait = std::move(wait)](std::stop_token stop) {
          done_.set_value(wait(std::move(stop)));
        }) {}

  // True once the call has returned, waiting at most 2 s of real time for it.
  bool Finished() { return result_.wait_for(std::chrono::seconds(2)) == std::future_status::ready; }
  // True when the call is still blocked after a short real-time pause.
  bool StillWaiting() {
    return result_.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
  }
  bool Result() { return result_.get(); }
  void Stop() { thread_.request_stop(); }

 private:
  std::promise<bool> done_;
  std::future<bool> result_ = done_.get_future();
  std::jthread thread_;
};

}  // namespace velmoran::testing
