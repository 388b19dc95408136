// Reference counting, QueryInterface tables and the smart-pointer base.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tqcore.h"
#include "tqmutex.h"

namespace {

inline const GUID IID_ITQFirst{0x7E580001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 1}};
inline const GUID IID_ITQSecond{0x7E580002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 2}};
inline const GUID IID_ITQSecondMore{0x7E580003, 0, 0, {1, 2, 3, 4, 5, 6, 7, 3}};

struct ITQFirst : ITQObject {
  using TQInterfaceBase = ITQObject;
  static const GUID& tq_iid() { return IID_ITQFirst; }
  virtual TQSTATUS First() = 0;
};
struct ITQSecond : ITQObject {
  using TQInterfaceBase = ITQObject;
  static const GUID& tq_iid() { return IID_ITQSecond; }
  virtual TQSTATUS Second() = 0;
};
// Derives from another interface: answering it answers its parent too.
struct ITQSecondMore : ITQSecond {
  using TQInterfaceBase = ITQSecond;
  static const GUID& tq_iid() { return IID_ITQSecondMore; }
  virtual TQSTATUS More() = 0;
};

std::atomic<int> g_destroyed{0};

template <TQQIStatus St>
class Thing : public TQObjectImpl<St, ITQFirst, ITQSecondMore> {
 public:
  ~Thing() override { ++g_destroyed; }
  TQSTATUS First() override { return 1; }
  TQSTATUS Second() override { return 2; }
  TQSTATUS More() override { return 3; }
};

// A class whose administration interface is served by another object.
class WithAdmin : public TQObjectImpl<TQQI_STANDARD, ITQFirst> {
 public:
  WithAdmin() : admin_(new OETLock) {}
  TQSTATUS First() override { return 0; }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (iid == IID_ITQAdmin) return admin_->QueryInterface(IID_ITQLock, out);
    return TQ_E_NOINTERFACE;
  }

 private:
  TQComPtr<OETLock> admin_;
};

// A face that is part of its owner and counts on it.
class LockFace final : public ITQLock {
 public:
  explicit LockFace(IUnknown* owner) : owner_(owner) {}
  TQSTATUS QueryInterface(const GUID& iid, void** out) override { return owner_->QueryInterface(iid, out); }
  TQULONG AddRef() override { return owner_->AddRef(); }
  TQULONG Release() override { return owner_->Release(); }
  TQSTATUS Lock(TQULONG, unsigned char*, TQULONG) override { return 11; }
  TQSTATUS Unlock(TQULONG, unsigned char*, TQULONG) override { return 12; }
  TQSTATUS ChangeMode(TQULONG, TQULONG, unsigned char*, TQULONG) override { return 13; }

 private:
  IUnknown* owner_;
};

// Serves an interface outside its list (as a derived class adds one) and
// another through a face.
class WithFaces : public TQObjectImpl<TQQI_ALT, ITQFirst>, public ITQSecondMore {
  using Base = TQObjectImpl<TQQI_ALT, ITQFirst>;

 public:
  TQSTATUS QueryInterface(const GUID& iid, void** out) override { return Base::QueryInterface(iid, out); }
  TQULONG AddRef() override { return Base::AddRef(); }
  TQULONG Release() override { return Base::Release(); }
  TQSTATUS First() override { return 1; }
  TQSTATUS Second() override { return 2; }
  TQSTATUS More() override { return 3; }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (iid == IID_ITQSecondMore) return TQAnswer<ITQSecondMore>(this, out);
    if (iid == IID_ITQLock) return TQAnswer<ITQLock>(&face_, out);
    return TQ_E_NOIFACE_ALT;
  }

 private:
  LockFace face_{static_cast<ITQFirst*>(this)};
};

