// An index of records by key text: open addressing with linear probing over
// a power-of-two table of slots (a record pointer and its key's 32-bit
// hash), at most half full, grown by doubling.  Growing reads no record; a
// lookup compares the slot's hash and reads a record only when it matches.
// Erasing shifts the following records of the probe run back, so the table
// holds no tombstones and a lookup stops at the first empty slot.
//
// The hash (TQKeyHash) mixes the key's bytes through 64x64 -> 128-bit
// multiplies with a seed chosen at random once per process, so keys chosen
// to collide (anagrams, which collide in the additive string sum of the
// keyed tables) spread like any others.
//
// Traits: static bool Equal(const E*, const char* key, std::size_t len).
// Not thread-safe: the owner serialises.
#ifndef TQ_CORE_UTIL_TQKEYINDEX_H
#define TQ_CORE_UTIL_TQKEYINDEX_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>

#include "tqtypes.h"

namespace tqkeyindex {

inline std::uint64_t Mum(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// The process's seed: random, chosen on first use.
inline std::uint64_t Seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32 | rd()) | 1;
  }();
  return seed;
}

inline std::uint64_t Load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline std::uint64_t Load4(const unsigned char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Keys up to 16 bytes (most keys) take two multiplies: their first and last
// eight (or four) bytes, which overlap in a shorter key, mixed with the
// length and the seed.  Longer keys fold 16 bytes a multiply first.
inline TQULONG TQKeyHash(const char* key, std::size_t n, std::uint64_t seed) {
  constexpr std::uint64_t k0 = 0xA0761D6478BD642Full, k1 = 0xE7037ED1A0B428DBull, k2 = 0x8EBC6AF09C88C6E3ull;
  const auto* p = reinterpret_cast<const unsigned char*>(key);
  std::uint64_t a, b;
  if (n <= 16) {
    if (n >= 8) {
      a = Load8(p);
      b = Load8(p + n - 8);
    } else if (n >= 4) {
      a = Load4(p);
      b = Load4(p + n - 4);
    } else if (n > 0) {
      a = std::uint64_t(p[0]) << 16 | std::uint64_t(p[n >> 1]) << 8 | p[n - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    std::size_t i = n;
    const unsigned char* q = p;
    while (i > 16) {
      seed = Mum(Load8(q) ^ k1, Load8(q + 8) ^ seed);
      q += 16;
      i -= 16;
    }
    a = Load8(p + n - 16);
    b = Load8(p + n - 8);
  }
  const std::uint64_t h = Mum(k1 ^ n, Mum(a ^ k1, b ^ seed ^ k0) ^ k2);
  return static_cast<TQULONG>(h ^ (h >> 32));
}

template <class E, class Traits>
class TQKeyIndex {
 public:
  TQKeyIndex() = default;
  ~TQKeyIndex() { ::operator delete[](slots_); }
  TQKeyIndex(const TQKeyIndex&) = delete;
  TQKeyIndex& operator=(const TQKeyIndex&) = delete;

  bool Ready() const { return slots_ != nullptr; }

  // Room for n records without growing; false without memory (the index is
  // left as it was).
  bool Reserve(std::size_t n) {
    std::size_t cap = kMinSlots;
    while (cap < 2 * n) cap *= 2;
    if (slots_ != nullptr && cap <= mask_ + 1) return true;
    return Rehash(cap);
  }

  // The slot of the record with this key, or the empty slot where the probe
  // for it ended (*found false).  The index must be ready.
  std::size_t Lookup(const char* key, std::size_t len, TQULONG hash, bool* found) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.e == nullptr) {
        *found = false;
        return i;
      }
      if (s.hash == hash && Traits::Equal(s.e, key, len)) {
        *found = true;
        return i;
      }
    }
  }
  E* Find(const char* key, std::size_t len, TQULONG hash) const {
    bool found;
    const std::size_t i = Lookup(key, len, hash, &found);
    return found ? slots_[i].e : nullptr;
  }
  E* At(std::size_t slot) const { return slots_[slot].e; }
  // Starts fetching the home slot of a hash that a lookup will want soon.
  void Prefetch(TQULONG hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  // Puts another record of the same key in a found slot.
  void Replace(std::size_t slot, E* e) { slots_[slot].e = e; }

  // Adds e at the empty slot a Lookup of its key ended at; false without
  // memory for the grown table (e is then not added).
  [[gnu::always_inline]] bool InsertAt(std::size_t slot, E* e, TQULONG hash) {
    if (2 * (used_ + 1) > mask_ + 1) {
      // A small table grows fourfold, so a list filled one key at a time
      // moves its records fewer times; past kQuadrupleUpTo slots it doubles.
      const std::size_t cap = mask_ + 1;
      if (!Rehash(cap < kQuadrupleUpTo ? 4 * cap : 2 * cap)) return false;
      Place(e, hash);
    } else {
      slots_[slot] = Slot{e, hash};
    }
    ++used_;
    return true;
  }

  // Empties a found slot, moving back each record of the probe run after it
  // that may stand in it.
  void EraseAt(std::size_t hole) {
    slots_[hole] = Slot{nullptr, 0};
    --used_;
    for (std::size_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
      const Slot r = slots_[i];
      if (r.e == nullptr) return;
      const std::size_t home = r.hash & mask_;
      // r stays when its home lies cyclically in (hole, i].
      const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
      if (!stays) {
        slots_[hole] = r;
        slots_[i] = Slot{nullptr, 0};
        hole = i;
      }
    }
  }

  void Clear() {
    ::operator delete[](slots_);
    slots_ = nullptr;
    mask_ = 0;
    used_ = 0;
  }

 private:
  static constexpr std::size_t kMinSlots = 64;
  static constexpr std::size_t kQuadrupleUpTo = std::size_t{1} << 14;
  struct Slot {
    E* e;
    TQULONG hash;
  };

  void Place(E* e, TQULONG hash) {
    std::size_t i = hash & mask_;
    while (slots_[i].e != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{e, hash};
  }
  [[gnu::noinline]] bool Rehash(std::size_t cap) {
    // Zeroed in one sweep: an empty slot is all zero bytes.
    void* mem = ::operator new[](cap * sizeof(Slot), std::nothrow);
    if (mem == nullptr) return false;
    std::memset(mem, 0, cap * sizeof(Slot));
    Slot* fresh = static_cast<Slot*>(mem);
    Slot* old = slots_;
    const std::size_t oldCap = old == nullptr ? 0 : mask_ + 1;
    slots_ = fresh;
    mask_ = cap - 1;
    for (std::size_t i = 0; i < oldCap; ++i) {
      if (old[i].e != nullptr) Place(old[i].e, old[i].hash);
    }
    ::operator delete[](old);
    return true;
  }

  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

}  // namespace tqkeyindex

#endif  // TQ_CORE_UTIL_TQKEYINDEX_H
