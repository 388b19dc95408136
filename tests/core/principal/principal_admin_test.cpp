// The principal module's administration commands over the loaded module and
// a store in a temporary install root: listing, adding, removing and
// changing principals, listing domains, and requests that run past "inbuf".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "adminrequest.h"
#include "securityenv.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqiids.h"
#include "tqstatus.h"
#include "tqvallist.h"

namespace {

using tqtest::AdminResult;
using tqtest::Bytes;
using tqtest::ListedPrincipal;
using tqtest::PrincipalAttr;
using tqtest::Query;
using tqtest::SecurityEnv;

// Runs administration commands through the ITQAdmin interface of the principals object and checks
// their effect by reading the store's keys directly. Text, Dword and Member do not go through a
// command, so a command that reports success without writing is still noticed.
class PrincipalAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use admin_ without
    // checking it again.
    ASSERT_TRUE(env_.Ok()) << env_.StartOutput();
    admin_.reset(Query<ITQAdmin>(env_.Principals()));
    ASSERT_NE(admin_.get(), nullptr);
  }
  // Drops the interface while env_, which it was queried from, still exists.
  void TearDown() override { admin_.reset(); }

  // The tests rely on "outbuf" being filled with 0xEE beforehand: a byte that still reads 0xEE
  // afterwards was not written by the command.
  AdminResult Run(TQULONG cmd, const Bytes& request, std::size_t outSize = 64, const char* kind = "speccmd") {
    return tqtest::RunAdmin(admin_.get(), env_.Context(), kind, cmd, request, outSize);
  }
  // Puts a principal into the store without using command 520, so the other commands are tested
  // independently of it. The ASSERT only leaves this helper; the calling test carries on.
  void Store(TQULONG type, const char* name, std::vector<std::string> groups = {},
             const char* password = nullptr) {
    TQComPtr<ITQPrincipal> p(env_.Store(type, name, groups, password));
    ASSERT_NE(p.get(), nullptr) << name;
  }
  // A string value of a key below the version key, "<missing>" without it.
  std::string Text(const std::string& path, const char* name) {
    // The key is used below without a null check, so its existence has to be settled first.
    if (!env_.HasKey(path)) return "<missing>";
    TQComPtr<ITQGDSKey> k(env_.Key(path));
    char buf[1024];
    TQULONG type = 0, size = sizeof buf;
    // strnlen stops at the first NUL or at the reported size, so the result is the same whether or
    // not that size counts the terminating NUL.
    std::string v = k->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf), &size) == TQ_S_OK
                        ? std::string(buf, strnlen(buf, size))
                        : "<missing>";
    return v;
  }
  // Gives 0xDEAD both when the key is missing and when GetValue leaves v untouched. The expected
  // principal types are 1 and 2, so neither case can pass for a real value.
  TQULONG Dword(const std::string& path, const char* name) {
    if (!env_.HasKey(path)) return 0xDEADu;
    TQComPtr<ITQGDSKey> k(env_.Key(path));
    TQULONG v = 0xDEADu, type = 0, size = 4;
    k->GetValue(name, &type, reinterpret_cast<unsigned char*>(&v), &size);
    return v;
  }
  // Membership is stored as a key named after the member below the group's key, for example
  // Principal\DB0\staff\alice, apart from the principal's own key Principal\DB0\alice.
  bool Member(const char* group, const char* name) {
    return env_.HasKey(std::string("Principal\\DB0\\") + group + "\\" + name);
  }
  void SetDescription(const char* name, const char* text) {
    ASSERT_TRUE(env_.SetString(std::string("Principal\\DB0\\") + name, "Descrip", text));
  }

  // Declared before admin_, so it is destroyed after it even if TearDown did not release the
  // interface.
  SecurityEnv env_;
  TQComPtr<ITQAdmin> admin_;
};

