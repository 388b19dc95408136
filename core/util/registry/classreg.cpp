// The class registry: registrations, engine entries, enabling, name
// translation and the class a web request addresses.
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gdsutil.h"
#include "tqclassreg.h"
#include "platform/commonrt/portguard.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqeventlog.h"
#include "tqhelpers.h"
#include "tqlockguard.h"
#include "tqmsg.h"
#include "tqplainmutex.h"
#include "tqprofile.h"
#include "tqstatus.h"

namespace {

const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }

TQSTATUS set_string(ITQGDSKey* key, const char* name, const char* value) {
  return key->SetValue(name, TQGDS_TYPE_STRING, bytes(value), TQULONG(std::strlen(value) + 1));
}

TQSTATUS set_number(ITQGDSKey* key, const char* name, TQULONG value) {
  return key->SetValue(name, TQGDS_TYPE_DWORD, bytes(&value), 4);
}

bool has_text(const char* s) { return s != nullptr && std::strlen(s) > 2; }

enum class ClassType { Module, Service, Extension, Other };

ClassType class_type(const char* name, std::size_t* wordLength) {
  struct Word {
    const char* text;
    ClassType type;
  } const words[] = {
      {"Module ", ClassType::Module}, {"Service ", ClassType::Service}, {"Extension ", ClassType::Extension}};
  for (const Word& w : words) {
    std::size_t n = std::strlen(w.text);
    if (std::strncmp(name, w.text, n) == 0) {
      if (wordLength != nullptr) *wordLength = n;
      return w.type;
    }
  }
  return ClassType::Other;
}

// One item of a list: its name and number.
struct Item {
  std::string name;
  TQULONG number;
};

TQULONG decimal(const char* text) {
  // The platform's decimal conversion (leading blanks, sign, digits), kept
  // within 32 bits.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  if (v < -0x80000000LL) v = -0x80000000LL;
  return TQULONG(TQLONG(v));
}

std::vector<Item> split_items(const char* list, TQULONG def) {
  std::vector<Item> items;
  if (list == nullptr) return items;
  std::string_view rest(list);
  while (true) {
    std::size_t semi = rest.find(';');
    std::string part(rest.substr(0, semi));
    std::size_t eq = part.find('=');
    Item item{part.substr(0, eq), def};
    if (eq != std::string::npos && eq + 1 < part.size()) item.number = decimal(part.c_str() + eq + 1);
    if (!item.name.empty()) items.push_back(std::move(item));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return items;
}

// The main engine's entry name "127.0.0.1:<port>": the bootstrap's port, or
// the stored port of engine 0, or 10818.
std::string main_engine_entry(ITQGDSKey* root) {
  TQULONG port = TQGetMainEnginePort();
  if (port == 0) {
    port = 10818;
    TQComPtr<ITQGDSKey> eng;
    if (root->GetSubKey(tq_product({"4.0\\CCS0\\ENG\\0"}).c_str(), eng.put()) == TQ_S_OK && eng) {
      TQULONG type = 0, length = 4, v = 0;
      if (eng->GetValue("Port", &type, reinterpret_cast<unsigned char*>(&v), &length) == TQ_S_OK &&
          type == TQGDS_TYPE_DWORD && length == 4) {
        port = v;
      }
    }
  }
  char name[64];
  std::snprintf(name, sizeof name, "%s:%d", "127.0.0.1", int(port));
  return name;
}

// Whether `prefix` stands in the ';'-separated value as a whole item.
bool has_item(std::string_view value, std::string_view prefix) {
  while (true) {
    std::size_t semi = value.find(';');
    if (value.substr(0, semi) == prefix) return true;
    if (semi == std::string_view::npos) return false;
    value.remove_prefix(semi + 1);
  }
}

// Adds the package prefix of a Java class ("a.b.c.D" gives "a.b.") to the
// core class path.  The result is that of opening SYSTEM_JAVA, or of the
// read or the write that follows.
TQSTATUS add_class_path(ITQGDSKey* root, const char* javaClass) {
  std::string_view java(javaClass);
  std::size_t last = java.rfind('.');
  if (last == std::string_view::npos || last == 0) return TQ_S_OK;
  std::size_t second = java.rfind('.', last - 1);
  if (second == std::string_view::npos) return TQ_S_OK;
  std::string prefix(java.substr(0, second + 1));
  TQComPtr<ITQGDSKey> sj;
  TQSTATUS st = root->GetSubKey(tq_product({"4.0\\CCS0\\SYSTEM_JAVA"}).c_str(), sj.put());
  if (st != TQ_S_OK || !sj) return st;
  const char* name = "TQ_CLASSPATH_CORE";
  // The whole value is read, whatever its length, so that it is never cut.
  std::string value;
  TQULONG type = 0, length = 0;
  st = sj->GetValue(name, &type, nullptr, &length);
  if (st == TQ_S_OK && type == TQGDS_TYPE_STRING) {
    std::vector<char> buf(std::size_t(length) + 1, '\0');
    TQULONG got = length;
    st = sj->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf.data()), &got);
    value = buf.data();
  }
  if (st != TQ_S_OK && !tq_gds_may_write_default(sj.get(), name, st)) {
    return st;
  }
  st = TQ_S_OK;
  if (!has_item(value, prefix)) {
    value += ";";
    value += prefix;
    st = set_string(sj.get(), name, value.c_str());
  }
  return st;
}

