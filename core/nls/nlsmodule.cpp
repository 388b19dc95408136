// The NLS module: settings from the store, the server's locale and charset,
// the available locales, and the services other modules reach through
// "IID_ITQModuleNLS" (message databases, locales, charsets, converters and
// language environments).
#include "nlsmodule.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "charsetconv.h"
#include "nls/srccnv/encdetect.h"
#include "nls/srccnv/encobj.h"
#include "localelist.h"
#include "msgdb.h"
#include "msgformat.h"
#include "nlsenv.h"
#include "nlsfuncs.h"
#include "nlslib.h"
#include "nlsstate.h"
#include "nls/srcres/resbundle.h"
#include "tqadmin.h"
#include "tqcontext.h"
#include "tqebxptr.h"
#include "tqeventlog.h"
#include "tqinstallroot.h"
#include "tqgds.h"
#include "tqlocale.h"
#include "tqmodbase.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqprofile.h"
#include "tqstatus.h"
#include "tqucs.h"
#include "tqvallist.h"
#include "nls/unistr/unistr.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"

// ------------------------------------------------------------ library state

namespace {

TQMutex g_libSyncLock;
// False again after UnInitLIBNLSSynchronization although the two mutexes still exist, so it says
// whether the records are in use, not whether the mutexes were made.
bool bInitialized TQ_GUARDED_BY(g_libSyncLock) = false;
tqmutex* _csMutex TQ_GUARDED_BY(g_libSyncLock) = nullptr;
tqmutex* _csMutex2 TQ_GUARDED_BY(g_libSyncLock) = nullptr;

// TMutexImplementation carries an untyped mutex pointer with its lock and unlock callbacks; these
// two adapters cast that pointer back to the tqmutex stored beside them.
void _lock(void* m) { tqmutex_lock(static_cast<tqmutex*>(m)); }
void _unlock(void* m) { tqmutex_unlock(static_cast<tqmutex*>(m)); }

// The process locale is set once, by the first module that initialises.
std::once_flag g_processLocaleOnce;

// One-time registration of the bean NLS interceptor.
std::atomic<bool> g_interceptorRegistered{false};

// Used only when Init gets a settings store without a context; with a context, TQGDSRoot finds the
// root key.
constexpr const char kRootPath[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0";
constexpr const char kFallbackCharset[] = "ISO_8859-1:1987";
constexpr const char kFallbackLocale[] = "en_US";

}  // namespace

// The first record goes to the conversion library and the second to the resource-bundle library,
// so the two libraries do not contend for one mutex.
TMutexImplementation _nlsMutexImplementation = {nullptr, nullptr, nullptr};
TMutexImplementation _nlsMutexImplementation2 = {nullptr, nullptr, nullptr};

// Must run before NLS_Initialize and NLS_ResInitialize, which are handed the two records filled
// here. Repeated calls return early until UnInitLIBNLSSynchronization clears the flag.
void InitLIBNLSSynchronization() {
  TQLockGuard hold(g_libSyncLock);
  if (bInitialized) return;
  // The mutexes live as long as the library: the conversion and
  // resource-bundle libraries keep the records.
  if (_csMutex == nullptr) _csMutex = new tqmutex();
  // After an uninit and a new init the old mutex is found and reused, so a record that a library
  // kept still points at a live mutex.
  if (_csMutex2 == nullptr) _csMutex2 = new tqmutex();
  _nlsMutexImplementation = {_csMutex, &_lock, &_unlock};
  _nlsMutexImplementation2 = {_csMutex2, &_lock, &_unlock};
  bInitialized = true;
}

void UnInitLIBNLSSynchronization() {
  TQLockGuard hold(g_libSyncLock);
  if (!bInitialized) return;
  // Nothing outside may call back into this library once it can unload.
  NLSMutex::SetImplementation(nullptr);
  // The mutexes and records are deliberately left in place; only the flag is cleared, which lets a
  // later init fill the records again.
  bInitialized = false;
}

// libnatlang's lock count is the module library's.
TQULONG TQNLSLibLockInc() { return TQModuleLockInc(); }
TQULONG TQNLSLibLockDec() { return TQModuleLockDec(); }
TQULONG TQNLSLibLockCount() { return TQModuleLockCount(); }

namespace {

// Copies text into out: at most size - 1 characters, always terminated.
TQSTATUS CopyOut(const char* text, char* out, TQULONG size) {
  // Text that does not fit is cut and still answered with TQ_S_OK: "en_US" into a buffer of 4
  // copies min(5, 3) = 3 characters and gives "en_". A null or empty buffer is the only failure.
  if (out == nullptr || size == 0) return TQ_E_INVALIDARG;
  const std::size_t n = std::min<std::size_t>(std::strlen(text), size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
  return TQ_S_OK;
}

// Copies text into a fixed field.
template <std::size_t N>
void SetField(char (&field)[N], const char* text) {
  // A null text empties the field, and longer text is cut to N - 1 characters. strnlen stops
  // reading at that limit, and memmove allows text to lie inside the field itself.
  const std::size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
  if (n != 0) std::memmove(field, text, n);
  field[n] = '\0';
}

// A string value of a store key into a field; false when it is missing.
template <std::size_t N>
bool ReadString(ITQGDSKey* key, const char* name, char (&field)[N]) {
  // Reads into a local buffer first, so a missing value or one of another type leaves the field as
  // it was. FirstInit depends on this: a setting that was not found stays empty and gets its
  // default there.
  char buf[N] = {};
  TQULONG type = 0;
  TQULONG size = N;
  if (key->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf), &size) != TQ_S_OK || type != 1)
    return false;
  // The stored bytes need not end in a zero, so the last byte is forced to one before the buffer
  // is treated as a string.
  buf[N - 1] = '\0';
  SetField(field, buf);
  return true;
}

class TQNLSModule;

// The module's event-log client: forwards counting to the module and hands
// the log to its SetEventLog and GetEventLog.
using TQNLSELC = TQClientHolder<TQNLSModule, ITQEventLogClient>;

// The module's administration object; it has no commands of its own.
class TQNLSModuleAdmin final : public TQAdmin {
 public:
  explicit TQNLSModuleAdmin(ITQObject* module)
      : TQAdmin("Module NLS Basic", "provides Internationalization management", module, nullptr) {}
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override {
    // Refuses a call that lacks a list or a context, or that comes when the module is no longer
    // the owner, before the base class sees it.
    if (in == nullptr || out == nullptr || context == nullptr || GetOwner() == nullptr) return TQ_E_FAIL;
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
};

// Serves locales, charsets, converters, message databases and environments from settings that
// FirstInit works out once. The name fields, base path and context are written during
// initialisation and read without a lock afterwards, so they must not be changed later. The locale
// cache does change while in use and is guarded by locale_lock_; the message-database cache and
// converter pools are separate objects that the methods forward to.
class TQNLSModule final : public TQModuleBase<TQQI_ALT, ITQModuleNLS> {
 public:
  TQNLSModule();
  ~TQNLSModule() override;

