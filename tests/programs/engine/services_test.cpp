// The engine's other services: registration in a context, sessions and
// their containers, request objects and managers, group messaging.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "programs/engine/engine.h"
#include "enginefakes.h"
#include "fakes.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqvallist.h"

namespace {

// Each pointer taken from the context is released again before the services are unregistered, so
// the loop at the end looks at a context that nothing in the test still holds a service of.
TEST(EngineServices, RegistersEveryServiceAndRemovesThem) {
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext());
  ASSERT_EQ(TQEngineRegisterServices(ctx.get(), "/tmp"), TQ_S_OK);
  TQComPtr<ITQModuleData> data;
  EXPECT_EQ(TQContextGet(ctx.get(), "IID_ITQModuleData", data.put()), TQ_S_OK);
  TQComPtr<ITQModuleSession> sessions;
  EXPECT_EQ(TQContextGet(ctx.get(), "IID_ITQModuleSession", sessions.put()), TQ_S_OK);
  // Asked for under the session module's name: that one registration has to yield the ID generator
  // interface as well.
  TQComPtr<ITQSessionIDGen> gen;
  EXPECT_EQ(TQContextGet(ctx.get(), "IID_ITQModuleSession", gen.put()), TQ_S_OK);
  TQComPtr<ITQNewRequest> nr;
  EXPECT_EQ(TQContextGet(ctx.get(), "IID_ITQNewRequest", nr.put()), TQ_S_OK);
  TQComPtr<ITQRequestMgr> mgr;
  EXPECT_EQ(TQContextGet(ctx.get(), "IID_ITQRequestMgr", mgr.put()), TQ_S_OK);
  TQComPtr<ITQModuleReqRemote> remote;
  EXPECT_EQ(TQContextGet(ctx.get(), "IID_ITQModuleReqRemote", remote.put()), TQ_S_OK);
  TQComPtr<ITQModuleGMS> gms;
  EXPECT_EQ(TQContextGet(ctx.get(), "IID_ITQModuleGMS", gms.put()), TQ_S_OK);

  // This engine's request manager; other engines are not reached.
  TQComPtr<ITQObject> m;
  // Zero for both numbers selects this engine's own manager; the nonzero pair below is refused.
  EXPECT_EQ(remote->GetRequestMgr(0, 0, m.put()), TQ_S_OK);
  ASSERT_NE(m.get(), nullptr);
  // This raw pointer holds no reference of its own. m keeps the object alive, so overwriting the
  // pointer with null loses nothing.
  ITQObject* none = m.get();  // not empty: the failing call must clear it
  EXPECT_EQ(remote->GetRequestMgr(0x0100007F, 9999, &none), TQ_E_NOCLASS);
  EXPECT_EQ(none, nullptr);
  m.reset();
  // A request for a name that is no class identifier, and one for a class
  // the context cannot bind (no binder registered).
  EXPECT_EQ(nr->NewRequest("nosuch", nullptr, nullptr, 0, 0, 0), TQ_E_NOCLASS);
  EXPECT_EQ(nr->NewRequest("{91F29740-16E1-11CF-96C8-0020AFED9A65}", nullptr, nullptr, 0, 0, 0), TQ_E_NOCLASS);
  TQComPtr<ITQObject> admin;
  // Creation succeeds although no binder is registered to supply the class. That failure shows up
  // only in the state, once the request has been dispatched and has run.
  ASSERT_EQ(mgr->CreateRequestAdmin(CLSID_TQModuleThread_Basic, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                    admin.put()),
            TQ_S_OK);
  TQComPtr<ITQRequestAdmin> ra;
  ASSERT_EQ(admin.As(ra), TQ_S_OK);
  EXPECT_EQ(ra->Dispatch(3), TQ_S_OK);  // runs on another thread
  // Dispatch returns before the work is done, so the state may be read only after this wait has
  // succeeded; an earlier read could still find the request unfinished.
  EXPECT_EQ(TQEngineWaitIdle(20), TQ_S_OK);
  // Starts at a value other than the expected 1, so a GetState that wrote nothing would not pass.
  TQULONG state = 0;
  EXPECT_EQ(ra->GetState(&state), TQ_S_OK);
  EXPECT_EQ(state, 1u);                   // ended, not successfully
  EXPECT_EQ(ra->Dispatch(3), TQ_E_FAIL);  // once only
  ra.reset();
  admin.reset();

