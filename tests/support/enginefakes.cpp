/*
 * Supplies fake engine modules that do no work: each call they implement is written as one text
 * line to a shared EngineRecorder and answered with the recorder's status. Calls that return an
 * object pass out the one set with SetHandOut, or null, while plain outputs get fixed values.
 * RegisterRecordingEngine puts the modules into a context under their interface names; the
 * container, session, group and request are made one by one, usable as hand-out objects. The fakes
 * keep a bare pointer to the recorder, so it must outlive them all. A mutex guards its list of
 * lines and its hand-out object.
 */
#include "enginefakes.h"

#include <cstdio>

#include "tqcommonrt.h"
#include "tqvallist.h"

namespace tqtest {

// The recorder owns one reference to the hand-out object, taken in SetHandOut.
EngineRecorder::~EngineRecorder() {
  if (hand_out_ != nullptr) hand_out_->Release();
}

void EngineRecorder::Add(std::string line) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back(std::move(line));
}

// Returns a copy made under the lock, so a test can walk through it while other threads still
// record.
std::vector<std::string> EngineRecorder::Calls() {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

// An empty string means that nothing has been recorded since the start or the last Reset.
std::string EngineRecorder::Last() {
  std::lock_guard<std::mutex> g(mu_);
  return calls_.empty() ? std::string() : calls_.back();
}

// Forgets the lines only; the hand-out object stays set.
void EngineRecorder::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  calls_.clear();
}

void EngineRecorder::SetHandOut(ITQObject* obj) {
  // The new reference is taken before the old one is released, so setting the same object again
  // cannot destroy it in between. Passing null just clears the hand-out.
  if (obj != nullptr) obj->AddRef();
  std::lock_guard<std::mutex> g(mu_);
  if (hand_out_ != nullptr) hand_out_->Release();
  hand_out_ = obj;
}

void EngineRecorder::HandOut(void** out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> g(mu_);
  // The reference is added under the lock, so a SetHandOut on another thread cannot release the
  // object between reading the pointer and counting it. The caller owns this reference. With
  // nothing set, the output becomes null.
  if (hand_out_ != nullptr) hand_out_->AddRef();
  *out = hand_out_;
}

std::string RecArg(TQULONG v) { return std::to_string(v); }
std::string RecArg(TQLONG v) { return std::to_string(v); }
// The quotes keep a null pointer, written null, apart from an empty string, written "", and from a
// string that reads "null".
std::string RecArg(const char* s) { return s == nullptr ? "null" : "\"" + std::string(s) + "\""; }
// Objects are recorded by address, so a test has to build the expected text from the same pointer.
// The exact form is the C library's %p.
std::string RecArg(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}
std::string RecArg(const GUID& g) {
  char b[64];
  // A GUID that cannot be formatted is recorded as a question mark, so the line keeps its number
  // of arguments.
  return TQGUIDToString(g, b, sizeof b) == TQ_S_OK ? b : "?";
}

