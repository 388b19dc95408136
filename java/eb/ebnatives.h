// The natives of com.zivezevivi.eb.EBHome and com.zivezevivi.eb.EBObject:
// Java handles of a native bean home (ITQEBHome, and ITQEBHomeAdmin for the
// pool, counter and timer natives) and of a native bean object
// (ITQEBObject).  Each native makes exactly one call and returns its status,
// a number, a new identifier handle or the Java object that implements the
// native object handed out.
#pragma once

#include "tqjvcom.h"
#include "tqjvstub.h"

// The identifier handles the natives make.
inline constexpr const char* kJavaEBNativesIdClass = "com/zivezevivi/eb/EBObjectId";
// Class names are written with slashes, the form the Java virtual machine uses internally, not
// with the dots of Java source. The name must stay in step with the package and class columns of
// the EBHome entries below, which spell the same class with underscores.
inline constexpr const char* kJavaEBHomeClass = "com/zivezevivi/eb/EBHome";
// The same class appears in JVEB_OBJ as a type descriptor, so renaming the Java class means
// changing this constant, that macro and the EBObject entries together.
inline constexpr const char* kJavaEBObjectClass = "com/zivezevivi/eb/EBObject";

// A type descriptor: L, the class name with slashes, then a semicolon. It is a macro and not a
// constant because the lists rely on the compiler joining adjacent string literals: "(" JVEB_OBJ
// ")I" becomes "(Lcom/zivezevivi/eb/EBObject;)I", a method taking one EBObject and returning an
// int.
#define JVEB_OBJ "Lcom/zivezevivi/eb/EBObject;"
// Used both as a parameter and as a result. As a result it must name the same class as
// kJavaEBNativesIdClass, because the natives build their new handles from that constant. For
// example, "([BI)" JVEB_OID describes a byte array and an int going in, the key and its length,
// and an EBObjectId coming out.
#define JVEB_OID "Lcom/zivezevivi/eb/EBObjectId;"
// The result type of natives that return the Java object behind a native one. Its class is
// whatever implements the bean or home, so the descriptor promises no more than Object; on the C++
// side these natives return Hjava_lang_Object*.
#define JVEB_JAVA "Ljava/lang/Object;"

