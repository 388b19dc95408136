// The NLS state of bean calls with real environments of the NLS module
// bound into a bootstrapped context: the state text, service context 200
// as object and as bytes, and the interceptor on a calling and a serving
// thread.  Each test runs in its own process.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ebrequest.h"
#include "nlsboot.h"
#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "core/nls/nlsstate.h"
#include "tqbuffer.h"
#include "tqstream.h"

namespace {

using tqtest::FakeInterceptorRequest;

// Snapshot of the values an environment reports. The strings are copies, so a State outlives its
// environment and can be carried from a worker thread to the thread that asserts. Equality
// compares the flag as a raw char, so 1 and another nonzero value would count as different.
struct State {
  std::string locale, charset;
  char flag;
  bool operator==(const State& o) const { return locale == o.locale && charset == o.charset && flag == o.flag; }
};
// gtest finds this operator by argument lookup and uses it in failure messages. The flag is cast
// to int because a char of 0 or 1 would be written as an invisible control byte.
std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << s.locale << "," << s.charset << "," << int(s.flag);
}

State Of(ITQNLSEnvironment* env) {
  // Both buffers start zeroed, so a getter that writes nothing gives an empty string and not
  // leftover stack bytes.
  char l[128] = {}, c[128] = {};
  env->GetOperatingLocale(l, sizeof l);
  env->GetOperatingCharset(c, sizeof c);
  return {l, c, env->GetOperatingCharsetOverridableFlag()};
}

// The calling thread's environment state ("none" without one).
State ThreadState() {
  TQComPtr<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
  if (!env) return {"none", "", 0};
  // The values are copied while env still holds the environment, so the result doesn't depend on
  // it staying alive.
  State s = Of(env.get());
  return s;
}

// Gives each test a booted context and one environment with its starting state on record. env_ is
// not bound to the thread here; a test that needs a thread environment must call
// TQSetThreadNLSEnvironment itself.
class NLSStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fatal on failure, because the next line uses boot_.nls.
    ASSERT_TRUE(boot_.Boot());
    ASSERT_EQ(boot_.nls->CreateNLSEnvironment(env_.put()), TQ_S_OK);
    // Taken before a test changes anything, so tests can compare with the starting charset without
    // having to name it.
    fresh_ = Of(env_.get());
  }
  void TearDown() override { env_.reset(); }
  // Declared before env_: members are destroyed in reverse order, so the module outlasts the
  // environment it created.
  tqtest::NLSBoot boot_;
  TQComPtr<ITQNLSEnvironment> env_;
  State fresh_;
};

TEST_F(NLSStateTest, StateTextRoundTrip) {
  EXPECT_EQ(fresh_.locale, "en_US");
  char* text = TQGetNLSState(env_.get());
  ASSERT_NE(text, nullptr);
  // The text is locale, charset and flag joined by commas; a fresh environment has its flag set,
  // hence the 1 at the end.
  EXPECT_EQ(std::string(text), "en_US," + fresh_.charset + ",1");
  // The text is a new[] array that belongs to the caller, so each call needs its own delete[].
  delete[] text;
  EXPECT_EQ(TQGetNLSState(nullptr), nullptr);
  TQSetNLSState(env_.get(), "fr_FR,UTF-8,0");
  EXPECT_EQ(Of(env_.get()), (State{"fr_FR", "UTF-8", 0}));
  text = TQGetNLSState(env_.get());
  EXPECT_STREQ(text, "fr_FR,UTF-8,0");
  delete[] text;
}