namespace {

// Joins the operation and its arguments with single spaces, in the order given. The operation
// "ModuleGMS.GetGroup" with the group name a gives: ModuleGMS.GetGroup "a". Without arguments the
// line is the operation alone. The RecArg overload for each argument's type decides how it is
// written, so a changed parameter type can change the recorded text.
template <class... A>
std::string Line(const char* op, const A&... args) {
  std::string s = op;
  ((s += " " + RecArg(args)), ...);
  return s;
}

// Recording base: one recorder, records then answers.
struct Rec {
  explicit Rec(EngineRecorder* r) : rec(r) {}
  template <class... A>
  TQSTATUS Call(const char* op, const A&... args) {
    rec->Add(Line(op, args...));
    return rec->Status();
  }
  template <class O, class... A>
  TQSTATUS CallOut(O** out, const char* op, const A&... args) {
    // The line is added before the object is handed out, and the output is filled whatever the
    // status is, so a test that sets a failing status still finds the hand-out object there.
    rec->Add(Line(op, args...));
    // The pointer goes out just as it was set, with no interface query, so the test must choose an
    // object that suits the caller.
    rec->HandOut(reinterpret_cast<void**>(out));
    return rec->Status();
  }
  // Borrowed; no fake releases or deletes it.
  EngineRecorder* rec;
};

// Shared by the module fakes. The recorded text has no class name, so the Init lines of two
// modules given the same context are equal and only their order tells them apart.
#define TQREC_MODULE                                                                        \
  TQSTATUS Init(ITQObject* c) override { return Call("Init", static_cast<const void*>(c)); } \
  TQSTATUS Uninit(ITQObject* c) override { return Call("Uninit", static_cast<const void*>(c)); }

class Data final : public TQObjectImpl<TQQI_STANDARD, ITQModuleData>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS CreateQuery(ITQObject** out) override { return CallOut(out, "ModuleData.CreateQuery"); }
  // The connection's two numbers come first and the object's address last, as in the parameter
  // list.
  TQSTATUS CreateDataConn(TQULONG f, TQULONG d, ITQObject* p, ITQObject** out) override {
    return CallOut(out, "ModuleData.CreateDataConn", f, d, static_cast<const void*>(p));
  }
};

class Trans final : public TQObjectImpl<TQQI_STANDARD, ITQModuleTrans>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS CreateTrans(ITQObject** out) override { return CallOut(out, "ModuleTrans.CreateTrans"); }
};

class DataProcess final : public TQObjectImpl<TQQI_STANDARD, ITQModuleDataProcess>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS CreateHierQuery(ITQObject** out) override { return CallOut(out, "ModuleDataProcess.CreateHierQuery"); }
};

class State2 final : public TQObjectImpl<TQQI_STANDARD, ITQModuleState2>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS GetStateTreeRoot(const char* n, TQULONG f, ITQObject** out) override {
    return CallOut(out, "ModuleState2.GetStateTreeRoot", n, f);
  }
};

class ReqRemote final : public TQObjectImpl<TQQI_STANDARD, ITQModuleReqRemote>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS GetRequestMgr(TQULONG h, TQULONG p, ITQObject** out) override {
    return CallOut(out, "ModuleReqRemote.GetRequestMgr", h, p);
  }
};

class RequestMgr final : public TQObjectImpl<TQQI_STANDARD, ITQRequestMgr>, Rec {
 public:
  using Rec::Rec;
  // All nine inputs are recorded in parameter order, with the four objects as addresses between
  // the two pairs of numbers.
  TQSTATUS CreateRequestAdmin(const GUID& g, TQULONG a, TQULONG b, ITQObject* s, ITQObject* i, ITQObject* o,
                              ITQObject* r, TQULONG c, TQULONG d, ITQObject** out) override {
    return CallOut(out, "RequestMgr.CreateRequestAdmin", g, a, b, static_cast<const void*>(s),
                   static_cast<const void*>(i), static_cast<const void*>(o), static_cast<const void*>(r), c, d);
  }
};

class NewReq final : public TQObjectImpl<TQQI_STANDARD, ITQNewRequest>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS NewRequest(const char* n, ITQObject* i, ITQObject* o, TQULONG h, TQULONG p, TQULONG f) override {
    return Call("NewRequest.NewRequest", n, static_cast<const void*>(i), static_cast<const void*>(o), h, p, f);
  }
  // Differs from NewRequest in the operation's name and in handing out an object through order;
  // the recorded arguments are the same.
  TQSTATUS NewRequestAsync(const char* n, ITQObject* i, ITQObject* o, TQULONG h, TQULONG p, TQULONG f,
                           ITQObject** order) override {
    return CallOut(order, "NewRequest.NewRequestAsync", n, static_cast<const void*>(i),
                   static_cast<const void*>(o), h, p, f);
  }
};

