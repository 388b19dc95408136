// The virtual machine: class table, objects and arrays, execution
// environments, calls into Java methods and native stubs, strings and
// exceptions.
#include <dlfcn.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nmi.h"
#include "nmiint.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"

struct methodblock {
  std::string name;
  std::string sig;
  bool isStatic = false;
  bool isNative = false;
  nmi::Method body;
  std::string stub;                     // explicit entry-stub symbol, or empty
  std::atomic<NmiStub> bound{nullptr};  // the entry stub, once found
  std::vector<char> args;               // descriptor letters: I S C B Z F D J L [
  char ret = 'V';
  ClassClass* owner = nullptr;
  // Read by the calls of remembered methods, set with the descriptor:
  bool narrows = false;    // an S C B or Z argument (narrowed before the body sees it)
  bool allocOnly = false;  // a constructor without arguments and without a body
};

struct alignas(32) ClassClass {
  std::string name;
  ClassClass* super = nullptr;
  std::size_t size = 0;
  bool noData = false;
  std::size_t record = 0;  // the heap bytes of an object (see RecordSize)
  std::vector<std::unique_ptr<methodblock>> ctors;
  std::vector<std::unique_ptr<methodblock>> methods;
};

namespace {

using nmi::Value;

constexpr const char* kObject = "java/lang/Object";
constexpr const char* kString = "java/lang/String";
constexpr const char* kThrowable = "java/lang/Throwable";

// One allocation of the heap: the handle first, so a handle pointer is the
// record's pointer, and the instance data or elements right after the record
// in the same block.
struct alignas(16) HeapObject {
  Hjava_lang_Object h;
  ClassClass* cls;  // null for arrays
};

static_assert(sizeof(HeapObject) % alignof(HeapObject) == 0 && alignof(HeapObject) == 16);

// The heap bytes of a record with `body` bytes of data (a whole number of
// records' alignment); 0 when it cannot be made.
constexpr std::size_t RecordSize(std::size_t body) {
  constexpr std::size_t kAlign = alignof(HeapObject);
  if (body > SIZE_MAX - sizeof(HeapObject) - kAlign) return 0;
  return (sizeof(HeapObject) + body + kAlign - 1) / kAlign * kAlign;
}

// Class names are looked up by any string form without making a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Machine {
  TQSharedMutex classMu;
  std::unordered_map<std::string, ClassClass*, NameHash, std::equal_to<>> classes TQ_GUARDED_BY(classMu);
  std::vector<std::unique_ptr<ClassClass>> allClasses TQ_GUARDED_BY(classMu);
  // Bumped (under classMu, exclusively: see Changed) whenever a class or
  // method is defined, replaced or dropped: the lookup caches of the threads
  // hold only answers of the current generation.
  std::atomic<std::uint64_t> generation{1};

  // The heap: records are cut from blocks one after the other, as a
  // machine's allocation buffer does, and all go together at Reset, which
  // keeps some blocks for the next round.  A large record gets an
  // allocation of its own (every record does under the address checker,
  // which then sees each record's bounds).
  //
  // Each thread cuts its small records from a chunk of a block of its own
  // (its allocation buffer), taking heapMu only for the next chunk.  Reset
  // bumps heapEpoch, which retires every thread's buffer.
  TQMutex heapMu;
  std::vector<char*> blocks TQ_GUARDED_BY(heapMu);
  std::size_t used TQ_GUARDED_BY(heapMu) = 0;  // blocks in use
  char* next TQ_GUARDED_BY(heapMu) = nullptr;  // free space of the current block
  std::size_t left TQ_GUARDED_BY(heapMu) = 0;
  std::vector<char*> own TQ_GUARDED_BY(heapMu);
  std::atomic<std::uint64_t> heapEpoch{1};
  std::vector<char*> cstrings TQ_GUARDED_BY(heapMu);
  // Resets so far: a heap mark belongs to one round.
  std::uint64_t round TQ_GUARDED_BY(heapMu) = 0;

  // Objects made since the last Reset: each thread counts its own (no
  // shared write per object); a thread that ends leaves its count in
  // `retired` and its counter to the next thread.
  struct Counter {
    std::atomic<std::size_t> n{0};
    bool inUse = false;
  };
  TQMutex countMu;
  std::vector<std::unique_ptr<Counter>> counters TQ_GUARDED_BY(countMu);
  std::size_t retired TQ_GUARDED_BY(countMu) = 0;
  std::atomic<int> failures{0};

  TQMutex libMu;
  std::vector<void*> libraries TQ_GUARDED_BY(libMu);
  std::string libraryPath TQ_GUARDED_BY(libMu);

  Machine();
};

// The machine once it is made (see M), for paths that call nothing.
std::atomic<Machine*> gMachine{nullptr};

[[gnu::always_inline]] inline Machine& M() {
  static Machine* m = [] {
    auto* made = new Machine;  // lives as long as the process
    gMachine.store(made, std::memory_order_release);
    return made;
  }();
  return *m;
}

// Descriptors ------------------------------------------------------------

bool FieldType(std::string_view s, std::size_t& i, char& letter) {
  if (i >= s.size()) return false;
  char c = s[i];
  switch (c) {
    case 'B':
    case 'C':
    case 'D':
    case 'F':
    case 'I':
    case 'J':
    case 'S':
    case 'Z':
      ++i;
      letter = c;
      return true;
    case 'L': {
      std::size_t e = s.find(';', i);
      if (e == std::string_view::npos || e == i + 1) return false;
      i = e + 1;
      letter = 'L';
      return true;
    }
    case '[': {
      ++i;
      char inner;
      if (!FieldType(s, i, inner)) return false;
      letter = '[';
      return true;
    }
    default: return false;
  }
}

// "(<args>)<ret>"; a constructor's descriptor has no return type (or "V").
bool ParseDescriptor(std::string_view s, bool ctor, std::vector<char>* args, char* ret) {
  if (s.empty() || s[0] != '(') return false;
  std::size_t i = 1;
  args->clear();
  while (i < s.size() && s[i] != ')') {
    char l;
    if (!FieldType(s, i, l)) return false;
    args->push_back(l);
  }
  if (i >= s.size()) return false;
  ++i;
  if (ctor) {
    *ret = 'V';
    return i == s.size() || (i + 1 == s.size() && s[i] == 'V');
  }
  if (i + 1 == s.size() && s[i] == 'V') {
    *ret = 'V';
    return true;
  }
  char l;
  if (!FieldType(s, i, l) || i != s.size()) return false;
  *ret = l;
  return true;
}

std::string CtorKey(std::string_view sig) {
  std::string k(sig);
  if (!k.empty() && k.back() == 'V') k.pop_back();
  return k;
}

// Classes ----------------------------------------------------------------

// Per-thread caches of the lookups by name.  An entry is taken only in the
// generation it was made in, and only when its name still reads the same
// (a caller may pass the same buffer with other contents).  A key may sit in
// either entry of a pair.
constexpr std::size_t kClassCache = 32;
constexpr std::size_t kMethodCache = 64;

struct ClassEntry {
  const char* name = nullptr;
  std::uint64_t generation = 0;
  ClassClass* cls = nullptr;
};

struct MethodEntry {
  ClassClass* cls = nullptr;
  const char* name = nullptr;
  const char* sig = nullptr;
  std::uint64_t generation = 0;
  methodblock* mb = nullptr;
  bool isStatic = false;
};

