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

using tqtest::Query;
using tqtest::SecurityEnv;
using Bytes = std::vector<unsigned char>;

// Given when a principal has no identifier at all. One that has an identifier but no entry in the
// list asked gets TQ_E_FAIL instead.
constexpr TQSTATUS kUnknownName = 0x802b0001u;

void Put(Bytes& b, TQULONG v) { tqbytes::append32(&b, v); }

// A principal of type 3, which no list keeps.
class Type3 : public TQObjectImpl<TQQI_ALT, ITQPrincipal> {
 public:
  TQSTATUS GetPrincipalDomain(char* b, TQULONG n) override { return Copy("DB0", b, n); }
  // The identifier is readable, so this principal gets past the naming step and is refused for its
  // type alone.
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
  // A fatal failure here keeps the test body from running against an environment that did not
  // start; the start-up output goes into the message.
  void SetUp() override { ASSERT_TRUE(env_.Ok()) << env_.StartOutput(); }

  // The root group of domain DB0, where Stored files its principals and looks them up. The caller
  // owns the reference.
  ITQPrincipalGroup* Root() {
    ITQPrincipalGroup* g = nullptr;
    EXPECT_EQ(env_.Principals()->GetPrincipalGroup("DB0", &g), TQ_S_OK);
    return g;
  }
  // An unstored principal named by its marshalled form.
  ITQPrincipal* Make(TQULONG type, const char* name) {
    // p holds the new principal while it is being filled in. m is released before detach hands p's
    // reference to the caller, so the caller ends up with the only one taken here.
    TQComPtr<ITQPrincipal> p;
    EXPECT_EQ(env_.Factory()->CreatePrincipal("DB0", type, 0, p.put()), TQ_S_OK);
    Bytes form;
    Put(form, 0x11ABCABCu);
    Put(form, 0x00010000u);
    Put(form, type);
    form.insert(form.end(), {'D', 'B', '0', 0});
    Put(form, 1);
    form.insert(form.end(), name, name + std::strlen(name) + 1);
    TQComPtr<ITQMarshal> m = p.TryAs<ITQMarshal>();
    EXPECT_EQ(m->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
    m.reset();
    return p.detach();
  }
  // A stored principal (added to the root group, and to the groups given).
  ITQPrincipal* Stored(TQULONG type, const char* name, std::vector<const char*> memberOf = {}) {
    // Adds to the root group first, then to the groups named in memberOf. Those are looked up in
    // the root by name, so they must have been stored by an earlier call.
    TQComPtr<ITQPrincipal> p(Make(type, name));
    TQComPtr<ITQPrincipalGroup> root(Root());
    EXPECT_EQ(root->AddPrincipal(0, p.get()), TQ_S_OK);
    for (const char* g : memberOf) {
      TQComPtr<ITQPrincipal> gp;
      EXPECT_EQ(root->GetPrincipal(g, 0, gp.put()), TQ_S_OK);
      TQComPtr<ITQPrincipalGroup> group = gp.TryAs<ITQPrincipalGroup>();
      EXPECT_EQ(group->AddPrincipal(0, p.get()), TQ_S_OK);
    }
    // Lets go of the object built by hand and fetches the principal again by name, so the test
    // works with what the store returns and not with the copy it was made from.
    p.reset();
    ITQPrincipal* got = nullptr;
    EXPECT_EQ(root->GetPrincipal(name, 0, &got), TQ_S_OK);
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
  // Collects the names in the order the enumeration gives them. A failed call also yields an empty
  // vector, so a test that must tell failure from "no permissions" has to pass st.
  static std::vector<std::string> Listed(ITQACL* acl, ITQPrincipal* p, bool granted, TQSTATUS* st = nullptr) {
    TQComPtr<ITQEnumObject> en;
    TQSTATUS s = granted ? acl->EnumGrantedPermissions(p, en.put()) : acl->EnumRevokedPermissions(p, en.put());
    if (st != nullptr) *st = s;
    std::vector<std::string> out;
    if (!en) return out;
    TQComPtr<ITQObject> o;
    // Stops on a failing status or on a null object, whichever the enumeration uses to mark its
    // end.
    while (en->EnumNext(o.put()) == TQ_S_OK && o.get() != nullptr) {
      TQComPtr<ITQBuffer> b = o.TryAs<ITQBuffer>();
      out.emplace_back(reinterpret_cast<const char*>(b->GetAddress()));
      b.reset();
      // Both pointers are let go before o.put() takes the next object.
      o.reset();
    }
    return out;
  }
  // The highest permission identifier the module has given out.
  TQULONG HighestPermissionId() {
    // The module offers no call for this, so the number is read out of an empty list's marshalled
    // form, which carries the name table of the whole module.
    TQComPtr<ITQACL> acl(NewACL());
    TQComPtr<ITQMarshal> m = acl.TryAs<ITQMarshal>();
    TQULONG n = 0;
    m->MarshalSize(&n);
    Bytes b(n);
    m->Marshal(b.data());
    m.reset();
    acl.reset();
    auto word = [&](std::size_t at) { return tqbytes::get32(&b[at]); };
    // The name count is at offset 8 and the first record at 12. A record is an identifier and a
    // NUL-ended name: "EXECUTE" at 12 takes 4 + 7 + 1 bytes, so the next record starts at 24.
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
  TQComPtr<ITQEventLogClient> elc(Query<ITQEventLogClient>(mod));
  ASSERT_NE(elc.get(), nullptr);
  elc.reset();
  void* none = nullptr;
  // The module and, further down, a list must both refuse a face they do not have with this same
  // status.
  EXPECT_EQ(mod->QueryInterface(IID_ITQPrincipal, &none), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(mod->CreateACL(0, nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQACL> acl;
  // The same kind of list, but reached through the context helper instead of a direct call to the
  // module.
  ASSERT_EQ(TQContextCreateACL(env_.Context(), 0, acl.put()), TQ_S_OK);
  TQComPtr<ITQMarshal> m = acl.TryAs<ITQMarshal>();
  ASSERT_NE(m.get(), nullptr);
  m.reset();
  EXPECT_EQ(acl->QueryInterface(IID_ITQPrincipal, &none), TQ_E_NOIFACE_ALT);
}

TEST_F(ACLs, LibraryEntryStatuses) {
  void* lib = dlopen(tqtest::LibPath("accesslist").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Entry = TQSTATUS (*)(const GUID&, const GUID&, void**);
  auto entry = reinterpret_cast<Entry>(dlsym(lib, "TQDllGetClassFactory"));
  ASSERT_NE(entry, nullptr);
  // Starts as a non-null value, so the check below can see that a refused call sets it to null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(entry(CLSID_PrincipalModule, IID_IClassFactory, &out), TQ_E_FAIL);
  EXPECT_EQ(out, nullptr);
  TQComPtr<IClassFactory> cf;
  ASSERT_EQ(entry(CLSID_TQModuleACL_Basic, IID_IClassFactory, cf.put_void()), TQ_S_OK);
  // The first argument is the outer object of COM aggregation, which this class does not support;
  // any non-null pointer will do to show it.
  EXPECT_EQ(cf->CreateInstance(env_.ACLs(), IID_ITQModuleACL, &out), TQ_E_INVALIDARG);
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleACL, &out), TQ_S_OK);
  // A module that was never given a context still makes lists.
  TQComPtr<ITQModuleACL> mod(static_cast<ITQModuleACL*>(out));
  TQComPtr<ITQACL> acl;
  EXPECT_EQ(mod->CreateACL(0, acl.put()), TQ_S_OK);
  // List, module and factory are released before dlclose. Their code lives in the library, and a
  // release after unloading could jump to memory that is gone.
  acl.reset();
  mod.reset();
  cf.reset();
  dlclose(lib);
}

// A user without an own entry: any member group revoking gives 2, else any
// granting gives 1, else 4, whatever order the groups are visited in.
TEST_F(ACLs, GroupRuleGivesOneAnswerInEveryOrder) {
  // Identifiers are given out so that the groups' fall around the end of the
  // tables' buckets: the tables visit them in another order than they were named.
  TQComPtr<ITQACL> scratch(NewACL());
  TQComPtr<ITQPrincipal> filler(Make(1, "filler"));
  ASSERT_EQ(scratch->GrantPermission(filler.get(), "EXECUTE"), TQ_S_OK);
  // The loop ends on the identifier reached, not on a number of passes, so it does not depend on
  // how many were given out before. Each pass names one new permission.
  for (int i = 0; HighestPermissionId() < 39; ++i)
    ASSERT_EQ(scratch->GrantPermission(filler.get(), ("P" + std::to_string(i)).c_str()), TQ_S_OK);
  const char* names[] = {"g0", "g1", "g2"};
  TQComPtr<ITQPrincipal> groups[3];
  for (int i = 0; i < 3; ++i) {
    groups[i].reset(Stored(2, names[i]));
    // "P0" already has its identifier, so each of these grants uses up just one new number, the
    // group's own.
    ASSERT_EQ(scratch->GrantPermission(groups[i].get(), "P0"), TQ_S_OK);  // ids 40, 41, 42
  }
  TQComPtr<ITQPrincipal> outsider(Stored(2, "outsiders"));
  TQComPtr<ITQPrincipal> user(Stored(1, "user1", {"g0", "g1", "g2"}));
  // The identifiers belong to the module and outlive the list that caused them, so the lists made
  // below see the groups under the same numbers.
  scratch.reset();
  filler.reset();

  // One value per group, to be handed out in each order, and the answer that must come out of all
  // of them.
  struct Row {
    std::vector<int> values;  // +1 grant, -1 revoke, 0 nothing
    TQULONG want;
  };
  const Row rows[] = {
      {{0, 0, 0}, 4},  {{1, 1, 0}, 1},   {{-1, 0, 0}, 2}, {{1, -1, 0}, 2},
      {{1, -1, 1}, 2}, {{-1, 1, -1}, 2}, {{1, 1, -1}, 2}, {{1, 0, 0}, 1},
  };
  for (const Row& row : rows) {
    // Starts sorted, which next_permutation needs in order to pass through all six orders before
    // it returns false.
    std::vector<int> order = {0, 1, 2};
    do {
      TQComPtr<ITQACL> acl(NewACL());
      for (int i = 0; i < 3; ++i) {
        // For the row {1, -1, 0} and the order 1, 0, 2, g0 revokes, g1 grants and g2 gets nothing;
        // the answer must be 2, as in the other five orders.
        int v = row.values[order[i]];
        if (v > 0) {
          ASSERT_EQ(acl->GrantPermission(groups[i].get(), "EXECUTE"), TQ_S_OK);
        }
        if (v < 0) {
          ASSERT_EQ(acl->RevokePermission(groups[i].get(), "EXECUTE"), TQ_S_OK);
        }
      }
      // A group the user is not in counts for nothing.
      ASSERT_EQ(acl->RevokePermission(outsider.get(), "EXECUTE"), TQ_S_OK);
      EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), row.want)
          << "row " << &row - rows << " order " << order[0] << order[1] << order[2];
      // Enumerations merge the groups the same way (the user needs an own entry).
      ASSERT_EQ(acl->GrantPermission(user.get(), "OTHER"), TQ_S_OK);
      auto granted = Listed(acl.get(), user.get(), true);
      auto revoked = Listed(acl.get(), user.get(), false);
      // Exactly 1 also means that a permission granted by two groups is listed once and not once
      // per group.
      bool g = std::count(granted.begin(), granted.end(), "EXECUTE") == 1;
      bool r = std::count(revoked.begin(), revoked.end(), "EXECUTE") == 1;
      EXPECT_EQ(g, row.want == 1);
      EXPECT_EQ(r, row.want == 2);
    } while (std::next_permutation(order.begin(), order.end()));
  }
  // The group itself is answered from its own entry only.
  TQComPtr<ITQACL> acl(NewACL());
  ASSERT_EQ(acl->GrantPermission(groups[0].get(), "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(Ask(acl.get(), groups[0].get(), "EXECUTE"), 1u);
  // g1 has no entry in this list, so nothing is specified for it.
  EXPECT_EQ(Ask(acl.get(), groups[1].get(), "EXECUTE"), 4u);
}

TEST_F(ACLs, OwnEntryDecidesAndGrantRevokeCancel) {
  TQComPtr<ITQPrincipal> staff(Stored(2, "staff"));
  TQComPtr<ITQPrincipal> user(Stored(1, "user1", {"staff"}));
  TQComPtr<ITQACL> acl(NewACL());
  // 9 is not a possible answer, so the check below proves that r was written.
  TQULONG r = 9;
  // A never-named permission: 4, and nothing is named.
  ASSERT_EQ(acl->IsPermitted(user.get(), "NEVER", &r), TQ_S_OK);
  EXPECT_EQ(r, 4u);
  EXPECT_EQ(acl->IsPermitted(nullptr, "NEVER", &r), TQ_E_INVALIDARG);
  EXPECT_EQ(acl->IsPermitted(user.get(), "NEVER", nullptr), TQ_E_INVALIDARG);

  ASSERT_EQ(acl->RevokePermission(staff.get(), "EXECUTE"), TQ_S_OK);
  // The user has no entry yet, so the revocation comes from the group.
  EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), 2u);
  ASSERT_EQ(acl->GrantPermission(user.get(), "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), 1u);               // own entry beats the group
  ASSERT_EQ(acl->RevokePermission(user.get(), "EXECUTE"), TQ_S_OK);   // cancels the grant
  EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), 2u);               // the group decides again
  ASSERT_EQ(acl->RevokePermission(staff.get(), "EXECUTE"), TQ_S_OK);  // revoking a revoked one keeps it
  // The group was revoked twice but holds a single revocation, so one grant is enough to cancel
  // it. With neither a grant nor a revocation left, the answer falls to 4.
  ASSERT_EQ(acl->GrantPermission(staff.get(), "EXECUTE"), TQ_S_OK);   // cancels
  EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), 4u);
  EXPECT_TRUE(Listed(acl.get(), user.get(), true).empty());
  EXPECT_TRUE(Listed(acl.get(), user.get(), false).empty());
  ASSERT_EQ(acl->RevokePermission(user.get(), "EXECUTE"), TQ_S_OK);
  EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), 2u);

  // RemovePermission leaves the entry, which EnumPrincipals still lists.
  ASSERT_EQ(acl->RemovePermission(user.get(), "EXECUTE"), TQ_S_OK);
  // A name the module has never seen is no error when removing: there is nothing to take away.
  EXPECT_EQ(acl->RemovePermission(user.get(), "NEVER"), TQ_S_OK);
  EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), 4u);
  TQComPtr<ITQEnumObject> en;
  ASSERT_EQ(acl->EnumPrincipals(en.put()), TQ_S_OK);
  TQULONG n = 0;
  en->EnumCount(&n);
  // Both entries are empty by now, the user's after the removal and the group's after its
  // cancelled revocation, and both still count.
  EXPECT_EQ(n, 2u);
  TQComPtr<ITQObject> first;
  ASSERT_EQ(en->EnumNext(first.put()), TQ_S_OK);
  TQULONG type = 0;
  first.TryAs<ITQPrincipal>()->GetPrincipalType(&type);
  first.reset();
  EXPECT_EQ(type, 1u);  // users first
  en.reset();
  EXPECT_EQ(acl->EnumPrincipals(nullptr), TQ_E_INVALIDARG);
}

