// Settings on paths from the store's root, each call through a store module
// of its own.
#include <cstdio>
#include <cstring>

#include "gdsutil.h"
#include "tqmsg.h"
#include "tqprofile.h"
#include "tqstatus.h"

namespace {

// A new store module and its root key.  When either is missing, the core
// library's message 0x80080005 goes to standard output.
class Store {
 public:
  // Creates the module, asks it for ITQModuleGDS and takes the local root from that. A failure at
  // any of these steps leaves root_ empty, so callers check root() for null before doing anything
  // else.
  Store() {
    TQComPtr<ITQModuleGDS> created;
    if (TQModuleGDSBasic(created.put()) == TQ_S_OK && created) {
      if (auto gds = created.TryAs<ITQModuleGDS>()) {
        if (gds->GetLocalRoot(root_.put()) != TQ_S_OK) root_.reset();
      }
      module_ = std::move(created);
    }
    if (!root_) {
      // Without a root the module is of no use, so it is released before the message is printed.
      module_.reset();
      char* text = TQGetMsgStr(TQGetUtilMsgDB(), 0x80080005u, TQ_ARG_END);
      if (text != nullptr) {
        std::fputs(text, stdout);
        std::fflush(stdout);
        // The text came from TQGetMsgStr and goes back through its matching release once it is
        // printed.
        TQReleaseMsgString(text);
      }
    }
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  ITQGDSKey* root() const { return root_.get(); }

  // Opens an existing key below the root.
  TQSTATUS Get(const char* path, ITQGDSKey** key) {
    *key = nullptr;
    // Uses root_ without a check, so root() must have been tested first.
    TQSTATUS st = root_->GetSubKey(path, key);
    if (st == TQ_S_OK && *key == nullptr) st = TQ_E_FAIL;  // no path: no key
    return st;
  }

 private:
  // Declared first, released last: the root key goes before its module.
  TQComPtr<ITQModuleGDS> module_;
  TQComPtr<ITQGDSKey> root_;
};

// Needs bufSize of at least 1. With bufSize 3 and "auto", n is cut to 2 and buf becomes "au".
void put_default(char* buf, TQULONG bufSize, const char* def) {
  std::size_t n = std::strlen(def);
  if (n > bufSize - 1) n = bufSize - 1;
  std::memcpy(buf, def, n);
  buf[n] = '\0';
}

// Sets or deletes one value: null data means delete. The path is created if needed, in both cases.
TQSTATUS set_value(const char* keyPath, const char* name, TQULONG type, const unsigned char* data,
                   TQULONG length) {
  Store store;
  if (store.root() == nullptr) return TQ_PROFILE_NOSTORE;
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = store.root()->CreateSubKey(keyPath, "", 0, sub.put());
  if (st == TQ_S_OK && !sub) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = data != nullptr ? sub->SetValue(name, type, data, length) : sub->DeleteValue(name);
  return st;
}

}  // namespace

TQSTATUS TQProfileSetValueLong(const char* keyPath, const char* name, TQULONG value) {
  if (keyPath == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  return set_value(keyPath, name, TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&value), 4);
}

// A null value isn't an error: it reaches set_value as null data and deletes the entry.
TQSTATUS TQProfileSetValueString(const char* keyPath, const char* name, const char* value) {
  if (keyPath == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  return set_value(keyPath, name, TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(value),
                   value != nullptr ? TQULONG(std::strlen(value) + 1) : 0);
}

// Unlike the setter, this opens the path without creating it. If the path is missing, the error
// comes back with *out unchanged and nothing written.
TQSTATUS TQProfileGetValueLong(const char* keyPath, const char* name, TQULONG* out, TQULONG def, char writeBack) {
  if (keyPath == nullptr || name == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  bool write = false;
  TQSTATUS st;
  {
    // The inner block releases this store before the write below, which opens a Store of its own.
    Store store;
    if (store.root() == nullptr) return TQ_PROFILE_NOSTORE;
    TQComPtr<ITQGDSKey> sub;
    st = store.Get(keyPath, sub.put());
    if (st != TQ_S_OK) return st;
    TQULONG type = 0, length = 4, value = 0;
    st = sub->GetValue(name, &type, reinterpret_cast<unsigned char*>(&value), &length);
    if (st == TQ_S_OK) {
      *out = value;
    } else {
      *out = def;
      write = writeBack != 0 && tq_gds_may_write_default(sub.get(), name, st);
    }
  }
  // When the default is written, the caller gets the status of the write in place of the failed
  // read's.
  return write ? TQProfileSetValueLong(keyPath, name, def) : st;
}

TQSTATUS TQProfileGetValueString(const char* keyPath, const char* name, char* buf, TQULONG bufSize,
                                 const char* def, char writeBack) {
  if (keyPath == nullptr || name == nullptr || buf == nullptr || bufSize == 0) return TQ_E_INVALIDARG;
  bool write = false;
  TQSTATUS st;
  {
    // As in the long getter, the block ends this store's life before the default is written
    // through a new one.
    Store store;
    if (store.root() == nullptr) return TQ_PROFILE_NOSTORE;
    TQComPtr<ITQGDSKey> sub;
    st = store.Get(keyPath, sub.put());
    if (st != TQ_S_OK) return st;
    TQULONG type = 0, length = bufSize;
    st = sub->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf), &length);
    if (st == TQ_S_OK) {
      // Terminates the text whether or not the stored data had a NUL. In a buffer of 8, a length
      // of 3 puts it at buf[3], and a length of 8 at buf[7], over the last byte.
      buf[length < bufSize ? length : bufSize - 1] = '\0';
    } else {
      if (def != nullptr)
        put_default(buf, bufSize, def);
      else
        *buf = '\0';
      write = writeBack != 0 && tq_gds_may_write_default(sub.get(), name, st);
    }
  }
  return write ? TQProfileSetValueString(keyPath, name, def) : st;
}

// Opens a new store for each index, so no position is kept between calls; the caller counts the
// index up itself.
TQSTATUS TQProfileEnumKey(const char* keyPath, TQULONG index, char* name, TQULONG* nameLength) {
  if (keyPath == nullptr) return TQ_E_INVALIDARG;
  Store store;
  if (store.root() == nullptr) return TQ_PROFILE_NOSTORE;
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = store.Get(keyPath, sub.put());
  if (st != TQ_S_OK) return st;
  // Clears the name first, so a failed call doesn't leave the previous name in a buffer reused in
  // a loop.
  if (nameLength != nullptr && *nameLength != 0 && name != nullptr) *name = '\0';
  st = sub->EnumSubKeys(index, name, nameLength);
  // On failure the length is zeroed, so a looping caller must set it back to the buffer's capacity
  // before its next call.
  if (st != TQ_S_OK && nameLength != nullptr) *nameLength = 0;
  return st;
}

// Works as TQProfileEnumKey does, for values. Null is accepted for type and the lengths as far as
// this function's own accesses go; the pointers are passed on to EnumValues as they are.
TQSTATUS TQProfileEnumValue(const char* keyPath, TQULONG index, char* name, TQULONG* nameLength, TQULONG* type,
                            unsigned char* data, TQULONG* dataLength) {
  if (keyPath == nullptr) return TQ_E_INVALIDARG;
  Store store;
  if (store.root() == nullptr) return TQ_PROFILE_NOSTORE;
  TQComPtr<ITQGDSKey> sub;
  TQSTATUS st = store.Get(keyPath, sub.put());
  if (st != TQ_S_OK) return st;
  if (type != nullptr) *type = 0;
  if (nameLength != nullptr && *nameLength != 0 && name != nullptr) *name = '\0';
  st = sub->EnumValues(index, name, nameLength, type, data, dataLength);
  if (st != TQ_S_OK) {
    // Both lengths are zeroed on failure, so a size the store may have reported there doesn't
    // reach the caller.
    if (nameLength != nullptr) *nameLength = 0;
    if (dataLength != nullptr) *dataLength = 0;
  }
  return st;
}
