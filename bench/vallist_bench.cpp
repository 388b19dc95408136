// A typical request list: 20 entries (short strings, numbers, a double, a
// GUID-free 1 KB blob), built fresh, marshalled, unmarshalled into a fresh
// list and every entry read back by key.  msgpack-c packs and unpacks the
// same map in the same run, twice: reading every entry by position (no keyed
// container), and reading the same 20 entries by key through an index of
// the unpacked keys, as a caller that needs keyed access would.
//
// Keyed/N: the same round trip with N entries (half strings, half numbers,
// keys "field<i>") and N reads by key, at N = 20, 200, 2,000 and 20,000.
// The keys are read in one fixed shuffled order, the same for both sides, as
// a caller reads them in its own order: neither the list's bucket order nor
// the map's packing order.
//
// The keyed sides are equally safe for use by several threads: the list
// takes its lock in every call (each entry set, the whole unmarshal, each
// read); the msgpack side takes a std::mutex for each entry it packs, once
// to unpack and index, and for each keyed read.
// The list keeps its keys in its own index once it outgrows its bucket
// chains; the msgpack side indexes the unpacked keys with the same index
// (open addressing, the same seeded hash, grown the same way), so both sides
// pay for the same keyed access.
//
// How the figures stay comparable between runs:
// - The C library's allocator raises its thresholds for mapping and for
//   giving memory back as it sees large blocks freed (up to 32 MB and twice
//   that), so what a case paid for fresh pages depended on the cases that
//   had run before it in the process, in the random order of the run: the
//   msgpack side at 20,000 entries took 540 page faults an iteration in one
//   order and none in another.  The thresholds are set once, at the values a
//   long-running process reaches, so every case meets the same allocator;
//   "faults" reports the page faults per iteration of each case.
// - Each case runs in ten slices which the run interleaves at random with
//   the other cases' slices, and the figure is their median: a stretch in
//   which the machine runs slower (another process, the host's scheduling)
//   falls on both sides of a ratio instead of on one case.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <msgpack.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/util/values/tqkeyindex.h"
#include "tqobject.h"
#include "tqvallist.h"

namespace {

struct StrField {
  const char* key;
  const char* value;
};
const StrField kStrings[] = {
    {"REQUEST_METHOD", "GET"},         {"SERVER_NAME", "www.example"}, {"SCRIPT_NAME", "/app/login"},
    {"QUERY_STRING", "a=1&b=two"},     {"CONTENT_TYPE", "text/html"},  {"HTTP_ACCEPT", "*/*"},
    {"REMOTE_ADDR", "127.0.0.1"},      {"HTTP_COOKIE", "sid=ab12cd"},  {"PATH_INFO", "/index"},
    {"HTTP_USER_AGENT", "client/1.0"},
};
struct IntField {
  const char* key;
  TQLONG value;
};
const IntField kInts[] = {
    {"SERVER_PORT", 80},   {"CONTENT_LENGTH", 1024}, {"ENGINE", 1},
    {"REQUEST_ID", 48213}, {"FLAGS", 0x30000},       {"TIMEOUT", 300},
};
constexpr const char* kDoubleKey = "ELAPSED";
constexpr double kDouble = 0.125;
constexpr const char* kShortKey = "SECURE";
constexpr const char* kUintKey = "SESSION";
constexpr const char* kBlobKey = "BODY";
unsigned char g_blob[1024];

// The allocator's thresholds, fixed before any case runs.
const bool g_steadyAllocator = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return true;
}();

// Every case: ten interleaved slices (see the top).
void Slices(benchmark::internal::Benchmark* b) { b->Repetitions(10)->MinTime(0.05); }

