// TQEBHome: the bean container's view of a bean home implemented by a Java
// home object.  TQEBHomeFactory::CreateEBHome makes it over the Java home
// that the Java home factory returned.  It activates bean objects and makes
// their identifiers, keeps the pool of native bean objects (TQEBObject, each
// over a Java bean), registers active objects in the running object table,
// sweeps idle objects from the event module's timer thread and answers the
// container's per-home administration.
//
// Faces (one reference count): ITQEBHome (identity), ITQJavaWrapper
// (GetJavaHandle = GetJavaObject: the Java home), ITQEventTimerCallback
// (Execute, the sweep), ITQEventLogClient (SetObject/GetObject of the event
// log), ITQEBHomeAdmin.
//
// Pool: three tables of 41 buckets (free, in use, timed out) of TQEBEl
// elements keyed by the object's address at full width, each holding its
// object with a reference; an object is in at most one of them.
//
// Locks, in order: the activation lock, then the running object table's
// entry lock or the pool lock; the pool lock is never held while waiting for
// the activation lock (the pooled object is taken first).  Java calls under
// the pool lock: createEBObject and init (GetEBObject), isTimeout (Execute).
//
// Lifetime: the factory holds the creation reference; the Java home's `pUnk`
// holds one (set last by Constructor); the running object table and the
// repeating timer (through the callback face) hold others.  Shutdown, run
// by the factory's DestroyEBHome, cancels and releases the timer and clears
// the Java home's `pUnk`, so nothing keeps a destroyed home alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/nmi/nmi.h"
#include "tqcontext.h"
#include "tqeb.h"
#include "tqengine.h"
#include "platform/commonrt/tqhash2.h"
#include "tqjava.h"
#include "tqplainmutex.h"
#include "tqjvcom.h"
#include "tqmutex.h"
#include "tqobject.h"
#include "tqthread.h"

struct ITQEventLog;
struct ITQMsgDB;

// An element of the home's pool tables: keyed by the address of its object
// (a std::uintptr_t, full width), holding the object with a reference.
class TQEBEl final : public TQHash2El {
 public:
  // Keys the element by the object's address and takes a reference.
  explicit TQEBEl(ITQEBObject* object);
  // Releases the object.
  ~TQEBEl() override;

  ITQEBObject* object() const { return object_.get(); }
  // The key bytes of an object's element.
  static std::uintptr_t KeyOf(ITQEBObject* object) { return reinterpret_cast<std::uintptr_t>(object); }

 private:
  TQComPtr<ITQEBObject> object_;
};

