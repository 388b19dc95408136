// The heap allocator that modules hand memory out of, and freeing a block
// through the allocator its owner names.
#include <cstdlib>
#include <new>

#include "tqbinder.h"
#include "tqcontext.h"

namespace {

class TQMem final : public TQObjectImpl<TQQI_STANDARD, ITQMalloc> {
 public:
  void* Alloc(TQULONG size) override { return size == 0 ? nullptr : std::malloc(size); }
  void* Realloc(void*, TQULONG) override { return nullptr; }
  void Free(void* block) override { std::free(block); }
};

}  // namespace

ITQMalloc* TQCreateMalloc() { return new (std::nothrow) TQMem(); }

void TQMallocFree(ITQObject* owner, void* block) {
  if (owner == nullptr || block == nullptr) return;
  TQComPtr<ITQMallocClient> client;
  if (TQAs(owner, client) != TQ_S_OK || !client) return;
  TQComPtr<ITQObject> obj;
  if (client->GetObject(obj.put()) == TQ_S_OK && obj) {
    TQComPtr<ITQMalloc> m;
    if (obj.As(m) == TQ_S_OK && m) m->Free(block);
  }
}
