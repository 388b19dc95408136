// The ACL domain manager's administration commands over the loaded modules
// and the general domain's store in a temporary install root.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "adminrequest.h"
#include "securityenv.h"
#include "tqbytes.h"
#include "tqiids.h"
#include "tqstatus.h"
#include "tqvallist.h"

namespace {

using tqtest::ACLPerm;
using tqtest::ACLPrincipalInfo;
using tqtest::ACLRecord;
using tqtest::AdminResult;
using tqtest::Bytes;
using tqtest::Query;
using tqtest::SecurityEnv;

// The domain named in the requests below; the same add sent to "orvane:acl,none" is answered with
// TQ_E_FAIL.
constexpr const char* kGeneral = "orvane:acl,general";

// The tests send encoded requests through Run to the manager's ITQAdmin and check the effect by
// two routes: Read asks the manager again, while Stored looks for the key without going through
// it. The commands are 510 to enumerate, 520 to get, 530 to remove, 540 to add and 550 to modify a
// list.
class ACLAdmin : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use admin_ without a null
  // check.
  void SetUp() override {
    ASSERT_TRUE(env_.Ok()) << env_.StartOutput();
    ASSERT_NE(env_.General(), nullptr);
    admin_.reset(Query<ITQAdmin>(env_.DomainMgr()));
    ASSERT_NE(admin_.get(), nullptr);
    // The principals must exist before a list can name them: a record for an unknown one is
    // refused, as the "nobody" case shows.
    for (const char* u : {"alice", "bob"}) {
      TQComPtr<ITQPrincipal> p(env_.Store(TQPRINCIPAL_USER, u));
      ASSERT_NE(p.get(), nullptr);
    }
  }
  // Gives up the admin interface while env_, which supplied the manager and the context, is still
  // alive.
  void TearDown() override { admin_.reset(); }

  // The reply buffer starts filled with 0xEE, so a byte that still holds 0xEE counts as not
  // written by the command.
  AdminResult Run(TQULONG cmd, const Bytes& request, std::size_t outSize = 256, const char* kind = "speccmd") {
    return tqtest::RunAdmin(admin_.get(), env_.Context(), kind, cmd, request, outSize);
  }
  // The list as GetACL reports it; fails the test when the reply is bad.
  std::vector<ACLPrincipalInfo> Read(const std::string& name) {
    // ASSERT cannot be used in a function that returns a value, so a bad reply is recorded as a
    // failure and the caller gets whatever was decoded, perhaps nothing.
    AdminResult r = Run(520, tqtest::ACLGetRequest(kGeneral, name));
    EXPECT_EQ(r.status, TQ_S_OK);
    std::vector<ACLPrincipalInfo> out;
    EXPECT_TRUE(tqtest::DecodeGetACL(r.outbuf, &out));
    return out;
  }
  // The general domain keeps a list under ACL\DB0 in a key of the list's own name: "doc" is
  // ACL\DB0\doc.
  bool Stored(const std::string& name) { return env_.HasKey("ACL\\DB0\\" + name); }
  // The permissions of one principal as "name=op" texts.
  static std::vector<std::string> Perms(const std::vector<ACLPrincipalInfo>& l, const std::string& who) {
    std::vector<std::string> v;
    // Compares the principal's name and not its domain. An empty result means either that the
    // principal is absent or that it has no permissions.
    for (const auto& p : l)
      if (p.name == who)
        for (const auto& perm : p.perms) v.push_back(perm.name + "=" + std::to_string(perm.op));
    // Sorting makes the comparisons independent of the order in which the permissions are
    // reported.
    std::sort(v.begin(), v.end());
    return v;
  }

  // Declared before admin_, so it is constructed first and destroyed last.
  SecurityEnv env_;
  TQComPtr<ITQAdmin> admin_;
};

