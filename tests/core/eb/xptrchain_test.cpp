// The interceptor chain: registration, order, sides, co-located calls,
// closures and their pool, failures, and registration under load.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ebrequest.h"
#include "xptrchain.h"

namespace {

using tqtest::FakeInterceptorRequest;

// Continues the step numbers 0 to 5 that Step() and the probes use, so a loop from 0 to
// kReplyFailure covers all eight entry points.
constexpr int kRequestFailure = 6;
constexpr int kReplyFailure = 7;
// Planted in probes and requests to check that the chain passes a foreign status back unchanged.
constexpr TQSTATUS kBroken = 0x80240099u;

// What the interceptors saw, in call order.
struct Journal {
  // Guards lines, since probes sharing a journal may be called from several threads at once, as in
  // the closure pool test.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> hold(mu);
    lines.push_back(s);
  }
  // Empties the journal as it returns it, so the next Take shows just what came after. The result
  // is built before the lock is released.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mu);
    return std::move(lines);
  }
};

// Bit flags: kBoth ^ kClient is 3 ^ 1 = 2, the other side, which the failure-entry test relies on.
enum Faces { kClient = 1, kServer = 2, kBoth = 3, kNone = 0 };

// An interceptor answering the faces asked for.  It records "<name><step>"
// and, where it gets a closure, keeps the request in it at the creating step
// and checks it at the others.
class Probe : public TQObjectImpl<TQQI_STANDARD, ITQEBClientInterceptor, ITQEBServerInterceptor> {
 public:
  // The journal is not owned and may be null, in which case nothing is recorded but calls are
  // still counted.
  Probe(std::string name, int faces, Journal* journal)
      : name_(std::move(name)), faces_(faces), journal_(journal) {}

  TQSTATUS QueryInterface(const GUID& iid, void** out) override {
    // The class implements both interfaces, so the base would answer for either. Refusing here is
    // what makes a probe look client-only, server-only or faceless to the chain.
    if ((iid == IID_ITQEBClientInterceptor && !(faces_ & kClient)) ||
        (iid == IID_ITQEBServerInterceptor && !(faces_ & kServer))) {
      if (out) *out = nullptr;
      return TQ_E_NOINTERFACE;
    }
    return TQObjectImpl::QueryInterface(iid, out);
  }

  TQSTATUS SendRequestPreMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure* k) override {
    return Hit(0, r, c, k);
  }
  TQSTATUS SendRequestPostMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure* k) override {
    return Hit(1, r, c, k);
  }
  TQSTATUS ReceiveReply(ITQEBInterceptorRequest* r, char c, ITQEBClosure* k) override { return Hit(5, r, c, k); }
  TQSTATUS RequestFailure(ITQEBInterceptorRequest* r, char c, ITQEBClosure* k) override {
    return Hit(kRequestFailure, r, c, k);
  }
  TQSTATUS ReceiveRequest(ITQEBInterceptorRequest* r, char c, ITQEBClosure* k) override { return Hit(2, r, c, k); }
  TQSTATUS SendReplyPreMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure* k) override {
    return Hit(3, r, c, k);
  }
  TQSTATUS SendReplyPostMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure* k) override {
    return Hit(4, r, c, k);
  }
  TQSTATUS ReplyFailure(ITQEBInterceptorRequest* r, char c, ITQEBClosure* k) override {
    return Hit(kReplyFailure, r, c, k);
  }

  // The status stays planted until overwritten; planting TQ_S_OK cancels it. Hit reads fail_
  // without a lock, so call this while no step is running.
  void FailAt(int step, TQSTATUS st) { fail_[step] = st; }
  int Calls() const { return calls_.load(); }
  // Per step: how often a closure came, and how often it held the request.
  int ClosuresAt(int step) {
    // The lookup with [] inserts a zero for a step not seen yet, so even this reader changes the
    // map and needs the lock.
    std::lock_guard<std::mutex> hold(mu_);
    return closures_[step];
  }
  int MatchesAt(int step) {
    std::lock_guard<std::mutex> hold(mu_);
    return matches_[step];
  }

 private:
  // All eight handlers end here. The call is counted and journaled before the planted status is
  // returned, so a failing handler still shows up in the counts and the journal.
  TQSTATUS Hit(int step, ITQEBInterceptorRequest* r, char, ITQEBClosure* k) {
    ++calls_;
    if (journal_) journal_->Add(name_ + std::to_string(step));
    if (k != nullptr) {
      bool match = false;
      // Steps 0 and 2 open the client and the server side, so the closure is filled there. Later
      // steps read it back, which proves that the chain matched the same closure to the same
      // request.
      if (step == 0 || step == 2) {
        k->SetObject(r);
      } else {
        TQComPtr<ITQObject> held;
        k->GetObject(held.put());
        match = held.get() == static_cast<ITQObject*>(r);
      }
      // Taken after the closure calls, so mu_ is not held while calling out of the probe.
      std::lock_guard<std::mutex> hold(mu_);
      ++closures_[step];
      if (match) ++matches_[step];
    }
    // Uses find rather than [], so that concurrent calls never modify the map.
    auto it = fail_.find(step);
    return it == fail_.end() ? TQ_S_OK : it->second;
  }

  std::string name_;
  int faces_;
  Journal* journal_;
  std::map<int, TQSTATUS> fail_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::map<int, int> closures_, matches_;
};

