/*
 * Provides recording doubles of the engine's modules and services, so that a test can check which
 * calls the code under test made, in what order and with which arguments. The Register functions
 * put the doubles into a context under interface names; a recorded call is turned into one text
 * line by Line and RecArg, added to the shared EngineRecorder, and commonly answered with the
 * status that recorder holds. Objects asked for through an out parameter are either the recorder's
 * single hand-out object or fresh doubles made on the spot. Some methods answer with fixed values
 * and leave no line. The doubles hold the recorder by raw pointer, so it must outlive them.
 */
#include "enginefakes.h"

#include <cstdio>
#include <utility>

#include "platform/commonrt/tqcommonrt.h"
#include "tqbuffer.h"
#include "tqvallist.h"

namespace tqtest {

// With keep_ off the line is dropped before the lock is taken, although the caller has already
// built it.
void EngineRecorder::Add(std::string line) {
  if (!keep_) return;
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back(std::move(line));
}

// Returns a copy made under the lock, so a test can walk through it while other threads go on
// recording.
std::vector<std::string> EngineRecorder::Calls() {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

// An empty record gives an empty string, since back() on an empty vector is undefined.
std::string EngineRecorder::Last() {
  std::lock_guard<std::mutex> g(mu_);
  return calls_.empty() ? std::string() : calls_.back();
}

// Clears the lines only; the hand-out object set by SetHandOut stays in place for the next part of
// a test.
void EngineRecorder::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  calls_.clear();
}

void EngineRecorder::SetHandOut(ITQObject* obj) {
  // The one replaced goes when `held` does, outside the lock.
  TQComPtr<ITQObject> held = TQComPtr<ITQObject>::share(obj);
  // `held` is declared before this guard and is therefore destroyed after it. Were the old object
  // released under the lock, a destructor that records a call would try to lock mu_ a second time
  // and hang.
  std::lock_guard<std::mutex> g(mu_);
  std::swap(hand_out_, held);
}

// A null `out` is skipped, so calls that pass none are still recorded by CallOut. The lock keeps
// SetHandOut from swapping the object during the copy.
void EngineRecorder::HandOut(void** out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> g(mu_);
  hand_out_.copy_to(out);
}

std::string RecArg(TQULONG v) { return std::to_string(v); }
std::string RecArg(TQLONG v) { return std::to_string(v); }
// Quotes keep three cases apart in a line: a null pointer gives null, an empty string gives "" and
// the text null gives "null". Quotes inside the string are not escaped.
std::string RecArg(const char* s) { return s == nullptr ? "null" : "\"" + std::string(s) + "\""; }
// The text form of %p depends on the platform, so an expected line should be built with this same
// function rather than written by hand.
std::string RecArg(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}
// A GUID that cannot be converted appears as a question mark, so the line is still recorded.
std::string RecArg(const GUID& g) {
  char b[64];
  return TQGUIDToString(g, b, sizeof b) == TQ_S_OK ? b : "?";
}

namespace {

// The fold over the comma operator runs left to right, so arguments appear in the order passed,
// each after one space. Line("SessionContainer.SetDefaultTimeout", t) with t = 20 gives:
// SessionContainer.SetDefaultTimeout 20. Without arguments the line is the bare operation name.
template <class... A>
std::string Line(const char* op, const A&... args) {
  std::string s = op;
  ((s += " " + RecArg(args)), ...);
  return s;
}

// Recording base: one recorder, records then answers.
struct Rec {
  // Stores the pointer without owning it. Doubles without state of their own inherit this
  // constructor through "using Rec::Rec", which is what lets reg<T> build them from a recorder
  // alone.
  explicit Rec(EngineRecorder* r) : rec(r) {}
  // The status is read after the line is added, so a failing status still leaves a record of the
  // call. Output values have to be written by the calling method itself.
  template <class... A>
  TQSTATUS Call(const char* op, const A&... args) {
    rec->Add(Line(op, args...));
    return rec->Status();
  }
  // Hands out the object even when the status is a failure. The cast converts nothing: the stored
  // ITQObject pointer is written as it is, so a test must set an object whose pointer can serve as
  // the O its caller expects.
  template <class O, class... A>
  TQSTATUS CallOut(O** out, const char* op, const A&... args) {
    rec->Add(Line(op, args...));
    rec->HandOut(reinterpret_cast<void**>(out));
    return rec->Status();
  }
  EngineRecorder* rec;
};

// For classes that derive from Rec. The lines carry no module name, only "Init" or "Uninit" and
// the argument's address, so the lines of two modules given the same object read alike and can be
// told apart only by their order.
#define TQREC_MODULE                                                                         \
  TQSTATUS Init(ITQObject* c) override { return Call("Init", static_cast<const void*>(c)); } \
  TQSTATUS Uninit(ITQObject* c) override { return Call("Uninit", static_cast<const void*>(c)); }

// Rec is a private base, so Call and CallOut can be used inside the class but are not offered to
// its users. Both Create methods give the recorder's one hand-out object; only the recorded line
// tells which of them was called.
class Data final : public TQObjectImpl<TQQI_STANDARD, ITQModuleData>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS CreateQuery(ITQObject** out) override { return CallOut(out, "ModuleData.CreateQuery"); }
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

// The line lists the arguments in parameter order and leaves out the out pointer; objects appear
// as addresses, so a test identifies them by comparing pointers.
class RequestMgr final : public TQObjectImpl<TQQI_STANDARD, ITQRequestMgr>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS CreateRequestAdmin(const GUID& g, TQULONG a, TQULONG b, ITQObject* s, ITQObject* i, ITQObject* o,
                              ITQObject* r, TQULONG c, TQULONG d, ITQObject** out) override {
    return CallOut(out, "RequestMgr.CreateRequestAdmin", g, a, b, static_cast<const void*>(s),
                   static_cast<const void*>(i), static_cast<const void*>(o), static_cast<const void*>(r), c, d);
  }
};

// The synchronous form has nothing to hand out and goes through Call, while the asynchronous one
// returns the recorder's hand-out object as the order.
class NewReq final : public TQObjectImpl<TQQI_STANDARD, ITQNewRequest>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS NewRequest(const char* n, ITQObject* i, ITQObject* o, TQULONG h, TQULONG p, TQULONG f) override {
    return Call("NewRequest.NewRequest", n, static_cast<const void*>(i), static_cast<const void*>(o), h, p, f);
  }
  TQSTATUS NewRequestAsync(const char* n, ITQObject* i, ITQObject* o, TQULONG h, TQULONG p, TQULONG f,
                           ITQObject** order) override {
    return CallOut(order, "NewRequest.NewRequestAsync", n, static_cast<const void*>(i),
                   static_cast<const void*>(o), h, p, f);
  }
};

