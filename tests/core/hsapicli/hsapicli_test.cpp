// The web connector's objects on their own: the module's send worker and
// its end, and the error page a request sends without a reply stream, over
// a fake connection that records what is written.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hsapicli/hsapicli.h"
#include "fakes.h"
#include "testsupport.h"
#include "tqcore.h"

namespace {

using namespace std::chrono_literals;
using tqhsapi::TQHSAPICli;
using tqhsapi::TQHSAPICliModule;
using tqhsapi::TQHSAPICliProt;

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

template <class F>
bool WaitFor(F done) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Records the frames written on it; makes no streams.
class FakeConn : public TQObjectImpl<TQQI_ALT, ITQConn> {
 public:
  struct Frame {
    TQULONG flags, word1, word2;
    std::string body;
  };
  TQSTATUS Close() override { return TQ_S_OK; }
  TQSTATUS Send(TQULONG flags, TQULONG word1, TQULONG word2, unsigned char* body, TQULONG length,
                TQULONG) override {
    std::lock_guard<std::mutex> g(mu);
    frames.push_back({flags, word1, word2, std::string(reinterpret_cast<char*>(body), length)});
    return TQ_S_OK;
  }
  TQSTATUS SendBuffer(TQULONG, TQULONG, TQULONG, ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SendBufferRequest(TQULONG, ITQBuffer*, ITQEvent**) override { return TQ_E_FAIL; }
  TQSTATUS SendBufferRequestCallback(TQULONG, ITQBuffer*, ITQConnCallback*, std::uintptr_t) override {
    return TQ_E_FAIL;
  }
  TQSTATUS GetNextBuffer(ITQEvent*, TQULONG, ITQBuffer**, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS RecvBuffer(TQULONG*, TQULONG*, TQULONG*, ITQBuffer**) override { return TQ_E_FAIL; }
  TQSTATUS CreateStream(TQULONG, std::uintptr_t, ITQStream** s) override {
    *s = nullptr;
    return TQ_E_CONN_CLOSED;
  }
  TQSTATUS SendBufferWithEvent(TQULONG, TQULONG, TQULONG, TQULONG, ITQBuffer*, ITQEvent**) override {
    return TQ_E_FAIL;
  }
  TQSTATUS ConnBreakDetection(char) override { return TQ_S_OK; }

  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> g(mu);
    return frames;
  }
  std::mutex mu;
  std::vector<Frame> frames;
};

class HSAPICli : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(new tqtest::FakeContext);
    nls_.reset(new tqtest::FakeNLS);
    nls_->Init(ctx_->AsObject());
    baseline_ = ThreadCount();
  }
  void TearDown() override {
    for (auto& m : mods_) m->Uninit(ctx_->AsObject());
    ctx_->Clear();
    mods_.clear();
    nls_->Uninit(nullptr);
    nls_.reset();
    ctx_.reset();
  }
  void LoadThreadsAndEvents() {
    for (auto [name, clsid] : {std::pair{"threadmod", &CLSID_TQModuleThread_Basic},
                               std::pair{"eventmod", &CLSID_TQModuleEvent_Basic}}) {
      void* lib = dlopen(tqtest::LibPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(lib, nullptr) << dlerror();
      TQComPtr<IClassFactory> cf;
      ASSERT_EQ(TQLibraryCreateClassFactory(lib, *clsid, cf.put()), TQ_S_OK);
      TQComPtr<ITQModule> m;
      ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, m.put_void()), TQ_S_OK);
      cf.reset();
      ASSERT_EQ(m->Init(ctx_->AsObject()), TQ_S_OK);
      mods_.push_back(std::move(m));
    }
  }
  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<tqtest::FakeNLS> nls_;
  std::vector<TQComPtr<ITQModule>> mods_;
  int baseline_ = 0;
};

TEST_F(HSAPICli, ModuleEndsWhileItsWorkerWaits) {
  LoadThreadsAndEvents();
  const int before = ThreadCount();
  TQComPtr<TQHSAPICliModule> module(new TQHSAPICliModule);
  ASSERT_EQ(module->Init(ctx_->AsObject()), TQ_S_OK);
  ASSERT_NE(module->Queue(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before + 1; }));  // the worker
  // The context holds the module; once it lets go, the last release closes
  // the queue and waits for the worker to leave it.
  ctx_->Clear();
  module.reset();
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; }));
}