TEST_F(ACLAdmin, GetACLReplyBytes) {
  AdminResult r = Run(540, tqtest::ACLAddRequest(kGeneral, "doc", {{"", "alice", {{"read", 1}}}}));
  ASSERT_EQ(r.status, TQ_S_OK);
  // The reply to an add is two zero bytes; the third byte must still hold the fill.
  EXPECT_EQ(r.outbuf[0], 0);
  EXPECT_EQ(r.outbuf[1], 0);
  EXPECT_EQ(r.outbuf[2], 0xEE);
  r = Run(520, tqtest::ACLGetRequest(kGeneral, "doc"));
  ASSERT_EQ(r.status, TQ_S_OK);
  // A count of one principal, its domain and name, then one permission with its operation in a
  // single byte. The request left the domain empty, and the reply names it as DB0.
  Bytes block = tqtest::BlockBuilder().U16(1).Str("DB0").Str("alice").U32(1).U16(1).Str("read").U8(1).bytes();
  // A 16-bit length stands in front and does not count itself, so the whole reply is block.size()
  // + 2 bytes long.
  Bytes want = tqtest::BlockBuilder().U16(static_cast<std::uint32_t>(block.size())).Raw(block).bytes();
  ASSERT_GE(r.outbuf.size(), want.size());
  EXPECT_EQ(Bytes(r.outbuf.begin(), r.outbuf.begin() + want.size()), want);
  EXPECT_EQ(r.outbuf[want.size()], 0xEE);
  // An unknown list answers L = 0.
  r = Run(520, tqtest::ACLGetRequest(kGeneral, "none"));
  EXPECT_EQ(r.status, TQ_S_OK);
  EXPECT_EQ(r.outbuf[0], 0);
  EXPECT_EQ(r.outbuf[1], 0);
  EXPECT_EQ(r.outbuf[2], 0xEE);
}

TEST_F(ACLAdmin, EnumACLListsNamesAndOptionallyPrincipals) {
  ASSERT_EQ(Run(540, tqtest::ACLAddRequest(kGeneral, "t1", {{"", "alice", {{"read", 1}, {"write", 2}}}})).status,
            TQ_S_OK);
  ASSERT_EQ(Run(540, tqtest::ACLAddRequest(kGeneral, "t2", {})).status, TQ_S_OK);
  ASSERT_EQ(Run(540, tqtest::ACLAddRequest(kGeneral, "other", {})).status, TQ_S_OK);
  // The last argument is 0 for names alone and 1 for names with their principals. The prefix "t"
  // leaves out "other".
  AdminResult r = Run(510, tqtest::ACLEnumRequest(kGeneral, "t", 0));
  ASSERT_EQ(r.status, TQ_S_OK);
  // The answer to 510 is read from a buffer that the command hands out, not from "outbuf".
  ASSERT_TRUE(r.handedOut);
  EXPECT_EQ(r.handedType, TQVT_UNKNOWN);
  // Two lists, numbered 0 and 1, each with its name and a zero for its principals. alice's record
  // in t1 must not show, because names alone were asked for.
  Bytes body = tqtest::BlockBuilder().U16(2).U16(0).Str("t1").U16(0).U16(1).Str("t2").U16(0).bytes();
  Bytes want = tqtest::BlockBuilder().U16(static_cast<std::uint32_t>(body.size())).Raw(body).bytes();
  // The buffer is 64 bytes longer than the length field and the body together; just the leading
  // want.size() bytes are compared.
  ASSERT_EQ(r.handed.size(), want.size() + 64);
  EXPECT_EQ(Bytes(r.handed.begin(), r.handed.begin() + want.size()), want);

  r = Run(510, tqtest::ACLEnumRequest(kGeneral, "t", 1));
  ASSERT_EQ(r.status, TQ_S_OK);
  std::vector<tqtest::ACLListed> listed;
  ASSERT_TRUE(tqtest::DecodeEnumACL(r.handed, &listed));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "t1");
  ASSERT_EQ(listed[0].principals.size(), 1u);
  EXPECT_EQ(Perms(listed[0].principals, "alice"), (std::vector<std::string>{"read=1", "write=2"}));
  // t2 has no principals but is listed all the same.
  EXPECT_TRUE(listed[1].principals.empty());
}

