// Byte streams and typed binary streams.
//
// ITQStream is the byte stream that responses and messages are written to
// (filters and chains in tqstrmfilter.h, socket streams elsewhere).
//
// ITQInputStream / ITQOutputStream serialise integers, strings, byte runs
// and whole objects.  Two encodings exist, chosen by the mode given at
// creation:
//   mode 2 (TQSTREAM_PACKED): big-endian, unaligned, strings end with a NUL,
//     objects travel in frames (u8 present flag, u32 length, payload);
//   any other mode: every value aligned to its size relative to the start of
//     the block, strings behind a u32 length, big-endian unless
//     SetByteOrder was given a value other than 1 (then little-endian).
// Both are wire formats: peers and stored messages depend on every byte.
#pragma once

#include "tqunknown.h"

struct ITQBuffer;
struct ITQInputStream;
struct ITQOutputStream;

// Flags of Send/SendBuffer that mark the last data of a stream.  Final data
// closes the stream: a Close after it does nothing.
constexpr TQULONG TQSTREAM_FINAL = 0x10000000u;
constexpr TQULONG TQSTREAM_FINAL_CLOSE = 0x11000000u;
constexpr bool TQStreamIsFinal(TQULONG flags) { return flags == TQSTREAM_FINAL || flags == TQSTREAM_FINAL_CLOSE; }

// An attribute bit a stream reports (GetAttributes) to the thread that runs
// the request it answers: what the stream holds leaves with the request's
// result, at once and on that thread, so a flush at the very end of the
// request adds a write and nothing else.  It is never passed down by
// SetAttributes.
constexpr TQULONG TQSTREAM_ENDS_WITH_RESULT = 0x80000000u;

struct TQ_EXPORT ITQStream : ITQObject {
  TQ_INTERFACE_ID(ITQStream, ITQObject)
  virtual TQSTATUS Send(TQULONG flags, const char* data, TQULONG length) = 0;
  virtual TQSTATUS SendBuffer(TQULONG flags, ITQBuffer* buffer) = 0;
  virtual TQSTATUS Flush() = 0;
  virtual TQSTATUS Close() = 0;
  virtual TQSTATUS GetBuffer(TQULONG* kind, ITQBuffer** buffer) = 0;
  virtual TQSTATUS GetAttributes(TQULONG id, TQULONG* value) = 0;
  virtual TQSTATUS SetAttributes(TQULONG id, TQULONG* value) = 0;

 protected:
  ~ITQStream() = default;
};

inline bool TQStreamEndsWithResult(ITQStream* stream) {
  TQULONG attributes = 0;
  return stream != nullptr && stream->GetAttributes(0, &attributes) == TQ_S_OK &&
         (attributes & TQSTREAM_ENDS_WITH_RESULT) != 0;
}

// Read access to the bytes a buffering stream has kept.
struct TQ_EXPORT ITQStreamBuffer : IUnknown {
  TQ_INTERFACE_ID(ITQStreamBuffer, IUnknown)
  virtual TQSTATUS GetStreamData(TQULONG flags, unsigned char* out, TQULONG size) = 0;
  virtual TQSTATUS GetStreamDataSize(TQULONG* size) = 0;

 protected:
  ~ITQStreamBuffer() = default;
};

// Objects that write and read themselves on a typed stream.
struct TQ_EXPORT ITQSerializable : ITQObject {
  TQ_INTERFACE_ID(ITQSerializable, ITQObject)
  virtual TQSTATUS Serialize(ITQOutputStream* stream) = 0;
  virtual TQSTATUS Unserialize(ITQInputStream* stream) = 0;

 protected:
  ~ITQSerializable() = default;
};

constexpr TQULONG TQSTREAM_PACKED = 2;   // the encoding every caller uses
constexpr TQULONG TQSTREAM_ALIGNED = 0;  // any mode other than 2

// The state of one typed stream.  GetStreamState hands out its address and
// the helper records below work on it directly, so the order of the first
// seven fields is fixed.
struct TQStreamState {
  TQBYTE byteOrder;       // last value given to SetByteOrder (0 at creation)
  unsigned char* start;   // first byte of the block
  unsigned char* cursor;  // next byte to read or write
  TQULONG capacity;       // bytes in the block (input: the input length)
  TQULONG remaining;      // capacity - (cursor - start)
  TQBYTE input;           // 1 input stream, 0 output stream
  TQULONG mode;           // 2 packed, other values aligned
  // Added here: the end of the bytes a position may refer to (input: the
  // input length; output: the highest byte ever written), and the swap flag
  // of the aligned encoding (set by SetByteOrder with a value other than 1).
  TQULONG limit;
  TQBYTE swap;
};

