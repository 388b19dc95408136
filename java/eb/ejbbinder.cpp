// The EJB binder (TQEJBBinder) that the Java class
// com.zivezevivi.eb.EJBBinder makes with its native initCoreInt: classes
// whose bind data values 1000 and 1100 are both set go to the Java binder,
// which answers with a Java home factory; every other class goes to the
// native delegate binder.  The home factory (TQEBHomeFactory) over a Java
// home factory makes the class's one TQEBHome.  EBModule.init registers the
// deployment-descriptor utility in the context.
#include <mutex>
#include <new>

#include "ebddutil.h"
#include "ebhome.h"
#include "jvbean_natives.h"
#include "tqbinder.h"
#include "tqcontext.h"
#include "tqjvbinder.h"
#include "tqjvframe.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"

using HCOM = Hcom_zivezevivi_types_COM;

namespace {

constexpr TQULONG kJavaClassCode1 = 1000;
constexpr TQULONG kJavaClassCode2 = 1100;
constexpr TQULONG kJavaBindVersion = 0x10000;

// ---- TQEBHomeFactory ----------------------------------------------------------

class TQEBHomeFactory final : public TQObjectImpl<TQQI_STANDARD, ITQEBHomeFactory> {
 public:
  explicit TQEBHomeFactory(Hjava_lang_Object* javaFactory) : java_factory_(javaFactory) {}

  TQSTATUS CreateEBHome(ITQEBObjectId* homeId, ITQEBHome** out) override;
  TQSTATUS DestroyEBHome() override;
  TQSTATUS SetContext(ITQContext* context) override;

 private:
  // Releases the context and the home's creation reference still held.
  ~TQEBHomeFactory() override {
    home_.reset();
    context_.reset();
    java_factory_ = nullptr;
  }

