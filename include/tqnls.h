// National-language services as the other modules see them: locales, the
// NLS module, message databases and typed message parameters.
#pragma once

#include "tqunknown.h"

struct ITQLocaleElements;
struct ITQValList;
struct ITQNLSEnvironment;
struct ITQCharsetConverter;
struct ITQMsgDB;
struct ITQContext;

// One typed message parameter.
struct tagFormattable {
  TQULONG type;      // 0 text, 1 floating-point number, 2 integer, 3 date and time
  const char* text;  // type 0 (may be null)
  TQLONG number;     // type 2
  double value;      // type 1; type 3: milliseconds since 1970-01-01 UTC, 0 meaning now
};

constexpr TQULONG TQFORMATTABLE_TEXT = 0;
constexpr TQULONG TQFORMATTABLE_DOUBLE = 1;
constexpr TQULONG TQFORMATTABLE_LONG = 2;
constexpr TQULONG TQFORMATTABLE_DATE = 3;

struct TQ_EXPORT ITQLocale : ITQObject {
  TQ_INTERFACE_ID(ITQLocale, ITQObject)
  virtual TQSTATUS GetLanguage(const char** out) = 0;
  virtual TQSTATUS GetCountry(const char** out) = 0;
  virtual TQSTATUS GetName(const char** out) = 0;
  virtual TQSTATUS GetLocaleElements(ITQLocaleElements** out) = 0;

 protected:
  ~ITQLocale() = default;
};

// The calendar and number conventions of a locale.  Text results are UCS-2
// texts of native 16-bit units written into byte buffers; sizes are in bytes.
struct TQ_EXPORT ITQLocaleElements : ITQObject {
  TQ_INTERFACE_ID(ITQLocaleElements, ITQObject)
  // month 1 to 12
  virtual TQSTATUS GetMonthName(TQULONG month, unsigned char* buffer, TQULONG size) = 0;
  virtual TQSTATUS GetMonthNameAbb(TQULONG month, unsigned char* buffer, TQULONG size) = 0;
  // day 1 (Sunday) to 7
  virtual TQSTATUS GetWeekDayName(TQULONG day, unsigned char* buffer, TQULONG size) = 0;
  virtual TQSTATUS GetWeekDayNameAbb(TQULONG day, unsigned char* buffer, TQULONG size) = 0;
  virtual TQSTATUS GetAMString(unsigned char* buffer, TQULONG size) = 0;
  virtual TQSTATUS GetPMString(unsigned char* buffer, TQULONG size) = 0;
  // The separators as UCS-2 units ('.' and ',' when the locale has none).
  virtual TQUSHORT GetDecimalPointChar() = 0;
  virtual TQUSHORT GetThousandsSeparatorChar() = 0;
  // The medium-style patterns; the first argument is not read.
  virtual TQSTATUS GetDateFormat(char* reserved, unsigned char* buffer, TQULONG size) = 0;
  virtual TQSTATUS GetTimeFormat(char* reserved, unsigned char* buffer, TQULONG size) = 0;
  virtual TQSTATUS GetDateTimeFormat(char* reserved, unsigned char* buffer, TQULONG size) = 0;

 protected:
  ~ITQLocaleElements() = default;
};

// The NLS module, registered in the context as "IID_ITQModuleNLS".
struct TQ_EXPORT ITQModuleNLS : ITQModule {
  TQ_INTERFACE_ID(ITQModuleNLS, ITQModule)
  virtual TQSTATUS CreateLocale(const char* language, const char* country, const char* variant,
                                ITQLocale** out) = 0;
  virtual TQSTATUS GetLocaleByParts(const char* language, const char* country, const char* variant,
                                    ITQLocale** out) = 0;
  virtual TQSTATUS GetLocaleByName(const char* name, ITQLocale** out) = 0;
  virtual TQSTATUS LoadMsgDB(const char* dbName, ITQLocale* locale, ITQMsgDB** out) = 0;
  virtual TQSTATUS LookupMsgDB(TQULONG moduleId, ITQLocale* locale, ITQMsgDB** out) = 0;
  virtual TQSTATUS UnloadMsgDBByDBName(const char* dbName, ITQLocale* locale) = 0;
  virtual TQSTATUS UnloadMsgDBByModuleId(TQULONG moduleId, ITQLocale* locale) = 0;
  virtual TQSTATUS FormatMsg(const char* pattern, TQULONG count, tagFormattable* params, ITQLocale* locale,
                             char** out) = 0;
  virtual TQSTATUS GetBestAvailableLocale(const char* name, ITQLocale** out) = 0;
  virtual TQSTATUS GetAvailableLocaleNames(ITQValList** out) = 0;
  virtual TQSTATUS GetBestAvailableMatchForLocaleName(const char* name, char exact, char* out, TQULONG size) = 0;
  virtual char IsLocaleAvailable(const char* name, char exact) = 0;
  virtual TQSTATUS GetAvailableCharsetNames(ITQValList** out) = 0;
  virtual char IsCharsetValid(const char* name) = 0;
  virtual TQSTATUS GetNormalizedCharsetName(const char* name, char* out, TQULONG size) = 0;
  virtual TQSTATUS GetPlatformCharsetName(char* out, TQULONG size) = 0;
  virtual TQSTATUS GetPlatformLocaleName(char* out, TQULONG size) = 0;
  virtual TQSTATUS GetPLXCharsetName(char* out, TQULONG size) = 0;
  virtual TQSTATUS GetPLXLocaleName(char* out, TQULONG size) = 0;
  virtual TQSTATUS CreateNLSEnvironment(ITQNLSEnvironment** out) = 0;
  virtual char IsCharsetConverterPresent(const char* from, const char* to) = 0;
  virtual TQSTATUS DetectEncoding(unsigned char* buffer, TQULONG length, ITQValList** out) = 0;
  virtual TQSTATUS GetCharsetConverter(const char* from, const char* to, ITQCharsetConverter** out) = 0;
  virtual char IsInternational() = 0;
  virtual TQSTATUS GetCharsetNameJava(const char* name, char* out, TQULONG size) = 0;
  virtual TQSTATUS RegisterNLSEBInterceptor() = 0;

