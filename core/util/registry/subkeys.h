// The walk over a store key's subkeys, shared by the core library and the
// store module (header only: the store module does not link the core).
#pragma once

#include <cstddef>

#include "tqgds.h"
#include "tqobject.h"

// Calls visit(name, subkey) for each subkey of `key`, in the store's order,
// until it returns false.  Names are read into a buffer of NameSize bytes; the
// walk ends at the first index the store does not answer (the end of the
// list, or a name that does not fit).  A subkey that cannot be opened is
// passed over.  False when visit stopped the walk.
template <std::size_t NameSize = 256, class Visit>
bool TQWalkSubKeys(ITQGDSKey* key, Visit&& visit) {
  char name[NameSize];
  for (TQULONG i = 0;; ++i) {
    TQULONG length = sizeof name;
    if (key->EnumSubKeys(i, name, &length) != TQ_S_OK) return true;
    name[sizeof name - 1] = '\0';
    TQComPtr<ITQGDSKey> sub;
    if (key->GetSubKey(name, sub.put()) != TQ_S_OK || !sub) continue;
    if (!visit(static_cast<const char*>(name), sub.get())) return false;
  }
}
