// The natives of com.zivezevivi.eb.EBMetaMgr, EBMetaToolHelp and
// EBMetaAdmin: Java handles of the container's meta-data manager
// (ITQEBMetaMgr), its support object for deployment tools
// (ITQEBMetaToolHelp) and its defaults (ITQEBMetaAdmin).  Each native makes
// exactly one call and returns its status, a number, a flag, a string or a
// new wrapper of the object handed out.
#pragma once

#include "tqjvcom.h"
#include "tqjvstub.h"

// The wrappers the natives make.
inline constexpr const char* kJavaEBMetaDeploymentClass = "com/zivezevivi/eb/EBMetaDeployment";
// Used by both the getter and the creator of session descriptors, so a change of class affects the
// two together.
inline constexpr const char* kJavaEBMetaSessionClass = "com/zivezevivi/eb/EBMetaSession";
// Shared in the same way by getEntityDescriptornative and createEntityDescriptornative.
inline constexpr const char* kJavaEBMetaEntityClass = "com/zivezevivi/eb/EBMetaEntity";
// Both admin-info getters, by GUID and by text, wrap their result in this class.
inline constexpr const char* kJavaEBMetaAdminInfoClass = "com/zivezevivi/eb/EBMetaAdminInfo";
// Lies in the gds package, not eb. The signature of getNameRootnative spells the same class out,
// so the two must change together.
inline constexpr const char* kJavaEBMetaGDSKeyClass = "com/zivezevivi/gds/GDSKey";
// The signature of getPrincipalnative repeats this name with L and a semicolon around it.
inline constexpr const char* kJavaEBMetaPrincipalClass = "com/zivezevivi/principal/Principal";

// The buffers of the tool-help strings.
inline constexpr unsigned kEBMetaGuidBuffer = 64;
// The limit in chars for one principal name, passed to GetPrincipalName as the buffer's size.
inline constexpr unsigned kEBMetaPrincipalNameBuffer = 256;

// A Java type descriptor: L, the class name with slashes, then a semicolon. Adjacent string
// literals join, so "(" JVEBMETA_GUID ")Z" becomes one signature. Without the semicolon the next
// type would be read as part of the class name.
#define JVEBMETA_GUID "Lcom/zivezevivi/types/GUID;"
// Stands for the general object handle, which the C++ side receives as an HCOM*.
#define JVEBMETA_COM "Lcom/zivezevivi/types/COM;"
// Matches an HString* on the C++ side, as a parameter or as the return type.
#define JVEBMETA_STR "Ljava/lang/String;"
// This and the next three are return types. Each must name the same class as its kJava constant
// above, which has neither the L nor the semicolon: the constant picks the class that is made, the
// descriptor the one that Java is promised.
#define JVEBMETA_DEPLOYMENT "Lcom/zivezevivi/eb/EBMetaDeployment;"
#define JVEBMETA_SESSION "Lcom/zivezevivi/eb/EBMetaSession;"
#define JVEBMETA_ENTITY "Lcom/zivezevivi/eb/EBMetaEntity;"
#define JVEBMETA_ADMININFO "Lcom/zivezevivi/eb/EBMetaAdminInfo;"

