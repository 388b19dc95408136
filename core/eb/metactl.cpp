// Per-method control descriptors and access lists, and the lookup of a
// principal by name.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "meta.h"
#include "tqassoc.h"
#include "tqsecurity.h"

namespace {

// Reads and writes per-method settings and access lists, and resolves principal names through the
// module's default group. The control descriptor caches values from its GDS key, with a bit mask
// telling which are loaded. The access list object derives a name from interface and method, finds
// the stored list under it in the general ACL domain, and keeps that list and a table of its
// principals until they are dropped. Changes to a list run under a lock shared by its name, and
// reach the domain only through AddACL. Both objects refuse setters when built read-only.
constexpr TQULONG kBit_RunAsId = 0x10;
// Each cached value needs its own bit in cached_: with both loaded the two give 0x30, and a shared
// bit would make one value pass as loaded when only the other was.
constexpr TQULONG kBit_PassByValue = 0x20;
constexpr char kExecute[] = "EXECUTE";

// One lock per access-list name: a grant re-reads, changes and stores the
// list while holding it, so concurrent grants to one list all stay.
struct NameLocks {
  TQMutex mu;
  std::map<std::string, std::unique_ptr<TQMutex>> table TQ_GUARDED_BY(mu);
};

// The returned reference stays valid after the table lock is dropped, because entries are never
// erased and each mutex lives in its own heap block, whatever the map does. The table lock is held
// only for the lookup, so work on one list does not hold up another.
TQMutex& NameLock(const std::string& name) {
  static NameLocks locks;
  TQLockGuard hold(locks.mu);
  auto& slot = locks.table[name];
  if (!slot) slot = std::make_unique<TQMutex>();
  return *slot;
}

}  // namespace

