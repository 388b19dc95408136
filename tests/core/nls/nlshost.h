// The NLS library's message-database cache and converter pools hosted in
// the settable NLS module of the tests, and a throw-away message tree laid
// out under a temporary install root.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "core/nls/charsetconv.h"
#include "installroot.h"
#include "core/nls/msgdb.h"
#include "nlsfake.h"
#include "nls/srcres/resbundle.h"
#include "tqcontext.h"
#include "core/nls/tqlocale.h"

namespace tqtest {

// The settable NLS module with its message-database and converter
// operations served by the library's own cache and pools, as the module
// serves them, and locales by name.
class NLSHost : public NLSFake {
 public:
  NLSHost() = default;
  ~NLSHost() override { locales_.clear(); }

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
  TQSTATUS GetLocaleByName(const char* name, ITQLocale** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (name == nullptr) return TQ_E_INVALIDARG;
    *out = TQComPtr<ITQLocale>::share(Locale(name)).detach();
    return TQ_S_OK;
  }

  // The cached locale of a name (borrowed).
  ITQLocale* Locale(const std::string& name) {
    std::lock_guard<std::mutex> hold(locales_mu_);
    auto& slot = locales_[name];
    if (!slot) slot.reset(new TQLocale(nullptr, name.c_str()));
    return slot.get();
  }

  TQNLSMsgDBCache& Cache() { return cache_; }
  TQNLSConverterPools& Pools() { return pools_; }

 private:
  std::mutex locales_mu_;
  std::map<std::string, TQComPtr<ITQLocale>> locales_;
  TQNLSMsgDBCache cache_;
  TQNLSConverterPools pools_;
};

// A temporary install root whose odb/ tree is the message search path of a
// module running with the PLX locale en_US.
class MsgTree {
 public:
  MsgTree() : root_({}) {
    odb_ = root_.Dir() + "/odb";
    std::error_code ec;
    std::filesystem::create_directories(odb_ + "/en_US", ec);
    std::filesystem::create_directories(odb_ + "/fr_FR", ec);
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
