#include "ebmodule.h"

#include "tqadmin.h"

TQEBModule::TQEBModule() = default;

TQEBModule::~TQEBModule() {
  tq_release(context_);
  tq_release(msg_db_);
  ITQEventLog* log = event_log_.exchange(nullptr);
  if (log) log->Release();
  tq_release(acl_module_);
  tq_release(principal_factory_);
  tq_release(principal_mgr_);
  tq_release(acl_domain_general_);
  tq_release(principal_module_);
  tq_release(thread_module_);
  tq_release(admin_);
}

TQSTATUS TQEBModule::Init(ITQObject* context) {
  if (init_count_ > 0) {
    ++init_count_;
    return TQ_S_OK;
  }
  tq_release(context_);
  context_ = TQGetContext(context);
  if (context_ == nullptr) {
    ++init_count_;
    return TQ_S_OK;
  }
  tq_release(msg_db_);
  TQLoadMsgDB(context_, "tqeb", nullptr, &msg_db_);
  TQUnloadMsgDB(context_, "tqeb", nullptr);
  TQUseContext(AsObject(), context_, "IID_ITQEventLog", IID_ITQEventLogClient);
  ++init_count_;
  return TQ_S_OK;
}

TQSTATUS TQEBModule::Uninit(ITQObject*) {
  if (init_count_ > 0) --init_count_;
  return TQ_S_OK;
}

TQSTATUS TQEBModule::SetObject(ITQObject* log) {
  if (log == nullptr) {
    pthread_mutex_lock(&log_mu_);
    ITQEventLog* old = event_log_.exchange(nullptr);
    pthread_mutex_unlock(&log_mu_);
    if (old) old->Release();
    return TQ_S_OK;
  }
  ITQEventLog* fresh = nullptr;
  TQSTATUS st = tq_query(log, &fresh);
  if (st != TQ_S_OK) return st;
  pthread_mutex_lock(&log_mu_);
  ITQEventLog* old = event_log_.exchange(fresh);
  pthread_mutex_unlock(&log_mu_);
  if (old) old->Release();
  return TQ_S_OK;
}

TQSTATUS TQEBModule::GetObject(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  ITQEventLog* log = HoldLog();
  if (log == nullptr) return TQ_E_NOCLASS;
  *out = log;
  return TQ_S_OK;
}

ITQEventLog* TQEBModule::HoldLog() {
  pthread_mutex_lock(&log_mu_);
  ITQEventLog* log = event_log_.load();
  if (log) log->AddRef();
  pthread_mutex_unlock(&log_mu_);
  return log;
}

TQSTATUS TQEBModule::QueryExtra(const GUID& iid, void** out) {
  if (iid == IID_ITQAdmin && admin_ != nullptr) return admin_->QueryInterface(iid, out);
  return TQ_E_NOIFACE_ALT;
}

namespace {

template <class I>
TQSTATUS FetchOnceStatus(pthread_mutex_t* mu, ITQContext* ctx, const char* name, I** slot) {
  if (ctx == nullptr) return TQ_E_FAIL;
  pthread_mutex_lock(mu);
  TQSTATUS st = TQ_S_OK;
  if (*slot == nullptr) {
    I* found = nullptr;
    st = TQContextGet(ctx, name, &found);
    if (st == TQ_S_OK && found == nullptr) st = TQ_E_NOCLASS;
    if (st == TQ_S_OK) *slot = found;
  }
  pthread_mutex_unlock(mu);
  return st;
}

template <class I>
I* FetchOnce(pthread_mutex_t* mu, ITQContext* ctx, const char* name, I** slot) {
  pthread_mutex_lock(mu);
  if (*slot == nullptr && ctx != nullptr) {
    I* found = nullptr;
    if (TQContextGet(ctx, name, &found) == TQ_S_OK) *slot = found;
  }
  I* p = *slot;
  pthread_mutex_unlock(mu);
  return p;
}

}  // namespace

ITQModuleACL* TQEBModule::ACLModule() {
  return FetchOnce(&security_mu_, context_, "IID_ITQModuleACL", &acl_module_);
}

ITQACLDomain* TQEBModule::ACLDomainGeneral() {
  return FetchOnce(&security_mu_, context_, "IID_ITQACLDomain_general", &acl_domain_general_);
}

ITQModulePrincipal* TQEBModule::PrincipalModule() {
  return FetchOnce(&security_mu_, context_, "IID_ITQModulePrincipal", &principal_module_);
}

ITQPrincipalFactory* TQEBModule::PrincipalFactory() {
  return FetchOnce(&security_mu_, context_, "IID_ITQPrincipalFactory", &principal_factory_);
}

ITQModuleThread* TQEBModule::ThreadModule() {
  return FetchOnce(&security_mu_, context_, "IID_ITQModuleThread", &thread_module_);
}

ITQPrincipalMgr* TQEBModule::PrincipalMgr() {
  return FetchOnce(&security_mu_, context_, "IID_ITQPrincipalMgr", &principal_mgr_);
}

TQSTATUS TQEBModule::FetchSecurityServices() {
  TQSTATUS st = FetchOnceStatus(&security_mu_, context_, "IID_ITQModuleACL", &acl_module_);
  if (st == TQ_S_OK) st = FetchOnceStatus(&security_mu_, context_, "IID_ITQACLDomain_general", &acl_domain_general_);
  if (st == TQ_S_OK) st = FetchOnceStatus(&security_mu_, context_, "IID_ITQModulePrincipal", &principal_module_);
  if (st == TQ_S_OK) st = FetchOnceStatus(&security_mu_, context_, "IID_ITQPrincipalFactory", &principal_factory_);
  if (st == TQ_S_OK) st = FetchOnceStatus(&security_mu_, context_, "IID_ITQModuleThread", &thread_module_);
  if (st == TQ_S_OK) st = FetchOnceStatus(&security_mu_, context_, "IID_ITQPrincipalMgr", &principal_mgr_);
  return st;
}