// Looks entries up by name so that tests need not assume an order of the list. The pointer goes
// into the caller's vector and holds only while that vector is unchanged; nullptr means the name
// is not listed.
const ListedPrincipal* Find(const std::vector<ListedPrincipal>& l, const std::string& name) {
  for (const auto& p : l)
    if (p.name == name) return &p;
  return nullptr;
}

TEST_F(PrincipalAdmin, EnumOfTheRootListsAttributesWithoutAuthenticationData) {
  Store(TQPRINCIPAL_GROUP, "staff");
  Store(TQPRINCIPAL_USER, "alice", {"staff"}, "secret-pw");
  Store(TQPRINCIPAL_USER, "bob");
  SetDescription("alice", "Alice A.");
  char hash[256] = "";
  {
    TQComPtr<ITQGDSKey> k(env_.Key("Principal\\DB0\\alice"));
    TQULONG type = 0, size = sizeof hash;
    // The stored value is read from the key itself, to have the exact text that must not turn up
    // in the reply.
    ASSERT_EQ(k->GetValue("AuthData:0", &type, reinterpret_cast<unsigned char*>(hash), &size), TQ_S_OK);
    k.reset();
    // Without a minimum length the searches at the end would prove nothing: an empty string is
    // found at position 0 of any text.
    ASSERT_GT(std::strlen(hash), 10u);
  }
  AdminResult r = Run(510, tqtest::PrincipalEnumRequest("", "", "", "DB0", ""));
  ASSERT_EQ(r.status, TQ_S_OK);
  ASSERT_TRUE(r.handedOut);
  EXPECT_EQ(r.handedType, TQVT_UNKNOWN);
  std::uint16_t count = 0;
  std::vector<ListedPrincipal> list;
  ASSERT_TRUE(tqtest::DecodeStoreList(r.handed, &count, &list));
  EXPECT_EQ(count, 3);
  // The reply buffer holds the list and 64 spare bytes.
  EXPECT_EQ(r.handed.size(), std::size_t(tqbytes::get16(r.handed.data())) + 64);
  const ListedPrincipal* alice = Find(list, "alice");
  const ListedPrincipal* bob = Find(list, "bob");
  const ListedPrincipal* staff = Find(list, "staff");
  ASSERT_TRUE(alice && bob && staff);
  EXPECT_EQ(alice->type, 1u);
  // A user lists two attributes, index 1 of kind 30 with the description and index 2 of kind 20
  // for the authentication data. The group "staff" below lists only the first.
  ASSERT_EQ(alice->attrs.size(), 2u);
  EXPECT_EQ(alice->attrs[0].index, 1);
  EXPECT_EQ(alice->attrs[0].kind, 30);
  EXPECT_EQ(alice->attrs[0].text, "Alice A.");
  EXPECT_EQ(alice->attrs[1].index, 2);
  EXPECT_EQ(alice->attrs[1].kind, 20);
  // The "*" only tells that authentication data exists. Bob was stored without a password and gets
  // an empty text in the same place.
  EXPECT_EQ(alice->attrs[1].text, "*");
  ASSERT_EQ(bob->attrs.size(), 2u);
  EXPECT_EQ(bob->attrs[1].text, "");
  EXPECT_EQ(staff->type, 2u);
  ASSERT_EQ(staff->attrs.size(), 1u);
  EXPECT_EQ(staff->attrs[0].text, "");
  // No trace of the stored hash anywhere in the reply.
  std::string all(r.handed.begin(), r.handed.end());
  EXPECT_EQ(all.find(hash), std::string::npos);
  // A reply that carried a shortened hash would pass the check for the full text, so the first 12
  // characters are searched for as well.
  EXPECT_EQ(all.find(std::string(hash, 12)), std::string::npos);
}

