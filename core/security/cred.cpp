// Credentials and their marshalled form.
#include <cstring>
#include <new>
#include <string>

#include "security.h"
#include "tqblock.h"
#include "tqctxsvc.h"

// Holds one user's credential: a name, at most one principal and a list of associations, and turns
// it into a byte form and back. Construction takes references on the module, context and principal
// and makes the association list, to which the association calls are forwarded. The marshalling
// entry points check their arguments and share two routines: Pack, which measures when given no
// buffer and writes when given one, and Unpack, which reads replacements aside and puts them in
// place at the end. Unpack creates principals through the context given at construction.
Cred::Cred(ITQObject* module, ITQContext* context, const char* user, ITQPrincipal* principal)
    : principal_(TQComPtr<ITQPrincipal>::share(principal)),
      context_(TQComPtr<ITQContext>::share(context)),
      module_(TQComPtr<ITQObject>::share(module)) {
  TQModuleLockInc();
  try {
    user_ = user != nullptr ? user : "";
  } catch (const std::bad_alloc&) {
    // assoc_ is still null here, which is what Ok() tests. The destructor runs for such an object
    // too, so the module lock taken above is given back.
    return;  // not Ok()
  }
  assoc_.reset(static_cast<TQAssoc*>(TQCreateAssoc()));
}

Cred::~Cred() {
  // The references are dropped by hand because members would otherwise be released after this
  // body, when the module lock no longer counts this object.
  module_.reset();
  context_.reset();
  principal_.reset();
  assoc_.reset();
  TQModuleLockDec();
}

// ---------------------------------------------------------------------------
// ITQCred

