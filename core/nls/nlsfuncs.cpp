// The exported NLS functions over the thread's environment, the NLS module
// of a context and charset converters.
//
// Converters see UCS-2 as big-endian bytes ("ISO-10646-UCS-2"); the UCS-2
// arrays of these functions are native 16-bit units.  The functions below
// turn one into the other at that edge.
//
// Every whole-text conversion resets its converter first (a pooled or
// cached converter may still hold the end of an earlier stream), leaves
// room for its terminator when it calls Convert, and trusts the result only
// when the converter reports the conversion complete (Status() 1):
// Convert's own result is 0 even when the conversion failed.
#include "nlsfuncs.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "nlslib.h"
#include "tqbytes.h"
#include "tqobject.h"
#include "tqstatus.h"
#include "tqucs.h"

namespace {

// Thread-environment operations that have no fixed answer when the server
// is not INTERNATIONAL.
constexpr TQSTATUS kNotInternational = 0x80240001u;
constexpr TQULONG kConverterDone = 1;
constexpr TQULONG kConverterPartial = 2;
constexpr std::uint64_t kConvertMax = 0x7FFFFFFFu;  // the longest buffer Convert takes

constexpr const char* kFixedLocale = "en_US";
constexpr const char* kFixedCharset = "ISO_8859-1:1987";

constexpr const char* kNoEnvNL = "Unable to get NLS environment details !!\n";
constexpr const char* kNoEnvSP = "Unable to get NLS environment details !! ";
constexpr const char* kNoEnvStars = "*********Unable to get NLS environment details !! ";
constexpr const char* kNoPrefs = "Unable to get applogic preferences !!\n";
constexpr const char* kNoModule = "Unable to get NLSModule FROM context \n";
constexpr const char* kNoConverter = "Unable to get charset converter from nls env !!\n";
constexpr const char* kConvFailed = "Conversion failed !!\n";
constexpr const char* kZeroLength = "GetConvertedLength returned 0 !\n";

using EnvPtr = TQComPtr<ITQNLSEnvironment>;
using ModPtr = TQComPtr<ITQModuleNLS>;
using ConvPtr = TQComPtr<ITQCharsetConverter>;

void Say(const char* text) { std::fputs(text, stderr); }

// The fixed answer: at most size bytes of text, the buffer's last byte NUL.
void CopyFixed(const char* text, char* buf, TQULONG size) {
  std::strncpy(buf, text, size);
  buf[size - 1] = '\0';
}

// ---- thread-environment getters and setters -------------------------------

TQSTATUS TextFromEnv(char* buf, TQULONG size, const char* fixed, const char* message,
                     TQSTATUS (ITQNLSEnvironment::*op)(char*, TQULONG)) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  if (!TQIsInternational()) {
    CopyFixed(fixed, buf, size);
    return TQ_S_OK;
  }
  EnvPtr env(TQGetThreadNLSEnvironment());
  if (!env) {
    Say(message);
    return TQ_E_FAIL;
  }
  return (env.get()->*op)(buf, size);
}

TQSTATUS ListFromEnv(ITQValList** out, TQSTATUS (ITQNLSEnvironment::*op)(ITQValList**)) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!TQIsInternational()) return kNotInternational;
  EnvPtr env(TQGetThreadNLSEnvironment());
  if (!env) {
    Say(kNoEnvNL);
    return TQ_E_FAIL;
  }
  return (env.get()->*op)(out);
}

// The thread environment's preferences with a reference, or null after the
// message.
ITQAppNLSPreferences* PrefsOf(ITQNLSEnvironment* env) {
  TQComPtr<ITQAppNLSPreferences> prefs;
  if (env->GetAppNLSPreferences(prefs.put()) != TQ_S_OK || !prefs) {
    Say(kNoPrefs);
    return nullptr;
  }
  return prefs.detach();
}

TQSTATUS SetOnEnv(const char* name, const char* message, TQSTATUS (ITQNLSEnvironment::*op)(const char*)) {
  if (name == nullptr) return TQ_E_INVALIDARG;
  if (!TQIsInternational()) return kNotInternational;
  EnvPtr env(TQGetThreadNLSEnvironment());
  if (!env) {
    Say(message);
    return TQ_E_FAIL;
  }
  return (env.get()->*op)(name);
}

// ---- the NLS module of a context ------------------------------------------

