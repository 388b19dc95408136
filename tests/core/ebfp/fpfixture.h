// A remote-invocation module over a fake context holding the NLS stand-in,
// a capturing event log, the container's store manager and a small stub
// manager that reads references and records the requests it is asked to
// send.  Also a text object that serializes itself, with its factory, to
// stand for service contexts and payloads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fakes.h"
#include "fpmodule.h"
#include "fpmsg.h"
#include "storemgr.h"
#include "tqbuffer.h"
#include "tqstream.h"

namespace fptest {

inline const GUID kBean{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
constexpr TQULONG kThisHost = 0x7f000001;
constexpr TQULONG kThisPort = 10818;

// A serializable text: its body is the text as a packed string.  An
// unserialize of a text "fail" fails after reading it.
class TextObj : public TQObjectImpl<TQQI_STANDARD, ITQSerializable> {
 public:
  explicit TextObj(std::string text = {}) : text_(std::move(text)) {}
  TQSTATUS Serialize(ITQOutputStream* os) override { return os->WriteString(text_.c_str()); }
  TQSTATUS Unserialize(ITQInputStream* is) override {
    char* t = nullptr;
    TQSTATUS st = is->ReadString(&t);
    if (st != TQ_S_OK) return st;
    text_ = t;
    delete[] t;
    return text_ == "fail" ? TQ_E_FAIL : TQ_S_OK;
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Makes empty TextObj objects and counts them.
class TextFactory : public TQObjectImpl<TQQI_STANDARD, ITQObjectFactory> {
 public:
  TQSTATUS CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (outer != nullptr) return TQ_E_NOAGGREGATION;
    ++made;
    TQComPtr<TextObj> t(new TextObj);
    return t->QueryInterface(iid, out);
  }
  TQSTATUS LockServer(char) override { return TQ_S_OK; }
  std::atomic<int> made{0};
};

// The text of an object made by TextFactory ("" for anything else).
inline std::string TextOf(ITQObject* obj) {
  TQComPtr<ITQSerializable> s;
  if (obj == nullptr || TQAs(obj, s) != TQ_S_OK) return {};
  std::string t;
  if (auto* own = dynamic_cast<TextObj*>(s.get())) t = own->Text();
  return t;
}

// Reads references as the stub manager does; records sends.
class ReadingStubMgr : public TQObjectImpl<TQQI_STANDARD, ITQFPStubMgr> {
 public:
  explicit ReadingStubMgr(TQFPModule* module) : module_(module) {}
  TQSTATUS UnmarshalRef(ITQInputStream* is, ITQFPObjectRef** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    TQComPtr<TQFPObjectRef> ref(new TQFPObjectRef(module_));
    TQSTATUS st = is->ReadObject(ref->AsObject());
    if (st != TQ_S_OK) return st;
    *out = ref.detach();
    return TQ_S_OK;
  }
  TQSTATUS RefToString(ITQFPObjectRef*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS StringToRef(const char*, ITQFPObjectRef**) override { return TQ_E_FAIL; }
  TQSTATUS CreateRef(ITQEBObjectId*, ITQFPObjectRef**) override { return TQ_E_FAIL; }
  TQSTATUS SendReq(ITQFPRequest* req, ITQFPReply** out) override {
    sent.push_back(req);
    return TQFPCreateReply(module_, req, out);
  }
  TQSTATUS SendSerializedReq(ITQFPRequest*, ITQFPReply**) override { return TQ_E_FAIL; }
  TQSTATUS SendRemoteReq(ITQFPRequest*, ITQFPReply**) override { return TQ_E_FAIL; }
  TQSTATUS SetHomeGuid(const char*) override { return TQ_E_FAIL; }
  TQSTATUS ClearHomeGuid(const char*) override { return TQ_E_FAIL; }

  std::vector<ITQFPRequest*> sent;  // borrowed, for identity checks only

 private:
  TQFPModule* module_;  // borrowed: the context holds this object, the module outlives it
};

class FPEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    TQSetEngineValues(1, kThisHost, kThisPort, 1, kThisHost, kThisPort);
    ctx_.reset(new tqtest::FakeContext);
    nls_.reset(new tqtest::FakeNLS);
    nls_->Init(ctx_->AsObject());
    log_.reset(new tqtest::CaptureLog);
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    module_.reset(new TQFPModule);
    ASSERT_EQ(module_->InitBase(ctx_->AsObject()), TQ_S_OK);
    store_.reset(new TQEBStoreMgr(nullptr));
    ctx_->SetObject("IID_ITQEBStoreMgr", 0, 0, 0, store_->AsObject(), nullptr, nullptr, 0);
    stub_.reset(new ReadingStubMgr(module_.get()));
    ctx_->SetObject("IID_ITQFPStubMgr", 0, 0, 0, stub_->AsObject(), nullptr, nullptr, 0);
    factory_.reset(new TextFactory);
  }

  void TearDown() override {
    factory_.reset();
    ctx_->Clear();
    stub_.reset();
    store_.reset();
    module_.reset();
    log_.reset();
    nls_->Uninit(nullptr);
    nls_.reset();
    ctx_.reset();
    TQSetEngineValues(0, 0, 0, 0, 0, 0);
  }

  // A session bean id; flags1 bit 0 makes it stateless.
  TQComPtr<ITQEBObjectId> BeanId(TQULONG flags1 = 0, const GUID& g = kBean) {
    unsigned char key[3] = {'k', 'e', 'y'};
    TQComPtr<ITQEBObjectId> id;
    EXPECT_EQ(store_->CreateNamedId(g, 1, flags1, 0, key, 3, 0, id.put()), TQ_S_OK);
    return id;
  }

  // A reference to a bean at this engine, and a request to it.
  TQComPtr<TQFPObjectRef> Ref(TQULONG flags1 = 0, TQULONG host = kThisHost, TQULONG port = kThisPort) {
    return TQComPtr<TQFPObjectRef>(new TQFPObjectRef(module_.get(), BeanId(flags1).get(), host, port, 1));
  }
  TQComPtr<ITQFPRequest> Request(const char* method = "doIt") {
    TQComPtr<ITQFPRequest> req;
    EXPECT_EQ(Ref()->CreateRequest(method, req.put()), TQ_S_OK);
    return req;
  }

  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<tqtest::CaptureLog> log_;
  TQComPtr<TQFPModule> module_;
  TQComPtr<TQEBStoreMgr> store_;
  TQComPtr<ReadingStubMgr> stub_;
  TQComPtr<TextFactory> factory_;
};

// Bytes of an output stream or buffer.
inline std::vector<unsigned char> BytesOf(ITQBuffer* buf) {
  std::vector<unsigned char> v;
  if (buf != nullptr && buf->GetAddress() != nullptr)
    v.assign(buf->GetAddress(), buf->GetAddress() + buf->GetSize());
  return v;
}

// What `write` puts on a new packed output stream.
template <class F>
std::vector<unsigned char> Written(F write) {
  TQComPtr<ITQOutputStream> os;
  EXPECT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, os.put()), TQ_S_OK);
  EXPECT_EQ(write(os.get()), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  std::vector<unsigned char> v;
  if (os->ToBuffer(buf.put()) == TQ_S_OK) v = BytesOf(buf.get());
  return v;
}

// Runs `read` on a packed input stream over `bytes`; its status.
template <class F>
TQSTATUS ReadFrom(const std::vector<unsigned char>& bytes, F read) {
  TQComPtr<ITQInputStream> is;
  EXPECT_EQ(TQCreateInputStream(TQSTREAM_PACKED, bytes.data(), TQULONG(bytes.size()), is.put()), TQ_S_OK);
  return read(is.get());
}

inline TQComPtr<ITQBuffer> BufferOf(const std::vector<unsigned char>& bytes) {
  TQComPtr<ITQBuffer> b(TQCreateBuffer());
  b->Alloc(TQULONG(bytes.size()));
  if (!bytes.empty()) b->SetData(const_cast<unsigned char*>(bytes.data()), TQULONG(bytes.size()));
  return b;
}

}  // namespace fptest
