// TQEBHome::GetTxnListener: the context's one transaction listener, made by
// the first home built in the context.
#include <new>

#include "ebhome.h"
#include "ebtxnlistener.h"
#include "tqcontext.h"

namespace {

constexpr const char* kListenerName = "IID_ITQEBTxnAssocListener";

}  // namespace

TQSTATUS TQEBHome::GetTxnListener(ITQContext* context, ITQEventLog* log, ITQMsgDB* db,
                                  ITQTxnAssocListener** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (TQContextGet(context, kListenerName, out) == TQ_S_OK && *out != nullptr) return TQ_S_OK;
  tq_release(*out);
  // Concurrent first homes of a context make one listener.
  tqmutex_guard hold(CLASS_LOCK_PLACEHOLDER);
  if (TQContextGet(context, kListenerName, out) == TQ_S_OK && *out != nullptr) return TQ_S_OK;
  tq_release(*out);
  auto* listener = new (std::nothrow) TQEBTxnListener();
  if (listener == nullptr) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = listener->Constructor(context, log, db);
  if (st == TQ_S_OK) st = context->SetObject(kListenerName, 0, 0, 0, listener->AsObject(), nullptr, nullptr, 0);
  if (st == TQ_S_OK) {
    listener->AddRef();
    *out = listener;
  }
  listener->Release();  // the creation reference
  return st;
}
