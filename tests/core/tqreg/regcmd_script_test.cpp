// regcmd's script mode run as a user would: record sources, class
// registrations, users, groups, ACLs and NLS settings, read back through a
// context bootstrapped over the same root.
#include <cstring>

#include "core/nls/nlsenv.h"
#include "regtest.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqctxsvc.h"
#include "tqhelpers.h"
#include "tqiids.h"
#include "tqsecurity.h"

using regtest::Msg;
using regtest::Preamble;

namespace {

// Lower-case digits with no prefix or padding, the form in which a status appears inside a tool
// message: 0x80240002 gives "80240002". Eight digits and the terminator fit the buffer.
std::string Hex(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// Lower case and with braces, because it also serves as the ClassDef key and the ACL name looked
// up later. The script passes the 36 characters between the braces.
const char kId[] = "{0123abcd-4567-89ef-abcd-0123456789ab}";

// A context over a tool root with the security modules loaded, the
// authenticator among them.
class Ctx {
 public:
  // Nothing here stops on failure: a step that fails leaves its pointer empty. Tests must
  // therefore check Ok() before calling anything that goes through root_.
  explicit Ctx(tqtest::ToolRoot& root) {
    root.Root().Use();
    // Keeps bootstrap output out of the test log. Googletest allows one stdout capture at a time,
    // so this one has to end before Login() starts its own.
    testing::internal::CaptureStdout();
    TQContextInit("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", nullptr,
                  tqtest::LibPath("binder").c_str(), &CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic,
                  &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic, ctx_.put());
    // Load results are not checked here. A module that did not load shows up later, for example as
    // "?" from Permit().
    for (const GUID* c : {&CLSID_PrincipalModule, &CLSID_TQModuleACL_Basic, &CLSID_ACLDomainMgr,
                          &CLSID_ACLDomainForGeneral, &CLSID_ACLDomainForLogic}) {
      TQComPtr<ITQObject> m;
      if (ctx_.get()) TQContextLoadModule(ctx_.get(), *c, 0, 0, m.put());
    }
    TQComPtr<ITQObject> au;
    // auth_ stays set only if the module loads, yields an object and that object has the
    // interface. Otherwise it is empty and Login() answers "?".
    if (ctx_.get() != nullptr &&
        TQContextLoadModule(ctx_.get(), CLSID_AuthenticatorModule, 0, 0, au.put()) == TQ_S_OK &&
        au.get() != nullptr && au->QueryInterface(IID_ITQAuthenticator, auth_.put_void()) != TQ_S_OK)
      auth_.reset();
    au.reset();
    testing::internal::GetCapturedStdout();
    if (ctx_.get()) TQContextGet(ctx_.get(), "IID_ITQModulePrincipal", mod_.put());
    // The group fetched without a name is the one Principal() searches, which is why Ok() tests
    // this pointer.
    if (mod_) mod_->GetPrincipalGroup(nullptr, root_.put());
  }
  // Interfaces obtained through the context are released before the context itself.
  ~Ctx() {
    auth_.reset();
    root_.reset();
    mod_.reset();
    ctx_.reset();
  }
  bool Ok() const { return root_.get() != nullptr; }
  ITQContext* Context() const { return ctx_.get(); }
  // Logs the user in through the authenticator: its status; "?" without one.
  std::string Login(const char* user, std::string password) {
    // The password is taken by value because Authenticate() wants a non-const buffer; its length
    // is passed separately. "ok" needs both a success status and a credential, so success without
    // a credential comes back as "0".
    if (!auth_) return "?";
    TQComPtr<ITQCred> cred;
    testing::internal::CaptureStdout();
    TQSTATUS st = auth_->Authenticate(nullptr, 0, 0, user, reinterpret_cast<unsigned char*>(password.data()),
                                      static_cast<TQULONG>(password.size()), cred.put());
    testing::internal::GetCapturedStdout();
    return st == TQ_S_OK && cred.get() != nullptr ? "ok" : Hex(st);
  }
  // The caller owns the returned reference and must put it in a TQComPtr. Null means that the
  // lookup failed.
  ITQPrincipal* Principal(const char* name) {
    TQComPtr<ITQPrincipal> p;
    if (root_->GetPrincipal(name, 0, p.put()) != TQ_S_OK) return nullptr;
    return p.detach();
  }
  // "G" granted, "R" revoked, "-" neither, "?" no ACL or no principal.
  std::string Permit(const char* domain, const char* acl, const char* who, const char* perm) {
    TQComPtr<ITQACLDomainMgr> mgr;
    TQComPtr<ITQACLDomain> dom;
    TQComPtr<ITQACL> a;
    // Stays "?" unless each step of the chain succeeds: principal, manager, domain, ACL and then
    // the query itself.
    std::string out = "?";
    TQComPtr<ITQPrincipal> p(Principal(who));
    if (p && TQContextGet(ctx_.get(), "IID_ITQACLDomainMgr", mgr.put()) == TQ_S_OK &&
        mgr->GetACLDomain(domain, 0, dom.put()) == TQ_S_OK && dom->GetACL(acl, 0, a.put()) == TQ_S_OK && a) {
      // Starts at a value that is neither 0 nor 1, so a query that succeeds without setting it
      // reads "R99" and cannot pass for a grant.
      TQULONG r = 99;
      if (a->IsPermitted(p.get(), perm, &r) == TQ_S_OK)
        out = r == 1 ? "G" : r == 0 ? "-" : "R" + std::to_string(r);
    }
    return out;
  }
  // An unknown name or a principal that is not a group also gives false, so a false result is
  // telling only for names known to exist.
  bool Member(const char* group, const char* user) {
    TQComPtr<ITQPrincipal> g(Principal(group));
    TQComPtr<ITQPrincipal> u(Principal(user));
    TQComPtr<ITQPrincipalGroup> pg;
    char in = 0;
    if (g && u && g.As(pg) == TQ_S_OK) pg->HasPrincipal(0, u.get(), &in);
    return in != 0;
  }
  std::string AuthData(const char* user) {
    TQComPtr<ITQPrincipal> p(Principal(user));
    TQComPtr<ITQPrincipalUser> u;
    // Starts empty, so an unknown user or a principal that is not a user gives an empty string.
    char buf[512] = "";
    if (p.get() != nullptr && p->QueryInterface(IID_ITQPrincipalUser, u.put_void()) == TQ_S_OK)
      u->GetAuthData(0, 0, buf, sizeof buf);
    u.reset();
    return buf;
  }

 private:
  TQComPtr<ITQContext> ctx_;
  TQComPtr<ITQModulePrincipal> mod_;
  TQComPtr<ITQPrincipalGroup> root_;
  TQComPtr<ITQAuthenticator> auth_;
};

TEST(RegcmdScript, RecordSources) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  // One prompt for each of the four lines of a record. They are expected once, since the first
  // record is already empty; its second answer, "  | nothing", counts as empty because | starts a
  // comment.
  std::string prompts = Msg(0x80210004) + Msg(0x80210005) + Msg(0x80210006) + Msg(0x80210007);
  // Four empty answers end an interactive session.
  auto r = regtest::Run(root, {}, "\n  | nothing\n\n\nUserGroup never\n\n\n\n");
  EXPECT_EQ(r.out, Preamble() + Msg(0x80210001) + prompts);
  EXPECT_EQ(r.exit_code, 0);
  // Standard input with -q; a script file; command-line records.
  r = regtest::Run(root, {"-q"}, "UserGroup g1\n\n\n\nUserGroup g2\n\n\n");
  EXPECT_EQ(r.out, Preamble());
  EXPECT_EQ(r.exit_code, 0);
  // Three of the seven empty lines complete g3's record and the other four form an empty record,
  // which ends the script before "never" is read. The message names plain g3, without the comment.
  root.WriteFile("s.txt", "UserGroup g3 | comment\n\n\n\n\n\n\n\nUserGroup never\n\n\n\n");
  r = regtest::Run(root, {"s.txt"});
  EXPECT_EQ(r.out, Preamble() + Msg(0x80210001) + Msg(0x8021000b) + Msg(0x80210015, {"g3"}));
  EXPECT_EQ(r.exit_code, 0);
  // Three or four arguments make up one record, the fourth line being optional. A single argument
  // is a script file name.
  r = regtest::Run(root, {"UserGroup g4", "", ""});
  EXPECT_EQ(r.exit_code, 0);
  r = regtest::Run(root, {"-q", "UserGroup g5", "", "", ""});
  EXPECT_EQ(r.out, Preamble());
  EXPECT_EQ(r.exit_code, 0);
  // A record cut short by the end of the script is reported and fails the
  // script; empty lines after the last record are no record.
  struct Cut {
    // c1 is complete and is followed by two lines of a new record, hence "2". In c2 the unfinished
    // line without a newline still counts as one. c3 has two spare empty lines after its record,
    // which are ignored.
    std::string script;
    const char* lines;  // read of the cut record, or null
  } cuts[] = {
      {"UserGroup c1\n\n\n\nUserGroup never\n\n", "2"},
      {"UserGroup c2\n\n\n\nUserGroup never", "1"},
      {"UserGroup c3\n\n\n\n\n\n", nullptr},
      {"UserGroup c4\n\n\n", nullptr},  // line 4 may meet the end
  };
  for (const Cut& c : cuts) {
    r = regtest::Run(root, {"-q"}, c.script);
    EXPECT_EQ(r.out, Preamble() + (c.lines != nullptr ? Msg(0x80210052, {c.lines}) : "")) << c.script;
    EXPECT_EQ(r.exit_code, c.lines != nullptr ? 255 : 0) << c.script;
  }
  // -q with a file, and other field counts, are rejected.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-q", "s.txt"}, std::vector<std::string>{"a", "b"},
        std::vector<std::string>{"a", "b", "c", "d", "e"}}) {
    r = regtest::Run(root, args);
    EXPECT_NE(r.out.find(Msg(0x80210008)), std::string::npos) << args[0];
    EXPECT_EQ(r.exit_code, 255);
  }
  // Built after the last run, so that it sees what all of them stored. "never" stood after an
  // ending or in a cut record each time, and must not exist.
  Ctx ctx(root);
  ASSERT_TRUE(ctx.Ok());
  for (const char* g : {"g1", "g2", "g3", "g4", "g5", "c1", "c2", "c3", "c4", "never"}) {
    TQComPtr<ITQPrincipal> p(ctx.Principal(g));
    EXPECT_EQ(p.get() != nullptr, std::strcmp(g, "never") != 0) << g;
  }
}

