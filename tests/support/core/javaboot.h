// Bootstraps of a context for the bridge tests, several in one process.
//
// A test binary run by hand runs all its tests in one process, and each test
// bootstraps its own context over its own install root.  The store library
// keeps the context its first store module was started with and starts every
// later store module with that one, so after a second bootstrap the store
// module serving the new root stands in the earlier context and the new one
// has none.  BootContext bootstraps as TQContextInit does and then moves that
// store module to the new context, so every test gets a context that holds
// the store of its own root, whichever tests ran before it.
#pragma once

#include "tqcontext.h"

namespace tqtest {

// TQContextInit with the basic binder, context, store and NLS modules, the
// binder library `binder` and engine `engine`: the context it made (also
// when a later step failed, with that step's status in *status), or null.  What the bootstrap prints is left alone.
ITQContext* BootContext(const char* currentKey, const char* engine, const char* binder,
                        TQSTATUS* status = nullptr);

}  // namespace tqtest
