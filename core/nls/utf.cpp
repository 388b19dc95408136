// The UTF-8 form of UCS-2 text: each 16-bit unit encoded on its own, the
// unit 0 as C0 80.  The decoder reads this form back and accepts overlong
// sequences; a bad byte decodes to 0x80.
#include <new>

#include "tqucs.h"

namespace {
using Unit = unsigned short;

// Unit 0 fails the first test and takes two bytes, so encoded text holds no NUL byte before its
// end. Each half of a surrogate pair takes three bytes.
int encodedSize(Unit u) { return (u >= 0x01 && u <= 0x7F) ? 1 : (u <= 0x7FF ? 2 : 3); }

// Writes the form encodedSize chose and returns the position after it: 0x00E9 gives C3 A9 and
// 0x20AC gives E2 82 AC.
char* encode(Unit u, char* p) {
  switch (encodedSize(u)) {
    case 1: *p++ = static_cast<char>(u); break;
    case 2:
      *p++ = static_cast<char>(0xC0 | (u >> 6));
      *p++ = static_cast<char>(0x80 | (u & 0x3F));
      break;
    default:
      *p++ = static_cast<char>(0xE0 | (u >> 12));
      *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (u & 0x3F));
      break;
  }
  return p;
}

// A NUL is not a trail byte, which stops the decoder from stepping over the end of a cut sequence.
bool isTrail(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

// The size includes the NUL, so null or empty text needs 1.
TQLONG TQucs2utfstrlen(const unsigned short* s, TQLONG n) {
  if (s == nullptr || n <= 0) return 1;
  TQLONG total = 1;
  for (TQLONG i = 0; i < n; ++i) total += encodedSize(s[i]);
  return total;
}

TQLONG TQucs2utf(const unsigned short* s, TQLONG n, char* out, TQLONG size) {
  if (out == nullptr || size <= 0) return 0;
  if (s == nullptr || n <= 0) {
    out[0] = '\0';
    return 0;
  }
  char* p = out;
  TQLONG room = size - 1;  // one byte stays for the NUL
  for (TQLONG i = 0; i < n; ++i) {
    int need = encodedSize(s[i]);
    // Stops at the first unit that does not fit whole, so no sequence is cut. With size 4, "a" and
    // 0x20AC give "a" and the result 1.
    if (need > room) break;
    p = encode(s[i], p);
    room -= need;
  }
  *p = '\0';
  return static_cast<TQLONG>(p - out);
}

TQLONG TQucs2utf(const unsigned short* s, TQLONG n, char** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (s == nullptr) return 0;
  TQLONG size = TQucs2utfstrlen(s, n);
  // The array comes from new[] and passes to the caller through *out. It is sized by the same
  // encodedSize that the copy uses, so nothing is cut.
  char* buf = new (std::nothrow) char[size];
  if (buf == nullptr) return 0;
  *out = buf;
  return TQucs2utf(s, n, buf, size);
}

TQLONG TQucs2utf(const unsigned short* s, char** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (s == nullptr) return 0;
  return TQucs2utf(s, static_cast<TQLONG>(TQucslen(s)), out);
}

// Decodes one unit and moves *p past the bytes used. The caller tests for the NUL first, as it
// would be stepped over like any other byte.
unsigned short TQNextUtf2UniChar(char** p) {
  const auto* s = reinterpret_cast<const unsigned char*>(*p);
  unsigned char b = s[0];
  if (b < 0x80) {
    *p += 1;
    return b;
  }
  if (b >= 0xC0 && b <= 0xDF) {
    // Only the lead byte is consumed, so the byte that broke the sequence is read again as a
    // start.
    if (!isTrail(s[1])) {
      *p += 1;
      return 0x80;
    }
    *p += 2;
    return static_cast<Unit>(((b & 0x1F) << 6) + (s[1] & 0x3F));
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (!isTrail(s[1])) {
      *p += 1;
      return 0x80;
    }
    if (!isTrail(s[2])) {
      *p += 2;
      return 0x80;
    }
    *p += 3;
    return static_cast<Unit>(((b & 0x0F) << 12) + ((s[1] & 0x3F) << 6) + (s[2] & 0x3F));
  }
  *p += 1;
  // Lone trail bytes and leads from F0 up are consumed singly, so a four-byte UTF-8 sequence
  // yields four units of 0x80.
  return 0x80;
}

TQLONG TQutfstrlen(const char* s) {
  if (s == nullptr) return 0;
  char* p = const_cast<char*>(s);
  TQLONG n = 0;
  while (*p != '\0') {
    // Counts with the decoder that TQutf2ucs uses, so the array allocated from this count fits bad
    // input as well.
    TQNextUtf2UniChar(&p);
    ++n;
  }
  return n;
}

TQLONG TQutf2ucs(const char* s, unsigned short* out, TQLONG outUnits) {
  // outUnits includes the terminator; with 1 the output is just the terminator.
  if (out == nullptr || outUnits <= 0) return 0;
  TQLONG n = 0;
  if (s != nullptr) {
    char* p = const_cast<char*>(s);
    while (n < outUnits - 1 && *p != '\0') out[n++] = TQNextUtf2UniChar(&p);
  }
  out[n] = 0;
  return n;
}

TQLONG TQutf2ucs(const char* s, unsigned short** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (s == nullptr) return 0;
  TQLONG count = TQutfstrlen(s);
  auto* buf = new (std::nothrow) Unit[static_cast<std::size_t>(count) + 1];
  if (buf == nullptr) return 0;
  *out = buf;
  return TQutf2ucs(s, buf, count + 1);
}

char TQIsSimpleUtf(const char* s) {
  if (s == nullptr) return 1;
  for (; *s != '\0'; ++s)
    if (static_cast<unsigned char>(*s) > 0x80) return 0;
  return 1;
}
