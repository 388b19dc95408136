// The context: the registry of named objects through which the modules of a
// process find one another, the context module that creates contexts, the
// client holders through which a module is handed a service, and the core
// library's context access functions.
#pragma once

#include <pthread.h>

#include "tqmutex.h"
#include "tqobject.h"

struct ITQEventLog;
struct ITQLock;

// A context.  Names are plain, case-sensitive strings; by convention a service
// registers under "IID_" followed by the interface it is fetched for.  The
// unnamed arguments are ignored (callers pass 0).
struct TQ_EXPORT ITQContext : ITQObject {
  TQ_INTERFACE_ID(ITQContext, ITQObject)
  // Registers, replaces or (with a null object) removes the object under
  // `name`.  A non-zero timeout makes the record expire that many seconds
  // after it was last set or fetched.
  virtual TQSTATUS SetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject* object, ITQObject*,
                             ITQObject*, TQULONG timeout) = 0;
  // Hands out the object registered under `name` with a reference.
  virtual TQSTATUS GetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject** out, ITQObject*) = 0;

 protected:
  ~ITQContext() = default;
};

// The context module: creates contexts.
struct TQ_EXPORT ITQModuleContext : ITQModule {
  TQ_INTERFACE_ID(ITQModuleContext, ITQModule)
  virtual TQSTATUS SetNameSpace(const char* name) = 0;
  virtual TQSTATUS GetNameSpace(char** name, TQULONG* length) = 0;
  virtual TQSTATUS CreateContext(ITQObject** out) = 0;

 protected:
  ~ITQModuleContext() = default;
};

// A holder through which a module is handed one service object.
struct TQ_EXPORT ITQObjectClient : ITQObject {
  TQ_INTERFACE_ID(ITQObjectClient, ITQObject)
  virtual TQSTATUS SetObject(ITQObject* object) = 0;
  virtual TQSTATUS GetObject(ITQObject** out) = 0;

 protected:
  ~ITQObjectClient() = default;
};

#define TQ_CLIENT_INTERFACE(Name)           \
  struct TQ_EXPORT Name : ITQObjectClient { \
    TQ_INTERFACE_ID(Name, ITQObjectClient)  \
                                            \
   protected:                               \
    ~Name() = default;                      \
  };
TQ_CLIENT_INTERFACE(ITQEventLogClient)      // service ITQEventLog, "IID_ITQEventLog"
TQ_CLIENT_INTERFACE(ITQEventMgrClient)      // service ITQEventMgr, "IID_ITQEventMgr"
TQ_CLIENT_INTERFACE(ITQModuleThreadClient)  // service ITQModuleThread, "IID_ITQModuleThread"
TQ_CLIENT_INTERFACE(ITQMallocClient)        // service ITQMalloc, set by its owner's user
TQ_CLIENT_INTERFACE(ITQBinderClient)        // service ITQBinder, set by the binder
#undef TQ_CLIENT_INTERFACE

// ---------------------------------------------------------------------------
// Service slots and client holders, the pattern every module follows.
//
//   class MyModule : public TQObjectImpl<...> {
//     TQServiceSlot<ITQEventLog> log_;
//     TQClientHolder<MyModule, ITQEventLogClient> elc_{this, &MyModule::SetEventLog,
//                                                      &MyModule::GetEventLog, TQ_E_INVALIDARG};
//     TQSTATUS SetEventLog(ITQObject* o) { return log_.Set(o); }
//     TQSTATUS GetEventLog(ITQObject** out) { return log_.Get(out, TQ_E_INVALIDARG); }
//     TQSTATUS QueryExtra(const GUID& iid, void** out) override { return elc_.Answer(iid, out); }
//   };

// One held service interface, swapped under a plain mutex.
template <class Service>
class TQServiceSlot {
 public:
  TQServiceSlot() { pthread_mutex_init(&lock_, nullptr); }
  ~TQServiceSlot() {
    TQComPtr<Service>(Swap(nullptr)).reset();
    pthread_mutex_destroy(&lock_);
  }
  TQServiceSlot(const TQServiceSlot&) = delete;
  TQServiceSlot& operator=(const TQServiceSlot&) = delete;

  // Keeps exactly the reference of a successful query for the service
  // interface and releases the object it replaces; a failed query changes
  // nothing and is returned; a null object clears the slot.
  TQSTATUS Set(ITQObject* object) {
    TQComPtr<Service> svc;
    if (object != nullptr) {
      TQSTATUS st = TQAs(object, svc);
      if (st != TQ_S_OK) return st;
    }
    // The replaced service is released outside the lock.
    TQComPtr<Service> old(Swap(svc.detach()));
    return TQ_S_OK;
  }
  // Hands the service out with a reference (null when unset).  The slot is
  // a raw pointer swapped under its lock, so its references are taken here
  // by hand.
  TQSTATUS Get(ITQObject** out, TQSTATUS nullOut) {
    if (out == nullptr) return nullOut;
    pthread_mutex_lock(&lock_);
    Service* s = held_;
    if (s != nullptr) s->AddRef();
    pthread_mutex_unlock(&lock_);
    *out = s;
    return TQ_S_OK;
  }
  // The held service with a reference for the caller, or null.
  Service* Acquire() {
    pthread_mutex_lock(&lock_);
    Service* s = held_;
    if (s != nullptr) s->AddRef();
    pthread_mutex_unlock(&lock_);
    return s;
  }

