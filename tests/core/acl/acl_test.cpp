// Access lists from libaccesslist, loaded by class identifier into a
// bootstrapped context beside the principal module: users and groups held
// in the store, the group rule, enumerations, removal, letter case and
// readers beside a writer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "securityenv.h"
#include "testsupport.h"
#include "tqbytes.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace {

using tqtest::SecurityEnv;
using tqtest::Query;
using Bytes = std::vector<unsigned char>;

constexpr TQSTATUS kUnknownName = 0x802b0001u;

void Put(Bytes& b, TQULONG v) {
  tqbytes::append32(&b, v);
}

// A principal of type 3, which no list keeps.
class Type3 : public TQObjectImpl<TQQI_ALT, ITQPrincipal> {
 public:
  TQSTATUS GetPrincipalDomain(char* b, TQULONG n) override { return Copy("DB0", b, n); }
  TQSTATUS GetPrincipalId(char* b, TQULONG n) override { return Copy("DB0\\odd", b, n); }
  TQSTATUS GetPrincipalType(TQULONG* t) override {
    *t = 3;
    return TQ_S_OK;
  }
  TQSTATUS GetPrincipalName(char* b, TQULONG n) override { return Copy("odd", b, n); }
  TQSTATUS SetPrincipalName(const char*) override { return TQ_E_FAIL; }

 private:
  static TQSTATUS Copy(const char* s, char* b, TQULONG n) {
    std::snprintf(b, n, "%s", s);
    return TQ_S_OK;
  }
};

class ACLs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.Ok()) << env_.StartOutput(); }

  ITQPrincipalGroup* Root() {
    ITQPrincipalGroup* g = nullptr;
    EXPECT_EQ(env_.Principals()->GetPrincipalGroup("DB0", &g), TQ_S_OK);
    return g;
  }
  // An unstored principal named by its marshalled form.
  ITQPrincipal* Make(TQULONG type, const char* name) {
    ITQPrincipal* p = nullptr;
    EXPECT_EQ(env_.Factory()->CreatePrincipal("DB0", type, 0, &p), TQ_S_OK);
    Bytes form;
    Put(form, 0x11ABCABCu);
    Put(form, 0x00010000u);
    Put(form, type);
    form.insert(form.end(), {'D', 'B', '0', 0});
    Put(form, 1);
    form.insert(form.end(), name, name + std::strlen(name) + 1);
    ITQMarshal* m = Query<ITQMarshal>(p);
    EXPECT_EQ(m->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
    m->Release();
    return p;
  }
  // A stored principal (added to the root group, and to the groups given).
  ITQPrincipal* Stored(TQULONG type, const char* name, std::vector<const char*> memberOf = {}) {
    ITQPrincipal* p = Make(type, name);
    ITQPrincipalGroup* root = Root();
    EXPECT_EQ(root->AddPrincipal(0, p), TQ_S_OK);
    for (const char* g : memberOf) {
      ITQPrincipal* gp = nullptr;
      EXPECT_EQ(root->GetPrincipal(g, 0, &gp), TQ_S_OK);
      ITQPrincipalGroup* group = Query<ITQPrincipalGroup>(gp);
      EXPECT_EQ(group->AddPrincipal(0, p), TQ_S_OK);
      group->Release();
      gp->Release();
    }
    p->Release();
    ITQPrincipal* got = nullptr;
    EXPECT_EQ(root->GetPrincipal(name, 0, &got), TQ_S_OK);
    root->Release();
    return got;
  }
  ITQACL* NewACL() {
    ITQACL* a = nullptr;
    EXPECT_EQ(env_.ACLs()->CreateACL(0, &a), TQ_S_OK);
    return a;
  }
  static TQULONG Ask(ITQACL* acl, ITQPrincipal* p, const char* perm) {
    TQULONG r = 0;
    EXPECT_EQ(acl->IsPermitted(p, perm, &r), TQ_S_OK);
    return r;
  }
  static std::vector<std::string> Listed(ITQACL* acl, ITQPrincipal* p, bool granted, TQSTATUS* st = nullptr) {
    ITQEnumObject* en = nullptr;
    TQSTATUS s = granted ? acl->EnumGrantedPermissions(p, &en) : acl->EnumRevokedPermissions(p, &en);
    if (st != nullptr) *st = s;
    std::vector<std::string> out;
    if (en == nullptr) return out;
    ITQObject* o = nullptr;
    while (en->EnumNext(&o) == TQ_S_OK && o != nullptr) {
      ITQBuffer* b = Query<ITQBuffer>(o);
      out.emplace_back(reinterpret_cast<const char*>(b->GetAddress()));
      b->Release();
      o->Release();
      o = nullptr;
    }
    en->Release();
    return out;
  }
  // The highest permission identifier the module has given out.
  TQULONG HighestPermissionId() {
    ITQACL* acl = NewACL();
    ITQMarshal* m = Query<ITQMarshal>(acl);
    TQULONG n = 0;
    m->MarshalSize(&n);
    Bytes b(n);
    m->Marshal(b.data());
    m->Release();
    acl->Release();
    auto word = [&](std::size_t at) {
      return tqbytes::get32(&b[at]);
    };
    TQULONG count = word(8), high = 0;
    std::size_t at = 12;
    for (TQULONG i = 0; i < count; ++i) {
      high = std::max(high, word(at));
      at += 4 + std::strlen(reinterpret_cast<const char*>(&b[at + 4])) + 1;
    }
    return high;
  }

  SecurityEnv env_;
};

