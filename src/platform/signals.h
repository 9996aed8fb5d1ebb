#pragma once

#include <functional>
#include <span>
#include <thread>

#include "platform/unique_fd.h"
#include "platform/wakeup_fd.h"

namespace velmoran {

// Blocks `signals` in the calling thread. Called by the main thread before it starts any other,
// so that every thread inherits the mask: none of them is then ended by one of these signals,
// which stay pending until a SignalWatcher (or sigwait) takes them.
void BlockSignals(std::span<const int> signals);

// Takes `signals`, which every thread must already block (BlockSignals), and calls `handler`
// with the number of each one as it arrives, on a thread of its own; signals that arrived
// before the watcher was made are delivered first. A signal sent again before the first is
// taken arrives once.
//
// Made and destroyed by one thread; the destructor returns once the handler has returned.
class SignalWatcher {
 public:
  using Handler = std::function<void(int signal_number)>;

  SignalWatcher(std::span<const int> signals, Handler handler);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // False when the signal descriptor could not be made: the signals then stay pending, still
  // harmless, and nothing is called.
  bool valid() const { return signal_fd_.valid(); }

 private:
  void Run();

  const Handler handler_;
  UniqueFd signal_fd_;
  WakeupFd stop_wakeup_;
  std::jthread thread_;
};

}  // namespace velmoran
