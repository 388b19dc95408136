// The configured engines, read from the store.
#include "tqengines.h"

#include "tqsubkeys.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqgds.h"
#include "tqobject.h"
#include "tqprofile.h"

// Walks the subkeys of "ENG" below the given key and collects an address and port for those whose
// Host value reads and converts to a non-zero address. A null key or an "ENG" that doesn't open
// gives an empty list.
std::vector<TQConfiguredEngine> TQReadConfiguredEngines(ITQGDSKey* current) {
  std::vector<TQConfiguredEngine> out;
  TQComPtr<ITQGDSKey> engines;
  if (current == nullptr || current->GetSubKey("ENG", engines.put()) != TQ_S_OK || !engines) return out;
  TQWalkSubKeys(engines.get(), [&](const char*, ITQGDSKey* engine) {
    char host[256] = {};
    TQULONG port = 0;
    if (TQGDSGetValueString(engine, "Host", host, sizeof host, nullptr, 0) != TQ_S_OK) return true;
    const TQULONG addr = TQHostStringToINET(host);
    // An unreadable port doesn't drop the engine; it is listed with port 0.
    if (TQGDSGetValueLong(engine, "Port", &port, 0, 0) != TQ_S_OK) port = 0;
    if (addr != 0) out.push_back({addr, port});
    return true;
  });
  return out;
}
