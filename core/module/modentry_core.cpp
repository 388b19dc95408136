// Lock counter, unload test and factory lookup of a module library.  Linked
// into every module library as objects, so each library has its own counter.
#include <atomic>

#include "tqmodlib.h"

namespace {
std::atomic<TQULONG> g_cLock{0};
}

TQULONG TQModuleLockInc() { return g_cLock.fetch_add(1, std::memory_order_acq_rel) + 1; }

TQULONG TQModuleLockDec() {
  TQULONG cur = g_cLock.load(std::memory_order_acquire);
  while (cur != 0) {
    if (g_cLock.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return cur - 1;
  }
  return 0;
}

TQULONG TQModuleLockCount() { return g_cLock.load(std::memory_order_acquire); }

TQSTATUS TQModuleGetClassFactory(const GUID& clsid, const GUID& iid, void** out) {
  if (out == nullptr) return tq_module_entry_status.null_out;
  *out = nullptr;
  bool served = false;
  TQSTATUS queried = tq_module_entry_status.factory_failure;
  for (const TQModuleClassEntry* e = tq_module_classes; e->clsid != nullptr; ++e) {
    if (*e->clsid != clsid) continue;
    served = true;
    TQComPtr<IClassFactory> cf(e->make_factory());
    if (!cf) continue;
    TQSTATUS st = TQAs(cf.get(), iid, out);
    cf.reset();
    if (st == TQ_S_OK) return TQ_S_OK;
    *out = nullptr;
    if (tq_module_entry_status.entry_query_status) queried = st;
  }
  // A served class whose factory could not be made or queried has the
  // library's failure status, 0x80240011 by default (or, where the library
  // asks for it, the factory's own answer); a class
  // the library does not serve has its own status.
  return served ? queried : tq_module_entry_status.unknown_class;
}

// The exported entry points call only hidden functions: a call to another
// exported name could bind to a different library's copy (libcorebase
// brings the store library, a module library too, into every process).
TQULONG DllCanUnloadNow() { return TQModuleLockCount() != 0 ? 1 : 0; }
TQULONG TQDllCanUnload() { return TQModuleLockCount() != 0 ? 1 : 0; }
TQULONG TQDllLockInc() { return TQModuleLockInc(); }
TQULONG TQDllLockDec() { return TQModuleLockDec(); }
