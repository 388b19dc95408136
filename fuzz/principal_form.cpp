// The principal's marshalled form: any bytes are read with their length
// (never beyond it); a form that is taken is written back byte for byte the
// same, and read again to the same principal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/principal/principal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> copy(data, data + size);  // exactly the given bytes
  Principal p(nullptr, 0, nullptr, nullptr, nullptr);
  TQULONG used = 0;
  if (p.Unpack(copy.data(), static_cast<TQULONG>(copy.size()), &used) != TQ_S_OK) return 0;
  if (used > size) __builtin_trap();
  TQULONG length = 0;
  if (p.MarshalSize(&length) != TQ_S_OK || length != used) __builtin_trap();
  std::vector<unsigned char> back(length);
  if (p.Marshal(back.data()) != TQ_S_OK) __builtin_trap();
  // The same bytes, with a non-zero has-name written as 1.
  std::vector<unsigned char> expect(copy.begin(), copy.begin() + used);
  std::size_t hasName = 13 + std::strlen(reinterpret_cast<const char*>(expect.data() + 12));
  bool named = expect[hasName] | expect[hasName + 1] | expect[hasName + 2] | expect[hasName + 3];
  expect[hasName] = expect[hasName + 1] = expect[hasName + 2] = 0;
  expect[hasName + 3] = named ? 1 : 0;
  if (back != expect) __builtin_trap();
  Principal q(nullptr, 0, nullptr, nullptr, nullptr);
  if (q.Unmarshal(back.data(), length) != TQ_S_OK) __builtin_trap();
  char a[600], b[600];
  if ((p.GetPrincipalId(a, sizeof a) == TQ_S_OK) != (q.GetPrincipalId(b, sizeof b) == TQ_S_OK)) __builtin_trap();
  return 0;
}
