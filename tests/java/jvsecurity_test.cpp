// The ACL, security and web-connector bridges through their entry stubs:
// the real access-list, principal, authenticator and authorizor modules
// loaded by class identifier into a context bootstrapped on a temporary
// store whose users carry salted SHA-512 hashes; the web connector loaded
// by class identifier beside the engine stand-in's services; and the
// length rule of every byte-array native of the principal and security
// bridges over recording objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes.h"
#include "java/acl/jvaccesslist_natives.h"
#include "java/hsapicli/jvwebconnector_natives.h"
#include "java/principal/jvprincipals_natives.h"
#include "java/security/jvsecuremod_natives.h"
#include "java/types/tqjvframe.h"
#include "javacall.h"
#include "javakit.h"
#include "programs/engine/engine.h"
#include "securityenv.h"
#include "tqbootstrap.h"
#include "tqbuffer.h"
#include "tqconn.h"
#include "tqeventlog.h"
#include "tqnotify.h"
#include "tqprot.h"
#include "tqsecurity.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using tqtest::Query;
using tqtest::SecurityEnv;

// The natives answer with a signed Java int, so the status is held as the same negative number for
// comparing with the result of Call.
constexpr std::int32_t kInvalidArg = static_cast<std::int32_t>(TQ_E_INVALIDARG);
constexpr char kGeneral[] = "orvane:acl,general";

constexpr const char* kACLModuleClass = "com/zivezevivi/acl/ACLModule";
constexpr const char* kAuthenticatorClass = "com/zivezevivi/security/AuthenticatorModule";
constexpr const char* kAuthorizorClass = "com/zivezevivi/security/AuthorizorModule";

constexpr const char kPermSig[] = "(Lcom/zivezevivi/principal/Principal;Ljava/lang/String;)I";
constexpr const char kCreateACLSig[] = "(I)Lcom/zivezevivi/acl/ACL;";
constexpr const char kSetObjectSig[] = "(Lcom/zivezevivi/types/COM;)I";
constexpr const char kGetObjectSig[] = "()Lcom/zivezevivi/types/COM;";
constexpr const char kEnumOfSig[] = "(Lcom/zivezevivi/principal/Principal;)Lcom/zivezevivi/types/COM;";
// The byte array and its length are separate arguments, [B and I, which is why a caller can pass a
// length that differs from the size of the array.
constexpr const char kAuthSig[] = "(Ljava/lang/String;IILjava/lang/String;[BI)Lcom/zivezevivi/security/Cred;";
constexpr const char kContinueSig[] = "(I[BILcom/zivezevivi/security/Cred;)Lcom/zivezevivi/security/Cred;";
constexpr const char kAuthorizedSig[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;IILcom/zivezevivi/principal/Principal;"
    "Lcom/zivezevivi/types/COM;)I";
constexpr const char kPossibleSig[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;IILcom/zivezevivi/types/COM;)I";
constexpr const char kNotifySig[] = "(Lcom/zivezevivi/types/COM;IIII)I";
constexpr const char kRecvSig[] = "(Lcom/zivezevivi/types/COM;IIILcom/zivezevivi/util/Buffer;I)I";

// A null C string stays a null Java string instead of reaching TQMakeJavaString.
Hjava_lang_String* J(const char* s) { return s != nullptr ? TQMakeJavaString(s) : nullptr; }
// The array has exactly the size of the string, without a terminating zero, so lengths in the
// tests can be counted from the literals.
HArrayOfByte* Bytes(const std::string& s) {
  return TQMakeJavaArrayOfByte(s.data(), static_cast<TQLONG>(s.size()));
}

// The interface I of the object a handle holds, with a reference.
template <class I>
tqjv::Ref<I> Native(HCOM* h) {
  // The pointer got from the query already carries a reference, which the Ref takes over and
  // releases. A temporary Ref lasts until the end of its full expression, long enough for a call
  // or comparison on the same statement.
  return tqjv::Ref<I>(static_cast<I*>(TQJavaGetInterface(h, I::tq_iid())));
}

// A marshalling object that records what reaches Unmarshal.
class RecordingMarshal : public TQObjectImpl<TQQI_ALT, ITQMarshal> {
 public:
  TQSTATUS MarshalSize(TQULONG* n) override {
    *n = 0;
    return TQ_S_OK;
  }
  TQSTATUS Marshal(unsigned char*) override { return TQ_E_FAIL; }
  // Keeps the pointer itself and not a copy of the bytes, so that a test can compare it with the
  // body of the Java array. It is only for comparing, as the array may be gone later.
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) override {
    ++calls;
    lastBytes = bytes;
    lastLength = length;
    return TQ_S_OK;
  }
  TQSTATUS MarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS UnmarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  int calls = 0;
  unsigned char* lastBytes = nullptr;
  TQULONG lastLength = 0;
};

