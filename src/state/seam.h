#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "platform/mutex.h"

namespace velmoran {

// A place where a test may act between two steps of a service thread: the thread calls
// Between at the step, and an installed hook runs there, on that thread, before the thread goes
// on. Without a hook Between returns at once. This is how tests reach the moments between two
// states (a request as its schedule closes, a join as a slot resets) without sleeps.
//
// Thread-safe: Install may be called while the service's threads run.
class Seam {
 public:
  enum class Step {
    kManagerPass,      // the task manager begins a pass; index -1
    kClosingSchedule,  // the task manager is about to close schedule `index`
    kCreatingTask,  // the dispatcher has chosen task slot `index` and its schedule, not yet filled
    kJoiningTask,   // the dispatcher is about to add its client to running task `index`
    // Task `index` has just made a transition (the lifecycle's; its creation, which the
    // dispatcher makes under the schedule's lock, has none): the hook runs on the thread that
    // made it, before that thread acts on the new state.
    kBeganWaiting,  // Created -> Waiting
    kAdmitted,      // Waiting -> Sending, admitted or after its admission wait ran out
    kSealed,        // Sending -> Sealed: its last data datagrams go next
    kCoolingDown,   // Sending or Sealed -> Cooldown
    kCutShort,      // Cooldown -> Closing
    kFreed,         // any -> Free
    kPassSent,      // the sender has sent the last data datagram of a pass of task `index`
    kEndSent,       // the sender has sent the end datagrams of task `index` and is about to return
  };
  using Hook = std::function<void(Step step, int index)>;

  void Install(Hook hook) {
    MutexLock guard(lock_);
    hook_ = std::move(hook);
    installed_.store(static_cast<bool>(hook_));
  }

  void Between(Step step, int index) const {
    if (!installed_.load())
      return;
    Hook hook;
    {
      MutexLock guard(lock_);
      hook = hook_;
    }
    if (hook)
      hook(step, index);
  }

 private:
  mutable Mutex lock_;
  Hook hook_ GUARDED_BY(lock_);
  std::atomic<bool> installed_{false};
};

}  // namespace velmoran
