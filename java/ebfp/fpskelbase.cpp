// The server end of a bean call whose skeleton is written in Java: the
// dispatcher a skeleton registers with the skeleton manager, the callback
// that tells the skeleton its dispatcher is gone, the payload objects whose
// implementation is a Java FPSerializable, their factory, and the natives
// of EBOCPSkelBase and FPModule.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "jvbeanwire_natives.h"
#include "tqcontext.h"
#include "tqeb.h"
#include "tqjvframe.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "tqmodlib.h"
#include "tqobject.h"
#include "tqstream.h"

using HCOM = Hcom_zivezevivi_types_COM;

namespace {

// A request's method text may name only a Java method: a Java identifier of
// fewer than kJvFPMethodSize bytes (bytes above 0x7F count as letters of
// the operating charset).  This keeps "<init>" and "<clinit>" out of reach:
// a request must never re-run a constructor on a live skeleton.
bool IsMethodName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (strnlen(name, kJvFPMethodSize) >= kJvFPMethodSize) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c >= 0x80;
    const bool digit = c >= '0' && c <= '9';
    if (!start && !(digit && p != name)) return false;
  }
  return true;
}

// ---- TQFPDispatcher -------------------------------------------------------------

// One Java skeleton's dispatcher: Invoke calls the skeleton method the
// request names.  It takes no lock and keeps no per-call state.
class TQFPDispatcher final : public TQObjectImpl<TQQI_ALT, ITQFPDispatcher> {
 public:
  TQFPDispatcher(ITQContext* context, ITQEBObjectId* id, Hjava_lang_Object* skeleton)
      : id_(TQComPtr<ITQEBObjectId>::share(id)),
        skeleton_(skeleton),
        context_(TQComPtr<ITQContext>::share(context)) {}
  // Never calls Java.
  ~TQFPDispatcher() override {
    id_.reset();
    context_.reset();
    skeleton_ = nullptr;
  }

  TQSTATUS Invoke(const char* method, ITQFPRequest* request, ITQFPReply* reply) override {
    if (!IsMethodName(method) || skeleton_ == nullptr) return TQ_E_FAIL;
    // Each wrapper holds its own reference; a null object gives null.
    Hjava_lang_Object* javaRequest = TQJavaConstructorCOM(kJavaFPRequestClass, request);
    Hjava_lang_Object* javaReply = TQJavaConstructorCOM(kJavaFPReplyClass, reply);
    (void)execute_java_dynamic_method(EE(), skeleton_, method, kJavaDispatchSig, javaRequest, javaReply);
    return TQJavaExceptionToRC();
  }

 private:
  TQComPtr<ITQEBObjectId> id_;
  Hjava_lang_Object* skeleton_;  // not counted
  TQComPtr<ITQContext> context_;
};

// ---- TQFPUnregisterCallback -------------------------------------------------------

class TQFPUnregisterCallback final : public TQObjectImpl<TQQI_ALT, ITQFPUnregisterCB> {
 public:
  explicit TQFPUnregisterCallback(Hjava_lang_Object* skeleton) : skeleton_(skeleton) {}
  ~TQFPUnregisterCallback() override { skeleton_ = nullptr; }

  TQSTATUS UnregisterDone() override {
    if (skeleton_ == nullptr) return TQ_E_FAIL;
    (void)execute_java_dynamic_method(EE(), skeleton_, kJavaUninitializeDone, "()V");
    return TQJavaExceptionToRC();
  }

 private:
  Hjava_lang_Object* skeleton_;  // not counted
};

// ---- TQFPSerializable -------------------------------------------------------------

