// The zip archive reader.  All numbers of the archive are little-endian and
// read byte by byte; offsets and sizes are checked in 64-bit arithmetic.
#include "zipread.h"

#include <dirent.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "reslock.h"
#include "tqlockguard.h"

namespace resbundle_detail {
// Zip members are read through an index held in memory: opening an archive finds its end record,
// loads the central directory and sorts the entries by name, and later lookups are binary searches
// over that array. At most one archive keeps its file open at a time, tracked in gOpenArchive;
// another archive's file is reopened by path when a member is fetched. Functions working on a
// zip_t take the one process-wide lock, which is recursive because they may call one another. The
// directory-listing functions at the end are thin wrappers over readdir and take no lock.
TQRecursiveMutex& stateLock() {
  static TQRecursiveMutex lock;
  return lock;
}
}  // namespace resbundle_detail

namespace {

using resbundle_detail::stateLock;

constexpr uint32_t kEndRecordSize = 22;
constexpr uint32_t kCentralHeaderSize = 46;
constexpr uint32_t kLocalHeaderSize = 30;
constexpr int64_t kEndSearchSpan = 65535;
constexpr int64_t kChunk = 64;
constexpr uint32_t kInflateChunk = 512;

// The archive whose file is currently open.
zip_t* gOpenArchive = nullptr;

uint32_t le16(const unsigned char* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never shifts
// into an int's sign bit.
uint32_t le32(const unsigned char* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool readAt(FILE* f, int64_t pos, void* buf, size_t n) {
  if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) return false;
  return fread(buf, 1, n, f) == n;
}

void freeMembers(zip_entry_t* members, uint32_t count) {
  if (members == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) free(members[i].name);
  free(members);
}

// Clearing the owner's file pointer as well as the global is what lets ensureOpen notice later
// that the file must be reopened.
void closeOpenFile() {
  if (gOpenArchive != nullptr && gOpenArchive->file != nullptr) {
    fclose(gOpenArchive->file);
    gOpenArchive->file = nullptr;
  }
  gOpenArchive = nullptr;
}

// Finds the end record: chunks of 64 bytes read backwards over the last
// 65535 bytes, each searched from its end; the first 4 bytes of the
// previous chunk follow the new one so a signature across two is seen.
bool findEndRecord(FILE* f, int64_t length, int64_t& endPos) {
  // For a 100-byte file the first pass reads offsets 36 to 99, the second 0 to 35 with 4 carried
  // bytes behind them.
  const int64_t limit = length > kEndSearchSpan ? length - kEndSearchSpan : 0;
  unsigned char buf[kChunk + 4];
  int64_t pos = length;
  size_t carry = 0;
  while (pos > limit) {
    const int64_t n = std::min<int64_t>(kChunk, pos - limit);
    pos -= n;
    // This must come before the read, which overwrites the start of buf. The last chunk can be
    // shorter than 4 bytes, so the ranges may overlap and memmove is needed.
    if (carry > 0) memmove(buf + n, buf, carry);
    if (!readAt(f, pos, buf, static_cast<size_t>(n))) return false;
    const int64_t total = n + static_cast<int64_t>(carry);
    for (int64_t i = total - 4; i >= 0; --i) {
      if (buf[i] != 0x50 || buf[i + 1] != 0x4B || buf[i + 2] != 0x05 || buf[i + 3] != 0x06) continue;
      const int64_t p = pos + i;
      if (p + kEndRecordSize > length) continue;
      unsigned char rec[kEndRecordSize];
      if (!readAt(f, p, rec, sizeof rec)) return false;
      // The signature bytes can also occur by chance, so a hit counts only if the record plus its
      // comment ends exactly at the end of the file: with p 100 and an empty comment, length must
      // be 122.
      if (p + kEndRecordSize + le16(rec + 20) == length) {
        endPos = p;
        return true;
      }
    }
    carry = static_cast<size_t>(std::min<int64_t>(4, n));
  }
  return false;
}

// Returns null with everything released on failure. On success it overwrites gOpenArchive, so the
// caller must have closed the previously open file first.
zip_t* openArchive(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return nullptr;
  zip_t* z = static_cast<zip_t*>(calloc(1, sizeof(zip_t)));
  unsigned char* dir = nullptr;
  auto fail = [&]() -> zip_t* {
    free(dir);
    if (z != nullptr) {
      freeMembers(z->members, z->count);
      free(z->path);
      free(z);
    }
    fclose(f);
    return nullptr;
  };
  if (z == nullptr) return fail();
  z->path = strdup(path);
  if (z->path == nullptr) return fail();

  if (fseeko(f, 0, SEEK_END) != 0) return fail();
  const int64_t length = ftello(f);
  // Offsets are kept in 32-bit fields, so longer files are refused here; the narrowing casts
  // further down rely on it.
  if (length < 0 || length > UINT32_MAX) return fail();
  int64_t endPos = 0;
  if (!findEndRecord(f, length, endPos)) return fail();
  unsigned char rec[kEndRecordSize];
  if (!readAt(f, endPos, rec, sizeof rec) || le32(rec) != 0x06054B50u) return fail();
  const uint32_t entriesHere = le16(rec + 8);
  const uint32_t entries = le16(rec + 10);
  const int64_t dirSize = le32(rec + 12);
  const int64_t dirOffset = le32(rec + 16);
  // The directory is located backwards from the end record, which allows for bytes placed in front
  // of the archive. With endPos 1000, dirSize 200 and dirOffset 700, cdir is 800 and dataStart
  // 100, and 100 is then added to each recorded member offset.
  const int64_t cdir = endPos - dirSize;
  const int64_t dataStart = cdir - dirOffset;
  if (cdir < 0 || dataStart < 0) return fail();
  // The entry count must be the same in both fields and must fit the directory's size, which is
  // checked before the count sizes an allocation.
  if (entriesHere != entries || int64_t{kCentralHeaderSize} * entries > dirSize) return fail();

  // The extra byte keeps an empty directory from asking for zero bytes, for which malloc may
  // return null and look like a failure.
  dir = static_cast<unsigned char*>(malloc(static_cast<size_t>(dirSize) + 1));
  if (dir == nullptr) return fail();
  if (dirSize > 0 && !readAt(f, cdir, dir, static_cast<size_t>(dirSize))) return fail();
  z->members = static_cast<zip_entry_t*>(calloc(entries > 0 ? entries : 1, sizeof(zip_entry_t)));
  if (z->members == nullptr) return fail();
  int64_t at = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    if (at + kCentralHeaderSize > dirSize) return fail();
    const unsigned char* h = dir + at;
    if (le32(h) != 0x02014B50u) return fail();
    const uint32_t nameLen = le16(h + 28);
    const int64_t step = int64_t{kCentralHeaderSize} + nameLen + le16(h + 30) + le16(h + 32);
    if (at + kCentralHeaderSize + nameLen > dirSize) return fail();
    zip_entry_t& m = z->members[i];
    m.name = static_cast<char*>(malloc(nameLen + 1));
    if (m.name == nullptr) return fail();
    // The count rises as soon as the name is owned, so a later failure frees exactly the names
    // allocated so far.
    z->count = i + 1;
    memcpy(m.name, h + kCentralHeaderSize, nameLen);
    m.name[nameLen] = '\0';
    m.method = le16(h + 10);
    m.mtime = le32(h + 12);
    m.csize = le32(h + 20);
    m.size = le32(h + 24);
    const int64_t local = dataStart + le32(h + 42);
    // A member's compressed data must end before the directory starts. This also proves that local
    // fits in 32 bits.
    if (local + m.csize > cdir) return fail();
    m.local_offset = static_cast<uint32_t>(local);
    at += step;
    if (at > dirSize) return fail();
  }
  // findMember depends on this order and must compare with the same strcmp.
  std::sort(z->members, z->members + z->count,
            [](const zip_entry_t& a, const zip_entry_t& b) { return strcmp(a.name, b.name) < 0; });
  free(dir);
  z->cdir_offset = static_cast<uint32_t>(cdir);
  z->end_offset = static_cast<uint32_t>(endPos);
  // Only now does the record own the file; until here the fail path closes f itself.
  z->file = f;
  gOpenArchive = z;
  return z;
}

// The result points into the archive's own array and is valid only until the archive is closed. If
// a name occurs twice, whichever entry the search hits first is returned.
const zip_entry_t* findMember(const zip_t* z, const char* name) {
  size_t lo = 0, hi = z->count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = strcmp(z->members[mid].name, name);
    if (c == 0) return &z->members[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// Makes the archive's file the open one.
bool ensureOpen(zip_t* z) {
  // Reopening goes by the stored path and does not read the directory again, so the file there
  // must still be the one that was indexed.
  if (gOpenArchive == z && z->file != nullptr) return true;
  closeOpenFile();
  if (z->file != nullptr) fclose(z->file);  // a stale handle of this record
  z->file = fopen(z->path, "rb");
  if (z->file == nullptr) {
    perror(z->path);
    return false;
  }
  gOpenArchive = z;
  return true;
}

// Inflates exactly csize compressed bytes into exactly size bytes.
bool inflateMember(FILE* f, uint32_t csize, unsigned char* out, uint32_t size) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  // Negative window bits select raw deflate data, since zip members carry no zlib header or
  // checksum.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  unsigned char in[kInflateChunk];
  uint32_t left = csize;
  zs.next_out = out;
  // Output space is exactly the recorded size, so a stream producing more stalls with Z_BUF_ERROR
  // and is rejected below.
  zs.avail_out = size;
  bool ended = false, ok = true;
  while (ok) {
    if (zs.avail_in == 0) {
      if (left == 0) break;  // data used up before the end of the stream
      const uint32_t n = std::min(left, kInflateChunk);
      if (fread(in, 1, n, f) != n) {
        ok = false;  // unexpected end of file or read error
        break;
      }
      left -= n;
      zs.next_in = in;
      zs.avail_in = n;
    }
    const int rc = inflate(&zs, Z_PARTIAL_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc == Z_OK) continue;
    // Not an error when the input has simply run out: the next pass refills it. A csize of 1200 is
    // read as 512, 512 and 176 bytes.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left > 0) continue;
    ok = false;  // a data error, or more output than the entry's size
  }
  // Complete only at the stream's end with exactly the sizes recorded.
  if (ok && (!ended || zs.avail_in != 0 || left != 0 || zs.total_out != size)) ok = false;
  inflateEnd(&zs);
  return ok;
}

}  // namespace

zip_t* zip_open(const char* path) {
  if (path == nullptr) return nullptr;
  TQLockGuard g(stateLock());
  closeOpenFile();
  return openArchive(path);
}

void zip_close(zip_t* zip) {
  if (zip == nullptr) return;
  TQLockGuard g(stateLock());
  // If this archive is the open one, its file pointer becomes null here, so the next line does not
  // close it twice.
  if (gOpenArchive == zip) closeOpenFile();
  if (zip->file != nullptr) fclose(zip->file);
  freeMembers(zip->members, zip->count);
  free(zip->path);
  free(zip);
}

// Returns 1 if the member exists, else 0. Only st_size is filled in, the rest being zeroed; out
// may be null for a plain existence test.
int zip_stat(zip_t* zip, const char* name, struct stat* out) {
  if (zip == nullptr || name == nullptr) return 0;
  TQLockGuard g(stateLock());
  const zip_entry_t* m = findMember(zip, name);
  if (m == nullptr) return 0;
  if (out != nullptr) {
    memset(out, 0, sizeof *out);
    out->st_size = m->size;
  }
  return 1;
}

// The size must equal the member's uncompressed size exactly, as zip_stat reports it. Returns 1 on
// success and 0 on any failure, after which the buffer may be partly written.
int zip_get(zip_t* zip, const char* name, void* buffer, uint32_t size) {
  if (zip == nullptr || name == nullptr || (buffer == nullptr && size > 0)) return 0;
  TQLockGuard g(stateLock());
  const zip_entry_t* m = findMember(zip, name);
  if (m == nullptr || m->size != size || size > kZipMaxMemberSize) return 0;
  if (!ensureOpen(zip)) return 0;
  unsigned char h[kLocalHeaderSize];
  if (fseeko(zip->file, m->local_offset, SEEK_SET) != 0) {
    perror(zip->path);
    return 0;
  }
  if (fread(h, 1, sizeof h, zip->file) != sizeof h || le32(h) != 0x04034B50u) return 0;
  if (le16(h + 6) & 1u) return 0;  // encrypted
  // Name and extra lengths are taken from the local header because its extra field can differ from
  // the directory's. With local_offset 100, a 5-byte name and no extra field, the data starts at
  // 135.
  const int64_t data = int64_t{m->local_offset} + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
  if (data + m->csize > zip->cdir_offset) return 0;
  if (fseeko(zip->file, static_cast<off_t>(data), SEEK_SET) != 0) {
    perror(zip->path);
    return 0;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  if (m->method == 0) {
    // Stored: the data is the member itself and must lie before the directory.
    if (data + size > zip->cdir_offset) return 0;
    return size == 0 || fread(out, 1, size, zip->file) == size ? 1 : 0;
  }
  if (m->method == 8) {
    // An empty member still has a deflate stream to check. The dummy byte gives zlib a non-null
    // output pointer, as buffer may be null here.
    if (size == 0) {
      unsigned char dummy = 0;
      return inflateMember(zip->file, m->csize, &dummy, 0) ? 1 : 0;
    }
    return inflateMember(zip->file, m->csize, out, size) ? 1 : 0;
  }
  return 0;
}

namespace {
bool endsWithNoCase(const char* name, const char* suffix) {
  const size_t n = strlen(name), s = strlen(suffix);
  // The length test keeps the pointer from starting before the name; an empty suffix matches every
  // name.
  return n >= s && strcasecmp(name + n - s, suffix) == 0;
}
}  // namespace

uint32_t zip_get_no_of_elements(zip_t* zip, const char* suffix) {
  if (zip == nullptr || suffix == nullptr) return 0;
  TQLockGuard g(stateLock());
  uint32_t n = 0;
  for (uint32_t i = 0; i < zip->count; ++i)
    if (endsWithNoCase(zip->members[i].name, suffix)) ++n;
  return n;
}

// Names are written back to back, each with its terminating null, in sorted order. One that does
// not fit is skipped while later ones are still tried: with size 12, "a.jar" fits, "bbb.jar" does
// not, "c.jar" does, and 2 is returned.
uint32_t zip_list_files(zip_t* zip, const char* suffix, char* buffer, uint32_t size) {
  if (zip == nullptr || suffix == nullptr || buffer == nullptr) return 0;
  TQLockGuard g(stateLock());
  uint32_t n = 0;
  size_t used = 0;
  for (uint32_t i = 0; i < zip->count; ++i) {
    const char* name = zip->members[i].name;
    if (!endsWithNoCase(name, suffix)) continue;
    const size_t len = strlen(name) + 1;
    if (used + len > size) continue;
    memcpy(buffer + used, name, len);
    used += len;
    ++n;
  }
  return n;
}

zip_t* zip_dup_zip_t(zip_t* zip) {
  if (zip == nullptr) return nullptr;
  TQLockGuard g(stateLock());
  zip_t* c = static_cast<zip_t*>(calloc(1, sizeof(zip_t)));
  if (c == nullptr) return nullptr;
  *c = *zip;
  // The struct copy shares the source's pointers, so they are dropped before anything can fail;
  // otherwise freeing the copy would release the source's memory. The copy starts without an open
  // file and gets one on its first zip_get.
  c->file = nullptr;
  c->members = nullptr;
  c->count = 0;
  c->path = strdup(zip->path);
  c->members = static_cast<zip_entry_t*>(calloc(zip->count > 0 ? zip->count : 1, sizeof(zip_entry_t)));
  if (c->path == nullptr || c->members == nullptr) {
    zip_free_zip_t(c);
    return nullptr;
  }
  for (uint32_t i = 0; i < zip->count; ++i) {
    c->members[i] = zip->members[i];
    c->members[i].name = strdup(zip->members[i].name);
    if (c->members[i].name == nullptr) {
      zip_free_zip_t(c);
      return nullptr;
    }
    // Counted only once the name is the copy's own, so the cleanup above never frees a name
    // belonging to the source.
    c->count = i + 1;
  }
  return c;
}

void zip_free_zip_t(zip_t* zip) { zip_close(zip); }

struct zip_dir_t {
  DIR* dir;
};

zip_dir_t* zip_dir_open(const char* path) {
  if (path == nullptr) return nullptr;
  DIR* d = opendir(path);
  if (d == nullptr) return nullptr;
  zip_dir_t* h = static_cast<zip_dir_t*>(malloc(sizeof(zip_dir_t)));
  if (h == nullptr) {
    closedir(d);
    return nullptr;
  }
  h->dir = d;
  return h;
}

// Bit 1 of flags skips "." and bit 2 skips "..", so 3 skips both. The name belongs to the
// directory stream and may be overwritten by the next read, so copy it to keep it. Null means the
// end or a read error alike.
const char* zip_dir_read(zip_dir_t* dir, int flags) {
  if (dir == nullptr) return nullptr;
  while (dirent* e = readdir(dir->dir)) {
    if ((flags & 1) && strcmp(e->d_name, ".") == 0) continue;
    if ((flags & 2) && strcmp(e->d_name, "..") == 0) continue;
    return e->d_name;
  }
  return nullptr;
}

void zip_dir_close(zip_dir_t* dir) {
  if (dir == nullptr) return;
  closedir(dir->dir);
  free(dir);
}
