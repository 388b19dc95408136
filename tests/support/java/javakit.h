// Fake Java classes for the bridge tests, over the machine of libnmi: a
// machine reset per test, the canned java/lang/String, the handle class COM
// and its wrapper subclasses, a recording com.zivezevivi.types.Creator, and
// small fake classes of C++ callables that count their calls or raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "javaprobe.h"
#include "platform/nmi/nmi.h"
#include "tqjava.h"
#include "tqjvcom.h"
#include "tqjvdata.h"
#include "tqjvstub.h"

namespace tqtest {

// The classes that wrap a native interface: COM first, then its subclasses.
// Each has the instance data of COM and the implicit "()".
const std::vector<std::string>& ComClassNames();

// Hooks of the canned java/lang/String.
struct JavaStringHooks {
  std::atomic<bool> getBytesRaises{false};
  std::atomic<bool> getBytesNull{false};
  std::atomic<bool> bytesConstructorRaises{false};
  std::atomic<bool> bytesConstructorNull{false};
  std::atomic<int> getBytesCalls{0};
  std::atomic<int> bytesConstructorCalls{0};
  std::atomic<int> charsConstructorCalls{0};
};

// Hooks of the fake union class com.zivezevivi.types.TQVALtag.
struct JavaValueHooks {
  // The accessor (getter or setter) of this name raises; empty: none.
  void SetRaising(const std::string& accessor) {
    std::lock_guard<std::mutex> lock(mu);
    raising = accessor;
    armed.store(!accessor.empty(), std::memory_order_release);
  }
  // Without a raising accessor set, no lock is taken: accessors run on
  // every bridge call.
  bool Raises(const std::string& accessor) {
    if (!armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(mu);
    return !raising.empty() && raising == accessor;
  }
  // Notes an accessor call: a store only on the first (accessors run on
  // every bridge call, from any thread).
  void Called() {
    if (!accessorCalled.load(std::memory_order_relaxed)) accessorCalled.store(true, std::memory_order_relaxed);
  }
  std::mutex mu;
  std::string raising;
  std::atomic<bool> armed{false};
  // Set once an accessor of the union has run.
  std::atomic<bool> accessorCalled{false};
};

// The instance data of the fake TQVALtag: the frame's two fields, then where
// the accessors keep the member (`i` for every int-like member, `l` for a
// reference).
struct JavaTQVALtagData {
  std::int32_t javaOwn;
  std::int32_t tagType;
  std::int32_t i;
  float f;
  double d;
  Hjava_lang_Object* l;
};

// The machine of one test.  Construction resets it and defines String (its
// constructors "()", "([C)", "([B)" and getBytes "()[B" in the default
// encoding, initially "ISO-8859-1"), the COM classes, the test probe class
// "com/zivezevivi/test/Probe" (a COM) and the data classes of
// com.zivezevivi.types (GUID, whose constructor leaves a byte[8],
// TQRequestID, TQMessageHdr, TQDate, TQTime, TQTimestamp, TQDATETIME,
// TQGlobalTid, TQVAL, and TQVALtag with its fourteen accessor pairs);
// libraries load from the test tree's library directory.  Destruction
// resets it again.
class JavaVM {
 public:
  JavaVM();
  ~JavaVM();
  JavaVM(const JavaVM&) = delete;
  JavaVM& operator=(const JavaVM&) = delete;

  // System.loadLibrary("<name>"); false when it raised (cleared).
  bool LoadLibrary(const std::string& name);
  // Declares the natives of a table in their classes (defining a missing
  // class as a COM subclass).
  void Declare(std::span<const tqjv::NativeDecl> natives);

  // The encoding of String's byte constructor and getBytes (an iconv name).
  void SetDefaultEncoding(const std::string& encoding);
  JavaStringHooks& strings() { return *strings_; }
  JavaValueHooks& values() { return *values_; }

