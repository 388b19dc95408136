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
    ctx = new tqtest::FakeContext;
    nls = new tqtest::FakeNLS(TQ_FUZZ_ODB);
    nls->Init(ctx->AsObject());
    log = new tqtest::CaptureLog;
    Put(ctx, "IID_ITQEventLog", log->AsObject());
    // The product key with a few bean names below its name root.
    auto* root = new tqtest::MemKey;
    ITQGDSKey* names = nullptr;
    root->CreateSubKey("EJB-Components\\shop\\a", "", 0, &names);
    names->Release();
    root->CreateSubKey("EJB-Components\\shop", "", 0, &names);
    const char* guid = "{11111111-2222-3333-4444-555555555555}";
    names->SetValue("Cart", 1, reinterpret_cast<const unsigned char*>(guid), TQULONG(std::strlen(guid) + 1));
    names->SetValue("Notes", 1, reinterpret_cast<const unsigned char*>("text"), 5);
    names->Release();
    Put(ctx, "IID_ITQGDSKey_Root", root->AsObject());
    root->Release();
    tqtest::RegisterBeanSecurity(ctx, &rec);
    bridge.rec = &rec;
    ITQObject* binder = tqtest::NewFakeBeanBinder(&bridge);
    Put(ctx, "IID_ITQEBBinder", binder);
    binder->Release();
    ITQModuleThread* threads = tqtest::NewIdleThreadModule();
    Put(ctx, "IID_ITQModuleThread", threads);
    threads->Release();
    ITQEBDeploymentDescriptorUtil* dd = tqtest::NewFakeDescriptorUtil(&rec);
    Put(ctx, "IID_ITQEBDeploymentDescriptorUtil", dd);
    dd->Release();
    // The container lives until the process ends.
    module = new TQEBModule;
    if (module->Init(ctx->AsObject()) != TQ_S_OK ||
        module->QueryInterface(IID_ITQAdmin, reinterpret_cast<void**>(&admin)) != TQ_S_OK)
      __builtin_trap();
  }
  tqtest::FakeContext* ctx;
  tqtest::FakeNLS* nls;
  tqtest::CaptureLog* log;
  tqtest::EngineRecorder rec;
  tqtest::BeanBridge bridge;
  TQEBModule* module;
  ITQAdmin* admin = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;
  if (size < 3) return 0;
  static const char* const kKinds[] = {"speccmd", "gencmd", "speccmdext"};
  const char* kind = kKinds[data[0] % 3];
  const TQULONG cmd = data[1];
  const TQULONG out_size = TQULONG(data[2]) * 4;
  ITQValList* in = TQCreateValList();
  ITQValList* out = TQCreateValList();
  in->SetValInt(kind, static_cast<TQLONG>(cmd));
  ITQBuffer* ib = TQCreateBuffer();
  if (size > 3) {
    ib->Alloc(static_cast<TQULONG>(size - 3));
    std::memcpy(ib->GetAddress(), data + 3, size - 3);
  }
  TQSetValList(in, "inbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib)));
  ITQBuffer* ob = nullptr;
  if (out_size > 0) {
    ob = TQCreateBuffer();
    ob->Alloc(out_size);
    TQSetValList(in, "outbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob)));
  }
  env->admin->Execute(0, in, out, nullptr, 0, 0, 0, env->ctx->AsObject(), nullptr);
  ib->Release();
  if (ob) ob->Release();
  in->Release();
  out->Release();
  env->log->Reset();
  env->rec.Reset();
  return 0;
}
