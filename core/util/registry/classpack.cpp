// Packed class registrations: one class, a selection of classes, and the
// way back into the store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gdsutil.h"
#include "tqadmin.h"
#include "tqblock.h"
#include "tqbytes.h"
#include "tqclassreg.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcore.h"
#include "tqstatus.h"
#include "tqsubkeys.h"

namespace {

// Turns class registrations in the store into a byte record and back. pack_record flattens the
// ClassDef and ClassImp keys of one class into its identifier, a counted list of engines and a
// counted list of values; TQPackGUIDInfo delivers one such record, TQPackGUIDS a 32-bit count
// followed by the selected ones. In the other direction parse_record checks the entire record
// before unpack writes to the store. Packing fills a vector first, so the caller's buffer is
// touched only once everything has been collected. The public functions turn a failed allocation
// into TQ_E_OUTOFMEMORY.
std::string guid_text(const GUID& g) {
  char text[TQ_GUID_TEXT_SIZE];
  TQGUIDToString(g, text, sizeof text);
  return text;
}

// n leaves out the terminator, which is added here. That lets a part of a longer string be packed,
// such as the host in front of a colon.
void append_text(std::vector<unsigned char>& out, const char* text, std::size_t n) {
  out.insert(out.end(), text, text + n);
  out.push_back(0);
}

// Enumerates a key's values from index 0 (16-bit index) with 512-byte name
// and data buffers until enumeration fails; `fn(name, type, data, length)`.
// A value longer than the data buffer is read whole, so that it and the
// values after it still travel.
template <class Fn>
void each_value(ITQGDSKey* key, Fn fn) {
  std::vector<unsigned char> whole;
  // The counter is wider than the 16-bit index on purpose: a 16-bit counter would wrap to 0 after
  // 0xFFFF and the loop would not end.
  for (TQULONG i = 0; i <= 0xFFFF; ++i) {
    char name[512];
    unsigned char data[512];
    unsigned char* at = data;
    TQULONG room = sizeof data;
    // The lengths are both input and output, so they are set to the full room again before each
    // call.
    TQULONG nameLength = sizeof name, type = 0, dataLength = room;
    name[0] = '\0';
    TQSTATUS st = key->EnumValues(i, name, &nameLength, &type, at, &dataLength);
    // A value of 700 bytes fails the first call, the second call with a null buffer reports need =
    // 700, and the third reads it into whole. The index stays the same throughout. If the third
    // call fails as well, the enumeration ends there.
    if (st == TQ_E_BUFTOOSMALL) {
      TQULONG need = 0;
      nameLength = sizeof name;
      st = key->EnumValues(i, name, &nameLength, &type, nullptr, &need);
      dataLength = 0;
      if (st == TQ_S_OK && need > 0) {
        whole.assign(need, 0);
        at = whole.data();
        room = dataLength = need;
        nameLength = sizeof name;
        st = key->EnumValues(i, name, &nameLength, &type, at, &dataLength);
      }
    }
    if (st != TQ_S_OK) return;
    name[sizeof name - 1] = '\0';
    // Keeps the callback inside the buffer even if the store reports more bytes than there was
    // room for.
    if (dataLength > room) dataLength = room;
    fn(name, type, at, dataLength);
  }
}

// Packs one class into `out`.  *written is false when a key lookup succeeded
// without a key (nothing to pack).
TQSTATUS pack_record(ITQGDSKey* root, const GUID& clsid, std::vector<unsigned char>& out, bool* written) {
  *written = false;
  const std::string g = guid_text(clsid);
  TQComPtr<ITQGDSKey> def;
  TQComPtr<ITQGDSKey> ver;
  TQSTATUS st = root->GetSubKey(tq_product({"ClassDef\\", g}).c_str(), def.put());
  if (st == TQ_S_OK && def) st = root->GetSubKey(tq_product({"ClassImp\\", g, "\\1.0"}).c_str(), ver.put());
  if (st != TQ_S_OK || !def || !ver) return st;

  // The identifier travels in network byte order, so the record reads the same on machines of
  // either byte order. The swap works on a copy, as the caller's identifier is const.
  GUID net = clsid;
  TQhtonGUID(&net);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&net);
  out.insert(out.end(), raw, raw + sizeof net);