// The NLS module of ctx, or of the thread environment's context when ctx
// is null; null after the matching message when there is none.
ITQModuleNLS* ModuleOf(ITQContext* ctx, const char* noContext) {
  TQComPtr<ITQContext> held;
  if (ctx == nullptr) {
    EnvPtr env(TQGetThreadNLSEnvironment());
    if (env && env->GetContext(held.put()) != TQ_S_OK) held.reset();
    if (!held) {
      Say(noContext);
      return nullptr;
    }
    ctx = held.get();
  }
  ITQModuleNLS* mod = TQGetNLSModule(ctx);
  if (mod == nullptr) Say(kNoModule);
  return mod;
}

// ---- conversion helpers -----------------------------------------------------

// n native units as big-endian bytes: in the object itself for a short
// text, else in a buffer of its own; get() is null when that cannot be had.
class BigEndianCopy {
 public:
  BigEndianCopy(const unsigned short* units, std::size_t n) {
    bytes_ = n <= kInline ? inline_ : new (std::nothrow) unsigned char[n == 0 ? 1 : 2 * n];
    if (bytes_ == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) tqbytes::put16(bytes_ + 2 * i, units[i]);
  }
  ~BigEndianCopy() {
    if (bytes_ != inline_) delete[] bytes_;
  }
  BigEndianCopy(const BigEndianCopy&) = delete;
  BigEndianCopy& operator=(const BigEndianCopy&) = delete;
  const unsigned char* get() const { return bytes_; }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  static constexpr std::size_t kInline = 256;  // units
  unsigned char inline_[2 * kInline];
  unsigned char* bytes_;
};

// Turns the first n units of buf, written as big-endian bytes, into native
// units in place.
void NativeInPlace(unsigned short* buf, std::size_t n) {
  auto* bytes = reinterpret_cast<unsigned char*>(buf);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned short unit = tqbytes::get16(bytes + 2 * i);
    buf[i] = unit;
  }
}

// One whole-text conversion: true when the converter took all of src and
// completed; *written gets the bytes it wrote (at most dstLen).
bool RunWhole(ITQCharsetConverter* conv, const unsigned char* src, std::uint64_t srcLen, unsigned char* dst,
              std::uint64_t dstLen, TQULONG* written) {
  *written = 0;
  if (srcLen == 0 || dstLen == 0 || srcLen > kConvertMax) return false;
  dstLen = std::min(dstLen, kConvertMax);
  conv->Reset();
  if (conv->Convert(src, static_cast<TQULONG>(srcLen), dst, static_cast<TQULONG>(dstLen)) != TQ_S_OK) return false;
  if (conv->Status() != kConverterDone) return false;
  const TQULONG n = conv->GetConvertedLength();
  if (n > dstLen) return false;
  *written = n;
  return true;
}

// The converter's estimate for src, or 0.
std::uint64_t Estimate(ITQCharsetConverter* conv, const unsigned char* src, std::uint64_t srcLen) {
  if (srcLen == 0 || srcLen > kConvertMax) return 0;
  TQULONG est = 0;
  if (conv->GetEstimatedResultBufferSize(src, static_cast<TQULONG>(srcLen), &est) != TQ_S_OK) return 0;
  return est;
}

ITQCharsetConverter* ToUnicodeConverter(ITQNLSEnvironment* env) {
  ITQCharsetConverter* conv = nullptr;
  if (env == nullptr || env->GetOperatingCharsetToUnicodeConverter(&conv) != TQ_S_OK) return nullptr;
  return conv;
}

ITQCharsetConverter* FromUnicodeConverter(ITQNLSEnvironment* env) {
  ITQCharsetConverter* conv = nullptr;
  if (env == nullptr || env->GetUnicodeToOperatingCharsetConverter(&conv) != TQ_S_OK) return nullptr;
  return conv;
}

// Operating charset to units through the environment's converter, into out
// (outUnits units including the terminator).  False when it cannot.
bool OpToUnicode(ITQNLSEnvironment* env, const char* in, TQULONG inLength, unsigned short* out, TQULONG outUnits,
                 TQULONG* units) {
  *units = 0;
  if (outUnits < 2) return false;
  ConvPtr conv(ToUnicodeConverter(env));
  if (!conv) return false;
  // One unit is kept for the terminator; Convert fills whole units only.
  const std::uint64_t room = std::min<std::uint64_t>(2ull * (outUnits - 1), kConvertMax - 1);
  TQULONG n = 0;
  if (!RunWhole(conv.get(), reinterpret_cast<const unsigned char*>(in), inLength,
                reinterpret_cast<unsigned char*>(out), room, &n))
    return false;
  if ((n & 1) != 0) reinterpret_cast<unsigned char*>(out)[n++] = 0;
  NativeInPlace(out, n / 2);
  out[n / 2] = 0;
  *units = n / 2;
  return true;
}

