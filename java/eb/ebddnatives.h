// The natives of com.zivezevivi.eb.EBMetaDeployment, EBMetaSession and
// EBMetaEntity: Java handles of a bean's deployment descriptor.  The three
// classes share 34 natives that work through ITQEBMetaDeployment whichever
// class the receiver is; EBMetaSession adds 6 through ITQEBMetaSession and
// EBMetaEntity 2 through ITQEBMetaEntity.
#pragma once

#include "tqjvcom.h"
#include "tqjvstub.h"

// The wrappers the natives make.
inline constexpr const char* kJavaEBDDValListClass = "com/zivezevivi/util/ValList";
// This is the slash form of the class name, the same text that JVEBDD_CONTROL wraps between L and
// a semicolon. Change both together, or the wrapper class and the signatures of the natives that
// return it name different classes.
inline constexpr const char* kJavaEBDDControlClass = "com/zivezevivi/eb/EBMetaControl";
// Pairs with JVEBDD_ACL in the same way: the three natives that return an access entry declare
// this class as their result, so the wrapper made must be of this class.
inline constexpr const char* kJavaEBDDACLClass = "com/zivezevivi/eb/EBACL";

// The buffers of the string getters: class and interface names, and named
// string values.
inline constexpr unsigned kEBDDNameBuffer = 80;
// The size is that of the buffer, not of the longest text: a C string of char in it has room for
// 255 characters and the terminating zero.
inline constexpr unsigned kEBDDStringBuffer = 256;

// These type names are macros and not constexpr pointers because the tables below build each
// signature by joining adjacent string literals, which works for literals alone. For example, "("
// JVEBDD_STR ")I" becomes "(Ljava/lang/String;)I", a method that takes a string and returns an
// int. The closing semicolon is part of the type name and must stay.
#define JVEBDD_STR "Ljava/lang/String;"
// Parameters follow one another with no separator, so the text order is the argument order. "(I"
// JVEBDD_COM "I)" reads as an int, a COM handle and another int.
#define JVEBDD_COM "Lcom/zivezevivi/types/COM;"
// Serves as the result of getPropertiesnative and as the argument of setPropertiesnative, so a
// change here alters both signatures at once. It must name the same class as
// kJavaEBDDValListClass.
#define JVEBDD_VALLIST "Lcom/zivezevivi/util/ValList;"
// Appears in the tables as a result type, for the lookups by method and by index and for the
// create call. The delete call names its target by method string and returns an int, so it needs
// no descriptor handle.
#define JVEBDD_CONTROL "Lcom/zivezevivi/eb/EBMetaControl;"
// Follows the same pattern as JVEBDD_CONTROL: returned by two lookups and one create call, while
// deleteACLEntrynative takes the method string instead.
#define JVEBDD_ACL "Lcom/zivezevivi/eb/EBACL;"

