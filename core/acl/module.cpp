// The access-list module: identifier maps, the entry element and the
// library entry.
#include <ctype.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "acl.h"
#include "tqctxsvc.h"
#include "tqlockguard.h"

namespace tqacl {

// ---------------------------------------------------------------------------
// TQPrincipalEl

TQPrincipalEl::TQPrincipalEl(TQULONG id, ITQPrincipal* principal, ITQContext* context)
    : TQHashEl(static_cast<std::uintptr_t>(id)), principal_(TQComPtr<ITQPrincipal>::share(principal)) {
  // The constructor has no status to give, so each early return below leaves group_ null, and
  // Group() returning null is the only sign that no group face was found.
  if (!principal_) return;
  TQULONG type = 0;
  if (principal_->GetPrincipalType(&type) != TQ_S_OK || type != TQPRINCIPAL_GROUP || context == nullptr) return;
  std::vector<char> domain(1024, '\0'), name(1024, '\0');
  if (principal_->GetPrincipalDomain(domain.data(), 1024) != TQ_S_OK) return;
  if (principal_->GetPrincipalName(name.data(), 1024) != TQ_S_OK) return;
  TQComPtr<ITQPrincipal> obj;
  // The group face comes from a second principal object, looked up in the context by domain and
  // name, not from the object passed in. That second object is dropped on return, and only its
  // group interface is kept.
  if (TQContextGetPrincipal(context, domain.data(), name.data(), 0, obj.put()) != TQ_S_OK || !obj) return;
  if (obj.As(group_) != TQ_S_OK) group_.reset();
}

TQPrincipalEl::~TQPrincipalEl() {
  group_.reset();
  principal_.reset();
}

namespace {
// The most negative value has no positive counterpart, so it must not get here; UnpackPermIDs
// refuses it before its first call.
TQLONG Abs(TQLONG v) { return v < 0 ? -v : v; }
}  // namespace

// Takes a plain identifier and hands back the signed value stored for it, or 0 when there is none.
// With {-5, 3, 7}, asking for 5 gives -5, and asking for 4 gives 0. Pass the positive form: asking
// for -3 would stop at a stored 3 and give 0.
TQSTATUS TQPrincipalEl::FindPermID(TQLONG* inout) {
  if (inout == nullptr) return TQ_S_OK;
  TQLONG want = *inout;
  *inout = 0;
  for (TQLONG v : perms_) {
    // Only a positive value may end the scan early. Revoked identifiers sort before all granted
    // ones, and any of them may still match by absolute value.
    if (v > 0 && v > want) break;
    if (v == want || v == -want) {
      *inout = v;
      break;
    }
  }
  return TQ_S_OK;
}

// Keeps at most one value per identifier. Adding -5 to an entry that holds 5 removes the 5 and
// stores nothing, so the permission ends up unspecified; a second -5 is then stored. Adding a
// value already present changes nothing.
TQSTATUS TQPrincipalEl::AddPermID(TQLONG v) {
  TQLONG found = Abs(v);
  FindPermID(&found);
  if (found == 0) return AddPermIDInt(v);
  if (found != v) RemovePermID(found);  // opposite signs cancel
  return TQ_S_OK;
}

TQSTATUS TQPrincipalEl::AddPermIDInt(TQLONG v) {
  // A value that finds no room is left out; the call answers 0 all the same.
  return TQGuardAlloc(TQ_S_OK, [&] {
    // Keeps the ascending order that FindPermID's early stop relies on: 2 put into {-5, 3} gives
    // {-5, 2, 3}. Duplicates are not checked here, so callers must rule them out first.
    perms_.insert(std::upper_bound(perms_.begin(), perms_.end(), v), v);
    return TQ_S_OK;
  });
}

TQSTATUS TQPrincipalEl::RemovePermID(TQLONG v) {
  // The sign must match as well: removing 5 leaves a stored -5 alone. A value that is absent still
  // counts as success.
  auto it = std::find(perms_.begin(), perms_.end(), v);
  if (it != perms_.end()) perms_.erase(it);
  return TQ_S_OK;
}

// Drains the entry from the smallest value up, so revocations come out before grants: {-5, -2, 3}
// yields -5, -2, 3. TQ_E_FAIL then tells the caller that the entry is empty.
TQSTATUS TQPrincipalEl::RemoveNextPermID(TQLONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  if (perms_.empty()) return TQ_E_FAIL;
  *out = perms_.front();
  perms_.erase(perms_.begin());
  return TQ_S_OK;
}

TQSTATUS TQPrincipalEl::AddPermIDList(TQPrincipalEl* src, TQULONG mode) {
  if (src == nullptr) return TQ_E_INVALIDARG;
  // The loop runs over a copy, because src may be this very entry and AddPermID works on the same
  // vector.
  std::vector<TQLONG> copy = src->perms_;
  for (TQLONG v : copy) {
    // Mode 1 takes only the grants and mode 2 only the revocations; any other mode takes both.
    // Each value goes through AddPermID, so one that meets its opposite here cancels it instead of
    // replacing it.
    if ((mode == 1 && v < 0) || (mode == 2 && v > 0)) continue;
    AddPermID(v);
  }
  return TQ_S_OK;
}

// Writes the count, then each signed value as 32 bits, so -5 goes out as 0xFFFFFFFB. The stored
// order is kept.
TQSTATUS TQPrincipalEl::PackPermIDs(TQBlockWriter* w) {
  if (w == nullptr) return TQ_E_INVALIDARG;
  if (!w->U32(static_cast<TQULONG>(perms_.size()))) return TQ_E_BUFTOOSMALL;
  for (TQLONG v : perms_)
    if (!w->U32(static_cast<TQULONG>(v))) return TQ_E_BUFTOOSMALL;
  return TQ_S_OK;
}

TQSTATUS TQPrincipalEl::UnpackPermIDs(TQBlockReader* r, TQHashTable* map) {
  if (r == nullptr) return TQ_E_INVALIDARG;
  if (!perms_.empty()) return TQ_E_FAIL;
  TQULONG k = 0;
  // Each value takes four bytes, so a count the remaining bytes cannot hold is refused before any
  // memory is reserved: with 10 bytes left, at most 2 values pass. This also means that the reads
  // in the loop below cannot run short.
  if (!r->U32(&k) || k > r->Left() / 4) return TQ_E_FAIL;
  // Values gather here first, so a form refused half way leaves perms_ empty.
  std::vector<TQLONG> read;
  const TQSTATUS alloc = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // With the whole count reserved now, push_back in the loop needs no allocation and can stay
    // outside the guard.
    read.reserve(k);
    return TQ_S_OK;
  });
  if (alloc != TQ_S_OK) return alloc;
  for (TQULONG i = 0; i < k; ++i) {
    TQULONG w = 0;
    r->U32(&w);
    TQLONG v = static_cast<TQLONG>(w);
    // 0 names nothing; the most negative value has no absolute value.
    if (v == 0 || v == INT32_MIN) return TQ_E_FAIL;
    if (map != nullptr) {
      // The map is keyed by the unsigned identifier, and the sign is put back afterwards: if the
      // form's 7 is 12 in this process, -7 becomes -12.
      auto* pair = static_cast<TQIDIDEl*>(map->lookup(TQHashNumKey(static_cast<TQULONG>(Abs(v)))));
      if (pair == nullptr) return TQ_E_FAIL;
      v = v < 0 ? -static_cast<TQLONG>(pair->id) : static_cast<TQLONG>(pair->id);
    }
    // Compared after renumbering, because two different identifiers in the form may map to the
    // same one here. Ignoring the sign also refuses a grant and a revocation of one permission.
    for (TQLONG seen : read)
      if (Abs(seen) == Abs(v)) return TQ_E_FAIL;
    read.push_back(v);
  }
  // Inserting one by one restores the ascending order, which renumbering may have broken.
  // Duplicates were ruled out above, so the unchecked insert is enough.
  for (TQLONG v : read) AddPermIDInt(v);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// TQACLEntryIndex

