// Security, template evaluation, log and engine services of application
// logic, and the security hooks of the request cycle.
//
// Authenticate and LoginSession push the principal they establish on the
// calling thread's principal stack (the principal manager of the context);
// LogoutSession pops one.  The request counts what it pushed and did not
// pop, and EndRequestSecurity pops that many, so that a pooled thread's
// stack is the same after every request.  EndRequestSecurity also drops the
// session the request kept (agentsession.cpp).
#include <cstring>
#include <new>
#include <string>

#include "tqagent.h"
#include "tqcontext.h"
#include "tqctxsvc.h"
#include "tqengine.h"
#include "tqsecurity.h"
#include "tqtemplate.h"
#include "tqvallist.h"

namespace {

// The context's principal manager, or null.
TQComPtr<ITQPrincipalMgr> PrincipalMgr(ITQContext* ctx) {
  TQComPtr<ITQPrincipalMgr> mgr;
  if (ctx == nullptr || TQContextGet(ctx, "IID_ITQPrincipalMgr", mgr.put()) != TQ_S_OK) mgr.reset();
  return mgr;
}

// The top of the calling thread's principal stack (with a reference), or null.
TQComPtr<ITQPrincipal> Top(const TQComPtr<ITQPrincipalMgr>& mgr) {
  TQComPtr<ITQPrincipal> top;
  if (!mgr || mgr->GetPrincipal(top.put()) != TQ_S_OK) top.reset();
  return top;
}

// Counts one principal pushed on the calling thread by this request.
void Pushed(TQAgentSecState& sec) {
  const pthread_t self = pthread_self();
  if (sec.pushed != 0 && !pthread_equal(sec.pusher, self)) sec.pushed = 0;  // another thread's are not ours to pop
  sec.pusher = self;
  ++sec.pushed;
}

// Counts one principal popped on the calling thread; only what this request
// pushed there is counted off.
void Popped(TQAgentSecState& sec) {
  if (sec.pushed != 0 && pthread_equal(sec.pusher, pthread_self())) --sec.pushed;
}

// The length the three-argument forms pass with a password.
TQULONG PasswordLength(const char* password) {
  return password != nullptr ? TQULONG(std::strlen(password) + 1) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The request cycle's hooks.

void TQAgent::BeginRequestSecurity() {}

void TQAgent::EndRequestSecurity() {
  TQAgentRequest& r = Current();
  TQAgentSecState& sec = r.security;
  if (sec.pushed != 0 && pthread_equal(sec.pusher, pthread_self())) {
    if (TQComPtr<ITQPrincipalMgr> mgr = PrincipalMgr(r.context)) {
      for (TQULONG i = 0; i < sec.pushed; ++i) (void)mgr->SetPrincipal(nullptr);
    }
  }
  sec.pushed = 0;
  sec.ClearSession();
}

// ---------------------------------------------------------------------------
// Security.

TQSTATUS TQAgent::Authenticate(const char* domain, TQULONG a, TQULONG b, const char* user, unsigned char* data,
                               TQULONG length, ITQCred** out) {
  TQAgentRequest& r = Current();
  TQSTATUS st = TQContextAuthenticate(r.context, domain, a, b, user, data, length, out);
  if (st != TQ_S_OK) return st;
  if (*out == nullptr) return TQ_S_OK;
  TQComPtr<ITQPrincipal> principal;
  st = (*out)->GetPrincipal(nullptr, 0, principal.put());
  if (st != TQ_S_OK || !principal) return st;
  // TQSetPrincipal pushes on the thread whenever the context has a manager,
  // also when it then fails for want of a session.
  TQComPtr<ITQPrincipalMgr> mgr = PrincipalMgr(r.context);
  st = TQSetPrincipal(r.security.session, r.context, principal.get());
  if (mgr) {
    if (Top(mgr).get() == principal.get()) Pushed(r.security);
    mgr.reset();
  }
  return st;
}

TQSTATUS TQAgent::Authenticate(const char* user, const char* password, ITQCred** out) {
  return Authenticate(nullptr, 0, 0, user, reinterpret_cast<unsigned char*>(const_cast<char*>(password)),
                      PasswordLength(password), out);
}

TQSTATUS TQAgent::IsAuthorized(const char* domain, const char* acl, const char* permission, TQULONG flags,
                               TQULONG x, ITQCred* cred, ITQObject* object, TQULONG* result) {
  TQAgentRequest& r = Current();
  TQComPtr<ITQPrincipal> principal;
  TQSTATUS st = cred != nullptr ? cred->GetPrincipal(nullptr, 0, principal.put())
                                : TQGetPrincipal(r.security.session, r.context, x, principal.put());
  if (st == TQ_S_OK)
    st = TQIsAuthorized(r.context, domain, acl, permission, flags, x, principal.get(), object, result);
  return st;
}

TQSTATUS TQAgent::IsAuthorized(const char* acl, const char* permission, TQULONG* result) {
  return IsAuthorized("orvane:acl,general", acl, permission, 0, 0, nullptr, nullptr, result);
}

TQSTATUS TQAgent::LoginSession(const char* domain, TQULONG a, TQULONG b, const char* user, unsigned char* data,
                               TQULONG length) {
  TQAgentRequest& r = Current();
  TQComPtr<ITQPrincipalMgr> mgr = PrincipalMgr(r.context);
  TQComPtr<ITQPrincipal> before = Top(mgr);
  TQSTATUS st = TQLoginSession(r.security.session, domain, a, b, user, data, length, r.context);
  TQComPtr<ITQPrincipal> after = Top(mgr);
  if (after && after.get() != before.get()) Pushed(r.security);
  return st;
}

TQSTATUS TQAgent::LoginSession(const char* user, const char* password) {
  return LoginSession(nullptr, 0, 0, user, reinterpret_cast<unsigned char*>(const_cast<char*>(password)),
                      PasswordLength(password));
}

TQSTATUS TQAgent::LogoutSession(TQULONG x) {
  TQAgentRequest& r = Current();
  TQComPtr<ITQPrincipalMgr> mgr = PrincipalMgr(r.context);
  TQComPtr<ITQPrincipal> before = Top(mgr);
  TQSTATUS st = TQLogoutSession(r.security.session, reinterpret_cast<void*>(std::uintptr_t(x)), r.context);
  // TQLogoutSession pops when it has a session and the thread a principal.
  if (before && r.security.session != nullptr && r.context != nullptr) Popped(r.security);
  return st;
}

TQSTATUS TQAgent::LogoutSession() { return LogoutSession(0); }

TQSTATUS TQAgent::GetSessionCred(TQULONG x, ITQCred** out) {
  TQAgentRequest& r = Current();
  return TQGetSessionCred(r.security.session, x, out, r.context);
}

// ---------------------------------------------------------------------------
// Templates.

namespace {

// The stream a template writes to: the one given, else the request's.  The
// request's own stream ends its header block first.
ITQStream* TargetStream(TQAgent* agent, ITQStream* given, ITQStream* own) {
  ITQStream* stream = given != nullptr ? given : own;
  if (stream != nullptr && stream == own) (void)agent->StreamResultHeader(nullptr);
  return stream;
}

// Runs a hierarchical query: its result's template data (null when the
// result is not one), or the query's failure.
TQSTATUS QueryData(ITQHierQuery* query, ITQTemplateData** data, bool* empty) {
  *data = nullptr;
  *empty = false;
  if (query == nullptr) return TQ_S_OK;
  TQComPtr<ITQObject> result;
  TQSTATUS st = query->Execute(0, 0, 0, result.put());
  if (st != TQ_S_OK) return st;
  if (!result) {
    *empty = true;
    return TQ_S_OK;
  }
  if (TQAs(result.get(), data) != TQ_S_OK) *data = nullptr;
  return TQ_S_OK;
}

// The query forms of the evaluations: eval(data) over the query's template
// data; an empty result evaluates nothing, a failed query gives its status.
template <class Eval>
TQSTATUS WithQueryData(ITQHierQuery* query, Eval&& eval) {
  TQComPtr<ITQTemplateData> data;
  bool empty = false;
  TQSTATUS st = QueryData(query, data.put(), &empty);
  if (st != TQ_S_OK || empty) return st;
  return eval(data.get());
}

}  // namespace

TQSTATUS TQAgent::EvalTemplate(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                               ITQValList* list) {
  TQAgentRequest& r = Current();
  if (r.context == nullptr) return TQ_E_FAIL;
  if (name == nullptr) return TQ_E_INVALIDARG;
  ITQStream* target = TargetStream(this, stream, r.stream);
  if (target == nullptr) return TQ_E_INVALIDARG;
  return TQContextEvalTemplate(r.context, name, data, map, target, list);
}

TQSTATUS TQAgent::EvalTemplateBuffer(const unsigned char* text, TQULONG length, ITQTemplateData* data,
                                     ITQTemplateMap* map, ITQStream* stream, ITQValList* list) {
  TQAgentRequest& r = Current();
  if (r.context == nullptr) return TQ_E_FAIL;
  if (text == nullptr || length == 0) return TQ_E_INVALIDARG;
  ITQStream* target = TargetStream(this, stream, r.stream);
  if (target == nullptr) return TQ_E_INVALIDARG;
  return TQContextEvalTemplateBuffer(r.context, reinterpret_cast<const char*>(text), length, data, map, target,
                                     list);
}

TQSTATUS TQAgent::EvalTemplate(const char* name, ITQHierQuery* query, ITQTemplateMap* map, ITQStream* stream,
                               ITQValList* list) {
  if (Current().context == nullptr) return TQ_E_FAIL;
  return WithQueryData(query, [&](ITQTemplateData* data) { return EvalTemplate(name, data, map, stream, list); });
}

TQSTATUS TQAgent::EvalOutput(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                             ITQValList* list) {
  TQAgentRequest& r = Current();
  if (r.context == nullptr) return TQ_E_FAIL;
  if (name == nullptr) return TQ_E_INVALIDARG;
  std::string file;
  bool tile = false;
  const TQSTATUS made = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // The client mode chooses the kind; a name without an extension gets
    // the kind's own.
    file = name;
    const std::size_t dot = file.find('.');
    const TQULONG mode = ClientMode();
    if (dot == std::string::npos) {
      tile = mode == TQAPP_CLIENT_OCL;
      file += tile ? ".tqml" : ".html";
    } else if (mode == TQAPP_CLIENT_OCL) {
      tile = true;
    } else if (mode != TQAPP_CLIENT_HTTP) {
      tile = file.compare(dot, std::string::npos, ".tqml") == 0;
    }
    return TQ_S_OK;
  });
  if (made != TQ_S_OK) return made;
  if (!tile) return EvalTemplate(file.c_str(), data, map, stream, list);
  ITQStream* target = TargetStream(this, stream, r.stream);
  if (target == nullptr) return TQ_E_INVALIDARG;
  return TQContextEvalTemplateTile(r.context, file.c_str(), data, map, target, list);
}

