// Association lists and object enumerations.
#include "tqassoc.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tqblock.h"
#include "tqbytes.h"
#include "tqhash.h"
#include "tqmarshalto.h"
#include "tqlockguard.h"

namespace {

constexpr TQULONG kBuckets = 41;

// Null means either a null text or no memory, so callers must test the text first to tell the two
// apart.
char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  char* c = new (std::nothrow) char[n];
  if (c) std::memcpy(c, text, n);
  return c;
}

// One name: its object (held) and its type text (owned, may be null).
class TQAssocRec : public TQHashEl {
 public:
  explicit TQAssocRec(const char* name) : TQHashEl(name) {}
  // Records are deleted through TQHashEl pointers, so freeing the type text relies on the virtual
  // destructor.
  ~TQAssocRec() override { delete[] type; }

  TQComPtr<ITQObject> object;
  char* type = nullptr;
};

}  // namespace

// The table may be null when memory runs out; the methods test for that, and TQCreateAssoc refuses
// to hand out such a list.
TQAssoc::TQAssoc() : table_(new (std::nothrow) TQHashTable(TQHASH_KEY_STRING, kBuckets, 1)) {}

TQAssoc::~TQAssoc() {
  // The records go one by one while the table that finds them still exists.
  ClearAssocAll();
  delete table_;
}

ITQAssoc* TQCreateAssoc() {
  TQComPtr<TQAssoc> a(new (std::nothrow) TQAssoc());
  if (a && a->table_ == nullptr) return nullptr;
  return a.detach();
}

// Adds a name or replaces both the type and the object of an existing one. A null object removes
// the name.
TQSTATUS TQAssoc::SetAssocData(const char* name, const char* type, TQULONG flags, ITQObject* object) {
  if (name == nullptr) return TQ_E_INVALIDARG;
  if (flags != 0) return TQ_E_FAIL;
  if (object == nullptr) return ClearAssoc(name);
  TQLockGuard hold(guard_);
  if (table_ == nullptr) return TQ_E_OUTOFMEMORY;
  // Copied before the table is touched, so running out of memory leaves an existing record as it
  // was.
  char* typeCopy = nullptr;
  if (type != nullptr && (typeCopy = CopyText(type)) == nullptr) return TQ_E_OUTOFMEMORY;
  auto* rec = static_cast<TQAssocRec*>(table_->lookup(name));
  if (rec == nullptr) {
    rec = new (std::nothrow) TQAssocRec(name);
    // The record can exist while its key could not be stored; without a key it could not be found
    // again.
    if (rec == nullptr || rec->getKey() == nullptr) {
      delete rec;
      delete[] typeCopy;
      return TQ_E_OUTOFMEMORY;
    }
    table_->insert(rec);
  }
  delete[] rec->type;
  rec->type = typeCopy;
  rec->object = TQComPtr<ITQObject>::share(object);  // the one it held goes
  return TQ_S_OK;
}

// An unknown name is not an error: the result is TQ_S_OK with a null object, so callers must test
// both. GetAssocDataType fails in that case.
TQSTATUS TQAssoc::GetAssocData(const char* name, TQULONG flags, ITQObject** object) {
  if (object == nullptr) return TQ_E_INVALIDARG;
  *object = nullptr;
  if (name == nullptr) return TQ_E_INVALIDARG;
  if (flags != 0) return TQ_E_FAIL;
  TQLockGuard hold(guard_);
  auto* rec = table_ ? static_cast<TQAssocRec*>(table_->lookup(name)) : nullptr;
  if (rec != nullptr) rec->object.copy_to(object);
  return TQ_S_OK;
}