// These two count references by hand: the counting itself is under test.
TEST(RefCount, ReleaseDestroysOnceAtZero) {
  g_destroyed = 0;
  auto* t = new Thing<TQQI_STANDARD>;
  EXPECT_EQ(t->GetRefCount(), 1u);
  EXPECT_EQ(t->AddRef(), 2u);
  EXPECT_EQ(t->Release(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(t->Release(), 0u);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(RefCount, ManyThreadsDestroyExactlyOnce) {
  g_destroyed = 0;
  constexpr int kThreads = 8, kRounds = 20000;
  for (int round = 0; round < 20; ++round) {
    auto* t = new Thing<TQQI_STANDARD>;
    // One reference per thread, handed over before they start.
    for (int i = 0; i < kThreads; ++i) t->AddRef();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([t] {
        ITQFirst* f = t;
        for (int k = 0; k < kRounds / 20; ++k) {
          f->AddRef();
          f->Release();
        }
        f->Release();
      });
    }
    t->Release();  // the constructing reference
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(g_destroyed, 20);
}

template <class T>
void CheckStatuses(TQSTATUS null_out, TQSTATUS no_iface) {
  TQComPtr<T> t(new T);
  EXPECT_EQ(t->QueryInterface(IID_ITQFirst, nullptr), null_out);
  EXPECT_EQ(t->GetRefCount(), 1u) << "a refused query touches no count";
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(t->QueryInterface(IID_ITQLock, &out), no_iface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(t->GetRefCount(), 1u);
}

TEST(QueryInterface, EachClassKeepsItsOwnStatuses) {
  CheckStatuses<Thing<TQQI_STANDARD>>(0x80240014u, 0x80240015u);
  CheckStatuses<Thing<TQQI_ALT>>(0x80240002u, 0x80240003u);
  CheckStatuses<Thing<TQQI_ARG>>(0x80240002u, 0x80240015u);
  // OETLock: null out 0x80240002, other identifiers 0x80240015.
  TQComPtr<OETLock> lock(new OETLock);
  EXPECT_EQ(lock->QueryInterface(IID_ITQLock, nullptr), 0x80240002u);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(lock->QueryInterface(IID_IClassFactory, &out), 0x80240015u);
  EXPECT_EQ(out, nullptr);
}

TEST(QueryInterface, AnswersEveryInterfaceAndParent) {
  TQComPtr<Thing<TQQI_STANDARD>> t(new Thing<TQQI_STANDARD>);
  TQComPtr<IUnknown> unk;
  TQComPtr<IUnknown> obj;
  ASSERT_EQ(t->QueryInterface(IID_IUnknown, unk.put_void()), TQ_S_OK);
  ASSERT_EQ(t->QueryInterface(IID_ITQObject, obj.put_void()), TQ_S_OK);
  EXPECT_EQ(unk.get(), obj.get()) << "IUnknown and ITQObject give the same pointer";
  EXPECT_EQ(t->GetRefCount(), 3u);

  TQComPtr<ITQSecond> second;
  ASSERT_EQ(t->QueryInterface(IID_ITQSecond, second.put_void()), TQ_S_OK);
  EXPECT_EQ(second->Second(), 2u);
  TQComPtr<ITQSecondMore> more;
  ASSERT_EQ(t->QueryInterface(IID_ITQSecondMore, more.put_void()), TQ_S_OK);
  EXPECT_EQ(more->More(), 3u);
  TQComPtr<ITQFirst> first;
  ASSERT_EQ(TQAs(second.get(), first), TQ_S_OK);
  EXPECT_EQ(first->First(), 1u);
  EXPECT_EQ(t->GetRefCount(), 6u);
}

TEST(QueryInterface, ExtraObjectsAnswerForTheClass) {
  TQComPtr<WithAdmin> w(new WithAdmin);
  TQComPtr<ITQLock> admin;
  ASSERT_EQ(w->QueryInterface(IID_ITQAdmin, admin.put_void()), TQ_S_OK);
  EXPECT_EQ(admin->Lock(0, nullptr, 0), TQ_S_OK);
  EXPECT_EQ(admin->Unlock(0, nullptr, 0), TQ_S_OK);
  admin.reset();
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(w->QueryInterface(IID_ITQEventLogClient, &out), TQ_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

// An extra interface is answered with the pointer of that interface, and a
// face's answer counts on its owner and leads back to the owner's identity.
TEST(QueryInterface, ExtraAnswersHandOutTheirInterfaceAndCountOnTheObject) {
  TQComPtr<WithFaces> w(new WithFaces);
  TQComPtr<IUnknown> identity;
  ASSERT_EQ(w->QueryInterface(IID_IUnknown, identity.put_void()), TQ_S_OK);
  EXPECT_EQ(identity.get(), static_cast<IUnknown*>(static_cast<ITQFirst*>(w.get())));

  TQComPtr<ITQSecondMore> more;
  ASSERT_EQ(w->QueryInterface(IID_ITQSecondMore, more.put_void()), TQ_S_OK);
  EXPECT_EQ(more.get(), static_cast<ITQSecondMore*>(w.get()));
  EXPECT_NE(static_cast<void*>(more.get()), static_cast<void*>(static_cast<ITQFirst*>(w.get())));
  EXPECT_EQ(more->More(), 3);
  TQComPtr<ITQLock> lock;
  ASSERT_EQ(w->QueryInterface(IID_ITQLock, lock.put_void()), TQ_S_OK);
  EXPECT_EQ(lock->Lock(0, nullptr, 0), 11);
  EXPECT_EQ(w->GetRefCount(), 4u) << "each answer is one reference on the object";

  for (IUnknown* from : {static_cast<IUnknown*>(more.get()), static_cast<IUnknown*>(lock.get())}) {
    TQComPtr<IUnknown> back;
    ASSERT_EQ(from->QueryInterface(IID_IUnknown, back.put_void()), TQ_S_OK);
    EXPECT_EQ(back.get(), identity.get());
  }
  more.reset();
  lock.reset();
  EXPECT_EQ(w->GetRefCount(), 2u);

  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(w->QueryInterface(IID_ITQSecond, &out), TQ_E_NOIFACE_ALT) << "only the identifier named";
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(w->QueryInterface(IID_ITQLock, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(w->GetRefCount(), 2u);
}

TEST(SmartPointer, IsSameObjectAcrossInterfaces) {
  TQComPtr<Thing<TQQI_STANDARD>> holdT(new Thing<TQQI_STANDARD>);
  TQComPtr<Thing<TQQI_STANDARD>> holdOther(new Thing<TQQI_STANDARD>);
  Thing<TQQI_STANDARD>* t = holdT.get();
  Thing<TQQI_STANDARD>* other = holdOther.get();
  SmartPointerBase sp;
  EXPECT_TRUE(sp.IsSameObject(nullptr)) << "both null";
  EXPECT_FALSE(sp.IsSameObject(static_cast<ITQFirst*>(t))) << "held null, other not";

  ASSERT_EQ(sp.GetInterface(static_cast<ITQFirst*>(t), IID_ITQSecondMore), TQ_S_OK);
  EXPECT_TRUE(sp.IsSameObject(static_cast<ITQFirst*>(t)));
  EXPECT_TRUE(sp.IsSameObject(static_cast<ITQSecond*>(t)));
  EXPECT_FALSE(sp.IsSameObject(static_cast<ITQFirst*>(other)));
  EXPECT_FALSE(sp.IsSameObject(nullptr));

  // SmartIsSameObject compares with `other` itself, which must be the identity.
  EXPECT_TRUE(sp.SmartIsSameObject(static_cast<IUnknown*>(static_cast<ITQFirst*>(t))));
  EXPECT_FALSE(sp.SmartIsSameObject(static_cast<IUnknown*>(static_cast<ITQSecond*>(t))));

  EXPECT_EQ(sp.GetInterface(static_cast<ITQFirst*>(t), IID_ITQLock), TQ_E_NOINTERFACE);
  EXPECT_EQ(sp.Get(), nullptr);
  EXPECT_EQ(sp.GetInterface(nullptr, IID_ITQFirst), TQ_S_OK);
  EXPECT_EQ(sp.CreateObject(CLSID_TQEventLog, IID_ITQFirst), TQ_E_NOCLASS);
  EXPECT_EQ(t->GetRefCount(), 1u) << "the smart pointer released what it held";
}

// The owning pointer's conversions count references exactly: each held
// pointer is one reference, and a refused conversion leaves nothing held.
TEST(ComPtr, ConversionsAndHandOutsCountOneReferenceEach) {
  g_destroyed = 0;
  auto* t = new Thing<TQQI_STANDARD>;
  {
    TQComPtr<ITQFirst> first(t);
    TQComPtr<ITQSecondMore> more;
    EXPECT_EQ(first.As(more), TQ_S_OK);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->More(), 3);
    EXPECT_EQ(t->GetRefCount(), 2u);

    TQComPtr<ITQSecond> second = first.TryAs<ITQSecond>();
    ASSERT_TRUE(second);
    EXPECT_EQ(t->GetRefCount(), 3u);

    TQComPtr<ITQLock> none;
    EXPECT_EQ(first.As(none), TQ_E_NOINTERFACE);
    EXPECT_FALSE(none);
    EXPECT_FALSE(first.TryAs<ITQLock>());
    EXPECT_EQ(t->GetRefCount(), 3u);

    ITQSecond* out = nullptr;
    more.copy_to(&out);  // a parent interface of the one held
    EXPECT_EQ(out, static_cast<ITQSecond*>(t));
    EXPECT_EQ(t->GetRefCount(), 4u);
    out->Release();  // raw: the handed-out reference is what is counted

    TQComPtr<ITQFirst> empty;
    EXPECT_EQ(empty.As(more), TQ_E_POINTER);
    EXPECT_FALSE(more) << "a failed conversion empties the target";
    EXPECT_EQ(t->GetRefCount(), 2u);
  }
  EXPECT_EQ(g_destroyed, 1) << "the last holder destroyed it";
}

TEST(MinimalBases, ReleaseNeverDeletes) {
  TQObject o;
  EXPECT_EQ(o.AddRef(), 2u);
  EXPECT_EQ(o.Release(), 1u);
  EXPECT_EQ(o.Release(), 0u);  // still alive: its owner destroys it
  void* out = nullptr;
  EXPECT_EQ(o.QueryInterface(IID_ITQObject, &out), TQ_S_OK);
  EXPECT_EQ(out, static_cast<ITQObject*>(&o));
  EXPECT_EQ(o.QueryInterface(IID_IUnknown, &out), TQ_S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(&o));
  EXPECT_EQ(o.Release(), 1u) << "each answer took one reference";
  EXPECT_EQ(o.QueryInterface(IID_ITQLock, &out), TQ_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(o.QueryInterface(IID_ITQObject, nullptr), TQ_E_POINTER);
  TQUnknown u;
  EXPECT_EQ(u.QueryInterface(IID_IUnknown, &out), TQ_S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(&u));
  EXPECT_EQ(u.Release(), 1u);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(u.QueryInterface(IID_ITQObject, &out), TQ_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(u.QueryInterface(IID_IUnknown, nullptr), TQ_E_POINTER);
}

TEST(GuidOrder, NetworkOrderIsBigEndianFields) {
  GUID g = CLSID_TQModuleContext_Basic;  // {91F29780-16E1-11CF-96C8-0020AFED9A65}
  ASSERT_EQ(TQhtonGUID(&g), TQ_S_OK);
  const unsigned char want[16] = {0x91, 0xF2, 0x97, 0x80, 0x16, 0xE1, 0x11, 0xCF,
                                  0x96, 0xC8, 0x00, 0x20, 0xAF, 0xED, 0x9A, 0x65};
  EXPECT_EQ(std::memcmp(&g, want, 16), 0);
  ASSERT_EQ(TQntohGUID(&g), TQ_S_OK);
  EXPECT_EQ(g, CLSID_TQModuleContext_Basic);
  EXPECT_EQ(TQhtonGUID(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQntohGUID(nullptr), TQ_E_INVALIDARG);
}

TEST(Identifiers, AreDistinct) {
  std::vector<GUID> all = {IID_IUnknown,         IID_IClassFactory,     IID_ITQObject,
                           IID_ITQObjectFactory, IID_ITQLock,           IID_ITQModule,
                           IID_ITQAdmin,         IID_ITQEventLogClient, CLSID_TQModuleGDS_Basic,
                           CLSID_TQEventLog,     CLSID_TQHTTPLog,       CLSID_TQModuleContext_Basic};
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
}

}  // namespace