 private:
  void DefineDataClasses();
  std::shared_ptr<JavaStringHooks> strings_;
  std::shared_ptr<JavaValueHooks> values_;
  std::shared_ptr<std::string> encoding_;
  std::shared_ptr<std::mutex> encodingMu_;
};

// The slash-separated Java class of a table entry.
std::string JavaClassName(const tqjv::NativeDecl& n);

// Java strings.
Hjava_lang_String* JavaString(const std::u16string& s);
std::u16string Chars(Hjava_lang_String* s);

// A new object of a COM class whose `pUnk` holds p, with one reference of
// its own (AddRef'd), as the frame makes them.
Hcom_zivezevivi_types_COM* NewCOM(IUnknown* p, const char* cls = kTQJavaCOMClass);
// The raw `int` in `pUnk`, and the address its handle resolves to.
std::int32_t PUnk(Hcom_zivezevivi_types_COM* h);
void* PUnkTarget(Hcom_zivezevivi_types_COM* h);

// A Java TQVAL with a fresh union object, filled field by field (no accessor
// runs); Tag gives the union's instance data.
Hcom_zivezevivi_types_TQVAL* NewJavaTQVAL(std::int32_t type, std::int32_t tagType, std::int32_t reserved1 = 0,
                                          std::int32_t reserved2 = 0, std::int32_t reserved3 = 0);
JavaTQVALtagData& Tag(Hcom_zivezevivi_types_TQVAL* v);

// Raises an exception of the given class from a method body.
nmi::Value Raise(execenv* ee, const char* cls, const char* message = "raised by a fake method");

// A fake class of C++ callables.  Every method counts its calls by name.
class FakeClass {
 public:
  explicit FakeClass(std::string name, std::string super = "java/lang/Object", std::size_t size = 0);
  FakeClass& Method(const std::string& name, const std::string& sig, nmi::Method body);
  FakeClass& Static(const std::string& name, const std::string& sig, nmi::Method body);
  // A method that returns v.
  FakeClass& Returning(const std::string& name, const std::string& sig, nmi::Value v);
  // A method that raises an exception of class cls.
  FakeClass& Raising(const std::string& name, const std::string& sig,
                     const std::string& cls = "java/lang/RuntimeException");
  FakeClass& Constructor(const std::string& sig, nmi::Method body);
  FakeClass& WithoutInstanceData();
  // Defines the class in the machine (null when refused).
  ClassClass* Define();
  // Calls of the named method (any descriptor) so far.
  int Calls(const std::string& name) const;

 private:
  nmi::Method Counted(const std::string& name, nmi::Method body);
  nmi::ClassBuilder builder_;
  std::shared_ptr<std::map<std::string, std::atomic<int>>> calls_;
  std::shared_ptr<std::mutex> mu_;
};

// com.zivezevivi.types.Creator: create, addObject and removeObject record
// their arguments.  create makes an object of the dotted class named (with
// "()") and stores the given `int` in its `pUnk` when it is a COM; it can be
// told to return null or to raise.
class RecordingCreator {
 public:
  struct Created {
    std::string className;
    std::int32_t handle;
    Hjava_lang_Object* object;
  };
  struct Added {
    Hjava_lang_Object* object;
    std::int32_t key;
  };
  RecordingCreator();
  // Defines the class (again) in the machine.
  void Define();

  std::vector<Created> creates() const;
  std::vector<Added> adds() const;
  std::vector<std::int32_t> removes() const;
  void SetCreateReturnsNull(bool on) { state_->createNull = on; }
  void SetCreateRaises(bool on) { state_->createRaises = on; }
  // removeObject raises (and records nothing) while on.
  void SetRemoveRaises(bool on) { state_->removeRaises = on; }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Created> creates;
    std::vector<Added> adds;
    std::vector<std::int32_t> removes;
    std::atomic<bool> createNull{false};
    std::atomic<bool> createRaises{false};
    std::atomic<bool> removeRaises{false};
  };
  std::shared_ptr<State> state_;
};

// A Java finalizer queue that records its keys.  It holds at most
// `capacity` keys; EnqueuePCOM on a full queue fails with 0x8024000d.
// RunJavaThread does what the thread module's Java thread does: takes every
// key off, calls Creator.removeObject with it and drops the key.
class RecordingFinalizer final : public ITQJavaFinalizer {
 public:
  explicit RecordingFinalizer(std::size_t capacity = 64) : capacity_(capacity) {}
  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override { return static_cast<TQULONG>(refs.fetch_add(1) + 1); }
  TQULONG Release() override { return static_cast<TQULONG>(refs.fetch_sub(1) - 1); }
  TQSTATUS DequeuePCOM(TQULONG* out) override;
  TQSTATUS EnqueuePCOM(TQULONG key) override;

  std::vector<TQULONG> queued() const;
  // Keys refused because the queue was full.
  int refused() const { return refused_.load(); }
  // The number of keys handed to removeObject.
  int RunJavaThread();

  std::atomic<int> refs{1};

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<TQULONG> keys_;
  std::atomic<int> refused_{0};
};

}  // namespace tqtest