TQSTATUS register_guid(ITQGDSKey* root, const char* g, TQULONG kind, const char* className, const char* text110,
                       const char* itemList, TQULONG flags, const char* text120, const char* text1100,
                       const char* javaClass, const char* library, TQULONG loadPriority) {
  std::size_t wordLength = 0;
  const ClassType type = class_type(className, &wordLength);
  TQSTATUS result = TQ_S_OK;

  // Class definition; its failures are not reported.
  TQComPtr<ITQGDSKey> def;
  if (root->CreateSubKey(tq_product({"ClassDef\\", g}).c_str(), className, 0, def.put()) == TQ_S_OK && def) {
    (void)set_string(def.get(), "", className);
    if (type == ClassType::Module) {
      if (kind == 0) kind = TQCLASS_KIND_MODULE;
    } else if (type == ClassType::Other) {
      if ((flags & TQCLASS_FLAG_SECURITY) != 0) (void)set_number(def.get(), "SecurityFlags", 1);
      TQComPtr<ITQGDSKey> gds;
      if (def->CreateSubKey("GDS", className, 0, gds.put()) == TQ_S_OK && gds) {
        if (itemList != nullptr && *itemList != '\0') {
          TQValuesClear(gds.get());
          valuesSet(gds.get(), itemList, flags);
        } else {
          std::string entry = main_engine_entry(root);
          TQULONG t = 0, l = 0;
          if (!valuesExist(gds.get()) || gds->GetValue(entry.c_str(), &t, nullptr, &l) == TQ_S_OK) {
            (void)set_number(gds.get(), entry.c_str(), flags);
          }
        }
      }
    }
  }
  def.reset();

  // Class implementation.
  TQComPtr<ITQGDSKey> imp;
  TQComPtr<ITQGDSKey> ver;
  TQSTATUS st = root->CreateSubKey(tq_product({"ClassImp\\", g}).c_str(), className, 0, imp.put());
  if (st == TQ_S_OK && imp) st = set_string(imp.get(), "", className);
  if (st == TQ_S_OK && imp) st = imp->CreateSubKey("1.0", className, 0, ver.put());
  if (st != TQ_S_OK) {
    result = st;
  } else if (ver) {
    auto note = [&result](TQSTATUS s) {
      if (s != TQ_S_OK) result = s;
    };
    if (*className != '\0') {
      note(set_string(ver.get(), "100", className));
      TQComPtr<ITQGDSKey> trans;
      if (root->CreateSubKey(tq_product({"NameTrans"}).c_str(), "", 0, trans.put()) == TQ_S_OK && trans) {
        (void)set_string(trans.get(), className, g);
      }
    } else {
      (void)ver->DeleteValue("100");
    }
    if (text110 != nullptr)
      note(set_string(ver.get(), "110", text110));
    else
      (void)ver->DeleteValue("110");
    if (text120 != nullptr)
      note(set_string(ver.get(), "120", text120));
    else
      (void)ver->DeleteValue("120");
    if (has_text(text1100))
      note(set_string(ver.get(), "1100", text1100));
    else
      (void)ver->DeleteValue("1100");
    if (has_text(javaClass)) {
      note(set_string(ver.get(), "1000", javaClass));
      if (kind == 0) kind = TQCLASS_KIND_JAVA;
    } else {
      (void)ver->DeleteValue("1000");
    }
    if (has_text(library)) {
      note(set_string(ver.get(), "2000", library));
      if (kind == 0) kind = TQCLASS_KIND_LIBRARY;
      if (kind == TQCLASS_KIND_LIBRARY)
        note(set_string(ver.get(), "3000", library));
      else
        (void)ver->DeleteValue("3000");
    } else {
      (void)ver->DeleteValue("2000");
      (void)ver->DeleteValue("3000");
    }
    note(set_number(ver.get(), "Type", kind));
  }
  ver.reset();
  imp.reset();

  // Deployment of services and extensions: "Service <a>-<b>".
  if (type != ClassType::Service && type != ClassType::Extension) return result;
  std::string rest(className + wordLength);
  std::size_t dash = rest.find('-');
  if (dash == std::string::npos) return result;
  std::string path = tq_product({"4.0\\CCS0\\EXTENSIONS\\", std::string_view(rest).substr(0, dash), "\\",
                                 std::string_view(rest).substr(dash + 1)});
  TQComPtr<ITQGDSKey> ext;
  st = root->CreateSubKey(path.c_str(), "", 0, ext.put());
  if (st != TQ_S_OK || !ext) return st;
  auto note = [&result](TQSTATUS s) {
    if (s != TQ_S_OK) result = s;
  };
  note(set_number(ext.get(), "ENABLED", (flags & TQCLASS_FLAG_ENABLED) != 0 ? 1 : 0));
  note(set_string(ext.get(), "GUID", g));
  note(set_number(ext.get(), "LOADPRIORITY", loadPriority));
  TQComPtr<ITQGDSKey> names;
  if (ext->CreateSubKey("CONTEXT_NAMES", "", 0, names.put()) == TQ_S_OK && names) {
    keysSet(names.get(), itemList, 0);
  }
  names.reset();
  TQComPtr<ITQGDSKey> engines;
  st = ext->CreateSubKey("ENGINES", "", 0, engines.put());
  ext.reset();
  if (st != TQ_S_OK || !engines) return st;
  TQComPtr<ITQGDSKey> sub;
  if (has_text(javaClass)) (void)engines->CreateSubKey("1000", "", 0, sub.put());
  sub.reset();
  if (has_text(library)) (void)engines->CreateSubKey("3000", "", 0, sub.put());
  sub.reset();
  engines.reset();
  if (has_text(javaClass)) note(add_class_path(root, javaClass));
  return result;
}

