// Test kit of the application-logic bridge: the recording logic and the
// wrapper classes.
#include "javakit_applogic.h"

#include <string>

#include "platform/nmi/nmi.h"
#include "tqjvcom.h"

namespace tqtest {

namespace {

// Turns a number into decimal text, so N(7) gives "7". Statuses pass through it as well, so an
// expected call must spell a failure status in decimal and not in hex.
std::string N(TQULONG v) { return std::to_string(v); }
// A null text becomes the word "null", because building a std::string from a null pointer is
// undefined. An argument whose text is "null" records the same way, and an empty text leaves
// nothing between its commas.
std::string T(const char* s) { return s != nullptr ? s : "null"; }
// Only presence is recorded, since addresses differ from run to run and would make the recorded
// calls impossible to compare. For an output parameter it tells that a place was passed, not what
// that place holds.
std::string O(const void* p) { return p != nullptr ? "obj" : "null"; }
// Reads every byte of the range.
std::string Bytes(const unsigned char* p, TQULONG offset, TQULONG length) {
  // With the bytes "abcdef", offset 2 and length 3 the loop reads p[2] to p[4] and gives "cde".
  // With length 0 it never touches p, so a null pointer is fine then. Zero bytes inside the range
  // are kept.
  std::string out;
  for (TQULONG i = 0; i < length; ++i) out.push_back(static_cast<char>(p[offset + i]));
  return out;
}

}  // namespace

// Calling it again in the same machine changes nothing, because each class is looked up before it
// is defined.
void DefineAppLogicWrapperClasses() {
  for (const char* cls :
       {"com/zivezevivi/util/Order", "com/zivezevivi/data/DataConn", "com/zivezevivi/trans/Trans",
        "com/zivezevivi/data/Query", "com/zivezevivi/datap/HierQuery", "com/zivezevivi/session/Session2wrap",
        "com/zivezevivi/state/State2", "com/zivezevivi/util/Stream", "com/zivezevivi/security/Cred",
        "com/zivezevivi/loadq/DataConnSet", "com/zivezevivi/mailbox/Mailbox",
        "com/zivezevivi/appevent/AppEvent"}) {
    // A class that is already there is kept, so one that a test has defined with methods of its
    // own is not replaced by a bare one.
    if (FindClass(nullptr, cls, 1) == nullptr) {
      // The instance size is that of COM because a wrapper keeps its native pointer in COM's
      // `pUnk`; an object with less data would have no room for it.
      nmi::DefineClass(cls, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM));
    }
  }
}

// One counter serves every recorder of the process and nothing here sets it back to zero, so a
// leftover from one test still counts in the next.
std::atomic<int> RecordingAppLogic::live_{0};

RecordingAppLogic::RecordingAppLogic() { live_.fetch_add(1); }
RecordingAppLogic::~RecordingAppLogic() { live_.fetch_sub(1); }

// Returns a copy taken under the lock, so the caller can walk through it while other threads go on
// recording.
std::vector<std::string> RecordingAppLogic::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Gives an empty string when nothing was recorded, since back() on an empty vector is undefined.
std::string RecordingAppLogic::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.empty() ? std::string() : calls_.back();
}

// Forgets the recorded calls only; `status`, `cached` and the live count keep their values.
void RecordingAppLogic::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

// Renders a call and appends it: Note("Log", {"1", "2", "hi"}) stores "Log(1,2,hi)". Commas inside
// a text are not escaped, so one argument "a,b" reads like two. The text is built before the lock
// is taken, which keeps the locked part to the append and the read of `status`.
TQSTATUS RecordingAppLogic::Note(const char* name, const std::vector<std::string>& args) {
  std::string call = std::string(name) + "(";
  for (std::size_t i = 0; i < args.size(); ++i) call += (i ? "," : "") + args[i];
  call += ")";
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
  return status.load();
}

