// Instance data of the Java data classes of com.zivezevivi.types that the
// frame reads and writes by position: one 32-bit slot per `int` field, a
// handle per reference, in declaration order.
#pragma once

#include <cstdint>

#include "platform/nmi/nmi.h"

// GUID: the first part, the 16-bit second and third parts (each in an
// `int`) and the last 8 bytes in a byte[] (the constructor makes a byte[8]).
struct Classcom_zivezevivi_types_GUID {
  std::int32_t data1;
  std::int32_t data2;
  std::int32_t data3;
  HArrayOfByte* data4;
};
NMI_HANDLE(com_zivezevivi_types_GUID);

struct Classcom_zivezevivi_types_TQRequestID {
  std::int32_t words[2];
};
NMI_HANDLE(com_zivezevivi_types_TQRequestID);

struct Classcom_zivezevivi_types_TQMessageHdr {
  std::int32_t words[4];
};
NMI_HANDLE(com_zivezevivi_types_TQMessageHdr);

struct Classcom_zivezevivi_types_TQDate {
  std::int32_t words[3];
};
NMI_HANDLE(com_zivezevivi_types_TQDate);

struct Classcom_zivezevivi_types_TQTime {
  std::int32_t words[3];
};
NMI_HANDLE(com_zivezevivi_types_TQTime);

struct Classcom_zivezevivi_types_TQTimestamp {
  std::int32_t words[7];
};
NMI_HANDLE(com_zivezevivi_types_TQTimestamp);

// Year (sign-extended), month, day, hour, minute, second, milliseconds and
// the reserved word (zero-extended).
struct Classcom_zivezevivi_types_TQDATETIME {
  std::int32_t fields[8];
};
NMI_HANDLE(com_zivezevivi_types_TQDATETIME);

struct Classcom_zivezevivi_types_TQGlobalTid {
  std::int32_t count;
  HArrayOfByte* data;
};
NMI_HANDLE(com_zivezevivi_types_TQGlobalTid);

// The union class of typed values.  Only its second field, the type code of
// the member it holds, is the frame's; the others belong to the Java class,
// and the members are reached through its accessor methods only.
struct Classcom_zivezevivi_types_TQVALtag {
  std::int32_t javaOwn;
  std::int32_t tagType;
};
NMI_HANDLE(com_zivezevivi_types_TQVALtag);

struct Classcom_zivezevivi_types_TQVAL {
  std::int32_t type;  // without flag bits
  std::int32_t reserved1;
  std::int32_t reserved2;
  std::int32_t reserved3;
  Hcom_zivezevivi_types_TQVALtag* value;
};
NMI_HANDLE(com_zivezevivi_types_TQVAL);

// Slash-separated names of the classes.
inline constexpr const char* kTQJavaGUIDClass = "com/zivezevivi/types/GUID";
inline constexpr const char* kTQJavaRequestIDClass = "com/zivezevivi/types/TQRequestID";
inline constexpr const char* kTQJavaMessageHdrClass = "com/zivezevivi/types/TQMessageHdr";
inline constexpr const char* kTQJavaDateClass = "com/zivezevivi/types/TQDate";
inline constexpr const char* kTQJavaTimeClass = "com/zivezevivi/types/TQTime";
inline constexpr const char* kTQJavaTimestampClass = "com/zivezevivi/types/TQTimestamp";
inline constexpr const char* kTQJavaDATETIMEClass = "com/zivezevivi/types/TQDATETIME";
inline constexpr const char* kTQJavaGlobalTidClass = "com/zivezevivi/types/TQGlobalTid";
inline constexpr const char* kTQJavaTQVALClass = "com/zivezevivi/types/TQVAL";
inline constexpr const char* kTQJavaTQVALtagClass = "com/zivezevivi/types/TQVALtag";
inline constexpr const char* kTQJavaCreatorClass = "com/zivezevivi/types/Creator";
