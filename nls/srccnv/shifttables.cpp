// The shift tables of the engine and their choice by table identifier.
#include "encconv.h"

// Cells: sub-class, length, first-byte range, code range (high, low bytes).
const uShiftTable uSingleByteShiftTable = {0, 0, {}};
// This table and the three after it have no cells. Only the second number tells them apart, so
// code that uses them has to go by it and not by byte ranges.
const uShiftTable uTwoByteShiftTable = {0, 1, {}};
const uShiftTable uTwoByteGRShiftTable = {0, 3, {}};
const uShiftTable uJISX0212InEUCShiftTable = {0, 4, {}};
const uShiftTable uCNS2InEUCShiftTable = {0, 5, {}};

// The leading 4 has to match the number of cells. In the double-byte cells the code range holds
// both bytes, so the third runs from 0x8140 to 0x9FFC.
const uShiftTable uShiftJISShiftTable = {4,
                                         2,
                                         {{0, 1, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x7F},
                                          {0, 1, 0xA1, 0xDF, 0x00, 0xA1, 0x00, 0xDF},
                                          {1, 2, 0x81, 0x9F, 0x81, 0x40, 0x9F, 0xFC},
                                          {1, 2, 0xE0, 0xFC, 0xE0, 0x40, 0xFC, 0xFC}}};

const uShiftTable uBig5ShiftTable = {
    2, 2, {{0, 1, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x7F}, {1, 2, 0xA1, 0xFE, 0xA1, 0x40, 0xFE, 0xFE}}};

// Here the code range leaves out the first byte: 0x8E 0xB1 counts as 0x00B1.
const uShiftTable uJISX0201InEUCShiftTable = {
    2, 2, {{0, 1, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x7F}, {3, 2, 0x8E, 0x8E, 0x00, 0xA1, 0x00, 0xDF}}};

// The ranges are code points, not encoded bytes: two-byte forms end at 0x07FF and three-byte forms
// cover 0x0800 to 0xFFFF. Four-byte forms have no cell.
const uShiftTable uUTF8ShiftTable = {3,
                                     2,
                                     {{0, 1, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x7F},
                                      {4, 2, 0xC0, 0xDF, 0x00, 0x00, 0x07, 0xFF},
                                      {5, 3, 0xE0, 0xEF, 0x08, 0x00, 0xFF, 0xFF}}};

namespace {

constexpr const uShiftTable* kSB = &uSingleByteShiftTable;
constexpr const uShiftTable* kSJ = &uShiftJISShiftTable;
constexpr const uShiftTable* kB5 = &uBig5ShiftTable;
constexpr const uShiftTable* kGR = &uTwoByteGRShiftTable;
constexpr const uShiftTable* kC2 = &uCNS2InEUCShiftTable;
constexpr const uShiftTable* kK0 = &uJISX0201InEUCShiftTable;
constexpr const uShiftTable* kK2 = &uJISX0212InEUCShiftTable;
constexpr const uShiftTable* kU8 = &uUTF8ShiftTable;

}  // namespace

// Indexed by table identifier modulo 64.
#define TQ_SHIFT_TABLE_ROWS                                                                                     \
  /*  0- 7 */ kSB, kSB, kSB, nullptr, kSJ, nullptr, kSB, kB5, /*  8-15 */ kGR, nullptr, kSB, kSB, kGR, nullptr, \
      kSB, kSB, /* 16-23 */ kSB, kSB, kSB, kSB, kSB, kSB, kSB, kSB, /* 24-31 */ kGR, kC2, kGR, kK0, kGR, kSB,   \
      kK2, kSB, /* 32-39 */ nullptr, nullptr, kU8, nullptr, nullptr, kB5, nullptr, kSB, /* 40-47 */ kSB, kSB,   \
      kSB, kSB, kSB, kSB, kSB, nullptr, /* 48-55 */ nullptr, nullptr, nullptr, nullptr, kSB, kSB, kSB, kSB,     \
      /* 56-63 */ kSB, kSB, kSB, kSB, nullptr, nullptr, nullptr, nullptr

// Identifiers 64 apart share a slot, so 4 and 68 both give Shift_JIS. Some slots are null, which a
// caller must expect. Both arrays expand one macro, so an edit to it changes both.
const uShiftTable* const strShiftTable[64] = {TQ_SHIFT_TABLE_ROWS};
const uShiftTable* const npcShiftTable[64] = {TQ_SHIFT_TABLE_ROWS};
