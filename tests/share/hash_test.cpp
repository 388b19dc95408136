// The fixed-bucket hash table and its elements.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tqhash.h"

namespace {

// An element that counts its destructions.
struct CountedEl : TQHashEl {
  CountedEl(const char* key, int* deaths) : TQHashEl(key), deaths(deaths) {}
  ~CountedEl() override {
    if (deaths != nullptr) ++*deaths;
  }
  int* deaths;
};

const char* KeyOf(TQHashEl* e) { return static_cast<const char*>(e->getKey()); }

std::vector<std::string> Walk(TQHashTable& t) {
  std::vector<std::string> out;
  t.resetPosition();
  while (TQHashEl* e = t.getNextElement()) out.emplace_back(KeyOf(e));
  return out;
}

TEST(HashTable, BucketsOfKnownKeys) {
  TQHashTable strings(TQHASH_KEY_STRING, 41, 0);
  struct {
    const char* key;
    TQULONG bucket;
  } cases[] = {
      {"abcde", 38},     {"abcd", 19},
      {"", 0},           {"ab\xe9", 8},  // a byte of 0x80 or above adds a negative number
      {"\xff", 36},                      // -1 modulo 2^32, then modulo 41
      {"speccmdext", 8}, {"EnterpriseBeanMsg", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(strings.hash(c.key), c.bucket) << c.key;

  TQHashTable numbers(TQHASH_KEY_NUMBER, 41, 0);
  EXPECT_EQ(numbers.hash(TQHashNumKey(100)), 18u);

  TQHashTable guids(TQHASH_KEY_GUID, 41, 0);
  const _GUID g{0xA84F0507, 0xA912, 0x11CF, {0xAA, 0x6C, 0x52, 0x41, 0x53, 0x48, 0x00, 0x00}};
  EXPECT_EQ(guids.hash(&g), 32u);
}

// The bucket is the key's sum modulo the bucket count, for every sum and
// every count (number keys hash to their low 32 bits).
TEST(HashTable, BucketIsSumModuloCount) {
  const TQULONG counts[] = {1, 2, 3, 7, 41, 1000, 65537, 1048573};
  const std::uint64_t sums[] = {
      0, 1, 40, 41, 42, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x9E3779B9u, 0x1'0000'0029u};
  for (TQULONG n : counts) {
    TQHashTable t(TQHASH_KEY_NUMBER, n, 0);
    for (std::uint64_t k : sums)
      EXPECT_EQ(t.hash(TQHashNumKey(std::uintptr_t(k))), TQULONG(k) % n) << k << " % " << n;
  }
  EXPECT_EQ(TQHashTable(TQHASH_KEY_NUMBER, 0, 0).hash(TQHashNumKey(12345)), 0u) << "0 buckets act as 1";
}

// A derived element may keep its string key in its own storage.
TEST(HashTable, KeyKeptInPlaceByElement) {
  struct Text {
    explicit Text(const char* k) { std::snprintf(text, sizeof text, "%s", k); }
    char text[16];
  };
  // The key's characters are in place before the element is built.
  struct InPlace : Text, TQHashEl {
    explicit InPlace(const char* k) : Text(k), TQHashEl(text, std::strlen(text), KeyInPlace{}) {}
    // Never consulted for an in-place key.
    int compareKeys(const void*) override { return 1; }
  };
  TQHashTable t(TQHASH_KEY_STRING, 41, 0);
  auto* e = new InPlace("PATH_INFO");
  EXPECT_EQ(e->getKey(), static_cast<void*>(e->text)) << "not copied";
  EXPECT_EQ(e->getKeyKind(), TQHASH_KEY_STRING);
  ASSERT_EQ(t.insert(e), nullptr);
  EXPECT_EQ(t.lookup("PATH_INFO"), e);
  EXPECT_EQ(t.hash("PATH_INFO"), t.hash(e->text));
  // Keys of equal sum and length, a prefix, a null key: byte for byte.
  auto* ab = new InPlace("ab");
  ASSERT_EQ(t.insert(ab), nullptr);
  EXPECT_EQ(t.hash("ab"), t.hash("ba"));
  EXPECT_EQ(t.lookup("ba"), nullptr);
  EXPECT_EQ(t.lookup("PATH_INF"), nullptr);
  EXPECT_EQ(t.lookup(nullptr), nullptr);
  // In-place and ordinary elements with one key replace each other in place.
  ASSERT_EQ(t.insert(new TQHashEl("ba")), nullptr);
  TQHashEl* plain = new TQHashEl("ab");
  EXPECT_EQ(t.insert(plain), ab);
  delete ab;
  ab = new InPlace("ab");
  EXPECT_EQ(t.insert(ab), plain);
  delete plain;
  EXPECT_EQ(t.lookup("ab"), ab);
  EXPECT_STREQ(KeyOf(t.lookup("ba")), "ba");
  EXPECT_EQ(t.getCount(), 3u);
  // setKey makes an own copy (freed by the element), leaving the storage alone.
  ASSERT_EQ(t.remove("PATH_INFO"), e);
  e->setKey("other");
  EXPECT_NE(e->getKey(), static_cast<void*>(e->text));
  EXPECT_STREQ(static_cast<const char*>(e->getKey()), "other");
  EXPECT_STREQ(e->text, "PATH_INFO");
  delete e;  // the sanitizer tree reports a bad free or a leak here
}

// Value lists marshal their entries in this order: it is a wire form.
TEST(HashTable, IterationOrderIsGolden) {
  TQHashTable t(TQHASH_KEY_STRING, 41, 1);
  const char* keys[] = {"inbuf", "outbuf",    "gencmd",      "speccmd", "speccmdext", "EnterpriseBeanMsg", "a",
                        "8",     "PATH_INFO", "SERVER_NAME", "ab",      "ba",         "Content-Type",      "x",
                        "status"};
  for (const char* k : keys) ASSERT_EQ(t.insert(new TQHashEl(k)), nullptr) << k;
  EXPECT_EQ(t.getCount(), 15u);
  const std::vector<std::string> golden = {
      "EnterpriseBeanMsg", "speccmdext", "Content-Type", "a", "8",     "inbuf", "speccmd", "outbuf", "ab", "ba",
      "PATH_INFO",         "gencmd",     "SERVER_NAME",  "x", "status"};
  EXPECT_EQ(Walk(t), golden);
  EXPECT_EQ(t.getNextElement(), nullptr) << "stays at the end";

  // The internal walk sees the same order and leaves the cursor alone.
  t.resetPosition();
  ASSERT_STREQ(KeyOf(t.getNextElement()), "EnterpriseBeanMsg");
  std::vector<std::string> walked;
  EXPECT_EQ(t.walkElements([&](TQHashEl* e) {
    walked.emplace_back(KeyOf(e));
    return 0;
  }),
            0);
  EXPECT_EQ(walked, golden);
  EXPECT_STREQ(KeyOf(t.getNextElement()), "speccmdext");
  // A visitor stops the walk with its non-zero result.
  int seen = 0;
  EXPECT_EQ(t.walkElements([&](TQHashEl*) { return ++seen == 3 ? 7 : 0; }), 7);
  EXPECT_EQ(seen, 3);
}

TEST(HashTable, ReplacementKeepsPlaceAndCount) {
  int deaths = 0;
  TQHashTable t(TQHASH_KEY_STRING, 41, 0);
  // "ab" and "ba" share bucket 31; "a" and "8" share bucket 15.
  auto* ab = new CountedEl("ab", &deaths);
  t.insert(ab);
  t.insert(new CountedEl("ba", &deaths));
  t.insert(new CountedEl("a", &deaths));
  t.insert(new CountedEl("8", &deaths));
  auto* ab2 = new CountedEl("ab", &deaths);
  EXPECT_EQ(t.insert(ab2), ab);
  EXPECT_EQ(t.getCount(), 4u);
  EXPECT_EQ(t.lookup("ab"), ab2);
  EXPECT_EQ(Walk(t), (std::vector<std::string>{"a", "8", "ab", "ba"}));
  delete ab;

  // Inserting the element that is already there hands nothing back.
  EXPECT_EQ(t.insert(ab2), nullptr);
  EXPECT_EQ(t.getCount(), 4u);

  // When the cursor was about to hand out the displaced element, it hands
  // out its replacement instead.
  t.resetPosition();
  EXPECT_STREQ(KeyOf(t.getNextElement()), "a");
  EXPECT_STREQ(KeyOf(t.getNextElement()), "8");
  auto* ab3 = new CountedEl("ab", &deaths);
  delete t.insert(ab3);
  EXPECT_EQ(t.getNextElement(), ab3);
  EXPECT_STREQ(KeyOf(t.getNextElement()), "ba");
  EXPECT_EQ(t.getNextElement(), nullptr);
  EXPECT_EQ(deaths, 2);
}

// A replaced element further down a chain: its predecessor links to the
// replacement, and the element after it stays in the chain.
TEST(HashTable, ReplacementInsideAChain) {
  TQHashTable t(TQHASH_KEY_NUMBER, 41, 0);
  // 5, 46 and 87 share bucket 5.
  for (std::uintptr_t k : {5, 46, 87}) t.insert(new TQHashEl(k));
  auto* mid = new TQHashEl(std::uintptr_t(46));
  delete t.insert(mid);
  auto* tail = new TQHashEl(std::uintptr_t(87));
  delete t.insert(tail);
  EXPECT_EQ(t.getCount(), 3u);
  EXPECT_EQ(t.lookup(TQHashNumKey(46)), mid);
  EXPECT_EQ(t.lookup(TQHashNumKey(87)), tail);
  t.resetPosition();
  std::vector<std::uintptr_t> order;
  while (TQHashEl* e = t.getNextElement()) order.push_back(reinterpret_cast<std::uintptr_t>(e->getKey()));
  EXPECT_EQ(order, (std::vector<std::uintptr_t>{5, 46, 87}));

  // A string element's key can be replaced while it is in no table.
  TQHashEl el("before");
  el.setKey("after");
  EXPECT_STREQ(KeyOf(&el), "after");
  EXPECT_EQ(el.compareKeys("before"), 0);
  EXPECT_EQ(el.compareKeys("after"), 1);
}

TEST(HashTable, RemoveAndCursor) {
  int deaths = 0;
  TQHashTable t(TQHASH_KEY_STRING, 41, 0);
  for (const char* k : {"a", "8", "ab", "ba", "x"}) t.insert(new CountedEl(k, &deaths));

  EXPECT_EQ(t.remove("absent"), nullptr);
  EXPECT_EQ(t.getCount(), 5u);

  // Removing the element the cursor names next moves the cursor to its
  // successor in the chain.
  t.resetPosition();
  EXPECT_STREQ(KeyOf(t.getNextElement()), "a");
  delete t.remove("8");
  EXPECT_STREQ(KeyOf(t.getNextElement()), "ab");
  // ... and when it was the last of its bucket, the walk goes on with the
  // next bucket: "ab" is not handed out twice.
  delete t.remove("ba");
  EXPECT_STREQ(KeyOf(t.getNextElement()), "x");
  EXPECT_EQ(t.getNextElement(), nullptr);
  EXPECT_EQ(t.getCount(), 3u);

  // The usual emptying walk: take, remove by key, delete.
  t.resetPosition();
  int taken = 0;
  while (TQHashEl* e = t.getNextElement()) {
    ASSERT_EQ(t.remove(e->getKey()), e);
    delete e;
    ++taken;
  }
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(t.getCount(), 0u);
  EXPECT_EQ(deaths, 5);
}

TEST(HashTable, DestructionDeletesElements) {
  int deaths = 0;
  auto* t = new TQHashTable(TQHASH_KEY_STRING, 3, 1);
  for (int i = 0; i < 20; ++i) t->insert(new CountedEl(std::to_string(i).c_str(), &deaths));
  delete t;
  EXPECT_EQ(deaths, 20);

  // An element whose destructor calls back into its table finds it dead.
  struct SelfRemoving : TQHashEl {
    SelfRemoving(TQHashTable* t, TQHashEl** out) : TQHashEl(std::uintptr_t(7)), table(t), out(out) {}
    ~SelfRemoving() override { *out = table->remove(TQHashNumKey(7)); }
    TQHashTable* table;
    TQHashEl** out;
  };
  TQHashEl* lastResult = reinterpret_cast<TQHashEl*>(1);
  t = new TQHashTable(TQHASH_KEY_NUMBER, 41, 1);
  t->insert(new SelfRemoving(t, &lastResult));
  delete t;
  EXPECT_EQ(lastResult, nullptr);
}

TEST(HashTable, NumberGuidAndNullKeys) {
  TQHashTable numbers(TQHASH_KEY_NUMBER, 41, 0);
  // Number keys are pointer-wide: an address is a key, and two keys that
  // agree in their low 32 bits are still different keys.
  const std::uintptr_t wide = (std::uintptr_t(1) << 40) | 100;
  auto* hundred = new TQHashEl(std::uintptr_t(100));
  auto* big = new TQHashEl(wide);
  numbers.insert(hundred);
  numbers.insert(big);
  EXPECT_EQ(numbers.hash(TQHashNumKey(wide)), numbers.hash(TQHashNumKey(100)));
  EXPECT_EQ(numbers.lookup(TQHashNumKey(100)), hundred);
  EXPECT_EQ(numbers.lookup(TQHashNumKey(wide)), big);
  EXPECT_EQ(numbers.lookup(TQHashNumKey(141)), nullptr);
  EXPECT_EQ(big->getKey(), TQHashNumKey(wide));

  TQHashTable guids(TQHASH_KEY_GUID, 41, 0);
  _GUID g1{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  _GUID g2 = g1;
  g2.Data4[7] = 12;
  auto* e1 = new TQHashEl(&g1);
  guids.insert(e1);
  g1.Data1 = 99;  // the element keeps its own copy
  _GUID probe{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(guids.lookup(&probe), e1);
  EXPECT_EQ(guids.lookup(&g2), nullptr);
  EXPECT_EQ(guids.remove(&probe), e1);
  e1->setKey(&g2);
  guids.insert(e1);
  EXPECT_EQ(guids.lookup(&g2), e1);

  // A string element may have no key text; it matches only a null key.
  TQHashTable strings(TQHASH_KEY_STRING, 41, 0);
  auto* none = new TQHashEl(static_cast<const char*>(nullptr));
  EXPECT_EQ(strings.hash(nullptr), 0u);
  strings.insert(new TQHashEl(""));
  strings.insert(none);
  EXPECT_EQ(strings.getCount(), 2u);
  EXPECT_EQ(strings.lookup(nullptr), none);
  EXPECT_NE(strings.lookup(""), none);
}

TEST(HashTable, ConcurrentUseWithInternalMutex) {
  TQHashTable t(TQHASH_KEY_STRING, 41, 1);
  constexpr int kThreads = 8, kKeys = 2000;
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kKeys; ++i) {
        std::string k = std::to_string(n) + "/" + std::to_string(i);
        if (t.insert(new TQHashEl(k.c_str())) != nullptr) ++misses;
        if (t.lookup(k.c_str()) == nullptr) ++misses;
        if (i % 2 == 1) {
          TQHashEl* e = t.remove(k.c_str());
          if (e == nullptr) ++misses;
          delete e;
        }
      }
    });
  }
  // A reader walks at the same time; every element it sees is whole.
  std::thread reader([&] {
    for (int r = 0; r < 50; ++r) {
      t.walkElements([&](TQHashEl* e) { return KeyOf(e)[0] == '\0' ? (++misses, 1) : 0; });
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(t.getCount(), TQULONG(kThreads * kKeys / 2));
  EXPECT_EQ(Walk(t).size(), size_t(kThreads * kKeys / 2));
}

}  // namespace