bool TQACLEntryIndex::Reserve(std::size_t n) {
  // The table stays at most half full, so every probe run ends at a free slot; Find, Put and Erase
  // would not terminate without one. Reserve(0) on a new index allocates nothing, so it does not
  // prepare for a Put.
  if (n * 2 <= slots_.size()) return true;
  std::size_t size = 8;
  unsigned bits = 3;
  while (size < n * 2) size <<= 1, ++bits;
  std::vector<Slot> old;
  // The new slots are allocated before any member changes, so on failure the index is still whole.
  if (!TQGuardAlloc(false, [&] {
        old.assign(size, Slot{0, nullptr});
        return true;
      }))
    return false;
  old.swap(slots_);
  mask_ = size - 1;
  // Home keeps the top bits of a 32-bit product. Room for 5 entries gives 16 slots, 4 bits and a
  // shift of 28, so homes run from 0 to 15.
  shift_ = 32 - bits;
  count_ = 0;
  // Homes depend on the size, so each entry is placed anew. Put counts them again, which is why
  // count_ was set to zero.
  for (const Slot& s : old)
    if (s.id != 0) Put(s.id, s.entry);
  return true;
}

void TQACLEntryIndex::Put(TQULONG id, TQPrincipalEl* entry) {
  for (std::size_t i = Home(id);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.id == id) {
      s.entry = entry;
      return;
    }
    if (s.id == 0) {
      s = Slot{id, entry};
      ++count_;
      return;
    }
  }
}

