// Administration command buffers of the event log and the HTTP log.  The
// first byte picks the log and the command, the second the size of
// "outbuf"; the rest is "inbuf".  A refused SET_CONFIG or command 120
// leaves the store, the schedules and the switches as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log/logmodules.h"
#include "fakes.h"
#include "keytree.h"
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

// What a configuration command may change: the store, the schedule and
// the switches of both logs.
std::string State(Env* env) {
  std::string s = tqtest::DumpKeyTree(env->root.get());
  for (auto* cache : {static_cast<LogCache*>(&env->evt->Cache()), static_cast<LogCache*>(&env->http->Cache())}) {
    s += "|" + std::to_string(cache->Interval()) + "," + std::to_string(cache->BatchSize());
  }
  s += "|" + std::to_string(env->evt->enabled_.load()) + std::to_string(env->evt->system_.load()) +
       std::to_string(env->evt->database_.load()) + std::to_string(env->http->flags_[0].load()) +
       std::to_string(env->http->flags_[1].load());
  return s;
}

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
    // A refused command that sets something changes nothing.
    const bool sets = cmd == 100 || cmd == 120;
    const std::string before = sets ? State(env) : std::string();
    const TQSTATUS st = admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, env->ctx.get(), nullptr);
    if (sets && st != TQ_S_OK && State(env) != before) abort();
  }
  return 0;
}