TEST_F(PrincipalAdmin, EnumReplyBytes) {
  Store(TQPRINCIPAL_USER, "u");
  AdminResult r = Run(510, tqtest::PrincipalEnumRequest("", "", "", "DB0", ""));
  ASSERT_EQ(r.status, TQ_S_OK);
  // Numbers have their high byte first: total length 0x0012, one entry, "u" with its NUL, type 1
  // in four bytes, two attributes, then index, kind and an empty string for each. That is
  // 2+2+2+4+2+3+3 = 18 bytes, the length in front included.
  const Bytes want = {0x00, 0x12, 0x00, 0x01, 'u', 0, 0, 0, 0, 1, 0x00, 0x02, 1, 30, 0, 2, 20, 0};
  ASSERT_EQ(r.handed.size(), want.size() + 64);
  // Only the 18 bytes of the list are compared; the content of the 64 spare bytes is left open.
  EXPECT_EQ(Bytes(r.handed.begin(), r.handed.begin() + want.size()), want);
}

TEST_F(PrincipalAdmin, EnumOfANamedGroupListsMembersWithoutAttributes) {
  Store(TQPRINCIPAL_GROUP, "staff");
  Store(TQPRINCIPAL_USER, "alice", {"staff"}, "pw");
  Store(TQPRINCIPAL_USER, "bob");
  // The last string of the request names the group. Left empty, as in the tests above, it asks for
  // the principals of the domain itself.
  AdminResult r = Run(510, tqtest::PrincipalEnumRequest("", "", "", "DB0", "staff"));
  ASSERT_EQ(r.status, TQ_S_OK);
  std::uint16_t count = 0;
  std::vector<ListedPrincipal> list;
  ASSERT_TRUE(tqtest::DecodeStoreList(r.handed, &count, &list));
  // A fatal check, because list[0] is read next.
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].name, "alice");
  EXPECT_EQ(list[0].type, 1u);
  EXPECT_TRUE(list[0].attrs.empty());
  // A group that does not exist is an error, and nothing is handed out.
  r = Run(510, tqtest::PrincipalEnumRequest("", "", "", "DB0", "nogroup"));
  EXPECT_NE(r.status, TQ_S_OK);
  EXPECT_FALSE(r.handedOut);
}

TEST_F(PrincipalAdmin, AddCreatesAUserWithItsAttributes) {
  // Each attribute is an index, a kind and a text. For kind 20 the fourth number picks the value
  // it is stored under, so 0 here ends up in "AuthData:0".
  AdminResult r = Run(520, tqtest::PrincipalAddRequest("DB0", "", "carol", 1,
                                                       {{1, 20, "$6$stored$value", 0}, {2, 30, "Carol C."}}));
  ASSERT_EQ(r.status, TQ_S_OK);
  // The reply is the two bytes 0 and 2; the third byte still has its fill value, so nothing was
  // written past them.
  EXPECT_EQ(r.outbuf[0], 0);
  EXPECT_EQ(r.outbuf[1], 2);
  EXPECT_EQ(r.outbuf[2], 0xEE);
  EXPECT_EQ(Dword("Principal\\DB0\\carol", "Type"), 1u);
  // The text of a kind 20 attribute is stored exactly as sent, without being hashed on the way.
  EXPECT_EQ(Text("Principal\\DB0\\carol", "AuthData:0"), "$6$stored$value");
  EXPECT_EQ(Text("Principal\\DB0\\carol", "Descrip"), "Carol C.");
  // A group without attributes.
  r = Run(520, tqtest::PrincipalAddRequest("DB0", "", "team", 2, {}));
  ASSERT_EQ(r.status, TQ_S_OK);
  EXPECT_EQ(Dword("Principal\\DB0\\team", "Type"), 2u);
}

TEST_F(PrincipalAdmin, AddToAGroupMakesAMemberKeyAndIgnoresTheAttributeBlock) {
  Store(TQPRINCIPAL_GROUP, "staff");
  Store(TQPRINCIPAL_USER, "dave");
  // The request ends after the type: with a group no block is read.
  Bytes req = tqtest::BlockBuilder().Str("DB0").Str("staff").Str("dave").U32(1).bytes();
  AdminResult r = Run(520, req);
  ASSERT_EQ(r.status, TQ_S_OK);
  EXPECT_TRUE(Member("staff", "dave"));
  // Joining the group must not write attributes to the principal's own key.
  EXPECT_EQ(Text("Principal\\DB0\\dave", "Descrip"), "<missing>");
  // Adding a principal that does not exist to the group fails.
  r = Run(520, tqtest::BlockBuilder().Str("DB0").Str("staff").Str("ghost").U32(1).bytes());
  EXPECT_NE(r.status, TQ_S_OK);
  EXPECT_FALSE(Member("staff", "ghost"));
  // A failed command leaves the reply unwritten, so a caller has to go by the status.
  EXPECT_EQ(r.outbuf[0], 0xEE);
}

