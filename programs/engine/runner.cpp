// One request run the way the engine runs a web request: the reply stream
// "TQ_stream" in the input list collects what the component streams, and
// when the request succeeded the output list's "tqhttp_hdrinfo" then "http"
// follow it, as the web connector sends them in its closing reply.  A
// failure the component recorded in "TQ_res" is the request's status.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine.h"
#include "tqbuffer.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqlockguard.h"
#include "tqstream.h"
#include "tqvallist.h"

namespace {

class ReplyStream final : public TQObjectImpl<TQQI_STANDARD, ITQStream> {
 public:
  TQSTATUS Send(TQULONG, const char* data, TQULONG length) override {
    if (data == nullptr && length != 0) return TQ_E_INVALIDARG;
    return Append(data, length);
  }
  TQSTATUS SendBuffer(TQULONG, ITQBuffer* buffer) override {
    if (buffer == nullptr) return TQ_E_INVALIDARG;
    return Append(reinterpret_cast<const char*>(buffer->GetAddress()), buffer->GetSize());
  }
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS Close() override {
    TQLockGuard g(mu_);
    closed_ = true;
    return TQ_S_OK;
  }
  TQSTATUS GetBuffer(TQULONG*, ITQBuffer** buffer) override {
    if (buffer != nullptr) *buffer = nullptr;
    return TQ_E_FAIL;
  }
  TQSTATUS GetAttributes(TQULONG, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetAttributes(TQULONG, TQULONG*) override { return TQ_E_FAIL; }

  std::string Text() {
    TQLockGuard g(mu_);
    return text_;
  }

 private:
  TQSTATUS Append(const char* data, TQULONG length) {
    TQLockGuard g(mu_);
    if (closed_) return TQ_E_FAIL;
    if (length == 0) return TQ_S_OK;
    // The lambda runs under this hold, which the analysis does not carry into it.
    return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
      text_.append(data, length);
      return TQ_S_OK;
    });
  }
  TQMutex mu_;
  std::string text_ TQ_GUARDED_BY(mu_);
  bool closed_ TQ_GUARDED_BY(mu_) = false;
};

// The failure recorded in the output list's "TQ_res", or TQ_S_OK.
TQSTATUS recorded_failure(ITQValList* list) {
  tagTQVAL v{};
  if (list->GetValByRef("TQ_res", &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_ERROR) return TQ_S_OK;
  return v.codeVal;
}

std::string string_of(ITQValList* list, const char* key) {
  tagTQVAL v{};
  if (list->GetValByRef(key, &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_LPSTR || v.pstrVal == nullptr) {
    return "";
  }
  return v.pstrVal;
}

}  // namespace

TQSTATUS TQEngineRunRequest(ITQContext* ctx, const char* name, ITQValList* in, ITQValList* out, char** reply,
                            TQULONG* length) {
  if (reply != nullptr) *reply = nullptr;
  if (length != nullptr) *length = 0;
  if (ctx == nullptr || name == nullptr || in == nullptr || out == nullptr || reply == nullptr) {
    return TQ_E_INVALIDARG;
  }
  TQComPtr<ReplyStream> stream(new (std::nothrow) ReplyStream());
  if (!stream) return TQ_E_OUTOFMEMORY;
  tagTQVAL v{};
  v.vt = TQVT_UNKNOWN;
  v.punkVal = stream->AsObject();
  TQSTATUS st = in->SetVal("TQ_stream", &v);
  TQComPtr<ITQNewRequest> requests;
  if (st == TQ_S_OK) st = TQContextGet(ctx, "IID_ITQNewRequest", requests.put());
  if (st == TQ_S_OK && !requests) st = TQ_E_NOCLASS;
  if (st == TQ_S_OK) st = requests->NewRequest(name, in, out, 0, 0, 0);
  requests.reset();
  // The stream belongs to this request only.
  in->RemoveVal("TQ_stream");
  stream->Close();
  // A component may record its failure and still return success.
  if (st == TQ_S_OK) st = recorded_failure(out);
  std::string text;
  const TQSTATUS joined = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    text = stream->Text();
    if (st == TQ_S_OK) text += string_of(out, "tqhttp_hdrinfo") + string_of(out, "http");
    return TQ_S_OK;
  });
  if (st == TQ_S_OK) st = joined;
  stream.reset();
  auto* bytes = new (std::nothrow) char[text.size() + 1];
  if (bytes == nullptr) return st != TQ_S_OK ? st : TQ_E_OUTOFMEMORY;
  std::memcpy(bytes, text.c_str(), text.size() + 1);
  *reply = bytes;
  if (length != nullptr) *length = TQULONG(text.size());
  return st;
}