TQSTATUS Cred::GetPrincipal(const char* domain, TQULONG, ITQPrincipal** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (domain != nullptr && domain[0] != '\0') return TQ_E_INVALIDARG;
  principal_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS Cred::AddPrincipal(const char* domain, ITQPrincipal* principal) {
  if (domain != nullptr && domain[0] != '\0') return TQ_E_FAIL;
  // There is one slot: a second principal replaces the first, and null empties it.
  principal_ = TQComPtr<ITQPrincipal>::share(principal);
  return TQ_S_OK;
}

TQSTATUS Cred::RemovePrincipal(const char* domain, TQULONG) {
  if (domain != nullptr && domain[0] != '\0') return TQ_E_FAIL;
  principal_.reset();
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// ITQAssoc

TQSTATUS Cred::GetAssocData(const char* name, TQULONG flags, ITQObject** out) {
  if (!assoc_) return TQ_E_FAIL;
  return assoc_->GetAssocData(name, flags, out);
}

TQSTATUS Cred::GetAssocDataType(const char* name, TQULONG flags, char* type, TQULONG size) {
  if (!assoc_) return TQ_E_FAIL;
  return assoc_->GetAssocDataType(name, flags, type, size);
}

TQSTATUS Cred::SetAssocData(const char* name, const char* type, TQULONG flags, ITQObject* data) {
  if (!assoc_) return TQ_E_FAIL;
  return assoc_->SetAssocData(name, type, flags, data);
}

// ---------------------------------------------------------------------------
// Marshalling

TQSTATUS Cred::Pack(unsigned char* buf, TQULONG room, TQULONG* size) {
  // Without a buffer the writer only counts, with no limit, so measuring and writing run through
  // the same fields and cannot drift apart.
  TQBlockWriter w(buf, buf != nullptr ? room : TQBlockWriter::kUnbounded);
  if (!w.U32(TQCRED_MAGIC) || !w.U32(TQCRED_VERSION) ||
      !w.Bytes(user_.c_str(), static_cast<TQULONG>(user_.size() + 1)) || !w.U32(principal_ ? 1 : 0))
    return TQ_E_BUFTOOSMALL;
  if (principal_) {
    TQULONG type = 0;
    if (principal_->GetPrincipalType(&type) != TQ_S_OK) type = 0;
    char domain[TQCRED_MAXDOMAIN + 1] = {};
    if (principal_->GetPrincipalDomain(domain, sizeof domain) != TQ_S_OK) domain[0] = '\0';
    domain[TQCRED_MAXDOMAIN] = '\0';
    TQComPtr<ITQMarshal> m;
    // A principal without ITQMarshal is recorded by type and domain alone, with the flag 0; Unpack
    // then creates a new one from those two.
    if (principal_.As(m) != TQ_S_OK) m.reset();
    bool ok = w.U32(type) && w.Bytes(domain, static_cast<TQULONG>(std::strlen(domain) + 1)) && w.U8(m ? 1 : 0);
    if (ok && m) {
      TQULONG s = 0;
      TQSTATUS st = m->MarshalSize(&s);
      if (st != TQ_S_OK) return st;
      unsigned char* at = nullptr;
      ok = w.U32(s) && w.Reserve(s, &at);
      // Marshal is given no length, so it must write no more than the s bytes it reported through
      // MarshalSize.
      if (ok && at != nullptr && s > 0) {
        st = m->Marshal(at);
        if (st != TQ_S_OK) return st;
      }
    }
    m.reset();
    if (!ok) return TQ_E_BUFTOOSMALL;
  }
  if (!assoc_) {
    if (!w.U8(0)) return TQ_E_BUFTOOSMALL;
  } else {
    // Remembers where the flag byte goes, so that the size after it can be filled in once known.
    // For user "dba" without a principal, head is 4 + 4 + 4 + 4 = 16, the size field starts at 17
    // and the list at 21.
    const std::size_t head = w.Size();
    if (!w.U8(1) || !w.U32(0)) return TQ_E_BUFTOOSMALL;
    TQULONG a = 0;
    if (buf == nullptr) {
      TQSTATUS st = assoc_->MarshalSize(&a);
      if (st != TQ_S_OK) return st;
    } else {
      // Sized and written under the list's own hold; the size goes in front.
      const TQULONG space = w.Room() > ~TQULONG(0) ? ~TQULONG(0) : static_cast<TQULONG>(w.Room());
      TQSTATUS st = assoc_->MarshalTo(w.At(), space, &a);
      if (st != TQ_S_OK) return st;
      w.Set32(head + 1, a);
    }
    // MarshalTo wrote at the writer's position without moving it; this step makes Size() include
    // the list.
    w.Reserve(a);
  }
  if (size != nullptr) *size += static_cast<TQULONG>(w.Size());
  return TQ_S_OK;
}

TQSTATUS Cred::Unpack(const unsigned char* buf, TQULONG length, TQULONG* size) {
  if (buf == nullptr) return TQ_E_FAIL;
  TQBlockReader r(buf, length);
  TQULONG magic = 0, version = 0, count = 0;
  if (!r.U32(&magic) || magic != TQCRED_MAGIC || !r.U32(&version) || version != TQCRED_VERSION) return TQ_E_FAIL;
  std::string user;
  if (!r.String(&user) || !r.U32(&count)) return TQ_E_FAIL;
  // Everything is read aside first; the credential changes only when the
  // whole form was taken.
  TQComPtr<ITQPrincipal> principal;
  TQSTATUS st = TQ_S_OK;
  for (TQULONG i = 0; i < count && st == TQ_S_OK; ++i) {
    TQULONG type = 0, s = 0;
    std::string domain;
    unsigned char marshalable = 0;
    const unsigned char* bytes = nullptr;
    // Passed-over entries are still read in full, since the next field is found only by walking
    // past them.
    if (!r.U32(&type) || !r.String(&domain, TQCRED_MAXDOMAIN) || !r.U8(&marshalable)) {
      st = TQ_E_FAIL;
      break;
    }
    // Any flag other than 1 means that no size and no bytes follow.
    if (marshalable == 1) {
      if (!r.U32(&s) || !r.Run(&bytes, s)) {
        st = TQ_E_FAIL;
        break;
      }
    }
    if (i > 0) continue;  // further entries are passed over
    if (TQContextCreatePrincipal(context_.get(), domain.c_str(), type, 0, principal.put()) != TQ_S_OK ||
        !principal) {
      st = TQ_E_FAIL;
      break;
    }
    if (marshalable == 1) {
      TQComPtr<ITQMarshal> m;
      if (principal.As(m) != TQ_S_OK || !m || s == 0 ||
          m->Unmarshal(const_cast<unsigned char*>(bytes), s) != TQ_S_OK)
        st = TQ_E_FAIL;
      m.reset();
      // The entry's type and domain are those of the principal's own form:
      // a form that says otherwise is refused.
      TQULONG ownType = 0;
      char ownDomain[TQCRED_MAXDOMAIN + 1] = {};
      if (st == TQ_S_OK &&
          (principal->GetPrincipalType(&ownType) != TQ_S_OK || ownType != type ||
           principal->GetPrincipalDomain(ownDomain, sizeof ownDomain) != TQ_S_OK || domain != ownDomain))
        st = TQ_E_FAIL;
    }
  }
  TQComPtr<TQAssoc> assoc;
  unsigned char marshalable = 0;
  if (st == TQ_S_OK && !r.U8(&marshalable)) st = TQ_E_FAIL;
  // With any other flag assoc stays null, and the credential keeps the list it has.
  if (st == TQ_S_OK && marshalable == 1) {
    TQULONG a = 0;
    const unsigned char* bytes = nullptr;
    if (!r.U32(&a) || !r.Run(&bytes, a) || a == 0) {
      st = TQ_E_FAIL;
    } else {
      assoc.reset(static_cast<TQAssoc*>(TQCreateAssoc()));
      if (!assoc) {
        st = TQ_E_OUTOFMEMORY;
      } else if (assoc->Unmarshal(const_cast<unsigned char*>(bytes), a) != TQ_S_OK) {
        st = TQ_E_FAIL;
      }
    }
  }
  if (st != TQ_S_OK) return st;
  user_.swap(user);
  // A form with a principal count of 0 leaves principal null, so this clears the one held before.
  principal_ = std::move(principal);
  if (assoc) assoc_ = std::move(assoc);
  if (size != nullptr) *size += static_cast<TQULONG>(r.Consumed());
  return TQ_S_OK;
}

TQSTATUS Cred::MarshalSize(TQULONG* size) {
  if (size == nullptr) return TQ_E_INVALIDARG;
  *size = 0;
  return Pack(nullptr, 0, size);
}

TQSTATUS Cred::Marshal(unsigned char* buf) {
  if (buf == nullptr) return TQ_E_INVALIDARG;
  // The interface passes no length, so buf must hold at least what MarshalSize reported for the
  // unchanged credential.
  return Pack(buf, ~TQULONG(0), nullptr);
}

TQSTATUS Cred::Unmarshal(unsigned char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  return Unpack(buf, size, nullptr);
}

TQSTATUS Cred::MarshalBuffer(ITQBuffer* buf, TQULONG offset) {
  if (buf == nullptr || buf->GetAddress() == nullptr || buf->GetSize() == 0) return TQ_E_FAIL;
  TQULONG room = buf->GetSize();
  // Tested before the subtraction below, which would otherwise wrap. With 100 bytes and offset 90,
  // 10 are left for the form.
  if (offset > room) return TQ_E_BUFTOOSMALL;
  TQULONG need = 0;
  // Measuring first refuses a short buffer before a byte of it is changed.
  TQSTATUS st = Pack(nullptr, 0, &need);
  if (st != TQ_S_OK) return st;
  if (room - offset < need) return TQ_E_BUFTOOSMALL;
  return Pack(buf->GetAddress() + offset, room - offset, nullptr);
}

TQSTATUS Cred::UnmarshalBuffer(ITQBuffer* buf, TQULONG offset) {
  if (buf == nullptr || buf->GetAddress() == nullptr || buf->GetSize() == 0) return TQ_E_FAIL;
  // Offset equal to the size is refused as well, since no byte would be left to read.
  if (offset >= buf->GetSize()) return TQ_E_FAIL;
  return Unpack(buf->GetAddress() + offset, buf->GetSize() - offset, nullptr);
}