TEST_F(PrincipalAdmin, AddOfAnExistingNameIsRefusedAndKeepsItsType) {
  Store(TQPRINCIPAL_GROUP, "admins");
  Store(TQPRINCIPAL_USER, "eve");
  SetDescription("admins", "keep");
  // The request asks for type 1 with a new description, while "admins" is a group, type 2.
  // Accepting it would turn the group into a user under the same name.
  AdminResult r = Run(520, tqtest::PrincipalAddRequest("DB0", "", "admins", 1, {{1, 30, "changed"}}));
  EXPECT_EQ(r.status, TQ_E_FAIL);
  EXPECT_EQ(Dword("Principal\\DB0\\admins", "Type"), 2u);
  EXPECT_EQ(Text("Principal\\DB0\\admins", "Descrip"), "keep");
  // Names of stored keys compare without regard to case.
  r = Run(520, tqtest::PrincipalAddRequest("DB0", "", "EVE", 2, {}));
  EXPECT_EQ(r.status, TQ_E_FAIL);
  EXPECT_EQ(Dword("Principal\\DB0\\eve", "Type"), 1u);
}

TEST_F(PrincipalAdmin, RemoveThenAddOfTheSameNameInheritsNoMembership) {
  Store(TQPRINCIPAL_GROUP, "staff");
  Store(TQPRINCIPAL_GROUP, "ops");
  // Two groups, so that a removal which cleans up only one of them is caught.
  Store(TQPRINCIPAL_USER, "frank", {"staff", "ops"});
  ASSERT_TRUE(Member("staff", "frank"));
  // With an empty group name the principal itself is removed, and its member keys in both groups
  // must go with it. A key left behind would make the next "frank" a member at once.
  AdminResult r = Run(530, tqtest::PrincipalRemoveRequest("DB0", "", "frank"));
  ASSERT_EQ(r.status, TQ_S_OK);
  EXPECT_EQ(r.outbuf[1], 2);
  EXPECT_FALSE(env_.HasKey("Principal\\DB0\\frank"));
  EXPECT_FALSE(Member("staff", "frank"));
  EXPECT_FALSE(Member("ops", "frank"));
  r = Run(520, tqtest::PrincipalAddRequest("DB0", "", "frank", 1, {}));
  ASSERT_EQ(r.status, TQ_S_OK);
  // The membership is also asked for through the interfaces, since that answer and not the key
  // alone is what users of the module see.
  TQComPtr<ITQPrincipalGroup> root;
  ASSERT_EQ(env_.Principals()->GetPrincipalGroup("DB0", root.put()), TQ_S_OK);
  TQComPtr<ITQPrincipal> frank;
  TQComPtr<ITQPrincipal> staffP;
  ASSERT_EQ(root->GetPrincipal("frank", 0, frank.put()), TQ_S_OK);
  ASSERT_EQ(root->GetPrincipal("staff", 0, staffP.put()), TQ_S_OK);
  TQComPtr<ITQPrincipalGroup> staff = staffP.TryAs<ITQPrincipalGroup>();
  // Starts as 1, so the check below passes only if HasPrincipal really writes 0.
  char in = 1;
  staff->HasPrincipal(0, frank.get(), &in);  // a member key not found is a failure status here
  EXPECT_EQ(in, 0);
  EXPECT_FALSE(Member("staff", "frank"));
}