class Chain : public ::testing::Test {
 protected:
  void SetUp() override { chain_.reset(new TQEBInterceptorChain(nullptr)); }
  // Written so that a test can call it in mid-run and then SetUp again to get an empty chain; the
  // journal's lines are not cleared.
  void TearDown() override {
    probes_.clear();
    chain_.reset();
  }

  // The returned pointer is borrowed: probes_ keeps the object alive until TearDown, even after
  // the chain has unregistered it.
  Probe* Add(const char* name, TQULONG priority, int faces, char colocated = 1, char closure = 0) {
    auto* p = new Probe(name, faces, &journal_);
    probes_.emplace_back(p);
    // The cast merely picks one of Probe's two interface bases. Server-only probes go through it
    // too, so it says nothing about the side they serve.
    EXPECT_EQ(chain_->Register(name, priority, colocated, closure, static_cast<ITQEBClientInterceptor*>(p)),
              TQ_S_OK)
        << name;
    return p;
  }
  // The two numbers form the request's closure id. Requests that are in progress together need
  // different pairs, or their closures would collide.
  TQComPtr<FakeInterceptorRequest> Request(TQULONG first, TQULONG second = 1) {
    TQComPtr<FakeInterceptorRequest> r(new FakeInterceptorRequest);
    r->SetClosureId(first, second);
    return r;
  }
  // Runs the entry point of a step (6 RequestFailure, 7 ReplyFailure).
  TQSTATUS Step(int step, ITQEBInterceptorRequest* r, char colocated = 0) {
    switch (step) {
      case 0: return chain_->SendRequestPreMarshal(r, colocated);
      case 1: return chain_->SendRequestPostMarshal(r, colocated);
      case 2: return chain_->ReceiveRequest(r, colocated);
      case 3: return chain_->SendReplyPreMarshal(r, colocated);
      case 4: return chain_->SendReplyPostMarshal(r, colocated);
      case 5: return chain_->ReceiveReply(r, colocated);
      case kRequestFailure: return chain_->RequestFailure(r, colocated);
      default: return chain_->ReplyFailure(r, colocated);
    }
  }

  TQComPtr<TQEBInterceptorChain> chain_;
  Journal journal_;
  std::vector<TQComPtr<Probe>> probes_;
};

