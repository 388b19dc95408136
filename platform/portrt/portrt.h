// The portable runtime: threads, locks, condition variables, thread-private
// indices and interval time, over POSIX threads.
#pragma once

#include <cstdint>

#include "tqtypes.h"

using PRInt32 = std::int32_t;
using PRUint32 = std::uint32_t;
using PRInt64 = std::int64_t;
using PRUintn = unsigned int;
using PRIntn = int;
using PRIntervalTime = std::uint32_t;  // ticks; wraps, so compare by subtraction
using PRTime = std::int64_t;            // microseconds since the epoch

enum PRStatus { PR_FAILURE = -1, PR_SUCCESS = 0 };
enum PRThreadType { PR_USER_THREAD, PR_SYSTEM_THREAD };
enum PRThreadPriority {
  PR_PRIORITY_LOW,
  PR_PRIORITY_NORMAL,
  PR_PRIORITY_HIGH,
  PR_PRIORITY_URGENT
};
enum PRThreadScope { PR_LOCAL_THREAD, PR_GLOBAL_THREAD, PR_GLOBAL_BOUND_THREAD };
enum PRThreadState { PR_JOINABLE_THREAD, PR_UNJOINABLE_THREAD };

constexpr PRIntervalTime PR_INTERVAL_NO_WAIT = 0;
constexpr PRIntervalTime PR_INTERVAL_NO_TIMEOUT = 0xFFFFFFFFu;

struct PRLock;
struct PRCondVar;
struct PRThread;

using PRThreadPrivateDTOR = void (*)(void* priv);

TQ_EXTERN_C {
// Locks (not re-entrant).
TQ_EXPORT PRLock* PR_NewLock(void);
TQ_EXPORT void PR_DestroyLock(PRLock* lock);
TQ_EXPORT void PR_Lock(PRLock* lock);
TQ_EXPORT PRStatus PR_Unlock(PRLock* lock);

// Condition variables bound to a lock; the lock is held around every call.
TQ_EXPORT PRCondVar* PR_NewCondVar(PRLock* lock);
TQ_EXPORT void PR_DestroyCondVar(PRCondVar* cv);
TQ_EXPORT PRStatus PR_WaitCondVar(PRCondVar* cv, PRIntervalTime timeout);
TQ_EXPORT PRStatus PR_NotifyCondVar(PRCondVar* cv);
TQ_EXPORT PRStatus PR_NotifyAllCondVar(PRCondVar* cv);

// Threads.  A stack size of 0 takes the default.
TQ_EXPORT PRThread* PR_CreateThread(PRThreadType type, void (*start)(void* arg), void* arg,
                                    PRThreadPriority priority, PRThreadScope scope,
                                    PRThreadState state, PRUint32 stackSize);
TQ_EXPORT PRStatus PR_JoinThread(PRThread* thread);
TQ_EXPORT PRThread* PR_GetCurrentThread(void);
TQ_EXPORT PRStatus PR_Sleep(PRIntervalTime ticks);
// A thread's scheduling priority.  Linux's default policy has no levels, so
// the priority is recorded on the thread and reported back.
TQ_EXPORT void PR_SetThreadPriority(PRThread* thread, PRThreadPriority priority);
TQ_EXPORT PRThreadPriority PR_GetThreadPriority(PRThread* thread);

// Thread-private data.  Setting a slot runs the destructor on the value it
// replaces; the destructor also runs on a thread's value when it ends.
TQ_EXPORT PRStatus PR_NewThreadPrivateIndex(PRUintn* index, PRThreadPrivateDTOR dtor);
TQ_EXPORT PRStatus PR_SetThreadPrivate(PRUintn index, void* priv);
TQ_EXPORT void* PR_GetThreadPrivate(PRUintn index);

// Interval time: a monotonic tick counter.
TQ_EXPORT PRIntervalTime PR_IntervalNow(void);
TQ_EXPORT PRUint32 PR_TicksPerSecond(void);
TQ_EXPORT PRIntervalTime PR_SecondsToInterval(PRUint32 seconds);
TQ_EXPORT PRIntervalTime PR_MillisecondsToInterval(PRUint32 milli);
TQ_EXPORT PRIntervalTime PR_MicrosecondsToInterval(PRUint32 micro);
TQ_EXPORT PRUint32 PR_IntervalToSeconds(PRIntervalTime ticks);
TQ_EXPORT PRUint32 PR_IntervalToMilliseconds(PRIntervalTime ticks);

// Wall-clock time in microseconds since the epoch.
TQ_EXPORT PRTime PR_Now(void);
}