// One object carries both interfaces, so a caller that gets the session module from the context
// can query it for the ID generator. The operation's prefix shows which interface was called.
class SessionMod final : public TQObjectImpl<TQQI_STANDARD, ITQModuleSession, ITQSessionIDGen>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS GetAppSessions(const char* a, ITQObject** out) override {
    return CallOut(out, "ModuleSession.GetAppSessions", a);
  }
  TQSTATUS NewSessionID(TQULONG f, TQULONG size, char* out) override {
    // The id is the same on each call, so ids from two calls do not differ. snprintf cuts it to
    // the buffer and ends it with a zero: a size of 4 leaves "rec".
    if (out != nullptr && size > 0) std::snprintf(out, size, "%s", "rec-session-id");
    return Call("SessionIDGen.NewSessionID", f, size);
  }
  TQSTATUS CookieID(const char* id, TQULONG f, TQULONG size, char* out) override {
    // Echoes the given id, cut to the buffer; a null id gives an empty string, though the line
    // records it as null.
    if (out != nullptr && size > 0) std::snprintf(out, size, "%s", id != nullptr ? id : "");
    return Call("SessionIDGen.CookieID", id, f, size);
  }
};

// Keeps no sessions. Finding and creating both give the recorder's hand-out object, so a test that
// needs a session sets one first.
class Container final : public TQObjectImpl<TQQI_STANDARD, ITQSessionContainer>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS FindSession(const char* id, ITQSessionIDGen* g, TQULONG f, ITQSession2** out) override {
    return CallOut(out, "SessionContainer.FindSession", id, static_cast<const void*>(g), f);
  }
  TQSTATUS CreateSessionWithID(TQULONG f, TQULONG t, ITQSessionIDGen* g, const char* id,
                               ITQSession2** out) override {
    return CallOut(out, "SessionContainer.CreateSessionWithID", f, t, static_cast<const void*>(g), id);
  }
  TQSTATUS DestroySession(const char* id, ITQSessionIDGen* g) override {
    return Call("SessionContainer.DestroySession", id, static_cast<const void*>(g));
  }
  TQSTATUS GetAppName(char* b, TQULONG s) override {
    // The name comes back empty, so the caller has a terminated string to read.
    if (b != nullptr && s > 0) b[0] = '\0';
    return Call("SessionContainer.GetAppName", s);
  }
  TQSTATUS GetDefaultTimeout(TQULONG* t) override {
    // The answer is always 0, even after SetDefaultTimeout, which only records its value.
    if (t != nullptr) *t = 0;
    return Call("SessionContainer.GetDefaultTimeout");
  }
  TQSTATUS SetDefaultTimeout(TQULONG t) override { return Call("SessionContainer.SetDefaultTimeout", t); }
  TQSTATUS CreateSession(TQULONG f, TQULONG t, ITQSessionIDGen* g, const char* p, const char* cb, TQULONG a,
                         ITQSession2** out) override {
    return CallOut(out, "SessionContainer.CreateSession", f, t, static_cast<const void*>(g), p, cb, a);
  }
  TQSTATUS GetSessionCount(TQULONG f, TQULONG* count) override {
    if (count != nullptr) *count = 0;
    return Call("SessionContainer.GetSessionCount", f);
  }
};

