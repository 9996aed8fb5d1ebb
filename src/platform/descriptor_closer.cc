/*
 * Passes descriptors from the calling threads to one thread that closes them in batches. Close
 * appends to a shared list under the mutex; Run swaps that list out and closes its content
 * unlocked. Stop joins the thread first and then closes what it left behind.
 */
#include "platform/descriptor_closer.h"

#include <chrono>
#include <utility>

#include "platform/thread_name.h"

namespace velmoran {

DescriptorCloser::DescriptorCloser()
    : thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

DescriptorCloser::~DescriptorCloser() {
  Stop();
}

void DescriptorCloser::Close(UniqueFd fd) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_)
      return;  // `fd` closes here
    waiting_.push_back(std::move(fd));
    // Clearing the flag here means that only the first of several callers notifies the sleeping
    // thread.
    wake = std::exchange(sleeping_, false);
  }
  if (wake)
    handed_.notify_one();
}

void DescriptorCloser::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(stopped_, true))
      return;
  }
  thread_.request_stop();
  thread_.join();
  // Declared before the lock, so it is destroyed after the mutex is released and the closes run
  // unlocked.
  std::vector<UniqueFd> left;
  std::lock_guard lock(mutex_);
  left.swap(waiting_);
}

void DescriptorCloser::Run(std::stop_token stop) {
  NameCurrentThread("Closer");
  std::vector<UniqueFd> closing;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (waiting_.empty()) {
      sleeping_ = true;
      if (!handed_.wait(lock, stop, [this] { return !waiting_.empty(); }))
        break;
    }
    closing.swap(waiting_);
    lock.unlock();
    closing.clear();
    lock.lock();
    // Gathers what comes meanwhile; Close does not wake the thread while it is not sleeping.
    handed_.wait_for(lock, stop, std::chrono::milliseconds(kGatherMs), [] { return false; });
  }
  sleeping_ = false;
}

}  // namespace velmoran
