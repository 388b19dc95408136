// The activator: homes made on demand through the bean binder, beans
// activated by their home.
#include <barrier>
#include <thread>

#include "ebfixture.h"

namespace {

using ebtest::EbEnv;
using ebtest::kClass;

class Activator : public EbEnv {
 protected:
  void SetUp() override {
    EbEnv::SetUp();
    bridge_.rec = &rec_;
    ITQObject* binder = tqtest::NewFakeBeanBinder(&bridge_);
    ctx_->SetObject("IID_ITQEBBinder", 0, 0, 0, binder, nullptr, nullptr, 0);
    binder->Release();
    act_ = new TQEBActivatorCB(module_, rot_, mgr_);
  }
  void TearDown() override {
    tq_release(act_);
    EbEnv::TearDown();
  }

  ITQEBObjectId* BeanId(const char* key = "bean") {
    ITQEBObjectId* id = nullptr;
    EXPECT_EQ(mgr_->CreateNamedId(kClass, TQEB_ID_ENTITY, 0, 0,
                                  reinterpret_cast<unsigned char*>(const_cast<char*>(key)),
                                  TQULONG(std::strlen(key)), 0, &id),
              TQ_S_OK);
    return id;
  }

  ITQObject* Instance(TQULONG slot, ITQEBObjectId* id) {
    unsigned char* key = nullptr;
    TQULONG n = 0;
    id->GetKey(&key, &n);
    ITQObject* out = nullptr;
    rot_->LookupInstance(slot, kClass, key, n, &out);
    return out;
  }

