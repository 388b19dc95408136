// The module base, the class factory built from a maker, the counted base of
// internal helpers and the boundary helpers.  The test program carries the
// module entry layer itself, so the library lock counter is its own.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "tqcore.h"
#include "tqmodbase.h"
#include "tqmodlib.h"

namespace {

inline const GUID IID_ITQProbe{0x7E590001, 0, 0, {1, 2, 3, 4, 5, 6, 8, 1}};
inline const GUID CLSID_Probe{0x7E590002, 0, 0, {1, 2, 3, 4, 5, 6, 8, 2}};
// Served by the class table below, but with a maker that returns no factory.
inline const GUID CLSID_NoFactory{0x7E590003, 0, 0, {1, 2, 3, 4, 5, 6, 8, 3}};
// Left out of the class table, so the entry layer has to refuse it.
inline const GUID CLSID_Unknown{0x7E590004, 0, 0, {1, 2, 3, 4, 5, 6, 8, 4}};

// Its one method lets a test call through the pointer it was given, which proves more than a
// successful status.
struct ITQProbe : ITQModule {
  TQ_INTERFACE_ID(ITQProbe, ITQModule)
  virtual TQSTATUS Probe() = 0;
};

// Records its hooks; `fail` makes the first Init fail with that status.
class ProbeModule : public TQModuleBase<TQQI_STANDARD, ITQProbe> {
 public:
  TQSTATUS Probe() override { return TQ_S_OK; }
  // Separate from construction so that a test can query the module both without and with an
  // administration object.
  void GiveAdmin() { admin_ = new TQAdmin("Probe", "a test module", nullptr, nullptr); }

  TQSTATUS fail = TQ_S_OK;
  std::vector<char> calls;  // 'F' first Init, 'L' last Uninit

 protected:
  TQSTATUS FirstInit(ITQObject*) override {
    // Noted before the status is returned, so a failed attempt shows in calls too.
    calls.push_back('F');
    return fail;
  }
  void LastUninit(ITQObject*) override { calls.push_back('L'); }
};

// The statuses a factory answers when it makes nothing, in the order of the
// cases below; each refusal leaves a stale out-parameter null.
struct Refusals {
  // Filled by position in the tests, so the order of the members matters.
  TQSTATUS maker_fails, no_such_interface, aggregation, null_out;
};

// Runs the refusal cases against `cf`; `set_fail` makes its maker fail or
// succeed, and `outer` is any live object to offer as an outer one.
template <typename SetFail>
void ExpectRefusals(IClassFactory* cf, IUnknown* outer, Refusals want, SetFail set_fail) {
  // Each factory's maker is made to fail by its own means, a global flag or a field of its shelf,
  // which is why the switch comes in as a callable. Only the first case turns it on.
  struct Case {
    const char* what;
    bool maker_fails;
    IUnknown* outer;
    const GUID* iid;
    bool null_out;
    TQSTATUS want;
  };
  for (const Case& c : {Case{"failing maker", true, nullptr, &IID_ITQProbe, false, want.maker_fails},
                        Case{"no such interface", false, nullptr, &IID_ITQLock, false, want.no_such_interface},
                        Case{"aggregation", false, outer, &IID_ITQProbe, false, want.aggregation},
                        Case{"null out", false, nullptr, &IID_ITQProbe, true, want.null_out}}) {
    SCOPED_TRACE(c.what);
    set_fail(c.maker_fails);
    // Any non-null value will do; it is never followed, only expected to be overwritten with null.
    void* out = &out;  // stale
    EXPECT_EQ(cf->CreateInstance(c.outer, *c.iid, c.null_out ? nullptr : &out), c.want);
    if (!c.null_out) {
      EXPECT_EQ(out, nullptr);
    }
  }
  // Leaves the maker working for whatever the calling test does next.
  set_fail(false);
}

}  // namespace

