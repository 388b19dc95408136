// The ITQMarshal face of an object whose marshalled form one Pack writes
// and one Unpack reads: its size, the form itself, reading it back, and
// reading it back from a buffer, each with the statuses every such object
// answers.  Writing the form into a buffer stays with each object: whether
// it sizes and writes under one hold, and what a buffer too small gives,
// differ between them.
//
//   class TQThing : public TQMarshalImpl<TQObjectImpl<TQQI_ALT, ITQThing, ITQMarshal>> {
//     TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) override;
//     TQSTATUS Pack(unsigned char* buf, TQULONG* size) override;
//     TQSTATUS Unpack(const unsigned char* buf, TQULONG length, TQULONG* consumed) override;
//   };
#pragma once

#include "tqbuffer.h"
#include "tqstatus.h"

template <class Base>
class TQMarshalImpl : public Base {
 public:
  using Base::Base;

  // The form's length; a null out-pointer gives 0x80240002.
  TQSTATUS MarshalSize(TQULONG* size) override {
    if (size == nullptr) return TQ_E_INVALIDARG;
    *size = 0;
    return Pack(nullptr, size);
  }
  // The form into out, which holds MarshalSize bytes; null gives 0x80240002.
  TQSTATUS Marshal(unsigned char* out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    return Pack(out, nullptr);
  }
  // The object read back from the length bytes at bytes; no bytes give
  // 0x80240002.
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) override {
    if (bytes == nullptr || length == 0) return TQ_E_INVALIDARG;
    return Unpack(bytes, length, nullptr);
  }
  // Unmarshal of the buffer's bytes from offset to its end; a buffer
  // without bytes, or an offset at or past its end, gives 0x8024000d.
  TQSTATUS UnmarshalBuffer(ITQBuffer* source, TQULONG offset) override {
    if (source == nullptr || source->GetAddress() == nullptr || source->GetSize() == 0) return TQ_E_FAIL;
    if (offset >= source->GetSize()) return TQ_E_FAIL;
    return Unmarshal(source->GetAddress() + offset, source->GetSize() - offset);
  }

  // Writes the form at buf (when not null) and adds its length to *size
  // (when not null).
  virtual TQSTATUS Pack(unsigned char* buf, TQULONG* size) = 0;
  // Reads a form from the length bytes at buf and adds the bytes read to
  // *consumed (when not null); a form cut short or malformed changes nothing.
  virtual TQSTATUS Unpack(const unsigned char* buf, TQULONG length, TQULONG* consumed) = 0;
};
