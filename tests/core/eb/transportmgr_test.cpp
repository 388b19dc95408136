// The transport manager's two slots and the callbacks it hands out.
#include <gtest/gtest.h>

#include "ebrequest.h"
#include "transportmgr.h"
#include "xptrchain.h"

namespace {

using tqtest::FakeInterceptorRequest;

// Any object serves as a transport.
TQComPtr<FakeInterceptorRequest> Transport() {
  // A new object starts with one reference, and the returned pointer takes it over, which is why
  // the counts below start at 1.
  return TQComPtr<FakeInterceptorRequest>(new FakeInterceptorRequest);
}

// The rows share one manager and run in order, so each expectation builds on the slots and counts
// left by the rows before it. Moving or removing a row changes what the later ones must expect.
TEST(TransportMgr, SlotsAsATable) {
  TQComPtr<TQEBInterceptorChain> chain(new TQEBInterceptorChain(nullptr));
  TQComPtr<TQEBTransportMgr> mgr(new TQEBTransportMgr(chain.get(), nullptr));
  auto t = Transport();
  auto u = Transport();
  // Neither 0 nor 1, so if the first IsRegistered succeeded without writing its result, the
  // comparison would fail.
  char reg = 9;

  struct Row {
    const char* what;
    TQSTATUS (*op)(TQEBTransportMgr*, ITQObject*, ITQObject*);
    TQSTATUS status;
    char in0, in1;  // IsRegistered(0), IsRegistered(1) afterwards
    // Counts after the call, including the test's own reference: 1 means no slot holds the object,
    // 2 means one does. After the "slot 1" row both are 2, with u in slot 0 and t in slot 1.
    TQULONG t_refs, u_refs;
  };
  const Row rows[] = {
      {"Register(2) is refused",
       [](TQEBTransportMgr* m, ITQObject* a, ITQObject*) { return m->Register(2, "x", a); }, TQ_E_INVALIDARG, 0, 0,
       1, 1},
      {"Register(0, Fastpath, t)",
       [](TQEBTransportMgr* m, ITQObject* a, ITQObject*) { return m->Register(0, "Fastpath", a); }, TQ_S_OK, 1, 0,
       2, 1},
      {"a second object under 0 releases the first",
       [](TQEBTransportMgr* m, ITQObject*, ITQObject* b) { return m->Register(0, "Fastpath", b); }, TQ_S_OK, 1, 0,
       1, 2},
      {"slot 1", [](TQEBTransportMgr* m, ITQObject* a, ITQObject*) { return m->Register(1, nullptr, a); }, TQ_S_OK,
       1, 1, 2, 2},
      {"Register(1, null) empties the slot",
       [](TQEBTransportMgr* m, ITQObject*, ITQObject*) { return m->Register(1, "", nullptr); }, TQ_S_OK, 1, 0, 1,
       2},
      {"Unregister(0, null) releases",
       [](TQEBTransportMgr* m, ITQObject*, ITQObject*) { return m->Unregister(0, nullptr); }, TQ_S_OK, 0, 0, 1, 1},
      {"Unregister(2) is refused",
       [](TQEBTransportMgr* m, ITQObject*, ITQObject*) { return m->Unregister(2, nullptr); }, TQ_E_INVALIDARG, 0,
       0, 1, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.op(mgr.get(), t.get(), u.get()), row.status) << row.what;
    ASSERT_EQ(mgr->IsRegistered(0, &reg), TQ_S_OK);
    EXPECT_EQ(reg, row.in0) << row.what;
    ASSERT_EQ(mgr->IsRegistered(1, &reg), TQ_S_OK);
    EXPECT_EQ(reg, row.in1) << row.what;
    EXPECT_EQ(t->GetRefCount(), row.t_refs) << row.what;
    EXPECT_EQ(u->GetRefCount(), row.u_refs) << row.what;
  }
}

TEST(TransportMgr, LookupUnregisterAndCallbacks) {
  TQComPtr<TQEBInterceptorChain> chain(new TQEBInterceptorChain(nullptr));
  TQComPtr<TQEBTransportMgr> mgr(new TQEBTransportMgr(chain.get(), nullptr));
  auto t = Transport();
  ASSERT_EQ(mgr->Register(0, "Fastpath", t.get()), TQ_S_OK);
  TQComPtr<ITQObject> got;
  ASSERT_EQ(mgr->Lookup(0, got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), static_cast<ITQObject*>(t.get()));
  // Three holders: t, slot 0 and got. Lookup hands out a reference of its own and leaves the slot
  // filled.
  EXPECT_EQ(t->GetRefCount(), 3u);
  got.reset();
  EXPECT_EQ(mgr->Lookup(2, got.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr->Lookup(0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr->IsRegistered(0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr->IsRegistered(5, reinterpret_cast<char*>(&got)), TQ_E_INVALIDARG);

  // Unregister with out moves the reference to the caller.
  TQComPtr<ITQObject> moved;
  ASSERT_EQ(mgr->Unregister(0, moved.put()), TQ_S_OK);
  EXPECT_EQ(moved.get(), static_cast<ITQObject*>(t.get()));
  // Now t and moved. Had the slot kept its reference, the count would be 3.
  EXPECT_EQ(t->GetRefCount(), 2u);
  moved.reset();
  // Looking up an empty slot succeeds with a null object, so callers must test the pointer as well
  // as the status.
  ASSERT_EQ(mgr->Lookup(0, got.put()), TQ_S_OK);
  EXPECT_FALSE(got);
  ITQObject* none = reinterpret_cast<ITQObject*>(1);  // must come back cleared
  ASSERT_EQ(mgr->Unregister(0, &none), TQ_S_OK);
  EXPECT_EQ(none, nullptr);

  // The number is not looked at.
  TQComPtr<ITQEBInterceptorCB> cb;
  ASSERT_EQ(mgr->GetInterceptorCB(7, cb.put()), TQ_S_OK);
  EXPECT_EQ(cb.get(), static_cast<ITQEBInterceptorCB*>(chain.get()));
  EXPECT_EQ(mgr->GetInterceptorCB(0, nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQEBActivatorCB> act;
  // Success with a null result: there is no activator callback to hand out, and the number 9 is
  // accepted like any other.
  EXPECT_EQ(mgr->GetActivatorCB(9, act.put()), TQ_S_OK);
  EXPECT_FALSE(act);
  EXPECT_EQ(mgr->GetActivatorCB(0, nullptr), TQ_E_INVALIDARG);

  // A transport still registered when the manager goes is given back.
  ASSERT_EQ(mgr->Register(1, "x", t.get()), TQ_S_OK);
  EXPECT_EQ(t->GetRefCount(), 2u);
  // Drops the test's reference to the manager. Slot 1 still holds t here, so the count must fall
  // from 2 to 1.
  mgr.reset();
  EXPECT_EQ(t->GetRefCount(), 1u);
}

}  // namespace
