#include "javaboot.h"

#include <mutex>
#include <utility>
#include <vector>

#include "tqbootstrap.h"

namespace tqtest {

namespace {

// Every context booted here, with the store module it was given.  The list
// is never destroyed: contexts live as long as the process anyway, and one
// let go while the process ends would outlive the libraries it came from.
struct Booted {
  TQComPtr<ITQContext> ctx;
  TQComPtr<ITQObject> store;
};
std::mutex g_mu;
std::vector<Booted>& g_booted = *new std::vector<Booted>();

TQComPtr<ITQObject> StoreOf(ITQContext* ctx) {
  TQComPtr<ITQObject> o;
  if (ctx->GetObject("IID_ITQModuleGDS", 0, 0, 0, o.put(), nullptr) != TQ_S_OK) o.reset();
  return o;
}

void Put(ITQContext* ctx, ITQObject* store) { ctx->SetObject("IID_ITQModuleGDS", 0, 0, 0, store, nullptr, nullptr, 0); }

}  // namespace

ITQContext* BootContext(const char* currentKey, const char* engine, const char* binder, TQSTATUS* status) {
  std::lock_guard<std::mutex> lock(g_mu);
  TQComPtr<ITQContext> ctx;
  // A context comes back even when a later step of the bootstrap failed
  // (no NLS module, say); the caller decides what it needs.
  const TQSTATUS st = TQContextInit(currentKey, engine, nullptr, binder, &CLSID_TQModuleBinder_Basic,
                                    &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic,
                                    &CLSID_TQModuleNLS_Basic, ctx.put());
  if (status != nullptr) *status = st;
  if (!ctx) return nullptr;
  TQComPtr<ITQObject> store = StoreOf(ctx.get());
  // Without one of its own, the new root's store module is the one that
  // took the place of an earlier context's: it goes here, and the earlier
  // context gets its own back.
  for (Booted& b : g_booted) {
    if (store) break;
    TQComPtr<ITQObject> there = StoreOf(b.ctx.get());
    if (there && there.get() != b.store.get()) {
      Put(ctx.get(), there.get());
      Put(b.ctx.get(), b.store.get());
      store = std::move(there);
    }
  }
  g_booted.push_back(Booted{ctx, std::move(store)});
  return ctx.detach();  // the caller's reference
}

}  // namespace tqtest
