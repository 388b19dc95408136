// Request, session and principal helpers.
#include <cstdio>
#include <cstring>

#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqclassreg.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqctxsvc.h"
#include "tqmsg.h"
#include "tqvallist.h"

namespace {

// Records request errors, works out application names and ids, and keeps the credential and
// principal of a session. Login authenticates through the context, stores the credential under
// "tq_cred" and hands the principal to TQSetPrincipal, which gives it to the context's principal
// manager and stores it under "tq_principal"; logout removes both values. The session getters read
// the same two keys back through SessionObject, whether the value is a live object or a marshalled
// buffer. The name and group queries ask the principal manager instead, not the session.
void CopyText(char* out, TQULONG size, const char* text, std::size_t n) {
  if (size == 0) return;
  if (n > size - 1) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

// Best effort: it returns TQ_S_OK on every path, so a caller cannot learn from the status whether
// the error was recorded. The output list and the event log are tried separately, and either may
// be absent.
TQSTATUS TQReqError(ITQObject* request, TQULONG code, const char* text) {
  if (request == nullptr) return TQ_S_OK;
  TQComPtr<ITQRequest> req;
  if (TQAs(request, req) != TQ_S_OK || !req) return TQ_S_OK;
  char* msg = nullptr;
  if (text == nullptr || text[0] == '\0') {
    // With no text given, a catalogue message stands in. text then points into msg, so msg may be
    // released only after both the list and the log have used it.
    msg = TQGetMsgStr(TQGetUtilMsgDB(), 0x80080008u, TQ_ARG_END);
    text = msg != nullptr ? msg : "";
  }
  TQComPtr<ITQObject> output;
  TQComPtr<ITQValList> list;
  if (req->GetOutput(output.put()) == TQ_S_OK && output && output.As(list) == TQ_S_OK && list) {
    tagTQVAL v{};
    v.vt = TQVT_ERROR;
    v.codeVal = code;
    list->SetVal("TQ_res", &v);
    // Messages are numbered from 0 and "TQ_resmsgn" holds the next free number. The first error
    // finds no counter, writes "TQ_resmsg0" and sets the counter to 1; the second writes
    // "TQ_resmsg1" and sets it to 2. "TQ_res" keeps only the latest code.
    TQLONG n = 0;
    tagTQVAL count{};
    if (list->GetValByRef("TQ_resmsgn", &count) == TQ_S_OK && (count.vt & TQVT_TYPEMASK) == TQVT_I4)
      n = count.lVal;
    char key[32];
    std::snprintf(key, sizeof key, "TQ_resmsg%ld", static_cast<long>(n));
    list->SetValString(key, text);
    list->SetValInt("TQ_resmsgn", n + 1);
  }
  list.reset();
  output.reset();

  TQComPtr<ITQEventLogClient> client;
  if (TQAs(request, client) == TQ_S_OK && client) {
    TQComPtr<ITQObject> obj;
    TQComPtr<ITQEventLog> log;
    if (client->GetObject(obj.put()) == TQ_S_OK && obj && obj.As(log) == TQ_S_OK && log)
      log->WriteLog(TQEVENT_WARNING, 0x0100000Bu, text);
  }
  if (msg != nullptr) TQReleaseMsgString(msg);
  return TQ_S_OK;
}

// An object that is not an event log client gives the status of the failed query. The log is
// passed on as it is, null included.
TQSTATUS TQForwardLog(ITQObject* object, ITQEventLog* log) {
  if (object == nullptr) return TQ_E_NOCLASS;
  TQComPtr<ITQEventLogClient> client;
  TQSTATUS st = TQAs(object, client);
  if (st != TQ_S_OK) return st;
  if (client) client->SetObject(log);
  return TQ_S_OK;
}

TQSTATUS TQGetAppLogicGUID(ITQContext* ctx, const char* name, GUID* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = GUID_NULL;
  if (ctx == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  // A name that is already a GUID string needs no lookup. Anything else is translated to GUID text
  // through the context and then parsed.
  if (TQStringToGUID(name, out) == TQ_S_OK) return TQ_S_OK;
  *out = GUID_NULL;
  char text[64] = {};
  TQSTATUS st = OXNameToGUIDString(ctx, name, text);
  if (st != TQ_S_OK) return st;
  st = TQStringToGUID(text, out);
  // A failed parse may have written part of the result, so it is cleared again; on failure the
  // caller finds GUID_NULL.
  if (st != TQ_S_OK) *out = GUID_NULL;
  return st;
}

// Tries three sources in turn: "tq_appname" in the object's list, the binder data of clsid, then
// the fixed name "genericapp". Once the arguments are valid it succeeds with a non-empty name, cut
// to fit; a size of 5 turns the last one into "gene". A size of 1 leaves room for the terminator
// alone.
TQSTATUS TQGetAppLogicApplicationName(ITQContext* ctx, const GUID& clsid, ITQObject* object, char* out, int size) {
  if (out == nullptr || size <= 0) return TQ_E_INVALIDARG;
  const TQULONG n = static_cast<TQULONG>(size);
  out[0] = '\0';
  TQComPtr<ITQValList> list;
  if (object != nullptr && TQAs(object, list) == TQ_S_OK && list) {
    if (list->GetValString("tq_appname", out, n) != TQ_S_OK) out[0] = '\0';
    out[n - 1] = '\0';
  }
  list.reset();
  if (out[0] != '\0') return TQ_S_OK;

  if (ctx != nullptr && !(clsid == GUID_NULL)) {
    TQComPtr<ITQBinder> binder;
    if (TQContextGet(ctx, "IID_ITQBinder", binder.put()) == TQ_S_OK && binder) {
      unsigned char* data = nullptr;
      TQULONG length = 0;
      if (binder->BindData(clsid, 0x10000, 0, 120, nullptr, &data, &length) == TQ_S_OK && data != nullptr) {
        const char* text = reinterpret_cast<const char*>(data);
        // The name ends at the first ';', at a zero byte or at the end of the data, which need not
        // be terminated. "shop;1;2" gives "shop"; data starting with ';' gives an empty name, and
        // the fixed one is used.
        std::size_t len = 0;
        while (len < length && text[len] != '\0' && text[len] != ';') ++len;
        CopyText(out, n, text, len);
      }
      // Checked apart from the status, so a buffer handed out by a failing call is freed too.
      if (data != nullptr) TQMallocFree(binder.get(), data);
    }
  }
  if (out[0] == '\0') CopyText(out, n, "genericapp", 10);
  return TQ_S_OK;
}

// A null principal means removal. The manager is updated first and its result is ignored, so the
// context changes even when the session is null and the call returns TQ_E_INVALIDARG.
TQSTATUS TQSetPrincipal(ITQSession2* session, ITQContext* ctx, ITQPrincipal* principal) {
  if (ctx == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQPrincipalMgr> mgr;
  if (TQContextGet(ctx, "IID_ITQPrincipalMgr", mgr.put()) == TQ_S_OK && mgr) mgr->SetPrincipal(principal);
  mgr.reset();
  if (session == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> data;
  TQSTATUS st = session->GetSessionData(data.put());
  if (st != TQ_S_OK || !data) return st != TQ_S_OK ? st : TQ_E_FAIL;
  if (principal != nullptr) {
    // The value borrows the caller's pointer without adding a reference, so it must not be cleared
    // here.
    tagTQVAL v{};
    v.vt = TQVT_UNKNOWN;
    v.punkVal = principal;
    st = data->SetVal("tq_principal", &v);
    if (st == TQ_S_OK) st = session->SaveSession(0);
  } else {
    st = data->RemoveVal("tq_principal");
  }
  return st;
}

// The result tells whether authentication and fetching the principal worked. Storing the
// credential and the principal in the session does not affect it.
TQSTATUS TQLoginSession(ITQSession2* session, const char* domain, TQULONG flags, TQULONG mode, const char* user,
                        unsigned char* authData, TQULONG length, ITQContext* ctx) {
  if (session == nullptr || ctx == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQCred> cred;
  TQSTATUS st = TQContextAuthenticate(ctx, domain, flags, mode, user, authData, length, cred.put());
  if (st != TQ_S_OK || !cred) return st;
  TQComPtr<ITQValList> data;
  if (session->GetSessionData(data.put()) == TQ_S_OK && data) {
    tagTQVAL v{};
    v.vt = TQVT_UNKNOWN;
    v.punkVal = cred.get();
    if (data->SetVal("tq_cred", &v) == TQ_S_OK) session->SaveSession(0);
  }
  data.reset();
  TQComPtr<ITQPrincipal> principal;
  st = cred->GetPrincipal(nullptr, 0, principal.put());
  if (st == TQ_S_OK && principal) TQSetPrincipal(session, ctx, principal.get());
  return st;
}

// The credential goes first, so it is removed even when a null ctx makes TQSetPrincipal fail.
TQSTATUS TQLogoutSession(ITQSession2* session, void* /*unused*/, ITQContext* ctx) {
  if (session == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> data;
  if (session->GetSessionData(data.put()) == TQ_S_OK && data) data->RemoveVal("tq_cred");
  data.reset();
  return TQSetPrincipal(session, ctx, nullptr);
}

namespace {

// Reads `key` of the session: the live object, or a new one unmarshalled
// from a buffer holding its marshalled form.
template <class I, class Make>
TQSTATUS SessionObject(ITQSession2* session, const char* key, I** out, Make make) {
  TQComPtr<ITQValList> data;
  TQSTATUS st = session->GetSessionData(data.put());
  if (st != TQ_S_OK || !data) return st != TQ_S_OK ? st : TQ_E_FAIL;
  tagTQVAL v{};
  st = data->GetVal(key, &v);
  data.reset();
  // A value that is present but not an object returns the TQ_S_OK of GetVal with *out still null,
  // so callers must test the pointer as well as the status.
  if (st != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_UNKNOWN || v.punkVal == nullptr) {
    TQVALClear(&v);
    return st;
  }
  TQComPtr<I> live;
  // The live form is tried first; only when the object lacks the wanted interface is it taken for
  // a buffer.
  if (TQAs(v.punkVal, live) == TQ_S_OK && live) {
    *out = live.detach();
  } else {
    live.reset();
    TQComPtr<ITQBuffer> buf;
    st = TQAs(v.punkVal, buf);
    if (st == TQ_S_OK && buf) {
      TQComPtr<I> fresh;
      TQComPtr<ITQMarshal> marshal;
      // make supplies an empty object, which then fills itself from the buffer. *out is set only
      // after Unmarshal succeeds, so a half-read object never reaches the caller.
      st = make(fresh.put());
      if (st == TQ_S_OK && !fresh) st = TQ_E_FAIL;
      if (st == TQ_S_OK) st = fresh.As(marshal);
      if (st == TQ_S_OK) st = marshal->Unmarshal(buf->GetAddress(), buf->GetSize());
      marshal.reset();
      if (st == TQ_S_OK) *out = fresh.detach();
    }
  }
  // Cleared last because v.punkVal is used up to this point; the result holds a reference of its
  // own.
  TQVALClear(&v);
  return st;
}

}  // namespace

// ctx is needed only to build a credential from a buffer, so it is not checked here, whereas
// TQGetPrincipal refuses a null one at once.
TQSTATUS TQGetSessionCred(ITQSession2* session, TQULONG /*unused*/, ITQCred** out, ITQContext* ctx) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (session == nullptr) return TQ_E_INVALIDARG;
  return SessionObject<ITQCred>(session, "tq_cred", out,
                                [&](ITQCred** made) { return TQContextCreateCred(ctx, 0, made); });
}

TQSTATUS TQGetPrincipal(ITQSession2* session, ITQContext* ctx, TQULONG /*unused*/, ITQPrincipal** out) {
  if (out == nullptr || ctx == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (session == nullptr) return TQ_E_INVALIDARG;
  return SessionObject<ITQPrincipal>(session, "tq_principal", out, [&](ITQPrincipal** made) {
    return TQContextCreatePrincipal(ctx, nullptr, TQPRINCIPAL_USER, 0, made);
  });
}

TQSTATUS TQIsAuthorized(ITQContext* ctx, const char* aclDomain, const char* aclName, const char* permission,
                        TQULONG flags, TQULONG reserved, ITQPrincipal* principal, ITQObject* object,
                        TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  TQComPtr<ITQAuthorizor> auth;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQAuthorizor", auth.put());
  if (st != TQ_S_OK || !auth) return st != TQ_S_OK ? st : TQ_E_FAIL;
  return auth->IsAuthorized(aclDomain, aclName, permission, flags, reserved, principal, object, out);
}

TQSTATUS TQGetPrincipalName(ITQContext* ctx, char* buffer, TQULONG size) {
  if (ctx == nullptr || buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  TQComPtr<ITQPrincipalMgr> mgr;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQPrincipalMgr", mgr.put());
  if (st != TQ_S_OK || !mgr) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQComPtr<ITQPrincipal> principal;
  st = mgr->GetPrincipal(principal.put());
  mgr.reset();
  if (st != TQ_S_OK || !principal) return st != TQ_S_OK ? st : TQ_E_FAIL;
  return principal->GetPrincipalName(buffer, size);
}

// Each step runs only while st is TQ_S_OK, and a step that succeeds without an object is turned
// into TQ_E_FAIL, so the later calls never meet a null pointer. The first failure is the status
// returned.
TQSTATUS TQIsPrincipalInGroup(ITQContext* ctx, const char* group, char* out) {
  if (ctx == nullptr || group == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  TQComPtr<ITQPrincipalMgr> mgr;
  TQComPtr<ITQPrincipal> current;
  TQComPtr<ITQModulePrincipal> module;
  TQComPtr<ITQPrincipalGroup> root;
  TQComPtr<ITQPrincipal> named;
  TQComPtr<ITQPrincipalGroup> target;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQPrincipalMgr", mgr.put());
  if (st == TQ_S_OK && !mgr) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = mgr->GetPrincipal(current.put());
  if (st == TQ_S_OK && !current) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = TQContextGet(ctx, "IID_ITQModulePrincipal", module.put());
  if (st == TQ_S_OK && !module) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = module->GetPrincipalGroup(nullptr, root.put());
  if (st == TQ_S_OK && !root) st = TQ_E_FAIL;
  // The group is looked up by name as a principal in the module's unnamed group. The cast below
  // then fails for a name that belongs to something other than a group.
  if (st == TQ_S_OK) st = root->GetPrincipal(group, 0, named.put());
  if (st == TQ_S_OK && !named) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = named.As(target);
  if (st == TQ_S_OK) st = target->HasPrincipal(0, current.get(), out);
  // HasPrincipal writes straight to *out, so a value left by a failed call is wiped.
  if (st != TQ_S_OK) *out = 0;
  return st;
}
