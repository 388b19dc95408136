// A module library for the bootstrap tests: its module registers itself in
// the context on its first Init and counts its Inits.
#pragma once

#include "tqunknown.h"

inline const GUID IID_ITQTestBootModule{0x7E570101, 0x5154, 0x11D0, {0x80, 0x24, 0x42, 0x4F, 0x4F, 0x54, 0, 1}};
inline const GUID CLSID_TQTestBootModule{
    0x7E571101, 0x5154, 0x11D0, {0x80, 0x24, 0x42, 0x4F, 0x4F, 0x54, 0x10, 1}};
inline constexpr const char TQTEST_BOOTMOD_CLSID[] = "{7E571101-5154-11D0-8024-424F4F541001}";

struct ITQTestBootModule : ITQModule {
  using TQInterfaceBase = ITQModule;
  static const GUID& tq_iid() { return IID_ITQTestBootModule; }
  virtual TQSTATUS InitCount(TQULONG* out) = 0;

 protected:
  ~ITQTestBootModule() = default;
};
