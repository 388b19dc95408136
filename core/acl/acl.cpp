// Access lists: permission tables, IsPermitted, enumerations and the
// marshalled form.
#include <map>
#include <new>

#include "acl.h"
#include "tqassoc.h"
#include "tqctxsvc.h"
#include "tqlockguard.h"

namespace tqacl {

namespace {

// Group faces with a reference each, and the values they hold.
struct GroupView {
  // The reference keeps the group alive once the list lock is released, when another thread may
  // delete the entry it came from.
  TQComPtr<ITQPrincipalGroup> group;
  // Signed identifiers: positive grants, negative revokes. IsPermitted stores just the value for
  // the permission asked about, EnumPermissions a copy of the entry's whole list.
  std::vector<TQLONG> perms;
};

// Whether the principal is a member of the group (asked with no list lock held).
bool Member(ITQPrincipalGroup* group, ITQPrincipal* principal) {
  // A failed call counts as not being a member, so a group that cannot answer neither grants nor
  // revokes.
  char member = 0;
  return group->HasPrincipal(0, principal, &member) == TQ_S_OK && member == 1;
}

}  // namespace

// The lock is allocated without throwing, and a constructor has no status to return, so a failed
// allocation shows up later: methods that need the lock test lock_ first and answer TQ_E_FAIL.
TQACL::TQACL(TQACLModule* module)
    : module_(TQComPtr<TQACLModule>::share(module)), lock_(new (std::nothrow) TQRWLock()) {
  if (lock_) lock_->Init(module_->Context());
}

// Removing an element disturbs the walk, so it restarts from the front after each removal and ends
// when a table has no element left.
TQACL::~TQACL() {
  // The tables destroy their entries before the module goes.
  for (TQHashTable* t : {&users_, &groups_}) {
    t->resetPosition();
    while (TQHashEl* e = t->getNextElement()) {
      delete t->remove(e->getKey());
      t->resetPosition();
    }
  }
  // The lock was initialised with the module's context, so it goes while the module is still
  // referenced.
  lock_.reset();
  module_.reset();
}

// Picks the table by the principal's own type. Null means the type could not be read or is neither
// user nor group; callers turn that into TQ_E_FAIL. `type` may be null when the caller needs just
// the table.
TQHashTable* TQACL::TableFor(ITQPrincipal* principal, TQULONG* type) {
  TQULONG t = 0;
  if (principal->GetPrincipalType(&t) != TQ_S_OK) return nullptr;
  if (type != nullptr) *type = t;
  if (t == TQPRINCIPAL_USER) return &users_;
  if (t == TQPRINCIPAL_GROUP) return &groups_;
  return nullptr;
}

// Answers in two stages: the principal's own entry decides if it names the permission, and its
// groups are asked only if it does not. A user holding 7 stays granted even when a member group
// holds -7. Not finding an answer is a success with TQACL_UNSPECIFIED.
TQSTATUS TQACL::IsPermitted(ITQPrincipal* principal, const char* permission, TQULONG* result) {
  if (principal == nullptr || result == nullptr) return TQ_E_INVALIDARG;
  *result = TQACL_UNSPECIFIED;
  if (!lock_) return TQ_E_FAIL;
  TQULONG perm = 0, id = 0;
  TQSTATUS st = module_->MapQuestion(permission, principal, &perm, &id);
  // A name the module has never mapped cannot be in the list, so the answer stays unspecified
  // rather than becoming an error.
  if (st == TQACL_E_UNKNOWNNAME) return TQ_S_OK;
  if (st != TQ_S_OK) return st;
  TQULONG type = 0;
  TQHashTable* table = TableFor(principal, &type);
  if (table == nullptr) return TQ_E_FAIL;

  // Declared before the guard so that it is destroyed after it: on an early return the group
  // references are dropped with the lock already released.
  std::vector<GroupView> views;
  TQLockGuard hold(*lock_.get(), 0);
  // With no identifier there can be no entry of its own, but the groups may still answer.
  if (id != 0) {
    if (TQPrincipalEl* own = IndexFor(table).Find(id)) {
      // FindPermID takes the plain identifier in v and leaves the stored signed value there:
      // asking for 7 gives 7 if granted, -7 if revoked and 0 if the entry does not name it.
      TQLONG v = static_cast<TQLONG>(perm);
      own->FindPermID(&v);
      if (v != 0) {
        *result = v > 0 ? TQACL_GRANTED : TQACL_REVOKED;
        return TQ_S_OK;
      }
    }
  }
  // Groups are not looked up as members of other groups.
  if (type == TQPRINCIPAL_GROUP || groupIndex_.Size() == 0) return TQ_S_OK;
  // The groups that name the permission, asked about membership after the
  // lock is released.  The tables change only under the write side, so the
  // count holds while the read side is held.
  st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    views.reserve(groupIndex_.Size());
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  groups_.walkElements([&](TQHashEl* e) {
    auto* g = static_cast<TQPrincipalEl*>(e);
    TQLONG v = static_cast<TQLONG>(perm);
    g->FindPermID(&v);
    // A group without a group face cannot be asked about membership and is passed over. The
    // capacity test keeps the push within the reservation made above.
    if (g->Group() != nullptr && v != 0 && views.size() < views.capacity()) {
      views.push_back(GroupView{TQComPtr<ITQPrincipalGroup>::share(g->Group()), {v}});
    }
    return 0;
  });
  // From here on the code calls into group objects, which must not happen under the list lock. It
  // works on the copied values and references alone.
  hold.Unlock();
  bool granted = false, revoked = false;
  for (auto& g : views) {
    if (!Member(g.group.get(), principal)) continue;
    if (g.perms[0] < 0) {
      revoked = true;
    } else {
      granted = true;
    }
  }
  views.clear();
  // Any member group revoking wins over any granting, whatever the order.
  if (revoked) {
    *result = TQACL_REVOKED;
  } else if (granted) {
    *result = TQACL_GRANTED;
  }
  return TQ_S_OK;
}

TQSTATUS TQACL::GrantPermission(ITQPrincipal* principal, const char* permission) {
  return AddPermission(principal, permission, 1);
}

TQSTATUS TQACL::RevokePermission(ITQPrincipal* principal, const char* permission) {
  return AddPermission(principal, permission, 0);
}

// Stores the permission as a signed identifier: for identifier 12, a grant of 1 adds 12 and any
// other value adds -12. Unlike the query and remove paths, this one creates identifiers for names
// and principals not seen before.
TQSTATUS TQACL::AddPermission(ITQPrincipal* principal, const char* permission, char grant) {
  if (principal == nullptr || permission == nullptr) return TQ_E_INVALIDARG;
  if (!lock_) return TQ_E_FAIL;
  TQULONG perm = 0;
  TQSTATUS st = module_->MapStringToID("A", permission, &perm);
  if (st == TQACL_E_UNKNOWNNAME) st = module_->CreateStringID("A", permission, &perm);
  if (st != TQ_S_OK) return st;
  TQULONG id = 0;
  st = module_->MapOrCreatePrincipal(principal, &id);
  if (st != TQ_S_OK) return st;
  TQHashTable* table = TableFor(principal, nullptr);
  if (table == nullptr) return TQ_E_FAIL;
  TQLONG v = grant == 1 ? static_cast<TQLONG>(perm) : -static_cast<TQLONG>(perm);

  // The index finds by identifier the same entries the table owns, so both must change within one
  // hold of the write lock.
  TQACLEntryIndex& index = IndexFor(table);
  TQLockGuard hold(*lock_.get(), 1);
  TQPrincipalEl* entry = index.Find(id);
  if (entry == nullptr) {
    // A group's entry asks the principal module for its group face: made
    // with no lock held.
    hold.Unlock();
    auto* made = new (std::nothrow) TQPrincipalEl(id, principal, module_->Context());
    if (made == nullptr) return TQ_E_OUTOFMEMORY;
    hold.Lock();
    // Another thread may have added this principal while the lock was released, so look again. If
    // it did, its entry is used and the new one is dropped; inserting both would displace an entry
    // already in use.
    entry = index.Find(id);
    if (entry == nullptr) {
      // Room in the index is secured before the table is touched, so a failure here leaves both
      // unchanged.
      if (!index.Reserve(index.Size() + 1)) {
        hold.Unlock();
        delete made;
        return TQ_E_OUTOFMEMORY;
      }
      table->insert(made);
      index.Put(id, made);
      entry = made;
    } else {
      delete made;
    }
  }
  entry->AddPermID(v);
  return TQ_S_OK;
}

// Removing something unknown succeeds and creates no identifiers. The entry itself stays even when
// its last permission goes, so EnumPrincipals still lists the principal until RemovePrincipal is
// called.
TQSTATUS TQACL::RemovePermission(ITQPrincipal* principal, const char* permission) {
  if (principal == nullptr || permission == nullptr) return TQ_E_INVALIDARG;
  if (!lock_) return TQ_E_FAIL;
  TQULONG perm = 0, id = 0;
  TQSTATUS st = module_->MapStringToID("A", permission, &perm);
  if (st == TQ_S_OK) st = module_->MapPrincipalToID(principal, &id);
  if (st == TQACL_E_UNKNOWNNAME) return TQ_S_OK;
  if (st != TQ_S_OK) return st;
  TQHashTable* table = TableFor(principal, nullptr);
  if (table == nullptr) return TQ_E_FAIL;
  TQLockGuard hold(*lock_.get(), 1);
  if (TQPrincipalEl* entry = IndexFor(table).Find(id)) {
    // The caller does not say whether the permission was granted or revoked, so both signs are
    // removed.
    entry->RemovePermID(static_cast<TQLONG>(perm));
    entry->RemovePermID(-static_cast<TQLONG>(perm));
  }
  return TQ_S_OK;
}

// Only this list's entry goes: the identifier stays, so entries of other
// lists for the same principal stay reachable.
TQSTATUS TQACL::RemovePrincipal(ITQPrincipal* principal) {
  if (principal == nullptr) return TQ_E_INVALIDARG;
  if (!lock_) return TQ_E_FAIL;
  TQULONG id = 0;
  TQSTATUS st = module_->MapPrincipalToID(principal, &id);
  if (st == TQACL_E_UNKNOWNNAME) return TQ_S_OK;
  if (st != TQ_S_OK) return st;
  TQHashTable* table = TableFor(principal, nullptr);
  if (table == nullptr) return TQ_E_FAIL;
  // Taken out under the lock but deleted after it, so the entry's destructor does not run with the
  // list locked. It stays null if the principal had no entry, and deleting null does nothing.
  TQHashEl* gone = nullptr;
  {
    TQLockGuard hold(*lock_.get(), 1);
    gone = table->remove(TQHashNumKey(id));
    // Erased in the same hold as the table's removal; otherwise a later Find could return the
    // deleted entry.
    IndexFor(table).Erase(id);
  }
  delete gone;
  return TQ_S_OK;
}

TQSTATUS TQACL::EnumPrincipals(ITQEnumObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!lock_) return TQ_E_FAIL;
  TQComPtr<TQEnumObject> en(new (std::nothrow) TQEnumObject());
  if (!en) return TQ_E_OUTOFMEMORY;
  // References are collected under the read lock and appended after it is released, so the
  // enumeration is a snapshot: users first, then groups.
  std::vector<TQComPtr<ITQPrincipal>> all;
  TQLockGuard hold(*lock_.get(), 0);
  const TQSTATUS alloc = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    all.reserve(users_.getCount() + groups_.getCount());
    return TQ_S_OK;
  });
  if (alloc != TQ_S_OK) return alloc;
  for (TQHashTable* t : {&users_, &groups_})
    t->walkElements([&](TQHashEl* e) {
      ITQPrincipal* p = static_cast<TQPrincipalEl*>(e)->Principal();
      if (p != nullptr && all.size() < all.capacity()) all.push_back(TQComPtr<ITQPrincipal>::share(p));
      return 0;
    });
  hold.Unlock();
  for (const TQComPtr<ITQPrincipal>& p : all) en->AppendObject(0, p.get());
  all.clear();
  *out = en.detach();
  return TQ_S_OK;
}

