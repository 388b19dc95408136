#include "tqmutex.h"

#include "rwlock/psrwlock.h"

std::atomic<TQLONG> tqlock_on{1};

tqmutex::tqmutex() : owner(), count(0) {
  pthread_mutex_init(&outer, nullptr);
  pthread_mutex_init(&guard, nullptr);
}

tqmutex::~tqmutex() {
  pthread_mutex_destroy(&guard);
  pthread_mutex_destroy(&outer);
  owner = pthread_t();
  count = 0;
}

// The holder's id and the recursion count are read and written as atomics:
// a thread finds its own id in `owner` only while it holds the mutex (the
// holder clears it before it lets go of `outer`, and no other thread ever
// writes that id), so re-entry and release need no lock of their own and a
// first hold takes only `outer`.  `guard` is no longer taken.
namespace {
std::atomic_ref<pthread_t> owner_of(tqmutex* m) { return std::atomic_ref<pthread_t>(m->owner); }
std::atomic_ref<TQULONG> count_of(tqmutex* m) { return std::atomic_ref<TQULONG>(m->count); }
}  // namespace

TQULONG tqmutex_lock(tqmutex* m) {
  if (tqlock_on.load(std::memory_order_relaxed) < 1) return 0;
  const pthread_t self = pthread_self();
  if (pthread_equal(owner_of(m).load(std::memory_order_relaxed), self) &&
      count_of(m).load(std::memory_order_relaxed) != 0) {
    count_of(m).store(count_of(m).load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return 0;
  }
  pthread_mutex_lock(&m->outer);
  count_of(m).store(1, std::memory_order_relaxed);
  owner_of(m).store(self, std::memory_order_relaxed);
  return 0;
}

TQULONG tqmutex_unlock(tqmutex* m) {
  if (tqlock_on.load(std::memory_order_relaxed) < 1) return 0;
  // Only the holder releases; an unmatched unlock changes nothing.
  if (!pthread_equal(owner_of(m).load(std::memory_order_relaxed), pthread_self())) return 0;
  const TQULONG count = count_of(m).load(std::memory_order_relaxed);
  if (count == 0) return 0;
  if (count == 1) {
    owner_of(m).store(pthread_t(), std::memory_order_relaxed);
    count_of(m).store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&m->outer);
  } else {
    count_of(m).store(count - 1, std::memory_order_relaxed);
  }
  return 0;
}

TQULONG tqmutex_lockon() {
  tqlock_on.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

TQULONG tqmutex_lockoff() {
  tqlock_on.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

void* TQSYNC_SET(void** slot, void* value, pthread_mutex_t* m) {
  pthread_mutex_lock(m);
  void* old = *slot;
  *slot = value;
  pthread_mutex_unlock(m);
  return old;
}

TQULONG TQSYNC_INC(TQULONG* counter, pthread_mutex_t* m) {
  pthread_mutex_lock(m);
  TQULONG v = ++*counter;
  pthread_mutex_unlock(m);
  return v;
}

TQULONG TQSYNC_DEC(TQULONG* counter, pthread_mutex_t* m) {
  pthread_mutex_lock(m);
  TQULONG v = --*counter;
  pthread_mutex_unlock(m);
  return v;
}

// TQRWLock

TQRWLock::TQRWLock() : lock_(PS_NewRWLock(0, nullptr)), failed_(0) {
  if (lock_ == nullptr) failed_ = 1;
}

TQRWLock::~TQRWLock() {
  if (lock_ != nullptr) {
    PS_DestroyRWLock(lock_);
    lock_ = nullptr;
  }
}

TQULONG TQRWLock::AddRef() { return IncrRefCount(); }

TQULONG TQRWLock::Release() {
  TQULONG n = DecrRefCount();
  if (n == 0) delete this;
  return n;
}

TQSTATUS TQRWLock::Init(ITQContext*) { return failed_ ? TQ_E_FAIL : TQ_S_OK; }
TQSTATUS TQRWLock::Init(ITQEventLog*, ITQEventMgr*, ITQModuleThread*) { return failed_ ? TQ_E_FAIL : TQ_S_OK; }

TQSTATUS TQRWLock::Lock(int mode) {
  if (failed_) return TQ_E_FAIL;
  if (mode == 0) {
    PS_RWLock_Rlock(lock_);
  } else if (mode == 1) {
    PS_RWLock_Wlock(lock_);
  }
  return TQ_S_OK;
}

TQSTATUS TQRWLock::Unlock(int mode) {
  if (failed_) return TQ_E_FAIL;
  if (mode == 0 || mode == 1) PS_RWLock_Unlock(lock_);
  return TQ_S_OK;
}

// OETLock

TQSTATUS OETLock::Lock(TQULONG, unsigned char*, TQULONG) {
  tqmutex_lock(&mutex_);
  return TQ_S_OK;
}

TQSTATUS OETLock::Unlock(TQULONG, unsigned char*, TQULONG) {
  tqmutex_unlock(&mutex_);
  return TQ_S_OK;
}

TQSTATUS OETLock::ChangeMode(TQULONG, TQULONG, unsigned char*, TQULONG) { return TQ_S_OK; }