TEST_F(ACLAdmin, AddWithoutPrincipalsStoresAnEmptyList) {
  AdminResult r = Run(540, tqtest::ACLAddRequest(kGeneral, "empty", {}));
  ASSERT_EQ(r.status, TQ_S_OK);
  // An empty result from Read would not prove that a list is stored, so the key and the domain's
  // own GetACL are checked first.
  EXPECT_TRUE(Stored("empty"));
  TQComPtr<ITQACL> acl;
  ASSERT_EQ(env_.General()->GetACL("empty", 0, acl.put()), TQ_S_OK);
  ASSERT_NE(acl.get(), nullptr);
  acl.reset();
  EXPECT_TRUE(Read("empty").empty());
}

TEST_F(ACLAdmin, ModifyChangesAStoredListOnly) {
  AdminResult r = Run(550, tqtest::ACLModifyRequest(kGeneral, "absent", {{"", "alice", {{"read", 1}}}}));
  // Modifying a list that is not stored succeeds and creates nothing, so the status alone does not
  // tell whether anything changed.
  EXPECT_EQ(r.status, TQ_S_OK);
  EXPECT_FALSE(Stored("absent"));
  ASSERT_EQ(Run(540, tqtest::ACLAddRequest(kGeneral, "doc", {{"", "alice", {{"read", 1}}}})).status, TQ_S_OK);
  // alice starts with read=1. Operation 3 takes "read" away and "x" comes in with 2, which leaves
  // x=2; bob is new to the list. The explicit domain DB0 and the empty one both find their
  // principal.
  r = Run(550, tqtest::ACLModifyRequest(kGeneral, "doc",
                                        {{"DB0", "bob", {{"read", 1}}}, {"", "alice", {{"read", 3}, {"x", 2}}}}));
  ASSERT_EQ(r.status, TQ_S_OK);
  auto l = Read("doc");
  EXPECT_EQ(Perms(l, "alice"), (std::vector<std::string>{"x=2"}));
  EXPECT_EQ(Perms(l, "bob"), (std::vector<std::string>{"read=1"}));
}

TEST_F(ACLAdmin, BadRecordsAreSkippedTheOthersStoredAndTheCommandFails) {
  struct Case {
    const char* what;
    ACLRecord bad;
  } cases[] = {
      {"unknown principal", {"", "nobody", {{"p", 1}}}},
      {"unknown domain", {"NODOMAIN\\X", "alice", {{"p", 1}}}},
      {"empty permission name", {"", "alice", {{"", 1}, {"after", 1}}}},
      {"unknown operation", {"", "alice", {{"p", 7}, {"after", 1}}}},
  };
  // Each case writes a list of its own, bad0 to bad3, so nothing stored by one case can satisfy
  // the checks of the next.
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "bad" + std::to_string(n++);
    // The good record for bob comes after the bad one, so finding it shows that the command went
    // on past the failure.
    AdminResult r = Run(540, tqtest::ACLAddRequest(kGeneral, name, {c.bad, {"", "bob", {{"ok", 1}}}}));
    EXPECT_EQ(r.status, TQ_E_FAIL) << c.what;
    // No reply is written, although bob's record was stored: TQ_E_FAIL here does not mean that the
    // list is unchanged.
    EXPECT_EQ(r.outbuf[0], 0xEE) << c.what;
    auto l = Read(name);
    EXPECT_EQ(Perms(l, "bob"), (std::vector<std::string>{"ok=1"})) << c.what;
    // In the last two cases the valid permission "after" is missing as well: one bad permission
    // drops the principal's whole record.
    EXPECT_TRUE(Perms(l, "alice").empty()) << c.what;
  }
  // An empty principal name stores nothing at all.
  AdminResult r = Run(540, tqtest::ACLAddRequest(kGeneral, "emptyname", {{"", "bob", {{"ok", 1}}}, {"", "", {}}}));
  EXPECT_EQ(r.status, TQ_E_FAIL);
  // Here the good record for bob comes first and is still not stored, unlike in the cases above.
  EXPECT_FALSE(Stored("emptyname"));
}

