// Bean calls between two engines: engine 2 is a tqhost of its own at
// 127.0.0.2 (started by the test fixture), engine 1 is booted in this
// process at 127.0.0.1; both load the bean container, the remote-invocation
// module and the test module of bridge and security fakes by class
// identifier from one install root.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "programs/engine/engine.h"
#include "programs/engine/enginewire.h"
#include "twoengines.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqsecurity.h"
#include "tqvallist.h"

namespace {

using twoengines::Ip;
using Bytes = std::vector<unsigned char>;

constexpr TQULONG kNotAuthorized = 30;
constexpr TQULONG kXAFlag = 0x200;

// Forwards to engine 1's own new-request service, keeping the last input
// list sent to another engine as the frame the wire carries.
class Tap : public TQObjectImpl<TQQI_STANDARD, ITQNewRequest> {
 public:
  explicit Tap(ITQNewRequest* inner) : inner_(TQComPtr<ITQNewRequest>::share(inner)) {}
  TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                      TQULONG flags) override {
    TQComPtr<ITQValList> request;
    if (tqengine::wire::MakeRequest(name, flags, in, request.put()) == TQ_S_OK) {
      std::lock_guard<std::mutex> g(mu);
      frame.clear();
      tqengine::wire::WriteFrame(request.get(), &frame);
      TQComPtr<ITQValList> l;
      manager = "<none>";
      if (in != nullptr && TQAs(in, l) == TQ_S_OK) {
        if (char* m = TQGetValListString(l.get(), "TQRequestMgr")) manager = m;
      }
    }
    return inner_->NewRequest(name, in, out, host, port, flags);
  }
  TQSTATUS NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                           TQULONG flags, ITQObject** order) override {
    return inner_->NewRequestAsync(name, in, out, host, port, flags, order);
  }
  std::mutex mu;
  Bytes frame;
  std::string manager;

 private:
  TQComPtr<ITQNewRequest> inner_;
};

class TwoEngines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    layout_.dir = TQ_TWOENGINES_DIR;
    ASSERT_TRUE(twoengines::ReadRoot(&layout_)) << "no two-engine root in " << layout_.dir;
    engine_ = new twoengines::Engine(layout_, "1");
    ASSERT_TRUE(engine_->Ok()) << engine_->Error();
    TQComPtr<ITQNewRequest> own(engine_->Get<ITQNewRequest>("IID_ITQNewRequest"));
    ASSERT_NE(own.get(), nullptr);
    tap_.reset(new Tap(own.get()));
    engine_->Context()->SetObject("IID_ITQNewRequest", 0, 0, 0, tap_->AsObject(), nullptr, nullptr, 0);
    payloads_.reset(tqtest::NewFakePayloadFactory(&rec_));
  }
  static void TearDownTestSuite() {
    payloads_.reset();
    if (tap_) {
      engine_->Context()->SetObject("IID_ITQNewRequest", 0, 0, 0, nullptr, nullptr, nullptr, 0);
      tap_.reset();
    }
    delete engine_;
    engine_ = nullptr;
    tqengine::wire::ProcessClient().CloseAll();
  }

  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(engine_->Ok());
    principals_.reset(engine_->Get<ITQPrincipalMgr>("IID_ITQPrincipalMgr"));
    stub_.reset(engine_->Get<ITQFPStubMgr>("IID_ITQFPStubMgr"));
    ASSERT_TRUE(principals_ && stub_);
  }

  // Calls the bean object `n` of the engine at host:port as `who` (none when
  // null) with `payload`; the reply.
  TQComPtr<ITQFPReply> Call(const char* who, TQULONG n, const std::string& payload, TQULONG host, TQULONG port,
                            TQULONG extraFlags = 0) {
    if (who != nullptr) {
      TQComPtr<ITQPrincipal> p(tqtest::NewBeanPrincipal(&rec_, who));
      principals_->SetPrincipal(p.get());
    }
    TQComPtr<ITQFPReply> reply;
    TQComPtr<ITQFPObjectRef> ref(engine_->RefOn(host, port, n));
    EXPECT_TRUE(ref);
    TQComPtr<ITQFPRequest> request;
    if (ref) {
      EXPECT_EQ(ref->CreateRequest(twoengines::kMethod, request.put()), TQ_S_OK);
    }
    if (request) {
      TQComPtr<ITQObject> body;
      EXPECT_EQ(request->GetPayloadObj(payloads_.get(), body.put()), TQ_S_OK);
      if (auto* p = dynamic_cast<tqtest::FakePayload*>(body.get())) p->bytes = payload;
      body.reset();
      TQULONG flags = 0;
      request->GetFlags(&flags);
      request->SetFlags(flags | extraFlags);
      EXPECT_EQ(stub_->SendReq(request.get(), reply.put()), TQ_S_OK);
    }
    if (who != nullptr) principals_->SetPrincipal(nullptr);
    return reply;
  }
  TQComPtr<ITQFPReply> CallEngine2(const char* who, TQULONG n, const std::string& payload = "p") {
    return Call(who, n, payload, Ip(layout_.host2), layout_.port2);
  }

  static TQULONG Mode(ITQFPReply* r) {
    TQULONG v = 99;
    if (r != nullptr) r->GetExceptionMode(&v);
    return v;
  }
  static TQULONG Exid(ITQFPReply* r) {
    TQULONG v = 99;
    if (r != nullptr) r->GetSystemExceptionId(&v);
    return v;
  }
  static std::string Echoed(ITQFPReply* r) {
    TQComPtr<ITQObject> body;
    if (r == nullptr || r->GetPayloadObj(payloads_.get(), body.put()) != TQ_S_OK || !body) return "<none>";
    auto* p = dynamic_cast<tqtest::FakePayload*>(body.get());
    return p != nullptr ? p->bytes : "<not a payload>";
  }
  static std::string Engine2Log() { return twoengines::ReadFile(layout_.dir + "/engine2.log"); }

  static inline twoengines::Layout layout_;
  // Raw: the suite's own, made and let go in SetUpTestSuite and
  // TearDownTestSuite, and handed on as plain pointers.
  static inline twoengines::Engine* engine_ = nullptr;
  static inline TQComPtr<Tap> tap_;
  static inline TQComPtr<ITQObjectFactory> payloads_;
  static inline tqtest::EngineRecorder rec_{true};  // direct: g++ 12 refuses the explicit constructor otherwise
  TQComPtr<ITQPrincipalMgr> principals_;
  TQComPtr<ITQFPStubMgr> stub_;
};

