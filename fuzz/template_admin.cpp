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
    TQComPtr<ITQGDSKey> cur;
    root->CreateSubKey("CUR", nullptr, 0, cur.put());
    ctx->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, cur.get(), nullptr, nullptr, 0);
  }
  TQComPtr<tqtest::FakeContext> ctx{new tqtest::FakeContext};
  TQComPtr<tqtest::MemKey> root{new tqtest::MemKey};
  TQComPtr<TQTemplateModule> module{new TQTemplateModule()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;  // lives for the run: never destroyed
  if (size < 2) return 0;
  static const TQULONG kCommands[] = {100, 110, 140, 140};
  const TQULONG cmd = kCommands[data[0] & 3];
  const TQULONG outSize = data[1];
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  in->SetValInt((data[0] & 4) != 0 ? "speccmdext" : "gencmd", static_cast<TQLONG>(cmd));
  TQComPtr<ITQBuffer> ib(TQCreateBuffer());
  TQComPtr<ITQBuffer> ob(TQCreateBuffer());
  if (size > 2) {
    ib->Alloc(static_cast<TQULONG>(size - 2));
    std::memcpy(ib->GetAddress(), data + 2, size - 2);
  }
  if (outSize > 0) {
    ob->Alloc(outSize);
    std::memset(ob->GetAddress(), 0xEE, outSize);
  }
  TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib.get())));
  TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob.get())));
  TQComPtr<ITQAdmin> admin;
  if (env->module.As(admin) == TQ_S_OK) {
    TQSTATUS st = admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, env->ctx.get(), nullptr);
    // A failed command writes nothing into "outbuf".
    if (st != TQ_S_OK) {
      for (TQULONG i = 0; i < outSize; ++i)
        if (ob->GetAddress()[i] != 0xEE) std::abort();
    }
  }
  return 0;
}
