// TQEBHome: a bean home over a Java home, its pool of bean objects, the
// time-out sweep and the per-home administration.
#include "ebhome.h"

#include <cstdarg>
#include <new>
#include <utility>

#include "ebobject.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqeventlog.h"
#include "tqjvframe.h"
#include "tqmodbase.h"
#include "tqmsg.h"
#include "tqlockguard.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;

// Log messages of "tqeb".
constexpr TQULONG kMsgNoService = 0x80a10001u;
constexpr TQULONG kMsgInitTransport = 0x80a1000au;
constexpr TQULONG kMsgStatelessId = 0x80a1000bu;
constexpr TQULONG kMsgTimer = 0x80a1000cu;
// Covers both halves of CreateEBObject: a Java call that fails or returns nothing, and a native
// wrapper that cannot be allocated.
constexpr TQULONG kMsgCreateObject = 0x80a1000du;
constexpr TQULONG kMsgNoDescriptor = 0x80a1000eu;
constexpr TQULONG kMsgBadDescriptor = 0x80a1000fu;

// isTimeout answers that take an object's transport down.
constexpr TQULONG kTimedOut = 2;
// Execute treats 2 and 3 alike; with another answer the object stays in use.
constexpr TQULONG kTimedOutToo = 3;

// Also used for the reset methods, whose int result JavaSetter drops.
constexpr const char* kIntSig = "()I";
constexpr const char* kIntArgSig = "(I)I";
constexpr const char* kCreateEBObjectSig = "()Lcom/zivezevivi/IEBObject;";
constexpr const char* kDestroyEBObjectSig = "(Lcom/zivezevivi/IEBObject;)I";

// Gives the same key that the TQEBEl constructor stores, so a table can find an element from the
// bare object pointer.
std::uintptr_t Key(ITQEBObject* object) { return TQEBEl::KeyOf(object); }

}  // namespace

// ---- TQEBEl -------------------------------------------------------------------------

TQEBEl::TQEBEl(ITQEBObject* object) : object_(TQComPtr<ITQEBObject>::share(object)) {
  // The key is the raw bytes of the KeyOf value. The pool lookups pass the same value with the
  // same size, and both sides must stay in step.
  const std::uintptr_t key = KeyOf(object);
  (void)SetKey(const_cast<std::uintptr_t*>(&key), sizeof key);
}

// Releases the reference taken in the constructor, so deleting an element drops the pool's hold on
// its object.
TQEBEl::~TQEBEl() = default;

// ---- Construction and destruction ------------------------------------------------

TQEBHome::TQEBHome() = default;

// UninitTransport comes first because it needs home_id_ and java_home_, which are cleared further
// down. If Constructor stopped before setting them, the call returns TQ_E_FAIL, which is ignored
// here.
TQEBHome::~TQEBHome() {
  (void)UninitTransport();
  timer_.reset();
  stateless_object_.reset();
  stateless_id_.reset();
  rot_.reset();
  store_mgr_.reset();
  meta_mgr_.reset();
  event_mgr_.reset();
  home_id_.reset();
  free_.DeleteAll();
  in_use_.DeleteAll();
  timed_out_.DeleteAll();
  db_.reset();
  log_.reset();
  context_.reset();
  java_home_ = nullptr;
}

