// Internal pieces of the engine stand-in shared by its sources.
#pragma once

#include "tqcontext.h"

namespace tqengine {

// The new-request service and the request manager (which is also the
// remote request module) of an engine whose context is `ctx`.  The context
// owns them; they do not hold it.
ITQObject* NewRequestServiceFor(ITQContext* ctx);
ITQObject* RequestManagerFor(ITQContext* ctx);

}  // namespace tqengine
