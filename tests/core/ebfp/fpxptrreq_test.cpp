// Interceptor requests: what each step may see and change, the closure id,
// and the pool.
#include <gtest/gtest.h>

#include <vector>

#include "fpmgrfixture.h"

namespace ebtest {
namespace {

using XptrReq = FpEnv;

// Refusals that depend on the step, the exception mode or an absent request share this status. A
// null out pointer passed to the getters or to the allocator gives TQ_E_INVALIDARG instead.
constexpr TQSTATUS kFail = TQ_E_FAIL;

// A context object that is only there.
class Ctx : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

TEST_F(XptrReq, WhatEachStepSees) {
  auto id = Stateful(7);
  auto request = Request(id.get());
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(TQFPCreateReply(fp_.get(), request.get(), reply.put()), TQ_S_OK);
  // Both contexts go in under the same id, 200, so the pointer that comes back tells which side a
  // step has read.
  TQComPtr<Ctx> onRequest(new Ctx), onReply(new Ctx);
  ASSERT_EQ(request->SetServiceCtx(200, onRequest->AsObject()), TQ_S_OK);
  ASSERT_EQ(reply->SetServiceCtx(200, onReply->AsObject()), TQ_S_OK);
  TQComPtr<Ctx> bean(new Ctx);
  GUID guid{};
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  id->GetGUID(&guid);
  id->GetKey(&key, &keyLength);
  // GetTarget can only find the bean through this entry, made under the GUID and key read from the
  // request's own object id.
  ASSERT_EQ(rot_->RegisterInstance(2, guid, key, keyLength, bean->AsObject()), TQ_S_OK);

  struct Row {
    TQXptrStep step;
    bool requestSide;  // object id, method and contexts of the request
    // True for ReceiveRequest alone: the two SendRequest steps see the object id but still get no
    // target.
    bool target;
  };
  const Row rows[] = {
      {TQXptrStep::SendRequestPreMarshal, true, false}, {TQXptrStep::SendRequestPostMarshal, true, false},
      {TQXptrStep::ReceiveRequest, true, true},         {TQXptrStep::SendReplyPreMarshal, false, false},
      {TQXptrStep::SendReplyPostMarshal, false, false}, {TQXptrStep::ReceiveReply, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(TQULONG(row.step));
    TQComPtr<TQFPXptrReq> xr;
    ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(xr.put()), TQ_S_OK);
    // Request-side rows run without a reply, which shows they need none. Reply-side rows get both
    // objects, so their failing GetObjectId and GetMethod are due to the step and not to a missing
    // request.
    xr->Init(fp_.get(), request.get(), row.requestSide ? nullptr : reply.get(), row.step);

    // Primed with a non-empty value to show a failing call clears it, so a
    // plain pointer, released by hand.
    ITQObjectId* seenId = reinterpret_cast<ITQObjectId*>(1);
    EXPECT_EQ(xr->GetObjectId(&seenId), row.requestSide ? TQ_S_OK : kFail);
    EXPECT_EQ(seenId != nullptr, row.requestSide);
    tq_release(seenId);
    char* method = reinterpret_cast<char*>(1);
    EXPECT_EQ(xr->GetMethod(&method), row.requestSide ? TQ_S_OK : kFail);
    if (row.requestSide) {
      EXPECT_STREQ(method, kMethod);
    } else {
      EXPECT_EQ(method, nullptr);
    }
    TQComPtr<ITQObject> target;
    EXPECT_EQ(xr->GetTarget(target.put()), row.target ? TQ_S_OK : kFail);
    EXPECT_EQ(target.get(), row.target ? bean->AsObject() : nullptr);
    TQComPtr<ITQObject> ctx;
    EXPECT_EQ(xr->GetServiceCtx(200, nullptr, ctx.put()), TQ_S_OK);
    EXPECT_EQ(ctx.get(), row.requestSide ? onRequest->AsObject() : onReply->AsObject());
    ctx.reset();
    EXPECT_EQ(xr->GetServiceCtx(200, nullptr, nullptr), TQ_E_INVALIDARG);
  }

  // Without a reply the reply side has no contexts; no step beyond 5 exists.
  TQComPtr<TQFPXptrReq> xr;
  ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(xr.put()), TQ_S_OK);
  xr->Init(fp_.get(), request.get(), nullptr, TQXptrStep::SendReplyPreMarshal);
  TQComPtr<ITQObject> ctx;
  EXPECT_EQ(xr->GetServiceCtx(200, nullptr, ctx.put()), kFail);
  EXPECT_EQ(xr->SetServiceCtx(200, nullptr), kFail);
  // Init runs again on the same carrier and replaces what the last call set. Request and reply are
  // both present here, so only the step value 6 can cause the refusals.
  xr->Init(fp_.get(), request.get(), reply.get(), static_cast<TQXptrStep>(6));
  EXPECT_EQ(xr->GetServiceCtx(200, nullptr, ctx.put()), kFail);
  EXPECT_EQ(xr->SetServiceCtx(201, onReply->AsObject()), kFail);
  // Step 3 writes the reply's contexts.
  xr->Init(fp_.get(), request.get(), reply.get(), TQXptrStep::SendReplyPreMarshal);
  // Id 201 was refused under step 6 just above, so finding it on the reply itself proves that this
  // call wrote through the carrier.
  EXPECT_EQ(xr->SetServiceCtx(201, onRequest->AsObject()), TQ_S_OK);
  ASSERT_EQ(reply->GetServiceCtx(201, nullptr, ctx.put()), TQ_S_OK);
  EXPECT_EQ(ctx.get(), onRequest->AsObject());
  ctx.reset();
  xr.reset();
  // Takes the same 2, GUID and key as the registration, so the bean's entry does not outlive the
  // test.
  rot_->UnregisterInstance(2, guid, key, keyLength, nullptr);
}

TEST_F(XptrReq, FlagsShowOnlyTheXAFlagAndCannotDropIt) {
  auto id = Stateful(1);
  auto request = Request(id.get());
  // Set before the carrier exists, so the test can show that this flag is both hidden from
  // GetFlags and kept by every SetFlags.
  ASSERT_EQ(request->SetFlags(TQFP_FLAG_BYVALUE), TQ_S_OK);
  TQComPtr<TQFPXptrReq> xr;
  ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(xr.put()), TQ_S_OK);
  xr->Init(fp_.get(), request.get(), nullptr, TQXptrStep::SendRequestPreMarshal);
  TQULONG flags = 99;
  ASSERT_EQ(xr->GetFlags(&flags), TQ_S_OK);
  EXPECT_EQ(flags, 0u) << "pass by value is not shown";
  // 0x6 is bits 1 and 2. The call reports success yet changes nothing, so the status does not tell
  // a caller whether a bit was taken.
  EXPECT_EQ(xr->SetFlags(0x6), TQ_S_OK);
  EXPECT_EQ(Flags(request.get()), TQFP_FLAG_BYVALUE) << "only bit 0 means anything";
  EXPECT_EQ(xr->SetFlags(1), TQ_S_OK);
  EXPECT_EQ(Flags(request.get()), TQFP_FLAG_BYVALUE | TQFP_FLAG_XA);
  ASSERT_EQ(xr->GetFlags(&flags), TQ_S_OK);
  EXPECT_EQ(flags, 1u);
  // SetFlags can add bit 0 but not remove it: 0 is accepted and the request keeps both flags.
  EXPECT_EQ(xr->SetFlags(0), TQ_S_OK);
  EXPECT_EQ(Flags(request.get()), TQFP_FLAG_BYVALUE | TQFP_FLAG_XA) << "the XA flag stays";
}