// Reads string `name` of the key at `path` (opened or created) into `out`
// of `size` bytes.
// Reads the string value `name` of the key `path` below `root` (made first
// when `create`) into `out` of `size` bytes.
TQSTATUS lookup_in(ITQGDSKey* root, const std::string& path, bool create, const char* name, char* out,
                   TQULONG size) {
  TQComPtr<ITQGDSKey> key;
  TQSTATUS st = create ? root->CreateSubKey(path.c_str(), "", 0, key.put())
                       : root->GetSubKey(path.c_str(), key.put());
  if (st == TQ_S_OK && !key) st = TQ_E_FAIL;
  if (st == TQ_S_OK) {
    TQULONG type = 0, length = size;
    st = key->GetValue(name, &type, reinterpret_cast<unsigned char*>(out), &length);
    if (st == TQ_S_OK && type != TQGDS_TYPE_STRING) st = TQ_E_FAIL;
    if (st == TQ_S_OK) out[length < size ? length : size - 1] = '\0';
    if (st != TQ_S_OK) out[0] = '\0';
  }
  return st;
}

TQSTATUS lookup(ITQContext* ctx, const std::string& path, bool create, const char* name, char* out, TQULONG size) {
  TQComPtr<ITQGDSKey> root;
  TQSTATUS st = tq_gds_context_root(ctx, root.put());
  if (st != TQ_S_OK) return st;
  return lookup_in(root.get(), path, create, name, out, size);
}

