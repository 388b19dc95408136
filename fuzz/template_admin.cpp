// The template module's administration commands 100, 110 and 140 on
// arbitrary "inbuf" bytes.  The first byte picks the command, the second the
// size of "outbuf"; the rest is "inbuf".  The store is an in-memory key tree.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fakes.h"
#include "tqadmin.h"
#include "tqbuffer.h"
#include "tqmodlib.h"
#include "tqtmplmodule.h"
#include "tqvallist.h"

const TQModuleClassEntry tq_module_classes[] = {{nullptr, nullptr}};
const TQModuleEntryStatus tq_module_entry_status = TQENTRY_STANDARD;

namespace {

struct Env {
  Env() {
    ctx = new tqtest::FakeContext;
    root = new tqtest::MemKey;
    ITQGDSKey* cur = nullptr;
    root->CreateSubKey("CUR", nullptr, 0, &cur);
    ctx->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, cur, nullptr, nullptr, 0);
    cur->Release();
    module = new TQTemplateModule();
  }
  tqtest::FakeContext* ctx;
  tqtest::MemKey* root;
  TQTemplateModule* module;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;
  if (size < 2) return 0;
  static const TQULONG kCommands[] = {100, 110, 140, 140};
  const TQULONG cmd = kCommands[data[0] & 3];
  const TQULONG outSize = data[1];
  ITQValList* in = TQCreateValList();
  ITQValList* out = TQCreateValList();
  in->SetValInt((data[0] & 4) != 0 ? "speccmdext" : "gencmd", static_cast<TQLONG>(cmd));
  ITQBuffer* ib = TQCreateBuffer();
  ITQBuffer* ob = TQCreateBuffer();
  if (size > 2) {
    ib->Alloc(static_cast<TQULONG>(size - 2));
    std::memcpy(ib->GetAddress(), data + 2, size - 2);
  }
  if (outSize > 0) {
    ob->Alloc(outSize);
    std::memset(ob->GetAddress(), 0xEE, outSize);
  }
  TQSetValList(in, "inbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib)));
  TQSetValList(in, "outbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob)));
  ITQAdmin* admin = nullptr;
  if (env->module->QueryInterface(IID_ITQAdmin, reinterpret_cast<void**>(&admin)) == TQ_S_OK) {
    TQSTATUS st = admin->Execute(0, in, out, nullptr, 0, 0, 0, env->ctx, nullptr);
    // A failed command writes nothing into "outbuf".
    if (st != TQ_S_OK) {
      for (TQULONG i = 0; i < outSize; ++i)
        if (ob->GetAddress()[i] != 0xEE) std::abort();
    }
    admin->Release();
  }
  ib->Release();
  ob->Release();
  in->Release();
  out->Release();
  return 0;
}
