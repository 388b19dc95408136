// The web connector's protocol handler: HTTP log records go to the HTTP log,
// web requests become requests of the engine's request manager.
#include <new>

#include "hsapicli.h"
#include "tqmodlib.h"

namespace tqhsapi {

TQHSAPICliProt::TQHSAPICliProt(TQHSAPICliModule* module) : module_(TQComPtr<TQHSAPICliModule>::share(module)) {
  TQModuleLockInc();
}

TQHSAPICliProt::~TQHSAPICliProt() {
  rmc_.Detach();
  elc_.Detach();
  module_.reset();
  TQModuleLockDec();
}

TQSTATUS TQHSAPICliProt::QueryExtra(const GUID& iid, void** out) {
  if (rmc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  return elc_.Answer(iid, out);
}

TQSTATUS TQHSAPICliProt::OnRecvBuffer(ITQConn* conn, TQULONG flags, TQULONG word1, TQULONG word2, ITQBuffer* body,
                                      TQULONG) {
  const TQULONG requestClass = word1 >> 24;
  if (requestClass == TQPROT_CLASS_HTTPLOG) {
    // A log record of the web server: logged, never answered.  Any peer that
    // reaches the engine's listener may send one.
    ITQHTTPLog* http = module_ ? module_->HTTPLog() : nullptr;
    if (body != nullptr && http != nullptr) (void)http->WriteLog(body);
  } else if (requestClass == TQPROT_CLASS_WEB && (word1 & 0xFFFF) == TQPROT_SUBTYPE_WEB) {
    // The request manager keeps the object through its notification
    // registration.
    TQComPtr<TQHSAPICli> request(new (std::nothrow) TQHSAPICli(this, module_.get()));
    if (request) (void)request->Execute(conn, flags, word1, word2, body);
  }
  return TQ_S_OK;
}

}  // namespace tqhsapi
