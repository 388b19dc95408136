// The authenticator, the authorizor and credentials, loaded by class
// identifier into a bootstrapped context beside the principal, access-list
// and ACL domain modules: store users, the messages they log, authorization
// through a group, the credential's form and the forms it refuses, and the
// core functions that reach these modules through the context.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "securityenv.h"
#include "testsupport.h"
#include "tqbytes.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace {

using tqtest::NameOf;
using tqtest::Query;
using tqtest::SecurityEnv;
using Bytes = std::vector<unsigned char>;

constexpr char kGeneral[] = "orvane:acl,general";
// The texts of the messages of "tqsecurity".
constexpr char kBadPassword[] = "the password was not accepted";
// The texts are searched for inside the log. Those ending in a quote stop where the quoted name
// begins, so a test can match the prefix alone or append the name and the closing quote.
constexpr char kNoRoot[] = "No root group was found for principal domain";
constexpr char kNoPrincipal[] = "No principal \"";
constexpr char kNoACLDomain[] = "No ACL domain \"";

// Words in a form are stored most significant byte first, so 0x00010000 becomes 00 01 00 00.
void Put(Bytes& b, TQULONG v) { tqbytes::append32(&b, v); }
// The extra 1 copies the terminating zero, which marks the end of a text in a form. An empty text
// therefore takes one zero byte.
void PutText(Bytes& b, const std::string& s) { b.insert(b.end(), s.c_str(), s.c_str() + s.size() + 1); }
// Reads four bytes from any offset, aligned or not. The caller must know that at + 4 lies within
// b.
TQULONG Word(const Bytes& b, std::size_t at) { return tqbytes::get32(&b[at]); }

// Asks for the size first and marshals into a buffer of exactly that many bytes, so comparing two
// results compares both length and content.
Bytes FormOf(IUnknown* o) {
  TQComPtr<ITQMarshal> m(Query<ITQMarshal>(o));
  TQULONG n = 0;
  EXPECT_EQ(m->MarshalSize(&n), TQ_S_OK);
  Bytes b(n);
  EXPECT_EQ(m->Marshal(b.data()), TQ_S_OK);
  return b;
}

// b is a copy, so one form can be offered many times and the caller's bytes stay unchanged. The
// status is returned unchecked because many callers expect a refusal.
TQSTATUS Take(IUnknown* o, Bytes b) {
  TQComPtr<ITQMarshal> m(Query<ITQMarshal>(o));
  TQSTATUS st = m->Unmarshal(b.data(), static_cast<TQULONG>(b.size()));
  return st;
}

// Fixture with the group staff, alice as its member and bob in no group, all in the store. The
// difference between the two users is what the authorization tests measure.
class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests use these modules
    // without checking them again.
    ASSERT_TRUE(env_.Ok()) << env_.StartOutput();
    ASSERT_NE(env_.Authenticator(), nullptr) << env_.StartOutput();
    ASSERT_NE(env_.Authorizor(), nullptr);
    ASSERT_NE(env_.General(), nullptr);
    // The group is stored before alice, whose group list names it. Principal type 2 stands for a
    // group and 1 for a user.
    TQComPtr<ITQPrincipal> staff(env_.Store(2, "staff"));
    ASSERT_NE(staff.get(), nullptr);
    staff.reset();
    alice_.reset(env_.Store(1, "alice", {"staff"}, "alice-pw"));
    ASSERT_NE(alice_.get(), nullptr);
    bob_.reset(env_.Store(1, "bob", {}, "bob-pw"));
    ASSERT_NE(bob_.get(), nullptr);
  }
  void TearDown() override {
    alice_.reset();
    bob_.reset();
  }

  // Authenticates and keeps standard output (the log without an event log).
  TQSTATUS Login(const char* domain, const char* user, const char* password, ITQCred** cred, std::string* log,
                 TQULONG flags = 0) {
    // The capture must be closed by GetCapturedStdout before another one starts, so nothing
    // between the two may return early.
    testing::internal::CaptureStdout();
    // A null password is passed on as a null pointer with length 0. The local string gives
    // Authenticate writable memory that lives through the call.
    std::string pw = password != nullptr ? password : "";
    TQSTATUS st = env_.Authenticator()->Authenticate(
        domain, flags, 0, user, password != nullptr ? reinterpret_cast<unsigned char*>(pw.data()) : nullptr,
        static_cast<TQULONG>(pw.size()), cred);
    *log = testing::internal::GetCapturedStdout();
    return st;
  }
  // The caller owns the returned reference and should hold it in a TQComPtr. A failed login is
  // recorded without stopping the test, so the result can be null.
  ITQCred* Alice() {
    ITQCred* c = nullptr;
    std::string log;
    EXPECT_EQ(Login("DB0", "alice", "alice-pw", &c, &log), TQ_S_OK) << log;
    return c;
  }
  // The authenticator object is also the credential factory, so the credential comes from the
  // module under test. The caller owns the result.
  ITQCred* Empty() {
    TQComPtr<ITQCredFactory> f(Query<ITQCredFactory>(env_.Authenticator()));
    ITQCred* c = nullptr;
    EXPECT_EQ(f->CreateCred(0, &c), TQ_S_OK);
    return c;
  }
  // A list in the general domain granting "READ" to the group staff.
  void StoreReports() {
    TQComPtr<ITQACL> acl;
    ASSERT_EQ(env_.ACLs()->CreateACL(0, acl.put()), TQ_S_OK);
    // This principal is made for the grant without storing it again, since SetUp has already put
    // staff in the store.
    TQComPtr<ITQPrincipal> staff(env_.MakePrincipal(2, "staff"));
    ASSERT_EQ(acl->GrantPermission(staff.get(), "READ"), TQ_S_OK);
    staff.reset();
    ASSERT_EQ(env_.General()->AddACL("reports", 0, acl.get()), TQ_S_OK);
  }

  // Declared first and so destroyed last, after the principals below have let go of what they
  // hold.
  SecurityEnv env_;
  TQComPtr<ITQPrincipal> alice_;
  TQComPtr<ITQPrincipal> bob_;
};