 private:
  Service* Swap(Service* value) {
    return static_cast<Service*>(TQSYNC_SET(reinterpret_cast<void**>(&held_), value, &lock_));
  }
  Service* held_ = nullptr;
  pthread_mutex_t lock_;
};

// A client holder (…ELC, …EMC, …TC, …MC, …BC): answers its client interface
// for an owner, forwards counting to the owner and calls the owner's setter
// and getter.  It lives exactly as long as its owner, which embeds it (or
// deletes it in its destructor) and detaches it first.
template <class Owner, class Client>
class TQClientHolder final : public Client {
 public:
  using Setter = TQSTATUS (Owner::*)(ITQObject*);
  using Getter = TQSTATUS (Owner::*)(ITQObject**);

  // `nullOut` is the owner class's null-pointer status.
  TQClientHolder(Owner* owner, Setter set, Getter get, TQSTATUS nullOut)
      : owner_(owner), set_(set), get_(get), null_out_(nullOut) {}
  TQClientHolder(const TQClientHolder&) = delete;
  TQClientHolder& operator=(const TQClientHolder&) = delete;
  ~TQClientHolder() { owner_ = nullptr; }

  void Detach() { owner_ = nullptr; }
  Owner* GetOwner() const { return owner_; }

  // For the owner's QueryInterface: this holder with a reference when `iid`
  // is its client interface (or a parent of it other than IUnknown/ITQObject).
  TQSTATUS Answer(const GUID& iid, void** out) {
    if (out == nullptr) return null_out_;
    // The holder's AddRef is the owner's.
    if (iid == Client::tq_iid() || iid == IID_ITQObjectClient) return TQAnswer<Client>(this, out);
    return TQ_E_NOINTERFACE;
  }

  TQSTATUS QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return null_out_;
    *out = nullptr;
    if (owner_ == nullptr) return TQ_E_FAIL;
    return owner_->QueryInterface(iid, out);
  }
  // Part of the owner's object: its counting is the owner's.
  TQULONG AddRef() override { return owner_ != nullptr ? owner_->AddRef() : 0; }
  TQULONG Release() override { return owner_ != nullptr ? owner_->Release() : 0; }

  TQSTATUS SetObject(ITQObject* object) override {
    if (owner_ == nullptr) return TQ_E_FAIL;
    return (owner_->*set_)(object);
  }
  TQSTATUS GetObject(ITQObject** out) override {
    if (out == nullptr) return null_out_;
    *out = nullptr;
    if (owner_ == nullptr) return TQ_E_FAIL;
    return (owner_->*get_)(out);
  }

 private:
  Owner* owner_;
  Setter set_;
  Getter get_;
  TQSTATUS null_out_;
};

// ---------------------------------------------------------------------------
// Context access (libcorebase).

// `obj` queried for ITQContext (the caller owns the reference), or null.
TQ_EXTERN_C TQ_EXPORT ITQContext* TQGetContext(ITQObject* obj);

// Fetches the object registered under `name` in the context `obj` answers,
// and queries it for `iid` into `out`.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetObject(ITQObject* obj, const char* name, const GUID& iid, void** out);

// Hands the service registered under `name` to the client holder that
// `client` answers for `clientIID`.  0x80240011 while the service is not
// registered yet: the module asks again later.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQUseContext(ITQObject* client, ITQContext* context, const char* name,
                                            const GUID& clientIID);

// Typed form of TQContextGetObject.
template <class I>
inline TQSTATUS TQContextGet(ITQObject* obj, const char* name, I** out) {
  return TQContextGetObject(obj, name, I::tq_iid(), reinterpret_cast<void**>(out));
}

// Where the main engine and this engine listen; set once by the context
// bootstrap.  Hosts are IPv4 addresses in network order.
TQ_EXTERN_C TQ_EXPORT TQULONG TQGetMainEngineHost(void);
TQ_EXTERN_C TQ_EXPORT TQULONG TQGetMainEnginePort(void);
TQ_EXTERN_C TQ_EXPORT TQUSHORT TQGetMainEngineNumber(void);
TQ_EXTERN_C TQ_EXPORT TQULONG TQGetThisEngineHost(void);
TQ_EXTERN_C TQ_EXPORT TQULONG TQGetThisEnginePort(void);
TQ_EXTERN_C TQ_EXPORT TQUSHORT TQGetThisEngineNumber(void);

// Sets the process-wide engine values (the context bootstrap only).
TQ_EXTERN_C TQ_EXPORT void TQSetEngineValues(TQUSHORT mainNumber, TQULONG mainHost, TQULONG mainPort,
                                             TQUSHORT thisNumber, TQULONG thisHost, TQULONG thisPort);

// The core library's start-up: reads the stream flush sizes from the store
// ("StrmFlushSzMin", "StrmFlushSzMax" under the CONN key) and holds `log` as
// the event log to which the core library reports its own failures.
TQ_EXTERN_C TQ_EXPORT void InitTQUtil(ITQContext* context, ITQEventLog* log);

// The stream buffers' flush sizes (4096 and 8192 until InitTQUtil reads others).
TQ_EXTERN_C TQ_EXPORT TQULONG TQGetStrmFlushSzMin(void);
TQ_EXTERN_C TQ_EXPORT TQULONG TQGetStrmFlushSzMax(void);

// The event log the core library reports to, with a reference (null when
// none was given to InitTQUtil).
TQ_EXTERN_C TQ_EXPORT ITQEventLog* TQGetUtilEventLog(void);
