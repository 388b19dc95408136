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
    auto* t = new TextObj;
    TQSTATUS st = t->QueryInterface(iid, out);
    t->Release();
    return st;
  }
  TQSTATUS LockServer(char) override { return TQ_S_OK; }
};

class ReadingStubMgr : public TQObjectImpl<TQQI_STANDARD, ITQFPStubMgr> {
 public:
  explicit ReadingStubMgr(TQFPModule* module) : module_(module) {}
  TQSTATUS UnmarshalRef(ITQInputStream* is, ITQFPObjectRef** out) override {
    *out = nullptr;
    auto* ref = new TQFPObjectRef(module_);
    TQSTATUS st = is->ReadObject(ref->AsObject());
    if (st != TQ_S_OK) {
      ref->Release();
      return st;
    }
    *out = ref;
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
    auto* ctx = new tqtest::FakeContext;
    module = new TQFPModule;
    module->InitBase(ctx->AsObject());
    auto* store = new TQEBStoreMgr(nullptr);
    ctx->SetObject("IID_ITQEBStoreMgr", 0, 0, 0, store->AsObject(), nullptr, nullptr, 0);
    store->Release();
    auto* stub = new ReadingStubMgr(module);
    ctx->SetObject("IID_ITQFPStubMgr", 0, 0, 0, stub->AsObject(), nullptr, nullptr, 0);
    stub->Release();
    ctx->Release();
    request = new TQFPRequest(module);
    factory = new TextFactory;
  }
  TQFPModule* module;
  TQFPRequest* request;
  TextFactory* factory;
};

std::vector<unsigned char> Bytes(ITQBuffer* b) {
  std::vector<unsigned char> v;
  if (b != nullptr && b->GetAddress() != nullptr) v.assign(b->GetAddress(), b->GetAddress() + b->GetSize());
  return v;
}

// Reads `in` as a request or reply, or null.
ITQSerializable* Read(World& w, bool reply, ITQBuffer* in) {
  if (reply) {
    ITQFPReply* r = nullptr;
    return TQFPUnserializeReply(w.module, w.request, in, &r) == TQ_S_OK ? r : nullptr;
  }
  ITQFPRequest* r = nullptr;
  return TQFPUnserializeRequest(w.module, in, &r) == TQ_S_OK ? r : nullptr;
}

// Writes a message; false when it cannot be written.
bool Write(ITQSerializable* msg, std::vector<unsigned char>* out) {
  ITQOutputStream* os = nullptr;
  if (TQCreateOutputStream(TQSTREAM_PACKED, &os) != TQ_S_OK) __builtin_trap();
  ITQBuffer* b = nullptr;
  bool ok = os->WriteObject(msg) == TQ_S_OK && os->ToBuffer(&b) == TQ_S_OK;
  if (ok) *out = Bytes(b);
  if (b) b->Release();
  os->Release();
  return ok;
}

// Reads the contexts and payload through the factory.
template <class M>
void Unmarshal(World& w, M* msg) {
  for (TQULONG id : {3u, 200u, 0u, 1u}) {
    ITQObject* obj = nullptr;
    TQSTATUS st = msg->GetServiceCtx(id, w.factory, &obj);
    if (st != TQ_S_OK && obj != nullptr) __builtin_trap();
    if (obj) obj->Release();
  }
  ITQObject* obj = nullptr;
  TQSTATUS st = msg->GetPayloadObj(w.factory, &obj);
  if (st != TQ_S_OK && obj != nullptr) __builtin_trap();
  if (obj) obj->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  const bool reply = data[0] & 1;
  ITQBuffer* in = TQCreateBuffer();
  in->Alloc(TQULONG(size - 1));
  if (size > 1) in->SetData(const_cast<std::uint8_t*>(data + 1), TQULONG(size - 1));
  ITQSerializable* msg = Read(w, reply, in);
  in->Release();
  if (msg == nullptr) return 0;

  if (reply) {
    Unmarshal(w, static_cast<ITQFPReply*>(msg));
  } else {
    auto* req = static_cast<ITQFPRequest*>(msg);
    Unmarshal(w, req);
    ITQFPObjectRef* target = nullptr;
    if (req->GetTarget(&target) != TQ_S_OK) __builtin_trap();
    if (target) target->Release();
    char buf[8];
    req->GetMethodWithCopy(buf, sizeof buf);
  }
  std::vector<unsigned char> first;
  bool written = Write(msg, &first);
  msg->Release();
  if (!written) return 0;

  // What was written reads again; two more rounds give the same bytes (the
  // contexts change order at each read, so the second round restores it).
  std::vector<unsigned char> bytes = first;
  for (int round = 0; round < 2; ++round) {
    ITQBuffer* b = TQCreateBuffer();
    b->Alloc(TQULONG(bytes.size()));
    b->SetData(bytes.data(), TQULONG(bytes.size()));
    ITQSerializable* again = Read(w, reply, b);
    b->Release();
    if (again == nullptr) __builtin_trap();
    if (!Write(again, &bytes)) __builtin_trap();
    again->Release();
  }
  if (bytes != first) __builtin_trap();
  return 0;
}
