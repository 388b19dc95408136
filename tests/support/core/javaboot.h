// Bootstraps of a context for the bridge tests, several in one process:
// each test starts its own context over its own install root, and every
// context holds the store module of its own root.
#pragma once

#include "tqcontext.h"

namespace tqtest {

// TQContextInit with the basic binder, context, store and NLS modules, the
// binder library `binder` and engine `engine`: the context it made (also
// when a later step failed, with that step's status in *status), or null.  What the bootstrap prints is left alone.
ITQContext* BootContext(const char* currentKey, const char* engine, const char* binder,
                        TQSTATUS* status = nullptr);

}  // namespace tqtest
