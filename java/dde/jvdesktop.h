// libjvdesktop: opening a URL in a browser, version-1 UUIDs from the
// machine's Ethernet address and the clock, and the working directory, for
// the desktop tools' Java classes under com.zivezevivi.dde and
// quintara.squallon.dde.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nmi/nmi.h"
#include "tqjvstub.h"
#include "tqstatus.h"
#include "tqtypes.h"

// The natives of both package roots; OVWorkingDir's one native is bound
// through a stub of its own (below).
#define JVDESKTOP_NATIVES(X)                                                                              \
  X(com_zivezevivi_dde, OVDdeBrowser, DDELoadURL, "(Ljava/lang/String;Ljava/lang/String;)V", instance)    \
  X(quintara_squallon_dde, OVDdeBrowser, DDELoadURL, "(Ljava/lang/String;Ljava/lang/String;)V", instance) \
  X(com_zivezevivi_dde, OVUuidGen, createUuid, "()Ljava/lang/String;", instance)                          \
  X(quintara_squallon_dde, OVUuidGen, createUuid, "()Ljava/lang/String;", instance)

// The Java method of OVWorkingDir whose native is changeDir: the class
// declares it as createUuid, and its entry stub carries that name.
#define JVDESKTOP_WORKINGDIR_METHOD "createUuid"
#define JVDESKTOP_WORKINGDIR_SIG "(Ljava/lang/String;)I"

// Size of the result buffer of createUuid.
inline constexpr std::size_t kUuidResultSize = 256;
// Where the Ethernet addresses of the host's interfaces are read.
inline constexpr const char* kNetClassDir = "/sys/class/net";

extern "C" {

TQ_EXPORT extern const std::int32_t uuid_c_version;          // 1
TQ_EXPORT extern const std::int32_t uuid_c_version_highest;  // 2

// Opens url with the browser command: a command naming the remote-controlled
// browser ("quintara" anywhere, any case) is first asked to open it in a
// running browser; otherwise, or when that fails, the browser is started in
// the background.  The command goes to /bin/sh as written; the URL reaches
// the browser unchanged as (part of) one argument.  A null command runs
// nothing.
TQ_EXPORT void DDELoadURL(char* command, char* url);
// 1 when word occurs in text, ignoring case; 0 otherwise and for an empty
// or null text.
TQ_EXPORT int findStr(char* text, const char* word);
// A new malloc'd NUL-terminated copy of the string's bytes in the default
// encoding (its getBytes), else of its characters' low bytes; null for a
// null string or no memory.
TQ_EXPORT char* makePlatformCString(Hjava_lang_String* s);
// Writes a new UUID text, or a message beginning "guidgen: ", into result
// (kUuidResultSize bytes), always ending with a newline; returns result.
TQ_EXPORT char* createUuid(char* result);
// Writes the UUID text of node (6 bytes), time (seconds, microseconds) and
// the high-resolution value into result: 0, or 0x80240018 when size is
// below 40 (the text is then cut, NUL-terminated).
TQ_EXPORT TQSTATUS generate_guid(const unsigned char* node, const TQULONG* time, TQULONG hrtime, char* result,
                                 TQULONG size);
// chdir(path): 0, or -1.
TQ_EXPORT int changeDir(char* path);

// Natives.
TQ_EXPORT void com_zivezevivi_dde_OVDdeBrowser_DDELoadURL(Hjava_lang_Object* self, Hjava_lang_String* command,
                                                          Hjava_lang_String* url);
TQ_EXPORT void quintara_squallon_dde_OVDdeBrowser_DDELoadURL(Hjava_lang_Object* self, Hjava_lang_String* command,
                                                             Hjava_lang_String* url);
TQ_EXPORT Hjava_lang_String* com_zivezevivi_dde_OVUuidGen_createUuid(Hjava_lang_Object* self);
TQ_EXPORT Hjava_lang_String* quintara_squallon_dde_OVUuidGen_createUuid(Hjava_lang_Object* self);
TQ_EXPORT std::int32_t quintara_squallon_dde_OVWorkingDir_changeDir(Hjava_lang_Object* self,
                                                                    Hjava_lang_String* path);

}  // extern "C"

namespace tqdde {

// Reads the Ethernet address text of an address file: from the first ':'
// back over hexadecimal digits, six "%x" numbers separated by ':', each
// giving its low 8 bits.  False when there is no ':' or fewer than six
// numbers.
TQ_EXPORT bool ParseEthernetAddress(const char* text, unsigned char node[6]);

// createUuid with the interfaces under netDir (one directory per interface
// holding its "address" file): the first interface in name order that is
// not "lo" and whose address is not all zero.
TQ_EXPORT char* CreateUuidFrom(const char* netDir, char* result);

}  // namespace tqdde
