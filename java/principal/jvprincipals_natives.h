// The natives of libjvprincipals: principals (Principal, PrincipalGroup,
// PrincipalUser), the principal module (PrincipalModule), the per-thread
// principal manager (PrincipalMgr) and the caller questions (CallerMgr), all
// of the package com.zivezevivi.principal.
#pragma once

// These are JVM type descriptors, with a leading L and a closing semicolon. They are string
// literals so that the compiler joins them with their neighbours: "(" JVPRINC_STR ")I" becomes
// "(Ljava/lang/String;)I", a method that takes a String and returns an int.
#define JVPRINC_STR "Ljava/lang/String;"
// The general object type, used for the result of getAssocDatanative and for the last argument of
// setAssocDatanative, where the kind of object is not fixed.
#define JVPRINC_COM "Lcom/zivezevivi/types/COM;"
// Used wherever a user or a group may be passed, and for the result of createPrincipalnative,
// which can be either.
#define JVPRINC_PRINCIPAL "Lcom/zivezevivi/principal/Principal;"
// On the C++ side a Buffer arrives as a plain COM handle, so only this descriptor ties the
// argument to the Java class. The buffer natives read "(Lcom/zivezevivi/util/Buffer;I)I" in full.
#define JVPRINC_BUFFER "Lcom/zivezevivi/util/Buffer;"

// The principal natives, in each of the three principal classes.
#define JVPRINC_PRINCIPAL_NATIVES_OF(X, Cls)                                             \
  X(com_zivezevivi_principal, Cls, getPrincipalDomainnative, "()" JVPRINC_STR, instance) \
  X(com_zivezevivi_principal, Cls, getPrincipalIdnative, "()" JVPRINC_STR, instance)     \
  X(com_zivezevivi_principal, Cls, getPrincipalTypenative, "()I", instance)              \
  X(com_zivezevivi_principal, Cls, getPrincipalNamenative, "()" JVPRINC_STR, instance)   \
  X(com_zivezevivi_principal, Cls, setPrincipalNamenative, "(" JVPRINC_STR ")I", instance)

// The marshalling and associated-data natives, in PrincipalGroup and
// PrincipalUser.
#define JVPRINC_MARSHAL_NATIVES_OF(X, Cls)                                                             \
  X(com_zivezevivi_principal, Cls, marshalSizenative, "()I", instance)                                 \
  X(com_zivezevivi_principal, Cls, marshalnative, "()I", instance)                                     \
  X(com_zivezevivi_principal, Cls, unmarshalnative, "([BI)I", instance)                                \
  X(com_zivezevivi_principal, Cls, marshalBuffernative, "(" JVPRINC_BUFFER "I)I", instance)            \
  X(com_zivezevivi_principal, Cls, unmarshalBuffernative, "(" JVPRINC_BUFFER "I)I", instance)          \
  X(com_zivezevivi_principal, Cls, getAssocDatanative, "(" JVPRINC_STR "I)" JVPRINC_COM, instance)     \
  X(com_zivezevivi_principal, Cls, getAssocDataTypenative, "(" JVPRINC_STR "I)" JVPRINC_STR, instance) \
  X(com_zivezevivi_principal, Cls, setAssocDatanative, "(" JVPRINC_STR JVPRINC_STR "I" JVPRINC_COM ")I", instance)

