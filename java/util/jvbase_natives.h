// The natives of libjvbase: the Java classes of com.zivezevivi.util over the
// core objects (memory, orders, packets, streams, enumerators, locks, value
// lists, stream buffers, buffers) and the utility classes Util and TQnative.
#pragma once

// Describes native methods as rows of list macros, so one table can drive code generation for a
// whole class. A row hands X the package, the class, the method, the JVM type descriptor and the
// word instance or static_. The class lists are joined into two part lists and those into one full
// list; jvbase_util.cpp hands the second part to TQJV_DEFINE_STUBS. Package, class and method
// joined by underscores give the name of the C++ function, such as
// com_zivezevivi_util_ValList_countnative, so a row and its function have to change together.
#define JVBASE_COM "Lcom/zivezevivi/types/COM;"
// A string literal rather than a bare token, because the descriptors rely on adjacent literals
// being joined: "(" JVBASE_STR "I)I" becomes "(Ljava/lang/String;I)I", a String and an int in, an
// int out. The closing semicolon is part of the type, and without it the JVM would read the next
// letter as part of the class name.
#define JVBASE_STR "Ljava/lang/String;"

// Blocks cross the Java boundary as plain ints here: one int in and one out for allocnative, two
// in for reallocnative. freenative ends in V, so Java code gets no result from it. As in the other
// lists, each row but the last needs its trailing backslash, and a // comment between rows would
// swallow the rest of the list, since lines are joined before comments are removed.
#define JVBASE_MEM_NATIVES(X)                                   \
  X(com_zivezevivi_util, Mem, allocnative, "(I)I", instance)    \
  X(com_zivezevivi_util, Mem, reallocnative, "(II)I", instance) \
  X(com_zivezevivi_util, Mem, freenative, "(I)V", instance)

// getStatenative returns its answer as a Java object of a class made for that result, while the
// other rows return an int. addClientnative expands to "(Lcom/zivezevivi/types/COM;)I", so the
// client reaches native code as a COM wrapper and not as some narrower interface class.
#define JVBASE_ORDER_NATIVES(X)                                                                      \
  X(com_zivezevivi_util, Order, getStatenative, "()Lcom/zivezevivi/types/getStateIOrder;", instance) \
  X(com_zivezevivi_util, Order, addClientnative, "(" JVBASE_COM ")I", instance)                      \
  X(com_zivezevivi_util, Order, cancelnative, "()I", instance)                                       \
  X(com_zivezevivi_util, Order, donenative, "(I)I", instance)

// Both rows name the same TQMessageHdr class, so an object obtained from getHeadernative can be
// given back to setHeadernative. A renamed header class has to be changed in both descriptors,
// because the JVM matches a native method by its exact descriptor text.
#define JVBASE_PACKET_NATIVES(X)                                                                     \
  X(com_zivezevivi_util, Packet, getHeadernative, "()Lcom/zivezevivi/types/TQMessageHdr;", instance) \
  X(com_zivezevivi_util, Packet, setHeadernative, "(Lcom/zivezevivi/types/TQMessageHdr;)I", instance)

// The natives a stream and a stream buffer share.
#define JVBASE_STREAM_COMMON(X, Cls)                                                                  \
  X(com_zivezevivi_util, Cls, sendnative, "(I" JVBASE_STR "I)I", instance)                            \
  X(com_zivezevivi_util, Cls, sendBuffernative, "(I" JVBASE_COM ")I", instance)                       \
  X(com_zivezevivi_util, Cls, flushnative, "()I", instance)                                           \
  X(com_zivezevivi_util, Cls, closenative, "()I", instance)                                           \
  X(com_zivezevivi_util, Cls, getBuffernative, "()Lcom/zivezevivi/types/getBufferIStream;", instance) \
  X(com_zivezevivi_util, Cls, getAttributesnative, "(I)I", instance)                                  \
  X(com_zivezevivi_util, Cls, setAttributesnative, "(II)I", instance)

// Stream adds nothing of its own to the shared rows. A row added to JVBASE_STREAM_COMMON therefore
// creates a native for Stream and one for StreamBuffer, and both functions have to be written; the
// StreamBuffer ones in jvbase_util.cpp just forward to the jvbase::Stream functions.
#define JVBASE_STREAM_NATIVES(X) JVBASE_STREAM_COMMON(X, Stream)

