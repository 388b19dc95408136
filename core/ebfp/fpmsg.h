// Messages of remote invocation: references to bean objects, the message
// body that requests and replies share, requests and replies, and the
// functions that turn requests and replies into buffers and back.
//
// Wire forms (packed stream encoding: big-endian u32 at any alignment,
// strings NUL-terminated, objects framed as u8 present, u32 length, body):
//   reference: u8 1, u8 0, object id (object form), u32 host, u32 port
//   body:      u32 id, u32 flags, u32 context section length, u32 count,
//              count x (u32 context id, encapsulated context),
//              encapsulated payload (a missing one as the five-byte frame)
//   request:   target (object form), method (string), body
//   reply:     body, u32 exception mode, u32 system exception id
// An encapsulation is a u32 length followed by that many bytes holding the
// object form of one object.  A serialized request or reply, as it travels
// in "EnterpriseBeanMsg", is its object form.
//
// Contexts and payloads that arrive are kept as the raw bytes of their
// encapsulation until a caller asks for them with a factory; they go out
// again byte for byte as they came.
#pragma once

#include <atomic>
#include <memory>

#include <pthread.h>

#include "fpmodule.h"
#include "tqbuffer.h"
#include "tqeb.h"
#include "platform/commonrt/tqlist.h"
#include "tqplainmutex.h"
#include "tqstream.h"

// Message flags.
constexpr TQULONG TQFP_FLAG_BYVALUE = 0x100;   // arguments are copied even in this process
constexpr TQULONG TQFP_FLAG_XA = 0x200;        // the call belongs to an XA transaction
constexpr TQULONG TQFP_FLAG_REPLY_BIT0 = 0x1;  // reply: cleared when a system exception id is set

// Exception modes of a reply and the system exception ids.
constexpr TQULONG TQFP_MODE_NORMAL = 0;
constexpr TQULONG TQFP_MODE_SYSTEM = 2;
constexpr TQULONG TQFP_EXID_SEND = 0;        // send failed, or no reply
constexpr TQULONG TQFP_EXID_NODISPATCH = 5;  // no dispatcher and none could be activated
constexpr TQULONG TQFP_EXID_NOCHECK = 7;     // the security check could not be made
constexpr TQULONG TQFP_EXID_1D = 8;          // send ended with 0x8024001d
constexpr TQULONG TQFP_EXID_1E = 9;          // send ended with 0x8024001e
constexpr TQULONG TQFP_EXID_DENIED = 30;     // the caller may not call the method

// Service contexts of a bean call.
constexpr TQULONG TQFP_CTX_PRINCIPAL = 3;
constexpr TQULONG TQFP_CTX_NLS = 200;

// One service context of a message body.
class TQSvcEl : public TQListEl {
 public:
  // Holds `object` with a reference of its own (null allowed).
  TQSvcEl(TQULONG id, ITQObject* object, TQBYTE marshalled);
  ~TQSvcEl() override;  // releases the object

  TQULONG id;
  TQComPtr<ITQObject> object;  // or null
  TQBYTE marshalled;           // 1 while object is still the raw buffer read from a stream
};

// The body that requests and replies share.  Not reference counted: it is
// embedded in its request or reply.  Used by one thread at a time.
class TQFPMsg {
 public:
  TQFPMsg() = default;
  virtual ~TQFPMsg();
  TQFPMsg(const TQFPMsg&) = delete;
  TQFPMsg& operator=(const TQFPMsg&) = delete;

  virtual TQSTATUS Serialize(ITQOutputStream* stream);
  virtual TQSTATUS Unserialize(ITQInputStream* stream);
  virtual TQSTATUS GetId(TQULONG* out);
  virtual TQSTATUS SetId(TQULONG id);
  virtual TQSTATUS GetFlags(TQULONG* out);
  virtual TQSTATUS SetFlags(TQULONG flags);
  // The context `id`: a context still held as received bytes is made into
  // an object by `factory` (once; the object then replaces the bytes);
  // without a factory the stored object or bytes are handed out.  0 with
  // *out null when there is no such context.
  virtual TQSTATUS GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out);
  // Sets, replaces or (null object on an existing id) empties the context
  // `id`; a new one goes to the head of the list.
  virtual TQSTATUS SetServiceCtxInt(char marshalled, TQULONG id, ITQObject* object);
  // The payload: received bytes are made into an object by `factory`; with
  // no payload the factory makes an empty one that the body keeps.
  virtual TQSTATUS GetPayloadObj(ITQObjectFactory* factory, ITQObject** out);

  // Number of service contexts held.
  TQULONG ContextCount() const { return contexts_.count; }
  // The payload is still the raw bytes read from a stream.
  bool PayloadMarshalled() const { return payload_marshalled_ != 0; }

 private:
  TQSvcEl* Find(TQULONG id) const;

  TQULONG id_ = 0;
  TQULONG flags_ = 0;
  TQComPtr<ITQObject> payload_;
  TQBYTE payload_marshalled_ = 0;
  TQList contexts_;  // of TQSvcEl, the most recently added first
};

