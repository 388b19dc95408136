/*
 * Provides two scriptable Java fakes, the beans a native home works with and the deployment
 * descriptor utility. Each kit keeps its script and records in a State behind a shared_ptr, and
 * its constructor calls Define, whose method bodies capture that pointer and so stay usable after
 * the kit is gone. A bean call records its arguments, may be held, then reads its script and
 * answers after unlocking. A test steers it from another thread with Hold, WaitHeld and Let, and
 * reads the records as copies.
 */
#include "javakit_ebobject.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "javakit.h"
#include "tqeb.h"
#include "tqjvdata.h"
#include "tqobject.h"

namespace tqtest {

namespace {

using HCOM = Hcom_zivezevivi_types_COM;

// Passed to SlotAcquire so that the object is referenced while the slot is read, before another
// thread could clear the slot and release it.
void PinAddRef(void* p) { static_cast<IUnknown*>(p)->AddRef(); }

// The native bean object a bean holds, with a reference (or null).
TQComPtr<ITQEBObject> NativeOf(HCOM* bean) {
  if (bean == nullptr || bean->obj == nullptr) return {};
  // `p` owns the reference just taken and gives it back on return; the caller is left with the one
  // from the query.
  TQComPtr<IUnknown> p(static_cast<IUnknown*>(nmi::SlotAcquire(&unhand(bean)->pUnk, PinAddRef)));
  return p.TryAs<ITQEBObject>();
}

// Clears the bean's `pUnk` and releases what it held.
void Drop(HCOM* bean) {
  // Can be repeated: once the slot is cleared, a later Drop of the same bean finds nothing to
  // release. That matters for DropAll, which also visits beans already destroyed.
  if (bean == nullptr || bean->obj == nullptr) return;
  TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(bean)->pUnk)));
}

std::string Bytes(Hjava_lang_Object* a) {
  if (a == nullptr || a->obj == nullptr) return {};
  auto* b = reinterpret_cast<HArrayOfByte*>(a);
  // Built with an explicit length, so zero bytes inside the array are kept.
  return std::string(unhand(b)->body, static_cast<std::size_t>(obj_length(b)));
}

constexpr const char* kHolderClass =
    "com/zivezevivi/types/getSerializedDeploymentDescriptorIEBDeploymentDescriptorUtil";

struct HolderData {
  HArrayOfByte* bytes;
  std::int32_t length;
};

}  // namespace

// JavaBeans ---------------------------------------------------------------------

struct JavaBeans::State {
  mutable std::mutex mu;
  // Signals both ways: a call wakes WaitHeld when it becomes held, and Let or the destructor wakes
  // the held calls. Waiters for different methods share it, hence notify_all and a predicate at
  // each wait.
  std::condition_variable cv;
  std::vector<HCOM*> beans;
  std::map<std::string, std::int32_t> results;
  std::map<std::string, bool> raising;
  // One entry per call, in order of arrival. Calls is the size of this list, so there is no
  // separate counter to keep in step.
  std::map<std::string, std::vector<std::vector<std::int32_t>>> args;
  std::map<std::string, std::vector<Hjava_lang_Object*>> receivers;
  std::map<std::string, bool> held;
  // Calls that have ever been held, per method. The number does not go down when they are let go.
  std::map<std::string, int> waited;
  bool reportTeardown = true;
};

// Define runs here, so the Java machine must exist before the kit is made.
JavaBeans::JavaBeans() : state_(std::make_shared<State>()) { Define(); }

JavaBeans::~JavaBeans() {
  // Nobody may stay held on a latch of a kit that goes.
  std::lock_guard<std::mutex> g(state_->mu);
  // An emptied map makes `held[name]` read as false again, which is the condition the waiting
  // calls test. They can still touch the State after this, since their lambdas share its
  // ownership.
  state_->held.clear();
  state_->cv.notify_all();
}

