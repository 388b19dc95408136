// The administration base class and the helpers for administration data.
#include <cstring>
#include <ctime>
#include <new>

#include "tqadmin.h"
#include "tqblock.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqcontext.h"
#include "tqgds.h"
#include "tqvallist.h"

namespace {

// Null gives null, and so does a failed allocation, so users of the copy must accept null. The
// copy is freed with delete[].
char* copy_text(const char* s) {
  if (s == nullptr) return nullptr;
  std::size_t n = std::strlen(s);
  char* t = new (std::nothrow) char[n + 1];
  if (t != nullptr) std::memcpy(t, s, n + 1);
  return t;
}

using tqbytes::get32;
using tqbytes::put32;

}  // namespace

// ---------------------------------------------------------------------------
// TQAdminRel

TQAdminRel::TQAdminRel(const GUID& f, const GUID& s, TQULONG v, const char* d)
    : first(f), second(s), value(v), description(copy_text(d)), next(nullptr) {}

// Frees its own text but does not follow next; the chain is taken apart by TQAdmin's destructor.
TQAdminRel::~TQAdminRel() { delete[] description; }

// ---------------------------------------------------------------------------
// TQAdmin

TQAdmin::TQAdmin(const char* name, const char* description, ITQObject* owner, ITQContext* context)
    : name_(copy_text(name)),
      description_(copy_text(description)),
      created_(std::time(nullptr)),
      owner_(owner),
      context_(context),
      relations_(nullptr) {
  // The administration base is part of its owner's object: its own AddRef
  // and Release forward to the owner, so it counts its references by hand.
  if (owner_ != nullptr) owner_->AddRef();
  if (context_ != nullptr) context_->AddRef();
}

TQAdmin::~TQAdmin() {
  // The fields are the subclasses' plain view (they may detach the owner),
  // so the base releases by hand what its constructor took.
  ITQObject* owner = owner_;
  // Both fields are cleared before the releases, so a call that reaches this object during them
  // finds no owner to forward to. A subclass that clears owner_ itself takes over the reference
  // the constructor added.
  ITQContext* context = context_;
  owner_ = nullptr;
  context_ = nullptr;
  if (owner != nullptr) owner->Release();
  if (context != nullptr) context->Release();
  delete[] name_;
  delete[] description_;
  while (relations_ != nullptr) {
    // Read before the delete, since the link lives in the node being freed.
    TQAdminRel* next = relations_->next;
    delete relations_;
    relations_ = next;
  }
}

// Interfaces are the owner's to give, so a caller gets the owner's identity and not that of this
// base. Once the owner is detached the query fails with *out null.
TQSTATUS TQAdmin::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (owner_ == nullptr) return TQ_E_FAIL;
  return owner_->QueryInterface(iid, out);
}

// There is no counter here: without an owner both calls return 0 and free nothing.
TQULONG TQAdmin::AddRef() { return owner_ != nullptr ? owner_->AddRef() : 0; }
TQULONG TQAdmin::Release() { return owner_ != nullptr ? owner_->Release() : 0; }

