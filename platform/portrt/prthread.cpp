/*
 * Runs threads, locks, condition variables, per-thread values and an interval clock on top of
 * POSIX threads. PR_CreateThread fills a record and hands it to thread_main, which keeps it in
 * t_self for PR_GetCurrentThread; a thread started elsewhere gets a record on its first such call.
 * A joinable record is freed by PR_JoinThread, the others by the thread itself at its end. Timed
 * waits and sleeps turn ticks of one millisecond into an absolute point on the monotonic clock, so
 * setting the wall clock does not disturb them.
 */
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <new>

#include <atomic>
#include <climits>

#include "portrt.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TQ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TQ_ASAN 1
#endif
#endif
#ifndef TQ_ASAN
#define TQ_ASAN 0
#endif

struct PRLock {
  pthread_mutex_t mutex;
};

struct PRCondVar {
  pthread_cond_t cond;
  // Not owned: PR_WaitCondVar uses its mutex, so the lock must outlive the last wait on this
  // condition variable.
  PRLock* lock;
};

struct PRThread {
  pthread_t id;
  void (*start)(void*);
  void* arg;
  bool joinable;
  bool attached;  // created by PR_GetCurrentThread for a thread we did not start
  PRThreadPriority priority;
};

namespace {

constexpr PRUint32 kTicksPerSecond = 1000;  // one tick per millisecond

thread_local PRThread* t_self = nullptr;

// Frees the record of a thread we did not create when it ends.
struct AttachedRecord {
  PRThread* rec = nullptr;
  ~AttachedRecord() {
    if (rec != nullptr && rec->attached) delete rec;
  }
};
thread_local AttachedRecord t_attached;

void* thread_main(void* p) {
  PRThread* t = static_cast<PRThread*>(p);
  t_self = t;
  t->start(t->arg);
  // Cleared before the record can go, so that nothing running later on this thread finds a freed
  // one. A joinable record is still there for the next test, because PR_JoinThread deletes it only
  // after this function has returned.
  t_self = nullptr;
  if (!t->joinable) delete t;
  return nullptr;
}

struct timespec deadline_after(PRIntervalTime ticks) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ns = std::uint64_t(ticks) * (1000000000ull / kTicksPerSecond);
  ts.tv_sec += time_t(ns / 1000000000ull);
  ts.tv_nsec += long(ns % 1000000000ull);
  // Two parts below one second each need at most one carry: 700000000 now plus 1500 ticks gives
  // 1200000000, so tv_sec gains 2 in all and 200000000 stays. A tv_nsec of a full second or more
  // would make the waits fail with EINVAL.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

PRLock* PR_NewLock(void) {
  PRLock* l = new (std::nothrow) PRLock;
  if (l == nullptr) return nullptr;
  if (pthread_mutex_init(&l->mutex, nullptr) != 0) {
    delete l;
    return nullptr;
  }
  return l;
}

void PR_DestroyLock(PRLock* lock) {
  if (lock == nullptr) return;
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}

// The lock's own implementation: the analysis sees the POSIX mutex inside
// as no capability.
void PR_Lock(PRLock* lock) TQ_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&lock->mutex); }

PRStatus PR_Unlock(PRLock* lock) TQ_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_unlock(&lock->mutex) == 0 ? PR_SUCCESS : PR_FAILURE;
}

PRCondVar* PR_NewCondVar(PRLock* lock) {
  if (lock == nullptr) return nullptr;
  PRCondVar* cv = new (std::nothrow) PRCondVar;
  if (cv == nullptr) return nullptr;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock that deadline_after reads: against the default real-time clock its deadlines
  // would normally lie far in the past, and timed waits would end at once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&cv->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    delete cv;
    return nullptr;
  }
  cv->lock = lock;
  return cv;
}

void PR_DestroyCondVar(PRCondVar* cv) {
  if (cv == nullptr) return;
  pthread_cond_destroy(&cv->cond);
  delete cv;
}

// The caller must hold the lock, which is released during the wait and held again on return.
// Success may mean a notification, a time-out or a spurious wake-up, so a caller with a time limit
// has to look at the clock itself.
PRStatus PR_WaitCondVar(PRCondVar* cv, PRIntervalTime timeout) {
  if (timeout == PR_INTERVAL_NO_TIMEOUT) {
    return pthread_cond_wait(&cv->cond, &cv->lock->mutex) == 0 ? PR_SUCCESS : PR_FAILURE;
  }
  struct timespec ts = deadline_after(timeout);
  int rc = pthread_cond_timedwait(&cv->cond, &cv->lock->mutex, &ts);
  // A time-out is not a failure: the caller re-checks its condition.
  return (rc == 0 || rc == ETIMEDOUT) ? PR_SUCCESS : PR_FAILURE;
}

PRStatus PR_NotifyCondVar(PRCondVar* cv) { return pthread_cond_signal(&cv->cond) == 0 ? PR_SUCCESS : PR_FAILURE; }

PRStatus PR_NotifyAllCondVar(PRCondVar* cv) {
  return pthread_cond_broadcast(&cv->cond) == 0 ? PR_SUCCESS : PR_FAILURE;
}

