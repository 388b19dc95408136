// Registry files of arbitrary text: the three readers build a registry that
// answers lookups, enumerations and converter creation without fault.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nls/srccnv/encobj.h"

namespace {

// Empty until the first call of Dir(), then the directory with its trailing slash, so that a bare
// file name can be appended.
std::string gDir;

// The files go first because rmdir removes only an empty directory.
void RemoveDir() {
  for (const char* f : {"encreg.txt", "aliasreg.txt", "javareg.txt"}) unlink((gDir + f).c_str());
  rmdir(gDir.c_str());
}

// Makes the directory on the first call and reuses it for the rest of the process; mkdtemp fills
// in the X's in place, so the template has to be a writable array.
std::string Dir() {
  if (gDir.empty()) {
    char tmpl[] = "/tmp/charconv_registry.XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    gDir = std::string(d) + "/";
    std::atexit(RemoveDir);
  }
  return gDir;
}

// Mode "wb" truncates, so a short input keeps no tail of a longer one before it.
void Write(const std::string& path, const std::uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string dir = Dir();
  // The same text as each of the three files.
  Write(dir + "encreg.txt", data, size);
  Write(dir + "aliasreg.txt", data, size);
  Write(dir + "javareg.txt", data, size);
  TEncodingRegistry registry(dir.c_str());
  registry.Initialize(dir.c_str());
  // Whatever the text holds, at least 14 encodings must be counted.
  if (registry.EncodingCount() < 14) std::abort();

  const std::int32_t n = registry.EncodingCount();
  std::vector<const char*> from(static_cast<size_t>(n)), to(static_cast<size_t>(n));
  std::int32_t count = 0;
  // Both arrays have n slots, and a count of n already aborts: with n = 14, at most 13 pairs pass.
  registry.ListEncodingConverters("*", "*", from.data(), to.data(), n, &count);
  if (count < 0 || count >= n) std::abort();
  // At most eight pairs are tried, which bounds the work for each input.
  for (std::int32_t i = 0; i < count && i < 8; ++i) {
    const char* f = registry.NormalizeEncodingName(from[static_cast<size_t>(i)]);
    const char* t = registry.NormalizeEncodingName(to[static_cast<size_t>(i)]);
    registry.NormalizeJavaEntity(f);
    registry.FindJavaEntityName(t);
    registry.EnumerateEncodingConverters(f, t);
    // The lookup takes the names as listed, not the normalized f and t; a null entry or converter
    // just ends this pair.
    if (TEncodingEntry* e = registry.LookupEncoding(from[static_cast<size_t>(i)], to[static_cast<size_t>(i)])) {
      if (TEncodingConverter* c = registry.CreateEncodingConverter(e)) c->ReleaseEncodingConverter();
    }
  }
  return 0;
}
