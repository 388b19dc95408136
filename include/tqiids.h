// Declarations of every IID_... and CLSID_... of the system.  The values live
// in libifacedefs; the list itself is tqiids.def.
#pragma once

#include "tqguid.h"

#define TQ_IID(name, index) TQ_EXTERN_C TQ_EXPORT const GUID IID_##name;
#define TQ_IID_STD(name, ...) TQ_EXTERN_C TQ_EXPORT const GUID IID_##name;
#define TQ_CLSID(name, ...) TQ_EXTERN_C TQ_EXPORT const GUID CLSID_##name;
#include "tqiids.def"
#undef TQ_IID
#undef TQ_IID_STD
#undef TQ_CLSID