// The 34 natives of every descriptor class C, in the interface's order.
#define JVEBDD_SHARED_NATIVES(X, C)                                                                               \
  X(com_zivezevivi_eb, C, getVersionnative, "()I", instance)                                                      \
  X(com_zivezevivi_eb, C, getCurrentVersionnative, "()I", instance)                                               \
  X(com_zivezevivi_eb, C, getBeanHomeNamenative, "()" JVEBDD_STR, instance)                                       \
  X(com_zivezevivi_eb, C, setBeanHomeNamenative, "(" JVEBDD_STR ")I", instance)                                   \
  X(com_zivezevivi_eb, C, getHomeInterfaceClassNamenative, "()" JVEBDD_STR, instance)                             \
  X(com_zivezevivi_eb, C, setHomeInterfaceClassNamenative, "(" JVEBDD_STR ")I", instance)                         \
  X(com_zivezevivi_eb, C, getEnterpriseBeanClassNamenative, "()" JVEBDD_STR, instance)                            \
  X(com_zivezevivi_eb, C, setEnterpriseBeanClassNamenative, "(" JVEBDD_STR ")I", instance)                        \
  X(com_zivezevivi_eb, C, getRemoteInterfaceClassNamenative, "()" JVEBDD_STR, instance)                           \
  X(com_zivezevivi_eb, C, setRemoteInterfaceClassNamenative, "(" JVEBDD_STR ")I", instance)                       \
  X(com_zivezevivi_eb, C, getPropertiesNamenative, "()" JVEBDD_STR, instance)                                     \
  X(com_zivezevivi_eb, C, setPropertiesNamenative, "(" JVEBDD_STR ")I", instance)                                 \
  X(com_zivezevivi_eb, C, getPropertiesnative, "()" JVEBDD_VALLIST, instance)                                     \
  X(com_zivezevivi_eb, C, setPropertiesnative, "(" JVEBDD_VALLIST ")I", instance)                                 \
  X(com_zivezevivi_eb, C, getIsReentrantnative, "()Z", instance)                                                  \
  X(com_zivezevivi_eb, C, setIsReentrantnative, "(Z)I", instance)                                                 \
  X(com_zivezevivi_eb, C, getPassivationTimeoutnative, "()I", instance)                                           \
  X(com_zivezevivi_eb, C, setPassivationTimeoutnative, "(I)I", instance)                                          \
  X(com_zivezevivi_eb, C, getControlDescriptorByMethodnative, "(" JVEBDD_STR JVEBDD_COM "I)" JVEBDD_CONTROL,      \
    instance)                                                                                                     \
  X(com_zivezevivi_eb, C, getACLByMethodnative, "(" JVEBDD_STR JVEBDD_COM "I)" JVEBDD_ACL, instance)              \
  X(com_zivezevivi_eb, C, getControlDescriptorAtIndexnative, "(I" JVEBDD_COM "I)" JVEBDD_CONTROL, instance)       \
  X(com_zivezevivi_eb, C, getACLAtIndexnative, "(I" JVEBDD_COM "I)" JVEBDD_ACL, instance)                         \
  X(com_zivezevivi_eb, C, createControlDescriptornative, "(" JVEBDD_STR JVEBDD_COM "I)" JVEBDD_CONTROL, instance) \
  X(com_zivezevivi_eb, C, deleteControlDescriptornative, "(" JVEBDD_STR JVEBDD_COM "I)I", instance)               \
  X(com_zivezevivi_eb, C, createACLEntrynative, "(" JVEBDD_STR JVEBDD_COM "I)" JVEBDD_ACL, instance)              \
  X(com_zivezevivi_eb, C, deleteACLEntrynative, "(" JVEBDD_STR JVEBDD_COM "I)I", instance)                        \
  X(com_zivezevivi_eb, C, getNamedValnative, "(" JVEBDD_STR ")I", instance)                                       \
  X(com_zivezevivi_eb, C, setNamedValnative, "(" JVEBDD_STR "I)I", instance)                                      \
  X(com_zivezevivi_eb, C, getNamedStringValnative, "(" JVEBDD_STR ")" JVEBDD_STR, instance)                       \
  X(com_zivezevivi_eb, C, setNamedStringValnative, "(" JVEBDD_STR JVEBDD_STR ")I", instance)                      \
  X(com_zivezevivi_eb, C, getNamedBinaryValnative, "(" JVEBDD_STR ")[B", instance)                                \
  X(com_zivezevivi_eb, C, setNamedBinaryValnative, "(" JVEBDD_STR "[BI)I", instance)                              \
  X(com_zivezevivi_eb, C, getNamedBinaryValSizenative, "(" JVEBDD_STR ")I", instance)                             \
  X(com_zivezevivi_eb, C, flushnative, "()I", instance)

// EBMetaSession only: ITQEBMetaSession.
#define JVEBDD_SESSION_NATIVES(X)                                                     \
  X(com_zivezevivi_eb, EBMetaSession, getSessionTimeoutnative, "()I", instance)       \
  X(com_zivezevivi_eb, EBMetaSession, setSessionTimeoutnative, "(I)I", instance)      \
  X(com_zivezevivi_eb, EBMetaSession, getStateManagementTypenative, "()I", instance)  \
  X(com_zivezevivi_eb, EBMetaSession, setStateManagementTypenative, "(I)I", instance) \
  X(com_zivezevivi_eb, EBMetaSession, getIsThreadSafenative, "()Z", instance)         \
  X(com_zivezevivi_eb, EBMetaSession, setIsThreadSafenative, "(Z)I", instance)

// EBMetaEntity only: ITQEBMetaEntity.
#define JVEBDD_ENTITY_NATIVES(X)                                                              \
  X(com_zivezevivi_eb, EBMetaEntity, getPrimaryKeyClassNamenative, "()" JVEBDD_STR, instance) \
  X(com_zivezevivi_eb, EBMetaEntity, setPrimaryKeyClassNamenative, "(" JVEBDD_STR ")I", instance)

// Applies X to 3 times 34 shared entries plus 6 and 2, which makes 110. X receives the package,
// the class, the method name, the signature and the word instance. The entries stand side by side
// with no comma or semicolon between them, so X has to supply whatever separator its use needs. A
// native added to the shared list appears for all three classes, and each of them must then have
// an implementation; one that belongs to a single class goes into that class's own list.
#define JVEBDD_NATIVES(X)                    \
  JVEBDD_SHARED_NATIVES(X, EBMetaDeployment) \
  JVEBDD_SHARED_NATIVES(X, EBMetaSession)    \
  JVEBDD_SHARED_NATIVES(X, EBMetaEntity)     \
  JVEBDD_SESSION_NATIVES(X)                  \
  JVEBDD_ENTITY_NATIVES(X)
