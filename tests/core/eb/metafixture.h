// The meta-data layer over the real file store: a fresh TQ_ROOTDIR with an
// empty registry file, the product key, a current key and engine 1's key
// registered in a fake context, the recording security fakes (access lists
// that keep their grants), a container module and the objects TQEBMetaInit
// registers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "beanfakes.h"
#include "ebmodule.h"
#include "partsmodule.h"
#include "fakes.h"
#include "meta.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqgds.h"

namespace ebtest {

inline constexpr char kProductKey[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0";
inline constexpr char kClassDefKey[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassDef";
inline constexpr char kClassImpKey[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassImp";

inline const GUID kBeanA{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline const GUID kBeanB{0xaaaaaaaa, 0xbbbb, 0xcccc, {0xdd, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}};
inline const GUID kHomeGuid{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};

// ASSERT macros need a function returning void, so a failed conversion is recorded here and the
// buffer is returned as it stands.
inline std::string GuidText(const GUID& g) {
  char text[TQ_GUID_TEXT_SIZE] = "";
  EXPECT_EQ(TQGUIDToString(g, text, sizeof text), TQ_S_OK);
  return text;
}

// SetUp builds from the bottom up: store and keys, then the context with its fakes, then the
// module, then the manager and defaults object that TQEBMetaInit hands out. Tests prepare or
// change the store directly through Key, ClassKey, SetString and SetNumber, and check what mgr_
// and admin_ make of it.
class MetaEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this has to be a writable array, and dir_
    // takes its copy after the call.
    char tmpl[] = "/tmp/tqebmeta.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/registry");
    {
      FILE* f = std::fopen((dir_ + "/registry/reg.dat").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
    const std::string odb = tqtest::RootDir() + "/odb";  // before TQ_ROOTDIR moves
    const char* old = std::getenv("TQ_ROOTDIR");
    // The flag tells an unset variable from one set to empty text, which TearDown restores
    // differently. The value is copied because setenv may invalidate the pointer from getenv.
    had_root_ = old != nullptr;
    if (old) saved_root_ = old;
    // This has to come before TQModuleGDSBasic, so that the store opens in the temporary directory
    // and not in the caller's root.
    setenv("TQ_ROOTDIR", dir_.c_str(), 1);

    ASSERT_EQ(TQModuleGDSBasic(gds_.put()), TQ_S_OK);
    ASSERT_EQ(gds_->GetLocalRoot(root_.put()), TQ_S_OK);
    // The keys nest: the engine key ends up as Current\ENG\1 below the product key. The class
    // definitions hang off the local root beside the product key, not under it.
    ASSERT_EQ(root_->CreateSubKey(kProductKey, "", 0, product_.put()), TQ_S_OK);
    ASSERT_EQ(product_->CreateSubKey("Current", "", 0, current_.put()), TQ_S_OK);
    ASSERT_EQ(current_->CreateSubKey("ENG\\1", "", 0, engine_.put()), TQ_S_OK);
    ASSERT_EQ(root_->CreateSubKey(kClassDefKey, "", 0, classdef_.put()), TQ_S_OK);

    ctx_.reset(new tqtest::FakeContext);
    nls_.reset(new tqtest::FakeNLS(odb));
    nls_->Init(ctx_->AsObject());
    log_.reset(new tqtest::CaptureLog);
    Put("IID_ITQEventLog", log_->AsObject());
    // The store keys go into the context before Init and TQEBMetaInit run, because the manager
    // already reads its cache size through them while it is being set up.
    Put("IID_ITQModuleGDS", gds_.get());
    Put("IID_ITQGDSKey_Root", product_.get());
    Put("IID_ITQGDSKey_Current", current_.get());
    Put("IID_ITQGDSKey_CurrentEngine", engine_.get());
    tqtest::RegisterBeanSecurity(ctx_.get(), &rec_, tqtest::kTrackGrants);
    module_.reset(new PartsModule);
    ASSERT_EQ(module_->Init(ctx_->AsObject()), TQ_S_OK);
    ASSERT_EQ(TQEBMetaInit(module_.get(), &mgr_, &admin_), TQ_S_OK);
  }

  void TearDown() override {
    // Emptying the context first drops its references to the meta-data objects, so mgr_ and admin_
    // must not be used from here on. The keys are released before the store module, and the
    // directory goes last, once the fixture holds nothing in it.
    ctx_->Clear();
    module_.reset();
    log_.reset();
    nls_->Uninit(nullptr);
    nls_.reset();
    ctx_.reset();
    classdef_.reset();
    engine_.reset();
    current_.reset();
    product_.reset();
    root_.reset();
    gds_.reset();
    if (had_root_)
      setenv("TQ_ROOTDIR", saved_root_.c_str(), 1);
    else
      unsetenv("TQ_ROOTDIR");
    // With an error_code, remove_all reports a failure instead of throwing, and a leftover
    // directory does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Put(const char* name, ITQObject* object) { ctx_->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0); }

  ITQGDSKey* classdef() { return classdef_.get(); }

  // A key below the local root, created when missing.
  TQComPtr<ITQGDSKey> Key(const std::string& path) {
    TQComPtr<ITQGDSKey> key;
    EXPECT_EQ(root_->CreateSubKey(path.c_str(), "", 0, key.put()), TQ_S_OK);
    return key;
  }
  // ClassKey(g, "GDS") gives the GDS key below the class. The class key itself is created on the
  // way if missing, so even a call meant for reading leaves the class present in the store.
  TQComPtr<ITQGDSKey> ClassKey(const GUID& g, const std::string& below = "") {
    return Key(std::string(kClassDefKey) + "\\" + GuidText(g) + (below.empty() ? "" : "\\" + below));
  }
  // A failing ASSERT leaves just this helper: the calling test is marked as failed but runs on.
  void SetString(ITQGDSKey* key, const char* name, const char* text) {
    ASSERT_EQ(TQEBMetaSetNamedStringVal(key, name, text), TQ_S_OK);
  }
  void SetNumber(ITQGDSKey* key, const char* name, TQULONG value) {
    ASSERT_EQ(TQEBMetaSetNamedVal(key, name, value), TQ_S_OK);
  }
  // Any status other than TQ_S_OK becomes "<missing>", so a failed read shows up as a plain text
  // mismatch in the caller's comparison.
  std::string String(ITQGDSKey* key, const char* name) {
    char buf[256] = "";
    if (TQEBMetaGetNamedStringVal(key, name, buf, sizeof buf) != TQ_S_OK) return "<missing>";
    return buf;
  }
  // The temporary key lives until the end of the full expression, so the raw pointer stays valid
  // for the whole String call.
  std::string CurrentVersionText(const GUID& g) { return String(ClassKey(g).get(), "CurrentVersion"); }

  // A flushed session descriptor of the class with home name and remote
  // interface (version 1.1).
  void Deploy(const GUID& g, const char* home = "HomeA", const char* remote = "com.x.Remote") {
    TQComPtr<ITQEBMetaSession> s;
    ASSERT_EQ(mgr_->CreateSessionDescriptor(g, nullptr, nullptr, 0, s.put()), TQ_S_OK);
    EXPECT_EQ(s->SetBeanHomeName(home), TQ_S_OK);
    EXPECT_EQ(s->SetRemoteInterfaceClassName(remote), TQ_S_OK);
    EXPECT_EQ(s->Flush(), TQ_S_OK);
  }

  // This matches any part of a line, while Recorded below wants the whole call text to be equal.
  int Logged(const char* fragment) {
    int n = 0;
    for (const auto& line : log_->Lines())
      if (line.text.find(fragment) != std::string::npos) ++n;
    return n;
  }
  int Recorded(const std::string& call) {
    int n = 0;
    for (const auto& line : rec_.Calls())
      if (line == call) ++n;
    return n;
  }

  std::string dir_, saved_root_;
  bool had_root_ = false;
  // The security fakes get the address of this recorder. It is declared ahead of ctx_, so it is
  // destroyed after the context that holds them.
  tqtest::EngineRecorder rec_;
  TQComPtr<ITQModuleGDS> gds_;
  TQComPtr<ITQGDSKey> root_;
  TQComPtr<ITQGDSKey> product_;
  TQComPtr<ITQGDSKey> current_;
  TQComPtr<ITQGDSKey> engine_;
  TQComPtr<ITQGDSKey> classdef_;
  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<tqtest::CaptureLog> log_;
  TQComPtr<TQEBModule> module_;
  ITQEBMetaMgr* mgr_ = nullptr;      // borrowed from the context
  ITQEBMetaAdmin* admin_ = nullptr;  // borrowed from the context
};

}  // namespace ebtest
