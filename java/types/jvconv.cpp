// The frame's conversions of strings, arrays and records.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "tqjvframe.h"

namespace {

constexpr const char* kString = "java/lang/String";
// Longest array the machine makes.
constexpr TQULONG kMaxArray = static_cast<TQULONG>(INT32_MAX >> 5);

bool ClearPending(execenv* ee) {
  if (!exceptionOccurred(ee)) return false;
  exceptionClear(ee);
  return true;
}

// The calling thread's environment in international mode, released when
// the holder goes.
class ThreadEnv {
 public:
  ThreadEnv() : international_(TQIsInternational() != 0) {
    if (international_) env_.reset(TQGetThreadNLSEnvironment());
  }
  ThreadEnv(const ThreadEnv&) = delete;
  ThreadEnv& operator=(const ThreadEnv&) = delete;

  // Outside international mode, or with an ISO-8859-1 operating charset:
  // one byte for each character.
  bool Plain() const { return !international_ || (env_ && env_->IsOperatingCharsetEqualsISO8859_1() != 0); }
  ITQNLSEnvironment* get() const { return env_.get(); }

 private:
  bool international_;
  TQComPtr<ITQNLSEnvironment> env_;
};

// The low bytes of n characters, '?' for one without a byte of its own
// (U+0000 or above U+00FF).  Four characters or more go eight or sixteen at
// a time; a rest shorter than that is done again by a last, overlapping
// load that ends at the last character (keys and names are short, so their
// rest matters as much as their body).
[[gnu::always_inline]] inline void Narrow(const unicode* in, char* out, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 4) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i top = _mm_set1_epi16(0xFE);
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i zero = _mm_setzero_si128();
    const __m128i mark = _mm_set1_epi16('?');
    // Eight characters to eight 16-bit lanes, each below 256.  A character
    // has its byte when c - 1 (unsigned) is at most 0xFE.
    auto lanes = [&](__m128i a) {
      __m128i good = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(a, one), top), zero);
      return _mm_or_si128(_mm_and_si128(good, _mm_and_si128(a, low)), _mm_andnot_si128(good, mark));
    };
    auto load = [](const unicode* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    if (n >= 16) {
      auto sixteen = [&](std::size_t at) {
        __m128i r = _mm_packus_epi16(lanes(load(in + at)), lanes(load(in + at + 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), r);
      };
      std::size_t i = 0;
      for (; i + 16 <= n; i += 16) sixteen(i);
      if (i < n) sixteen(n - 16);
      return;
    }
    if (n >= 8) {
      __m128i r = _mm_packus_epi16(lanes(load(in)), lanes(load(in + n - 8)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n - 8), _mm_unpackhi_epi64(r, r));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), r);
      return;
    }
    __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + n - 4)));
    __m128i r = _mm_packus_epi16(lanes(a), zero);
    const std::int32_t first = _mm_cvtsi128_si32(r);
    const std::int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(r, 4));
    std::memcpy(out + n - 4, &last, 4);
    std::memcpy(out, &first, 4);
    return;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    unicode c = in[i];
    out[i] = static_cast<unicode>(c - 1) < 0xFF ? static_cast<char>(c) : '?';
  }
}

// One byte for each character.  A character that has no byte of its own
// (above U+00FF, or U+0000, which would end the string early) becomes '?',
// so that no character can turn into a separator such as '\' or '/'.  The
// bytes go to buf when they fit its size, else to a new string.
[[gnu::always_inline]] inline char* PlainCopy(Hjava_lang_String* s, char* buf = nullptr, std::size_t size = 0) {
  std::u16string_view chars = nmi::StringView(s);
  const std::size_t n = chars.size();
  char* out = buf != nullptr && n < size ? buf : new (std::nothrow) char[n + 1];
  if (out == nullptr) return nullptr;
  Narrow(reinterpret_cast<const unicode*>(chars.data()), out, n);
  out[n] = '\0';
  return out;
}