TEST_F(PrincipalAdmin, RemoveReportsItsStatus) {
  Store(TQPRINCIPAL_GROUP, "staff");
  Store(TQPRINCIPAL_USER, "gina", {"staff"});
  // Membership only.
  AdminResult r = Run(530, tqtest::PrincipalRemoveRequest("DB0", "staff", "gina"));
  ASSERT_EQ(r.status, TQ_S_OK);
  EXPECT_FALSE(Member("staff", "gina"));
  EXPECT_TRUE(env_.HasKey("Principal\\DB0\\gina"));
  // A name that is not there.
  r = Run(530, tqtest::PrincipalRemoveRequest("DB0", "", "nobody"));
  EXPECT_NE(r.status, TQ_S_OK);
  EXPECT_EQ(r.outbuf[0], 0xEE);
}

TEST_F(PrincipalAdmin, ModifyAppliesTheBlockInOrder) {
  Store(TQPRINCIPAL_USER, "hal");
  // The second attribute carries 3 as its fourth number and is therefore stored as "AuthData:3".
  AdminResult r = Run(540, tqtest::PrincipalModifyRequest("DB0", "hal", {{1, 30, "new text"}, {2, 20, "h2", 3}}));
  ASSERT_EQ(r.status, TQ_S_OK);
  EXPECT_EQ(Text("Principal\\DB0\\hal", "Descrip"), "new text");
  EXPECT_EQ(Text("Principal\\DB0\\hal", "AuthData:3"), "h2");

  // Indices have to start at 1 and rise by one, so both 2, 1 and 1, 3 are refused. Attributes
  // ahead of the bad one stay applied; there is no rollback.
  struct Case {
    const char* what;
    std::vector<PrincipalAttr> attrs;
    // The cases share one store that is not reset between them, so this depends on their order:
    // "new text" comes from the request above, and "applied" holds until the fourth case writes
    // "again".
    const char* description;  // afterwards
  } cases[] = {
      {"indices 2, 1", {{2, 30, "x"}, {1, 30, "y"}}, "new text"},
      {"a name once more", {{1, 10, "other"}}, "new text"},
      {"unknown kind after a good one", {{1, 30, "applied"}, {2, 99, ""}}, "applied"},
      {"bad index after a good one", {{1, 30, "again"}, {3, 30, "z"}}, "again"},
  };
  for (const Case& c : cases) {
    r = Run(540, tqtest::PrincipalModifyRequest("DB0", "hal", c.attrs));
    EXPECT_EQ(r.status, TQ_E_FAIL) << c.what;
    EXPECT_EQ(Text("Principal\\DB0\\hal", "Descrip"), c.description) << c.what;
  }
  // Authentication data needs a user.
  Store(TQPRINCIPAL_GROUP, "grp");
  // The same attribute succeeds on a user; on a group it must fail and leave no "AuthData:0"
  // behind.
  r = Run(540, tqtest::PrincipalModifyRequest("DB0", "grp", {{1, 20, "x", 0}}));
  EXPECT_NE(r.status, TQ_S_OK);
  EXPECT_EQ(Text("Principal\\DB0\\grp", "AuthData:0"), "<missing>");
}

TEST_F(PrincipalAdmin, EnumDomainsListsTheConfiguredDomains) {
  ASSERT_TRUE(env_.SetDword("Principal\\DB0", "Repository", 0));
  ASSERT_TRUE(env_.SetDword("Principal\\SALES", "Repository", 0));
  AdminResult r = Run(550, {0});
  ASSERT_EQ(r.status, TQ_S_OK);
  std::vector<std::string> domains;
  ASSERT_TRUE(tqtest::DecodeDomainList(r.handed, &domains));
  EXPECT_EQ(domains, (std::vector<std::string>{"DB0", "SALES"}));
  // The first two bytes are 0 and 2, the number of domains, unlike the 510 reply, which starts
  // with its length.
  EXPECT_EQ(r.handed[0], 0);
  EXPECT_EQ(r.handed[1], 2);
}