// One object serves as both session module and ID generator. RegisterRecordingEngine enters it
// under the module's name only, so the generator has no registered name of its own.
class SessionMod final : public TQObjectImpl<TQQI_STANDARD, ITQModuleSession, ITQSessionIDGen>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS GetAppSessions(const char* a, ITQObject** out) override {
    return CallOut(out, "ModuleSession.GetAppSessions", a);
  }
  TQSTATUS NewSessionID(TQULONG f, TQULONG size, char* out) override {
    // snprintf cuts to the buffer and ends it with a NUL: with size 8 the caller gets "rec-ses".
    // The buffer is filled even when the recorder's status is a failure.
    if (out != nullptr && size > 0) std::snprintf(out, size, "%s", "rec-session-id");
    return Call("SessionIDGen.NewSessionID", f, size);
  }
  TQSTATUS CookieID(const char* id, TQULONG f, TQULONG size, char* out) override {
    // Echoes the given ID unchanged, so a test can follow it through the caller; a null ID becomes
    // an empty string here but is still recorded as null.
    if (out != nullptr && size > 0) std::snprintf(out, size, "%s", id != nullptr ? id : "");
    return Call("SessionIDGen.CookieID", id, f, size);
  }
};

// Keeps no sessions. Finding and creating both give the recorder's hand-out object whatever the
// ID, and destroying one only leaves a line.
class Container final : public TQObjectImpl<TQQI_STANDARD, ITQSessionContainer>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS FindSession(ITQSessionIDGen* g, TQULONG f, const char* id, ITQSession2** out) override {
    return CallOut(out, "SessionContainer.FindSession", static_cast<const void*>(g), f, id);
  }
  TQSTATUS CreateSessionWithID(TQULONG f, TQULONG t, ITQSessionIDGen* g, const char* id,
                               ITQSession2** out) override {
    return CallOut(out, "SessionContainer.CreateSessionWithID", f, t, static_cast<const void*>(g), id);
  }
  TQSTATUS DestroySession(const char* id, ITQSessionIDGen* g) override {
    return Call("SessionContainer.DestroySession", id, static_cast<const void*>(g));
  }
  TQSTATUS GetAppName(char* b, TQULONG s) override {
    // Written before the status is known, so the caller's buffer holds a terminated string even
    // when the call reports a failure.
    if (b != nullptr && s > 0) b[0] = '\0';
    return Call("SessionContainer.GetAppName", s);
  }
  TQSTATUS GetDefaultTimeout(TQULONG* t) override {
    if (t != nullptr) *t = 0;
    return Call("SessionContainer.GetDefaultTimeout");
  }
  // Records the value without storing it; GetDefaultTimeout goes on reporting 0.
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

