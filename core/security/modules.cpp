// The authenticator and authorizor modules and their message logging.
#include <cstring>
#include <new>
#include <string>

#include "security.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqmsg.h"
#include "tqnls.h"
#include "tqprofile.h"

namespace {

// Whether the principal domain is set up: its key "Principal\<domain>"
// exists below the root key.  Only looked at, never created, so that an
// unknown domain name leaves the store as it was.
TQSTATUS DomainExists(ITQContext* context, const char* domain) {
  // A backslash separates keys in a path, so "DB0\x" would name a key below the domain's own. The
  // domain must not be null, because strlen reads it unchecked; Authenticate puts "DB0" in place
  // of a null or empty name.
  if (std::strlen(domain) > 255 || std::strchr(domain, '\\') != nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> root(TQGDSRoot(context));
  if (!root) return TQ_E_FAIL;
  std::string path = std::string("Principal\\") + domain;
  TQComPtr<ITQGDSKey> key;
  TQSTATUS st = root->GetSubKey(path.c_str(), key.put());
  // Success without a key becomes a failure, so TQ_S_OK means that the key was found.
  if (st == TQ_S_OK && !key) st = TQ_E_FAIL;
  return st;
}

}  // namespace

void LogMsg(ITQContext* context, TQULONG msgId, const char* text) {
  if (context == nullptr) return;
  TQComPtr<ITQModuleNLS> nls;
  TQComPtr<ITQEventLog> log;
  if (TQContextGet(context, "IID_ITQModuleNLS", nls.put()) != TQ_S_OK) nls.reset();
  if (TQContextGet(context, "IID_ITQEventLog", log.put()) != TQ_S_OK) log.reset();
  if (nls) {
    TQComPtr<ITQMsgDB> db;
    // Bits 16 to 26 of the id select the database: 0x802d0001 gives 0x2d. Without the NLS module
    // or that database nothing is logged, whereas a missing event log still lets the message
    // through to TQLogMsg.
    if (nls->LookupMsgDB((msgId & 0x07FF0000u) >> 16, nullptr, db.put()) == TQ_S_OK && db)
      TQLogMsg(log.get(), db.get(), msgId, 1, 1, text != nullptr ? text : "");
  }
}

// ---------------------------------------------------------------------------
// AuthenticatorModule

AuthenticatorModule::~AuthenticatorModule() { context_.reset(); }

TQSTATUS AuthenticatorModule::FirstInit(ITQObject* context) {
  context_.reset(TQGetContext(context));
  return TQ_S_OK;
}

TQSTATUS AuthenticatorModule::Init(ITQObject* context) {
  (void)TQModuleBase::Init(context);
  // Registration needs the context kept by FirstInit. Without one it is skipped, and Init still
  // returns TQ_S_OK.
  if (context_) {
    context_->SetObject("IID_ITQAuthenticator", 0, 0, 0, static_cast<ITQAuthenticator*>(this), nullptr, nullptr,
                        0);
    context_->SetObject("IID_ITQCredFactory", 0, 0, 0, static_cast<ITQCredFactory*>(this), nullptr, nullptr, 0);
  }
  TQLoadMsgDB(context_.get(), "tqsecurity", nullptr, nullptr);
  return TQ_S_OK;
}

// Works as a chain in which st carries the first failure and each later step runs only while it is
// TQ_S_OK: find the domain, its group and the user's principal, let the principal check the
// password data, then build the credential. On failure *out stays null.
TQSTATUS AuthenticatorModule::Authenticate(const char* domain, TQULONG flags, TQULONG mode, const char* user,
                                           unsigned char* data, TQULONG length, ITQCred** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (user == nullptr || flags != 0 || !context_) return TQ_E_INVALIDARG;
  TQComPtr<ITQModulePrincipal> module;
  TQSTATUS st = TQContextGet(context_.get(), "IID_ITQModulePrincipal", module.put());
  if (st != TQ_S_OK || !module) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQComPtr<ITQPrincipalGroup> group;
  TQComPtr<ITQPrincipal> principal;
  TQComPtr<ITQPrincipalUser> puser;
  TQComPtr<ITQAuthenticator> checker;
  // The default name serves only the existence check; the group lookup, the log and the principal
  // receive the domain as the caller gave it.
  const char* name = (domain == nullptr || domain[0] == '\0') ? "DB0" : domain;
  st = DomainExists(context_.get(), name);
  if (st == TQ_S_OK) st = module->GetPrincipalGroup(domain, group.put());
  if (st == TQ_S_OK && !group) st = TQ_E_FAIL;
  if (st != TQ_S_OK) {
    LogMsg(context_.get(), TQSEC_MSG_NOROOT, domain);
  } else {
    st = group->GetPrincipal(user, 0, principal.put());
    if (st == TQ_S_OK && !principal) st = TQ_E_FAIL;
    if (st != TQ_S_OK) LogMsg(context_.get(), TQSEC_MSG_NOPRINCIPAL, user);
  }
  // The principal must offer both interfaces. puser is not used further: obtaining it only shows
  // that the principal is a user.
  if (st == TQ_S_OK) st = principal.As(puser);
  if (st == TQ_S_OK) st = principal.As(checker);
  if (st == TQ_S_OK) {
    // The principal itself checks the data and is passed null for its credential, since this
    // module makes the one handed out. Any failure status is logged under the same message and
    // returned unchanged.
    st = checker->Authenticate(domain, flags, mode, user, data, length, nullptr);
    if (st != TQ_S_OK) LogMsg(context_.get(), TQSEC_MSG_BADPASSWORD, user);
  }
  if (st == TQ_S_OK) {
    TQComPtr<Cred> cred(new (std::nothrow) Cred(AsObject(), context_.get(), user, principal.get()));
    // Two failures meet here: the allocation gave null, or the object exists without its
    // association list. In the second case cred releases it on leaving the block.
    if (!cred || !cred->Ok()) {
      st = TQ_E_OUTOFMEMORY;
    } else {
      *out = cred.detach();
    }
  }
  return st;
}

TQSTATUS AuthenticatorModule::AuthenticateContinue(TQULONG, unsigned char*, TQULONG, ITQCred*, ITQCred** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return TQ_E_FAIL;  // multi-step authentication is not offered
}

TQSTATUS AuthenticatorModule::CreateCred(TQULONG reserved, ITQCred** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (reserved != 0) return TQ_E_INVALIDARG;
  // Makes an empty credential with no user name or principal, to be filled through AddPrincipal or
  // Unmarshal. It gets the module's context because unmarshalling creates principals through it.
  TQComPtr<Cred> cred(new (std::nothrow) Cred(AsObject(), context_.get(), nullptr, nullptr));
  if (!cred || !cred->Ok()) return TQ_E_OUTOFMEMORY;
  *out = cred.detach();
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// AuthorizorModule

AuthorizorModule::~AuthorizorModule() { context_.reset(); }

TQSTATUS AuthorizorModule::FirstInit(ITQObject* context) {
  context_.reset(TQGetContext(context));
  return TQ_S_OK;
}

TQSTATUS AuthorizorModule::Init(ITQObject* context) {
  (void)TQModuleBase::Init(context);
  if (context_) context_->SetObject("IID_ITQAuthorizor", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
  // Both modules load this database, so LogMsg does not depend on the other one having been
  // initialised.
  TQLoadMsgDB(context_.get(), "tqsecurity", nullptr, nullptr);
  return TQ_S_OK;
}

TQSTATUS AuthorizorModule::FindACL(const char* aclDomain, const char* aclName, ITQACL** acl) {
  *acl = nullptr;
  TQComPtr<ITQACLDomainMgr> mgr;
  TQSTATUS st = TQContextGet(context_.get(), "IID_ITQACLDomainMgr", mgr.put());
  if (st != TQ_S_OK || !mgr) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQComPtr<ITQACLDomain> domain;
  st = mgr->GetACLDomain(aclDomain, 0, domain.put());
  // A missing domain is logged and always ends in an error status, even if the manager reported
  // success without one. The status of the list lookup below is passed on without a log entry.
  if (st != TQ_S_OK || !domain) {
    LogMsg(context_.get(), TQSEC_MSG_NOACLDOMAIN, aclDomain);
    if (st == TQ_S_OK) st = TQ_E_FAIL;
  } else {
    TQComPtr<ITQACL> found;
    st = domain->GetACL(aclName, 0, found.put());
    if (st == TQ_S_OK) *acl = found.detach();
  }
  return st;
}

// Only a result of 1 grants.  "No such list" answers 0 with result 0, and
// so do flags other than 0 (the list is not asked): callers deny then.
TQSTATUS AuthorizorModule::IsAuthorized(const char* aclDomain, const char* aclName, const char* permission,
                                        TQULONG flags, TQULONG, ITQPrincipal* principal, ITQObject*,
                                        TQULONG* result) {
  if (result == nullptr) return TQ_E_INVALIDARG;
  *result = 0;
  if (aclName == nullptr || permission == nullptr) return TQ_E_INVALIDARG;
  if (!context_) return TQ_E_FAIL;
  TQComPtr<ITQACL> acl;
  TQSTATUS st = FindACL(aclDomain, aclName, acl.put());
  if (st != TQ_S_OK || !acl) return st;
  if (flags == 0) {
    st = acl->IsPermitted(principal, permission, result);
    // IsPermitted writes straight into the caller's result, so a value left there by a failed call
    // is cleared and cannot be read as a grant.
    if (st != TQ_S_OK) *result = 0;
  }
  return st;
}

// Tells only whether the named list can be found. The permission is checked for null but not
// looked up, and no principal is involved, so a result of 1 grants nothing; IsAuthorized has to
// decide that.
TQSTATUS AuthorizorModule::IsAuthorizationPossible(const char* aclDomain, const char* aclName,
                                                   const char* permission, TQULONG, TQULONG, ITQObject*,
                                                   char* result) {
  if (result == nullptr) return TQ_E_INVALIDARG;
  *result = 0;
  if (aclName == nullptr || permission == nullptr) return TQ_E_INVALIDARG;
  if (!context_) return TQ_E_FAIL;
  TQComPtr<ITQACL> acl;
  TQSTATUS st = FindACL(aclDomain, aclName, acl.put());
  // A domain without such a list returns TQ_S_OK here with the result still 0, so callers must
  // read the result as well as the status.
  if (st != TQ_S_OK || !acl) return st;
  *result = 1;
  return TQ_S_OK;
}