TEST(RegcmdScript, SecurityRecords) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  // Alice's password contains a space and her group list has one after the semicolon. In the ACL
  // line alice has no permissions of her own listed, while bob gets READ and is denied WRITE by
  // the exclamation mark. The Module record carries its own ACL entry for bob.
  root.WriteFile("sec.txt", "UserGroup admins\n\n\n\n"
                            "UserGroup staff\n\n\n\n"
                            "User alice\nsecret one\nadmins; staff\n\n"
                            "User bob\npw2\n\n\n"
                            "ACL doc\nalice;bob,READ,!WRITE\n\n\n"
                            "Module M:libm.so:entry:type=c:enable=n\n" +
                                std::string(kId + 1, 36) + ":g1::acl=bob,RUN\nlib\\m.so\nfour\n");
  auto r = regtest::Run(root, {"-q", "sec.txt"});
  // The same script again, over records that already exist. Only this run's exit code is checked,
  // so registering twice has to succeed.
  r = regtest::Run(root, {"sec.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // A missing second group leaves the user in the first one.
  r = regtest::Run(root, {"-q", "User carol", "pw3", "admins;nogroup"});
  EXPECT_NE(r.out.find(Msg(0x80210018, {"nogroup"})), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 255);
  // An unknown principal stores no ACL; an empty password is refused.
  r = regtest::Run(root, {"-q", "ACL doc2", "nobody", ""});
  EXPECT_NE(r.out.find(Msg(0x8021000f, {"nobody"})), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 255);
  r = regtest::Run(root, {"-q", "User dave", "", ""});
  EXPECT_NE(r.out.find(Msg(0x80210016, {Hex(0x80240002)})), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 255);
  // A bad identifier.
  r = regtest::Run(root, {"-q", "Foo", "{0123abcd-4567-89ef-abcd-0123456789a\\}", "x"});
  EXPECT_EQ(r.out, Preamble() + Msg(0x8021000a, {"{0123abcd-4567-89ef-abcd-0123456789a\\}"}));
  EXPECT_EQ(r.exit_code, 255);

  Ctx ctx(root);
  ASSERT_TRUE(ctx.Ok());
  EXPECT_TRUE(ctx.Member("admins", "alice"));
  EXPECT_TRUE(ctx.Member("staff", "alice"));
  EXPECT_TRUE(ctx.Member("admins", "carol"));
  EXPECT_FALSE(ctx.Member("staff", "carol"));
  TQComPtr<ITQPrincipal> dave(ctx.Principal("dave"));
  EXPECT_EQ(dave.get(), nullptr);
  dave.reset();
  std::string hash = ctx.AuthData("alice");
  // "$6$" is the crypt prefix for SHA-512.
  EXPECT_EQ(hash.rfind("$6$", 0), 0u) << hash;
  char check[256];
  // Hashing again with the stored value as the salt must reproduce that value, which shows that
  // the password was kept whole, space included.
  ASSERT_NE(TQCrypt("secret one", hash.c_str(), check, sizeof check), nullptr);
  EXPECT_EQ(std::string(check), hash);
  // The users log in with their passwords, and only with them.
  EXPECT_EQ(ctx.Login("alice", "secret one"), "ok");
  EXPECT_EQ(ctx.Login("bob", "pw2"), "ok");
  // The first word alone must fail, as must bob's password.
  EXPECT_NE(ctx.Login("alice", "secret"), "ok");
  EXPECT_NE(ctx.Login("alice", "pw2"), "ok");
  EXPECT_EQ(ctx.Permit("orvane:acl,general", "doc", "alice", "EXECUTE"), "G");
  EXPECT_EQ(ctx.Permit("orvane:acl,general", "doc", "bob", "READ"), "G");
  // Either a revocation or no entry will do here; the READ check above has shown that bob and the
  // ACL are found.
  EXPECT_NE(ctx.Permit("orvane:acl,general", "doc", "bob", "WRITE"), "G");
  // Alice exists, so "?" here means that doc2 was not stored.
  EXPECT_EQ(ctx.Permit("orvane:acl,general", "doc2", "alice", "EXECUTE"), "?");
  // A Module record's ACL goes to the logic domain under the braced identifier, while ACL records
  // go to the general one.
  EXPECT_EQ(ctx.Permit("orvane:acl,logic", kId, "bob", "RUN"), "G");
  // The class registration itself.
  regtest::Store store(root);
  EXPECT_EQ(store.Get(std::string("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassDef\\") + kId, ""), "s:Module M");
}

// An application's NLS settings as the NLS module's preferences give them
// in a context bootstrapped over the root: "-" where a getter fails.
struct AppNls {
  // The platform charset is read from the NLS module, to compare with what a PlatformDefault entry
  // resolves to. It stays empty if the module cannot be reached.
  AppNls(Ctx& ctx, const char* app) : prefs(new TQAppNLSPreferences(ctx.Context(), app)) {
    TQComPtr<ITQModuleNLS> mod;
    char b[128] = "";
    if (TQContextGet(ctx.Context(), "IID_ITQModuleNLS", mod.put()) == TQ_S_OK && mod.get() != nullptr) {
      mod->GetPLXCharsetName(b, sizeof b);
      mod.reset();
    }
    platformCharset = b;
  }
  std::string Default() {
    char b[128];
    return prefs->GetDefaultLocale(b, sizeof b) == TQ_S_OK ? b : "-";
  }
  std::string Charset(const char* locale) {
    char b[128];
    return prefs->GetCharsetForLocale(locale, b, sizeof b) == TQ_S_OK ? b : "-";
  }
  // The number of supported locales, -1 when there is no list.
  int Locales() {
    TQComPtr<ITQValList> l;
    if (prefs->GetSupportedLocalesData(l.put()) != TQ_S_OK || l.get() == nullptr) return -1;
    TQULONG n = 0;
    l->Count(&n);
    l.reset();
    return static_cast<int>(n);
  }
  bool Grouping() { return prefs->IsLocaleBasedGroupingSeperator() != 0; }
  TQComPtr<TQAppNLSPreferences> prefs;
  std::string platformCharset;
};

TEST(RegcmdScript, NlsRecords) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  // The space is dropped from the name, so the settings are found under "myapp". ":1" turns
  // locale-based grouping on. The charset "a/b" is reported and its locale left out, which leaves
  // two of three, yet the script still succeeds.
  root.WriteFile("nls.txt", "NLS my app\nen_US:1\n(en_US,UTF-8),(fr_FR, PlatformDefault),(de_DE,a/b)\n\n"
                            "NLS other\nfr_FR\n(fr_FR,UTF-8)\n\n");
  auto r = regtest::Run(root, {"nls.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(Msg(0x80210020, {"a/b"})), std::string::npos) << r.out;
  {
    // The scope releases this context before the tool runs again, and the next check bootstraps a
    // new one.
    Ctx ctx(root);
    ASSERT_TRUE(ctx.Ok());
    AppNls app(ctx, "myapp");
    EXPECT_EQ(app.Default(), "en_US");
    EXPECT_TRUE(app.Grouping());
    EXPECT_EQ(app.Locales(), 2);
    EXPECT_EQ(app.Charset("en_US"), "UTF-8");
    // With an empty platform charset the comparison below would prove nothing.
    ASSERT_FALSE(app.platformCharset.empty());
    EXPECT_EQ(app.Charset("fr_FR"), app.platformCharset);
    EXPECT_EQ(app.Charset("de_DE"), "-");
    AppNls other(ctx, "other");
    EXPECT_EQ(other.Default(), "fr_FR");
    EXPECT_FALSE(other.Grouping());
    EXPECT_EQ(other.Charset("fr_FR"), "UTF-8");
    EXPECT_EQ(AppNls(ctx, "my app").Locales(), -1);
  }
  // Registered again: only the second set stays.
  r = regtest::Run(root, {"-q", "NLS myapp", "en_US:0", "(en_US,UTF-8)"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  {
    Ctx ctx(root);
    ASSERT_TRUE(ctx.Ok());
    AppNls app(ctx, "myapp");
    EXPECT_EQ(app.Locales(), 1);
    EXPECT_EQ(app.Charset("en_US"), "UTF-8");
    EXPECT_EQ(app.Charset("fr_FR"), "-");
    EXPECT_FALSE(app.Grouping());
  }
  // Failed checks write nothing.
  const std::vector<std::vector<std::string>> bad = {
      {"NLS a\\b", "en_US", "(en_US,UTF-8)"}, {"NLS x", "", "(en_US,UTF-8)"},   {"NLS x", "en_US", "en_US,UTF-8"},
      {"NLS x", "en_US", "(de_DE,UTF-8)"},    {"NLS x", "en_US", "(e1,UTF-8)"},
  };
  // Paired with the cases above by index: a backslash in the name, no default locale, a list
  // without parentheses, a default missing from the list, and the locale "e1". The last list lacks
  // en_US too, but the message expected is the one for "e1".
  const unsigned ids[] = {0x80210019, 0x8021001a, 0x8021001b, 0x8021001d, 0x8021001c};
  for (size_t i = 0; i < bad.size(); ++i) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), bad[i].begin(), bad[i].end());
    r = regtest::Run(root, args);
    EXPECT_NE(r.out.find(Msg(ids[i])), std::string::npos) << bad[i][0] << " " << r.out;
    EXPECT_EQ(r.exit_code, 255);
  }
  Ctx ctx(root);
  ASSERT_TRUE(ctx.Ok());
  EXPECT_EQ(AppNls(ctx, "x").Locales(), -1);
  // A backslash separates store keys, so "a" is checked as well as the full name.
  EXPECT_EQ(AppNls(ctx, "a").Locales(), -1);
  EXPECT_EQ(AppNls(ctx, "a\\b").Locales(), -1);
}

}  // namespace
