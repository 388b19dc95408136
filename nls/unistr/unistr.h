// Unicode strings, characters and locales (libunistr).
//
// UCS-2 text in memory is native 16-bit units (`unsigned short`), ended by
// the unit 0 where a plain pointer is handed out.  Byte strings in a named
// charset are converted through the charset conversion library, whose UCS-2
// side is big-endian bytes; the conversion to native units happens here.
//
// The character data, locale data and formats come from ICU; no ICU type
// appears in these headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tqtypes.h"

// ---------------------------------------------------------------------------
// Runtime

// The host's lock record of the conversion library (encreg.h): a context
// word and lock and unlock functions called with it.  The NLS module hands
// the same record to this library, the conversion library and the
// resource-bundle library.
struct TMutexImplementation;

// Prepares the library: keeps a copy of the lock record (may be null) and the data
// directory (at most size - 1 bytes of it; may be null) and loads the
// character data.  Returns 1, or 0 when the character data cannot be loaded.
TQ_EXTERN_C TQ_EXPORT int32_t NLS_Initialize(const TMutexImplementation* mutex, const char* directory,
                                             int32_t size);
// Forgets the lock record and the directory.  Returns 1.
TQ_EXTERN_C TQ_EXPORT int32_t NLS_Terminate(void);

// ---------------------------------------------------------------------------
// Strings

class TQ_EXPORT UnicodeString {
 public:
  UnicodeString();
  UnicodeString(const UnicodeString& other);
  UnicodeString(UnicodeString&& other) noexcept;
  // A NUL-terminated byte string; each byte becomes one unit (ISO 8859-1).
  // A null text gives the empty string.
  explicit UnicodeString(const char* text);
  // Bytes in a named charset: length bytes, or up to the first NUL when
  // length is negative.  When the charset is unknown or the bytes cannot be
  // converted the string is empty and isBogus() is true.
  UnicodeString(const char* bytes, int32_t length, const char* charset);
  UnicodeString(const char* text, const char* charset);
  // UCS-2 units: up to the terminator, or exactly length units.
  explicit UnicodeString(const unsigned short* units);
  UnicodeString(const unsigned short* units, int32_t length);
  ~UnicodeString();

  UnicodeString& operator=(const UnicodeString& other);
  UnicodeString& operator=(UnicodeString&& other) noexcept;

  int32_t length() const { return static_cast<int32_t>(fUnits.size()) - 1; }
  bool isEmpty() const { return length() == 0; }
  // The unit at index; 0 outside the string.
  unsigned short charAt(int32_t index) const;
  unsigned short operator[](int32_t index) const { return charAt(index); }
  // The units, terminated by 0; valid until the string changes.
  const unsigned short* getUnits() const { return fUnits.data(); }

  // Sets the length to n units: a shorter string is cut, a longer one is
  // padded with units 0.  A negative n leaves the string alone.  Returns the
  // new length.
  int32_t resize(int32_t n);
  UnicodeString& append(const UnicodeString& other);
  UnicodeString& append(unsigned short unit);

  // A new byte string in the named charset, NUL-terminated, from new[]:
  // the caller delete[]s it.  Null when the charset is unknown, a unit
  // cannot be converted or memory runs out.
  char* toCString(const char* charset) const;

  // True when a charset conversion failed to build this string.
  bool isBogus() const { return fBogus; }

  bool operator==(const UnicodeString& other) const;
  bool operator!=(const UnicodeString& other) const { return !(*this == other); }
  int32_t hashCode() const;

 private:
  std::vector<unsigned short> fUnits;  // always ends with one unit 0
  bool fBogus = false;
};

// Converts text into a caller buffer of size bytes in the named charset.
// Returns 1 and a NUL-terminated result; 2 when the result does not fit
// (the buffer then holds the empty string); -1009 for a null argument or a
// size below 1; -1301 when the charset is unknown or a unit cannot be
// converted (the buffer then holds the empty string).
TQ_EXTERN_C TQ_EXPORT int32_t NLS_CharFromUnicodeString(const UnicodeString* text, char* buffer, int32_t size,
                                                        const char* charset);

// Character data of one UCS-2 unit.
class TQ_EXPORT Unicode {
 public:
  // A new copy of a terminated UCS-2 string (new[]); null for null or when
  // memory runs out.  Free it with release().
  static unsigned short* copy(const unsigned short* text);
  static void release(unsigned short* text);

  // Simple one-unit case mappings; a unit whose mapping is not a single
  // unit maps to itself.
  static unsigned short toUpperCase(unsigned short c);
  static unsigned short toLowerCase(unsigned short c);
  static unsigned short toTitleCase(unsigned short c);