TEST_F(HSAPICli, ErrorPagesWithoutStreamOrQueue) {
  // No event manager: no send queue, errors are written at once.
  TQComPtr<TQHSAPICliModule> module(new TQHSAPICliModule);
  ASSERT_EQ(module->Init(ctx_->AsObject()), TQ_S_OK);
  EXPECT_EQ(module->Queue(), nullptr);
  EXPECT_EQ(module->Nesting(), 1u);
  TQComPtr<ITQObject> protObj;
  ASSERT_EQ(module->CreateProt(protObj.put()), TQ_S_OK);
  EXPECT_EQ(module->CreateProt(nullptr), TQ_E_POINTER);
  auto* prot = static_cast<TQHSAPICliProt*>(static_cast<ITQProt*>(protObj.get()));
  ITQObject* rm = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(prot->GetRM(&rm), TQ_S_OK);  // none held: null with status 0
  EXPECT_EQ(rm, nullptr);
  EXPECT_EQ(prot->GetRM(nullptr), TQ_E_POINTER);
  TQComPtr<FakeConn> conn(new FakeConn);

  // Without a request manager the request fails with the page of 0x80100013,
  // a closing reply under the request's word 2, with its zero byte.
  TQComPtr<TQHSAPICli> request(new TQHSAPICli(prot, module.get()));
  TQComPtr<ITQBuffer> body(TQCreateBuffer());
  EXPECT_EQ(request->Execute(conn.get(), 0xBABE, 0x03000001, 77, body.get()), TQ_E_NOCLASS);
  // A page longer than 399 characters is cut to 399 and its zero byte.
  EXPECT_EQ(request->SendConnErr(std::string(2000, 'e').c_str()), TQ_S_OK);
  request.reset();
  std::vector<FakeConn::Frame> frames = conn->Frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.flags, 0xBEEFu);
    EXPECT_EQ(f.word1, 0u);
    EXPECT_EQ(f.word2, 77u);
    ASSERT_FALSE(f.body.empty());
    EXPECT_EQ(f.body.back(), '\0');
  }
  EXPECT_NE(frames[0].body.find("could not be served"), std::string::npos) << frames[0].body;
  EXPECT_EQ(frames[1].body.size(), 400u);

  // Class 3 with another subtype and other classes make no request.
  EXPECT_EQ(prot->OnRecvBuffer(conn.get(), 0xBABE, 0x03000002, 5, body.get(), 0), TQ_S_OK);
  EXPECT_EQ(prot->OnRecvBuffer(conn.get(), 0xBABE, 0x07000001, 5, body.get(), 0), TQ_S_OK);
  EXPECT_EQ(conn->Frames().size(), 2u);
  body.reset();
  conn.reset();
  protObj.reset();
  ctx_->Clear();
}

// Records what reaches it through the stream interface.  Like the
// connection's reply stream, it refuses every piece after the final one or
// after its close with 0x80240011.
class RecordingStream : public TQObjectImpl<TQQI_ALT, ITQStream> {
 public:
  TQSTATUS Send(TQULONG kind, const char* data, TQULONG length) override {
    if (ended) return TQ_E_NOCLASS;
    if (TQStreamIsFinal(kind)) ended = true;
    sends.push_back({kind, std::string(data, length)});
    return TQ_S_OK;
  }
  TQSTATUS SendBuffer(TQULONG kind, ITQBuffer* buffer) override {
    return Send(kind, reinterpret_cast<const char*>(buffer->GetAddress()), buffer->GetSize());
  }
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS Close() override {
    ++closes;
    ended = true;
    return TQ_S_OK;
  }
  bool ended = false;
  TQSTATUS GetBuffer(TQULONG*, ITQBuffer**) override { return TQ_E_FAIL; }
  TQSTATUS GetAttributes(TQULONG, TQULONG* value) override {
    *value = attributes;
    return TQ_S_OK;
  }
  TQSTATUS SetAttributes(TQULONG, TQULONG* value) override {
    attributes = *value;
    return TQ_S_OK;
  }
  std::vector<std::pair<TQULONG, std::string>> sends;
  int closes = 0;
  TQULONG attributes = 0x10;
};

