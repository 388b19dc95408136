// The hash tables against std::unordered_map with the same keys, in one run.
//
// Fixed table: lookups in a thread-safe 41-bucket TQHashTable holding 20
// string keys, the shape of a value list.  Growing table: 100,000 inserts and
// then 100,000 lookups in a thread-safe TQPLHashTable.  The standard maps are
// measured bare and behind a std::mutex, which gives the same guarantee as the
// tables' internal mutex.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tqhash.h"

namespace {

struct SvHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using StdMap = std::unordered_map<std::string, TQHashEl*, SvHash, std::equal_to<>>;

const std::vector<std::string>& ValueListKeys() {
  static const std::vector<std::string> keys = {
      "inbuf",       "outbuf",         "gencmd",       "speccmd",     "speccmdext",   "EnterpriseBeanMsg",
      "PATH_INFO",   "SERVER_NAME",    "Content-Type", "status",      "QUERY_STRING", "REMOTE_ADDR",
      "HTTP_COOKIE", "REQUEST_METHOD", "SCRIPT_NAME",  "SERVER_PORT", "applogic",     "session",
      "principal",   "locale"};
  return keys;
}

const std::vector<std::string>& ManyKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    char buf[32];
    for (int i = 0; i < 100000; ++i) {
      std::snprintf(buf, sizeof buf, "key%07d", i * 7919 % 1000003);
      k.emplace_back(buf);
    }
    return k;
  }();
  return keys;
}

void BM_Fixed41_Lookup20_TQHashTable(benchmark::State& state) {
  const auto& keys = ValueListKeys();
  TQHashTable table(TQHASH_KEY_STRING, 41, 1);
  for (const auto& k : keys) table.insert(new TQHashEl(k.c_str()));
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(table.lookup(k.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

template <bool Locked>
void BM_Fixed41_Lookup20_StdMap(benchmark::State& state) {
  const auto& keys = ValueListKeys();
  StdMap map;
  std::mutex mutex;
  for (const auto& k : keys) map.emplace(k, nullptr);
  for (auto _ : state) {
    for (const auto& k : keys) {
      if constexpr (Locked) {
        std::lock_guard<std::mutex> hold(mutex);
        benchmark::DoNotOptimize(map.find(std::string_view(k.c_str())));
      } else {
        benchmark::DoNotOptimize(map.find(std::string_view(k.c_str())));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// The elements exist before the timed region in every variant: the growing
// table never owns them, and the map stores a pointer to them.
void BM_Grow100k_InsertLookup_TQPLHashTable(benchmark::State& state) {
  const auto& keys = ManyKeys();
  std::vector<TQHashEl*> els;
  for (const auto& k : keys) els.push_back(new TQHashEl(k.c_str()));
  for (auto _ : state) {
    TQPLHashTable table(TQHASH_KEY_STRING, 401, 1, 0);
    for (TQHashEl* e : els) table.insert(e);
    for (const auto& k : keys) benchmark::DoNotOptimize(table.lookup(k.c_str()));
  }
  for (TQHashEl* e : els) delete e;
  state.SetItemsProcessed(state.iterations() * keys.size() * 2);
}

template <bool Locked>
void BM_Grow100k_InsertLookup_StdMap(benchmark::State& state) {
  const auto& keys = ManyKeys();
  std::vector<TQHashEl*> els;
  for (const auto& k : keys) els.push_back(new TQHashEl(k.c_str()));
  std::mutex mutex;
  for (auto _ : state) {
    StdMap map;
    for (TQHashEl* e : els) {
      const char* key = static_cast<const char*>(e->getKey());
      if constexpr (Locked) {
        std::lock_guard<std::mutex> hold(mutex);
        map.emplace(key, e);
      } else {
        map.emplace(key, e);
      }
    }
    for (const auto& k : keys) {
      if constexpr (Locked) {
        std::lock_guard<std::mutex> hold(mutex);
        benchmark::DoNotOptimize(map.find(std::string_view(k.c_str())));
      } else {
        benchmark::DoNotOptimize(map.find(std::string_view(k.c_str())));
      }
    }
  }
  for (TQHashEl* e : els) delete e;
  state.SetItemsProcessed(state.iterations() * keys.size() * 2);
}

BENCHMARK(BM_Fixed41_Lookup20_TQHashTable);
BENCHMARK_TEMPLATE(BM_Fixed41_Lookup20_StdMap, true)->Name("BM_Fixed41_Lookup20_StdMapLocked");
BENCHMARK_TEMPLATE(BM_Fixed41_Lookup20_StdMap, false)->Name("BM_Fixed41_Lookup20_StdMap");
BENCHMARK(BM_Grow100k_InsertLookup_TQPLHashTable)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Grow100k_InsertLookup_StdMap, true)
    ->Name("BM_Grow100k_InsertLookup_StdMapLocked")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Grow100k_InsertLookup_StdMap, false)
    ->Name("BM_Grow100k_InsertLookup_StdMap")
    ->Unit(benchmark::kMillisecond);

}  // namespace
