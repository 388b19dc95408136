// Wrappers around the services registered in a context: fetch, one call,
// release.
#include <cstring>
#include <new>
#include <vector>

#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "tqhelpers.h"
#include "tqvallist.h"

namespace {

// Fetches the service `name` as I and calls `call` on it; the service is
// released afterwards.
template <class I, class F>
TQSTATUS With(ITQObject* ctx, const char* name, F call) {
  // Holds the service until call has returned, so the lambdas may use the raw pointer but must not
  // keep it. They run before With() returns, which is also why they can capture the wrapper's
  // parameters by reference.
  TQComPtr<I> svc;
  TQSTATUS st = TQContextGet(ctx, name, svc.put());
  if (st != TQ_S_OK) return st;
  // A lookup that reports success without a service becomes a failure, so call never gets a null
  // pointer.
  if (!svc) return TQ_E_FAIL;
  return call(svc.get());
}

// The getters that hand out the service itself.
template <class I>
TQSTATUS Fetch(ITQObject* ctx, const char* name, ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // The lookup fills a pointer of type I, which is then converted to ITQObject. Casting the
  // address of out instead would skip that conversion.
  I* svc = nullptr;
  TQSTATUS st = TQContextGet(ctx, name, &svc);
  // Nothing is released here: the reference from the lookup passes to the caller together with the
  // pointer.
  if (st == TQ_S_OK) *out = svc;
  return st;
}

// Used at the start of the creating wrappers. Nulling the result before the lookup means the
// caller finds null, not an old pointer, when the service is absent.
template <class O>
bool Clear(O** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  return true;
}

}  // namespace

// The status is either that of the lookup or that of WriteLog(), and the caller cannot tell which
// of the two failed.
TQSTATUS TQContextLog(ITQObject* ctx, TQLONG type, TQULONG messageId, const char* text) {
  return With<ITQEventLog>(ctx, "IID_ITQEventLog",
                           [&](ITQEventLog* s) { return s->WriteLog(type, messageId, text); });
}

TQSTATUS TQContextCreateDataConn(ITQObject* ctx, TQULONG flags, TQULONG driver, ITQObject* parameters,
                                 ITQObject** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // The name and the template argument are separate inputs that nothing here compares, so a new
  // wrapper has to change both together.
  return With<ITQModuleData>(ctx, "IID_ITQModuleData",
                             [&](ITQModuleData* s) { return s->CreateDataConn(flags, driver, parameters, out); });
}

TQSTATUS TQContextCreateTrans(ITQObject* ctx, ITQObject** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // out goes straight to the service, so whatever reference CreateTrans() stores there belongs to
  // the caller.
  return With<ITQModuleTrans>(ctx, "IID_ITQModuleTrans", [&](ITQModuleTrans* s) { return s->CreateTrans(out); });
}

TQSTATUS TQContextCreateQuery(ITQObject* ctx, ITQObject** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  return With<ITQModuleData>(ctx, "IID_ITQModuleData", [&](ITQModuleData* s) { return s->CreateQuery(out); });
}

TQSTATUS TQContextCreateHierQuery(ITQObject* ctx, ITQObject** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // Hierarchical queries come from ITQModuleDataProcess, not from the ITQModuleData that serves
  // TQContextCreateQuery(); a context needs both for both calls to work.
  return With<ITQModuleDataProcess>(ctx, "IID_ITQModuleDataProcess",
                                    [&](ITQModuleDataProcess* s) { return s->CreateHierQuery(out); });
}

TQSTATUS TQContextCreatePrincipal(ITQObject* ctx, const char* domain, TQULONG type, TQULONG reserved,
                                  ITQPrincipal** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // Makes a principal through the factory service, while TQContextGetPrincipal() looks one up by
  // name in a domain's group.
  return With<ITQPrincipalFactory>(ctx, "IID_ITQPrincipalFactory", [&](ITQPrincipalFactory* s) {
    return s->CreatePrincipal(domain, type, reserved, out);
  });
}

