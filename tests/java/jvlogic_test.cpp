// libjvlogic through its entry stubs: the native peer of a Java AppLogic
// (the real TQAppLogic with the engine stand-in's request objects), every
// AppLogic native over a recording logic, the length rule of the byte-array
// natives, the template map and data natives, and a template on disk
// evaluated in a bootstrapped context into a Java stream buffer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capturestream.h"
#include "installroot.h"
#include "java/applogic/jvlogic_natives.h"
#include "java/applogic/jvlogic_peer.h"
#include "java/util/jvbase_natives.h"
#include "javakit.h"
#include "javakit_applogic.h"
#include "programs/engine/engine.h"
#include "templatehost.h"
#include "testsupport.h"
#include "tqapplogic.h"
#include "tqbootstrap.h"
#include "tqbuffer.h"
#include "tqprofile.h"
#include "tqtemplate.h"
#include "tqtmplagent.h"
#include "tqtmplmodule.h"
#include "tqvallist.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using tqtest::RecordingAppLogic;

const tqjv::NativeDecl kDecls[] = {TQJV_NATIVE_DECLS(JVLOGIC_NATIVES)};
const tqjv::NativeDecl kBaseDecls[] = {TQJV_NATIVE_DECLS(JVBASE_NATIVES)};

constexpr const char kAppLogic[] = "com/zivezevivi/applogic/AppLogic";
constexpr const char kMapClass[] = "com/zivezevivi/applogic/TemplateMapBasic";
constexpr const char kDataClass[] = "com/zivezevivi/applogic/TemplateDataBasic";
const GUID kComponent{0x7E57A900, 0x5154, 0x11D0, {0x80, 0x24, 0x41, 0x50, 0x4C, 0x00, 0x00, 0x98}};

stack_item I(std::int32_t v) {
  stack_item s{};
  s.i = v;
  return s;
}
stack_item P(void* p) {
  stack_item s{};
  s.p = p;
  return s;
}

Hjava_lang_String* JStr(const std::string& s) { return tqtest::JavaString(std::u16string(s.begin(), s.end())); }
HArrayOfByte* JBytes(const std::string& s) {
  return TQMakeJavaArrayOfByte(s.data(), static_cast<TQLONG>(s.size()));
}

// Counted by hand: one reference taken and given back, for the count it answers.
TQULONG Count(IUnknown* o) {
  o->AddRef();
  return o->Release();
}

// Gives back the reference a COM handle holds.
void Drop(Hjava_lang_Object* h) {
  if (h == nullptr || h->obj == nullptr || !nmi::IsInstanceOf(h, kTQJavaCOMClass)) return;
  TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(static_cast<HCOM*>(h))->pUnk)));
}

const tqjv::NativeDecl& Decl(std::span<const tqjv::NativeDecl> decls, const std::string& cls,
                             const std::string& m) {
  for (const tqjv::NativeDecl& d : decls) {
    if (cls == d.cls && m == d.method) return d;
  }
  ADD_FAILURE() << "no native " << cls << "." << m;
  return decls[0];
}

class JvLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    vm_.Declare(kDecls);
    tqtest::DefineAppLogicWrapperClasses();
    ASSERT_TRUE(vm_.LoadLibrary("jvlogic"));
  }
  void TearDown() override {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) Drop(*it);
  }

  template <class H>
  H* Keep(H* h) {
    kept_.push_back(h);
    return h;
  }
  // A Java object of class cls holding p (with a reference of its own).
  HCOM* Obj(IUnknown* p, const char* cls = kTQJavaCOMClass) { return Keep(tqtest::NewCOM(p, cls)); }
  HCOM* NewAppLogic() { return Keep(static_cast<HCOM*>(nmi::NewObject(kAppLogic))); }

  // Calls the native's entry stub with the receiver (ignored for a static
  // native) and the argument items; the result item's word or handle.
  std::intptr_t Native(std::span<const tqjv::NativeDecl> decls, Hjava_lang_Object* self, const std::string& cls,
                       const std::string& method, std::vector<stack_item> args, const char* lib = "jvlogic") {
    const tqjv::NativeDecl& d = Decl(decls, cls, method);
    std::vector<stack_item> items;
    if (!d.isStatic) items.push_back(P(self));
    items.insert(items.end(), args.begin(), args.end());
    items.resize(items.size() + 2);
    void* h = dlopen(tqtest::LibPath(lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr);
    const std::string name = std::string("Java_") + d.package + "_" + d.cls + "_" + d.method + "_stub";
    auto stub = reinterpret_cast<NmiStub>(dlsym(h, name.c_str()));
    dlclose(h);
    EXPECT_NE(stub, nullptr) << name;
    if (stub == nullptr) return 0;
    stub(items.data(), ee_);
    EXPECT_FALSE(exceptionOccurred(ee_)) << method << ": " << nmi::PendingClass(ee_);
    const char ret = *(std::strchr(d.sig, ')') + 1);
    return ret == 'L' || ret == '[' ? reinterpret_cast<std::intptr_t>(items[0].p) : items[0].i;
  }
  std::intptr_t Logic(Hjava_lang_Object* self, const std::string& method, std::vector<stack_item> args) {
    return Native(kDecls, self, "AppLogic", method, std::move(args));
  }
  std::int32_t Before(HCOM* app, HCOM* in, HCOM* out, HCOM* context, HCOM* request) {
    return static_cast<std::int32_t>(
        Logic(app, "executeBefore", {I(7), P(in), P(out), P(nullptr), I(9), I(0), I(0), P(context), P(request)}));
  }
  std::int32_t After(HCOM* app, HCOM* in, HCOM* out, HCOM* request, std::int32_t status) {
    return static_cast<std::int32_t>(
        Logic(app, "executeAfter",
              {I(7), P(in), P(out), P(nullptr), I(9), I(0), I(0), P(nullptr), P(request), I(status)}));
  }

  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
  std::vector<Hjava_lang_Object*> kept_;
};

// One request as the engine hands it to a component: value lists, a
// capturing stream in "TQ_stream", a request object of the engine stand-in,
// and the values that ask for a sticky cookie.
struct Request {
  Request() {
    in.reset(TQCreateValList());
    out.reset(TQCreateValList());
    stream.reset(new tqtest::CaptureStream());
    tagTQVAL v{};
    v.vt = TQVT_UNKNOWN;
    v.punkVal = stream->AsObject();
    in->SetVal(TQAPP_STREAM, &v);
    in->SetValString(TQAPP_STICKY, "1");
    in->SetValInt(TQAPP_HOST, 0x0100007F);
    in->SetValInt(TQAPP_PORT, 10818);
    in->SetValInt(TQAPP_ENGINE, 3);
    TQEngineCreateRequest(in.get(), out.get(), kComponent, request.put());
  }
  ~Request() {
    request.reset();
    stream.reset();
    out.reset();
    in.reset();
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The name of the sticky cookie the stream got ("" when none).
  std::string CookieName() {
    const std::string text = stream->Text();
    const std::string head = "Set-Cookie: ";
    if (text.rfind(head, 0) != 0) return "";
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || text.size() < eq + 1 + 16 + 2) return "<malformed>";
    for (std::size_t i = eq + 1; i < eq + 17; ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return "<malformed>";
    }
    return text.substr(head.size(), eq - head.size());
  }

  TQComPtr<ITQValList> in;
  TQComPtr<ITQValList> out;
  TQComPtr<tqtest::CaptureStream> stream;
  TQComPtr<ITQRequest> request;
};

// ---- The native peer ------------------------------------------------------------

