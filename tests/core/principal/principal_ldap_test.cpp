// Principals held in the test directory server: users, groups, membership,
// password binds and enumerations of a domain whose "Repository" is 1,
// through the store's LDAP backend.
#define LDAP_DEPRECATED 1
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/gds/ldap/ldapbackend.h"
#include "ldapdomain.h"
#include "ldaptestpeer.h"
#include "securityenv.h"
#include "tqbuffer.h"
#include "tqcipher.h"
#include "tqiids.h"
#include "tqstatus.h"
#include "turkishlocale.h"
#include "tqlockguard.h"

namespace {

using tqtest::NameOf;
using tqtest::Query;
using tqtest::SecurityEnv;

// Fills a directory with three users and two groups and sets up two domains over it: LDOM, which
// finds the groups, and LNOGROUP, whose backend looks for groups in an empty unit. The helpers
// that return raw pointers hand over a reference, which the tests put into a TQComPtr.
class DirectoryPrincipals : public tqtest::DirectoryDomain {
 protected:
  DirectoryPrincipals() : DirectoryDomain("PrincTest") {}

  void SetUp() override {
    DirectoryDomain::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the directory is used.
    if (HasFatalFailure()) return;
    AddUnit("ou=Empty," + Base(), "Empty");
    for (const char* u : {"alice", "bob", "carol"}) AddUser(u, std::string(u) + "-pw");
    // Mixes "uid=" and "UID=" on purpose to test that the attribute type is compared without
    // regard to case. The group "other" names carol by cn=, which does not count as a membership.
    AddGroup("staff", {"uid=alice," + People(), "UID=bob," + People()});
    AddGroup("other", {"cn=carol," + People()});

    // The store: the backend and two directory domains.
    for (const char* backend : {"princdir", "nogroups"}) {
      // Both backends differ only in where they look for groups, which is what makes LNOGROUP fail
      // its enumerations.
      AddBackend(backend, std::strcmp(backend, "princdir") == 0 ? Groups() : "ou=Empty," + Base());
      // The list mixes comma, space and semicolon as separators. The association test asks for
      // carLicense and roomNumber, names from either side of the comma, and expects neither.
      ASSERT_TRUE(
          env_.SetString(BackendKey(backend) + "\\0", "SecretAttributes", "carLicense, roomNumber;x-any", true));
    }
    AddDomain("LDOM", "princdir");
    AddDomain("LNOGROUP", "nogroups");
  }

  // Hides the base version and adds the attributes. carLicense and roomNumber really have values,
  // such as "alice-car", so getting nothing for them is a refusal and not an empty entry.
  void AddUser(const std::string& uid, const std::string& password) {
    DirectoryDomain::AddUser(
        uid, password,
        {{"mail", {uid + "@example.test"}}, {"carLicense", {uid + "-car"}}, {"roomNumber", {uid + "-room"}}});
  }

