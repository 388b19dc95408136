// Test kit of the application-logic bridge (libjvlogic): a recording
// ITQAppLogic, and the Java classes of the wrappers its natives make.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tqapplogic.h"
#include "tqobject.h"

namespace tqtest {

// Defines the Java classes libjvlogic constructs wrappers of (as COM
// subclasses) when the machine lacks them.
void DefineAppLogicWrapperClasses();

// An application logic that records every operation it is called with, as
// "Name(arg,arg,...)": numbers in decimal, texts as they are ("null" for
// null), objects as "obj" or "null", byte ranges as the bytes read.  Every
// byte an operation is handed is read, so a range past its array shows
// under the address sanitizer.  Operations answer `status`; outputs stay
// null, IsCached answers `cached`.  `Live()` counts the objects alive.
class RecordingAppLogic : public TQObjectImpl<TQQI_STANDARD, ITQAppLogic> {
 public:
  // Counts the new object in the shared live count, and the destructor takes it off again. Live()
  // is back at its earlier value once every recorder made since has been destroyed.
  RecordingAppLogic();
  // Virtual through the base, so an object that is deleted through a base pointer still lowers the
  // live count.
  ~RecordingAppLogic() override;

  // The calls in the order in which they were recorded, oldest first. Calls from several threads
  // stand in the order in which they got the lock.
  std::vector<std::string> calls() const;
  // The newest call, or an empty string when there is none. When several threads call in, use
  // calls() to look for a particular one.
  std::string last() const;
  void clear();
  // Static, so a test can still ask after the last recorder has gone and check that no reference
  // was left behind.
  static int Live() { return live_.load(); }

  // One answer shared by the operations that return a status. It stays in force until it is
  // changed, so a test that makes one call fail must set it back before the next. It is atomic
  // because a test may change it while calls arrive on other threads.
  std::atomic<TQSTATUS> status{TQ_S_OK};
  // Separate from `status`, since IsCached has no status to return. It starts at 0, which a caller
  // reads as false.
  std::atomic<char> cached{0};