TEST_F(JvLogic, TheFirstExecuteBeforeMakesTheOnePeerAndEveryOneSetsTheStickyName) {
  HCOM* app = NewAppLogic();
  // Without a peer nothing is made and nothing is called.
  EXPECT_EQ(Logic(app, "isCachednative", {}), 0);
  EXPECT_EQ(Logic(app, "streamResultnative", {P(JStr("x"))}), 0);
  EXPECT_EQ(Logic(app, "getAppLogicStreamnative", {I(0)}), 0);
  EXPECT_EQ(tqtest::PUnk(app), 0);

  Request first;
  HCOM* in = Obj(first.in.get());
  HCOM* out = Obj(first.out.get());
  HCOM* request = Obj(first.request.get());
  EXPECT_EQ(Before(app, in, out, nullptr, request), 0);
  auto* peer = static_cast<ITQAppLogic*>(tqtest::PUnkTarget(app));
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(Count(peer), 1u) << "only the Java field holds the peer";
  EXPECT_EQ(first.CookieName(), "TQ_jst");
  // The request's stream reaches Java as a new Stream wrapper.
  auto* stream = reinterpret_cast<HCOM*>(Logic(app, "getAppLogicStreamnative", {I(0)}));
  ASSERT_NE(stream, nullptr);
  Keep(stream);
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(stream)), kJvLogicStreamClass);
  EXPECT_EQ(tqtest::PUnkTarget(stream), static_cast<ITQStream*>(first.stream.get()));
  EXPECT_EQ(After(app, in, out, request, 0x12345678), 0x12345678);

  // Java code names another sticky cookie; the next execution sets "TQ_jst"
  // again on the same peer.
  EXPECT_EQ(Logic(app, "setAppLogicConfignative", {P(JStr("sticky_cookie_name")), P(JStr("OTHER"))}), 0);
  Request second;
  HCOM* in2 = Obj(second.in.get());
  HCOM* out2 = Obj(second.out.get());
  HCOM* request2 = Obj(second.request.get());
  EXPECT_EQ(Before(app, in2, out2, nullptr, request2), 0);
  EXPECT_EQ(tqtest::PUnkTarget(app), peer);
  EXPECT_EQ(Count(peer), 1u);
  EXPECT_EQ(second.CookieName(), "TQ_jst");
  EXPECT_EQ(After(app, in2, out2, request2, 0), 0);
  // The configuration value is never read back.
  EXPECT_EQ(Logic(app, "getAppLogicConfignative", {P(JStr("sticky_cookie_name"))}), 0);
}

TEST_F(JvLogic, ExecuteAfterFirstMakesThePeerWithoutTheStickyName) {
  HCOM* app = NewAppLogic();
  EXPECT_EQ(After(app, nullptr, nullptr, nullptr, 0), 0);
  auto* peer = static_cast<ITQAppLogic*>(tqtest::PUnkTarget(app));
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(Count(peer), 1u);
  // The peer's own next request gets the default cookie name.
  Request rq;
  EXPECT_EQ(peer->ExecuteBefore(7, rq.in.get(), rq.out.get(), nullptr, 9, 0, 0, nullptr, rq.request.get()),
            TQ_S_OK);
  EXPECT_EQ(rq.CookieName(), "TQ_cst");
  EXPECT_EQ(peer->ExecuteAfter(7, rq.in.get(), rq.out.get(), nullptr, 9, 0, 0, nullptr, rq.request.get(), TQ_S_OK),
            TQ_S_OK);
}