TEST_F(Chain, RegistrationStatuses) {
  TQComPtr<Probe> none(new Probe("none", kNone, nullptr));
  TQComPtr<Probe> both(new Probe("both", kBoth, nullptr));
  TQComPtr<Probe> other(new Probe("A", kClient, nullptr));
  EXPECT_EQ(chain_->Register("x", 1, 0, 0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(chain_->Register("none", 1, 0, 0, static_cast<ITQEBClientInterceptor*>(none.get())), TQ_E_INVALIDARG);
  EXPECT_EQ(chain_->Register("both", 1, 0, 1, static_cast<ITQEBClientInterceptor*>(both.get())), TQ_E_FAIL)
      << "a closure serves one side only";
  // The same object and name were refused one line earlier because of the closure flag; success
  // here shows that the refusal left no entry behind.
  EXPECT_EQ(chain_->Register("both", 1, 0, 0, static_cast<ITQEBClientInterceptor*>(both.get())), TQ_S_OK);
  Probe* first = Add("A", 4, kServer);
  // The name alone decides: a different object with another priority and side is still refused.
  EXPECT_EQ(chain_->Register("A", 1, 0, 0, static_cast<ITQEBClientInterceptor*>(other.get())), TQ_E_FAIL);
  EXPECT_EQ(chain_->Register("a", 1, 0, 0, static_cast<ITQEBClientInterceptor*>(other.get())), TQ_S_OK)
      << "names compare case-sensitively";
  // "both", "A" and "a"; the refused calls added nothing.
  EXPECT_EQ(chain_->InterceptorCount(), 3u);

  TQComPtr<ITQObject> out;
  ASSERT_EQ(chain_->Unregister("A", out.put()), TQ_S_OK);
  EXPECT_EQ(out.get(), first->AsObject()) << "the first registration stayed in place";
  EXPECT_EQ(chain_->Unregister("A", out.put()), TQ_E_FAIL);
  EXPECT_EQ(out.get(), nullptr);
  EXPECT_EQ(chain_->Unregister("both", nullptr), TQ_S_OK);
  EXPECT_EQ(chain_->InterceptorCount(), 1u);

  // The facade forwards to the chain.
  TQComPtr<TQEBInterceptorMgr> mgr(new TQEBInterceptorMgr(chain_.get()));
  // Refused because "a" was registered directly on the chain, so both objects see the same list.
  EXPECT_EQ(mgr->Register("a", 1, 0, 0, static_cast<ITQEBClientInterceptor*>(other.get())), TQ_E_FAIL);
  EXPECT_EQ(mgr->Unregister("a", nullptr), TQ_S_OK);
  EXPECT_EQ(chain_->InterceptorCount(), 0u);
}

TEST_F(Chain, NoInterceptorsAskNothing) {
  auto r = Request(1);
  for (int step = 0; step <= kReplyFailure; ++step) EXPECT_EQ(Step(step, r.get()), TQ_S_OK);
  // With an empty list the steps return before asking the request for its id.
  EXPECT_EQ(r->Calls("GetClosureId"), 0);
}

// B has priority 3 and leads. A and C share 5, and C, registered later, goes ahead of A. The order
// is the same at all six steps; it is not reversed for replies.
TEST_F(Chain, AscendingPriorityLastRegisteredFirstAmongEquals) {
  Add("A", 5, kBoth);
  Add("B", 3, kBoth);
  Add("C", 5, kBoth);
  auto r = Request(1);
  for (int step = 0; step <= 5; ++step) {
    ASSERT_EQ(Step(step, r.get()), TQ_S_OK);
    const std::string s = std::to_string(step);
    EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"B" + s, "C" + s, "A" + s})) << "step " << step;
  }
}

TEST_F(Chain, SidesAndColocatedCalls) {
  Probe* remoteOnly = Add("remote", 1, kBoth, /*colocated=*/0);
  Probe* serverOnly = Add("server", 2, kServer);
  auto r = Request(1);
  // These four steps belong to the calling side; 2, 3 and 4 below belong to the serving side.
  for (int step : {0, 1, 5, kRequestFailure}) ASSERT_EQ(Step(step, r.get(), 1), TQ_S_OK);
  EXPECT_EQ(remoteOnly->Calls(), 0) << "not called for co-located calls";
  EXPECT_EQ(serverOnly->Calls(), 0);
  for (int step : {0, 1, 5, kRequestFailure}) ASSERT_EQ(Step(step, r.get(), 0), TQ_S_OK);
  EXPECT_EQ(remoteOnly->Calls(), 4);
  EXPECT_EQ(serverOnly->Calls(), 0) << "a server-only interceptor never runs on the calling side";
  for (int step : {2, 3, 4}) ASSERT_EQ(Step(step, r.get(), 1), TQ_S_OK);
  EXPECT_EQ(serverOnly->Calls(), 3);
  // Still the four remote calls from before: the co-located flag keeps this probe out of server
  // steps as well, although it has both faces.
  EXPECT_EQ(remoteOnly->Calls(), 4);
}

