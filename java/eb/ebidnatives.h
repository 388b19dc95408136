// The natives of com.zivezevivi.eb.EBStoreMgr (the container's store manager,
// ITQEBStoreMgr), com.zivezevivi.eb.EBObjectId (a bean object identifier:
// ITQObjectId, ITQEBObjectId and ITQSerializable) and
// com.zivezevivi.eb.ObjectId (any object identifier: ITQObjectId and
// ITQSerializable).  Each native makes exactly one call; the identifiers it
// hands to Java are EBObjectId handles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nmi/nmi.h"
#include "tqjvcom.h"
#include "tqjvstub.h"

// The handle classes and holders the natives make.
inline constexpr const char* kJavaEBIdClass = "com/zivezevivi/eb/EBObjectId";
inline constexpr const char* kJavaEBIdBufferClass = "com/zivezevivi/util/Buffer";
inline constexpr const char* kJavaGetKeyHolder = "com/zivezevivi/types/getKeyIObjectId";
inline constexpr const char* kJavaGetStoreKeyHolder = "com/zivezevivi/types/getStoreKeyIEBObjectId";

// The fixed sizes of the buffers the natives pass: a key or store key copied
// to Java (512 bytes, always a 512-element array), a text form (512) and a
// pretty-printed form (256).
inline constexpr std::size_t kJavaEBKeyArraySize = 512;
inline constexpr std::size_t kJavaEBIdTextSize = 512;
inline constexpr std::size_t kJavaEBPrettySize = 256;

// The holders of GetKey and GetStoreKey: a byte[] (left as the constructor
// made it) and the key's size.
struct Classcom_zivezevivi_types_getKeyIObjectId {
  HArrayOfByte* key;
  std::int32_t size;
};
using Classcom_zivezevivi_types_getStoreKeyIEBObjectId = Classcom_zivezevivi_types_getKeyIObjectId;

#define JVEBID_OID "Lcom/zivezevivi/eb/EBObjectId;"
#define JVEBID_ANYID "Lcom/zivezevivi/eb/ObjectId;"
#define JVEBID_GUID "Lcom/zivezevivi/types/GUID;"
#define JVEBID_COM "Lcom/zivezevivi/types/COM;"
#define JVEBID_STRING "Ljava/lang/String;"
#define JVEBID_IN "Lcom/zivezevivi/util/InputStream;"
#define JVEBID_OUT "Lcom/zivezevivi/util/OutputStream;"

// EBStoreMgr: ITQEBStoreMgr.
#define JVEB_STOREMGR_NATIVES(X)                                                                            \
  X(com_zivezevivi_eb, EBStoreMgr, registernative, "(I" JVEBID_STRING JVEBID_COM ")I", instance)            \
  X(com_zivezevivi_eb, EBStoreMgr, unregisternative, "(I)" JVEBID_COM, instance)                            \
  X(com_zivezevivi_eb, EBStoreMgr, lookupnative, "(I)" JVEBID_COM, instance)                                \
  X(com_zivezevivi_eb, EBStoreMgr, unmarshalIdnative, "(" JVEBID_IN ")" JVEBID_OID, instance)               \
  X(com_zivezevivi_eb, EBStoreMgr, idToStringnative, "(" JVEBID_OID ")" JVEBID_STRING, instance)            \
  X(com_zivezevivi_eb, EBStoreMgr, stringToIdnative, "(" JVEBID_STRING ")" JVEBID_OID, instance)            \
  X(com_zivezevivi_eb, EBStoreMgr, createHomeIdnative, "(" JVEBID_GUID "II)" JVEBID_OID, instance)          \
  X(com_zivezevivi_eb, EBStoreMgr, createStatelessBeanIdnative, "(" JVEBID_GUID "II)" JVEBID_OID, instance) \
  X(com_zivezevivi_eb, EBStoreMgr, createUnnamedIdnative, "(" JVEBID_GUID "IIII)" JVEBID_OID, instance)     \
  X(com_zivezevivi_eb, EBStoreMgr, createNamedIdnative, "(" JVEBID_GUID "III[BII)" JVEBID_OID, instance)    \
  X(com_zivezevivi_eb, EBStoreMgr, loadnative, "(" JVEBID_OID ")Lcom/zivezevivi/util/Buffer;", instance)    \
  X(com_zivezevivi_eb, EBStoreMgr, storenative, "(" JVEBID_OID "[BI)I", instance)                           \
  X(com_zivezevivi_eb, EBStoreMgr, destroynative, "(" JVEBID_OID ")I", instance)

// The ten natives every identifier class has: ITQSerializable for the first
// two, ITQObjectId for the others.
#define JVEB_ANYID_NATIVES(X, Class)                                                              \
  X(com_zivezevivi_eb, Class, serializenative, "(" JVEBID_OUT ")I", instance)                     \
  X(com_zivezevivi_eb, Class, unserializenative, "(" JVEBID_IN ")I", instance)                    \
  X(com_zivezevivi_eb, Class, hashnative, "()I", instance)                                        \
  X(com_zivezevivi_eb, Class, comparenative, "(" JVEBID_ANYID ")I", instance)                     \
  X(com_zivezevivi_eb, Class, equalsnative, "(" JVEBID_ANYID ")Z", instance)                      \
  X(com_zivezevivi_eb, Class, prettyPrintnative, "()" JVEBID_STRING, instance)                    \
  X(com_zivezevivi_eb, Class, getGUIDnative, "()" JVEBID_GUID, instance)                          \
  X(com_zivezevivi_eb, Class, getKeynative, "()Lcom/zivezevivi/types/getKeyIObjectId;", instance) \
  X(com_zivezevivi_eb, Class, getKeyWithCopynative, "()[B", instance)                             \
  X(com_zivezevivi_eb, Class, getKeySizenative, "()I", instance)

// EBObjectId: the ten, then ITQEBObjectId.
#define JVEB_EBOBJECTID_NATIVES(X)                                                                       \
  JVEB_ANYID_NATIVES(X, EBObjectId)                                                                      \
  X(com_zivezevivi_eb, EBObjectId, getTypenative, "()I", instance)                                       \
  X(com_zivezevivi_eb, EBObjectId, isStatelessnative, "()Z", instance)                                   \
  X(com_zivezevivi_eb, EBObjectId, getFlags1native, "()I", instance)                                     \
  X(com_zivezevivi_eb, EBObjectId, getFlags2native, "()I", instance)                                     \
  X(com_zivezevivi_eb, EBObjectId, getStoreIdnative, "()I", instance)                                    \
  X(com_zivezevivi_eb, EBObjectId, getStoreKeynative, "()Lcom/zivezevivi/types/getStoreKeyIEBObjectId;", \
    instance)                                                                                            \
  X(com_zivezevivi_eb, EBObjectId, getStoreKeyWithCopynative, "()[B", instance)                          \
  X(com_zivezevivi_eb, EBObjectId, getStoreKeySizenative, "()I", instance)

// ObjectId: the ten.
#define JVEB_OBJECTID_NATIVES(X) JVEB_ANYID_NATIVES(X, ObjectId)

#define JVEB_ID_NATIVES(X) JVEB_STOREMGR_NATIVES(X) JVEB_EBOBJECTID_NATIVES(X) JVEB_OBJECTID_NATIVES(X)
