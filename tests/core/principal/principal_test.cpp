// The principal module loaded by class identifier into a bootstrapped
// context over a throw-away install root: domains, principals and their
// marshalled form, users and groups in the store, passwords and the
// per-thread principal stacks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "securityenv.h"
#include "tqadmin.h"
#include "testsupport.h"
#include "tqbuffer.h"
#include "tqhelpers.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace {

using tqtest::NameOf;
using tqtest::Query;
using tqtest::SecurityEnv;

std::string DomainOf(ITQPrincipal* p) {
  char b[512];
  return p->GetPrincipalDomain(b, sizeof b) == TQ_S_OK ? b : "<none>";
}
// The status is not looked at: t starts at 99, which is none of the types 0, 1 and 2, so a call
// that leaves it untouched shows up in the caller's comparison.
TQULONG TypeOf(ITQPrincipal* p) {
  TQULONG t = 99;
  p->GetPrincipalType(&t);
  return t;
}
// The object's reference count, read the only way the interface allows:
// by taking one more reference and giving it back by hand.
TQULONG Count(IUnknown* o) {
  o->AddRef();
  // Release returns what remains after the extra reference is gone, so the count includes the
  // caller's own pointer: a principal held by one TQComPtr alone gives 1.
  return o->Release();
}

using Bytes = std::vector<unsigned char>;
// Asks for the size first and then lets Marshal fill a vector of exactly that size. An empty
// result means that the object has no ITQMarshal or that MarshalSize failed; a real form has at
// least 17 bytes, so the two cannot be confused.
Bytes Marshalled(ITQPrincipal* p) {
  TQComPtr<ITQMarshal> m(Query<ITQMarshal>(p));
  Bytes out;
  TQULONG size = 0;
  if (m.get() == nullptr || m->MarshalSize(&size) != TQ_S_OK) return out;
  out.resize(size);
  m->Marshal(out.data());
  return out;
}

// Fixture shared by all tests here. Root, Make and Get hand out raw pointers that carry a
// reference, so a caller has to put each into a TQComPtr or release it. Add stores principals
// through Make and Root, and Get reads them back through a new root group.
class Principals : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on with
  // an environment that did not start; its start output is printed instead.
  void SetUp() override { ASSERT_TRUE(env_.Ok()) << env_.StartOutput(); }

  // Returns null when the call fails. The check is an EXPECT because the ASSERT macros return
  // without a value and so compile only in void functions.
  ITQPrincipalGroup* Root(const char* domain = "DB0") {
    ITQPrincipalGroup* g = nullptr;
    EXPECT_EQ(env_.Principals()->GetPrincipalGroup(domain, &g), TQ_S_OK);
    return g;
  }
  // A new principal of the type named by a marshalled form.
  ITQPrincipal* Make(TQULONG type, const char* domain, const char* name) {
    // The factory gives a principal without a name, and SetPrincipalName refuses to set one, so
    // domain, name and type all arrive through Unmarshal. That works once per object, as a
    // principal that already has a name rejects a further form.
    TQComPtr<ITQPrincipal> p;
    EXPECT_EQ(env_.Factory()->CreatePrincipal(domain, type, 0, p.put()), TQ_S_OK);
    // The type is a big-endian 32-bit number of which only the last byte is filled, so this helper
    // serves types up to 255.
    Bytes form = {0x11, 0xAB, 0xCA, 0xBC, 0, 1, 0, 0, 0, 0, 0, static_cast<unsigned char>(type)};
    // The added 1 copies the terminating NUL too, which the form needs as the end of each text:
    // "DB0" takes four bytes.
    form.insert(form.end(), domain, domain + std::strlen(domain) + 1);
    form.insert(form.end(), {0, 0, 0, 1});
    form.insert(form.end(), name, name + std::strlen(name) + 1);
    TQComPtr<ITQMarshal> m = p.TryAs<ITQMarshal>();
    EXPECT_EQ(m->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
    m.reset();
    // Hands the remaining reference to the caller instead of dropping it when p goes out of scope.
    return p.detach();
  }
  // Adds a principal to the domain's root (and to a group when given).
  void Add(const char* domain, TQULONG type, const char* name, ITQPrincipalGroup* group = nullptr) {
    // The principal goes into the domain's root first and only then, as the same object, into the
    // group. A group member therefore also has an entry directly below the domain, which the
    // enumeration and removal checks count on.
    TQComPtr<ITQPrincipal> p(Make(type, domain, name));
    TQComPtr<ITQPrincipalGroup> root(Root(domain));
    ASSERT_EQ(root->AddPrincipal(0, p.get()), TQ_S_OK);
    if (group != nullptr) {
      ASSERT_EQ(group->AddPrincipal(0, p.get()), TQ_S_OK);
    }
  }
  // Looks a principal up by name and returns the wanted interface with its own reference, since p
  // is released on return. A name that is not found gives null and no test failure, so callers
  // check the pointer themselves.
  template <class I = ITQPrincipal>
  I* Get(const char* name, const char* domain = "DB0") {
    TQComPtr<ITQPrincipalGroup> root(Root(domain));
    TQComPtr<ITQPrincipal> p;
    root->GetPrincipal(name, 0, p.put());
    root.reset();
    if (!p) return nullptr;
    I* i = Query<I>(p.get());
    return i;
  }
  // Collects names in the order the enumerator gives them. A refused enumeration yields the single
  // entry "<failed>", which keeps it apart from one that succeeds and selects nothing.
  std::vector<std::string> Names(ITQPrincipalGroup* g, TQULONG flags) {
    std::vector<std::string> out;
    TQComPtr<ITQEnumObject> e;
    if (g->EnumPrincipals(nullptr, flags, 0, e.put()) != TQ_S_OK || e.get() == nullptr) return {"<failed>"};
    TQComPtr<ITQObject> o;
    // The walk ends at the first status other than TQ_S_OK or at a null object. Both pointers are
    // emptied at the end of each round so that put() is handed an empty one.
    while (e->EnumNext(o.put()) == TQ_S_OK && o.get() != nullptr) {
      TQComPtr<ITQPrincipal> p = o.TryAs<ITQPrincipal>();
      out.push_back(NameOf(p.get()));
      p.reset();
      o.reset();
    }
    return out;
  }

  // Lives as long as the fixture object, which googletest creates anew for each test.
  SecurityEnv env_;
};