TQSTATUS TQContextCreateEvent(ITQObject* ctx, ITQEvent** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // Asks the event manager for a new event; this is separate from the ITQAppEvent services fetched
  // further down.
  return With<ITQEventMgr>(ctx, "IID_ITQEventMgr", [&](ITQEventMgr* s) { return s->CreateEvent(out); });
}

TQSTATUS TQGetStateTreeRoot(ITQObject* ctx, TQULONG flags, const char* name, ITQObject** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // The service takes name before flags, the reverse of this function's own order.
  return With<ITQModuleState2>(ctx, "IID_ITQModuleState2",
                               [&](ITQModuleState2* s) { return s->GetStateTreeRoot(name, flags, out); });
}

TQSTATUS TQContextCreateCred(ITQObject* ctx, TQULONG flags, ITQCred** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // Makes a credential from flags alone; TQContextAuthenticate() is the wrapper that obtains one
  // for a user.
  return With<ITQCredFactory>(ctx, "IID_ITQCredFactory",
                              [&](ITQCredFactory* s) { return s->CreateCred(flags, out); });
}

TQSTATUS TQContextCreateACL(ITQObject* ctx, TQULONG flags, ITQACL** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // The same service and call are used by TQContextCreateACLFromStringData(), which then fills the
  // list from text.
  return With<ITQModuleACL>(ctx, "IID_ITQModuleACL", [&](ITQModuleACL* s) { return s->CreateACL(flags, out); });
}

TQSTATUS TQContextGetBinder(ITQObject* ctx, const char* name, ITQObject** out) {
  // A null name selects the standard binder. A caller's own name picks another registration, which
  // is still requested as ITQBinder.
  return Fetch<ITQBinder>(ctx, name != nullptr ? name : "IID_ITQBinder", out);
}

TQSTATUS TQContextGetSynch(ITQObject* ctx, const char* name, ITQObject** out) {
  // Same rule as for the binder: null means the default registration, any other string is looked
  // up as given.
  return Fetch<ITQModuleDSync>(ctx, name != nullptr ? name : "IID_ITQModuleDSync", out);
}

TQSTATUS TQContextAuthenticate(ITQObject* ctx, const char* domain, TQULONG flags, TQULONG mode, const char* user,
                               unsigned char* data, TQULONG length, ITQCred** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // data is passed on as a writable pointer without a copy, so the service works on the caller's
  // own buffer.
  return With<ITQAuthenticator>(ctx, "IID_ITQAuthenticator", [&](ITQAuthenticator* s) {
    return s->Authenticate(domain, flags, mode, user, data, length, out);
  });
}

TQSTATUS TQContextGetGMSModule(ITQObject* ctx, ITQObject** out) {
  // Like the three getters after it, this uses one fixed name and leaves it to the caller to
  // release the service.
  return Fetch<ITQModuleGMS>(ctx, "IID_ITQModuleGMS", out);
}

TQSTATUS TQContextGetMailboxModule(ITQObject* ctx, ITQObject** out) {
  return Fetch<ITQModuleMailbox>(ctx, "IID_ITQModuleMailbox", out);
}

TQSTATUS TQContextGetAppEvent(ITQObject* ctx, ITQObject** out) {
  return Fetch<ITQAppEvent>(ctx, "IID_ITQAppEvent", out);
}

TQSTATUS TQContextGetAppEventMgr(ITQObject* ctx, ITQObject** out) {
  return Fetch<ITQAppEventMgr>(ctx, "IID_ITQAppEventMgr", out);
}

TQSTATUS TQContextCreateMailbox(ITQObject* ctx, const char* a, const char* b, const char* c, const char* d,
                                ITQObject** e) {
  // The four strings and the result pointer are handed over as they are; checking them is left to
  // the service.
  return With<ITQModuleMailbox>(ctx, "IID_ITQModuleMailbox",
                                [&](ITQModuleMailbox* s) { return s->CreateMailbox(a, b, c, d, e); });
}