 protected:
  ~ITQModuleNLS() = default;
};

// A message database: numbered texts of one module for one locale.
struct TQ_EXPORT ITQMsgDB : ITQObject {
  TQ_INTERFACE_ID(ITQMsgDB, ITQObject)
  // The text of message `id` (the low 16 bits of a message code) as a new
  // heap text the caller frees (delete[]); an empty text when there is none.
  virtual TQSTATUS GetMsgStr(TQULONG id, char** out) = 0;
  // The same, formatted with `count` parameters when `params` is given.
  virtual TQSTATUS GetMsgStr(TQULONG id, TQULONG count, tagFormattable* params, char** out) = 0;
  virtual TQSTATUS GetMsgSymName(TQULONG id, const char** out) = 0;
  virtual TQSTATUS GetModuleId(TQULONG* out) = 0;
  virtual TQSTATUS GetModuleName(const char** out) = 0;
  virtual TQSTATUS GetModuleSymName(const char** out) = 0;
  virtual TQSTATUS GetLocale(ITQLocale** out) = 0;
  virtual TQSTATUS GetDBName(const char** out) = 0;
  virtual TQSTATUS GetNLSModule(ITQModuleNLS** out) = 0;

 protected:
  ~ITQMsgDB() = default;
};

// A charset converter for one (from, to) pair, handed out by the NLS module
// from a pool of ready converters; its user's last Release gives it back.
// Lengths are byte counts.  Convert and the remainder operations report
// their outcome through Status(): 1 done, 2 stopped early (output full or
// input left over), 3 failed, 4 the converter could not be created.
struct TQ_EXPORT ITQCharsetConverter : ITQObject {
  TQ_INTERFACE_ID(ITQCharsetConverter, ITQObject)
  virtual TQSTATUS GetEstimatedResultBufferSize(const unsigned char* src, TQULONG srcLen, TQULONG* size) = 0;
  virtual TQSTATUS Convert(const unsigned char* src, TQULONG srcLen, unsigned char* dst, TQULONG dstLen) = 0;
  // Bytes written by the last Convert, GetConversionOverflow or
  // GetConversionRemaining.
  virtual TQULONG GetConvertedLength() = 0;
  // The output size the held remainder may need (not a status).
  virtual TQULONG GetConversionOverflowSize() = 0;
  virtual TQSTATUS GetConversionOverflow(unsigned char* dst, TQULONG dstLen) = 0;
  virtual TQSTATUS Reset() = 0;
  // The size of the held remainder (not a status).
  virtual TQULONG GetConversionRemainingSize() = 0;
  virtual TQSTATUS GetConversionRemaining(unsigned char* buf, TQULONG bufLen) = 0;
  // Names as given, and normalized; at most bufLen - 1 characters, always
  // terminated.
  virtual TQSTATUS GetFromCharsetName(char* buf, TQULONG bufLen) = 0;
  virtual TQSTATUS GetToCharsetName(char* buf, TQULONG bufLen) = 0;
  virtual TQSTATUS GetNormalizedFromCharsetName(char* buf, TQULONG bufLen) = 0;
  virtual TQSTATUS GetNormalizedToCharsetName(char* buf, TQULONG bufLen) = 0;
  virtual TQULONG Status() = 0;

 protected:
  ~ITQCharsetConverter() = default;
};

struct ITQEventLog;

// The NLS library's own message database "tqnls" and the event log taken
// with it.  TQInitNLSMsgDB loads the database through the module (once; a
// failed load is tried again by the next call) and takes the module's event
// log; TQUninitNLSMsgDB releases both.  The getters return them borrowed
// (null when none).
TQ_EXTERN_C TQ_EXPORT void TQInitNLSMsgDB(ITQModuleNLS* module);
TQ_EXTERN_C TQ_EXPORT void TQUninitNLSMsgDB(void);
TQ_EXTERN_C TQ_EXPORT ITQMsgDB* TQGetNLSMsgDB(void);
TQ_EXTERN_C TQ_EXPORT ITQEventLog* TQGetNLSEventLog(void);