TEST_F(PrincipalAdmin, OtherKindsGoToTheDefaultHandler) {
  for (const char* kind : {"gencmd", "speccmdext"}) {
    AdminResult r = Run(520, tqtest::PrincipalAddRequest("DB0", "", "ivan", 1, {}), 64, kind);
    // The status is TQ_S_OK although nothing was done, so only the missing key, the untouched
    // "outbuf" and the absent hand-out show that the command did not run.
    EXPECT_EQ(r.status, TQ_S_OK) << kind;
    EXPECT_FALSE(env_.HasKey("Principal\\DB0\\ivan")) << kind;
    EXPECT_EQ(r.outbuf, Bytes(64, 0xEE)) << kind;
    EXPECT_FALSE(r.handedOut) << kind;
  }
  // Unknown commands too.
  EXPECT_EQ(Run(560, {0}).status, TQ_S_OK);
}

// The three cases differ in their status: a missing "inbuf" must only fail somehow, an empty
// "outbuf" gives TQ_E_FAIL and one that is too short gives TQ_E_BUFTOOSMALL.
TEST_F(PrincipalAdmin, BuffersAreRequired) {
  // No "inbuf".
  AdminResult r = tqtest::RunAdmin(admin_.get(), env_.Context(), "speccmd", 550, {0}, 64, 0xEE, false);
  EXPECT_NE(r.status, TQ_S_OK);
  EXPECT_FALSE(r.handedOut);
  // An empty "outbuf".
  r = Run(550, {0}, 0);
  EXPECT_EQ(r.status, TQ_E_FAIL);
  // A one-byte "outbuf" cannot hold the two-byte reply.
  r = Run(530, tqtest::PrincipalRemoveRequest("DB0", "", "x"), 1);
  // No principal "x" is stored, yet the status speaks of the buffer and not of the missing name.
  EXPECT_EQ(r.status, TQ_E_BUFTOOSMALL);
}

// Every request cut short anywhere, and counts that run past the request,
// are refused before the store changes.
TEST_F(PrincipalAdmin, RequestsRunningPastInbufChangeNothing) {
  Store(TQPRINCIPAL_GROUP, "staff");
  Store(TQPRINCIPAL_USER, "jane", {"staff"});
  SetDescription("jane", "orig");
  struct Case {
    TQULONG cmd;
    Bytes request;
  };
  std::vector<Case> full = {
      {510, tqtest::PrincipalEnumRequest("", "", "", "DB0", "")},
      {520, tqtest::PrincipalAddRequest("DB0", "", "kate", 1, {{1, 20, "h", 0}, {2, 30, "d"}})},
      {520, tqtest::BlockBuilder().Str("DB0").Str("staff").Str("jane").U32(1).bytes()},
      {530, tqtest::PrincipalRemoveRequest("DB0", "", "jane")},
      {530, tqtest::PrincipalRemoveRequest("DB0", "staff", "jane")},
      {540, tqtest::PrincipalModifyRequest("DB0", "jane", {{1, 30, "changed"}, {2, 20, "h", 1}})},
  };
  std::vector<Case> cases;
  // Cuts run from one byte up to one short of the full length, so no complete request is sent. The
  // 520 request for "staff" and "jane" has 4+6+5+4 = 19 bytes and gives 18 cases.
  for (const Case& c : full)
    for (std::size_t n = 1; n < c.request.size(); ++n)
      cases.push_back({c.cmd, Bytes(c.request.begin(), c.request.begin() + n)});
  // Counts that announce more attributes than follow.
  cases.push_back(
      {540, tqtest::BlockBuilder().Str("DB0").Str("jane").U32(0xFFFFFFFFu).U8(1).U8(30).Str("x").bytes()});
  // Announces two attributes and carries one, so reading the second would run past the end.
  cases.push_back(
      {520, tqtest::BlockBuilder().Str("DB0").Str("").Str("kate").U32(1).U32(2).U8(1).U8(30).Str("x").bytes()});
  // A string without its NUL at the very end.
  cases.push_back(
      {540, tqtest::BlockBuilder().Str("DB0").Str("jane").U32(1).U8(1).U8(30).Raw({'a', 'b'}).bytes()});
  for (const Case& c : cases) {
    AdminResult r = Run(c.cmd, c.request);
    // Ends the test at the first request that is not refused; the message gives its command and
    // length, which identify the cut.
    ASSERT_EQ(r.status, TQ_E_FAIL) << c.cmd << " cut at " << c.request.size();
    EXPECT_FALSE(r.handedOut);
    EXPECT_EQ(r.outbuf, Bytes(64, 0xEE));
  }
  // Some cuts fall inside the attributes of "kate", after name and type have been read. The key
  // must not be created until the whole request has been read.
  EXPECT_FALSE(env_.HasKey("Principal\\DB0\\kate"));
  EXPECT_TRUE(Member("staff", "jane"));
  // Some cuts leave the first attribute complete and break the second. The description still has
  // to be "orig", so the block is read to its end before anything is applied. This differs from a
  // complete block with a bad index or kind, whose earlier attributes do stay.
  EXPECT_EQ(Text("Principal\\DB0\\jane", "Descrip"), "orig");
  EXPECT_EQ(Text("Principal\\DB0\\jane", "AuthData:1"), "<missing>");
}

