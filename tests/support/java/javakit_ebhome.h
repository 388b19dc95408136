// Fake Java classes of the bean bridge's home side, over the machine of
// libnmi: the EJB binder com.zivezevivi.eb.EJBBinder (its bind answers a
// home factory, null or an exception), the identifier handle class
// com.zivezevivi.eb.EBObjectId, a home factory, a home, bean objects and
// com.zivezevivi.eb.EBDeploymentDescriptorUtil with its result holder.
// Every method counts its calls; results can be scripted; a bean's
// "initTransport" can wait on a latch.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "javakit.h"
#include "platform/nmi/nmi.h"
#include "tqeb.h"

namespace tqtest {

inline constexpr const char* kJavaEJBBinder = "com/zivezevivi/eb/EJBBinder";
inline constexpr const char* kJavaEBModule = "com/zivezevivi/eb/EBModule";
inline constexpr const char* kJavaEBObjectId = "com/zivezevivi/eb/EBObjectId";
inline constexpr const char* kJavaHomeFactory = "com/zivezevivi/test/HomeFactory";
inline constexpr const char* kJavaHome = "com/zivezevivi/test/Home";
inline constexpr const char* kJavaBean = "com/zivezevivi/test/Bean";
inline constexpr const char* kJavaDDUtil = "com/zivezevivi/eb/EBDeploymentDescriptorUtil";
inline constexpr const char* kJavaDDHolder =
    "com/zivezevivi/types/getSerializedDeploymentDescriptorIEBDeploymentDescriptorUtil";

// The result holder of getSerializedDeploymentDescriptor.
struct JavaDDHolderData {
  HArrayOfByte* bytes;
  std::int32_t length;
};

// What the fake Java side does, and what it saw.  Counters are per method
// name ("bind", "createEBHome", "home.initTransport", "bean.isTimeout" ...).
class EJBJavaSide {
 public:
  enum class Answer { object, null, raise };

  int Calls(const std::string& method);
  void Count(const std::string& method);
  // The method (same names as the counters) raises while set.
  void SetRaising(const std::string& method, bool on);
  bool Raises(const std::string& method);
  // The int an int method answers (default 0).
  void SetResult(const std::string& method, std::int32_t value);
  std::int32_t Result(const std::string& method);

  // EJBBinder.bind.
  std::atomic<Answer> bindAnswer{Answer::object};
  GUID boundClass{};
  std::int32_t bindVersion = -1, bindFlags = -1;
  Hjava_lang_Object* bindOuter = reinterpret_cast<Hjava_lang_Object*>(1);
  // createEBHome: a home, null, or a home object without instance data.
  std::atomic<Answer> homeAnswer{Answer::object};
  std::atomic<bool> emptyHome{false};
  // createEBObject.
  std::atomic<Answer> beanAnswer{Answer::object};
  // Beans: "isTimeout" answers this and records the interval it got.
  std::atomic<std::int32_t> timeoutAnswer{1};
  std::atomic<std::int32_t> lastInterval{-1};
  // A bean's "uninitTransport" reports the end of its teardown at once
  // (its native object's UninitTransportCB) while set.
  std::atomic<bool> uninitCallsBack{true};
  // While set, a bean's "initTransport" counts itself as entered and waits
  // for the latch.
  Latch* initLatch = nullptr;
  std::atomic<int> initEntered{0};
  // The descriptor utility: blocks of the last update, and what the getter
  // answers (bytes, with the holder's length field; a null holder or array).
  std::vector<std::uint8_t> ddBlock1, ddBlock2;
  std::vector<std::uint8_t> ddBytes;
  std::atomic<std::int32_t> ddLength{-1};  // -1: the bytes' size
  std::atomic<bool> ddNullHolder{false}, ddNullArray{false};
  GUID ddClass{};
  std::int32_t ddFlag = -1;

  // Objects the Java side was handed or made.
  std::vector<Hjava_lang_Object*> Homes();
  std::vector<Hjava_lang_Object*> Beans();
  std::vector<Hjava_lang_Object*> HomeIds();

  std::mutex mu;
  // Guarded by mu.
  std::vector<Hjava_lang_Object*> homes_, beans_, homeIds_;

 private:
  std::map<std::string, int> calls_;
  std::map<std::string, bool> raising_;
  std::map<std::string, std::int32_t> results_;
};

// Defines the classes in the current machine (after JavaVM and before
// JavaVM::Declare of the bridge's natives).
void DefineEJBJavaClasses(const std::shared_ptr<EJBJavaSide>& side);
// What Java code does when it lets go: empties the `pUnk` of every bean,
// home and identifier handle the side holds, releasing their references.
void ReleaseEJBJavaObjects(EJBJavaSide& side);

// The native object in a handle's `pUnk` with a reference (null when none).
IUnknown* NativeOf(Hjava_lang_Object* handle);

// A context entry for "IID_ITQJavaFinalizer": an ITQObject that answers
// ITQJavaFinalizer with the recording queue (not held).
ITQObject* NewContextFinalizer(RecordingFinalizer* queue);

}  // namespace tqtest
