// Notification sinks and sources: a source tells the sinks registered with it
// about events (new connections, the end of a request, tile ends).  Codes
// carry a class in their upper 16 bits and an event in the lower 16 bits.
//
// The object, argument and user-data words are pointer-wide in the process:
// a source may hand an object's address through them.
#pragma once

#include <cstdint>

#include "tqunknown.h"

struct TQ_EXPORT ITQNotify : ITQObject {
  TQ_INTERFACE_ID(ITQNotify, ITQObject)
  // One event from `source` (may be null).  The result is ignored by sources.
  virtual TQSTATUS OnNotify(ITQObject* source, TQULONG code, std::uintptr_t a, std::uintptr_t b,
                            std::uintptr_t userData) = 0;

 protected:
  ~ITQNotify() = default;
};

struct TQ_EXPORT ITQNotifySource : ITQObject {
  TQ_INTERFACE_ID(ITQNotifySource, ITQObject)
  // Registers `sink` (held with a reference); the two reserved words must be
  // 0.  *cookie names the registration for DelNotify.
  virtual TQSTATUS AddNotify(ITQNotify* sink, TQULONG, TQULONG, std::uintptr_t userData, TQULONG* cookie) = 0;
  virtual TQSTATUS DelNotify(TQULONG cookie) = 0;

 protected:
  ~ITQNotifySource() = default;
};