TEST_F(XptrReq, ExceptionModeIsSetOnceAndAnIdOnlyInModeTwo) {
  auto id = Stateful(1);
  auto request = Request(id.get());
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(TQFPCreateReply(fp_.get(), request.get(), reply.put()), TQ_S_OK);
  // Bits 0 and 1 are both set so that the later check for 0x2 shows bit 0 cleared and bit 1 left
  // alone.
  ASSERT_EQ(reply->SetFlags(0x3), TQ_S_OK);

  // The pass without a reply makes the carrier keep mode and id itself; the second must also write
  // them to the reply. The cast gives both list elements one type.
  for (ITQFPReply* attached : {static_cast<ITQFPReply*>(nullptr), reply.get()}) {
    SCOPED_TRACE(attached ? "with reply" : "without reply");
    TQComPtr<TQFPXptrReq> xr;
    ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(xr.put()), TQ_S_OK);
    xr->Init(fp_.get(), request.get(), attached,
             attached ? TQXptrStep::ReceiveReply : TQXptrStep::SendRequestPreMarshal);
    EXPECT_EQ(xr->SetSystemExceptionId(30), kFail) << "not in mode 2";
    // The refused modes 1 and 0 do not use up the single change, as mode 2 is still accepted after
    // them.
    EXPECT_EQ(xr->SetExceptionMode(1), kFail);
    EXPECT_EQ(xr->SetExceptionMode(0), kFail);
    EXPECT_EQ(xr->SetExceptionMode(2), TQ_S_OK);
    EXPECT_EQ(xr->SetExceptionMode(2), kFail) << "only once";
    EXPECT_EQ(xr->SetSystemExceptionId(30), TQ_S_OK);
    TQULONG mode = 0, exid = 0;
    EXPECT_EQ(xr->GetExceptionMode(&mode), TQ_S_OK);
    EXPECT_EQ(xr->GetSystemExceptionId(&exid), TQ_S_OK);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(exid, 30u);
  }
  // Read from the reply directly, since the carrier's own getters would not show that the values
  // were passed on.
  EXPECT_EQ(Mode(reply.get()), 2u);
  EXPECT_EQ(Exid(reply.get()), 30u);
  TQULONG flags = 0;
  ASSERT_EQ(reply->GetFlags(&flags), TQ_S_OK);
  EXPECT_EQ(flags, 0x2u) << "bit 0 of the reply's flags is cleared";

  // A reply in mode 2 gives its mode and id to the next step.
  TQComPtr<TQFPXptrReq> xr;
  ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(xr.put()), TQ_S_OK);
  xr->Init(fp_.get(), request.get(), reply.get(), TQXptrStep::ReceiveReply);
  TQULONG mode = 0, exid = 0;
  xr->GetExceptionMode(&mode);
  xr->GetSystemExceptionId(&exid);
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(exid, 30u);
  // A mode taken over from the reply counts as already set, so even the same value is refused.
  EXPECT_EQ(xr->SetExceptionMode(2), kFail);
}

