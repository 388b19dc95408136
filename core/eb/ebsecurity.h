// Container security: every bean call carries its caller's principal in
// service context 3 and the serving side checks it against the method's
// access list before the bean runs.
#pragma once

#include <mutex>
#include <vector>

#include <pthread.h>

#include "ebmodule.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "tqstream.h"

// The name and priority under which the container registers its security
// interceptor with the chain.
constexpr char TQEB_SECURITY_INTERCEPTOR[] = "EBSecurityInterceptor";
constexpr TQULONG TQEB_SECURITY_PRIORITY = 5;

// System exception ids the interceptor puts on a refused or unchecked call.
constexpr TQULONG TQEB_SYSEXC_CHECKFAILED = 7;
constexpr TQULONG TQEB_SYSEXC_NOTAUTHORIZED = 30;

// Service context 3: format bytes 1 and 0, then the principal in object form.
class TQ_EXPORT TQEBSecServiceCtx : public TQObjectImpl<TQQI_ALT, ITQEBSecServiceCtx> {
 public:
  TQEBSecServiceCtx(TQEBModule* module, ITQPrincipal* principal);
  // An empty user principal made by the principal factory, ready to be read.
  explicit TQEBSecServiceCtx(TQEBModule* module);
  ~TQEBSecServiceCtx() override;

  TQSTATUS Serialize(ITQOutputStream* stream) override;
  TQSTATUS Unserialize(ITQInputStream* stream) override;
  TQSTATUS SetPrincipal(ITQPrincipal* principal) override;
  TQSTATUS GetPrincipal(ITQPrincipal** out) override;

 private:
  TQComPtr<TQEBModule> module_;
  TQComPtr<ITQPrincipal> principal_;
};

// Makes empty security contexts when a request is read (made with the
// module): 0x80240002 for a null out, 0x80240016 for an outer object,
// 0x80240008 when no context could be made or it lacks the interface asked
// for.  The factory keeps the module, whose object holds the library.
using TQEBCFSecServiceCtx = TQMakerClassFactory<TQEBSecServiceCtx, TQMakeWith<TQEBSecServiceCtx, TQEBModule>,
                                                TQENTRY_SERVICE_CONTEXT, TQFactoryLocksNothing>;

