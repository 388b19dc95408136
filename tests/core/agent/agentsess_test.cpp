// Sessions, security and engine services of the application-logic base, in
// one process: a context holding the engine stand-in's services (its session
// module among them) and the recording security services, or the recording
// engine services; agents driven through the request cycle as the engine
// drives them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agenttest.h"
#include "enginefakes.h"
#include "fakes.h"
#include "securityenv.h"
#include "tqctxsvc.h"
#include "tqsecurity.h"
#include "tqsession.h"

namespace {

using agenttest::Probe;
using agenttest::Request;
using agenttest::Str;

std::string Hex(TQSTATUS st) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", unsigned(st));
  return b;
}

std::string PrincipalName(ITQContext* ctx) {
  char b[64] = {};
  return TQGetPrincipalName(ctx, b, sizeof b) == TQ_S_OK ? b : "<none>";
}

// The recorded calls that begin with `prefix`.
std::vector<std::string> Calls(tqtest::EngineRecorder& rec, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& c : rec.Calls())
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

// The engine stand-in's services and the recording security services.
class SessionContext : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(new tqtest::FakeContext());
    ASSERT_EQ(TQEngineRegisterServices(ctx_.get(), "/tmp"), TQ_S_OK);
    tqtest::RegisterRecordingSecurity(ctx_.get(), &rec_);
  }
  void TearDown() override {
    TQEngineUnregisterServices(ctx_.get());
    ctx_->Clear();
    ctx_.reset();
  }
  int Depth() { return tqtest::RecordedPrincipalDepth(ctx_.get()); }
  std::pair<int, int> Counts() {
    int pushes = -1, pops = -1;
    tqtest::RecordedPrincipalCounts(ctx_.get(), &pushes, &pops);
    return {pushes, pops};
  }

  tqtest::EngineRecorder rec_;
  TQComPtr<tqtest::FakeContext> ctx_;
};

// One agent serves one user's request, then another user's on the same
// thread: the second sees neither the first's session nor its principal,
// and the thread's principal stack is as before each request.
TEST_F(SessionContext, AnAgentReusedForAnotherUserHandsOnNothingOfTheLast) {
  TQComPtr<ITQSessionIDGen> genRef;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQModuleSession", genRef.put()), TQ_S_OK);
  ITQSessionIDGen* gen = genRef.get();
  Probe agent;
  std::string seen;
  agent.work = [&](Probe& a) {
    seen.clear();
    const std::string user = Str(a.Req().input, "user");
    TQComPtr<ITQSession2> s;
    // Only the request's own cookie leads to a session.
    TQSTATUS st = a.GetSession(0, "shop", gen, s.put());
    seen += "session=" + Hex(st);
    if (!s && user != "<none>") {
      st = a.CreateSession(0, 0, "shop", nullptr, nullptr, s.put());
      seen += " created=" + Hex(st);
      seen += " login=" + Hex(a.LoginSession(user.c_str(), "pw"));
    }
    TQComPtr<ITQCred> cred;
    seen += " cred=" + Hex(a.GetSessionCred(0, cred.put()));
    cred.reset();
    seen += " principal=" + PrincipalName(ctx_.get());
    TQULONG result = 77;
    const TQSTATUS authorized = a.IsAuthorized("acl", "read", &result);  // before result is read
    seen += " authorized=" + Hex(authorized) + "/" + std::to_string(result);
    if (s) {
      char id[100] = {};
      s->GetSessionID(id, sizeof id);
      a.SetVariable(nullptr, "tq_session_id_shop", id, 0, nullptr, nullptr, 0);
      s.reset();
    }
    return a.Result(nullptr, "done");
  };

  std::string aliceCookie;
  {
    Request rq;
    rq.in->SetValString("user", "alice");
    EXPECT_EQ(Depth(), 0);
    ASSERT_EQ(rq.Run(&agent, ctx_.get()), TQ_S_OK);
    EXPECT_EQ(seen, "session=0x8024000D created=0x00000000 login=0x00000000 cred=0x00000000 principal=alice "
                    "authorized=0x00000000/1");
    aliceCookie = Str(rq.out, "tq_var_set_tq_session_id_shop");
    EXPECT_EQ(aliceCookie.size(), 32u);
    EXPECT_EQ(Depth(), 0);
    EXPECT_EQ(Counts(), std::make_pair(1, 1));  // the login's push, popped at the end of the request
  }
  {
    Request rq;  // an anonymous user without a cookie
    ASSERT_EQ(rq.Run(&agent, ctx_.get()), TQ_S_OK);
    EXPECT_EQ(seen, "session=0x8024000D cred=0x80240002 principal=<none> authorized=0x80240002/77");
    EXPECT_EQ(Depth(), 0);
  }
  {
    Request rq;  // alice again, with her cookie: her session is the module's, not the agent's
    rq.in->SetValString("tq_session_id_shop", aliceCookie.c_str());
    ASSERT_EQ(rq.Run(&agent, ctx_.get()), TQ_S_OK);
    EXPECT_EQ(seen, "session=0x00000000 cred=0x00000000 principal=<none> authorized=0x00000000/1");
    EXPECT_EQ(Depth(), 0);
  }
  EXPECT_EQ(Counts(), std::make_pair(1, 1));
}

