// Bean objects over Java beans, the transaction listener, the engine's
// transaction association manager and the deployment-descriptor utility.
//
// The bridge's classes are compiled into this test and run over the fake
// Java classes of the test kit: bean objects without a home (their state
// machine and Java calls), the listener in a fake context that holds a small
// running object table and the engine stand-in's services (its association
// manager announces associations and completions), and the utility over the
// recording Creator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beanfakes.h"
#include "fakes.h"
#include "installroot.h"
#include "java/eb/ebddutil.h"
#include "java/eb/ebhome.h"
#include "java/eb/ebobject.h"
#include "java/eb/ebtxnlistener.h"
#include "java/types/tqjvframe.h"
#include "javaboot.h"
#include "javakit.h"
#include "javakit_ebobject.h"
#include "programs/engine/engine.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqmsg.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;

constexpr GUID kBeanClass{0x5eed0001, 0x0002, 0x0003, {1, 2, 3, 4, 5, 6, 7, 8}};

// An object identifier: a class GUID and a key.  Equal when both are.
class FakeId final : public TQObjectImpl<TQQI_ARG, ITQEBObjectId> {
 public:
  FakeId(const GUID& g, std::string key) : guid_(g), key_(std::move(key)) {}
  TQSTATUS Serialize(ITQOutputStream*) override { return TQ_E_FAIL; }
  TQSTATUS Unserialize(ITQInputStream*) override { return TQ_E_FAIL; }
  TQSTATUS Hash(TQULONG* out) override {
    *out = static_cast<TQULONG>(key_.size());
    return TQ_S_OK;
  }
  TQSTATUS Compare(ITQObjectId*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS Equals(ITQObjectId* other, char* out) override {
    GUID g{};
    unsigned char* key = nullptr;
    TQULONG n = 0;
    if (other == nullptr || other->GetGUID(&g) != TQ_S_OK || other->GetKey(&key, &n) != TQ_S_OK) return TQ_E_FAIL;
    *out = g == guid_ && std::string(reinterpret_cast<char*>(key), n) == key_ ? 1 : 0;
    return TQ_S_OK;
  }
  TQSTATUS PrettyPrint(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetGUID(GUID* out) override {
    *out = guid_;
    return TQ_S_OK;
  }
  TQSTATUS GetKey(unsigned char** key, TQULONG* size) override {
    *key = reinterpret_cast<unsigned char*>(key_.data());
    *size = static_cast<TQULONG>(key_.size());
    return TQ_S_OK;
  }
  TQSTATUS GetKeyWithCopy(unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetKeySize(TQULONG* out) override {
    *out = static_cast<TQULONG>(key_.size());
    return TQ_S_OK;
  }
  TQSTATUS GetType(TQULONG* out) override {
    *out = TQEB_ID_ENTITY;
    return TQ_S_OK;
  }
  TQSTATUS IsStateless(char* out) override {
    *out = 0;
    return TQ_S_OK;
  }
  TQSTATUS GetFlags1(TQULONG* out) override { return Zero(out); }
  TQSTATUS GetFlags2(TQULONG* out) override { return Zero(out); }
  TQSTATUS GetStoreId(TQULONG* out) override { return Zero(out); }
  TQSTATUS GetStoreKey(unsigned char** key, TQULONG* size) override { return GetKey(key, size); }
  TQSTATUS GetStoreKeyWithCopy(unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetStoreKeySize(TQULONG* out) override { return GetKeySize(out); }
  TQULONG Refs() const { return GetRefCount(); }

 private:
  static TQSTATUS Zero(TQULONG* out) {
    *out = 0;
    return TQ_S_OK;
  }
  GUID guid_;
  std::string key_;
};

// The running object table's slot 0 of instance entries, keyed by GUID and key.
class FakeRot final : public TQObjectImpl<TQQI_STANDARD, ITQEBRot> {
 public:
  TQSTATUS LookupInterface(TQULONG, const GUID&, ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS RegisterInterface(TQULONG, const GUID&, ITQObject*) override { return TQ_E_FAIL; }
  TQSTATUS UnregisterInterface(TQULONG, const GUID&, ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS LookupInstance(TQULONG slot, const GUID& g, unsigned char* key, TQULONG n, ITQObject** out) override {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    *out = nullptr;
    auto it = slots_.find(Key(g, key, n));
    if (slot == 0 && it != slots_.end()) it->second.copy_to(out);
    return TQ_S_OK;
  }
  TQSTATUS RegisterInstance(TQULONG, const GUID& g, unsigned char* key, TQULONG n, ITQObject* o) override {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    slots_[Key(g, key, n)] = TQComPtr<ITQObject>::share(o);
    return TQ_S_OK;
  }
  TQSTATUS UnregisterInstance(TQULONG, const GUID& g, unsigned char* key, TQULONG n, ITQObject** out) override {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    if (out) *out = nullptr;
    auto it = slots_.find(Key(g, key, n));
    if (it == slots_.end()) return TQ_S_OK;
    if (out) *out = it->second.detach();
    slots_.erase(it);
    return TQ_S_OK;
  }
  TQSTATUS LockEntries(const GUID&) override {
    mu_.lock();
    return TQ_S_OK;
  }
  TQSTATUS UnlockEntries(const GUID&) override {
    mu_.unlock();
    return TQ_S_OK;
  }
  // Registers an object under an identifier.
  void Put(ITQObjectId* id, ITQObject* o) {
    GUID g{};
    unsigned char* key = nullptr;
    TQULONG n = 0;
    id->GetGUID(&g);
    id->GetKey(&key, &n);
    RegisterInstance(0, g, key, n, o);
  }

 private:
  static std::string Key(const GUID& g, unsigned char* key, TQULONG n) {
    return std::string(reinterpret_cast<const char*>(&g), sizeof g) + std::string(reinterpret_cast<char*>(key), n);
  }
  std::recursive_mutex mu_;
  std::map<std::string, TQComPtr<ITQObject>> slots_;
};

// An association manager that refuses listeners.
class RefusingAssocMgr final : public TQObjectImpl<TQQI_STANDARD, ITQTxnAssocMgr> {
 public:
  TQSTATUS Associate(TQULONG, ITQObjectId*) override { return TQ_S_OK; }
  TQSTATUS RegisterListener(ITQTxnAssocListener*) override { return 0x80240042u; }
  TQSTATUS Complete(TQULONG, char) override { return TQ_S_OK; }
};

// The Java machine, the kit's beans and a fake context for the objects.
class BeanObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_.reset(new tqtest::FakeContext()); }
  void TearDown() override {
    beans_.DropAll();
    objects_.clear();
    ctx_->Clear();
    ctx_.reset();
  }

  // A new bean object over a new Java bean, owned by the fixture.
  TQEBObject* NewObject() {
    auto* o = new TQEBObject(ctx_.get(), nullptr, beans_.NewBean());
    objects_.emplace_back(o);
    return o;
  }
  TQComPtr<FakeId> Id(const std::string& key) { return TQComPtr<FakeId>(new FakeId(kBeanClass, key)); }

  tqtest::JavaVM vm_;
  tqtest::JavaBeans beans_;
  TQComPtr<tqtest::FakeContext> ctx_;
  std::vector<TQComPtr<TQEBObject>> objects_;
};

// ---------------------------------------------------------------------------
// Bean objects.

TEST_F(BeanObjectTest, HeldByItsJavaBeanAndAnsweringItsFaces) {
  TQEBObject* o = NewObject();
  HCOM* bean = o->JavaBean();
  // The bean's handle field holds the object with a reference of its own.
  EXPECT_EQ(tqtest::PUnkTarget(bean), static_cast<IUnknown*>(static_cast<ITQEBObject*>(o)));
  EXPECT_EQ(o->GetRefCount(), 2u);
  void* p = nullptr;
  for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject, &IID_ITQEBObject}) {
    ASSERT_EQ(o->QueryInterface(*iid, &p), TQ_S_OK);
    TQComPtr<IUnknown> answered(static_cast<IUnknown*>(p));
    EXPECT_EQ(p, static_cast<ITQEBObject*>(o));
  }
  // The wrapper face gives the Java bean, so the frame finds it.
  EXPECT_EQ(TQJavaGetJavaObject(o->AsObject()), bean);
  EXPECT_EQ(o->GetJavaObject(&p), TQ_S_OK);
  EXPECT_EQ(p, bean);
  EXPECT_EQ(o->GetJavaObject(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(o->QueryInterface(IID_ITQEBHome, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(o->QueryInterface(IID_ITQObject, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(o->GetRefCount(), 2u);

  // Identifiers: none at first, then kept with a reference until revoked.
  ITQEBObjectId* got = reinterpret_cast<ITQEBObjectId*>(1);
  EXPECT_EQ(o->GetId(&got), TQ_E_FAIL);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(o->GetId(nullptr), TQ_E_INVALIDARG);
  auto a = Id("a");
  auto b = Id("b");
  EXPECT_EQ(o->AssignId(a.get()), TQ_S_OK);
  EXPECT_EQ(a->Refs(), 2u);
  EXPECT_EQ(o->AssignId(b.get()), TQ_S_OK);
  EXPECT_EQ(a->Refs(), 1u);
  TQComPtr<ITQEBObjectId> assigned;
  ASSERT_EQ(o->GetId(assigned.put()), TQ_S_OK);
  EXPECT_EQ(assigned.get(), static_cast<ITQEBObjectId*>(b.get()));
  assigned.reset();
  EXPECT_EQ(o->RevokeId(), TQ_S_OK);
  EXPECT_EQ(b->Refs(), 1u);
  ITQEBHome* home = reinterpret_cast<ITQEBHome*>(1);
  EXPECT_EQ(o->GetEBHome(&home), TQ_S_OK);
  EXPECT_EQ(home, nullptr);
  EXPECT_EQ(o->GetEBHome(nullptr), TQ_E_INVALIDARG);
}

// The transport's states through every operation, with the Java methods
// each step calls.
TEST_F(BeanObjectTest, TransportStateMachine) {
  TQEBObject* o = NewObject();
  beans_.SetReportTeardown(false);
  // Without an identifier nothing starts or stops.
  EXPECT_EQ(o->InitTransport(), TQ_E_FAIL);
  EXPECT_EQ(o->UninitTransport(), TQ_E_FAIL);
  EXPECT_EQ(o->Activate(), TQ_E_FAIL);  // state 0
  EXPECT_EQ(beans_.Calls("initTransport") + beans_.Calls("uninitTransport") + beans_.Calls("reinitTransport"), 0);
  auto id = Id("k");
  o->AssignId(id.get());

  EXPECT_EQ(o->InitTransport(), TQ_S_OK);
  EXPECT_EQ(o->TransportState(), TQEBObject::kUp);
  EXPECT_EQ(o->InitTransport(), TQ_E_FAIL);  // already up
  EXPECT_EQ(o->Activate(), TQ_S_OK);         // up: no Java call
  EXPECT_EQ(beans_.Calls("initTransport"), 1);
  EXPECT_EQ(beans_.Calls("reinitTransport"), 0);
  EXPECT_EQ(o->UninitTransportCB(), TQ_S_OK);  // not going down: nothing
  EXPECT_EQ(o->TransportState(), TQEBObject::kUp);

  beans_.SetResult("uninitTransport", 9);
  EXPECT_EQ(o->UninitTransport(), 9u);  // the Java result
  EXPECT_EQ(o->TransportState(), TQEBObject::kGoingDown);
  EXPECT_EQ(o->InitTransport(), TQ_E_FAIL);
  EXPECT_EQ(o->Activate(), TQ_S_OK);  // revived by "reinitTransport"
  EXPECT_EQ(beans_.Calls("reinitTransport"), 1);
  EXPECT_EQ(o->TransportState(), TQEBObject::kUp);

  EXPECT_EQ(o->UninitTransport(), 9u);
  EXPECT_EQ(o->UninitTransport(), 9u);  // any state goes down again
  EXPECT_EQ(beans_.Calls("uninitTransport"), 3);
  EXPECT_EQ(beans_.ReportTeardown(o->JavaBean()), TQ_S_OK);
  EXPECT_EQ(o->TransportState(), TQEBObject::kNone);
  EXPECT_EQ(beans_.ReportTeardown(o->JavaBean()), TQ_S_OK);  // twice: nothing more
  EXPECT_EQ(o->TransportState(), TQEBObject::kNone);

  // Failures of the Java side leave state 0, ready for another start.
  struct Case {
    const char* method;
    bool raise;
    std::int32_t result;
    TQSTATUS expected;
  };
  for (const Case& c : {Case{"initTransport", false, 7, 7u}, Case{"initTransport", true, 0, TQ_E_FAIL},
                        Case{"reinitTransport", false, 5, 5u}, Case{"reinitTransport", true, 0, TQ_E_FAIL}}) {
    SCOPED_TRACE(std::string(c.method) + (c.raise ? " raising" : " failing"));
    beans_.SetResult("initTransport", 0);
    beans_.SetResult("reinitTransport", 0);
    beans_.SetRaising("initTransport", false);
    beans_.SetRaising("reinitTransport", false);
    if (std::string(c.method) == "reinitTransport") {
      ASSERT_EQ(o->InitTransport(), TQ_S_OK);
      o->UninitTransport();
    }
    beans_.SetResult(c.method, c.result);
    beans_.SetRaising(c.method, c.raise);
    EXPECT_EQ(std::string(c.method) == "initTransport" ? o->InitTransport() : o->Activate(), c.expected);
    EXPECT_EQ(o->TransportState(), TQEBObject::kNone);
    EXPECT_FALSE(exceptionOccurred(EE()));
  }
}

// A teardown asked for while "initTransport" or "reinitTransport" runs is
// applied when the Java method returns: the transport comes down again and
// the running call reports failure, so nobody registers an object that is
// not up.
TEST_F(BeanObjectTest, TeardownDuringAStartIsAppliedWhenItEnds) {
  struct Case {
    const char* method;
    std::int32_t result;
    TQSTATUS expected;
    int uninits;  // Java "uninitTransport" calls made by the ending call
  };
  for (const Case& c : {Case{"initTransport", 0, TQ_E_FAIL, 1}, Case{"initTransport", 3, 3u, 0},
                        Case{"reinitTransport", 0, TQ_E_FAIL, 1}, Case{"reinitTransport", 4, 4u, 0}}) {
    SCOPED_TRACE(std::string(c.method) + " returning " + std::to_string(c.result));
    TQEBObject* o = NewObject();
    auto id = Id("k");
    o->AssignId(id.get());
    const bool reinit = std::string(c.method) == "reinitTransport";
    if (reinit) {
      beans_.SetReportTeardown(false);
      ASSERT_EQ(o->InitTransport(), TQ_S_OK);
      o->UninitTransport();
    }
    beans_.SetReportTeardown(true);
    beans_.SetResult(c.method, c.result);
    const int held = beans_.Waited(c.method) + 1;
    const int uninitsBefore = beans_.Calls("uninitTransport");
    beans_.Hold(c.method);
    std::atomic<TQSTATUS> result{0};
    std::thread running([&] { result = reinit ? o->Activate() : o->InitTransport(); });
    ASSERT_TRUE(beans_.WaitHeld(c.method, held));
    EXPECT_EQ(o->TransportState(), reinit ? TQEBObject::kReactivating : TQEBObject::kStarting);
    EXPECT_EQ(o->InitTransport(), TQ_E_FAIL);  // a second start fails at once
    EXPECT_EQ(o->Activate(), TQ_E_FAIL);
    EXPECT_EQ(o->UninitTransport(), TQ_S_OK);  // recorded, no Java call yet
    EXPECT_EQ(beans_.Calls("uninitTransport"), uninitsBefore);
    beans_.Let(c.method);
    running.join();
    EXPECT_EQ(result.load(), c.expected);
    EXPECT_EQ(beans_.Calls("uninitTransport") - uninitsBefore, c.uninits);
    // The teardown's report (made by "uninitTransport") brought it to 0.
    EXPECT_EQ(o->TransportState(), TQEBObject::kNone);
    beans_.SetResult(c.method, 0);
    EXPECT_EQ(o->InitTransport(), TQ_S_OK);  // and it can start again
  }
}

// The int methods hand their arguments over and return the Java result, or
// 0x8024000d when they raise.
TEST_F(BeanObjectTest, JavaMethodsAndTheirResults) {
  TQEBObject* o = NewObject();
  beans_.SetResult("init", 11);
  EXPECT_EQ(o->Init(), 11u);
  beans_.SetResult("afterAssociation", 12);
  EXPECT_EQ(o->AfterAssociation(0x80000001u), 12u);
  EXPECT_EQ(o->BeforeCompletion(77), TQ_S_OK);
  // The committed flag is widened with its sign.
  EXPECT_EQ(o->AfterCompletion(78, 1), TQ_S_OK);
  EXPECT_EQ(o->AfterCompletion(79, static_cast<char>(0xFF)), TQ_S_OK);
  using Args = std::vector<std::vector<std::int32_t>>;
  EXPECT_EQ(beans_.Args("afterAssociation"), (Args{{static_cast<std::int32_t>(0x80000001u)}}));
  EXPECT_EQ(beans_.Args("beforeCompletion"), (Args{{77}}));
  EXPECT_EQ(beans_.Args("afterCompletion"), (Args{{78, 1}, {79, -1}}));

  // isTimeout: out cleared first, set only without an exception.
  TQULONG r = 99;
  EXPECT_EQ(o->IsTimeOut(30, nullptr), TQ_E_INVALIDARG);
  beans_.SetResult("isTimeout", 2);
  EXPECT_EQ(o->IsTimeOut(30, &r), TQ_S_OK);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(beans_.Args("isTimeout"), (Args{{30}}));
  beans_.SetRaising("isTimeout", true);
  EXPECT_EQ(o->IsTimeOut(30, &r), TQ_E_FAIL);
  EXPECT_EQ(r, 0u);

  for (const char* m : {"init", "afterAssociation", "beforeCompletion", "afterCompletion", "destroy"}) {
    SCOPED_TRACE(m);
    beans_.SetRaising(m, true);
    const std::string name = m;
    const TQSTATUS st = name == "init"               ? o->Init()
                        : name == "afterAssociation" ? o->AfterAssociation(1)
                        : name == "beforeCompletion" ? o->BeforeCompletion(1)
                        : name == "afterCompletion"  ? o->AfterCompletion(1, 0)
                                                     : o->Destroy();
    EXPECT_EQ(st, TQ_E_FAIL);
    EXPECT_FALSE(exceptionOccurred(EE()));
    beans_.SetRaising(m, false);
  }
  // Without a home there is nothing to remove the object from.
  EXPECT_EQ(o->RemoveCOM(), TQ_E_FAIL);
}

// "destroy" returns 0; the bean lets its native object go, whose last
// release tears the transport down (with an identifier) and lets the
// identifier and the context go.
TEST_F(BeanObjectTest, DestroyAndTheLastRelease) {
  TQComPtr<TQEBObject> o(new TQEBObject(ctx_.get(), nullptr, beans_.NewBean()));
  const TQULONG contextRefs = ctx_->GetRefCount();
  auto id = Id("k");
  o->AssignId(id.get());
  beans_.SetReportTeardown(false);
  ASSERT_EQ(o->InitTransport(), TQ_S_OK);
  HCOM* bean = o->JavaBean();
  EXPECT_EQ(o->Destroy(), TQ_S_OK);
  EXPECT_EQ(tqtest::PUnk(bean), 0);  // the bean dropped its reference
  EXPECT_EQ(beans_.Calls("uninitTransport"), 0);
  o.reset();  // the last one
  EXPECT_EQ(beans_.Calls("uninitTransport"), 1);
  EXPECT_EQ(id->Refs(), 1u);
  EXPECT_EQ(ctx_->GetRefCount(), contextRefs - 1);
}

// ---------------------------------------------------------------------------
// The transaction listener, driven by the engine's association manager.

class TxnListenerTest : public BeanObjectTest {
 protected:
  void SetUp() override {
    BeanObjectTest::SetUp();
    nls_.reset(new tqtest::FakeNLS());
    ASSERT_EQ(nls_->LoadMsgDB("tqeb", nullptr, db_.put()), TQ_S_OK);
    log_.reset(new tqtest::CaptureLog());
    rot_.reset(new FakeRot());
    ASSERT_EQ(TQEngineRegisterServices(ctx_.get(), "/tmp"), TQ_S_OK);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQTxnAssocMgr", assoc_.put()), TQ_S_OK);
    ctx_->SetObject("IID_ITQEBRot", 0, 0, 0, rot_->AsObject(), nullptr, nullptr, 0);
  }
  void TearDown() override {
    listener_.reset();
    assoc_.reset();
    TQEngineUnregisterServices(ctx_.get());  // the manager lets its listeners go
    rot_.reset();
    log_.reset();
    db_.reset();
    BeanObjectTest::TearDown();
    nls_.reset();
  }

  TQEBTxnListener* MakeListener() {
    listener_.reset(new TQEBTxnListener());
    EXPECT_EQ(listener_->Constructor(ctx_.get(), log_.get(), db_.get()), TQ_S_OK);
    return listener_.get();
  }
  // A bean object registered in the table under a new identifier.
  TQEBObject* Registered(const std::string& key, TQComPtr<FakeId>* idOut) {
    TQEBObject* o = NewObject();
    *idOut = Id(key);
    o->AssignId(idOut->get());
    rot_->Put(idOut->get(), o->AsObject());
    return o;
  }
  int Logged(const std::string& word) {
    int n = 0;
    for (const auto& line : log_->Lines())
      n += line.type == TQEVENT_ERROR && line.text.find(word) != std::string::npos;
    return n;
  }

  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<ITQMsgDB> db_;
  TQComPtr<tqtest::CaptureLog> log_;
  TQComPtr<FakeRot> rot_;
  TQComPtr<ITQTxnAssocMgr> assoc_;
  TQComPtr<TQEBTxnListener> listener_;
};

TEST_F(TxnListenerTest, ConstructorNeedsItsServices) {
  TQComPtr<TQEBTxnListener> l(new TQEBTxnListener());
  EXPECT_EQ(l->Constructor(nullptr, log_.get(), db_.get()), TQ_E_INVALIDARG);
  void* p = nullptr;
  for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject, &IID_ITQTxnListener, &IID_ITQTxnAssocListener}) {
    ASSERT_EQ(l->QueryInterface(*iid, &p), TQ_S_OK);
    TQComPtr<IUnknown> answered(static_cast<IUnknown*>(p));
    EXPECT_EQ(p, static_cast<ITQTxnAssocListener*>(l.get()));
  }
  EXPECT_EQ(l->QueryInterface(IID_ITQEBObject, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(l->QueryInterface(IID_ITQObject, nullptr), TQ_E_INVALIDARG);
  l.reset();
  // Each missing service is named in the log; the association manager's
  // lookup status is returned when it is the missing one.
  struct Case {
    const char* name;
    const char* logged;
    bool failsWithLookup;
  };
  for (const Case& c :
       {Case{"IID_ITQEBRot", "ITQEBRot", false}, Case{"IID_ITQTxnMgrModule", "ITQTxnMgrModule", false},
        Case{"IID_ITQTxnAssocMgr", "ITQTxnAssocMgr", true}}) {
    SCOPED_TRACE(c.name);
    TQComPtr<ITQObject> kept;
    ASSERT_EQ(ctx_->GetObject(c.name, 0, 0, 0, kept.put(), nullptr), TQ_S_OK);
    ctx_->SetObject(c.name, 0, 0, 0, nullptr, nullptr, nullptr, 0);
    const int before = Logged(c.logged);
    l.reset(new TQEBTxnListener());
    const TQSTATUS st = l->Constructor(ctx_.get(), log_.get(), db_.get());
    EXPECT_NE(st, TQ_S_OK);
    if (!c.failsWithLookup) {
      EXPECT_EQ(st, TQ_E_FAIL);
    }
    EXPECT_EQ(Logged(c.logged), before + 1);
    l.reset();
    ctx_->SetObject(c.name, 0, 0, 0, kept.get(), nullptr, nullptr, 0);
    kept.reset();
  }
  // A manager that refuses the listener: its status, and a log line.
  TQComPtr<RefusingAssocMgr> refusing(new RefusingAssocMgr());
  TQComPtr<ITQObject> kept;
  ASSERT_EQ(ctx_->GetObject("IID_ITQTxnAssocMgr", 0, 0, 0, kept.put(), nullptr), TQ_S_OK);
  ctx_->SetObject("IID_ITQTxnAssocMgr", 0, 0, 0, refusing->AsObject(), nullptr, nullptr, 0);
  const std::size_t lines = log_->Lines().size();
  l.reset(new TQEBTxnListener());
  EXPECT_EQ(l->Constructor(ctx_.get(), log_.get(), db_.get()), 0x80240042u);
  EXPECT_EQ(log_->Lines().size(), lines + 1);
  l.reset();
  ctx_->SetObject("IID_ITQTxnAssocMgr", 0, 0, 0, kept.get(), nullptr, nullptr, 0);
  kept.reset();
  refusing.reset();
}

// One transaction, two beans, the first associated twice: its Java
// "afterAssociation" runs once; completion calls both, newest first, and
// the transaction's entry goes.
TEST_F(TxnListenerTest, AssociationsAndCompletion) {
  MakeListener();
  TQComPtr<FakeId> idA, idB;
  TQEBObject* a = Registered("a", &idA);
  TQEBObject* b = Registered("b", &idB);
  const TQULONG refsA = a->GetRefCount();
  EXPECT_EQ(assoc_->Associate(7, idA.get()), TQ_S_OK);
  EXPECT_EQ(assoc_->Associate(7, idA.get()), TQ_S_OK);
  beans_.SetResult("afterAssociation", 3);
  EXPECT_EQ(assoc_->Associate(7, idB.get()), 3u);  // the object's result
  EXPECT_EQ(beans_.Calls("afterAssociation"), 2);
  EXPECT_EQ(beans_.Receivers("afterAssociation"), (std::vector<Hjava_lang_Object*>{a->JavaBean(), b->JavaBean()}));
  EXPECT_EQ(a->GetRefCount(), refsA + 1);  // the member's reference
  EXPECT_EQ(listener_->TransactionCount(), 1u);

  EXPECT_EQ(assoc_->Complete(7, 1), TQ_S_OK);
  EXPECT_EQ(beans_.Receivers("beforeCompletion"), (std::vector<Hjava_lang_Object*>{b->JavaBean(), a->JavaBean()}));
  EXPECT_EQ(beans_.Receivers("afterCompletion"), (std::vector<Hjava_lang_Object*>{b->JavaBean(), a->JavaBean()}));
  EXPECT_EQ(beans_.Args("afterCompletion")[0], (std::vector<std::int32_t>{7, 1}));
  EXPECT_EQ(listener_->TransactionCount(), 0u);
  EXPECT_EQ(a->GetRefCount(), refsA);

  // A transaction nobody joined: 0x80240002 and no Java call.
  EXPECT_EQ(listener_->AfterCompletion(8, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(listener_->BeforeCompletion(8), TQ_S_OK);
  EXPECT_EQ(listener_->AfterFinish(8), TQ_S_OK);
  EXPECT_EQ(beans_.Calls("afterCompletion"), 2);
  EXPECT_EQ(beans_.Calls("beforeCompletion"), 2);
  // A rollback: no "beforeCompletion", and the flag as given.
  EXPECT_EQ(assoc_->Associate(9, idB.get()), 3u);
  EXPECT_EQ(assoc_->Complete(9, 0), TQ_S_OK);
  EXPECT_EQ(beans_.Calls("beforeCompletion"), 2);
  EXPECT_EQ(beans_.Args("afterCompletion")[2], (std::vector<std::int32_t>{9, 0}));
  EXPECT_EQ(listener_->CallbackHelper(9, 3, 0), TQ_S_OK);  // no entry any more
}

TEST_F(TxnListenerTest, BeansThatCannotBeTold) {
  MakeListener();
  EXPECT_EQ(listener_->AfterAssociation(1, nullptr), TQ_E_INVALIDARG);
  // Nothing registered under the identifier: a note on the error stream.
  auto missing = Id("missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(listener_->AfterAssociation(1, missing.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TQEBTxnListener::AfterAssociation: Can't find obj to deliver afterAssociation!");
  // Something that is no bean object: 0, and no entry.
  auto other = Id("other");
  rot_->Put(other.get(), ctx_->AsObject());
  EXPECT_EQ(listener_->AfterAssociation(1, other.get()), TQ_S_OK);
  EXPECT_EQ(listener_->TransactionCount(), 0u);
  // A kind CallbackHelper does not know, for a live entry.
  TQComPtr<FakeId> id;
  Registered("x", &id);
  ASSERT_EQ(listener_->AfterAssociation(2, id.get()), TQ_S_OK);
  EXPECT_EQ(listener_->CallbackHelper(2, 3, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(listener_->AfterCompletion(2, 1), TQ_S_OK);
}

// Freed elements are kept for reuse up to 11; the others are deleted.
TEST_F(TxnListenerTest, FreeListKeepsEleven) {
  MakeListener();
  std::vector<TQComPtr<FakeId>> ids(15);
  for (int i = 0; i < 15; ++i) Registered("bean" + std::to_string(i), &ids[i]);
  for (auto& id : ids) ASSERT_EQ(listener_->AfterAssociation(5, id.get()), TQ_S_OK);
  EXPECT_EQ(listener_->FreeCount(), 0u);
  EXPECT_EQ(listener_->AfterCompletion(5, 1), TQ_S_OK);  // 15 members and the entry freed
  EXPECT_EQ(listener_->FreeCount(), TQEBTxnListener::kFreeMax);
  // The next association takes its entry and member from the list.
  ASSERT_EQ(listener_->AfterAssociation(6, ids[0].get()), TQ_S_OK);
  EXPECT_EQ(listener_->FreeCount(), TQEBTxnListener::kFreeMax - 2);
  EXPECT_EQ(listener_->AfterCompletion(6, 1), TQ_S_OK);
  EXPECT_EQ(listener_->FreeCount(), TQEBTxnListener::kFreeMax);
}

// The association manager tells each listener once, however often it
// registered.
TEST_F(TxnListenerTest, ManagerRegistersAListenerOnce) {
  MakeListener();
  EXPECT_EQ(assoc_->RegisterListener(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(assoc_->RegisterListener(listener_.get()), TQ_S_OK);
  TQComPtr<FakeId> id;
  Registered("once", &id);
  EXPECT_EQ(assoc_->Associate(3, id.get()), TQ_S_OK);
  EXPECT_EQ(assoc_->Complete(3, 1), TQ_S_OK);
  EXPECT_EQ(beans_.Calls("afterAssociation"), 1);
  EXPECT_EQ(beans_.Calls("beforeCompletion"), 1);
  EXPECT_EQ(beans_.Calls("afterCompletion"), 1);
}

// The first homes of a context, even at once, make one listener, which is
// registered in the context and with the association manager.
TEST_F(TxnListenerTest, GetTxnListenerMakesOnePerContext) {
  EXPECT_EQ(TQEBHome::GetTxnListener(ctx_.get(), log_.get(), db_.get(), nullptr), TQ_E_INVALIDARG);
  std::vector<TQComPtr<ITQTxnAssocListener>> got(8);
  std::vector<TQSTATUS> status(8, 1);
  std::vector<std::thread> homes;
  for (int i = 0; i < 8; ++i) {
    homes.emplace_back(
        [&, i] { status[i] = TQEBHome::GetTxnListener(ctx_.get(), log_.get(), db_.get(), got[i].put()); });
  }
  for (auto& t : homes) t.join();
  TQComPtr<ITQTxnAssocListener> registered;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBTxnAssocListener", registered.put()), TQ_S_OK);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(status[i], TQ_S_OK);
    EXPECT_EQ(got[i].get(), registered.get());
    got[i].reset();
  }
  // It hears the manager: an association reaches the bean once.
  TQComPtr<FakeId> id;
  Registered("heard", &id);
  EXPECT_EQ(assoc_->Associate(4, id.get()), TQ_S_OK);
  EXPECT_EQ(beans_.Calls("afterAssociation"), 1);
  EXPECT_EQ(assoc_->Complete(4, 0), TQ_S_OK);
  registered.reset();

  // Without an association manager no listener is made or registered.
  ctx_->SetObject("IID_ITQEBTxnAssocListener", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  TQComPtr<ITQObject> kept;
  ASSERT_EQ(ctx_->GetObject("IID_ITQTxnAssocMgr", 0, 0, 0, kept.put(), nullptr), TQ_S_OK);
  ctx_->SetObject("IID_ITQTxnAssocMgr", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  ITQTxnAssocListener* none = reinterpret_cast<ITQTxnAssocListener*>(1);
  EXPECT_NE(TQEBHome::GetTxnListener(ctx_.get(), log_.get(), db_.get(), &none), TQ_S_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(TQContextGet(ctx_.get(), "IID_ITQEBTxnAssocListener", &none), TQ_S_OK);
  ctx_->SetObject("IID_ITQTxnAssocMgr", 0, 0, 0, kept.get(), nullptr, nullptr, 0);
  kept.reset();
}

// ---------------------------------------------------------------------------
// Bean objects pooled by a home over a fake Java home, in a context
// bootstrapped from a temporary install root with the container (libbeancore,
// bound by class identifier), the event module and the engine's services.

constexpr const char* kJavaHomeClass = "com/zivezevivi/test/EBHome";

class HomedObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"beancore"});
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    TQComPtr<tqtest::FakeNLS> nls(new tqtest::FakeNLS());  // message texts of the build's install root
    root_->Use();
    testing::internal::CaptureStdout();
    ctx_.reset(tqtest::BootContext("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1",
                                   tqtest::LibPath("binder").c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_NE(ctx_.get(), nullptr);
    nls->Init(ctx_.get());
    nls.reset();
    log_.reset(new tqtest::CaptureLog());
    Put("IID_ITQEventLog", log_->AsObject());
    tqtest::RegisterBeanSecurity(ctx_.get(), &rec_);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleThread_Basic, 0, 0, nullptr), TQ_S_OK);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleEvent_Basic, 0, 0, nullptr), TQ_S_OK);
    ASSERT_EQ(TQEngineRegisterServices(ctx_.get(), root_->Dir().c_str()), TQ_S_OK);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), TQEBModuleGUID, 0, 0, nullptr), TQ_S_OK);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBRot", rot_.put()), TQ_S_OK);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQTxnAssocMgr", assoc_.put()), TQ_S_OK);

    // An entity bean's descriptor, and its home over a Java home.
    TQComPtr<ITQEBMetaMgr> meta;
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBMetaMgr", meta.put()), TQ_S_OK);
    TQComPtr<ITQEBMetaEntity> entity;
    ASSERT_EQ(meta->CreateEntityDescriptor(kBeanClass, "An entity", nullptr, 0, entity.put()), TQ_S_OK);
    ASSERT_EQ(entity->Flush(), TQ_S_OK);
    TQComPtr<ITQEBStoreMgr> store;
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBStoreMgr", store.put()), TQ_S_OK);
    TQComPtr<ITQEBObjectId> homeId;
    ASSERT_EQ(store->CreateHomeId(kBeanClass, 0, 0, homeId.put()), TQ_S_OK);
    auto beans = &beans_;
    ASSERT_NE(
        nmi::ClassBuilder(kJavaHomeClass, kTQJavaCOMClass)
            .Data<Classcom_zivezevivi_types_COM>()
            .Virtual("initTransport", "()I", [](execenv*, Hjava_lang_Object*, auto) { return nmi::Int(0); })
            .Virtual("uninitTransport", "()I", [](execenv*, Hjava_lang_Object*, auto) { return nmi::Int(0); })
            .Virtual("createEBObject", "()Lcom/zivezevivi/IEBObject;",
                     [beans](execenv*, Hjava_lang_Object*, auto) { return nmi::Ref(beans->NewBean()); })
            .Virtual("destroyEBObject", "(Lcom/zivezevivi/IEBObject;)I",
                     [](execenv*, Hjava_lang_Object*, auto) { return nmi::Int(0); })
            .Define(),
        nullptr);
    javaHome_ = static_cast<HCOM*>(nmi::NewObject(kJavaHomeClass));
    home_.reset(new TQEBHome());
    ASSERT_EQ(home_->Constructor(homeId.get(), javaHome_, ctx_.get()), TQ_S_OK);
  }

  void TearDown() override {
    if (home_) {
      home_->Shutdown();
      home_.reset();
    }
    beans_.DropAll();
    assoc_.reset();
    rot_.reset();
    if (ctx_) {
      TQEngineUnregisterServices(ctx_.get());
      Put("IID_ITQEBTxnAssocListener", nullptr);
      log_.reset();
      ctx_.reset();
    }
  }

  void Put(const char* name, ITQObject* object) { ctx_->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0); }
  TQComPtr<ITQEBObjectId> EntityId(const std::string& key) {
    TQComPtr<ITQEBObjectId> id;
    EXPECT_EQ(home_->CreateEntityEBObjectId(reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                                            static_cast<TQULONG>(key.size()), id.put()),
              TQ_S_OK);
    return id;
  }
  // The object registered for the identifier in the running object table.
  TQComPtr<ITQObject> Registered(ITQEBObjectId* id) {
    GUID g{};
    unsigned char* key = nullptr;
    TQULONG n = 0;
    id->GetGUID(&g);
    id->GetKey(&key, &n);
    TQComPtr<ITQObject> found;
    rot_->LockEntries(g);
    rot_->LookupInstance(0, g, key, n, found.put());
    rot_->UnlockEntries(g);
    return found;
  }

  tqtest::JavaVM vm_;
  tqtest::JavaBeans beans_;
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  tqtest::EngineRecorder rec_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<tqtest::CaptureLog> log_;
  TQComPtr<ITQEBRot> rot_;
  TQComPtr<ITQTxnAssocMgr> assoc_;
  HCOM* javaHome_ = nullptr;
  TQComPtr<TQEBHome> home_;
};

// A teardown asked for while the activation's "initTransport" waits: the
// activation fails, the object ends with its transport down and nothing is
// left in the running object table.
TEST_F(HomedObjectTest, TeardownWhileActivating) {
  auto id = EntityId("held");
  beans_.Hold("initTransport");
  std::atomic<TQSTATUS> activated{1};
  std::thread activating([&] {
    TQComPtr<ITQObject> out;
    activated = home_->Activate(id.get(), out.put());
  });
  ASSERT_TRUE(beans_.WaitHeld("initTransport", 1));
  ASSERT_EQ(beans_.Beans().size(), 1u);
  auto* native = static_cast<ITQEBObject*>(tqtest::PUnkTarget(beans_.Beans()[0]));
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->UninitTransport(), TQ_S_OK);
  beans_.Let("initTransport");
  activating.join();
  EXPECT_NE(activated.load(), TQ_S_OK);
  EXPECT_EQ(beans_.Calls("uninitTransport"), 1);
  EXPECT_EQ(static_cast<TQEBObject*>(native)->TransportState(), TQEBObject::kNone);
  EXPECT_FALSE(Registered(id.get()));
  // The identifier activates normally afterwards.
  TQComPtr<ITQObject> out;
  ASSERT_EQ(home_->Activate(id.get(), out.put()), TQ_S_OK);
  EXPECT_TRUE(Registered(id.get()));
  out.reset();
}

// One identifier activated from eight threads at once: one object, one
// registration, one Java "initTransport".
TEST_F(HomedObjectTest, OneIdentifierFromEightThreads) {
  auto id = EntityId("busy");
  std::vector<TQComPtr<ITQObject>> got(8);
  std::vector<TQSTATUS> status(8, 1);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] { status[i] = home_->Activate(id.get(), got[i].put()); });
  for (auto& t : callers) t.join();
  auto registered = Registered(id.get());
  ASSERT_TRUE(registered);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(status[i], TQ_S_OK);
    TQComPtr<ITQObject> same;
    if (got[i]) got[i]->QueryInterface(IID_ITQObject, same.put_void());
    EXPECT_EQ(same.get(), registered.get());
    got[i].reset();
  }
  EXPECT_EQ(beans_.Calls("initTransport"), 1);
  EXPECT_EQ(beans_.Calls("reinitTransport"), 0);
}