TQSTATUS TQACL::EnumGrantedPermissions(ITQPrincipal* principal, ITQEnumObject** out) {
  return EnumPermissions(principal, out, 1);
}

TQSTATUS TQACL::EnumRevokedPermissions(ITQPrincipal* principal, ITQEnumObject** out) {
  return EnumPermissions(principal, out, 0);
}

// Lists the names behind one sign of the merged permissions. The principal needs an entry of its
// own in this list: without one the result is TQ_E_FAIL, whatever its groups hold.
TQSTATUS TQACL::EnumPermissions(ITQPrincipal* principal, ITQEnumObject** out, char granted) {
  if (principal == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!lock_) return TQ_E_FAIL;
  TQULONG id = 0;
  TQSTATUS st = module_->MapPrincipalToID(principal, &id);
  if (st != TQ_S_OK) return st;
  TQULONG type = 0;
  TQHashTable* table = TableFor(principal, &type);
  if (table == nullptr) return TQ_E_FAIL;

  std::vector<TQLONG> own;
  std::vector<GroupView> views;
  TQLockGuard hold(*lock_.get(), 0);
  TQPrincipalEl* entry = IndexFor(table).Find(id);
  if (entry == nullptr) return TQ_E_FAIL;
  st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // Copied, because the entry may change or go once the lock is released.
    own = entry->Perms();
    if (type == TQPRINCIPAL_USER) {
      std::vector<TQPrincipalEl*> els;
      els.reserve(groups_.getCount());
      views.reserve(groups_.getCount());
      groups_.walkElements([&](TQHashEl* e) {
        if (els.size() < els.capacity()) els.push_back(static_cast<TQPrincipalEl*>(e));
        return 0;
      });
      for (TQPrincipalEl* g : els) {
        if (g->Group() == nullptr || g->Perms().empty()) continue;
        views.push_back(GroupView{TQComPtr<ITQPrincipalGroup>::share(g->Group()), g->Perms()});
      }
    }
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  hold.Unlock();

  // The merged values: the principal's own, then for every other permission
  // the member groups' by the same rule as IsPermitted.
  std::map<TQLONG, TQLONG> merged;  // absolute identifier -> signed value
  st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // Keyed without the sign, so a grant and a revocation of one permission meet in the same slot:
    // own values 5 and -8 become 5 -> 5 and 8 -> -8.
    for (TQLONG v : own) merged[v < 0 ? -v : v] = v;
    std::map<TQLONG, TQLONG> fromGroups;
    for (auto& g : views) {
      if (!Member(g.group.get(), principal)) continue;
      for (TQLONG v : g.perms) {
        TQLONG a = v < 0 ? -v : v;
        auto it = fromGroups.find(a);
        if (it == fromGroups.end()) {
          fromGroups.emplace(a, v);
        } else if (v < 0) {
          // A revocation overwrites what is there and a grant never does, so the order of groups
          // does not matter: 8 from one group and -8 from another end as -8 either way round.
          it->second = v;
        }
      }
    }
    // emplace leaves existing keys alone, which is how the principal's own value wins: an own 8
    // stays 8 although the groups say -8.
    for (auto& [a, v] : fromGroups) merged.emplace(a, v);
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  views.clear();

  auto* en = new (std::nothrow) TQEnumObject();
  if (en == nullptr) return TQ_E_OUTOFMEMORY;
  std::vector<TQLONG> list;
  // For example, merged values 3, -8 and -9 give the list 3 for grants, and -9, -8 for
  // revocations.
  for (auto& [a, v] : merged)
    if ((granted == 1 && v > 0) || (granted != 1 && v < 0)) list.push_back(v);
  // Ascending signed order: grants by identifier, revocations highest first.
  std::sort(list.begin(), list.end());
  TQSTATUS last = TQ_S_OK;
  for (TQLONG v : list) {
    char name[256];
    TQSTATUS s = module_->MapIDToString(static_cast<TQULONG>(v < 0 ? -v : v), name, sizeof name);
    if (s != TQ_S_OK) {
      last = s;
      continue;
    }
    TQComPtr<ITQBuffer> buf(TQCreateBufferFromString(name));
    if (!buf) continue;
    last = en->AppendObject(0, buf.get());
  }
  *out = en;
  return last;
}

