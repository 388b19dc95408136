// The engine's request services as application logic meets them: a
// registered component run in a bootstrapped context by class identifier and
// by name, waited for or with a completion order, and through tqhost
// --request; requests of the request managers and the sinks told of their
// end; a SQLite query driving a tile of the template module.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capturestream.h"
#include "echocomp.h"
#include "programs/engine/engine.h"
#include "fakes.h"
#include "installroot.h"
#include "toolrun.h"
#include "tqbootstrap.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqnotify.h"
#include "tqqueue.h"
#include "tqtemplate.h"
#include "tqvallist.h"

namespace {

// Kernel thread id by raw syscall. Its decimal text is compared with the "thread" value a request
// leaves in its output list.
long Tid() { return long(syscall(SYS_gettid)); }

std::string Str(ITQValList* list, const char* key) {
  char b[512] = {};
  return list->GetValString(key, b, sizeof b) == TQ_S_OK ? b : "<none>";
}

// Used both by the fixture and by the tqhost test, so the two install roots register the same
// classes.
std::vector<tqtest::RegisteredClass> EchoClasses() {
  auto classes = tqtest::RuntimeClasses();
  classes.push_back({TQTEST_ECHO_CLSID, "Engine Echo", TQTEST_ECHO_LIBRARY});
  return tqtest::WithClassesOf(classes, {"tmplconvert"});
}

// Registers the echo component's class name under NameTrans.
void AddNameTrans(tqtest::TempInstallRoot& root) {
  // Reads the registration file back and writes it again with two tab-separated lines added: one
  // carrying the NameTrans key, one pairing the echo name with its class identifier. Both users
  // call this before a context is booted or tqhost is started on the root.
  root.WriteRegDat(root.ReadRegDat() + "4\tNameTrans\t\t0\n0\t" + TQTEST_ECHO_NAME + "\t1\t" + TQTEST_ECHO_CLSID +
                   "\n");
}

// A context bootstrapped on a fresh install root as a host starts it, with
// the thread module loaded and the engine's services registered.
class Engine : public ::testing::Test {
 protected:
  // The order matters: the install root with its name entry, then the context booted on it, then
  // the thread module, then the engine's services, and last the lookup of the request service,
  // which is fetched from the context by name. A failed ASSERT here skips the test body, but gtest
  // still calls TearDown.
  void SetUp() override {
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(EchoClasses(), &none);
    ASSERT_TRUE(root_->Ok());
    AddNameTrans(*root_);
    ctx_.reset(root_->Boot());
    ASSERT_NE(ctx_.get(), nullptr);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleThread_Basic, 0, 0, threads_.put()), TQ_S_OK);
    ASSERT_EQ(TQEngineRegisterServices(ctx_.get(), root_->Dir().c_str()), TQ_S_OK);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQNewRequest", requests_.put()), TQ_S_OK);
    in_.reset(TQCreateValList());
    out_.reset(TQCreateValList());
  }
  // Undoes SetUp after waiting for the engine to go idle, so that no asynchronous request is still
  // working with the lists when they are released. The request service is let go before the
  // services are unregistered, the context last. ctx_ is tested because TearDown also runs when
  // SetUp stopped before the context was made.
  void TearDown() override {
    EXPECT_EQ(TQEngineWaitIdle(30), TQ_S_OK);
    in_.reset();
    out_.reset();
    requests_.reset();
    if (ctx_) TQEngineUnregisterServices(ctx_.get());
    threads_.reset();
    ctx_.reset();
  }

  // Declared first and so destroyed last: the directory outlives the context booted on it.
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  // Held to keep a reference to the thread module while a test runs; the tests do not call it.
  TQComPtr<ITQObject> threads_;
  TQComPtr<ITQNewRequest> requests_;
  // in_ and out_ serve successive requests of one test. Values stay in them until overwritten or
  // removed, so a test that looks for a fresh result must first remove the old one.
  TQComPtr<ITQValList> in_;
  TQComPtr<ITQValList> out_;
};

