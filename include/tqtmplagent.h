// The basic template map and template data of libtmplagent.
//
// TQTemplateMapBasic answers a name with a buffer.  TQTemplateDataBasic is a
// named group of text rows, each row a list of fields "name=value" joined by
// ';' (the pair '\' ';' stands for a literal ';'), each row optionally
// carrying child groups.  Names "group.field" address a field of the
// current row of a group found through the current rows of its ancestors.
// Derived classes (the template module's tile map and data) override the
// class operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "tqhash.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqtemplate.h"

struct ITQBuffer;
struct TQTemplateRowIndex;

// One name of a map, holding its value with a reference.  Elements live in
// their map's storage: the map builds each one in place with its name's
// characters right behind it, and their memory goes with the map, so
// deleting an element only ends it.
class TQ_EXPORT TQTemplateMapEl : public TQHashEl {
 public:
  // name: len characters and a NUL that stay in place as long as the
  // element lives.
  TQTemplateMapEl(const char* name, std::size_t len, ITQBuffer* value);
  ~TQTemplateMapEl() override;

  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}
  static void operator delete(void*) noexcept {}

  ITQBuffer* value;
};

class TQ_EXPORT TQTemplateMapBasic : public ITQTemplateMap, public TQBasic {
 public:
  TQTemplateMapBasic();

  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS Get(const char* name, ITQObject* data, ITQObject* reserved, ITQBuffer** out) override;
  // Stores value (with a reference) under name, replacing and releasing an
  // earlier value; a null or empty name or a null value stores nothing.
  virtual TQSTATUS Put(const char* name, ITQBuffer* value);
  virtual ~TQTemplateMapBasic();

  // False for a name (n characters, n >= 1) that no Put has stored: Get
  // answers it with no value.  True says nothing.
  bool MayHold(const char* name, std::size_t n) const {
    return (lengths_.load(std::memory_order_acquire) & LengthBit(n)) != 0 &&
           (firstBytes_.load(std::memory_order_acquire) & ByteBit(name[0])) != 0 &&
           (lastBytes_.load(std::memory_order_acquire) & ByteBit(name[n - 1])) != 0;
  }

 protected:
  // Elements enter table_ only through Put: Get answers a name that no Put
  // could have stored without looking at the table.
  TQHashTable* table_ TQ_PT_GUARDED_BY(lock_);  // null when it could not be allocated
  // Held around every use of table_ (which has no lock of its own): around
  // a lookup and the reference it hands out, and around an insertion, so a
  // replaced value is never released under a reader.
  TQMutex lock_;

 private:
  // A summary of the names stored: one bit per length (the last bit for 63
  // and longer) and one per first and last byte (their low six bits).  A
  // name whose bits are not all set was never stored.
  std::atomic<std::uint64_t> lengths_{0};
  std::atomic<std::uint64_t> firstBytes_{0};
  std::atomic<std::uint64_t> lastBytes_{0};
  static std::uint64_t LengthBit(std::size_t n) { return std::uint64_t{1} << (n < 63 ? n : 63); }
  static std::uint64_t ByteBit(char c) { return std::uint64_t{1} << (static_cast<unsigned char>(c) & 63u); }

  // The elements' storage: chunks taken as names are added and freed with
  // the map.  A replaced value reuses its name's element, so the storage
  // grows with the names only.
  struct Chunk;
  void* Allocate(std::size_t n) TQ_REQUIRES(lock_);
  Chunk* chunks_ TQ_GUARDED_BY(lock_) = nullptr;
  char* free_ TQ_GUARDED_BY(lock_) = nullptr;
  std::size_t left_ TQ_GUARDED_BY(lock_) = 0;
};

class TQTemplateDataBasic;

// What one look-up of a field name in the basic data's rows learned: the
// layout (field names in order) of the row it read and the place of the
// name's field in it, so that the same name in another row of that layout
// is read without a search.  Zero-initialised: nothing learned.  Meant for
// one name only, as the caller's own state (never shared between threads).
struct TQTemplateFieldHint {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // the layout has no such field
  std::uint64_t layout = 0;
  std::uint32_t field = 0;
  // 1 + where the field name starts in the name, when the name addresses
  // the very group the layout was learned on (a layout belongs to one
  // group); 0: the group is looked for.
  std::uint32_t own = 0;
};

// The child groups of one row, each held with a reference.
class TQ_EXPORT TQTemplateDataBasicRC {
 public:
  TQTemplateDataBasicRC() = default;
  ~TQTemplateDataBasicRC();
  TQTemplateDataBasicRC(const TQTemplateDataBasicRC&) = delete;
  TQTemplateDataBasicRC& operator=(const TQTemplateDataBasicRC&) = delete;

  // Stores child with a reference; 0x80240008 (nothing stored) when the list
  // cannot grow.
  TQSTATUS Append(TQTemplateDataBasic* child);

  TQULONG count = 0;
  TQULONG capacity = 0;
  TQTemplateDataBasic** items = nullptr;
};

