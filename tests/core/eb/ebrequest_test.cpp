// The fake interceptor request moves contexts between a calling-side and a
// serving-side request through their marshalled bytes.
#include <gtest/gtest.h>

#include "beanfakes.h"
#include "ebrequest.h"

namespace {

using tqtest::FakeInterceptorRequest;
using tqtest::FakePayload;

// Checks the request double that the container tests use in place of a real remote call. A context
// set as an object on one request is taken out as bytes, put into a second request and turned back
// into an object there by a factory, after which that object is kept. The second test covers plain
// settings, forced statuses and the call counter.
TEST(FakeInterceptorRequestTest, ContextTravelsAsBytesAndUnmarshalsOnce) {
  tqtest::EngineRecorder rec;
  TQComPtr<ITQObjectFactory> factory(tqtest::NewFakePayloadFactory(&rec));
  TQComPtr<FakeInterceptorRequest> client(new FakeInterceptorRequest);
  TQComPtr<FakeInterceptorRequest> server(new FakeInterceptorRequest);

  TQComPtr<FakePayload> ctx(new FakePayload);
  ctx->bytes = "caller";
  ASSERT_EQ(client->SetServiceCtx(3, ctx.get()), TQ_S_OK);
  std::string bytes;
  ASSERT_TRUE(client->ServiceCtxBytes(3, &bytes));
  // Four length bytes holding 6, then the six letters make 10. The explicit size is needed because
  // the text starts with NUL bytes.
  EXPECT_EQ(bytes, std::string("\0\0\0\6caller", 10));
  EXPECT_FALSE(client->ServiceCtxBytes(200, &bytes));

  server->SetServiceCtxBytes(3, bytes);
  EXPECT_TRUE(server->HasServiceCtx(3));
  TQComPtr<ITQObject> got;
  ASSERT_EQ(server->GetServiceCtx(3, factory.get(), got.put()), TQ_S_OK);
  ASSERT_TRUE(got);
  TQComPtr<ITQObject> again;
  // A null factory is enough here only because the first call has already built the object and the
  // request kept it.
  ASSERT_EQ(server->GetServiceCtx(3, nullptr, again.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), again.get());
  TQComPtr<ITQSerializable> ser;
  ASSERT_EQ(TQAs(got.get(), ser), TQ_S_OK);
  EXPECT_EQ(static_cast<FakePayload*>(ser.get())->bytes, "caller");

  // Unreadable bytes give the unserializer's failure and no object.
  server->SetServiceCtxBytes(200, std::string("\0\0\0\x7f", 4));
  TQComPtr<ITQObject> bad;
  // The length says 127 bytes, but none follow it.
  EXPECT_NE(server->GetServiceCtx(200, factory.get(), bad.put()), TQ_S_OK);
  EXPECT_FALSE(bad);

  // A null context empties the id.
  ASSERT_EQ(server->SetServiceCtx(3, nullptr), TQ_S_OK);
  EXPECT_FALSE(server->HasServiceCtx(3));
  TQComPtr<ITQObject> none;
  EXPECT_EQ(server->GetServiceCtx(3, factory.get(), none.put()), TQ_S_OK);
  EXPECT_FALSE(none);
}

TEST(FakeInterceptorRequestTest, SettingsReadBack) {
  TQComPtr<FakeInterceptorRequest> r(new FakeInterceptorRequest);
  r->SetRequestId(7);
  r->SetClosureId(11, 12);
  r->SetMethod("create");
  TQULONG a = 0, b = 0;
  ASSERT_EQ(r->GetClosureId(&a, &b), TQ_S_OK);
  EXPECT_EQ(a, 11u);
  EXPECT_EQ(b, 12u);
  char* m = nullptr;
  ASSERT_EQ(r->GetMethod(&m), TQ_S_OK);
  EXPECT_STREQ(m, "create");
  ASSERT_EQ(r->SetExceptionMode(30), TQ_S_OK);
  ASSERT_EQ(r->SetSystemExceptionId(7), TQ_S_OK);
  EXPECT_EQ(r->ExceptionMode(), 30u);
  EXPECT_EQ(r->SystemExceptionId(), 7u);
  r->SetClosureIdStatus(TQ_E_FAIL);
  EXPECT_EQ(r->GetClosureId(&a, &b), TQ_E_FAIL);
  // The call that is forced to fail counts as well: one success above and one failure.
  EXPECT_EQ(r->Calls("GetClosureId"), 2);
  EXPECT_EQ(r->GetFlags(nullptr), TQ_E_INVALIDARG);
}

}  // namespace
