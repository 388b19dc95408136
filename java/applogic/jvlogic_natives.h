// The natives of libjvlogic: com.zivezevivi.applogic.AppLogic over its native
// peer (a TQAppLogic of libtmplagent, made by the first executeBefore or
// executeAfter), and the basic template map and data of libtmplagent
// (TemplateMapBasic, TemplateDataBasic).
#pragma once

#include "tqjvcom.h"

// Lists the Java natives of three classes as X-macro tables, so one list can produce several
// pieces of code that stay in step. A row gives X the package, the class, the method, the JVM
// descriptor and whether the method is an instance or a static one. A source file defines its own
// X and passes it to JVLOGIC_NATIVES, which hands it on to the three partial tables. The constants
// after the tables serve the bodies of the natives: the wrapper class names have to agree with the
// return types in the descriptors, and the sizes and the cookie name are fixed here for their
// users.
TQJV_COM_SUBCLASS(com_zivezevivi_applogic_AppLogic);
TQJV_COM_SUBCLASS(com_zivezevivi_applogic_TemplateMapBasic);
// groupAppendnative is the one row whose argument is named by this class and not by JVLOGIC_COM.
// Its descriptor therefore accepts a TemplateDataBasic, while putnative beside it takes a plain
// COM object as its value.
TQJV_COM_SUBCLASS(com_zivezevivi_applogic_TemplateDataBasic);

// A descriptor is built by joining adjacent string literals, so each of these pieces carries its
// own leading L and closing semicolon and needs no separator. For example "(" JVLOGIC_STR
// JVLOGIC_COM ")I" becomes "(Ljava/lang/String;Lcom/zivezevivi/types/COM;)I": a string and a COM
// object in, an int out. The JVM compares descriptors as text, so a dropped semicolon or a dot in
// place of a slash makes a different signature from the one the Java class declares.
#define JVLOGIC_COM "Lcom/zivezevivi/types/COM;"
#define JVLOGIC_STR "Ljava/lang/String;"
// Used as a return type only, by getSessionnative, createSessionnative and
// createSessionWithCBnative. destroySessionnative and saveSessionnative take their argument as
// JVLOGIC_COM, so their descriptors do not restrict it to this class. The name between L and the
// semicolon must stay equal to kJvLogicSessionClass.
#define JVLOGIC_SESSION "Lcom/zivezevivi/session/Session2wrap;"

// The request cycle (these two create the peer).
#define JVLOGIC_CYCLE_NATIVES(X)                                                           \
  X(com_zivezevivi_applogic, AppLogic, executeBefore,                                      \
    "(I" JVLOGIC_COM JVLOGIC_COM JVLOGIC_COM "III" JVLOGIC_COM JVLOGIC_COM ")I", instance) \
  X(com_zivezevivi_applogic, AppLogic, executeAfter,                                       \
    "(I" JVLOGIC_COM JVLOGIC_COM JVLOGIC_COM "III" JVLOGIC_COM JVLOGIC_COM "I)I", instance)

