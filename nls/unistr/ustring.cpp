// Strings, characters, the runtime and the tables of libunistr.
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/uclean.h>
#include <unicode/utypes.h>

#include "bridge.h"
#include "nls/srccnv/encreg.h"
#include "tqbytes.h"
#include "tqlockguard.h"
#include "tqobject.h"
#include "tqplainmutex.h"

// ---------------------------------------------------------------------------
// Runtime

namespace {
TQMutex gRuntimeLock;
TMutexImplementation gMutex TQ_GUARDED_BY(gRuntimeLock){};
std::string gDirectory TQ_GUARDED_BY(gRuntimeLock);
}  // namespace

int32_t NLS_Initialize(const TMutexImplementation* mutex, const char* directory, int32_t size) {
  TQLockGuard hold(gRuntimeLock);
  gMutex = mutex ? *mutex : TMutexImplementation{};
  gDirectory.clear();
  if (directory != nullptr && size > 0) gDirectory.assign(directory, strnlen(directory, size - 1));
  UErrorCode status = U_ZERO_ERROR;
  u_init(&status);
  return U_SUCCESS(status) ? 1 : 0;
}

int32_t NLS_Terminate(void) {
  TQLockGuard hold(gRuntimeLock);
  gMutex = TMutexImplementation{};
  gDirectory.clear();
  return 1;
}

// ---------------------------------------------------------------------------
// UnicodeString

UnicodeString::UnicodeString() : fUnits(1, 0) {}
UnicodeString::UnicodeString(const UnicodeString& other) = default;
UnicodeString::UnicodeString(UnicodeString&& other) noexcept
    : fUnits(std::move(other.fUnits)), fBogus(other.fBogus) {
  other.fUnits.assign(1, 0);
  other.fBogus = false;
}
UnicodeString::~UnicodeString() = default;

UnicodeString::UnicodeString(const char* text) : fUnits(1, 0) {
  if (text == nullptr) return;
  std::size_t n = std::strlen(text);
  fUnits.resize(n + 1);
  for (std::size_t i = 0; i < n; ++i) fUnits[i] = static_cast<unsigned char>(text[i]);
  fUnits[n] = 0;
}

UnicodeString::UnicodeString(const char* bytes, int32_t length, const char* charset) : fUnits(1, 0) {
  if (bytes == nullptr) return;
  std::size_t n = length < 0 ? std::strlen(bytes) : static_cast<std::size_t>(length);
  std::string be;
  if (!unistr_detail::convert(charset, unistr_detail::kUcs2Name, bytes, n, be) || be.size() % 2 != 0) {
    fBogus = true;
    return;
  }
  fUnits.resize(be.size() / 2 + 1);
  for (std::size_t i = 0; i < be.size() / 2; ++i)
    fUnits[i] = static_cast<unsigned short>((static_cast<unsigned char>(be[2 * i]) << 8) |
                                            static_cast<unsigned char>(be[2 * i + 1]));
  fUnits.back() = 0;
}

UnicodeString::UnicodeString(const char* text, const char* charset) : UnicodeString(text, -1, charset) {}

UnicodeString::UnicodeString(const unsigned short* units) : fUnits(1, 0) {
  if (units == nullptr) return;
  std::size_t n = 0;
  while (units[n] != 0) ++n;
  fUnits.assign(units, units + n + 1);
}

UnicodeString::UnicodeString(const unsigned short* units, int32_t length) : fUnits(1, 0) {
  if (units == nullptr || length <= 0) return;
  fUnits.assign(units, units + length);
  fUnits.push_back(0);
}

UnicodeString& UnicodeString::operator=(const UnicodeString& other) = default;
UnicodeString& UnicodeString::operator=(UnicodeString&& other) noexcept {
  if (this != &other) {
    fUnits.swap(other.fUnits);
    fBogus = other.fBogus;
    other.fUnits.assign(1, 0);
    other.fBogus = false;
  }
  return *this;
}

unsigned short UnicodeString::charAt(int32_t index) const {
  return index >= 0 && index < length() ? fUnits[index] : 0;
}

int32_t UnicodeString::resize(int32_t n) {
  if (n >= 0) {
    fUnits.resize(static_cast<std::size_t>(n) + 1, 0);
    fUnits.back() = 0;
  }
  return length();
}

UnicodeString& UnicodeString::append(const UnicodeString& other) {
  if (&other == this) {
    UnicodeString copy(other);
    return append(copy);
  }
  fUnits.pop_back();
  fUnits.insert(fUnits.end(), other.fUnits.begin(), other.fUnits.end());
  return *this;
}

UnicodeString& UnicodeString::append(unsigned short unit) {
  fUnits.back() = unit;
  fUnits.push_back(0);
  return *this;
}

namespace {
// The units as big-endian bytes, the form of the converters' UCS-2 side.
std::string toBigEndian(const UnicodeString& text) {
  std::string be;
  be.reserve(static_cast<std::size_t>(text.length()) * 2);
  const unsigned short* u = text.getUnits();
  for (int32_t i = 0; i < text.length(); ++i) tqbytes::append16(&be, u[i]);
  return be;
}
}  // namespace

