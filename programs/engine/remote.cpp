// Requests for components on other engines: sent over this engine's kept
// connection to the engine at host and port (enginewire.h).
#include <string>

#include "enginesvc.h"
#include "enginewire.h"

namespace tqengine {

TQSTATUS RemoteRequest(ITQContext* ctx, wire::EngineList* engines, const char* name, ITQObject* in, ITQObject* out,
                       TQULONG host, TQULONG port, TQULONG flags, ITQObject** order) {
  if (order != nullptr) *order = nullptr;
  // Only the engines configured under the current key are reached; an
  // address taken from elsewhere (an object reference read from a peer) is
  // never connected to.
  // The answer is waited for as long as the container's transport
  // time-out says.
  int timeout = 0;
  if (engines == nullptr || !engines->Reach(host, port, &timeout)) return TQ_E_NOCLASS;
  if (order == nullptr) return wire::ProcessClient().Call(name, in, out, host, port, flags, timeout);
  std::string text = name;
  return RunWithOrder(
      ctx, in, out,
      [text, host, port, flags, timeout](ITQObject* input, ITQObject* output) {
        return wire::ProcessClient().Call(text.c_str(), input, output, host, port, flags, timeout);
      },
      order);
}

}  // namespace tqengine