// Threads racing on a fresh object's first use: each makes a logic (all of
// them are inside make() before any claims the field), exactly one is
// stored, the others are released and every thread uses the stored one.
TEST_F(JvLogic, RacingFirstUsesStoreOnePeerAndTheLosersReleaseTheirOwn) {
  constexpr int kThreads = 4;
  HCOM* app = NewAppLogic();
  const int live0 = RecordingAppLogic::Live();
  std::atomic<int> entered{0};
  auto make = [&]() -> ITQAppLogic* {
    auto* logic = new RecordingAppLogic();
    entered.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (entered.load() < kThreads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return logic;
  };
  std::vector<void*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tqjv::Ref<ITQAppLogic> p = jvlogic::Peer(app, make);
      got[static_cast<std::size_t>(t)] = p.get();
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(entered.load(), kThreads);
  void* stored = tqtest::PUnkTarget(app);
  ASSERT_NE(stored, nullptr);
  for (void* p : got) EXPECT_EQ(p, stored);
  EXPECT_EQ(RecordingAppLogic::Live(), live0 + 1);
  EXPECT_EQ(Count(static_cast<ITQAppLogic*>(stored)), 1u);
  Drop(app);
  EXPECT_EQ(RecordingAppLogic::Live(), live0);
}

TEST_F(JvLogic, APeerIsMadeOnlyInAnEmptyField) {
  int made = 0;
  auto make = [&]() -> ITQAppLogic* {
    ++made;
    return new RecordingAppLogic();
  };
  // A field holding another kind of object is left as it is.
  TQComPtr<ITQBuffer> buffer(TQCreateBuffer());
  HCOM* holder = Obj(buffer.get(), kAppLogic);
  EXPECT_FALSE(jvlogic::Peer(holder, make));
  EXPECT_EQ(tqtest::PUnkTarget(holder), buffer.get());
  EXPECT_EQ(Before(holder, nullptr, nullptr, nullptr, nullptr), static_cast<std::int32_t>(TQ_E_FAIL));
  EXPECT_EQ(After(holder, nullptr, nullptr, nullptr, 0), static_cast<std::int32_t>(TQ_E_FAIL));
  EXPECT_EQ(Count(buffer.get()), 2u);
  buffer.reset();
  // An object without instance data, and a maker that fails.
  EXPECT_FALSE(jvlogic::Peer(nullptr, make));
  EXPECT_EQ(made, 0);
  HCOM* app = NewAppLogic();
  EXPECT_FALSE(jvlogic::Peer(app, []() -> ITQAppLogic* { return nullptr; }));
  EXPECT_EQ(tqtest::PUnk(app), 0);
}

// ---- Every AppLogic native over a recording logic ---------------------------------

// Each native gets, for its k-th parameter (from 1): the int k, a boolean
// true, the string "s<k>", a null handle, or the bytes "abcdefgh".
std::vector<stack_item> Arguments(const tqjv::NativeDecl& d) {
  std::vector<stack_item> items;
  int k = 0;
  for (const char* s = d.sig + 1; *s != ')'; ++s) {
    ++k;
    if (*s == 'L') {
      const char* end = std::strchr(s, ';');
      const bool text = std::string(s, static_cast<std::size_t>(end - s)) == "Ljava/lang/String";
      items.push_back(P(text ? JStr("s" + std::to_string(k)) : nullptr));
      s = end;
    } else if (*s == '[') {
      ++s;
      items.push_back(P(JBytes("abcdefgh")));
    } else if (*s == 'Z') {
      items.push_back(I(1));
    } else {
      items.push_back(I(k));
    }
  }
  return items;
}

TEST_F(JvLogic, EveryAppLogicNativeCallsItsOperationWithItsArguments) {
  const std::map<std::string, std::string> expected = {
      {"executeBefore",
       "SetAppLogicConfig(sticky_cookie_name,TQ_jst) ExecuteBefore(1,null,null,null,5,6,7,null,null)"},
      {"executeAfter", "ExecuteAfter(1,null,null,null,5,6,7,null,null,10)"},
      {"newRequestnative", "NewRequest(s1,null,null,4,5,6)"},
      {"newRequestAsyncnative", "NewRequestAsync(s1,null,null,4,5,6,obj)"},
      {"streamResultHeadernative", "StreamResultHeader(s1)"},
      {"streamResultnative", "StreamResult(s1)"},
      {"streamResultBinarynative", "StreamResultBinary(cde,2,3)"},
      {"resultnative", "Result(null,s2)"},
      {"setVariablenative", "SetVariable(null,s2,s3,4,s5,s6,1)"},
      {"setCacheCriterianative", "SetCacheCriteria(1,2,s3)"},
      {"isCachednative", "IsCached()"},
      {"skipCachenative", "SkipCache()"},
      {"deleteCachenative", "DeleteCache(s1)"},
      {"removeCachedResultnative", "RemoveCachedResult(s1,null)"},
      {"removeAllCachedResultsnative", "RemoveAllCachedResults(s1)"},
      {"lognative", "Log(1,2,s3)"},
      {"evalTemplatenative", "EvalTemplate(s1,null,null,null,null)"},
      {"evalTemplateBuffernative", "EvalTemplateBuffer(ab,2,null,null,null,null)"},
      {"createDataConnnative", "CreateDataConn(1,2,null,null,obj)"},
      {"createTransnative", "CreateTrans(obj)"},
      {"createQuerynative", "CreateQuery(obj)"},
      {"createHierQuerynative", "CreateHierQuery(obj)"},
      {"getSessionnative", "GetSession(1,s2,null,obj)"},
      {"createSessionnative", "CreateSession(1,2,s3,s4,null,obj)"},
      {"destroySessionnative", "DestroySession(null)"},
      {"saveSessionnative", "SaveSession(null)"},
      {"getStateTreeRootnative", "GetStateTreeRoot(1,s2,obj)"},
      {"setAppLogicConfignative", "SetAppLogicConfig(s1,s2)"},
      {"getAppLogicConfignative", "GetAppLogicConfig(s1,obj,256)"},
      {"setAppLogicStreamnative", "SetAppLogicStream(1,null)"},
      {"getAppLogicStreamnative", "GetAppLogicStream(1,obj)"},
      {"authenticatenative", "Authenticate(s1,2,3,s4,abcdef,6,obj)"},
      {"isAuthorizednative", "IsAuthorized(s1,s2,s3,4,5,null,null,obj)"},
      {"loginSessionnative", "LoginSession(s1,2,3,s4,abcdef,6)"},
      {"logoutSessionnative", "LogoutSession(1)"},
      {"getSessionCrednative", "GetSessionCred(1,obj)"},
      {"evalOutputnative", "EvalOutput(s1,null,null,null,null)"},
      {"evalExpressionnative", "EvalExpression(s1,2,null,null,obj,4096)"},
      {"createDataConnSetnative", "CreateDataConnSet(1,obj)"},
      {"loadHierQuerynative", "LoadHierQuery(s1,null,3,null,obj)"},
      {"loadQuerynative", "LoadQuery(s1,s2,3,null,obj)"},
      {"createMailboxnative", "CreateMailbox(s1,s2,s3,s4,obj)"},
      {"getAppEventnative", "GetAppEvent(obj)"},
      {"createSessionWithCBnative", "CreateSessionWithCB(1,2,s3,s4,null,s6,7,obj)"},
      {"setSessionVisibilitynative", "SetSessionVisibility(s1,s2,1)"},
  };
  constexpr std::int32_t kStatus = 0x80240011;
  TQComPtr<RecordingAppLogic> logic(new RecordingAppLogic());
  logic->status = static_cast<TQSTATUS>(kStatus);
  HCOM* app = Obj(logic.get(), kAppLogic);
  HCOM* empty = NewAppLogic();
  for (const tqjv::NativeDecl& d : kDecls) {
    if (std::string(d.cls) != "AppLogic") continue;
    auto it = expected.find(d.method);
    if (it == expected.end()) {
      ADD_FAILURE() << "no expectation for " << d.method;
      continue;
    }
    const char ret = *(std::strchr(d.sig, ')') + 1);
    const bool cycle = it->first.rfind("execute", 0) == 0;
    // Without a peer: 0 or null, and still no peer.
    if (!cycle) {
      EXPECT_EQ(Native(kDecls, empty, "AppLogic", d.method, Arguments(d)), 0) << d.method;
      EXPECT_EQ(tqtest::PUnk(empty), 0) << d.method;
    }
    logic->clear();
    const std::intptr_t r = Native(kDecls, app, "AppLogic", d.method, Arguments(d));
    std::string calls;
    for (const std::string& c : logic->calls()) calls += (calls.empty() ? "" : " ") + c;
    EXPECT_EQ(calls, it->second) << d.method;
    // A failed operation: its status, or 0, false or null.
    EXPECT_EQ(r, ret == 'I' && it->first != "isAuthorizednative" ? kStatus : 0) << d.method;
  }
  // A succeeding IsAuthorized gives its out-value.
  logic->status = TQ_S_OK;
  const tqjv::NativeDecl& authorized = Decl(kDecls, "AppLogic", "isAuthorizednative");
  EXPECT_EQ(Native(kDecls, app, "AppLogic", "isAuthorizednative", Arguments(authorized)), 2);
  logic->cached = 1;
  EXPECT_EQ(Logic(app, "isCachednative", {}), 1);
}

// ---- The length rule of the byte-array natives -------------------------------------

TEST_F(JvLogic, ByteArraysAreUsedOnlyWithinTheirElements) {
  struct Case {
    int size;  // -1: a null array
    std::int32_t offset;
    std::int32_t length;
    bool reaches;
  };
  const Case cases[] = {
      {8, 0, 8, true},   {8, 0, 0, true},   {8, 8, 0, true},        {8, 3, 5, true},
      {-1, 0, 0, true},  {8, 0, 9, false},  {8, 4, 5, false},       {8, 9, 0, false},
      {8, -1, 2, false}, {8, 0, -1, false}, {8, 1, INT_MAX, false}, {8, INT_MAX, 1, false},
      {-1, 0, 1, false}, {0, 0, 1, false},  {8, INT_MIN, 8, false}, {0, 0, 0, true},
  };
  // Each native with the array, offset and length of a case, and the call
  // the logic then records with the bytes it was given.
  struct ByteNative {
    const char* method;
    bool offset;  // takes (bytes, offset, length); else (bytes, length)
    bool status;  // returns a status; else an object
  };
  const ByteNative natives[] = {
      {"streamResultBinarynative", true, true},
      {"evalTemplateBuffernative", false, true},
      {"authenticatenative", false, false},
      {"loginSessionnative", false, true},
  };
  TQComPtr<RecordingAppLogic> logic(new RecordingAppLogic());
  HCOM* app = Obj(logic.get(), kAppLogic);
  const std::string all = "abcdefgh";
  for (const ByteNative& n : natives) {
    for (const Case& c : cases) {
      if (!n.offset && c.offset != 0) continue;
      const std::string what = std::string(n.method) + " size " + std::to_string(c.size) + " offset " +
                               std::to_string(c.offset) + " length " + std::to_string(c.length);
      HArrayOfByte* bytes = c.size < 0 ? nullptr : JBytes(all.substr(0, static_cast<std::size_t>(c.size)));
      const std::string len = std::to_string(c.length);
      const std::string slice = c.reaches && c.length > 0 ? all.substr(static_cast<std::size_t>(c.offset),
                                                                       static_cast<std::size_t>(c.length))
                                                          : "";
      std::vector<stack_item> args;
      std::string call;
      const std::string m = n.method;
      if (m == "streamResultBinarynative") {
        args = {P(bytes), I(c.offset), I(c.length)};
        call = "StreamResultBinary(" + slice + "," + std::to_string(c.offset) + "," + len + ")";
      } else if (m == "evalTemplateBuffernative") {
        args = {P(bytes), I(c.length), P(nullptr), P(nullptr), P(nullptr), P(nullptr)};
        call = "EvalTemplateBuffer(" + slice + "," + len + ",null,null,null,null)";
      } else {
        args = {P(JStr("d")), I(0), I(0), P(JStr("u")), P(bytes), I(c.length)};
        call = (m == "authenticatenative" ? "Authenticate(d,0,0,u," + slice + "," + len + ",obj)"
                                          : "LoginSession(d,0,0,u," + slice + "," + len + ")");
      }
      logic->clear();
      const std::intptr_t r = Logic(app, n.method, args);
      if (!c.reaches) {
        EXPECT_TRUE(logic->calls().empty()) << what;
        EXPECT_EQ(r, n.status ? static_cast<std::int32_t>(TQ_E_INVALIDARG) : 0) << what;
        continue;
      }
      EXPECT_EQ(logic->calls(), std::vector<std::string>{call}) << what;
      EXPECT_EQ(r, 0) << what;
    }
  }
}

// ---- Template maps and data ---------------------------------------------------------------

// Template data of another kind than the basic data.
class ForeignData : public TQObjectImpl<TQQI_STANDARD, ITQTemplateData> {
 public:
  TQSTATUS IsEmpty(const char*, char*) override { return TQ_E_FAIL; }
  TQSTATUS MoveNext(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetValue(const char*, ITQBuffer**) override { return TQ_E_FAIL; }
  TQSTATUS SetHint(const char*, TQULONG, TQULONG, ITQValList*) override { return TQ_E_FAIL; }
};

class JvLogicTemplates : public JvLogic {
 protected:
  // A new map or data through nativeCreate, and the Java TemplateMapBasic or
  // TemplateDataBasic that copies its field (as the Java classes do).
  HCOM* NewMap() { return Adopt(Native(kDecls, nullptr, "TemplateMapBasic", "nativeCreate", {}), kMapClass); }
  HCOM* NewData(const char* name) {
    return Adopt(Native(kDecls, nullptr, "TemplateDataBasic", "nativeCreate", {P(name ? JStr(name) : nullptr)}),
                 kDataClass);
  }
  HCOM* Adopt(std::intptr_t made, const char* cls) {
    auto* com = reinterpret_cast<HCOM*>(made);
    EXPECT_NE(com, nullptr);
    if (com == nullptr) return nullptr;
    Keep(com);
    EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(com)), kTQJavaCOMClass);
    auto* h = static_cast<HCOM*>(nmi::NewObject(cls));
    unhand(h)->pUnk = unhand(com)->pUnk;
    copies_.push_back(h);
    return h;
  }
  void TearDown() override {
    for (HCOM* h : copies_) unhand(h)->pUnk = 0;  // the COM object holds the reference
    JvLogic::TearDown();
  }
  std::int32_t Put(HCOM* map, const char* name, HCOM* buffer) {
    return static_cast<std::int32_t>(
        Native(kDecls, map, "TemplateMapBasic", "putnative", {P(JStr(name)), P(buffer)}));
  }
  std::int32_t Row(HCOM* data, const char* row) {
    return static_cast<std::int32_t>(
        Native(kDecls, data, "TemplateDataBasic", "rowAppendnative", {P(row ? JStr(row) : nullptr)}));
  }
  std::int32_t Group(HCOM* data, HCOM* group) {
    return static_cast<std::int32_t>(Native(kDecls, data, "TemplateDataBasic", "groupAppendnative", {P(group)}));
  }
  static std::string Value(ITQTemplateData* d, const char* name) {
    TQComPtr<ITQBuffer> b;
    if (d->GetValue(name, b.put()) != TQ_S_OK || b.get() == nullptr) return "<none>";
    std::string v(reinterpret_cast<const char*>(b->GetAddress()), b->GetSize());
    b.reset();
    return v.c_str();
  }
  HCOM* Buffer(const char* text) {
    TQComPtr<ITQBuffer> b(TQCreateBufferFromString(text));
    HCOM* h = Obj(b.get(), "com/zivezevivi/util/Buffer");
    b.reset();
    return h;
  }

  std::vector<HCOM*> copies_;
};

