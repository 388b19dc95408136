// The natives of libjvthread: the module (ModuleThread), the body of a Java
// thread (ThreadBasic.run), the thread handle (TQThread) and the module's
// event-log client (ModuleThreadELC).  Every class keeps its native object in
// its first field, in the manner of com.zivezevivi.types.COM.
#pragma once

#include <cstdint>

#include "tqjvcom.h"

TQJV_COM_SUBCLASS(com_zivezevivi_thread_ModuleThread);
TQJV_COM_SUBCLASS(com_zivezevivi_thread_ThreadBasic);
TQJV_COM_SUBCLASS(com_zivezevivi_thread_TQThread);
TQJV_COM_SUBCLASS(com_zivezevivi_thread_ModuleThreadELC);

#define JVTHREAD_NATIVES(X)                                                                             \
  X(com_zivezevivi_thread, ModuleThread, initCoreInt, "()V", instance)                                  \
  X(com_zivezevivi_thread, ModuleThread, startJavaFinalizer, "()I", instance)                           \
  X(com_zivezevivi_thread, ThreadBasic, run, "()V", instance)                                           \
  X(com_zivezevivi_thread, TQThread, suspendnative, "()I", instance)                                    \
  X(com_zivezevivi_thread, TQThread, resumenative, "()I", instance)                                     \
  X(com_zivezevivi_thread, TQThread, wakeupnative, "(I)I", instance)                                    \
  X(com_zivezevivi_thread, TQThread, killnative, "()I", instance)                                       \
  X(com_zivezevivi_thread, TQThread, joinnative, "(I)I", instance)                                      \
  X(com_zivezevivi_thread, TQThread, statenative, "()I", instance)                                      \
  X(com_zivezevivi_thread, TQThread, getPrioritynative, "()I", instance)                                \
  X(com_zivezevivi_thread, TQThread, setPrioritynative, "(I)I", instance)                               \
  X(com_zivezevivi_thread, TQThread, yieldCPUnative, "()V", instance)                                   \
  X(com_zivezevivi_thread, ModuleThreadELC, setObjectnative, "(Lcom/zivezevivi/types/COM;)I", instance) \
  X(com_zivezevivi_thread, ModuleThreadELC, getObjectnative, "()Lcom/zivezevivi/types/COM;", instance)

inline constexpr const char* kJavaModuleThreadClass = "com/zivezevivi/thread/ModuleThread";
inline constexpr const char* kJavaThreadBasicClass = "com/zivezevivi/thread/ThreadBasic";
inline constexpr const char* kJavaTQThreadClass = "com/zivezevivi/thread/TQThread";
inline constexpr const char* kJavaModuleThreadELCClass = "com/zivezevivi/thread/ModuleThreadELC";

// Messages of the "tqthread" database written by this library.
inline constexpr TQULONG kJvMsgUnknownThread = 0x80050003u;   // warning
inline constexpr TQULONG kJvMsgSleepNoThread = 0x80050004u;   // warning
inline constexpr TQULONG kJvMsgNoStartRoutine = 0x80050007u;  // warning
inline constexpr TQULONG kJvMsgNoCreator = 0x8005000cu;       // warning
inline constexpr TQULONG kJvMsgSleepNoCurrent = 0x8005000eu;  // warning
inline constexpr TQULONG kJvMsgFinalizerEnds = 0x80050012u;   // error
inline constexpr TQULONG kJvMsgFinalizerFull = 0x80050013u;   // error
inline constexpr TQULONG kJvMsgRemoveRaised = 0x80050014u;    // warning

// The finalizer queue: it starts with room for 1024 keys and doubles up to
// 65536, holding at most one key fewer than its room.
inline constexpr TQULONG kJvFinalizerInitial = 1024;
inline constexpr TQULONG kJvFinalizerMax = 65536;
