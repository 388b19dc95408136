// What the value type codes (tqvallist.h) mean for copying and clearing.
#pragma once

#include "tqvallist.h"

// Whether a value of type `code` holds its member in place (numbers, flags,
// status codes, a pointer value that is not owned): its 8 value bytes are
// all there is to copy, and clearing it frees nothing.
constexpr bool TQVALHoldsInPlace(unsigned code) {
  switch (code) {
    case TQVT_EMPTY:
    case TQVT_NULL:
    case TQVT_I2:
    case TQVT_I4:
    case TQVT_R4:
    case TQVT_R8:
    case TQVT_ERROR:
    case TQVT_BOOL:
    case TQVT_I1:
    case TQVT_UI1:
    case TQVT_UI2:
    case TQVT_UI4:
    case TQVT_I8:
    case TQVT_UI8:
    case TQVT_PTR: return true;
    default: return false;
  }
}
// Whether TQVALCopy copies values of type `code`.
constexpr bool TQVALCopies(unsigned code) {
  return TQVALHoldsInPlace(code) || code == TQVT_UNKNOWN || code == TQVT_LPSTR || code == TQVT_LPWSTR ||
         code == TQVT_BLOB || code == TQVT_CLSID;
}