// Class names translated through NameTrans, each with the store root it
// was read from and the store's change stamp at the time.  The stamp moves
// with every write and every load of a registry file in the process (a new
// store at a reused address included), so an entry whose root and stamp
// are those of the store now still holds what a read would give.  Only
// names that translated are kept, at most kNamesKept of them.
constexpr std::size_t kNamesKept = 1024;
struct TranslatedName {
  const void* root = nullptr;
  std::uint64_t stamp = 0;
  char guid[40] = {};
  // The identifier the text reads as (parsed once, when kept).
  GUID id = GUID_NULL;
  bool idRead = false;
};
// Looked up by the caller's text as it is, without making a string of it.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct NameCache {
  TQMutex mu;
  std::unordered_map<std::string, TranslatedName, NameHash, std::equal_to<>> names TQ_GUARDED_BY(mu);
};
NameCache& name_cache() {
  // Never destroyed: a thread may still translate while the process exits.
  static NameCache& cache = *new NameCache;
  return cache;
}

bool root_stamp(ITQGDSKey* root, std::uint64_t* out) {
  TQComPtr<ITQGDSStamp> stamps;
  return TQAs(root, stamps) == TQ_S_OK && stamps && stamps->GetChangeStamp(out) == TQ_S_OK;
}

}  // namespace

TQSTATUS tq_gds_context_root(ITQContext* ctx, ITQGDSKey** root) {
  *root = nullptr;
  TQComPtr<ITQModuleGDS> gds;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQModuleGDS", gds.put());
  if (st != TQ_S_OK) return st;
  if (!gds) return TQ_E_FAIL;
  st = gds->GetLocalRoot(root);
  gds.reset();
  if (st == TQ_S_OK && *root == nullptr) st = TQ_E_FAIL;
  return st;
}

TQSTATUS TQRegisterGUID(ITQGDSKey* root, const char* guidText, TQULONG kind, const char* className,
                        const char* text110, const char* items, ...) {
  va_list ap;
  va_start(ap, items);
  TQULONG flags = va_arg(ap, TQULONG);
  const char* text120 = va_arg(ap, const char*);
  const char* text1100 = va_arg(ap, const char*);
  const char* javaClass = va_arg(ap, const char*);
  const char* library = va_arg(ap, const char*);
  TQULONG loadPriority = va_arg(ap, TQULONG);
  va_end(ap);
  if (root == nullptr || guidText == nullptr || className == nullptr) return TQ_E_INVALIDARG;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() -> TQSTATUS {
    return register_guid(root, guidText, kind, className, text110, items, flags, text120, text1100, javaClass,
                         library, loadPriority);
  });
}

TQSTATUS TQRegisterMoreServers(ITQGDSKey* root, const char* guidText, const char* className, const char* items,
                               TQULONG defaultNumber) {
  if (root == nullptr || guidText == nullptr || className == nullptr) return TQ_E_INVALIDARG;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() -> TQSTATUS {
    TQComPtr<ITQGDSKey> def;
    TQSTATUS st = root->CreateSubKey(tq_product({"ClassDef\\", guidText}).c_str(), className, 0, def.put());
    if (st != TQ_S_OK || !def) return st;
    st = set_string(def.get(), "", className);
    if (st == TQ_S_OK && class_type(className, nullptr) == ClassType::Other) {
      TQComPtr<ITQGDSKey> gds;
      st = def->CreateSubKey("GDS", className, 0, gds.put());
      if (st == TQ_S_OK && gds && items != nullptr) {
        if (*items == '\0')
          TQValuesClear(gds.get());
        else
          valuesSet(gds.get(), items, defaultNumber);
      }
    }
    return st;
  });
}

TQSTATUS TQToggleEnabledClassImp(ITQGDSKey* root, const char* guidText, TQLONG enable) {
  if (root == nullptr || guidText == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> imp;
  TQSTATUS st = root->GetSubKey(tq_product({"ClassImp\\", guidText}).c_str(), imp.put());
  if (st != TQ_S_OK || !imp) return st;
  TQComPtr<ITQGDSKey> ver;
  st = imp->GetSubKey("1.0", ver.put());
  imp.reset();
  if (st != TQ_S_OK || !ver) return st;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    for (const char* name : {"1000", "1100", "2000"}) {
      // Read whole, so that no value is passed over for its length.
      TQULONG type = 0, length = 0;
      st = ver->GetValue(name, &type, nullptr, &length);
      if (st != TQ_S_OK || type != TQGDS_TYPE_STRING || length < 2) continue;
      std::vector<char> buf(std::size_t(length) + 1, '\0');
      TQULONG got = length;
      st = ver->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf.data()), &got);
      if (st != TQ_S_OK || type != TQGDS_TYPE_STRING || got < 2) continue;
      buf[got < length ? got : length] = '\0';
      const bool disabled = buf[0] == ';';
      if (enable != 0 && disabled) {
        (void)set_string(ver.get(), name, buf.data() + 1);
      } else if (enable == 0 && !disabled) {
        std::string text = tq_cat({";", buf.data()});
        (void)set_string(ver.get(), name, text.c_str());
      }
    }
    return st;
  });
}

