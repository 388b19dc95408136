// Access-control lists: the module with its identifier maps, the lists'
// permission tables and their marshalled form.
//
// Permission names (prefix "A") and principal identifiers (prefix "B") are
// mapped once per process to 32-bit identifiers; lists keep identifiers only.
// Principal identifiers ignore letter case, as the store's names do.
//
// Lock order: a list's own lock may be held while the module's map lock is
// taken, never the reverse.  Calls into the principal module (HasPrincipal)
// are made with no list lock held.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/values/tqkeyindex.h"
#include "tqblock.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqcontext.h"
#include "tqmodbase.h"
#include "tqeventlog.h"
#include "tqhash.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqmutex.h"
#include "tqobject.h"
#include "tqsecurity.h"

constexpr TQSTATUS TQACL_E_UNKNOWNNAME = 0x802b0001u;  // a name unknown to the module
constexpr TQULONG TQACL_MAGIC = 0x22ABCDABu;
constexpr TQULONG TQACL_VERSION = 0x00010000u;
constexpr TQULONG TQACL_BUCKETS = 41;
// The longest principal identifier text, without its NUL.
constexpr std::size_t TQACL_MAXPRINCIPALID = 255;

// Permission results.
constexpr TQULONG TQACL_GRANTED = 1;
constexpr TQULONG TQACL_REVOKED = 2;
constexpr TQULONG TQACL_UNSPECIFIED = 4;

// The classes live in a namespace of their own, so that a program that
// builds in the principal module's classes too (tests, fuzz targets) sees
// no second TQPrincipalEl.
namespace tqacl {

class TQACLModule;

// identifier -> name without prefix.
class TQStrEl : public TQHashEl {
 public:
  TQStrEl(TQULONG id, const char* name) : TQHashEl(static_cast<std::uintptr_t>(id)), name(name ? name : "") {}
  std::string name;
};

// prefix + name -> identifier (the key is the element's own copy).
class TQIDEl : public TQHashEl {
 public:
  TQIDEl(const char* key, TQULONG id) : TQHashEl(key), id(id), len(key != nullptr ? std::strlen(key) : 0) {}
  const char* Text() const { return static_cast<const char*>(getKey()); }
  TQULONG id;
  std::size_t len;  // of the key
};

struct TQIDElKey {
  static bool Equal(const TQIDEl* e, const char* key, std::size_t len) {
    return e->len == len && std::memcmp(e->Text(), key, len) == 0;
  }
};

// identifier in a marshalled form -> identifier in this process.
class TQIDIDEl : public TQHashEl {
 public:
  TQIDIDEl(TQULONG formId, TQULONG id) : TQHashEl(static_cast<std::uintptr_t>(formId)), id(id) {}
  TQULONG id;
};

// One principal's entry in a list: its signed permission identifiers in
// ascending order (+id granted, -id revoked), the principal, and for a group
// the principal module's group face.
class TQPrincipalEl : public TQHashEl {
 public:
  TQPrincipalEl(TQULONG id, ITQPrincipal* principal, ITQContext* context);
  ~TQPrincipalEl() override;

  virtual TQSTATUS FindPermID(TQLONG* inout);
  virtual TQSTATUS AddPermID(TQLONG v);
  virtual TQSTATUS RemovePermID(TQLONG v);
  virtual TQSTATUS RemoveNextPermID(TQLONG* out);
  virtual TQSTATUS AddPermIDList(TQPrincipalEl* src, TQULONG mode);
  virtual TQSTATUS PackPermIDs(TQBlockWriter* w);
  // Reads a list into this empty entry; with a map, every identifier must be
  // in it.  Refuses identifier 0 and one identifier twice.
  virtual TQSTATUS UnpackPermIDs(TQBlockReader* r, TQHashTable* map);
  virtual TQSTATUS AddPermIDInt(TQLONG v);