// Any state but PR_JOINABLE_THREAD gives a detached thread, whose record is freed once start
// returns, so the caller may use the returned pointer only while that thread is known to run.
PRThread* PR_CreateThread(PRThreadType, void (*start)(void*), void* arg, PRThreadPriority priority, PRThreadScope,
                          PRThreadState state, PRUint32 stackSize) {
  if (start == nullptr) return nullptr;
  PRThread* t = new (std::nothrow) PRThread{};
  if (t == nullptr) return nullptr;
  t->start = start;
  t->arg = arg;
  t->priority = priority;
  t->joinable = (state == PR_JOINABLE_THREAD);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, t->joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    // Sanitizer builds need larger frames; never go below the system minimum.
    std::size_t size = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
#if TQ_ASAN
    size *= 4;
#endif
    pthread_attr_setstacksize(&attr, size);
  }
  // The record must be complete before the thread can free it.
  PRThread* result = t;
  int rc = pthread_create(&t->id, &attr, thread_main, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    return nullptr;
  }
  return result;
}

PRStatus PR_JoinThread(PRThread* thread) {
  if (thread == nullptr || !thread->joinable) return PR_FAILURE;
  if (pthread_join(thread->id, nullptr) != 0) return PR_FAILURE;
  delete thread;
  return PR_SUCCESS;
}

PRThread* PR_GetCurrentThread(void) {
  if (t_self != nullptr) return t_self;
  PRThread* t = new (std::nothrow) PRThread{};
  if (t == nullptr) return nullptr;
  t->id = pthread_self();
  t->attached = true;
  t->priority = PR_PRIORITY_NORMAL;
  t_self = t;
  // Hands the record to the thread-local owner, whose destructor frees it at thread exit; joinable
  // stays false, so PR_JoinThread refuses it.
  t_attached.rec = t;
  return t;
}

void PR_SetThreadPriority(PRThread* thread, PRThreadPriority priority) {
  if (thread != nullptr) thread->priority = priority;
}

PRThreadPriority PR_GetThreadPriority(PRThread* thread) {
  return thread != nullptr ? thread->priority : PR_PRIORITY_NORMAL;
}

PRStatus PR_Sleep(PRIntervalTime ticks) {
  if (ticks == PR_INTERVAL_NO_WAIT) {
    sched_yield();
    return PR_SUCCESS;
  }
  struct timespec ts = deadline_after(ticks);
  // The deadline is absolute, so going back to sleep after a signal does not lengthen the whole
  // wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  return PR_SUCCESS;
}

// Thread-private data.

namespace {
struct PrivSlot {
  pthread_key_t key;
  PRThreadPrivateDTOR dtor;
};
// Indices are not given back, so this bounds how many the process can make; a request past it
// returns PR_FAILURE.
constexpr PRUintn kMaxIndices = 128;
PrivSlot g_slots[kMaxIndices];
std::atomic<PRUintn> g_slot_count{0};
}  // namespace

PRStatus PR_NewThreadPrivateIndex(PRUintn* index, PRThreadPrivateDTOR dtor) {
  if (index == nullptr) return PR_FAILURE;
  // Slots are made one at a time and published only once complete, so no
  // caller can reach a slot whose key does not exist yet.
  static pthread_mutex_t create_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&create_lock);
  PRUintn i = g_slot_count.load();
  PRStatus st = PR_FAILURE;
  if (i < kMaxIndices && pthread_key_create(&g_slots[i].key, dtor) == 0) {
    g_slots[i].dtor = dtor;
    g_slot_count.store(i + 1);
    *index = i;
    st = PR_SUCCESS;
  }
  pthread_mutex_unlock(&create_lock);
  return st;
}

PRStatus PR_SetThreadPrivate(PRUintn index, void* priv) {
  if (index >= g_slot_count.load()) return PR_FAILURE;
  PrivSlot& s = g_slots[index];
  void* old = pthread_getspecific(s.key);
  if (pthread_setspecific(s.key, priv) != 0) return PR_FAILURE;
  // pthreads runs the destructor only at thread exit, so a replaced value is destroyed here, after
  // the new one is in place. Storing the same pointer again must not destroy it.
  if (old != nullptr && old != priv && s.dtor != nullptr) s.dtor(old);
  return PR_SUCCESS;
}

void* PR_GetThreadPrivate(PRUintn index) {
  if (index >= g_slot_count.load()) return nullptr;
  return pthread_getspecific(g_slots[index].key);
}

// Time.

PRIntervalTime PR_IntervalNow(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = std::uint64_t(ts.tv_sec) * 1000ull + std::uint64_t(ts.tv_nsec) / 1000000ull;
  return PRIntervalTime(ms);
}

PRUint32 PR_TicksPerSecond(void) { return kTicksPerSecond; }
PRIntervalTime PR_SecondsToInterval(PRUint32 s) { return PRIntervalTime(std::uint64_t(s) * kTicksPerSecond); }
PRIntervalTime PR_MillisecondsToInterval(PRUint32 ms) {
  return PRIntervalTime(std::uint64_t(ms) * (kTicksPerSecond / 1000));
}
// Rounds up: 1 gives one tick and 1001 gives two, so that a short wait does not become no wait at
// all.
PRIntervalTime PR_MicrosecondsToInterval(PRUint32 us) { return PRIntervalTime((us + 999) / 1000); }
PRUint32 PR_IntervalToSeconds(PRIntervalTime t) { return t / kTicksPerSecond; }
PRUint32 PR_IntervalToMilliseconds(PRIntervalTime t) { return t / (kTicksPerSecond / 1000); }

PRTime PR_Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return PRTime(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
