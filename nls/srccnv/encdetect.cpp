// Encoding detection.
#include "encdetect.h"

#include <cstring>
#include <new>

namespace {

// Results carry these pointers, not copies of the text, so the strings must have static lifetime.
constexpr const char* kUTF8 = "UTF-8";
constexpr const char* kSJIS = "Shift_JIS";
constexpr const char* kEUCJP = "Extended_UNIX_Code_Packed_Format_for_Japanese";
constexpr const char* kJIS = "ISO-2022-JP";

// Trailing bytes a UTF-8 lead byte expects, or -1 for a byte that cannot
// lead (a stray 10xxxxxx, or 11111xxx).
int Trailing(unsigned char b) {
  if ((b & 0xE0) == 0xC0) return 1;
  // The masks go from the shortest prefix to the longest. 0xE3 & 0xF0 is 0xE0, so 0xE3 expects two
  // trailing bytes.
  if ((b & 0xF0) == 0xE0) return 2;
  if ((b & 0xF8) == 0xF0) return 3;
  return -1;
}

// Walks the buffer: the hits, and whether an invalid byte was met (the walk
// stops there).  A sequence cut by the end counts neither way.
void WalkUTF8(const unsigned char* buffer, std::int32_t length, std::int32_t* hits, bool* invalid) {
  *hits = 0;
  *invalid = false;
  std::int32_t i = 0;
  while (i < length) {
    const unsigned char b = buffer[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const int n = Trailing(b);
    if (n < 0) {
      *invalid = true;
      return;
    }
    for (int k = 1; k <= n; ++k) {
      // Bytes that are present get checked before the end is noticed. E3 41 is invalid at k = 1,
      // while E3 81 at the end of the buffer leaves at k = 2 with neither a hit nor an error.
      if (i + k >= length) return;
      if ((buffer[i + k] & 0xC0) != 0x80) {
        *invalid = true;
        return;
      }
    }
    ++*hits;
    i += n + 1;
  }
}

bool InRange(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

}  // namespace

TAutoDetector::~TAutoDetector() = default;

// The object must come from new, and the caller must not touch it afterwards. The virtual
// destructor lets the delete work through a base pointer.
void TAutoDetector::ReleaseEncodingDetector() { delete this; }

std::int32_t TUTF8Detector::DetectorEncoding(char* name, std::int32_t size) {
  static const char kName[] = "UTF_8";
  // The size has to cover the terminator as well: sizeof kName is 6, so a buffer of 5 bytes is
  // refused and left untouched.
  if (name == nullptr || size < static_cast<std::int32_t>(sizeof kName)) return NLS_PARAM_ERROR;
  std::memcpy(name, kName, sizeof kName);
  return NLS_SUCCESS;
}

// Adds to the counts already in result and leaves its other fields alone, so the caller zeroes it
// before the first buffer. Each call walks afresh and adds at most one error. A buffer should
// start on a sequence boundary, since a leading trailing byte counts as invalid.
std::int32_t TUTF8Detector::DetectBufferEncoding(const unsigned char* buffer, std::int32_t length,
                                                 _NLS_AUTO_DETECT_RESULT* result) {
  if (result == nullptr || (buffer == nullptr && length > 0)) return NLS_PARAM_ERROR;
  if (length <= 0) return NLS_SUCCESS;
  std::int32_t hits = 0;
  bool invalid = false;
  WalkUTF8(buffer, length, &hits, &invalid);
  result->hits += hits;
  if (invalid) result->errors += 1;
  return NLS_SUCCESS;
}

// Returns null when memory runs out. The caller owns the detector and gives it back through
// ReleaseEncodingDetector.
TAutoDetector* NEWUTF8ENCODINGDETECTOR() { return new (std::nothrow) TUTF8Detector(); }

// Unlike DetectBufferEncoding, this overwrites the whole result, which must not be null. A null or
// empty buffer leaves zero counts under the UTF-8 name.
void AutoDetect_UTF8(const unsigned char* buffer, std::int32_t length, _NLS_AUTO_DETECT_RESULT* result) {
  result->encoding = kUTF8;
  result->hits = 0;
  result->reserved = 0;
  result->errors = 0;
  if (buffer == nullptr || length <= 0) return;
  std::int32_t hits = 0;
  bool invalid = false;
  WalkUTF8(buffer, length, &hits, &invalid);
  result->hits = hits;
  result->errors = invalid ? 1 : 0;
}

// Counts the ISO-2022-JP escape sequences of a buffer.
void AutoDetect_JIS(const unsigned char* buffer, std::int32_t length, _NLS_AUTO_DETECT_RESULT* result) {
  result->encoding = kJIS;
  result->hits = 0;
  result->reserved = 0;
  result->errors = 0;
  // The bound keeps both bytes after the escape inside the buffer. The null test sits in the
  // condition, so a null buffer simply yields zero hits.
  for (std::int32_t i = 0; buffer != nullptr && i + 2 < length; ++i) {
    if (buffer[i] != 0x1B) continue;
    const unsigned char a = buffer[i + 1], b = buffer[i + 2];
    // ESC ( B, the return to ASCII, counts here, although detect_JCSID does not take it as proof.
    if ((a == '$' && (b == 'B' || b == '@')) || (a == '(' && (b == 'J' || b == 'I' || b == 'B'))) ++result->hits;
  }
}

int isSJIS(const unsigned char* buffer, std::int32_t length) {
  std::int32_t i = 0;
  while (i < length) {
    const unsigned char b = buffer[i];
    // 0xA0-0xDF stand alone as single-byte characters, so they neither confirm nor exclude
    // Shift_JIS.
    if (b < 0x80 || InRange(b, 0xA0, 0xDF)) {
      ++i;
    } else if (b == 0x80 || b >= 0xF0) {
      return 0;
    } else {  // 0x81-0x9F, 0xE0-0xEF: a second byte
      if (i + 1 >= length) return -1;
      const unsigned char c = buffer[i + 1];
      if (c < 0x40 || c >= 0xFD) return 0;
      // 0x8E and 0x8F are set apart because isEUCJP accepts them as prefixes too; the other lead
      // bytes up to 0x9F settle it with a valid second byte.
      if (b <= 0x9F && b != 0x8E && b != 0x8F) return 1;
      // A second byte up to 0xA0 rules out the EUC-JP reading. 8E B1 fits both encodings, so the
      // walk goes on past it.
      if ((b == 0x8E || b == 0x8F) && c <= 0xA0) return 1;
      i += 2;
    }
  }
  return -1;
}

int isEUCJP(const unsigned char* buffer, std::int32_t length) {
  std::int32_t i = 0;
  while (i < length) {
    const unsigned char b = buffer[i];
    if (b < 0x80 || b == 0xA0) {
      ++i;
    } else if (b == 0x8E) {
      if (i + 1 >= length) return -1;
      if (!InRange(buffer[i + 1], 0xA1, 0xDF)) return 0;
      i += 2;
    } else if (b == 0x8F) {
      // 0x8F introduces a three-byte character, so two more bytes must be present before either is
      // checked.
      if (i + 2 >= length) return -1;
      if (!InRange(buffer[i + 1], 0xA1, 0xFE) || !InRange(buffer[i + 2], 0xA1, 0xFE)) return 0;
      i += 3;
    } else if (InRange(b, 0xF0, 0xFE)) {
      if (i + 1 >= length) return -1;
      // isSJIS rejects lead bytes from 0xF0 up, so one well-formed pair here is enough to decide
      // for EUC-JP.
      return InRange(buffer[i + 1], 0xA1, 0xFE) ? 1 : 0;
    } else if (b == 0xFF) {
      return 0;
    } else {
      if (i + 1 >= length) return -1;
      if (!InRange(buffer[i + 1], 0xA1, 0xFE)) return 0;
      i += 2;
    }
  }
  return -1;
}

std::int32_t detect_JCSID(std::int32_t defaultId, const unsigned char* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0) return kCSID_Undecided;
  // The index is shared by both loops. The first stops at the first byte above 0x7F other than
  // 0xA0, and escapes beyond that point are not looked for.
  std::int32_t i = 0;
  // Escape sequences in 7-bit text.
  for (; i < length && (buffer[i] < 0x80 || buffer[i] == 0xA0); ++i) {
    if (buffer[i] != 0x1B || i + 2 >= length) continue;
    const unsigned char a = buffer[i + 1], b = buffer[i + 2];
    if ((a == '$' && (b == 'B' || b == '@')) || (a == '(' && (b == 'J' || b == 'I'))) return kCSID_ISO2022JP;
    // This escape is four bytes long and needs its own bound check.
    if (a == '$' && b == '(' && i + 3 < length && buffer[i + 3] == 'D') return kCSID_ISO2022JP;
  }
  // Bytes that decide by themselves.
  while (i < length) {
    const unsigned char b = buffer[i];
    if (b == 0x80 || b == 0xFF) return kCSID_Neither;
    if (InRange(b, 0x81, 0x8D)) return kCSID_SJIS;
    if (InRange(b, 0xF0, 0xFE)) return kCSID_EUCJP;
    if (b == 0xA0 || b < 0x80) {
      ++i;
      continue;
    }
    // These bytes are possible in both encodings, so the rest goes to isEUCJP and isSJIS, starting
    // at this byte.
    if (InRange(b, 0x8E, 0x9F) || InRange(b, 0xA1, 0xDF)) break;
    // 0xE0-0xEF: the second byte decides.
    if (i + 1 >= length) break;
    const unsigned char c = buffer[i + 1];
    if (c < 0x41 || c == 0xFF) return kCSID_Neither;
    if (c <= 0xA0) return kCSID_SJIS;
    if (c >= 0xFD) return kCSID_EUCJP;
    // A second byte of 0xA1-0xFC suits both encodings; step over the pair and keep looking.
    i += 2;
    while (i < length && buffer[i] < 0x80) ++i;
  }
  if (i >= length) return kCSID_Undecided;
  const int e = isEUCJP(buffer + i, length - i);
  const int s = isSJIS(buffer + i, length - i);
  if (e == 1) return kCSID_EUCJP;
  if (s == 1) return kCSID_SJIS;
  // One encoding excluded and the other still possible decides it. A4 41 is no EUC-JP pair, but
  // reads as two single bytes in Shift_JIS.
  if (e == 0 && s == -1) return kCSID_SJIS;
  if (e == -1 && s == 0) return kCSID_EUCJP;
  // From here e and s are equal, both -1 or both 0. A4 A2 gives -1 twice, so the caller's default
  // wins; two zeros give kCSID_Undecided.
  if (defaultId == kCSID_SJIS) return s == -1 ? kCSID_SJIS : kCSID_Undecided;
  if (defaultId == kCSID_EUCJP) return e == -1 ? kCSID_EUCJP : kCSID_Undecided;
  return e == -1 && s == -1 ? kCSID_EUCJP : kCSID_Undecided;
}

std::int32_t NLS_DetectEncodingForBuffer(const unsigned char* buffer, std::int32_t length,
                                         _NLS_AUTO_DETECT_RESULT* results, std::int32_t capacity,
                                         std::int32_t* count) {
  if (count != nullptr) *count = 0;
  if (results == nullptr || count == nullptr || capacity <= 0 || length < 0 || (buffer == nullptr && length > 0))
    return NLS_PARAM_ERROR;
  const std::int32_t j = detect_JCSID(kCSID_EUCJP, buffer, length);
  _NLS_AUTO_DETECT_RESULT utf8{};
  AutoDetect_UTF8(buffer, length, &utf8);
  // UTF-8 outranks the Japanese guess. E3 81 82 looks like Shift_JIS to detect_JCSID, yet it is
  // one clean UTF-8 hit. Pure 7-bit text has no hits and falls through, which is how ISO-2022-JP
  // gets its turn.
  if (utf8.errors == 0 && utf8.hits > 0) {
    results[0] = {kUTF8, utf8.hits, 0, 0};
    *count = 1;
    return NLS_SUCCESS;
  }
  const char* name = j == kCSID_SJIS ? kSJIS : j == kCSID_EUCJP ? kEUCJP : j == kCSID_ISO2022JP ? kJIS : nullptr;
  if (name == nullptr) return NLS_NO_ENCODING_DETECTED;
  // The Japanese heuristics give no count, so hits is a fixed 1 here and does not measure
  // confidence.
  results[0] = {name, 1, 0, 0};
  *count = 1;
  return NLS_SUCCESS;
}

std::int32_t NLS_DetectEncodingForUCS2(const unsigned char* /*buffer*/, std::int32_t /*length*/,
                                       _NLS_AUTO_DETECT_RESULT* results, std::int32_t capacity,
                                       std::int32_t* count) {
  if (count != nullptr) *count = 0;
  if (results == nullptr || count == nullptr || capacity <= 0) return NLS_PARAM_ERROR;
  results[0] = {"ISO_8859-1:1987", 1, 0, 0};
  *count = 1;
  return NLS_SUCCESS;
}