void JavaBeans::Define() {
  auto st = state_;
  // An int method: counted, held, raising or returning its result.
  auto method = [st](const std::string& name) {
    return [st, name](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value> a) -> nmi::Value {
      std::unique_lock<std::mutex> g(st->mu);
      std::vector<std::int32_t> ints;
      // Reads each argument as an int, which fits because the bean methods defined below take
      // nothing but ints.
      for (const nmi::Value& v : a) ints.push_back(v.i);
      st->args[name].push_back(ints);
      st->receivers[name].push_back(self);
      if (st->held[name]) {
        ++st->waited[name];
        st->cv.notify_all();
        // Waiting gives up `mu`, so other bean calls and the setters go on while this one is held.
        st->cv.wait(g, [&] { return !st->held[name]; });
      }
      // Read after the wait, not on entry: a result or exception set while the call is held is the
      // one it answers with.
      const bool raise = st->raising[name];
      const std::int32_t result = st->results.count(name) ? st->results[name] : 0;
      const bool report = name == "uninitTransport" && st->reportTeardown;
      // Unlocks before raising or calling native code. UninitTransportCB may lead back into a
      // method of this kit, which would deadlock on `mu` if it were still held.
      g.unlock();
      if (raise) return Raise(ee, "java/lang/RuntimeException", name.c_str());
      // Reached only when the method does not raise, so a failing uninitTransport does not also
      // report its teardown as done.
      if (report) {
        if (TQComPtr<ITQEBObject> native = NativeOf(static_cast<HCOM*>(self))) native->UninitTransportCB();
      }
      return nmi::Int(result);
    };
  };
  nmi::ClassBuilder b(kJavaBeanClass, kTQJavaCOMClass);
  b.Data<Classcom_zivezevivi_types_COM>();
  for (const char* name : {"init", "initTransport", "reinitTransport", "uninitTransport"})
    b.Virtual(name, "()I", method(name));
  for (const char* name : {"isTimeout", "afterAssociation", "beforeCompletion"})
    b.Virtual(name, "(I)I", method(name));
  b.Virtual("afterCompletion", "(II)I", method("afterCompletion"));
  // Wraps the common body to fit a void method: its int is thrown away and the exception state is
  // asked for instead. After a normal destroy the bean lets go of its native object; after a
  // raising one it keeps the reference, which DropAll can release later.
  auto destroy = method("destroy");
  b.Virtual("destroy", "()V", [destroy](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value> a) {
    destroy(ee, self, a);
    if (!exceptionOccurred(ee)) Drop(static_cast<HCOM*>(self));
    return nmi::Void();
  });
  b.Define();
}

HCOM* JavaBeans::NewBean() {
  auto* bean = static_cast<HCOM*>(execute_java_constructor(EE(), kJavaBeanClass, nullptr, "()"));
  if (bean == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(state_->mu);
  // A bean stays listed after its destroy, so Beans shows each one made here; a failed
  // construction is not listed.
  state_->beans.push_back(bean);
  return bean;
}

std::vector<HCOM*> JavaBeans::Beans() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->beans;
}

void JavaBeans::SetResult(const std::string& method, std::int32_t result) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->results[method] = result;
}

void JavaBeans::SetRaising(const std::string& method, bool on) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->raising[method] = on;
}

// Calls are recorded on entry, so one that is still held is already counted.
int JavaBeans::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->args.find(method);
  return it == state_->args.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::vector<std::int32_t>> JavaBeans::Args(const std::string& method) const {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->args.find(method);
  return it == state_->args.end() ? std::vector<std::vector<std::int32_t>>{} : it->second;
}

std::vector<Hjava_lang_Object*> JavaBeans::Receivers(const std::string& method) const {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->receivers.find(method);
  return it == state_->receivers.end() ? std::vector<Hjava_lang_Object*>{} : it->second;
}

void JavaBeans::Hold(const std::string& method) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->held[method] = true;
}

// Frees the calls waiting in this method and lets later ones through. The flag is tested again on
// waking, so a Hold that follows at once can catch a call that has not woken yet.
void JavaBeans::Let(const std::string& method) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->held[method] = false;
  state_->cv.notify_all();
}

// `n` is a total since the kit was made, not the number held now: after one call was held and let
// go, waiting for the next takes n = 2. False means the time ran out first.
bool JavaBeans::WaitHeld(const std::string& method, int n, int seconds) {
  std::unique_lock<std::mutex> g(state_->mu);
  return state_->cv.wait_for(g, std::chrono::seconds(seconds), [&] { return state_->waited[method] >= n; });
}

int JavaBeans::Waited(const std::string& method) const {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->waited.find(method);
  return it == state_->waited.end() ? 0 : it->second;
}

void JavaBeans::SetReportTeardown(bool on) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->reportTeardown = on;
}

// Ends a teardown by hand, for use when SetReportTeardown(false) keeps uninitTransport from doing
// so. Fails if the bean no longer holds a native object; otherwise the status is the native
// object's own.
std::uint32_t JavaBeans::ReportTeardown(HCOM* bean) {
  TQComPtr<ITQEBObject> native = NativeOf(bean);
  if (!native) return TQ_E_FAIL;
  return native->UninitTransportCB();
}

void JavaBeans::DropAll() {
  // Works on the copy from Beans, so `mu` is free while references are dropped and native teardown
  // may call bean methods.
  for (HCOM* bean : Beans()) Drop(bean);
}