// The reply stream tells the thread that ends the request with its result,
// and only that thread while it does, that what it holds leaves with the
// result; the mark never reaches the connection's stream.  Flush still
// sends what is held, on every thread.
TEST(ReplyStream, EndsWithResultOnlyOnTheEndingThread) {
  TQComPtr<RecordingStream> down(new RecordingStream);
  TQComPtr<tqhsapi::TQReplyStream> reply(new tqhsapi::TQReplyStream(down.get(), 4096, 8192));
  auto marked = [&] { return TQStreamEndsWithResult(reply.get()); };
  EXPECT_FALSE(marked());
  reply->SetEndingThread(std::this_thread::get_id());
  EXPECT_TRUE(marked());
  bool elsewhere = true;
  std::thread([&] { elsewhere = marked(); }).join();
  EXPECT_FALSE(elsewhere);
  TQULONG attributes = 0;
  ASSERT_EQ(reply->GetAttributes(0, &attributes), TQ_S_OK);
  EXPECT_EQ(attributes, 0x10u | TQSTREAM_ENDS_WITH_RESULT);
  // Written back (as a caller switching enciphering does), the mark stays here.
  attributes |= 0x20;
  ASSERT_EQ(reply->SetAttributes(0, &attributes), TQ_S_OK);
  EXPECT_EQ(down->attributes, 0x30u);
  EXPECT_TRUE(marked());

  ASSERT_EQ(reply->Send(0, "head ", 5), TQ_S_OK);
  ASSERT_EQ(reply->Flush(), TQ_S_OK);
  ASSERT_EQ(reply->Send(0, "page", 4), TQ_S_OK);
  EXPECT_EQ(down->sends.size(), 1u);
  ASSERT_EQ(reply->Close(), TQ_S_OK);
  const std::vector<std::pair<TQULONG, std::string>> want = {{0, "head "}, {TQSTREAM_FINAL_CLOSE, "page"}};
  EXPECT_EQ(down->sends, want);

  reply->SetEndingThread(std::thread::id());
  EXPECT_FALSE(marked());
}

// A piece written after the reply ended (its final piece went, or it was
// closed, with bytes held or without) is refused at once with the status
// of the connection's stream, and nothing of it is held or sent.
TEST(ReplyStream, APieceAfterTheEndIsRefused) {
  struct Case {
    const char* what;
    std::function<void(ITQStream*)> end;
    std::vector<std::pair<TQULONG, std::string>> sent;
  };
  const Case cases[] = {
      {"final piece",
       [](ITQStream* s) { s->Send(TQSTREAM_FINAL_CLOSE, "end", 3); },
       {{TQSTREAM_FINAL_CLOSE, "end"}}},
      {"final piece after held bytes",
       [](ITQStream* s) {
         s->Send(0, "page", 4);
         s->Send(TQSTREAM_FINAL, "end", 3);
       },
       {{TQSTREAM_FINAL, "pageend"}}},
      {"close with held bytes",
       [](ITQStream* s) {
         s->Send(0, "page", 4);
         s->Close();
       },
       {{TQSTREAM_FINAL_CLOSE, "page"}}},
      {"close with nothing held", [](ITQStream* s) { s->Close(); }, {}},
  };
  for (const Case& c : cases) {
    for (bool asBuffer : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (asBuffer ? ", as a buffer" : ""));
      TQComPtr<RecordingStream> down(new RecordingStream);
      TQComPtr<tqhsapi::TQReplyStream> reply(new tqhsapi::TQReplyStream(down.get(), 4096, 8192));
      c.end(reply.get());
      TQComPtr<ITQBuffer> late(TQCreateBufferFromString("late"));
      for (TQULONG kind : {TQULONG(0), TQULONG(TQSTREAM_FINAL)}) {
        EXPECT_EQ(asBuffer ? reply->SendBuffer(kind, late.get()) : reply->Send(kind, "late", 4), TQ_E_NOCLASS);
      }
      EXPECT_EQ(reply->Flush(), TQ_S_OK);
      reply.reset();
      EXPECT_EQ(down->sends, c.sent);
    }
  }
}

}  // namespace
