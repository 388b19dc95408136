// Principal objects: domain, name, type, associations and the marshalled form.
#include <cstdio>
#include <cstring>
#include <new>

#include "principal.h"
#include "tqblock.h"
#include "tqbytes.h"

namespace {

// Holds one principal's identity, its associations and its marshalled byte form. The constructor
// copies name and domain with CopyText, which gives null for null text or a failed allocation, so
// the getters check for null before use. Associations live in an in-memory object, and some also
// go to the store key, which can be given at construction or bound once through SetObject. Pack
// and Unpack define the byte form; MarshalBuffer and Unmarshal put their own checks in front of
// the inherited marshalling.
char* CopyText(const char* s) {
  if (s == nullptr) return nullptr;
  std::size_t n = std::strlen(s) + 1;
  char* c = new (std::nothrow) char[n];
  if (c != nullptr) std::memcpy(c, s, n);
  return c;
}

}  // namespace

Principal::Principal(PrincipalModule* module, TQULONG type, ITQGDSKey* key, const char* name, const char* domain)
    : key_(TQComPtr<ITQGDSKey>::share(key)),
      name_(CopyText(name)),
      domain_(CopyText(domain)),
      module_(TQComPtr<PrincipalModule>::share(module)),
      assoc_(TQCreateAssoc()),
      type_(type) {
  TQModuleLockInc();
}

Principal::~Principal() {
  // The references are dropped here rather than by the member destructors, which run after this
  // body and so after TQModuleLockDec. The count taken in the constructor thus covers the release
  // of the module, key and associations.
  module_.reset();
  key_.reset();
  delete[] name_;
  delete[] domain_;
  assoc_.reset();
  TQModuleLockDec();
}

TQSTATUS Principal::GetPrincipalDomain(char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  // Emptied before the domain is checked, so a caller that ignores the failure status still finds
  // a terminated string.
  buf[0] = '\0';
  if (domain_ == nullptr) return TQ_E_FAIL;
  TQPrincipalCopyOut(domain_, buf, size);
  return TQ_S_OK;
}

TQSTATUS Principal::GetPrincipalId(char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  if (domain_ == nullptr || name_ == nullptr) return TQ_E_FAIL;
  // Domain "DB0" and name "amy" give "DB0\amy". With size 5 the copy is cut to "DB0\" and the
  // status is still TQ_S_OK, so a cut is not reported.
  std::string id = std::string(domain_) + "\\" + name_;
  TQPrincipalCopyOut(id.c_str(), buf, size);
  return TQ_S_OK;
}

TQSTATUS Principal::GetPrincipalType(TQULONG* type) { return TQSetOut(type, type_, TQ_E_INVALIDARG); }

TQSTATUS Principal::GetPrincipalName(char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  if (name_ == nullptr) return TQ_E_FAIL;
  TQPrincipalCopyOut(name_, buf, size);
  return TQ_S_OK;
}

TQSTATUS Principal::SetPrincipalName(const char* name) {
  if (name == nullptr || name[0] == '\0') return TQ_E_INVALIDARG;
  // A name is set once; changing it needs a new principal or, while there is no name, an
  // Unmarshal.
  if (name_ != nullptr) return TQ_E_FAIL;
  char* copy = CopyText(name);
  if (copy == nullptr) return TQ_E_OUTOFMEMORY;
  name_ = copy;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Associations; some are written through to the principal's store key.

TQSTATUS Principal::SetAssocData(const char* name, const char* type, TQULONG flags, ITQObject* data) {
  if (!assoc_) return TQ_E_OUTOFMEMORY;
  // Write-through needs a bound key, a name that is not reserved, flags of 0 and a buffer as data.
  // Whatever fails these tests is kept in memory only.
  if (key_ && data != nullptr && name != nullptr && name[0] != '\0' && type != nullptr && type[0] != '\0' &&
      flags == 0 && !TQPrincipalReservedAssoc(name)) {
    TQComPtr<ITQBuffer> buf;
    if (TQAs(data, buf) == TQ_S_OK && buf) {
      TQULONG size = buf->GetSize();
      unsigned char* bytes = buf->GetAddress();
      if (size != 0 && bytes != nullptr) {
        if (std::strcmp(type, "string") == 0) {
          key_->SetValue(name, 1, bytes, size);
        } else if (std::strcmp(type, "dword") == 0 && size == 4) {
          key_->SetValue(name, 4, bytes, 4);
        }
      }
    }
  }
  // The caller gets the status of the in-memory write; the result of the store write above does
  // not change it.
  return assoc_->SetAssocData(name, type, flags, data);
}

TQSTATUS Principal::GetAssocData(const char* name, TQULONG flags, ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!assoc_) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = assoc_->GetAssocData(name, flags, out);
  // The store is asked only when memory answers TQ_S_OK without an object, so a value in memory
  // wins over the stored one.
  if (st != TQ_S_OK || *out != nullptr) return st;
  if (!key_ || name == nullptr || name[0] == '\0' || TQPrincipalReservedAssoc(name)) return st;
  unsigned char area[4096];
  TQULONG type = 0, size = sizeof area;
  // A stored value that is missing, empty or larger than 4096 bytes reads as no data: the status
  // stays TQ_S_OK and *out stays null.
  if (key_->GetValue(name, &type, area, &size) != TQ_S_OK || size == 0 || size > sizeof area) return st;
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  if (!buf) return TQ_E_OUTOFMEMORY;
  if (buf->Alloc(size) != TQ_S_OK || buf->GetAddress() == nullptr) return TQ_E_OUTOFMEMORY;
  std::memcpy(buf->GetAddress(), area, size);
  *out = buf.detach();
  return st;
}