// Store key names of the NLS settings, shared by the NLS module and the
// application preferences.
inline constexpr const char* TQKEY_NLS_SUBKEY = "NLS";
inline constexpr const char* TQKEY_NLS_APPSETTINGS = "App NLS Setup";
inline constexpr const char* TQKEY_NLS_SUPPORTEDLOCALES = "Supported Locales";
inline constexpr const char* TQKEY_NLS_DEFAULTLOCALE = "DefaultLocale";
inline constexpr const char* TQKEY_NLS_IGNOREACCEPTCHARSET = "IgnoreAcceptCharset";
inline constexpr const char* TQKEY_NLS_LOCALEBASEDGROUPINGSEPERATORFLAG = "LocaleBasedGroupingSeperator";
inline constexpr const char* TQKEY_NLS_LANGUAGE = "PlatformLocale";
inline constexpr const char* TQKEY_NLS_PLATFORMLOCALE = "PlatformLocale";
inline constexpr const char* TQKEY_NLS_LOCALE = "Locale";
inline constexpr const char* TQKEY_NLS_CHARSET = "Charset";
inline constexpr const char* TQKEY_NLS_BASEPATH = "BasePath";
inline constexpr const char* TQKEY_NLS_INTERNATIONAL = "INTERNATIONAL";

// The NLS settings of an application: the merged settings of its groups.
// Text getters copy at most size - 1 characters and always terminate.
struct TQ_EXPORT ITQAppNLSPreferences : ITQObject {
  TQ_INTERFACE_ID(ITQAppNLSPreferences, ITQObject)
  virtual TQSTATUS GetApplicationName(char* buf, TQULONG size) = 0;
  virtual TQSTATUS GetDefaultLocale(char* buf, TQULONG size) = 0;
  // The object's own list (not a copy) with a reference; callers only read it.
  virtual TQSTATUS GetSupportedLocalesData(ITQValList** out) = 0;
  virtual TQSTATUS GetCharsetForLocale(const char* locale, char* buf, TQULONG size) = 0;
  virtual TQSTATUS GetDefaultCharset(char* buf, TQULONG size) = 0;
  virtual char IsLocaleBasedGroupingSeperator() = 0;

 protected:
  ~ITQAppNLSPreferences() = default;
};

// The language state under which one request is served.  Text getters copy
// at most size - 1 characters and always terminate.
struct TQ_EXPORT ITQNLSEnvironment : ITQObject {
  TQ_INTERFACE_ID(ITQNLSEnvironment, ITQObject)
  virtual TQSTATUS GetOperatingCharset(char* buf, TQULONG size) = 0;
  virtual TQSTATUS GetOperatingLocale(char* buf, TQULONG size) = 0;
  virtual TQSTATUS GetPLXCharset(char* buf, TQULONG size) = 0;
  virtual TQSTATUS GetPLXLocale(char* buf, TQULONG size) = 0;
  virtual TQSTATUS SetOperatingCharset(const char* name) = 0;
  virtual TQSTATUS SetOperatingLocale(const char* name) = 0;
  virtual TQSTATUS GetAppNLSPreferences(ITQAppNLSPreferences** out) = 0;
  virtual TQSTATUS InitNLSPreferencesForApp(const char* appName) = 0;
  virtual TQSTATUS SetContext(ITQContext* ctx) = 0;
  virtual TQSTATUS GetContext(ITQContext** out) = 0;
  virtual TQSTATUS GetUnicodeToOperatingCharsetConverter(ITQCharsetConverter** out) = 0;
  virtual TQSTATUS ResetNLSEnvironment() = 0;
  virtual TQSTATUS GetOperatingCharsetToUnicodeConverter(ITQCharsetConverter** out) = 0;
  virtual char GetOperatingCharsetOverridableFlag() = 0;
  virtual TQSTATUS SetOperatingCharsetOverridableFlag(char flag) = 0;
  virtual TQSTATUS GetLocaleElements(ITQLocaleElements** out) = 0;
  virtual char IsOperatingCharsetEqualsISO8859_1() = 0;
  virtual TQSTATUS GetNormalizedOperatingCharset(char* buf, TQULONG size) = 0;
  virtual TQSTATUS GetOperatingLocaleObject(ITQLocale** out) = 0;
  virtual TQSTATUS SetAppNLSPreferences(ITQAppNLSPreferences* prefs) = 0;
  virtual TQSTATUS GetAttributes(ITQValList** out) = 0;
  virtual TQSTATUS SetAttributes(ITQValList* list) = 0;
  virtual TQSTATUS GetAcceptCharsetPreferences(ITQValList** out) = 0;
  virtual TQSTATUS GetAcceptLanguagePreferences(ITQValList** out) = 0;
  virtual TQSTATUS SetAcceptLanguagePreference(const char* value) = 0;
  virtual TQSTATUS SetAcceptCharsetPreference(const char* value) = 0;

 protected:
  ~ITQNLSEnvironment() = default;
};
