// Sessions of application logic: the first session interface (sessions
// made here and copied to and from the session module) and the second (the
// session module's own sessions, kept for the request), the session cookie
// and the cookie visibility settings.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "session.h"
#include "tqagent.h"
#include "tqcontext.h"
#include "tqctxsvc.h"
#include "tqengine.h"
#include "tqvallist.h"

namespace {

// Stores a copy of `source` in `*slot`: the old text is reused when it is
// at least as long (full lengths compared), else freed and a new copy made.
// False without memory (the old text stays).
bool StrDup(const char* source, char** slot) {
  const std::size_t n = std::strlen(source);
  if (*slot != nullptr && std::strlen(*slot) >= n) {
    std::memcpy(*slot, source, n + 1);
    return true;
  }
  char* copy = new (std::nothrow) char[n + 1];
  if (copy == nullptr) return false;
  std::memcpy(copy, source, n + 1);
  delete[](*slot);
  *slot = copy;
  return true;
}

// Copies at most size - 1 bytes of text and a NUL.
void CopyCut(char* buffer, TQULONG size, const char* text) {
  const std::size_t n = std::min<std::size_t>(std::strlen(text), size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// The session container of an application ("null" when none is named),
// through the context's session module.
TQSTATUS Container(ITQContext* ctx, const char* application, ITQSessionContainer** out) {
  *out = nullptr;
  if (ctx == nullptr) return TQ_E_FAIL;
  TQComPtr<ITQModuleSession> module;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQModuleSession", module.put());
  if (st != TQ_S_OK) return st;
  if (!module) return TQ_E_NOCLASS;
  TQComPtr<ITQObject> obj;
  st = module->GetAppSessions(application != nullptr ? application : "null", obj.put());
  if (st == TQ_S_OK && !obj) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = TQAs(obj.get(), out);
  return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// First interface.

TQSTATUS TQAgent::CreateSession(ITQSession** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  auto* s = new (std::nothrow) TQSession();
  *out = s;
  return s != nullptr ? TQ_S_OK : TQ_E_OUTOFMEMORY;
}

TQSTATUS TQAgent::CreateSessionID(char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_S_OK;
  buffer[0] = '\0';
  ITQContext* ctx = Current().context;
  TQComPtr<ITQSessionIDGen> gen;
  if (ctx != nullptr && TQContextGet(ctx, "IID_ITQModuleSession", gen.put()) == TQ_S_OK && gen) {
    if (gen->NewSessionID(0, size, buffer) != TQ_S_OK) buffer[0] = '\0';
  }
  return TQ_S_OK;
}

TQSTATUS TQAgent::GetSessionID(TQULONG, const char* application, ITQObject*, char* buffer, TQULONG size) {
  if (buffer != nullptr && size != 0) buffer[0] = '\0';
  ITQValList* in = Current().input;
  if (in == nullptr) return TQ_E_FAIL;
  std::string name;
  const TQSTATUS made = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    name = TQSessionCookieName(application);
    return TQ_S_OK;
  });
  if (made != TQ_S_OK) return made;
  const char* id = TQGetValListString(in, name.c_str());
  if (id == nullptr || *id == '\0') return TQ_E_FAIL;
  if (buffer != nullptr && size != 0) CopyCut(buffer, size, id);
  return TQ_S_OK;
}

namespace {

// A new session of the first interface with a new identifier, handed out
// when the identifier is not empty.
TQSTATUS NewFirstSession(TQAgent* agent, char* id, TQULONG size, ITQSession** out) {
  (void)agent->CreateSessionID(id, size);
  TQComPtr<ITQSession> s;
  TQSTATUS st = agent->CreateSession(s.put());
  if (st != TQ_S_OK) return st;
  if (id[0] != '\0' && s->SetID(id) == TQ_S_OK) *out = s.detach();
  return TQ_S_OK;
}

}  // namespace

TQSTATUS TQAgent::GetSession(TQULONG flags, const char* application, ITQObject* object, ITQSession** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  char id[200] = {};
  if (GetSessionID(0, application, object, id, sizeof id) != TQ_S_OK || id[0] == '\0') {
    if ((flags & 1) == 0) return TQ_S_OK;
    return NewFirstSession(this, id, sizeof id, out);
  }
  TQComPtr<ITQSessionContainer> sessions;
  TQSTATUS st = Container(Current().context, application, sessions.put());
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQSession2> found;
  const TQSTATUS lookup = sessions->FindSession(nullptr, 0, id, found.put());
  char own[100] = {};
  if (found && found->GetSessionID(own, sizeof own) == TQ_S_OK && std::strcmp(own, id) == 0) {
    TQComPtr<ITQValList> data;
    st = found->GetSessionData(data.put());
    if (st == TQ_S_OK && data) {
      TQComPtr<ITQSession> s;
      st = CreateSession(s.put());
      if (st == TQ_S_OK) st = s->ValListUnmarshal(data.get());
      if (st == TQ_S_OK) st = s->SetID(id);
      if (st == TQ_S_OK) *out = s.detach();
    }
  } else if ((flags & 1) != 0) {
    // Not found, or a session of another identifier: a new one replaces
    // the cookie's.
    st = NewFirstSession(this, id, sizeof id, out);
  } else {
    st = lookup;
  }
  return st;
}

TQSTATUS TQAgent::SaveSession(ITQSession* session, const char* id, const char* application, TQULONG timeout,
                              ITQObject*) {
  if (session == nullptr) return TQ_E_INVALIDARG;
  char own[200] = {};
  if (id == nullptr) {
    TQSTATUS st = session->GetID(own, sizeof own);
    if (st != TQ_S_OK) return st;
    if (own[0] == '\0') return TQ_E_FAIL;
    id = own;
  }
  TQComPtr<ITQValList> data;
  TQSTATUS st = session->ValListMarshal(data.put());
  if (st != TQ_S_OK) return st;
  if (!data) return TQ_S_OK;

  TQAgentRequest& r = Current();
  TQComPtr<ITQSessionContainer> sessions;
  st = Container(r.context, application, sessions.put());
  if (st == TQ_S_OK) {
    TQComPtr<ITQSession2> stored;
    st = sessions->FindSession(nullptr, 0, id, stored.put());
    if (!stored) st = sessions->CreateSessionWithID(0, timeout, nullptr, id, stored.put());
    if (st == TQ_S_OK && !stored) st = TQ_E_FAIL;
    if (st == TQ_S_OK) st = stored->SetSessionData(data.get());
    if (st == TQ_S_OK) st = stored->SaveSession(0);
  }
  sessions.reset();

  if (st == TQ_S_OK) {
    // The cookie is set when the request does not already carry this one.
    // Without memory for it the session is still saved: its cookie line is
    // dropped like any header line that cannot be made.
    (void)TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      const std::string name = TQSessionCookieName(application);
      const char* current = r.input != nullptr ? TQGetValListString(r.input, name.c_str()) : nullptr;
      if (current == nullptr || std::strcmp(current, id) != 0) {
        const TQAgentSecState& sec = r.security;
        (void)SetVariable(nullptr, name.c_str(), id, 0, sec.path, sec.domain, char(sec.secure));
      }
      return TQ_S_OK;
    });
  }
  return st;
}

