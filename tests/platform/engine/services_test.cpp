// The engine's other services: registration in a context, sessions and
// their containers, request objects and managers, group messaging.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "enginefakes.h"
#include "fakes.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqvallist.h"

namespace {

TEST(EngineServices, RegistersEveryServiceAndRemovesThem) {
  auto* ctx = new tqtest::FakeContext();
  ASSERT_EQ(TQEngineRegisterServices(ctx, "/tmp"), TQ_S_OK);
  ITQModuleData* data = nullptr;
  EXPECT_EQ(TQContextGet(ctx, "IID_ITQModuleData", &data), TQ_S_OK);
  ITQModuleSession* sessions = nullptr;
  EXPECT_EQ(TQContextGet(ctx, "IID_ITQModuleSession", &sessions), TQ_S_OK);
  ITQSessionIDGen* gen = nullptr;
  // The generator is looked up under the session module's name: it is another interface of that
  // object, which the next test reaches by QueryInterface.
  EXPECT_EQ(TQContextGet(ctx, "IID_ITQModuleSession", &gen), TQ_S_OK);
  ITQNewRequest* nr = nullptr;
  EXPECT_EQ(TQContextGet(ctx, "IID_ITQNewRequest", &nr), TQ_S_OK);
  ITQRequestMgr* mgr = nullptr;
  EXPECT_EQ(TQContextGet(ctx, "IID_ITQRequestMgr", &mgr), TQ_S_OK);
  ITQModuleReqRemote* remote = nullptr;
  EXPECT_EQ(TQContextGet(ctx, "IID_ITQModuleReqRemote", &remote), TQ_S_OK);
  ITQModuleGMS* gms = nullptr;
  EXPECT_EQ(TQContextGet(ctx, "IID_ITQModuleGMS", &gms), TQ_S_OK);

  // This engine's request manager; other engines are not reached.
  ITQObject* m = nullptr;
  EXPECT_EQ(remote->GetRequestMgr(0, 0, &m), TQ_S_OK);
  ASSERT_NE(m, nullptr);
  m->Release();
  // m still holds the pointer released above, so the null check that follows proves that a failing
  // call clears its output.
  EXPECT_EQ(remote->GetRequestMgr(0x0100007F, 9999, &m), TQ_E_NOCLASS);
  EXPECT_EQ(m, nullptr);
  // A request for a name that is no class identifier, and one for a class
  // the context cannot bind (no binder registered).
  EXPECT_EQ(nr->NewRequest("nosuch", nullptr, nullptr, 0, 0, 0), TQ_E_NOCLASS);
  EXPECT_EQ(nr->NewRequest("{91F29740-16E1-11CF-96C8-0020AFED9A65}", nullptr, nullptr, 0, 0, 0), TQ_E_NOCLASS);
  ITQObject* admin = nullptr;
  // Creating the request succeeds although no binder is registered; the failure appears only in
  // the state once it has been dispatched.
  ASSERT_EQ(mgr->CreateRequestAdmin(CLSID_TQModuleThread_Basic, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                    &admin),
            TQ_S_OK);
  ITQRequestAdmin* ra = nullptr;
  ASSERT_EQ(admin->QueryInterface(IID_ITQRequestAdmin, reinterpret_cast<void**>(&ra)), TQ_S_OK);
  EXPECT_EQ(ra->Dispatch(3), TQ_S_OK);  // runs on another thread
  // A successful Dispatch says only that the request was started. The wait has to come before
  // GetState, or the state could be read while the other thread is still at work.
  EXPECT_EQ(TQEngineWaitIdle(20), TQ_S_OK);
  TQULONG state = 0;
  EXPECT_EQ(ra->GetState(&state), TQ_S_OK);
  EXPECT_EQ(state, 1u);  // ended, not successfully
  EXPECT_EQ(ra->Dispatch(3), TQ_E_FAIL);  // once only
  ra->Release();
  admin->Release();

  for (IUnknown* u : std::vector<IUnknown*>{data, sessions, gen, nr, mgr, remote, gms}) u->Release();
  TQEngineUnregisterServices(ctx);
  // Walks the engine's own list of names, so a listed service that unregistering leaves behind is
  // reported by name.
  for (const char* name : TQENGINE_SERVICE_NAMES) {
    ITQObject* o = nullptr;
    EXPECT_EQ(ctx->GetObject(name, 0, 0, 0, &o, nullptr), TQ_E_NOCLASS) << name;
  }
  ctx->Release();
}

TEST(EngineServices, SessionsOfAnApplication) {
  ITQModuleSession* module = nullptr;
  ASSERT_EQ(TQEngineCreateSessionModule(&module), TQ_S_OK);
  ITQSessionIDGen* gen = nullptr;
  ASSERT_EQ(module->QueryInterface(IID_ITQSessionIDGen, reinterpret_cast<void**>(&gen)), TQ_S_OK);
  char id1[80], id2[80];
  ASSERT_EQ(gen->NewSessionID(0, sizeof id1, id1), TQ_S_OK);
  ASSERT_EQ(gen->NewSessionID(0, sizeof id2, id2), TQ_S_OK);
  EXPECT_STRNE(id1, id2);
  // Eight bytes cannot hold an identifier, and the call reports that instead of cutting it short.
  // id2 is not used after this.
  EXPECT_EQ(gen->NewSessionID(0, 8, id2), TQ_E_BUFTOOSMALL);

  ITQObject* o = nullptr;
  ASSERT_EQ(module->GetAppSessions("shop", &o), TQ_S_OK);
  ITQSessionContainer* shop = nullptr;
  ASSERT_EQ(o->QueryInterface(IID_ITQSessionContainer, reinterpret_cast<void**>(&shop)), TQ_S_OK);
  o->Release();
  ASSERT_EQ(module->GetAppSessions("shop", &o), TQ_S_OK);
  // shop is converted to ITQObject before its address is taken, so that both sides are the address
  // of the same base. A second request for "shop" must give the existing container, not a new one.
  EXPECT_EQ(static_cast<void*>(o), static_cast<void*>(static_cast<ITQObject*>(shop)));  // one container
  o->Release();

  ITQSession2* s = nullptr;
  ASSERT_EQ(shop->CreateSession(0, 60, gen, "passed", nullptr, 0, &s), TQ_S_OK);
  char id[80], app[32];
  ASSERT_EQ(s->GetSessionID(id, sizeof id), TQ_S_OK);
  EXPECT_EQ(s->GetSessionApp(app, sizeof app), TQ_S_OK);
  EXPECT_STREQ(app, "shop");
  TQULONG timeout = 0;
  EXPECT_EQ(s->GetSessionTimeout(&timeout), TQ_S_OK);
  EXPECT_EQ(timeout, 60u);
  ITQValList* values = nullptr;
  ASSERT_EQ(s->GetSessionData(&values), TQ_S_OK);
  // The value is set through a list obtained from the session, and below it is read through a list
  // fetched again after the session has been found by its identifier.
  values->SetValString("tq_appname", "shop");
  values->Release();
  EXPECT_EQ(s->SaveSession(0), TQ_S_OK);

  ITQSession2* found = nullptr;
  ASSERT_EQ(shop->FindSession(gen, 0, id, &found), TQ_S_OK);
  // The very same object comes back, not a copy, with a reference of its own that found has to
  // release.
  EXPECT_EQ(found, s);
  ASSERT_EQ(found->GetSessionData(&values), TQ_S_OK);
  char text[16];
  EXPECT_EQ(values->GetValString("tq_appname", text, sizeof text), TQ_S_OK);
  EXPECT_STREQ(text, "shop");
  values->Release();
  found->Release();

  ITQSession2* fixed = nullptr;
  EXPECT_EQ(shop->CreateSessionWithID(0, 0, gen, "fixed-id", &fixed), TQ_S_OK);
  // An identifier in use is refused, and the refusal adds nothing: the count below is 2, for s and
  // fixed.
  EXPECT_EQ(shop->CreateSessionWithID(0, 0, gen, "fixed-id", &found), TQ_E_FAIL);  // taken
  TQULONG count = 0;
  EXPECT_EQ(shop->GetSessionCount(0, &count), TQ_S_OK);
  EXPECT_EQ(count, 2u);
  // Destroying takes the session out of the container, so a second attempt and a search both find
  // nothing, and the count falls from 2 to 1.
  EXPECT_EQ(shop->DestroySession(id, gen), TQ_S_OK);
  EXPECT_EQ(shop->DestroySession(id, gen), TQ_E_NOCLASS);
  EXPECT_EQ(shop->FindSession(gen, 0, id, &found), TQ_E_NOCLASS);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(shop->GetSessionCount(0, &count), TQ_S_OK);
  EXPECT_EQ(count, 1u);
  // A destroyed session lives on while somebody holds it.
  EXPECT_EQ(s->GetSessionApp(app, sizeof app), TQ_S_OK);
  s->Release();
  fixed->Release();
  shop->Release();
  gen->Release();
  module->Release();
}

TEST(EngineServices, RequestObjects) {
  ITQValList* in = TQCreateValList();
  ITQValList* out = TQCreateValList();
  ITQRequest* r = nullptr;
  ASSERT_EQ(TQEngineCreateRequest(in, out, CLSID_TQModuleEvent_Basic, &r), TQ_S_OK);
  ITQObject* o = nullptr;
  ASSERT_EQ(r->GetOutput(&o), TQ_S_OK);
  // The request gives back the caller's own list, so results written to it are visible to whoever
  // supplied it.
  EXPECT_EQ(static_cast<void*>(o), static_cast<void*>(static_cast<ITQObject*>(out)));
  o->Release();
  GUID g{};
  EXPECT_EQ(r->GetComponentGUID(&g), TQ_S_OK);
  EXPECT_TRUE(g == CLSID_TQModuleEvent_Basic);
  r->Release();
  ASSERT_EQ(TQEngineCreateRequest(nullptr, nullptr, g, &r), TQ_S_OK);
  // A request may be made without lists. Asking for one then gives an error and a null output,
  // although o held an old pointer before the call.
  EXPECT_EQ(r->GetInput(&o), TQ_E_NOCLASS);
  EXPECT_EQ(o, nullptr);
  r->Release();
  in->Release();
  out->Release();
}

// Keeps each message as one text, group:kind:code:data, so that a test can compare everything
// received at once. The data is built from pointer and length, as it need not end in a zero byte.
class Member : public TQObjectImpl<TQQI_STANDARD, ITQGMSMember> {
 public:
  TQSTATUS OnMessage(const char* group, TQULONG kind, TQULONG code, const unsigned char* data,
                     TQULONG length) override {
    got.push_back(std::string(group) + ":" + std::to_string(kind) + ":" + std::to_string(code) + ":" +
                  std::string(reinterpret_cast<const char*>(data), length));
    return TQ_S_OK;
  }
  std::vector<std::string> got;
};

TEST(EngineServices, GroupMessagesReachTheMembersAndAreRecorded) {
  ITQModuleGMS* gms = nullptr;
  ASSERT_EQ(TQEngineCreateGMSModule(&gms), TQ_S_OK);
  auto* member = new Member();
  ASSERT_EQ(gms->JoinGroup("OES", 0x474712E4, 9607, 9609, 1, 3, 0x0100007F, 10818, member), TQ_S_OK);
  // Joining requires the object to answer for the ITQGMSMember interface; the group module itself
  // does not.
  EXPECT_EQ(gms->JoinGroup("OES", 0, 0, 0, 0, 0, 0, 0, gms), TQ_E_NOINTERFACE);  // not a member
  ITQObject* o = nullptr;
  ASSERT_EQ(gms->GetGroup("OES", &o), TQ_S_OK);
  ITQGMSGroup* group = nullptr;
  ASSERT_EQ(o->QueryInterface(IID_ITQGMSGroup, reinterpret_cast<void**>(&group)), TQ_S_OK);
  o->Release();
  ITQBuffer* buf = TQCreateBuffer();
  ASSERT_NE(buf, nullptr);
  // Exactly five bytes, with no room for a terminator, so the length has to travel with the data.
  ASSERT_EQ(buf->Alloc(5), TQ_S_OK);
  std::memcpy(buf->GetAddress(), "hello", 5);
  EXPECT_EQ(group->Send(TQGMS_KIND_MESSAGE, TQGMS_CODE_SHUTDOWN, buf, 0, 0), TQ_S_OK);
  // Checked straight after Send with no waiting, so delivery must be complete when Send returns.
  ASSERT_EQ(member->got.size(), 1u);
  // 5 is the message kind, and 117506049 is the shutdown code 0x07010001 in decimal.
  EXPECT_EQ(member->got[0], "OES:5:117506049:hello");
  TQULONG count = 0, length = 0;
  unsigned char last[16];
  // The module also records what was sent to a group: how many messages, and the bytes and length
  // of the last one. For a name without a group it reports an error.
  EXPECT_EQ(TQEngineGMSSent(gms, "OES", &count, last, sizeof last, &length), TQ_S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(last), length), "hello");
  EXPECT_EQ(TQEngineGMSSent(gms, "nobody", &count, nullptr, 0, nullptr), TQ_E_NOCLASS);
  buf->Release();
  group->Release();
  gms->Release();
  member->Release();
}

