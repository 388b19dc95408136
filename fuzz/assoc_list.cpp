// Marshalled association lists arrive inside principals and credentials.
#include <cstdint>
#include <vector>

#include "tqassoc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ITQAssoc* a = TQCreateAssoc();
  ITQMarshal* m = nullptr;
  if (a == nullptr || a->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m)) != 0) __builtin_trap();
  std::vector<unsigned char> in(data, data + size);
  if (m->Unmarshal(in.data(), static_cast<TQULONG>(in.size())) == 0) {
    // What was read marshals again and reads back.
    TQULONG n = 0;
    if (m->MarshalSize(&n) != 0 || n < 12) __builtin_trap();
    std::vector<unsigned char> out(n);
    if (m->Marshal(out.data()) != 0) __builtin_trap();
    ITQAssoc* b = TQCreateAssoc();
    ITQMarshal* bm = nullptr;
    b->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&bm));
    if (bm->Unmarshal(out.data(), n) != 0) __builtin_trap();
    TQULONG n2 = 0;
    if (bm->MarshalSize(&n2) != 0 || n2 != n) __builtin_trap();
    bm->Release();
    b->Release();
  }
  m->Release();
  a->Release();
  return 0;
}
