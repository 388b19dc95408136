// Interfaces and classes served by the test module libraries.
#pragma once

#include "tqunknown.h"

inline const GUID IID_ITQTestWidget{0x7E570001, 0x5154, 0x11D0, {0x80, 0x24, 0x54, 0x45, 0x53, 0x54, 0, 1}};
inline const GUID IID_ITQTestGadget{0x7E570002, 0x5154, 0x11D0, {0x80, 0x24, 0x54, 0x45, 0x53, 0x54, 0, 2}};
inline const GUID CLSID_TQTestWidget{0x7E571001, 0x5154, 0x11D0, {0x80, 0x24, 0x54, 0x45, 0x53, 0x54, 0x10, 1}};
inline const GUID CLSID_TQTestGadget{0x7E571002, 0x5154, 0x11D0, {0x80, 0x24, 0x54, 0x45, 0x53, 0x54, 0x10, 2}};

// Implemented by the widget class, whose Ping writes 42; the tests use that value to prove the
// call reached the module's object.
struct ITQTestWidget : ITQObject {
  using TQInterfaceBase = ITQObject;
  static const GUID& tq_iid() { return IID_ITQTestWidget; }
  virtual TQSTATUS Ping(TQULONG* out) = 0;

 protected:
  // Protected, so callers cannot delete through the interface and must use Release.
  ~ITQTestWidget() = default;
};

struct ITQTestGadget : ITQObject {
  using TQInterfaceBase = ITQObject;
  static const GUID& tq_iid() { return IID_ITQTestGadget; }
  // Both test classes write their current reference count, caller's reference included, so a sole
  // owner reads 1.
  virtual TQSTATUS Count(TQULONG* out) = 0;

 protected:
  ~ITQTestGadget() = default;
};