// Builds the home in dependent steps: message database, limits, transport, services, descriptor,
// then either the stateless identifier or the sweep timer, and last the link from Java. A failing
// step returns at once and leaves the members set so far to the destructor. InitTransport needs
// home_id_ and java_home_, so both are set before it.
TQSTATUS TQEBHome::Constructor(ITQEBObjectId* homeId, HCOM* javaHome, ITQContext* context) {
  if (homeId == nullptr || javaHome == nullptr || context == nullptr) return TQ_E_INVALIDARG;
  alloc_errors_ = 0;
  java_home_ = javaHome;
  context_ = TQComPtr<ITQContext>::share(context);
  home_id_ = TQComPtr<ITQEBObjectId>::share(homeId);

  // Taken before the first possible call of Log, which reads db_.
  db_ = TQTakeMsgDB(context, "tqeb");
  (void)TQUseContext(AsObject(), context, "IID_ITQEventLog", IID_ITQEventLogClient);

  (void)homeId->GetGUID(&guid_);
  char text[64] = {};
  if (TQGUIDToString(guid_, text, sizeof text) == TQ_S_OK) class_text_ = text;

  TQComPtr<ITQEBMetaAdmin> defaults;
  TQSTATUS st = TQContextGet(context, "IID_ITQEBMetaAdmin", defaults.put());
  if (st != TQ_S_OK || !defaults) {
    Log(kMsgNoService, "IID_ITQEBMetaAdmin");
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  // v is set back to 0 before each query, so that a getter which succeeds without writing cannot
  // pass on the previous limit. An answer of 40 is used as it is; a failure or an answer of 0
  // selects the built-in default.
  TQULONG v = 0;
  free_pool_max_ = (defaults->GetDefaultEBObjectFreePoolMax(&v) == TQ_S_OK && v != 0) ? v : kDefaultFreePoolMax;
  v = 0;
  pool_max_ = (defaults->GetDefaultEBObjectPoolMax(&v) == TQ_S_OK && v != 0) ? v : kDefaultPoolMax;
  v = 0;
  timer_interval_ = (defaults->GetDefaultEBTimerInterval(&v) == TQ_S_OK && v != 0) ? v : kDefaultTimerInterval;
  defaults.reset();

  st = InitTransport();
  if (st != TQ_S_OK) {
    Log(kMsgInitTransport, class_text_.c_str());
    return st;
  }

  // The four services are all looked up before the test, and a later miss overwrites an earlier
  // one. If the store manager and the ROT are both absent, the log names ITQEBRot and the result
  // is TQ_E_FAIL; a failure status from the event manager is returned as it is.
  const char* missing = nullptr;
  if (TQContextGet(context, "IID_ITQEBStoreMgr", store_mgr_.put()) != TQ_S_OK || !store_mgr_) {
    missing = "ITQEBStoreMgr";
  }
  if (TQContextGet(context, "IID_ITQEBRot", rot_.put()) != TQ_S_OK || !rot_) missing = "ITQEBRot";
  if (TQContextGet(context, "IID_ITQEBMetaMgr", meta_mgr_.put()) != TQ_S_OK || !meta_mgr_) {
    missing = "ITQEBMetaMgr";
  }
  const TQSTATUS eventSt = TQContextGet(context, "IID_ITQEventMgr", event_mgr_.put());
  if (eventSt != TQ_S_OK || !event_mgr_) missing = "ITQEBEventMgr";
  if (missing != nullptr) {
    Log(kMsgNoService, missing);
    return eventSt != TQ_S_OK ? eventSt : TQ_E_FAIL;
  }

  {
    TQComPtr<ITQEventLog> log;
    {
      // Copies the reference under the lock and lets go, so that GetTxnListener runs without
      // log_lock_.
      TQLockGuard g(log_lock_);
      log = log_;
    }
    TQComPtr<ITQTxnAssocListener> listener;
    (void)GetTxnListener(context, log.get(), db_.get(), listener.put());
  }

  // Must run before the branch below, because IsStatelessSession depends on the flags set here.
  st = InitMeta();
  if (st != TQ_S_OK) return st;

  // A stateless home has one identifier for all callers and needs no timer, as Execute does
  // nothing for it. Other homes get the repeating timer that drives the sweep.
  if (IsStatelessSession()) {
    st = store_mgr_->CreateStatelessBeanId(guid_, 0, 0, stateless_id_.put());
    if (st != TQ_S_OK) {
      Log(kMsgStatelessId, class_text_.c_str());
      return st;
    }
  } else {
    TQComPtr<ITQEvent> timer;
    // The timer's period is the interval at this moment. Execute reads timer_interval_ again in
    // each sweep for its time-out test.
    st = event_mgr_->CreateTimer(TQTIMER_REPEAT, timer_interval_.load(), static_cast<ITQEventTimerCallback*>(this),
                                 timer.put());
    if (st != TQ_S_OK) {
      Log(kMsgTimer, class_text_.c_str());
      return st;
    }
    TQLockGuard g(timer_lock_);
    timer_ = std::move(timer);
  }

  // Last: the Java home reaches a home that is whole.  Its handle slot
  // counts the reference itself; Shutdown clears it.
  AddRef();
  // Adopts the pointer that was in the slot before, if there was one, and releases it at the end
  // of the scope.
  TQComPtr<IUnknown> old(
      static_cast<IUnknown*>(nmi::SlotSet(&unhand(java_home_)->pUnk, static_cast<IUnknown*>(AsObject()))));
  // Tells Shutdown that the slot holds a reference to take back.
  in_java_home_ = true;
  return TQ_S_OK;
}

// Classifies the home by the interface its descriptor offers: ITQEBMetaSession makes it a session
// home, otherwise ITQEBMetaEntity is required. Both flags are cleared first, so a home whose
// descriptor cannot be read does not keep an earlier classification.
TQSTATUS TQEBHome::InitMeta() {
  if (!meta_mgr_) return TQ_E_FAIL;
  session_ = 0;
  stateful_ = 0;
  TQComPtr<ITQEBMetaDeployment> descriptor;
  TQSTATUS st = meta_mgr_->GetDeploymentDescriptor(guid_, 1, nullptr, 0, descriptor.put());
  if (st != TQ_S_OK || !descriptor) {
    // Without a descriptor the home counts as an entity home.
    Log(kMsgNoDescriptor, class_text_.c_str());
    // The status may be TQ_S_OK with a null descriptor; Constructor then carries on with an entity
    // home.
    return st;
  }
  TQComPtr<ITQEBMetaSession> session;
  if (descriptor.As(session) == TQ_S_OK && session) {
    session_ = 1;
    TQULONG type = 0;
    st = session->GetStateManagementType(&type);
    // Type 1 means stateless and any other value stateful, so 0 and 2 both set the flag. If the
    // query fails, the flag stays 0 and the failure is returned.
    if (st == TQ_S_OK) stateful_ = type != 1 ? 1 : 0;
  } else {
    TQComPtr<ITQEBMetaEntity> entity;
    // A descriptor that is neither session nor entity ends here with a failure and is logged as
    // bad.
    st = descriptor.As(entity);
    if (st == TQ_S_OK && !entity) st = TQ_E_FAIL;
  }
  session.reset();
  descriptor.reset();
  if (st != TQ_S_OK) Log(kMsgBadDescriptor, class_text_.c_str());
  return st;
}

void TQEBHome::Shutdown() {
  TQComPtr<ITQEvent> timer;
  {
    // Waits for a sweep in progress; none starts afterwards.
    TQLockGuard g(timer_lock_);
    // Execute tests this flag under the same lock, so a callback that arrives late returns without
    // sweeping.
    timer_cancelled_ = true;
    // Moved out here and released after the block, so that the event's release does not run with
    // timer_lock_ held.
    timer = std::move(timer_);
  }
  // Releasing the event takes the timer off the queue and lets the callback
  // face go.
  timer.reset();
  // The flag is cleared before the slot, which makes a second call skip this part. The reference
  // taken from the slot may be the last one, so no member may be touched after it is released.
  if (in_java_home_ && java_home_ != nullptr && java_home_->obj != nullptr) {
    in_java_home_ = false;
    TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(java_home_)->pUnk)));
  }
}