TQSTATUS TQContextCreateDataConnSet(ITQObject* ctx, TQULONG flags, ITQObject** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // The set made here is the kind of object that TQContextLoadHierQuery() takes as its connSet
  // argument.
  return With<ITQDataConnSetFactory>(ctx, "IID_ITQDataConnSetFactory",
                                     [&](ITQDataConnSetFactory* s) { return s->CreateDataConnSet(flags, out); });
}

TQSTATUS TQContextLoadHierQuery(ITQObject* ctx, const char* name, ITQObject* connSet, TQULONG flags,
                                ITQObject* parameters, ITQObject** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // Both loaders use one service. This one passes a connection set along, whereas
  // TQContextLoadQuery() passes a file and a name.
  return With<ITQModuleLoadQuery>(ctx, "IID_ITQModuleLoadQuery", [&](ITQModuleLoadQuery* s) {
    return s->LoadHierQuery(name, connSet, flags, parameters, out);
  });
}

TQSTATUS TQContextLoadQuery(ITQObject* ctx, const char* file, const char* name, TQULONG flags,
                            ITQObject* parameters, ITQObject** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  // parameters is only lent for the call; this wrapper neither takes nor drops a reference to it.
  return With<ITQModuleLoadQuery>(ctx, "IID_ITQModuleLoadQuery", [&](ITQModuleLoadQuery* s) {
    return s->LoadQuery(file, name, flags, parameters, out);
  });
}

TQSTATUS TQContextEvalTemplate(ITQObject* ctx, const char* name, ITQTemplateData* data, ITQTemplateMap* map,
                               ITQStream* stream, ITQValList* valueList) {
  // Output goes to stream, so there is no result pointer to clear and the status is all that comes
  // back.
  return With<ITQEvalTemplate>(ctx, "IID_ITQEvalTemplate", [&](ITQEvalTemplate* s) {
    return s->EvalTemplate(name, data, map, stream, valueList);
  });
}

TQSTATUS TQContextEvalTemplateBuffer(ITQObject* ctx, const char* text, TQULONG length, ITQTemplateData* data,
                                     ITQTemplateMap* map, ITQStream* stream, ITQValList* valueList) {
  // Variant for template text already in memory. It is passed with an explicit length, so this
  // wrapper does not depend on a terminator.
  return With<ITQEvalTemplate>(ctx, "IID_ITQEvalTemplate", [&](ITQEvalTemplate* s) {
    return s->EvalTemplateBuffer(text, length, data, map, stream, valueList);
  });
}

TQSTATUS TQContextEvalTemplateTile(ITQObject* ctx, const char* name, ITQTemplateData* data, ITQTemplateMap* map,
                                   ITQStream* stream, ITQValList* valueList) {
  // Tiles have their own service, so a context able to evaluate templates may still fail here at
  // the lookup.
  return With<ITQEvalTemplateTile>(ctx, "IID_ITQEvalTemplateTile", [&](ITQEvalTemplateTile* s) {
    return s->EvalTemplateTile(name, data, map, stream, valueList);
  });
}

TQSTATUS TQContextEvalTemplateTileBuffer(ITQObject* ctx, const char* text, TQULONG length, ITQTemplateData* data,
                                         ITQTemplateMap* map, ITQStream* stream, ITQValList* valueList) {
  // Takes text and length as TQContextEvalTemplateBuffer() does, but sends them to the tile
  // service.
  return With<ITQEvalTemplateTile>(ctx, "IID_ITQEvalTemplateTile", [&](ITQEvalTemplateTile* s) {
    return s->EvalTemplateTileBuffer(text, length, data, map, stream, valueList);
  });
}

// ---------------------------------------------------------------------------
// Two-step wrappers.

TQSTATUS TQContextGetPrincipal(ITQObject* ctx, const char* domain, const char* name, TQULONG flags,
                               ITQPrincipal** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  return With<ITQModulePrincipal>(ctx, "IID_ITQModulePrincipal", [&](ITQModulePrincipal* s) {
    TQComPtr<ITQPrincipalGroup> group;
    TQSTATUS st = s->GetPrincipalGroup(domain, group.put());
    // group is released once the lambda ends. If the service reports success without a group, the
    // status stays TQ_S_OK and *out stays null, so callers have to test the pointer as well.
    if (st == TQ_S_OK && group) st = group->GetPrincipal(name, flags, out);
    return st;
  });
}

