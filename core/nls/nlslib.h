// Library-wide counters of libnatlang.
#pragma once

#include "tqtypes.h"

// The library lock count: objects that keep libnatlang's code in use
// (locales and their elements) count themselves in while they live.
TQ_HIDDEN TQULONG TQNLSLibLockInc();
TQ_HIDDEN TQULONG TQNLSLibLockDec();
// Exported for the library's checks and tests.
TQ_EXTERN_C TQ_EXPORT TQULONG TQNLSLibLockCount();

// The INTERNATIONAL switch of the server (library state, set by the NLS
// module's Init from its configuration).
TQ_EXTERN_C TQ_EXPORT char TQIsInternational();
TQ_EXTERN_C TQ_EXPORT void TQNLSSetInternational(char on);