// One native for each ITQAppLogic operation from NewRequest to
// SetSessionVisibility, in the interface's order.
#define JVLOGIC_APPLOGIC_NATIVES(X)                                                                               \
  X(com_zivezevivi_applogic, AppLogic, newRequestnative, "(" JVLOGIC_STR JVLOGIC_COM JVLOGIC_COM "III)I",         \
    instance)                                                                                                     \
  X(com_zivezevivi_applogic, AppLogic, newRequestAsyncnative,                                                     \
    "(" JVLOGIC_STR JVLOGIC_COM JVLOGIC_COM "III)Lcom/zivezevivi/util/Order;", instance)                          \
  X(com_zivezevivi_applogic, AppLogic, streamResultHeadernative, "(" JVLOGIC_STR ")I", instance)                  \
  X(com_zivezevivi_applogic, AppLogic, streamResultnative, "(" JVLOGIC_STR ")I", instance)                        \
  X(com_zivezevivi_applogic, AppLogic, streamResultBinarynative, "([BII)I", instance)                             \
  X(com_zivezevivi_applogic, AppLogic, resultnative, "(" JVLOGIC_COM JVLOGIC_STR ")I", instance)                  \
  X(com_zivezevivi_applogic, AppLogic, setVariablenative,                                                         \
    "(" JVLOGIC_COM JVLOGIC_STR JVLOGIC_STR "I" JVLOGIC_STR JVLOGIC_STR "Z)I", instance)                          \
  X(com_zivezevivi_applogic, AppLogic, setCacheCriterianative, "(II" JVLOGIC_STR ")I", instance)                  \
  X(com_zivezevivi_applogic, AppLogic, isCachednative, "()Z", instance)                                           \
  X(com_zivezevivi_applogic, AppLogic, skipCachenative, "()I", instance)                                          \
  X(com_zivezevivi_applogic, AppLogic, deleteCachenative, "(" JVLOGIC_STR ")I", instance)                         \
  X(com_zivezevivi_applogic, AppLogic, removeCachedResultnative, "(" JVLOGIC_STR JVLOGIC_COM ")I", instance)      \
  X(com_zivezevivi_applogic, AppLogic, removeAllCachedResultsnative, "(" JVLOGIC_STR ")I", instance)              \
  X(com_zivezevivi_applogic, AppLogic, lognative, "(II" JVLOGIC_STR ")I", instance)                               \
  X(com_zivezevivi_applogic, AppLogic, evalTemplatenative,                                                        \
    "(" JVLOGIC_STR JVLOGIC_COM JVLOGIC_COM JVLOGIC_COM JVLOGIC_COM ")I", instance)                               \
  X(com_zivezevivi_applogic, AppLogic, evalTemplateBuffernative,                                                  \
    "([BI" JVLOGIC_COM JVLOGIC_COM JVLOGIC_COM JVLOGIC_COM ")I", instance)                                        \
  X(com_zivezevivi_applogic, AppLogic, createDataConnnative,                                                      \
    "(II" JVLOGIC_COM JVLOGIC_COM ")Lcom/zivezevivi/data/DataConn;", instance)                                    \
  X(com_zivezevivi_applogic, AppLogic, createTransnative, "()Lcom/zivezevivi/trans/Trans;", instance)             \
  X(com_zivezevivi_applogic, AppLogic, createQuerynative, "()Lcom/zivezevivi/data/Query;", instance)              \
  X(com_zivezevivi_applogic, AppLogic, createHierQuerynative, "()Lcom/zivezevivi/datap/HierQuery;", instance)     \
  X(com_zivezevivi_applogic, AppLogic, getSessionnative, "(I" JVLOGIC_STR JVLOGIC_COM ")" JVLOGIC_SESSION,        \
    instance)                                                                                                     \
  X(com_zivezevivi_applogic, AppLogic, createSessionnative,                                                       \
    "(II" JVLOGIC_STR JVLOGIC_STR JVLOGIC_COM ")" JVLOGIC_SESSION, instance)                                      \
  X(com_zivezevivi_applogic, AppLogic, destroySessionnative, "(" JVLOGIC_COM ")I", instance)                      \
  X(com_zivezevivi_applogic, AppLogic, saveSessionnative, "(" JVLOGIC_COM ")I", instance)                         \
  X(com_zivezevivi_applogic, AppLogic, getStateTreeRootnative, "(I" JVLOGIC_STR ")Lcom/zivezevivi/state/State2;", \
    instance)                                                                                                     \
  X(com_zivezevivi_applogic, AppLogic, setAppLogicConfignative, "(" JVLOGIC_STR JVLOGIC_STR ")I", instance)       \
  X(com_zivezevivi_applogic, AppLogic, getAppLogicConfignative, "(" JVLOGIC_STR ")" JVLOGIC_STR, instance)        \
  X(com_zivezevivi_applogic, AppLogic, setAppLogicStreamnative, "(I" JVLOGIC_COM ")I", instance)                  \
  X(com_zivezevivi_applogic, AppLogic, getAppLogicStreamnative, "(I)Lcom/zivezevivi/util/Stream;", instance)      \
  X(com_zivezevivi_applogic, AppLogic, authenticatenative,                                                        \
    "(" JVLOGIC_STR "II" JVLOGIC_STR "[BI)Lcom/zivezevivi/security/Cred;", instance)                              \
  X(com_zivezevivi_applogic, AppLogic, isAuthorizednative,                                                        \
    "(" JVLOGIC_STR JVLOGIC_STR JVLOGIC_STR "II" JVLOGIC_COM JVLOGIC_COM ")I", instance)                          \
  X(com_zivezevivi_applogic, AppLogic, loginSessionnative, "(" JVLOGIC_STR "II" JVLOGIC_STR "[BI)I", instance)    \
  X(com_zivezevivi_applogic, AppLogic, logoutSessionnative, "(I)I", instance)                                     \
  X(com_zivezevivi_applogic, AppLogic, getSessionCrednative, "(I)Lcom/zivezevivi/security/Cred;", instance)       \
  X(com_zivezevivi_applogic, AppLogic, evalOutputnative,                                                          \
    "(" JVLOGIC_STR JVLOGIC_COM JVLOGIC_COM JVLOGIC_COM JVLOGIC_COM ")I", instance)                               \
  X(com_zivezevivi_applogic, AppLogic, evalExpressionnative,                                                      \
    "(" JVLOGIC_STR "I" JVLOGIC_COM JVLOGIC_COM ")" JVLOGIC_STR, instance)                                        \
  X(com_zivezevivi_applogic, AppLogic, createDataConnSetnative, "(I)Lcom/zivezevivi/loadq/DataConnSet;",          \
    instance)                                                                                                     \
  X(com_zivezevivi_applogic, AppLogic, loadHierQuerynative,                                                       \
    "(" JVLOGIC_STR JVLOGIC_COM "I" JVLOGIC_COM ")Lcom/zivezevivi/datap/HierQuery;", instance)                    \
  X(com_zivezevivi_applogic, AppLogic, loadQuerynative,                                                           \
    "(" JVLOGIC_STR JVLOGIC_STR "I" JVLOGIC_COM ")Lcom/zivezevivi/data/Query;", instance)                         \
  X(com_zivezevivi_applogic, AppLogic, createMailboxnative,                                                       \
    "(" JVLOGIC_STR JVLOGIC_STR JVLOGIC_STR JVLOGIC_STR ")Lcom/zivezevivi/mailbox/Mailbox;", instance)            \
  X(com_zivezevivi_applogic, AppLogic, getAppEventnative, "()Lcom/zivezevivi/appevent/AppEvent;", instance)       \
  X(com_zivezevivi_applogic, AppLogic, createSessionWithCBnative,                                                 \
    "(II" JVLOGIC_STR JVLOGIC_STR JVLOGIC_COM JVLOGIC_STR "I)" JVLOGIC_SESSION, instance)                         \
  X(com_zivezevivi_applogic, AppLogic, setSessionVisibilitynative, "(" JVLOGIC_STR JVLOGIC_STR "Z)I", instance)