TEST_F(JvLogicTemplates, MapsAndDataAreMadeAndFilledThroughTheirNatives) {
  HCOM* map = NewMap();
  HCOM* items = NewData("items");
  ASSERT_NE(map, nullptr);
  ASSERT_NE(items, nullptr);
  auto* nativeMap = static_cast<ITQTemplateMap*>(tqtest::PUnkTarget(map));
  auto* nativeItems = static_cast<ITQTemplateData*>(tqtest::PUnkTarget(items));
  EXPECT_EQ(Count(nativeMap), 1u) << "the COM object holds the only reference";
  EXPECT_EQ(Count(nativeItems), 1u);
  EXPECT_STREQ(static_cast<TQTemplateDataBasic*>(nativeItems)->Name(), "items");

  EXPECT_EQ(Put(map, "title", Buffer("Fruits")), 0);
  TQComPtr<ITQBuffer> got;
  ASSERT_EQ(nativeMap->Get("title", nullptr, nullptr, got.put()), TQ_S_OK);
  ASSERT_NE(got.get(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->GetAddress()), got->GetSize()).c_str(),
            std::string("Fruits"));
  got.reset();

  // groupAppend(null) reaches GroupAppend with a null group: it fails
  // without a row, and appends nothing after one.
  EXPECT_EQ(Group(items, nullptr), static_cast<std::int32_t>(TQ_E_FAIL));
  EXPECT_EQ(Row(items, "name=fig;note=a\\;b"), 0);
  EXPECT_EQ(Value(nativeItems, "items.note"), "a;b");
  EXPECT_EQ(Group(items, nullptr), 0);
  HCOM* colors = NewData("colors");
  EXPECT_EQ(Row(colors, "c=green"), 0);
  EXPECT_EQ(Group(items, colors), 0);
  EXPECT_EQ(Value(nativeItems, "colors.c"), "green");
  EXPECT_EQ(Count(static_cast<ITQTemplateData*>(tqtest::PUnkTarget(colors))), 2u) << "held by its parent row";

  // Handles that hold no basic map or data: 0 and nothing called.
  HCOM* emptyData = Keep(static_cast<HCOM*>(nmi::NewObject(kDataClass)));
  HCOM* emptyMap = Keep(static_cast<HCOM*>(nmi::NewObject(kMapClass)));
  HCOM* mapAsData = Obj(nativeMap, kDataClass);
  HCOM* dataAsMap = Obj(nativeItems, kMapClass);
  TQComPtr<ForeignData> foreign(new ForeignData());
  HCOM* foreignData = Obj(foreign.get(), kDataClass);
  for (HCOM* h : {emptyData, mapAsData, foreignData}) {
    EXPECT_EQ(Row(h, "name=x"), 0);
    EXPECT_EQ(Group(h, colors), 0);
  }
  for (HCOM* h : {emptyMap, dataAsMap}) EXPECT_EQ(Put(h, "title", Buffer("x")), 0);
  EXPECT_EQ(static_cast<TQTemplateDataBasic*>(nativeItems)->RowCount(), 1u);
  ASSERT_EQ(nativeMap->Get("title", nullptr, nullptr, got.put()), TQ_S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->GetAddress()), got->GetSize()).c_str(),
            std::string("Fruits"));
  got.reset();
  // A group handle without basic data is passed on as null.
  EXPECT_EQ(Group(items, mapAsData), 0);
  EXPECT_EQ(Group(colors, foreignData), 0);
}

