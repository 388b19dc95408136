// Association lists dropped while memory runs out.  This program replaces
// the global allocator so that every allocation can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "tqassoc.h"
#include "tqbuffer.h"

namespace {
bool g_failNew = false;
}  // namespace

// Kept out of line: inlined into a caller, g++ would pair the free() of a
// replaced delete with the operator new it sees there and report a mismatch
// that is none (both are these, over malloc).
#define TQ_TEST_ALLOC __attribute__((visibility("default"), noinline))
TQ_TEST_ALLOC void* operator new(std::size_t n) {
  if (g_failNew) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
TQ_TEST_ALLOC void* operator new[](std::size_t n) { return operator new(n); }
TQ_TEST_ALLOC void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return g_failNew ? nullptr : std::malloc(n != 0 ? n : 1);
}
TQ_TEST_ALLOC void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
TQ_TEST_ALLOC void operator delete(void* p) noexcept { std::free(p); }
TQ_TEST_ALLOC void operator delete[](void* p) noexcept { std::free(p); }
TQ_TEST_ALLOC void operator delete(void* p, std::size_t) noexcept { std::free(p); }
TQ_TEST_ALLOC void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

TEST(AssocWithoutMemory, ClearingAndDestroyingNeverThrow) {
  TQComPtr<ITQAssoc> a(TQCreateAssoc());
  ASSERT_NE(a.get(), nullptr);
  ITQBuffer* b = TQCreateBuffer();  // raw: its last release's count is checked
  for (const char* name : {"one", "two", "three"}) ASSERT_EQ(a->SetAssocData(name, "t", 0, b), TQ_S_OK);
  auto* assoc = static_cast<TQAssoc*>(a.get());
  g_failNew = true;
  EXPECT_EQ(assoc->ClearAssocAll(), TQ_S_OK);
  g_failNew = false;
  ITQObject* o = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(a->GetAssocData("two", 0, &o), TQ_S_OK);
  EXPECT_EQ(o, nullptr) << "every name is gone";

  for (const char* name : {"one", "two", "three"}) ASSERT_EQ(a->SetAssocData(name, "t", 0, b), TQ_S_OK);
  g_failNew = true;
  a.reset();  // the destructor clears the names without memory
  g_failNew = false;
  EXPECT_EQ(b->Release(), 0u) << "the names' references went with them";
}
