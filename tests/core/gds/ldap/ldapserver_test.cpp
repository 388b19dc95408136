// The backend against the throw-away directory server that the ldap fixture
// starts (tests/ldap/ds-start.sh): connecting, the four operations, fail-over,
// the cache load and the persistent-search thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/gds/ldap/ldapcache.h"
#include "fakes.h"
#include "ldaptestlog.h"
#include "ldaptestpeer.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqlockguard.h"
#include "tqstatus.h"

namespace {

std::atomic<int> g_pauses{0};

void testPause(unsigned) {
  ++g_pauses;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The connection facts the fixture wrote; none when it did not run.
bool LoadEnv() { return DsReady() && DsEnv().count("TQLDAP_PASSWORD") != 0; }
int Port() { return DsPort(); }
const char* BindDN() { return DsEnv()["TQLDAP_BINDDN"].c_str(); }
const char* Password() { return DsEnv()["TQLDAP_PASSWORD"].c_str(); }
std::string Suffix() { return DsSuffix(); }

// A loopback port nobody listens on.
int DeadPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool WaitFor(const std::function<bool()>& cond, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A plain connection of its own: another writer than the backend.
using Peer = DsPeer;

// Stops and starts the shared server (the tests of this file hold its lock).
void StopServer() {
  std::ifstream in(DsEnv()["TQLDAP_PIDFILE"]);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  ASSERT_TRUE(WaitFor([pid] { return kill(pid, 0) != 0; }, 30)) << "server did not stop";
}

void StartServer() {
  // The server keeps running after this process: it must hold none of our
  // descriptors (CTest waits for the output pipes to close).
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 4096; ++fd) close(fd);
    execl("/usr/sbin/ns-slapd", "ns-slapd", "-D", DsEnv()["TQLDAP_CONF"].c_str(), "-i",
          DsEnv()["TQLDAP_PIDFILE"].c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ns-slapd did not start";
  ASSERT_TRUE(WaitFor([] { return Peer().rc() == LDAP_SUCCESS; }, 30)) << "server did not return";
}

class Ldap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadEnv()) << "the directory server fixture did not run or failed: " << TQLDAP_SERVER_ENV
                           << " is missing";
    LDAPEnv::pause = testPause;
    g_pauses = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::string("cn=") + info->name() + "," + Suffix();
    peer_ = std::make_unique<Peer>();
    ASSERT_EQ(peer_->rc(), LDAP_SUCCESS) << "cannot bind to the test directory server";
    peer_->DeleteTree(root_);
    ASSERT_EQ(peer_->Add(root_), LDAP_SUCCESS);
  }
  void TearDown() override {
    if (peer_ != nullptr && peer_->rc() == LDAP_SUCCESS) peer_->DeleteTree(root_);
  }

  // A server of the fixture.  Its wait for each answer is long enough for a
  // loaded machine; the cases where the wait runs out give their own.
  LDAPServer* Live(int timeout = 60) { return new LDAPServer("127.0.0.1", Port(), BindDN(), Password(), timeout); }

  LdapLogCapture log_;
  std::unique_ptr<Peer> peer_;
  std::string root_;
};

TEST_F(Ldap, ConnectingReportsEachOutcome) {
  struct Case {
    const char* what;
    int port;
    const char* password;
    int up;
    int pauses;
    std::vector<std::string> lines;
  } cases[] = {
      {"good credentials",
       Port(),
       Password(),
       1,
       0,
       {"Connected to LDAP server on 127.0.0.1 port " + std::to_string(Port())}},
      {"bad password",
       Port(),
       "wrong-password",
       0,
       0,
       {"Could not connect to LDAP server on 127.0.0.1 port " + std::to_string(Port()) +
        " as user cn=Directory Manager: Invalid credentials"}},
  };
  int dead = DeadPort();
  Case down{"server down", dead, Password(), 0, 6, {}};
  for (int i = 0; i < 6; ++i) {
    down.lines.push_back("Could not connect to LDAP server on 127.0.0.1 port " + std::to_string(dead) +
                         "...retrying");
  }
  down.lines.push_back("Could not connect to LDAP server on 127.0.0.1 port " + std::to_string(dead) +
                       " as user cn=Directory Manager: Can't contact LDAP server");
  for (const Case& c : {cases[0], cases[1], down}) {
    SCOPED_TRACE(c.what);
    g_pauses = 0;
    ::testing::internal::CaptureStdout();
    auto* s = new LDAPServer("127.0.0.1", c.port, BindDN(), c.password, 5);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(s->m_up, c.up);
    EXPECT_EQ(g_pauses.load(), c.pauses);
    std::string want;
    for (auto& l : c.lines) want += l + "\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.find(Password()), std::string::npos);
    delete s;
  }
}

