// Marshalled application NLS preferences travel inside language
// environments.  Any bytes must unmarshal without harm or be refused whole;
// an unmarshalled object writes a form that reads back to the same bytes.
#include <cstdint>
#include <vector>

#include "core/nls/nlsenv.h"
#include "marshalfuzz.h"

using tqfuzz::MarshalledForm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> input(data, data + size);
  TQComPtr<TQAppNLSPreferences> p(new TQAppNLSPreferences());
  ITQMarshal* m = p.get();
  std::vector<unsigned char> before = MarshalledForm(m);
  TQSTATUS st = m->Unmarshal(input.data(), static_cast<TQULONG>(input.size()));
  std::vector<unsigned char> once = MarshalledForm(m);
  if (st != TQ_S_OK && once != before) __builtin_trap();
  if (st == TQ_S_OK) {
    char buf[64];
    p->GetDefaultLocale(buf, sizeof buf);
    p->GetDefaultCharset(buf, sizeof buf);
    TQComPtr<TQAppNLSPreferences> q(new TQAppNLSPreferences());
    ITQMarshal* mq = q.get();
    if (mq->Unmarshal(once.data(), static_cast<TQULONG>(once.size())) != TQ_S_OK) __builtin_trap();
    if (MarshalledForm(mq) != once) __builtin_trap();
  }
  return 0;
}
