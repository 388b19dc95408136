// The natives of libjvcontext: the context (ITQContext) and the context module
// (ITQModuleContext), with the static bootstrap createContextInit.
#pragma once

#include <cstdint>

#include "tqjvcom.h"
#include "tqjvdata.h"

// jvcontext.cpp passes the module's handle where a COM handle is expected, so both classes have to
// stay subclasses of the COM class.
TQJV_COM_SUBCLASS(com_zivezevivi_context_Context);
TQJV_COM_SUBCLASS(com_zivezevivi_context_ContextModule);

// A row gives package, class, method, Java signature and whether the method is static. The
// signature must follow the C++ parameters in order: setObjectnative's reads as the name, three
// ints, three objects and the timeout, with an int status returned. createContextInit is static,
// so its function leaves the handle parameter unnamed.
#define JVCONTEXT_NATIVES(X)                                                                                    \
  X(com_zivezevivi_context, Context, setObjectnative,                                                           \
    "(Ljava/lang/String;IIILcom/zivezevivi/types/COM;Lcom/zivezevivi/types/COM;Lcom/zivezevivi/types/COM;I)I",  \
    instance)                                                                                                   \
  X(com_zivezevivi_context, Context, getObjectnative,                                                           \
    "(Ljava/lang/String;IIILcom/zivezevivi/types/COM;)Lcom/zivezevivi/types/COM;", instance)                    \
  X(com_zivezevivi_context, ContextModule, setNameSpacenative, "(Ljava/lang/String;)I", instance)               \
  X(com_zivezevivi_context, ContextModule, getNameSpacenative,                                                  \
    "()Lcom/zivezevivi/types/getNameSpaceIModuleContext;", instance)                                            \
  X(com_zivezevivi_context, ContextModule, createContextnative, "()Lcom/zivezevivi/context/Context;", instance) \
  X(com_zivezevivi_context, ContextModule, createContextInit,                                                   \
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Lcom/zivezevivi/types/GUID;"      \
    "Lcom/zivezevivi/types/GUID;Lcom/zivezevivi/types/GUID;Lcom/zivezevivi/types/GUID;)"                        \
    "Lcom/zivezevivi/context/Context;",                                                                         \
    static_)

// Class names are written with slashes, as the Java runtime looks them up. This one is the class
// of the wrappers made by createContextnative and createContextInit.
inline constexpr const char* kJavaContextClass = "com/zivezevivi/context/Context";
inline constexpr const char* kJavaContextModuleClass = "com/zivezevivi/context/ContextModule";

// The holder of GetNameSpace's two outputs.
inline constexpr const char* kJavaNameSpaceHolder = "com/zivezevivi/types/getNameSpaceIModuleContext";
// Native code writes straight into the Java object through this struct, so the order and types of
// the fields must match those of the Java class.
struct Classcom_zivezevivi_types_getNameSpaceIModuleContext {
  // Made from the module's C string by getNameSpacenative.
  Hjava_lang_String* nameSpace;
  // The module's unsigned length, converted to a Java int.
  std::int32_t length;
};

// Init and Uninit of the context module, exported under their C++ names
// (which carry the two handle types) and bound to no Java method.
TQ_EXPORT std::int32_t com_zivezevivi_context_ContextModule_initnative(Hcom_zivezevivi_context_ContextModule* self,
                                                                       Hcom_zivezevivi_types_COM* context);
// The handle types are part of the exported symbol, so changing a parameter type breaks whoever
// links to it.
TQ_EXPORT std::int32_t com_zivezevivi_context_ContextModule_uninitnative(
    Hcom_zivezevivi_context_ContextModule* self, Hcom_zivezevivi_types_COM* context);