// Unlike the container, a session has one piece of real state: the value list made with it.
// GetSessionData gives out that list instead of the recorder's hand-out object.
class Session final : public TQObjectImpl<TQQI_STANDARD, ITQSession2>, Rec {
 public:
  explicit Session(EngineRecorder* r) : Rec(r), data_(TQCreateValList()) {}
  TQSTATUS GetSessionData(ITQValList** out) override {
    if (out != nullptr) data_.copy_to(out);
    return Call("Session2.GetSessionData");
  }
  // Records the address only; data_ is not replaced, so a later GetSessionData still gives the
  // list made in the constructor.
  TQSTATUS SetSessionData(ITQValList* d) override {
    return Call("Session2.SetSessionData", static_cast<const void*>(d));
  }
  TQSTATUS GetSessionID(char* b, TQULONG s) override {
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
  TQComPtr<ITQValList> data_;
};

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
    // With status 0 the result "res0" is a buffer holding "=<expression>".
    TQComPtr<ITQValList> list;
    // A result object that is missing or is not a value list gets nothing stored, yet the
    // evaluation is recorded below all the same.
    if (rec->Status() == TQ_S_OK && res != nullptr &&
        res->QueryInterface(IID_ITQValList, list.put_void()) == TQ_S_OK) {
      // The expression 1+1 yields the text "=1+1", and a null expression yields "=", so a test can
      // tell from the result which expression was passed.
      TQComPtr<ITQBuffer> buf(TQCreateBufferFromString(("=" + std::string(e != nullptr ? e : "")).c_str()));
      tagTQVAL v{};
      v.vt = TQVT_UNKNOWN;
      // v merely borrows the pointer; the reference belongs to buf, which drops it at the end of
      // this block. Clearing v as well would release it twice.
      v.punkVal = buf.get();
      list->SetVal("res0", &v);
    }
    return Call("EvalMgr.Evaluate", e, a, b, t, static_cast<const void*>(in), static_cast<const void*>(res), c, d,
                static_cast<const void*>(req), e2, f);
  }
};

class GMS final : public TQObjectImpl<TQQI_STANDARD, ITQModuleGMS>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS GetGroup(const char* g, ITQObject** out) override { return CallOut(out, "ModuleGMS.GetGroup", g); }
  // a, b and c are signed and take the TQLONG form of RecArg, so -1 is recorded as -1 and not as a
  // large unsigned number.
  TQSTATUS JoinGroup(const char* g, TQULONG h, TQULONG mp, TQULONG up, TQULONG hops, TQLONG a, TQLONG b, TQLONG c,
                     ITQObject* m) override {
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
  // The buffer is recorded by address, not by content; a test that cares about the bytes has to
  // keep the buffer and look into it.
  TQSTATUS Send(TQULONG k, TQULONG c, ITQObject* buf, TQULONG a, TQULONG b) override {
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

// Overrides no interface method and so adds no lines of its own; it serves code that merely needs
// to find an object under this name. The same holds for AppEventMgr.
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
  TQSTATUS LoadQuery(const char* f, const char* n, TQULONG fl, ITQObject* p, ITQObject** out) override {
    return CallOut(out, "ModuleLoadQuery.LoadQuery", f, n, fl, static_cast<const void*>(p));
  }
};

// Input and output are the same hand-out object unless the test calls SetHandOut between the two
// requests; the recorded lines show which was asked for.
class Request final : public TQObjectImpl<TQQI_STANDARD, ITQRequest>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS GetInput(ITQObject** out) override { return CallOut(out, "Request.GetInput"); }
  TQSTATUS GetOutput(ITQObject** out) override { return CallOut(out, "Request.GetOutput"); }
  TQSTATUS GetComponentGUID(GUID* out) override {
    if (out != nullptr) *out = GUID{};
    return Call("Request.GetComponentGUID");
  }
};

template <class T>
void reg(ITQContext* ctx, const char* name, EngineRecorder* rec) {
  // `o` takes the reference that comes with the new object and drops it when reg returns. After
  // that the object lives only as long as others, such as the context, hold it.
  TQComPtr<T> o(new T(rec));
  ctx->SetObject(name, 0, 0, 0, o->AsObject(), nullptr, nullptr, 0);
}

}  // namespace

// All these doubles share one recorder, so calls to different modules end up in one list in the
// order they came. Nothing calls Init here; an Init line therefore comes from the code under test.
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

// Containers, sessions, groups and requests are not registered in a context. The caller owns the
// reference returned and typically passes the object to SetHandOut, so that a call such as
// FindSession yields it.
ITQObject* NewRecordingSessionContainer(EngineRecorder* rec) { return (new Container(rec))->AsObject(); }
ITQObject* NewRecordingSession(EngineRecorder* rec) { return (new Session(rec))->AsObject(); }
ITQObject* NewRecordingGroup(EngineRecorder* rec) { return (new Group(rec))->AsObject(); }
ITQObject* NewRecordingRequest(EngineRecorder* rec) { return (new Request(rec))->AsObject(); }

}  // namespace tqtest

// ---------------------------------------------------------------------------
// Security and template services.

#include <map>
#include <thread>

#include "tqbuffer.h"