char* UnicodeString::toCString(const char* charset) const {
  return TQGuardAlloc(static_cast<char*>(nullptr), [&]() -> char* {
    std::string be = toBigEndian(*this), out;
    if (!unistr_detail::convert(unistr_detail::kUcs2Name, charset, be.data(), be.size(), out)) return nullptr;
    char* result = new char[out.size() + 1];
    std::memcpy(result, out.data(), out.size());
    result[out.size()] = '\0';
    return result;
  });
}

bool UnicodeString::operator==(const UnicodeString& other) const { return fUnits == other.fUnits; }

int32_t UnicodeString::hashCode() const {
  uint32_t h = 0;
  for (int32_t i = 0; i < length(); ++i) h = h * 31 + fUnits[i];
  return static_cast<int32_t>(h);
}

int32_t NLS_CharFromUnicodeString(const UnicodeString* text, char* buffer, int32_t size, const char* charset) {
  if (text == nullptr || buffer == nullptr || size < 1 || charset == nullptr) return -1009;
  buffer[0] = '\0';
  return TQGuardAlloc(-1002, [&] {
    std::string be = toBigEndian(*text), out;
    if (!unistr_detail::convert(unistr_detail::kUcs2Name, charset, be.data(), be.size(), out)) return -1301;
    if (out.size() + 1 > static_cast<std::size_t>(size)) return 2;
    std::memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = '\0';
    return 1;
  });
}

// ---------------------------------------------------------------------------
// Unicode

unsigned short* Unicode::copy(const unsigned short* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  auto* out = new (std::nothrow) unsigned short[n + 1];
  if (out != nullptr) std::memcpy(out, text, (n + 1) * sizeof(unsigned short));
  return out;
}

void Unicode::release(unsigned short* text) { delete[] text; }

namespace {
unsigned short oneUnit(unsigned short c, UChar32 mapped) {
  return mapped >= 0 && mapped <= 0xFFFF ? static_cast<unsigned short>(mapped) : c;
}
}  // namespace

unsigned short Unicode::toUpperCase(unsigned short c) { return oneUnit(c, u_toupper(c)); }
unsigned short Unicode::toLowerCase(unsigned short c) { return oneUnit(c, u_tolower(c)); }
unsigned short Unicode::toTitleCase(unsigned short c) { return oneUnit(c, u_totitle(c)); }
bool Unicode::isLowerCase(unsigned short c) { return u_islower(c); }
bool Unicode::isUpperCase(unsigned short c) { return u_isupper(c); }
bool Unicode::isTitleCase(unsigned short c) { return u_istitle(c); }
bool Unicode::isDigit(unsigned short c) { return u_isdigit(c); }
bool Unicode::isDefined(unsigned short c) { return u_isdefined(c); }
bool Unicode::isControl(unsigned short c) { return u_iscntrl(c); }
bool Unicode::isPrintable(unsigned short c) { return u_isprint(c); }
bool Unicode::isLetter(unsigned short c) { return u_isalpha(c); }
bool Unicode::isSpaceChar(unsigned short c) { return u_isJavaSpaceChar(c); }

// ---------------------------------------------------------------------------
// ICU bridge

namespace unistr_detail {

icu::UnicodeString toIcu(const UnicodeString& text) {
  icu::UnicodeString out;
  int32_t n = text.length();
  char16_t* buf = out.getBuffer(n);
  if (buf == nullptr) return out;
  const unsigned short* u = text.getUnits();
  for (int32_t i = 0; i < n; ++i) buf[i] = static_cast<char16_t>(u[i]);
  out.releaseBuffer(n);
  return out;
}

UnicodeString fromIcu(const icu::UnicodeString& text) {
  std::vector<unsigned short> units(static_cast<std::size_t>(text.length()) + 1, 0);
  for (int32_t i = 0; i < text.length(); ++i) units[i] = text.charAt(i);
  return UnicodeString(units.data(), text.length());
}

}  // namespace unistr_detail

// ---------------------------------------------------------------------------
// Hashtable

namespace {
struct KeyHash {
  std::size_t operator()(const UnicodeString& k) const { return static_cast<uint32_t>(k.hashCode()); }
};
}  // namespace

struct Hashtable::Impl {
  std::unordered_map<UnicodeString, void*, KeyHash> map;
};

Hashtable::Hashtable(char ownsValues, HashtableDeleter deleter)
    : fImpl(new Impl), fOwnsValues(ownsValues), fDeleter(deleter) {}

Hashtable::~Hashtable() {
  if (fOwnsValues && fDeleter != nullptr)
    for (auto& [key, value] : fImpl->map)
      if (value != nullptr) fDeleter(value);
  delete fImpl;
}

void* Hashtable::get(const UnicodeStringKey& key) const {
  auto it = fImpl->map.find(key.key());
  return it == fImpl->map.end() ? nullptr : it->second;
}

int32_t Hashtable::put(const UnicodeStringKey& key, void* value) {
  return TQGuardAlloc(-1002, [&] {
    auto [it, inserted] = fImpl->map.try_emplace(key.key(), value);
    if (!inserted && it->second != value) {
      void* old = it->second;
      it->second = value;
      if (fOwnsValues && fDeleter != nullptr && old != nullptr) fDeleter(old);
    }
    return 1;
  });
}
