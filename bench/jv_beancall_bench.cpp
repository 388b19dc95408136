// One co-located stateful session-bean call per iteration, a 256-byte
// argument echoed back as the result, both sides through the same stub
// manager, interceptor chains (the container's security interceptor on the
// test module's fakes) and skeleton manager, on one thread:
//   Java/Call  a Java stub: FPObjectRef.createRequestnative, the request's
//              Java payload (FPRequest.getPayloadObjnative, made through the
//              payload factory and Creator) filled, FPStubMgr.sendReqnative;
//              the dispatcher's Invoke wraps request and reply for the kit
//              skeleton's "echo", which reads the method text and payload
//              (FPRequest.getMethodnative, getPayloadObjnative) and fills the
//              reply's payload (FPReply.getPayloadObjnative); the stub reads
//              the reply's payload back
//   Cpp/Call   the same call from C++: CreateRequest, GetPayloadObj of a C++
//              payload, SendReq, a C++ dispatcher that reads the method and
//              copies the payload into the reply's, GetPayloadObj of the reply
//              (the floor)
// The machine has no collector of its own: every 2048 calls, inside the
// timing (the C++ side releases its objects in every call), the wrappers'
// references are given back, the finalizer queue is
// drained and the objects made since the loop began go back to the heap
// (nmi::CollectSince), as a young-generation collection would do, so the
// next calls reuse warm memory as the C++ side's allocator does.  The
// Creator the library finds keeps and records nothing, and the kit
// skeleton records no event (the C++ dispatcher records none either).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "javakit_ebfp.h"
#include "jvbase_natives.h"
#include "jvbeanwire_natives.h"
#include "tqmodlib.h"
#include "tqstream.h"

namespace {

constexpr int kCollectEvery = 2048;
const tqjv::NativeDecl kWireDecls[] = {TQJV_NATIVE_DECLS(JVBEANWIRE_NATIVES)};
const tqjv::NativeDecl kBaseDecls[] = {TQJV_NATIVE_DECLS(JVBASE_NATIVES)};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_jv_beancall: %s\n", why.c_str());
  std::exit(1);
}

const std::string& Argument() {
  static const std::string a(256, 'a');
  return a;
}

// The C++ side's payload and its factory.
class Payload : public TQObjectImpl<TQQI_STANDARD, ITQSerializable> {
 public:
  TQSTATUS Serialize(ITQOutputStream*) override { return TQ_E_FAIL; }
  TQSTATUS Unserialize(ITQInputStream*) override { return TQ_E_FAIL; }
  std::string bytes;
};

constexpr TQModuleEntryStatus kPayloadFactory{.unknown_class = TQ_E_NOCLASS,
                                              .outer = TQ_E_NOAGGREGATION,
                                              .null_out = TQ_E_POINTER,
                                              .no_memory = TQ_E_OUTOFMEMORY,
                                              .query_status = true};
using PayloadFactory = TQClassFactory<Payload, kPayloadFactory, &TQMakeNew<Payload>, TQFactoryLocksNothing>;

// The C++ skeleton: the method text read, the payload copied.
class EchoDispatcher : public TQObjectImpl<TQQI_STANDARD, ITQFPDispatcher> {
 public:
  explicit EchoDispatcher(ITQObjectFactory* payloads) : payloads_(payloads) {}
  TQSTATUS Invoke(const char* method, ITQFPRequest* request, ITQFPReply* reply) override {
    char* text = nullptr;
    request->GetMethod(&text);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(method);
    TQComPtr<ITQObject> in, out;
    TQSTATUS st = request->GetPayloadObj(payloads_, in.put());
    if (st == TQ_S_OK) st = reply->GetPayloadObj(payloads_, out.put());
    if (st != TQ_S_OK) return st;
    static_cast<Payload*>(out.get())->bytes = static_cast<Payload*>(in.get())->bytes;
    return TQ_S_OK;
  }

 private:
  ITQObjectFactory* payloads_;  // borrowed
};

tqtest::BeanWireWorld& World() {
  static tqtest::BeanWireWorld* w = [] {
    setenv("TQ_TEST_LIBDIR", TQ_BENCH_LIBDIR, 1);
    auto* world = new tqtest::BeanWireWorld;
    if (!world->Start(kWireDecls, kBaseDecls, false)) Die(world->why());
    return world;
  }();
  return *w;
}

using HCOM = Hcom_zivezevivi_types_COM;
using HObj = Hjava_lang_Object;

template <class... A>
HObj* JavaObj(HObj* obj, const char* name, const char* sig, A... args) {
  execenv* ee = EE();
  auto r = reinterpret_cast<HObj*>(execute_java_dynamic_method(ee, obj, name, sig, args...));
  if (exceptionOccurred(ee)) Die(std::string(name) + " raised " + nmi::PendingClass(ee));
  return r;
}

