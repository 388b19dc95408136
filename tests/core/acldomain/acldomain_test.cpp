// The ACL domain manager and the general and logic ACL domains, loaded by
// class identifier into a bootstrapped context: lookups around a domain's
// Init, re-registration, the stored text of a list, names at the limits,
// enumerations, and the logic domain's bind data values.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "securityenv.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqguid.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace {

using tqtest::Query;
using tqtest::SecurityEnv;

// The names under which the two domains are looked up in the manager.
constexpr char kGeneral[] = "orvane:acl,general";
constexpr char kLogic[] = "orvane:acl,logic";
// Application classes registered in the install root (and never bound).
constexpr char kLogicOne[] = "{FFFF0001-23BF-11D1-B6C2-0060082BEECF}";
constexpr char kLogicTwo[] = "{FFFF0002-23BF-11D1-B6C2-0060082BEECF}";
constexpr char kLogicEmpty[] = "{FFFF0003-23BF-11D1-B6C2-0060082BEECF}";

// The class entries that env_ is built with. In the logic domain's test LogicOne and LogicTwo are
// given lists, while LogicEmpty gets just an empty value.
std::vector<tqtest::RegisteredClass> AppClasses() {
  return {{kLogicOne, "LogicOne", "noapplib"},
          {kLogicTwo, "LogicTwo", "noapplib"},
          {kLogicEmpty, "LogicEmpty", "noapplib"}};
}