// An empty credential.
class FakeCred : public TQObjectImpl<TQQI_ALT, ITQCred> {
 public:
  // Sets the out pointer to null before failing, so a caller that looks at it despite the status
  // finds no leftover value.
  TQSTATUS GetPrincipal(const char*, TQULONG, ITQPrincipal** out) override {
    *out = nullptr;
    return TQ_E_FAIL;
  }
  TQSTATUS AddPrincipal(const char*, ITQPrincipal*) override { return TQ_E_FAIL; }
  TQSTATUS RemovePrincipal(const char*, TQULONG) override { return TQ_E_FAIL; }
};

// An authenticator that records the bytes it is given and answers with a
// new empty credential.
class RecordingAuthenticator : public TQObjectImpl<TQQI_ALT, ITQAuthenticator> {
 public:
  // Both entry points go through Note and share one counter, so a test has to compare calls before
  // and after each native.
  TQSTATUS Authenticate(const char*, TQULONG, TQULONG, const char*, unsigned char* data, TQULONG length,
                        ITQCred** out) override {
    return Note(data, length, out);
  }
  TQSTATUS AuthenticateContinue(TQULONG, unsigned char* data, TQULONG length, ITQCred*, ITQCred** out) override {
    return Note(data, length, out);
  }
  int calls = 0;
  unsigned char* lastBytes = nullptr;
  TQULONG lastLength = 0;

 private:
  // The new credential is handed out without a further AddRef; whoever receives it has to release
  // it. As in RecordingMarshal, the data pointer is stored for comparison only.
  TQSTATUS Note(unsigned char* data, TQULONG length, ITQCred** out) {
    ++calls;
    lastBytes = data;
    lastLength = length;
    *out = new FakeCred;
    return TQ_S_OK;
  }
};

// A notification sink and a protocol handler that record their arguments.
class RecordingNotify : public TQObjectImpl<TQQI_STANDARD, ITQNotify> {
 public:
  // Returns 0x55, a value unlike the usual status, so that a test can tell that the answer came
  // from here and passed the bridge unchanged.
  TQSTATUS OnNotify(ITQObject* s, TQULONG c, std::uintptr_t x, std::uintptr_t y, std::uintptr_t z) override {
    // Held without a reference: the test keeps the source alive itself and only compares the
    // address.
    source = s;
    code = c;
    a = x;
    b = y;
    user = z;
    return 0x55u;
  }
  ITQObject* source = nullptr;
  TQULONG code = 0;
  std::uintptr_t a = 0, b = 0, user = 0;
};

class RecordingProt : public TQObjectImpl<TQQI_STANDARD, ITQProt> {
 public:
  // Answers 0x77 for the same reason that RecordingNotify answers 0x55. The last argument is not
  // recorded, so no test can check it here.
  TQSTATUS OnRecvBuffer(ITQConn* c, TQULONG f, TQULONG w1, TQULONG w2, ITQBuffer* body, TQULONG) override {
    ++calls;
    conn = c;
    flags = f;
    word1 = w1;
    word2 = w2;
    buffer = body;
    return 0x77u;
  }
  TQSTATUS SetRM(ITQObject*) override { return TQ_E_FAIL; }
  TQSTATUS GetRM(ITQObject** o) override {
    *o = nullptr;
    return TQ_E_FAIL;
  }
  TQSTATUS SetEventLog(ITQObject*) override { return TQ_E_FAIL; }
  TQSTATUS GetEventLog(ITQObject** o) override {
    *o = nullptr;
    return TQ_E_FAIL;
  }
  int calls = 0;
  ITQConn* conn = nullptr;
  TQULONG flags = 0, word1 = 0, word2 = 0;
  // Starts at an address no real buffer has, so a null seen after a call must have been passed in
  // and is not just the initial value.
  ITQBuffer* buffer = reinterpret_cast<ITQBuffer*>(1);
};

// Given to the environment at construction, so that the connector can later be loaded by its class
// identifier.
std::vector<tqtest::RegisteredClass> WebConnector() { return tqtest::ClassesOf({"webconnector"}); }

