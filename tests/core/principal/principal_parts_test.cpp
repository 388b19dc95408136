// The principal classes built into the test itself: the marshalled form read
// with a given length, the spare elements of the principal manager, and the
// escaping of directory filter and DN values.
#include <gtest/gtest.h>
#include <ldap.h>
#include <strings.h>

#include <cctype>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/principal/principal.h"
#include "fakes.h"
#include "tqstatus.h"
#include "turkishlocale.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Form(TQULONG magic, TQULONG version, TQULONG type, const std::string& domain, bool hasName,
           const std::string& name) {
  Bytes b;
  auto u32 = [&](TQULONG v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  u32(magic);
  u32(version);
  u32(type);
  b.insert(b.end(), domain.begin(), domain.end());
  b.push_back(0);
  u32(hasName ? 1 : 0);
  if (hasName) {
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
  }
  return b;
}

TEST(PrincipalForm, UnpackReadsOnlyWithinTheGivenLength) {
  Bytes good = Form(TQPRINCIPAL_MAGIC, TQPRINCIPAL_VERSION, 1, "DB0", true, "alice");
  ASSERT_EQ(good.size(), 26u);
  struct Case {
    const char* what;
    Bytes bytes;
    TQULONG length;
  };
  Bytes unterminatedName = good;
  unterminatedName.back() = 'x';
  Bytes unterminatedDomain = Form(TQPRINCIPAL_MAGIC, TQPRINCIPAL_VERSION, 1, "DB0", false, "");
  unterminatedDomain.resize(15);  // "DB0" without its NUL
  std::vector<Case> bad = {
      {"empty", {}, 0},
      {"magic only", Bytes(good.begin(), good.begin() + 4), 4},
      {"no type", Bytes(good.begin(), good.begin() + 8), 8},
      {"domain cut", Bytes(good.begin(), good.begin() + 14), 14},
      {"domain unterminated", unterminatedDomain, 15},
      {"no has-name", Bytes(good.begin(), good.begin() + 16), 16},
      {"has-name cut", Bytes(good.begin(), good.begin() + 18), 18},
      {"name cut", Bytes(good.begin(), good.begin() + 22), 22},
      {"name unterminated", unterminatedName, 26},
      {"version 2", Form(TQPRINCIPAL_MAGIC, 0x00020000, 1, "DB0", true, "alice"), 26},
      {"bad magic", Form(0x11ABCABD, TQPRINCIPAL_VERSION, 1, "DB0", true, "alice"), 26},
      {"type 3", Form(TQPRINCIPAL_MAGIC, TQPRINCIPAL_VERSION, 3, "DB0", true, "alice"), 26},
  };
  for (auto& c : bad) {
    Principal p(nullptr, 2, nullptr, "keep", "KEEP");
    TQULONG used = 0;
    EXPECT_EQ(p.Unpack(c.bytes.data(), c.length, &used), TQ_E_FAIL) << c.what;
    EXPECT_EQ(used, 0u) << c.what;
    EXPECT_STREQ(p.Name(), "keep") << c.what;
    EXPECT_STREQ(p.Domain(), "KEEP") << c.what;
    TQULONG type = 0;
    p.GetPrincipalType(&type);
    EXPECT_EQ(type, 2u) << c.what;
  }
  // Unpack called directly replaces name, domain and type, and counts the bytes.
  Principal p(nullptr, 2, nullptr, "keep", "KEEP");
  TQULONG used = 3;
  ASSERT_EQ(p.Unpack(good.data(), static_cast<TQULONG>(good.size()), &used), TQ_S_OK);
  EXPECT_EQ(used, 29u);
  EXPECT_STREQ(p.Name(), "alice");
  EXPECT_STREQ(p.Domain(), "DB0");
  // Without a name the name goes.
  Bytes nameless = Form(TQPRINCIPAL_MAGIC, TQPRINCIPAL_VERSION, 0, "", false, "");
  ASSERT_EQ(p.Unpack(nameless.data(), static_cast<TQULONG>(nameless.size()), nullptr), TQ_S_OK);
  EXPECT_EQ(p.Name(), nullptr);
  EXPECT_STREQ(p.Domain(), "");
}

TEST(PrincipalForm, MarshalBufferChecksRoom) {
  Principal p(nullptr, 1, nullptr, "alice", "DB0");
  TQComPtr<ITQBuffer> b(TQCreateBuffer());
  ASSERT_NE(b.get(), nullptr);
  ASSERT_EQ(b->Alloc(30), TQ_S_OK);
  EXPECT_EQ(p.MarshalBuffer(b.get(), 4), TQ_S_OK);
  EXPECT_EQ(p.MarshalBuffer(b.get(), 5), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(p.MarshalBuffer(b.get(), 31), TQ_E_BUFTOOSMALL);
  Principal q(nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(q.UnmarshalBuffer(b.get(), 4), TQ_S_OK);
  EXPECT_STREQ(q.Name(), "alice");
  Principal r(nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(r.UnmarshalBuffer(b.get(), 30), TQ_E_FAIL);
  EXPECT_EQ(r.UnmarshalBuffer(b.get(), 12), TQ_E_FAIL);  // not a form there
}

TEST(PrincipalMgrSpares, AtMostSixSpareElementsAreKept) {
  TQComPtr<TQPrincipalMgr> mgr(new TQPrincipalMgr(nullptr));
  ASSERT_EQ(mgr->Initialize(), TQ_S_OK);
  TQComPtr<Principal> a(new Principal(nullptr, 1, nullptr, "a", "DB0"));
  std::thread t([&] {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(mgr->SetPrincipal(a.get()), TQ_S_OK);
    EXPECT_EQ(mgr->SpareCount(), 0u);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(mgr->SetPrincipal(nullptr), TQ_S_OK);
    EXPECT_EQ(mgr->SpareCount(), TQPRINCIPAL_MAX_SPARE);
    EXPECT_EQ(mgr->SetPrincipal(nullptr), TQ_E_FAIL);
    // Eight push and pop pairs reuse the spares.
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(mgr->SetPrincipal(a.get()), TQ_S_OK);
      ASSERT_EQ(mgr->SetPrincipal(nullptr), TQ_S_OK);
    }
    EXPECT_LE(mgr->SpareCount(), TQPRINCIPAL_MAX_SPARE);
  });
  t.join();
  EXPECT_EQ(a->GetRefCount(), 1u);
}

TEST(DirectoryEscaping, FilterAndDNValues) {
  EXPECT_EQ(TQLDAPFilterEscape("a*b(c)d\\e"), "a\\2ab\\28c\\29d\\5ce");
  EXPECT_EQ(TQLDAPFilterEscape("plain.name-1"), "plain.name-1");
  // Exactly what RFC 4514 asks: '=' and control characters stay as they are.
  EXPECT_EQ(TQLDAPDNEscape("a,b+c=d\\e\"f<g>h;i"), "a\\,b\\+c=d\\\\e\\\"f\\<g\\>h\\;i");
  EXPECT_EQ(TQLDAPDNEscape(" lead#"), "\\ lead#");
  EXPECT_EQ(TQLDAPDNEscape("#x "), "\\#x\\ ");
  EXPECT_EQ(TQLDAPDNEscape("x=y\tz\x7f=="), "x=y\tz\x7f==");
  EXPECT_EQ(TQLDAPDNEscape(" "), "\\ ");
  // libldap's parser reads every escaped text back as one value, unchanged.
  for (const char* v :
       {"x=y", "a,b", "uid=a,ou=b", "a+cn=b", " # ", "#", "a\\", "\\2c", "q\"", "<>;", "\xc3\xa9t\xc3\xa9"}) {
    LDAPDN dn = nullptr;
    std::string text = "uid=" + TQLDAPDNEscape(v);
    ASSERT_EQ(ldap_str2dn(text.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3), LDAP_SUCCESS) << text;
    ASSERT_NE(dn[0], nullptr);
    EXPECT_EQ(dn[1], nullptr) << text;
    EXPECT_EQ(dn[0][1], nullptr) << text;
    EXPECT_EQ(std::string(dn[0][0]->la_value.bv_val, dn[0][0]->la_value.bv_len), v) << text;
    ldap_dnfree(dn);
  }
}

// Names compare with ASCII case folding whatever the thread's locale: under
// a Turkish locale the C library's strcasecmp keeps "I" apart from "i", and
// the answers here stay those of every other locale.
TEST(PrincipalNames, SameWithoutASCIICaseWhateverTheLocale) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"uid", "UID", true},
      {"alice", "ALICE", true},
      {"Admin", "aDMIN", true},
      {"LDOM", "ldom", true},
      {"uniqueMember", "UNIQUEMEMBER", true},
      {"", "", true},
      {"i", "\xc4\xb0", false},         // U+0130, the dotted capital I
      {"I", "\xc4\xb1", false},         // U+0131, the dotless small i
      {"\xc3\xa9", "\xc3\x89", false},  // é and É: bytes beyond ASCII compare as they are
      {"alice", "alic", false},
      {"a", "b", false},
      {"bob", "bob ", false},
  };
  auto check = [&](const char* where) {
    for (const Case& c : cases) {
      EXPECT_EQ(TQPrincipalSameName(c.a, c.b), c.same) << where << ": " << c.a << " / " << c.b;
      EXPECT_EQ(TQPrincipalSameName(c.b, c.a), c.same) << where << ": " << c.b << " / " << c.a;
    }
    EXPECT_FALSE(TQPrincipalSameName(nullptr, "a"));
    EXPECT_FALSE(TQPrincipalSameName("a", nullptr));
  };
  // A group's member DN names the user by uid, in any case of either.
  struct Member {
    const char* dn;
    const char* user;
    bool is;
  };
  const Member members[] = {
      {"uid=alice,ou=People,dc=x", "alice", true},
      {"UID=bob,ou=People", "bob", true},
      {"uId=Bob,ou=People", "BOB", true},
      {"uid=alice,ou=People", "ALICE", true},
      {"uid=ivi,ou=People", "IVI", true},
      {"cn=carol,ou=People", "carol", false},
      {"uid=alice+cn=x,ou=People", "alice", true},
      {"uid=alice", "alic", false},
      {"not a dn", "alice", false},
      {"uid=alice", nullptr, false},
  };
  auto checkMembers = [&](const char* where) {
    for (const Member& m : members) {
      EXPECT_EQ(TQLDAPMemberIs(m.dn, m.user), m.is)
          << where << ": " << m.dn << " / " << (m.user ? m.user : "null");
    }
  };
  check("C locale");
  checkMembers("C locale");
  tqtest::TurkishLocale turkish;
  if (!turkish.ok()) GTEST_SKIP() << "no tr_TR.UTF-8 locale: scripts/setup.sh test generates it";
  // The locale really folds otherwise (the sanitizers' own strcasecmp
  // hides it, the locale's compare shows it).
  EXPECT_NE(tolower('I'), 'i');
  EXPECT_NE(strcasecmp_l("uid", "UID", turkish.get()), 0);
  check("tr_TR.UTF-8");
  checkMembers("tr_TR.UTF-8");
}

