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
