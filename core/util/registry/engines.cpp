// The configured engines, read from the store.
#include "tqengines.h"

#include "platform/commonrt/tqcommonrt.h"
#include "tqgds.h"
#include "tqobject.h"
#include "tqprofile.h"

std::vector<TQConfiguredEngine> TQReadConfiguredEngines(ITQGDSKey* current) {
  std::vector<TQConfiguredEngine> out;
  TQComPtr<ITQGDSKey> engines;
  if (current == nullptr || current->GetSubKey("ENG", engines.put()) != TQ_S_OK || !engines) return out;
  char name[256];
  for (TQULONG i = 0;; ++i) {
    TQULONG length = sizeof name;
    if (engines->EnumSubKeys(i, name, &length) != TQ_S_OK) break;
    name[sizeof name - 1] = '\0';
    TQComPtr<ITQGDSKey> engine;
    if (engines->GetSubKey(name, engine.put()) != TQ_S_OK || !engine) continue;
    char host[256] = {};
    TQULONG port = 0;
    if (TQGDSGetValueString(engine.get(), "Host", host, sizeof host, nullptr, 0) != TQ_S_OK) continue;
    const TQULONG addr = TQHostStringToINET(host);
    if (TQGDSGetValueLong(engine.get(), "Port", &port, 0, 0) != TQ_S_OK) port = 0;
    if (addr != 0) out.push_back({addr, port});
  }
  return out;
}
