/*
 * Plays a request in memory: plain fields for ids, flags, method and exception state, plus a table
 * of service contexts keyed by id. A context is held either as marshalled bytes or as a live
 * object; reading it with a factory turns bytes into an object once, and later reads share that
 * object. Interface methods count their calls by name, while the helpers for tests leave the
 * counts alone. One mutex covers the counts and the context table, and foreign code such as
 * factories and serializers runs outside it.
 */
#include "ebrequest.h"

#include <utility>

#include "tqbuffer.h"
#include "tqstream.h"

namespace tqtest {

// The raw pointers each own a reference, given back here. Contexts still in byte form have a null
// object.
FakeInterceptorRequest::~FakeInterceptorRequest() {
  for (auto& [id, c] : ctx_) tq_release(c.object);
  tq_release(object_id_);
  tq_release(target_);
}

// Takes mu_ itself, and std::mutex is not recursive, so callers count before they lock. Counting
// comes ahead of the argument checks, so rejected calls are included.
void FakeInterceptorRequest::Count(const char* op) {
  std::lock_guard<std::mutex> hold(mu_);
  ++calls_[op];
}

int FakeInterceptorRequest::Calls(const std::string& op) {
  std::lock_guard<std::mutex> hold(mu_);
  // Looks up with find so that asking about an operation does not add an entry for it.
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void FakeInterceptorRequest::SetObjectId(ITQObjectId* id) {
  // The field owns one reference; the old one goes with `old`.
  TQComPtr<ITQObjectId> old(std::exchange(object_id_, TQComPtr<ITQObjectId>::share(id).detach()));
}

// The new reference is taken before the old one is dropped, so setting the target already held
// does not destroy it midway.
void FakeInterceptorRequest::SetTarget(ITQObject* target) {
  TQComPtr<ITQObject> old(std::exchange(target_, TQComPtr<ITQObject>::share(target).detach()));
}

// Puts the context into byte form and drops any live object, so an entry never has both. The flag,
// not the length, marks the form: an empty string still counts as a present context.
void FakeInterceptorRequest::SetServiceCtxBytes(TQULONG id, std::string bytes) {
  // Releasing may run the object's destructor, which would deadlock if it called back into this
  // request under the lock.
  TQComPtr<ITQObject> old;  // released outside the lock
  {
    std::lock_guard<std::mutex> hold(mu_);
    Ctx& c = ctx_[id];
    old.reset(std::exchange(c.object, nullptr));
    c.bytes = std::move(bytes);
    c.marshalled = true;
  }
}

bool FakeInterceptorRequest::HasServiceCtx(TQULONG id) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = ctx_.find(id);
  return it != ctx_.end() && (it->second.marshalled || it->second.object != nullptr);
}

// Hands the caller a reference to release. Null also comes back for a context still in byte form,
// as nothing is unmarshalled here.
ITQObject* FakeInterceptorRequest::ServiceCtxObject(TQULONG id) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = ctx_.find(id);
  if (it == ctx_.end() || it->second.object == nullptr) return nullptr;
  it->second.object->AddRef();
  return it->second.object;
}

// Gives stored bytes as they are, or serializes the live object afresh. `out` may be null to learn
// only whether bytes can be had.
bool FakeInterceptorRequest::ServiceCtxBytes(TQULONG id, std::string* out) {
  ITQObject* object = nullptr;
  {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = ctx_.find(id);
    if (it == ctx_.end()) return false;
    if (it->second.marshalled) {
      if (out) *out = it->second.bytes;
      return true;
    }
    object = it->second.object;
    if (object == nullptr) return false;
    // Keeps the object alive once the lock is gone, when another thread may replace the context.
    object->AddRef();
  }
  TQComPtr<ITQObject> hold_object(object);
  TQComPtr<ITQSerializable> ser;
  if (TQAs(object, ser) != TQ_S_OK) return false;
  TQComPtr<ITQOutputStream> os;
  if (TQCreateOutputStream(TQSTREAM_PACKED, os.put()) != TQ_S_OK) return false;
  if (ser->Serialize(os.get()) != TQ_S_OK) return false;
  TQULONG written = 0;
  // An object that writes nothing counts as success with an empty string, without asking the
  // stream for a buffer.
  if (os->GetPosition(&written) == TQ_S_OK && written == 0) {
    if (out) out->clear();
    return true;
  }
  TQComPtr<ITQBuffer> buf;
  if (os->ToBuffer(buf.put()) != TQ_S_OK || !buf) return false;
  if (out) out->assign(reinterpret_cast<const char*>(buf->GetAddress()), buf->GetSize());
  return true;
}

TQSTATUS FakeInterceptorRequest::GetRequestId(TQULONG* out) {
  Count("GetRequestId");
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = request_id_;
  return TQ_S_OK;
}

TQSTATUS FakeInterceptorRequest::GetClosureId(TQULONG* first, TQULONG* second) {
  Count("GetClosureId");
  if (first == nullptr || second == nullptr) return TQ_E_INVALIDARG;
  // A set failure status is returned with both outputs left unwritten.
  if (closure_status_ != TQ_S_OK) return closure_status_;
  *first = closure_first_;
  *second = closure_second_;
  return TQ_S_OK;
}

