// The stub manager ("IID_ITQFPStubMgr"): the calling side of bean calls.
//
// It makes and converts object references, and sends a call: it decides
// whether the target is served in this process, runs interceptor step 0,
// decides pass by value (the method's control descriptor) and XA routing
// (the XA manager), sends the call by one of four roads and runs step 5 on
// the reply:
//
//   co-located with XA routing   the XA manager's SendInternalReq
//   co-located and by value      SendSerializedReq (request and reply copied
//                                through buffers)
//   co-located                   the skeleton manager's ReceiveReq
//   elsewhere                    SendRemoteReq ("EnterpriseBeanMsg" of a
//                                value list, as a new request to the owning
//                                engine)
//
// A send that fails or gives no reply becomes a reply in exception mode 2
// (id 8 for 0x8024001d, 9 for 0x8024001e, else 0).  When step 0 ran and
// step 5 will not (step 0 failed, the call could not be decided, memory ran
// out), the chain hears RequestFailure so that its per-call state ends.
//
// Calls to the boot bean's "getHome..." methods always take the remote road
// and may be redirected by the home GUID: a plain name, or
// "engine=<n>:<name>" for the engine whose address is stored under ENG\<n>
// of the current store key.
#pragma once

#include <atomic>

#include "fpmodule.h"
#include "fpmsg.h"
#include "tqeb.h"
#include "tqebxptr.h"

class TQ_EXPORT TQFPStubMgr : public TQObjectImpl<TQQI_STANDARD, ITQFPStubMgr> {
 public:
  // Holds the four objects; fetches the meta-data manager ("IID_ITQEBMetaMgr")
  // from the module's context when it is there.
  TQFPStubMgr(TQFPModule* module, ITQFPSkelMgr* skel, ITQFPXAMgr* xa, ITQEBInterceptorCB* interceptors);
  ~TQFPStubMgr() override;

  TQSTATUS UnmarshalRef(ITQInputStream* stream, ITQFPObjectRef** out) override;
  // A text buffer too small for the reference's text gives 0x80240002.
  TQSTATUS RefToString(ITQFPObjectRef* ref, char* buffer, TQULONG size) override;
  TQSTATUS StringToRef(const char* text, ITQFPObjectRef** out) override;
  // A reference to an object served here (host and port 0 for a stateless
  // bean, else this engine's).
  TQSTATUS CreateRef(ITQEBObjectId* id, ITQFPObjectRef** out) override;
  TQSTATUS SendReq(ITQFPRequest* request, ITQFPReply** out) override;
  TQSTATUS SendSerializedReq(ITQFPRequest* request, ITQFPReply** out) override;
  TQSTATUS SendRemoteReq(ITQFPRequest* request, ITQFPReply** out) override;
  // A text of 64 bytes or more is refused with 0x8024000d.
  TQSTATUS SetHomeGuid(const char* guidText) override;
  TQSTATUS ClearHomeGuid(const char* guidText) override;

  // Where boot-bean home lookups go: the home GUID's name (written into
  // `name`, nameSize bytes) and engine address.  Too small a buffer gives
  // 0x80240018.
  TQSTATUS RelocateHome(char* name, TQULONG* host, TQULONG* port, TQULONG nameSize);
  TQSTATUS IsColocated(ITQFPRequest* request, char* out);
  TQSTATUS UsePassByValue(ITQFPRequest* request, char* out);

 private:
  // The kept store manager, fetched the first time (borrowed; null when the
  // context has none).
  ITQEBStoreMgr* StoreMgr();
  // Tells the chain that a call whose step 0 ran will not reach step 5.
  void RequestFailure(ITQFPRequest* request, ITQFPReply* reply, TQXptrStep step, char colocated);

  TQComPtr<TQFPModule> module_;
  TQComPtr<ITQEBInterceptorCB> interceptors_;
  TQComPtr<ITQFPSkelMgr> skel_;
  TQComPtr<ITQFPXAMgr> xa_;
  TQComPtr<ITQEBMetaMgr> meta_;
  // The store manager the references read here use: fetched from the
  // context the first time a reference is read, kept afterwards.  The
  // atomic slot counts its one reference itself (published without a lock).
  std::atomic<ITQEBStoreMgr*> store_mgr_{nullptr};
  TQFPHomeGuid home_guid_;
};