  // Every Uninit, counted or not, lets go of the message databases.
  TQSTATUS Uninit(ITQObject* context) override;
  // Despite the name this need not make a new object: it goes through GetLocaleByParts and so
  // hands out the shared, cached locale.
  TQSTATUS CreateLocale(const char* language, const char* country, const char* variant, ITQLocale** out) override {
    return GetLocaleByParts(language, country, variant, out);
  }
  TQSTATUS GetLocaleByParts(const char* language, const char* country, const char* variant,
                            ITQLocale** out) override;
  TQSTATUS GetLocaleByName(const char* name, ITQLocale** out) override;
  TQSTATUS LoadMsgDB(const char* dbName, ITQLocale* locale, ITQMsgDB** out) override {
    return msgdbs_.LoadMsgDB(this, dbName, locale, out);
  }
  TQSTATUS LookupMsgDB(TQULONG moduleId, ITQLocale* locale, ITQMsgDB** out) override {
    return msgdbs_.LookupMsgDB(this, moduleId, locale, out);
  }
  TQSTATUS UnloadMsgDBByDBName(const char* dbName, ITQLocale* locale) override {
    return msgdbs_.UnloadMsgDBByDBName(this, dbName, locale);
  }
  TQSTATUS UnloadMsgDBByModuleId(TQULONG moduleId, ITQLocale* locale) override {
    return msgdbs_.UnloadMsgDBByModuleId(this, moduleId, locale);
  }
  TQSTATUS FormatMsg(const char* pattern, TQULONG count, tagFormattable* params, ITQLocale* locale,
                     char** out) override {
    return TQNLSFormatMsg(this, pattern, count, params, locale, out);
  }
  TQSTATUS GetBestAvailableLocale(const char* name, ITQLocale** out) override;
  TQSTATUS GetAvailableLocaleNames(ITQValList** out) override;
  TQSTATUS GetBestAvailableMatchForLocaleName(const char* name, char exact, char* out, TQULONG size) override {
    return locales_.BestMatch(name, exact, out, size);
  }
  char IsLocaleAvailable(const char* name, char exact) override {
    // The answer has three values: 2 for a null name, 1 for yes and 0 for no. Callers must compare
    // with 1, because a plain truth test would take a null name as available.
    if (name == nullptr) return 2;
    return locales_.Find(name, exact != 0, nullptr) ? 1 : 0;
  }
  TQSTATUS GetAvailableCharsetNames(ITQValList** out) override;
  char IsCharsetValid(const char* name) override;
  TQSTATUS GetNormalizedCharsetName(const char* name, char* out, TQULONG size) override;
  TQSTATUS GetPlatformCharsetName(char* out, TQULONG size) override {
    return CopyOut(platform_charset_, out, size);
  }
  TQSTATUS GetPlatformLocaleName(char* out, TQULONG size) override { return CopyOut(platform_locale_, out, size); }
  TQSTATUS GetPLXCharsetName(char* out, TQULONG size) override { return CopyOut(plx_charset_, out, size); }
  TQSTATUS GetPLXLocaleName(char* out, TQULONG size) override { return CopyOut(plx_locale_, out, size); }
  TQSTATUS CreateNLSEnvironment(ITQNLSEnvironment** out) override;
  char IsCharsetConverterPresent(const char* from, const char* to) override {
    if (from == nullptr || to == nullptr) return 2;
    // Checks the pair as given, without the Java-name lookup that ResolveCharset adds, so a name
    // IsCharsetValid accepts may still be refused here.
    return NLS_EncodingConverterExists(from, to) != 0 ? 1 : 0;
  }
  TQSTATUS DetectEncoding(unsigned char* buffer, TQULONG length, ITQValList** out) override;
  TQSTATUS GetCharsetConverter(const char* from, const char* to, ITQCharsetConverter** out) override {
    return pools_.GetCharsetConverter(from, to, out);
  }
  // The switch belongs to the process, not to this object, so all module objects give the same
  // answer.
  char IsInternational() override { return TQIsInternational(); }
  TQSTATUS GetCharsetNameJava(const char* name, char* out, TQULONG size) override;
  TQSTATUS RegisterNLSEBInterceptor() override;