namespace tqtest {
namespace {

// Cuts silently when the buffer is short: "DB0" into 3 bytes leaves "DB" and the NUL. Methods that
// must report a short buffer have to check the size first, as GetPrincipalName does.
std::string Copy(const std::string& s, char* buf, TQULONG size) {
  if (buf != nullptr && size > 0) std::snprintf(buf, size, "%s", s.c_str());
  return s;
}

// Plays principal, group and user in one object. members_ is the semicolon-separated list that
// HasPrincipal searches, and it is passed on to the principals that GetPrincipal makes. The plain
// getters leave no line and ignore the recorder's status, so other doubles can ask for a name
// without disturbing the record.
class RecPrincipal final
    : public TQObjectImpl<TQQI_STANDARD, ITQPrincipal, ITQPrincipalGroup, ITQPrincipalUser, ITQMarshal>,
      Rec {
 public:
  RecPrincipal(EngineRecorder* r, std::string name, std::string members)
      : Rec(r), name_(std::move(name)), members_(std::move(members)) {}
  TQSTATUS GetPrincipalDomain(char* b, TQULONG s) override {
    Copy("DB0", b, s);
    return TQ_S_OK;
  }
  TQSTATUS GetPrincipalId(char* b, TQULONG s) override {
    // For the name ann the ID is DB0\ann; the domain part is the same text that GetPrincipalDomain
    // gives.
    Copy("DB0\\" + name_, b, s);
    return TQ_S_OK;
  }
  TQSTATUS GetPrincipalType(TQULONG* t) override {
    if (t != nullptr) *t = TQPRINCIPAL_USER;
    return TQ_S_OK;
  }
  TQSTATUS GetPrincipalName(char* b, TQULONG s) override {
    if (b == nullptr || s == 0) return TQ_E_INVALIDARG;
    // A principal fresh from CreatePrincipal has no name, and this fails until SetPrincipalName or
    // Unmarshal gives it one.
    if (name_.empty()) return TQ_E_FAIL;
    // The >= leaves room for the NUL: a name of 5 characters needs s to be at least 6. With less,
    // the buffer is left untouched.
    if (name_.size() >= s) return TQ_E_BUFTOOSMALL;
    Copy(name_, b, s);
    return TQ_S_OK;
  }
  TQSTATUS SetPrincipalName(const char* n) override {
    name_ = n != nullptr ? n : "";
    return TQ_S_OK;
  }
  // As a group.
  TQSTATUS AddPrincipal(TQULONG f, ITQPrincipal*) override { return Call("PrincipalGroup.AddPrincipal", f); }
  // Adding and removing are only recorded. members_ does not change, so HasPrincipal answers the
  // same before and after.
  TQSTATUS RemovePrincipal(const char* n, TQULONG f) override {
    return Call("PrincipalGroup.RemovePrincipal", n, f);
  }
  TQSTATUS GetPrincipal(const char* n, TQULONG f, ITQPrincipal** out) override {
    // Any name is found, whether or not members_ lists it, and each call makes a new object whose
    // reference goes to the caller.
    if (out != nullptr) *out = new RecPrincipal(rec, n != nullptr ? n : "", members_);
    return Call("PrincipalGroup.GetPrincipal", n, f);
  }
  TQSTATUS HasPrincipal(TQULONG f, ITQPrincipal* p, char* result) override {
    // Zero-filled, so that a principal whose name cannot be read counts as an empty name instead
    // of leaving the array undefined.
    char name[128] = {};
    if (p != nullptr) p->GetPrincipalName(name, sizeof name);
    // Semicolons on both sides make only whole names match: with members_ "ann;bob" the search
    // runs in ";ann;bob;", where ";bob;" is found and ";bo;" is not.
    if (result != nullptr)
      *result = (";" + members_ + ";").find(";" + std::string(name) + ";") != std::string::npos;
    return Call("PrincipalGroup.HasPrincipal", f, static_cast<const char*>(name));
  }
  TQSTATUS EnumPrincipals(const char* fi, TQULONG f, TQULONG r, ITQEnumObject** out) override {
    if (out != nullptr) *out = nullptr;
    return Call("PrincipalGroup.EnumPrincipals", fi, f, r);
  }
  // As a user: authentication data by index; the data themselves are not
  // recorded (a password hash differs every time).
  TQSTATUS GetAuthData(TQULONG i, TQULONG f, char* b, TQULONG s) override {
    if (b == nullptr || s == 0) return TQ_E_INVALIDARG;
    // Looks up by i alone; the flags f are recorded but select nothing. An index never set gives
    // an empty string and no error of its own.
    auto it = auth_.find(i);
    Copy(it != auth_.end() ? it->second : "", b, s);
    return Call("PrincipalUser.GetAuthData", i, f);
  }
  TQSTATUS SetAuthData(TQULONG i, TQULONG f, const char* data) override {
    // Null data erases the entry, after which GetAuthData reads it as empty, just like an index
    // that was never set.
    if (data != nullptr)
      auth_[i] = data;
    else
      auth_.erase(i);
    return Call("PrincipalUser.SetAuthData", i, f);
  }
  // Marshalled form: the name's bytes.
  TQSTATUS MarshalSize(TQULONG* size) override {
    if (size != nullptr) *size = static_cast<TQULONG>(name_.size());
    return TQ_S_OK;
  }
  TQSTATUS Marshal(unsigned char* out) override {
    // Writes exactly the number of bytes MarshalSize reports and no terminating NUL, so the caller
    // must size the buffer by that call and keep the length for Unmarshal.
    if (out != nullptr) std::memcpy(out, name_.data(), name_.size());
    return TQ_S_OK;
  }
  // The buffer forms fail whatever the recorder's status and leave no line; only the plain byte
  // forms carry a principal across.
  TQSTATUS MarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS UnmarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) override {
    if (bytes == nullptr) return TQ_E_INVALIDARG;
    // The length is needed because the marshalled bytes have no NUL at their end. The recorded
    // line goes through c_str() and would stop at a NUL inside the name.
    name_.assign(reinterpret_cast<const char*>(bytes), length);
    return Call("Principal.Unmarshal", name_.c_str());
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_, members_;
  std::map<TQULONG, std::string> auth_;
};

// Holds a single principal: adding one replaces the one before, and RemovePrincipal only records,
// leaving it in place.
class RecCred final : public TQObjectImpl<TQQI_STANDARD, ITQCred, ITQMarshal>, Rec {
 public:
  RecCred(EngineRecorder* r, ITQPrincipal* p) : Rec(r), principal_(p) {}  // takes p's reference
  TQSTATUS GetPrincipal(const char* d, TQULONG f, ITQPrincipal** out) override {
    // Only the default domain is accepted, given as null or as an empty string. A refused call
    // leaves no line.
    if (out == nullptr || (d != nullptr && *d != '\0')) return TQ_E_INVALIDARG;
    principal_.copy_to(out);
    // Adds the line directly instead of returning through Call, so the principal is delivered with
    // TQ_S_OK even while the recorder is set to fail other calls.
    rec->Add(Line("Cred.GetPrincipal", d, f));
    return TQ_S_OK;
  }
  TQSTATUS AddPrincipal(const char* d, ITQPrincipal* p) override {
    principal_ = TQComPtr<ITQPrincipal>::share(p);
    return Call("Cred.AddPrincipal", d);
  }
  TQSTATUS RemovePrincipal(const char* d, TQULONG f) override { return Call("Cred.RemovePrincipal", d, f); }
  TQSTATUS MarshalSize(TQULONG* size) override {
    // A credential marshals to nothing: the size is 0 and Marshal writes no bytes, so its
    // principal is not carried over.
    if (size != nullptr) *size = 0;
    return TQ_S_OK;
  }
  TQSTATUS Marshal(unsigned char*) override { return TQ_S_OK; }
  TQSTATUS MarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS UnmarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) override {
    if (bytes == nullptr) return TQ_E_INVALIDARG;
    std::string name(reinterpret_cast<const char*>(bytes), length);
    // Leaves a line of its own, so unmarshalling shows up as two entries: Cred.AddPrincipal null,
    // then Cred.Unmarshal with the name. Tests that compare the whole record must expect both.
    AddPrincipal(nullptr, nullptr);
    principal_.reset(new RecPrincipal(rec, name, ""));
    return Call("Cred.Unmarshal", name.c_str());
  }

