// The natives of libjvbinder and the Java classes they read: the binder
// objects of com.zivezevivi.bind, its binder module and client classes, and
// the result holders of BindData and GetClassSpace.
#pragma once

#include <cstdint>

#include "tqjvcom.h"
#include "tqjvdata.h"

// A Java binder object (BinderJ, BinderServlet): its first field holds the
// native binder made over it; the fourth is handed to every component it
// binds.  The two between are the Java class's own.
struct Classcom_zivezevivi_bind_BinderJ {
  std::int32_t pUnk;
  Hjava_lang_Object* second;
  Hjava_lang_Object* third;
  Hjava_lang_Object* fourth;
};
NMI_SUBHANDLE(com_zivezevivi_bind_BinderJ, com_zivezevivi_types_COM);
using Classcom_zivezevivi_bind_BinderServlet = Classcom_zivezevivi_bind_BinderJ;
NMI_SUBHANDLE(com_zivezevivi_bind_BinderServlet, com_zivezevivi_types_COM);

TQJV_COM_SUBCLASS(com_zivezevivi_bind_BinderBase);
TQJV_COM_SUBCLASS(com_zivezevivi_bind_Binder);
TQJV_COM_SUBCLASS(com_zivezevivi_bind_BindModule);
TQJV_COM_SUBCLASS(com_zivezevivi_bind_BinderBC);
TQJV_COM_SUBCLASS(com_zivezevivi_bind_BinderELC);
TQJV_COM_SUBCLASS(com_zivezevivi_bind_BinderMC);

// The result holders: a byte array and its length.
struct Classcom_zivezevivi_types_bindDataIBinder {
  HArrayOfByte* data;
  std::int32_t length;
};
using Classcom_zivezevivi_types_getClassSpaceIModuleBinder = Classcom_zivezevivi_types_bindDataIBinder;

inline constexpr const char* kJavaBinderJClass = "com/zivezevivi/bind/BinderJ";
inline constexpr const char* kJavaBinderServletClass = "com/zivezevivi/bind/BinderServlet";
inline constexpr const char* kJavaBindDataHolder = "com/zivezevivi/types/bindDataIBinder";
inline constexpr const char* kJavaClassSpaceHolder = "com/zivezevivi/types/getClassSpaceIModuleBinder";
inline constexpr const char* kJavaValListClass = "com/zivezevivi/util/ValList";
inline constexpr const char* kJavaRequestClass = "com/zivezevivi/req/Request";

// The Java binder's bind, and the bound component's execute.
inline constexpr const char* kJavaBindSig =
    "(Lcom/zivezevivi/types/GUID;IILcom/zivezevivi/IObject;)Lcom/zivezevivi/IObject;";
inline constexpr const char* kJavaExecuteSig =
    "(ILcom/zivezevivi/IObject;Lcom/zivezevivi/IObject;Lcom/zivezevivi/IObject;IIILcom/zivezevivi/IObject;"
    "Lcom/zivezevivi/IObject;)I";

#define JVBINDER_COM "Lcom/zivezevivi/types/COM;"
#define JVBINDER_GUID "Lcom/zivezevivi/types/GUID;"

#define JVBINDER_NATIVES(X)                                                                                      \
  X(com_zivezevivi_bind, BinderJ, initCoreInt, "(" JVBINDER_COM ")V", instance)                                  \
  X(com_zivezevivi_bind, BinderServlet, initCoreInt, "(" JVBINDER_COM ")V", instance)                            \
  X(com_zivezevivi_bind, BinderBase, initnative, "(" JVBINDER_COM ")I", instance)                                \
  X(com_zivezevivi_bind, BinderBase, uninitnative, "(" JVBINDER_COM ")I", instance)                              \
  X(com_zivezevivi_bind, Binder, bindnative, "(" JVBINDER_GUID "II" JVBINDER_COM ")" JVBINDER_COM, instance)     \
  X(com_zivezevivi_bind, Binder, bindDatanative,                                                                 \
    "(" JVBINDER_GUID "III" JVBINDER_COM ")Lcom/zivezevivi/types/bindDataIBinder;", instance)                    \
  X(com_zivezevivi_bind, BindModule, setClassSpacenative, "([B)I", instance)                                     \
  X(com_zivezevivi_bind, BindModule, getClassSpacenative, "()Lcom/zivezevivi/types/getClassSpaceIModuleBinder;", \
    instance)                                                                                                    \
  X(com_zivezevivi_bind, BindModule, createBindernative, "()" JVBINDER_COM, instance)                            \
  X(com_zivezevivi_bind, BinderBC, setObjectnative, "(" JVBINDER_COM ")I", instance)                             \
  X(com_zivezevivi_bind, BinderBC, getObjectnative, "()" JVBINDER_COM, instance)                                 \
  X(com_zivezevivi_bind, BinderELC, setObjectnative, "(" JVBINDER_COM ")I", instance)                            \
  X(com_zivezevivi_bind, BinderELC, getObjectnative, "()" JVBINDER_COM, instance)                                \
  X(com_zivezevivi_bind, BinderMC, setObjectnative, "(" JVBINDER_COM ")I", instance)                             \
  X(com_zivezevivi_bind, BinderMC, getObjectnative, "()" JVBINDER_COM, instance)

struct ITQValList;
// Removes the value "IS_SERVLET_REQUEST" from a value list: RemoveVal's
// status (0x80240014 for a null list).
TQ_EXPORT TQSTATUS TQRemoveServletTag(ITQValList* list);
