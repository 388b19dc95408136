// The context service wrappers, the request, session and principal helpers
// and the group-messaging helpers, against recording services.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "enginefakes.h"
#include "fakes.h"
#include "programs/engine/engine.h"
#include "tqbinder.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "tqgds.h"
#include "tqprofile.h"
#include "tqvallist.h"

namespace {

using tqtest::EngineRecorder;
using tqtest::RecArg;

// A marker, not an object. Recorders print it as 0x1111, which shows where an argument ended up,
// and it also serves as a stale out value. It must not reach code that would follow it.
ITQObject* const kP1 = reinterpret_cast<ITQObject*>(0x1111);

class Wrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(new tqtest::FakeContext);
    log_.reset(new tqtest::CaptureLog);
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    // The registered services write into `rec_`, so a test reads from one place which service was
    // called and with what.
    tqtest::RegisterRecordingEngine(ctx_.get(), &rec_);
    // The semicolon list names the group's members. The login and membership tests below rely on
    // alice being in it and carol not.
    tqtest::RegisterRecordingSecurity(ctx_.get(), &rec_, "alice;bob");
  }
  void TearDown() override {
    // Clearing first makes the context let go of the services and the log before the fixture drops
    // its own references.
    ctx_->Clear();
    ctx_.reset();
    log_.reset();
  }
  ITQObject* ctx() { return ctx_->AsObject(); }
  std::string Last() { return rec_.Last(); }

  // Declared first and so destroyed last, because the registered services keep its address.
  EngineRecorder rec_;
  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<tqtest::CaptureLog> log_;
};