TQSTATUS Principal::GetAssocDataType(const char* name, TQULONG flags, char* type, TQULONG size) {
  if (!assoc_) return TQ_E_OUTOFMEMORY;
  // Asks memory alone, unlike GetAssocData, which can fall back to the store key.
  return assoc_->GetAssocDataType(name, flags, type, size);
}

// ---------------------------------------------------------------------------
// Marshalled form: magic, version, type (u32 big-endian), domain with its
// NUL, has-name (u32), name with its NUL when has-name is not 0.

TQSTATUS Principal::Pack(unsigned char* buf, TQULONG* size) {
  const char* domain = domain_ != nullptr ? domain_ : "";
  std::size_t d = std::strlen(domain);
  std::size_t n = name_ != nullptr ? std::strlen(name_) : 0;
  // The 17 bytes are three u32 fields, the domain's NUL and the has-name field. Domain "DB0" and
  // name "amy" give 17 + 3 + 4 = 24, with has-name at offset 16 and the name at 20.
  std::size_t total = 17 + d + (name_ != nullptr ? n + 1 : 0);
  if (buf != nullptr) {
    unsigned char* p = buf;
    tqbytes::put32(p, TQPRINCIPAL_MAGIC);
    tqbytes::put32(p + 4, TQPRINCIPAL_VERSION);
    tqbytes::put32(p + 8, type_);
    std::memcpy(p + 12, domain, d + 1);
    tqbytes::put32(p + 13 + d, name_ != nullptr ? 1 : 0);
    if (name_ != nullptr) std::memcpy(p + 17 + d, name_, n + 1);
  }
  // Added, not assigned, so a caller that wants this form's length alone must start from 0.
  if (size != nullptr) *size += static_cast<TQULONG>(total);
  return TQ_S_OK;
}

TQSTATUS Principal::Unpack(const unsigned char* buf, TQULONG length, TQULONG* size) {
  if (buf == nullptr) return TQ_E_FAIL;
  TQBlockReader r(buf, length);
  TQULONG magic = 0, version = 0, type = 0, hasName = 0;
  const char* domain = nullptr;
  const char* name = nullptr;
  r.U32(&magic);
  r.U32(&version);
  r.U32(&type);
  if (!r.Ok() || magic != TQPRINCIPAL_MAGIC || version != TQPRINCIPAL_VERSION) return TQ_E_FAIL;
  if (type > TQPRINCIPAL_GROUP) return TQ_E_FAIL;
  r.String(&domain);
  r.U32(&hasName);
  if (hasName != 0) r.String(&name);
  if (!r.Ok()) return TQ_E_FAIL;
  // The form may be shorter than length; the bytes behind it are left unread and are not counted.
  const std::size_t pos = r.Consumed();
  // Both copies are made before the old strings are freed, so running out of memory leaves the
  // principal unchanged.
  char* newDomain = CopyText(domain);
  char* newName = name != nullptr ? CopyText(name) : nullptr;
  if (newDomain == nullptr || (name != nullptr && newName == nullptr)) {
    delete[] newDomain;
    delete[] newName;
    return TQ_E_OUTOFMEMORY;
  }
  delete[] domain_;
  delete[] name_;
  domain_ = newDomain;
  name_ = newName;
  type_ = type;
  if (size != nullptr) *size += static_cast<TQULONG>(pos);
  return TQ_S_OK;
}

TQSTATUS Principal::Unmarshal(unsigned char* buf, TQULONG size) {
  if (buf != nullptr && size != 0 && name_ != nullptr) return TQ_E_FAIL;
  return TQMarshalImpl::Unmarshal(buf, size);
}

TQSTATUS Principal::MarshalBuffer(ITQBuffer* buf, TQULONG offset) {
  if (buf == nullptr || buf->GetAddress() == nullptr || buf->GetSize() == 0) return TQ_E_FAIL;
  TQULONG need = 0;
  Pack(nullptr, &need);
  TQULONG room = buf->GetSize();
  // Testing offset > room first keeps the unsigned subtraction from wrapping. With room 100,
  // offset 80 and need 24, only 20 bytes remain and the call is refused.
  if (offset > room || room - offset < need) return TQ_E_BUFTOOSMALL;
  return Marshal(buf->GetAddress() + offset);
}

// ---------------------------------------------------------------------------

TQSTATUS Principal::SetObject(ITQObject* key) {
  if (key_) return TQ_S_OK;
  // An object that is not a store key leaves the principal unbound, and the call still succeeds.
  if (key != nullptr && TQAs(key, key_) != TQ_S_OK) key_.reset();
  return TQ_S_OK;
}

TQSTATUS Principal::GetObject(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return TQ_E_FAIL;
}