TEST_F(Ldap, BackendOperations) {
  TQComPtr<LDAPBackEnd> b(new LDAPBackEnd("ops", (" " + root_ + " ").c_str()));
  b->addServer(Live());
  TQLockGuard hold(b->m_lock);
  LDAP* ld = nullptr;
  std::string dn = "cn=k," + root_;
  std::string cn = "k";
  char* oc[] = {const_cast<char*>("hsValueItem"), nullptr};
  char* cnv[] = {cn.data(), nullptr};
  LDAPMod m1{LDAP_MOD_ADD, const_cast<char*>("objectClass"), {oc}};
  LDAPMod m2{LDAP_MOD_ADD, const_cast<char*>("cn"), {cnv}};
  LDAPMod* mods[] = {&m1, &m2, nullptr};
  EXPECT_EQ(b->add(ld, dn.c_str(), mods, nullptr, nullptr), 0);
  EXPECT_EQ(ld, b->servers()->m_ld);
  EXPECT_EQ(b->add(ld, dn.c_str(), mods, nullptr, nullptr), TQLDAP_ALREADY_EXISTS);

  char* desc[] = {const_cast<char*>("changed"), nullptr};
  LDAPMod m3{LDAP_MOD_REPLACE, const_cast<char*>("hsValueDescription"), {desc}};
  LDAPMod* mods2[] = {&m3, nullptr};
  EXPECT_EQ(b->modify(ld, dn.c_str(), mods2, nullptr, nullptr), 0);
  EXPECT_EQ(b->modify(ld, ("cn=none," + root_).c_str(), mods2, nullptr, nullptr), TQLDAP_NO_SUCH_OBJECT);

  LDAPMessage* res = nullptr;
  ld = nullptr;
  ASSERT_EQ(b->search(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", nullptr, 0, nullptr, nullptr, nullptr, 0,
                      &res),
            0);
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(ldap_count_entries(ld, res), 1);
  struct berval** v = ldap_get_values_len(ld, ldap_first_entry(ld, res), "hsValueDescription");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v[0]->bv_val, v[0]->bv_len), "changed");
  ldap_value_free_len(v);
  ldap_msgfree(res);

  // The server's own answer comes back, with its result chain.
  EXPECT_EQ(b->search(ld, ("cn=none," + root_).c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", nullptr, 0, nullptr,
                      nullptr, nullptr, 0, &res),
            TQLDAP_NO_SUCH_OBJECT);
  if (res != nullptr) ldap_msgfree(res);

  EXPECT_EQ(b->remove(ld, dn.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(b->remove(ld, dn.c_str(), nullptr, nullptr), TQLDAP_NO_SUCH_OBJECT);
  EXPECT_TRUE(log_.Ids().empty());
}

TEST_F(Ldap, SearchFailsOverAndProbesAfterTheQuietPeriod) {
  tqtest::TestClock clock;
  TQComPtr<LDAPBackEnd> b(new LDAPBackEnd("failover", root_.c_str()));
  ::testing::internal::CaptureStdout();
  b->addServer(new LDAPServer("127.0.0.1", DeadPort(), BindDN(), Password(), 5));
  b->addServer(Live());
  ::testing::internal::GetCapturedStdout();
  g_pauses = 0;
  TQLockGuard hold(b->m_lock);

  // The lambda runs under this hold, which the analysis does not carry into it.
  auto search = [&](LDAP** answered) TQ_NO_THREAD_SAFETY_ANALYSIS {
    LDAPMessage* res = nullptr;
    LDAP* ld = nullptr;
    int rc = b->search(ld, root_.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", nullptr, 0, nullptr, nullptr,
                       nullptr, 0, &res);
    if (res != nullptr) ldap_msgfree(res);
    *answered = ld;
    return rc;
  };
  LDAP* second = b->servers()->m_pNext->m_ld;
  LDAP* ld = nullptr;
  // A server that failed at construction is probed at its first use.
  EXPECT_EQ(search(&ld), 0);
  EXPECT_EQ(ld, second);
  EXPECT_EQ(log_.Ids(), (std::vector<TQULONG>{0x80090029, 0x80090027}));
  log_.Reset();
  clock.AdvanceSeconds(299);
  EXPECT_EQ(search(&ld), 0);
  EXPECT_TRUE(log_.Ids().empty());
  // Writes use the first server only.
  EXPECT_EQ(b->remove(ld, root_.c_str(), nullptr, nullptr), TQLDAP_SERVER_DOWN);
  clock.AdvanceSeconds(2);
  EXPECT_EQ(search(&ld), 0);
  EXPECT_EQ(log_.Ids(), (std::vector<TQULONG>{0x80090029, 0x80090027}));
  EXPECT_EQ(g_pauses.load(), 0);
}

// The time a server went down is kept whole past 2038.
TEST_F(Ldap, TheQuietPeriodHoldsPast2038) {
  tqtest::TestClock clock;
  clock.AdvanceSeconds((1LL << 31) + 1000 - TQGetWallSeconds());
  ASSERT_GT(TQGetWallSeconds(), 1LL << 31);
  ::testing::internal::CaptureStdout();
  LDAPServer dead("127.0.0.1", DeadPort(), BindDN(), Password(), 5);
  ::testing::internal::GetCapturedStdout();
  dead.markDown();
  EXPECT_EQ(dead.m_downSince, TQGetWallSeconds());
  log_.Reset();
  clock.AdvanceSeconds(299);
  EXPECT_EQ(dead.isDown(), 1);
  EXPECT_TRUE(log_.Ids().empty());  // no probe within the quiet period
  clock.AdvanceSeconds(2);
  EXPECT_EQ(dead.isDown(), 1);
  EXPECT_EQ(log_.Ids(), (std::vector<TQULONG>{0x80090029, 0x80090027}));
}

TEST_F(Ldap, SearchThatTimesOutMarksEachServerDown) {
  TQComPtr<LDAPBackEnd> b(new LDAPBackEnd("slow", root_.c_str()));
  ::testing::internal::CaptureStdout();
  b->addServer(Live(1));
  b->addServer(Live(1));
  ::testing::internal::GetCapturedStdout();
  TQLockGuard hold(b->m_lock);
  std::ifstream in(DsEnv()["TQLDAP_PIDFILE"]);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // A frozen server keeps its connections but answers nothing.
  kill(pid, SIGSTOP);
  ASSERT_TRUE(WaitFor(
      [pid] {
        // Every thread of the server, not only its first, must have stopped.
        std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (auto& t : std::filesystem::directory_iterator(tasks)) {
          std::ifstream st(t.path() / "stat");
          std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
          auto close = text.rfind(')');
          if (close == std::string::npos || text.compare(close, 3, ") T") != 0) return false;
        }
        return true;
      },
      10))
      << "the server did not stop";
  LDAPMessage* res = nullptr;
  LDAP* ld = nullptr;
  int rc = b->search(ld, root_.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", nullptr, 0, nullptr, nullptr, nullptr,
                     0, &res);
  kill(pid, SIGCONT);
  EXPECT_EQ(rc, TQLDAP_SERVER_DOWN);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ld, nullptr);
  EXPECT_EQ(log_.Ids(), (std::vector<TQULONG>{0x80090027, 0x80090027}));
  EXPECT_EQ(b->servers()->m_up, 0);
  EXPECT_EQ(b->servers()->m_pNext->m_up, 0);
}

