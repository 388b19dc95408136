#include "psrwlock.h"

#include "tqassert.h"

#include <cstdlib>
#include <cstring>
#include <new>

PSRWLock* PS_NewRWLock(TQULONG rank, const char* name) {
  void* mem = std::calloc(1, sizeof(PSRWLock));
  if (mem == nullptr) return nullptr;
  PSRWLock* l = new (mem) PSRWLock();
  l->lock = PR_NewLock();
  if (l->lock == nullptr) {
    std::free(l);
    return nullptr;
  }
  l->reader_cv = PR_NewCondVar(l->lock);
  if (l->reader_cv == nullptr) {
    PR_DestroyLock(l->lock);
    std::free(l);
    return nullptr;
  }
  l->writer_cv = PR_NewCondVar(l->lock);
  if (l->writer_cv == nullptr) {
    PR_DestroyCondVar(l->reader_cv);
    PR_DestroyLock(l->lock);
    std::free(l);
    return nullptr;
  }
  if (name != nullptr) {
    l->name = strdup(name);
    if (l->name == nullptr) {
      PR_DestroyCondVar(l->writer_cv);
      PR_DestroyCondVar(l->reader_cv);
      PR_DestroyLock(l->lock);
      std::free(l);
      return nullptr;
    }
  }
  l->rank = rank;
  l->count = 0;
  l->writers_waiting = 0;  // readers_waiting and owner start at zero (PSRWLock())
  return l;
}

void PS_DestroyRWLock(PSRWLock* l) {
  if (l == nullptr) return;
  PR_DestroyCondVar(l->writer_cv);
  PR_DestroyCondVar(l->reader_cv);
  PR_DestroyLock(l->lock);
  std::free(l->name);
  std::free(l);
}

// The lock count is the one word readers touch.  A reader enters with a
// compare-and-swap while no writer holds or waits; otherwise it queues
// under the record's lock.  Writers announce themselves in writers_waiting
// under the record's lock before they look at the count, and a reader that
// leaves looks at writers_waiting after it lowered the count: one of the two
// sees the other, so the last reader always wakes a waiting writer.

void PS_RWLock_Rlock(PSRWLock* l) {
  TQLONG c = l->count.load();
  while (c >= 0 && l->writers_waiting.load() == 0) {
    if (l->count.compare_exchange_weak(c, c + 1)) return;
  }
  PR_Lock(l->lock);
  for (;;) {
    c = l->count.load();
    if (c >= 0 && l->writers_waiting.load() == 0) {
      if (l->count.compare_exchange_weak(c, c + 1)) break;
      continue;  // another reader moved the count
    }
    ++l->readers_waiting;
    PR_WaitCondVar(l->reader_cv, PR_INTERVAL_NO_TIMEOUT);
    TQ_ASSERT(l->readers_waiting > 0);
    --l->readers_waiting;
  }
  PR_Unlock(l->lock);
}

void PS_RWLock_Wlock(PSRWLock* l) {
  PR_Lock(l->lock);
  ++l->writers_waiting;
  for (;;) {
    TQLONG free = 0;
    if (l->count.compare_exchange_strong(free, -1)) break;
    PR_WaitCondVar(l->writer_cv, PR_INTERVAL_NO_TIMEOUT);
  }
  --l->writers_waiting;
  l->owner = PR_GetCurrentThread();
  PR_Unlock(l->lock);
}

void PS_RWLock_Unlock(PSRWLock* l) {
  TQLONG c = l->count.load();
  if (c > 0) {
    // A reader leaves; the last one wakes a waiting writer.
    if (l->count.fetch_sub(1) == 1 && l->writers_waiting.load() > 0) {
      PR_Lock(l->lock);
      PR_NotifyCondVar(l->writer_cv);
      PR_Unlock(l->lock);
    }
    return;
  }
  PR_Lock(l->lock);
  l->owner = nullptr;
  l->count.store(0);
  if (l->writers_waiting.load() > 0) {
    PR_NotifyCondVar(l->writer_cv);
  } else if (l->readers_waiting > 0) {
    PR_NotifyAllCondVar(l->reader_cv);
  }
  PR_Unlock(l->lock);
}