// Membership answers what libldap's own DN parser says of the member's
// first component, however the DN is written: plainly, with escapes, in hex
// form, with blanks, several AVAs, another type or a broken tail.
TEST(DirectoryMembers, AgreeWithLibldapsParse) {
  auto byLibldap = [](const char* member, const char* user) {
    LDAPDN dn = nullptr;
    bool is = false;
    if (ldap_str2dn(member, &dn, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && dn != nullptr && dn[0] != nullptr &&
        dn[0][0] != nullptr) {
      std::string type(dn[0][0]->la_attr.bv_val, dn[0][0]->la_attr.bv_len);
      std::string value(dn[0][0]->la_value.bv_val, dn[0][0]->la_value.bv_len);
      is = TQPrincipalSameName(type.c_str(), "uid") && TQPrincipalSameName(value.c_str(), user);
    }
    if (dn != nullptr) ldap_dnfree(dn);
    return is;
  };
  const char* membersDNs[] = {
      "uid=alice,ou=People,dc=x", "UID=ALICE,ou=People", "uid=bob,ou=People", "uid=alice", "uid=alicia,ou=P",
      "uid=al\\69ce,ou=People",         // an escaped letter
      "uid=#0405616c696365,ou=People",  // hex form
      "uid=\\61lice,ou=People", "uid=alice\\,x,ou=People", "uid=alice\\2c,ou=People", "uid = alice,ou=People",
      " uid=alice,ou=People", "uid=alice ,ou=People", "uid=alice, ou=People", "uid=alice+cn=x,ou=People",
      "cn=x+uid=alice,ou=People", "cn=alice,ou=People", "0.9.2342.19200300.100.1.1=alice,ou=People",
      "uid=\"alice\",ou=People", "uid=alice,=broken", "uid=alice,ou=People,", "uid=alice;ou=People",
      "uid=bob,=broken", "uid=,ou=People", "=alice,ou=People", "uid=a-l.i_c@e,ou=People", "uid=alice=x,ou=People",
      "uid=\xc3\xa9l\xc3\xa9,ou=People", "", "not a dn",
      // the rest of the DN: plain, or written otherwise
      "uid=alice,ou=People,dc=x,dc=y", "uid=alice,ou=Peo ple,dc=x", "uid=alice,ou=People,,dc=x",
      "uid=alice,ou=People,dc=", "uid=alice,ou=People,dc=x\\,y", "uid=alice,1.2.3=x", "uid=alice,ou=a+cn=b",
      "uid=alice,ou=People,dc=x,", "uid=alice,ou=\"P\"", "uid=alice,ou=People;dc=x", "uid=alice,ou=#0405",
      "uid=alice,o-u=x", "uid=alice,ou=P,dc=x y", "uid=alice,ou=P,dc=x=y", "uid=alice,OU=P,DC=X"};
  const char* users[] = {"alice", "ALICE", "bob", "al", "a-l.i_c@e", "alice,x", "alice=x", "\xc3\xa9l\xc3\xa9"};
  int members = 0;
  for (const char* dn : membersDNs) {
    for (const char* user : users) {
      bool expected = byLibldap(dn, user);
      members += expected;
      EXPECT_EQ(TQLDAPMemberIs(dn, user), expected) << dn << " / " << user;
    }
  }
  EXPECT_GE(members, 10);  // the table holds members, not only strangers
}

TEST(StoreReader, ReadsBelowTheChosenKeyAndKeepsUnreadableValues) {
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext());
  TQComPtr<tqtest::FakeStore> store(new tqtest::FakeStore());
  ctx->SetObject("IID_ITQModuleGDS", 0, 0, 0, store.get(), nullptr, nullptr, 0);
  const std::string product = TQ_PRODUCT_ROOT_KEY;
  store->Root()->PutDword(product + "\\4.0\\Principal\\DB0", "Repository", 1);
  store->Root()->PutString(product + "\\4.0\\Principal\\DB0", "Text", "seven");
  store->Root()->PutString(product + "\\GDS\\Backends\\LDAP\\b\\0", "Host", "127.0.0.1");
  store->Root()->PutString(product + "\\4.0\\CCS0\\X", "Name", "ccs");
  {
    EZgds v(ctx.get(), EZGDS_VERSION);
    TQULONG n = 0;
    EXPECT_EQ(v.GetLongValue("Principal\\DB0", "Repository", &n, 0), TQ_S_OK);
    EXPECT_EQ(n, 1u);
    // A missing key path is its own status, not one of the 0x8024 family.
    EXPECT_EQ(v.GetLongValue("Principal\\Nowhere", "Repository", &n, 1), 0x00089D54u);
    EXPECT_EQ(v.GetLongValue("", "Repository", &n, 0), TQ_E_INVALIDARG);
    // Defaults are written for missing values only.
    n = 5;
    EXPECT_EQ(v.GetLongValue("Principal\\DB0", "Fresh", &n, 1), TQ_S_OK);
    TQULONG back = 0;
    EXPECT_TRUE(store->Root()->ReadDword(product + "\\4.0\\Principal\\DB0", "Fresh", &back));
    EXPECT_EQ(back, 5u);
    n = 9;
    EXPECT_NE(v.GetLongValue("Principal\\DB0", "Text", &n, 1), TQ_S_OK);
    std::string text;
    EXPECT_TRUE(store->Root()->ReadString(product + "\\4.0\\Principal\\DB0", "Text", &text));
    EXPECT_EQ(text, "seven");
    char buf[4];
    TQULONG size = sizeof buf;
    EXPECT_NE(v.GetStringValue("Principal\\DB0", "Text", buf, &size, 1), TQ_S_OK);  // too long
    EXPECT_TRUE(store->Root()->ReadString(product + "\\4.0\\Principal\\DB0", "Text", &text));
    EXPECT_EQ(text, "seven");
  }
  {
    EZgds p(ctx.get(), EZGDS_PRODUCT);
    char host[32];
    TQULONG size = sizeof host;
    EXPECT_EQ(p.GetStringValue("GDS\\Backends\\LDAP\\b\\0", "Host", host, &size, 0), TQ_S_OK);
    EXPECT_STREQ(host, "127.0.0.1");
    EZgds c(ctx.get(), EZGDS_CCS0);
    size = sizeof host;
    EXPECT_EQ(c.GetStringValue("X", "Name", host, &size, 0), TQ_S_OK);
    EXPECT_STREQ(host, "ccs");
    EZgds none(nullptr, EZGDS_VERSION);
    TQULONG n = 0;
    EXPECT_EQ(none.GetLongValue("X", "Y", &n, 0), TQ_E_FAIL);
    EXPECT_EQ(none.GetLocalRoot(), nullptr);
  }
  ctx->Clear();
}

}  // namespace
