// Value lists arrive marshalled from other engines and from stored sessions.
// Any bytes must unmarshal without harm; what a list writes back must read
// again into the same list; a lazily received list is forwarded unchanged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tqobject.h"
#include "tqvallist.h"

namespace {

TQComPtr<ITQMarshal> marshal_of(const TQComPtr<ITQValList>& l) {
  TQComPtr<ITQMarshal> m;
  if (l.As(m) != TQ_S_OK) __builtin_trap();
  return m;
}

std::vector<unsigned char> marshal(ITQMarshal* m) {
  TQULONG n = 0;
  if (m->MarshalSize(&n) != TQ_S_OK) __builtin_trap();
  std::vector<unsigned char> out(n);
  if (n != 0 && m->Marshal(out.data()) != TQ_S_OK) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> input(data, data + size);

  TQComPtr<ITQValList> list(TQCreateValList());
  TQComPtr<ITQMarshal> m = marshal_of(list);
  m->Unmarshal(input.data(), static_cast<TQULONG>(input.size()));
  std::vector<unsigned char> once = marshal(m.get());

  // What was written reads back whole and writes the same bytes again.
  {
    TQComPtr<ITQMarshal> m2 = marshal_of(TQComPtr<ITQValList>(TQCreateValList()));
    if (m2->Unmarshal(once.data(), static_cast<TQULONG>(once.size())) != TQ_S_OK) __builtin_trap();
    if (marshal(m2.get()) != once) __builtin_trap();
  }

  // Every entry can be read back through the interface.
  char key[64];
  list->ResetPosition();
  tagTQVAL v;
  while (true) {
    TQSTATUS st = list->GetNextKey(key, sizeof key);
    if (st == TQ_E_FAIL) break;
    if (st == TQ_S_OK && list->GetVal(key, &v) == TQ_S_OK) TQVALClear(&v);
  }
  m.reset();
  list.reset();

  // Received lazily and forwarded: the same bytes.
  if (size > 0) {
    TQComPtr<ITQBuffer> buf(TQCreateBuffer());
    if (buf->Alloc(static_cast<TQULONG>(size)) != TQ_S_OK) __builtin_trap();
    std::memcpy(buf->GetAddress(), data, size);
    TQComPtr<ITQMarshal> ml = marshal_of(TQComPtr<ITQValList>(TQCreateValList()));
    if (ml->UnmarshalBuffer(buf.get(), 0) != TQ_S_OK) __builtin_trap();
    buf.reset();
    if (marshal(ml.get()) != input) __builtin_trap();
  }
  return 0;
}