// ---- Helpers -------------------------------------------------------------------------

TQSTATUS TQEBHome::CallJava(const char* name, const char* signature, ...) {
  if (java_home_ == nullptr) return TQ_E_FAIL;
  va_list args;
  va_start(args, signature);
  std::intptr_t other = 0;
  const std::intptr_t r =
      do_execute_java_method_vararg(EE(), java_home_, name, signature, nullptr, 0, args, &other, 0);
  va_end(args);
  const TQSTATUS st = TQJavaExceptionToRC();
  if (st != TQ_S_OK) return st;
  return static_cast<TQSTATUS>(static_cast<std::int32_t>(r));
}

// Writes *out after a call without an exception and leaves it untouched on failure.
TQSTATUS TQEBHome::JavaGetter(const char* name, TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  if (java_home_ == nullptr) return TQ_E_FAIL;
  const std::intptr_t r = execute_java_dynamic_method(EE(), java_home_, name, kIntSig);
  const TQSTATUS st = TQJavaExceptionToRC();
  if (st == TQ_S_OK) *out = static_cast<TQULONG>(static_cast<std::int32_t>(r));
  return st;
}

// Success means that no exception was thrown; the value the Java method returns is not looked at.
TQSTATUS TQEBHome::JavaSetter(const char* name, const char* signature, ...) {
  if (java_home_ == nullptr) return TQ_E_FAIL;
  va_list args;
  va_start(args, signature);
  std::intptr_t other = 0;
  (void)do_execute_java_method_vararg(EE(), java_home_, name, signature, nullptr, 0, args, &other, 0);
  va_end(args);
  return TQJavaExceptionToRC();
}

// Works on its own reference to the log, so the message is written without log_lock_ and SetObject
// can swap the log meanwhile. A null argument is logged as empty text.
void TQEBHome::Log(TQULONG msgId, const char* arg) {
  TQComPtr<ITQEventLog> log;
  {
    TQLockGuard g(log_lock_);
    log = log_;
  }
  TQLogMsg(log.get(), db_.get(), msgId, TQEVENT_ERROR, 1, arg != nullptr ? arg : "");
}

// Taking the pointer by value moves the caller's reference in here, where it ends on return.
// ReleaseEBObject separately moves the pool's element out of in_use_.
void TQEBHome::GiveBack(TQComPtr<ITQEBObject> object) {
  if (object) (void)ReleaseEBObject(object.get());
}

// Callers must tell two outcomes apart: a failure status, and TQ_S_OK with a null *out, which they
// take as not registered. RegisterEntityBean calls this while it already holds the entries lock
// for the same GUID, so that lock has to admit nested use by one thread.
TQSTATUS TQEBHome::Lookup(ITQEBObjectId* id, ITQObject** out) {
  *out = nullptr;
  if (!rot_) return TQ_E_FAIL;
  GUID g{};
  TQSTATUS st = id->GetGUID(&g);
  if (st != TQ_S_OK) return st;
  unsigned char* key = nullptr;
  TQULONG length = 0;
  st = id->GetKey(&key, &length);
  if (st != TQ_S_OK) return st;
  rot_->LockEntries(g);
  st = rot_->LookupInstance(0, g, key, length, out);
  rot_->UnlockEntries(g);
  return st;
}

