// The natives of libjvdirsvc and the Java classes they read: store keys
// (com.zivezevivi.gds.GDSKey), the store module (GDSModule), its three
// client classes, and the result holders of GetValue, EnumSubKeys and
// EnumValues.
#pragma once

#include <cstdint>

#include "tqjvcom.h"
#include "tqjvdata.h"

TQJV_COM_SUBCLASS(com_zivezevivi_gds_GDSKey);
TQJV_COM_SUBCLASS(com_zivezevivi_gds_GDSModule);
// The three client classes have the same two natives but reach different interfaces: this one
// ITQEventLogClient, the next ITQEventMgrClient, the last ITQModuleThreadClient.
TQJV_COM_SUBCLASS(com_zivezevivi_gds_GDSModuleELC);
TQJV_COM_SUBCLASS(com_zivezevivi_gds_GDSModuleEMC);
TQJV_COM_SUBCLASS(com_zivezevivi_gds_GDSModuleTC);

// The result holders, fields in the order of the operation's outputs.
struct Classcom_zivezevivi_types_getValueIGDSKey {
  // Decides how value is to be read: for a number the bytes were reordered, for other types they
  // are as the store wrote them.
  std::int32_t type;
  // A new array of size bytes. The number 258 arrives as 0, 0, 1, 2 on any processor.
  HArrayOfByte* value;
  // Limited to kJavaGDSValueSize, so it agrees with the array: a reported 5000 becomes 4096.
  std::int32_t size;
};
struct Classcom_zivezevivi_types_enumSubKeysIGDSKey {
  // The last byte of the buffer is set to zero before conversion, so a name has at most 2047
  // bytes.
  Hjava_lang_String* name;
  // The size as the store reported it, not limited to the buffer.
  std::int32_t size;
};
struct Classcom_zivezevivi_types_enumValuesIGDSKey {
  Hjava_lang_String* name;
  // Passed on as reported, while dataSize below is limited to the buffer.
  std::int32_t nameSize;
  std::int32_t type;
  // Converted in the same way as the value of getValueIGDSKey, numbers included.
  HArrayOfByte* data;
  std::int32_t dataSize;
};

// The class of the keys returned by createSubKey, getSubKey and getLocalRoot; it must match
// JVDIRSVC_KEY.
inline constexpr const char* kJavaGDSKeyClass = "com/zivezevivi/gds/GDSKey";
// Each holder name must agree with the result type in its table row and with the struct above that
// the native fills.
inline constexpr const char* kJavaGetValueHolder = "com/zivezevivi/types/getValueIGDSKey";
inline constexpr const char* kJavaEnumSubKeysHolder = "com/zivezevivi/types/enumSubKeysIGDSKey";
inline constexpr const char* kJavaEnumValuesHolder = "com/zivezevivi/types/enumValuesIGDSKey";

// Buffer sizes of the natives: a value and both buffers of EnumValues, and
// the name buffer of EnumSubKeys.
inline constexpr std::uint32_t kJavaGDSValueSize = 4096;
inline constexpr std::uint32_t kJavaGDSSubKeyNameSize = 2048;

#define JVDIRSVC_STR "Ljava/lang/String;"
#define JVDIRSVC_KEY "Lcom/zivezevivi/gds/GDSKey;"
#define JVDIRSVC_COM "Lcom/zivezevivi/types/COM;"

// In setValuenative the text "I[BI" stands for type, byte array and size, in the order of the C++
// parameters after name. TQJV_DEFINE_STUBS expands this list in the source file, so a new native
// needs both a row here and a function named from its package, class and method.
#define JVDIRSVC_NATIVES(X)                                                                                    \
  X(com_zivezevivi_gds, GDSKey, getValuenative, "(" JVDIRSVC_STR ")Lcom/zivezevivi/types/getValueIGDSKey;",    \
    instance)                                                                                                  \
  X(com_zivezevivi_gds, GDSKey, setValuenative, "(" JVDIRSVC_STR "I[BI)I", instance)                           \
  X(com_zivezevivi_gds, GDSKey, enumSubKeysnative, "(I)Lcom/zivezevivi/types/enumSubKeysIGDSKey;", instance)   \
  X(com_zivezevivi_gds, GDSKey, enumValuesnative, "(I)Lcom/zivezevivi/types/enumValuesIGDSKey;", instance)     \
  X(com_zivezevivi_gds, GDSKey, createSubKeynative, "(" JVDIRSVC_STR JVDIRSVC_STR "I)" JVDIRSVC_KEY, instance) \
  X(com_zivezevivi_gds, GDSKey, getSubKeynative, "(" JVDIRSVC_STR ")" JVDIRSVC_KEY, instance)                  \
  X(com_zivezevivi_gds, GDSKey, deleteKeynative, "(" JVDIRSVC_STR ")I", instance)                              \
  X(com_zivezevivi_gds, GDSKey, deleteValuenative, "(" JVDIRSVC_STR ")I", instance)                            \
  X(com_zivezevivi_gds, GDSKey, getOptionsnative, "()I", instance)                                             \
  X(com_zivezevivi_gds, GDSKey, setOptionsnative, "(I)I", instance)                                            \
  X(com_zivezevivi_gds, GDSModule, getLocalRootnative, "()" JVDIRSVC_KEY, instance)                            \
  X(com_zivezevivi_gds, GDSModule, initCachenative, "()I", instance)                                           \
  X(com_zivezevivi_gds, GDSModuleELC, setObjectnative, "(" JVDIRSVC_COM ")I", instance)                        \
  X(com_zivezevivi_gds, GDSModuleELC, getObjectnative, "()" JVDIRSVC_COM, instance)                            \
  X(com_zivezevivi_gds, GDSModuleEMC, setObjectnative, "(" JVDIRSVC_COM ")I", instance)                        \
  X(com_zivezevivi_gds, GDSModuleEMC, getObjectnative, "()" JVDIRSVC_COM, instance)                            \
  X(com_zivezevivi_gds, GDSModuleTC, setObjectnative, "(" JVDIRSVC_COM ")I", instance)                         \
  X(com_zivezevivi_gds, GDSModuleTC, getObjectnative, "()" JVDIRSVC_COM, instance)