TEST_F(XptrReq, ClosureIdFollowsTheRequestObjectNotTheCarrier) {
  auto id = Stateful(1);
  auto first = Request(id.get());
  auto second = Request(id.get());
  // Equal request ids make the first halves of the closure ids equal, leaving only the second half
  // to tell the requests apart.
  ASSERT_EQ(second->SetId(1000), TQ_S_OK);
  ASSERT_EQ(first->SetId(1000), TQ_S_OK);

  // Uses a new carrier for each call and lets it go on return. The first half must equal the
  // request id; the pair is returned for comparison.
  auto closureOf = [&](ITQFPRequest* request, TQXptrStep step) {
    TQComPtr<TQFPXptrReq> xr;
    EXPECT_EQ(g_pXptrMgr->AllocTQFPXptrReq(xr.put()), TQ_S_OK);
    xr->Init(fp_.get(), request, nullptr, step);
    TQULONG a = 0, b = 0;
    EXPECT_EQ(xr->GetClosureId(&a, &b), TQ_S_OK);
    TQULONG requestId = 0;
    EXPECT_EQ(xr->GetRequestId(&requestId), TQ_S_OK);
    EXPECT_EQ(a, requestId);
    return std::pair<TQULONG, TQULONG>(a, b);
  };
  // Several carriers held at once, so they are distinct objects.
  TQComPtr<TQFPXptrReq> held;
  ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(held.put()), TQ_S_OK);
  auto a0 = closureOf(first.get(), TQXptrStep::SendRequestPreMarshal);
  auto a5 = closureOf(first.get(), TQXptrStep::ReceiveReply);
  // The pool may hand out the carrier just given back, so a second half taken from the carrier's
  // address could repeat here for a different request.
  auto b0 = closureOf(second.get(), TQXptrStep::SendRequestPreMarshal);
  held.reset();
  EXPECT_EQ(a0, a5);
  EXPECT_EQ(a0.first, b0.first);
  EXPECT_NE(a0.second, b0.second) << "two requests with one id keep apart";
  EXPECT_NE(a0.second, 0u);

  TQComPtr<TQFPXptrReq> xr;
  ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(xr.put()), TQ_S_OK);
  TQULONG a = 0;
  // This carrier was never given a request, so the null check must come before the request check.
  EXPECT_EQ(xr->GetClosureId(&a, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(xr->GetClosureId(&a, &a), kFail) << "no request";
}

TEST_F(XptrReq, PoolKeepsTwentyAndEmptiesWhatItKeeps) {
  auto id = Stateful(1);
  auto request = Request(id.get());
  // The request's count is read by hand: AddRef's answer less the reference
  // just taken, given back at once.
  const TQULONG refsBefore = request->AddRef() - 1;
  request->Release();

  // The manager is shared beyond this test, so destroyed objects are counted as a difference from
  // here.
  const TQULONG destroyedBefore = g_pXptrMgr->Destroyed();
  // Five more than the pool keeps: on release 20 go back and 5 are destroyed.
  std::vector<TQComPtr<TQFPXptrReq>> taken(25);
  for (auto& xr : taken) {
    ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(xr.put()), TQ_S_OK);
    xr->Init(fp_.get(), request.get(), nullptr, TQXptrStep::SendRequestPreMarshal);
  }
  // The pool holds at most 20, so taking 25 drains it whatever was left there before.
  EXPECT_EQ(g_pXptrMgr->FreeCount(), 0u);
  for (auto& xr : taken) xr.reset();
  EXPECT_EQ(g_pXptrMgr->FreeCount(), 20u);
  EXPECT_EQ(g_pXptrMgr->Destroyed() - destroyedBefore, 5u);
  // Covers pooled and destroyed carriers alike: a single one still holding the request would raise
  // the count.
  EXPECT_EQ(request->AddRef() - 1, refsBefore) << "pooled objects hold no request";
  request->Release();

  // A pooled object comes back with one reference and nothing in it.
  TQComPtr<TQFPXptrReq> again;
  ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(again.put()), TQ_S_OK);
  EXPECT_EQ(g_pXptrMgr->FreeCount(), 19u);
  TQULONG requestId = 0;
  // The pooled carriers had all been given a request, so this failure shows that it was cleared.
  EXPECT_EQ(again->GetRequestId(&requestId), kFail);
  EXPECT_EQ(again->AddRef(), 2u);
  again->Release();  // the count is read by hand: gives back what AddRef took
  again.reset();
  EXPECT_EQ(g_pXptrMgr->FreeCount(), 20u);
  EXPECT_EQ(g_pXptrMgr->AllocTQFPXptrReq(nullptr), TQ_E_INVALIDARG);
  // There is no result to check; the call only has to accept null.
  g_pXptrMgr->FreeTQFPXptrReq(nullptr);

  TQComPtr<ITQObject> face;
  ASSERT_EQ(g_pXptrMgr->AllocTQFPXptrReq(again.put()), TQ_S_OK);
  EXPECT_EQ(again->QueryInterface(IID_ITQEBInterceptorRequest, face.put_void()), TQ_S_OK);
  face.reset();
  // The carrier wraps a request but does not pose as one, so interceptors cannot get the full
  // request interface from it this way.
  EXPECT_EQ(again->QueryInterface(IID_ITQFPRequest, face.put_void()), TQ_E_NOINTERFACE);
  EXPECT_EQ(again->QueryInterface(IID_ITQObject, nullptr), TQ_E_POINTER);
}

}  // namespace
}  // namespace ebtest
