// The meta-data manager: descriptor lookup through a most-recently-used
// cache checked against the class's current version, descriptor creation
// and removal, class summaries, and where a class is served.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "meta.h"
#include "platform/commonrt/tqcommonrt.h"

namespace {

constexpr char kClassDef[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassDef";
// Both paths are relative to the local root that the manager's constructor opens. Each class has a
// subkey named by its GUID text. Lookups and creation work below ClassDef, while ClassImp is
// touched only when a class is removed.
constexpr char kClassImp[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassImp";
constexpr char kSession[] = "SessionDescriptor";
constexpr char kEntity[] = "EntityDescriptor";

// Opens an existing subkey: the store's status, 0x8024000d for no key.
TQSTATUS OpenKey(ITQGDSKey* key, const char* path, ITQGDSKey** out) {
  *out = nullptr;
  TQSTATUS st = key->GetSubKey(path, out);
  if (st == TQ_S_OK && *out == nullptr) st = TQ_E_FAIL;
  return st;
}

// Builds a descriptor of kind D over the subkey sub of major. *opened tells
// whether that subkey was there: without it the store's status comes back
// and the caller may try the other kind.
template <class D>
TQSTATUS NewDescriptor(ITQGDSKey* major, const char* sub, TQEBModule* module, ITQEBMetaAdmin* admin,
                       ITQGDSKey* classdef, char readOnly, const char* text, TQULONG version,
                       ITQEBMetaDeployment** out, bool* opened) {
  TQComPtr<ITQGDSKey> key;
  TQSTATUS st = OpenKey(major, sub, key.put());
  *opened = st == TQ_S_OK;
  // Once the subkey is open, *opened stays true even if the allocation or Constructor below fails.
  // BuildDescriptor then returns that failure instead of trying the other kind.
  if (!*opened) return st;
  TQComPtr<D> d(new (std::nothrow) D);
  if (!d) return TQ_E_OUTOFMEMORY;
  // The descriptor shares references of its own to what it needs, so the local key may go at the
  // end of this call. On failure d deletes the half-built object by dropping its one reference.
  st = d->Constructor(module, admin, classdef, key.get(), readOnly, text, version);
  if (st != TQ_S_OK) return st;
  *out = d.detach();
  return TQ_S_OK;
}

}  // namespace

TQEBMetaCshEl::~TQEBMetaCshEl() = default;

// Takes exactly sizeof key_ bytes, the terminator included, and leaves the entry unchanged for any
// other length. Find compares the terminator too.
TQSTATUS TQEBMetaCshEl::SetKey(const char* key, TQULONG length) {
  if (key == nullptr || length != sizeof key_) return TQ_E_INVALIDARG;
  std::memcpy(key_, key, sizeof key_);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

TQEBMetaMgr::TQEBMetaMgr(TQEBModule* module, ITQEBMetaAdmin* admin)
    : module_(TQComPtr<TQEBModule>::share(module)), admin_(TQComPtr<ITQEBMetaAdmin>::share(admin)) {
  TQComPtr<ITQModuleGDS> gds;
  // Any early return here leaves classdef_ empty. The object stays usable, but its lookups and
  // creations answer TQ_E_INVALIDARG.
  if (!module_ || module_->Context() == nullptr ||
      TQContextGet(module_->Context(), "IID_ITQModuleGDS", gds.put()) != TQ_S_OK || !gds)
    return;
  if (gds->GetLocalRoot(root_.put()) != TQ_S_OK) root_.detach();
  gds.reset();
  if (!root_) return;
  if (root_->CreateSubKey(kClassDef, "", 0, classdef_.put()) != TQ_S_OK) {
    classdef_.detach();
    return;
  }
  if (classdef_.As(stamps_) != TQ_S_OK) stamps_.detach();
  // The 30 reaches cache_size_ only if the admin call succeeds without changing it. With no admin
  // object or a failed call, cache_size_ keeps its initial value. A size of 0 turns caching off in
  // GetDescriptor.
  TQULONG size = 30;
  if (admin_ && admin_->GetDefaultCacheSize(&size) == TQ_S_OK) cache_size_ = size;
}

TQEBMetaMgr::~TQEBMetaMgr() {
  // The table and the list hold the same entries, so deleting through the table frees the list as
  // well. Descriptors already handed out live on through their holders' references.
  for (auto& [k, e] : table_) delete e;
  table_.clear();
}

// The map key is the GUID text with its terminator, then '1' or '0', so one class can have a
// read-only and a writable entry side by side. The text must have TQ_GUID_TEXT_SIZE readable
// bytes, because that many are copied whatever its length.
std::string TQEBMetaMgr::MapKey(const char* text, char readOnly) {
  std::string k(text, TQ_GUID_TEXT_SIZE);
  k.push_back(readOnly ? '1' : '0');
  return k;
}

// Takes an entry off the recency list but neither erases it from table_ nor deletes it. The caller
// holds mu_, and the entry must be on the list: one with null links that is not on it would clear
// head_ and tail_ and lower count_ wrongly.
void TQEBMetaMgr::Unlink(TQEBMetaCshEl* e) {
  if (e->prev_)
    e->prev_->next_ = e->next_;
  else
    head_ = e->next_;
  if (e->next_)
    e->next_->prev_ = e->prev_;
  else
    tail_ = e->prev_;
  e->prev_ = e->next_ = nullptr;
  --count_;
}

// Puts an unlinked entry at the most recently used end; on an empty list it becomes the tail too.
// The caller holds mu_ and keeps table_ in step.
void TQEBMetaMgr::PushFront(TQEBMetaCshEl* e) {
  e->prev_ = nullptr;
  e->next_ = head_;
  if (head_)
    head_->prev_ = e;
  else
    tail_ = e;
  head_ = e;
  ++count_;
}

TQSTATUS TQEBMetaMgr::ClassText(const GUID& guid, char* text) {
  {
    TQLockGuard hold(mu_);
    // One conversion is remembered, which serves repeated calls for the same class. An empty
    // last_text_ means that nothing has been kept yet.
    if (last_text_[0] != '\0' && last_guid_ == guid) {
      std::memcpy(text, last_text_, TQ_GUID_TEXT_SIZE);
      return TQ_S_OK;
    }
  }
  TQSTATUS st = TQGUIDToString(guid, text, TQ_GUID_TEXT_SIZE);
  if (st != TQ_S_OK) return st;
  // The conversion ran without the lock, so two threads may both do it and the later one is kept.
  // The GUID and its text are replaced under one hold, so a reader never sees the text of one
  // class with the GUID of another.
  TQLockGuard hold(mu_);
  last_guid_ = guid;
  std::memcpy(last_text_, text, TQ_GUID_TEXT_SIZE);
  return TQ_S_OK;
}

TQEBMetaCshEl* TQEBMetaMgr::Find(const char* text, char readOnly) {
  // The head is tried first, which spares building a map key when the same class is asked for
  // again. The flag is compared as it is, so readOnly must already be 0 or 1; GetDescriptor folds
  // it before calling.
  if (head_ != nullptr && head_->read_only_ == readOnly && std::memcmp(head_->key_, text, TQ_GUID_TEXT_SIZE) == 0)
    return head_;
  auto it = table_.find(MapKey(text, readOnly));
  return it != table_.end() ? it->second : nullptr;
}

void TQEBMetaMgr::Hit(TQEBMetaCshEl* e, ITQEBMetaDeployment** out) {
  // The caller gets a reference of its own, so a later eviction cannot take the descriptor away
  // from it. This must run under mu_, since the list is relinked too.
  e->descriptor_.copy_to(out);
  if (e != head_) {
    Unlink(e);
    PushFront(e);
  }
}

TQULONG TQEBMetaMgr::CacheCount() {
  TQLockGuard hold(mu_);
  return count_;
}

TQSTATUS TQEBMetaMgr::GetDescriptor(const char* text, char readOnly, bool session, bool entity,
                                    ITQEBMetaDeployment** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  if (!classdef_ || text == nullptr) return TQ_E_INVALIDARG;
  // Folds any nonzero flag to 1, so that the values stored in entries and compared in Find agree
  // with the two forms MapKey makes.
  readOnly = readOnly ? 1 : 0;
  // Only text of exact GUID length is cached, because SetKey and MapKey copy a fixed number of
  // bytes. Text of another length is still looked up in the store, but its descriptor is built
  // anew on each call.
  const bool keyable = cache_size_ > 0 && std::strlen(text) + 1 == TQ_GUID_TEXT_SIZE;
  // Taken before any version read below, so that a change made meanwhile
  // moves the store's stamp past the one kept with what was read.
  std::uint64_t stamp = 0;
  // Say the stamp is 7 and a change moves it to 8 before the version is read. The entry is kept
  // with 7, so the next call sees a difference and reads the version again, which costs one read.
  // Taken after the version, the stamp could be 8 beside an old version, and the stale entry would
  // keep matching.
  const bool stamped = keyable && TQEBMetaStamp(stamps_.get(), &stamp);
  TQSTATUS st = TQ_S_OK;
  if (keyable) {
    // A hit needs the class's current version: unchanged while the store's
    // stamp is the one taken when it was last read, else read through the
    // entry's class key (keys find their path anew on every call, so a
    // removed and re-created class is seen as such).
    TQLockGuard hold(mu_);
    TQEBMetaCshEl* e = Find(text, readOnly);
    if (e != nullptr && e->class_key_) {
      if (stamped && e->stamped_ && e->stamp_ == stamp) {
        Hit(e, out);
        return TQ_S_OK;
      }
      TQULONG version = 0;
      if (TQEBMetaReadVersion(e->class_key_.get(), &version) == TQ_S_OK && version == e->version_) {
        // The version is unchanged although the stamp is not, as after a change elsewhere in the
        // store. Keeping the new stamp lets the next call skip the version read. When no stamp
        // could be taken, stamped_ becomes false and the next call reads the version again.
        e->stamp_ = stamp;
        e->stamped_ = stamped;
        Hit(e, out);
        return TQ_S_OK;
      }
    }
  }

  TQULONG version = 0;
  // Reached on a miss, on a changed version, or when the entry has no usable class key. The
  // version is read without holding mu_, so lookups of other classes are not held up by it.
  st = TQGetCurrentVersion(classdef_.get(), text, &version);
  if (st != TQ_S_OK) return st;
  if (cache_size_ == 0) return BuildDescriptor(text, readOnly, session, entity, version, out);

  if (keyable) {
    TQLockGuard hold(mu_);
    // Looks again, now against the version just read. This serves entries whose class_key_ is
    // empty and entries that another thread put in since the first look.
    TQEBMetaCshEl* e = Find(text, readOnly);
    if (e != nullptr && e->version_ == version) {
      e->stamp_ = stamp;
      e->stamped_ = stamped;
      Hit(e, out);
      return TQ_S_OK;
    }
  }

  ITQEBMetaDeployment* built = nullptr;
  // Building happens outside mu_, so two threads may build the same descriptor at once. The later
  // one replaces the earlier one's entry below, and both callers keep a valid object through their
  // own references.
  st = BuildDescriptor(text, readOnly, session, entity, version, &built);
  if (st != TQ_S_OK) return st;
  *out = built;
  if (!keyable) return TQ_S_OK;

  TQLockGuard hold(mu_);
  const std::string mapKey = MapKey(text, readOnly);
  auto it = table_.find(mapKey);
  // An entry for the same key is either out of date or was just added by another thread. It goes
  // before the size check, so replacing a class in a full cache does not push out a different one.
  if (it != table_.end()) {
    TQEBMetaCshEl* old = it->second;
    table_.erase(it);
    Unlink(old);
    delete old;
  }
  TQEBMetaCshEl* e = nullptr;
  // A full cache reuses its least recently used entry. With a size of 30 and 30 entries, Unlink
  // brings the count to 29 and PushFront back to 30.
  if (count_ >= cache_size_ && tail_ != nullptr) {
    e = tail_;
    Unlink(e);
    // The old map key is rebuilt from the entry's own fields, so this must come before SetKey and
    // read_only_ are overwritten. Otherwise the table would keep a pointer under the wrong class.
    table_.erase(MapKey(e->key_, e->read_only_));
    e->descriptor_.reset();
    e->class_key_.reset();
  } else {
    e = new (std::nothrow) TQEBMetaCshEl;
    if (e == nullptr) return TQ_E_OUTOFMEMORY;
  }
  e->SetKey(text, TQ_GUID_TEXT_SIZE);
  e->read_only_ = readOnly;
  // The construction reference went to the caller through *out; the entry takes a second one here.
  e->descriptor_ = TQComPtr<ITQEBMetaDeployment>::share(built);
  e->version_ = version;
  e->stamp_ = stamp;
  e->stamped_ = stamped;
  // Without a class key the entry is still kept, but the first check skips it and each hit goes
  // through the version read from classdef_.
  if (classdef_->GetSubKey(text, e->class_key_.put()) != TQ_S_OK) e->class_key_.detach();
  PushFront(e);
  table_[mapKey] = e;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaMgr::BuildDescriptor(const char* text, char readOnly, bool session, bool entity, TQULONG version,
                                      ITQEBMetaDeployment** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  char path[TQ_GUID_TEXT_SIZE + 16];
  // The upper 16 bits of the version name the subkey: version 0x00030002 opens "3" below the
  // class. Minor changes therefore stay in the same subkey.
  std::snprintf(path, sizeof path, "%s\\%u", text, unsigned(version >> 16));
  TQComPtr<ITQGDSKey> major;
  TQSTATUS st = OpenKey(classdef_.get(), path, major.put());
  if (st != TQ_S_OK) return st;
  st = TQ_E_FAIL;
  bool opened = false;
  // The session kind is tried first, so it wins when both kinds are wanted and both subkeys exist.
  // The entity kind is tried only if the session subkey could not be opened. If neither opens, the
  // status of the last attempt is returned.
  if (session) {
    st = NewDescriptor<TQEBMetaSession>(major.get(), kSession, module_.get(), admin_.get(), classdef_.get(),
                                        readOnly, text, version, out, &opened);
    if (opened) return st;
  }
  if (entity) {
    st = NewDescriptor<TQEBMetaEntity>(major.get(), kEntity, module_.get(), admin_.get(), classdef_.get(),
                                       readOnly, text, version, out, &opened);
    if (opened) return st;
  }
  return st;
}

TQSTATUS TQEBMetaMgr::GetDeploymentDescriptor(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                                              ITQEBMetaDeployment** out) {
  if (out == nullptr) return TQ_E_FAIL;
  char text[TQ_GUID_TEXT_SIZE];
  TQSTATUS st = ClassText(guid, text);
  if (st != TQ_S_OK) return st;
  return GetDescriptor(text, readOnly, true, true, out);
}

TQSTATUS TQEBMetaMgr::GetDeploymentDescriptorByString(const char* guidText, char readOnly, ITQObject*, TQULONG,
                                                      ITQEBMetaDeployment** out) {
  return GetDescriptor(guidText, readOnly, true, true, out);
}

TQSTATUS TQEBMetaMgr::GetSessionDescriptor(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                                           ITQEBMetaSession** out) {
  if (out == nullptr) return TQ_E_FAIL;
  *out = nullptr;
  char text[TQ_GUID_TEXT_SIZE];
  TQSTATUS st = ClassText(guid, text);
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQEBMetaDeployment> d;
  st = GetDescriptor(text, readOnly, true, false, d.put());
  if (st != TQ_S_OK) return st;
  // The cache key does not record the kind, so a cached entity descriptor can come back from a
  // session lookup. This conversion is what decides whether the object offers the wanted
  // interface.
  return TQAs(d.get(), out);
}

TQSTATUS TQEBMetaMgr::GetEntityDescriptor(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                                          ITQEBMetaEntity** out) {
  if (out == nullptr) return TQ_E_FAIL;
  *out = nullptr;
  char text[TQ_GUID_TEXT_SIZE];
  TQSTATUS st = ClassText(guid, text);
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQEBMetaDeployment> d;
  st = GetDescriptor(text, readOnly, false, true, d.put());
  if (st != TQ_S_OK) return st;
  return TQAs(d.get(), out);
}

TQSTATUS TQEBMetaMgr::GetAdminInfo(const GUID& guid, char readOnly, ITQObject* o, TQULONG n,
                                   ITQEBMetaAdminInfo** out) {
  char text[TQ_GUID_TEXT_SIZE];
  TQSTATUS st = ClassText(guid, text);
  if (st != TQ_S_OK) return st;
  return GetAdminInfoByString(text, readOnly, o, n, out);
}

TQSTATUS TQEBMetaMgr::GetAdminInfoByString(const char* text, char, ITQObject*, TQULONG, ITQEBMetaAdminInfo** out) {
  if (out == nullptr || !classdef_ || text == nullptr) return TQ_E_INVALIDARG;
  TQULONG version = 0;
  // Summaries bypass the descriptor cache: the version and the home name are read from the store
  // on each call.
  TQSTATUS st = TQGetCurrentVersion(classdef_.get(), text, &version);
  if (st != TQ_S_OK) return st;
  *out = nullptr;
  char path[TQ_GUID_TEXT_SIZE + 16];
  std::snprintf(path, sizeof path, "%s\\%u", text, unsigned(version >> 16));
  TQComPtr<ITQGDSKey> major;
  st = OpenKey(classdef_.get(), path, major.put());
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQGDSKey> key;
  if (OpenKey(major.get(), kSession, key.put()) == TQ_S_OK) return CreateAdminInfo(key.get(), text, 1, out);
  if (OpenKey(major.get(), kEntity, key.put()) == TQ_S_OK) return CreateAdminInfo(key.get(), text, 0, out);
  return TQ_E_FAIL;
}

TQSTATUS TQEBMetaMgr::CreateAdminInfo(ITQGDSKey* key, const char*, char session, ITQEBMetaAdminInfo** out) {
  if (out == nullptr || key == nullptr) return TQ_E_INVALIDARG;
  char home[256] = "";
  TQSTATUS st = TQEBMetaGetNamedStringVal(key, "BeanHomeName", home, sizeof home);
  if (st != TQ_S_OK) return st;
  home[sizeof home - 1] = '\0';
  GUID g{};
  // BeanHomeName must hold GUID text. A missing or malformed one fails the call and no summary is
  // made.
  st = TQStringToGUID(home, &g);
  if (st != TQ_S_OK) return st;
  auto* info = new (std::nothrow) TQEBMetaAdminInfo(module_.get(), session, 0, 0, home, g, 1);
  if (info == nullptr) return TQ_E_OUTOFMEMORY;
  *out = info;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaMgr::GetNameRoot(ITQObject*, TQULONG, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQGDSKey> product;
  if (!module_ || module_->Context() == nullptr ||
      TQContextGet(module_->Context(), "IID_ITQGDSKey_Root", product.put()) != TQ_S_OK || !product)
    return TQ_E_FAIL;
  TQSTATUS st = product->GetSubKey("EJB-Components", out);
  product.reset();
  if (st == TQ_S_OK && *out == nullptr) st = TQ_E_FAIL;
  return st;
}

// Walks the values below the class's GDS subkey, whose names have the form host:port and whose
// data is a number with flags. *out becomes 1 at the first value that has bit 0 set and names this
// machine. It stays 0 when none does, and the call still returns TQ_S_OK.
TQSTATUS TQEBMetaMgr::IsAvailableLocally(const GUID& guid, char* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  char text[TQ_GUID_TEXT_SIZE];
  TQSTATUS st = ClassText(guid, text);
  if (st != TQ_S_OK) return st;
  if (!classdef_) return TQ_E_INVALIDARG;
  char path[TQ_GUID_TEXT_SIZE + 8];
  std::snprintf(path, sizeof path, "%s\\GDS", text);
  TQComPtr<ITQGDSKey> gds;
  st = OpenKey(classdef_.get(), path, gds.put());
  if (st != TQ_S_OK) return st;
  const in_addr_t local = htonl(INADDR_LOOPBACK);
  const TQULONG mainHost = TQGetMainEngineHost();
  const TQULONG mainPort = TQGetMainEnginePort();
  for (TQULONG i = 0;; ++i) {
    char name[32] = "";
    std::uint32_t data = 0;
    TQULONG nameLen = sizeof name, type = 0, dataLen = sizeof data;
    if (gds->EnumValues(i, name, &nameLen, &type, reinterpret_cast<unsigned char*>(&data), &dataLen) != TQ_S_OK)
      break;
    name[sizeof name - 1] = '\0';
    char* colon = std::strchr(name, ':');
    // A name without a colon ends the walk with *out still 0, since a match among the earlier
    // values would already have left the loop.
    if (colon == nullptr) {
      if (module_) module_->Log(TQEB_MSG_BADGDSNAME, TQEVENT_WARNING, path);
      return TQ_S_OK;
    }
    if ((data & 1) == 0) continue;
    *colon = '\0';
    in_addr addr{};
    const bool numeric = inet_pton(AF_INET, name, &addr) == 1;
    const TQULONG port = TQULONG(std::strtoul(colon + 1, nullptr, 10));
    if (!numeric || addr.s_addr == local || (TQULONG(addr.s_addr) == mainHost && port == mainPort)) {
      *out = 1;
      break;
    }
  }
  return TQ_S_OK;
}

TQSTATUS TQEBMetaMgr::CreateDescriptor(const GUID& guid, bool session, const char* description,
                                       ITQEBMetaDeployment** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!classdef_) return TQ_E_INVALIDARG;
  char text[TQ_GUID_TEXT_SIZE];
  TQSTATUS st = ClassText(guid, text);
  if (st != TQ_S_OK) return st;
  TQULONG version = 0;
  // A class without a readable current version counts as version 0, so its first descriptor gets
  // major 1.
  if (TQGetCurrentVersion(classdef_.get(), text, &version) != TQ_S_OK) version = 0;
  // From version 0x00020005 the new major is 3, and the descriptor starts at 3.0. The current
  // version is not moved here; the descriptor's Flush writes it and then removes the previous
  // major. Until then lookups go on reading major 2.
  const TQULONG major = ((version >> 16) + 1) & 0xFFFF;
  char majorName[16];
  std::snprintf(majorName, sizeof majorName, "%u", unsigned(major));

  TQComPtr<ITQGDSKey> classKey;
  st = classdef_->CreateSubKey(text, description ? description : "Vanilla Bean", 0, classKey.put());
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQGDSKey> existing;
  // A subkey for the next major can remain from a creation that was never flushed. It is deleted
  // first, so that its values do not mix with those of the new descriptor.
  if (OpenKey(classKey.get(), majorName, existing.put()) == TQ_S_OK) {
    existing.reset();
    st = TQGDSDeleteTree(classKey.get(), majorName);
    if (st != TQ_S_OK) return st;
  }
  TQComPtr<ITQGDSKey> majorKey, key;
  st = classKey->CreateSubKey(majorName, "", 0, majorKey.put());
  if (st != TQ_S_OK) return st;
  st = majorKey->CreateSubKey(session ? kSession : kEntity, "", 0, key.put());
  if (st != TQ_S_OK) return st;

  const TQULONG fresh = TQEBVersion(major, 0);
  if (session) {
    TQComPtr<TQEBMetaSession> d(new (std::nothrow) TQEBMetaSession);
    if (!d) return TQ_E_OUTOFMEMORY;
    // The 0 makes the new descriptor writable, which its setters and Flush require. It is not put
    // in the cache.
    st = d->Constructor(module_.get(), admin_.get(), classdef_.get(), key.get(), 0, text, fresh);
    if (st != TQ_S_OK) return st;
    *out = d.detach();
  } else {
    TQComPtr<TQEBMetaEntity> d(new (std::nothrow) TQEBMetaEntity);
    if (!d) return TQ_E_OUTOFMEMORY;
    st = d->Constructor(module_.get(), admin_.get(), classdef_.get(), key.get(), 0, text, fresh);
    if (st != TQ_S_OK) return st;
    *out = d.detach();
  }
  return TQ_S_OK;
}

TQSTATUS TQEBMetaMgr::CreateSessionDescriptor(const GUID& guid, const char* description, ITQObject*, TQULONG,
                                              ITQEBMetaSession** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQEBMetaDeployment> d;
  TQSTATUS st = CreateDescriptor(guid, true, description, d.put());
  if (st != TQ_S_OK) return st;
  return TQAs(d.get(), out);
}

TQSTATUS TQEBMetaMgr::CreateEntityDescriptor(const GUID& guid, const char* description, ITQObject*, TQULONG,
                                             ITQEBMetaEntity** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQEBMetaDeployment> d;
  TQSTATUS st = CreateDescriptor(guid, false, description, d.put());
  if (st != TQ_S_OK) return st;
  return TQAs(d.get(), out);
}

TQSTATUS TQEBMetaMgr::RemoveDescriptor(const GUID& guid, ITQObject*, TQULONG) {
  char text[TQ_GUID_TEXT_SIZE];
  TQSTATUS st = ClassText(guid, text);
  if (st != TQ_S_OK) return st;
  if (!classdef_ || !root_) return TQ_E_INVALIDARG;
  {
    TQComPtr<ITQGDSKey> classKey;
    // Removing a class that is not there succeeds and changes nothing, not even below ClassImp.
    if (OpenKey(classdef_.get(), text, classKey.put()) != TQ_S_OK) return TQ_S_OK;
  }
  TQGDSDeleteTree(classdef_.get(), text);
  // A class deployed again under the same GUID starts at the same version:
  // its cached descriptors must not be handed out for the new deployment.
  {
    // The store is cleared before the cache. In the opposite order a lookup between the two steps
    // could still find the class and cache it again.
    TQLockGuard hold(mu_);
    for (char flag : {char(0), char(1)}) {
      auto it = table_.find(MapKey(text, flag));
      if (it == table_.end()) continue;
      TQEBMetaCshEl* e = it->second;
      table_.erase(it);
      Unlink(e);
      delete e;
    }
  }
  TQComPtr<ITQGDSKey> classImp, entry;
  st = root_->CreateSubKey(kClassImp, "", 0, classImp.put());
  if (st != TQ_S_OK) return st;
  if (OpenKey(classImp.get(), text, entry.put()) != TQ_S_OK) return TQ_S_OK;
  entry.reset();
  return TQGDSDeleteTree(classImp.get(), text);
}

// ---------------------------------------------------------------------------

namespace {

// Each name joins the method, its result type and its parameter type with double underscores:
// "remove__void__void" returns nothing and takes nothing. Whole strings are compared, so an
// overload with other types does not match.
constexpr const char* kObjectMethods[] = {
    "getEJBHome__javax_ejb_EJBHome__void", "isIdentical__boolean__javax_ejb_EJBObject",
    "getPrimaryKey__java_lang_Object__void", "remove__void__void", "getHandle__javax_ejb_Handle__void"};
constexpr const char* kHomeMethods[] = {"remove__void__javax_ejb_Handle", "remove__void__java_lang_Object",
                                        "getEJBMetaData__javax_ejb_EJBMetaData__void"};
constexpr const char* kHomeRemoves[] = {"remove__void__javax_ejb_Handle", "remove__void__java_lang_Object"};

template <std::size_t N>
bool OneOf(const char* name, const char* const (&list)[N]) {
  for (const char* s : list)
    if (std::strcmp(name, s) == 0) return true;
  return false;
}

// Checks the arguments, clears *out and reads the identifier's type.
TQSTATUS Prepare(ITQEBObjectId* id, const char* method, char* out, TQULONG* type) {
  // Clearing *out here means the callers answer 0 when the type cannot be read or is not the one
  // they ask about.
  if (id == nullptr || method == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  return id->GetType(type);
}

}  // namespace

TQEBMetaMethodInfo::TQEBMetaMethodInfo(TQEBModule* module) : module_(TQComPtr<TQEBModule>::share(module)) {}

TQEBMetaMethodInfo::~TQEBMetaMethodInfo() = default;

TQSTATUS TQEBMetaMethodInfo::IsEJBObject(ITQEBObjectId* id, const char* method, char* out) {
  TQULONG type = 0;
  TQSTATUS st = Prepare(id, method, out, &type);
  if (st == TQ_S_OK && type != TQEB_ID_HOME) *out = OneOf(method, kObjectMethods) ? 1 : 0;
  return st;
}

TQSTATUS TQEBMetaMethodInfo::IsEJBHome(ITQEBObjectId* id, const char* method, char* out) {
  TQULONG type = 0;
  TQSTATUS st = Prepare(id, method, out, &type);
  if (st == TQ_S_OK && type == TQEB_ID_HOME) *out = OneOf(method, kHomeMethods) ? 1 : 0;
  return st;
}

TQSTATUS TQEBMetaMethodInfo::IsRemoveMethod(ITQEBObjectId* id, const char* method, char* out) {
  TQULONG type = 0;
  TQSTATUS st = Prepare(id, method, out, &type);
  if (st != TQ_S_OK) return st;
  // On a home, removal takes a handle or a primary key; on an object it takes no argument. The
  // same method name can thus be a removal for one type of identifier and not for the other.
  if (type == TQEB_ID_HOME)
    *out = OneOf(method, kHomeRemoves) ? 1 : 0;
  else
    *out = std::strcmp(method, "remove__void__void") == 0 ? 1 : 0;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaMethodInfo::IsCreateMethod(ITQEBObjectId* id, const char* method, char* out) {
  TQULONG type = 0;
  TQSTATUS st = Prepare(id, method, out, &type);
  // Only the prefix is tested, so any home method whose name begins with "create" counts, whatever
  // follows it.
  if (st == TQ_S_OK && type == TQEB_ID_HOME) *out = std::strncmp(method, "create", 6) == 0 ? 1 : 0;
  return st;
}

TQSTATUS TQEBMetaMethodInfo::IsFinderMethod(ITQEBObjectId* id, const char* method, char* out) {
  TQULONG type = 0;
  TQSTATUS st = Prepare(id, method, out, &type);
  if (st == TQ_S_OK && type == TQEB_ID_HOME) *out = std::strncmp(method, "find", 4) == 0 ? 1 : 0;
  return st;
}

// ---------------------------------------------------------------------------

namespace {

TQSTATUS Register(ITQContext* ctx, const char* name, ITQObject* object) {
  if (ctx == nullptr) return TQ_E_FAIL;
  return ctx->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0);
}

}  // namespace

TQSTATUS TQEBMetaInit(TQEBModule* module, ITQEBMetaMgr** mgr, ITQEBMetaAdmin** admin) {
  if (module == nullptr || mgr == nullptr || admin == nullptr) return TQ_E_INVALIDARG;
  ITQContext* ctx = module->Context();
  if (ctx == nullptr) return TQ_E_FAIL;

  // The context holds each object; *admin and *mgr are borrowed from it.
  TQComPtr<TQEBMetaAdmin> a(new (std::nothrow) TQEBMetaAdmin(module));
  if (!a) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = Register(ctx, "IID_ITQEBMetaAdmin", a->AsObject());
  *admin = a.get();
  a.reset();
  if (st != TQ_S_OK) return st;

  // The admin object has to be built first, because the manager's constructor asks it for the
  // cache size. The constructor cannot report failure: a manager that found no store is registered
  // all the same and rejects its lookups.
  TQComPtr<TQEBMetaMgr> m(new (std::nothrow) TQEBMetaMgr(module, *admin));
  if (!m) return TQ_E_OUTOFMEMORY;
  st = Register(ctx, "IID_ITQEBMetaMgr", m->AsObject());
  *mgr = m.get();
  m.reset();
  if (st != TQ_S_OK) return st;

  TQComPtr<TQEBMetaMethodInfo> info(new (std::nothrow) TQEBMetaMethodInfo(module));
  if (!info) return TQ_E_OUTOFMEMORY;
  st = Register(ctx, "IID_ITQEBMetaMethodInfo", info->AsObject());
  info.reset();
  if (st != TQ_S_OK) return st;

  TQComPtr<TQEBMetaToolHelp> help(new (std::nothrow) TQEBMetaToolHelp(module));
  if (!help) return TQ_E_OUTOFMEMORY;
  return Register(ctx, "IID_ITQEBMetaToolHelp", help->AsObject());
}

TQSTATUS TQEBMetaTerm() { return TQ_E_FAIL; }
