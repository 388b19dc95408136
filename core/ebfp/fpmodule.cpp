#include "fpmodule.h"

#include "tqmodlib.h"

// Each module keeps the library loaded while it exists.
TQFPModule::TQFPModule() { TQModuleLockInc(); }

TQFPModule::~TQFPModule() {
  tq_release(context_);
  tq_release(msg_db_);
  (void)log_.Set(nullptr);
  TQModuleLockDec();
}

bool TQFPModule::Attach(ITQObject* context) {
  tq_release(context_);
  context_ = TQGetContext(context);
  if (context_ == nullptr) return false;
  tq_release(msg_db_);
  TQLoadMsgDB(context_, "tqebfp", nullptr, &msg_db_);
  TQUnloadMsgDB(context_, "tqebfp", nullptr);
  TQUseContext(AsObject(), context_, "IID_ITQEventLog", IID_ITQEventLogClient);
  return true;
}

TQSTATUS TQFPModule::Init(ITQObject* context) {
  if (init_count_ == 0) Attach(context);
  ++init_count_;
  return TQ_S_OK;
}

TQSTATUS TQFPModule::Uninit(ITQObject*) {
  if (init_count_ > 0) --init_count_;
  return TQ_S_OK;
}

TQSTATUS TQFPModule::SetObject(ITQObject* log) { return log_.Set(log); }

TQSTATUS TQFPModule::GetObject(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  ITQEventLog* log = HoldLog();
  if (log == nullptr) return TQ_E_NOCLASS;
  *out = log;
  return TQ_S_OK;
}

ITQEventLog* TQFPModule::HoldLog() { return log_.Acquire(); }