// Gives a pooled object its identity, starts its transport and then enters it in the ROT, undoing
// the earlier steps if one fails. Callers hold activation_lock_, so no other activation can
// register the same identifier between their lookup and this registration. The object stays in
// in_use_ even on failure; returning it to the pool is the caller's task.
TQSTATUS TQEBHome::StartPooled(ITQEBObject* object, ITQEBObjectId* id) {
  (void)object->AssignId(id);
  TQSTATUS st = object->InitTransport();
  if (st != TQ_S_OK) {
    (void)object->RevokeId();
    return st;
  }
  GUID g{};
  st = id->GetGUID(&g);
  if (st == TQ_S_OK) {
    rot_->LockEntries(g);
    st = RegisterEBObject(id, object);
    rot_->UnlockEntries(g);
  }
  if (st != TQ_S_OK) {
    // Not registered: the transport goes down again, so no second live
    // instance of the identifier can serve calls.
    (void)object->UninitTransport();
    (void)object->RevokeId();
  }
  return st;
}

// On success the pool object's reference passes to the caller through *out; on failure the object
// goes back to the pool and *out is left alone.
TQSTATUS TQEBHome::StartOrGiveBack(TQComPtr<ITQEBObject> pooled, ITQEBObjectId* id, ITQEBObject** out) {
  const TQSTATUS st = StartPooled(pooled.get(), id);
  if (st != TQ_S_OK) {
    GiveBack(std::move(pooled));
    return st;
  }
  *out = pooled.detach();
  return TQ_S_OK;
}

// Returns false when the object is not in in_use_, for example because a sweep has already taken
// it. DeactivateEntityBean accepts that as done, while RemoveCOM reports it as a failure. The
// element changes tables whole, so the pool's reference is neither dropped nor doubled.
bool TQEBHome::MoveToTimedOut(ITQEBObject* object) {
  const std::uintptr_t key = Key(object);
  TQLockGuard g(pool_lock_);
  TQHash2El* el = in_use_.Remove(&key, sizeof key);
  if (el == nullptr) return false;
  (void)timed_out_.Insert(el);
  return true;
}

// ---- ITQEBHome ---------------------------------------------------------------------

TQSTATUS TQEBHome::GetId(ITQEBObjectId** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  home_id_.copy_to(out);
  return home_id_ ? TQ_S_OK : TQ_E_FAIL;
}

TQSTATUS TQEBHome::InitTransport() {
  if (!home_id_ || java_home_ == nullptr) return TQ_E_FAIL;
  return CallJava("initTransport", kIntSig);
}

TQSTATUS TQEBHome::UninitTransport() {
  if (!home_id_ || java_home_ == nullptr) return TQ_E_FAIL;
  return CallJava("uninitTransport", kIntSig);
}

TQSTATUS TQEBHome::UninitTransportCB() { return TQ_S_OK; }

