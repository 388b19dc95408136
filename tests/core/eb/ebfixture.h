// A container module over a fake context: the NLS stand-in with the message
// files, a capturing event log, an in-memory store whose product key holds
// BasePath = a fresh temporary directory, and the running object table and
// store manager registered under their names.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "activator.h"
#include "beanfakes.h"
#include "ebmodule.h"
#include "partsmodule.h"
#include "fakes.h"
#include "objectid.h"
#include "rot.h"
#include "storemgr.h"

namespace ebtest {

// Gives every test its own container: SetUp creates the fakes, puts them into the context under
// interface names and then initialises the module, after which the object table and the store
// manager are built and registered too. TearDown goes the other way and clears the context between
// releasing the module and releasing the fakes. Tests work on the protected members directly, and
// the helpers use the same log and store manager.
inline const GUID kClass{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
inline const GUID kOtherClass{0x0badf00d, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};

class EbEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/tqeb.XXXXXX";
    dir_ = mkdtemp(tmpl);
    ctx_.reset(new tqtest::FakeContext);
    nls_.reset(new tqtest::FakeNLS);
    nls_->Init(ctx_->AsObject());
    log_.reset(new tqtest::CaptureLog);
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    store_.reset(new tqtest::FakeStore);
    store_->Root()->PutString("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0", "BasePath", dir_);
    ctx_->SetObject("IID_ITQModuleGDS", 0, 0, 0, store_->AsObject(), nullptr, nullptr, 0);
    ids_.reset(new tqtest::FakeSessionIDGen(&rec_));
    ctx_->SetObject("IID_ITQModuleSession", 0, 0, 0, ids_->AsObject(), nullptr, nullptr, 0);
    module_.reset(new PartsModule);
    // A failed ASSERT leaves SetUp early. The test body is then skipped, but TearDown still runs,
    // with rot_ and mgr_ null.
    ASSERT_EQ(module_->Init(ctx_->AsObject()), TQ_S_OK);
    rot_.reset(new TQEBRot(ctx_.get()));
    ctx_->SetObject("IID_ITQEBRot", 0, 0, 0, rot_->AsObject(), nullptr, nullptr, 0);
    mgr_.reset(new TQEBStoreMgr(module_.get()));
    ctx_->SetObject("IID_ITQEBStoreMgr", 0, 0, 0, mgr_->AsObject(), nullptr, nullptr, 0);
  }

  void TearDown() override {
    mgr_.reset();
    rot_.reset();
    module_.reset();
    ctx_->Clear();
    ids_.reset();
    store_.reset();
    log_.reset();
    nls_->Uninit(nullptr);
    nls_.reset();
    ctx_.reset();
    // With an error code remove_all does not throw, so leftovers in the directory cannot fail a
    // test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Lines of "tqeb" (module 161) logged with this message's text.
  int Logged(TQULONG msgId) {
    static const std::map<TQULONG, std::string> kTexts = {
        {TQEB_MSG_NOBINDER, "No bean binder"},       {TQEB_MSG_BINDFAILED, "could not be bound"},
        {TQEB_MSG_NOHOMEFACTORY, "does not answer"}, {TQEB_MSG_NOSTATE, "No passivated state"},
        {TQEB_MSG_READFAILED, "could not be read"},  {TQEB_MSG_WRITEFAILED, "could not be written"}};
    int n = 0;
    for (const auto& line : log_->Lines()) {
      // An id that is not in kTexts makes at() throw, so add its text there first.
      if (line.id == 161 && line.text.find(kTexts.at(msgId)) != std::string::npos) ++n;
    }
    return n;
  }

  TQComPtr<ITQEBObjectId> HomeId(const GUID& g = kClass) {
    TQComPtr<ITQEBObjectId> id;
    EXPECT_EQ(mgr_->CreateHomeId(g, 0, 0, id.put()), TQ_S_OK);
    return id;
  }

  std::string dir_;
  // ids_ gets this address, so rec_ is declared earlier and destroyed later.
  tqtest::EngineRecorder rec_;
  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<tqtest::CaptureLog> log_;
  TQComPtr<tqtest::FakeStore> store_;
  TQComPtr<tqtest::FakeSessionIDGen> ids_;
  TQComPtr<TQEBModule> module_;
  TQComPtr<TQEBRot> rot_;
  TQComPtr<TQEBStoreMgr> mgr_;
};

}  // namespace ebtest
