// The read-only zip archive reader of the resource-bundle library and the
// small directory-listing functions of its search path.
//
// An archive's central directory is read once into a member list sorted by
// name (byte order); members are read one at a time, stored or deflated
// (raw deflate through zlib).  Records and names come from malloc.
//
// Every function takes the library's own lock, so archives may be opened and
// read from several threads; the process keeps at most one archive file
// open at a time and reopens an archive's file on demand.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "tqtypes.h"

// Members larger than this are refused by zip_get.
constexpr uint32_t kZipMaxMemberSize = 64u * 1024u * 1024u;

struct zip_entry_t {
  char* name;             // NUL-terminated, owned
  uint32_t size;          // uncompressed size
  uint32_t csize;         // compressed size
  uint32_t method;        // 0 stored, 8 deflated
  uint32_t mtime;         // MS-DOS time and date as stored
  uint32_t local_offset;  // position of the local header in the file
};

struct zip_t {
  char* path;            // owned
  FILE* file;            // the open file, or null
  zip_entry_t* members;  // owned, sorted by name
  uint32_t count;
  uint32_t cdir_offset;  // position of the central directory in the file
  uint32_t end_offset;   // position of the end record in the file
};

// Opens an archive and reads its member list; null when the file cannot be
// opened or is not a readable archive.
TQ_EXTERN_C TQ_EXPORT zip_t* zip_open(const char* path);
// Frees the record; closes its file when it is the open one.
TQ_EXTERN_C TQ_EXPORT void zip_close(zip_t* zip);
// 1 when the member exists (out zeroed, st_size = uncompressed size), else 0.
TQ_EXTERN_C TQ_EXPORT int zip_stat(zip_t* zip, const char* name, struct stat* out);
// 1 when the member was read completely into buffer; size must equal its
// uncompressed size.  0 otherwise (the buffer may be partly written).
TQ_EXTERN_C TQ_EXPORT int zip_get(zip_t* zip, const char* name, void* buffer, uint32_t size);
// The number of member names ending with suffix (ignoring case).
TQ_EXTERN_C TQ_EXPORT uint32_t zip_get_no_of_elements(zip_t* zip, const char* suffix);
// Copies the matching names into buffer one after another, each
// NUL-terminated; a name that does not fit is skipped.  Returns the number
// copied.
TQ_EXTERN_C TQ_EXPORT uint32_t zip_list_files(zip_t* zip, const char* suffix, char* buffer, uint32_t size);
// A deep copy of the record (path and names duplicated).  The copy holds no
// file of its own until it reads a member.
TQ_EXTERN_C TQ_EXPORT zip_t* zip_dup_zip_t(zip_t* zip);
// Frees a copy made by zip_dup_zip_t (closing the file only if the copy
// itself opened it).
TQ_EXTERN_C TQ_EXPORT void zip_free_zip_t(zip_t* zip);

// Directory listing.  flags: 1 skips ".", 2 skips "..".
struct zip_dir_t;
TQ_EXTERN_C TQ_EXPORT zip_dir_t* zip_dir_open(const char* path);
TQ_EXTERN_C TQ_EXPORT const char* zip_dir_read(zip_dir_t* dir, int flags);
TQ_EXTERN_C TQ_EXPORT void zip_dir_close(zip_dir_t* dir);