// Through the environment's Unicode-to-operating-charset conversion; null
// when it fails.
char* ThroughEnvironment(ITQNLSEnvironment* env, Hjava_lang_String* s, bool* noMemory) {
  int n = javaStringLength(s);
  if (n <= 0) {
    char* out = new (std::nothrow) char[1];
    if (out == nullptr)
      *noMemory = true;
    else
      out[0] = '\0';
    return out;
  }
  // A short string's characters are copied on the stack.
  constexpr int kOnStack = 256;
  unsigned short stack[kOnStack + 1];
  std::unique_ptr<unsigned short[]> heap;
  if (n > kOnStack) {
    heap.reset(new (std::nothrow) unsigned short[static_cast<std::size_t>(n) + 1]);
    if (!heap) {
      *noMemory = true;
      return nullptr;
    }
  }
  unsigned short* units = heap ? heap.get() : stack;
  javaString2unicode(s, reinterpret_cast<unicode*>(units), n);
  // The result is read up to its first NUL, so a U+0000 would cut it there
  // ("evil.jsp\0.txt" naming "evil.jsp"): it becomes '?' as on the plain path.
  for (int i = 0; i < n; ++i) {
    if (units[i] == 0) units[i] = '?';
  }
  units[n] = 0;
  char* out = nullptr;
  TQSTATUS st = TQConvertUnicodeToOperatingCharset(env, units, static_cast<TQULONG>(n), &out);
  if (st == TQ_S_OK && out != nullptr) return out;
  delete[] out;
  return nullptr;
}

// The machine's default encoding (String.getBytes()); null when it raises or
// gives no bytes.
char* ThroughGetBytes(Hjava_lang_String* s) {
  execenv* ee = EE();
  auto* bytes = reinterpret_cast<HArrayOfByte*>(execute_java_dynamic_method(ee, s, "getBytes", "()[B"));
  if (ClearPending(ee) || bytes == nullptr || bytes->obj == nullptr) return nullptr;
  std::int32_t n = obj_length(bytes);
  char* out = new (std::nothrow) char[static_cast<std::size_t>(n) + 1];
  if (out == nullptr) return nullptr;
  if (n > 0) std::memcpy(out, unhand(bytes)->body, static_cast<std::size_t>(n));
  // A zero byte would end the string early: '?' as on the plain path.
  for (std::int32_t i = 0; i < n; ++i) {
    if (out[i] == '\0') out[i] = '?';
  }
  out[n] = '\0';
  return out;
}

Hjava_lang_String* NewStringFrom(const char* signature, Hjava_lang_Object* array) {
  execenv* ee = EE();
  Hjava_lang_Object* h = execute_java_constructor(ee, kString, nullptr, signature, array);
  if (ClearPending(ee)) return nullptr;
  return static_cast<Hjava_lang_String*>(h);
}

HArrayOfChar* CharArray(const unsigned short* units, std::size_t count) {
  if (count > kMaxArray) return nullptr;
  auto* a = reinterpret_cast<HArrayOfChar*>(nmi::NewArrayOf(T_CHAR, static_cast<int>(count), units));
  if (a == nullptr || a->obj == nullptr) return nullptr;
  return a;
}

// Through the environment's operating-charset-to-Unicode conversion; null
// when it fails or gives nothing.
Hjava_lang_String* FromEnvironment(ITQNLSEnvironment* env, const char* s) {
  if (s[0] == '\0') {
    execenv* ee = EE();
    Hjava_lang_Object* h = execute_java_constructor(ee, kString, nullptr, "()");
    if (ClearPending(ee)) return nullptr;
    return static_cast<Hjava_lang_String*>(h);
  }
  unsigned short* units = nullptr;
  TQULONG count = 0;
  TQSTATUS st = TQConvertOperatingCharsetToUnicode(env, s, &units, &count);
  Hjava_lang_String* out = nullptr;
  if (st == TQ_S_OK && units != nullptr && count > 0) {
    if (HArrayOfChar* a = CharArray(units, count)) out = NewStringFrom("([C)", a);
  }
  delete[] units;
  return out;
}

// The machine's default encoding (String(byte[])), then one character for
// each byte.
Hjava_lang_String* FromDefaultEncoding(const char* s) {
  std::size_t n = std::strlen(s);
  int len = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  if (n <= kMaxArray) {
    auto* a = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, static_cast<int>(n)));
    if (a != nullptr && a->obj != nullptr) {
      if (n != 0) std::memcpy(unhand(a)->body, s, n);
      if (Hjava_lang_String* h = NewStringFrom("([B)", a)) return h;
    }
  }
  return makeJavaString(s, len);
}