TEST_F(Engine, RunsAComponentByClassOrRegisteredName) {
  in_->SetValString("who", "ann");
  for (const char* name : {TQTEST_ECHO_CLSID, TQTEST_ECHO_NAME}) {
    // Without this the second pass could find the reply left by the first and pass although
    // nothing ran.
    out_->RemoveVal("http");
    ASSERT_EQ(requests_->NewRequest(name, in_.get(), out_.get(), 0, 0, 0), TQ_S_OK) << name;
    EXPECT_EQ(Str(out_.get(), "http"), "<p>hello ann</p>") << name;
    EXPECT_EQ(Str(out_.get(), "component"), TQTEST_ECHO_CLSID) << name;   // the request names its class
    EXPECT_EQ(Str(out_.get(), "thread"), std::to_string(Tid())) << name;  // run on the caller's thread
  }
  // This engine by its own address is this engine too.
  EXPECT_EQ(requests_->NewRequest(TQTEST_ECHO_NAME, in_.get(), out_.get(), TQGetThisEngineHost(),
                                  TQGetThisEnginePort(), 0),
            TQ_S_OK);

  // Two kinds of refusal are kept apart: a name with no class behind it is TQ_E_NOCLASS, while an
  // empty name is a bad argument.
  EXPECT_EQ(requests_->NewRequest("NoSuchComponent", in_.get(), out_.get(), 0, 0, 0), TQ_E_NOCLASS);
  EXPECT_EQ(requests_->NewRequest("", in_.get(), out_.get(), 0, 0, 0), TQ_E_INVALIDARG);
  // A class that is not registered.
  EXPECT_NE(requests_->NewRequest("{7E57DEAD-5154-11D0-8024-000000000001}", in_.get(), out_.get(), 0, 0, 0),
            TQ_S_OK);
  // Another engine is not reached.
  out_->RemoveVal("http");
  EXPECT_EQ(requests_->NewRequest(TQTEST_ECHO_NAME, in_.get(), out_.get(), 0x0A000001, 9999, 0), TQ_E_NOCLASS);
  // The reply was removed before the call, so finding none also shows that the request was not
  // quietly run here instead.
  EXPECT_EQ(Str(out_.get(), "http"), "<none>");
  // The component's failure is the request's.
  in_->SetValString("mode", "fail");
  EXPECT_EQ(requests_->NewRequest(TQTEST_ECHO_NAME, in_.get(), out_.get(), 0, 0, 0), TQ_E_FAIL);
}

// Checks TQEngineRunRequest, which hands back one block of headers and body with its length. What
// the component wrote to the stream is preferred; otherwise the "http" value of the output list
// becomes the body of an HTML reply.
TEST_F(Engine, TheRunnerRepliesWithTheStreamElseTheOutputList) {
  struct Case {
    const char* mode;
    TQSTATUS status;
    std::string reply;
  };
  for (const Case& c :
       {Case{"stream", TQ_S_OK, "Content-Type: text/plain\r\n\r\nstreamed to bob"},
        Case{"page", TQ_S_OK, "Content-Type: text/html\r\n\r\n<p>hello bob</p>"}, Case{"fail", TQ_E_FAIL, ""}}) {
    // New lists for each case, so that neither the mode nor the output of one case can reach the
    // next.
    TQComPtr<ITQValList> in(TQCreateValList());
    TQComPtr<ITQValList> out(TQCreateValList());
    in->SetValString("who", "bob");
    in->SetValString("mode", c.mode);
    char* reply = nullptr;
    // Starts at a length none of the expected replies has (the stream and page replies are 43
    // bytes each), so a runner that left it unset would be noticed.
    TQULONG length = 99;
    EXPECT_EQ(TQEngineRunRequest(ctx_.get(), TQTEST_ECHO_NAME, in.get(), out.get(), &reply, &length), c.status)
        << c.mode;
    // A buffer is expected even when the request fails.
    ASSERT_NE(reply, nullptr) << c.mode;
    EXPECT_EQ(std::string(reply, length), c.reply) << c.mode;
    // The reply belongs to the caller and must be released with the array form of delete.
    delete[] reply;
    // The stream was the request's only.
    tagTQVAL v{};
    // The caller's input list must come back without a TQ_stream entry, or a later request given
    // the same list would meet the stream of one already over.
    EXPECT_NE(in->GetValByRef("TQ_stream", &v), TQ_S_OK) << c.mode;
  }
}