// The fixture for all the bridges. A test wraps native objects in Java handles with New, calls the
// natives through Call or Handle, and leaves the release of the handles to TearDown. The
// environment is declared first and so destroyed last, after the Java machine and the principals.
class Bridges : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT returns from SetUp at once. The framework then skips the test body but still
    // runs TearDown, which therefore has to cope with empty members.
    ASSERT_TRUE(env_.Ok()) << env_.StartOutput();
    ASSERT_NE(env_.Authenticator(), nullptr) << env_.StartOutput();
    ASSERT_NE(env_.Authorizor(), nullptr);
    ASSERT_NE(env_.General(), nullptr);
    // Static, so the tables are built once and stay valid until the process ends, whatever Declare
    // keeps of them.
    static const tqjv::NativeDecl acl[] = {TQJV_NATIVE_DECLS(JVACCESSLIST_NATIVES)};
    static const tqjv::NativeDecl security[] = {TQJV_NATIVE_DECLS(JVSECUREMOD_NATIVES)};
    static const tqjv::NativeDecl web[] = {TQJV_NATIVE_DECLS(JVWEBCONNECTOR_NATIVES)};
    static const tqjv::NativeDecl principals[] = {TQJV_NATIVE_DECLS(JVPRINCIPALS_NATIVES)};
    vm_.Declare(acl);
    vm_.Declare(security);
    vm_.Declare(web);
    vm_.Declare(principals);
    // The credential class derives from the COM class and has the same instance size, so pUnk lies
    // in the same place and an HCOM pointer can stand for either.
    ASSERT_NE(nmi::DefineClass(kJavaCredClass, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM)), nullptr);
    for (const char* lib : {"jvaccesslist", "jvsecuremod", "jvwebconnector", "jvprincipals"}) {
      ASSERT_TRUE(vm_.LoadLibrary(lib)) << lib;
    }
    // The group is stored before alice, who is made a member of it. Bob gets no group, which makes
    // him the counterpart in the checks of rights gained through staff.
    tqjv::Ref<ITQPrincipal> staff(env_.Store(TQPRINCIPAL_GROUP, "staff"));
    ASSERT_TRUE(staff);
    alice_.reset(env_.Store(TQPRINCIPAL_USER, "alice", {"staff"}, "alice-pw"));
    ASSERT_NE(alice_.get(), nullptr);
    bob_.reset(env_.Store(TQPRINCIPAL_USER, "bob", {}, "bob-pw"));
    ASSERT_NE(bob_.get(), nullptr);
  }
  void TearDown() override {
    // Clearing the slot takes the interface out of the handle, and held releases it at the end of
    // each pass. A handle listed twice does no harm, because its slot is already null the second
    // time, and handles made around null have nothing to release.
    for (HCOM* h : handles_) {
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
    }
    // Released here and not left to the destructors, because a derived TearDown may still
    // unregister services after this one returns.
    alice_.reset();
    bob_.reset();
  }

  // Lets null through unlisted, so it can wrap calls that are expected to fail, and TearDown never
  // has to unhand a null.
  HCOM* Keep(HCOM* h) {
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  // The handle needs a reference of its own: TearDown releases it separately from the smart
  // pointer that p usually comes from. A null p makes a handle that holds no object.
  HCOM* New(IUnknown* p, const char* cls = kTQJavaCOMClass) { return Keep(tqtest::NewCOM(p, cls)); }
  // The result is a Java int or an object pointer, depending on sig. The compiler does not match
  // the arguments against sig, so their number, order and types must be kept in step by hand.
  template <class... A>
  std::intptr_t Call(HCOM* h, const char* name, const char* sig, A... args) {
    return tqtest::JavaCalls::Java(h, name, sig, args...);
  }
  // Only for natives that return an object: the raw result is cast to a handle. A null result
  // stays null.
  template <class... A>
  HCOM* Handle(HCOM* h, const char* name, const char* sig, A... args) {
    return Keep(reinterpret_cast<HCOM*>(Call(h, name, sig, args...)));
  }
  // authenticate with standard output kept (the security module logs there
  // without an event log).
  HCOM* Login(const char* user, const std::string& password, std::string* log) {
    // Each login makes a new handle around the one shared authenticator.
    HCOM* auth = New(env_.Authenticator(), kAuthenticatorClass);
    // Captures cannot be nested, so a caller must not have one open. Nothing between here and
    // GetCapturedStdout may return early, or the output would stay redirected.
    testing::internal::CaptureStdout();
    HCOM* cred = Handle(auth, "authenticatenative", kAuthSig, J("DB0"), 0, 0, J(user), Bytes(password),
                        static_cast<std::int32_t>(password.size()));
    *log = testing::internal::GetCapturedStdout();
    return cred;
  }

  // Has to precede vm_ and the principals, as members are destroyed in reverse order and those go
  // first.
  SecurityEnv env_{WebConnector()};
  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
  std::vector<HCOM*> handles_;
  TQComPtr<ITQPrincipal> alice_;
  TQComPtr<ITQPrincipal> bob_;
};

// ---- libjvaccesslist --------------------------------------------------------

