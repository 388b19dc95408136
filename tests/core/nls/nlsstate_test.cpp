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

struct State {
  std::string locale, charset;
  char flag;
  bool operator==(const State& o) const { return locale == o.locale && charset == o.charset && flag == o.flag; }
};
std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << s.locale << "," << s.charset << "," << int(s.flag);
}

State Of(ITQNLSEnvironment* env) {
  char l[128] = {}, c[128] = {};
  env->GetOperatingLocale(l, sizeof l);
  env->GetOperatingCharset(c, sizeof c);
  return {l, c, env->GetOperatingCharsetOverridableFlag()};
}

// The calling thread's environment state ("none" without one).
State ThreadState() {
  ITQNLSEnvironment* env = TQGetThreadNLSEnvironment();
  if (env == nullptr) return {"none", "", 0};
  State s = Of(env);
  env->Release();
  return s;
}

class NLSStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(boot_.Boot());
    ASSERT_EQ(boot_.nls->CreateNLSEnvironment(&env_), TQ_S_OK);
    fresh_ = Of(env_);
  }
  void TearDown() override {
    if (env_ != nullptr) env_->Release();
  }
  tqtest::NLSBoot boot_;
  ITQNLSEnvironment* env_ = nullptr;
  State fresh_;
};

TEST_F(NLSStateTest, StateTextRoundTrip) {
  EXPECT_EQ(fresh_.locale, "en_US");
  char* text = TQGetNLSState(env_);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "en_US," + fresh_.charset + ",1");
  delete[] text;
  EXPECT_EQ(TQGetNLSState(nullptr), nullptr);
  TQSetNLSState(env_, "fr_FR,UTF-8,0");
  EXPECT_EQ(Of(env_), (State{"fr_FR", "UTF-8", 0}));
  text = TQGetNLSState(env_);
  EXPECT_STREQ(text, "fr_FR,UTF-8,0");
  delete[] text;
}

TEST_F(NLSStateTest, StateTextEdgeCases) {
  const std::string longCharset(270, 'A');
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
    ASSERT_EQ(env_->ResetNLSEnvironment(), TQ_S_OK);
    ASSERT_EQ(Of(env_), fresh_);
    TQSetNLSState(env_, c.state.c_str());
    EXPECT_EQ(Of(env_), c.expected) << c.state.substr(0, 40);
  }
  TQSetNLSState(env_, nullptr);
  TQSetNLSState(nullptr, "de_DE,UTF-8,0");
}

std::string Body(ITQNLSServiceCtx* ctx) {
  ITQOutputStream* os = nullptr;
  EXPECT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, &os), TQ_S_OK);
  EXPECT_EQ(ctx->Serialize(os), TQ_S_OK);
  ITQBuffer* buf = nullptr;
  EXPECT_EQ(os->ToBuffer(&buf), TQ_S_OK);
  std::string out(reinterpret_cast<const char*>(buf->GetAddress()), buf->GetSize());
  buf->Release();
  os->Release();
  return out;
}

TQSTATUS Read(TQNLSServiceCtx* ctx, const std::string& body) {
  ITQInputStream* is = nullptr;
  EXPECT_EQ(TQCreateInputStream(TQSTREAM_PACKED, reinterpret_cast<const unsigned char*>(body.data()),
                                static_cast<TQULONG>(body.size()), &is),
            TQ_S_OK);
  TQSTATUS st = ctx->Unserialize(is);
  is->Release();
  return st;
}

