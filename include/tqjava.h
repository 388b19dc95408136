// Interfaces and records shared by the Java bridges and the native objects
// they serve.
#pragma once

#include "tqunknown.h"

// Native objects implemented by Java objects hand out that object's handle
// through ITQJavaWrapper.
struct TQ_EXPORT ITQJavaWrapper : IUnknown {
  TQ_INTERFACE_ID(ITQJavaWrapper, IUnknown)
  // *out = the handle of the Java implementation (no reference is involved);
  // 0x80240002 for a null out.
  virtual TQSTATUS GetJavaHandle(void** out) = 0;

 protected:
  ~ITQJavaWrapper() = default;
};

// The Java finalizer queue (registered in a Java-hosted engine's context as
// "IID_ITQJavaFinalizer").  Its entries are the 32-bit keys under which
// com.zivezevivi.types.Creator holds Java implementation objects: keys of
// the native-method interface's handle table, each resolving to the Java
// object while it is queued.  A Java thread takes each key off, calls
// Creator.removeObject with it and then drops the key from the table.
struct TQ_EXPORT ITQJavaFinalizer : IUnknown {
  TQ_INTERFACE_ID(ITQJavaFinalizer, IUnknown)
  // Takes the oldest key off the queue into *out.
  virtual TQSTATUS DequeuePCOM(TQULONG* out) = 0;
  // Puts a key on the queue; fails (and logs) when the queue is full.
  virtual TQSTATUS EnqueuePCOM(TQULONG key) = 0;

 protected:
  ~ITQJavaFinalizer() = default;
};

// Records the bridges copy to and from Java data classes, word by word.
struct tagTQRequestID {
  TQULONG words[2];
};
static_assert(sizeof(tagTQRequestID) == 8);

struct tagTQDate {
  TQULONG words[3];
};
static_assert(sizeof(tagTQDate) == 12);

struct tagTQTime {
  TQULONG words[3];
};
static_assert(sizeof(tagTQTime) == 12);

struct tagTQTimestamp {
  TQULONG words[7];
};
static_assert(sizeof(tagTQTimestamp) == 28);

// A global transaction identifier: a byte count followed directly by that
// many bytes (allocate sizeof(TQULONG) + count bytes).
struct tagTQGlobalTid {
  TQULONG count;
  unsigned char data[1];
};