struct TQ_EXPORT ITQIOStream : ITQObject {
  TQ_INTERFACE_ID(ITQIOStream, ITQObject)
  virtual TQSTATUS GetMode(TQULONG* mode) = 0;
  virtual TQSTATUS GetPosition(TQULONG* pos) = 0;
  // Input: pos at most the input length.  Output: pos at most the highest
  // byte written; the bytes after pos are dropped from ToBuffer.
  virtual TQSTATUS SetPosition(TQULONG pos) = 0;
  virtual TQSTATUS GetByteOrder(char* order) = 0;
  virtual TQSTATUS SetByteOrder(char order) = 0;
  virtual TQSTATUS GetStreamState(void** state) = 0;

 protected:
  ~ITQIOStream() = default;
};

struct TQ_EXPORT ITQInputStream : ITQIOStream {
  TQ_INTERFACE_ID(ITQInputStream, ITQIOStream)
  virtual TQSTATUS ReadBoolean(char* value) = 0;
  virtual TQSTATUS ReadByte(unsigned char* value) = 0;
  virtual TQSTATUS ReadChar(char* value) = 0;
  virtual TQSTATUS ReadShort(TQSHORT* value) = 0;
  virtual TQSTATUS ReadUShort(TQUSHORT* value) = 0;
  virtual TQSTATUS ReadLong(TQLONG* value) = 0;
  virtual TQSTATUS ReadULong(TQULONG* value) = 0;
  virtual TQSTATUS ReadFloat(float* value) = 0;
  virtual TQSTATUS ReadDouble(double* value) = 0;
  // *text receives a new[] string (delete[] it), or null for the aligned
  // encoding's empty length.
  virtual TQSTATUS ReadString(char** text) = 0;
  virtual TQSTATUS ReadObject(ITQObject* object) = 0;
  virtual TQSTATUS ReadBytes(unsigned char* bytes, TQULONG n) = 0;

 protected:
  ~ITQInputStream() = default;
};

struct TQ_EXPORT ITQOutputStream : ITQIOStream {
  TQ_INTERFACE_ID(ITQOutputStream, ITQIOStream)
  virtual TQSTATUS WriteBoolean(char value) = 0;
  virtual TQSTATUS WriteByte(unsigned char value) = 0;
  virtual TQSTATUS WriteChar(char value) = 0;
  virtual TQSTATUS WriteShort(TQSHORT value) = 0;
  virtual TQSTATUS WriteUShort(TQUSHORT value) = 0;
  virtual TQSTATUS WriteLong(TQLONG value) = 0;
  virtual TQSTATUS WriteULong(TQULONG value) = 0;
  virtual TQSTATUS WriteFloat(float value) = 0;
  virtual TQSTATUS WriteDouble(double value) = 0;
  virtual TQSTATUS WriteString(const char* text) = 0;
  virtual TQSTATUS WriteObject(ITQObject* object) = 0;
  virtual TQSTATUS WriteBytes(const unsigned char* bytes, TQULONG n) = 0;
  // Appends value as a 32-bit placeholder and gives its position.
  virtual TQSTATUS GetPositionLong(TQULONG* pos, TQULONG value) = 0;
  // Patches the placeholder at pos; the cursor does not move.
  virtual TQSTATUS WritePositionLong(TQULONG pos, TQULONG value) = 0;
  virtual TQSTATUS ToBuffer(ITQBuffer** out) = 0;

 protected:
  ~ITQOutputStream() = default;
};