TEST_F(Principals, LoadedByClassIdentifierAndRegistered) {
  for (const char* name : {"IID_ITQModulePrincipal", "IID_ITQPrincipalFactory", "IID_ITQPrincipalMgr"}) {
    TQComPtr<ITQObject> o;
    EXPECT_EQ(env_.Context()->GetObject(name, 0, 0, 0, o.put(), nullptr), TQ_S_OK) << name;
  }
  // Later Init calls only count.
  TQComPtr<ITQObject> mgr1;
  // The manager is fetched before and after a second Init; the same pointer both times shows that
  // the repeated call did not replace the registered object.
  env_.Context()->GetObject("IID_ITQPrincipalMgr", 0, 0, 0, mgr1.put(), nullptr);
  EXPECT_EQ(env_.Principals()->Init(env_.Context()), TQ_S_OK);
  TQComPtr<ITQObject> mgr2;
  env_.Context()->GetObject("IID_ITQPrincipalMgr", 0, 0, 0, mgr2.put(), nullptr);
  EXPECT_EQ(mgr1.get(), mgr2.get());
  mgr1.reset();
  mgr2.reset();
  // Pairs with the extra Init above. The module still answers queries afterwards, so this Uninit
  // only takes back one count.
  EXPECT_EQ(env_.Principals()->Uninit(env_.Context()), TQ_S_OK);
  TQComPtr<ITQAdmin> admin(Query<ITQAdmin>(env_.Principals()));
  EXPECT_NE(admin.get(), nullptr);
  admin.reset();
  void* self = nullptr;
  EXPECT_EQ(env_.Principals()->QueryInterface(IID_ITQEventLogClient, &self), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(self, nullptr);
}

TEST_F(Principals, LibraryEntryStatuses) {
  // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here with a dlerror
  // text and not later in the middle of a call.
  void* lib = dlopen(tqtest::LibPath("principals").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Entry = TQSTATUS (*)(const GUID&, const GUID&, void**);
  auto entry = reinterpret_cast<Entry>(dlsym(lib, "TQDllGetClassFactory"));
  ASSERT_NE(entry, nullptr);
  // Starts as a non-null value so that the null found after the failed call proves that the entry
  // cleared it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(entry(CLSID_TQModuleGDS_Basic, IID_IClassFactory, &out), TQ_E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(entry(CLSID_PrincipalModule, IID_IClassFactory, nullptr), TQ_E_INVALIDARG);
  TQComPtr<IClassFactory> cf;
  ASSERT_EQ(entry(CLSID_PrincipalModule, IID_IClassFactory, cf.put_void()), TQ_S_OK);
  EXPECT_EQ(cf->QueryInterface(IID_ITQPrincipal, &out), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(cf->QueryInterface(IID_ITQObjectFactory, nullptr), TQ_E_INVALIDARG);
  // A non-null first argument asks for COM aggregation, which this factory refuses with
  // TQ_E_INVALIDARG; an interface the module does not have gives TQ_E_NOIFACE_ALT instead.
  EXPECT_EQ(cf->CreateInstance(env_.Principals(), IID_ITQModulePrincipal, &out), TQ_E_INVALIDARG);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQModulePrincipal, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQACL, &out), TQ_E_NOIFACE_ALT);
  // The factory's Release is code inside the library, so it has to run before dlclose can unmap
  // it.
  cf.reset();
  dlclose(lib);
}

TEST_F(Principals, DomainsAndRepositoryTypes) {
  // A null and an empty domain are "DB0".
  for (const char* d : {static_cast<const char*>(nullptr), ""}) {
    // A domain's root is itself a principal: a group (type 2) whose name and domain are both the
    // domain's name.
    TQComPtr<ITQPrincipalGroup> g;
    ASSERT_EQ(env_.Principals()->GetPrincipalGroup(d, g.put()), TQ_S_OK);
    TQComPtr<ITQPrincipal> p = g.TryAs<ITQPrincipal>();
    EXPECT_EQ(NameOf(p.get()), "DB0");
    EXPECT_EQ(DomainOf(p.get()), "DB0");
    EXPECT_EQ(TypeOf(p.get()), 2u);
  }
  EXPECT_TRUE(env_.HasKey("Principal\\DB0"));
  EXPECT_EQ(env_.Principals()->GetPrincipalGroup("DB0", nullptr), TQ_E_INVALIDARG);

  // Repository 5 is logged and taken as the store; 1 gives directory
  // objects, whose root has no connection without "Backend".
  ASSERT_TRUE(env_.SetDword("Principal\\Five", "Repository", 5));
  // The log goes to stdout, so the capture starts before the call that writes to it. googletest
  // allows one stdout capture at a time, so each one is fetched before the next begins.
  testing::internal::CaptureStdout();
  TQComPtr<ITQPrincipalGroup> five;
  ASSERT_EQ(env_.Principals()->GetPrincipalGroup("Five", five.put()), TQ_S_OK);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Repository value above 1"), std::string::npos) << log;
  EXPECT_EQ(five.TryAs<ITQObject>().get() != nullptr, true);
  void* inull = nullptr;
  // IID_INULL serves as a marker between the two classes of group: a directory group answers it, a
  // store group does not. The public group interface looks the same on both.
  EXPECT_NE(five->QueryInterface(IID_INULL, &inull), TQ_S_OK);  // a store group
  five.reset();

  ASSERT_TRUE(env_.SetDword("Principal\\Dir", "Repository", 1));
  testing::internal::CaptureStdout();
  TQComPtr<ITQPrincipalGroup> dir;
  ASSERT_EQ(env_.Principals()->GetPrincipalGroup("Dir", dir.put()), TQ_S_OK);
  TQComPtr<IUnknown> dirNull;
  ASSERT_EQ(dir->QueryInterface(IID_INULL, dirNull.put_void()), TQ_S_OK);  // a directory group
  dirNull.reset();
  TQComPtr<ITQPrincipal> p;
  EXPECT_EQ(dir->GetPrincipal("anyone", 0, p.put()), TQ_E_FAIL);
  EXPECT_EQ(p.get(), nullptr);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("No directory connection for user \"anonymous\" in principal domain \"Dir\""),
            std::string::npos)
      << log;
  dir.reset();

  // CreatePrincipal: the class by type and repository, no name until unpacked.
  TQComPtr<ITQPrincipal> u;
  ASSERT_EQ(env_.Factory()->CreatePrincipal("Dir", 1, 0, u.put()), TQ_S_OK);
  TQComPtr<ITQPrincipalUser> pu = u.TryAs<ITQPrincipalUser>();
  ASSERT_NE(pu.get(), nullptr);
  char buf[16];
  EXPECT_EQ(pu->GetAuthData(0, 0, buf, sizeof buf), TQ_E_FAIL);  // the directory holds passwords
  pu.reset();
  u.reset();
  ASSERT_EQ(env_.Factory()->CreatePrincipal("DB0", 1, 0, u.put()), TQ_S_OK);
  // Until a form is unpacked the principal has neither name nor domain, although "DB0" was passed
  // to the factory. All three getters fail, and the buffer ends up as an empty string, not stale
  // text.
  EXPECT_EQ(u->GetPrincipalName(buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(u->GetPrincipalDomain(buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(u->GetPrincipalId(buf, sizeof buf), TQ_E_FAIL);
  EXPECT_STREQ(buf, "");
  u.reset();
  // A type other than user or group does not fail: 7 becomes a plain principal of type 0 that
  // answers neither the user nor the group interface.
  ASSERT_EQ(env_.Factory()->CreatePrincipal("DB0", 7, 0, u.put()), TQ_S_OK);
  EXPECT_EQ(TypeOf(u.get()), 0u);
  EXPECT_EQ(u.TryAs<ITQPrincipalUser>().get(), nullptr);
  EXPECT_EQ(u.TryAs<ITQPrincipalGroup>().get(), nullptr);
  u.reset();
  EXPECT_EQ(env_.Factory()->CreatePrincipal("DB0", 1, 1, u.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(env_.Factory()->CreatePrincipal("DB0", 1, 0, nullptr), TQ_E_INVALIDARG);
}

// Each class of principal answers the interfaces of its kind with the
// pointer of that interface: a call through it reaches the class's own
// operation, and it leads back to the object's identity.
TEST_F(Principals, KindInterfacesAnswerForTheObject) {
  ASSERT_TRUE(env_.SetDword("Principal\\Dir", "Repository", 1));
  // Keeps what the "Dir" domain logs out of the test output; the text is fetched and dropped at
  // the end.
  testing::internal::CaptureStdout();
  struct Row {
    const char* domain;
    TQULONG type;
    TQSTATUS authData;  // GetAuthData with no buffer, for a user
    bool answersNull;   // IID_INULL: the identity, for a directory group
  };
  // The four rows are store user, directory user, store group and directory group. The status in
  // the group rows is only a filler, as GetAuthData is called for type 1 alone.
  for (const Row& r : {Row{"DB0", 1, TQ_E_INVALIDARG, false}, Row{"Dir", 1, TQ_E_FAIL, false},
                       Row{"DB0", 2, 0, false}, Row{"Dir", 2, 0, true}}) {
    SCOPED_TRACE(std::string(r.domain) + " type " + std::to_string(r.type));
    TQComPtr<ITQPrincipal> p;
    ASSERT_EQ(env_.Factory()->CreatePrincipal(r.domain, r.type, 0, p.put()), TQ_S_OK);
    // COM requires a query for IUnknown to return the same pointer on every interface of one
    // object, so this pointer stands for the object in the comparisons below.
    TQComPtr<IUnknown> identity = p.TryAs<IUnknown>();
    ASSERT_TRUE(identity);
    // Taken after identity was fetched, so that reference is already in it and only the ones kept
    // in answers add to the count: two for a user, one for a group.
    const TQULONG before = Count(p.get());
    std::vector<TQComPtr<IUnknown>> answers;
    if (r.type == 1) {
      TQComPtr<ITQPrincipalUser> user = p.TryAs<ITQPrincipalUser>();
      TQComPtr<ITQAuthenticator> auth = p.TryAs<ITQAuthenticator>();
      ASSERT_TRUE(user && auth);
      // The two user classes fail differently on a null buffer, TQ_E_INVALIDARG for the store and
      // TQ_E_FAIL for the directory, so the status tells which class's method the pointer reached.
      EXPECT_EQ(user->GetAuthData(0, 0, nullptr, 0), r.authData);
      EXPECT_EQ(auth->AuthenticateContinue(0, nullptr, 0, nullptr, nullptr), TQ_S_OK);
      EXPECT_FALSE(p.TryAs<ITQPrincipalGroup>());
      // The local pointers end with this block, so the vector takes references of its own to keep
      // the interfaces for the identity and count checks.
      answers = {TQComPtr<IUnknown>::share(user.get()), TQComPtr<IUnknown>::share(auth.get())};
    } else {
      TQComPtr<ITQPrincipalGroup> group = p.TryAs<ITQPrincipalGroup>();
      ASSERT_TRUE(group);
      char member = 9;
      EXPECT_EQ(group->HasPrincipal(0, nullptr, &member), TQ_E_INVALIDARG);
      EXPECT_FALSE(p.TryAs<ITQPrincipalUser>());
      answers = {TQComPtr<IUnknown>::share(group.get())};
    }
    TQComPtr<IUnknown> null;
    EXPECT_EQ(p->QueryInterface(IID_INULL, null.put_void()), r.answersNull ? TQ_S_OK : TQ_E_NOIFACE_ALT);
    if (r.answersNull) {
      EXPECT_EQ(null.get(), identity.get());
    }
    void* none = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(p->QueryInterface(IID_ITQLock, &none), TQ_E_NOIFACE_ALT);
    EXPECT_EQ(none, nullptr);
    for (auto& a : answers) {
      TQComPtr<IUnknown> back;
      ASSERT_EQ(a->QueryInterface(IID_IUnknown, back.put_void()), TQ_S_OK);
      EXPECT_EQ(back.get(), identity.get());
    }
    // For a directory group this pointer holds one more reference on the principal, which would
    // make the count below one too high.
    null.reset();
    EXPECT_EQ(Count(p.get()), before + answers.size()) << "each answer is one reference on the principal";
  }
  (void)testing::internal::GetCapturedStdout();
}

TEST_F(Principals, NamesThatCannotNameAKeyAreRefused) {
  // Names become parts of a store key path. A backslash would split one name into two keys, and a
  // name of 256 characters is too long; both are refused before anything is created.
  const std::string longName(256, 'n');
  ITQPrincipalGroup* g = nullptr;
  EXPECT_EQ(env_.Principals()->GetPrincipalGroup("a\\b", &g), TQ_E_INVALIDARG);
  EXPECT_EQ(env_.Principals()->GetPrincipalGroup(longName.c_str(), &g), TQ_E_INVALIDARG);
  EXPECT_EQ(g, nullptr);
  EXPECT_FALSE(env_.HasKey("Principal\\a"));
  ITQPrincipal* p = nullptr;
  EXPECT_EQ(env_.Factory()->CreatePrincipal("x\\y", 1, 0, &p), TQ_E_INVALIDARG);
  TQComPtr<ITQPrincipalGroup> root(Root());
  EXPECT_EQ(root->GetPrincipal("x\\y", 0, &p), TQ_E_INVALIDARG);
  EXPECT_EQ(root->GetPrincipal(longName.c_str(), 0, &p), TQ_E_INVALIDARG);
  EXPECT_EQ(root->RemovePrincipal("x\\y", 0), TQ_E_INVALIDARG);
  // Unmarshal accepts the name as it is. The refusal comes from the group operations, where the
  // name would be used as a key.
  TQComPtr<ITQPrincipal> bad(Make(1, "DB0", "x\\y"));
  EXPECT_EQ(root->AddPrincipal(0, bad.get()), TQ_E_INVALIDARG);
  char member = 9;
  EXPECT_EQ(root->HasPrincipal(0, bad.get(), &member), TQ_E_INVALIDARG);
  // The answer is cleared from 9 to 0 even though the call is refused, so a caller that overlooks
  // the status reads "not a member".
  EXPECT_EQ(member, 0);
  EXPECT_FALSE(env_.HasKey("Principal\\DB0\\x"));
}

TEST_F(Principals, MarshalledForms) {
  // A five-letter user of "DB0": 26 bytes, the same at an odd address.
  TQComPtr<ITQPrincipal> u(Make(1, "DB0", "alice"));
  // The layout is magic, version and type of 4 bytes each (12), "DB0" with its NUL (16), the
  // has-name flag (20) and "alice" with its NUL (26). Numbers are big-endian whatever the host.
  const Bytes golden = {0x11, 0xAB, 0xCA, 0xBC, 0, 1, 0, 0,   0,   0,   0,   1,   'D',
                        'B',  '0',  0,    0,    0, 0, 1, 'a', 'l', 'i', 'c', 'e', 0};
  EXPECT_EQ(Marshalled(u.get()), golden);
  TQComPtr<ITQMarshal> m = u.TryAs<ITQMarshal>();
  unsigned char area[40] = {};
  ASSERT_EQ(m->Marshal(area + 1), TQ_S_OK);
  EXPECT_EQ(Bytes(area + 1, area + 27), golden);
  // Unmarshal into a named principal changes nothing.
  Bytes other = golden;
  // Offset 20 is the first letter of the name, so a form that was wrongly taken would turn "alice"
  // into "blice".
  other[20] = 'b';
  EXPECT_EQ(m->Unmarshal(other.data(), static_cast<TQULONG>(other.size())), TQ_E_FAIL);
  EXPECT_EQ(NameOf(u.get()), "alice");
  EXPECT_EQ(m->MarshalSize(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(m->Unmarshal(nullptr, 26), TQ_E_INVALIDARG);
  m.reset();
  // Buffer copies are cut to size - 1.
  char b3[3], b5[5], b6[6], id[32];
  // A short buffer is no error: size 3 leaves room for two letters and the NUL, and the status is
  // still TQ_S_OK. A caller cannot tell from it that the name was cut. Size 0 is refused, as not
  // even the NUL fits.
  EXPECT_EQ(u->GetPrincipalName(b3, 3), TQ_S_OK);
  EXPECT_STREQ(b3, "al");
  EXPECT_EQ(u->GetPrincipalName(b5, 5), TQ_S_OK);
  EXPECT_STREQ(b5, "alic");
  EXPECT_EQ(u->GetPrincipalName(b6, 6), TQ_S_OK);
  EXPECT_STREQ(b6, "alice");
  EXPECT_EQ(u->GetPrincipalId(id, sizeof id), TQ_S_OK);
  EXPECT_STREQ(id, "DB0\\alice");
  EXPECT_EQ(u->GetPrincipalName(b6, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(u->SetPrincipalName("bob"), TQ_E_FAIL);
  u.reset();

  // Neither domain nor name: 17 bytes.
  TQComPtr<ITQPrincipal> plain;
  ASSERT_EQ(env_.Factory()->CreatePrincipal(nullptr, 0, 0, plain.put()), TQ_S_OK);
  // 12 bytes of header, one NUL for the empty domain and a 4-byte flag of zero, after which no
  // name follows.
  EXPECT_EQ(Marshalled(plain.get()), (Bytes{0x11, 0xAB, 0xCA, 0xBC, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Bad forms leave it as it was and nameless.
  TQComPtr<ITQMarshal> pm = plain.TryAs<ITQMarshal>();
  Bytes v2 = golden;
  // Bytes 4 to 7 hold the version, so this turns 0x00010000 into 0x00020000.
  v2[5] = 2;
  EXPECT_EQ(pm->Unmarshal(v2.data(), static_cast<TQULONG>(v2.size())), TQ_E_FAIL);
  // One byte short: the name's closing NUL falls outside the given length, and the form is refused
  // although the byte is there in memory.
  EXPECT_EQ(pm->Unmarshal(const_cast<unsigned char*>(golden.data()), 25), TQ_E_FAIL);
  // Both refused forms carried type 1, so type 0 shows that nothing is applied before the whole
  // form has been read.
  EXPECT_EQ(TypeOf(plain.get()), 0u);
  // The stored type replaces the object's.
  EXPECT_EQ(pm->Unmarshal(const_cast<unsigned char*>(golden.data()), 26), TQ_S_OK);
  EXPECT_EQ(TypeOf(plain.get()), 1u);
  EXPECT_EQ(NameOf(plain.get()), "alice");
}

TEST_F(Principals, UsersAndGroupsInTheStore) {
  Add("DB0", 1, "alice");
  Add("DB0", 1, "bob");
  Add("DB0", 2, "staff");
  TQComPtr<ITQPrincipalGroup> staff(Get<ITQPrincipalGroup>("staff"));
  ASSERT_NE(staff.get(), nullptr);
  // These two go below the domain and below "staff", which the listings and the removal at the end
  // depend on.
  Add("DB0", 1, "carol", staff.get());
  Add("DB0", 2, "sub", staff.get());
  // size goes in as the room for the value, four bytes for a dword.
  TQULONG type = 0, size = 4, vt = 0;
  TQComPtr<ITQGDSKey> k(env_.Key("Principal\\DB0\\alice"));
  ASSERT_EQ(k->GetValue("Type", &vt, reinterpret_cast<unsigned char*>(&type), &size), TQ_S_OK);
  EXPECT_EQ(type, 1u);
  k.reset();
  // A membership is a key below the group's own key, separate from the principal's key below the
  // domain.
  EXPECT_TRUE(env_.HasKey("Principal\\DB0\\staff\\carol"));

  // GetPrincipal on the root and on a group.
  TQComPtr<ITQPrincipal> p;
  TQComPtr<ITQPrincipalGroup> root(Root());
  ASSERT_EQ(root->GetPrincipal("staff", 0, p.put()), TQ_S_OK);
  EXPECT_NE(p.TryAs<ITQPrincipalGroup>().get(), nullptr);
  p.reset();
  ASSERT_EQ(staff->GetPrincipal("carol", 0, p.put()), TQ_S_OK);
  EXPECT_EQ(TypeOf(p.get()), 1u);
  EXPECT_EQ(DomainOf(p.get()), "DB0");
  p.reset();
  // A group looks only among its own members: "alice" exists in the domain but not in "staff".
  EXPECT_EQ(staff->GetPrincipal("alice", 0, p.put()), TQ_E_FAIL);
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_EQ(staff->GetPrincipal("carol", 1, p.put()), TQ_E_INVALIDARG);

  // Membership: by name within the domain, never across domains.
  TQComPtr<ITQPrincipal> carol(Make(1, "DB0", "carol"));
  TQComPtr<ITQPrincipal> carolElsewhere(Make(1, "Other", "carol"));
  TQComPtr<ITQPrincipal> alice(Make(1, "DB0", "alice"));
  char member = 9;
  EXPECT_EQ(staff->HasPrincipal(0, carol.get(), &member), TQ_S_OK);
  EXPECT_EQ(member, 1);
  // Two kinds of "no" differ in status: a principal of another domain gives TQ_S_OK with 0, while
  // a stranger from the same domain gives TQ_E_FAIL with 0. The member value is right in both
  // cases.
  EXPECT_EQ(staff->HasPrincipal(0, carolElsewhere.get(), &member), TQ_S_OK);
  EXPECT_EQ(member, 0);
  EXPECT_EQ(staff->HasPrincipal(0, alice.get(), &member), TQ_E_FAIL);  // the store's missing key
  EXPECT_EQ(member, 0);
  EXPECT_EQ(staff->HasPrincipal(1, carol.get(), &member), TQ_E_FAIL);
  EXPECT_EQ(staff->HasPrincipal(0, carol.get(), nullptr), TQ_E_INVALIDARG);
  // A group takes no principal of another domain.
  EXPECT_EQ(staff->AddPrincipal(0, carolElsewhere.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(root->AddPrincipal(1, carol.get()), TQ_E_FAIL);

  // Enumerations: flags select groups (4), users (8), both or nothing.
  EXPECT_EQ(Names(root.get(), 0), (std::vector<std::string>{"alice", "bob", "staff", "carol", "sub"}));
  EXPECT_EQ(Names(root.get(), 4), (std::vector<std::string>{"staff", "sub"}));
  EXPECT_EQ(Names(root.get(), 8), (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(Names(root.get(), 12), (std::vector<std::string>{"alice", "bob", "staff", "carol", "sub"}));
  // A flag that names neither groups nor users selects nothing, yet the enumeration succeeds;
  // otherwise the list would hold "<failed>".
  EXPECT_EQ(Names(root.get(), 1), (std::vector<std::string>{}));
  EXPECT_EQ(Names(staff.get(), 8), (std::vector<std::string>{"carol"}));
  EXPECT_EQ(Names(staff.get(), 0), (std::vector<std::string>{"carol", "sub"}));
  TQComPtr<ITQEnumObject> e;
  EXPECT_EQ(root->EnumPrincipals("x", 0, 0, e.put()), TQ_E_INVALIDARG);
  ASSERT_EQ(env_.Principals()->EnumPrincipalGroups("DB0", 0, 0, e.put()), TQ_S_OK);
  TQULONG n = 0;
  // The two are "staff" and "sub"; the domain's root group does not count itself.
  e->EnumCount(&n);
  EXPECT_EQ(n, 2u);
  e.reset();

  // Removing a membership keeps the principal; removing from the root drops it.
  EXPECT_EQ(staff->RemovePrincipal("carol", 0), TQ_S_OK);
  EXPECT_TRUE(env_.HasKey("Principal\\DB0\\carol"));
  EXPECT_EQ(root->RemovePrincipal("bob", 0), TQ_S_OK);
  EXPECT_FALSE(env_.HasKey("Principal\\DB0\\bob"));
}

TEST_F(Principals, AssociationsWrittenThroughToTheStore) {
  Add("DB0", 1, "alice");
  TQComPtr<ITQAssoc> a(Get<ITQAssoc>("alice"));
  ASSERT_NE(a.get(), nullptr);
  TQComPtr<ITQBuffer> text(TQCreateBufferFromString("Head of things"));
  ASSERT_EQ(a->SetAssocData("Descrip", "string", 0, text.get()), TQ_S_OK);
  // "Type" and "AuthData:n" never travel between associations and the store.
  TQComPtr<ITQBuffer> three(TQCreateBuffer());
  three->Alloc(4);
  // The bytes are the dword 2 on a little-endian host. Had the association reached the store, the
  // user's "Type" would have become that of a group, which the read of "Type" below would show.
  std::memcpy(three->GetAddress(), "\x02\x00\x00\x00", 4);
  // The call reports success although nothing is written to the store; the value only stays with
  // the object.
  EXPECT_EQ(a->SetAssocData("type", "dword", 0, three.get()), TQ_S_OK);
  TQComPtr<ITQBuffer> fake(TQCreateBufferFromString("plain"));
  EXPECT_EQ(a->SetAssocData("authdata:0", "string", 0, fake.get()), TQ_S_OK);
  // Other type names stay in memory.
  EXPECT_EQ(a->SetAssocData("Memo", "blob", 0, fake.get()), TQ_S_OK);
  a.reset();

  TQComPtr<ITQPrincipalUser> pu(Get<ITQPrincipalUser>("alice"));
  ASSERT_EQ(pu->SetAuthData(0, 0, "stored-hash"), TQ_S_OK);
  pu.reset();
  TQULONG type = 0, size = 4, vt = 0;
  TQComPtr<ITQGDSKey> k(env_.Key("Principal\\DB0\\alice"));
  ASSERT_EQ(k->GetValue("Type", &vt, reinterpret_cast<unsigned char*>(&type), &size), TQ_S_OK);
  EXPECT_EQ(type, 1u);
  char auth[64];
  // The size is the room in auth on entry, so it is set again before each read and never carried
  // over from the previous one.
  size = sizeof auth;
  ASSERT_EQ(k->GetValue("AuthData:0", &vt, reinterpret_cast<unsigned char*>(auth), &size), TQ_S_OK);
  EXPECT_STREQ(auth, "stored-hash");
  size = sizeof auth;
  EXPECT_NE(k->GetValue("Memo", &vt, reinterpret_cast<unsigned char*>(auth), &size), TQ_S_OK);
  k.reset();

  // A fresh object reads "Descrip" back from the store, never "AuthData:0".
  TQComPtr<ITQAssoc> fresh(Get<ITQAssoc>("alice"));
  TQComPtr<ITQObject> o;
  ASSERT_EQ(fresh->GetAssocData("Descrip", 0, o.put()), TQ_S_OK);
  TQComPtr<ITQBuffer> got = o.TryAs<ITQBuffer>();
  ASSERT_NE(got.get(), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(got->GetAddress()), "Head of things");
  got.reset();
  o.reset();
  // A missing association is reported as TQ_S_OK with a null object, so callers have to test the
  // pointer and not the status.
  EXPECT_EQ(fresh->GetAssocData("AuthData:0", 0, o.put()), TQ_S_OK);
  EXPECT_EQ(o.get(), nullptr);
  EXPECT_EQ(fresh->GetAssocData("TYPE", 0, o.put()), TQ_S_OK);
  EXPECT_EQ(o.get(), nullptr);
}

// The domain's root group is bound to the domain's own key: its holder
// must not reach the domain's settings through associations, nor a user's.
TEST_F(Principals, AssociationsNeverReachTheSettingsOfTheirKey) {
  TQComPtr<ITQPrincipal> stored(env_.Store(1, "alice", {}, "alice-pw"));
  ASSERT_NE(stored.get(), nullptr);
  stored.reset();
  TQComPtr<ITQBuffer> one(TQCreateBuffer());
  ASSERT_EQ(one->Alloc(4), TQ_S_OK);
  // Written as "Repository", this value of 1 would turn "DB0" into a directory domain, so a leak
  // would change how the whole domain is held.
  std::memcpy(one->GetAddress(), "\x01\x00\x00\x00", 4);
  TQComPtr<ITQBuffer> text(TQCreateBufferFromString("elsewhere"));
  // Settings in any case, and names a directory-held store would fold onto
  // them (blanks around or doubled, control and non-ASCII characters).
  struct Case {
    const char* name;
    ITQBuffer* data;
  };
  // The name with the control character is split into two literals because a hex escape takes
  // every hex digit that follows: written in one piece, the "e" of "end" would become part of the
  // escape.
  const Case cases[] = {{"Repository", one.get()},
                        {"REPOSITORY", one.get()},
                        {"backend", text.get()},
                        {"Backend", text.get()},
                        {"Type", one.get()},
                        {"AuthData:0", text.get()},
                        {"authdata:7", text.get()},
                        {"Backend ", text.get()},
                        {" Backend", text.get()},
                        {"Back  end", text.get()},
                        {"Back\x01"
                         "end",
                         text.get()},
                        {"Back\tend", text.get()},
                        {"Backend\xc2\xa0", text.get()}};
  // The root group is bound to the domain's key and "alice" to her own, so the same names are
  // tried against both.
  for (const char* who : {"root", "alice"}) {
    TQComPtr<ITQAssoc> a;
    if (std::strcmp(who, "root") == 0) {
      TQComPtr<ITQPrincipalGroup> root(Root());
      a = root.TryAs<ITQAssoc>();
    } else {
      a.reset(Get<ITQAssoc>("alice"));
    }
    ASSERT_NE(a.get(), nullptr);
    for (const Case& c : cases) {
      // Kept in memory, as every association is.
      EXPECT_EQ(a->SetAssocData(c.name, c.data == one.get() ? "dword" : "string", 0, c.data), TQ_S_OK)
          << who << c.name;
    }
  }
  // Nothing new reached either key.
  for (const char* path : {"Principal\\DB0", "Principal\\DB0\\alice"}) {
    TQComPtr<ITQGDSKey> k(env_.Key(path));
    ASSERT_NE(k.get(), nullptr);
    std::vector<std::string> names;
    char name[256];
    // Walks the values by index until the first failure. The name size is renewed each round
    // because the call takes it as the room in the buffer, and no data buffer is passed since only
    // the names matter.
    for (TQULONG i = 0;; ++i) {
      TQULONG n = sizeof name, type = 0, size = 0;
      if (k->EnumValues(i, name, &n, &type, nullptr, &size) != TQ_S_OK) break;
      names.push_back(name);
    }
    k.reset();
    if (std::strcmp(path, "Principal\\DB0") == 0) {
      // The domain's key must hold no value at all. The front() call is safe from an empty list
      // because googletest evaluates the message only when the check fails.
      EXPECT_TRUE(names.empty()) << names.front();
    } else {
      // Exactly the two values a stored user with a password has, in this order; any association
      // that slipped through would lengthen the list.
      EXPECT_EQ(names, (std::vector<std::string>{"Type", "AuthData:0"}));
    }
  }
  // The user still logs in with the right password, against the store.
  TQComPtr<ITQCred> cred;
  // A writable array, as the password is passed as a non-const pointer; sizeof counts the NUL, so
  // 9 minus 1 gives the 8 characters.
  char pw[] = "alice-pw";
  EXPECT_EQ(env_.Authenticator()->Authenticate("DB0", 0, 0, "alice", reinterpret_cast<unsigned char*>(pw),
                                               sizeof pw - 1, cred.put()),
            TQ_S_OK);
  ASSERT_NE(cred.get(), nullptr);
  cred.reset();
  // Nor are the domain's settings read back through a fresh root group.
  ASSERT_TRUE(env_.SetString("Principal\\DB0", "Backend", "real"));
  TQComPtr<ITQPrincipalGroup> root(Root());
  TQComPtr<ITQAssoc> a = root.TryAs<ITQAssoc>();
  root.reset();
  ITQObject* o = nullptr;
  EXPECT_EQ(a->GetAssocData("BACKEND", 0, &o), TQ_S_OK);
  EXPECT_EQ(o, nullptr);
}

TEST_F(Principals, PasswordChecks) {
  Add("DB0", 1, "u");
  TQComPtr<ITQPrincipalUser> pu(Get<ITQPrincipalUser>("u"));
  TQComPtr<ITQAuthenticator> au(Get<ITQAuthenticator>("u"));
  ASSERT_NE(pu.get(), nullptr);
  ASSERT_NE(au.get(), nullptr);
  char old[256], sha[256], longHash[256];
  // The older form uses the password as its own salt, so the same password gives the same text
  // each time, unlike TQCryptNew.
  ASSERT_NE(TQCrypt("secret1", "secret1", old, sizeof old), nullptr);
  ASSERT_NE(TQCryptNew("s3cret!", sha, sizeof sha), nullptr);
  // "$6$" is crypt's prefix for SHA-512 hashes.
  EXPECT_EQ(std::strncmp(sha, "$6$", 3), 0);
  char sha2[256];
  ASSERT_NE(TQCryptNew("s3cret!", sha2, sizeof sha2), nullptr);
  EXPECT_STRNE(sha, sha2);  // a fresh salt each time
  const std::string big(200, 'p');
  // If hashing and checking both stopped after 127 bytes, this prefix would pass for the whole
  // 200-byte password.
  std::string bigPrefix = big.substr(0, 127);
  ASSERT_NE(TQCryptNew(big.c_str(), longHash, sizeof longHash), nullptr);
  // The explicit length keeps the embedded NUL: 7 letters, the NUL and 4 more make 12 bytes. The
  // check ends at the NUL, so it matches the hash of "secret1".
  const std::string withNul("secret1\0junk", 12);

  struct Case {
    const char* what;
    const char* stored;  // null: no AuthData:0 value
    const std::string* password;
    std::string literal;
    TQULONG mode;
    bool ok;
  };
  // Presenting the stored hash itself must fail in both modes, or reading the store would be
  // enough to log in. "*0" is what crypt returns on failure, so a failed hash must not match a
  // stored "*0". An empty stored text accepts only an empty password.
  std::vector<Case> cases = {
      {"old self-salted hash", old, nullptr, "secret1", 0, true},
      {"salted SHA-512 hash", sha, nullptr, "s3cret!", 0, true},
      {"wrong password", sha, nullptr, "s3cret?", 0, false},
      {"old hash, wrong password", old, nullptr, "secret2", 0, false},
      {"the hash given in mode 0", sha, nullptr, sha, 0, false},
      {"the hash given in mode 1", sha, nullptr, sha, 1, false},
      {"old hash given in mode 1", old, nullptr, old, 1, false},
      {"a failed-hash token stored", "*0", nullptr, "*0", 0, false},
      {"password against an empty text", "", nullptr, "x", 0, false},
      {"password against an empty text, mode 1", "", nullptr, "x", 1, false},
      {"no password against an empty text", "", nullptr, "", 0, true},
      {"no password against a hash", sha, nullptr, "", 0, false},
      {"200 bytes", longHash, &big, "", 0, true},
      {"200-byte password's prefix", longHash, &bigPrefix, "", 0, false},
      {"ended at a NUL inside length", old, &withNul, "", 0, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(pu->SetAuthData(0, 0, c.stored), TQ_S_OK) << c.what;
    const std::string& pw = c.password != nullptr ? *c.password : c.literal;
    // An empty password goes in as a null pointer with length 0, the way a caller without a
    // password would pass it.
    unsigned char* bytes = pw.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(pw.data()));
    TQSTATUS st = au->Authenticate(nullptr, 0, c.mode, "u", bytes, static_cast<TQULONG>(pw.size()), nullptr);
    EXPECT_EQ(st == TQ_S_OK, c.ok) << c.what << " status " << std::hex << st;
    if (!c.ok) {
      EXPECT_EQ(st, TQ_E_FAIL) << c.what;
    }
  }
  // No stored value: the store's failure, even without a password.
  ASSERT_EQ(pu->SetAuthData(0, 0, nullptr), TQ_S_OK);
  EXPECT_NE(au->Authenticate(nullptr, 0, 0, "u", nullptr, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(au->Authenticate(nullptr, 1, 0, "u", nullptr, 0, nullptr), TQ_E_FAIL);
  EXPECT_EQ(au->Authenticate(nullptr, 0, 0, nullptr, nullptr, 0, nullptr), TQ_E_FAIL);
  char buf[8];
  EXPECT_EQ(pu->GetAuthData(0, 1, buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(pu->GetAuthData(0, 0, nullptr, 8), TQ_E_INVALIDARG);
}

class Stacks : public Principals {
 protected:
  void SetUp() override {
    Principals::SetUp();
    ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQPrincipalMgr", mgr_.put()), TQ_S_OK);
  }
  // Drops the manager while the base class's env_ is still alive, since env_ is destroyed only
  // after TearDown.
  void TearDown() override { mgr_.reset(); }
  TQComPtr<ITQPrincipalMgr> mgr_;
};

TEST_F(Stacks, PushAndPopPerThread) {
  TQComPtr<ITQPrincipal> a(Make(1, "DB0", "a"));
  TQComPtr<ITQPrincipal> b(Make(1, "DB0", "b"));
  // A stale out-pointer, so that the clearing shows.
  ITQPrincipal* stale = reinterpret_cast<ITQPrincipal*>(1);
  EXPECT_EQ(mgr_->GetPrincipal(&stale), TQ_E_FAIL);
  EXPECT_EQ(stale, nullptr);
  TQComPtr<ITQPrincipal> top;
  ASSERT_EQ(mgr_->SetPrincipal(a.get()), TQ_S_OK);
  // One reference is the test's pointer, the other belongs to the stack, which keeps what is
  // pushed.
  EXPECT_EQ(Count(a.get()), 2u);
  ASSERT_EQ(mgr_->SetPrincipal(b.get()), TQ_S_OK);
  ASSERT_EQ(mgr_->GetPrincipal(top.put()), TQ_S_OK);
  EXPECT_EQ(top.get(), b.get());
  // The test's pointer, the stack and top: GetPrincipal hands out a reference of its own and
  // leaves the entry on the stack.
  EXPECT_EQ(Count(b.get()), 3u);
  top.reset();
  // Another thread sees only its own stack.
  std::thread other([&] {
    TQComPtr<ITQPrincipal> t;
    EXPECT_EQ(mgr_->GetPrincipal(t.put()), TQ_E_FAIL);
    ASSERT_EQ(mgr_->SetPrincipal(a.get()), TQ_S_OK);
    ASSERT_EQ(mgr_->GetPrincipal(t.put()), TQ_S_OK);
    EXPECT_EQ(t.get(), a.get());
    t.reset();
    // A null argument pops the top entry, so this thread leaves its own stack empty and the main
    // thread's two entries alone.
    EXPECT_EQ(mgr_->SetPrincipal(nullptr), TQ_S_OK);
  });
  other.join();
  ASSERT_EQ(mgr_->GetPrincipal(top.put()), TQ_S_OK);
  EXPECT_EQ(top.get(), b.get());
  top.reset();
  EXPECT_EQ(mgr_->SetPrincipal(nullptr), TQ_S_OK);
  ASSERT_EQ(mgr_->GetPrincipal(top.put()), TQ_S_OK);
  EXPECT_EQ(top.get(), a.get());
  top.reset();
  EXPECT_EQ(mgr_->SetPrincipal(nullptr), TQ_S_OK);
  // Two pushes allow two pops; the third finds the stack empty and fails.
  EXPECT_EQ(mgr_->SetPrincipal(nullptr), TQ_E_FAIL);
  EXPECT_EQ(Count(a.get()), 1u);
  EXPECT_EQ(Count(b.get()), 1u);
  EXPECT_EQ(mgr_->GetPrincipal(nullptr), TQ_E_INVALIDARG);
  void* out = nullptr;
  // The manager uses other codes than the principals and the class factory, TQ_E_NOINTERFACE and
  // TQ_E_POINTER in place of TQ_E_NOIFACE_ALT and TQ_E_INVALIDARG, so callers that compare exact
  // codes must keep them apart.
  EXPECT_EQ(mgr_->QueryInterface(IID_ITQPrincipal, &out), TQ_E_NOINTERFACE);
  EXPECT_EQ(mgr_->QueryInterface(IID_ITQPrincipalMgr, nullptr), TQ_E_POINTER);
}

TEST_F(Stacks, ThreadEndReleasesWhatIsLeft) {
  // One principal of each type, 1, 2 and 0, so the release at thread end is checked for user,
  // group and plain principal.
  TQComPtr<ITQPrincipal> ps[3] = {TQComPtr<ITQPrincipal>(Make(1, "DB0", "a")),
                                  TQComPtr<ITQPrincipal>(Make(2, "DB0", "g")),
                                  TQComPtr<ITQPrincipal>(Make(0, "DB0", "p"))};
  std::thread t([&] {
    for (const auto& p : ps) ASSERT_EQ(mgr_->SetPrincipal(p.get()), TQ_S_OK);
  });
  // The thread ends with three entries still pushed. Counting only after join means its cleanup is
  // over; each count is then 1, the test's own pointer.
  t.join();
  for (const auto& p : ps) EXPECT_EQ(Count(p.get()), 1u);
}

}  // namespace
