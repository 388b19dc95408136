// The remote-invocation module's context, message database and event-log
// client face.
#include <gtest/gtest.h>

#include "fakes.h"
#include "fpmodule.h"

namespace {

// Builds the surroundings of a module in SetUp but leaves the module uninitialised, so that each
// test chooses how to call Init or InitBase and sees the init count start from nothing. The event
// log is put in the context first, since the module is expected to find it there when it is
// initialised.
class FPModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(new tqtest::FakeContext);
    nls_.reset(new tqtest::FakeNLS);
    nls_->Init(ctx_->AsObject());
    log_.reset(new tqtest::CaptureLog);
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    module_.reset(new TQFPModule);
  }
  void TearDown() override {
    // The module goes first, while the context and log it was given still exist. The text database
    // fake is uninitialised after the context has been cleared.
    module_.reset();
    ctx_->Clear();
    log_.reset();
    nls_->Uninit(nullptr);
    nls_.reset();
    ctx_.reset();
  }

  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<tqtest::CaptureLog> log_;
  TQComPtr<TQFPModule> module_;
};

TEST_F(FPModuleTest, InitKeepsContextDatabaseAndEventLog) {
  ASSERT_EQ(module_->InitBase(ctx_->AsObject()), TQ_S_OK);
  EXPECT_EQ(module_->Context(), static_cast<ITQContext*>(ctx_.get()));
  ASSERT_NE(module_->MsgDB(), nullptr);
  const char* name = nullptr;
  ASSERT_EQ(module_->MsgDB()->GetDBName(&name), TQ_S_OK);
  EXPECT_STREQ(name, "tqebfp");
  TQComPtr<ITQObject> log;
  ASSERT_EQ(module_->GetObject(log.put()), TQ_S_OK);
  EXPECT_EQ(log.get(), static_cast<ITQObject*>(log_.get()));
  log.reset();

  // Nested calls are counted; Uninit never goes below 0.
  EXPECT_EQ(module_->InitBase(ctx_->AsObject()), TQ_S_OK);
  EXPECT_EQ(module_->InitCount(), 2u);
  // One Uninit more than there were inits: the count runs 2, 1, 0 and then stays at 0, still with
  // success.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->InitCount(), 0u);
}

TEST_F(FPModuleTest, InitWithoutContextSucceedsAndHoldsNothing) {
  EXPECT_EQ(module_->Init(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->InitCount(), 1u);
  EXPECT_EQ(module_->Context(), nullptr);
  ITQObject* log = reinterpret_cast<ITQObject*>(1);  // must come back cleared
  EXPECT_EQ(module_->GetObject(&log), TQ_E_NOCLASS);
  EXPECT_EQ(log, nullptr);
}

TEST_F(FPModuleTest, FacesAndEventLogClient) {
  void* p = nullptr;
  EXPECT_EQ(module_->QueryInterface(IID_ITQModule, nullptr), TQ_E_INVALIDARG);
  // The module answers an unknown interface with its own status, not the TQ_E_NOINTERFACE that
  // SetObject returns below.
  EXPECT_EQ(module_->QueryInterface(IID_ITQContext, &p), TQ_E_NOIFACE_ALT);
  TQComPtr<ITQEventLogClient> client;
  ASSERT_EQ(TQAs(module_->AsObject(), client), TQ_S_OK);
  TQComPtr<ITQModule> mod;
  ASSERT_EQ(client->QueryInterface(IID_ITQModule, mod.put_void()), TQ_S_OK);
  EXPECT_EQ(mod.get(), static_cast<ITQModule*>(module_.get()));
  mod.reset();

  // Only an event log is taken; a failed query leaves the held one.
  EXPECT_EQ(client->SetObject(log_->AsObject()), TQ_S_OK);
  // A context is a valid object but has no event log interface. The check that follows shows the
  // log set before is still held.
  EXPECT_EQ(client->SetObject(ctx_->AsObject()), TQ_E_NOINTERFACE);
  TQComPtr<ITQObject> held;
  ASSERT_EQ(client->GetObject(held.put()), TQ_S_OK);
  EXPECT_EQ(held.get(), static_cast<ITQObject*>(log_.get()));
  held.reset();
  EXPECT_EQ(client->SetObject(nullptr), TQ_S_OK);
  EXPECT_EQ(client->GetObject(held.put()), TQ_E_NOCLASS);
  EXPECT_EQ(client->GetObject(nullptr), TQ_E_INVALIDARG);
}

}  // namespace
