// Authenticating a user of a principal domain held in the test directory
// server, through the store's LDAP backend.
#define LDAP_DEPRECATED 1
#include <gtest/gtest.h>
#include <ldap.h>

#include <string>
#include <utility>
#include <vector>

#include "ldapdomain.h"
#include "ldaptestpeer.h"
#include "securityenv.h"
#include "tqbuffer.h"
#include "tqcipher.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace {

using tqtest::NameOf;
using tqtest::SecurityEnv;

// Fixture for logging in to a domain whose users live in the test directory. Each test starts with
// the user dora in the directory and with SECDIR registered on the backend "secdir", and reaches
// it through the same Authenticate call that store users go through.
class DirectoryLogin : public tqtest::DirectoryDomain {
 protected:
  DirectoryLogin() : DirectoryDomain("SecTest") {}

  void SetUp() override {
    DirectoryDomain::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // looked for here before env_ is used.
    if (HasFatalFailure()) return;
    ASSERT_NE(env_.Authenticator(), nullptr) << env_.StartOutput();
    AddUser("dora", "dora-pw");
    AddBackend("secdir", Groups());
    AddDomain("SECDIR", "secdir");
  }

  // The password comes by value because Authenticate wants a writable unsigned char pointer. Its
  // length goes separately, without the terminator. *log is replaced on each call.
  TQSTATUS Login(const char* user, std::string password, ITQCred** cred, std::string* log) {
    testing::internal::CaptureStdout();
    TQSTATUS st = env_.Authenticator()->Authenticate("SECDIR", 0, 0, user,
                                                     reinterpret_cast<unsigned char*>(password.data()),
                                                     static_cast<TQULONG>(password.size()), cred);
    *log = testing::internal::GetCapturedStdout();
    return st;
  }
};

TEST_F(DirectoryLogin, DirectoryUserGetsACredential) {
  TQComPtr<ITQCred> cred;
  std::string log;
  ASSERT_EQ(Login("dora", "dora-pw", cred.put(), &log), TQ_S_OK) << log;
  ASSERT_NE(cred.get(), nullptr);
  TQComPtr<ITQPrincipal> p;
  ASSERT_EQ(cred->GetPrincipal(nullptr, 0, p.put()), TQ_S_OK);
  ASSERT_NE(p.get(), nullptr);
  EXPECT_EQ(NameOf(p.get()), "dora");
  char domain[64] = {};
  EXPECT_EQ(p->GetPrincipalDomain(domain, sizeof domain), TQ_S_OK);
  EXPECT_STREQ(domain, "SECDIR");
  p.reset();
  // The form names the directory domain, and reads back into a directory
  // principal of that domain.
  TQComPtr<ITQMarshal> m;
  ASSERT_EQ(cred->QueryInterface(IID_ITQMarshal, m.put_void()), TQ_S_OK);
  TQULONG n = 0;
  ASSERT_EQ(m->MarshalSize(&n), TQ_S_OK);
  std::vector<unsigned char> form(n);
  ASSERT_EQ(m->Marshal(form.data()), TQ_S_OK);
  m.reset();
  // The domain text starts at 21: 8 bytes of magic and version, 5 for "dora" with its terminator,
  // 4 for the entry count and 4 for the principal type.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&form[21])), "SECDIR");
  TQComPtr<ITQCredFactory> f;
  ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQCredFactory", f.put()), TQ_S_OK);
  TQComPtr<ITQCred> back;
  ASSERT_EQ(f->CreateCred(0, back.put()), TQ_S_OK);
  f.reset();
  ASSERT_EQ(back->QueryInterface(IID_ITQMarshal, m.put_void()), TQ_S_OK);
  ASSERT_EQ(m->Unmarshal(form.data(), n), TQ_S_OK);
  m.reset();
  ASSERT_EQ(back->GetPrincipal(nullptr, 0, p.put()), TQ_S_OK);
  EXPECT_EQ(NameOf(p.get()), "dora");
  p.reset();
  back.reset();
  cred.reset();

  // A stale out-pointer, so that the clearing shows.
  ITQCred* stale = reinterpret_cast<ITQCred*>(1);
  EXPECT_NE(Login("dora", "wrong", &stale, &log), TQ_S_OK);
  EXPECT_EQ(stale, nullptr);
  EXPECT_NE(log.find("the password was not accepted"), std::string::npos) << log;
}

// A uid holding characters that are special in a DN logs in: the bind name
// escapes exactly what RFC 4514 asks, so the directory finds the entry.
TEST_F(DirectoryLogin, UidsWithDNCharactersLogIn) {
  // uid is both the attribute's plain value and the name given at login.
  struct Case {
    const char* uid;
    const char* rdn;  // the entry's RDN value as written for the directory
  };
  // C++ doubles each backslash, so "a\\,b" is the RDN a\,b. A '#' is escaped at the start of a
  // value but not inside it, and '=' and an inner space stay as they are.
  const Case cases[] = {{"x=y", "x=y"},
                        {"a==b", "a==b"},
                        {"a,b", "a\\,b"},
                        {"a+b", "a\\+b"},
                        {"#lead", "\\#lead"},
                        {"in#side", "in#side"},
                        {"semi;colon", "semi\\;colon"},
                        {"q\"uote", "q\\\"uote"},
                        {"back\\slash", "back\\\\slash"},
                        {"<angle>", "\\<angle\\>"},
                        {"mid dle", "mid dle"}};
  for (const Case& c : cases) {
    Add(std::string("uid=") + c.rdn + "," + People(),
        {{"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
         {"uid", {c.uid}},
         {"cn", {"special"}},
         {"sn", {"special"}},
         {"userPassword", {"special-pw"}}});
  }
  for (const Case& c : cases) {
    TQComPtr<ITQCred> cred;
    std::string log;
    EXPECT_EQ(Login(c.uid, "special-pw", cred.put(), &log), TQ_S_OK) << c.uid << "\n" << log;
    // The EXPECT above lets the loop go on after a failure, so a row without a credential must be
    // left before cred is dereferenced.
    if (!cred) continue;
    TQComPtr<ITQPrincipal> p;
    EXPECT_EQ(cred->GetPrincipal(nullptr, 0, p.put()), TQ_S_OK);
    if (p) {
      // The principal carries the uid as typed, without the DN's escapes.
      EXPECT_EQ(NameOf(p.get()), c.uid);
      p.reset();
    }
    cred.reset();
    // The same uid with a wrong password must fail, so the success above did depend on the
    // password.
    EXPECT_NE(Login(c.uid, "wrong", cred.put(), &log), TQ_S_OK) << c.uid;
    EXPECT_EQ(cred.get(), nullptr);
  }
}

}  // namespace