// A list whose marshalled form has no bytes.
class EmptyFormACL : public TQObjectImpl<TQQI_ALT, ITQACL, ITQMarshal> {
 public:
  // The permission methods fail, so a domain that relied on one of them would get an error instead
  // of a plausible answer.
  TQSTATUS IsPermitted(ITQPrincipal*, const char*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GrantPermission(ITQPrincipal*, const char*) override { return TQ_E_FAIL; }
  TQSTATUS RevokePermission(ITQPrincipal*, const char*) override { return TQ_E_FAIL; }
  TQSTATUS RemovePermission(ITQPrincipal*, const char*) override { return TQ_E_FAIL; }
  TQSTATUS RemovePrincipal(ITQPrincipal*) override { return TQ_E_FAIL; }
  TQSTATUS EnumPrincipals(ITQEnumObject**) override { return TQ_E_FAIL; }
  TQSTATUS EnumGrantedPermissions(ITQPrincipal*, ITQEnumObject**) override { return TQ_E_FAIL; }
  TQSTATUS EnumRevokedPermissions(ITQPrincipal*, ITQEnumObject**) override { return TQ_E_FAIL; }
  // Reports success with a size of 0. Marshal fails, so AddACL can succeed with this object only
  // if it does not depend on a marshalled form.
  TQSTATUS MarshalSize(TQULONG* n) override {
    *n = 0;
    return TQ_S_OK;
  }
  TQSTATUS Marshal(unsigned char*) override { return TQ_E_FAIL; }
  TQSTATUS Unmarshal(unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS MarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS UnmarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
};

// Takes over the caller's reference to `en`.
std::vector<std::string> Names(ITQEnumObject* en) {
  // Releases the enumerator on return; the loop goes on using the raw pointer until then.
  TQComPtr<ITQEnumObject> held(en);
  std::vector<std::string> out;
  TQComPtr<ITQObject> o;
  // Either a status other than TQ_S_OK or a null object ends the enumeration.
  while (en->EnumNext(o.put()) == TQ_S_OK && o.get() != nullptr) {
    TQComPtr<ITQBuffer> b = o.TryAs<ITQBuffer>();
    // The buffer's size counts the NUL, so "alpha" arrives as 6 bytes; c_str() below cuts it back
    // to 5 characters.
    std::string s(reinterpret_cast<const char*>(b->GetAddress()), b->GetSize());
    EXPECT_EQ(s.back(), '\0');  // the name with its NUL
    out.emplace_back(s.c_str());
    b.reset();
    o.reset();
  }
  // The order is by character value, which puts capitals first: "Avocado" comes before "alpha".
  // Expected lists must be written in that order.
  std::sort(out.begin(), out.end());
  return out;
}

// The tests call the manager and the domains through their interfaces and check the outcome from
// another side: keys in the store, objects registered in the context, or reference counts.
// Granting and Ask belong together: the lists are made for alice, whom SetUp stores, and Ask reads
// her permission back as a number.
class Domains : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Ok()) << env_.StartOutput();
    ASSERT_NE(env_.DomainMgr(), nullptr) << env_.StartOutput();
    ASSERT_NE(env_.General(), nullptr);
    ASSERT_NE(env_.Logic(), nullptr);
    alice_.reset(env_.Store(1, "alice"));
    ASSERT_NE(alice_.get(), nullptr);
  }
  // Released while env_, which made the principal, still exists.
  void TearDown() override { alice_.reset(); }

  // A list granting "READ" to alice (and `extra` too, to vary the form).
  ITQACL* Granting(const char* extra = nullptr) {
    // The reference goes to the caller, who must release it; the tests put it into a TQComPtr.
    ITQACL* a = nullptr;
    EXPECT_EQ(env_.ACLs()->CreateACL(0, &a), TQ_S_OK);
    EXPECT_EQ(a->GrantPermission(alice_.get(), "READ"), TQ_S_OK);
    if (extra != nullptr) {
      EXPECT_EQ(a->GrantPermission(alice_.get(), extra), TQ_S_OK);
    }
    return a;
  }
  // The size in bytes of the marshalled form, against which the length of the stored text is
  // checked.
  TQULONG FormSize(ITQACL* acl) {
    TQComPtr<ITQMarshal> m(Query<ITQMarshal>(acl));
    TQULONG n = 0;
    EXPECT_EQ(m->MarshalSize(&n), TQ_S_OK);
    return n;
  }
  // In these tests the result is 1 for a granted permission and 2 for a revoked one.
  TQULONG Ask(ITQACL* acl, const char* perm = "READ") {
    TQULONG r = 0;
    EXPECT_EQ(acl->IsPermitted(alice_.get(), perm, &r), TQ_S_OK);
    return r;
  }
  // An object of a class of libacldomains, made by the binder and not
  // initialised.
  template <class I>
  I* Bound(const GUID& clsid) {
    TQComPtr<ITQBinder> binder;
    EXPECT_EQ(TQContextGetBinder(env_.Context(), nullptr, reinterpret_cast<ITQObject**>(binder.put())), TQ_S_OK);
    TQComPtr<ITQObject> o;
    EXPECT_EQ(binder->Bind(clsid, 0x10000, 0, nullptr, o.put()), TQ_S_OK);
    binder.reset();
    // Query takes a reference of its own before o drops the first one on return, so the object
    // lives on and belongs to the caller.
    I* i = Query<I>(o.get());
    return i;
  }
  ITQBinder* Binder() {
    TQComPtr<ITQBinder> binder;
    EXPECT_EQ(TQContextGetBinder(env_.Context(), nullptr, reinterpret_cast<ITQObject**>(binder.put())), TQ_S_OK);
    // detach hands the reference to the caller; without it the smart pointer would release the
    // binder on return.
    return binder.detach();
  }
  TQSTATUS WriteData(const char* clsidText, TQULONG code, const std::string& text) {
    GUID g;
    EXPECT_EQ(TQStringToGUID(clsidText, &g), TQ_S_OK);
    TQComPtr<ITQBinder> b(Binder());
    // BindData takes a pointer to writable bytes, so it is given a copy and not the caller's
    // constant text.
    std::string copy = text;
    auto* data = reinterpret_cast<unsigned char*>(copy.data());
    // The length counts the NUL: "3" is passed as 2 bytes and the empty text as 1.
    TQULONG length = static_cast<TQULONG>(copy.size() + 1);
    TQSTATUS st = b->BindData(g, 0x10000, 2, code, nullptr, &data, &length);
    return st;
  }

  // Declared before alice_, so that it outlives the principal when the fixture is destroyed.
  SecurityEnv env_{AppClasses()};
  TQComPtr<ITQPrincipal> alice_;
};

