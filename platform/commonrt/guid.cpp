#include <uuid/uuid.h>

#include <cstring>

#include "tqbytes.h"
#include "tqcommonrt.h"
#include "tqstatus.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` hex digits.
bool read_hex(const char*& p, int digits, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = hex_value(p[i]);
    if (v < 0) return false;
    value = (value << 4) | std::uint64_t(v);
  }
  p += digits;
  return true;
}

}  // namespace

TQSTATUS TQGUIDToString(const GUID& g, char* out, TQULONG size) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  if (size < TQ_GUID_TEXT_SIZE) {
    if (size > 0) out[0] = '\0';
    return TQ_E_BUFTOOSMALL;
  }
  // Every class lookup and bind writes this text, so it is built from a
  // digit table rather than through the formatted print.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char* p = out;
  auto put = [&p](std::uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *p++ = kDigits[(v >> shift) & 0xF];
  };
  *p++ = '{';
  put(std::uint32_t(g.Data1), 8);
  *p++ = '-';
  put(g.Data2, 4);
  *p++ = '-';
  put(g.Data3, 4);
  *p++ = '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  *p++ = '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  *p++ = '}';
  *p = '\0';
  return TQ_S_OK;
}

TQSTATUS TQStringToGUID(const char* text, GUID* out) {
  if (text == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  const char* p = text;
  std::uint64_t v;
  GUID g{};
  if (*p++ != '{') return TQ_E_INVALIDARG;
  if (!read_hex(p, 8, v)) return TQ_E_INVALIDARG;
  g.Data1 = std::uint32_t(v);
  if (*p++ != '-' || !read_hex(p, 4, v)) return TQ_E_INVALIDARG;
  g.Data2 = std::uint16_t(v);
  if (*p++ != '-' || !read_hex(p, 4, v)) return TQ_E_INVALIDARG;
  g.Data3 = std::uint16_t(v);
  if (*p++ != '-') return TQ_E_INVALIDARG;
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && *p++ != '-') return TQ_E_INVALIDARG;
    if (!read_hex(p, 2, v)) return TQ_E_INVALIDARG;
    g.Data4[i] = std::uint8_t(v);
  }
  if (*p != '}') return TQ_E_INVALIDARG;
  *out = g;
  return TQ_S_OK;
}

TQSTATUS TQCreateGUID(GUID* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  uuid_t u;
  uuid_generate(u);
  // uuid bytes are in network order: fields big-endian, then eight bytes.
  out->Data1 = tqbytes::get32(u);
  out->Data2 = tqbytes::get16(u + 4);
  out->Data3 = tqbytes::get16(u + 6);
  std::memcpy(out->Data4, u + 8, 8);
  return TQ_S_OK;
}
