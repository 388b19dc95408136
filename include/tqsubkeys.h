// The walk over a store key's subkeys (header only: the store module, which
// does not link the core, walks its keys with it too).
#pragma once

#include <cstddef>
#include <vector>

#include "tqgds.h"
#include "tqobject.h"
#include "tqstatus.h"
#include "tqtypes.h"

namespace tqsubkeys_detail {

// The one loop under the walks below.  Advance: the next name is the next
// index's; otherwise always the first, for a visit that removes it.
template <std::size_t NameSize, unsigned Doublings, bool Advance, class Visit>
bool Walk(ITQGDSKey* key, Visit& visit) {
  static_assert(NameSize > 0);
  if constexpr (Doublings == 0) {
    char name[NameSize];
    for (TQULONG i = 0;; i += Advance ? 1 : 0) {
      TQULONG length = sizeof name;
      name[0] = '\0';
      if (key->EnumSubKeys(i, name, &length) != TQ_S_OK) return true;
      name[sizeof name - 1] = '\0';
      if (!visit(static_cast<const char*>(name))) return false;
    }
  } else {
    std::vector<char> name(NameSize);
    unsigned grown = 0;
    for (TQULONG i = 0;;) {
      TQULONG length = TQULONG(name.size());
      name[0] = '\0';
      const TQSTATUS st = key->EnumSubKeys(i, name.data(), &length);
      if (st == TQ_E_BUFTOOSMALL && grown < Doublings) {
        name.resize(name.size() * 2);
        ++grown;
        continue;
      }
      if (st != TQ_S_OK) return true;
      name.back() = '\0';
      if (!visit(static_cast<const char*>(name.data()))) return false;
      i += Advance ? 1 : 0;
      grown = 0;
    }
  }
}

}  // namespace tqsubkeys_detail

// Calls visit(name) for each subkey name of `key`, in the store's order,
// until it returns false.  Names are read into a buffer of NameSize bytes;
// the walk ends at the first index the store does not answer: the end of the
// list, or a name that does not fit.  With Doublings above 0 a name that
// does not fit doubles the buffer and is asked for again, up to that many
// times for one name; the buffer stays grown for the names after it.  False
// when visit stopped the walk.
template <std::size_t NameSize = 256, unsigned Doublings = 0, class Visit>
bool TQWalkSubKeyNames(ITQGDSKey* key, Visit&& visit) {
  return tqsubkeys_detail::Walk<NameSize, Doublings, true>(key, visit);
}

// As TQWalkSubKeyNames, for a visit that removes the subkey it is given: it
// is given the first subkey's name each time, until the key has none left
// (or the first name does not fit, or visit returns false).  A visit that
// can leave its subkey in place must say so by returning false, or the walk
// would not end.
template <std::size_t NameSize = 256, unsigned Doublings = 0, class Visit>
bool TQDrainSubKeys(ITQGDSKey* key, Visit&& visit) {
  return tqsubkeys_detail::Walk<NameSize, Doublings, false>(key, visit);
}

// As TQWalkSubKeyNames, with visit(name, subkey) given each subkey opened.  A
// subkey that cannot be opened is passed over.
template <std::size_t NameSize = 256, unsigned Doublings = 0, class Visit>
bool TQWalkSubKeys(ITQGDSKey* key, Visit&& visit) {
  return TQWalkSubKeyNames<NameSize, Doublings>(key, [&](const char* name) {
    TQComPtr<ITQGDSKey> sub;
    if (key->GetSubKey(name, sub.put()) != TQ_S_OK || !sub) return true;
    return static_cast<bool>(visit(name, sub.get()));
  });
}
