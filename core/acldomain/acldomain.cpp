// The ACL domain manager, the two ACL domains and the library entry.
#include "acldomain.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "tqgds.h"
#include "tqhelpers.h"
#include "tqlockguard.h"
#include "tqprofile.h"
#include "tqsubkeys.h"

namespace tqacldom {

namespace {

// Appends the name as a buffer holding it and its NUL.
TQSTATUS AppendName(ITQEnumObject* en, const char* name) {
  // The buffer's size covers the NUL as well, which the administration commands rely on: they
  // accept an enumerated name only when a NUL lies within the buffer's size.
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString(name));
  if (!b) return TQ_E_OUTOFMEMORY;
  return en->AppendObject(0, b.get());
}

// A null or empty prefix matches every name. Otherwise the comparison is case-sensitive over the
// prefix's length, so prefix "ab" takes "ab" and "abc" but not "a" or "Abc".
bool MatchesPrefix(const char* name, const char* prefix) {
  return prefix == nullptr || prefix[0] == '\0' || std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The store module's local root with a reference, or null.
ITQGDSKey* LocalRoot(ITQContext* context) {
  TQComPtr<ITQModuleGDS> gds;
  if (TQContextGet(context, "IID_ITQModuleGDS", gds.put()) != TQ_S_OK || !gds) return nullptr;
  // The raw pointer carries its reference out to the caller, who must release it; EnumACL of the
  // logic domain does so by putting it straight into a TQComPtr.
  ITQGDSKey* local = nullptr;
  if (gds->GetLocalRoot(&local) != TQ_S_OK) local = nullptr;
  return local;
}

// A general list name that may name one key below "ACL\DB0": not empty, no
// '\' (which would reach other keys), and short enough for the key path.
bool GeneralNameOk(const char* name) {
  // The name must not be null here; the callers test for that first, since strlen would read
  // through it.
  std::size_t n = std::strlen(name);
  return n > 0 && n <= kMaxGeneralName && std::strchr(name, '\\') == nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// ACLDomainMgr

ACLDomainMgr::ACLDomainMgr() : table_(TQHASH_KEY_STRING, 41, 1) {
  // A failed allocation leaves admin_ null and the manager itself still usable for registering and
  // looking up domains.
  admin_ = new (std::nothrow) ACLDomainMgrAdmin(AsObject(), this);
}

ACLDomainMgr::~ACLDomainMgr() {
  context_.reset();
  {
    TQLockGuard hold(lock_);
    table_.resetPosition();
    // The elements are gathered first and removed afterwards, so the table does not change while
    // its position is still being walked. Each one is taken out by its key before it is deleted,
    // because the key belongs to the element.
    std::vector<TQHashEl*> all;
    while (TQHashEl* e = table_.getNextElement()) all.push_back(e);
    for (TQHashEl* e : all) {
      table_.remove(e->getKey());
      delete e;
    }
  }
}

// Publishes the manager in the context under the name that ACLDomainBase::FirstInit looks up. The
// manager therefore has to be initialised before the domains, or they find nothing to register
// with. A missing context is not reported as a failure.
TQSTATUS ACLDomainMgr::FirstInit(ITQObject* context) {
  context_.reset(TQGetContext(context));
  if (context_.get()) context_->SetObject("IID_ITQACLDomainMgr", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
  return TQ_S_OK;
}

TQSTATUS ACLDomainMgr::RegisterACLDomain(const char* name, TQULONG, ITQACLDomain* domain) {
  if (name == nullptr || domain == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(lock_);
  // Lookup and insertion happen under one hold of the lock, so two threads registering the same
  // name cannot both create a record. A name already present keeps its record and only has its
  // domain replaced.
  auto* rec = static_cast<ACLDomainMgrRec*>(table_.lookup(name));
  if (rec == nullptr) {
    rec = new (std::nothrow) ACLDomainMgrRec(name);
    // The record can be allocated while its copy of the key is not, so both are tested; deleting a
    // null record does nothing.
    if (rec == nullptr || rec->getKey() == nullptr) {
      delete rec;
      return TQ_E_OUTOFMEMORY;
    }
    // An element that insert pushes out is no longer owned by the table and has to be deleted
    // here.
    if (TQHashEl* displaced = table_.insert(rec)) delete displaced;
  }
  rec->domain_ = TQComPtr<ITQACLDomain>::share(domain);
  return TQ_S_OK;
}

// The status does not tell whether the name was registered: with nothing removed there is nothing
// to delete, and the answer is still TQ_S_OK.
TQSTATUS ACLDomainMgr::UnregisterACLDomain(const char* name, TQULONG) {
  if (name == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(lock_);
  delete table_.remove(name);
  return TQ_S_OK;
}

TQSTATUS ACLDomainMgr::GetACLDomain(const char* name, TQULONG, ITQACLDomain** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (name == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(lock_);
  auto* rec = static_cast<ACLDomainMgrRec*>(table_.lookup(name));
  if (rec == nullptr || !rec->domain_) return TQ_E_FAIL;
  // The caller's reference is taken while the lock is held. Otherwise another thread could
  // unregister the domain between the lookup and the copy and leave the caller with a released
  // object.
  rec->domain_.copy_to(out);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// ACLDomainBase

ACLDomainBase::ACLDomainBase(const char* contextName, const char* domainName)
    : contextName_(contextName), domainName_(domainName) {}

ACLDomainBase::~ACLDomainBase() { context_.reset(); }

// Publishes the domain under contextName_ and then registers it with the manager under
// domainName_, the name that administration requests use. Without a manager in the context the
// domain is reachable only through the context, and the status is TQ_S_OK either way.
TQSTATUS ACLDomainBase::FirstInit(ITQObject* context) {
  context_.reset(TQGetContext(context));
  if (context_.get()) {
    context_->SetObject(contextName_, 0, 0, 0, AsObject(), nullptr, nullptr, 0);
    TQComPtr<ITQACLDomainMgr> mgr;
    if (TQContextGet(context_.get(), "IID_ITQACLDomainMgr", mgr.put()) == TQ_S_OK && mgr)
      mgr->RegisterACLDomain(domainName_, 0, this);
  }
  return TQ_S_OK;
}

// Turns a list into the string form that both domains store, by marshalling it to bytes and
// converting those to text. A list that marshals to zero bytes gives TQ_S_OK with an empty text,
// so callers must test the text as well as the status.
TQSTATUS ACLDomainBase::MakeText(ITQACL* acl, std::string* text) {
  text->clear();
  TQComPtr<ITQMarshal> m;
  TQSTATUS st = TQAs(acl, m);
  if (st != TQ_S_OK) return st;
  TQULONG size = 0;
  st = m->MarshalSize(&size);
  if (st != TQ_S_OK || size == 0) return st;
  // Written through a buffer of the measured size: a list that grows in
  // between is refused, never written past the buffer.
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  if (!buf || buf->Alloc(size) != TQ_S_OK) return TQ_E_OUTOFMEMORY;
  st = m->MarshalBuffer(buf.get(), 0);
  m.reset();
  if (st != TQ_S_OK) return st;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // Two characters per byte and 16 spare: 100 marshalled bytes get 216 characters. The size is
    // widened before it is doubled, and the zero fill leaves the text terminated after the last
    // character written.
    std::vector<char> hex(std::size_t(size) * 2 + 16, '\0');
    TQSTATUS made = TQBLOBToString(buf->GetAddress(), size, hex.data());
    if (made == TQ_S_OK) text->assign(hex.data());
    return made;
  });
}

// ---------------------------------------------------------------------------
// ACLDomainForGeneral

TQSTATUS ACLDomainForGeneral::AddACL(const char* name, TQULONG, ITQACL* acl) {
  if (name == nullptr || acl == nullptr) return TQ_E_INVALIDARG;
  if (!GeneralNameOk(name)) return TQ_E_INVALIDARG;
  if (!context_) return TQ_E_FAIL;
  // The text is made before the store is opened, so a list that cannot be marshalled leaves the
  // stored one as it was. An empty text returns success without creating a key.
  std::string text;
  TQSTATUS st = MakeText(acl, &text);
  if (st != TQ_S_OK || text.empty()) return st;
  TQComPtr<ITQGDSKey> root(TQGDSRoot(context_.get()));
  if (!root) return TQ_E_FAIL;
  std::string path = std::string("ACL\\DB0\\") + name;
  TQComPtr<ITQGDSKey> key;
  st = root->CreateSubKey(path.c_str(), "", 0, key.put());
  root.reset();
  if (st != TQ_S_OK) return st;
  if (!key) return TQ_E_FAIL;
  // The length counts the NUL, so a text of 20 characters is stored as 21 bytes.
  return key->SetValue("DataString", TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(text.c_str()),
                       static_cast<TQULONG>(text.size() + 1));
}

TQSTATUS ACLDomainForGeneral::RemoveACL(const char* name, TQULONG) {
  if (name == nullptr) return TQ_E_INVALIDARG;
  // The check also keeps an empty name from producing the path "ACL\DB0\", which names no single
  // list, in a call that deletes.
  if (!GeneralNameOk(name)) return TQ_E_INVALIDARG;
  if (!context_) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> root(TQGDSRoot(context_.get()));
  if (!root) return TQ_E_FAIL;
  std::string path = std::string("ACL\\DB0\\") + name;
  return root->DeleteKey(path.c_str());
}

TQSTATUS ACLDomainForGeneral::GetACL(const char* name, TQULONG, ITQACL** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (name == nullptr) return TQ_E_INVALIDARG;
  if (!GeneralNameOk(name)) return TQ_E_INVALIDARG;
  if (!context_) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> root(TQGDSRoot(context_.get()));
  if (!root) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> db;
  // The parent key is opened with CreateSubKey, so it need not exist beforehand, but the list's
  // own key is only looked up. Reading an unknown name therefore fails and creates no key for it.
  TQSTATUS st = root->CreateSubKey("ACL\\DB0", "", 0, db.put());
  root.reset();
  if (st != TQ_S_OK || !db) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQComPtr<ITQGDSKey> key;
  st = db->GetSubKey(name, key.put());
  db.reset();
  if (st != TQ_S_OK || !key) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQULONG type = 0, size = 0;
  // The first read passes no data pointer and asks only for type and size, so TQ_E_BUFTOOSMALL
  // counts as an answer here as much as TQ_S_OK does.
  st = key->GetValue("DataString", &type, nullptr, &size);
  if ((st == TQ_S_OK || st == TQ_E_BUFTOOSMALL) && type == TQGDS_TYPE_STRING && size != 0) {
    std::vector<char> text;
    st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      // One zero byte more than the value needs: a stored size of 21 gets 22 bytes. The text is
      // then terminated even if the stored value has no NUL of its own.
      text.assign(std::size_t(size) + 1, '\0');
      return TQ_S_OK;
    });
    if (st != TQ_S_OK) return st;
    // The store is offered the measured size, not the allocated one, so the extra zero byte at the
    // end stays untouched.
    TQULONG got = size;
    st = key->GetValue("DataString", &type, reinterpret_cast<unsigned char*>(text.data()), &got);
    if (st == TQ_S_OK && type == TQGDS_TYPE_STRING && text[0] != '\0') {
      key.reset();
      return TQContextCreateACLFromStringData(context_.get(), 0, text.data(), out);
    }
  }
  // From here success can come with a null *out, for instance when the value is of another type or
  // empty. Callers must test the pointer too, as the administration commands do.
  key.reset();
  // A key without a usable value holds no list.
  return st == TQ_E_BUFTOOSMALL ? TQ_S_OK : st;
}

TQSTATUS ACLDomainForGeneral::EnumACL(const char* prefix, TQULONG, TQULONG, ITQEnumObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!context_) return TQ_E_FAIL;
  TQComPtr<TQEnumObject> en(new (std::nothrow) TQEnumObject());
  if (!en) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQGDSKey> root(TQGDSRoot(context_.get()));
  TQComPtr<ITQGDSKey> db;
  // If the root or the parent key cannot be had, the caller still gets an enumeration, an empty
  // one, with TQ_S_OK.
  if (root && root->CreateSubKey("ACL\\DB0", "", 0, db.put()) != TQ_S_OK) db.reset();
  root.reset();
  if (db) {
    TQWalkSubKeyNames<512>(db.get(), [&](const char* name) {
      // Returning true passes over this name and lets the walk go on to the next.
      if (name[0] == '\0' || !MatchesPrefix(name, prefix)) return true;
      return AppendName(en.get(), name) == TQ_S_OK;
    });
  }
  *out = en.detach();
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// ACLDomainForLogic

TQSTATUS ACLDomainForLogic::ClassAndBinder(const char* name, GUID* clsid, ITQBinder** binder) {
  *clsid = GUID_NULL;
  *binder = nullptr;
  TQSTATUS st = TQGetAppLogicGUID(context_.get(), name, clsid);
  if (st != TQ_S_OK) return st;
  st = TQContextGetBinder(context_.get(), nullptr, reinterpret_cast<ITQObject**>(binder));
  // A null binder with a good status becomes TQ_E_FAIL, so after TQ_S_OK callers can use the
  // binder untested. On a failing status, any pointer that was still handed out is taken over by
  // "drop" and released, and the caller sees null.
  if (st != TQ_S_OK || *binder == nullptr) {
    TQComPtr<ITQBinder> drop(*binder);
    *binder = nullptr;
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  return TQ_S_OK;
}

TQSTATUS ACLDomainForLogic::AddACL(const char* name, TQULONG, ITQACL* acl) {
  if (name == nullptr || acl == nullptr) return TQ_E_INVALIDARG;
  if (!context_) return TQ_E_FAIL;
  GUID clsid;
  TQComPtr<ITQBinder> binder;
  // The name has to resolve to a class before anything is written, because the list is kept as
  // bind data of that class and not under a key of its own.
  TQSTATUS st = ClassAndBinder(name, &clsid, binder.put());
  if (st != TQ_S_OK) return st;
  std::string text;
  st = MakeText(acl, &text);
  if (st == TQ_S_OK && !text.empty()) {
    // BindData takes the address of the pointer since reads return their block through it. For
    // this write it points into "text", which must outlive the call and is not freed separately.
    auto* data = reinterpret_cast<unsigned char*>(text.data());
    TQULONG length = static_cast<TQULONG>(text.size() + 1);
    st = binder->BindData(clsid, TQBIND_VERSION_1_0, TQBIND_DATA_WRITE, kLogicACLCode, nullptr, &data, &length);
  }
  return st;
}

TQSTATUS ACLDomainForLogic::RemoveACL(const char* name, TQULONG) {
  if (name == nullptr) return TQ_E_INVALIDARG;
  if (!context_) return TQ_E_FAIL;
  GUID clsid;
  TQComPtr<ITQBinder> binder;
  TQSTATUS st = ClassAndBinder(name, &clsid, binder.put());
  if (st != TQ_S_OK) return st;
  unsigned char* data = nullptr;
  TQULONG length = 0;
  st = binder->BindData(clsid, TQBIND_VERSION_1_0, TQBIND_DATA_DELETE, kLogicACLCode, nullptr, &data, &length);
  return st;
}

// Reads the class's list text and builds the list from it. Bit 0 of flags asks for the refusal
// value to be honoured first; the administration commands pass 0 and so see the list regardless. A
// class without a text gives TQ_S_OK and a null *out.
TQSTATUS ACLDomainForLogic::GetACL(const char* name, TQULONG flags, ITQACL** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (name == nullptr) return TQ_E_INVALIDARG;
  if (!context_) return TQ_E_FAIL;
  GUID clsid;
  TQComPtr<ITQBinder> binder;
  TQSTATUS st = ClassAndBinder(name, &clsid, binder.put());
  if (st != TQ_S_OK) return st;
  unsigned char* text = nullptr;
  TQULONG length = 0;
  st = binder->BindData(clsid, TQBIND_VERSION_1_0, 0, kLogicACLCode, nullptr, &text, &length);
  if (st == TQ_S_OK && text != nullptr && (flags & 1) != 0) {
    unsigned char* refuse = nullptr;
    TQULONG refuseLength = 0;
    // With the check requested, a failure to read this value fails the whole call, so no list is
    // handed out on an unknown answer. A successful read without a value does not refuse.
    st = binder->BindData(clsid, TQBIND_VERSION_1_0, 0, kLogicRefuseCode, nullptr, &refuse, &refuseLength);
    if (st == TQ_S_OK && refuse != nullptr) {
      // The number's lowest bit decides: "1" and "3" refuse, "0" and "2" do not, and text that is
      // not a number counts as 0. The failing status skips building the list below, yet both
      // blocks are still freed.
      if (std::atoi(reinterpret_cast<const char*>(refuse)) % 2 != 0) st = TQ_E_FAIL;
    }
    if (refuse != nullptr) TQMallocFree(binder.get(), refuse);
  }
  if (st == TQ_S_OK && text != nullptr)
    st = TQContextCreateACLFromStringData(context_.get(), 0, reinterpret_cast<const char*>(text), out);
  // The block came from the binder and is freed through it on every path, after the list has been
  // built from it.
  if (text != nullptr) TQMallocFree(binder.get(), text);
  return st;
}

TQSTATUS ACLDomainForLogic::EnumACL(const char* prefix, TQULONG, TQULONG, ITQEnumObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!context_) return TQ_E_FAIL;
  TQComPtr<TQEnumObject> en(new (std::nothrow) TQEnumObject());
  if (!en) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQBinder> binder;
  if (TQContextGetBinder(context_.get(), nullptr, reinterpret_cast<ITQObject**>(binder.put())) != TQ_S_OK)
    binder.reset();
  // The TQComPtr takes over the reference that LocalRoot returns, so it is not counted a second
  // time.
  TQComPtr<ITQGDSKey> local(LocalRoot(context_.get()));
  TQComPtr<ITQGDSKey> classes;
  std::string path = std::string(TQ_PRODUCT_ROOT_KEY) + "\\ClassImp";
  if (local && local->GetSubKey(path.c_str(), classes.put()) != TQ_S_OK) classes.reset();
  local.reset();
  // Names come from the class keys and lists from the binder, so both are needed; without either
  // one the enumeration is returned empty with TQ_S_OK.
  if (binder && classes) {
    TQWalkSubKeyNames<512>(classes.get(), [&](const char* name) {
      if (name[0] == '\0' || !MatchesPrefix(name, prefix)) return true;
      GUID clsid;
      if (TQGetAppLogicGUID(context_.get(), name, &clsid) != TQ_S_OK) return false;
      unsigned char* text = nullptr;
      TQULONG length = 0;
      // A class whose value cannot be read holds no list: it is passed over.
      if (binder->BindData(clsid, TQBIND_VERSION_1_0, 0, kLogicACLCode, nullptr, &text, &length) != TQ_S_OK ||
          text == nullptr)
        return true;
      // The first character is examined before the block is freed. An empty text counts as no
      // list, so the class is left out and the walk continues.
      bool stored = text[0] != '\0';
      TQMallocFree(binder.get(), text);
      return !stored || AppendName(en.get(), name) == TQ_S_OK;
    });
  }
  *out = en.detach();
  return TQ_S_OK;
}

}  // namespace tqacldom

// The library serves the manager and the two domains.  Unknown classes give
// 0x8024000d and null out-pointers 0x80240002.
using TQCFACLDomainMgr =
    TQClassFactory<tqacldom::ACLDomainMgr, TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG,
                                                               TQQI_ALT, TQ_E_OUTOFMEMORY, true}>;
using TQCFACLDomainForLogic =
    TQClassFactory<tqacldom::ACLDomainForLogic, TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG,
                                                                    TQQI_ALT, TQ_E_OUTOFMEMORY, true}>;
using TQCFACLDomainForGeneral =
    TQClassFactory<tqacldom::ACLDomainForGeneral, TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG,
                                                                      TQQI_ALT, TQ_E_OUTOFMEMORY, true}>;
// Pairs each class id with its factory. The statuses repeat those given to the three factories
// above, so a change to one set has to be made in all four for failures to be answered alike.
TQ_MODULE_CLASSES_WITH((TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT,
                                            TQ_E_OUTOFMEMORY, true}),
                       TQ_MODULE_CLASS(CLSID_ACLDomainMgr, TQCFACLDomainMgr)
                           TQ_MODULE_CLASS(CLSID_ACLDomainForLogic, TQCFACLDomainForLogic)
                               TQ_MODULE_CLASS(CLSID_ACLDomainForGeneral, TQCFACLDomainForGeneral))
