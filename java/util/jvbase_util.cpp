// libjvbase, second part: the natives of ValList, StreamBuffer, Buffer, Util
// and TQnative.
#include <crypt.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "jvbase.h"
#include "jvbase_natives.h"
#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "tqbuffer.h"
#include "tqcipher.h"
#include "tqeventlog.h"
#include "tqhelpers.h"
#include "tqqueue.h"
#include "tqstream.h"
#include "tqstrmfilter.h"
#include "tqvallist.h"

using jvbase::HCOM;
using HTQVAL = Hcom_zivezevivi_types_TQVAL;

namespace {

// A NUL-terminated string converted from a Java string, deleted on scope exit.
using CStr = tqjv::CString;

// Points straight into the Java array's own storage, so writing through the result changes the
// array, which getStreamDatanative relies on. Functions that receive an array and a length from
// Java check the length with tqjv::InRange before they use this pointer.
unsigned char* Body(HArrayOfByte* a) { return reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(a)); }

// A new byte[] copy of n bytes; null when n does not fit a Java array.
HArrayOfByte* ByteArray(const void* src, std::size_t n) {
  // Compared as size_t before the narrowing cast, since 2147483648 would turn negative as a
  // TQLONG. A length of 0 passes and asks for an empty array. A null src is also used, by
  // getStreamDatanative, to get an array that it fills afterwards.
  if (n > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  return TQMakeJavaArrayOfByte(src, static_cast<TQLONG>(n));
}

// Wraps an interface the call handed out (its reference is released).
template <class I>
HCOM* WrapOut(const char* cls, TQSTATUS st, I* out) {
  // Takes over the reference before the status is looked at, so an object handed out together with
  // a failing status is released as well.
  TQComPtr<I> held(out);
  // Both tests are needed: calls that report no status pass TQ_S_OK and show failure only by a
  // null pointer. The reference in held is dropped after the Java wrapper has been built, so the
  // object is alive while the wrapper is made.
  return st == TQ_S_OK && held ? TQJavaConstructorCOM(cls, held.get()) : nullptr;
}

// Upper bounds of the cipher texts, from the input: an enciphered text
// takes at most 11 characters ("0xffffffff" and a separator) per 32-bit word
// of the padded plain text, (length + 8) / 8 * 8 bytes; a deciphered text
// gives 4 bytes per word of its enciphered form, and a word takes at least
// one character of it.
std::size_t EncipheredSize(const char* text) {
  // The +8 adds a full block when the length is already a multiple of 8. Five characters give 13 /
  // 8 = 1 block, 2 words and 23 bytes with the terminator; eight characters give 16 / 8 = 2
  // blocks, 4 words and 45 bytes.
  std::size_t words = (std::strlen(text) + 8) / 8 * 2;
  return 11 * words + 1;
}
// Deliberately loose: it counts every character as a word, with two words to spare and a byte for
// the terminator. For 22 characters it gives 4 * 24 + 1 = 97 bytes, although 22 characters in the
// full eleven-character form hold just two words, or 8 bytes.
std::size_t DecipheredSize(const char* text) { return 4 * (std::strlen(text) + 2) + 1; }

// The Java string of a cipher's result, or null on a non-zero status or an
// input too long for the cipher's 32-bit sizes.
template <class Fn>
Hjava_lang_String* Cipher(const char* text, std::size_t size, Fn&& fn) {
  // Tested before the cast to TQULONG below, which would otherwise cut the size down and describe
  // a different buffer to the cipher.
  if (size > 0xFFFFFFFFu) return nullptr;
  // Words, so the deciphering form may write them in place.
  std::unique_ptr<TQULONG[]> out(new (std::nothrow) TQULONG[(size + 3) / 4]());
  // The allocation rounds up to whole words, so 23 bytes become 26 / 4 = 6 words or 24 bytes, and
  // the trailing () sets them to zero.
  if (!out) return nullptr;
  auto* bytes = reinterpret_cast<char*>(out.get());
  // The cipher is told the unrounded byte count, which never exceeds the allocation. The status is
  // not passed on; a failure reaches Java code only as null.
  if (fn(text, bytes, static_cast<TQULONG>(size)) != TQ_S_OK) return nullptr;
  return TQMakeJavaString(bytes);
}

}  // namespace

// ---- ValList -----------------------------------------------------------------

TQJV_NATIVE(std::int32_t) com_zivezevivi_util_ValList_countnative(HCOM* self) {
  // A failed Count and an empty list both give 0. The count is unsigned in the core and signed in
  // Java, so a value above 2147483647 would show up as negative.
  return tqjv::Number<ITQValList>(self, [](ITQValList* l) -> std::int32_t {
    TQULONG n = 0;
    return l->Count(&n) == TQ_S_OK ? static_cast<std::int32_t>(n) : 0;
  });
}

