// libjvbinder: binders that send classes registered for Java to a Java
// binder object and all others to a native delegate binder, the native face
// of a component bound in Java, and the natives of com.zivezevivi.bind.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "jvbinder_natives.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqjvbinder.h"
#include "tqjvframe.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "tqvallist.h"

using HCOM = Hcom_zivezevivi_types_COM;

namespace {

// Joins two directions of calls between native code and Java. InitCore puts a native binder behind
// a Java binder object; its Bind asks either the native delegate or the Java object, and a
// component bound in Java comes back wrapped in a TQExecJ. Execute on that wrapper dresses the
// native lists and the request as Java objects and calls the component. The natives at the end go
// the other way, taking a native interface from the Java receiver and forwarding to it. A Java
// exception is turned into a status right after the call that may raise it, before the result is
// used.
constexpr TQULONG kJavaClassCode1 = 1000;
constexpr TQULONG kJavaClassCode2 = 1100;
constexpr TQULONG kAgentCategory = 0x1000003;
// The key that TQExecJ::Execute takes out of the input list before a Java component sees it.
constexpr const char* kServletTag = "IS_SERVLET_REQUEST";

// The fourth field of a Java binder object, or null for an object of
// another class.
Hjava_lang_Object* BinderFourthField(Hjava_lang_Object* binder) {
  if (binder == nullptr || binder->obj == nullptr) return nullptr;
  // The object pointer carries no C++ type, so the class is checked before the cast below. The
  // cast treats a BinderServlet as a BinderJ, which requires both classes to begin with the same
  // fields.
  if (!nmi::IsInstanceOf(binder, kJavaBinderJClass) && !nmi::IsInstanceOf(binder, kJavaBinderServletClass)) {
    return nullptr;
  }
  return static_cast<Classcom_zivezevivi_bind_BinderJ*>(binder->obj)->fourth;
}

// Hands p (one reference, which passes to the Java object) to a new handle
// object: COMClear, then COMSet with a handle of p.  When COMSet raises, the
// handle is dropped, p released and false returned.
bool HandOver(execenv* ee, Hjava_lang_Object* object, IUnknown* p) {
  // From here on an early return releases p. Only the detach at the end leaves the reference with
  // the Java object.
  TQComPtr<IUnknown> held(p);
  (void)execute_java_dynamic_method(ee, object, "COMClear", "()I");
  (void)TQJavaExceptionToRC();
  const std::int32_t handle = nmi::HandleNew(p, nmi::HandleKind::Interface);
  (void)execute_java_dynamic_method(ee, object, "COMSet", "(I)I", handle);
  // An exception from COMClear is ignored; the outcome rests on COMSet and on having a handle at
  // all. A zero handle is still passed to COMSet but counts as a failure here.
  if (TQJavaExceptionToRC() != TQ_S_OK || handle == 0) {
    nmi::HandleDrop(handle, nmi::HandleKind::Interface);
    return false;
  }
  (void)held.detach();  // the Java object's now
  return true;
}

// ---- TQExecJ ------------------------------------------------------------------

class TQExecJ final : public TQObjectImpl<TQQI_STANDARD, ITQExec> {
 public:
  TQExecJ(const GUID& clsid, TQULONG version, Hjava_lang_Object* component, Hjava_lang_Object* second)
      : clsid_(clsid), version_(version), component_(component), second_(second) {}
  ~TQExecJ() override {
    component_ = nullptr;
    second_ = nullptr;
    clsid_ = GUID{};
  }

  TQSTATUS Execute(TQULONG command, ITQObject* in, ITQObject* out, ITQObject*, TQULONG value1, TQULONG, TQULONG,
                   ITQObject* context, ITQObject* request) override;