void JavaCall(benchmark::State& state) {
  tqtest::BeanWireWorld& w = World();
  const auto init = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(
      JavaObj(nmi::NewObject("com/zivezevivi/ebfp/FPModule"), "initnative", "(" JVFP_COM ")I", w.context())));
  if (init != 0) Die("FPModule.init failed");
  // The skeleton, the object id and the reference live through the whole
  // run: they are not left to the collector.
  TQComPtr<ITQEBObjectId> id = w.NewId();
  HCOM* jid = tqtest::NewCOM(id.get(), kJavaEBObjectIdClass);
  auto* skeleton = static_cast<HCOM*>(nmi::NewObject(tqtest::kJavaEchoSkeletonClass));
  HObj* made = JavaObj(skeleton, "initializenative", "(" JVFP_COM JVFP_COM ")" JVFP_REF, w.context(), jid);
  if (made == nullptr) Die("the skeleton did not register");
  HCOM* reference =
      tqtest::NewCOM(static_cast<IUnknown*>(tqtest::PUnkTarget(static_cast<HCOM*>(made))), kJavaFPObjectRefClass);
  Hjava_lang_String* method = tqtest::JavaString(u"echo");
  // Everything the calls make comes after this mark.
  const nmi::HeapMark young = nmi::MarkHeap();
  int calls = 0;
  for (auto _ : state) {
    HObj* request = JavaObj(reference, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, method);
    if (request == nullptr) Die("no request");
    HObj* payload = JavaObj(request, "getPayloadObjnative", "()" JVFP_PAYLOAD);
    if (payload == nullptr) Die("no payload");
    tqtest::JavaEbfpKit::SetPayloadBytes(payload, Argument());
    HObj* reply = JavaObj(w.stubs(), "sendReqnative", "(" JVFP_REQ ")" JVFP_REP, request);
    if (reply == nullptr) Die("no reply");
    HObj* result = JavaObj(reply, "getPayloadObjnative", "()" JVFP_PAYLOAD);
    if (tqtest::JavaEbfpKit::PayloadSize(result) != Argument().size()) Die("no echo");
    if (++calls % kCollectEvery == 0) {
      w.kit().Collect();
      w.finalizer().RunJavaThread();
      if (!nmi::CollectSince(young)) Die("the young objects could not be collected");
    }
  }
  JavaObj(skeleton, "uninitializenative", "(" JVFP_COM JVFP_COM ")V", w.context(), jid);
  for (HCOM* h : {jid, reference}) {
    TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));  // the handle's reference
  }
  w.kit().Collect();
  w.finalizer().RunJavaThread();
}
BENCHMARK(JavaCall)->Name("Java/Call");

void CppCall(benchmark::State& state) {
  tqtest::BeanWireWorld& w = World();
  TQComPtr<ITQObjectFactory> payloads(new PayloadFactory);
  TQComPtr<ITQEBObjectId> id = w.NewId();
  TQComPtr<ITQFPSkelMgr> skels;
  TQComPtr<ITQFPStubMgr> stubs;
  if (TQContextGet(w.ctx(), "IID_ITQFPSkelMgr", skels.put()) != TQ_S_OK) Die("no skeleton manager");
  if (TQContextGet(w.ctx(), "IID_ITQFPStubMgr", stubs.put()) != TQ_S_OK) Die("no stub manager");
  TQComPtr<ITQFPDispatcher> dispatcher(new EchoDispatcher(payloads.get()));
  TQComPtr<ITQFPObjectRef> reference;
  if (skels->RegisterDispatcher(id.get(), dispatcher.get(), reference.put()) != TQ_S_OK) Die("no registration");
  for (auto _ : state) {
    TQComPtr<ITQFPRequest> request;
    if (reference->CreateRequest("echo", request.put()) != TQ_S_OK) Die("no request");
    TQComPtr<ITQObject> payload;
    request->GetPayloadObj(payloads.get(), payload.put());
    static_cast<Payload*>(payload.get())->bytes = Argument();
    TQComPtr<ITQFPReply> reply;
    if (stubs->SendReq(request.get(), reply.put()) != TQ_S_OK || !reply) Die("no reply");
    TQComPtr<ITQObject> result;
    reply->GetPayloadObj(payloads.get(), result.put());
    if (!result || static_cast<Payload*>(result.get())->bytes.size() != Argument().size()) Die("no echo");
  }
  TQComPtr<ITQObject> none;
  skels->UnregisterDispatcher(id.get(), nullptr, none.put());
}
BENCHMARK(CppCall)->Name("Cpp/Call");

}  // namespace