// Waits until the order has finished; its value.
TQULONG Finished(ITQOrder* order) {
  // Polls every 2 ms while the order is pending. Starting from TQORDER_PENDING means that if
  // GetState fails without setting the state, the loop ends and the check below reports it.
  TQULONG state = TQORDER_PENDING, value = 0;
  // A steady clock is not moved by changes of the system time; the 20 second limit turns a stuck
  // order into a test failure instead of a hang.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (order->GetState(&state, &value, nullptr) == TQ_S_OK && state == TQORDER_PENDING &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value.
  EXPECT_EQ(state, TQORDER_DONE);
  // For a request's order this is the component's status, which callers compare with TQ_S_OK or
  // TQ_E_FAIL.
  return value;
}

TEST_F(Engine, AnAsynchronousRequestRunsOnAThreadOfItsOwnAndDoesItsOrder) {
  in_->SetValString("who", "cy");
  TQComPtr<ITQObject> o;
  ASSERT_EQ(requests_->NewRequestAsync(TQTEST_ECHO_NAME, in_.get(), out_.get(), 0, 0, 0, o.put()), TQ_S_OK);
  ASSERT_NE(o.get(), nullptr);
  TQComPtr<ITQOrder> order;
  ASSERT_EQ(o.As(order), TQ_S_OK);
  // The order is held through its own interface from here on; o is emptied so that it can receive
  // the next order.
  o.reset();
  EXPECT_EQ(Finished(order.get()), TQ_S_OK);
  order.reset();
  // The output list is filled on another thread, so it is read only after the order has been seen
  // to finish.
  EXPECT_EQ(Str(out_.get(), "http"), "<p>hello cy</p>");
  EXPECT_NE(Str(out_.get(), "thread"), "<none>");
  EXPECT_NE(Str(out_.get(), "thread"), std::to_string(Tid()));

  // A failing component: the order carries its status.
  in_->SetValString("mode", "fail");
  ASSERT_EQ(requests_->NewRequestAsync(TQTEST_ECHO_CLSID, in_.get(), out_.get(), 0, 0, 0, o.put()), TQ_S_OK);
  ASSERT_EQ(o.As(order), TQ_S_OK);
  o.reset();
  EXPECT_EQ(Finished(order.get()), TQ_E_FAIL);
  order.reset();

  // What cannot start gives no order.
  ITQObject* none = reinterpret_cast<ITQObject*>(this);  // must come back cleared
  EXPECT_EQ(requests_->NewRequestAsync("NoSuchComponent", in_.get(), out_.get(), 0, 0, 0, &none), TQ_E_NOCLASS);
  // A raw pointer is used because it starts with a value that holds no reference; a TQComPtr would
  // try to release it.
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(requests_->NewRequestAsync(TQTEST_ECHO_NAME, in_.get(), out_.get(), 0x0A000001, 9999, 0, &none),
            TQ_E_NOCLASS);
  EXPECT_EQ(none, nullptr);
  // The caller must take the order: a null place for it is refused, even though the component
  // itself could be run.
  EXPECT_EQ(requests_->NewRequestAsync(TQTEST_ECHO_NAME, in_.get(), out_.get(), 0, 0, 0, nullptr),
            TQ_E_INVALIDARG);
}

// A thread whose request has ended takes the next one instead of a new
// thread being made for it; once the engine is idle no such thread is left,
// and the next request gets a new one.
TEST_F(Engine, AsynchronousRequestsReuseEndedThreadsUntilTheEngineIsIdle) {
  // Runs one request to its end and returns the id of the thread it ran on, or on any failure a
  // value the asserts below reject. As it waits for the order, the requests follow one another and
  // do not overlap.
  auto run = [this]() -> std::string {
    TQComPtr<ITQObject> o;
    if (requests_->NewRequestAsync(TQTEST_ECHO_NAME, in_.get(), out_.get(), 0, 0, 0, o.put()) != TQ_S_OK || !o)
      return "";
    auto order = o.TryAs<ITQOrder>();
    o.reset();
    if (!order) return "";
    const TQSTATUS st = Finished(order.get());
    order.reset();
    return st == TQ_S_OK && Str(out_.get(), "http") == "<p>hello kim</p>" ? Str(out_.get(), "thread") : "";
  };
  in_->SetValString("who", "kim");
  std::vector<std::string> threads;
  for (int i = 0; i < 40; ++i) {
    threads.push_back(run());
    // Stops at the first failed run, since its result is not a thread id and would distort the
    // count below.
    ASSERT_NE(threads.back(), "") << i;
    EXPECT_NE(threads.back(), std::to_string(Tid()));
  }
  // std::unique drops only neighbouring duplicates, so the ids are sorted first. For example 12,
  // 10, 12, 10 becomes 10, 10, 12, 12 and then 10, 12 with distinct = 2; what lies after those two
  // elements is unspecified.
  std::sort(threads.begin(), threads.end());
  const auto distinct = std::unique(threads.begin(), threads.end()) - threads.begin();
  // The limit is well above one because an order can be seen as finished before its thread is
  // ready to take another, and a further thread may then be used.
  EXPECT_LT(distinct, 20) << "requests one after another should share a few threads";

  ASSERT_EQ(TQEngineWaitIdle(30), TQ_S_OK);
  const std::string after = run();
  ASSERT_NE(after, "");
  // Searches only the distinct ids at the front, which are still in string order as binary_search
  // requires. Linux gives out thread ids in rising order until they wrap, so an ended thread's id
  // is not expected back so soon.
  EXPECT_FALSE(std::binary_search(threads.begin(), threads.begin() + distinct, after))
      << "a thread kept before the engine was idle ran a later request";
}