template <class R>
R* NewRecord() {
  return new (std::nothrow) R{};
}

// A new object of a data class made with "()", or null (exception cleared).
template <class H>
H* Construct(const char* cls) {
  execenv* ee = EE();
  Hjava_lang_Object* h = execute_java_constructor(ee, cls, nullptr, "()");
  if (ClearPending(ee)) return nullptr;
  return static_cast<H*>(h);
}

// Copies n words between a record and the `int` fields of a data class.
template <class H, class R, std::size_t N>
R* GetWords(H* h) {
  if (h == nullptr || h->obj == nullptr) return nullptr;
  R* r = NewRecord<R>();
  if (r == nullptr) return nullptr;
  for (std::size_t i = 0; i < N; ++i) r->words[i] = static_cast<TQULONG>(unhand(h)->words[i]);
  return r;
}

template <class H, class R, std::size_t N>
H* MakeWords(const R* r, const char* cls) {
  if (r == nullptr) return nullptr;
  H* h = Construct<H>(cls);
  if (h != nullptr && h->obj != nullptr) {
    for (std::size_t i = 0; i < N; ++i) unhand(h)->words[i] = static_cast<std::int32_t>(r->words[i]);
  }
  return h;
}

}  // namespace

// ---- Strings -------------------------------------------------------------------

char* TQJavaStringToCString(Hjava_lang_String* s) { return TQJavaStringToCStringIn(s, nullptr, 0); }

namespace {

// TQJavaStringToCStringIn in international mode.
[[gnu::noinline]] char* InternationalCopy(Hjava_lang_String* s, char* buf, std::size_t size) {
  ThreadEnv env;
  if (env.Plain()) return PlainCopy(s, buf, size);
  if (env.get() != nullptr) {
    bool noMemory = false;
    if (char* out = ThroughEnvironment(env.get(), s, &noMemory)) return out;
    if (noMemory) return nullptr;
  }
  if (char* out = ThroughGetBytes(s)) return out;
  return PlainCopy(s, buf, size);
}

}  // namespace

char* tqjv::PlainCString(Hjava_lang_String* s, char* buf, std::size_t size) {
  if (s == nullptr || s->obj == nullptr) return nullptr;
  return PlainCopy(s, buf, size);
}

char* TQJavaStringToCStringIn(Hjava_lang_String* s, char* buf, std::size_t size) {
  if (s == nullptr || s->obj == nullptr) return nullptr;
  // Outside international mode no environment is taken.
  if (TQIsInternational() == 0) return PlainCopy(s, buf, size);
  return InternationalCopy(s, buf, size);
}

namespace {

// One character for each byte.
Hjava_lang_String* PlainString(const char* s) {
  std::size_t n = std::strlen(s);
  return makeJavaString(s, n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n));
}

// TQMakeJavaString in international mode.
[[gnu::noinline]] Hjava_lang_String* InternationalString(const char* s) {
  ThreadEnv env;
  if (env.Plain()) return PlainString(s);
  if (env.get() != nullptr) {
    if (Hjava_lang_String* h = FromEnvironment(env.get(), s)) return h;
  }
  return FromDefaultEncoding(s);
}

}  // namespace

Hjava_lang_String* TQMakeJavaString(const char* s) {
  if (s == nullptr) return nullptr;
  // Outside international mode no environment is taken.
  if (TQIsInternational() == 0) return PlainString(s);
  return InternationalString(s);
}

Hjava_lang_String* tqjv::PlainJavaString(const char* s) { return s != nullptr ? PlainString(s) : nullptr; }

Hjava_lang_String* TQMakeJavaString(const unsigned short* chars, TQLONG count) {
  if (chars == nullptr || count < 0) return nullptr;
  HArrayOfChar* a = CharArray(chars, static_cast<std::size_t>(count));
  if (a == nullptr) return nullptr;
  return NewStringFrom("([C)", a);
}

