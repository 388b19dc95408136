// Asking an access list whether a user holds a permission: IsPermitted on a
// list of 1,000 users with their own entries (5 of 20 permission names
// each), against a std::unordered_map keyed by the same principal
// identifier text and permission name, read under a std::shared_mutex.
// Both sides read the principal's identifier through the same call, look the
// pair up under a read lock and give the same answers (1, 2 or 4).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "acl.h"

namespace {

constexpr int kUsers = 1000;
constexpr int kNames = 20;
constexpr int kPerUser = 5;

class User : public TQObjectImpl<TQQI_ALT, ITQPrincipal> {
 public:
  explicit User(std::string name) : name_(std::move(name)), id_("DB0\\" + name_) {}
  TQSTATUS GetPrincipalDomain(char* b, TQULONG n) override { return Copy("DB0", b, n); }
  TQSTATUS GetPrincipalId(char* b, TQULONG n) override { return Copy(id_, b, n); }
  TQSTATUS GetPrincipalType(TQULONG* t) override {
    *t = TQPRINCIPAL_USER;
    return TQ_S_OK;
  }
  TQSTATUS GetPrincipalName(char* b, TQULONG n) override { return Copy(name_, b, n); }
  TQSTATUS SetPrincipalName(const char*) override { return TQ_E_FAIL; }

 private:
  static TQSTATUS Copy(const std::string& s, char* b, TQULONG n) {
    std::size_t k = s.size() < n ? s.size() : n - 1;
    std::memcpy(b, s.data(), k);
    b[k] = '\0';
    return TQ_S_OK;
  }
  std::string name_, id_;
};

struct Fixture {
  TQComPtr<tqacl::TQACLModule> module{new tqacl::TQACLModule()};
  TQComPtr<ITQACL> acl;
  std::vector<TQComPtr<User>> users;
  std::vector<std::string> names;
  std::unordered_map<std::string, TQULONG> map;
  std::shared_mutex lock;

  Fixture() {
    module->Init(nullptr);
    module->CreateACL(0, acl.put());
    for (int n = 0; n < kNames; ++n) names.push_back("PERM" + std::to_string(n));
    for (int u = 0; u < kUsers; ++u) {
      users.emplace_back(new User("user" + std::to_string(u)));
      for (int k = 0; k < kPerUser; ++k) {
        const std::string& perm = names[(u * 7 + k * 3) % kNames];
        bool grant = (u + k) % 3 != 0;
        if (grant) {
          acl->GrantPermission(users.back().get(), perm.c_str());
        } else {
          acl->RevokePermission(users.back().get(), perm.c_str());
        }
        map[Key(users.back().get(), perm)] = grant ? 1 : 2;
      }
    }
    // Both sides give the same answers.
    for (int u = 0; u < kUsers; ++u)
      for (const std::string& perm : names)
        if (AskACL(u, perm) != AskMap(u, perm)) {
          std::fprintf(stderr, "answers differ for user %d, %s\n", u, perm.c_str());
          std::abort();
        }
  }

  static std::string Key(ITQPrincipal* p, const std::string& perm) {
    char id[256];
    p->GetPrincipalId(id, sizeof id);
    std::string key = id;
    key += '\0';
    key += perm;
    return key;
  }
  TQULONG AskACL(int u, const std::string& perm) {
    TQULONG r = 0;
    acl->IsPermitted(users[u].get(), perm.c_str(), &r);
    return r;
  }
  TQULONG AskMap(int u, const std::string& perm) {
    std::string key = Key(users[u].get(), perm);
    std::shared_lock<std::shared_mutex> hold(lock);
    auto it = map.find(key);
    return it == map.end() ? 4 : it->second;
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();  // pinned for the run
  return *f;
}

void BM_ACLIsPermitted(benchmark::State& state) {
  Fixture& f = Shared();
  unsigned i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(f.AskACL(static_cast<int>(i % kUsers), f.names[(i * 7) % kNames]));
  }
}
BENCHMARK(BM_ACLIsPermitted);

void BM_UnorderedMapSharedMutex(benchmark::State& state) {
  Fixture& f = Shared();
  unsigned i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(f.AskMap(static_cast<int>(i % kUsers), f.names[(i * 7) % kNames]));
  }
}
BENCHMARK(BM_UnorderedMapSharedMutex);

}  // namespace
