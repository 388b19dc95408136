// The stub manager: references, the road a call takes, the replies made for
// failed sends, the interceptor steps of the calling side and the home GUID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fpmgrfixture.h"

namespace ebtest {
namespace {

using Stub = FpEnv;
using Steps = std::vector<std::string>;

// A stateful object is tied to the engine that made its reference, so that reference carries an
// address. A stateless one carries zeros instead, and the choice of engine is left until the call
// is made.
TEST_F(Stub, ReferencesForObjectsServedHere) {
  TQComPtr<ITQFPObjectRef> stateful, stateless;
  ASSERT_EQ(stub_->CreateRef(Stateful(3).get(), stateful.put()), TQ_S_OK);
  ASSERT_EQ(stub_->CreateRef(Stateless().get(), stateless.put()), TQ_S_OK);
  // The start values differ from what the stateful checks expect, so a getter that writes nothing
  // is caught. By the stateless checks host and port hold this engine's address, so the zeros
  // there must have been written too.
  TQULONG host = 1, port = 1;
  char colocated = 0;
  stateful->GetHost(&host);
  stateful->GetPort(&port);
  stateful->IsColocated(&colocated);
  EXPECT_EQ(host, kThisHost);
  EXPECT_EQ(port, kThisPort);
  EXPECT_EQ(colocated, 1);
  stateless->GetHost(&host);
  stateless->GetPort(&port);
  EXPECT_EQ(host, 0u) << "any engine may serve a stateless bean";
  EXPECT_EQ(port, 0u);
  EXPECT_EQ(stub_->CreateRef(nullptr, stateful.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(stub_->CreateRef(Stateful(3).get(), nullptr), TQ_E_INVALIDARG);

  // The text form goes back to an equal reference.
  char text[512];
  // The failed call with a null object was handed stateful's own slot, so the reference is made
  // anew before its text is taken.
  ASSERT_EQ(stub_->CreateRef(Stateful(3).get(), stateful.put()), TQ_S_OK);
  ASSERT_EQ(stub_->RefToString(stateful.get(), text, sizeof text), TQ_S_OK);
  EXPECT_EQ(std::strncmp(text, "01", 2), 0) << "the object form: present, length, body";
  TQComPtr<ITQFPObjectRef> back;
  ASSERT_EQ(stub_->StringToRef(text, back.put()), TQ_S_OK);
  char again[512];
  ASSERT_EQ(stub_->RefToString(back.get(), again, sizeof again), TQ_S_OK);
  EXPECT_STREQ(text, again);
  back->IsColocated(&colocated);
  EXPECT_EQ(colocated, 1) << "host and port are this engine's";

  // The size must count the terminating zero. A text of n characters needs n + 1 bytes, and strlen
  // gives n, one too few.
  EXPECT_EQ(stub_->RefToString(stateful.get(), text, TQULONG(std::strlen(again))), TQ_E_INVALIDARG);
  // Each text breaks the form in another way: half a byte, characters that are not hex digits, the
  // mark 01 and four more bytes with no body behind them, and a text that does not open with 01.
  for (const char* bad : {"0", "zz", "01000000ff", "00000000000000"}) {
    SCOPED_TRACE(bad);
    // The pointer starts as a non-null marker that is never dereferenced, so the null check proves
    // that a failing read clears its out parameter.
    ITQFPObjectRef* none = reinterpret_cast<ITQFPObjectRef*>(1);
    EXPECT_NE(stub_->StringToRef(bad, &none), TQ_S_OK);
    EXPECT_EQ(none, nullptr);
  }
  EXPECT_EQ(stub_->StringToRef(nullptr, back.put()), TQ_E_INVALIDARG);
}

// The store manager fetched by the stub manager for the first reference it
// reads serves the later ones without another look in the context.
TEST_F(Stub, StoreManagerFetchedOnceServesLaterReads) {
  TQComPtr<ITQFPObjectRef> made;
  ASSERT_EQ(stub_->CreateRef(Stateful(1).get(), made.put()), TQ_S_OK);
  char text[512];
  ASSERT_EQ(stub_->RefToString(made.get(), text, sizeof text), TQ_S_OK);
  TQComPtr<ITQFPObjectRef> first;
  ASSERT_EQ(stub_->StringToRef(text, first.put()), TQ_S_OK);
  // This takes the store manager out of the context. From here on a read can succeed only through
  // the pointer the stub manager kept from its first one.
  Put("IID_ITQEBStoreMgr", nullptr);
  TQComPtr<ITQFPObjectRef> again;
  EXPECT_EQ(stub_->StringToRef(text, again.put()), TQ_S_OK) << "the store manager read the first one";
  char back[512];
  ASSERT_EQ(stub_->RefToString(again.get(), back, sizeof back), TQ_S_OK);
  EXPECT_STREQ(back, text);

  // A stub manager that never read one asks the context, and finds nothing.
  TQComPtr<TQFPStubMgr> fresh(new TQFPStubMgr(fp_.get(), skel_.get(), xa_.get(), chain_.get()));
  TQComPtr<ITQFPObjectRef> none;
  // This is also the control for the test: the same text fails here, so the entry is really gone
  // and the success above came from the kept pointer.
  EXPECT_NE(fresh->StringToRef(text, none.put()), TQ_S_OK);
}

TEST_F(Stub, ColocatedCallRunsEveryStepInOrder) {
  auto rec = Record();
  auto id = Stateful(1);
  auto dispatcher = Serve(id.get());
  auto request = Request(id.get());
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(request->Invoke(reply.put()), TQ_S_OK) << "Invoke goes through the stub manager";
  EXPECT_EQ(Mode(reply.get()), 0u);
  EXPECT_EQ(dispatcher->calls.load(), 1);
  EXPECT_EQ(dispatcher->requests.at(0), static_cast<const void*>(request.get())) << "no copy";
  // Caller and server share one process here, so a single recorder sees the steps of both sides
  // interleaved. For a remote call the serving side's steps would belong to the other engine.
  EXPECT_EQ(rec->Steps(),
            (Steps{"SendRequestPreMarshal", "ReceiveRequest", "SendReplyPreMarshal", "ReceiveReply"}));
  EXPECT_EQ(Flags(request.get()), 0u);
  EXPECT_EQ(chain_->ClosureCount(), 0u);
}

TEST_F(Stub, PassByValueCopiesUnlessXARoutes) {
  SetPassByValue(kMethod, 1);
  auto id = Stateful(1);
  auto dispatcher = Serve(id.get());
  // The payload marks the reply. If its service context gives back this same object, the reply was
  // passed by reference; if it gives another object, the reply was rebuilt.
  TQComPtr<tqtest::FakePayload> result(new tqtest::FakePayload);
  result->bytes = "result";
  dispatcher->during = [&](ITQFPRequest*, ITQFPReply* reply) { reply->SetServiceCtx(9, result->AsObject()); };

  auto request = Request(id.get());
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(stub_->SendReq(request.get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(Flags(request.get()), TQFP_FLAG_BYVALUE);
  ASSERT_EQ(dispatcher->calls.load(), 1);
  EXPECT_NE(dispatcher->requests.at(0), static_cast<const void*>(request.get())) << "the skeleton saw a copy";
  TQComPtr<ITQObject> ctx;
  ASSERT_EQ(reply->GetServiceCtx(9, nullptr, ctx.put()), TQ_S_OK);
  ASSERT_NE(ctx.get(), nullptr);
  EXPECT_NE(ctx.get(), result->AsObject()) << "the reply came back through a buffer";
  TQComPtr<ITQBuffer> raw;
  EXPECT_EQ(TQAs(ctx.get(), raw), TQ_S_OK);
  raw.reset();
  ctx.reset();
  EXPECT_EQ(xa_->internal_calls.load(), 0);

  // Another method of the bean takes the default descriptor (not by value).
  auto plain = Request(id.get(), "other");
  ASSERT_EQ(stub_->SendReq(plain.get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(Flags(plain.get()), 0u);
  // The dispatcher's list runs on across calls, so index 1 is this second call. The equal pointer
  // shows that by value is decided per method and not for the whole bean.
  EXPECT_EQ(dispatcher->requests.at(1), static_cast<const void*>(plain.get()));

  // With XA routing the XA manager gets the call instead.
  xa_->routing = 1;
  auto xa = Request(id.get());
  ASSERT_EQ(stub_->SendReq(xa.get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(xa_->internal_calls.load(), 1);
  // Both flags are on the request by the time the XA manager gets it, so routing does not skip the
  // by-value decision. The copying is then no longer done on the colocated road tested above.
  EXPECT_EQ(xa_->internal_flags.load(), TQFP_FLAG_BYVALUE | TQFP_FLAG_XA);
  EXPECT_EQ(Mode(reply.get()), 0u);
}

TEST_F(Stub, FailedSendsBecomeSystemExceptionReplies) {
  // No reply from the serving side (the dispatch failed).
  auto rec = Record();
  auto id = Stateful(1);
  auto dispatcher = Serve(id.get());
  dispatcher->status = TQ_E_INVALIDARG;
  auto request = Request(id.get());
  TQComPtr<ITQFPReply> reply;
  // TQ_S_OK means only that a reply was made. The failure travels inside it: mode 2 with an
  // exception id, so a caller that checks the status alone would miss it.
  ASSERT_EQ(stub_->SendReq(request.get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(Mode(reply.get()), 2u);
  EXPECT_EQ(Exid(reply.get()), 0u);
  // The two start values differ, so the comparison cannot pass unless the getters write. A made-up
  // reply must carry the request's id like a real one.
  TQULONG replyId = 0, requestId = 1;
  reply->GetId(&replyId);
  request->GetId(&requestId);
  EXPECT_EQ(replyId, requestId);
  // ReplyFailure takes the place of SendReplyPreMarshal on the serving side, while the calling
  // side still ends with ReceiveReply because it does get a reply.
  EXPECT_EQ(rec->Steps(), (Steps{"SendRequestPreMarshal", "ReceiveRequest", "ReplyFailure", "ReceiveReply"}));

  // A remote send's status picks the id.
  TQComPtr<tqtest::LoopbackNewRequest> engine(new tqtest::LoopbackNewRequest(ctx_.get()));
  Put("IID_ITQNewRequest", engine->AsObject());
  // Two statuses have exception ids of their own; the other two rows fall back to 0, the same id
  // as the failed dispatch above.
  const struct {
    TQSTATUS status;
    TQULONG exid;
  } rows[] = {{0x8024001du, 8}, {0x8024001eu, 9}, {TQ_E_FAIL, 0}, {TQ_E_OUTOFMEMORY, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    engine->status = row.status;
    auto remote = Request(Stateful(2).get(), kMethod, kOtherHost, kOtherPort, 0);
    ASSERT_EQ(stub_->SendReq(remote.get(), reply.put()), TQ_S_OK);
    EXPECT_EQ(Mode(reply.get()), 2u);
    EXPECT_EQ(Exid(reply.get()), row.exid);
  }
}

TEST_F(Stub, ExceptionAtStepZeroStopsTheSend) {
  auto rec = Record();
  rec->exception_step = "SendRequestPreMarshal";
  rec->exception_id = 30;
  auto id = Stateful(1);
  auto dispatcher = Serve(id.get());
  auto request = Request(id.get());
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(stub_->SendReq(request.get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(Mode(reply.get()), 2u);
  EXPECT_EQ(Exid(reply.get()), 30u);
  EXPECT_EQ(dispatcher->calls.load(), 0);
  EXPECT_EQ(xa_->routing_asks.load(), 0) << "nothing more is decided";
  // An exception raised by an interceptor counts as an answer: a reply is made and ReceiveReply
  // closes the call. A step that fails with a status ends in RequestFailure instead, as the next
  // test shows.
  EXPECT_EQ(rec->Steps(), (Steps{"SendRequestPreMarshal", "ReceiveReply"}));
}

TEST_F(Stub, CallsThatStopAfterStepZeroEndWithRequestFailure) {
  auto rec = Record();
  auto id = Stateful(1);
  auto dispatcher = Serve(id.get());
  TQComPtr<ITQFPReply> reply;

  rec->fail_step = "SendRequestPreMarshal";
  rec->fail_status = TQ_E_NOTUSABLE;
  auto request = Request(id.get());
  EXPECT_EQ(stub_->SendReq(request.get(), reply.put()), TQ_E_NOTUSABLE);
  EXPECT_FALSE(reply);
  EXPECT_EQ(rec->Steps(), (Steps{"SendRequestPreMarshal", "RequestFailure"}));

  // XA routing that cannot be decided.
  rec->Reset();
  // The failing step is cleared by hand so that step zero passes and the call gets as far as the
  // routing decision.
  rec->fail_step.clear();
  xa_->routing_status = TQ_E_NOCLASS;
  EXPECT_EQ(stub_->SendReq(request.get(), reply.put()), TQ_E_NOCLASS);
  EXPECT_EQ(rec->Steps(), (Steps{"SendRequestPreMarshal", "RequestFailure"}));
  xa_->routing_status = TQ_S_OK;

  // Pass by value that cannot be decided: a bean without a descriptor.
  rec->Reset();
  auto undeployed = Stateful(1, kBeanB);
  Serve(undeployed.get());
  auto orphan = Request(undeployed.get());
  EXPECT_NE(stub_->SendReq(orphan.get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(rec->Steps(), (Steps{"SendRequestPreMarshal", "RequestFailure"}));
  // This counts the dispatcher of the first bean, so neither the failed step nor the failed
  // routing decision let a call through to it.
  EXPECT_EQ(dispatcher->calls.load(), 0);

  // A failing step 5 fails the call and keeps the reply.
  rec->Reset();
  // fail_status is not set again: it still holds TQ_E_NOTUSABLE from the first case, which the
  // next check relies on.
  rec->fail_step = "ReceiveReply";
  EXPECT_EQ(stub_->SendReq(request.get(), reply.put()), TQ_E_NOTUSABLE);
  EXPECT_FALSE(reply);
  // The bean has already run when this step fails, so an error from SendReq does not mean that the
  // call had no effect. RequestFailure is not among the steps either.
  EXPECT_EQ(dispatcher->calls.load(), 1);
  EXPECT_EQ(rec->Steps(),
            (Steps{"SendRequestPreMarshal", "ReceiveRequest", "SendReplyPreMarshal", "ReceiveReply"}));
  EXPECT_EQ(stub_->SendReq(request.get(), nullptr), TQ_E_INVALIDARG);
}

TEST_F(Stub, WhereStatelessCallsGo) {
  TQComPtr<tqtest::LoopbackNewRequest> engine(new tqtest::LoopbackNewRequest(ctx_.get()));
  Put("IID_ITQNewRequest", engine->AsObject());
  Deploy(TQEBBootGUID, "Boot");
  // The boot bean needs a descriptor, or SendReq would fail while deciding on pass by value, as it
  // does for the undeployed bean in the test before.
  SetPassByValue(nullptr, 0, TQEBBootGUID);
  auto boot = Stateless(TQEBBootGUID);
  auto dispatcher = Serve(boot.get());

  struct Row {
    const char* method;
    bool remote;
  };
  // The rows fit a case-sensitive match on the prefix "getHome": "getHomeByName" passes, "getHom"
  // is one letter short and "GetHomeX" differs in its first letter.
  for (const Row& row : {Row{"getHomeByName", true}, Row{"getHome", true}, Row{"getHom", false},
                         Row{"GetHomeX", false}, Row{"create", false}}) {
    SCOPED_TRACE(row.method);
    auto request = Request(boot.get(), row.method, 0, 0, 0);
    char colocated = 9;
    ASSERT_EQ(stub_->IsColocated(request.get(), &colocated), TQ_S_OK);
    EXPECT_EQ(colocated, row.remote ? 0 : 1);
    const int before = engine->calls;
    TQComPtr<ITQFPReply> reply;
    ASSERT_EQ(stub_->SendReq(request.get(), reply.put()), TQ_S_OK);
    EXPECT_EQ(engine->calls - before, row.remote ? 1 : 0);
    EXPECT_EQ(Mode(reply.get()), 0u) << "served by the dispatcher either way";
  }
  EXPECT_EQ(engine->host, kThisHost) << "stateless: the main engine";
  EXPECT_EQ(engine->port, kThisPort);

  // Without a dispatcher the engines that serve the class decide.
  auto serveClassAt = [&](const GUID& g, const char* engine) {
    TQComPtr<ITQGDSKey> k = ClassKey(g, "GDS");
    const TQULONG on = 1;
    ASSERT_EQ(k->SetValue(engine, TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&on), 4), TQ_S_OK);
  };
  serveClassAt(kBeanA, "127.0.0.1:9001");
  serveClassAt(kBeanB, "127.0.0.2:9002");
  auto bean = Stateless();
  char colocated = 9;
  ASSERT_EQ(stub_->IsColocated(Request(bean.get()).get(), &colocated), TQ_S_OK);
  EXPECT_EQ(colocated, 1);
  ASSERT_EQ(stub_->IsColocated(Request(Stateless(kBeanB).get()).get(), &colocated), TQ_S_OK);
  EXPECT_EQ(colocated, 0);
  const GUID unknown{0x5, 0x6, 0x7, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_NE(stub_->IsColocated(Request(Stateless(unknown).get()).get(), &colocated), TQ_S_OK);
  EXPECT_EQ(colocated, 0) << "undecided: treated as remote";
  TQComPtr<ITQFPReply> none;
  // When no road can be chosen the call itself fails and leaves no reply, unlike a send that was
  // tried and failed, which becomes a mode 2 reply.
  EXPECT_NE(stub_->SendReq(Request(Stateless(unknown).get()).get(), none.put()), TQ_S_OK);
  EXPECT_FALSE(none);
  EXPECT_EQ(stub_->IsColocated(Request(bean.get()).get(), nullptr), TQ_E_INVALIDARG);
}

TEST_F(Stub, HomeGuidRelocatesBootHomeLookups) {
  TQComPtr<ITQGDSKey> eng3 = Key(std::string(kProductKey) + "\\Current\\ENG\\3");
  ASSERT_EQ(eng3->SetValue("Host", TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>("127.0.0.3"), 10),
            TQ_S_OK);
  const TQULONG port3 = 9003;
  ASSERT_EQ(eng3->SetValue("Port", TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&port3), 4), TQ_S_OK);
  eng3.reset();

  // A null name marks a text that RelocateHome must refuse. status then holds the exact failure,
  // or TQ_S_OK where any failure will do.
  struct Row {
    const char* home;
    TQSTATUS status;
    const char* name;
    TQULONG host;
    TQULONG port;
  };
  // A text without the "engine=" prefix is a home name on this engine. Otherwise a number, a colon
  // and the name must follow: "03" reads as 3, while 0 and 11 are refused before the store is
  // asked and 4 fails only there. Hosts are in network byte order, ports are plain numbers.
  const Row rows[] = {
      {"MyHome", TQ_S_OK, "MyHome", kThisHost, kThisPort},
      {"engine=3:Remote", TQ_S_OK, "Remote", htonl(0x7f000003), 9003},
      {"engine=03:H", TQ_S_OK, "H", htonl(0x7f000003), 9003},
      {"engine=11:H", TQ_E_FAIL, nullptr, 0, 0},
      {"engine=0:H", TQ_E_FAIL, nullptr, 0, 0},
      {"engine=x:H", TQ_E_FAIL, nullptr, 0, 0},
      {"engine=3", TQ_E_FAIL, nullptr, 0, 0},
      {"engine=3H", TQ_E_FAIL, nullptr, 0, 0},
      {"engine=4:H", TQ_S_OK, nullptr, 0, 0},  // no such engine key: the store's status
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.home);
    // Setting succeeds even for malformed texts such as "engine=x:H"; they are parsed, and
    // refused, only in RelocateHome.
    ASSERT_EQ(stub_->SetHomeGuid(row.home), TQ_S_OK);
    char name[64] = "untouched";
    TQULONG host = 1, port = 1;
    const TQSTATUS st = stub_->RelocateHome(name, &host, &port, sizeof name);
    if (row.name == nullptr) {
      EXPECT_NE(st, TQ_S_OK);
      if (row.status != TQ_S_OK) {
        EXPECT_EQ(st, row.status);
      }
      EXPECT_STREQ(name, "untouched");
      continue;
    }
    ASSERT_EQ(st, TQ_S_OK);
    EXPECT_STREQ(name, row.name);
    EXPECT_EQ(host, row.host);
    EXPECT_EQ(port, row.port);
  }
  char tiny[4];
  TQULONG host = 0, port = 0;
  ASSERT_EQ(stub_->SetHomeGuid("engine=3:Remote"), TQ_S_OK);
  // "Remote" needs seven bytes with its terminator, and tiny has four.
  EXPECT_EQ(stub_->RelocateHome(tiny, &host, &port, sizeof tiny), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(stub_->RelocateHome(tiny, nullptr, &port, sizeof tiny), TQ_E_INVALIDARG);

  // The text is limited to its 64-byte field and cleared whatever is given.
  EXPECT_EQ(stub_->SetHomeGuid(std::string(64, 'h').c_str()), TQ_E_FAIL);
  EXPECT_EQ(stub_->SetHomeGuid(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(stub_->ClearHomeGuid(nullptr), TQ_E_INVALIDARG);

  // A boot-bean home lookup goes where the home GUID says.
  TQComPtr<tqtest::LoopbackNewRequest> engine(new tqtest::LoopbackNewRequest(ctx_.get()));
  engine->status = TQ_E_NOCLASS;  // nobody serves there: only the address matters
  Put("IID_ITQNewRequest", engine->AsObject());
  Deploy(TQEBBootGUID, "Boot");
  SetPassByValue(nullptr, 0, TQEBBootGUID);
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(stub_->SendReq(Request(Stateless(TQEBBootGUID).get(), "getHome", 0, 0, 0).get(), reply.put()),
            TQ_S_OK);
  EXPECT_EQ(engine->name, "Remote");
  EXPECT_EQ(engine->host, htonl(0x7f000003));
  EXPECT_EQ(engine->port, 9003u);
  ASSERT_EQ(stub_->ClearHomeGuid("anything"), TQ_S_OK);
  ASSERT_EQ(stub_->SendReq(Request(Stateless(TQEBBootGUID).get(), "getHome", 0, 0, 0).get(), reply.put()),
            TQ_S_OK);
  EXPECT_EQ(engine->name, GuidText(TQEBBootGUID)) << "no home GUID: the boot class itself";
  EXPECT_EQ(engine->host, kThisHost);
}

}  // namespace
}  // namespace ebtest
