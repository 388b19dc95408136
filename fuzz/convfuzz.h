// Shared by the character converter fuzz targets: the check that stops a
// run, and the small generator the input's first bytes seed for the cuts and
// buffer sizes.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace tqfuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

struct Rng {
  std::uint32_t s;
  std::uint32_t Next() {
    s = s * 1103515245u + 12345u;
    return s >> 16;
  }
};

}  // namespace tqfuzz
