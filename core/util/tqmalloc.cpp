// The heap allocator that modules hand memory out of, and freeing a block
// through the allocator its owner names.
#include <cstdlib>
#include <new>

#include "tqbinder.h"
#include "tqcontext.h"

namespace {

class TQMem final : public TQObjectImpl<TQQI_STANDARD, ITQMalloc> {
 public:
  // A size of 0 gives null here, where plain malloc may return either null or a unique pointer.
  void* Alloc(TQULONG size) override { return size == 0 ? nullptr : std::malloc(size); }
  void* Realloc(void*, TQULONG) override { return nullptr; }
  void Free(void* block) override { std::free(block); }
};

}  // namespace

ITQMalloc* TQCreateMalloc() { return new (std::nothrow) TQMem(); }

void TQMallocFree(ITQObject* owner, void* block) {
  // The path runs from the owner to its ITQMallocClient, to the object that client names, and to
  // that object's ITQMalloc. If a step fails, the block is not freed.
  if (owner == nullptr || block == nullptr) return;
  ITQMallocClient* client = nullptr;
  if (owner->QueryInterface(IID_ITQMallocClient, reinterpret_cast<void**>(&client)) != TQ_S_OK ||
      client == nullptr) {
    return;
  }
  ITQObject* obj = nullptr;
  if (client->GetObject(&obj) == TQ_S_OK && obj != nullptr) {
    ITQMalloc* m = nullptr;
    if (obj->QueryInterface(IID_ITQMalloc, reinterpret_cast<void**>(&m)) == TQ_S_OK && m != nullptr) {
      // Free comes before the releases, so the allocator is still referenced while it works.
      m->Free(block);
      m->Release();
    }
    obj->Release();
  }
  client->Release();
}