// Success does not promise a principal: without a default group the result is TQ_S_OK with *out
// null, so callers must test the pointer as well as the status.
TQSTATUS EBMetaGetPrincipal(TQEBModule* module, const char* name, ITQPrincipal** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  ITQModulePrincipal* principals = module ? module->PrincipalModule() : nullptr;
  if (principals == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQPrincipalGroup> group;
  TQSTATUS st = principals->GetPrincipalGroup(nullptr, group.put());
  if (st != TQ_S_OK) return st;
  if (!group) return TQ_S_OK;
  return group->GetPrincipal(name, 0, out);
}

// ---------------------------------------------------------------------------

TQEBMetaControl::~TQEBMetaControl() = default;

TQSTATUS TQEBMetaControl::Constructor(TQEBModule* module, char readOnly, const char* method, ITQGDSKey* key) {
  // The other methods use key_ without testing it, so this must have succeeded before any getter
  // or setter that reaches the key is called.
  if (module == nullptr || method == nullptr || key == nullptr) return TQ_E_INVALIDARG;
  module_ = TQComPtr<TQEBModule>::share(module);
  key_ = TQComPtr<ITQGDSKey>::share(key);
  read_only_ = readOnly;
  method_ = method;
  has_method_ = true;
  return TQ_S_OK;
}

// Bit, value name and slot must describe the same setting, since the bit alone decides whether the
// slot is trusted. Once loaded, the slot answers every later call, and a change made to the key
// elsewhere is not noticed.
TQSTATUS TQEBMetaControl::GetNum(TQULONG bit, const char* name, TQULONG* slot, TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(mu_);
  if ((cached_ & bit) == 0) {
    // The stored value is exactly four bytes, so it is read into a fixed 32-bit variable and then
    // widened; TQULONG may be larger on some platforms.
    std::uint32_t v = 0;
    TQULONG type = 0, len = sizeof v;
    TQSTATUS st = key_->GetValue(name, &type, reinterpret_cast<unsigned char*>(&v), &len);
    if (st != TQ_S_OK) return st;
    if (type != TQGDS_TYPE_DWORD || len != sizeof v) return TQ_E_FAIL;
    *slot = v;
    cached_ |= bit;
  }
  *out = *slot;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaControl::SetNum(TQULONG bit, const char* name, TQULONG* slot, TQULONG value) {
  if (read_only_) return TQ_E_FAIL;
  // The key is written before the slot, so a failed write leaves the cached value as it was.
  TQSTATUS st = TQEBMetaSetNamedVal(key_.get(), name, value);
  if (st != TQ_S_OK) return st;
  TQLockGuard hold(mu_);
  *slot = value;
  cached_ |= bit;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaControl::GetPassByValue(char* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQULONG v = 0;
  TQSTATUS st = GetNum(kBit_PassByValue, "AlwaysPassByValue", &pass_by_value_, &v);
  // Any nonzero stored number reads as 1, and *out is left alone on failure.
  if (st == TQ_S_OK) *out = v != 0 ? 1 : 0;
  return st;
}

TQSTATUS TQEBMetaControl::SetPassByValue(char value) {
  return SetNum(kBit_PassByValue, "AlwaysPassByValue", &pass_by_value_, value ? 1 : 0);
}

TQSTATUS TQEBMetaControl::SetRunAsIdentity(const char* name) {
  if (read_only_) return TQ_E_FAIL;
  if (name == nullptr || name[0] == '\0') return TQ_E_INVALIDARG;
  TQComPtr<ITQPrincipal> principal;
  TQSTATUS st = EBMetaGetPrincipal(module_.get(), name, principal.put());
  if (st != TQ_S_OK) return st;
  // No default group gives no principal: the name cannot be checked, so it
  // is not taken.
  if (!principal) return TQ_E_FAIL;
  // The lookup served only to prove that the name exists; what gets stored is the name, not the
  // principal.
  principal.reset();
  st = TQEBMetaSetNamedStringVal(key_.get(), "RunAsId", name);
  if (st != TQ_S_OK) return st;
  TQLockGuard hold(mu_);
  run_as_id_ = name;
  cached_ |= kBit_RunAsId;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaControl::GetRunAsIdentity(char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  TQLockGuard hold(mu_);
  if ((cached_ & kBit_RunAsId) == 0) {
    TQSTATUS st = TQEBMetaGetNamedStringVal(key_.get(), "RunAsId", buffer, size);
    if (st != TQ_S_OK) return st;
    // Ends the text inside the buffer whatever the read delivered, because the next line copies it
    // as a C string.
    buffer[size - 1] = '\0';
    run_as_id_ = buffer;
    cached_ |= kBit_RunAsId;
    return TQ_S_OK;
  }
  if (run_as_id_.size() + 1 > size) return TQ_E_INVALIDARG;
  std::memcpy(buffer, run_as_id_.c_str(), run_as_id_.size() + 1);
  return TQ_S_OK;
}

TQSTATUS TQEBMetaControl::GetRunAsPrincipal(ITQPrincipal** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  // Goes through the cached name, which must fit in 511 characters plus the terminator once it is
  // loaded.
  char name[512] = "";
  TQSTATUS st = GetRunAsIdentity(name, sizeof name);
  if (st != TQ_S_OK) return st;
  return EBMetaGetPrincipal(module_.get(), name, out);
}

TQSTATUS TQEBMetaControl::GetMethodName(char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  buffer[0] = '\0';
  if (!has_method_) return TQ_S_OK;
  if (method_.size() + 1 > size) return TQ_E_INVALIDARG;
  std::memcpy(buffer, method_.c_str(), method_.size() + 1);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

TQEBACL::TQEBACL(TQEBModule* module, char readOnly, const char* remoteInterface, const char* method)
    : module_(TQComPtr<TQEBModule>::share(module)), read_only_(readOnly) {
  SetTexts(remoteInterface, method);
}

void TQEBACL::SetTexts(const char* remoteInterface, const char* method) {
  // A null method means the list covers the whole interface, which differs from an empty one:
  // "Cart" with null gives "EJB:Cart", with "" it gives "EJB:Cart.". With a null interface name_
  // stays empty, and the methods that need the domain treat that as having no list.
  has_method_ = method != nullptr;
  if (method != nullptr) {
    method_.assign(method);
  } else {
    method_.clear();
  }
  name_.clear();
  if (remoteInterface != nullptr) {
    // Built in one block: a call's access check makes one of these.
    const std::size_t interfaceLength = std::strlen(remoteInterface);
    const std::size_t methodLength = method != nullptr ? std::strlen(method) : 0;
    // For "Cart" and "add" this reserves 4 + 4 + 1 + 3 = 12 characters, the exact length of
    // "EJB:Cart.add".
    name_.reserve(4 + interfaceLength + (method != nullptr ? 1 + methodLength : 0));
    name_.append("EJB:", 4).append(remoteInterface, interfaceLength);
    if (method != nullptr) name_.append(1, '.').append(method, methodLength);
  }
}

// Lets one object be used again for another method. The list and table are dropped even when the
// texts stay, so the next check reads the domain afresh.
void TQEBACL::Renew(char readOnly, const char* remoteInterface, const char* method) {
  read_only_ = readOnly;
  acl_.reset();
  ClearTable();
  // Calls ask for the same few lists: texts already as they would be built stay.
  if (remoteInterface != nullptr && has_method_ == (method != nullptr) &&
      (method == nullptr || method_ == method)) {
    const std::size_t interfaceLength = std::strlen(remoteInterface);
    const std::size_t tail = method != nullptr ? 1 + method_.size() : 0;
    // The length is compared first, which keeps the later index in range. For "EJB:Cart.add" the
    // tail is 4 and the total 12, so the dot is expected at index 8 and the method from index 9.
    if (name_.size() == 4 + interfaceLength + tail && name_.compare(0, 4, "EJB:", 4) == 0 &&
        name_.compare(4, interfaceLength, remoteInterface, interfaceLength) == 0 &&
        (method == nullptr || (name_[4 + interfaceLength] == '.' &&
                               name_.compare(5 + interfaceLength, method_.size(), method_) == 0))) {
      return;
    }
  }
  SetTexts(remoteInterface, method);
}

TQEBACL::~TQEBACL() = default;

void TQEBACL::ClearTable() {
  table_.reset();
  table_count_ = 0;
}

// Leaves acl_ holding either the stored list or, when the domain yields none, a new empty one.
// That new list exists only in this object until a caller passes it to AddACL.
TQSTATUS TQEBACL::GetACL() {
  ITQACLDomain* domain = module_ ? module_->ACLDomainGeneral() : nullptr;
  ITQModuleACL* acls = module_ ? module_->ACLModule() : nullptr;
  if (name_.empty() || domain == nullptr || acls == nullptr) return TQ_E_FAIL;
  TQComPtr<ITQACL> list;
  if (domain->GetACL(name_.c_str(), 0, list.put()) == TQ_S_OK && list) {
    acl_ = std::move(list);
    return TQ_S_OK;
  }
  TQSTATUS st = acls->CreateACL(0, list.put());
  if (st == TQ_S_OK)
    acl_ = std::move(list);
  else
    list.detach();
  return st;
}

TQSTATUS TQEBACL::SetAllowedIdentity(TQULONG, const char* name) {
  if (name == nullptr) return TQ_E_INVALIDARG;
  if (name_.empty() || read_only_) return TQ_E_FAIL;
  ITQACLDomain* domain = module_->ACLDomainGeneral();
  if (domain == nullptr) return TQ_E_FAIL;
  if (module_->PrincipalModule() == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQPrincipal> principal;
  TQSTATUS st = EBMetaGetPrincipal(module_.get(), name, principal.put());
  if (st != TQ_S_OK) return st;
  if (!principal) return TQ_E_FAIL;

  // Taken before the list is read and held until AddACL returns. Were it taken later, two grants
  // could start from the same list and the second store would drop the first one's principal.
  TQLockGuard hold(NameLock(name_));
  // Always the stored list: another object may have granted since ours was read.
  st = GetACL();
  if (st != TQ_S_OK) return st;
  TQULONG result = 0;
  // A principal who already holds the permission needs no second grant, so repeating a call
  // succeeds without writing to the domain.
  if (acl_->IsPermitted(principal.get(), kExecute, &result) == TQ_S_OK && result == 1) return TQ_S_OK;
  st = acl_->GrantPermission(principal.get(), kExecute);
  if (st != TQ_S_OK) return st;
  // The table was built from the list before this grant; dropping it makes GetAllowedIdentity
  // enumerate again.
  ClearTable();
  return domain->AddACL(name_.c_str(), 0, acl_.get());
}

TQSTATUS TQEBACL::ClearAllowedIdentities() {
  ITQACLDomain* domain = module_ ? module_->ACLDomainGeneral() : nullptr;
  ITQModuleACL* acls = module_ ? module_->ACLModule() : nullptr;
  if (name_.empty() || read_only_ || domain == nullptr || acls == nullptr) return TQ_E_FAIL;
  // Same lock as a grant, so a clear and a grant on one name run one after the other. An empty
  // list is stored in place of the old one rather than removed, because a missing list means
  // something else to IsAuthorized.
  TQLockGuard hold(NameLock(name_));
  acl_.reset();
  ClearTable();
  TQSTATUS st = acls->CreateACL(0, acl_.put());
  if (st != TQ_S_OK) {
    acl_.detach();
    return st;
  }
  return domain->AddACL(name_.c_str(), 0, acl_.get());
}

TQSTATUS TQEBACL::GetAllowedIdentity(TQULONG position, char* buffer, TQULONG size) {
  TQSTATUS st = TQ_S_OK;
  if (!acl_) {
    st = GetACL();
    if (st != TQ_S_OK) return st;
  }
  // The table is built once and then serves lookups by position, so a caller stepping through 0,
  // 1, 2 does not enumerate each time.
  if (!table_) {
    TQComPtr<ITQEnumObject> items;
    st = acl_->EnumPrincipals(items.put());
    if (st != TQ_S_OK) return st;
    if (!items) return TQ_E_FAIL;
    TQULONG count = 0;
    // An empty list fails here with TQ_E_FAIL, while a position past the end of a filled one gives
    // TQ_E_INVALIDARG.
    if (items->EnumCount(&count) != TQ_S_OK || count == 0) return TQ_E_FAIL;
    std::unique_ptr<TQComPtr<ITQPrincipal>[]> table(new (std::nothrow) TQComPtr<ITQPrincipal>[count]);
    if (!table) return TQ_E_OUTOFMEMORY;
    items->EnumReset(0);
    for (TQULONG i = 0; i < count; ++i) {
      TQComPtr<ITQObject> item;
      st = items->EnumNext(item.put());
      if (st == TQ_S_OK && !item) st = TQ_E_FAIL;
      if (st == TQ_S_OK) {
        st = TQAs(item.get(), table[i].put());
        item.reset();
        if (st == TQ_S_OK && !table[i]) st = TQ_E_FAIL;
      }
      if (st != TQ_S_OK) return st;
    }
    // Moved in only after every entry was filled, so a failure halfway leaves no partial table and
    // the next call starts over.
    table_ = std::move(table);
    table_count_ = count;
  }
  if (position >= table_count_ || !table_[position]) return TQ_E_INVALIDARG;
  return table_[position]->GetPrincipalName(buffer, size);
}

TQSTATUS TQEBACL::GetMethodName(char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  buffer[0] = '\0';
  if (!has_method_) return TQ_S_OK;
  if (method_.size() + 1 > size) return TQ_E_OUTOFMEMORY;
  std::memcpy(buffer, method_.c_str(), method_.size() + 1);
  return TQ_S_OK;
}

TQSTATUS TQEBACL::IsAuthorized(ITQPrincipal* principal, TQULONG* result) {
  if (principal == nullptr || result == nullptr) return TQ_E_INVALIDARG;
  if (!acl_) {
    ITQACLDomain* domain = module_ ? module_->ACLDomainGeneral() : nullptr;
    TQComPtr<ITQACL> list;
    // No stored list is reported as result 4 with TQ_S_OK, so callers must look at the result and
    // not just the status. Nothing is cached in this case, and a list added later is found by the
    // next call.
    if (domain == nullptr || name_.empty() || domain->GetACL(name_.c_str(), 0, list.put()) != TQ_S_OK || !list) {
      *result = 4;
      return TQ_S_OK;
    }
    acl_ = std::move(list);
  }
  *result = 2;
  TQSTATUS st = acl_->IsPermitted(principal, kExecute, result);
  // Inside this method 4 is reserved for "no list stored". When an existing list itself answers 4,
  // for instance about a principal it does not mention, the result becomes 2, so the two cases
  // cannot be confused.
  if (*result == 4) *result = 2;
  return st;
}

TQSTATUS TQEBACL::Delete() {
  // Without its stored list a method admits every caller: deleting it is a
  // write like any other.
  if (read_only_) return TQ_E_FAIL;
  ITQACLDomain* domain = module_ ? module_->ACLDomainGeneral() : nullptr;
  // An object made without an interface has no name to remove by, so it stops here before the
  // domain is asked.
  if (name_.empty() || domain == nullptr) return TQ_E_FAIL;
  return domain->RemoveACL(name_.c_str(), 0);
}
