// Locale data, date formats and message formats over ICU.
#include <memory>
#include <new>

#include <unicode/dcfmtsym.h>
#include <unicode/dtfmtsym.h>
#include <unicode/fieldpos.h>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/udat.h>

#include "bridge.h"
#include "nlsformat.h"
#include "tqobject.h"

namespace {

// Wraps ICU's locale symbols, date patterns and message formatting in the library's own classes,
// so callers see only its strings and short statuses. Constructors build the ICU object, turn its
// error code into a status through statusOf and, for the symbol and date classes, copy out what is
// needed and let the ICU object go; only MessageFormat keeps one alive. DateFormatSymbols and
// MessageFormat leave fImpl null when construction fails, and their methods test for that.
// DateFormat is made by factories that return null instead of a status.
short statusOf(UErrorCode s) {
  if (s == U_ZERO_ERROR) return NLS_FMT_OK;
  // ICU warnings are negative codes that pass U_SUCCESS, so these two must be tested before it;
  // other warnings count as plain success.
  if (s == U_USING_FALLBACK_WARNING || s == U_USING_DEFAULT_WARNING) return NLS_FMT_FALLBACK;
  if (U_SUCCESS(s)) return NLS_FMT_OK;
  if (s == U_MEMORY_ALLOCATION_ERROR) return NLS_FMT_NO_MEMORY;
  if ((s >= U_FMT_PARSE_ERROR_START && s < U_FMT_PARSE_ERROR_LIMIT) || s == U_ILLEGAL_ARGUMENT_ERROR)
    return NLS_FMT_PATTERN_ERROR;
  return NLS_FMT_FAILURE;
}

icu::Locale icuLocale(const Locale& locale) { return icu::Locale(locale.icuName()); }

std::vector<UnicodeString> copyAll(const icu::UnicodeString* items, int32_t count) {
  std::vector<UnicodeString> out;
  for (int32_t i = 0; items != nullptr && i < count; ++i) out.push_back(unistr_detail::fromIcu(items[i]));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// DateFormatSymbols

struct DateFormatSymbols::Impl {
  // The getters hand out pointers into these vectors. Nothing changes them after construction, so
  // the pointers hold until the DateFormatSymbols object is destroyed.
  std::vector<UnicodeString> months, shortMonths, weekdays, shortWeekdays, ampm;
};

namespace {
// ICU's weekday arrays have an empty entry 0 and Sunday at 1.
std::vector<UnicodeString> weekdays(const icu::UnicodeString* items, int32_t count) {
  // Dropping entry 0 turns ICU's count of 8 into 7 names, with Sunday at index 0.
  if (items == nullptr || count < 1) return {};
  return copyAll(items + 1, count - 1);
}
const UnicodeString* view(const std::vector<UnicodeString>& v, int32_t& count) {
  count = static_cast<int32_t>(v.size());
  // An empty list gives null with a count of 0, the same answer the getters give when construction
  // failed.
  return v.empty() ? nullptr : v.data();
}
}  // namespace

DateFormatSymbols::DateFormatSymbols(const Locale& locale, short& status) : fImpl(nullptr) {
  try {
    UErrorCode s = U_ZERO_ERROR;
    icu::DateFormatSymbols sym(icuLocale(locale), s);
    status = statusOf(s);
    if (U_FAILURE(s)) return;
    auto impl = std::make_unique<Impl>();
    int32_t n = 0;
    // The returned array belongs to sym, which ends with this block, so every list is copied into
    // impl.
    const icu::UnicodeString* items = sym.getMonths(n);
    impl->months = copyAll(items, n);
    items = sym.getShortMonths(n);
    impl->shortMonths = copyAll(items, n);
    items = sym.getWeekdays(n);
    impl->weekdays = weekdays(items, n);
    items = sym.getShortWeekdays(n);
    impl->shortWeekdays = weekdays(items, n);
    items = sym.getAmPmStrings(n);
    impl->ampm = copyAll(items, n);
    // Ownership passes to fImpl only once all lists are filled. An ICU error or a bad_alloc before
    // this point frees the partial Impl and leaves fImpl null.
    fImpl = impl.release();
  } catch (const std::bad_alloc&) {
    status = NLS_FMT_NO_MEMORY;
  }
}

DateFormatSymbols::~DateFormatSymbols() { delete fImpl; }

const UnicodeString* DateFormatSymbols::getMonths(int32_t& count) const {
  count = 0;
  return fImpl ? view(fImpl->months, count) : nullptr;
}
const UnicodeString* DateFormatSymbols::getShortMonths(int32_t& count) const {
  count = 0;
  return fImpl ? view(fImpl->shortMonths, count) : nullptr;
}
const UnicodeString* DateFormatSymbols::getWeekdays(int32_t& count) const {
  count = 0;
  return fImpl ? view(fImpl->weekdays, count) : nullptr;
}
const UnicodeString* DateFormatSymbols::getShortWeekdays(int32_t& count) const {
  count = 0;
  return fImpl ? view(fImpl->shortWeekdays, count) : nullptr;
}
const UnicodeString* DateFormatSymbols::getAmPmStrings(int32_t& count) const {
  count = 0;
  return fImpl ? view(fImpl->ampm, count) : nullptr;
}

// ---------------------------------------------------------------------------
// DecimalFormatSymbols

DecimalFormatSymbols::DecimalFormatSymbols(const Locale& locale, short& status) {
  UErrorCode s = U_ZERO_ERROR;
  icu::DecimalFormatSymbols sym(icuLocale(locale), s);
  status = statusOf(s);
  // On failure the separators keep their defaults from the class, '.' and ','.
  if (U_FAILURE(s)) return;
  const icu::UnicodeString& d = sym.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol);
  const icu::UnicodeString& g = sym.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol);
  // Only the first UTF-16 unit is kept, and an empty symbol leaves the default in place.
  if (d.length() > 0) fDecimal = d.charAt(0);
  if (g.length() > 0) fGrouping = g.charAt(0);
}

