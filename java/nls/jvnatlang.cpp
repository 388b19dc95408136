// libjvnatlang: the national-language objects of the NLS module for Java
// code.  Each native makes one call of its object's interface and converts
// its arguments and results; the library keeps no state.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "jvnatlang_natives.h"
#include "tqbytes.h"
#include "tqcontext.h"
#include "tqjvframe.h"
#include "tqnls.h"
#include "tqvallist.h"

using HCOM = Hcom_zivezevivi_types_COM;
using HString = Hjava_lang_String;

namespace {

// Used as the buffer size of Text, so it counts the terminating zero: at most 255 characters reach
// Java.
constexpr std::size_t kNameSize = 256;          // preference and environment texts
// Also counts the terminating zero, which leaves room for 1023 characters.
constexpr std::size_t kCharsetNameSize = 1024;  // a converter's charset names

// A C string converted from Java, deleted when it goes.
struct CString {
  // The constructor is explicit so that a Java string is never converted, and memory allocated, by
  // an unnoticed implicit conversion.
  explicit CString(HString* s) : p(TQJavaStringToCString(s)) {}
  // Deleting a null pointer is harmless, so an object made from a null string needs no special
  // case.
  ~CString() { delete[] p; }
  // Copying is forbidden because two objects holding the same pointer would delete it twice.
  CString(const CString&) = delete;
  CString& operator=(const CString&) = delete;
  // Owned by this object. Callees get it for the length of a call and must not delete it.
  char* p;
};

// A text the operation writes into a zeroed buffer of n bytes; a Java string
// on status 0, else null.
template <class I, std::size_t N, class Op>
HString* Text(HCOM* self, Op&& op) {
  // The reference is held to the end of the function, so the object stays in use while its
  // operation runs.
  tqjv::Ref<I> p = tqjv::Take<I>(self);
  // Without the interface the operation is not run at all, so arguments that the operation
  // converts itself are not converted either.
  if (!p) return nullptr;
  // The nothrow form turns a failed allocation into a null result instead of a C++ exception
  // crossing into Java. The trailing parentheses zero the array, so a text shorter than the buffer
  // is terminated even if the operation writes no zero.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[N]());
  if (!buffer) return nullptr;
  // The cast lets operations with different integer return types share one comparison. A failure
  // discards whatever was written, so Java never sees a partial text.
  if (static_cast<TQSTATUS>(op(p.get(), buffer.get(), static_cast<TQULONG>(N))) != TQ_S_OK) return nullptr;
  // If the operation fills all N bytes, this cuts the last one: with N at 256, a text of 256
  // characters or more comes out as 255. Without it, making the string could read past the buffer.
  buffer[N - 1] = '\0';
  return TQMakeJavaString(buffer.get());
}

// A name the operation hands out, owned by the object.
template <class I, class Op>
HString* Name(HCOM* self, Op&& op) {
  // The reference must outlast the making of the Java string below, because the name points into
  // memory that the object owns.
  tqjv::Ref<I> p = tqjv::Take<I>(self);
  if (!p) return nullptr;
  // Starts as null so that an operation which succeeds without setting the name does not leave a
  // wild pointer.
  const char* name = nullptr;
  if (static_cast<TQSTATUS>(op(p.get(), &name)) != TQ_S_OK) return nullptr;
  // The pointer is not deleted here, which is the difference from the texts held in a CString.
  return TQMakeJavaString(name);
}

// A UCS-2 text: the operation fills a zeroed buffer with native 16-bit units;
// Java gets all of it as big-endian bytes.
template <class I, class Op>
HArrayOfByte* Ucs2(HCOM* self, Op&& op) {
  // As in Text, a handle without the interface ends the call with null before any work is done.
  tqjv::Ref<I> p = tqjv::Take<I>(self);
  if (!p) return nullptr;
  // The braces zero the array, so the units after the text are zero and no stack contents reach
  // Java.
  std::array<unsigned char, kJavaUCS2TextSize> units{};
  // The size is passed in bytes, not in units: 256 bytes hold 128 units, including any terminator.
  if (static_cast<TQSTATUS>(op(p.get(), units.data(), static_cast<TQULONG>(units.size()))) != TQ_S_OK) {
    return nullptr;
  }
  // A second array keeps the conversion from reading units it has already rewritten.
  std::array<unsigned char, kJavaUCS2TextSize> bytes{};
  // The step is one unit and the test asks for a whole pair, so the last pass for 256 bytes has i
  // at 254 and reads bytes 254 and 255. An odd size would leave its last byte zero instead of
  // reading past the end.
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    std::uint16_t u;
    // The copy reads the unit in the machine's own byte order and avoids the alignment and
    // aliasing trouble of casting the byte pointer to a 16-bit one.
    std::memcpy(&u, units.data() + i, sizeof u);
    // On a little-endian machine the unit 0x0041 lies in memory as 41 00 and is stored here as 00
    // 41; on a big-endian one the bytes come out unchanged.
    tqbytes::put16(bytes.data() + i, u);
  }
  // The array has the full 256 bytes whatever the length of the text, so the receiver has to find
  // the end by the zero units, not by the array length.
  return TQMakeJavaArrayOfByte(bytes.data(), static_cast<TQLONG>(bytes.size()));
}

