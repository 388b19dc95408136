// The UCS-2 string library: the byte-string functions of C for 16-bit
// units, with case mapping and classification from libunistr.
#include "tqucs.h"
#include "nls/unistr/unistr.h"

namespace {
using Unit = unsigned short;
// The searches take const text and return a writable pointer into it, as C's strchr does. Only the
// type changes, so a caller may store through the result only when the text itself is writable.
Unit* mut(const Unit* p) { return const_cast<Unit*>(p); }

// Copies like strncpy: until the terminator has been copied or n units
// were written, then units 0 up to n when the terminator came first.
void copyN(Unit* dst, const Unit* src, TQULONG n) {
  TQULONG i = 0;
  for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
}

// Called with at least one null. Two nulls are equal, and a null sorts before any text, even an
// empty one.
int compareNull(const Unit* a, const Unit* b) {
  if (a == nullptr && b == nullptr) return 0;
  return a == nullptr ? -1 : 1;
}

// Shared loop of the four comparisons. The result is the difference of the first two mapped units
// that differ; n counts only when bounded is true.
template <typename Map>
int compare(const Unit* a, const Unit* b, TQULONG n, bool bounded, Map map) {
  if (a == nullptr || b == nullptr) return compareNull(a, b);
  for (TQULONG i = 0; !bounded || i < n; ++i) {
    // Held as int so that the subtraction keeps its sign: 0x0041 against 0xFFFF gives 65 - 65535 =
    // -65470, which would wrap in 16 bits.
    int ca = map(a[i]), cb = map(b[i]);
    if (ca != cb) return ca - cb;
    if (a[i] == 0) break;
  }
  return 0;
}

int same(Unit c) { return c; }
int upper(Unit c) { return Unicode::toUpperCase(c); }
}  // namespace

