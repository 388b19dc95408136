// Requests for components on other engines.
#include "enginesvc.h"

namespace tqengine {

TQSTATUS RemoteRequest(ITQContext*, const char*, ITQObject*, ITQObject*, TQULONG, TQULONG, TQULONG,
                       ITQObject** order) {
  if (order != nullptr) *order = nullptr;
  return TQ_E_NOCLASS;
}

}  // namespace tqengine
