// What the runtime's hash table promises its users about releasing entries
// and values through the allocator operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plhash.h"

namespace {

// Records every release the table makes.
struct Recorder {
  std::vector<std::pair<void*, PRUintn>> freed;  // (value, flag)
  int tablesLive = 0;
  int entriesLive = 0;
};

void* AllocTable(void* pool, std::size_t size) {
  ++static_cast<Recorder*>(pool)->tablesLive;
  return std::malloc(size);
}
void FreeTable(void* pool, void* item) {
  --static_cast<Recorder*>(pool)->tablesLive;
  std::free(item);
}
PLHashEntry* AllocEntry(void* pool, const void*) {
  ++static_cast<Recorder*>(pool)->entriesLive;
  return static_cast<PLHashEntry*>(std::malloc(sizeof(PLHashEntry)));
}
void FreeEntry(void* pool, PLHashEntry* he, PRUintn flag) {
  auto* r = static_cast<Recorder*>(pool);
  r->freed.emplace_back(he->value, flag);
  if (flag == HT_FREE_ENTRY) {
    --r->entriesLive;
    std::free(he);
  }
}
const PLHashAllocOps kOps = {AllocTable, FreeTable, AllocEntry, FreeEntry};

TEST(PLHash, ReleasesThroughCallbacks) {
  Recorder r;
  PLHashTable* ht = PL_NewHashTable(4, PL_HashString, PL_CompareStrings, PL_CompareValues, &kOps, &r);
  ASSERT_NE(ht, nullptr);
  int v1 = 1, v2 = 2;
  PLHashEntry* e = PL_HashTableAdd(ht, "k", &v1);
  ASSERT_NE(e, nullptr);
  // The same value again: nothing is released.
  EXPECT_EQ(PL_HashTableAdd(ht, "k", &v1), e);
  EXPECT_TRUE(r.freed.empty());
  // A different value: the old one is released with flag 0 before it is replaced.
  EXPECT_EQ(PL_HashTableAdd(ht, "k", &v2), e);
  ASSERT_EQ(r.freed.size(), 1u);
  EXPECT_EQ(r.freed[0], std::make_pair(static_cast<void*>(&v1), HT_FREE_VALUE));
  EXPECT_EQ(PL_HashTableLookup(ht, "k"), &v2);
  EXPECT_EQ(ht->nentries, 1u);

  EXPECT_EQ(PL_HashTableRemove(ht, "absent"), 0);
  EXPECT_EQ(PL_HashTableRemove(ht, "k"), 1);
  EXPECT_EQ(r.freed.back(), std::make_pair(static_cast<void*>(&v2), HT_FREE_ENTRY));
  EXPECT_EQ(PL_HashTableLookup(ht, "k"), nullptr);

  // Many entries: the table grows and shrinks and keeps them all.
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("key" + std::to_string(i));
  for (auto& k : keys) ASSERT_NE(PL_HashTableAdd(ht, k.c_str(), &k), nullptr);
  EXPECT_EQ(ht->nentries, 5000u);
  for (int i = 0; i < 4900; ++i) ASSERT_EQ(PL_HashTableRemove(ht, keys[i].c_str()), 1);
  for (int i = 4900; i < 5000; ++i) ASSERT_EQ(PL_HashTableLookup(ht, keys[i].c_str()), &keys[i]);

  // Enumeration: every entry once; REMOVE drops the entry; STOP ends the walk.
  struct Walk {
    int calls = 0;
  } w;
  auto removeEven = [](PLHashEntry* he, PRIntn, void* arg) -> PRIntn {
    ++static_cast<Walk*>(arg)->calls;
    auto* k = static_cast<std::string*>(he->value);
    return (std::atoi(k->c_str() + 3) % 2 == 0) ? HT_ENUMERATE_REMOVE : HT_ENUMERATE_NEXT;
  };
  EXPECT_EQ(PL_HashTableEnumerateEntries(ht, removeEven, &w), 100);
  EXPECT_EQ(w.calls, 100);
  EXPECT_EQ(ht->nentries, 50u);
  auto stopAtThird = [](PLHashEntry*, PRIntn i, void*) -> PRIntn {
    return i == 2 ? HT_ENUMERATE_STOP : HT_ENUMERATE_NEXT;
  };
  EXPECT_EQ(PL_HashTableEnumerateEntries(ht, stopAtThird, nullptr), 3);

  // Destroying releases every remaining entry with flag 1, then the storage.
  r.freed.clear();
  PL_HashTableDestroy(ht);
  EXPECT_EQ(r.freed.size(), 50u);
  for (auto& f : r.freed) EXPECT_EQ(f.second, HT_FREE_ENTRY);
  EXPECT_EQ(r.entriesLive, 0);
  EXPECT_EQ(r.tablesLive, 0);
}

}  // namespace