TEST_F(Ldap, ServerRestartMarksDownThenProbesBackUp) {
  tqtest::TestClock clock;
  TQComPtr<LDAPBackEnd> b(new LDAPBackEnd("restart", root_.c_str()));
  ::testing::internal::CaptureStdout();
  b->addServer(Live());
  ::testing::internal::GetCapturedStdout();
  TQLockGuard hold(b->m_lock);
  // The lambda runs under this hold, which the analysis does not carry into it.
  auto search = [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
    LDAPMessage* res = reinterpret_cast<LDAPMessage*>(&res);
    LDAP* ld = nullptr;
    int rc = b->search(ld, root_.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", nullptr, 0, nullptr, nullptr,
                       nullptr, 0, &res);
    if (rc == TQLDAP_SERVER_DOWN) {
      EXPECT_EQ(res, nullptr);
    }
    if (res != nullptr) ldap_msgfree(res);
    return rc;
  };
  ASSERT_EQ(search(), 0);
  StopServer();
  EXPECT_EQ(search(), TQLDAP_SERVER_DOWN);
  EXPECT_EQ(log_.Ids(), std::vector<TQULONG>{0x80090027});
  StartServer();
  log_.Reset();
  EXPECT_EQ(search(), TQLDAP_SERVER_DOWN);  // still in its quiet period
  EXPECT_TRUE(log_.Ids().empty());
  clock.AdvanceSeconds(301);
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(log_.Ids(), (std::vector<TQULONG>{0x80090029, 0x80090028}));
}

