// Streams that sit in front of another stream (the downstream): a plain
// filter, a buffering stream that keeps a copy of every byte, a buffering
// stream that sends in growing batches, and a chain that keeps a replayable
// copy with the session-identifier header lines removed.
#pragma once

#include <pthread.h>

#include "tqobject.h"
#include "tqstream.h"

// Passes every call to the downstream (0 without one).
class TQ_EXPORT TQStream_Filter : public TQObjectImpl<TQQI_STANDARD, ITQStream> {
 public:
  explicit TQStream_Filter(ITQStream* downstream);
  ~TQStream_Filter() override;

  TQSTATUS Send(TQULONG flags, const char* data, TQULONG length) override;
  TQSTATUS SendBuffer(TQULONG flags, ITQBuffer* buffer) override;
  TQSTATUS Flush() override;
  // Does nothing once final data has gone downstream.
  TQSTATUS Close() override;
  TQSTATUS GetBuffer(TQULONG* kind, ITQBuffer** buffer) override;
  TQSTATUS GetAttributes(TQULONG id, TQULONG* value) override;
  TQSTATUS SetAttributes(TQULONG id, TQULONG* value) override;

 protected:
  // Forwards to the downstream and notes final data.
  TQSTATUS ForwardSend(TQULONG flags, const char* data, TQULONG length);
  TQSTATUS ForwardSendBuffer(TQULONG flags, ITQBuffer* buffer);

  TQComPtr<ITQStream> downstream_;
  bool finalSent_ = false;
};

class TQStream_Buffer;

// The ITQStreamBuffer face of a TQStream_Buffer; shares its reference count.
class TQ_EXPORT TQStream_BufferGSD : public ITQStreamBuffer {
 public:
  explicit TQStream_BufferGSD(TQStream_Buffer* owner) : owner_(owner) {}
  virtual ~TQStream_BufferGSD() = default;

  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS GetStreamData(TQULONG flags, unsigned char* out, TQULONG size) override;
  TQSTATUS GetStreamDataSize(TQULONG* size) override;

 private:
  TQStream_Buffer* owner_;
};

// Passes every call through and keeps a copy of all bytes sent.
class TQ_EXPORT TQStream_Buffer : public TQStream_Filter {
 public:
  explicit TQStream_Buffer(ITQStream* downstream);
  ~TQStream_Buffer() override;

  TQSTATUS Send(TQULONG flags, const char* data, TQULONG length) override;
  TQSTATUS SendBuffer(TQULONG flags, ITQBuffer* buffer) override;

  virtual TQSTATUS GetStreamData(TQULONG flags, unsigned char* out, TQULONG size);
  virtual TQSTATUS GetStreamDataSize(TQULONG* size);
  virtual TQSTATUS GetAddress(char** address, TQULONG* length);
  virtual TQSTATUS Append(TQULONG flags, const char* data, TQULONG length);

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

  // Owns one reference.  Like used_, not guarded by a lock: a stream is used
  // from one thread at a time.  A bigger buffer is swapped in with TQSYNC_SET,
  // whose bufferMutex_ only orders the swap itself, so the member stays a
  // plain pointer.
  ITQBuffer* buffer_ = nullptr;
  TQULONG used_ = 0;
  pthread_mutex_t bufferMutex_;
  TQStream_BufferGSD view_;
};

// Holds the bytes back and sends them downstream in batches that double from
// the minimum flush size up to the maximum.  Final data (and destruction)
// sends the rest and closes the downstream.
class TQ_EXPORT TQStream_BufferAuto : public TQStream_Buffer {
 public:
  explicit TQStream_BufferAuto(ITQStream* downstream);
  TQStream_BufferAuto(ITQStream* downstream, TQULONG flushSize, TQULONG unused);
  ~TQStream_BufferAuto() override;

  TQSTATUS Send(TQULONG flags, const char* data, TQULONG length) override;
  TQSTATUS SendBuffer(TQULONG flags, ITQBuffer* buffer) override;
  TQSTATUS Flush() override;
  TQSTATUS Append(TQULONG flags, const char* data, TQULONG length) override;

 private:
  TQSTATUS FlushInternal(TQULONG flags);

  TQULONG flushed_ = 0;
  TQULONG threshold_;
  TQULONG step_;
};

// A replayable list of buffers, each held with a reference.
class TQ_EXPORT TQBufferChain : public TQObjectImpl<TQQI_STANDARD, ITQObject> {
 public:
  TQBufferChain();
  ~TQBufferChain() override;

  virtual TQSTATUS Append(TQULONG flags, ITQBuffer* buffer);
  virtual TQSTATUS Append(TQULONG flags, const unsigned char* bytes, TQULONG length);
  // Sends every held buffer, in order, with SendBuffer(0, buffer).
  virtual TQSTATUS StreamOut(ITQStream* stream);

 private:
  TQULONG capacity_ = 400;
  TQULONG count_ = 0;
  TQComPtr<ITQBuffer>* array_;
};

// Passes every call through and keeps a copy in a TQBufferChain, without the
// header lines that set the session identifier.
class TQ_EXPORT TQStream_Chain : public TQStream_Filter {
 public:
  explicit TQStream_Chain(ITQStream* downstream);
  ~TQStream_Chain() override;

  TQSTATUS Send(TQULONG flags, const char* data, TQULONG length) override;
  TQSTATUS SendBuffer(TQULONG flags, ITQBuffer* buffer) override;
  virtual TQSTATUS GetChain(TQBufferChain** out);

 private:
  TQSTATUS Keep(TQULONG flags, const char* data, TQULONG length, ITQBuffer* whole);

  TQComPtr<TQBufferChain> chain_;
};

// New buffering streams with one reference, or null.
TQ_EXTERN_C TQ_EXPORT ITQStream* TQCreateStreamBuffer(ITQStream* downstream);
TQ_EXTERN_C TQ_EXPORT ITQStream* TQCreateStreamBufferAuto(ITQStream* downstream);
// The flush sizes in force ("StrmFlushSzMin" and "StrmFlushSzMax" of the
// connection settings once the core library has started): the first batch
// and the largest step of an automatic buffering stream.
TQ_EXTERN_C TQ_EXPORT void TQGetStreamFlushSizes(TQULONG* minSize, TQULONG* maxSize);

// The session-identifier token, "tq_session_id_".
// findsession: the first token in the first n bytes of text that has at
// least 15 bytes from the character after its first byte to the end; null
// when there is none.
TQ_EXPORT char* findsession(char* text, int n);
// Removes, in place, every cookie-setting header line ("Set-Cookie:" in any
// letter case, any spacing after the colon) that carries the token.  Null
// when nothing was removed (the text is unchanged); otherwise a new buffer
// with the kept bytes (of size 0 when everything was removed).
TQ_EXPORT ITQBuffer* FilterSessionID(char* text, TQULONG n);