// The basic template map and data.
#define JVLOGIC_TEMPLATE_NATIVES(X)                                                                     \
  X(com_zivezevivi_applogic, TemplateMapBasic, nativeCreate, "()" JVLOGIC_COM, static_)                 \
  X(com_zivezevivi_applogic, TemplateMapBasic, putnative, "(" JVLOGIC_STR JVLOGIC_COM ")I", instance)   \
  X(com_zivezevivi_applogic, TemplateDataBasic, nativeCreate, "(" JVLOGIC_STR ")" JVLOGIC_COM, static_) \
  X(com_zivezevivi_applogic, TemplateDataBasic, rowAppendnative, "(" JVLOGIC_STR ")I", instance)        \
  X(com_zivezevivi_applogic, TemplateDataBasic, groupAppendnative,                                      \
    "(Lcom/zivezevivi/applogic/TemplateDataBasic;)I", instance)

// The rows follow one another without commas or semicolons, so X has to bring whatever punctuation
// its expansion needs. A row added to one of the three partial tables reaches the users of this
// macro by itself; a new partial table has to be named here as well. Inside a table every line but
// the last must end in a backslash, or the macro stops there and the remaining rows are left
// outside it as stray text.
#define JVLOGIC_NATIVES(X)    \
  JVLOGIC_CYCLE_NATIVES(X)    \
  JVLOGIC_APPLOGIC_NATIVES(X) \
  JVLOGIC_TEMPLATE_NATIVES(X)