TQSTATUS TQAgent::EvalOutput(const char* name, ITQHierQuery* query, ITQTemplateMap* map, ITQStream* stream,
                             ITQValList* list) {
  if (Current().context == nullptr) return TQ_E_FAIL;
  return WithQueryData(query, [&](ITQTemplateData* data) { return EvalOutput(name, data, map, stream, list); });
}

// ---------------------------------------------------------------------------
// Log and engine services: the request's context first, the rest as given.

TQSTATUS TQAgent::Log(TQULONG type, TQULONG category, const char* text) {
  return TQContextLog(Current().context, TQLONG(type), category | 0x01000000u, text);
}

TQSTATUS TQAgent::Log(const char* text) { return Log(1, 0, text); }

namespace {

// Runs a wrapper that makes an object and hands it out as the interface the
// caller asked for.  The made object is read only after the wrapper ran: as
// two arguments of one call the order would be the compiler's choice.
template <class I, class Make>
TQSTATUS HandOut(I** out, Make&& make) {
  ITQObject* obj = nullptr;
  const TQSTATUS st = make(&obj);
  TQComPtr<ITQObject> held(obj);  // the wrapper's reference
  if (st != TQ_S_OK || !held) return st;
  return TQAs(obj, out);
}

}  // namespace

TQSTATUS TQAgent::CreateDataConn(TQULONG a, TQULONG b, ITQValList* list, ITQContext*, ITQDataConn** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return HandOut(out, [&](ITQObject** o) { return TQContextCreateDataConn(Current().context, a, b, list, o); });
}