TEST_F(SessionContext, AuthenticateSetsTheThreadsPrincipalWithOrWithoutASession) {
  Probe agent;
  Request rq;
  rq.Before(&agent, ctx_.get());
  // Without a session the principal is set all the same, and the
  // credential handed out.
  ITQCred* cred = nullptr;
  EXPECT_EQ(agent.Authenticate("alice", "pw", &cred), TQ_E_INVALIDARG);
  TQComPtr<ITQCred> credRef(cred);
  ASSERT_NE(cred, nullptr);
  EXPECT_EQ(Depth(), 1);
  EXPECT_EQ(PrincipalName(ctx_.get()), "alice");
  EXPECT_EQ(Calls(rec_, "Authenticator."),
            std::vector<std::string>{"Authenticator.Authenticate null 0 0 \"alice\" \"pw\" 3"});
  credRef.reset();

  // A refused user: nothing pushed, no credential.
  cred = reinterpret_cast<ITQCred*>(&rec_);
  EXPECT_EQ(agent.Authenticate("nobody", nullptr, &cred), TQ_E_FAIL);
  EXPECT_EQ(cred, nullptr);
  EXPECT_EQ(rec_.Last(), "Authenticator.Authenticate null 0 0 \"nobody\" \"\" 0");
  EXPECT_EQ(Depth(), 1);

  // With a session: the principal is recorded in its data as well.
  TQComPtr<ITQSession2> s;
  ASSERT_EQ(agent.CreateSession(0, 0, "shop", nullptr, nullptr, s.put()), TQ_S_OK);
  EXPECT_EQ(agent.Authenticate("bob", "pw2", &cred), TQ_S_OK);
  credRef.reset(cred);
  EXPECT_EQ(Depth(), 2);
  TQComPtr<ITQValList> data;
  ASSERT_EQ(s->GetSessionData(data.put()), TQ_S_OK);
  tagTQVAL v{};
  EXPECT_EQ(data->GetValByRef("tq_principal", &v), TQ_S_OK);
  EXPECT_EQ(v.vt & TQVT_TYPEMASK, TQVT_UNKNOWN);
  data.reset();

  // An explicit credential decides whose permission is asked.
  TQULONG result = 0;
  EXPECT_EQ(agent.IsAuthorized("orvane:acl,logic", "list", "write", 0, 0, cred, nullptr, &result), TQ_S_OK);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(rec_.Last().rfind("Authorizor.IsAuthorized \"orvane:acl,logic\" \"list\" \"write\" 0 0 \"bob\"", 0),
            0u)
      << rec_.Last();
  credRef.reset();
  s.reset();

  rq.After(&agent);
  EXPECT_EQ(Depth(), 0);
  EXPECT_EQ(Counts(), std::make_pair(2, 2));
}

