// Looking a directory user up and testing its group membership: the
// principal module's GetPrincipal and HasPrincipal on a directory domain
// against the same two searches made with libldap directly.  Both sides run
// on one bound connection guarded by a mutex, search with escaped filter
// values and compare the members' first DN component.  The requests are the
// same bytes on both sides (message ids aside); the module reads the replies
// through a read-ahead layer (one read and one poll per search), the direct
// side as libldap does by default (two reads per message and a poll before
// each).  "waits" counts the times a side slept waiting for the server,
// "client_cpu_us" the CPU time (user and system, all of this process's
// threads) a side spends per look-up.
//
// The program starts a throw-away 389 directory server on 127.0.0.1 (the
// tests' tests/ldap/ds-start.sh), fills it with 100 users and 10 groups of 10
// members, runs the benchmarks and stops the server.
#define LDAP_DEPRECATED 1
#include <benchmark/benchmark.h>
#include <ldap.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tqbootstrap.h"
#include "tqcipher.h"
#include "tqcontext.h"
#include "tqgds.h"
#include "tqiids.h"
#include "tqsecurity.h"
#include "tqstatus.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsers = 100;
constexpr int kGroups = 10;

const std::string kWork = std::string(TQ_BENCH_BUILD_DIR) + "/ldap-ds-bench";
std::map<std::string, std::string> g_env;
std::string g_base, g_people, g_groups;
std::string g_root;
ITQContext* g_ctx = nullptr;
ITQModulePrincipal* g_module = nullptr;

std::string User(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "u%03d", i);
  return b;
}
std::string Group(int g) { return "g" + std::to_string(g); }

int AddEntry(LDAP* ld, const std::string& dn,
             const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  std::vector<LDAPMod> mods(attrs.size());
  std::vector<std::vector<char*>> vals(attrs.size());
  std::vector<LDAPMod*> ptrs;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    for (auto& v : attrs[i].second) vals[i].push_back(const_cast<char*>(v.c_str()));
    vals[i].push_back(nullptr);
    mods[i].mod_op = LDAP_MOD_ADD;
    mods[i].mod_type = const_cast<char*>(attrs[i].first.c_str());
    mods[i].mod_values = vals[i].data();
    ptrs.push_back(&mods[i]);
  }
  ptrs.push_back(nullptr);
  return ldap_add_ext_s(ld, dn.c_str(), ptrs.data(), nullptr, nullptr);
}

LDAP* Connect() {
  LDAP* ld = nullptr;
  std::string uri = "ldap://127.0.0.1:" + g_env["TQLDAP_PORT"];
  if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
  int v = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
  if (ldap_simple_bind_s(ld, g_env["TQLDAP_BINDDN"].c_str(), g_env["TQLDAP_PASSWORD"].c_str()) != LDAP_SUCCESS) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return nullptr;
  }
  return ld;
}

bool StartDirectory() {
  std::string cmd = std::string(TQ_BENCH_SOURCE_DIR) + "/tests/ldap/ds-start.sh '" + kWork + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream in(kWork + "/ds/server.env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) g_env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  g_base = "ou=Bench," + g_env["TQLDAP_SUFFIX"];
  g_people = "ou=People," + g_base;
  g_groups = "ou=Groups," + g_base;
  LDAP* ld = Connect();
  if (ld == nullptr) return false;
  bool ok = AddEntry(ld, g_base, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"Bench"}}}) == 0 &&
            AddEntry(ld, g_people, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"People"}}}) == 0 &&
            AddEntry(ld, g_groups, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"Groups"}}}) == 0;
  for (int i = 0; ok && i < kUsers; ++i) {
    ok = AddEntry(ld, "uid=" + User(i) + "," + g_people,
                  {{"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
                   {"uid", {User(i)}},
                   {"cn", {User(i)}},
                   {"sn", {User(i)}}}) == 0;
  }
  for (int g = 0; ok && g < kGroups; ++g) {
    std::vector<std::string> members;
    for (int k = 0; k < kUsers / kGroups; ++k) members.push_back("uid=" + User(g * 10 + k) + "," + g_people);
    ok = AddEntry(
             ld, "cn=" + Group(g) + "," + g_groups,
             {{"objectClass", {"top", "groupOfUniqueNames"}}, {"cn", {Group(g)}}, {"uniqueMember", members}}) == 0;
  }
  // The server's "turbo mode" lets a worker thread stay on a connection it
  // ranks among the busiest of the last few seconds, judged per connection
  // every five seconds: which side it favours would depend on what ran
  // before, so both sides are served the same way, each request handed from
  // the listener to a worker.
  char* off[] = {const_cast<char*>("off"), nullptr};
  LDAPMod turbo{LDAP_MOD_REPLACE, const_cast<char*>("nsslapd-enable-turbo-mode"), {off}};
  LDAPMod* mods[] = {&turbo, nullptr};
  ok = ok && ldap_modify_ext_s(ld, "cn=config", mods, nullptr, nullptr) == LDAP_SUCCESS;
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return ok;
}