// Takes the command from the "in" list, derives its kind from the key it was stored under, and
// passes both to ExecuteCmd. The caller's objects are queried for the needed interfaces first, so
// a wrong type ends the call before any command runs.
TQSTATUS TQAdmin::Execute(TQULONG, ITQObject* in, ITQObject* out, ITQObject*, TQULONG, TQULONG, TQULONG,
                          ITQObject* context, ITQObject*) {
  if (in == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> inList;
  TQSTATUS st = TQAs(in, inList);
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQValList> outList;
  st = TQAs(out, outList);
  if (st != TQ_S_OK) return st;
  // The order is the priority: a list that holds both "speccmdext" and "gencmd" runs the extended
  // command and ignores the general one.
  static const struct {
    const char* key;
    TQULONG kind;
  } kKeys[] = {
      {"speccmdext", TQADMIN_KIND_EXTENDED}, {"speccmd", TQADMIN_KIND_SPECIFIC}, {"gencmd", TQADMIN_KIND_GENERAL}};
  TQULONG kind = 0;
  TQULONG cmd = 0;
  for (const auto& k : kKeys) {
    TQUSHORT type = 0;
    std::uintptr_t value = 0;
    if (TQGetValList(inList.get(), k.key, &type, &value) == TQ_S_OK) {
      kind = k.kind;
      cmd = TQULONG(value);
      break;
    }
  }
  // Zero means that none of the keys was found, so the kind constants in the table must differ
  // from zero.
  if (kind == 0) {
    st = TQ_E_FAIL;
  } else {
    // A command always runs with a context: a null one is a bad argument.
    TQComPtr<ITQContext> ctx;
    st = context != nullptr ? TQAs(context, ctx) : TQ_E_INVALIDARG;
    if (st == TQ_S_OK) st = ExecuteCmd(cmd, kind, inList.get(), outList.get(), ctx.get());
  }
  return st;
}

// The base accepts any command once the three pointers are there, and leaves "out" unfilled.
TQSTATUS TQAdmin::ExecuteCmd(TQULONG, TQULONG, ITQValList* in, ITQValList* out, ITQContext* context) {
  if (in == nullptr || out == nullptr || context == nullptr) return TQ_E_FAIL;
  return TQ_S_OK;
}

// The base knows no statistic, so with this version AnswerStatistics fails for a request that
// names at least one id.
bool TQAdmin::GetStatistic(TQUSHORT, TQULONG*) { return false; }

// "inbuf" holds a 16-bit count and then that many 16-bit ids; "outbuf" receives one 4-byte value
// per id in the same order. A count of 3 needs 8 bytes in and 12 out.
TQSTATUS TQAdmin::AnswerStatistics(ITQValList* in) {
  unsigned char *ib = nullptr, *ob = nullptr;
  TQULONG isize = 0, osize = 0;
  TQSTATUS st = TQAdminGetBuffers(in, &ib, &isize, &ob, &osize);
  if (st != TQ_S_OK) return st;
  if (ib == nullptr) return TQ_E_FAIL;
  TQBlockReader r(ib, isize);
  TQUSHORT n = 0;
  // Checked whole first, so that a request cut short or an answer that
  // cannot fit leaves "outbuf" as it was.
  if (!r.U16(&n) || r.Left() / 2 < n) return TQ_E_FAIL;
  // Dividing the size avoids a multiplication that could overflow: for 3 ids, 12 / 4 is enough and
  // 11 / 4 = 2 is not. Without an output address the ids are still looked up, but nothing is
  // stored.
  if (ob != nullptr && osize / 4 < n) return TQ_E_BUFTOOSMALL;
  for (TQULONG i = 0; i < n; ++i) {
    TQUSHORT id = 0;
    r.U16(&id);
    TQULONG value = 0;
    // An unknown id ends the request; the values of the ids before it are already in "outbuf".
    if (!GetStatistic(id, &value)) return TQ_E_FAIL;
    if (ob != nullptr) put32(ob + 4 * i, value);
  }
  return TQ_S_OK;
}

// The first entry with the id wins. The result points into the item table, so it must not be
// freed, and null means the id is not there.
const TQAdminItem* TQAdmin::FindItem(TQUSHORT id) const {
  for (TQULONG i = 0; i < item_count_; ++i) {
    if (items_[i].id == id) return &items_[i];
  }
  return nullptr;
}

// New relations go to the front, so the list runs from newest to oldest. TQAdminRel copies the
// description, so the caller's text need not outlive the call.
TQSTATUS TQAdmin::AddRel(const GUID& first, const GUID& second, TQULONG value, const char* description) {
  TQAdminRel* rel = new (std::nothrow) TQAdminRel(first, second, value, description);
  if (rel == nullptr) return TQ_E_OUTOFMEMORY;
  rel->next = relations_;
  relations_ = rel;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Helpers

const char* TQMapAdminCmdToStr(TQUSHORT code) {
  // Indexed by code / 10 - 1, so the position is the meaning: 10 is slot 0, 140 is slot 13
  // ("GET_STATISTICS") and 260 is the last, slot 25. Adding a name at the end means raising the
  // 260 below too.
  static const char* const kNames[] = {"LOGON",
                                       "LOGOFF",
                                       "ENUM_OES",
                                       "RUNSTATUS_OES",
                                       "REINIT_OES",
                                       "ENUM_ENG",
                                       "RUNSTATUS_ENG",
                                       "REINIT_ENG",
                                       "GET_EVENTS",
                                       "SET_CONFIG",
                                       "GET_CONFIG",
                                       "SET_MV_CONFIG",
                                       "GET_MV_CONFIG",
                                       "GET_STATISTICS",
                                       "DLM_SPECIFIC",
                                       "GET_DLMATTR",
                                       "GET_MV_DLMATTR",
                                       "NOTIFY_WHEN_SHUTTING",
                                       "DEPLOY_REGISTER",
                                       "DEPLOY_DELFILES",
                                       "DEPLOY_CHKFILE",
                                       "DEPLOY_RCVFILE",
                                       "SET_CONFIG_STRID",
                                       "GET_CONFIG_STRID",
                                       "SET_MULTI_CONFIG_STRID",
                                       "GET_MULTI_CONFIG_STRID"};
  // Tested apart because 151 is not a multiple of ten and has no slot in the table.
  if (code == 151) return "DLM_SPECIFIC_EXTENDED";
  if (code >= 10 && code <= 260 && code % 10 == 0) return kNames[code / 10 - 1];
  return "UNKNOWN";
}

// Returns the bytes written, or 0 with the cursor unmoved when the room is too small. A non-null
// auth must have 8 readable bytes; whatever it does not cover stays zero.
TQULONG TQSetInPrefix(unsigned char** cursor, const unsigned char* auth, char, TQULONG size) {
  if (cursor == nullptr || *cursor == nullptr || size < TQADMIN_IN_PREFIX_SIZE) return 0;
  std::memset(*cursor, 0, TQADMIN_IN_PREFIX_SIZE);
  if (auth != nullptr) std::memcpy(*cursor, auth, 8);
  *cursor += TQADMIN_IN_PREFIX_SIZE;
  return TQADMIN_IN_PREFIX_SIZE;
}

// Writes what TQCheckOutPrefix reads: the status in the first 4 bytes, 16 zero bytes, then the
// text at offset 20. Change the two together.
TQULONG TQSetOutPrefix(unsigned char** cursor, TQUSHORT status, const char* text, TQULONG size) {
  if (cursor == nullptr || *cursor == nullptr) return 0;
  if (text == nullptr) text = "";
  std::size_t len = std::strlen(text);
  std::size_t need = TQADMIN_OUT_PREFIX_SIZE + len;
  // Tested before the first write, so a refused call leaves both the block and the cursor as they
  // were.
  if (need > size) return 0;
  unsigned char* p = *cursor;
  std::memset(p, 0, TQADMIN_OUT_PREFIX_SIZE);
  put32(p, status);
  // The terminator is copied too, because the reading side takes the text as a string.
  std::memcpy(p + 20, text, len + 1);
  *cursor += need;
  return TQULONG(need);
}

TQSTATUS TQCheckAuth(TQULONG cmd, const unsigned char* prefix, TQULONG length) {
  if ((cmd & 0xFFFFu) == TQADMIN_LOGON) return TQ_S_OK;
  if (prefix != nullptr && length >= 4 && get32(prefix) != 0) return TQ_S_OK;
  return TQ_E_FAIL;
}

TQULONG TQCheckOutPrefix(const unsigned char* prefix, char* ok, const char** text, TQULONG size) {
  // The outputs are cleared first, so a malformed block gives 0, a null text and a return value of
  // 0. That return value tells it apart from a well-formed block with another status.
  if (ok != nullptr) *ok = 0;
  if (text != nullptr) *text = nullptr;
  if (prefix == nullptr || size < TQADMIN_OUT_PREFIX_SIZE) return 0;
  TQBlockReader r(prefix, size);
  TQULONG status = 0;
  const char* t = nullptr;
  r.U32(&status);
  r.Skip(16);
  r.String(&t);
  // One test covers the three reads above; the outputs are filled after it, so they do not show a
  // half-read block.
  if (!r.Ok()) return 0;
  // Exactly 1 counts as success; any other status gives 0.
  if (ok != nullptr) *ok = status == 1 ? 1 : 0;
  if (text != nullptr) *text = t;
  return TQULONG(r.Consumed());
}

// Reads a 16-bit count, then for each value a name, a type byte and the data, and stores them
// under the key. The cursor moves past the form after the last value, so on failure it still
// points to the start.
TQSTATUS TQRegisterValues(unsigned char** cursor, ITQGDSKey* key, TQULONG length) {
  if (cursor == nullptr || *cursor == nullptr || key == nullptr) return TQ_E_INVALIDARG;
  TQBlockReader r(*cursor, length);
  TQUSHORT count = 0;
  if (!r.U16(&count)) return TQ_E_FAIL;
  // Each value is stored as it is read: a form cut short keeps those before
  // the cut.
  for (TQULONG i = 0; i < count; ++i) {
    const char* name = nullptr;
    TQBYTE type = 0;
    r.String(&name);
    r.U8(&type);
    if (!r.Ok()) return TQ_E_FAIL;
    if (type == TQADMIN_TYPE_STRING) {
      // The start is kept so that the length handed to the store is the distance the reader moved
      // over the string.
      const unsigned char* value = r.At();
      const char* text = nullptr;
      if (!r.String(&text)) return TQ_E_FAIL;
      (void)key->SetValue(name, TQGDS_TYPE_STRING, value, TQULONG(r.At() - value));
    } else if (type == TQADMIN_TYPE_LONG) {
      // Read into a native number first and stored as its 4 bytes, the form read_dword expects of
      // a number value.
      TQULONG v = 0;
      if (!r.U32(&v)) return TQ_E_FAIL;
      (void)key->SetValue(name, TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&v), 4);
    } else {
      // The length of an unknown type's data is not known, so the reader cannot step over it to
      // the next value.
      return TQ_E_FAIL;
    }
  }
  *cursor += r.Consumed();
  return TQ_S_OK;
}

// Works on a best-effort basis: with valid arguments the result is TQ_S_OK, even if the module is
// absent, is no ITQAdmin or fails the command.
TQSTATUS TQReinitModule(ITQContext* context, const char* name) {
  if (context == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  TQComPtr<ITQObject> obj;
  if (in && out && context->GetObject(name, 0, 0, 0, obj.put(), nullptr) == TQ_S_OK && obj) {
    auto admin = obj.TryAs<ITQAdmin>();
    // Stored under "speccmd", which TQAdmin::Execute maps to TQADMIN_KIND_SPECIFIC.
    if (admin && TQSetValListInt(in.get(), "speccmd", TQLONG(TQADMIN_CMD_REINIT)) == TQ_S_OK) {
      (void)admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, context, nullptr);
    }
  }
  return TQ_S_OK;
}

TQSTATUS TQAdminGetBuffer(ITQValList* list, const char* key, unsigned char** data, TQULONG* size) {
  if (list == nullptr || key == nullptr || data == nullptr || size == nullptr) return TQ_E_INVALIDARG;
  *data = nullptr;
  *size = 0;
  TQUSHORT type = 0;
  std::uintptr_t value = 0;
  TQSTATUS st = TQGetValList(list, key, &type, &value);
  if (st != TQ_S_OK) return st;
  // The value is a number that stands for an object pointer under this type alone, so the type
  // must be checked before the cast below.
  if (type != TQVT_UNKNOWN || value == 0) return TQ_E_FAIL;
  TQComPtr<ITQBuffer> buffer;
  st = TQAs(reinterpret_cast<ITQObject*>(value), buffer);
  if (st != TQ_S_OK) return st;
  // The bytes stay valid after this reference goes: the list keeps its own.
  *data = buffer->GetAddress();
  *size = *data != nullptr ? buffer->GetSize() : 0;
  return TQ_S_OK;
}

// Both entries must be present: a missing "outbuf" fails the call although *in and *inSize are
// already set. A buffer without an address is accepted and comes back as null with size 0.
TQSTATUS TQAdminGetBuffers(ITQValList* list, unsigned char** in, TQULONG* inSize, unsigned char** out,
                           TQULONG* outSize) {
  TQSTATUS st = TQAdminGetBuffer(list, "inbuf", in, inSize);
  if (st != TQ_S_OK) return st;
  return TQAdminGetBuffer(list, "outbuf", out, outSize);
}