// A thread's allocation buffer: free space of a chunk, valid while the
// machine's heap epoch is the one it was cut in.
struct AllocBuffer {
  char* next = nullptr;
  std::size_t left = 0;
  std::uint64_t epoch = 0;
};

// Everything the machine keeps per thread, in one thread-local record.
struct LookupCache {
  ClassEntry classes[kClassCache];
  MethodEntry methods[kMethodCache];
  MethodEntry ctors[kClassCache];
  ClassEntry string;  // java/lang/String, for the machine's own strings
  AllocBuffer heap;
  Machine::Counter* counter = nullptr;  // this thread's count of objects
  execenv ee{};

  LookupCache() = default;
  LookupCache(const LookupCache&) = delete;
  LookupCache& operator=(const LookupCache&) = delete;
  ~LookupCache();
};

// The calling thread's record.  A plain pointer in the thread's static
// storage reaches it in one load; the record itself (built on first use,
// destroyed when the thread ends) is behind it.
[[gnu::tls_model("initial-exec")]] thread_local LookupCache* tCache = nullptr;

LookupCache::~LookupCache() {
  tCache = nullptr;
  if (counter == nullptr) return;
  Machine& m = M();
  TQLockGuard lock(m.countMu);
  m.retired += counter->n.load(std::memory_order_relaxed);
  counter->n.store(0, std::memory_order_relaxed);
  counter->inUse = false;
}

[[gnu::noinline]] LookupCache& NewCache() {
  thread_local LookupCache cache;
  tCache = &cache;
  return cache;
}

inline LookupCache& Cache() {
  LookupCache* c = tCache;
  return c != nullptr ? *c : NewCache();
}

// Gives the thread a counter of its own.
[[gnu::noinline]] void TakeCounter(Machine& m, LookupCache& tc) {
  TQLockGuard lock(m.countMu);
  for (auto& c : m.counters) {
    if (!c->inUse) {
      tc.counter = c.get();
      break;
    }
  }
  if (tc.counter == nullptr) {
    m.counters.push_back(std::make_unique<Machine::Counter>());
    tc.counter = m.counters.back().get();
  }
  tc.counter->inUse = true;
}

// Counts one object made by this thread.
inline void CountObject(Machine& m, LookupCache& tc) {
  if (tc.counter == nullptr) TakeCounter(m, tc);
  // Only this thread writes its counter.
  tc.counter->n.store(tc.counter->n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// True when the first n bytes of name are have's (n = have's length): read
// no further than the caller's first differing byte, so a shorter name is
// never overrun.  Short names are compared in line.
inline bool SamePrefix(const std::string& have, const char* name) {
  const std::size_t n = have.size();
  if (n > 16) return std::strncmp(have.c_str(), name, n) == 0;
  const char* h = have.c_str();
  for (std::size_t i = 0; i < n; ++i) {
    if (name[i] != h[i]) return false;
  }
  return true;
}

// True when name reads as have.
inline bool SameName(const std::string& have, const char* name) {
  return SamePrefix(have, name) && name[have.size()] == '\0';
}

// True when signature is have, or have followed by a "V".
inline bool SameCtorSignature(const std::string& have, const char* signature) {
  if (!SamePrefix(have, signature)) return false;
  const std::size_t n = have.size();
  return signature[n] == '\0' || (signature[n] == 'V' && signature[n + 1] == '\0');
}

// The first entry of the pair of a cache of n entries for the key (a, b).
std::size_t Pair(const void* a, const void* b, std::size_t n) {
  std::uint64_t x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(a)) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(b)) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(x >> 40) & (n - 2);
}

// The entry of a pair that a new answer of generation gen replaces: one
// left from an older generation, else the first, whose answer moves on to
// the second.
template <class E>
E& Victim(E* pair, std::uint64_t gen) {
  if (pair[0].generation != gen) return pair[0];
  if (pair[1].generation != gen) return pair[1];
  pair[1] = pair[0];
  return pair[0];
}

std::uint64_t Generation(Machine& m) { return m.generation.load(std::memory_order_acquire); }

void Changed(Machine& m) TQ_REQUIRES(m.classMu) { m.generation.fetch_add(1, std::memory_order_acq_rel); }

ClassClass* Lookup(const char* name, LookupCache& tc) {
  if (name == nullptr) return nullptr;
  Machine& m = M();
  ClassEntry* pair = &tc.classes[Pair(name, nullptr, kClassCache)];
  const std::uint64_t gen = Generation(m);
  for (int k = 0; k < 2; ++k) {
    ClassEntry& e = pair[k];
    if (e.name == name && e.generation == gen && SameName(e.cls->name, name)) return e.cls;
  }
  TQSharedHold lock(m.classMu);
  auto it = m.classes.find(std::string_view(name));
  if (it == m.classes.end()) return nullptr;
  const std::uint64_t now = Generation(m);
  Victim(pair, now) = ClassEntry{name, now, it->second};
  return it->second;
}

ClassClass* Lookup(const char* name) { return Lookup(name, Cache()); }

// The class java/lang/String, as Lookup finds it; the name is the machine's
// own, so a cached answer of the current generation needs no check.
ClassClass* StringClass(LookupCache& tc) {
  Machine& m = M();
  ClassEntry& e = tc.string;
  const std::uint64_t gen = Generation(m);
  if (e.generation == gen && e.cls != nullptr) return e.cls;
  TQSharedHold lock(m.classMu);
  auto it = m.classes.find(std::string_view(kString));
  if (it == m.classes.end()) return nullptr;
  e = ClassEntry{kString, Generation(m), it->second};
  return it->second;
}

// Defines a class.
ClassClass* DefineLocked(Machine& m, const std::string& name, const std::string& super, std::size_t size,
                         bool noData) TQ_REQUIRES(m.classMu) {
  ClassClass* sup = nullptr;
  if (name != kObject) {
    std::string s = super.empty() ? std::string(kObject) : super;
    auto it = m.classes.find(s);
    if (it == m.classes.end()) return nullptr;
    sup = it->second;
    if (size < sup->size) return nullptr;
  }
  auto c = std::make_unique<ClassClass>();
  c->name = name;
  c->super = sup;
  c->size = size;
  c->noData = noData;
  c->record = RecordSize(noData ? 0 : std::max<std::size_t>(size, 1));
  ClassClass* raw = c.get();
  m.allClasses.push_back(std::move(c));
  m.classes[name] = raw;
  Changed(m);
  return raw;
}

bool AddLocked(ClassClass* cls, std::unique_ptr<methodblock> mb, bool ctor) {
  if (!ParseDescriptor(mb->sig, ctor, &mb->args, &mb->ret)) return false;
  mb->owner = cls;
  mb->narrows = std::any_of(mb->args.begin(), mb->args.end(),
                            [](char l) { return l == 'S' || l == 'C' || l == 'B' || l == 'Z'; });
  mb->allocOnly = ctor && mb->args.empty() && !mb->body && !mb->isNative;
  auto& list = ctor ? cls->ctors : cls->methods;
  if (ctor) mb->sig = CtorKey(mb->sig);
  for (auto& e : list) {
    if (e->name == mb->name && e->sig == mb->sig && e->isStatic == mb->isStatic) {
      e = std::move(mb);
      return true;
    }
  }
  list.push_back(std::move(mb));
  return true;
}

