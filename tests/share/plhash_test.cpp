// The growing hash table over the portable runtime's table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tqhash.h"

namespace {

struct CountedEl : TQHashEl {
  CountedEl(const char* key, int* deaths) : TQHashEl(key), deaths(deaths) {}
  ~CountedEl() override { ++*deaths; }
  int* deaths;
};

// For string keys only: with a number key, getKey returns the number itself in pointer form, which
// must not be read as text.
const char* KeyOf(TQHashEl* e) { return static_cast<const char*>(e->getKey()); }

TEST(PLHashFunctions, KnownValues) {
  // The value equals shifting left by 4 bits and xoring in the upper-case letter: 0x41, then 0x410
  // ^ 0x42 = 0x452, then 0x4520 ^ 0x43 = 0x4563.
  EXPECT_EQ(TQHashString("abc"), 0x4563u);
  EXPECT_EQ(TQHashString("ABC"), 0x4563u);
  EXPECT_EQ(TQHashString(""), 0u);
  EXPECT_EQ(TQHashString("\xe9t\xe9"), 0x1356u);  // bytes above 0x7f are sign-extended
  EXPECT_EQ(TQHashString("SOFTWARE\\Quintara"), 0xf2c8423fu);
  const _GUID g{0xA84F0507, 0xA912, 0x11CF, {0xAA, 0x6C, 0x52, 0x41, 0x53, 0x48, 0x00, 0x00}};
  EXPECT_EQ(TQHashGUID(&g), 0x06360b20u);
  EXPECT_EQ(TQHashNum(TQHashNumKey(12345)), 12345u);

  // A result of 1 means equal, the reverse of strcmp. "[" and "{" (0x5b, 0x7b) differ only in bit
  // 0x20, as "\xe9" and "\xc9" do, so folding by that bit alone would make them equal.
  struct {
    const char *a, *b;
    PRIntn equal;
  } cases[] = {{"Path", "PATH", 1}, {"", "", 1},   {"abc", "abd", 0},
               {"ab", "abc", 0},    {"[", "{", 0},  // only letters fold
               {"\xe9", "\xc9", 0}};
  for (const auto& c : cases) EXPECT_EQ(TQCompareStrings(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(PLHashTable, CaseFolding) {
  int deaths = 0;
  // The last argument turns case folding on; exact below passes 0 and keeps "Path" and "PATH"
  // apart.
  TQPLHashTable folded(TQHASH_KEY_STRING, 41, 1, 1);
  auto* first = new CountedEl("Path", &deaths);
  EXPECT_EQ(folded.insert(first), nullptr);
  EXPECT_EQ(folded.lookup("PATH"), first);
  EXPECT_EQ(folded.lookup("path"), first);
  auto* second = new CountedEl("PATH", &deaths);
  // The keys are equal once folded, so this replaces the entry and hands the old element back for
  // the caller to delete; the count stays 1.
  EXPECT_EQ(folded.insert(second), first);
  EXPECT_EQ(folded.getCount(), 1u);
  // The entry no longer uses the displaced element's key copy.
  delete first;
  EXPECT_EQ(folded.lookup("pAtH"), second);
  EXPECT_EQ(folded.remove("path"), second);
  EXPECT_EQ(folded.getCount(), 0u);
  delete second;

  TQPLHashTable exact(TQHASH_KEY_STRING, 41, 0, 0);
  TQHashEl a("Path"), b("PATH");
  EXPECT_EQ(exact.insert(&a), nullptr);
  EXPECT_EQ(exact.insert(&b), nullptr);
  EXPECT_EQ(exact.lookup("Path"), &a);
  EXPECT_EQ(exact.lookup("path"), nullptr);
  EXPECT_EQ(exact.getCount(), 2u);
  // Adding the element that is already stored changes nothing.
  EXPECT_EQ(exact.insert(&a), nullptr);
  EXPECT_EQ(exact.getCount(), 2u);
  // a and b are declared after exact and so die before it; they are taken out first, or the table
  // would be left with entries for dead elements.
  exact.remove("Path");
  exact.remove("PATH");
  EXPECT_EQ(deaths, 2);
}

// Absent and null keys give null and change nothing; a string table never
// hands a null key to its hash.
TEST(PLHashTable, AbsentAndNullKeys) {
  for (char folded : {0, 1}) {
    TQPLHashTable t(TQHASH_KEY_STRING, 41, 1, folded);
    TQHashEl a("a");
    TQHashEl none(static_cast<const char*>(nullptr));
    ASSERT_EQ(t.insert(&a), nullptr);
    EXPECT_EQ(t.remove("b"), nullptr);
    // insert gives null both for a new key and for this refused element, so only the count shows
    // that nothing went in.
    EXPECT_EQ(t.insert(&none), nullptr);
    EXPECT_EQ(t.getCount(), 1u);
    EXPECT_EQ(t.lookup(nullptr), nullptr);
    EXPECT_EQ(t.remove(nullptr), nullptr);
    EXPECT_EQ(t.getCount(), 1u);
    EXPECT_EQ(t.remove("a"), &a);
  }
  TQPLHashTable guids(TQHASH_KEY_GUID, 41, 0, 0);
  EXPECT_EQ(guids.lookup(nullptr), nullptr);
  TQPLHashTable nums(TQHASH_KEY_NUMBER, 41, 0, 0);
  // The cast selects the number constructor; a bare 0 could also convert to a pointer.
  TQHashEl zero(std::uintptr_t(0));
  EXPECT_EQ(nums.insert(&zero), nullptr);  // 0 is a number key like any other
  EXPECT_EQ(nums.lookup(TQHashNumKey(0)), &zero);
  EXPECT_EQ(nums.remove(TQHashNumKey(0)), &zero);
}

TEST(PLHashTable, GrowthUnderManyInserts) {
  TQPLHashTable t(TQHASH_KEY_STRING, 16, 0, 1);
  constexpr int kKeys = 20000;
  std::vector<TQHashEl*> els;
  for (int i = 0; i < kKeys; ++i) {
    // The temporary string is gone after this statement, so the element has to hold its own copy
    // of the key.
    els.push_back(new TQHashEl(("Key" + std::to_string(i)).c_str()));
    ASSERT_EQ(t.insert(els.back()), nullptr);
  }
  EXPECT_EQ(t.getCount(), TQULONG(kKeys));
  // Stored as "Key0", looked up as "KEY0": folding has to survive the growth from 16 buckets too.
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(t.lookup(("KEY" + std::to_string(i)).c_str()), els[i]) << i;
  // Shrinking after removals keeps the rest.
  for (int i = 0; i < kKeys; i += 10) ASSERT_EQ(t.remove(els[i]->getKey()), els[i]);
  // The first pass took the 2000 multiples of 10; this one must still find each of the other
  // 18000, so an entry lost in a resize shows up as a null result.
  for (int i = 0; i < kKeys; ++i) {
    if (i % 10 == 0) continue;
    ASSERT_EQ(t.remove(els[i]->getKey()), els[i]) << i;
  }
  EXPECT_EQ(t.getCount(), 0u);
  EXPECT_EQ(t.lookup("key1"), nullptr);
  for (TQHashEl* e : els) delete e;

  // Number and GUID keys.
  TQPLHashTable nums(TQHASH_KEY_NUMBER, 401, 0, 0);
  std::vector<TQHashEl*> numEls;
  for (std::uintptr_t i = 0; i < 1000; ++i) {
    numEls.push_back(new TQHashEl(i << 33));  // keys beyond 32 bits stay distinct
    ASSERT_EQ(nums.insert(numEls.back()), nullptr);
  }
  EXPECT_EQ(nums.getCount(), 1000u);
  EXPECT_EQ(nums.lookup(TQHashNumKey(std::uintptr_t(999) << 33)), numEls[999]);
  // This differs from the stored key 1 << 33 in its lowest bit only.
  EXPECT_EQ(nums.lookup(TQHashNumKey(0x200000000 | 1)), nullptr);
  for (TQHashEl* e : numEls) delete nums.remove(e->getKey());
  EXPECT_EQ(nums.getCount(), 0u);

  TQPLHashTable guids(TQHASH_KEY_GUID, 41, 0, 0);
  _GUID g{7, 8, 9, {1, 2, 3, 4, 5, 6, 7, 8}};
  TQHashEl ge(&g);
  guids.insert(&ge);
  EXPECT_EQ(guids.lookup(&g), &ge);
  g.Data3 = 10;
  EXPECT_EQ(guids.lookup(&g), nullptr);
  // g was changed after ge copied it and no longer finds the entry, so the element's own key is
  // used. ge dies before the table and has to be out by then.
  guids.remove(ge.getKey());
}

TEST(PLHashTable, SnapshotIteration) {
  int deaths = 0;
  TQPLHashTable t(TQHASH_KEY_STRING, 41, 0, 0);
  for (int i = 0; i < 50; ++i) t.insert(new CountedEl(std::to_string(i).c_str(), &deaths));

  t.resetPosition();
  // Added after the snapshot: not seen.  Removed after it: still handed out.
  auto* late = new CountedEl("late", &deaths);
  t.insert(late);
  // gone is not deleted yet: the snapshot still refers to it, and the walk below reads its key.
  TQHashEl* gone = t.remove("7");
  ASSERT_NE(gone, nullptr);
  std::set<std::string> seen;
  while (TQHashEl* e = t.getNextElement()) {
    EXPECT_TRUE(seen.insert(KeyOf(e)).second) << "twice: " << KeyOf(e);
    // The usual walk: remove what came out, delete it.
    if (e != gone) {
      ASSERT_EQ(t.remove(e->getKey()), e);
      delete e;
    }
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.count("late"), 0u);
  EXPECT_EQ(seen.count("7"), 1u);
  delete gone;
  // 50 elements plus "late", less "7" and the 49 removed in the walk, leave 1.
  EXPECT_EQ(t.getCount(), 1u);
  EXPECT_EQ(t.getNextElement(), nullptr);

  // A new snapshot sees only what is there now.
  t.resetPosition();
  EXPECT_EQ(t.getNextElement(), late);
  EXPECT_EQ(t.getNextElement(), nullptr);
  t.remove("late");
  delete late;
  EXPECT_EQ(deaths, 51);
}

// Unlike TQHashTable, this table does not delete its elements when it goes, so els keeps the
// pointers for deleting them later. The inner block ends the table's life before the counter is
// checked.
TEST(PLHashTable, DestructionLeavesElementsToOwner) {
  int deaths = 0;
  std::vector<CountedEl*> els;
  {
    TQPLHashTable t(TQHASH_KEY_STRING, 41, 1, 0);
    for (int i = 0; i < 10; ++i) {
      els.push_back(new CountedEl(std::to_string(i).c_str(), &deaths));
      t.insert(els.back());
    }
    t.resetPosition();
    t.getNextElement();  // leaves a snapshot behind for the destructor
  }
  EXPECT_EQ(deaths, 0);
  for (size_t i = 0; i < els.size(); ++i) {
    EXPECT_STREQ(KeyOf(els[i]), std::to_string(i).c_str());  // keys still whole
    delete els[i];
  }
  EXPECT_EQ(deaths, 10);
}

TEST(PLHashTable, SnapshotWhileAnotherThreadInserts) {
  TQPLHashTable t(TQHASH_KEY_STRING, 41, 1, 0);
  constexpr int kBase = 200, kLate = 5000;
  std::vector<TQHashEl*> all;
  for (int i = 0; i < kBase; ++i) {
    all.push_back(new TQHashEl(("base" + std::to_string(i)).c_str()));
    t.insert(all.back());
  }
  // The late elements are built before the writer starts: a push_back during its loop could move
  // the vector's storage while it reads all[i].
  for (int i = 0; i < kLate; ++i) all.push_back(new TQHashEl(("late" + std::to_string(i)).c_str()));

  std::atomic<bool> go{false};
  std::thread writer([&] {
    while (!go) std::this_thread::yield();
    for (int i = kBase; i < kBase + kLate; ++i) t.insert(all[i]);
  });
  go = true;
  // Each snapshot holds every base element exactly once, whatever the writer
  // is doing, and only elements that were really inserted.
  for (int round = 0; round < 20; ++round) {
    // Only this thread resets and steps the walk; the writer does nothing but insert.
    t.resetPosition();
    int base = 0;
    std::set<TQHashEl*> seen;
    while (TQHashEl* e = t.getNextElement()) {
      ASSERT_TRUE(seen.insert(e).second);
      if (std::strncmp(KeyOf(e), "base", 4) == 0) ++base;
    }
    EXPECT_EQ(base, kBase);
  }
  // The total of 5200 is certain only once the writer has finished, and deleting elements has to
  // wait for it as well.
  writer.join();
  EXPECT_EQ(t.getCount(), TQULONG(kBase + kLate));
  for (TQHashEl* e : all) delete t.remove(e->getKey());
  EXPECT_EQ(t.getCount(), 0u);
}

TEST(PLHashTable, ConcurrentUseWithInternalMutex) {
  TQPLHashTable t(TQHASH_KEY_NUMBER, 41, 1, 0);
  constexpr int kThreads = 8, kKeys = 3000;
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kKeys; ++i) {
        // Each thread has its own key range: 1 to 3000 for n = 0, 3001 to 6000 for n = 1, up to
        // 24000. So no insert displaces another thread's element, and deleting e cannot disturb
        // another thread's lookup.
        std::uintptr_t k = std::uintptr_t(n) * kKeys + i + 1;
        auto* e = new TQHashEl(k);
        if (t.insert(e) != nullptr) ++misses;
        if (t.lookup(TQHashNumKey(k)) != e) ++misses;
        if (i % 3 == 0) {
          if (t.remove(TQHashNumKey(k)) != e) ++misses;
          delete e;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(misses.load(), 0);
  // Each thread removes the 1000 keys where i is a multiple of 3, leaving 8 * 2000 = 16000.
  EXPECT_EQ(t.getCount(), TQULONG(kThreads * (kKeys - kKeys / 3)));
  t.resetPosition();
  TQULONG n = 0;
  while (TQHashEl* e = t.getNextElement()) {
    // Removing and deleting during the walk is allowed because it steps through the snapshot taken
    // by resetPosition, not the live table.
    ASSERT_EQ(t.remove(e->getKey()), e);
    delete e;
    ++n;
  }
  EXPECT_EQ(n, TQULONG(kThreads * (kKeys - kKeys / 3)));
}

}  // namespace