TEST_F(ACLs, EnumerationsFollowTheOrderNamesWereFirstUsed) {
  TQComPtr<ITQPrincipal> user(Stored(1, "user1"));
  TQComPtr<ITQPrincipal> named(Stored(1, "user2"));
  TQComPtr<ITQPrincipal> never(Make(1, "nobody"));
  TQComPtr<ITQACL> acl(NewACL());
  for (const char* p : {"P1", "P2", "P3"}) ASSERT_EQ(acl->RevokePermission(user.get(), p), TQ_S_OK);
  // A revocation is held as a negative number in ascending order, so the name used last, which has
  // the highest identifier, comes first.
  EXPECT_EQ(Listed(acl.get(), user.get(), false), (std::vector<std::string>{"P3", "P2", "P1"}));
  // The first grant only cancels the revocation and the second one grants. The names are given out
  // of order to show that the identifier decides the listing, not the order of the grants.
  for (const char* p : {"P2", "P1", "P3"})
    acl->GrantPermission(user.get(), p), acl->GrantPermission(user.get(), p);
  EXPECT_EQ(Listed(acl.get(), user.get(), true), (std::vector<std::string>{"P1", "P2", "P3"}));

  // A principal with an identifier but no entry here, and one never named.
  TQComPtr<ITQACL> other(NewACL());
  // Granting in another list gives user2 an identifier in the shared module, but no entry in acl.
  ASSERT_EQ(other->GrantPermission(named.get(), "P1"), TQ_S_OK);
  TQSTATUS st = 0;
  Listed(acl.get(), named.get(), true, &st);
  EXPECT_EQ(st, TQ_E_FAIL);
  Listed(acl.get(), never.get(), true, &st);
  EXPECT_EQ(st, kUnknownName);
  ITQEnumObject* en = nullptr;
  EXPECT_EQ(acl->EnumGrantedPermissions(nullptr, &en), TQ_E_INVALIDARG);
  EXPECT_EQ(acl->EnumGrantedPermissions(user.get(), nullptr), TQ_E_INVALIDARG);
}

