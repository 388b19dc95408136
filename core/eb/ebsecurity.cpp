/*
 * Carries the caller's principal along with a bean call and decides on the serving side whether
 * the call may run and under which identity. SendRequestPreMarshal wraps the thread's principal in
 * a service context; ReceiveRequest unwraps it, checks the bean's access lists, picks the run-as
 * principal and pushes it on the serving thread. The reply handlers pop it again, matching thread
 * and closure id in pushed_, so they must run on the thread that received the request.
 * TQEBSecurityInit needs the meta-data and interceptor managers to be in the context already.
 */
#include "ebsecurity.h"

#include <memory>
#include <new>

#include "meta.h"

// ---------------------------------------------------------------------------
// Service context 3.

TQEBSecServiceCtx::TQEBSecServiceCtx(TQEBModule* module, ITQPrincipal* principal)
    : module_(TQComPtr<TQEBModule>::share(module)), principal_(TQComPtr<ITQPrincipal>::share(principal)) {}

// Starts with an anonymous principal, so that Unserialize has an object to read into. When none
// can be made the context stays empty, and Serialize, Unserialize and GetPrincipal answer
// TQ_E_FAIL until SetPrincipal supplies one.
TQEBSecServiceCtx::TQEBSecServiceCtx(TQEBModule* module) : module_(TQComPtr<TQEBModule>::share(module)) {
  ITQPrincipalFactory* factory = module_ ? module_->PrincipalFactory() : nullptr;
  if (factory && factory->CreatePrincipal(nullptr, 1, 0, principal_.put()) != TQ_S_OK) principal_.reset();
}

TQEBSecServiceCtx::~TQEBSecServiceCtx() = default;

namespace {

// The principal's object form: what the stream's WriteObject writes for it
// (flag 1, u32 length, then its Serialize or Marshal form), with a
// marshalled principal sized once and marshalled into room on the stack.
// The stream's general road sizes it twice and looks for its own kinds of
// object first, which a principal never is, on every call.  Another kind of
// stream, or a principal that serializes itself, takes the stream's road.
TQSTATUS WritePrincipal(ITQOutputStream* stream, ITQPrincipal* principal) {
  // Preset to a mode other than packed, so a stream that does not tell its mode takes the general
  // road below.
  TQULONG mode = TQSTREAM_ALIGNED;
  {
    TQComPtr<ITQIOStream> io;
    if (TQAs(stream, io) == TQ_S_OK && io) io->GetMode(&mode);
  }
  if (mode != TQSTREAM_PACKED) return stream->WriteObject(principal);
  TQComPtr<ITQSerializable> serializable;
  if (TQAs(principal, serializable) == TQ_S_OK && serializable) {
    serializable.reset();
    return stream->WriteObject(principal);
  }
  TQComPtr<ITQMarshal> m;
  TQSTATUS st = TQAs(principal, m);
  if (st != TQ_S_OK || !m) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQULONG n = 0;
  if ((st = m->MarshalSize(&n)) != TQ_S_OK) return st;
  // The form is 5 bytes longer than n: one flag byte and four length bytes. The largest n let
  // through, 4294967290, makes a total of 4294967295, the last value that fits 32 bits; one more
  // would wrap to 0.
  if (n > 0xFFFFFFFFu - 5) return TQ_E_OUTOFMEMORY;
  unsigned char local[256];
  std::unique_ptr<unsigned char[]> heap;
  unsigned char* form = local;
  if (n > sizeof local) {
    heap.reset(new (std::nothrow) unsigned char[n]);
    if (!heap) return TQ_E_OUTOFMEMORY;
    form = heap.get();
  }
  // Marshalled before the flag and length go out, so a principal that fails here leaves no
  // half-written object form in the stream.
  if ((st = m->Marshal(form)) != TQ_S_OK) return st;
  if ((st = stream->WriteByte(1)) != TQ_S_OK || (st = stream->WriteULong(n)) != TQ_S_OK) return st;
  return n > 0 ? stream->WriteBytes(form, n) : TQ_S_OK;
}

}  // namespace