// A template on disk and one in a Java byte array, evaluated by the real
// template module of a bootstrapped context into Java stream buffers.
class JvLogicEval : public JvLogicTemplates {
 protected:
  void SetUp() override {
    JvLogicTemplates::SetUp();
    vm_.Declare(kBaseDecls);
    ASSERT_TRUE(vm_.LoadLibrary("jvbase"));
    std::string dir;
    ASSERT_NO_FATAL_FAILURE(tqtest::StartTemplateHost(&root_, &ctx_, &tmpl_, &dir));
    std::ofstream(dir + "/fruit.html")
        << "<tq!title!>:<tq type=tile id=items>[<tq!items.name!><tq type=tile id=colors>(<tq!colors.c!>)</tq>]</tq>";
    native_ = nmi::NewObject("com/zivezevivi/util/TQnative");
  }
  void TearDown() override {
    JvLogicTemplates::TearDown();
    kept_.clear();
    tqtest::StopTemplateHost(ctx_, tmpl_);
  }
  HCOM* NewStreamBuffer() {
    return Keep(reinterpret_cast<HCOM*>(
        Native(kBaseDecls, native_, "TQnative", "nativeCreateStreamBuffer", {}, "jvbase")));
  }
  std::string Data(HCOM* streamBuffer) {
    auto* a = reinterpret_cast<HArrayOfByte*>(
        Native(kBaseDecls, streamBuffer, "StreamBuffer", "getStreamDatanative", {}, "jvbase"));
    char* p = TQJavaUnhandArrayOfByte(a);
    return p == nullptr ? "<none>" : std::string(p, static_cast<std::size_t>(TQJavaArrayOfByteSize(a)));
  }

