/*
 * Passes descriptors from Close to the thread in Run through `waiting_`, under `mutex_`. Run sets
 * `sleeping_` before it waits for a first descriptor, and Close notifies only when it finds the
 * flag set. Stop refuses further hand-overs, joins the thread and then closes what the loop left
 * behind.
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
    MutexLock lock(mutex_);
    if (stopped_)
      return;  // `fd` closes here
    waiting_.push_back(std::move(fd));
    // Clearing the flag here lets only the first of several quick calls notify.
    wake = std::exchange(sleeping_, false);
  }
  if (wake)
    handed_.notify_one();
}

void DescriptorCloser::Stop() {
  {
    MutexLock lock(mutex_);
    if (std::exchange(stopped_, true))
      return;
  }
  thread_.request_stop();
  thread_.join();
  // Declared before the lock, so it is destroyed after it and the descriptors close with the mutex
  // free.
  std::vector<UniqueFd> left;
  MutexLock lock(mutex_);
  left.swap(waiting_);
}

void DescriptorCloser::Run(std::stop_token stop) {
  NameCurrentThread("Closer");
  std::vector<UniqueFd> closing;
  RelockableMutexLock lock(mutex_);
  while (!stop.stop_requested()) {
    if (waiting_.empty()) {
      sleeping_ = true;
      if (!handed_.wait(mutex_, stop, [this]() REQUIRES(mutex_) { return !waiting_.empty(); }))
        break;
    }
    // Takes the whole batch so that the closing runs without the mutex and does not hold up Close.
    closing.swap(waiting_);
    lock.Unlock();
    closing.clear();
    lock.Lock();
    // Gathers what comes meanwhile; Close does not wake the thread while it is not sleeping.
    handed_.wait_for(mutex_, stop, std::chrono::milliseconds(kGatherMs), [] { return false; });
  }
  sleeping_ = false;
}

}  // namespace velmoran
