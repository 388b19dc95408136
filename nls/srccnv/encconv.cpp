// The table-driven conversion engine and the converter base classes.
#include "encconv.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <typeinfo>

#include "ucs2bytes.h"

namespace {

// Converts text between byte charsets and UCS-2, either through slots of range-coded mapping
// tables paired with shift tables, or through flat row tables in the double-byte classes. Towards
// Unicode, the slot route has uScan gather bytes into a code and uMapCode turn the code into a
// unit; the other way uMapCode runs first and uGenerate writes the bytes. A conversion stops
// before a character it cannot complete or fit and reports the bytes written and consumed, so the
// caller passes the remainder again. Finish takes the last piece and settles an incomplete tail.
// The byte and unit caches are derived from the loaded slots, so loading or unloading tables drops
// them first.
constexpr const char* kUCS2Name = "ISO-10646-UCS-2";

// The formats are nibbles packed four to a 16-bit word, lowest first, starting at offset table[1].
// Cell 6, for example, is in word 1, shifted down by 8 bits.
inline std::uint16_t CellFormat(const uTable* table, std::uint16_t i) {
  const uTable* formats = table + table[1];
  return static_cast<std::uint16_t>((formats[i / 4] >> ((i % 4) * 4)) & 0x0F);
}

using nlsucs2::GetUnit;
using nlsucs2::PutUnit;

// The first class-2 cell whose first-byte range holds the byte.
const uShiftCell* ScanCell(const uShiftTable* shift, unsigned char byte) {
  // The count comes from table data, so it is capped at uShiftCellMax before it bounds the walk.
  const int n = shift->cellCount < uShiftCellMax ? shift->cellCount : uShiftCellMax;
  for (int i = 0; i < n; ++i) {
    const uShiftCell& c = shift->cells[i];
    if (byte >= c.firstMin && byte <= c.firstMax) return &c;
  }
  return nullptr;
}

// The first class-2 cell whose code range holds the code, byte by byte.
const uShiftCell* GenerateCell(const uShiftTable* shift, std::uint16_t code) {
  const unsigned high = code >> 8;
  const unsigned low = code & 0xFF;
  const int n = shift->cellCount < uShiftCellMax ? shift->cellCount : uShiftCellMax;
  for (int i = 0; i < n; ++i) {
    const uShiftCell& c = shift->cells[i];
    // Each byte is tested against its own range, so a cell covers a rectangle of codes and not an
    // interval. With high bytes 0x81-0x9F and low bytes 0x40-0x7E, code 0x8230 lies between 0x8140
    // and 0x9F7E but does not match.
    if (low >= c.minLow && low <= c.maxLow && high >= c.minHigh && high <= c.maxHigh) return &c;
  }
  return nullptr;
}

// Bytes a cell needs: its own length, and never less than its sub-class
// reads or writes.
std::int32_t CellLength(const uShiftCell& c) {
  const std::int32_t sub = uSubClassLength(c.subClass);
  return c.length > sub ? c.length : sub;
}

// Whether a scan failed only because the sequence is cut by the end of the
// input: more bytes could still complete it.
bool ScanNeedsMoreInput(const uShiftTable* shift, const unsigned char* in, std::int32_t remaining) {
  // Repeats the length and prefix tests of uScan, which reports only that it failed. True makes
  // ConvertToUnicode keep the bytes for the next call; false lets it give up on the first byte, so
  // a sequence that more input cannot complete must not answer true here.
  if (shift == nullptr || remaining <= 0) return false;
  switch (shift->shiftClass) {
    case 1:
    case 3: return remaining < 2;
    case 2: {
      const uShiftCell* c = ScanCell(shift, in[0]);
      // A sub-class of length 0 is one the scanner does not know. More input cannot help it, so it
      // does not count as cut.
      return c != nullptr && uSubClassLength(c->subClass) > 0 && remaining < CellLength(*c);
    }
    case 4: return in[0] == 0x8F && remaining < 3;
    // With 0x8E alone the second byte is still open, so the answer is to wait. With two or three
    // bytes at hand the second must already be 0xA2, or the sequence has failed for good.
    case 5: return in[0] == 0x8E && remaining < 4 && (remaining < 2 || in[1] == 0xA2);
    default: return false;
  }
}

void EmptyTableSet(uTableSet* set) {
  for (uTableSlot& s : set->slots) {
    s.table = nullptr;
    s.shift = nullptr;
    s.tableId = 0;
    // A minimum of 0xFF with a maximum of 0 is an empty range: no byte value satisfies both
    // bounds, so an unused slot cannot claim a lead byte.
    s.firstMin = 0xFF;
    s.firstMax = 0;
  }
}

bool BadBuffers(const unsigned char* dst, const std::int32_t* written, const unsigned char* src,
                const std::int32_t* consumed) {
  return dst == nullptr || written == nullptr || src == nullptr || consumed == nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine functions

TQ_EXPORT bool uHit(std::uint16_t format, std::uint16_t code, const std::uint16_t* cell) {
  // Both ends of a range are inclusive. A cell of unknown format hits nothing, so the search in
  // uMapCode passes over it.
  switch (format) {
    case uFormatShiftedRange:
    case uFormatIndexedRange: return cell[0] <= code && code <= cell[1];
    case uFormatSingleCode: return code == cell[0];
    default: return false;
  }
}

// Does not check the range itself, so uHit must have accepted the code for this cell first;
// otherwise the subtraction from cell[0] can lead to an unrelated value or index.
TQ_EXPORT std::uint16_t uMap(std::uint16_t format, std::uint16_t code, const uTable* table,
                             const std::uint16_t* cell) {
  switch (format) {
    // The third word is the result for the first code of the range. A cell of 0x30, 0x39, 0xFF10
    // maps 0x35 to 0xFF15.
    case uFormatShiftedRange: return static_cast<std::uint16_t>(code - cell[0] + cell[2]);
    // Here the third word is an offset into the value list that starts at table[3]. For a cell of
    // 0xB0, 0xBF, 16, code 0xB3 reads entry 19 of that list.
    case uFormatIndexedRange: return table[table[3] + cell[2] + (code - cell[0])];
    case uFormatSingleCode: return cell[2];
    default: return 0xFFFD;
  }
}

// Returns 1 for a mapped code, 0 when a cell covers the code but gives U+FFFD, and -1 when no cell
// covers it or there is no table. The converters test for a result above 0, so the last two count
// alike as unmapped. The result is set to U+FFFD up front and holds that value on both failures.
TQ_EXPORT int uMapCode(const uTable* table, std::uint16_t code, std::uint16_t* result) {
  *result = 0xFFFD;
  if (table == nullptr) return -1;
  const std::uint16_t n = table[0];
  const std::uint16_t* cells = table + table[2];
  // Cells are three words each and are searched in order. The first hit decides, even if it yields
  // U+FFFD, so where ranges overlap the order of the cells matters.
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::uint16_t format = CellFormat(table, i);
    const std::uint16_t* cell = cells + 3 * i;
    if (uHit(format, code, cell)) {
      *result = uMap(format, code, table, cell);
      return *result == 0xFFFD ? 0 : 1;
    }
  }
  return -1;
}

// The length 0 marks an unknown sub-class. uScan and uGenerate test for it before they call the
// sub-scanner or sub-generator.
TQ_EXPORT std::int32_t uSubClassLength(std::uint8_t subClass) {
  switch (subClass) {
    case 0: return 1;
    case 1:
    case 2:
    case 3:
    case 4: return 2;
    case 5: return 3;
    default: return 0;
  }
}

// Reads up to three bytes without knowing how many there are; uScan checks the cell's length
// against the remaining input beforehand.
TQ_EXPORT bool uSubScanner(std::uint8_t subClass, const unsigned char* in, std::uint16_t* code) {
  switch (subClass) {
    case 0: *code = in[0]; return true;
    case 1: *code = static_cast<std::uint16_t>(in[0] * 256 + in[1]); return true;
    // Clearing the top bit of both bytes turns the 8-bit form into the 7-bit code the mapping
    // table is searched with: 0xB0 0xA1 becomes 0x3021.
    case 2: *code = static_cast<std::uint16_t>((in[0] * 256 + in[1]) & 0x7F7F); return true;
    // The first byte is dropped from the code, having served only to select the cell. The
    // generator puts 0x8E back in its place.
    case 3: *code = in[1]; return true;
    // The two-byte UTF-8 layout: 0xC3 0xA9 gives 3 * 64 + 0x29 = 0xE9. The marker bits are masked
    // off, not verified; sub-class 5 does the same for three bytes.
    case 4: *code = static_cast<std::uint16_t>((in[0] & 0x1F) * 64 + (in[1] & 0x3F)); return true;
    case 5:
      *code = static_cast<std::uint16_t>((in[0] & 0x0F) * 4096 + (in[1] & 0x3F) * 64 + (in[2] & 0x3F));
      return true;
    default: return false;
  }
}

// The inverse of uSubScanner. It writes up to three bytes with no room check of its own, so the
// caller must have compared the room with CellLength.
TQ_EXPORT bool uSubGenerator(std::uint8_t subClass, std::uint16_t code, unsigned char* out) {
  const auto high = static_cast<unsigned char>(code >> 8);
  const auto low = static_cast<unsigned char>(code & 0xFF);
  switch (subClass) {
    case 0: out[0] = low; return true;
    case 1:
      out[0] = high;
      out[1] = low;
      return true;
    case 2:
      out[0] = high | 0x80;
      out[1] = low | 0x80;
      return true;
    case 3:
      out[0] = 0x8E;
      out[1] = low;
      return true;
    case 4:
      out[0] = static_cast<unsigned char>(0xC0 | ((code / 64) & 0x1F));
      out[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      return true;
    case 5:
      // Code 0x4E2D splits into 4, 0x38 and 0x2D and is written as 0xE4 0xB8 0xAD. The top part of
      // a 16-bit code is at most 15, so it needs no mask.
      out[0] = static_cast<unsigned char>(0xE0 | (code / 4096));
      out[1] = static_cast<unsigned char>(0x80 | ((code / 64) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      return true;
    default: return false;
  }
}

// Reads one sequence at the input and gives its code and byte length. False covers too little
// input, a wrong prefix and an unknown class alike; ScanNeedsMoreInput tells the first case from
// the others.
TQ_EXPORT bool uScan(const uShiftTable* shift, std::int32_t /*state*/, const unsigned char* in,
                     std::uint16_t* code, std::int32_t remaining, std::int32_t* length) {
  if (shift == nullptr || in == nullptr || remaining < 1) return false;
  switch (shift->shiftClass) {
    case 0:
      *length = 1;
      *code = in[0];
      return true;
    case 1:
      if (remaining < 2) return false;
      *length = 2;
      *code = static_cast<std::uint16_t>(in[0] * 256 + in[1]);
      return true;
    case 2: {
      const uShiftCell* c = ScanCell(shift, in[0]);
      // The test uses the larger of the cell's own length and what the sub-class reads, so the
      // read stays inside the input even if the two differ. The length reported is the cell's own.
      if (c == nullptr || uSubClassLength(c->subClass) == 0 || remaining < CellLength(*c)) return false;
      *length = c->length;
      return uSubScanner(c->subClass, in, code);
    }
    case 3:
      if (remaining < 2) return false;
      *length = 2;
      *code = static_cast<std::uint16_t>((in[0] * 256 + in[1]) & 0x7F7F);
      return true;
    case 4:
      if (remaining < 3 || in[0] != 0x8F) return false;
      *length = 3;
      *code = static_cast<std::uint16_t>((in[1] * 256 + in[2]) & 0x7F7F);
      return true;
    case 5:
      // The two prefix bytes are checked and then left out of the code: 0x8E 0xA2 0xA1 0xA1 gives
      // 0x2121 with length 4.
      if (remaining < 4 || in[0] != 0x8E || in[1] != 0xA2) return false;
      *length = 4;
      *code = static_cast<std::uint16_t>((in[2] * 256 + in[3]) & 0x7F7F);
      return true;
    default: return false;
  }
}

// Writes one code as bytes, the inverse of uScan. False means either too little room or a code the
// shift table cannot express, and ConvertFromUnicode tells these apart by a second try into a
// larger buffer. The room passed in must already leave out the terminator.
TQ_EXPORT bool uGenerate(const uShiftTable* shift, std::int32_t /*state*/, std::uint16_t code, unsigned char* out,
                         std::int32_t room, std::int32_t* length) {
  if (shift == nullptr || out == nullptr) return false;
  const auto high = static_cast<unsigned char>(code >> 8);
  const auto low = static_cast<unsigned char>(code & 0xFF);
  switch (shift->shiftClass) {
    case 0:
      if (room < 1) return false;
      out[0] = low;
      *length = 1;
      return true;
    case 1:
      if (room < 2) return false;
      out[0] = high;
      out[1] = low;
      *length = 2;
      return true;
    case 2: {
      const uShiftCell* c = GenerateCell(shift, code);
      if (c == nullptr || uSubClassLength(c->subClass) == 0 || room < CellLength(*c)) return false;
      *length = c->length;
      return uSubGenerator(c->subClass, code, out);
    }
    case 3:
      if (room < 2) return false;
      // Setting the top bits undoes the 0x7F7F mask of the scan, so 0x3021 is written as 0xB0
      // 0xA1.
      out[0] = high | 0x80;
      out[1] = low | 0x80;
      *length = 2;
      return true;
    case 4:
      if (room < 3) return false;
      out[0] = 0x8F;
      out[1] = high | 0x80;
      out[2] = low | 0x80;
      *length = 3;
      return true;
    case 5:
      if (room < 4) return false;
      out[0] = 0x8E;
      out[1] = 0xA2;
      out[2] = high | 0x80;
      out[3] = low | 0x80;
      *length = 4;
      return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// TEncodingConverter

TEncodingConverter::TEncodingConverter(const char* fromName, const char* toName, const UnicodeTableSet* tableSet,
                                       const UnicodeTableList* fromUnicodeList,
                                       const UnicodeTableList* toUnicodeList, std::uint16_t charsetId,
                                       std::uint16_t sizeFactor, const resourceMapTable* resourceMap,
                                       std::int32_t moduleRef, std::uint8_t direction)
    : fTableSet(tableSet),
      fFromUnicodeList(fromUnicodeList),
      fToUnicodeList(toUnicodeList),
      fCharsetId(charsetId),
      fFromName(fromName),
      fToName(toName),
      fModuleRef(moduleRef),
      fResourceMap(resourceMap),
      fSizeFactor(sizeFactor),
      fDirection(direction),
      fTableCount(0),
      fStatus(NLS_SUCCESS) {
  // Both sets are emptied here because loading clears only the set of its own direction; the other
  // would keep indeterminate pointers.
  EmptyTableSet(&fToUnicodeTables);
  EmptyTableSet(&fFromUnicodeTables);
  // Without a resource map nothing is loaded and the status stays at success. The double-byte
  // classes below rely on this, as they pass null and use their own row tables.
  if (fResourceMap != nullptr) fStatus = LoadUCS2TableSet(charsetId, tableSet, direction);
}

TEncodingConverter::~TEncodingConverter() { DropCaches(); }

// Frees everything computed from the tables and sets the pointers to null, so the next conversion
// builds it again. It must run whenever a table set changes, or old mappings would still be used.
void TEncodingConverter::DropCaches() {
  delete[] fByteUnits;
  fByteUnits = nullptr;
  // -1 means not yet asked. The answer of ReadsBytesAlone depends on the byte units, so it is
  // dropped with them.
  fBytesAlone = -1;
  if (fUnitBytes != nullptr)
    for (int i = 0; i < 256; ++i) delete[] fUnitBytes[i];
  delete[] fUnitBytes;
  fUnitBytes = nullptr;
}

// True when slot 0 alone has a table and its shift class is the one-byte class. Then the result
// depends on a single byte or unit with no context, which is what makes it possible to cache it.
bool TEncodingConverter::SingleByteFastPath(const uTableSet& set) const {
  const uTableSlot& first = set.slots[0];
  if (first.table == nullptr || first.shift == nullptr || first.shift->shiftClass != 0) return false;
  for (int i = 1; i < uTableSetMaxSlots; ++i)
    if (set.slots[i].table != nullptr) return false;
  return true;
}

void TEncodingConverter::Reset() {}

// The object must come from new and must not be touched after this call.
void TEncodingConverter::ReleaseEncodingConverter() { delete this; }

std::int32_t TEncodingConverter::GetStatus() { return fStatus; }

std::int32_t TEncodingConverter::TargetBufferSize(const unsigned char* /*src*/, std::int32_t srcLen,
                                                  std::int32_t* size) {
  if (size == nullptr || srcLen < 0) return NLS_PARAM_ERROR;
  // Computed in 64 bits so that a product beyond the 32-bit range is seen and refused instead of
  // wrapping. The 2 is for the terminator: 10 bytes with a factor of 2 give 22.
  const std::int64_t n = static_cast<std::int64_t>(srcLen) * fSizeFactor + 2;
  if (n > INT32_MAX) {
    *size = 0;
    return NLS_PARAM_ERROR;
  }
  *size = static_cast<std::int32_t>(n);
  return NLS_SUCCESS;
}

std::int32_t TEncodingConverter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                         const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed) {
  if (fDirection == kToUnicode) return ConvertToUnicode(dst, written, dstLen, src, srcLen, consumed);
  if (fDirection == kFromUnicode) return ConvertFromUnicode(dst, written, dstLen, src, srcLen, consumed);
  return NLS_PARAM_ERROR;
}

// Converts the last piece of a text and then settles what Convert left over. A decoder asks
// EndOfText what the tail stands for; an encoder replaces half a unit or a lone high surrogate
// with U+FFFD. If the replacement does not fit, the tail stays unconsumed and the truncated status
// tells the caller to come again with more room.
std::int32_t TEncodingConverter::Finish(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                        const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed) {
  if (dst == nullptr || written == nullptr || consumed == nullptr || dstLen < fFinishMinOutput || srcLen < 0 ||
      (src == nullptr && srcLen > 0))
    return NLS_PARAM_ERROR;
  *written = 0;
  *consumed = 0;
  std::int32_t s = NLS_SUCCESS;
  if (srcLen > 0) {
    // Raised for this one call only, so later calls of Convert do not take their input for the end
    // of a text.
    fEndOfText = true;
    s = Convert(dst, written, dstLen, src, srcLen, consumed);
    fEndOfText = false;
    if (s == NLS_PARAM_ERROR || *consumed < 0) return s;
  } else {
    // Convert is not run on empty input, so the terminator is written here, cut to one byte if the
    // buffer has only one.
    std::memset(dst, 0, static_cast<size_t>(dstLen < 2 ? dstLen : 2));
  }
  const std::int32_t rest = srcLen - *consumed;
  const std::int32_t room = dstLen - *written;
  if (fToName != nullptr && std::strcmp(fToName, kUCS2Name) == 0) {
    TTextEnd end;
    if (!EndOfText(src != nullptr ? src + *consumed : nullptr, rest, s, &end)) return s;
    if (end.unit >= 0) {
      // Four bytes are the unit and its two-byte terminator. Returning before the consumed count
      // moves lets the caller try the same tail again.
      if (room < 4) return NLS_RESULT_TRUNCATED;
      PutUnit(dst + *written, static_cast<std::uint16_t>(end.unit));
      *written += 2;
      dst[*written] = dst[*written + 1] = 0;
    }
    *consumed = srcLen;
    // Comes after the unit is written: a return for lack of room above must leave the state as it
    // was for the retry.
    if (end.reset) Reset();
    return end.status;
  }
  if (rest <= 0 || fFromName == nullptr || std::strcmp(fFromName, kUCS2Name) != 0) return s;
  // From UCS-2 what the end can cut is a unit (a lone byte) or a pair (a
  // high surrogate, with a byte of its partner at most); more left over is
  // output that did not fit.
  const bool highSurrogate = rest >= 2 && src[*consumed] >= 0xD8 && src[*consumed] <= 0xDB;
  // A rest of one byte is half a unit, and a rest of 2 or 3 counts as cut only behind a high
  // surrogate, as in D8 3D DE. An ordinary unit left over merely lacked room, so the status of
  // Convert stands.
  if (rest > 3 || (rest > 1 && !highSurrogate)) return s;
  static const unsigned char kSubstitution[2] = {0xFF, 0xFD};
  std::int32_t w = 0;
  std::int32_t c = 0;
  // U+FFFD goes through the converter's own Convert, so it comes out in the target charset and in
  // the converter's current state. It starts on top of the terminator written before.
  const std::int32_t s2 = Convert(dst + *written, &w, room, kSubstitution, 2, &c);
  if (s2 != NLS_SUCCESS || c != 2) {
    // No room: what is held stays; the output ends with its terminator.
    if (room > 0) dst[*written] = 0;
    return NLS_RESULT_TRUNCATED;
  }
  *written += w;
  *consumed = srcLen;
  // A unit without its partner is text, written as every unit is;
  // a lone byte is half a unit.
  return rest == 2 ? NLS_SUCCESS : NLS_INVALID_INPUT;
}

bool TEncodingConverter::EndOfText(const unsigned char* /*rest*/, std::int32_t restLen, std::int32_t status,
                                   TTextEnd* /*end*/) const {
  // Only a sequence the input ends inside stops a decoder with -1304; the
  // rest is that one sequence, and one U+FFFD stands for it, as for a
  // sequence cut in the middle of the text.
  return restLen > 0 && status == NLS_INPUT_ENDS_IN_SEQUENCE;
}

std::int32_t TEncodingConverter::HeldBytes() const { return 0; }

// The list ends at an entry with id 0, so 0 cannot serve as the id of a table.
const uTable* TEncodingConverter::FindUTable(std::uint16_t tableId, const UnicodeTableList* list) {
  if (list == nullptr) return nullptr;
  for (; list->tableId != 0; ++list)
    if (list->tableId == tableId) return list->table;
  return nullptr;
}

const uTable* TEncodingConverter::LoadFromUCS2Table(std::uint16_t tableId) {
  return FindUTable(tableId, fFromUnicodeList);
}

const uTable* TEncodingConverter::LoadToUCS2Table(std::uint16_t tableId) {
  return FindUTable(tableId, fToUnicodeList);
}

// Tables are static: nothing to free.
void TEncodingConverter::UnloadFromUCS2Table(const uTable*) {}
void TEncodingConverter::UnloadToUCS2Table(const uTable*) {}

void TEncodingConverter::UnloadUCS2TableSet(uTableSet* loaded) {
  if (loaded == nullptr) return;
  // The caches go first because they hold results of the tables about to be dropped.
  DropCaches();
  for (uTableSlot& s : loaded->slots) {
    if (s.table == nullptr) continue;
    // The address of the set tells the direction; a set other than the from-Unicode one is handled
    // as a to-Unicode set.
    if (loaded == &fFromUnicodeTables)
      UnloadFromUCS2Table(s.table);
    else
      UnloadToUCS2Table(s.table);
  }
  EmptyTableSet(loaded);
}

// Fills the slots of one direction in the order of the entries, which is also the order in which
// the converters try them. An entry with id 0 ends the set early.
std::int32_t TEncodingConverter::LoadUCS2TableSet(std::uint16_t /*charsetId*/, const UnicodeTableSet* tableSet,
                                                  std::uint8_t direction) {
  uTableSet* target = direction == kFromUnicode ? &fFromUnicodeTables : &fToUnicodeTables;
  DropCaches();
  EmptyTableSet(target);
  fTableCount = 0;
  if (tableSet == nullptr) {
    fStatus = NLS_TABLE_NOT_FOUND;
    return fStatus;
  }
  int filled = 0;
  for (int i = 0; i < uTableSetMaxSlots; ++i) {
    const UnicodeTableSetEntry& e = tableSet->entries[i];
    if (e.tableId == 0) break;
    uTableSlot& slot = target->slots[i];
    slot.tableId = e.tableId;
    slot.firstMin = e.firstMin;
    slot.firstMax = e.firstMax;
    const uTable* table = direction == kFromUnicode ? LoadFromUCS2Table(e.tableId) : LoadToUCS2Table(e.tableId);
    // The slots before this one stay loaded and are counted, so if the third table is missing the
    // count is 2. The failing slot keeps its id and range, but its null table makes the converters
    // skip it.
    if (table == nullptr) {
      fTableCount = filled;
      fStatus = NLS_TABLE_NOT_FOUND;
      return fStatus;
    }
    slot.table = table;
    // The remainder of the id by 64 selects the shift table, so the id fixes how bytes are scanned
    // as well as which mapping is used. Id 130 takes entry 2.
    slot.shift = strShiftTable[e.tableId % 64];
    ++filled;
  }
  fTableCount = filled;
  fStatus = NLS_SUCCESS;
  return fStatus;
}

void TEncodingConverter::BuildByteUnits() {
  if (fByteUnits != nullptr || !SingleByteFastPath(fToUnicodeTables)) return;
  // What the general loop of ConvertToUnicode gives for each byte alone.
  fByteUnits = new (std::nothrow) std::uint16_t[256];
  // Running out of memory is not an error here: ConvertToUnicode finds no cache and uses its
  // general loop, with the same results.
  if (fByteUnits == nullptr) return;
  const uTableSlot& slot = fToUnicodeTables.slots[0];
  for (int b = 0; b < 256; ++b) {
    std::uint16_t unit = 0xFFFD;
    // Bytes below 0x20 stand for themselves without a table lookup, as in the general loop. The
    // two must agree, or the output would depend on whether the cache could be built.
    if (b < 0x20)
      unit = static_cast<std::uint16_t>(b);
    else if (b >= slot.firstMin && b <= slot.firstMax &&
             uMapCode(slot.table, static_cast<std::uint16_t>(b), &unit) <= 0)
      unit = 0xFFFD;
    fByteUnits[b] = unit;
  }
}

// Tells whether each byte can be converted on its own, whatever its neighbours are. The answer is
// kept until the caches are dropped.
bool TEncodingConverter::ReadsBytesAlone() {
  if (fBytesAlone >= 0) return fBytesAlone != 0;
  // A class of its own may convert in its own way.
  if (fDirection != kToUnicode || typeid(*this) != typeid(TEncodingConverter)) {
    fBytesAlone = 0;
    return false;
  }
  BuildByteUnits();
  if (fByteUnits == nullptr) return false;  // asked again next time
  bool alone = true;
  // A byte that maps to a surrogate gives only half a character and needs its neighbour, so a
  // single such entry makes the answer false.
  for (int b = 0; b < 256; ++b)
    if (fByteUnits[b] >= 0xD800 && fByteUnits[b] <= 0xDFFF) alone = false;
  fBytesAlone = alone ? 1 : 0;
  return alone;
}

std::int32_t TEncodingConverter::ConvertToUnicode(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                                  const unsigned char* src, std::int32_t srcLen,
                                                  std::int32_t* consumed) {
  // The output always has room for the two-byte terminator.
  if (BadBuffers(dst, written, src, consumed) || dstLen < 2 || srcLen <= 0) return NLS_PARAM_ERROR;
  std::int32_t in = 0;
  std::int32_t out = 0;
  BuildByteUnits();
  if (fByteUnits != nullptr) {
    // Four free bytes are one unit and the terminator, so a buffer of 6 takes two units. A zero
    // byte in the input stops the loop unconsumed and leads to the truncated status below.
    while (dstLen - out >= 4 && in < srcLen && src[in] != 0) {
      PutUnit(dst + out, fByteUnits[src[in]]);
      out += 2;
      ++in;
    }
    dst[out] = 0;
    dst[out + 1] = 0;
    *written = out;
    *consumed = in;
    return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
  }
  // A unit is written only while room for it and the terminator remains;
  // a zero byte ends the conversion there.
  while (dstLen - out >= 4 && in < srcLen && src[in] != 0) {
    const unsigned char b = src[in];
    // These defaults serve a byte that no slot can map: it gives U+FFFD and is consumed alone, so
    // the byte after it is read afresh.
    std::uint16_t unit = 0xFFFD;
    std::int32_t length = 1;
    if (b < 0x20) {
      unit = b;
    } else {
      bool found = false;
      bool cut = false;
      // A scan that succeeds with an unmapped code does not end the search, so several slots can
      // share a lead byte and the first that maps the code wins.
      for (const uTableSlot& slot : fToUnicodeTables.slots) {
        if (slot.table == nullptr || b < slot.firstMin || b > slot.firstMax) continue;
        std::uint16_t code = 0;
        std::int32_t scanned = 0;
        if (uScan(slot.shift, 0, src + in, &code, srcLen - in, &scanned)) {
          std::uint16_t result = 0;
          if (uMapCode(slot.table, code, &result) > 0) {
            unit = result;
            length = scanned;
            found = true;
            break;
          }
        } else if (ScanNeedsMoreInput(slot.shift, src + in, srcLen - in)) {
          // Only noted here, since a later slot may still map the bytes at hand. The cut counts if
          // none does.
          cut = true;
        }
      }
      // A sequence cut by the end of the input stays for the next call.
      if (!found && cut) break;
    }
    PutUnit(dst + out, unit);
    out += 2;
    in += length;
  }
  dst[out] = 0;
  dst[out + 1] = 0;
  *written = out;
  *consumed = in;
  // Lack of room, a zero byte and a sequence cut by the end of the input all end with this same
  // truncated status; the consumed count shows where the conversion stopped.
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

std::int32_t TEncodingConverter::ConvertFromUnicode(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                                    const unsigned char* src, std::int32_t srcLen,
                                                    std::int32_t* consumed) {
  // The output always has room for the terminator.
  if (dst == nullptr || written == nullptr || consumed == nullptr || dstLen < 1 || srcLen < 0 ||
      (src == nullptr && srcLen > 0))
    return NLS_PARAM_ERROR;
  // There is no whole unit here. A lone byte is left unconsumed and reported as truncated, while
  // empty input is a success with just the terminator written.
  if (srcLen < 2) {
    *written = 0;
    *consumed = 0;
    dst[0] = 0;
    return srcLen == 0 ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
  }
  std::int32_t in = 0;
  std::int32_t out = 0;
  if (fUnitBytes == nullptr && SingleByteFastPath(fFromUnicodeTables)) {
    // The trailing parentheses set all 256 row pointers to null, which is how the loop recognizes
    // a row not built yet. If the allocation fails, the general loop below does the work.
    fUnitBytes = new (std::nothrow) unsigned char*[256]();
  }
  if (fUnitBytes != nullptr) {
    const uTableSlot& slot = fFromUnicodeTables.slots[0];
    while (srcLen - in >= 2 && dstLen - out > 1) {
      const std::uint16_t unit = GetUnit(src + in);
      // A reference, so that a row allocated below is stored in the cache. Rows are built on first
      // use, one for each high byte: 0x0041 and 0x00E9 share row 0.
      unsigned char*& row = fUnitBytes[unit >> 8];
      if (row == nullptr) {
        // What the loop below gives for each unit of the row: one byte.
        row = new (std::nothrow) unsigned char[256];
        // Stops with the unit unconsumed. The call then reports truncated with whatever was
        // converted so far.
        if (row == nullptr) break;
        for (int low = 0; low < 256; ++low) {
          const auto u = static_cast<std::uint16_t>((unit & 0xFF00) | low);
          std::uint16_t code = 0;
          // The table comes first. An unmapped unit up to 0x20 then stands for itself, and any
          // other becomes '?'.
          row[low] = uMapCode(slot.table, u, &code) > 0 ? static_cast<unsigned char>(code & 0xFF)
                     : u <= 0x20                        ? static_cast<unsigned char>(u)
                                                        : static_cast<unsigned char>('?');
        }
      }
      dst[out++] = row[unit & 0xFF];
      in += 2;
    }
    dst[out] = 0;
    *written = out;
    *consumed = in;
    return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
  }
  while (srcLen - in >= 2 && dstLen - out > 1) {
    const std::uint16_t unit = GetUnit(src + in);
    const uTableSlot* hit = nullptr;
    std::uint16_t code = 0;
    for (const uTableSlot& slot : fFromUnicodeTables.slots) {
      if (slot.table != nullptr && uMapCode(slot.table, unit, &code) > 0) {
        hit = &slot;
        break;
      }
    }
    if (hit == nullptr) {
      dst[out++] = unit <= 0x20 ? static_cast<unsigned char>(unit) : '?';
    } else {
      std::int32_t length = 0;
      // One byte is held back from the room so that the terminator below still fits after the
      // longest sequence accepted.
      if (uGenerate(hit->shift, 0, code, dst + out, dstLen - out - 1, &length)) {
        out += length;
      } else {
        // A code that only lacks room stays for the next call; one that the
        // shift table cannot generate at all becomes '?'.
        unsigned char scratch[8];
        std::int32_t needed = 0;
        // If the code can be generated with eight bytes of room, only space was missing and the
        // unit stays unconsumed. A two-byte code with one free byte before the terminator ends the
        // loop this way.
        if (uGenerate(hit->shift, 0, code, scratch, sizeof scratch, &needed)) break;
        dst[out++] = '?';
      }
    }
    in += 2;
  }
  dst[out] = 0;
  *written = out;
  *consumed = in;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// ---------------------------------------------------------------------------
// Double-byte converters

TDoubleByteToUnicodeEncodingConverter::TDoubleByteToUnicodeEncodingConverter(const char* fromName,
                                                                             const char* toName)
    : TEncodingConverter(fromName, toName, nullptr, nullptr, nullptr, 0, 2, nullptr, 0, kToUnicode) {}

std::int32_t TDoubleByteToUnicodeEncodingConverter::TargetBufferSize(const unsigned char* src, std::int32_t srcLen,
                                                                     std::int32_t* size) {
  return TEncodingConverter::TargetBufferSize(src, srcLen, size);
}

// Decodes through two flat tables: the row table says for each first byte whether it is a single
// byte (row below 1) or the lead of a pair, and which mapping row the trail then indexes. It keeps
// nothing between calls, so a lead without its trail is left for the caller to pass again.
std::int32_t TDoubleByteToUnicodeEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                            std::int32_t dstLen, const unsigned char* src,
                                                            std::int32_t srcLen, std::int32_t* consumed) {
  if (BadBuffers(dst, written, src, consumed) || dstLen < 2 || srcLen <= 0) return NLS_PARAM_ERROR;
  if (fMapping == nullptr || fRowTable == nullptr) return NLS_TABLE_NOT_FOUND;
  std::int32_t in = 0;
  std::int32_t out = 0;
  std::int32_t status = NLS_SUCCESS;
  for (;;) {
    // The end of input is tested before the room, so output that exactly fills the buffer is
    // reported as success and not as truncated.
    if (in >= srcLen) {
      status = NLS_SUCCESS;
      break;
    }
    if (dstLen - out < 4) {
      status = NLS_RESULT_TRUNCATED;
      break;
    }
    const unsigned char b = src[in];
    const std::int16_t row = fRowTable[b];
    std::uint16_t unit;
    if (row < 1) {
      unit = fMapping[b];
      in += 1;
    } else {
      if (in + 1 >= srcLen) {
        // The lead stays unconsumed under its own status. At the end of a text, the base EndOfText
        // recognizes that status and lets Finish take the tail.
        status = NLS_INPUT_ENDS_IN_SEQUENCE;
        break;
      }
      const unsigned char trail = src[in + 1];
      // Row 3 with trail 0x41 reads entry 3 * 256 + 65 = 833. If that pair has no character and
      // the set uses no such ASCII trail, only the lead is consumed; a line feed after a stray
      // lead therefore survives.
      unit = fMapping[row * 256 + trail];
      // An ASCII byte that cannot be the trail is read again as itself.
      in += unit == 0xFFFD && trail < 0x80 && !IsAsciiTrail(trail) ? 1 : 2;
    }
    PutUnit(dst + out, unit);
    out += 2;
  }
  dst[out] = 0;
  dst[out + 1] = 0;
  *written = out;
  *consumed = in;
  // GetStatus then returns the outcome of the latest conversion. The early error returns above
  // leave the stored status alone.
  fStatus = status;
  return status;
}

// Tells whether some pair of the set has this ASCII byte as its trail. The first call scans every
// lead row and keeps the answer as 128 bits in two words, so 0x41 is bit 1 of word 1. The answer
// stays tied to the tables in place at that time.
bool TDoubleByteToUnicodeEncodingConverter::IsAsciiTrail(unsigned char b) {
  if (!fAsciiTrailKnown) {
    // Nothing is remembered in this case, so a later call with tables in place can still build the
    // bits.
    if (fMapping == nullptr || fRowTable == nullptr) return false;
    for (int lead = 0; lead < 256; ++lead) {
      const std::int16_t row = fRowTable[lead];
      if (row < 1) continue;
      for (int t = 0; t < 0x80; ++t)
        if (fMapping[row * 256 + t] != 0xFFFD) fAsciiTrail[t >> 6] |= std::uint64_t{1} << (t & 63);
    }
    fAsciiTrailKnown = true;
  }
  // The range test comes first because the two words cover only 0x00-0x7F; a larger byte would
  // index past them.
  return b < 0x80 && ((fAsciiTrail[b >> 6] >> (b & 63)) & 1) != 0;
}

TUnicodeToDoubleByteEncodingConverter::TUnicodeToDoubleByteEncodingConverter(const char* fromName,
                                                                             const char* toName)
    : TEncodingConverter(fromName, toName, nullptr, nullptr, nullptr, 0, 2, nullptr, 0, kToUnicode) {}

std::int32_t TUnicodeToDoubleByteEncodingConverter::TargetBufferSize(const unsigned char* src, std::int32_t srcLen,
                                                                     std::int32_t* size) {
  return TEncodingConverter::TargetBufferSize(src, srcLen, size);
}

// Encodes each unit by its high byte, which picks a row, and its low byte, which picks the code in
// it. Codes below 0x100 become one byte and all others two, high byte first.
std::int32_t TUnicodeToDoubleByteEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                            std::int32_t dstLen, const unsigned char* src,
                                                            std::int32_t srcLen, std::int32_t* consumed) {
  if (BadBuffers(dst, written, src, consumed) || dstLen < 1 || srcLen <= 0) return NLS_PARAM_ERROR;
  if (fMapping == nullptr || fRowTable == nullptr) return NLS_TABLE_NOT_FOUND;
  std::int32_t in = 0;
  std::int32_t out = 0;
  std::int32_t status = NLS_SUCCESS;
  for (;;) {
    if (srcLen - in < 2) {
      // A lone trailing byte is not a unit: it stays unconsumed.
      status = in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
      break;
    }
    const std::uint16_t unit = GetUnit(src + in);
    const std::uint16_t row = fRowTable[unit >> 8];
    // For unit 0x4E2D with row 5 the code is entry 5 * 256 + 0x2D = 1325. A high byte marked
    // 0xFFFF has no row to read, so '?' is taken without touching the mapping.
    const std::uint16_t code = row == 0xFFFF ? std::uint16_t{'?'} : fMapping[row * 256 + (unit & 0xFF)];
    // One byte always stays for the terminator.
    const std::int32_t need = code < 0x100 ? 1 : 2;
    // Tested for the whole code before anything is written, so a pair is not split between two
    // calls. A two-byte code needs three free bytes.
    if (dstLen - out < need + 1) {
      status = NLS_RESULT_TRUNCATED;
      break;
    }
    if (need == 2) dst[out++] = static_cast<unsigned char>(code >> 8);
    dst[out++] = static_cast<unsigned char>(code & 0xFF);
    in += 2;
  }
  dst[out] = 0;
  *written = out;
  *consumed = in;
  return status;
}