TEST_F(Chain, ServerClosureLivesFromReceiveToReply) {
  Probe* p = Add("P", 1, kServer, 1, /*closure=*/1);
  auto r = Request(7, 9);
  ASSERT_EQ(Step(2, r.get()), TQ_S_OK);
  EXPECT_EQ(chain_->ClosureCount(), 1u);
  ASSERT_EQ(Step(3, r.get()), TQ_S_OK);
  ASSERT_EQ(Step(4, r.get()), TQ_S_OK);
  EXPECT_EQ(p->ClosuresAt(2), 1);
  EXPECT_EQ(p->MatchesAt(3), 1) << "the object set at step 2 is there at step 3";
  // Step 3 releases the closure, so step 4 still calls the probe but passes a null closure.
  EXPECT_EQ(p->ClosuresAt(4), 0) << "no closure after the releasing step";
  EXPECT_EQ(p->Calls(), 3);
  EXPECT_EQ(chain_->ClosureCount(), 0u);
  // The released closure went to the pool instead of being destroyed.
  EXPECT_EQ(chain_->FreeClosureCount(), 1u);
}

TEST_F(Chain, ClosurePoolKeepsTwentyAndReusesOne) {
  Probe* p = Add("P", 1, kClient, 1, /*closure=*/1);
  constexpr int kRequests = 25;
  std::vector<TQComPtr<FakeInterceptorRequest>> rs;
  // The first number differs per request, giving 25 separate keys.
  for (int i = 0; i < kRequests; ++i) rs.push_back(Request(TQULONG(i), 3));
  auto all = [&](int step) {
    std::vector<std::thread> ts;
    // The index is captured by value because the loop changes it while threads run; the rest can
    // be captured by reference since all threads are joined before the lambda returns.
    for (int i = 0; i < kRequests; ++i) ts.emplace_back([&, i] { EXPECT_EQ(Step(step, rs[i].get()), TQ_S_OK); });
    for (auto& t : ts) t.join();
  };
  // All creating steps must finish before any releasing step starts. Otherwise closures could be
  // reused early and the exact counts below would vary from run to run.
  all(0);
  EXPECT_EQ(chain_->ClosureCount(), TQULONG(kRequests));
  all(5);
  EXPECT_EQ(p->MatchesAt(5), kRequests) << "every request found its own closure";
  EXPECT_EQ(chain_->ClosureCount(), 0u);
  // Of the 25 released closures, 20 fill the pool and the other 5 are destroyed.
  EXPECT_EQ(chain_->FreeClosureCount(), 20u);
  EXPECT_EQ(chain_->ClosuresDestroyed(), 5u);
  for (int i = 0; i < 5; ++i) {
    auto r = Request(100 + TQULONG(i));
    ASSERT_EQ(Step(0, r.get()), TQ_S_OK);
    // One closure was taken from the full pool, 20 - 1 = 19. Step 5 returns it, so nothing further
    // is destroyed.
    EXPECT_EQ(chain_->FreeClosureCount(), 19u);
    ASSERT_EQ(Step(5, r.get()), TQ_S_OK);
  }
  EXPECT_EQ(chain_->FreeClosureCount(), 20u);
  EXPECT_EQ(chain_->ClosuresDestroyed(), 5u);
}

TEST_F(Chain, FirstFailureIsReturnedAndStopsLaterPlainInterceptors) {
  Probe* a = Add("A", 1, kServer);
  Probe* b = Add("B", 2, kServer);
  Probe* c = Add("C", 3, kServer, 1, /*closure=*/1);
  a->FailAt(2, kBroken);
  auto r = Request(1);
  EXPECT_EQ(Step(2, r.get()), kBroken);
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"A2", "C2"}))
      << "B is skipped; C keeps its closure's life cycle";

  // A failure before the releasing step is not turned into success by the
  // closure user's bookkeeping.
  a->FailAt(3, TQ_E_NOCLASS);
  EXPECT_EQ(Step(3, r.get()), TQ_E_NOCLASS);
  // C could find its request at step 3 because it was still called at step 2, after A had failed
  // there.
  EXPECT_EQ(c->MatchesAt(3), 1);
  EXPECT_EQ(b->Calls(), 0);
  EXPECT_EQ(chain_->ClosureCount(), 0u);

  // A closure user's own failure is returned as well.
  a->FailAt(2, TQ_S_OK);
  a->FailAt(3, TQ_S_OK);
  c->FailAt(3, kBroken);
  auto r2 = Request(2);
  auto r3 = Request(3);
  ASSERT_EQ(Step(2, r2.get()), TQ_S_OK);
  ASSERT_EQ(Step(2, r3.get()), TQ_S_OK);
  // C fails in the releasing step itself, yet r3's closure is released: the count goes from 2 to
  // 1.
  EXPECT_EQ(Step(3, r3.get()), kBroken);
  EXPECT_EQ(chain_->ClosureCount(), 1u) << "r2 never reached its releasing step";
  // The failure entry is the other way out for a request that never reaches step 3; it releases
  // the closure too.
  EXPECT_EQ(Step(kReplyFailure, r2.get()), TQ_S_OK);
  EXPECT_EQ(chain_->ClosureCount(), 0u);
}

