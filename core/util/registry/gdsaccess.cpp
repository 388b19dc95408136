// Settings access: typed reads with defaults and writes on store keys and on
// the context's store keys.
#include <strings.h>

#include <cstring>

#include "gdsutil.h"
#include "tqprofile.h"
#include "tqstatus.h"

namespace {

// Reads and writes dword and string settings, either on a key the caller passes or on one looked
// up by name in the context. The exported functions hand their work to shared helpers: context_key
// finds the store key, open_sub opens the subkey, and read_long or read_string does the typed
// read. When a read fails or finds another type, the caller gets its default, which is also stored
// if write-back is on and tq_gds_may_write_default agrees. The hierarchical getters can try the
// engine key before the current one, and the context setters all end in ctx_set.
const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// Gives an empty pointer for a null context, a failed lookup or an object that isn't a store key,
// so callers need just one test.
TQComPtr<ITQGDSKey> context_key(ITQContext* ctx, const char* name) {
  if (ctx == nullptr) return {};
  TQComPtr<ITQObject> object;
  if (ctx->GetObject(name, 0, 0, 0, object.put(), nullptr) != TQ_S_OK || !object) return {};
  return object.TryAs<ITQGDSKey>();
}

// The dword read with a default; key and name are checked by the caller.
TQSTATUS read_long(ITQGDSKey* key, const char* name, TQULONG* out, TQULONG def, bool writeBack) {
  // The length goes in as the capacity of value and is compared afterwards as the size read.
  // Reading into a local keeps data of another type or size out of *out.
  TQULONG type = 0, length = 4, value = 0;
  TQSTATUS st = key->GetValue(name, &type, reinterpret_cast<unsigned char*>(&value), &length);
  if (st == TQ_S_OK && type == TQGDS_TYPE_DWORD && length == 4) {
    *out = value;
    return TQ_S_OK;
  }
  *out = def;
  // Without a write the caller gets the read's own status, so *out can hold def while the result
  // is an error. After a write the result is that of SetValue.
  if (!writeBack || !tq_gds_may_write_default(key, name, st)) return st;
  return key->SetValue(name, TQGDS_TYPE_DWORD, bytes(&def), 4);
}

// Copies the default into the buffer, cut to bufSize - 1 characters.
void put_default(char* buf, TQULONG bufSize, const char* def) {
  std::size_t n = std::strlen(def);
  // The subtraction needs bufSize to be at least 1, since 0 would wrap to a huge number. With
  // bufSize 4 and "abcdef", n becomes 3 and the buffer ends as "abc" plus the NUL.
  if (n > bufSize - 1) n = bufSize - 1;
  std::memcpy(buf, def, n);
  buf[n] = '\0';
}

// The string read with a default; buf (non-null, bufSize > 0), key and name
// are checked by the caller.
TQSTATUS read_string(ITQGDSKey* key, const char* name, char* buf, TQULONG bufSize, const char* def,
                     bool writeBack) {
  TQULONG type = 0, length = bufSize;
  TQSTATUS st = key->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf), &length);
  if (st == TQ_S_OK && type == TQGDS_TYPE_STRING) {
    // A stored string without its NUL still comes back terminated.
    if (length == 0) {
      buf[0] = '\0';
    } else if (length <= bufSize && buf[length - 1] != '\0') {
      // With bufSize 8, five bytes without a NUL are terminated at buf[5], while eight such bytes
      // lose the last one to the NUL at buf[7].
      buf[length < bufSize ? length : bufSize - 1] = '\0';
    }
    return TQ_S_OK;
  }
  // A null default means an empty string, and nothing is written even with writeBack set.
  if (def == nullptr) {
    *buf = '\0';
    return st;
  }
  put_default(buf, bufSize, def);
  if (!writeBack || !tq_gds_may_write_default(key, name, st)) return st;
  // Stores the whole default with its NUL, even if the caller's copy was cut to fit; "on" is
  // stored as 3 bytes.
  return key->SetValue(name, TQGDS_TYPE_STRING, bytes(def), TQULONG(std::strlen(def) + 1));
}

// Opens `subKey` below `key` (creating it).  0 with an empty `sub` means
// there is nothing to read.
TQSTATUS open_sub(ITQGDSKey* key, const char* subKey, TQComPtr<ITQGDSKey>& sub) {
  TQSTATUS st = key->CreateSubKey(subKey, "", 0, sub.put());
  // A failed open leaves sub empty, whatever the call put there.
  if (st != TQ_S_OK) sub.reset();
  return st;
}