TEST_F(NLSStateTest, ServiceContextBodyByteForByte) {
  TQSetNLSState(env_, "de_DE,UTF-8,1");
  auto* ctx = new TQNLSServiceCtx(env_);
  const std::string golden = std::string("\x01\x00\x00\x00\x00\x0d", 6) + "de_DE,UTF-8,1";
  EXPECT_EQ(Body(ctx), golden);
  auto* empty = new TQNLSServiceCtx(static_cast<ITQModuleNLS*>(nullptr));
  EXPECT_EQ(empty->GetNLSState(), nullptr);
  EXPECT_EQ(Body(empty), std::string("\x01\x00\x00\x00\x00\x00", 6));

  auto* in = new TQNLSServiceCtx(static_cast<ITQModuleNLS*>(nullptr));
  EXPECT_EQ(Read(in, golden), TQ_S_OK);
  EXPECT_STREQ(in->GetNLSState(), "de_DE,UTF-8,1");
  // A length of 0 keeps what the object holds.
  EXPECT_EQ(Read(in, std::string("\x01\x00\x00\x00\x00\x00", 6)), TQ_S_OK);
  EXPECT_STREQ(in->GetNLSState(), "de_DE,UTF-8,1");
  // Lengths above the bytes left, above 1024 or negative are refused before
  // anything is allocated; the state stays.
  const std::string refused[] = {
      std::string("\x01\x00\x00\x00\x00\x20", 6) + "short",
      std::string("\x01\x00\x00\x00\x04\x01", 6) + std::string(1025, 'a'),
      std::string("\x01\x00\xff\xff\xff\xff", 6) + "abc",
  };
  for (const std::string& body : refused) {
    EXPECT_EQ(Read(in, body), TQ_E_FAIL);
    EXPECT_STREQ(in->GetNLSState(), "de_DE,UTF-8,1");
  }
  // A truncated header gives the stream's status.
  EXPECT_NE(Read(in, std::string("\x01\x00\x00", 3)), TQ_S_OK);
  EXPECT_STREQ(in->GetNLSState(), "de_DE,UTF-8,1");
  // The longest accepted state.
  EXPECT_EQ(Read(in, std::string("\x01\x00\x00\x00\x04\x00", 6) + std::string(1024, 'b')), TQ_S_OK);
  EXPECT_EQ(std::string(in->GetNLSState()), std::string(1024, 'b'));

  void* p = nullptr;
  EXPECT_EQ(ctx->QueryInterface(IID_ITQSerializable, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(ctx->QueryInterface(IID_ITQEventLog, &p), TQ_E_NOIFACE_ALT);
  ASSERT_EQ(ctx->QueryInterface(IID_ITQSerializable, &p), TQ_S_OK);
  static_cast<ITQSerializable*>(p)->Release();
  in->Release();
  empty->Release();
  ctx->Release();
}

TEST_F(NLSStateTest, ServiceContextFactory) {
  auto* cf = new TQCFNLSServiceCtx(boot_.nls);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQObject, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(cf->CreateInstance(boot_.nls, IID_ITQObject, &p), TQ_E_NOAGGREGATION);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQEventLog, &p), TQ_E_OUTOFMEMORY);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQNLSServiceCtx, &p), TQ_S_OK);
  EXPECT_EQ(static_cast<ITQNLSServiceCtx*>(p)->GetNLSState(), nullptr);
  static_cast<ITQNLSServiceCtx*>(p)->Release();
  EXPECT_EQ(cf->QueryInterface(IID_IClassFactory, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(cf->QueryInterface(IID_ITQEventLog, &p), TQ_E_NOINTERFACE);
  ASSERT_EQ(cf->QueryInterface(IID_IClassFactory, &p), TQ_S_OK);
  static_cast<IClassFactory*>(p)->Release();
  EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
  cf->Release();
}

class InterceptorTest : public NLSStateTest {
 protected:
  void SetUp() override {
    NLSStateTest::SetUp();
    xptr_ = new TQEBNLSInterceptor(boot_.nls);
    ASSERT_EQ(xptr_->QueryInterface(IID_ITQEBClientInterceptor, reinterpret_cast<void**>(&client_)), TQ_S_OK);
    ASSERT_EQ(xptr_->QueryInterface(IID_ITQEBServerInterceptor, reinterpret_cast<void**>(&server_)), TQ_S_OK);
    TQNLSSetInternational(1);
  }
  void TearDown() override {
    if (client_ != nullptr) client_->Release();
    if (server_ != nullptr) server_->Release();
    if (xptr_ != nullptr) xptr_->Release();
    NLSStateTest::TearDown();
  }
  // Runs fn on a new thread (which starts without an environment).
  template <class F>
  void OnThread(F fn) {
    std::thread t(fn);
    t.join();
  }
  // Moves context 200 as bytes from one request to another.
  static void Carry(FakeInterceptorRequest* from, FakeInterceptorRequest* to) {
    std::string bytes;
    ASSERT_TRUE(from->ServiceCtxBytes(TQEB_SERVICECTX_NLS, &bytes));
    to->SetServiceCtxBytes(TQEB_SERVICECTX_NLS, bytes);
  }

  TQEBNLSInterceptor* xptr_ = nullptr;
  ITQEBClientInterceptor* client_ = nullptr;
  ITQEBServerInterceptor* server_ = nullptr;
};

TEST_F(InterceptorTest, Faces) {
  void* p = nullptr;
  EXPECT_EQ(xptr_->QueryInterface(IID_ITQObject, nullptr), TQ_E_POINTER);
  EXPECT_EQ(xptr_->QueryInterface(IID_ITQEventLog, &p), TQ_E_NOINTERFACE);
  ASSERT_EQ(xptr_->QueryInterface(IID_ITQObject, &p), TQ_S_OK);
  EXPECT_EQ(p, static_cast<void*>(client_));
  static_cast<ITQObject*>(p)->Release();
  auto* req = new FakeInterceptorRequest();
  EXPECT_EQ(client_->SendRequestPostMarshal(req, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(client_->RequestFailure(req, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(server_->SendReplyPostMarshal(req, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(req->Calls("SetServiceCtx") + req->Calls("GetServiceCtx"), 0);
  req->Release();
}

TEST_F(InterceptorTest, RoundTripRestoresTheServingThread) {
  // The caller: de_DE.
  ASSERT_EQ(TQSetThreadNLSEnvironment(env_), TQ_S_OK);
  TQSetNLSState(env_, "de_DE,ISO_8859-1:1987,1");
  auto* request = new FakeInterceptorRequest();
  auto* served = new FakeInterceptorRequest();
  auto* reply = new FakeInterceptorRequest();
  ASSERT_EQ(client_->SendRequestPreMarshal(request, 0, nullptr), TQ_S_OK);
  ASSERT_NO_FATAL_FAILURE(Carry(request, served));

  State during, after;
  OnThread([&] {
    // A pooled serving thread with its own environment.
    ITQNLSEnvironment* own = nullptr;
    ASSERT_EQ(boot_.nls->CreateNLSEnvironment(&own), TQ_S_OK);
    ASSERT_EQ(TQSetThreadNLSEnvironment(own), TQ_S_OK);
    TQSetNLSState(own, "fr_FR,UTF-8,0");
    own->Release();
    EXPECT_EQ(server_->ReceiveRequest(served, 0, nullptr), TQ_S_OK);
    during = ThreadState();
    // The bean switches the charset while it serves the call.
    ITQNLSEnvironment* env = TQGetThreadNLSEnvironment();
    env->SetOperatingCharset("UTF-8");
    env->Release();
    EXPECT_EQ(server_->SendReplyPreMarshal(served, 0, nullptr), TQ_S_OK);
    after = ThreadState();
  });
  EXPECT_EQ(during, (State{"de_DE", "ISO_8859-1:1987", 1}));
  EXPECT_EQ(after, (State{"fr_FR", "UTF-8", 0}));  // its own state again

  ASSERT_NO_FATAL_FAILURE(Carry(served, reply));
  TQSetNLSState(env_, "ja_JP,ISO_8859-1:1987,0");
  ASSERT_EQ(client_->ReceiveReply(reply, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(Of(env_), (State{"de_DE", "UTF-8", 1}));  // the server's state
  request->Release();
  served->Release();
  reply->Release();
}

TEST_F(InterceptorTest, ServingThreadWithoutEnvironmentKeepsAFreshOne) {
  TQSetNLSState(env_, "de_DE,UTF-8,0");
  auto* served = new FakeInterceptorRequest();
  auto* ctx = new TQNLSServiceCtx(env_);
  served->SetServiceCtx(TQEB_SERVICECTX_NLS, ctx->AsObject());
  ctx->Release();
  State before, during, after, afterFailure, afterNext;
  OnThread([&] {
    before = ThreadState();
    server_->ReceiveRequest(served, 0, nullptr);
    during = ThreadState();
    server_->SendReplyPreMarshal(served, 0, nullptr);
    after = ThreadState();
    // A failed reply puts the state back too.
    server_->ReceiveRequest(served, 0, nullptr);
    server_->ReplyFailure(served, 0, nullptr);
    afterFailure = ThreadState();
    // A request whose reply step never ran is undone by the next request.
    server_->ReceiveRequest(served, 0, nullptr);
    auto* none = new FakeInterceptorRequest();
    server_->ReceiveRequest(none, 0, nullptr);
    afterNext = ThreadState();
    none->Release();
  });
  EXPECT_EQ(before.locale, "none");
  EXPECT_EQ(during, (State{"de_DE", "UTF-8", 0}));
  EXPECT_EQ(after, fresh_);
  EXPECT_EQ(afterFailure, fresh_);
  EXPECT_EQ(afterNext, fresh_);
  served->Release();
}

TEST_F(InterceptorTest, SendingWithoutInternationalEmptiesTheContext) {
  ASSERT_EQ(TQSetThreadNLSEnvironment(env_), TQ_S_OK);
  auto* request = new FakeInterceptorRequest();
  ASSERT_EQ(client_->SendRequestPreMarshal(request, 0, nullptr), TQ_S_OK);
  EXPECT_TRUE(request->HasServiceCtx(TQEB_SERVICECTX_NLS));
  TQNLSSetInternational(0);
  ASSERT_EQ(client_->SendRequestPreMarshal(request, 0, nullptr), TQ_S_OK);
  EXPECT_FALSE(request->HasServiceCtx(TQEB_SERVICECTX_NLS));
  // Nothing arrived: a thread without an environment gets none.
  State seen;
  OnThread([&] {
    server_->ReceiveRequest(request, 0, nullptr);
    seen = ThreadState();
    server_->SendReplyPreMarshal(request, 0, nullptr);
  });
  EXPECT_EQ(seen.locale, "none");
  // An empty body applies nothing but gives the thread an environment.
  request->SetServiceCtxBytes(TQEB_SERVICECTX_NLS, std::string("\x01\x00\x00\x00\x00\x00", 6));
  OnThread([&] {
    server_->ReceiveRequest(request, 0, nullptr);
    seen = ThreadState();
  });
  EXPECT_EQ(seen, fresh_);
  // A foreign or unreadable context 200 leaves the thread alone.
  request->SetServiceCtxBytes(TQEB_SERVICECTX_NLS, std::string("\x01\x00\x00\x00\x7f\x00", 6));
  TQSetNLSState(env_, "de_DE,UTF-8,0");
  EXPECT_EQ(client_->ReceiveReply(request, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(Of(env_), (State{"de_DE", "UTF-8", 0}));
  request->SetServiceCtx(TQEB_SERVICECTX_NLS, boot_.nls);
  EXPECT_EQ(client_->ReceiveReply(request, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(Of(env_), (State{"de_DE", "UTF-8", 0}));
  request->Release();
}

}  // namespace