// Creation.  Each hands out the stream with one reference.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQCreateInputStream(TQULONG mode, const unsigned char* bytes, TQULONG length,
                                                   ITQInputStream** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQCreateInputStreamByBuf(TQULONG mode, ITQBuffer* buffer, ITQInputStream** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQCreateOutputStream(TQULONG mode, ITQOutputStream** out);

// Grows an output block so that n more bytes fit (whole 512-byte blocks).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGrowStream(TQStreamState* state, TQULONG n);

// An object frame behind a 32-bit length.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQWriteEncapsulation(ITQOutputStream* os, ITQObject* object);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQReadEncapsulation(ITQInputStream* is, ITQBuffer** out);

// Hexadecimal text of bytes: two lower-case digits a byte, then a NUL.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQBytesToString(const unsigned char* bytes, TQULONG n, char* out, TQULONG outSize);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQStringToBytes(const char* text, unsigned char* out, TQULONG n);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQBufToString(ITQBuffer* buffer, char* out, TQULONG outSize);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQStringToBuf(const char* text, ITQBuffer** out);

// Helper records: a module that writes or reads many values builds one over
// a stream's state (the constructor calls GetStreamState) and calls these
// plain operations, which do what the stream's operations of the same name
// do.  The packed records serve mode 2, the aligned ones every other mode.
class TQ_EXPORT TQOutputStreamHelp_OCP {
 public:
  TQOutputStreamHelp_OCP() = default;
  explicit TQOutputStreamHelp_OCP(ITQOutputStream* stream);

  TQSTATUS WriteByte(unsigned char value);
  TQSTATUS WriteChar(char value);
  TQSTATUS WriteShort(TQSHORT value);
  TQSTATUS WriteUShort(TQUSHORT value);
  TQSTATUS WriteLong(TQLONG value);
  TQSTATUS WriteULong(TQULONG value);
  TQSTATUS GetPositionLong(TQULONG* pos, TQULONG value);
  TQSTATUS WritePositionLong(TQULONG pos, TQULONG value);
  TQSTATUS GetByteOrder(char* order);
  TQSTATUS GetPosition(TQULONG* pos);
  TQSTATUS GetMode(TQULONG* mode);

  TQStreamState* state = nullptr;
  ITQOutputStream* stream = nullptr;
};

class TQ_EXPORT TQOutputStreamHelp_CDR {
 public:
  TQOutputStreamHelp_CDR() = default;
  explicit TQOutputStreamHelp_CDR(ITQOutputStream* stream);

  TQSTATUS WriteByte(unsigned char value);
  TQSTATUS WriteChar(char value);
  TQSTATUS WriteString(const char* text);
  TQSTATUS WriteBytes(const unsigned char* bytes, TQULONG n);
  TQSTATUS GetPositionLong(TQULONG* pos, TQULONG value);
  TQSTATUS GetByteOrder(char* order);
  TQSTATUS GetPosition(TQULONG* pos);
  TQSTATUS GetMode(TQULONG* mode);

  TQStreamState* state = nullptr;
  ITQOutputStream* stream = nullptr;
  TQBYTE swap = 0;
};

class TQ_EXPORT TQInputStreamHelp_OCP {
 public:
  TQInputStreamHelp_OCP() = default;
  explicit TQInputStreamHelp_OCP(ITQInputStream* stream);

  TQSTATUS ReadByte(unsigned char* value);
  TQSTATUS ReadChar(char* value);
  TQSTATUS ReadShort(TQSHORT* value);
  TQSTATUS ReadUShort(TQUSHORT* value);
  TQSTATUS ReadLong(TQLONG* value);
  TQSTATUS ReadULong(TQULONG* value);
  TQSTATUS GetByteOrder(char* order);
  TQSTATUS GetPosition(TQULONG* pos);
  TQSTATUS GetMode(TQULONG* mode);

  TQStreamState* state = nullptr;
  ITQInputStream* stream = nullptr;
};

class TQ_EXPORT TQInputStreamHelp_CDR {
 public:
  TQInputStreamHelp_CDR() = default;
  explicit TQInputStreamHelp_CDR(ITQInputStream* stream);

  TQSTATUS ReadBoolean(char* value);
  TQSTATUS ReadByte(unsigned char* value);
  TQSTATUS ReadChar(char* value);
  TQSTATUS ReadShort(TQSHORT* value);
  TQSTATUS ReadUShort(TQUSHORT* value);
  TQSTATUS ReadLong(TQLONG* value);
  TQSTATUS ReadULong(TQULONG* value);
  TQSTATUS GetByteOrder(char* order);
  TQSTATUS GetPosition(TQULONG* pos);
  TQSTATUS GetMode(TQULONG* mode);

  TQStreamState* state = nullptr;
  ITQInputStream* stream = nullptr;
  TQBYTE swap = 0;
};
