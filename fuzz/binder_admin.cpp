// The binder's administration input: "inbuf" of every command it handles
// (configuration, statistics, packing and installing class records, flush),
// with an "outbuf" of the size the input asks for.  The first byte chooses
// the command, the second the output size; the rest is "inbuf".
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqclassreg.h"
#include "tqcore.h"
#include "tqvallist.h"

namespace {

struct Command {
  const char* kind;
  TQULONG code;
};
const Command kCommands[] = {{"gencmd", TQADMIN_SET_CONFIG}, {"gencmd", TQADMIN_GET_CONFIG},
                             {"gencmd", TQADMIN_GET_STATISTICS}, {"speccmdext", 510},
                             {"speccmdext", 520}, {"speccmdext", 530}, {"speccmdext", 20}};

// A binder of the binder library over an in-memory class registry, and a
// context whose store the commands read and write.  Both live for the whole
// run (a binder's administration object keeps it alive).
struct World {
  ITQAdmin* admin = nullptr;
  tqtest::FakeContext* ctx = nullptr;
  tqtest::FakeStore* store = nullptr;
  int runs = 0;

  World() {
    ctx = new tqtest::FakeContext();
    auto* registry = new tqtest::FakeStore();
    ITQGDSKey* root = nullptr;
    ITQGDSKey* k = nullptr;
    registry->GetLocalRoot(&root);
    for (const char* path : {"ClassDef", "ClassImp"}) {
      if (root->CreateSubKey((std::string(TQ_PRODUCT_ROOT_KEY) + "\\" + path).c_str(), "", 0, &k) == TQ_S_OK) {
        k->Release();
      }
    }
    root->Release();
    void* lib = dlopen("libbinder.so", RTLD_NOW | RTLD_LOCAL);
    IClassFactory* cf = nullptr;
    ITQModuleBinder* mod = nullptr;
    ITQObject* binder = nullptr;
    if (lib != nullptr && TQLibraryCreateClassFactory(lib, CLSID_TQModuleBinder_Basic, &cf) == TQ_S_OK &&
        cf->CreateInstance(nullptr, IID_ITQModuleBinder, reinterpret_cast<void**>(&mod)) == TQ_S_OK &&
        mod->Init(registry) == TQ_S_OK && mod->CreateBinder(&binder) == TQ_S_OK) {
      binder->QueryInterface(IID_ITQAdmin, reinterpret_cast<void**>(&admin));
    }
    if (binder != nullptr) binder->Release();
    if (mod != nullptr) mod->Release();
    if (cf != nullptr) cf->Release();
    registry->Release();
    NewStore();
  }

  // A fresh store for the context, so that installed records do not pile up.
  void NewStore() {
    if (store != nullptr) store->Release();
    store = new tqtest::FakeStore();
    ctx->SetObject("IID_ITQModuleGDS", 0, 0, 0, store, nullptr, nullptr, 0);
    ITQGDSKey* root = nullptr;
    ITQGDSKey* current = nullptr;
    store->GetLocalRoot(&root);
    if (root->CreateSubKey("Current", "", 0, &current) == TQ_S_OK) {
      ctx->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, current, nullptr, nullptr, 0);
      current->Release();
    }
    root->Release();
  }
};

ITQBuffer* BufferOf(const std::uint8_t* data, std::size_t size) {
  ITQBuffer* b = TQCreateBuffer();
  if (size > 0 && b->Alloc(TQULONG(size)) == TQ_S_OK) std::memcpy(b->GetAddress(), data, size);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  if (world->admin == nullptr) std::abort();
  if (size < 2) return 0;
  if (++world->runs % 512 == 0) world->NewStore();
  const Command& c = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  const std::size_t outSize = data[1];
  data += 2;
  size -= 2;
  ITQValList* in = TQCreateValList();
  ITQValList* out = TQCreateValList();
  ITQBuffer* inbuf = BufferOf(data, size);  // exactly the input, nothing after it
  std::vector<std::uint8_t> zeros(outSize, 0);
  ITQBuffer* outbuf = BufferOf(zeros.data(), zeros.size());
  TQSetValList(in, "inbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(inbuf)));
  TQSetValList(in, "outbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(outbuf)));
  TQSetValListInt(in, c.kind, TQLONG(c.code));
  world->admin->Execute(0, in, out, nullptr, 0, 0, 0, world->ctx, nullptr);
  in->Release();
  out->Release();
  inbuf->Release();
  outbuf->Release();
  return 0;
}