TEST_F(ACLAdmin, RemoveACL) {
  ASSERT_EQ(Run(540, tqtest::ACLAddRequest(kGeneral, "gone", {})).status, TQ_S_OK);
  AdminResult r = Run(530, tqtest::ACLRemoveRequest(kGeneral, "gone"));
  ASSERT_EQ(r.status, TQ_S_OK);
  // The same two zero bytes as in the reply to an add.
  EXPECT_EQ(r.outbuf[0], 0);
  EXPECT_EQ(r.outbuf[1], 0);
  EXPECT_FALSE(Stored("gone"));
  // The store's failure is the command's.
  r = Run(530, tqtest::ACLRemoveRequest(kGeneral, "gone"));
  EXPECT_NE(r.status, TQ_S_OK);
  EXPECT_EQ(r.outbuf[0], 0xEE);
}

TEST_F(ACLAdmin, KindsArgumentsAndBuffers) {
  Bytes add = tqtest::ACLAddRequest(kGeneral, "k", {});
  // Bit 1 of the kind clear: the default handler, no buffer touched.
  for (const char* kind : {"gencmd", "speccmdext"}) {
    // The status is the same as for a real add; the untouched buffer and the absent key tell the
    // two apart.
    AdminResult r = Run(540, add, 256, kind);
    EXPECT_EQ(r.status, TQ_S_OK) << kind;
    EXPECT_EQ(r.outbuf, Bytes(256, 0xEE)) << kind;
    EXPECT_FALSE(Stored("k")) << kind;
  }
  // An unknown domain: its status, "outbuf" as it was.
  AdminResult r = Run(540, tqtest::ACLAddRequest("orvane:acl,none", "k", {}));
  EXPECT_EQ(r.status, TQ_E_FAIL);
  EXPECT_EQ(r.outbuf, Bytes(256, 0xEE));
  // An empty domain name, a missing "inbuf", an empty "outbuf".
  EXPECT_EQ(Run(540, tqtest::ACLAddRequest("", "k", {})).status, TQ_E_FAIL);
  // RunAdmin is called directly because Run has no parameter for leaving out "inbuf", which the
  // final false does.
  EXPECT_NE(tqtest::RunAdmin(admin_.get(), env_.Context(), "speccmd", 540, add, 16, 0xEE, false).status, TQ_S_OK);
  // With 0 bytes there is no room for the two-byte reply. The Stored check that follows shows that
  // the add was refused before it took effect.
  EXPECT_EQ(Run(540, add, 0).status, TQ_E_FAIL);
  EXPECT_FALSE(Stored("k"));
  // An unknown command with valid buffers does nothing.
  EXPECT_EQ(Run(560, add).status, TQ_S_OK);
  EXPECT_FALSE(Stored("k"));
}

TEST_F(ACLAdmin, GetACLRefusesAnOutbufTooSmall) {
  ASSERT_EQ(Run(540, tqtest::ACLAddRequest(kGeneral, "big", {{"", "alice", {{"read", 1}, {"write", 1}}}})).status,
            TQ_S_OK);
  // The default 256 bytes hold the whole reply, which gives the size to test against.
  AdminResult whole = Run(520, tqtest::ACLGetRequest(kGeneral, "big"));
  ASSERT_EQ(whole.status, TQ_S_OK);
  // The length field does not count its own two bytes, hence the 2.
  std::size_t need = 2 + tqbytes::get16(whole.outbuf.data());
  // One byte short must leave the buffer wholly untouched, without a partial list or even the
  // length.
  AdminResult r = Run(520, tqtest::ACLGetRequest(kGeneral, "big"), need - 1);
  EXPECT_EQ(r.status, TQ_E_BUFTOOSMALL);
  EXPECT_EQ(r.outbuf, Bytes(need - 1, 0xEE));
  // A buffer of exactly the needed size is accepted.
  r = Run(520, tqtest::ACLGetRequest(kGeneral, "big"), need);
  EXPECT_EQ(r.status, TQ_S_OK);
  EXPECT_EQ(r.outbuf, Bytes(whole.outbuf.begin(), whole.outbuf.begin() + need));
}

