// The portable runtime's chained hash table.
//
// The bucket count is a power of two; a key's bucket is taken from the top
// bits of its hash multiplied by the golden ratio, so that weak key hashes
// still spread.  The table doubles when it holds more entries than buckets
// and halves, never below its initial size, when removals leave it a quarter
// full.
#include "plhash.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr PRUint32 kGolden = 0x9E3779B9u;
constexpr PRUint32 kMinBits = 4;   // at least 16 buckets
constexpr PRUint32 kMaxBits = 30;  // never past 2^30 buckets

void* default_alloc_table(void*, std::size_t size) { return std::malloc(size); }
void default_free_table(void*, void* item) { std::free(item); }
PLHashEntry* default_alloc_entry(void*, const void*) {
  return static_cast<PLHashEntry*>(std::malloc(sizeof(PLHashEntry)));
}
void default_free_entry(void*, PLHashEntry* he, PRUintn flag) {
  if (flag == HT_FREE_ENTRY) std::free(he);
}

const PLHashAllocOps kDefaultOps = {default_alloc_table, default_free_table, default_alloc_entry,
                                    default_free_entry};

inline PRUint32 bucket_count(const PLHashTable* ht) { return PRUint32(1) << (32 - ht->shift); }

inline PRUint32 bucket_of(const PLHashTable* ht, PLHashNumber h) { return PRUint32(h * kGolden) >> ht->shift; }

// Rebuilds the bucket array with 2^bits buckets; keeps the old one when no
// memory can be had (the table still works, only with longer chains).
void resize(PLHashTable* ht, PRUint32 bits) {
  PRUint32 n = PRUint32(1) << bits;
  auto** fresh =
      static_cast<PLHashEntry**>(ht->allocOps->allocTable(ht->allocPriv, std::size_t(n) * sizeof(PLHashEntry*)));
  if (fresh == nullptr) return;
  std::memset(fresh, 0, std::size_t(n) * sizeof(PLHashEntry*));
  PLHashEntry** old = ht->buckets;
  PRUint32 oldCount = bucket_count(ht);
  ht->buckets = fresh;
  ht->shift = 32 - bits;
  // Entries keep their relative order within a new bucket.
  for (PRUint32 b = 0; b < oldCount; ++b) {
    PLHashEntry* he = old[b];
    while (he != nullptr) {
      PLHashEntry* next = he->next;
      PLHashEntry** slot = &fresh[bucket_of(ht, he->keyHash)];
      while (*slot != nullptr) slot = &(*slot)->next;
      he->next = nullptr;
      *slot = he;
      he = next;
    }
  }
  ht->allocOps->freeTable(ht->allocPriv, old);
}

PRUint32 bits_of(const PLHashTable* ht) { return 32 - ht->shift; }

void unlink_entry(PLHashTable* ht, PLHashEntry** slot) {
  PLHashEntry* he = *slot;
  *slot = he->next;
  --ht->nentries;
  ht->allocOps->freeEntry(ht->allocPriv, he, HT_FREE_ENTRY);
}

void maybe_shrink(PLHashTable* ht) {
  PRUint32 n = bucket_count(ht);
  if (n > ht->minBuckets && ht->nentries < n / 4) resize(ht, bits_of(ht) - 1);
}

}  // namespace

PLHashTable* PL_NewHashTable(PRUint32 numBuckets, PLHashFunction keyHash, PLHashComparator keyCompare,
                             PLHashComparator valueCompare, const PLHashAllocOps* allocOps, void* allocPriv) {
  if (keyHash == nullptr || keyCompare == nullptr) return nullptr;
  if (allocOps == nullptr) allocOps = &kDefaultOps;
  PRUint32 bits = kMinBits;
  while (bits < kMaxBits && (PRUint32(1) << bits) < numBuckets) ++bits;
  auto* ht = static_cast<PLHashTable*>(allocOps->allocTable(allocPriv, sizeof(PLHashTable)));
  if (ht == nullptr) return nullptr;
  std::size_t bytes = std::size_t(1) << bits;
  bytes *= sizeof(PLHashEntry*);
  ht->buckets = static_cast<PLHashEntry**>(allocOps->allocTable(allocPriv, bytes));
  if (ht->buckets == nullptr) {
    allocOps->freeTable(allocPriv, ht);
    return nullptr;
  }
  std::memset(ht->buckets, 0, bytes);
  ht->nentries = 0;
  ht->shift = 32 - bits;
  ht->keyHash = keyHash;
  ht->keyCompare = keyCompare;
  ht->valueCompare = valueCompare != nullptr ? valueCompare : PL_CompareValues;
  ht->allocOps = allocOps;
  ht->allocPriv = allocPriv;
  ht->minBuckets = PRUint32(1) << bits;
  return ht;
}

