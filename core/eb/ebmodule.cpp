/*
 * Builds the bean container on the first Init and shares its parts through the context. FirstInit
 * attaches the context, then BuildServices makes the services in turn and registers them by name;
 * later steps take earlier objects as arguments or look them up, so the order matters. LastUninit
 * breaks the reference cycle through the interceptor chain. The security services run the other
 * way: they are fetched from the context on demand and kept in slots that share one mutex.
 */
#include "ebmodule.h"

#include <new>

#include "activator.h"
#include "ebadmin.h"
#include "ebsecurity.h"
#include "meta.h"
#include "rot.h"
#include "storemgr.h"
#include "tqadmin.h"
#include "tqlockguard.h"
#include "tqmodlib.h"
#include "transportmgr.h"
#include "xptrchain.h"

TQEBModule::TQEBModule() = default;

TQEBModule::~TQEBModule() {
  // The context and the message database go before the event log and the
  // administration object, as they always have.
  context_.reset();
  msg_db_.reset();
  (void)event_log_.Set(nullptr);
  // Unreachable while the administration object holds the module; kept for
  // a module that never got one.
  delete admin_;
  admin_ = nullptr;
}

TQEBModuleAdmin* TQEBModule::Admin() const { return static_cast<TQEBModuleAdmin*>(admin_); }

bool TQEBModule::Attach(ITQObject* context) {
  context_.reset(TQGetContext(context));
  if (!context_) return false;
  msg_db_ = TQTakeMsgDB(context_.get(), "tqeb");
  TQUseContext(AsObject(), context_.get(), "IID_ITQEventLog", IID_ITQEventLogClient);
  return true;
}

TQSTATUS TQEBModule::InitBase(ITQObject* context) {
  return InitWith([&] {
    // The answer of Attach is dropped: without a context this Init still succeeds, and since
    // built_ stays false LastUninit has nothing to take apart.
    Attach(context);
    return TQ_S_OK;
  });
}

TQSTATUS TQEBModule::FirstInit(ITQObject* context) {
  if (!Attach(context)) return TQ_S_OK;
  TQSTATUS st = BuildServices();
  if (st == TQ_S_OK) built_ = true;
  return st;
}

namespace {

TQSTATUS Register(ITQContext* ctx, const char* name, ITQObject* object) {
  return ctx->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0);
}

}  // namespace

TQSTATUS TQEBModule::BuildServices() {
  // The object outlives a failed build, so a repeated Init reuses it instead of making a second
  // one.
  if (admin_ == nullptr) {
    admin_ = new (std::nothrow) TQEBModuleAdmin(this, context_.get());
    if (admin_ == nullptr) return TQ_E_OUTOFMEMORY;
  }
  TQEBModuleAdmin* admin = Admin();

  // Meta-data: the two objects handed out are borrowed from the context.
  ITQEBMetaMgr* meta = nullptr;
  ITQEBMetaAdmin* defaults = nullptr;
  TQSTATUS st = TQEBMetaInit(this, &meta, &defaults);
  if (st != TQ_S_OK) return st;
  admin->SetMetaMgr(meta);
  admin->SetMetaAdmin(defaults);

  st = Register(context_.get(), "IID_ITQEBModule", AsObject());
  if (st != TQ_S_OK) return st;

  TQComPtr<TQEBRot> rot(new (std::nothrow) TQEBRot(context_.get()));
  if (!rot) return TQ_E_OUTOFMEMORY;
  st = Register(context_.get(), "IID_ITQEBRot", rot->AsObject());
  if (st != TQ_S_OK) return st;
  TQComPtr<TQEBStoreMgr> store(new (std::nothrow) TQEBStoreMgr(this));
  if (!store) return TQ_E_OUTOFMEMORY;
  st = Register(context_.get(), "IID_ITQEBStoreMgr", store->AsObject());
  TQComPtr<TQEBActivatorCB> activator;
  if (st == TQ_S_OK) {
    activator.reset(new (std::nothrow) TQEBActivatorCB(this, rot.get(), store.get()));
    if (!activator) st = TQ_E_OUTOFMEMORY;
  }
  rot.reset();
  store.reset();
  if (st != TQ_S_OK) return st;
  admin->SetActivatorCB(activator.get());
  st = Register(context_.get(), "IID_ITQEBActivatorCB", activator->AsObject());
  if (st != TQ_S_OK) return st;

  TQComPtr<TQEBInterceptorChain> chain(new (std::nothrow) TQEBInterceptorChain(context_.get()));
  // A chain that could not be made leaves interceptors null too, so the one test below covers both
  // allocations. The chain stays held to the end of the function because the transport manager
  // takes it as well.
  TQComPtr<TQEBInterceptorMgr> interceptors(chain ? new (std::nothrow) TQEBInterceptorMgr(chain.get()) : nullptr);
  // TQEBSecurityMgr::Initialize finds the interceptor manager under this name, so it has to be
  // registered before TQEBSecurityInit runs.
  st = interceptors ? Register(context_.get(), "IID_ITQEBInterceptorMgr", interceptors->AsObject())
                    : TQ_E_OUTOFMEMORY;
  interceptors.reset();
  if (st == TQ_S_OK) {
    TQComPtr<TQEBClosureFactory> closures(new (std::nothrow) TQEBClosureFactory());
    st = closures ? Register(context_.get(), "IID_ITQEBClosureFactory", closures->AsObject()) : TQ_E_OUTOFMEMORY;
  }

  // Security before transport: without the security services no transport
  // may reach the container, so no bean call runs unchecked.
  if (st == TQ_S_OK) st = TQEBSecurityInit(this);

  if (st == TQ_S_OK) {
    TQComPtr<TQEBTransportMgr> transport(new (std::nothrow) TQEBTransportMgr(chain.get(), activator.get()));
    st = transport ? Register(context_.get(), "IID_ITQEBTransportMgr", transport->AsObject()) : TQ_E_OUTOFMEMORY;
  }
  return st;
}