TQULONG Widen(const char* in, TQULONG inLength, unsigned short* out, TQULONG outUnits) {
  const TQULONG m = outUnits > inLength ? inLength : outUnits - 1;
  for (TQULONG i = 0; i < m; ++i) out[i] = static_cast<unsigned char>(in[i]);
  out[m] = 0;
  return m;
}

TQULONG Narrow(const unsigned short* in, TQULONG inUnits, char* out, TQULONG outSize) {
  const TQULONG m = outSize > inUnits ? inUnits : outSize - 1;
  for (TQULONG i = 0; i < m; ++i) out[i] = static_cast<char>(in[i] & 0xFF);
  out[m] = '\0';
  return m;
}

// Units to the operating charset with conv into out (outSize bytes
// including the terminator).  False when it cannot.
bool UnicodeToOp(ITQCharsetConverter* conv, const unsigned short* in, TQULONG inUnits, char* out,
                 std::uint64_t outSize, TQULONG* written) {
  *written = 0;
  if (outSize < 2 || inUnits == 0) return false;
  BigEndianCopy be(in, inUnits);
  if (!be) return false;
  TQULONG n = 0;
  if (!RunWhole(conv, be.get(), 2ull * inUnits, reinterpret_cast<unsigned char*>(out), outSize - 1, &n))
    return false;
  out[n] = '\0';
  *written = n;
  return true;
}

// The buffer size that holds n units in the operating charset of conv (at
// least `floor`), terminator included.
std::uint64_t SizeFor(ITQCharsetConverter* conv, const unsigned short* in, TQULONG n, std::uint64_t floor) {
  if (conv == nullptr || n == 0) return floor;
  BigEndianCopy be(in, n);
  if (!be) return floor;
  return std::max(floor, Estimate(conv, be.get(), 2ull * n) + 1);
}

// Units to the operating charset in a new buffer sized for them; null when
// the converter cannot do it.
char* UnicodeToOpAlloc(ITQCharsetConverter* conv, const unsigned short* in, TQULONG n, TQULONG* len) {
  const std::uint64_t size = SizeFor(conv, in, n, 3ull * n + 3);
  if (size > kConvertMax) return nullptr;
  auto* buf = new (std::nothrow) char[size];
  if (buf == nullptr) return nullptr;
  if (!UnicodeToOp(conv, in, n, buf, size, len)) {
    delete[] buf;
    return nullptr;
  }
  return buf;
}

void CaseBytes(char* s, int (*change)(int)) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(change(static_cast<unsigned char>(*s)));
}

bool HasHighBytes(const char* s) {
  for (; *s != '\0'; ++s)
    if ((static_cast<unsigned char>(*s) & 0x80) != 0) return true;
  return false;
}

bool IsHighSurrogate(unsigned short u) { return u >= 0xD800 && u <= 0xDBFF; }

// Changes the case of s through the thread environment; false when it
// cannot (s is then unchanged).
bool CaseThroughUnicode(char* s, void (*change)(unsigned short*)) {
  EnvPtr env(TQGetThreadNLSEnvironment());
  if (!env) return false;
  const std::size_t len = std::strlen(s);
  if (len + 5 > kConvertMax / 2) return false;
  std::unique_ptr<unsigned short[]> ucs(new (std::nothrow) unsigned short[len + 5]);
  if (!ucs) return false;
  TQULONG n = 0;
  if (!OpToUnicode(env.get(), s, static_cast<TQULONG>(len), ucs.get(), static_cast<TQULONG>(len + 2), &n) ||
      n == 0)
    return false;
  ConvPtr conv(FromUnicodeConverter(env.get()));
  if (!conv) return false;
  TQULONG m = 0;
  std::unique_ptr<char[]> back(UnicodeToOpAlloc(conv.get(), ucs.get(), n, &m));
  // Bytes the converter replaced (invalid or unmapped in the operating
  // charset) would be lost: such text is changed byte by byte.
  if (!back || m != len || std::memcmp(back.get(), s, len) != 0) return false;
  change(ucs.get());
  back.reset(UnicodeToOpAlloc(conv.get(), ucs.get(), n, &m));
  if (!back) return false;
  if (m > len) {
    // The changed text is longer: keep the longest run of whole characters
    // that fits (the converted length grows with the number of units).
    TQULONG lo = 0;  // fits
    TQULONG hi = n;  // does not fit
    while (hi - lo > 1) {
      const TQULONG mid = lo + (hi - lo) / 2;
      TQULONG midLen = 0;
      std::unique_ptr<char[]> part(UnicodeToOpAlloc(conv.get(), ucs.get(), mid, &midLen));
      if (!part) return false;
      if (midLen <= len)
        lo = mid;
      else
        hi = mid;
    }
    if (lo > 0 && IsHighSurrogate(ucs[lo - 1])) --lo;
    m = 0;
    back.reset();
    if (lo > 0) {
      back.reset(UnicodeToOpAlloc(conv.get(), ucs.get(), lo, &m));
      if (!back || m > len) return false;
    }
  }
  if (m > 0) std::memcpy(s, back.get(), m);
  s[m] = '\0';
  return true;
}