TQSTATUS TQAssoc::GetAssocDataType(const char* name, TQULONG flags, char* type, TQULONG size) {
  if (type == nullptr || size == 0) return TQ_E_INVALIDARG;
  type[0] = '\0';
  if (name == nullptr) return TQ_E_INVALIDARG;
  if (flags != 0) return TQ_E_FAIL;
  TQLockGuard hold(guard_);
  auto* rec = table_ ? static_cast<TQAssocRec*>(table_->lookup(name)) : nullptr;
  if (rec == nullptr) return TQ_E_FAIL;
  if (rec->type != nullptr) {
    std::size_t n = std::strlen(rec->type);
    // Longer text is cut to fit: "class" with size 4 gives "cla". size is at least 1 here, so the
    // subtraction cannot wrap.
    if (n > size - 1) n = size - 1;
    std::memcpy(type, rec->type, n);
    type[n] = '\0';
  }
  return TQ_S_OK;
}

TQSTATUS TQAssoc::ClearAssoc(const char* name) {
  if (name == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(guard_);
  if (table_ != nullptr) delete table_->remove(name);
  return TQ_S_OK;
}

TQSTATUS TQAssoc::ClearAssocAll() {
  // Runs from the destructor too: it takes no memory, so it cannot fail.
  TQLockGuard hold(guard_);
  if (table_ == nullptr) return TQ_S_OK;
  // Restarts from the first element each round, because the element under the cursor has just been
  // removed and deleted.
  for (;;) {
    table_->resetPosition();
    TQHashEl* e = table_->getNextElement();
    if (e == nullptr) break;
    delete table_->remove(e->getKey());
  }
  return TQ_S_OK;
}

// The caller must hold guard_. With a null out it only counts. The form is three 32-bit words,
// then per record the name and type with their NULs and a flag byte, followed by a 32-bit size and
// the bytes if the flag is 1. An empty list takes 12 bytes; a record "ab" without a type and with
// 3 object bytes adds 3 + 1 + 1 + 4 + 3 = 12.
TQSTATUS TQAssoc::PackLocked(unsigned char* out, TQULONG room, TQULONG* length) {
  *length = 0;
  // 64 bits wide, so that the sum can pass the 32-bit limit and be caught at the end.
  TQULONGLONG at = 0;
  bool fits = true;
  // Every piece is checked against the room before it is written.
  auto put = [&](const void* bytes, std::size_t n) {
    // After the first piece that does not fit nothing more is written, but `at` keeps counting, so
    // the length still tells the room needed.
    if (out != nullptr && fits && at + n <= room) {
      if (n > 0) std::memcpy(out + at, bytes, n);
    } else {
      fits = false;
    }
    at += n;
  };
  auto word = [&](TQULONG v) {
    unsigned char w[4];
    tqbytes::put32(w, v);
    put(w, 4);
  };
  word(TQASSOC_MAGIC);
  word(TQASSOC_VERSION);
  word(table_ ? table_->getCount() : 0);
  // The table's own cursor: every user of it holds the guard.
  if (table_ != nullptr) table_->resetPosition();
  while (TQHashEl* e = table_ ? table_->getNextElement() : nullptr) {
    auto* rec = static_cast<TQAssocRec*>(e);
    const char* name = static_cast<const char*>(rec->getKey());
    const char* type = rec->type;
    put(name ? name : "", name ? std::strlen(name) + 1 : 1);
    put(type ? type : "", type ? std::strlen(type) + 1 : 1);
    TQComPtr<ITQMarshal> m;
    TQULONG n = 0;
    bool marshalled = false;
    // An object that cannot be marshalled is still listed, with flag 0; Unpack later drops such a
    // record.
    if (rec->object && rec->object.As(m) == TQ_S_OK && m) {
      // The 5 bytes are the flag and the size. The object's bytes are written behind that gap
      // first, because the size is known only afterwards. The test also keeps room - at - 5 from
      // wrapping.
      if (out == nullptr || !fits || at + 5 > room) {
        marshalled = m->MarshalSize(&n) == TQ_S_OK;
      } else {
        // The object sizes and writes its form in one go, within the room
        // left behind its flag and size.
        TQSTATUS st = TQMarshalInto(m.get(), out + at + 5, TQULONG(room - at - 5), &n);
        // A failed Marshal after a good size leaves its bytes zeroed.
        marshalled = st == TQ_S_OK || st == TQ_E_BUFTOOSMALL || n != 0;
        // The record still counts as marshalled, so its size goes into the total length.
        if (st == TQ_E_BUFTOOSMALL) {
          fits = false;
        } else if (st != TQ_S_OK && n != 0) {
          std::memset(out + at + 5, 0, n);
        }
      }
    }
    m.reset();
    unsigned char flag = marshalled ? 1 : 0;
    put(&flag, 1);
    if (marshalled) {
      word(n);
      at += n;  // already written, or counted only
      if (at > room) fits = false;
    }
  }
  if (at > 0xFFFFFFFFull) return TQ_E_OUTOFMEMORY;
  *length = TQULONG(at);
  return out == nullptr || fits ? TQ_S_OK : TQ_E_BUFTOOSMALL;
}

// Call with a null out for the size, then with a block that holds the whole form, since no room is
// passed. The length is added to *size, not stored, so the caller must set it beforehand.
TQSTATUS TQAssoc::Pack(unsigned char* out, TQULONG* size) {
  TQLockGuard hold(guard_);
  TQULONG n = 0;
  TQSTATUS st = PackLocked(nullptr, 0, &n);
  // The second pass is limited to the counted length, so an object that has grown since gives
  // TQ_E_BUFTOOSMALL instead of running on.
  if (st == TQ_S_OK && out != nullptr) st = PackLocked(out, n, &n);
  if (st != TQ_S_OK) return st;
  if (size != nullptr) *size += n;
  return TQ_S_OK;
}

TQSTATUS TQAssoc::MarshalTo(unsigned char* out, TQULONG room, TQULONG* written) {
  if (written == nullptr) return TQ_E_INVALIDARG;
  *written = 0;
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(guard_);
  TQULONG n = 0;
  TQSTATUS st = PackLocked(nullptr, 0, &n);
  if (st != TQ_S_OK) return st;
  *written = n;
  // *written already holds the length needed, and out is untouched, so the caller can retry with a
  // larger block.
  if (n > room) return TQ_E_BUFTOOSMALL;
  st = PackLocked(out, room, &n);
  *written = n;
  return st;
}

// Replaces the whole list. Every restored object is a plain buffer with the marshalled bytes,
// whatever class was packed. The bytes consumed are added to *size.
TQSTATUS TQAssoc::Unpack(const unsigned char* in, TQULONG length, TQULONG* size) {
  if (in == nullptr) return TQ_E_INVALIDARG;
  TQBlockReader r(in, length);
  TQULONG magic = 0, version = 0, count = 0;
  if (!r.U32(&magic) || magic != TQASSOC_MAGIC || !r.U32(&version) || version != TQASSOC_VERSION ||
      !r.U32(&count)) {
    return TQ_E_FAIL;
  }
  // Read every record first, so that a form cut short changes nothing.
  struct Record {
    const char* name;
    const char* type;
    TQComPtr<ITQBuffer> buffer;
  };
  // No space is reserved from count, which comes from the input; a count too large ends at the
  // first read that fails.
  std::vector<Record> records;
  TQSTATUS st = TQ_S_OK;
  for (TQULONG i = 0; i < count && st == TQ_S_OK; ++i) {
    Record rec{nullptr, nullptr, {}};
    unsigned char flag = 0;
    if (!r.String(&rec.name) || !r.String(&rec.type) || !r.U8(&flag)) {
      st = TQ_E_FAIL;
      break;
    }
    if (flag != 0) {
      TQULONG n = 0;
      const unsigned char* bytes = nullptr;
      if (!r.U32(&n) || !r.Run(&bytes, n)) {
        st = TQ_E_FAIL;
        break;
      }
      // Tested only after the bytes were read, so the reader already stands at the next record.
      if (rec.name[0] == '\0') continue;  // a record without a name is skipped
      TQComPtr<ITQBuffer> buf(TQCreateBuffer());
      TQComPtr<ITQMarshal> m;
      if (!buf || buf.As(m) != TQ_S_OK) {
        st = TQ_E_OUTOFMEMORY;
        break;
      }
      // The status is not needed: a buffer that failed here has no address, and the test below
      // drops its record. TQBuffer only reads the bytes it copies, which allows the const_cast.
      m->Unmarshal(const_cast<unsigned char*>(bytes), n);
      rec.buffer = std::move(buf);
    }
    // Without marshalled bytes (or a name) nothing is restored.
    if (!rec.buffer || rec.buffer->GetAddress() == nullptr) continue;
    // push_back can throw when memory runs out; here that has to become a status.
    st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      records.push_back(std::move(rec));
      return TQ_S_OK;
    });
  }
  if (st != TQ_S_OK) return st;
  // ClearAssocAll and SetAssocData take guard_ again, so it must allow re-entry by the same
  // thread. Holding it throughout keeps others from seeing a half-filled list.
  TQLockGuard hold(guard_);
  ClearAssocAll();
  for (auto& rec : records) {
    // An empty type goes back to null, the state it was packed from. If a name occurs twice, the
    // later record wins.
    SetAssocData(rec.name, rec.type[0] ? rec.type : nullptr, 0, rec.buffer.get());
  }
  records.clear();
  if (size != nullptr) *size += r.Consumed();
  return TQ_S_OK;
}

