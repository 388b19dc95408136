// Locale data, date and message formats and HTTP header lists (the
// formatting half of libunistr).
//
// Statuses of the constructors and formats (a short):
//   0 success, 1 success with data of a more general locale (usable),
//   2 a pattern that cannot be parsed, 3 out of memory, 4 other failure.
#pragma once

#include <cstdint>

#include "unistr.h"

enum : short {
  NLS_FMT_OK = 0,
  NLS_FMT_FALLBACK = 1,
  NLS_FMT_PATTERN_ERROR = 2,
  NLS_FMT_NO_MEMORY = 3,
  NLS_FMT_FAILURE = 4,
};

// Month, weekday and AM/PM names of a locale (Gregorian calendar, format
// forms).  Arrays stay owned by the object.
class TQ_EXPORT DateFormatSymbols {
 public:
  DateFormatSymbols(const Locale& locale, short& status);
  ~DateFormatSymbols();
  DateFormatSymbols(const DateFormatSymbols&) = delete;
  DateFormatSymbols& operator=(const DateFormatSymbols&) = delete;

  const UnicodeString* getMonths(int32_t& count) const;       // 12, January first
  const UnicodeString* getShortMonths(int32_t& count) const;  // 12
  const UnicodeString* getWeekdays(int32_t& count) const;     // 7, Sunday first
  const UnicodeString* getShortWeekdays(int32_t& count) const;
  const UnicodeString* getAmPmStrings(int32_t& count) const;  // AM, then PM

 private:
  struct Impl;
  Impl* fImpl;
};

// Number symbols of a locale.
class TQ_EXPORT DecimalFormatSymbols {
 public:
  DecimalFormatSymbols(const Locale& locale, short& status);
  ~DecimalFormatSymbols();

  // The first unit of the locale's decimal and grouping separators.
  unsigned short getDecimalSeparator() const { return fDecimal; }
  unsigned short getGroupingSeparator() const { return fGrouping; }

 private:
  unsigned short fDecimal = '.';
  unsigned short fGrouping = ',';
};

// A date and time format of a locale; only its pattern is read.
class TQ_EXPORT DateFormat {
 public:
  // Styles: 0 full, 1 long, 2 medium, 3 short.  Null for another style or
  // when ICU cannot make the format.
  static DateFormat* createDateInstance(int32_t style, const Locale& locale);
  static DateFormat* createTimeInstance(int32_t style, const Locale& locale);
  static DateFormat* createDateTimeInstance(int32_t dateStyle, int32_t timeStyle, const Locale& locale);
  ~DateFormat();

  UnicodeString& toPattern(UnicodeString& out) const;

 private:
  explicit DateFormat(const UnicodeString& pattern) : fPattern(pattern) {}
  static DateFormat* create(int32_t dateStyle, int32_t timeStyle, const Locale& locale);
  UnicodeString fPattern;
};

// Deletes a format made by one of the create functions (null does nothing).
TQ_EXTERN_C TQ_EXPORT void NLS_DeleteDateFormat(DateFormat* format);

// One argument of a message format.
class TQ_EXPORT Formattable {
 public:
  enum Type : int32_t { kDate = 0, kDouble = 1, kLong = 2, kString = 3 };
  enum ISDATE { kIsDate };

  Formattable();                       // the empty string
  Formattable(double millis, ISDATE);  // milliseconds since 1970 UTC
  explicit Formattable(double value);
  explicit Formattable(int32_t value);
  explicit Formattable(const UnicodeString& text);

  Type getType() const { return fType; }
  double getDate() const { return fDouble; }
  double getDouble() const { return fDouble; }
  int32_t getLong() const { return fLong; }
  const UnicodeString& getString() const { return fString; }

 private:
  Type fType;
  double fDouble = 0;
  int32_t fLong = 0;
  UnicodeString fString;
};

// Where a field lies in a formatted text; message formats do not set it.
class TQ_EXPORT FieldPosition {
 public:
  explicit FieldPosition(int32_t field = 0) : fField(field) {}
  int32_t getField() const { return fField; }
  int32_t getBeginIndex() const { return fBegin; }
  int32_t getEndIndex() const { return fEnd; }

 private:
  int32_t fField;
  int32_t fBegin = 0;
  int32_t fEnd = 0;
};

// A message pattern with numbered arguments ({0}, {1,number}, {2,date},
// ...), in ICU's message syntax.  Made for the default locale.
class TQ_EXPORT MessageFormat {
 public:
  MessageFormat(const UnicodeString& pattern, short& status);
  ~MessageFormat();
  MessageFormat(const MessageFormat&) = delete;
  MessageFormat& operator=(const MessageFormat&) = delete;

  void setLocale(const Locale& locale);
  // Appends the formatted text to result and returns result.  status is set
  // to 0, or to a failure (result then left as it was).  Arguments the
  // pattern names beyond count are left as written.
  UnicodeString& format(const Formattable* args, int32_t count, UnicodeString& result, FieldPosition& position,
                        short& status) const;

 private:
  struct Impl;
  Impl* fImpl;
};

// HTTP Accept-Language and Accept-Charset values, split into entries in
// preference order (by quality value, ties in their written order), at
// most 16.  An entry with q=0, the entry "*" and an entry that breaks the
// name rules (language tags: letters, digits, '-' and '_', at most 17
// characters; charsets: letters, digits and "-_.:+()", at most 127) are
// dropped whole.  Returns the number of entries written; 0 for a null
// argument.
TQ_EXTERN_C TQ_EXPORT int32_t NLS_AcceptLangList(const char* header, char entries[][18]);
TQ_EXTERN_C TQ_EXPORT int32_t NLS_AcceptCharsetList(const char* header, char entries[][128]);
