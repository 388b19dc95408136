// The Java handle of a native object: class com.zivezevivi.types.COM, whose
// one field `pUnk` holds the handle (nmi.h's handle table) of a native
// interface, or 0.  Every Java class that wraps a native interface extends
// it, so `pUnk` is always the first slot of the instance data.
#pragma once

#include <cstdint>

#include "platform/nmi/nmi.h"

struct Classcom_zivezevivi_types_COM {
  std::int32_t pUnk;
};
NMI_HANDLE(com_zivezevivi_types_COM);

// The handle type of a COM subclass that adds no field:
//   TQJV_COM_SUBCLASS(com_zivezevivi_util_Buffer);
#define TQJV_COM_SUBCLASS(name)                      \
  using Class##name = Classcom_zivezevivi_types_COM; \
  NMI_SUBHANDLE(name, com_zivezevivi_types_COM)

// The slash-separated name of the handle class.
inline constexpr const char* kTQJavaCOMClass = "com/zivezevivi/types/COM";
