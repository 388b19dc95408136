// Native objects whose implementation is a Java object hand out that
// object's handle through ITQJavaWrapper.
#pragma once

#include "tqunknown.h"

struct TQ_EXPORT ITQJavaWrapper : IUnknown {
  TQ_INTERFACE_ID(ITQJavaWrapper, IUnknown)
  // *out = the handle of the Java implementation (no reference is involved);
  // 0x80240002 for a null out.
  virtual TQSTATUS GetJavaHandle(void** out) = 0;

 protected:
  ~ITQJavaWrapper() = default;
};