 private:
  TQComPtr<ITQPrincipal> principal_;
};

// Stores no permissions: grants, revocations and removals are recorded with the permission's name
// but without the principal, and have no effect on later answers.
class RecACL final : public TQObjectImpl<TQQI_STANDARD, ITQACL, ITQMarshal>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS IsPermitted(ITQPrincipal*, const char* p, TQULONG* r) override {
    // Every permission is reported as held; a test can make the check fail only through the
    // recorder's status.
    if (r != nullptr) *r = 1;
    return Call("ACL.IsPermitted", p);
  }
  TQSTATUS GrantPermission(ITQPrincipal*, const char* p) override { return Call("ACL.GrantPermission", p); }
  TQSTATUS RevokePermission(ITQPrincipal*, const char* p) override { return Call("ACL.RevokePermission", p); }
  TQSTATUS RemovePermission(ITQPrincipal*, const char* p) override { return Call("ACL.RemovePermission", p); }
  TQSTATUS RemovePrincipal(ITQPrincipal*) override { return Call("ACL.RemovePrincipal"); }
  TQSTATUS EnumPrincipals(ITQEnumObject** out) override {
    // The enumerator is null even when the status is success, so a caller has to cope with that
    // pair. The two permission enumerations below behave the same way.
    if (out != nullptr) *out = nullptr;
    return Call("ACL.EnumPrincipals");
  }
  TQSTATUS EnumGrantedPermissions(ITQPrincipal*, ITQEnumObject** out) override {
    if (out != nullptr) *out = nullptr;
    return Call("ACL.EnumGrantedPermissions");
  }
  TQSTATUS EnumRevokedPermissions(ITQPrincipal*, ITQEnumObject** out) override {
    if (out != nullptr) *out = nullptr;
    return Call("ACL.EnumRevokedPermissions");
  }
  TQSTATUS MarshalSize(TQULONG* size) override {
    if (size != nullptr) *size = 0;
    return TQ_S_OK;
  }
  TQSTATUS Marshal(unsigned char*) override { return TQ_S_OK; }
  TQSTATUS MarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS UnmarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) override {
    std::string hex;
    char b[3];
    // Two upper-case hex digits per byte make the block readable in the line: the bytes 01 AB are
    // recorded as "01AB" followed by the length 2. Null bytes skip the loop and give an empty
    // string, still with the length passed in.
    for (TQULONG i = 0; bytes != nullptr && i < length; ++i) {
      std::snprintf(b, sizeof b, "%02X", bytes[i]);
      hex += b;
    }
    return Call("ACL.Unmarshal", hex.c_str(), length);
  }
};

