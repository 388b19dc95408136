// The natives of com.zivezevivi.ebfp through which Java stubs and skeletons
// drive remote invocation: references, requests, replies, dispatchers and
// the stub and skeleton managers.  They keep no state.
#include <memory>
#include <new>

#include "jvbeanwire_natives.h"
#include "tqbuffer.h"
#include "tqeb.h"
#include "tqjvframe.h"
#include "tqstream.h"
#include "tqvallist.h"

using HCOM = Hcom_zivezevivi_types_COM;
using tqjv::Ref;
using tqjv::Take;
using tqjv::WrapOnSuccess;

namespace {

// A number output returned as an int: 0 when the call failed.
template <class I, class Op>
std::int32_t NumberOut(HCOM* self, Op&& op) {
  // Java cannot tell a failed call from a stored 0 through this path, because the status is
  // dropped here. The cast keeps the low 32 bits, so 0xC0A80001 reaches Java as -1062731775 and
  // has to be read there as unsigned.
  return tqjv::Number<I>(self, [&](I* p) -> std::int32_t {
    TQULONG value = 0;
    return op(p, &value) == TQ_S_OK ? static_cast<std::int32_t>(value) : 0;
  });
}

// serialize and unserialize of the message classes reach the object through
// ITQSerializable.
std::int32_t SerializeTo(HCOM* self, HCOM* stream) {
  // The query for ITQSerializable is made on the message itself, so one helper serves references,
  // requests and replies alike, whatever their own interface is.
  return tqjv::Status<ITQSerializable>(self, [&](ITQSerializable* s) {
    // The reference has to outlive the Serialize call, which gets a bare pointer. Take can come
    // back empty; that is not checked here, so the null goes on to Serialize and the status it
    // returns is the answer.
    Ref<ITQOutputStream> os = Take<ITQOutputStream>(stream);
    return s->Serialize(os.get());
  });
}
// Mirror of SerializeTo with an input stream: the object behind self is refilled in place, so Java
// keeps using the same wrapper and gets just the status back.
std::int32_t UnserializeFrom(HCOM* self, HCOM* stream) {
  return tqjv::Status<ITQSerializable>(self, [&](ITQSerializable* s) {
    Ref<ITQInputStream> is = Take<ITQInputStream>(stream);
    return s->Unserialize(is.get());
  });
}

// M is the message interface, ITQFPRequest or ITQFPReply. The context comes back as a plain
// ITQObject, so it is wrapped in the general COM class and the Java caller has to ask it for the
// interface it needs.
template <class M>
HCOM* ServiceCtxOf(HCOM* self, std::int32_t id, HCOM* factory) {
  return WrapOnSuccess<M, ITQObject>(self, kTQJavaCOMClass, [&](M* m, ITQObject** out) {
    Ref<ITQObjectFactory> f = Take<ITQObjectFactory>(factory);
    // The id is converted to unsigned, so a Java id of -1 becomes the largest TQULONG.
    // SetServiceCtxOf converts in the same way, which keeps an id stored from Java findable from
    // Java.
    return m->GetServiceCtx(static_cast<TQULONG>(id), f.get(), out);
  });
}

// Counterpart of ServiceCtxOf. The reference taken on the object is dropped when the lambda ends,
// so the message has to hold its own if it keeps the object.
template <class M>
std::int32_t SetServiceCtxOf(HCOM* self, std::int32_t id, HCOM* object) {
  return tqjv::Status<M>(self, [&](M* m) {
    Ref<ITQObject> o = Take<ITQObject>(object);
    return m->SetServiceCtx(static_cast<TQULONG>(id), o.get());
  });
}

// The payload through the library's factory: its Java FPSerializable
// object, or null (no factory yet, a failed call, no payload, or a payload
// that is not implemented in Java).
template <class M>
Hjava_lang_Object* PayloadOf(HCOM* self) {
  // Holds the message for the whole function, since several calls follow and each of them works on
  // a bare pointer.
  Ref<M> m = Take<M>(self);
  if (!m) return nullptr;
  // TQEBFPGetCF returns a reference already counted for the caller, and this Ref takes it over.
  // Before FPModule.init has succeeded there is no factory and the function ends on the next line.
  Ref<ITQObjectFactory> factory(TQEBFPGetCF());
  if (!factory) return nullptr;
  Ref<ITQObject> payload;
  const TQSTATUS st = m->GetPayloadObj(factory.get(), payload.put());
  // The factory is needed just for GetPayloadObj, so its reference goes back before the result is
  // looked at.
  factory.reset();
  if (st != TQ_S_OK || !payload) return nullptr;
  // The payload must still be held while its Java object is looked up; its reference is dropped on
  // return. A payload made by the library's own factory, a TQFPSerializable, can be looked up
  // because it answers ITQJavaWrapper.
  return TQJavaGetJavaObject(payload.get());
}

}  // namespace