// The converter's held remainder (overflow or unconverted input): fetched
// into a buffer of the size the converter asks for, and handed over as the
// bytes it wrote there (the size is an upper bound); null when there is none
// or it cannot be fetched.
template <class SizeOp, class GetOp>
HArrayOfByte* Remainder(HCOM* self, SizeOp&& sizeOf, GetOp&& get) {
  tqjv::Ref<ITQCharsetConverter> p = tqjv::Take<ITQCharsetConverter>(self);
  if (!p) return nullptr;
  // The size is asked for before the fetch because the buffer has to exist first.
  const TQULONG size = sizeOf(p.get());
  // Java array lengths are signed 32-bit ints, so a size above 2147483647 could not be represented
  // and is refused before anything is allocated.
  if (size == 0 || size > static_cast<TQULONG>(std::numeric_limits<std::int32_t>::max())) return nullptr;
  // A failed allocation gives null, the same answer as an empty remainder; a caller that must tell
  // them apart can ask for the size.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]());
  if (!buffer) return nullptr;
  // The full buffer size is passed, so the converter knows how much it may write.
  if (get(p.get(), buffer.get(), size) != TQ_S_OK) return nullptr;
  // This has to be read after the fetch, as it is taken for the number of bytes the fetch wrote.
  // If the converter asked for 8 bytes and wrote 3, Java gets an array of 3. The minimum keeps a
  // larger report from reading past the buffer.
  const TQULONG length = std::min<TQULONG>(p->GetConvertedLength(), size);
  // A fetch that wrote nothing is reported as null, not as an empty array.
  if (length == 0) return nullptr;
  return TQMakeJavaArrayOfByte(buffer.get(), static_cast<TQLONG>(length));
}

// Java bytes are signed while the converter takes unsigned ones; the cast changes the pointer type
// and leaves the bytes as they are.
const unsigned char* Body(HArrayOfByte* a) {
  return reinterpret_cast<const unsigned char*>(TQJavaUnhandArrayOfByte(a));
}

}  // namespace

// ---- com.zivezevivi.nls.CharsetConverter ----------------------------------