// ---------------------------------------------------------------------------
// The marshalled form.

TQSTATUS TQACL::MarshalSize(TQULONG* size) {
  // Runs the same Pack as Marshal with a writer that has no memory behind it and just counts, so
  // the size follows the format without a second description of it.
  if (size == nullptr) return TQ_E_INVALIDARG;
  TQBlockWriter w;
  TQSTATUS st = Pack(&w);
  *size = static_cast<TQULONG>(w.Size());
  return st;
}

TQSTATUS TQACL::Marshal(unsigned char* out) {
  // The writer is given no limit here, so the caller must supply a block large enough for the
  // whole form.
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQBlockWriter w(out, TQBlockWriter::kUnbounded);
  return Pack(&w);
}

TQSTATUS TQACL::Unmarshal(unsigned char* bytes, TQULONG length) {
  if (bytes == nullptr || length == 0) return TQ_E_INVALIDARG;
  TQBlockReader r(bytes, length);
  return Unpack(&r);
}

TQSTATUS TQACL::MarshalBuffer(ITQBuffer* target, TQULONG offset) {
  if (target == nullptr || target->GetAddress() == nullptr || target->GetSize() == 0) return TQ_E_FAIL;
  TQULONG size = target->GetSize();
  // An offset equal to the size passes this test but leaves no room, so Pack's first write fails
  // with the same status.
  if (offset > size) return TQ_E_BUFTOOSMALL;
  // Written in one pass that never runs past the buffer.
  TQBlockWriter w(target->GetAddress() + offset, size - offset);
  return Pack(&w);
}

