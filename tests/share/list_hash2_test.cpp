/*
 * Checks a doubly linked list whose elements carry their own links, and a hash table whose keys
 * are byte ranges of stated length. The list is read from both ends after edits, so a stale prev
 * shows up as well as a stale next. Ownership runs through both: an element taken out of either
 * container, or refused by the table, is the caller's to delete, while DeleteAll and the table's
 * end delete what is still inside.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/commonrt/tqhash2.h"
#include "platform/commonrt/tqlist.h"
#include "tqstatus.h"

namespace {

// The destructor writes through deaths unchecked, so the counter must outlive each element. The
// test declares it before the list, and locals are destroyed in reverse order.
struct CountedEl : TQListEl {
  explicit CountedEl(int* deaths) : deaths(deaths) {}
  ~CountedEl() override { ++*deaths; }
  int* deaths;
};

std::vector<TQListEl*> Forward(const TQList& list) {
  std::vector<TQListEl*> out;
  for (TQListEl* el = list.head; el != nullptr; el = el->next) out.push_back(el);
  return out;
}

// Inserting at the front turns the tail-to-head walk into head-to-tail order, so the result
// compares directly with Forward.
std::vector<TQListEl*> Backward(const TQList& list) {
  std::vector<TQListEl*> out;
  for (TQListEl* el = list.tail; el != nullptr; el = el->prev) out.insert(out.begin(), el);
  return out;
}

TEST(ListTest, LinksStayConsistentThroughEveryOperation) {
  int deaths = 0;
  TQList list;
  auto* a = new CountedEl(&deaths);
  auto* b = new CountedEl(&deaths);
  auto* c = new CountedEl(&deaths);
  auto* d = new CountedEl(&deaths);
  list.AddHead(b);
  list.AddHead(a);
  list.AddTail(d);
  list.InsertBefore(d, c);
  EXPECT_EQ(Forward(list), (std::vector<TQListEl*>{a, b, c, d}));
  EXPECT_EQ(Backward(list), Forward(list));
  EXPECT_EQ(list.count, 4u);

  // Remove clears both links and leaves the element alive, so b can be linked in again below.
  list.Remove(b);
  EXPECT_EQ(b->prev, nullptr);
  EXPECT_EQ(b->next, nullptr);
  list.InsertAfter(a, b);
  EXPECT_EQ(Forward(list), (std::vector<TQListEl*>{a, b, c, d}));

  EXPECT_EQ(list.RemoveTail(), d);
  EXPECT_EQ(list.RemoveHead(), a);
  EXPECT_EQ(Forward(list), (std::vector<TQListEl*>{b, c}));
  EXPECT_EQ(Backward(list), Forward(list));
  EXPECT_EQ(list.count, 2u);
  delete a;
  delete d;

  list.DeleteAll();
  // a and d died by the deletes above, b and c by DeleteAll; taking an element out destroys
  // nothing.
  EXPECT_EQ(deaths, 4);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.RemoveHead(), nullptr);
}

// An element keeping its key in a fixed area of its own, as callers with
// fixed-size keys do.
struct FixedKeyEl : TQHash2El {
  // Either output pointer may be null. The key handed out points into the element, so it is valid
  // only as long as the element is.
  TQSTATUS GetKey(void** key, TQULONG* length) override {
    if (key != nullptr) *key = area;
    if (length != nullptr) *length = sizeof area;
    return TQ_S_OK;
  }
  TQSTATUS SetKey(void* key, TQULONG length) override {
    if (length != sizeof area) return TQ_E_INVALIDARG;
    std::memcpy(area, key, sizeof area);
    return TQ_S_OK;
  }
  unsigned char area[12] = {};
};

TEST(Hash2TableTest, InsertLookupRemoveAndIterate) {
  TQHash2Table table(3);  // few buckets, so chains form
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("key" + std::to_string(i));
  keys.push_back(std::string("a\0b", 3));  // embedded NUL: the length decides
  keys.push_back(std::string("a", 1));
  for (const auto& k : keys) {
    ASSERT_EQ(table.Insert(new TQHash2El(k.data(), k.size())), TQ_S_OK);
  }
  EXPECT_EQ(table.Count(), keys.size());

  // An equal key is refused and nothing changes.
  auto* dup = new TQHash2El("key3", 4);
  EXPECT_EQ(table.Insert(dup), TQ_E_FAIL);
  delete dup;
  EXPECT_EQ(table.Insert(nullptr), TQ_E_INVALIDARG);

  for (const auto& k : keys) {
    TQHash2El* el = table.Lookup(k.data(), k.size());
    ASSERT_NE(el, nullptr) << k;
    void* key = nullptr;
    TQULONG length = 0;
    ASSERT_EQ(el->GetKey(&key, &length), TQ_S_OK);
    EXPECT_EQ(std::string(static_cast<char*>(key), length), k);
    // An element already in a table is refused by another.
    TQHash2Table other;
    // other is destroyed at the end of each pass along with what it holds, so accepting el would
    // destroy an element that table still owns.
    EXPECT_EQ(other.Insert(el), TQ_E_INVALIDARG);
  }
  // This has the length of the stored "a\0b" and agrees with it up to the NUL, so a comparison
  // that stopped there would match.
  EXPECT_EQ(table.Lookup("a\0c", 3), nullptr);
  EXPECT_EQ(table.Lookup("key", 3), nullptr);

  // Iteration sees every element once, even while removing the current one.
  std::multiset<std::string> seen;
  for (TQHash2El* el = table.First(); el != nullptr;) {
    // The successor is fetched first because el may be deleted before the step.
    TQHash2El* next = table.Next(el);
    void* key = nullptr;
    TQULONG length = 0;
    el->GetKey(&key, &length);
    std::string k(static_cast<char*>(key), length);
    seen.insert(k);
    if (k.rfind("key1", 0) == 0) {
      EXPECT_EQ(table.RemoveEl(el), 1);
      EXPECT_EQ(table.RemoveEl(el), 0);
      delete el;
    }
    el = next;
  }
  EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));
  // 22 keys less 11 leave 11; taking key2 and deleting key3 below brings the count to 9.
  EXPECT_EQ(table.Count(), keys.size() - 11);  // key1 and key10..key19

  TQHash2El* removed = table.Remove("key2", 4);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(table.Lookup("key2", 4), nullptr);
  // A deleted element that is still in a table unlinks itself first.
  delete table.Lookup("key3", 4);
  EXPECT_EQ(table.Lookup("key3", 4), nullptr);
  EXPECT_EQ(table.Count(), keys.size() - 13);
  delete removed;
}

TEST(Hash2TableTest, DerivedKeyAreaAndEmptyKey) {
  TQHash2Table table;
  auto* fixed = new FixedKeyEl;
  const unsigned char twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(fixed->SetKey(const_cast<unsigned char*>(twelve), 11), TQ_E_INVALIDARG);
  ASSERT_EQ(fixed->SetKey(const_cast<unsigned char*>(twelve), 12), TQ_S_OK);
  ASSERT_EQ(table.Insert(fixed), TQ_S_OK);
  EXPECT_EQ(table.Lookup(twelve, 12), fixed);
  EXPECT_EQ(table.Lookup(twelve, 11), nullptr);

  auto* empty = new TQHash2El;
  ASSERT_EQ(table.Insert(empty), TQ_S_OK);
  EXPECT_EQ(table.Lookup(nullptr, 0), empty);
  EXPECT_EQ(empty->SetKey(nullptr, 3), TQ_E_INVALIDARG);
  // The table deletes what is left when it goes.
}

}  // namespace