TQSTATUS TQEBSecServiceCtx::Serialize(ITQOutputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  // Tested before the first write: an empty context puts no bytes in the stream.
  if (!principal_) return TQ_E_FAIL;
  TQSTATUS st = stream->WriteByte(1);
  if (st == TQ_S_OK) st = stream->WriteByte(0);
  if (st != TQ_S_OK) return st;
  return WritePrincipal(stream, principal_.get());
}

// Reads past the two head bytes Serialize writes (1, then 0) without using their values, then
// fills the principal already held. ReadObject makes no new principal here, so the context must
// have one beforehand, as the constructor without a principal argument arranges.
TQSTATUS TQEBSecServiceCtx::Unserialize(ITQInputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  unsigned char format = 0;
  TQSTATUS st = stream->ReadByte(&format);
  if (st == TQ_S_OK) st = stream->ReadByte(&format);
  if (st != TQ_S_OK) return st;
  if (!principal_) return TQ_E_FAIL;
  return stream->ReadObject(principal_.get());
}

TQSTATUS TQEBSecServiceCtx::SetPrincipal(ITQPrincipal* principal) {
  principal_ = TQComPtr<ITQPrincipal>::share(principal);
  return TQ_S_OK;
}

TQSTATUS TQEBSecServiceCtx::GetPrincipal(ITQPrincipal** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  principal_.copy_to(out);
  return *out != nullptr ? TQ_S_OK : TQ_E_FAIL;
}

// ---------------------------------------------------------------------------
// The security manager.

TQEBSecurityMgr::TQEBSecurityMgr(TQEBModule* module) : module_(TQComPtr<TQEBModule>::share(module)) {}

// Members go in reverse order of declaration: the system identity, the
// meta-data manager, the factory, the interceptor manager, the module last.
TQEBSecurityMgr::~TQEBSecurityMgr() = default;

TQSTATUS TQEBSecurityMgr::Initialize() {
  ITQContext* ctx = module_ ? module_->Context() : nullptr;
  if (ctx == nullptr) return TQ_E_FAIL;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQEBMetaMgr", meta_.put());
  if (st != TQ_S_OK) return st;
  st = TQContextGet(ctx, "IID_ITQEBInterceptorMgr", interceptors_.put());
  if (st != TQ_S_OK) return st;
  st = interceptors_->Register(TQEB_SECURITY_INTERCEPTOR, TQEB_SECURITY_PRIORITY, 1, 0,
                               static_cast<ITQEBClientInterceptor*>(this));
  if (st != TQ_S_OK) return st;
  factory_.reset(new (std::nothrow) TQEBCFSecServiceCtx(module_.get()));
  // The chain already knows this manager at this point, so the registration is taken back;
  // otherwise a failed Initialize would leave its interceptor in place.
  if (!factory_) {
    TQComPtr<ITQObject> me;
    interceptors_->Unregister(TQEB_SECURITY_INTERCEPTOR, me.put());
    return TQ_E_OUTOFMEMORY;
  }
  return TQ_S_OK;
}

// --- system identity ------------------------------------------------------------

TQSTATUS TQEBSecurityMgr::GetSystemIdentity(char* name, TQULONG size) {
  TQComPtr<ITQPrincipal> identity;
  {
    // Only the reference is copied under the lock. The name is read outside it, and the copy keeps
    // the principal alive if SetSystemIdentity replaces it meanwhile.
    TQLockGuard hold(identity_mu_);
    identity = system_identity_;
  }
  if (!identity) return TQ_E_FAIL;
  return identity->GetPrincipalName(name, size);
}

// Replaces the identity whatever the lookup gives: a null name or a failed lookup clears the old
// one instead of keeping it. Calls with run-as mode 2 are then refused until a later call sets an
// identity.
TQSTATUS TQEBSecurityMgr::SetSystemIdentity(const char* name) {
  TQComPtr<ITQPrincipal> found;
  TQSTATUS st = name != nullptr ? MakePrincipal(name, found.put()) : TQ_E_INVALIDARG;
  if (st != TQ_S_OK) found.reset();
  // The old identity is released outside the lock.
  TQComPtr<ITQPrincipal> old;
  {
    TQLockGuard hold(identity_mu_);
    old = std::move(system_identity_);
    system_identity_ = std::move(found);
  }
  return st;
}

