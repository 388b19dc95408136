// Byte buffers and the size-then-write marshalling interface.
//
// A TQBuffer keeps the 16-byte message header directly in front of its data
// in one allocation and one NUL after the data.  A TQGrowableBuffer is an
// append buffer with a cursor.  Both are created by the exported creators
// below and reached only through their interfaces.
#pragma once

#include "tqunknown.h"

// Four 32-bit words that travel beside a buffer's data (never in its
// marshalled form); their meaning belongs to the modules that frame messages.
struct tagTQMessageHdr {
  TQULONG words[4];
};
static_assert(sizeof(tagTQMessageHdr) == 16, "message header must be 16 bytes");

struct ITQBuffer;

// Size-then-write marshalling of an object into bytes.
struct TQ_EXPORT ITQMarshal : ITQObject {
  TQ_INTERFACE_ID(ITQMarshal, ITQObject)
  virtual TQSTATUS MarshalSize(TQULONG* size) = 0;
  virtual TQSTATUS Marshal(unsigned char* out) = 0;
  virtual TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) = 0;
  virtual TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) = 0;
  virtual TQSTATUS UnmarshalBuffer(ITQBuffer* source, TQULONG offset) = 0;

 protected:
  ~ITQMarshal() = default;
};

struct TQ_EXPORT ITQBuffer : ITQObject {
  TQ_INTERFACE_ID(ITQBuffer, ITQObject)
  virtual TQSTATUS Alloc(TQULONG size) = 0;
  virtual TQULONG GetSize() = 0;
  virtual unsigned char* GetAddress() = 0;
  virtual TQSTATUS SetData(unsigned char* bytes, TQULONG length) = 0;

 protected:
  ~ITQBuffer() = default;
};

// The message-header face of a TQBuffer.
struct TQ_EXPORT ITQPacket : ITQObject {
  TQ_INTERFACE_ID(ITQPacket, ITQObject)
  virtual tagTQMessageHdr* GetHeader() = 0;
  virtual TQSTATUS SetHeader(tagTQMessageHdr* header) = 0;

 protected:
  ~ITQPacket() = default;
};

// Append buffer.  GetSize() is the capacity; the content runs from
// GetAddress() to the cursor.  The typed appends always write big-endian.
struct TQ_EXPORT ITQGrowableBuffer : ITQBuffer {
  TQ_INTERFACE_ID(ITQGrowableBuffer, ITQBuffer)
  virtual TQULONG GetContentSize() = 0;
  virtual TQSTATUS ResetCursor() = 0;
  virtual TQSTATUS OffsetCursor(TQLONG delta) = 0;
  virtual unsigned char* GetCursorAddress() = 0;
  virtual TQSTATUS AppendBytes(unsigned char* bytes, TQULONG length) = 0;
  virtual TQSTATUS AppendString(char* text) = 0;
  virtual TQSTATUS AppendShort(char flag, TQUSHORT value) = 0;
  virtual TQSTATUS AppendLong(char flag, TQULONG value) = 0;

 protected:
  ~ITQGrowableBuffer() = default;
};

// A new empty buffer with one reference for the caller; null without memory.
TQ_EXTERN_C TQ_EXPORT ITQBuffer* TQCreateBuffer(void);
// A buffer holding `text` and its NUL (empty for a null text, or when the
// data cannot be allocated); null only when the object cannot be.
TQ_EXTERN_C TQ_EXPORT ITQBuffer* TQCreateBufferFromString(const char* text);
TQ_EXTERN_C TQ_EXPORT ITQGrowableBuffer* TQCreateGrowableBuffer(void);
