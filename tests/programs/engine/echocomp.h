// A component for the request tests, in a module library of its own: the
// engine binds it by class identifier and runs its ITQExec::Execute.
//
// Input values it reads: "who" (text), "mode" ("stream": the reply is
// streamed on "TQ_stream"; "fail": it fails with 0x8024000d).  Output values
// it writes: "tqhttp_hdrinfo" and "http" (unless streaming), "component"
// (the class identifier its request names) and "thread" (the running
// thread's id, as text).
#pragma once

#include "tqunknown.h"

inline const GUID CLSID_TQTestEngineEcho{
    0x7E57E500, 0x5154, 0x11D0, {0x80, 0x24, 0x45, 0x4E, 0x47, 0x00, 0x00, 1}};
inline constexpr const char TQTEST_ECHO_CLSID[] = "{7E57E500-5154-11D0-8024-454E47000001}";
inline constexpr const char TQTEST_ECHO_NAME[] = "EngineEcho";
inline constexpr const char TQTEST_ECHO_LIBRARY[] = "tqtestengecho";