// EBMetaMgr: ITQEBMetaMgr.  "Z" JVEBMETA_COM "I" is the read-only flag, the
// object handle and the int that the manager's getters take.
#define JVEBMETA_MGR_NATIVES(X)                                                                                   \
  X(com_zivezevivi_eb, EBMetaMgr, getDeploymentDescriptornative,                                                  \
    "(" JVEBMETA_GUID "Z" JVEBMETA_COM "I)" JVEBMETA_DEPLOYMENT, instance)                                        \
  X(com_zivezevivi_eb, EBMetaMgr, getDeploymentDescriptorByStringnative,                                          \
    "(" JVEBMETA_STR "Z" JVEBMETA_COM "I)" JVEBMETA_DEPLOYMENT, instance)                                         \
  X(com_zivezevivi_eb, EBMetaMgr, getSessionDescriptornative,                                                     \
    "(" JVEBMETA_GUID "Z" JVEBMETA_COM "I)" JVEBMETA_SESSION, instance)                                           \
  X(com_zivezevivi_eb, EBMetaMgr, getEntityDescriptornative,                                                      \
    "(" JVEBMETA_GUID "Z" JVEBMETA_COM "I)" JVEBMETA_ENTITY, instance)                                            \
  X(com_zivezevivi_eb, EBMetaMgr, getAdminInfonative, "(" JVEBMETA_GUID "Z" JVEBMETA_COM "I)" JVEBMETA_ADMININFO, \
    instance)                                                                                                     \
  X(com_zivezevivi_eb, EBMetaMgr, getAdminInfoByStringnative,                                                     \
    "(" JVEBMETA_STR "Z" JVEBMETA_COM "I)" JVEBMETA_ADMININFO, instance)                                          \
  X(com_zivezevivi_eb, EBMetaMgr, getNameRootnative, "(" JVEBMETA_COM "I)Lcom/zivezevivi/gds/GDSKey;", instance)  \
  X(com_zivezevivi_eb, EBMetaMgr, isAvailableLocallynative, "(" JVEBMETA_GUID ")Z", instance)                     \
  X(com_zivezevivi_eb, EBMetaMgr, createSessionDescriptornative,                                                  \
    "(" JVEBMETA_GUID JVEBMETA_STR JVEBMETA_COM "I)" JVEBMETA_SESSION, instance)                                  \
  X(com_zivezevivi_eb, EBMetaMgr, createEntityDescriptornative,                                                   \
    "(" JVEBMETA_GUID JVEBMETA_STR JVEBMETA_COM "I)" JVEBMETA_ENTITY, instance)                                   \
  X(com_zivezevivi_eb, EBMetaMgr, removeDescriptornative, "(" JVEBMETA_GUID JVEBMETA_COM "I)I", instance)

// EBMetaToolHelp: ITQEBMetaToolHelp.
#define JVEBMETA_TOOLHELP_NATIVES(X)                                                                        \
  X(com_zivezevivi_eb, EBMetaToolHelp, createNewGuidnative, "()" JVEBMETA_STR, instance)                    \
  X(com_zivezevivi_eb, EBMetaToolHelp, getPrincipalNamenative, "(" JVEBMETA_COM ")" JVEBMETA_STR, instance) \
  X(com_zivezevivi_eb, EBMetaToolHelp, getPrincipalnative,                                                  \
    "(" JVEBMETA_COM ")Lcom/zivezevivi/principal/Principal;", instance)                                     \
  X(com_zivezevivi_eb, EBMetaToolHelp, stopGDSRefreshnative, "()I", instance)

// EBMetaAdmin: ITQEBMetaAdmin, a setter then a getter for each default.
#define JVEBMETA_ADMIN_PAIR(X, name)                                            \
  X(com_zivezevivi_eb, EBMetaAdmin, setDefault##name##native, "(I)I", instance) \
  X(com_zivezevivi_eb, EBMetaAdmin, getDefault##name##native, "()I", instance)
// Nine pairs, so 18 rows. The names must be those given to JVEBMETA_ADMIN in ebmetanatives.cpp,
// since both macros paste them into the same function names. A name added here alone would refer
// to a function that does not exist.
#define JVEBMETA_ADMIN_NATIVES(X)             \
  JVEBMETA_ADMIN_PAIR(X, SessionTimeout)      \
  JVEBMETA_ADMIN_PAIR(X, PassivationTimeout)  \
  JVEBMETA_ADMIN_PAIR(X, TransportTimeout)    \
  JVEBMETA_ADMIN_PAIR(X, CacheSize)           \
  JVEBMETA_ADMIN_PAIR(X, EJBImplFreePoolMax)  \
  JVEBMETA_ADMIN_PAIR(X, EJBImplPoolMax)      \
  JVEBMETA_ADMIN_PAIR(X, EBObjectFreePoolMax) \
  JVEBMETA_ADMIN_PAIR(X, EBObjectPoolMax)     \
  JVEBMETA_ADMIN_PAIR(X, EBTimerInterval)

// Joins 11 manager rows, 4 tool-help rows and 18 defaults, 33 in all, so that one use of
// TQJV_DEFINE_STUBS covers the three classes. X is applied to each row with the package, class,
// method, signature and the word instance, so a new row must keep those five fields in that order.
#define JVEBMETA_NATIVES(X) JVEBMETA_MGR_NATIVES(X) JVEBMETA_TOOLHELP_NATIVES(X) JVEBMETA_ADMIN_NATIVES(X)