 private:
  GUID clsid_;
  [[maybe_unused]] TQULONG version_;  // the version the class was bound for
  // The receiver of the execute call. second_ is the fourth field of the Java binder and may be
  // null, in which case Java gets a null argument.
  Hjava_lang_Object* component_;
  Hjava_lang_Object* second_;
};

TQSTATUS TQExecJ::Execute(TQULONG command, ITQObject* in, ITQObject* out, ITQObject*, TQULONG value1, TQULONG,
                          TQULONG, ITQObject* context, ITQObject* request) {
  // context is required but goes no further than this test: Java receives second_ in its position.
  // request is optional.
  if (in == nullptr || out == nullptr || context == nullptr || component_ == nullptr) return TQ_E_NOCLASS;
  TQComPtr<ITQValList> inList;
  TQSTATUS st = TQAs(in, inList);
  if (st != TQ_S_OK) return st;
  (void)TQRemoveServletTag(inList.get());
  // inList is another interface of the caller's own object, not a copy, so the servlet tag is now
  // gone from the caller's list too. The status of the removal is ignored, and a list without the
  // tag is as good.
  TQComPtr<ITQValList> outList;
  st = TQAs(out, outList);
  if (st != TQ_S_OK) return st;
  execenv* ee = EE();
  Hjava_lang_Object* javaIn = TQJavaConstructor(kJavaValListClass);
  Hjava_lang_Object* javaOut = TQJavaConstructor(kJavaValListClass);
  if (javaIn == nullptr || javaIn->obj == nullptr || javaOut == nullptr || javaOut->obj == nullptr)
    return TQ_E_NOCLASS;
  // Each list's reference passes to the Java handle table.
  if (!HandOver(ee, javaIn, inList.detach())) return TQ_E_FAIL;
  // If this fails, the input list already belongs to javaIn and the output list has been released
  // inside HandOver, so nothing is left to undo here.
  if (!HandOver(ee, javaOut, outList.detach())) return TQ_E_FAIL;
  Hjava_lang_Object* javaRequest = nullptr;
  if (request != nullptr) {
    javaRequest = TQJavaConstructor(kJavaRequestClass);
    if (javaRequest != nullptr && javaRequest->obj != nullptr) {
      // The lists came with references of their own from TQAs, but request is only borrowed from
      // the caller, hence the extra one. A request that cannot be wrapped becomes null and the
      // component still runs, whereas a list that cannot be wrapped ends the call.
      request->AddRef();  // the one HandOver passes to the Java request
      if (!HandOver(ee, javaRequest, request)) javaRequest = nullptr;
    } else {
      javaRequest = nullptr;
    }
  }
  // The arguments keep the native order. The unnamed parameters of Execute are not forwarded: Java
  // sees null for the fourth and zeros for the two after value1.
  const std::intptr_t r = execute_java_dynamic_method(
      ee, component_, "execute", kJavaExecuteSig, static_cast<std::int32_t>(command), javaIn, javaOut,
      static_cast<Hjava_lang_Object*>(nullptr), static_cast<std::int32_t>(value1), std::int32_t{0},
      std::int32_t{0}, second_, javaRequest);
  // After an exception r has no meaning, so this test comes before r is read.
  if (TQJavaExceptionToRC() != TQ_S_OK) return TQ_E_FAIL;
  // The call returns a pointer-sized word, of which the status is the low 32 bits. With 64-bit
  // pointers, 4294967295 (0xFFFFFFFF) becomes -1 by the inner cast.
  return static_cast<TQSTATUS>(static_cast<std::int32_t>(r));
}

// ---- TQBinderJ and TQBinderServlet --------------------------------------------

class TQBinderJ : public tqjv::DelegatingBinder {
 public:
  explicit TQBinderJ(Hjava_lang_Object* javaBinder) : java_(javaBinder) {}
  ~TQBinderJ() override {
    // jbc_ calls back into this binder through the pointer it was built with, so that link is cut
    // first, while the binder is still whole.
    jbc_.Detach();
    java_ = nullptr;
  }

