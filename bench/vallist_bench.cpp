// A typical request list: 20 entries (short strings, numbers, a double, a
// GUID-free 1 KB blob), built fresh, marshalled, unmarshalled into a fresh
// list and every entry read back by key.  msgpack-c packs and unpacks the
// same map in the same run, twice: reading every entry by position (no keyed
// container), and reading the same 20 entries by key through a hash map of
// the unpacked keys, as a caller that needs keyed access would.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tqvallist.h"

namespace {

struct StrField {
  const char* key;
  const char* value;
};
const StrField kStrings[] = {
    {"REQUEST_METHOD", "GET"},       {"SERVER_NAME", "www.example"}, {"SCRIPT_NAME", "/app/login"},
    {"QUERY_STRING", "a=1&b=two"},   {"CONTENT_TYPE", "text/html"},  {"HTTP_ACCEPT", "*/*"},
    {"REMOTE_ADDR", "127.0.0.1"},    {"HTTP_COOKIE", "sid=ab12cd"},  {"PATH_INFO", "/index"},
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

void BM_TQValList(benchmark::State& state) {
  std::memset(g_blob, 'x', sizeof g_blob);
  std::vector<unsigned char> wire(4096);
  for (auto _ : state) {
    ITQValList* list = TQCreateValList();
    for (const auto& f : kStrings) list->SetValString(f.key, f.value);
    for (const auto& f : kInts) list->SetValInt(f.key, f.value);
    tagTQVAL v{};
    v.vt = TQVT_R8;
    v.dblVal = kDouble;
    list->SetVal(kDoubleKey, &v);
    TQSetValList(list, kShortKey, TQVT_BOOL, 0xFFFF);
    TQSetValList(list, kUintKey, TQVT_UI4, 0xCAFE);
    list->SetValBLOB(kBlobKey, g_blob, sizeof g_blob);

    ITQMarshal* m = nullptr;
    list->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m));
    TQULONG n = 0;
    m->MarshalSize(&n);
    if (wire.size() < n) wire.resize(n);
    m->Marshal(wire.data());
    m->Release();
    list->Release();

    ITQValList* back = TQCreateValList();
    back->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m));
    m->Unmarshal(wire.data(), n);
    m->Release();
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
    back->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TQValList);

void pack_str(msgpack_packer* pk, const char* s) {
  std::size_t n = std::strlen(s);
  msgpack_pack_str(pk, n);
  msgpack_pack_str_body(pk, s, n);
}

// Packs the request map into sbuf.
void pack_request(msgpack_sbuffer* sbuf) {
  msgpack_sbuffer_clear(sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, sbuf, msgpack_sbuffer_write);
  msgpack_pack_map(&pk, 20);
  for (const auto& f : kStrings) {
    pack_str(&pk, f.key);
    pack_str(&pk, f.value);
  }
  for (const auto& f : kInts) {
    pack_str(&pk, f.key);
    msgpack_pack_int32(&pk, f.value);
  }
  pack_str(&pk, kDoubleKey);
  msgpack_pack_double(&pk, kDouble);
  pack_str(&pk, kShortKey);
  msgpack_pack_true(&pk);
  pack_str(&pk, kUintKey);
  msgpack_pack_uint32(&pk, 0xCAFE);
  pack_str(&pk, kBlobKey);
  msgpack_pack_bin(&pk, sizeof g_blob);
  msgpack_pack_bin_body(&pk, g_blob, sizeof g_blob);
}

// Unpacks, keys every entry by its name, then reads the 20 entries by key.
void BM_MsgpackKeyed(benchmark::State& state) {
  std::memset(g_blob, 'x', sizeof g_blob);
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  for (auto _ : state) {
    pack_request(&sbuf);
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    std::size_t off = 0;
    msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off);
    const msgpack_object_map& map = result.data.via.map;
    std::unordered_map<std::string_view, const msgpack_object*> byKey;
    byKey.reserve(map.size);
    for (uint32_t i = 0; i < map.size; ++i) {
      const msgpack_object& k = map.ptr[i].key;
      byKey.emplace(std::string_view(k.via.str.ptr, k.via.str.size), &map.ptr[i].val);
    }
    for (const auto& f : kStrings) benchmark::DoNotOptimize(byKey.find(f.key)->second->via.str.ptr[0]);
    for (const auto& f : kInts) benchmark::DoNotOptimize(byKey.find(f.key)->second->via.i64);
    benchmark::DoNotOptimize(byKey.find(kDoubleKey)->second->via.f64);
    benchmark::DoNotOptimize(byKey.find(kShortKey)->second->via.boolean);
    benchmark::DoNotOptimize(byKey.find(kUintKey)->second->via.u64);
    const msgpack_object_bin& bin = byKey.find(kBlobKey)->second->via.bin;
    benchmark::DoNotOptimize(bin.ptr[bin.size - 1]);
    msgpack_unpacked_destroy(&result);
  }
  msgpack_sbuffer_destroy(&sbuf);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgpackKeyed);

void BM_Msgpack(benchmark::State& state) {
  std::memset(g_blob, 'x', sizeof g_blob);
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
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
BENCHMARK(BM_Msgpack);

}  // namespace
