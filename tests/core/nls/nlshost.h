// A module shell for the NLS library's message-database cache and converter
// pools: the fake NLS module with its message-database and converter
// operations forwarded to the library's own pieces, as the module does, a
// default locale, an event log handed out through its event-log client, and
// a throw-away message tree laid out under a temporary install root.
#pragma once

#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "charsetconv.h"
#include "fakes.h"
#include "installroot.h"
#include "msgdb.h"
#include "resbundle.h"
#include "tqcontext.h"

namespace tqtest {

// A locale that only knows its name.
class NameLocale : public TQObjectImpl<TQQI_ARG, ITQLocale> {
 public:
  explicit NameLocale(std::string name) : name_(std::move(name)) {}
  TQSTATUS GetLanguage(const char** out) override { return Give(name_.c_str(), out); }
  TQSTATUS GetCountry(const char** out) override { return Give("", out); }
  TQSTATUS GetName(const char** out) override { return Give(name_.c_str(), out); }
  TQSTATUS GetLocaleElements(ITQLocaleElements** out) override {
    if (out != nullptr) *out = nullptr;
    return TQ_E_FAIL;
  }

 private:
  static TQSTATUS Give(const char* s, const char** out) {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = s;
    return TQ_S_OK;
  }
  std::string name_;
};

class NLSHost : public FakeNLS {
 public:
  explicit NLSHost(std::string plxLocale = "en_US") : plx_(std::move(plxLocale)) {}
  ~NLSHost() override {
    elc_.Detach();
    for (auto& [name, loc] : locales_) loc->Release();
  }

  TQSTATUS LoadMsgDB(const char* dbName, ITQLocale* locale, ITQMsgDB** out) override {
    return cache_.LoadMsgDB(this, dbName, locale, out);
  }
  TQSTATUS LookupMsgDB(TQULONG moduleId, ITQLocale* locale, ITQMsgDB** out) override {
    return cache_.LookupMsgDB(this, moduleId, locale, out);
  }
  TQSTATUS UnloadMsgDBByDBName(const char* dbName, ITQLocale* locale) override {
    return cache_.UnloadMsgDBByDBName(this, dbName, locale);
  }
  TQSTATUS UnloadMsgDBByModuleId(TQULONG moduleId, ITQLocale* locale) override {
    return cache_.UnloadMsgDBByModuleId(this, moduleId, locale);
  }
  TQSTATUS GetCharsetConverter(const char* from, const char* to, ITQCharsetConverter** out) override {
    return pools_.GetCharsetConverter(from, to, out);
  }
  TQSTATUS GetPLXLocaleName(char* out, TQULONG size) override {
    if (out == nullptr || size == 0) return TQ_E_INVALIDARG;
    std::snprintf(out, size, "%s", plx_.c_str());
    return TQ_S_OK;
  }
  TQSTATUS GetLocaleByName(const char* name, ITQLocale** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (name == nullptr) return TQ_E_INVALIDARG;
    *out = Locale(name);
    (*out)->AddRef();
    return TQ_S_OK;
  }

  // The cached locale of a name (borrowed).
  ITQLocale* Locale(const std::string& name) {
    std::lock_guard<std::mutex> hold(locales_mu_);
    auto& slot = locales_[name];
    if (slot == nullptr) slot = new NameLocale(name);
    return slot;
  }

  TQSTATUS SetEventLog(ITQObject* obj) { return log_.Set(obj); }
  TQSTATUS GetEventLog(ITQObject** out) { return log_.Get(out, TQ_E_INVALIDARG); }

  TQNLSMsgDBCache& Cache() { return cache_; }
  TQNLSConverterPools& Pools() { return pools_; }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override { return elc_.Answer(iid, out); }

 private:
  std::string plx_;
  std::mutex locales_mu_;
  std::map<std::string, ITQLocale*> locales_;
  TQServiceSlot<ITQEventLog> log_;
  TQClientHolder<NLSHost, ITQEventLogClient> elc_{this, &NLSHost::SetEventLog,
                                                  &NLSHost::GetEventLog, TQ_E_INVALIDARG};
  TQNLSMsgDBCache cache_;
  TQNLSConverterPools pools_;
};

// A temporary install root whose odb/ tree is the message search path of a
// module running with the PLX locale en_US.
class MsgTree {
 public:
  MsgTree() : root_({}) {
    odb_ = root_.Dir() + "/odb";
    std::system(("mkdir -p '" + odb_ + "/en_US' '" + odb_ + "/fr_FR'").c_str());
    NLS_ResInitialize(nullptr, odb_.c_str());
    NLS_ResAddSearchPath((odb_ + "/en_US:" + odb_).c_str());
  }
  ~MsgTree() {
    TQUninitNLSMsgDB();
    NLS_ResTerminate();
  }
  MsgTree(const MsgTree&) = delete;
  MsgTree& operator=(const MsgTree&) = delete;

  // Writes odb/<dir>/<name>.properties (dir "" for odb itself).
  void Write(const std::string& dir, const std::string& name, const std::string& text) {
    std::ofstream(odb_ + (dir.empty() ? "" : "/" + dir) + "/" + name + ".properties") << text;
  }
  // Copies the system's own "tqnls" database into odb/en_US.
  void InstallNLSDB() {
    std::ifstream in(std::string(TQ_SOURCE_ODB) + "/en_US/tqnls.properties");
    std::ofstream(odb_ + "/en_US/tqnls.properties") << in.rdbuf();
  }
  const std::string& Odb() const { return odb_; }
  bool Ok() const { return root_.Ok(); }

 private:
  TempInstallRoot root_;
  std::string odb_;
};

}  // namespace tqtest