// A payload whose bytes a Java FPSerializable writes and reads.  It answers
// ITQJavaWrapper as every native object implemented in Java does, so that
// the payload natives reach its Java object without assuming its class.
class TQFPSerializable final : public TQObjectImpl<TQQI_STANDARD, ITQSerializable, ITQJavaWrapper>,
                               public TQJavaWrapper {
 public:
  explicit TQFPSerializable(ITQJavaFinalizer* finalizer)
      : TQJavaWrapper(finalizer), finalizer_(TQComPtr<ITQJavaFinalizer>::share(finalizer)) {
    SetJavaImpl(kJavaFPSerializableImpl, AsObject());
  }
  ~TQFPSerializable() override { finalizer_.reset(); }

  TQSTATUS Serialize(ITQOutputStream* stream) override {
    return CallJava(stream, kJavaFPOutputStreamClass, "serialize", kJavaSerializeSig);
  }
  TQSTATUS Unserialize(ITQInputStream* stream) override {
    return CallJava(stream, kJavaFPInputStreamClass, "unserialize", kJavaUnserializeSig);
  }
  TQSTATUS GetJavaHandle(void** out) override { return TQJavaWrapper::GetJavaHandle(out); }

 private:
  // Hands the stream to the Java object's method in a new wrapper of class
  // cls; the method's int is the status, a Java exception 0x8024000d.
  TQSTATUS CallJava(IUnknown* stream, const char* cls, const char* method, const char* sig) {
    if (stream == nullptr) return TQ_E_POINTER;
    TQComPtr<IUnknown> unknown;
    TQSTATUS st = TQAs(stream, unknown);
    if (st != TQ_S_OK || !unknown) return st != TQ_S_OK ? st : TQ_E_FAIL;
    Hjava_lang_Object* wrapper = TQJavaConstructorCOM(cls, unknown.get());
    unknown.reset();
    const std::intptr_t r = execute_java_dynamic_method(EE(), GetJavaImpl(), method, sig, wrapper);
    st = TQJavaExceptionToRC();
    if (st != TQ_S_OK) return st;
    return static_cast<TQSTATUS>(static_cast<std::int32_t>(r));
  }

  TQComPtr<ITQJavaFinalizer> finalizer_;
};

// ---- TQFPSerializableCF -------------------------------------------------------------

// 0x80240014 for a null out, 0x80240016 for an outer object, 0x80240011
// when no payload could be made or it lacks the interface asked for.  The
// bridge is no module library: the factory counts nothing.
constexpr TQModuleEntryStatus kPayloadFactory{.unknown_class = TQ_E_NOCLASS,
                                              .outer = TQ_E_NOAGGREGATION,
                                              .null_out = TQ_E_POINTER,
                                              .no_memory = TQ_E_NOCLASS};
using TQFPSerializableCF = TQMakerClassFactory<TQFPSerializable, TQMakeWith<TQFPSerializable, ITQJavaFinalizer>,
                                               kPayloadFactory, TQFactoryLocksNothing>;

// The library's payload factory: made once by the first successful
// FPModule.init (under the lock, so racing first calls make one), never
// given back.
std::atomic<TQFPSerializableCF*> g_factory{nullptr};
TQMutex g_factoryLock;

// The skeleton manager registered in the context.
tqjv::Ref<ITQFPSkelMgr> SkeletonManager(ITQContext* context) {
  tqjv::Ref<ITQObject> found;
  tqjv::Ref<ITQFPSkelMgr> mgr;
  if (context->GetObject("IID_ITQFPSkelMgr", 0, 0, 0, found.put(), nullptr) == TQ_S_OK && found) {
    (void)found.As(mgr);
  }
  return mgr;
}

}  // namespace

ITQObjectFactory* TQEBFPGetCF(void) {
  TQFPSerializableCF* cf = g_factory.load(std::memory_order_acquire);
  if (cf == nullptr) return nullptr;
  cf->AddRef();  // the caller's
  return cf;
}

// ---- Natives ----------------------------------------------------------------------

