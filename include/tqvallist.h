// Tagged values and value lists.
//
// A tagTQVAL is a 16-byte tagged value: a type code (OLE VARTYPE numbering),
// three reserved words and an 8-byte value.  A value list maps string keys
// (compared byte for byte) to values.  The binary forms of a value and of a
// list are big-endian and unaligned; a list's form begins with 0xBEADCAB2.
//
// Ownership: a value without TQVT_BORROWED owns what it points to (strings,
// wide strings, byte blocks and GUIDs allocated with new[] (the global
// allocator: a caller frees a copy's payload with delete[]), one reference
// to an object); a borrowed value points into storage somebody else owns and
// clearing it frees nothing.
#pragma once

#include <cstdint>

#include "tqbuffer.h"
#include "tqunknown.h"

// Type codes.
enum : TQUSHORT {
  TQVT_EMPTY = 0,
  TQVT_NULL = 1,
  TQVT_I2 = 2,
  TQVT_I4 = 3,
  TQVT_R4 = 4,
  TQVT_R8 = 5,
  TQVT_ERROR = 10,
  TQVT_BOOL = 11,
  TQVT_UNKNOWN = 13,  // ITQObject*
  TQVT_I1 = 16,
  TQVT_UI1 = 17,
  TQVT_UI2 = 18,
  TQVT_UI4 = 19,
  TQVT_I8 = 20,      // copied only; no binary form
  TQVT_UI8 = 21,     // copied only; no binary form
  TQVT_PTR = 24,     // copied only; no binary form
  TQVT_LPSTR = 30,   // NUL-terminated byte string
  TQVT_LPWSTR = 31,  // NUL-terminated string of 32-bit characters
  TQVT_BLOB = 65,    // byte block, length in wReserved1 (low) / wReserved2 (high)
  TQVT_CLSID = 72,   // 16-byte GUID
};
constexpr TQUSHORT TQVT_TYPEMASK = 0x0FFF;  // the type code
constexpr TQUSHORT TQVT_BORROWED = 0x1000;  // storage owned by somebody else
constexpr TQUSHORT TQVT_FLAGS = 0xF000;     // 0x2000..0x8000 are carried along

struct tagTQVAL {
  TQUSHORT vt;
  TQUSHORT wReserved1;
  TQUSHORT wReserved2;
  TQUSHORT wReserved3;
  union {
    TQSHORT iVal;
    TQLONG lVal;
    float fltVal;
    double dblVal;
    TQULONG codeVal;
    TQSHORT boolVal;
    ITQObject* punkVal;
    signed char cVal;
    TQBYTE bVal;
    TQUSHORT uiVal;
    TQULONG ulVal;
    TQLONGLONG llVal;
    TQULONGLONG ullVal;
    void* pvoidVal;
    char* pstrVal;
    wchar_t* pwstrVal;
    unsigned char* pbyteVal;
    GUID* puuid;
  };
};
static_assert(sizeof(tagTQVAL) == 16, "tagTQVAL must be 16 bytes");
static_assert(sizeof(wchar_t) == 4, "wide strings hold 32-bit characters");
using TQVAL = tagTQVAL;

// Size of the binary form of val, written to out when out is not null; 0 for a null val.
TQ_EXTERN_C TQ_EXPORT TQULONG TQVALWrite(tagTQVAL* val, unsigned char* out);
// Reads one binary form from at most length bytes into val (overwriting it,
// not clearing it).  Returns the bytes consumed, 0 for short or bad input.
TQ_EXTERN_C TQ_EXPORT TQULONG TQVALRead(tagTQVAL* val, const unsigned char* bytes, TQULONG length);
// Frees what an owned value points to, then zeroes all 16 bytes.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQVALClear(tagTQVAL* val);
// Deep copy; the destination is overwritten, not cleared first.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQVALCopy(tagTQVAL* source, tagTQVAL* destination);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQVALSetBLOBSize(tagTQVAL* val, TQULONG size);
TQ_EXTERN_C TQ_EXPORT TQULONG TQVALGetBLOBSize(tagTQVAL* val);

// A list of values keyed by string.  Entries come out in hash-table order.
struct TQ_EXPORT ITQValList : ITQObject {
  TQ_INTERFACE_ID(ITQValList, ITQObject)
  virtual TQSTATUS Count(TQULONG* n) = 0;
  virtual TQSTATUS ResetPosition() = 0;
  virtual TQSTATUS GetNextKey(char* key, TQULONG size) = 0;
  virtual TQSTATUS GetVal(const char* key, tagTQVAL* val) = 0;
  virtual TQSTATUS GetValByRef(const char* key, tagTQVAL* val) = 0;
  virtual TQSTATUS SetVal(const char* key, tagTQVAL* val) = 0;
  virtual TQSTATUS SetValByRef(const char* key, tagTQVAL* val) = 0;
  virtual TQSTATUS RemoveVal(const char* key) = 0;
  virtual TQSTATUS GetValInt(const char* key, TQLONG* out) = 0;
  virtual TQSTATUS SetValInt(const char* key, TQLONG value) = 0;
  virtual TQSTATUS GetValString(const char* key, char* out, TQULONG size) = 0;
  virtual TQSTATUS SetValString(const char* key, const char* text) = 0;
  virtual TQSTATUS GetValBLOB(const char* key, unsigned char* out, TQULONG size) = 0;
  virtual TQSTATUS GetValBLOBSize(const char* key, TQULONG* size) = 0;
  virtual TQSTATUS SetValBLOB(const char* key, const unsigned char* bytes, TQULONG size) = 0;

 protected:
  ~ITQValList() = default;
};

// Helpers.  Getters hand out borrowed storage that the list still owns.
TQ_EXTERN_C TQ_EXPORT ITQValList* TQCreateValList(void);
TQ_EXTERN_C TQ_EXPORT ITQValList* TQCloneValList(ITQValList* source);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetValListInt(ITQValList* list, const char* key, TQLONG value);
TQ_EXTERN_C TQ_EXPORT TQLONG TQGetValListInt(ITQValList* list, const char* key);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetValListString(ITQValList* list, const char* key, const char* text);
TQ_EXTERN_C TQ_EXPORT char* TQGetValListString(ITQValList* list, const char* key);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetValListGUID(ITQValList* list, const char* key, GUID* id);
TQ_EXTERN_C TQ_EXPORT GUID* TQGetValListGUID(ITQValList* list, const char* key);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetValListBLOB(ITQValList* list, const char* key, const unsigned char* bytes,
                                                TQULONG size);
TQ_EXTERN_C TQ_EXPORT unsigned char* TQGetValListBLOB(ITQValList* list, const char* key, TQULONG* size);
// A value of any type code from one pointer-wide word: codes 2, 11 and 18
// take its low 16 bits, 16 and 17 its low 8 bits, the pointer codes (13, 24,
// 30, 31, 65, 72) the whole word, every other code the low 32 bits.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetValList(ITQValList* list, const char* key, TQUSHORT type,
                                            std::uintptr_t value);
// The type code (flag bits cleared) and the value: a pointer at full width,
// any other value zero-extended from the union's first 32 bits, so a 16- or
// 8-bit value also reads back through a narrower pointer to `value`.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetValList(ITQValList* list, const char* key, TQUSHORT* type,
                                            std::uintptr_t* value);
