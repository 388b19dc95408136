// The natives of com.zivezevivi.eb.EBHome and com.zivezevivi.eb.EBObject.
// Each takes its interface from the receiver (nothing is converted or called
// without it), converts its handle argument after that (a null result is
// passed on), makes one call and turns the result into a status, a number,
// a new EBObjectId handle or the Java object implementing the native object.
// What a native holds is released in the order: the receiver's interface,
// the object handed out by the call, the interface taken from the argument.
#include "ebnatives.h"

#include <cstdint>
#include <type_traits>

#include "tqeb.h"
#include "tqjvframe.h"

using HCOM = Hcom_zivezevivi_types_COM;
using HObj = Hjava_lang_Object;
using tqjv::Ref;
using tqjv::Take;

namespace {

// The references of one native call, released in the order above.
template <class I, class Out, class Arg>
struct Held {
  // Filled first by each helper, and tested before the argument is converted or the call is made.
  // A default-constructed Held has all three references empty, so an early return has nothing else
  // to let go.
  Ref<I> self;
  // Written only through put(), by the operation itself. Helpers whose operation hands out no
  // object name IUnknown here and leave it empty.
  Ref<Out> out;
  // Filled by StatusWith, and by JavaObjectWith when its Arg is not IUnknown; it stays empty in
  // the other helpers.
  Ref<Arg> arg;
  // Members would otherwise be destroyed in reverse order of declaration, the argument first and
  // the receiver last. The explicit resets turn that round, so reordering the fields does not
  // change the release order but reordering these lines does.
  ~Held() {
    self.reset();
    out.reset();
    arg.reset();
  }
};

// status: op(I*) or op(I*, Arg*) returns the operation's status.
template <class I, class Op>
std::int32_t StatusOf(HCOM* self, Op&& op) {
  Held<I, IUnknown, IUnknown> h;
  h.self = Take<I>(self);
  // No call was made, yet the 0 equals the status of a successful one.
  if (!h.self) return 0;
  // op borrows the raw pointer and must not release it. The status is computed before h is
  // destroyed, so the receiver's reference lasts through the whole call.
  return static_cast<std::int32_t>(op(h.self.get()));
}
template <class I, class Arg, class Op>
std::int32_t StatusWith(HCOM* self, HCOM* handle, Op&& op) {
  Held<I, IUnknown, Arg> h;
  h.self = Take<I>(self);
  if (!h.self) return 0;
  // Taken only after the receiver is known to be good, and not tested: when the handle yields no
  // Arg, the operation gets a null pointer and its own status decides the result.
  h.arg = Take<Arg>(handle);
  return static_cast<std::int32_t>(op(h.self.get(), h.arg.get()));
}

// number: op(I*, TQULONG*) with the output preset to 0; 0 unless it returns 0.
template <class I, class Op>
std::int32_t NumberOf(HCOM* self, Op&& op) {
  Held<I, IUnknown, IUnknown> h;
  h.self = Take<I>(self);
  if (!h.self) return 0;
  TQULONG value = 0;
  // The test is for exactly TQ_S_OK, so any other status, even one that is not a failure, drops
  // whatever was written to value and gives 0.
  if (static_cast<TQSTATUS>(op(h.self.get(), &value)) != TQ_S_OK) return 0;
  // Java has no unsigned int, so large counts come out negative: 4294967295 reaches Java as -1.
  return static_cast<std::int32_t>(value);
}

// identifier: op(I*, ITQEBObjectId**); a new EBObjectId holding its own
// reference, or null.
template <class I, class Op>
HCOM* IdentifierOf(HCOM* self, Op&& op) {
  Held<I, ITQEBObjectId, IUnknown> h;
  h.self = Take<I>(self);
  if (!h.self) return nullptr;
  // The left side runs first and fills h.out, so the test on the right sees what the call handed
  // out. A status of 0 with no object also gives null, and no handle is made around a null
  // pointer.
  if (static_cast<TQSTATUS>(op(h.self.get(), h.out.put())) != TQ_S_OK || !h.out) return nullptr;
  // The handle is built while h.out still holds the object. The reference the call handed out is
  // then dropped with h, leaving Java with the handle's own.
  return TQJavaConstructorCOM(kJavaEBNativesIdClass, h.out.get());
}

// Java object: op(I*, Arg*, Out**); the existing Java object implementing
// the native object handed out, or null.  No reference reaches Java.
template <class I, class Out, class Arg, class Op>
HObj* JavaObjectWith(HCOM* self, HCOM* handle, Op&& op) {
  Held<I, Out, Arg> h;
  h.self = Take<I>(self);
  if (!h.self) return nullptr;
  // IUnknown as Arg marks a native without a handle argument: the conversion is then not even
  // compiled, h.arg stays null and the lambda ignores it. An operation that really took an
  // IUnknown argument could not use this helper as it stands.
  if constexpr (!std::is_same_v<Arg, IUnknown>) h.arg = Take<Arg>(handle);
  if (static_cast<TQSTATUS>(op(h.self.get(), h.arg.get(), h.out.put())) != TQ_S_OK || !h.out) return nullptr;
  // The lookup needs a live native object, so it runs before h lets go of h.out.
  return TQJavaGetJavaObject(h.out.get());
}

// A Java boolean as a one-byte flag: its low byte, sign-extended.
char FlagOf(std::int32_t value) { return static_cast<char>(static_cast<signed char>(value & 0xFF)); }

}  // namespace

