// Security, template evaluation, log and engine services of application
// logic, and the security hooks of the request cycle.
#include "tqagent.h"

void TQAgent::BeginRequestSecurity() {}
void TQAgent::EndRequestSecurity() {}

TQSTATUS TQAgent::Authenticate(const char*, TQULONG, TQULONG, const char*, unsigned char*, TQULONG, ITQCred**) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::IsAuthorized(const char*, const char*, const char*, TQULONG, TQULONG, ITQCred*, ITQObject*,
                               TQULONG*) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::LoginSession(const char*, TQULONG, TQULONG, const char*, unsigned char*, TQULONG) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::LogoutSession(TQULONG) { return TQ_E_FAIL; }
TQSTATUS TQAgent::GetSessionCred(TQULONG, ITQCred**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::Authenticate(const char*, const char*, ITQCred**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::IsAuthorized(const char*, const char*, TQULONG*) { return TQ_E_FAIL; }
TQSTATUS TQAgent::LoginSession(const char*, const char*) { return TQ_E_FAIL; }
TQSTATUS TQAgent::LogoutSession() { return TQ_E_FAIL; }

TQSTATUS TQAgent::Log(const char*) { return TQ_E_FAIL; }
TQSTATUS TQAgent::Log(TQULONG, TQULONG, const char*) { return TQ_E_FAIL; }
TQSTATUS TQAgent::EvalTemplate(const char*, ITQTemplateData*, ITQTemplateMap*, ITQStream*, ITQValList*) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::EvalTemplate(const char*, ITQHierQuery*, ITQTemplateMap*, ITQStream*, ITQValList*) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::EvalTemplateBuffer(const unsigned char*, TQULONG, ITQTemplateData*, ITQTemplateMap*, ITQStream*,
                                     ITQValList*) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::EvalOutput(const char*, ITQTemplateData*, ITQTemplateMap*, ITQStream*, ITQValList*) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::EvalOutput(const char*, ITQHierQuery*, ITQTemplateMap*, ITQStream*, ITQValList*) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::EvalExpression(const char*, TQULONG, ITQObject*, ITQObject*, char*, TQULONG) { return TQ_E_FAIL; }
TQSTATUS TQAgent::CreateDataConn(TQULONG, TQULONG, ITQValList*, ITQContext*, ITQDataConn**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::CreateTrans(ITQObject**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::CreateQuery(ITQObject**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::CreateHierQuery(ITQHierQuery**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::CreateDataConnSet(TQULONG, ITQObject**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::LoadHierQuery(const char*, ITQObject*, TQULONG, ITQValList*, ITQHierQuery**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::LoadQuery(const char*, const char*, TQULONG, ITQValList*, ITQObject**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::CreateMailbox(const char*, const char*, const char*, const char*, ITQObject**) {
  return TQ_E_FAIL;
}
TQSTATUS TQAgent::GetAppEvent(ITQAppEvent**) { return TQ_E_FAIL; }
TQSTATUS TQAgent::GetStateTreeRoot(TQULONG, const char*, ITQObject**) { return TQ_E_FAIL; }

TQSTATUS TQAgent::Reserved1() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved2() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved3() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved4() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved5() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved6() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved7() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved8() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved9() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved10() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved11() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved12() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved13() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved14() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved15() { return TQ_E_FAIL; }
TQSTATUS TQAgent::Reserved16() { return TQ_E_FAIL; }