// Unlike the other fakes it holds state: a value list made with the session and kept until its
// end.
class Session final : public TQObjectImpl<TQQI_STANDARD, ITQSession2>, Rec {
 public:
  explicit Session(EngineRecorder* r) : Rec(r), data_(TQCreateValList()) {}
  ~Session() override {
    if (data_ != nullptr) data_->Release();
  }
  TQSTATUS GetSessionData(ITQValList** out) override {
    if (out != nullptr) {
      // Each call gives the same list with a new reference for the caller, so values written
      // through one call are seen through the next.
      data_->AddRef();
      *out = data_;
    }
    return Call("Session2.GetSessionData");
  }
  TQSTATUS SetSessionData(ITQValList* d) override {
    // Only the address is recorded: the session's own list is not replaced, and GetSessionData
    // goes on giving the first one.
    return Call("Session2.SetSessionData", static_cast<const void*>(d));
  }
  TQSTATUS GetSessionID(char* b, TQULONG s) override {
    // The same text as the id generator's, so a session agrees with an id made by SessionMod.
    if (b != nullptr && s > 0) std::snprintf(b, s, "%s", "rec-session-id");
    return Call("Session2.GetSessionID", s);
  }
  TQSTATUS GetSessionTimeout(TQULONG* t) override {
    if (t != nullptr) *t = 0;
    return Call("Session2.GetSessionTimeout");
  }
  TQSTATUS GetSessionFlags(TQULONG* f) override {
    if (f != nullptr) *f = 0;
    return Call("Session2.GetSessionFlags");
  }
  TQSTATUS GetSessionApp(char* b, TQULONG s) override {
    if (b != nullptr && s > 0) b[0] = '\0';
    return Call("Session2.GetSessionApp", s);
  }
  TQSTATUS SaveSession(TQULONG f) override { return Call("Session2.SaveSession", f); }

 private:
  ITQValList* data_;
};

// Has nothing to record beyond its start and end.
class DSync final : public TQObjectImpl<TQQI_STANDARD, ITQModuleDSync>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
};

class Eval final : public TQObjectImpl<TQQI_STANDARD, ITQEvalMgr>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS Evaluate(const char* e, TQULONG a, TQULONG b, TQULONG t, ITQObject* in, ITQObject* res, TQULONG c,
                    TQULONG d, ITQObject* req, TQULONG e2, TQULONG f) override {
    // The expression is written in quotes and the three objects as addresses; nothing is evaluated
    // and no result object is filled.
    return Call("EvalMgr.Evaluate", e, a, b, t, static_cast<const void*>(in), static_cast<const void*>(res), c, d,
                static_cast<const void*>(req), e2, f);
  }
};

class GMS final : public TQObjectImpl<TQQI_STANDARD, ITQModuleGMS>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS GetGroup(const char* g, ITQObject** out) override { return CallOut(out, "ModuleGMS.GetGroup", g); }
  TQSTATUS JoinGroup(const char* g, TQULONG h, TQULONG mp, TQULONG up, TQULONG hops, TQLONG a, TQLONG b,
                     TQLONG c, ITQObject* m) override {
    // The three signed numbers go through the signed RecArg overload, so -1 is recorded as -1 and
    // not as a large positive number.
    return Call("ModuleGMS.JoinGroup", g, h, mp, up, hops, a, b, c, static_cast<const void*>(m));
  }
};

class Group final : public TQObjectImpl<TQQI_STANDARD, ITQGMSGroup>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS GetName(char* b, TQULONG s) override {
    if (b != nullptr && s > 0) b[0] = '\0';
    return Call("GMSGroup.GetName", s);
  }
  TQSTATUS Send(TQULONG k, TQULONG c, ITQObject* buf, TQULONG a, TQULONG b) override {
    // The buffer is recorded by address; its contents are not read, so a test that cares about
    // them must look at the object itself.
    return Call("GMSGroup.Send", k, c, static_cast<const void*>(buf), a, b);
  }
};

class Mailbox final : public TQObjectImpl<TQQI_STANDARD, ITQModuleMailbox>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS CreateMailbox(const char* a, const char* b, const char* c, const char* d, ITQObject** out) override {
    return CallOut(out, "ModuleMailbox.CreateMailbox", a, b, c, d);
  }
};

// Records nothing. It is there so that a lookup of this interface in the context finds an object.
class AppEvent final : public TQObjectImpl<TQQI_STANDARD, ITQAppEvent>, Rec {
 public:
  using Rec::Rec;
};

class AppEventMgr final : public TQObjectImpl<TQQI_STANDARD, ITQAppEventMgr>, Rec {
 public:
  using Rec::Rec;
};

class ConnSetFactory final : public TQObjectImpl<TQQI_STANDARD, ITQDataConnSetFactory>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS CreateDataConnSet(TQULONG f, ITQObject** out) override {
    return CallOut(out, "DataConnSetFactory.CreateDataConnSet", f);
  }
};

