// The running object table: slots, entries, references, recycling, threads.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ebfixture.h"

namespace {

using ebtest::kClass;
using ebtest::kOtherClass;

// An object that counts its references.
class Counted : public TQObjectImpl<TQQI_STANDARD, ITQObject> {
 public:
  // A Counted made on the stack starts with one reference of its own, so a test expects 1 plus
  // whatever the table and its pointers hold.
  TQULONG Refs() const { return GetRefCount(); }
};

// The order of the members matters: the table is built from ctx, and since members are destroyed
// in reverse, it also goes before the context does.
struct Table {
  TQComPtr<tqtest::FakeContext> ctx{new tqtest::FakeContext};
  TQComPtr<TQEBRot> rot{new TQEBRot(ctx.get())};
};

unsigned char kKeyA[] = {1, 2, 3};
// Differs from key A in its last byte only, so the two are told apart only if the full length is
// compared.
unsigned char kKeyB[] = {1, 2, 4};

TEST(EbRot, LookupsBeforeAnyRegistration) {
  Table t;
  // A raw pointer with a false address shows that the lookup writes null on a miss. A smart
  // pointer could not hold this value, as it would try to release it.
  ITQObject* out = reinterpret_cast<ITQObject*>(1);
  // Finding nothing is no error: the status is TQ_S_OK and the null pointer tells the caller.
  EXPECT_EQ(t.rot->LookupInterface(0, kClass, &out), TQ_S_OK);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(t.rot->LookupInstance(0, kClass, kKeyA, 3, &out), TQ_S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(t.rot->LookupInterface(0, kClass, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(t.rot->LookupInstance(0, kClass, kKeyA, 3, nullptr), TQ_E_INVALIDARG);
  // The two unregister calls differ here: the interface one insists on an out-pointer, while the
  // instance one takes null and simply drops the object.
  EXPECT_EQ(t.rot->UnregisterInterface(0, kClass, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(t.rot->UnregisterInterface(0, kClass, &out), TQ_S_OK);
  EXPECT_EQ(t.rot->UnregisterInstance(0, kClass, kKeyA, 3, nullptr), TQ_S_OK);
  void* p = nullptr;
  EXPECT_EQ(t.rot->QueryInterface(IID_ITQEBRot, nullptr), TQ_E_POINTER);
  EXPECT_EQ(t.rot->QueryInterface(IID_ITQModule, &p), TQ_E_NOINTERFACE);
}

TEST(EbRot, ReplacingASlotReleasesTheFirstObject) {
  // Declared before the table, so they outlive it and the table can still release them when it is
  // destroyed.
  Counted a, b;
  Table t;
  ASSERT_EQ(t.rot->RegisterInstance(1, kClass, kKeyA, 3, &a), TQ_S_OK);
  EXPECT_EQ(a.Refs(), 2u);
  ASSERT_EQ(t.rot->RegisterInstance(1, kClass, kKeyA, 3, &b), TQ_S_OK);
  EXPECT_EQ(a.Refs(), 1u);
  EXPECT_EQ(b.Refs(), 2u);
  TQComPtr<ITQObject> out;
  t.rot->LookupInstance(1, kClass, kKeyA, 3, out.put());
  EXPECT_EQ(out.get(), b.AsObject());
  // One reference is b's own, one the slot's and one belongs to the lookup result, which the
  // caller must release.
  EXPECT_EQ(b.Refs(), 3u);
  out.reset();
  // A null object empties the slot.
  t.rot->RegisterInstance(1, kClass, kKeyA, 3, nullptr);
  EXPECT_EQ(b.Refs(), 1u);
  ASSERT_EQ(t.rot->RegisterInterface(0, kClass, &a), TQ_S_OK);
  ASSERT_EQ(t.rot->RegisterInterface(0, kClass, &b), TQ_S_OK);
  EXPECT_EQ(a.Refs(), 1u);
  ASSERT_EQ(t.rot->UnregisterInterface(0, kClass, out.put()), TQ_S_OK);
  EXPECT_EQ(out.get(), b.AsObject());
  out.reset();
  // The unregister call hands the object out with a reference. Once that is released only b's own
  // is left, so the slot kept none.
  EXPECT_EQ(b.Refs(), 1u);
}

// Each row: a step on the table, then what slot lookups give (0 nothing,
// 'a' or 'b') and how many class entries exist.
TEST(EbRot, EntriesLiveAndDieByTheirSlots) {
  Counted a, b;
  Table t;
  // The numbers in the rows index this array: 0 is null, 1 is a and 2 is b.
  ITQObject* objs[] = {nullptr, a.AsObject(), b.AsObject()};
  enum Op { kRegInst, kUnregInst, kRegIface, kUnregIface };
  struct Step {
    Op op;
    TQULONG slot;
    unsigned char* key;
    int obj;           // 0 none, 1 a, 2 b
    int inst0, inst1;  // expected objects in key A's slots 0 and 1
    int iface0;        // expected object in class slot 0
    TQULONG classes;   // class entries
  } steps[] = {
      {kRegInst, 0, kKeyA, 1, 1, 0, 0, 1},
      {kRegInst, 1, kKeyA, 2, 1, 2, 0, 1},
      {kUnregInst, 1, kKeyA, 0, 1, 0, 0, 1},  // slot 0 still filled: the entry stays
      {kRegInst, 4, kKeyB, 1, 1, 0, 0, 1},    // slot 4 stores nothing but makes entries
      {kRegIface, 0, nullptr, 2, 1, 0, 2, 1},
      {kUnregIface, 0, nullptr, 0, 1, 0, 0, 1},  // instances remain: the class entry stays
      {kUnregInst, 0, kKeyA, 0, 0, 0, 0, 1},     // last slot emptied: the instance goes
      {kUnregInst, 4, kKeyB, 0, 0, 0, 0, 1},     // an empty entry is removed on any unregistration
      {kUnregIface, 0, nullptr, 0, 0, 0, 0, 0},  // no instances left: the class entry goes
  };
  int row = 0;
  for (const Step& s : steps) {
    TQComPtr<ITQObject> out;
    switch (s.op) {
      case kRegInst: ASSERT_EQ(t.rot->RegisterInstance(s.slot, kClass, s.key, 3, objs[s.obj]), TQ_S_OK); break;
      case kUnregInst: ASSERT_EQ(t.rot->UnregisterInstance(s.slot, kClass, s.key, 3, nullptr), TQ_S_OK); break;
      case kRegIface: ASSERT_EQ(t.rot->RegisterInterface(s.slot, kClass, objs[s.obj]), TQ_S_OK); break;
      case kUnregIface:
        // The out-pointer is needed because null is refused here. It is reset at once, or the
        // reference would still count and the pointer would not be empty for the lookups below.
        ASSERT_EQ(t.rot->UnregisterInterface(s.slot, kClass, out.put()), TQ_S_OK);
        out.reset();
        break;
    }
    int expect[] = {s.inst0, s.inst1};
    for (TQULONG slot = 0; slot < 2; ++slot) {
      // Key A is looked up in every row, also after steps on key B, so a step that touched the
      // wrong entry would show.
      t.rot->LookupInstance(slot, kClass, kKeyA, 3, out.put());
      EXPECT_EQ(out.get(), objs[expect[slot]]) << "row " << row << " slot " << slot;
      out.reset();
    }
    t.rot->LookupInterface(0, kClass, out.put());
    EXPECT_EQ(out.get(), objs[s.iface0]) << "row " << row;
    out.reset();
    t.rot->LookupInstance(4, kClass, kKeyA, 3, out.put());
    EXPECT_EQ(out.get(), nullptr);
    EXPECT_EQ(t.rot->ClassCount(), s.classes) << "row " << row;
    ++row;
  }
  // The table still exists here, so these counts show that the steps gave back every reference.
  // The object registered in slot 4 was never held.
  EXPECT_EQ(a.Refs(), 1u);
  EXPECT_EQ(b.Refs(), 1u);
}

TEST(EbRot, FreeListKeepsSixEntries) {
  Counted a;
  Table t;
  std::vector<std::vector<unsigned char>> keys;
  // The inner braces make a one-byte vector holding i, not a vector of i bytes, so this gives
  // eight different keys.
  for (unsigned char i = 0; i < 8; ++i) keys.push_back({i});
  for (auto& k : keys) t.rot->RegisterInstance(0, kClass, k.data(), 1, &a);
  // Its own reference and one for each of the eight keys.
  EXPECT_EQ(a.Refs(), 9u);
  for (auto& k : keys) t.rot->UnregisterInstance(0, kClass, k.data(), 1, nullptr);
  // Eight entries were emptied, but the free list stops at its limit and does not take the rest.
  EXPECT_EQ(t.rot->FreeCount(), TQROT_FREE_MAX);
  EXPECT_EQ(a.Refs(), 1u);
  // Recycled entries come back empty.
  t.rot->RegisterInstance(2, kOtherClass, keys[0].data(), 1, &a);
  TQComPtr<ITQObject> out;
  t.rot->LookupInstance(0, kOtherClass, keys[0].data(), 1, out.put());
  EXPECT_EQ(out.get(), nullptr);
  // The new registration took from the free list instead of only allocating, so the count is now
  // below the limit.
  EXPECT_LT(t.rot->FreeCount(), TQROT_FREE_MAX);
  // Entries and objects still in the table go with it.
  t.rot->RegisterInterface(3, kOtherClass, &a);
  // Its own reference, the instance in slot 2 and the interface in slot 3.
  EXPECT_EQ(a.Refs(), 3u);
}

TEST(EbRot, TableDestructionReleasesEverything) {
  Counted a;
  {
    Table t;
    t.rot->RegisterInterface(0, kClass, &a);
    t.rot->RegisterInstance(1, kClass, kKeyA, 3, &a);
    t.rot->RegisterInstance(2, kOtherClass, kKeyB, 3, &a);
    // One of its own, one from the interface slot and two from instances under different classes.
    // The end of the block destroys the table, which must give back the last three.
    EXPECT_EQ(a.Refs(), 4u);
  }
  EXPECT_EQ(a.Refs(), 1u);
}

TEST(EbRot, ManyThreadsRegisterAndUnregisterUnderTheLock) {
  Counted a;
  Table t;
  constexpr int kThreads = 8, kRounds = 300;
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    // th is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference.
    threads.emplace_back([&, th] {
      for (int i = 0; i < kRounds; ++i) {
        // The first byte is the thread's number, so no two threads use the same key. In thread 3,
        // round 7 gives key {3, 2}, slot 3 and kClass.
        unsigned char key[2] = {static_cast<unsigned char>(th), static_cast<unsigned char>(i % 5)};
        const GUID& g = (i % 2) ? kClass : kOtherClass;
        // Held from registering to unregistering. The table calls in between are made by the
        // thread that owns the lock, so they must work while it is held.
        t.rot->LockEntries(g);
        t.rot->RegisterInstance(TQULONG(i % 4), g, key, 2, &a);
        TQComPtr<ITQObject> out;
        t.rot->LookupInstance(TQULONG(i % 4), g, key, 2, out.put());
        EXPECT_EQ(out.get(), a.AsObject());
        out.reset();
        t.rot->UnregisterInstance(TQULONG(i % 4), g, key, 2, nullptr);
        t.rot->UnlockEntries(g);
      }
    });
  }
  // All threads must have ended before the counts are read and before a and t, which they use by
  // reference, are destroyed.
  for (auto& th : threads) th.join();
  // All threads add and release references on the same object, so one lost update in the count or
  // the table would leave it off 1.
  EXPECT_EQ(a.Refs(), 1u);
  EXPECT_LE(t.rot->FreeCount(), TQROT_FREE_MAX);
}

}  // namespace