TEST_F(Security, ModulesServeTheirFacesAndRegisterInTheContext) {
  ITQAuthenticator* au = env_.Authenticator();
  for (const GUID* iid :
       {&IID_IUnknown, &IID_ITQObject, &IID_ITQModule, &IID_ITQAuthenticator, &IID_ITQCredFactory}) {
    TQComPtr<IUnknown> face;
    ASSERT_EQ(au->QueryInterface(*iid, face.put_void()), TQ_S_OK);
  }
  void* p = nullptr;
  // Authenticator and authorizor are separate objects: neither answers for the other's interface.
  EXPECT_EQ(au->QueryInterface(IID_ITQAuthorizor, &p), TQ_E_NOIFACE_ALT);
  // The interface is one the module has, so the refusal comes from the null out-pointer.
  EXPECT_EQ(au->QueryInterface(IID_ITQModule, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(env_.Authorizor()->QueryInterface(IID_ITQCredFactory, &p), TQ_E_NOIFACE_ALT);

  TQComPtr<ITQAuthenticator> a;
  ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQAuthenticator", a.put()), TQ_S_OK);
  // The same address shows that the context hands out the registered instance and does not make a
  // new one.
  EXPECT_EQ(a.get(), au);
  a.reset();
  TQComPtr<ITQCredFactory> f;
  ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQCredFactory", f.put()), TQ_S_OK);
  f.reset();
  TQComPtr<ITQAuthorizor> z;
  ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQAuthorizor", z.put()), TQ_S_OK);
  EXPECT_EQ(z.get(), env_.Authorizor());
}

// Goes through the library's entry point to make modules that were not given a context, and checks
// what they can still do.
TEST_F(Security, LibraryEntryAndUninitialisedModules) {
  void* lib = dlopen(tqtest::LibPath("securemod").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Entry = TQSTATUS (*)(const GUID&, const GUID&, void**);
  auto entry = reinterpret_cast<Entry>(dlsym(lib, "TQDllGetClassFactory"));
  ASSERT_NE(entry, nullptr);
  void* out = reinterpret_cast<void*>(1);
  // A class this library does not serve is refused, and the out-pointer, set to 1 beforehand, must
  // come back null.
  EXPECT_EQ(entry(CLSID_ACLDomainMgr, IID_IClassFactory, &out), TQ_E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(entry(CLSID_AuthenticatorModule, IID_IClassFactory, nullptr), TQ_E_INVALIDARG);
  TQComPtr<IClassFactory> cf;
  ASSERT_EQ(entry(CLSID_AuthenticatorModule, IID_IClassFactory, cf.put_void()), TQ_S_OK);
  // The first argument is the outer object for aggregation. Passing a live one shows that
  // aggregation is refused.
  EXPECT_EQ(cf->CreateInstance(env_.Authenticator(), IID_ITQModule, &out), TQ_E_INVALIDARG);
  TQComPtr<ITQAuthenticator> au;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQAuthenticator, au.put_void()), TQ_S_OK);
  cf.reset();
  unsigned char pw[] = "alice-pw";
  // A stale out-pointer, so that the clearing shows.
  ITQCred* stale = reinterpret_cast<ITQCred*>(1);
  // Name and password are right and 8 is the length of "alice-pw" without its terminator, so what
  // is missing is the context in which to look up the domain.
  EXPECT_EQ(au->Authenticate("DB0", 0, 0, "alice", pw, 8, &stale), TQ_E_INVALIDARG);
  EXPECT_EQ(stale, nullptr);
  // Without a context it still makes empty credentials.
  TQComPtr<ITQCredFactory> f = au.TryAs<ITQCredFactory>();
  TQComPtr<ITQCred> c;
  ASSERT_EQ(f->CreateCred(0, c.put()), TQ_S_OK);
  ASSERT_NE(c.get(), nullptr);
  c.reset();
  f.reset();
  au.reset();

  ASSERT_EQ(entry(CLSID_AuthorizorModule, IID_IClassFactory, cf.put_void()), TQ_S_OK);
  TQComPtr<ITQAuthorizor> az;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQAuthorizor, az.put_void()), TQ_S_OK);
  cf.reset();
  // Starts at a value other than 0, so that the clearing on failure shows.
  TQULONG r = 7;
  EXPECT_EQ(az->IsAuthorized(kGeneral, "reports", "READ", 0, 0, alice_.get(), nullptr, &r), TQ_E_FAIL);
  EXPECT_EQ(r, 0u);
  az.reset();
  // The objects made through the entry point were released above, because their code belongs to
  // the library and may be unloaded here.
  dlclose(lib);
}