TQULONG TQucslen(const unsigned short* s) {
  if (s == nullptr) return 0;
  TQULONG n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Copies the terminator too and returns the start of dst, which must have room for TQucslen(src) +
// 1 units.
unsigned short* TQucscpy(unsigned short* dst, const unsigned short* src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  TQULONG i = 0;
  do {
    dst[i] = src[i];
  } while (src[i++] != 0);
  return dst;
}

// Writes exactly n units. With n = 3 the text "abcd" leaves "abc" and no terminator, while "a" is
// followed by two zero units.
unsigned short* TQucsncpy(unsigned short* dst, const unsigned short* src, TQULONG n) {
  if (dst == nullptr || src == nullptr) return nullptr;
  copyN(dst, src, n);
  return dst;
}

unsigned short* TQucscat(unsigned short* dst, const unsigned short* src) {
  if (dst == nullptr) return nullptr;
  if (src != nullptr) TQucscpy(dst + TQucslen(dst), src);
  return dst;
}

// Writes exactly n units from the old terminator on, so dst needs room for TQucslen(dst) + n
// units. Two units appended with n = 4 are followed by two zeros.
unsigned short* TQucsncat(unsigned short* dst, const unsigned short* src, TQULONG n) {
  if (dst == nullptr) return nullptr;
  if (src != nullptr && n != 0) copyN(dst + TQucslen(dst), src, n);
  return dst;
}

// Keeps the low byte of each unit, so 0x0141 comes out as 0x41. max counts the NUL: with max = 1
// only the NUL is written.
void TQucstoiso8859(const unsigned short* in, char* out, TQULONG max) {
  if (in == nullptr || out == nullptr || max == 0) return;
  TQULONG i = 0;
  for (; i + 1 < max && in[i] != 0; ++i) out[i] = static_cast<char>(in[i] & 0xFF);
  out[i] = '\0';
}

// Returns the position after the copied terminator, not the start as TQucscpy does: for "ab" the
// result is dst + 3.
unsigned short* TQstrtoucscpy(unsigned short* dst, const char* src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  TQULONG i = 0;
  do {
    // Going through unsigned char keeps byte 0xE9 as 0x00E9; a signed char would be widened to
    // 0xFFE9.
    dst[i] = static_cast<unsigned char>(src[i]);
  } while (src[i++] != '\0');
  return dst + i;
}

unsigned short* TQwchartoucscpy(unsigned short* dst, const wchar_t* src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  TQULONG i = 0;
  Unit u;
  do {
    // Keeps the low 16 bits, so the wide character 0x1F600 becomes 0xF600. The loop ends on the
    // reduced unit, which keeps dst terminated exactly where the copy stops.
    u = static_cast<Unit>(static_cast<uint32_t>(src[i]) & 0xFFFF);
    dst[i++] = u;
  } while (u != 0);
  return dst + i;
}

wchar_t* TQucstowcharcpy(wchar_t* dst, const unsigned short* src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  TQULONG i = 0;
  do {
    dst[i] = static_cast<wchar_t>(src[i]);
  } while (src[i++] != 0);
  return dst + i;
}

int TQucscmp(const unsigned short* a, const unsigned short* b) { return compare(a, b, 0, false, same); }
int TQucsncmp(const unsigned short* a, const unsigned short* b, TQULONG n) {
  // Tested before the nulls are looked at: with n = 0 a null and a text are equal, where compare
  // would return -1 or 1.
  if (n == 0) return 0;
  return compare(a, b, n, true, same);
}
int TQucsicmp(const unsigned short* a, const unsigned short* b) { return compare(a, b, 0, false, upper); }
int TQucsnicmp(const unsigned short* a, const unsigned short* b, TQULONG n) {
  if (n == 0) return 0;
  return compare(a, b, n, true, upper);
}

unsigned short* TQucschr(const unsigned short* s, unsigned short c) {
  if (s == nullptr) return nullptr;
  for (;; ++s) {
    // Tested before the end check, so searching for unit 0 finds the terminator.
    if (*s == c) return mut(s);
    if (*s == 0) return nullptr;
  }
}

unsigned short* TQucsrchr(const unsigned short* s, unsigned short c) {
  if (s == nullptr) return nullptr;
  // Starts on the terminator, so unit 0 can be found here too. The test against s comes before the
  // step back, which keeps p from moving in front of the text.
  for (const Unit* p = s + TQucslen(s);; --p) {
    if (*p == c) return mut(p);
    if (p == s) return nullptr;
  }
}

unsigned short* TQucsnchr(const unsigned short* s, unsigned short c, TQULONG n) {
  if (s == nullptr) return nullptr;
  for (TQULONG i = 0; i < n; ++i) {
    if (s[i] == c) return mut(s + i);
    if (s[i] == 0) return nullptr;
  }
  return nullptr;
}

unsigned short* TQucsnrchr(const unsigned short* s, unsigned short c, TQULONG n) {
  if (s == nullptr) return nullptr;
  TQULONG i = 0;
  while (i < n && s[i] != 0) ++i;
  // i is now the smaller of n and the length. The terminator counts as found only when it lies
  // within the first n units.
  if (c == 0) return i < n ? mut(s + i) : nullptr;
  while (i-- > 0)
    if (s[i] == c) return mut(s + i);
  return nullptr;
}

unsigned short* TQucsstr(const unsigned short* haystack, const unsigned short* needle) {
  // An empty needle finds nothing here, whereas C's strstr returns the haystack for it.
  if (haystack == nullptr || needle == nullptr || needle[0] == 0) return nullptr;
  TQULONG hn = TQucslen(haystack), nn = TQucslen(needle);
  for (TQULONG i = 0; i + nn <= hn; ++i)
    if (TQucsncmp(haystack + i, needle, nn) == 0) return mut(haystack + i);
  return nullptr;
}

unsigned short* TQucsrstr(const unsigned short* haystack, const unsigned short* needle) {
  if (haystack == nullptr || needle == nullptr || needle[0] == 0) return nullptr;
  TQULONG hn = TQucslen(haystack), nn = TQucslen(needle);
  // Must come before hn - nn below, which would wrap for a needle longer than the haystack.
  if (nn > hn) return nullptr;
  // The decrement in the condition makes hn - nn the first position tried: with lengths 5 and 2, i
  // starts at 4 and the body first sees 3.
  for (TQULONG i = hn - nn + 1; i-- > 0;)
    if (TQucsncmp(haystack + i, needle, nn) == 0) return mut(haystack + i);
  return nullptr;
}

// The copy is made by Unicode::copy and goes back through TQucsrelease, which calls the matching
// Unicode::release.
unsigned short* TQucsdup(const unsigned short* s) { return Unicode::copy(s); }
void TQucsrelease(unsigned short* s) { Unicode::release(s); }

void TQucstoupper(unsigned short* s) {
  if (s == nullptr) return;
  for (; *s != 0; ++s) *s = Unicode::toUpperCase(*s);
}
void TQucstolower(unsigned short* s) {
  if (s == nullptr) return;
  for (; *s != 0; ++s) *s = Unicode::toLowerCase(*s);
}
// Maps n units without stopping at a terminator, so all n must lie inside the buffer.
void TQucsntoupper(unsigned short* s, TQULONG n) {
  if (s == nullptr) return;
  for (TQULONG i = 0; i < n; ++i) s[i] = Unicode::toUpperCase(s[i]);
}
void TQucsntolower(unsigned short* s, TQULONG n) {
  if (s == nullptr) return;
  for (TQULONG i = 0; i < n; ++i) s[i] = Unicode::toLowerCase(s[i]);
}

unsigned short TQtouupper(unsigned short c) { return Unicode::toUpperCase(c); }
unsigned short TQtoulower(unsigned short c) { return Unicode::toLowerCase(c); }
unsigned short TQtoutitle(unsigned short c) { return Unicode::toTitleCase(c); }
char TQisuupper(unsigned short c) { return Unicode::isUpperCase(c); }
char TQisulower(unsigned short c) { return Unicode::isLowerCase(c); }
char TQisutitlecase(unsigned short c) { return Unicode::isTitleCase(c); }
char TQisudigit(unsigned short c) { return Unicode::isDigit(c); }
char TQisudefined(unsigned short c) { return Unicode::isDefined(c); }
char TQisucontrol(unsigned short c) { return Unicode::isControl(c); }
char TQisuprintable(unsigned short c) { return Unicode::isPrintable(c); }
char TQisuletter(unsigned short c) { return Unicode::isLetter(c); }
char TQisuspace(unsigned short c) { return Unicode::isSpaceChar(c); }