TEST(ModuleBase, NestsInitAndUninit) {
  // Counts are compared with this starting value rather than with zero, so references held
  // elsewhere in the program do not matter.
  const TQULONG locks = TQModuleLockCount();
  TQComPtr<ProbeModule> m(new ProbeModule);
  EXPECT_EQ(TQModuleLockCount(), locks + 1) << "a live module keeps its library loaded";

  EXPECT_EQ(m->Init(nullptr), TQ_S_OK);
  EXPECT_EQ(m->Init(nullptr), TQ_S_OK);
  EXPECT_EQ(m->InitCount(), 2u);
  EXPECT_EQ(m->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(m->Uninit(nullptr), TQ_S_OK);
  // The count stays at 0 instead of wrapping round, and the next Init is a first one again. Of
  // three Inits and three Uninits only three reach the hooks: 'F', 'L', 'F'.
  EXPECT_EQ(m->Uninit(nullptr), TQ_S_OK) << "an Uninit too many is ignored";
  EXPECT_EQ(m->InitCount(), 0u);
  EXPECT_EQ(m->Init(nullptr), TQ_S_OK);
  EXPECT_EQ(m->calls, (std::vector<char>{'F', 'L', 'F'}));

  m.reset();
  EXPECT_EQ(TQModuleLockCount(), locks);
}

// A failed first Init leaves the count at 0, so the retry runs FirstInit again and no Uninit is
// owed for the failure.
TEST(ModuleBase, FailedFirstInitIsNotCountedAndRunsAgain) {
  TQComPtr<ProbeModule> m(new ProbeModule);
  m->fail = TQ_E_OUTOFMEMORY;
  EXPECT_EQ(m->Init(nullptr), TQ_E_OUTOFMEMORY);
  EXPECT_EQ(m->InitCount(), 0u);
  m->fail = TQ_S_OK;
  EXPECT_EQ(m->Init(nullptr), TQ_S_OK);
  EXPECT_EQ(m->InitCount(), 1u);
  EXPECT_EQ(m->calls, (std::vector<char>{'F', 'F'}));
}

TEST(ModuleBase, AnswersItsAdministrationObject) {
  TQComPtr<ProbeModule> m(new ProbeModule);
  TQComPtr<ITQAdmin> admin;
  EXPECT_EQ(TQAs(m->AsObject(), admin), TQ_E_NOINTERFACE) << "no administration object yet";
  m->GiveAdmin();
  ASSERT_EQ(TQAs(m->AsObject(), admin), TQ_S_OK);
  // The downcast holds because GiveAdmin created a TQAdmin.
  EXPECT_STREQ(static_cast<TQAdmin*>(admin.get())->GetName(), "Probe");
}

// ---------------------------------------------------------------------------
// The class factory and the entry layer.

namespace {

// The maker is a plain function given as a template argument and can carry no state, so its switch
// has to be global.
bool g_maker_fails = false;
// Null stands for both the requested failure and a lack of memory, so the factory has one case to
// handle.
ProbeModule* MakeProbe() { return g_maker_fails ? nullptr : new (std::nothrow) ProbeModule(); }
using ProbeCF = TQClassFactory<ProbeModule, TQENTRY_STANDARD, &MakeProbe>;
IClassFactory* NoFactory() { return nullptr; }

}  // namespace

// The statuses go by position, in the member order that kShelfStatus spells out further down. They
// belong to the entry layer; the class factory ProbeCF has statuses of its own, such as
// TQ_E_POINTER for a null out-parameter.
TQ_MODULE_CLASSES_WITH((TQModuleEntryStatus{TQ_E_FAIL, TQ_E_NOAGGREGATION, TQ_E_INVALIDARG, TQQI_STANDARD,
                                            TQ_E_NOCLASS, false, false, TQ_E_NOTREAD}),
                       TQ_MODULE_CLASS(CLSID_Probe, ProbeCF){&CLSID_NoFactory, &NoFactory}, )

TEST(ClassFactory, BuildsThroughItsMaker) {
  TQComPtr<IClassFactory> cf(ProbeCF::Make());
  ASSERT_TRUE(cf);
  TQComPtr<ITQProbe> probe;
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQProbe, probe.put_void()), TQ_S_OK);
  EXPECT_EQ(probe->Probe(), TQ_S_OK);

  // This factory gives the same status for a maker that fails and for an interface the new object
  // lacks.
  ExpectRefusals(cf.get(), probe.get(), {TQ_E_NOCLASS, TQ_E_NOCLASS, TQ_E_NOAGGREGATION, TQ_E_POINTER},
                 [](bool fail) { g_maker_fails = fail; });
}