TQSTATUS TQEBSecurityMgr::MakePrincipal(const char* name, ITQPrincipal** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  ITQModulePrincipal* principals = module_ ? module_->PrincipalModule() : nullptr;
  if (principals == nullptr) return TQ_E_FAIL;
  TQComPtr<ITQPrincipalGroup> group;
  TQSTATUS st = principals->GetPrincipalGroup(nullptr, group.put());
  if (st != TQ_S_OK) return st;
  if (!group) return TQ_S_OK;
  return group->GetPrincipal(name, 0, out);
}

// --- the serving thread's principal -----------------------------------------------

TQSTATUS TQEBSecurityMgr::PushFor(ITQEBInterceptorRequest* request, ITQPrincipal* principal) {
  TQULONG first = 0, second = 0;
  TQSTATUS st = request->GetClosureId(&first, &second);
  if (st != TQ_S_OK) return st;  // nothing pushed that could not be popped again
  ITQPrincipalMgr* mgr = module_ ? module_->PrincipalMgr() : nullptr;
  if (mgr == nullptr) return TQ_E_FAIL;
  st = mgr->SetPrincipal(principal);
  if (st != TQ_S_OK) return st;
  const pthread_t self = pthread_self();
  TQLockGuard hold(pushed_mu_);
  // A second push for the same thread and closure raises the count instead of adding an entry, so
  // two pushes need two pops. Entries of other threads share the vector, hence the lock.
  for (Pushed& p : pushed_) {
    if (pthread_equal(p.thread, self) && p.first == first && p.second == second) {
      ++p.count;
      return TQ_S_OK;
    }
  }
  pushed_.push_back(Pushed{self, first, second, 1});
  return TQ_S_OK;
}

TQSTATUS TQEBSecurityMgr::PopFor(ITQEBInterceptorRequest* request) {
  if (request == nullptr) return TQ_E_INVALIDARG;
  TQULONG first = 0, second = 0;
  TQSTATUS st = request->GetClosureId(&first, &second);
  if (st != TQ_S_OK) return st;
  {
    const pthread_t self = pthread_self();
    TQLockGuard hold(pushed_mu_);
    auto it = pushed_.begin();
    while (it != pushed_.end() &&
           !(pthread_equal(it->thread, self) && it->first == first && it->second == second)) {
      ++it;
    }
    // No entry means nothing was pushed for this request on this thread. The principal manager is
    // left alone, so a principal that belongs to another call stays in place.
    if (it == pushed_.end()) return TQ_S_OK;
    // The last entry moves into the gap, since the order of entries has no meaning: taking A out
    // of A, B, C leaves C, B.
    if (--it->count == 0) {
      *it = pushed_.back();
      pushed_.pop_back();
    }
  }
  ITQPrincipalMgr* mgr = module_ ? module_->PrincipalMgr() : nullptr;
  if (mgr == nullptr) return TQ_E_FAIL;
  return mgr->SetPrincipal(nullptr);
}

TQSTATUS TQEBSecurityMgr::SetException(ITQEBInterceptorRequest* request, TQULONG id) {
  // The exception is set before the steps that can fail, so the refusal stands even when no
  // anonymous principal can be made. That principal is pushed so that the pop at the reply finds a
  // matching entry.
  request->SetExceptionMode(2);
  request->SetSystemExceptionId(id);
  ITQPrincipalFactory* factory = module_ ? module_->PrincipalFactory() : nullptr;
  if (factory == nullptr) return TQ_E_FAIL;
  TQComPtr<ITQPrincipal> anonymous;
  TQSTATUS st = factory->CreatePrincipal(nullptr, 1, 0, anonymous.put());
  if (st != TQ_S_OK || !anonymous) return st != TQ_S_OK ? st : TQ_E_FAIL;
  PushFor(request, anonymous.get());
  return TQ_S_OK;
}

