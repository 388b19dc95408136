// The process-wide table of 32-bit handles for native addresses held by Java
// code, and the atomic slots that hold them.
//
// Handles are given out from a counter.  A handle lives in the entry of a
// direct-mapped array picked by its low bits when that entry is free, else in
// an overflow map.  Resolving a handle of the array takes only that entry's
// own small lock (so readers on different entries share nothing); changes go
// through the table's mutex and then the entry's lock, so an address pinned
// under the entry's lock is pinned before any drop of its handle returns.
//
// Every handle carries its kind, compared under the same lock that reads its
// address: a handle of another kind resolves to nothing.
#include <atomic>
#include <climits>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "nmi.h"
#include "nmiint.h"
#include "tqassert.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"

namespace nmi {
namespace {

using Entry = detail::HandleEntry;
constexpr std::size_t kDirect = detail::kDirectHandles;

struct Held {
  void* ptr;
  HandleKind kind;
  const HandleLife* life;
};

struct Table {
  TQMutex mu;  // every change, and lookups in the overflow map
  std::unordered_map<std::int32_t, Held> map TQ_GUARDED_BY(mu);
  std::int32_t next TQ_GUARDED_BY(mu) = 1;  // handles run 1 .. INT32_MAX, then wrap
  std::size_t live TQ_GUARDED_BY(mu) = 0;
};

Table& T() {
  static Table* t = new Table;  // lives as long as the process
  return *t;
}

Entry& At(Table&, std::int32_t h) { return detail::gDirectHandles[static_cast<std::uint32_t>(h) & (kDirect - 1)]; }

// The entry's lock is held only for a few loads and stores (and a pin), so
// a waiter spins, yielding.
class TQ_SCOPED_CAPABILITY EntryLock {
 public:
  explicit EntryLock(Entry& e) TQ_ACQUIRE(e.busy) : e_(e) {
    while (!e_.busy.TryLock()) {
      while (e_.busy.Taken()) std::this_thread::yield();
    }
  }
  ~EntryLock() TQ_RELEASE() { e_.busy.Unlock(); }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  Entry& e_;
};

std::atomic_ref<std::int32_t> AtomicSlot(const std::int32_t* slot) {
  return std::atomic_ref<std::int32_t>(*const_cast<std::int32_t*>(slot));
}

// What a resolution runs on the address while the table cannot drop it:
// fn(address, context) gives the result; without fn the result is the
// address.  A pinning visit first makes sure an uncounted object still lives.
struct Visit {
  void* (*fn)(void* address, void* context);
  void* context;
  bool pins;
};

void* RunPin(void* p, void* pin) {
  reinterpret_cast<void (*)(void*)>(pin)(p);
  return p;
}

Visit PinVisit(void (*pin)(void*)) {
  return pin != nullptr ? Visit{RunPin, reinterpret_cast<void*>(pin), true} : Visit{nullptr, nullptr, false};
}

// A reference taken on an uncounted object for the length of a visit, given
// back once the table's locks are let go (giving it back may end the object,
// whose destructor drops its handle).
struct Taken {
  const HandleLife* life = nullptr;
  void* ptr = nullptr;
  ~Taken() {
    if (life != nullptr) life->give(ptr);
  }
};

// Runs the visit on a held address of the wanted kind (the lock that guards
// it held); null for another kind or an uncounted object already dying.
[[gnu::always_inline]] inline void* VisitHeld(void* p, HandleKind kind, const HandleLife* life, HandleKind want,
                                              const Visit& visit, Taken* taken) {
  if (kind != want) return nullptr;
  if (visit.fn == nullptr) return p;
  if (life != nullptr && visit.pins) {
    if (!life->take(life->owner)) return nullptr;
    taken->life = life;
    taken->ptr = p;
  }
  return visit.fn(p, visit.context);
}

// Resolves h through its direct entry, running visit under the entry's lock;
// false when the entry does not hold h.
[[gnu::always_inline]] inline bool FromDirect(Table& t, std::int32_t h, HandleKind want, const Visit& visit,
                                              Taken* taken, void** out) {
  Entry& e = At(t, h);
  if (e.handle.load(std::memory_order_acquire) != h) return false;
  EntryLock lock(e);
  if (e.handle.load(std::memory_order_relaxed) != h) return false;
  *out = VisitHeld(e.ptr.load(std::memory_order_relaxed), e.kind, e.life, want, visit, taken);
  return true;
}

// The slow path of Resolve: the direct entry again under the table's mutex
// (the handle may have been made since the first look), then the overflow map.
[[gnu::noinline]] void* ResolveSlow(Table& t, std::int32_t h, HandleKind want, const Visit& visit, Taken* taken) {
  void* p = nullptr;
  TQLockGuard lock(t.mu);
  // A handle never moves between the array and the map, but it may have
  // been made after the first look.
  if (FromDirect(t, h, want, visit, taken, &p)) return p;
  auto it = t.map.find(h);
  if (it == t.map.end()) return nullptr;
  return VisitHeld(it->second.ptr, it->second.kind, it->second.life, want, visit, taken);
}

// What visit gives for the address behind h (null for an unknown handle or
// one of another kind, visit not run), the general way: its direct entry,
// else the overflow map.
[[gnu::noinline]] void* Resolve(std::int32_t h, HandleKind want, const Visit& visit) {
  if (h == 0) return nullptr;
  Table& t = T();
  Taken taken;
  void* p = nullptr;
  if (FromDirect(t, h, want, visit, &taken, &p)) return p;
  return ResolveSlow(t, h, want, visit, &taken);
}

// The common case of a resolution, in line (nmi.h).
template <class Fn>
[[gnu::always_inline]] inline bool Quick(std::int32_t h, HandleKind want, Fn&& fn, void** out) {
  return detail::ResolveInLine(h, want, fn, out);
}

std::int32_t NewEntry(void* p, HandleKind kind, const HandleLife* life) {
  if (p == nullptr) return 0;
  Table& t = T();
  TQLockGuard lock(t.mu);
  std::int32_t h;
  do {
    h = t.next;
    t.next = (t.next == INT32_MAX) ? 1 : t.next + 1;
  } while (At(t, h).handle.load(std::memory_order_relaxed) == h || t.map.count(h) != 0);
  Entry& e = At(t, h);
  if (e.handle.load(std::memory_order_relaxed) == 0) {
    EntryLock el(e);
    e.ptr.store(p, std::memory_order_relaxed);
    e.kind = kind;
    e.life = life;
    e.handle.store(h, std::memory_order_release);
  } else {
    t.map.emplace(h, Held{p, kind, life});
  }
  ++t.live;
  return h;
}

// Drops h when it is of the kind; the address it held (null for an
// uncounted one, which holds no reference) or null.
void* DropEntry(std::int32_t h, HandleKind kind) {
  if (h == 0) return nullptr;
  Table& t = T();
  TQLockGuard lock(t.mu);
  Entry& e = At(t, h);
  void* p = nullptr;
  if (e.handle.load(std::memory_order_relaxed) == h) {
    EntryLock el(e);
    if (e.kind != kind) return nullptr;
    p = e.ptr.exchange(nullptr, std::memory_order_relaxed);
    if (e.life != nullptr) p = nullptr;
    e.life = nullptr;
    e.handle.store(0, std::memory_order_relaxed);
  } else {
    auto it = t.map.find(h);
    if (it == t.map.end() || it->second.kind != kind) return nullptr;
    p = it->second.life != nullptr ? nullptr : it->second.ptr;
    t.map.erase(it);
  }
  TQ_ASSERT(t.live > 0);
  --t.live;
  return p;
}

}  // namespace

// Constant-initialised and trivially destroyed, so a resolution reaches its
// entry without a guard and they outlive every thread that still resolves
// during the process's exit.
constinit detail::HandleEntry detail::gDirectHandles[detail::kDirectHandles];

std::int32_t HandleNew(void* p, HandleKind kind) { return NewEntry(p, kind, nullptr); }

std::int32_t HandleNewUncounted(void* p, const HandleLife* life) {
  if (life == nullptr || life->take == nullptr || life->give == nullptr) return 0;
  return NewEntry(p, HandleKind::Interface, life);
}

void* HandleGet(std::int32_t h, HandleKind kind) {
  void* p;
  if (h != 0 && Quick(
                    h, kind, [](void* a) { return a; }, &p))
    return p;
  return Resolve(h, kind, Visit{nullptr, nullptr, false});
}

void* HandleAcquire(std::int32_t h, HandleKind kind, void (*pin)(void*)) {
  void* p;
  if (h != 0 && pin != nullptr &&
      Quick(
          h, kind,
          [pin](void* a) {
            pin(a);
            return a;
          },
          &p))
    return p;
  return Resolve(h, kind, PinVisit(pin));
}

bool HandleRepoint(std::int32_t h, HandleKind kind, void* p) {
  if (h == 0 || p == nullptr) return false;
  Table& t = T();
  TQLockGuard lock(t.mu);
  Entry& e = At(t, h);
  if (e.handle.load(std::memory_order_relaxed) == h) {
    EntryLock el(e);
    if (e.kind != kind) return false;
    e.ptr.store(p, std::memory_order_relaxed);
    return true;
  }
  auto it = t.map.find(h);
  if (it == t.map.end() || it->second.kind != kind) return false;
  it->second.ptr = p;
  return true;
}

void* HandleDrop(std::int32_t h, HandleKind kind) { return DropEntry(h, kind); }

std::size_t HandleCount() {
  Table& t = T();
  TQLockGuard lock(t.mu);
  return t.live;
}

void* SlotGet(const std::int32_t* slot) {
  if (slot == nullptr) return nullptr;
  return HandleGet(AtomicSlot(slot).load(std::memory_order_acquire), HandleKind::Interface);
}

void* SlotAcquire(const std::int32_t* slot, void (*pin)(void*)) {
  if (slot == nullptr) return nullptr;
  return HandleAcquire(AtomicSlot(slot).load(std::memory_order_acquire), HandleKind::Interface, pin);
}

void* SlotVisit(const std::int32_t* slot, void* (*fn)(void* address, void* context), void* context) {
  if (slot == nullptr || fn == nullptr) return nullptr;
  const std::int32_t h = AtomicSlot(slot).load(std::memory_order_acquire);
  if (h == 0) return nullptr;
  void* p;
  if (Quick(
          h, HandleKind::Interface, [fn, context](void* a) { return fn(a, context); }, &p))
    return p;
  return Resolve(h, HandleKind::Interface, Visit{fn, context, true});
}

void* SlotSet(std::int32_t* slot, void* p) {
  if (slot == nullptr) return nullptr;
  std::int32_t h = HandleNew(p, HandleKind::Interface);
  std::int32_t old = AtomicSlot(slot).exchange(h, std::memory_order_acq_rel);
  return DropEntry(old, HandleKind::Interface);
}

void* SlotClear(std::int32_t* slot) {
  if (slot == nullptr) return nullptr;
  return DropEntry(AtomicSlot(slot).exchange(0, std::memory_order_acq_rel), HandleKind::Interface);
}

void ResetHandles() {
  Table& t = T();
  TQLockGuard lock(t.mu);
  if (t.live != t.map.size()) {
    for (Entry& e : detail::gDirectHandles) {
      if (e.handle.load(std::memory_order_relaxed) == 0) continue;
      EntryLock el(e);
      e.ptr.store(nullptr, std::memory_order_relaxed);
      e.life = nullptr;
      e.handle.store(0, std::memory_order_relaxed);
    }
  }
  t.map.clear();  // the counter runs on, so no old value comes back soon
  t.live = 0;
}

}  // namespace nmi