methodblock* FindMethod(LookupCache& tc, ClassClass* c, const char* name, const char* sig, bool isStatic) {
  Machine& m = M();
  MethodEntry* pair = &tc.methods[Pair(c, name, kMethodCache)];
  const std::uint64_t gen = Generation(m);
  for (int k = 0; k < 2; ++k) {
    MethodEntry& e = pair[k];
    if (e.cls == c && e.name == name && e.sig == sig && e.isStatic == isStatic && e.generation == gen &&
        SameName(e.mb->name, name) && SameName(e.mb->sig, sig)) {
      return e.mb;
    }
  }
  TQSharedHold lock(m.classMu);
  const std::uint64_t now = Generation(m);
  for (ClassClass* k = c; k != nullptr; k = k->super) {
    for (auto& mb : k->methods) {
      if (mb->isStatic == isStatic && mb->name == name && mb->sig == sig) {
        Victim(pair, now) = MethodEntry{c, name, sig, now, mb.get(), isStatic};
        return mb.get();
      }
    }
  }
  return nullptr;
}

methodblock* ImplicitCtor() {
  static methodblock* mb = [] {
    auto* b = new methodblock;
    b->name = "<init>";
    b->sig = "()";
    b->allocOnly = true;
    return b;
  }();
  return mb;
}

methodblock* FindCtor(LookupCache& tc, ClassClass* c, const char* signature) {
  Machine& m = M();
  MethodEntry* pair = &tc.ctors[Pair(c, signature, kClassCache)];
  const std::uint64_t gen = Generation(m);
  for (int k = 0; k < 2; ++k) {
    MethodEntry& e = pair[k];
    if (e.cls == c && e.sig == signature && e.generation == gen && SameCtorSignature(e.mb->sig, signature)) {
      return e.mb;
    }
  }
  std::string_view key = signature;
  if (!key.empty() && key.back() == 'V') key.remove_suffix(1);
  TQSharedHold lock(m.classMu);
  methodblock* found = nullptr;
  if (c->ctors.empty()) {
    if (key == "()") found = ImplicitCtor();
  } else {
    for (auto& mb : c->ctors) {
      if (mb->sig == key) {
        found = mb.get();
        break;
      }
    }
  }
  if (found != nullptr) {
    const std::uint64_t now = Generation(m);
    Victim(pair, now) = MethodEntry{c, nullptr, signature, now, found, false};
  }
  return found;
}

// Heap -------------------------------------------------------------------