void PL_HashTableDestroy(PLHashTable* ht) {
  if (ht == nullptr) return;
  const PLHashAllocOps* ops = ht->allocOps;
  void* priv = ht->allocPriv;
  PRUint32 n = bucket_count(ht);
  for (PRUint32 b = 0; b < n; ++b) {
    PLHashEntry* he = ht->buckets[b];
    ht->buckets[b] = nullptr;
    while (he != nullptr) {
      PLHashEntry* next = he->next;
      ops->freeEntry(priv, he, HT_FREE_ENTRY);
      he = next;
    }
  }
  ht->nentries = 0;
  ops->freeTable(priv, ht->buckets);
  ops->freeTable(priv, ht);
}

PLHashEntry** PL_HashTableRawLookup(PLHashTable* ht, PLHashNumber keyHash, const void* key) {
  PLHashEntry** slot = &ht->buckets[bucket_of(ht, keyHash)];
  for (PLHashEntry* he; (he = *slot) != nullptr; slot = &he->next) {
    if (he->keyHash == keyHash && ht->keyCompare(key, he->key)) return slot;
  }
  return slot;
}

PLHashEntry* PL_HashTableAdd(PLHashTable* ht, const void* key, void* value) {
  if (ht == nullptr) return nullptr;
  PLHashNumber h = ht->keyHash(key);
  PLHashEntry** slot = PL_HashTableRawLookup(ht, h, key);
  if (PLHashEntry* he = *slot) {
    if (!ht->valueCompare(he->value, value)) {
      ht->allocOps->freeEntry(ht->allocPriv, he, HT_FREE_VALUE);
      he->value = value;
    }
    return he;
  }
  PLHashEntry* he = ht->allocOps->allocEntry(ht->allocPriv, key);
  if (he == nullptr) return nullptr;
  he->keyHash = h;
  he->key = key;
  he->value = value;
  // New entries go to the front of their bucket; the slot found above may
  // be stale after a resize, so the bucket is taken again.
  if (ht->nentries >= bucket_count(ht) && bits_of(ht) < kMaxBits) resize(ht, bits_of(ht) + 1);
  PLHashEntry** head = &ht->buckets[bucket_of(ht, h)];
  he->next = *head;
  *head = he;
  ++ht->nentries;
  return he;
}

PRIntn PL_HashTableRemove(PLHashTable* ht, const void* key) {
  if (ht == nullptr) return 0;
  PLHashEntry** slot = PL_HashTableRawLookup(ht, ht->keyHash(key), key);
  if (*slot == nullptr) return 0;
  unlink_entry(ht, slot);
  maybe_shrink(ht);
  return 1;
}

void* PL_HashTableLookup(PLHashTable* ht, const void* key) {
  if (ht == nullptr) return nullptr;
  PLHashEntry* he = *PL_HashTableRawLookup(ht, ht->keyHash(key), key);
  return he != nullptr ? he->value : nullptr;
}

PRIntn PL_HashTableEnumerateEntries(PLHashTable* ht, PLHashEnumerator f, void* arg) {
  if (ht == nullptr || f == nullptr) return 0;
  PRIntn n = 0;
  PRUint32 count = bucket_count(ht);
  bool removed = false;
  for (PRUint32 b = 0; b < count; ++b) {
    PLHashEntry** slot = &ht->buckets[b];
    while (*slot != nullptr) {
      PRIntn rc = f(*slot, n++, arg);
      if (rc & HT_ENUMERATE_REMOVE) {
        unlink_entry(ht, slot);
        removed = true;
      } else {
        slot = &(*slot)->next;
      }
      if (rc & HT_ENUMERATE_STOP) {
        b = count;
        break;
      }
    }
  }
  if (removed) maybe_shrink(ht);
  return n;
}

// FNV-1a over the bytes up to the NUL.
PLHashNumber PL_HashString(const void* key) {
  PLHashNumber h = 2166136261u;
  for (const auto* p = static_cast<const unsigned char*>(key); *p != 0; ++p) {
    h ^= *p;
    h *= 16777619u;
  }
  return h;
}

PRIntn PL_CompareStrings(const void* v1, const void* v2) {
  return std::strcmp(static_cast<const char*>(v1), static_cast<const char*>(v2)) == 0;
}

PRIntn PL_CompareValues(const void* v1, const void* v2) { return v1 == v2; }