TEST_F(Domains, ManagerFindsDomainsRegisteredByTheirInit) {
  ITQACLDomainMgr* mgr = env_.DomainMgr();
  TQComPtr<ITQACLDomainMgr> registered;
  ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQACLDomainMgr", registered.put()), TQ_S_OK);
  EXPECT_EQ(registered.get(), mgr);
  registered.reset();
  // For both domains the manager and the context must return the very object that env_ holds, not
  // another instance of the class.
  for (auto [name, ctxName, loaded] : {std::tuple{kGeneral, "IID_ITQACLDomain_general", env_.General()},
                                       std::tuple{kLogic, "IID_ITQACLDomain_logic", env_.Logic()}}) {
    TQComPtr<ITQACLDomain> d;
    ASSERT_EQ(mgr->GetACLDomain(name, 0, d.put()), TQ_S_OK) << name;
    EXPECT_EQ(d.get(), loaded);
    ASSERT_EQ(TQContextGet(env_.Context(), ctxName, d.put()), TQ_S_OK) << ctxName;
    EXPECT_EQ(d.get(), loaded);
  }

  // A fresh general domain is found only after its Init, which replaces the
  // one registered before.
  ASSERT_EQ(mgr->UnregisterACLDomain(kGeneral, 0), TQ_S_OK);
  // A stale out-pointer, so that the clearing shows.
  ITQACLDomain* stale = reinterpret_cast<ITQACLDomain*>(1);
  EXPECT_EQ(mgr->GetACLDomain(kGeneral, 0, &stale), TQ_E_FAIL);
  EXPECT_EQ(stale, nullptr);
  TQComPtr<ITQACLDomain> fresh(Bound<ITQACLDomain>(CLSID_ACLDomainForGeneral));
  ASSERT_NE(fresh.get(), nullptr);
  TQComPtr<ITQACLDomain> d;
  EXPECT_EQ(mgr->GetACLDomain(kGeneral, 0, d.put()), TQ_E_FAIL);
  // Not initialised: argument checks first, then 0x8024000d.
  TQComPtr<ITQACL> acl(Granting());
  // The name and the list are valid here, so the missing Init decides the status. The null name in
  // the next call is reported as an invalid argument even in this state.
  EXPECT_EQ(fresh->AddACL("x", 0, acl.get()), TQ_E_FAIL);
  EXPECT_EQ(fresh->AddACL(nullptr, 0, acl.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(fresh->GetACL("x", 0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(fresh->GetACL(nullptr, 0, acl.put()), TQ_E_INVALIDARG);
  // acl held a list until the call above; the refused GetACL must leave it empty.
  EXPECT_EQ(acl.get(), nullptr);
  TQComPtr<ITQEnumObject> en;
  EXPECT_EQ(fresh->EnumACL(nullptr, 0, 0, en.put()), TQ_E_FAIL);
  EXPECT_EQ(fresh->RemoveACL("x", 0), TQ_E_FAIL);
  // Init alone puts the domain into the manager under its name; the test makes no
  // RegisterACLDomain call.
  ASSERT_EQ(fresh->Init(env_.Context()), TQ_S_OK);
  ASSERT_EQ(mgr->GetACLDomain(kGeneral, 0, d.put()), TQ_S_OK);
  EXPECT_EQ(d.get(), fresh.get());
  d.reset();
  // Undoes the Init with the same context, while fresh is still held.
  EXPECT_EQ(fresh->Uninit(env_.Context()), TQ_S_OK);
}

TEST_F(Domains, ManagerReplacesAndForgets) {
  ITQACLDomainMgr* mgr = env_.DomainMgr();
  ITQACLDomain* a = env_.General();
  ITQACLDomain* b = env_.Logic();
  // The count is read by taking a reference and giving it back by hand.
  auto count = [](ITQACLDomain* d) {
    // The result includes the reference just taken, so it is one above the real count. That does
    // no harm, because just the differences from a0 and b0 are compared.
    TQULONG n = d->AddRef();
    d->Release();
    return n;
  };
  TQULONG a0 = count(a), b0 = count(b);
  // The manager keeps a reference of its own for as long as the name is registered.
  ASSERT_EQ(mgr->RegisterACLDomain("twice", 0, a), TQ_S_OK);
  EXPECT_EQ(count(a), a0 + 1);
  // Registering a name again is no error: the new domain takes the place of the old one, and the
  // manager's reference moves from a to b.
  ASSERT_EQ(mgr->RegisterACLDomain("twice", 0, b), TQ_S_OK);
  EXPECT_EQ(count(a), a0);  // the first one is released
  EXPECT_EQ(count(b), b0 + 1);
  TQComPtr<ITQACLDomain> got;
  ASSERT_EQ(mgr->GetACLDomain("twice", 0, got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), b);
  // This reference must go before b is counted again, or the count after unregistering would be b0
  // + 1 and not b0.
  got.reset();
  ASSERT_EQ(mgr->UnregisterACLDomain("twice", 0), TQ_S_OK);
  EXPECT_EQ(count(b), b0);
  EXPECT_EQ(mgr->GetACLDomain("twice", 0, got.put()), TQ_E_FAIL);

  // Unregistering an unknown name succeeds, while looking it up fails.
  EXPECT_EQ(mgr->UnregisterACLDomain("never registered", 0), TQ_S_OK);
  EXPECT_EQ(mgr->GetACLDomain("never registered", 0, got.put()), TQ_E_FAIL);
  // A null argument has a status of its own, so callers can tell it from an unknown name.
  EXPECT_EQ(mgr->UnregisterACLDomain(nullptr, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr->RegisterACLDomain(nullptr, 0, a), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr->RegisterACLDomain("x", 0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr->GetACLDomain(nullptr, 0, got.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr->GetACLDomain(kGeneral, 0, nullptr), TQ_E_INVALIDARG);
}

TEST_F(Domains, ManagerAdminCountsOnTheManager) {
  ITQACLDomainMgr* mgr = env_.DomainMgr();
  // The references are counted here, so they are taken and given back by hand.
  ITQAdmin* admin = Query<ITQAdmin>(mgr);
  ASSERT_NE(admin, nullptr);
  // The two interfaces have different addresses, so one pointer must not be cast to the other;
  // QueryInterface leads between them in both directions.
  EXPECT_NE(static_cast<void*>(admin), static_cast<void*>(mgr));
  TQULONG before = mgr->AddRef();
  // With a shared count, AddRef on admin carries on from the one on mgr: if the first gives 5, the
  // second gives 6. Holding either interface therefore keeps the manager alive.
  EXPECT_EQ(admin->AddRef(), before + 1);
  admin->Release();
  mgr->Release();
  ITQACLDomainMgr* back = Query<ITQACLDomainMgr>(admin);
  EXPECT_EQ(back, mgr);
  back->Release();
  admin->Release();
  void* none = nullptr;
  EXPECT_EQ(mgr->QueryInterface(IID_ITQPrincipal, &none), TQ_E_NOIFACE_ALT);
  // The manager answers for ITQAdmin, but the general domain does not: administration goes through
  // the manager.
  EXPECT_EQ(env_.General()->QueryInterface(IID_ITQAdmin, &none), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(mgr->QueryInterface(IID_ITQModule, nullptr), TQ_E_INVALIDARG);
}

TEST_F(Domains, LibraryEntryStatuses) {
  // RTLD_NOW resolves the library's functions at once, so an unresolved one shows here as a null
  // handle with a text from dlerror.
  void* lib = dlopen(tqtest::LibPath("acldomains").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Entry = TQSTATUS (*)(const GUID&, const GUID&, void**);
  auto entry = reinterpret_cast<Entry>(dlsym(lib, "TQDllGetClassFactory"));
  ASSERT_NE(entry, nullptr);
  // Starts out non-null, to show that a refused class clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(entry(CLSID_PrincipalModule, IID_IClassFactory, &out), TQ_E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(entry(CLSID_ACLDomainMgr, IID_IClassFactory, nullptr), TQ_E_INVALIDARG);
  // The entry point must serve all three classes.
  for (const GUID* clsid : {&CLSID_ACLDomainMgr, &CLSID_ACLDomainForLogic, &CLSID_ACLDomainForGeneral}) {
    TQComPtr<IClassFactory> cf;
    ASSERT_EQ(entry(*clsid, IID_IClassFactory, cf.put_void()), TQ_S_OK);
    // The first argument asks for aggregation into an outer object, which these factories refuse.
    EXPECT_EQ(cf->CreateInstance(env_.General(), IID_ITQModule, &out), TQ_E_INVALIDARG);
  }
  // Each factory is released at the end of its round, since cf lives inside the loop. A release
  // after dlclose could run code that is no longer loaded.
  dlclose(lib);
}

TEST_F(Domains, GeneralDomainStoresTheFormAsText) {
  ITQACLDomain* g = env_.General();
  TQComPtr<ITQACL> acl(Granting());
  ASSERT_EQ(g->AddACL("docs", 0, acl.get()), TQ_S_OK);
  TQComPtr<ITQGDSKey> key(env_.Key("ACL\\DB0\\docs"));
  ASSERT_NE(key.get(), nullptr);
  char text[4096] = {};
  TQULONG type = 0, size = sizeof text;
  // size goes in as the buffer's capacity and comes back as the length of the value, its NUL
  // included.
  ASSERT_EQ(key->GetValue("DataString", &type, reinterpret_cast<unsigned char*>(text), &size), TQ_S_OK);
  key.reset();
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(std::string(text).substr(0, 8), "22ABCDAB");
  // Each byte of the form becomes two upper-case hexadecimal digits: a form of 100 bytes gives 200
  // characters and, with the NUL, a value of size 201.
  EXPECT_EQ(std::strlen(text), 2 * FormSize(acl.get()));
  EXPECT_EQ(size, std::strlen(text) + 1);
  EXPECT_EQ(std::string(text).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  acl.reset();

  TQComPtr<ITQACL> back;
  ASSERT_EQ(g->GetACL("docs", 0, back.put()), TQ_S_OK);
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(Ask(back.get()), 1u);
  back.reset();
  // Storing again replaces the list.
  TQComPtr<ITQACL> other;
  ASSERT_EQ(env_.ACLs()->CreateACL(0, other.put()), TQ_S_OK);
  // This list revokes what the first one granted, so the answer of 2 below shows that it replaced
  // the first and was not merged with it.
  ASSERT_EQ(other->RevokePermission(alice_.get(), "READ"), TQ_S_OK);
  ASSERT_EQ(g->AddACL("docs", 0, other.get()), TQ_S_OK);
  other.reset();
  ASSERT_EQ(g->GetACL("docs", 0, back.put()), TQ_S_OK);
  EXPECT_EQ(Ask(back.get()), 2u);
  back.reset();

  // Never stored: the store's status for the missing key.  A stored key
  // whose value is a number: 0 and no list.
  // Stale out-pointers, so that the clearing shows.
  ITQACL* stale = reinterpret_cast<ITQACL*>(1);
  TQSTATUS st = g->GetACL("never", 0, &stale);
  EXPECT_NE(st, TQ_S_OK);
  EXPECT_NE(st, TQ_E_INVALIDARG);
  EXPECT_EQ(stale, nullptr);
  ASSERT_TRUE(env_.SetDword("ACL\\DB0\\numeric", "DataString", 7));
  stale = reinterpret_cast<ITQACL*>(1);
  EXPECT_EQ(g->GetACL("numeric", 0, &stale), TQ_S_OK);
  EXPECT_EQ(stale, nullptr);
  // Text that is no list is refused by the reader.
  ASSERT_TRUE(env_.SetString("ACL\\DB0\\garbled", "DataString", "22ABCDZZ"));
  // The text starts like a real list, but "ZZ" is not hexadecimal. In contrast to the numeric
  // value above, this is an error and not a success without a list.
  EXPECT_EQ(g->GetACL("garbled", 0, back.put()), TQ_E_FAIL);
  EXPECT_EQ(back.get(), nullptr);

  // A form of no bytes stores nothing.
  TQComPtr<EmptyFormACL> empty(new EmptyFormACL());
  // The success status does not promise a stored list; the key is checked for that reason.
  EXPECT_EQ(g->AddACL("nothing", 0, empty.get()), TQ_S_OK);
  empty.reset();
  EXPECT_FALSE(env_.HasKey("ACL\\DB0\\nothing"));

  ASSERT_EQ(g->RemoveACL("docs", 0), TQ_S_OK);
  EXPECT_FALSE(env_.HasKey("ACL\\DB0\\docs"));
  EXPECT_NE(g->GetACL("docs", 0, back.put()), TQ_S_OK);
}

TEST_F(Domains, GeneralNamesAreOneKeyBelowTheDomain) {
  ITQACLDomain* g = env_.General();
  TQComPtr<ITQACL> acl(Granting());
  // A long name that the store can hold.
  std::string longName(180, 'n');
  // The key's path in front of the name also counts towards the store's limit, and with 180
  // characters there is room for both.
  ASSERT_EQ(g->AddACL(longName.c_str(), 0, acl.get()), TQ_S_OK);
  TQComPtr<ITQACL> back;
  ASSERT_EQ(g->GetACL(longName.c_str(), 0, back.put()), TQ_S_OK);
  ASSERT_NE(back.get(), nullptr);
  back.reset();
  // 503 characters reach the store (which holds paths of 256 characters
  // only); 504 are refused before it.
  std::string n503(503, 'm'), n504(504, 'm');
  // Output printed during the 503-character call is captured and dropped. The second capture,
  // around the 504-character calls, must be empty.
  testing::internal::CaptureStdout();
  TQSTATUS st503 = g->AddACL(n503.c_str(), 0, acl.get());
  testing::internal::GetCapturedStdout();
  // Not TQ_E_INVALIDARG, which is the domain's own refusal: 503 characters pass its length check.
  EXPECT_NE(st503, TQ_E_INVALIDARG);
  EXPECT_NE(st503, TQ_S_OK);  // the store's own limit
  testing::internal::CaptureStdout();
  EXPECT_EQ(g->AddACL(n504.c_str(), 0, acl.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(g->GetACL(n504.c_str(), 0, back.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(g->RemoveACL(n504.c_str(), 0), TQ_E_INVALIDARG);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Names holding '\' and the empty name never reach other keys.
  ASSERT_EQ(g->AddACL("keep", 0, acl.get()), TQ_S_OK);
  // A separator inside the name, one at its start, a climb towards another part of the store, and
  // the empty name, which would leave just the domain's own path. "keep" is stored beforehand so
  // that a removal by way of "\keep" would be noticed.
  for (const char* bad : {"a\\b", "\\keep", "..\\..\\Principal", ""}) {
    EXPECT_EQ(g->AddACL(bad, 0, acl.get()), TQ_E_INVALIDARG) << bad;
    EXPECT_EQ(g->GetACL(bad, 0, back.put()), TQ_E_INVALIDARG) << bad;
    EXPECT_EQ(g->RemoveACL(bad, 0), TQ_E_INVALIDARG) << bad;
  }
  EXPECT_FALSE(env_.HasKey("ACL\\DB0\\a"));
  EXPECT_TRUE(env_.HasKey("ACL\\DB0\\keep"));
  // Removing the empty name must not have taken the domain's own key away.
  EXPECT_TRUE(env_.HasKey("ACL\\DB0"));
  EXPECT_EQ(g->AddACL(nullptr, 0, acl.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(g->AddACL("x", 0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(g->RemoveACL(nullptr, 0), TQ_E_INVALIDARG);
}

TEST_F(Domains, GeneralEnumerationByPrefix) {
  ITQACLDomain* g = env_.General();
  TQComPtr<ITQACL> acl(Granting());
  // "Avocado" differs from the prefix "a" in case alone and must be left out: the comparison is
  // case-sensitive.
  for (const char* n : {"alpha", "apple", "beta", "Avocado"}) ASSERT_EQ(g->AddACL(n, 0, acl.get()), TQ_S_OK);
  acl.reset();
  // A raw pointer, because Names takes over each enumerator; it must do so before the next EnumACL
  // overwrites en.
  ITQEnumObject* en = nullptr;
  ASSERT_EQ(g->EnumACL("a", 0, 0, &en), TQ_S_OK);
  EXPECT_EQ(Names(en), (std::vector<std::string>{"alpha", "apple"}));
  const std::vector<std::string> all{"Avocado", "alpha", "apple", "beta"};
  // A null prefix and an empty one both list everything.
  ASSERT_EQ(g->EnumACL(nullptr, 0, 0, &en), TQ_S_OK);
  EXPECT_EQ(Names(en), all);
  ASSERT_EQ(g->EnumACL("", 0, 0, &en), TQ_S_OK);
  EXPECT_EQ(Names(en), all);
  // A prefix without a match gives an empty enumeration with success, not an error.
  ASSERT_EQ(g->EnumACL("zz", 0, 0, &en), TQ_S_OK);
  EXPECT_TRUE(Names(en).empty());
  EXPECT_EQ(g->EnumACL(nullptr, 0, 0, nullptr), TQ_E_INVALIDARG);
}

TEST_F(Domains, LogicDomainKeepsOneListPerClass) {
  ITQACLDomain* l = env_.Logic();
  // The registered names of the classes.
  ASSERT_TRUE(env_.SetString("NameTrans", "LogicOne", kLogicOne, true));
  ASSERT_TRUE(env_.SetString("NameTrans", "LogicTwo", kLogicTwo, true));
  TQComPtr<ITQACL> acl(Granting("WRITE"));
  // By registered name and by identifier text.
  ASSERT_EQ(l->AddACL("LogicOne", 0, acl.get()), TQ_S_OK);
  TQComPtr<ITQACL> back;
  // The list was added under the registered name and is read by identifier text, so both must lead
  // to the same class.
  ASSERT_EQ(l->GetACL(kLogicOne, 0, back.put()), TQ_S_OK);
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(Ask(back.get(), "WRITE"), 1u);
  back.reset();

  // Value 310: an odd number refuses the list when asked with flags 1.
  struct Case {
    const char* value;
    TQULONG flags;
    // Whether GetACL is expected to return the list.
    bool given;
  };
  // 3 is odd and refused with flags 1, but given with flags 0, so both conditions are needed. 4
  // and 0 are even and pass. "17 apps" is refused like 17, so the leading number counts and the
  // text after it does not.
  for (const Case& c : {Case{"3", 1, false}, Case{"3", 0, true}, Case{"4", 1, true}, Case{"17 apps", 1, false},
                        Case{"0", 1, true}}) {
    ASSERT_EQ(WriteData(kLogicOne, 310, c.value), TQ_S_OK);
    ITQACL* const stale = reinterpret_cast<ITQACL*>(1);
    ITQACL* got = stale;
    TQSTATUS st = l->GetACL("LogicOne", c.flags, &got);
    // Takes ownership just when GetACL has written the pointer. If it were still the stale value
    // 1, releasing it would access an invalid address.
    TQComPtr<ITQACL> held(got != stale ? got : nullptr);
    EXPECT_EQ(st, c.given ? TQ_S_OK : TQ_E_FAIL) << c.value << " flags " << c.flags;
    EXPECT_EQ(got != nullptr, c.given) << c.value;
  }

  // A class without a list: the binder's status.
  // A stale out-pointer, so that the clearing shows.
  ITQACL* stale = reinterpret_cast<ITQACL*>(1);
  TQSTATUS st = l->GetACL("LogicTwo", 0, &stale);
  EXPECT_NE(st, TQ_S_OK);
  EXPECT_EQ(stale, nullptr);
  // An unknown name: TQGetAppLogicGUID's status.
  EXPECT_NE(l->GetACL("NoSuchClass", 0, back.put()), TQ_S_OK);
  EXPECT_NE(l->AddACL("NoSuchClass", 0, acl.get()), TQ_S_OK);

  // Enumeration: only classes with a non-empty list, whatever stands
  // before them in the class registry.
  ASSERT_EQ(WriteData(kLogicEmpty, 300, ""), TQ_S_OK);
  ITQEnumObject* en = nullptr;
  ASSERT_EQ(l->EnumACL(nullptr, 0, 0, &en), TQ_S_OK);
  // The list was added as "LogicOne" but is listed under its identifier text.
  EXPECT_EQ(Names(en), (std::vector<std::string>{kLogicOne}));
  ASSERT_EQ(l->AddACL(kLogicTwo, 0, acl.get()), TQ_S_OK);
  // The prefix is matched against the identifier text, not against the registered name.
  ASSERT_EQ(l->EnumACL("{FFFF0002", 0, 0, &en), TQ_S_OK);
  EXPECT_EQ(Names(en), (std::vector<std::string>{kLogicTwo}));
  ASSERT_EQ(l->EnumACL("", 0, 0, &en), TQ_S_OK);
  EXPECT_EQ(Names(en), (std::vector<std::string>{kLogicOne, kLogicTwo}));

  ASSERT_EQ(l->RemoveACL("LogicOne", 0), TQ_S_OK);
  // Value 310 was last set to 0 and the flags are 0, so the refusal comes from the missing list
  // and not from the odd-number rule.
  EXPECT_NE(l->GetACL("LogicOne", 0, back.put()), TQ_S_OK);
  // The removal must leave the other class's list in place.
  ASSERT_EQ(l->EnumACL(nullptr, 0, 0, &en), TQ_S_OK);
  EXPECT_EQ(Names(en), (std::vector<std::string>{kLogicTwo}));
  EXPECT_EQ(l->AddACL(nullptr, 0, acl.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(l->RemoveACL(nullptr, 0), TQ_E_INVALIDARG);
}

}  // namespace
