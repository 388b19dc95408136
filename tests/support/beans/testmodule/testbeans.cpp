// The test module: its first Init registers, in the context it is given,
// the bean binder of the bridge fakes ("IID_ITQEBBinder") and the security
// fakes (principal module and factory, principal manager, access-list module,
// domain and domain manager).  Homes activate their beans by registering an
// echoing dispatcher with the skeleton manager; the dispatcher copies the
// request's payload into the reply, both made by the payload factory that
// the module also registers, as "TQTestBeans_PayloadFactory" (payloads are
// byte strings: u32 length, bytes).
//
// The environment chooses what the fakes answer:
//   TQ_TESTBEANS_PERMITTED  what access lists answer (1 granted, 2 revoked,
//                           4 not specified; 0 keeps the granted names)
//   TQ_TESTBEANS_DISPATCH   "echo" (the default), "fail" or "block"
//   TQ_TESTBEANS_GRANT      "LIST=NAME[,NAME...]": the access-list domain
//                           holds LIST granting EXECUTE to those names only
//
// The recorder (which keeps no lines) and the bridge state live as long as
// the process: the objects registered in the context point at them.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "enginefakes.h"
#include "testbeans.h"
#include "tqcontext.h"
#include "tqmodlib.h"

namespace {

tqtest::EngineRecorder* g_recorder = nullptr;
tqtest::BeanBridge* g_bridge = nullptr;
ITQObjectFactory* g_payloads = nullptr;

TQULONG Permitted() {
  const char* text = std::getenv("TQ_TESTBEANS_PERMITTED");
  if (text == nullptr || *text == '\0') return 1;
  return static_cast<TQULONG>(std::strtoul(text, nullptr, 10));
}

tqtest::DispatchMode Mode() {
  const char* text = std::getenv("TQ_TESTBEANS_DISPATCH");
  if (text != nullptr && std::strcmp(text, "fail") == 0) return tqtest::DispatchMode::kFail;
  if (text != nullptr && std::strcmp(text, "block") == 0) return tqtest::DispatchMode::kBlock;
  return tqtest::DispatchMode::kEcho;
}

// The list that TQ_TESTBEANS_GRANT names, added to the general domain.
TQSTATUS Grant(ITQContext* ctx) {
  const char* text = std::getenv("TQ_TESTBEANS_GRANT");
  if (text == nullptr || std::strchr(text, '=') == nullptr) return TQ_S_OK;
  const char* eq = std::strchr(text, '=');
  std::string name(text, eq);
  std::vector<std::string> names;
  std::string item;
  for (const char* p = eq + 1;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!item.empty()) names.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  TQComPtr<ITQACLDomain> domain;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQACLDomain_general", domain.put());
  if (st != TQ_S_OK || !domain) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQComPtr<ITQACL> list(tqtest::NewClosedBeanACL(g_recorder, names, "EXECUTE"));
  return domain->AddACL(name.c_str(), 0, list.get());
}

class TestBeansModule : public TQObjectImpl<TQQI_ALT, ITQModule> {
 public:
  TestBeansModule() { TQModuleLockInc(); }
  ~TestBeansModule() override { TQModuleLockDec(); }

  TQSTATUS Init(ITQObject* arg) override {
    if (count_++ > 0) return TQ_S_OK;
    TQComPtr<ITQContext> ctx(TQGetContext(arg));
    if (!ctx) return TQ_S_OK;
    if (g_recorder == nullptr) {
      // No one can read this recorder (it has no accessor outside the
      // module): its lines are dropped, so a long-running host does not grow.
      g_recorder = new tqtest::EngineRecorder(false);
      g_bridge = new tqtest::BeanBridge;
      g_bridge->rec = g_recorder;
      g_bridge->register_dispatcher = true;
      g_bridge->dispatch_mode = Mode();
      g_payloads = tqtest::NewFakePayloadFactory(g_recorder);
      g_bridge->payloads = g_payloads;
    }
    TQComPtr<ITQObject> binder(tqtest::NewFakeBeanBinder(g_bridge));
    TQSTATUS st = ctx->SetObject("IID_ITQEBBinder", 0, 0, 0, binder.get(), nullptr, nullptr, 0);
    binder.reset();
    if (st == TQ_S_OK) st = ctx->SetObject(tqtest::kPayloadFactoryName, 0, 0, 0, g_payloads, nullptr, nullptr, 0);
    if (st == TQ_S_OK) tqtest::RegisterBeanSecurity(ctx.get(), g_recorder, Permitted());
    if (st == TQ_S_OK) st = Grant(ctx.get());
    ctx.reset();
    if (st != TQ_S_OK) count_ = 0;
    return st;
  }

  TQSTATUS Uninit(ITQObject*) override {
    if (count_ > 0) --count_;
    return TQ_S_OK;
  }

 private:
  TQULONG count_ = 0;
};

using TestBeansCF = TQClassFactory<TestBeansModule>;

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(tqtest::kTestBeansModuleGUID, TestBeansCF))