[[gnu::noinline]] bool TakeFailureSlow(Machine& m) {
  int n = m.failures.load();
  while (n > 0) {
    if (m.failures.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// True when FailAllocations asked this allocation to fail (counting it).
inline bool TakeFailure(Machine& m) {
  return m.failures.load(std::memory_order_acquire) > 0 && TakeFailureSlow(m);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecordEach = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecordEach = true;
#else
constexpr bool kRecordEach = false;
#endif
#else
constexpr bool kRecordEach = false;
#endif
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kBlocksKept = 64;
constexpr std::size_t kChunk = 32 * 1024;  // a thread's allocation buffer

// n bytes of the current block (the next one when they do not fit), or
// null.
char* Cut(Machine& m, std::size_t n) TQ_REQUIRES(m.heapMu) {
  if (n > m.left) {
    if (m.used == m.blocks.size()) {
      if (m.blocks.size() == m.blocks.capacity()) m.blocks.reserve(m.blocks.size() * 2 + 8);
      auto* block = static_cast<char*>(std::malloc(kBlock));
      if (block == nullptr) return nullptr;
      m.blocks.push_back(block);
    }
    m.next = m.blocks[m.used++];
    m.left = kBlock;
  }
  char* p = m.next;
  m.next += n;
  m.left -= n;
  return p;
}

// n bytes (a multiple of the record's alignment) of the heap, or null.
[[gnu::noinline]] void* TakeSlow(Machine& m, LookupCache& tc, std::size_t n) {
  if (!kRecordEach && n <= kChunk / 4) {
    AllocBuffer& b = tc.heap;
    if (b.epoch != m.heapEpoch.load(std::memory_order_acquire) || n > b.left) {
      TQLockGuard lock(m.heapMu);
      char* chunk = Cut(m, kChunk);
      if (chunk == nullptr) return nullptr;
      b.next = chunk;
      b.left = kChunk;
      b.epoch = m.heapEpoch.load(std::memory_order_relaxed);
    }
    char* p = b.next;
    b.next += n;
    b.left -= n;
    CountObject(m, tc);
    return p;
  }
  TQLockGuard lock(m.heapMu);
  if (kRecordEach || n > kBlock / 4) {
    if (m.own.size() == m.own.capacity()) m.own.reserve(m.own.size() * 2 + 8);
    auto* own = static_cast<char*>(std::malloc(n));
    if (own == nullptr) return nullptr;
    m.own.push_back(own);
    CountObject(m, tc);
    return own;
  }
  char* p = Cut(m, n);
  if (p == nullptr) return nullptr;
  CountObject(m, tc);
  return p;
}

// Take, its common case (room in the thread's buffer) in line.
inline void* Take(Machine& m, LookupCache& tc, std::size_t n) {
  AllocBuffer& b = tc.heap;
  if (kRecordEach || n == 0 || n > b.left || tc.counter == nullptr ||
      b.epoch != m.heapEpoch.load(std::memory_order_acquire)) {
    return TakeSlow(m, tc, n);
  }
  char* p = b.next;
  b.next += n;
  b.left -= n;
  tc.counter->n.store(tc.counter->n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return p;
}

// A record of the heap with `body` bytes of data after it (none when body
// is 0), or null.  The record is zeroed, and the data too unless the caller
// fills every byte of them (zeroBody false).
[[gnu::always_inline]] inline HeapObject* NewRecord(Machine& m, LookupCache& tc, std::size_t body,
                                                    bool zeroBody = true) {
  const std::size_t n = RecordSize(body);
  if (n == 0) return nullptr;
  void* at = Take(m, tc, n);
  if (at == nullptr) return nullptr;
  auto* o = new (at) HeapObject;
  o->h.obj = body != 0 ? o + 1 : nullptr;
  o->h.methods = 0;
  o->cls = nullptr;
  if (body != 0 && zeroBody) {
    auto* data = reinterpret_cast<unsigned char*>(o + 1);
    if (body <= 128) {
      // Small data in line, 16 bytes at a time: the record is a whole
      // number of them.
      for (std::size_t i = 0; i < body; i += 16) std::memset(data + i, 0, 16);
    } else {
      std::memset(data, 0, body);
    }
  }
  return o;
}

// n bytes of the thread's buffer in the usual case: room in it and no
// failure asked for (FailAllocations), counted as one object; otherwise
// null, and the caller takes the general way (Take after TakeFailure).
[[gnu::always_inline]] inline char* QuickTake(Machine& m, LookupCache& tc, std::size_t n) {
  AllocBuffer& b = tc.heap;
  if (kRecordEach || n == 0 || n > b.left || tc.counter == nullptr ||
      m.failures.load(std::memory_order_acquire) > 0 || b.epoch != m.heapEpoch.load(std::memory_order_acquire)) {
    return nullptr;
  }
  char* p = b.next;
  b.next += n;
  b.left -= n;
  tc.counter->n.store(tc.counter->n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return p;
}

// Records up to this size are zeroed in line.
constexpr std::size_t kInLineRecord = sizeof(HeapObject) + 128;

// Zeroes the data of a record of n bytes (a whole number of 16) at p.
[[gnu::always_inline]] inline void ZeroData(char* p, std::size_t n) {
  if (n <= kInLineRecord) {
    for (std::size_t i = sizeof(HeapObject); i < n; i += 16) std::memset(p + i, 0, 16);
  } else {
    std::memset(p + sizeof(HeapObject), 0, n - sizeof(HeapObject));
  }
}

// An object of class c in the usual case (see QuickTake), else null.
[[gnu::always_inline]] inline Hjava_lang_Object* QuickObject(Machine& m, LookupCache& tc, ClassClass* c) {
  const std::size_t n = c->record;
  char* p = QuickTake(m, tc, n);
  if (p == nullptr) return nullptr;
  auto* o = new (p) HeapObject;
  o->h.obj = c->noData ? nullptr : o + 1;
  o->h.methods = reinterpret_cast<std::uintptr_t>(c);
  o->cls = c;
  ZeroData(p, n);
  return &o->h;
}

// counted: an allocation on behalf of Java code, which FailAllocations may refuse.
[[gnu::always_inline]] inline Hjava_lang_Object* AllocObject(LookupCache& tc, ClassClass* c, bool counted) {
  Machine& m = M();
  if (Hjava_lang_Object* q = QuickObject(m, tc, c)) return q;
  if (counted && TakeFailure(m)) return nullptr;
  auto* o = NewRecord(m, tc, c->noData ? 0 : std::max<std::size_t>(c->size, 1));
  if (o == nullptr) return nullptr;
  o->cls = c;
  o->h.methods = reinterpret_cast<std::uintptr_t>(c);
  return &o->h;
}

std::size_t ElementSize(int type) {
  switch (type) {
    case T_CLASS: return sizeof(Hjava_lang_Object*);
    case T_CHAR: return sizeof(unicode);
    case T_BYTE: return 1;
    default: return 0;
  }
}

// zeroed false: the caller fills every element.
[[gnu::always_inline]] inline Hjava_lang_Object* AllocArray(LookupCache& tc, int type, int count, bool counted,
                                                            bool withBody = true, bool zeroed = true) {
  std::size_t es = ElementSize(type);
  if (es == 0 || count < 0) return nullptr;
  Machine& m = M();
  const std::size_t body = withBody ? std::max<std::size_t>(es * static_cast<std::size_t>(count), 1) : 0;
  const std::size_t n = RecordSize(body);
  if (char* p = QuickTake(m, tc, n)) {
    auto* o = new (p) HeapObject;
    o->h.obj = body != 0 ? o + 1 : nullptr;
    o->h.methods = (static_cast<std::uintptr_t>(count) << 5) | static_cast<std::uintptr_t>(type);
    o->cls = nullptr;
    if (body != 0 && (zeroed || count == 0)) ZeroData(p, n);
    return &o->h;
  }
  if (counted && TakeFailure(m)) return nullptr;
  auto* o = NewRecord(m, tc, body, zeroed || count == 0);
  if (o == nullptr) return nullptr;
  o->h.methods = (static_cast<std::uintptr_t>(count) << 5) | static_cast<std::uintptr_t>(type);
  return &o->h;
}

// An object's handle carries its class in its second word (nmi::ClassOf).
ClassClass* ClassOfHandle(Hjava_lang_Object* h) { return nmi::ClassOf(h); }

// Strings ------------------------------------------------------------------

// The characters of a string, checked against its array.
std::u16string_view Chars(Hjava_lang_String* s) { return nmi::StringView(s); }

Hjava_lang_String* MakeString(std::u16string_view chars, bool counted) {
  LookupCache& tc = Cache();
  ClassClass* c = StringClass(tc);
  if (c == nullptr || c->noData || c->size < sizeof(Classjava_lang_String)) return nullptr;
  if (chars.size() > static_cast<std::size_t>(INT32_MAX >> 5)) return nullptr;
  auto* s = reinterpret_cast<Hjava_lang_String*>(AllocObject(tc, c, counted));
  if (s == nullptr) return nullptr;
  auto* a = reinterpret_cast<HArrayOfChar*>(
      AllocArray(tc, T_CHAR, static_cast<int>(chars.size()), counted, true, chars.empty()));
  if (a == nullptr) return nullptr;
  if (!chars.empty()) std::memcpy(unhand(a)->body, chars.data(), chars.size() * sizeof(unicode));
  unhand(s)->value = a;
  unhand(s)->offset = 0;
  unhand(s)->count = static_cast<std::int32_t>(chars.size());
  return s;
}

// A string of one character for each byte, widened straight into its array.
Hjava_lang_String* MakeStringOfBytes(const char* bytes, std::size_t n, bool counted) {
  LookupCache& tc = Cache();
  ClassClass* c = StringClass(tc);
  if (c == nullptr || c->noData || c->size < sizeof(Classjava_lang_String)) return nullptr;
  if (n > static_cast<std::size_t>(INT32_MAX >> 5)) return nullptr;
  auto* s = reinterpret_cast<Hjava_lang_String*>(AllocObject(tc, c, counted));
  if (s == nullptr) return nullptr;
  auto* a = reinterpret_cast<HArrayOfChar*>(AllocArray(tc, T_CHAR, static_cast<int>(n), counted, true, false));
  if (a == nullptr) return nullptr;
  unicode* out = unhand(a)->body;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(b, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(b, zero));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  unhand(s)->value = a;
  unhand(s)->offset = 0;
  unhand(s)->count = static_cast<std::int32_t>(n);
  return s;
}

// Exceptions ---------------------------------------------------------------

execenv* Env(execenv* ee) { return ee != nullptr ? ee : EE(); }

void Raise(execenv* ee, const char* className, const std::string& message) {
  ee = Env(ee);
  if (className == nullptr) className = kThrowable;
  ClassClass* c = Lookup(className);
  if (c == nullptr) {
    // An exception class the table does not know yet becomes a Throwable.
    Machine& m = M();
    TQLockGuard lock(m.classMu);
    auto it = m.classes.find(className);
    c = it != m.classes.end() ? it->second
                              : DefineLocked(m, className, kThrowable, sizeof(Classjava_lang_Throwable), false);
  }
  Hjava_lang_Object* e = c != nullptr ? AllocObject(Cache(), c, false) : nullptr;
  if (e != nullptr && e->obj != nullptr && c->size >= sizeof(Classjava_lang_Throwable)) {
    static_cast<Classjava_lang_Throwable*>(e->obj)->detailMessage =
        MakeStringOfBytes(message.data(), message.size(), false);
  }
  ee->exception = e;
  ee->exceptionKind = 1;
}

// Calls ----------------------------------------------------------------------

std::string Mangle(const std::string& className) {
  std::string s = className;
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

NmiStub Bind(methodblock* mb) {
  NmiStub s = mb->bound.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  std::string sym = mb->stub.empty() ? "Java_" + Mangle(mb->owner->name) + "_" + mb->name + "_stub" : mb->stub;
  Machine& m = M();
  TQLockGuard lock(m.libMu);
  for (void* lib : m.libraries) {
    if (void* f = dlsym(lib, sym.c_str())) {
      s = reinterpret_cast<NmiStub>(f);
      mb->bound.store(s, std::memory_order_release);
      return s;
    }
  }
  return nullptr;
}

int ItemWidth(char l) { return (l == 'D' || l == 'J') ? 2 : 1; }

void PutWide(stack_item* at, std::uint64_t bits) {
  at[0].i = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32));
  at[1].i = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

std::uint64_t GetWide(const stack_item* at) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(at[0].i)) << 32) |
         static_cast<std::uint32_t>(at[1].i);
}

Value CallNative(execenv* ee, methodblock* mb, Hjava_lang_Object* self, std::span<const Value> args) {
  NmiStub stub = Bind(mb);
  if (stub == nullptr) {
    Raise(ee, "java/lang/UnsatisfiedLinkError", mb->owner->name + "." + mb->name + mb->sig);
    return Value{};
  }
  std::size_t n = mb->isStatic ? 0 : 1;
  for (char l : mb->args) n += ItemWidth(l);
  n = std::max<std::size_t>(n, 2);
  // The stack of a call: in the frame for the usual few items.
  constexpr std::size_t kInlineItems = 16;
  stack_item few[kInlineItems];
  std::unique_ptr<stack_item[]> more;
  stack_item* items = few;
  if (n > kInlineItems) {
    more.reset(new stack_item[n]);
    items = more.get();
  }
  std::memset(items, 0, n * sizeof(stack_item));
  std::size_t k = 0;
  if (!mb->isStatic) items[k++].p = self;
  for (std::size_t i = 0; i < args.size(); ++i) {
    switch (mb->args[i]) {
      case 'F': items[k++].f = args[i].f; break;
      case 'D':
        PutWide(&items[k], std::bit_cast<std::uint64_t>(args[i].d));
        k += 2;
        break;
      case 'J':
        PutWide(&items[k], static_cast<std::uint64_t>(args[i].j));
        k += 2;
        break;
      case 'L':
      case '[': items[k++].p = args[i].l; break;
      default: items[k++].i = args[i].i; break;
    }
  }
  stack_item* base = items;
  stack_item* end = stub(base, ee);
  std::ptrdiff_t expected = mb->ret == 'V' ? 0 : ItemWidth(mb->ret);
  if (end - base != expected) {
    Raise(ee, "java/lang/InternalError",
          "entry stub of " + mb->owner->name + "." + mb->name + " returned a stack advanced by " +
              std::to_string(end - base));
    return Value{};
  }
  Value v{};
  switch (mb->ret) {
    case 'V': break;
    case 'F': v.f = base[0].f; break;
    case 'D': v.d = std::bit_cast<double>(GetWide(base)); break;
    case 'J': v.j = static_cast<std::int64_t>(GetWide(base)); break;
    case 'L':
    case '[': v.l = base[0].h; break;
    default: v.i = base[0].i; break;
  }
  return v;
}

// What a method body that throws a C++ exception raises.
[[gnu::noinline, gnu::cold]] void RaiseThrown(execenv* ee, methodblock* mb, bool noMemory) {
  Raise(ee, noMemory ? "java/lang/OutOfMemoryError" : "java/lang/InternalError", mb->name);
}

// Call, in line for the calls of remembered methods.
[[gnu::always_inline]] inline Value CallInLine(execenv* ee, methodblock* mb, Hjava_lang_Object* self,
                                               std::span<const Value> args) {
  if (mb->isNative) return CallNative(ee, mb, self, args);
  if (!mb->body) return Value{};
  try {
    return mb->body(ee, self, args);
  } catch (const std::bad_alloc&) {
    RaiseThrown(ee, mb, true);
  } catch (...) {
    RaiseThrown(ee, mb, false);
  }
  return Value{};
}

Value Call(execenv* ee, methodblock* mb, Hjava_lang_Object* self, std::span<const Value> args) {
  return CallInLine(ee, mb, self, args);
}

// The arguments of a call, read by the method's descriptor; a few live in
// the object itself.
class Args {
 public:
  // Every one of the n values is written (ReadArgs) before the span is read.
  explicit Args(std::size_t n) : n_(n) {
    if (n > kInline) more_.reset(new Value[n]());
  }
  Value& operator[](std::size_t i) { return n_ > kInline ? more_[i] : few_[i]; }
  std::span<const Value> span() const { return std::span<const Value>(n_ > kInline ? more_.get() : few_, n_); }

 private:
  static constexpr std::size_t kInline = 8;
  std::size_t n_;
  Value few_[kInline];
  std::unique_ptr<Value[]> more_;
};

// An argument as a method of the descriptor letter l sees it.
Value Narrowed(char l, Value v) {
  switch (l) {
    case 'S': v.i = static_cast<std::int16_t>(v.i); break;
    case 'C': v.i = static_cast<std::uint16_t>(v.i); break;
    case 'B': v.i = static_cast<std::int8_t>(v.i); break;
    case 'Z': v.i = v.i != 0 ? 1 : 0; break;
    default: break;
  }
  return v;
}

void ReadArgs(methodblock* mb, va_list args, Args& v) {
  for (std::size_t i = 0; i < mb->args.size(); ++i) {
    switch (mb->args[i]) {
      case 'I': v[i].i = va_arg(args, int); break;
      case 'S': v[i].i = static_cast<std::int16_t>(va_arg(args, int)); break;
      case 'C': v[i].i = static_cast<std::uint16_t>(va_arg(args, int)); break;
      case 'B': v[i].i = static_cast<std::int8_t>(va_arg(args, int)); break;
      case 'Z': v[i].i = va_arg(args, int) != 0 ? 1 : 0; break;
      case 'F': v[i].f = static_cast<float>(va_arg(args, double)); break;
      case 'D': v[i].d = va_arg(args, double); break;
      case 'J': v[i].j = va_arg(args, std::int64_t); break;
      default: v[i].l = va_arg(args, Hjava_lang_Object*); break;
    }
  }
}

std::intptr_t LowWord(std::uint64_t bits, std::intptr_t* other) {
  if (other != nullptr) *other = static_cast<std::intptr_t>(static_cast<std::uint32_t>(bits >> 32));
  return static_cast<std::intptr_t>(static_cast<std::uint32_t>(bits));
}

[[gnu::always_inline]] inline std::intptr_t ToWord(char ret, Value v, std::intptr_t* other) {
  switch (ret) {
    case 'V': return 0;
    case 'Z': return v.i != 0 ? 1 : 0;
    case 'I': return v.i;
    case 'S': return static_cast<std::int16_t>(v.i);
    case 'C': return static_cast<std::uint16_t>(v.i);
    case 'B': return static_cast<std::int8_t>(v.i);
    case 'F': return static_cast<std::intptr_t>(std::bit_cast<std::uint32_t>(v.f));
    case 'D': return LowWord(std::bit_cast<std::uint64_t>(v.d), other);
    case 'J': return LowWord(static_cast<std::uint64_t>(v.j), other);
    default: return reinterpret_cast<std::intptr_t>(v.l);
  }
}

// Built-in classes -------------------------------------------------------------

void InstallBuiltins(Machine& m) TQ_REQUIRES(m.classMu) {
  DefineLocked(m, kObject, "", 0, false);
  DefineLocked(m, kString, kObject, sizeof(Classjava_lang_String), false);
  ClassClass* sys = DefineLocked(m, "java/lang/System", kObject, 0, false);
  auto load = std::make_unique<methodblock>();
  load->name = "loadLibrary";
  load->sig = "(Ljava/lang/String;)V";
  load->isStatic = true;
  load->body = [](execenv* ee, Hjava_lang_Object*, std::span<const Value> a) {
    std::u16string_view chars = Chars(reinterpret_cast<Hjava_lang_String*>(a[0].l));
    std::string name(chars.size(), '\0');
    for (std::size_t i = 0; i < chars.size(); ++i) name[i] = static_cast<char>(chars[i]);
    if (a[0].l == nullptr) {
      Raise(ee, "java/lang/NullPointerException", "loadLibrary");
    } else if (!nmi::LoadLibrary(name)) {
      Raise(ee, "java/lang/UnsatisfiedLinkError", "no " + name + " in the library path");
    }
    return Value{};
  };
  AddLocked(sys, std::move(load), false);
  ClassClass* thr = DefineLocked(m, kThrowable, kObject, sizeof(Classjava_lang_Throwable), false);
  auto ctor = std::make_unique<methodblock>();
  ctor->name = "<init>";
  ctor->sig = "()";
  AddLocked(thr, std::move(ctor), true);
  ctor = std::make_unique<methodblock>();
  ctor->name = "<init>";
  ctor->sig = "(Ljava/lang/String;)";
  ctor->body = [](execenv*, Hjava_lang_Object* self, std::span<const Value> a) {
    static_cast<Classjava_lang_Throwable*>(self->obj)->detailMessage =
        reinterpret_cast<Hjava_lang_String*>(a[0].l);
    return Value{};
  };
  AddLocked(thr, std::move(ctor), true);
  static const char* const kThrowables[][2] = {
      {"java/lang/Exception", kThrowable},
      {"java/lang/Error", kThrowable},
      {"java/lang/RuntimeException", "java/lang/Exception"},
      {"java/lang/NullPointerException", "java/lang/RuntimeException"},
      {"java/lang/IllegalArgumentException", "java/lang/RuntimeException"},
      {"java/lang/IllegalStateException", "java/lang/RuntimeException"},
      {"java/lang/LinkageError", "java/lang/Error"},
      {"java/lang/NoClassDefFoundError", "java/lang/LinkageError"},
      {"java/lang/NoSuchMethodError", "java/lang/LinkageError"},
      {"java/lang/UnsatisfiedLinkError", "java/lang/LinkageError"},
      {"java/lang/VirtualMachineError", "java/lang/Error"},
      {"java/lang/OutOfMemoryError", "java/lang/VirtualMachineError"},
      {"java/lang/InternalError", "java/lang/VirtualMachineError"},
  };
  for (auto& t : kThrowables) {
    ClassClass* c = DefineLocked(m, t[0], t[1], sizeof(Classjava_lang_Throwable), false);
    // Subclasses have the constructors of Throwable.
    for (auto& src : thr->ctors) {
      auto copy = std::make_unique<methodblock>();
      copy->name = src->name;
      copy->sig = src->sig;
      copy->body = src->body;
      AddLocked(c, std::move(copy), true);
    }
  }
}

Machine::Machine() {
  if (const char* p = std::getenv("LD_LIBRARY_PATH")) libraryPath = p;
  InstallBuiltins(*this);
}

// Raises what a construction that cannot go ahead raises: no class, no such
// constructor (ctor null, or one that takes arguments), else no memory.
[[gnu::noinline, gnu::cold]] Hjava_lang_Object* RefuseConstruction(execenv* ee, ClassClass* cls,
                                                                   methodblock* ctor) {
  if (cls == nullptr) {
    Raise(ee, "java/lang/NoClassDefFoundError", "(null)");
  } else if (ctor == nullptr || !ctor->args.empty()) {
    Raise(ee, "java/lang/NoSuchMethodError", cls->name + ".<init>" + (ctor != nullptr ? ctor->sig : "()"));
  } else {
    Raise(ee, "java/lang/OutOfMemoryError", cls->name);
  }
  return nullptr;
}

}  // namespace

// The C interface ----------------------------------------------------------------

execenv* EE(void) { return &Cache().ee; }

ClassClass* FindClass(execenv*, const char* name, int) { return Lookup(name); }

Hjava_lang_Object* execute_java_constructor(execenv* ee, const char* classname, ClassClass* cb,
                                            const char* signature, ...) {
  LookupCache& tc = Cache();
  if (ee == nullptr) ee = &tc.ee;
  ClassClass* c = cb != nullptr ? cb : Lookup(classname, tc);
  if (c == nullptr) {
    Raise(ee, "java/lang/NoClassDefFoundError", classname != nullptr ? classname : "(null)");
    return nullptr;
  }
  methodblock* mb = signature != nullptr ? FindCtor(tc, c, signature) : nullptr;
  if (mb == nullptr) {
    Raise(ee, "java/lang/NoSuchMethodError", c->name + ".<init>" + (signature != nullptr ? signature : ""));
    return nullptr;
  }
  Hjava_lang_Object* obj = AllocObject(tc, c, true);
  if (obj == nullptr) {
    Raise(ee, "java/lang/OutOfMemoryError", c->name);
    return nullptr;
  }
  if (mb->args.empty()) {
    if (mb->body) Call(ee, mb, obj, {});
  } else {
    Args args(mb->args.size());
    va_list ap;
    va_start(ap, signature);
    ReadArgs(mb, ap, args);
    va_end(ap);
    Call(ee, mb, obj, args.span());
  }
  return exceptionOccurred(ee) ? nullptr : obj;
}

std::intptr_t do_execute_java_method_vararg(execenv* ee, void* obj, const char* name, const char* signature,
                                            methodblock* mb, int isStaticCall, va_list args,
                                            std::intptr_t* otherBits, int) {
  LookupCache& tc = Cache();
  if (ee == nullptr) ee = &tc.ee;
  if (obj == nullptr) {
    Raise(ee, "java/lang/NullPointerException", name != nullptr ? name : "(null)");
    return 0;
  }
  ClassClass* c;
  Hjava_lang_Object* self = nullptr;
  if (isStaticCall) {
    c = static_cast<ClassClass*>(obj);
  } else {
    self = static_cast<Hjava_lang_Object*>(obj);
    c = ClassOfHandle(self);
  }
  if (mb == nullptr && c != nullptr && name != nullptr && signature != nullptr) {
    mb = FindMethod(tc, c, name, signature, isStaticCall != 0);
  }
  if (mb == nullptr) {
    Raise(ee, "java/lang/NoSuchMethodError",
          std::string(c != nullptr ? c->name : "[array") + "." + (name ? name : "") +
              (signature ? signature : ""));
    return 0;
  }
  Args a(mb->args.size());
  ReadArgs(mb, args, a);
  Value v = Call(ee, mb, self, a.span());
  if (exceptionOccurred(ee)) {
    if (otherBits != nullptr && (mb->ret == 'D' || mb->ret == 'J')) *otherBits = 0;
    return 0;
  }
  return ToWord(mb->ret, v, otherBits);
}

std::intptr_t execute_java_dynamic_method(execenv* ee, Hjava_lang_Object* obj, const char* name,
                                          const char* signature, ...) {
  va_list ap;
  va_start(ap, signature);
  std::intptr_t r = do_execute_java_method_vararg(ee, obj, name, signature, nullptr, 0, ap, nullptr, 0);
  va_end(ap);
  return r;
}

std::intptr_t execute_java_static_method(execenv* ee, ClassClass* cb, const char* name, const char* signature,
                                         ...) {
  va_list ap;
  va_start(ap, signature);
  std::intptr_t r = do_execute_java_method_vararg(ee, cb, name, signature, nullptr, 1, ap, nullptr, 0);
  va_end(ap);
  return r;
}

Hjava_lang_String* makeJavaString(const char* bytes, int len) {
  if (len < 0 || (bytes == nullptr && len > 0)) return nullptr;
  return MakeStringOfBytes(bytes, static_cast<std::size_t>(len), true);
}

char* makeCString(Hjava_lang_String* s) {
  std::u16string_view c = Chars(s);
  char* out = new (std::nothrow) char[c.size() + 1];
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < c.size(); ++i) out[i] = static_cast<char>(c[i]);
  out[c.size()] = '\0';
  Machine& m = M();
  TQLockGuard lock(m.heapMu);
  m.cstrings.push_back(out);
  return out;
}

int javaStringLength(Hjava_lang_String* s) { return static_cast<int>(Chars(s).size()); }

char* javaString2CString(Hjava_lang_String* s, char* buf, int size) {
  if (buf == nullptr || size <= 0) return buf;
  std::u16string_view c = Chars(s);
  std::size_t n = std::min(c.size(), static_cast<std::size_t>(size - 1));
  for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(c[i]);
  buf[n] = '\0';
  return buf;
}

unicode* javaString2unicode(Hjava_lang_String* s, unicode* buf, int len) {
  if (buf == nullptr || len <= 0) return buf;
  std::u16string_view c = Chars(s);
  std::size_t n = std::min(c.size(), static_cast<std::size_t>(len));
  if (n != 0) std::memcpy(buf, c.data(), n * sizeof(unicode));
  return buf;
}

Hjava_lang_Object* ArrayAlloc(int type, int count) {
  if (count > (INT32_MAX >> 5)) return nullptr;
  return AllocArray(Cache(), type, count, true);
}

void SignalError(execenv* ee, const char* className, const char* message) {
  Raise(ee, className, message != nullptr ? message : "");
}

// The C++ interface ------------------------------------------------------------

namespace nmi {

ClassClass* DefineClass(const std::string& name, const std::string& super, std::size_t size,
                        bool withoutInstanceData) {
  if (name.empty()) return nullptr;
  Machine& m = M();
  TQLockGuard lock(m.classMu);
  return DefineLocked(m, name, super, size, withoutInstanceData);
}

namespace {

bool Add(ClassClass* cls, std::unique_ptr<methodblock> mb, bool ctor) {
  if (cls == nullptr) return false;
  Machine& m = M();
  TQLockGuard lock(m.classMu);
  Changed(m);  // a method of the same name and descriptor may be replaced
  return AddLocked(cls, std::move(mb), ctor);
}

}  // namespace

bool AddConstructor(ClassClass* cls, const std::string& signature, Method body) {
  auto mb = std::make_unique<methodblock>();
  mb->name = "<init>";
  mb->sig = signature;
  mb->body = std::move(body);
  return Add(cls, std::move(mb), true);
}

bool AddMethod(ClassClass* cls, const std::string& name, const std::string& signature, Method body,
               bool isStatic) {
  if (name.empty()) return false;
  auto mb = std::make_unique<methodblock>();
  mb->name = name;
  mb->sig = signature;
  mb->isStatic = isStatic;
  mb->body = std::move(body);
  return Add(cls, std::move(mb), false);
}

bool AddNative(ClassClass* cls, const std::string& name, const std::string& signature, bool isStatic,
               const std::string& stub) {
  if (name.empty()) return false;
  auto mb = std::make_unique<methodblock>();
  mb->name = name;
  mb->sig = signature;
  mb->isStatic = isStatic;
  mb->isNative = true;
  mb->stub = stub;
  return Add(cls, std::move(mb), false);
}

std::uint64_t Generation() { return ::Generation(M()); }

const std::atomic<std::uint64_t>& GenerationCounter() { return M().generation; }

methodblock* FindMethodId(ClassClass* cls, const char* name, const char* signature, bool isStatic) {
  if (cls == nullptr || name == nullptr || signature == nullptr) return nullptr;
  return FindMethod(Cache(), cls, name, signature, isStatic);
}

namespace {

// CallMethodId's refusals: no method, no receiver, another count of arguments.
[[gnu::noinline, gnu::cold]] std::intptr_t RefuseCall(execenv* ee, Hjava_lang_Object* obj, methodblock* mb) {
  if (mb == nullptr) {
    Raise(ee, "java/lang/NoSuchMethodError", "(null)");
  } else if (!mb->isStatic && obj == nullptr) {
    Raise(ee, "java/lang/NullPointerException", mb->name);
  } else {
    Raise(ee, "java/lang/IllegalArgumentException", mb->owner->name + "." + mb->name + mb->sig);
  }
  return 0;
}

// CallMethodId with more arguments than its frame holds.
[[gnu::noinline]] Value CallMany(execenv* ee, Hjava_lang_Object* self, methodblock* mb,
                                 std::span<const Value> args) {
  const std::size_t n = args.size();
  std::unique_ptr<Value[]> a(new Value[n]);
  for (std::size_t i = 0; i < n; ++i) a[i] = Narrowed(mb->args[i], args[i]);
  return Call(ee, mb, self, std::span<const Value>(a.get(), n));
}

}  // namespace

std::intptr_t CallMethodId(execenv* ee, Hjava_lang_Object* obj, methodblock* mb, std::span<const Value> args) {
  if (ee == nullptr) ee = EE();
  if (mb == nullptr || (!mb->isStatic && obj == nullptr) || args.size() != mb->args.size()) {
    return RefuseCall(ee, obj, mb);
  }
  const std::size_t n = args.size();
  Hjava_lang_Object* self = mb->isStatic ? nullptr : obj;
  Value v;
  constexpr std::size_t kFew = 4;
  if (!mb->narrows) {
    // The body sees the caller's values as they are.
    v = CallInLine(ee, mb, self, args);
  } else if (n <= kFew) {
    Value few[kFew];
    for (std::size_t i = 0; i < n; ++i) few[i] = Narrowed(mb->args[i], args[i]);
    v = CallInLine(ee, mb, self, std::span<const Value>(few, n));
  } else {
    v = CallMany(ee, self, mb, args);
  }
  if (exceptionOccurred(ee)) return 0;
  return ToWord(mb->ret, v, nullptr);
}

methodblock* FindConstructorId(ClassClass* cls, const char* signature) {
  if (cls == nullptr || signature == nullptr) return nullptr;
  return FindCtor(Cache(), cls, signature);
}

namespace {

[[gnu::noinline]] Hjava_lang_Object* ConstructIdSlow(execenv* ee, ClassClass* cls, methodblock* ctor) {
  LookupCache& tc = Cache();
  if (ee == nullptr) ee = &tc.ee;
  if (cls == nullptr || ctor == nullptr || !ctor->args.empty()) return RefuseConstruction(ee, cls, ctor);
  Hjava_lang_Object* obj = AllocObject(tc, cls, true);
  if (obj == nullptr) return RefuseConstruction(ee, cls, ctor);
  if (ctor->body) Call(ee, ctor, obj, {});
  return exceptionOccurred(ee) ? nullptr : obj;
}

}  // namespace

Hjava_lang_Object* ConstructId(execenv* ee, ClassClass* cls, methodblock* ctor) {
  // A constructor without a body (the implicit one) costs only the
  // allocation: in line, calling nothing, when the thread's buffer has room
  // and no exception is pending.
  LookupCache* tc = tCache;
  Machine* m = gMachine.load(std::memory_order_acquire);
  if (tc != nullptr && m != nullptr && cls != nullptr && ctor != nullptr && ctor->allocOnly &&
      cls->record <= kInLineRecord && !exceptionOccurred(ee != nullptr ? ee : &tc->ee)) {
    if (Hjava_lang_Object* obj = QuickObject(*m, *tc, cls)) return obj;
  }
  return ConstructIdSlow(ee, cls, ctor);
}

const char* ClassName(ClassClass* cls) { return cls != nullptr ? cls->name.c_str() : nullptr; }

ClassClass* SuperClass(ClassClass* cls) { return cls != nullptr ? cls->super : nullptr; }

bool IsInstanceOf(Hjava_lang_Object* h, const char* className) {
  if (className == nullptr) return false;
  for (ClassClass* c = ClassOfHandle(h); c != nullptr; c = c->super) {
    if (c->name == className) return true;
  }
  return false;
}

ClassClass* ClassBuilder::Define() const {
  std::size_t size = size_;
  if (size == 0) {
    ClassClass* sup = Lookup(super_.empty() ? kObject : super_.c_str());
    if (sup != nullptr) size = sup->size;
  }
  ClassClass* c = DefineClass(name_, super_, size, empty_);
  if (c == nullptr) return nullptr;
  for (auto& k : ctors_) {
    if (!AddConstructor(c, k.sig, k.body)) return nullptr;
  }
  for (auto& k : methods_) {
    if (!AddMethod(c, k.name, k.sig, k.body, k.isStatic)) return nullptr;
  }
  for (auto& k : natives_) {
    if (!AddNative(c, k.name, k.sig, k.isStatic, k.stub)) return nullptr;
  }
  return c;
}

Hjava_lang_Object* NewObject(const char* className) {
  ClassClass* c = Lookup(className);
  return c != nullptr ? AllocObject(Cache(), c, false) : nullptr;
}

Hjava_lang_Object* NewArrayOf(int type, int count, const void* elements) {
  if (elements == nullptr || count <= 0) return ArrayAlloc(type, count);
  if (count > (INT32_MAX >> 5)) return nullptr;
  Hjava_lang_Object* a = AllocArray(Cache(), type, count, true, true, false);
  if (a != nullptr) std::memcpy(a->obj, elements, ElementSize(type) * static_cast<std::size_t>(count));
  return a;
}

Hjava_lang_Object* NewArrayWithoutBody(int type, int count) {
  return AllocArray(Cache(), type, count, false, false);
}

Hjava_lang_String* NewString(std::u16string_view chars) { return MakeString(chars, true); }

std::u16string StringChars(Hjava_lang_String* s) { return std::u16string(Chars(s)); }

std::size_t ObjectCount() {
  Machine& m = M();
  TQLockGuard lock(m.countMu);
  std::size_t n = m.retired;
  for (auto& c : m.counters) n += c->n.load(std::memory_order_relaxed);
  return n;
}

void FailAllocations(int n) { M().failures.store(n < 0 ? 0 : n); }

std::string PendingClass(execenv* ee) {
  ee = Env(ee);
  if (!exceptionOccurred(ee)) return {};
  ClassClass* c = ClassOfHandle(ee->exception);
  return c != nullptr ? c->name : std::string();
}

std::string PendingMessage(execenv* ee) {
  ee = Env(ee);
  if (!exceptionOccurred(ee) || ee->exception == nullptr || ee->exception->obj == nullptr) return {};
  std::u16string_view c = Chars(static_cast<Classjava_lang_Throwable*>(ee->exception->obj)->detailMessage);
  std::string s(c.size(), '\0');
  for (std::size_t i = 0; i < c.size(); ++i) s[i] = static_cast<char>(c[i]);
  return s;
}

void SetLibraryPath(const std::string& dirs) {
  Machine& m = M();
  TQLockGuard lock(m.libMu);
  m.libraryPath = dirs;
}

bool LoadLibrary(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  Machine& m = M();
  TQLockGuard lock(m.libMu);
  std::string file = "lib" + name + ".so";
  void* lib = nullptr;
  std::size_t start = 0;
  while (lib == nullptr && start <= m.libraryPath.size()) {
    std::size_t end = m.libraryPath.find(':', start);
    if (end == std::string::npos) end = m.libraryPath.size();
    if (end > start) {
      lib = dlopen((m.libraryPath.substr(start, end - start) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    start = end + 1;
  }
  if (lib == nullptr) lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  if (std::find(m.libraries.begin(), m.libraries.end(), lib) == m.libraries.end()) {
    m.libraries.push_back(lib);
  } else {
    dlclose(lib);  // already loaded: drop the extra reference
  }
  return true;
}

HeapMark MarkHeap() {
  Machine& m = M();
  TQLockGuard lock(m.heapMu);
  // Every thread cuts its next records after the mark.
  m.heapEpoch.fetch_add(1, std::memory_order_acq_rel);
  HeapMark mark;
  mark.round = m.round;
  mark.used = m.used;
  mark.left = m.left;
  mark.own = m.own.size();
  return mark;
}

bool CollectSince(const HeapMark& mark) {
  Machine& m = M();
  {
    TQLockGuard lock(m.heapMu);
    if (mark.round != m.round || mark.used > m.used || mark.own > m.own.size() ||
        (mark.used == m.used && mark.left < m.left) || mark.left > kBlock) {
      return false;
    }
    for (std::size_t i = mark.own; i < m.own.size(); ++i) std::free(m.own[i]);
    m.own.resize(mark.own);
    // The blocks after the mark stay for the next records.
    m.used = mark.used;
    m.left = mark.used == 0 ? 0 : mark.left;
    m.next = mark.used == 0 ? nullptr : m.blocks[mark.used - 1] + (kBlock - mark.left);
    m.heapEpoch.fetch_add(1, std::memory_order_acq_rel);
  }
  // Remembered answers may name an object that is gone.
  TQLockGuard lock(m.classMu);
  Changed(m);
  return true;
}

void Reset() {
  Machine& m = M();
  {
    TQLockGuard lock(m.heapMu);
    ++m.round;
    for (char* o : m.own) std::free(o);
    m.own.clear();
    for (std::size_t i = kBlocksKept; i < m.blocks.size(); ++i) std::free(m.blocks[i]);
    if (m.blocks.size() > kBlocksKept) m.blocks.resize(kBlocksKept);
    m.used = 0;
    m.next = nullptr;
    m.left = 0;
    m.heapEpoch.fetch_add(1, std::memory_order_acq_rel);
    for (char* s : m.cstrings) delete[] s;
    m.cstrings.clear();
  }
  {
    TQLockGuard lock(m.countMu);
    m.retired = 0;
    for (auto& c : m.counters) c->n.store(0, std::memory_order_relaxed);
  }
  m.failures.store(0);
  {
    TQLockGuard lock(m.classMu);
    m.classes.clear();
    m.allClasses.clear();
    Changed(m);
    InstallBuiltins(m);
  }
  ResetHandles();
  exceptionClear(EE());
}

}  // namespace nmi