TQSTATUS TQAssoc::MarshalBuffer(ITQBuffer* target, TQULONG offset) {
  if (target == nullptr || target->GetAddress() == nullptr || target->GetSize() == 0) return TQ_E_FAIL;
  // The form must fit behind the offset, as it is written.
  if (offset >= target->GetSize()) return TQ_E_FAIL;
  TQULONG n = 0;
  // Only the space behind the offset is offered: offset 10 in a buffer of 40 leaves 30. Any
  // failure is reported as TQ_E_FAIL.
  return MarshalTo(target->GetAddress() + offset, target->GetSize() - offset, &n) == TQ_S_OK ? TQ_S_OK : TQ_E_FAIL;
}

// ---------------------------------------------------------------- enumerations

TQEnumObject::~TQEnumObject() { delete[] array_; }

TQSTATUS TQEnumObject::EnumCount(TQULONG* count) { return TQSetOut(count, count_, TQ_E_INVALIDARG); }

// TQ_E_FAIL marks the end. The position stays there, so an object appended later can still be
// fetched without a reset.
TQSTATUS TQEnumObject::EnumNext(ITQObject** object) {
  if (object == nullptr) return TQ_E_INVALIDARG;
  *object = nullptr;
  if (array_ == nullptr || position_ >= count_) return TQ_E_FAIL;
  array_[position_++].copy_to(object);
  return TQ_S_OK;
}

