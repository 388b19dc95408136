// Values of the interface and class identifiers.
#include "tqiids.h"

// Definitions with external C linkage, as declared in tqiids.h.

#define TQ_IID(name, index) \
  const GUID IID_##name{0x7A510000u | (index), 0x5154, 0x11D0, {0x80, 0x24, 0x49, 0x49, 0x44, 0x00, 0x00, 0x00}};
#define TQ_IID_STD(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  const GUID IID_##name{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
#define TQ_CLSID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  const GUID CLSID_##name{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
#include "tqiids.def"