  TQULONG Id() const { return static_cast<TQULONG>(reinterpret_cast<std::uintptr_t>(getKey())); }
  ITQPrincipal* Principal() const { return principal_.get(); }
  ITQPrincipalGroup* Group() const { return group_.get(); }
  const std::vector<TQLONG>& Perms() const { return perms_; }

 private:
  std::vector<TQLONG> perms_;
  TQComPtr<ITQPrincipal> principal_;
  TQComPtr<ITQPrincipalGroup> group_;
};

// A list's entries by principal identifier, beside the list's table (whose
// order the marshalled form keeps): open addressing with linear probing.
// Only Reserve allocates, so a change that reserved first cannot fail half
// way.  Identifier 0 marks a free slot (identifiers start at 1).
class TQACLEntryIndex {
 public:
  // Room for n entries in all; false when out of memory (nothing changed).
  bool Reserve(std::size_t n);
  TQPrincipalEl* Find(TQULONG id) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = Home(id);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == id) return s.entry;
      if (s.id == 0) return nullptr;
    }
  }
  // Adds or replaces; needs the room (Reserve first).
  void Put(TQULONG id, TQPrincipalEl* entry);
  void Erase(TQULONG id);
  std::size_t Size() const { return count_; }

 private:
  struct Slot {
    TQULONG id;
    TQPrincipalEl* entry;
  };
  std::size_t Home(TQULONG id) const { return (static_cast<std::uint32_t>(id) * 2654435769u) >> shift_ & mask_; }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
};

using TQACLModuleELC = TQClientHolder<TQACLModule, ITQEventLogClient>;

class TQACLModule : public TQModuleBase<TQQI_ALT, ITQModuleACL> {
 public:
  TQACLModule();
  ~TQACLModule() override;

  TQSTATUS CreateACL(TQULONG flags, ITQACL** out) override;
  virtual TQSTATUS SetObject(ITQObject* obj);
  virtual TQSTATUS GetObject(ITQObject** out);

  virtual TQSTATUS MapStringToID(const char* prefix, const char* name, TQULONG* id);
  // Copies the name into out (size bytes, always NUL-terminated).
  virtual TQSTATUS MapIDToString(TQULONG id, char* out, TQULONG size);
  // One identifier per name: an existing one is handed back.
  virtual TQSTATUS CreateStringID(const char* prefix, const char* name, TQULONG* id);
  virtual TQSTATUS DestroyStringID(const char* prefix, TQULONG id);
  virtual TQSTATUS MapPrincipalToID(ITQPrincipal* principal, TQULONG* id);
  virtual TQSTATUS PackStringIDs(const char* prefix, TQBlockWriter* w);
  // Reads a table; *map receives the renumbering map (owned by the caller).
  virtual TQSTATUS UnpackStringIDs(const char* prefix, TQBlockReader* r, TQHashTable** map);
  virtual TQSTATUS CreateStringIDInt(const char* prefix, const char* name, TQULONG* id);
  virtual TQSTATUS LookupStringID(const char* prefix, const char* name, TQULONG* id);

  // The principal's identifier text, checked: 0x8024000d when it cannot be
  // read or is longer than 255 characters.
  static TQSTATUS PrincipalIdText(ITQPrincipal* principal, std::string* text);
  // Maps the principal, creating its identifier when it is new.
  TQSTATUS MapOrCreatePrincipal(ITQPrincipal* principal, TQULONG* id);
  // The two identifiers a permission question needs, under one hold of the
  // map lock: TQACL_E_UNKNOWNNAME for a permission never named; the status
  // of PrincipalIdText when the principal's text (read first, with no lock
  // held) cannot be read; *id 0 for a principal never named.
  TQSTATUS MapQuestion(const char* permission, ITQPrincipal* principal, TQULONG* perm, TQULONG* id);

  TQRWLock* MapLock() const { return mapLock_.get(); }

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

 private:
  static std::string Key(const char* prefix, const char* name);
  // The same key in `room` when it fits, else in *spill.
  static std::string_view KeyView(const char* prefix, const char* name, char* room, std::size_t size,
                                  std::string* spill);
  // The name map's element of a key, from the look-up index; null when
  // there is none.
  TQIDEl* Find(std::string_view key) const {
    if (!index_.Ready()) return nullptr;
    return index_.Find(key.data(), key.size(), tqkeyindex::TQKeyHash(key.data(), key.size(), seed_));
  }