TEST_F(Bridges, ACLPermissionsThroughTheNatives) {
  // The permission answers in this test are 1 for granted, 2 for revoked, 4 for neither, and 0
  // when the list gives no answer. The later steps build on the entries left by the earlier ones,
  // so their order matters.
  HCOM* module = New(env_.ACLs(), kACLModuleClass);
  HCOM* acl = Handle(module, "createACLnative", kCreateACLSig, 0);
  ASSERT_NE(acl, nullptr);
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(acl)), kJavaACLClass);
  HCOM* alice = New(alice_.get());
  HCOM* bob = New(bob_.get());
  tqjv::Ref<ITQPrincipal> staffPrincipal(env_.MakePrincipal(TQPRINCIPAL_GROUP, "staff"));
  HCOM* staff = New(staffPrincipal.get());

  // A null principal is refused by the list: 0.
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, nullptr, J("READ")), 0);
  // A handle that holds no object counts as a null principal, just as a null handle does.
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, New(nullptr), J("READ")), 0);
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, alice, J("READ")), 4);
  EXPECT_EQ(Call(acl, "grantPermissionnative", kPermSig, alice, J("READ")), 0);
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, alice, J("READ")), 1);
  // A revocation cancels the grant; a second one records it.
  EXPECT_EQ(Call(acl, "revokePermissionnative", kPermSig, alice, J("READ")), 0);
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, alice, J("READ")), 4);
  EXPECT_EQ(Call(acl, "revokePermissionnative", kPermSig, alice, J("READ")), 0);
  // The sequence for READ is 4, 1, 4, 2: the first revocation only removed the grant, and it took
  // the second to leave an entry of its own.
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, alice, J("READ")), 2);
  // Through a group: the list asks the group.
  EXPECT_EQ(Call(acl, "grantPermissionnative", kPermSig, staff, J("WRITE")), 0);
  // Alice has no WRITE entry herself; the 1 comes from the grant to staff, and bob, outside the
  // group, stays at 4.
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, alice, J("WRITE")), 1);
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, bob, J("WRITE")), 4);
  // The list's refusals reach Java as its statuses.
  tqjv::Ref<ITQACL> native = Native<ITQACL>(acl);
  // The expected status is taken from a direct call on the same list, so the test does not depend
  // on which refusal the list chooses.
  const TQSTATUS nullGrant = native->GrantPermission(nullptr, "READ");
  EXPECT_NE(nullGrant, TQ_S_OK);
  // The cast cuts the widened signed result back to the unsigned status type; without it a failure
  // status would not compare equal.
  EXPECT_EQ(static_cast<TQSTATUS>(Call(acl, "grantPermissionnative", kPermSig, nullptr, J("READ"))), nullGrant);

  // Enumerations come as plain handles.
  HCOM* principals = Handle(acl, "enumPrincipalsnative", kGetObjectSig);
  ASSERT_NE(principals, nullptr);
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(principals)), kTQJavaCOMClass);
  TQULONG count = 0;
  ASSERT_EQ(Native<ITQEnumObject>(principals)->EnumCount(&count), TQ_S_OK);
  // Alice and staff. Bob was only asked about, and a question leaves no entry in the list.
  EXPECT_EQ(count, 2u);
  HCOM* revoked = Handle(acl, "enumRevokedPermissionsnative", kEnumOfSig, alice);
  ASSERT_NE(revoked, nullptr);
  ASSERT_EQ(Native<ITQEnumObject>(revoked)->EnumCount(&count), TQ_S_OK);
  // Alice's one revocation is READ.
  EXPECT_EQ(count, 1u);
  HCOM* granted = Handle(acl, "enumGrantedPermissionsnative", kEnumOfSig, staff);
  ASSERT_NE(granted, nullptr);
  ASSERT_EQ(Native<ITQEnumObject>(granted)->EnumCount(&count), TQ_S_OK);
  EXPECT_EQ(count, 1u);
  // A null principal gives null and not an empty enumeration.
  EXPECT_EQ(Call(acl, "enumGrantedPermissionsnative", kEnumOfSig, nullptr), 0);

  EXPECT_EQ(Call(acl, "removePermissionnative", kPermSig, staff, J("WRITE")), 0);
  // The grant to staff was the only source of WRITE for alice, so its removal takes her from 1
  // back to 4.
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, alice, J("WRITE")), 4);
  EXPECT_EQ(Call(acl, "removePrincipalnative", "(Lcom/zivezevivi/principal/Principal;)I", alice), 0);
  // Removing the principal also drops her revocation of READ, which had answered 2.
  EXPECT_EQ(Call(acl, "isPermittednative", kPermSig, alice, J("READ")), 4);

  // Handles without a list answer 0 or null and call nothing.
  for (HCOM* h : {New(nullptr, kJavaACLClass), New(env_.ACLs(), kJavaACLClass)}) {
    // One handle is empty and the other holds the module, which is no access list, so both leave
    // the native without an interface to call.
    EXPECT_EQ(Call(h, "isPermittednative", kPermSig, alice, J("READ")), 0);
    // A grant that was carried out also answers 0, so here the number alone does not tell the two
    // cases apart.
    EXPECT_EQ(Call(h, "grantPermissionnative", kPermSig, alice, J("READ")), 0);
    EXPECT_EQ(Call(h, "enumPrincipalsnative", kGetObjectSig), 0);
  }
  EXPECT_EQ(Call(New(nullptr, kACLModuleClass), "createACLnative", kCreateACLSig, 0), 0);
}

