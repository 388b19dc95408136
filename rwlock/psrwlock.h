// Reader/writer locks (librwlock).  Writers are preferred: a new reader
// waits while any writer waits, and a leaving writer hands over to the next
// writer before any reader.  Locks are not re-entrant.
//
// Readers come and go with atomic steps on the lock count alone, so they do
// not serialise on the record's lock; that lock is taken only to wait, to
// wake waiters, and by writers.
#pragma once

#include <atomic>

#include "portrt.h"
#include "tqtypes.h"

struct PSRWLock {
  // Guards the waits, readers_waiting and owner; the name, the rank and the
  // condition variables are set at creation and only read afterwards.
  PRLock* lock;
  char* name;                 // heap copy of the name, or null
  TQULONG rank;               // stored, not otherwise used
  std::atomic<TQLONG> count;  // 0 free, n > 0 readers, -1 one writer
  TQULONG readers_waiting TQ_GUARDED_BY(lock);
  // Atomic, so not among the fields `lock` guards: only changed with `lock`
  // held, and read by readers without any lock.
  std::atomic<TQULONG> writers_waiting;
  PRCondVar* reader_cv;
  PRCondVar* writer_cv;
  PRThread* owner TQ_GUARDED_BY(lock);  // the writing thread, or null
};

TQ_EXTERN_C {
  TQ_EXPORT PSRWLock* PS_NewRWLock(TQULONG rank, const char* name);
  TQ_EXPORT void PS_DestroyRWLock(PSRWLock * lock);
  TQ_EXPORT void PS_RWLock_Rlock(PSRWLock * lock);
  TQ_EXPORT void PS_RWLock_Wlock(PSRWLock * lock);
  TQ_EXPORT void PS_RWLock_Unlock(PSRWLock * lock);
}