TQSTATUS TQAgent::SetSessionVisibility(const char* domain, const char* path, char secure) {
  const bool hasDomain = domain != nullptr && *domain != '\0';
  if (hasDomain) {
    int dots = 0;
    for (const char* p = domain; *p != '\0'; ++p) dots += *p == '.';
    if (dots < 2) return TQ_E_INVALIDARG;
  }
  TQAgentSecState& sec = Current().security;
  if (hasDomain && !StrDup(domain, &sec.domain)) return TQ_E_OUTOFMEMORY;
  if (path != nullptr && *path != '\0' && !StrDup(path, &sec.path)) return TQ_E_OUTOFMEMORY;
  sec.secure = TQBYTE(secure);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Second interface.

TQSTATUS TQAgent::GetAppName(const char* application, char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  if (application != nullptr) {
    CopyCut(buffer, size, application);
    return TQ_S_OK;
  }
  TQAgentRequest& r = Current();
  if (r.request == nullptr) return TQ_E_FAIL;
  GUID component{};
  TQSTATUS st = r.request->GetComponentGUID(&component);
  if (st != TQ_S_OK) return st;
  const int n = size > 0x7FFFFFFFu ? 0x7FFFFFFF : int(size);
  return TQGetAppLogicApplicationName(r.context, component, r.input, buffer, n);
}

namespace {

// Keeps `session` (with a reference of its own), a copy of `id` and of
// `app` as the request's session; false without memory (nothing kept).
bool Keep(TQAgentSecState& sec, ITQSession2* session, const char* id, const char* app) {
  sec.ClearSession();
  sec.session = TQComPtr<ITQSession2>::share(session).detach();  // the record's slot owns it
  if (!StrDup(id, &sec.sessionID) || !StrDup(app, &sec.sessionApp)) {
    sec.ClearSession();
    return false;
  }
  return true;
}

bool Holds(const TQAgentSecState& sec, const char* app) {
  return sec.session != nullptr && sec.sessionApp != nullptr && std::strcmp(sec.sessionApp, app) == 0;
}

}  // namespace

TQSTATUS TQAgent::GetSession(TQULONG flags, const char* application, ITQSessionIDGen* generator,
                             ITQSession2** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  char app[100];
  TQSTATUS st = GetAppName(application, app, sizeof app);
  if (st != TQ_S_OK) return st;
  *out = nullptr;
  TQAgentRequest& r = Current();
  TQAgentSecState& sec = r.security;
  if (Holds(sec, app)) {
    *out = TQComPtr<ITQSession2>::share(sec.session).detach();  // the caller's reference
    return TQ_S_OK;
  }
  char id[100] = {};
  st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    const std::string name = TQSessionCookieName(app);
    const char* cookie = r.input != nullptr ? TQGetValListString(r.input, name.c_str()) : nullptr;
    if (cookie == nullptr) return TQ_E_FAIL;
    CopyCut(id, sizeof id, cookie);
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQObject> obj;
  st = TQContextGetSession(r.context, id, app, generator, flags, obj.put());
  if (st != TQ_S_OK || !obj) return st;
  TQComPtr<ITQSession2> session;
  st = TQAs(obj.get(), session);
  obj.reset();
  if (st != TQ_S_OK) return st;
  if (!Keep(sec, session.get(), id, app)) return TQ_E_OUTOFMEMORY;
  *out = session.detach();
  return TQ_S_OK;
}

TQSTATUS TQAgent::CreateSession(TQULONG flags, TQULONG timeout, const char* application, const char* passed,
                                ITQSessionIDGen* generator, ITQSession2** out) {
  return CreateSessionWithCB(flags, timeout, application, passed, generator, nullptr, 0, out);
}

TQSTATUS TQAgent::CreateSessionWithCB(TQULONG flags, TQULONG timeout, const char* application, const char* passed,
                                      ITQSessionIDGen* generator, const char* callback, TQULONG argument,
                                      ITQSession2** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  char app[100];
  TQSTATUS st = GetAppName(application, app, sizeof app);
  if (st != TQ_S_OK) return st;
  *out = nullptr;
  TQAgentRequest& r = Current();
  TQAgentSecState& sec = r.security;
  if (Holds(sec, app)) return TQ_E_FAIL;
  TQComPtr<ITQObject> obj;
  st = TQContextCreateSessionWithCB(r.context, flags, timeout, app, passed, generator, callback, argument,
                                    obj.put());
  if (st != TQ_S_OK || !obj) return st;
  TQComPtr<ITQSession2> session;
  st = TQAs(obj.get(), session);
  obj.reset();
  if (st != TQ_S_OK) return st;
  char id[100] = {};
  st = session->GetSessionID(id, sizeof id);
  if (st == TQ_S_OK && !Keep(sec, session.get(), id, app)) st = TQ_E_OUTOFMEMORY;
  if (st != TQ_S_OK) {
    sec.ClearSession();
    return st;
  }
  *out = session.detach();
  return TQ_S_OK;
}

TQSTATUS TQAgent::GetSession(TQULONG flags, const char* application, TQULONG timeout, const char* passed,
                             ITQSessionIDGen* generator, ITQSession2** out) {
  TQSTATUS st = GetSession(flags, application, generator, out);
  if (st != TQ_S_OK && (flags & 1) != 0) st = CreateSession(flags, timeout, application, passed, generator, out);
  return st;
}

TQSTATUS TQAgent::DestroySession(ITQSessionIDGen* generator) {
  TQAgentRequest& r = Current();
  TQAgentSecState& sec = r.security;
  if (sec.sessionApp == nullptr || sec.sessionID == nullptr) return TQ_E_FAIL;
  (void)TQContextDestroySession(r.context, sec.sessionApp, sec.sessionID, generator);
  sec.ClearSession();
  return TQ_S_OK;
}

TQSTATUS TQAgent::SaveSession(ITQSessionIDGen* generator) {
  TQAgentRequest& r = Current();
  TQAgentSecState& sec = r.security;
  if (sec.session == nullptr || sec.sessionApp == nullptr || sec.sessionID == nullptr) return TQ_E_FAIL;
  TQSTATUS st = sec.session->SaveSession(0);
  if (st != TQ_S_OK) return st;
  if (generator != nullptr) {
    char id[100] = {};
    char cookie[100] = {};
    st = sec.session->GetSessionID(id, sizeof id);
    if (st == TQ_S_OK) st = generator->CookieID(id, 0, sizeof cookie, cookie);
    if (st != TQ_S_OK) return st;
    if (!StrDup(cookie, &sec.sessionID)) return TQ_E_OUTOFMEMORY;
  }
  std::string name;
  st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    name = TQSessionCookieName(sec.sessionApp);
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  if (r.input != nullptr) r.input->RemoveVal(name.c_str());
  return SetVariable(r.output, name.c_str(), sec.sessionID, 0, sec.path, sec.domain, char(sec.secure));
}

TQSTATUS TQAgent::ClearSessVariables() {
  Current().security.ClearSession();
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// The request's security state.

TQAgentSecState::~TQAgentSecState() { ClearSession(); }

void TQAgentSecState::ClearSession() {
  TQComPtr<ITQSession2> gone(std::exchange(session, nullptr));  // the slot's reference
  delete[] sessionID;
  sessionID = nullptr;
  delete[] sessionApp;
  sessionApp = nullptr;
  delete[] domain;
  domain = nullptr;
  delete[] path;
  path = nullptr;
  secure = 0;
}