// The module's event-log client through setObject and getObject.
TEST_F(Bridges, ACLModuleEventLogClient) {
  HCOM* module = New(env_.ACLs(), kACLModuleClass);
  TQComPtr<tqtest::CaptureLog> log(new tqtest::CaptureLog);
  HCOM* logHandle = New(log.get());
  EXPECT_EQ(Call(module, "setObjectnative", kSetObjectSig, logHandle), 0);
  HCOM* got = Handle(module, "getObjectnative", kGetObjectSig);
  ASSERT_NE(got, nullptr);
  // The cast makes both sides pointers to the same interface, since an object's own address and
  // that of one of its bases can differ.
  EXPECT_EQ(Native<ITQEventLog>(got).get(), static_cast<ITQEventLog*>(log.get()));
  // An object that is no event log: the query's status, the log kept.
  EXPECT_NE(Call(module, "setObjectnative", kSetObjectSig, New(alice_.get())), 0);
  // The new object has to be queried before the old log is released; otherwise a refused call
  // would leave the module without a log.
  EXPECT_EQ(Native<ITQEventLog>(Handle(module, "getObjectnative", kGetObjectSig)).get(),
            static_cast<ITQEventLog*>(log.get()));
  // Null lets it go.
  EXPECT_EQ(Call(module, "setObjectnative", kSetObjectSig, nullptr), 0);
  // Without a log the getter answers null and not a handle around null.
  EXPECT_EQ(Call(module, "getObjectnative", kGetObjectSig), 0);
  EXPECT_EQ(Call(New(nullptr, kACLModuleClass), "setObjectnative", kSetObjectSig, logHandle), 0);
}

// ---- libjvsecuremod ---------------------------------------------------------

TEST_F(Bridges, AuthenticateGivesACredentialOrNull) {
  // Each Login replaces the contents of log, so a search in it sees only the output of the latest
  // attempt.
  std::string log;
  HCOM* cred = Login("alice", "alice-pw", &log);
  ASSERT_NE(cred, nullptr) << log;
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(cred)), kJavaCredClass);
  tqjv::Ref<ITQPrincipal> who;
  // With null and 0 as its first arguments the credential gives the principal that logged in.
  ASSERT_EQ(Native<ITQCred>(cred)->GetPrincipal(nullptr, 0, who.put()), TQ_S_OK);
  EXPECT_EQ(tqtest::NameOf(who.get()), "alice");

  // A wrong password: null, and the module's log line.
  EXPECT_EQ(Login("alice", "wrong", &log), nullptr);
  EXPECT_NE(log.find("the password was not accepted"), std::string::npos) << log;
  // Only the given length of the array counts.
  EXPECT_EQ(Login("alice", "alice-pw!", &log), nullptr);
  HCOM* auth = New(env_.Authenticator(), kAuthenticatorClass);
  // The array holds nine bytes, but the length 8 ends before the exclamation mark, leaving
  // alice-pw. The same array with length 9 was refused just above.
  EXPECT_NE(Handle(auth, "authenticatenative", kAuthSig, J("DB0"), 0, 0, J("alice"), Bytes("alice-pw!"), 8),
            nullptr);
  // Multi-step authentication is not offered.
  EXPECT_EQ(Call(auth, "authenticateContinuenative", kContinueSig, 1, Bytes("step"), 4, cred), 0);
}

TEST_F(Bridges, IsAuthorizedOnlyWhenGranted) {
  // The list is filled first and then added under the name reports, by which the natives find it.
  tqjv::Ref<ITQACL> list;
  ASSERT_EQ(env_.ACLs()->CreateACL(0, list.put()), TQ_S_OK);
  tqjv::Ref<ITQPrincipal> staff(env_.MakePrincipal(TQPRINCIPAL_GROUP, "staff"));
  // This is a different object from bob_, yet the handle around bob_ gets the answer 2 below: the
  // list does not match principals by object address.
  tqjv::Ref<ITQPrincipal> bob(env_.MakePrincipal(TQPRINCIPAL_USER, "bob"));
  ASSERT_EQ(list->GrantPermission(staff.get(), "READ"), TQ_S_OK);
  ASSERT_EQ(list->RevokePermission(bob.get(), "READ"), TQ_S_OK);
  ASSERT_EQ(env_.General()->AddACL("reports", 0, list.get()), TQ_S_OK);

  HCOM* authz = New(env_.Authorizor(), kAuthorizorClass);
  HCOM* alice = New(alice_.get());
  HCOM* bobHandle = New(bob_.get());
  // Carol is not in the store and has no entry in the list, so the question about her ends in 4
  // and not in an error.
  tqjv::Ref<ITQPrincipal> carol(env_.MakePrincipal(TQPRINCIPAL_USER, "carol"));
  // Results 1, 2 and 4 are the list's own answers. A 0 means that no answer was reached, as with
  // an unknown list, a null principal or flags other than 0.
  struct Case {
    const char* what;
    const char* list;
    const char* permission;
    HCOM* principal;
    std::int32_t flags;
    std::int32_t result;
  } cases[] = {
      {"granted through the group", "reports", "READ", alice, 0, 1},
      {"revoked", "reports", "READ", bobHandle, 0, 2},
      {"not specified", "reports", "READ", New(carol.get()), 0, 4},
      {"other permission", "reports", "WRITE", alice, 0, 4},
      {"no such list", "missing", "READ", alice, 0, 0},
      {"null principal", "reports", "READ", nullptr, 0, 0},
      {"flags not 0", "reports", "READ", alice, 1, 0},
  };
  // One capture spans all the calls, because the module logs to standard output here. Only EXPECT
  // checks may stand inside it: an ASSERT would return and leave the output redirected.
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    EXPECT_EQ(Call(authz, "isAuthorizednative", kAuthorizedSig, J(kGeneral), J(c.list), J(c.permission), c.flags,
                   0, c.principal, nullptr),
              c.result)
        << c.what;
  }
  // No principal is passed: the question is whether the permission can be had at all. The grant of
  // READ to staff is enough for 1, even though bob's is revoked.
  EXPECT_EQ(Call(authz, "isAuthorizationPossiblenative", kPossibleSig, J(kGeneral), J("reports"), J("READ"), 0, 0,
                 nullptr),
            1);
  EXPECT_EQ(Call(authz, "isAuthorizationPossiblenative", kPossibleSig, J(kGeneral), J("missing"), J("READ"), 0, 0,
                 nullptr),
            0);
  // Ends the capture and drops the text; the log lines are not part of this check.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Call(New(nullptr, kAuthorizorClass), "isAuthorizednative", kAuthorizedSig, J(kGeneral), J("reports"),
                 J("READ"), 0, 0, alice, nullptr),
            0);
}