// Registers the skeleton: a new dispatcher for (context, object id, this),
// registered with the skeleton manager and kept in the skeleton's `pUnk`
// field with its creation reference.  The object's reference as a new
// FPObjectRef, or null (the dispatcher is then destroyed and `pUnk` left
// as it was).
TQJV_NATIVE(HCOM*)
com_zivezevivi_ebfp_EBOCPSkelBase_initializenative(HCOM* self, HCOM* context, HCOM* objectId) {
  tqjv::Ref<ITQContext> ctx = tqjv::Take<ITQContext>(context);
  if (!ctx) return nullptr;
  // Without instance data the skeleton could not keep its dispatcher.
  if (self == nullptr || self->obj == nullptr) return nullptr;
  tqjv::Ref<ITQEBObjectId> id = tqjv::Take<ITQEBObjectId>(objectId);
  TQComPtr<TQFPDispatcher> dispatcher(new (std::nothrow) TQFPDispatcher(ctx.get(), id.get(), self));
  if (!dispatcher) return nullptr;
  tqjv::Ref<ITQFPSkelMgr> mgr = SkeletonManager(ctx.get());
  tqjv::Ref<ITQFPObjectRef> reference;
  if (!mgr || mgr->RegisterDispatcher(id.get(), dispatcher->AsObject(), reference.put()) != TQ_S_OK)
    return nullptr;
  HCOM* result = reference ? TQJavaConstructorCOM(kJavaFPObjectRefClass, reference.get()) : nullptr;
  // The field takes over the creation reference (the Java handle slot counts
  // it itself); a dispatcher it held before gives back the field's reference.
  TQComPtr<IUnknown> replaced(static_cast<IUnknown*>(
      nmi::SlotSet(&unhand(self)->pUnk, static_cast<IUnknown*>(dispatcher.detach()->AsObject()))));
  return result;
}

// Unregisters the skeleton; its "uninitializeDone" runs once no call for
// the object is running any more (at once when none is).
TQJV_NATIVE(void)
com_zivezevivi_ebfp_EBOCPSkelBase_uninitializenative(HCOM* self, HCOM* context, HCOM* objectId) {
  tqjv::Ref<ITQContext> ctx = tqjv::Take<ITQContext>(context);
  if (!ctx) return;
  tqjv::Ref<ITQEBObjectId> id = tqjv::Take<ITQEBObjectId>(objectId);
  tqjv::Ref<ITQFPSkelMgr> mgr = SkeletonManager(ctx.get());
  if (!mgr) return;
  TQComPtr<TQFPUnregisterCallback> callback(new (std::nothrow) TQFPUnregisterCallback(self));
  if (!callback) return;
  tqjv::Ref<ITQObject> out;
  // The manager keeps its own reference while the unregistration waits.
  (void)mgr->UnregisterDispatcher(id.get(), callback.get(), out.put());
}

// Makes the library's payload factory over the context's Java finalizer
// queue, once.  0 without a context; the lookup's or query's failure.
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPModule_initnative(HCOM*, HCOM* context) {
  tqjv::Ref<ITQContext> ctx = tqjv::Take<ITQContext>(context);
  if (!ctx) return 0;
  tqjv::Ref<ITQObject> found;
  TQSTATUS st = ctx->GetObject("IID_ITQJavaFinalizer", 0, 0, 0, found.put(), nullptr);
  if (st != TQ_S_OK) return static_cast<std::int32_t>(st);
  tqjv::Ref<ITQJavaFinalizer> finalizer;
  st = found ? found.As(finalizer) : TQ_E_NOINTERFACE;
  if (st != TQ_S_OK) return static_cast<std::int32_t>(st);
  TQLockGuard lock(g_factoryLock);
  if (g_factory.load(std::memory_order_relaxed) == nullptr) {
    auto* cf = new (std::nothrow) TQFPSerializableCF(finalizer.get());
    if (cf == nullptr) return static_cast<std::int32_t>(TQ_E_OUTOFMEMORY);
    g_factory.store(cf, std::memory_order_release);
  }
  return 0;
}