TEST_F(ACLs, ModuleServesItsFacesAndListsThroughTheContext) {
  ITQModuleACL* mod = env_.ACLs();
  ITQEventLogClient* elc = Query<ITQEventLogClient>(mod);
  ASSERT_NE(elc, nullptr);
  elc->Release();
  void* none = nullptr;
  EXPECT_EQ(mod->QueryInterface(IID_ITQPrincipal, &none), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(mod->CreateACL(0, nullptr), TQ_E_INVALIDARG);
  ITQACL* acl = nullptr;
  ASSERT_EQ(TQContextCreateACL(env_.Context(), 0, &acl), TQ_S_OK);
  ITQMarshal* m = Query<ITQMarshal>(acl);
  ASSERT_NE(m, nullptr);
  m->Release();
  EXPECT_EQ(acl->QueryInterface(IID_ITQPrincipal, &none), TQ_E_NOIFACE_ALT);
  acl->Release();
}

TEST_F(ACLs, LibraryEntryStatuses) {
  void* lib = dlopen(tqtest::LibPath("accesslist").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Entry = TQSTATUS (*)(const GUID&, const GUID&, void**);
  auto entry = reinterpret_cast<Entry>(dlsym(lib, "TQDllGetClassFactory"));
  ASSERT_NE(entry, nullptr);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(entry(CLSID_PrincipalModule, IID_IClassFactory, &out), TQ_E_FAIL);
  EXPECT_EQ(out, nullptr);
  IClassFactory* cf = nullptr;
  ASSERT_EQ(entry(CLSID_TQModuleACL_Basic, IID_IClassFactory, reinterpret_cast<void**>(&cf)), TQ_S_OK);
  EXPECT_EQ(cf->CreateInstance(env_.ACLs(), IID_ITQModuleACL, &out), TQ_E_INVALIDARG);
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleACL, &out), TQ_S_OK);
  // A module that was never given a context still makes lists.
  auto* mod = static_cast<ITQModuleACL*>(out);
  ITQACL* acl = nullptr;
  EXPECT_EQ(mod->CreateACL(0, &acl), TQ_S_OK);
  acl->Release();
  mod->Release();
  cf->Release();
  dlclose(lib);
}