// Needs no fixture: tqhost runs as a separate process and sets up its own context on the root
// given to it. The cases fix the exit codes: 0 for a reply printed, 1 for a request that failed, 2
// for arguments that cannot be used.
TEST(EngineHost, RunsOneRequestAndPrintsItsReply) {
  std::vector<std::string> none;
  tqtest::TempInstallRoot root(EchoClasses(), &none);
  ASSERT_TRUE(root.Ok());
  AddNameTrans(root);
  const std::string host = tqtest::ProgramPath("tqhost");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;  // the whole of standard output
    std::string err;  // a part of standard error
  };
  // A value is split at its first equals sign, so who=a=b gives the key who and the value a=b. An
  // argument without a key or without an equals sign is refused before any request is reported as
  // failed.
  const std::vector<Case> cases = {
      {{TQTEST_ECHO_NAME, "who=zed"},
       0,
       "Content-Type: text/html\r\n\r\n<p>hello zed</p>",
       "engine services registered"},
      {{TQTEST_ECHO_CLSID, "mode=stream", "who=a=b"}, 0, "Content-Type: text/plain\r\n\r\nstreamed to a=b", ""},
      {{TQTEST_ECHO_NAME, "mode=fail"}, 1, "", "request EngineEcho failed (status 0x8024000D)"},
      {{"NoSuchComponent"}, 1, "", "failed (status 0x80240011)"},
      {{TQTEST_ECHO_NAME, "novalue"}, 2, "", "request value novalue is not KEY=VALUE"},
      {{TQTEST_ECHO_NAME, "=x"}, 2, "", "is not KEY=VALUE"},
      {{}, 2, "", "--request needs a component name"},
  };
  for (const Case& c : cases) {
    // --request comes last so that the case's own arguments follow it directly; the case with no
    // arguments thus leaves it without a name.
    std::vector<std::string> args{"--root", root.Dir(), "--request"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tqtest::ToolResult r = tqtest::RunTool(host, args);
    // A label for failure messages, made of the component and at most one of its values.
    std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exit_code, c.exit) << what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
  }
}

// ---------------------------------------------------------------------------
// Requests of the request managers.

class Closure : public TQObjectImpl<TQQI_STANDARD, ITQEBClosure> {
 public:
  // Answers TQ_S_OK even when no object has been set.
  TQSTATUS GetObject(ITQObject** out) override {
    obj_.copy_to(out);
    return TQ_S_OK;
  }
  TQSTATUS SetObject(ITQObject* o) override {
    // share, and not the plain constructor that takes over a new object's reference: callers pass
    // a borrowed pointer and go on using their own.
    obj_ = TQComPtr<ITQObject>::share(o);
    return TQ_S_OK;
  }

 private:
  TQComPtr<ITQObject> obj_;
};