TEST_F(ACLAdmin, RequestsRunningPastInbufChangeNothing) {
  ASSERT_EQ(Run(540, tqtest::ACLAddRequest(kGeneral, "keep", {{"", "alice", {{"read", 1}}}})).status, TQ_S_OK);
  auto before = Read("keep");
  struct Case {
    TQULONG cmd;
    Bytes request;
  };
  // One complete request for each command. The last three would visibly change "keep" if a
  // shortened form of them were carried out.
  std::vector<Case> full = {
      {510, tqtest::ACLEnumRequest(kGeneral, "k", 1)},
      {520, tqtest::ACLGetRequest(kGeneral, "keep")},
      {530, tqtest::ACLRemoveRequest(kGeneral, "keep")},
      {540, tqtest::ACLAddRequest(kGeneral, "keep", {{"", "bob", {{"w", 1}, {"x", 2}}}})},
      {550, tqtest::ACLModifyRequest(kGeneral, "keep", {{"", "alice", {{"read", 3}}}, {"", "bob", {{"w", 1}}}})},
  };
  std::vector<Case> cases;
  // Cuts each request at 1 byte, 2 bytes and so on up to one byte less than its full length, so
  // that the end falls inside and between the fields in turn.
  for (const Case& c : full)
    for (std::size_t n = 1; n < c.request.size(); ++n)
      cases.push_back({c.cmd, Bytes(c.request.begin(), c.request.begin() + n)});
  // Counts that announce more records than follow.
  cases.push_back(
      {550, tqtest::BlockBuilder().Str(kGeneral).Str("keep").U16(0xFFFF).Str("").Str("alice").U16(0).bytes()});
  // Announces two permissions and supplies one. That one would take "read" from alice if it were
  // applied before the count was found to be wrong.
  cases.push_back({550, tqtest::BlockBuilder()
                            .Str(kGeneral)
                            .Str("keep")
                            .U16(1)
                            .Str("")
                            .Str("alice")
                            .U16(2)
                            .Str("read")
                            .U8(3)
                            .bytes()});
  for (const Case& c : cases) {
    AdminResult r = Run(c.cmd, c.request);
    ASSERT_EQ(r.status, TQ_E_FAIL) << c.cmd << " cut at " << c.request.size();
    EXPECT_EQ(r.outbuf, Bytes(256, 0xEE));
    EXPECT_FALSE(r.handedOut);
  }
  auto after = Read("keep");
  // "read" must have survived the cut requests that carried operation 3 for it, and bob must not
  // have come in through a half-read add.
  EXPECT_EQ(Perms(after, "alice"), Perms(before, "alice"));
  EXPECT_TRUE(Perms(after, "bob").empty());
}

TEST_F(ACLAdmin, ConcurrentModifiesOfOneListAreBothKept) {
  ASSERT_EQ(Run(540, tqtest::ACLAddRequest(kGeneral, "shared", {})).status, TQ_S_OK);
  constexpr int kRounds = 15;
  // The threads use different principals and permission names, a0 to a14 and b0 to b14, so they
  // compete just for the list. If one modify could read the list, and another store its change
  // before the first wrote back, that change would be lost and a count would fall below 15.
  auto worker = [&](const char* who, const char* prefix, TQSTATUS* failed) {
    for (int i = 0; i < kRounds; ++i) {
      AdminResult r =
          Run(550, tqtest::ACLModifyRequest(kGeneral, "shared", {{"", who, {{prefix + std::to_string(i), 1}}}}));
      // Each thread writes to a status variable of its own, which is read after the join, so no
      // lock is needed.
      if (r.status != TQ_S_OK) *failed = r.status;
    }
  };
  TQSTATUS f1 = TQ_S_OK, f2 = TQ_S_OK;
  std::thread a(worker, "alice", "a", &f1);
  std::thread b(worker, "bob", "b", &f2);
  a.join();
  b.join();
  EXPECT_EQ(f1, TQ_S_OK);
  EXPECT_EQ(f2, TQ_S_OK);
  auto l = Read("shared");
  EXPECT_EQ(Perms(l, "alice").size(), std::size_t(kRounds));
  EXPECT_EQ(Perms(l, "bob").size(), std::size_t(kRounds));
}

}  // namespace