TEST_F(ACLs, PrincipalsOfOtherTypesAreRefused) {
  TQComPtr<Type3> odd(new Type3());
  TQComPtr<ITQACL> acl(NewACL());
  // A list keeps types 1 and 2 only. The grant fails, yet by then both names have been given
  // identifiers, so the calls below get as far as the type check.
  EXPECT_EQ(acl->GrantPermission(odd.get(), "EXECUTE"), TQ_E_FAIL);
  TQULONG r = 0;
  // The permission is named now, and the principal too.
  EXPECT_EQ(acl->IsPermitted(odd.get(), "EXECUTE", &r), TQ_E_FAIL);
  EXPECT_EQ(acl->RemovePermission(odd.get(), "EXECUTE"), TQ_E_FAIL);
  EXPECT_EQ(acl->RemovePrincipal(odd.get()), TQ_E_FAIL);
  // The missing name is reported ahead of the wrong type, as a bad argument.
  EXPECT_EQ(acl->GrantPermission(odd.get(), nullptr), TQ_E_INVALIDARG);
}

TEST_F(ACLs, RemovingAPrincipalFromOneListLeavesTheOthers) {
  TQComPtr<ITQPrincipal> user(Stored(1, "user1"));
  TQComPtr<ITQACL> a(NewACL());
  TQComPtr<ITQACL> b(NewACL());
  ASSERT_EQ(a->RevokePermission(user.get(), "EXECUTE"), TQ_S_OK);
  ASSERT_EQ(b->RevokePermission(user.get(), "EXECUTE"), TQ_S_OK);
  ASSERT_EQ(a->RemovePrincipal(user.get()), TQ_S_OK);
  // The list keeps nothing of the old revocation, while the other list holds its own entry for the
  // same identifier and is not touched.
  EXPECT_EQ(Ask(a.get(), user.get(), "EXECUTE"), 4u);
  EXPECT_EQ(Ask(b.get(), user.get(), "EXECUTE"), 2u);
  // Removing a principal that has no entry is a success, so the call can be repeated freely.
  EXPECT_EQ(a->RemovePrincipal(user.get()), TQ_S_OK);
  // Granting again makes a fresh entry under the same identifier.
  ASSERT_EQ(a->GrantPermission(user.get(), "EXECUTE"), TQ_S_OK);
  // 1 shows that the entry is new: had the old revocation survived, the grant would have cancelled
  // it and the answer would be 4.
  EXPECT_EQ(Ask(a.get(), user.get(), "EXECUTE"), 1u);
  EXPECT_EQ(Ask(b.get(), user.get(), "EXECUTE"), 2u);
}

