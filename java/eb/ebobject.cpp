// TQEBObject: the native bean object over a Java bean, and its transport
// state machine.
#include "ebobject.h"

#include <cstdint>
#include <utility>

#include "ebhome.h"
#include "tqcontext.h"
#include "tqjvframe.h"
#include "tqlockguard.h"

namespace {

// Calls an int method of the Java bean: the exception status when it
// raised (cleared), else the int it returned.
template <class... A>
TQSTATUS CallInt(Hcom_zivezevivi_types_COM* bean, const char* name, const char* signature, A... args) {
  const std::intptr_t r = execute_java_dynamic_method(nullptr, bean, name, signature, args...);
  const TQSTATUS st = TQJavaExceptionToRC();
  if (st != TQ_S_OK) return st;
  return static_cast<TQSTATUS>(static_cast<std::int32_t>(r));
}

}  // namespace

TQEBObject::TQEBObject(ITQContext* context, TQEBHome* home, Hcom_zivezevivi_types_COM* javaBean)
    : context_(TQComPtr<ITQContext>::share(context)), home_(home), bean_(javaBean) {
  if (bean_ != nullptr && bean_->obj != nullptr) {
    // The Java bean's handle field holds this object with a reference.
    AddRef();
    // The field held its earlier object with a reference of its own.
    TQComPtr<IUnknown> old(static_cast<IUnknown*>(
        nmi::SlotSet(&unhand(bean_)->pUnk, static_cast<IUnknown*>(static_cast<ITQEBObject*>(this)))));
  }
}

TQEBObject::~TQEBObject() {
  (void)UninitTransport();
  id_.reset();
  context_.reset();
}

ITQEBObjectId* TQEBObject::CurrentId() {
  TQLockGuard hold(lock_);
  ITQEBObjectId* id = nullptr;
  id_.copy_to(&id);
  return id;
}

TQSTATUS TQEBObject::GetEBHome(ITQEBHome** out) {
  return TQHandOut(out, TQComPtr<ITQEBHome>::share(home_), TQ_E_INVALIDARG);
}

TQSTATUS TQEBObject::GetId(ITQEBObjectId** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = CurrentId();
  return *out != nullptr ? TQ_S_OK : TQ_E_FAIL;
}

TQSTATUS TQEBObject::Init() { return CallInt(bean_, "init", "()I"); }

TQSTATUS TQEBObject::AssignId(ITQEBObjectId* id) {
  // id_ is swapped under lock_; the one it held is released outside.
  TQComPtr<ITQEBObjectId> held = TQComPtr<ITQEBObjectId>::share(id);
  {
    TQLockGuard hold(lock_);
    std::swap(held, id_);
  }
  return TQ_S_OK;
}

TQSTATUS TQEBObject::RevokeId() {
  TQComPtr<ITQEBObjectId> old;
  {
    TQLockGuard hold(lock_);
    std::swap(old, id_);
  }
  return TQ_S_OK;
}

TQSTATUS TQEBObject::EndTransition(TQSTATUS status) {
  {
    TQLockGuard hold(lock_);
    const bool teardown = std::exchange(teardown_pending_, false);
    if (status != TQ_S_OK) {
      state_ = kNone;
      return status;
    }
    if (!teardown) {
      state_ = kUp;
      return TQ_S_OK;
    }
    // A teardown came while the Java method ran: the transport that just
    // came up goes down again, and the caller must not use the object.
    state_ = kGoingDown;
  }
  (void)CallInt(bean_, "uninitTransport", "()I");
  return TQ_E_FAIL;
}

TQSTATUS TQEBObject::InitTransport() {
  {
    TQLockGuard hold(lock_);
    if (!id_ || state_ != kNone) return TQ_E_FAIL;
    state_ = kStarting;
    teardown_pending_ = false;
  }
  return EndTransition(CallInt(bean_, "initTransport", "()I"));
}