  // The caller owns the returned reference. A failure is recorded without ending the test, and the
  // result may then be null.
  ITQPrincipalGroup* Root(const char* domain = "LDOM") {
    ITQPrincipalGroup* g = nullptr;
    EXPECT_EQ(env_.Principals()->GetPrincipalGroup(domain, &g), TQ_S_OK);
    return g;
  }
  // Checks the status against the expected one and hands the reference to the caller, or null if
  // there is no such principal. The group is released before returning, so the principal has to
  // work without it.
  ITQPrincipal* Get(const char* name, TQSTATUS expect = TQ_S_OK, const char* domain = "LDOM") {
    TQComPtr<ITQPrincipalGroup> root(Root(domain));
    TQComPtr<ITQPrincipal> p;
    EXPECT_EQ(root->GetPrincipal(name, 0, p.put()), expect) << name;
    root.reset();
    return p.detach();
  }
  // A principal of a domain read from its marshalled form.
  ITQPrincipal* Named(const char* domain, const char* name) {
    // Builds a principal with any domain and name, whether or not the directory knows it. That
    // lets the membership test pass wildcards and DN fragments that GetPrincipal would refuse.
    TQComPtr<ITQPrincipal> p;
    EXPECT_EQ(env_.Factory()->CreatePrincipal(domain, 1, 0, p.put()), TQ_S_OK);
    std::vector<unsigned char> form = {0x11, 0xAB, 0xCA, 0xBC, 0, 1, 0, 0, 0, 0, 0, 1};
    // The +1 copies the terminating NUL, here and for the name below; in this form it is what ends
    // each string.
    form.insert(form.end(), domain, domain + std::strlen(domain) + 1);
    form.insert(form.end(), {0, 0, 0, 1});
    form.insert(form.end(), name, name + std::strlen(name) + 1);
    TQComPtr<ITQMarshal> m = p.TryAs<ITQMarshal>();
    EXPECT_EQ(m->Unmarshal(form.data(), static_cast<TQULONG>(form.size())), TQ_S_OK);
    m.reset();
    return p.detach();
  }
  // The authenticator always comes from alice's principal, and the user argument decides whose
  // password is checked. This way names that are not in the directory reach Authenticate too.
  TQSTATUS Bind(const char* user, const char* password, const char* domain = "LDOM") {
    TQComPtr<ITQPrincipal> p;
    TQComPtr<ITQPrincipalGroup> root(Root(domain));
    TQSTATUS st = root->GetPrincipal("alice", 0, p.put());
    root.reset();
    if (st != TQ_S_OK) return st;
    TQComPtr<ITQAuthenticator> au = p.TryAs<ITQAuthenticator>();
    p.reset();
    if (!au) return TQ_E_NOIFACE_ALT;
    // A null password is passed on as null with length 0, so PasswordBinds can test it apart from
    // the empty string.
    st = au->Authenticate(domain, 0, 0, user, reinterpret_cast<unsigned char*>(const_cast<char*>(password)),
                          password != nullptr ? static_cast<TQULONG>(std::strlen(password)) : 0, nullptr);
    return st;
  }
  // Gives an empty list both when the enumeration fails and when it has no entries; pass status to
  // tell the two apart.
  std::vector<std::string> Names(ITQPrincipalGroup* g, TQULONG flags, TQSTATUS* status = nullptr) {
    std::vector<std::string> out;
    TQComPtr<ITQEnumObject> e;
    TQSTATUS st = g->EnumPrincipals(nullptr, flags, 0, e.put());
    if (status != nullptr) *status = st;
    if (st != TQ_S_OK || e.get() == nullptr) return out;
    TQComPtr<ITQObject> o;
    while (e->EnumNext(o.put()) == TQ_S_OK && o.get() != nullptr) {
      TQComPtr<ITQPrincipal> p = o.TryAs<ITQPrincipal>();
      out.push_back(NameOf(p.get()));
      p.reset();
      // Emptied before put() receives the next object in the following round.
      o.reset();
    }
    return out;
  }
};

TEST_F(DirectoryPrincipals, UsersGroupsAndMembership) {
  TQComPtr<ITQPrincipal> alice(Get("alice"));
  ASSERT_NE(alice.get(), nullptr);
  TQComPtr<ITQPrincipalUser> pu = alice.TryAs<ITQPrincipalUser>();
  ASSERT_NE(pu.get(), nullptr);
  // Principals from the directory cannot be changed through these interfaces. The same refusal is
  // expected below for SetAssocData, AddPrincipal and RemovePrincipal.
  EXPECT_EQ(pu->SetAuthData(0, 0, "x"), TQ_E_FAIL);
  pu.reset();
  // Attributes come from the user's entry.
  TQComPtr<ITQAssoc> assoc = alice.TryAs<ITQAssoc>();
  TQComPtr<ITQObject> o;
  ASSERT_EQ(assoc->GetAssocData("mail", 0, o.put()), TQ_S_OK);
  TQComPtr<ITQBuffer> mail = o.TryAs<ITQBuffer>();
  ASSERT_NE(mail.get(), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(mail->GetAddress()), "alice@example.test");
  mail.reset();
  o.reset();
  EXPECT_EQ(assoc->SetAssocData("Descrip", "string", 0, nullptr), TQ_E_FAIL);
  assoc.reset();
  alice.reset();

  TQComPtr<ITQPrincipal> staffP(Get("staff"));
  ASSERT_NE(staffP.get(), nullptr);
  TQComPtr<ITQPrincipalGroup> staff = staffP.TryAs<ITQPrincipalGroup>();
  staffP.reset();
  ASSERT_NE(staff.get(), nullptr);
  // For a name that is not found the result must be null as well as the status a failure.
  EXPECT_EQ(Get("nobody", TQ_E_FAIL), nullptr);
  TQComPtr<ITQPrincipal> viaGroup;
  ASSERT_EQ(staff->GetPrincipal("carol", 0, viaGroup.put()), TQ_S_OK);  // asks the root
  viaGroup.reset();
  EXPECT_EQ(staff->AddPrincipal(0, nullptr), TQ_E_FAIL);
  EXPECT_EQ(staff->RemovePrincipal("alice", 0), TQ_E_FAIL);

  // Members named by uid= (any case of the type and value); cn= names nobody.
  struct Case {
    const char* domain;
    const char* name;
    bool member;
  };
  // Domain and name compare without regard to case, and a known name from another domain is no
  // member. The last cases would match if they reached a search filter unescaped: "*" matches any
  // value, and "\6c" is the filter escape for "l", which would turn "a\6cice" into alice.
  const Case cases[] = {Case{"LDOM", "alice", true},
                        Case{"LDOM", "bob", true},
                        Case{"ldom", "ALICE", true},
                        Case{"LDOM", "BOB", true},
                        Case{"LDOM", "carol", false},
                        Case{"Other", "alice", false},
                        Case{"LDOM", "*", false},
                        Case{"LDOM", "al*", false},
                        Case{"LDOM", "alice)(uid=*", false},
                        Case{"LDOM", "alice,ou=People", false},
                        Case{"LDOM", "a\\6cice", false}};
  auto membership = [&](const char* where) {
    for (const Case& c : cases) {
      TQComPtr<ITQPrincipal> p(Named(c.domain, c.name));
      // Starts as 9, so a call that leaves the result unwritten fails for members and non-members
      // alike.
      char result = 9;
      TQSTATUS st = staff->HasPrincipal(0, p.get(), &result);
      EXPECT_EQ(result, c.member ? 1 : 0) << where << ": " << c.domain << "\\" << c.name;
      EXPECT_EQ(st, c.member ? TQ_S_OK : TQ_E_FAIL) << where << ": " << c.domain << "\\" << c.name;
    }
  };
  membership("C locale");
  {
    // The same answers under a locale that folds "I" otherwise ("UID=bob",
    // "ALICE").
    tqtest::TurkishLocale turkish;
    // Turkish rules do not pair "I" with "i", so a comparison that follows the locale would no
    // longer match "UID" with "uid" or "ALICE" with "alice".
    EXPECT_TRUE(turkish.ok()) << "no tr_TR.UTF-8 locale: scripts/setup.sh test generates it";
    membership("tr_TR.UTF-8");
  }
  TQComPtr<ITQPrincipalGroup> other;
  {
    TQComPtr<ITQPrincipal> op(Get("other"));
    other = op.TryAs<ITQPrincipalGroup>();
  }
  TQComPtr<ITQPrincipal> carol(Named("LDOM", "carol"));
  char result = 9;
  // carol is listed in this very group, but by cn=, and so is not a member.
  EXPECT_EQ(other->HasPrincipal(0, carol.get(), &result), TQ_E_FAIL);
  EXPECT_EQ(result, 0);
  carol.reset();
  other.reset();

  // Names that are filter or DN syntax match nothing.
  for (const char* name :
       {"*", "al*", "(uid=alice)", "alice)(uid=*", "a\\2a", "alice,ou=x", "alice+cn=x", "uid=alice"}) {
    // Without escaping, "*" or "al*" would find a user through the search filter, and "alice,ou=x"
    // would change the shape of a DN.
    EXPECT_EQ(Get(name, TQ_E_FAIL), nullptr) << name;
  }

  // A change made in the directory is seen by the next lookup.
  EXPECT_EQ(Get("dave", TQ_E_FAIL), nullptr);
  AddUser("dave", "dave-pw");
  TQComPtr<ITQPrincipal> dave(Get("dave"));
  ASSERT_NE(dave.get(), nullptr);
  // dave exists now but is in no group yet. This makes the change of the answer further down the
  // effect of the directory update alone.
  EXPECT_EQ(staff->HasPrincipal(0, dave.get(), &result), TQ_E_FAIL);
  // LDAPMod takes a null-terminated array of values. The first slot is only a placeholder until
  // daveDN exists, and that string has to live until the modify call is done.
  char* vals[] = {const_cast<char*>(""), nullptr};
  std::string daveDN = "uid=dave," + People();
  vals[0] = const_cast<char*>(daveDN.c_str());
  LDAPMod mod{LDAP_MOD_ADD, const_cast<char*>("uniqueMember"), {vals}};
  LDAPMod* mods[] = {&mod, nullptr};
  ASSERT_EQ(ldap_modify_ext_s(ld_, ("cn=staff," + Groups()).c_str(), mods, nullptr, nullptr), LDAP_SUCCESS);
  // Asked on the same staff object as before the change, so the group must not keep an earlier
  // answer.
  EXPECT_EQ(staff->HasPrincipal(0, dave.get(), &result), TQ_S_OK);
  EXPECT_EQ(result, 1);
}

// The directory is searched with the backend's privileged bind: a user's
// associations hand out no password attribute, whatever its spelling, nor
// the attributes the backend names as secrets.
TEST_F(DirectoryPrincipals, AssociationsNeverServePasswordAttributes) {
  TQComPtr<ITQPrincipal> alice(Get("alice"));
  ASSERT_NE(alice.get(), nullptr);
  TQComPtr<ITQAssoc> assoc = alice.TryAs<ITQAssoc>();
  alice.reset();
  // A refused attribute gives TQ_S_OK and no object, not an error, so the status alone does not
  // show the refusal.
  auto value = [&](const char* name) -> std::string {
    TQComPtr<ITQObject> o;
    EXPECT_EQ(assoc->GetAssocData(name, 0, o.put()), TQ_S_OK) << name;
    if (!o) return "<none>";
    TQComPtr<ITQBuffer> b = o.TryAs<ITQBuffer>();
    o.reset();
    std::string v = b.get() != nullptr ? reinterpret_cast<char*>(b->GetAddress()) : "<not a buffer>";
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
  // The hash must not get out through the log either; its text would show the scheme name.
  EXPECT_EQ(log.find("PBKDF2"), std::string::npos) << log;
  // Other attributes still come back.
  EXPECT_EQ(value("mail"), "alice@example.test");
  EXPECT_EQ(value("CN"), "alice");
}

TEST_F(DirectoryPrincipals, PasswordBinds) {
  EXPECT_EQ(Bind("alice", "alice-pw"), TQ_S_OK);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Bind("alice", "bob-pw"), TQ_E_FAIL);
  // In LDAP a simple bind with a DN but no password is an unauthenticated bind, which a server may
  // answer with success. Neither an empty nor a null password may therefore count as a login.
  EXPECT_EQ(Bind("alice", ""), TQ_E_FAIL);
  EXPECT_EQ(Bind("alice", nullptr), TQ_E_FAIL);
  EXPECT_EQ(Bind("nobody", "alice-pw"), TQ_E_FAIL);
  EXPECT_EQ(Bind("*", "alice-pw"), TQ_E_FAIL);
  // Put unescaped into a DN, this name would only add another ou=People below alice's entry name.
  // It has to be treated as one odd user name.
  EXPECT_EQ(Bind("alice,ou=People", "alice-pw"), TQ_E_FAIL);
  std::string log = testing::internal::GetCapturedStdout();
  // The refusal is logged with user and domain, while the checks below make sure that neither
  // password tried appears.
  EXPECT_NE(log.find("refused the password of user \"alice\" in principal domain \"LDOM\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("alice-pw"), std::string::npos);
  EXPECT_EQ(log.find("bob-pw"), std::string::npos);
  // Bytes after a NUL within the length are not part of the password.
  TQComPtr<ITQPrincipal> p(Get("bob"));
  TQComPtr<ITQAuthenticator> au = p.TryAs<ITQAuthenticator>();
  unsigned char pw[] = "bob-pw\0tail";
  // The length passed is 11: six characters, the NUL and "tail". The bind succeeds because only
  // "bob-pw" is used. The domain may be null here.
  EXPECT_EQ(au->Authenticate(nullptr, 0, 0, "bob", pw, sizeof pw - 1, nullptr), TQ_S_OK);
  // Differs from the call above only in the second argument, which must be 0.
  EXPECT_EQ(au->Authenticate(nullptr, 1, 0, "bob", pw, sizeof pw - 1, nullptr), TQ_E_FAIL);
}

TEST_F(DirectoryPrincipals, Enumerations) {
  TQComPtr<ITQPrincipalGroup> root(Root());
  // On the root, flags 0 and 4 both list the groups, and 8 lists the users.
  EXPECT_EQ(Names(root.get(), 0), (std::vector<std::string>{"staff", "other"}));
  EXPECT_EQ(Names(root.get(), 4), (std::vector<std::string>{"staff", "other"}));
  EXPECT_EQ(Names(root.get(), 8), (std::vector<std::string>{"alice", "bob", "carol"}));
  TQComPtr<ITQEnumObject> e;
  // A name as the first argument is refused instead of being ignored.
  EXPECT_EQ(root->EnumPrincipals("x", 0, 0, e.put()), TQ_E_FAIL);
  ASSERT_EQ(env_.Principals()->EnumPrincipalGroups("LDOM", 0, 0, e.put()), TQ_S_OK);
  TQULONG n = 0;
  e->EnumCount(&n);
  EXPECT_EQ(n, 2u);
  e.reset();
  TQComPtr<ITQPrincipal> sp(Get("staff"));
  TQComPtr<ITQPrincipalGroup> staff = sp.TryAs<ITQPrincipalGroup>();
  sp.reset();
  // On a group, flag 8 lists its members, again only those named by uid=.
  EXPECT_EQ(Names(staff.get(), 8), (std::vector<std::string>{"alice", "bob"}));
  staff.reset();
  root.reset();

  // A directory without groups fails instead of giving an empty list.
  TQComPtr<ITQPrincipalGroup> bare(Root("LNOGROUP"));
  TQSTATUS st = 0;
  EXPECT_TRUE(Names(bare.get(), 4, &st).empty());
  // The list is empty either way, so the status is what tells a failure from a domain that simply
  // has no groups.
  EXPECT_EQ(st, TQ_E_FAIL);
  bare.reset();
  testing::internal::CaptureStdout();
  EXPECT_EQ(env_.Principals()->EnumPrincipalGroups("LNOGROUP", 0, 0, e.put()), TQ_E_FAIL);
  testing::internal::GetCapturedStdout();
}

// Four threads look up principals and ask for memberships at the same time, over one domain and
// one shared staff object. A reply that reached the wrong thread would change the counts.
TEST_F(DirectoryPrincipals, ThreadsShareTheDomainConnection) {
  TQComPtr<ITQPrincipal> sp(Get("staff"));
  TQComPtr<ITQPrincipalGroup> staff = sp.TryAs<ITQPrincipalGroup>();
  sp.reset();
  ASSERT_NE(staff.get(), nullptr);
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        TQComPtr<ITQPrincipal> p(Get(i % 2 == 0 ? "alice" : "carol"));
        if (!p) continue;
        char result = 0;
        staff->HasPrincipal(0, p.get(), &result);
        // Each thread adds only to its own element, so no lock is needed; the sums are read after
        // the joins.
        found[t] += result;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Of 20 rounds the 10 even ones ask for alice, a member, and the 10 odd ones for carol, who adds
  // 0. A failed lookup is skipped and leaves the sum short of 10.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(found[t], 10) << t;
}

// A relay on 127.0.0.1 to the directory server whose connections the test
// can cut at once, as a server that restarts would.
class Relay {
 public:
  // Binds to port 0, so the system picks a free port, which getsockname then reads back. If a step
  // fails, port_ stays 0 and no thread is started, which is how the test and Ask recognise a relay
  // that does not run.
  Relay() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ::pipe(wake_) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    // Stops the thread before the descriptors are closed, since Run still polls them.
    Ask(&stop_);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  int port() const { return port_; }
  // Closes both ends of every relayed connection before returning.
  void Cut() { Ask(&cut_); }

 private:
  // Sets a flag, wakes the poll in Run through the pipe and waits until Run has cleared the flag.
  // mu_ is held from setting the flag to the wait, so Run cannot clear it and notify before this
  // thread is waiting.
  void Ask(bool* what) {
    std::unique_lock<std::mutex> hold(mu_);
    if (port_ == 0) return;
    *what = true;
    char c = 0;
    if (write(wake_[1], &c, 1) != 1) return;
    done_.wait(hold, [&] { return !*what; });
  }
  // The relay's only thread. It alone touches the list of pairs, so that needs no lock; only the
  // two flags are shared with Ask.
  void Run() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    auto closeAll = [&] {
      for (auto& p : pairs) close(p.first), close(p.second);
      pairs.clear();
    };
    for (;;) {
      // Slot 0 is the listener and slot 1 the wake pipe. Pair i follows at 2+2i for the client and
      // 3+2i for the server, so pair 1 has slots 4 and 5. The loop below relies on this order.
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& p : pairs) fds.push_back({p.first, POLLIN, 0}), fds.push_back({p.second, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents != 0) {
        char c;
        if (read(wake_[0], &c, 1) != 1) continue;
        std::lock_guard<std::mutex> hold(mu_);
        closeAll();
        // Copied before the flags are cleared, because the clearing is what lets the waiting Ask
        // return.
        bool stop = stop_;
        cut_ = stop_ = false;
        done_.notify_all();
        if (stop) return;
        continue;
      }
      // A pair accepted in this round has no slot in fds yet. This count keeps the loop below from
      // reading past the end of fds for it.
      const std::size_t polled = pairs.size();
      if (fds[0].revents != 0) {
        int c = accept(listen_, nullptr, nullptr);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(DsPort()));
        if (c >= 0 && s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.emplace_back(c, s);
        } else {
          if (c >= 0) close(c);
          if (s >= 0) close(s);
        }
      }
      std::vector<std::pair<int, int>> open;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        bool ok = true;
        // New pairs are kept as they are and polled from the next round on.
        if (i >= polled) {
          open.push_back(pairs[i]);
          continue;
        }
        for (int side = 0; side < 2 && ok; ++side) {
          // Any event counts, not only POLLIN, so a hang-up or an error leads to the read below,
          // which then ends the pair.
          if (fds[2 + 2 * i + side].revents == 0) continue;
          int from = side == 0 ? pairs[i].first : pairs[i].second,
              to = side == 0 ? pairs[i].second : pairs[i].first;
          char buf[16384];
          ssize_t got = read(from, buf, sizeof buf);
          // An end of stream, a read error or a short send closes the pair. MSG_NOSIGNAL turns
          // writing to a closed peer into an error instead of a SIGPIPE that would end the
          // process.
          ok = got > 0 && send(to, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
        }
        if (ok) {
          open.push_back(pairs[i]);
        } else {
          close(pairs[i].first);
          close(pairs[i].second);
        }
      }
      pairs.swap(open);
    }
  }

  // The descriptors start at -1, so the destructor closes only those that were opened.
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable done_;
  // Guarded by mu_. Ask sets one of them, and Run clears both once the connections are closed.
  bool cut_ = false, stop_ = false;
  std::thread thread_;
};

// Replies are read through a read-ahead layer on top of the backend's
// connection, and again after the server dropped the connection and the
// backend opened a new one; the answers stay the same throughout.
TEST_F(DirectoryPrincipals, ReadAheadOnTheBackendConnection) {
  Relay relay;
  ASSERT_NE(relay.port(), 0);
  AddBackend("relaydir", Groups());
  // The backend serves the same groups as princdir, but its port is the relay's, so its
  // connections can be cut without stopping the directory server.
  ASSERT_TRUE(env_.SetDword(BackendKey("relaydir") + "\\0", "Port", static_cast<unsigned>(relay.port()), true));
  AddDomain("LRELAY", "relaydir");

  TQComPtr<ITQPrincipalGroup> staff;
  {
    TQComPtr<ITQPrincipal> sp(Get("staff", TQ_S_OK, "LRELAY"));
    staff = sp.TryAs<ITQPrincipalGroup>();
  }
  ASSERT_NE(staff.get(), nullptr);
  // Asks for two members, a user who is no member and an unknown name. It runs before the cut and
  // twice after it and must give the same answers. An ASSERT in here leaves only the lambda.
  auto lookups = [&](const char* where) {
    for (const char* name : {"alice", "carol", "bob"}) {
      TQComPtr<ITQPrincipal> p(Get(name, TQ_S_OK, "LRELAY"));
      ASSERT_NE(p.get(), nullptr) << where << ": " << name;
      char result = 9;
      staff->HasPrincipal(0, p.get(), &result);
      EXPECT_EQ(result, std::strcmp(name, "carol") == 0 ? 0 : 1) << where << ": " << name;
    }
    TQComPtr<ITQPrincipal> nobody(Get("nobody", TQ_E_FAIL, "LRELAY"));
    EXPECT_EQ(nobody.get(), nullptr) << where;
  };
  lookups("first");

  TQComPtr<LDAPBackEnd> backend(LDAPBackEnd::findInList("relaydir"));
  ASSERT_NE(backend.get(), nullptr);
  LDAPServer* server = backend->servers();
  ASSERT_NE(server, nullptr);
  // The layer on top of the connection answers a request for a larger
  // read-ahead buffer by growing its own (1); the transport ignores it (0).
  ber_len_t probe = 1 << 16;
  auto readAheadOnTop = [&] {
    // Held because the searches use the same connection through m_ld.
    TQLockGuard hold(backend->m_lock);
    Sockbuf* sb = nullptr;
    if (server->m_ld == nullptr || ldap_get_option(server->m_ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS)
      return false;
    // Doubled on each call so that the request exceeds the one before: 131072 bytes the first
    // time, 262144 the second. A repeated size would not make the layer grow and would look as if
    // it were missing.
    probe <<= 1;
    return ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_READAHEAD, &probe) == 1;
  };
  EXPECT_TRUE(readAheadOnTop());

  // The server drops the connection: the next search finds it closed and
  // marks the server down.
  relay.Cut();
  testing::internal::CaptureStdout();
  // Writing to the connection that was cut can raise SIGPIPE, which by default ends the process.
  // The former handler is put back after the lookups.
  auto* pipe = std::signal(SIGPIPE, SIG_IGN);
  // The search that runs into the closed connection fails and is not repeated on a new one, so one
  // lookup is lost.
  TQComPtr<ITQPrincipal> lost(Get("alice", TQ_E_FAIL, "LRELAY"));
  EXPECT_EQ(lost.get(), nullptr);
  lost.reset();
  {
    // Probe the server on the next search rather than after the quiet time.
    TQLockGuard hold(backend->m_lock);
    EXPECT_EQ(server->m_up, 0);
    server->m_downSince = 0;
  }
  lookups("reconnected");
  lookups("after the reconnection");
  std::signal(SIGPIPE, pipe);
  std::string log = testing::internal::GetCapturedStdout();
  // The reconnect gives a new connection, and the layer has to be put on top of that one again.
  EXPECT_TRUE(readAheadOnTop()) << log;
  staff.reset();
}

// The domain says that it lives in a directory but names no backend. Getting its group still
// succeeds, and the failure shows only at the first lookup, with a message in the log.
TEST_F(DirectoryPrincipals, DomainWithoutBackend) {
  ASSERT_TRUE(env_.SetDword("Principal\\LNONE", "Repository", 1));
  testing::internal::CaptureStdout();
  TQComPtr<ITQPrincipalGroup> g(Root("LNONE"));
  ITQPrincipal* p = nullptr;
  EXPECT_EQ(g->GetPrincipal("alice", 0, &p), TQ_E_FAIL);
  EXPECT_EQ(p, nullptr);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("No directory connection"), std::string::npos) << log;
}

}  // namespace