TQSTATUS TQEnumObject::EnumReset(TQULONG flags) {
  if (flags != 0) return TQ_E_FAIL;
  position_ = 0;
  return TQ_S_OK;
}

TQSTATUS TQEnumObject::AppendObject(TQULONG flags, ITQObject* object) {
  if (flags != 0) return TQ_E_FAIL;
  if (count_ == capacity_) {
    // Capacity runs 16, 32, 64 and so on. Doubling in 64 bits lets 0x80000000 become 0x100000000
    // and be refused rather than wrap to 0.
    TQULONGLONG cap = capacity_ ? 2ull * capacity_ : 16;
    if (cap > 0xFFFFFFFFull) return TQ_E_OUTOFMEMORY;
    auto* bigger = new (std::nothrow) TQComPtr<ITQObject>[static_cast<std::size_t>(cap)];
    if (bigger == nullptr) return TQ_E_OUTOFMEMORY;
    // The old array is given up only once the new one exists, so a failed growth loses nothing.
    // Indices stay the same, which keeps position_ valid.
    for (TQULONG i = 0; i < count_; ++i) bigger[i] = std::move(array_[i]);
    delete[] array_;
    array_ = bigger;
    capacity_ = static_cast<TQULONG>(cap);
  }
  array_[count_++] = TQComPtr<ITQObject>::share(object);
  return TQ_S_OK;
}
