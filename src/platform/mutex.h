#pragma once

#include <mutex>

// Lock annotations for clang's thread-safety analysis (-Wthread-safety): a field marked
// GUARDED_BY(mu) may be used only while `mu` is held, a function marked REQUIRES(mu) only
// called with it held, and the compiler checks both. Under other compilers they expand to
// nothing. Each is defined only where no other header has defined it already.
#if defined(__clang__)
#define VELMORAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORAN_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#ifndef CAPABILITY
#define CAPABILITY(name) VELMORAN_THREAD_ANNOTATION(capability(name))
#endif
// A type whose objects hold a lock from construction to destruction.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY VELMORAN_THREAD_ANNOTATION(scoped_lockable)
#endif
// The field is read and written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) VELMORAN_THREAD_ANNOTATION(guarded_by(x))
#endif
// What the pointer field points to is read and written only with the lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) VELMORAN_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
// The function is called with the locks held, and returns with them held.
#ifndef REQUIRES
#define REQUIRES(...) VELMORAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
// The function is called without the locks held (it takes them itself).
#ifndef EXCLUDES
#define EXCLUDES(...) VELMORAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
// The function takes the locks (none named: the object itself) and returns holding them.
#ifndef ACQUIRE
#define ACQUIRE(...) VELMORAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
// The function releases the locks (none named: the object itself).
#ifndef RELEASE
#define RELEASE(...) VELMORAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
// The function takes the locks when, and only when, it returns the value given first:
// TRY_ACQUIRE(true) for a try_lock.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) VELMORAN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
// The function checks that the calling thread holds the locks; the analysis assumes it does
// from then on.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) VELMORAN_THREAD_ANNOTATION(assert_capability(x))
#endif
// The function's body is not analysed. Each use says why.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS VELMORAN_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace velmoran {

// A std::mutex that the analysis knows as a lock. It has the standard lock, unlock and try_lock,
// so std::condition_variable_any waits on it directly: `cv.wait(mutex, ready)` with the mutex
// held, the predicate annotated REQUIRES(mutex) when it reads guarded fields. Not recursive.
// Thread-safe.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for its scope, as std::lock_guard does. Used by one thread.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds `mutex` for its scope, but may release it and take it again meanwhile; at the end of
// the scope it releases the mutex if it holds it then. Used by one thread.
class SCOPED_CAPABILITY RelockableMutexLock {
 public:
  explicit RelockableMutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~RelockableMutexLock() RELEASE() {
    if (held_)
      mutex_.unlock();
  }
  RelockableMutexLock(const RelockableMutexLock&) = delete;
  RelockableMutexLock& operator=(const RelockableMutexLock&) = delete;

  void Lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace velmoran