TQSTATUS TQACL::UnmarshalBuffer(ITQBuffer* source, TQULONG offset) {
  if (source == nullptr || source->GetAddress() == nullptr || source->GetSize() == 0) return TQ_E_FAIL;
  TQULONG size = source->GetSize();
  // Unlike MarshalBuffer, an offset equal to the size is refused at once, as there is nothing to
  // read.
  if (offset >= size) return TQ_E_FAIL;
  return Unmarshal(source->GetAddress() + offset, size - offset);
}

// Writes magic, version, the permission names with their identifiers, the users, then the groups;
// Unpack must read in the same order. One read lock spans both tables, so they show the same state
// of the list.
TQSTATUS TQACL::Pack(TQBlockWriter* w) {
  if (w == nullptr) return TQ_E_INVALIDARG;
  if (!lock_) return TQ_E_FAIL;
  if (!w->U32(TQACL_MAGIC) || !w->U32(TQACL_VERSION)) return TQ_E_BUFTOOSMALL;
  TQLockGuard hold(*lock_.get(), 0);
  TQSTATUS st = module_->PackStringIDs("A", w);
  if (st == TQ_S_OK) st = PackTableEntries(&users_, w);
  if (st == TQ_S_OK) st = PackTableEntries(&groups_, w);
  return st;
}

