// The natives of libjvsecuremod: the authenticator (AuthenticatorModule) and
// the authorizor (AuthorizorModule), of the package com.zivezevivi.security.
#pragma once

// Tabulates the native methods of two Java classes as an X-macro, one entry per method with its
// package, class, name and JVM descriptor. The short macros are string literals that join with
// their neighbours, so they must still be defined wherever the list is expanded.
#define JVSEC_STR "Ljava/lang/String;"
#define JVSEC_COM "Lcom/zivezevivi/types/COM;"
#define JVSEC_CRED "Lcom/zivezevivi/security/Cred;"

// Each descriptor must match the Java declaration exactly: "[BI" is a byte array, then an int.
#define JVSECUREMOD_NATIVES(X)                                                                                   \
  X(com_zivezevivi_security, AuthenticatorModule, authenticatenative,                                            \
    "(" JVSEC_STR "II" JVSEC_STR "[BI)" JVSEC_CRED, instance)                                                    \
  X(com_zivezevivi_security, AuthenticatorModule, authenticateContinuenative, "(I[BI" JVSEC_CRED ")" JVSEC_CRED, \
    instance)                                                                                                    \
  X(com_zivezevivi_security, AuthorizorModule, isAuthorizednative,                                               \
    "(" JVSEC_STR JVSEC_STR JVSEC_STR "IILcom/zivezevivi/principal/Principal;" JVSEC_COM ")I", instance)         \
  X(com_zivezevivi_security, AuthorizorModule, isAuthorizationPossiblenative,                                    \
    "(" JVSEC_STR JVSEC_STR JVSEC_STR "II" JVSEC_COM ")I", instance)

// The bare class name, without the "L" and ";" of JVSEC_CRED; both must name the same class.
inline constexpr const char* kJavaCredClass = "com/zivezevivi/security/Cred";
