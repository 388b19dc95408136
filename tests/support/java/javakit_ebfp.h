// Fake Java classes of the remote-invocation bridge (com.zivezevivi.ebfp)
// for the bridge tests and benchmarks, over the machine of libnmi and the
// classes of javakit.h:
//   - com/zivezevivi/ebfp/EBOCPSkelBase, the skeleton base (a COM whose
//     `pUnk` receives the dispatcher), and the kit skeleton
//     com/zivezevivi/test/EchoSkeleton with the business methods of the
//     dispatch signature:
//       "echo"  reads the request's method text and payload through the
//               FPRequest natives and fills the reply's payload with the
//               same bytes through the FPReply natives;
//       "hold"  opens `entered`, waits on `gate`, then does what echo does;
//       "raise" raises a RuntimeException;
//     and "uninitializeDone", which records its call and gives back the
//     dispatcher reference its `pUnk` holds;
//   - com/zivezevivi/ebfp/FPSerializable, the payload made through Creator:
//     its bytes are a Java byte[]; "serialize" writes them (u32 length, then
//     the bytes) through the OutputStream natives of libjvbase and
//     "unserialize" reads them back through the InputStream natives;
//   - a collector: the handle classes the natives make (FPRequest, FPReply,
//     FPObjectRef, EBObjectId, COM, Buffer, OutputStream, InputStream) get a
//     constructor that records each object, and Collect gives back the
//     reference each recorded object (and each handle made with Handle)
//     holds, as the collector of a Java virtual machine would.
// Define it after the JavaVM and the Creator, before the natives run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <span>

#include "beanfakes.h"
#include "fakes.h"
#include "installroot.h"
#include "javakit.h"
#include "platform/nmi/nmi.h"
#include "tqeb.h"
#include "tqjvcom.h"
#include "tqjvstub.h"

namespace tqtest {

// The instance data of the kit's FPSerializable: the handle field, the
// payload bytes, and a status that "serialize" returns instead of writing
// when it is not 0.
struct JavaFPSerializableData {
  std::int32_t pUnk;
  HArrayOfByte* bytes;
  std::int32_t serializeStatus;
};

inline constexpr const char* kJavaEchoSkeletonClass = "com/zivezevivi/test/EchoSkeleton";
inline constexpr const char* kJavaSkelBaseClass = "com/zivezevivi/ebfp/EBOCPSkelBase";

class JavaEbfpKit {
 public:
  JavaEbfpKit();
  // Defines (again) the classes in the machine.
  void Define();

  // A new kit skeleton (recorded for Collect).
  Hcom_zivezevivi_types_COM* NewSkeleton();
  // A new handle object of class cls holding p with a reference of its own
  // (recorded for Collect).
  Hcom_zivezevivi_types_COM* Handle(IUnknown* p, const char* cls = kTQJavaCOMClass);
  // Gives back the reference of every recorded handle object.
  void Collect();
  // Handle objects recorded since the last Collect.
  std::size_t Recorded() const;

  // What the skeletons did, in order: "echo:<method text>", "hold:end",
  // "uninitializeDone".
  std::vector<std::string> Events() const;
  void ClearEvents();
  // Calls of "uninitializeDone" on the given skeleton.
  int UninitializeDoneCalls(Hjava_lang_Object* skeleton) const;

  // While off, the skeletons record nothing: "echo" then only reads the
  // method text and copies the payload, as a C++ dispatcher does (for
  // timings).  On at first.
  void SetRecording(bool on);

  // The bytes of a kit FPSerializable, their count, and setting them.
  static std::string PayloadBytes(Hjava_lang_Object* payload);
  static std::size_t PayloadSize(Hjava_lang_Object* payload);
  static bool SetPayloadBytes(Hjava_lang_Object* payload, const std::string& bytes);

  // The gate of "hold" (re-armed by ResetHold).
  Latch& entered();
  Latch& gate();
  void ResetHold();

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> events;
    std::vector<Hjava_lang_Object*> done;  // one entry per uninitializeDone
    std::vector<Hjava_lang_Object*> recorded;
    std::shared_ptr<Latch> entered = std::make_shared<Latch>();
    std::shared_ptr<Latch> gate = std::make_shared<Latch>();
    std::atomic<bool> recording{true};
  };
  std::shared_ptr<State> state_;
};

