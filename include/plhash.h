// The portable runtime's hash table: chained, growing by itself, with
// caller-supplied key hash, key and value comparisons and allocator
// operations.
//
// Contract relied on by its users:
// - PL_HashTableAdd stores (key, value).  Under a key already present it
//   returns that entry; when the value differs it first releases the old
//   value through freeEntry with HT_FREE_VALUE, then stores the new one.  It
//   returns null when an entry cannot be allocated.
// - PL_HashTableRemove returns 1 when it removed an entry, which it releases
//   with HT_FREE_ENTRY; 0 otherwise.
// - PL_HashTableLookup returns the stored value or null.
// - PL_HashTableEnumerateEntries calls the enumerator once per entry until it
//   returns HT_ENUMERATE_STOP (HT_ENUMERATE_REMOVE removes the entry).
// - PL_HashTableDestroy releases every entry with HT_FREE_ENTRY, then the
//   bucket array and the table through freeTable.
// Growth, bucket selection and enumeration order are this table's own.
#pragma once

#include <cstddef>

#include "portrt.h"

using PLHashNumber = PRUint32;

struct PLHashEntry {
  PLHashEntry* next;     // next entry of the same bucket
  PLHashNumber keyHash;  // the key's full hash
  const void* key;
  void* value;
};

using PLHashFunction = PLHashNumber (*)(const void* key);
using PLHashComparator = PRIntn (*)(const void* v1, const void* v2);
using PLHashEnumerator = PRIntn (*)(PLHashEntry* he, PRIntn index, void* arg);

// freeEntry flags.
constexpr PRUintn HT_FREE_VALUE = 0;  // only the value is being released
constexpr PRUintn HT_FREE_ENTRY = 1;  // the whole entry is being released

// Enumerator results.
constexpr PRIntn HT_ENUMERATE_NEXT = 0;
constexpr PRIntn HT_ENUMERATE_STOP = 1;
constexpr PRIntn HT_ENUMERATE_REMOVE = 2;

struct PLHashAllocOps {
  void* (*allocTable)(void* pool, std::size_t size);
  void (*freeTable)(void* pool, void* item);
  PLHashEntry* (*allocEntry)(void* pool, const void* key);
  void (*freeEntry)(void* pool, PLHashEntry* he, PRUintn flag);
};

struct PLHashTable {
  PLHashEntry** buckets;
  PRUint32 nentries;
  PRUint32 shift;  // bucket count is 2^(32 - shift)
  PLHashFunction keyHash;
  PLHashComparator keyCompare;
  PLHashComparator valueCompare;
  const PLHashAllocOps* allocOps;
  void* allocPriv;  // passed back to every allocator operation
  PRUint32 minBuckets;
};

TQ_EXTERN_C {
  // numBuckets is the initial size (rounded up to a power of two, at least
  // 16).  Null allocOps takes malloc and free; a null valueCompare compares
  // value pointers.  Null when memory runs out or keyHash/keyCompare is null.
  TQ_EXPORT PLHashTable* PL_NewHashTable(PRUint32 numBuckets, PLHashFunction keyHash, PLHashComparator keyCompare,
                                         PLHashComparator valueCompare, const PLHashAllocOps* allocOps,
                                         void* allocPriv);
  TQ_EXPORT void PL_HashTableDestroy(PLHashTable * ht);
  TQ_EXPORT PLHashEntry* PL_HashTableAdd(PLHashTable * ht, const void* key, void* value);
  TQ_EXPORT PRIntn PL_HashTableRemove(PLHashTable * ht, const void* key);
  TQ_EXPORT void* PL_HashTableLookup(PLHashTable * ht, const void* key);
  // The slot that holds (or would hold) the entry of key, for a given hash.
  TQ_EXPORT PLHashEntry** PL_HashTableRawLookup(PLHashTable * ht, PLHashNumber keyHash, const void* key);
  // Returns the number of entries the enumerator was called for.
  TQ_EXPORT PRIntn PL_HashTableEnumerateEntries(PLHashTable * ht, PLHashEnumerator f, void* arg);

  // Case-sensitive string hash and comparison; value identity.
  TQ_EXPORT PLHashNumber PL_HashString(const void* key);
  TQ_EXPORT PRIntn PL_CompareStrings(const void* v1, const void* v2);
  TQ_EXPORT PRIntn PL_CompareValues(const void* v1, const void* v2);
}
