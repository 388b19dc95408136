// The web connector's protocol handler: HTTP log records go to the HTTP log,
// web requests become requests of the engine's request manager.
#include <new>

#include "hsapicli.h"
#include "tqmodlib.h"

namespace tqhsapi {

TQHSAPICliProt::TQHSAPICliProt(TQHSAPICliModule* module) : module_(module) {
  TQModuleLockInc();
  if (module_ != nullptr) module_->AddRef();
}

TQHSAPICliProt::~TQHSAPICliProt() {
  rmc_.Detach();
  elc_.Detach();
  if (module_ != nullptr) module_->Release();
  TQModuleLockDec();
}

TQSTATUS TQHSAPICliProt::QueryExtra(const GUID& iid, void** out) {
  if (rmc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  return elc_.Answer(iid, out);
}

TQSTATUS TQHSAPICliProt::OnRecvBuffer(ITQConn* conn, TQULONG flags, TQULONG word1, TQULONG word2,
                                      ITQBuffer* body, TQULONG) {
  const TQULONG requestClass = word1 >> 24;
  if (requestClass == TQPROT_CLASS_HTTPLOG) {
    // A log record of the web server: logged, never answered.  Any peer that
    // reaches the engine's listener may send one.
    ITQHTTPLog* http = module_ != nullptr ? module_->HTTPLog() : nullptr;
    if (body != nullptr && http != nullptr) (void)http->WriteLog(body);
  } else if (requestClass == TQPROT_CLASS_WEB && (word1 & 0xFFFF) == TQPROT_SUBTYPE_WEB) {
    auto* request = new (std::nothrow) TQHSAPICli(this, module_);
    if (request != nullptr) {
      (void)request->Execute(conn, flags, word1, word2, body);
      // The request manager keeps the object through its notification
      // registration.
      request->Release();
    }
  }
  return TQ_S_OK;
}

}  // namespace tqhsapi
