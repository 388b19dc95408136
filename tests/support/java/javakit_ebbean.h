// A Java bean called end to end: the world of javakit_ebfp.h (a Java
// virtual machine with libjvbase and libjvbeanwire, a bootstrapped context
// with libbeancore, libbeanwire and the test module bound by class
// identifier) with libjvbean loaded as well, the real thread and event
// modules, and the Java EJB binder registered as the container's
// "IID_ITQEBBinder" before the container starts, so that its activator
// brings the homes of two Java bean classes up through libjvbean:
//   - kEchoBeanStateless and kEchoBeanStateful, registered with the bind
//     data values "1000" and "1100" (Java homes) and session descriptors
//     (state management type 1 and 2) whose control grants "echo" and "hold";
//   - com/zivezevivi/eb/EJBBinder.bind answers a Java home factory,
//     com/zivezevivi/test/BeanHomeFactory, whose createEBHome makes a Java
//     home com/zivezevivi/test/BeanHome, whose createEBObject makes a Java
//     bean com/zivezevivi/test/EchoBean (a subclass of com/zivezevivi/eb/
//     EBObject, so it calls the EBObject natives on its own native object);
//   - the bean's "initTransport" asks its native object for its identifier
//     (EBObject.getIdnative), makes a skeleton com/zivezevivi/test/
//     EchoBeanSkeleton (a subclass of the kit's EchoSkeleton: "echo", "hold",
//     "raise") and registers it with EBOCPSkelBase.initializenative through
//     its stub; "uninitTransport" calls uninitializenative; the skeleton's
//     "uninitializeDone" does what the kit skeleton's does (records it,
//     gives the dispatcher back) and then reports the end of the teardown
//     through EBObject.uninitTransportCBnative.
// Every Java method of the home side records itself in Events().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "javakit_ebfp.h"
#include "platform/nmi/nmi.h"
#include "tqeb.h"
#include "tqobject.h"

namespace tqtest {

// {5E571A20-B0B0-11D2-94B6-0060083A5082} and {5E571A21-...}
inline constexpr GUID kEchoBeanStateless{
    0x5e571a20, 0xb0b0, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};
inline constexpr GUID kEchoBeanStateful{
    0x5e571a21, 0xb0b0, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};

inline constexpr const char* kJavaBeanHomeFactory = "com/zivezevivi/test/BeanHomeFactory";
inline constexpr const char* kJavaBeanHome = "com/zivezevivi/test/BeanHome";
inline constexpr const char* kJavaEchoBean = "com/zivezevivi/test/EchoBean";
inline constexpr const char* kJavaEchoBeanSkeleton = "com/zivezevivi/test/EchoBeanSkeleton";

// The instance data of the Java bean: COM's field, then its skeleton.
struct JavaEchoBeanData {
  std::int32_t pUnk;
  Hjava_lang_Object* skeleton;
};
// The instance data of its skeleton: COM's field, then the bean.
struct JavaEchoBeanSkeletonData {
  std::int32_t pUnk;
  Hjava_lang_Object* bean;
};

class BeanE2EWorld {
 public:
  BeanE2EWorld();
  // Destroys the homes (through the factories the activator registered),
  // gives back what the Java objects hold, then ends the world.
  ~BeanE2EWorld();
  BeanE2EWorld(const BeanE2EWorld&) = delete;
  BeanE2EWorld& operator=(const BeanE2EWorld&) = delete;

  // Boots once with the natives of libjvbeanwire, libjvbase and libjvbean
  // (its tables); false with why() on failure.
  bool Start(std::span<const tqjv::NativeDecl> wire, std::span<const tqjv::NativeDecl> base,
             std::vector<std::span<const tqjv::NativeDecl>> bean);
  const std::string& why() const { return wire_.why(); }

  BeanWireWorld& wire() { return wire_; }
  ITQContext* ctx() const { return wire_.ctx(); }

  // What the Java home side did, in order: "bind", "createEBHome",
  // "home.initTransport", "createEBObject", "bean.init",
  // "bean.initTransport", "bean.uninitTransport", "bean.destroy",
  // "uninitializeDone", "uninitTransportCB:<status>", "destroyEBHome".
  std::vector<std::string> Events() const;
  int Calls(const std::string& event) const;
  // The Java beans made so far, in order.
  std::vector<Hjava_lang_Object*> Beans() const;
  // The skeleton a bean registered last (null when none).
  static Hjava_lang_Object* SkeletonOf(Hjava_lang_Object* bean);

  // The session id text the next stateful identifier gets.
  void SetNextSessionId(const std::string& text);
  // A Java EBHome handle of the class's home, which the activator brings up
  // when needed (null on failure).
  Hcom_zivezevivi_types_COM* Home(const GUID& bean);

  struct State;

 private:
  bool Prepare(ITQContext* ctx);

  BeanWireWorld wire_;
  std::shared_ptr<State> state_;
  TQComPtr<ITQObject> threads_;
  TQComPtr<ITQObject> events_;
  TQComPtr<FakeSessionIDGen> sessions_;
  Hjava_lang_Object* javaBinder_ = nullptr;
  std::vector<Hcom_zivezevivi_types_COM*> handles_;
};

}  // namespace tqtest
