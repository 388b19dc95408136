// The container's interceptor chain: services register interceptor objects
// by name and priority; the transport calls the chain's entry points at each
// step of a bean call and the chain calls the interceptors of that side in
// ascending priority (among equal priorities the last registered first).
//
// An interceptor that registers with a closure gets a per-request object slot
// that lives from the creating step (0 on the calling side, 2 on the serving
// side) to the releasing step (5, respectively 3) of its request, keyed by the
// request's two closure words and the interceptor's id.  A request that ends
// without its releasing step must go through RequestFailure or ReplyFailure:
// these call the interceptors' failure operations and release the closures of
// that request on that side, so the closure table only holds requests in
// progress.  The transport calls them whenever step 0 (or 2) ran and step 5
// (or 3) will not.
//
// An entry point returns the first failure of its step.  After a failure the
// interceptors without a closure that follow are not called; those with a
// closure still are, so that their closure keeps its life cycle, but their
// results never replace the first failure.
#pragma once

#include <vector>

#include "tqcontext.h"
#include "tqebxptr.h"
#include "platform/commonrt/tqhash2.h"
#include "tqmutex.h"

constexpr TQULONG TQEB_CLOSURE_KEY_SIZE = 12;
constexpr TQULONG TQEB_CLOSURE_FREE_MAX = 20;
constexpr TQULONG TQEB_CLOSURE_BUCKETS = 41;

// One object slot handed to an interceptor.
class TQ_EXPORT TQEBClosure : public TQObjectImpl<TQQI_STANDARD, ITQEBClosure> {
 public:
  TQEBClosure() = default;
  ~TQEBClosure() override;
  TQSTATUS GetObject(ITQObject** out) override;
  TQSTATUS SetObject(ITQObject* object) override;

 private:
  tqmutex mu_;
  TQComPtr<ITQObject> object_ TQ_GUARDED_BY(mu_);
};

// One closure of a request in progress (or a spare one on the free list).
class TQ_EXPORT TQEBClosureEl : public TQHash2El {
 public:
  // Null closure() when memory ran out.
  TQEBClosureEl();
  ~TQEBClosureEl() override;

  // Only 12-byte keys are accepted (else 0x80240002).
  TQSTATUS GetKey(void** key, TQULONG* length) override;
  TQSTATUS SetKey(void* key, TQULONG length) override;

  TQEBClosure* closure() const { return closure_.get(); }

 private:
  TQComPtr<TQEBClosure> closure_;
  unsigned char key_[TQEB_CLOSURE_KEY_SIZE] = {};
  TQULONG key_length_ = 0;
};

// One registered interceptor.
struct TQ_EXPORT TQEBInterceptorEl {
  TQEBInterceptorEl() = default;
  ~TQEBInterceptorEl();
  TQEBInterceptorEl(const TQEBInterceptorEl&) = delete;
  TQEBInterceptorEl& operator=(const TQEBInterceptorEl&) = delete;

  TQULONG id = 0;
  char* name = nullptr;  // owned copy
  TQULONG priority = 0;
  char colocated = 0;  // also called for co-located calls
  char needs_closure = 0;
  TQComPtr<ITQObject> object;
  TQComPtr<ITQEBClientInterceptor> client;
  TQComPtr<ITQEBServerInterceptor> server;
};

class TQ_EXPORT TQEBInterceptorChain : public TQObjectImpl<TQQI_STANDARD, ITQEBInterceptorCB> {
 public:
  explicit TQEBInterceptorChain(ITQContext* context);
  ~TQEBInterceptorChain() override;

