// A settable NLS module for the parts of the NLS library that reach their
// module through ITQModuleNLS: the INTERNATIONAL switch, the platform and
// PLX locale and charset names, a default locale object and an event log
// (also handed out through its event-log client, as the module does).
// The charset questions are answered by the conversion library's registry,
// as the module answers them.  Operations it does not serve return
// 0x8024000d (or 0 for the one-byte answers); a test derives from it to
// serve more.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/nls/localelist.h"
#include "tqcontext.h"
#include "tqnls.h"
#include "tqobject.h"

namespace tqtest {

class NLSFake : public TQObjectImpl<TQQI_ALT, ITQModuleNLS> {
 public:
  NLSFake() = default;
  ~NLSFake() override;

  void SetInternational(bool on) { international_ = on; }
  void SetPlatformCharset(std::string name) { SetString(platform_charset_, std::move(name)); }
  void SetPlatformLocale(std::string name) { SetString(platform_locale_, std::move(name)); }
  void SetPLXCharset(std::string name) { SetString(plx_charset_, std::move(name)); }
  void SetPLXLocale(std::string name) { SetString(plx_locale_, std::move(name)); }
  // The locale GetBestAvailableLocale, GetLocaleByName and GetLocaleByParts
  // hand out (a reference is taken; null hands out nothing).
  void SetDefaultLocale(ITQLocale* locale);
  // The event log handed to the NLS library's users (a reference is taken).
  void SetEventLog(ITQObject* log);
  ITQObject* EventLog() const { return log_.get(); }
  // The available locales: IsLocaleAvailable and
  // GetBestAvailableMatchForLocaleName answer from them by the module's own
  // rule (case ignored; with a prefix search also the likely full form, then
  // the first name the wanted one is a prefix of).
  void SetAvailableLocales(const std::set<std::string>& names) {
    std::lock_guard<std::mutex> hold(mu_);
    locales_available_.Assign(std::vector<std::string>(names.begin(), names.end()));
  }
  // Forces the answers for one charset name: IsCharsetValid gives 1 and
  // GetNormalizedCharsetName gives `normalized`, whatever the registry says.
  void ForceCharset(const std::string& name, const std::string& normalized) {
    std::lock_guard<std::mutex> hold(mu_);
    charsets_[name] = normalized;
  }

  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS CreateLocale(const char*, const char*, const char*, ITQLocale** out) override;
  TQSTATUS GetLocaleByParts(const char*, const char*, const char*, ITQLocale** out) override;
  TQSTATUS GetLocaleByName(const char*, ITQLocale** out) override;
  TQSTATUS LoadMsgDB(const char*, ITQLocale*, ITQMsgDB**) override { return TQ_E_FAIL; }
  TQSTATUS LookupMsgDB(TQULONG, ITQLocale*, ITQMsgDB**) override { return TQ_E_FAIL; }
  TQSTATUS UnloadMsgDBByDBName(const char*, ITQLocale*) override { return TQ_E_FAIL; }
  TQSTATUS UnloadMsgDBByModuleId(TQULONG, ITQLocale*) override { return TQ_E_FAIL; }
  TQSTATUS FormatMsg(const char*, TQULONG, tagFormattable*, ITQLocale*, char**) override { return TQ_E_FAIL; }
  TQSTATUS GetBestAvailableLocale(const char*, ITQLocale** out) override;
  TQSTATUS GetAvailableLocaleNames(ITQValList**) override { return TQ_E_FAIL; }
  TQSTATUS GetBestAvailableMatchForLocaleName(const char* name, char exact, char* out, TQULONG size) override;
  char IsLocaleAvailable(const char* name, char) override;
  TQSTATUS GetAvailableCharsetNames(ITQValList**) override { return TQ_E_FAIL; }
  char IsCharsetValid(const char* name) override;
  TQSTATUS GetNormalizedCharsetName(const char* name, char* out, TQULONG size) override;
  TQSTATUS GetPlatformCharsetName(char* out, TQULONG size) override { return Copy(platform_charset_, out, size); }
  TQSTATUS GetPlatformLocaleName(char* out, TQULONG size) override { return Copy(platform_locale_, out, size); }
  TQSTATUS GetPLXCharsetName(char* out, TQULONG size) override { return Copy(plx_charset_, out, size); }
  TQSTATUS GetPLXLocaleName(char* out, TQULONG size) override { return Copy(plx_locale_, out, size); }
  TQSTATUS CreateNLSEnvironment(ITQNLSEnvironment**) override { return TQ_E_FAIL; }
  char IsCharsetConverterPresent(const char* from, const char* to) override;
  TQSTATUS DetectEncoding(unsigned char*, TQULONG, ITQValList**) override { return TQ_E_FAIL; }
  TQSTATUS GetCharsetConverter(const char*, const char*, ITQCharsetConverter**) override { return TQ_E_FAIL; }
  char IsInternational() override { return international_ ? 1 : 0; }
  TQSTATUS GetCharsetNameJava(const char*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS RegisterNLSEBInterceptor() override { return TQ_E_FAIL; }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override { return elc_.Answer(iid, out); }

 private:
  // The event-log client's setter and getter.
  TQSTATUS SetLogObject(ITQObject* log) {
    SetEventLog(log);
    return TQ_S_OK;
  }
  TQSTATUS GetLogObject(ITQObject** out);
  void SetString(std::string& field, std::string value);
  TQSTATUS Copy(const std::string& field, char* out, TQULONG size);
  TQSTATUS HandOutLocale(ITQLocale** out);

  std::mutex mu_;
  bool international_ = false;
  std::string platform_charset_ = "ISO_8859-1:1987";
  std::string platform_locale_ = "en_US";
  std::string plx_charset_ = "ISO_8859-1:1987";
  std::string plx_locale_ = "en_US";
  TQAvailableLocales locales_available_;
  std::map<std::string, std::string> charsets_;
  TQComPtr<ITQLocale> locale_;
  TQComPtr<ITQObject> log_;
  TQClientHolder<NLSFake, ITQEventLogClient> elc_{this, &NLSFake::SetLogObject, &NLSFake::GetLogObject,
                                                  TQ_E_INVALIDARG};
};

}  // namespace tqtest