// Runs a table of logins, checking for each row the status, the credential and the log together,
// then the argument checks that do not fit the table.
TEST_F(Security, AuthenticatesStoreUsersAndLogsWhatFailed) {
  struct Case {
    const char* what;
    const char* domain;
    const char* user;
    const char* password;
    TQULONG flags;
    bool ok;
    TQSTATUS status;  // 0: any failure
    const char* log;  // text the log must hold, or null for no log at all
  };
  // alice and bob are in DB0, so the rows with a null or empty domain succeed by falling back to
  // it. A group's name differs from an unknown one: it gives the missing interface status and logs
  // nothing.
  const std::vector<Case> cases = {
      {"right password", "DB0", "alice", "alice-pw", 0, true, TQ_S_OK, nullptr},
      {"default domain", nullptr, "bob", "bob-pw", 0, true, TQ_S_OK, nullptr},
      {"empty domain", "", "alice", "alice-pw", 0, true, TQ_S_OK, nullptr},
      {"wrong password", "DB0", "alice", "bob-pw", 0, false, TQ_E_FAIL, kBadPassword},
      {"no password", "DB0", "alice", nullptr, 0, false, TQ_E_FAIL, kBadPassword},
      {"unknown user", "DB0", "zed", "x", 0, false, 0, kNoPrincipal},
      {"a group's name", "DB0", "staff", "x", 0, false, TQ_E_NOIFACE_ALT, nullptr},
      {"flags 1", "DB0", "alice", "alice-pw", 1, false, TQ_E_INVALIDARG, nullptr},
      {"no user", "DB0", nullptr, "x", 0, false, TQ_E_INVALIDARG, nullptr},
      {"unknown domain", "NoSuchDomain", "alice", "alice-pw", 0, false, 0, kNoRoot},
      {"domain naming a deeper key", "DB0\\alice", "alice", "alice-pw", 0, false, TQ_E_INVALIDARG, kNoRoot},
  };
  for (const Case& c : cases) {
    // Address 1 is no object. A failed login has to replace it with null, which the check for null
    // below would otherwise catch.
    ITQCred* const stale = reinterpret_cast<ITQCred*>(1);
    ITQCred* cred = stale;
    std::string log;
    TQSTATUS st = Login(c.domain, c.user, c.password, &cred, &log, c.flags);
    // Takes over the reference only when Authenticate replaced the pointer, so the release at the
    // end of the turn cannot touch address 1.
    TQComPtr<ITQCred> held(cred != stale ? cred : nullptr);
    if (c.ok) {
      ASSERT_EQ(st, TQ_S_OK) << c.what << "\n" << log;
      ASSERT_NE(cred, nullptr) << c.what;
      TQComPtr<ITQPrincipal> p;
      ASSERT_EQ(cred->GetPrincipal("", 0, p.put()), TQ_S_OK);
      EXPECT_EQ(NameOf(p.get()), c.user) << c.what;
    } else {
      EXPECT_NE(st, TQ_S_OK) << c.what;
      // 0 asks for no particular code. The check above has already made sure that the login did
      // not succeed.
      if (c.status != 0) {
        EXPECT_EQ(st, c.status) << c.what;
      }
      EXPECT_EQ(cred, nullptr) << c.what;
    }
    if (c.log == nullptr) {
      // A null log text is a demand for silence, not a skipped check: a single logged character
      // fails the row.
      EXPECT_EQ(log, "") << c.what;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
    }
  }
  // The unknown domains were only looked at.
  EXPECT_FALSE(env_.HasKey("Principal\\NoSuchDomain"));
  // This is the path that the domain "DB0\alice" and the user alice would make when joined. A
  // refused login must not create it.
  EXPECT_FALSE(env_.HasKey("Principal\\DB0\\alice\\alice"));
  std::string log;
  // The login data are right, so the status comes from the missing place for the credential.
  EXPECT_EQ(Login("DB0", "alice", "alice-pw", nullptr, &log), TQ_E_INVALIDARG);

  ITQCred* out = reinterpret_cast<ITQCred*>(1);
  // Continuing a login fails even with a valid out-pointer, which is cleared. With a null
  // out-pointer the argument check answers instead.
  EXPECT_EQ(env_.Authenticator()->AuthenticateContinue(0, nullptr, 0, nullptr, &out), TQ_E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(env_.Authenticator()->AuthenticateContinue(0, nullptr, 0, nullptr, nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQCredFactory> f(Query<ITQCredFactory>(env_.Authenticator()));
  EXPECT_EQ(f->CreateCred(1, &out), TQ_E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(f->CreateCred(0, nullptr), TQ_E_INVALIDARG);
}

// The status tells whether the question could be answered and r holds the answer, so both are
// checked. r is set to 9 before several calls to show that it is overwritten.
TEST_F(Security, AuthorizesThroughAGroupOfTheGeneralDomain) {
  StoreReports();
  ITQAuthorizor* az = env_.Authorizor();
  TQULONG r = 9;
  // The list names staff and not alice, so a result of 1 has to come from her membership.
  ASSERT_EQ(az->IsAuthorized(kGeneral, "reports", "READ", 0, 0, alice_.get(), nullptr, &r), TQ_S_OK);
  EXPECT_EQ(r, 1u);  // through staff
  ASSERT_EQ(az->IsAuthorized(kGeneral, "reports", "READ", 0, 0, bob_.get(), nullptr, &r), TQ_S_OK);
  // bob has neither an entry nor a group in the list. That is still an answered question: the
  // status is success and the result is 4.
  EXPECT_EQ(r, 4u);
  // Other flags never ask the list.
  r = 9;
  // The same question with flags 0 gave 1 for alice, so the 0 here comes from the flags.
  ASSERT_EQ(az->IsAuthorized(kGeneral, "reports", "READ", 2, 0, alice_.get(), nullptr, &r), TQ_S_OK);
  EXPECT_EQ(r, 0u);
  // A stored key without a list: 0 and result 0.
  ASSERT_TRUE(env_.SetDword("ACL\\DB0\\numeric", "DataString", 1));
  r = 9;
  EXPECT_EQ(az->IsAuthorized(kGeneral, "numeric", "READ", 0, 0, alice_.get(), nullptr, &r), TQ_S_OK);
  EXPECT_EQ(r, 0u);
  // A name never stored: the store's failure.
  r = 9;
  // Unlike "numeric", this name has no key at all, and that is reported as a failure. The result
  // is cleared in both cases.
  EXPECT_NE(az->IsAuthorized(kGeneral, "never", "READ", 0, 0, alice_.get(), nullptr, &r), TQ_S_OK);
  EXPECT_EQ(r, 0u);

  // An ACL domain that is not registered: the manager's status, logged.
  testing::internal::CaptureStdout();
  r = 9;
  EXPECT_EQ(az->IsAuthorized("orvane:acl,none", "reports", "READ", 0, 0, alice_.get(), nullptr, &r), TQ_E_FAIL);
  EXPECT_EQ(r, 0u);
  char possible = 5;
  EXPECT_EQ(az->IsAuthorizationPossible("orvane:acl,none", "reports", "READ", 0, 0, nullptr, &possible),
            TQ_E_FAIL);
  EXPECT_EQ(possible, 0);
  std::string log = testing::internal::GetCapturedStdout();
  // With the name and closing quote appended, the search is for the whole text: No ACL domain
  // "orvane:acl,none".
  EXPECT_NE(log.find(std::string(kNoACLDomain) + "orvane:acl,none\""), std::string::npos) << log;

  // The answer is 1 although "ANYTHING" was not granted and the flags are 3. The list's presence
  // counts here, as the 0 for "numeric" below shows.
  ASSERT_EQ(az->IsAuthorizationPossible(kGeneral, "reports", "ANYTHING", 3, 0, nullptr, &possible), TQ_S_OK);
  EXPECT_EQ(possible, 1);
  ASSERT_EQ(az->IsAuthorizationPossible(kGeneral, "numeric", "READ", 0, 0, nullptr, &possible), TQ_S_OK);
  EXPECT_EQ(possible, 0);

  // One pointer is null in each call and the rest are valid, so each refusal belongs to that
  // argument.
  EXPECT_EQ(az->IsAuthorized(kGeneral, "reports", "READ", 0, 0, alice_.get(), nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(az->IsAuthorized(kGeneral, nullptr, "READ", 0, 0, alice_.get(), nullptr, &r), TQ_E_INVALIDARG);
  EXPECT_EQ(az->IsAuthorized(kGeneral, "reports", nullptr, 0, 0, alice_.get(), nullptr, &r), TQ_E_INVALIDARG);
  EXPECT_EQ(az->IsAuthorizationPossible(kGeneral, "reports", "READ", 0, 0, nullptr, nullptr), TQ_E_INVALIDARG);
}

TEST_F(Security, EmptyCredentialForm) {
  TQComPtr<ITQCred> c(Empty());
  // The smallest form, 30 bytes: 8 for the header, 1 for the empty name, 4 for the entry count,
  // then a flag, a size of 12 and those 12 bytes. Comparing with fixed bytes catches a change that
  // writer and reader made alike, which a round trip would miss.
  const Bytes golden = {0x5C, 0x5C, 0x5C, 0x5C, 0x00, 0x01, 0x00, 0x00,  // magic, version
                        0x00,                                            // no user name
                        0x00, 0x00, 0x00, 0x00,                          // no principal
                        0x01, 0x00, 0x00, 0x00, 0x0C,                    // associations, 12 bytes
                        0x00, 0xA0, 0xCA, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(FormOf(c.get()), golden);
  ITQPrincipal* p = reinterpret_cast<ITQPrincipal*>(1);
  // Having no principal is not an error: the call succeeds and sets the pointer to null.
  ASSERT_EQ(c->GetPrincipal(nullptr, 0, &p), TQ_S_OK);
  EXPECT_EQ(p, nullptr);
}

TEST_F(Security, AuthenticatedCredentialRoundTrip) {
  TQComPtr<ITQCred> c(Alice());
  ASSERT_NE(c.get(), nullptr);
  TQComPtr<ITQAssoc> assoc = c.TryAs<ITQAssoc>();
  // Set before the form is taken, so that the form carries an association as well as a principal.
  ASSERT_EQ(assoc->SetAssocData("friend", "principal", 0, bob_.get()), TQ_S_OK);
  const Bytes form = FormOf(c.get());
  const Bytes principalForm = FormOf(alice_.get());
  // magic, version, "alice", count 1, type 1, "DB0", 1, size, the form.
  ASSERT_GT(form.size(), 30u);
  EXPECT_EQ(Word(form, 0), 0x5C5C5C5Cu);
  EXPECT_EQ(Word(form, 4), 0x00010000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&form[8])), "alice");
  // "alice" starts at 8 and takes 6 bytes with its terminator, which puts the count at 14, the
  // type at 18 and the domain at 22. "DB0" takes 4 bytes, so the flag is at 26, the size at 27 and
  // the principal's own form at 31.
  EXPECT_EQ(Word(form, 14), 1u);
  EXPECT_EQ(Word(form, 18), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&form[22])), "DB0");
  EXPECT_EQ(form[26], 1);
  EXPECT_EQ(Word(form, 27), principalForm.size());
  EXPECT_EQ(Bytes(form.begin() + 31, form.begin() + 31 + principalForm.size()), principalForm);
  const std::size_t at = 31 + principalForm.size();
  EXPECT_EQ(form[at], 1);
  // The size counts what follows it: the whole form less the part before at, 1 flag byte and 4
  // size bytes.
  EXPECT_EQ(Word(form, at + 1), form.size() - at - 5);
  EXPECT_EQ(Word(form, at + 5), 0x00A0CA0Cu);

  TQComPtr<ITQCred> back(Empty());
  ASSERT_EQ(Take(back.get(), form), TQ_S_OK);
  TQComPtr<ITQPrincipal> p;
  ASSERT_EQ(back->GetPrincipal(nullptr, 0, p.put()), TQ_S_OK);
  ASSERT_NE(p.get(), nullptr);
  EXPECT_EQ(NameOf(p.get()), "alice");
  TQULONG type = 0;
  EXPECT_EQ(p->GetPrincipalType(&type), TQ_S_OK);
  EXPECT_EQ(type, 1u);
  p.reset();
  TQComPtr<ITQAssoc> backAssoc = back.TryAs<ITQAssoc>();
  char typeName[64] = {};
  EXPECT_EQ(backAssoc->GetAssocDataType("friend", 0, typeName, sizeof typeName), TQ_S_OK);
  EXPECT_STREQ(typeName, "principal");
  TQComPtr<ITQObject> data;
  EXPECT_EQ(backAssoc->GetAssocData("friend", 0, data.put()), TQ_S_OK);
  EXPECT_NE(data.get(), nullptr);
  data.reset();
  backAssoc.reset();
  // Writing the credential read back gives the same bytes, so nothing was lost or reordered on the
  // way.
  EXPECT_EQ(FormOf(back.get()), form);

  // At any address the same bytes.
  TQComPtr<ITQMarshal> m = c.TryAs<ITQMarshal>();
  for (std::size_t offset : {1u, 2u, 3u, 5u}) {
    // Eight spare bytes are enough for the largest offset, 5, and still leave 3 bytes of 0xEE
    // behind the form. The first of them shows a write past the end.
    Bytes raw(form.size() + 8, 0xEE);
    ASSERT_EQ(m->Marshal(raw.data() + offset), TQ_S_OK);
    EXPECT_EQ(Bytes(raw.begin() + offset, raw.begin() + offset + form.size()), form) << offset;
    EXPECT_EQ(raw[offset + form.size()], 0xEE);
  }
  // Through a buffer: room is checked.
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  // One byte larger than the form, so it fits exactly at offset 1 and is one byte short at offset
  // 2.
  ASSERT_EQ(buf->Alloc(static_cast<TQULONG>(form.size() + 1)), TQ_S_OK);
  ASSERT_EQ(m->MarshalBuffer(buf.get(), 1), TQ_S_OK);
  EXPECT_EQ(Bytes(buf->GetAddress() + 1, buf->GetAddress() + 1 + form.size()), form);
  EXPECT_EQ(m->MarshalBuffer(buf.get(), 2), TQ_E_BUFTOOSMALL);
  // An offset beyond the buffer's end must be refused as well, where subtracting it from the size
  // as an unsigned number would wrap to a huge room.
  EXPECT_EQ(m->MarshalBuffer(buf.get(), static_cast<TQULONG>(form.size() + 5)), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(m->MarshalBuffer(nullptr, 0), TQ_E_FAIL);
  TQComPtr<ITQCred> viaBuffer(Empty());
  TQComPtr<ITQMarshal> vm = viaBuffer.TryAs<ITQMarshal>();
  ASSERT_EQ(vm->UnmarshalBuffer(buf.get(), 1), TQ_S_OK);
  EXPECT_EQ(FormOf(viaBuffer.get()), form);
  // The offset equals the buffer's size, so no byte is left to read.
  EXPECT_EQ(vm->UnmarshalBuffer(buf.get(), static_cast<TQULONG>(form.size() + 1)), TQ_E_FAIL);
  EXPECT_EQ(vm->Unmarshal(nullptr, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(vm->Unmarshal(buf->GetAddress(), 0), TQ_E_INVALIDARG);
  EXPECT_EQ(vm->MarshalSize(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(vm->Marshal(nullptr), TQ_E_INVALIDARG);
}

TEST_F(Security, CredentialHoldsOnePrincipalForTheEmptyDomain) {
  TQComPtr<ITQCred> c(Alice());
  // A stale out-pointer, so that the clearing shows.
  ITQPrincipal* stale = reinterpret_cast<ITQPrincipal*>(1);
  // "DB0" is the domain alice belongs to, yet the credential refuses it: its single place is asked
  // for with a null or empty domain.
  EXPECT_EQ(c->GetPrincipal("DB0", 0, &stale), TQ_E_INVALIDARG);
  EXPECT_EQ(stale, nullptr);
  TQComPtr<ITQPrincipal> p;
  EXPECT_EQ(c->GetPrincipal(nullptr, 0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(c->AddPrincipal("DB0", bob_.get()), TQ_E_FAIL);
  EXPECT_EQ(c->RemovePrincipal("DB0", 0), TQ_E_FAIL);
  // Replaces alice without removing her first. The address check below shows that bob's own object
  // is held, not a copy.
  ASSERT_EQ(c->AddPrincipal("", bob_.get()), TQ_S_OK);
  ASSERT_EQ(c->GetPrincipal("", 0, p.put()), TQ_S_OK);
  EXPECT_EQ(p.get(), bob_.get());
  p.reset();
  // Null names the same place as the empty string, which the next call confirms by finding it
  // empty.
  ASSERT_EQ(c->RemovePrincipal(nullptr, 0), TQ_S_OK);
  ASSERT_EQ(c->GetPrincipal("", 0, p.put()), TQ_S_OK);
  EXPECT_EQ(p.get(), nullptr);
}

// Builds by hand a form with three principal entries, which this credential does not write itself.
// One principal and the associations behind the entries must still be read correctly.
TEST_F(Security, ExtraPrincipalEntriesArePassedOver) {
  // The form of a plain association list serves as the association part, since a credential uses
  // the same layout for it.
  TQComPtr<ITQAssoc> list(TQCreateAssoc());
  ASSERT_EQ(list->SetAssocData("k", "principal", 0, bob_.get()), TQ_S_OK);
  const Bytes listForm = FormOf(list.get());
  list.reset();
  // carol is not put in the store, so the principal has to come from the bytes of the form.
  TQComPtr<ITQPrincipal> unstored(env_.MakePrincipal(1, "carol"));
  const Bytes carol = FormOf(unstored.get());
  unstored.reset();
  Bytes f;
  Put(f, 0x5C5C5C5Cu);
  Put(f, 0x00010000u);
  PutText(f, "carol");
  // Announces three entries. Each has a type, a domain, a flag and, when the flag is 1, a size and
  // that many bytes.
  Put(f, 3);
  Put(f, 1);
  PutText(f, "DB0");
  f.push_back(1);
  Put(f, static_cast<TQULONG>(carol.size()));
  f.insert(f.end(), carol.begin(), carol.end());
  // The second entry has flag 0, so it ends there, with no size or bytes after it.
  Put(f, 2);
  PutText(f, "DB0");
  f.push_back(0);
  // The third entry has type 0 and an empty domain. Its 4 bytes are no principal form, so a reader
  // has to step over them by their size to find the association part.
  Put(f, 0);
  PutText(f, "");
  f.push_back(1);
  Put(f, 4);
  Put(f, 0xDEADBEEFu);
  f.push_back(1);
  Put(f, static_cast<TQULONG>(listForm.size()));
  f.insert(f.end(), listForm.begin(), listForm.end());
  TQComPtr<ITQCred> c(Empty());
  ASSERT_EQ(Take(c.get(), f), TQ_S_OK);
  TQComPtr<ITQPrincipal> p;
  ASSERT_EQ(c->GetPrincipal(nullptr, 0, p.put()), TQ_S_OK);
  ASSERT_NE(p.get(), nullptr);
  EXPECT_EQ(NameOf(p.get()), "carol");
  p.reset();
  TQComPtr<ITQAssoc> a = c.TryAs<ITQAssoc>();
  char typeName[32] = {};
  EXPECT_EQ(a->GetAssocDataType("k", 0, typeName, sizeof typeName), TQ_S_OK);
  EXPECT_STREQ(typeName, "principal");
  a.reset();
  Bytes again = FormOf(c.get());
  // "carol" is as long as "alice", so the count is again at offset 14.
  EXPECT_EQ(Word(again, 14), 1u);  // one principal from now on
}

// Offers many damaged forms to a credential that already holds a good one. Each must be refused
// with TQ_E_FAIL and leave no partial change behind.
TEST_F(Security, RefusedFormsLeaveTheCredentialAsItWas) {
  TQComPtr<ITQCred> source(Alice());
  TQComPtr<ITQAssoc> sa = source.TryAs<ITQAssoc>();
  ASSERT_EQ(sa->SetAssocData("friend", "principal", 0, bob_.get()), TQ_S_OK);
  sa.reset();
  const Bytes good = FormOf(source.get());
  source.reset();
  const Bytes principalForm = FormOf(alice_.get());
  // Both offsets follow from the layout with the name "alice" and the domain "DB0". Setting the
  // byte at sizeAt to 0x7F changes the top byte of the size, claiming about 2 GB.
  const std::size_t sizeAt = 27, assocAt = 31 + principalForm.size();

  struct Case {
    const char* what;
    std::function<Bytes()> make;
  };
  // Turns a small change into a maker of a whole form. The copy of good is taken when the case
  // runs, so no change leaks into the next case.
  auto edit = [&](std::function<void(Bytes&)> f) {
    return [&good, f] {
      Bytes b = good;
      f(b);
      return b;
    };
  };
  // Some rows damage the agreement between parts and not the layout. Byte 21 is the low byte of
  // the type word, so setting it to 2 announces a group around a user's form, and changing byte 31
  // + 12 leaves the entry naming DB0 around a form that no longer matches it.
  std::vector<Case> cases = {
      {"bad magic", edit([](Bytes& b) { b[0] = 0x5D; })},
      {"bad version", edit([](Bytes& b) { b[6] = 0x01; })},
      {"unterminated user name",
       [] {
         Bytes b;
         Put(b, 0x5C5C5C5Cu);
         Put(b, 0x00010000u);
         b.insert(b.end(), {'a', 'b', 'c'});
         return b;
       }},
      {"domain of 256 characters",
       [] {
         Bytes b;
         Put(b, 0x5C5C5C5Cu);
         Put(b, 0x00010000u);
         PutText(b, "x");
         Put(b, 1);
         Put(b, 1);
         PutText(b, std::string(256, 'd'));
         b.push_back(0);
         b.push_back(0);
         return b;
       }},
      {"principal size past the end", edit([&](Bytes& b) { b[sizeAt] = 0x7F; })},
      {"association size past the end", edit([&](Bytes& b) { b[assocAt + 1] = 0x7F; })},
      {"association size 0", edit([&](Bytes& b) {
         // Cuts the form right behind the association's size word and sets that word to 0, so size
         // and remaining bytes agree and the refusal is for the size 0 itself.
         b.resize(assocAt + 5);
         b[assocAt + 1] = b[assocAt + 2] = b[assocAt + 3] = b[assocAt + 4] = 0;
       })},
      {"garbled principal form", edit([&](Bytes& b) { b[31] ^= 0xFF; })},
      {"principal form of another domain", edit([&](Bytes& b) { b[31 + 12] = 'E'; })},
      {"principal form of another type", edit([&](Bytes& b) { b[21] = 2; })},
      {"garbled association form", edit([&](Bytes& b) { b[assocAt + 5] ^= 0xFF; })},
      {"principal of a domain no principal can have",
       [&] {
         // Keeps the first 22 bytes, up to and including the type word, then writes a domain with
         // a backslash. The flag 0 and the good association part leave the domain as the reason
         // for refusal.
         Bytes b(good.begin(), good.begin() + 22);
         PutText(b, "DB0\\x");
         b.push_back(0);
         b.insert(b.end(), good.begin() + assocAt, good.end());
         return b;
       }},
  };
  // Every cut of the form is refused too.
  for (std::size_t n = 1; n < good.size(); ++n) {
    cases.push_back({"cut", [&good, n] { return Bytes(good.begin(), good.begin() + n); }});
  }

  TQComPtr<ITQCred> target(Empty());
  // The target is filled first. Against an empty credential, a refusal that wiped the contents
  // would go unnoticed.
  ASSERT_EQ(Take(target.get(), good), TQ_S_OK);
  for (const Case& c : cases) {
    Bytes bad = c.make();
    EXPECT_EQ(Take(target.get(), bad), TQ_E_FAIL) << c.what << " (" << bad.size() << " bytes)";
    // Checked after each case, so a change is reported for the form that caused it and not for a
    // later one.
    EXPECT_EQ(FormOf(target.get()), good) << c.what;
  }
  // Taking a form of no principal leaves none.
  TQComPtr<ITQCred> empty(Empty());
  // In contrast to the refused forms, this one is valid, so it replaces the principal and the
  // associations.
  ASSERT_EQ(Take(target.get(), FormOf(empty.get())), TQ_S_OK);
  EXPECT_EQ(FormOf(target.get()), FormOf(empty.get()));
}

// Repeats the main questions through the core functions, which are given the context instead of a
// module.
TEST_F(Security, CoreFunctionsReachTheModules) {
  StoreReports();
  TQComPtr<ITQPrincipal> p;
  ASSERT_EQ(TQContextGetPrincipal(env_.Context(), "DB0", "alice", 0, p.put()), TQ_S_OK);
  EXPECT_EQ(NameOf(p.get()), "alice");
  p.reset();

  TQComPtr<ITQCred> cred;
  unsigned char pw[] = "alice-pw";
  ASSERT_EQ(TQContextAuthenticate(env_.Context(), "DB0", 0, 0, "alice", pw, 8, cred.put()), TQ_S_OK);
  TQULONG r = 0;
  // This function takes a credential, while TQIsAuthorized below takes the principal itself. The
  // results, 1 for alice and 4 for bob, match those of the authorizor asked directly.
  ASSERT_EQ(TQContextIsAuthorized(env_.Context(), kGeneral, "reports", "READ", 0, 0, cred.get(), nullptr, &r),
            TQ_S_OK);
  EXPECT_EQ(r, 1u);
  ASSERT_EQ(TQIsAuthorized(env_.Context(), kGeneral, "reports", "READ", 0, 0, bob_.get(), nullptr, &r), TQ_S_OK);
  EXPECT_EQ(r, 4u);
  TQComPtr<ITQCred> made;
  ASSERT_EQ(TQContextCreateCred(env_.Context(), 0, made.put()), TQ_S_OK);
  ASSERT_NE(made.get(), nullptr);
  made.reset();

  TQComPtr<ITQPrincipalMgr> mgr;
  ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQPrincipalMgr", mgr.put()), TQ_S_OK);
  TQComPtr<ITQPrincipal> acting;
  ASSERT_EQ(cred->GetPrincipal(nullptr, 0, acting.put()), TQ_S_OK);
  // Makes alice the acting principal of the context. The name and group questions below do not
  // name a principal, so their answers depend on this call.
  ASSERT_EQ(mgr->SetPrincipal(acting.get()), TQ_S_OK);
  char name[64] = {};
  EXPECT_EQ(TQGetPrincipalName(env_.Context(), name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "alice");
  char in = 0;
  EXPECT_EQ(TQIsPrincipalInGroup(env_.Context(), "staff", &in), TQ_S_OK);
  EXPECT_EQ(in, 1);
  ASSERT_EQ(mgr->SetPrincipal(bob_.get()), TQ_S_OK);
  in = 1;
  // The status is left unchecked. in was set to 1 before, so the 0 below shows that the answer was
  // written despite the failure.
  TQIsPrincipalInGroup(env_.Context(), "staff", &in);  // the store group answers a non-member with a failure
  EXPECT_EQ(in, 0);
  // Clears the acting principal, and the second call shows that clearing is accepted again when
  // repeated.
  ASSERT_EQ(mgr->SetPrincipal(nullptr), TQ_S_OK);
  ASSERT_EQ(mgr->SetPrincipal(nullptr), TQ_S_OK);
}

}  // namespace