  data.reset();
  sessions.reset();
  gen.reset();
  nr.reset();
  mgr.reset();
  remote.reset();
  gms.reset();
  TQEngineUnregisterServices(ctx.get());
  // Goes through the engine's own list of names, so a service added to that list is checked for
  // removal without a change here.
  for (const char* name : TQENGINE_SERVICE_NAMES) {
    TQComPtr<ITQObject> o;
    EXPECT_EQ(ctx->GetObject(name, 0, 0, 0, o.put(), nullptr), TQ_E_NOCLASS) << name;
  }
}

TEST(EngineServices, SessionsOfAnApplication) {
  TQComPtr<ITQModuleSession> module;
  ASSERT_EQ(TQEngineCreateSessionModule(module.put()), TQ_S_OK);
  TQComPtr<ITQSessionIDGen> gen;
  ASSERT_EQ(module.As(gen), TQ_S_OK);
  char id1[80], id2[80];
  ASSERT_EQ(gen->NewSessionID(0, sizeof id1, id1), TQ_S_OK);
  ASSERT_EQ(gen->NewSessionID(0, sizeof id2, id2), TQ_S_OK);
  EXPECT_STRNE(id1, id2);
  // The buffer really has 80 bytes; only the stated size of 8 is too small. The call must go by
  // the size it is told and fail rather than cut the ID short.
  EXPECT_EQ(gen->NewSessionID(0, 8, id2), TQ_E_BUFTOOSMALL);

  TQComPtr<ITQObject> o;
  ASSERT_EQ(module->GetAppSessions("shop", o.put()), TQ_S_OK);
  TQComPtr<ITQSessionContainer> shop;
  ASSERT_EQ(o.As(shop), TQ_S_OK);
  ASSERT_EQ(module->GetAppSessions("shop", o.put()), TQ_S_OK);
  // Both sides are brought to ITQObject before the addresses are compared, because pointers to
  // different interfaces of one object need not be equal. shop holds its own reference, so the
  // first container is still alive when o is filled a second time.
  EXPECT_EQ(static_cast<void*>(o.get()),
            static_cast<void*>(static_cast<ITQObject*>(shop.get())));  // one container
  o.reset();

  TQComPtr<ITQSession2> s;
  ASSERT_EQ(shop->CreateSession(0, 60, gen.get(), "passed", nullptr, 0, s.put()), TQ_S_OK);
  char id[80], app[32];
  ASSERT_EQ(s->GetSessionID(id, sizeof id), TQ_S_OK);
  EXPECT_EQ(s->GetSessionApp(app, sizeof app), TQ_S_OK);
  EXPECT_STREQ(app, "shop");
  TQULONG timeout = 0;
  EXPECT_EQ(s->GetSessionTimeout(&timeout), TQ_S_OK);
  EXPECT_EQ(timeout, 60u);
  TQComPtr<ITQValList> values;
  // The list is changed in place and never handed back with SetSessionData. The lookup further
  // down must still see tq_appname, so GetSessionData has to give out the session's own list and
  // not a throwaway copy.
  ASSERT_EQ(s->GetSessionData(values.put()), TQ_S_OK);
  values->SetValString("tq_appname", "shop");
  values.reset();
  EXPECT_EQ(s->SaveSession(0), TQ_S_OK);

  TQComPtr<ITQSession2> found;
  // Finds the session by the ID it reported itself. The result must be the same object as s, not a
  // second one built from saved data.
  ASSERT_EQ(shop->FindSession(gen.get(), 0, id, found.put()), TQ_S_OK);
  EXPECT_EQ(found.get(), s.get());
  ASSERT_EQ(found->GetSessionData(values.put()), TQ_S_OK);
  char text[16];
  EXPECT_EQ(values->GetValString("tq_appname", text, sizeof text), TQ_S_OK);
  EXPECT_STREQ(text, "shop");
  values.reset();
  // s still refers to the same session, so this borrowed pointer stays valid after found lets go.
  ITQSession2* none = found.get();  // not empty: the failing calls must clear it
  found.reset();

  TQComPtr<ITQSession2> fixed;
  EXPECT_EQ(shop->CreateSessionWithID(0, 0, gen.get(), "fixed-id", fixed.put()), TQ_S_OK);
  EXPECT_EQ(shop->CreateSessionWithID(0, 0, gen.get(), "fixed-id", &none), TQ_E_FAIL);  // taken
  // Two sessions are expected: the one made by CreateSession and "fixed-id". The refused duplicate
  // must not be counted, and destroying the first session brings the count from 2 to 1.
  TQULONG count = 0;
  EXPECT_EQ(shop->GetSessionCount(0, &count), TQ_S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(shop->DestroySession(id, gen.get()), TQ_S_OK);
  // A second destroy of the same ID reports the same status as a lookup of an ID that is gone.
  EXPECT_EQ(shop->DestroySession(id, gen.get()), TQ_E_NOCLASS);
  EXPECT_EQ(shop->FindSession(gen.get(), 0, id, &none), TQ_E_NOCLASS);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(shop->GetSessionCount(0, &count), TQ_S_OK);
  EXPECT_EQ(count, 1u);
  // A destroyed session lives on while somebody holds it.
  EXPECT_EQ(s->GetSessionApp(app, sizeof app), TQ_S_OK);
}

TEST(EngineServices, RequestObjects) {
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  TQComPtr<ITQRequest> r;
  ASSERT_EQ(TQEngineCreateRequest(in.get(), out.get(), CLSID_TQModuleEvent_Basic, r.put()), TQ_S_OK);
  TQComPtr<ITQObject> o;
  ASSERT_EQ(r->GetOutput(o.put()), TQ_S_OK);
  // The request must hand out the very list it was given, not a copy, so results written to it
  // reach the caller's list.
  EXPECT_EQ(static_cast<void*>(o.get()), static_cast<void*>(static_cast<ITQObject*>(out.get())));
  // out keeps this object alive after o is reset, so the raw pointer does not dangle before the
  // failing call replaces it.
  ITQObject* none = o.get();  // not empty: the failing call must clear it
  o.reset();
  // Zeroed first, so the comparison can succeed only if the call really wrote the class
  // identifier.
  GUID g{};
  EXPECT_EQ(r->GetComponentGUID(&g), TQ_S_OK);
  EXPECT_TRUE(g == CLSID_TQModuleEvent_Basic);
  // A request may be made without lists. Creating it succeeds, and only asking for the absent
  // input fails.
  ASSERT_EQ(TQEngineCreateRequest(nullptr, nullptr, g, r.put()), TQ_S_OK);
  EXPECT_EQ(r->GetInput(&none), TQ_E_NOCLASS);
  EXPECT_EQ(none, nullptr);
}

// A group member that keeps a text of each message it gets, as group:kind:code:data, so that a
// test can compare a whole delivery with one string.
class Member : public TQObjectImpl<TQQI_STANDARD, ITQGMSMember> {
 public:
  TQSTATUS OnMessage(const char* group, TQULONG kind, TQULONG code, const unsigned char* data,
                     TQULONG length) override {
    // The data is a counted run of bytes without a terminator, so the string is built with the
    // explicit length.
    got.push_back(std::string(group) + ":" + std::to_string(kind) + ":" + std::to_string(code) + ":" +
                  std::string(reinterpret_cast<const char*>(data), length));
    return TQ_S_OK;
  }
  std::vector<std::string> got;
};

TEST(EngineServices, GroupMessagesReachTheMembersAndAreRecorded) {
  TQComPtr<ITQModuleGMS> gms;
  ASSERT_EQ(TQEngineCreateGMSModule(gms.put()), TQ_S_OK);
  // Held as Member and not as the interface, because the test reads got directly afterwards.
  TQComPtr<Member> member(new Member());
  ASSERT_EQ(gms->JoinGroup("OES", 0x474712E4, 9607, 9609, 1, 3, 0x0100007F, 10818, member.get()), TQ_S_OK);
  // The module object itself serves as something that lacks the member interface. The join must be
  // refused on that ground, whatever the other arguments are.
  EXPECT_EQ(gms->JoinGroup("OES", 0, 0, 0, 0, 0, 0, 0, gms.get()), TQ_E_NOINTERFACE);  // not a member
  TQComPtr<ITQObject> o;
  ASSERT_EQ(gms->GetGroup("OES", o.put()), TQ_S_OK);
  TQComPtr<ITQGMSGroup> group;
  ASSERT_EQ(o.As(group), TQ_S_OK);
  o.reset();
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  ASSERT_NE(buf.get(), nullptr);
  // Exactly the five letters, with no room for a terminator; receivers have to rely on the length.
  ASSERT_EQ(buf->Alloc(5), TQ_S_OK);
  std::memcpy(buf->GetAddress(), "hello", 5);
  EXPECT_EQ(group->Send(TQGMS_KIND_MESSAGE, TQGMS_CODE_SHUTDOWN, buf.get(), 0, 0), TQ_S_OK);
  // Checked straight after Send with no wait in between, so Send must have delivered to the
  // members before it returns.
  ASSERT_EQ(member->got.size(), 1u);
  // Pins the numeric values behind the two constants: the kind is 5 and the code is 0x07010001,
  // which is 117506049 in decimal.
  EXPECT_EQ(member->got[0], "OES:5:117506049:hello");
  TQULONG count = 0, length = 0;
  unsigned char last[16];
  // The module also keeps a count of what was sent to a group and the bytes of the last message.
  // length tells how much of last was filled.
  EXPECT_EQ(TQEngineGMSSent(gms.get(), "OES", &count, last, sizeof last, &length), TQ_S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(last), length), "hello");
  // Nobody joined this group, so there is no record of it. The buffer and length may be null here.
  EXPECT_EQ(TQEngineGMSSent(gms.get(), "nobody", &count, nullptr, 0, nullptr), TQ_E_NOCLASS);
  buf.reset();
  group.reset();
  gms.reset();
}

