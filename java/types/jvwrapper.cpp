// TQJavaWrapper: native objects implemented by Java objects.
#include <atomic>

#include "tqjvframe.h"

namespace {

constexpr const char* kCreateSig = "(Ljava/lang/String;I)Lcom/zivezevivi/types/COM;";
constexpr const char* kAddSig = "(Lcom/zivezevivi/types/COM;I)I";
constexpr const char* kRemoveSig = "(I)I";

void ClearPending(execenv* ee) {
  if (exceptionOccurred(ee)) exceptionClear(ee);
}

// The class is looked up once when the library is loaded.
struct FindAtLoad {
  FindAtLoad() { TQJavaWrapper::FindCreator(); }
} g_findAtLoad;

}  // namespace

ClassClass* TQJavaWrapper::m_Creator = nullptr;

void TQJavaWrapper::FindCreator() { m_Creator = FindClass(nullptr, kTQJavaCreatorClass, 1); }

TQJavaWrapper::TQJavaWrapper(ITQJavaFinalizer* finalizer) : m_Finalizer(finalizer) {
  if (m_Finalizer != nullptr) m_Finalizer->AddRef();
}

void TQJavaWrapper::SetJavaImpl(const char* className, IUnknown* outer) {
  if (className == nullptr || outer == nullptr || m_Creator == nullptr) return;
  execenv* ee = EE();
  m_Outer = nmi::HandleNew(outer);
  Hjava_lang_String* name = TQMakeJavaString(className);
  auto* impl = reinterpret_cast<Hcom_zivezevivi_types_COM*>(
      execute_java_static_method(ee, m_Creator, "create", kCreateSig, name, static_cast<int>(m_Outer)));
  ClearPending(ee);
  m_JavaImpl = impl;
  m_Key = nmi::HandleNew(impl);
  execute_java_static_method(ee, m_Creator, "addObject", kAddSig, static_cast<Hjava_lang_Object*>(impl),
                             static_cast<int>(m_Key));
  ClearPending(ee);
}

TQSTATUS TQJavaWrapper::GetJavaHandle(void** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = m_JavaImpl;
  return TQ_S_OK;
}

TQJavaWrapper::~TQJavaWrapper() {
  if (m_JavaImpl != nullptr && m_Creator != nullptr) {
    // Java code can no longer reach the dying native object.
    if (m_JavaImpl->obj != nullptr) {
      std::atomic_ref<std::int32_t>(unhand(m_JavaImpl)->pUnk).store(0, std::memory_order_release);
    }
    if (m_Finalizer != nullptr) {
      // A Java thread calls removeObject later.  When the queue is full the
      // Java object stays with Creator: this thread may not be a Java
      // thread, so it makes no Java call.
      m_Finalizer->EnqueuePCOM(static_cast<TQULONG>(m_Key));
    } else {
      execenv* ee = EE();
      execute_java_static_method(ee, m_Creator, "removeObject", kRemoveSig, static_cast<int>(m_Key));
      ClearPending(ee);
      nmi::HandleDrop(m_Key);
    }
    m_JavaImpl = nullptr;
  } else {
    nmi::HandleDrop(m_Key);
  }
  nmi::HandleDrop(m_Outer);
  if (m_Finalizer != nullptr) m_Finalizer->Release();
  m_Finalizer = nullptr;
}
