#include "fpmsg.h"

#include <cstring>
#include <new>
#include <typeinfo>
#include <utility>

#include "tqcontext.h"
#include "tqguid.h"
#include "tqlockguard.h"
#include "tqvallist.h"

// ---------------------------------------------------------------------------
// Library-wide state.

TQMutex gTQFPReqCntrCS;
TQULONG gTQFPReqCntr = 1;

namespace {

// Serial numbers of request objects; 0 is never handed out.
std::atomic<TQULONG> g_request_serial{0};

TQULONG NextSerial() {
  TQULONG s;
  do {
    s = g_request_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (s == 0);
  return s;
}

TQULONG NextRequestId() {
  TQLockGuard hold(gTQFPReqCntrCS);
  return gTQFPReqCntr++;
}

// Bytes the input stream still holds (its whole length when it gives no
// state, so that the stream's own reads decide).
TQULONGLONG Remaining(ITQInputStream* stream) {
  void* state = nullptr;
  if (stream->GetStreamState(&state) == TQ_S_OK && state != nullptr) {
    return static_cast<TQStreamState*>(state)->remaining;
  }
  return ~TQULONGLONG{0};
}

// Writes the encapsulation of one context or payload.  An object still held
// as the bytes it arrived in goes out as those bytes (they are already its
// object form); any other object, or none, is framed by the stream.
TQSTATUS WriteEncapsulated(ITQOutputStream* os, ITQObject* object, TQBYTE marshalled) {
  if (marshalled && object != nullptr) {
    TQComPtr<ITQBuffer> raw;
    if (TQAs(object, raw) == TQ_S_OK && raw) {
      TQULONG n = raw->GetSize();
      TQSTATUS st = os->WriteULong(n);
      if (st == TQ_S_OK && n != 0) st = os->WriteBytes(raw->GetAddress(), n);
      return st;
    }
  }
  return TQWriteEncapsulation(os, object);
}

// The slot takes a reference on `value` and gives back the one it held.
template <class I>
void Hold(TQComPtr<I>& slot, I* value) {
  slot = TQComPtr<I>::share(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Service contexts and the message body.

TQSvcEl::TQSvcEl(TQULONG id_, ITQObject* object_, TQBYTE marshalled_)
    : id(id_), object(TQComPtr<ITQObject>::share(object_)), marshalled(marshalled_) {}

TQSvcEl::~TQSvcEl() = default;

// The contexts go before the payload.
TQFPMsg::~TQFPMsg() { contexts_.DeleteAll(); }

TQSvcEl* TQFPMsg::Find(TQULONG id) const {
  for (TQListEl* el = contexts_.head; el != nullptr; el = el->next) {
    auto* svc = static_cast<TQSvcEl*>(el);
    if (svc->id == id) return svc;
  }
  return nullptr;
}

TQSTATUS TQFPMsg::Serialize(ITQOutputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQIOStream> io;
  TQSTATUS st = TQAs(stream, io);
  if (st != TQ_S_OK) return st;
  io.reset();
  TQOutputStreamHelp_OCP out(stream);
  if (out.state == nullptr) return TQ_E_FAIL;

  TQULONG section = 0;
  if ((st = out.WriteULong(id_)) != TQ_S_OK || (st = out.WriteULong(flags_)) != TQ_S_OK ||
      (st = out.GetPositionLong(&section, 0)) != TQ_S_OK || (st = out.WriteULong(contexts_.count)) != TQ_S_OK) {
    return st;
  }
  for (TQListEl* el = contexts_.head; el != nullptr; el = el->next) {
    auto* svc = static_cast<TQSvcEl*>(el);
    if ((st = out.WriteULong(svc->id)) != TQ_S_OK) return st;
    if ((st = WriteEncapsulated(stream, svc->object.get(), svc->marshalled)) != TQ_S_OK) return st;
  }
  TQULONG end = 0;
  if ((st = out.GetPosition(&end)) != TQ_S_OK) return st;
  if ((st = out.WritePositionLong(section, end - section - 4)) != TQ_S_OK) return st;
  return WriteEncapsulated(stream, payload_.get(), payload_marshalled_);
}

TQSTATUS TQFPMsg::Unserialize(ITQInputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  TQInputStreamHelp_OCP in(stream);
  if (in.state == nullptr) return TQ_E_FAIL;
  TQULONG id = 0, flags = 0, section = 0, count = 0;
  TQSTATUS st;
  if ((st = in.ReadULong(&id)) != TQ_S_OK || (st = in.ReadULong(&flags)) != TQ_S_OK) return st;
  id_ = id;
  flags_ = flags;
  if ((st = in.ReadULong(&section)) != TQ_S_OK || (st = in.ReadULong(&count)) != TQ_S_OK) return st;
  // Every entry takes at least its id and length word, and the payload's
  // length word follows them: a count the bytes cannot hold is refused
  // before any entry is read.
  if (TQULONGLONG{count} * 8 + 4 > Remaining(stream)) return TQ_E_FAIL;
  for (TQULONG i = 0; i < count; ++i) {
    TQULONG ctx = 0;
    if ((st = in.ReadULong(&ctx)) != TQ_S_OK) return st;
    TQComPtr<ITQBuffer> raw;
    if ((st = TQReadEncapsulation(stream, raw.put())) != TQ_S_OK) return st;
    if (raw) {
      st = SetServiceCtxInt(1, ctx, raw.get());
      raw.reset();
      if (st != TQ_S_OK) return st;
    }
  }
  payload_.reset();
  payload_marshalled_ = 1;
  TQComPtr<ITQBuffer> raw;
  if ((st = TQReadEncapsulation(stream, raw.put())) != TQ_S_OK) return st;
  payload_.reset(raw.detach());  // the reference of the read
  return TQ_S_OK;
}

TQSTATUS TQFPMsg::GetId(TQULONG* out) { return TQSetOut(out, id_, TQ_E_INVALIDARG); }

TQSTATUS TQFPMsg::SetId(TQULONG id) {
  id_ = id;
  return TQ_S_OK;
}

TQSTATUS TQFPMsg::GetFlags(TQULONG* out) { return TQSetOut(out, flags_, TQ_E_INVALIDARG); }

TQSTATUS TQFPMsg::SetFlags(TQULONG flags) {
  flags_ = flags;
  return TQ_S_OK;
}

TQSTATUS TQFPMsg::GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQSvcEl* svc = Find(id);
  if (svc == nullptr || !svc->object) return TQ_S_OK;
  if (svc->marshalled && factory != nullptr) {
    ITQObject* obj = nullptr;
    TQSTATUS st = TQUnmarshalObj(svc->object.get(), factory, &obj);
    if (st != TQ_S_OK) return st;
    svc->object.reset(obj);  // the element keeps the unmarshal's reference
    svc->marshalled = 0;
  }
  svc->object.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQFPMsg::SetServiceCtxInt(char marshalled, TQULONG id, ITQObject* object) {
  if (TQSvcEl* svc = Find(id)) {
    Hold(svc->object, object);
    // The flag describes what the element now holds.
    svc->marshalled = marshalled ? 1 : 0;
    return TQ_S_OK;
  }
  if (object == nullptr) return TQ_S_OK;
  auto* svc = new (std::nothrow) TQSvcEl(id, object, marshalled ? 1 : 0);
  if (svc == nullptr) return TQ_E_OUTOFMEMORY;
  contexts_.AddHead(svc);
  return TQ_S_OK;
}

TQSTATUS TQFPMsg::GetPayloadObj(ITQObjectFactory* factory, ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQSTATUS st;
  if (payload_marshalled_ && payload_ && factory != nullptr) {
    ITQObject* obj = nullptr;
    if ((st = TQUnmarshalObj(payload_.get(), factory, &obj)) != TQ_S_OK) return st;
    payload_.reset(obj);
    payload_marshalled_ = 0;
  } else if (!payload_ && factory != nullptr) {
    TQComPtr<ITQObject> obj;
    st = factory->CreateInstance(nullptr, IID_ITQObject, obj.put_void());
    if (st != TQ_S_OK) return st;
    if (!obj) return TQ_E_FAIL;
    payload_ = std::move(obj);
    payload_marshalled_ = 0;
  }
  payload_.copy_to(out);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Object references.

TQFPObjectRef::TQFPObjectRef(TQFPModule* module, ITQObjectId* id, TQULONG host, TQULONG port, TQBYTE colocated)
    : module_(TQComPtr<TQFPModule>::share(module)),
      id_(TQComPtr<ITQObjectId>::share(id)),
      host_(host),
      port_(port),
      colocated_(colocated) {}

TQFPObjectRef::TQFPObjectRef(TQFPModule* module, ITQEBStoreMgr* storeMgr)
    : module_(TQComPtr<TQFPModule>::share(module)), store_mgr_(TQComPtr<ITQEBStoreMgr>::share(storeMgr)) {}

TQFPObjectRef::~TQFPObjectRef() = default;

TQSTATUS TQFPObjectRef::Serialize(ITQOutputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  // The two format bytes: readers skip them.
  stream->WriteByte(1);
  stream->WriteByte(0);
  TQSTATUS st = stream->WriteObject(id_.get());
  if (st == TQ_S_OK) st = stream->WriteULong(host_);
  if (st == TQ_S_OK) st = stream->WriteULong(port_);
  return st;
}

TQSTATUS TQFPObjectRef::Unserialize(ITQInputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  unsigned char format = 0;
  TQSTATUS st;
  if ((st = stream->ReadByte(&format)) != TQ_S_OK || (st = stream->ReadByte(&format)) != TQ_S_OK) {
    return st;
  }
  if (!store_mgr_) {
    if (!module_) return TQ_E_FAIL;
    if ((st = module_->ContextGet("IID_ITQEBStoreMgr", store_mgr_.put())) != TQ_S_OK) return st;
    if (!store_mgr_) return TQ_E_FAIL;
  }
  TQComPtr<ITQEBObjectId> id;
  if ((st = store_mgr_->UnmarshalId(stream, id.put())) != TQ_S_OK) return st;
  if (!id) return TQ_E_FAIL;
  id_.reset(id.detach());  // the reference of the read
  TQULONG host = 0, port = 0;
  if ((st = stream->ReadULong(&host)) != TQ_S_OK || (st = stream->ReadULong(&port)) != TQ_S_OK) {
    return st;
  }
  host_ = host;
  port_ = port;
  TQComPtr<ITQEBObjectId> eb;
  if ((st = TQAs(id_.get(), eb)) != TQ_S_OK) return st;
  char stateless = 0;
  TQULONG type = 0;
  st = eb->IsStateless(&stateless);
  if (st == TQ_S_OK) st = eb->GetType(&type);
  eb.reset();
  if (st != TQ_S_OK) return st;
  colocated_ = (!stateless && host_ == TQGetThisEngineHost() && port_ == TQGetThisEnginePort()) ? 1 : 0;
  return TQ_S_OK;
}

TQSTATUS TQFPObjectRef::GetObjectId(ITQObjectId** out) { return TQHandOut(out, id_, TQ_E_INVALIDARG); }

TQSTATUS TQFPObjectRef::GetHost(TQULONG* out) { return TQSetOut(out, host_, TQ_E_INVALIDARG); }

TQSTATUS TQFPObjectRef::GetPort(TQULONG* out) { return TQSetOut(out, port_, TQ_E_INVALIDARG); }

TQSTATUS TQFPObjectRef::IsColocated(char* out) {
  return TQSetOut(out, static_cast<char>(colocated_), TQ_E_INVALIDARG);
}

TQSTATUS TQFPObjectRef::CreateRequest(const char* method, ITQFPRequest** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  auto* req = new (std::nothrow) TQFPRequest(module_.get(), this, method);
  if (req == nullptr) return TQ_E_OUTOFMEMORY;
  *out = req;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Requests.

namespace {
std::unique_ptr<char[]> CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[n]);
  if (copy) std::memcpy(copy.get(), text, n);
  return copy;
}
}  // namespace

TQFPRequest::TQFPRequest(TQFPModule* module, ITQFPObjectRef* target, const char* method)
    : module_(TQComPtr<TQFPModule>::share(module)), method_(CopyText(method)), serial_(NextSerial()) {
  body_.SetId(NextRequestId());
  Hold(target_, target);
  if (module_) module_->ContextGet("IID_ITQFPStubMgr", stub_mgr_.put());
}

TQFPRequest::TQFPRequest(TQFPModule* module, ITQFPStubMgr* stubMgr)
    : module_(TQComPtr<TQFPModule>::share(module)), serial_(NextSerial()) {
  if (stubMgr != nullptr) {
    Hold(stub_mgr_, stubMgr);
  } else if (module_) {
    module_->ContextGet("IID_ITQFPStubMgr", stub_mgr_.put());
  }
}

// The module goes last, after the body.
TQFPRequest::~TQFPRequest() = default;

TQSTATUS TQFPRequest::Serialize(ITQOutputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st = stream->WriteObject(target_.get());
  if (st == TQ_S_OK) st = stream->WriteString(method_.get());
  if (st == TQ_S_OK) st = body_.Serialize(stream);
  return st;
}

TQSTATUS TQFPRequest::Unserialize(ITQInputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  if (!stub_mgr_) return TQ_E_FAIL;
  TQComPtr<ITQFPObjectRef> target;
  TQSTATUS st = stub_mgr_->UnmarshalRef(stream, target.put());
  if (st != TQ_S_OK) return st;
  // A request is always for an object: a frame that held no reference (or
  // a reference without an id) is refused.
  TQComPtr<ITQObjectId> id;
  if (!target || target->GetObjectId(id.put()) != TQ_S_OK || !id) return TQ_E_FAIL;
  id.reset();
  target_ = std::move(target);  // the reference of the read
  char* text = nullptr;
  if ((st = stream->ReadString(&text)) != TQ_S_OK) {
    delete[] text;
    return st;
  }
  method_.reset(text);
  return body_.Unserialize(stream);
}

TQSTATUS TQFPRequest::GetId(TQULONG* out) { return body_.GetId(out); }
TQSTATUS TQFPRequest::SetId(TQULONG id) { return body_.SetId(id); }
TQSTATUS TQFPRequest::GetFlags(TQULONG* out) { return body_.GetFlags(out); }
TQSTATUS TQFPRequest::SetFlags(TQULONG flags) { return body_.SetFlags(flags); }

TQSTATUS TQFPRequest::GetTarget(ITQFPObjectRef** out) { return TQHandOut(out, target_, TQ_E_INVALIDARG); }

TQSTATUS TQFPRequest::GetMethod(char** out) { return TQSetOut(out, method_.get(), TQ_E_INVALIDARG); }

TQSTATUS TQFPRequest::GetMethodWithCopy(char* buffer, TQULONG size) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  if (size > 0) buffer[0] = '\0';
  if (!method_) return TQ_S_OK;
  std::size_t n = std::strlen(method_.get()) + 1;
  if (size < n) return TQ_E_FAIL;
  std::memcpy(buffer, method_.get(), n);
  return TQ_S_OK;
}

TQSTATUS TQFPRequest::GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) {
  return body_.GetServiceCtx(id, factory, out);
}

TQSTATUS TQFPRequest::SetServiceCtx(TQULONG id, ITQObject* ctx) { return body_.SetServiceCtxInt(0, id, ctx); }

TQSTATUS TQFPRequest::GetPayloadObj(ITQObjectFactory* factory, ITQObject** out) {
  return body_.GetPayloadObj(factory, out);
}

TQSTATUS TQFPRequest::Invoke(ITQFPReply** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!stub_mgr_) return TQ_E_FAIL;
  return stub_mgr_->SendReq(this, out);
}

TQSTATUS TQFPGetRequestSerial(ITQFPRequest* request, TQULONG* out) {
  if (request == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  // TQFPRequest is final: a request of that exact type is one of ours (a
  // cheaper test than a cast that searches the other kinds' classes).
  if (typeid(*request) != typeid(TQFPRequest)) return TQ_E_FAIL;
  *out = static_cast<TQFPRequest*>(request)->Serial();
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Replies.

TQFPReply::TQFPReply(TQFPModule* module, ITQFPRequest* request)
    : module_(TQComPtr<TQFPModule>::share(module)), request_(TQComPtr<ITQFPRequest>::share(request)) {
  TQULONG id = 0;
  if (!request_ || request_->GetId(&id) != TQ_S_OK) id = 0;
  body_.SetId(id);
}

TQFPReply::~TQFPReply() = default;

TQSTATUS TQFPReply::Serialize(ITQOutputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st = body_.Serialize(stream);
  if (st == TQ_S_OK) st = stream->WriteULong(mode_);
  if (st == TQ_S_OK) st = stream->WriteULong(exid_);
  return st;
}

TQSTATUS TQFPReply::Unserialize(ITQInputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st = body_.Unserialize(stream);
  TQULONG mode = 0, exid = 0;
  if (st == TQ_S_OK) st = stream->ReadULong(&mode);
  if (st == TQ_S_OK) st = stream->ReadULong(&exid);
  if (st != TQ_S_OK) return st;
  mode_ = mode;
  exid_ = exid;
  return TQ_S_OK;
}

TQSTATUS TQFPReply::GetId(TQULONG* out) { return body_.GetId(out); }
TQSTATUS TQFPReply::SetId(TQULONG id) { return body_.SetId(id); }
TQSTATUS TQFPReply::GetFlags(TQULONG* out) { return body_.GetFlags(out); }
TQSTATUS TQFPReply::SetFlags(TQULONG flags) { return body_.SetFlags(flags); }

TQSTATUS TQFPReply::GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) {
  return body_.GetServiceCtx(id, factory, out);
}

TQSTATUS TQFPReply::SetServiceCtx(TQULONG id, ITQObject* ctx) { return body_.SetServiceCtxInt(0, id, ctx); }

TQSTATUS TQFPReply::GetPayloadObj(ITQObjectFactory* factory, ITQObject** out) {
  return body_.GetPayloadObj(factory, out);
}

TQSTATUS TQFPReply::GetExceptionMode(TQULONG* out) { return TQSetOut(out, mode_, TQ_E_INVALIDARG); }

TQSTATUS TQFPReply::SetExceptionMode(TQULONG mode) {
  mode_ = mode;
  return TQ_S_OK;
}

TQSTATUS TQFPReply::GetSystemExceptionId(TQULONG* out) { return TQSetOut(out, exid_, TQ_E_INVALIDARG); }

TQSTATUS TQFPReply::SetSystemExceptionId(TQULONG id) {
  exid_ = id;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Functions.

TQSTATUS TQFPCreateReply(TQFPModule* module, ITQFPRequest* request, ITQFPReply** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (request == nullptr) return TQ_E_INVALIDARG;
  auto* reply = new (std::nothrow) TQFPReply(module, request);
  if (reply == nullptr) return TQ_E_OUTOFMEMORY;
  *out = reply;
  return TQ_S_OK;
}

namespace {

// A packed input stream over bytes the caller keeps alive while it reads.
// A call reads several object forms (its message, each service context, its
// payload); each thread keeps one stream and points it at the next bytes
// instead of making and freeing one per read.  The stream is taken out of
// its slot while in use (a read inside a read makes its own) and goes back
// only when nothing else holds it and it points at nothing.
class PackedInput {
 public:
  PackedInput(const unsigned char* bytes, TQULONG size) : spare_(Spare()) {
    if (spare_) {
      is_ = std::move(spare_);
      if (!Point(bytes, size)) is_.reset();
    }
    if (!is_ && TQCreateInputStream(TQSTREAM_PACKED, bytes, size, is_.put()) != TQ_S_OK) is_.reset();
  }
  ~PackedInput() {
    if (!is_ || spare_ || !Point(nullptr, 0)) return;
    is_->AddRef();
    if (is_->Release() == 1) spare_ = std::move(is_);  // no one else holds it
  }
  PackedInput(const PackedInput&) = delete;
  PackedInput& operator=(const PackedInput&) = delete;

  ITQInputStream* get() const { return is_.get(); }

 private:
  static TQComPtr<ITQInputStream>& Spare() {
    thread_local TQComPtr<ITQInputStream> spare;
    return spare;
  }
  // The state a new stream over these bytes has.
  bool Point(const unsigned char* bytes, TQULONG size) {
    void* raw = nullptr;
    if (is_->GetStreamState(&raw) != TQ_S_OK || raw == nullptr) return false;
    auto* s = static_cast<TQStreamState*>(raw);
    if (!s->input || s->mode != TQSTREAM_PACKED) return false;
    s->byteOrder = 0;
    s->swap = 0;
    s->start = s->cursor = const_cast<unsigned char*>(bytes);
    s->capacity = s->remaining = s->limit = bytes ? size : 0;
    return true;
  }

  TQComPtr<ITQInputStream>& spare_;  // this thread's
  TQComPtr<ITQInputStream> is_;
};

}  // namespace

TQSTATUS TQUnmarshalObj(ITQObject* raw, ITQObjectFactory* factory, ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (raw == nullptr || factory == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQBuffer> buf;
  TQSTATUS st = TQAs(raw, buf);
  if (st != TQ_S_OK) return st;
  if (!buf) return TQ_E_FAIL;
  // The buffer is held here for the read: the stream only points at it.
  PackedInput is(buf->GetAddress(), buf->GetSize());
  if (is.get() == nullptr) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQObject> obj;
  st = factory->CreateInstance(nullptr, IID_ITQObject, obj.put_void());
  if (st == TQ_S_OK && !obj) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = is.get()->ReadObject(obj.get());
  if (st != TQ_S_OK) return st;
  *out = obj.detach();
  return TQ_S_OK;
}

namespace {

// A packed output stream for one object form, whose bytes the caller copies
// out before it ends.  Each thread keeps one stream with its block and
// writes the next form from its start, instead of making, growing and
// freeing a stream and its block per form.  As with PackedInput, a stream
// in use by an outer write or held elsewhere is left alone, and a block
// grown past kKeptBlock is not kept.
class PackedOutput {
 public:
  static constexpr TQULONG kKeptBlock = 16384;

  PackedOutput() : spare_(Spare()) {
    if (spare_) os_ = std::move(spare_);
    if (!os_ && TQCreateOutputStream(TQSTREAM_PACKED, os_.put()) != TQ_S_OK) os_.reset();
  }
  ~PackedOutput() {
    if (!os_ || spare_) return;
    TQStreamState* s = State();
    if (s == nullptr || s->capacity > kKeptBlock) return;
    os_->AddRef();
    if (os_->Release() != 1) return;  // held elsewhere: left as it is
    Rewind(s);
    spare_ = std::move(os_);
  }
  PackedOutput(const PackedOutput&) = delete;
  PackedOutput& operator=(const PackedOutput&) = delete;

  ITQOutputStream* get() const { return os_.get(); }
  // The stream's state (null when it gives none).
  TQStreamState* State() const {
    void* raw = nullptr;
    if (os_->GetStreamState(&raw) != TQ_S_OK || raw == nullptr) return nullptr;
    auto* s = static_cast<TQStreamState*>(raw);
    return s->input || s->mode != TQSTREAM_PACKED ? nullptr : s;
  }

 private:
  static TQComPtr<ITQOutputStream>& Spare() {
    thread_local TQComPtr<ITQOutputStream> spare;
    return spare;
  }
  // The state of a new stream, with the block kept.
  static void Rewind(TQStreamState* s) {
    s->byteOrder = 0;
    s->swap = 0;
    s->cursor = s->start;
    s->remaining = s->capacity;
    s->limit = 0;
  }

  TQComPtr<ITQOutputStream>& spare_;  // this thread's
  TQComPtr<ITQOutputStream> os_;
};

// The object form of `object` written on `os`; the written bytes in `bytes`
// and `size` (the stream's block, valid while the stream is not written).
TQSTATUS WritePacked(ITQObject* object, PackedOutput& os, const unsigned char** bytes, TQULONG* size) {
  if (os.get() == nullptr) return TQ_E_OUTOFMEMORY;
  TQStreamState* s = os.State();
  if (s == nullptr) return TQ_E_FAIL;
  TQSTATUS st = os.get()->WriteObject(object);
  if (st != TQ_S_OK) return st;
  if (s->start == nullptr || s->cursor <= s->start) return TQ_E_FAIL;
  *bytes = s->start;
  *size = static_cast<TQULONG>(s->cursor - s->start);
  return TQ_S_OK;
}

// Reads the object form in `bytes` into `object`.  A frame that holds no
// object is refused: it would leave an empty request or reply behind.
TQSTATUS ReadFramed(const unsigned char* bytes, TQULONG size, ITQObject* object) {
  if (bytes == nullptr || size == 0 || bytes[0] == 0) return TQ_E_FAIL;
  PackedInput is(bytes, size);
  if (is.get() == nullptr) return TQ_E_OUTOFMEMORY;
  return is.get()->ReadObject(object);
}

}  // namespace

TQSTATUS TQFPWriteObjectForm(ITQObject* object, ITQBuffer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (object == nullptr) return TQ_E_INVALIDARG;
  PackedOutput os;
  const unsigned char* bytes = nullptr;
  TQULONG size = 0;
  TQSTATUS st = WritePacked(object, os, &bytes, &size);
  if (st == TQ_S_OK) st = os.get()->ToBuffer(out);
  if (st == TQ_S_OK && *out == nullptr) st = TQ_E_OUTOFMEMORY;
  return st;
}

TQSTATUS TQFPSetObjectForm(ITQValList* list, const char* key, ITQObject* object) {
  if (list == nullptr || key == nullptr || object == nullptr) return TQ_E_INVALIDARG;
  // The stream's block up to its position is what ToBuffer would copy out.
  PackedOutput os;
  const unsigned char* bytes = nullptr;
  TQULONG size = 0;
  TQSTATUS st = WritePacked(object, os, &bytes, &size);
  if (st != TQ_S_OK) return st;
  return list->SetValBLOB(key, bytes, size);
}

TQSTATUS TQFPSerializeRequest(ITQFPRequest* request, ITQBuffer** out) { return TQFPWriteObjectForm(request, out); }

TQSTATUS TQFPSerializeReply(ITQFPReply* reply, ITQBuffer** out) { return TQFPWriteObjectForm(reply, out); }

TQSTATUS TQFPUnserializeRequest(TQFPModule* module, ITQBuffer* buffer, ITQFPRequest** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (module == nullptr || buffer == nullptr) return TQ_E_INVALIDARG;
  return TQFPReadRequest(module, buffer->GetAddress(), buffer->GetSize(), out);
}

TQSTATUS TQFPReadRequest(TQFPModule* module, const unsigned char* bytes, TQULONG size, ITQFPRequest** out) {
  return TQFPReadRequestWith(module, nullptr, bytes, size, out);
}

TQSTATUS TQFPReadRequestWith(TQFPModule* module, ITQFPStubMgr* stubMgr, const unsigned char* bytes, TQULONG size,
                             ITQFPRequest** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (module == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<TQFPRequest> req(new (std::nothrow) TQFPRequest(module, stubMgr));
  if (!req) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = ReadFramed(bytes, size, req->AsObject());
  if (st != TQ_S_OK) return st;
  *out = req.detach();
  return TQ_S_OK;
}

TQSTATUS TQFPUnserializeReply(TQFPModule* module, ITQFPRequest* request, ITQBuffer* buffer, ITQFPReply** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (module == nullptr || request == nullptr || buffer == nullptr) return TQ_E_INVALIDARG;
  return TQFPReadReply(module, request, buffer->GetAddress(), buffer->GetSize(), out);
}

TQSTATUS TQFPReadReply(TQFPModule* module, ITQFPRequest* request, const unsigned char* bytes, TQULONG size,
                       ITQFPReply** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (module == nullptr || request == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<TQFPReply> reply(new (std::nothrow) TQFPReply(module, request));
  if (!reply) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = ReadFramed(bytes, size, reply->AsObject());
  if (st != TQ_S_OK) return st;
  *out = reply.detach();
  return TQ_S_OK;
}

TQSTATUS TQMapHRToExid(TQULONG status, TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  switch (status) {
    case 0x8024001du: *out = TQFP_EXID_1D; break;
    case 0x8024001eu: *out = TQFP_EXID_1E; break;
    default: *out = TQFP_EXID_SEND; break;
  }
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// The stub manager's home GUID.

TQFPHomeGuid::TQFPHomeGuid() = default;
TQFPHomeGuid::~TQFPHomeGuid() = default;

TQSTATUS TQFPHomeGuid::Set(const char* text) {
  if (text == nullptr) return TQ_E_INVALIDARG;
  std::size_t n = strnlen(text, kSize);
  if (n >= kSize) return TQ_E_FAIL;
  TQLockGuard hold(mu_);
  std::memcpy(text_, text, n + 1);
  return TQ_S_OK;
}

void TQFPHomeGuid::Clear() {
  TQLockGuard hold(mu_);
  text_[0] = '\0';
}

bool TQFPHomeGuid::Copy(char out[kSize]) const {
  TQLockGuard hold(mu_);
  std::memcpy(out, text_, kSize);
  hold.Unlock();
  return out[0] != '\0';
}

TQSTATUS TQFPTargetObjectId(ITQFPRequest* request, ITQFPObjectRef** target, ITQObjectId** id) {
  *id = nullptr;
  TQSTATUS st = request->GetTarget(target);
  if (st == TQ_S_OK && *target == nullptr) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return st;
  st = (*target)->GetObjectId(id);
  if (st == TQ_S_OK && *id == nullptr) st = TQ_E_FAIL;
  return st;
}

void TQFPGuidText(const GUID& guid, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char* p = out;
  auto put = [&p](std::uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *p++ = kHex[(v >> shift) & 0xF];
  };
  *p++ = '{';
  put(guid.Data1, 8);
  *p++ = '-';
  put(guid.Data2, 4);
  *p++ = '-';
  put(guid.Data3, 4);
  *p++ = '-';
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  *p++ = '-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  *p++ = '}';
  *p = '\0';
}