// A user without an own entry: any member group revoking gives 2, else any
// granting gives 1, else 4, whatever order the groups are visited in.
TEST_F(ACLs, GroupRuleGivesOneAnswerInEveryOrder) {
  // Identifiers are given out so that the groups' fall around the end of the
  // tables' buckets: the tables visit them in another order than they were named.
  ITQACL* scratch = NewACL();
  ITQPrincipal* filler = Make(1, "filler");
  ASSERT_EQ(scratch->GrantPermission(filler, "EXECUTE"), TQ_S_OK);
  for (int i = 0; HighestPermissionId() < 39; ++i)
    ASSERT_EQ(scratch->GrantPermission(filler, ("P" + std::to_string(i)).c_str()), TQ_S_OK);
  const char* names[] = {"g0", "g1", "g2"};
  ITQPrincipal* groups[3];
  for (int i = 0; i < 3; ++i) {
    groups[i] = Stored(2, names[i]);
    ASSERT_EQ(scratch->GrantPermission(groups[i], "P0"), TQ_S_OK);  // ids 40, 41, 42
  }
  ITQPrincipal* outsider = Stored(2, "outsiders");
  ITQPrincipal* user = Stored(1, "user1", {"g0", "g1", "g2"});
  scratch->Release();
  filler->Release();

  struct Row {
    std::vector<int> values;  // +1 grant, -1 revoke, 0 nothing
    TQULONG want;
  };
  const Row rows[] = {
      {{0, 0, 0}, 4}, {{1, 1, 0}, 1},  {{-1, 0, 0}, 2}, {{1, -1, 0}, 2},
      {{1, -1, 1}, 2}, {{-1, 1, -1}, 2}, {{1, 1, -1}, 2}, {{1, 0, 0}, 1},
  };
  for (const Row& row : rows) {
    std::vector<int> order = {0, 1, 2};
    do {
      ITQACL* acl = NewACL();
      for (int i = 0; i < 3; ++i) {
        int v = row.values[order[i]];
        if (v > 0) ASSERT_EQ(acl->GrantPermission(groups[i], "EXECUTE"), TQ_S_OK);
        if (v < 0) ASSERT_EQ(acl->RevokePermission(groups[i], "EXECUTE"), TQ_S_OK);
      }
      // A group the user is not in counts for nothing.
      ASSERT_EQ(acl->RevokePermission(outsider, "EXECUTE"), TQ_S_OK);
      EXPECT_EQ(Ask(acl, user, "EXECUTE"), row.want)
          << "row " << &row - rows << " order " << order[0] << order[1] << order[2];
      // Enumerations merge the groups the same way (the user needs an own entry).
      ASSERT_EQ(acl->GrantPermission(user, "OTHER"), TQ_S_OK);
      auto granted = Listed(acl, user, true);
      auto revoked = Listed(acl, user, false);
      bool g = std::count(granted.begin(), granted.end(), "EXECUTE") == 1;
      bool r = std::count(revoked.begin(), revoked.end(), "EXECUTE") == 1;
      EXPECT_EQ(g, row.want == 1);
      EXPECT_EQ(r, row.want == 2);
      acl->Release();
    } while (std::next_permutation(order.begin(), order.end()));
  }
  // The group itself is answered from its own entry only.
  ITQACL* acl = NewACL();
  ASSERT_EQ(acl->GrantPermission(groups[0], "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(Ask(acl, groups[0], "EXECUTE"), 1u);
  EXPECT_EQ(Ask(acl, groups[1], "EXECUTE"), 4u);
  acl->Release();
  for (auto* p : groups) p->Release();
  outsider->Release();
  user->Release();
}

TEST_F(ACLs, OwnEntryDecidesAndGrantRevokeCancel) {
  ITQPrincipal* staff = Stored(2, "staff");
  ITQPrincipal* user = Stored(1, "user1", {"staff"});
  ITQACL* acl = NewACL();
  TQULONG r = 9;
  // A never-named permission: 4, and nothing is named.
  ASSERT_EQ(acl->IsPermitted(user, "NEVER", &r), TQ_S_OK);
  EXPECT_EQ(r, 4u);
  EXPECT_EQ(acl->IsPermitted(nullptr, "NEVER", &r), TQ_E_INVALIDARG);
  EXPECT_EQ(acl->IsPermitted(user, "NEVER", nullptr), TQ_E_INVALIDARG);

  ASSERT_EQ(acl->RevokePermission(staff, "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(Ask(acl, user, "EXECUTE"), 2u);
  ASSERT_EQ(acl->GrantPermission(user, "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(Ask(acl, user, "EXECUTE"), 1u);  // own entry beats the group
  ASSERT_EQ(acl->RevokePermission(user, "EXECUTE"), TQ_S_OK);  // cancels the grant
  EXPECT_EQ(Ask(acl, user, "EXECUTE"), 2u);                     // the group decides again
  ASSERT_EQ(acl->RevokePermission(staff, "EXECUTE"), TQ_S_OK);  // revoking a revoked one keeps it
  ASSERT_EQ(acl->GrantPermission(staff, "EXECUTE"), TQ_S_OK);   // cancels
  EXPECT_EQ(Ask(acl, user, "EXECUTE"), 4u);
  EXPECT_TRUE(Listed(acl, user, true).empty());
  EXPECT_TRUE(Listed(acl, user, false).empty());
  ASSERT_EQ(acl->RevokePermission(user, "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(Ask(acl, user, "EXECUTE"), 2u);

  // RemovePermission leaves the entry, which EnumPrincipals still lists.
  ASSERT_EQ(acl->RemovePermission(user, "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(acl->RemovePermission(user, "NEVER"), TQ_S_OK);
  EXPECT_EQ(Ask(acl, user, "EXECUTE"), 4u);
  ITQEnumObject* en = nullptr;
  ASSERT_EQ(acl->EnumPrincipals(&en), TQ_S_OK);
  TQULONG n = 0;
  en->EnumCount(&n);
  EXPECT_EQ(n, 2u);
  ITQObject* first = nullptr;
  ASSERT_EQ(en->EnumNext(&first), TQ_S_OK);
  TQULONG type = 0;
  Query<ITQPrincipal>(first)->GetPrincipalType(&type);
  first->Release();
  first->Release();
  EXPECT_EQ(type, 1u);  // users first
  en->Release();
  EXPECT_EQ(acl->EnumPrincipals(nullptr), TQ_E_INVALIDARG);
  acl->Release();
  staff->Release();
  user->Release();
}

TEST_F(ACLs, EnumerationsFollowTheOrderNamesWereFirstUsed) {
  ITQPrincipal* user = Stored(1, "user1");
  ITQPrincipal* named = Stored(1, "user2");
  ITQPrincipal* never = Make(1, "nobody");
  ITQACL* acl = NewACL();
  for (const char* p : {"P1", "P2", "P3"}) ASSERT_EQ(acl->RevokePermission(user, p), TQ_S_OK);
  EXPECT_EQ(Listed(acl, user, false), (std::vector<std::string>{"P3", "P2", "P1"}));
  for (const char* p : {"P2", "P1", "P3"}) acl->GrantPermission(user, p), acl->GrantPermission(user, p);
  EXPECT_EQ(Listed(acl, user, true), (std::vector<std::string>{"P1", "P2", "P3"}));

  // A principal with an identifier but no entry here, and one never named.
  ITQACL* other = NewACL();
  ASSERT_EQ(other->GrantPermission(named, "P1"), TQ_S_OK);
  TQSTATUS st = 0;
  Listed(acl, named, true, &st);
  EXPECT_EQ(st, TQ_E_FAIL);
  Listed(acl, never, true, &st);
  EXPECT_EQ(st, kUnknownName);
  ITQEnumObject* en = nullptr;
  EXPECT_EQ(acl->EnumGrantedPermissions(nullptr, &en), TQ_E_INVALIDARG);
  EXPECT_EQ(acl->EnumGrantedPermissions(user, nullptr), TQ_E_INVALIDARG);
  other->Release();
  acl->Release();
  user->Release();
  named->Release();
  never->Release();
}

TEST_F(ACLs, PrincipalsOfOtherTypesAreRefused) {
  auto* odd = new Type3();
  ITQACL* acl = NewACL();
  EXPECT_EQ(acl->GrantPermission(odd, "EXECUTE"), TQ_E_FAIL);
  TQULONG r = 0;
  // The permission is named now, and the principal too.
  EXPECT_EQ(acl->IsPermitted(odd, "EXECUTE", &r), TQ_E_FAIL);
  EXPECT_EQ(acl->RemovePermission(odd, "EXECUTE"), TQ_E_FAIL);
  EXPECT_EQ(acl->RemovePrincipal(odd), TQ_E_FAIL);
  EXPECT_EQ(acl->GrantPermission(odd, nullptr), TQ_E_INVALIDARG);
  acl->Release();
  odd->Release();
}

TEST_F(ACLs, RemovingAPrincipalFromOneListLeavesTheOthers) {
  ITQPrincipal* user = Stored(1, "user1");
  ITQACL* a = NewACL();
  ITQACL* b = NewACL();
  ASSERT_EQ(a->RevokePermission(user, "EXECUTE"), TQ_S_OK);
  ASSERT_EQ(b->RevokePermission(user, "EXECUTE"), TQ_S_OK);
  ASSERT_EQ(a->RemovePrincipal(user), TQ_S_OK);
  EXPECT_EQ(Ask(a, user, "EXECUTE"), 4u);
  EXPECT_EQ(Ask(b, user, "EXECUTE"), 2u);
  EXPECT_EQ(a->RemovePrincipal(user), TQ_S_OK);
  // Granting again makes a fresh entry under the same identifier.
  ASSERT_EQ(a->GrantPermission(user, "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(Ask(a, user, "EXECUTE"), 1u);
  EXPECT_EQ(Ask(b, user, "EXECUTE"), 2u);
  a->Release();
  b->Release();
  user->Release();
}

TEST_F(ACLs, PrincipalIdentifiersIgnoreLetterCase) {
  ITQPrincipal* user = Stored(1, "user1");
  ITQPrincipal* upper = Make(1, "USER1");
  ITQACL* acl = NewACL();
  ASSERT_EQ(acl->GrantPermission(user, "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(Ask(acl, upper, "EXECUTE"), 1u);
  ASSERT_EQ(acl->RevokePermission(upper, "EXECUTE"), TQ_S_OK);  // the same entry: cancels
  EXPECT_EQ(Ask(acl, user, "EXECUTE"), 4u);
  acl->Release();
  user->Release();
  upper->Release();
}

TEST_F(ACLs, ReadersAskWhileAWriterGrantsAndRevokes) {
  ITQPrincipal* staff = Stored(2, "staff");
  ITQPrincipal* user = Stored(1, "user1", {"staff"});
  ITQACL* acl = NewACL();
  ASSERT_EQ(acl->GrantPermission(staff, "EXECUTE"), TQ_S_OK);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, asked{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        TQULONG r = 0;
        if (acl->IsPermitted(user, "EXECUTE", &r) != TQ_S_OK || (r != 1 && r != 2 && r != 4)) ++bad;
        ++asked;
      }
    });
  for (int i = 0; i < 200; ++i) {
    acl->RevokePermission(user, "EXECUTE");
    acl->GrantPermission(user, ("W" + std::to_string(i % 7)).c_str());
    acl->RevokePermission(staff, "EXECUTE");
    acl->RemovePermission(user, "EXECUTE");
    acl->GrantPermission(staff, "EXECUTE");
    acl->GrantPermission(staff, "EXECUTE");
  }
  while (asked.load() < 100) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Ask(acl, user, "EXECUTE"), 1u);  // the group grant alone is left
  acl->Release();
  staff->Release();
  user->Release();
}

}  // namespace