  Hjava_lang_Object* java_factory_;  // plain Java handle; null after DestroyEBHome
  TQComPtr<TQEBHome> home_;          // the creation reference
  TQComPtr<ITQContext> context_;
};

TQSTATUS TQEBHomeFactory::CreateEBHome(ITQEBObjectId* homeId, ITQEBHome** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (java_factory_ == nullptr) return TQ_E_NOCLASS;
  if (home_) {
    home_.copy_to(out);
    return TQ_S_OK;
  }
  HCOM* javaId = TQJavaConstructorCOM(kJavaEBObjectIdClass, homeId);
  if (javaId == nullptr) return TQ_E_OUTOFMEMORY;
  const std::intptr_t r = execute_java_dynamic_method(EE(), java_factory_, "createEBHome", kJavaCreateEBHomeSig,
                                                      static_cast<Hjava_lang_Object*>(javaId));
  if (TQJavaExceptionToRC() != TQ_S_OK) return TQ_E_FAIL;
  auto* javaHome = reinterpret_cast<HCOM*>(r);
  if (javaHome == nullptr || javaHome->obj == nullptr) return TQ_E_NOCLASS;
  home_.reset(new (std::nothrow) TQEBHome());
  if (!home_) return TQ_E_OUTOFMEMORY;
  const TQSTATUS st = home_->Constructor(homeId, javaHome, context_.get());
  if (st != TQ_S_OK) {
    home_.reset();
    return st;
  }
  home_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQEBHomeFactory::DestroyEBHome() {
  if (java_factory_ == nullptr) return TQ_S_OK;
  (void)execute_java_dynamic_method(EE(), java_factory_, "destroyEBHome", kJavaDestroyEBHomeSig);
  if (TQJavaExceptionToRC() != TQ_S_OK) return TQ_E_FAIL;
  if (TQComPtr<TQEBHome> home = std::exchange(home_, TQComPtr<TQEBHome>())) {
    // The timer and the Java home hold the home too: let both go.
    home->Shutdown();
  }
  java_factory_ = nullptr;
  return TQ_S_OK;
}

TQSTATUS TQEBHomeFactory::SetContext(ITQContext* context) {
  context_ = TQComPtr<ITQContext>::share(context);
  return TQ_S_OK;
}

// ---- TQEJBBinder ----------------------------------------------------------------

class TQEJBBinder final : public tqjv::DelegatingBinder {
 public:
  explicit TQEJBBinder(Hjava_lang_Object* javaBinder) : java_(javaBinder) {}

  TQSTATUS Bind(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject* object, ITQObject** out) override;

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override { return bc_.Answer(iid, out); }

 private:
  ~TQEJBBinder() override {
    bc_.Detach();
    java_ = nullptr;
  }

  // The binder client (TQEJBBinderBC): sets and gets the delegate.
  TQClientHolder<TQEJBBinder, ITQBinderClient> bc_{this, &TQEJBBinder::SetBinder, &TQEJBBinder::GetBinder,
                                                   TQ_E_POINTER};
  Hjava_lang_Object* java_;  // the Java EJBBinder, not counted
};

TQSTATUS TQEJBBinder::Bind(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject* object, ITQObject** out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  // A referenced copy: a racing SetBinder cannot free it under this call.
  tqjv::Ref<ITQBinder> d(delegate_.Acquire());
  if (!d) return TQ_E_NOCLASS;
  if (java_ == nullptr || !BindDataSet(d.get(), clsid, version, kJavaClassCode1, object) ||
      !BindDataSet(d.get(), clsid, version, kJavaClassCode2, object)) {
    return d->Bind(clsid, version, flags, object, out);
  }
  Hcom_zivezevivi_types_GUID* g = TQMakeJavaGUID(&clsid);
  if (g == nullptr) return TQ_E_NOCLASS;
  const std::intptr_t r = execute_java_dynamic_method(
      EE(), java_, "bind", kJavaEJBBindSig, static_cast<Hjava_lang_Object*>(g),
      static_cast<std::int32_t>(kJavaBindVersion), std::int32_t{0}, static_cast<Hjava_lang_Object*>(nullptr));
  if (TQJavaExceptionToRC() != TQ_S_OK || r == 0) return TQ_E_NOCLASS;
  auto* factory = new (std::nothrow) TQEBHomeFactory(reinterpret_cast<Hjava_lang_Object*>(r));
  if (factory == nullptr) return TQ_E_NOCLASS;
  *out = factory->AsObject();
  return TQ_S_OK;
}

TQMutex g_initLock;

}  // namespace

// ---- Natives --------------------------------------------------------------------

TQJV_NATIVE(void)
com_zivezevivi_eb_EJBBinder_initCoreInt(Hcom_zivezevivi_eb_EJBBinder* self, HCOM* binder) {
  if (self == nullptr || self->obj == nullptr) return;
  std::int32_t* slot = &unhand(self)->pUnk;
  TQLockGuard g(g_initLock);
  if (nmi::SlotGet(slot) != nullptr) return;
  auto* ejb = new (std::nothrow) TQEJBBinder(self);
  if (ejb == nullptr) return;
  tqjv::Ref<ITQObject> delegate = tqjv::Take<ITQObject>(binder);
  if (delegate) (void)ejb->SetBinder(delegate.get());
  // The Java object takes over the creation reference.
  (void)nmi::SlotSet(slot, static_cast<IUnknown*>(ejb->AsObject()));
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBModule_initnative(HCOM* /*self*/, HCOM* context) {
  tqjv::Ref<ITQContext> ctx = tqjv::Take<ITQContext>(context);
  if (!ctx) return TQ_S_OK;
  tqjv::Ref<ITQJavaFinalizer> finalizer;
  TQSTATUS st = TQContextGetObject(ctx.get(), "IID_ITQJavaFinalizer", IID_ITQJavaFinalizer,
                                   reinterpret_cast<void**>(finalizer.put()));
  if (st != TQ_S_OK) return static_cast<std::int32_t>(st);
  if (!finalizer) return static_cast<std::int32_t>(TQ_E_NOCLASS);
  TQComPtr<TQEBDeploymentDescriptorUtil> util(new (std::nothrow) TQEBDeploymentDescriptorUtil(finalizer.get()));
  if (!util) return static_cast<std::int32_t>(TQ_E_OUTOFMEMORY);
  // The context keeps its own reference and replaces an earlier utility.
  st = ctx->SetObject("IID_ITQEBDeploymentDescriptorUtil", 0, 0, 0, util->AsObject(), nullptr, nullptr, 0);
  util.reset();
  return static_cast<std::int32_t>(st);
}

TQJV_DEFINE_STUBS(JVBEAN_NATIVES)