// Leaves no deletion marker. Find stops at the first free slot, so the rest of the run has to be
// closed up, or entries beyond the hole would be lost to it.
void TQACLEntryIndex::Erase(TQULONG id) {
  if (slots_.empty()) return;
  std::size_t i = Home(id);
  while (slots_[i].id != id) {
    if (slots_[i].id == 0) return;
    i = (i + 1) & mask_;
  }
  // Moves back every later slot of the run whose home the hole now breaks.
  for (std::size_t j = (i + 1) & mask_; slots_[j].id != 0; j = (j + 1) & mask_) {
    std::size_t home = Home(slots_[j].id);
    // An entry stays if its home lies after the hole and no later than its own slot, counted
    // around the end of the table. With 8 slots, a hole at 6 and an entry at 1, home 7 stays, but
    // home 5 moves into slot 6, since a probe from 5 would stop at the hole.
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{0, nullptr};
  --count_;
}

// ---------------------------------------------------------------------------
// TQACLModule

// The base keeps the library loaded from before the map lock is made until
// after everything here is gone.
TQACLModule::TQACLModule() : mapLock_(new (std::nothrow) TQRWLock()) {
  pthread_mutex_init(&counterLock_, nullptr);
}

TQACLModule::~TQACLModule() {
  // Detached first, because the holder is bound to SetObject and GetObject, which use the
  // event_log_ emptied below.
  elc_.Detach();
  context_.reset();
  msg_db_.reset();
  event_log_.Set(nullptr);
  mapLock_.reset();
  pthread_mutex_destroy(&counterLock_);
}

TQSTATUS TQACLModule::QueryExtra(const GUID& iid, void** out) { return elc_.Answer(iid, out); }

TQSTATUS TQACLModule::FirstInit(ITQObject* context) {
  context_.reset(TQGetContext(context));
  // A missing context is no error: the maps work without one, and only the registration, event
  // log, message database and lock set-up are skipped.
  if (!context_) return TQ_S_OK;
  context_->SetObject("IID_ITQModuleACL", 0, 0, 0, static_cast<ITQModuleACL*>(this), nullptr, nullptr, 0);
  TQUseContext(AsObject(), context_.get(), "IID_ITQEventLog", IID_ITQEventLogClient);
  msg_db_ = TQTakeMsgDB(context_.get(), "tqsession");
  if (mapLock_) mapLock_->Init(context_.get());
  return TQ_S_OK;
}

TQSTATUS TQACLModule::CreateACL(TQULONG, ITQACL** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // The constructor allocates the map lock without throwing, so it may be null. The methods that
  // take the lock test for that as well.
  if (!mapLock_) return TQ_E_OUTOFMEMORY;
  TQACL* acl = new (std::nothrow) TQACL(this);
  if (acl == nullptr) return TQ_E_OUTOFMEMORY;
  *out = static_cast<ITQACL*>(acl);
  return TQ_S_OK;
}

TQSTATUS TQACLModule::SetObject(ITQObject* obj) { return event_log_.Set(obj); }

TQSTATUS TQACLModule::GetObject(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  ITQEventLog* log = event_log_.Acquire();
  *out = log;
  return log != nullptr ? TQ_S_OK : TQ_E_NOCLASS;
}

namespace {

// Folds as std::tolower does in the process locale, reading its table once.
void Fold(char* p, std::size_t n) {
  const std::int32_t* lower = *__ctype_tolower_loc();
  // The cast to unsigned char maps bytes from 0x80 up to table indexes 128 to 255 rather than
  // negative ones. Folding goes byte by byte, so lengths never change.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(lower[static_cast<unsigned char>(p[i])]);
}

}  // namespace

// Principal identifiers ignore letter case, as the store's names do.
std::string TQACLModule::Key(const char* prefix, const char* name) {
  std::string key;
  KeyView(prefix, name, nullptr, 0, &key);
  return key;
}

std::string_view TQACLModule::KeyView(const char* prefix, const char* name, char* room, std::size_t size,
                                      std::string* spill) {
  std::size_t pn = prefix != nullptr ? std::strlen(prefix) : 0;
  std::size_t nn = std::strlen(name);
  char* out = room;
  // The key is stored without a NUL, so one of exactly `size` bytes still fits: prefix "A" and a
  // 319-byte name fill a room of 320. The returned view points into room or *spill and is good
  // only as long as that buffer is left alone.
  if (pn + nn > size || room == nullptr) {
    spill->resize(pn + nn);
    out = spill->data();
  }
  if (pn > 0) std::memcpy(out, prefix, pn);
  std::memcpy(out + pn, name, nn);
  // Only the name part is folded, and only for the prefix "B": "B" with "Bob" gives "Bbob", while
  // keys with prefix "A" keep their case.
  if (pn == 1 && prefix[0] == 'B') Fold(out + 1, nn);
  return std::string_view(out, pn + nn);
}

// Takes no lock itself; the caller must hold the map lock on either side. That lets it run inside
// CreateStringID and UnpackStringIDs, which already hold the write side.
TQSTATUS TQACLModule::LookupStringID(const char* prefix, const char* name, TQULONG* id) {
  if (name == nullptr || id == nullptr) return TQ_E_INVALIDARG;
  char room[320];
  std::string spill;
  std::string_view key;
  const TQSTATUS alloc = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    key = KeyView(prefix, name, room, sizeof room, &spill);
    return TQ_S_OK;
  });
  if (alloc != TQ_S_OK) return alloc;
  TQIDEl* el = Find(key);
  if (el == nullptr) return TQACL_E_UNKNOWNNAME;
  *id = el->id;
  return TQ_S_OK;
}