// For a check that could not be carried out, as opposed to one that said no. The caller's status
// is returned unchanged; the outcome of SetException is not allowed to hide it.
TQSTATUS TQEBSecurityMgr::Unchecked(ITQEBInterceptorRequest* request, TQSTATUS st) {
  SetException(request, TQEB_SYSEXC_CHECKFAILED);
  return st;
}

// --- the interceptor ---------------------------------------------------------------

TQSTATUS TQEBSecurityMgr::SendRequestPreMarshal(ITQEBInterceptorRequest* request, char, ITQEBClosure*) {
  if (request == nullptr) return TQ_E_INVALIDARG;
  ITQPrincipalMgr* mgr = module_ ? module_->PrincipalMgr() : nullptr;
  TQComPtr<ITQPrincipal> caller;
  if (mgr == nullptr || mgr->GetPrincipal(caller.put()) != TQ_S_OK || !caller) {
    caller.reset();
    // The null context tells the receiver nothing about the caller, and ReceiveRequest then falls
    // back to an anonymous principal.
    return request->SetServiceCtx(TQEB_SERVICECTX_PRINCIPAL, nullptr);
  }
  TQComPtr<TQEBSecServiceCtx> ctx(new (std::nothrow) TQEBSecServiceCtx(module_.get(), caller.get()));
  caller.reset();
  // Without the context the call would run as anonymous: it is not sent.
  if (!ctx) return TQ_E_OUTOFMEMORY;
  return request->SetServiceCtx(TQEB_SERVICECTX_PRINCIPAL, ctx->AsObject());
}

// --- decisions -----------------------------------------------------------------------

namespace {

// Turns success without a descriptor into TQ_E_FAIL, so callers may use *out whenever the status
// is 0. The reference passes to the caller.
TQSTATUS Descriptor(ITQEBMetaMgr* meta, const GUID& bean, ITQEBMetaDeployment** out) {
  *out = nullptr;
  if (meta == nullptr) return TQ_E_FAIL;
  TQComPtr<ITQEBMetaDeployment> desc;
  TQSTATUS st = meta->GetDeploymentDescriptor(bean, 1, nullptr, 0, desc.put());
  if (st == TQ_S_OK && !desc) st = TQ_E_FAIL;
  if (st == TQ_S_OK) *out = desc.detach();
  return st;
}

// A null method asks for the bean's default list. CheckWith reads the result as 1 for allowed, 2
// for refused and other values as no decision.
TQSTATUS Decide(ITQEBMetaDeployment* desc, const char* method, ITQPrincipal* principal, TQULONG* result) {
  TQComPtr<ITQEBACL> acl;
  TQSTATUS st = desc->GetACLByMethod(method, nullptr, 0, acl.put());
  if (st == TQ_S_OK && !acl) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = acl->IsAuthorized(principal, result);
  return st;
}

}  // namespace

