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
const Command kCommands[] = {{"gencmd", TQADMIN_SET_CONFIG},
                             {"gencmd", TQADMIN_GET_CONFIG},
                             {"gencmd", TQADMIN_GET_STATISTICS},
                             {"speccmdext", 510},
                             {"speccmdext", 520},
                             {"speccmdext", 530},
                             {"speccmdext", 20}};

// A binder of the binder library over an in-memory class registry, and a
// context whose store the commands read and write.  Both live for the whole
// run (a binder's administration object keeps it alive).
struct World {
  TQComPtr<ITQAdmin> admin;
  TQComPtr<tqtest::FakeContext> ctx{new tqtest::FakeContext()};
  TQComPtr<tqtest::FakeStore> store;
  int runs = 0;

  World() {
    TQComPtr<tqtest::FakeStore> registry(new tqtest::FakeStore());
    {
      TQComPtr<ITQGDSKey> root;
      registry->GetLocalRoot(root.put());
      for (const char* path : {"ClassDef", "ClassImp"}) {
        TQComPtr<ITQGDSKey> k;
        root->CreateSubKey((std::string(TQ_PRODUCT_ROOT_KEY) + "\\" + path).c_str(), "", 0, k.put());
      }
    }
    void* lib = dlopen("libbinder.so", RTLD_NOW | RTLD_LOCAL);
    TQComPtr<IClassFactory> cf;
    TQComPtr<ITQModuleBinder> mod;
    TQComPtr<ITQObject> binder;
    if (lib != nullptr && TQLibraryCreateClassFactory(lib, CLSID_TQModuleBinder_Basic, cf.put()) == TQ_S_OK &&
        cf->CreateInstance(nullptr, IID_ITQModuleBinder, mod.put_void()) == TQ_S_OK &&
        mod->Init(registry.get()) == TQ_S_OK && mod->CreateBinder(binder.put()) == TQ_S_OK) {
      binder.As(admin);
    }
    binder.reset();
    mod.reset();
    cf.reset();
    registry.reset();
    NewStore();
  }

  // A fresh store for the context, so that installed records do not pile up.
  void NewStore() {
    store.reset(new tqtest::FakeStore());
    ctx->SetObject("IID_ITQModuleGDS", 0, 0, 0, store.get(), nullptr, nullptr, 0);
    TQComPtr<ITQGDSKey> root;
    TQComPtr<ITQGDSKey> current;
    store->GetLocalRoot(root.put());
    if (root->CreateSubKey("Current", "", 0, current.put()) == TQ_S_OK)
      ctx->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, current.get(), nullptr, nullptr, 0);
  }
};

TQComPtr<ITQBuffer> BufferOf(const std::uint8_t* data, std::size_t size) {
  TQComPtr<ITQBuffer> b(TQCreateBuffer());
  if (size > 0 && b->Alloc(TQULONG(size)) == TQ_S_OK) std::memcpy(b->GetAddress(), data, size);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();  // lives for the run: never destroyed
  if (!world->admin) std::abort();
  if (size < 2) return 0;
  if (++world->runs % 512 == 0) world->NewStore();
  const Command& c = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  const std::size_t outSize = data[1];
  data += 2;
  size -= 2;
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  TQComPtr<ITQBuffer> inbuf = BufferOf(data, size);  // exactly the input, nothing after it
  std::vector<std::uint8_t> zeros(outSize, 0);
  TQComPtr<ITQBuffer> outbuf = BufferOf(zeros.data(), zeros.size());
  TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(inbuf.get())));
  TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(outbuf.get())));
  TQSetValListInt(in.get(), c.kind, TQLONG(c.code));
  world->admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, world->ctx.get(), nullptr);
  return 0;
}
