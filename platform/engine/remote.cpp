// Requests for components on other engines: sent over this engine's kept
// connection to the engine at host and port (enginewire.h).
#include <new>

#include "enginesvc.h"
#include "enginewire.h"
#include "tqqueue.h"

namespace tqengine {

TQSTATUS RemoteRequest(ITQContext* ctx, const char* name, ITQObject* in, ITQObject* out, TQULONG host,
                       TQULONG port, TQULONG flags, ITQObject** order) {
  if (order != nullptr) *order = nullptr;
  // Only the engines configured under the current key are reached; an
  // address taken from elsewhere (an object reference read from a peer) is
  // never connected to.
  if (!wire::IsConfiguredEngine(ctx, host, port)) return TQ_E_NOCLASS;
  if (order == nullptr) return wire::ProcessClient().Call(name, in, out, host, port, flags);
  auto* done = new (std::nothrow) TQOrder(ctx);
  if (done == nullptr) return TQ_E_OUTOFMEMORY;
  std::string text = name;
  if (in != nullptr) in->AddRef();
  if (out != nullptr) out->AddRef();
  done->AddRef();  // the thread's
  TQSTATUS st = StartThread(ctx, [text, in, out, host, port, flags, done] {
    TQSTATUS result = wire::ProcessClient().Call(text.c_str(), in, out, host, port, flags);
    if (in != nullptr) in->Release();
    if (out != nullptr) out->Release();
    done->Done(result);
    done->Release();
  });
  if (st != TQ_S_OK) {
    if (in != nullptr) in->Release();
    if (out != nullptr) out->Release();
    done->Release();
    done->Release();
    return st;
  }
  *order = done;
  return TQ_S_OK;
}

}  // namespace tqengine