// The XA manager's serving side: moves the object of closure in to closure
// out and answers `result`.
class FakeXA : public TQObjectImpl<TQQI_STANDARD, ITQFPXAMgr> {
 public:
  explicit FakeXA(TQSTATUS result) : result_(result) {}
  // This and the next two calls play no part in the test; they fail so that a step relying on one
  // would not appear to succeed.
  TQSTATUS RequiresXA(ITQFPRequest*, char*) override { return TQ_E_FAIL; }
  TQSTATUS RequiresXARouting(ITQFPRequest*, char*) override { return TQ_E_FAIL; }
  TQSTATUS SendInternalReq(ITQFPRequest*, ITQFPReply**) override { return TQ_E_FAIL; }
  // The object is moved whatever result_ is, so a test can tell from closure out that the call was
  // made even when the answer is a failure.
  TQSTATUS ReceiveInternalReq(ITQEBClosure* in, ITQEBClosure* out) override {
    thread = Tid();
    TQComPtr<ITQObject> o;
    in->GetObject(o.put());
    out->SetObject(o.get());
    return result_;
  }
  // Atomic because it is set on the thread that runs the step and read by the test's thread.
  std::atomic<long> thread{0};

 private:
  TQSTATUS result_;
};

class Sink : public TQObjectImpl<TQQI_STANDARD, ITQNotify> {
 public:
  // Finishes the request from within its own notification, then records what it was told. The
  // three records are made under one lock before waiters are woken, so a waiter that sees the code
  // also sees the matching user value and thread.
  TQSTATUS OnNotify(ITQObject* source, TQULONG code, std::uintptr_t, std::uintptr_t,
                    std::uintptr_t user) override {
    TQComPtr<ITQRequestAdmin> admin;
    // Done before mu_ is taken: should Complete lead to another notification on this thread, it
    // would not block on a mutex that is already held.
    if (source != nullptr && TQAs(source, admin) == TQ_S_OK) admin->Complete(0);
    std::lock_guard<std::mutex> g(mu_);
    codes.push_back(code);
    users.push_back(user);
    thread = Tid();
    cv_.notify_all();
    return TQ_S_OK;
  }
  // Waits up to 20 seconds for n notifications in total and returns false if they do not come. The
  // count is tested before sleeping, so one that arrived earlier is not missed.
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return codes.size() >= n; });
  }
  // Written under mu_. The tests read these members without it, after WaitFor or after a Dispatch
  // that tells its sinks before returning.
  std::vector<TQULONG> codes;
  std::vector<std::uintptr_t> users;
  long thread = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Forwards to the engine's own new-request service and keeps the names it
// was asked for.
class NameTap : public TQObjectImpl<TQQI_STANDARD, ITQNewRequest> {
 public:
  explicit NameTap(ITQNewRequest* inner) : inner_(inner) {}
  TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                      TQULONG flags) override {
    // A null name is kept as blank text, since a std::string must not be built from a null
    // pointer; the call is still passed on unchanged.
    names.push_back(name != nullptr ? name : "");
    return inner_->NewRequest(name, in, out, host, port, flags);
  }
  TQSTATUS NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                           TQULONG flags, ITQObject** order) override {
    // Passed on without being recorded, so names lists the waited-for requests alone.
    return inner_->NewRequestAsync(name, in, out, host, port, flags, order);
  }
  std::vector<std::string> names;

 private:
  // Not owned: whoever makes the tap must keep the inner service alive for as long as the tap can
  // be called.
  ITQNewRequest* inner_;
};