// A reference to a bean object: its id and the engine that serves it.
class TQFPObjectRef final : public TQObjectImpl<TQQI_STANDARD, ITQFPObjectRef> {
 public:
  // A reference to `id` (held) at host and port.
  TQFPObjectRef(TQFPModule* module, ITQObjectId* id, TQULONG host, TQULONG port, TQBYTE colocated);
  // An empty reference to be read from a stream; `storeMgr` (held; null
  // allowed) is the store manager its reads use, else it is fetched the
  // first time.
  explicit TQFPObjectRef(TQFPModule* module, ITQEBStoreMgr* storeMgr = nullptr);
  ~TQFPObjectRef() override;

  TQSTATUS Serialize(ITQOutputStream* stream) override;
  // Reads the reference body; the store manager ("IID_ITQEBStoreMgr") is
  // fetched the first time and reads the id.  The reference is co-located
  // when the bean is not stateless and host and port are this engine's.
  TQSTATUS Unserialize(ITQInputStream* stream) override;
  TQSTATUS GetObjectId(ITQObjectId** out) override;
  TQSTATUS GetHost(TQULONG* out) override;
  TQSTATUS GetPort(TQULONG* out) override;
  TQSTATUS IsColocated(char* out) override;
  TQSTATUS CreateRequest(const char* method, ITQFPRequest** out) override;

 private:
  TQComPtr<TQFPModule> module_;
  TQComPtr<ITQEBStoreMgr> store_mgr_;
  TQComPtr<ITQObjectId> id_;
  TQULONG host_ = 0;
  TQULONG port_ = 0;
  TQBYTE colocated_ = 0;
};

// A bean call.  The stub manager ("IID_ITQFPStubMgr") is fetched from the
// module's context when the request is made; it reads the target reference
// when a request is read and sends the request on Invoke.
class TQFPRequest final : public TQObjectImpl<TQQI_STANDARD, ITQFPRequest> {
 public:
  // A new call to `target` (held) for `method` (copied), numbered from
  // gTQFPReqCntr.
  TQFPRequest(TQFPModule* module, ITQFPObjectRef* target, const char* method);
  // An empty request to be read (id 0, no target, no method).  `stubMgr`
  // (held; null allowed) is the stub manager already fetched from the
  // context under "IID_ITQFPStubMgr" by its caller, else it is fetched here.
  explicit TQFPRequest(TQFPModule* module, ITQFPStubMgr* stubMgr = nullptr);
  ~TQFPRequest() override;

  TQSTATUS Serialize(ITQOutputStream* stream) override;
  TQSTATUS Unserialize(ITQInputStream* stream) override;
  TQSTATUS GetId(TQULONG* out) override;
  TQSTATUS SetId(TQULONG id) override;
  TQSTATUS GetFlags(TQULONG* out) override;
  TQSTATUS SetFlags(TQULONG flags) override;
  TQSTATUS GetTarget(ITQFPObjectRef** out) override;
  TQSTATUS GetMethod(char** out) override;
  TQSTATUS GetMethodWithCopy(char* buffer, TQULONG size) override;
  TQSTATUS GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) override;
  TQSTATUS SetServiceCtx(TQULONG id, ITQObject* ctx) override;
  TQSTATUS GetPayloadObj(ITQObjectFactory* factory, ITQObject** out) override;
  TQSTATUS Invoke(ITQFPReply** out) override;

  // A number that identifies this request object among the live ones of
  // the process (never 0; taken from a process-wide 32-bit counter when the
  // object is made).  Interceptor requests key their closures with it.
  TQULONG Serial() const { return serial_; }
  TQFPMsg* Body() { return &body_; }

 private:
  TQComPtr<TQFPModule> module_;
  TQFPMsg body_;
  TQComPtr<ITQFPObjectRef> target_;
  std::unique_ptr<char[]> method_;
  TQComPtr<ITQFPStubMgr> stub_mgr_;
  TQULONG serial_;
};

// The answer to a request.
class TQFPReply final : public TQObjectImpl<TQQI_STANDARD, ITQFPReply> {
 public:
  // A reply to `request` (held; null allowed): it repeats the request's id.
  TQFPReply(TQFPModule* module, ITQFPRequest* request);
  ~TQFPReply() override;

  TQSTATUS Serialize(ITQOutputStream* stream) override;
  TQSTATUS Unserialize(ITQInputStream* stream) override;
  TQSTATUS GetId(TQULONG* out) override;
  TQSTATUS SetId(TQULONG id) override;
  TQSTATUS GetFlags(TQULONG* out) override;
  TQSTATUS SetFlags(TQULONG flags) override;
  TQSTATUS GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) override;
  TQSTATUS SetServiceCtx(TQULONG id, ITQObject* ctx) override;
  TQSTATUS GetPayloadObj(ITQObjectFactory* factory, ITQObject** out) override;
  TQSTATUS GetExceptionMode(TQULONG* out) override;
  TQSTATUS SetExceptionMode(TQULONG mode) override;
  TQSTATUS GetSystemExceptionId(TQULONG* out) override;
  TQSTATUS SetSystemExceptionId(TQULONG id) override;

  // The request this reply answers (borrowed; may be null).
  ITQFPRequest* Request() const { return request_.get(); }
  TQFPMsg* Body() { return &body_; }

 private:
  TQComPtr<TQFPModule> module_;
  TQFPMsg body_;
  TQULONG mode_ = 0;
  TQULONG exid_ = 0;
  TQComPtr<ITQFPRequest> request_;
};