int Depth(ITQPrincipalMgr* principals) {
  // Counts by popping onto a side stack and pushing back.
  std::vector<TQComPtr<ITQPrincipal>> seen;
  for (;;) {
    TQComPtr<ITQPrincipal> p;
    if (principals->GetPrincipal(p.put()) != TQ_S_OK || !p) break;
    seen.push_back(std::move(p));
    principals->SetPrincipal(nullptr);
  }
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    principals->SetPrincipal(it->get());
    it->reset();
  }
  return int(seen.size());
}

TEST_F(TwoEngines, SessionBeanCallActivatesOnTheOtherEngineAndEchoesThePayload) {
  const std::string payload(256, 'x');
  auto reply = CallEngine2(twoengines::kAllowed, 1, payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Mode(reply.get()), 0u) << Exid(reply.get()) << "\n" << Engine2Log();
  EXPECT_EQ(Echoed(reply.get()), payload) << "dispatched by the dispatcher the activation registered";
  {
    std::lock_guard<std::mutex> g(tap_->mu);
    EXPECT_EQ(tap_->manager, "UnboundedReqMgr");
  }
  // Another object of the bean, and the first again, over the kept connection.
  EXPECT_EQ(Echoed(CallEngine2(twoengines::kAllowed, 2, "second").get()), "second");
  EXPECT_EQ(Echoed(CallEngine2(twoengines::kAllowed, 1, "again").get()), "again");
}

TEST_F(TwoEngines, TheCallersPrincipalReachesTheOtherEnginesCheckAndNeverStaysThere) {
  const int depth = Depth(principals_.get());
  struct Case {
    const char* who;
    TQULONG mode, exid;
  } cases[] = {
      {"alice", 0, 0},
      {"bob", 2, kNotAuthorized},
      {nullptr, 2, kNotAuthorized},  // after alice and bob on the same serving thread
      {"alice", 0, 0},
      {nullptr, 2, kNotAuthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who != nullptr ? c.who : "no principal");
    auto reply = CallEngine2(c.who, 3, "who");
    EXPECT_EQ(Mode(reply.get()), c.mode);
    EXPECT_EQ(Exid(reply.get()), c.exid);
    EXPECT_EQ(Depth(principals_.get()), depth);
  }
}

