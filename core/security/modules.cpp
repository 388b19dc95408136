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

template <class I>
void Drop(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Whether the principal domain is set up: its key "Principal\<domain>"
// exists below the root key.  Only looked at, never created, so that an
// unknown domain name leaves the store as it was.
TQSTATUS DomainExists(ITQContext* context, const char* domain) {
  if (std::strlen(domain) > 255 || std::strchr(domain, '\\') != nullptr) return TQ_E_INVALIDARG;
  ITQGDSKey* root = TQGDSRoot(context);
  if (root == nullptr) return TQ_E_FAIL;
  std::string path = std::string("Principal\\") + domain;
  ITQGDSKey* key = nullptr;
  TQSTATUS st = root->GetSubKey(path.c_str(), &key);
  root->Release();
  if (st == TQ_S_OK && key == nullptr) st = TQ_E_FAIL;
  Drop(key);
  return st;
}

}  // namespace

void LogMsg(ITQContext* context, TQULONG msgId, const char* text) {
  if (context == nullptr) return;
  ITQModuleNLS* nls = nullptr;
  ITQEventLog* log = nullptr;
  if (TQContextGet(context, "IID_ITQModuleNLS", &nls) != TQ_S_OK) nls = nullptr;
  if (TQContextGet(context, "IID_ITQEventLog", &log) != TQ_S_OK) log = nullptr;
  if (nls != nullptr) {
    ITQMsgDB* db = nullptr;
    if (nls->LookupMsgDB((msgId & 0x07FF0000u) >> 16, nullptr, &db) == TQ_S_OK && db != nullptr)
      TQLogMsg(log, db, msgId, 1, 1, text != nullptr ? text : "");
    Drop(db);
  }
  Drop(log);
  Drop(nls);
}

// ---------------------------------------------------------------------------
// AuthenticatorModule

AuthenticatorModule::AuthenticatorModule() { TQModuleLockInc(); }

AuthenticatorModule::~AuthenticatorModule() {
  Drop(context_);
  TQModuleLockDec();
}

TQSTATUS AuthenticatorModule::Init(ITQObject* context) {
  if (initCount_ == 0) {
    Drop(context_);
    context_ = TQGetContext(context);
  }
  if (context_ != nullptr) {
    context_->SetObject("IID_ITQAuthenticator", 0, 0, 0, static_cast<ITQAuthenticator*>(this), nullptr, nullptr,
                        0);
    context_->SetObject("IID_ITQCredFactory", 0, 0, 0, static_cast<ITQCredFactory*>(this), nullptr, nullptr, 0);
  }
  TQLoadMsgDB(context_, "tqsecurity", nullptr, nullptr);
  ++initCount_;
  return TQ_S_OK;
}

TQSTATUS AuthenticatorModule::Uninit(ITQObject*) {
  if (initCount_ > 0) --initCount_;
  return TQ_S_OK;
}