// One process's Java side of bean calls: the machine (the Creator, a
// finalizer queue and the kit defined, libjvbase and libjvbeanwire loaded)
// and a bootstrapped context in a root of its own, with the bean container,
// the remote-invocation module and the test module's fakes bound by class
// identifier, the finalizer registered as "IID_ITQJavaFinalizer", and a
// descriptor of kBeanWireBean whose "echo" and "hold" the access lists grant.
// The library's payload factory, once made, keeps the finalizer: keep the
// world until the process ends.
inline constexpr GUID kBeanWireBean{0x5e571a10, 0xb0b0, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};

// What a world adds to the one above (Start's last argument).
struct BeanWireExtras {
  // More classes registered in the root's registry.
  std::vector<RegisteredClass> classes;
  // More bridge libraries, loaded after libjvbeanwire, and their natives.
  std::vector<std::string> libraries;
  std::vector<std::span<const tqjv::NativeDecl>> natives;
  // Runs after the test module's Init and before the bean container's, with
  // the context: what the container must find when it starts (its activator
  // looks the bean binder up once).  False stops the boot.
  std::function<bool(ITQContext*)> beforeContainer;
};

class BeanWireWorld {
 public:
  BeanWireWorld() = default;
  // Gives back what Java handles hold, drains the finalizer queue and
  // uninitialises the modules.
  ~BeanWireWorld();
  BeanWireWorld(const BeanWireWorld&) = delete;
  BeanWireWorld& operator=(const BeanWireWorld&) = delete;

  // Declares the natives of both bridges, loads them and boots (once);
  // false with why() on failure.  With `recording` false the Creator that
  // the libraries find keeps nothing and records nothing, nor do the kit's
  // skeletons (for timings).
  bool Start(std::span<const tqjv::NativeDecl> wire, std::span<const tqjv::NativeDecl> base, bool recording = true,
             const BeanWireExtras* extras = nullptr);
  const std::string& why() const { return why_; }

  ITQContext* ctx() const { return ctx_.get(); }
  ITQEBStoreMgr* store() const { return store_.get(); }
  JavaEbfpKit& kit() { return kit_; }
  RecordingCreator& creator() { return creator_; }
  RecordingFinalizer& finalizer() { return finalizer_; }
  // Java handles of the context and the two managers (FPStubMgr, FPSkelMgr).
  Hcom_zivezevivi_types_COM* context() const { return jctx_; }
  Hcom_zivezevivi_types_COM* stubs() const { return jstubs_; }
  Hcom_zivezevivi_types_COM* skels() const { return jskels_; }
  // A new stateful session-bean identifier of the bean (null on failure).
  TQComPtr<ITQEBObjectId> NewId();
  // Writes a session descriptor of the bean class, its home named homeName,
  // whose control grants "echo" and "hold"; a stateType other than 0 is its
  // state management type (1 stateless, 2 stateful).  False on failure.
  bool Describe(const GUID& bean, const char* homeName, TQULONG stateType = 0);

 private:
  void Put(const char* name, ITQObject* object);
  TQComPtr<ITQModule> Bind(const GUID& clsid);
  bool Boot(const BeanWireExtras* extras);

  JavaVM vm_;
  RecordingCreator creator_;
  JavaEbfpKit kit_;
  RecordingFinalizer finalizer_{1u << 20};
  bool started_ = false;
  std::string why_;
  std::unique_ptr<TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<CaptureLog> log_;
  TQComPtr<ITQModuleThread> threads_;
  TQComPtr<ITQModule> fakes_;
  TQComPtr<ITQModule> container_;
  TQComPtr<ITQModule> wire_;
  TQComPtr<ITQEBStoreMgr> store_;
  Hcom_zivezevivi_types_COM* jctx_ = nullptr;
  Hcom_zivezevivi_types_COM* jstubs_ = nullptr;
  Hcom_zivezevivi_types_COM* jskels_ = nullptr;
  std::atomic<TQULONG> next_{1};
};

}  // namespace tqtest