// The security interceptor ("EBSecurityInterceptor", priority 5, also called
// for co-located calls, no closure) and the container's principal manager
// ("IID_ITQEBPrincipalMgr", which keeps the system identity).
//
// Calling side, step 0: the calling thread's principal goes into context 3
// (none: context 3 is emptied).  Serving side, step 2: the principal of
// context 3 (anonymous when there is none or it cannot be read) is checked
// against the method's access list, then the bean's default list; when
// neither decides the call is allowed.  An allowed call runs under its run-as
// principal (mode 0 the caller, mode 2 the system identity, other modes the
// named identity of the control descriptor), pushed on the serving thread; a
// refused call is marked with system exception 30 and an unchecked one with
// 7, and both run under an anonymous principal.  Whatever step 2 pushed is
// popped exactly once, at step 3 or at ReplyFailure; where it pushed nothing
// nothing is popped.
//
// The principal of context 3 is trusted as it arrives: a call from another
// engine reaches the serving side only after the engine-request service has
// accepted its sender as one of the configured engines, and co-located calls
// never leave the process.
class TQ_EXPORT TQEBSecurityMgr
    : public TQObjectImpl<TQQI_STANDARD, ITQEBPrincipalMgr, ITQEBClientInterceptor, ITQEBServerInterceptor> {
 public:
  explicit TQEBSecurityMgr(TQEBModule* module);
  ~TQEBSecurityMgr() override;

  TQSTATUS GetSystemIdentity(char* name, TQULONG size) override;
  TQSTATUS SetSystemIdentity(const char* name) override;

  TQSTATUS SendRequestPreMarshal(ITQEBInterceptorRequest* request, char colocated, ITQEBClosure*) override;
  TQSTATUS SendRequestPostMarshal(ITQEBInterceptorRequest*, char, ITQEBClosure*) override { return TQ_S_OK; }
  TQSTATUS ReceiveReply(ITQEBInterceptorRequest*, char, ITQEBClosure*) override { return TQ_S_OK; }
  TQSTATUS RequestFailure(ITQEBInterceptorRequest*, char, ITQEBClosure*) override { return TQ_S_OK; }
  TQSTATUS ReceiveRequest(ITQEBInterceptorRequest* request, char colocated, ITQEBClosure*) override;
  TQSTATUS SendReplyPreMarshal(ITQEBInterceptorRequest* request, char colocated, ITQEBClosure*) override;
  TQSTATUS SendReplyPostMarshal(ITQEBInterceptorRequest*, char, ITQEBClosure*) override { return TQ_S_OK; }
  TQSTATUS ReplyFailure(ITQEBInterceptorRequest* request, char colocated, ITQEBClosure*) override;

  // Fetches the meta-data and interceptor managers from the context,
  // registers the interceptor and makes the context factory.
  TQSTATUS Initialize();

  TQSTATUS MakePrincipal(const char* name, ITQPrincipal** out);
  // *authorized 1 when the principal may call the method.
  TQSTATUS CheckPrincipal(const GUID& bean, const char* method, ITQPrincipal* principal, TQULONG* authorized);
  // Marks the request with exception mode 2 and the id and pushes an
  // anonymous principal for the steps that pop.
  TQSTATUS SetException(ITQEBInterceptorRequest* request, TQULONG id);
  TQSTATUS GetRunAsPrincipal(const GUID& bean, const char* method, ITQPrincipal* caller, ITQPrincipal** out);

  // Borrowed: the context factory.
  ITQObjectFactory* ContextFactory() const { return factory_.get(); }

 private:
  // What was pushed on one serving thread for one request, and how often.
  struct Pushed {
    pthread_t thread;
    TQULONG first, second;
    TQULONG count;
  };
  // Pushes a principal on the serving thread for this request and notes it.
  TQSTATUS PushFor(ITQEBInterceptorRequest* request, ITQPrincipal* principal);
  // Pops what was pushed on this thread for this request (0 when nothing).
  TQSTATUS PopFor(ITQEBInterceptorRequest* request);
  TQSTATUS Unchecked(ITQEBInterceptorRequest* request, TQSTATUS st);
  // CheckPrincipal and GetRunAsPrincipal on a descriptor already looked up
  // (the serving step looks it up once for both).
  TQSTATUS CheckWith(ITQEBMetaDeployment* desc, const char* method, ITQPrincipal* principal, TQULONG* authorized);
  TQSTATUS RunAsWith(ITQEBMetaDeployment* desc, const char* method, ITQPrincipal* caller, ITQPrincipal** out);

  TQComPtr<TQEBModule> module_;
  TQComPtr<ITQEBInterceptorMgr> interceptors_;
  TQComPtr<TQEBCFSecServiceCtx> factory_;
  TQComPtr<ITQEBMetaMgr> meta_;
  TQMutex identity_mu_;
  TQComPtr<ITQPrincipal> system_identity_ TQ_GUARDED_BY(identity_mu_);
  TQMutex pushed_mu_;
  // One entry per call being served: a short list searched in place, whose
  // room stays once grown (no node made and freed per call).
  std::vector<Pushed> pushed_ TQ_GUARDED_BY(pushed_mu_);
};

// Sets up the container's security services, the manager and its
// registrations; logs 0x80a10007 on failure.
TQ_EXPORT TQSTATUS TQEBSecurityInit(TQEBModule* module);
// Nothing to undo here (0x8024000d): the module unregisters the interceptor.
TQ_EXPORT TQSTATUS TQEBSecurityTerm();