  // Engine entries from the GDS values "<host>:<port>".
  std::size_t at = out.size();
  // Placeholder for the count, which is known only after the enumeration. Its place is kept as an
  // index, not a pointer, because the vector may move its bytes while it grows.
  tqbytes::append16(&out, 0);
  TQULONG engines = 0;
  TQComPtr<ITQGDSKey> gds;
  if (def->GetSubKey("GDS", gds.put()) == TQ_S_OK && gds) {
    each_value(gds.get(), [&](const char* name, TQULONG, const unsigned char* data, TQULONG length) {
      const char* colon = std::strchr(name, ':');
      if (name[0] == '\0' || length == 0 || colon == nullptr) return;
      append_text(out, name, std::size_t(colon - name));
      tqbytes::append32(&out, TQULONG(std::atoi(colon + 1)));
      TQULONG number = 0;
      // Copies at most four bytes into a zeroed number, so a shorter value leaves the remaining
      // bytes zero and a longer one cannot overrun it.
      std::memcpy(&number, data, length < 4 ? length : 4);
      tqbytes::append32(&out, number);
      ++engines;
    });
  }
  gds.reset();
  tqbytes::put16(&out[at], TQUSHORT(engines));

  // Implementation values.
  at = out.size();
  tqbytes::append16(&out, 0);
  TQULONG values = 0;
  each_value(ver.get(), [&](const char* name, TQULONG type, const unsigned char* data, TQULONG length) {
    if (name[0] == '\0' || length == 0) return;
    // Only numbers and strings travel. Other types return before the count goes up, so the count
    // always matches the items written, which the reader depends on.
    if (type == TQGDS_TYPE_DWORD) {
      TQULONG number = 0;
      std::memcpy(&number, data, length < 4 ? length : 4);
      append_text(out, name, std::strlen(name));
      out.push_back(TQPACK_NUMBER);
      tqbytes::append32(&out, number);
    } else if (type == TQGDS_TYPE_STRING) {
      append_text(out, name, std::strlen(name));
      out.push_back(TQPACK_STRING);
      // The length stops at the first zero byte or at the end of the data. A stored terminator is
      // therefore not packed twice, and a string without one is not read past its end.
      append_text(out, reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
    } else {
      return;
    }
    ++values;
  });
  tqbytes::put16(&out[at], TQUSHORT(values));
  *written = true;
  return TQ_S_OK;
}

// Hands packed bytes to the caller: sizing only, or into the room at *cursor.
TQSTATUS deliver(const std::vector<unsigned char>& bytes, unsigned char** cursor, TQULONG* length, TQULONG size) {
  // *length is added to, not set, so the caller has to start it at a known value and can total
  // several records: 120 and then 80 bytes give 200. size is the room left at *cursor. When that
  // is too small, neither *cursor nor *length changes.
  const TQULONG n = TQULONG(bytes.size());
  if (*cursor != nullptr) {
    if (n > size) return TQ_E_BUFTOOSMALL;
    std::memcpy(*cursor, bytes.data(), n);
    *cursor += n;
  }
  if (length != nullptr) *length += n;
  return TQ_S_OK;
}

// Whether the class under ClassImp\<name> is selected by its "1.0" value.
bool selected(ITQGDSKey* imp, const char* name, const char* valueName, const char* text, TQULONG number,
              unsigned char selectAll) {
  // Without a value name there is no condition, and each class offered is selected without opening
  // its "1.0" key.
  if (valueName == nullptr) return true;
  TQComPtr<ITQGDSKey> ver;
  bool yes = false;
  if (imp->GetSubKey(tq_cat({name, "\\1.0"}).c_str(), ver.put()) == TQ_S_OK && ver) {
    // The value is read whole, whatever its length.
    TQULONG type = 0, length = 0;
    if (ver->GetValue(valueName, &type, nullptr, &length) == TQ_S_OK) {
      // One byte more than the value, kept for the terminator that the string comparison needs;
      // got is clamped to length, so data[got] stays inside the vector.
      std::vector<unsigned char> data(std::size_t(length) + 1, 0);
      TQULONG got = length;
      if (ver->GetValue(valueName, &type, data.data(), &got) == TQ_S_OK) {
        if (got > length) got = length;
        // With selectAll equal to 1 it is enough that the value exists, whatever its type or
        // content. Otherwise text decides the comparison: null compares a four-byte number with
        // number, anything else compares a string with text. A value of the other type does not
        // match.
        if (selectAll == 1) {
          yes = true;
        } else if (type == TQGDS_TYPE_DWORD && text == nullptr && got == 4) {
          TQULONG v = 0;
          std::memcpy(&v, data.data(), 4);
          yes = v == number;
        } else if (type == TQGDS_TYPE_STRING && text != nullptr && got > 0) {
          data[got] = 0;
          yes = std::strcmp(reinterpret_cast<const char*>(data.data()), text) == 0;
        }
      }
    }
  }
  return yes;
}

// A class record read from outside bytes.
struct Engine {
  std::string host;
  TQULONG port;
  TQULONG number;
};

// values points into the bytes given to parse_record and is not a copy, so a Record may be used
// only as long as those bytes live.
struct Record {
  GUID clsid;
  std::vector<Engine> engines;
  const unsigned char* values;  // the value block: u16 count and items
  TQULONG valuesLength;
  TQULONG valueCount;
  bool hasName = false;
  bool nameIsString = false;
  std::string name;  // the "100" item
};

// Reads a whole record; false when it is cut short or malformed.
bool parse_record(const unsigned char* p, TQULONG length, Record* r) {
  TQBlockReader in(p, length);
  const unsigned char* clsid = nullptr;
  TQUSHORT engines = 0;
  // The shortest record that passes has 20 bytes: 16 for the identifier and two for each of the
  // two counts, both zero.
  if (!in.Run(&clsid, sizeof r->clsid) || !in.U16(&engines)) return false;
  std::memcpy(&r->clsid, clsid, sizeof r->clsid);
  TQntohGUID(&r->clsid);
  for (TQULONG i = 0; i < engines; ++i) {
    Engine e;
    // The three reads are judged together by Ok() before the entry is kept. A large count over
    // short input therefore ends at the first incomplete entry instead of filling the vector.
    in.String(&e.host);
    in.U32(&e.port);
    in.U32(&e.number);
    if (!in.Ok()) return false;
    r->engines.push_back(std::move(e));
  }
  // Taken before the count is read, so the block later given to TQRegisterValues begins with the
  // count itself.
  r->values = in.At();
  const std::size_t valuesAt = in.Consumed();
  TQUSHORT count = 0;
  if (!in.U16(&count)) return false;
  r->valueCount = count;
  for (TQULONG i = 0; i < r->valueCount; ++i) {
    std::string name;
    TQBYTE marker = 0;
    std::string value;
    in.String(&name);
    in.U8(&marker);
    // The marker tells how long the item is. With an unknown marker the start of the next item
    // cannot be found, so the record is refused.
    if (marker == TQPACK_STRING) {
      in.String(&value);
    } else if (marker == TQPACK_NUMBER) {
      in.Skip(4);
    } else {
      return false;
    }
    if (!in.Ok()) return false;
    // The first item named "100" wins and later ones are ignored here. Its type is noted because
    // unpack accepts only a string as the name of a new class.
    if (!r->hasName && name == "100") {
      r->hasName = true;
      r->nameIsString = marker == TQPACK_STRING;
      r->name = value;
    }
  }
  // Covers the count and its items: a single number item named "Type" gives 2 + 5 + 1 + 4 = 12
  // bytes. Bytes after the last item are not counted and do not make the record invalid.
  r->valuesLength = TQULONG(in.Consumed() - valuesAt);
  return true;
}

std::string engine_name(const std::string& host, TQULONG port) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ":%d", int(TQLONG(port)));
  return tq_cat({host, buf});
}

