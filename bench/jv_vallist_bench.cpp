// Typed values across the Java bridge, per call, for an int, a 64-byte
// string and a 1 KB block under one key of a value list:
//   Bridge/Set  ValList.setValnative through its entry stub: the Java list
//               resolved to its native list (handle table, QueryInterface,
//               Release), the Java key and TQVAL converted (the union's
//               accessors called), SetVal, the converted value freed
//   Cpp/Set     the floor of the same work through the machine's public
//               calls, on the native list at hand: the key converted
//               (javaString2CString), the TQVAL's fields and its union's
//               getter read (a string converted into a buffer, a block's
//               bytes lent), SetVal
//   Bridge/Get  ValList.getValnative through its entry stub: the Java list
//               resolved, the key converted, GetVal's deep copy converted
//               into a new Java TQVAL, then freed
//   Cpp/Get     the floor: the key converted, GetVal's deep copy, the Java
//               union and TQVAL constructed (ConstructId with the
//               constructors found once, as the bridge keeps them), the
//               union's setter called with the member (makeJavaString for a
//               string, NewArrayOf for a block), the TQVAL's fields set,
//               then TQVALClear
// Both sides work on the same list class and key, and both make the checks
// that a correct caller of the machine makes and that the conversions'
// rules ask for: a null or empty value or union, a union of another class
// than the one the accessor was found in, a call that raised (its
// exception cleared) or constructed nothing, and the remembered ids'
// generation before each use.  What the floor leaves out is the bridge's
// own part: resolving the Java list through the handle table and asking it
// for the interface, the international-mode test of each string
// conversion, and the conversions' glue.  The machine has no collector:
// every 4096 calls it is reset outside the timing.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "javakit.h"
#include "tqjvdata.h"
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
  ~Machine() { Drop(); }
  void Drop() {
    if (list != nullptr) {
      TQComPtr<IUnknown> held(
          static_cast<IUnknown*>(nmi::SlotClear(&unhand(list)->pUnk)));  // the handle's reference
      list = nullptr;
    }
  }
  void Fresh() {
    Drop();
    vm.reset();
    vm.reset(new tqtest::JavaVM);
    // The handle takes a reference of its own.
    list = tqtest::NewCOM(TQComPtr<ITQValList>(TQCreateValList()).get(), "com/zivezevivi/util/ValList");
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

// The value classes, their constructors and the union's accessors of a
// kind, found once by name, as the bridge keeps them per thread.
struct FloorIds {
  explicit FloorIds(Kind k) {
    tag = FindClass(nullptr, kTQJavaTQVALtagClass, 1);
    value = FindClass(nullptr, kTQJavaTQVALClass, 1);
    tagCtor = nmi::FindConstructorId(tag, "()");
    valueCtor = nmi::FindConstructorId(value, "()");
    const char* name = k == kInt ? "lVal" : k == kString ? "pstrVal" : "pbyteVal";
    const char* type = k == kInt ? "I" : k == kString ? "Ljava/lang/String;" : "[B";
    getter = nmi::FindMethodId(tag, name, (std::string("()") + type).c_str(), false);
    setter = nmi::FindMethodId(tag, name, (std::string("(") + type + ")V").c_str(), false);
    if (!tag || !value || !tagCtor || !valueCtor || !getter || !setter) Die("the value classes are not there");
    generation = counter->load(std::memory_order_acquire);
  }
  // The machine's contract for remembered ids: they name the classes only
  // while its generation reads the same (Java code the floor calls may
  // redefine a class), so a correct caller checks before each use.
  bool Current() const { return counter->load(std::memory_order_acquire) == generation; }
  const std::atomic<std::uint64_t>* counter = &nmi::GenerationCounter();
  std::uint64_t generation = 0;
  ClassClass* tag;
  ClassClass* value;
  methodblock* tagCtor;
  methodblock* valueCtor;
  methodblock* getter;
  methodblock* setter;
};

ITQValList* NativeList(Machine& m) { return static_cast<ITQValList*>(nmi::SlotGet(&unhand(m.list)->pUnk)); }

std::int32_t FloorSet(const FloorIds& ids, Kind k, ITQValList* list, Machine& m) {
  execenv* ee = EE();
  char key[256];
  javaString2CString(m.key, key, sizeof key);
  Hcom_zivezevivi_types_TQVAL* jv = m.value;
  // A value without its union, a union of another class than the one the
  // getter was found in (a subclass may override it) or stale ids: the
  // floor stores nothing of its own (the list reports a null value).
  if (jv == nullptr || jv->obj == nullptr) return list->SetVal(key, nullptr);
  Hcom_zivezevivi_types_TQVALtag* tag = unhand(jv)->value;
  if (tag == nullptr || tag->obj == nullptr || nmi::ClassOf(tag) != ids.tag || !ids.Current()) {
    return list->SetVal(key, nullptr);
  }
  tagTQVAL v;
  std::memset(&v, 0, sizeof v);
  v.wReserved1 = static_cast<TQUSHORT>(unhand(jv)->reserved1);
  v.wReserved2 = static_cast<TQUSHORT>(unhand(jv)->reserved2);
  v.wReserved3 = static_cast<TQUSHORT>(unhand(jv)->reserved3);
  const std::int32_t t = unhand(tag)->tagType;
  const std::intptr_t got = nmi::CallMethodId(ee, tag, ids.getter, {});
  if (exceptionOccurred(ee)) {  // a getter that raised: no value
    exceptionClear(ee);
    return list->SetVal(key, nullptr);
  }
  char text[256];
  switch (k) {
    case kInt:
      v.vt = static_cast<TQUSHORT>(t);
      v.lVal = static_cast<TQLONG>(got);
      break;
    case kString:
      v.vt = static_cast<TQUSHORT>(t | TQVT_BORROWED);
      v.pstrVal = javaString2CString(reinterpret_cast<Hjava_lang_String*>(got), text, sizeof text);
      break;
    case kBlock: {
      auto* a = reinterpret_cast<HArrayOfByte*>(got);
      v.vt = static_cast<TQUSHORT>(t | TQVT_BORROWED);
      v.pbyteVal = reinterpret_cast<unsigned char*>(unhand(a)->body);
      TQVALSetBLOBSize(&v, static_cast<TQULONG>(obj_length(a)));
      break;
    }
  }
  return list->SetVal(key, &v);
}

Hjava_lang_Object* FloorMake(const FloorIds& ids, Kind k, execenv* ee, const tagTQVAL& v);

Hjava_lang_Object* FloorGet(const FloorIds& ids, Kind k, ITQValList* list, Machine& m) {
  execenv* ee = EE();
  char key[256];
  javaString2CString(m.key, key, sizeof key);
  tagTQVAL v;
  std::memset(&v, 0, sizeof v);
  if (list->GetVal(key, &v) != TQ_S_OK) return nullptr;
  Hjava_lang_Object* out = FloorMake(ids, k, ee, v);
  TQVALClear(&v);
  return out;
}

// The Java value of v, or null: every call that may raise or give null is
// checked (an exception cleared), and the remembered ids before each use.
Hjava_lang_Object* FloorMake(const FloorIds& ids, Kind k, execenv* ee, const tagTQVAL& v) {
  if (!ids.Current()) return nullptr;
  Hjava_lang_Object* tag = nmi::ConstructId(ee, ids.tag, ids.tagCtor);
  if (tag == nullptr || tag->obj == nullptr) {
    exceptionClear(ee);
    return nullptr;
  }
  const std::int32_t t = v.vt & TQVT_TYPEMASK;
  static_cast<Classcom_zivezevivi_types_TQVALtag*>(tag->obj)->tagType = t;
  nmi::Value arg{};
  switch (k) {
    case kInt: arg = nmi::Int(v.lVal); break;
    case kString:
      arg = nmi::Ref(reinterpret_cast<Hjava_lang_Object*>(
          makeJavaString(v.pstrVal, static_cast<int>(std::strlen(v.pstrVal)))));
      break;
    case kBlock:
      arg = nmi::Ref(
          nmi::NewArrayOf(T_BYTE, static_cast<int>(TQVALGetBLOBSize(const_cast<tagTQVAL*>(&v))), v.pbyteVal));
      break;
  }
  if (!ids.Current()) return nullptr;
  nmi::CallMethodId(ee, tag, ids.setter, {&arg, 1});
  if (exceptionOccurred(ee)) {
    exceptionClear(ee);
    return nullptr;
  }
  if (!ids.Current()) return nullptr;
  auto* out = static_cast<Hcom_zivezevivi_types_TQVAL*>(nmi::ConstructId(ee, ids.value, ids.valueCtor));
  if (out == nullptr) {
    exceptionClear(ee);
    return nullptr;
  }
  if (out->obj == nullptr) return out;
  unhand(out)->type = t;
  unhand(out)->reserved1 = v.wReserved1;
  unhand(out)->reserved2 = v.wReserved2;
  unhand(out)->reserved3 = v.wReserved3;
  unhand(out)->value = static_cast<Hcom_zivezevivi_types_TQVALtag*>(tag);
  return out;
}

// The floor stores and reads back what the bridge does.
void CheckFloor(Kind k) {
  Machine m(k);
  FloorIds ids(k);
  ITQValList* list = NativeList(m);
  if (FloorSet(ids, k, list, m) != TQ_S_OK) Die("the floor's SetVal failed");
  tagTQVAL want = Native(k), got;
  std::memset(&got, 0, sizeof got);
  if (list->GetVal("value", &got) != TQ_S_OK) Die("GetVal failed");
  std::vector<unsigned char> a(TQVALWrite(&want, nullptr)), b(TQVALWrite(&got, nullptr));
  TQVALWrite(&want, a.data());
  TQVALWrite(&got, b.data());
  TQVALClear(&got);
  if (a != b) Die("the floor stored another value");
  auto* back = reinterpret_cast<Hcom_zivezevivi_types_TQVAL*>(FloorGet(ids, k, list, m));
  tagTQVAL* n = back != nullptr ? TQJavaGetTQVAL(back) : nullptr;
  if (n == nullptr) Die("the floor made no Java value");
  std::vector<unsigned char> c(TQVALWrite(n, nullptr));
  TQVALWrite(n, c.data());
  TQJavaClearTQVAL(n);
  delete n;
  if (a != c) Die("the floor made another Java value");
}

void BM_CppSet(benchmark::State& state, Kind k) {
  CheckFloor(k);
  Machine m(k);
  FloorIds ids(k);
  ITQValList* list = NativeList(m);
  int calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FloorSet(ids, k, list, m));
    if (++calls == kResetEvery) {
      state.PauseTiming();
      m.Fresh();
      ids = FloorIds(k);  // a new machine: its classes anew
      list = NativeList(m);
      calls = 0;
      state.ResumeTiming();
    }
  }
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
  CheckFloor(k);
  Machine m(k);
  FloorIds ids(k);
  ITQValList* list = NativeList(m);
  FloorSet(ids, k, list, m);
  int calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FloorGet(ids, k, list, m));
    if (++calls == kResetEvery) {
      state.PauseTiming();
      m.Fresh();
      ids = FloorIds(k);  // a new machine: its classes anew
      list = NativeList(m);
      FloorSet(ids, k, list, m);
      calls = 0;
      state.ResumeTiming();
    }
  }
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