char** TQJavaStringArrayToCStringArray(HArrayOfString* a) {
  if (a == nullptr || a->obj == nullptr) return nullptr;
  std::int32_t n = obj_length(a);
  char** out = new (std::nothrow) char*[static_cast<std::size_t>(n) + 1];
  if (out == nullptr) return nullptr;
  for (std::int32_t i = 0; i < n; ++i) out[i] = TQJavaStringToCString(unhand(a)->body[i]);
  out[n] = nullptr;  // not part of the result; keeps a zero-length array non-empty
  return out;
}

HArrayOfString* TQMakeJavaStringArray(const char** strings) {
  if (strings == nullptr) return nullptr;
  std::size_t n = 0;
  while (strings[n] != nullptr) ++n;
  if (n + 1 > kMaxArray) return nullptr;
  auto* a = reinterpret_cast<HArrayOfString*>(ArrayAlloc(T_CLASS, static_cast<int>(n + 1)));
  if (a == nullptr || a->obj == nullptr) return nullptr;
  for (std::size_t i = 0; i < n; ++i) unhand(a)->body[i] = TQMakeJavaString(strings[i]);
  unhand(a)->body[n] = nullptr;
  return a;
}

// ---- Byte arrays -------------------------------------------------------------------

char* TQJavaUnhandArrayOfByte(HArrayOfByte* a) {
  if (a == nullptr || a->obj == nullptr) return nullptr;
  return unhand(a)->body;
}

void TQJavaUnhandArrayOfByteAndAssign(HArrayOfByte* a, const void* src, TQLONG n) {
  if (a == nullptr || a->obj == nullptr || src == nullptr || n < 0 || n > obj_length(a)) return;
  if (n > 0) std::memcpy(unhand(a)->body, src, static_cast<std::size_t>(n));
}

TQLONG TQJavaArrayOfByteSize(HArrayOfByte* a) {
  if (a == nullptr || a->obj == nullptr) return 0;
  return obj_length(a);
}

HArrayOfByte* TQMakeJavaArrayOfByte(const void* src, TQLONG n) {
  if (n < 0) return nullptr;
  return reinterpret_cast<HArrayOfByte*>(nmi::NewArrayOf(T_BYTE, n, src));
}

// ---- Records -------------------------------------------------------------------------

GUID* TQJavaGetGUID(Hcom_zivezevivi_types_GUID* h) {
  if (h == nullptr || h->obj == nullptr) return nullptr;
  HArrayOfByte* last = unhand(h)->data4;
  // The last eight bytes must be there.
  if (last == nullptr || last->obj == nullptr || obj_length(last) < 8) return nullptr;
  GUID* g = NewRecord<GUID>();
  if (g == nullptr) return nullptr;
  g->Data1 = static_cast<std::uint32_t>(unhand(h)->data1);
  g->Data2 = static_cast<std::uint16_t>(unhand(h)->data2);
  g->Data3 = static_cast<std::uint16_t>(unhand(h)->data3);
  std::memcpy(g->Data4, unhand(last)->body, 8);
  return g;
}

Hcom_zivezevivi_types_GUID* TQMakeJavaGUID(const GUID* g) {
  if (g == nullptr) return nullptr;
  auto* h = Construct<Hcom_zivezevivi_types_GUID>(kTQJavaGUIDClass);
  if (h == nullptr || h->obj == nullptr) return h;
  unhand(h)->data1 = static_cast<std::int32_t>(g->Data1);
  unhand(h)->data2 = g->Data2;
  unhand(h)->data3 = g->Data3;
  HArrayOfByte* last = unhand(h)->data4;
  if (last != nullptr && last->obj != nullptr && obj_length(last) >= 8)
    std::memcpy(unhand(last)->body, g->Data4, 8);
  return h;
}

tagTQRequestID* TQJavaGetTQRequestID(Hcom_zivezevivi_types_TQRequestID* h) {
  return GetWords<Hcom_zivezevivi_types_TQRequestID, tagTQRequestID, 2>(h);
}
tagTQMessageHdr* TQJavaGetTQMessageHdr(Hcom_zivezevivi_types_TQMessageHdr* h) {
  return GetWords<Hcom_zivezevivi_types_TQMessageHdr, tagTQMessageHdr, 4>(h);
}
tagTQDate* TQJavaGetTQDate(Hcom_zivezevivi_types_TQDate* h) {
  return GetWords<Hcom_zivezevivi_types_TQDate, tagTQDate, 3>(h);
}
tagTQTime* TQJavaGetTQTime(Hcom_zivezevivi_types_TQTime* h) {
  return GetWords<Hcom_zivezevivi_types_TQTime, tagTQTime, 3>(h);
}
tagTQTimestamp* TQJavaGetTQTimestamp(Hcom_zivezevivi_types_TQTimestamp* h) {
  return GetWords<Hcom_zivezevivi_types_TQTimestamp, tagTQTimestamp, 7>(h);
}

