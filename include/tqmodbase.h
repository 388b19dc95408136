// The base of every module object.
//
//   class TQConnModule : public TQModuleBase<TQQI_ALT, ITQModuleConn> {
//     TQSTATUS FirstInit(ITQObject* context) override;  // registers, loads
//   };
//
// TQModuleBase counts nested Init and Uninit calls (the first Init sets the
// module up, the last Uninit may take it down), keeps the module library
// loaded while the object lives, and holds what every module keeps: its
// context, its message database, its event log and its administration
// object, which answers IID_ITQAdmin.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "tqadmin.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqlockguard.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqplainmutex.h"

// The nesting count of Init and Uninit.  Calls are serialised; a call made
// from inside a hook on the same thread sees the count as it stands.
class TQInitNesting {
 public:
  // Runs first() when nothing is counted; the call counts unless first()
  // fails, whose status it then returns.
  template <class F>
  TQSTATUS Enter(F&& first) {
    TQLockGuard g(mutex_);
    if (count_.load() == 0) {
      const TQSTATUS st = first();
      if (st != TQ_S_OK) return st;
    }
    count_.fetch_add(1);
    return TQ_S_OK;
  }
  // Takes one call off the count (never below zero) and runs last() when it
  // was the last one counted.
  template <class F>
  void Leave(F&& last) {
    TQLockGuard g(mutex_);
    if (count_.load() == 0) return;
    if (count_.fetch_sub(1) == 1) last();
  }
  TQULONG Count() const { return count_.load(); }

 private:
  TQRecursiveMutex mutex_;
  std::atomic<TQULONG> count_{0};
};

// Makes a T(args...) into *out with the new object's reference: `nullOut`
// for a null out, `noMemory` (*out null) when no object could be made.  An
// ITQObject or IUnknown out gets the object's identity (AsObject), any other
// interface out the object as that interface.  The factory operations of
// module objects.
template <class T, class Out, class... A>
inline TQSTATUS TQNewOut(Out** out, TQSTATUS nullOut, TQSTATUS noMemory, A&&... args) {
  if (out == nullptr) return nullOut;
  *out = nullptr;
  T* made = new (std::nothrow) T(std::forward<A>(args)...);
  if (made == nullptr) return noMemory;
  if constexpr (std::is_same_v<Out, ITQObject> || std::is_same_v<Out, IUnknown>) {
    *out = made->AsObject();
  } else {
    *out = static_cast<Out*>(made);
  }
  return TQ_S_OK;
}

// The message database `name` of the context, or null when it has none.
// The load's count in the NLS module is given back at once: the module
// keeps the database by the reference returned, for as long as it holds
// it.  A module object keeps it with KeepMsgDB; another holder takes it
// into its own slot.
inline TQComPtr<ITQMsgDB> TQTakeMsgDB(ITQContext* ctx, const char* name) {
  TQComPtr<ITQMsgDB> db;
  TQLoadMsgDB(ctx, name, nullptr, db.put());
  TQUnloadMsgDB(ctx, name, nullptr);
  return db;
}

template <TQQIStatus St, class... Is>
class TQModuleBase : public TQObjectImpl<St, Is...> {
 public:
  TQSTATUS Init(ITQObject* context) override {
    return nesting_.Enter([&] { return FirstInit(context); });
  }
  TQSTATUS Uninit(ITQObject* context) override {
    nesting_.Leave([&] { LastUninit(context); });
    return TQ_S_OK;
  }

  TQULONG InitCount() const { return nesting_.Count(); }
  ITQContext* Context() const { return context_.get(); }
  ITQMsgDB* MsgDB() const { return msg_db_.get(); }

 protected:
  TQModuleBase() { TQModuleLockInc(); }
  ~TQModuleBase() override {
    delete admin_;
    admin_ = nullptr;
    context_.reset();
    msg_db_.reset();
    TQModuleLockDec();
  }

  // The set-up of the first Init (the context is the caller's argument);
  // a failure is returned and the call is not counted.
  virtual TQSTATUS FirstInit(ITQObject* /*context*/) { return TQ_S_OK; }
  // The take-down of the last Uninit.
  virtual void LastUninit(ITQObject* /*context*/) {}
  // Undoes every Init still counted; a destructor whose LastUninit does
  // work calls it first.
  void UninitAll() {
    while (nesting_.Count() > 0) Uninit(nullptr);
  }
  // Runs `setup` as a first Init would, without FirstInit (a partial set-up
  // that some callers ask for).
  template <class F>
  TQSTATUS InitWith(F&& setup) {
    return nesting_.Enter(std::forward<F>(setup));
  }

  // Keeps the message database `name` of the context (the slot stays empty
  // when it has none).
  void KeepMsgDB(ITQContext* ctx, const char* name) {
    if (TQComPtr<ITQMsgDB> db = TQTakeMsgDB(ctx, name)) msg_db_ = std::move(db);
  }

  TQSTATUS QueryExtra(const GUID& iid, void** out) override { return TQAnswerAdmin(admin_, iid, out); }

  TQInitNesting nesting_;
  TQComPtr<ITQContext> context_;
  TQComPtr<ITQMsgDB> msg_db_;
  TQServiceSlot<ITQEventLog> event_log_;
  // Deleted with the module; a module whose administration object must let
  // go of it earlier deletes it itself and clears the slot.
  TQAdmin* admin_ = nullptr;
};
