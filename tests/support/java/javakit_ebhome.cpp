/*
 * Plays the Java half of the bean bridge: DefineEJBJavaClasses registers classes whose method
 * bodies are lambdas over one shared EJBJavaSide, which scripts the answers and records the calls.
 * A test walks a chain, since bind gives a factory, its createEBHome a home, and the home's
 * createEBObject a bean. Homes, beans and identifier handles are listed on the way so that
 * ReleaseEJBJavaObjects can empty them at the end. The mutex `mu` guards those lists and the
 * script maps and is not recursive, so the bodies call Count, Raises and Result only while they do
 * not hold it.
 */
#include "javakit_ebhome.h"

#include <cstring>

#include "tqjvdata.h"
#include "tqobject.h"

namespace tqtest {

namespace {

using nmi::Value;

// Callback for SlotAcquire: the reference is taken as part of reading the slot, which stores a
// plain void pointer and cannot count by itself.
void Pin(void* p) { static_cast<IUnknown*>(p)->AddRef(); }

// Common body of the int methods. The call is counted before the script is looked at, so a raising
// call shows in Calls too. Each of the three steps locks `mu` for itself; a caller that already
// holds it would deadlock.
Value IntOf(EJBJavaSide& side, execenv* ee, const std::string& method) {
  side.Count(method);
  if (side.Raises(method)) return Raise(ee, "java/lang/IllegalStateException", method.c_str());
  return nmi::Int(side.Result(method));
}

// Copies a Java GUID into a native one. The casts keep the low bits of the signed Java fields, so
// a data2 of -1 becomes 0xFFFF. A null handle, or one without instance data, gives the all-zero
// GUID.
GUID GuidOf(Hjava_lang_Object* h) {
  GUID g{};
  if (h == nullptr || h->obj == nullptr) return g;
  auto* d = static_cast<Classcom_zivezevivi_types_GUID*>(h->obj);
  g.Data1 = static_cast<std::uint32_t>(d->data1);
  g.Data2 = static_cast<std::uint16_t>(d->data2);
  g.Data3 = static_cast<std::uint16_t>(d->data3);
  // An array shorter than 8 bytes is not copied in part: Data4 then stays zero while the first
  // three fields are kept.
  if (d->data4 != nullptr && obj_length(d->data4) >= 8) std::memcpy(g.Data4, unhand(d->data4)->body, 8);
  return g;
}

// Copies the bytes out, so what the side records does not depend on the Java array afterwards. A
// null array and an array of length 0 both give an empty vector and cannot be told apart later.
std::vector<std::uint8_t> BytesOf(Hjava_lang_Object* a) {
  if (a == nullptr || a->obj == nullptr) return {};
  auto* b = reinterpret_cast<HArrayOfByte*>(a);
  const auto* p = reinterpret_cast<const std::uint8_t*>(unhand(b)->body);
  return std::vector<std::uint8_t>(p, p + obj_length(b));
}

// The native object of a Java object's `pUnk`, queried for I.
template <class I>
TQComPtr<I> Native(Hjava_lang_Object* h) {
  // The temporary takes over the reference NativeOf made and drops it at the end of the statement;
  // the result keeps just the one gained by the query for I.
  return TQComPtr<IUnknown>(NativeOf(h)).TryAs<I>();
}

// Lets a recording queue sit where an ITQObject is expected. The object has an identity and a
// count of its own and passes the query for the finalizer interface on to the queue, so the
// pointer a caller gets, and its reference, are the queue's.
class ContextFinalizer final : public TQObjectImpl<TQQI_ARG, ITQObject> {
 public:
  explicit ContextFinalizer(RecordingFinalizer* queue) : queue_(queue) {}

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (iid != IID_ITQJavaFinalizer) return TQ_E_NOINTERFACE;
    return queue_->QueryInterface(iid, out);
  }