// Finishes what Execute, DeactivateEntityBean and RemoveCOM begin: they put the element in
// timed_out_ and then take the transport down. This call destroys the identifier in the store and
// either frees the object for reuse or destroys it.
TQSTATUS TQEBHome::EBObjectUninitTransportCB(ITQEBObject* object) {
  if (object == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQEBObjectId> id;
  // Fetched before RevokeId, because the store manager still needs the identifier afterwards.
  TQSTATUS st = object->GetId(id.put());
  if (st != TQ_S_OK) return st;
  (void)object->RevokeId();
  if (id) {
    if (store_mgr_) (void)store_mgr_->Destroy(id.get());
    id.reset();
  }
  const std::uintptr_t key = Key(object);
  TQHash2El* el = nullptr;
  {
    TQLockGuard g(pool_lock_);
    el = timed_out_.Remove(&key, sizeof key);
    // An object that is not timed out keeps its place in the tables. That is the case when
    // StartPooled rolls back an object still in in_use_, which GiveBack then returns to the pool.
    if (el == nullptr) return TQ_S_OK;
    if (free_.Count() <= free_pool_max_.load()) {
      (void)free_.Insert(el);
      return TQ_S_OK;
    }
  }
  (void)DestroyEBObject(object);
  // Deleted after DestroyEBObject, since the element's reference keeps the object alive during
  // that call.
  delete el;
  return TQ_S_OK;
}

// The reverse of MoveToTimedOut: an object whose transport comes back counts as in use again. For
// an object that is not in timed_out_ this does nothing and still succeeds.
TQSTATUS TQEBHome::EBObjectReinitTransport(ITQEBObject* object) {
  if (object == nullptr) return TQ_E_INVALIDARG;
  const std::uintptr_t key = Key(object);
  TQLockGuard g(pool_lock_);
  if (TQHash2El* el = timed_out_.Remove(&key, sizeof key)) (void)in_use_.Insert(el);
  return TQ_S_OK;
}

// Hands out a free object if there is one, otherwise creates one if the number in use permits,
// otherwise fails. The lock covers the count, the creation and the insertion, so that two callers
// cannot both act on the same count. Objects in timed_out_ do not count towards the limit.
TQSTATUS TQEBHome::GetEBObject(ITQEBObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQLockGuard g(pool_lock_);
  TQComPtr<ITQEBObject> object;
  if (TQHash2El* el = free_.First()) {
    (void)free_.RemoveEl(el);
    (void)in_use_.Insert(el);
    // Adds a reference for the caller; the element keeps its own for as long as it is in a table.
    object = TQComPtr<ITQEBObject>::share(static_cast<TQEBEl*>(el)->object());
  } else if (in_use_.Count() <= pool_max_.load()) {
    const TQSTATUS st = CreateEBObject(object.put());
    if (st != TQ_S_OK) {
      ++alloc_errors_;
      return st;
    }
    auto* el = new (std::nothrow) TQEBEl(object.get());
    if (el == nullptr) {
      // The object is in no table yet, so it must be destroyed here, its Java bean included.
      ++alloc_errors_;
      (void)DestroyEBObject(object.get());
      return TQ_E_OUTOFMEMORY;
    }
    (void)in_use_.Insert(el);
  } else {
    // A full pool adds to the same error counter as a failed creation.
    ++alloc_errors_;
    return TQ_E_OUTOFMEMORY;
  }
  (void)object->Init();
  *out = object.detach();
  return TQ_S_OK;
}

// Moves the pool's element and does not release the caller's own reference. Destroying a surplus
// object calls into Java, so it happens after pool_lock_ is released.
TQSTATUS TQEBHome::ReleaseEBObject(ITQEBObject* object) {
  if (object == nullptr) return TQ_E_INVALIDARG;
  const std::uintptr_t key = Key(object);
  TQHash2El* el = nullptr;
  {
    TQLockGuard g(pool_lock_);
    el = in_use_.Remove(&key, sizeof key);
    // Not in use: a second release of the same object ends here instead of entering it in free_
    // twice.
    if (el == nullptr) return TQ_E_FAIL;
    if (free_.Count() <= free_pool_max_.load()) {
      (void)free_.Insert(el);
      return TQ_S_OK;
    }
  }
  const TQSTATUS st = DestroyEBObject(object);
  delete el;
  return st;
}

TQSTATUS TQEBHome::CreateEBObject(ITQEBObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (java_home_ == nullptr) return TQ_E_FAIL;
  const std::intptr_t r = execute_java_dynamic_method(EE(), java_home_, "createEBObject", kCreateEBObjectSig);
  const TQSTATUS st = TQJavaExceptionToRC();
  auto* bean = reinterpret_cast<HCOM*>(r);
  if (st == TQ_S_OK && bean != nullptr && bean->obj != nullptr) {
    if (auto* object = new (std::nothrow) TQEBObject(context_.get(), this, bean)) {
      *out = object;
      return TQ_S_OK;
    }
  }
  Log(kMsgCreateObject, class_text_.c_str());
  // If Java returned nothing without throwing, or the wrapper could not be allocated, st is still
  // TQ_S_OK and the caller gets TQ_E_OUTOFMEMORY.
  return st != TQ_S_OK ? st : TQ_E_OUTOFMEMORY;
}

// Lets the Java home dispose of the bean first and then destroys the native object, even if the
// Java call threw. The result reports the Java exception, not the outcome of Destroy.
TQSTATUS TQEBHome::DestroyEBObject(ITQEBObject* object) {
  if (object == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st = TQ_S_OK;
  if (java_home_ != nullptr) {
    (void)execute_java_dynamic_method(EE(), java_home_, "destroyEBObject", kDestroyEBObjectSig,
                                      TQJavaGetJavaObject(object));
    st = TQJavaExceptionToRC();
  }
  (void)object->Destroy();
  return st;
}

TQSTATUS TQEBHome::Activate(ITQEBObjectId* id, ITQObject** out) {
  if (id == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!rot_) return TQ_E_FAIL;
  ITQEBObject* object = nullptr;
  // The 0 means that a plain activation does not create a stateful session. Both functions clear
  // their output first, so a failure leaves *out null.
  const TQSTATUS st = IsSession() ? ActivateSession(id, 0, &object) : ActivateEntity(id, &object);
  *out = object;  // the activation's reference goes to the caller
  return st;
}

// Returns the registered object for the identifier if it can be activated, otherwise starts a
// pooled one under that identifier. The pooled object is fetched before activation_lock_ is taken,
// so a possible creation in Java does not hold up other activations; it goes back if it turns out
// not to be needed.
TQSTATUS TQEBHome::ActivateEntity(ITQEBObjectId* id, ITQEBObject** out) {
  if (id == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQEBObject> pooled;
  TQSTATUS st = GetEBObject(pooled.put());
  if (st != TQ_S_OK) return st;
  // Makes the lookup and the later registration one step. Without it two threads could both find
  // nothing and start two objects for one entity. GiveBack takes pool_lock_ inside this lock, so
  // the order is activation first, pool second.
  TQLockGuard a(activation_lock_);
  TQComPtr<ITQObject> found;
  st = Lookup(id, found.put());
  if (st != TQ_S_OK) {
    GiveBack(std::move(pooled));
    return st;
  }
  if (found) {
    TQComPtr<ITQEBObject> object;
    st = found.As(object);
    found.reset();
    if (st != TQ_S_OK) {
      GiveBack(std::move(pooled));
      return st;
    }
    if (object->Activate() == TQ_S_OK) {
      GiveBack(std::move(pooled));
      *out = object.detach();
      return TQ_S_OK;
    }
    // Its transport could not come back: a new object takes its place.
  }
  return StartOrGiveBack(std::move(pooled), id, out);
}

// In a stateless home all callers share one object and create has no effect. In a stateful home
// create decides whether the identifier must be new or must already be registered.
TQSTATUS TQEBHome::ActivateSession(ITQEBObjectId* id, char create, ITQEBObject** out) {
  if (id == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!IsStateful()) {
    if (!stateless_id_) return TQ_E_INVALIDARG;
    char equal = 0;
    // Only the home's own stateless identifier is accepted.
    TQSTATUS st = stateless_id_->Equals(id, &equal);
    if (st != TQ_S_OK) return st;
    if (equal == 0) return TQ_E_INVALIDARG;
    TQComPtr<ITQEBObject> pooled;
    st = GetEBObject(pooled.put());
    if (st != TQ_S_OK) return st;
    TQLockGuard a(activation_lock_);
    // A caller that arrives after the first gets the shared object and returns the pooled one it
    // fetched in advance.
    if (stateless_object_) {
      stateless_object_.copy_to(out);
      GiveBack(std::move(pooled));
      return TQ_S_OK;
    }
    st = StartPooled(pooled.get(), stateless_id_.get());
    if (st != TQ_S_OK) {
      GiveBack(std::move(pooled));
      return st;
    }
    // The caller receives its own reference, and the one from GetEBObject moves into
    // stateless_object_. The shared object therefore stays in in_use_ after the caller is done.
    pooled.copy_to(out);
    stateless_object_ = std::move(pooled);  // keeps the pool's reference
    return TQ_S_OK;
  }

  TQComPtr<ITQEBObject> pooled;
  TQSTATUS st = GetEBObject(pooled.put());
  if (st != TQ_S_OK) return st;
  TQLockGuard a(activation_lock_);
  TQComPtr<ITQObject> found;
  st = Lookup(id, found.put());
  if (st != TQ_S_OK) {
    GiveBack(std::move(pooled));
    return st;
  }
  if (found) {
    TQComPtr<ITQEBObject> object;
    // With create set, object stays null, so an identifier that is already registered is refused
    // below.
    if (create == 0) (void)found.As(object);
    found.reset();
    // The pooled object is not needed either way.
    GiveBack(std::move(pooled));
    if (!object) return TQ_E_INVALIDARG;
    // Unlike an entity, a session that cannot be activated is not replaced by a fresh object; the
    // call fails.
    if (object->Activate() != TQ_S_OK) return TQ_E_INVALIDARG;
    *out = object.detach();
    return TQ_S_OK;
  }
  // An unknown session identifier is an error unless the caller asked for creation.
  if (create == 0) {
    GiveBack(std::move(pooled));
    return TQ_E_INVALIDARG;
  }
  return StartOrGiveBack(std::move(pooled), id, out);
}

// Enters the object in the ROT under the GUID and key of its identifier. The callers here hold the
// entries lock for that GUID around the call.
TQSTATUS TQEBHome::RegisterEBObject(ITQEBObjectId* id, ITQEBObject* object) {
  if (id == nullptr || object == nullptr) return TQ_E_INVALIDARG;
  if (!rot_) return TQ_E_FAIL;
  TQComPtr<ITQObject> o;
  TQSTATUS st = TQAs(object, o);
  if (st != TQ_S_OK) return st;
  GUID g{};
  unsigned char* key = nullptr;
  TQULONG length = 0;
  st = id->GetGUID(&g);
  if (st == TQ_S_OK) st = id->GetKey(&key, &length);
  if (st == TQ_S_OK) st = rot_->RegisterInstance(0, g, key, length, o.get());
  return st;
}

// Tolerant by design of its returns: with no ROT, or with an identifier that gives no GUID or key,
// there is nothing to remove and the result is TQ_S_OK.
TQSTATUS TQEBHome::UnregisterEBObject(ITQEBObjectId* id, ITQEBObject* object) {
  if (id == nullptr || object == nullptr) return TQ_E_INVALIDARG;
  if (!rot_) return TQ_S_OK;
  TQComPtr<ITQObject> o;
  TQSTATUS st = TQAs(object, o);
  if (st != TQ_S_OK) return st;
  o.reset();
  GUID g{};
  unsigned char* key = nullptr;
  TQULONG length = 0;
  if (id->GetGUID(&g) != TQ_S_OK || id->GetKey(&key, &length) != TQ_S_OK) return TQ_S_OK;
  // Receives the object taken out of the ROT and releases that reference on return.
  TQComPtr<ITQObject> removed;
  (void)rot_->UnregisterInstance(0, g, key, length, removed.put());
  return TQ_S_OK;
}

TQSTATUS TQEBHome::GetStatelessEBObjectId(ITQEBObjectId** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!IsStatelessSession() || !stateless_id_) return TQ_E_INVALIDARG;
  stateless_id_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQEBHome::CreateStatefulEBObjectId(ITQEBObjectId** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // Each session gets a new identifier under the home's GUID; stateless homes are refused, as they
  // share a single one.
  if (!IsSession() || !IsStateful() || !store_mgr_) return TQ_E_INVALIDARG;
  return store_mgr_->CreateUnnamedId(guid_, TQEB_ID_SESSION, 0, 0, 0, out);
}

TQSTATUS TQEBHome::CreateEntityEBObjectId(unsigned char* key, TQULONG length, ITQEBObjectId** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // Entity identifiers are named by the caller's key bytes, which session homes have no use for.
  if (IsSession() || !store_mgr_) return TQ_E_INVALIDARG;
  return store_mgr_->CreateNamedId(guid_, TQEB_ID_ENTITY, 0, 0, key, length, 0, out);
}

TQSTATUS TQEBHome::DeactivateEntityBean(ITQEBObject* object) {
  if (object == nullptr) return TQ_E_INVALIDARG;
  // The move comes before UninitTransport because EBObjectUninitTransportCB looks for the element
  // in timed_out_.
  if (!MoveToTimedOut(object)) return TQ_S_OK;
  return object->UninitTransport();
}

// Looks up without activating: an entity that is not registered gives TQ_E_INVALIDARG, and no
// pooled object is used.
TQSTATUS TQEBHome::GetEntityBean(ITQEBObjectId* id, ITQEBObject** out) {
  if (id == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQObject> found;
  const TQSTATUS st = Lookup(id, found.put());
  if (st != TQ_S_OK) return st;
  if (!found) return TQ_E_INVALIDARG;
  return TQAs(found.get(), out);
}

TQSTATUS TQEBHome::CreateSessionBean(ITQEBObjectId* id, ITQEBObject** out) {
  if (out != nullptr) *out = nullptr;
  if (!IsSession()) return TQ_E_INVALIDARG;
  // The 1 asks for a new session, so a stateful identifier already in the ROT fails. A null out is
  // rejected by ActivateSession.
  return ActivateSession(id, 1, out);
}

// Registers an object that already carries its identifier. activation_lock_ and then the entries
// lock are held across the lookup and the registration, so a duplicate is found before it can
// replace the entry.
TQSTATUS TQEBHome::RegisterEntityBean(ITQEBObject* object) {
  if (IsSession() || object == nullptr) return TQ_E_INVALIDARG;
  if (!rot_) return TQ_E_FAIL;
  TQComPtr<ITQEBObjectId> id;
  if (object->GetId(id.put()) != TQ_S_OK || !id) return TQ_E_INVALIDARG;
  TQLockGuard a(activation_lock_);
  GUID g{};
  TQSTATUS st = id->GetGUID(&g);
  if (st == TQ_S_OK) {
    rot_->LockEntries(g);
    TQComPtr<ITQObject> found;
    st = Lookup(id.get(), found.put());
    if (st == TQ_S_OK && found) {
      found.reset();
      st = TQ_E_INVALIDARG;
    } else if (st == TQ_S_OK) {
      st = RegisterEBObject(id.get(), object);
    }
    rot_->UnlockEntries(g);
  }
  return st;
}

TQSTATUS TQEBHome::RemoveCOM(ITQEBObject* object) {
  if (object == nullptr) return TQ_E_INVALIDARG;
  // The stateless object is shared by all callers, so one caller's removal leaves it running.
  if (IsStatelessSession()) return TQ_S_OK;
  if (!MoveToTimedOut(object)) return TQ_E_FAIL;
  (void)object->UninitTransport();
  return TQ_S_OK;
}

// ---- Other faces ----------------------------------------------------------------------

TQSTATUS TQEBHome::GetJavaObject(void** out) { return TQSetOut(out, java_home_, TQ_E_INVALIDARG); }

// Sweeps in two passes: timed-out elements are first gathered under pool_lock_, then taken down
// one by one without it. The second pass cannot hold that lock, because EBObjectUninitTransportCB
// takes it. timer_lock_ is held throughout, which is what lets Shutdown wait for the end of a
// sweep.
TQSTATUS TQEBHome::Execute() {
  if (IsStatelessSession()) return TQ_S_OK;
  TQLockGuard sweep(timer_lock_);
  if (timer_cancelled_) return TQ_S_OK;
  const TQULONG interval = timer_interval_.load();
  TQHash2Table moved(kBuckets);
  {
    TQLockGuard g(pool_lock_);
    TQHash2El* el = in_use_.First();
    while (el != nullptr) {
      // Read before the element may be unlinked, since afterwards it no longer leads on through
      // in_use_.
      TQHash2El* next = in_use_.Next(el);
      TQULONG result = 0;
      (void)static_cast<TQEBEl*>(el)->object()->IsTimeOut(interval, &result);
      if (result == kTimedOut || result == kTimedOutToo) {
        (void)in_use_.RemoveEl(el);
        (void)moved.Insert(el);
      }
      el = next;
    }
  }
  while (TQHash2El* el = moved.First()) {
    (void)moved.RemoveEl(el);
    // The element may go once it is back in a table.
    auto object = TQComPtr<ITQEBObject>::share(static_cast<TQEBEl*>(el)->object());
    {
      TQLockGuard g(pool_lock_);
      (void)timed_out_.Insert(el);
    }
    (void)object->UninitTransport();
  }
  return TQ_S_OK;
}

TQSTATUS TQEBHome::SetObject(ITQObject* object) {
  TQComPtr<ITQEventLog> log;
  if (object != nullptr) {
    // An object without the log interface is refused and the current log stays; a null object
    // removes the log.
    const TQSTATUS st = TQAs(object, log);
    if (st != TQ_S_OK) return st;
  }
  // The old log is released outside the lock.
  {
    TQLockGuard g(log_lock_);
    std::swap(log, log_);
  }
  return TQ_S_OK;
}

TQSTATUS TQEBHome::GetObject(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard g(log_lock_);
  log_.copy_to(out);
  // Without a log the caller gets a null pointer and TQ_E_NOCLASS.
  return log_ ? TQ_S_OK : TQ_E_NOCLASS;
}

// ---- ITQEBHomeAdmin ---------------------------------------------------------------------

TQSTATUS TQEBHome::SetEBObjectFreePoolMax(TQULONG value) {
  // Takes effect when an object is next returned; objects already in free_ are not trimmed.
  free_pool_max_ = value;
  return TQ_S_OK;
}

TQSTATUS TQEBHome::GetEBObjectFreePoolMax(TQULONG* out) {
  return TQSetOut(out, free_pool_max_.load(), TQ_E_INVALIDARG);
}

TQSTATUS TQEBHome::SetEBObjectPoolMax(TQULONG value) {
  // Read at the next creation in GetEBObject; objects already in use stay, even above a lowered
  // limit.
  pool_max_ = value;
  return TQ_S_OK;
}

TQSTATUS TQEBHome::GetEBObjectPoolMax(TQULONG* out) { return TQSetOut(out, pool_max_.load(), TQ_E_INVALIDARG); }

// The pool of bean implementations belongs to the Java home, so this limit is passed on and no
// copy is kept here.
TQSTATUS TQEBHome::SetEBImplFreePoolMax(TQULONG value) {
  return JavaSetter("setEBImplFreePoolMax", kIntArgSig, static_cast<std::int32_t>(value));
}

TQSTATUS TQEBHome::GetEBImplFreePoolMax(TQULONG* out) { return JavaGetter("getEBImplFreePoolMax", out); }

TQSTATUS TQEBHome::SetEBImplPoolMax(TQULONG value) {
  return JavaSetter("setEBImplPoolMax", kIntArgSig, static_cast<std::int32_t>(value));
}

TQSTATUS TQEBHome::GetEBImplPoolMax(TQULONG* out) { return JavaGetter("getEBImplPoolMax", out); }

TQSTATUS TQEBHome::GetCurrentEBObjectPoolSize(TQULONG* out) {
  TQLockGuard g(pool_lock_);
  // Counts in_use_ alone; free and timed-out objects are left out.
  return TQSetOut(out, in_use_.Count(), TQ_E_INVALIDARG);
}

TQSTATUS TQEBHome::GetCurrentEBImplPoolSize(TQULONG* out) { return JavaGetter("getCurrentEBImplPoolSize", out); }

TQSTATUS TQEBHome::ResetEBObjectPoolAllocErrorCount() {
  // The counter covers failures of GetEBObject; the Java home keeps its own for the
  // implementations.
  alloc_errors_ = 0;
  return TQ_S_OK;
}

TQSTATUS TQEBHome::GetEBObjectPoolAllocErrorCount(TQULONG* out) {
  return TQSetOut(out, alloc_errors_.load(), TQ_E_INVALIDARG);
}

TQSTATUS TQEBHome::ResetEBImplPoolAllocErrorCount() {
  // Java returns an int here, but JavaSetter reports nothing except an exception.
  return JavaSetter("resetEBImplPoolAllocErrorCount", kIntSig);
}

TQSTATUS TQEBHome::GetEBImplPoolAllocErrorCount(TQULONG* out) {
  return JavaGetter("getEBImplPoolAllocErrorCount", out);
}

TQSTATUS TQEBHome::ResetSystemExceptionCount() { return JavaSetter("resetSystemExceptionCount", kIntSig); }

TQSTATUS TQEBHome::GetSystemExceptionCount(TQULONG* out) { return JavaGetter("getSystemExceptionCount", out); }

TQSTATUS TQEBHome::ResetApplicationExceptionCount() {
  return JavaSetter("resetApplicationExceptionCount", kIntSig);
}

TQSTATUS TQEBHome::GetApplicationExceptionCount(TQULONG* out) {
  return JavaGetter("getApplicationExceptionCount", out);
}

TQSTATUS TQEBHome::SetSessionTimerInterval(TQULONG value) {
  // Used as the time-out value from the next sweep on.
  timer_interval_ = value;
  return TQ_S_OK;
}

TQSTATUS TQEBHome::GetSessionTimerInterval(TQULONG* out) {
  return TQSetOut(out, timer_interval_.load(), TQ_E_INVALIDARG);
}
