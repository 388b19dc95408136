// Sessions of application logic: the first session interface (sessions
// made here and copied to and from the session module) and the second (the
// session module's own sessions, kept by the agent), the session cookie and
// the cookie visibility settings.
#include "tqagent.h"

TQSTATUS TQAgent::CreateSession(ITQSession**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::CreateSessionID(char*, TQULONG) { return TQ_E_FAIL; }
TQSTATUS TQAgent::GetSession(TQULONG, const char*, ITQObject*, ITQSession**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::GetSessionID(TQULONG, const char*, ITQObject*, char*, TQULONG) { return TQ_E_FAIL; }
TQSTATUS TQAgent::SetSessionVisibility(const char*, const char*, char) { return TQ_E_FAIL; }
TQSTATUS TQAgent::SaveSession(ITQSession*, const char*, const char*, TQULONG, ITQObject*) { return TQ_E_FAIL; }
TQSTATUS TQAgent::GetSession(TQULONG, const char*, ITQSessionIDGen*, ITQSession2**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::CreateSession(TQULONG, TQULONG, const char*, const char*, ITQSessionIDGen*, ITQSession2**) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::CreateSessionWithCB(TQULONG, TQULONG, const char*, const char*, ITQSessionIDGen*, const char*,
                                      TQULONG, ITQSession2**) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::DestroySession(ITQSessionIDGen*) { return TQ_E_FAIL; }
TQSTATUS TQAgent::SaveSession(ITQSessionIDGen*) { return TQ_E_FAIL; }
TQSTATUS TQAgent::GetSession(TQULONG, const char*, TQULONG, const char*, ITQSessionIDGen*, ITQSession2**) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::GetAppName(const char*, char*, TQULONG) { return TQ_E_FAIL; }
TQSTATUS TQAgent::ClearSessVariables() { return TQ_E_FAIL; }
