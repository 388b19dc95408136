// The principal list command (510) on a domain held in the test directory
// server: the reply is the directory list's content, no more.
#define LDAP_DEPRECATED 1
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "adminrequest.h"
#include "ldaptestpeer.h"
#include "securityenv.h"
#include "tqbytes.h"
#include "tqcipher.h"
#include "tqiids.h"
#include "tqstatus.h"
#include "tqvallist.h"

namespace {

using tqtest::AdminResult;
using tqtest::ListedPrincipal;
using tqtest::Query;
using tqtest::SecurityEnv;

class DirectoryAdmin : public ::testing::Test {
 protected:
  static std::string Base() { return "ou=PrincAdmin," + DsSuffix(); }
  static std::string People() { return "ou=People," + Base(); }
  static std::string Groups() { return "ou=Groups," + Base(); }

  void SetUp() override {
    ASSERT_TRUE(DsReady()) << "the directory server fixture did not run: " << TQLDAP_SERVER_ENV;
    ASSERT_TRUE(env_.Ok()) << env_.StartOutput();
    ASSERT_EQ(peer_.rc(), LDAP_SUCCESS);
    ld_ = ldap_init("127.0.0.1", DsPort());
    int v = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v);
    ASSERT_EQ(ldap_simple_bind_s(ld_, DsBindDN().c_str(), DsPassword().c_str()), LDAP_SUCCESS);
    peer_.DeleteTree(Base());
    for (auto [dn, name] : {std::pair<std::string, const char*>{Base(), "PrincAdmin"}, {People(), "People"},
                            {Groups(), "Groups"}})
      ASSERT_EQ(DsAddEntry(ld_, dn, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {name}}}), LDAP_SUCCESS);
    for (const char* u : {"alice", "bob", "carol"})
      ASSERT_EQ(DsAddEntry(ld_, "uid=" + std::string(u) + "," + People(),
                         {{"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
                          {"uid", {u}}, {"cn", {u}}, {"sn", {u}}, {"userPassword", {std::string(u) + "-pw"}}}),
                LDAP_SUCCESS);
    ASSERT_EQ(DsAddEntry(ld_, "cn=staff," + Groups(),
                       {{"objectClass", {"top", "groupOfUniqueNames"}}, {"cn", {"staff"}},
                        {"uniqueMember", {"uid=alice," + People(), "uid=bob," + People()}}}),
              LDAP_SUCCESS);
    char enciphered[512];
    ASSERT_EQ(orvaneencipherstring(DsPassword().c_str(), enciphered, sizeof enciphered), TQ_S_OK);
    const std::string b = "GDS\\Backends\\LDAP\\princadmin";
    ASSERT_TRUE(env_.SetString(b, "Root", Base(), true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "Host", "127.0.0.1", true));
    ASSERT_TRUE(env_.SetDword(b + "\\0", "Port", static_cast<unsigned>(DsPort()), true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "User", DsBindDN(), true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "Password", enciphered, true));
    ASSERT_TRUE(env_.SetDword(b + "\\0", "Timeout", 30, true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "UserPath", People(), true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "GroupPath", Groups(), true));
    ASSERT_TRUE(env_.SetDword("Principal\\LDOM", "Repository", 1));
    ASSERT_TRUE(env_.SetString("Principal\\LDOM", "Backend", "princadmin"));
    admin_ = Query<ITQAdmin>(env_.Principals());
    ASSERT_NE(admin_, nullptr);
  }
  void TearDown() override {
    if (admin_ != nullptr) admin_->Release();
    if (ld_ != nullptr) {
      peer_.DeleteTree(Base());
      ldap_unbind_s(ld_);
    }
  }

  std::vector<std::string> Listed(const std::string& group, const std::string& user, std::uint32_t type) {
    AdminResult r = tqtest::RunAdmin(admin_, env_.Context(), "speccmd", 510,
                                     tqtest::PrincipalEnumRequest("LDOM", group, user, "", ""));
    EXPECT_EQ(r.status, TQ_S_OK);
    EXPECT_EQ(r.handedType, TQVT_UNKNOWN);
    std::uint16_t count = 0;
    std::vector<ListedPrincipal> list;
    EXPECT_TRUE(tqtest::DecodeLDAPList(r.handed, &count, &list));
    // The reply buffer is the list's content exactly.
    EXPECT_GE(r.handed.size(), 4u);
    if (r.handed.size() >= 2) EXPECT_EQ(r.handed.size(), std::size_t(tqbytes::get16(r.handed.data())));
    EXPECT_EQ(count, list.size());
    std::vector<std::string> names;
    for (const auto& p : list) {
      EXPECT_EQ(p.type, type) << p.name;
      names.push_back(p.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  SecurityEnv env_;
  DsPeer peer_;
  LDAP* ld_ = nullptr;
  ITQAdmin* admin_ = nullptr;
};

TEST_F(DirectoryAdmin, EnumListsUsersGroupsAndMembers) {
  EXPECT_EQ(Listed("", "*", 1), (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(Listed("*", "", 2), (std::vector<std::string>{"staff"}));
  EXPECT_EQ(Listed("staff", "*", 1), (std::vector<std::string>{"alice", "bob"}));
  // The request is read within "inbuf" on this path too.
  AdminResult r = tqtest::RunAdmin(admin_, env_.Context(), "speccmd", 510, tqtest::BlockBuilder().Str("LDOM").Str("").bytes());
  EXPECT_EQ(r.status, TQ_E_FAIL);
  EXPECT_FALSE(r.handedOut);
}

}  // namespace