// The output size the converter estimates for the first n bytes of src; 0
// without a call when src is null, n is below 1 or beyond the array.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_nls_CharsetConverter_getEstimatedResultBufferSizenative(HCOM* self, HArrayOfByte* src,
                                                                       std::int32_t n) {
  return tqjv::Number<ITQCharsetConverter>(self, [&](ITQCharsetConverter* p) -> std::int32_t {
    // The checks run from left to right: n is known to be at least 1 before the range test, and
    // the array is known to hold n bytes before its body is fetched. With an array of 10 bytes, an
    // n of 11 gives 0. The lower bound also keeps a negative n from becoming a huge unsigned
    // length below.
    if (n < 1 || !tqjv::InRange(src, 0, n) || Body(src) == nullptr) return 0;
    TQULONG size = 0;
    // A refused estimate gives 0 as well, so a caller cannot tell it from invalid arguments.
    if (p->GetEstimatedResultBufferSize(Body(src), static_cast<TQULONG>(n), &size) != TQ_S_OK) return 0;
    return static_cast<std::int32_t>(size);
  });
}

// Converts the first n bytes of src into an output of 4 * n + 1 bytes and
// returns what was converted; what did not fit stays with the converter as
// its overflow.
TQJV_NATIVE(HArrayOfByte*)
com_zivezevivi_nls_CharsetConverter_convertnative(HCOM* self, HArrayOfByte* src, std::int32_t n) {
  tqjv::Ref<ITQCharsetConverter> p = tqjv::Take<ITQCharsetConverter>(self);
  // Invalid arguments give null before the converter is touched, so they do not disturb what it
  // holds from an earlier call.
  if (!p || n < 1 || !tqjv::InRange(src, 0, n) || Body(src) == nullptr) return nullptr;
  // Ten input bytes get 41 output bytes. Widening n before the multiplication matters: 4 times
  // 600000000 is 2400000000, which does not fit a signed 32-bit int.
  const std::size_t size = 4 * static_cast<std::size_t>(n) + 1;
  // This buffer is for the output; the source array is read in place through Body and is not
  // written.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]());
  if (!buffer) return nullptr;
  // The size is computed as size_t and passed as TQULONG. Where TQULONG is the narrower type, a
  // plain cast could wrap to a small number; the minimum passes the largest value instead, which
  // is never more than was allocated.
  const TQULONG dstSize = static_cast<TQULONG>(std::min<std::size_t>(size, std::numeric_limits<TQULONG>::max()));
  // On failure the output is dropped and Java gets null, even if the converter had already written
  // part of it.
  if (p->Convert(Body(src), static_cast<TQULONG>(n), buffer.get(), dstSize) != TQ_S_OK) return nullptr;
  // Read after Convert, since it describes the call just made, and capped so that no more is
  // copied than the converter was allowed to write.
  const TQULONG converted = std::min<TQULONG>(p->GetConvertedLength(), dstSize);
  // A length of 0 is passed on to the array call here, whereas Remainder answers null for it.
  return TQMakeJavaArrayOfByte(buffer.get(), static_cast<TQLONG>(converted));
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_CharsetConverter_getConvertedLengthnative(HCOM* self) {
  // This is the same count that convertnative uses for the length of its array, and Remainder for
  // the length of a fetched remainder.
  return tqjv::Number<ITQCharsetConverter>(self, [](ITQCharsetConverter* p) { return p->GetConvertedLength(); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_CharsetConverter_getConversionOverflowSizenative(HCOM* self) {
  // An upper bound for the overflow: the array from getConversionOverflownative may be shorter.
  return tqjv::Number<ITQCharsetConverter>(self,
                                           [](ITQCharsetConverter* p) { return p->GetConversionOverflowSize(); });
}

TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_nls_CharsetConverter_getConversionOverflownative(HCOM* self) {
  // The two lambdas go together: the first gives the size of the buffer that the second fills, so
  // both must ask about the same remainder.
  return Remainder(
      self, [](ITQCharsetConverter* p) { return p->GetConversionOverflowSize(); },
      [](ITQCharsetConverter* p, unsigned char* b, TQULONG n) { return p->GetConversionOverflow(b, n); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_CharsetConverter_resetnative(HCOM* self) {
  return tqjv::Status<ITQCharsetConverter>(self, [](ITQCharsetConverter* p) { return p->Reset(); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_CharsetConverter_getConversionRemainingSizenative(HCOM* self) {
  // Concerns input that was not converted, whereas the overflow is output that did not fit.
  return tqjv::Number<ITQCharsetConverter>(self,
                                           [](ITQCharsetConverter* p) { return p->GetConversionRemainingSize(); });
}

TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_nls_CharsetConverter_getConversionRemainingnative(HCOM* self) {
  // Same path as the overflow, with the pair of calls for unconverted input. Mixing a size from
  // one pair with a fetch from the other would give a buffer of the wrong size.
  return Remainder(
      self, [](ITQCharsetConverter* p) { return p->GetConversionRemainingSize(); },
      [](ITQCharsetConverter* p, unsigned char* b, TQULONG n) { return p->GetConversionRemaining(b, n); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_CharsetConverter_getFromCharsetNamenative(HCOM* self) {
  // The four charset name natives use the larger buffer; the other texts of this library use
  // kNameSize.
  return Text<ITQCharsetConverter, kCharsetNameSize>(
      self, [](ITQCharsetConverter* p, char* b, TQULONG n) { return p->GetFromCharsetName(b, n); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_CharsetConverter_getToCharsetNamenative(HCOM* self) {
  return Text<ITQCharsetConverter, kCharsetNameSize>(
      self, [](ITQCharsetConverter* p, char* b, TQULONG n) { return p->GetToCharsetName(b, n); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_CharsetConverter_getNormalizedFromCharsetNamenative(HCOM* self) {
  return Text<ITQCharsetConverter, kCharsetNameSize>(
      self, [](ITQCharsetConverter* p, char* b, TQULONG n) { return p->GetNormalizedFromCharsetName(b, n); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_CharsetConverter_getNormalizedToCharsetNamenative(HCOM* self) {
  return Text<ITQCharsetConverter, kCharsetNameSize>(
      self, [](ITQCharsetConverter* p, char* b, TQULONG n) { return p->GetNormalizedToCharsetName(b, n); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_CharsetConverter_statusnative(HCOM* self) {
  // The converter's status is the value asked for here, so it goes through Number, like a length,
  // and not through Status, which carries the outcome of a call.
  return tqjv::Number<ITQCharsetConverter>(self, [](ITQCharsetConverter* p) { return p->Status(); });
}

// ---- com.zivezevivi.nls.AppNLSPreferences ---------------------------------

TQJV_NATIVE(HString*) com_zivezevivi_nls_AppNLSPreferences_getApplicationNamenative(HCOM* self) {
  return Text<ITQAppNLSPreferences, kNameSize>(
      self, [](ITQAppNLSPreferences* p, char* b, TQULONG n) { return p->GetApplicationName(b, n); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_AppNLSPreferences_getDefaultLocalenative(HCOM* self) {
  return Text<ITQAppNLSPreferences, kNameSize>(
      self, [](ITQAppNLSPreferences* p, char* b, TQULONG n) { return p->GetDefaultLocale(b, n); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_AppNLSPreferences_getSupportedLocalesDatanative(HCOM* self) {
  // The Java class named here has to be the one in the return type of this native's descriptor in
  // the table, and the second template argument the interface that the call hands out. Nothing
  // ties the three together at compile time.
  return tqjv::WrapOnSuccess<ITQAppNLSPreferences, ITQValList>(
      self, kJavaValListClass,
      [](ITQAppNLSPreferences* p, ITQValList** o) { return p->GetSupportedLocalesData(o); });
}

// A null locale name is passed on as null.
TQJV_NATIVE(HString*) com_zivezevivi_nls_AppNLSPreferences_getCharsetForLocalenative(HCOM* self, HString* locale) {
  // The locale is captured by reference, which is sound because Text runs the operation before it
  // returns.
  return Text<ITQAppNLSPreferences, kNameSize>(self, [&](ITQAppNLSPreferences* p, char* b, TQULONG n) {
    // Converted inside the operation, so nothing is allocated when the handle has no interface.
    // The copy is deleted as the lambda ends, after the charset has been written to the buffer.
    CString name(locale);
    return p->GetCharsetForLocale(name.p, b, n);
  });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_AppNLSPreferences_getDefaultCharsetnative(HCOM* self) {
  return Text<ITQAppNLSPreferences, kNameSize>(
      self, [](ITQAppNLSPreferences* p, char* b, TQULONG n) { return p->GetDefaultCharset(b, n); });
}

TQJV_NATIVE(bool) com_zivezevivi_nls_AppNLSPreferences_isLocaleBasedGroupingSeperatornative(HCOM* self) {
  // Flag matches the "Z" return type of the descriptor, a Java boolean.
  return tqjv::Flag<ITQAppNLSPreferences>(
      self, [](ITQAppNLSPreferences* p) { return p->IsLocaleBasedGroupingSeperator(); });
}

// ---- com.zivezevivi.nls.Locale --------------------------------------------

TQJV_NATIVE(HString*) com_zivezevivi_nls_Locale_getLanguagenative(HCOM* self) {
  // The locale hands out a pointer to its own text instead of filling a buffer, so the three texts
  // of this class go through Name and have no size limit here.
  return Name<ITQLocale>(self, [](ITQLocale* p, const char** o) { return p->GetLanguage(o); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_Locale_getCountrynative(HCOM* self) {
  return Name<ITQLocale>(self, [](ITQLocale* p, const char** o) { return p->GetCountry(o); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_Locale_getNamenative(HCOM* self) {
  return Name<ITQLocale>(self, [](ITQLocale* p, const char** o) { return p->GetName(o); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_Locale_getLocaleElementsnative(HCOM* self) {
  // The elements come back as an object of their own, whose natives are those of the next section.
  return tqjv::WrapOnSuccess<ITQLocale, ITQLocaleElements>(
      self, kJavaLocaleElementsClass, [](ITQLocale* p, ITQLocaleElements** o) { return p->GetLocaleElements(o); });
}

// ---- com.zivezevivi.nls.LocaleElements ------------------------------------

TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_nls_LocaleElements_getMonthNamenative(HCOM* self, std::int32_t index) {
  // The index goes on as Java gave it, cast to unsigned, so -1 becomes the largest TQULONG. Which
  // indexes are valid is for the interface to say: any status other than TQ_S_OK gives Java null.
  return Ucs2<ITQLocaleElements>(self, [&](ITQLocaleElements* p, unsigned char* b, TQULONG n) {
    return p->GetMonthName(static_cast<TQULONG>(index), b, n);
  });
}

TQJV_NATIVE(HArrayOfByte*)
com_zivezevivi_nls_LocaleElements_getMonthNameAbbnative(HCOM* self, std::int32_t index) {
  // The abbreviated name still comes back as 256 bytes, since Ucs2 does not shorten its result.
  return Ucs2<ITQLocaleElements>(self, [&](ITQLocaleElements* p, unsigned char* b, TQULONG n) {
    return p->GetMonthNameAbb(static_cast<TQULONG>(index), b, n);
  });
}

TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_nls_LocaleElements_getWeekDayNamenative(HCOM* self, std::int32_t index) {
  return Ucs2<ITQLocaleElements>(self, [&](ITQLocaleElements* p, unsigned char* b, TQULONG n) {
    return p->GetWeekDayName(static_cast<TQULONG>(index), b, n);
  });
}

TQJV_NATIVE(HArrayOfByte*)
com_zivezevivi_nls_LocaleElements_getWeekDayNameAbbnative(HCOM* self, std::int32_t index) {
  return Ucs2<ITQLocaleElements>(self, [&](ITQLocaleElements* p, unsigned char* b, TQULONG n) {
    return p->GetWeekDayNameAbb(static_cast<TQULONG>(index), b, n);
  });
}

TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_nls_LocaleElements_getAMStringnative(HCOM* self) {
  // There is no argument to pass on, so this lambda captures nothing, unlike those that take an
  // index.
  return Ucs2<ITQLocaleElements>(
      self, [](ITQLocaleElements* p, unsigned char* b, TQULONG n) { return p->GetAMString(b, n); });
}

TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_nls_LocaleElements_getPMStringnative(HCOM* self) {
  return Ucs2<ITQLocaleElements>(
      self, [](ITQLocaleElements* p, unsigned char* b, TQULONG n) { return p->GetPMString(b, n); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_LocaleElements_getDecimalPointCharnative(HCOM* self) {
  // A single character needs no buffer, so it is returned as an int and not as big-endian bytes.
  return tqjv::Number<ITQLocaleElements>(self, [](ITQLocaleElements* p) { return p->GetDecimalPointChar(); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_LocaleElements_getThousandsSeparatorCharnative(HCOM* self) {
  return tqjv::Number<ITQLocaleElements>(self,
                                         [](ITQLocaleElements* p) { return p->GetThousandsSeparatorChar(); });
}

TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_nls_LocaleElements_getDateFormatnative(HCOM* self, HString* style) {
  // The style is an ordinary C string while the result is UCS-2, so the argument and the result
  // take different conversions.
  return Ucs2<ITQLocaleElements>(self, [&](ITQLocaleElements* p, unsigned char* b, TQULONG n) {
    // A null style reaches the interface as null; it is not replaced by a default here.
    CString s(style);
    return p->GetDateFormat(s.p, b, n);
  });
}

TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_nls_LocaleElements_getTimeFormatnative(HCOM* self, HString* style) {
  return Ucs2<ITQLocaleElements>(self, [&](ITQLocaleElements* p, unsigned char* b, TQULONG n) {
    CString s(style);
    return p->GetTimeFormat(s.p, b, n);
  });
}

TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_nls_LocaleElements_getDateTimeFormatnative(HCOM* self, HString* style) {
  return Ucs2<ITQLocaleElements>(self, [&](ITQLocaleElements* p, unsigned char* b, TQULONG n) {
    CString s(style);
    return p->GetDateTimeFormat(s.p, b, n);
  });
}

// ---- com.zivezevivi.nls.NLSEnvironment ------------------------------------

TQJV_NATIVE(HString*) com_zivezevivi_nls_NLSEnvironment_getOperatingCharsetnative(HCOM* self) {
  // The environment's texts share the 256-byte limit of the preferences, so a charset or locale
  // name longer than 255 characters would not reach Java whole.
  return Text<ITQNLSEnvironment, kNameSize>(
      self, [](ITQNLSEnvironment* p, char* b, TQULONG n) { return p->GetOperatingCharset(b, n); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_NLSEnvironment_getOperatingLocalenative(HCOM* self) {
  return Text<ITQNLSEnvironment, kNameSize>(
      self, [](ITQNLSEnvironment* p, char* b, TQULONG n) { return p->GetOperatingLocale(b, n); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_NLSEnvironment_getPLXCharsetnative(HCOM* self) {
  return Text<ITQNLSEnvironment, kNameSize>(
      self, [](ITQNLSEnvironment* p, char* b, TQULONG n) { return p->GetPLXCharset(b, n); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_NLSEnvironment_getPLXLocalenative(HCOM* self) {
  return Text<ITQNLSEnvironment, kNameSize>(
      self, [](ITQNLSEnvironment* p, char* b, TQULONG n) { return p->GetPLXLocale(b, n); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_NLSEnvironment_setOperatingCharsetnative(HCOM* self, HString* name) {
  return tqjv::Status<ITQNLSEnvironment>(self, [&](ITQNLSEnvironment* p) {
    // The copy lives until the lambda ends. The return value is computed before the destructor
    // runs, so the pointer is valid throughout the call.
    CString n(name);
    return p->SetOperatingCharset(n.p);
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_NLSEnvironment_setOperatingLocalenative(HCOM* self, HString* name) {
  return tqjv::Status<ITQNLSEnvironment>(self, [&](ITQNLSEnvironment* p) {
    CString n(name);
    return p->SetOperatingLocale(n.p);
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_NLSEnvironment_getAppNLSPreferencesnative(HCOM* self) {
  // The class passed here is ApplogicNLSPreferences, as in this native's descriptor, while the
  // natives that work on such an object are registered under AppNLSPreferences.
  return tqjv::WrapOnSuccess<ITQNLSEnvironment, ITQAppNLSPreferences>(
      self, kJavaPreferencesClass,
      [](ITQNLSEnvironment* p, ITQAppNLSPreferences** o) { return p->GetAppNLSPreferences(o); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_nls_NLSEnvironment_initNLSPreferencesForAppnative(HCOM* self, HString* application) {
  return tqjv::Status<ITQNLSEnvironment>(self, [&](ITQNLSEnvironment* p) {
    CString n(application);
    return p->InitNLSPreferencesForApp(n.p);
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_NLSEnvironment_setContextnative(HCOM* self, HCOM* context) {
  return tqjv::Status<ITQNLSEnvironment>(self, [&](ITQNLSEnvironment* p) {
    // The argument is an object handle like self, so its interface is taken in the same way. If
    // there is none, get gives null and the environment is still called, which leaves the decision
    // to it.
    tqjv::Ref<ITQContext> c = tqjv::Take<ITQContext>(context);
    return p->SetContext(c.get());
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_NLSEnvironment_getContextnative(HCOM* self) {
  return tqjv::WrapOnSuccess<ITQNLSEnvironment, ITQContext>(
      self, kJavaNLSContextClass, [](ITQNLSEnvironment* p, ITQContext** o) { return p->GetContext(o); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_NLSEnvironment_getUnicodeToOperatingCharsetConverternative(HCOM* self) {
  // Converts from Unicode to the operating charset. The opposite direction has a native of its
  // own, and both wrap their result in the same Java class, so the class does not show the
  // direction.
  return tqjv::WrapOnSuccess<ITQNLSEnvironment, ITQCharsetConverter>(
      self, kJavaCharsetConverterClass,
      [](ITQNLSEnvironment* p, ITQCharsetConverter** o) { return p->GetUnicodeToOperatingCharsetConverter(o); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_NLSEnvironment_resetNLSEnvironmentnative(HCOM* self) {
  return tqjv::Status<ITQNLSEnvironment>(self, [](ITQNLSEnvironment* p) { return p->ResetNLSEnvironment(); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_NLSEnvironment_getOperatingCharsetToUnicodeConverternative(HCOM* self) {
  return tqjv::WrapOnSuccess<ITQNLSEnvironment, ITQCharsetConverter>(
      self, kJavaCharsetConverterClass,
      [](ITQNLSEnvironment* p, ITQCharsetConverter** o) { return p->GetOperatingCharsetToUnicodeConverter(o); });
}

TQJV_NATIVE(bool) com_zivezevivi_nls_NLSEnvironment_getOperatingCharsetOverridableFlagnative(HCOM* self) {
  return tqjv::Flag<ITQNLSEnvironment>(
      self, [](ITQNLSEnvironment* p) { return p->GetOperatingCharsetOverridableFlag(); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_nls_NLSEnvironment_setOperatingCharsetOverridableFlagnative(HCOM* self, bool flag) {
  // The interface takes a number, so the Java boolean is turned into exactly 1 or 0.
  return tqjv::Status<ITQNLSEnvironment>(
      self, [&](ITQNLSEnvironment* p) { return p->SetOperatingCharsetOverridableFlag(flag ? 1 : 0); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_NLSEnvironment_getLocaleElementsnative(HCOM* self) {
  return tqjv::WrapOnSuccess<ITQNLSEnvironment, ITQLocaleElements>(
      self, kJavaLocaleElementsClass,
      [](ITQNLSEnvironment* p, ITQLocaleElements** o) { return p->GetLocaleElements(o); });
}

TQJV_NATIVE(bool) com_zivezevivi_nls_NLSEnvironment_isOperatingCharsetEqualsISO8859_1native(HCOM* self) {
  return tqjv::Flag<ITQNLSEnvironment>(
      self, [](ITQNLSEnvironment* p) { return p->IsOperatingCharsetEqualsISO8859_1(); });
}

TQJV_NATIVE(HString*) com_zivezevivi_nls_NLSEnvironment_getNormalizedOperatingCharsetnative(HCOM* self) {
  return Text<ITQNLSEnvironment, kNameSize>(
      self, [](ITQNLSEnvironment* p, char* b, TQULONG n) { return p->GetNormalizedOperatingCharset(b, n); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_NLSEnvironment_getOperatingLocaleObjectnative(HCOM* self) {
  // Hands out the locale as an object with its own natives, while getOperatingLocalenative gives
  // its name as a text.
  return tqjv::WrapOnSuccess<ITQNLSEnvironment, ITQLocale>(
      self, kJavaLocaleClass, [](ITQNLSEnvironment* p, ITQLocale** o) { return p->GetOperatingLocaleObject(o); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_nls_NLSEnvironment_setAppNLSPreferencesnative(HCOM* self, HCOM* preferences) {
  return tqjv::Status<ITQNLSEnvironment>(self, [&](ITQNLSEnvironment* p) {
    // The Ref is held across the call below; taking the pointer from a temporary would let the
    // reference end before the call is made.
    tqjv::Ref<ITQAppNLSPreferences> prefs = tqjv::Take<ITQAppNLSPreferences>(preferences);
    return p->SetAppNLSPreferences(prefs.get());
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_NLSEnvironment_getAttributesnative(HCOM* self) {
  return tqjv::WrapOnSuccess<ITQNLSEnvironment, ITQValList>(
      self, kJavaValListClass, [](ITQNLSEnvironment* p, ITQValList** o) { return p->GetAttributes(o); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_nls_NLSEnvironment_setAttributesnative(HCOM* self, HCOM* list) {
  return tqjv::Status<ITQNLSEnvironment>(self, [&](ITQNLSEnvironment* p) {
    // Unlike the object itself, the list may be missing: the call is then made with null.
    tqjv::Ref<ITQValList> l = tqjv::Take<ITQValList>(list);
    return p->SetAttributes(l.get());
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_NLSEnvironment_getAcceptCharsetPreferencesnative(HCOM* self) {
  return tqjv::WrapOnSuccess<ITQNLSEnvironment, ITQValList>(
      self, kJavaValListClass,
      [](ITQNLSEnvironment* p, ITQValList** o) { return p->GetAcceptCharsetPreferences(o); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_nls_NLSEnvironment_getAcceptLanguagePreferencesnative(HCOM* self) {
  return tqjv::WrapOnSuccess<ITQNLSEnvironment, ITQValList>(
      self, kJavaValListClass,
      [](ITQNLSEnvironment* p, ITQValList** o) { return p->GetAcceptLanguagePreferences(o); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_nls_NLSEnvironment_setAcceptLanguagePreferencenative(HCOM* self, HString* text) {
  return tqjv::Status<ITQNLSEnvironment>(self, [&](ITQNLSEnvironment* p) {
    // The setter takes a text, while the matching getter hands out a ValList, so a value set here
    // does not come back in the same form.
    CString t(text);
    return p->SetAcceptLanguagePreference(t.p);
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_nls_NLSEnvironment_setAcceptCharsetPreferencenative(HCOM* self, HString* text) {
  return tqjv::Status<ITQNLSEnvironment>(self, [&](ITQNLSEnvironment* p) {
    CString t(text);
    return p->SetAcceptCharsetPreference(t.p);
  });
}

// This expands the combined table, so the functions of all five classes above must be defined
// under the names its rows give.
TQJV_DEFINE_STUBS(JVNATLANG_NATIVES)
