// The natives of com.zivezevivi.eb.EBTransportMgr (the container's transport
// manager, ITQEBTransportMgr), EBActivatorCB (its activator,
// ITQEBActivatorCB), EBSessionSyncCB (a session bean's transaction callbacks,
// ITQEBSessionSyncCB) and EBSecurityMgr (the container's security manager:
// ITQEBClientInterceptor, ITQEBServerInterceptor and ITQEBPrincipalMgr).
// Each native makes exactly one call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqjvcom.h"
#include "tqjvstub.h"

// The handle classes the natives make.
inline constexpr const char* kJavaInterceptorCBClass = "com/zivezevivi/eb/InterceptorCB";
// Written in the slash form without the "L" and ";" that the signatures add. It must stay in step
// with the return type of getActivatorCBnative below. The class named is ActivatorCB, not the
// EBActivatorCB whose natives are listed here.
inline constexpr const char* kJavaActivatorCBClass = "com/zivezevivi/eb/ActivatorCB";

// The buffer of the system identity's name.
inline constexpr std::size_t kJavaEBIdentitySize = 256;

// These type descriptors are macros and not constants because the rows below rely on the joining
// of adjacent string literals. For registernative, "(I" JVEBTR_STRING JVEBTR_COM ")I" becomes
// "(ILjava/lang/String;Lcom/zivezevivi/types/COM;)I".
#define JVEBTR_COM "Lcom/zivezevivi/types/COM;"
// The semicolon is part of the descriptor and ends the class name. After the closing parenthesis
// it gives the return type: "()" JVEBTR_STRING becomes "()Ljava/lang/String;".
#define JVEBTR_STRING "Ljava/lang/String;"
// Java is held to an EBObjectId here, while the C++ natives declare the parameter as a plain COM
// handle and ask it for ITQEBObjectId.
#define JVEBTR_OID "Lcom/zivezevivi/eb/EBObjectId;"
// Matches the Hcom_zivezevivi_types_GUID parameter of getEBHomenative, which is a handle type of
// its own and goes through GuidOf instead of Arg.
#define JVEBTR_GUID "Lcom/zivezevivi/types/GUID;"
// The three arguments of the interceptor natives: request, colocated, closure.
#define JVEBTR_STEP "(Lcom/zivezevivi/eb/InterceptorRequest;ZLcom/zivezevivi/eb/Closure;)I"

// EBTransportMgr: ITQEBTransportMgr.
#define JVEB_TRANSPORT_NATIVES(X)                                                                                \
  X(com_zivezevivi_eb, EBTransportMgr, registernative, "(I" JVEBTR_STRING JVEBTR_COM ")I", instance)             \
  X(com_zivezevivi_eb, EBTransportMgr, unregisternative, "(I)" JVEBTR_COM, instance)                             \
  X(com_zivezevivi_eb, EBTransportMgr, lookupnative, "(I)" JVEBTR_COM, instance)                                 \
  X(com_zivezevivi_eb, EBTransportMgr, getInterceptorCBnative, "(I)Lcom/zivezevivi/eb/InterceptorCB;", instance) \
  X(com_zivezevivi_eb, EBTransportMgr, getActivatorCBnative, "(I)Lcom/zivezevivi/eb/ActivatorCB;", instance)     \
  X(com_zivezevivi_eb, EBTransportMgr, isRegisterednative, "(I)Z", instance)

// EBActivatorCB: ITQEBActivatorCB.
#define JVEB_ACTIVATOR_NATIVES(X)                                                      \
  X(com_zivezevivi_eb, EBActivatorCB, activatenative, "(" JVEBTR_OID ")I", instance)   \
  X(com_zivezevivi_eb, EBActivatorCB, deactivatenative, "(" JVEBTR_OID ")I", instance) \
  X(com_zivezevivi_eb, EBActivatorCB, getEBHomenative, "(" JVEBTR_GUID ")Ljava/lang/Object;", instance)

// EBSessionSyncCB: ITQEBSessionSyncCB.
#define JVEB_SESSIONSYNC_NATIVES(X)                                              \
  X(com_zivezevivi_eb, EBSessionSyncCB, afterCompletionnative, "(Z)I", instance) \
  X(com_zivezevivi_eb, EBSessionSyncCB, beforeCompletionnative, "()I", instance) \
  X(com_zivezevivi_eb, EBSessionSyncCB, beginTransactionnative, "()I", instance)

// EBSecurityMgr: ITQEBClientInterceptor, ITQEBServerInterceptor, then
// ITQEBPrincipalMgr.
#define JVEB_SECURITY_NATIVES(X)                                                             \
  X(com_zivezevivi_eb, EBSecurityMgr, sendRequestPreMarshalnative, JVEBTR_STEP, instance)    \
  X(com_zivezevivi_eb, EBSecurityMgr, sendRequestPostMarshalnative, JVEBTR_STEP, instance)   \
  X(com_zivezevivi_eb, EBSecurityMgr, receiveReplynative, JVEBTR_STEP, instance)             \
  X(com_zivezevivi_eb, EBSecurityMgr, requestFailurenative, JVEBTR_STEP, instance)           \
  X(com_zivezevivi_eb, EBSecurityMgr, sendReplyPreMarshalnative, JVEBTR_STEP, instance)      \
  X(com_zivezevivi_eb, EBSecurityMgr, sendReplyPostMarshalnative, JVEBTR_STEP, instance)     \
  X(com_zivezevivi_eb, EBSecurityMgr, receiveRequestnative, JVEBTR_STEP, instance)           \
  X(com_zivezevivi_eb, EBSecurityMgr, replyFailurenative, JVEBTR_STEP, instance)             \
  X(com_zivezevivi_eb, EBSecurityMgr, getSystemIdentitynative, "()" JVEBTR_STRING, instance) \
  X(com_zivezevivi_eb, EBSecurityMgr, setSystemIdentitynative, "(" JVEBTR_STRING ")I", instance)

// The groups are expanded one after another with nothing between the rows, so X must produce text
// that is complete in itself. X gets five arguments: package, class, method, signature and the
// word `instance`. A new group has to be added here as well, since the stubs are defined from this
// list alone.
#define JVEB_TRANS_NATIVES(X) \
  JVEB_TRANSPORT_NATIVES(X) JVEB_ACTIVATOR_NATIVES(X) JVEB_SESSIONSYNC_NATIVES(X) JVEB_SECURITY_NATIVES(X)