void StopDirectory() {
  std::string cmd = std::string(TQ_BENCH_SOURCE_DIR) + "/tests/ldap/ds-stop.sh '" + kWork + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench_principal: the directory server did not stop\n");
}

bool SetValue(ITQGDSKey* local, const std::string& path, const char* name, const std::string* text,
              TQULONG number) {
  TQComPtr<ITQGDSKey> k;
  if (local->CreateSubKey(path.c_str(), "", 0, k.put()) != TQ_S_OK || !k) return false;
  TQSTATUS st = text != nullptr ? k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(text->c_str()),
                                              static_cast<TQULONG>(text->size() + 1))
                                : k->SetValue(name, 4, reinterpret_cast<const unsigned char*>(&number), 4);
  return st == TQ_S_OK;
}

// A copy of the build's install root with the principal module registered,
// a context bootstrapped on it, and the directory domain "BENCH".
bool StartContext() {
  char tmpl[] = "/tmp/tqbenchroot.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  std::string built = std::string(TQ_BENCH_BUILD_DIR) + "/root";
  std::error_code ec;
  fs::create_directories(g_root + "/registry", ec);
  fs::copy_file(built + "/registry/reg.dat", g_root + "/registry/reg.dat", ec);
  if (ec) return false;
  fs::copy_file(built + "/registry/cipher.key", g_root + "/registry/cipher.key", ec);
  if (ec) return false;
  chmod((g_root + "/registry/cipher.key").c_str(), 0600);
  fs::create_directory_symlink(std::string(TQ_BENCH_BUILD_DIR) + "/lib", g_root + "/lib", ec);
  setenv("TQ_ROOTDIR", g_root.c_str(), 1);
  std::string binder = std::string(TQ_BENCH_BUILD_DIR) + "/lib/libbinder.so";
  TQContextInit("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", nullptr, binder.c_str(),
                &CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic,
                &CLSID_TQModuleNLS_Basic, &g_ctx);
  if (g_ctx == nullptr) return false;
  TQComPtr<ITQModuleGDS> gds;
  TQComPtr<ITQGDSKey> local;
  if (TQContextGet(g_ctx, "IID_ITQModuleGDS", gds.put()) != TQ_S_OK || gds->GetLocalRoot(local.put()) != TQ_S_OK)
    return false;
  gds.reset();
  char enciphered[512];
  if (orvaneencipherstring(g_env["TQLDAP_PASSWORD"].c_str(), enciphered, sizeof enciphered) != TQ_S_OK)
    return false;
  const std::string product = TQ_PRODUCT_ROOT_KEY;
  const std::string b = product + "\\GDS\\Backends\\LDAP\\bench";
  const std::string host = "127.0.0.1", user = g_env["TQLDAP_BINDDN"], pw = enciphered, backend = "bench";
  bool ok =
      SetValue(local.get(), b, "Root", &g_base, 0) && SetValue(local.get(), b + "\\0", "Host", &host, 0) &&
      SetValue(local.get(), b + "\\0", "Port", nullptr, static_cast<TQULONG>(std::stoul(g_env["TQLDAP_PORT"]))) &&
      SetValue(local.get(), b + "\\0", "User", &user, 0) && SetValue(local.get(), b + "\\0", "Password", &pw, 0) &&
      SetValue(local.get(), b + "\\0", "Timeout", nullptr, 30) &&
      SetValue(local.get(), b + "\\0", "UserPath", &g_people, 0) &&
      SetValue(local.get(), b + "\\0", "GroupPath", &g_groups, 0) &&
      SetValue(local.get(), product + "\\4.0\\Principal\\BENCH", "Repository", nullptr, 1) &&
      SetValue(local.get(), product + "\\4.0\\Principal\\BENCH", "Backend", &backend, 0);
  local.reset();
  if (!ok) return false;
  TQComPtr<ITQObject> mod;
  if (TQContextLoadModule(g_ctx, CLSID_PrincipalModule, 0, 0, mod.put()) != TQ_S_OK || !mod) return false;
  // The process-wide module, kept until the process ends.
  return TQAs(mod.get(), &g_module) == TQ_S_OK;
}

