/*
 * Exports the class lookup as DllGetClassObject by forwarding to TQModuleGetClassFactory.
 */
#include "tqmodlib.h"

TQSTATUS DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  return TQModuleGetClassFactory(clsid, iid, out);
}