TQSTATUS TQContextIsAuthorized(ITQObject* ctx, const char* aclDomain, const char* aclName, const char* permission,
                               TQULONG flags, TQULONG reserved, ITQCred* cred, ITQObject* object, TQULONG* out) {
  // Checked before the lookup because the lambda calls through cred at once. The answer is set to
  // 0 so that it cannot be read as a grant.
  if (cred == nullptr) {
    if (out != nullptr) *out = 0;
    return TQ_E_INVALIDARG;
  }
  return With<ITQAuthorizor>(ctx, "IID_ITQAuthorizor", [&](ITQAuthorizor* s) {
    TQComPtr<ITQPrincipal> principal;
    // The authorizer is asked about a principal, not a credential, so the principal is taken from
    // cred first and held until the check is done.
    TQSTATUS st = cred->GetPrincipal(nullptr, 0, principal.put());
    if (st == TQ_S_OK && principal)
      st = s->IsAuthorized(aclDomain, aclName, permission, flags, reserved, principal.get(), object, out);
    return st;
  });
}

TQSTATUS TQContextCreateRequestAdmin(ITQObject* ctx, const GUID& clsid, TQULONG a, TQULONG b, ITQObject* steps,
                                     ITQObject* inClosure, ITQObject* outClosure, ITQObject* reserved, TQULONG c,
                                     TQULONG d, TQULONG host, TQULONG port, ITQObject** out) {
  if (out == nullptr || ctx == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQRequestMgr> mgr;
  TQSTATUS st;
  // Either value being non-zero selects a remote manager; only when both are 0 is the context's
  // own manager used.
  if (host != 0 || port != 0) {
    st = With<ITQModuleReqRemote>(ctx, "IID_ITQModuleReqRemote", [&](ITQModuleReqRemote* s) {
      TQComPtr<ITQObject> obj;
      // Only the low 16 bits serve as the port: 0x11F90 becomes 0x1F90, that is 8080.
      TQSTATUS r = s->GetRequestMgr(host, port & 0xFFFF, obj.put());
      // The remote service returns a plain object, so it has to be asked for the request manager
      // interface. mgr then holds its own reference and outlives both obj and the lambda.
      if (r == TQ_S_OK && obj) r = obj.As(mgr);
      return r;
    });
  } else {
    st = TQContextGet(ctx, "IID_ITQRequestMgr", mgr.put());
  }
  if (st != TQ_S_OK || !mgr) return st;
  // Both branches meet here, so a request is created in the same way whether the manager is local
  // or remote.
  return mgr->CreateRequestAdmin(clsid, a, b, steps, inClosure, outClosure, reserved, c, d, out);
}

TQSTATUS TQContextNewRequest(ITQObject* ctx, const char* name, ITQObject* input, ITQObject* output, TQULONG host,
                             TQULONG port, TQULONG flags) {
  TQComPtr<ITQValList> list;
  // Marks the caller's own input list, so the entry is still there after the call. An input that
  // is not a value list is passed on unmarked, and the request goes ahead.
  if (input != nullptr && TQAs(input, list) == TQ_S_OK && list)
    TQSetValListString(list.get(), "TQRequestMgr", "UnboundedReqMgr");
  // Gives back the extra reference before the request runs; input itself remains the caller's.
  list.reset();
  return With<ITQNewRequest>(ctx, "IID_ITQNewRequest", [&](ITQNewRequest* s) {
    return s->NewRequest(name, input, output, host, port, flags);
  });
}

TQSTATUS TQContextNewRequestAsync(ITQObject* ctx, const char* name, ITQObject* input, ITQObject* output,
                                  TQULONG host, TQULONG port, TQULONG flags, ITQObject** order) {
  if (!Clear(order)) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> list;
  // Sets the same mark as TQContextNewRequest(), so keep the two in step when the name or value
  // changes.
  if (input != nullptr && TQAs(input, list) == TQ_S_OK && list)
    TQSetValListString(list.get(), "TQRequestMgr", "UnboundedReqMgr");
  list.reset();
  return With<ITQNewRequest>(ctx, "IID_ITQNewRequest", [&](ITQNewRequest* s) {
    // order receives the handle of the started request. It was nulled at the top, so it is null if
    // the service was never reached.
    return s->NewRequestAsync(name, input, output, host, port, flags, order);
  });
}

namespace {

// Calls `call` on the session container of `application`.
template <class F>
TQSTATUS WithSessions(ITQObject* ctx, const char* application, F call) {
  if (ctx == nullptr) return TQ_E_INVALIDARG;
  return With<ITQModuleSession>(ctx, "IID_ITQModuleSession", [&](ITQModuleSession* s) {
    TQComPtr<ITQObject> obj;
    TQComPtr<ITQSessionContainer> sessions;
    TQSTATUS st = s->GetAppSessions(application, obj.put());
    // Success without an object is turned into a failure, because the next step queries an
    // interface on it.
    if (st == TQ_S_OK && !obj) st = TQ_E_FAIL;
    if (st == TQ_S_OK) st = obj.As(sessions);
    if (st == TQ_S_OK && sessions) st = call(sessions.get());
    return st;
  });
}

}  // namespace

TQSTATUS TQContextGetSession(ITQObject* ctx, const char* id, const char* application, ITQSessionIDGen* gen,
                             TQULONG flags, ITQObject** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  if (application == nullptr || gen == nullptr) return TQ_E_INVALIDARG;
  return WithSessions(ctx, application, [&](ITQSessionContainer* c) {
    // FindSession() fills an ITQSession2 pointer, so a typed local receives it and the assignment
    // converts it to ITQObject. It starts as null, which is what the caller gets if nothing is
    // stored.
    ITQSession2* session = nullptr;
    TQSTATUS st = c->FindSession(gen, flags, id, &session);
    *out = session;
    return st;
  });
}

TQSTATUS TQContextGetSessionCount(ITQObject* ctx, TQULONG flags, const char* application, TQULONG* out) {
  if (application == nullptr) return TQ_E_INVALIDARG;
  // The count is written by the container straight into out; this function does not set it
  // beforehand.
  return WithSessions(ctx, application, [&](ITQSessionContainer* c) { return c->GetSessionCount(flags, out); });
}

TQSTATUS TQContextCreateSessionWithCB(ITQObject* ctx, TQULONG flags, TQULONG timeout, const char* application,
                                      const char* passed, ITQSessionIDGen* gen, const char* callback,
                                      TQULONG argument, ITQObject** out) {
  if (application == nullptr) return TQ_E_INVALIDARG;
  return WithSessions(ctx, application, [&](ITQSessionContainer* c) {
    ITQSession2* session = nullptr;
    TQSTATUS st =
        c->CreateSession(flags, timeout, gen, passed, callback, argument, out != nullptr ? &session : nullptr);
    if (out != nullptr) *out = session;
    return st;
  });
}

TQSTATUS TQContextCreateSession(ITQObject* ctx, TQULONG flags, TQULONG timeout, const char* application,
                                const char* passed, ITQSessionIDGen* gen, ITQObject** out) {
  // The plain form is the callback form with no callback and an argument of 0, so changes to
  // session creation belong there.
  return TQContextCreateSessionWithCB(ctx, flags, timeout, application, passed, gen, nullptr, 0, out);
}

TQSTATUS TQContextDestroySession(ITQObject* ctx, const char* application, const char* id, ITQSessionIDGen* gen) {
  if (application == nullptr || id == nullptr) return TQ_E_INVALIDARG;
  // The id is required here, unlike in TQContextGetSession(), which passes a null id on to the
  // container.
  return WithSessions(ctx, application, [&](ITQSessionContainer* c) { return c->DestroySession(id, gen); });
}

TQSTATUS TQContextCreateACLFromStringData(ITQObject* ctx, TQULONG /*reserved*/, const char* text, ITQACL** out) {
  if (!Clear(out)) return TQ_E_INVALIDARG;
  if (ctx == nullptr || text == nullptr || text[0] == '\0') return TQ_E_FAIL;
  // Only whole pairs of hexadecimal digits make a marshalled list.
  const std::size_t length = std::strlen(text);
  // "0a1f" has four digits and passes; "0a1" is refused. The upper limit keeps the later casts to
  // TQULONG from cutting the length short.
  if (length % 2 != 0 || length > 0xFFFFFFFFu) return TQ_E_FAIL;
  for (std::size_t i = 0; i < length; ++i) {
    const char ch = text[i];
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return TQ_E_FAIL;
  }
  return With<ITQModuleACL>(ctx, "IID_ITQModuleACL", [&](ITQModuleACL* s) {
    // The new list stays in a local until it is filled, so a failure on the way releases it and
    // the caller never sees a half-built one.
    TQComPtr<ITQACL> acl;
    TQSTATUS st = s->CreateACL(0, acl.put());
    if (st == TQ_S_OK && !acl) st = TQ_E_FAIL;
    std::vector<unsigned char> bytes;
    if (st == TQ_S_OK) {
      // assign can throw std::bad_alloc, so it runs inside TQGuardAlloc, which is given
      // TQ_E_OUTOFMEMORY as the status to report.
      st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
        bytes.assign(length, 0);
        return TQ_S_OK;
      });
    }
    if (st == TQ_S_OK) st = TQStringToBLOB(text, bytes.data(), static_cast<TQULONG>(length / 2));
    TQComPtr<ITQMarshal> marshal;
    if (st == TQ_S_OK) st = acl.As(marshal);
    if (st == TQ_S_OK) st = marshal->Unmarshal(bytes.data(), static_cast<TQULONG>(length));
    // Reached with success only after Unmarshal() has accepted the data; detach hands the
    // reference to the caller.
    if (st == TQ_S_OK) *out = acl.detach();
    return st;
  });
}

