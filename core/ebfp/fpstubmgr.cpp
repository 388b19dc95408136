/*
 * The calling side of bean calls: it makes and converts object references, decides where a request
 * goes, and sends it. SendReq drives the rest. It asks whether the target is local, runs the first
 * interceptor step, sets the request's flags, picks one of four routes and runs the last
 * interceptor step on the reply. A send that yields no reply is turned into a reply carrying a
 * system exception, so the caller sees one form of answer. Remote calls to the boot bean can be
 * redirected by a configured home text. The store manager is fetched once and shared between
 * threads through an atomic slot.
 */
#include "fpstubmgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fpxptrreq.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqctxsvc.h"
#include "tqengine.h"
#include "tqgds.h"
#include "tqprofile.h"
#include "tqvallist.h"

namespace {

// Must equal the key the skeleton manager reads requests from and writes replies under.
constexpr char kMessageKey[] = "EnterpriseBeanMsg";
constexpr char kRequestMgrKey[] = "TQRequestMgr";
constexpr char kXARequestMgr[] = "IID_ITQXARequestMgr";
constexpr char kGetHome[] = "getHome";
constexpr char kEnginePrefix[] = "engine=";
// sizeof counts the terminating zero, so one is taken off, which gives 7 for "engine=".
constexpr std::size_t kEnginePrefixLength = sizeof kEnginePrefix - 1;
constexpr TQULONG kHostTextMax = 80;

// The target's object id with its ITQEBObjectId face.
TQSTATUS TargetId(ITQFPRequest* request, ITQFPObjectRef** target, ITQEBObjectId** out) {
  *out = nullptr;
  TQComPtr<ITQObjectId> id;
  TQSTATUS st = TQFPTargetObjectId(request, target, id.put());
  if (st != TQ_S_OK) return st;
  // The caller gets a reference of its own through out, and the plain object id is released on
  // return.
  return TQAs(id.get(), out);
}

}  // namespace

TQFPStubMgr::TQFPStubMgr(TQFPModule* module, ITQFPSkelMgr* skel, ITQFPXAMgr* xa, ITQEBInterceptorCB* interceptors)
    : module_(TQComPtr<TQFPModule>::share(module)),
      interceptors_(TQComPtr<ITQEBInterceptorCB>::share(interceptors)),
      skel_(TQComPtr<ITQFPSkelMgr>::share(skel)),
      xa_(TQComPtr<ITQFPXAMgr>::share(xa)) {
  // Without the metadata manager the object still works in part: references can be made, but
  // UsePassByValue fails, and so does IsColocated for a stateless bean that has no registered
  // dispatcher.
  if (module_ && module_->ContextGet("IID_ITQEBMetaMgr", meta_.put()) != TQ_S_OK) meta_.reset();
}

// The store manager first, then the members in reverse order of
// declaration, the module last.
TQFPStubMgr::~TQFPStubMgr() { TQComPtr<ITQEBStoreMgr> store(store_mgr_.exchange(nullptr)); }

// --- references -------------------------------------------------------------------

ITQEBStoreMgr* TQFPStubMgr::StoreMgr() {
  // The slot owns one raw reference, which the destructor gives back. Callers get the pointer
  // without a reference of their own, so it is valid only as long as this manager lives.
  ITQEBStoreMgr* held = store_mgr_.load(std::memory_order_acquire);
  if (held != nullptr || !module_) return held;
  TQComPtr<ITQEBStoreMgr> fetched;
  if (module_->ContextGet("IID_ITQEBStoreMgr", fetched.put()) != TQ_S_OK || !fetched) return nullptr;
  // Two first reads at once: one fetch is kept, the other given back.
  ITQEBStoreMgr* mine = fetched.get();
  // When another thread stored its pointer first, the exchange fails and writes that pointer into
  // held, which is returned. The local fetch is then released by its smart pointer.
  if (!store_mgr_.compare_exchange_strong(held, mine, std::memory_order_acq_rel)) return held;
  return fetched.detach();  // now the slot's reference
}