class LoadQueryRec final : public TQObjectImpl<TQQI_STANDARD, ITQModuleLoadQuery>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS LoadHierQuery(const char* n, ITQObject* set, TQULONG fl, ITQObject* p, ITQObject** out) override {
    return CallOut(out, "ModuleLoadQuery.LoadHierQuery", n, static_cast<const void*>(set), fl,
                   static_cast<const void*>(p));
  }
  // The file and the query name come first, then the flags and the object, while LoadHierQuery
  // records its object before the number.
  TQSTATUS LoadQuery(const char* f, const char* n, TQULONG fl, ITQObject* p, ITQObject** out) override {
    return CallOut(out, "ModuleLoadQuery.LoadQuery", f, n, fl, static_cast<const void*>(p));
  }
};

class Request final : public TQObjectImpl<TQQI_STANDARD, ITQRequest>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS GetInput(ITQObject** out) override { return CallOut(out, "Request.GetInput"); }
  TQSTATUS GetOutput(ITQObject** out) override { return CallOut(out, "Request.GetOutput"); }
  TQSTATUS GetComponentGUID(GUID* out) override {
    // The component is always the all-zero GUID.
    if (out != nullptr) *out = GUID{};
    return Call("Request.GetComponentGUID");
  }
};

#undef TQREC_MODULE

// Creates the fake and puts it into the context. The Release drops the creating reference, so the
// fake then lives only as long as the context holds it.
template <class T>
void reg(ITQContext* ctx, const char* name, EngineRecorder* rec) {
  auto* o = new T(rec);
  ctx->SetObject(name, 0, 0, 0, o->AsObject(), nullptr, nullptr, 0);
  o->Release();
}

}  // namespace

// All modules share the one recorder, so its list shows the order of calls across modules. The
// recorder must stay alive until the context has let go of the fakes, since their Uninit records
// too.
void RegisterRecordingEngine(ITQContext* ctx, EngineRecorder* rec) {
  reg<Data>(ctx, "IID_ITQModuleData", rec);
  reg<Trans>(ctx, "IID_ITQModuleTrans", rec);
  reg<DataProcess>(ctx, "IID_ITQModuleDataProcess", rec);
  reg<State2>(ctx, "IID_ITQModuleState2", rec);
  reg<ReqRemote>(ctx, "IID_ITQModuleReqRemote", rec);
  reg<RequestMgr>(ctx, "IID_ITQRequestMgr", rec);
  reg<NewReq>(ctx, "IID_ITQNewRequest", rec);
  reg<SessionMod>(ctx, "IID_ITQModuleSession", rec);
  reg<DSync>(ctx, "IID_ITQModuleDSync", rec);
  reg<Eval>(ctx, "IID_ITQEvalMgr", rec);
  reg<GMS>(ctx, "IID_ITQModuleGMS", rec);
  reg<Mailbox>(ctx, "IID_ITQModuleMailbox", rec);
  reg<AppEvent>(ctx, "IID_ITQAppEvent", rec);
  reg<AppEventMgr>(ctx, "IID_ITQAppEventMgr", rec);
  reg<ConnSetFactory>(ctx, "IID_ITQDataConnSetFactory", rec);
  reg<LoadQueryRec>(ctx, "IID_ITQModuleLoadQuery", rec);
}

// Each of these returns a new object whose one reference belongs to the caller. SetHandOut takes a
// reference of its own, so the caller still has to release this one after passing the object on.
ITQObject* NewRecordingSessionContainer(EngineRecorder* rec) { return (new Container(rec))->AsObject(); }
ITQObject* NewRecordingSession(EngineRecorder* rec) { return (new Session(rec))->AsObject(); }
ITQObject* NewRecordingGroup(EngineRecorder* rec) { return (new Group(rec))->AsObject(); }
ITQObject* NewRecordingRequest(EngineRecorder* rec) { return (new Request(rec))->AsObject(); }

}  // namespace tqtest