// A web request (the web step list) runs on the thread that dispatches it:
// its end is told before Dispatch returns.  The component named by the
// path runs through the context's new-request service: the engine's own
// runs it by class, another is asked with the class identifier's text.
TEST_F(Engine, AWebRequestRunsOnTheDispatchingThread) {
  TQComPtr<ITQRequestMgr> mgr;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQRequestMgr", mgr.put()), TQ_S_OK);
  TQComPtr<ITQObject> steps;
  ASSERT_EQ(ctx_->GetObject("TQRequest_StepList_HTTP", 0, 0, 0, steps.put(), nullptr), TQ_S_OK);
  ASSERT_NE(steps.get(), nullptr);
  TQComPtr<NameTap> tap(new NameTap(requests_.get()));
  for (const bool tapped : {false, true}) {
    SCOPED_TRACE(tapped ? "another service" : "the engine's service");
    // The second pass puts the tap in place of the engine's service. It forwards to that same
    // service, so the outcome must be the same in both passes.
    if (tapped) ctx_->SetObject("IID_ITQNewRequest", 0, 0, 0, tap->AsObject(), nullptr, nullptr, 0);
    TQComPtr<ITQValList> in(TQCreateValList());
    TQComPtr<ITQValList> out(TQCreateValList());
    in->SetValString("who", "lee");
    // Request variables, one KEY=VALUE to a line, closed by an empty line. The last part of the
    // path names the component.
    const std::string text = std::string("REQUEST_METHOD=GET\nPATH_INFO=/app/") + TQTEST_ECHO_NAME + "\n\n";
    TQComPtr<ITQBuffer> body(TQCreateBuffer());
    ASSERT_NE(body.get(), nullptr);
    // The buffer gets exactly the length of the text, without a terminating zero.
    ASSERT_EQ(body->Alloc(TQULONG(text.size())), TQ_S_OK);
    std::memcpy(body->GetAddress(), text.data(), text.size());
    TQComPtr<ITQObject> admin;
    ASSERT_EQ(
        mgr->CreateRequestAdmin(GUID_NULL, 0, 0, steps.get(), in.get(), out.get(), nullptr, 0, 0, admin.put()),
        TQ_S_OK);
    TQComPtr<ITQRequestAdmin> ra;
    TQComPtr<ITQNotifySource> source;
    // The admin object is reached through two interfaces, one to start the request and one to
    // register for its end.
    ASSERT_EQ(admin.As(ra), TQ_S_OK);
    ASSERT_EQ(admin.As(source), TQ_S_OK);
    ASSERT_EQ(ra->AttachWebRequest(0, 7, nullptr, nullptr, body.get()), TQ_S_OK);
    TQComPtr<Sink> sink(new Sink());
    TQULONG cookie = 0;
    // Must come before Dispatch, because the end is told during that call and a sink added later
    // would miss it.
    ASSERT_EQ(source->AddNotify(sink.get(), 0, 0, 1, &cookie), TQ_S_OK);
    ASSERT_EQ(ra->Dispatch(3), TQ_S_OK);
    EXPECT_EQ(sink->codes, std::vector<TQULONG>{0x40003});  // already told
    EXPECT_EQ(sink->thread, Tid());
    EXPECT_EQ(Str(out.get(), "http"), "<p>hello lee</p>");
    EXPECT_EQ(Str(out.get(), "thread"), std::to_string(Tid()));
  }
  // One entry for two passes: the first did not go through the tap. It holds the class identifier
  // although the path gave the registered name, so the name was translated before the service was
  // asked.
  EXPECT_EQ(tap->names, std::vector<std::string>{TQTEST_ECHO_CLSID});
  // Puts the engine's service back, as the tap points to it without owning it and TearDown is
  // about to release it.
  ctx_->SetObject("IID_ITQNewRequest", 0, 0, 0, requests_.get(), nullptr, nullptr, 0);
}