// The Java classes of the wrappers the natives make.
inline constexpr const char* kJvLogicOrderClass = "com/zivezevivi/util/Order";
// These names use slashes but lack the L and the semicolon of a descriptor: createDataConnnative
// declares "Lcom/zivezevivi/data/DataConn;" as its return type, and the class name is the part in
// between. If the two drift apart, the native hands Java an object of another class than its
// signature promises.
inline constexpr const char* kJvLogicDataConnClass = "com/zivezevivi/data/DataConn";
inline constexpr const char* kJvLogicTransClass = "com/zivezevivi/trans/Trans";
// Shared by two rows, createQuerynative and loadQuerynative, so a change of this class has to be
// made in both descriptors.
inline constexpr const char* kJvLogicQueryClass = "com/zivezevivi/data/Query";
// Also shared by two rows, createHierQuerynative and loadHierQuerynative; note the datap package,
// where Query and DataConn are in data.
inline constexpr const char* kJvLogicHierQueryClass = "com/zivezevivi/datap/HierQuery";
inline constexpr const char* kJvLogicSessionClass = "com/zivezevivi/session/Session2wrap";
inline constexpr const char* kJvLogicStateClass = "com/zivezevivi/state/State2";
inline constexpr const char* kJvLogicStreamClass = "com/zivezevivi/util/Stream";
// The return type of both authenticatenative and getSessionCrednative. loginSessionnative takes
// the same arguments as authenticatenative but returns an int, so it needs no wrapper class.
inline constexpr const char* kJvLogicCredClass = "com/zivezevivi/security/Cred";
inline constexpr const char* kJvLogicDataConnSetClass = "com/zivezevivi/loadq/DataConnSet";
inline constexpr const char* kJvLogicMailboxClass = "com/zivezevivi/mailbox/Mailbox";
inline constexpr const char* kJvLogicAppEventClass = "com/zivezevivi/appevent/AppEvent";
// Gathers the names above so that code can walk through them in a loop. The array has no closing
// null entry: take its length from the type, with a range-based for or std::size. A new wrapper
// class needs both a constant and an entry here, since nothing ties the two together at compile
// time.
inline constexpr const char* const kJvLogicWrapperClasses[] = {
    kJvLogicOrderClass,     kJvLogicDataConnClass,    kJvLogicTransClass,   kJvLogicQueryClass,
    kJvLogicHierQueryClass, kJvLogicSessionClass,     kJvLogicStateClass,   kJvLogicStreamClass,
    kJvLogicCredClass,      kJvLogicDataConnSetClass, kJvLogicMailboxClass, kJvLogicAppEventClass,
};

// The sizes of the buffers of getAppLogicConfig and evalExpression.
inline constexpr unsigned kJvLogicConfigBufferSize = 256;
// The Java caller of evalExpressionnative passes no size and gets back a String, so the limit
// comes from this constant and not from an argument. It is sixteen times the size used for
// getAppLogicConfig, 4096 against 256.
inline constexpr unsigned kJvLogicExpressionBufferSize = 4096;

// The sticky cookie name every execution of a Java component runs with.
inline constexpr const char kJvLogicStickyCookieName[] = "TQ_jst";
