// The NLS state of bean calls: the service context that carries it and the
// interceptor that sends and applies it at each step of a call.
#pragma once

#include "tqebxptr.h"
#include "tqmodlib.h"
#include "tqnls.h"
#include "tqnlsstate.h"
#include "tqobject.h"

// Longest state a service context accepts when it is read from a stream.
inline constexpr TQULONG TQNLS_STATEMAX = 1024;

class TQ_EXPORT TQNLSServiceCtx : public TQObjectImpl<TQQI_ALT, ITQNLSServiceCtx> {
 public:
  // An empty context; the module is not kept.
  explicit TQNLSServiceCtx(ITQModuleNLS* module);
  // A context holding the environment's state (none when env is null).
  explicit TQNLSServiceCtx(ITQNLSEnvironment* env);
  ~TQNLSServiceCtx() override;

  TQSTATUS Serialize(ITQOutputStream* stream) override;
  // A length above TQNLS_STATEMAX or above the bytes the stream has left is
  // refused with 0x8024000d before anything is allocated; the held state
  // is then kept.
  TQSTATUS Unserialize(ITQInputStream* stream) override;
  const char* GetNLSState() override { return state_; }

 private:
  char* state_ = nullptr;
};

// Makes empty service contexts for requests that must unserialize one:
// 0x80240002 for a null out, 0x80240016 for an outer object, 0x80240008
// when no context could be made or it lacks the interface asked for.  The
// factory keeps libnatlang while it lives; LockServer counts nothing.
class TQ_EXPORT TQCFNLSServiceCtx
    : public TQMakerClassFactory<TQNLSServiceCtx, TQMakeWith<TQNLSServiceCtx, ITQModuleNLS>,
                                 TQENTRY_SERVICE_CONTEXT, TQFactoryLocksNothing> {
 public:
  explicit TQCFNLSServiceCtx(ITQModuleNLS* module);
  ~TQCFNLSServiceCtx() override;
};

// Sends the calling thread's NLS state with each request (and each reply)
// in service context 200 and applies a received one to the thread's
// environment.  A serving thread gets its own state back once the reply's
// context is made (or the reply failed, or at its next request), so no
// caller's state stays on a pooled thread.
class TQ_EXPORT TQEBNLSInterceptor
    : public TQObjectImpl<TQQI_STANDARD, ITQEBClientInterceptor, ITQEBServerInterceptor> {
 public:
  explicit TQEBNLSInterceptor(ITQModuleNLS* module);
  ~TQEBNLSInterceptor() override;

  // Client face.
  TQSTATUS SendRequestPreMarshal(ITQEBInterceptorRequest* request, char colocated, ITQEBClosure* closure) override;
  TQSTATUS SendRequestPostMarshal(ITQEBInterceptorRequest*, char, ITQEBClosure*) override { return TQ_S_OK; }
  TQSTATUS ReceiveReply(ITQEBInterceptorRequest* request, char colocated, ITQEBClosure* closure) override;
  TQSTATUS RequestFailure(ITQEBInterceptorRequest*, char, ITQEBClosure*) override { return TQ_S_OK; }
  // Server face.
  TQSTATUS ReceiveRequest(ITQEBInterceptorRequest* request, char colocated, ITQEBClosure* closure) override;
  TQSTATUS SendReplyPreMarshal(ITQEBInterceptorRequest* request, char colocated, ITQEBClosure* closure) override;
  TQSTATUS SendReplyPostMarshal(ITQEBInterceptorRequest*, char, ITQEBClosure*) override { return TQ_S_OK; }
  TQSTATUS ReplyFailure(ITQEBInterceptorRequest* request, char colocated, ITQEBClosure* closure) override;

 private:
  TQSTATUS SendState(ITQEBInterceptorRequest* request);
  // Applies a received context 200; `serving` keeps the thread's state
  // from before for RestoreServingState.
  TQSTATUS ApplyState(ITQEBInterceptorRequest* request, bool serving);

  TQComPtr<ITQModuleNLS> module_;
  TQComPtr<TQCFNLSServiceCtx> factory_;
};

// Puts back the calling thread's state from before the request it serves
// (nothing when it serves none).  The interceptor calls it itself; exposed
// for the bean container's own paths.
TQ_EXTERN_C TQ_EXPORT void TQNLSRestoreServingState(void);