// ---- EBHome: ITQEBHome ----------------------------------------------------------

#define JVEB_HOME_STATUS(method, op)                                        \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBHome_##method(HCOM* self) { \
    return StatusOf<ITQEBHome>(self, [](ITQEBHome* h) { return h->op(); }); \
  }
// The argument is asked for ITQEBObject here, whatever Java class the handle has. The lambda
// captures nothing, since both interfaces come in as parameters.
#define JVEB_HOME_OBJECT_STATUS(method, op)                                                           \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBHome_##method(HCOM* self, HCOM* object) {             \
    return StatusWith<ITQEBHome, ITQEBObject>(self, object,                                           \
                                              [](ITQEBHome* h, ITQEBObject* o) { return h->op(o); }); \
  }
#define JVEB_HOME_IDENTIFIER(method, op)                                                              \
  TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBHome_##method(HCOM* self) {                                  \
    return IdentifierOf<ITQEBHome>(self, [](ITQEBHome* h, ITQEBObjectId** id) { return h->op(id); }); \
  }
// The null handle and the IUnknown argument type belong together: they select the branch of
// JavaObjectWith that converts nothing. The unnamed lambda parameter is there only to fit the
// three-parameter form of op.
#define JVEB_HOME_NEW_OBJECT(method, op)                                                   \
  TQJV_NATIVE(HObj*) com_zivezevivi_eb_EBHome_##method(HCOM* self) {                       \
    return JavaObjectWith<ITQEBHome, ITQEBObject, IUnknown>(                               \
        self, nullptr, [](ITQEBHome* h, IUnknown*, ITQEBObject** o) { return h->op(o); }); \
  }
// Out is a macro parameter because the home's methods hand out different interfaces: Activate
// gives an ITQObject, while GetEntityBean and CreateSessionBean give an ITQEBObject. It must match
// the method's out-parameter.
#define JVEB_HOME_OBJECT_FOR_ID(method, op, Out)                                        \
  TQJV_NATIVE(HObj*) com_zivezevivi_eb_EBHome_##method(HCOM* self, HCOM* id) {          \
    return JavaObjectWith<ITQEBHome, Out, ITQEBObjectId>(                               \
        self, id, [](ITQEBHome* h, ITQEBObjectId* i, Out** o) { return h->op(i, o); }); \
  }

// The first name must be spelled as in JVEB_HOME_NATIVES, since it becomes part of the function
// name; the second is the interface method. They may differ in case, as in
// ebObjectUninitTransportCBnative and EBObjectUninitTransportCB.
JVEB_HOME_IDENTIFIER(getIdnative, GetId)
JVEB_HOME_STATUS(initTransportnative, InitTransport)
JVEB_HOME_STATUS(uninitTransportnative, UninitTransport)
JVEB_HOME_STATUS(uninitTransportCBnative, UninitTransportCB)
JVEB_HOME_OBJECT_STATUS(ebObjectUninitTransportCBnative, EBObjectUninitTransportCB)
JVEB_HOME_OBJECT_STATUS(ebObjectReinitTransportnative, EBObjectReinitTransport)
JVEB_HOME_NEW_OBJECT(getEBObjectnative, GetEBObject)
JVEB_HOME_OBJECT_STATUS(releaseEBObjectnative, ReleaseEBObject)
JVEB_HOME_NEW_OBJECT(createEBObjectnative, CreateEBObject)
JVEB_HOME_OBJECT_STATUS(destroyEBObjectnative, DestroyEBObject)
JVEB_HOME_OBJECT_FOR_ID(activatenative, Activate, ITQObject)
JVEB_HOME_IDENTIFIER(getStatelessEBObjectIdnative, GetStatelessEBObjectId)
JVEB_HOME_IDENTIFIER(createStatefulEBObjectIdnative, CreateStatefulEBObjectId)