// Neither this call nor getNextKeynative takes a position, so the place in the walk is kept by the
// list itself. Two loops over the same list therefore disturb each other, and a fresh walk starts
// with this call.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_ValList_resetPositionnative(HCOM* self) {
  return tqjv::Status<ITQValList>(self, [](ITQValList* l) { return l->ResetPosition(); });
}

// Returns null for each status other than TQ_S_OK and when no buffer can be had, so a Java loop
// over the keys stops at null but cannot learn why it ended.
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_util_ValList_getNextKeynative(HCOM* self) {
  tqjv::Ref<ITQValList> l = tqjv::Take<ITQValList>(self);
  if (!l) return nullptr;
  // One constant sets both the allocation and the limit given to GetNextKey; they must stay equal,
  // or the list could write past the buffer.
  constexpr TQULONG kKeySize = 300;
  std::unique_ptr<char[]> key(new (std::nothrow) char[kKeySize]());
  if (!key || l->GetNextKey(key.get(), kKeySize) != TQ_S_OK) return nullptr;
  return TQMakeJavaString(key.get());
}

namespace {

// GetVal or GetValByRef into a zeroed value, converted to Java on 0; the
// value is cleared afterwards (a borrowed one frees nothing).
template <class Op>
HTQVAL* GetValue(HCOM* self, Hjava_lang_String* key, Op&& op) {
  // The reference is held for the whole function, which matters for GetValByRef: the value it
  // lends has to stay valid until the conversion is done.
  tqjv::Ref<ITQValList> l = tqjv::Take<ITQValList>(self);
  if (!l) return nullptr;
  CStr k(key);
  tagTQVAL v;
  // The clearing further down also runs when op fails, so the value must have a defined, empty
  // content before the call.
  std::memset(&v, 0, sizeof v);
  // Conversion comes before clearing, because clearing may free the data that the Java object is
  // built from.
  HTQVAL* r = op(l.get(), k.get(), &v) == TQ_S_OK ? TQMakeJavaTQVAL(&v) : nullptr;
  TQJavaClearTQVAL(&v);
  return r;
}

// SetVal of the converted value (null when it does not convert: the list
// reports its own status), which is freed at once: the list keeps its own
// deep copy, so a short string or a byte block of the value is borrowed.
// (Written out rather than through tqjv::Status: the call's frame holds the
// key's and the value's buffers, and the compiler keeps such a lambda apart.)
std::int32_t SetValue(HCOM* self, Hjava_lang_String* key, HTQVAL* value) {
  // Without a value list behind self nothing is set and the result is 0. Otherwise Java code gets
  // the status of SetVal unchanged.
  tqjv::Ref<ITQValList> l = tqjv::Take<ITQValList>(self);
  if (!l) return 0;
  CStr k(key);
  tqjv::TQVALArg v(value);
  return static_cast<std::int32_t>(l->SetVal(k.get(), v.get()));
}

}  // namespace