TQSTATUS AuthenticatorModule::Authenticate(const char* domain, TQULONG flags, TQULONG mode, const char* user,
                                           unsigned char* data, TQULONG length, ITQCred** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (user == nullptr || flags != 0 || context_ == nullptr) return TQ_E_INVALIDARG;
  ITQModulePrincipal* module = nullptr;
  TQSTATUS st = TQContextGet(context_, "IID_ITQModulePrincipal", &module);
  if (st != TQ_S_OK || module == nullptr) {
    Drop(module);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  ITQPrincipalGroup* group = nullptr;
  ITQPrincipal* principal = nullptr;
  ITQPrincipalUser* puser = nullptr;
  ITQAuthenticator* checker = nullptr;
  const char* name = (domain == nullptr || domain[0] == '\0') ? "DB0" : domain;
  st = DomainExists(context_, name);
  if (st == TQ_S_OK) st = module->GetPrincipalGroup(domain, &group);
  if (st == TQ_S_OK && group == nullptr) st = TQ_E_FAIL;
  if (st != TQ_S_OK) {
    LogMsg(context_, TQSEC_MSG_NOROOT, domain);
  } else {
    st = group->GetPrincipal(user, 0, &principal);
    if (st == TQ_S_OK && principal == nullptr) st = TQ_E_FAIL;
    if (st != TQ_S_OK) LogMsg(context_, TQSEC_MSG_NOPRINCIPAL, user);
  }
  if (st == TQ_S_OK) st = principal->QueryInterface(IID_ITQPrincipalUser, reinterpret_cast<void**>(&puser));
  if (st == TQ_S_OK) st = principal->QueryInterface(IID_ITQAuthenticator, reinterpret_cast<void**>(&checker));
  if (st == TQ_S_OK) {
    st = checker->Authenticate(domain, flags, mode, user, data, length, nullptr);
    if (st != TQ_S_OK) LogMsg(context_, TQSEC_MSG_BADPASSWORD, user);
  }
  if (st == TQ_S_OK) {
    Cred* cred = new (std::nothrow) Cred(AsObject(), context_, user, principal);
    if (cred == nullptr || !cred->Ok()) {
      Drop(cred);
      st = TQ_E_OUTOFMEMORY;
    } else {
      *out = cred;
    }
  }
  Drop(checker);
  Drop(puser);
  Drop(principal);
  Drop(group);
  Drop(module);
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
  Cred* cred = new (std::nothrow) Cred(AsObject(), context_, nullptr, nullptr);
  if (cred == nullptr || !cred->Ok()) {
    Drop(cred);
    return TQ_E_OUTOFMEMORY;
  }
  *out = cred;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// AuthorizorModule

AuthorizorModule::AuthorizorModule() { TQModuleLockInc(); }

AuthorizorModule::~AuthorizorModule() {
  Drop(context_);
  TQModuleLockDec();
}

TQSTATUS AuthorizorModule::Init(ITQObject* context) {
  if (initCount_ == 0) {
    Drop(context_);
    context_ = TQGetContext(context);
  }
  if (context_ != nullptr) context_->SetObject("IID_ITQAuthorizor", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
  TQLoadMsgDB(context_, "tqsecurity", nullptr, nullptr);
  ++initCount_;
  return TQ_S_OK;
}

TQSTATUS AuthorizorModule::Uninit(ITQObject*) {
  if (initCount_ > 0) --initCount_;
  return TQ_S_OK;
}

TQSTATUS AuthorizorModule::FindACL(const char* aclDomain, const char* aclName, ITQACL** acl) {
  *acl = nullptr;
  ITQACLDomainMgr* mgr = nullptr;
  TQSTATUS st = TQContextGet(context_, "IID_ITQACLDomainMgr", &mgr);
  if (st != TQ_S_OK || mgr == nullptr) {
    Drop(mgr);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  ITQACLDomain* domain = nullptr;
  st = mgr->GetACLDomain(aclDomain, 0, &domain);
  if (st != TQ_S_OK || domain == nullptr) {
    LogMsg(context_, TQSEC_MSG_NOACLDOMAIN, aclDomain);
    if (st == TQ_S_OK) st = TQ_E_FAIL;
  } else {
    st = domain->GetACL(aclName, 0, acl);
    if (st != TQ_S_OK) Drop(*acl);
  }
  Drop(domain);
  mgr->Release();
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
  if (context_ == nullptr) return TQ_E_FAIL;
  ITQACL* acl = nullptr;
  TQSTATUS st = FindACL(aclDomain, aclName, &acl);
  if (st != TQ_S_OK || acl == nullptr) return st;
  if (flags == 0) {
    st = acl->IsPermitted(principal, permission, result);
    if (st != TQ_S_OK) *result = 0;
  }
  acl->Release();
  return st;
}

TQSTATUS AuthorizorModule::IsAuthorizationPossible(const char* aclDomain, const char* aclName,
                                                   const char* permission, TQULONG, TQULONG, ITQObject*,
                                                   char* result) {
  if (result == nullptr) return TQ_E_INVALIDARG;
  *result = 0;
  if (aclName == nullptr || permission == nullptr) return TQ_E_INVALIDARG;
  if (context_ == nullptr) return TQ_E_FAIL;
  ITQACL* acl = nullptr;
  TQSTATUS st = FindACL(aclDomain, aclName, &acl);
  if (st != TQ_S_OK || acl == nullptr) return st;
  *result = 1;
  acl->Release();
  return TQ_S_OK;
}