// The recording stand-ins answer in the slots the wrappers use.
TEST(EngineServices, RecordingStandInsRecordSlotsAndArguments) {
  tqtest::EngineRecorder rec;
  auto* ctx = new tqtest::FakeContext();
  tqtest::RegisterRecordingEngine(ctx, &rec);
  ITQObject* container = tqtest::NewRecordingSessionContainer(&rec);
  rec.SetHandOut(container);
  ITQModuleSession* sessions = nullptr;
  ASSERT_EQ(TQContextGet(ctx, "IID_ITQModuleSession", &sessions), TQ_S_OK);
  ITQObject* o = nullptr;
  ASSERT_EQ(sessions->GetAppSessions("shop", &o), TQ_S_OK);
  EXPECT_EQ(o, container);
  EXPECT_EQ(rec.Last(), "ModuleSession.GetAppSessions \"shop\"");
  ITQSessionContainer* c = nullptr;
  ASSERT_EQ(o->QueryInterface(IID_ITQSessionContainer, reinterpret_cast<void**>(&c)), TQ_S_OK);
  // Set only now, because the lookups above need TQ_S_OK. The value must come back from
  // DestroySession unchanged.
  rec.SetStatus(0x80240011u);
  EXPECT_EQ(c->DestroySession("id7", nullptr), 0x80240011u);
  EXPECT_EQ(rec.Last(), "SessionContainer.DestroySession \"id7\" " + tqtest::RecArg(static_cast<const void*>(nullptr)));
  // Cleared before the container is released, so the recorder does not go on pointing at it.
  rec.SetHandOut(nullptr);
  c->Release();
  o->Release();
  sessions->Release();
  container->Release();
  ctx->Release();
}

