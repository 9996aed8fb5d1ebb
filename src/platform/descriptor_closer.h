#pragma once

#include <condition_variable>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/unique_fd.h"

namespace velmoran {

// Closes descriptors on a thread of its own, so that the thread that hands them over does not
// pay for the close: releasing a socket's kernel state takes a few microseconds, a good part of
// what answering one request costs. A descriptor is closed at once when it comes after a quiet
// spell; while more keep coming, the thread gathers them for kGatherMs at a time and closes
// them together, so that it is not woken for each. With nothing handed over it sleeps.
//
// The times are real time: when a descriptor is released is no part of the service's logic.
// Thread-safe; the destructor (or Stop) closes what is still waiting.
class DescriptorCloser {
 public:
  static constexpr int kGatherMs = 1;

  DescriptorCloser();
  ~DescriptorCloser();
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

  void Close(UniqueFd fd);
  // Ends the thread and closes what is still waiting; later descriptors are closed at once.
  void Stop();

 private:
  void Run(std::stop_token stop);

  Mutex mutex_;
  std::condition_variable_any handed_;
  std::vector<UniqueFd> waiting_ GUARDED_BY(mutex_);
  bool sleeping_ GUARDED_BY(mutex_) = false;  // the thread waits for the next one
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::jthread thread_;  // joined by Stop alone
};

}  // namespace velmoran
