// The security module library: the authenticator, which checks a user of a
// principal domain and hands back a credential, and the authorizor, which
// asks an ACL of an ACL domain whether a principal holds a permission; and
// the credentials with their marshalled form.
#pragma once

#include <string>

#include "tqassoc.h"
#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqmodbase.h"
#include "tqmodlib.h"
#include "tqobject.h"
#include "tqsecurity.h"

// Message ids of the library (facility 0x2d, database "tqsecurity"); each
// takes one string argument.
constexpr TQULONG TQSEC_MSG_BADPASSWORD = 0x802d0001u;  // user name
constexpr TQULONG TQSEC_MSG_NOROOT = 0x802d0002u;       // principal domain as given
constexpr TQULONG TQSEC_MSG_NOPRINCIPAL = 0x802d0003u;  // user name
constexpr TQULONG TQSEC_MSG_NOACLDOMAIN = 0x802d0005u;  // ACL domain name

// The credential's marshalled form (big-endian, unaligned):
//   u32 magic, u32 version, user name + NUL, u32 principal count, then per
//   principal u32 type, domain + NUL (at most 255 characters), u8
//   marshalable and, when 1, u32 size and the principal's own form; then u8
//   associations marshalable and, when 1, u32 size and the association
//   list's own form.
constexpr TQULONG TQCRED_MAGIC = 0x5C5C5C5Cu;
constexpr TQULONG TQCRED_VERSION = 0x00010000u;
constexpr std::size_t TQCRED_MAXDOMAIN = 255;

// Logs message msgId with one string argument (empty for null) as
// information, through the message database of the id's module and the
// context's event log (standard output without one).
void LogMsg(ITQContext* context, TQULONG msgId, const char* text);

class AuthenticatorModule;

class Cred : public TQObjectImpl<TQQI_ALT, ITQCred, ITQAssoc, ITQMarshal> {
 public:
  // Holds module, context and principal (each may be null); copies the name.
  // Ok() is false when the association list could not be made.
  Cred(ITQObject* module, ITQContext* context, const char* user, ITQPrincipal* principal);
  ~Cred() override;
  bool Ok() const { return static_cast<bool>(assoc_); }

  // ITQCred: one principal, for the empty principal-domain name.
  TQSTATUS GetPrincipal(const char* domain, TQULONG flags, ITQPrincipal** out) override;
  TQSTATUS AddPrincipal(const char* domain, ITQPrincipal* principal) override;
  TQSTATUS RemovePrincipal(const char* domain, TQULONG flags) override;
  // ITQAssoc: handed to the association list.
  TQSTATUS GetAssocData(const char* name, TQULONG flags, ITQObject** out) override;
  TQSTATUS GetAssocDataType(const char* name, TQULONG flags, char* type, TQULONG size) override;
  TQSTATUS SetAssocData(const char* name, const char* type, TQULONG flags, ITQObject* data) override;
  // ITQMarshal
  TQSTATUS MarshalSize(TQULONG* size) override;
  TQSTATUS Marshal(unsigned char* buf) override;
  TQSTATUS Unmarshal(unsigned char* buf, TQULONG size) override;
  TQSTATUS MarshalBuffer(ITQBuffer* buf, TQULONG offset) override;
  TQSTATUS UnmarshalBuffer(ITQBuffer* buf, TQULONG offset) override;

  // Writes the form at buf (when not null, within room bytes) and adds its
  // length to *size (when not null).  0x80240018 when it does not fit.
  virtual TQSTATUS Pack(unsigned char* buf, TQULONG room, TQULONG* size);
  // Reads a form from the `length` bytes at buf, adding the bytes read to
  // *size (when not null).  A form that is malformed or runs past length, a
  // principal that cannot be made or read, or associations that cannot be
  // read give 0x8024000d and leave the credential as it was.
  virtual TQSTATUS Unpack(const unsigned char* buf, TQULONG length, TQULONG* size);

  const std::string& UserName() const { return user_; }

 private:
  TQComPtr<ITQPrincipal> principal_;
  std::string user_;
  TQComPtr<TQAssoc> assoc_;
  TQComPtr<ITQContext> context_;
  TQComPtr<ITQObject> module_;
};

// Beyond the count: both modules register on every Init; the first keeps the context.
class AuthenticatorModule : public TQModuleBase<TQQI_ALT, ITQModule, ITQAuthenticator, ITQCredFactory> {
 public:
  ~AuthenticatorModule() override;

  TQSTATUS Init(ITQObject* context) override;
  TQSTATUS Authenticate(const char* domain, TQULONG flags, TQULONG mode, const char* user, unsigned char* data,
                        TQULONG length, ITQCred** out) override;
  TQSTATUS AuthenticateContinue(TQULONG flags, unsigned char* data, TQULONG length, ITQCred* in,
                                ITQCred** out) override;
  TQSTATUS CreateCred(TQULONG reserved, ITQCred** out) override;

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
};

class AuthorizorModule : public TQModuleBase<TQQI_ALT, ITQModule, ITQAuthorizor> {
 public:
  ~AuthorizorModule() override;

  TQSTATUS Init(ITQObject* context) override;
  TQSTATUS IsAuthorized(const char* aclDomain, const char* aclName, const char* permission, TQULONG flags,
                        TQULONG reserved, ITQPrincipal* principal, ITQObject* object, TQULONG* result) override;
  TQSTATUS IsAuthorizationPossible(const char* aclDomain, const char* aclName, const char* permission,
                                   TQULONG flags, TQULONG reserved, ITQObject* object, char* result) override;

 private:
  // Finds the named ACL of the ACL domain: 0 with *acl null when the domain
  // has no such list.
  TQSTATUS FindACL(const char* aclDomain, const char* aclName, ITQACL** acl);

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
};

using TQCFAuthenticatorModule =
    TQClassFactory<AuthenticatorModule, TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT,
                                                            TQ_E_OUTOFMEMORY, true}>;
using TQCFAuthorizorModule =
    TQClassFactory<AuthorizorModule, TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT,
                                                         TQ_E_OUTOFMEMORY, true}>;
