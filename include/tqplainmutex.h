// Plain (non-recursive) mutexes the thread-safety analysis knows: a
// std::mutex, of its size, that carries the capability attribute, so fields
// it guards can say so (TQ_GUARDED_BY) and TQLockGuard holds are followed.
//
//   TQMutex mu_;
//   std::condition_variable ready_;
//   bool done_ TQ_GUARDED_BY(mu_) = false;
//
//   TQLockGuard hold(mu_);
//   while (!done_) mu_.Wait(ready_);              // mu_ stays held for the analysis
//   pthread_cond_wait(&cond, mu_.native_handle()); // the POSIX waits
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "tqthreadsafety.h"

class TQ_CAPABILITY("mutex") TQMutex {
 public:
  TQMutex() = default;
  TQMutex(const TQMutex&) = delete;
  TQMutex& operator=(const TQMutex&) = delete;

  void lock() TQ_ACQUIRE() { mu_.lock(); }
  void unlock() TQ_RELEASE() { mu_.unlock(); }
  bool try_lock() TQ_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Waits on `cv` once (a wake may be spurious: callers loop on their
  // condition, which the analysis then sees read under the mutex).  The
  // caller holds the mutex; it is given up while waiting and held again on
  // return.
  void Wait(std::condition_variable& cv) TQ_REQUIRES(this) {
    std::unique_lock<std::mutex> hold(mu_, std::adopt_lock);
    cv.wait(hold);
    hold.release();
  }
  // The same, giving up at `deadline`.
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline)
      TQ_REQUIRES(this) {
    std::unique_lock<std::mutex> hold(mu_, std::adopt_lock);
    std::cv_status st = cv.wait_until(hold, deadline);
    hold.release();
    return st;
  }

  // The POSIX mutex underneath, for pthread_cond_wait and its kin.
  pthread_mutex_t* native_handle() { return mu_.native_handle(); }

 private:
  std::mutex mu_;
};

// A reader/writer mutex the analysis knows, over std::shared_mutex: a
// TQLockGuard holds it for writing, a TQSharedHold for reading.
class TQ_CAPABILITY("mutex") TQSharedMutex {
 public:
  TQSharedMutex() = default;
  TQSharedMutex(const TQSharedMutex&) = delete;
  TQSharedMutex& operator=(const TQSharedMutex&) = delete;

  void lock() TQ_ACQUIRE() { mu_.lock(); }
  void unlock() TQ_RELEASE() { mu_.unlock(); }
  void lock_shared() TQ_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() TQ_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// A read hold of a TQSharedMutex for the length of a scope.
class TQ_SCOPED_CAPABILITY TQSharedHold {
 public:
  explicit TQSharedHold(TQSharedMutex& mu) TQ_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~TQSharedHold() TQ_RELEASE() { mu_.unlock_shared(); }
  TQSharedHold(const TQSharedHold&) = delete;
  TQSharedHold& operator=(const TQSharedHold&) = delete;

 private:
  TQSharedMutex& mu_;
};

// A recursive mutex the analysis knows, over std::recursive_mutex.  The
// analysis follows one hold per function: a function that needs it held
// says TQ_REQUIRES rather than taking it again.
class TQ_CAPABILITY("mutex") TQRecursiveMutex {
 public:
  TQRecursiveMutex() = default;
  TQRecursiveMutex(const TQRecursiveMutex&) = delete;
  TQRecursiveMutex& operator=(const TQRecursiveMutex&) = delete;

  void lock() TQ_ACQUIRE() { mu_.lock(); }
  void unlock() TQ_RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};