  static bool isLowerCase(unsigned short c);
  static bool isUpperCase(unsigned short c);
  static bool isTitleCase(unsigned short c);
  static bool isDigit(unsigned short c);
  static bool isDefined(unsigned short c);
  static bool isControl(unsigned short c);
  static bool isPrintable(unsigned short c);
  static bool isLetter(unsigned short c);
  // Space separators and line and paragraph separators (the Java test).
  static bool isSpaceChar(unsigned short c);
};

// ---------------------------------------------------------------------------
// Locales

// A locale name language[_COUNTRY[_VARIANT]].  The language is kept in lower
// case, the country and variant in upper case.  Any name makes a locale;
// the formats find data for it through ICU, with fallback.
class TQ_EXPORT Locale {
 public:
  Locale();  // the default locale
  explicit Locale(const char* name);
  Locale(const Locale& other) = default;
  Locale& operator=(const Locale& other) = default;
  ~Locale();

  // The default locale: the first of LC_ALL, LC_MESSAGES and LANG that is
  // set and not empty, up to its '.' or '@'; "C", "POSIX" or nothing give
  // en_US.  Read once.
  static const Locale& getDefault();
  // The locales offered by this library: a fixed list of at most 256 names,
  // sorted by byte value, each served by ICU data.
  static const Locale* getAvailableLocales(int32_t& count);

  // The parts as UCS-2; a part the name does not have is empty.
  UnicodeString& getName(UnicodeString& out) const;
  UnicodeString& getLanguage(UnicodeString& out) const;
  UnicodeString& getCountry(UnicodeString& out) const;
  UnicodeString& getVariant(UnicodeString& out) const;

  // The name as given to ICU (legacy names mapped, the EURO variant
  // dropped).  For the formats of this library.
  const char* icuName() const { return fIcuName.c_str(); }
  const char* name() const { return fName.c_str(); }

  bool operator==(const Locale& other) const { return fName == other.fName; }

 private:
  void set(const char* name);
  std::string fName, fLanguage, fCountry, fVariant, fIcuName;
};

// A new locale for a language tag or locale name: "en-gb" and "en_GB" both
// give en_GB.  Returns 1; -1009 for a null out or a spec that is empty, has
// characters other than letters, digits, '-' and '_', or is longer than 63
// characters (*out is then null); -1002 when memory runs out.
TQ_EXTERN_C TQ_EXPORT int32_t NLS_NewNamedLocaleFromLocaleSpec(Locale** out, const char* spec);
// The likely full form of a locale name through ICU's likely subtags, with
// the script dropped: "fr" gives fr_FR, "en" en_US, "zh_TW" zh_TW.  Writes
// language[_COUNTRY[_VARIANT]] into out (at most size - 1 characters, always
// terminated) and returns 1; -1009 for a null argument, a size of 0, or a
// name that is empty, longer than 63 characters or has characters other
// than letters, digits, '-' and '_'; -1 when ICU gives no form or it does
// not fit (out is then empty).
TQ_EXTERN_C TQ_EXPORT int32_t NLS_GetLikelyLocaleName(const char* name, char* out, int32_t size);
// Deletes a locale made by NLS_NewNamedLocaleFromLocaleSpec.  Returns 1, or
// -1009 for null.
TQ_EXTERN_C TQ_EXPORT int32_t NLS_DeleteLocale(Locale* locale);

// ---------------------------------------------------------------------------
// Tables

class TQ_EXPORT UnicodeStringKey {
 public:
  explicit UnicodeStringKey(const UnicodeString& key) : fKey(key) {}
  const UnicodeString& key() const { return fKey; }
  int32_t hashCode() const { return fKey.hashCode(); }
  bool operator==(const UnicodeStringKey& other) const { return fKey == other.fKey; }

 private:
  UnicodeString fKey;
};

using HashtableDeleter = void (*)(void* value);

// A table from UCS-2 keys to values.  When it owns its values, the deleter
// frees a value that put() replaces and every value at the table's end.
class TQ_EXPORT Hashtable {
 public:
  Hashtable(char ownsValues, HashtableDeleter deleter);
  ~Hashtable();
  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;

  // The value for key, or null.
  void* get(const UnicodeStringKey& key) const;
  // Stores value under key (a copy of the key is kept).  Returns 1, or
  // -1002 when memory runs out (the table and the value are then left as
  // they were).
  int32_t put(const UnicodeStringKey& key, void* value);

 private:
  struct Impl;
  Impl* fImpl;
  char fOwnsValues;
  HashtableDeleter fDeleter;
};
