// Recording stand-ins for the services of the hosting engine (tqengine.h).
// Every operation appends one line to a shared recorder, "<service>.<op>"
// followed by its arguments (numbers in decimal, texts quoted, pointers as
// %p), returns the recorder's status and hands out its object (with a
// reference) through an out-pointer.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tqcontext.h"
#include "tqengine.h"
#include "tqsecurity.h"
#include "tqtemplate.h"

namespace tqtest {

class EngineRecorder {
 public:
  // A recorder made with keep false drops every line: for fakes in a host
  // process whose lines nobody reads, so that its memory does not grow with
  // every call.
  explicit EngineRecorder(bool keep = true) : keep_(keep) {}
  // Whether Add keeps its lines (callers may skip building them when not).
  bool Keeps() const { return keep_; }
  void Add(std::string line);
  std::vector<std::string> Calls();
  std::string Last();
  void Reset();
  // What every operation returns, and the object it hands out (null: none).
  void SetStatus(TQSTATUS st) { status_ = st; }
  TQSTATUS Status() const { return status_; }
  void SetHandOut(ITQObject* obj);  // keeps a reference
  // Stores the object to hand out into `out` (nothing when `out` is null).
  void HandOut(void** out);

 private:
  const bool keep_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  TQSTATUS status_ = TQ_S_OK;
  TQComPtr<ITQObject> hand_out_;
};

// One argument in the recorder's form.
std::string RecArg(TQULONG v);
std::string RecArg(TQLONG v);
std::string RecArg(const char* s);
std::string RecArg(const void* p);
std::string RecArg(const GUID& g);

// Registers a recording service under every engine service name
// ("IID_ITQModuleData", "IID_ITQModuleTrans", "IID_ITQModuleDataProcess",
// "IID_ITQModuleState2", "IID_ITQModuleReqRemote", "IID_ITQRequestMgr",
// "IID_ITQNewRequest", "IID_ITQModuleSession", "IID_ITQModuleDSync",
// "IID_ITQEvalMgr", "IID_ITQModuleGMS", "IID_ITQModuleMailbox",
// "IID_ITQAppEvent", "IID_ITQAppEventMgr", "IID_ITQDataConnSetFactory",
// "IID_ITQModuleLoadQuery").  The recorder must outlive the services.
void RegisterRecordingEngine(ITQContext* ctx, EngineRecorder* rec);

// Recording objects of the engine's other kinds, for the recorder's hand-out.
ITQObject* NewRecordingSessionContainer(EngineRecorder* rec);  // ITQSessionContainer
ITQObject* NewRecordingSession(EngineRecorder* rec);           // ITQSession2
ITQObject* NewRecordingGroup(EngineRecorder* rec);             // ITQGMSGroup
ITQObject* NewRecordingRequest(EngineRecorder* rec);           // ITQRequest

// Registers recording security and template services: "IID_ITQPrincipalFactory",
// "IID_ITQModulePrincipal", "IID_ITQPrincipalMgr", "IID_ITQCredFactory",
// "IID_ITQAuthenticator", "IID_ITQAuthorizor", "IID_ITQModuleACL",
// "IID_ITQACLDomainMgr", "IID_ITQEvalTemplate" and "IID_ITQEvalTemplateTile".
// They hand out objects of their own (the recorder's hand-out is not used):
// - principals (ITQPrincipal, ITQPrincipalGroup, ITQPrincipalUser, ITQMarshal)
//   named as asked; a marshalled principal is its name's bytes; user
//   authentication data are kept but not recorded;
// - a root group whose GetPrincipal hands out a principal of that name and
//   whose members (HasPrincipal) are named in `members`, ';'-separated;
// - credentials (ITQCred, ITQMarshal) holding a principal named after the
//   user authenticated, or after the bytes unmarshalled into them;
//   Authenticate with the user "nobody" fails with 0x8024000d;
// - the principal manager keeps a stack per thread: SetPrincipal(null) pops;
//   it counts each thread's pushes and pops;
// - IsAuthorized answers 1; access lists record the bytes unmarshalled
//   (as hexadecimal text);
// - the ACL domain manager hands out a domain for every name; the domains
//   record the lists added and hand out new lists.
void RegisterRecordingSecurity(ITQContext* ctx, EngineRecorder* rec, const char* members = "alice");
// A principal of that name, as the recording services make them.
ITQPrincipal* NewRecordingPrincipal(EngineRecorder* rec, const char* name);
// The depth of the calling thread's principal stack in the recording
// principal manager registered in `ctx` (-1 when there is none).
int RecordedPrincipalDepth(ITQContext* ctx);
// How often the calling thread pushed (SetPrincipal with a principal) and
// popped (SetPrincipal(null) that took one off) in that manager; false when
// there is none.
bool RecordedPrincipalCounts(ITQContext* ctx, int* pushes, int* pops);

}  // namespace tqtest