TQSTATUS TQFPStubMgr::UnmarshalRef(ITQInputStream* stream, ITQFPObjectRef** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (stream == nullptr) return TQ_E_INVALIDARG;
  // The reference reads its id through the store manager kept here instead
  // of asking the context for it itself (without one it asks, and fails as
  // it did).
  TQComPtr<TQFPObjectRef> ref(new (std::nothrow) TQFPObjectRef(module_.get(), StoreMgr()));
  if (!ref) return TQ_E_OUTOFMEMORY;
  // The reference fills itself from the stream. It is handed out only after a complete read, so on
  // failure out stays null and the half-read object is released.
  TQSTATUS st = stream->ReadObject(ref->AsObject());
  if (st != TQ_S_OK) return st;
  *out = ref.detach();
  return TQ_S_OK;
}

TQSTATUS TQFPStubMgr::RefToString(ITQFPObjectRef* ref, char* buffer, TQULONG size) {
  if (ref == nullptr || buffer == nullptr) return TQ_E_INVALIDARG;
  // Leaves an empty text on later failures. A size of 0 means there is no room even for the
  // terminator, so nothing is written here.
  if (size > 0) buffer[0] = '\0';
  TQComPtr<ITQBuffer> bytes;
  TQSTATUS st = TQFPWriteObjectForm(ref, bytes.put());
  if (st != TQ_S_OK) return st;
  st = TQBufToString(bytes.get(), buffer, size);
  // A buffer that is too small is reported as an invalid argument, so callers cannot tell it apart
  // from a null pointer by the status.
  return st == TQ_E_BUFTOOSMALL ? TQ_E_INVALIDARG : st;
}

