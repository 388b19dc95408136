// Property resource bundles and message strings (libresbundle).
//
// A bundle is a set of key/value texts kept in ".properties" files, one file
// per locale, found along a search path of directories and ".jar" archives.
// The file of the most specific locale that exists is used; a key missing
// there is looked up in the files of more general locales.  Parsed files
// are cached until NLS_ResTerminate.
//
// Statuses: 1 success, 2 truncated, 4 a more general locale's file was
// used, -1002 out of memory, -1009 bad argument, -1012 a search directory
// could not be opened, -1019 a message pattern could not be parsed, -1020
// the file cache holds a node in an unexpected state, -1100 no file for the
// bundle, -1202 key not found, -1204 an archive could not be opened.
//
// The process-wide state (search string, path list, file cache) is guarded
// by the library's own lock; bundles may be made and read on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nls/srccnv/encreg.h"
#include "nls/unistr/nlsformat.h"
#include "nls/unistr/unistr.h"

enum : int32_t {
  NLS_RES_SUCCESS = 1,
  NLS_RES_TRUNCATED = 2,
  NLS_RES_FALLBACK = 4,
  NLS_RES_NO_MEMORY = -1002,
  NLS_RES_BAD_ARGUMENT = -1009,
  NLS_RES_DIRECTORY_ERROR = -1012,
  NLS_RES_PATTERN_ERROR = -1019,
  NLS_RES_CACHE_STATE = -1020,
  NLS_RES_NOT_FOUND = -1100,
  NLS_RES_KEY_NOT_FOUND = -1202,
  NLS_RES_ARCHIVE_ERROR = -1204,
};

class HashTableRef;

class TQ_EXPORT PropertyResourceBundle {
 public:
  PropertyResourceBundle();
  // The default locale, falling back to the base file.
  explicit PropertyResourceBundle(const char* name);
  // The locale (none when null), falling back to the default locale.
  PropertyResourceBundle(const char* name, const Locale* locale);
  // No locale; useDefault 1 falls back to the default locale.
  PropertyResourceBundle(const char* name, char useDefault);
  // The best language of an HTTP Accept-Language value that has a file.
  PropertyResourceBundle(const char* name, const char* acceptLanguage);
  ~PropertyResourceBundle();
  PropertyResourceBundle(const PropertyResourceBundle&) = delete;
  PropertyResourceBundle& operator=(const PropertyResourceBundle&) = delete;

  int32_t status() const { return fStatus; }

  // The value, owned by the cache (valid until NLS_ResTerminate); null when
  // not found.  Status 1, -1202, or -1009 for a null key.
  const UnicodeString* getString(const char* key);
  // The value in charset (or the bundle's "$TARGET_ENCODING$", or
  // ISO_8859-1:1987), from new[]; the caller frees it with delete[].
  char* getString(const char* key, const char* charset);

  // 1 when a bundle for them has status 1 (its own file), else 0.
  static char exists(const char* name);
  static char exists(const char* name, const Locale* locale);

  static int32_t setDataDirectory(const char* directory);
  static const char* getDataDirectory();
  static int32_t addSearchPath(const char* path);
  static int32_t Terminate();

 private:
  int32_t Initialize(const char* name, const Locale* locale, char useDefault);

  int32_t fStatus;
  HashTableRef* fRef;
};

// A message not yet put into words: bundle name, key and typed parameters,
// held in a one-line export format.
class TQ_EXPORT MessageString {
 public:
  MessageString(const char* bundleName, const char* key, const Formattable* params, int32_t count);
  explicit MessageString(const char* exportString);
  ~MessageString();
  MessageString(const MessageString&) = delete;
  MessageString& operator=(const MessageString&) = delete;

  // 1, -1002, or the status of the last failed formatting (it stays).
  int32_t status() const { return fStatus; }
  operator const char*() const { return fExport; }

  // New texts the caller deletes; empty when formatting fails.
  UnicodeString* getString(const Locale* locale);
  UnicodeString* getString(const char* acceptLanguage);
  UnicodeString* getString(PropertyResourceBundle* bundle, const Locale* locale);

