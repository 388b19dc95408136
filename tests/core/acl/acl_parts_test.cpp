// The access-list classes built in: the module's identifier maps, an
// entry's permission list and the marshalled form, over a fake context that
// serves the principal module's own factory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/acl/acl.h"
#include "core/principal/principal.h"
#include "fakes.h"
#include "tqbytes.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace {

using tqacl::TQACL;
using tqacl::TQACLModule;
using PermEl = tqacl::TQPrincipalEl;
using Bytes = std::vector<unsigned char>;

// Appends the word with its highest byte first: 0x22ABCDAB goes in as 22 AB CD AB, the order the
// exact-form test spells out byte by byte.
void Put(Bytes& b, TQULONG v) { tqbytes::append32(&b, v); }
// The + 1 takes the closing NUL along, so "EXECUTE" adds 8 bytes. Strings carry no length in these
// forms; the NUL is what ends them.
void PutStr(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s) + 1); }

// A principal's marshalled form.
Bytes PrincipalForm(TQULONG type, const char* domain, const char* name) {
  // Magic, version, type, domain, a word that is 1 here, then the name. For "DB0" and "user1" that
  // is 4 + 4 + 4 + 4 + 4 + 6 = 26 bytes, a size the offsets in the refusal test build on.
  Bytes b;
  Put(b, 0x11ABCABCu);
  Put(b, 0x00010000u);
  Put(b, type);
  PutStr(b, domain);
  Put(b, 1);
  PutStr(b, name);
  return b;
}

// A principal of a type the lists do not keep, or one whose identifier is
// given as is.
class OddPrincipal : public TQObjectImpl<TQQI_ALT, ITQPrincipal> {
 public:
  // The identifier text and the status returned with it are set apart, so a test can pair good
  // text with a failure and see which of the two the module goes by.
  OddPrincipal(TQULONG type, std::string id, TQSTATUS idStatus = TQ_S_OK)
      : type_(type), id_(std::move(id)), idStatus_(idStatus) {}
  TQSTATUS GetPrincipalDomain(char* b, TQULONG n) override { return Copy("DB0", b, n); }
  TQSTATUS GetPrincipalId(char* b, TQULONG n) override {
    // The text is copied whatever status follows, so a caller that skipped the status would find a
    // usable identifier in its buffer.
    Copy(id_, b, n);
    return idStatus_;
  }
  TQSTATUS GetPrincipalType(TQULONG* t) override {
    *t = type_;
    return TQ_S_OK;
  }
  TQSTATUS GetPrincipalName(char* b, TQULONG n) override { return Copy(id_, b, n); }
  TQSTATUS SetPrincipalName(const char*) override { return TQ_E_FAIL; }

 private:
  static TQSTATUS Copy(const std::string& s, char* b, TQULONG n) {
    // Keeps at most n - 1 characters and leaves room for the NUL. A cut text still reports
    // TQ_S_OK, so the caller can learn of the cut only from the length it received.
    std::size_t k = std::min<std::size_t>(s.size(), n - 1);
    std::memcpy(b, s.data(), k);
    b[k] = '\0';
    return TQ_S_OK;
  }
  TQULONG type_;
  std::string id_;
  TQSTATUS idStatus_;
};