// The caller holds the list lock. The form is a count, then for each entry the length of the
// principal's own marshalled form, those bytes, and its permission identifiers.
TQSTATUS TQACL::PackTableEntries(TQHashTable* table, TQBlockWriter* w) {
  if (table == nullptr || w == nullptr) return TQ_E_INVALIDARG;
  std::vector<TQPrincipalEl*> els;
  const TQSTATUS alloc = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    els.reserve(table->getCount());
    return TQ_S_OK;
  });
  if (alloc != TQ_S_OK) return alloc;
  table->walkElements([&](TQHashEl* e) {
    if (els.size() < els.capacity()) els.push_back(static_cast<TQPrincipalEl*>(e));
    return 0;
  });
  if (!w->U32(static_cast<TQULONG>(els.size()))) return TQ_E_BUFTOOSMALL;
  for (TQPrincipalEl* e : els) {
    TQComPtr<ITQMarshal> m;
    if (e->Principal() == nullptr) return TQ_E_FAIL;
    TQSTATUS st = TQAs(e->Principal(), m);
    if (st != TQ_S_OK) return st;
    TQULONG n = 0;
    st = m->MarshalSize(&n);
    unsigned char* at = nullptr;
    if (st == TQ_S_OK && (!w->U32(n) || !w->Reserve(n, &at))) st = TQ_E_BUFTOOSMALL;
    // `at` stays null when the writer is just counting; the length has then been added and there
    // is nowhere to write the bytes.
    if (st == TQ_S_OK && at != nullptr) st = m->Marshal(at);
    m.reset();
    if (st != TQ_S_OK) return st;
    st = e->PackPermIDs(w);
    if (st != TQ_S_OK) return st;
  }
  return TQ_S_OK;
}