  tqtest::BeanBridge bridge_;
  TQEBActivatorCB* act_ = nullptr;
};

TEST_F(Activator, BeanActivationMakesFactoryHomeAndBean) {
  ITQEBObjectId* bean = BeanId();
  ASSERT_EQ(act_->Activate(bean), TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  EXPECT_EQ(bridge_.homes_created.load(), 1);
  EXPECT_EQ(bridge_.activations.load(), 1);
  ITQObject* factory = nullptr;
  rot_->LookupInterface(0, kClass, &factory);
  EXPECT_NE(factory, nullptr);
  tq_release(factory);
  ITQObject* obj = Instance(0, bean);
  EXPECT_NE(obj, nullptr);  // the home registered the bean
  tq_release(obj);
  auto calls = rec_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "binder.Bind " + tqtest::RecArg(kClass) + " 65536 0"),
            calls.end());
  // A second bean: no new bind, the same home.
  ITQEBObjectId* other = BeanId("other");
  ASSERT_EQ(act_->Activate(other), TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  EXPECT_EQ(bridge_.activations.load(), 2);
  ITQEBHome* home = nullptr;
  ASSERT_EQ(act_->GetEBHome(kClass, &home), TQ_S_OK);
  ASSERT_NE(home, nullptr);
  home->Release();
  other->Release();
  bean->Release();
}

TEST_F(Activator, HomeIdentifierWithRegisteredFactoryDoesNotBind) {
  ITQEBObjectId* home = HomeId();
  ASSERT_EQ(act_->Activate(home), TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  ASSERT_EQ(act_->Activate(home), TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  EXPECT_EQ(bridge_.activations.load(), 0);
  home->Release();
}

TEST_F(Activator, TwoFirstActivationsBindOnce) {
  bridge_.bind_delay_ms = 100;
  ITQEBObjectId* a = BeanId("a");
  ITQEBObjectId* b = BeanId("b");
  std::barrier start(2);
  TQSTATUS sa = 1, sb = 1;
  std::thread ta([&] {
    start.arrive_and_wait();
    sa = act_->Activate(a);
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    sb = act_->Activate(b);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(sa, TQ_S_OK);
  EXPECT_EQ(sb, TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  EXPECT_EQ(bridge_.homes_created.load(), 1);
  EXPECT_EQ(bridge_.activations.load(), 2);
  a->Release();
  b->Release();
}

TEST_F(Activator, BindingFailures) {
  struct Case {
    bool null_bind;
    bool not_factory;
    bool null_home;
    TQSTATUS expect;
    TQULONG msg;
  } cases[] = {
      {true, false, false, TQ_E_FAIL, TQEB_MSG_BINDFAILED},
      {false, true, false, TQ_E_NOINTERFACE, TQEB_MSG_NOHOMEFACTORY},
      {false, false, true, TQ_E_FAIL, 0},
  };
  ITQEBObjectId* bean = BeanId();
  for (const Case& c : cases) {
    bridge_.bind_null = c.null_bind;
    bridge_.bind_not_factory = c.not_factory;
    bridge_.home_null = c.null_home;
    log_->Reset();
    EXPECT_EQ(act_->Activate(bean), c.expect);
    if (c.msg) EXPECT_EQ(Logged(c.msg), 1);
    // Nothing is left in the table.
    ITQObject* factory = nullptr;
    rot_->LookupInterface(0, kClass, &factory);
    EXPECT_EQ(factory, nullptr);
    tq_release(factory);
    EXPECT_EQ(bridge_.activations.load(), 0);
  }
  // The warning names the class.
  bridge_.bind_null = true;
  bridge_.bind_not_factory = bridge_.home_null = false;
  log_->Reset();
  act_->Activate(bean);
  bool named = false;
  for (const auto& line : log_->Lines()) named |= line.text.find("{12345678-9ABC-DEF0-0123-456789ABCDEF}") != std::string::npos;
  EXPECT_TRUE(named);
  bean->Release();
}

TEST_F(Activator, HomeNeverRegistered) {
  // A factory registered without its home: the class has no home.
  ITQEBHomeFactory* factory = tqtest::NewFakeHomeFactory(&bridge_);
  rot_->RegisterInterface(0, kClass, factory);
  factory->Release();
  ITQEBHome* home = reinterpret_cast<ITQEBHome*>(1);
  EXPECT_EQ(act_->GetEBHome(kClass, &home), TQ_S_OK);
  EXPECT_EQ(home, nullptr);
  EXPECT_EQ(bridge_.binds.load(), 0);
  ITQEBObjectId* bean = BeanId();
  EXPECT_EQ(act_->Activate(bean), TQ_E_FAIL);
  bean->Release();
}

TEST_F(Activator, HomeFailureIsPassedOn) {
  bridge_.activate_status = TQ_E_NOCLASS;
  ITQEBObjectId* bean = BeanId();
  EXPECT_EQ(act_->Activate(bean), TQ_E_NOCLASS);
  bean->Release();
}

TEST_F(Activator, WithoutBinderAndOtherArguments) {
  ctx_->SetObject("IID_ITQEBBinder", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  auto* bare = new TQEBActivatorCB(module_, rot_, mgr_);
  ITQEBObjectId* bean = BeanId();
  EXPECT_EQ(bare->Activate(bean), TQ_E_FAIL);
  EXPECT_EQ(Logged(TQEB_MSG_NOBINDER), 1);
  bare->Release();
  EXPECT_EQ(act_->Activate(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(act_->Deactivate(nullptr), TQ_E_FAIL);
  EXPECT_EQ(act_->Deactivate(bean), TQ_E_FAIL);
  EXPECT_EQ(act_->GetEBHome(kClass, nullptr), TQ_E_INVALIDARG);
  void* p = nullptr;
  EXPECT_EQ(act_->QueryInterface(IID_ITQEBActivatorCB, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(act_->QueryInterface(IID_ITQEBRot, &p), TQ_E_NOIFACE_ALT);
  bean->Release();
}

}  // namespace

namespace {

// A table whose instance registrations fail while `fail` is set.
class FailingRot : public TQObjectImpl<TQQI_STANDARD, ITQEBRot> {
 public:
  explicit FailingRot(ITQEBRot* inner) : inner_(inner) { inner_->AddRef(); }
  ~FailingRot() override { inner_->Release(); }
  TQSTATUS LookupInterface(TQULONG s, const GUID& g, ITQObject** o) override { return inner_->LookupInterface(s, g, o); }
  TQSTATUS RegisterInterface(TQULONG s, const GUID& g, ITQObject* o) override {
    return inner_->RegisterInterface(s, g, o);
  }
  TQSTATUS UnregisterInterface(TQULONG s, const GUID& g, ITQObject** o) override {
    return inner_->UnregisterInterface(s, g, o);
  }
  TQSTATUS LookupInstance(TQULONG s, const GUID& g, unsigned char* k, TQULONG n, ITQObject** o) override {
    return inner_->LookupInstance(s, g, k, n, o);
  }
  TQSTATUS RegisterInstance(TQULONG s, const GUID& g, unsigned char* k, TQULONG n, ITQObject* o) override {
    if (fail) return TQ_E_OUTOFMEMORY;
    return inner_->RegisterInstance(s, g, k, n, o);
  }
  TQSTATUS UnregisterInstance(TQULONG s, const GUID& g, unsigned char* k, TQULONG n, ITQObject** o) override {
    return inner_->UnregisterInstance(s, g, k, n, o);
  }
  TQSTATUS LockEntries(const GUID& g) override { return inner_->LockEntries(g); }
  TQSTATUS UnlockEntries(const GUID& g) override { return inner_->UnlockEntries(g); }
  bool fail = true;

 private:
  ITQEBRot* inner_;
};

TEST_F(Activator, FailedHomeRegistrationWithdrawsTheFactory) {
  auto* rot = new FailingRot(rot_);
  auto* act = new TQEBActivatorCB(module_, rot, mgr_);
  ITQEBObjectId* bean = BeanId();
  EXPECT_EQ(act->Activate(bean), TQ_E_OUTOFMEMORY);
  ITQObject* factory = nullptr;
  rot_->LookupInterface(0, kClass, &factory);
  EXPECT_EQ(factory, nullptr);
  tq_release(factory);
  // The class is not left broken: the next activation binds it again.
  rot->fail = false;
  EXPECT_EQ(act->Activate(bean), TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 2);
  EXPECT_EQ(bridge_.activations.load(), 1);
  bean->Release();
  act->Release();
  rot->Release();
}

}  // namespace