// The value of a cached key as text ("" when missing).
std::string Cached(LDAPCache* c, const std::string& key, const char* name) {
  unsigned char buf[64] = {};
  TQULONG len = sizeof buf - 1, type = 0;
  if (c->getValue(key.c_str(), name, &type, buf, &len) != TQ_S_OK) return "";
  if (type == 4) return std::to_string(*reinterpret_cast<TQULONG*>(buf)).insert(0, 1, '#');
  return std::string(reinterpret_cast<char*>(buf), len);
}

// Changes made before the cache thread's persistent search is in place are
// not seen: write a sentinel until the cache follows it.
bool Settle(LDAPCache* c, const std::string& key, int seconds = 30) {
  static int round = 0;
  return WaitFor(
      [&] {
        std::string v = std::to_string(++round);
        v.insert(0, 1, 's');
        Peer q;
        q.Replace("cn=sentinel," + key, v.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Cached(c, key, "sentinel") == v;
      },
      seconds);
}

// The cache thread runs for the life of the process, so this test works in a
// subtree of its own that nothing removes while the thread still follows it.
TEST_F(Ldap, CacheLoadsAndFollowsChangesOfOtherWriters) {
  std::string root = "cn=cache" + std::to_string(getpid()) + "," + Suffix();
  std::string app = "cn=app," + root;
  Peer& p = *peer_;
  p.DeleteTree(root);
  ASSERT_EQ(p.Add(root), 0);
  ASSERT_EQ(p.Add(app), 0);
  ASSERT_EQ(p.Add("cn=port," + app, "I", "8080"), 0);
  ASSERT_EQ(p.Add("cn=name," + app, "S", "demo"), 0);
  ASSERT_EQ(p.Add("cn=hsUnnamed," + app, "S", "dflt"), 0);
  ASSERT_EQ(p.Add("cn=odd," + app, "X", "skipped"), 0);
  ASSERT_EQ(p.Add("cn=sub," + app), 0);
  ASSERT_EQ(p.Add("cn=sentinel," + app, "S", "s0"), 0);

  auto* b = new LDAPBackEnd("Cache", (root + " ").c_str());
  ::testing::internal::CaptureStdout();
  b->addServer(Live(0));
  b->addToList();
  TQComPtr<LDAPBackEnd> again(LDAPBackEnd::findInList("CACHE"));
  EXPECT_EQ(again.get(), b);
  again.reset();
  LDAPBackEnd::initCache();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string where = "server 127.0.0.1 port " + std::to_string(Port());
  EXPECT_NE(out.find("Initializing LDAP cache from " + where + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LDAP cache initialization completed successfully.\n"), std::string::npos);

  LDAPCache* c = b->cache();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Cached(c, app, "PORT"), "#8080");
  EXPECT_EQ(Cached(c, app, "name"), "demo");  // length without the NUL
  EXPECT_EQ(Cached(c, app, ""), "dflt");
  EXPECT_EQ(Cached(c, app, "odd"), "");
  char name[16];
  TQULONG len = sizeof name;
  ASSERT_EQ(c->enumSubKeys(app.c_str(), 0, name, &len), TQ_S_OK);
  EXPECT_STREQ(name, "sub");

  // Changes by another writer arrive through the persistent search.
  ASSERT_TRUE(Settle(c, app));
  ASSERT_EQ(p.Add("cn=late," + app, "S", "x"), 0);
  EXPECT_TRUE(WaitFor([&] { return Cached(c, app, "late") == "x"; }));
  ASSERT_EQ(p.Replace("cn=name," + app, "changed"), 0);
  EXPECT_TRUE(WaitFor([&] { return Cached(c, app, "name") == "changed"; }));
  ASSERT_EQ(p.Delete("cn=late," + app), 0);
  EXPECT_TRUE(WaitFor([&] { return Cached(c, app, "late").empty(); }));
  ASSERT_EQ(p.Add("cn=k2," + app), 0);
  EXPECT_TRUE(WaitFor([&] { return c->hasKey(("cn=k2," + app).c_str()); }));
  ASSERT_EQ(p.Delete("cn=k2," + app), 0);
  EXPECT_TRUE(WaitFor([&] { return !c->hasKey(("cn=k2," + app).c_str()); }));

  // A change of type by another writer replaces the value.
  ASSERT_EQ(p.Retype("cn=name," + app, "I", "42"), 0);
  EXPECT_TRUE(WaitFor([&] { return Cached(c, app, "name") == "#42"; }));
  ASSERT_EQ(p.Retype("cn=name," + app, "S", "text again"), 0);
  EXPECT_TRUE(WaitFor([&] { return Cached(c, app, "name") == "text again"; }));

  // A rename changes nothing in the cache.
  ASSERT_EQ(p.Rename("cn=port," + app, "cn=port2"), 0);
  ASSERT_TRUE(Settle(c, app));
  EXPECT_EQ(Cached(c, app, "port"), "#8080");
  EXPECT_EQ(Cached(c, app, "port2"), "");

  // This process's own writes are not applied a second time.
  ASSERT_EQ(p.Add("cn=mine," + app, "S", "own", LDAPBackEnd::identifier()), 0);
  ASSERT_EQ(p.Add("cn=after," + app, "S", "y"), 0);
  EXPECT_TRUE(WaitFor([&] { return Cached(c, app, "after") == "y"; }));
  EXPECT_EQ(Cached(c, app, "mine"), "");

  // A value under a key the cache lacks cannot be applied: the cache reloads
  // and then has both.
  log_.Reset();
  std::string hidden = "cn=hidden," + app;
  ASSERT_EQ(p.Add(hidden, nullptr, nullptr, LDAPBackEnd::identifier()), 0);
  ASSERT_EQ(p.Add("cn=v," + hidden, "I", "5"), 0);
  EXPECT_TRUE(WaitFor([&] { return Cached(c, hidden, "v") == "#5"; }));
  EXPECT_EQ(Cached(c, app, "mine"), "own");
  ASSERT_TRUE(Settle(c, app));
  auto ids = log_.Ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x80090019u), ids.end());

  // After the server restarts the thread binds and searches again.
  ::testing::internal::CaptureStdout();
  StopServer();
  StartServer();
  EXPECT_TRUE(Settle(c, app, 60));
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
