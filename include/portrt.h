// The portable runtime: threads, locks, condition variables, thread-private
// indices and interval time, over POSIX threads.
#pragma once

#include <cstdint>

#include "tqthreadsafety.h"
#include "tqtypes.h"

using PRInt32 = std::int32_t;
using PRUint32 = std::uint32_t;
using PRInt64 = std::int64_t;
using PRUintn = unsigned int;
using PRIntn = int;
using PRIntervalTime = std::uint32_t;  // ticks; wraps, so compare by subtraction
using PRTime = std::int64_t;           // microseconds since the epoch

enum PRStatus { PR_FAILURE = -1, PR_SUCCESS = 0 };
enum PRThreadType { PR_USER_THREAD, PR_SYSTEM_THREAD };
enum PRThreadPriority { PR_PRIORITY_LOW, PR_PRIORITY_NORMAL, PR_PRIORITY_HIGH, PR_PRIORITY_URGENT };
enum PRThreadScope { PR_LOCAL_THREAD, PR_GLOBAL_THREAD, PR_GLOBAL_BOUND_THREAD };
enum PRThreadState { PR_JOINABLE_THREAD, PR_UNJOINABLE_THREAD };

constexpr PRIntervalTime PR_INTERVAL_NO_WAIT = 0;
constexpr PRIntervalTime PR_INTERVAL_NO_TIMEOUT = 0xFFFFFFFFu;

// A lock of the runtime: the analysis follows it through TQLockGuard.
struct TQ_CAPABILITY("mutex") PRLock;
struct PRCondVar;
struct PRThread;

using PRThreadPrivateDTOR = void (*)(void* priv);