  std::unique_ptr<tqtest::TempInstallRoot> root_;
  ITQContext* ctx_ = nullptr;
  ITQObject* tmpl_ = nullptr;
  Hjava_lang_Object* native_ = nullptr;
};

TEST_F(JvLogicEval, ATemplateOnDiskFillsAJavaStreamBuffer) {
  HCOM* map = NewMap();
  HCOM* items = NewData("items");
  HCOM* colors = NewData("colors");
  ASSERT_EQ(Put(map, "title", Buffer("Fruits")), 0);
  ASSERT_EQ(Row(items, "name=fig"), 0);
  ASSERT_EQ(Row(items, "name=pear"), 0);
  ASSERT_EQ(Row(colors, "c=green"), 0);
  ASSERT_EQ(Group(items, colors), 0);  // under the pear

  HCOM* app = NewAppLogic();
  Request rq;
  HCOM* in = Obj(rq.in.get());
  HCOM* out = Obj(rq.out.get());
  HCOM* request = Obj(rq.request.get());
  HCOM* context = Obj(ctx_);
  ASSERT_EQ(Before(app, in, out, context, request), 0);
  HCOM* sb = NewStreamBuffer();
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(Logic(app, "evalTemplatenative", {P(JStr("fruit.html")), P(items), P(map), P(sb), P(nullptr)}), 0);
  EXPECT_EQ(Data(sb), "Fruits:[fig][pear(green)]");

  // Only the array's first `length` bytes are the template.
  HCOM* one = NewData("one");
  ASSERT_EQ(Row(one, "name=kiwi"), 0);
  HCOM* sb2 = NewStreamBuffer();
  const std::string text = "<tq!title!>!<tq!one.name!>";
  EXPECT_EQ(Logic(app, "evalTemplateBuffernative",
                  {P(JBytes(text + "<tq!title!>")), I(static_cast<std::int32_t>(text.size())), P(one), P(map),
                   P(sb2), P(nullptr)}),
            0);
  EXPECT_EQ(Data(sb2), "Fruits!kiwi");

  // An expression evaluated by the context's evaluator over the input data
  // comes back as a Java string; one it cannot evaluate gives null.
  auto* value = reinterpret_cast<Hjava_lang_String*>(
      Logic(app, "evalExpressionnative", {P(JStr("one.name")), I(0), P(one), P(nullptr)}));
  EXPECT_EQ(tqtest::Chars(value), u"kiwi");
  EXPECT_EQ(Logic(app, "evalExpressionnative", {P(JStr("one.missing")), I(0), P(one), P(nullptr)}), 0);
  EXPECT_EQ(After(app, in, out, request, 0), 0);
}

}  // namespace