TEST_F(NLSStateTest, StateTextEdgeCases) {
  // The six characters of "de_DE," and these 270 put the second comma at index 276, past the 269
  // characters that are read. What remains has one comma and is dropped whole, just like
  // "de_DE,UTF-8".
  const std::string longCharset(270, 'A');
  // An expected value of fresh_ means the text was ignored as a whole: both commas are needed
  // before any part is applied. In the flag part 'x' and nothing at all give 1, while a 0 with
  // other characters after it still gives 0.
  struct Case {
    std::string state;
    State expected;
  } cases[] = {
      {"nocomma", fresh_},
      {"de_DE,UTF-8", fresh_},
      {"", fresh_},
      // An empty charset leaves the charset; locale and flag still apply.
      {"de_DE,,0", {"de_DE", fresh_.charset, 0}},
      // Ending right after the second comma sets the flag.
      {"de_DE,UTF-8,", {"de_DE", "UTF-8", 1}},
      {"de_DE,UTF-8,x", {"de_DE", "UTF-8", 1}},
      // A refused locale leaves the locale; the rest applies.
      {"xx_YY,UTF-8,0", {"en_US", "UTF-8", 0}},
      // Only the first 269 characters count: the second comma is cut off.
      {"de_DE," + longCharset + ",0", fresh_},
      {"de_DE,UTF-8,0" + std::string(300, 'z'), {"de_DE", "UTF-8", 0}},
  };
  for (const Case& c : cases) {
    // Each row starts from the fresh state. This is asserted, since a change left by the row
    // before would make the rows that expect no change meaningless.
    ASSERT_EQ(env_->ResetNLSEnvironment(), TQ_S_OK);
    ASSERT_EQ(Of(env_.get()), fresh_);
    TQSetNLSState(env_.get(), c.state.c_str());
    // Two rows are hundreds of characters long, so the message shows only the first 40.
    EXPECT_EQ(Of(env_.get()), c.expected) << c.state.substr(0, 40);
  }
  // A null text or a null environment must simply be ignored; these two calls pass by returning.
  TQSetNLSState(env_.get(), nullptr);
  TQSetNLSState(nullptr, "de_DE,UTF-8,0");
}

// Returns the packed bytes that Serialize writes for a context, for comparison with literal
// bodies.
std::string Body(ITQNLSServiceCtx* ctx) {
  TQComPtr<ITQOutputStream> os;
  EXPECT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, os.put()), TQ_S_OK);
  EXPECT_EQ(ctx->Serialize(os.get()), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  EXPECT_EQ(os->ToBuffer(buf.put()), TQ_S_OK);
  // The size comes from the buffer, because the header contains zero bytes that would end a C
  // string early. The copy is made before buf and os let go of the memory.
  std::string out(reinterpret_cast<const char*>(buf->GetAddress()), buf->GetSize());
  return out;
}

// Feeds a literal body to Unserialize and hands back its status unchecked, so callers can test
// refusals as well as successes. The context is not cleared first, which lets a caller see whether
// earlier state survives.
TQSTATUS Read(TQNLSServiceCtx* ctx, const std::string& body) {
  TQComPtr<ITQInputStream> is;
  EXPECT_EQ(TQCreateInputStream(TQSTREAM_PACKED, reinterpret_cast<const unsigned char*>(body.data()),
                                static_cast<TQULONG>(body.size()), is.put()),
            TQ_S_OK);
  TQSTATUS st = ctx->Unserialize(is.get());
  return st;
}