// ---- The length rule ----------------------------------------------------------

// The byte-array natives use a length only within the array: beyond it
// nothing is called (a status native answers 0x80240002, the others null);
// within it the body is passed in place with exactly that length.
TEST_F(Bridges, LengthRuleTable) {
  // One recorder stands behind both principal handles, so its counter runs on through the whole
  // table and each check compares it with the value just before the call.
  TQComPtr<RecordingMarshal> marshal(new RecordingMarshal);
  TQComPtr<RecordingAuthenticator> auth(new RecordingAuthenticator);
  // The class name decides which declared unmarshalnative runs; the user and group classes have
  // one each, and both must keep the rule.
  HCOM* user = New(marshal.get(), kJavaPrincipalUserClass);
  HCOM* group = New(marshal.get(), kJavaPrincipalGroupClass);
  HCOM* authenticator = New(auth.get(), kAuthenticatorClass);
  // A length is used when 0 <= length <= size, with a null array counting as size 0. So 10 of 10
  // passes, 11 of 10 does not, and a null array is accepted with 0 but not with 1.
  struct Case {
    const char* what;
    int arrayLength;  // -1: a null array
    std::int32_t length;
    bool used;
  } cases[] = {
      {"below", 10, 4, true},      {"at", 10, 10, true},
      {"empty", 0, 0, true},       {"above", 10, 11, false},
      {"negative", 10, -1, false}, {"null, 0", -1, 0, true},
      {"null, 1", -1, 1, false},   {"largest", 10, 0x7FFFFFFF, false},
  };
  const std::string bytes = "0123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HArrayOfByte* a = c.arrayLength < 0 ? nullptr
                                        : Bytes(bytes.substr(0, static_cast<std::size_t>(c.arrayLength)));
    // Null for a null array, so in the case of length 0 the native has to pass on null as well.
    auto* body = reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(a));
    for (HCOM* h : {user, group}) {
      const int before = marshal->calls;
      EXPECT_EQ(Call(h, "unmarshalnative", "([BI)I", a, c.length), c.used ? 0 : kInvalidArg);
      EXPECT_EQ(marshal->calls, before + (c.used ? 1 : 0));
      if (c.used) {
        // Equal addresses show that the object works on the array's own body and not on a copy.
        EXPECT_EQ(marshal->lastBytes, body);
        EXPECT_EQ(marshal->lastLength, static_cast<TQULONG>(c.length));
      }
    }
    int before = auth->calls;
    // This native returns an object and has no status to give, so a refused length shows only as
    // null and an unchanged counter.
    HCOM* cred = Handle(authenticator, "authenticatenative", kAuthSig, J("DB0"), 0, 0, J("alice"), a, c.length);
    EXPECT_EQ(cred != nullptr, c.used);
    EXPECT_EQ(auth->calls, before + (c.used ? 1 : 0));
    if (c.used) {
      EXPECT_EQ(auth->lastBytes, body);
      EXPECT_EQ(auth->lastLength, static_cast<TQULONG>(c.length));
    }
    // Taken again because the authenticate call above may have raised the same counter.
    before = auth->calls;
    // The previous credential is null here and does not get in the way: the length alone decides.
    cred = Handle(authenticator, "authenticateContinuenative", kContinueSig, 1, a, c.length, nullptr);
    EXPECT_EQ(cred != nullptr, c.used);
    EXPECT_EQ(auth->calls, before + (c.used ? 1 : 0));
    if (c.used) {
      EXPECT_EQ(auth->lastBytes, body);
      EXPECT_EQ(auth->lastLength, static_cast<TQULONG>(c.length));
    }
  }
}

