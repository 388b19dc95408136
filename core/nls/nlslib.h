// Library-wide counters of libnatlang.
#pragma once

#include "tqtypes.h"

// The library lock count: objects that keep libnatlang's code in use
// (module objects, locales, environments, service contexts) count themselves
// in while they live.  It is the module library's own lock count, the one
// DllCanUnloadNow reads.
TQ_HIDDEN TQULONG TQNLSLibLockInc();
TQ_HIDDEN TQULONG TQNLSLibLockDec();
// Exported for the library's checks and tests.
TQ_EXTERN_C TQ_EXPORT TQULONG TQNLSLibLockCount();

// The INTERNATIONAL switch of the server (library state, set by the NLS
// module's Init from its configuration).
TQ_EXTERN_C TQ_EXPORT char TQIsInternational();
TQ_EXTERN_C TQ_EXPORT void TQNLSSetInternational(char on);
