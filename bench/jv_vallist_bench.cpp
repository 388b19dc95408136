// Typed values across the Java bridge, per call, for an int, a 64-byte
// string and a 1 KB block under one key of a value list:
//   Bridge/Set  ValList.setValnative through its entry stub: the Java key and
//               TQVAL converted (the union's accessors called), SetVal, the
//               converted value freed
//   Cpp/Set     SetVal of the same native value on the C++ list (the list's
//               deep copy replacing the old one), the floor
//   Bridge/Get  ValList.getValnative through its entry stub: GetVal's deep
//               copy converted into a new Java TQVAL, then freed
//   Cpp/Get     GetVal's deep copy, then TQVALClear
// Both sides work on the same list class and key.  The machine has no
// collector: every 4096 calls it is reset outside the timing.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "javakit.h"
#include "jvbase_natives.h"
#include "tqjvframe.h"
#include "tqvallist.h"

namespace {

constexpr int kResetEvery = 4096;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_jv_vallist: %s\n", why.c_str());
  std::exit(1);
}

NmiStub Stub(const char* name) {
  static void* lib = [] {
    void* l = dlopen(TQ_BENCH_LIBDIR "/libjvbase.so", RTLD_NOW | RTLD_GLOBAL);
    if (l == nullptr) Die(dlerror());
    return l;
  }();
  auto s = reinterpret_cast<NmiStub>(dlsym(lib, name));
  if (s == nullptr) Die(std::string("no ") + name);
  return s;
}

enum Kind { kInt, kString, kBlock };

const std::string& Text() {
  static const std::string t(64, 's');
  return t;
}
const std::vector<unsigned char>& Block() {
  static const std::vector<unsigned char> b(1024, 0x5A);
  return b;
}

// The native value of a kind (borrowing the static payloads).
tagTQVAL Native(Kind k) {
  tagTQVAL v;
  std::memset(&v, 0, sizeof v);
  switch (k) {
    case kInt:
      v.vt = TQVT_I4;
      v.lVal = 4711;
      break;
    case kString:
      v.vt = TQVT_LPSTR | TQVT_BORROWED;
      v.pstrVal = const_cast<char*>(Text().c_str());
      break;
    case kBlock:
      v.vt = TQVT_BLOB | TQVT_BORROWED;
      v.pbyteVal = const_cast<unsigned char*>(Block().data());
      TQVALSetBLOBSize(&v, static_cast<TQULONG>(Block().size()));
      break;
  }
  return v;
}

// One machine with a list wrapper, the key and the Java value of a kind.
struct Machine {
  explicit Machine(Kind k) : kind(k) { Fresh(); }
  ~Machine() {
    Drop();
  }
  void Drop() {
    if (list != nullptr) {
      if (auto* p = static_cast<IUnknown*>(nmi::SlotClear(&unhand(list)->pUnk))) p->Release();
      list = nullptr;
    }
  }
  void Fresh() {
    Drop();
    vm.reset();
    vm.reset(new tqtest::JavaVM);
    ITQValList* l = TQCreateValList();
    list = tqtest::NewCOM(l, "com/zivezevivi/util/ValList");
    l->Release();
    key = tqtest::JavaString(u"value");
    tagTQVAL v = Native(kind);
    value = TQMakeJavaTQVAL(&v);
    if (value == nullptr) Die("no Java value");
  }
  Kind kind;
  std::unique_ptr<tqtest::JavaVM> vm;
  Hcom_zivezevivi_types_COM* list = nullptr;
  Hjava_lang_String* key = nullptr;
  Hcom_zivezevivi_types_TQVAL* value = nullptr;
};

std::int32_t BridgeSet(NmiStub set, Machine& m) {
  stack_item items[4] = {};
  items[0].p = m.list;
  items[1].p = m.key;
  items[2].p = m.value;
  set(items, EE());
  return items[0].i;
}

Hjava_lang_Object* BridgeGet(NmiStub get, Machine& m) {
  stack_item items[3] = {};
  items[0].p = m.list;
  items[1].p = m.key;
  get(items, EE());
  return items[0].h;
}