// Defines the nine natives that requests and replies share, for Java class C over native interface
// I. The class name is pasted into each function name, so C has to be spelled exactly as in Java:
// FPReply gives com_zivezevivi_ebfp_FPReply_getIdnative. The two serialization natives do not use
// I, as they go through ITQSerializable. A native added here appears in both classes and needs its
// entries in the native list too.
#define JVFP_MSG_DEFINE(C, I)                                                                                    \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_##C##_serializenative(HCOM* self, HCOM* stream) {                \
    return SerializeTo(self, stream);                                                                            \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_##C##_unserializenative(HCOM* self, HCOM* stream) {              \
    return UnserializeFrom(self, stream);                                                                        \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_##C##_getIdnative(HCOM* self) {                                  \
    return NumberOut<I>(self, [](I* m, TQULONG* v) { return m->GetId(v); });                                     \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_##C##_setIdnative(HCOM* self, std::int32_t id) {                 \
    return tqjv::Status<I>(self, [&](I* m) { return m->SetId(static_cast<TQULONG>(id)); });                      \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_##C##_getFlagsnative(HCOM* self) {                               \
    return NumberOut<I>(self, [](I* m, TQULONG* v) { return m->GetFlags(v); });                                  \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_##C##_setFlagsnative(HCOM* self, std::int32_t flags) {           \
    return tqjv::Status<I>(self, [&](I* m) { return m->SetFlags(static_cast<TQULONG>(flags)); });                \
  }                                                                                                              \
  TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_##C##_getServiceCtxnative(HCOM* self, std::int32_t id, HCOM* factory) { \
    return ServiceCtxOf<I>(self, id, factory);                                                                   \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t)                                                                                      \
  com_zivezevivi_ebfp_##C##_setServiceCtxnative(HCOM* self, std::int32_t id, HCOM* object) {                     \
    return SetServiceCtxOf<I>(self, id, object);                                                                 \
  }                                                                                                              \
  TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_ebfp_##C##_getPayloadObjnative(HCOM* self) {                    \
    return PayloadOf<I>(self);                                                                                   \
  }

// ---- FPDispatcher ---------------------------------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_ebfp_FPDispatcher_invokenative(HCOM* self, Hjava_lang_String* method, HCOM* request, HCOM* reply) {
  // Lets Java drive a dispatcher directly. When the object is the TQFPDispatcher of a Java
  // skeleton, the call goes back into Java, to the skeleton method named by the text; a name that
  // is no Java identifier, such as "<init>", gives TQ_E_FAIL there.
  return tqjv::Status<ITQFPDispatcher>(self, [&](ITQFPDispatcher* d) {
    // The converted text belongs to m and lasts until the lambda returns, so m has to stay a named
    // local for as long as Invoke uses the pointer.
    tqjv::CString m(method);
    Ref<ITQFPRequest> rq = Take<ITQFPRequest>(request);
    Ref<ITQFPReply> rp = Take<ITQFPReply>(reply);
    return d->Invoke(m.get(), rq.get(), rp.get());
  });
}

// ---- FPObjectRef -------------------------------------------------------------------

TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPObjectRef_serializenative(HCOM* self, HCOM* stream) {
  return SerializeTo(self, stream);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPObjectRef_unserializenative(HCOM* self, HCOM* stream) {
  return UnserializeFrom(self, stream);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPObjectRef_getObjectIdnative(HCOM* self) {
  // The result is wrapped as the Java bean object identifier although the native call yields the
  // more general ITQObjectId.
  return WrapOnSuccess<ITQFPObjectRef, ITQObjectId>(
      self, kJavaEBObjectIdClass, [](ITQFPObjectRef* r, ITQObjectId** out) { return r->GetObjectId(out); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPObjectRef_getHostnative(HCOM* self) {
  // As with the other number getters, a 0 may mean that the reference could not answer.
  return NumberOut<ITQFPObjectRef>(self, [](ITQFPObjectRef* r, TQULONG* v) { return r->GetHost(v); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPObjectRef_getPortnative(HCOM* self) {
  return NumberOut<ITQFPObjectRef>(self, [](ITQFPObjectRef* r, TQULONG* v) { return r->GetPort(v); });
}
TQJV_NATIVE(bool) com_zivezevivi_ebfp_FPObjectRef_isColocatednative(HCOM* self) {
  // A failed call reads as false, so the caller then treats the object as not colocated. The flag
  // is set beforehand and is read just when the status is TQ_S_OK.
  return tqjv::Flag<ITQFPObjectRef>(self, [](ITQFPObjectRef* r) {
    char flag = 0;
    return r->IsColocated(&flag) == TQ_S_OK ? flag : 0;
  });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPObjectRef_createRequestnative(HCOM* self, Hjava_lang_String* method) {
  // First step of a call made from a Java stub: the new request comes back as an FPRequest, which
  // can then be filled, and sent by its own invoke or by one of the stub manager's send natives.
  return WrapOnSuccess<ITQFPObjectRef, ITQFPRequest>(self, kJavaFPRequestClass,
                                                     [&](ITQFPObjectRef* r, ITQFPRequest** out) {
                                                       tqjv::CString m(method);
                                                       return r->CreateRequest(m.get(), out);
                                                     });
}

// ---- FPReply -------------------------------------------------------------------------

JVFP_MSG_DEFINE(FPReply, ITQFPReply)

TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPReply_getExceptionModenative(HCOM* self) {
  // A result of 0 is ambiguous: it is either the stored mode or a call that failed.
  return NumberOut<ITQFPReply>(self, [](ITQFPReply* r, TQULONG* v) { return r->GetExceptionMode(v); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPReply_setExceptionModenative(HCOM* self, std::int32_t mode) {
  // The mode is passed on without a range check here, so a rejected value shows up just in the
  // returned status.
  return tqjv::Status<ITQFPReply>(self,
                                  [&](ITQFPReply* r) { return r->SetExceptionMode(static_cast<TQULONG>(mode)); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPReply_getSystemExceptionIdnative(HCOM* self) {
  return NumberOut<ITQFPReply>(self, [](ITQFPReply* r, TQULONG* v) { return r->GetSystemExceptionId(v); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPReply_setSystemExceptionIdnative(HCOM* self, std::int32_t id) {
  return tqjv::Status<ITQFPReply>(
      self, [&](ITQFPReply* r) { return r->SetSystemExceptionId(static_cast<TQULONG>(id)); });
}

// ---- FPRequest -----------------------------------------------------------------------

JVFP_MSG_DEFINE(FPRequest, ITQFPRequest)

TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPRequest_getTargetnative(HCOM* self) {
  // The target comes back in a new FPObjectRef wrapper, not in the Java object the request was
  // created from, so Java code should not compare the two by identity.
  return WrapOnSuccess<ITQFPRequest, ITQFPObjectRef>(
      self, kJavaFPObjectRefClass, [](ITQFPRequest* r, ITQFPObjectRef** out) { return r->GetTarget(out); });
}
// The text stays the request's.
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_ebfp_FPRequest_getMethodnative(HCOM* self) {
  // The request has to stay held until the Java string is made, because GetMethod hands out a
  // pointer to text the request owns. Releasing it earlier could leave that pointer dangling.
  Ref<ITQFPRequest> r = Take<ITQFPRequest>(self);
  if (!r) return nullptr;
  char* text = nullptr;
  // A request can succeed here and still have no method text, so the pointer is tested as well as
  // the status. Java gets null in both cases.
  if (r->GetMethod(&text) != TQ_S_OK || text == nullptr) return nullptr;
  return TQMakeJavaString(static_cast<const char*>(text));
}
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_ebfp_FPRequest_getMethodWithCopynative(HCOM* self) {
  // Unlike getMethod, the text is copied into a buffer of kJvFPMethodSize bytes. The dispatcher's
  // name check uses the same constant and accepts names shorter than it, which leaves room for the
  // closing zero byte.
  return static_cast<Hjava_lang_String*>(
      tqjv::Text<ITQFPRequest>(self, kJvFPMethodSize, [](ITQFPRequest* r, char* buffer, TQULONG size) {
        return r->GetMethodWithCopy(buffer, size);
      }));
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPRequest_invokenative(HCOM* self) {
  // A null result does not say why the call failed, since the status is not handed to Java.
  return WrapOnSuccess<ITQFPRequest, ITQFPReply>(self, kJavaFPReplyClass,
                                                 [](ITQFPRequest* r, ITQFPReply** out) { return r->Invoke(out); });
}

// ---- FPSkelMgr -----------------------------------------------------------------------

TQJV_NATIVE(HCOM*)
com_zivezevivi_ebfp_FPSkelMgr_registerDispatchernative(HCOM* self, HCOM* objectId, HCOM* dispatcher) {
  // Does the registration step alone. EBOCPSkelBase's initialize makes the same manager call, but
  // also creates the dispatcher and stores it in the skeleton's field.
  return WrapOnSuccess<ITQFPSkelMgr, ITQFPObjectRef>(self, kJavaFPObjectRefClass,
                                                     [&](ITQFPSkelMgr* m, ITQFPObjectRef** out) {
                                                       Ref<ITQEBObjectId> id = Take<ITQEBObjectId>(objectId);
                                                       // Taken as a plain ITQObject because that is what
                                                       // RegisterDispatcher accepts; whether it really is a
                                                       // dispatcher is not checked here.
                                                       Ref<ITQObject> d = Take<ITQObject>(dispatcher);
                                                       return m->RegisterDispatcher(id.get(), d.get(), out);
                                                     });
}
// The manager hands no object back, so the result is null in practice.
TQJV_NATIVE(HCOM*)
com_zivezevivi_ebfp_FPSkelMgr_unregisterDispatchernative(HCOM* self, HCOM* objectId, HCOM* callback) {
  return WrapOnSuccess<ITQFPSkelMgr, ITQObject>(self, kTQJavaCOMClass, [&](ITQFPSkelMgr* m, ITQObject** out) {
    Ref<ITQEBObjectId> id = Take<ITQEBObjectId>(objectId);
    // The callback may run after this native has returned, when calls on the object are still in
    // progress. Dropping the local reference is fine, as the manager holds its own while the
    // unregistration waits.
    Ref<ITQFPUnregisterCB> cb = Take<ITQFPUnregisterCB>(callback);
    return m->UnregisterDispatcher(id.get(), cb.get(), out);
  });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPSkelMgr_lookupDispatchernative(HCOM* self, HCOM* objectId) {
  // The dispatcher is returned under the general COM class, so Java has to convert it before it
  // can call invoke on it.
  return WrapOnSuccess<ITQFPSkelMgr, ITQObject>(self, kTQJavaCOMClass, [&](ITQFPSkelMgr* m, ITQObject** out) {
    Ref<ITQEBObjectId> id = Take<ITQEBObjectId>(objectId);
    return m->LookupDispatcher(id.get(), out);
  });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPSkelMgr_receiveReqnative(HCOM* self, HCOM* request, bool flag) {
  return WrapOnSuccess<ITQFPSkelMgr, ITQFPReply>(self, kJavaFPReplyClass, [&](ITQFPSkelMgr* m, ITQFPReply** out) {
    Ref<ITQFPRequest> rq = Take<ITQFPRequest>(request);
    // The native interface takes a char, so the Java boolean is turned into exactly 1 or 0.
    return m->ReceiveReq(rq.get(), static_cast<char>(flag ? 1 : 0), out);
  });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPSkelMgr_receiveSerializedReqnative(HCOM* self, HCOM* buffer) {
  // Here both the request and the reply are buffers, so no FPRequest or FPReply wrapper is made
  // for Java.
  return WrapOnSuccess<ITQFPSkelMgr, ITQBuffer>(self, kJavaFPBufferClass, [&](ITQFPSkelMgr* m, ITQBuffer** out) {
    Ref<ITQBuffer> in = Take<ITQBuffer>(buffer);
    return m->ReceiveSerializedReq(in.get(), out);
  });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPSkelMgr_receiveRemoteReqnative(HCOM* self, HCOM* in, HCOM* out) {
  // No reply object is created: the caller supplies both value lists and gets a status, so
  // whatever the manager answers has to travel in them.
  return tqjv::Status<ITQFPSkelMgr>(self, [&](ITQFPSkelMgr* m) {
    Ref<ITQValList> i = Take<ITQValList>(in);
    Ref<ITQValList> o = Take<ITQValList>(out);
    return m->ReceiveRemoteReq(i.get(), o.get());
  });
}

// ---- FPStubMgr -----------------------------------------------------------------------

TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPStubMgr_unmarshalRefnative(HCOM* self, HCOM* stream) {
  // Builds a new reference from the stream, whereas FPObjectRef's unserialize refills an existing
  // one.
  return WrapOnSuccess<ITQFPStubMgr, ITQFPObjectRef>(self, kJavaFPObjectRefClass,
                                                     [&](ITQFPStubMgr* m, ITQFPObjectRef** out) {
                                                       Ref<ITQInputStream> is = Take<ITQInputStream>(stream);
                                                       return m->UnmarshalRef(is.get(), out);
                                                     });
}
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_ebfp_FPStubMgr_refToStringnative(HCOM* self, HCOM* reference) {
  return static_cast<Hjava_lang_String*>(
      tqjv::Text<ITQFPStubMgr>(self, kJvFPRefTextSize, [&](ITQFPStubMgr* m, char* buffer, TQULONG size) {
        Ref<ITQFPObjectRef> r = Take<ITQFPObjectRef>(reference);
        return m->RefToString(r.get(), buffer, size);
      }));
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPStubMgr_stringToRefnative(HCOM* self, Hjava_lang_String* text) {
  return WrapOnSuccess<ITQFPStubMgr, ITQFPObjectRef>(self, kJavaFPObjectRefClass,
                                                     [&](ITQFPStubMgr* m, ITQFPObjectRef** out) {
                                                       // The converted text lasts until the lambda returns,
                                                       // so StringToRef may read it freely but must copy
                                                       // what it wants to keep.
                                                       tqjv::CString t(text);
                                                       return m->StringToRef(t.get(), out);
                                                     });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPStubMgr_createRefnative(HCOM* self, HCOM* objectId) {
  // Needs just an object id: no dispatcher is passed, in contrast to FPSkelMgr's
  // registerDispatcher, which yields a reference as well.
  return WrapOnSuccess<ITQFPStubMgr, ITQFPObjectRef>(self, kJavaFPObjectRefClass,
                                                     [&](ITQFPStubMgr* m, ITQFPObjectRef** out) {
                                                       Ref<ITQEBObjectId> id = Take<ITQEBObjectId>(objectId);
                                                       return m->CreateRef(id.get(), out);
                                                     });
}

namespace {
// Send is a pointer to a member of ITQFPStubMgr that takes a request and a reply output. The three
// send natives differ in that pointer alone, so taking the request and wrapping the reply are
// written once here.
template <class Send>
HCOM* SendWith(HCOM* self, HCOM* request, Send send) {
  return WrapOnSuccess<ITQFPStubMgr, ITQFPReply>(self, kJavaFPReplyClass, [&](ITQFPStubMgr* m, ITQFPReply** out) {
    Ref<ITQFPRequest> rq = Take<ITQFPRequest>(request);
    return (m->*send)(rq.get(), out);
  });
}
}  // namespace

TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPStubMgr_sendReqnative(HCOM* self, HCOM* request) {
  return SendWith(self, request, &ITQFPStubMgr::SendReq);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPStubMgr_sendSerializedReqnative(HCOM* self, HCOM* request) {
  // In spite of the name, Java passes and receives the same FPRequest and FPReply objects as with
  // sendReq; buffers appear just on the receiving side, in receiveSerializedReq.
  return SendWith(self, request, &ITQFPStubMgr::SendSerializedReq);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_ebfp_FPStubMgr_sendRemoteReqnative(HCOM* self, HCOM* request) {
  return SendWith(self, request, &ITQFPStubMgr::SendRemoteReq);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPStubMgr_setHomeGuidnative(HCOM* self, Hjava_lang_String* text) {
  // The GUID travels as text and is not parsed here, so a malformed one can be noticed just by the
  // manager and reported through the status.
  return tqjv::Status<ITQFPStubMgr>(self, [&](ITQFPStubMgr* m) {
    tqjv::CString t(text);
    return m->SetHomeGuid(t.get());
  });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_ebfp_FPStubMgr_clearHomeGuidnative(HCOM* self, Hjava_lang_String* text) {
  // Takes the GUID text again, so the caller has to keep the value it passed to setHomeGuid.
  return tqjv::Status<ITQFPStubMgr>(self, [&](ITQFPStubMgr* m) {
    tqjv::CString t(text);
    return m->ClearHomeGuid(t.get());
  });
}

// Expands the native list of jvbeanwire_natives.h into the stubs. The list and the functions have
// to agree in name and signature. fpskelbase.cpp includes the same header but has no such line, so
// the expansion belongs here alone.
TQJV_DEFINE_STUBS(JVBEANWIRE_NATIVES)