TEST_F(ACLs, PrincipalIdentifiersIgnoreLetterCase) {
  TQComPtr<ITQPrincipal> user(Stored(1, "user1"));
  TQComPtr<ITQPrincipal> upper(Make(1, "USER1"));
  TQComPtr<ITQACL> acl(NewACL());
  ASSERT_EQ(acl->GrantPermission(user.get(), "EXECUTE"), TQ_S_OK);
  // "USER1" was never stored or named, but its identifier differs from the stored one only in
  // letter case, so it finds the same entry.
  EXPECT_EQ(Ask(acl.get(), upper.get(), "EXECUTE"), 1u);
  ASSERT_EQ(acl->RevokePermission(upper.get(), "EXECUTE"), TQ_S_OK);  // the same entry: cancels
  EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), 4u);
}

TEST_F(ACLs, ReadersAskWhileAWriterGrantsAndRevokes) {
  TQComPtr<ITQPrincipal> staff(Stored(2, "staff"));
  TQComPtr<ITQPrincipal> user(Stored(1, "user1", {"staff"}));
  TQComPtr<ITQACL> acl(NewACL());
  ASSERT_EQ(acl->GrantPermission(staff.get(), "EXECUTE"), TQ_S_OK);
  // Set by the writer to end the readers. The counters are atomic too, because all four readers
  // add to them.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, asked{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        TQULONG r = 0;
        // A reader may come between any two of the writer's steps, so granted, revoked and
        // unspecified are all valid here. A failing status or any other number is not.
        if (acl->IsPermitted(user.get(), "EXECUTE", &r) != TQ_S_OK || (r != 1 && r != 2 && r != 4)) ++bad;
        ++asked;
      }
    });
  // In each pass the user's own revocation is made and removed again. The group's grant is
  // cancelled by the revocation and restored by the first of the two grants, while the second
  // changes nothing, so each pass ends where it began.
  for (int i = 0; i < 200; ++i) {
    acl->RevokePermission(user.get(), "EXECUTE");
    // Seven names in turn let the user's own entry grow in the first passes and meet repeated
    // grants afterwards, while readers walk it.
    acl->GrantPermission(user.get(), ("W" + std::to_string(i % 7)).c_str());
    acl->RevokePermission(staff.get(), "EXECUTE");
    acl->RemovePermission(user.get(), "EXECUTE");
    acl->GrantPermission(staff.get(), "EXECUTE");
    acl->GrantPermission(staff.get(), "EXECUTE");
  }
  while (asked.load() < 100) std::this_thread::yield();
  // Set only after at least 100 questions have been asked, so the writer cannot finish before the
  // readers have done some work.
  done = true;
  // The threads use acl, user and the counters by reference, so they must have ended before the
  // results are read and the locals go.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Ask(acl.get(), user.get(), "EXECUTE"), 1u);  // the group grant alone is left
}

}  // namespace