TEST_F(Chain, ClosureIdFailureEndsTheStep) {
  Probe* a = Add("A", 1, kBoth);
  auto r = Request(1);
  r->SetClosureIdStatus(kBroken);
  // The probe uses no closure, yet the id is still asked for, and its failure ends all eight steps
  // before any interceptor is called.
  for (int step = 0; step <= kReplyFailure; ++step) EXPECT_EQ(Step(step, r.get()), kBroken);
  EXPECT_EQ(a->Calls(), 0);
}

TEST_F(Chain, FailureEntriesCallEveryoneAndReleaseClosures) {
  struct Case {
    int faces, creating, failure;
  };
  for (const Case& k : {Case{kClient, 0, kRequestFailure}, Case{kServer, 2, kReplyFailure}}) {
    // The fixture was already set up once for the test. Rebuilding it gives the second case a
    // fresh chain, so the same names can be registered again and the counts start from 0.
    Chain::TearDown();
    probes_.clear();
    Chain::SetUp();
    Probe* plain = Add("plain", 1, k.faces);
    Probe* user = Add("user", 2, k.faces, 1, /*closure=*/1);
    // Serves the opposite side and wants a closure, to show that a step neither calls it nor
    // creates a closure for it.
    Probe* other = Add("other", 3, kBoth ^ k.faces, 1, /*closure=*/1);
    plain->FailAt(k.failure, kBroken);
    auto r = Request(5, 6);
    ASSERT_EQ(Step(k.creating, r.get()), TQ_S_OK);
    EXPECT_EQ(chain_->ClosureCount(), 1u);
    // Drops the lines of the creating step, so the comparison below sees the failure step alone.
    journal_.Take();
    // "plain" runs first and fails. Its status is returned although "user" runs after it and
    // succeeds.
    EXPECT_EQ(Step(k.failure, r.get()), kBroken);
    const std::string f = std::to_string(k.failure);
    EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"plain" + f, "user" + f}))
        << "a failing handler does not stop the others";
    EXPECT_EQ(user->MatchesAt(k.failure), 1) << "the failure handler gets the request's closure";
    EXPECT_EQ(other->Calls(), 0);
    EXPECT_EQ(chain_->ClosureCount(), 0u);
    EXPECT_EQ(chain_->FreeClosureCount(), 1u);
  }
}

TEST_F(Chain, UnregisterDropsClosuresInProgress) {
  Add("user", 1, kClient, 1, 1);
  auto r = Request(1);
  ASSERT_EQ(Step(0, r.get()), TQ_S_OK);
  EXPECT_EQ(chain_->ClosureCount(), 1u);
  ASSERT_EQ(chain_->Unregister("user", nullptr), TQ_S_OK);
  EXPECT_EQ(chain_->ClosureCount(), 0u);
  // The request's late reply must still succeed when its interceptor and closure are already gone.
  EXPECT_EQ(Step(5, r.get()), TQ_S_OK);
}

