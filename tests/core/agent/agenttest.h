// What the application-logic tests share: an agent whose own work is given
// by the test, and one request set up the way the engine hands it over
// (value lists, a capturing stream in "TQ_stream", a request object of the
// engine stand-in naming the component's class).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capturestream.h"
#include "programs/engine/engine.h"
#include "core/agent/tqagent.h"
#include "tqvallist.h"

namespace agenttest {

inline const GUID kComponent{0x7E57A900, 0x5154, 0x11D0, {0x80, 0x24, 0x41, 0x50, 0x4C, 0x00, 0x00, 0x99}};

// An agent whose Execute() runs `work` (Result(null, null) when empty).
class Probe : public TQAgent {
 public:
  using TQAgent::Execute;
  TQSTATUS Execute() override { return work ? work(*this) : TQAgent::Execute(); }

  TQAgentRequest& Req() { return Current(); }
  TQAgentRequest& OwnRecord() { return Own(); }
  TQULONG Mode() const { return ClientMode(); }

  std::function<TQSTATUS(Probe&)> work;
};

inline std::string Str(ITQValList* list, const char* key) {
  char* text = TQGetValListString(list, key);
  return text != nullptr ? text : "<none>";
}

inline TQLONG Int(ITQValList* list, const char* key) {
  tagTQVAL v{};
  if (list->GetValByRef(key, &v) != TQ_S_OK) return -999;
  return v.lVal;
}

// Counted by hand: one reference taken and given back, for the count it answers.
inline TQULONG Count(IUnknown* o) {
  o->AddRef();
  return o->Release();
}

// One request: lists, stream and request object, handed to an agent.  It
// owns them and releases them in its destructor; the members stay plain
// pointers because the tests hand them on and compare them as such.
struct Request {
  Request() {
    in = TQCreateValList();
    out = TQCreateValList();
    stream = new tqtest::CaptureStream();
    tagTQVAL v{};
    v.vt = TQVT_UNKNOWN;
    v.punkVal = stream->AsObject();
    in->SetVal(TQAPP_STREAM, &v);
    TQEngineCreateRequest(in, out, kComponent, &request);
  }
  ~Request() {
    request->Release();
    stream->Release();
    out->Release();
    in->Release();
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  TQSTATUS Before(TQAgent* agent, ITQObject* context = nullptr) {
    return agent->ExecuteBefore(7, in, out, nullptr, 9, 0, 0, context, request);
  }
  TQSTATUS After(TQAgent* agent, TQSTATUS status = TQ_S_OK) {
    return agent->ExecuteAfter(7, in, out, nullptr, 9, 0, 0, nullptr, request, status);
  }
  // The whole cycle, as the engine runs it.
  TQSTATUS Run(TQAgent* agent, ITQObject* context = nullptr) {
    return static_cast<ITQExec*>(agent)->Execute(7, in, out, nullptr, 9, 0, 0, context, request);
  }
  TQLONG State() { return Int(in, TQAPP_STATE); }

  ITQValList* in = nullptr;
  ITQValList* out = nullptr;
  tqtest::CaptureStream* stream = nullptr;
  ITQRequest* request = nullptr;
};

}  // namespace agenttest
