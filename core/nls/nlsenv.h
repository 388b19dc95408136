// Language environments, application NLS preferences and the process-wide
// cache of preferences.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>

#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqguid.h"
#include "tqplainmutex.h"
#include "tqmarshalimpl.h"
#include "tqnls.h"
#include "tqobject.h"
#include "tqvallist.h"

// The NLS module registered in `ctx`, with a reference for the caller, or null.
TQ_EXTERN_C TQ_EXPORT ITQModuleNLS* TQGetNLSModule(ITQContext* ctx);

// Longest name (without its NUL) an environment keeps.
inline constexpr TQULONG TQNLS_NAMEMAX = 127;
// Longest application name preferences are built for.
inline constexpr TQULONG TQNLS_APPNAMEMAX = 255;

class TQ_EXPORT TQAppNLSPreferences
    : public TQMarshalImpl<TQObjectImpl<TQQI_ARG, ITQAppNLSPreferences, ITQMarshal>> {
 public:
  TQAppNLSPreferences();
  TQAppNLSPreferences(ITQContext* ctx, const char* applicationName);
  TQAppNLSPreferences(ITQContext* ctx, const GUID& appLogic);
  ~TQAppNLSPreferences() override;

  TQSTATUS GetApplicationName(char* buf, TQULONG size) override;
  TQSTATUS GetDefaultLocale(char* buf, TQULONG size) override;
  TQSTATUS GetSupportedLocalesData(ITQValList** out) override;
  TQSTATUS GetCharsetForLocale(const char* locale, char* buf, TQULONG size) override;
  TQSTATUS GetDefaultCharset(char* buf, TQULONG size) override;
  char IsLocaleBasedGroupingSeperator() override { return grouping_; }

  TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) override;

  char IsValid() const { return valid_; }
  void PrintIt();
  // Writes the form when buf is given; adds its length to *size when given.
  TQSTATUS Pack(unsigned char* buf, TQULONG* size) override;
  // Reads a form of exactly `length` bytes; nothing changes on failure.
  TQSTATUS Unpack(const unsigned char* buf, TQULONG length, TQULONG* consumed) override;

  // One group's lists (store and validation), exposed for the tests.
  TQSTATUS GetAppGroupNLSData(ITQContext* ctx, const char* group, ITQValList** locales, ITQValList** attributes);
  TQSTATUS ValidateAndUpdateAppGroupNLSData(ITQContext* ctx, ITQValList* locales, ITQValList* attributes);

 private:
  void Load(ITQContext* ctx, const char* applicationName);

  std::string name_;
  TQComPtr<ITQValList> locales_;
  TQComPtr<ITQValList> attributes_;
  char grouping_ = 0;
  char valid_ = 0;
};

// The group list of an application-logic class ("genericapp" without one).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAppLogicApplicationGroups(ITQContext* ctx, const GUID& appLogic, char* out,
                                                              TQULONG size);

// A cached datum that reloads itself once its lifetime has passed.
class TQ_EXPORT TQCacheElement : public TQCounted<TQCacheElement> {
 public:
  explicit TQCacheElement(TQULONG lifetimeMS);
  virtual ~TQCacheElement();
  // The data with a reference for the caller (null when the load gave none).
  virtual ITQObject* GetData();

 protected:
  virtual ITQObject* LoadData() = 0;

 private:
  TQRecursiveMutex mu_;
  TQLONGLONG loaded_ms_ TQ_GUARDED_BY(mu_) = 0;
  bool never_loaded_ TQ_GUARDED_BY(mu_) = true;
  TQULONG lifetime_;
  TQComPtr<ITQObject> data_ TQ_GUARDED_BY(mu_);
};

class TQ_EXPORT TQAppNLSPrefCacheElement : public TQCacheElement {
 public:
  TQAppNLSPrefCacheElement(TQULONG lifetimeMS, ITQContext* ctx, const char* applicationName);
  ~TQAppNLSPrefCacheElement() override;

 protected:
  ITQObject* LoadData() override;

 private:
  TQComPtr<ITQContext> ctx_;
  std::string name_;
};

// A self-locking map of names to elements, each entry holding a reference.
class TQ_EXPORT TQSimpleCache {
 public:
  TQSimpleCache() = default;
  ~TQSimpleCache();
  TQSimpleCache(const TQSimpleCache&) = delete;
  TQSimpleCache& operator=(const TQSimpleCache&) = delete;
  // False when the cache already holds `limit` names.
  bool Put(const std::string& key, TQCacheElement* element, size_t limit);
  // The element with a reference, or null.
  TQCacheElement* Get(const std::string& key);
  void Remove(const std::string& key);
  size_t Size();