// The key is the array's first `length` bytes.  A length that does not fit
// the array (a null array counts 0 bytes) gives null and calls nothing, so
// the home never reads past the array.
TQJV_NATIVE(HCOM*)
com_zivezevivi_eb_EBHome_createEntityEBObjectIdnative(HCOM* self, HArrayOfByte* key, std::int32_t length) {
  // The return type is written out so that the error constant and the method's result convert to
  // one type. As the length check sits inside op, it runs only once the receiver has yielded its
  // interface.
  return IdentifierOf<ITQEBHome>(self, [&](ITQEBHome* h, ITQEBObjectId** id) -> TQSTATUS {
    // For an array of 8 bytes, a length of 8 passes and 9 does not. The error status never reaches
    // Java: IdentifierOf turns it into null.
    if (!tqjv::InRange(key, 0, length)) return TQ_E_INVALIDARG;
    // Java bytes are signed and the key is unsigned; the cast keeps the bits, so a Java byte of -1
    // is read as 0xFF.
    return h->CreateEntityEBObjectId(reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(key)),
                                     static_cast<TQULONG>(length), id);
  });
}

JVEB_HOME_OBJECT_STATUS(deactivateEntityBeannative, DeactivateEntityBean)
JVEB_HOME_OBJECT_FOR_ID(getEntityBeannative, GetEntityBean, ITQEBObject)
JVEB_HOME_OBJECT_FOR_ID(createSessionBeannative, CreateSessionBean, ITQEBObject)
JVEB_HOME_OBJECT_STATUS(registerEntityBeannative, RegisterEntityBean)
JVEB_HOME_OBJECT_STATUS(removeCOMnative, RemoveCOM)

// ---- EBHome: ITQEBHomeAdmin -----------------------------------------------------

#define JVEB_ADMIN_SET(method, op)                                                                                \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBHome_##method(HCOM* self, std::int32_t value) {                   \
    return StatusOf<ITQEBHomeAdmin>(self, [&](ITQEBHomeAdmin* a) { return a->op(static_cast<TQULONG>(value)); }); \
  }
#define JVEB_ADMIN_GET(method, op)                                                                 \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBHome_##method(HCOM* self) {                        \
    return NumberOf<ITQEBHomeAdmin>(self, [](ITQEBHomeAdmin* a, TQULONG* v) { return a->op(v); }); \
  }
#define JVEB_ADMIN_RESET(method, op)                                                  \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBHome_##method(HCOM* self) {           \
    return StatusOf<ITQEBHomeAdmin>(self, [](ITQEBHomeAdmin* a) { return a->op(); }); \
  }

JVEB_ADMIN_SET(setEBObjectFreePoolMaxnative, SetEBObjectFreePoolMax)
JVEB_ADMIN_GET(getEBObjectFreePoolMaxnative, GetEBObjectFreePoolMax)
JVEB_ADMIN_SET(setEBObjectPoolMaxnative, SetEBObjectPoolMax)
JVEB_ADMIN_GET(getEBObjectPoolMaxnative, GetEBObjectPoolMax)
JVEB_ADMIN_SET(setEBImplFreePoolMaxnative, SetEBImplFreePoolMax)
JVEB_ADMIN_GET(getEBImplFreePoolMaxnative, GetEBImplFreePoolMax)
JVEB_ADMIN_SET(setEBImplPoolMaxnative, SetEBImplPoolMax)
JVEB_ADMIN_GET(getEBImplPoolMaxnative, GetEBImplPoolMax)
JVEB_ADMIN_GET(getCurrentEBObjectPoolSizenative, GetCurrentEBObjectPoolSize)
JVEB_ADMIN_GET(getCurrentEBImplPoolSizenative, GetCurrentEBImplPoolSize)
JVEB_ADMIN_RESET(resetEBObjectPoolAllocErrorCountnative, ResetEBObjectPoolAllocErrorCount)
JVEB_ADMIN_GET(getEBObjectPoolAllocErrorCountnative, GetEBObjectPoolAllocErrorCount)
JVEB_ADMIN_RESET(resetEBImplPoolAllocErrorCountnative, ResetEBImplPoolAllocErrorCount)
JVEB_ADMIN_GET(getEBImplPoolAllocErrorCountnative, GetEBImplPoolAllocErrorCount)
JVEB_ADMIN_RESET(resetSystemExceptionCountnative, ResetSystemExceptionCount)
JVEB_ADMIN_GET(getSystemExceptionCountnative, GetSystemExceptionCount)
JVEB_ADMIN_RESET(resetApplicationExceptionCountnative, ResetApplicationExceptionCount)
JVEB_ADMIN_GET(getApplicationExceptionCountnative, GetApplicationExceptionCount)
JVEB_ADMIN_SET(setSessionTimerIntervalnative, SetSessionTimerInterval)
JVEB_ADMIN_GET(getSessionTimerIntervalnative, GetSessionTimerInterval)

