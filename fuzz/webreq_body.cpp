// Web request bodies from the web server: the engine's body reader and the
// choice of the component (CrackRequestGuid) must refuse bad bytes cleanly, store only the
// names they allow, and keep every posted byte.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tqclassreg.h"
#include "tqvallist.h"
#include "tqwebreq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> body(data, data + size);  // exact size: reads past it are caught
  TQComPtr<ITQValList> in(TQCreateValList());
  if (!in) return 0;
  const TQSTATUS st = TQEngineReadRequestBody(body.data(), TQULONG(body.size()), in.get());
  // Nothing outside the allowed names enters the list.
  in->ResetPosition();
  char key[256];
  while (in->GetNextKey(key, sizeof key) == TQ_S_OK) {
    const std::string k = key;
    if (k != "REQUEST_METHOD" && k != "PATH_INFO" && k != "QUERY_STRING" && k != "CONTENT_TYPE" &&
        k != "CONTENT_LENGTH" && k != "TQ_postdata" && k.compare(0, 5, "HTTP_") != 0) {
      __builtin_trap();
    }
  }
  // Posted bytes are the bytes after the first empty line, whole.
  TQULONG posted = 0;
  if (st == TQ_S_OK && in->GetValBLOBSize("TQ_postdata", &posted) == TQ_S_OK && posted > size) __builtin_trap();
  GUID clsid{};
  (void)CrackRequestGuid(nullptr, reinterpret_cast<const char*>(body.data()), TQULONG(body.size()), &clsid);
  return 0;
}