// JavaDescriptorUtil ---------------------------------------------------------------

struct JavaDescriptorUtil::State {
  mutable std::mutex mu;
  std::int32_t updateResult = 0;
  std::string bytes;
  std::int32_t count = 0;
  bool nullArray = false;
  // True at first: until SetHolder is called the getter answers a null holder.
  bool nullHolder = true;
  std::map<std::string, bool> raising;
  std::vector<Update> updates;
  std::vector<Get> gets;
};

JavaDescriptorUtil::JavaDescriptorUtil() : state_(std::make_shared<State>()) { Define(); }

void JavaDescriptorUtil::Define() {
  auto st = state_;
  nmi::ClassBuilder(kHolderClass).Data<HolderData>().Define();
  nmi::ClassBuilder("com/zivezevivi/eb/EBDeploymentDescriptorUtil", kTQJavaCOMClass)
      .Data<Classcom_zivezevivi_types_COM>()
      .Virtual("updateSerializedDeploymentDescriptor", "([B[B)I",
               [st](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value> a) {
                 // Held for the whole body, unlike in the bean methods: nothing here waits or
                 // calls a native bean object.
                 std::lock_guard<std::mutex> g(st->mu);
                 // The two flags are needed because Bytes turns a null array into an empty string,
                 // just like an array of length 0.
                 st->updates.push_back({Bytes(a[0].l), Bytes(a[1].l), a[0].l == nullptr, a[1].l == nullptr});
                 if (st->raising["updateSerializedDeploymentDescriptor"])
                   return Raise(ee, "java/lang/RuntimeException");
                 return nmi::Int(st->updateResult);
               })
      .Virtual(
          "getSerializedDeploymentDescriptor", "(Lcom/zivezevivi/types/GUID;Z)L" + std::string(kHolderClass) + ";",
          [st](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value> a) {
            std::lock_guard<std::mutex> g(st->mu);
            Get rec{GUID{}, a[1].i};
            auto* jg = static_cast<Hcom_zivezevivi_types_GUID*>(a[0].l);
            if (jg != nullptr && jg->obj != nullptr) {
              rec.bean.Data1 = static_cast<std::uint32_t>(unhand(jg)->data1);
              rec.bean.Data2 = static_cast<std::uint16_t>(unhand(jg)->data2);
              rec.bean.Data3 = static_cast<std::uint16_t>(unhand(jg)->data3);
              std::string last = Bytes(unhand(jg)->data4);
              // Copies at most 8 bytes and no more than there are: an array of 5 fills the first
              // five places of Data4 and leaves the other three zero.
              std::memcpy(rec.bean.Data4, last.data(), std::min<std::size_t>(8, last.size()));
            }
            // Recorded before the script is read, so requests that raise or answer null are listed
            // in Gets too.
            st->gets.push_back(rec);
            if (st->raising["getSerializedDeploymentDescriptor"]) return Raise(ee, "java/lang/RuntimeException");
            if (st->nullHolder) return nmi::Ref(nullptr);
            Hjava_lang_Object* h = execute_java_constructor(ee, kHolderClass, nullptr, "()");
            if (h == nullptr) return nmi::Ref(nullptr);
            auto* d = static_cast<HolderData*>(h->obj);
            if (!st->nullArray) {
              auto* arr = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, static_cast<int>(st->bytes.size())));
              if (arr != nullptr && !st->bytes.empty())
                std::memcpy(unhand(arr)->body, st->bytes.data(), st->bytes.size());
              d->bytes = arr;
            }
            // Taken from the script, not from the array: SetHolder("abc", 10, false) gives a
            // 3-byte array with a length of 10, and a null array still comes with its count.
            d->length = st->count;
            return nmi::Ref(h);
          })
      .Define();
}

void JavaDescriptorUtil::SetUpdateResult(std::int32_t result) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->updateResult = result;
}

void JavaDescriptorUtil::SetHolder(const std::string& bytes, std::int32_t count, bool nullArray) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->bytes = bytes;
  state_->count = count;
  state_->nullArray = nullArray;
  // Giving a holder also ends an earlier SetNullHolder; that call in turn leaves the bytes and
  // count in place but unused.
  state_->nullHolder = false;
}

void JavaDescriptorUtil::SetNullHolder() {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->nullHolder = true;
}

void JavaDescriptorUtil::SetRaising(const std::string& method, bool on) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->raising[method] = on;
}

std::vector<JavaDescriptorUtil::Update> JavaDescriptorUtil::Updates() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->updates;
}

std::vector<JavaDescriptorUtil::Get> JavaDescriptorUtil::Gets() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->gets;
}

}  // namespace tqtest
