// The language state of a thread as it travels with a bean call: the NLS
// state text "<locale>,<charset>,<flag>" and the service context 200 that
// carries it.
#pragma once

#include "tqnls.h"
#include "tqstream.h"

// Service context 200 of a bean call: the caller's (or, in a reply, the
// server's) NLS state.  Serialize writes the bytes 1 and 0, the state's
// length as a 32-bit integer and the state's bytes without its NUL.
struct TQ_EXPORT ITQNLSServiceCtx : ITQSerializable {
  TQ_INTERFACE_ID(ITQNLSServiceCtx, ITQSerializable)
  // The held state, still owned by the object, or null.
  virtual const char* GetNLSState() = 0;

 protected:
  ~ITQNLSServiceCtx() = default;
};

// The environment's NLS state as a new string (delete[]), or null.
TQ_EXTERN_C TQ_EXPORT char* TQGetNLSState(ITQNLSEnvironment* env);
// Applies a state text to an environment: its locale, charset and
// overridable flag, each through the environment's own setter.
TQ_EXTERN_C TQ_EXPORT void TQSetNLSState(ITQNLSEnvironment* env, const char* state);
