// Recording fakes for the bean container's tests and the subsystems after it.
//
// Security services (tqsecurity.h): principals that marshal
// as 0x11ABCABC, length, name; a root group; the principal module and
// factory; a per-thread principal stack whose depth the test can read;
// access lists whose IsPermitted answers a set value (1 granted, 2 revoked,
// 4 not specified); an access-list domain that keeps lists by name; the
// access-list module and the domain manager.
//
// The Java bean bridge's side (tqeb.h): a bean binder, home factories,
// homes that register their bean objects in the running object table (and,
// when asked, a dispatcher with the skeleton manager), home administration,
// dispatchers that echo, fail or block on a latch, unregister callbacks, a
// deployment-descriptor utility, call payloads and their factory.
//
// A session-identifier generator with a settable text.
//
// Every operation appends one line to the recorder it was made with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "enginefakes.h"
#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqeb.h"
#include "tqengine.h"
#include "tqsecurity.h"
#include "tqthread.h"

namespace tqtest {

// ---------------------------------------------------------------------------
// Security.

constexpr TQULONG kPrincipalMagic = 0x11ABCABCu;
constexpr TQULONG kTrackGrants = 0;

// A principal (ITQPrincipal, ITQMarshal) of that domain and name.
ITQPrincipal* NewBeanPrincipal(EngineRecorder* rec, const char* name, const char* domain = "");

// Registers "IID_ITQModulePrincipal", "IID_ITQPrincipalFactory",
// "IID_ITQPrincipalMgr", "IID_ITQModuleACL", "IID_ITQACLDomain_general" and
// "IID_ITQACLDomainMgr" in the context.  Access lists made by the module
// answer IsPermitted with `permitted` (1, 2 or 4); with kTrackGrants they keep
// the names granted a permission (IsPermitted 1 for those, else 4;
// EnumPrincipals lists them) and the domain hands out copies of such lists.  The root group's
// GetPrincipal fails with 0x8024000d for the name "nobody".
void RegisterBeanSecurity(ITQContext* ctx, EngineRecorder* rec, TQULONG permitted = 1);
// An access list granting `permission` to `names` only: IsPermitted answers
// 1 for them and 2 (revoked) for every other name.
ITQACL* NewClosedBeanACL(EngineRecorder* rec, const std::vector<std::string>& names, const char* permission);
// A thread module ("IID_ITQModuleThread") that is only there: the container
// fetches it with its security services and starts no thread.
ITQModuleThread* NewIdleThreadModule();
// The depth of the calling thread's stack in the principal manager
// registered by RegisterBeanSecurity (-1 when there is none).
int BeanPrincipalDepth(ITQContext* ctx);

// ---------------------------------------------------------------------------
// The bean bridge.

// A latch: Wait blocks until Open.
class Latch {
 public:
  void Open();
  void Wait();
  bool IsOpen();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

enum class DispatchMode { kEcho, kFail, kBlock };

// What the bridge fakes do, shared by every object they make.
struct BeanBridge {
  EngineRecorder* rec = nullptr;
  // Binder.
  std::atomic<int> binds{0};
  int bind_delay_ms = 0;          // the binder sleeps this long first
  bool bind_null = false;         // Bind succeeds without an object
  bool bind_not_factory = false;  // Bind hands out an object without ITQEBHomeFactory
  TQSTATUS bind_status = TQ_S_OK;
  // Home factory.
  std::atomic<int> homes_created{0};
  bool home_null = false;  // CreateEBHome succeeds without a home
  // Home.
  std::atomic<int> activations{0};
  TQSTATUS activate_status = TQ_S_OK;
  // Home administration: the getter of this value slot (0 object free-pool
  // max, 1 object pool max, 2 impl free-pool max, 3 impl pool max, 4 and 5
  // current sizes, 6 to 9 counters, 10 session timer) fails with the status.
  int admin_fail_slot = -1;
  TQSTATUS admin_fail_status = TQ_E_FAIL;
  bool register_dispatcher = false;      // Activate registers a dispatcher with "IID_ITQFPSkelMgr"
  ITQObjectFactory* payloads = nullptr;  // given to those dispatchers (not held)
  DispatchMode dispatch_mode = DispatchMode::kEcho;
  Latch dispatch_latch;  // blocking dispatchers wait on it
  std::atomic<int> dispatches{0};
  std::atomic<int> unregisters_done{0};
};

// The bean binder ("IID_ITQEBBinder"): Bind(class, ...) hands out a new home
// factory for the class.
ITQObject* NewFakeBeanBinder(BeanBridge* bridge);
// A home factory; its home answers ITQEBHome and ITQEBHomeAdmin.
ITQEBHomeFactory* NewFakeHomeFactory(BeanBridge* bridge);
// A dispatcher (ITQFPDispatcher) in the bridge's mode.  Echo copies the
// request's payload into the reply's (both made by `payloads` when given).
ITQFPDispatcher* NewFakeDispatcher(BeanBridge* bridge, ITQObjectFactory* payloads = nullptr);
// An unregister callback counting into bridge->unregisters_done.
ITQFPUnregisterCB* NewFakeUnregisterCB(BeanBridge* bridge);
// "IID_ITQEBDeploymentDescriptorUtil": Get lends the bytes last updated
// (block 1 then block 2).
ITQEBDeploymentDescriptorUtil* NewFakeDescriptorUtil(EngineRecorder* rec);

// A payload object: ITQSerializable over a byte string (u32 length, bytes).
class FakePayload final : public TQObjectImpl<TQQI_STANDARD, ITQSerializable> {
 public:
  // The payload behind `object`, or null when it is something else (an
  // exact type test: the class is final).
  static FakePayload* From(ITQObject* object) {
    return object != nullptr && typeid(*object) == typeid(FakePayload) ? static_cast<FakePayload*>(object)
                                                                       : nullptr;
  }
  TQSTATUS Serialize(ITQOutputStream* stream) override;
  TQSTATUS Unserialize(ITQInputStream* stream) override;
  std::string bytes;
};
// Its factory (ITQObjectFactory); CreateInstance makes an empty payload.
ITQObjectFactory* NewFakePayloadFactory(EngineRecorder* rec);

// ---------------------------------------------------------------------------
// Sessions.

// A session-identifier generator: NewSessionID writes `text` (the recorder's
// status is returned when not 0).
class FakeSessionIDGen : public TQObjectImpl<TQQI_STANDARD, ITQSessionIDGen> {
 public:
  explicit FakeSessionIDGen(EngineRecorder* rec, std::string text = "abc") : rec_(rec), text_(std::move(text)) {}
  TQSTATUS NewSessionID(TQULONG flags, TQULONG size, char* out) override;
  TQSTATUS CookieID(const char* id, TQULONG flags, TQULONG size, char* out) override;
  void SetText(std::string text);
  int Calls() const { return calls_; }

 private:
  EngineRecorder* rec_;
  std::mutex mu_;
  std::string text_;
  std::atomic<int> calls_{0};
};

}  // namespace tqtest