// ---- libjvwebconnector --------------------------------------------------------

class WebConnectorBridge : public Bridges {
 protected:
  void SetUp() override {
    Bridges::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the environment is used.
    if (HasFatalFailure()) return;
    // The services come before the connector is loaded; the first test below finds the handler
    // holding the request manager registered here.
    ASSERT_EQ(TQEngineRegisterServices(env_.Context(), env_.Root().Dir().c_str()), TQ_S_OK);
    // Set only after the registration has succeeded, but before the module is loaded: if the load
    // fails, TearDown still has to unregister the services.
    registered_ = true;
    ASSERT_EQ(TQContextLoadModule(env_.Context(), CLSID_TQModuleExecCli_HSAPI_Basic, 0, 0, nullptr), TQ_S_OK);
  }
  void TearDown() override {
    // The base goes first so that the handles give up their references to the services before
    // these are unregistered.
    Bridges::TearDown();
    if (registered_) TQEngineUnregisterServices(env_.Context());
  }
  bool registered_ = false;
};

TEST_F(WebConnectorBridge, ModuleAndHandlerByClassIdentifier) {
  TQComPtr<ITQObject> moduleObject;
  ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQModuleExecCli_HSAPI", moduleObject.put()), TQ_S_OK);
  HCOM* module = New(moduleObject.get(), "com/zivezevivi/hsapicli/HSAPICliModule");
  // The handle has its own reference, so the module stays usable through it after this pointer is
  // dropped.
  moduleObject.reset();
  HCOM* made = Handle(module, "createProtnative", kGetObjectSig);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(made)), kTQJavaCOMClass);
  EXPECT_TRUE(Native<ITQProt>(made));

  TQComPtr<ITQProt> registered;
  // This handler comes from the context, where it is found under its own name; it is not the one
  // createProtnative has just made.
  ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQProt_ExecCli_HSAPI", registered.put()), TQ_S_OK);
  HCOM* prot = New(registered.get(), "com/zivezevivi/hsapicli/HSAPICliProt");
  // An empty buffer handle passes null: a web request without a body and
  // without a connection fails quietly, and the handler answers 0.
  EXPECT_EQ(Call(prot, "onRecvBuffernative", kRecvSig, nullptr, 0, 0x03000001, 0, New(nullptr), 0), 0);
  // A null handle is treated like the empty one above: the handler gets a null buffer in both
  // cases.
  EXPECT_EQ(Call(prot, "onRecvBuffernative", kRecvSig, nullptr, 0, 0x01000000, 0, nullptr, 0), 0);

  // The handler's clients: the request manager and the event log.
  TQComPtr<ITQObject> rmcObject;
  // The request manager client is another interface of the same handler, so what is set through
  // this handle concerns the handler in the context.
  ASSERT_EQ(registered->QueryInterface(IID_ITQRequestMgrClient, rmcObject.put_void()), TQ_S_OK);
  HCOM* rmc = New(rmcObject.get(), "com/zivezevivi/hsapicli/HSAPICliProtRMC");
  rmcObject.reset();
  HCOM* manager = Handle(rmc, "getObjectnative", kGetObjectSig);
  ASSERT_NE(manager, nullptr);
  TQComPtr<ITQObject> engineManager;
  ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQRequestMgr", engineManager.put()), TQ_S_OK);
  // Two interface pointers to one COM object may differ; only the pointers got by asking for
  // IUnknown can be compared for identity.
  tqjv::Ref<IUnknown> a(static_cast<IUnknown*>(TQJavaGetInterface(manager, IID_IUnknown)));
  TQComPtr<IUnknown> b;
  ASSERT_EQ(engineManager->QueryInterface(IID_IUnknown, b.put_void()), TQ_S_OK);
  EXPECT_EQ(a.get(), b.get());
  b.reset();
  // Null takes the manager away, and the getter then answers null. The manager is put back below,
  // which shows that the client can be set again.
  EXPECT_EQ(Call(rmc, "setObjectnative", kSetObjectSig, nullptr), 0);
  EXPECT_EQ(Call(rmc, "getObjectnative", kGetObjectSig), 0);
  // The handle is made before the smart pointer is reset, so the manager is still referenced when
  // it is set again.
  HCOM* engineHandle = New(engineManager.get());
  engineManager.reset();
  EXPECT_EQ(Call(rmc, "setObjectnative", kSetObjectSig, engineHandle), 0);
  EXPECT_NE(Handle(rmc, "getObjectnative", kGetObjectSig), nullptr);

  TQComPtr<ITQObject> elcObject;
  ASSERT_EQ(registered->QueryInterface(IID_ITQEventLogClient, elcObject.put_void()), TQ_S_OK);
  HCOM* elc = New(elcObject.get(), "com/zivezevivi/hsapicli/HSAPICliProtELC");
  elcObject.reset();
  // From here on the handler is reached only through the handles, each with its own reference.
  registered.reset();
  TQComPtr<tqtest::CaptureLog> log(new tqtest::CaptureLog);
  HCOM* logHandle = New(log.get());
  EXPECT_EQ(Call(elc, "setObjectnative", kSetObjectSig, logHandle), 0);
  HCOM* gotLog = Handle(elc, "getObjectnative", kGetObjectSig);
  ASSERT_NE(gotLog, nullptr);
  EXPECT_EQ(Native<ITQEventLog>(gotLog).get(), static_cast<ITQEventLog*>(log.get()));
  // Not an event log: the query's status.
  EXPECT_NE(Call(elc, "setObjectnative", kSetObjectSig, engineHandle), 0);
  // The refused object has not displaced the log set before, so the getter still finds one.
  EXPECT_NE(Handle(elc, "getObjectnative", kGetObjectSig), nullptr);
  // Lets the capture log go, so the handler keeps no reference to an object that belongs to this
  // test.
  EXPECT_EQ(Call(elc, "setObjectnative", kSetObjectSig, nullptr), 0);
  EXPECT_EQ(Call(elc, "getObjectnative", kGetObjectSig), 0);
}