TQSTATUS RecordingAppLogic::ExecuteBefore(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5,
                                          TQULONG a6, TQULONG a7, ITQObject* context, ITQObject* request) {
  return Note("ExecuteBefore", {N(a1), O(in), O(out), O(held), N(a5), N(a6), N(a7), O(context), O(request)});
}
// The status passed in is recorded as the tenth argument. It does not affect the answer, which is
// the member `status` that Note returns.
TQSTATUS RecordingAppLogic::ExecuteAfter(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5,
                                         TQULONG a6, TQULONG a7, ITQObject* context, ITQObject* request,
                                         TQSTATUS st) {
  return Note("ExecuteAfter", {N(a1), O(in), O(out), O(held), N(a5), N(a6), N(a7), O(context), O(request), N(st)});
}
TQSTATUS RecordingAppLogic::NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                                       TQULONG flags) {
  return Note("NewRequest", {T(name), O(in), O(out), N(host), N(port), N(flags)});
}
// Nothing is written through `order`, so the caller's variable keeps the value it had before the
// call, even when the answer is success.
TQSTATUS RecordingAppLogic::NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host,
                                            TQULONG port, TQULONG flags, ITQOrder** order) {
  return Note("NewRequestAsync", {T(name), O(in), O(out), N(host), N(port), N(flags), O(order)});
}
TQSTATUS RecordingAppLogic::StreamResultHeader(const char* line) { return Note("StreamResultHeader", {T(line)}); }
TQSTATUS RecordingAppLogic::StreamResult(const char* text) { return Note("StreamResult", {T(text)}); }
// The bytes come first and then the range they were taken from: "hello" with offset 1 and length 3
// is recorded as "StreamResultBinary(ell,1,3)".
TQSTATUS RecordingAppLogic::StreamResultBinary(const unsigned char* bytes, TQULONG offset, TQULONG length) {
  return Note("StreamResultBinary", {Bytes(bytes, offset, length), N(offset), N(length)});
}
TQSTATUS RecordingAppLogic::Result(ITQValList* list, const char* text) {
  return Note("Result", {O(list), T(text)});
}
// `secure` is converted to a number before it is recorded, so a char of value 1 shows as "1" and
// not as an unprintable character.
TQSTATUS RecordingAppLogic::SetVariable(ITQValList* list, const char* name, const char* value, TQULONG expires,
                                        const char* path, const char* domain, char secure) {
  return Note("SetVariable", {O(list), T(name), T(value), N(expires), T(path), T(domain), N(TQULONG(secure))});
}
TQSTATUS RecordingAppLogic::SetCacheCriteria(TQULONG timeout, TQULONG size, const char* criteria) {
  return Note("SetCacheCriteria", {N(timeout), N(size), T(criteria)});
}
// The status from Note is dropped, because this operation answers with a char. Setting `status`
// therefore has no effect here; `cached` decides.
char RecordingAppLogic::IsCached() {
  Note("IsCached", {});
  return cached.load();
}
TQSTATUS RecordingAppLogic::SkipCache() { return Note("SkipCache", {}); }
TQSTATUS RecordingAppLogic::DeleteCache(const char* component) { return Note("DeleteCache", {T(component)}); }
TQSTATUS RecordingAppLogic::RemoveCachedResult(const char* component, ITQValList* criteria) {
  return Note("RemoveCachedResult", {T(component), O(criteria)});
}
TQSTATUS RecordingAppLogic::RemoveAllCachedResults(const char* component) {
  return Note("RemoveAllCachedResults", {T(component)});
}
TQSTATUS RecordingAppLogic::Log(TQULONG type, TQULONG category, const char* text) {
  return Note("Log", {N(type), N(category), T(text)});
}
TQSTATUS RecordingAppLogic::EvalTemplate(const char* name, ITQTemplateData* data, ITQTemplateMap* map,
                                         ITQStream* stream, ITQValList* list) {
  return Note("EvalTemplate", {T(name), O(data), O(map), O(stream), O(list)});
}
// The text is read by its length and needs no terminating zero. The offset is fixed at 0, so "abc"
// with length 3 starts the record as "EvalTemplateBuffer(abc,3,".
TQSTATUS RecordingAppLogic::EvalTemplateBuffer(const unsigned char* text, TQULONG length, ITQTemplateData* data,
                                               ITQTemplateMap* map, ITQStream* stream, ITQValList* list) {
  return Note("EvalTemplateBuffer", {Bytes(text, 0, length), N(length), O(data), O(map), O(stream), O(list)});
}
// `unused` is recorded like the other arguments, so a test can see whether the caller passed a
// context or null.
TQSTATUS RecordingAppLogic::CreateDataConn(TQULONG a, TQULONG b, ITQValList* list, ITQContext* unused,
                                           ITQDataConn** out) {
  return Note("CreateDataConn", {N(a), N(b), O(list), O(unused), O(out)});
}
// With `status` at TQ_S_OK the caller sees success together with an output that was never set. The
// other operations that create objects give it the same combination.
TQSTATUS RecordingAppLogic::CreateTrans(ITQObject** out) { return Note("CreateTrans", {O(out)}); }
TQSTATUS RecordingAppLogic::CreateQuery(ITQObject** out) { return Note("CreateQuery", {O(out)}); }
TQSTATUS RecordingAppLogic::CreateHierQuery(ITQHierQuery** out) { return Note("CreateHierQuery", {O(out)}); }
TQSTATUS RecordingAppLogic::GetSession(TQULONG flags, const char* application, ITQSessionIDGen* generator,
                                       ITQSession2** out) {
  return Note("GetSession", {N(flags), T(application), O(generator), O(out)});
}
TQSTATUS RecordingAppLogic::CreateSession(TQULONG flags, TQULONG timeout, const char* application,
                                          const char* passed, ITQSessionIDGen* generator, ITQSession2** out) {
  return Note("CreateSession", {N(flags), N(timeout), T(application), T(passed), O(generator), O(out)});
}
TQSTATUS RecordingAppLogic::DestroySession(ITQSessionIDGen* generator) {
  return Note("DestroySession", {O(generator)});
}
TQSTATUS RecordingAppLogic::SaveSession(ITQSessionIDGen* generator) { return Note("SaveSession", {O(generator)}); }
TQSTATUS RecordingAppLogic::GetStateTreeRoot(TQULONG a, const char* name, ITQObject** out) {
  return Note("GetStateTreeRoot", {N(a), T(name), O(out)});
}
TQSTATUS RecordingAppLogic::SetAppLogicConfig(const char* name, const char* value) {
  return Note("SetAppLogicConfig", {T(name), T(value)});
}
// The buffer is never written, so after a successful answer it still holds what the caller put
// there. Only its presence and its size are recorded.
TQSTATUS RecordingAppLogic::GetAppLogicConfig(const char* name, char* buffer, TQULONG size) {
  return Note("GetAppLogicConfig", {T(name), O(buffer), N(size)});
}
TQSTATUS RecordingAppLogic::SetAppLogicStream(TQULONG kind, ITQStream* stream) {
  return Note("SetAppLogicStream", {N(kind), O(stream)});
}
TQSTATUS RecordingAppLogic::GetAppLogicStream(TQULONG kind, ITQStream** out) {
  return Note("GetAppLogicStream", {N(kind), O(out)});
}
// `data` must be readable for `length` bytes, and may be null only when the length is 0.
TQSTATUS RecordingAppLogic::Authenticate(const char* domain, TQULONG a, TQULONG b, const char* user,
                                         unsigned char* data, TQULONG length, ITQCred** out) {
  return Note("Authenticate", {T(domain), N(a), N(b), T(user), Bytes(data, 0, length), N(length), O(out)});
}
TQSTATUS RecordingAppLogic::IsAuthorized(const char* domain, const char* acl, const char* permission,
                                         TQULONG flags, TQULONG x, ITQCred* cred, ITQObject* object,
                                         TQULONG* result) {
  // This is the one output the recorder writes. It is set to 2 before the answer is chosen, so it
  // changes even when `status` is a failure. A null `result` is skipped and recorded as "null".
  if (result != nullptr) *result = 2;
  return Note("IsAuthorized", {T(domain), T(acl), T(permission), N(flags), N(x), O(cred), O(object), O(result)});
}
TQSTATUS RecordingAppLogic::LoginSession(const char* domain, TQULONG a, TQULONG b, const char* user,
                                         unsigned char* data, TQULONG length) {
  return Note("LoginSession", {T(domain), N(a), N(b), T(user), Bytes(data, 0, length), N(length)});
}
TQSTATUS RecordingAppLogic::LogoutSession(TQULONG x) { return Note("LogoutSession", {N(x)}); }
TQSTATUS RecordingAppLogic::GetSessionCred(TQULONG x, ITQCred** out) {
  return Note("GetSessionCred", {N(x), O(out)});
}
TQSTATUS RecordingAppLogic::EvalOutput(const char* name, ITQTemplateData* data, ITQTemplateMap* map,
                                       ITQStream* stream, ITQValList* list) {
  return Note("EvalOutput", {T(name), O(data), O(map), O(stream), O(list)});
}
TQSTATUS RecordingAppLogic::EvalExpression(const char* expression, TQULONG a, ITQObject* x, ITQObject* y,
                                           char* result, TQULONG size) {
  return Note("EvalExpression", {T(expression), N(a), O(x), O(y), O(result), N(size)});
}
TQSTATUS RecordingAppLogic::CreateDataConnSet(TQULONG a, ITQObject** out) {
  return Note("CreateDataConnSet", {N(a), O(out)});
}
TQSTATUS RecordingAppLogic::LoadHierQuery(const char* name, ITQObject* set, TQULONG a, ITQValList* list,
                                          ITQHierQuery** out) {
  return Note("LoadHierQuery", {T(name), O(set), N(a), O(list), O(out)});
}
TQSTATUS RecordingAppLogic::LoadQuery(const char* file, const char* name, TQULONG a, ITQValList* list,
                                      ITQObject** out) {
  return Note("LoadQuery", {T(file), T(name), N(a), O(list), O(out)});
}
TQSTATUS RecordingAppLogic::CreateMailbox(const char* a, const char* b, const char* c, const char* d,
                                          ITQObject** out) {
  return Note("CreateMailbox", {T(a), T(b), T(c), T(d), O(out)});
}
TQSTATUS RecordingAppLogic::GetAppEvent(ITQAppEvent** out) { return Note("GetAppEvent", {O(out)}); }
// The callback is handed over as text and recorded as such, followed by its numeric argument;
// nothing is called back from here.
TQSTATUS RecordingAppLogic::CreateSessionWithCB(TQULONG flags, TQULONG timeout, const char* application,
                                                const char* passed, ITQSessionIDGen* generator,
                                                const char* callback, TQULONG argument, ITQSession2** out) {
  return Note("CreateSessionWithCB",
              {N(flags), N(timeout), T(application), T(passed), O(generator), T(callback), N(argument), O(out)});
}
TQSTATUS RecordingAppLogic::SetSessionVisibility(const char* domain, const char* path, char secure) {
  return Note("SetSessionVisibility", {T(domain), T(path), N(TQULONG(secure))});
}

}  // namespace tqtest
