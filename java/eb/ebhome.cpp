// Bean home over a Java home (being built).
#include "ebhome.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

TQEBEl::TQEBEl(ITQEBObject* object) : TQHash2El(), object_(object) {}
TQEBEl::~TQEBEl() = default;

TQEBHome::TQEBHome() = default;
TQEBHome::~TQEBHome() = default;
void TQEBHome::Shutdown() {}
void TQEBHome::Log(TQULONG, const char*) {}
void TQEBHome::GiveBack(ITQEBObject*) {}
bool TQEBHome::MoveToTimedOut(ITQEBObject*) { return false; }
TQSTATUS TQEBHome::Constructor(ITQEBObjectId* homeId, Hcom_zivezevivi_types_COM* javaHome, ITQContext* context) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::InitMeta() { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetId(ITQEBObjectId** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::InitTransport() { return TQ_E_FAIL; }
TQSTATUS TQEBHome::UninitTransport() { return TQ_E_FAIL; }
TQSTATUS TQEBHome::UninitTransportCB() { return TQ_E_FAIL; }
TQSTATUS TQEBHome::EBObjectUninitTransportCB(ITQEBObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::EBObjectReinitTransport(ITQEBObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetEBObject(ITQEBObject** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::ReleaseEBObject(ITQEBObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::CreateEBObject(ITQEBObject** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::DestroyEBObject(ITQEBObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::Activate(ITQEBObjectId* id, ITQObject** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetStatelessEBObjectId(ITQEBObjectId** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::CreateStatefulEBObjectId(ITQEBObjectId** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::CreateEntityEBObjectId(unsigned char* key, TQULONG length, ITQEBObjectId** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::DeactivateEntityBean(ITQEBObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetEntityBean(ITQEBObjectId* id, ITQEBObject** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::CreateSessionBean(ITQEBObjectId* id, ITQEBObject** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::RegisterEntityBean(ITQEBObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::RemoveCOM(ITQEBObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetJavaObject(void** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::Execute() { return TQ_E_FAIL; }
TQSTATUS TQEBHome::SetObject(ITQObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetObject(ITQObject** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::SetEBObjectFreePoolMax(TQULONG value) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetEBObjectFreePoolMax(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::SetEBObjectPoolMax(TQULONG value) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetEBObjectPoolMax(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::SetEBImplFreePoolMax(TQULONG value) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetEBImplFreePoolMax(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::SetEBImplPoolMax(TQULONG value) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetEBImplPoolMax(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetCurrentEBObjectPoolSize(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetCurrentEBImplPoolSize(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::ResetEBObjectPoolAllocErrorCount() { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetEBObjectPoolAllocErrorCount(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::ResetEBImplPoolAllocErrorCount() { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetEBImplPoolAllocErrorCount(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::ResetSystemExceptionCount() { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetSystemExceptionCount(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::ResetApplicationExceptionCount() { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetApplicationExceptionCount(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::SetSessionTimerInterval(TQULONG value) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::GetSessionTimerInterval(TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::ActivateSession(ITQEBObjectId* id, char create, ITQEBObject** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::ActivateEntity(ITQEBObjectId* id, ITQEBObject** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::RegisterEBObject(ITQEBObjectId* id, ITQEBObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::UnregisterEBObject(ITQEBObjectId* id, ITQEBObject* object) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::CallJava(const char* name, const char* signature, ...) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::JavaGetter(const char* name, TQULONG* out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::JavaSetter(const char* name, const char* signature, ...) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::Lookup(ITQEBObjectId* id, ITQObject** out) { return TQ_E_FAIL; }
TQSTATUS TQEBHome::StartPooled(ITQEBObject* object, ITQEBObjectId* id) { return TQ_E_FAIL; }