TEST_F(WebConnectorBridge, ArgumentsReachTheHandlerAndTheSink) {
  TQComPtr<RecordingProt> prot(new RecordingProt);
  HCOM* protHandle = New(prot.get(), "com/zivezevivi/hsapicli/HSAPICliProt");
  // The flags and the two words all have different values, so arguments swapped on the way would
  // be noticed. The result 0x77 is the handler's own status.
  EXPECT_EQ(Call(protHandle, "onRecvBuffernative", kRecvSig, nullptr, 0x2BABE, 0x03000001, 7, New(nullptr), 9),
            0x77);
  EXPECT_EQ(prot->calls, 1);
  // The field started at 1, so this null was really passed: the empty handle became a null buffer.
  EXPECT_EQ(prot->buffer, nullptr);
  EXPECT_EQ(prot->conn, nullptr);
  EXPECT_EQ(prot->flags, 0x2BABEu);
  EXPECT_EQ(prot->word1, 0x03000001u);
  EXPECT_EQ(prot->word2, 7u);
  TQComPtr<ITQBuffer> body(TQCreateBuffer());
  HCOM* bodyHandle = New(body.get(), "com/zivezevivi/util/Buffer");
  EXPECT_EQ(Call(protHandle, "onRecvBuffernative", kRecvSig, nullptr, 0, 0x03000001, 0, bodyHandle, 0), 0x77);
  // The handler receives the very buffer object that the handle holds, not a copy or a wrapper.
  EXPECT_EQ(prot->buffer, body.get());

  TQComPtr<RecordingNotify> sink(new RecordingNotify);
  HCOM* sinkHandle = New(sink.get(), "com/zivezevivi/hsapicli/HSAPICli");
  TQComPtr<tqtest::CaptureLog> thing(new tqtest::CaptureLog);
  HCOM* source = New(thing.get());
  // The 0x55 of the sink comes back as the result, and each argument is then checked against its
  // own field.
  EXPECT_EQ(Call(sinkHandle, "onNotifynative", kNotifySig, source, 0x10002, 1, 2, -1), 0x55);
  EXPECT_EQ(sink->source, static_cast<ITQObject*>(thing.get()));
  EXPECT_EQ(sink->code, 0x10002u);
  EXPECT_EQ(sink->a, 1u);
  EXPECT_EQ(sink->b, 2u);
  // The Java int -1 is widened without its sign: where pointers have 64 bits, a sign extension
  // would fill the upper half too and this check would fail.
  EXPECT_EQ(sink->user, 0xFFFFFFFFu);
  // A null source is not refused: the sink is still called and answers 0x55. Only a handle without
  // the sink itself ends in 0.
  EXPECT_EQ(Call(sinkHandle, "onNotifynative", kNotifySig, nullptr, 1, 0, 0, 0), 0x55);
  EXPECT_EQ(sink->source, nullptr);
  // Handles without the interface: 0 or null, nothing called.
  EXPECT_EQ(
      Call(New(nullptr, "com/zivezevivi/hsapicli/HSAPICli"), "onNotifynative", kNotifySig, source, 1, 0, 0, 0), 0);
  // The recording sink implements only the notification interface, so the query for the module or
  // the client interface fails and the natives answer null.
  EXPECT_EQ(Call(New(sink.get(), "com/zivezevivi/hsapicli/HSAPICliModule"), "createProtnative", kGetObjectSig), 0);
  EXPECT_EQ(Call(New(sink.get(), "com/zivezevivi/hsapicli/HSAPICliProtRMC"), "getObjectnative", kGetObjectSig), 0);
}

}  // namespace