// The natives an output and an input stream share.
#define JVBASE_IOSTREAM_COMMON(X, Cls)                             \
  X(com_zivezevivi_util, Cls, getModenative, "()I", instance)      \
  X(com_zivezevivi_util, Cls, getPositionnative, "()I", instance)  \
  X(com_zivezevivi_util, Cls, setPositionnative, "(I)I", instance) \
  X(com_zivezevivi_util, Cls, getByteOrdernative, "()Z", instance) \
  X(com_zivezevivi_util, Cls, setByteOrdernative, "(Z)I", instance)

#define JVBASE_OUTPUTSTREAM_NATIVES(X)                                                   \
  JVBASE_IOSTREAM_COMMON(X, OutputStream)                                                \
  X(com_zivezevivi_util, OutputStream, writeBooleannative, "(Z)I", instance)             \
  X(com_zivezevivi_util, OutputStream, writeBytenative, "(B)I", instance)                \
  X(com_zivezevivi_util, OutputStream, writeCharnative, "(C)I", instance)                \
  X(com_zivezevivi_util, OutputStream, writeShortnative, "(S)I", instance)               \
  X(com_zivezevivi_util, OutputStream, writeUShortnative, "(I)I", instance)              \
  X(com_zivezevivi_util, OutputStream, writeLongnative, "(I)I", instance)                \
  X(com_zivezevivi_util, OutputStream, writeULongnative, "(I)I", instance)               \
  X(com_zivezevivi_util, OutputStream, writeFloatnative, "(F)I", instance)               \
  X(com_zivezevivi_util, OutputStream, writeDoublenative, "(D)I", instance)              \
  X(com_zivezevivi_util, OutputStream, writeStringnative, "(" JVBASE_STR ")I", instance) \
  X(com_zivezevivi_util, OutputStream, writeObjectnative, "(" JVBASE_COM ")I", instance) \
  X(com_zivezevivi_util, OutputStream, writeBytesnative, "([B)I", instance)              \
  X(com_zivezevivi_util, OutputStream, getPositionLongnative, "(I)I", instance)          \
  X(com_zivezevivi_util, OutputStream, writePositionLongnative, "(II)I", instance)       \
  X(com_zivezevivi_util, OutputStream, toBuffernative, "()Lcom/zivezevivi/util/Buffer;", instance)

#define JVBASE_INPUTSTREAM_NATIVES(X)                                                  \
  JVBASE_IOSTREAM_COMMON(X, InputStream)                                               \
  X(com_zivezevivi_util, InputStream, readBooleannative, "()Z", instance)              \
  X(com_zivezevivi_util, InputStream, readBytenative, "()B", instance)                 \
  X(com_zivezevivi_util, InputStream, readCharnative, "()C", instance)                 \
  X(com_zivezevivi_util, InputStream, readShortnative, "()S", instance)                \
  X(com_zivezevivi_util, InputStream, readUShortnative, "()I", instance)               \
  X(com_zivezevivi_util, InputStream, readLongnative, "()I", instance)                 \
  X(com_zivezevivi_util, InputStream, readULongnative, "()I", instance)                \
  X(com_zivezevivi_util, InputStream, readFloatnative, "()F", instance)                \
  X(com_zivezevivi_util, InputStream, readDoublenative, "()D", instance)               \
  X(com_zivezevivi_util, InputStream, readStringnative, "()" JVBASE_STR, instance)     \
  X(com_zivezevivi_util, InputStream, readObjectnative, "(" JVBASE_COM ")I", instance) \
  X(com_zivezevivi_util, InputStream, readBytesnative, "([B)I", instance)

// enumNextnative hands out its item as a general COM wrapper, so Java code receives the same
// static type whatever the enumerator runs over. Its descriptor is built as "()" JVBASE_COM, an
// empty argument list followed directly by the return type.
#define JVBASE_ENUMOBJECT_NATIVES(X)                                            \
  X(com_zivezevivi_util, EnumObject, enumCountnative, "()I", instance)          \
  X(com_zivezevivi_util, EnumObject, enumNextnative, "()" JVBASE_COM, instance) \
  X(com_zivezevivi_util, EnumObject, enumResetnative, "(I)I", instance)

