// Request, session and principal helpers.
#include <cstdio>
#include <cstring>

#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqclassreg.h"
#include "tqcommonrt.h"
#include "tqctxsvc.h"
#include "tqmsg.h"
#include "tqvallist.h"

namespace {

// Reports request errors, resolves application GUIDs and names, and keeps a session's credential
// and principal in step with the context. Logging in stores the credential under tq_cred, derives
// the principal from it and passes that to TQSetPrincipal, which gives it to the context's
// principal manager and stores it under tq_principal; logging out removes both values. The getters
// read the same two keys back through SessionObject. Services come from the context by interface
// name, and a function gives back the references it takes, other than one it hands out.
template <class I>
void drop(I*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// Copies at most size - 1 bytes and then ends the text, so "genericapp" into 5 bytes gives "gene".
// The early return for size 0 also keeps size - 1 from wrapping.
void CopyText(char* out, TQULONG size, const char* text, std::size_t n) {
  if (size == 0) return;
  if (n > size - 1) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

// Records the error in the request's output list and in its event log, skipping either one when
// its interface is missing. The status is TQ_S_OK on every path, so a caller cannot tell from it
// whether anything was recorded.
TQSTATUS TQReqError(ITQObject* request, TQULONG code, const char* text) {
  if (request == nullptr) return TQ_S_OK;
  ITQRequest* req = nullptr;
  if (tq_query(request, &req) != TQ_S_OK || req == nullptr) {
    drop(req);
    return TQ_S_OK;
  }
  // Without caller text, text points into msg, so msg is released only after the log is written.
  char* msg = nullptr;
  if (text == nullptr || text[0] == '\0') {
    msg = TQGetMsgStr(TQGetUtilMsgDB(), 0x80080008u, TQ_ARG_END);
    text = msg != nullptr ? msg : "";
  }
  ITQObject* output = nullptr;
  ITQValList* list = nullptr;
  if (req->GetOutput(&output) == TQ_S_OK && output != nullptr && tq_query(output, &list) == TQ_S_OK &&
      list != nullptr) {
    tagTQVAL v{};
    v.vt = TQVT_ERROR;
    v.codeVal = code;
    list->SetVal("TQ_res", &v);
    // TQ_resmsgn is both the number of messages and the next free index: with no count yet, the
    // text goes to TQ_resmsg0 and the count becomes 1; the next call writes TQ_resmsg1 and 2. A
    // count that is not a TQVT_I4 is taken as 0.
    TQLONG n = 0;
    tagTQVAL count{};
    if (list->GetValByRef("TQ_resmsgn", &count) == TQ_S_OK && (count.vt & TQVT_TYPEMASK) == TQVT_I4)
      n = count.lVal;
    // The prefix takes 9 characters and a 64-bit long at most 20, so with the terminator 30 of the
    // 32 bytes can be used.
    char key[32];
    std::snprintf(key, sizeof key, "TQ_resmsg%ld", static_cast<long>(n));
    list->SetValString(key, text);
    list->SetValInt("TQ_resmsgn", n + 1);
  }
  drop(list);
  drop(output);

  ITQEventLogClient* client = nullptr;
  if (tq_query(request, &client) == TQ_S_OK && client != nullptr) {
    ITQObject* obj = nullptr;
    ITQEventLog* log = nullptr;
    if (client->GetObject(&obj) == TQ_S_OK && obj != nullptr && tq_query(obj, &log) == TQ_S_OK && log != nullptr)
      log->WriteLog(TQEVENT_WARNING, 0x0100000Bu, text);
    drop(log);
    drop(obj);
  }
  drop(client);
  if (msg != nullptr) TQReleaseMsgString(msg);
  req->Release();
  return TQ_S_OK;
}

TQSTATUS TQForwardLog(ITQObject* object, ITQEventLog* log) {
  if (object == nullptr) return TQ_E_NOCLASS;
  ITQEventLogClient* client = nullptr;
  TQSTATUS st = tq_query(object, &client);
  if (st != TQ_S_OK) {
    drop(client);
    return st;
  }
  if (client != nullptr) {
    client->SetObject(log);
    client->Release();
  }
  return TQ_S_OK;
}

// Takes name as GUID text first and only then as a name to look up through ctx. *out is reset
// after a failed parse, so a failure leaves GUID_NULL and not a half-parsed GUID.
TQSTATUS TQGetAppLogicGUID(ITQContext* ctx, const char* name, GUID* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = GUID_NULL;
  if (ctx == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  if (TQStringToGUID(name, out) == TQ_S_OK) return TQ_S_OK;
  *out = GUID_NULL;
  char text[64] = {};
  TQSTATUS st = OXNameToGUIDString(ctx, name, text);
  if (st != TQ_S_OK) return st;
  st = TQStringToGUID(text, out);
  if (st != TQ_S_OK) *out = GUID_NULL;
  return st;
}

// Tries tq_appname of the object, then the data bound to clsid, then the fixed name genericapp,
// each only while out is still empty. Given a valid buffer the call succeeds even when object and
// ctx are null.
TQSTATUS TQGetAppLogicApplicationName(ITQContext* ctx, const GUID& clsid, ITQObject* object, char* out, int size) {
  if (out == nullptr || size <= 0) return TQ_E_INVALIDARG;
  const TQULONG n = static_cast<TQULONG>(size);
  out[0] = '\0';
  ITQValList* list = nullptr;
  if (object != nullptr && tq_query(object, &list) == TQ_S_OK && list != nullptr) {
    if (list->GetValString("tq_appname", out, n) != TQ_S_OK) out[0] = '\0';
    out[n - 1] = '\0';
  }
  drop(list);
  if (out[0] != '\0') return TQ_S_OK;

  if (ctx != nullptr && !(clsid == GUID_NULL)) {
    ITQBinder* binder = nullptr;
    if (TQContextGet(ctx, "IID_ITQBinder", &binder) == TQ_S_OK && binder != nullptr) {
      unsigned char* data = nullptr;
      TQULONG length = 0;
      if (binder->BindData(clsid, 0x10000, 0, 120, nullptr, &data, &length) == TQ_S_OK && data != nullptr) {
        const char* text = reinterpret_cast<const char*>(data);
        // The name stops at a semicolon, a zero byte or length, because the data need not be
        // terminated: "shop;x" gives len 4 and the name shop.
        std::size_t len = 0;
        while (len < length && text[len] != '\0' && text[len] != ';') ++len;
        CopyText(out, n, text, len);
      }
      // The data is freed through the binder that returned it, so this must come before
      // drop(binder).
      if (data != nullptr) TQMallocFree(binder, data);
    }
    drop(binder);
  }
  if (out[0] == '\0') CopyText(out, n, "genericapp", 10);
  return TQ_S_OK;
}

// The context's manager is updated first, and its outcome does not affect the status. A null
// session is rejected only after that, so such a call still changes the context. A null principal
// removes tq_principal from the session.
TQSTATUS TQSetPrincipal(ITQSession2* session, ITQContext* ctx, ITQPrincipal* principal) {
  if (ctx == nullptr) return TQ_E_INVALIDARG;
  ITQPrincipalMgr* mgr = nullptr;
  if (TQContextGet(ctx, "IID_ITQPrincipalMgr", &mgr) == TQ_S_OK && mgr != nullptr) mgr->SetPrincipal(principal);
  drop(mgr);
  if (session == nullptr) return TQ_E_INVALIDARG;
  ITQValList* data = nullptr;
  TQSTATUS st = session->GetSessionData(&data);
  if (st != TQ_S_OK || data == nullptr) {
    drop(data);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  if (principal != nullptr) {
    tagTQVAL v{};
    v.vt = TQVT_UNKNOWN;
    v.punkVal = principal;
    st = data->SetVal("tq_principal", &v);
    if (st == TQ_S_OK) st = session->SaveSession(0);
  } else {
    st = data->RemoveVal("tq_principal");
  }
  data->Release();
  return st;
}

// The status is that of the authentication or, once it has given a credential, of GetPrincipal. A
// failure to store the credential or to set the principal does not reach the caller.
TQSTATUS TQLoginSession(ITQSession2* session, const char* domain, TQULONG flags, TQULONG mode, const char* user,
                        unsigned char* authData, TQULONG length, ITQContext* ctx) {
  if (session == nullptr || ctx == nullptr) return TQ_E_INVALIDARG;
  ITQCred* cred = nullptr;
  TQSTATUS st = TQContextAuthenticate(ctx, domain, flags, mode, user, authData, length, &cred);
  if (st != TQ_S_OK || cred == nullptr) {
    drop(cred);
    return st;
  }
  ITQValList* data = nullptr;
  if (session->GetSessionData(&data) == TQ_S_OK && data != nullptr) {
    tagTQVAL v{};
    v.vt = TQVT_UNKNOWN;
    v.punkVal = cred;
    if (data->SetVal("tq_cred", &v) == TQ_S_OK) session->SaveSession(0);
  }
  drop(data);
  ITQPrincipal* principal = nullptr;
  st = cred->GetPrincipal(nullptr, 0, &principal);
  if (st == TQ_S_OK && principal != nullptr) TQSetPrincipal(session, ctx, principal);
  drop(principal);
  cred->Release();
  return st;
}

// The credential goes first: without a context it is already removed when TQSetPrincipal returns
// TQ_E_INVALIDARG, and tq_principal stays.
TQSTATUS TQLogoutSession(ITQSession2* session, void* /*unused*/, ITQContext* ctx) {
  if (session == nullptr) return TQ_E_INVALIDARG;
  ITQValList* data = nullptr;
  if (session->GetSessionData(&data) == TQ_S_OK && data != nullptr) data->RemoveVal("tq_cred");
  drop(data);
  return TQSetPrincipal(session, ctx, nullptr);
}

namespace {

// Reads `key` of the session: the live object, or a new one unmarshalled
// from a buffer holding its marshalled form.
template <class I, class Make>
TQSTATUS SessionObject(ITQSession2* session, const char* key, I** out, Make make) {
  ITQValList* data = nullptr;
  TQSTATUS st = session->GetSessionData(&data);
  if (st != TQ_S_OK || data == nullptr) {
    drop(data);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  tagTQVAL v{};
  st = data->GetVal(key, &v);
  data->Release();
  // A value that is not an object ends here with GetVal's status, which can be TQ_S_OK, so callers
  // must check *out as well.
  if (st != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_UNKNOWN || v.punkVal == nullptr) {
    TQVALClear(&v);
    return st;
  }
  I* live = nullptr;
  if (tq_query(v.punkVal, &live) == TQ_S_OK && live != nullptr) {
    *out = live;
  } else {
    drop(live);
    ITQBuffer* buf = nullptr;
    st = tq_query(v.punkVal, &buf);
    if (st == TQ_S_OK && buf != nullptr) {
      I* fresh = nullptr;
      ITQMarshal* marshal = nullptr;
      // fresh is a new object for Unmarshal to fill, and it reaches *out only when the whole chain
      // succeeds. It is then set to null so that the drop below does nothing; after a failure that
      // drop releases it.
      st = make(&fresh);
      if (st == TQ_S_OK && fresh == nullptr) st = TQ_E_FAIL;
      if (st == TQ_S_OK) st = tq_query(fresh, &marshal);
      if (st == TQ_S_OK) st = marshal->Unmarshal(buf->GetAddress(), buf->GetSize());
      drop(marshal);
      if (st == TQ_S_OK) {
        *out = fresh;
        fresh = nullptr;
      }
      drop(fresh);
    }
    drop(buf);
  }
  TQVALClear(&v);
  return st;
}

}  // namespace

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

// *out is zeroed before the authorizer is looked up, so a context without one returns an error and
// leaves 0.
TQSTATUS TQIsAuthorized(ITQContext* ctx, const char* aclDomain, const char* aclName, const char* permission,
                        TQULONG flags, TQULONG reserved, ITQPrincipal* principal, ITQObject* object, TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  ITQAuthorizor* auth = nullptr;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQAuthorizor", &auth);
  if (st != TQ_S_OK || auth == nullptr) {
    drop(auth);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  st = auth->IsAuthorized(aclDomain, aclName, permission, flags, reserved, principal, object, out);
  auth->Release();
  return st;
}

TQSTATUS TQGetPrincipalName(ITQContext* ctx, char* buffer, TQULONG size) {
  if (ctx == nullptr || buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  ITQPrincipalMgr* mgr = nullptr;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQPrincipalMgr", &mgr);
  if (st != TQ_S_OK || mgr == nullptr) {
    drop(mgr);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  ITQPrincipal* principal = nullptr;
  st = mgr->GetPrincipal(&principal);
  mgr->Release();
  if (st != TQ_S_OK || principal == nullptr) {
    drop(principal);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  st = principal->GetPrincipalName(buffer, size);
  principal->Release();
  return st;
}

// Finds the named group through the module principal's root group and asks whether it holds the
// current principal. Each step runs only while st is TQ_S_OK, so the first failure skips the rest
// and its status survives the shared cleanup.
TQSTATUS TQIsPrincipalInGroup(ITQContext* ctx, const char* group, char* out) {
  if (ctx == nullptr || group == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  ITQPrincipalMgr* mgr = nullptr;
  ITQPrincipal* current = nullptr;
  ITQModulePrincipal* module = nullptr;
  ITQPrincipalGroup* root = nullptr;
  ITQPrincipal* named = nullptr;
  ITQPrincipalGroup* target = nullptr;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQPrincipalMgr", &mgr);
  if (st == TQ_S_OK && mgr == nullptr) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = mgr->GetPrincipal(&current);
  if (st == TQ_S_OK && current == nullptr) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = TQContextGet(ctx, "IID_ITQModulePrincipal", &module);
  if (st == TQ_S_OK && module == nullptr) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = module->GetPrincipalGroup(nullptr, &root);
  if (st == TQ_S_OK && root == nullptr) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = root->GetPrincipal(group, 0, &named);
  if (st == TQ_S_OK && named == nullptr) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = tq_query(named, &target);
  if (st == TQ_S_OK) st = target->HasPrincipal(0, current, out);
  // HasPrincipal may have written an answer before failing, and a failed check must not read as
  // membership.
  if (st != TQ_S_OK) *out = 0;
  drop(target);
  drop(named);
  drop(root);
  drop(module);
  drop(current);
  drop(mgr);
  return st;
}