Hcom_zivezevivi_types_TQRequestID* TQMakeJavaTQRequestID(const tagTQRequestID* r) {
  return MakeWords<Hcom_zivezevivi_types_TQRequestID, tagTQRequestID, 2>(r, kTQJavaRequestIDClass);
}
Hcom_zivezevivi_types_TQMessageHdr* TQMakeJavaTQMessageHdr(const tagTQMessageHdr* r) {
  return MakeWords<Hcom_zivezevivi_types_TQMessageHdr, tagTQMessageHdr, 4>(r, kTQJavaMessageHdrClass);
}
Hcom_zivezevivi_types_TQDate* TQMakeJavaTQDate(const tagTQDate* r) {
  return MakeWords<Hcom_zivezevivi_types_TQDate, tagTQDate, 3>(r, kTQJavaDateClass);
}
Hcom_zivezevivi_types_TQTime* TQMakeJavaTQTime(const tagTQTime* r) {
  return MakeWords<Hcom_zivezevivi_types_TQTime, tagTQTime, 3>(r, kTQJavaTimeClass);
}
Hcom_zivezevivi_types_TQTimestamp* TQMakeJavaTQTimestamp(const tagTQTimestamp* r) {
  return MakeWords<Hcom_zivezevivi_types_TQTimestamp, tagTQTimestamp, 7>(r, kTQJavaTimestampClass);
}

tagTQDATETIME* TQJavaGetTQDATETIME(Hcom_zivezevivi_types_TQDATETIME* h) {
  if (h == nullptr || h->obj == nullptr) return nullptr;
  auto* r = NewRecord<tagTQDATETIME>();
  if (r == nullptr) return nullptr;
  const std::int32_t* f = unhand(h)->fields;
  r->year = static_cast<TQSHORT>(f[0]);
  r->month = static_cast<TQUSHORT>(f[1]);
  r->day = static_cast<TQUSHORT>(f[2]);
  r->hour = static_cast<TQUSHORT>(f[3]);
  r->minute = static_cast<TQUSHORT>(f[4]);
  r->second = static_cast<TQUSHORT>(f[5]);
  r->milliseconds = static_cast<TQUSHORT>(f[6]);
  r->reserved = static_cast<TQUSHORT>(f[7]);
  return r;
}

Hcom_zivezevivi_types_TQDATETIME* TQMakeJavaTQDATETIME(const tagTQDATETIME* r) {
  if (r == nullptr) return nullptr;
  auto* h = Construct<Hcom_zivezevivi_types_TQDATETIME>(kTQJavaDATETIMEClass);
  if (h == nullptr || h->obj == nullptr) return h;
  std::int32_t* f = unhand(h)->fields;
  f[0] = r->year;  // sign-extended
  f[1] = r->month;
  f[2] = r->day;
  f[3] = r->hour;
  f[4] = r->minute;
  f[5] = r->second;
  f[6] = r->milliseconds;
  f[7] = r->reserved;
  return h;
}

Hcom_zivezevivi_types_TQGlobalTid* TQMakeJavaTQGlobalTid(const tagTQGlobalTid* r) {
  if (r == nullptr) return nullptr;
  auto* h = Construct<Hcom_zivezevivi_types_TQGlobalTid>(kTQJavaGlobalTidClass);
  if (h == nullptr || h->obj == nullptr) return h;
  unhand(h)->count = static_cast<std::int32_t>(r->count);
  HArrayOfByte* a = r->count <= kMaxArray
                        ? reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, static_cast<int>(r->count)))
                        : nullptr;
  unhand(h)->data = a;
  if (a != nullptr && a->obj != nullptr && static_cast<std::int64_t>(r->count) <= obj_length(a) && r->count > 0) {
    std::memcpy(unhand(a)->body, r->data, r->count);
  }
  return h;
}