DecimalFormatSymbols::~DecimalFormatSymbols() = default;

// ---------------------------------------------------------------------------
// DateFormat

DateFormat* DateFormat::create(int32_t dateStyle, int32_t timeStyle, const Locale& locale) {
  // UDAT_NONE is accepted because it marks the absent half of a date-only or time-only format.
  // Other values outside full to short are refused, among them UDAT_PATTERN, which would need a
  // pattern that is not passed here.
  auto valid = [](int32_t st) { return st == UDAT_NONE || (st >= UDAT_FULL && st <= UDAT_SHORT); };
  if (!valid(dateStyle) || !valid(timeStyle)) return nullptr;
  UErrorCode s = U_ZERO_ERROR;
  // udat_open takes the time style first, the reverse of this function's parameter order.
  UDateFormat* f = udat_open(static_cast<UDateFormatStyle>(timeStyle), static_cast<UDateFormatStyle>(dateStyle),
                             locale.icuName(), nullptr, 0, nullptr, 0, &s);
  if (U_FAILURE(s) || f == nullptr) return nullptr;
  // Closes the ICU format on every way out; the DateFormat returned below holds only the pattern
  // text.
  std::unique_ptr<UDateFormat, void (*)(UDateFormat*)> hold(f, udat_close);
  UChar buf[256];
  int32_t n = udat_toPattern(f, false, buf, 256, &s);
  // A pattern of exactly 256 units fills the buffer and gives only a warning for the missing
  // terminator, so the length is tested as well as the error code.
  if (U_FAILURE(s) || n > 255) return nullptr;
  // UChar and unsigned short are distinct types to the compiler, so the units are copied instead
  // of casting the pointer.
  std::vector<unsigned short> units(buf, buf + n);
  return TQGuardAlloc(static_cast<DateFormat*>(nullptr),
                      [&] { return new DateFormat(UnicodeString(units.data(), n)); });
}

DateFormat* DateFormat::createDateInstance(int32_t style, const Locale& locale) {
  // create would accept UDAT_NONE, so it is refused here; otherwise the format would have neither
  // a date nor a time half.
  if (style == UDAT_NONE) return nullptr;
  return create(style, UDAT_NONE, locale);
}
DateFormat* DateFormat::createTimeInstance(int32_t style, const Locale& locale) {
  if (style == UDAT_NONE) return nullptr;
  return create(UDAT_NONE, style, locale);
}
DateFormat* DateFormat::createDateTimeInstance(int32_t dateStyle, int32_t timeStyle, const Locale& locale) {
  if (dateStyle == UDAT_NONE || timeStyle == UDAT_NONE) return nullptr;
  return create(dateStyle, timeStyle, locale);
}

