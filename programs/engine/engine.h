// The engine stand-in: the services a server engine registers in the context
// for the modules it hosts (libtqengine), and the pieces the host program
// uses to run them.
#pragma once

#include "tqcontext.h"
#include "tqengine.h"

// The context names of the services this engine offers.
inline constexpr const char* const TQENGINE_SERVICE_NAMES[] = {
    "IID_ITQModuleData",      "IID_ITQModuleSession", "IID_ITQNewRequest",   "IID_ITQRequestMgr",
    "IID_ITQModuleReqRemote", "IID_ITQModuleGMS",     "IID_ITQXARequestMgr", "TQRequest_Step_InternalBean",
    "IID_ITQEvalMgr",         "IID_ITQTxnMgrModule",  "IID_ITQTxnAssocMgr",  "TQRequest_StepList_HTTP",
    "IID_ITQProtMgr",
};

// The data module over SQLite.  A data source "DSN" and database "DB" name
// the file <rootDir>/data/<DSN>/<DB>.db, which must exist; both names use
// only letters, digits, '_', '-' and '.' (not first), at most 64 bytes.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCreateDataModule(const char* rootDir, ITQModuleData** out);

// A hierarchical query `name` over a connection of the data module: the
// one SQL statement `sql` runs at each Execute(0, 0, 0, &result), and the
// result answers ITQTemplateData with the rows as the group `name`, the
// columns as its fields (text; a null value reads as empty).  The first row
// is current until MoveNext.  More than one statement: 0x80240002.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCreateHierQuery(ITQObject* connection, const char* name, const char* sql,
                                                       ITQHierQuery** out);

// The session module (also the session identifier generator: identifiers
// are 32 hexadecimal digits; their cookie form is "TQSC-" and the
// identifier, which a container's FindSession and DestroySession take when
// called with a generator).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCreateSessionModule(ITQModuleSession** out);

// TEST ONLY.  Ends a session of `application` ("null" when none is named) as
// its time-out would: its container forgets it and saving it fails.
// `sessions` is the session module (as ITQModuleSession or ITQSessionIDGen).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineExpireSession(ITQObject* sessions, const char* application, const char* id);

// A request object over an input and an output value list (either may be
// null) for the component `clsid`.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCreateRequest(ITQObject* in, ITQObject* out, const GUID& clsid,
                                                     ITQRequest** request);

// The group-messaging module: groups live in this process; a message sent
// to a group is recorded and handed to every member that joined it here.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCreateGMSModule(ITQModuleGMS** out);

// The number of messages sent to `group` so far, and the last one's bytes
// (copied into `buffer`, `*length` its length).  0x80240011 for a group
// nobody joined or asked for.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineGMSSent(ITQModuleGMS* gms, const char* group, TQULONG* count,
                                               unsigned char* buffer, TQULONG size, TQULONG* length);

// Waits at most `seconds` until every request run on a thread of its own (new
// requests run asynchronously, dispatched requests of the request managers)
// has ended, then ends the threads kept for further requests; 0x8024000d
// when some still run.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineWaitIdle(TQULONG seconds);

// The components running on this engine now, one line each ("component
// {class identifier} on thread T, running for S s"), into `buffer` (`size`
// bytes, NUL-terminated, cut when it is full); their number in `*count`
// (may be null).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineRunningRequests(char* buffer, TQULONG size, TQULONG* count);

// The expressions the context's evaluator ("IID_ITQEvalMgr") was asked for,
// in order, the first 1024 of them: `*count` (may be null) receives their
// number and, with a buffer, `buffer` the text of call `index` (0x80240011
// past the last).
// The evaluator treats an expression as a name: the string of that name in
// the request's value list, else the input object's ITQTemplateData value;
// anything else fails with 0x8024000d.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineEvalCalls(ITQContext* context, TQULONG* count, TQULONG index, char* buffer,
                                                 TQULONG size);

// A new evaluator of the kind registered as "IID_ITQEvalMgr".
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCreateEvalMgr(ITQEvalMgr** out);

// Whether the context's transaction manager routes calls as XA internal
// requests (its CheckXARouting answers 0); it does not until told so.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineSetXARouting(ITQContext* context, TQULONG routed);

// Runs the component `name` (a class identifier's text or a class name
// registered under NameTrans) on this engine through the context's
// "IID_ITQNewRequest", as the engine runs a web request: `in` gets the reply
// stream "TQ_stream" for the time of the request.  `*reply` receives the
// reply (new[]; NUL-terminated, `*length` bytes before the NUL): what the
// component streamed, then, when the request succeeded, the output list's
// "tqhttp_hdrinfo" and "http", as the web connector sends them.  The result
// is the request's status, or the failure the component recorded in the
// output list's "TQ_res"; the reply is handed out either way.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineRunRequest(ITQContext* context, const char* name, ITQValList* in,
                                                  ITQValList* out, char** reply, TQULONG* length);

// Creates every service above (new requests, request managers and remote
// request managers included) and registers them in `context` under
// TQENGINE_SERVICE_NAMES; each gets Init(context) first.  The first failure
// is returned and what was registered stays.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineRegisterServices(ITQContext* context, const char* rootDir);

// Removes the services from the context, each after Uninit(context).
TQ_EXTERN_C TQ_EXPORT void TQEngineUnregisterServices(ITQContext* context);

// At a stop, before the modules stop: reads the web connector's connections
// until each peer has ended its own and none has come back for a second (a
// web server stopping at the same moment connects again for its last HTTP
// log records), or for the "StopDrain" seconds of the "HTTPAPI" key
// (default 5), taking new ones meanwhile, so that what the peers sent
// reaches the handlers.
TQ_EXTERN_C TQ_EXPORT void TQEngineDrainConnector(ITQContext* context);

struct ITQPrincipalMgr;
struct ITQPrincipal;

namespace tqengine {
// Pops the calling thread's principals down to `top` (all when null); what
// a request or a bean call pushed and left is gone before the thread's next
// piece of work.
void PopPrincipalsTo(ITQPrincipalMgr* principals, ITQPrincipal* top);
}  // namespace tqengine