// Bytes 2 to 5 of the body are the text length with the high byte first, and the text follows
// without a terminator.
TEST_F(NLSStateTest, ServiceContextBodyByteForByte) {
  TQSetNLSState(env_.get(), "de_DE,UTF-8,1");
  TQComPtr<TQNLSServiceCtx> ctx(new TQNLSServiceCtx(env_.get()));
  // The explicit 6 is needed because the literal contains zero bytes; without it the string would
  // end after the first byte. 0x0d is 13, the length of "de_DE,UTF-8,1".
  const std::string golden = std::string("\x01\x00\x00\x00\x00\x0d", 6) + "de_DE,UTF-8,1";
  EXPECT_EQ(Body(ctx.get()), golden);
  // The cast picks the constructor that takes the module; a bare nullptr would fit the one taking
  // an environment equally well. Such a context starts with no state.
  TQComPtr<TQNLSServiceCtx> empty(new TQNLSServiceCtx(static_cast<ITQModuleNLS*>(nullptr)));
  EXPECT_EQ(empty->GetNLSState(), nullptr);
  // Having no state is written as length 0 with no text after it.
  EXPECT_EQ(Body(empty.get()), std::string("\x01\x00\x00\x00\x00\x00", 6));

  // The same object receives the reads that follow, so each check also shows what the previous
  // read left in it.
  TQComPtr<TQNLSServiceCtx> in(new TQNLSServiceCtx(static_cast<ITQModuleNLS*>(nullptr)));
  EXPECT_EQ(Read(in.get(), golden), TQ_S_OK);
  EXPECT_STREQ(in->GetNLSState(), "de_DE,UTF-8,1");
  // A length of 0 keeps what the object holds.
  EXPECT_EQ(Read(in.get(), std::string("\x01\x00\x00\x00\x00\x00", 6)), TQ_S_OK);
  EXPECT_STREQ(in->GetNLSState(), "de_DE,UTF-8,1");
  // Lengths above the bytes left, above 1024 or negative are refused before
  // anything is allocated; the state stays.
  const std::string refused[] = {
      std::string("\x01\x00\x00\x00\x00\x20", 6) + "short",
      std::string("\x01\x00\x00\x00\x04\x01", 6) + std::string(1025, 'a'),
      std::string("\x01\x00\xff\xff\xff\xff", 6) + "abc",
  };
  // The first body claims 32 bytes and has 5. The second claims 0x0401, or 1025, and really has
  // them, so only the 1024 limit can refuse it. The third length is -1 as a signed 32-bit number.
  for (const std::string& body : refused) {
    EXPECT_EQ(Read(in.get(), body), TQ_E_FAIL);
    EXPECT_STREQ(in->GetNLSState(), "de_DE,UTF-8,1");
  }
  // A truncated header gives the stream's status.
  EXPECT_NE(Read(in.get(), std::string("\x01\x00\x00", 3)), TQ_S_OK);
  EXPECT_STREQ(in->GetNLSState(), "de_DE,UTF-8,1");
  // The longest accepted state.
  EXPECT_EQ(Read(in.get(), std::string("\x01\x00\x00\x00\x04\x00", 6) + std::string(1024, 'b')), TQ_S_OK);
  // 0x0400 is 1024, so the limit itself is still accepted.
  EXPECT_EQ(std::string(in->GetNLSState()), std::string(1024, 'b'));

  void* p = nullptr;
  EXPECT_EQ(ctx->QueryInterface(IID_ITQSerializable, nullptr), TQ_E_INVALIDARG);
  // The context answers an unknown interface with TQ_E_NOIFACE_ALT, whereas its factory and the
  // interceptor answer TQ_E_NOINTERFACE.
  EXPECT_EQ(ctx->QueryInterface(IID_ITQEventLog, &p), TQ_E_NOIFACE_ALT);
  TQComPtr<ITQSerializable> answered;
  ASSERT_EQ(ctx->QueryInterface(IID_ITQSerializable, answered.put_void()), TQ_S_OK);
}

