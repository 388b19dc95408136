// Locale objects and their elements over the formatting library.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "nls/unistr/nlsformat.h"
#include "nlslib.h"
#include "tqlocale.h"
#include "tqstatus.h"
#include "tqucs.h"
#include "nls/unistr/unistr.h"

namespace {

constexpr TQULONG kPartBytes = 128;

// These defaults end in 0 because TQucscpy copies them as terminated strings. They stay in force
// when there is no locale or a format cannot be made.
const unsigned short kDefaultDate[] = {'M', 'M', '/', 'D', 'D', '/', 'Y', 'Y', 0};
const unsigned short kDefaultTime[] = {'H', 'H', ':', 'M', 'M', ':', 'S', 'S', 0};
const unsigned short kDefaultDateTime[] = {'M', 'M', '/', 'D', 'D', '/', 'Y', 'Y', ' ',
                                           'H', 'H', ':', 'M', 'M', ':', 'S', 'S', 0};

// Writes units into a byte buffer of size bytes as native units: at most
// size / 2 - 1 of them, then units 0 up to size / 2.  The buffer need not be
// aligned.
void PutUnits(const unsigned short* src, unsigned char* buffer, TQULONG size) {
  // Halving rounds down, so an odd last byte is left alone: 7 bytes give n = 3, room for two units
  // and a 0. A size below 2 would write nothing, not even a terminator.
  TQULONG n = size / 2;
  TQULONG i = 0;
  // Stopping at i + 1 < n keeps the last unit free for the 0. With "AB" in 10 bytes, units 0 and 1
  // are copied and units 2 to 4 are zeroed; a null src zeroes all five.
  for (; i + 1 < n && src != nullptr && src[i] != 0; ++i) {
    std::memcpy(buffer + 2 * i, &src[i], 2);
  }
  const unsigned short zero = 0;
  for (; i < n; ++i) std::memcpy(buffer + 2 * i, &zero, 2);
}

// Leaves an empty string behind for a look-up that fails later. It writes two bytes, so callers
// check the size first.
void ClearFirst(unsigned char* buffer) { buffer[0] = buffer[1] = 0; }

// A new copy of a UCS-2 part as ISO 8859-1 text; null for an empty part.
char* PartText(const UnicodeString& part, bool keepEmpty) {
  // The caller chooses how an empty part looks: with keepEmpty it becomes "", otherwise null. Null
  // can also mean that the copy could not be allocated.
  if (part.isEmpty() && !keepEmpty) return nullptr;
  char text[kPartBytes];
  TQucstoiso8859(part.getUnits(), text, kPartBytes);
  size_t n = std::strlen(text);
  auto* copy = new (std::nothrow) char[n + 1];
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// The pattern of a medium-style format, at most kPatternUnits - 1 units;
// with `upper`, every 'y' becomes 'Y' and every 'd' becomes 'D'.
void TakePattern(DateFormat* format, unsigned short* pattern, bool upper) {
  if (format == nullptr) return;
  UnicodeString text;
  format->toPattern(text);
  // The pattern is already in text, so the format can go before the units are read. A null format
  // returned above and left the default pattern in place.
  NLS_DeleteDateFormat(format);
  const unsigned short* units = text.getUnits();
  int i = 0;
  for (; i < TQLocaleElements::kPatternUnits - 1 && i < text.length(); ++i) {
    unsigned short c = units[i];
    // Only these two letters change, so "M/d/yy h:mm" becomes "M/D/YY h:mm".
    if (upper && c == 'y') c = 'Y';
    if (upper && c == 'd') c = 'D';
    pattern[i] = c;
  }
  pattern[i] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TQLocaleElements

TQLocaleElements::TQLocaleElements(const Locale* locale) {
  TQNLSLibLockInc();
  // The defaults go in before anything can fail or return, so each pattern is a terminated string
  // whatever happens below.
  TQucscpy(date_pattern_, kDefaultDate);
  TQucscpy(time_pattern_, kDefaultTime);
  TQucscpy(date_time_pattern_, kDefaultDateTime);
  if (locale == nullptr) return;
  try {
    short status = NLS_FMT_OK;
    date_symbols_ = new DateFormatSymbols(*locale, status);
    // Symbols taken from a fallback locale are good enough to keep. With any other status the
    // pointer goes back to null, which the getters test for.
    if (status != NLS_FMT_OK && status != NLS_FMT_FALLBACK) {
      delete date_symbols_;
      date_symbols_ = nullptr;
    }
    // The first constructor may have left a fallback or error code here, so the status starts
    // afresh.
    status = NLS_FMT_OK;
    decimal_symbols_ = new DecimalFormatSymbols(*locale, status);
    if (status != NLS_FMT_OK && status != NLS_FMT_FALLBACK) {
      delete decimal_symbols_;
      decimal_symbols_ = nullptr;
    }
    TakePattern(DateFormat::createDateInstance(2, *locale), date_pattern_, true);
    TakePattern(DateFormat::createTimeInstance(2, *locale), time_pattern_, false);
    TakePattern(DateFormat::createDateTimeInstance(2, 2, *locale), date_time_pattern_, true);
  } catch (const std::bad_alloc&) {
    // What could be made is kept; the rest stays at its default.
  }
}

TQLocaleElements::~TQLocaleElements() {
  delete date_symbols_;
  delete decimal_symbols_;
  TQNLSLibLockDec();
}

TQSTATUS TQLocaleElements::GetName(Names which, TQULONG number, TQULONG limit, unsigned char* buffer,
                                   TQULONG size) {
  // Numbers count from 1. A refused call leaves the buffer untouched, while the failures further
  // down leave it holding an empty string.
  if (buffer == nullptr || number < 1 || number > limit || size < 2) return TQ_E_INVALIDARG;
  ClearFirst(buffer);
  if (date_symbols_ == nullptr) return TQ_E_FAIL;
  int32_t count = 0;
  const UnicodeString* names = nullptr;
  switch (which) {
    case Names::kMonths: names = date_symbols_->getMonths(count); break;
    case Names::kShortMonths: names = date_symbols_->getShortMonths(count); break;
    case Names::kWeekdays: names = date_symbols_->getWeekdays(count); break;
    case Names::kShortWeekdays: names = date_symbols_->getShortWeekdays(count); break;
  }
  // A negative count is ruled out before the cast, which would turn it into a huge unsigned
  // number. Month 12 needs a count of at least 12 and reads names[11].
  if (names == nullptr || count < 0 || static_cast<TQULONG>(count) < number) return TQ_E_FAIL;
  PutUnits(names[number - 1].getUnits(), buffer, size);
  return TQ_S_OK;
}

TQSTATUS TQLocaleElements::GetMonthName(TQULONG month, unsigned char* buffer, TQULONG size) {
  return GetName(Names::kMonths, month, 12, buffer, size);
}
TQSTATUS TQLocaleElements::GetMonthNameAbb(TQULONG month, unsigned char* buffer, TQULONG size) {
  return GetName(Names::kShortMonths, month, 12, buffer, size);
}
TQSTATUS TQLocaleElements::GetWeekDayName(TQULONG day, unsigned char* buffer, TQULONG size) {
  return GetName(Names::kWeekdays, day, 7, buffer, size);
}
TQSTATUS TQLocaleElements::GetWeekDayNameAbb(TQULONG day, unsigned char* buffer, TQULONG size) {
  return GetName(Names::kShortWeekdays, day, 7, buffer, size);
}

// The index is not checked here: the two callers pass 0 and 1, and the test for at least two texts
// covers both.
TQSTATUS TQLocaleElements::GetAmPm(int index, unsigned char* buffer, TQULONG size) {
  if (buffer == nullptr || size < 2) return TQ_E_INVALIDARG;
  ClearFirst(buffer);
  if (date_symbols_ == nullptr) return TQ_E_FAIL;
  int32_t count = 0;
  const UnicodeString* texts = date_symbols_->getAmPmStrings(count);
  if (texts == nullptr || count < 2) return TQ_E_FAIL;
  PutUnits(texts[index].getUnits(), buffer, size);
  return TQ_S_OK;
}

TQSTATUS TQLocaleElements::GetAMString(unsigned char* buffer, TQULONG size) { return GetAmPm(0, buffer, size); }
TQSTATUS TQLocaleElements::GetPMString(unsigned char* buffer, TQULONG size) { return GetAmPm(1, buffer, size); }

// Without symbols the answer is '.' here and ',' for the thousands separator, so these two getters
// have no failure result.
TQUSHORT TQLocaleElements::GetDecimalPointChar() {
  return decimal_symbols_ != nullptr ? decimal_symbols_->getDecimalSeparator() : 0x2E;
}

TQUSHORT TQLocaleElements::GetThousandsSeparatorChar() {
  return decimal_symbols_ != nullptr ? decimal_symbols_->getGroupingSeparator() : 0x2C;
}

// A pattern too long for the buffer is cut and still reported as success: "MM/DD/YY" in 10 bytes
// gives "MM/D" and a 0.
TQSTATUS TQLocaleElements::GetPattern(const unsigned short* pattern, unsigned char* buffer, TQULONG size) {
  if (buffer == nullptr || size < 2) return TQ_E_INVALIDARG;
  PutUnits(pattern, buffer, size);
  return TQ_S_OK;
}

// The unnamed first argument is ignored, here and in the two methods below; the pattern was fixed
// at construction.
TQSTATUS TQLocaleElements::GetDateFormat(char*, unsigned char* buffer, TQULONG size) {
  return GetPattern(date_pattern_, buffer, size);
}
TQSTATUS TQLocaleElements::GetTimeFormat(char*, unsigned char* buffer, TQULONG size) {
  return GetPattern(time_pattern_, buffer, size);
}
TQSTATUS TQLocaleElements::GetDateTimeFormat(char*, unsigned char* buffer, TQULONG size) {
  return GetPattern(date_time_pattern_, buffer, size);
}

// ---------------------------------------------------------------------------
// TQLocale

TQLocale::TQLocale(ITQModuleNLS* /*module*/, const char* name) {
  TQNLSLibLockInc();
  Build(name);
}

TQLocale::TQLocale(ITQModuleNLS* /*module*/, const char* language, const char* country, const char* variant) {
  TQNLSLibLockInc();
  std::string name;
  try {
    name = language != nullptr ? language : "";
    // A variant counts only together with a country: "fr", "CA", "x" gives "fr_CA_x", but "fr",
    // null, "x" gives just "fr".
    bool hasCountry = country != nullptr && *country != '\0';
    if (hasCountry) {
      name += "_";
      name += country;
      if (variant != nullptr && *variant != '\0') {
        name += "_";
        name += variant;
      }
    }
  } catch (const std::bad_alloc&) {
    std::fputs("TQLocale: Failed to get locale information !!\n", stderr);
    return;
  }
  Build(name.c_str());
}

// Makes the locale first, then the text parts, then the elements, which are built from the locale.
// One UnicodeString serves all four parts because PartText copies each before the next call
// refills it.
void TQLocale::Build(const char* name) {
  try {
    locale_ = new Locale(name);
    UnicodeString part;
    language_ = PartText(locale_->getLanguage(part), true);
    country_ = PartText(locale_->getCountry(part), false);
    variant_ = PartText(locale_->getVariant(part), false);
    name_ = PartText(locale_->getName(part), true);
  } catch (const std::bad_alloc&) {
    // Running out of memory is fatal only before the locale exists. Later, the parts not yet
    // copied are left out and the elements are still built.
    if (locale_ == nullptr) {
      std::fputs("TQLocale: Failed to get locale information !!\n", stderr);
      return;
    }
  }
  elements_.reset(new (std::nothrow) TQLocaleElements(locale_));
}

// The elements object keeps its own count on the library, taken in its constructor, so this
// decrement does not cover it.
TQLocale::~TQLocale() {
  delete locale_;
  delete[] language_;
  delete[] country_;
  delete[] variant_;
  delete[] name_;
  TQNLSLibLockDec();
}

TQSTATUS TQLocale::GetLanguage(const char** out) { return TQSetOut(out, language_, TQ_E_INVALIDARG); }

// The text still belongs to the locale, whose destructor frees it. Build stores null for a locale
// without a country, and likewise for a missing variant.
TQSTATUS TQLocale::GetCountry(const char** out) { return TQSetOut(out, country_, TQ_E_INVALIDARG); }

TQSTATUS TQLocale::GetVariant(const char** out) { return TQSetOut(out, variant_, TQ_E_INVALIDARG); }

TQSTATUS TQLocale::GetName(const char** out) { return TQSetOut(out, name_, TQ_E_INVALIDARG); }

TQSTATUS TQLocale::GetLocaleElements(ITQLocaleElements** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // There are no elements when Build gave up early or could not allocate them.
  if (!elements_) return TQ_E_FAIL;
  elements_.copy_to(out);
  return TQ_S_OK;
}