#define JVBASE_LOCK_NATIVES(X)                                    \
  X(com_zivezevivi_util, Lock, locknative, "(I[BI)I", instance)   \
  X(com_zivezevivi_util, Lock, unlocknative, "(I[BI)I", instance) \
  X(com_zivezevivi_util, Lock, changeModenative, "(II[BI)I", instance)

// The by-value and by-reference rows share their descriptors, so only the method name tells them
// apart, and in jvbase_util.cpp both setters run the same code. Typed getters such as
// getValIntnative return the value with no status beside it, so a stored 0 and a failed lookup
// look alike to Java code. Two JVBASE_STR in a row, as in setValStringnative, are two String
// arguments, key first and then value.
#define JVBASE_VALLIST_NATIVES(X)                                                                               \
  X(com_zivezevivi_util, ValList, countnative, "()I", instance)                                                 \
  X(com_zivezevivi_util, ValList, resetPositionnative, "()I", instance)                                         \
  X(com_zivezevivi_util, ValList, getNextKeynative, "()" JVBASE_STR, instance)                                  \
  X(com_zivezevivi_util, ValList, getValnative, "(" JVBASE_STR ")Lcom/zivezevivi/types/TQVAL;", instance)       \
  X(com_zivezevivi_util, ValList, getValByRefnative, "(" JVBASE_STR ")Lcom/zivezevivi/types/TQVAL;", instance)  \
  X(com_zivezevivi_util, ValList, setValnative, "(" JVBASE_STR "Lcom/zivezevivi/types/TQVAL;)I", instance)      \
  X(com_zivezevivi_util, ValList, setValByRefnative, "(" JVBASE_STR "Lcom/zivezevivi/types/TQVAL;)I", instance) \
  X(com_zivezevivi_util, ValList, removeValnative, "(" JVBASE_STR ")I", instance)                               \
  X(com_zivezevivi_util, ValList, getValIntnative, "(" JVBASE_STR ")I", instance)                               \
  X(com_zivezevivi_util, ValList, setValIntnative, "(" JVBASE_STR "I)I", instance)                              \
  X(com_zivezevivi_util, ValList, getValStringnative, "(" JVBASE_STR ")" JVBASE_STR, instance)                  \
  X(com_zivezevivi_util, ValList, setValStringnative, "(" JVBASE_STR JVBASE_STR ")I", instance)                 \
  X(com_zivezevivi_util, ValList, getValBLOBnative, "(" JVBASE_STR ")[B", instance)                             \
  X(com_zivezevivi_util, ValList, getValBLOBSizenative, "(" JVBASE_STR ")I", instance)                          \
  X(com_zivezevivi_util, ValList, setValBLOBnative, "(" JVBASE_STR "[BI)I", instance)

// Puts the two natives that only a stream buffer has around the shared stream rows, with
// StreamBuffer filled in for Cls. These rows belong to the second part list, unlike those of
// Stream, so their functions are defined in jvbase_util.cpp.
#define JVBASE_STREAMBUFFER_NATIVES(X)                                        \
  X(com_zivezevivi_util, StreamBuffer, getStreamDatanative, "()[B", instance) \
  JVBASE_STREAM_COMMON(X, StreamBuffer)                                       \
  X(com_zivezevivi_util, StreamBuffer, getStreamDataSizenative, "()I", instance)

// allocnative has the same name and descriptor as in Mem; the class name within the function name
// keeps the two apart. getAddressnative returns [B and not an int, because what Java code receives
// is an array holding a copy of the contents.
#define JVBASE_BUFFER_NATIVES(X)                                     \
  X(com_zivezevivi_util, Buffer, allocnative, "(I)I", instance)      \
  X(com_zivezevivi_util, Buffer, getSizenative, "()I", instance)     \
  X(com_zivezevivi_util, Buffer, getAddressnative, "()[B", instance) \
  X(com_zivezevivi_util, Buffer, setDatanative, "([BI)I", instance)

