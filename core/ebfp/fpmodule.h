// The remote-invocation module: the context, the event log and the message
// database "tqebfp" that every class of remote invocation reaches through
// it.  Messages, references and the managers hold a reference to the module
// for as long as they live.
//
// The first Init registers remote invocation with the container's transport
// manager ("IID_ITQEBTransportMgr") as transport 0, "Fastpath", and makes the
// three managers, published in the context as "IID_ITQFPSkelMgr",
// "IID_ITQFPStubMgr" and "IID_ITQFPXAMgr".  The transport object given is the
// transport manager's own face: the slot only marks the transport as there.
// A failed first Init leaves what it registered in place and counts nothing;
// a later Init starts again.  Nothing is unregistered by Uninit; the last
// one breaks the skeleton manager's hold on the stub manager so that both
// go when the context lets them go.
#pragma once

#include "tqcontext.h"
#include "tqeb.h"
#include "tqeventlog.h"
#include "tqmodbase.h"
#include "tqmsg.h"

class TQFPModule : public TQModuleBase<TQQI_ALT, ITQModule, ITQEventLogClient> {
 public:
  ~TQFPModule() override;

  // ITQModule (from the base).  The first Init keeps the context of its
  // argument, loads "tqebfp", asks the context for the event log, registers
  // the transport and makes the managers; nested calls are counted.  Without
  // a context nothing more happens and the call counts as a success.
  // Uninit takes one from the count, never going below 0; nothing is
  // unregistered.

  // The first part of Init alone (context, "tqebfp", event log), counted
  // like Init: for users that make their own managers.
  TQSTATUS InitBase(ITQObject* context);

  // The event-log client face: an object that answers ITQEventLog replaces
  // the held log (a failed query is returned); null releases it.
  TQSTATUS SetObject(ITQObject* log) override;
  // 0x80240011 while no event log is held.
  TQSTATUS GetObject(ITQObject** out) override;

  // The held event log with a reference for the caller, or null.
  ITQEventLog* HoldLog();

  // Fetches the object registered under `name` in the module's context and
  // queries it for I; 0x8024000d without a context.
  template <class I>
  TQSTATUS ContextGet(const char* name, I** out) {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (!context_) return TQ_E_FAIL;
    return TQContextGet(context_.get(), name, out);
  }

  // Logs one message of "tqebfp" through the module's event log (printed
  // when it has none).
  template <class... A>
  void Log(TQULONG msgId, TQLONG eventType, const A&... args) {
    TQComPtr<ITQEventLog> log(HoldLog());
    TQLogMsg(log.get(), msg_db_.get(), msgId, eventType, 1, args...);
  }

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
  void LastUninit(ITQObject* context) override;
  // Keeps the context face of the argument, loads "tqebfp" and asks for the
  // event log; false when the argument has no context face.
  bool Attach(ITQObject* context);
  // Registers the transport and makes and publishes the managers.
  TQSTATUS StartManagers();
};