TEST_F(SessionContext, IsAuthorizedAsksForTheSessionsPrincipalInTheGeneralDomain) {
  Probe agent;
  Request rq;
  rq.Before(&agent, ctx_.get());
  // Neither session nor credential: the principal lookup fails, the
  // authorizor is not asked and the result stays as it was.
  TQULONG result = 77;
  EXPECT_EQ(agent.IsAuthorized("acl", "read", &result), TQ_E_INVALIDARG);
  EXPECT_EQ(result, 77u);
  EXPECT_TRUE(Calls(rec_, "Authorizor.").empty());

  TQComPtr<ITQSession2> s;
  ASSERT_EQ(agent.CreateSession(0, 0, "shop", nullptr, nullptr, s.put()), TQ_S_OK);
  // A session without a principal: the lookup's failure.
  EXPECT_NE(agent.IsAuthorized("acl", "read", &result), TQ_S_OK);
  EXPECT_EQ(result, 77u);
  ASSERT_EQ(agent.LoginSession("carol", "pw"), TQ_S_OK);
  EXPECT_EQ(agent.IsAuthorized("acl", "read", &result), TQ_S_OK);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(rec_.Last().rfind("Authorizor.IsAuthorized \"orvane:acl,general\" \"acl\" \"read\" 0 0 \"carol\"", 0),
            0u)
      << rec_.Last();
  s.reset();
  rq.After(&agent);
}

TEST_F(SessionContext, LoginAndLogoutPushAndPopAndTheRequestPopsTheRest) {
  Probe agent;
  Request rq;
  rq.Before(&agent, ctx_.get());
  // No session: nothing authenticated, nothing pushed.
  EXPECT_EQ(agent.LoginSession("alice", "pw"), TQ_E_INVALIDARG);
  EXPECT_EQ(agent.LogoutSession(), TQ_E_INVALIDARG);
  EXPECT_EQ(Depth(), 0);

  TQComPtr<ITQSession2> s;
  ASSERT_EQ(agent.CreateSession(0, 0, "shop", nullptr, nullptr, s.put()), TQ_S_OK);
  EXPECT_EQ(agent.LoginSession("alice", "pw"), TQ_S_OK);
  EXPECT_EQ(agent.LoginSession("dave", "pw"), TQ_S_OK);
  EXPECT_EQ(Depth(), 2);
  ITQCred* cred = nullptr;
  ASSERT_EQ(agent.GetSessionCred(0, &cred), TQ_S_OK);
  TQComPtr<ITQCred> credRef(cred);
  TQComPtr<ITQPrincipal> p;
  ASSERT_EQ(cred->GetPrincipal(nullptr, 0, p.put()), TQ_S_OK);
  EXPECT_EQ(tqtest::NameOf(p.get()), "dave");  // the last login's credential
  p.reset();
  credRef.reset();

  EXPECT_EQ(agent.LogoutSession(), TQ_S_OK);
  EXPECT_EQ(Depth(), 1);
  EXPECT_EQ(PrincipalName(ctx_.get()), "alice");
  EXPECT_EQ(agent.GetSessionCred(0, &cred), TQ_E_FAIL);  // the credential left the session
  s.reset();
  rq.After(&agent);
  EXPECT_EQ(Depth(), 0);
  EXPECT_EQ(Counts(), std::make_pair(2, 2));  // one pop by the logout, one by the request's end
}