// The arguments are the text, the key and the key length, in that order, and the result is a
// String. These rows are marked static_, so there is no object to work on, and the C++ functions
// leave their first HCOM* parameter unnamed. The underscore is there because static itself is a
// C++ keyword.
#define JVBASE_UTIL_NATIVES(X)                                                                           \
  X(com_zivezevivi_util, Util, encipherStringnative, "(" JVBASE_STR JVBASE_STR "I)" JVBASE_STR, static_) \
  X(com_zivezevivi_util, Util, decipherStringnative, "(" JVBASE_STR JVBASE_STR "I)" JVBASE_STR, static_)

// Shortens the TQnative rows that take no list but return one. The functions behind those rows
// build their result under kJvValListClass, so that constant and this descriptor have to mean the
// same Java class.
#define JVBASE_VALLIST_CLS "Lcom/zivezevivi/util/ValList;"

// ELFHashnative is the one static row in this list; the others are called on an object, though
// their C++ functions do not use it. nativeWaitForOrder takes an array of plain Object, so its
// elements may be of any class and the function has to test each before using it as an order. Rows
// with a JVBASE_COM first argument expect a context, a list, a stream, a log or an environment
// there, and the descriptor cannot tell which: the function asks the wrapper for the interface it
// needs.
#define JVBASE_TQNATIVE_NATIVES(X)                                                                               \
  X(com_zivezevivi_util, TQnative, nativeCreateBuffer, "()Lcom/zivezevivi/util/Buffer;", instance)               \
  X(com_zivezevivi_util, TQnative, nativeCreateBufferFromString, "(" JVBASE_STR ")Lcom/zivezevivi/util/Buffer;", \
    instance)                                                                                                    \
  X(com_zivezevivi_util, TQnative, nativeCreateValList, "()" JVBASE_VALLIST_CLS, instance)                       \
  X(com_zivezevivi_util, TQnative, nativeCreateStreamBuffer, "()Lcom/zivezevivi/util/StreamBuffer;", instance)   \
  X(com_zivezevivi_util, TQnative, nativeCreateStreamBufferAuto, "()Lcom/zivezevivi/util/StreamBuffer;",         \
    instance)                                                                                                    \
  X(com_zivezevivi_util, TQnative, nativeTQCrypt, "(" JVBASE_STR JVBASE_STR ")" JVBASE_STR, instance)            \
  X(com_zivezevivi_util, TQnative, nativeTQCrypt2, "(" JVBASE_STR ")" JVBASE_STR, instance)                      \
  X(com_zivezevivi_util, TQnative, nativeTQDecrypt2, "(" JVBASE_STR ")" JVBASE_STR, instance)                    \
  X(com_zivezevivi_util, TQnative, ELFHashnative, "(" JVBASE_STR ")I", static_)                                  \
  X(com_zivezevivi_util, TQnative, nativeWaitForOrder, "([Ljava/lang/Object;" JVBASE_COM "I)I", instance)        \
  X(com_zivezevivi_util, TQnative, nativeIsInternational, "()Z", instance)                                       \
  X(com_zivezevivi_util, TQnative, nativeGetLocale, "()" JVBASE_STR, instance)                                   \
  X(com_zivezevivi_util, TQnative, nativeGetAppDefaultLocale, "()" JVBASE_STR, instance)                         \
  X(com_zivezevivi_util, TQnative, nativeGetCharset, "()" JVBASE_STR, instance)                                  \
  X(com_zivezevivi_util, TQnative, nativeSetLocale, "(" JVBASE_STR ")I", instance)                               \
  X(com_zivezevivi_util, TQnative, nativeSetCharset, "(" JVBASE_STR ")I", instance)                              \
  X(com_zivezevivi_util, TQnative, nativeGetAcceptLanguage, "()" JVBASE_VALLIST_CLS, instance)                   \
  X(com_zivezevivi_util, TQnative, nativeGetAcceptCharset, "()" JVBASE_VALLIST_CLS, instance)                    \
  X(com_zivezevivi_util, TQnative, nativeGetAppSupportedLocales, "()" JVBASE_VALLIST_CLS, instance)              \
  X(com_zivezevivi_util, TQnative, nativeGetPlatformLocale, "(" JVBASE_COM ")" JVBASE_STR, instance)             \
  X(com_zivezevivi_util, TQnative, nativeGetPlatformCharset, "(" JVBASE_COM ")" JVBASE_STR, instance)            \
  X(com_zivezevivi_util, TQnative, nativeGetAvailableLocaleNames, "(" JVBASE_COM ")" JVBASE_VALLIST_CLS,         \
    instance)                                                                                                    \
  X(com_zivezevivi_util, TQnative, nativeGetAvailableCharsetNames, "(" JVBASE_COM ")" JVBASE_VALLIST_CLS,        \
    instance)                                                                                                    \
  X(com_zivezevivi_util, TQnative, nativeIsLocaleAvailable, "(" JVBASE_COM JVBASE_STR ")Z", instance)            \
  X(com_zivezevivi_util, TQnative, nativeIsCharsetNameValid, "(" JVBASE_COM JVBASE_STR ")Z", instance)           \
  X(com_zivezevivi_util, TQnative, nativeGetCharsetNameJava, "(" JVBASE_COM JVBASE_STR ")" JVBASE_STR, instance) \
  X(com_zivezevivi_util, TQnative, nativeGetNormalizedCharsetName, "(" JVBASE_COM JVBASE_STR ")" JVBASE_STR,     \
    instance)                                                                                                    \
  X(com_zivezevivi_util, TQnative, nativeGetCharsetConverter,                                                    \
    "(" JVBASE_COM JVBASE_STR JVBASE_STR ")Lcom/zivezevivi/nls/CharsetConverter;", instance)                     \
  X(com_zivezevivi_util, TQnative, nativeDetectEncoding, "(" JVBASE_COM "[BI)" JVBASE_VALLIST_CLS, instance)     \
  X(com_zivezevivi_util, TQnative, nativeGetNLSEnvironment, "()Lcom/zivezevivi/nls/NLSEnvironment;", instance)   \
  X(com_zivezevivi_util, TQnative, nativeSetNLSEnvironment, "(" JVBASE_COM ")I", instance)                       \
  X(com_zivezevivi_util, TQnative, nativeBytesToString, "([BII)" JVBASE_STR, instance)                           \
  X(com_zivezevivi_util, TQnative, nativeStringToBytes, "(" JVBASE_STR ")[B", instance)                          \
  X(com_zivezevivi_util, TQnative, nativeGetValListStringAsBytes, "(" JVBASE_COM JVBASE_STR ")[B", instance)     \
  X(com_zivezevivi_util, TQnative, nativeSetValListStringFromBytes, "(" JVBASE_COM JVBASE_STR "[BI)I", instance) \
  X(com_zivezevivi_util, TQnative, nativeSendBytesToStream, "(" JVBASE_COM "[BII)I", instance)                   \
  X(com_zivezevivi_util, TQnative, nativeSendByteToStream, "(" JVBASE_COM "I)I", instance)                       \
  X(com_zivezevivi_util, TQnative, nativeLogMsgInBytes, "(" JVBASE_COM "II[B)I", instance)