TQSTATUS TQEBObject::Activate() {
  {
    TQLockGuard hold(lock_);
    switch (state_) {
      case kUp: return TQ_S_OK;
      case kGoingDown:
        state_ = kReactivating;
        teardown_pending_ = false;
        break;
      default:  // none, starting, reactivating
        return TQ_E_FAIL;
    }
  }
  if (home_ != nullptr) (void)home_->EBObjectReinitTransport(this);
  return EndTransition(CallInt(bean_, "reinitTransport", "()I"));
}

TQSTATUS TQEBObject::UninitTransport() {
  {
    TQLockGuard hold(lock_);
    if (!id_) return TQ_E_FAIL;
    if (state_ == kStarting || state_ == kReactivating) {
      // The running start or reactivation applies it when its Java method
      // has returned.
      teardown_pending_ = true;
      return TQ_S_OK;
    }
    state_ = kGoingDown;
  }
  return CallInt(bean_, "uninitTransport", "()I");
}

TQSTATUS TQEBObject::UninitTransportCB() {
  TQComPtr<ITQEBObjectId> held;
  {
    TQLockGuard hold(lock_);
    if (state_ != kGoingDown) return TQ_S_OK;
    held = id_;
  }
  ITQEBObjectId* id = held.get();
  // The table's entry lock is taken before the state lock (the order of the
  // home's activations), and the state is looked at again under both.
  ITQEBRot* rot = home_ != nullptr ? home_->GetRot() : nullptr;
  GUID guid{};
  const bool entry = id != nullptr && rot != nullptr && id->GetGUID(&guid) == TQ_S_OK;
  if (entry) rot->LockEntries(guid);
  bool down = false;
  {
    TQLockGuard hold(lock_);
    if (state_ == kGoingDown) {
      if (entry && id_.get() == id) (void)home_->UnregisterEBObject(id, this);
      state_ = kNone;
      down = true;
    }
  }
  if (entry) rot->UnlockEntries(guid);
  held.reset();
  if (!down) return TQ_S_OK;
  return home_ != nullptr ? home_->EBObjectUninitTransportCB(this) : TQ_S_OK;
}

TQSTATUS TQEBObject::Destroy() {
  execute_java_dynamic_method(nullptr, bean_, "destroy", "()V");
  return TQJavaExceptionToRC();
}

TQSTATUS TQEBObject::RemoveCOM() {
  if (home_ == nullptr || home_->IsStatelessSession()) return TQ_E_FAIL;
  return home_->RemoveCOM(this);
}

TQSTATUS TQEBObject::IsTimeOut(TQULONG interval, TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  if (home_ != nullptr && home_->IsStatelessSession()) return TQ_S_OK;
  const std::intptr_t r =
      execute_java_dynamic_method(nullptr, bean_, "isTimeout", "(I)I", static_cast<std::int32_t>(interval));
  const TQSTATUS st = TQJavaExceptionToRC();
  if (st == TQ_S_OK) *out = static_cast<TQULONG>(static_cast<std::int32_t>(r));
  return st;
}

TQSTATUS TQEBObject::AfterAssociation(TQULONG tid) {
  return CallInt(bean_, "afterAssociation", "(I)I", static_cast<std::int32_t>(tid));
}

TQSTATUS TQEBObject::BeforeCompletion(TQULONG tid) {
  return CallInt(bean_, "beforeCompletion", "(I)I", static_cast<std::int32_t>(tid));
}

TQSTATUS TQEBObject::AfterCompletion(TQULONG tid, char committed) {
  // The flag travels widened with its sign.
  return CallInt(bean_, "afterCompletion", "(II)I", static_cast<std::int32_t>(tid),
                 static_cast<std::int32_t>(static_cast<signed char>(committed)));
}

TQSTATUS TQEBObject::GetJavaObject(void** out) { return TQSetOut(out, bean_, TQ_E_INVALIDARG); }
