// The engine stand-in: the services a server engine registers in the context
// for the modules it hosts (libtqengine), and the pieces the host program
// uses to run them.
#pragma once

#include "tqcontext.h"
#include "tqengine.h"

// The context names of the services this engine offers.
inline constexpr const char* const TQENGINE_SERVICE_NAMES[] = {
    "IID_ITQModuleData",  "IID_ITQModuleSession", "IID_ITQNewRequest",
    "IID_ITQRequestMgr",  "IID_ITQModuleReqRemote", "IID_ITQModuleGMS",
};

// The data module over SQLite.  A data source "DSN" and database "DB" name
// the file <rootDir>/data/<DSN>/<DB>.db, which must exist; both names use
// only letters, digits, '_', '-' and '.' (not first), at most 64 bytes.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCreateDataModule(const char* rootDir, ITQModuleData** out);

// The session module (also the session identifier generator).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCreateSessionModule(ITQModuleSession** out);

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

// Creates every service above (new requests, request managers and remote
// request managers included) and registers them in `context` under
// TQENGINE_SERVICE_NAMES; each gets Init(context) first.  The first failure
// is returned and what was registered stays.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineRegisterServices(ITQContext* context, const char* rootDir);

// Removes the services from the context, each after Uninit(context).
TQ_EXTERN_C TQ_EXPORT void TQEngineUnregisterServices(ITQContext* context);
