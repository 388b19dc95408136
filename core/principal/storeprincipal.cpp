// Users and groups held in the store below "Principal\<domain>".

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "principal.h"
#include "tqhelpers.h"
#include "tqsubkeys.h"

namespace {

// Index 0 gives "AuthData:0". The longest name, nine characters and ten digits with the
// terminator, takes 20 of the 32 bytes.
std::string AuthDataName(TQULONG index) {
  char name[32];
  std::snprintf(name, sizeof name, "AuthData:%u", static_cast<unsigned>(index));
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------

PrincipalUser::PrincipalUser(PrincipalModule* module, ITQGDSKey* key, const char* name, const char* domain)
    : Principal(module, TQPRINCIPAL_USER, key, name, domain) {}

TQSTATUS PrincipalUser::QueryExtra(const GUID& iid, void** out) {
  if (iid == IID_ITQPrincipalUser) return TQAnswer<ITQPrincipalUser>(this, out);
  if (iid == IID_ITQAuthenticator) return TQAnswer<ITQAuthenticator>(this, out);
  return TQ_E_NOIFACE_ALT;
}

TQSTATUS PrincipalUser::GetAuthData(TQULONG index, TQULONG flags, char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  // Emptied before the other checks, so a caller that ignores the status still reads a terminated
  // text.
  buf[0] = '\0';
  if (flags != 0 || !key_) return TQ_E_FAIL;
  // got goes in as the room in buf and comes back as the number of bytes stored.
  TQULONG type = 0, got = size;
  TQSTATUS st = key_->GetValue(AuthDataName(index).c_str(), &type, reinterpret_cast<unsigned char*>(buf), &got);
  // Whatever was stored, the caller gets a terminated text.
  if (st == TQ_S_OK) {
    // With size 8, a value of 3 bytes is ended at buf[3], while one of 8 bytes loses its last byte
    // to the terminator at buf[7].
    if (got == 0) {
      buf[0] = '\0';
    } else if (got >= size) {
      buf[size - 1] = '\0';
    } else {
      buf[got] = '\0';
    }
  } else {
    buf[0] = '\0';
  }
  return st;
}

TQSTATUS PrincipalUser::SetAuthData(TQULONG index, TQULONG flags, const char* data) {
  if (flags != 0 || !key_) return TQ_E_FAIL;
  std::string name = AuthDataName(index);
  // Null removes the value. An empty string is different: it stays stored as one zero byte, which
  // Authenticate treats as an account without a password.
  if (data == nullptr) return key_->DeleteValue(name.c_str());
  return key_->SetValue(name.c_str(), 1, reinterpret_cast<const unsigned char*>(data),
                        static_cast<TQULONG>(std::strlen(data) + 1));
}

// The stored text s is a crypt-style hash (an old one salted with the
// password itself, or a salted SHA-512 one): the password passes when
// crypt(password, s) == s.  The clear-text comparison of mode 1 would take
// the stored hash itself as a password, so that mode is refused.
TQSTATUS PrincipalUser::Authenticate(const char*, TQULONG flags, TQULONG mode, const char* user,
                                     unsigned char* password, TQULONG length, ITQCred**) {
  if (user == nullptr || flags != 0) return TQ_E_FAIL;
  char stored[1024];
  TQSTATUS st = GetAuthData(0, 0, stored, sizeof stored);
  if (st != TQ_S_OK) return st;
  // Without a password, the account passes when its stored text exists and is empty. A missing
  // AuthData:0 has already returned the status of GetAuthData.
  if (password == nullptr || length == 0) return stored[0] == '\0' ? TQ_S_OK : TQ_E_FAIL;
  if ((mode & 1) != 0 || stored[0] == '\0') return TQ_E_FAIL;
  // The password need not be terminated: length bounds the scan, and an earlier zero byte ends it.
  std::size_t n = strnlen(reinterpret_cast<const char*>(password), length);
  std::string clear(reinterpret_cast<const char*>(password), n);
  char hash[512];
  const char* h = TQCrypt(clear.c_str(), stored, hash, sizeof hash);
  // The clear copy is wiped as soon as the hash is made, and the hash after the comparison.
  // explicit_bzero is used because a plain memset of a dying buffer may be optimised away.
  explicit_bzero(clear.data(), clear.size());
  // h is tested first, so hash is not read when TQCrypt gave no result.
  bool ok = h != nullptr && std::strcmp(hash, stored) == 0;
  explicit_bzero(hash, sizeof hash);
  return ok ? TQ_S_OK : TQ_E_FAIL;
}

TQSTATUS PrincipalUser::AuthenticateContinue(TQULONG, unsigned char*, TQULONG, ITQCred*, ITQCred**) {
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

PrincipalGroup::PrincipalGroup(PrincipalModule* module, ITQGDSKey* key, const char* name, const char* domain,
                               char root)
    : Principal(module, TQPRINCIPAL_GROUP, key, name, domain), root_(root) {}

TQSTATUS PrincipalGroup::QueryExtra(const GUID& iid, void** out) {
  if (iid == IID_ITQPrincipalGroup) return TQAnswer<ITQPrincipalGroup>(this, out);
  return TQ_E_NOIFACE_ALT;
}

// Membership is a subkey named after the principal. In the root group that subkey is also the
// principal's own record and carries its Type.
TQSTATUS PrincipalGroup::AddPrincipal(TQULONG flags, ITQPrincipal* principal) {
  if (flags != 0) return TQ_E_FAIL;
  if (principal == nullptr) return TQ_E_INVALIDARG;
  if (!key_) return TQ_E_FAIL;
  char name[512];
  TQSTATUS st = principal->GetPrincipalName(name, sizeof name);
  if (st != TQ_S_OK) return st;
  if (name[0] == '\0') return TQ_S_OK;
  // A name of 511 characters fills the buffer and could have been cut short, so it is refused; the
  // longest one accepted has 510.
  if (!TQPrincipalNameOk(name) || std::strlen(name) >= sizeof name - 1) return TQ_E_INVALIDARG;
  // A group holds principals of its own domain only.
  char domain[512];
  if (principal->GetPrincipalDomain(domain, sizeof domain) == TQ_S_OK && domain[0] != '\0' && domain_ != nullptr &&
      std::strcmp(domain, domain_) != 0)
    return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> sub;
  st = key_->CreateSubKey(name, "", 0, sub.put());
  if (st != TQ_S_OK) return st;
  if (!sub) return TQ_S_OK;
  if (root_) {
    // The principal is tied to its new record, and its kind is written as a four-byte value of
    // type 4, the form that GetPrincipal insists on when it reads the record back.
    TQSetPrincipalKey(principal, sub.get());
    TQULONG type = 0;
    if (principal->GetPrincipalType(&type) == TQ_S_OK)
      sub->SetValue("Type", 4, reinterpret_cast<const unsigned char*>(&type), 4);
  }
  return TQ_S_OK;
}

// Deletes the subkey below this group. For an ordinary group that ends the membership and leaves
// the principal's record in place; for the root it deletes the record itself.
TQSTATUS PrincipalGroup::RemovePrincipal(const char* name, TQULONG flags) {
  if (name == nullptr || name[0] == '\0' || flags != 0) return TQ_E_INVALIDARG;
  if (!TQPrincipalNameOk(name)) return TQ_E_INVALIDARG;
  if (!key_) return TQ_E_FAIL;
  return key_->DeleteKey(name);
}

// The root builds the object from the record's Type. An ordinary group uses its subkey as proof of
// membership and asks the domain's group for the object. Callers must test *out as well as the
// status, because a lookup that succeeds without a key returns TQ_S_OK and null.
TQSTATUS PrincipalGroup::GetPrincipal(const char* name, TQULONG flags, ITQPrincipal** out) {
  if (out == nullptr || name == nullptr || name[0] == '\0' || flags != 0) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!TQPrincipalNameOk(name)) return TQ_E_INVALIDARG;
  if (!key_ || domain_ == nullptr || !module_) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = key_->GetSubKey(name, sub.put());
  if (st != TQ_S_OK) return st;
  if (!sub) return TQ_S_OK;
  if (root_) {
    TQULONG type = 0, size = 4, vt = 4;
    st = sub->GetValue("Type", &vt, reinterpret_cast<unsigned char*>(&type), &size);
    // A Type of another value type or length is refused, since type would then not hold a full
    // number.
    if (st == TQ_S_OK && (vt != 4 || size != 4)) st = TQ_E_FAIL;
    if (st == TQ_S_OK) {
      Principal* p = nullptr;
      if (type == TQPRINCIPAL_USER) {
        p = new (std::nothrow) PrincipalUser(module_.get(), sub.get(), name, domain_);
      } else if (type == TQPRINCIPAL_GROUP) {
        // The final 0 marks an ordinary group, so lookups in the new object go by way of the
        // domain's group.
        p = new (std::nothrow) PrincipalGroup(module_.get(), sub.get(), name, domain_, 0);
      } else {
        st = TQ_E_FAIL;
      }
      if (st == TQ_S_OK && p == nullptr) st = TQ_E_OUTOFMEMORY;
      if (p != nullptr) *out = static_cast<ITQPrincipal*>(p);
    }
  } else {
    TQComPtr<ITQPrincipalGroup> root;
    st = module_->GetPrincipalGroup(domain_, root.put());
    if (st == TQ_S_OK && root) {
      st = root->GetPrincipal(name, flags, out);
    } else if (st == TQ_S_OK) {
      st = TQ_E_FAIL;
    }
  }
  return st;
}

// Tests direct membership; groups inside this group are not searched. A principal with another
// domain, an empty domain or an empty name is a plain "no": TQ_S_OK with *result left at 0.
TQSTATUS PrincipalGroup::HasPrincipal(TQULONG flags, ITQPrincipal* principal, char* result) {
  if (result == nullptr) return TQ_E_INVALIDARG;
  *result = 0;
  if (principal == nullptr) return TQ_E_INVALIDARG;
  if (flags != 0 || !key_ || domain_ == nullptr) return TQ_E_FAIL;
  char domain[512];
  TQSTATUS st = principal->GetPrincipalDomain(domain, sizeof domain);
  if (st != TQ_S_OK) return st;
  if (domain[0] == '\0') return TQ_S_OK;
  // Domain names are store key names, which compare without regard to case.
  if (!TQPrincipalSameName(domain, domain_)) return TQ_S_OK;
  char name[512];
  st = principal->GetPrincipalName(name, sizeof name);
  if (st != TQ_S_OK) return st;
  if (name[0] == '\0') return TQ_S_OK;
  if (!TQPrincipalNameOk(name) || std::strlen(name) >= sizeof name - 1) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> sub;
  st = key_->GetSubKey(name, sub.put());
  if (st != TQ_S_OK) return st;
  if (!sub) return TQ_S_OK;
  *result = 1;
  return TQ_S_OK;
}

TQSTATUS PrincipalGroup::EnumPrincipals(const char* filter, TQULONG flags, TQULONG reserved, ITQEnumObject** out) {
  if (out == nullptr || filter != nullptr || reserved != 0) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!key_ || domain_ == nullptr || !module_) return TQ_E_FAIL;
  TQComPtr<TQEnumObject> e(new (std::nothrow) TQEnumObject());
  if (!e) return TQ_E_OUTOFMEMORY;
  // An ordinary group lists its members; the root lists the domain.
  TQComPtr<ITQPrincipalGroup> lookup;
  if (root_) {
    // The root resolves names through itself, whereas an ordinary group needs the domain's group,
    // because its member keys are not read for a Type.
    lookup = TQComPtr<ITQPrincipalGroup>::share(this);
  } else if (module_->GetPrincipalGroup(domain_, lookup.put()) != TQ_S_OK || !lookup) {
    return TQ_E_FAIL;
  }
  // The callback returns true to go on to the next name and false to stop. An ordinary group
  // therefore skips a member whose record cannot be read, while the root ends the walk there; what
  // was collected so far is still returned.
  TQWalkSubKeyNames<512>(key_.get(), [&](const char* name) {
    if (flags != 0) {
      TQComPtr<ITQGDSKey> sub;
      // The root's own key already holds the typed records, so no second key has to be opened for
      // it.
      ITQGDSKey* typed = lookup.get() == this ? key_.get() : nullptr;
      TQComPtr<ITQGDSKey> own;
      if (typed == nullptr) {
        // The member's type is on its own key below the domain.
        own.reset(module_->GetRootKey(domain_));
        if (!own) return false;
        typed = own.get();
      }
      if (typed->GetSubKey(name, sub.put()) != TQ_S_OK || !sub) return !root_;
      TQULONG type = 0, size4 = 4, vt = 4;
      TQSTATUS st = sub->GetValue("Type", &vt, reinterpret_cast<unsigned char*>(&type), &size4);
      sub.reset();
      own.reset();
      if (st != TQ_S_OK) return !root_;
      // Bit 4 selects groups and bit 8 users, so 12 takes both. With flags 0 this whole test is
      // skipped and every kind is listed.
      bool take = (type == TQPRINCIPAL_GROUP && (flags & 4) != 0) ||
                  (type == TQPRINCIPAL_USER && (flags & 8) != 0);
      if (!take) return true;
    }
    TQComPtr<ITQPrincipal> p;
    if (lookup->GetPrincipal(name, 0, p.put()) != TQ_S_OK || !p) return !root_;
    return e->AppendObject(0, p.get()) == TQ_S_OK;
  });
  lookup.reset();
  *out = e.detach();
  return TQ_S_OK;
}