 private:
  TQMutex mu_;
  std::unordered_map<std::string, TQComPtr<TQCacheElement>> map_ TQ_GUARDED_BY(mu_);
};

class TQ_EXPORT TQAppNLSPrefsCacheManager {
 public:
  // Names the cache keeps at most; further names are built uncached.
  static constexpr size_t kMaxNames = 4096;
  static constexpr TQULONG kLifetimeMS = 10000;
  // The cached preferences with a reference for the caller, or null.
  static ITQAppNLSPreferences* GetAppNLSPreferences(ITQContext* ctx, const char* applicationName);
  static TQAppNLSPrefsCacheManager& Instance();
  TQSimpleCache& Cache() { return cache_; }

 private:
  TQSimpleCache cache_;
  // One element is made for a name missing from the cache, however many
  // callers miss it at once.
  TQRecursiveMutex mu_;
};

class TQ_EXPORT TQNLSEnvironment : public TQMarshalImpl<TQObjectImpl<TQQI_ARG, ITQNLSEnvironment, ITQMarshal>> {
 public:
  explicit TQNLSEnvironment(ITQContext* ctx);
  ~TQNLSEnvironment() override;

  TQSTATUS GetOperatingCharset(char* buf, TQULONG size) override;
  TQSTATUS GetOperatingLocale(char* buf, TQULONG size) override;
  TQSTATUS GetPLXCharset(char* buf, TQULONG size) override;
  TQSTATUS GetPLXLocale(char* buf, TQULONG size) override;
  TQSTATUS SetOperatingCharset(const char* name) override;
  TQSTATUS SetOperatingLocale(const char* name) override;
  TQSTATUS GetAppNLSPreferences(ITQAppNLSPreferences** out) override;
  TQSTATUS InitNLSPreferencesForApp(const char* appName) override;
  TQSTATUS SetContext(ITQContext* ctx) override;
  TQSTATUS GetContext(ITQContext** out) override;
  TQSTATUS GetUnicodeToOperatingCharsetConverter(ITQCharsetConverter** out) override;
  TQSTATUS ResetNLSEnvironment() override;
  TQSTATUS GetOperatingCharsetToUnicodeConverter(ITQCharsetConverter** out) override;
  char GetOperatingCharsetOverridableFlag() override { return overridable_; }
  TQSTATUS SetOperatingCharsetOverridableFlag(char flag) override {
    overridable_ = flag;
    return TQ_S_OK;
  }
  TQSTATUS GetLocaleElements(ITQLocaleElements** out) override;
  char IsOperatingCharsetEqualsISO8859_1() override { return iso88591_; }
  TQSTATUS GetNormalizedOperatingCharset(char* buf, TQULONG size) override;
  TQSTATUS GetOperatingLocaleObject(ITQLocale** out) override;
  TQSTATUS SetAppNLSPreferences(ITQAppNLSPreferences* prefs) override;
  TQSTATUS GetAttributes(ITQValList** out) override;
  TQSTATUS SetAttributes(ITQValList* list) override;
  TQSTATUS GetAcceptCharsetPreferences(ITQValList** out) override;
  TQSTATUS GetAcceptLanguagePreferences(ITQValList** out) override;
  TQSTATUS SetAcceptLanguagePreference(const char* value) override;
  TQSTATUS SetAcceptCharsetPreference(const char* value) override;

  TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) override;

  void PrintIt();
  static char IsCharsetAllowedAsOperatingCharset(const char* name);
  TQSTATUS Pack(unsigned char* buf, TQULONG* size) override;
  TQSTATUS Unpack(const unsigned char* buf, TQULONG length, TQULONG* consumed) override;

 private:
  void ReleaseConverters();
  void TakeDefaults();
  void TakeLocaleObject();
  TQSTATUS GetConverter(bool toOperating, ITQCharsetConverter** out);

  TQComPtr<ITQContext> ctx_;
  TQComPtr<ITQModuleNLS> m_pNLSMod;
  std::string charset_;
  std::string locale_;
  std::string normalized_;
  TQComPtr<ITQAppNLSPreferences> prefs_;
  TQComPtr<ITQCharsetConverter> m_pUnicodeToOperatingCharsetConverter;
  TQComPtr<ITQCharsetConverter> m_pOperatingCharsetToUnicodeConverter;
  char overridable_ = 1;
  char m_OperatingCharsetEqualsISO8859_1 = 0;
  char& iso88591_ = m_OperatingCharsetEqualsISO8859_1;
  TQComPtr<ITQLocale> m_pLocale;
  std::string* m_pAcceptCharsetPreferences = nullptr;
  std::string* m_pAcceptLanguagePreferences = nullptr;
  TQComPtr<ITQValList> m_pMiscAttributes;
};
