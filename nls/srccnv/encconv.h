// The converter protocol and the table-driven conversion engine.
//
// Every converter is an object of a class derived from TEncodingConverter.
// Its UCS-2 side is always a byte stream of 16-bit units, high byte first;
// every length is a byte count and every conversion writes a terminator
// after its output (one zero byte, or one zero unit for UCS-2 output).
//
// Most converters are data: a converter names a table set, and the engine of
// the base class scans input bytes with shift tables and maps codes through
// mapping tables.  Tables are static data in host order, compiled into the
// library that carries them; they are never stored or sent.
#pragma once

#include <cstdint>

#include "nlsstatus.h"
#include "tqtypes.h"

class TEncodingConverter;

// A factory takes no arguments and returns a new converter, or null.
using NLS_ConverterFactory = TEncodingConverter* (*)();

// One row of a converter set's static list; a list ends with a row whose
// factory name is null.
struct NLS_StaticConverterEntry {
  const char* fromName;
  const char* toName;
  const char* factoryName;
  NLS_ConverterFactory factory;
};

// ---------------------------------------------------------------------------
// Table formats

// A mapping table is an array of 16-bit words; a `const uTable*` points at
// word 0:
//   word 0  number of cells n
//   word 1  offset (in words, from word 0) of the format array
//   word 2  offset of the cell array
//   word 3  offset of the mapping array
//   format array: ceil(n / 4) words, the 4-bit format of cell i at bit
//                 (i mod 4) * 4 of word i / 4 (the lowest nibble first)
//   cell array:   n cells of 3 words: first code, last code, destination
//   mapping array: the results of indexed cells
using uTable = std::uint16_t;

// Cell formats.
constexpr std::uint16_t uFormatShiftedRange = 0;  // code - first + destination
constexpr std::uint16_t uFormatIndexedRange = 1;  // mapping[destination + code - first]
constexpr std::uint16_t uFormatSingleCode = 2;    // code == first gives destination

// One shift-table cell: how a sequence of bytes is scanned into a code and
// a code generated back into bytes.
struct uShiftCell {
  std::uint8_t subClass;  // 0-5, see uSubScanner / uSubGenerator
  std::uint8_t length;    // bytes of the sequence
  std::uint8_t firstMin;  // first-byte range, for scanning
  std::uint8_t firstMax;
  std::uint8_t minHigh;  // code range, tested byte-wise, for generating
  std::uint8_t minLow;
  std::uint8_t maxHigh;
  std::uint8_t maxLow;
};

constexpr int uShiftCellMax = 4;

struct uShiftTable {
  std::uint16_t cellCount;
  std::uint16_t shiftClass;  // 0-5
  uShiftCell cells[uShiftCellMax];
};

// The shift tables of the system.
TQ_EXPORT extern const uShiftTable uSingleByteShiftTable;     // class 0
TQ_EXPORT extern const uShiftTable uTwoByteShiftTable;        // class 1
TQ_EXPORT extern const uShiftTable uTwoByteGRShiftTable;      // class 3
TQ_EXPORT extern const uShiftTable uJISX0212InEUCShiftTable;  // class 4
TQ_EXPORT extern const uShiftTable uCNS2InEUCShiftTable;      // class 5
TQ_EXPORT extern const uShiftTable uShiftJISShiftTable;       // class 2
TQ_EXPORT extern const uShiftTable uBig5ShiftTable;           // class 2
TQ_EXPORT extern const uShiftTable uJISX0201InEUCShiftTable;  // class 2
TQ_EXPORT extern const uShiftTable uUTF8ShiftTable;           // class 2

// The shift table of a table slot, by table identifier modulo 64 (null:
// the identifier has none).  npcShiftTable has the same shape and is not
// consulted.
TQ_EXPORT extern const uShiftTable* const strShiftTable[64];
TQ_EXPORT extern const uShiftTable* const npcShiftTable[64];

