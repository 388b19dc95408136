// Store functions of the meta-data layer: whole-tree deletion, the version
// text, and named values (numbers, strings, bytes as hexadecimal text).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "meta.h"
#include "tqstream.h"
#include "tqsubkeys.h"

namespace {

constexpr char kCurrentVersion[] = "CurrentVersion";
// TQEBMetaFormatVersion writes at most "65535.65535" for a version within 32 bits, 12 bytes with
// the NUL, so this buffer never cuts it.
constexpr TQULONG kVersionText = 20;  // longest version text with its NUL
constexpr TQULONG kSubKeyName = 256;
constexpr TQULONG kBinaryTextMax = 10240;  // characters of the size query's buffer

const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// Leading decimal digits; none gives 0.  Wraps like an unsigned 32-bit
// conversion on overlong digit runs.
TQULONG LeadingNumber(const char* s) {
  // The unsigned 32-bit type makes the wrap well defined: "4294967297" gives 1. The loop stops at
  // the first character that is not a digit, so "12.7" gives 12.
  std::uint32_t n = 0;
  while (*s >= '0' && *s <= '9') n = n * 10u + std::uint32_t(*s++ - '0');
  return n;
}

}  // namespace

// Works depth first: children are removed by recursive calls on the opened key, then the emptied
// key is deleted through its parent. There is no rollback, so a failure part way leaves the
// children deleted so far gone.
TQSTATUS TQGDSDeleteTree(ITQGDSKey* key, const char* name) {
  if (key == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = key->GetSubKey(name, sub.put());
  if (st != TQ_S_OK) return st;
  if (!sub) return TQ_E_INVALIDARG;
  // The callback stores the child's status in st, because its bool result can only stop the walk
  // and would lose the error code.
  if (!TQDrainSubKeys<kSubKeyName>(sub.get(), [&](const char* child) {
        st = TQGDSDeleteTree(sub.get(), child);
        return st == TQ_S_OK;
      }))
    return st;
  // Drops this function's reference to the subkey first, so it is not still held here while the
  // parent deletes it by name.
  sub.reset();
  return key->DeleteKey(name);
}

TQSTATUS TQGetCurrentVersion(ITQGDSKey* key, const char* name, TQULONG* out) {
  if (key == nullptr || name == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = key->GetSubKey(name, sub.put());
  if (st != TQ_S_OK) return st;
  if (!sub) return TQ_E_INVALIDARG;
  return TQEBMetaReadVersion(sub.get(), out);
}

// *out is written only once the text has been read and parsed, so a caller's earlier value
// survives a failure.
TQSTATUS TQEBMetaReadVersion(ITQGDSKey* key, TQULONG* out) {
  if (key == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  char text[kVersionText] = "";
  TQSTATUS st = TQEBMetaGetNamedStringVal(key, kCurrentVersion, text, sizeof text);
  if (st != TQ_S_OK) return st;
  // Forces a NUL into the last byte, so the parser stays inside the buffer even if the stored text
  // filled it.
  text[sizeof text - 1] = '\0';
  return TQEBMetaParseVersion(text, out);
}

// Takes the number at the start and the one after the last dot, so "5.1" gives 5 and 1, and
// "1.2.3" gives 1 and 3. Text without a dot fails and leaves *out alone.
TQSTATUS TQEBMetaParseVersion(const char* text, TQULONG* out) {
  if (text == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  const char* dot = std::strrchr(text, '.');
  if (dot == nullptr) return TQ_E_FAIL;
  *out = TQEBVersion(LeadingNumber(text), LeadingNumber(dot + 1));
  return TQ_S_OK;
}

// The upper part comes from the bits above the low 16, the lower part from those 16: 0x00010002
// becomes "1.2".
void TQEBMetaFormatVersion(TQULONG version, char* text, TQULONG size) {
  std::snprintf(text, size, "%u.%u", unsigned(version >> 16), unsigned(version & 0xFFFF));
}

TQSTATUS TQSetCurrentVersion(ITQGDSKey* key, const char* name, TQULONG version) {
  if (key == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = key->GetSubKey(name, sub.put());
  if (st != TQ_S_OK) return st;
  if (!sub) return TQ_E_INVALIDARG;
  char text[kVersionText];
  TQEBMetaFormatVersion(version, text, sizeof text);
  return TQEBMetaSetNamedStringVal(sub.get(), kCurrentVersion, text);
}

// Success does not tell a stored value from a missing one, so the caller puts its default in *out
// before the call.
TQSTATUS TQEBMetaGetNamedVal(ITQGDSKey* key, const char* name, TQULONG* out) {
  if (key == nullptr || name == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  // A fixed 32-bit local keeps the stored size at four bytes whatever the width of TQULONG.
  std::uint32_t value = 0;
  TQULONG type = 0, len = sizeof value;
  TQSTATUS st = key->GetValue(name, &type, reinterpret_cast<unsigned char*>(&value), &len);
  if (st == TQ_E_FAIL) return TQ_S_OK;  // missing: the output stays as it was
  if (st != TQ_S_OK) return st;
  if (type != TQGDS_TYPE_DWORD || len != sizeof value) return TQ_E_FAIL;
  *out = value;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaSetNamedVal(ITQGDSKey* key, const char* name, TQULONG value) {
  if (key == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  // Only the low 32 bits are stored, in the host's byte order, to match what TQEBMetaGetNamedVal
  // reads.
  std::uint32_t v = std::uint32_t(value);
  return key->SetValue(name, TQGDS_TYPE_DWORD, Bytes(&v), sizeof v);
}

// The value's type and stored length are dropped, and no NUL is added here. Callers that need a
// terminated text put one in the last byte themselves.
TQSTATUS TQEBMetaGetNamedStringVal(ITQGDSKey* key, const char* name, char* buffer, TQULONG size) {
  if (key == nullptr || name == nullptr || buffer == nullptr) return TQ_E_INVALIDARG;
  TQULONG type = 0, len = size;
  return key->GetValue(name, &type, reinterpret_cast<unsigned char*>(buffer), &len);
}

TQSTATUS TQEBMetaSetNamedStringVal(ITQGDSKey* key, const char* name, const char* text) {
  if (key == nullptr || name == nullptr || text == nullptr) return TQ_E_INVALIDARG;
  // The length counts the NUL, so "1.2" is stored as four bytes.
  return key->SetValue(name, TQGDS_TYPE_STRING, Bytes(text), TQULONG(std::strlen(text) + 1));
}

TQSTATUS TQEBMetaSetNamedBinaryVal(ITQGDSKey* key, const char* name, const unsigned char* bytes, TQULONG n) {
  if (key == nullptr || name == nullptr || bytes == nullptr) return TQ_E_INVALIDARG;
  // Two digits for each byte and a NUL: 3 bytes need 7 characters.
  const std::size_t size = std::size_t(n) * 2 + 1;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = TQBytesToString(bytes, n, text.get(), TQULONG(size));
  if (st != TQ_S_OK) return st;
  return TQEBMetaSetNamedStringVal(key, name, text.get());
}

// n is the room in bytes. The number of bytes decoded is not returned;
// TQEBMetaGetNamedBinaryValSize supplies it.
TQSTATUS TQEBMetaGetNamedBinaryVal(ITQGDSKey* key, const char* name, unsigned char* bytes, TQULONG n) {
  if (key == nullptr || name == nullptr || bytes == nullptr) return TQ_E_INVALIDARG;
  const std::size_t size = std::size_t(n) * 2 + 1;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return TQ_E_OUTOFMEMORY;
  text[0] = '\0';
  TQSTATUS st = TQEBMetaGetNamedStringVal(key, name, text.get(), TQULONG(size));
  if (st != TQ_S_OK) return st;
  text[size - 1] = '\0';
  // The count comes from the text, not from n, and halving drops an odd last digit: 5 digits give
  // 2 bytes.
  return TQStringToBytes(text.get(), bytes, TQULONG(std::strlen(text.get()) / 2));
}

// Reads the whole text just to measure it, so the largest size it can report is 10240 / 2 = 5120
// bytes.
TQSTATUS TQEBMetaGetNamedBinaryValSize(ITQGDSKey* key, const char* name, TQULONG* out) {
  if (key == nullptr || name == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  std::unique_ptr<char[]> text(new (std::nothrow) char[kBinaryTextMax + 1]);
  if (!text) return TQ_E_OUTOFMEMORY;
  text[0] = '\0';
  TQSTATUS st = TQEBMetaGetNamedStringVal(key, name, text.get(), kBinaryTextMax + 1);
  if (st != TQ_S_OK) return st;
  text[kBinaryTextMax] = '\0';
  *out = TQULONG(std::strlen(text.get()) / 2);
  return TQ_S_OK;
}
