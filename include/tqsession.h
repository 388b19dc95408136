// The application-logic session of the agent's first session interface: a
// value list that the agent copies into and out of the engine's session
// module, with the session identifier kept in it.
#pragma once

#include "tqunknown.h"

struct ITQValList;

// Operations in slot order.
struct TQ_EXPORT ITQSession : ITQObject {
  TQ_INTERFACE_ID(ITQSession, ITQObject)
  // Adopts the list as the session's data (with a reference); null empties
  // the session.
  virtual TQSTATUS ValListUnmarshal(ITQValList* list) = 0;  // 4
  // The session's data, created empty on first use, with a reference.
  virtual TQSTATUS ValListMarshal(ITQValList** out) = 0;  // 5
  // The session identifier ("tq_session_id" of the data).
  virtual TQSTATUS GetID(char* buffer, TQULONG size) = 0;  // 6
  virtual TQSTATUS SetID(const char* id) = 0;              // 7

 protected:
  ~ITQSession() = default;
};
