// The natives of libjvbean and the Java classes they work on: the EJB
// binder com.zivezevivi.eb.EJBBinder (a COM whose `pUnk` receives the native
// binder) and the bean module class com.zivezevivi.eb.EBModule.
#pragma once

#include <cstdint>

#include "tqjvcom.h"

TQJV_COM_SUBCLASS(com_zivezevivi_eb_EJBBinder);
TQJV_COM_SUBCLASS(com_zivezevivi_eb_EBModule);

inline constexpr const char* kJavaEJBBinderClass = "com/zivezevivi/eb/EJBBinder";
inline constexpr const char* kJavaEBModuleClass = "com/zivezevivi/eb/EBModule";
// The Java handle of a bean object identifier, handed to createEBHome.
inline constexpr const char* kJavaEBObjectIdClass = "com/zivezevivi/eb/EBObjectId";

// The Java EJB binder's bind, and the Java home factory's two methods.
inline constexpr const char* kJavaEJBBindSig =
    "(Lcom/zivezevivi/types/GUID;IILcom/zivezevivi/IObject;)Lcom/zivezevivi/IObject;";
inline constexpr const char* kJavaCreateEBHomeSig = "(Lcom/zivezevivi/IEBObjectId;)Lcom/zivezevivi/IEBHome;";
inline constexpr const char* kJavaDestroyEBHomeSig = "()V";

#define JVBEAN_COM "Lcom/zivezevivi/types/COM;"

#define JVBEAN_NATIVES(X)                                                     \
  X(com_zivezevivi_eb, EJBBinder, initCoreInt, "(" JVBEAN_COM ")V", instance) \
  X(com_zivezevivi_eb, EBModule, initnative, "(" JVBEAN_COM ")I", instance)