// The listener the home made hears the engine: a bean that joins a
// transaction twice is told once, and told of its completion.
TEST_F(HomedObjectTest, TransactionCallbacksReachTheActiveBean) {
  auto id = EntityId("txn");
  TQComPtr<ITQObject> out;
  ASSERT_EQ(home_->Activate(id.get(), out.put()), TQ_S_OK);
  EXPECT_EQ(assoc_->Associate(21, id.get()), TQ_S_OK);
  EXPECT_EQ(assoc_->Associate(21, id.get()), TQ_S_OK);
  EXPECT_EQ(beans_.Calls("afterAssociation"), 1);
  EXPECT_EQ(assoc_->Complete(21, 1), TQ_S_OK);
  EXPECT_EQ(beans_.Calls("beforeCompletion"), 1);
  EXPECT_EQ(beans_.Args("afterCompletion"), (std::vector<std::vector<std::int32_t>>{{21, 1}}));
  EXPECT_EQ(assoc_->Complete(22, 0), TQ_E_INVALIDARG);  // never associated
  EXPECT_EQ(beans_.Calls("afterCompletion"), 1);
  out.reset();
}

// ---------------------------------------------------------------------------
// The deployment-descriptor utility.

class DescriptorUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TQJavaWrapper::FindCreator();
    util_.reset(new TQEBDeploymentDescriptorUtil(&finalizer_));
  }
  void TearDown() override { util_.reset(); }
  tqtest::JavaVM vm_;
  tqtest::RecordingCreator creator_;
  tqtest::JavaDescriptorUtil java_;
  tqtest::RecordingFinalizer finalizer_;
  TQComPtr<TQEBDeploymentDescriptorUtil> util_;
};