// Every single-call wrapper: the call it makes, the object it hands back,
// and 0x80240011 with a null out on an empty context.
TEST_F(Wrappers, SingleCallWrappersPassArgumentsInTheirOrder) {
  TQComPtr<ITQObject> handed(tqtest::NewRecordingRequest(&rec_));
  // Sets the object that the recording services return through their out parameters, so each
  // wrapper can be checked for passing on that very pointer.
  rec_.SetHandOut(handed.get());
  struct Case {
    const char* line;
    std::function<TQSTATUS(ITQObject*, ITQObject**)> call;
  };
  // Each line is the service, the method and the arguments as the recorder prints them: integers
  // in decimal, so 0x8001 reads 32769, strings in quotes and null pointers as (nil).
  const std::vector<Case> cases = {
      {"ModuleData.CreateDataConn 0 32769 0x1111",
       [](ITQObject* c, ITQObject** o) { return TQContextCreateDataConn(c, 0, 0x8001, kP1, o); }},
      {"ModuleTrans.CreateTrans", [](ITQObject* c, ITQObject** o) { return TQContextCreateTrans(c, o); }},
      {"ModuleData.CreateQuery", [](ITQObject* c, ITQObject** o) { return TQContextCreateQuery(c, o); }},
      {"ModuleDataProcess.CreateHierQuery",
       [](ITQObject* c, ITQObject** o) { return TQContextCreateHierQuery(c, o); }},
      // The state tree gets its two arguments swapped.
      {"ModuleState2.GetStateTreeRoot \"tree\" 7",
       [](ITQObject* c, ITQObject** o) { return TQGetStateTreeRoot(c, 7, "tree", o); }},
      {"DataConnSetFactory.CreateDataConnSet 3",
       [](ITQObject* c, ITQObject** o) { return TQContextCreateDataConnSet(c, 3, o); }},
      {"ModuleLoadQuery.LoadHierQuery \"q\" 0x1111 2 (nil)",
       [](ITQObject* c, ITQObject** o) { return TQContextLoadHierQuery(c, "q", kP1, 2, nullptr, o); }},
      {"ModuleLoadQuery.LoadQuery \"f\" \"q\" 2 0x1111",
       [](ITQObject* c, ITQObject** o) { return TQContextLoadQuery(c, "f", "q", 2, kP1, o); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ITQObject* out = kP1;  // stale: the call must clear or replace it
    ASSERT_EQ(c.call(ctx(), &out), TQ_S_OK);
    // Takes over the reference that the wrapper returned, so it is released at the end of the
    // round.
    TQComPtr<ITQObject> got(out);
    EXPECT_EQ(Last(), c.line);
    EXPECT_EQ(got.get(), handed.get());
    EXPECT_EQ(c.call(ctx(), nullptr), TQ_E_INVALIDARG);
    // Statuses come back unchanged.
    rec_.SetStatus(0x80249999u);
    // A fresh holder, since `got` still owns the object from the successful call.
    TQComPtr<ITQObject> failed;
    EXPECT_EQ(c.call(ctx(), failed.put()), 0x80249999u);
    rec_.SetStatus(TQ_S_OK);
    tqtest::FakeContext empty;
    out = kP1;
    // Forgets the recorded calls, so an empty list afterwards proves that the wrapper stopped at
    // the missing service. The hand-out object survives this, as the next round expects it again.
    rec_.Reset();
    EXPECT_EQ(c.call(empty.AsObject(), &out), TQ_E_NOCLASS);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(rec_.Calls().empty());
  }
}

TEST_F(Wrappers, GettersHandOutTheServiceItself) {
  struct Case {
    const char* name;
    const GUID* iid;
    std::function<TQSTATUS(ITQObject*, ITQObject**)> call;
  };
  const std::vector<Case> cases = {
      {"IID_ITQModuleDSync", &IID_ITQModuleDSync,
       [](ITQObject* c, ITQObject** o) { return TQContextGetSynch(c, nullptr, o); }},
      {"IID_ITQModuleGMS", &IID_ITQModuleGMS,
       [](ITQObject* c, ITQObject** o) { return TQContextGetGMSModule(c, o); }},
      {"IID_ITQModuleMailbox", &IID_ITQModuleMailbox,
       [](ITQObject* c, ITQObject** o) { return TQContextGetMailboxModule(c, o); }},
      {"IID_ITQAppEvent", &IID_ITQAppEvent,
       [](ITQObject* c, ITQObject** o) { return TQContextGetAppEvent(c, o); }},
      {"IID_ITQAppEventMgr", &IID_ITQAppEventMgr,
       [](ITQObject* c, ITQObject** o) { return TQContextGetAppEventMgr(c, o); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQComPtr<ITQObject> out;
    ASSERT_EQ(c.call(ctx(), out.put()), TQ_S_OK);
    TQComPtr<ITQObject> registered;
    // Looks the service up directly under the same name and interface. Equal pointers show that
    // the getter returns the registered service and not something made by it.
    ASSERT_EQ(TQContextGetObject(ctx(), c.name, *c.iid, registered.put_void()), TQ_S_OK);
    EXPECT_EQ(out.get(), registered.get());
    out.reset();
    registered.reset();
    EXPECT_EQ(c.call(ctx(), nullptr), TQ_E_INVALIDARG);
  }
  // A named binder: the object under that name, asked for ITQBinder.
  ITQObject* out = kP1;
  // A null name finds nothing here, whereas TQContextGetSynch in the table above takes null and
  // falls back to IID_ITQModuleDSync.
  EXPECT_EQ(TQContextGetBinder(ctx(), nullptr, &out), TQ_E_NOCLASS);
  EXPECT_EQ(out, nullptr);
  // The name is registered, but the data module does not answer the interface this getter asks
  // for, so the status differs from that of an unknown name.
  EXPECT_EQ(TQContextGetSynch(ctx(), "IID_ITQModuleData", &out), TQ_E_NOINTERFACE);
}

TEST_F(Wrappers, SecurityTemplateAndEventWrappers) {
  TQComPtr<ITQPrincipal> p;
  ASSERT_EQ(TQContextCreatePrincipal(ctx(), "DB1", 1, 0, p.put()), TQ_S_OK);
  EXPECT_EQ(Last(), "PrincipalFactory.CreatePrincipal \"DB1\" 1 0");
  p.reset();
  TQComPtr<ITQCred> cred;
  ASSERT_EQ(TQContextCreateCred(ctx(), 0, cred.put()), TQ_S_OK);
  EXPECT_EQ(Last(), "CredFactory.CreateCred 0");
  cred.reset();
  TQComPtr<ITQACL> acl;
  ASSERT_EQ(TQContextCreateACL(ctx(), 4, acl.put()), TQ_S_OK);
  EXPECT_EQ(Last(), "ModuleACL.CreateACL 4");
  acl.reset();
  // The array holds seven bytes with its terminator; the length passed below is 6, the characters
  // alone.
  unsigned char pw[] = "secret";
  ASSERT_EQ(TQContextAuthenticate(ctx(), "DB0", 1, 2, "carol", pw, 6, cred.put()), TQ_S_OK);
  EXPECT_EQ(Last(), "Authenticator.Authenticate \"DB0\" 1 2 \"carol\" \"secret\" 6");
  ASSERT_NE(cred.get(), nullptr);

  // Neither 0 nor 1, so a call that failed to write the answer would show.
  TQULONG answer = 9;
  ASSERT_EQ(TQContextIsAuthorized(ctx(), "logic", "acl", "run", 0, 0, cred.get(), kP1, &answer), TQ_S_OK);
  // The credential is recorded by its user name, carol, so it must be a real one from the
  // Authenticate call above and not a marker pointer.
  EXPECT_EQ(Last(), "Authorizor.IsAuthorized \"logic\" \"acl\" \"run\" 0 0 \"carol\" 0x1111");
  EXPECT_EQ(answer, 1u);
  // A null credential is refused, not followed.
  answer = 9;
  EXPECT_EQ(TQContextIsAuthorized(ctx(), "logic", "acl", "run", 0, 0, nullptr, kP1, &answer), TQ_E_INVALIDARG);
  EXPECT_EQ(answer, 0u);
  cred.reset();

  // This wrapper takes two steps: it gets the group for the domain from the principal module, then
  // asks that group for the user. The last two recorded calls show the order.
  ASSERT_EQ(TQContextGetPrincipal(ctx(), "DB2", "dave", 0, p.put()), TQ_S_OK);
  auto calls = rec_.Calls();
  // Stops the test before `size() - 2` could wrap around on a shorter list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "ModulePrincipal.GetPrincipalGroup \"DB2\"");
  EXPECT_EQ(calls.back(), "PrincipalGroup.GetPrincipal \"dave\" 0");
  p.reset();

  // Another marker that is only recorded. Its value differs from kP1 so that the two cannot be
  // confused in the recorded text.
  auto* stream = reinterpret_cast<ITQStream*>(0x2222);
  EXPECT_EQ(TQContextEvalTemplate(ctx(), "t.html", nullptr, nullptr, stream, nullptr), TQ_S_OK);
  EXPECT_EQ(Last(), "EvalTemplate.EvalTemplate \"t.html\" (nil) (nil) 0x2222 (nil)");
  EXPECT_EQ(TQContextEvalTemplateBuffer(ctx(), "x", 1, nullptr, nullptr, stream, nullptr), TQ_S_OK);
  EXPECT_EQ(Last(), "EvalTemplate.EvalTemplateBuffer \"x\" 1 (nil) (nil) 0x2222 (nil)");
  EXPECT_EQ(TQContextEvalTemplateTile(ctx(), "t.html", nullptr, nullptr, stream, nullptr), TQ_S_OK);
  EXPECT_EQ(Last(), "EvalTemplateTile.EvalTemplateTile \"t.html\" (nil) (nil) 0x2222 (nil)");
  EXPECT_EQ(TQContextEvalTemplateTileBuffer(ctx(), "x", 1, nullptr, nullptr, stream, nullptr), TQ_S_OK);
  EXPECT_EQ(Last(), "EvalTemplateTile.EvalTemplateTileBuffer \"x\" 1 (nil) (nil) 0x2222 (nil)");

  // The out pointer may be null here, unlike in the single-call wrappers above.
  EXPECT_EQ(TQContextCreateMailbox(ctx(), "a", "b", "c", "d", nullptr), TQ_S_OK);
  EXPECT_EQ(Last(), "ModuleMailbox.CreateMailbox \"a\" \"b\" \"c\" \"d\"");
  EXPECT_EQ(TQContextLog(ctx(), TQEVENT_ERROR, 0x01000001u, "boom"), TQ_S_OK);
  ASSERT_FALSE(log_->Lines().empty());
  EXPECT_EQ(log_->Lines().back().text, "boom");
  ITQEvent* ev = reinterpret_cast<ITQEvent*>(kP1);
  EXPECT_EQ(TQContextCreateEvent(ctx(), &ev), TQ_E_NOCLASS);  // no event manager here
  EXPECT_EQ(ev, nullptr);
}

TEST_F(Wrappers, RequestsAndRequestManagers) {
  const GUID g{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  TQComPtr<ITQObject> out;
  EXPECT_EQ(
      TQContextCreateRequestAdmin(nullptr, g, 1, 2, nullptr, nullptr, nullptr, nullptr, 3, 4, 0, 0, out.put()),
      TQ_E_INVALIDARG);
  // Borrows this engine's own request manager to play the remote one, since the remote module
  // needs a manager to hand out.
  TQComPtr<ITQObject> remoteMgr;
  ASSERT_EQ(TQContextGetObject(ctx(), "IID_ITQRequestMgr", IID_ITQObject, remoteMgr.put_void()), TQ_S_OK);
  rec_.SetHandOut(remoteMgr.get());  // the remote module hands out a manager
  // A host and port send the call through the remote module first. 0x7F000001 is 2130706433 in
  // decimal, and 0x12345 cut to 16 bits is 0x2345, or 9029.
  ASSERT_EQ(TQContextCreateRequestAdmin(ctx(), g, 1, 2, kP1, nullptr, nullptr, nullptr, 3, 4, 0x7F000001u,
                                        0x12345u, out.put()),
            TQ_S_OK);
  auto calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "ModuleReqRemote.GetRequestMgr 2130706433 9029");  // the port's low 16 bits
  EXPECT_EQ(calls[1], "RequestMgr.CreateRequestAdmin " + RecArg(g) + " 1 2 0x1111 (nil) (nil) (nil) 3 4");
  out.reset();
  rec_.Reset();
  // With host and port both 0 the remote module is left out, so a single call is recorded.
  ASSERT_EQ(TQContextCreateRequestAdmin(ctx(), g, 1, 2, nullptr, nullptr, nullptr, nullptr, 3, 4, 0, 0, out.put()),
            TQ_S_OK);
  ASSERT_EQ(rec_.Calls().size(), 1u);  // this engine's manager directly
  out.reset();
  // With no hand-out set, the asynchronous request further down returns a null order, which is
  // what its last check expects.
  rec_.SetHandOut(nullptr);
  remoteMgr.reset();

  // The value list input is marked even when nothing serves the request.
  TQComPtr<ITQValList> holder(TQCreateValList());
  ITQValList* in = holder.get();
  tqtest::FakeContext empty;
  EXPECT_EQ(TQContextNewRequest(empty.AsObject(), "x", in, nullptr, 0, 0, 0), TQ_E_NOCLASS);
  char mgr[64] = {};
  // The call failed with TQ_E_NOCLASS, yet the caller's list was already changed: the entry is
  // written before the service is looked up.
  ASSERT_EQ(in->GetValString("TQRequestMgr", mgr, sizeof mgr), TQ_S_OK);
  EXPECT_STREQ(mgr, "UnboundedReqMgr");
  EXPECT_EQ(TQContextNewRequest(ctx(), "comp", in, kP1, 1, 2, 3), TQ_S_OK);
  EXPECT_EQ(Last(), "NewRequest.NewRequest \"comp\" " + RecArg(static_cast<const void*>(in)) + " 0x1111 1 2 3");
  EXPECT_EQ(TQContextNewRequestAsync(ctx(), "comp", in, kP1, 1, 2, 3, nullptr), TQ_E_INVALIDARG);
  ITQObject* order = kP1;
  EXPECT_EQ(TQContextNewRequestAsync(ctx(), "comp", in, kP1, 1, 2, 3, &order), TQ_S_OK);
  EXPECT_EQ(Last(),
            "NewRequest.NewRequestAsync \"comp\" " + RecArg(static_cast<const void*>(in)) + " 0x1111 1 2 3");
  EXPECT_EQ(order, nullptr);
}

TEST_F(Wrappers, SessionWrappers) {
  TQComPtr<ITQObject> container(tqtest::NewRecordingSessionContainer(&rec_));
  rec_.SetHandOut(container.get());
  // A marker for the generator. The wrappers pass it through to the container, and the recorder
  // prints its address.
  auto* gen = reinterpret_cast<ITQSessionIDGen*>(0x3333);
  TQComPtr<ITQObject> out;
  EXPECT_EQ(TQContextGetSession(ctx(), "id1", nullptr, gen, 0, out.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(TQContextGetSession(ctx(), "id1", "shop", nullptr, 0, out.put()), TQ_E_INVALIDARG);
  // The application name selects the container in a first call; the container then gets the
  // generator, the 5 and the id, in an order other than the wrapper's own.
  ASSERT_EQ(TQContextGetSession(ctx(), "id1", "shop", gen, 5, out.put()), TQ_S_OK);
  auto calls = rec_.Calls();
  EXPECT_EQ(calls[calls.size() - 2], "ModuleSession.GetAppSessions \"shop\"");
  EXPECT_EQ(calls.back(), "SessionContainer.FindSession 0x3333 5 \"id1\"");
  out.reset();

  TQULONG count = 9;
  EXPECT_EQ(TQContextGetSessionCount(ctx(), 1, nullptr, &count), TQ_E_INVALIDARG);
  ASSERT_EQ(TQContextGetSessionCount(ctx(), 1, "shop", &count), TQ_S_OK);
  EXPECT_EQ(Last(), "SessionContainer.GetSessionCount 1");
  // The fourth and fifth arguments change places.
  ASSERT_EQ(TQContextCreateSessionWithCB(ctx(), 1, 60, "shop", "passed", gen, "cb", 7, out.put()), TQ_S_OK);
  EXPECT_EQ(Last(), "SessionContainer.CreateSession 1 60 0x3333 \"passed\" \"cb\" 7");
  // The variant without a callback ends in the same container method, with null and 0 in the
  // callback's two places.
  ASSERT_EQ(TQContextCreateSession(ctx(), 1, 60, "shop", "passed", gen, out.put()), TQ_S_OK);
  EXPECT_EQ(Last(), "SessionContainer.CreateSession 1 60 0x3333 \"passed\" null 0");
  EXPECT_EQ(TQContextCreateSession(ctx(), 1, 60, nullptr, "passed", gen, out.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(TQContextDestroySession(ctx(), "shop", nullptr, gen), TQ_E_INVALIDARG);
  ASSERT_EQ(TQContextDestroySession(ctx(), "shop", "id1", gen), TQ_S_OK);
  EXPECT_EQ(Last(), "SessionContainer.DestroySession \"id1\" 0x3333");
  EXPECT_EQ(TQContextDestroySession(nullptr, "shop", "id1", gen), TQ_E_INVALIDARG);
  // Withdraws the hand-out while `container` still holds the object, so the recorder is not left
  // pointing at it when the test ends.
  rec_.SetHandOut(nullptr);
}

TEST_F(Wrappers, AccessListFromHexText) {
  struct Case {
    const char* text;
    TQSTATUS want;
  };
  // Refused texts: empty, null, an odd number of digits, a letter that is no hex digit, and a
  // blank in the middle.
  for (const Case& c : {Case{"", TQ_E_FAIL}, Case{nullptr, TQ_E_FAIL}, Case{"ABC", TQ_E_FAIL},
                        Case{"0G12", TQ_E_FAIL}, Case{"12 4", TQ_E_FAIL}}) {
    // The trace message needs a real string, so the null case gets a name of its own.
    SCOPED_TRACE(c.text != nullptr ? c.text : "null");
    rec_.Reset();
    ITQACL* acl = reinterpret_cast<ITQACL*>(kP1);
    EXPECT_EQ(TQContextCreateACLFromStringData(ctx(), 0, c.text, &acl), c.want);
    EXPECT_EQ(acl, nullptr);
    EXPECT_TRUE(rec_.Calls().empty());  // the module is not touched
  }
  // The text is valid here, so the refusal comes from the null out pointer alone.
  EXPECT_EQ(TQContextCreateACLFromStringData(ctx(), 0, "00", nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQACL> acl;
  // Upper and lower case digits both count: the six characters give the bytes 11 AB CD. The buffer
  // handed to Unmarshal is six bytes long, and the last three are zero.
  ASSERT_EQ(TQContextCreateACLFromStringData(ctx(), 0, "11abCD", acl.put()), TQ_S_OK);
  ASSERT_NE(acl.get(), nullptr);
  EXPECT_EQ(Last(), "ACL.Unmarshal \"11ABCD000000\" 6");
}

TEST_F(Wrappers, EvalExpressionIsBounded) {
  char out[16];
  EXPECT_EQ(TQContextEvalExpression(ctx(), "a+b", 1, nullptr, nullptr, out, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(TQContextEvalExpression(ctx(), nullptr, 1, nullptr, nullptr, out, sizeof out), TQ_E_INVALIDARG);
  // Filled with a non-zero byte, so a terminator found later must have been written by the call.
  std::memset(out, 'x', sizeof out);
  ASSERT_EQ(TQContextEvalExpression(ctx(), "a+b", 1, kP1, nullptr, out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "=a+b");
  EXPECT_NE(Last().find("EvalMgr.Evaluate \"a+b\" 1 0 13 0x1111 "), std::string::npos);
  std::memset(out, 'x', sizeof out);
  // A size of 1 leaves room for the terminator alone. The call still succeeds with an empty text;
  // only a size of 0 is refused.
  ASSERT_EQ(TQContextEvalExpression(ctx(), "a long expression", 1, nullptr, nullptr, out, 1), TQ_S_OK);
  EXPECT_EQ(out[0], '\0');
  // Six bytes hold five characters and the terminator, so "=a long expression" is cut to "=a lo".
  // Truncation is not reported as an error.
  ASSERT_EQ(TQContextEvalExpression(ctx(), "a long expression", 1, nullptr, nullptr, out, 6), TQ_S_OK);
  EXPECT_STREQ(out, "=a lo");
  rec_.SetStatus(0x80240001u);
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(TQContextEvalExpression(ctx(), "a", 1, nullptr, nullptr, out, sizeof out), 0x80240001u);
  // On failure the service's status comes back and the text is emptied, so a caller that prints it
  // anyway finds no leftovers.
  EXPECT_EQ(out[0], '\0');
}

// ---------------------------------------------------------------------------
// Request, session and principal helpers.

// A request whose output list and event log the helpers reach.
class LoggedRequest final : public TQObjectImpl<TQQI_STANDARD, ITQRequest, ITQEventLogClient> {
 public:
  // share() takes a further reference, so the fixture keeps its own log pointer. The list starts
  // empty for each request.
  explicit LoggedRequest(ITQEventLog* log) : out_(TQCreateValList()), log_(TQComPtr<ITQEventLog>::share(log)) {}
  TQSTATUS GetInput(ITQObject** o) override {
    *o = nullptr;
    return TQ_E_FAIL;
  }
  TQSTATUS GetOutput(ITQObject** o) override {
    out_.copy_to(o);
    return TQ_S_OK;
  }
  TQSTATUS GetComponentGUID(GUID* g) override {
    *g = GUID_NULL;
    return TQ_S_OK;
  }
  TQSTATUS SetObject(ITQObject*) override { return TQ_S_OK; }
  // Being an event log client is how the helpers find the log: they ask the request for
  // ITQEventLogClient and read the object from it.
  TQSTATUS GetObject(ITQObject** o) override {
    log_.copy_to(o);
    return TQ_S_OK;
  }
  // Public so that the test can read back what TQReqError wrote.
  TQComPtr<ITQValList> out_;
  TQComPtr<ITQEventLog> log_;
};

TEST_F(Wrappers, TwoRequestErrorsOnOneRequest) {
  TQComPtr<LoggedRequest> req(new LoggedRequest(log_.get()));
  // A null request is accepted and reported as success, so callers may report errors without
  // checking for one.
  EXPECT_EQ(TQReqError(nullptr, 1, "x"), TQ_S_OK);
  EXPECT_EQ(TQReqError(req->AsObject(), 0x80240001u, "first"), TQ_S_OK);
  EXPECT_EQ(TQReqError(req->AsObject(), 0x80240002u, "second"), TQ_S_OK);
  char text[64] = {};
  ASSERT_EQ(req->out_->GetValString("TQ_resmsg0", text, sizeof text), TQ_S_OK);
  EXPECT_STREQ(text, "first");
  ASSERT_EQ(req->out_->GetValString("TQ_resmsg1", text, sizeof text), TQ_S_OK);
  EXPECT_STREQ(text, "second");
  // Messages are numbered from 0 and TQ_resmsgn holds how many there are: two errors give
  // TQ_resmsg0, TQ_resmsg1 and a count of 2.
  TQLONG n = 0;
  ASSERT_EQ(req->out_->GetValInt("TQ_resmsgn", &n), TQ_S_OK);
  EXPECT_EQ(n, 2);
  tagTQVAL v{};
  // Messages add up, but there is one result code, and the later error replaces the earlier one.
  ASSERT_EQ(req->out_->GetValByRef("TQ_res", &v), TQ_S_OK);
  EXPECT_EQ(v.vt & TQVT_TYPEMASK, TQVT_ERROR);
  EXPECT_EQ(v.codeVal, 0x80240002u);
  auto lines = log_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().text, "second");
  // The log line carries a fixed event id, not the status code passed to TQReqError.
  EXPECT_EQ(lines.back().id, 0x0100000Bu);
  EXPECT_EQ(lines.back().type, TQEVENT_WARNING);
}

TEST_F(Wrappers, ForwardLog) {
  TQComPtr<LoggedRequest> req(new LoggedRequest(log_.get()));
  EXPECT_EQ(TQForwardLog(nullptr, log_.get()), TQ_E_NOCLASS);
  EXPECT_EQ(TQForwardLog(req->AsObject(), log_.get()), TQ_S_OK);
  // The first argument must answer the client interface. A log is the service itself and not a
  // client of it, so it is refused.
  EXPECT_EQ(TQForwardLog(log_->AsObject(), log_.get()), TQ_E_NOINTERFACE);
}

// A binder whose class data 120 is fixed.
class DataBinder final : public TQObjectImpl<TQQI_STANDARD, ITQBinder> {
 public:
  explicit DataBinder(std::string v) : value_(std::move(v)) {}
  TQSTATUS Bind(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS BindData(const GUID&, TQULONG version, TQULONG mode, TQULONG code, ITQObject*, unsigned char** data,
                    TQULONG* length) override {
    // Set before the arguments are checked, so the flag shows even a query that was turned down.
    asked = true;
    // Serves one combination and ignores the GUID, so the class asked for makes no difference to
    // the answer. The data pointer leads into value_ and stays the binder's; the length counts the
    // terminator.
    if (version != 0x10000 || mode != 0 || code != 120) return TQ_E_FAIL;
    *data = reinterpret_cast<unsigned char*>(value_.data());
    *length = static_cast<TQULONG>(value_.size() + 1);
    return TQ_S_OK;
  }
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS SetMalloc(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetMalloc(ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS SetBinder(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetBinder(ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS SetEventLog(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetEventLog(ITQObject**) override { return TQ_E_FAIL; }
  bool asked = false;

 private:
  std::string value_;
};

TEST_F(Wrappers, ApplicationNameFromListRegistryOrDefault) {
  const GUID g{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Two names in one value: the lookup below must return the first one, "shop".
  TQComPtr<DataBinder> binder(new DataBinder("shop;admin"));
  ctx_->SetObject("IID_ITQBinder", 0, 0, 0, binder->AsObject(), nullptr, nullptr, 0);
  TQComPtr<ITQValList> holder(TQCreateValList());
  ITQValList* list = holder.get();
  char out[32];
  EXPECT_EQ(TQGetAppLogicApplicationName(ctx_.get(), g, list, nullptr, 5), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGetAppLogicApplicationName(ctx_.get(), g, list, out, 0), TQ_E_INVALIDARG);
  list->SetValString("tq_appname", "store");
  ASSERT_EQ(TQGetAppLogicApplicationName(ctx_.get(), g, list, out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "store");
  // A name in the list settles it, and the binder is not consulted at all.
  EXPECT_FALSE(binder->asked);
  list->RemoveVal("tq_appname");
  ASSERT_EQ(TQGetAppLogicApplicationName(ctx_.get(), g, list, out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "shop");
  // A null list is allowed. Three bytes hold two characters and the terminator, so "shop" becomes
  // "sh".
  ASSERT_EQ(TQGetAppLogicApplicationName(ctx_.get(), g, nullptr, out, 3), TQ_S_OK);
  EXPECT_STREQ(out, "sh");
  // The binder is still registered and would answer for any GUID, so getting the default shows
  // that the null GUID skips the lookup.
  ASSERT_EQ(TQGetAppLogicApplicationName(ctx_.get(), GUID_NULL, nullptr, out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "genericapp");
  // Registering null takes the binder away. The default then applies to a real GUID as well, cut
  // to seven characters by the size of 8.
  ctx_->SetObject("IID_ITQBinder", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  ASSERT_EQ(TQGetAppLogicApplicationName(ctx_.get(), g, list, out, 8), TQ_S_OK);
  EXPECT_STREQ(out, "generic");
}

TEST_F(Wrappers, AppLogicGUIDFromText) {
  GUID g{};
  EXPECT_EQ(TQGetAppLogicGUID(ctx_.get(), "x", nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGetAppLogicGUID(nullptr, "x", &g), TQ_E_INVALIDARG);
  // Groups four and five of the text, 0102 and 030405060708, fill the eight trailing bytes in
  // order, 1 to 8.
  ASSERT_EQ(TQGetAppLogicGUID(ctx_.get(), "{12345678-0001-0002-0102-030405060708}", &g), TQ_S_OK);
  EXPECT_EQ(g, (GUID{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}}));
}

TEST_F(Wrappers, LoginThenLogoutLeavesNoPrincipal) {
  TQComPtr<ITQObject> obj(tqtest::NewRecordingSession(&rec_));
  TQComPtr<ITQSession2> sessionRef;
  ASSERT_EQ(obj.As(sessionRef), TQ_S_OK);
  ITQSession2* session = sessionRef.get();
  unsigned char pw[] = "pw";
  EXPECT_EQ(TQLoginSession(nullptr, "DB0", 0, 0, "alice", pw, 2, ctx_.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(TQLoginSession(session, "DB0", 0, 0, "nobody", pw, 2, ctx_.get()), TQ_E_FAIL);
  // A failed login must leave nothing behind on the context.
  EXPECT_EQ(tqtest::RecordedPrincipalDepth(ctx_.get()), 0);
  ASSERT_EQ(TQLoginSession(session, "DB0", 0, 0, "alice", pw, 2, ctx_.get()), TQ_S_OK);
  EXPECT_EQ(tqtest::RecordedPrincipalDepth(ctx_.get()), 1);
  char name[16];
  ASSERT_EQ(TQGetPrincipalName(ctx_.get(), name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "alice");
  // "alice" needs six bytes. Unlike the application name, a principal's name is not cut to fit: a
  // buffer that is too small is an error.
  EXPECT_EQ(TQGetPrincipalName(ctx_.get(), name, 3), TQ_E_BUFTOOSMALL);
  char member = 9;
  ASSERT_EQ(TQIsPrincipalInGroup(ctx_.get(), "staff", &member), TQ_S_OK);
  EXPECT_EQ(member, 1);
  TQComPtr<ITQCred> heldCred;
  ASSERT_EQ(TQGetSessionCred(session, 0, heldCred.put(), ctx_.get()), TQ_S_OK);
  ASSERT_NE(heldCred.get(), nullptr);
  heldCred.reset();
  TQComPtr<ITQPrincipal> p;
  ASSERT_EQ(TQGetPrincipal(session, ctx_.get(), 0, p.put()), TQ_S_OK);
  ASSERT_NE(p.get(), nullptr);
  p.reset();
  TQULONG answer = 0;
  // A null credential is accepted here, unlike in TQContextIsAuthorized above, which refuses it.
  ASSERT_EQ(TQIsAuthorized(ctx_.get(), "d", "a", "perm", 0, 0, nullptr, nullptr, &answer), TQ_S_OK);
  EXPECT_EQ(answer, 1u);

  // Logout undoes both sides: the context loses its current principal, and the session no longer
  // yields a principal or a credential.
  ASSERT_EQ(TQLogoutSession(session, nullptr, ctx_.get()), TQ_S_OK);
  EXPECT_EQ(tqtest::RecordedPrincipalDepth(ctx_.get()), 0);
  EXPECT_EQ(TQGetPrincipalName(ctx_.get(), name, sizeof name), TQ_E_FAIL);
  EXPECT_EQ(TQIsPrincipalInGroup(ctx_.get(), "staff", &member), TQ_E_FAIL);
  // The earlier answer was 1, so this also shows that a failed query resets the answer instead of
  // leaving it.
  EXPECT_EQ(member, 0);
  ITQCred* cred = reinterpret_cast<ITQCred*>(kP1);  // stale: the call must clear it
  EXPECT_NE(TQGetSessionCred(session, 0, &cred, ctx_.get()), TQ_S_OK);
  EXPECT_EQ(cred, nullptr);
  EXPECT_NE(TQGetPrincipal(session, ctx_.get(), 0, p.put()), TQ_S_OK);
}

TEST_F(Wrappers, MembershipAndMarshalledSessionObjects) {
  TQComPtr<ITQObject> obj(tqtest::NewRecordingSession(&rec_));
  TQComPtr<ITQSession2> sessionRef;
  ASSERT_EQ(obj.As(sessionRef), TQ_S_OK);
  ITQSession2* session = sessionRef.get();
  TQComPtr<ITQPrincipal> carolRef(tqtest::NewRecordingPrincipal(&rec_, "carol"));
  ITQPrincipal* carol = carolRef.get();
  // Sets the principal directly, without a login or password.
  ASSERT_EQ(TQSetPrincipal(session, ctx_.get(), carol), TQ_S_OK);
  char member = 9;
  ASSERT_EQ(TQIsPrincipalInGroup(ctx_.get(), "staff", &member), TQ_S_OK);
  EXPECT_EQ(member, 0);  // carol is not among alice;bob
  // Null is the way to remove the current principal again, and the depth returns to 0.
  EXPECT_EQ(TQSetPrincipal(session, ctx_.get(), nullptr), TQ_S_OK);
  EXPECT_EQ(tqtest::RecordedPrincipalDepth(ctx_.get()), 0);
  EXPECT_EQ(TQSetPrincipal(nullptr, nullptr, carol), TQ_E_INVALIDARG);
  carolRef.reset();

  // A session that travelled holds marshalled forms.
  TQComPtr<ITQValList> data;
  // This is the session's own list and not a copy, because the values stored below are found by
  // TQGetPrincipal and TQGetSessionCred.
  ASSERT_EQ(session->GetSessionData(data.put()), TQ_S_OK);
  TQComPtr<ITQBuffer> principalBytes(TQCreateBuffer());
  ASSERT_EQ(principalBytes->Alloc(4), TQ_S_OK);
  // Four bytes without a terminator, so the reader has to go by the buffer's length.
  std::memcpy(principalBytes->GetAddress(), "erin", 4);
  tagTQVAL v{};
  v.vt = TQVT_UNKNOWN;
  v.punkVal = principalBytes.get();
  ASSERT_EQ(data->SetVal("tq_principal", &v), TQ_S_OK);
  ASSERT_EQ(data->SetVal("tq_cred", &v), TQ_S_OK);
  // The list keeps the buffer alive by its own reference; both entries share the one buffer.
  principalBytes.reset();
  TQComPtr<ITQPrincipal> p;
  // The helper finds a buffer where a live principal would be, so it creates a principal and lets
  // it unmarshal the bytes.
  ASSERT_EQ(TQGetPrincipal(session, ctx_.get(), 0, p.put()), TQ_S_OK);
  EXPECT_EQ(Last(), "Principal.Unmarshal \"erin\"");
  char name[16] = {};
  ASSERT_EQ(p->GetPrincipalName(name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "erin");
  p.reset();
  TQComPtr<ITQCred> cred;
  ASSERT_EQ(TQGetSessionCred(session, 0, cred.put(), ctx_.get()), TQ_S_OK);
  EXPECT_EQ(Last(), "Cred.Unmarshal \"erin\"");
  // A value of another type is no credential.
  data->SetValString("tq_cred", "text");
  // Success with a null credential, so callers have to check the pointer as well as the status.
  EXPECT_EQ(TQGetSessionCred(session, 0, cred.put(), ctx_.get()), TQ_S_OK);
  EXPECT_EQ(cred.get(), nullptr);
}

// ---------------------------------------------------------------------------
// Group messaging.

class Groups : public Wrappers {
 protected:
  void SetUp() override {
    // The base set-up comes first because it creates the context that the lines below register
    // into.
    Wrappers::SetUp();
    store_.reset(new tqtest::FakeStore);
    ctx_->SetObject("IID_ITQModuleGDS", 0, 0, 0, store_->AsObject(), nullptr, nullptr, 0);
    current_.reset(new tqtest::MemKey);
    ctx_->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, current_->AsObject(), nullptr, nullptr, 0);
    // Two triples of number, host and port. When they are equal, this engine counts as the main
    // one. 0x0100007F is 16777343 in decimal, the form seen in the recorded calls.
    TQSetEngineValues(1, 0x0100007Fu, 10818, 1, 0x0100007Fu, 10818);
  }
  void TearDown() override {
    // The engine values are global to the process, so they are reset to keep later tests from
    // seeing them.
    TQSetEngineValues(0, 0, 0, 0, 0, 0);
    store_.reset();
    current_.reset();
    Wrappers::TearDown();
  }
  const std::string kGroupPath = std::string(TQ_PRODUCT_ROOT_KEY) + "\\4.0\\GMS\\";
  TQComPtr<tqtest::FakeStore> store_;
  TQComPtr<tqtest::MemKey> current_;
};

TEST_F(Groups, JoinWritesDefaultsAndUsesStoredSettings) {
  EXPECT_EQ(TQJoinGMSGroup(ctx_.get(), "G1", 1, 2, 3, nullptr, 1, 2, 3, kP1), TQ_E_INVALIDARG);
  EXPECT_EQ(TQJoinGMSGroup(ctx_.get(), "G1", 1, 2, 3, "127.0.0.9", 1, 2, 3, nullptr), TQ_E_INVALIDARG);
  // The recorded call has another order: the host as a number, the two ports and the hops come
  // first, then 1 2 3.
  ASSERT_EQ(TQJoinGMSGroup(ctx_.get(), "G1", 1, 2, 3, "127.0.0.9", 7001, 7002, 4, kP1), TQ_S_OK);
  EXPECT_EQ(Last(), "ModuleGMS.JoinGroup \"G1\" " + std::to_string(TQHostStringToINET("127.0.0.9")) +
                        " 7001 7002 4 1 2 3 0x1111");
  std::string host;
  TQULONG n = 0;
  // The group had no key before, so the first join stored the values it was called with.
  ASSERT_TRUE(store_->Root()->ReadString(kGroupPath + "G1", "MCastHost", &host));
  EXPECT_EQ(host, "127.0.0.9");
  ASSERT_TRUE(store_->Root()->ReadDword(kGroupPath + "G1", "UDPPort", &n));
  EXPECT_EQ(n, 7002u);
  store_->Root()->PutString(kGroupPath + "G1", "MCastHost", "127.0.0.5");
  store_->Root()->PutDword(kGroupPath + "G1", "MCastHops", 9);
  ASSERT_EQ(TQJoinGMSGroup(ctx_.get(), "G1", 1, 2, 3, "127.0.0.9", 7001, 7002, 4, kP1), TQ_S_OK);
  EXPECT_EQ(Last(), "ModuleGMS.JoinGroup \"G1\" " + std::to_string(TQHostStringToINET("127.0.0.5")) +
                        " 7001 7002 9 1 2 3 0x1111");
  // The group key is created with the store's class for it.
  TQComPtr<ITQGDSKey> key;
  ASSERT_EQ(TQGetGMSGroupRegKeyGDS(store_.get(), "G2", key.put()), TQ_S_OK);
  EXPECT_EQ(TQGetGMSGroupRegKeyCTX(nullptr, "G2", key.put()), TQ_E_INVALIDARG);
}

TEST_F(Groups, OESJoinOnTheMainEngineOnly) {
  // The number before the dash goes into the join call, so "3-1" gives 3. A value without a dash,
  // as below, gives 0.
  current_->PutString("ENG", "Key", "3-1");
  ASSERT_EQ(TQJoinOESGMSGroup(ctx_.get(), kP1), TQ_S_OK);
  EXPECT_EQ(Last(), "ModuleGMS.JoinGroup \"OES\" " + std::to_string(TQHostStringToINET("228.8.18.71")) +
                        " 9607 9609 1 3 16777343 10818 0x1111");
  current_->PutString("ENG", "Key", "nodash");
  ASSERT_EQ(TQJoinOESGMSGroup(ctx_.get(), kP1), TQ_S_OK);
  EXPECT_NE(Last().find(" 1 0 16777343 10818 "), std::string::npos);
  // The two triples now differ, so this is not the main engine. Both calls must fail before they
  // reach the messaging module.
  TQSetEngineValues(1, 0x0100007Fu, 10818, 2, 0x0100007Fu, 10819);
  rec_.Reset();
  EXPECT_EQ(TQJoinOESGMSGroup(ctx_.get(), kP1), TQ_E_FAIL);
  EXPECT_EQ(TQSendOESShutMsg(ctx_.get()), TQ_E_FAIL);
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(Groups, ShutDownMessageBytes) {
  TQComPtr<ITQModuleGMS> gmsRef;
  ASSERT_EQ(TQEngineCreateGMSModule(gmsRef.put()), TQ_S_OK);
  ITQModuleGMS* gms = gmsRef.get();
  // Replaces the recording module with the engine's own, which keeps what was sent so that the
  // bytes can be read back.
  ctx_->SetObject("IID_ITQModuleGMS", 0, 0, 0, gms, nullptr, nullptr, 0);
  EXPECT_EQ(TQSendOESShutMsg(nullptr), TQ_E_INVALIDARG);
  ASSERT_EQ(TQSendOESShutMsg(ctx_.get()), TQ_S_OK);
  TQULONG count = 0, length = 0;
  unsigned char bytes[256];
  ASSERT_EQ(TQEngineGMSSent(gms, "OES", &count, bytes, sizeof bytes, &length), TQ_S_OK);
  EXPECT_EQ(count, 1u);
  // The same list marshalled here.
  TQComPtr<ITQValList> list(TQCreateValList());
  tagTQVAL host{};
  // The types are part of the marshalled form: the host has to be a four-byte and the port a
  // two-byte unsigned value for the bytes to match.
  host.vt = TQVT_UI4;
  host.ulVal = 0x0100007Fu;
  tagTQVAL port{};
  port.vt = TQVT_UI2;
  port.uiVal = 10818;
  list->SetVal("TQHost", &host);
  list->SetVal("TQPort", &port);
  TQComPtr<ITQMarshal> m;
  ASSERT_EQ(list.As(m), TQ_S_OK);
  TQULONG size = 0;
  // The size is asked for first because Marshal writes into memory that the caller provides.
  ASSERT_EQ(m->MarshalSize(&size), TQ_S_OK);
  std::vector<unsigned char> want(size);
  ASSERT_EQ(m->Marshal(want.data()), TQ_S_OK);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + length), want);
  // Magic first, big-endian.
  ASSERT_GE(length, 4u);
  EXPECT_EQ(bytes[0], 0xBE);
  EXPECT_EQ(bytes[1], 0xAD);
  EXPECT_EQ(bytes[2], 0xCA);
  EXPECT_EQ(bytes[3], 0xB2);
  // Takes the module out of the context before the test's own reference to it goes away.
  ctx_->SetObject("IID_ITQModuleGMS", 0, 0, 0, nullptr, nullptr, nullptr, 0);
}

}  // namespace
