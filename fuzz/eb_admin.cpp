// The bean container's administration commands: any command number of any
// kind with arbitrary "inbuf" bytes, against a fully started container over
// an in-memory store and the bean-bridge and security fakes.  The first byte
// chooses the kind ("speccmd", "gencmd", "speccmdext"), the second the
// command number, the third the size of "outbuf" (times 4; 0 means no
// "outbuf"); the rest is "inbuf".
#include <cstdint>
#include <cstring>

#include "beanfakes.h"
#include "core/eb/ebmodule.h"
#include "fakes.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqadmin.h"
#include "tqbuffer.h"
#include "tqvallist.h"

namespace {

void Put(ITQContext* ctx, const char* name, ITQObject* object) {
  ctx->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0);
}

struct Env {
  Env() {
    nls->Init(ctx->AsObject());
    Put(ctx.get(), "IID_ITQEventLog", log->AsObject());
    // The product key with a few bean names below its name root.
    TQComPtr<tqtest::MemKey> root(new tqtest::MemKey);
    TQComPtr<ITQGDSKey> names;
    root->CreateSubKey("EJB-Components\\shop\\a", "", 0, names.put());
    root->CreateSubKey("EJB-Components\\shop", "", 0, names.put());
    const char* guid = "{11111111-2222-3333-4444-555555555555}";
    names->SetValue("Cart", 1, reinterpret_cast<const unsigned char*>(guid), TQULONG(std::strlen(guid) + 1));
    names->SetValue("Notes", 1, reinterpret_cast<const unsigned char*>("text"), 5);
    names.reset();
    Put(ctx.get(), "IID_ITQGDSKey_Root", root->AsObject());
    root.reset();
    tqtest::RegisterBeanSecurity(ctx.get(), &rec);
    bridge.rec = &rec;
    Put(ctx.get(), "IID_ITQEBBinder", TQComPtr<ITQObject>(tqtest::NewFakeBeanBinder(&bridge)).get());
    Put(ctx.get(), "IID_ITQModuleThread", TQComPtr<ITQModuleThread>(tqtest::NewIdleThreadModule()).get());
    Put(ctx.get(), "IID_ITQEBDeploymentDescriptorUtil",
        TQComPtr<ITQEBDeploymentDescriptorUtil>(tqtest::NewFakeDescriptorUtil(&rec)).get());
    // The container lives until the process ends.
    module.reset(new TQEBModule);
    if (module->Init(ctx->AsObject()) != TQ_S_OK || module.As(admin) != TQ_S_OK) __builtin_trap();
  }
  TQComPtr<tqtest::FakeContext> ctx{new tqtest::FakeContext};
  TQComPtr<tqtest::FakeNLS> nls{new tqtest::FakeNLS(TQ_FUZZ_ODB)};
  TQComPtr<tqtest::CaptureLog> log{new tqtest::CaptureLog};
  tqtest::EngineRecorder rec;
  tqtest::BeanBridge bridge;
  TQComPtr<TQEBModule> module;
  TQComPtr<ITQAdmin> admin;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;  // lives for the run: never destroyed
  if (size < 3) return 0;
  static const char* const kKinds[] = {"speccmd", "gencmd", "speccmdext"};
  const char* kind = kKinds[data[0] % 3];
  const TQULONG cmd = data[1];
  const TQULONG out_size = TQULONG(data[2]) * 4;
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  in->SetValInt(kind, static_cast<TQLONG>(cmd));
  TQComPtr<ITQBuffer> ib(TQCreateBuffer());
  if (size > 3) {
    ib->Alloc(static_cast<TQULONG>(size - 3));
    std::memcpy(ib->GetAddress(), data + 3, size - 3);
  }
  TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib.get())));
  TQComPtr<ITQBuffer> ob;
  if (out_size > 0) {
    ob.reset(TQCreateBuffer());
    ob->Alloc(out_size);
    TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
                 reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob.get())));
  }
  env->admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, env->ctx->AsObject(), nullptr);
  ib.reset();
  ob.reset();
  in.reset();
  out.reset();
  env->log->Reset();
  env->rec.Reset();
  return 0;
}
