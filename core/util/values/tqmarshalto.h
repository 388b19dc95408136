// Marshalling into room of a known size.
//
// ITQMarshal's Marshal writes MarshalSize bytes into storage the caller
// sized with an earlier MarshalSize.  An object whose form changes between
// the two calls (a value list or association list holding another one that
// was changed meanwhile) would write past that storage.  The marshalling
// objects of this library therefore also offer MarshalTo, which sizes and
// writes under one hold and writes nothing when the form does not fit, and
// every writer here that embeds another object's form goes through
// TQMarshalInto with the room it really has; so do the engine's frame
// writers, which embed a caller's list.
#pragma once

#include "tqbuffer.h"

class TQMarshalTo {
 public:
  // Writes the form into out when it fits in room bytes, with its size in
  // *written.  0x80240018 when it does not fit (nothing written, *written
  // the size it needs); another failure leaves the room's content undefined.
  virtual TQSTATUS MarshalTo(unsigned char* out, TQULONG room, TQULONG* written) = 0;

 protected:
  ~TQMarshalTo() = default;
};

// Writes m's form into out within room bytes, with its size in *written:
// through MarshalTo for this library's objects; for any other object its
// MarshalSize is checked against the room before its Marshal runs.
// Statuses: 0; MarshalSize's failure (nothing written, *written 0);
// 0x80240018 (nothing written, *written the size needed); Marshal's failure
// (*written the size, the room's content undefined).
TQ_EXPORT TQSTATUS TQMarshalInto(ITQMarshal* m, unsigned char* out, TQULONG room, TQULONG* written);
