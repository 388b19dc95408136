// REGEDIT4 text loaded into an in-memory key tree, every top-level key saved,
// and the saved text loaded into a fresh tree: both trees must be equal, and
// the second load must take everything.  A refused load leaves the tree
// empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "keytree.h"
#include "core/tqreg/tqreg.h"

namespace {

// MemKey hands out names of at most 255 characters: trees with longer ones
// are outside what a store key can enumerate.
bool Enumerable(ITQGDSKey* key) {
  char name[256];
  for (TQULONG i = 0;; ++i) {
    TQULONG len = 0;
    if (key->EnumValues(i, name, &len, nullptr, nullptr, nullptr) != TQ_S_OK) break;
    if (len > 255) return false;
  }
  for (TQULONG i = 0;; ++i) {
    TQULONG len = sizeof name;
    if (key->EnumSubKeys(i, name, &len) != TQ_S_OK) break;
    if (len > 255) return false;
    TQComPtr<ITQGDSKey> sub;
    if (key->GetSubKey(name, sub.put()) != TQ_S_OK) abort();
    if (!Enumerable(sub.get())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  g_msgOut = quiet;
  if (size == 0) return 0;
  std::vector<char> input(data, data + size);
  TQComPtr<tqtest::MemKey> first(new tqtest::MemKey());
  g_stream = fmemopen(input.data(), input.size(), "r");
  if (g_stream == nullptr) abort();
  const bool refused = regedit4_header() && loadkey(first.get(), "input") != 0;
  std::fclose(g_stream);
  // A refused file stores nothing.
  if (refused && !tqtest::DumpKeyTree(first.get()).empty()) abort();
  if (!Enumerable(first.get())) return 0;

  char* saved = nullptr;
  size_t savedLen = 0;
  g_stream = open_memstream(&saved, &savedLen);
  std::fputs("REGEDIT4\n\n", g_stream);
  char name[256];
  for (TQULONG i = 0;; ++i) {
    TQULONG len = sizeof name;
    if (first->EnumSubKeys(i, name, &len) != TQ_S_OK) break;
    if (savekey(first.get(), "HKEY_LOCAL_MACHINE", name) != 0) abort();
  }
  std::fclose(g_stream);

  TQComPtr<tqtest::MemKey> second(new tqtest::MemKey());
  g_stream = fmemopen(saved, savedLen, "r");
  if (g_stream == nullptr || !regedit4_header()) abort();
  if (loadkey(second.get(), "saved") != 0) abort();
  std::fclose(g_stream);
  g_stream = nullptr;
  if (tqtest::DumpKeyTree(first.get()) != tqtest::DumpKeyTree(second.get())) abort();
  std::free(saved);
  return 0;
}