// A charset's table set: its identifier (that of its first table) and up to
// four tables, each with the first-byte range it serves.  A table
// identifier of 0 ends the list.
struct UnicodeTableSetEntry {
  std::uint16_t tableId;
  std::uint8_t firstMin;
  std::uint8_t firstMax;
};

constexpr int uTableSetMaxSlots = 4;

struct UnicodeTableSet {
  std::uint16_t charsetId;
  UnicodeTableSetEntry entries[uTableSetMaxSlots];
};

// A library's to-Unicode or from-Unicode tables by identifier, ended by
// identifier 0.
struct UnicodeTableList {
  std::uint16_t tableId;
  const uTable* table;
};

// A library's resource map: rows of a table identifier and two name fields,
// ended by identifier 0.  The engine only tests whether a converter has one:
// a converter with a map loads its tables when it is built.
struct resourceMapTable {
  std::uint16_t tableId;
  char name[16];
  char type[16];
};

// The tables of one direction, loaded into up to four slots.
struct uTableSlot {
  const uTable* table;
  const uShiftTable* shift;
  std::uint16_t tableId;
  std::uint8_t firstMin;  // 0xFF for an empty slot
  std::uint8_t firstMax;  // 0 for an empty slot
};

struct uTableSet {
  uTableSlot slots[uTableSetMaxSlots];
};

// ---------------------------------------------------------------------------
// Engine functions

// Whether a cell of the given format holds the code.
TQ_EXPORT bool uHit(std::uint16_t format, std::uint16_t code, const std::uint16_t* cell);
// The result of a cell that holds the code.
TQ_EXPORT std::uint16_t uMap(std::uint16_t format, std::uint16_t code, const uTable* table,
                             const std::uint16_t* cell);
// Maps a code through a table: 1 with the result, 0 when the hit cell gives
// U+FFFD, -1 (and U+FFFD) when no cell holds the code.
TQ_EXPORT int uMapCode(const uTable* table, std::uint16_t code, std::uint16_t* result);

// Scans one sequence from `in` (`remaining` bytes): its code and length.
TQ_EXPORT bool uScan(const uShiftTable* shift, std::int32_t state, const unsigned char* in, std::uint16_t* code,
                     std::int32_t remaining, std::int32_t* length);
// Generates the bytes of a code into `out` (`room` bytes): their length.
TQ_EXPORT bool uGenerate(const uShiftTable* shift, std::int32_t state, std::uint16_t code, unsigned char* out,
                         std::int32_t room, std::int32_t* length);
// The code of a sequence of a shift cell's sub-class; the caller has checked
// that the sub-class's bytes are there (uSubClassLength).
TQ_EXPORT bool uSubScanner(std::uint8_t subClass, const unsigned char* in, std::uint16_t* code);
// The bytes of a code for a sub-class; the caller has checked the room.
TQ_EXPORT bool uSubGenerator(std::uint8_t subClass, std::uint16_t code, unsigned char* out);
// Bytes that a sub-class reads or writes (0 for an unknown sub-class).
TQ_EXPORT std::int32_t uSubClassLength(std::uint8_t subClass);

// ---------------------------------------------------------------------------
// Converters

class TQ_EXPORT TEncodingConverter {
 public:
  static constexpr std::uint8_t kToUnicode = 0;
  static constexpr std::uint8_t kFromUnicode = 1;

  TEncodingConverter(const char* fromName, const char* toName, const UnicodeTableSet* tableSet,
                     const UnicodeTableList* fromUnicodeList, const UnicodeTableList* toUnicodeList,
                     std::uint16_t charsetId, std::uint16_t sizeFactor, const resourceMapTable* resourceMap,
                     std::int32_t moduleRef, std::uint8_t direction);