  // Class-only operations.
  TQSTATUS SetEventLog(ITQObject* obj);
  TQSTATUS GetEventLog(ITQObject** out);
  TQSTATUS FormatMsg(const UnicodeString& pattern, TQULONG count, tagFormattable* params, ITQLocale* locale,
                     char** out) {
    return TQNLSFormatMsgUCS(this, pattern.getUnits(), pattern.length(), count, params, locale, out);
  }

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
  // Interfaces the base class does not answer itself: the event-log client is asked first, then
  // the administration object.
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (elc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
    if (TQAnswerAdmin(admin_, iid, out) == TQ_S_OK) return TQ_S_OK;
    return TQ_E_NOIFACE_ALT;
  }

 private:
  void ReadSettings(ITQObject* context);
  void LoadAvailableLocales();
  void SetProcessLocale();

  // The locale behind plx_locale_; null when neither the configured name nor the fallback could be
  // opened.
  TQComPtr<ITQLocale> default_locale_;
  // The name passed to setlocale, from the store or the process environment; cut to 31 characters.
  char platform_locale_setting_[32] = {};
  char plx_charset_[256] = {};
  TQNLSELC elc_{this, &TQNLSModule::SetEventLog, &TQNLSModule::GetEventLog, TQ_E_INVALIDARG};
  TQComPtr<ITQModuleGDS> gds_;
  TQMutex registration_lock_;  // one registration of the interceptor at a time
  tqmutex locale_lock_;
  std::string base_path_;
  TQNLSMsgDBCache msgdbs_;
  TQNLSConverterPools pools_;
  // Keyed by the matched name, not the requested one, so several requests can share an entry.
  // Guarded by locale_lock_; entries stay until the destructor clears them.
  std::map<std::string, TQComPtr<ITQLocale>> locale_cache_;
  char plx_locale_[65] = {};
  char platform_charset_[65] = {};
  char platform_locale_[65] = {};
  TQAvailableLocales locales_;
  TQComPtr<TQEBNLSInterceptor> interceptor_;
  // Set once FirstInit has begun starting the NLS libraries; a module that never got that far must
  // not terminate them.
  bool started_ = false;
};

TQNLSModule::TQNLSModule() {
  admin_ = new (std::nothrow) TQNLSModuleAdmin(AsObject());
  // A failure is only reported and the module is still built, since a constructor has no status to
  // return.
  if (TQNLSAllocThreadSlot() != TQ_S_OK) {
    std::printf("NLSInit: Warning! Unable to allocate TLD Index for NLS module !!\n");
    std::fflush(stdout);
  }
}

// The order matters: the module is uninitialised while its context and store are still held, then
// the references and cached locales are dropped, and only then are the libraries ended. The mutex
// hook goes last because the libraries may lock through it until they have terminated.
TQNLSModule::~TQNLSModule() {
  UninitAll();
  (void)event_log_.Set(nullptr);
  elc_.Detach();
  context_.reset();
  gds_.reset();
  interceptor_.reset();
  {
    TQLockGuard hold(locale_lock_);
    locale_cache_.clear();
  }
  default_locale_.reset();
  if (started_) {
    (void)NLS_ResTerminate();
    (void)NLS_Terminate();
    UnInitLIBNLSSynchronization();
  }
}

// ------------------------------------------------------------------ Init

void TQNLSModule::ReadSettings(ITQObject* context) {
  // A null result means the caller passed something other than a context, or nothing; the branch
  // below then tries the argument as the settings store itself.
  context_.reset(TQGetContext(context));
  if (context_) {
    (void)context_->SetObject("IID_ITQModuleNLS", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
    // After a failed call the pointer is detached, not reset, so whatever the call left in it is
    // dropped without a release.
    if (TQContextGet(context_.get(), "IID_ITQModuleGDS", gds_.put()) != TQ_S_OK) (void)gds_.detach();
  } else if (context != nullptr) {
    if (TQAs(context, gds_) != TQ_S_OK) (void)gds_.detach();
  }
  // Without a store the settings stay empty, the INTERNATIONAL switch keeps its current value, and
  // FirstInit supplies the defaults.
  if (!gds_) return;

  TQComPtr<ITQGDSKey> local;
  TQComPtr<ITQGDSKey> root;
  if (context_) {
    root.reset(TQGDSRoot(context_.get()));
  } else if (gds_->GetLocalRoot(local.put()) == TQ_S_OK && local) {
    if (local->GetSubKey(kRootPath, root.put()) != TQ_S_OK) (void)root.detach();
  }
  if (root) {
    char basePath[2048];
    if (ReadString(root.get(), TQKEY_NLS_BASEPATH, basePath)) base_path_ = basePath;
    TQComPtr<ITQGDSKey> nls;
    // CreateSubKey is used here, not GetSubKey, because the INTERNATIONAL default may have to be
    // written into this key below.
    if (root->CreateSubKey(TQKEY_NLS_SUBKEY, "", 0, nls.put()) == TQ_S_OK && nls) {
      // The results of these two reads are ignored on purpose: an empty locale or charset makes
      // FirstInit take the platform's.
      ReadString(nls.get(), TQKEY_NLS_LOCALE, plx_locale_);
      ReadString(nls.get(), TQKEY_NLS_CHARSET, plx_charset_);
      if (!ReadString(nls.get(), TQKEY_NLS_PLATFORMLOCALE, platform_locale_setting_)) {
        // The character-type locale the process environment names.
        const char* env = std::getenv("LC_ALL");
        // LC_ALL overrides LC_CTYPE, which overrides LANG, and an empty variable counts as unset.
        // With LC_ALL="" and LC_CTYPE unset, LANG=de_DE.UTF-8 gives "de_DE.UTF-8"; with none set
        // the fallback locale is used.
        if (env == nullptr || *env == '\0') env = std::getenv("LC_CTYPE");
        if (env == nullptr || *env == '\0') env = std::getenv("LANG");
        SetField(platform_locale_setting_, env != nullptr && *env != '\0' ? env : kFallbackLocale);
      }
      TQULONG value = 0;
      TQULONG type = 0;
      TQULONG size = sizeof value;
      if (nls->GetValue(TQKEY_NLS_INTERNATIONAL, &type, reinterpret_cast<unsigned char*>(&value), &size) ==
              TQ_S_OK &&
          type == 4) {
        if (value != 0) {
          TQNLSSetInternational(1);
          std::fprintf(stderr, "NLSInit: Running in INTERNATIONAL mode ...!\n");
        } else {
          // Written explicitly because the switch is process-wide and may still be on from an
          // earlier initialisation.
          TQNLSSetInternational(0);
        }
      } else {
        // A missing value, or one of another type, is replaced by a stored 0, so the setting
        // exists in the store from the next start on and the mode is off for this one.
        const TQULONG zero = 0;
        (void)nls->SetValue(TQKEY_NLS_INTERNATIONAL, 4, reinterpret_cast<const unsigned char*>(&zero),
                            sizeof zero);
        TQNLSSetInternational(0);
      }
      nls.reset();
    }
    root.reset();
  }
}

void TQNLSModule::LoadAvailableLocales() {
  std::vector<std::string> names;
  int32_t count = 0;
  const Locale* list = Locale::getAvailableLocales(count);
  // Stops at kMaxNames, the limit of the list the names are assigned to; locales beyond it are not
  // offered.
  for (int32_t i = 0; list != nullptr && i < count && names.size() < TQAvailableLocales::kMaxNames; ++i) {
    UnicodeString name;
    list[i].getName(name);
    char buf[64] = {};
    TQucstoiso8859(name.getUnits(), buf, sizeof buf);
    // Forces a terminator whatever the conversion wrote, so the string built on the next line
    // cannot read past the buffer.
    buf[sizeof buf - 1] = '\0';
    names.emplace_back(buf);
  }
  // Guarantees at least one entry, so that the matching done later in FirstInit has a candidate.
  if (names.empty()) names.emplace_back(kFallbackLocale);
  locales_.Assign(names);
}

void TQNLSModule::SetProcessLocale() {
  // Only the character type and the time conventions follow the platform
  // locale; numbers keep '.' in every module (LC_NUMERIC is never changed).
  std::call_once(g_processLocaleOnce, [this] {
    // setlocale answers null and changes nothing when the system lacks the locale; the fallback is
    // tried then, for each category on its own. If that is refused too, the category keeps its
    // former locale.
    if (std::setlocale(LC_CTYPE, platform_locale_setting_) == nullptr) {
      (void)std::setlocale(LC_CTYPE, kFallbackLocale);
    }
    if (std::setlocale(LC_TIME, platform_locale_setting_) == nullptr) {
      (void)std::setlocale(LC_TIME, kFallbackLocale);
    }
  });
}

// Settings come first, since the library directory and the process locale depend on them. The
// locale list must be loaded before any name is matched, and the process locale set before its
// platform names are read. The locale is settled before the charset and the search path, which
// contains the locale name. The message databases and the thread's environment come last, when the
// module can serve them.
TQSTATUS TQNLSModule::FirstInit(ITQObject* context) {
  ReadSettings(context);
  // Catches a platform locale that is stored but empty: ReadString counts it as found, so the
  // process environment was not consulted.
  if (platform_locale_setting_[0] == '\0') SetField(platform_locale_setting_, kFallbackLocale);
  if (base_path_.empty()) base_path_ = TQInstallRoot();

  // Fills the mutex records whose addresses the two initialise calls below receive.
  InitLIBNLSSynchronization();
  started_ = true;
  const std::string directory = base_path_ + "/odb";
  (void)NLS_Initialize(&_nlsMutexImplementation, directory.c_str(), 1024);
  (void)NLS_ResInitialize(&_nlsMutexImplementation2, directory.c_str());

  LoadAvailableLocales();
  SetProcessLocale();

  // The platform names of the process locale.
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  (void)TQGetPlatformLangInfoForLocaleName(current, platform_locale_, platform_charset_, sizeof platform_locale_,
                                           sizeof platform_charset_);
  char match[128] = {};
  // Replaces the system's name by one from the available list, so that later lookups use a name
  // this module can open.
  if (GetBestAvailableMatchForLocaleName(platform_locale_, 0, match, sizeof match) == TQ_S_OK) {
    SetField(platform_locale_, match);
  } else {
    SetField(platform_locale_, kFallbackLocale);
  }

  // A configured locale wins when it is available; otherwise the platform's is used. With fr_FR
  // configured and available on a de_DE system, plx_locale_ stays fr_FR.
  if (plx_locale_[0] == '\0' || IsLocaleAvailable(plx_locale_, 0) != 1) SetField(plx_locale_, platform_locale_);
  // From here the platform name also reports the chosen locale. It is copied before the steps
  // below may change plx_locale_ again, so the two can still differ.
  SetField(platform_locale_, plx_locale_);

  if (GetBestAvailableLocale(plx_locale_, default_locale_.put()) != TQ_S_OK) {
    (void)default_locale_.detach();
    // The name is changed together with the locale, so that plx_locale_ does not go on naming one
    // that could not be opened.
    SetField(plx_locale_, kFallbackLocale);
    if (GetBestAvailableLocale(plx_locale_, default_locale_.put()) != TQ_S_OK) (void)default_locale_.detach();
  }
  if (default_locale_) {
    const char* name = nullptr;
    // Takes the name the opened locale reports, which may be a broader match than the configured
    // one; the search path below is built from it.
    if (default_locale_->GetName(&name) == TQ_S_OK && name != nullptr) SetField(plx_locale_, name);
  }

  // The same rule as for the locale: a configured charset is kept only if the converter registry
  // can resolve it.
  if (plx_charset_[0] == '\0' || IsCharsetValid(plx_charset_) != 1) SetField(plx_charset_, platform_charset_);
  // Copied before normalisation, so the platform charset keeps the spelling of the setting: a
  // configured "Cp1252" stays "Cp1252" here while plx_charset_ becomes the canonical name.
  SetField(platform_charset_, plx_charset_);
  // A separate buffer is required, because GetNormalizedCharsetName clears its output before it
  // reads the name.
  char normalized[64] = {};
  if (GetNormalizedCharsetName(plx_charset_, normalized, sizeof normalized) == TQ_S_OK) {
    SetField(plx_charset_, normalized);
  } else {
    SetField(plx_charset_, kFallbackCharset);
  }

  // Message search path: the locale, its language, en_US, the directory.
  std::string path = directory + "/" + plx_locale_;
  // For de_DE and base path B the full result is B/odb/de_DE:B/odb/de:B/odb/en_US:B/odb. The
  // language entry is added only when the name has an underscore, as it would otherwise repeat the
  // first one.
  if (std::strchr(plx_locale_, '_') != nullptr) path += ":" + directory + "/" + std::string(plx_locale_, 2);
  path += ":" + directory + "/" + kFallbackLocale + ":" + directory;
  // A refused path is only reported; initialisation goes on and still succeeds.
  if (NLS_ResAddSearchPath(path.c_str()) != 1) {
    std::fprintf(
        stderr, "Warning: NLSInitError! NLS_ResInitialize failed!\nplease verify BasePath key in the registry \n");
  }

  TQInitUtilMsgDB(this);
  TQInitNLSMsgDB(this);

  // Only the thread running this initialisation gets an environment here, and one it already has
  // is kept. The slot takes its own reference, so the creation reference can be released when
  // created goes out of scope.
  TQComPtr<ITQNLSEnvironment> threadEnv(TQGetThreadNLSEnvironment());
  if (!threadEnv && context_) {
    if (TQComPtr<ITQNLSEnvironment> created{TQCreateNLSEnvironment(context_.get())}) {
      (void)TQSetThreadNLSEnvironment(created.get());
    }
  }
  return TQ_S_OK;
}

TQSTATUS TQNLSModule::Uninit(ITQObject* context) {
  (void)TQModuleBase::Uninit(context);
  // Counterparts of the two message-database calls at the end of FirstInit. The base class's
  // status is dropped, so the caller gets success in every case.
  TQUninitUtilMsgDB();
  TQUninitNLSMsgDB();
  return TQ_S_OK;
}

// --------------------------------------------------------------- event log

TQSTATUS TQNLSModule::SetEventLog(ITQObject* obj) { return event_log_.Set(obj); }

TQSTATUS TQNLSModule::GetEventLog(ITQObject** out) { return event_log_.Get(out, TQ_E_INVALIDARG); }

// ----------------------------------------------------------------- locales

TQSTATUS TQNLSModule::GetLocaleByName(const char* name, ITQLocale** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (name == nullptr) return TQ_E_INVALIDARG;
  char best[200] = {};
  // Matching before the cache lookup makes different requests for one available locale share one
  // object, and keeps unknown names out of the cache.
  if (GetBestAvailableMatchForLocaleName(name, 0, best, sizeof best) != TQ_S_OK) return TQ_E_FAIL;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // Held over the lookup, the creation and the insertion, so two threads asking for the same
    // locale cannot each create one.
    TQLockGuard hold(locale_lock_);
    auto it = locale_cache_.find(best);
    if (it != locale_cache_.end()) {
      it->second.copy_to(out);
      return TQ_S_OK;
    }
    TQComPtr<ITQLocale> loc(new TQLocale(this, best));
    // The cache keeps its own reference and copy_to gives the caller another, so the locale
    // outlives a caller's release.
    locale_cache_.emplace(best, loc).first->second.copy_to(out);
    return TQ_S_OK;
  });
}

TQSTATUS TQNLSModule::GetLocaleByParts(const char* language, const char* country, const char* variant,
                                       ITQLocale** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (language == nullptr) return TQ_E_INVALIDARG;
  std::string name = language;
  // A variant counts only together with a country: "de", "DE", "X" gives "de_DE_X", while "de",
  // null, "X" gives just "de".
  if (country != nullptr) {
    name += std::string("_") + country;
    if (variant != nullptr) name += std::string("_") + variant;
  }
  return GetLocaleByName(name.c_str(), out);
}

TQSTATUS TQNLSModule::GetBestAvailableLocale(const char* name, ITQLocale** out) {
  if (name == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  char best[128] = {};
  const TQSTATUS st = GetBestAvailableMatchForLocaleName(name, 0, best, sizeof best);
  // The matcher's own status is passed on here, whereas a failure to open the matched locale below
  // is reported as TQ_E_FAIL.
  if (st != TQ_S_OK) return st;
  if (GetLocaleByName(best, out) != TQ_S_OK || *out == nullptr) {
    *out = nullptr;
    return TQ_E_FAIL;
  }
  return TQ_S_OK;
}

TQSTATUS TQNLSModule::GetAvailableLocaleNames(ITQValList** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // FirstInit assigns at least one name, so an empty list points to a module that has not been
  // initialised.
  if (locales_.Count() == 0) {
    std::fprintf(stderr, "Fatal Error: Available locales count = 0 !");
    return TQ_E_FAIL;
  }
  ITQValList* list = TQCreateValList();
  if (list == nullptr) return 0x8024000Fu;
  // Keys are decimal numbers counted from "1", in the order of the available list; the caller
  // receives the list's creation reference.
  int i = 1;
  for (const std::string& name : locales_.Names()) {
    char key[16];
    std::snprintf(key, sizeof key, "%d", i++);
    (void)list->SetValString(key, name.c_str());
  }
  *out = list;
  return TQ_S_OK;
}

// ---------------------------------------------------------------- charsets

namespace {

// A charset counts as known when it converts to either Unicode form; one of the two converters is
// enough.
bool HasConverter(const char* name) {
  return NLS_EncodingConverterExists(name, "ISO-10646-UCS-2") != 0 ||
         NLS_EncodingConverterExists(name, "UTF-8") != 0;
}

// The canonical name of a charset the converter registry knows, by its own
// name, an alias or its Java name ("ISO8859_1", "Cp1252", as Java code and
// the stored settings write them); null for a name it does not know.
const char* ResolveCharset(const char* name) {
  // The registry's own names and aliases go first, so a name that is also a Java name keeps its
  // registry meaning. A Java name is accepted only if its canonical form has a converter too.
  if (HasConverter(name)) return NLS_GetNormalizedEncodingName(name);
  const char* canonical = NLS_GetEncodingNameFromJava(name);
  if (canonical != nullptr && canonical[0] != '\0' && HasConverter(canonical)) return canonical;
  return nullptr;
}

}  // namespace

char TQNLSModule::IsCharsetValid(const char* name) {
  if (name == nullptr) return 2;
  return ResolveCharset(name) != nullptr ? 1 : 0;
}

TQSTATUS TQNLSModule::GetNormalizedCharsetName(const char* name, char* out, TQULONG size) {
  if (name == nullptr || out == nullptr || size == 0) return TQ_E_INVALIDARG;
  out[0] = '\0';
  if (IsCharsetValid(name) != 1) return TQ_E_FAIL;
  const char* normalized = ResolveCharset(name);
  // IsCharsetValid tests only for null, so an empty canonical name gets past it and is refused
  // here.
  if (normalized == nullptr || normalized[0] == '\0') return TQ_E_FAIL;
  return CopyOut(normalized, out, size);
}

TQSTATUS TQNLSModule::GetCharsetNameJava(const char* name, char* out, TQULONG size) {
  if (name == nullptr || out == nullptr || size == 0) return TQ_E_INVALIDARG;
  // Cleared early so that a failure leaves an empty string and not old text; name must therefore
  // not point into out.
  out[0] = '\0';
  char normalized[128] = {};
  // Normalising first lets callers pass an alias or a Java name. An unknown charset gives
  // TQ_E_NOTREAD, a known one without a Java name TQ_E_FAIL.
  if (GetNormalizedCharsetName(name, normalized, sizeof normalized) != TQ_S_OK) return TQ_E_NOTREAD;
  const char* java = NLS_GetJavaEncodingName(normalized);
  if (java == nullptr || java[0] == '\0') return TQ_E_FAIL;
  return CopyOut(java, out, size);
}

TQSTATUS TQNLSModule::GetAvailableCharsetNames(ITQValList** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  ITQValList* list = TQCreateValList();
  if (list == nullptr) return 0x8024000Fu;
  EncondingConverterList* en = nullptr;
  // Lists the converters that start from UCS-2, so each entry's target names a charset. If the
  // enumeration cannot be made, the list holds just the fallback charset and the call still
  // succeeds.
  if (NLS_NewEncodingConverterEnumeration("ISO-10646-UCS-2", "*", &en) != 1 || en == nullptr) {
    (void)list->SetValString("1", kFallbackCharset);
  } else {
    int32_t count = 0;
    (void)NLS_CountEncodingConverters(en, &count);
    if (count <= 0) {
      (void)list->SetValString("1", "ISO-10646-UCS-2");
      (void)list->SetValString("2", kFallbackCharset);
    } else {
      char key[16];
      // Keys count from 1 and items from 0. An unreadable item is skipped without renumbering:
      // with count 3 and a bad second item the keys are "1", "3" and "4", the last being UCS-2.
      // Readers must allow for gaps.
      for (int32_t i = 1; i <= count; ++i) {
        char from[64] = {};
        char to[64] = {};
        if (NLS_GetEncodingConverterListItem(en, i - 1, from, to, sizeof from, sizeof to) != 1) continue;
        std::snprintf(key, sizeof key, "%d", static_cast<int>(i));
        (void)list->SetValString(key, to);
      }
      // UCS-2 is the source of the enumeration, so it is added by hand, after the last possible
      // item key.
      std::snprintf(key, sizeof key, "%d", static_cast<int>(count + 1));
      (void)list->SetValString(key, "ISO-10646-UCS-2");
    }
  }
  if (en != nullptr) NLS_DeleteEncodingConverterEnumeration(en);
  *out = list;
  return TQ_S_OK;
}

TQSTATUS TQNLSModule::DetectEncoding(unsigned char* buffer, TQULONG length, ITQValList** out) {
  if (buffer == nullptr || length == 0 || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  _NLS_AUTO_DETECT_RESULT results[64] = {};
  int32_t count = 0;
  // The detector takes a signed 32-bit length, so of a larger buffer only the first 0x7FFFFFFF
  // bytes are examined.
  const TQULONG limited = length > 0x7FFFFFFFu ? 0x7FFFFFFFu : length;
  const int32_t st = NLS_DetectEncodingForBuffer(buffer, static_cast<int32_t>(limited), results, 64, &count);
  if (st == -1016 || count <= 0) return TQ_E_FAIL;
  TQComPtr<ITQValList> list(TQCreateValList());
  if (!list) return 0x8024000Fu;
  char key[16];
  // Keys start at "0" here, unlike the locale and charset lists, which start at "1". The second
  // bound keeps the loop inside results should count exceed 64.
  for (int32_t i = 0; i < count && i < 64; ++i) {
    std::snprintf(key, sizeof key, "%d", static_cast<int>(i));
    if (list->SetValString(key, results[i].encoding != nullptr ? results[i].encoding : "") != TQ_S_OK) {
      // The smart pointer releases the partly filled list, and out stays null.
      return 0x8024000Fu;
    }
  }
  *out = list.detach();
  return TQ_S_OK;
}

// ------------------------------------------------- environments, interceptor

TQSTATUS TQNLSModule::CreateNLSEnvironment(ITQNLSEnvironment** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // Once registration has succeeded, this acquire load, paired with the release store below,
  // spares later calls the lock.
  if (!g_interceptorRegistered.load(std::memory_order_acquire)) {
    TQLockGuard hold(registration_lock_);
    // Checked again under the lock, since another thread may have registered while this one
    // waited. A failed attempt leaves the flag unset and does not stop the environment from being
    // made; the next call tries again.
    if (!g_interceptorRegistered.load(std::memory_order_relaxed) && RegisterNLSEBInterceptor() == TQ_S_OK) {
      std::printf("**********Registered ebnls interceptor ...!\n");
      std::fflush(stdout);
      g_interceptorRegistered.store(true, std::memory_order_release);
    }
  }
  // A module initialised without a context cannot make environments, because each is built on that
  // context.
  if (!context_) return TQ_E_FAIL;
  auto* env = new (std::nothrow) TQNLSEnvironment(context_.get());
  if (env == nullptr) return TQ_E_OUTOFMEMORY;
  *out = env;
  return TQ_S_OK;
}

TQSTATUS TQNLSModule::RegisterNLSEBInterceptor() {
  // An interceptor already held means this module has registered before, so a second call is
  // refused and does not register twice.
  if (!context_ || interceptor_) return TQ_E_NOTREAD;
  TQComPtr<ITQEBInterceptorMgr> mgr;
  if (TQContextGetObject(context_.get(), "IID_ITQEBInterceptorMgr", IID_ITQEBInterceptorMgr, mgr.put_void()) !=
          TQ_S_OK ||
      !mgr) {
    return TQ_E_NOTREAD;
  }
  interceptor_.reset(new (std::nothrow) TQEBNLSInterceptor(this));
  if (!interceptor_) return TQ_E_NOTREAD;
  const TQSTATUS st = mgr->Register("EBNLSInterceptor", 5, 1, 0, interceptor_->AsObject());
  mgr.reset();
  if (st != TQ_S_OK) {
    // A refused interceptor is not kept, so that a later call can register.
    interceptor_.reset();
  }
  return st;
}

// ----------------------------------------------------------- class factory

using TQNLSCF = TQClassFactory<TQNLSModule>;

}  // namespace

// Creates a module object directly, without the class factory; its settings stay empty until
// initialisation reaches FirstInit.
TQSTATUS TQModuleNLSBasic(void** out) { return TQCreateModuleObject<TQNLSModule>(out); }

// The library's entry points answer with the statuses of their own: 0x8024000d
// for any class they cannot hand a factory of, 0x80240002 for a null out.
TQ_MODULE_CLASSES_WITH((TQModuleEntryStatus{TQ_E_FAIL, TQ_E_NOAGGREGATION, TQ_E_INVALIDARG, TQQI_STANDARD,
                                            TQ_E_NOCLASS, false, false, TQ_E_FAIL}),
                       TQ_MODULE_CLASS(CLSID_TQModuleNLS_Basic, TQNLSCF))