// Holds one module per test, so identifiers start again at 1 in each of them and the tests can
// name the numbers they expect.
class ACLParts : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(new tqtest::FakeContext());
    principals_.reset(new PrincipalModule());
    // The context is handed a plain pointer to the factory that principals_ owns. It is registered
    // before the module's Init, which receives this context.
    ctx_->SetObject("IID_ITQPrincipalFactory", 0, 0, 0, static_cast<ITQPrincipalFactory*>(principals_.get()),
                    nullptr, nullptr, 0);
    module_.reset(new TQACLModule());
    ASSERT_EQ(module_->Init(ctx_.get()), TQ_S_OK);
  }
  void TearDown() override {
    // Takes things down in the order module, context entries, factory, context: the module was
    // given the context, and the context is cleared before principals_ lets go of the factory
    // registered in it.
    module_.reset();
    ctx_->Clear();
    principals_.reset();
    ctx_.reset();
  }
  // The factory is given only a domain and a type; the name arrives by unmarshalling a form built
  // for the purpose. The caller owns the reference returned, and the tests put it in a TQComPtr.
  ITQPrincipal* Make(TQULONG type, const char* domain, const char* name) {
    ITQPrincipal* p = nullptr;
    EXPECT_EQ(principals_->CreatePrincipal(domain, type, 0, &p), TQ_S_OK);
    Bytes form = PrincipalForm(type, domain, name);
    TQComPtr<ITQMarshal> m;
    p->QueryInterface(IID_ITQMarshal, m.put_void());
    EXPECT_EQ(m->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
    return p;
  }
  // Cast to the concrete class so that tests can call the list and marshalling methods on one
  // pointer, without asking for an interface. The caller owns the reference.
  TQACL* NewACL() {
    ITQACL* a = nullptr;
    EXPECT_EQ(module_->CreateACL(0, &a), TQ_S_OK);
    return static_cast<TQACL*>(a);
  }
  static Bytes Form(TQACL* acl) {
    TQULONG n = 0;
    EXPECT_EQ(acl->MarshalSize(&n), TQ_S_OK);
    // Filled with 0xEE so that a byte Marshal failed to write shows up in an exact comparison,
    // instead of passing for a zero.
    Bytes b(n, 0xEE);
    EXPECT_EQ(acl->Marshal(b.data()), TQ_S_OK);
    return b;
  }
  // The status is checked here and only the answer returned. r starts at 0, which is not one of
  // the answers, so an answer that was never written is noticed.
  static TQULONG Ask(TQACL* acl, ITQPrincipal* p, const char* perm) {
    TQULONG r = 0;
    EXPECT_EQ(acl->IsPermitted(p, perm, &r), TQ_S_OK);
    return r;
  }

  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<PrincipalModule> principals_;
  TQComPtr<TQACLModule> module_;
};