// The recording stand-ins answer in the slots the wrappers use.
TEST(EngineServices, RecordingStandInsRecordSlotsAndArguments) {
  tqtest::EngineRecorder rec;
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext());
  tqtest::RegisterRecordingEngine(ctx.get(), &rec);
  TQComPtr<ITQObject> container(tqtest::NewRecordingSessionContainer(&rec));
  // From here on, the object that GetAppSessions hands out is this container, which the pointer
  // comparison below relies on.
  rec.SetHandOut(container.get());
  TQComPtr<ITQModuleSession> sessions;
  ASSERT_EQ(TQContextGet(ctx.get(), "IID_ITQModuleSession", sessions.put()), TQ_S_OK);
  TQComPtr<ITQObject> o;
  ASSERT_EQ(sessions->GetAppSessions("shop", o.put()), TQ_S_OK);
  EXPECT_EQ(o.get(), container.get());
  EXPECT_EQ(rec.Last(), "ModuleSession.GetAppSessions \"shop\"");
  TQComPtr<ITQSessionContainer> c;
  ASSERT_EQ(o.As(c), TQ_S_OK);
  // The status set here must come back from the next call unchanged, and the call must still be
  // recorded with its arguments.
  rec.SetStatus(0x80240011u);
  EXPECT_EQ(c->DestroySession("id7", nullptr), 0x80240011u);
  // The null argument is formatted by the recorder's own helper, so the expected text does not
  // depend on how a null pointer is printed.
  EXPECT_EQ(rec.Last(),
            "SessionContainer.DestroySession \"id7\" " + tqtest::RecArg(static_cast<const void*>(nullptr)));
  // Cleared while the container is still alive, so the recorder is not left pointing at a released
  // object.
  rec.SetHandOut(nullptr);
}