  TQSTATUS ExecuteBefore(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5, TQULONG a6,
                         TQULONG a7, ITQObject* context, ITQObject* request) override;
  TQSTATUS ExecuteAfter(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5, TQULONG a6,
                        TQULONG a7, ITQObject* context, ITQObject* request, TQSTATUS status) override;
  TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                      TQULONG flags) override;
  TQSTATUS NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                           TQULONG flags, ITQOrder** order) override;
  TQSTATUS StreamResultHeader(const char* line) override;
  TQSTATUS StreamResult(const char* text) override;
  // Reads bytes[offset] up to but not including bytes[offset + length], so the array must cover
  // offset plus length, not just length.
  TQSTATUS StreamResultBinary(const unsigned char* bytes, TQULONG offset, TQULONG length) override;
  TQSTATUS Result(ITQValList* list, const char* text) override;
  TQSTATUS SetVariable(ITQValList* list, const char* name, const char* value, TQULONG expires, const char* path,
                       const char* domain, char secure) override;
  TQSTATUS SetCacheCriteria(TQULONG timeout, TQULONG size, const char* criteria) override;
  char IsCached() override;
  TQSTATUS SkipCache() override;
  TQSTATUS DeleteCache(const char* component) override;
  TQSTATUS RemoveCachedResult(const char* component, ITQValList* criteria) override;
  TQSTATUS RemoveAllCachedResults(const char* component) override;
  TQSTATUS Log(TQULONG type, TQULONG category, const char* text) override;
  TQSTATUS EvalTemplate(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                        ITQValList* list) override;
  TQSTATUS EvalTemplateBuffer(const unsigned char* text, TQULONG length, ITQTemplateData* data,
                              ITQTemplateMap* map, ITQStream* stream, ITQValList* list) override;
  TQSTATUS CreateDataConn(TQULONG a, TQULONG b, ITQValList* list, ITQContext* unused, ITQDataConn** out) override;
  TQSTATUS CreateTrans(ITQObject** out) override;
  TQSTATUS CreateQuery(ITQObject** out) override;
  TQSTATUS CreateHierQuery(ITQHierQuery** out) override;
  TQSTATUS GetSession(TQULONG flags, const char* application, ITQSessionIDGen* generator,
                      ITQSession2** out) override;
  TQSTATUS CreateSession(TQULONG flags, TQULONG timeout, const char* application, const char* passed,
                         ITQSessionIDGen* generator, ITQSession2** out) override;
  TQSTATUS DestroySession(ITQSessionIDGen* generator) override;
  TQSTATUS SaveSession(ITQSessionIDGen* generator) override;
  TQSTATUS GetStateTreeRoot(TQULONG a, const char* name, ITQObject** out) override;
  TQSTATUS SetAppLogicConfig(const char* name, const char* value) override;
  TQSTATUS GetAppLogicConfig(const char* name, char* buffer, TQULONG size) override;
  TQSTATUS SetAppLogicStream(TQULONG kind, ITQStream* stream) override;
  // `out` is left untouched, so a caller that wants to see null there must set it to null before
  // the call.
  TQSTATUS GetAppLogicStream(TQULONG kind, ITQStream** out) override;
  TQSTATUS Authenticate(const char* domain, TQULONG a, TQULONG b, const char* user, unsigned char* data,
                        TQULONG length, ITQCred** out) override;
  // Unlike the other operations it writes an output: a `result` that is not null receives 2,
  // whatever `status` is.
  TQSTATUS IsAuthorized(const char* domain, const char* acl, const char* permission, TQULONG flags, TQULONG x,
                        ITQCred* cred, ITQObject* object, TQULONG* result) override;
  TQSTATUS LoginSession(const char* domain, TQULONG a, TQULONG b, const char* user, unsigned char* data,
                        TQULONG length) override;
  TQSTATUS LogoutSession(TQULONG x) override;
  TQSTATUS GetSessionCred(TQULONG x, ITQCred** out) override;
  TQSTATUS EvalOutput(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                      ITQValList* list) override;
  TQSTATUS EvalExpression(const char* expression, TQULONG a, ITQObject* x, ITQObject* y, char* result,
                          TQULONG size) override;
  TQSTATUS CreateDataConnSet(TQULONG a, ITQObject** out) override;
  TQSTATUS LoadHierQuery(const char* name, ITQObject* set, TQULONG a, ITQValList* list,
                         ITQHierQuery** out) override;
  TQSTATUS LoadQuery(const char* file, const char* name, TQULONG a, ITQValList* list, ITQObject** out) override;
  TQSTATUS CreateMailbox(const char* a, const char* b, const char* c, const char* d, ITQObject** out) override;
  TQSTATUS GetAppEvent(ITQAppEvent** out) override;
  TQSTATUS CreateSessionWithCB(TQULONG flags, TQULONG timeout, const char* application, const char* passed,
                               ITQSessionIDGen* generator, const char* callback, TQULONG argument,
                               ITQSession2** out) override;
  TQSTATUS SetSessionVisibility(const char* domain, const char* path, char secure) override;
  // The reserved slots record their own names, take no arguments and answer `status`. A call that
  // lands on a wrong slot of the interface therefore shows up as, say, "Reserved1()" instead of
  // passing unseen.
  TQSTATUS Reserved1() override { return Note("Reserved1", {}); }
  TQSTATUS Reserved2() override { return Note("Reserved2", {}); }
  TQSTATUS Reserved3() override { return Note("Reserved3", {}); }
  TQSTATUS Reserved4() override { return Note("Reserved4", {}); }
  TQSTATUS Reserved5() override { return Note("Reserved5", {}); }
  TQSTATUS Reserved6() override { return Note("Reserved6", {}); }
  TQSTATUS Reserved7() override { return Note("Reserved7", {}); }
  TQSTATUS Reserved8() override { return Note("Reserved8", {}); }
  TQSTATUS Reserved9() override { return Note("Reserved9", {}); }
  TQSTATUS Reserved10() override { return Note("Reserved10", {}); }
  TQSTATUS Reserved11() override { return Note("Reserved11", {}); }
  TQSTATUS Reserved12() override { return Note("Reserved12", {}); }
  TQSTATUS Reserved13() override { return Note("Reserved13", {}); }
  TQSTATUS Reserved14() override { return Note("Reserved14", {}); }
  TQSTATUS Reserved15() override { return Note("Reserved15", {}); }
  TQSTATUS Reserved16() override { return Note("Reserved16", {}); }

 private:
  // Every operation goes through here with its arguments already turned into text. It takes mu_,
  // which is not recursive, so it must not be called with that lock held.
  TQSTATUS Note(const char* name, const std::vector<std::string>& args);
  // Guards calls_ alone; the atomics are read and written without it. It is mutable so that the
  // const readers can lock it.
  mutable std::mutex mu_;
  // Grows with each operation until clear() is called, so a test with several steps can clear it
  // between them and look at one step at a time.
  std::vector<std::string> calls_;
  // Shared by all recorders, unlike the other fields, and therefore defined once in the source
  // file.
  static std::atomic<int> live_;
};

}  // namespace tqtest