TQ_EXTERN_C {
  // Locks (not re-entrant).
  TQ_EXPORT PRLock* PR_NewLock(void);
  TQ_EXPORT void PR_DestroyLock(PRLock * lock);
  TQ_EXPORT void PR_Lock(PRLock * lock) TQ_ACQUIRE(lock);
  TQ_EXPORT PRStatus PR_Unlock(PRLock * lock) TQ_RELEASE(lock);

  // Condition variables bound to a lock; the lock is held around every call.
  TQ_EXPORT PRCondVar* PR_NewCondVar(PRLock * lock);
  TQ_EXPORT void PR_DestroyCondVar(PRCondVar * cv);
  TQ_EXPORT PRStatus PR_WaitCondVar(PRCondVar * cv, PRIntervalTime timeout);
  TQ_EXPORT PRStatus PR_NotifyCondVar(PRCondVar * cv);
  TQ_EXPORT PRStatus PR_NotifyAllCondVar(PRCondVar * cv);

  // Threads.  A stack size of 0 takes the default.
  TQ_EXPORT PRThread* PR_CreateThread(PRThreadType type, void (*start)(void* arg), void* arg,
                                      PRThreadPriority priority, PRThreadScope scope, PRThreadState state,
                                      PRUint32 stackSize);
  TQ_EXPORT PRStatus PR_JoinThread(PRThread * thread);
  TQ_EXPORT PRThread* PR_GetCurrentThread(void);
  TQ_EXPORT PRStatus PR_Sleep(PRIntervalTime ticks);
  // A thread's scheduling priority.  Linux's default policy has no levels, so
  // the priority is recorded on the thread and reported back.
  TQ_EXPORT void PR_SetThreadPriority(PRThread * thread, PRThreadPriority priority);
  TQ_EXPORT PRThreadPriority PR_GetThreadPriority(PRThread * thread);

  // Thread-private data.  Setting a slot runs the destructor on the value it
  // replaces; the destructor also runs on a thread's value when it ends.
  TQ_EXPORT PRStatus PR_NewThreadPrivateIndex(PRUintn * index, PRThreadPrivateDTOR dtor);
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

// ---- Files, errors and calendar time ----------------------------------------

using PRErrorCode = std::int32_t;
using PROffset32 = std::int32_t;
using PROffset64 = std::int64_t;
struct PRFileDesc;

// Open flags and seek origins.
constexpr PRIntn PR_RDONLY = 0x01;
constexpr PRIntn PR_WRONLY = 0x02;
constexpr PRIntn PR_RDWR = 0x04;
constexpr PRIntn PR_CREATE_FILE = 0x08;
constexpr PRIntn PR_APPEND = 0x10;
constexpr PRIntn PR_TRUNCATE = 0x20;
constexpr PRIntn PR_SYNC = 0x40;
constexpr PRIntn PR_EXCL = 0x80;
enum PRSeekWhence { PR_SEEK_SET = 0, PR_SEEK_CUR = 1, PR_SEEK_END = 2 };

// Error codes reported by PR_GetError after a failed call.
constexpr PRErrorCode PR_OUT_OF_MEMORY_ERROR = -6000;
constexpr PRErrorCode PR_BAD_DESCRIPTOR_ERROR = -5999;
constexpr PRErrorCode PR_ACCESS_FAULT_ERROR = -5997;
constexpr PRErrorCode PR_INVALID_ARGUMENT_ERROR = -5987;
constexpr PRErrorCode PR_NO_ACCESS_RIGHTS_ERROR = -5966;
constexpr PRErrorCode PR_IO_ERROR = -5991;
constexpr PRErrorCode PR_FILE_NOT_FOUND_ERROR = -5950;
constexpr PRErrorCode PR_FILE_EXISTS_ERROR = -5943;
constexpr PRErrorCode PR_IS_DIRECTORY_ERROR = -5953;
constexpr PRErrorCode PR_NO_DEVICE_SPACE_ERROR = -5956;
constexpr PRErrorCode PR_FILE_TOO_BIG_ERROR = -5957;
constexpr PRErrorCode PR_READ_ONLY_FILESYSTEM_ERROR = -5959;
constexpr PRErrorCode PR_UNKNOWN_ERROR = -5994;

// Broken-down time.  tm_month counts from 0, tm_year is the full year.
struct PRTimeParameters {
  PRInt32 tp_gmt_offset;  // seconds east of UTC, without daylight saving
  PRInt32 tp_dst_offset;  // extra seconds while daylight saving is in force
};
struct PRExplodedTime {
  PRInt32 tm_usec;
  PRInt32 tm_sec;
  PRInt32 tm_min;
  PRInt32 tm_hour;
  PRInt32 tm_mday;
  PRInt32 tm_month;
  PRInt32 tm_year;
  PRInt32 tm_wday;
  PRInt32 tm_yday;
  PRTimeParameters tm_params;
};
using PRTimeParamFn = PRTimeParameters (*)(const PRExplodedTime* gmt);

TQ_EXTERN_C {
  // Files.  PR_Open takes PR_... flags and Unix permission bits; the calls
  // return null, -1 or PR_FAILURE on failure and leave the reason for
  // PR_GetError.
  TQ_EXPORT PRFileDesc* PR_Open(const char* name, PRIntn flags, PRIntn mode);
  TQ_EXPORT PRInt32 PR_Read(PRFileDesc * fd, void* buf, PRInt32 amount);
  TQ_EXPORT PRInt32 PR_Write(PRFileDesc * fd, const void* buf, PRInt32 amount);
  TQ_EXPORT PROffset32 PR_Seek(PRFileDesc * fd, PROffset32 offset, PRSeekWhence whence);
  // The same with 64-bit offsets, for files past 2 GiB.
  TQ_EXPORT PROffset64 PR_Seek64(PRFileDesc * fd, PROffset64 offset, PRSeekWhence whence);
  TQ_EXPORT PRStatus PR_Close(PRFileDesc * fd);
  TQ_EXPORT PRStatus PR_Delete(const char* name);

  // The calling thread's last error, and a way to set it.
  TQ_EXPORT PRErrorCode PR_GetError(void);
  TQ_EXPORT PRInt32 PR_GetOSError(void);
  TQ_EXPORT void PR_SetError(PRErrorCode code, PRInt32 osErr);

  // Calendar time: the parameter functions for UTC and local time, and the
  // split of a PRTime by one of them.
  TQ_EXPORT PRTimeParameters PR_GMTParameters(const PRExplodedTime* gmt);
  TQ_EXPORT PRTimeParameters PR_LocalTimeParameters(const PRExplodedTime* gmt);
  TQ_EXPORT void PR_ExplodeTime(PRTime usecs, PRTimeParamFn params, PRExplodedTime * exploded);
}