  TQSTATUS Bind(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject* outer, ITQObject** out) override {
    if (out == nullptr) return TQ_E_POINTER;
    *out = nullptr;
    // The reference is kept until Bind returns, so the class test, the bind and the logging all
    // use one delegate, even if SetBinder installs another meanwhile. Without a delegate not even
    // a Java class can be bound, because the data that mark it as one are read there.
    tqjv::Ref<ITQBinder> d(delegate_.Acquire());
    if (!d) return TQ_E_NOCLASS;
    if (java_ == nullptr || !IsJavaClass(d.get(), clsid, version, outer)) {
      return d->Bind(clsid, version, flags, outer, out);
    }
    return BindJava(d.get(), clsid, version, out);
  }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (iid == IID_ITQBinderClient) return jbc_.Answer(iid, out);
    // Blocks read through BindData come from the delegate's allocator, so
    // TQMallocFree on this binder frees them there.
    if (iid == IID_ITQMallocClient) {
      tqjv::Ref<ITQBinder> d(delegate_.Acquire());
      // The answer depends on the delegate of the moment: without one, or with one that lacks the
      // interface, the query fails.
      return d ? TQAs(d.get(), iid, out) : TQ_E_NOINTERFACE;
    }
    return TQ_E_NOINTERFACE;
  }

  // The class is a Java class when its values 1000 and 1100 are both set,
  // non-empty and do not begin with ';'.
  static bool IsJavaClass(ITQBinder* d, const GUID& clsid, TQULONG version, ITQObject* outer) {
    // The second value is read only when the first passes. A class with "a" under 1000 and ";b"
    // under 1100 fails the second test and goes to the delegate.
    return BindDataSet(d, clsid, version, kJavaClassCode1, outer) &&
           BindDataSet(d, clsid, version, kJavaClassCode2, outer);
  }

  // Asks the Java binder for the class; on failure the warning is logged
  // through the delegate's event log and the delegate is not asked.
  TQSTATUS BindJava(ITQBinder* d, const GUID& clsid, TQULONG version, ITQObject** out) {
    execenv* ee = EE();
    Hjava_lang_Object* component = nullptr;
    // Java is asked with the fixed version TQBIND_VERSION_1_0, zero flags and no outer object; the
    // caller's version is only stored in the TQExecJ. A GUID that cannot be made, an exception, a
    // null result and a failed allocation all end in the same warning and TQ_E_NOCLASS, with *out
    // still null from Bind.
    if (Hcom_zivezevivi_types_GUID* g = TQMakeJavaGUID(&clsid)) {
      const std::intptr_t r = execute_java_dynamic_method(
          ee, java_, "bind", kJavaBindSig, g, static_cast<std::int32_t>(TQBIND_VERSION_1_0), std::int32_t{0},
          static_cast<Hjava_lang_Object*>(nullptr));
      if (TQJavaExceptionToRC() == TQ_S_OK) component = reinterpret_cast<Hjava_lang_Object*>(r);
    }
    if (component != nullptr) {
      if (auto* e = new (std::nothrow) TQExecJ(clsid, version, component, BinderFourthField(java_))) {
        *out = e->AsObject();
        return TQ_S_OK;
      }
    }
    LogBindFailure(d, clsid);
    return TQ_E_NOCLASS;
  }

  static void LogBindFailure(ITQBinder* d, const GUID& clsid) {
    // Logging is best effort: the path runs from the delegate to its event log client, then to the
    // object set there and its log interface, and a gap anywhere ends it silently. The caller
    // returns TQ_E_NOCLASS either way.
    tqjv::Ref<ITQEventLogClient> client;
    if (TQAs(d, client) != TQ_S_OK || !client) {
      return;
    }
    tqjv::Ref<ITQObject> object;
    if (client->GetObject(object.put()) != TQ_S_OK || !object) return;
    tqjv::Ref<ITQEventLog> log;
    if (TQAs(object.get(), log) != TQ_S_OK || !log) return;
    char text[64];
    if (TQGUIDToString(clsid, text, sizeof text) != TQ_S_OK) return;
    const std::string line = std::string("Could not bind to Agent ") + text;
    (void)log->WriteLog(TQEVENT_WARNING, kAgentCategory, line.c_str());
  }

