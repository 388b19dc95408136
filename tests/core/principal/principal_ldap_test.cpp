// Principals held in the test directory server: users, groups, membership,
// password binds and enumerations of a domain whose "Repository" is 1,
// through the store's LDAP backend.
#define LDAP_DEPRECATED 1
#include <gtest/gtest.h>
#include <ldap.h>

#include <cstring>
#include <string>
#include <thread>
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

using tqtest::SecurityEnv;
using tqtest::Query;
using tqtest::NameOf;

class DirectoryPrincipals : public tqtest::DirectoryDomain {
 protected:
  DirectoryPrincipals() : DirectoryDomain("PrincTest") {}

  void SetUp() override {
    DirectoryDomain::SetUp();
    if (HasFatalFailure()) return;
    AddUnit("ou=Empty," + Base(), "Empty");
    for (const char* u : {"alice", "bob", "carol"}) AddUser(u, std::string(u) + "-pw");
    AddGroup("staff", {"uid=alice," + People(), "UID=bob," + People()});
    AddGroup("other", {"cn=carol," + People()});

    // The store: the backend and two directory domains.
    for (const char* backend : {"princdir", "nogroups"}) {
      AddBackend(backend, std::strcmp(backend, "princdir") == 0 ? Groups() : "ou=Empty," + Base());
      ASSERT_TRUE(
          env_.SetString(BackendKey(backend) + "\\0", "SecretAttributes", "carLicense, roomNumber;x-any", true));
    }
    AddDomain("LDOM", "princdir");
    AddDomain("LNOGROUP", "nogroups");
  }

  void AddUser(const std::string& uid, const std::string& password) {
    DirectoryDomain::AddUser(uid, password,
                             {{"mail", {uid + "@example.test"}},
                              {"carLicense", {uid + "-car"}},
                              {"roomNumber", {uid + "-room"}}});
  }