// Uses a fake context instead of a booted one. The four cases cover both managers succeeding, the
// XA manager answering with a failure, and an input object that is not a closure; each must end in
// exactly one notification to every sink still registered.
TEST(EngineRequestAdmin, TheInternalBeanStepRunsOnAnotherThreadAndEveryEndIsTold) {
  struct Case {
    const char* manager;
    TQSTATUS xa;
    bool closures;
    TQULONG code;
  };
  for (const Case& c :
       {Case{"IID_ITQXARequestMgr", TQ_S_OK, true, 0x40003}, Case{"IID_ITQRequestMgr", TQ_S_OK, true, 0x40003},
        Case{"IID_ITQXARequestMgr", TQ_E_FAIL, true, 0x40001},
        Case{"IID_ITQXARequestMgr", TQ_S_OK, false, 0x40001}}) {
    SCOPED_TRACE(std::string(c.manager) + " " + std::to_string(c.code));
    TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext());
    ASSERT_EQ(TQEngineRegisterServices(ctx.get(), "/tmp"), TQ_S_OK);
    TQComPtr<FakeXA> xa(new FakeXA(c.xa));
    // The fake is put into the context under the name of the XA manager, in place of a real
    // serving side.
    ctx->SetObject("IID_ITQFPXAMgr", 0, 0, 0, xa->AsObject(), nullptr, nullptr, 0);
    TQComPtr<ITQRequestMgr> mgr;
    ASSERT_EQ(TQContextGet(ctx.get(), c.manager, mgr.put()), TQ_S_OK);
    TQComPtr<ITQObject> steps;
    ASSERT_EQ(ctx->GetObject("TQRequest_Step_InternalBean", 0, 0, 0, steps.put(), nullptr), TQ_S_OK);
    TQComPtr<Closure> in(new Closure());
    TQComPtr<Closure> out(new Closure());
    TQComPtr<ITQObject> payload(TQCreateValList());
    in->SetObject(payload.get());
    // A value list does not serve as a closure, so the last case must end with the failure code
    // although its fake would answer TQ_S_OK.
    TQComPtr<ITQObject> notAClosure(TQCreateValList());
    TQComPtr<ITQObject> admin;
    ASSERT_EQ(mgr->CreateRequestAdmin(CLSID_TQTestEngineEcho, 0, 0, steps.get(),
                                      c.closures ? in->AsObject() : notAClosure.get(), out->AsObject(), nullptr, 0,
                                      0, admin.put()),
              TQ_S_OK);
    TQComPtr<ITQNotifySource> source;
    ASSERT_EQ(admin.As(source), TQ_S_OK);
    TQComPtr<Sink> first(new Sink());
    TQComPtr<Sink> second(new Sink());
    TQULONG c1 = 0, c2 = 0, c3 = 0;
    // The user values 7 and 8 are handed back with the notification and show that each sink is
    // told with its own.
    ASSERT_EQ(source->AddNotify(first.get(), 0, 0, 7, &c1), TQ_S_OK);
    ASSERT_EQ(source->AddNotify(second.get(), 0, 0, 8, &c2), TQ_S_OK);
    // A sink taken off again hears nothing.
    TQComPtr<Sink> gone(new Sink());
    ASSERT_EQ(source->AddNotify(gone.get(), 0, 0, 9, &c3), TQ_S_OK);
    EXPECT_EQ(source->DelNotify(c3), TQ_S_OK);
    // The cookie is spent after the first removal, so a second one finds nothing.
    EXPECT_EQ(source->DelNotify(c3), TQ_E_NOCLASS);

    TQComPtr<ITQRequestAdmin> ra;
    ASSERT_EQ(admin.As(ra), TQ_S_OK);
    // A refused argument does not use up the single dispatch: the call after it still succeeds.
    EXPECT_EQ(ra->Dispatch(4), TQ_E_INVALIDARG);
    ASSERT_EQ(ra->Dispatch(3), TQ_S_OK);
    EXPECT_EQ(ra->Dispatch(3), TQ_E_FAIL);  // once only
    // The step runs on another thread, so unlike the web request the end may come after Dispatch
    // has returned and has to be waited for.
    ASSERT_TRUE(first->WaitFor(1));
    ASSERT_TRUE(second->WaitFor(1));
    EXPECT_EQ(first->codes, std::vector<TQULONG>{c.code});
    EXPECT_EQ(first->users, std::vector<std::uintptr_t>{7});
    EXPECT_EQ(second->users, std::vector<std::uintptr_t>{8});
    EXPECT_NE(first->thread, Tid());
    EXPECT_TRUE(gone->codes.empty());
    TQULONG state = 0;
    EXPECT_EQ(ra->GetState(&state), TQ_S_OK);
    // The state is the low 16 bits of the notified code: 0x40003 gives 3 and 0x40001 gives 1.
    EXPECT_EQ(state, c.code & 0xFFFF);
    if (c.closures) {
      EXPECT_NE(xa->thread.load(), Tid());  // the step ran away from the dispatching thread
      TQComPtr<ITQObject> moved;
      out->GetObject(moved.put());
      // The very same object must arrive, not a copy. This holds in the failing XA case too, since
      // the fake moves it before answering.
      EXPECT_EQ(moved.get(), payload.get());
    }
    // The sinks are told while the worker may still be finishing, so the engine must be idle
    // before its objects are released. The test's own references go next, then the services are
    // unregistered, and the context is cleared last.
    EXPECT_EQ(TQEngineWaitIdle(20), TQ_S_OK);
    ra.reset();
    source.reset();
    admin.reset();
    first.reset();
    second.reset();
    gone.reset();
    in.reset();
    out.reset();
    payload.reset();
    notAClosure.reset();
    steps.reset();
    mgr.reset();
    xa.reset();
    TQEngineUnregisterServices(ctx.get());
    ctx->Clear();
  }
}

// ---------------------------------------------------------------------------
// A query's rows through a tile template, evaluated by the template module
// with the engine's evaluator.