// Leaves *out alone when the subkey doesn't open; TQGDSGetKeyValueLong sets it to def beforehand
// for that case. Write-back is on, so a missing value gets stored as def.
TQSTATUS key_get_long(ITQGDSKey* key, const char* subKey, const char* name, TQULONG* out, TQULONG def) {
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = open_sub(key, subKey, sub);
  if (st != TQ_S_OK || !sub) return st;
  return read_long(sub.get(), name, out, def, true);
}

// The string twin of key_get_long: buf is filled once the subkey is open, and a missing value is
// stored from a non-null def.
TQSTATUS key_get_string(ITQGDSKey* key, const char* subKey, const char* name, char* buf, TQULONG bufSize,
                        const char* def) {
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = open_sub(key, subKey, sub);
  if (st != TQ_S_OK || !sub) return st;
  return read_string(sub.get(), name, buf, bufSize, def, true);
}

// `which` is the name the store key has in the context. A null context isn't an argument error
// here: context_key returns empty and the result is TQ_E_FAIL.
TQSTATUS ctx_get_long(const char* which, ITQContext* ctx, const char* subKey, const char* name, TQULONG* out,
                      TQULONG def) {
  if (out == nullptr || subKey == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> key = context_key(ctx, which);
  if (!key) return TQ_E_FAIL;
  return key_get_long(key.get(), subKey, name, out, def);
}

TQSTATUS ctx_get_string(const char* which, ITQContext* ctx, const char* subKey, const char* name, char* buf,
                        TQULONG bufSize, const char* def) {
  // A zero bufSize must stop here, because read_string and put_default subtract 1 from it.
  if (buf == nullptr || bufSize == 0 || subKey == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> key = context_key(ctx, which);
  if (!key) return TQ_E_FAIL;
  return key_get_string(key.get(), subKey, name, buf, bufSize, def);
}

// Common end of the context setters. The subkey is created if needed, and data must hold `length`
// bytes in the form that `type` calls for.
TQSTATUS ctx_set(const char* which, ITQContext* ctx, const char* subKey, const char* name, TQULONG type,
                 const unsigned char* data, TQULONG length) {
  if (subKey == nullptr || name == nullptr || data == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> key = context_key(ctx, which);
  if (!key) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = open_sub(key.get(), subKey, sub);
  if (st == TQ_S_OK && sub) st = sub->SetValue(name, type, data, length);
  return st;
}

// Passes the address of its own parameter, which stays valid until ctx_set returns.
TQSTATUS ctx_set_long(const char* which, ITQContext* ctx, const char* subKey, const char* name, TQULONG value) {
  return ctx_set(which, ctx, subKey, name, TQGDS_TYPE_DWORD, bytes(&value), 4);
}

TQSTATUS ctx_set_string(const char* which, ITQContext* ctx, const char* subKey, const char* name,
                        const char* value) {
  // Checked before strlen, which can't take null; ctx_set's own check would come too late.
  if (value == nullptr) return TQ_E_INVALIDARG;
  return ctx_set(which, ctx, subKey, name, TQGDS_TYPE_STRING, bytes(value), TQULONG(std::strlen(value) + 1));
}

// These strings are the lookup names context_key passes to GetObject, so they must match what the
// context has registered.
constexpr const char kRoot[] = "IID_ITQGDSKey_Root";
constexpr const char kCurrent[] = "IID_ITQGDSKey_Current";
constexpr const char kEngine[] = "IID_ITQGDSKey_CurrentEngine";

// The hierarchical walk; `read` does one level's read on the opened subkey.
template <class Read>
TQSTATUS hier_get(ITQContext* ctx, const char* subKey, TQLONG flags, Read read) {
  const TQULONG f = TQULONG(flags);
  const char* levels[2] = {kCurrent, nullptr};
  int count = 1;
  // With the engine level asked for, the engine key is tried first and the current key second.
  // Other level bits read the current key alone.
  if ((f & TQGDS_HIER_LEVELMASK) == TQGDS_HIER_ENGINE) {
    levels[0] = kEngine;
    levels[1] = kCurrent;
    count = 2;
  }
  // This result stands when no level's key is found in the context.
  TQSTATUS st = TQ_E_FAIL;
  for (int i = 0; i < count; ++i) {
    const bool last = i == count - 1;
    TQComPtr<ITQGDSKey> key = context_key(ctx, levels[i]);
    if (!key) continue;
    TQComPtr<ITQGDSKey> sub;
    st = open_sub(key.get(), subKey, sub);
    if (st != TQ_S_OK || !sub) {
      // An open that succeeds without a key ends the walk: the next level isn't tried and `read`
      // isn't called, so the output keeps what it had.
      if (st == TQ_S_OK) return st;  // nothing to read below this level
      continue;
    }
    // Write-back waits for the last level. If a miss on the engine key stored the default there,
    // later reads would find it first and never reach the current key's value. A miss on the first
    // level puts def in the output, and the next level's read then replaces it.
    st = read(sub.get(), last && (f & TQGDS_HIER_WRITEBACK) != 0);
    if (st == TQ_S_OK || last) return st;
  }
  return st;
}

}  // namespace

namespace {

// Whether `name` is among the values the key enumerates.
bool value_listed(ITQGDSKey* key, const char* name) {
  char found[512];
  for (TQULONG i = 0;; ++i) {
    // The lengths are set again on each pass because EnumValues takes their addresses and may
    // change them.
    TQULONG nameLength = sizeof found, type = 0, dataLength = 0;
    found[0] = '\0';
    // The first status other than TQ_S_OK ends the search as not found, which is also how the loop
    // stops after the last value.
    if (key->EnumValues(i, found, &nameLength, &type, nullptr, &dataLength) != TQ_S_OK) return false;
    found[sizeof found - 1] = '\0';
    // Case is ignored, so "Port" matches a listed "PORT".
    if (strcasecmp(found, name) == 0) return true;
  }
}

}  // namespace

bool tq_gds_may_write_default(ITQGDSKey* key, const char* name, TQSTATUS status) {
  if (status == TQ_S_OK) return true;  // found with another type: the store keeps types
  if (status == TQ_E_BUFTOOSMALL) return false;
  TQULONG type = 0, length = 0;
  // A null buffer with length 0 asks for the value's size without its data, so success or a too
  // small buffer both show that it exists.
  TQSTATUS probe = key->GetValue(name, &type, nullptr, &length);
  if (probe == TQ_S_OK || probe == TQ_E_BUFTOOSMALL) return false;
  // Last check before a write is allowed: a value the probe couldn't read may still be listed.
  return !value_listed(key, name);
}

// The caller owns the key these hand out.
ITQGDSKey* TQGDSRoot(ITQContext* ctx) { return context_key(ctx, kRoot).detach(); }
ITQGDSKey* TQGDSCurrent(ITQContext* ctx) { return context_key(ctx, kCurrent).detach(); }
ITQGDSKey* TQGDSCurrentEngine(ITQContext* ctx) { return context_key(ctx, kEngine).detach(); }

// Sets *out to def before key and name are checked, so a null key still leaves the caller with def
// along with TQ_E_INVALIDARG.
TQSTATUS TQGDSGetValueLong(ITQGDSKey* key, const char* name, TQULONG* out, TQULONG def, char writeBack) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = def;
  if (key == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  return read_long(key, name, out, def, writeBack != 0);
}

// Unlike the dword read, a null key or name leaves an empty string in buf, not def.
TQSTATUS TQGDSGetValueString(ITQGDSKey* key, const char* name, char* buf, TQULONG bufSize, const char* def,
                             char writeBack) {
  if (buf == nullptr || bufSize == 0) return TQ_E_INVALIDARG;
  *buf = '\0';
  if (key == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  return read_string(key, name, buf, bufSize, def, writeBack != 0);
}

// Same read with write-back on, so asking for a missing value also tries to store def.
TQSTATUS TQGDSGetValueDefaultLong(ITQGDSKey* key, const char* name, TQULONG* out, TQULONG def) {
  return TQGDSGetValueLong(key, name, out, def, 1);
}

TQSTATUS TQGDSGetValueDefaultString(ITQGDSKey* key, const char* name, char* buf, TQULONG bufSize,
                                    const char* def) {
  return TQGDSGetValueString(key, name, buf, bufSize, def, 1);
}

// *out is preset because key_get_long doesn't touch it when the subkey can't be opened.
TQSTATUS TQGDSGetKeyValueLong(ITQGDSKey* key, const char* subKey, const char* name, TQULONG* out, TQULONG def) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = def;
  if (key == nullptr || subKey == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  return key_get_long(key, subKey, name, out, def);
}

// If the subkey doesn't open, buf stays empty and def isn't used.
TQSTATUS TQGDSGetKeyValueString(ITQGDSKey* key, const char* subKey, const char* name, char* buf, TQULONG bufSize,
                                const char* def) {
  if (buf == nullptr || bufSize == 0) return TQ_E_INVALIDARG;
  *buf = '\0';
  if (key == nullptr || subKey == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  return key_get_string(key, subKey, name, buf, bufSize, def);
}

// Reads through key_get_long, so this getter may create the subkey and store def.
TQSTATUS TQGDSCurrentGetLong(ITQContext* ctx, const char* subKey, const char* name, TQULONG* out, TQULONG def) {
  return ctx_get_long(kCurrent, ctx, subKey, name, out, def);
}

TQSTATUS TQGDSCurrentGetString(ITQContext* ctx, const char* subKey, const char* name, char* buf, TQULONG bufSize,
                               const char* def) {
  return ctx_get_string(kCurrent, ctx, subKey, name, buf, bufSize, def);
}

TQSTATUS TQGDSGlobalGetLong(ITQContext* ctx, const char* subKey, const char* name, TQULONG* out, TQULONG def) {
  return ctx_get_long(kRoot, ctx, subKey, name, out, def);
}

TQSTATUS TQGDSGlobalGetString(ITQContext* ctx, const char* subKey, const char* name, char* buf, TQULONG bufSize,
                              const char* def) {
  return ctx_get_string(kRoot, ctx, subKey, name, buf, bufSize, def);
}

TQSTATUS TQGDSCurrentSetLong(ITQContext* ctx, const char* subKey, const char* name, TQULONG value) {
  return ctx_set_long(kCurrent, ctx, subKey, name, value);
}

TQSTATUS TQGDSCurrentSetString(ITQContext* ctx, const char* subKey, const char* name, const char* value) {
  return ctx_set_string(kCurrent, ctx, subKey, name, value);
}

TQSTATUS TQGDSGlobalSetLong(ITQContext* ctx, const char* subKey, const char* name, TQULONG value) {
  return ctx_set_long(kRoot, ctx, subKey, name, value);
}

TQSTATUS TQGDSGlobalSetString(ITQContext* ctx, const char* subKey, const char* name, const char* value) {
  return ctx_set_string(kRoot, ctx, subKey, name, value);
}

// Writes to the engine key, which TQGDSCurrentHierGetLong consults first when its flags ask for
// the engine level.
TQSTATUS TQGDSCurrentEngineSetLong(ITQContext* ctx, const char* subKey, const char* name, TQULONG value) {
  return ctx_set_long(kEngine, ctx, subKey, name, value);
}

TQSTATUS TQGDSCurrentEngineSetString(ITQContext* ctx, const char* subKey, const char* name, const char* value) {
  return ctx_set_string(kEngine, ctx, subKey, name, value);
}

TQSTATUS TQGDSCurrentHierGetLong(ITQContext* ctx, const char* subKey, const char* name, TQULONG* out, TQULONG def,
                                 unsigned char*, TQLONG flags) {
  // Unknown flag bits are refused before the pointers are checked, with TQ_E_FAIL and the output
  // untouched.
  if ((TQULONG(flags) & ~TQGDS_HIER_VALID) != 0) return TQ_E_FAIL;
  if (out == nullptr || subKey == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  return hier_get(ctx, subKey, flags,
                  [&](ITQGDSKey* sub, bool writeBack) { return read_long(sub, name, out, def, writeBack); });
}

TQSTATUS TQGDSCurrentHierGetString(ITQContext* ctx, const char* subKey, const char* name, char* buf,
                                   TQULONG bufSize, const char* def, TQULONG, TQLONG flags) {
  if ((TQULONG(flags) & ~TQGDS_HIER_VALID) != 0) return TQ_E_FAIL;
  if (buf == nullptr || bufSize == 0 || subKey == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  // Capturing by reference is fine because hier_get runs the lambda before it returns and doesn't
  // keep it.
  return hier_get(ctx, subKey, flags, [&](ITQGDSKey* sub, bool writeBack) {
    return read_string(sub, name, buf, bufSize, def, writeBack);
  });
}
