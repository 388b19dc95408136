// The natives of com.zivezevivi.eb.EBTransportMgr, EBActivatorCB,
// EBSessionSyncCB and EBSecurityMgr.  A null GUID to getEBHomenative gives
// null without a call (the activator takes the GUID by reference).
#include "ebtransnatives.h"

#include <cstdint>

#include "ebnativekinds.h"
#include "tqeb.h"
#include "tqebxptr.h"

using jveb::Call;
using jveb::HCOM;

// ---- EBTransportMgr: ITQEBTransportMgr -------------------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_eb_EBTransportMgr_registernative(HCOM* self, std::int32_t id, Hjava_lang_String* name,
                                                HCOM* transport) {
  // `text` is a local of the lambda and is destroyed once Register has returned, so the pointer
  // from text.get() is good for the length of that call only.
  return jveb::Status<ITQEBTransportMgr>(self, [&](Call<ITQEBTransportMgr>& c) {
    tqjv::CString text(name);
    ITQObject* t = c.Arg<ITQObject>(transport);
    // Java passes a signed id and the manager takes a TQULONG. The other natives of this class
    // make the same cast, so an id registered as 7, or as -1, is looked up and removed under the
    // same value.
    return c->Register(static_cast<TQULONG>(id), text.get(), t);
  });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBTransportMgr_unregisternative(HCOM* self, std::int32_t id) {
  // Java gets a handle here, not a status: the lambda's status and the object in `out` both go to
  // jveb::Wrapper. The handle class is the general COM one, which matches the "(I)" JVEBTR_COM
  // signature in the header's list.
  return jveb::Wrapper<ITQEBTransportMgr, ITQObject>(self, kTQJavaCOMClass, [&](auto& c, ITQObject** out) {
    return c->Unregister(static_cast<TQULONG>(id), out);
  });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBTransportMgr_lookupnative(HCOM* self, std::int32_t id) {
  // Same path as unregisternative, with the same id cast and handle class; only the manager's
  // method differs.
  return jveb::Wrapper<ITQEBTransportMgr, ITQObject>(
      self, kTQJavaCOMClass, [&](auto& c, ITQObject** out) { return c->Lookup(static_cast<TQULONG>(id), out); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBTransportMgr_getInterceptorCBnative(HCOM* self, std::int32_t id) {
  // The class name given here has to agree with the return type in this native's row of
  // JVEB_TRANSPORT_NATIVES, which promises Java an InterceptorCB and not a plain COM.
  return jveb::Wrapper<ITQEBTransportMgr, ITQEBInterceptorCB>(
      self, kJavaInterceptorCBClass,
      [&](auto& c, ITQEBInterceptorCB** out) { return c->GetInterceptorCB(static_cast<TQULONG>(id), out); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBTransportMgr_getActivatorCBnative(HCOM* self, std::int32_t id) {
  // As with the interceptor callback, kJavaActivatorCBClass and the return type in the header's
  // row must name the same class.
  return jveb::Wrapper<ITQEBTransportMgr, ITQEBActivatorCB>(
      self, kJavaActivatorCBClass,
      [&](auto& c, ITQEBActivatorCB** out) { return c->GetActivatorCB(static_cast<TQULONG>(id), out); });
}
TQJV_NATIVE(bool) com_zivezevivi_eb_EBTransportMgr_isRegisterednative(HCOM* self, std::int32_t id) {
  // IsRegistered reports twice: a status as its result and the answer through a char. jveb::Flag
  // takes both and gives the bool that the "(I)Z" signature needs.
  return jveb::Flag<ITQEBTransportMgr>(
      self, [&](Call<ITQEBTransportMgr>& c, char* out) { return c->IsRegistered(static_cast<TQULONG>(id), out); });
}

// ---- EBActivatorCB: ITQEBActivatorCB ---------------------------------------------------

TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBActivatorCB_activatenative(HCOM* self, HCOM* id) {
  // The Java id arrives as a plain COM handle. Arg is a member of the Call, so the conversion to
  // ITQEBObjectId has to happen inside the lambda, where `c` exists.
  return jveb::Status<ITQEBActivatorCB>(
      self, [&](Call<ITQEBActivatorCB>& c) { return c->Activate(c.Arg<ITQEBObjectId>(id)); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBActivatorCB_deactivatenative(HCOM* self, HCOM* id) {
  return jveb::Status<ITQEBActivatorCB>(
      self, [&](Call<ITQEBActivatorCB>& c) { return c->Deactivate(c.Arg<ITQEBObjectId>(id)); });
}
TQJV_NATIVE(Hjava_lang_Object*)
com_zivezevivi_eb_EBActivatorCB_getEBHomenative(HCOM* self, Hcom_zivezevivi_types_GUID* guid) {
  // The return type is spelled out because the lambda has two returns, and without it both would
  // have to deduce to exactly the same type. The result is a java.lang.Object, so no handle class
  // is passed as it is for jveb::Wrapper.
  return jveb::JavaObject<ITQEBActivatorCB, ITQEBHome>(self, [&](auto& c, ITQEBHome** out) -> TQSTATUS {
    // `g` is a named local because GetEBHome gets *g by reference and the argument must stay alive
    // through the call. The test on the next line has to come before *g is formed.
    jveb::GuidArg g = jveb::GuidOf(guid);
    if (!g) return TQ_E_INVALIDARG;
    return c->GetEBHome(*g, out);
  });
}

// ---- EBSessionSyncCB: ITQEBSessionSyncCB -----------------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_eb_EBSessionSyncCB_afterCompletionnative(HCOM* self, std::int32_t committed) {
  // The Java boolean arrives widened to 32 bits and FlagOf turns it into the flag the interface
  // takes. Unlike TQEBObject::AfterCompletion, this call carries no transaction id.
  return jveb::Status<ITQEBSessionSyncCB>(
      self, [&](Call<ITQEBSessionSyncCB>& c) { return c->AfterCompletion(jveb::FlagOf(committed)); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBSessionSyncCB_beforeCompletionnative(HCOM* self) {
  return jveb::Status<ITQEBSessionSyncCB>(self, [](Call<ITQEBSessionSyncCB>& c) { return c->BeforeCompletion(); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBSessionSyncCB_beginTransactionnative(HCOM* self) {
  return jveb::Status<ITQEBSessionSyncCB>(self, [](Call<ITQEBSessionSyncCB>& c) { return c->BeginTransaction(); });
}

// ---- EBSecurityMgr ---------------------------------------------------------------------

// One step of the security interceptor: (request, colocated, closure).
#define JVEB_SECURITY_STEP(method, I, op)                                                                      \
  TQJV_NATIVE(std::int32_t)                                                                                    \
  com_zivezevivi_eb_EBSecurityMgr_##method(HCOM* self, HCOM* request, std::int32_t colocated, HCOM* closure) { \
    return jveb::Status<I>(self, [&](Call<I>& c) {                                                             \
      ITQEBInterceptorRequest* r = c.template Arg<ITQEBInterceptorRequest>(request);                           \
      const char flag = jveb::FlagOf(colocated);                                                               \
      ITQEBClosure* k = c.template Arg<ITQEBClosure>(closure);                                                 \
      return c->op(r, flag, k);                                                                                \
    });                                                                                                        \
  }

// Each line expands to one native: `method` is pasted into the function's name, `I` is the
// interface asked of self, and `op` is the method called on it. The first four go to the client
// interceptor and the last four to the server interceptor. The name must match its row in
// JVEB_SECURITY_NATIVES, because the stubs are made from those rows.
JVEB_SECURITY_STEP(sendRequestPreMarshalnative, ITQEBClientInterceptor, SendRequestPreMarshal)
JVEB_SECURITY_STEP(sendRequestPostMarshalnative, ITQEBClientInterceptor, SendRequestPostMarshal)
JVEB_SECURITY_STEP(receiveReplynative, ITQEBClientInterceptor, ReceiveReply)
JVEB_SECURITY_STEP(requestFailurenative, ITQEBClientInterceptor, RequestFailure)
JVEB_SECURITY_STEP(sendReplyPreMarshalnative, ITQEBServerInterceptor, SendReplyPreMarshal)
JVEB_SECURITY_STEP(sendReplyPostMarshalnative, ITQEBServerInterceptor, SendReplyPostMarshal)
JVEB_SECURITY_STEP(receiveRequestnative, ITQEBServerInterceptor, ReceiveRequest)
JVEB_SECURITY_STEP(replyFailurenative, ITQEBServerInterceptor, ReplyFailure)

TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_eb_EBSecurityMgr_getSystemIdentitynative(HCOM* self) {
  // The template argument fixes the buffer at kJavaEBIdentitySize, and `size` is handed on with it
  // so that GetSystemIdentity knows the limit.
  return jveb::String<ITQEBPrincipalMgr, kJavaEBIdentitySize>(
      self,
      [](Call<ITQEBPrincipalMgr>& c, char* buffer, TQULONG size) { return c->GetSystemIdentity(buffer, size); });
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_eb_EBSecurityMgr_setSystemIdentitynative(HCOM* self, Hjava_lang_String* name) {
  // The converted name lives only as long as the lambda, as in registernative.
  return jveb::Status<ITQEBPrincipalMgr>(self, [&](Call<ITQEBPrincipalMgr>& c) {
    tqjv::CString text(name);
    return c->SetSystemIdentity(text.get());
  });
}

// Applies the stub macro to each row of the header's list. A native defined above without a row
// there gets no stub from this line.
TQJV_DEFINE_STUBS(JVEB_TRANS_NATIVES)