// Two requests entering one agent not in concurrent use (as two Java
// threads calling one component object do) run one after the other: each
// sees only its own session and principal, and each pops on its own thread
// everything it pushed.
TEST_F(SessionContext, TwoRequestsInAnAgentNotInConcurrentUseTakeTurns) {
  Probe agent;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  agent.work = [&](Probe& a) {
    if (inside.fetch_add(1) != 0) ++overlaps;
    const std::string user = Str(a.Req().input, "user");
    TQComPtr<ITQSession2> s;
    EXPECT_EQ(a.CreateSession(0, 0, "shop", nullptr, nullptr, s.put()), TQ_S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // time for the other request to barge in
    EXPECT_EQ(a.LoginSession(user.c_str(), "pw"), TQ_S_OK);
    EXPECT_EQ(PrincipalName(ctx_.get()), user);
    EXPECT_EQ(Depth(), 1);
    s.reset();
    inside.fetch_sub(1);
    return a.Result(nullptr, user.c_str());
  };
  constexpr int kRounds = 40;
  auto serve = [&](const char* user) {
    for (int i = 0; i < kRounds; ++i) {
      Request rq;
      rq.in->SetValString("user", user);
      EXPECT_EQ(rq.Run(&agent, ctx_.get()), TQ_S_OK);
      EXPECT_EQ(Str(rq.out, TQAPP_PAGE), user);
      EXPECT_EQ(Depth(), 0) << user << " keeps a principal on its thread";
    }
    EXPECT_EQ(Counts(), std::make_pair(kRounds, kRounds)) << user;
  };
  std::thread one(serve, "alice");
  std::thread two(serve, "bob");
  one.join();
  two.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(agent.OwnRecord().input, nullptr);
}

TEST_F(SessionContext, PrincipalsPushedBeforeTheRequestStay) {
  TQComPtr<ITQPrincipalMgr> mgr;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQPrincipalMgr", mgr.put()), TQ_S_OK);
  TQComPtr<ITQPrincipal> caller(tqtest::NewRecordingPrincipal(&rec_, "caller"));
  ASSERT_EQ(mgr->SetPrincipal(caller.get()), TQ_S_OK);
  Probe agent;
  agent.work = [&](Probe& a) {
    TQComPtr<ITQSession2> s;
    a.CreateSession(0, 0, "shop", nullptr, nullptr, s.put());
    a.LoginSession("alice", "pw");
    a.LogoutSession();  // pops the login
    a.LoginSession("erin", "pw");
    return TQ_S_OK;
  };
  Request rq;
  ASSERT_EQ(rq.Run(&agent, ctx_.get()), TQ_S_OK);
  EXPECT_EQ(Depth(), 1);
  EXPECT_EQ(PrincipalName(ctx_.get()), "caller");
  EXPECT_EQ(Counts(), std::make_pair(3, 2));

  // A logout that pops the caller's principal leaves nothing owed: the
  // request's end pops only its own login.
  agent.work = [&](Probe& a) {
    TQComPtr<ITQSession2> s;
    a.CreateSession(0, 0, "shop", nullptr, nullptr, s.put());
    a.LogoutSession();
    a.LoginSession("fay", "pw");
    return TQ_S_OK;
  };
  Request again;
  ASSERT_EQ(again.Run(&agent, ctx_.get()), TQ_S_OK);
  EXPECT_EQ(Depth(), 0);
  EXPECT_EQ(Counts(), std::make_pair(4, 4));
}

TEST_F(SessionContext, SecondInterfaceSessionsOfTheRequest) {
  Probe agent;
  Request rq;
  rq.Before(&agent, ctx_.get());
  // s and again stay plain: later refused calls are seen to clear them.
  ITQSession2* s = nullptr;
  ITQSession2* again = nullptr;
  ASSERT_EQ(agent.CreateSession(0, 600, "shop", nullptr, nullptr, &s), TQ_S_OK);
  TQComPtr<ITQSession2> sRef(s);
  // One session per application and request.
  EXPECT_EQ(agent.CreateSession(0, 600, "shop", nullptr, nullptr, &again), TQ_E_FAIL);
  EXPECT_EQ(again, nullptr);
  ASSERT_EQ(agent.GetSession(0, "shop", nullptr, &again), TQ_S_OK);
  TQComPtr<ITQSession2> againRef(again);
  EXPECT_EQ(again, s);
  againRef.reset();
  TQULONG timeout = 0;
  s->GetSessionTimeout(&timeout);
  EXPECT_EQ(timeout, 600u);
  sRef.reset();
  // The application of the request's component: "tq_appname" of its input.
  char app[16];
  rq.in->SetValString("tq_appname", "shop");
  EXPECT_EQ(agent.GetAppName(nullptr, app, sizeof app), TQ_S_OK);
  EXPECT_STREQ(app, "shop");
  EXPECT_EQ(agent.CreateSession(0, 0, nullptr, nullptr, nullptr, &again), TQ_E_FAIL);
  rq.in->RemoveVal("tq_appname");
  EXPECT_EQ(agent.GetAppName(nullptr, app, sizeof app), TQ_S_OK);
  EXPECT_STREQ(app, "genericapp");
  EXPECT_EQ(agent.GetAppName("a-long-name", app, 5), TQ_S_OK);
  EXPECT_STREQ(app, "a-lo");
  EXPECT_EQ(agent.GetAppName(nullptr, nullptr, 5), TQ_E_INVALIDARG);

  // Destroyed: gone from the module and from the request.
  char id[100] = {};
  ASSERT_EQ(agent.GetSession(0, "shop", nullptr, &s), TQ_S_OK);
  sRef.reset(s);
  s->GetSessionID(id, sizeof id);
  sRef.reset();
  EXPECT_EQ(agent.DestroySession(nullptr), TQ_S_OK);
  EXPECT_EQ(agent.SaveSession(static_cast<ITQSessionIDGen*>(nullptr)), TQ_E_FAIL);
  EXPECT_EQ(agent.DestroySession(nullptr), TQ_E_FAIL);
  rq.in->SetValString("tq_session_id_shop", id);
  EXPECT_NE(agent.GetSession(0, "shop", nullptr, &s), TQ_S_OK);
  EXPECT_EQ(s, nullptr);
  rq.After(&agent);

  // Outside a request there is no application and no session.
  Probe idle;
  EXPECT_EQ(idle.GetAppName(nullptr, app, sizeof app), TQ_E_FAIL);
  EXPECT_EQ(idle.GetSession(0, nullptr, static_cast<ITQSessionIDGen*>(nullptr), &s), TQ_E_FAIL);
}

// ---------------------------------------------------------------------------
// The first interface against the session module.

TEST_F(SessionContext, FirstInterfaceFindsCreatesAndSavesByCookie) {
  Probe agent;
  std::string id;
  {
    Request rq;
    rq.Before(&agent, ctx_.get());
    ITQSession* s = reinterpret_cast<ITQSession*>(&rec_);
    EXPECT_EQ(agent.GetSession(0, "shop", nullptr, &s), TQ_S_OK);  // no cookie, flags 0: none
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(agent.GetSession(1, "shop", nullptr, &s), TQ_S_OK);
    TQComPtr<ITQSession> held(s);
    ASSERT_NE(s, nullptr);
    char b[100] = {};
    ASSERT_EQ(s->GetID(b, sizeof b), TQ_S_OK);
    id = b;
    EXPECT_EQ(id.size(), 32u);  // the generator's
    TQComPtr<ITQValList> data;
    s->ValListMarshal(data.put());
    data->SetValString("cart", "pear");
    data.reset();
    EXPECT_EQ(agent.SaveSession(s, nullptr, "shop", 0, nullptr), TQ_S_OK);
    EXPECT_EQ(rq.stream->Text().rfind("Set-Cookie: tq_session_id_shop=" + id + "\r\n", 0), 0u)
        << rq.stream->Text();
    held.reset();
    rq.After(&agent);
  }
  {
    Request rq;
    rq.in->SetValString("tq_session_id_shop", id.c_str());
    rq.Before(&agent, ctx_.get());
    ITQSession* s = nullptr;  // plain: the refused call below is seen to clear it
    ASSERT_EQ(agent.GetSession(0, "shop", nullptr, &s), TQ_S_OK);
    TQComPtr<ITQSession> held(s);
    ASSERT_NE(s, nullptr);
    TQComPtr<ITQValList> data;
    s->ValListMarshal(data.put());
    EXPECT_EQ(Str(data.get(), "cart"), "pear");
    data.reset();
    // The request carries this cookie: no header line.
    EXPECT_EQ(agent.SaveSession(s, nullptr, "shop", 0, nullptr), TQ_S_OK);
    EXPECT_EQ(rq.stream->Text(), "");
    held.reset();
    // The same identifier names no session of another application.
    rq.in->SetValString("tq_session_id_cart", id.c_str());
    EXPECT_EQ(agent.GetSession(0, "cart", nullptr, &s), TQ_E_NOCLASS);
    EXPECT_EQ(s, nullptr);
    rq.After(&agent);
  }
  {
    // The session expired in the module: flags 1 gives a new one.
    TQComPtr<ITQObject> module;
    ASSERT_EQ(ctx_->GetObject("IID_ITQModuleSession", 0, 0, 0, module.put(), nullptr), TQ_S_OK);
    ASSERT_EQ(TQEngineExpireSession(module.get(), "shop", id.c_str()), TQ_S_OK);
    module.reset();
    Request rq;
    rq.in->SetValString("tq_session_id_shop", id.c_str());
    rq.Before(&agent, ctx_.get());
    TQComPtr<ITQSession> held;
    EXPECT_EQ(agent.GetSession(0, "shop", nullptr, held.put()), TQ_E_NOCLASS);  // the lookup's failure
    ASSERT_EQ(agent.GetSession(1, "shop", nullptr, held.put()), TQ_S_OK);
    ITQSession* s = held.get();
    char b[100] = {};
    ASSERT_EQ(s->GetID(b, sizeof b), TQ_S_OK);
    EXPECT_NE(std::string(b), id);
    EXPECT_EQ(agent.SaveSession(s, nullptr, "shop", 0, nullptr), TQ_S_OK);
    EXPECT_EQ(rq.stream->Text().rfind(std::string("Set-Cookie: tq_session_id_shop=") + b + "\r\n", 0), 0u);
    held.reset();
    rq.After(&agent);
  }
}

TEST_F(SessionContext, FirstInterfaceArgumentsAndCookieNames) {
  Probe agent;
  Request rq;
  rq.Before(&agent, ctx_.get());
  char b[8] = "#";
  EXPECT_EQ(agent.GetSessionID(0, "shop", nullptr, b, sizeof b), TQ_E_FAIL);
  EXPECT_STREQ(b, "");
  rq.in->SetValString("tq_session_id", "plain");
  rq.in->SetValString("tq_session_id_shop", "0123456789");
  EXPECT_EQ(agent.GetSessionID(0, nullptr, nullptr, b, sizeof b), TQ_S_OK);
  EXPECT_STREQ(b, "plain");
  EXPECT_EQ(agent.GetSessionID(0, "shop", nullptr, b, sizeof b), TQ_S_OK);
  EXPECT_STREQ(b, "0123456");  // cut to the buffer
  EXPECT_EQ(agent.GetSession(1, "shop", static_cast<ITQObject*>(nullptr), static_cast<ITQSession**>(nullptr)),
            TQ_E_INVALIDARG);
  EXPECT_EQ(agent.SaveSession(static_cast<ITQSession*>(nullptr), nullptr, "shop", 0, nullptr), TQ_E_INVALIDARG);
  // A session without an identifier cannot be saved.
  TQComPtr<ITQSession> s;
  ASSERT_EQ(agent.CreateSession(s.put()), TQ_S_OK);
  EXPECT_EQ(agent.SaveSession(s.get(), nullptr, "shop", 0, nullptr), TQ_E_FAIL);
  // Without an application the cookie is "tq_session_id".
  EXPECT_EQ(agent.SaveSession(s.get(), "ID7", nullptr, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(Str(rq.out, "tq_var_set_tq_session_id"), "ID7");
  s.reset();
  rq.After(&agent);
}

// ---------------------------------------------------------------------------
// The second interface's saving and cookie, against recording engine services.

class RecordedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(new tqtest::FakeContext());
    tqtest::RegisterRecordingEngine(ctx_.get(), &module_);
    TQComPtr<ITQObject> container(tqtest::NewRecordingSessionContainer(&container_));
    TQComPtr<ITQObject> session(tqtest::NewRecordingSession(&session_));
    module_.SetHandOut(container.get());
    container_.SetHandOut(session.get());
    ASSERT_EQ(ctx_->GetObject("IID_ITQModuleSession", 0, 0, 0, gen_.put(), nullptr), TQ_S_OK);
    rq_.Before(&agent_, ctx_.get());
  }
  void TearDown() override {
    rq_.After(&agent_);
    gen_.reset();
    ctx_->Clear();
    ctx_.reset();
  }
  ITQSessionIDGen* Gen() {
    TQComPtr<ITQSessionIDGen> g;
    gen_->QueryInterface(IID_ITQSessionIDGen, g.put_void());
    return g.get();  // the context keeps it
  }
  void Create() {
    TQComPtr<ITQSession2> s;
    ASSERT_EQ(agent_.CreateSession(0, 0, "shop", nullptr, nullptr, s.put()), TQ_S_OK);
  }

  tqtest::EngineRecorder module_, container_, session_;
  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<ITQObject> gen_;
  Probe agent_;
  Request rq_;
};

TEST_F(RecordedSessions, SavingAfterTheHeaderEndedSavesRecordsTheCookieAndRefusesItsLine) {
  Create();
  ASSERT_EQ(agent_.StreamResultHeader(nullptr), TQ_S_OK);
  const std::string header = rq_.stream->Text();
  EXPECT_EQ(agent_.SaveSession(static_cast<ITQSessionIDGen*>(nullptr)), TQ_E_FAIL);
  EXPECT_EQ(Calls(session_, "Session2.SaveSession"), std::vector<std::string>{"Session2.SaveSession 0"});
  EXPECT_EQ(Str(rq_.out, "tq_var_set_tq_session_id_shop"), "rec-session-id");
  EXPECT_EQ(rq_.stream->Text(), header);
}

TEST_F(RecordedSessions, SavingWithAGeneratorSetsTheCookieForm) {
  Create();
  rq_.in->SetValString("tq_session_id_shop", "old");
  ASSERT_EQ(agent_.SaveSession(Gen()), TQ_S_OK);
  EXPECT_EQ(module_.Last(), "SessionIDGen.CookieID \"rec-session-id\" 0 100");
  EXPECT_EQ(rq_.stream->Text(), "Set-Cookie: tq_session_id_shop=rec-session-id\r\n");
  // A session module that refuses the save: no cookie.
  session_.SetStatus(TQ_E_NOCLASS);
  EXPECT_EQ(agent_.SaveSession(Gen()), TQ_E_NOCLASS);
}

TEST_F(RecordedSessions, VisibilityNeedsTwoDotsInADomainAndKeepsWhatIsNotGiven) {
  Create();
  struct Case {
    const char* domain;
    const char* path;
    char secure;
    TQSTATUS status;
  };
  const Case cases[] = {
      {"www.example.test", "/shop", 1, TQ_S_OK},
      {"example.test", "/other", 0, TQ_E_INVALIDARG},  // one dot: nothing changes
      {"nodots", nullptr, 0, TQ_E_INVALIDARG},
      {nullptr, "", 1, TQ_S_OK},  // null and empty keep what is stored
      {"", nullptr, 1, TQ_S_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_.SetSessionVisibility(c.domain, c.path, c.secure), c.status) << (c.domain ? c.domain : "null");
  }
  ASSERT_EQ(agent_.SaveSession(static_cast<ITQSessionIDGen*>(nullptr)), TQ_S_OK);
  EXPECT_EQ(rq_.stream->Text(),
            "Set-Cookie: tq_session_id_shop=rec-session-id; path=/shop; domain=www.example.test; secure\r\n");
}

TEST_F(RecordedSessions, ALongerTextReplacesAStoredOneWhateverItsLength) {
  Create();
  const std::string path = "/" + std::string(40000, 'p');
  ASSERT_EQ(agent_.SetSessionVisibility(nullptr, "/short", 0), TQ_S_OK);
  ASSERT_EQ(agent_.SetSessionVisibility(nullptr, path.c_str(), 0), TQ_S_OK);
  ASSERT_EQ(agent_.SetSessionVisibility(nullptr, "/s", 0), TQ_S_OK);  // a shorter one fits where the old was
  ASSERT_EQ(agent_.SetSessionVisibility(nullptr, path.c_str(), 0), TQ_S_OK);
  ASSERT_EQ(agent_.SaveSession(static_cast<ITQSessionIDGen*>(nullptr)), TQ_S_OK);
  EXPECT_EQ(rq_.stream->Text(), "Set-Cookie: tq_session_id_shop=rec-session-id; path=" + path + "\r\n");
}

// ---------------------------------------------------------------------------
// Engine services: the context first, every other argument as given.

TEST_F(RecordedSessions, EngineServicesReachTheEngineUnchanged) {
  TQComPtr<tqtest::CaptureLog> log(new tqtest::CaptureLog());
  ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log.get(), nullptr, nullptr, 0);
  TQComPtr<ITQValList> listRef(TQCreateValList());
  ITQValList* list = listRef.get();
  ITQObject* o = nullptr;
  ITQDataConn* conn = nullptr;
  ITQHierQuery* hq = nullptr;
  ITQAppEvent* event = nullptr;
  char p[32];
  std::snprintf(p, sizeof p, "%p", static_cast<void*>(list));
  const std::string l = p;
  std::snprintf(p, sizeof p, "%p", static_cast<void*>(gen_.get()));
  const std::string set = p;
  module_.SetHandOut(nullptr);
  struct Case {
    std::function<TQSTATUS()> call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[&] { return agent_.CreateDataConn(3, 4, list, nullptr, &conn); }, "ModuleData.CreateDataConn 3 4 " + l},
      {[&] { return agent_.CreateTrans(&o); }, "ModuleTrans.CreateTrans"},
      {[&] { return agent_.CreateQuery(&o); }, "ModuleData.CreateQuery"},
      {[&] { return agent_.CreateHierQuery(&hq); }, "ModuleDataProcess.CreateHierQuery"},
      {[&] { return agent_.CreateDataConnSet(5, &o); }, "DataConnSetFactory.CreateDataConnSet 5"},
      {[&] { return agent_.LoadHierQuery("q", gen_.get(), 6, list, &hq); },
       "ModuleLoadQuery.LoadHierQuery \"q\" " + set + " 6 " + l},
      {[&] { return agent_.LoadQuery("f", "n", 7, list, &o); }, "ModuleLoadQuery.LoadQuery \"f\" \"n\" 7 " + l},
      {[&] { return agent_.CreateMailbox("a", "b", "c", "d", &o); },
       "ModuleMailbox.CreateMailbox \"a\" \"b\" \"c\" \"d\""},
      {[&] { return agent_.GetStateTreeRoot(8, "root", &o); }, "ModuleState2.GetStateTreeRoot \"root\" 8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), TQ_S_OK) << c.line;
    EXPECT_EQ(module_.Last(), c.line);
  }
  // The engine's status comes back as it is.
  module_.SetStatus(TQ_E_NOCLASS);
  EXPECT_EQ(agent_.CreateTrans(&o), TQ_E_NOCLASS);
  EXPECT_EQ(agent_.CreateHierQuery(&hq), TQ_E_NOCLASS);
  module_.SetStatus(TQ_S_OK);
  // Objects come back as the interface asked for, or the interface's refusal.
  TQComPtr<ITQObject> query(tqtest::NewRecordingRequest(&module_));  // answers ITQRequest only
  module_.SetHandOut(query.get());
  EXPECT_EQ(agent_.CreateQuery(&o), TQ_S_OK);
  TQComPtr<ITQObject> got(o);
  EXPECT_EQ(o, query.get());
  got.reset();
  EXPECT_EQ(agent_.CreateHierQuery(&hq), TQ_E_NOINTERFACE);
  EXPECT_EQ(hq, nullptr);
  query.reset();
  module_.SetHandOut(nullptr);
  ASSERT_EQ(agent_.GetAppEvent(&event), TQ_S_OK);  // the registered one, as ITQAppEvent
  TQComPtr<ITQAppEvent> eventRef(event);
  ASSERT_NE(event, nullptr);
  eventRef.reset();
  char result[16];
  EXPECT_EQ(agent_.EvalExpression("price", 1, nullptr, nullptr, result, sizeof result), TQ_S_OK);
  EXPECT_STREQ(result, "=price");
  EXPECT_EQ(module_.Last().rfind("EvalMgr.Evaluate \"price\" 1 0 13", 0), 0u) << module_.Last();

  // Log: the category gains bit 0x01000000; the one-argument form is
  // information of category 0.
  EXPECT_EQ(agent_.Log(2, 0x17, "careful"), TQ_S_OK);
  EXPECT_EQ(agent_.Log("note"), TQ_S_OK);
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].type, 2);
  EXPECT_EQ(lines[0].id, 0x01000017u);
  EXPECT_EQ(lines[0].text, "careful");
  EXPECT_EQ(lines[1].type, 1);
  EXPECT_EQ(lines[1].id, 0x01000000u);
  EXPECT_EQ(lines[1].text, "note");

  // The reserved slots do nothing.
  ITQAppLogic* logic = &agent_;
  for (auto slot :
       {&ITQAppLogic::Reserved1, &ITQAppLogic::Reserved2, &ITQAppLogic::Reserved3, &ITQAppLogic::Reserved4,
        &ITQAppLogic::Reserved5, &ITQAppLogic::Reserved6, &ITQAppLogic::Reserved7, &ITQAppLogic::Reserved8,
        &ITQAppLogic::Reserved9, &ITQAppLogic::Reserved10, &ITQAppLogic::Reserved11, &ITQAppLogic::Reserved12,
        &ITQAppLogic::Reserved13, &ITQAppLogic::Reserved14, &ITQAppLogic::Reserved15, &ITQAppLogic::Reserved16}) {
    EXPECT_EQ((logic->*slot)(), TQ_E_FAIL);
  }
}

}  // namespace
