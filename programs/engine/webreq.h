// The engine's web request pieces shared by its sources.
#pragma once

#include "tqcontext.h"

namespace tqengine {

// The step list registered as "TQRequest_StepList_HTTP".
ITQObject* NewHTTPStepList();
bool IsHTTPStepList(ITQObject* steps);
// Runs a web request: the body (ITQBuffer) is read into `in`, the component
// it names runs with the reply stream as "TQ_stream" of `in`; a failure the
// component left unrecorded is stored as "TQ_res" of `out`.
TQSTATUS RunHTTPSteps(ITQContext* ctx, ITQObject* stream, ITQObject* body, ITQObject* in, ITQObject* out);

// The protocol manager registered as "IID_ITQProtMgr".
ITQObject* NewProtManager(ITQContext* ctx);

}  // namespace tqengine