// The first part: memory, orders, packets, streams, enumerators and locks.
#define JVBASE_CORE_NATIVES(X)   \
  JVBASE_MEM_NATIVES(X)          \
  JVBASE_ORDER_NATIVES(X)        \
  JVBASE_PACKET_NATIVES(X)       \
  JVBASE_STREAM_NATIVES(X)       \
  JVBASE_OUTPUTSTREAM_NATIVES(X) \
  JVBASE_INPUTSTREAM_NATIVES(X)  \
  JVBASE_ENUMOBJECT_NATIVES(X)   \
  JVBASE_LOCK_NATIVES(X)

// The second part: value lists, stream buffers, buffers and the utilities.
#define JVBASE_UTIL_PART_NATIVES(X) \
  JVBASE_VALLIST_NATIVES(X)         \
  JVBASE_STREAMBUFFER_NATIVES(X)    \
  JVBASE_BUFFER_NATIVES(X)          \
  JVBASE_UTIL_NATIVES(X)            \
  JVBASE_TQNATIVE_NATIVES(X)

// Joins the two parts without overlap. A new class list has to go into exactly one part: left out
// of both, its natives never reach the stub macro, and placed in both, its rows would come up
// twice here.
#define JVBASE_NATIVES(X) \
  JVBASE_CORE_NATIVES(X)  \
  JVBASE_UTIL_PART_NATIVES(X)