TEST_F(Engine, ASQLiteQueryDrivesATile) {
  std::string dir = root_->Dir() + "/data/shop";
  // mkdir makes one level only, so data must already exist in the install root. The directory shop
  // and the file main.db are what the DSN and DB values below refer to.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/main.db").c_str(), &db), SQLITE_OK);
  // The rows go in unsorted, so the order seen in the output comes from each query's ORDER BY.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE items(name TEXT, price INTEGER);"
                         "INSERT INTO items VALUES('pear', 5), ('apple', 3), ('fig', 9);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the engine opens the file through a connection of its own.
  sqlite3_close(db);
  TQComPtr<ITQObject> tmpl;
  // The reference in tmpl keeps the module loaded for the evaluations below.
  ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleTemplate_Basic, 0, 0, tmpl.put()), TQ_S_OK);
  TQComPtr<ITQModuleData> data;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQModuleData", data.put()), TQ_S_OK);
  TQComPtr<ITQValList> p(TQCreateValList());
  p->SetValString("DSN", "shop");
  p->SetValString("DB", "main");
  TQComPtr<ITQObject> conn;
  ASSERT_EQ(data->CreateDataConn(0, TQDATA_DRIVER_DEFAULT, p.get(), conn.put()), TQ_S_OK);
  // The connection must not depend on the caller keeping the parameters, so they are dropped
  // before the first query.
  p.reset();

  struct Case {
    const char* sql;
    const char* text;
    std::string out;
  };
  // In the first case price < 9 leaves apple and pear; the gdtilerec mark stands before the second
  // record, not the first. In the second, max=1 shows one of three rows. In the third no row
  // matches, and the tile's opening and closing marks remain with nothing between them, while the
  // text after the tile is kept.
  const Case cases[] = {
      {"SELECT name, price FROM items WHERE price < 9 ORDER BY price",
       "<ul><tq type=tile id=items><li><tq!items.name!> <tq!price!></li></tq></ul>",
       "<ul><gdtile id=\"items\"><li><gdcell id=\"items.name\">apple</gdcell> <gdcell id=\"price\">3</gdcell></li>"
       "<gdtilerec id=\"items\"><li><gdcell id=\"items.name\">pear</gdcell> <gdcell id=\"price\">5</gdcell></li>"
       "</gdtile id=\"items\"></ul>"},
      {"SELECT name FROM items ORDER BY name", "<tq type=tile id=items max=1>[<tq!items.name!>]</tq>",
       "<gdtile id=\"items\">[<gdcell id=\"items.name\">apple</gdcell>]</gdtile id=\"items\">"},
      {"SELECT name FROM items WHERE price > 100", "<tq type=tile id=items>[<tq!items.name!>]</tq>.",
       "<gdtile id=\"items\"></gdtile id=\"items\">."},
  };
  for (const Case& c : cases) {
    TQComPtr<ITQHierQuery> q;
    // The query is named items, like the tile's id and the prefix in items.name.
    ASSERT_EQ(TQEngineCreateHierQuery(conn.get(), "items", c.sql, q.put()), TQ_S_OK);
    TQComPtr<ITQObject> result;
    ASSERT_EQ(q->Execute(0, 0, 0, result.put()), TQ_S_OK);
    TQComPtr<ITQTemplateData> rows;
    ASSERT_EQ(result.As(rows), TQ_S_OK);
    TQComPtr<tqtest::CaptureStream> stream(new tqtest::CaptureStream());
    EXPECT_EQ(TQContextEvalTemplateTileBuffer(ctx_.get(), c.text, TQULONG(std::strlen(c.text)), rows.get(),
                                              nullptr, stream.get(), in_.get()),
              TQ_S_OK)
        << c.text;
    EXPECT_EQ(stream->Text(), c.out) << c.text;
  }
  // The values came through the evaluator.
  TQULONG count = 0;
  // Asked in two ways: first for the count without a buffer, then for the text of one call at a
  // time by index.
  ASSERT_EQ(TQEngineEvalCalls(ctx_.get(), &count, 0, nullptr, 0), TQ_S_OK);
  std::vector<std::string> calls;
  for (TQULONG i = 0; i < count; ++i) {
    char text[64];
    ASSERT_EQ(TQEngineEvalCalls(ctx_.get(), nullptr, i, text, sizeof text), TQ_S_OK);
    calls.push_back(text);
  }
  // Two cells for each of two rows make four calls, the tile limited to one row adds one, and the
  // tile without rows adds none: five, in the order the cells were written out.
  EXPECT_EQ(calls, (std::vector<std::string>{"items.name", "price", "items.name", "price", "items.name"}));
}

}  // namespace