TEST_F(ACLParts, IdentifiersStartAtOneAndAreNeverReused) {
  TQULONG a = 0, b = 0, c = 0;
  ASSERT_EQ(module_->CreateStringID("A", "EXECUTE", &a), TQ_S_OK);
  // Both name spaces draw on one counter: the first name in "B" gets 2, not 1, because "A" has
  // already used 1.
  ASSERT_EQ(module_->CreateStringID("B", "DB0\\user1", &b), TQ_S_OK);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  // The same name again keeps its identifier.
  ASSERT_EQ(module_->CreateStringID("A", "EXECUTE", &c), TQ_S_OK);
  EXPECT_EQ(c, 1u);

  char out[16];
  // The size counts the NUL, so 4 leaves room for "EXE". Unlike a size of 0, a cut name is still a
  // success.
  EXPECT_EQ(module_->MapIDToString(1, out, 4), TQ_S_OK);
  EXPECT_STREQ(out, "EXE");
  EXPECT_EQ(module_->MapIDToString(1, out, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(module_->MapIDToString(1, nullptr, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(module_->MapIDToString(99, out, sizeof out), TQ_E_FAIL);

  // Name spaces are apart: "EXECUTE" is no principal.
  TQULONG id = 77;
  // 77 is a marker: a failed look-up must leave the caller's identifier as it was.
  EXPECT_EQ(module_->MapStringToID("B", "EXECUTE", &id), TQACL_E_UNKNOWNNAME);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(module_->MapStringToID("A", nullptr, &id), TQ_E_INVALIDARG);
  EXPECT_EQ(module_->CreateStringID("A", "X", nullptr), TQ_E_INVALIDARG);

  ASSERT_EQ(module_->DestroyStringID("A", 1), TQ_S_OK);
  // Destroying an identifier that is already gone succeeds as well, so callers need not check
  // first.
  EXPECT_EQ(module_->DestroyStringID("A", 1), TQ_S_OK);
  EXPECT_EQ(module_->MapStringToID("A", "EXECUTE", &id), TQACL_E_UNKNOWNNAME);
  // Identifiers 1 and 2 have been given out, so the name comes back as 3 although 1 is free. A
  // list entry that still holds 1 can therefore not come to mean a newer name.
  ASSERT_EQ(module_->CreateStringID("A", "EXECUTE", &id), TQ_S_OK);
  EXPECT_EQ(id, 3u);
}

TEST_F(ACLParts, PrincipalIdentifiersIgnoreCaseAndRefuseUnreadableText) {
  TQULONG a = 0, b = 0;
  TQComPtr<OddPrincipal> lower(new OddPrincipal(1, "DB0\\user1"));
  TQComPtr<OddPrincipal> upper(new OddPrincipal(1, "DB0\\USER1"));
  ASSERT_EQ(module_->MapOrCreatePrincipal(lower.get(), &a), TQ_S_OK);
  // MapPrincipalToID only looks up, so its success shows that the upper-case spelling found the
  // entry made for the lower-case one. Had it created names as well, the test would prove less.
  ASSERT_EQ(module_->MapPrincipalToID(upper.get(), &b), TQ_S_OK);
  EXPECT_EQ(a, b);
  char out[32];
  ASSERT_EQ(module_->MapIDToString(a, out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "DB0\\user1");  // kept as first given

  // Two ways to fail: no text at all, and readable text with a failing status. Both must be
  // refused, the second because of the status alone.
  TQComPtr<OddPrincipal> nameless(new OddPrincipal(1, "", TQ_E_FAIL));
  TQComPtr<OddPrincipal> failing(new OddPrincipal(1, "DB0\\x", TQ_E_FAIL));
  // "DB0\" is 4 characters, so 252 more make 256 and 251 make 255. The fake cuts without saying
  // so, hence the longer one must be refused; the 255-character one is read and merely unknown,
  // which is a different status.
  TQComPtr<OddPrincipal> longer(new OddPrincipal(1, "DB0\\" + std::string(252, 'a')));   // 256 characters
  TQComPtr<OddPrincipal> longest(new OddPrincipal(1, "DB0\\" + std::string(251, 'a')));  // 255
  TQULONG id = 0;
  EXPECT_EQ(module_->MapPrincipalToID(nameless.get(), &id), TQ_E_FAIL);
  EXPECT_EQ(module_->MapPrincipalToID(failing.get(), &id), TQ_E_FAIL);
  EXPECT_EQ(module_->MapPrincipalToID(longer.get(), &id), TQ_E_FAIL);
  EXPECT_EQ(module_->MapPrincipalToID(longest.get(), &id), TQACL_E_UNKNOWNNAME);
  EXPECT_EQ(module_->MapPrincipalToID(nullptr, &id), TQ_E_INVALIDARG);
  EXPECT_EQ(module_->MapStringToID("B", "", &id), TQACL_E_UNKNOWNNAME);  // no shared "B" entry
  TQComPtr<TQACL> acl(NewACL());
  // Granting creates names where a look-up does not, so the refusal is repeated through a list.
  // Were the empty text accepted, all unreadable principals would share one identifier and with it
  // each other's permissions.
  EXPECT_EQ(acl->GrantPermission(nameless.get(), "EXECUTE"), TQ_E_FAIL);
  EXPECT_EQ(acl->GrantPermission(longer.get(), "EXECUTE"), TQ_E_FAIL);
  EXPECT_EQ(module_->MapStringToID("B", "", &id), TQACL_E_UNKNOWNNAME);
}

TEST_F(ACLParts, PermissionListsKeepSignedOrderAndCancel) {
  // The identifiers in add go in one at a time, from left to right; held is what the entry must
  // contain afterwards. A positive number is a grant and a negative one a revocation.
  struct Case {
    std::vector<TQLONG> add;
    std::vector<TQLONG> held;
  };
  // In {5, -5, -5} the first -5 cancels the 5 and the second finds nothing to cancel, so it stays.
  // In {2, 1, 2, -9, 9, 9} the repeated 2 changes nothing, the first 9 cancels -9 and the last 9
  // is kept, which leaves {1, 2, 9}.
  const Case cases[] = {
      {{3, -7, 1, -2}, {-7, -2, 1, 3}}, {{5, -5}, {}}, {{5, -5, -5}, {-5}}, {{5, 5}, {5}}, {{-4, -4, 4}, {}},
      {{2, 1, 2, -9, 9, 9}, {1, 2, 9}},
  };
  for (const Case& c : cases) {
    // The permission list works on numbers alone, so the entry can do without the two pointers
    // here.
    PermEl e(1, nullptr, nullptr);
    for (TQLONG v : c.add) e.AddPermID(v);
    EXPECT_EQ(e.Perms(), c.held);
  }
  PermEl e(1, nullptr, nullptr);
  for (TQLONG v : {4, -7, 1}) e.AddPermID(v);
  TQLONG v = 7;
  // The search goes by identifier and ignores the sign: asked for 7, it writes back the -7 it
  // holds. An identifier not held gives 0, which can stand for "none" because identifiers start at
  // 1.
  e.FindPermID(&v);
  EXPECT_EQ(v, -7);
  v = 3;
  e.FindPermID(&v);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(e.FindPermID(nullptr), TQ_S_OK);
  e.RemovePermID(-7);
  EXPECT_EQ(e.Perms(), (std::vector<TQLONG>{1, 4}));
  EXPECT_EQ(e.RemoveNextPermID(nullptr), TQ_E_INVALIDARG);
  // Takes from the front of the sorted list, 1 and then 4. The third call finds it empty and
  // fails, which is how a caller emptying the list knows when to stop.
  EXPECT_EQ(e.RemoveNextPermID(&v), TQ_S_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(e.RemoveNextPermID(&v), TQ_S_OK);
  EXPECT_EQ(e.RemoveNextPermID(&v), TQ_E_FAIL);

  PermEl src(2, nullptr, nullptr), grants(3, nullptr, nullptr), revokes(4, nullptr, nullptr);
  for (TQLONG x : {-3, 1, 2}) src.AddPermID(x);
  // The second argument picks a sign: 1 copies the grants and 2 the revocations. From {-3, 1, 2}
  // that gives {1, 2} and {-3}.
  grants.AddPermIDList(&src, 1);
  revokes.AddPermIDList(&src, 2);
  EXPECT_EQ(grants.Perms(), (std::vector<TQLONG>{1, 2}));
  EXPECT_EQ(revokes.Perms(), (std::vector<TQLONG>{-3}));
  EXPECT_EQ(grants.AddPermIDList(nullptr, 0), TQ_E_INVALIDARG);
}

TEST_F(ACLParts, ManyThreadsNamingOneNewNameGetOneIdentifier) {
  constexpr int kThreads = 8;
  std::vector<TQULONG> ids(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      // Each thread counts itself in and spins until all eight have arrived, so that several are
      // likely to find the name unknown before one of them has created it.
      ++ready;
      while (ready.load() < kThreads) {
      }
      TQULONG id = 0;
      // Look-up and creation are two calls, so another thread can create the name in between.
      // CreateStringID must then return the identifier that already exists instead of a second
      // one.
      if (module_->MapStringToID("A", "RACE", &id) == TQACL_E_UNKNOWNNAME)
        module_->CreateStringID("A", "RACE", &id);
      // Each thread writes a slot of its own in a vector that never changes size, so no lock is
      // needed; the slots are read after the joins.
      ids[i] = id;
    });
  for (auto& t : ts) t.join();
  for (TQULONG id : ids) EXPECT_EQ(id, ids[0]);
  // The packed table holds the name once.
  TQComPtr<TQACL> acl(NewACL());
  Bytes form = Form(acl.get());
  // Header 8, name count 4, identifier 4, "RACE" with its NUL 5, and two empty table counts of 4
  // each: 29 bytes. A second copy of the name would add 9 more.
  EXPECT_EQ(form.size(), 8u + 4 + 4 + 5 + 4 + 4);
}

TEST_F(ACLParts, EntryIndexAgreesWithAMapThroughPutsAndErases) {
  // Identifiers that share home slots and runs that wrap around the end.
  tqacl::TQACLEntryIndex index;
  std::map<TQULONG, PermEl*> model;
  // els owns the entries; the index and the model hold plain pointers to them. Entry id sits at
  // position id - 1, and 0 is not used as an identifier.
  std::vector<std::unique_ptr<PermEl>> els;
  for (TQULONG id = 1; id <= 600; ++id) els.emplace_back(new PermEl(id, nullptr, nullptr));
  EXPECT_EQ(index.Find(1), nullptr);
  index.Erase(1);  // on an empty index
  // The fixed seed gives the same sequence on each run, so the step printed by a failure can be
  // reached again.
  std::mt19937 rng(7);
  for (int step = 0; step < 30000; ++step) {
    // Few entries first, in the smallest table, where runs wrap most often.
    std::size_t cap = step < 10000 ? 4 : step < 20000 ? 30 : 600;
    // The first third draws from 60 identifiers for 4 places, so the same few are put, erased and
    // put again often. Later steps use all 600.
    TQULONG id = 1 + rng() % (step < 10000 ? 60 : 600);
    // About two steps in three try to put. With the model at its cap, only an identifier already
    // there is put again; a new one falls to the else branch, where erasing something absent must
    // change nothing.
    if (rng() % 3 != 0 && (model.size() < cap || model.count(id))) {
      // Room is reserved before Put, whose call here gives no sign of failure. One more than the
      // present size is asked for even when the identifier is already in.
      ASSERT_TRUE(index.Reserve(index.Size() + 1));
      index.Put(id, els[id - 1].get());
      model[id] = els[id - 1].get();
    } else {
      index.Erase(id);
      model.erase(id);
    }
    // Checked after each step: putting an identifier twice must not count it twice.
    ASSERT_EQ(index.Size(), model.size()) << step;
    if (step % 97 == 0)
      for (TQULONG k = 1; k <= 600; ++k) {
        auto it = model.find(k);
        // Asks for the absent identifiers too. An erase in the middle of a run could cut off the
        // entries behind it or leave the old pointer to be found, and this sweep would show
        // either.
        ASSERT_EQ(index.Find(k), it == model.end() ? nullptr : it->second) << "step " << step << ", id " << k;
      }
  }
}

TEST_F(ACLParts, AnswersFollowEveryChangeAtOnce) {
  // Enough users and permissions that the lists' tables chain and the
  // look-up indexes grow; every answer is checked against a model right
  // after each change.
  constexpr int kUsers = 120, kPerms = 12;
  std::vector<TQComPtr<ITQPrincipal>> users;
  for (int u = 0; u < kUsers; ++u) users.emplace_back(Make(1, "DB0", ("user" + std::to_string(u)).c_str()));
  std::vector<std::string> perms;
  for (int k = 0; k < kPerms; ++k) perms.push_back("P" + std::to_string(k));
  TQComPtr<TQACL> acl(NewACL());
  // Keyed by user and permission number; a missing key means nothing is granted or revoked.
  std::map<std::pair<int, int>, TQULONG> model;
  std::set<int> entries;  // users with an entry (possibly empty) in the list
  auto want = [&](int u, int k) {
    auto it = model.find({u, k});
    return it == model.end() ? TQACL_UNSPECIFIED : it->second;
  };
  std::mt19937 rng(11);
  for (int step = 0; step < 3000; ++step) {
    int u = static_cast<int>(rng() % kUsers), k = static_cast<int>(rng() % kPerms);
    ITQPrincipal* p = users[u].get();
    const char* perm = perms[k].c_str();
    // Two chances in six each for a grant and a revocation, one for removing a permission and one
    // for removing the whole principal.
    switch (rng() % 6) {
      case 0:
      case 1: {
        ASSERT_EQ(acl->GrantPermission(p, perm), TQ_S_OK);
        entries.insert(u);
        // operator[] makes a 0 when the pair is absent. From there 0 and granted both become
        // granted, while revoked becomes 0 and the pair is erased; v refers into the map and must
        // not be used after that.
        TQULONG& v = model[{u, k}];
        v = v == TQACL_REVOKED ? 0 : TQACL_GRANTED;  // the opposite cancels
        if (v == 0) model.erase({u, k});
        break;
      }
      case 2:
      case 3: {
        ASSERT_EQ(acl->RevokePermission(p, perm), TQ_S_OK);
        entries.insert(u);
        TQULONG& v = model[{u, k}];
        v = v == TQACL_GRANTED ? 0 : TQACL_REVOKED;
        if (v == 0) model.erase({u, k});
        break;
      }
      case 4:
        // entries is left alone on purpose: removing a permission neither drops a user's entry nor
        // makes one for a user who has none. The "EXTRA" check below would show a difference.
        ASSERT_EQ(acl->RemovePermission(p, perm), TQ_S_OK);
        model.erase({u, k});
        break;
      default:
        ASSERT_EQ(acl->RemovePrincipal(p), TQ_S_OK);
        entries.erase(u);
        for (int j = 0; j < kPerms; ++j) model.erase({u, j});
        break;
    }
    // Asks for the pair just changed, then for the same permission of a random user, so that a
    // change reaching the wrong entry shows up as well.
    ASSERT_EQ(Ask(acl.get(), p, perm), want(u, k)) << "step " << step;
    int other = static_cast<int>(rng() % kUsers);
    ASSERT_EQ(Ask(acl.get(), users[other].get(), perm), want(other, k)) << "step " << step;
  }
  // A list read from this one's form answers the same; reading it again into
  // a changed list replaces the entries it names.
  Bytes form = Form(acl.get());
  TQComPtr<TQACL> copy(NewACL());
  ASSERT_EQ(copy->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
  for (int u = 0; u < kUsers; ++u) {
    // Gives each user in the copy a fresh entry that holds nothing but a revoked "EXTRA", so the
    // second reading meets an entry for each user it names.
    ASSERT_EQ(copy->RemovePrincipal(users[u].get()), TQ_S_OK);
    ASSERT_EQ(copy->RevokePermission(users[u].get(), "EXTRA"), TQ_S_OK);
  }
  ASSERT_EQ(copy->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
  for (int u = 0; u < kUsers; ++u) {
    for (int k = 0; k < kPerms; ++k) ASSERT_EQ(Ask(copy.get(), users[u].get(), perms[k].c_str()), want(u, k));
    // Entries the form holds were replaced whole; the others kept "EXTRA".
    ASSERT_EQ(Ask(copy.get(), users[u].get(), "EXTRA"), entries.count(u) ? TQACL_UNSPECIFIED : TQACL_REVOKED) << u;
  }
  // A permission name that goes is unknown at once, in every list.
  TQULONG id = 0;
  // The name belongs to the module that both lists share, so destroying it once takes it from
  // both. The entries may still hold the number, but a question by name no longer finds one.
  ASSERT_EQ(module_->MapStringToID("A", "P0", &id), TQ_S_OK);
  ASSERT_EQ(module_->DestroyStringID("A", id), TQ_S_OK);
  for (int u = 0; u < kUsers; ++u) {
    ASSERT_EQ(Ask(acl.get(), users[u].get(), "P0"), TQACL_UNSPECIFIED);
    ASSERT_EQ(Ask(copy.get(), users[u].get(), "P0"), TQACL_UNSPECIFIED);
  }
}

// ---------------------------------------------------------------------------
// The marshalled form.

TEST_F(ACLParts, EmptyListsHaveTheirExactForms) {
  TQComPtr<TQACL> acl(NewACL());
  // Magic, version, and three zero counts for names, users and groups: 20 bytes.
  EXPECT_EQ(Form(acl.get()), (Bytes{0x22, 0xAB, 0xCD, 0xAB, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  TQULONG id = 0;
  ASSERT_EQ(module_->CreateStringID("A", "EXECUTE", &id), TQ_S_OK);
  // The list is still empty, yet the form grows by 12 bytes, because it carries the module's whole
  // name table and not just the names the list uses.
  Bytes want{0x22, 0xAB, 0xCD, 0xAB, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
  PutStr(want, "EXECUTE");
  Put(want, 0);
  Put(want, 0);
  Bytes got = Form(acl.get());
  EXPECT_EQ(got.size(), 32u);
  EXPECT_EQ(got, want);

  // MarshalBuffer checks room.
  TQComPtr<ITQBuffer> small(TQCreateBuffer());
  TQComPtr<ITQBuffer> exact(TQCreateBuffer());
  // The form needs 32 bytes. 31 is one short; of 34 bytes, offset 3 leaves 31 and fails, while
  // offset 2 leaves exactly 32.
  ASSERT_EQ(small->Alloc(31), TQ_S_OK);
  ASSERT_EQ(exact->Alloc(34), TQ_S_OK);
  EXPECT_EQ(acl->MarshalBuffer(small.get(), 0), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(acl->MarshalBuffer(exact.get(), 3), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(acl->MarshalBuffer(exact.get(), 2), TQ_S_OK);
  EXPECT_EQ(Bytes(exact->GetAddress() + 2, exact->GetAddress() + 34), want);
  EXPECT_EQ(acl->MarshalBuffer(nullptr, 0), TQ_E_FAIL);
  TQComPtr<TQACL> copy(NewACL());
  EXPECT_EQ(copy->UnmarshalBuffer(exact.get(), 2), TQ_S_OK);
  EXPECT_EQ(copy->UnmarshalBuffer(exact.get(), 34), TQ_E_FAIL);
}

// A form written by another process: "EXECUTE" is 7 there, "READ" 9.
Bytes ForeignForm(const char* user = "user1") {
  // Layout: header, name table, then a table of users and one of groups. A principal is written as
  // its form's size, the form, the number of permissions and the signed identifiers.
  Bytes b;
  Put(b, 0x22ABCDABu);
  Put(b, 0x00010000u);
  Put(b, 2);
  Put(b, 7);
  PutStr(b, "EXECUTE");
  Put(b, 9);
  PutStr(b, "READ");
  Put(b, 1);
  Bytes p = PrincipalForm(1, "DB0", user);
  Put(b, static_cast<TQULONG>(p.size()));
  b.insert(b.end(), p.begin(), p.end());
  Put(b, 2);
  // A revocation is the negated identifier, written as a 32-bit two's complement word. -9 stands
  // before 7 because the list is kept in signed order.
  Put(b, static_cast<TQULONG>(-9));
  Put(b, 7);
  Bytes g = PrincipalForm(2, "DB0", "staff");
  Put(b, 1);
  Put(b, static_cast<TQULONG>(g.size()));
  b.insert(b.end(), g.begin(), g.end());
  Put(b, 1);
  Put(b, 9);
  return b;
}

TEST_F(ACLParts, AForeignFormIsRenumberedOnReading) {
  TQULONG id = 0;
  // Two names made first push "EXECUTE" to 3 here, while the form calls it 7. Taking over the
  // form's numbers unchanged would then give wrong answers.
  module_->CreateStringID("A", "P1", &id);
  module_->CreateStringID("A", "P2", &id);
  module_->CreateStringID("A", "EXECUTE", &id);
  ASSERT_EQ(id, 3u);
  TQComPtr<TQACL> acl(NewACL());
  Bytes form = ForeignForm();
  ASSERT_EQ(acl->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
  TQComPtr<ITQPrincipal> user(Make(1, "DB0", "user1"));
  TQComPtr<ITQPrincipal> staff(Make(2, "DB0", "staff"));
  EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), TQACL_GRANTED);
  EXPECT_EQ(Ask(acl.get(), user.get(), "READ"), TQACL_REVOKED);
  EXPECT_EQ(Ask(acl.get(), staff.get(), "READ"), TQACL_GRANTED);
  // READ became 4, user1 5, staff 6: the user's list reads -4, +3.
  Bytes back = Form(acl.get());
  Bytes tail;
  Put(tail, 2);
  Put(tail, static_cast<TQULONG>(-4));
  Put(tail, 3);
  // Looks for the count 2 followed by -4 and 3, the renumbered user list. The order has to be
  // right again after renumbering, since the lists are kept sorted by the local numbers.
  EXPECT_NE(std::search(back.begin(), back.end(), tail.begin(), tail.end()), back.end());

  // Reading the same form again keeps one entry per principal.
  ASSERT_EQ(acl->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
  // Adding the second reading to the first would show up here as a longer form; equal bytes mean
  // that the entries were replaced.
  EXPECT_EQ(Form(acl.get()), back);
  TQComPtr<ITQEnumObject> en;
  ASSERT_EQ(acl->EnumPrincipals(en.put()), TQ_S_OK);
  TQULONG n = 0;
  en->EnumCount(&n);
  EXPECT_EQ(n, 2u);
  en.reset();

  // A round trip through a second list gives the same form.
  TQComPtr<TQACL> again(NewACL());
  ASSERT_EQ(again->Unmarshal(back.data(), static_cast<TQULONG>(back.size())), TQ_S_OK);
  EXPECT_EQ(Form(again.get()), back);
}

TEST_F(ACLParts, RefusedFormsLeaveTheListAsItWas) {
  TQComPtr<TQACL> acl(NewACL());
  TQComPtr<ITQPrincipal> other(Make(1, "DB0", "other"));
  ASSERT_EQ(acl->GrantPermission(other.get(), "WRITE"), TQ_S_OK);
  const Bytes good = ForeignForm();

  // Copies the good form and overwrites one word, so each case differs from a valid form in a
  // single place.
  auto patched = [&](std::size_t at, TQULONG v) {
    Bytes b = good;
    tqbytes::put32(&b[at], v);
    return b;
  };
  // Offsets in the foreign form.
  const std::size_t userN = 8 + 4 + 4 + 8 + 4 + 5 + 4;
  const std::size_t userForm = userN + 4;
  // 8 + 4 + 12 + 9 + 4 puts the user's size word at 37, the form itself at 41 and, 26 bytes later,
  // the permission count at 67.
  const std::size_t userPerms = userForm + PrincipalForm(1, "DB0", "user1").size();
  Bytes principalMagic = good;
  principalMagic[0] = 0x11, principalMagic[1] = 0xAB, principalMagic[2] = 0xCA, principalMagic[3] = 0xBC;
  // A length of 0 stands for the whole form; another value hands over only that many bytes.
  struct Case {
    const char* what;
    Bytes form;
    TQULONG length;
    TQSTATUS want;
  };
  // The permission count sits at 67, so + 8 reaches the second permission, the 7. Writing 9 there
  // clashes with the -9 before it, and 8 has no name in the table. Offsets 12 and 24 are the two
  // name identifiers, and a length of 23 stops just before the NUL of "EXECUTE".
  std::vector<Case> cases = {
      {"principal magic", principalMagic, 0, TQ_E_FAIL},
      {"version", patched(4, 0x00020000u), 0, TQ_E_FAIL},
      {"cut in the table", good, 20, TQ_E_FAIL},
      {"cut in the last list", good, static_cast<TQULONG>(good.size() - 1), TQ_E_FAIL},
      {"name without NUL", good, 8 + 4 + 4 + 7, TQ_E_FAIL},
      {"huge name count", patched(8, 0x7FFFFFFFu), 0, TQ_E_FAIL},
      {"form identifier 0", patched(12, 0), 0, TQ_E_FAIL},
      {"one form identifier twice", patched(24, 7), 0, TQ_E_FAIL},
      {"principal past the end", patched(userN, 100000), 0, TQ_E_FAIL},
      {"permission not in the table", patched(userPerms + 8, 8), 0, TQ_E_FAIL},
      {"permission identifier 0", patched(userPerms + 8, 0), 0, TQ_E_FAIL},
      {"one permission twice", patched(userPerms + 8, 9), 0, TQ_E_FAIL},
      {"huge permission count", patched(userPerms, 0x40000000u), 0, TQ_E_FAIL},
      {"group in the user table", patched(userForm + 8, 2), 0, TQ_E_FAIL},
  };
  for (const Case& c : cases) {
    Bytes form = c.form;
    TQULONG len = c.length != 0 ? c.length : static_cast<TQULONG>(form.size());
    EXPECT_EQ(acl->Unmarshal(form.data(), len), c.want) << c.what;
    // The entries do not change (names the form made stay in the table).
    EXPECT_EQ(Ask(acl.get(), other.get(), "WRITE"), TQACL_GRANTED) << c.what;
    TQComPtr<ITQEnumObject> en;
    ASSERT_EQ(acl->EnumPrincipals(en.put()), TQ_S_OK);
    TQULONG n = 0;
    en->EnumCount(&n);
    en.reset();
    // Still only "other". In the case cut in the last list, user1 has been read in full before the
    // error appears, so entries may go into the list only once the whole form has been accepted.
    EXPECT_EQ(n, 1u) << c.what;
  }
  EXPECT_EQ(acl->Unmarshal(nullptr, 4), TQ_E_INVALIDARG);
  Bytes one{0x22};
  EXPECT_EQ(acl->Unmarshal(one.data(), 0), TQ_E_INVALIDARG);
  // A missing buffer or a length of 0 is a bad argument, while a buffer that is merely too short
  // is a bad form, and the status differs.
  EXPECT_EQ(acl->Unmarshal(one.data(), 1), TQ_E_FAIL);
}

}  // namespace
