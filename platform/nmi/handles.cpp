// The process-wide table of 32-bit handles for native addresses held by Java
// code, and the atomic slots that hold them.
#include <atomic>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "nmi.h"
#include "nmiint.h"

namespace nmi {
namespace {

struct Table {
  std::mutex mu;
  std::unordered_map<std::int32_t, void*> map;
  std::int32_t next = 1;  // handles run 1 .. INT32_MAX, then wrap
};

Table& T() {
  static Table* t = new Table;  // lives as long as the process
  return *t;
}

std::atomic_ref<std::int32_t> AtomicSlot(const std::int32_t* slot) {
  return std::atomic_ref<std::int32_t>(*const_cast<std::int32_t*>(slot));
}

}  // namespace

std::int32_t HandleNew(void* p) {
  if (p == nullptr) return 0;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  std::int32_t h;
  do {
    h = t.next;
    t.next = (t.next == INT32_MAX) ? 1 : t.next + 1;
  } while (t.map.count(h) != 0);
  t.map.emplace(h, p);
  return h;
}

void* HandleGet(std::int32_t h) {
  if (h == 0) return nullptr;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.map.find(h);
  return it == t.map.end() ? nullptr : it->second;
}

void* HandleAcquire(std::int32_t h, void (*pin)(void*)) {
  if (h == 0) return nullptr;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.map.find(h);
  if (it == t.map.end()) return nullptr;
  if (pin != nullptr) pin(it->second);
  return it->second;
}

bool HandleRepoint(std::int32_t h, void* p) {
  if (h == 0 || p == nullptr) return false;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.map.find(h);
  if (it == t.map.end()) return false;
  it->second = p;
  return true;
}

void* HandleDrop(std::int32_t h) {
  if (h == 0) return nullptr;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.map.find(h);
  if (it == t.map.end()) return nullptr;
  void* p = it->second;
  t.map.erase(it);
  return p;
}

std::size_t HandleCount() {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.map.size();
}

void* SlotGet(const std::int32_t* slot) {
  if (slot == nullptr) return nullptr;
  return HandleGet(AtomicSlot(slot).load(std::memory_order_acquire));
}

void* SlotAcquire(const std::int32_t* slot, void (*pin)(void*)) {
  if (slot == nullptr) return nullptr;
  return HandleAcquire(AtomicSlot(slot).load(std::memory_order_acquire), pin);
}

void* SlotSet(std::int32_t* slot, void* p) {
  if (slot == nullptr) return nullptr;
  std::int32_t h = HandleNew(p);
  std::int32_t old = AtomicSlot(slot).exchange(h, std::memory_order_acq_rel);
  return HandleDrop(old);
}

void* SlotClear(std::int32_t* slot) {
  if (slot == nullptr) return nullptr;
  return HandleDrop(AtomicSlot(slot).exchange(0, std::memory_order_acq_rel));
}

void ResetHandles() {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  t.map.clear();  // the counter runs on, so no old value comes back soon
}

}  // namespace nmi
