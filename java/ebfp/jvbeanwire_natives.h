// The natives of libjvbeanwire, the Java classes they make and call, and the
// payload factory the library exports.
#pragma once

#include <cstdint>

#include "tqjvcom.h"
#include "tqjvstub.h"
#include "tqunknown.h"

// Java classes made by the natives (handles of native objects).
inline constexpr const char* kJavaFPRequestClass = "com/zivezevivi/ebfp/FPRequest";
// The slashed form is the one that type descriptors use: this name is JVFP_REP below without its
// leading L and closing semicolon. The two must change together, since natives declared to return
// JVFP_REP promise Java an object of that class.
inline constexpr const char* kJavaFPReplyClass = "com/zivezevivi/ebfp/FPReply";
// Must name the same class as JVFP_REF, the declared result of initializenative, getTargetnative
// and the natives that create or look up references.
inline constexpr const char* kJavaFPObjectRefClass = "com/zivezevivi/ebfp/FPObjectRef";
// This class is in the package eb, not ebfp like the three above; JVFP_OID carries the same path.
inline constexpr const char* kJavaEBObjectIdClass = "com/zivezevivi/eb/EBObjectId";
inline constexpr const char* kJavaFPBufferClass = "com/zivezevivi/util/Buffer";
// The stream and buffer classes are the concrete ones in util. The payload signatures below name
// the interfaces IOutputStream and IInputStream instead, so the two sets of names are not
// interchangeable.
inline constexpr const char* kJavaFPOutputStreamClass = "com/zivezevivi/util/OutputStream";
inline constexpr const char* kJavaFPInputStreamClass = "com/zivezevivi/util/InputStream";
// The Java implementation of a payload, made through Creator (dotted name).
inline constexpr const char* kJavaFPSerializableImpl = "com.zivezevivi.ebfp.FPSerializable";

// What the native objects call in Java.
// A skeleton's business methods: (request, reply), no result.
inline constexpr const char* kJavaDispatchSig = "(Lcom/zivezevivi/IFPRequest;Lcom/zivezevivi/IFPReply;)V";
// The skeleton's notice that its dispatcher is gone.
inline constexpr const char* kJavaUninitializeDone = "uninitializeDone";
// A payload writes and reads itself; the int is the status.
inline constexpr const char* kJavaSerializeSig = "(Lcom/zivezevivi/IOutputStream;)I";
// A Java method is found by its exact descriptor, so the parameter must stay the interface type
// that the payload method declares. Putting JVFP_IN here would name the class util.InputStream and
// describe a different method, even if that class implements the interface.
inline constexpr const char* kJavaUnserializeSig = "(Lcom/zivezevivi/IInputStream;)I";

// Method names longer than this (terminator included) are refused by the
// dispatcher, and the request natives copy method texts into a buffer of
// this size; references are written into one of kJvFPRefTextSize.
inline constexpr unsigned kJvFPMethodSize = 512;
inline constexpr unsigned kJvFPRefTextSize = 4096;

// The declaration alone is enough for the pointer returned below; code that calls through the
// pointer needs the full interface.
struct ITQObjectFactory;

// The library's payload factory with one reference for the caller, or null
// before the first successful FPModule.init.
extern "C" TQ_EXPORT ITQObjectFactory* TQEBFPGetCF(void);

// The natives of the skeleton base and the module (the others are defined
// beside their entry stubs).
extern "C" {
// The C++ result is a plain COM handle, but the table declares it to Java as FPObjectRef, so a
// handle returned here must belong to an object of that class. The name is package, class and
// method joined by underscores, matching the three parts of its table row.
TQ_EXPORT Hcom_zivezevivi_types_COM* com_zivezevivi_ebfp_EBOCPSkelBase_initializenative(
    Hcom_zivezevivi_types_COM* self, Hcom_zivezevivi_types_COM* context, Hcom_zivezevivi_types_COM* objectId);
// Takes the same context and object id arguments as initializenative. The result is void, V in the
// table, so a caller gets no status from it.
TQ_EXPORT void com_zivezevivi_ebfp_EBOCPSkelBase_uninitializenative(Hcom_zivezevivi_types_COM* self,
                                                                    Hcom_zivezevivi_types_COM* context,
                                                                    Hcom_zivezevivi_types_COM* objectId);
TQ_EXPORT std::int32_t com_zivezevivi_ebfp_FPModule_initnative(Hcom_zivezevivi_types_COM* self,
                                                               Hcom_zivezevivi_types_COM* context);
}