  // '%' and two lower-case hexadecimal digits for each byte of
  // "% ?#:+&*\"<>", CR and LF.
  static std::string util_escape(const char* text);
  static std::string util_unescape(const char* text);
  // "#count N" and the items of the parameters.
  static std::string util_pack_formattable(const Formattable* params, int32_t count);
  // The parameters of packed items (from the first '#'); unknown items
  // are left empty.  At most 11 are read.
  static std::vector<Formattable> util_unpack_formattable(const char* packed);

  static constexpr int32_t kMaxParams = 11;

 private:
  int32_t fStatus;
  char* fExport;
};

// Parameter type codes of NLS_NewMessageString's argument list.
enum : int32_t {
  NLS_MSG_DATE = 0,    // a double, milliseconds since 1970
  NLS_MSG_DOUBLE = 1,  // a double
  NLS_MSG_LONG = 2,    // an int
  NLS_MSG_STRING = 3,  // a UnicodeString*
  NLS_MSG_END = -1,
};

TQ_EXTERN_C {
  TQ_EXPORT int32_t NLS_ResInitialize(const TMutexImplementation* mutex, const char* directory);
  TQ_EXPORT int32_t NLS_ResTerminate(void);
  TQ_EXPORT int32_t NLS_ResAddSearchPath(const char* path);
  TQ_EXPORT const char* NLS_ResGetSearchPath(void);

  TQ_EXPORT int32_t NLS_NewPropertyResourceBundle(PropertyResourceBundle * *out, const char* name,
                                                  const Locale* locale);
  TQ_EXPORT int32_t NLS_NewPropertyResourceBundleFromAcceptLanguage(PropertyResourceBundle * *out,
                                                                    const char* name, const char* acceptLanguage);
  TQ_EXPORT int32_t NLS_DeletePropertyResourceBundle(PropertyResourceBundle * bundle);
  TQ_EXPORT char NLS_PropertyResourceBundleExists(const char* name, const Locale* locale);
  TQ_EXPORT int32_t NLS_PropertyResourceBundleGetString(PropertyResourceBundle * bundle, const char* key,
                                                        UnicodeString* out);
  // Size in units; a size of 0 is a bad argument.
  TQ_EXPORT int32_t NLS_PropertyResourceBundleGetStringUniChar(
      PropertyResourceBundle * bundle, const char* key, unsigned short* buffer, uint32_t size, uint32_t* length);
  TQ_EXPORT int32_t NLS_PropertyResourceBundleGetStringLength(PropertyResourceBundle * bundle, const char* key,
                                                              uint32_t* length);
  TQ_EXPORT char* NLS_PropertyResourceBundleGetChar(PropertyResourceBundle * bundle, const char* key,
                                                    const char* charset);
  TQ_EXPORT void NLS_PropertyResourceBundleDeleteChar(char* text);
  TQ_EXPORT void NLS_PropertyResourceBundleDeleteUniChar(char* text);
  TQ_EXPORT UnicodeString* NLS_PropertyResourceGetUnicodeResource(const char* name, const char* acceptLanguage,
                                                                  const char* key);
  TQ_EXPORT char* NLS_PropertyResourceGetCharResource(const char* name, const char* acceptLanguage,
                                                      const char* key, const char* charset);

  TQ_EXPORT int32_t NLS_NewMessageString(MessageString * *out, const char* bundleName, const char* key, ...);
  TQ_EXPORT int32_t NLS_NewMessageStringFromExportFormat(MessageString * *out, const char* exportString);
  TQ_EXPORT int32_t NLS_DeleteMessageString(MessageString * message);
  TQ_EXPORT const char* NLS_MessageStringGetExportFormat(MessageString * message);
  TQ_EXPORT int32_t NLS_MessageStringGetStringFromLocale(MessageString * message, const Locale* locale,
                                                         UnicodeString* out);
  TQ_EXPORT int32_t NLS_MessageStringGetStringFromAcceptLanguage(MessageString * message,
                                                                 const char* acceptLanguage, UnicodeString* out);
}