class TQEBHome final : public TQObjectImpl<TQQI_ALT, ITQEBHome, ITQJavaWrapper, ITQEventTimerCallback,
                                           ITQEventLogClient, ITQEBHomeAdmin> {
 public:
  // Buckets of each pool table.
  static constexpr TQULONG kBuckets = 41;
  // Defaults of the limits when the container defaults give none.
  static constexpr TQULONG kDefaultFreePoolMax = 20;
  static constexpr TQULONG kDefaultPoolMax = 1000000;
  static constexpr TQULONG kDefaultTimerInterval = 10;

  TQEBHome();

  // Builds the home: keeps the Java home and, with references, the context
  // and the identifier; loads "tqeb" and asks for the event log; reads the
  // limits from "IID_ITQEBMetaAdmin"; starts the Java home's transport;
  // fetches the store manager, running object table, meta-data manager and
  // event manager; makes sure the transaction listener exists; reads the
  // deployment descriptor (InitMeta); then makes the stateless identifier
  // (stateless session home) or the repeating timer (every other home).
  // The Java home's `pUnk` is given this home last, on success only.
  // Null arguments 0x80240002; each failing step is logged and returned.
  TQSTATUS Constructor(ITQEBObjectId* homeId, Hcom_zivezevivi_types_COM* javaHome, ITQContext* context);
  // The kind of home from the deployment descriptor (read-only): session
  // flag, and stateful unless the state management type is 1.
  TQSTATUS InitMeta();

  // Cancels and releases the repeating timer (no sweep runs once it
  // returns) and clears the Java home's `pUnk`, releasing its reference.
  void Shutdown();

  // ITQEBHome.
  TQSTATUS GetId(ITQEBObjectId** out) override;
  TQSTATUS InitTransport() override;
  TQSTATUS UninitTransport() override;
  TQSTATUS UninitTransportCB() override;
  TQSTATUS EBObjectUninitTransportCB(ITQEBObject* object) override;
  TQSTATUS EBObjectReinitTransport(ITQEBObject* object) override;
  TQSTATUS GetEBObject(ITQEBObject** out) override;
  TQSTATUS ReleaseEBObject(ITQEBObject* object) override;
  TQSTATUS CreateEBObject(ITQEBObject** out) override;
  TQSTATUS DestroyEBObject(ITQEBObject* object) override;
  TQSTATUS Activate(ITQEBObjectId* id, ITQObject** out) override;
  TQSTATUS GetStatelessEBObjectId(ITQEBObjectId** out) override;
  TQSTATUS CreateStatefulEBObjectId(ITQEBObjectId** out) override;
  TQSTATUS CreateEntityEBObjectId(unsigned char* key, TQULONG length, ITQEBObjectId** out) override;
  TQSTATUS DeactivateEntityBean(ITQEBObject* object) override;
  TQSTATUS GetEntityBean(ITQEBObjectId* id, ITQEBObject** out) override;
  TQSTATUS CreateSessionBean(ITQEBObjectId* id, ITQEBObject** out) override;
  TQSTATUS RegisterEntityBean(ITQEBObject* object) override;
  TQSTATUS RemoveCOM(ITQEBObject* object) override;

  // The Java home (no reference is involved); null out 0x80240002.
  TQSTATUS GetJavaObject(void** out);
  // ITQJavaWrapper: GetJavaObject.
  TQSTATUS GetJavaHandle(void** out) override { return GetJavaObject(out); }
  // ITQEventTimerCallback: the time-out sweep.
  TQSTATUS Execute() override;
  // ITQEventLogClient.
  TQSTATUS SetObject(ITQObject* object) override;
  TQSTATUS GetObject(ITQObject** out) override;

  // ITQEBHomeAdmin.
  TQSTATUS SetEBObjectFreePoolMax(TQULONG value) override;
  TQSTATUS GetEBObjectFreePoolMax(TQULONG* out) override;
  TQSTATUS SetEBObjectPoolMax(TQULONG value) override;
  TQSTATUS GetEBObjectPoolMax(TQULONG* out) override;
  TQSTATUS SetEBImplFreePoolMax(TQULONG value) override;
  TQSTATUS GetEBImplFreePoolMax(TQULONG* out) override;
  TQSTATUS SetEBImplPoolMax(TQULONG value) override;
  TQSTATUS GetEBImplPoolMax(TQULONG* out) override;
  TQSTATUS GetCurrentEBObjectPoolSize(TQULONG* out) override;
  TQSTATUS GetCurrentEBImplPoolSize(TQULONG* out) override;
  TQSTATUS ResetEBObjectPoolAllocErrorCount() override;
  TQSTATUS GetEBObjectPoolAllocErrorCount(TQULONG* out) override;
  TQSTATUS ResetEBImplPoolAllocErrorCount() override;
  TQSTATUS GetEBImplPoolAllocErrorCount(TQULONG* out) override;
  TQSTATUS ResetSystemExceptionCount() override;
  TQSTATUS GetSystemExceptionCount(TQULONG* out) override;
  TQSTATUS ResetApplicationExceptionCount() override;
  TQSTATUS GetApplicationExceptionCount(TQULONG* out) override;
  TQSTATUS SetSessionTimerInterval(TQULONG value) override;
  TQSTATUS GetSessionTimerInterval(TQULONG* out) override;

  // Activation of a session bean (create: the identifier must not be active
  // yet) and of an entity bean.  Out receives the object with a reference.
  TQSTATUS ActivateSession(ITQEBObjectId* id, char create, ITQEBObject** out);
  TQSTATUS ActivateEntity(ITQEBObjectId* id, ITQEBObject** out);

  // Slot 0 of the identifier's instance entry of the running object table.
  // The caller holds the table's entry lock (GetRot()->LockEntries).
  // Register: the table's status.  Unregister: 0 whatever the table answers.
  // Null arguments 0x80240002.
  TQSTATUS RegisterEBObject(ITQEBObjectId* id, ITQEBObject* object);
  TQSTATUS UnregisterEBObject(ITQEBObjectId* id, ITQEBObject* object);

  // The one transaction-association listener of the context
  // ("IID_ITQEBTxnAssocListener"), made and registered by the first caller
  // under a class-wide lock.  Defined with the listener (ebtxnlistener.cpp).
  static TQSTATUS GetTxnListener(ITQContext* context, ITQEventLog* log, ITQMsgDB* db, ITQTxnAssocListener** out);

  // The running object table (not referenced; null before Constructor
  // fetched it).
  ITQEBRot* GetRot() const { return rot_.get(); }
  // A stateless session home: one shared object, no timer, no Java call
  // for the objects' time-out test or RemoveCOM.
  bool IsStatelessSession() const { return session_ != 0 && stateful_ == 0; }
  bool IsSession() const { return session_ != 0; }
  bool IsStateful() const { return stateful_ != 0; }
  // The context (not referenced).
  ITQContext* GetContext() const { return context_.get(); }
  // The class identifier's braced text.
  const std::string& ClassText() const { return class_text_; }

 private:
  // Calls UninitTransport (Java "uninitTransport"), then releases every
  // held interface and deletes the tables with their elements.
  ~TQEBHome() override;

  // An int method of the Java home: the exception status when it raised,
  // else its result.
  TQSTATUS CallJava(const char* name, const char* signature, ...);
  // A Java getter of the administration: *out only without an exception.
  TQSTATUS JavaGetter(const char* name, TQULONG* out);
  // A Java setter or reset: the int is ignored.
  TQSTATUS JavaSetter(const char* name, const char* signature, ...);
  // Logs a "tqeb" message as an error with one text argument.
  void Log(TQULONG msgId, const char* arg);

  // Gives a pooled object back (ReleaseEBObject) and drops the reference.
  void GiveBack(TQComPtr<ITQEBObject> object);
  // Looks the identifier up in slot 0 of the running object table (within
  // the entry lock): the registered object, or null.
  TQSTATUS Lookup(ITQEBObjectId* id, ITQObject** out);
  // AssignId, InitTransport and registration of a pooled object; on a
  // failed InitTransport RevokeId.  Registration failure: the transport is
  // taken down again and the identifier revoked.
  TQSTATUS StartPooled(ITQEBObject* object, ITQEBObjectId* id);
  // StartPooled, then the object handed out through `out`, or given back
  // to the pool when it could not start.
  TQSTATUS StartOrGiveBack(TQComPtr<ITQEBObject> pooled, ITQEBObjectId* id, ITQEBObject** out);
  // Moves an in-use object to the timed-out table: true when it was in use.
  bool MoveToTimedOut(ITQEBObject* object);

  TQComPtr<ITQContext> context_;
  TQComPtr<ITQEventLog> log_ TQ_GUARDED_BY(log_lock_);
  TQMutex log_lock_;
  TQComPtr<ITQMsgDB> db_;                                       // "tqeb"
  std::string class_text_;                                      // braced text of the class identifier
  tqmutex pool_lock_;                                           // tables and counters
  tqmutex activation_lock_;                                     // activations of this home
  TQHash2Table free_ TQ_GUARDED_BY(pool_lock_){kBuckets};       // idle objects
  TQHash2Table in_use_ TQ_GUARDED_BY(pool_lock_){kBuckets};     // objects handed out
  TQHash2Table timed_out_ TQ_GUARDED_BY(pool_lock_){kBuckets};  // objects whose transport is going down
  Hcom_zivezevivi_types_COM* java_home_ = nullptr;              // plain Java handle
  TQComPtr<ITQEBObjectId> home_id_;                             // type HOME
  GUID guid_{};                                                 // the class identifier
  char session_ = 0;
  char stateful_ = 0;
  TQComPtr<ITQEBRot> rot_;
  TQComPtr<ITQEBObjectId> stateless_id_;    // stateless session homes
  TQComPtr<ITQEBObject> stateless_object_;  // stateless session homes
  TQComPtr<ITQEBStoreMgr> store_mgr_;
  TQComPtr<ITQEBMetaMgr> meta_mgr_;
  TQComPtr<ITQEventMgr> event_mgr_;
  TQComPtr<ITQEvent> timer_ TQ_GUARDED_BY(timer_lock_);
  std::atomic<TQULONG> free_pool_max_{kDefaultFreePoolMax};
  std::atomic<TQULONG> pool_max_{kDefaultPoolMax};
  std::atomic<TQULONG> alloc_errors_{0};
  std::atomic<TQULONG> timer_interval_{kDefaultTimerInterval};
  // Held for a whole sweep; Shutdown takes it to stop further sweeps.
  TQMutex timer_lock_;
  bool timer_cancelled_ TQ_GUARDED_BY(timer_lock_) = false;
  bool in_java_home_ = false;  // the Java home's `pUnk` holds this home
};