  // The binder client (TQBinderJBC): sets and gets the delegate.
  TQClientHolder<TQBinderJ, ITQBinderClient> jbc_{this, &TQBinderJ::SetBinder, &TQBinderJ::GetBinder,
                                                  TQ_E_POINTER};
  // The Java object whose first field holds this binder. The binder points back to it without
  // taking a reference.
  Hjava_lang_Object* java_;
};

// Asks the Java binder first, for every class.
class TQBinderServlet final : public TQBinderJ {
 public:
  using TQBinderJ::TQBinderJ;
  ~TQBinderServlet() override = default;

  TQSTATUS Bind(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject* outer, ITQObject** out) override {
    if (out == nullptr) return TQ_E_POINTER;
    *out = nullptr;
    tqjv::Ref<ITQBinder> d(delegate_.Acquire());
    if (!d) return TQ_E_NOCLASS;
    // There is no IsJavaClass test here. The delegate serves as a fallback only when there is no
    // Java object; when Java fails to bind the class, it is used just for the warning.
    if (java_ == nullptr) return d->Bind(clsid, version, flags, outer, out);
    return BindJava(d.get(), clsid, version, out);
  }
};

// Makes the test and the store in InitCore one step, so two threads initializing the same Java
// object cannot both create a binder. Both binder types share it.
TQMutex initLock;

// initCoreInt: a new binder of type B over the Java object, stored in its
// first field unless that already holds one.
template <class B>
void InitCore(Hjava_lang_Object* self, HCOM* delegate) {
  if (self == nullptr || self->obj == nullptr) return;
  auto* fields = static_cast<Classcom_zivezevivi_bind_BinderJ*>(self->obj);
  TQLockGuard g(initLock);
  // A repeated call changes nothing, and its delegate argument is ignored too.
  if (nmi::SlotGet(&fields->pUnk) != nullptr) return;
  auto* binder = new (std::nothrow) B(self);
  if (binder == nullptr) return;
  tqjv::Ref<ITQObject> d = tqjv::Take<ITQObject>(delegate);
  // The delegate is set before the binder is stored, so whoever finds it in the field can use it
  // at once. With a null delegate, Bind gives TQ_E_NOCLASS until one is set through the binder
  // client.
  if (d) (void)binder->SetBinder(d.get());
  (void)nmi::SlotSet(&fields->pUnk, static_cast<IUnknown*>(binder->AsObject()));
}

// An interface output that becomes a new COM wrapper only on status 0.
template <class I, class Op>
HCOM* WrapOnSuccess(HCOM* self, Op&& op) {
  tqjv::Ref<I> p = tqjv::Take<I>(self);
  if (!p) return nullptr;
  tqjv::Ref<ITQObject> out;
  // Java cannot tell the causes apart: a receiver without the interface, a failing status and a
  // success without an object all give null.
  if (static_cast<TQSTATUS>(op(p.get(), out.put())) != TQ_S_OK || !out) return nullptr;
  return TQJavaConstructorCOM(kTQJavaCOMClass, out.get());
}

// The client natives: the receiver's client interface C.
template <class C>
std::int32_t SetClientObject(HCOM* self, HCOM* object) {
  return tqjv::Status<C>(self, [&](C* c) {
    tqjv::Ref<ITQObject> o = tqjv::Take<ITQObject>(object);
    // A null Java object is passed on as a null pointer, not skipped as a null context is in
    // initnative.
    return c->SetObject(o.get());
  });
}

template <class C>
HCOM* GetClientObject(HCOM* self) {
  return WrapOnSuccess<C>(self, [](C* c, ITQObject** o) { return c->GetObject(o); });
}