// The stored length includes the terminator, as the code that reads the class name back expects.
TQSTATUS set_string(ITQGDSKey* key, const char* name, const std::string& value) {
  return key->SetValue(name, TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(value.c_str()),
                       TQULONG(value.size() + 1));
}

TQSTATUS set_number(ITQGDSKey* key, const char* name, TQULONG value) {
  return key->SetValue(name, TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&value), 4);
}

// Only the create mode makes the ClassDef and ClassImp keys and takes the name from the record.
// The other modes need a class that is already registered and keep its stored name, whatever the
// record says. The replace modes clear old entries before writing, and the lenient one reports
// TQ_S_OK when the class is not there. Any other mode value writes over an existing class without
// clearing it.
TQSTATUS unpack(ITQGDSKey* root, const Record& r, TQULONG mode) {
  const bool create = mode == TQUNPACK_CREATE;
  const bool replace = mode == TQUNPACK_REPLACE || mode == TQUNPACK_REPLACE_IFANY;
  const bool lenient = mode == TQUNPACK_REPLACE_IFANY;
  const std::string g = guid_text(r.clsid);

  // The class name.
  std::string name;
  if (create) {
    // An empty name is no name: it would register the class under the
    // unnamed value of NameTrans.
    if (!r.hasName || !r.nameIsString || r.name.empty()) return TQ_E_FAIL;
    name = r.name;
  } else {
    TQComPtr<ITQGDSKey> ver;
    char buf[256];
    TQULONG type = 0, length = sizeof buf;
    TQSTATUS st = root->GetSubKey(tq_product({"ClassImp\\", g, "\\1.0"}).c_str(), ver.put());
    if (st == TQ_S_OK && ver) {
      st = ver->GetValue("100", &type, reinterpret_cast<unsigned char*>(buf), &length);
      if (st == TQ_S_OK && type == TQGDS_TYPE_STRING && length > 0) {
        // length counts the terminator: "Alpha" is stored in 6 bytes, so the zero goes to buf[5].
        // A reported length beyond the buffer ends the text at its last byte instead.
        buf[length <= sizeof buf ? length - 1 : sizeof buf - 1] = '\0';
        name = buf;
      }
    }
    ver.reset();
    if (name.empty()) return lenient ? TQ_S_OK : TQ_E_FAIL;
  }

  // The keys.
  TQComPtr<ITQGDSKey> def;
  TQComPtr<ITQGDSKey> imp;
  const std::string defPath = tq_product({"ClassDef\\", g}), impPath = tq_product({"ClassImp\\", g});
  TQSTATUS st = create ? root->CreateSubKey(defPath.c_str(), name.c_str(), 0, def.put())
                       : root->GetSubKey(defPath.c_str(), def.put());
  if (st == TQ_S_OK && def) {
    st = create ? root->CreateSubKey(impPath.c_str(), name.c_str(), 0, imp.put())
                : root->GetSubKey(impPath.c_str(), imp.put());
  }
  if (st != TQ_S_OK || !def || !imp) return st != TQ_S_OK && !lenient ? st : TQ_S_OK;

  (void)set_string(def.get(), "", name);

  // Engine entries.
  if (name.compare(0, 7, "Module ") != 0) {
    TQComPtr<ITQGDSKey> gds;
    st = def->CreateSubKey("GDS", name.c_str(), 0, gds.put());
    if (st != TQ_S_OK) return st;
    if (gds) {
      // Old entries are cleared only when the record brings new ones. A record without engines
      // leaves existing entries alone, even when replacing, and only an empty key gets the default
      // entry for the local main engine with the number 1.
      if (!r.engines.empty()) {
        if (replace) TQValuesClear(gds.get());
        for (const Engine& e : r.engines)
          (void)set_number(gds.get(), engine_name(e.host, e.port).c_str(), e.number);
      } else if (!valuesExist(gds.get())) {
        (void)set_number(gds.get(), engine_name("127.0.0.1", TQGetMainEnginePort()).c_str(), 1);
      }
    }
  }

  // Implementation values.
  (void)set_string(imp.get(), "", name);
  TQComPtr<ITQGDSKey> ver;
  st = imp->CreateSubKey("1.0", name.c_str(), 0, ver.put());
  if (st != TQ_S_OK || !ver) return st;
  // A record without values leaves the stored values and the NameTrans entry as they are, in the
  // replace modes too; clearing first would leave the class without any implementation values.
  if (r.valueCount != 0) {
    if (replace) TQValuesClear(ver.get());
    TQComPtr<ITQGDSKey> trans;
    if (root->CreateSubKey(tq_product({"NameTrans"}).c_str(), "", 0, trans.put()) == TQ_S_OK && trans) {
      (void)set_string(trans.get(), name.c_str(), g);
    }
    trans.reset();
    // TQRegisterValues wants a writable cursor. It gets a local one, so the position in the Record
    // does not move with it.
    unsigned char* cursor = const_cast<unsigned char*>(r.values);
    st = TQRegisterValues(&cursor, ver.get(), r.valuesLength);
  } else {
    st = TQ_S_OK;
  }
  return st;
}

}  // namespace

