// One scoped hold over every kind of lock the system uses: plain POSIX
// mutexes, the core's recursive tqmutex, the portable runtime's locks, the
// reader/writer TQRWLock and ITQLock (in a mode: 0 read, 1 write), and any
// standard lockable (std::mutex and the like).
//
//   TQLockGuard hold(timer_lock);        // taken here
//   if (gone) return;                    // given back on every way out
//   hold.Unlock();                       // given back early, once
//
// A hold can be given back early and taken again; the destructor gives it
// back only while it is held.  Under clang the hold is a scoped capability:
// fields marked TQ_GUARDED_BY(lock) may be used while it holds `lock`.
#pragma once

#include <pthread.h>

#include "portrt.h"
#include "tqmutex.h"
#include "tqthreadsafety.h"
#include "tqunknown.h"

// How each kind is taken and given back.
inline void TQLockTake(pthread_mutex_t& m, int) { pthread_mutex_lock(&m); }
inline void TQLockGive(pthread_mutex_t& m, int) { pthread_mutex_unlock(&m); }
inline void TQLockTake(tqmutex& m, int) { tqmutex_lock(&m); }
inline void TQLockGive(tqmutex& m, int) { tqmutex_unlock(&m); }
inline void TQLockTake(PRLock& l, int) TQ_NO_THREAD_SAFETY_ANALYSIS { PR_Lock(&l); }  // the hold carries the rule
inline void TQLockGive(PRLock& l, int) TQ_NO_THREAD_SAFETY_ANALYSIS { PR_Unlock(&l); }
inline void TQLockTake(TQRWLock& l, int mode) { l.Lock(mode); }
inline void TQLockGive(TQRWLock& l, int mode) { l.Unlock(mode); }
inline void TQLockTake(ITQLock& l, int mode) { l.Lock(static_cast<TQULONG>(mode), nullptr, 0); }
inline void TQLockGive(ITQLock& l, int mode) { l.Unlock(static_cast<TQULONG>(mode), nullptr, 0); }
template <class L>
requires requires(L& l) {
  l.lock();
  l.unlock();
}
void TQLockTake(L& l, int) TQ_NO_THREAD_SAFETY_ANALYSIS {  // the hold carries the rule
  l.lock();
}
template <class L>
requires requires(L& l) {
  l.lock();
  l.unlock();
}
void TQLockGive(L& l, int) TQ_NO_THREAD_SAFETY_ANALYSIS { l.unlock(); }

template <class L>
class TQ_SCOPED_CAPABILITY TQLockGuard {
 public:
  // Takes `lock` (in `mode`, for the kinds that have one).  The analysis
  // counts a read hold as a full one.
  explicit TQLockGuard(L& lock, int mode = 0) TQ_ACQUIRE(lock) : lock_(lock), mode_(mode) { Lock(); }
  ~TQLockGuard() TQ_RELEASE() { Unlock(); }
  TQLockGuard(const TQLockGuard&) = delete;
  TQLockGuard& operator=(const TQLockGuard&) = delete;

  // Takes the lock again after Unlock; nothing while held.
  void Lock() TQ_ACQUIRE() {
    if (held_) return;
    TQLockTake(lock_, mode_);
    held_ = true;
  }
  // Gives the lock back before the end of the scope; nothing when not held.
  void Unlock() TQ_RELEASE() {
    if (!held_) return;
    held_ = false;
    TQLockGive(lock_, mode_);
  }
  bool Held() const { return held_; }

 private:
  L& lock_;
  const int mode_;
  bool held_ = false;
};