// Both sides agree before timing: what the bridge stores reads back on the
// C++ side as the native value, and the reverse.
void Check(Kind k) {
  Machine m(k);
  NmiStub set = Stub("Java_com_zivezevivi_util_ValList_setValnative_stub");
  NmiStub get = Stub("Java_com_zivezevivi_util_ValList_getValnative_stub");
  if (BridgeSet(set, m) != 0) Die("setValnative failed");
  auto* list = static_cast<ITQValList*>(nmi::SlotGet(&unhand(m.list)->pUnk));
  tagTQVAL want = Native(k);
  tagTQVAL got;
  std::memset(&got, 0, sizeof got);
  if (list->GetVal("value", &got) != TQ_S_OK) Die("GetVal failed");
  std::vector<unsigned char> a(TQVALWrite(&want, nullptr)), b(TQVALWrite(&got, nullptr));
  TQVALWrite(&want, a.data());
  TQVALWrite(&got, b.data());
  TQVALClear(&got);
  if (a != b) Die("the bridge stored another value");
  auto* back = reinterpret_cast<Hcom_zivezevivi_types_TQVAL*>(BridgeGet(get, m));
  tagTQVAL* n = back != nullptr ? TQJavaGetTQVAL(back) : nullptr;
  if (n == nullptr) Die("getValnative failed");
  std::vector<unsigned char> c(TQVALWrite(n, nullptr));
  TQVALWrite(n, c.data());
  TQJavaClearTQVAL(n);
  delete n;
  if (a != c) Die("the bridge read back another value");
}

void BM_BridgeSet(benchmark::State& state, Kind k) {
  Check(k);
  Machine m(k);
  NmiStub set = Stub("Java_com_zivezevivi_util_ValList_setValnative_stub");
  int calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BridgeSet(set, m));
    if (++calls == kResetEvery) {
      state.PauseTiming();
      m.Fresh();
      calls = 0;
      state.ResumeTiming();
    }
  }
}

void BM_CppSet(benchmark::State& state, Kind k) {
  ITQValList* list = TQCreateValList();
  tagTQVAL v = Native(k);
  for (auto _ : state) benchmark::DoNotOptimize(list->SetVal("value", &v));
  list->Release();
}

void BM_BridgeGet(benchmark::State& state, Kind k) {
  Check(k);
  Machine m(k);
  NmiStub set = Stub("Java_com_zivezevivi_util_ValList_setValnative_stub");
  NmiStub get = Stub("Java_com_zivezevivi_util_ValList_getValnative_stub");
  BridgeSet(set, m);
  int calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BridgeGet(get, m));
    if (++calls == kResetEvery) {
      state.PauseTiming();
      m.Fresh();
      BridgeSet(set, m);
      calls = 0;
      state.ResumeTiming();
    }
  }
}

void BM_CppGet(benchmark::State& state, Kind k) {
  ITQValList* list = TQCreateValList();
  tagTQVAL v = Native(k);
  list->SetVal("value", &v);
  for (auto _ : state) {
    tagTQVAL out;
    std::memset(&out, 0, sizeof out);
    benchmark::DoNotOptimize(list->GetVal("value", &out));
    TQVALClear(&out);
  }
  list->Release();
}

BENCHMARK_CAPTURE(BM_BridgeSet, int, kInt);
BENCHMARK_CAPTURE(BM_CppSet, int, kInt);
BENCHMARK_CAPTURE(BM_BridgeSet, string64, kString);
BENCHMARK_CAPTURE(BM_CppSet, string64, kString);
BENCHMARK_CAPTURE(BM_BridgeSet, block1k, kBlock);
BENCHMARK_CAPTURE(BM_CppSet, block1k, kBlock);
BENCHMARK_CAPTURE(BM_BridgeGet, int, kInt);
BENCHMARK_CAPTURE(BM_CppGet, int, kInt);
BENCHMARK_CAPTURE(BM_BridgeGet, string64, kString);
BENCHMARK_CAPTURE(BM_CppGet, string64, kString);
BENCHMARK_CAPTURE(BM_BridgeGet, block1k, kBlock);
BENCHMARK_CAPTURE(BM_CppGet, block1k, kBlock);

}  // namespace