  ITQPrincipalGroup* Root(const char* domain = "LDOM") {
    ITQPrincipalGroup* g = nullptr;
    EXPECT_EQ(env_.Principals()->GetPrincipalGroup(domain, &g), TQ_S_OK);
    return g;
  }
  ITQPrincipal* Get(const char* name, TQSTATUS expect = TQ_S_OK) {
    ITQPrincipalGroup* root = Root();
    ITQPrincipal* p = nullptr;
    EXPECT_EQ(root->GetPrincipal(name, 0, &p), expect) << name;
    root->Release();
    return p;
  }
  // A principal of a domain read from its marshalled form.
  ITQPrincipal* Named(const char* domain, const char* name) {
    ITQPrincipal* p = nullptr;
    EXPECT_EQ(env_.Factory()->CreatePrincipal(domain, 1, 0, &p), TQ_S_OK);
    std::vector<unsigned char> form = {0x11, 0xAB, 0xCA, 0xBC, 0, 1, 0, 0, 0, 0, 0, 1};
    form.insert(form.end(), domain, domain + std::strlen(domain) + 1);
    form.insert(form.end(), {0, 0, 0, 1});
    form.insert(form.end(), name, name + std::strlen(name) + 1);
    ITQMarshal* m = Query<ITQMarshal>(p);
    EXPECT_EQ(m->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
    m->Release();
    return p;
  }
  TQSTATUS Bind(const char* user, const char* password, const char* domain = "LDOM") {
    ITQPrincipal* p = nullptr;
    ITQPrincipalGroup* root = Root(domain);
    TQSTATUS st = root->GetPrincipal("alice", 0, &p);
    root->Release();
    if (st != TQ_S_OK) return st;
    ITQAuthenticator* au = Query<ITQAuthenticator>(p);
    p->Release();
    if (au == nullptr) return TQ_E_NOIFACE_ALT;
    st = au->Authenticate(domain, 0, 0, user,
                          reinterpret_cast<unsigned char*>(const_cast<char*>(password)),
                          password != nullptr ? static_cast<TQULONG>(std::strlen(password)) : 0, nullptr);
    au->Release();
    return st;
  }
  std::vector<std::string> Names(ITQPrincipalGroup* g, TQULONG flags, TQSTATUS* status = nullptr) {
    std::vector<std::string> out;
    ITQEnumObject* e = nullptr;
    TQSTATUS st = g->EnumPrincipals(nullptr, flags, 0, &e);
    if (status != nullptr) *status = st;
    if (st != TQ_S_OK || e == nullptr) return out;
    ITQObject* o = nullptr;
    while (e->EnumNext(&o) == TQ_S_OK && o != nullptr) {
      ITQPrincipal* p = Query<ITQPrincipal>(o);
      out.push_back(NameOf(p));
      p->Release();
      o->Release();
      o = nullptr;
    }
    e->Release();
    return out;
  }
};

TEST_F(DirectoryPrincipals, UsersGroupsAndMembership) {
  ITQPrincipal* alice = Get("alice");
  ASSERT_NE(alice, nullptr);
  ITQPrincipalUser* pu = Query<ITQPrincipalUser>(alice);
  ASSERT_NE(pu, nullptr);
  EXPECT_EQ(pu->SetAuthData(0, 0, "x"), TQ_E_FAIL);
  pu->Release();
  // Attributes come from the user's entry.
  ITQAssoc* assoc = Query<ITQAssoc>(alice);
  ITQObject* o = nullptr;
  ASSERT_EQ(assoc->GetAssocData("mail", 0, &o), TQ_S_OK);
  ITQBuffer* mail = Query<ITQBuffer>(o);
  ASSERT_NE(mail, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(mail->GetAddress()), "alice@example.test");
  mail->Release();
  o->Release();
  EXPECT_EQ(assoc->SetAssocData("Descrip", "string", 0, nullptr), TQ_E_FAIL);
  assoc->Release();
  alice->Release();

  ITQPrincipal* staffP = Get("staff");
  ASSERT_NE(staffP, nullptr);
  ITQPrincipalGroup* staff = Query<ITQPrincipalGroup>(staffP);
  staffP->Release();
  ASSERT_NE(staff, nullptr);
  EXPECT_EQ(Get("nobody", TQ_E_FAIL), nullptr);
  ITQPrincipal* viaGroup = nullptr;
  ASSERT_EQ(staff->GetPrincipal("carol", 0, &viaGroup), TQ_S_OK);  // asks the root
  viaGroup->Release();
  EXPECT_EQ(staff->AddPrincipal(0, nullptr), TQ_E_FAIL);
  EXPECT_EQ(staff->RemovePrincipal("alice", 0), TQ_E_FAIL);

  // Members named by uid= (any case of the type and value); cn= names nobody.
  struct Case {
    const char* domain;
    const char* name;
    bool member;
  };
  for (const Case& c : {Case{"LDOM", "alice", true}, Case{"LDOM", "bob", true}, Case{"ldom", "ALICE", true},
                        Case{"LDOM", "carol", false}, Case{"Other", "alice", false}, Case{"LDOM", "*", false},
                        Case{"LDOM", "al*", false}, Case{"LDOM", "alice)(uid=*", false},
                        Case{"LDOM", "alice,ou=People", false}, Case{"LDOM", "a\\6cice", false}}) {
    ITQPrincipal* p = Named(c.domain, c.name);
    char result = 9;
    TQSTATUS st = staff->HasPrincipal(0, p, &result);
    EXPECT_EQ(result, c.member ? 1 : 0) << c.domain << "\\" << c.name;
    EXPECT_EQ(st, c.member ? TQ_S_OK : TQ_E_FAIL) << c.domain << "\\" << c.name;
    p->Release();
  }
  ITQPrincipalGroup* other = nullptr;
  {
    ITQPrincipal* op = Get("other");
    other = Query<ITQPrincipalGroup>(op);
    op->Release();
  }
  ITQPrincipal* carol = Named("LDOM", "carol");
  char result = 9;
  EXPECT_EQ(other->HasPrincipal(0, carol, &result), TQ_E_FAIL);
  EXPECT_EQ(result, 0);
  carol->Release();
  other->Release();

  // Names that are filter or DN syntax match nothing.
  for (const char* name : {"*", "al*", "(uid=alice)", "alice)(uid=*", "a\\2a", "alice,ou=x", "alice+cn=x",
                           "uid=alice"}) {
    EXPECT_EQ(Get(name, TQ_E_FAIL), nullptr) << name;
  }

  // A change made in the directory is seen by the next lookup.
  EXPECT_EQ(Get("dave", TQ_E_FAIL), nullptr);
  AddUser("dave", "dave-pw");
  ITQPrincipal* dave = Get("dave");
  ASSERT_NE(dave, nullptr);
  EXPECT_EQ(staff->HasPrincipal(0, dave, &result), TQ_E_FAIL);
  char* vals[] = {const_cast<char*>(""), nullptr};
  std::string daveDN = "uid=dave," + People();
  vals[0] = const_cast<char*>(daveDN.c_str());
  LDAPMod mod{LDAP_MOD_ADD, const_cast<char*>("uniqueMember"), {vals}};
  LDAPMod* mods[] = {&mod, nullptr};
  ASSERT_EQ(ldap_modify_ext_s(ld_, ("cn=staff," + Groups()).c_str(), mods, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(staff->HasPrincipal(0, dave, &result), TQ_S_OK);
  EXPECT_EQ(result, 1);
  dave->Release();
  staff->Release();
}

// The directory is searched with the backend's privileged bind: a user's
// associations hand out no password attribute, whatever its spelling, nor
// the attributes the backend names as secrets.
TEST_F(DirectoryPrincipals, AssociationsNeverServePasswordAttributes) {
  ITQPrincipal* alice = Get("alice");
  ASSERT_NE(alice, nullptr);
  ITQAssoc* assoc = Query<ITQAssoc>(alice);
  alice->Release();
  auto value = [&](const char* name) -> std::string {
    ITQObject* o = nullptr;
    EXPECT_EQ(assoc->GetAssocData(name, 0, &o), TQ_S_OK) << name;
    if (o == nullptr) return "<none>";
    ITQBuffer* b = Query<ITQBuffer>(o);
    o->Release();
    std::string v = b != nullptr ? reinterpret_cast<char*>(b->GetAddress()) : "<not a buffer>";
    if (b != nullptr) b->Release();
    return v;
  };
  // The oracle: the directory does hold the hash.
  EXPECT_EQ(peer_.Attrs("uid=alice," + People())["userpassword"].rfind("{", 0), 0u);
  testing::internal::CaptureStdout();
  for (const char* name : {"userPassword", "USERPASSWORD", "userpassword;binary", "2.5.4.35", "authPassword",
                           "pwdHistory", "passwordHistory", "*", "+", "1.1", "mail,userPassword",
                           "userPassword mail", "carlicense", "roomNumber", "roomNumber;lang-en"}) {
    EXPECT_EQ(value(name), "<none>") << name;
  }
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("PBKDF2"), std::string::npos) << log;
  // Other attributes still come back.
  EXPECT_EQ(value("mail"), "alice@example.test");
  EXPECT_EQ(value("CN"), "alice");
  assoc->Release();
}

TEST_F(DirectoryPrincipals, PasswordBinds) {
  EXPECT_EQ(Bind("alice", "alice-pw"), TQ_S_OK);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Bind("alice", "bob-pw"), TQ_E_FAIL);
  EXPECT_EQ(Bind("alice", ""), TQ_E_FAIL);
  EXPECT_EQ(Bind("alice", nullptr), TQ_E_FAIL);
  EXPECT_EQ(Bind("nobody", "alice-pw"), TQ_E_FAIL);
  EXPECT_EQ(Bind("*", "alice-pw"), TQ_E_FAIL);
  EXPECT_EQ(Bind("alice,ou=People", "alice-pw"), TQ_E_FAIL);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("refused the password of user \"alice\" in principal domain \"LDOM\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("alice-pw"), std::string::npos);
  EXPECT_EQ(log.find("bob-pw"), std::string::npos);
  // Bytes after a NUL within the length are not part of the password.
  ITQPrincipal* p = Get("bob");
  ITQAuthenticator* au = Query<ITQAuthenticator>(p);
  unsigned char pw[] = "bob-pw\0tail";
  EXPECT_EQ(au->Authenticate(nullptr, 0, 0, "bob", pw, sizeof pw - 1, nullptr), TQ_S_OK);
  EXPECT_EQ(au->Authenticate(nullptr, 1, 0, "bob", pw, sizeof pw - 1, nullptr), TQ_E_FAIL);
  au->Release();
  p->Release();
}

TEST_F(DirectoryPrincipals, Enumerations) {
  ITQPrincipalGroup* root = Root();
  EXPECT_EQ(Names(root, 0), (std::vector<std::string>{"staff", "other"}));
  EXPECT_EQ(Names(root, 4), (std::vector<std::string>{"staff", "other"}));
  EXPECT_EQ(Names(root, 8), (std::vector<std::string>{"alice", "bob", "carol"}));
  ITQEnumObject* e = nullptr;
  EXPECT_EQ(root->EnumPrincipals("x", 0, 0, &e), TQ_E_FAIL);
  ASSERT_EQ(env_.Principals()->EnumPrincipalGroups("LDOM", 0, 0, &e), TQ_S_OK);
  TQULONG n = 0;
  e->EnumCount(&n);
  EXPECT_EQ(n, 2u);
  e->Release();
  ITQPrincipal* sp = Get("staff");
  ITQPrincipalGroup* staff = Query<ITQPrincipalGroup>(sp);
  sp->Release();
  EXPECT_EQ(Names(staff, 8), (std::vector<std::string>{"alice", "bob"}));
  staff->Release();
  root->Release();

  // A directory without groups fails instead of giving an empty list.
  ITQPrincipalGroup* bare = Root("LNOGROUP");
  TQSTATUS st = 0;
  EXPECT_TRUE(Names(bare, 4, &st).empty());
  EXPECT_EQ(st, TQ_E_FAIL);
  bare->Release();
  testing::internal::CaptureStdout();
  EXPECT_EQ(env_.Principals()->EnumPrincipalGroups("LNOGROUP", 0, 0, &e), TQ_E_FAIL);
  testing::internal::GetCapturedStdout();
}

TEST_F(DirectoryPrincipals, ThreadsShareTheDomainConnection) {
  ITQPrincipal* sp = Get("staff");
  ITQPrincipalGroup* staff = Query<ITQPrincipalGroup>(sp);
  sp->Release();
  ASSERT_NE(staff, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        ITQPrincipal* p = Get(i % 2 == 0 ? "alice" : "carol");
        if (p == nullptr) continue;
        char result = 0;
        staff->HasPrincipal(0, p, &result);
        found[t] += result;
        p->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(found[t], 10) << t;
  staff->Release();
}

TEST_F(DirectoryPrincipals, DomainWithoutBackend) {
  ASSERT_TRUE(env_.SetDword("Principal\\LNONE", "Repository", 1));
  testing::internal::CaptureStdout();
  ITQPrincipalGroup* g = Root("LNONE");
  ITQPrincipal* p = nullptr;
  EXPECT_EQ(g->GetPrincipal("alice", 0, &p), TQ_E_FAIL);
  EXPECT_EQ(p, nullptr);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("No directory connection"), std::string::npos) << log;
  g->Release();
}

}  // namespace
