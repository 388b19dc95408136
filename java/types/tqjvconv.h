// The frame's conversions between Java objects and native data: strings
// (through the calling thread's NLS environment in international mode),
// string and byte arrays, the fixed records of com.zivezevivi.types, and
// typed values.
//
// Ownership: a NUL-terminated string, string array or record that a
// TQJavaGet... or ...ToCString function returns is new (new[] for strings
// and arrays, new for records) and the caller's; a Java object a TQMake...
// function returns is an ordinary Java object.  No conversion leaves a Java
// exception pending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/nls/nlslib.h"
#include "platform/nmi/nmi.h"
#include "tqbuffer.h"
#include "tqhelpers.h"
#include "tqjava.h"
#include "tqjvdata.h"
#include "tqvallist.h"
#include "tqvalcodes.h"

// ---- Strings ---------------------------------------------------------------

// A new NUL-terminated string in the thread's operating charset, or null for
// a null string or no memory.  Without a usable conversion the characters go
// one byte each; a character above U+00FF or U+0000 becomes '?' there.
char* TQJavaStringToCString(Hjava_lang_String* s);
// The same string written into buf when it converts byte for byte and fits
// in size bytes with its NUL; otherwise a new string.  The result is buf, a
// new string (the caller's) or null.
char* TQJavaStringToCStringIn(Hjava_lang_String* s, char* buf, std::size_t size);
// A new Java string from a NUL-terminated string in the operating charset;
// null for null.
Hjava_lang_String* TQMakeJavaString(const char* s);
inline Hjava_lang_String* TQMakeJavaString(char* s) { return TQMakeJavaString(static_cast<const char*>(s)); }
// A new Java string of count UCS-2 units (native order), made with "([C)";
// null when chars is null, count is negative or the array cannot be made.
Hjava_lang_String* TQMakeJavaString(const unsigned short* chars, TQLONG count);
inline Hjava_lang_String* TQMakeJavaString(unsigned short* chars, TQLONG count) {
  return TQMakeJavaString(static_cast<const unsigned short*>(chars), count);
}
// A new array of length(a) strings (no terminating entry; null elements stay
// null); null for a null or bodiless array.  The caller deletes each string
// and the array with delete[].
char** TQJavaStringArrayToCStringArray(HArrayOfString* a);
// A new object array of n + 1 elements for a null-terminated list of n
// strings, the last null; null for a null list or no memory.
HArrayOfString* TQMakeJavaStringArray(const char** strings);
inline HArrayOfString* TQMakeJavaStringArray(char** strings) {
  return TQMakeJavaStringArray(const_cast<const char**>(strings));
}

namespace tqjv {

// TQJavaStringToCStringIn and TQMakeJavaString outside international mode
// (the caller has asked TQIsInternational): one byte for each character and
// back, without asking the mode again.
char* PlainCString(Hjava_lang_String* s, char* buf, std::size_t size);
Hjava_lang_String* PlainJavaString(const char* s);

// A Java string argument as a NUL-terminated string for the length of one
// native call (TQJavaStringToCString's conversion; a short one lives in the
// holder, a longer one is deleted with it).  Null for a null string.
class CString {
 public:
  // (The mode is asked here, in the native's own frame, which keeps its
  // registers across calls anyway.)
  explicit CString(Hjava_lang_String* s)
      : p_(TQIsInternational() == 0 ? PlainCString(s, buf_, sizeof buf_)
                                    : TQJavaStringToCStringIn(s, buf_, sizeof buf_)) {}
  ~CString() {
    if (p_ != buf_) delete[] p_;
  }
  CString(const CString&) = delete;
  CString& operator=(const CString&) = delete;
  char* get() const { return p_; }

 private:
  char buf_[256];
  char* p_;
};

}  // namespace tqjv

// ---- Byte arrays -------------------------------------------------------------

// The array's bytes (owned by the machine), or null.
char* TQJavaUnhandArrayOfByte(HArrayOfByte* a);
// Copies n bytes from src into the array when both are present and
// 0 <= n <= length; otherwise nothing.
void TQJavaUnhandArrayOfByteAndAssign(HArrayOfByte* a, const void* src, TQLONG n);
// The element count; 0 for a null or bodiless array.
TQLONG TQJavaArrayOfByteSize(HArrayOfByte* a);
// A new byte[n], filled from src when src is not null; null when it cannot
// be made.
HArrayOfByte* TQMakeJavaArrayOfByte(const void* src, TQLONG n);

// ---- Records -----------------------------------------------------------------