// Minor page faults of the calling thread so far.
long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// Reports the page faults a case takes per iteration (memory the kernel
// hands out afresh, zeroed) beside its time.
class FaultCount {
 public:
  explicit FaultCount(benchmark::State& state) : state_(state), start_(MinorFaults()) {}
  ~FaultCount() {
    state_.counters["faults"] =
        benchmark::Counter(static_cast<double>(MinorFaults() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

void BM_TQValList(benchmark::State& state) {
  std::memset(g_blob, 'x', sizeof g_blob);
  std::vector<unsigned char> wire(4096);
  FaultCount faults(state);
  for (auto _ : state) {
    TQComPtr<ITQValList> list(TQCreateValList());
    for (const auto& f : kStrings) list->SetValString(f.key, f.value);
    for (const auto& f : kInts) list->SetValInt(f.key, f.value);
    tagTQVAL v{};
    v.vt = TQVT_R8;
    v.dblVal = kDouble;
    list->SetVal(kDoubleKey, &v);
    TQSetValList(list.get(), kShortKey, TQVT_BOOL, 0xFFFF);
    TQSetValList(list.get(), kUintKey, TQVT_UI4, 0xCAFE);
    list->SetValBLOB(kBlobKey, g_blob, sizeof g_blob);

    TQComPtr<ITQMarshal> m;
    list.As(m);
    TQULONG n = 0;
    m->MarshalSize(&n);
    if (wire.size() < n) wire.resize(n);
    m->Marshal(wire.data());
    m.reset();
    list.reset();

    TQComPtr<ITQValList> back(TQCreateValList());
    back.As(m);
    m->Unmarshal(wire.data(), n);
    m.reset();
    tagTQVAL r;
    for (const auto& f : kStrings) {
      back->GetValByRef(f.key, &r);
      benchmark::DoNotOptimize(r.pstrVal[0]);
    }
    for (const auto& f : kInts) {
      back->GetValByRef(f.key, &r);
      benchmark::DoNotOptimize(r.lVal);
    }
    back->GetValByRef(kDoubleKey, &r);
    benchmark::DoNotOptimize(r.dblVal);
    back->GetValByRef(kShortKey, &r);
    benchmark::DoNotOptimize(r.boolVal);
    back->GetValByRef(kUintKey, &r);
    benchmark::DoNotOptimize(r.ulVal);
    back->GetValByRef(kBlobKey, &r);
    benchmark::DoNotOptimize(r.pbyteVal[TQVALGetBLOBSize(&r) - 1]);
    back.reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TQValList)->Apply(Slices);

void pack_str(msgpack_packer* pk, const char* s) {
  std::size_t n = std::strlen(s);
  msgpack_pack_str(pk, n);
  msgpack_pack_str_body(pk, s, n);
}

// Packs the request map into sbuf; with a lock, each entry under it.
void pack_request(msgpack_sbuffer* sbuf, std::mutex* lock = nullptr) {
  using Guard = std::unique_lock<std::mutex>;
  auto hold = [lock] { return lock ? Guard(*lock) : Guard(); };
  msgpack_sbuffer_clear(sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, sbuf, msgpack_sbuffer_write);
  msgpack_pack_map(&pk, 20);
  for (const auto& f : kStrings) {
    Guard g = hold();
    pack_str(&pk, f.key);
    pack_str(&pk, f.value);
  }
  for (const auto& f : kInts) {
    Guard g = hold();
    pack_str(&pk, f.key);
    msgpack_pack_int32(&pk, f.value);
  }
  {
    Guard g = hold();
    pack_str(&pk, kDoubleKey);
    msgpack_pack_double(&pk, kDouble);
  }
  {
    Guard g = hold();
    pack_str(&pk, kShortKey);
    msgpack_pack_true(&pk);
  }
  {
    Guard g = hold();
    pack_str(&pk, kUintKey);
    msgpack_pack_uint32(&pk, 0xCAFE);
  }
  Guard g = hold();
  pack_str(&pk, kBlobKey);
  msgpack_pack_bin(&pk, sizeof g_blob);
  msgpack_pack_bin_body(&pk, g_blob, sizeof g_blob);
}

// The unpacked map's entries by key, in the index the list uses.
struct Keyed {
  const msgpack_object_kv* kv;
  TQULONG hash;
};
struct KeyedTraits {
  static bool Equal(const Keyed* k, const char* key, std::size_t len) {
    return k->kv->key.via.str.size == len && std::memcmp(k->kv->key.via.str.ptr, key, len) == 0;
  }
};
class KeyIndex {
 public:
  // Indexes the map under the index's lock.
  explicit KeyIndex(const msgpack_object_map& map) : seed_(tqkeyindex::Seed()), keyed_(map.size) {
    std::lock_guard<std::mutex> g(lock_);
    index_.Reserve(map.size);
    for (uint32_t i = 0; i < map.size; ++i) {
      const msgpack_object_str& k = map.ptr[i].key.via.str;
      keyed_[i] = {&map.ptr[i], tqkeyindex::TQKeyHash(k.ptr, k.size, seed_)};
      bool found;
      const std::size_t slot = index_.Lookup(k.ptr, k.size, keyed_[i].hash, &found);
      if (found) {
        index_.Replace(slot, &keyed_[i]);  // a later equal key wins, as in the list
      } else {
        index_.InsertAt(slot, &keyed_[i], keyed_[i].hash);
      }
    }
  }
  const msgpack_object* Get(const char* key) {
    std::lock_guard<std::mutex> g(lock_);
    const std::size_t n = std::strlen(key);
    const Keyed* k = index_.Find(key, n, tqkeyindex::TQKeyHash(key, n, seed_));
    return k ? &k->kv->val : nullptr;
  }

 private:
  std::mutex lock_;
  std::uint64_t seed_;
  std::vector<Keyed> keyed_;
  tqkeyindex::TQKeyIndex<Keyed, KeyedTraits> index_;
};

// Unpacks, keys every entry by its name, then reads the 20 entries by key.
// Every step is locked as described at the top.
void BM_MsgpackKeyed(benchmark::State& state) {
  std::memset(g_blob, 'x', sizeof g_blob);
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  std::mutex packLock, unpackLock;
  FaultCount faults(state);
  for (auto _ : state) {
    pack_request(&sbuf, &packLock);
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    std::size_t off = 0;
    {
      std::lock_guard<std::mutex> g(unpackLock);
      msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off);
    }
    const msgpack_object_map& map = result.data.via.map;
    KeyIndex byKey(map);
    for (const auto& f : kStrings) benchmark::DoNotOptimize(byKey.Get(f.key)->via.str.ptr[0]);
    for (const auto& f : kInts) benchmark::DoNotOptimize(byKey.Get(f.key)->via.i64);
    benchmark::DoNotOptimize(byKey.Get(kDoubleKey)->via.f64);
    benchmark::DoNotOptimize(byKey.Get(kShortKey)->via.boolean);
    benchmark::DoNotOptimize(byKey.Get(kUintKey)->via.u64);
    const msgpack_object_bin& bin = byKey.Get(kBlobKey)->via.bin;
    benchmark::DoNotOptimize(bin.ptr[bin.size - 1]);
    msgpack_unpacked_destroy(&result);
  }
  msgpack_sbuffer_destroy(&sbuf);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgpackKeyed)->Apply(Slices);

void BM_Msgpack(benchmark::State& state) {
  std::memset(g_blob, 'x', sizeof g_blob);
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  FaultCount faults(state);
  for (auto _ : state) {
    pack_request(&sbuf);
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    std::size_t off = 0;
    msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off);
    const msgpack_object_map& map = result.data.via.map;
    for (uint32_t i = 0; i < map.size; ++i) {
      const msgpack_object& k = map.ptr[i].key;
      const msgpack_object& o = map.ptr[i].val;
      benchmark::DoNotOptimize(k.via.str.ptr[0]);
      switch (o.type) {
        case MSGPACK_OBJECT_STR: benchmark::DoNotOptimize(o.via.str.ptr[0]); break;
        case MSGPACK_OBJECT_BIN: benchmark::DoNotOptimize(o.via.bin.ptr[o.via.bin.size - 1]); break;
        case MSGPACK_OBJECT_POSITIVE_INTEGER: benchmark::DoNotOptimize(o.via.u64); break;
        case MSGPACK_OBJECT_NEGATIVE_INTEGER: benchmark::DoNotOptimize(o.via.i64); break;
        case MSGPACK_OBJECT_FLOAT64: benchmark::DoNotOptimize(o.via.f64); break;
        case MSGPACK_OBJECT_BOOLEAN: benchmark::DoNotOptimize(o.via.boolean); break;
        default: break;
      }
    }
    msgpack_unpacked_destroy(&result);
  }
  msgpack_sbuffer_destroy(&sbuf);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Msgpack)->Apply(Slices);

// ---------------------------------------------------------------- Keyed/N

const std::vector<std::string>& FieldKeys(std::size_t n) {
  static std::vector<std::string> keys;
  while (keys.size() < n) keys.push_back("field" + std::to_string(keys.size()));
  return keys;
}
const char* kFieldText = "a short text value";

// 0 to n - 1 in a fixed shuffled order.
const std::vector<std::size_t>& ReadOrder(std::size_t n) {
  static std::vector<std::vector<std::size_t>> orders(1);
  for (auto& o : orders) {
    if (o.size() == n) return o;
  }
  std::vector<std::size_t> o(n);
  for (std::size_t i = 0; i < n; ++i) o[i] = i;
  std::shuffle(o.begin(), o.end(), std::mt19937(12345));
  orders.push_back(std::move(o));
  return orders.back();
}

void BM_TQValListKeyed(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  const auto& keys = FieldKeys(n);
  const auto& order = ReadOrder(n);
  std::vector<unsigned char> wire;
  FaultCount faults(state);
  for (auto _ : state) {
    TQComPtr<ITQValList> list(TQCreateValList());
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 2 == 0) {
        list->SetValString(keys[i].c_str(), kFieldText);
      } else {
        list->SetValInt(keys[i].c_str(), TQLONG(i));
      }
    }
    TQComPtr<ITQMarshal> m;
    list.As(m);
    TQULONG size = 0;
    m->MarshalSize(&size);
    if (wire.size() < size) wire.resize(size);
    m->Marshal(wire.data());
    m.reset();
    list.reset();

    TQComPtr<ITQValList> back(TQCreateValList());
    back.As(m);
    m->Unmarshal(wire.data(), size);
    m.reset();
    tagTQVAL r;
    for (std::size_t i : order) {
      back->GetValByRef(keys[i].c_str(), &r);
      if (i % 2 == 0) {
        benchmark::DoNotOptimize(r.pstrVal[0]);
      } else {
        benchmark::DoNotOptimize(r.lVal);
      }
    }
    back.reset();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_TQValListKeyed)->Arg(20)->Arg(200)->Arg(2000)->Arg(20000)->Apply(Slices);

void BM_MsgpackIndexed(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  const auto& keys = FieldKeys(n);
  const auto& order = ReadOrder(n);
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  std::mutex packLock, unpackLock;
  FaultCount faults(state);
  for (auto _ : state) {
    msgpack_sbuffer_clear(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    msgpack_pack_map(&pk, uint32_t(n));
    for (std::size_t i = 0; i < n; ++i) {
      std::lock_guard<std::mutex> g(packLock);
      pack_str(&pk, keys[i].c_str());
      if (i % 2 == 0) {
        pack_str(&pk, kFieldText);
      } else {
        msgpack_pack_int32(&pk, int32_t(i));
      }
    }
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    std::size_t off = 0;
    {
      std::lock_guard<std::mutex> g(unpackLock);
      msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off);
    }
    KeyIndex byKey(result.data.via.map);
    for (std::size_t i : order) {
      const msgpack_object* o = byKey.Get(keys[i].c_str());
      if (i % 2 == 0) {
        benchmark::DoNotOptimize(o->via.str.ptr[0]);
      } else {
        benchmark::DoNotOptimize(o->via.i64);
      }
    }
    msgpack_unpacked_destroy(&result);
  }
  msgpack_sbuffer_destroy(&sbuf);
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_MsgpackIndexed)->Arg(20)->Arg(200)->Arg(2000)->Arg(20000)->Apply(Slices);

}  // namespace