// Merges into the list: an entry read for a principal already present replaces the old one whole,
// and entries the form does not mention stay.
TQSTATUS TQACL::Unpack(TQBlockReader* r) {
  if (r == nullptr || r->At() == nullptr) return TQ_E_INVALIDARG;
  if (!lock_) return TQ_E_FAIL;
  TQULONG magic = 0, version = 0;
  if (!r->U32(&magic) || !r->U32(&version) || magic != TQACL_MAGIC || version != TQACL_VERSION) return TQ_E_FAIL;
  // Passed on to UnpackPermIDs, since the permission identifiers in the form were given out by the
  // module that wrote it.
  TQHashTable* map = nullptr;
  TQSTATUS st = module_->UnpackStringIDs("A", r, &map);
  if (st != TQ_S_OK) return st;
  // Read into scratch entries; the list changes only when the whole form
  // was read.
  std::vector<TQPrincipalEl*> users, groups;
  st = UnpackTableEntries(&users, r, map, TQPRINCIPAL_USER);
  if (st == TQ_S_OK) st = UnpackTableEntries(&groups, r, map, TQPRINCIPAL_GROUP);
  delete map;
  if (st == TQ_S_OK) {
    TQLockGuard hold(*lock_.get(), 1);
    // Both indexes get their room before either table changes, so running out of memory cannot
    // leave users merged and groups not.
    if (!userIndex_.Reserve(userIndex_.Size() + users.size()) ||
        !groupIndex_.Reserve(groupIndex_.Size() + groups.size())) {
      st = TQ_E_OUTOFMEMORY;
    } else {
      for (TQPrincipalEl* e : users) {
        // insert hands back the entry it displaced, if there was one. Put then points the index at
        // the new entry. If the form names a principal twice, the later entry wins.
        delete users_.insert(e);
        userIndex_.Put(e->Id(), e);
      }
      for (TQPrincipalEl* e : groups) {
        delete groups_.insert(e);
        groupIndex_.Put(e->Id(), e);
      }
    }
  }
  if (st != TQ_S_OK) {
    // On failure nothing was inserted, so the scratch lists still own their entries; on success
    // the tables own them.
    for (TQPrincipalEl* e : users) delete e;
    for (TQPrincipalEl* e : groups) delete e;
  }
  return st;
}

TQSTATUS TQACL::UnpackTableEntries(std::vector<TQPrincipalEl*>* into, TQBlockReader* r, TQHashTable* map,
                                   TQULONG type) {
  if (into == nullptr || r == nullptr) return TQ_E_INVALIDARG;
  // The limit is checked before the count sizes the reservation: with 40 bytes left at most 5
  // entries are accepted, so a wrong count cannot ask for a huge block.
  TQULONG count = 0;
  // Every entry takes at least its two counts.
  if (!r->U32(&count) || count > r->Left() / 8) return TQ_E_FAIL;
  const TQSTATUS alloc = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    into->reserve(into->size() + count);
    return TQ_S_OK;
  });
  if (alloc != TQ_S_OK) return alloc;
  for (TQULONG i = 0; i < count; ++i) {
    TQULONG n = 0;
    if (!r->U32(&n) || n == 0 || n > r->Left()) return TQ_E_FAIL;
    TQComPtr<ITQPrincipal> principal;
    TQSTATUS st = TQContextCreatePrincipal(module_->Context(), nullptr, type, 0, principal.put());
    if (st != TQ_S_OK) return st;
    if (!principal) return TQ_E_FAIL;
    TQComPtr<ITQMarshal> m;
    st = principal.As(m);
    if (st == TQ_S_OK) st = m->Unmarshal(const_cast<unsigned char*>(r->At()), n);
    m.reset();
    // Moves on by the recorded length, however much Unmarshal used, so the reader stands at the
    // permission identifiers.
    r->Skip(n);
    TQULONG got = 0;
    // The bytes just read may have changed the principal's type, so it is checked again; a group
    // must not land among the users.
    if (st == TQ_S_OK && (principal->GetPrincipalType(&got) != TQ_S_OK || got != type)) st = TQ_E_FAIL;
    TQULONG id = 0;
    if (st == TQ_S_OK) st = module_->MapOrCreatePrincipal(principal.get(), &id);
    TQPrincipalEl* entry = nullptr;
    if (st == TQ_S_OK) {
      entry = new (std::nothrow) TQPrincipalEl(id, principal.get(), module_->Context());
      if (entry == nullptr) st = TQ_E_OUTOFMEMORY;
    }
    principal.reset();
    if (st == TQ_S_OK) st = entry->UnpackPermIDs(r, map);
    if (st != TQ_S_OK) {
      delete entry;
      return st;
    }
    // Entries finished before a later one fails stay in the caller's list, and Unpack deletes
    // them.
    into->push_back(entry);
  }
  return TQ_S_OK;
}

}  // namespace tqacl
