// The per-thread principal manager: each thread's stack of acting
// principals, kept in a thread-private slot, with a few spare elements
// shared by all threads.
#include <new>

#include "portrt.h"
#include "principal.h"
#include "tqlockguard.h"

// Gives each thread a last-in, first-out stack of principals: a push makes a principal current,
// and a pop uncovers the one beneath it. Initialize must succeed first, because it reserves the
// thread-private index through which the other calls find the stack. A stack is used by its own
// thread without a lock, while the list of spare elements is shared and guarded by spareLock_.
// NSPR passes the stack to this destructor when its thread ends, which releases principals still
// pushed.
void TQPrincipalDTOR(void* stack) {
  if (stack == nullptr) return;
  auto* list = static_cast<TQList*>(stack);
  list->DeleteAll();  // each element releases its principal
  delete list;
}

TQPrincipalMgr::TQPrincipalMgr(PrincipalModule* module) : module_(TQComPtr<PrincipalModule>::share(module)) {}

TQPrincipalMgr::~TQPrincipalMgr() {
  spare_.DeleteAll();
  module_.reset();
}

TQSTATUS TQPrincipalMgr::Initialize() {
  PRUintn index = 0;
  if (PR_NewThreadPrivateIndex(&index, TQPrincipalDTOR) != PR_SUCCESS) return TQ_E_FAIL;
  index_ = index;
  indexed_ = true;
  return TQ_S_OK;
}

// Readers pass 0 and take null as an empty stack, so a mere lookup allocates nothing; a push
// passes 1.
TQList* TQPrincipalMgr::GetThreadLocal(char create) {
  if (!indexed_) return nullptr;
  auto* list = static_cast<TQList*>(PR_GetThreadPrivate(index_));
  if (list != nullptr || !create) return list;
  list = new (std::nothrow) TQList();
  if (list == nullptr) return nullptr;
  // The slot owns the list once this succeeds. On failure nothing else refers to it, so it is
  // deleted here.
  if (PR_SetThreadPrivate(index_, list) != PR_SUCCESS) {
    delete list;
    return nullptr;
  }
  return list;
}

// Setting pushes and does not replace: the earlier principal comes back after a pop, or after a
// call with null.
TQSTATUS TQPrincipalMgr::SetPrincipal(ITQPrincipal* principal) { return PushThreadPrincipal(principal); }

TQSTATUS TQPrincipalMgr::GetPrincipal(ITQPrincipal** out) { return GetThreadPrincipal(out); }

TQSTATUS TQPrincipalMgr::GetThreadPrincipal(ITQPrincipal** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQList* stack = GetThreadLocal(0);
  if (stack == nullptr || stack->head == nullptr) return TQ_E_FAIL;
  const TQComPtr<ITQPrincipal>& p = static_cast<TQPrincipalEl*>(stack->head)->principal;
  if (!p) return TQ_E_FAIL;
  p.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQPrincipalMgr::PushThreadPrincipal(ITQPrincipal* principal) {
  // Null steps back to the previous principal. The popped reference lands in old and is released
  // on return; an empty stack gives TQ_E_FAIL.
  if (principal == nullptr) {
    TQComPtr<ITQPrincipal> old;
    return PopThreadPrincipal(old.put());
  }
  TQList* stack = GetThreadLocal(1);
  if (stack == nullptr) return TQ_E_OUTOFMEMORY;
  TQPrincipalEl* el = nullptr;
  {
    TQLockGuard hold(spareLock_);
    el = static_cast<TQPrincipalEl*>(spare_.RemoveHead());
  }
  if (el == nullptr) {
    el = new (std::nothrow) TQPrincipalEl();
    if (el == nullptr) return TQ_E_OUTOFMEMORY;
  }
  el->principal = TQComPtr<ITQPrincipal>::share(principal);
  stack->AddHead(el);
  return TQ_S_OK;
}

TQSTATUS TQPrincipalMgr::PopThreadPrincipal(ITQPrincipal** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQList* stack = GetThreadLocal(0);
  if (stack == nullptr || stack->head == nullptr) return TQ_E_FAIL;
  auto* el = static_cast<TQPrincipalEl*>(stack->RemoveHead());
  // Copy out first: FreeElement drops the element's reference and may delete the element.
  el->principal.copy_to(out);
  FreeElement(el);
  return TQ_S_OK;
}

void TQPrincipalMgr::FreeElement(TQPrincipalEl* el) {
  // Released before the lock is taken, so a principal's own clean-up never runs under spareLock_
  // and a spare element holds no principal.
  el->principal.reset();
  {
    TQLockGuard hold(spareLock_);
    if (spare_.count < TQPRINCIPAL_MAX_SPARE) {
      spare_.AddHead(el);
      return;
    }
  }
  delete el;
}

TQULONG TQPrincipalMgr::SpareCount() {
  TQLockGuard hold(spareLock_);
  return spare_.count;
}

TQSTATUS TQPrincipalInit(PrincipalModule* module) {
  if (module == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st = TQ_S_OK;
  TQComPtr<TQPrincipalMgr> mgr(new (std::nothrow) TQPrincipalMgr(module));
  TQComPtr<ITQObject> obj;
  if (!mgr) {
    st = TQ_E_OUTOFMEMORY;
  } else {
    st = mgr->Initialize();
    if (st == TQ_S_OK) st = mgr.As(obj);
    if (st == TQ_S_OK && module->Context() != nullptr)
      st = module->Context()->SetObject("IID_ITQPrincipalMgr", 0, 0, 0, obj.get(), nullptr, nullptr, 0);
  }
  if (st != TQ_S_OK) module->Log(TQPRINC_MSG_NOMGR, "ITQPrincipalMgr");
  return st;
}

TQSTATUS TQPrincipalTerm() { return TQ_E_FAIL; }
