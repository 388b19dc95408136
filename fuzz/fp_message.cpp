// Bean call requests and replies arrive from other engines as the bytes of
// "EnterpriseBeanMsg".  The first byte picks a request (even) or a reply
// (odd); the rest is the serialized message.  What reads is unmarshalled
// (target, contexts, payload), written again, and must then read and write
// back to the same bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/eb/storemgr.h"
#include "core/ebfp/fpmodule.h"
#include "core/ebfp/fpmsg.h"
#include "fakes.h"
#include "tqbuffer.h"
#include "tqstream.h"

namespace {

class TextObj : public TQObjectImpl<TQQI_STANDARD, ITQSerializable> {
 public:
  TQSTATUS Serialize(ITQOutputStream* os) override { return os->WriteString(text_.c_str()); }
  TQSTATUS Unserialize(ITQInputStream* is) override {
    char* t = nullptr;
    TQSTATUS st = is->ReadString(&t);
    if (st == TQ_S_OK) text_ = t;
    delete[] t;
    return st;
  }

 private:
  std::string text_;
};

class TextFactory : public TQObjectImpl<TQQI_STANDARD, ITQObjectFactory> {
 public:
  TQSTATUS CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    TQComPtr<TextObj> t(new TextObj);
    return t->QueryInterface(iid, out);
  }
  TQSTATUS LockServer(char) override { return TQ_S_OK; }
};

class ReadingStubMgr : public TQObjectImpl<TQQI_STANDARD, ITQFPStubMgr> {
 public:
  explicit ReadingStubMgr(TQFPModule* module) : module_(module) {}
  TQSTATUS UnmarshalRef(ITQInputStream* is, ITQFPObjectRef** out) override {
    *out = nullptr;
    TQComPtr<TQFPObjectRef> ref(new TQFPObjectRef(module_));
    TQSTATUS st = is->ReadObject(ref->AsObject());
    if (st != TQ_S_OK) return st;
    *out = ref.detach();  // the caller's reference
    return TQ_S_OK;
  }
  TQSTATUS RefToString(ITQFPObjectRef*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS StringToRef(const char*, ITQFPObjectRef**) override { return TQ_E_FAIL; }
  TQSTATUS CreateRef(ITQEBObjectId*, ITQFPObjectRef**) override { return TQ_E_FAIL; }
  TQSTATUS SendReq(ITQFPRequest*, ITQFPReply**) override { return TQ_E_FAIL; }
  TQSTATUS SendSerializedReq(ITQFPRequest*, ITQFPReply**) override { return TQ_E_FAIL; }
  TQSTATUS SendRemoteReq(ITQFPRequest*, ITQFPReply**) override { return TQ_E_FAIL; }
  TQSTATUS SetHomeGuid(const char*) override { return TQ_E_FAIL; }
  TQSTATUS ClearHomeGuid(const char*) override { return TQ_E_FAIL; }

 private:
  TQFPModule* module_;
};

struct World {
  World() {
    TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext);
    module->InitBase(ctx->AsObject());
    ctx->SetObject("IID_ITQEBStoreMgr", 0, 0, 0, TQComPtr<TQEBStoreMgr>(new TQEBStoreMgr(nullptr))->AsObject(),
                   nullptr, nullptr, 0);
    ctx->SetObject("IID_ITQFPStubMgr", 0, 0, 0,
                   TQComPtr<ReadingStubMgr>(new ReadingStubMgr(module.get()))->AsObject(), nullptr, nullptr, 0);
    request.reset(new TQFPRequest(module.get()));
  }
  TQComPtr<TQFPModule> module{new TQFPModule};
  TQComPtr<TQFPRequest> request;
  TQComPtr<TextFactory> factory{new TextFactory};
};

std::vector<unsigned char> Bytes(ITQBuffer* b) {
  std::vector<unsigned char> v;
  if (b != nullptr && b->GetAddress() != nullptr) v.assign(b->GetAddress(), b->GetAddress() + b->GetSize());
  return v;
}

// Reads `in` as a request or reply, or null.
TQComPtr<ITQSerializable> Read(World& w, bool reply, ITQBuffer* in) {
  if (reply) {
    TQComPtr<ITQFPReply> r;
    if (TQFPUnserializeReply(w.module.get(), w.request.get(), in, r.put()) != TQ_S_OK) return {};
    return TQComPtr<ITQSerializable>(r.detach());
  }
  TQComPtr<ITQFPRequest> r;
  if (TQFPUnserializeRequest(w.module.get(), in, r.put()) != TQ_S_OK) return {};
  return TQComPtr<ITQSerializable>(r.detach());
}

// Writes a message; false when it cannot be written.
bool Write(ITQSerializable* msg, std::vector<unsigned char>* out) {
  TQComPtr<ITQOutputStream> os;
  if (TQCreateOutputStream(TQSTREAM_PACKED, os.put()) != TQ_S_OK) __builtin_trap();
  TQComPtr<ITQBuffer> b;
  bool ok = os->WriteObject(msg) == TQ_S_OK && os->ToBuffer(b.put()) == TQ_S_OK;
  if (ok) *out = Bytes(b.get());
  return ok;
}

// Reads the contexts and payload through the factory.
template <class M>
void Unmarshal(World& w, M* msg) {
  for (TQULONG id : {3u, 200u, 0u, 1u}) {
    TQComPtr<ITQObject> obj;
    TQSTATUS st = msg->GetServiceCtx(id, w.factory.get(), obj.put());
    if (st != TQ_S_OK && obj) __builtin_trap();
  }
  TQComPtr<ITQObject> obj;
  TQSTATUS st = msg->GetPayloadObj(w.factory.get(), obj.put());
  if (st != TQ_S_OK && obj) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World& w = *new World;  // lives for the run: never destroyed
  if (size == 0) return 0;
  const bool reply = data[0] & 1;
  TQComPtr<ITQBuffer> in(TQCreateBuffer());
  in->Alloc(TQULONG(size - 1));
  if (size > 1) in->SetData(const_cast<std::uint8_t*>(data + 1), TQULONG(size - 1));
  TQComPtr<ITQSerializable> msg = Read(w, reply, in.get());
  in.reset();
  if (!msg) return 0;

  if (reply) {
    Unmarshal(w, static_cast<ITQFPReply*>(msg.get()));
  } else {
    auto* req = static_cast<ITQFPRequest*>(msg.get());
    Unmarshal(w, req);
    TQComPtr<ITQFPObjectRef> target;
    if (req->GetTarget(target.put()) != TQ_S_OK) __builtin_trap();
    char buf[8];
    req->GetMethodWithCopy(buf, sizeof buf);
  }
  std::vector<unsigned char> first;
  bool written = Write(msg.get(), &first);
  msg.reset();
  if (!written) return 0;

  // What was written reads again; two more rounds give the same bytes (the
  // contexts change order at each read, so the second round restores it).
  std::vector<unsigned char> bytes = first;
  for (int round = 0; round < 2; ++round) {
    TQComPtr<ITQBuffer> b(TQCreateBuffer());
    b->Alloc(TQULONG(bytes.size()));
    b->SetData(bytes.data(), TQULONG(bytes.size()));
    TQComPtr<ITQSerializable> again = Read(w, reply, b.get());
    b.reset();
    if (!again) __builtin_trap();
    if (!Write(again.get(), &bytes)) __builtin_trap();
  }
  if (bytes != first) __builtin_trap();
  return 0;
}