TEST(ClassFactory, EntryGivesTheLibraryStatuses) {
  void* out = &out;
  EXPECT_EQ(TQModuleGetClassFactory(CLSID_Probe, IID_IClassFactory, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQModuleGetClassFactory(CLSID_Unknown, IID_IClassFactory, &out), TQ_E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(TQModuleGetClassFactory(CLSID_NoFactory, IID_IClassFactory, &out), TQ_E_NOTREAD)
      << "a served class without a factory has the library's failure status";
  // The class is served and has a factory, but the factory does not offer the interface asked for;
  // that gives the same status as having no factory.
  EXPECT_EQ(TQModuleGetClassFactory(CLSID_Probe, IID_ITQLock, &out), TQ_E_NOTREAD);
  ASSERT_EQ(TQModuleGetClassFactory(CLSID_Probe, IID_IClassFactory, &out), TQ_S_OK);
  // The raw pointer carries a reference that nothing else would give back.
  static_cast<IClassFactory*>(out)->Release();
}

// ---------------------------------------------------------------------------
// The class factory that keeps its maker's state.

namespace {

// What a factory keeps for its objects: it counts the objects made with it
// and notes the library's lock count when it goes.
class Shelf : public TQCounted<Shelf> {
 public:
  // Writes through lock_at_end without a check, so whoever creates a Shelf must set it first, to a
  // variable that outlives the last reference.
  ~Shelf() { *lock_at_end = TQModuleLockCount(); }
  int made = 0;
  bool fail = false;
  TQULONG* lock_at_end = nullptr;
};

class ShelvedProbe : public ProbeModule {
 public:
  // Counts at construction, so an object the factory makes and then drops is counted as well.
  explicit ShelvedProbe(Shelf* shelf) : shelf_(TQComPtr<Shelf>::share(shelf)) { ++shelf->made; }

 private:
  TQComPtr<Shelf> shelf_;
};

// A maker of the test's own, which can fail.
struct ShelfMaker {
  explicit ShelfMaker(Shelf* shelf) : shelf(TQComPtr<Shelf>::share(shelf)) {}
  // Reads the flag from the shared shelf at each call, so a test can switch failure on and off
  // after the factory has been built.
  ShelvedProbe* operator()() const { return shelf->fail ? nullptr : new (std::nothrow) ShelvedProbe(shelf.get()); }
  TQComPtr<Shelf> shelf;
};

// Failing maker and missing interface get different statuses here, unlike in ProbeCF, so the test
// can tell that the factory really uses this record.
constexpr TQModuleEntryStatus kShelfStatus{.unknown_class = TQ_E_FAIL,
                                           .outer = TQ_E_NOAGGREGATION,
                                           .null_out = TQ_E_INVALIDARG,
                                           .factory_qi = TQQI_ARG,
                                           .no_memory = TQ_E_OUTOFMEMORY,
                                           .query_failure = TQ_E_NOTREAD};
using ShelfCF = TQMakerClassFactory<ShelvedProbe, ShelfMaker, kShelfStatus, TQFactoryLocksNothing>;
using ShelfWithCF = TQMakerClassFactory<ShelvedProbe, TQMakeWith<ShelvedProbe, Shelf>>;

}  // namespace

TEST(MakerClassFactory, HandsItsStateToEachObjectWithItsStatuses) {
  // Declared before the pointers, and so destroyed after them: the shelf's destructor still writes
  // to a live variable when the test ends.
  TQULONG lock_at_end = 0;
  TQComPtr<Shelf> shelf(new Shelf);
  shelf->lock_at_end = &lock_at_end;
  const TQULONG locks = TQModuleLockCount();
  TQComPtr<ShelfCF> cf(new ShelfCF(shelf.get()));
  EXPECT_EQ(TQModuleLockCount(), locks) << "this factory counts nothing";
  // With TQFactoryLocksNothing, LockServer succeeds but leaves the library's count alone, just as
  // the factory's own existence does.
  EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
  EXPECT_EQ(TQModuleLockCount(), locks);

  TQComPtr<ITQProbe> probe;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQProbe, probe.put_void()), TQ_S_OK);
  EXPECT_EQ(shelf->made, 1);

  ExpectRefusals(cf.get(), probe.get(), {TQ_E_OUTOFMEMORY, TQ_E_NOTREAD, TQ_E_NOAGGREGATION, TQ_E_INVALIDARG},
                 [&](bool fail) { shelf->fail = fail; });
  // One object came from the successful call and one from the refusals. Aggregation and a null
  // out-parameter are turned down before the maker runs, and a failing maker constructs nothing.
  EXPECT_EQ(shelf->made, 2) << "the object without the interface was made and dropped";
  EXPECT_EQ(cf->QueryInterface(IID_IClassFactory, nullptr), TQ_E_INVALIDARG) << "the factory's own statuses";
}