// With no id set this succeeds and gives null, so callers check the pointer as well as the status.
TQSTATUS FakeInterceptorRequest::GetObjectId(ITQObjectId** out) {
  Count("GetObjectId");
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = object_id_;
  if (object_id_) object_id_->AddRef();
  return TQ_S_OK;
}

TQSTATUS FakeInterceptorRequest::GetTarget(ITQObject** out) {
  Count("GetTarget");
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = target_;
  if (target_) target_->AddRef();
  return TQ_S_OK;
}

// Lends the request's own storage rather than a copy: the caller must not free it or use it after
// the request is gone.
TQSTATUS FakeInterceptorRequest::GetMethod(char** out) {
  Count("GetMethod");
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = method_.data();
  return TQ_S_OK;
}

TQSTATUS FakeInterceptorRequest::GetFlags(TQULONG* out) {
  Count("GetFlags");
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = flags_;
  return TQ_S_OK;
}

TQSTATUS FakeInterceptorRequest::SetFlags(TQULONG flags) {
  Count("SetFlags");
  flags_ = flags;
  return TQ_S_OK;
}

TQSTATUS FakeInterceptorRequest::GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) {
  Count("GetServiceCtx");
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  std::string bytes;
  {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = ctx_.find(id);
    // An unknown id is a success with a null object, not an error.
    if (it == ctx_.end()) return TQ_S_OK;
    if (!it->second.marshalled || factory == nullptr) {
      // Without a factory a marshalled context gives nothing: the fake keeps
      // no raw buffer object.
      *out = it->second.object;
      if (*out) (*out)->AddRef();
      return TQ_S_OK;
    }
    // Copied so that the factory and Unserialize can run without the lock. If either fails, the
    // entry keeps its bytes and a later call can try again.
    bytes = it->second.bytes;
  }
  TQComPtr<ITQObject> object;
  TQSTATUS st = factory->CreateInstance(nullptr, IID_ITQObject, object.put_void());
  if (st != TQ_S_OK) return st;
  if (!object) return TQ_E_FAIL;
  TQComPtr<ITQSerializable> ser;
  st = TQAs(object.get(), ser);
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQInputStream> is;
  st = TQCreateInputStream(TQSTREAM_PACKED, reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<TQULONG>(bytes.size()), is.put());
  if (st != TQ_S_OK) return st;
  st = ser->Unserialize(is.get());
  if (st != TQ_S_OK) return st;
  {
    std::lock_guard<std::mutex> hold(mu_);
    Ctx& c = ctx_[id];
    // The lock was dropped meanwhile, so another call may have converted the entry first. Its
    // object then stays in the table and this caller gets the separate one decoded here.
    if (c.marshalled) {
      tq_release(c.object);
      c.object = object.get();
      // Two references are needed: this one for the table, and the one detached below for the
      // caller.
      c.object->AddRef();
      c.marshalled = false;
      c.bytes.clear();
    }
  }
  *out = object.detach();
  return TQ_S_OK;
}

// A null `ctx` removes the context, in whichever form it is held.
TQSTATUS FakeInterceptorRequest::SetServiceCtx(TQULONG id, ITQObject* ctx) {
  Count("SetServiceCtx");
  // The table's entries are plain pointers, each with a reference; the one
  // replaced is released when `old` goes, outside the lock.
  TQComPtr<ITQObject> added = TQComPtr<ITQObject>::share(ctx);
  TQComPtr<ITQObject> old;
  {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = ctx_.find(id);
    if (it == ctx_.end()) {
      // Null for an unknown id adds no entry.
      if (ctx) ctx_[id].object = added.detach();
    } else if (ctx == nullptr) {
      old.reset(it->second.object);
      ctx_.erase(it);
    } else {
      old.reset(std::exchange(it->second.object, added.detach()));
      // The live object takes over, so stale bytes must not be decoded by the next read.
      it->second.marshalled = false;
      it->second.bytes.clear();
    }
  }
  return TQ_S_OK;
}

TQSTATUS FakeInterceptorRequest::GetExceptionMode(TQULONG* out) {
  Count("GetExceptionMode");
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = exception_mode_;
  return TQ_S_OK;
}

TQSTATUS FakeInterceptorRequest::SetExceptionMode(TQULONG mode) {
  Count("SetExceptionMode");
  exception_mode_ = mode;
  return TQ_S_OK;
}

TQSTATUS FakeInterceptorRequest::GetSystemExceptionId(TQULONG* out) {
  Count("GetSystemExceptionId");
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = system_exception_;
  return TQ_S_OK;
}

// Stores the id alone; the exception mode does not follow it and has to be set separately.
TQSTATUS FakeInterceptorRequest::SetSystemExceptionId(TQULONG id) {
  Count("SetSystemExceptionId");
  system_exception_ = id;
  return TQ_S_OK;
}

}  // namespace tqtest