// Both principal module and factory. The member list given at registration goes into each
// principal made here, so their HasPrincipal answers agree.
class PrincipalServices final : public TQObjectImpl<TQQI_STANDARD, ITQModulePrincipal, ITQPrincipalFactory>, Rec {
 public:
  PrincipalServices(EngineRecorder* r, std::string members) : Rec(r), members_(std::move(members)) {}
  TQREC_MODULE
  TQSTATUS GetPrincipalGroup(const char* d, ITQPrincipalGroup** out) override {
    // Each domain gets a new group named root; the domain asked for is visible only in the
    // recorded line.
    if (out != nullptr) *out = new RecPrincipal(rec, "root", members_);
    return Call("ModulePrincipal.GetPrincipalGroup", d);
  }
  TQSTATUS EnumPrincipalGroups(const char* d, TQULONG f, TQULONG r, ITQEnumObject** out) override {
    if (out != nullptr) *out = nullptr;
    return Call("ModulePrincipal.EnumPrincipalGroups", d, f, r);
  }
  TQSTATUS CreatePrincipal(const char* d, TQULONG t, TQULONG r, ITQPrincipal** out) override {
    // Made without a name, so GetPrincipalName on it fails until the caller names it.
    if (out != nullptr) *out = new RecPrincipal(rec, "", members_);
    return Call("PrincipalFactory.CreatePrincipal", d, t, r);
  }

 private:
  std::string members_;
};

// A working per-thread stack of current principals rather than a recording double: it takes no
// recorder and leaves no lines. Tests read its state through RecordedPrincipalDepth and
// RecordedPrincipalCounts.
class PrincipalStacks final : public TQObjectImpl<TQQI_STANDARD, ITQPrincipalMgr> {
 public:
  // A principal pushes and null pops. Popping an empty stack fails and is not counted, so a
  // surplus pop shows in the status, not in Counts.
  TQSTATUS SetPrincipal(ITQPrincipal* p) override {
    std::lock_guard<std::mutex> g(mu_);
    const auto self = std::this_thread::get_id();
    auto& stack = stacks_[self];
    if (p != nullptr) {
      stack.push_back(TQComPtr<ITQPrincipal>::share(p));
      ++counts_[self].first;
      return TQ_S_OK;
    }
    if (stack.empty()) return TQ_E_FAIL;
    stack.pop_back();
    ++counts_[self].second;
    return TQ_S_OK;
  }
  TQSTATUS GetPrincipal(ITQPrincipal** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    std::lock_guard<std::mutex> g(mu_);
    auto& stack = stacks_[std::this_thread::get_id()];
    if (stack.empty()) return TQ_E_FAIL;
    // Gives the top of the stack and leaves it there; only SetPrincipal with null takes it off.
    stack.back().copy_to(out);
    return TQ_S_OK;
  }
  // Depth and Counts concern the calling thread alone, so a test must ask on the same thread that
  // did the pushes.
  int Depth() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(stacks_[std::this_thread::get_id()].size());
  }
  std::pair<int, int> Counts() {
    std::lock_guard<std::mutex> g(mu_);
    return counts_[std::this_thread::get_id()];
  }

 private:
  // Needed although each thread uses only its own stack: the first access by a thread inserts into
  // the shared maps.
  std::mutex mu_;
  std::map<std::thread::id, std::vector<TQComPtr<ITQPrincipal>>> stacks_;
  // Pushes and pops (that popped something) per thread.
  std::map<std::thread::id, std::pair<int, int>> counts_;
};