struct BindDataOuts {
  // Kept because the block must be freed through the binder that supplied it. The pointer is
  // borrowed, so this struct must not outlive the caller's reference to the binder.
  ITQBinder* binder = nullptr;
  unsigned char* data = nullptr;
  TQULONG length = 0;
  ~BindDataOuts() {
    if (binder != nullptr && data != nullptr) TQMallocFree(binder, data);
  }
};

// Has no destructor, unlike BindDataOuts, because this memory is not the caller's to free.
struct ClassSpaceOuts {
  unsigned char* data = nullptr;
  TQULONG length = 0;
};

}  // namespace

TQSTATUS TQRemoveServletTag(ITQValList* list) {
  if (list == nullptr) return TQ_E_POINTER;
  return list->RemoveVal(kServletTag);
}

// ---- Natives --------------------------------------------------------------------

TQJV_NATIVE(void)
com_zivezevivi_bind_BinderJ_initCoreInt(Hcom_zivezevivi_bind_BinderJ* self, HCOM* delegate) {
  InitCore<TQBinderJ>(self, delegate);
}

TQJV_NATIVE(void)
com_zivezevivi_bind_BinderServlet_initCoreInt(Hcom_zivezevivi_bind_BinderServlet* self, HCOM* delegate) {
  InitCore<TQBinderServlet>(self, delegate);
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_bind_BinderBase_initnative(HCOM* self, HCOM* context) {
  return tqjv::Status<ITQModule>(self, [&](ITQModule* m) -> TQSTATUS {
    tqjv::Ref<ITQObject> c = tqjv::Take<ITQObject>(context);
    // A null context counts as success without Init being called; uninitnative treats it the same
    // way.
    return c ? m->Init(c.get()) : TQ_S_OK;
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_bind_BinderBase_uninitnative(HCOM* self, HCOM* context) {
  return tqjv::Status<ITQModule>(self, [&](ITQModule* m) -> TQSTATUS {
    tqjv::Ref<ITQObject> c = tqjv::Take<ITQObject>(context);
    return c ? m->Uninit(c.get()) : TQ_S_OK;
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_bind_Binder_bindnative(HCOM* self, Hcom_zivezevivi_types_GUID* clsid, std::int32_t version,
                                      std::int32_t flags, HCOM* outer) {
  tqjv::Ref<ITQBinder> b = tqjv::Take<ITQBinder>(self);
  if (!b) return nullptr;
  std::unique_ptr<GUID> g(TQJavaGetGUID(clsid));
  if (!g) return nullptr;
  tqjv::Ref<ITQObject> o = tqjv::Take<ITQObject>(outer);
  tqjv::Ref<ITQObject> bound;
  if (b->Bind(*g, static_cast<TQULONG>(version), static_cast<TQULONG>(flags), o.get(), bound.put()) != TQ_S_OK ||
      !bound) {
    return nullptr;
  }
  // For a Java class behind a TQBinderJ, bound is a TQExecJ, so executing this wrapper leads back
  // into Java.
  return TQJavaConstructorCOM(kTQJavaCOMClass, bound.get());
}

TQJV_NATIVE(Hjava_lang_Object*)
com_zivezevivi_bind_Binder_bindDatanative(HCOM* self, Hcom_zivezevivi_types_GUID* clsid, std::int32_t version,
                                          std::int32_t flags, std::int32_t code, HCOM* outer) {
  std::unique_ptr<GUID> g(TQJavaGetGUID(clsid));
  if (!g) return nullptr;
  return tqjv::Hold<ITQBinder, Classcom_zivezevivi_types_bindDataIBinder, BindDataOuts>(
      self, kJavaBindDataHolder,
      [&](ITQBinder* b, BindDataOuts& o) {
        // Set before the call, so a block is freed even if BindData fails after supplying one.
        o.binder = b;
        tqjv::Ref<ITQObject> x = tqjv::Take<ITQObject>(outer);
        return b->BindData(*g, static_cast<TQULONG>(version), static_cast<TQULONG>(flags),
                           static_cast<TQULONG>(code), x.get(), &o.data, &o.length);
      },
      [](Classcom_zivezevivi_types_bindDataIBinder& h, BindDataOuts& o) {
        // Java needs an array of its own, since the native block is freed when o is destroyed.
        if (o.data != nullptr) h.data = TQMakeJavaArrayOfByte(o.data, static_cast<TQLONG>(o.length));
        h.length = static_cast<std::int32_t>(o.length);
      });
}

// The module reads the name as a C string: it gets a terminated copy of the
// array.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_bind_BindModule_setClassSpacenative(HCOM* self, HArrayOfByte* name) {
  return tqjv::Status<ITQModuleBinder>(self, [&](ITQModuleBinder* m) -> TQSTATUS {
    // A null array and an empty one differ: null reaches the module as a null pointer, an empty
    // array as an empty string.
    if (name == nullptr) return m->SetClassSpace(nullptr);
    const TQLONG n = TQJavaArrayOfByteSize(name);
    // One byte more than the array, for the terminator: 3 bytes give a block of 4 with a zero at
    // index 3. The block lives only until the lambda returns.
    std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[static_cast<std::size_t>(n) + 1]);
    if (!copy) return TQ_E_OUTOFMEMORY;
    if (n > 0) std::memcpy(copy.get(), TQJavaUnhandArrayOfByte(name), static_cast<std::size_t>(n));
    copy[static_cast<std::size_t>(n)] = 0;
    return m->SetClassSpace(copy.get());
  });
}

// The data stay the module's.
TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_bind_BindModule_getClassSpacenative(HCOM* self) {
  return tqjv::Hold<ITQModuleBinder, Classcom_zivezevivi_types_getClassSpaceIModuleBinder, ClassSpaceOuts>(
      self, kJavaClassSpaceHolder,
      [](ITQModuleBinder* m, ClassSpaceOuts& o) { return m->GetClassSpace(&o.data, &o.length); },
      [](Classcom_zivezevivi_types_getClassSpaceIModuleBinder& h, ClassSpaceOuts& o) {
        // The bytes are copied only into an array that is already large enough. With 20 bytes of
        // data and an array of 16 nothing is copied, but length still becomes 20, so Java can see
        // that the data did not fit.
        if (o.data != nullptr && TQJavaArrayOfByteSize(h.data) >= static_cast<TQLONG>(o.length)) {
          TQJavaUnhandArrayOfByteAndAssign(h.data, o.data, static_cast<TQLONG>(o.length));
        }
        h.length = static_cast<std::int32_t>(o.length);
      });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_bind_BindModule_createBindernative(HCOM* self) {
  return WrapOnSuccess<ITQModuleBinder>(self,
                                        [](ITQModuleBinder* m, ITQObject** o) { return m->CreateBinder(o); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_bind_BinderBC_setObjectnative(HCOM* self, HCOM* object) {
  // When the receiver's peer is a TQBinderJ, this interface is jbc_, so the object set here
  // becomes the delegate.
  return SetClientObject<ITQBinderClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_bind_BinderBC_getObjectnative(HCOM* self) {
  return GetClientObject<ITQBinderClient>(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_bind_BinderELC_setObjectnative(HCOM* self, HCOM* object) {
  return SetClientObject<ITQEventLogClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_bind_BinderELC_getObjectnative(HCOM* self) {
  return GetClientObject<ITQEventLogClient>(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_bind_BinderMC_setObjectnative(HCOM* self, HCOM* object) {
  // On a TQBinderJ the delegate answers for this interface, so the call acts on the delegate's
  // allocator setting.
  return SetClientObject<ITQMallocClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_bind_BinderMC_getObjectnative(HCOM* self) {
  return GetClientObject<ITQMallocClient>(self);
}

// The stubs come from the table, not from the definitions above, so a new native also needs its
// row in JVBINDER_NATIVES.
TQJV_DEFINE_STUBS(JVBINDER_NATIVES)