// ---- EBObject: ITQEBObject ------------------------------------------------------

#define JVEB_OBJECT_STATUS(method, op)                                          \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBObject_##method(HCOM* self) {   \
    return StatusOf<ITQEBObject>(self, [](ITQEBObject* o) { return o->op(); }); \
  }
#define JVEB_OBJECT_TID(method, op)                                                                       \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBObject_##method(HCOM* self, std::int32_t tid) {           \
    return StatusOf<ITQEBObject>(self, [&](ITQEBObject* o) { return o->op(static_cast<TQULONG>(tid)); }); \
  }

TQJV_NATIVE(HObj*) com_zivezevivi_eb_EBObject_getEBHomenative(HCOM* self) {
  // Goes from a bean object back to its home by the same no-argument form as JVEB_HOME_NEW_OBJECT,
  // with ITQEBHome as the interface handed out.
  return JavaObjectWith<ITQEBObject, ITQEBHome, IUnknown>(
      self, nullptr, [](ITQEBObject* o, IUnknown*, ITQEBHome** home) { return o->GetEBHome(home); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBObject_getIdnative(HCOM* self) {
  return IdentifierOf<ITQEBObject>(self, [](ITQEBObject* o, ITQEBObjectId** id) { return o->GetId(id); });
}
// Some names also occur in EBHome with another shape: activatenative here returns a status and
// takes no identifier, and removeCOMnative takes no object. The class part of the function name
// keeps them apart.
JVEB_OBJECT_STATUS(initnative, Init)
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBObject_assignIdnative(HCOM* self, HCOM* id) {
  return StatusWith<ITQEBObject, ITQEBObjectId>(self, id,
                                                [](ITQEBObject* o, ITQEBObjectId* i) { return o->AssignId(i); });
}
JVEB_OBJECT_STATUS(revokeIdnative, RevokeId)
JVEB_OBJECT_STATUS(activatenative, Activate)
JVEB_OBJECT_STATUS(initTransportnative, InitTransport)
JVEB_OBJECT_STATUS(uninitTransportnative, UninitTransport)
JVEB_OBJECT_STATUS(uninitTransportCBnative, UninitTransportCB)
JVEB_OBJECT_STATUS(destroynative, Destroy)
JVEB_OBJECT_STATUS(removeCOMnative, RemoveCOM)
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBObject_isTimeOutnative(HCOM* self, std::int32_t interval) {
  // The answer comes through the out-parameter, so NumberOf is used and the status itself is not
  // returned. A result of 0 therefore also covers a call that did not return TQ_S_OK and a
  // receiver without the interface.
  return NumberOf<ITQEBObject>(self, [&](ITQEBObject* o, TQULONG* timedOut) {
    return o->IsTimeOut(static_cast<TQULONG>(interval), timedOut);
  });
}
JVEB_OBJECT_TID(afterAssociationnative, AfterAssociation)
JVEB_OBJECT_TID(beforeCompletionnative, BeforeCompletion)
TQJV_NATIVE(std::int32_t)
com_zivezevivi_eb_EBObject_afterCompletionnative(HCOM* self, std::int32_t tid, std::int32_t committed) {
  // Written by hand because JVEB_OBJECT_TID passes the tid alone. The boolean arrives as a 32-bit
  // integer and only its low byte counts: 1 gives 1, 255 gives -1 and 256 gives 0.
  return StatusOf<ITQEBObject>(
      self, [&](ITQEBObject* o) { return o->AfterCompletion(static_cast<TQULONG>(tid), FlagOf(committed)); });
}

// Comes after the definitions and covers both classes through the one list in ebnatives.h, so a
// new native needs its definition above and an entry there.
TQJV_DEFINE_STUBS(JVEB_NATIVES)
