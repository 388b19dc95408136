// Text in the system's UTF-8 form from outside: decode it, encode the units
// again and decode that; the units must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqucs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  unsigned short* units = nullptr;
  TQLONG n = TQutf2ucs(text.c_str(), &units);
  if (units == nullptr) return 0;
  if (n != TQutfstrlen(text.c_str())) std::abort();

  // A small caller buffer stores a prefix of the same units.
  unsigned short small[5];
  TQLONG k = TQutf2ucs(text.c_str(), small, 5);
  if (k > 4 || small[k] != 0 || std::memcmp(small, units, k * sizeof(unsigned short)) != 0) std::abort();

  char* encoded = nullptr;
  TQLONG bytes = TQucs2utf(units, n, &encoded);
  if (encoded == nullptr || bytes + 1 != TQucs2utfstrlen(units, n) ||
      std::strlen(encoded) != static_cast<size_t>(bytes))
    std::abort();
  unsigned short* again = nullptr;
  TQLONG m = TQutf2ucs(encoded, &again);
  if (m != n || std::memcmp(again, units, n * sizeof(unsigned short)) != 0) std::abort();

  char cut[7];
  TQLONG c = TQucs2utf(units, n, cut, sizeof cut);
  if (c > 6 || cut[c] != '\0' || std::memcmp(cut, encoded, c) != 0) std::abort();

  delete[] units;
  delete[] encoded;
  delete[] again;
  return 0;
}