TQSTATUS TQACLModule::MapStringToID(const char* prefix, const char* name, TQULONG* id) {
  if (!mapLock_) return TQ_E_FAIL;
  // The 0 asks for the shared read side; the methods that change the maps pass 1 for the write
  // side.
  TQLockGuard hold(*mapLock_.get(), 0);
  TQSTATUS st = LookupStringID(prefix, name, id);
  return st;
}

// Needs the write side of the map lock and a name that LookupStringID has just failed to find. For
// a name already mapped it would put a new identifier in place of the old one.
TQSTATUS TQACLModule::CreateStringIDInt(const char* prefix, const char* name, TQULONG* id) {
  if (name == nullptr || id == nullptr) return TQ_E_INVALIDARG;
  std::string key;
  const TQSTATUS alloc = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    key = Key(prefix, name);
    return TQ_S_OK;
  });
  if (alloc != TQ_S_OK) return alloc;
  TQULONG n = 0;
  {
    // Numbers start at 1, which leaves 0 free to mean "no identifier". A number is used up even if
    // the allocations below fail.
    TQLockGuard hold(counterLock_);
    n = next_++;
  }
  *id = n;
  auto* s = new (std::nothrow) TQStrEl(n, name);
  auto* i = new (std::nothrow) TQIDEl(key.c_str(), n);
  // The index takes the element first (the only step that can fail); one
  // the name map displaces leaves the index before it goes.
  bool indexed = s != nullptr && i != nullptr && (index_.Ready() || index_.Reserve(16));
  if (indexed) {
    const TQULONG h = tqkeyindex::TQKeyHash(key.data(), key.size(), seed_);
    bool found = false;
    const std::size_t slot = index_.Lookup(key.data(), key.size(), h, &found);
    if (found) {
      index_.Replace(slot, i);
    } else {
      indexed = index_.InsertAt(slot, i, h);
    }
  }
  // Neither map has been touched at this point, so freeing the two elements undoes everything.
  if (!indexed) {
    delete s;
    delete i;
    return TQ_E_OUTOFMEMORY;
  }
  delete nameMap_.insert(i);
  delete idMap_.insert(s);
  return TQ_S_OK;
}