// These are macros, not constants, because the table builds each descriptor by joining adjacent
// string literals, which works only on literals. For example "(" JVFP_COM ")I" becomes
// "(Lcom/zivezevivi/types/COM;)I". The L and the semicolon belong to each piece, so pieces can
// follow one another without a separator.
#define JVFP_COM "Lcom/zivezevivi/types/COM;"
#define JVFP_STR "Ljava/lang/String;"
#define JVFP_REQ "Lcom/zivezevivi/ebfp/FPRequest;"
#define JVFP_REP "Lcom/zivezevivi/ebfp/FPReply;"
#define JVFP_REF "Lcom/zivezevivi/ebfp/FPObjectRef;"
#define JVFP_OID "Lcom/zivezevivi/eb/EBObjectId;"
#define JVFP_OUT "Lcom/zivezevivi/util/OutputStream;"
#define JVFP_IN "Lcom/zivezevivi/util/InputStream;"
// In the table this serves receiveSerializedReqnative alone, as both its argument and its result:
// a serialized request comes in as one buffer and the reply goes out as another.
#define JVFP_BUF "Lcom/zivezevivi/util/Buffer;"
// Used twice in a row by receiveRemoteReqnative, whose own result is just an int. It has no class
// name constant above, as it appears in the table as a parameter and not as a result.
#define JVFP_LIST "Lcom/zivezevivi/util/ValList;"
// The same class as kJavaFPSerializableImpl, written with slashes instead of dots. Keep both in
// step, since getPayloadObjnative declares this type as its result.
#define JVFP_PAYLOAD "Lcom/zivezevivi/ebfp/FPSerializable;"

// The serialisation and message natives shared by requests and replies.
#define JVFP_MSG_NATIVES(X, C)                                                         \
  X(com_zivezevivi_ebfp, C, serializenative, "(" JVFP_OUT ")I", instance)              \
  X(com_zivezevivi_ebfp, C, unserializenative, "(" JVFP_IN ")I", instance)             \
  X(com_zivezevivi_ebfp, C, getIdnative, "()I", instance)                              \
  X(com_zivezevivi_ebfp, C, setIdnative, "(I)I", instance)                             \
  X(com_zivezevivi_ebfp, C, getFlagsnative, "()I", instance)                           \
  X(com_zivezevivi_ebfp, C, setFlagsnative, "(I)I", instance)                          \
  X(com_zivezevivi_ebfp, C, getServiceCtxnative, "(I" JVFP_COM ")" JVFP_COM, instance) \
  X(com_zivezevivi_ebfp, C, setServiceCtxnative, "(I" JVFP_COM ")I", instance)         \
  X(com_zivezevivi_ebfp, C, getPayloadObjnative, "()" JVFP_PAYLOAD, instance)