// Null for a null handle or one without instance data; a GUID whose last
// field is null or shorter than 8 bytes also gives null.
GUID* TQJavaGetGUID(Hcom_zivezevivi_types_GUID* h);
tagTQRequestID* TQJavaGetTQRequestID(Hcom_zivezevivi_types_TQRequestID* h);
tagTQMessageHdr* TQJavaGetTQMessageHdr(Hcom_zivezevivi_types_TQMessageHdr* h);
tagTQDate* TQJavaGetTQDate(Hcom_zivezevivi_types_TQDate* h);
tagTQTime* TQJavaGetTQTime(Hcom_zivezevivi_types_TQTime* h);
tagTQTimestamp* TQJavaGetTQTimestamp(Hcom_zivezevivi_types_TQTimestamp* h);
tagTQDATETIME* TQJavaGetTQDATETIME(Hcom_zivezevivi_types_TQDATETIME* h);

// Null for a null record or when construction raised.
Hcom_zivezevivi_types_GUID* TQMakeJavaGUID(const GUID* g);
Hcom_zivezevivi_types_TQRequestID* TQMakeJavaTQRequestID(const tagTQRequestID* r);
Hcom_zivezevivi_types_TQMessageHdr* TQMakeJavaTQMessageHdr(const tagTQMessageHdr* r);
Hcom_zivezevivi_types_TQDate* TQMakeJavaTQDate(const tagTQDate* r);
Hcom_zivezevivi_types_TQTime* TQMakeJavaTQTime(const tagTQTime* r);
Hcom_zivezevivi_types_TQTimestamp* TQMakeJavaTQTimestamp(const tagTQTimestamp* r);
Hcom_zivezevivi_types_TQDATETIME* TQMakeJavaTQDATETIME(const tagTQDATETIME* r);
Hcom_zivezevivi_types_TQGlobalTid* TQMakeJavaTQGlobalTid(const tagTQGlobalTid* r);

// ---- Typed values ------------------------------------------------------------

// A new value (new tagTQVAL, owning its string, block or reference; free its
// parts with TQJavaClearTQVAL, then delete it) converted by the union's
// `tagType`, or null: unsupported type code, an accessor that raised, no
// memory.
tagTQVAL* TQJavaGetTQVAL(Hcom_zivezevivi_types_TQVAL* v);
// A new com.zivezevivi.types.TQVAL holding copies of v's member, or null.
Hcom_zivezevivi_types_TQVAL* TQMakeJavaTQVAL(const tagTQVAL* v);
// TQVALClear(v); always 0.
inline TQSTATUS TQJavaClearTQVAL(tagTQVAL* v);
// True when clearing v frees nothing: a borrowed value, or one of the types
// that hold their member in place (numbers, flags, status codes, a pointer
// value that is not owned).  Any other type, including one added later, may
// own what it points to.
inline bool TQJavaOwnsNothing(const tagTQVAL* v) {
  if ((v->vt & TQVT_BORROWED) != 0) return true;
  return TQVALHoldsInPlace(v->vt & TQVT_TYPEMASK);
}
// (In line: a value that owns nothing is only zeroed.)
inline TQSTATUS TQJavaClearTQVAL(tagTQVAL* v) {
  if (v != nullptr && TQJavaOwnsNothing(v)) {
    std::memset(v, 0, sizeof *v);  // all 16 bytes, as TQVALClear leaves them
    return TQ_S_OK;
  }
  return TQVALClear(v);
}

namespace tqjv {

// A Java value argument converted as by TQJavaGetTQVAL for the length of one
// native call, into the holder's own record: a string that fits the holder
// and a byte block (still in its Java array) are borrowed rather than copied,
// so the value is only for an operation that copies what it keeps
// (ITQValList::SetVal).  What the value owns goes with the holder.
class TQVALArg {
 public:
  explicit TQVALArg(Hcom_zivezevivi_types_TQVAL* v);
  ~TQVALArg() {
    if (ok_ && !TQJavaOwnsNothing(&val_)) TQVALClear(&val_);
  }
  TQVALArg(const TQVALArg&) = delete;
  TQVALArg& operator=(const TQVALArg&) = delete;
  // Null when the value does not convert.
  tagTQVAL* get() { return ok_ ? &val_ : nullptr; }

 private:
  tagTQVAL val_;
  bool ok_;
  char text_[256];
};

}  // namespace tqjv

// The 32-bit handle that stands for a native address in a Java `int`
// (type 24): the same handle for the same address while it resolves; 0 for
// null.  Only such handles convert back to an address.  At most the limit
// of them live (default kTQJavaPointerHandlesDefault, for each bridge
// library): beyond it the one used least recently is dropped.
std::int32_t TQJavaPointerHandle(void* p);
inline constexpr std::size_t kTQJavaPointerHandlesDefault = 4096;
// Sets the limit (0 counts as 1), dropping the oldest handles above it;
// returns the limit before.
std::size_t TQJavaSetPointerHandleLimit(std::size_t limit);
// Pointer handles live now.
std::size_t TQJavaPointerHandleCount();

// As execute_double_java_dynamic_method, telling the caller in *raised
// whether the method raised (the exception is cleared either way).
double TQJavaExecuteDouble(execenv* ee, Hjava_lang_Object* obj, const char* name, const char* signature,
                           bool* raised, ...);