TQSTATUS TQACLModule::CreateStringID(const char* prefix, const char* name, TQULONG* id) {
  if (name == nullptr || id == nullptr) return TQ_E_INVALIDARG;
  if (!mapLock_) return TQ_E_FAIL;
  // The look-up and the creation share one hold of the write side, so two threads naming the same
  // thing get the same identifier.
  TQLockGuard hold(*mapLock_.get(), 1);
  // Another thread may have made the name since the caller looked.
  TQSTATUS st = LookupStringID(prefix, name, id);
  if (st == TQACL_E_UNKNOWNNAME) st = CreateStringIDInt(prefix, name, id);
  return st;
}

TQSTATUS TQACLModule::DestroyStringID(const char* prefix, TQULONG id) {
  if (!mapLock_) return TQ_E_FAIL;
  TQLockGuard hold(*mapLock_.get(), 1);
  // The name held in the removed element is what leads to the name map's key, so the prefix must
  // be the one the name was created with. An unknown identifier is not an error.
  auto* s = static_cast<TQStrEl*>(idMap_.remove(TQHashNumKey(id)));
  TQSTATUS st = TQ_S_OK;
  if (s != nullptr) {
    st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      std::string key = Key(prefix, s->name.c_str());
      auto* i = static_cast<TQIDEl*>(nameMap_.lookup(key.c_str()));
      // Only the name's own mapping goes.
      if (i != nullptr && i->id == id) {
        if (index_.Ready()) {
          bool found = false;
          const std::size_t slot =
              index_.Lookup(key.data(), key.size(), tqkeyindex::TQKeyHash(key.data(), key.size(), seed_), &found);
          // The index only refers to the name map's element, so its slot is cleared before that
          // element is deleted.
          if (found) index_.EraseAt(slot);
        }
        delete nameMap_.remove(key.c_str());
      }
      return TQ_S_OK;
    });
    delete s;
  }
  return st;
}

TQSTATUS TQACLModule::MapIDToString(TQULONG id, char* out, TQULONG size) {
  if (out == nullptr || size == 0) return TQ_E_INVALIDARG;
  if (!mapLock_) return TQ_E_FAIL;
  TQLockGuard hold(*mapLock_.get(), 0);
  auto* s = static_cast<TQStrEl*>(idMap_.lookup(TQHashNumKey(id)));
  TQSTATUS st = TQ_E_FAIL;
  if (s != nullptr) {
    // A name too long for the buffer is cut without an error: "read" with size 4 gives "rea" and
    // TQ_S_OK.
    std::size_t n = std::min<std::size_t>(s->name.size(), size - 1);
    std::memcpy(out, s->name.data(), n);
    out[n] = '\0';
    st = TQ_S_OK;
  }
  return st;
}