TQSTATUS TQAgent::CreateTrans(ITQObject** out) { return TQContextCreateTrans(Current().context, out); }

TQSTATUS TQAgent::CreateQuery(ITQObject** out) { return TQContextCreateQuery(Current().context, out); }

TQSTATUS TQAgent::CreateHierQuery(ITQHierQuery** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return HandOut(out, [&](ITQObject** o) { return TQContextCreateHierQuery(Current().context, o); });
}

TQSTATUS TQAgent::CreateDataConnSet(TQULONG a, ITQObject** out) {
  return TQContextCreateDataConnSet(Current().context, a, out);
}

TQSTATUS TQAgent::LoadHierQuery(const char* name, ITQObject* set, TQULONG a, ITQValList* list,
                                ITQHierQuery** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return HandOut(out,
                 [&](ITQObject** o) { return TQContextLoadHierQuery(Current().context, name, set, a, list, o); });
}

TQSTATUS TQAgent::LoadQuery(const char* file, const char* name, TQULONG a, ITQValList* list, ITQObject** out) {
  return TQContextLoadQuery(Current().context, file, name, a, list, out);
}

TQSTATUS TQAgent::CreateMailbox(const char* a, const char* b, const char* c, const char* d, ITQObject** out) {
  return TQContextCreateMailbox(Current().context, a, b, c, d, out);
}

TQSTATUS TQAgent::GetAppEvent(ITQAppEvent** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return HandOut(out, [&](ITQObject** o) { return TQContextGetAppEvent(Current().context, o); });
}

TQSTATUS TQAgent::EvalExpression(const char* expression, TQULONG a, ITQObject* x, ITQObject* y, char* result,
                                 TQULONG size) {
  return TQContextEvalExpression(Current().context, expression, a, x, y, result, size);
}

TQSTATUS TQAgent::GetStateTreeRoot(TQULONG a, const char* name, ITQObject** out) {
  return TQGetStateTreeRoot(Current().context, a, name, out);
}

// The reserved slots do nothing.
TQSTATUS TQAgent::Reserved1() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved2() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved3() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved4() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved5() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved6() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved7() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved8() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved9() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved10() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved11() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved12() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved13() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved14() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved15() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved16() { return TQ_E_FAIL; }
