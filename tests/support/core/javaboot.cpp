#include "javaboot.h"

#include <mutex>
#include <vector>

#include "tqbootstrap.h"

namespace tqtest {

namespace {

// Every context booted here, with the store module it was given (one
// reference each; contexts live as long as the process anyway).
struct Booted {
  ITQContext* ctx;
  ITQObject* store;
};
std::mutex g_mu;
std::vector<Booted> g_booted;

ITQObject* StoreOf(ITQContext* ctx) {
  ITQObject* o = nullptr;
  if (ctx->GetObject("IID_ITQModuleGDS", 0, 0, 0, &o, nullptr) != TQ_S_OK) return nullptr;
  return o;
}

void Put(ITQContext* ctx, ITQObject* store) { ctx->SetObject("IID_ITQModuleGDS", 0, 0, 0, store, nullptr, nullptr, 0); }

}  // namespace

ITQContext* BootContext(const char* currentKey, const char* engine, const char* binder, TQSTATUS* status) {
  std::lock_guard<std::mutex> lock(g_mu);
  ITQContext* ctx = nullptr;
  // A context comes back even when a later step of the bootstrap failed
  // (no NLS module, say); the caller decides what it needs.
  const TQSTATUS st = TQContextInit(currentKey, engine, nullptr, binder, &CLSID_TQModuleBinder_Basic,
                                    &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic,
                                    &ctx);
  if (status != nullptr) *status = st;
  if (ctx == nullptr) return nullptr;
  ITQObject* store = StoreOf(ctx);
  // Without one of its own, the new root's store module is the one that
  // took the place of an earlier context's: it goes here, and the earlier
  // context gets its own back.
  for (Booted& b : g_booted) {
    if (store != nullptr) break;
    ITQObject* there = StoreOf(b.ctx);
    if (there != nullptr && there != b.store) {
      Put(ctx, there);
      Put(b.ctx, b.store);
      store = there;
    } else if (there != nullptr) {
      there->Release();
    }
  }
  ctx->AddRef();
  g_booted.push_back(Booted{ctx, store});
  return ctx;
}

}  // namespace tqtest
