// Threads and events: the thread module with its thread objects and
// thread-private data, the event module with its event manager, events,
// timers and alarms, and the core library's thread-private slots.
#pragma once

#include <cstdint>

#include "tqunknown.h"

// The start routine of a thread made by the thread module.  Its argument is
// pointer-wide so that an object or a record can be handed over whole.
using TQThreadStartFn = TQULONG (*)(std::uintptr_t arg);

// Thread object priorities run from 0 to 127; p / 32 picks the runtime's
// level (0 low, 1 normal, 2 high, 3 urgent).
constexpr TQULONG TQTHREAD_PRIORITY_MAX = 127;

// Sleep without a time-limit.
constexpr TQULONG TQTHREAD_SLEEP_FOREVER = 0xFFFFFFFFu;

// Options bit: a thread the module did not create gets a thread object of its
// own on first use.
constexpr TQULONG TQTHREAD_OPT_ADOPT = 0x1;

struct TQ_EXPORT ITQThread : ITQObject {
  TQ_INTERFACE_ID(ITQThread, ITQObject)
  // Suspends the calling thread until it is resumed or woken.
  virtual TQSTATUS Suspend() = 0;
  virtual TQSTATUS Resume() = 0;
  virtual TQSTATUS Wakeup(TQULONG value) = 0;
  virtual TQSTATUS Kill() = 0;
  virtual TQSTATUS Join(TQULONG) = 0;
  virtual TQSTATUS State(TQULONG* out) = 0;
  virtual TQSTATUS GetPriority(TQULONG* out) = 0;
  virtual TQSTATUS SetPriority(TQULONG priority) = 0;
  virtual TQSTATUS YieldCPU() = 0;

 protected:
  ~ITQThread() = default;
};

struct TQ_EXPORT ITQModuleThread : ITQModule {
  TQ_INTERFACE_ID(ITQModuleThread, ITQModule)
  // A new thread, suspended until its Resume or Wakeup.
  virtual TQSTATUS CreateThread(ITQThread** out, TQThreadStartFn start, std::uintptr_t arg) = 0;
  virtual TQSTATUS GetCurrentThread(ITQThread** out) = 0;
  // Waits until the calling thread is woken, for at most `seconds`
  // (TQTHREAD_SLEEP_FOREVER: no limit); the wake value, 0 after a time-out.
  virtual TQSTATUS Sleep(TQULONG seconds, TQULONG* wakeValue) = 0;
  virtual TQSTATUS GetOptions(TQULONG* out) = 0;
  virtual TQSTATUS SetOptions(TQULONG* in) = 0;

 protected:
  ~ITQModuleThread() = default;
};

struct TQ_EXPORT ITQThreadPrivateData : ITQObject {
  TQ_INTERFACE_ID(ITQThreadPrivateData, ITQObject)
  virtual TQSTATUS NewThreadPrivateIndex(TQULONG* index) = 0;
  virtual TQSTATUS SetThreadPrivate(TQULONG index, ITQObject* object) = 0;
  virtual TQSTATUS GetThreadPrivate(TQULONG index, ITQObject** out) = 0;

 protected:
  ~ITQThreadPrivateData() = default;
};

// ---------------------------------------------------------------------------
// Events.  A thread has 24 bits of its own (0x1 to 0x800000); the bits of
// 0xFF000000 are broadcast bits, and those of 0xF0000000 end every wait.

constexpr TQULONG TQEVENT_THREAD_BITS = 0x00FFFFFFu;
constexpr TQULONG TQEVENT_BROADCAST_BITS = 0xFF000000u;
constexpr TQULONG TQEVENT_WAIT_BITS = 0xF0000000u;

// Flags of GetEvent and ITQEvent::Get.
constexpr TQULONG TQEVENT_NOWAIT = 2;
// Flags of CreateTimer and CreateAlarm.
constexpr TQULONG TQTIMER_REPEAT = 8;
constexpr TQULONG TQTIMER_ABSOLUTE = 16;

struct TQ_EXPORT ITQEvent : ITQObject {
  TQ_INTERFACE_ID(ITQEvent, ITQObject)
  virtual TQSTATUS Set() = 0;
  virtual TQSTATUS Get(TQULONG flags, TQULONG* result) = 0;
  virtual TQSTATUS GetMask(TQULONG* mask) = 0;

 protected:
  ~ITQEvent() = default;
};

// Implemented by users of timers; the result of Execute is ignored.
struct TQ_EXPORT ITQEventTimerCallback : ITQObject {
  TQ_INTERFACE_ID(ITQEventTimerCallback, ITQObject)
  virtual TQSTATUS Execute() = 0;

 protected:
  ~ITQEventTimerCallback() = default;
};

struct TQ_EXPORT ITQEventMgr : ITQObject {
  TQ_INTERFACE_ID(ITQEventMgr, ITQObject)
  virtual TQSTATUS CreateEvent(ITQEvent** out) = 0;
  virtual TQSTATUS CreateTimer(TQULONG flags, TQULONG time, ITQEventTimerCallback* callback, ITQEvent** out) = 0;
  virtual TQSTATUS GetEvent(TQULONG flags, TQULONG mask, TQULONG* result) = 0;
  virtual TQSTATUS SetEvent(ITQThread* thread, TQULONG bits) = 0;
  virtual TQSTATUS ClearEvents(ITQThread* thread) = 0;
  virtual TQSTATUS CreateAlarm(TQULONG flags, TQULONG time, ITQEventTimerCallback* callback, ITQObject** out) = 0;

 protected:
  ~ITQEventMgr() = default;
};

struct TQ_EXPORT ITQModuleEvent : ITQModule {
  TQ_INTERFACE_ID(ITQModuleEvent, ITQModule)
  virtual TQSTATUS CreateEventMgr(ITQObject** out) = 0;

 protected:
  ~ITQModuleEvent() = default;
};

// ---------------------------------------------------------------------------
// Thread-private slots holding counted objects (libcorebase).  A slot's
// object is released when it is replaced and when its thread ends.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQNewThreadPrivateIndex(TQULONG* index);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetThreadPrivate(TQULONG index, ITQObject* object);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetThreadPrivate(TQULONG index, ITQObject** out);
