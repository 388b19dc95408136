// The natives of libjvtypes: the reference counts of com.zivezevivi.types.COM.
#pragma once

#define JVTYPES_NATIVES(X)                                 \
  X(com_zivezevivi_types, COM, COMAddRef, "()I", instance) \
  X(com_zivezevivi_types, COM, COMDecRef, "()I", instance) \
  X(com_zivezevivi_types, COM, COMClear, "()I", instance)