TEST(MakerClassFactory, LibraryFactoryHoldsTheLibraryUntilItsStateIsGone) {
  TQULONG lock_at_end = 0;
  const TQULONG locks = TQModuleLockCount();
  TQComPtr<ShelfWithCF> cf;
  {
    TQComPtr<Shelf> shelf(new Shelf);
    shelf->lock_at_end = &lock_at_end;
    // The local pointer goes at the end of this block, which leaves the factory as the only owner
    // of the shelf.
    cf.reset(new ShelfWithCF(shelf.get()));
  }
  // One count is for the living factory; LockServer(1) adds a second and LockServer(0) takes it
  // back.
  EXPECT_EQ(TQModuleLockCount(), locks + 1);
  EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
  EXPECT_EQ(TQModuleLockCount(), locks + 2);
  EXPECT_EQ(cf->LockServer(0), TQ_S_OK);

  TQComPtr<ITQProbe> probe;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQProbe, probe.put_void()), TQ_S_OK);
  // The object holds both the shelf and a library count, so it has to go before the factory's own
  // share can be observed.
  probe.reset();
  EXPECT_EQ(lock_at_end, 0u) << "the factory keeps its state";
  cf.reset();
  // The order inside the factory matters: it must drop its state before its library count, so that
  // the state's destructor still runs while the library is held. The other way round, this value
  // would be equal to locks.
  EXPECT_EQ(lock_at_end, locks + 1) << "the state goes while the library is still held";
  EXPECT_EQ(TQModuleLockCount(), locks);
}

// ---------------------------------------------------------------------------
// Asking for an interface, the counted base and the boundary helpers.

TEST(Boundary, TQAsOnNullAndOnAMissingInterface) {
  TQComPtr<ITQProbe> held;
  held.reset(new ProbeModule);
  ITQLock* stale = reinterpret_cast<ITQLock*>(&held);
  EXPECT_EQ(TQAs<ITQLock>(nullptr, &stale), TQ_E_INVALIDARG);
  EXPECT_EQ(stale, nullptr) << "a null pointer clears the out-parameter";
  TQComPtr<ITQLock> lock;
  EXPECT_EQ(TQAs(held.get(), lock), TQ_E_NOINTERFACE);
  EXPECT_FALSE(lock);
  // This form returns only the pointer, so a missing interface and a null argument both appear as
  // an empty one.
  EXPECT_FALSE(TQAs<ITQLock>(held.get()));
  EXPECT_FALSE(TQAs<ITQModule>(nullptr));

  TQComPtr<ITQModule> module = TQAs<ITQModule>(held.get());
  ASSERT_TRUE(module);
  EXPECT_EQ(static_cast<IUnknown*>(module.get()), static_cast<IUnknown*>(held.get()));
  TQComPtr<ITQProbe> empty;
  // module held a reference until now; the failing call must empty it, not leave the old interface
  // in place.
  EXPECT_EQ(empty.As(module), TQ_E_POINTER) << "As on an empty pointer";
  EXPECT_FALSE(module);
}

namespace {

int g_helpers_gone = 0;
struct Helper : TQCounted<Helper> {
  ~Helper() { ++g_helpers_gone; }
};

}  // namespace

TEST(Boundary, CountedHelperGoesWithItsLastReference) {
  g_helpers_gone = 0;
  // A new helper starts with one reference. AddRef makes it two, and each of the two smart
  // pointers takes over one without adding another.
  auto* h = new Helper;
  h->AddRef();
  TQComPtr<Helper> a(h), b(h);
  a.reset();
  EXPECT_EQ(g_helpers_gone, 0);
  b.reset();
  EXPECT_EQ(g_helpers_gone, 1);
}