namespace {

// The principal's identifier text in buf, checked as PrincipalIdText says.
TQSTATUS IdChars(ITQPrincipal* principal, char (&buf)[TQACL_MAXPRINCIPALID + 2], std::size_t* len) {
  std::memset(buf, 0, sizeof buf);
  if (principal->GetPrincipalId(buf, sizeof buf) != TQ_S_OK) return TQ_E_FAIL;
  // The forced NUL keeps strlen inside the buffer whatever the principal wrote.
  buf[sizeof buf - 1] = '\0';
  std::size_t n = std::strlen(buf);
  // The buffer holds one character more than the limit, so a 256-character text shows up as too
  // long instead of looking like a valid one of 255. Empty text is refused too.
  if (n == 0 || n > TQACL_MAXPRINCIPALID) return TQ_E_FAIL;
  *len = n;
  return TQ_S_OK;
}

}  // namespace

TQSTATUS TQACLModule::PrincipalIdText(ITQPrincipal* principal, std::string* text) {
  char buf[TQACL_MAXPRINCIPALID + 2];
  std::size_t n = 0;
  if (IdChars(principal, buf, &n) != TQ_S_OK) return TQ_E_FAIL;
  const TQSTATUS alloc = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    text->assign(buf, n);
    return TQ_S_OK;
  });
  if (alloc != TQ_S_OK) return alloc;
  return TQ_S_OK;
}

TQSTATUS TQACLModule::MapPrincipalToID(ITQPrincipal* principal, TQULONG* id) {
  if (principal == nullptr || id == nullptr) return TQ_E_INVALIDARG;
  std::string text;
  TQSTATUS st = PrincipalIdText(principal, &text);
  if (st != TQ_S_OK) return st;
  return MapStringToID("B", text.c_str(), id);
}

TQSTATUS TQACLModule::MapQuestion(const char* permission, ITQPrincipal* principal, TQULONG* perm, TQULONG* id) {
  if (permission == nullptr || principal == nullptr || perm == nullptr || id == nullptr) return TQ_E_INVALIDARG;
  if (!mapLock_) return TQ_E_FAIL;
  char text[TQACL_MAXPRINCIPALID + 2];
  std::size_t n = 0;
  // Kept rather than returned at once, so that an unknown permission is reported ahead of an
  // unreadable principal. If the permission is known, *perm is set and *id is 0 when this status
  // is returned.
  TQSTATUS textStatus = IdChars(principal, text, &n);
  char permRoom[320], principalRoom[TQACL_MAXPRINCIPALID + 2];
  std::string spill;
  std::string_view permKey, principalKey;
  const TQSTATUS alloc = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    permKey = KeyView("A", permission, permRoom, sizeof permRoom, &spill);
    return TQ_S_OK;
  });
  if (alloc != TQ_S_OK) return alloc;
  // No spill is needed: the text has at most 255 characters, so with its prefix it takes 256 of
  // the 257 bytes in the room.
  if (textStatus == TQ_S_OK) principalKey = KeyView("B", text, principalRoom, sizeof principalRoom, nullptr);
  TQLockGuard hold(*mapLock_.get(), 0);
  TQIDEl* p = Find(permKey);
  if (p == nullptr) return TQACL_E_UNKNOWNNAME;
  *perm = p->id;
  *id = 0;
  if (textStatus == TQ_S_OK) {
    if (TQIDEl* q = Find(principalKey)) *id = q->id;
  }
  return textStatus;
}

TQSTATUS TQACLModule::MapOrCreatePrincipal(ITQPrincipal* principal, TQULONG* id) {
  if (principal == nullptr || id == nullptr) return TQ_E_INVALIDARG;
  std::string text;
  TQSTATUS st = PrincipalIdText(principal, &text);
  if (st != TQ_S_OK) return st;
  // Tries the read side first, so only a principal not yet named pays for the write side.
  // CreateStringID looks again under that lock.
  st = MapStringToID("B", text.c_str(), id);
  if (st == TQACL_E_UNKNOWNNAME) st = CreateStringID("B", text.c_str(), id);
  return st;
}