void TQEBModule::LastUninit(ITQObject*) {
  if (!built_ || !context_) return;
  built_ = false;
  TQComPtr<ITQEBInterceptorMgr> interceptors;
  if (TQContextGet(context_.get(), "IID_ITQEBInterceptorMgr", interceptors.put()) == TQ_S_OK && interceptors) {
    // `security` receives the interceptor and lets it go at the end of this block, while
    // `interceptors` still keeps the manager alive.
    TQComPtr<ITQObject> security;
    interceptors->Unregister(TQEB_SECURITY_INTERCEPTOR, security.put());
  }
}

TQSTATUS TQEBModule::SetObject(ITQObject* log) { return event_log_.Set(log); }

TQSTATUS TQEBModule::GetObject(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // Acquire's pointer comes with a reference, as its use in Log shows; it passes to the caller.
  ITQEventLog* log = event_log_.Acquire();
  if (log == nullptr) return TQ_E_NOCLASS;
  *out = log;
  return TQ_S_OK;
}

namespace {

// Fills a slot once and tells why it could not. A failed lookup leaves the slot empty, so the next
// call tries again. The mutex is held during the context lookup and is not recursive, so that
// lookup must not come back to a getter whose slot is still empty.
template <class Slot>
TQSTATUS FetchOnceStatus(pthread_mutex_t* mu, ITQContext* ctx, const char* name, Slot* slot) {
  if (ctx == nullptr) return TQ_E_FAIL;
  // Fast road without the lock: the acquire load pairs with the release store below, so a pointer
  // seen here refers to a fully set up object. The slot is tested again under the lock because
  // another thread may fill it in between.
  if (slot->seen.load(std::memory_order_acquire) != nullptr) return TQ_S_OK;
  TQLockGuard hold(*mu);
  TQSTATUS st = TQ_S_OK;
  if (!slot->held) {
    decltype(slot->held) found;
    st = TQContextGet(ctx, name, found.put());
    if (st == TQ_S_OK && !found) st = TQ_E_NOCLASS;
    if (st == TQ_S_OK) {
      slot->held = std::move(found);
      slot->seen.store(slot->held.get(), std::memory_order_release);
    }
  }
  return st;
}

// The same scheme with a pointer as the answer: a missing context, a failed lookup and an empty
// result all read as null. A filled slot answers even before the context is looked at.
template <class Slot>
auto FetchOnce(pthread_mutex_t* mu, ITQContext* ctx, const char* name, Slot* slot) {
  if (auto* p = slot->seen.load(std::memory_order_acquire)) return p;
  TQLockGuard hold(*mu);
  if (!slot->held && ctx != nullptr) {
    decltype(slot->held) found;
    if (TQContextGet(ctx, name, found.put()) == TQ_S_OK && found) {
      slot->held = std::move(found);
      slot->seen.store(slot->held.get(), std::memory_order_release);
    }
  }
  return slot->held.get();
}

}  // namespace

ITQModuleACL* TQEBModule::ACLModule() {
  return FetchOnce(&security_mu_, context_.get(), "IID_ITQModuleACL", &acl_module_);
}

ITQACLDomain* TQEBModule::ACLDomainGeneral() {
  return FetchOnce(&security_mu_, context_.get(), "IID_ITQACLDomain_general", &acl_domain_general_);
}

ITQModulePrincipal* TQEBModule::PrincipalModule() {
  return FetchOnce(&security_mu_, context_.get(), "IID_ITQModulePrincipal", &principal_module_);
}

ITQPrincipalFactory* TQEBModule::PrincipalFactory() {
  return FetchOnce(&security_mu_, context_.get(), "IID_ITQPrincipalFactory", &principal_factory_);
}

ITQModuleThread* TQEBModule::ThreadModule() {
  return FetchOnce(&security_mu_, context_.get(), "IID_ITQModuleThread", &thread_module_);
}

ITQPrincipalMgr* TQEBModule::PrincipalMgr() {
  return FetchOnce(&security_mu_, context_.get(), "IID_ITQPrincipalMgr", &principal_mgr_);
}

// Stops at the first failure but keeps what was fetched. If the principal module is missing, for
// instance, the ACL module and the general domain stay held, and the next call passes them without
// a lookup and starts asking at the third name.
TQSTATUS TQEBModule::FetchSecurityServices() {
  TQSTATUS st = FetchOnceStatus(&security_mu_, context_.get(), "IID_ITQModuleACL", &acl_module_);
  if (st == TQ_S_OK)
    st = FetchOnceStatus(&security_mu_, context_.get(), "IID_ITQACLDomain_general", &acl_domain_general_);
  if (st == TQ_S_OK)
    st = FetchOnceStatus(&security_mu_, context_.get(), "IID_ITQModulePrincipal", &principal_module_);
  if (st == TQ_S_OK)
    st = FetchOnceStatus(&security_mu_, context_.get(), "IID_ITQPrincipalFactory", &principal_factory_);
  if (st == TQ_S_OK) st = FetchOnceStatus(&security_mu_, context_.get(), "IID_ITQModuleThread", &thread_module_);
  if (st == TQ_S_OK) st = FetchOnceStatus(&security_mu_, context_.get(), "IID_ITQPrincipalMgr", &principal_mgr_);
  return st;
}
