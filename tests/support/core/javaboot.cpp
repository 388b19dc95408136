#include "javaboot.h"

#include "tqbootstrap.h"

namespace tqtest {

ITQContext* BootContext(const char* currentKey, const char* engine, const char* binder, TQSTATUS* status) {
  TQComPtr<ITQContext> ctx;
  // A context comes back even when a later step of the bootstrap failed
  // (no NLS module, say); the caller decides what it needs.
  const TQSTATUS st = TQContextInit(currentKey, engine, nullptr, binder, &CLSID_TQModuleBinder_Basic,
                                    &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic,
                                    &CLSID_TQModuleNLS_Basic, ctx.put());
  if (status != nullptr) *status = st;
  return ctx.detach();  // the caller's reference
}

}  // namespace tqtest