TEST_F(DescriptorUtilTest, MadeThroughCreatorAndLetGoThroughTheFinalizer) {
  ASSERT_EQ(creator_.creates().size(), 1u);
  EXPECT_EQ(creator_.creates()[0].className, TQEBDeploymentDescriptorUtil::kJavaClass);
  EXPECT_NE(util_->GetJavaImpl(), nullptr);
  EXPECT_EQ(finalizer_.refs.load(), 3);  // the wrapper's and the utility's
  void* p = nullptr;
  ASSERT_EQ(util_->QueryInterface(IID_ITQEBDeploymentDescriptorUtil, &p), TQ_S_OK);
  TQComPtr<IUnknown> answered(static_cast<IUnknown*>(p));
  answered.reset();
  EXPECT_EQ(util_->QueryInterface(IID_ITQJavaWrapper, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(util_->QueryInterface(IID_ITQObject, nullptr), TQ_E_POINTER);
  util_.reset();
  EXPECT_EQ(finalizer_.refs.load(), 1);
  EXPECT_EQ(finalizer_.queued().size(), 1u);
}

TEST_F(DescriptorUtilTest, UpdateHandsBothBlocksToJava) {
  unsigned char first[] = "abc";
  unsigned char second[] = "\x01\x00\x02";
  EXPECT_EQ(util_->UpdateSerializedDeploymentDescriptor(nullptr, 0, second, 3), TQ_E_POINTER);
  EXPECT_EQ(util_->UpdateSerializedDeploymentDescriptor(first, 3, nullptr, 0), TQ_E_POINTER);
  EXPECT_TRUE(java_.Updates().empty());
  java_.SetUpdateResult(0x1234);
  EXPECT_EQ(util_->UpdateSerializedDeploymentDescriptor(first, 0, second, 3), 0x1234u);
  ASSERT_EQ(java_.Updates().size(), 1u);
  auto u = java_.Updates()[0];
  EXPECT_FALSE(u.firstNull);  // an empty block is an empty array
  EXPECT_EQ(u.first, "");
  EXPECT_EQ(u.second, std::string("\x01\x00\x02", 3));
  java_.SetRaising("updateSerializedDeploymentDescriptor", true);
  EXPECT_EQ(util_->UpdateSerializedDeploymentDescriptor(first, 3, second, 3), TQ_E_FAIL);
  EXPECT_FALSE(exceptionOccurred(EE()));
}

// The getter lends the Java array's bytes; the length it hands out never
// runs past the array, whatever the holder's count says.
TEST_F(DescriptorUtilTest, GetLendsTheArrayWithinItsLength) {
  unsigned char* bytes = reinterpret_cast<unsigned char*>(1);
  TQULONG length = 1;
  EXPECT_EQ(util_->GetSerializedDeploymentDescriptor(kBeanClass, 1, nullptr, &length), TQ_E_POINTER);
  EXPECT_EQ(util_->GetSerializedDeploymentDescriptor(kBeanClass, 1, &bytes, nullptr), TQ_E_POINTER);
  // A null holder.
  EXPECT_EQ(util_->GetSerializedDeploymentDescriptor(kBeanClass, 'x', &bytes, &length), TQ_S_OK);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(java_.Gets().size(), 1u);
  EXPECT_EQ(java_.Gets()[0].bean, kBeanClass);
  EXPECT_EQ(java_.Gets()[0].flag, 1);

  struct Case {
    const char* name;
    std::string bytes;
    std::int32_t count;
    bool nullArray;
    TQULONG expected;
    bool lent;  // the array's bytes are handed out
  };
  for (const Case& c : {Case{"count within", "abcdef", 4, false, 4, true},
                        Case{"count past the array", "abcdef", 100, false, 6, true},
                        Case{"negative count", "abcdef", -1, false, 0, true},
                        Case{"empty array", "", 3, false, 0, false}, Case{"null array", "", 5, true, 0, false}}) {
    SCOPED_TRACE(c.name);
    java_.SetHolder(c.bytes, c.count, c.nullArray);
    ASSERT_EQ(util_->GetSerializedDeploymentDescriptor(kBeanClass, 0, &bytes, &length), TQ_S_OK);
    EXPECT_EQ(length, c.expected);
    EXPECT_EQ(bytes != nullptr, c.lent);
    if (bytes != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), c.bytes.substr(0, length));
    }
  }
  EXPECT_EQ(java_.Gets().back().flag, 0);
  java_.SetRaising("getSerializedDeploymentDescriptor", true);
  EXPECT_EQ(util_->GetSerializedDeploymentDescriptor(kBeanClass, 0, &bytes, &length), TQ_E_FAIL);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_FALSE(exceptionOccurred(EE()));
}

}  // namespace