 private:
  // Borrowed without AddRef: the queue has to outlive this object and whoever can still query it.
  RecordingFinalizer* queue_;
};

}  // namespace

// Looks up with find rather than [], so asking about a method that was never called answers 0
// without adding an entry.
int EJBJavaSide::Calls(const std::string& method) {
  std::lock_guard<std::mutex> g(mu);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

void EJBJavaSide::Count(const std::string& method) {
  std::lock_guard<std::mutex> g(mu);
  ++calls_[method];
}

void EJBJavaSide::SetRaising(const std::string& method, bool on) {
  std::lock_guard<std::mutex> g(mu);
  raising_[method] = on;
}

// A method never named in SetRaising and one switched off again both answer false.
bool EJBJavaSide::Raises(const std::string& method) {
  std::lock_guard<std::mutex> g(mu);
  auto it = raising_.find(method);
  return it != raising_.end() && it->second;
}

void EJBJavaSide::SetResult(const std::string& method, std::int32_t value) {
  std::lock_guard<std::mutex> g(mu);
  results_[method] = value;
}

std::int32_t EJBJavaSide::Result(const std::string& method) {
  std::lock_guard<std::mutex> g(mu);
  auto it = results_.find(method);
  return it == results_.end() ? 0 : it->second;
}

// Returns a copy made under the lock, so a test can walk it while Java calls on other threads add
// homes. The handles in it are the same objects, not copies.
std::vector<Hjava_lang_Object*> EJBJavaSide::Homes() {
  std::lock_guard<std::mutex> g(mu);
  return homes_;
}

std::vector<Hjava_lang_Object*> EJBJavaSide::Beans() {
  std::lock_guard<std::mutex> g(mu);
  return beans_;
}

std::vector<Hjava_lang_Object*> EJBJavaSide::HomeIds() {
  std::lock_guard<std::mutex> g(mu);
  return homeIds_;
}

// The caller owns the reference that comes back and must release it, as Native does through its
// smart pointer.
IUnknown* NativeOf(Hjava_lang_Object* handle) {
  if (handle == nullptr || handle->obj == nullptr) return nullptr;
  auto* d = static_cast<Classcom_zivezevivi_types_COM*>(handle->obj);
  return static_cast<IUnknown*>(nmi::SlotAcquire(&d->pUnk, Pin));
}

// The lambdas capture the shared_ptr by value, so the side stays alive as long as a class
// definition can still run one of them, even after the test has let go of its own pointer.
void DefineEJBJavaClasses(const std::shared_ptr<EJBJavaSide>& side) {
  // Instances get the instance data of the COM class because NativeOf and ReleaseEJBJavaObjects
  // cast `obj` to that layout to reach `pUnk`.
  const std::size_t comSize = sizeof(Classcom_zivezevivi_types_COM);
  nmi::DefineClass(kJavaEBObjectId, kTQJavaCOMClass, comSize);
  nmi::DefineClass(kJavaEBModule, kTQJavaCOMClass, comSize);

  nmi::ClassBuilder(kJavaEJBBinder, kTQJavaCOMClass)
      .Size(comSize)
      .Virtual("bind", "(Lcom/zivezevivi/types/GUID;IILcom/zivezevivi/IObject;)Lcom/zivezevivi/IObject;",
               [side](execenv* ee, Hjava_lang_Object*, std::span<const Value> a) {
                 side->Count("bind");
                 {
                   // The arguments are stored before the answer is chosen, so a test can check
                   // them even when bind raises or answers null. The block ends the lock before
                   // any Java object is made.
                   std::lock_guard<std::mutex> g(side->mu);
                   side->boundClass = GuidOf(a[0].l);
                   side->bindVersion = a[1].i;
                   side->bindFlags = a[2].i;
                   side->bindOuter = a[3].l;
                 }
                 switch (side->bindAnswer.load()) {
                   case EJBJavaSide::Answer::raise: return Raise(ee, "java/lang/IllegalStateException", "bind");
                   case EJBJavaSide::Answer::null: return nmi::Ref(nullptr);
                   default: return nmi::Ref(nmi::NewObject(kJavaHomeFactory));
                 }
               })
      .Define();

  nmi::ClassBuilder(kJavaHomeFactory, kTQJavaCOMClass)
      .Size(comSize)
      .Virtual("createEBHome", "(Lcom/zivezevivi/IEBObjectId;)Lcom/zivezevivi/IEBHome;",
               [side](execenv* ee, Hjava_lang_Object*, std::span<const Value> a) {
                 side->Count("createEBHome");
                 {
                   std::lock_guard<std::mutex> g(side->mu);
                   // Recorded whatever the answer will be: the handle was passed in, and its
                   // reference has to be given back even if no home comes of it.
                   side->homeIds_.push_back(a[0].l);
                 }
                 switch (side->homeAnswer.load()) {
                   case EJBJavaSide::Answer::raise:
                     return Raise(ee, "java/lang/IllegalStateException", "createEBHome");
                   case EJBJavaSide::Answer::null: return nmi::Ref(nullptr);
                   default: break;
                 }
                 Hjava_lang_Object* home = side->emptyHome ? nmi::NewObject(kJavaEBModule)
                                                           : nmi::NewObject(kJavaHome);
                 // A handle whose `obj` is null is a different case from a null home: the caller
                 // gets an object but finds no `pUnk` in it. Such a home is kept out of `homes_`.
                 if (side->emptyHome && home != nullptr) home->obj = nullptr;
                 std::lock_guard<std::mutex> g(side->mu);
                 if (!side->emptyHome) side->homes_.push_back(home);
                 return nmi::Ref(home);
               })
      .Virtual("destroyEBHome", "()V",
               [side](execenv* ee, Hjava_lang_Object*, std::span<const Value>) {
                 side->Count("destroyEBHome");
                 if (side->Raises("destroyEBHome")) return Raise(ee, "java/lang/IllegalStateException", "destroy");
                 return nmi::Void();
               })
      .Define();

  // Makes a method body that answers through IntOf. The name is captured by value because the body
  // outlives this call, and it is the script's name, not the Java one: "initTransport" is
  // "home.initTransport" on a home and "bean.initTransport" on a bean, so the two are counted and
  // scripted apart.
  auto intMethod = [side](const std::string& name) {
    return
        [side, name](execenv* ee, Hjava_lang_Object*, std::span<const Value>) { return IntOf(*side, ee, name); };
  };
  nmi::ClassBuilder home(kJavaHome, kTQJavaCOMClass);
  home.Size(comSize)
      .Virtual("initTransport", "()I", intMethod("home.initTransport"))
      .Virtual("uninitTransport", "()I", intMethod("home.uninitTransport"))
      .Virtual("createEBObject", "()Lcom/zivezevivi/IEBObject;",
               [side](execenv* ee, Hjava_lang_Object*, std::span<const Value>) {
                 side->Count("createEBObject");
                 switch (side->beanAnswer.load()) {
                   case EJBJavaSide::Answer::raise:
                     return Raise(ee, "java/lang/IllegalStateException", "createEBObject");
                   case EJBJavaSide::Answer::null: return nmi::Ref(nullptr);
                   default: break;
                 }
                 Hjava_lang_Object* bean = nmi::NewObject(kJavaBean);
                 std::lock_guard<std::mutex> g(side->mu);
                 side->beans_.push_back(bean);
                 return nmi::Ref(bean);
               })
      .Virtual("destroyEBObject", "(Lcom/zivezevivi/IEBObject;)I",
               [side](execenv* ee, Hjava_lang_Object*, std::span<const Value>) {
                 // The argument is not looked at and the bean stays in `beans_`, so its reference
                 // is given back only by ReleaseEJBJavaObjects, unless the bridge empties the
                 // handle itself.
                 return IntOf(*side, ee, "destroyEBObject");
               });
  for (const char* getter :
       {"getEBImplFreePoolMax", "getEBImplPoolMax", "getCurrentEBImplPoolSize", "getEBImplPoolAllocErrorCount",
        "getSystemExceptionCount", "getApplicationExceptionCount", "resetEBImplPoolAllocErrorCount",
        "resetSystemExceptionCount", "resetApplicationExceptionCount"}) {
    home.Virtual(getter, "()I", intMethod(getter));
  }
  for (const char* setter : {"setEBImplFreePoolMax", "setEBImplPoolMax"}) {
    std::string name = setter;
    // Cutting the first three letters pairs the names: setEBImplPoolMax(5) makes getEBImplPoolMax
    // answer 5, while the setter returns its own scripted result, 0 by default. A raising setter
    // leaves the getter's answer as it was.
    home.Virtual(setter, "(I)I", [side, name](execenv* ee, Hjava_lang_Object*, std::span<const Value> a) {
      Value v = IntOf(*side, ee, name);
      if (!side->Raises(name)) {
        // The getter of the same value answers what was set.
        side->SetResult("get" + name.substr(3), a[0].i);
      }
      return v;
    });
  }
  home.Define();

  nmi::ClassBuilder(kJavaBean, kTQJavaCOMClass)
      .Size(comSize)
      .Virtual("init", "()I", intMethod("bean.init"))
      .Virtual("initTransport", "()I",
               [side](execenv* ee, Hjava_lang_Object*, std::span<const Value>) {
                 // The wait comes before IntOf, so Calls("bean.initTransport") does not rise until
                 // the latch opens; `initEntered` is what tells a test that the call has arrived.
                 // A result or exception scripted during the wait still takes effect.
                 if (Latch* latch = side->initLatch) {
                   ++side->initEntered;
                   latch->Wait();
                 }
                 return IntOf(*side, ee, "bean.initTransport");
               })
      .Virtual("uninitTransport", "()I",
               [side](execenv* ee, Hjava_lang_Object* self, std::span<const Value>) {
                 Value v = IntOf(*side, ee, "bean.uninitTransport");
                 // The callback runs inside the Java call, before its result is returned, and with
                 // `mu` free, so native teardown may call other methods of this side. A raising
                 // uninitTransport reports nothing, and neither does a bean whose `pUnk` is empty.
                 if (side->uninitCallsBack && !side->Raises("bean.uninitTransport")) {
                   if (TQComPtr<ITQEBObject> o = Native<ITQEBObject>(self)) (void)o->UninitTransportCB();
                 }
                 return v;
               })
      .Virtual("reinitTransport", "()I", intMethod("bean.reinitTransport"))
      .Virtual("destroy", "()V",
               [side](execenv* ee, Hjava_lang_Object*, std::span<const Value>) {
                 side->Count("bean.destroy");
                 if (side->Raises("bean.destroy")) return Raise(ee, "java/lang/IllegalStateException", "destroy");
                 return nmi::Void();
               })
      .Virtual("isTimeout", "(I)I",
               [side](execenv*, Hjava_lang_Object*, std::span<const Value> a) {
                 // Answers from `timeoutAnswer`, not from the maps: SetResult and SetRaising for
                 // "bean.isTimeout" have no effect here.
                 side->Count("bean.isTimeout");
                 side->lastInterval = a[0].i;
                 return nmi::Int(side->timeoutAnswer.load());
               })
      .Virtual("afterAssociation", "(I)I", intMethod("bean.afterAssociation"))
      .Virtual("beforeCompletion", "(I)I", intMethod("bean.beforeCompletion"))
      .Virtual("afterCompletion", "(II)I", intMethod("bean.afterCompletion"))
      .Define();

  // A plain data object without the COM superclass: it has no `pUnk` and is not among the objects
  // that need releasing.
  nmi::ClassBuilder(kJavaDDHolder).Data<JavaDDHolderData>().Define();
  nmi::ClassBuilder(kJavaDDUtil, kTQJavaCOMClass)
      .Size(comSize)
      .Virtual("updateSerializedDeploymentDescriptor", "([B[B)I",
               [side](execenv* ee, Hjava_lang_Object*, std::span<const Value> a) {
                 {
                   // Both blocks are kept before IntOf decides, so they can be checked after a
                   // raising update as well.
                   std::lock_guard<std::mutex> g(side->mu);
                   side->ddBlock1 = BytesOf(a[0].l);
                   side->ddBlock2 = BytesOf(a[1].l);
                 }
                 return IntOf(*side, ee, "updateSerializedDeploymentDescriptor");
               })
      .Virtual("getSerializedDeploymentDescriptor",
               "(Lcom/zivezevivi/types/GUID;Z)Lcom/zivezevivi/types/"
               "getSerializedDeploymentDescriptorIEBDeploymentDescriptorUtil;",
               [side](execenv* ee, Hjava_lang_Object*, std::span<const Value> a) {
                 side->Count("getSerializedDeploymentDescriptor");
                 {
                   std::lock_guard<std::mutex> g(side->mu);
                   side->ddClass = GuidOf(a[0].l);
                   side->ddFlag = a[1].i;
                 }
                 if (side->Raises("getSerializedDeploymentDescriptor")) {
                   return Raise(ee, "java/lang/IllegalStateException", "get");
                 }
                 // Order of the script: an exception wins over a null holder, and a null holder
                 // over a null array. The class and flag have been recorded in each case.
                 if (side->ddNullHolder) return nmi::Ref(nullptr);
                 Hjava_lang_Object* h = nmi::NewObject(kJavaDDHolder);
                 auto* d = static_cast<JavaDDHolderData*>(h->obj);
                 std::lock_guard<std::mutex> g(side->mu);
                 const auto n = static_cast<std::int32_t>(side->ddBytes.size());
                 if (!side->ddNullArray) {
                   d->bytes = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, n));
                   if (n > 0) std::memcpy(unhand(d->bytes)->body, side->ddBytes.data(), side->ddBytes.size());
                 }
                 // The length is independent of the array, so a mismatch can be played: with 10
                 // bytes, `ddLength` -1 gives 10, 4 gives 4 and 0 gives 0. With `ddNullArray` set
                 // the length is filled in all the same.
                 d->length = side->ddLength >= 0 ? side->ddLength.load() : n;
                 return nmi::Ref(h);
               })
      .Define();
}

void ReleaseEJBJavaObjects(EJBJavaSide& side) {
  std::vector<Hjava_lang_Object*> all;
  {
    // The lists are emptied under the lock but the references dropped after it, because a last
    // release may run native teardown that calls Java methods of this side, and those lock `mu`. A
    // second call finds empty lists and does nothing.
    std::lock_guard<std::mutex> g(side.mu);
    all.insert(all.end(), side.beans_.begin(), side.beans_.end());
    all.insert(all.end(), side.homes_.begin(), side.homes_.end());
    all.insert(all.end(), side.homeIds_.begin(), side.homeIds_.end());
    side.beans_.clear();
    side.homes_.clear();
    side.homeIds_.clear();
  }
  for (Hjava_lang_Object* h : all) {
    if (h == nullptr || h->obj == nullptr) continue;
    auto* d = static_cast<Classcom_zivezevivi_types_COM*>(h->obj);
    // Clearing the slot hands its reference to `held`, which drops it at the end of the turn. An
    // identifier handle listed twice is harmless: the second turn finds its slot already empty.
    TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&d->pUnk)));
  }
}

ITQObject* NewContextFinalizer(RecordingFinalizer* queue) { return (new ContextFinalizer(queue))->AsObject(); }

}  // namespace tqtest
