// Shared by the fuzz targets of marshalled forms: an object's form, the run
// stopped when the object cannot write it.
#pragma once

#include <vector>

#include "tqbuffer.h"

namespace tqfuzz {

inline std::vector<unsigned char> MarshalledForm(ITQMarshal* m) {
  TQULONG n = 0;
  if (m->MarshalSize(&n) != TQ_S_OK) __builtin_trap();
  std::vector<unsigned char> out(n);
  if (m->Marshal(out.data()) != TQ_S_OK) __builtin_trap();
  return out;
}

}  // namespace tqfuzz