// EBHome: ITQEBHome, then ITQEBHomeAdmin from setEBObjectFreePoolMaxnative on.
#define JVEB_HOME_NATIVES(X)                                                                  \
  X(com_zivezevivi_eb, EBHome, getIdnative, "()" JVEB_OID, instance)                          \
  X(com_zivezevivi_eb, EBHome, initTransportnative, "()I", instance)                          \
  X(com_zivezevivi_eb, EBHome, uninitTransportnative, "()I", instance)                        \
  X(com_zivezevivi_eb, EBHome, uninitTransportCBnative, "()I", instance)                      \
  X(com_zivezevivi_eb, EBHome, ebObjectUninitTransportCBnative, "(" JVEB_OBJ ")I", instance)  \
  X(com_zivezevivi_eb, EBHome, ebObjectReinitTransportnative, "(" JVEB_OBJ ")I", instance)    \
  X(com_zivezevivi_eb, EBHome, getEBObjectnative, "()" JVEB_JAVA, instance)                   \
  X(com_zivezevivi_eb, EBHome, releaseEBObjectnative, "(" JVEB_OBJ ")I", instance)            \
  X(com_zivezevivi_eb, EBHome, createEBObjectnative, "()" JVEB_JAVA, instance)                \
  X(com_zivezevivi_eb, EBHome, destroyEBObjectnative, "(" JVEB_OBJ ")I", instance)            \
  X(com_zivezevivi_eb, EBHome, activatenative, "(" JVEB_OID ")" JVEB_JAVA, instance)          \
  X(com_zivezevivi_eb, EBHome, getStatelessEBObjectIdnative, "()" JVEB_OID, instance)         \
  X(com_zivezevivi_eb, EBHome, createStatefulEBObjectIdnative, "()" JVEB_OID, instance)       \
  X(com_zivezevivi_eb, EBHome, createEntityEBObjectIdnative, "([BI)" JVEB_OID, instance)      \
  X(com_zivezevivi_eb, EBHome, deactivateEntityBeannative, "(" JVEB_OBJ ")I", instance)       \
  X(com_zivezevivi_eb, EBHome, getEntityBeannative, "(" JVEB_OID ")" JVEB_JAVA, instance)     \
  X(com_zivezevivi_eb, EBHome, createSessionBeannative, "(" JVEB_OID ")" JVEB_JAVA, instance) \
  X(com_zivezevivi_eb, EBHome, registerEntityBeannative, "(" JVEB_OBJ ")I", instance)         \
  X(com_zivezevivi_eb, EBHome, removeCOMnative, "(" JVEB_OBJ ")I", instance)                  \
  X(com_zivezevivi_eb, EBHome, setEBObjectFreePoolMaxnative, "(I)I", instance)                \
  X(com_zivezevivi_eb, EBHome, getEBObjectFreePoolMaxnative, "()I", instance)                 \
  X(com_zivezevivi_eb, EBHome, setEBObjectPoolMaxnative, "(I)I", instance)                    \
  X(com_zivezevivi_eb, EBHome, getEBObjectPoolMaxnative, "()I", instance)                     \
  X(com_zivezevivi_eb, EBHome, setEBImplFreePoolMaxnative, "(I)I", instance)                  \
  X(com_zivezevivi_eb, EBHome, getEBImplFreePoolMaxnative, "()I", instance)                   \
  X(com_zivezevivi_eb, EBHome, setEBImplPoolMaxnative, "(I)I", instance)                      \
  X(com_zivezevivi_eb, EBHome, getEBImplPoolMaxnative, "()I", instance)                       \
  X(com_zivezevivi_eb, EBHome, getCurrentEBObjectPoolSizenative, "()I", instance)             \
  X(com_zivezevivi_eb, EBHome, getCurrentEBImplPoolSizenative, "()I", instance)               \
  X(com_zivezevivi_eb, EBHome, resetEBObjectPoolAllocErrorCountnative, "()I", instance)       \
  X(com_zivezevivi_eb, EBHome, getEBObjectPoolAllocErrorCountnative, "()I", instance)         \
  X(com_zivezevivi_eb, EBHome, resetEBImplPoolAllocErrorCountnative, "()I", instance)         \
  X(com_zivezevivi_eb, EBHome, getEBImplPoolAllocErrorCountnative, "()I", instance)           \
  X(com_zivezevivi_eb, EBHome, resetSystemExceptionCountnative, "()I", instance)              \
  X(com_zivezevivi_eb, EBHome, getSystemExceptionCountnative, "()I", instance)                \
  X(com_zivezevivi_eb, EBHome, resetApplicationExceptionCountnative, "()I", instance)         \
  X(com_zivezevivi_eb, EBHome, getApplicationExceptionCountnative, "()I", instance)           \
  X(com_zivezevivi_eb, EBHome, setSessionTimerIntervalnative, "(I)I", instance)               \
  X(com_zivezevivi_eb, EBHome, getSessionTimerIntervalnative, "()I", instance)

// EBObject: ITQEBObject.
#define JVEB_OBJECT_NATIVES(X)                                                \
  X(com_zivezevivi_eb, EBObject, getEBHomenative, "()" JVEB_JAVA, instance)   \
  X(com_zivezevivi_eb, EBObject, getIdnative, "()" JVEB_OID, instance)        \
  X(com_zivezevivi_eb, EBObject, initnative, "()I", instance)                 \
  X(com_zivezevivi_eb, EBObject, assignIdnative, "(" JVEB_OID ")I", instance) \
  X(com_zivezevivi_eb, EBObject, revokeIdnative, "()I", instance)             \
  X(com_zivezevivi_eb, EBObject, activatenative, "()I", instance)             \
  X(com_zivezevivi_eb, EBObject, initTransportnative, "()I", instance)        \
  X(com_zivezevivi_eb, EBObject, uninitTransportnative, "()I", instance)      \
  X(com_zivezevivi_eb, EBObject, uninitTransportCBnative, "()I", instance)    \
  X(com_zivezevivi_eb, EBObject, destroynative, "()I", instance)              \
  X(com_zivezevivi_eb, EBObject, removeCOMnative, "()I", instance)            \
  X(com_zivezevivi_eb, EBObject, isTimeOutnative, "(I)I", instance)           \
  X(com_zivezevivi_eb, EBObject, afterAssociationnative, "(I)I", instance)    \
  X(com_zivezevivi_eb, EBObject, beforeCompletionnative, "(I)I", instance)    \
  X(com_zivezevivi_eb, EBObject, afterCompletionnative, "(IZ)I", instance)

// X is the name of a macro taking five arguments: package, class, native, descriptor and the word
// instance. The entries follow each other without commas or semicolons, so X must supply any
// separator itself. Each descriptor has to agree with the C++ definition, where self comes first
// and is not part of the descriptor: "(IZ)I" for afterCompletionnative stands for tid and
// committed, both received as 32-bit integers, and a 32-bit result. A change to a native's
// parameters therefore has to be made in both places.
#define JVEB_NATIVES(X) JVEB_HOME_NATIVES(X) JVEB_OBJECT_NATIVES(X)
