// The NLS module of libnatlang: the library state it sets up and the
// exported creator.  The module class itself is private to the library.
#pragma once

#include "nls/srccnv/encreg.h"
#include "tqmutex.h"
#include "tqnls.h"
#include "tqobject.h"
#include "tqtypes.h"

// Builds an NLS module into *out with its construction reference: 0;
// 0x80240002 for a null out; 0x80240008 when memory runs out.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQModuleNLSBasic(void** out);

// An NLS module for a program that runs it in its own process, with the one
// reference the caller owns; null when it cannot be made.
inline ITQModuleNLS* TQCreateNLSModule() {
  void* made = nullptr;
  if (TQModuleNLSBasic(&made) != TQ_S_OK || made == nullptr) return nullptr;
  TQComPtr<ITQObject> object(static_cast<ITQObject*>(made));
  return object.TryAs<ITQModuleNLS>().detach();
}

// The library's two recursive mutexes and the lock records handed to the
// NLS runtime and to the resource-bundle library.  Made once; they live as
// long as the library.
TQ_HIDDEN void InitLIBNLSSynchronization();
TQ_HIDDEN void UnInitLIBNLSSynchronization();
TQ_HIDDEN extern TMutexImplementation _nlsMutexImplementation;
TQ_HIDDEN extern TMutexImplementation _nlsMutexImplementation2;