TEST_F(Chain, RegistrationWhileCallsRun) {
  Probe* steady = Add("steady", 10, kBoth);
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Thread and round number together make a key that no other request in this test uses.
        auto r = Request(TQULONG(t), TQULONG(i));
        for (int step : {0, 1, 2, 3, 4, 5})
          if (Step(step, r.get()) != TQ_S_OK) failed = true;
      }
    });
  }
  // No journal, since its order could not be predicted here. These two probes come and go while
  // the threads run steps.
  TQComPtr<Probe> client(new Probe("c", kClient, nullptr));
  TQComPtr<Probe> server(new Probe("s", kServer, nullptr));
  for (int i = 0; i < 100; ++i) {
    // Priorities run from 0 to 19, so "c" lands both before and after "steady" at 10. With its
    // closure flag set it may also appear between a request's steps 0 and 5, and step 5 must then
    // succeed without a closure having been made.
    EXPECT_EQ(chain_->Register("c", TQULONG(i % 20), 1, 1, static_cast<ITQEBClientInterceptor*>(client.get())),
              TQ_S_OK);
    EXPECT_EQ(chain_->Register("s", TQULONG(i % 7), 1, 1, static_cast<ITQEBClientInterceptor*>(server.get())),
              TQ_S_OK);
    EXPECT_EQ(chain_->Unregister("c", nullptr), TQ_S_OK);
    EXPECT_EQ(chain_->Unregister("s", nullptr), TQ_S_OK);
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(failed);
  // 4 threads * 200 rounds * 6 steps = 4800 calls: changes to the list never make a running step
  // skip or repeat this interceptor.
  EXPECT_EQ(steady->Calls(), kThreads * kRounds * 6);
  // Requests caught halfway by an Unregister leave no closure behind.
  EXPECT_EQ(chain_->ClosureCount(), 0u);
  EXPECT_EQ(chain_->InterceptorCount(), 1u);
}

TEST(Closures, ObjectSlotKeyAndFactory) {
  TQComPtr<TQEBClosureFactory> factory(new TQEBClosureFactory);
  EXPECT_EQ(factory->CreateClosure(nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQEBClosure> c;
  ASSERT_EQ(factory->CreateClosure(c.put()), TQ_S_OK);
  EXPECT_EQ(c->GetObject(nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQObject> got;
  ASSERT_EQ(c->GetObject(got.put()), TQ_S_OK);
  // A fresh closure holds no object, and reading it is a success with null.
  EXPECT_FALSE(got);
  TQComPtr<FakeInterceptorRequest> held(new FakeInterceptorRequest);
  EXPECT_EQ(c->SetObject(held.get()), TQ_S_OK);
  EXPECT_EQ(held->GetRefCount(), 2u);
  ASSERT_EQ(c->GetObject(got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), static_cast<ITQObject*>(held.get()));
  // Must go before the count is checked, as got holds a reference of its own.
  got.reset();
  EXPECT_EQ(c->SetObject(nullptr), TQ_S_OK);
  // Setting null releases the object held before, taking the count from 2 back to 1.
  EXPECT_EQ(held->GetRefCount(), 1u);

  TQEBClosureEl el;
  // Larger than either length passed below, so it is the length argument that gets 11 refused and
  // 12 accepted.
  unsigned char key[16] = {1, 2, 3};
  EXPECT_EQ(el.SetKey(key, 11), TQ_E_INVALIDARG);
  EXPECT_EQ(el.SetKey(key, 12), TQ_S_OK);
  TQULONG n = 0;
  // A null buffer asks just for the key's length.
  EXPECT_EQ(el.GetKey(nullptr, &n), TQ_S_OK);
  EXPECT_EQ(n, 12u);

  TQComPtr<TQEBInterceptorChain> chain(new TQEBInterceptorChain(nullptr));
  TQComPtr<ITQEBClosure> made, found;
  ASSERT_EQ(chain->CreateClosure(1, 2, 3, made.put()), TQ_S_OK);
  EXPECT_EQ(chain->CreateClosure(1, 2, 3, found.put()), TQ_E_FAIL) << "one closure per key";
  ASSERT_EQ(chain->LookupClosure(1, 2, 3, found.put()), TQ_S_OK);
  EXPECT_EQ(found.get(), made.get());
  EXPECT_EQ(chain->DestroyClosure(1, 2, 3), TQ_S_OK);
  // A missing key is a success with null, unlike a duplicate CreateClosure, which fails. The
  // test's own reference in made does not keep the key registered.
  ASSERT_EQ(chain->LookupClosure(1, 2, 3, found.put()), TQ_S_OK);
  EXPECT_FALSE(found);
  EXPECT_EQ(chain->LookupClosure(1, 2, 3, nullptr), TQ_E_INVALIDARG);
}

}  // namespace
