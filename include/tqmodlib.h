// The entry layer of a module library.
//
// Every module library serves its class identifiers through one class
// factory per class and exports the same entry points (DllGetClassObject,
// TQDllGetClassFactory, DllCanUnloadNow, TQDllCanUnload, TQDllLockInc,
// TQDllLockDec).  The entry points and the library lock counter come from the
// tq_module() CMake helper; the library itself only lists its classes:
//
//   using TQContextCF = TQClassFactory<TQContextModule>;
//   TQ_MODULE_CLASSES(
//       TQ_MODULE_CLASS(CLSID_TQModuleContext_Basic, TQContextCF))
//
// A library whose entry points answer with statuses of their own lists its
// classes with TQ_MODULE_CLASSES_WITH(statuses, ...) and gives its factories
// the same statuses (TQClassFactory<Object, statuses>).
//
// Module objects that keep the library loaded (module objects, contexts,
// binders) call TQModuleLockInc() in their constructor and
// TQModuleLockDec() in their destructor.
#pragma once

#include <new>
#include <utility>

#include "tqobject.h"

// One entry of a library's class table: the class identifier and a function
// that builds that class's factory (count 1), or null when out of memory.
struct TQModuleClassEntry {
  const GUID* clsid;
  IClassFactory* (*make_factory)();
};

// The entry statuses that differ between libraries: for a class identifier
// the library does not serve, for a factory asked to aggregate, for a null
// out-pointer of the entry points, for the factories' own QueryInterface,
// and for a CreateInstance whose object could not be made.  With
// `query_status` set, CreateInstance returns the status of the object's
// QueryInterface as it is; otherwise `query_failure` for any failure (the
// standard is 0x80240011).
// With `entry_query_status` set, the entry points likewise return the status
// of the factory's QueryInterface; otherwise they return `factory_failure`
// for a served class whose factory could not be made or queried.
struct TQModuleEntryStatus {
  TQSTATUS unknown_class;
  TQSTATUS outer;
  TQSTATUS null_out = TQ_E_POINTER;
  TQQIStatus factory_qi = TQQI_STANDARD;
  TQSTATUS no_memory = TQ_E_NOCLASS;
  bool query_status = false;
  bool entry_query_status = false;
  TQSTATUS factory_failure = TQ_E_NOCLASS;
  TQSTATUS query_failure = TQ_E_NOCLASS;
};
inline constexpr TQModuleEntryStatus TQENTRY_STANDARD{TQ_E_NOCLASS,
                                                      TQ_E_NOAGGREGATION};  // 0x80240011 / 0x80240016
// The statuses of the factories that make service contexts for requests:
// 0x80240002 for a null out, 0x80240016 for an outer object, 0x80240008 when
// no context could be made or it lacks the interface asked for.
inline constexpr TQModuleEntryStatus TQENTRY_SERVICE_CONTEXT{.unknown_class = TQ_E_NOCLASS,
                                                             .outer = TQ_E_NOAGGREGATION,
                                                             .null_out = TQ_E_INVALIDARG,
                                                             .factory_qi = TQQI_ARG,
                                                             .no_memory = TQ_E_OUTOFMEMORY,
                                                             .query_failure = TQ_E_OUTOFMEMORY};

// Defined by each module library through TQ_MODULE_CLASSES; ends with a null
// class identifier.  Hidden: every library has its own table and counter.
TQ_HIDDEN extern const TQModuleClassEntry tq_module_classes[];
// The library's entry statuses, defined by the same macro.
TQ_HIDDEN extern const TQModuleEntryStatus tq_module_entry_status;

// The library's own lock counter (never binds to another library's copy).
TQ_HIDDEN TQULONG TQModuleLockInc();
TQ_HIDDEN TQULONG TQModuleLockDec();
TQ_HIDDEN TQULONG TQModuleLockCount();
TQ_HIDDEN TQSTATUS TQModuleGetClassFactory(const GUID& clsid, const GUID& iid, void** out);

