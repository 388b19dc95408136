// The table-driven engine over small hand-made tables: cell formats, shift
// classes, the to- and from-UCS-2 loops and the double-byte converters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nls/srccnv/encconv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One cell of each format, plus one of an unknown format (3).
//   0x41-0x43 shifted to U+0391; 0x50-0x52 indexed; 0x60 single; 0x70-0x7F format 3;
//   0xFFF0-0xFFFF shifted by 8, wrapping past 0xFFFF.
const uTable kFormats[] = {
    5,    4,    6,      21,   0x3210, 0x0000, 0x41,   0x43,   0x0391, 0x50,   0x52,   0,
    0x60, 0x60, 0x263A, 0x70, 0x7F,   0x0041, 0xFFF0, 0xFFFF, 0xFFF8, 0x2000, 0xFFFD, 0x2002,
};

// uMapCode tells two misses apart: 0 when a cell covers the code but has no character for it, -1
// when no cell takes it. Both give U+FFFD. The header of kFormats holds the cell count 5 and the
// offsets 4, 6 and 21 of the format words, the cells and the indexed mapping. The format word
// 0x3210 is read from its low digit up, one digit for each cell.
TEST(EngineTables, CellFormatsMapAndMiss) {
  struct Case {
    std::uint16_t code;
    int found;
    std::uint16_t result;
  };
  // A shifted cell adds the distance from its first code: 0x43 gives 0x0391 + 2 = 0x0393. For
  // 0xFFFF the sum is 0xFFF8 + 0x0F = 0x10007, of which 16 bits remain, 0x0007.
  const Case cases[] = {
      {0x41, 1, 0x0391},   {0x43, 1, 0x0393},   {0x44, -1, 0xFFFD},  // shifted range and its end
      {0x50, 1, 0x2000},   {0x51, 0, 0xFFFD},   {0x52, 1, 0x2002},   // indexed, with a hole
      {0x60, 1, 0x263A},   {0x61, -1, 0xFFFD},                       // single code
      {0x75, -1, 0xFFFD},                                            // unknown format never hits
      {0xFFF0, 1, 0xFFF8}, {0xFFFF, 1, 0x0007},                      // modulo 65536
      {0x00, -1, 0xFFFD},
  };
  for (const Case& c : cases) {
    // No case expects 0, so the call has to write a result for misses as well.
    std::uint16_t r = 0;
    EXPECT_EQ(uMapCode(kFormats, c.code, &r), c.found) << std::hex << c.code;
    EXPECT_EQ(r, c.result) << std::hex << c.code;
  }
  const std::uint16_t single[3] = {0x60, 0x01, 0x263A};  // the last-code word is not used
  EXPECT_TRUE(uHit(uFormatSingleCode, 0x60, single));
  EXPECT_FALSE(uHit(uFormatSingleCode, 0x01, single));
  EXPECT_FALSE(uHit(7, 0x60, single));
}

// `code` and `length` matter only when `ok` is true; refused inputs carry zeros there that are not
// compared.
struct ScanCase {
  const uShiftTable* shift;
  Bytes in;
  bool ok;
  std::uint16_t code;
  std::int32_t length;
};

