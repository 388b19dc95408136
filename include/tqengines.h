// The engines configured for this one: the subkeys of the "ENG" key below
// an engine's current key, each with its "Host" (a name or dotted address)
// and "Port".  Both the connection manager and the engine wire admit peers
// and reach engines from this one list.
#pragma once

#include <vector>

#include "tqtypes.h"

struct ITQGDSKey;

struct TQConfiguredEngine {
  TQULONG host;  // IPv4, network byte order; never 0
  TQULONG port;  // 0 when not configured
};

// The engines under `current`'s "ENG" subkey, in the store's order.  Read
// only: nothing is written back.  An engine whose host does not resolve is
// left out.
TQ_EXPORT std::vector<TQConfiguredEngine> TQReadConfiguredEngines(ITQGDSKey* current);