void TQValuesClear(ITQGDSKey* key) {
  if (key == nullptr) return;
  // The unnamed value cannot be addressed by name; it is stepped over.
  TQULONG index = 0;
  while (true) {
    char name[500];
    TQULONG nameLength = sizeof name, type = 0, dataLength = 0;
    name[0] = '\0';
    if (key->EnumValues(index, name, &nameLength, &type, nullptr, &dataLength) != TQ_S_OK) return;
    name[sizeof name - 1] = '\0';
    if (name[0] == '\0') {
      ++index;
      continue;
    }
    if (key->DeleteValue(name) != TQ_S_OK) return;
  }
}

int valuesExist(ITQGDSKey* key) {
  if (key == nullptr) return 0;
  char name[500];
  TQULONG nameLength = sizeof name, type = 0, dataLength = 0;
  return key->EnumValues(0, name, &nameLength, &type, nullptr, &dataLength) == TQ_S_OK ? 1 : 0;
}

void keysSet(ITQGDSKey* key, const char* items, TQULONG) {
  if (key == nullptr) return;
  (void)TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    for (const Item& item : split_items(items, 0)) {
      TQComPtr<ITQGDSKey> sub;
      (void)key->CreateSubKey(item.name.c_str(), "", 0, sub.put());
    }
    return TQ_S_OK;
  });
}

void valuesSet(ITQGDSKey* key, const char* items, TQULONG defaultNumber) {
  if (key == nullptr) return;
  (void)TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    for (const Item& item : split_items(items, defaultNumber))
      (void)set_number(key, item.name.c_str(), item.number);
    return TQ_S_OK;
  });
}

namespace {

// className through NameTrans: its identifier's text in `out` (40 bytes)
// and, when `id` is given, the identifier itself in *id (*idRead tells
// whether the text read as one).
TQSTATUS translate_name(ITQContext* ctx, const char* className, char* out, GUID* id, bool* idRead) {
  TQComPtr<ITQGDSKey> root;
  TQSTATUS st = tq_gds_context_root(ctx, root.put());
  if (st != TQ_S_OK) return st;
  // Taken before the read, so that a change made meanwhile moves the
  // store's stamp past the one kept with what was read.
  std::uint64_t stamp = 0;
  const bool stamped = root_stamp(root.get(), &stamp);
  NameCache& cache = name_cache();
  if (stamped) {
    TQLockGuard hold(cache.mu);
    auto it = cache.names.find(std::string_view(className));
    if (it != cache.names.end() && it->second.root == root.get() && it->second.stamp == stamp) {
      std::memcpy(out, it->second.guid, sizeof it->second.guid);
      if (id != nullptr) {
        *id = it->second.id;
        *idRead = it->second.idRead;
      }
      return TQ_S_OK;
    }
  }
  st = lookup_in(root.get(), tq_product({"NameTrans"}), true, className, out, 40);
  GUID parsed = GUID_NULL;
  const bool read = st == TQ_S_OK && TQStringToGUID(out, &parsed) == TQ_S_OK;
  if (st == TQ_S_OK && id != nullptr) {
    *id = parsed;
    *idRead = read;
  }
  if (st == TQ_S_OK && stamped) {
    TQLockGuard hold(cache.mu);
    if (cache.names.size() >= kNamesKept && cache.names.find(std::string_view(className)) == cache.names.end()) {
      cache.names.clear();
    }
    TranslatedName& t = cache.names[className];
    t.root = root.get();
    t.stamp = stamp;
    std::memcpy(t.guid, out, sizeof t.guid);
    t.id = parsed;
    t.idRead = read;
  }
  return st;
}

// The refusals of requests whose path names no class, counted for the
// core library's event log.
TQRefusalLog& unknown_names() {
  static TQRefusalLog* refusals =
      new TQRefusalLog([](std::uint32_t, const std::string& what, unsigned long more, unsigned seconds) {
        if (TQComPtr<ITQEventLog> log{TQGetUtilEventLog()}) {
          const std::string text = std::to_string(more) + " more " + what + " in the last " +
                                   std::to_string(seconds) + " s";
          (void)log->WriteLog(TQEVENT_WARNING, 0x8008000Du, text.c_str());
        }
      });
  return *refusals;
}

}  // namespace