// Meant to be called twice when the size is unknown: with *cursor null the bytes are only added to
// *length and size is not looked at, then again with a buffer of that size. A class for which
// nothing was packed leaves both *cursor and *length unchanged.
TQSTATUS TQPackGUIDInfo(ITQContext* ctx, const GUID* clsid, unsigned char** cursor, TQULONG* length,
                        TQULONG size) {
  if (ctx == nullptr || clsid == nullptr || cursor == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> root;
  if (tq_gds_context_root(ctx, root.put()) != TQ_S_OK) return TQ_E_FAIL;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() -> TQSTATUS {
    std::vector<unsigned char> bytes;
    bool written = false;
    TQSTATUS st = pack_record(root.get(), *clsid, bytes, &written);
    root.reset();
    if (st != TQ_S_OK || !written) return st;
    return deliver(bytes, cursor, length, size);
  });
}

TQSTATUS TQPackGUIDS(ITQContext* ctx, unsigned char** cursor, TQULONG* length, const char* valueName,
                     const char* text, TQULONG number, unsigned char selectAll, TQULONG size) {
  if (ctx == nullptr || cursor == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> root;
  if (tq_gds_context_root(ctx, root.put()) != TQ_S_OK) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> imp;
  TQSTATUS st = root->GetSubKey(tq_product({"ClassImp"}).c_str(), imp.put());
  if (st != TQ_S_OK || !imp) return st != TQ_S_OK ? st : TQ_E_FAIL;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() -> TQSTATUS {
    // The first four bytes are reserved for the number of records and filled in after the walk. If
    // no class is selected, the result is just these four bytes holding 0.
    std::vector<unsigned char> bytes(4, 0);
    TQULONG count = 0;
    TQWalkSubKeyNames(imp.get(), [&](const char* name) {
      GUID clsid;
      // A subkey that does not name a class is no class: it is passed over.
      if (TQStringToGUID(name, &clsid) != TQ_S_OK) return true;
      if (!selected(imp.get(), name, valueName, text, number, selectAll)) return true;
      bool written = false;
      st = pack_record(root.get(), clsid, bytes, &written);
      if (written) ++count;
      // Returning false stops the walk. One class that fails to pack therefore ends the whole call
      // with its status, and nothing is delivered, not even the records already collected.
      return st == TQ_S_OK;
    });
    imp.reset();
    root.reset();
    if (st != TQ_S_OK) return st;
    tqbytes::put32(bytes.data(), count);
    return deliver(bytes, cursor, length, size);
  });
}

// Expects a single record without the leading count that TQPackGUIDS writes, and does not report
// how many bytes it used. A malformed record is refused before the store is opened, so it changes
// nothing.
TQSTATUS TQUnpackGUIDInfo(ITQContext* ctx, const unsigned char* record, TQULONG mode, TQULONG recordLength) {
  if (ctx == nullptr || record == nullptr) return TQ_E_INVALIDARG;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() -> TQSTATUS {
    Record r;
    if (!parse_record(record, recordLength, &r)) return TQ_E_FAIL;
    TQComPtr<ITQGDSKey> root;
    if (tq_gds_context_root(ctx, root.put()) != TQ_S_OK) return TQ_E_FAIL;
    // Only the low byte of mode counts: 0x0102 acts like 0x02.
    return unpack(root.get(), r, mode & 0xFF);
  });
}
