/*
 * Runs the registered interceptors at each step of a bean call and keeps the closures that some of
 * them carry through a request. Each step's entry point fixes a side and ends in Invoke or
 * InvokeFailure, which walk interceptors_ under a shared hold of lock_; Register and Unregister
 * change that list under the exclusive hold. A closure element moves from the free list or the
 * heap into table_ at the creating step, and comes back through FreeClosureEl at the releasing
 * step or on failure. table_mu_ and free_mu_ are taken one after the other, never together.
 */
#include "xptrchain.h"

#include <cstring>
#include <new>
#include <utility>

#include "tqlockguard.h"

namespace {

// Packs the three words in host byte order: first in bytes 0-3, second in 4-7, id in 8-11.
// DropClosuresOf reads the id back at offset 8, so the two must change together.
void MakeKey(unsigned char* key, TQULONG first, TQULONG second, TQULONG id) {
  std::memcpy(key, &first, 4);
  std::memcpy(key + 4, &second, 4);
  std::memcpy(key + 8, &id, 4);
}

char* CopyName(const char* name) {
  size_t n = std::strlen(name) + 1;
  char* copy = new (std::nothrow) char[n];
  if (copy) std::memcpy(copy, name, n);
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------

TQEBClosure::~TQEBClosure() = default;

// The lock spans the whole hand-out, so a SetObject on another thread cannot swap the slot between
// the read and the return.
TQSTATUS TQEBClosure::GetObject(ITQObject** out) {
  TQLockGuard hold(mu_);
  return TQHandOut(out, object_, TQ_E_INVALIDARG);
}

// Null empties the slot. Giving up the last reference can run the object's destructor, which may
// call back into this closure, so mu_ has to be free by then.
TQSTATUS TQEBClosure::SetObject(ITQObject* object) {
  // The slot's reference is swapped in under the lock; the one it held goes
  // outside it.
  TQComPtr<ITQObject> held = TQComPtr<ITQObject>::share(object);
  {
    TQLockGuard hold(mu_);
    std::swap(object_, held);
  }
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

TQEBClosureEl::TQEBClosureEl() : closure_(new (std::nothrow) TQEBClosure) {}

// An interceptor may still hold the closure after its element is gone; emptying the slot lets go
// of the stored object anyway. closure_ is null when its allocation failed.
TQEBClosureEl::~TQEBClosureEl() {
  if (closure_) closure_->SetObject(nullptr);
}

// Hands out a pointer to the element's own array, not a copy, so it is good only while the element
// lives. The length stays 0 until SetKey has succeeded.
TQSTATUS TQEBClosureEl::GetKey(void** key, TQULONG* length) {
  if (key) *key = key_;
  if (length) *length = key_length_;
  return TQ_S_OK;
}

TQSTATUS TQEBClosureEl::SetKey(void* key, TQULONG length) {
  if (length != TQEB_CLOSURE_KEY_SIZE || key == nullptr) return TQ_E_INVALIDARG;
  std::memcpy(key_, key, TQEB_CLOSURE_KEY_SIZE);
  key_length_ = TQEB_CLOSURE_KEY_SIZE;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

TQEBInterceptorEl::~TQEBInterceptorEl() { delete[] name; }

// ---------------------------------------------------------------------------

TQEBInterceptorChain::TQEBInterceptorChain(ITQContext* context)
    : context_(TQComPtr<ITQContext>::share(context)), lock_(new TQRWLock) {
  lock_->Init(context_.get());
}

// The context goes last, after the lock that was set up with it.
TQEBInterceptorChain::~TQEBInterceptorChain() {
  // The list holds plain owning pointers, so each element is deleted by hand; that also drops its
  // references to the interceptor.
  for (TQEBInterceptorEl* el : interceptors_) delete el;
  interceptors_.clear();
  lock_.reset();
  table_.DeleteAll();
  for (TQEBClosureEl* el : free_) delete el;
  free_.clear();
}

TQULONG TQEBInterceptorChain::ClosureCount() {
  TQLockGuard hold(table_mu_);
  return table_.Count();
}

// Reads the atomic mirror of free_.size() without free_mu_, so the answer may be out of date as
// soon as it is returned.
TQULONG TQEBInterceptorChain::FreeClosureCount() { return free_count_.load(); }

TQULONG TQEBInterceptorChain::InterceptorCount() { return interceptor_count_.load(); }

// --- registration ------------------------------------------------------------

TQSTATUS TQEBInterceptorChain::Register(const char* name, TQULONG priority, char colocated, char needsClosure,
                                        ITQObject* interceptor) {
  if (interceptor == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQEBClientInterceptor> client;
  TQComPtr<ITQEBServerInterceptor> server;
  // The query result decides which sides the interceptor serves; a failed query must leave null
  // here, because Invoke and InvokeFailure test these pointers to choose whom to call.
  if (TQAs(interceptor, client) != TQ_S_OK) client.reset();
  if (TQAs(interceptor, server) != TQ_S_OK) server.reset();
  if (!client && !server) return TQ_E_INVALIDARG;
  // A closure lives on one side of a call only.
  if (needsClosure && client && server) return TQ_E_FAIL;
  TQLockGuard hold(*lock_.get(), 1);
  TQSTATUS st = TQ_S_OK;
  // Names are unique in the chain, which lets Unregister stop at its first match.
  for (TQEBInterceptorEl* el : interceptors_) {
    if (std::strcmp(el->name, name) == 0) {
      st = TQ_E_FAIL;
      break;
    }
  }
  TQEBInterceptorEl* el = nullptr;
  if (st == TQ_S_OK) {
    // Ids come from a counter and are not tied to the name: an interceptor registered again under
    // its old name gets a new id and cannot meet closures of its earlier registration. A refused
    // duplicate name uses up no id.
    TQULONG id = next_id_++;
    el = new (std::nothrow) TQEBInterceptorEl;
    char* copy = el ? CopyName(name) : nullptr;
    // Covers both failures: no element, where the delete does nothing, and an element whose name
    // could not be copied.
    if (copy == nullptr) {
      delete el;
      el = nullptr;
      st = TQ_E_OUTOFMEMORY;
    } else {
      el->id = id;
      el->name = copy;
      el->priority = priority;
      el->colocated = colocated;
      el->needs_closure = needsClosure;
      el->object = TQComPtr<ITQObject>::share(interceptor);
      el->client = std::move(client);
      el->server = std::move(server);
      // After every interceptor of lower priority, before those of equal or
      // higher priority.
      size_t at = 0;
      // Scans from the back for the last element of lower priority. With priorities 1, 3, 3, 5 and
      // a new 3, the scan stops at the 1 with i = 1, so the new one goes to index 1, ahead of both
      // older 3s. If none is lower, at stays 0 and it goes first.
      for (size_t i = interceptors_.size(); i > 0; --i) {
        if (interceptors_[i - 1]->priority < priority) {
          at = i;
          break;
        }
      }
      interceptors_.insert(interceptors_.begin() + static_cast<std::ptrdiff_t>(at), el);
      // Published for the test at the top of Invoke and InvokeFailure, which read it without the
      // lock.
      interceptor_count_.store(static_cast<TQULONG>(interceptors_.size()));
    }
  }
  return st;
}

// Takes the interceptor out under the exclusive hold, so no invocation is walking the list
// meanwhile, and destroys its element only after that hold has ended.
TQSTATUS TQEBInterceptorChain::Unregister(const char* name, ITQObject** out) {
  if (out) *out = nullptr;
  if (name == nullptr) return TQ_E_FAIL;
  TQEBInterceptorEl* found = nullptr;
  TQLockGuard hold(*lock_.get(), 1);
  for (auto it = interceptors_.begin(); it != interceptors_.end(); ++it) {
    if (std::strcmp((*it)->name, name) == 0) {
      found = *it;
      interceptors_.erase(it);
      interceptor_count_.store(static_cast<TQULONG>(interceptors_.size()));
      break;
    }
  }
  // Closures of requests still in progress would never reach a step of
  // this interceptor again.
  if (found && found->needs_closure) DropClosuresOf(found->id);
  // Deleting the element may release the last reference to the interceptor and run its destructor,
  // which must not happen while the chain is locked.
  hold.Unlock();
  if (found == nullptr) return TQ_E_FAIL;
  // The registration's own reference moves to the caller; without an out pointer the delete below
  // releases it.
  if (out) *out = found->object.detach();
  delete found;
  return TQ_S_OK;
}

// Works in two passes: matching elements are unlinked under table_mu_ and freed after it is
// released, because freeing lets go of stored objects and may take free_mu_.
void TQEBInterceptorChain::DropClosuresOf(TQULONG id) {
  std::vector<TQEBClosureEl*> dropped;
  {
    TQLockGuard hold(table_mu_);
    TQHash2El* el = table_.First();
    while (el != nullptr) {
      // Fetched before el can be removed, since a removed element no longer leads to the rest of
      // the table.
      TQHash2El* next = table_.Next(el);
      void* key = nullptr;
      TQULONG length = 0;
      el->GetKey(&key, &length);
      TQULONG owner = 0;
      if (length == TQEB_CLOSURE_KEY_SIZE) std::memcpy(&owner, static_cast<unsigned char*>(key) + 8, 4);
      if (length == TQEB_CLOSURE_KEY_SIZE && owner == id) {
        table_.RemoveEl(el);
        dropped.push_back(static_cast<TQEBClosureEl*>(el));
      }
      el = next;
    }
  }
  for (TQEBClosureEl* el : dropped) FreeClosureEl(el);
}

// --- closure elements ----------------------------------------------------------

TQSTATUS TQEBInterceptorChain::AllocClosureEl(TQEBClosureEl** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // The unlocked count only saves taking the lock when the list looks empty; another thread may
  // take the last spare in between, so the list itself is tested again under free_mu_.
  if (free_count_.load() > 0) {
    TQLockGuard hold(free_mu_);
    if (!free_.empty()) {
      *out = free_.back();
      free_.pop_back();
      free_count_.store(static_cast<TQULONG>(free_.size()));
      return TQ_S_OK;
    }
  }
  TQEBClosureEl* el = new (std::nothrow) TQEBClosureEl;
  // An element without its closure is useless, so it counts as out of memory. Elements handed out
  // here therefore have a closure, which FreeClosureEl relies on.
  if (el == nullptr || el->closure() == nullptr) {
    delete el;
    return TQ_E_OUTOFMEMORY;
  }
  *out = el;
  return TQ_S_OK;
}

// Empties the slot first, so that a spare element keeps no object of a finished request alive. The
// element then joins the free list while that holds fewer than 20; with 20 spares already there it
// is deleted and counted in destroyed_. Null is accepted, so the result of TakeClosure can be
// passed straight in.
void TQEBInterceptorChain::FreeClosureEl(TQEBClosureEl* el) {
  if (el == nullptr) return;
  el->closure()->SetObject(nullptr);
  if (free_count_.load() < TQEB_CLOSURE_FREE_MAX) {
    TQLockGuard hold(free_mu_);
    if (free_.size() < TQEB_CLOSURE_FREE_MAX) {
      free_.push_back(el);
      free_count_.store(static_cast<TQULONG>(free_.size()));
      return;
    }
  }
  delete el;
  ++destroyed_;
}

// Finding and unlinking are one step under the lock, so of two threads releasing the same key only
// one gets the element and the other gets null.
TQEBClosureEl* TQEBInterceptorChain::TakeClosure(const unsigned char* key) {
  TQLockGuard hold(table_mu_);
  return static_cast<TQEBClosureEl*>(table_.Remove(key, TQEB_CLOSURE_KEY_SIZE));
}

TQSTATUS TQEBInterceptorChain::CreateClosure(TQULONG first, TQULONG second, TQULONG id, ITQEBClosure** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQEBClosureEl* el = nullptr;
  TQSTATUS st = AllocClosureEl(&el);
  if (st != TQ_S_OK) return st;
  unsigned char key[TQEB_CLOSURE_KEY_SIZE];
  MakeKey(key, first, second, id);
  // The key must be in place before Insert, because the table files and finds the element by it.
  st = el->SetKey(key, TQEB_CLOSURE_KEY_SIZE);
  if (st == TQ_S_OK) {
    TQLockGuard hold(table_mu_);
    st = table_.Insert(el);
  }
  // Reached when either SetKey or Insert failed: the element is not in the table, so it is still
  // ours to give back.
  if (st != TQ_S_OK) {
    FreeClosureEl(el);
    return st;
  }
  *out = TQComPtr<ITQEBClosure>::share(el->closure()).detach();
  return TQ_S_OK;
}

// A missing closure is not an error: the status is TQ_S_OK and *out is null. The caller's
// reference is taken under table_mu_, before another thread could remove and free the element.
TQSTATUS TQEBInterceptorChain::LookupClosure(TQULONG first, TQULONG second, TQULONG id, ITQEBClosure** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  unsigned char key[TQEB_CLOSURE_KEY_SIZE];
  MakeKey(key, first, second, id);
  TQLockGuard hold(table_mu_);
  auto* el = static_cast<TQEBClosureEl*>(table_.Lookup(key, TQEB_CLOSURE_KEY_SIZE));
  if (el) *out = TQComPtr<ITQEBClosure>::share(el->closure()).detach();
  return TQ_S_OK;
}

// Succeeds for an unknown key too, so a failure path may call it without knowing whether the
// closure was ever created.
TQSTATUS TQEBInterceptorChain::DestroyClosure(TQULONG first, TQULONG second, TQULONG id) {
  unsigned char key[TQEB_CLOSURE_KEY_SIZE];
  MakeKey(key, first, second, id);
  FreeClosureEl(TakeClosure(key));
  return TQ_S_OK;
}

// --- invocation ----------------------------------------------------------------

TQSTATUS TQEBInterceptorChain::Invoke(TQXptrStep step, bool client, ITQEBInterceptorRequest* request,
                                      char colocated) {
  // With nobody registered a call costs one atomic read; the request is not looked at, not even
  // for null.
  if (interceptor_count_.load() == 0) return TQ_S_OK;
  if (request == nullptr) return TQ_E_INVALIDARG;
  TQULONG first = 0, second = 0;
  TQSTATUS st = request->GetClosureId(&first, &second);
  if (st != TQ_S_OK) return st;
  // The side decides which step opens and which closes a closure: SendRequestPreMarshal and
  // ReceiveReply for the client, ReceiveRequest and SendReplyPreMarshal for the server.
  const bool creating = step == (client ? TQXptrStep::SendRequestPreMarshal : TQXptrStep::ReceiveRequest);
  const bool releasing = step == (client ? TQXptrStep::ReceiveReply : TQXptrStep::SendReplyPreMarshal);

  TQSTATUS result = TQ_S_OK;
  TQLockGuard hold(*lock_.get(), 0);
  for (TQEBInterceptorEl* el : interceptors_) {
    if (client ? !el->client : !el->server) continue;
    if (colocated && !el->colocated) continue;
    // Say A and C have no closure, B has one, and A fails: B is still called, C is skipped, and
    // A's status is returned even if B fails as well.
    if (!el->needs_closure && result != TQ_S_OK) continue;

    unsigned char key[TQEB_CLOSURE_KEY_SIZE];
    TQComPtr<ITQEBClosure> closure;  // a reference of our own while the interceptor runs
    st = TQ_S_OK;
    if (el->needs_closure) {
      MakeKey(key, first, second, el->id);
      if (creating) {
        // If this fails the interceptor is not called for the step, and the status counts as its
        // own answer.
        st = CreateClosure(first, second, el->id, closure.put());
      } else {
        // The status is ignored on purpose: when no closure is found the interceptor is still
        // called, with a null one.
        LookupClosure(first, second, el->id, closure.put());
      }
    }
    if (st == TQ_S_OK) {
      switch (step) {
        case TQXptrStep::SendRequestPreMarshal:
          st = el->client->SendRequestPreMarshal(request, colocated, closure.get());
          break;
        case TQXptrStep::SendRequestPostMarshal:
          st = el->client->SendRequestPostMarshal(request, colocated, closure.get());
          break;
        case TQXptrStep::ReceiveReply: st = el->client->ReceiveReply(request, colocated, closure.get()); break;
        case TQXptrStep::ReceiveRequest: st = el->server->ReceiveRequest(request, colocated, closure.get()); break;
        case TQXptrStep::SendReplyPreMarshal:
          st = el->server->SendReplyPreMarshal(request, colocated, closure.get());
          break;
        case TQXptrStep::SendReplyPostMarshal:
          st = el->server->SendReplyPostMarshal(request, colocated, closure.get());
          break;
      }
    }
    closure.reset();
    // Done whatever the interceptor answered, otherwise a failing one would leave its element in
    // the table.
    if (el->needs_closure && releasing) FreeClosureEl(TakeClosure(key));
    if (st != TQ_S_OK && result == TQ_S_OK) result = st;
  }
  return result;
}

// Unlike Invoke it has no step and never skips an interceptor because an earlier one failed; only
// the first failing status is kept for the caller.
TQSTATUS TQEBInterceptorChain::InvokeFailure(bool client, ITQEBInterceptorRequest* request, char colocated) {
  if (interceptor_count_.load() == 0) return TQ_S_OK;
  if (request == nullptr) return TQ_E_INVALIDARG;
  TQULONG first = 0, second = 0;
  TQSTATUS st = request->GetClosureId(&first, &second);
  if (st != TQ_S_OK) return st;

  // Every interceptor of the side hears of the failure, whatever the others
  // answer, and every closure of the request on this side is released.
  TQSTATUS result = TQ_S_OK;
  TQLockGuard hold(*lock_.get(), 0);
  for (TQEBInterceptorEl* el : interceptors_) {
    if (client ? !el->client : !el->server) continue;
    if (colocated && !el->colocated) continue;
    TQComPtr<ITQEBClosure> closure;
    if (el->needs_closure) LookupClosure(first, second, el->id, closure.put());
    st = client ? el->client->RequestFailure(request, colocated, closure.get())
                : el->server->ReplyFailure(request, colocated, closure.get());
    closure.reset();
    if (el->needs_closure) DestroyClosure(first, second, el->id);
    if (st != TQ_S_OK && result == TQ_S_OK) result = st;
  }
  return result;
}

// The step must belong to the side named here: Invoke checks only that side's pointer for null,
// while its switch picks client or server from the step alone.
TQSTATUS TQEBInterceptorChain::InvokeClient(TQXptrStep step, ITQEBInterceptorRequest* request, char colocated) {
  return Invoke(step, true, request, colocated);
}

TQSTATUS TQEBInterceptorChain::InvokeServer(TQXptrStep step, ITQEBInterceptorRequest* request, char colocated) {
  return Invoke(step, false, request, colocated);
}

TQSTATUS TQEBInterceptorChain::SendRequestPreMarshal(ITQEBInterceptorRequest* request, char colocated) {
  return InvokeClient(TQXptrStep::SendRequestPreMarshal, request, colocated);
}

TQSTATUS TQEBInterceptorChain::SendRequestPostMarshal(ITQEBInterceptorRequest* request, char colocated) {
  return InvokeClient(TQXptrStep::SendRequestPostMarshal, request, colocated);
}

TQSTATUS TQEBInterceptorChain::ReceiveReply(ITQEBInterceptorRequest* request, char colocated) {
  return InvokeClient(TQXptrStep::ReceiveReply, request, colocated);
}

TQSTATUS TQEBInterceptorChain::RequestFailure(ITQEBInterceptorRequest* request, char colocated) {
  return InvokeFailure(true, request, colocated);
}

TQSTATUS TQEBInterceptorChain::SendReplyPreMarshal(ITQEBInterceptorRequest* request, char colocated) {
  return InvokeServer(TQXptrStep::SendReplyPreMarshal, request, colocated);
}

// Comes after the releasing step of the serving side, so once SendReplyPreMarshal has run, an
// interceptor with a closure is passed null here.
TQSTATUS TQEBInterceptorChain::SendReplyPostMarshal(ITQEBInterceptorRequest* request, char colocated) {
  return InvokeServer(TQXptrStep::SendReplyPostMarshal, request, colocated);
}

TQSTATUS TQEBInterceptorChain::ReceiveRequest(ITQEBInterceptorRequest* request, char colocated) {
  return InvokeServer(TQXptrStep::ReceiveRequest, request, colocated);
}

TQSTATUS TQEBInterceptorChain::ReplyFailure(ITQEBInterceptorRequest* request, char colocated) {
  return InvokeFailure(false, request, colocated);
}

// ---------------------------------------------------------------------------

TQEBInterceptorMgr::TQEBInterceptorMgr(TQEBInterceptorChain* chain)
    : chain_(TQComPtr<TQEBInterceptorChain>::share(chain)) {}

TQEBInterceptorMgr::~TQEBInterceptorMgr() = default;

TQSTATUS TQEBInterceptorMgr::Register(const char* name, TQULONG priority, char colocated, char needsClosure,
                                      ITQObject* interceptor) {
  if (!chain_) return TQ_E_FAIL;
  return chain_->Register(name, priority, colocated, needsClosure, interceptor);
}

TQSTATUS TQEBInterceptorMgr::Unregister(const char* name, ITQObject** out) {
  if (!chain_) return TQ_E_FAIL;
  return chain_->Unregister(name, out);
}

// The new closure belongs to the caller alone: it has no key and never enters the chain's table,
// so no step of a request releases it.
TQSTATUS TQEBClosureFactory::CreateClosure(ITQEBClosure** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = new (std::nothrow) TQEBClosure;
  return *out ? TQ_S_OK : TQ_E_OUTOFMEMORY;
}
