#include "psrwlock.h"

#include <cstdlib>
#include <cstring>

PSRWLock* PS_NewRWLock(TQULONG rank, const char* name) {
  PSRWLock* l = static_cast<PSRWLock*>(std::calloc(1, sizeof(PSRWLock)));
  if (l == nullptr) return nullptr;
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
  l->readers_waiting = 0;
  l->writers_waiting = 0;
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

void PS_RWLock_Rlock(PSRWLock* l) {
  PR_Lock(l->lock);
  while (l->count < 0 || l->writers_waiting > 0) {
    ++l->readers_waiting;
    PR_WaitCondVar(l->reader_cv, PR_INTERVAL_NO_TIMEOUT);
    --l->readers_waiting;
  }
  ++l->count;
  PR_Unlock(l->lock);
}

void PS_RWLock_Wlock(PSRWLock* l) {
  PR_Lock(l->lock);
  while (l->count != 0) {
    ++l->writers_waiting;
    PR_WaitCondVar(l->writer_cv, PR_INTERVAL_NO_TIMEOUT);
    --l->writers_waiting;
  }
  --l->count;
  l->owner = PR_GetCurrentThread();
  PR_Unlock(l->lock);
}

void PS_RWLock_Unlock(PSRWLock* l) {
  PR_Lock(l->lock);
  if (l->count > 0) {
    if (--l->count == 0 && l->writers_waiting > 0) PR_NotifyCondVar(l->writer_cv);
  } else {
    l->count = 0;
    l->owner = nullptr;
    if (l->writers_waiting > 0) {
      PR_NotifyCondVar(l->writer_cv);
    } else if (l->readers_waiting > 0) {
      PR_NotifyAllCondVar(l->reader_cv);
    }
  }
  PR_Unlock(l->lock);
}