char* ChangeCase(char* s, int (*bytes)(int), void (*units)(unsigned short*)) {
  if (s == nullptr || *s == '\0') return s;
  if (!TQIsInternational() || !HasHighBytes(s) || !CaseThroughUnicode(s, units)) CaseBytes(s, bytes);
  return s;
}

}  // namespace

// ---- getters and setters on the thread environment ---------------------------

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetLocale(char* buf, TQULONG size) {
  return TextFromEnv(buf, size, kFixedLocale, kNoEnvNL, &ITQNLSEnvironment::GetOperatingLocale);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetCharset(char* buf, TQULONG size) {
  return TextFromEnv(buf, size, kFixedCharset, kNoEnvStars, &ITQNLSEnvironment::GetOperatingCharset);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetCharsetNormalized(char* buf, TQULONG size) {
  return TextFromEnv(buf, size, kFixedCharset, kNoEnvNL, &ITQNLSEnvironment::GetNormalizedOperatingCharset);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAppDefaultLocale(char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  if (!TQIsInternational()) {
    CopyFixed(kFixedLocale, buf, size);
    return TQ_S_OK;
  }
  EnvPtr env(TQGetThreadNLSEnvironment());
  if (!env) {
    Say(kNoEnvSP);
    return TQ_E_FAIL;
  }
  TQComPtr<ITQAppNLSPreferences> prefs(PrefsOf(env.get()));
  if (!prefs) return TQ_E_FAIL;
  return prefs->GetDefaultLocale(buf, size);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAppSupportedLocales(ITQValList** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!TQIsInternational()) return kNotInternational;
  EnvPtr env(TQGetThreadNLSEnvironment());
  if (!env) {
    Say(kNoEnvNL);
    return TQ_E_FAIL;
  }
  TQComPtr<ITQAppNLSPreferences> prefs(PrefsOf(env.get()));
  if (!prefs) return TQ_E_FAIL;
  return prefs->GetSupportedLocalesData(out);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAcceptCharset(ITQValList** out) {
  return ListFromEnv(out, &ITQNLSEnvironment::GetAcceptCharsetPreferences);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAcceptLanguage(ITQValList** out) {
  return ListFromEnv(out, &ITQNLSEnvironment::GetAcceptLanguagePreferences);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetLocale(const char* name) {
  return SetOnEnv(name, kNoEnvNL, &ITQNLSEnvironment::SetOperatingLocale);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetCharset(const char* name) {
  return SetOnEnv(name, kNoEnvSP, &ITQNLSEnvironment::SetOperatingCharset);
}

// ---- queries through a context ------------------------------------------------

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetPlatformLocale(ITQContext* ctx, char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  ModPtr mod(ModuleOf(ctx, kNoEnvNL));
  if (!mod) return TQ_E_FAIL;
  return mod->GetPlatformLocaleName(buf, size);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetPlatformCharset(ITQContext* ctx, char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  ModPtr mod(ModuleOf(ctx, kNoEnvSP));
  if (!mod) return TQ_E_FAIL;
  return mod->GetPlatformCharsetName(buf, size);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAvailableLocaleNames(ITQContext* ctx, ITQValList** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  ModPtr mod(ModuleOf(ctx, kNoEnvSP));
  if (!mod) return TQ_E_FAIL;
  return mod->GetAvailableLocaleNames(out);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAvailableCharsetNames(ITQContext* ctx, ITQValList** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  ModPtr mod(ModuleOf(ctx, kNoEnvSP));
  if (!mod) return TQ_E_FAIL;
  return mod->GetAvailableCharsetNames(out);
}

TQ_EXTERN_C TQ_EXPORT char TQIsLocaleAvailable(ITQContext* ctx, const char* name) {
  if (name == nullptr) return 0;
  ModPtr mod(ModuleOf(ctx, kNoEnvSP));
  if (!mod) return 0;
  return mod->IsLocaleAvailable(name, 0) != 0 ? 1 : 0;
}

TQ_EXTERN_C TQ_EXPORT char TQIsCharsetNameValid(ITQContext* ctx, const char* name) {
  if (name == nullptr) return 0;
  ModPtr mod(ModuleOf(ctx, kNoEnvNL));
  if (!mod) return 0;
  return mod->IsCharsetValid(name) != 0 ? 1 : 0;
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetCharsetNameJava(ITQContext* ctx, const char* name, char* buf, TQULONG size) {
  if (name == nullptr || buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  ModPtr mod(ModuleOf(ctx, kNoEnvSP));
  if (!mod) return TQ_E_FAIL;
  return mod->GetCharsetNameJava(name, buf, size);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetNormalizedCharsetName(ITQContext* ctx, const char* name, char* buf,
                                                          TQULONG size) {
  if (name == nullptr || buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  ModPtr mod(ModuleOf(ctx, kNoEnvSP));
  if (!mod) return TQ_E_FAIL;
  return mod->GetNormalizedCharsetName(name, buf, size);
}

// ---- converters, detection and byte buffers through a context ---------------

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetCharsetConverter(ITQContext* ctx, const char* from, const char* to,
                                                     ITQCharsetConverter** out) {
  if (out != nullptr) *out = nullptr;
  if (ctx == nullptr || from == nullptr || to == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  ModPtr mod(TQGetNLSModule(ctx));
  if (!mod) return TQ_S_OK;  // callers test the converter
  const TQSTATUS st = mod->GetCharsetConverter(from, to, out);
  // The caller's out-parameter: a failed call hands nothing out.
  if (st != TQ_S_OK && *out != nullptr) tq_release(*out);
  return st;
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQDetectEncoding(ITQContext* ctx, const unsigned char* buf, TQULONG length,
                                                ITQValList** out) {
  if (out != nullptr) *out = nullptr;
  if (ctx == nullptr || buf == nullptr || length == 0 || out == nullptr) return TQ_E_INVALIDARG;
  ModPtr mod(TQGetNLSModule(ctx));
  if (!mod) return TQ_S_OK;  // callers test the list
  return mod->DetectEncoding(const_cast<unsigned char*>(buf), length, out);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQConvertByteBuffer(ITQContext* ctx, const unsigned char* in, TQULONG inLength,
                                                   const char* fromCharset, unsigned char* out,
                                                   TQULONG outCapacity, const char* toCharset) {
  if (ctx == nullptr || in == nullptr || fromCharset == nullptr || out == nullptr || toCharset == nullptr ||
      inLength == 0 || outCapacity == 0)
    return TQ_E_INVALIDARG;
  ModPtr mod(TQGetNLSModule(ctx));
  if (!mod) return TQ_E_FAIL;
  ConvPtr conv;
  const TQSTATUS st = mod->GetCharsetConverter(fromCharset, toCharset, conv.put());
  if (st != TQ_S_OK) return st;
  if (!conv) return TQ_E_FAIL;
  // Three bytes stay free for the terminator of a target of one, two or
  // four bytes a unit.
  constexpr TQULONG kTerminator = 3;
  if (outCapacity <= kTerminator) {
    std::memset(out, 0, outCapacity);
    return TQ_E_BUFTOOSMALL;
  }
  conv->Reset();
  if (conv->Convert(in, inLength, out, outCapacity - kTerminator) != TQ_S_OK) return TQ_E_FAIL;
  const TQULONG status = conv->Status();
  const TQULONG n = std::min(conv->GetConvertedLength(), outCapacity - kTerminator);
  // Input held back: the output filled up, or the input ended inside a
  // sequence (which the converters report as a failure).
  const bool left = conv->GetConversionRemainingSize() != 0;
  if (status != kConverterDone && status != kConverterPartial && !left) return TQ_E_FAIL;
  std::memset(out + n, 0, kTerminator);
  return status == kConverterDone && !left ? TQ_S_OK : TQ_E_BUFTOOSMALL;
}

// ---- operating charset and UCS-2 ------------------------------------------------

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQConvertUnicodeToOperatingCharset(ITQNLSEnvironment* env,
                                                                  const unsigned short* text, TQULONG count,
                                                                  char** out) {
  if (out != nullptr) *out = nullptr;
  if (env == nullptr || text == nullptr || out == nullptr || count == 0) return TQ_E_INVALIDARG;
  ConvPtr conv(FromUnicodeConverter(env));
  if (!conv) {
    Say(kNoConverter);
    return TQ_E_FAIL;
  }
  if (2ull * count > kConvertMax) {
    Say("allocation error !!\n");
    return TQ_E_OUTOFMEMORY;
  }
  BigEndianCopy be(text, count);
  // Sized from the converter's estimate: a stateful target such as
  // ISO-2022-JP needs more than four bytes a unit when scripts alternate.
  const std::uint64_t cap =
      be ? std::max<std::uint64_t>(4ull * count + 1, Estimate(conv.get(), be.get(), 2ull * count)) : 0;
  // A short text is converted on the stack and the result gets a buffer of
  // its own length; a long one is converted in the buffer it is returned in.
  constexpr std::uint64_t kOnStack = 1024;
  char stack[kOnStack + 1];
  std::unique_ptr<char[]> buf;
  if (be && cap > kOnStack && cap <= kConvertMax) buf.reset(new (std::nothrow) char[cap + 1]);
  if (!be || (cap > kOnStack && !buf)) {
    Say("allocation error !!\n");
    return TQ_E_OUTOFMEMORY;
  }
  char* target = buf ? buf.get() : stack;
  TQULONG n = 0;
  if (!RunWhole(conv.get(), be.get(), 2ull * count, reinterpret_cast<unsigned char*>(target), cap, &n)) {
    Say(kConvFailed);
    return TQ_E_FAIL;
  }
  if (n == 0) {
    Say(kZeroLength);
    return TQ_E_FAIL;
  }
  if (!buf) {
    buf.reset(new (std::nothrow) char[n + 1]);
    if (!buf) {
      Say("allocation error !!\n");
      return TQ_E_OUTOFMEMORY;
    }
    std::memcpy(buf.get(), stack, n);
  }
  buf[n] = '\0';
  *out = buf.release();
  return TQ_S_OK;
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQConvertOperatingCharsetToUnicode(ITQNLSEnvironment* env, const char* text,
                                                                  unsigned short** out, TQULONG* outCount) {
  if (out != nullptr) *out = nullptr;
  if (env == nullptr || text == nullptr || out == nullptr || outCount == nullptr) return TQ_E_INVALIDARG;
  *outCount = 0;
  ConvPtr conv(ToUnicodeConverter(env));
  if (!conv) {
    Say(kNoConverter);
    return TQ_E_FAIL;
  }
  const std::size_t len = std::strlen(text);
  // 2 * len + 2 bytes for the conversion and room after them for three
  // zero bytes (a whole unit at least).
  const std::uint64_t room = 2ull * len + 2;
  std::unique_ptr<unsigned short[]> buf(room <= kConvertMax ? new (std::nothrow) unsigned short[len + 3]
                                                            : nullptr);
  if (!buf) {
    Say("Memory Allocation failed !!\n");
    return TQ_E_OUTOFMEMORY;
  }
  TQULONG n = 0;
  if (len > 0 && !RunWhole(conv.get(), reinterpret_cast<const unsigned char*>(text), len,
                           reinterpret_cast<unsigned char*>(buf.get()), room, &n)) {
    Say(kConvFailed);
    return TQ_E_FAIL;
  }
  if (n == 0) {
    Say(kZeroLength);
    return TQ_E_FAIL;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(buf.get());
  std::memset(bytes + n, 0, 2 * (len + 3) - n);
  NativeInPlace(buf.get(), n / 2);
  *outCount = n / 2;
  *out = buf.release();
  return TQ_S_OK;
}

TQ_EXPORT TQULONG TQStrConvOperatingCharsetToUnicode(ITQNLSEnvironment* env, char* in, TQULONG inLength,
                                                     unsigned short* out, TQULONG outUnits) {
  if (in == nullptr || out == nullptr || inLength == 0 || outUnits == 0) return 0;
  TQULONG units = 0;
  if (OpToUnicode(env, in, inLength, out, outUnits, &units)) return units;
  return Widen(in, inLength, out, outUnits);
}

TQ_EXPORT TQULONG TQStrConvUnicodeToOperatingCharset(ITQNLSEnvironment* env, unsigned short* in, TQULONG inUnits,
                                                     char* out, TQULONG outSize) {
  if (in == nullptr || out == nullptr || inUnits == 0 || outSize == 0) return 0;
  ConvPtr conv(FromUnicodeConverter(env));
  TQULONG n = 0;
  if (conv && UnicodeToOp(conv.get(), in, inUnits, out, outSize, &n)) return n;
  return Narrow(in, inUnits, out, outSize);
}

TQ_EXPORT unsigned short* TQStrConvOperatingCharsetToUnicode(ITQNLSEnvironment* env, char* in) {
  if (in == nullptr) return nullptr;
  const std::size_t len = std::strlen(in);
  auto* buf = len < kConvertMax / 2 ? new (std::nothrow) unsigned short[len + 1] : nullptr;
  if (buf == nullptr) {
    Say("TQStrConvOpCharsetToUnicode: Allocation error !\n");
    return nullptr;
  }
  buf[0] = 0;
  if (len > 0)
    TQStrConvOperatingCharsetToUnicode(env, in, static_cast<TQULONG>(len), buf, static_cast<TQULONG>(len + 1));
  return buf;
}

TQ_EXPORT char* TQStrConvUnicodeToOperatingCharset(ITQNLSEnvironment* env, unsigned short* in) {
  if (in == nullptr) return nullptr;
  const TQULONG n = TQucslen(in);
  ConvPtr conv(FromUnicodeConverter(env));
  // 3 bytes a unit, or what the converter says a stateful charset needs.
  const std::uint64_t size = SizeFor(conv.get(), in, n, 3ull * n + 3);
  auto* buf = size <= kConvertMax ? new (std::nothrow) char[size] : nullptr;
  if (buf == nullptr) {
    Say("TQStrConvUnicodeToOpCharset: Allocation error !\n");
    return nullptr;
  }
  buf[0] = '\0';
  if (n == 0) return buf;
  TQULONG written = 0;
  if (!conv || !UnicodeToOp(conv.get(), in, n, buf, size, &written))
    Narrow(in, n, buf, static_cast<TQULONG>(size));
  return buf;
}

TQ_EXPORT unsigned short* TQStrConvOperatingCharsetToUnicode(char* in) {
  if (in == nullptr) return nullptr;
  EnvPtr env(TQGetThreadNLSEnvironment());
  return TQStrConvOperatingCharsetToUnicode(env.get(), in);
}

TQ_EXPORT char* TQStrConvUnicodeToOperatingCharset(unsigned short* in) {
  if (in == nullptr) return nullptr;
  EnvPtr env(TQGetThreadNLSEnvironment());
  return TQStrConvUnicodeToOperatingCharset(env.get(), in);
}

TQ_EXTERN_C TQ_EXPORT char* TQConvertString(char* in, ITQCharsetConverter* converter) {
  if (in == nullptr || converter == nullptr) return nullptr;
  const std::size_t len = std::strlen(in);
  if (len == 0) return new (std::nothrow) char[1]{};
  if (len >= kConvertMax / 2) return nullptr;
  // Sized from the converter's estimate, and never smaller than the input
  // (which is copied unchanged when the conversion fails).
  const std::uint64_t cap =
      std::max<std::uint64_t>(2ull * len, Estimate(converter, reinterpret_cast<const unsigned char*>(in), len));
  if (cap > kConvertMax) return nullptr;
  auto* buf = new (std::nothrow) char[cap + 1];
  if (buf == nullptr) return nullptr;
  TQULONG n = 0;
  if (RunWhole(converter, reinterpret_cast<const unsigned char*>(in), len, reinterpret_cast<unsigned char*>(buf),
               cap, &n)) {
    buf[n] = '\0';
  } else {
    std::memcpy(buf, in, len + 1);
  }
  return buf;
}

TQ_EXTERN_C TQ_EXPORT ITQValList* TQConvertValList(ITQValList* list, ITQCharsetConverter* converter) {
  if (list == nullptr) return nullptr;
  if (converter == nullptr) return TQComPtr<ITQValList>::share(list).detach();
  TQComPtr<ITQValList> copy(TQCreateValList());
  if (!copy) {
    Say("TQConvertValList: Allocation failed !!\n");
    return nullptr;
  }
  // Keys are read into a buffer of 256 bytes; a longer key makes the walk
  // start over with a larger buffer (setting a key again replaces it).
  std::vector<char> key(256);
  for (;;) {
    if (list->ResetPosition() != TQ_S_OK) return copy.detach();
    TQSTATUS st;
    while ((st = list->GetNextKey(key.data(), static_cast<TQULONG>(key.size()))) == TQ_S_OK) {
      tagTQVAL val{};
      if (list->GetValByRef(key.data(), &val) != TQ_S_OK) continue;
      char* converted = nullptr;
      if ((val.vt & TQVT_TYPEMASK) == TQVT_LPSTR && val.pstrVal != nullptr) {
        converted = TQConvertString(val.pstrVal, converter);
        if (converted != nullptr) val.pstrVal = converted;
      }
      const TQSTATUS set = copy->SetVal(key.data(), &val);
      delete[] converted;
      if (set != TQ_S_OK) return nullptr;
    }
    if (st != TQ_E_KEYTOOLONG || key.size() >= (std::size_t{1} << 30)) break;
    try {
      key.resize(key.size() * 16);
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  return copy.detach();
}

// ---- case conversion in place ----------------------------------------------------

TQ_EXTERN_C TQ_EXPORT char* TQStrToUpperEnglish(char* s) {
  if (s == nullptr || *s == '\0') return s;
  for (; *s != '\0'; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
  return s;
}

TQ_EXTERN_C TQ_EXPORT char* TQStrToLowerEnglish(char* s) {
  if (s == nullptr || *s == '\0') return s;
  for (; *s != '\0'; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
  return s;
}

TQ_EXTERN_C TQ_EXPORT char* TQStrToUpper(char* s) {
  return ChangeCase(
      s, [](int c) { return std::toupper(c); }, TQucstoupper);
}

TQ_EXTERN_C TQ_EXPORT char* TQStrToLower(char* s) {
  return ChangeCase(
      s, [](int c) { return std::tolower(c); }, TQucstolower);
}

// ---- locale fallbacks and paths ----------------------------------------------------

TQ_EXTERN_C TQ_EXPORT int TQGetFallbackLocalesList(const char* locale, char list[][32]) {
  if (locale == nullptr || list == nullptr) return 0;
  constexpr int kMaxEntries = 16;
  constexpr std::size_t kEntry = 32;
  std::size_t cut = std::strlen(locale);
  int count = 0;
  while (cut >= 2 && count < kMaxEntries) {
    // Forms that do not fit an entry are skipped; their shorter forms may.
    if (cut < kEntry) {
      std::memcpy(list[count], locale, cut);
      list[count][cut] = '\0';
      ++count;
    }
    std::size_t at = cut;
    while (--at > 0 && locale[at] != '_') {
    }
    if (at == 0) break;
    cut = at;
  }
  return count;
}

TQ_EXTERN_C TQ_EXPORT char* TQParseFileName(const char* path, char* dir, char* name, TQULONG dirSize,
                                            TQULONG nameSize) {
  if (dir != nullptr && dirSize != 0) dir[0] = '\0';
  if (name != nullptr && nameSize != 0) name[0] = '\0';
  if (path == nullptr || dir == nullptr || name == nullptr || dirSize == 0 || nameSize == 0) return nullptr;
  const std::size_t len = std::strlen(path);
  if (len == 0) return const_cast<char*>(path);
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  std::size_t k = len - 1;
  while (k > 0 && !isSep(path[k])) --k;
  const char* dirText;
  std::size_t dirLen;
  const char* nameText;
  if (k > 0) {
    dirText = path;
    dirLen = k;
    nameText = path + k + 1;
  } else if (isSep(path[0])) {
    dirText = "/";
    dirLen = 1;
    nameText = path + 1;
  } else {
    dirText = ".";
    dirLen = 1;
    nameText = path;
  }
  const std::size_t nameLen = std::strlen(nameText);
  if (dirLen >= dirSize || nameLen >= nameSize) return nullptr;
  std::memcpy(dir, dirText, dirLen);
  dir[dirLen] = '\0';
  std::memcpy(name, nameText, nameLen + 1);
  return name;
}