// Exported entry points.
TQ_EXTERN_C TQ_EXPORT TQSTATUS DllGetClassObject(const GUID& clsid, const GUID& iid, void** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQDllGetClassFactory(const GUID& clsid, const GUID& iid, void** out);
TQ_EXTERN_C TQ_EXPORT TQULONG DllCanUnloadNow();
TQ_EXTERN_C TQ_EXPORT TQULONG TQDllCanUnload();
TQ_EXTERN_C TQ_EXPORT TQULONG TQDllLockInc();
TQ_EXTERN_C TQ_EXPORT TQULONG TQDllLockDec();

// The maker of a class factory that no other is given: a new Object, default
// constructed with count 1, or null when out of memory.
template <class Object>
inline Object* TQMakeNew() {
  return new (std::nothrow) Object();
}

// What a class factory does with its library's lock count.
// TQFactoryLocksLibrary (the module classes): the factory counts itself in
// while it lives and LockServer counts up and down.  TQFactoryLocksNothing
// (a factory that no module library serves, or one whose objects keep the
// library themselves): neither, LockServer only answers 0.
struct TQFactoryLocksLibrary {
  static void Hold(bool on) {
    if (on) {
      TQModuleLockInc();
    } else {
      TQModuleLockDec();
    }
  }
  static void Server(char lock) { Hold(lock != 0); }
};
struct TQFactoryLocksNothing {
  static void Hold(bool) {}
  static void Server(char) {}
};

namespace tq_detail {

// The CreateInstance of every class factory: `make()` builds one object
// with count 1 (null when it cannot).  *out is cleared before any other
// check; the statuses are St's.
template <class Object, TQModuleEntryStatus St, class Make>
inline TQSTATUS FactoryCreate(IUnknown* outer, const GUID& iid, void** out, Make&& make) {
  if (out == nullptr) return St.null_out;
  *out = nullptr;
  if (outer != nullptr) return St.outer;
  TQComPtr<Object> obj(make());
  if (!obj) return St.no_memory;
  TQSTATUS st = obj->QueryInterface(iid, out);
  obj.reset();
  if (st != TQ_S_OK) {
    *out = nullptr;
    return St.query_status ? st : St.query_failure;
  }
  return TQ_S_OK;
}

}  // namespace tq_detail

// The class factory of every module class.  `Maker` builds one object with
// count 1 (null when it cannot); Object implements IUnknown.
template <class Object, TQModuleEntryStatus St = TQENTRY_STANDARD, Object* (*Maker)() = &TQMakeNew<Object>,
          class Lock = TQFactoryLocksLibrary>
class TQClassFactory : public TQObjectImpl<St.factory_qi, ITQObjectFactory> {
 public:
  TQClassFactory() { Lock::Hold(true); }
  ~TQClassFactory() override { Lock::Hold(false); }

  static IClassFactory* Make() { return new (std::nothrow) TQClassFactory(); }

  TQSTATUS CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    return tq_detail::FactoryCreate<Object, St>(outer, iid, out, Maker);
  }

  TQSTATUS LockServer(char lock) override {
    Lock::Server(lock);
    return TQ_S_OK;
  }
};

// The class factory of a class whose objects need something the factory
// keeps (the module that made it, a finalizer).  The factory holds a Maker,
// built from the factory's constructor arguments; maker() builds one object
// with count 1 (null when it cannot).  Statuses and lock count as for
// TQClassFactory.
template <class Object, class Maker, TQModuleEntryStatus St = TQENTRY_STANDARD, class Lock = TQFactoryLocksLibrary>
class TQMakerClassFactory : public TQObjectImpl<St.factory_qi, ITQObjectFactory> {
 public:
  template <class... A>
  explicit TQMakerClassFactory(A&&... args) : maker_(std::forward<A>(args)...) {}

  TQSTATUS CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    return tq_detail::FactoryCreate<Object, St>(outer, iid, out, maker_);
  }

  TQSTATUS LockServer(char lock) override {
    Lock::Server(lock);
    return TQ_S_OK;
  }

 private:
  // Counts the factory in first and out last, so the maker's state goes
  // while the library is still held.
  struct Hold {
    Hold() { Lock::Hold(true); }
    ~Hold() { Lock::Hold(false); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  };
  Hold hold_;
  Maker maker_;
};

// The maker such a factory usually keeps: a reference on one object (null
// allowed), handed to each new Object's constructor as a borrowed pointer.
template <class Object, class Held>
class TQMakeWith {
 public:
  explicit TQMakeWith(Held* held) : held_(TQComPtr<Held>::share(held)) {}
  Object* operator()() const { return new (std::nothrow) Object(held_.get()); }

 private:
  TQComPtr<Held> held_;
};

// The body of a library's exported creator (TQModuleContextBasic and the
// like): builds a module object into *out with its construction reference;
// 0x80240002 for a null out, 0x80240008 when memory runs out (*out null).
template <class Object, class Out>
inline TQSTATUS TQCreateModuleObject(Out** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  Object* obj = new (std::nothrow) Object();
  if (obj == nullptr) {
    *out = nullptr;
    return TQ_E_OUTOFMEMORY;
  }
  *out = obj->AsObject();
  return TQ_S_OK;
}

#define TQ_MODULE_CLASS(clsid, Factory) {&(clsid), &Factory::Make},
#define TQ_MODULE_CLASSES(...) TQ_MODULE_CLASSES_WITH(TQENTRY_STANDARD, __VA_ARGS__)
#define TQ_MODULE_CLASSES_WITH(statuses, ...)                  \
  const TQModuleEntryStatus tq_module_entry_status = statuses; \
  const TQModuleClassEntry tq_module_classes[] = {__VA_ARGS__{nullptr, nullptr}};