// The fuzz target's seeds are the encoder's requests, one per command, each
// after the byte that picks the object and command.
TEST(AdminRequestSeeds, AreTheEncodersRequests) {
  const std::string g = "orvane:acl,general";
  // The pick runs from 0 to 4 for the principal commands 510 to 550 and from 5 to 9 for the acl
  // commands 510 to 550. Seeds for the same command share a pick.
  struct Seed {
    const char* file;
    std::uint8_t pick;
    Bytes request;
  } seeds[] = {
      {"principal_510_enum", 0, tqtest::PrincipalEnumRequest("", "", "", "DB0", "")},
      {"principal_510_enum_group", 0, tqtest::PrincipalEnumRequest("", "", "", "DB0", "staff")},
      {"principal_520_add", 1,
       tqtest::PrincipalAddRequest("DB0", "", "carol", 1, {{1, 20, "$6$salt$hash", 0}, {2, 30, "Carol"}})},
      {"principal_520_add_member", 1, tqtest::BlockBuilder().Str("DB0").Str("staff").Str("bob").U32(1).bytes()},
      {"principal_530_remove", 2, tqtest::PrincipalRemoveRequest("DB0", "staff", "alice")},
      {"principal_540_modify", 3, tqtest::PrincipalModifyRequest("DB0", "bob", {{1, 30, "Bob"}, {2, 20, "x", 1}})},
      {"principal_550_domains", 4, {0}},
      {"acl_510_enum", 5, tqtest::ACLEnumRequest(g, "", 1)},
      {"acl_520_get", 6, tqtest::ACLGetRequest(g, "doc")},
      {"acl_530_remove", 7, tqtest::ACLRemoveRequest(g, "old")},
      {"acl_540_add", 8,
       tqtest::ACLAddRequest(g, "new",
                             {{"", "alice", {{"read", 1}, {"write", 2}}}, {"DB0", "staff", {{"run", 1}}}})},
      {"acl_550_modify", 9,
       tqtest::ACLModifyRequest(g, "doc", {{"", "bob", {{"read", 1}}}, {"", "alice", {{"read", 3}}}})},
  };
  for (const Seed& s : seeds) {
    std::ifstream f(std::string(TQ_ADMIN_SEEDS) + "/" + s.file, std::ios::binary);
    // Stops at the first file that cannot be opened. Files in the directory that the table does
    // not name go unnoticed.
    ASSERT_TRUE(f) << s.file;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Bytes want = {s.pick};
    want.insert(want.end(), s.request.begin(), s.request.end());
    // The comparison is byte for byte, so a change to an encoder or to the pick numbers also needs
    // the seed files written anew.
    EXPECT_EQ(got, want) << s.file;
  }
}

}  // namespace
