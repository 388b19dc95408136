// Administration command buffers of the event log and the HTTP log.  The
// first byte picks the log and the command, the second the size of
// "outbuf"; the rest is "inbuf".
#include <cstdint>
#include <cstring>

#include "core/log/logmodules.h"
#include "fakes.h"
#include "tqbuffer.h"
#include "tqvallist.h"

namespace {

struct Env {
  Env() {
    TQComPtr<ITQGDSKey> cur;
    root->CreateSubKey("CUR", nullptr, 0, cur.put());
    ctx->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, cur.get(), nullptr, nullptr, 0);
    evt.reset(new EventLog(ctx.get(), nullptr));
    http.reset(new HTTPLog(ctx.get(), nullptr, nullptr));
  }
  TQComPtr<tqtest::FakeContext> ctx{new tqtest::FakeContext};
  TQComPtr<tqtest::MemKey> root{new tqtest::MemKey};
  TQComPtr<EventLog> evt;
  TQComPtr<HTTPLog> http;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;  // lives for the run: never destroyed
  if (size < 2) return 0;
  static const TQULONG kCommands[] = {100, 110, 120, 130};
  const bool http = (data[0] & 0x80) != 0;
  const TQULONG cmd = kCommands[data[0] & 3];
  const TQULONG out_size = data[1];
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  in->SetValInt("gencmd", static_cast<TQLONG>(cmd));
  TQComPtr<ITQBuffer> ib(TQCreateBuffer());
  TQComPtr<ITQBuffer> ob(TQCreateBuffer());
  if (size > 2) {
    ib->Alloc(static_cast<TQULONG>(size - 2));
    std::memcpy(ib->GetAddress(), data + 2, size - 2);
  }
  if (out_size > 0) ob->Alloc(out_size);
  TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib.get())));
  TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob.get())));
  ITQObject* owner = http ? env->http->AsObject() : env->evt->AsObject();
  TQComPtr<ITQAdmin> admin;
  if (TQAs(owner, admin) == TQ_S_OK) {
    admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, env->ctx.get(), nullptr);
  }
  return 0;
}
