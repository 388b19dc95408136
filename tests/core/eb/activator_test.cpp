// The activator: homes made on demand through the bean binder, beans
// activated by their home.
#include <barrier>
#include <thread>

#include "ebfixture.h"

namespace {

using ebtest::EbEnv;
using ebtest::kClass;

// Runs the activator against the table, manager and context that EbEnv provides, with a fake
// binder whose behaviour and counters live in bridge_. An activation looks for the class's home
// factory in the table, binds one through the binder when there is none, and then has the home
// activate the bean. Tests set the bridge's switches before calling and read its counters
// afterwards; the counters run on through a whole test, so later expectations are totals.
class Activator : public EbEnv {
 protected:
  void SetUp() override {
    // The base goes first because the lines below use its context, module, table and manager. The
    // binder is put in the context before the activator is built.
    EbEnv::SetUp();
    bridge_.rec = &rec_;
    TQComPtr<ITQObject> binder(tqtest::NewFakeBeanBinder(&bridge_));
    ctx_->SetObject("IID_ITQEBBinder", 0, 0, 0, binder.get(), nullptr, nullptr, 0);
    act_.reset(new TQEBActivatorCB(module_.get(), rot_.get(), mgr_.get()));
  }
  void TearDown() override {
    // The activator was given the base's module, table and manager, so it is released before the
    // base takes them down.
    act_.reset();
    EbEnv::TearDown();
  }

  // Makes an entity identifier for kClass. The key is the text without its terminating zero, so
  // "bean" gives 4 bytes.
  TQComPtr<ITQEBObjectId> BeanId(const char* key = "bean") {
    TQComPtr<ITQEBObjectId> id;
    EXPECT_EQ(mgr_->CreateNamedId(kClass, TQEB_ID_ENTITY, 0, 0,
                                  reinterpret_cast<unsigned char*>(const_cast<char*>(key)),
                                  TQULONG(std::strlen(key)), 0, id.put()),
              TQ_S_OK);
    return id;
  }

  // Looks a bean up by the key bytes of its identifier. The lookup's status is dropped: callers
  // tell a missing entry by the null pointer.
  TQComPtr<ITQObject> Instance(TQULONG slot, ITQEBObjectId* id) {
    unsigned char* key = nullptr;
    TQULONG n = 0;
    id->GetKey(&key, &n);
    TQComPtr<ITQObject> out;
    rot_->LookupInstance(slot, kClass, key, n, out.put());
    return out;
  }

