// Named associations to objects, and the growable object list that
// enumerations hand out.
#pragma once

#include "tqbuffer.h"
#include "tqmarshalimpl.h"
#include "tqmutex.h"
#include "tqobject.h"

class TQHashTable;

// Names that each carry an object and a type text.
struct TQ_EXPORT ITQAssoc : ITQObject {
  TQ_INTERFACE_ID(ITQAssoc, ITQObject)
  virtual TQSTATUS GetAssocData(const char* name, TQULONG flags, ITQObject** object) = 0;
  virtual TQSTATUS GetAssocDataType(const char* name, TQULONG flags, char* type, TQULONG size) = 0;
  // A null object removes the name.
  virtual TQSTATUS SetAssocData(const char* name, const char* type, TQULONG flags, ITQObject* object) = 0;

 protected:
  ~ITQAssoc() = default;
};

struct TQ_EXPORT ITQEnumObject : ITQObject {
  TQ_INTERFACE_ID(ITQEnumObject, ITQObject)
  virtual TQSTATUS EnumCount(TQULONG* count) = 0;
  virtual TQSTATUS EnumNext(ITQObject** object) = 0;
  virtual TQSTATUS EnumReset(TQULONG flags) = 0;
  virtual TQSTATUS AppendObject(TQULONG flags, ITQObject* object) = 0;

 protected:
  ~ITQEnumObject() = default;
};

// The marshalled form of an association list: magic, version, count (all
// u32, big-endian), then per record the name and the type (each with its
// NUL), a u8 flag and, when it is 1, the object's u32 size and marshalled
// bytes.  Unmarshalled names hold a TQBuffer with those bytes.
constexpr TQULONG TQASSOC_MAGIC = 0x00A0CA0Cu;
constexpr TQULONG TQASSOC_VERSION = 0x00010000u;

// A new, empty association list with one reference, or null.
TQ_EXTERN_C TQ_EXPORT ITQAssoc* TQCreateAssoc(void);

class TQ_EXPORT TQAssoc : public TQMarshalImpl<TQObjectImpl<TQQI_ALT, ITQAssoc, ITQMarshal>> {
 public:
  TQAssoc();
  ~TQAssoc() override;

  TQSTATUS GetAssocData(const char* name, TQULONG flags, ITQObject** object) override;
  TQSTATUS GetAssocDataType(const char* name, TQULONG flags, char* type, TQULONG size) override;
  TQSTATUS SetAssocData(const char* name, const char* type, TQULONG flags, ITQObject* object) override;
  virtual TQSTATUS ClearAssoc(const char* name);
  virtual TQSTATUS ClearAssocAll();

  // The form at offset in the buffer through MarshalTo; 0x8024000d, with
  // nothing written, when it does not fit there.
  TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) override;

  // Writes the marshalled form to out (when not null) and adds its length
  // to *size (when not null).  out must hold the form as it is now: the
  // form is sized and written under one hold.
  TQSTATUS Pack(unsigned char* out, TQULONG* size) override;
  // Writes the marshalled form into out when it fits in room bytes, sized
  // and written under one hold, with its length in *written.  0x80240018
  // when it does not fit: nothing is written and *written is the length
  // needed.
  TQSTATUS MarshalTo(unsigned char* out, TQULONG room, TQULONG* written);
  // Rebuilds the list from the `length` bytes at in and adds the bytes read
  // to *size (when not null).  A form that is cut short or malformed gives
  // 0x8024000d and leaves the list as it was.
  TQSTATUS Unpack(const unsigned char* in, TQULONG length, TQULONG* size) override;

 private:
  friend ITQAssoc* TQCreateAssoc(void);

  // The form within room bytes (out not null) or its length alone; the
  // guard is held.
  TQSTATUS PackLocked(unsigned char* out, TQULONG room, TQULONG* length);

  tqmutex guard_;
  TQHashTable* table_;
};

// A growable list of objects (each non-null one held with a reference),
// walked with EnumNext.  Filled by one thread before it is handed out.
class TQ_EXPORT TQEnumObject : public TQObjectImpl<TQQI_ALT, ITQEnumObject> {
 public:
  TQEnumObject() = default;
  ~TQEnumObject() override;

  TQSTATUS EnumCount(TQULONG* count) override;
  TQSTATUS EnumNext(ITQObject** object) override;
  TQSTATUS EnumReset(TQULONG flags) override;
  TQSTATUS AppendObject(TQULONG flags, ITQObject* object) override;

 private:
  TQULONG capacity_ = 0;
  TQULONG count_ = 0;
  TQComPtr<ITQObject>* array_ = nullptr;
  TQULONG position_ = 0;
};