  // The protocol, in slot order.
  virtual void Reset();
  virtual ~TEncodingConverter();
  virtual void ReleaseEncodingConverter();
  virtual std::int32_t TargetBufferSize(const unsigned char* src, std::int32_t srcLen, std::int32_t* size);
  virtual std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                               const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed);
  virtual std::int32_t GetStatus();
  virtual std::int32_t ConvertToUnicode(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                        const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed);
  virtual std::int32_t ConvertFromUnicode(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                          const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed);
  // After the protocol's slots: the end of the text (a drain of the
  // converter object, the end of a one-shot conversion).  Converts `src`,
  // the bytes an earlier call left unconsumed (none, or a sequence the end
  // cuts, or what did not fit), as Convert does, except that nothing waits
  // for more input: a sequence the end of the text cuts, and whatever the
  // converter's own state still holds of one, is written as the
  // substitution (U+FFFD to UCS-2; from UCS-2 the converter's own writing
  // of a unit without its partner), and the state is left at rest.  The
  // result is Convert's; NLS_INVALID_INPUT when a cut sequence was written
  // as the substitution; NLS_RESULT_TRUNCATED, with what is held kept, when
  // the output has no room for it.  The base reads a cut sequence from
  // Convert's NLS_INPUT_ENDS_IN_SEQUENCE (to UCS-2; a converter whose state
  // holds part of a sequence says more through EndOfText), or from a high
  // surrogate or a lone byte left over (from UCS-2).
  virtual std::int32_t Finish(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                              const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed);
  // Input bytes of a cut sequence that the converter keeps in its own state
  // rather than leaving them unconsumed (an open UTF-7 run, an escape's
  // "u"), which Finish writes: 0 when none.
  virtual std::int32_t HeldBytes() const;

  // Loads the tables of a charset for one direction into that direction's
  // slots: NLS_SUCCESS or NLS_TABLE_NOT_FOUND.
  std::int32_t LoadUCS2TableSet(std::uint16_t charsetId, const UnicodeTableSet* tableSet, std::uint8_t direction);
  void UnloadUCS2TableSet(uTableSet* loaded);

  const char* GetFromName() const { return fFromName; }
  const char* GetToName() const { return fToName; }
  std::uint16_t GetCharsetId() const { return fCharsetId; }
  std::uint8_t GetDirection() const { return fDirection; }
  std::int32_t GetModuleRef() const { return fModuleRef; }
  std::int32_t GetTableCount() const { return fTableCount; }
  // True for a converter of one single-byte table to UCS-2 that reads every
  // byte as one unit of its own, never a surrogate: a source cut anywhere
  // reads as its pieces do.
  bool ReadsBytesAlone();
  // The unit of every byte when ReadsBytesAlone, else null.
  const std::uint16_t* ByteUnits() { return ReadsBytesAlone() ? fByteUnits : nullptr; }

  TEncodingConverter(const TEncodingConverter&) = delete;
  TEncodingConverter& operator=(const TEncodingConverter&) = delete;

 protected:
  static const uTable* FindUTable(std::uint16_t tableId, const UnicodeTableList* list);
  const uTable* LoadFromUCS2Table(std::uint16_t tableId);
  const uTable* LoadToUCS2Table(std::uint16_t tableId);
  void UnloadFromUCS2Table(const uTable* table);
  void UnloadToUCS2Table(const uTable* table);

  // What the end of the text makes of a sequence it cuts, which Finish
  // writes to UCS-2.
  struct TTextEnd {
    std::int32_t unit = 0xFFFD;               // the unit that stands for it; -1 for none
    std::int32_t status = NLS_INVALID_INPUT;  // Finish's answer once it is written
    bool reset = false;                       // the state, which held it, is let go (Reset)
  };
  // Asked by Finish of a converter to UCS-2 once Convert has taken the
  // text's last bytes (`status` its answer; `rest`, `restLen` what it left
  // unconsumed): false when the end cuts nothing, and Finish answers
  // `status`.  Else Finish writes `end->unit` and takes `rest` as consumed,
  // or, with no room for the unit, answers NLS_RESULT_TRUNCATED and keeps
  // all that is held.  The base reads a cut from NLS_INPUT_ENDS_IN_SEQUENCE.
  virtual bool EndOfText(const unsigned char* rest, std::int32_t restLen, std::int32_t status,
                         TTextEnd* end) const;

  const UnicodeTableSet* fTableSet;
  const UnicodeTableList* fFromUnicodeList;
  const UnicodeTableList* fToUnicodeList;
  std::uint16_t fCharsetId;
  const char* fFromName;
  const char* fToName;
  std::int32_t fModuleRef;
  const resourceMapTable* fResourceMap;
  std::uint16_t fSizeFactor;
  std::uint8_t fDirection;
  uTableSet fToUnicodeTables;
  uTableSet fFromUnicodeTables;
  std::int32_t fTableCount;
  std::int32_t fStatus;
  // Set while Finish converts: a converter that holds a high surrogate for
  // its partner, or reads the end of its input as a cut sequence only here,
  // looks at it.
  bool fEndOfText = false;
  // The smallest output Finish takes: a converter whose state may write a
  // unit at the end asks for room for its terminator even when no input is
  // left.
  std::int32_t fFinishMinOutput = 1;

 private:
  // A set of one single-byte table is converted through caches of what the
  // engine gives: the unit of every byte, and the byte of every unit, built
  // a row of 256 units at a time as the rows are met.
  bool SingleByteFastPath(const uTableSet& set) const;
  void BuildByteUnits();
  void DropCaches();
  std::uint16_t* fByteUnits = nullptr;
  std::int8_t fBytesAlone = -1;  // ReadsBytesAlone, once known
  unsigned char** fUnitBytes = nullptr;
};