  tqtest::BeanBridge bridge_;
  TQComPtr<TQEBActivatorCB> act_;
};

TEST_F(Activator, BeanActivationMakesFactoryHomeAndBean) {
  TQComPtr<ITQEBObjectId> bean = BeanId();
  ASSERT_EQ(act_->Activate(bean.get()), TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  EXPECT_EQ(bridge_.homes_created.load(), 1);
  EXPECT_EQ(bridge_.activations.load(), 1);
  TQComPtr<ITQObject> factory;
  rot_->LookupInterface(0, kClass, factory.put());
  EXPECT_NE(factory.get(), nullptr);
  factory.reset();
  TQComPtr<ITQObject> obj = Instance(0, bean.get());
  EXPECT_NE(obj.get(), nullptr);  // the home registered the bean
  obj.reset();
  auto calls = rec_.Calls();
  // The recorder keeps each call as one line of text, so this matches the class and both numbers
  // passed to Bind at once.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "binder.Bind " + tqtest::RecArg(kClass) + " 65536 0"),
            calls.end());
  // A second bean: no new bind, the same home.
  TQComPtr<ITQEBObjectId> other = BeanId("other");
  ASSERT_EQ(act_->Activate(other.get()), TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  EXPECT_EQ(bridge_.activations.load(), 2);
  TQComPtr<ITQEBHome> home;
  ASSERT_EQ(act_->GetEBHome(kClass, home.put()), TQ_S_OK);
  ASSERT_NE(home.get(), nullptr);
  home.reset();
}

TEST_F(Activator, HomeIdentifierWithRegisteredFactoryDoesNotBind) {
  TQComPtr<ITQEBObjectId> home = HomeId();
  ASSERT_EQ(act_->Activate(home.get()), TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  // The first call left its factory in the table, so the count stays at 1. A home identifier ends
  // at the home, which is why no bean activation is counted.
  ASSERT_EQ(act_->Activate(home.get()), TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  EXPECT_EQ(bridge_.activations.load(), 0);
}

TEST_F(Activator, TwoFirstActivationsBindOnce) {
  // The slow bind keeps the first thread inside the binder while the second arrives. Without the
  // delay one thread could finish before the other looks, and a missing lock between lookup and
  // bind would go unnoticed.
  bridge_.bind_delay_ms = 100;
  TQComPtr<ITQEBObjectId> a = BeanId("a");
  TQComPtr<ITQEBObjectId> b = BeanId("b");
  std::barrier start(2);
  // Each status is written by one thread and read only after the joins, so neither needs a lock.
  TQSTATUS sa = 1, sb = 1;
  std::thread ta([&] {
    start.arrive_and_wait();
    sa = act_->Activate(a.get());
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    sb = act_->Activate(b.get());
  });
  ta.join();
  tb.join();
  EXPECT_EQ(sa, TQ_S_OK);
  EXPECT_EQ(sb, TQ_S_OK);
  EXPECT_EQ(bridge_.binds.load(), 1);
  EXPECT_EQ(bridge_.homes_created.load(), 1);
  EXPECT_EQ(bridge_.activations.load(), 2);
}

TEST_F(Activator, BindingFailures) {
  struct Case {
    bool null_bind;
    bool not_factory;
    bool null_home;
    TQSTATUS expect;
    // Zero means that the case does not check the log.
    TQULONG msg;
  } cases[] = {
      {true, false, false, TQ_E_FAIL, TQEB_MSG_BINDFAILED},
      {false, true, false, TQ_E_NOINTERFACE, TQEB_MSG_NOHOMEFACTORY},
      {false, false, true, TQ_E_FAIL, 0},
  };
  TQComPtr<ITQEBObjectId> bean = BeanId();
  for (const Case& c : cases) {
    // All three switches are written on every pass, so none carries over from the case before.
    bridge_.bind_null = c.null_bind;
    bridge_.bind_not_factory = c.not_factory;
    bridge_.home_null = c.null_home;
    log_->Reset();
    EXPECT_EQ(act_->Activate(bean.get()), c.expect);
    if (c.msg) {
      EXPECT_EQ(Logged(c.msg), 1);
    }
    // Nothing is left in the table.
    TQComPtr<ITQObject> factory;
    // A factory left behind would also spoil the next case, which has to reach the binder again to
    // see its own failure.
    rot_->LookupInterface(0, kClass, factory.put());
    EXPECT_EQ(factory.get(), nullptr);
    factory.reset();
    EXPECT_EQ(bridge_.activations.load(), 0);
  }
  // The warning names the class.
  bridge_.bind_null = true;
  // The switches still hold the last case's values, where home_null was set; clearing them leaves
  // the null bind as the only failure.
  bridge_.bind_not_factory = bridge_.home_null = false;
  log_->Reset();
  act_->Activate(bean.get());
  bool named = false;
  for (const auto& line : log_->Lines())
    named |= line.text.find("{12345678-9ABC-DEF0-0123-456789ABCDEF}") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST_F(Activator, HomeNeverRegistered) {
  // A factory registered without its home: the class has no home.
  TQComPtr<ITQEBHomeFactory> factory(tqtest::NewFakeHomeFactory(&bridge_));
  rot_->RegisterInterface(0, kClass, factory.get());
  factory.reset();
  // A plain pointer is used because the value 1 is no object, and a smart pointer would try to
  // release it.
  ITQEBHome* home = reinterpret_cast<ITQEBHome*>(1);  // must come back cleared
  EXPECT_EQ(act_->GetEBHome(kClass, &home), TQ_S_OK);
  EXPECT_EQ(home, nullptr);
  EXPECT_EQ(bridge_.binds.load(), 0);
  TQComPtr<ITQEBObjectId> bean = BeanId();
  // Asking for the home reports success with a null result, but activating a bean needs the home,
  // so the same state is a failure here.
  EXPECT_EQ(act_->Activate(bean.get()), TQ_E_FAIL);
}

TEST_F(Activator, HomeFailureIsPassedOn) {
  bridge_.activate_status = TQ_E_NOCLASS;
  TQComPtr<ITQEBObjectId> bean = BeanId();
  EXPECT_EQ(act_->Activate(bean.get()), TQ_E_NOCLASS);
}

TEST_F(Activator, WithoutBinderAndOtherArguments) {
  ctx_->SetObject("IID_ITQEBBinder", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  // A new activator is built after the binder's record is removed, since the fixture's own was
  // built while the binder was still there.
  TQComPtr<TQEBActivatorCB> bare(new TQEBActivatorCB(module_.get(), rot_.get(), mgr_.get()));
  TQComPtr<ITQEBObjectId> bean = BeanId();
  EXPECT_EQ(bare->Activate(bean.get()), TQ_E_FAIL);
  EXPECT_EQ(Logged(TQEB_MSG_NOBINDER), 1);
  bare.reset();
  EXPECT_EQ(act_->Activate(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(act_->Deactivate(nullptr), TQ_E_FAIL);
  EXPECT_EQ(act_->Deactivate(bean.get()), TQ_E_FAIL);
  EXPECT_EQ(act_->GetEBHome(kClass, nullptr), TQ_E_INVALIDARG);
  void* p = nullptr;
  EXPECT_EQ(act_->QueryInterface(IID_ITQEBActivatorCB, nullptr), TQ_E_INVALIDARG);
  // The refusal uses a different code from the TQ_E_NOINTERFACE seen when a bound object is no
  // factory.
  EXPECT_EQ(act_->QueryInterface(IID_ITQEBRot, &p), TQ_E_NOIFACE_ALT);
}

}  // namespace

namespace {

// A table whose instance registrations fail while `fail` is set.
class FailingRot : public TQObjectImpl<TQQI_STANDARD, ITQEBRot> {
 public:
  explicit FailingRot(ITQEBRot* inner) : inner_(TQComPtr<ITQEBRot>::share(inner)) {}
  TQSTATUS LookupInterface(TQULONG s, const GUID& g, ITQObject** o) override {
    return inner_->LookupInterface(s, g, o);
  }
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
    // Fails before the inner table is touched, so a refused instance leaves no entry there.
    // Interface registrations still go through, which lets a factory get in before its home is
    // refused.
    if (fail) return TQ_E_OUTOFMEMORY;
    return inner_->RegisterInstance(s, g, k, n, o);
  }
  TQSTATUS UnregisterInstance(TQULONG s, const GUID& g, unsigned char* k, TQULONG n, ITQObject** o) override {
    return inner_->UnregisterInstance(s, g, k, n, o);
  }
  // Locks are passed on too, so users of this wrapper and of the inner table exclude each other on
  // the same entries.
  TQSTATUS LockEntries(const GUID& g) override { return inner_->LockEntries(g); }
  TQSTATUS UnlockEntries(const GUID& g) override { return inner_->UnlockEntries(g); }
  bool fail = true;

 private:
  TQComPtr<ITQEBRot> inner_;
};

TEST_F(Activator, FailedHomeRegistrationWithdrawsTheFactory) {
  TQComPtr<FailingRot> rot(new FailingRot(rot_.get()));
  TQComPtr<TQEBActivatorCB> act(new TQEBActivatorCB(module_.get(), rot.get(), mgr_.get()));
  TQComPtr<ITQEBObjectId> bean = BeanId();
  EXPECT_EQ(act->Activate(bean.get()), TQ_E_OUTOFMEMORY);
  TQComPtr<ITQObject> factory;
  // Asks the inner table directly, past the wrapper.
  rot_->LookupInterface(0, kClass, factory.put());
  EXPECT_EQ(factory.get(), nullptr);
  factory.reset();
  // The class is not left broken: the next activation binds it again.
  rot->fail = false;
  EXPECT_EQ(act->Activate(bean.get()), TQ_S_OK);
  // One bind belongs to the failed attempt and one to the retry; only the retry got as far as
  // activating the bean.
  EXPECT_EQ(bridge_.binds.load(), 2);
  EXPECT_EQ(bridge_.activations.load(), 1);
}

}  // namespace
