// The frame functions that every bridge library carries.
#include <bit>
#include <cstdarg>

#include "tqjvframe.h"

namespace {

// Asks a resolved `pUnk` for the interface *iid while the handle table
// holds it: the reference QueryInterface takes is the caller's.
void* QueryHeld(void* p, void* iid) {
  void* out = nullptr;
  TQAs(static_cast<IUnknown*>(p), *static_cast<const GUID*>(iid), &out);
  return out;
}

// Clears a pending exception; true when there was one.
bool ClearPending(execenv* ee) {
  if (!exceptionOccurred(ee)) return false;
  exceptionClear(ee);
  return true;
}

}  // namespace

void* TQJavaGetInterface(Hcom_zivezevivi_types_COM* handle, const GUID& iid) {
  if (handle == nullptr || handle->obj == nullptr) return nullptr;
  // Every native that works on a native object comes here: the common case
  // of the handle table in line.
  return nmi::SlotVisitInLine(
      &unhand(handle)->pUnk,
      [&iid](void* p) {
        void* out = nullptr;
        TQAs(static_cast<IUnknown*>(p), iid, &out);
        return out;
      },
      QueryHeld, const_cast<GUID*>(&iid));
}

Hcom_zivezevivi_types_COM* TQJavaConstructorCOM(const char* className, IUnknown* p) {
  if (className == nullptr || p == nullptr) return nullptr;
  execenv* ee = EE();
  Hjava_lang_Object* h = execute_java_constructor(ee, className, nullptr, "()");
  if (ClearPending(ee) || h == nullptr) return nullptr;
  auto* com = static_cast<Hcom_zivezevivi_types_COM*>(h);
  // Only an object that has the handle field gets the pointer.
  if (h->obj != nullptr && nmi::IsInstanceOf(h, kTQJavaCOMClass)) {
    p->AddRef();
    nmi::SlotSet(&unhand(com)->pUnk, p);
  }
  return com;
}

Hjava_lang_Object* TQJavaConstructor(const char* className) {
  if (className == nullptr) return nullptr;
  execenv* ee = EE();
  Hjava_lang_Object* h = execute_java_constructor(ee, className, nullptr, "()");
  if (ClearPending(ee)) return nullptr;
  return h;
}

Hjava_lang_Object* TQJavaGetJavaObject(IUnknown* p) {
  if (p == nullptr) return nullptr;
  TQComPtr<ITQJavaWrapper> wrapper;
  if (TQAs(p, wrapper) != TQ_S_OK || !wrapper) return nullptr;
  void* out = nullptr;
  wrapper->GetJavaHandle(&out);
  return static_cast<Hjava_lang_Object*>(out);
}

TQSTATUS TQJavaExceptionToRC() { return ClearPending(EE()) ? TQ_E_FAIL : TQ_S_OK; }

void TQJavaSignalError(execenv* ee, const char* className, const char* message) {
  SignalError(ee, className, message);
}

namespace {

double CallDouble(execenv* ee, Hjava_lang_Object* obj, const char* name, const char* signature, bool* raised,
                  va_list ap) {
  std::intptr_t high = 0;
  std::intptr_t low = do_execute_java_method_vararg(ee, obj, name, signature, nullptr, 0, ap, &high, 0);
  bool r = ClearPending(ee != nullptr ? ee : EE());
  if (raised != nullptr) *raised = r;
  std::uint64_t bits = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) |
                       static_cast<std::uint32_t>(low);
  return std::bit_cast<double>(bits);
}

}  // namespace

double execute_double_java_dynamic_method(execenv* ee, Hjava_lang_Object* obj, const char* name,
                                          const char* signature, ...) {
  va_list ap;
  va_start(ap, signature);
  double d = CallDouble(ee, obj, name, signature, nullptr, ap);
  va_end(ap);
  return d;
}

double TQJavaExecuteDouble(execenv* ee, Hjava_lang_Object* obj, const char* name, const char* signature,
                           bool* raised, ...) {
  va_list ap;
  va_start(ap, raised);
  double d = CallDouble(ee, obj, name, signature, raised, ap);
  va_end(ap);
  return d;
}