// Double-byte sets by direct row indexing.  To UCS-2: a row table of 256
// signed entries by first byte; an entry below 1 marks a one-byte code
// (mapping[byte]), an entry r >= 1 the row of the two-byte codes with that
// first byte (mapping[r * 256 + second byte]); 0xFFFD marks no character.
//
// A lead byte followed by an ASCII byte that is no trail byte of the set
// gives U+FFFD for the lead byte alone, and the ASCII byte is read again as
// itself: a stray lead byte must not eat the quote, '<' or line feed after
// it.  The set's ASCII trail bytes are those that some two-byte code of its
// tables has as its second byte.
class TQ_EXPORT TDoubleByteToUnicodeEncodingConverter : public TEncodingConverter {
 public:
  TDoubleByteToUnicodeEncodingConverter(const char* fromName, const char* toName);
  std::int32_t TargetBufferSize(const unsigned char* src, std::int32_t srcLen, std::int32_t* size) override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;
  // Whether the ASCII byte `b` (below 0x80) is the second byte of some
  // two-byte code of the set.
  bool IsAsciiTrail(unsigned char b);

 protected:
  const std::uint16_t* fMapping = nullptr;
  const std::int16_t* fRowTable = nullptr;

 private:
  // Found from the tables when first needed: only a pair without a
  // character asks.
  std::uint64_t fAsciiTrail[2] = {0, 0};
  bool fAsciiTrailKnown = false;
};

// From UCS-2: a row table of 256 unsigned entries by high byte of the unit
// (0xFFFF: no row); the code is mapping[r * 256 + low byte].  A code below
// 0x100 is one byte, any other two bytes high first; 0x3F marks a unit
// without a code.
class TQ_EXPORT TUnicodeToDoubleByteEncodingConverter : public TEncodingConverter {
 public:
  TUnicodeToDoubleByteEncodingConverter(const char* fromName, const char* toName);
  std::int32_t TargetBufferSize(const unsigned char* src, std::int32_t srcLen, std::int32_t* size) override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;

 protected:
  const std::uint16_t* fMapping = nullptr;
  const std::uint16_t* fRowTable = nullptr;
};
