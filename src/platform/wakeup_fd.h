#pragma once

#include "platform/unique_fd.h"

namespace velmoran {

// An event descriptor (eventfd) that wakes a thread blocked in poll or epoll_wait on it: once
// Signal is called it stays readable for good, so it serves one purpose, such as asking a
// thread that waits on descriptors to stop. Signal may be called by any thread, also from a
// stop callback.
class WakeupFd {
 public:
  WakeupFd();
  WakeupFd(const WakeupFd&) = delete;
  WakeupFd& operator=(const WakeupFd&) = delete;

  // False when the descriptor could not be made (errno tells why); it then never wakes anyone.
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.fd(); }
  void Signal();

 private:
  UniqueFd fd_;
};

}  // namespace velmoran