// The request counter: the next request's id (starts at 1 in each process)
// and the mutex that guards it.
extern TQMutex gTQFPReqCntrCS;
extern TQULONG gTQFPReqCntr TQ_GUARDED_BY(gTQFPReqCntrCS);

// The serial number of a request object (see TQFPRequest::Serial), for any
// request made by this library; 0x8024000d for one made elsewhere, null
// arguments 0x80240002.
TQSTATUS TQFPGetRequestSerial(ITQFPRequest* request, TQULONG* out);

// A new reply for `request`.  Null out or request 0x80240002, no memory
// 0x80240008.
TQSTATUS TQFPCreateReply(TQFPModule* module, ITQFPRequest* request, ITQFPReply** out);
// Turns a raw received buffer (`raw` must answer ITQBuffer) into a new
// object made by `factory` and read from the buffer with ReadObject.
TQSTATUS TQUnmarshalObj(ITQObject* raw, ITQObjectFactory* factory, ITQObject** out);
// The object form of a request or reply in a new buffer, and back.  Reading
// refuses a buffer whose frame holds no object (0x8024000d).
TQSTATUS TQFPSerializeRequest(ITQFPRequest* request, ITQBuffer** out);
TQSTATUS TQFPUnserializeRequest(TQFPModule* module, ITQBuffer* buffer, ITQFPRequest** out);
TQSTATUS TQFPSerializeReply(ITQFPReply* reply, ITQBuffer** out);
// The object form of any object (u8 1, u32 length, body) in a new buffer.
TQSTATUS TQFPWriteObjectForm(ITQObject* object, ITQBuffer** out);
// Writes the object form of `object` (as TQFPWriteObjectForm makes it) as
// the BLOB value `key` of `list`, straight
// from the stream that wrote it.
TQSTATUS TQFPSetObjectForm(ITQValList* list, const char* key, ITQObject* object);
TQSTATUS TQFPUnserializeReply(TQFPModule* module, ITQFPRequest* request, ITQBuffer* buffer, ITQFPReply** out);
// The same reads from bytes the caller keeps until the call returns (the
// value of a list, read where it lies instead of through a copy).
TQSTATUS TQFPReadRequest(TQFPModule* module, const unsigned char* bytes, TQULONG size, ITQFPRequest** out);
// As TQFPReadRequest, the request reading its references through `stubMgr`
// (the caller's, fetched from the context under "IID_ITQFPStubMgr").
TQSTATUS TQFPReadRequestWith(TQFPModule* module, ITQFPStubMgr* stubMgr, const unsigned char* bytes, TQULONG size,
                             ITQFPRequest** out);
TQSTATUS TQFPReadReply(TQFPModule* module, ITQFPRequest* request, const unsigned char* bytes, TQULONG size,
                       ITQFPReply** out);
// The system exception id for a send's status: 0x8024001d gives 8,
// 0x8024001e gives 9, any other 0.  Null out 0x80240002.
TQSTATUS TQMapHRToExid(TQULONG status, TQULONG* out);

// The target of `request` and its object id; TQ_E_FAIL when the request
// names no target or the target no id.
TQSTATUS TQFPTargetObjectId(ITQFPRequest* request, ITQFPObjectRef** target, ITQObjectId** id);

// The braced upper-case text of a GUID as TQGUIDToString writes it (38
// characters and a NUL, so `out` holds at least TQ_GUID_TEXT_SIZE bytes),
// without going through a formatted print: a remote call names its bean
// class this way on every call.
void TQFPGuidText(const GUID& guid, char* out);

// The home GUID text of the stub manager: at most 63 characters, read and
// changed under its own lock.
class TQFPHomeGuid {
 public:
  TQFPHomeGuid();
  ~TQFPHomeGuid();
  TQFPHomeGuid(const TQFPHomeGuid&) = delete;
  TQFPHomeGuid& operator=(const TQFPHomeGuid&) = delete;

  static constexpr TQULONG kSize = 64;  // the field, with its NUL
  // Stores `text`; null 0x80240002, a text of kSize bytes or more
  // 0x8024000d (the held text is left as it was).
  TQSTATUS Set(const char* text);
  // Empties the text.
  void Clear();
  // Copies the text with its NUL into `out` (kSize bytes); false when empty.
  bool Copy(char out[kSize]) const;

 private:
  mutable TQMutex mu_;
  char text_[kSize] TQ_GUARDED_BY(mu_) = {};
};