// Each row gives X the package, class, method, descriptor and kind of one native, so one list can
// be expanded into different code by passing a different X. JVFP_MSG_NATIVES adds its nine rows
// once for FPReply and once for FPRequest, so a change there affects both classes. The receiver is
// not part of a descriptor: receiveReqnative reads
// "(Lcom/zivezevivi/ebfp/FPRequest;Z)Lcom/zivezevivi/ebfp/FPReply;", a request and a boolean,
// though its function also takes self. Descriptors are plain text, so a changed C++ parameter must
// be changed here by hand.
#define JVBEANWIRE_NATIVES(X)                                                                                 \
  X(com_zivezevivi_ebfp, EBOCPSkelBase, initializenative, "(" JVFP_COM JVFP_COM ")" JVFP_REF, instance)       \
  X(com_zivezevivi_ebfp, EBOCPSkelBase, uninitializenative, "(" JVFP_COM JVFP_COM ")V", instance)             \
  X(com_zivezevivi_ebfp, FPModule, initnative, "(" JVFP_COM ")I", instance)                                   \
  X(com_zivezevivi_ebfp, FPDispatcher, invokenative, "(" JVFP_STR JVFP_REQ JVFP_REP ")I", instance)           \
  X(com_zivezevivi_ebfp, FPObjectRef, serializenative, "(" JVFP_OUT ")I", instance)                           \
  X(com_zivezevivi_ebfp, FPObjectRef, unserializenative, "(" JVFP_IN ")I", instance)                          \
  X(com_zivezevivi_ebfp, FPObjectRef, getObjectIdnative, "()" JVFP_OID, instance)                             \
  X(com_zivezevivi_ebfp, FPObjectRef, getHostnative, "()I", instance)                                         \
  X(com_zivezevivi_ebfp, FPObjectRef, getPortnative, "()I", instance)                                         \
  X(com_zivezevivi_ebfp, FPObjectRef, isColocatednative, "()Z", instance)                                     \
  X(com_zivezevivi_ebfp, FPObjectRef, createRequestnative, "(" JVFP_STR ")" JVFP_REQ, instance)               \
  JVFP_MSG_NATIVES(X, FPReply)                                                                                \
  X(com_zivezevivi_ebfp, FPReply, getExceptionModenative, "()I", instance)                                    \
  X(com_zivezevivi_ebfp, FPReply, setExceptionModenative, "(I)I", instance)                                   \
  X(com_zivezevivi_ebfp, FPReply, getSystemExceptionIdnative, "()I", instance)                                \
  X(com_zivezevivi_ebfp, FPReply, setSystemExceptionIdnative, "(I)I", instance)                               \
  JVFP_MSG_NATIVES(X, FPRequest)                                                                              \
  X(com_zivezevivi_ebfp, FPRequest, getTargetnative, "()" JVFP_REF, instance)                                 \
  X(com_zivezevivi_ebfp, FPRequest, getMethodnative, "()" JVFP_STR, instance)                                 \
  X(com_zivezevivi_ebfp, FPRequest, getMethodWithCopynative, "()" JVFP_STR, instance)                         \
  X(com_zivezevivi_ebfp, FPRequest, invokenative, "()" JVFP_REP, instance)                                    \
  X(com_zivezevivi_ebfp, FPSkelMgr, registerDispatchernative, "(" JVFP_OID JVFP_COM ")" JVFP_REF, instance)   \
  X(com_zivezevivi_ebfp, FPSkelMgr, unregisterDispatchernative, "(" JVFP_OID JVFP_COM ")" JVFP_COM, instance) \
  X(com_zivezevivi_ebfp, FPSkelMgr, lookupDispatchernative, "(" JVFP_OID ")" JVFP_COM, instance)              \
  X(com_zivezevivi_ebfp, FPSkelMgr, receiveReqnative, "(" JVFP_REQ "Z)" JVFP_REP, instance)                   \
  X(com_zivezevivi_ebfp, FPSkelMgr, receiveSerializedReqnative, "(" JVFP_BUF ")" JVFP_BUF, instance)          \
  X(com_zivezevivi_ebfp, FPSkelMgr, receiveRemoteReqnative, "(" JVFP_LIST JVFP_LIST ")I", instance)           \
  X(com_zivezevivi_ebfp, FPStubMgr, unmarshalRefnative, "(" JVFP_IN ")" JVFP_REF, instance)                   \
  X(com_zivezevivi_ebfp, FPStubMgr, refToStringnative, "(" JVFP_REF ")" JVFP_STR, instance)                   \
  X(com_zivezevivi_ebfp, FPStubMgr, stringToRefnative, "(" JVFP_STR ")" JVFP_REF, instance)                   \
  X(com_zivezevivi_ebfp, FPStubMgr, createRefnative, "(" JVFP_OID ")" JVFP_REF, instance)                     \
  X(com_zivezevivi_ebfp, FPStubMgr, sendReqnative, "(" JVFP_REQ ")" JVFP_REP, instance)                       \
  X(com_zivezevivi_ebfp, FPStubMgr, sendSerializedReqnative, "(" JVFP_REQ ")" JVFP_REP, instance)             \
  X(com_zivezevivi_ebfp, FPStubMgr, sendRemoteReqnative, "(" JVFP_REQ ")" JVFP_REP, instance)                 \
  X(com_zivezevivi_ebfp, FPStubMgr, setHomeGuidnative, "(" JVFP_STR ")I", instance)                           \
  X(com_zivezevivi_ebfp, FPStubMgr, clearHomeGuidnative, "(" JVFP_STR ")I", instance)