TQSTATUS OXNameToGUIDString(ITQContext* ctx, const char* className, char* out) {
  if (ctx == nullptr || className == nullptr || out == nullptr) return TQ_E_POINTER;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY,
                      [&]() -> TQSTATUS { return translate_name(ctx, className, out, nullptr, nullptr); });
}

TQSTATUS OXGUIDStringToName(ITQContext* ctx, const char* guidText, char* out) {
  if (ctx == nullptr || guidText == nullptr || out == nullptr) return TQ_E_POINTER;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() -> TQSTATUS {
    return lookup(ctx, tq_product({"ClassImp\\", guidText}), false, "Name", out, 128);
  });
}

int CrackRequestGuid(ITQContext* ctx, const char* text, TQULONG length, GUID* out) {
  if (text == nullptr) return 0;
  if (out != nullptr) *out = GUID_NULL;
  GUID found = GUID_NULL;
  return TQGuardAlloc(0, [&]() -> int {
    // Read in place: the body (which carries the whole query) is not copied.
    const std::string_view all(text, strnlen(text, length));
    std::size_t info = all.find("PATH_INFO");
    if (info == std::string_view::npos) return 0;
    std::size_t eol = all.find('\n', info);
    const std::string_view line =
        all.substr(info, eol == std::string_view::npos ? std::string_view::npos : eol - info);

    if (line.find("GUIDTQ-") != std::string_view::npos) {
      std::size_t brace = all.find('{', info + line.find("GUIDTQ-") + 1);
      if (brace == std::string_view::npos) return 0;
      // The identifier's text, ended within the bytes that may be read.
      char guidText[TQ_GUID_TEXT_SIZE];
      const std::size_t n = std::min(all.size() - brace, sizeof guidText - 1);
      std::memcpy(guidText, all.data() + brace, n);
      guidText[n] = '\0';
      if (TQStringToGUID(guidText, &found) != TQ_S_OK) return 0;
      if (out != nullptr) *out = found;
      return 1;
    }

    std::size_t slash = line.find('/');
    if (slash == std::string_view::npos) return 0;
    std::string_view path;
    std::size_t token = line.find("[THDR]", slash + 1);
    if (token != std::string_view::npos) {
      std::size_t n = token - slash - 1;
      path = n > 1 ? line.substr(slash + 1, n - 1) : std::string_view();
    } else {
      path = line.substr(slash + 1);
      if (!path.empty() && path.back() == ' ') path.remove_suffix(1);
    }
    std::size_t q = path.find('?');
    if (q != std::string_view::npos) path = path.substr(0, q);
    std::size_t seg = path.rfind('/');
    const std::string_view name = seg == std::string_view::npos ? path : path.substr(seg + 1);
    // A usual class name is decoded on the stack; a long one on the heap.
    char small[128];
    std::vector<char> large;
    char* decoded = small;
    if (name.size() >= sizeof small) {
      large.resize(name.size() + 1);
      decoded = large.data();
    }
    if (!name.empty()) std::memcpy(decoded, name.data(), name.size());
    decoded[name.size()] = '\0';
    TQDecodeURL(decoded);

    char guid[40];
    bool idRead = false;
    if (ctx == nullptr || translate_name(ctx, decoded, guid, &found, &idRead) != TQ_S_OK) {
      if (TQComPtr<ITQEventLog> log{TQGetUtilEventLog()}) {
        // Any client of the web names what it likes: the first unknown
        // name is logged, the ones after it counted per interval.
        (void)unknown_names().Refused(TQRefusalLog::kAnySource, "requests naming no registered class", [&] {
          TQLogMsgEL(log.get(), TQGetUtilMsgDB(), 0x8008000Du, TQEVENT_WARNING, 1, TQ_ARG_STRING, decoded,
                     TQ_ARG_END);
        });
      }
      return 0;
    }
    if (!idRead) return 0;
    if (out != nullptr) *out = found;
    return 1;
  });
}
