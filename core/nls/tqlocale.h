// Locale objects, their calendar and number conventions, and the mapping
// from a C library locale name of the process to a locale name and a
// charset name.
#pragma once

#include "tqnls.h"
#include "tqobject.h"

class Locale;
class DateFormatSymbols;
class DecimalFormatSymbols;

// Month, weekday and AM/PM names, separators and medium-style date and time
// patterns of one locale, as UCS-2 texts of native units.  Every text is
// written terminated: a name longer than the buffer is cut.  Made whole by
// the constructor and only read after, so callers share it without a lock.
class TQ_EXPORT TQLocaleElements : public TQObjectImpl<TQQI_ARG, ITQLocaleElements> {
 public:
  // Patterns kept per locale, in UCS-2 units with the terminator.
  static constexpr int kPatternUnits = 127;

  // For a locale of the formatting library; null keeps the default
  // patterns and no symbols.
  explicit TQLocaleElements(const Locale* locale);
  ~TQLocaleElements() override;

  TQSTATUS GetMonthName(TQULONG month, unsigned char* buffer, TQULONG size) override;
  TQSTATUS GetMonthNameAbb(TQULONG month, unsigned char* buffer, TQULONG size) override;
  TQSTATUS GetWeekDayName(TQULONG day, unsigned char* buffer, TQULONG size) override;
  TQSTATUS GetWeekDayNameAbb(TQULONG day, unsigned char* buffer, TQULONG size) override;
  TQSTATUS GetAMString(unsigned char* buffer, TQULONG size) override;
  TQSTATUS GetPMString(unsigned char* buffer, TQULONG size) override;
  TQUSHORT GetDecimalPointChar() override;
  TQUSHORT GetThousandsSeparatorChar() override;
  TQSTATUS GetDateFormat(char* reserved, unsigned char* buffer, TQULONG size) override;
  TQSTATUS GetTimeFormat(char* reserved, unsigned char* buffer, TQULONG size) override;
  TQSTATUS GetDateTimeFormat(char* reserved, unsigned char* buffer, TQULONG size) override;

 private:
  enum class Names { kMonths, kShortMonths, kWeekdays, kShortWeekdays };
  TQSTATUS GetName(Names which, TQULONG number, TQULONG limit, unsigned char* buffer, TQULONG size);
  TQSTATUS GetAmPm(int index, unsigned char* buffer, TQULONG size);
  static TQSTATUS GetPattern(const unsigned short* pattern, unsigned char* buffer, TQULONG size);

  DateFormatSymbols* date_symbols_ = nullptr;
  DecimalFormatSymbols* decimal_symbols_ = nullptr;
  unsigned short date_pattern_[kPatternUnits] = {};
  unsigned short time_pattern_[kPatternUnits] = {};
  unsigned short date_time_pattern_[kPatternUnits] = {};
};

// A locale: its name and parts as text and its calendar and number
// conventions.  The string getters hand out the object's own fields.  Made
// whole by the constructor and only read after, so callers share it without
// a lock.
class TQ_EXPORT TQLocale : public TQObjectImpl<TQQI_ARG, ITQLocale> {
 public:
  // For a locale name (null: the formatting library's default locale).
  TQLocale(ITQModuleNLS* module, const char* name);
  // For language[_country[_variant]]; the variant counts only with a country.
  TQLocale(ITQModuleNLS* module, const char* language, const char* country, const char* variant);
  ~TQLocale() override;

  TQSTATUS GetLanguage(const char** out) override;
  TQSTATUS GetCountry(const char** out) override;
  TQSTATUS GetName(const char** out) override;
  TQSTATUS GetLocaleElements(ITQLocaleElements** out) override;
  virtual TQSTATUS GetVariant(const char** out);
  // The formatting library's locale (null when it could not be made).
  Locale* GetLocaleObj() { return locale_; }

 private:
  void Build(const char* name);

  TQComPtr<TQLocaleElements> elements_;
  Locale* locale_ = nullptr;
  char* language_ = nullptr;
  char* country_ = nullptr;
  char* variant_ = nullptr;
  char* name_ = nullptr;
};

// The locale and charset of a C library locale name (such as
// "ja_JP.PCK" or "de_DE@euro").  The name is split into
// language[_country][.codeset][@modifier]; the language, country and
// modifier are mapped to a locale name and the codeset (or the whole name
// when it has none) to a charset name, normalized through the converter
// registry's Java names ("ISO_8859-1:1987" when it knows none).  A null
// name takes the name the environment gives the process (LC_ALL, LC_CTYPE,
// LANG; "C" when none is set); an empty one gives "en_US" and
// "ISO_8859-1:1987".  The process locale is never changed.
//
// Returns 0; 0x80240002 when an output buffer is null or its size is 0;
// 0x80240018 when a result does not fit (that buffer then holds "").
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetPlatformLangInfoForLocaleName(const char* name, char* locale, char* charset,
                                                                  TQULONG localeSize, TQULONG charsetSize);
// The charset alone, normalized once.  Statuses as above; a null name
// gives 0x80240002.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetPlatformCharsetForLocaleName(const char* name, char* charset,
                                                                 TQULONG charsetSize);
