// The entry points of libbeanwire: the library serves the remote-invocation
// module (TQFPModuleGUID) alone.  A null out-pointer gives 0x80240002, any
// other class 0x8024000d (no factory is made); the entry points lock the
// library once for the caller before they hand the factory out, and the
// factory holds a lock of its own while it exists.
#include "fpmodule.h"
#include "tqmodlib.h"

namespace {

constexpr TQModuleEntryStatus kFPEntry{
    TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT, TQ_E_OUTOFMEMORY, true, true};
using TQCFTQFPModule = TQClassFactory<TQFPModule, kFPEntry>;

TQSTATUS GetFPClassFactory(const GUID& clsid, const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (clsid != TQFPModuleGUID) return TQ_E_FAIL;
  TQComPtr<IClassFactory> cf(TQCFTQFPModule::Make());
  if (!cf) return TQ_E_FAIL;
  cf->LockServer(1);
  return TQAs(cf.get(), iid, out);
}

}  // namespace

TQ_MODULE_CLASSES_WITH(kFPEntry, TQ_MODULE_CLASS(TQFPModuleGUID, TQCFTQFPModule))

TQSTATUS DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  return GetFPClassFactory(clsid, iid, out);
}

TQSTATUS TQDllGetClassFactory(const GUID& clsid, const GUID& iid, void** out) {
  return GetFPClassFactory(clsid, iid, out);
}
