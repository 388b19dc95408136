// Context access, client holders and the core library's start-up.
#include <gtest/gtest.h>

#include <string>

#include "capturestream.h"
#include "fakes.h"
#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqmsg.h"
#include "tqstrmfilter.h"
#include "tqstream.h"

namespace {

// A module with an event-log client holder, the pattern every module follows.
class Module : public TQObjectImpl<TQQI_ALT, ITQModule> {
 public:
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS SetEventLog(ITQObject* o) { return log_.Set(o); }
  TQSTATUS GetEventLog(ITQObject** out) { return log_.Get(out, TQ_E_INVALIDARG); }
  ITQEventLog* Log() { return log_.Acquire(); }
  TQClientHolder<Module, ITQEventLogClient>& Holder() { return elc_; }

 protected:
  // Passes interfaces the base class does not know to the holder, so the module answers
  // ITQEventLogClient without inheriting it. TQUseContext and TQAs below depend on this.
  TQSTATUS QueryExtra(const GUID& iid, void** out) override { return elc_.Answer(iid, out); }

 private:
  TQServiceSlot<ITQEventLog> log_;
  // The holder has no life of its own: it is given its owner and the two methods that its
  // SetObject and GetObject end up in, and its references are counted on the owner.
  TQClientHolder<Module, ITQEventLogClient> elc_{this, &Module::SetEventLog, &Module::GetEventLog,
                                                 TQ_E_INVALIDARG};
};

// Implements nothing beyond ITQObject, so asking it for a context or a service interface must
// fail.
class Thing : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

TEST(ContextAccess, GetObject) {
  tqtest::FakeContext ctx;
  tqtest::CaptureLog log;
  Thing thing;
  ctx.SetObject("IID_ITQEventLog", 0, 0, 0, &log, nullptr, nullptr, 0);
  ctx.SetObject("IID_ITQThing", 0, 0, 0, thing.AsObject(), nullptr, nullptr, 0);
  // A non-null junk value, so that the null check after the failed lookup proves the call cleared
  // it.
  ITQEventLog* out = reinterpret_cast<ITQEventLog*>(1);
  EXPECT_EQ(TQContextGet(&ctx, "IID_ITQNothing", &out), TQ_E_NOCLASS);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(TQContextGet(&ctx, nullptr, &out), TQ_E_INVALIDARG);
  EXPECT_EQ(TQContextGetObject(&ctx, "IID_ITQEventLog", IID_ITQEventLog, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQContextGet(nullptr, "IID_ITQEventLog", &out), TQ_E_INVALIDARG);
  EXPECT_EQ(TQContextGet(thing.AsObject(), "IID_ITQEventLog", &out), TQ_E_NOINTERFACE) << "not a context";
  EXPECT_EQ(TQContextGet(&ctx, "IID_ITQThing", &out), TQ_E_NOINTERFACE);
  // One reference is the local object's own and one is the context's. A third would mean that the
  // failed interface query leaked the one it fetched.
  EXPECT_EQ(thing.GetRefCount(), 2u) << "the fetched object's reference is dropped";
  ASSERT_EQ(TQContextGet(&ctx, "IID_ITQEventLog", &out), TQ_S_OK);
  TQComPtr<ITQEventLog> fetched(out);
  EXPECT_EQ(out, static_cast<ITQEventLog*>(&log));
  // The log's own reference, the context's and the one now owned by `fetched`.
  EXPECT_EQ(log.GetRefCount(), 3u);
  fetched.reset();
  TQComPtr<ITQContext> c(TQGetContext(&ctx));
  EXPECT_EQ(c.get(), static_cast<ITQContext*>(&ctx));
  c.reset();
  EXPECT_EQ(TQGetContext(thing.AsObject()), nullptr);
  EXPECT_EQ(TQGetContext(nullptr), nullptr);
  // Locals are destroyed in reverse order, so `thing` and `log` go before `ctx`. The context has
  // to drop its references to them first.
  ctx.Clear();
}

TEST(ContextAccess, UseContextBeforeAndAfterTheServiceRegisters) {
  tqtest::FakeContext ctx;
  TQComPtr<Module> m(new Module);
  tqtest::CaptureLog log;
  EXPECT_EQ(TQUseContext(m->AsObject(), &ctx, "", IID_ITQEventLogClient), TQ_E_NOCLASS);
  EXPECT_EQ(TQUseContext(m->AsObject(), &ctx, nullptr, IID_ITQEventLogClient), TQ_E_NOCLASS);
  EXPECT_EQ(TQUseContext(nullptr, &ctx, "IID_ITQEventLog", IID_ITQEventLogClient), TQ_E_NOCLASS);
  EXPECT_EQ(TQUseContext(m->AsObject(), &ctx, "IID_ITQEventLog", IID_ITQEventLogClient), TQ_E_NOCLASS)
      << "not registered yet";
  EXPECT_EQ(m->Log(), nullptr);

  ctx.SetObject("IID_ITQEventLog", 0, 0, 0, &log, nullptr, nullptr, 0);
  // The service is registered now, so the failure comes from the client side. The module is built
  // with TQQI_ALT, and the status is TQ_E_NOIFACE_ALT where the other objects here give
  // TQ_E_NOINTERFACE.
  EXPECT_EQ(TQUseContext(m->AsObject(), &ctx, "IID_ITQEventLog", IID_ITQEventMgrClient), TQ_E_NOIFACE_ALT)
      << "a client that does not answer the client interface";
  EXPECT_EQ(m->Log(), nullptr);
  EXPECT_EQ(TQUseContext(m->AsObject(), &ctx, "IID_ITQEventLog", IID_ITQEventLogClient), TQ_S_OK);
  // Log() returns an acquired reference. The smart pointer takes it over and gives it back before
  // the counts are checked.
  TQComPtr<ITQEventLog> held(m->Log());
  EXPECT_EQ(held.get(), static_cast<ITQEventLog*>(&log));
  held.reset();
  EXPECT_EQ(log.GetRefCount(), 3u) << "the context's and the module's references";
  EXPECT_EQ(m->GetRefCount(), 1u) << "the holder's references went back to the module";

  // A service that does not answer the service interface changes nothing.
  Thing thing;
  TQComPtr<ITQEventLogClient> elc;
  ASSERT_EQ(TQAs(m->AsObject(), elc), TQ_S_OK);
  // The refused object must leave the earlier log in place, which the GetObject call below
  // confirms.
  EXPECT_EQ(elc->SetObject(thing.AsObject()), TQ_E_NOINTERFACE);
  ITQObject* got = reinterpret_cast<ITQObject*>(1);  // stale: the call must replace it
  EXPECT_EQ(elc->GetObject(nullptr), TQ_E_INVALIDARG);
  ASSERT_EQ(elc->GetObject(&got), TQ_S_OK);
  TQComPtr<ITQObject> gotRef(got);
  EXPECT_EQ(got, static_cast<ITQObject*>(static_cast<ITQEventLog*>(&log)));
  gotRef.reset();
  EXPECT_EQ(elc->SetObject(nullptr), TQ_S_OK);
  EXPECT_EQ(log.GetRefCount(), 2u) << "a null object clears the field";
  TQComPtr<ITQModule> owner;
  // The way back also works: a query on the client interface reaches the module. Both references
  // count on the module, so they are returned while the holder is still attached.
  EXPECT_EQ(elc.As(owner), TQ_S_OK);
  owner.reset();
  elc.reset();

  // A detached holder answers nothing.
  m->Holder().Detach();
  // Any non-null start value would do; the variable's own address is at hand. The failed query
  // must null it.
  void* p = &p;
  EXPECT_EQ(m->Holder().QueryInterface(IID_ITQModule, &p), TQ_E_FAIL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(m->Holder().AddRef(), 0u);
  EXPECT_EQ(m->Holder().SetObject(&log), TQ_E_FAIL);
  EXPECT_EQ(m->Holder().GetObject(&got), TQ_E_FAIL);
  m.reset();  // before the log it held goes out of scope
  ctx.Clear();
}

// Bytes an automatic buffering stream passes on after `n` bytes were sent.
TQULONG passed_after(TQULONG n) {
  tqtest::CaptureStream sink;
  TQComPtr<ITQStream> s(TQCreateStreamBufferAuto(&sink));
  std::string data(n, 'x');
  s->Send(0, data.data(), n);
  // The size is read while `s` is still alive, so bytes that are still buffered are not counted.
  return static_cast<TQULONG>(sink.Text().size());
}

TEST(ContextAccess, InitTQUtil) {
  tqtest::FakeContext ctx;
  tqtest::FakeStore store;
  ctx.SetObject("IID_ITQModuleGDS", 0, 0, 0, &store, nullptr, nullptr, 0);
  const std::string conn = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0\\CONN";
  tqtest::CaptureLog first, second;

  // Nothing is stored yet, so the sizes checked next are the built-in ones, 4096 and 8192.
  InitTQUtil(&ctx, &first);  // no CONN key yet: the settings stay
  EXPECT_EQ(TQGetStrmFlushSzMin(), 4096u);
  EXPECT_EQ(TQGetStrmFlushSzMax(), 8192u);
  store.Root()->PutDword(conn, "StrmFlushSzMin", 0);
  store.Root()->PutDword(conn, "StrmFlushSzMax", 16384);
  InitTQUtil(&ctx, &second);
  EXPECT_EQ(TQGetStrmFlushSzMin(), 4096u) << "a stored 0 gives the default";
  EXPECT_EQ(TQGetStrmFlushSzMax(), 16384u);
  // 5000 bytes exceed the minimum of 4096, so everything goes through. With 6000 stored below, the
  // same 5000 bytes stay in the buffer and the sink sees 0.
  EXPECT_EQ(passed_after(5000), 5000u) << "the streams flush beyond the minimum size";
  store.Root()->PutDword(conn, "StrmFlushSzMin", 6000);
  InitTQUtil(&ctx, &second);
  EXPECT_EQ(TQGetStrmFlushSzMin(), 6000u);
  EXPECT_EQ(passed_after(5000), 0u) << "the streams take the stored minimum";
  EXPECT_EQ(first.GetRefCount(), 1u) << "the first log was released";
  // The test's own reference and the library's. The log was passed in twice, so setting the same
  // log again must not add a count.
  EXPECT_EQ(second.GetRefCount(), 2u);
  TQComPtr<ITQEventLog> held(TQGetUtilEventLog());
  EXPECT_EQ(held.get(), static_cast<ITQEventLog*>(&second));
  held.reset();

  // The core library's own failures now reach the held log, once the NLS
  // module gave it its database.
  tqtest::FakeNLS nls;
  nls.Init(nullptr);
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  buf->Alloc(4);
  buf->Alloc(4);  // a second allocation is reported
  buf.reset();
  auto lines = second.Lines();
  // Exactly one line: the first Alloc on the fresh buffer reports nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, 2);
  EXPECT_NE(lines[0].text.find("tqutil-006: "), std::string::npos) << lines[0].text;
  nls.Uninit(nullptr);

  // The 0 is stored before the call without a context. Had that call read the store, the maximum
  // would fall back to 8192 instead of staying 16384.
  store.Root()->PutDword(conn, "StrmFlushSzMax", 0);
  InitTQUtil(nullptr, nullptr);
  EXPECT_EQ(second.GetRefCount(), 1u);
  EXPECT_EQ(TQGetUtilEventLog(), nullptr);
  EXPECT_EQ(TQGetStrmFlushSzMax(), 16384u) << "without a context nothing is read";
  InitTQUtil(&ctx, nullptr);
  EXPECT_EQ(TQGetStrmFlushSzMax(), 8192u);
  // The sizes outlast this test, so the stored zeros also bring both back to their defaults for
  // whatever runs next in the process.
  store.Root()->PutDword(conn, "StrmFlushSzMin", 0);
  InitTQUtil(&ctx, nullptr);
  EXPECT_EQ(passed_after(5000), 5000u);
  ctx.Clear();
}

}  // namespace
