// The bean container module: the context, the event log, the message
// database "tqeb" and the security services every container class reaches
// through it.  Its first Init builds the container's services and registers
// them in the context.
#pragma once

#include <utility>

#include "tqcontext.h"
#include "tqeb.h"
#include "tqeventlog.h"
#include "tqmodbase.h"
#include "tqmsg.h"
#include "tqsecurity.h"
#include "tqthread.h"

// Message ids of the database "tqeb".
constexpr TQULONG TQEB_MSG_NOBINDER = 0x80a10001u;       // no bean binder registered
constexpr TQULONG TQEB_MSG_BINDFAILED = 0x80a10002u;     // a bean class could not be bound
constexpr TQULONG TQEB_MSG_NOHOMEFACTORY = 0x80a10003u;  // the bound object is no home factory
constexpr TQULONG TQEB_MSG_NOSTATE = 0x80a10004u;        // no stored state (missing or empty file)
constexpr TQULONG TQEB_MSG_READFAILED = 0x80a10005u;     // reading stored state failed
constexpr TQULONG TQEB_MSG_WRITEFAILED = 0x80a10006u;    // writing stored state failed
constexpr TQULONG TQEB_MSG_NOSECURITY = 0x80a10007u;     // the security services could not be set up

class TQEBModuleAdmin;

class TQ_EXPORT TQEBModule : public TQModuleBase<TQQI_ALT, ITQModule, ITQEventLogClient> {
 public:
  TQEBModule();
  ~TQEBModule() override;

  // The event-log client face.
  TQSTATUS SetObject(ITQObject* log) override;
  TQSTATUS GetObject(ITQObject** out) override;

  // Security services, borrowed; each is fetched from the context on first
  // use ("IID_ITQModuleACL", "IID_ITQACLDomain_general",
  // "IID_ITQModulePrincipal") and kept.  Null when the context has none.
  ITQModuleACL* ACLModule();
  ITQACLDomain* ACLDomainGeneral();
  ITQModulePrincipal* PrincipalModule();
  // The same for "IID_ITQPrincipalFactory", "IID_ITQModuleThread" and
  // "IID_ITQPrincipalMgr".
  ITQPrincipalFactory* PrincipalFactory();
  ITQModuleThread* ThreadModule();
  ITQPrincipalMgr* PrincipalMgr();
  // Fetches the six security services above that are not held yet, in the
  // order ACL module, general ACL domain, principal module, principal
  // factory, thread module, principal manager; the status of the first
  // lookup that fails (0x8024000d without a context).
  TQSTATUS FetchSecurityServices();

  // Logs one message of "tqeb" through the module's event log (printed
  // when it has none).
  template <class... A>
  void Log(TQULONG msgId, TQLONG eventType, const A&... args) {
    TQComPtr<ITQEventLog> log(event_log_.Acquire());
    TQLogMsg(log.get(), msg_db_.get(), msgId, eventType, 1, args...);
  }

 protected:
  // The first Init keeps the context, loads "tqeb", asks for the event log,
  // makes the administration object and registers the container's
  // services: the meta-data objects, "IID_ITQEBModule", "IID_ITQEBRot",
  // "IID_ITQEBStoreMgr", "IID_ITQEBActivatorCB", "IID_ITQEBInterceptorMgr",
  // "IID_ITQEBClosureFactory", then the security services and, only when
  // they stand, "IID_ITQEBTransportMgr" (so no bean call can travel
  // unchecked).  A failed Init leaves the count as it was and the next one
  // runs the whole sequence.
  TQSTATUS FirstInit(ITQObject* context) override;
  // The last Uninit takes the security interceptor out of the chain: the
  // chain holds the interceptor, which holds the interceptor manager, which
  // holds the chain.
  void LastUninit(ITQObject* context) override;
  // Init without the container's services: context, "tqeb" and event log
  // only, counted like Init.  For classes that need a module to stand on.
  TQSTATUS InitBase(ITQObject* context);

 private:
  // Keeps the context face of the argument, loads "tqeb" and asks for the
  // event log; false when the argument has no context face.
  bool Attach(ITQObject* context);
  // Makes and registers the services; the first failing step's status.
  TQSTATUS BuildServices();

  // The administration object (the base's slot), made by the first Init.
  TQEBModuleAdmin* Admin() const;

  // A service fetched from the context once and then kept for the module's
  // life: `seen` is set after `held`, so a reader that finds it set needs no
  // lock (a bean call asks for several of these on each side).
  template <class I>
  struct Fetched {
    TQComPtr<I> held;
    std::atomic<I*> seen{nullptr};
  };
  Fetched<ITQModuleACL> acl_module_;
  Fetched<ITQPrincipalFactory> principal_factory_;
  Fetched<ITQPrincipalMgr> principal_mgr_;
  Fetched<ITQACLDomain> acl_domain_general_;
  Fetched<ITQModulePrincipal> principal_module_;
  Fetched<ITQModuleThread> thread_module_;
  bool built_ = false;  // the services stand (the last Uninit undoes the cycle)
  pthread_mutex_t security_mu_ = PTHREAD_MUTEX_INITIALIZER;
};