// The one list of the library's natives, expanded by passing a macro as X. Each row gives the
// package with underscores, the class, the method, its JVM descriptor and whether it is an
// instance or a static method. It yields 45 rows: 5 for each of three classes, 8 for each of two,
// and 14 single ones. A descriptor must follow the parameters of its C++ function after the
// receiver: "(I" JVPRINC_PRINCIPAL ")Z" stands for an int, then a principal handle, with a bool
// result.
#define JVPRINCIPALS_NATIVES(X)                                                                                 \
  JVPRINC_PRINCIPAL_NATIVES_OF(X, Principal)                                                                    \
  JVPRINC_PRINCIPAL_NATIVES_OF(X, PrincipalGroup)                                                               \
  JVPRINC_PRINCIPAL_NATIVES_OF(X, PrincipalUser)                                                                \
  JVPRINC_MARSHAL_NATIVES_OF(X, PrincipalGroup)                                                                 \
  JVPRINC_MARSHAL_NATIVES_OF(X, PrincipalUser)                                                                  \
  X(com_zivezevivi_principal, PrincipalModule, createPrincipalnative, "(" JVPRINC_STR "II)" JVPRINC_PRINCIPAL,  \
    instance)                                                                                                   \
  X(com_zivezevivi_principal, PrincipalModule, getPrincipalGroupnative,                                         \
    "(" JVPRINC_STR ")Lcom/zivezevivi/principal/PrincipalGroup;", instance)                                     \
  X(com_zivezevivi_principal, PrincipalModule, enumPrincipalGroupsnative,                                       \
    "(" JVPRINC_STR "II)Lcom/zivezevivi/util/PrincipalGroup_EnumObject;", instance)                             \
  X(com_zivezevivi_principal, PrincipalGroup, addPrincipalnative, "(I" JVPRINC_PRINCIPAL ")I", instance)        \
  X(com_zivezevivi_principal, PrincipalGroup, removePrincipalnative, "(" JVPRINC_STR "I)I", instance)           \
  X(com_zivezevivi_principal, PrincipalGroup, getPrincipalnative,                                               \
    "(" JVPRINC_STR "I)Lcom/zivezevivi/principal/PrincipalUser;", instance)                                     \
  X(com_zivezevivi_principal, PrincipalGroup, hasPrincipalnative, "(I" JVPRINC_PRINCIPAL ")Z", instance)        \
  X(com_zivezevivi_principal, PrincipalGroup, enumPrincipalsnative,                                             \
    "(" JVPRINC_STR "II)Lcom/zivezevivi/util/EnumObject;", instance)                                            \
  X(com_zivezevivi_principal, PrincipalUser, getAuthDatanative, "(II)" JVPRINC_STR, instance)                   \
  X(com_zivezevivi_principal, PrincipalUser, setAuthDatanative, "(II" JVPRINC_STR ")I", instance)               \
  X(com_zivezevivi_principal, PrincipalMgr, setPrincipalnative, "(" JVPRINC_PRINCIPAL ")I", instance)           \
  X(com_zivezevivi_principal, PrincipalMgr, getPrincipalnative, "()Lcom/zivezevivi/principal/PrincipalUser;",   \
    instance)                                                                                                   \
  X(com_zivezevivi_principal, CallerMgr, getCallerNamenative, "(Lcom/zivezevivi/context/Context;)" JVPRINC_STR, \
    static_)                                                                                                    \
  X(com_zivezevivi_principal, CallerMgr, isCallerInGroupnative,                                                 \
    "(Lcom/zivezevivi/context/Context;" JVPRINC_STR ")Z", static_)

// Classes of the results.
inline constexpr const char* kJavaPrincipalUserClass = "com/zivezevivi/principal/PrincipalUser";
// Class names are written with slashes but without the L and the semicolon of a descriptor, so the
// JVPRINC_ macros above cannot be used in their place. Renaming a Java class means changing both
// forms.
inline constexpr const char* kJavaPrincipalGroupClass = "com/zivezevivi/principal/PrincipalGroup";
// Wraps the enumerator over a group's principals and must stay equal to the return type declared
// for enumPrincipalsnative.
inline constexpr const char* kJavaEnumObjectClass = "com/zivezevivi/util/EnumObject";
// Wraps the enumerator over a domain's groups. It is kept apart from the general class because
// enumPrincipalGroupsnative declares this more specific return type, and an object of another,
// unrelated class would not fit it.
inline constexpr const char* kJavaGroupEnumObjectClass = "com/zivezevivi/util/PrincipalGroup_EnumObject";