TQSTATUS TQFPStubMgr::StringToRef(const char* text, ITQFPObjectRef** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (text == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQBuffer> bytes;
  TQSTATUS st = TQStringToBuf(text, bytes.put());
  if (st != TQ_S_OK) return st;
  // A text whose frame holds no object gives no reference.
  if (bytes->GetSize() == 0 || bytes->GetAddress() == nullptr || bytes->GetAddress()[0] == 0) return TQ_E_FAIL;
  TQComPtr<ITQInputStream> is;
  st = TQCreateInputStreamByBuf(TQSTREAM_PACKED, bytes.get(), is.put());
  if (st != TQ_S_OK) return st;
  if (!is) return TQ_E_OUTOFMEMORY;
  TQComPtr<TQFPObjectRef> ref(new (std::nothrow) TQFPObjectRef(module_.get(), StoreMgr()));
  if (!ref) return TQ_E_OUTOFMEMORY;
  // The mirror of RefToString: the decoded bytes are read as a packed stream into a new reference,
  // which reaches the caller only if the read succeeds.
  st = is->ReadObject(ref->AsObject());
  if (st != TQ_S_OK) return st;
  *out = ref.detach();
  return TQ_S_OK;
}

TQSTATUS TQFPStubMgr::CreateRef(ITQEBObjectId* id, ITQFPObjectRef** out) {
  if (out == nullptr || id == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  char stateless = 0;
  TQSTATUS st = id->IsStateless(&stateless);
  if (st != TQ_S_OK) return st;
  TQULONG host = 0, port = 0;
  // A stateful bean lives in the engine that made it, so its reference carries this engine's
  // address. A stateless one keeps 0 and 0, which SendRemoteReq later takes to mean the main
  // engine.
  if (!stateless) {
    host = TQGetThisEngineHost();
    port = TQGetThisEnginePort();
  }
  auto* ref = new (std::nothrow) TQFPObjectRef(module_.get(), id, host, port, 1);
  if (ref == nullptr) return TQ_E_OUTOFMEMORY;
  *out = ref;
  return TQ_S_OK;
}

// --- decisions ---------------------------------------------------------------------

TQSTATUS TQFPStubMgr::IsColocated(ITQFPRequest* request, char* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  if (request == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQFPObjectRef> target;
  TQComPtr<ITQEBObjectId> id;
  TQSTATUS st = TargetId(request, target.put(), id.put());
  if (st != TQ_S_OK) return st;
  char stateless = 0;
  if ((st = id->IsStateless(&stateless)) != TQ_S_OK) return st;
  // For a stateful bean the reference itself decides. The checks below, which look for a
  // dispatcher or a local deployment, are for stateless beans.
  if (!stateless) return target->IsColocated(out);

  GUID guid{};
  if ((st = id->GetGUID(&guid)) != TQ_S_OK) return st;
  if (guid == TQEBBootGUID) {
    // The comparison covers the 7 characters of "getHome" without the terminator, so longer method
    // names that begin with it match too. A method name that cannot be read falls through to the
    // ordinary checks.
    char* method = nullptr;
    if (request->GetMethod(&method) == TQ_S_OK && method != nullptr &&
        std::strncmp(method, kGetHome, sizeof kGetHome - 1) == 0) {
      return TQ_S_OK;  // home lookups of the boot bean always go remote
    }
  }
  // A registered dispatcher proves that the bean is served here, so the metadata is not asked. A
  // failed lookup is not an error and moves on to the metadata.
  if (skel_) {
    TQComPtr<ITQObject> dispatcher;
    if (skel_->LookupDispatcher(id.get(), dispatcher.put()) == TQ_S_OK && dispatcher) {
      *out = 1;
      return TQ_S_OK;
    }
    dispatcher.reset();
  }
  if (!meta_) return TQ_E_FAIL;
  char local = 0;
  st = meta_->IsAvailableLocally(guid, &local);
  if (st != TQ_S_OK) return st;
  *out = local ? 1 : 0;
  return TQ_S_OK;
}

TQSTATUS TQFPStubMgr::UsePassByValue(ITQFPRequest* request, char* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  if (request == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQFPObjectRef> target;
  TQComPtr<ITQEBObjectId> id;
  TQSTATUS st = TargetId(request, target.put(), id.put());
  if (st != TQ_S_OK) return st;
  GUID guid{};
  if ((st = id->GetGUID(&guid)) != TQ_S_OK) return st;
  if (!meta_) return TQ_E_FAIL;
  TQComPtr<ITQEBMetaDeployment> desc;
  st = meta_->GetDeploymentDescriptor(guid, 1, nullptr, 0, desc.put());
  if (st == TQ_S_OK && !desc) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return st;
  char* method = nullptr;
  // The status is not checked: if the call fails and leaves method null, the lookup below asks for
  // the descriptor without a method name.
  request->GetMethod(&method);
  TQComPtr<ITQEBMetaControl> control;
  st = desc->GetControlDescriptorByMethod(method, nullptr, 0, control.put());
  // A method without a descriptor of its own takes the one registered for no particular method.
  // Only when that is absent too does the question fail.
  if (st != TQ_S_OK || !control) {
    st = desc->GetControlDescriptorByMethod(nullptr, nullptr, 0, control.put());
    if (st == TQ_S_OK && !control) st = TQ_E_FAIL;
    if (st != TQ_S_OK) return st;
  }
  char byValue = 0;
  // When the setting cannot be read, out keeps the 0 from the start and the call goes by
  // reference.
  if (control->GetPassByValue(&byValue) == TQ_S_OK) *out = byValue ? 1 : 0;
  return TQ_S_OK;
}

// --- sending -------------------------------------------------------------------------

void TQFPStubMgr::RequestFailure(ITQFPRequest* request, ITQFPReply* reply, TQXptrStep step, char colocated) {
  // Best effort, like its counterpart on the serving side. The step passed in tells the
  // interceptors how far the request got, and reply is null before one exists.
  if (!interceptors_ || g_pXptrMgr == nullptr) return;
  TQComPtr<TQFPXptrReq> xr;
  if (g_pXptrMgr->AllocTQFPXptrReq(xr.put()) != TQ_S_OK) return;
  xr->Init(module_.get(), request, reply, step);
  interceptors_->RequestFailure(xr.get(), colocated);
}

TQSTATUS TQFPStubMgr::SendReq(ITQFPRequest* request, ITQFPReply** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (request == nullptr) return TQ_E_INVALIDARG;
  char colocated = 0;
  TQSTATUS st = IsColocated(request, &colocated);
  // No interceptor has seen the request yet, so there is nobody to notify of this failure.
  if (st != TQ_S_OK) return st;

  // Step 0.
  TQULONG mode = 0, exid = 0;
  if (interceptors_) {
    TQComPtr<TQFPXptrReq> xr;
    if (g_pXptrMgr == nullptr || g_pXptrMgr->AllocTQFPXptrReq(xr.put()) != TQ_S_OK) return TQ_E_OUTOFMEMORY;
    xr->Init(module_.get(), request, nullptr, TQXptrStep::SendRequestPreMarshal);
    st = interceptors_->SendRequestPreMarshal(xr.get(), colocated);
    if (st == TQ_S_OK) {
      xr->GetExceptionMode(&mode);
      if (mode == TQFP_MODE_SYSTEM) xr->GetSystemExceptionId(&exid);
    }
    xr.reset();
    if (st != TQ_S_OK) {
      // The step may have taken effect in some interceptors before it failed, so they are told
      // that the request ends here.
      RequestFailure(request, nullptr, TQXptrStep::SendRequestPreMarshal, colocated);
      return st;
    }
  }

  TQComPtr<ITQFPReply> reply;
  // Kept apart from st: a failed send does not end the method but becomes a system exception in
  // the reply, so step 5 still runs.
  TQSTATUS sent = TQ_S_OK;
  // A non-zero mode means step 0 raised an exception. The request is then not sent, and the reply
  // built below carries that mode and id.
  if (mode == 0) {
    char byValue = 0, xaRouting = 0;
    TQULONG flags = 0;
    st = UsePassByValue(request, &byValue);
    if (st == TQ_S_OK && byValue) {
      st = request->GetFlags(&flags);
      // The flags are read first and the new bit is added with OR, so bits set earlier survive.
      // The XA flag below is added in the same way, on top of this one.
      if (st == TQ_S_OK) st = request->SetFlags(flags | TQFP_FLAG_BYVALUE);
    }
    // A missing XA manager is a failure and not a "no": the routing question has to be answered
    // before a route is chosen.
    if (st == TQ_S_OK) st = xa_ ? xa_->RequiresXARouting(request, &xaRouting) : TQ_E_FAIL;
    if (st == TQ_S_OK && xaRouting) {
      st = request->GetFlags(&flags);
      if (st == TQ_S_OK) st = request->SetFlags(flags | TQFP_FLAG_XA);
    }
    if (st != TQ_S_OK) {
      RequestFailure(request, nullptr, TQXptrStep::SendRequestPreMarshal, colocated);
      return st;
    }
    // The order of the tests matters. XA routing wins over pass by value for a local target, and
    // the direct call to the skeleton manager is left for requests that need neither. Anything not
    // colocated goes remote, with the flags telling what it needs.
    if (colocated && xaRouting) {
      sent = xa_->SendInternalReq(request, reply.put());
    } else if (colocated && byValue) {
      sent = SendSerializedReq(request, reply.put());
    } else if (colocated) {
      sent = skel_ ? skel_->ReceiveReq(request, 1, reply.put()) : TQ_E_FAIL;
    } else {
      sent = SendRemoteReq(request, reply.put());
    }
  }

  // Reached without a reply either because step 0 raised an exception or because the send produced
  // none. In the second case the send's status is mapped to an exception id. When a reply did come
  // back, the status in sent is not looked at.
  if (!reply) {
    st = TQFPCreateReply(module_.get(), request, reply.put());
    if (st != TQ_S_OK) {
      RequestFailure(request, nullptr, TQXptrStep::SendRequestPreMarshal, colocated);
      return st;
    }
    if (mode == 0) {
      mode = TQFP_MODE_SYSTEM;
      TQMapHRToExid(sent, &exid);
    }
    reply->SetExceptionMode(mode);
    reply->SetSystemExceptionId(exid);
  }

  // Step 5.
  st = TQ_S_OK;
  if (interceptors_) {
    TQComPtr<TQFPXptrReq> xr;
    if (g_pXptrMgr == nullptr || g_pXptrMgr->AllocTQFPXptrReq(xr.put()) != TQ_S_OK) {
      // The reply exists by now, so it goes along, and the step named is the one that could not be
      // run.
      RequestFailure(request, reply.get(), TQXptrStep::ReceiveReply, colocated);
      return TQ_E_OUTOFMEMORY;
    }
    xr->Init(module_.get(), request, reply.get(), TQXptrStep::ReceiveReply);
    st = interceptors_->ReceiveReply(xr.get(), colocated);
  }
  if (st != TQ_S_OK) return st;
  *out = reply.detach();
  return TQ_S_OK;
}

TQSTATUS TQFPStubMgr::SendSerializedReq(ITQFPRequest* request, ITQFPReply** out) {
  if (out == nullptr || request == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQBuffer> in;
  TQSTATUS st = TQFPWriteObjectForm(request, in.put());
  if (st != TQ_S_OK) return st;
  if (!skel_) return TQ_E_FAIL;
  TQComPtr<ITQBuffer> answer;
  // The request and its reply cross as bytes although both sides are in one process. The bean
  // therefore works on copies, which is what pass by value asks for.
  st = skel_->ReceiveSerializedReq(in.get(), answer.put());
  if (st != TQ_S_OK) return st;
  if (!answer) return TQ_E_FAIL;
  return TQFPUnserializeReply(module_.get(), request, answer.get(), out);
}

TQSTATUS TQFPStubMgr::SendRemoteReq(ITQFPRequest* request, ITQFPReply** out) {
  if (request == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // This check also covers a null module, so module_ can be used further down without another
  // test.
  ITQContext* ctx = module_ ? module_->Context() : nullptr;
  if (ctx == nullptr) return TQ_E_FAIL;
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> answer(TQCreateValList());
  if (!in || !answer) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = TQFPSetObjectForm(in.get(), kMessageKey, request);
  if (st != TQ_S_OK) return st;

  TQComPtr<ITQFPObjectRef> target;
  TQComPtr<ITQEBObjectId> id;
  if ((st = TargetId(request, target.put(), id.put())) != TQ_S_OK) return st;
  GUID guid{};
  TQULONG host = 0, port = 0;
  if ((st = id->GetGUID(&guid)) != TQ_S_OK) return st;
  if ((st = target->GetHost(&host)) != TQ_S_OK) return st;
  if ((st = target->GetPort(&port)) != TQ_S_OK) return st;
  char name[TQFPHomeGuid::kSize] = "";
  // The name buffer must hold either a GUID text, copied in at full size below, or a relocated
  // home name. The assertion covers the first case and RelocateHome checks the second against
  // sizeof name.
  static_assert(sizeof name >= TQ_GUID_TEXT_SIZE);
  {
    // The text of the bean last called from this thread is kept: a client
    // calls the same few beans over and over.
    struct Last {
      GUID guid{};
      char text[TQ_GUID_TEXT_SIZE] = "";
    };
    thread_local Last last;
    // An empty text marks a cache that was never filled. Without that test, an all-zero GUID would
    // match the initial value and send an empty name. Being thread_local, the cache needs no lock.
    if (last.text[0] == '\0' || !(last.guid == guid)) {
      TQFPGuidText(guid, last.text);
      last.guid = guid;
    }
    std::memcpy(name, last.text, TQ_GUID_TEXT_SIZE);
  }
  // References to stateless beans carry no address, as CreateRef leaves both at 0, so they go to
  // the main engine.
  if (host == 0 && port == 0) {
    host = TQGetMainEngineHost();
    port = TQGetMainEnginePort();
  }

  TQULONG flags = 0;
  if ((st = request->GetFlags(&flags)) != TQ_S_OK) return st;
  const bool xa = (flags & TQFP_FLAG_XA) != 0;
  if (xa && (st = in->SetValString(kRequestMgrKey, kXARequestMgr)) != TQ_S_OK) return st;

  if (guid == TQEBBootGUID) {
    char home[TQFPHomeGuid::kSize];
    // The copy only answers whether a home is set; RelocateHome fetches the text again itself. It
    // then replaces name, host and port, so the address taken from the reference no longer counts
    // for this call.
    if (home_guid_.Copy(home)) {
      if ((st = RelocateHome(name, &host, &port, sizeof name)) != TQ_S_OK) return st;
    }
  }

  if (xa) {
    // The wrapper would name the unbounded request manager in the list; an
    // XA call must reach the other engine's XA request manager.
    TQComPtr<ITQNewRequest> requests;
    if ((st = module_->ContextGet("IID_ITQNewRequest", requests.put())) != TQ_S_OK) return st;
    if (!requests) return TQ_E_FAIL;
    st = requests->NewRequest(name, in.get(), answer.get(), host, port, 0);
  } else {
    st = TQContextNewRequest(ctx, name, in.get(), answer.get(), host, port, 0);
  }
  if (st != TQ_S_OK) return st;

  TQULONG size = 0;
  const unsigned char* bytes = TQGetValListBLOB(answer.get(), kMessageKey, &size);
  // The answer arrived but carries no message, which is how ReceiveRemoteReq answers when it has
  // no reply. It is treated as a failure here, and SendReq turns it into a system exception.
  if (bytes == nullptr || size == 0) return TQ_E_FAIL;
  // The outgoing list is finished with, so its copy of the request is freed before the reply is
  // decoded.
  in.reset();
  // Read where the value lies in the answer, which stays as it is meanwhile.
  return TQFPReadReply(module_.get(), request, bytes, size, out);
}

// --- the home GUID -------------------------------------------------------------------

TQSTATUS TQFPStubMgr::SetHomeGuid(const char* guidText) { return home_guid_.Set(guidText); }

TQSTATUS TQFPStubMgr::ClearHomeGuid(const char* guidText) {
  // The text is only checked for null and not compared with the stored one, so any non-null
  // argument clears the current home.
  if (guidText == nullptr) return TQ_E_INVALIDARG;
  home_guid_.Clear();
  return TQ_S_OK;
}

// Accepts two forms. A plain text becomes the name and goes to the main engine. With
// "engine=3:ABC", ABC becomes the name, and host and port are read from the key ENG\3. The three
// outputs are written only after the checks of the chosen form have passed, so a failure leaves
// them as they were.
TQSTATUS TQFPStubMgr::RelocateHome(char* name, TQULONG* host, TQULONG* port, TQULONG nameSize) {
  if (name == nullptr || host == nullptr || port == nullptr) return TQ_E_INVALIDARG;
  char text[TQFPHomeGuid::kSize];
  home_guid_.Copy(text);
  const std::size_t length = std::strlen(text);
  if (std::strncmp(text, kEnginePrefix, kEnginePrefixLength) != 0) {
    if (length + 1 > nameSize) return TQ_E_BUFTOOSMALL;
    std::memcpy(name, text, length + 1);
    *host = TQGetMainEngineHost();
    *port = TQGetMainEnginePort();
    return TQ_S_OK;
  }
  const char* colon = std::strchr(text, ':');
  // The prefix is 7 characters, so at least 9 are needed: one digit, the colon and the prefix.
  if (length <= kEnginePrefixLength + 1 || colon == nullptr) return TQ_E_FAIL;
  const char* home = colon + 1;

  // At most four digits after "engine=", cut at the colon.
  char digits[5] = "";
  std::size_t n = 0;
  for (const char* p = text + kEnginePrefixLength; n < 4 && *p != '\0' && *p != ':'; ++p) digits[n++] = *p;
  digits[n] = '\0';
  const long engine = std::strtol(digits, nullptr, 10);
  // Engines 1 to 10 are accepted. With the cut at four digits, "engine=12345:X" is read as 1234
  // and refused, while "engine=0010:X" gives 10. Text without leading digits converts to 0 and is
  // refused as well.
  if (engine <= 0 || engine > 10) return TQ_E_FAIL;

  ITQContext* ctx = module_ ? module_->Context() : nullptr;
  TQComPtr<ITQGDSKey> current(ctx ? TQGDSCurrent(ctx) : nullptr);
  if (!current) return TQ_E_FAIL;
  char subKey[32];
  std::snprintf(subKey, sizeof subKey, "%s\\%d", "ENG", static_cast<int>(engine));
  TQComPtr<ITQGDSKey> key;
  TQSTATUS st = current->GetSubKey(subKey, key.put());
  if (st == TQ_S_OK && !key) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return st;
  char hostText[kHostTextMax + 1] = "";
  // The length offered is one less than the array, which keeps a byte free for the terminator.
  TQULONG type = 0, dataLength = kHostTextMax;
  st = key->GetValue("Host", &type, reinterpret_cast<unsigned char*>(hostText), &dataLength);
  if (st != TQ_S_OK) return st;
  if (type != TQGDS_TYPE_STRING) return TQ_E_FAIL;
  // The stored string need not end in a zero, so one is placed after the returned length. The
  // length is capped at 80, the last index of the 81-byte array.
  hostText[dataLength < kHostTextMax ? dataLength : kHostTextMax] = '\0';
  TQULONG portValue = 0;
  // dataLength carries the buffer size in and the data size out, so it has to be set again after
  // the host was read.
  dataLength = sizeof portValue;
  st = key->GetValue("Port", &type, reinterpret_cast<unsigned char*>(&portValue), &dataLength);
  if (st != TQ_S_OK) return st;
  // A value of another type or size would leave portValue partly filled or meaningless, so it is
  // refused before use.
  if (type != TQGDS_TYPE_DWORD || dataLength != sizeof portValue) return TQ_E_FAIL;

  const std::size_t homeLength = std::strlen(home);
  // The extra 1 is for the terminator, which is copied along with the name.
  if (homeLength + 1 > nameSize) return TQ_E_BUFTOOSMALL;
  std::memcpy(name, home, homeLength + 1);
  *host = TQHostStringToINET(hostText);
  *port = portValue;
  return TQ_S_OK;
}