// The row texts of the basic data, kept with what the class learned of
// each row's fields when it was appended.  A derived class reaches the
// texts only through the members below, and each of them forgets what was
// learned of the rows it hands out, which may then change: a row reached
// through [] is read afresh from then on, and once the whole array was
// handed out (converted or assigned), every row is.
class TQ_EXPORT TQTemplateRowTexts {
 public:
  TQTemplateRowTexts() = default;
  TQTemplateRowTexts(const TQTemplateRowTexts&) = delete;
  TQTemplateRowTexts& operator=(const TQTemplateRowTexts&) = delete;

  char*& operator[](std::size_t row);
  operator char**();
  TQTemplateRowTexts& operator=(char** texts);

 private:
  friend class TQTemplateDataBasic;
  // What was learned of a row and still holds, or null.
  const TQTemplateRowIndex* Index(std::size_t row) const {
    return trusted_ && index_ != nullptr && row < indexCapacity_ ? index_[row] : nullptr;
  }
  char** texts_ = nullptr;
  // Per row, where its fields start, their names end and their values lie;
  // null for a row the byte scan cannot split alone (bytes with the top bit
  // set), without memory, or for a row handed out.
  TQTemplateRowIndex** index_ = nullptr;
  std::size_t indexCapacity_ = 0;
  bool trusted_ = true;  // false once the whole array was handed out
};

class TQ_EXPORT TQTemplateDataBasic : public ITQTemplateData, public TQBasic {
 public:
  // A group named with a copy of name (no name when null); check Name()
  // against name for a copy that could not be made.
  explicit TQTemplateDataBasic(const char* name);

  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS IsEmpty(const char* group, char* empty) override;
  TQSTATUS MoveNext(const char* group) override;
  TQSTATUS GetValue(const char* name, ITQBuffer** out) override;
  TQSTATUS SetHint(const char* group, TQULONG reserved, TQULONG maxRows, ITQValList* list) override;

  // Appends a copy of row (null stays null).  0x80240008 and nothing
  // appended when the copy cannot be made; 0x8024000d when the row arrays
  // cannot grow.
  virtual TQSTATUS RowAppend(const char* row);
  // Attaches child to the last appended row; 0x8024000d without rows, and
  // for a child that is this data or holds it among its groups (a cycle
  // would never be freed and would make GroupFind recurse without end).
  virtual TQSTATUS GroupAppend(TQTemplateDataBasic* child);
  // The group of that name reachable through the current rows, without a
  // reference; this group for a null name or when it has no name.
  virtual TQTemplateDataBasic* GroupFind(const char* name);
  // The value of the named field of the current row, or null.
  virtual ITQBuffer* RowLookup(const char* name);
  // The value of the ordinal-th field (from 1) of the current row, or null.
  virtual ITQBuffer* RowLookupOrd(TQULONG ordinal);
  virtual ~TQTemplateDataBasic();

  // GetValue without a buffer where none is needed: true with the value's
  // bytes at *text (*length of them, no NUL behind them; valid while the
  // data is unchanged) when its row holds them as they are; false with
  // *out holding what GetValue gives (null: no value) otherwise.
  // hint (optional) is what earlier calls with this very name learned, and
  // learns from this one.
  bool ValueText(const char* name, const char** text, std::size_t* length, ITQBuffer** out,
                 TQTemplateFieldHint* hint = nullptr);

  // True when this data and every group under its rows are of this very
  // class (none of them a derived class with operations of its own).
  bool OnlyBasicGroups() const;

  const char* Name() const { return name_; }
  TQULONG RowCount() const { return rowCount_; }
  TQULONG RowCapacity() const { return rowCapacity_; }
  TQULONG CurrentRow() const { return currentRow_; }

 protected:
  TQULONG rowCount_ = 0;
  TQULONG rowCapacity_ = 0;
  TQTemplateRowTexts rows_;
  TQTemplateDataBasicRC** rowGroups_ = nullptr;
  TQULONG currentRow_ = 0;

 private:
  // Whether target is this data or one of the groups under any of its rows.
  bool Holds(const TQTemplateDataBasic* target) const;
  // Visits this data and every group under its rows, each once, until
  // stop(group) is true: true then, false when none stopped it, and
  // noMemory when there is no memory for the walk.
  template <class Stop>
  bool AnyGroup(Stop stop, bool noMemory) const;
  // The group a value name addresses ("group.field" or a field of this
  // group), with *field at its field name; null when there is none.
  TQTemplateDataBasic* GroupOf(const char* name, const char** field);
  // RowLookup and RowLookupOrd of this very class without a buffer: 1 with
  // the bytes, 0 for no value, -1 when only a buffer can hold the value.
  int FieldText(const char* name, const char** text, std::size_t* length, TQTemplateFieldHint* hint);
  int OrdinalText(TQULONG ordinal, const char** text, std::size_t* length);
  char* name_ = nullptr;
};

// A new empty map, or a new group with a copy of name, each with one
// reference for the caller; null without memory.
TQ_EXTERN_C TQ_EXPORT TQTemplateMapBasic* TQCreateTemplateMapBasic(void);
TQ_EXTERN_C TQ_EXPORT TQTemplateDataBasic* TQCreateTemplateDataBasic(const char* name);