TEST(Boundary, OutParameterAndAllocationHelpers) {
  TQULONG value = 7;
  EXPECT_EQ(TQSetOut(static_cast<TQULONG*>(nullptr), 3u, TQ_E_INVALIDARG), TQ_E_INVALIDARG);
  EXPECT_EQ(TQSetOut(&value, 3u, TQ_E_INVALIDARG), TQ_S_OK);
  EXPECT_EQ(value, 3u);

  TQComPtr<ITQProbe> held;
  held.reset(new ProbeModule);
  ITQModule* out = nullptr;
  EXPECT_EQ(TQHandOut(static_cast<ITQModule**>(nullptr), held, TQ_E_POINTER), TQ_E_POINTER);
  ASSERT_EQ(TQHandOut(&out, held, TQ_E_POINTER), TQ_S_OK);
  EXPECT_EQ(out, held.get());
  // Takes over the reference from TQHandOut. That makes two with held, so the AddRef below returns
  // 3.
  TQComPtr<ITQModule> handed(out);  // the handed-out reference
  EXPECT_EQ(held->AddRef(), 3u);
  held->Release();
  TQComPtr<ITQProbe> none;
  out = reinterpret_cast<ITQModule*>(&none);
  // Handing out an empty pointer is a success that stores null; the given status is only for a
  // null out-parameter.
  EXPECT_EQ(TQHandOut(&out, none, TQ_E_POINTER), TQ_S_OK);
  EXPECT_EQ(out, nullptr);

  // The exception must not leave the guard; it becomes the status named by the caller.
  EXPECT_EQ(TQGuardAlloc(TQ_E_OUTOFMEMORY, []() -> TQSTATUS { throw std::bad_alloc(); }), TQ_E_OUTOFMEMORY);
  EXPECT_EQ(TQGuardAlloc(TQ_E_UTIL_NOMEMORY, []() -> TQSTATUS { throw std::bad_alloc(); }), TQ_E_UTIL_NOMEMORY)
      << "each class gives its own status";
  // Without an exception the callable's own status passes through, failures included.
  EXPECT_EQ(TQGuardAlloc(TQ_E_OUTOFMEMORY, [] { return TQ_E_FAIL; }), TQ_E_FAIL);
}

TEST(Boundary, NewOutAndInterfacesKnownAtRunTime) {
  EXPECT_EQ(TQNewOut<ProbeModule>(static_cast<ITQProbe**>(nullptr), TQ_E_POINTER, TQ_E_OUTOFMEMORY), TQ_E_POINTER);
  // An interface out gets the new object as that interface, an ITQObject
  // out its identity; each with the one reference the caller owns.
  ITQProbe* probe = nullptr;
  ASSERT_EQ(TQNewOut<ProbeModule>(&probe, TQ_E_POINTER, TQ_E_OUTOFMEMORY), TQ_S_OK);
  TQComPtr<ITQProbe> owned(probe);
  EXPECT_EQ(probe->Probe(), TQ_S_OK);
  // The caller's one reference plus this one; a forgotten or surplus reference in TQNewOut would
  // show as another number.
  EXPECT_EQ(probe->AddRef(), 2u);
  probe->Release();
  ITQObject* object = nullptr;
  ASSERT_EQ(TQNewOut<ProbeModule>(&object, TQ_E_POINTER, TQ_E_OUTOFMEMORY), TQ_S_OK);
  TQComPtr<ITQObject> identity(object);
  // Asking the object for ITQObject must lead to the same address, which shows that the pointer
  // handed out was already its identity.
  EXPECT_EQ(TQAs<ITQObject>(object).get(), object);

  void* stale = &owned;
  // Here the interface is named by a GUID at run time rather than by a type, and the rule for a
  // null object is the same: an error status and a cleared out-parameter.
  EXPECT_EQ(TQAs(nullptr, IID_ITQProbe, &stale), TQ_E_INVALIDARG);
  EXPECT_EQ(stale, nullptr);
  TQComPtr<ITQProbe> asked;
  ASSERT_EQ(TQAs(identity.get(), IID_ITQProbe, asked), TQ_S_OK);
  EXPECT_EQ(asked->Probe(), TQ_S_OK);
  TQComPtr<ITQLock> lock;
  EXPECT_EQ(TQAs(owned.get(), IID_ITQLock, lock), TQ_E_NOINTERFACE);
  EXPECT_FALSE(lock);
}
