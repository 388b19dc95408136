// Locks and counters of the core library.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "tqobject.h"
#include "tqthreadsafety.h"

// A recursive mutex: the holding thread may lock it again.  The embedding
// object owns the record; constructing and destroying it initialises and
// destroys both plain mutexes.
struct TQ_EXPORT TQ_CAPABILITY("mutex") tqmutex {
  tqmutex();
  ~tqmutex();
  tqmutex(const tqmutex&) = delete;
  tqmutex& operator=(const tqmutex&) = delete;

  pthread_mutex_t outer;  // held while any thread holds the record
  pthread_mutex_t guard;  // kept for the record's layout; no longer taken
  // The holding thread and the recursion count (0 when free) are read and
  // written as atomics (tqmutex.cpp says why no lock is needed); the owner
  // is meaningful only while count > 0.
  pthread_t owner;
  TQULONG count;
};

// Process-wide switch: while below 1, tqmutex_lock/unlock do nothing.
TQ_EXPORT extern std::atomic<TQLONG> tqlock_on;

TQ_EXTERN_C TQ_EXPORT TQULONG tqmutex_lock(tqmutex* m);
TQ_EXTERN_C TQ_EXPORT TQULONG tqmutex_unlock(tqmutex* m);
TQ_EXTERN_C TQ_EXPORT TQULONG tqmutex_lockon();
TQ_EXTERN_C TQ_EXPORT TQULONG tqmutex_lockoff();

// Whether the calling thread holds `m` (also while locks are switched off,
// when nobody holds anything), for TQ_ASSERT checks of a function that needs
// it held.  A thread finds its own id in `owner` only while it holds the
// record, so the look needs no lock.
inline bool tqmutex_held(tqmutex& m) {
  if (tqlock_on.load(std::memory_order_relaxed) < 1) return true;
  return pthread_equal(std::atomic_ref<pthread_t>(m.owner).load(std::memory_order_relaxed), pthread_self()) &&
         std::atomic_ref<TQULONG>(m.count).load(std::memory_order_relaxed) != 0;
}

// Pointer swap and counter steps under a caller-supplied plain mutex.
TQ_EXTERN_C TQ_EXPORT void* TQSYNC_SET(void** slot, void* value, pthread_mutex_t* m);
TQ_EXTERN_C TQ_EXPORT TQULONG TQSYNC_INC(TQULONG* counter, pthread_mutex_t* m);
TQ_EXTERN_C TQ_EXPORT TQULONG TQSYNC_DEC(TQULONG* counter, pthread_mutex_t* m);

struct PSRWLock;
struct ITQContext;
struct ITQEventLog;
struct ITQEventMgr;
struct ITQModuleThread;

// Reference-counted reader/writer lock over one librwlock lock.
// Lock(0) takes a read hold, Lock(1) the write hold; writers are preferred.
class TQ_EXPORT TQ_CAPABILITY("mutex") TQRWLock : public TQBasic {
 public:
  TQRWLock();
  virtual ~TQRWLock();

  virtual TQULONG AddRef();
  virtual TQULONG Release();

  TQSTATUS Init(ITQContext* context);
  TQSTATUS Init(ITQEventLog* log, ITQEventMgr* mgr, ITQModuleThread* threads);
  TQSTATUS Lock(int mode);
  TQSTATUS Unlock(int mode);

 private:
  PSRWLock* lock_;
  TQBYTE failed_;
};

// One tqmutex exposed through ITQLock.
class TQ_EXPORT OETLock : public TQObjectImpl<TQQI_ARG, ITQLock> {
 public:
  OETLock() = default;
  ~OETLock() override = default;

  TQSTATUS Lock(TQULONG mode, unsigned char* key, TQULONG keyLength) override;
  TQSTATUS Unlock(TQULONG mode, unsigned char* key, TQULONG keyLength) override;
  TQSTATUS ChangeMode(TQULONG from, TQULONG to, unsigned char* key, TQULONG keyLength) override;

 private:
  tqmutex mutex_;
};
