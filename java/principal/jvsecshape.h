// Result shapes shared by the security and connector bridges (libjvprincipals,
// libjvaccesslist, libjvwebconnector, libjvsecuremod), on top of the frame's
// (tqjvframe.h).  Each takes the interface I from the receiver's handle and
// returns 0, false or null without calling anything when it is missing.
#pragma once

#include <cstdint>

#include "tqcontext.h"
#include "tqjvframe.h"

namespace jvsec {

using HCOM = Hcom_zivezevivi_types_COM;

// The size of the local buffer of a name result.
inline constexpr TQULONG kNameSize = 256;

// A Java int argument as the unsigned 32-bit value the operation takes.
inline TQULONG U(std::int32_t v) { return static_cast<TQULONG>(v); }

// A name that op(I*, buffer, 256) writes into a zeroed local buffer: a Java
// string on status 0, else null.
template <class I, class Op>
Hjava_lang_String* Name(HCOM* self, Op&& op) {
  tqjv::Ref<I> p = tqjv::Take<I>(self);
  if (!p) return nullptr;
  char buffer[kNameSize] = {};
  if (static_cast<TQSTATUS>(op(p.get(), buffer, kNameSize)) != TQ_S_OK) return nullptr;
  buffer[kNameSize - 1] = '\0';
  return TQMakeJavaString(buffer);
}

// A number that op(I*, T*) writes into an out-parameter preset to 0: its
// value on status 0, else 0.
template <class I, class T = TQULONG, class Op>
std::int32_t Number(HCOM* self, Op&& op) {
  return tqjv::Number<I>(self, [&](I* p) -> std::int32_t {
    T value{};
    return static_cast<TQSTATUS>(op(p, &value)) == TQ_S_OK ? static_cast<std::int32_t>(value) : 0;
  });
}

// A flag that op(I*, char*) writes into a byte preset to 0: its value on
// status 0, else false.
template <class I, class Op>
bool Flag(HCOM* self, Op&& op) {
  return tqjv::Flag<I>(self, [&](I* p) -> bool {
    char value = 0;
    return static_cast<TQSTATUS>(op(p, &value)) == TQ_S_OK && value != 0;
  });
}

}  // namespace jvsec