TQSTATUS TQContextEvalExpression(ITQObject* ctx, const char* expression, TQULONG a, ITQObject* input,
                                 ITQObject* request, char* result, TQULONG size) {
  if (result == nullptr || size == 0) return TQ_E_INVALIDARG;
  // Makes result a valid empty string first, so every later exit leaves something readable.
  result[0] = '\0';
  if (expression == nullptr) return TQ_E_INVALIDARG;
  return With<ITQEvalMgr>(ctx, "IID_ITQEvalMgr", [&](ITQEvalMgr* s) {
    // The evaluator returns its results as named entries in this list; the one read back is
    // "res0".
    TQComPtr<ITQValList> list(TQCreateValList());
    if (!list) return TQ_E_OUTOFMEMORY;
    TQSTATUS st = s->Evaluate(expression, a, 0, TQVT_UNKNOWN, input, list.get(), 0, 0, request, 0, 0);
    if (st == TQ_S_OK) {
      tagTQVAL v{};
      // A missing "res0", or one that is not a buffer, is not an error: the status stays TQ_S_OK
      // and result stays empty.
      if (list->GetVal("res0", &v) == TQ_S_OK) {
        TQComPtr<ITQBuffer> buf;
        // The mask strips flag bits from the type before comparing, and punkVal is read only when
        // the type says it is an object.
        if ((v.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN && v.punkVal != nullptr && TQAs(v.punkVal, buf) == TQ_S_OK &&
            buf && buf->GetAddress() != nullptr) {
          TQULONG n = buf->GetSize();
          // Leaves one byte for the terminator. With size 4 and a buffer holding "hello", n drops
          // from 5 to 3 and result becomes "hel".
          if (n > size - 1) n = size - 1;
          const unsigned char* bytes = buf->GetAddress();
          // Text ends at its NUL when the buffer holds one.
          TQULONG i = 0;
          while (i < n && bytes[i] != 0) ++i;
          std::memcpy(result, bytes, i);
          result[i] = '\0';
        }
        // Drops the reference obtained by TQAs before the value itself is cleared. bytes points
        // into the buffer, so the copy has to be finished by this point.
        buf.reset();
        TQVALClear(&v);
      }
    }
    return st;
  });
}
