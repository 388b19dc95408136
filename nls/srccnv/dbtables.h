// The tables of a double-byte charset in the row format of the double-byte
// converters (encconv.h): to UCS-2, a row table of 256 signed entries by
// first byte and the mapping rows (row 0 maps single bytes); from UCS-2, a
// row table of 256 entries by high byte of the unit (0xFFFF: no row) and
// rows of codes, 0x3F for a unit without a code.
#pragma once

#include <cstdint>

struct DBTables {
  const std::int16_t* toRow;
  const std::uint16_t* toMap;
  const std::uint16_t* fromRow;
  const std::uint16_t* fromMap;
};

// The character of a code of a plane table (two bytes after the prefix), or
// U+FFFD.
inline std::uint16_t DBToUnicode(const DBTables& t, unsigned char b1, unsigned char b2) {
  const std::int16_t row = t.toRow[b1];
  return row < 1 ? std::uint16_t{0xFFFD} : t.toMap[row * 256 + b2];
}

// The code of a unit, or 0x3F.
inline std::uint16_t DBFromUnicode(const DBTables& t, std::uint16_t unit) {
  const std::uint16_t row = t.fromRow[unit >> 8];
  return row == 0xFFFF ? std::uint16_t{0x3F} : t.fromMap[row * 256 + (unit & 0xFF)];
}

// In a sequence of `need` bytes at `p` (`have` of them in the input), the
// number of bytes before the first ASCII byte after the lead, or 0 when the
// bytes at hand hold none.  No trail byte of the EUC forms is ASCII: such a
// byte ends the sequence, which gives U+FFFD, and is read again as itself.
inline std::int32_t BytesBeforeAscii(const unsigned char* p, std::int32_t need, std::int32_t have) {
  const std::int32_t n = need < have ? need : have;
  for (std::int32_t i = 1; i < n; ++i)
    if (p[i] < 0x80) return i;
  return 0;
}