// One object stands for credential factory, authenticator and authorizor, and is registered under
// all three names.
class CredServices final : public TQObjectImpl<TQQI_STANDARD, ITQCredFactory, ITQAuthenticator, ITQAuthorizor>,
                           Rec {
 public:
  using Rec::Rec;
  TQSTATUS CreateCred(TQULONG f, ITQCred** out) override {
    // The credential starts without a principal; AddPrincipal or Unmarshal supplies one.
    if (out != nullptr) *out = new RecCred(rec, nullptr);
    return Call("CredFactory.CreateCred", f);
  }
  TQSTATUS Authenticate(const char* d, TQULONG f, TQULONG m, const char* u, unsigned char* data, TQULONG n,
                        ITQCred** out) override {
    // The data come with a length and need no NUL, so they are copied by n; null data count as
    // empty. The line, built from c_str(), shows them up to the first NUL.
    std::string pw(data != nullptr ? reinterpret_cast<const char*>(data) : "", data != nullptr ? n : 0);
    rec->Add(Line("Authenticator.Authenticate", d, f, m, u, pw.c_str(), n));
    // The user nobody is refused, after the attempt has been recorded, and `out` is not written.
    // Other users, a null one included, are accepted whatever the recorder's status.
    if (u != nullptr && std::string(u) == "nobody") return TQ_E_FAIL;
    // The credential takes over the new principal's reference, and the caller receives the
    // credential's.
    if (out != nullptr) *out = new RecCred(rec, new RecPrincipal(rec, u != nullptr ? u : "", ""));
    return TQ_S_OK;
  }
  TQSTATUS AuthenticateContinue(TQULONG, unsigned char*, TQULONG, ITQCred*, ITQCred** out) override {
    if (out != nullptr) *out = nullptr;
    return TQ_E_FAIL;
  }
  TQSTATUS IsAuthorized(const char* d, const char* a, const char* p, TQULONG f, TQULONG r, ITQPrincipal* who,
                        ITQObject* obj, TQULONG* out) override {
    char name[128] = {};
    if (who != nullptr) who->GetPrincipalName(name, sizeof name);
    // The answer is yes for everyone; a test that needs a refusal has to set the recorder's
    // status. The principal is recorded by name, which makes the line predictable, and the object
    // by address.
    if (out != nullptr) *out = 1;
    return Call("Authorizor.IsAuthorized", d, a, p, f, r, static_cast<const char*>(name),
                static_cast<const void*>(obj));
  }
  TQSTATUS IsAuthorizationPossible(const char* d, const char* a, const char* p, TQULONG f, TQULONG r, ITQObject*,
                                   char* out) override {
    if (out != nullptr) *out = 1;
    return Call("Authorizor.IsAuthorizationPossible", d, a, p, f, r);
  }
};

class ACLModule final : public TQObjectImpl<TQQI_STANDARD, ITQModuleACL>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS CreateACL(TQULONG f, ITQACL** out) override {
    if (out != nullptr) *out = new RecACL(rec);
    return Call("ModuleACL.CreateACL", f);
  }
};

// Keeps no ACLs: GetACL makes a new RecACL for any name, including names never added or already
// removed.
class RecACLDomain final : public TQObjectImpl<TQQI_STANDARD, ITQACLDomain>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS AddACL(const char* n, TQULONG f, ITQACL*) override { return Call("ACLDomain.AddACL", n, f); }
  TQSTATUS RemoveACL(const char* n, TQULONG f) override { return Call("ACLDomain.RemoveACL", n, f); }
  TQSTATUS GetACL(const char* n, TQULONG f, ITQACL** out) override {
    if (out != nullptr) *out = new RecACL(rec);
    return Call("ACLDomain.GetACL", n, f);
  }
  TQSTATUS EnumACL(const char* p, TQULONG f, TQULONG r, ITQEnumObject** out) override {
    if (out != nullptr) *out = nullptr;
    return Call("ACLDomain.EnumACL", p, f, r);
  }
};

class ACLDomains final : public TQObjectImpl<TQQI_STANDARD, ITQACLDomainMgr>, Rec {
 public:
  using Rec::Rec;
  TQREC_MODULE
  TQSTATUS RegisterACLDomain(const char* n, TQULONG f, ITQACLDomain*) override {
    return Call("ACLDomainMgr.RegisterACLDomain", n, f);
  }
  TQSTATUS UnregisterACLDomain(const char* n, TQULONG f) override {
    return Call("ACLDomainMgr.UnregisterACLDomain", n, f);
  }
  TQSTATUS GetACLDomain(const char* n, TQULONG f, ITQACLDomain** out) override {
    // Any name yields a new domain, registered or not, because RegisterACLDomain only records.
    // Changes made to one domain object are not seen through the next.
    if (out != nullptr) *out = new RecACLDomain(rec);
    return Call("ACLDomainMgr.GetACLDomain", n, f);
  }
};

