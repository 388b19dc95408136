// The natives of com.zivezevivi.eb.EBMetaControl and com.zivezevivi.eb.EBACL:
// Java handles of a method's control descriptor (ITQEBMetaControl) and of a
// method's access list (ITQEBACL), as the deployment-descriptor natives hand
// them out.  Each native makes exactly one call and returns its status, a
// number, a flag, a string read into a buffer of fixed size, a principal
// wrapper or a named binary value in an array of 4096 elements.
#pragma once

#include <cstdint>

#include "tqjvcom.h"
#include "tqjvstub.h"

inline constexpr const char* kJavaEBMetaControlClass = "com/zivezevivi/eb/EBMetaControl";
inline constexpr const char* kJavaEBACLClass = "com/zivezevivi/eb/EBACL";
// The wrapper of the run-as principal, and the handle class isAuthorized takes.
inline constexpr const char* kJavaEBCtlPrincipalClass = "com/zivezevivi/principal/Principal";

// Buffer sizes of the text and binary results.
inline constexpr std::uint32_t kEBCtlIdentitySize = 80;
inline constexpr std::uint32_t kEBCtlMethodNameSize = 512;
inline constexpr std::uint32_t kEBCtlStringValSize = 256;
inline constexpr std::uint32_t kEBCtlBinaryValSize = 4096;

#define JVEBCTL_STR "Ljava/lang/String;"
#define JVEBCTL_PRINCIPAL "Lcom/zivezevivi/principal/Principal;"

// The seven named-value natives both classes share.
#define JVEBCTL_NAMED_VALUE_NATIVES(X, C)                                                      \
  X(com_zivezevivi_eb, C, getNamedValnative, "(" JVEBCTL_STR ")I", instance)                   \
  X(com_zivezevivi_eb, C, setNamedValnative, "(" JVEBCTL_STR "I)I", instance)                  \
  X(com_zivezevivi_eb, C, getNamedStringValnative, "(" JVEBCTL_STR ")" JVEBCTL_STR, instance)  \
  X(com_zivezevivi_eb, C, setNamedStringValnative, "(" JVEBCTL_STR JVEBCTL_STR ")I", instance) \
  X(com_zivezevivi_eb, C, getNamedBinaryValnative, "(" JVEBCTL_STR ")[B", instance)            \
  X(com_zivezevivi_eb, C, setNamedBinaryValnative, "(" JVEBCTL_STR "[BI)I", instance)          \
  X(com_zivezevivi_eb, C, getNamedBinaryValSizenative, "(" JVEBCTL_STR ")I", instance)

// EBMetaControl: ITQEBMetaControl, in the interface's order.
#define JVEB_CONTROL_NATIVES(X)                                                                  \
  X(com_zivezevivi_eb, EBMetaControl, getIsolationLevelnative, "()I", instance)                  \
  X(com_zivezevivi_eb, EBMetaControl, setIsolationLevelnative, "(I)I", instance)                 \
  X(com_zivezevivi_eb, EBMetaControl, getTransactionAttributenative, "()I", instance)            \
  X(com_zivezevivi_eb, EBMetaControl, setTransactionAttributenative, "(I)I", instance)           \
  X(com_zivezevivi_eb, EBMetaControl, getRunAsModenative, "()I", instance)                       \
  X(com_zivezevivi_eb, EBMetaControl, setRunAsModenative, "(I)I", instance)                      \
  X(com_zivezevivi_eb, EBMetaControl, getIndexnative, "()I", instance)                           \
  X(com_zivezevivi_eb, EBMetaControl, setIndexnative, "(I)I", instance)                          \
  X(com_zivezevivi_eb, EBMetaControl, getPassByValuenative, "()Z", instance)                     \
  X(com_zivezevivi_eb, EBMetaControl, setPassByValuenative, "(Z)I", instance)                    \
  X(com_zivezevivi_eb, EBMetaControl, setRunAsIdentitynative, "(" JVEBCTL_STR ")I", instance)    \
  X(com_zivezevivi_eb, EBMetaControl, getRunAsIdentitynative, "()" JVEBCTL_STR, instance)        \
  X(com_zivezevivi_eb, EBMetaControl, getRunAsPrincipalnative, "()" JVEBCTL_PRINCIPAL, instance) \
  X(com_zivezevivi_eb, EBMetaControl, getMethodNamenative, "()" JVEBCTL_STR, instance)           \
  JVEBCTL_NAMED_VALUE_NATIVES(X, EBMetaControl)

// EBACL: ITQEBACL, in the interface's order.
#define JVEB_ACL_NATIVES(X)                                                              \
  X(com_zivezevivi_eb, EBACL, getIndexnative, "()I", instance)                           \
  X(com_zivezevivi_eb, EBACL, setIndexnative, "(I)I", instance)                          \
  X(com_zivezevivi_eb, EBACL, setAllowedIdentitynative, "(I" JVEBCTL_STR ")I", instance) \
  X(com_zivezevivi_eb, EBACL, clearAllowedIdentitiesnative, "()I", instance)             \
  X(com_zivezevivi_eb, EBACL, getAllowedIdentitynative, "(I)" JVEBCTL_STR, instance)     \
  X(com_zivezevivi_eb, EBACL, getMethodNamenative, "()" JVEBCTL_STR, instance)           \
  X(com_zivezevivi_eb, EBACL, isAuthorizednative, "(" JVEBCTL_PRINCIPAL ")I", instance)  \
  X(com_zivezevivi_eb, EBACL, deletenative, "()I", instance)                             \
  JVEBCTL_NAMED_VALUE_NATIVES(X, EBACL)

#define JVEB_CTL_NATIVES(X) JVEB_CONTROL_NATIVES(X) JVEB_ACL_NATIVES(X)