TQSTATUS TQEBSecurityMgr::ReceiveRequest(ITQEBInterceptorRequest* request, char, ITQEBClosure*) {
  if (request == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQObjectId> id;
  TQSTATUS st = request->GetObjectId(id.put());
  if (st == TQ_S_OK && !id) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return Unchecked(request, st);
  GUID bean{};
  id->GetGUID(&bean);
  id.reset();
  char* method = nullptr;
  st = request->GetMethod(&method);
  if (st != TQ_S_OK) return Unchecked(request, st);

  TQComPtr<ITQPrincipal> caller;
  TQComPtr<ITQObject> object;
  // Failures in this block do not end the request: a missing or unusable service context leaves
  // caller null, and the access check then runs for an anonymous principal.
  if (request->GetServiceCtx(TQEB_SERVICECTX_PRINCIPAL, factory_.get(), object.put()) == TQ_S_OK && object) {
    TQComPtr<ITQEBSecServiceCtx> ctx;
    if (object.As(ctx) == TQ_S_OK) {
      if (ctx->GetPrincipal(caller.put()) != TQ_S_OK) caller.reset();
    }
  }
  object.reset();
  if (!caller) {
    ITQPrincipalFactory* factory = module_ ? module_->PrincipalFactory() : nullptr;
    st = factory ? factory->CreatePrincipal(nullptr, 1, 0, caller.put()) : TQ_E_FAIL;
    if (st == TQ_S_OK && !caller) st = TQ_E_FAIL;
    if (st != TQ_S_OK) {
      caller.reset();
      return Unchecked(request, st);
    }
  }

  // The access check and the run-as identity read the same descriptor.
  TQComPtr<ITQEBMetaDeployment> desc;
  st = Descriptor(meta_.get(), bean, desc.put());
  TQULONG authorized = 0;
  if (st == TQ_S_OK) st = CheckWith(desc.get(), method, caller.get(), &authorized);
  if (st != TQ_S_OK) {
    caller.reset();
    return Unchecked(request, st);
  }
  // A refusal is a completed check, so the status is 0 and the answer travels as the system
  // exception set in the request. Only a check that broke down returns a failure status.
  if (!authorized) {
    caller.reset();
    SetException(request, TQEB_SYSEXC_NOTAUTHORIZED);
    return TQ_S_OK;
  }
  TQComPtr<ITQPrincipal> runAs;
  st = RunAsWith(desc.get(), method, caller.get(), runAs.put());
  desc.reset();
  caller.reset();
  if (st == TQ_S_OK && !runAs) st = TQ_E_FAIL;
  if (st != TQ_S_OK) {
    runAs.reset();
    return Unchecked(request, st);
  }
  return PushFor(request, runAs.get());
}

TQSTATUS TQEBSecurityMgr::SendReplyPreMarshal(ITQEBInterceptorRequest* request, char, ITQEBClosure*) {
  return PopFor(request);
}

TQSTATUS TQEBSecurityMgr::ReplyFailure(ITQEBInterceptorRequest* request, char, ITQEBClosure*) {
  return PopFor(request);
}

TQSTATUS TQEBSecurityMgr::CheckPrincipal(const GUID& bean, const char* method, ITQPrincipal* principal,
                                         TQULONG* authorized) {
  if (authorized == nullptr || principal == nullptr) return TQ_E_INVALIDARG;
  *authorized = 0;
  if (!meta_) return TQ_E_FAIL;
  TQComPtr<ITQEBMetaDeployment> desc;
  TQSTATUS st = Descriptor(meta_.get(), bean, desc.put());
  if (st != TQ_S_OK) return st;
  return CheckWith(desc.get(), method, principal, authorized);
}

// Asks the method's list first and the default list only when that gives no decision. If the
// method answers 0 and the default 2, the call is refused; 0 and 0 allow it. With a null method
// the first question already went to the default list, so an answer of 0 allows the call at once.
// A lookup that fails is not treated as an open answer: it ends the check with its status.
TQSTATUS TQEBSecurityMgr::CheckWith(ITQEBMetaDeployment* desc, const char* method, ITQPrincipal* principal,
                                    TQULONG* authorized) {
  if (authorized == nullptr || principal == nullptr) return TQ_E_INVALIDARG;
  *authorized = 0;
  TQULONG answer = 0;
  TQSTATUS st = Decide(desc, method, principal, &answer);
  if (st == TQ_S_OK) {
    if (answer == 1) {
      *authorized = 1;
    } else if (answer == 2) {
      *authorized = 0;
    } else if (method != nullptr) {
      // No decision for the method: the bean's default list, and without a
      // decision there either the call is allowed.
      TQULONG fallback = 0;
      st = Decide(desc, nullptr, principal, &fallback);
      if (st == TQ_S_OK) *authorized = fallback == 2 ? 0 : 1;
    } else {
      *authorized = 1;
    }
  }
  // A failed check also reads as refused, for a caller that looks only at the flag.
  if (st != TQ_S_OK) *authorized = 0;
  return st;
}

TQSTATUS TQEBSecurityMgr::GetRunAsPrincipal(const GUID& bean, const char* method, ITQPrincipal* caller,
                                            ITQPrincipal** out) {
  if (out == nullptr || caller == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!meta_) return TQ_E_FAIL;
  TQComPtr<ITQEBMetaDeployment> desc;
  TQSTATUS st = Descriptor(meta_.get(), bean, desc.put());
  if (st != TQ_S_OK) return st;
  return RunAsWith(desc.get(), method, caller, out);
}

// Takes the run-as mode from the method's control descriptor, or from the bean's default one when
// the method's is missing or its lookup fails; CheckWith, in contrast, stops at a failed lookup.
// Mode 0 gives the caller itself, mode 2 the system identity and other modes the principal named
// by the descriptor. On success the caller of this method owns a reference to *out.
TQSTATUS TQEBSecurityMgr::RunAsWith(ITQEBMetaDeployment* desc, const char* method, ITQPrincipal* caller,
                                    ITQPrincipal** out) {
  if (out == nullptr || caller == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQSTATUS st = TQ_S_OK;
  TQComPtr<ITQEBMetaControl> control;
  st = desc->GetControlDescriptorByMethod(method, nullptr, 0, control.put());
  if (st == TQ_S_OK && !control) st = TQ_E_FAIL;
  if (st != TQ_S_OK && method != nullptr) {
    st = desc->GetControlDescriptorByMethod(nullptr, nullptr, 0, control.put());
    // The default lookup's own status is not passed on: its failures become TQ_E_FAIL.
    if (st != TQ_S_OK || !control) st = TQ_E_FAIL;
  }
  if (st != TQ_S_OK) return st;
  TQULONG mode = 0;
  st = control->GetRunAsMode(&mode);
  if (st == TQ_S_OK) {
    if (mode == 0) {
      *out = TQComPtr<ITQPrincipal>::share(caller).detach();
    } else if (mode == 2) {
      // The reference is taken under the lock because SetSystemIdentity may swap the identity on
      // another thread.
      TQLockGuard hold(identity_mu_);
      if (!system_identity_) {
        st = TQ_E_FAIL;
      } else {
        system_identity_.copy_to(out);
      }
    } else {
      st = control->GetRunAsPrincipal(out);
    }
  }
  return st;
}

// ---------------------------------------------------------------------------

TQSTATUS TQEBSecurityInit(TQEBModule* module) {
  if (module == nullptr) return TQ_E_INVALIDARG;
  // Fetched up front so that a missing service stops the setup here and not in the middle of a
  // bean call. The getters used later then find their slots filled.
  TQSTATUS st = module->FetchSecurityServices();
  TQComPtr<TQEBSecurityMgr> mgr;
  if (st == TQ_S_OK) {
    mgr.reset(new (std::nothrow) TQEBSecurityMgr(module));
    st = mgr ? mgr->Initialize() : TQ_E_OUTOFMEMORY;
  }
  if (st == TQ_S_OK) {
    ITQContext* ctx = module->Context();
    st = ctx ? ctx->SetObject("IID_ITQEBPrincipalMgr", 0, 0, 0, mgr->AsObject(), nullptr, nullptr, 0) : TQ_E_FAIL;
    if (st != TQ_S_OK) {
      // Not reachable as the principal manager: not left half set up.
      TQComPtr<ITQEBInterceptorMgr> interceptors;
      if (TQContextGet(ctx, "IID_ITQEBInterceptorMgr", interceptors.put()) == TQ_S_OK && interceptors) {
        TQComPtr<ITQObject> me;
        interceptors->Unregister(TQEB_SECURITY_INTERCEPTOR, me.put());
      }
    }
  }
  // One message serves all failing steps; the returned status tells them apart and keeps
  // BuildServices from making the transport manager.
  if (st != TQ_S_OK) module->Log(TQEB_MSG_NOSECURITY, TQEVENT_ERROR, "ITQEBPrincipalMgr");
  return st;
}

TQSTATUS TQEBSecurityTerm() { return TQ_E_FAIL; }