// A component that pushes principals for its caller and never pops them.
class Pusher final : public TQObjectImpl<TQQI_STANDARD, ITQExec> {
 public:
  explicit Pusher(tqtest::EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS Execute(TQULONG, ITQObject*, ITQObject*, ITQObject*, TQULONG, TQULONG, TQULONG, ITQObject* ctx,
                   ITQObject*) override {
    TQComPtr<ITQPrincipalMgr> mgr;
    // Uses the context passed to the call. Without a principal manager the component fails, so a
    // run that pushed nothing cannot pass for a clean one.
    if (TQContextGet(ctx, "IID_ITQPrincipalMgr", mgr.put()) != TQ_S_OK) return TQ_E_FAIL;
    // Two pushes, so that a cleanup which takes off just one principal still leaves one behind and
    // is noticed.
    for (const char* name : {"caller", "impersonated"}) {
      TQComPtr<ITQPrincipal> p(tqtest::NewRecordingPrincipal(rec_, name));
      mgr->SetPrincipal(p.get());
    }
    return TQ_S_OK;
  }

 private:
  tqtest::EngineRecorder* rec_;
};

// Answers a bind for any class identifier with a new Pusher, so the component name used in the
// test needs no registry entry. The recorder is borrowed and must outlive the binder.
class PusherBinder final : public TQObjectImpl<TQQI_STANDARD, ITQBinder> {
 public:
  explicit PusherBinder(tqtest::EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS Bind(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject** out) override {
    *out = (new Pusher(rec_))->AsObject();
    return TQ_S_OK;
  }
  // The remaining methods only complete the interface: setters accept and drop their argument,
  // getters fail and leave the output untouched.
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
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext());
  ASSERT_EQ(TQEngineRegisterServices(ctx.get(), "/tmp"), TQ_S_OK);
  tqtest::RegisterRecordingSecurity(ctx.get(), &rec);
  TQComPtr<PusherBinder> binder(new PusherBinder(&rec));
  // The context's registration keeps the binder from here on. Without it the request below would
  // end with TQ_E_NOCLASS, as the first test shows for the same identifier.
  ctx->SetObject("IID_ITQBinder", 0, 0, 0, binder->AsObject(), nullptr, nullptr, 0);
  binder.reset();
  TQComPtr<ITQNewRequest> nr;
  ASSERT_EQ(TQContextGet(ctx.get(), "IID_ITQNewRequest", nr.put()), TQ_S_OK);
  const char* component = "{91F29740-16E1-11CF-96C8-0020AFED9A65}";
  ASSERT_EQ(nr->NewRequest(component, nullptr, nullptr, 0, 0, 0), TQ_S_OK);
  // The component pushed two principals, and both must be gone by the time NewRequest returns.
  EXPECT_EQ(tqtest::RecordedPrincipalDepth(ctx.get()), 0);
  // The caller's own principal stays.
  TQComPtr<ITQPrincipalMgr> mgr;
  ASSERT_EQ(TQContextGet(ctx.get(), "IID_ITQPrincipalMgr", mgr.put()), TQ_S_OK);
  TQComPtr<ITQPrincipal> own(tqtest::NewRecordingPrincipal(&rec, "own"));
  mgr->SetPrincipal(own.get());
  ASSERT_EQ(nr->NewRequest(component, nullptr, nullptr, 0, 0, 0), TQ_S_OK);
  // With one principal already there the depth goes from 1 to 3 and must return to 1. A cleanup
  // that emptied the stack would pass the first check but fail here.
  EXPECT_EQ(tqtest::RecordedPrincipalDepth(ctx.get()), 1);
  TQComPtr<ITQPrincipal> top;
  ASSERT_EQ(mgr->GetPrincipal(top.put()), TQ_S_OK);
  // The depth alone does not tell which principal was left, so the top one is compared by
  // identity.
  EXPECT_EQ(top.get(), own.get());
  top.reset();
  mgr->SetPrincipal(nullptr);
  own.reset();
  mgr.reset();
  nr.reset();
  TQEngineUnregisterServices(ctx.get());
  ctx->Clear();
}

// Puts two object values under credential names and one plain string into a list, then hands that
// list to a session. Only the string may arrive.
TEST(EngineServices, SessionDataFromOutsideBringsNoCredential) {
  TQComPtr<ITQModuleSession> module;
  ASSERT_EQ(TQEngineCreateSessionModule(module.put()), TQ_S_OK);
  TQComPtr<ITQObject> obj;
  ASSERT_EQ(module->GetAppSessions("shop", obj.put()), TQ_S_OK);
  TQComPtr<ITQSessionContainer> shop;
  ASSERT_EQ(obj.As(shop), TQ_S_OK);
  TQComPtr<ITQSessionIDGen> gen;
  ASSERT_EQ(module.As(gen), TQ_S_OK);
  TQComPtr<ITQSession2> session;
  ASSERT_EQ(shop->CreateSession(0, 60, gen.get(), nullptr, nullptr, 0, session.put()), TQ_S_OK);
  TQComPtr<ITQValList> input(TQCreateValList());
  TQComPtr<ITQBuffer> forged(TQCreateBufferFromString("admin"));
  tagTQVAL v{};
  v.vt = TQVT_UNKNOWN;
  // The value just borrows the pointer, so both SetVal calls have to come before forged is reset.
  v.punkVal = forged.get();
  input->SetVal("tq_cred", &v);
  input->SetVal("tq_principal", &v);
  input->SetValString("cart", "3 items");
  forged.reset();
  // The call succeeds as a whole: the two credential entries are dropped without an error and the
  // rest is taken over.
  ASSERT_EQ(session->SetSessionData(input.get()), TQ_S_OK);
  TQComPtr<ITQValList> data;
  ASSERT_EQ(session->GetSessionData(data.put()), TQ_S_OK);
  EXPECT_NE(data->GetValByRef("tq_cred", &v), TQ_S_OK);
  EXPECT_NE(data->GetValByRef("tq_principal", &v), TQ_S_OK);
  char cart[16] = {};
  EXPECT_EQ(data->GetValString("cart", cart, sizeof cart), TQ_S_OK);
}

}  // namespace
