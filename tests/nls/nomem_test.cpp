// The conversion registry, the Unicode strings, the resource bundles and the
// platform-name mapping while memory runs out: each answers its own
// no-memory status, clears what it says it clears and keeps nothing it
// made (the leak checker sees the rest).  This program replaces the global
// allocator so that allocations can be made to fail after a budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/nls/tqlocale.h"
#include "nls/srccnv/encreg.h"
#include "nls/srcres/resbundle.h"
#include "nls/unistr/unistr.h"
#include "tqstatus.h"

namespace {
// Allocations still allowed; below zero, no limit.
long g_budget = -1;

bool Refuse() {
  if (g_budget < 0) return false;
  if (g_budget == 0) return true;
  --g_budget;
  return false;
}

// Lets `allowed` allocations through while it lives, then refuses every one.
class Budget {
 public:
  explicit Budget(long allowed) { g_budget = allowed; }
  ~Budget() { g_budget = -1; }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
};
}  // namespace

// Kept out of line: inlined into a caller, g++ would pair the free() of a
// replaced delete with the operator new it sees there and report a mismatch
// that is none (both are these, over malloc).
#define TQ_TEST_ALLOC __attribute__((visibility("default"), noinline))
TQ_TEST_ALLOC void* operator new(std::size_t n) {
  if (Refuse()) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
TQ_TEST_ALLOC void* operator new[](std::size_t n) { return operator new(n); }
TQ_TEST_ALLOC void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Refuse() ? nullptr : std::malloc(n != 0 ? n : 1);
}
TQ_TEST_ALLOC void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
TQ_TEST_ALLOC void operator delete(void* p) noexcept { std::free(p); }
TQ_TEST_ALLOC void operator delete[](void* p) noexcept { std::free(p); }
TQ_TEST_ALLOC void operator delete(void* p, std::size_t) noexcept { std::free(p); }
TQ_TEST_ALLOC void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// A registry built with each budget either stands or says it ran out; the
// leak checker finds anything a failed build kept.
TEST(NoMemory, RegistryBuildsOrSaysItRanOut) {
  bool built = false;
  for (long allowed = 0; !built && allowed < 5000; ++allowed) {
    std::int32_t linker = 0;
    std::int32_t registry = 0;
    {
      Budget budget(allowed);
      TDLLLinker l(nullptr, 0, nullptr);
      TEncodingRegistry r("/nonexistent/");
      linker = l.GetStatus();
      registry = r.GetStatus();
    }
    EXPECT_TRUE(linker == NLS_SUCCESS || linker == NLS_MEMORY_ALLOCATION_FAILED) << allowed;
    EXPECT_TRUE(registry == NLS_SUCCESS || registry == NLS_MEMORY_ALLOCATION_FAILED) << allowed;
    built = registry == NLS_SUCCESS;
  }
  EXPECT_TRUE(built);
}

TEST(NoMemory, PlatformNamesClearTheirOutputs) {
  // Longer than a short string's inline room, so that copying it allocates.
  const char* name = "fr_FR.ISO8859-15@euro";
  char locale[64];
  char charset[64];
  std::memset(locale, 'x', sizeof locale);
  std::memset(charset, 'x', sizeof charset);
  TQSTATUS both = 0;
  {
    Budget none(0);
    both = TQGetPlatformLangInfoForLocaleName(name, locale, charset, sizeof locale, sizeof charset);
  }
  EXPECT_EQ(both, TQ_E_OUTOFMEMORY);
  EXPECT_STREQ(locale, "");
  EXPECT_STREQ(charset, "");

  std::memset(charset, 'x', sizeof charset);
  TQSTATUS one = 0;
  {
    Budget none(0);
    one = TQGetPlatformCharsetForLocaleName(name, charset, sizeof charset);
  }
  EXPECT_EQ(one, TQ_E_OUTOFMEMORY);
  EXPECT_STREQ(charset, "");
}

TEST(NoMemory, UnicodeFunctionsAnswerTheirStatus) {
  const UnicodeString text("a text longer than any inline room of a string");
  char buffer[128];
  std::memset(buffer, 'x', sizeof buffer);
  Locale* locale = reinterpret_cast<Locale*>(1);
  Hashtable table(0, nullptr);
  const UnicodeStringKey key(text);
  int32_t converted = 0, made = 0, stored = 0;
  {
    Budget none(0);
    converted = NLS_CharFromUnicodeString(&text, buffer, sizeof buffer, "UTF-8");
    made = NLS_NewNamedLocaleFromLocaleSpec(&locale, "en_US");
    stored = table.put(key, &table);
  }
  EXPECT_EQ(converted, -1002);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(made, -1002);
  EXPECT_EQ(locale, nullptr);
  EXPECT_EQ(stored, -1002);
  EXPECT_EQ(table.get(key), nullptr) << "the table is left as it was";
}

TEST(NoMemory, SearchPathAnswersItsStatus) {
  const std::string path(4096, 'p');
  int32_t st = 0;
  {
    Budget none(0);
    st = PropertyResourceBundle::addSearchPath(path.c_str());
  }
  EXPECT_EQ(st, NLS_RES_NO_MEMORY);
}