TQSTATUS TQACLModule::PackStringIDs(const char* prefix, TQBlockWriter* w) {
  if (w == nullptr) return TQ_E_INVALIDARG;
  if (!mapLock_) return TQ_E_FAIL;
  std::string p = prefix != nullptr ? prefix : "";
  TQLockGuard hold(*mapLock_.get(), 0);
  // The name space's records, in the name map's order.
  std::vector<TQIDEl*> els;
  TQSTATUS st = TQ_S_OK;
  st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // The maps change only under the write side, so the count holds.
    els.reserve(nameMap_.getCount());
    return TQ_S_OK;
  });
  if (st == TQ_S_OK)
    nameMap_.walkElements([&](TQHashEl* e) {
      const char* key = static_cast<const char*>(e->getKey());
      // An empty prefix matches every key. The capacity test keeps push_back from allocating, as
      // it runs outside the guard.
      if (std::strncmp(key, p.c_str(), p.size()) == 0 && els.size() < els.capacity())
        els.push_back(static_cast<TQIDEl*>(e));
      return 0;
    });
  if (st == TQ_S_OK && !w->U32(static_cast<TQULONG>(els.size()))) st = TQ_E_BUFTOOSMALL;
  for (std::size_t i = 0; st == TQ_S_OK && i < els.size(); ++i) {
    const char* key = static_cast<const char*>(els[i]->getKey());
    // The name as it was given (the identifier map keeps it unfolded).
    auto* s = static_cast<TQStrEl*>(idMap_.lookup(TQHashNumKey(els[i]->id)));
    const char* name = s != nullptr ? s->name.c_str() : key + p.size();
    // A record is the identifier and the name with its NUL: "read" takes 4 + 5 = 9 bytes.
    if (!w->U32(els[i]->id) || !w->Bytes(name, static_cast<TQULONG>(std::strlen(name) + 1))) st = TQ_E_BUFTOOSMALL;
  }
  return st;
}

TQSTATUS TQACLModule::UnpackStringIDs(const char* prefix, TQBlockReader* r, TQHashTable** mapOut) {
  if (r == nullptr || mapOut == nullptr) return TQ_E_INVALIDARG;
  *mapOut = nullptr;
  if (!mapLock_) return TQ_E_FAIL;
  TQULONG count = 0;
  // Every record takes at least five bytes.
  if (!r->U32(&count) || count > r->Left() / 5) return TQ_E_FAIL;
  auto* map = new (std::nothrow) TQHashTable(TQHASH_KEY_NUMBER, TQACL_BUCKETS, 1);
  if (map == nullptr) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = TQ_S_OK;
  // Held across the whole table, which is why the loop uses LookupStringID and CreateStringIDInt,
  // the two that do not take the lock themselves.
  TQLockGuard hold(*mapLock_.get(), 1);
  for (TQULONG i = 0; i < count && st == TQ_S_OK; ++i) {
    TQULONG formId = 0;
    // Each identifier in the form must be non-zero and appear once, so the renumbering has one
    // answer for each. Two of them may still lead to one local identifier if their names give the
    // same key.
    if (!r->U32(&formId) || formId == 0 || map->lookup(TQHashNumKey(formId)) != nullptr) {
      st = TQ_E_FAIL;
      break;
    }
    const char* name = nullptr;
    if (!r->String(&name)) {
      st = TQ_E_FAIL;
      break;
    }
    TQULONG id = 0;
    st = LookupStringID(prefix, name, &id);
    if (st == TQACL_E_UNKNOWNNAME) st = CreateStringIDInt(prefix, name, &id);
    if (st != TQ_S_OK) break;
    auto* pair = new (std::nothrow) TQIDIDEl(formId, id);
    if (pair == nullptr) {
      st = TQ_E_OUTOFMEMORY;
      break;
    }
    delete map->insert(pair);
  }
  // The renumbering map is local to this call, so it can be freed or handed over without the lock.
  // Names created before a failing record stay in the module's maps.
  hold.Unlock();
  if (st != TQ_S_OK) {
    delete map;
    return st;
  }
  *mapOut = map;
  return TQ_S_OK;
}

}  // namespace tqacl