TQJV_NATIVE(HTQVAL*) com_zivezevivi_util_ValList_getValnative(HCOM* self, Hjava_lang_String* key) {
  return GetValue(self, key, [](ITQValList* l, const char* k, tagTQVAL* v) { return l->GetVal(k, v); });
}
// Same path as getValnative apart from the list call. The lent value is turned into a Java object
// before GetValue lets go of the list, so the loan does not outlast this call.
TQJV_NATIVE(HTQVAL*) com_zivezevivi_util_ValList_getValByRefnative(HCOM* self, Hjava_lang_String* key) {
  return GetValue(self, key, [](ITQValList* l, const char* k, tagTQVAL* v) { return l->GetValByRef(k, v); });
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_ValList_setValnative(HCOM* self, Hjava_lang_String* key, HTQVAL* value) {
  return SetValue(self, key, value);
}
// Runs the same code as setValnative. Because the list copies the value, later changes to the Java
// TQVAL do not reach the list, despite the method's name.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_ValList_setValByRefnative(HCOM* self, Hjava_lang_String* key, HTQVAL* value) {
  return SetValue(self, key, value);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_ValList_removeValnative(HCOM* self, Hjava_lang_String* key) {
  return tqjv::Status<ITQValList>(self, [&](ITQValList* l) {
    CStr k(key);
    return l->RemoveVal(k.get());
  });
}
// Gives 0 when the lookup fails, which Java code cannot tell from a stored 0.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_ValList_getValIntnative(HCOM* self, Hjava_lang_String* key) {
  return tqjv::Number<ITQValList>(self, [&](ITQValList* l) -> std::int32_t {
    CStr k(key);
    TQLONG n = 0;
    return l->GetValInt(k.get(), &n) == TQ_S_OK ? n : 0;
  });
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_ValList_setValIntnative(HCOM* self, Hjava_lang_String* key, std::int32_t value) {
  return tqjv::Status<ITQValList>(self, [&](ITQValList* l) {
    CStr k(key);
    return l->SetValInt(k.get(), value);
  });
}
// The string found is not freed here, so it is only lent. It is turned into a Java string while l
// still holds the list.
TQJV_NATIVE(Hjava_lang_String*)
com_zivezevivi_util_ValList_getValStringnative(HCOM* self, Hjava_lang_String* key) {
  tqjv::Ref<ITQValList> l = tqjv::Take<ITQValList>(self);
  if (!l) return nullptr;
  CStr k(key);
  return TQMakeJavaString(TQGetValListString(l.get(), k.get()));
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_ValList_setValStringnative(HCOM* self, Hjava_lang_String* key, Hjava_lang_String* value) {
  return tqjv::Status<ITQValList>(self, [&](ITQValList* l) {
    CStr k(key);
    CStr v(value);
    return l->SetValString(k.get(), v.get());
  });
}
TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_util_ValList_getValBLOBnative(HCOM* self, Hjava_lang_String* key) {
  tqjv::Ref<ITQValList> l = tqjv::Take<ITQValList>(self);
  if (!l) return nullptr;
  CStr k(key);
  TQULONG n = 0;
  // The size is asked for first, because the block is allocated to fit it. A failed lookup, an
  // empty block and a block too large for a Java array all give null, so an empty BLOB never comes
  // back as an empty array.
  if (l->GetValBLOBSize(k.get(), &n) != TQ_S_OK || n == 0 || n > static_cast<TQULONG>(INT32_MAX)) return nullptr;
  // Reads into native memory first, so the Java array is created only after GetValBLOB has
  // succeeded. The block is left uninitialized, as it is used only after that success.
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[n]);
  if (!block || l->GetValBLOB(k.get(), block.get(), n) != TQ_S_OK) return nullptr;
  return ByteArray(block.get(), n);
}
// Returns 0 for a failed lookup as well as for an empty block, the same two cases in which
// getValBLOBnative returns null.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_ValList_getValBLOBSizenative(HCOM* self, Hjava_lang_String* key) {
  return tqjv::Number<ITQValList>(self, [&](ITQValList* l) -> std::int32_t {
    CStr k(key);
    TQULONG n = 0;
    return l->GetValBLOBSize(k.get(), &n) == TQ_S_OK ? static_cast<std::int32_t>(n) : 0;
  });
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_ValList_setValBLOBnative(HCOM* self, Hjava_lang_String* key, HArrayOfByte* data,
                                             std::int32_t size) {
  return tqjv::Status<ITQValList>(self, [&](ITQValList* l) -> TQSTATUS {
    // Checks the size against the array before the cast to TQULONG, where -1 would become
    // 4294967295. Java code sees a bad size as a TQ_E_INVALIDARG status, and the list is not
    // touched.
    if (!tqjv::InRange(data, 0, size)) return TQ_E_INVALIDARG;
    CStr k(key);
    return l->SetValBLOB(k.get(), Body(data), static_cast<TQULONG>(size));
  });
}

// ---- StreamBuffer --------------------------------------------------------------

// The accumulated bytes, read through the stream buffer's ITQStreamBuffer
// face; a stream without it gives null.
TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_util_StreamBuffer_getStreamDatanative(HCOM* self) {
  tqjv::Ref<ITQStreamBuffer> b = tqjv::Take<ITQStreamBuffer>(self);
  if (!b) return nullptr;
  TQULONG n = 0;
  if (b->GetStreamDataSize(&n) != TQ_S_OK) return nullptr;
  // Creates the array without a source and fills it in place below, which saves the intermediate
  // copy that getValBLOBnative makes.
  HArrayOfByte* a = ByteArray(nullptr, n);
  // An empty stream buffer ends here with a zero-length array, and a failed allocation with null,
  // so GetStreamData is not called with nothing to copy.
  if (a == nullptr || n == 0) return a;
  // Reads from offset 0 for exactly the size reported above. If that fails, the new array is not
  // returned, so Java code never sees one that was not filled.
  if (b->GetStreamData(0, Body(a), n) != TQ_S_OK) return nullptr;
  return a;
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_StreamBuffer_getStreamDataSizenative(HCOM* self) {
  return tqjv::Number<ITQStreamBuffer>(self, [](ITQStreamBuffer* b) -> std::int32_t {
    TQULONG n = 0;
    return b->GetStreamDataSize(&n) == TQ_S_OK ? static_cast<std::int32_t>(n) : 0;
  });
}
// From here to setAttributesnative the class has no logic of its own: self goes unchanged to the
// jvbase::Stream functions, so a change in stream behaviour belongs there and not in these
// forwarders.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_StreamBuffer_sendnative(HCOM* self, std::int32_t flags, Hjava_lang_String* data,
                                            std::int32_t length) {
  return jvbase::StreamSend(self, flags, data, length);
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_StreamBuffer_sendBuffernative(HCOM* self, std::int32_t flags, HCOM* buffer) {
  return jvbase::StreamSendBuffer(self, flags, buffer);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_StreamBuffer_flushnative(HCOM* self) {
  return jvbase::StreamFlush(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_StreamBuffer_closenative(HCOM* self) {
  return jvbase::StreamClose(self);
}
// Typed as a general object and not as HCOM*, because the row in the native list declares a
// getBufferIStream result, not a COM wrapper.
TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_util_StreamBuffer_getBuffernative(HCOM* self) {
  return jvbase::StreamGetBuffer(self);
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_StreamBuffer_getAttributesnative(HCOM* self, std::int32_t attribute) {
  return jvbase::StreamGetAttributes(self, attribute);
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_StreamBuffer_setAttributesnative(HCOM* self, std::int32_t attribute, std::int32_t value) {
  return jvbase::StreamSetAttributes(self, attribute, value);
}

// ---- Buffer ------------------------------------------------------------------

TQJV_NATIVE(std::int32_t) com_zivezevivi_util_Buffer_allocnative(HCOM* self, std::int32_t size) {
  return tqjv::Status<ITQBuffer>(self, [&](ITQBuffer* b) { return b->Alloc(static_cast<TQULONG>(size)); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_Buffer_getSizenative(HCOM* self) {
  return tqjv::Number<ITQBuffer>(self, [](ITQBuffer* b) { return static_cast<std::int32_t>(b->GetSize()); });
}
// A copy of the buffer's bytes, not a view of them.
TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_util_Buffer_getAddressnative(HCOM* self) {
  tqjv::Ref<ITQBuffer> b = tqjv::Take<ITQBuffer>(self);
  if (!b) return nullptr;
  unsigned char* at = b->GetAddress();
  TQULONG n = b->GetSize();
  // A null address is accepted only together with size 0, which gives an empty array. With any
  // other size there would be nothing to copy from, so the result is null.
  if (at == nullptr && n != 0) return nullptr;
  return ByteArray(at, n);
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_Buffer_setDatanative(HCOM* self, HArrayOfByte* data, std::int32_t size) {
  return tqjv::Status<ITQBuffer>(self, [&](ITQBuffer* b) -> TQSTATUS {
    // The check keeps SetData from reading beyond the Java array; a size smaller than the array is
    // fine and uses just its first bytes.
    if (!tqjv::InRange(data, 0, size)) return TQ_E_INVALIDARG;
    return b->SetData(Body(data), static_cast<TQULONG>(size));
  });
}

// ---- Util: the string cipher under a key given by Java code --------------------

namespace {

// The key is used only within its converted bytes.
template <class Fn>
Hjava_lang_String* KeyedCipher(Hjava_lang_String* text, Hjava_lang_String* key, std::int32_t keyLength,
                               bool encipher, Fn&& fn) {
  // Tests the Java references first and the converted texts afterwards, since a conversion can
  // come back empty-handed too and strlen needs a real string.
  if (text == nullptr || key == nullptr) return nullptr;
  CStr t(text);
  CStr k(key);
  if (t.get() == nullptr || k.get() == nullptr) return nullptr;
  // The key length is measured in bytes of the converted key and not in Java characters; the two
  // can differ for text outside ASCII. With the key "abcd", have is 4, so a keyLength of 4 is
  // accepted and 5 gives null.
  std::size_t have = std::strlen(k.get());
  if (have > static_cast<std::size_t>(INT32_MAX) ||
      !tqjv::InRange(k.get(), static_cast<std::int32_t>(have), 0, keyLength)) {
    return nullptr;
  }
  // The two directions need different bounds, so the flag has to match the cipher that fn calls: a
  // mismatch would give the cipher a buffer sized for the opposite direction.
  std::size_t size = encipher ? EncipheredSize(t.get()) : DecipheredSize(t.get());
  // Fits a five-argument cipher into the three-argument form that Cipher calls. Capturing k by
  // reference works because Cipher runs this before it returns.
  return Cipher(t.get(), size, [&](const char* in, char* out, TQULONG outSize) {
    return fn(in, out, k.get(), static_cast<TQLONG>(keyLength), outSize);
  });
}

}  // namespace

TQJV_NATIVE(Hjava_lang_String*)
com_zivezevivi_util_Util_encipherStringnative(HCOM*, Hjava_lang_String* text, Hjava_lang_String* key,
                                              std::int32_t keyLength) {
  return KeyedCipher(text, key, keyLength, true,
                     [](const char* in, char* out, const char* k, TQLONG n, TQULONG size) {
                       return orvaneencipherstringkey(in, out, k, n, size);
                     });
}
TQJV_NATIVE(Hjava_lang_String*)
com_zivezevivi_util_Util_decipherStringnative(HCOM*, Hjava_lang_String* text, Hjava_lang_String* key,
                                              std::int32_t keyLength) {
  return KeyedCipher(text, key, keyLength, false,
                     [](const char* in, char* out, const char* k, TQLONG n, TQULONG size) {
                       // The cast back to words is properly aligned, because Cipher allocates its
                       // buffer as TQULONG and only hands it around as char*.
                       return orvanedecipherstringkey(in, reinterpret_cast<TQULONG*>(out), k, n, size);
                     });
}

// ---- TQnative: creation of core objects ---------------------------------------

TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeCreateBuffer(HCOM*) {
  // The creating functions return a pointer and no status, so TQ_S_OK is filled in and a null
  // pointer alone makes WrapOut return null.
  return WrapOut(kJvBufferClass, TQ_S_OK, TQCreateBuffer());
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeCreateBufferFromString(HCOM*, Hjava_lang_String* text) {
  CStr t(text);
  return WrapOut(kJvBufferClass, TQ_S_OK, TQCreateBufferFromString(t.get()));
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeCreateValList(HCOM*) {
  return WrapOut(kJvValListClass, TQ_S_OK, TQCreateValList());
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeCreateStreamBuffer(HCOM*) {
  return WrapOut(kJvStreamBufferClass, TQ_S_OK, TQCreateStreamBuffer(nullptr));
}
// Uses a different creator from nativeCreateStreamBuffer but the same Java class, so Java code
// cannot tell the two kinds apart by type.
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeCreateStreamBufferAuto(HCOM*) {
  return WrapOut(kJvStreamBufferClass, TQ_S_OK, TQCreateStreamBufferAuto(nullptr));
}

// ---- TQnative: password hash, string cipher, ELF hash ---------------------------

// The buffer holds any hash the platform's crypt makes ("$6$" hashes exceed
// 64 bytes); a hash that does not fit gives null.
TQJV_NATIVE(Hjava_lang_String*)
com_zivezevivi_util_TQnative_nativeTQCrypt(HCOM*, Hjava_lang_String* key, Hjava_lang_String* salt) {
  CStr k(key);
  CStr s(salt);
  std::unique_ptr<char[]> hash(new (std::nothrow) char[CRYPT_OUTPUT_SIZE]());
  // TQCrypt reports failure by a null pointer and not by a status, unlike the string ciphers
  // below. The size passed has to match the allocation above.
  if (!hash || TQCrypt(k.get(), s.get(), hash.get(), CRYPT_OUTPUT_SIZE) == nullptr) return nullptr;
  return TQMakeJavaString(hash.get());
}
// The core string cipher with the install root's key.
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_util_TQnative_nativeTQCrypt2(HCOM*, Hjava_lang_String* text) {
  CStr t(text);
  // Needed before the size is computed, because EncipheredSize runs strlen on the text.
  if (t.get() == nullptr) return nullptr;
  return Cipher(t.get(), EncipheredSize(t.get()),
                [](const char* in, char* out, TQULONG size) { return orvaneencipherstring(in, out, size); });
}
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_util_TQnative_nativeTQDecrypt2(HCOM*, Hjava_lang_String* text) {
  CStr t(text);
  if (t.get() == nullptr) return nullptr;
  // Takes the size bound for deciphering, which allows four bytes per input character. No key is
  // passed, so texts from nativeTQCrypt2 belong here, while those made by encipherStringnative
  // need decipherStringnative with their key.
  return Cipher(t.get(), DecipheredSize(t.get()),
                [](const char* in, char* out, TQULONG size) { return orvanedecipherstring(in, out, size); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_TQnative_ELFHashnative(HCOM*, Hjava_lang_String* text) {
  CStr t(text);
  // Starts at 0, which is also the result on failure, so 0 does not prove that a hash was
  // computed. The unsigned hash is returned with the same bits in a signed int.
  TQULONG hash = 0;
  return TQELFHash(t.get(), &hash) == TQ_S_OK ? static_cast<std::int32_t>(hash) : 0;
}

// ---- TQnative: waiting for completion orders ------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_TQnative_nativeWaitForOrder(HCOM*, HArrayOfObject* orders, HCOM* source,
                                                std::int32_t timeout) {
  // Covers a null array, a handle without contents and an empty array. -1 cannot be mistaken for a
  // position, since positions start at 0.
  if (orders == nullptr || orders->obj == nullptr || obj_length(orders) <= 0) return -1;
  tqjv::Ref<ITQObject> src = tqjv::Take<ITQObject>(source);
  if (!src) return -1;
  const std::int32_t count = obj_length(orders);
  // The trailing () sets each slot to null. Elements that are not orders keep that null and are
  // not squeezed out, so a position in this list is also the position in the Java array.
  std::unique_ptr<ITQOrder*[]> list(new (std::nothrow) ITQOrder*[static_cast<std::size_t>(count)]());
  if (!list) return -1;
  // Runs parallel to list: the wait takes plain pointers, while held owns the references and
  // releases them when the function returns, after the wait is over.
  std::unique_ptr<TQComPtr<ITQOrder>[]> held(new (std::nothrow)
                                                 TQComPtr<ITQOrder>[static_cast<std::size_t>(count)]);
  if (!held) return -1;
  for (std::int32_t i = 0; i < count; ++i) {
    Hjava_lang_Object* el = unhand(orders)->body[i];
    // The Java array may hold objects of any class, so this test has to come before the cast to
    // HCOM*.
    if (el != nullptr && nmi::IsInstanceOf(el, kTQJavaCOMClass)) {
      held[i].reset(static_cast<ITQOrder*>(TQJavaGetInterface(static_cast<HCOM*>(el), IID_ITQOrder)));
      list[i] = held[i].get();
    }
  }
  // Preset so that the index has a defined value even if the wait does not write one.
  TQULONG index = TQORDER_NONE;
  TQSTATUS st =
      TQWaitForOrder(list.get(), static_cast<TQULONG>(count), &index, src.get(), static_cast<TQULONG>(timeout));
  // With the elements order, null, order, the list has the same three slots; if the wait reports
  // slot 2, Java code gets 2 and finds the order at that place in its own array. Each status other
  // than TQ_S_OK becomes -1, a timeout included if it is reported that way.
  return st == TQ_S_OK ? static_cast<std::int32_t>(index) : -1;
}

// ---- TQnative: national-language functions --------------------------------------

namespace {

// Sizes the buffer in Name and is also the limit its callers pass on, so both sides follow when it
// is changed.
constexpr TQULONG kNameSize = 128;

// Lends fn a zeroed buffer on the stack and turns it into a Java string only on TQ_S_OK. The
// pointer given to fn is valid just for that call and must not be kept.
template <class Fn>
Hjava_lang_String* Name(Fn&& fn) {
  char name[kNameSize] = {};
  return fn(name) == TQ_S_OK ? TQMakeJavaString(name) : nullptr;
}

// The pointer starts out null, so a call that fails without setting it gives WrapOut nothing to
// release; one that fails after setting it has its list released there.
template <class Fn>
HCOM* ListOut(Fn&& fn) {
  ITQValList* list = nullptr;
  TQSTATUS st = fn(&list);
  return WrapOut(kJvValListClass, st, list);
}

// The result may be empty, and the callers treat that differently: nativeGetPlatformLocale and the
// two yes-or-no checks stop there, while others pass the null pointer on to the core function.
tqjv::Ref<ITQContext> Context(HCOM* h) { return tqjv::Take<ITQContext>(h); }

}  // namespace

TQJV_NATIVE(bool) com_zivezevivi_util_TQnative_nativeIsInternational(HCOM*) { return TQIsInternational() != 0; }
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_util_TQnative_nativeGetLocale(HCOM*) {
  return Name([](char* n) { return TQGetLocale(n, kNameSize); });
}
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_util_TQnative_nativeGetAppDefaultLocale(HCOM*) {
  return Name([](char* n) { return TQGetAppDefaultLocale(n, kNameSize); });
}
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_util_TQnative_nativeGetCharset(HCOM*) {
  return Name([](char* n) { return TQGetCharset(n, kNameSize); });
}
// Hands the status to Java code as it is, unlike the getters above, which turn a failure into
// null.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_TQnative_nativeSetLocale(HCOM*, Hjava_lang_String* name) {
  CStr n(name);
  return static_cast<std::int32_t>(TQSetLocale(n.get()));
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_TQnative_nativeSetCharset(HCOM*, Hjava_lang_String* name) {
  CStr n(name);
  return static_cast<std::int32_t>(TQSetCharset(n.get()));
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeGetAcceptLanguage(HCOM*) {
  return ListOut([](ITQValList** l) { return TQGetAcceptLanguage(l); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeGetAcceptCharset(HCOM*) {
  return ListOut([](ITQValList** l) { return TQGetAcceptCharset(l); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeGetAppSupportedLocales(HCOM*) {
  return ListOut([](ITQValList** l) { return TQGetAppSupportedLocales(l); });
}
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_util_TQnative_nativeGetPlatformLocale(HCOM*, HCOM* context) {
  tqjv::Ref<ITQContext> c = Context(context);
  if (!c) return nullptr;
  return Name([&](char* n) { return TQGetPlatformLocale(c.get(), n, kNameSize); });
}
// Without a context, the thread environment's.
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_util_TQnative_nativeGetPlatformCharset(HCOM*, HCOM* context) {
  tqjv::Ref<ITQContext> c = Context(context);
  return Name([&](char* n) { return TQGetPlatformCharset(c.get(), n, kNameSize); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeGetAvailableLocaleNames(HCOM*, HCOM* context) {
  tqjv::Ref<ITQContext> c = Context(context);
  return ListOut([&](ITQValList** l) { return TQGetAvailableLocaleNames(c.get(), l); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeGetAvailableCharsetNames(HCOM*, HCOM* context) {
  tqjv::Ref<ITQContext> c = Context(context);
  return ListOut([&](ITQValList** l) { return TQGetAvailableCharsetNames(c.get(), l); });
}
TQJV_NATIVE(bool)
com_zivezevivi_util_TQnative_nativeIsLocaleAvailable(HCOM*, HCOM* context, Hjava_lang_String* name) {
  tqjv::Ref<ITQContext> c = Context(context);
  CStr n(name);
  // The order of the tests matters: the core function is reached only with a context and a name.
  // False therefore also means that one of them was not there, not just that the locale is
  // unavailable. nativeIsCharsetNameValid follows the same pattern.
  return c && n.get() != nullptr && TQIsLocaleAvailable(c.get(), n.get()) != 0;
}
TQJV_NATIVE(bool)
com_zivezevivi_util_TQnative_nativeIsCharsetNameValid(HCOM*, HCOM* context, Hjava_lang_String* name) {
  tqjv::Ref<ITQContext> c = Context(context);
  CStr n(name);
  return c && n.get() != nullptr && TQIsCharsetNameValid(c.get(), n.get()) != 0;
}
TQJV_NATIVE(Hjava_lang_String*)
com_zivezevivi_util_TQnative_nativeGetCharsetNameJava(HCOM*, HCOM* context, Hjava_lang_String* charset) {
  tqjv::Ref<ITQContext> c = Context(context);
  CStr cs(charset);
  return Name([&](char* n) { return TQGetCharsetNameJava(c.get(), cs.get(), n, kNameSize); });
}
TQJV_NATIVE(Hjava_lang_String*)
com_zivezevivi_util_TQnative_nativeGetNormalizedCharsetName(HCOM*, HCOM* context, Hjava_lang_String* charset) {
  tqjv::Ref<ITQContext> c = Context(context);
  CStr cs(charset);
  return Name([&](char* n) { return TQGetNormalizedCharsetName(c.get(), cs.get(), n, kNameSize); });
}
TQJV_NATIVE(HCOM*)
com_zivezevivi_util_TQnative_nativeGetCharsetConverter(HCOM*, HCOM* context, Hjava_lang_String* from,
                                                       Hjava_lang_String* to) {
  // Both charset names are required, before and after conversion, but the context is not: c.get()
  // is passed on even when it is empty.
  if (from == nullptr || to == nullptr) return nullptr;
  tqjv::Ref<ITQContext> c = Context(context);
  CStr f(from);
  CStr t(to);
  if (f.get() == nullptr || t.get() == nullptr) return nullptr;
  ITQCharsetConverter* conv = nullptr;
  TQSTATUS st = TQGetCharsetConverter(c.get(), f.get(), t.get(), &conv);
  return WrapOut(kJvCharsetConverterClass, st, conv);
}
TQJV_NATIVE(HCOM*)
com_zivezevivi_util_TQnative_nativeDetectEncoding(HCOM*, HCOM* context, HArrayOfByte* bytes, std::int32_t length) {
  // Detection needs at least one byte, so a length of 0 is refused here although it would lie
  // within the array.
  if (bytes == nullptr || length < 1 || !tqjv::InRange(bytes, 0, length)) return nullptr;
  tqjv::Ref<ITQContext> c = Context(context);
  return ListOut(
      [&](ITQValList** l) { return TQDetectEncoding(c.get(), Body(bytes), static_cast<TQULONG>(length), l); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_TQnative_nativeGetNLSEnvironment(HCOM*) {
  // The environment comes with a reference of its own, which WrapOut releases; nativeBytesToString
  // takes the same kind of result into a Ref for that reason.
  return WrapOut(kJvNLSEnvironmentClass, TQ_S_OK, TQGetThreadNLSEnvironment());
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_TQnative_nativeSetNLSEnvironment(HCOM*, HCOM* environment) {
  tqjv::Ref<ITQNLSEnvironment> env = tqjv::Take<ITQNLSEnvironment>(environment);
  return static_cast<std::int32_t>(TQSetThreadNLSEnvironment(env.get()));
}

// ---- TQnative: bytes and strings ----------------------------------------------

// length bytes at offset, in the thread's operating charset, as a Java
// string; only within the array.
TQJV_NATIVE(Hjava_lang_String*)
com_zivezevivi_util_TQnative_nativeBytesToString(HCOM*, HArrayOfByte* bytes, std::int32_t offset,
                                                 std::int32_t length) {
  char* body = TQJavaUnhandArrayOfByte(bytes);
  // Offset and length are checked together, so the pointer body + offset is formed only for a
  // range within the array.
  if (body == nullptr || !tqjv::InRange(bytes, offset, length)) return nullptr;
  tqjv::Ref<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
  if (!env) return nullptr;
  // One 16-bit unit for each input byte and two to spare, so 10 bytes get room for 12 units. The
  // cast comes before the addition, because a length near 2147483647 would overflow as a signed
  // int.
  const std::size_t units = static_cast<std::size_t>(length) + 2;
  std::unique_ptr<unsigned short[]> out(new (std::nothrow) unsigned short[units]());
  if (!out) return nullptr;
  TQULONG n = TQStrConvOperatingCharsetToUnicode(env.get(), body + offset, static_cast<TQULONG>(length), out.get(),
                                                 static_cast<TQULONG>(units));
  // The count of units sets the string's length, so no terminator is searched for. A conversion
  // that yields no units gives null and not an empty string.
  return n > 0 ? TQMakeJavaString(out.get(), static_cast<TQLONG>(n)) : nullptr;
}
TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_util_TQnative_nativeStringToBytes(HCOM*, Hjava_lang_String* text) {
  CStr t(text);
  // The array holds the bytes before the terminator and not the terminator itself. An empty string
  // gives an empty array, while a null conversion gives null.
  return t.get() != nullptr ? ByteArray(t.get(), std::strlen(t.get())) : nullptr;
}
TQJV_NATIVE(HArrayOfByte*)
com_zivezevivi_util_TQnative_nativeGetValListStringAsBytes(HCOM*, HCOM* list, Hjava_lang_String* key) {
  tqjv::Ref<ITQValList> l = tqjv::Take<ITQValList>(list);
  CStr k(key);
  const char* s = TQGetValListString(l.get(), k.get());
  // Copies the lent bytes as they are stored while l keeps the list alive. No Java string is built
  // on the way, so Java code can decode the bytes itself.
  return s != nullptr ? ByteArray(s, std::strlen(s)) : nullptr;
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_TQnative_nativeSetValListStringFromBytes(HCOM*, HCOM* list, Hjava_lang_String* key,
                                                             HArrayOfByte* value, std::int32_t length) {
  // A missing key, a missing value or a length below 1 returns 0 and leaves the list as it was; a
  // length beyond the array is reported as TQ_E_INVALIDARG instead.
  if (key == nullptr || value == nullptr || length < 1) return 0;
  if (!tqjv::InRange(value, 0, length)) return static_cast<std::int32_t>(TQ_E_INVALIDARG);
  const char* body = TQJavaUnhandArrayOfByte(value);
  if (body == nullptr) return 0;
  // A Java byte array has no terminator but the list call takes a C string without a length, so
  // the copy needs one byte more. A zero byte inside the data ends the value there: the five bytes
  // a, b, 0, c, d are stored as "ab".
  std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
  if (!text) return static_cast<std::int32_t>(TQ_E_OUTOFMEMORY);
  std::memcpy(text.get(), body, static_cast<std::size_t>(length));
  text[static_cast<std::size_t>(length)] = '\0';
  tqjv::Ref<ITQValList> l = tqjv::Take<ITQValList>(list);
  CStr k(key);
  return static_cast<std::int32_t>(TQSetValListString(l.get(), k.get(), text.get()));
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_TQnative_nativeSendBytesToStream(HCOM*, HCOM* stream, HArrayOfByte* bytes, std::int32_t offset,
                                                     std::int32_t length) {
  if (bytes == nullptr || length < 1) return 0;
  if (!tqjv::InRange(bytes, offset, length)) return static_cast<std::int32_t>(TQ_E_INVALIDARG);
  const char* body = TQJavaUnhandArrayOfByte(bytes);
  tqjv::Ref<ITQStream> s = tqjv::Take<ITQStream>(stream);
  if (!s || body == nullptr) return 0;
  // Sends straight from the Java array, as the length is passed along and no terminator is needed;
  // zero bytes inside the range go out like others.
  return static_cast<std::int32_t>(s->Send(0, body + offset, static_cast<TQULONG>(length)));
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_TQnative_nativeSendByteToStream(HCOM*, HCOM* stream, std::int32_t value) {
  tqjv::Ref<ITQStream> s = tqjv::Take<ITQStream>(stream);
  if (!s) return 0;
  // Keeps only the low eight bits of the int, so 65 and 321 both send the byte 65. The local
  // variable gives Send an address to read one byte from.
  const char byte = static_cast<char>(value);
  return static_cast<std::int32_t>(s->Send(0, &byte, 1));
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_TQnative_nativeLogMsgInBytes(HCOM*, HCOM* log, std::int32_t type, std::int32_t messageId,
                                                 HArrayOfByte* text) {
  const char* body = TQJavaUnhandArrayOfByte(text);
  const TQLONG n = TQJavaArrayOfByteSize(text);
  // The length comes from the array itself, as Java code passes none. An empty or missing text
  // writes no log entry and returns 0.
  if (body == nullptr || n <= 0) return 0;
  tqjv::Ref<ITQEventLog> l = tqjv::Take<ITQEventLog>(log);
  if (!l) return 0;
  // WriteLog gets no length, so the bytes are copied to add a terminator, and a zero byte inside
  // the text cuts the message short there.
  std::unique_ptr<char[]> line(new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
  if (!line) return static_cast<std::int32_t>(TQ_E_OUTOFMEMORY);
  std::memcpy(line.get(), body, static_cast<std::size_t>(n));
  line[static_cast<std::size_t>(n)] = '\0';
  return static_cast<std::int32_t>(l->WriteLog(type, static_cast<TQULONG>(messageId), line.get()));
}

// Runs the stub macro over the second part's rows, so each row there needs a function above whose
// name is built from its package, class and method. A native written here without a row gets no
// stub.
TQJV_DEFINE_STUBS(JVBASE_UTIL_PART_NATIVES)
