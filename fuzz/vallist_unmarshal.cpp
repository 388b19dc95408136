// Value lists arrive marshalled from other engines and from stored sessions.
// Any bytes must unmarshal without harm; what a list writes back must read
// again into the same list; a lazily received list is forwarded unchanged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tqvallist.h"

namespace {

ITQMarshal* marshal_of(ITQValList* l) {
  ITQMarshal* m = nullptr;
  if (l->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m)) != TQ_S_OK) __builtin_trap();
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

  ITQValList* list = TQCreateValList();
  ITQMarshal* m = marshal_of(list);
  m->Unmarshal(input.data(), static_cast<TQULONG>(input.size()));
  std::vector<unsigned char> once = marshal(m);

  // What was written reads back whole and writes the same bytes again.
  ITQValList* again = TQCreateValList();
  ITQMarshal* m2 = marshal_of(again);
  if (m2->Unmarshal(once.data(), static_cast<TQULONG>(once.size())) != TQ_S_OK) __builtin_trap();
  if (marshal(m2) != once) __builtin_trap();
  m2->Release();
  again->Release();

  // Every entry can be read back through the interface.
  char key[64];
  list->ResetPosition();
  tagTQVAL v;
  while (true) {
    TQSTATUS st = list->GetNextKey(key, sizeof key);
    if (st == TQ_E_FAIL) break;
    if (st == TQ_S_OK && list->GetVal(key, &v) == TQ_S_OK) TQVALClear(&v);
  }
  m->Release();
  list->Release();

  // Received lazily and forwarded: the same bytes.
  if (size > 0) {
    ITQBuffer* buf = TQCreateBuffer();
    if (buf->Alloc(static_cast<TQULONG>(size)) != TQ_S_OK) __builtin_trap();
    std::memcpy(buf->GetAddress(), data, size);
    ITQValList* lazy = TQCreateValList();
    ITQMarshal* ml = marshal_of(lazy);
    if (ml->UnmarshalBuffer(buf, 0) != TQ_S_OK) __builtin_trap();
    buf->Release();
    if (marshal(ml) != input) __builtin_trap();
    ml->Release();
    lazy->Release();
  }
  return 0;
}
