// Zip archives from outside: the reader opens the bytes as an archive file
// and reads every member; damaged directories and data must fail cleanly.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nls/srcres/zipread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/zip_archive_fuzz." + std::to_string(getpid()) + ".jar";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  zip_t* z = zip_open(path.c_str());
  if (z != nullptr) {
    for (uint32_t i = 0; i < z->count; ++i) {
      const zip_entry_t& m = z->members[i];
      if (m.size > (1u << 20)) continue;  // keep each run small
      std::vector<char> buf(m.size + 1);
      struct stat st;
      if (!zip_stat(z, m.name, &st)) std::abort();
      zip_get(z, m.name, buf.data(), m.size);
    }
    zip_close(z);
  }
  return 0;
}