TEST_F(NLSStateTest, ServiceContextFactory) {
  TQComPtr<TQCFNLSServiceCtx> cf(new TQCFNLSServiceCtx(boot_.nls.get()));
  // Starts as a non-null junk value, so the null check further down proves that a failed
  // CreateInstance clears the result.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQObject, nullptr), TQ_E_INVALIDARG);
  // A non-null outer object is refused even though the interface asked for is a valid one.
  EXPECT_EQ(cf->CreateInstance(boot_.nls.get(), IID_ITQObject, &p), TQ_E_NOAGGREGATION);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQEventLog, &p), TQ_E_OUTOFMEMORY);
  EXPECT_EQ(p, nullptr);
  TQComPtr<ITQNLSServiceCtx> made;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQNLSServiceCtx, made.put_void()), TQ_S_OK);
  // A context made by the factory holds no state yet, which reads as null and not as an empty
  // text.
  EXPECT_EQ(made->GetNLSState(), nullptr);
  made.reset();
  EXPECT_EQ(cf->QueryInterface(IID_IClassFactory, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(cf->QueryInterface(IID_ITQEventLog, &p), TQ_E_NOINTERFACE);
  TQComPtr<IClassFactory> answered;
  ASSERT_EQ(cf->QueryInterface(IID_IClassFactory, answered.put_void()), TQ_S_OK);
  EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
}

// Runs one interceptor through both its client and its server face. Environments belong to
// threads, so the test's own thread plays the caller and OnThread supplies the serving thread.
class InterceptorTest : public NLSStateTest {
 protected:
  void SetUp() override {
    // Has to come first, because the interceptor is built on the module that the base fixture
    // boots.
    NLSStateTest::SetUp();
    xptr_.reset(new TQEBNLSInterceptor(boot_.nls.get()));
    ASSERT_EQ(xptr_->QueryInterface(IID_ITQEBClientInterceptor, client_.put_void()), TQ_S_OK);
    ASSERT_EQ(xptr_->QueryInterface(IID_ITQEBServerInterceptor, server_.put_void()), TQ_S_OK);
    // Sending attaches context 200 only while this is on; the last test turns it off.
    TQNLSSetInternational(1);
  }
  void TearDown() override {
    // Both faces and the object itself are released before the base fixture lets go of its
    // environment and, later, the module.
    client_.reset();
    server_.reset();
    xptr_.reset();
    NLSStateTest::TearDown();
  }
  // Runs fn on a new thread (which starts without an environment).
  template <class F>
  void OnThread(F fn) {
    // Joining before the return lets fn capture locals by reference and lets the test read what it
    // stored without a lock.
    std::thread t(fn);
    t.join();
  }
  // Moves context 200 as bytes from one request to another.
  static void Carry(FakeInterceptorRequest* from, FakeInterceptorRequest* to) {
    // ASSERT_TRUE leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test too.
    std::string bytes;
    ASSERT_TRUE(from->ServiceCtxBytes(TQEB_SERVICECTX_NLS, &bytes));
    to->SetServiceCtxBytes(TQEB_SERVICECTX_NLS, bytes);
  }

  TQComPtr<TQEBNLSInterceptor> xptr_;
  TQComPtr<ITQEBClientInterceptor> client_;
  TQComPtr<ITQEBServerInterceptor> server_;
};

TEST_F(InterceptorTest, Faces) {
  void* p = nullptr;
  EXPECT_EQ(xptr_->QueryInterface(IID_ITQObject, nullptr), TQ_E_POINTER);
  EXPECT_EQ(xptr_->QueryInterface(IID_ITQEventLog, &p), TQ_E_NOINTERFACE);
  TQComPtr<ITQObject> identity;
  ASSERT_EQ(xptr_->QueryInterface(IID_ITQObject, identity.put_void()), TQ_S_OK);
  // Compared as void* because the object has more than one interface base, each with its own
  // address; the identity pointer must be the client one.
  EXPECT_EQ(static_cast<void*>(identity.get()), static_cast<void*>(client_.get()));
  identity.reset();
  TQComPtr<FakeInterceptorRequest> req(new FakeInterceptorRequest());
  EXPECT_EQ(client_->SendRequestPostMarshal(req.get(), 0, nullptr), TQ_S_OK);
  EXPECT_EQ(client_->RequestFailure(req.get(), 0, nullptr), TQ_S_OK);
  EXPECT_EQ(server_->SendReplyPostMarshal(req.get(), 0, nullptr), TQ_S_OK);
  // The steps after marshalling and the failure step must leave the contexts alone. The sum is 0
  // only if the request was neither read nor written.
  EXPECT_EQ(req->Calls("SetServiceCtx") + req->Calls("GetServiceCtx"), 0);
}

TEST_F(InterceptorTest, RoundTripRestoresTheServingThread) {
  // The caller: de_DE.
  ASSERT_EQ(TQSetThreadNLSEnvironment(env_.get()), TQ_S_OK);
  // The thread holds env_ itself and not a copy: this change comes after the binding and is still
  // what gets sent.
  TQSetNLSState(env_.get(), "de_DE,ISO_8859-1:1987,1");
  // Three separate requests stand for the sending, serving and replying sides. The state passes
  // between them only as bytes, so the serialized form is tested in both directions.
  TQComPtr<FakeInterceptorRequest> request(new FakeInterceptorRequest());
  TQComPtr<FakeInterceptorRequest> served(new FakeInterceptorRequest());
  TQComPtr<FakeInterceptorRequest> reply(new FakeInterceptorRequest());
  ASSERT_EQ(client_->SendRequestPreMarshal(request.get(), 0, nullptr), TQ_S_OK);
  ASSERT_NO_FATAL_FAILURE(Carry(request.get(), served.get()));

  State during, after;
  OnThread([&] {
    // A pooled serving thread with its own environment.
    TQComPtr<ITQNLSEnvironment> own;
    ASSERT_EQ(boot_.nls->CreateNLSEnvironment(own.put()), TQ_S_OK);
    ASSERT_EQ(TQSetThreadNLSEnvironment(own.get()), TQ_S_OK);
    TQSetNLSState(own.get(), "fr_FR,UTF-8,0");
    // The thread keeps its own hold on the environment, so the local one can go before the
    // interceptor runs.
    own.reset();
    EXPECT_EQ(server_->ReceiveRequest(served.get(), 0, nullptr), TQ_S_OK);
    during = ThreadState();
    // The bean switches the charset while it serves the call.
    TQComPtr<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
    // SendReplyPreMarshal has to record the state before it restores the thread. In the other
    // order the reply would carry fr_FR and this change would be lost.
    env->SetOperatingCharset("UTF-8");
    env.reset();
    EXPECT_EQ(server_->SendReplyPreMarshal(served.get(), 0, nullptr), TQ_S_OK);
    after = ThreadState();
  });
  EXPECT_EQ(during, (State{"de_DE", "ISO_8859-1:1987", 1}));
  EXPECT_EQ(after, (State{"fr_FR", "UTF-8", 0}));  // its own state again

  ASSERT_NO_FATAL_FAILURE(Carry(served.get(), reply.get()));
  // Differs from the expected reply in locale, charset and flag, so the check below can pass only
  // if ReceiveReply overwrites all three.
  TQSetNLSState(env_.get(), "ja_JP,ISO_8859-1:1987,0");
  ASSERT_EQ(client_->ReceiveReply(reply.get(), 0, nullptr), TQ_S_OK);
  EXPECT_EQ(Of(env_.get()), (State{"de_DE", "UTF-8", 1}));  // the server's state
}

TEST_F(InterceptorTest, ServingThreadWithoutEnvironmentKeepsAFreshOne) {
  TQSetNLSState(env_.get(), "de_DE,UTF-8,0");
  TQComPtr<FakeInterceptorRequest> served(new FakeInterceptorRequest());
  TQComPtr<TQNLSServiceCtx> ctx(new TQNLSServiceCtx(env_.get()));
  // Here the context is attached as an object and not as bytes, so the interceptor gets the state
  // without any unserializing.
  served->SetServiceCtx(TQEB_SERVICECTX_NLS, ctx->AsObject());
  // The request has its own hold on the context, which is still used on the serving thread below.
  ctx.reset();
  State before, during, after, afterFailure, afterNext;
  OnThread([&] {
    before = ThreadState();
    server_->ReceiveRequest(served.get(), 0, nullptr);
    during = ThreadState();
    server_->SendReplyPreMarshal(served.get(), 0, nullptr);
    // The thread doesn't go back to having no environment: it keeps the one made for the call, set
    // back to the fresh state.
    after = ThreadState();
    // A failed reply puts the state back too.
    server_->ReceiveRequest(served.get(), 0, nullptr);
    server_->ReplyFailure(served.get(), 0, nullptr);
    afterFailure = ThreadState();
    // A request whose reply step never ran is undone by the next request.
    server_->ReceiveRequest(served.get(), 0, nullptr);
    TQComPtr<FakeInterceptorRequest> none(new FakeInterceptorRequest());
    // This request has no context 200, so it applies nothing itself. The change from de_DE to the
    // fresh state can come only from undoing the request before it.
    server_->ReceiveRequest(none.get(), 0, nullptr);
    afterNext = ThreadState();
  });
  EXPECT_EQ(before.locale, "none");
  EXPECT_EQ(during, (State{"de_DE", "UTF-8", 0}));
  EXPECT_EQ(after, fresh_);
  EXPECT_EQ(afterFailure, fresh_);
  EXPECT_EQ(afterNext, fresh_);
}

TEST_F(InterceptorTest, SendingWithoutInternationalEmptiesTheContext) {
  ASSERT_EQ(TQSetThreadNLSEnvironment(env_.get()), TQ_S_OK);
  TQComPtr<FakeInterceptorRequest> request(new FakeInterceptorRequest());
  ASSERT_EQ(client_->SendRequestPreMarshal(request.get(), 0, nullptr), TQ_S_OK);
  EXPECT_TRUE(request->HasServiceCtx(TQEB_SERVICECTX_NLS));
  TQNLSSetInternational(0);
  // The same request is sent again, so the check below shows that an existing context is removed
  // and not merely that none is added.
  ASSERT_EQ(client_->SendRequestPreMarshal(request.get(), 0, nullptr), TQ_S_OK);
  EXPECT_FALSE(request->HasServiceCtx(TQEB_SERVICECTX_NLS));
  // Nothing arrived: a thread without an environment gets none.
  State seen;
  OnThread([&] {
    server_->ReceiveRequest(request.get(), 0, nullptr);
    seen = ThreadState();
    server_->SendReplyPreMarshal(request.get(), 0, nullptr);
  });
  EXPECT_EQ(seen.locale, "none");
  // An empty body applies nothing but gives the thread an environment.
  request->SetServiceCtxBytes(TQEB_SERVICECTX_NLS, std::string("\x01\x00\x00\x00\x00\x00", 6));
  OnThread([&] {
    server_->ReceiveRequest(request.get(), 0, nullptr);
    seen = ThreadState();
  });
  EXPECT_EQ(seen, fresh_);
  // A foreign or unreadable context 200 leaves the thread alone.
  request->SetServiceCtxBytes(TQEB_SERVICECTX_NLS, std::string("\x01\x00\x00\x00\x7f\x00", 6));
  // The body above claims 0x7f00 bytes, far over the limit, with none following. The distinctive
  // state set here would show any change.
  TQSetNLSState(env_.get(), "de_DE,UTF-8,0");
  EXPECT_EQ(client_->ReceiveReply(request.get(), 0, nullptr), TQ_S_OK);
  EXPECT_EQ(Of(env_.get()), (State{"de_DE", "UTF-8", 0}));
  // The module object is not a service context. As with the unreadable bytes, ReceiveReply still
  // answers TQ_S_OK, so a bad context doesn't fail the call.
  request->SetServiceCtx(TQEB_SERVICECTX_NLS, boot_.nls.get());
  EXPECT_EQ(client_->ReceiveReply(request.get(), 0, nullptr), TQ_S_OK);
  EXPECT_EQ(Of(env_.get()), (State{"de_DE", "UTF-8", 0}));
}

}  // namespace
