// Marshalled association lists arrive inside principals and credentials.
#include <cstdint>
#include <vector>

#include "tqassoc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TQComPtr<ITQAssoc> a(TQCreateAssoc());
  TQComPtr<ITQMarshal> m;
  if (a.As(m) != 0) __builtin_trap();
  std::vector<unsigned char> in(data, data + size);
  // Refused input ends the run normally; the checks below apply only to a list that was accepted.
  if (m->Unmarshal(in.data(), static_cast<TQULONG>(in.size())) == 0) {
    // What was read marshals again and reads back.
    TQULONG n = 0;
    // A form shorter than 12 bytes counts as a failure, even for an empty list.
    if (m->MarshalSize(&n) != 0 || n < 12) __builtin_trap();
    std::vector<unsigned char> out(n);
    if (m->Marshal(out.data()) != 0) __builtin_trap();
    TQComPtr<ITQMarshal> bm = TQComPtr<ITQAssoc>(TQCreateAssoc()).TryAs<ITQMarshal>();
    if (!bm || bm->Unmarshal(out.data(), n) != 0) __builtin_trap();
    TQULONG n2 = 0;
    // Only the sizes of the two forms are compared, not their bytes.
    if (bm->MarshalSize(&n2) != 0 || n2 != n) __builtin_trap();
  }
  return 0;
}