TEST(EngineShift, ScanEveryClass) {
  // The EUC classes drop the prefix byte and the high bits: 8F B0 A1 gives 0x3021 with a length of
  // 3. Shift_JIS decides by the first byte, so B1 41 takes one byte although two are there. UTF-8
  // joins the payload bits, C3 A9 to 0xE9, and refuses a four-byte sequence, whose code would not
  // fit in 16 bits.
  const ScanCase cases[] = {
      {&uSingleByteShiftTable, {0xE9, 0x41}, true, 0xE9, 1},
      {&uTwoByteShiftTable, {0x12, 0x34}, true, 0x1234, 2},
      {&uTwoByteShiftTable, {0x12}, false, 0, 0},
      {&uTwoByteGRShiftTable, {0xB0, 0xA1}, true, 0x3021, 2},
      {&uJISX0212InEUCShiftTable, {0x8F, 0xB0, 0xA1}, true, 0x3021, 3},
      {&uJISX0212InEUCShiftTable, {0x8E, 0xB0, 0xA1}, false, 0, 0},
      {&uJISX0212InEUCShiftTable, {0x8F, 0xB0}, false, 0, 0},
      {&uCNS2InEUCShiftTable, {0x8E, 0xA2, 0xA1, 0xA1}, true, 0x2121, 4},
      {&uCNS2InEUCShiftTable, {0x8E, 0xA1, 0xA1, 0xA1}, false, 0, 0},
      {&uShiftJISShiftTable, {0x41}, true, 0x41, 1},
      {&uShiftJISShiftTable, {0xB1, 0x41}, true, 0xB1, 1},
      {&uShiftJISShiftTable, {0x88, 0x9F}, true, 0x889F, 2},
      {&uShiftJISShiftTable, {0xE0, 0x40}, true, 0xE040, 2},
      {&uShiftJISShiftTable, {0x80, 0x40}, false, 0, 0},  // no cell for the first byte
      {&uShiftJISShiftTable, {0x88}, false, 0, 0},        // cut
      {&uBig5ShiftTable, {0xA4, 0x40}, true, 0xA440, 2},
      {&uJISX0201InEUCShiftTable, {0x8E, 0xB1}, true, 0xB1, 2},
      {&uUTF8ShiftTable, {0xC3, 0xA9}, true, 0xE9, 2},
      {&uUTF8ShiftTable, {0xE4, 0xB8, 0x80}, true, 0x4E00, 3},
      {&uUTF8ShiftTable, {0x80}, false, 0, 0},
      {&uUTF8ShiftTable, {0xF0, 0x9F, 0x98, 0x80}, false, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ScanCase& c = cases[i];
    std::uint16_t code = 0;
    std::int32_t length = 0;
    const bool ok = uScan(c.shift, 0, c.in.data(), &code, static_cast<std::int32_t>(c.in.size()), &length);
    ASSERT_EQ(ok, c.ok) << "case " << i;
    if (ok) {
      EXPECT_EQ(code, c.code) << "case " << i;
      EXPECT_EQ(length, c.length) << "case " << i;
    }
  }
  std::uint16_t code = 0;
  std::int32_t length = 0;
  // A null shift table is refused and not followed. This matters because strShiftTable has null
  // entries for some ids.
  EXPECT_FALSE(uScan(nullptr, 0, Bytes{0x41}.data(), &code, 1, &length));
}

// The reverse of ScanCase: `room` is the number of bytes the generator may write, and `out` is
// compared only on success.
struct GenCase {
  const uShiftTable* shift;
  std::uint16_t code;
  std::int32_t room;
  bool ok;
  Bytes out;
};

TEST(EngineShift, GenerateEveryClassWithByteWiseRanges) {
  // The room is tested at its exact limits: 0x3021 behind 8F fits in three bytes and is refused
  // with two. The single-byte class writes just the low byte, so 0x1241 gives 41. UTF-8 changes
  // length between 0x07FF, two bytes, and 0x0800, three.
  const GenCase cases[] = {
      {&uSingleByteShiftTable, 0x1241, 1, true, {0x41}},
      {&uSingleByteShiftTable, 0x41, 0, false, {}},
      {&uTwoByteShiftTable, 0x1234, 2, true, {0x12, 0x34}},
      {&uTwoByteShiftTable, 0x1234, 1, false, {}},
      {&uTwoByteGRShiftTable, 0x3021, 2, true, {0xB0, 0xA1}},
      {&uJISX0212InEUCShiftTable, 0x3021, 3, true, {0x8F, 0xB0, 0xA1}},
      {&uJISX0212InEUCShiftTable, 0x3021, 2, false, {}},
      {&uCNS2InEUCShiftTable, 0x2121, 4, true, {0x8E, 0xA2, 0xA1, 0xA1}},
      {&uShiftJISShiftTable, 0x889F, 2, true, {0x88, 0x9F}},
      {&uShiftJISShiftTable, 0x00B1, 1, true, {0xB1}},
      {&uShiftJISShiftTable, 0x889F, 1, false, {}},
      {&uShiftJISShiftTable, 0x0080, 4, false, {}},
      // Inside 0x8140-0x9FFC as a number, but its low byte 0x3F is below 0x40.
      {&uShiftJISShiftTable, 0x8A3F, 4, false, {}},
      {&uJISX0201InEUCShiftTable, 0x00B1, 2, true, {0x8E, 0xB1}},
      {&uUTF8ShiftTable, 0x0041, 1, true, {0x41}},
      {&uUTF8ShiftTable, 0x00E9, 2, true, {0xC3, 0xA9}},
      {&uUTF8ShiftTable, 0x07FF, 2, true, {0xDF, 0xBF}},
      {&uUTF8ShiftTable, 0x0800, 3, true, {0xE0, 0xA0, 0x80}},
      {&uUTF8ShiftTable, 0x4E00, 2, false, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const GenCase& c = cases[i];
    // The array is larger than the longest sequence here, so a refusal has to come from the `room`
    // argument.
    unsigned char out[8] = {};
    std::int32_t length = 0;
    const bool ok = uGenerate(c.shift, 0, c.code, out, c.room, &length);
    ASSERT_EQ(ok, c.ok) << "case " << i;
    if (ok) {
      EXPECT_EQ(Bytes(out, out + length), c.out) << "case " << i;
    }
  }
}

TEST(EngineShift, SubClassesAndShiftTableChoice) {
  unsigned char out[4] = {};
  std::uint16_t code = 0;
  // Number 6 is refused in both directions.
  EXPECT_FALSE(uSubScanner(6, out, &code));
  EXPECT_FALSE(uSubGenerator(6, 0x41, out));
  const unsigned char gr[2] = {0xB0, 0xA1};
  // Sub-class 2 clears the high bit of both bytes on the way in and sets it on the way out, so B0
  // A1 and 0x3021 must map to each other.
  ASSERT_TRUE(uSubScanner(2, gr, &code));
  EXPECT_EQ(code, 0x3021);
  ASSERT_TRUE(uSubGenerator(2, 0x3021, out));
  EXPECT_EQ(out[0], 0xB0);
  EXPECT_EQ(out[1], 0xA1);

  // A character set names its tables by these ids, and the id also selects the byte form. Moving
  // an entry would make a set read its bytes in the wrong form.
  for (int id : {0, 1, 2, 6, 10, 11, 14, 23, 29, 31, 39, 46, 52, 59})
    EXPECT_EQ(strShiftTable[id], &uSingleByteShiftTable) << id;
  EXPECT_EQ(strShiftTable[4], &uShiftJISShiftTable);
  EXPECT_EQ(strShiftTable[7], &uBig5ShiftTable);
  EXPECT_EQ(strShiftTable[37], &uBig5ShiftTable);
  for (int id : {8, 12, 24, 26, 28}) EXPECT_EQ(strShiftTable[id], &uTwoByteGRShiftTable) << id;
  EXPECT_EQ(strShiftTable[25], &uCNS2InEUCShiftTable);
  EXPECT_EQ(strShiftTable[27], &uJISX0201InEUCShiftTable);
  EXPECT_EQ(strShiftTable[30], &uJISX0212InEUCShiftTable);
  EXPECT_EQ(strShiftTable[34], &uUTF8ShiftTable);
  // These ids have no byte form. Their null entries are what the null check at the end of
  // ScanEveryClass stands for.
  for (int id : {3, 5, 9, 13, 32, 33, 35, 36, 38, 47, 51, 60, 63}) EXPECT_EQ(strShiftTable[id], nullptr) << id;
}

// An EUC-like charset over four slots: ASCII (id 2, single byte), half-width
// katakana behind 0x8E (id 27), a GR double-byte table (id 8) and a JIS X
// 0212-style table behind 0x8F (id 30).
const uTable kToAscii[] = {1, 4, 5, 8, 0x0000, 0x20, 0x7E, 0x20};
// The layout is that of kFormats with a single cell: format word at 4, cell at 5, mapping at 8.
// The format word is 0 for a shifted range and 2 for a single code. The range stops at 0x7E, so
// control characters and 0x7F have no cell.
const uTable kFromAscii[] = {1, 4, 5, 8, 0x0000, 0x20, 0x7E, 0x20};
// 0xB1 is 0x10 past the start of the range, so it becomes 0xFF61 + 0x10 = 0xFF71.
const uTable kToKana[] = {1, 4, 5, 8, 0x0000, 0xA1, 0xDF, 0xFF61};
const uTable kFromKana[] = {1, 4, 5, 8, 0x0000, 0xFF61, 0xFF9F, 0xA1};
// The key is the code after the scanner has cleared the high bits: the bytes B0 A1 are looked up
// as 0x3021.
const uTable kToGR[] = {1, 4, 5, 8, 0x0002, 0x3021, 0x3021, 0x4E9C};
const uTable kFromGR[] = {1, 4, 5, 8, 0x0002, 0x4E9C, 0x4E9C, 0x3021};
const uTable kToX0212[] = {1, 4, 5, 8, 0x0002, 0x2237, 0x2237, 0xFF5E};
const uTable kFromX0212[] = {1, 4, 5, 8, 0x0002, 0xFF5E, 0xFF5E, 0x2237};

// The ids tie a table to a slot of kEUCSet, and the null table pointer ends the list. Both lists
// need the same ids, or the set would load in one direction and not in the other.
const UnicodeTableList kToList[] = {{2, kToAscii}, {27, kToKana}, {8, kToGR}, {30, kToX0212}, {0, nullptr}};
const UnicodeTableList kFromList[] = {
    {2, kFromAscii}, {27, kFromKana}, {8, kFromGR}, {30, kFromX0212}, {0, nullptr}};
// The ranges are for the first byte of a character and don't overlap, so that byte alone picks the
// slot. 0x80 and 0x90 to 0xA0 belong to none.
const UnicodeTableSet kEUCSet = {2, {{2, 0x00, 0x7F}, {27, 0x8E, 0x8E}, {8, 0xA1, 0xFE}, {30, 0x8F, 0x8F}}};
const resourceMapTable kMap[] = {{2, "test", "test"}, {0, "", ""}};

// Direction 0 reads the test set into UCS-2, and 1 writes it from UCS-2. The caller ends the
// object with ReleaseEncodingConverter. The 7 is a module reference that one test reads back.
TEncodingConverter* MakeEUC(std::uint8_t direction) {
  return new TEncodingConverter(direction == 0 ? "x-test-euc" : "ISO-10646-UCS-2",
                                direction == 0 ? "ISO-10646-UCS-2" : "x-test-euc", &kEUCSet, kFromList, kToList, 2,
                                direction == 0 ? 2 : 3, kMap, 7, direction);
}

// UCS-2 goes through the converters as bytes, high byte first: 0x4E9C becomes 4E 9C.
Bytes Units(std::initializer_list<std::uint16_t> units) {
  Bytes b;
  for (std::uint16_t u : units) {
    b.push_back(static_cast<unsigned char>(u >> 8));
    b.push_back(static_cast<unsigned char>(u & 0xFF));
  }
  return b;
}

// `terminated` tells whether a zero unit or byte follows the output; it stays false after an
// error.
struct Result {
  std::int32_t status;
  Bytes out;
  std::int32_t consumed;
  bool terminated;
};

// Output towards UCS-2 ends with a zero unit, byte output with a zero byte.
Result Conv(TEncodingConverter* c, const Bytes& in, std::int32_t dstLen, bool unicodeOut) {
  // The buffer is filled with 0xEE so that a zero behind the output can only have been written by
  // the converter.
  std::vector<unsigned char> dst(static_cast<size_t>(dstLen), 0xEE);
  std::int32_t written = -1;
  std::int32_t consumed = -1;
  const std::int32_t s =
      c->Convert(dst.data(), &written, dstLen, in.data(), static_cast<std::int32_t>(in.size()), &consumed);
  Result r{s, {}, consumed, false};
  // NLS_RESULT_TRUNCATED is positive too, so a partial result is kept along with its terminator.
  // For an error status the output is dropped.
  if (s > 0) {
    r.out.assign(dst.begin(), dst.begin() + written);
    r.terminated = dst[written] == 0 && (!unicodeOut || dst[written + 1] == 0);
  }
  return r;
}

TEST(EngineConvert, LoadsEverySlotFromTheResourceMap) {
  TEncodingConverter* c = MakeEUC(0);
  EXPECT_EQ(c->GetStatus(), NLS_SUCCESS);
  EXPECT_EQ(c->GetTableCount(), 4);
  EXPECT_EQ(c->GetModuleRef(), 7);
  std::int32_t size = 0;
  EXPECT_EQ(c->TargetBufferSize(nullptr, 10, &size), NLS_SUCCESS);
  // Each input byte may become one two-byte unit, and one more unit ends the text: (10 + 1) * 2 =
  // 22. INT32_MAX is refused below, since its doubled size does not fit in 32 bits.
  EXPECT_EQ(size, 22);
  EXPECT_EQ(c->TargetBufferSize(nullptr, -1, &size), NLS_PARAM_ERROR);
  EXPECT_EQ(c->TargetBufferSize(nullptr, INT32_MAX, &size), NLS_PARAM_ERROR);
  c->ReleaseEncodingConverter();

  // Without a resource map nothing is loaded until asked.
  TEncodingConverter plain("a", "b", &kEUCSet, kFromList, kToList, 2, 1, nullptr, 0, 1);
  EXPECT_EQ(plain.GetTableCount(), 0);
  EXPECT_EQ(plain.LoadUCS2TableSet(2, &kEUCSet, 1), NLS_SUCCESS);
  EXPECT_EQ(plain.GetTableCount(), 4);
}

TEST(EngineConvert, MissingTableFailsTheConverter) {
  const UnicodeTableSet set = {2, {{2, 0x00, 0x7F}, {99, 0x80, 0xFF}}};
  // No table has the id 99. A constructor can't return a status, so the failure has to be read
  // through GetStatus.
  TEncodingConverter c("x", "ISO-10646-UCS-2", &set, kFromList, kToList, 2, 2, kMap, 0, 0);
  EXPECT_EQ(c.GetStatus(), NLS_TABLE_NOT_FOUND);
}

TEST(EngineConvert, ToUnicodeThroughEverySlot) {
  TEncodingConverter* c = MakeEUC(0);
  // One character for each slot: 8E B1 is looked up as B1, B0 A1 as 0x3021 and 8F A2 B7 as 0x2237.
  // 0x09 has no cell in kToAscii, yet it comes out unchanged and not as U+FFFD.
  const Bytes in = {'A', 0x8E, 0xB1, 0xB0, 0xA1, 0x8F, 0xA2, 0xB7, 0x09, 0x80, 0xA1, 0xA1, '~'};
  const Result r = Conv(c, in, 64, true);
  EXPECT_EQ(r.status, NLS_SUCCESS);
  EXPECT_EQ(r.consumed, static_cast<std::int32_t>(in.size()));
  // 0x80 has no slot, 0xA1 0xA1 scans in the GR slot but has no cell:
  // each gives U+FFFD for one byte.
  EXPECT_EQ(r.out, Units({0x41, 0xFF71, 0x4E9C, 0xFF5E, 0x09, 0xFFFD, 0xFFFD, 0xFFFD, 0x7E}));
  EXPECT_TRUE(r.terminated);
  c->ReleaseEncodingConverter();
}

TEST(EngineConvert, ToUnicodeStopsAtZeroByteFullOutputAndCutSequence) {
  TEncodingConverter* c = MakeEUC(0);
  struct Case {
    Bytes in;
    std::int32_t dstLen;
    std::int32_t status;
    Bytes out;
    std::int32_t consumed;
  };
  // A zero byte ends the conversion and is not consumed: of A B 00 C two bytes are taken, and the
  // caller finds the zero next. With six bytes of room A and B take four and the terminator two;
  // with five, B has to wait.
  const Case cases[] = {
      {{'A', 'B', 0x00, 'C'}, 64, NLS_RESULT_TRUNCATED, Units({0x41, 0x42}), 2},
      {{0x00, 'C'}, 64, NLS_RESULT_TRUNCATED, {}, 0},
      // A unit needs room for itself and the two-byte terminator.
      {{'A', 'B'}, 5, NLS_RESULT_TRUNCATED, Units({0x41}), 1},
      {{'A', 'B'}, 6, NLS_SUCCESS, Units({0x41, 0x42}), 2},
      {{'A'}, 2, NLS_RESULT_TRUNCATED, {}, 0},
      // A double-byte character cut by the end of the input stays.
      {{'A', 0xB0}, 64, NLS_RESULT_TRUNCATED, Units({0x41}), 1},
      {{'A', 0x8F, 0xA2}, 64, NLS_RESULT_TRUNCATED, Units({0x41}), 1},
      {{0x8E}, 64, NLS_RESULT_TRUNCATED, {}, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Result r = Conv(c, cases[i].in, cases[i].dstLen, true);
    EXPECT_EQ(r.status, cases[i].status) << "case " << i;
    EXPECT_EQ(r.out, cases[i].out) << "case " << i;
    EXPECT_EQ(r.consumed, cases[i].consumed) << "case " << i;
    // The terminator is there even when nothing was converted, as in the case with two bytes of
    // room.
    EXPECT_TRUE(r.terminated) << "case " << i;
  }
  unsigned char dst[8];
  std::int32_t w = 0, n = 0;
  const unsigned char a = 'A';
  EXPECT_EQ(c->Convert(nullptr, &w, 8, &a, 1, &n), NLS_PARAM_ERROR);
  EXPECT_EQ(c->Convert(dst, &w, 8, nullptr, 1, &n), NLS_PARAM_ERROR);
  // An empty input is an error in this direction, whereas the converter from UCS-2 accepts one.
  EXPECT_EQ(c->Convert(dst, &w, 8, &a, 0, &n), NLS_PARAM_ERROR);
  EXPECT_EQ(c->Convert(dst, &w, 0, &a, 1, &n), NLS_PARAM_ERROR);
  // One byte can't hold even the two-byte terminator, so this is a parameter error and not a
  // truncated result.
  EXPECT_EQ(c->Convert(dst, &w, 1, &a, 1, &n), NLS_PARAM_ERROR);
  c->ReleaseEncodingConverter();
}

TEST(EngineConvert, FromUnicodeThroughEverySlot) {
  TEncodingConverter* c = MakeEUC(1);
  // U+4E00 has no cell in these tables, and 0x7F lies just past the end of the ASCII range, so
  // both become '?'. The tab has no cell either but passes unchanged.
  const Result r = Conv(c, Units({0x41, 0xFF71, 0x4E9C, 0xFF5E, 0x09, 0x20, 0x4E00, 0x7F}), 64, false);
  EXPECT_EQ(r.status, NLS_SUCCESS);
  EXPECT_EQ(r.out, (Bytes{'A', 0x8E, 0xB1, 0xB0, 0xA1, 0x8F, 0xA2, 0xB7, 0x09, 0x20, '?', '?'}));
  EXPECT_TRUE(r.terminated);
  c->ReleaseEncodingConverter();
}

TEST(EngineConvert, FromUnicodeRoomAndOddInput) {
  TEncodingConverter* c = MakeEUC(1);
  struct Case {
    Bytes in;
    std::int32_t dstLen;
    std::int32_t status;
    Bytes out;
    std::int32_t consumed;
  };
  // `consumed` counts bytes, two for each unit. A followed by 0x4E9C needs 1 + 2 + 1 = 4 bytes
  // with the terminator, so with three the second unit is left over. A single byte at the end is
  // half a unit: it is not consumed, and the status says truncated.
  const Case cases[] = {
      // Two bytes of room: one one-byte character and the terminator.
      {Units({0x41, 0x42}), 2, NLS_RESULT_TRUNCATED, {'A'}, 2},
      {Units({0x41}), 2, NLS_SUCCESS, {'A'}, 2},
      // A two-byte character never fits there; it stays for the next call.
      {Units({0x4E9C}), 2, NLS_RESULT_TRUNCATED, {}, 0},
      {Units({0x41, 0x4E9C}), 3, NLS_RESULT_TRUNCATED, {'A'}, 2},
      {Units({0x41, 0x4E9C}), 4, NLS_SUCCESS, {'A', 0xB0, 0xA1}, 4},
      {{}, 4, NLS_SUCCESS, {}, 0},
      {{0x00}, 4, NLS_RESULT_TRUNCATED, {}, 0},
      {{0x00, 0x41, 0x00}, 4, NLS_RESULT_TRUNCATED, {'A'}, 2},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    std::vector<unsigned char> dst(static_cast<size_t>(k.dstLen), 0xEE);
    std::int32_t written = -1;
    std::int32_t consumed = -1;
    // The empty case passes a null source with length 0, which must succeed. The same null pointer
    // with length 2 is refused further down.
    const unsigned char* src = k.in.empty() ? nullptr : k.in.data();
    const std::int32_t s =
        c->Convert(dst.data(), &written, k.dstLen, src, static_cast<std::int32_t>(k.in.size()), &consumed);
    EXPECT_EQ(s, k.status) << "case " << i;
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + written), k.out) << "case " << i;
    EXPECT_EQ(dst[static_cast<size_t>(written)], 0) << "case " << i;
    EXPECT_EQ(consumed, k.consumed) << "case " << i;
  }
  unsigned char dst[4];
  std::int32_t w = 0, n = 0;
  const Bytes a = Units({0x41});
  EXPECT_EQ(c->Convert(dst, &w, 0, a.data(), 2, &n), NLS_PARAM_ERROR);
  EXPECT_EQ(c->Convert(nullptr, &w, 4, a.data(), 2, &n), NLS_PARAM_ERROR);
  EXPECT_EQ(c->Convert(dst, &w, 4, nullptr, 2, &n), NLS_PARAM_ERROR);
  c->ReleaseEncodingConverter();
}

// A tiny double-byte set: row 0 is ASCII, lead byte 0x81 opens row 1, where
// 0x81 0x40 is U+4E00.
class TinyDBToUnicode : public TDoubleByteToUnicodeEncodingConverter {
 public:
  // fMapping and fRowTable point into this object's own arrays, so a copy of the object would
  // still read the original's tables.
  TinyDBToUnicode() : TDoubleByteToUnicodeEncodingConverter("x-tiny-db", "ISO-10646-UCS-2") {
    // A code is found at row * 256 + second byte, with row 0 for single bytes. 81 40 selects row 1
    // and so reads map_[256 + 0x40].
    for (int i = 0; i < 512; ++i) map_[i] = i < 0x80 ? static_cast<std::uint16_t>(i) : 0xFFFD;
    map_[256 + 0x40] = 0x4E00;
    // Row 0 means that the byte stands alone. 0xC0 is therefore looked up as map_[0xC0] and gives
    // U+FFFD without taking a second byte.
    for (auto& r : rows_) r = 0;
    rows_[0x81] = 1;
    fMapping = map_;
    fRowTable = rows_;
  }

 private:
  std::uint16_t map_[512];
  std::int16_t rows_[256];
};

class TinyDBFromUnicode : public TUnicodeToDoubleByteEncodingConverter {
 public:
  // Here the row comes from the high byte of the unit and the cell from the low one: U+4E00
  // selects row 1, cell 0, and gives 0x8140. Cells without a code hold 0x3F, the question mark.
  TinyDBFromUnicode() : TUnicodeToDoubleByteEncodingConverter("ISO-10646-UCS-2", "x-tiny-db") {
    for (int i = 0; i < 512; ++i) map_[i] = i < 0x80 ? static_cast<std::uint16_t>(i) : 0x3F;
    map_[256 + 0x00] = 0x8140;
    // 0xFFFF marks a high byte without a row. Zero would not do, as it is a real row: U+1234 would
    // then read map_[0x34] and come out as the digit 4.
    for (auto& r : rows_) r = 0xFFFF;
    rows_[0x00] = 0;
    rows_[0x4E] = 1;
    fMapping = map_;
    fRowTable = rows_;
  }

 private:
  std::uint16_t map_[512];
  std::uint16_t rows_[256];
};

TEST(DoubleByte, ToUnicodeRowsAndCutLeadByte) {
  TinyDBToUnicode c;
  std::int32_t size = 0;
  c.TargetBufferSize(nullptr, 5, &size);
  EXPECT_EQ(size, 12);
  // 0x81 0x41 is no code, and 0x41 is no trail byte of the set (no code
  // has it second): U+FFFD for the lead byte, and 'A' read again.  Part
  // 5.114 consumes both bytes; a stray lead byte would then eat a quote or
  // '<' after it.
  Result r = Conv(&c, {'A', 0x81, 0x40, 0x81, 0x41, 0x00, 0xC0}, 64, true);
  EXPECT_EQ(r.status, NLS_SUCCESS);
  // The zero byte is converted to U+0000 like other characters, unlike in the table-driven engine,
  // which stops at one.
  EXPECT_EQ(r.out, Units({0x41, 0x4E00, 0xFFFD, 0x41, 0x0000, 0xFFFD}));
  EXPECT_TRUE(r.terminated);
  // 81 40 is the set's only two-byte code, which makes 0x40 its only ASCII trail byte.
  EXPECT_TRUE(c.IsAsciiTrail(0x40));
  EXPECT_FALSE(c.IsAsciiTrail(0x41));
  // A byte in the set's trail range stays consumed with its lead byte.
  r = Conv(&c, {0x81, 0x80, 'A'}, 64, true);
  EXPECT_EQ(r.out, Units({0xFFFD, 0x41}));

  // A lead byte at the end: -1304, the byte left unconsumed.
  unsigned char dst[16];
  std::int32_t written = 0, consumed = 0;
  const unsigned char cut[] = {'A', 0x81};
  // Convert is called directly because the status is negative and Conv would drop the output. The
  // converted A, its terminator and the consumed count must still be valid, so that a caller can
  // keep the lead byte for the next call.
  EXPECT_EQ(c.Convert(dst, &written, 16, cut, 2, &consumed), NLS_INPUT_ENDS_IN_SEQUENCE);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(consumed, 1);
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(dst[3], 0);
  EXPECT_EQ(c.GetStatus(), NLS_INPUT_ENDS_IN_SEQUENCE);

  // The same object is used again after the error, so the stored status must not block a later
  // conversion.
  r = Conv(&c, {'A', 'B'}, 5, true);
  EXPECT_EQ(r.status, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(r.out, Units({0x41}));
  EXPECT_EQ(r.consumed, 1);
}

TEST(DoubleByte, FromUnicodeRoomForOneAndTwoByteCodes) {
  TinyDBFromUnicode c;
  // The two question marks have different causes: U+4E01 has a row but no code in its cell, while
  // U+1234 has no row at all.
  Result r = Conv(&c, Units({0x41, 0x4E00, 0x4E01, 0x1234}), 64, false);
  EXPECT_EQ(r.status, NLS_SUCCESS);
  EXPECT_EQ(r.out, (Bytes{'A', 0x81, 0x40, '?', '?'}));
  EXPECT_TRUE(r.terminated);

  r = Conv(&c, Units({0x41}), 2, false);
  EXPECT_EQ(r.status, NLS_SUCCESS);
  EXPECT_EQ(r.out, Bytes{'A'});
  // The code 0x8140 takes two bytes and the terminator one, so it doesn't fit in two bytes but
  // does in three.
  r = Conv(&c, Units({0x4E00}), 2, false);
  EXPECT_EQ(r.status, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(r.out, Bytes{});
  EXPECT_EQ(r.consumed, 0);
  r = Conv(&c, Units({0x4E00}), 3, false);
  EXPECT_EQ(r.status, NLS_SUCCESS);
  // The last byte is half a unit and stays unconsumed, so two of the three bytes are taken.
  r = Conv(&c, {0x00, 0x41, 0x4E}, 8, false);
  EXPECT_EQ(r.status, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(r.out, Bytes{'A'});
  EXPECT_EQ(r.consumed, 2);
}

}  // namespace