TEST_F(TwoEngines, AValidCallWithoutTheKeyIsClosedUnansweredFromAnyAddress) {
  // A valid call as engine 1 sends it, with a granted principal.
  auto reply = CallEngine2(twoengines::kAllowed, 4, "valid");
  ASSERT_EQ(Mode(reply.get()), 0u);
  Bytes frame;
  {
    std::lock_guard<std::mutex> g(tap_->mu);
    frame = tap_->frame;
  }
  ASSERT_FALSE(frame.empty());

  // The same bytes from 127.0.0.3, then from engine 1's address without
  // the proof of the key that engine 1's own connections give: the address
  // proves nothing.  `*answered` says whether an answer came.
  auto send_from = [&](const char* from, Bytes* answer, bool* answered) {
    *answered = false;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{AF_INET, 0, {Ip(from)}, {}};
    sockaddr_in to{AF_INET, htons(std::uint16_t(layout_.port2)), {Ip(layout_.host2)}, {}};
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return false;
    }
    (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      unsigned char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer->insert(answer->end(), buf, buf + n);
      // Past the port's challenge ("TQCH"), when it sent one.
      const std::size_t skip = answer->size() >= 44 && std::memcmp(answer->data() + 4, "TQCH", 4) == 0 ? 44 : 0;
      TQComPtr<ITQValList> l;
      std::size_t used = 0;
      if (answer->size() > skip &&
          tqengine::wire::ReadFrame(answer->data() + skip, answer->size() - skip, tqengine::wire::kMaxFrame,
                                    l.put(), &used) == TQ_S_OK) {
        *answered = true;
        break;
      }
    }
    close(fd);
    return true;
  };
  Bytes stranger, engine;
  bool answered = true;
  ASSERT_TRUE(send_from("127.0.0.3", &stranger, &answered));
  EXPECT_TRUE(stranger.empty()) << "closed unanswered";
  ASSERT_TRUE(send_from(layout_.host1.c_str(), &engine, &answered));
  EXPECT_FALSE(answered) << "the same bytes from an engine's address, without the key, were answered";
  const std::string log = Engine2Log();
  EXPECT_NE(log.find("engine connection from 127.0.0.3 refused"), std::string::npos) << log;
  EXPECT_NE(
      log.find("engine connection from " + layout_.host1 + " closed: it did not prove the install root's key"),
      std::string::npos)
      << log;
  // Engine 1, which proves the key, is served as before.
  EXPECT_EQ(Echoed(CallEngine2(twoengines::kAllowed, 4, "again").get()), "again");
}

TEST_F(TwoEngines, ACallToAStoppedEngineComesBackAsASystemException) {
  const auto began = std::chrono::steady_clock::now();
  auto reply = Call(twoengines::kAllowed, 5, "nobody", Ip(layout_.host3), layout_.port3);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Mode(reply.get()), 2u);
  // And the engine that runs still answers.
  EXPECT_EQ(Echoed(CallEngine2(twoengines::kAllowed, 5, "up").get()), "up");
}

TEST_F(TwoEngines, AnXACallNamesTheXARequestManagerToTheOtherEngine) {
  ASSERT_EQ(TQEngineSetXARouting(engine_->Context(), 1), TQ_S_OK);
  auto reply = Call(twoengines::kAllowed, 6, "xa", Ip(layout_.host2), layout_.port2, kXAFlag);
  TQEngineSetXARouting(engine_->Context(), 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Mode(reply.get()), 0u) << Exid(reply.get());
  EXPECT_EQ(Echoed(reply.get()), "xa");
  {
    std::lock_guard<std::mutex> g(tap_->mu);
    EXPECT_EQ(tap_->manager, "IID_ITQXARequestMgr");
  }
  char name[64] = "";
  TQGUIDToString(twoengines::kBean, name, sizeof name);
  const std::string log = Engine2Log();
  EXPECT_NE(log.find(std::string("engine request for ") + name + " through IID_ITQXARequestMgr"),
            std::string::npos)
      << log;
}

}  // namespace