// A component that pushes principals for its caller and never pops them.
class Pusher final : public TQObjectImpl<TQQI_STANDARD, ITQExec> {
 public:
  explicit Pusher(tqtest::EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS Execute(TQULONG, ITQObject*, ITQObject*, ITQObject*, TQULONG, TQULONG, TQULONG, ITQObject* ctx,
                   ITQObject*) override {
    ITQPrincipalMgr* mgr = nullptr;
    // Without a manager the component fails, so the test cannot pass merely because nothing was
    // pushed.
    if (TQContextGet(ctx, "IID_ITQPrincipalMgr", &mgr) != TQ_S_OK) return TQ_E_FAIL;
    for (const char* name : {"caller", "impersonated"}) {
      ITQPrincipal* p = tqtest::NewRecordingPrincipal(rec_, name);
      mgr->SetPrincipal(p);
      p->Release();
    }
    mgr->Release();
    return TQ_S_OK;
  }

 private:
  tqtest::EngineRecorder* rec_;
};

// Binds whatever class is asked for to a new Pusher, so the identifier used in the test only has
// to be well formed. The reference from new passes to the caller. The getters and BindData fail
// without touching their outputs, so a caller must look at the status first.
class PusherBinder final : public TQObjectImpl<TQQI_STANDARD, ITQBinder> {
 public:
  explicit PusherBinder(tqtest::EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS Bind(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject** out) override {
    *out = (new Pusher(rec_))->AsObject();
    return TQ_S_OK;
  }
  TQSTATUS BindData(const GUID&, TQULONG, TQULONG, TQULONG, ITQObject*, unsigned char**, TQULONG*) override {
    return TQ_E_FAIL;
  }
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS SetMalloc(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetMalloc(ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS SetBinder(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetBinder(ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS SetEventLog(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetEventLog(ITQObject**) override { return TQ_E_FAIL; }

 private:
  tqtest::EngineRecorder* rec_;
};

TEST(EngineServices, ARequestLeavesNoPrincipalOnItsThread) {
  tqtest::EngineRecorder rec;
  auto* ctx = new tqtest::FakeContext();
  ASSERT_EQ(TQEngineRegisterServices(ctx, "/tmp"), TQ_S_OK);
  tqtest::RegisterRecordingSecurity(ctx, &rec);
  auto* binder = new PusherBinder(&rec);
  // Registered before any request is made, since NewRequest needs a binder to turn the identifier
  // into a component. The test then gives up its own reference and leaves the binder to the
  // context.
  ctx->SetObject("IID_ITQBinder", 0, 0, 0, binder->AsObject(), nullptr, nullptr, 0);
  binder->Release();
  ITQNewRequest* nr = nullptr;
  ASSERT_EQ(TQContextGet(ctx, "IID_ITQNewRequest", &nr), TQ_S_OK);
  const char* component = "{91F29740-16E1-11CF-96C8-0020AFED9A65}";
  ASSERT_EQ(nr->NewRequest(component, nullptr, nullptr, 0, 0, 0), TQ_S_OK);
  // The component pushed two principals and left them there, so the depth of 0 comes from the
  // engine's clean-up after the request.
  EXPECT_EQ(tqtest::RecordedPrincipalDepth(ctx), 0);
  // The caller's own principal stays.
  ITQPrincipalMgr* mgr = nullptr;
  ASSERT_EQ(TQContextGet(ctx, "IID_ITQPrincipalMgr", &mgr), TQ_S_OK);
  ITQPrincipal* own = tqtest::NewRecordingPrincipal(&rec, "own");
  mgr->SetPrincipal(own);
  ASSERT_EQ(nr->NewRequest(component, nullptr, nullptr, 0, 0, 0), TQ_S_OK);
  // One principal was there beforehand and two were added; only the two may go. Emptying the stack
  // completely would give 0 and lose the caller's identity.
  EXPECT_EQ(tqtest::RecordedPrincipalDepth(ctx), 1);
  ITQPrincipal* top = nullptr;
  ASSERT_EQ(mgr->GetPrincipal(&top), TQ_S_OK);
  EXPECT_EQ(top, own);
  top->Release();
  mgr->SetPrincipal(nullptr);
  own->Release();
  mgr->Release();
  nr->Release();
  TQEngineUnregisterServices(ctx);
  ctx->Clear();
  ctx->Release();
}

TEST(EngineServices, SessionDataFromOutsideBringsNoCredential) {
  ITQModuleSession* module = nullptr;
  ASSERT_EQ(TQEngineCreateSessionModule(&module), TQ_S_OK);
  ITQObject* obj = nullptr;
  ASSERT_EQ(module->GetAppSessions("shop", &obj), TQ_S_OK);
  ITQSessionContainer* shop = nullptr;
  ASSERT_EQ(obj->QueryInterface(IID_ITQSessionContainer, reinterpret_cast<void**>(&shop)), TQ_S_OK);
  ITQSessionIDGen* gen = nullptr;
  ASSERT_EQ(module->QueryInterface(IID_ITQSessionIDGen, reinterpret_cast<void**>(&gen)), TQ_S_OK);
  ITQSession2* session = nullptr;
  ASSERT_EQ(shop->CreateSession(0, 60, gen, nullptr, nullptr, 0, &session), TQ_S_OK);
  ITQValList* input = TQCreateValList();
  // Any object will do as the value, because the two entries are to be dropped for their names and
  // not for what they hold.
  ITQBuffer* forged = TQCreateBufferFromString("admin");
  tagTQVAL v{};
  v.vt = TQVT_UNKNOWN;
  v.punkVal = forged;
  input->SetVal("tq_cred", &v);
  input->SetVal("tq_principal", &v);
  input->SetValString("cart", "3 items");
  forged->Release();
  // The call succeeds although two entries are left out: filtering is silent, and a caller learns
  // of it only by reading the data back.
  ASSERT_EQ(session->SetSessionData(input), TQ_S_OK);
  ITQValList* data = nullptr;
  ASSERT_EQ(session->GetSessionData(&data), TQ_S_OK);
  EXPECT_NE(data->GetValByRef("tq_cred", &v), TQ_S_OK);
  EXPECT_NE(data->GetValByRef("tq_principal", &v), TQ_S_OK);
  char cart[16] = {};
  // An ordinary entry in the same list gets through, which shows that the list was not refused as
  // a whole.
  EXPECT_EQ(data->GetValString("cart", cart, sizeof cart), TQ_S_OK);
  data->Release();
  input->Release();
  session->Release();
  gen->Release();
  shop->Release();
  obj->Release();
  module->Release();
}

}  // namespace
