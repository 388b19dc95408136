// Shared pieces of libjvbase: the classes its natives make, the holders they
// fill, and the stream natives that Stream and StreamBuffer both carry.
#pragma once

#include <cstdint>

#include "tqjvframe.h"

// Class names of the wrappers the natives make.
inline constexpr const char* kJvBufferClass = "com/zivezevivi/util/Buffer";
inline constexpr const char* kJvValListClass = "com/zivezevivi/util/ValList";
inline constexpr const char* kJvStreamBufferClass = "com/zivezevivi/util/StreamBuffer";
inline constexpr const char* kJvCharsetConverterClass = "com/zivezevivi/nls/CharsetConverter";
inline constexpr const char* kJvNLSEnvironmentClass = "com/zivezevivi/nls/NLSEnvironment";

// Holder of ITQOrder::GetState: three `int` fields in order.
inline constexpr const char* kJvGetStateHolder = "com/zivezevivi/types/getStateIOrder";
struct JvGetStateIOrder {
  std::int32_t state;
  std::int32_t value;
  std::int32_t percent;
};
// Holder of ITQStream::GetBuffer: the kind, then a Buffer wrapper or null.
inline constexpr const char* kJvGetBufferHolder = "com/zivezevivi/types/getBufferIStream";
struct JvGetBufferIStream {
  std::int32_t kind;
  Hcom_zivezevivi_types_COM* buffer;
};

namespace jvbase {

using HCOM = Hcom_zivezevivi_types_COM;

// The ITQStream natives of both stream classes (receiver's ITQStream).
std::int32_t StreamSend(HCOM* self, std::int32_t flags, Hjava_lang_String* data, std::int32_t length);
std::int32_t StreamSendBuffer(HCOM* self, std::int32_t flags, HCOM* buffer);
std::int32_t StreamFlush(HCOM* self);
std::int32_t StreamClose(HCOM* self);
Hjava_lang_Object* StreamGetBuffer(HCOM* self);
std::int32_t StreamGetAttributes(HCOM* self, std::int32_t attribute);
std::int32_t StreamSetAttributes(HCOM* self, std::int32_t attribute, std::int32_t value);

}  // namespace jvbase
