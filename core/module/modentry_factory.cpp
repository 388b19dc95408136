/*
 * Exports the class lookup as TQDllGetClassFactory by forwarding to TQModuleGetClassFactory.
 */
#include "tqmodlib.h"

TQSTATUS TQDllGetClassFactory(const GUID& clsid, const GUID& iid, void** out) {
  return TQModuleGetClassFactory(clsid, iid, out);
}
