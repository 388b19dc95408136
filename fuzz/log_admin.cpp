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
    ctx = new tqtest::FakeContext;
    root = new tqtest::MemKey;
    ITQGDSKey* cur = nullptr;
    root->CreateSubKey("CUR", nullptr, 0, &cur);
    ctx->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, cur, nullptr, nullptr, 0);
    cur->Release();
    evt = new EventLog(ctx, nullptr);
    http = new HTTPLog(ctx, nullptr, nullptr);
  }
  tqtest::FakeContext* ctx;
  tqtest::MemKey* root;
  EventLog* evt;
  HTTPLog* http;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;
  if (size < 2) return 0;
  static const TQULONG kCommands[] = {100, 110, 120, 130};
  const bool http = (data[0] & 0x80) != 0;
  const TQULONG cmd = kCommands[data[0] & 3];
  const TQULONG out_size = data[1];
  ITQValList* in = TQCreateValList();
  ITQValList* out = TQCreateValList();
  in->SetValInt("gencmd", static_cast<TQLONG>(cmd));
  ITQBuffer* ib = TQCreateBuffer();
  ITQBuffer* ob = TQCreateBuffer();
  if (size > 2) {
    ib->Alloc(static_cast<TQULONG>(size - 2));
    std::memcpy(ib->GetAddress(), data + 2, size - 2);
  }
  if (out_size > 0) ob->Alloc(out_size);
  TQSetValList(in, "inbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib)));
  TQSetValList(in, "outbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob)));
  ITQAdmin* admin = nullptr;
  ITQObject* owner = http ? env->http->AsObject() : env->evt->AsObject();
  if (owner->QueryInterface(IID_ITQAdmin, reinterpret_cast<void**>(&admin)) == TQ_S_OK) {
    admin->Execute(0, in, out, nullptr, 0, 0, 0, env->ctx, nullptr);
    admin->Release();
  }
  ib->Release();
  ob->Release();
  in->Release();
  out->Release();
  return 0;
}