// Evaluates nothing and writes nothing to the stream; a caller sees just the recorder's status,
// and a test checks the arguments in the line.
class Templates final : public TQObjectImpl<TQQI_STANDARD, ITQEvalTemplate, ITQEvalTemplateTile>, Rec {
 public:
  using Rec::Rec;
  TQSTATUS EvalTemplate(const char* n, ITQTemplateData* d, ITQTemplateMap* m, ITQStream* s,
                        ITQValList* v) override {
    return Call("EvalTemplate.EvalTemplate", n, static_cast<const void*>(d), static_cast<const void*>(m),
                static_cast<const void*>(s), static_cast<const void*>(v));
  }
  TQSTATUS EvalTemplateBuffer(const char* t, TQULONG n, ITQTemplateData* d, ITQTemplateMap* m, ITQStream* s,
                              ITQValList* v) override {
    // The template text is recorded as a NUL-terminated string and not by its length n, so a test
    // must pass terminated text.
    return Call("EvalTemplate.EvalTemplateBuffer", t, n, static_cast<const void*>(d), static_cast<const void*>(m),
                static_cast<const void*>(s), static_cast<const void*>(v));
  }
  TQSTATUS EvalTemplateTile(const char* n, ITQTemplateData* d, ITQTemplateMap* m, ITQStream* s,
                            ITQValList* v) override {
    return Call("EvalTemplateTile.EvalTemplateTile", n, static_cast<const void*>(d), static_cast<const void*>(m),
                static_cast<const void*>(s), static_cast<const void*>(v));
  }
  TQSTATUS EvalTemplateTileBuffer(const char* t, TQULONG n, ITQTemplateData* d, ITQTemplateMap* m, ITQStream* s,
                                  ITQValList* v) override {
    return Call("EvalTemplateTile.EvalTemplateTileBuffer", t, n, static_cast<const void*>(d),
                static_cast<const void*>(m), static_cast<const void*>(s), static_cast<const void*>(v));
  }
};

// Registers `o` under `name` and lets go of the caller's reference.
void put(ITQContext* ctx, const char* name, ITQObject* o) {
  // Takes over the creator's reference and drops it on return. For an object registered under
  // several names, this call therefore comes last, after the plain SetObject calls.
  TQComPtr<ITQObject> held(o);
  ctx->SetObject(name, 0, 0, 0, o, nullptr, nullptr, 0);
}

}  // namespace

void RegisterRecordingSecurity(ITQContext* ctx, EngineRecorder* rec, const char* members) {
  auto* principals = new PrincipalServices(rec, members != nullptr ? members : "");
  // The cast chooses the ITQPrincipalFactory side of an object with several interface bases, so
  // the pointer stored under this name is the one belonging to that interface.
  ctx->SetObject("IID_ITQPrincipalFactory", 0, 0, 0, static_cast<ITQPrincipalFactory*>(principals), nullptr,
                 nullptr, 0);
  put(ctx, "IID_ITQModulePrincipal", principals->AsObject());
  put(ctx, "IID_ITQPrincipalMgr", (new PrincipalStacks)->AsObject());
  auto* creds = new CredServices(rec);
  ctx->SetObject("IID_ITQCredFactory", 0, 0, 0, creds->AsObject(), nullptr, nullptr, 0);
  ctx->SetObject("IID_ITQAuthenticator", 0, 0, 0, static_cast<ITQAuthenticator*>(creds), nullptr, nullptr, 0);
  put(ctx, "IID_ITQAuthorizor", static_cast<ITQAuthorizor*>(creds));
  put(ctx, "IID_ITQModuleACL", (new ACLModule(rec))->AsObject());
  put(ctx, "IID_ITQACLDomainMgr", (new ACLDomains(rec))->AsObject());
  auto* templates = new Templates(rec);
  ctx->SetObject("IID_ITQEvalTemplate", 0, 0, 0, templates->AsObject(), nullptr, nullptr, 0);
  put(ctx, "IID_ITQEvalTemplateTile", static_cast<ITQEvalTemplateTile*>(templates));
}

// The caller owns the reference returned. The principal has no members, and a null name leaves it
// unnamed, so GetPrincipalName fails on it.
ITQPrincipal* NewRecordingPrincipal(EngineRecorder* rec, const char* name) {
  return new RecPrincipal(rec, name != nullptr ? name : "", "");
}

int RecordedPrincipalDepth(ITQContext* ctx) {
  TQComPtr<ITQObject> obj;
  if (ctx->GetObject("IID_ITQPrincipalMgr", 0, 0, 0, obj.put(), nullptr) != TQ_S_OK || !obj) return -1;
  // The context may hold a principal manager of another class; the cast then gives null and the
  // result is -1, which cannot be mistaken for an empty stack's 0.
  auto* stacks = dynamic_cast<PrincipalStacks*>(obj.get());
  return stacks != nullptr ? stacks->Depth() : -1;
}

// Returns false, with both outputs untouched, when this double is not the registered manager. Two
// pushes and one pop on the calling thread give 2 and 1; equal numbers mean that each push there
// was undone.
bool RecordedPrincipalCounts(ITQContext* ctx, int* pushes, int* pops) {
  TQComPtr<ITQObject> obj;
  if (ctx->GetObject("IID_ITQPrincipalMgr", 0, 0, 0, obj.put(), nullptr) != TQ_S_OK || !obj) return false;
  auto* stacks = dynamic_cast<PrincipalStacks*>(obj.get());
  if (stacks != nullptr) {
    auto [pushed, popped] = stacks->Counts();
    if (pushes != nullptr) *pushes = pushed;
    if (pops != nullptr) *pops = popped;
  }
  return stacks != nullptr;
}

#undef TQREC_MODULE

}  // namespace tqtest