DateFormat::~DateFormat() = default;

UnicodeString& DateFormat::toPattern(UnicodeString& out) const { return out = fPattern; }

void NLS_DeleteDateFormat(DateFormat* format) { delete format; }

// ---------------------------------------------------------------------------
// Formattable

Formattable::Formattable() : fType(kString) {}
// The ISDATE argument only selects this overload. Dates and doubles share fDouble, and the getters
// do not check the type, so readers must go by getType as MessageFormat::format does.
Formattable::Formattable(double millis, ISDATE) : fType(kDate), fDouble(millis) {}
Formattable::Formattable(double value) : fType(kDouble), fDouble(value) {}
Formattable::Formattable(int32_t value) : fType(kLong), fLong(value) {}
Formattable::Formattable(const UnicodeString& text) : fType(kString), fString(text) {}

// ---------------------------------------------------------------------------
// MessageFormat

struct MessageFormat::Impl {
  // Kept beside the format because setLocale has to apply the same pattern again.
  icu::UnicodeString pattern;
  std::unique_ptr<icu::MessageFormat> format;
};

MessageFormat::MessageFormat(const UnicodeString& pattern, short& status) : fImpl(nullptr) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->pattern = unistr_detail::toIcu(pattern);
    UErrorCode s = U_ZERO_ERROR;
    UParseError pe;
    impl->format.reset(new icu::MessageFormat(impl->pattern, icuLocale(Locale::getDefault()), pe, s));
    status = statusOf(s);
    if (U_FAILURE(s)) return;
    // Reached only when the pattern was accepted. After a bad pattern such as "{0" the status is
    // NLS_FMT_PATTERN_ERROR, fImpl stays null, setLocale does nothing and format reports
    // NLS_FMT_FAILURE.
    fImpl = impl.release();
  } catch (const std::bad_alloc&) {
    status = NLS_FMT_NO_MEMORY;
  }
}

MessageFormat::~MessageFormat() { delete fImpl; }

void MessageFormat::setLocale(const Locale& locale) {
  if (fImpl == nullptr) return;
  // The sub-formats follow the locale only when the pattern is applied again.
  fImpl->format->setLocale(icuLocale(locale));
  UErrorCode s = U_ZERO_ERROR;
  fImpl->format->applyPattern(fImpl->pattern, s);
}

UnicodeString& MessageFormat::format(const Formattable* args, int32_t count, UnicodeString& result,
                                     FieldPosition& position, short& status) const {
  (void)position;
  // Null args are fine with a count of 0. A negative count must be stopped here, since the cast to
  // size_t below would make it a huge vector size.
  if (fImpl == nullptr || count < 0 || (count > 0 && args == nullptr)) {
    status = NLS_FMT_FAILURE;
    return result;
  }
  try {
    std::vector<icu::Formattable> values(static_cast<std::size_t>(count));
    // Order is kept, so args[0] supplies {0}, args[1] supplies {1} and so on.
    for (int32_t i = 0; i < count; ++i) {
      switch (args[i].getType()) {
        // Without kIsDate the milliseconds would reach ICU as an ordinary number and be formatted
        // as one.
        case Formattable::kDate: values[i] = icu::Formattable(args[i].getDate(), icu::Formattable::kIsDate); break;
        case Formattable::kDouble: values[i] = icu::Formattable(args[i].getDouble()); break;
        case Formattable::kLong: values[i] = icu::Formattable(args[i].getLong()); break;
        case Formattable::kString: values[i] = icu::Formattable(unistr_detail::toIcu(args[i].getString())); break;
      }
    }
    // ICU writes into a separate string, so text produced before an error never reaches result.
    icu::UnicodeString out;
    icu::FieldPosition fp(icu::FieldPosition::DONT_CARE);
    UErrorCode s = U_ZERO_ERROR;
    fImpl->format->format(values.data(), count, out, fp, s);
    status = statusOf(s);
    if (U_FAILURE(s)) return result;
    result.append(unistr_detail::fromIcu(out));
  } catch (const std::bad_alloc&) {
    status = NLS_FMT_NO_MEMORY;
  }
  return result;
}