// The principal module: the user from the domain's root group, then the
// membership test on a group object fetched once.
struct ModuleSide {
  TQComPtr<ITQPrincipalGroup> root;
  std::vector<TQComPtr<ITQPrincipalGroup>> groups;
  std::vector<std::string> users;

  bool Open() {
    if (g_module == nullptr || g_module->GetPrincipalGroup("BENCH", root.put()) != TQ_S_OK) return false;
    for (int g = 0; g < kGroups; ++g) {
      TQComPtr<ITQPrincipal> p;
      TQComPtr<ITQPrincipalGroup> pg;
      if (root->GetPrincipal(Group(g).c_str(), 0, p.put()) != TQ_S_OK || p.As(pg) != TQ_S_OK) return false;
      groups.push_back(std::move(pg));
    }
    for (int i = 0; i < kUsers; ++i) users.push_back(User(i));
    return true;
  }
  // -1: the look-up failed; else whether the user is a member.
  int Step(int i) {
    TQComPtr<ITQPrincipal> u;
    if (root->GetPrincipal(users[i].c_str(), 0, u.put()) != TQ_S_OK) return -1;
    char result = 0;
    groups[i / 10]->HasPrincipal(0, u.get(), &result);
    return result;
  }
};

std::string Escape(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c < 0x20) {
      char b[4];
      std::snprintf(b, sizeof b, "\\%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// libldap directly: the user search, then the group's members compared by
// their first DN component, on one bound connection (made before anything
// is timed, as the module's is) under a mutex.
struct DirectSide {
  LDAP* ld = nullptr;
  std::mutex mu;
  std::vector<std::string> users;

  bool Open() {
    ld = Connect();
    for (int i = 0; i < kUsers; ++i) users.push_back(User(i));
    return ld != nullptr;
  }
  int Step(int i) {
    std::lock_guard<std::mutex> hold(mu);
    std::string uf = "(&(objectclass=person)(uid=" + Escape(users[i]) + "))";
    char* none[] = {const_cast<char*>("1.1"), nullptr};
    LDAPMessage* res = nullptr;
    bool found = ldap_search_ext_s(ld, g_people.c_str(), LDAP_SCOPE_SUBTREE, uf.c_str(), none, 0, nullptr, nullptr,
                                   nullptr, 0, &res) == LDAP_SUCCESS &&
                 ldap_first_entry(ld, res) != nullptr;
    if (res != nullptr) ldap_msgfree(res);
    if (!found) return -1;
    std::string gf = "(&(objectclass=groupofuniquenames)(cn=" + Escape(Group(i / 10)) + "))";
    char* attrs[] = {const_cast<char*>("uniquemember"), nullptr};
    res = nullptr;
    bool member = false;
    if (ldap_search_ext_s(ld, g_groups.c_str(), LDAP_SCOPE_SUBTREE, gf.c_str(), attrs, 0, nullptr, nullptr,
                          nullptr, 0, &res) == LDAP_SUCCESS) {
      LDAPMessage* e = ldap_first_entry(ld, res);
      struct berval** vals = e != nullptr ? ldap_get_values_len(ld, e, "uniquemember") : nullptr;
      for (int k = 0; vals != nullptr && vals[k] != nullptr && !member; ++k) {
        std::string text(vals[k]->bv_val, vals[k]->bv_len);
        LDAPDN dn = nullptr;
        if (ldap_str2dn(text.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && dn && dn[0] && dn[0][0]) {
          std::string type(dn[0][0]->la_attr.bv_val, dn[0][0]->la_attr.bv_len);
          std::string value(dn[0][0]->la_value.bv_val, dn[0][0]->la_value.bv_len);
          member = strcasecmp(type.c_str(), "uid") == 0 && strcasecmp(value.c_str(), users[i].c_str()) == 0;
        }
        if (dn != nullptr) ldap_dnfree(dn);
      }
      if (vals != nullptr) ldap_value_free_len(vals);
    }
    if (res != nullptr) ldap_msgfree(res);
    return member ? 1 : 0;
  }
};

// Both sides live for the whole run, opened and warmed (every user looked
// up once, by each side) before anything is timed.
ModuleSide* g_moduleSide = nullptr;
DirectSide* g_directSide = nullptr;

template <class Side>
void Run(benchmark::State& state, Side* side) {
  if (side == nullptr) {
    state.SkipWithError("not open");
    return;
  }
  int i = 0, members = 0;
  struct rusage before {};
  getrusage(RUSAGE_THREAD, &before);
  struct rusage processBefore {};
  getrusage(RUSAGE_SELF, &processBefore);
  for (auto _ : state) {
    int r = side->Step(i);
    if (r < 0) {
      state.SkipWithError("lookup failed");
      break;
    }
    members += r;
    i = (i + 1) % kUsers;
  }
  // How often the thread slept waiting for the server, per look-up: the
  // figure the machine's load does not change.
  struct rusage after {};
  getrusage(RUSAGE_THREAD, &after);
  state.counters["waits"] = benchmark::Counter(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw),
                                               benchmark::Counter::kAvgIterations);
  // The CPU the client spends per look-up, on every thread of this process
  // (the directory server runs apart): what a round trip's jitter leaves
  // alone.
  struct rusage processAfter {};
  getrusage(RUSAGE_SELF, &processAfter);
  auto micros = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  const double cpu = micros(processAfter.ru_utime) - micros(processBefore.ru_utime) +
                     micros(processAfter.ru_stime) - micros(processBefore.ru_stime);
  state.counters["client_cpu_us"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  if (members != static_cast<int>(state.iterations())) state.SkipWithError("a member was not found");
}

template <class Side>
bool OpenAndWarm(Side* side) {
  if (!side->Open()) return false;
  for (int i = 0; i < kUsers; ++i) {
    if (side->Step(i) != 1) return false;
  }
  return true;
}

// Each case runs in slices interleaved with the other's (scripts/bench.sh
// runs with random interleaving), and the table takes the median slice: a
// round trip to the server is long and jittery, and one long run per side
// measures whatever else the machine did meanwhile.
void Slices(benchmark::internal::Benchmark* b) { b->UseRealTime()->Repetitions(20)->MinTime(0.05); }

void BM_PrincipalModule(benchmark::State& state) { Run(state, g_moduleSide); }
BENCHMARK(BM_PrincipalModule)->Apply(Slices);
void BM_DirectLdap(benchmark::State& state) { Run(state, g_directSide); }
BENCHMARK(BM_DirectLdap)->Apply(Slices);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!StartDirectory()) {
    std::fprintf(stderr, "bench_principal: could not start the directory server\n");
    StopDirectory();
    return 1;
  }
  int rc = 0;
  if (!StartContext()) {
    std::fprintf(stderr, "bench_principal: could not start the principal module\n");
    rc = 1;
  } else {
    static ModuleSide moduleSide;
    static DirectSide directSide;
    if (!OpenAndWarm(&moduleSide) || !OpenAndWarm(&directSide)) {
      std::fprintf(stderr, "bench_principal: a side could not look the users up\n");
      rc = 1;
    } else {
      g_moduleSide = &moduleSide;
      g_directSide = &directSide;
      benchmark::RunSpecifiedBenchmarks();
    }
  }
  benchmark::Shutdown();
  StopDirectory();
  if (!g_root.empty()) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
  return rc;
}