  TQACLModuleELC elc_{this, &TQACLModule::SetObject, &TQACLModule::GetObject, TQ_E_INVALIDARG};
  pthread_mutex_t counterLock_;
  TQComPtr<TQRWLock> mapLock_;
  TQHashTable idMap_{TQHASH_KEY_NUMBER, TQACL_BUCKETS, 1};
  TQHashTable nameMap_{TQHASH_KEY_STRING, TQACL_BUCKETS, 1};
  // The name map's elements by key, for look-ups (the name map keeps the
  // order the marshalled form writes); changed with it under the write side.
  tqkeyindex::TQKeyIndex<TQIDEl, TQIDElKey> index_;
  std::uint64_t seed_ = tqkeyindex::Seed();
  TQULONG next_ = 1;
};

using TQCFTQACLModule =
    TQClassFactory<TQACLModule, TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT,
                                                    TQ_E_OUTOFMEMORY, true}>;

class TQACL : public TQObjectImpl<TQQI_ALT, ITQACL, ITQMarshal> {
 public:
  explicit TQACL(TQACLModule* module);
  ~TQACL() override;

  TQSTATUS IsPermitted(ITQPrincipal* principal, const char* permission, TQULONG* result) override;
  TQSTATUS GrantPermission(ITQPrincipal* principal, const char* permission) override;
  TQSTATUS RevokePermission(ITQPrincipal* principal, const char* permission) override;
  TQSTATUS RemovePermission(ITQPrincipal* principal, const char* permission) override;
  TQSTATUS RemovePrincipal(ITQPrincipal* principal) override;
  TQSTATUS EnumPrincipals(ITQEnumObject** out) override;
  TQSTATUS EnumGrantedPermissions(ITQPrincipal* principal, ITQEnumObject** out) override;
  TQSTATUS EnumRevokedPermissions(ITQPrincipal* principal, ITQEnumObject** out) override;

  TQSTATUS MarshalSize(TQULONG* size) override;
  TQSTATUS Marshal(unsigned char* out) override;
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) override;
  TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) override;
  TQSTATUS UnmarshalBuffer(ITQBuffer* source, TQULONG offset) override;

  // Writes the form (a writer without buffer only counts).
  virtual TQSTATUS Pack(TQBlockWriter* w);
  // Reads a whole form of at most r->left bytes; the list changes only when
  // all of it was read.
  virtual TQSTATUS Unpack(TQBlockReader* r);
  virtual TQSTATUS PackTableEntries(TQHashTable* table, TQBlockWriter* w);
  // Reads one entry table into `into` (scratch entries, in form order).
  virtual TQSTATUS UnpackTableEntries(std::vector<TQPrincipalEl*>* into, TQBlockReader* r, TQHashTable* map,
                                      TQULONG type);
  virtual TQSTATUS AddPermission(ITQPrincipal* principal, const char* permission, char grant);
  virtual TQSTATUS EnumPermissions(ITQPrincipal* principal, ITQEnumObject** out, char granted);

 private:
  // The table for a principal's type (null for a type other than 1 and 2).
  TQHashTable* TableFor(ITQPrincipal* principal, TQULONG* type);
  TQACLEntryIndex& IndexFor(TQHashTable* table) { return table == &users_ ? userIndex_ : groupIndex_; }

  TQComPtr<TQACLModule> module_;
  TQHashTable users_{TQHASH_KEY_NUMBER, TQACL_BUCKETS, 1};
  TQHashTable groups_{TQHASH_KEY_NUMBER, TQACL_BUCKETS, 1};
  // The tables' entries by identifier, changed with them under the write side.
  TQACLEntryIndex userIndex_, groupIndex_;
  TQComPtr<TQRWLock> lock_;
};

}  // namespace tqacl
