// Value reads and copies into storage that the caller provides.
//
// A value list keeps an entry's string, wide string, byte block or GUID in
// the same allocation as the entry.  Such a value is marked borrowed: the
// entry frees the storage with itself, and clearing the value frees nothing.
// Every outside view of an entry is a borrowed view or a deep copy, so this
// is invisible to callers.
#pragma once

#include <cstddef>

#include "tqvallist.h"

// Bytes of payload storage that reading the binary form at bytes needs (0:
// none, or the form is bad).
std::size_t TQVALReadStorage(const unsigned char* bytes, std::size_t length);
// TQVALRead with the payload placed in storage (new[] when null).
TQULONG TQVALReadInto(tagTQVAL* val, const unsigned char* bytes, TQULONG length, void* storage);

// Bytes of payload storage that a deep copy of source needs (0: none).
std::size_t TQVALCopyStorage(const tagTQVAL* source);
// TQVALCopy with the payload placed in storage (new[] when null).  size is
// what TQVALCopyStorage gave for source, or 0 to have it worked out again.
TQSTATUS TQVALCopyInto(tagTQVAL* source, tagTQVAL* destination, void* storage, std::size_t size = 0);

// TQVALWrite within room bytes at out: the size written, or 0 when the form
// does not fit (an object's form is sized and written in one go, so one
// that changed since it was last sized never runs past the room).
TQULONG TQVALWriteTo(tagTQVAL* val, unsigned char* out, TQULONG room);
