// Internal pieces of the engine stand-in shared by its sources.
#pragma once

#include <functional>

#include "enginewire.h"
#include "tqcontext.h"
#include "tqengine.h"

namespace tqengine {

// The new-request service and the request manager (which is also the
// remote request module and the XA request manager) of an engine whose
// context is `ctx`.  The context owns them; they do not hold it.
ITQObject* NewRequestServiceFor(ITQContext* ctx);
ITQObject* RequestManagerFor(ITQContext* ctx);
// The step list that runs an internal bean request.
ITQObject* InternalBeanStepList();
// The expression evaluator and the transaction manager.
ITQObject* NewEvalManager();
ITQObject* NewTxnManager();
// The transaction association manager.
ITQObject* NewTxnAssocManager();

// Runs the component `clsid` on this engine through the new-request
// service `requests` (as its NewRequest with the class identifier's text
// would): this engine's own service runs it at once, without the text.
TQSTATUS NewRequestForClass(ITQNewRequest* requests, const GUID& clsid, ITQObject* in, ITQObject* out);

// Whether host and port name this engine (0 and 0 do too).
bool IsThisEngine(TQULONG host, TQULONG port);

// Runs `body` on a thread of the context's thread module ("IID_ITQModuleThread"),
// or on a plain thread when the context has none: a kept thread of the same
// kind when one waits, else a new one.  The request is counted until `body`
// has returned (see TQEngineWaitIdle).
TQSTATUS StartThread(ITQContext* ctx, std::function<void()> body);

// Runs body(in, out) on a thread of its own (StartThread), in and out held
// until it has returned, and hands out in *order a completion order done
// with its status.
TQSTATUS RunWithOrder(ITQContext* ctx, ITQObject* in, ITQObject* out,
                      std::function<TQSTATUS(ITQObject* in, ITQObject* out)> body, ITQObject** order);

// A request for a component on another engine configured under the current
// key, sent over this engine's connection to it (enginewire.h); other
// addresses are refused.  `engines` is the context's list of configured
// engines.  `order` is null for a request that is waited for.
TQSTATUS RemoteRequest(ITQContext* ctx, wire::EngineList* engines, const char* name, ITQObject* in, ITQObject* out,
                       TQULONG host, TQULONG port, TQULONG flags, ITQObject** order);

}  // namespace tqengine
