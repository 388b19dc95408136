// Interception of bean calls: the request as interceptors see it, the
// per-request closures, the interceptor faces that services register, the
// chain's entry points used by the transport ("IID_ITQEBInterceptorMgr"
// registers interceptors with the chain).
//
// Operations are listed in slot order after QueryInterface, AddRef, Release.
#pragma once

#include "tqunknown.h"

struct ITQObjectFactory;
struct ITQObjectId;

// The points of a bean call at which interceptors run.  0, 1 and 5 belong to
// the calling side, 2, 3 and 4 to the serving side.
enum class TQXptrStep : TQULONG {
  SendRequestPreMarshal = 0,
  SendRequestPostMarshal = 1,
  ReceiveRequest = 2,
  SendReplyPreMarshal = 3,
  SendReplyPostMarshal = 4,
  ReceiveReply = 5,
};

// Service contexts of a bean call.
constexpr TQULONG TQEB_SERVICECTX_PRINCIPAL = 3;
constexpr TQULONG TQEB_SERVICECTX_NLS = 200;

// The request of one bean call as seen at one step.
struct TQ_EXPORT ITQEBInterceptorRequest : ITQObject {
  TQ_INTERFACE_ID(ITQEBInterceptorRequest, ITQObject)
  virtual TQSTATUS GetRequestId(TQULONG* out) = 0;                     // 4
  virtual TQSTATUS GetClosureId(TQULONG* first, TQULONG* second) = 0;  // 5
  virtual TQSTATUS GetObjectId(ITQObjectId** out) = 0;                 // 6
  virtual TQSTATUS GetTarget(ITQObject** out) = 0;                     // 7
  // Lends the request's method text.
  virtual TQSTATUS GetMethod(char** out) = 0;                                                  // 8
  virtual TQSTATUS GetFlags(TQULONG* out) = 0;                                                 // 9
  virtual TQSTATUS SetFlags(TQULONG flags) = 0;                                                // 10
  virtual TQSTATUS GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) = 0;  // 11
  virtual TQSTATUS SetServiceCtx(TQULONG id, ITQObject* ctx) = 0;                              // 12
  virtual TQSTATUS GetExceptionMode(TQULONG* out) = 0;                                         // 13
  virtual TQSTATUS SetExceptionMode(TQULONG mode) = 0;                                         // 14
  virtual TQSTATUS GetSystemExceptionId(TQULONG* out) = 0;                                     // 15
  virtual TQSTATUS SetSystemExceptionId(TQULONG id) = 0;                                       // 16

 protected:
  ~ITQEBInterceptorRequest() = default;
};

// One object slot kept for an interceptor between the steps of a request.
struct TQ_EXPORT ITQEBClosure : ITQObject {
  TQ_INTERFACE_ID(ITQEBClosure, ITQObject)
  virtual TQSTATUS GetObject(ITQObject** out) = 0;    // 4
  virtual TQSTATUS SetObject(ITQObject* object) = 0;  // 5

 protected:
  ~ITQEBClosure() = default;
};

// The calling-side face of an interceptor.
struct TQ_EXPORT ITQEBClientInterceptor : ITQObject {
  TQ_INTERFACE_ID(ITQEBClientInterceptor, ITQObject)
  virtual TQSTATUS SendRequestPreMarshal(ITQEBInterceptorRequest* request, char colocated,
                                         ITQEBClosure* closure) = 0;  // 4
  virtual TQSTATUS SendRequestPostMarshal(ITQEBInterceptorRequest* request, char colocated,
                                          ITQEBClosure* closure) = 0;  // 5
  virtual TQSTATUS ReceiveReply(ITQEBInterceptorRequest* request, char colocated,
                                ITQEBClosure* closure) = 0;  // 6
  virtual TQSTATUS RequestFailure(ITQEBInterceptorRequest* request, char colocated,
                                  ITQEBClosure* closure) = 0;  // 7

 protected:
  ~ITQEBClientInterceptor() = default;
};

// The serving-side face of an interceptor.
struct TQ_EXPORT ITQEBServerInterceptor : ITQObject {
  TQ_INTERFACE_ID(ITQEBServerInterceptor, ITQObject)
  virtual TQSTATUS SendReplyPreMarshal(ITQEBInterceptorRequest* request, char colocated,
                                       ITQEBClosure* closure) = 0;  // 4
  virtual TQSTATUS SendReplyPostMarshal(ITQEBInterceptorRequest* request, char colocated,
                                        ITQEBClosure* closure) = 0;  // 5
  virtual TQSTATUS ReceiveRequest(ITQEBInterceptorRequest* request, char colocated,
                                  ITQEBClosure* closure) = 0;  // 6
  virtual TQSTATUS ReplyFailure(ITQEBInterceptorRequest* request, char colocated,
                                ITQEBClosure* closure) = 0;  // 7

 protected:
  ~ITQEBServerInterceptor() = default;
};

// The chain's entry points, called by the transport at each step.
struct TQ_EXPORT ITQEBInterceptorCB : ITQObject {
  TQ_INTERFACE_ID(ITQEBInterceptorCB, ITQObject)
  virtual TQSTATUS SendRequestPreMarshal(ITQEBInterceptorRequest* request, char colocated) = 0;   // 4
  virtual TQSTATUS SendRequestPostMarshal(ITQEBInterceptorRequest* request, char colocated) = 0;  // 5
  virtual TQSTATUS ReceiveReply(ITQEBInterceptorRequest* request, char colocated) = 0;            // 6
  virtual TQSTATUS RequestFailure(ITQEBInterceptorRequest* request, char colocated) = 0;          // 7
  virtual TQSTATUS SendReplyPreMarshal(ITQEBInterceptorRequest* request, char colocated) = 0;     // 8
  virtual TQSTATUS SendReplyPostMarshal(ITQEBInterceptorRequest* request, char colocated) = 0;    // 9
  virtual TQSTATUS ReceiveRequest(ITQEBInterceptorRequest* request, char colocated) = 0;          // 10
  virtual TQSTATUS ReplyFailure(ITQEBInterceptorRequest* request, char colocated) = 0;            // 11

 protected:
  ~ITQEBInterceptorCB() = default;
};

// Registration of interceptors with the chain ("IID_ITQEBInterceptorMgr").
// The interceptor answers ITQEBClientInterceptor, ITQEBServerInterceptor or
// both; among equal priorities the one registered last runs first.
struct TQ_EXPORT ITQEBInterceptorMgr : ITQObject {
  TQ_INTERFACE_ID(ITQEBInterceptorMgr, ITQObject)
  virtual TQSTATUS Register(const char* name, TQULONG priority, char colocated, char needsClosure,
                            ITQObject* interceptor) = 0;               // 4
  virtual TQSTATUS Unregister(const char* name, ITQObject** out) = 0;  // 5

 protected:
  ~ITQEBInterceptorMgr() = default;
};

// Free-standing closures ("IID_ITQEBClosureFactory").
struct TQ_EXPORT ITQEBClosureFactory : ITQObject {
  TQ_INTERFACE_ID(ITQEBClosureFactory, ITQObject)
  virtual TQSTATUS CreateClosure(ITQEBClosure** out) = 0;  // 4

 protected:
  ~ITQEBClosureFactory() = default;
};
