// A settable request of one bean call as interceptors see it
// (ITQEBInterceptorRequest), for the tests of the interceptor chain and of
// the services that register interceptors.
//
// Service contexts are kept by id either as objects (SetServiceCtx) or as
// marshalled bytes (SetServiceCtxBytes).  GetServiceCtx on a marshalled
// context makes the object through the given factory
// (CreateInstance(null, IID_ITQObject)), unserializes it from a packed input
// stream over the bytes and keeps it in place of the bytes, as a request read
// from the wire does.  ServiceCtxBytes gives a context's marshalled bytes, so
// a test can move contexts from a calling-side request to a serving-side one.
//
// Every operation is counted (Calls); the getters give 0x80240002 for a null
// out-pointer.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tqeb.h"
#include "tqebxptr.h"
#include "tqobject.h"

namespace tqtest {

class FakeInterceptorRequest : public TQObjectImpl<TQQI_STANDARD, ITQEBInterceptorRequest> {
 public:
  FakeInterceptorRequest() = default;
  ~FakeInterceptorRequest() override;

  // Settings.  References are taken on the objects given.
  void SetRequestId(TQULONG id) { request_id_ = id; }
  void SetClosureId(TQULONG first, TQULONG second) {
    closure_first_ = first;
    closure_second_ = second;
  }
  // GetClosureId gives this status (and nothing) when it is not 0.
  void SetClosureIdStatus(TQSTATUS status) { closure_status_ = status; }
  void SetObjectId(ITQObjectId* id);
  void SetTarget(ITQObject* target);
  void SetMethod(std::string method) { method_ = std::move(method); }
  // Stores a context in marshalled form (replacing what the id held).
  void SetServiceCtxBytes(TQULONG id, std::string bytes);

  // Read-back.
  TQULONG Flags() const { return flags_; }
  TQULONG ExceptionMode() const { return exception_mode_; }
  TQULONG SystemExceptionId() const { return system_exception_; }
  // Whether the id holds a context (object or bytes).
  bool HasServiceCtx(TQULONG id);
  // The context's marshalled bytes: the stored bytes, or the object's
  // ITQSerializable::Serialize on a packed output stream.  False when the id
  // holds nothing or the object does not serialize.
  bool ServiceCtxBytes(TQULONG id, std::string* out);
  // The stored object with a reference (null for none or still marshalled).
  ITQObject* ServiceCtxObject(TQULONG id);
  // How often the named operation ran ("GetClosureId", "SetServiceCtx", ...).
  int Calls(const std::string& op);

  // ITQEBInterceptorRequest.
  TQSTATUS GetRequestId(TQULONG* out) override;
  TQSTATUS GetClosureId(TQULONG* first, TQULONG* second) override;
  TQSTATUS GetObjectId(ITQObjectId** out) override;
  TQSTATUS GetTarget(ITQObject** out) override;
  TQSTATUS GetMethod(char** out) override;
  TQSTATUS GetFlags(TQULONG* out) override;
  TQSTATUS SetFlags(TQULONG flags) override;
  TQSTATUS GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) override;
  TQSTATUS SetServiceCtx(TQULONG id, ITQObject* ctx) override;
  TQSTATUS GetExceptionMode(TQULONG* out) override;
  TQSTATUS SetExceptionMode(TQULONG mode) override;
  TQSTATUS GetSystemExceptionId(TQULONG* out) override;
  TQSTATUS SetSystemExceptionId(TQULONG id) override;

 private:
  struct Ctx {
    ITQObject* object = nullptr;  // reference held
    std::string bytes;            // when marshalled
    bool marshalled = false;
  };
  void Count(const char* op);

  std::mutex mu_;
  std::map<std::string, int> calls_;
  TQULONG request_id_ = 0;
  TQULONG closure_first_ = 0;
  TQULONG closure_second_ = 0;
  TQSTATUS closure_status_ = TQ_S_OK;
  ITQObjectId* object_id_ = nullptr;
  ITQObject* target_ = nullptr;
  std::string method_;
  TQULONG flags_ = 0;
  TQULONG exception_mode_ = 0;
  TQULONG system_exception_ = 0;
  std::map<TQULONG, Ctx> ctx_;
};

}  // namespace tqtest