  TQSTATUS SendRequestPreMarshal(ITQEBInterceptorRequest* request, char colocated) override;
  TQSTATUS SendRequestPostMarshal(ITQEBInterceptorRequest* request, char colocated) override;
  TQSTATUS ReceiveReply(ITQEBInterceptorRequest* request, char colocated) override;
  TQSTATUS RequestFailure(ITQEBInterceptorRequest* request, char colocated) override;
  TQSTATUS SendReplyPreMarshal(ITQEBInterceptorRequest* request, char colocated) override;
  TQSTATUS SendReplyPostMarshal(ITQEBInterceptorRequest* request, char colocated) override;
  TQSTATUS ReceiveRequest(ITQEBInterceptorRequest* request, char colocated) override;
  TQSTATUS ReplyFailure(ITQEBInterceptorRequest* request, char colocated) override;

  TQSTATUS Register(const char* name, TQULONG priority, char colocated, char needsClosure, ITQObject* interceptor);
  TQSTATUS Unregister(const char* name, ITQObject** out);

  // Closures by their three key words.
  TQSTATUS CreateClosure(TQULONG first, TQULONG second, TQULONG id, ITQEBClosure** out);
  TQSTATUS LookupClosure(TQULONG first, TQULONG second, TQULONG id, ITQEBClosure** out);
  TQSTATUS DestroyClosure(TQULONG first, TQULONG second, TQULONG id);
  TQSTATUS AllocClosureEl(TQEBClosureEl** out);
  void FreeClosureEl(TQEBClosureEl* el);

  // For tests and administration.
  TQULONG ClosureCount();
  TQULONG FreeClosureCount();
  TQULONG ClosuresDestroyed() const { return destroyed_.load(); }
  TQULONG InterceptorCount();

 private:
  enum class Failure { kNone, kClient, kServer };
  TQSTATUS InvokeClient(TQXptrStep step, ITQEBInterceptorRequest* request, char colocated);
  TQSTATUS InvokeServer(TQXptrStep step, ITQEBInterceptorRequest* request, char colocated);
  TQSTATUS Invoke(TQXptrStep step, bool client, ITQEBInterceptorRequest* request, char colocated);
  TQSTATUS InvokeFailure(bool client, ITQEBInterceptorRequest* request, char colocated);
  // Takes the element with this key out of the table (null when none).
  TQEBClosureEl* TakeClosure(const unsigned char* key);
  // Drops every closure of an interceptor id (write lock held).
  void DropClosuresOf(TQULONG id) TQ_REQUIRES(*lock_.get());

  TQComPtr<ITQContext> context_;
  TQULONG next_id_ TQ_GUARDED_BY(*lock_.get()) = 0;
  std::vector<TQEBInterceptorEl*> interceptors_ TQ_GUARDED_BY(*lock_.get());  // ascending priority
  std::vector<TQEBClosureEl*> free_ TQ_GUARDED_BY(free_mu_);                  // spare elements, last in first out
  TQComPtr<TQRWLock> lock_;
  TQHash2Table table_ TQ_GUARDED_BY(table_mu_){TQEB_CLOSURE_BUCKETS};
  tqmutex table_mu_;
  tqmutex free_mu_;
  std::atomic<TQULONG> free_count_{0};
  std::atomic<TQULONG> interceptor_count_{0};
  std::atomic<TQULONG> destroyed_{0};
};

// "IID_ITQEBInterceptorMgr": registration forwarded to the chain.
class TQ_EXPORT TQEBInterceptorMgr : public TQObjectImpl<TQQI_STANDARD, ITQEBInterceptorMgr> {
 public:
  explicit TQEBInterceptorMgr(TQEBInterceptorChain* chain);
  ~TQEBInterceptorMgr() override;
  TQSTATUS Register(const char* name, TQULONG priority, char colocated, char needsClosure,
                    ITQObject* interceptor) override;
  TQSTATUS Unregister(const char* name, ITQObject** out) override;

 private:
  TQComPtr<TQEBInterceptorChain> chain_;
};

// "IID_ITQEBClosureFactory": free-standing closures.
class TQ_EXPORT TQEBClosureFactory : public TQObjectImpl<TQQI_STANDARD, ITQEBClosureFactory> {
 public:
  TQSTATUS CreateClosure(ITQEBClosure** out) override;
};
