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
#include "ldapdomain.h"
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

// Puts three users and one group into the test directory, attaches them as the domain LDOM and
// keeps an admin interface for sending the commands.
class DirectoryAdmin : public tqtest::DirectoryDomain {
 protected:
  DirectoryAdmin() : DirectoryDomain("PrincAdmin") {}

  void SetUp() override {
    DirectoryDomain::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // setup would go on with a directory that isn't ready.
    if (HasFatalFailure()) return;
    for (const char* u : {"alice", "bob", "carol"}) AddUser(u, std::string(u) + "-pw");
    // carol stays outside the group, so a list of its members can't be mistaken for a list of all
    // users.
    AddGroup("staff", {"uid=alice," + People(), "uid=bob," + People()});
    AddBackend("princadmin", Groups());
    AddDomain("LDOM", "princadmin");
    admin_.reset(Query<ITQAdmin>(env_.Principals()));
    ASSERT_NE(admin_.get(), nullptr);
  }
  void TearDown() override {
    // Released before the base fixture takes down the environment it came from.
    admin_.reset();
    DirectoryDomain::TearDown();
  }

  // Runs the list command, checks the form of the reply and the type of each entry, and returns
  // the names for the test to compare.
  std::vector<std::string> Listed(const std::string& group, const std::string& user, std::uint32_t type) {
    AdminResult r = tqtest::RunAdmin(admin_.get(), env_.Context(), "speccmd", 510,
                                     tqtest::PrincipalEnumRequest("LDOM", group, user, "", ""));
    EXPECT_EQ(r.status, TQ_S_OK);
    EXPECT_EQ(r.handedType, TQVT_UNKNOWN);
    std::uint16_t count = 0;
    std::vector<ListedPrincipal> list;
    EXPECT_TRUE(tqtest::DecodeLDAPList(r.handed, &count, &list));
    // The reply buffer is the list's content exactly.
    EXPECT_GE(r.handed.size(), 4u);
    // EXPECT_GE doesn't stop the function, so the size is tested again before two bytes are read.
    // They hold the total length of the reply, themselves included.
    if (r.handed.size() >= 2) {
      EXPECT_EQ(r.handed.size(), std::size_t(tqbytes::get16(r.handed.data())));
    }
    EXPECT_EQ(count, list.size());
    std::vector<std::string> names;
    for (const auto& p : list) {
      EXPECT_EQ(p.type, type) << p.name;
      names.push_back(p.name);
    }
    // Sorted so that the expected lists don't depend on the order of the reply.
    std::sort(names.begin(), names.end());
    return names;
  }

  TQComPtr<ITQAdmin> admin_;
};

TEST_F(DirectoryAdmin, EnumListsUsersGroupsAndMembers) {
  EXPECT_EQ(Listed("", "*", 1), (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(Listed("*", "", 2), (std::vector<std::string>{"staff"}));
  EXPECT_EQ(Listed("staff", "*", 1), (std::vector<std::string>{"alice", "bob"}));
  // The request is read within "inbuf" on this path too.
  AdminResult r = tqtest::RunAdmin(admin_.get(), env_.Context(), "speccmd", 510,
                                   tqtest::BlockBuilder().Str("LDOM").Str("").bytes());
  // The request ends after two strings, so it must fail and hand out no reply.
  EXPECT_EQ(r.status, TQ_E_FAIL);
  EXPECT_FALSE(r.handedOut);
}

}  // namespace
