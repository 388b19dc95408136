/*
 * Replaces the host services a module depends on with small versions that live in the test
 * process. Message lookups go from a .properties file through ParseProperties into a FakeMsgDB,
 * which FakeNLS caches by database name and by module id; FormatPattern then fills the
 * placeholders. Settings live in a tree of MemNode objects, and each MemKey is only a handle on
 * one node, so keys opened separately on the same path see each other's changes. The context,
 * message cache, log and key tree are guarded by plain mutexes that must not be locked twice by
 * one thread. TestClock works through process-wide state, so its effect reaches beyond the object
 * itself.
 */
#include "fakes.h"
#include "keytree.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/commonrt/tqcommonrt.h"
#include "tqmsg.h"

namespace tqtest {

// Only an unset variable selects the fallback; one that is set but empty yields an empty path.
std::string RootDir() {
  const char* d = std::getenv("TQ_ROOTDIR");
  return d != nullptr ? d : "/opt/REZAVUzu";
}

namespace {

// The copy includes the terminator and comes from new[], so whoever receives it has to release it
// with delete[].
char* heap_copy(const std::string& s) {
  char* t = new char[s.size() + 1];
  std::memcpy(t, s.c_str(), s.size() + 1);
  return t;
}

}  // namespace

// Reads one entry per logical line; a later duplicate key replaces the earlier one. Blanks before
// the separator are dropped but those after it stay in the value: "a = b" gives key "a" with value
// " b", while "a b" gives "b". Escapes are decoded in values only, not in keys.
std::map<std::string, std::string> ParseProperties(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t i = 0, n = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n) {
    while (i < n && blank(text[i])) ++i;
    if (i >= n) break;
    // Comment marks count only at the start of an entry; within a value '#' and '!' are ordinary
    // characters.
    if (text[i] == '#' || text[i] == '!') {
      while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
      continue;
    }
    std::string key;
    while (i < n && !std::strchr("=: \t\n\r", text[i])) key += text[i++];
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < n && (text[i] == '=' || text[i] == ':')) ++i;
    std::string value;
    while (i < n && text[i] != '\n' && text[i] != '\r') {
      char c = text[i++];
      // A backslash that is the last character of the text has nothing to escape and is kept as it
      // is.
      if (c != '\\' || i >= n) {
        value += c;
        continue;
      }
      char e = text[i++];
      // An escaped line end joins the next line to the value and drops that line's leading blanks,
      // so "a=b\" followed by "   c" gives "bc". For CR LF both characters must be consumed,
      // otherwise the LF left behind would end the value.
      if (e == '\n' || (e == '\r' && i < n && text[i] == '\n')) {
        if (e == '\r') ++i;
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
      } else if (e == 'n') {
        value += '\n';
      } else if (e == 't') {
        value += '\t';
      } else if (e == 'r') {
        value += '\r';
      } else {
        // Any other escaped character stands for itself, which is how a value gets a literal
        // backslash.
        value += e;
      }
    }
    out[key] = value;
  }
  return out;
}

// ---------------------------------------------------------------------------
// FakeContext

FakeContext::~FakeContext() { Clear(); }

void FakeContext::Clear() {
  // Released when `names` goes, outside the lock.
  std::map<std::string, TQComPtr<ITQObject>> names;
  std::lock_guard<std::mutex> hold(mu_);
  // The swap empties the table in one step, so an object whose destructor calls back into this
  // context finds no names and an unlocked mutex.
  names.swap(names_);
}

// Registers, replaces or, with a null object, removes a name. Removing a name that is not
// registered also succeeds.
TQSTATUS FakeContext::SetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject* object, ITQObject*,
                                ITQObject*, TQULONG) {
  if (name == nullptr) return TQ_E_POINTER;
  // The one replaced is released when `old` goes, outside the lock.
  TQComPtr<ITQObject> old = TQComPtr<ITQObject>::share(object);
  std::lock_guard<std::mutex> hold(mu_);
  auto it = names_.find(name);
  if (it != names_.end()) {
    // After the swap `old` holds the previous object and the entry holds the new one. With a null
    // object the entry is now empty and must be erased, or GetObject would report success with a
    // null pointer.
    std::swap(it->second, old);
    if (object == nullptr) names_.erase(it);
  } else if (object != nullptr) {
    names_[name] = std::move(old);
  }
  return TQ_S_OK;
}

// An unknown name gives TQ_E_NOCLASS with the out-pointer already cleared.
TQSTATUS FakeContext::GetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject** out, ITQObject*) {
  if (out == nullptr || name == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  std::lock_guard<std::mutex> hold(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return TQ_E_NOCLASS;
  it->second.copy_to(out);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Message formatting

std::string FormatPattern(const std::string& pattern, TQULONG count, const tagFormattable* params) {
  // Copies literal text and replaces "{n}" by parameter n, counted from 0. With "a{0}b" the
  // brackets are found at 1 and 3, "a" and the parameter are appended, and scanning resumes at 4.
  // Inserted text is not scanned again, so braces inside a parameter are harmless to the result.
  // `params` may be null only when `count` is 0.
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::size_t open = pattern.find('{', i);
    if (open == std::string::npos) {
      out += pattern.substr(i);
      break;
    }
    // A doubled opening brace yields a single one and starts no placeholder: "{{0}" comes out as
    // "{0}". Closing braces outside a placeholder are copied unchanged.
    if (open + 1 < pattern.size() && pattern[open + 1] == '{') {
      out += pattern.substr(i, open + 1 - i);
      i = open + 2;
      continue;
    }
    std::size_t close = pattern.find('}', open + 1);
    // Without a closing brace the rest of the pattern, including the open one, is literal text.
    if (close == std::string::npos) {
      out += pattern.substr(i);
      break;
    }
    out += pattern.substr(i, open - i);
    std::string inside = pattern.substr(open + 1, close - open - 1);
    // Whatever follows a comma is ignored for the lookup, so "{1,number}" selects parameter 1 and
    // its type alone decides the format.
    std::string indexText = inside.substr(0, inside.find(','));
    int index = -1;
    if (std::sscanf(indexText.c_str(), "%d", &index) != 1) index = -1;
    // A placeholder with no number, a negative one or one past the last parameter is put back
    // unchanged: with two parameters "{5}" stays "{5}". The sign is tested before the conversion
    // to unsigned.
    if (index < 0 || TQULONG(index) >= count) {
      out += "{" + inside + "}";
    } else {
      const tagFormattable& p = params[index];
      char buf[128];
      switch (p.type) {
        case TQFORMATTABLE_TEXT:
          if (p.text != nullptr) out += p.text;
          break;
        case TQFORMATTABLE_DOUBLE:
          // Prints six decimals, so 1.5 becomes "1.500000"; a text longer than the buffer is cut
          // rather than overrunning it.
          std::snprintf(buf, sizeof buf, "%lf", p.value);
          out += buf;
          break;
        case TQFORMATTABLE_LONG:
          std::snprintf(buf, sizeof buf, "%ld", long(p.number));
          out += buf;
          break;
        case TQFORMATTABLE_DATE: {
          // The value is in milliseconds since the epoch and is cut to whole seconds; 0 means the
          // current time. The text depends on the local time zone and C locale, so tests should
          // not compare it with a fixed string.
          time_t t = p.value == 0 ? time(nullptr) : time_t(p.value / 1000);
          struct tm tm;
          localtime_r(&t, &tm);
          strftime(buf, sizeof buf, "%c", &tm);
          out += buf;
          break;
        }
        default: out += "{" + inside + "}";
      }
    }
    i = close + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// FakeMsgDB

FakeMsgDB::FakeMsgDB(FakeNLS* nls, std::string dbName, std::map<std::string, std::string> entries)
    : nls_(nls), db_name_(std::move(dbName)), entries_(std::move(entries)) {
  // ParseProperties keeps a tab that follows the separator, so one leading tab is removed here, as
  // GetMsgStr does for message texts.
  auto strip = [](std::string s) { return !s.empty() && s[0] == '\t' ? s.substr(1) : s; };
  if (auto it = entries_.find("_MODULE_ID_"); it != entries_.end()) {
    module_id_ = TQULONG(std::atoi(strip(it->second).c_str()));
  }
  if (auto it = entries_.find("_MODULE_NAME_"); it != entries_.end()) {
    has_name_ = true;
    name_ = strip(it->second);
  }
  if (auto it = entries_.find("_MODULE_SYM_NAME_"); it != entries_.end()) {
    sym_name_ = strip(it->second);
  }
}

FakeMsgDB::~FakeMsgDB() = default;

// Passing no parameters skips formatting, so placeholders and doubled braces reach the caller as
// written.
TQSTATUS FakeMsgDB::GetMsgStr(TQULONG id, char** out) { return GetMsgStr(id, 0, nullptr, out); }

TQSTATUS FakeMsgDB::GetMsgStr(TQULONG id, TQULONG count, tagFormattable* params, char** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  std::string text;
  // Files key messages by the low word of the id; a module's id carries its
  // facility and severity above it.
  auto it = entries_.find(std::to_string(id));
  // For id 0x80040007 the first lookup uses "2147745799" and this one uses "7". If both miss, the
  // caller still gets success and an allocated empty string, so the status does not reveal a
  // missing message.
  if (it == entries_.end()) it = entries_.find(std::to_string(id & 0xFFFFu));
  if (it != entries_.end()) text = it->second;
  if (!text.empty() && text[0] == '\t') text.erase(0, 1);
  if (params != nullptr) text = FormatPattern(text, count, params);
  *out = heap_copy(text);
  return TQ_S_OK;
}

TQSTATUS FakeMsgDB::GetMsgSymName(TQULONG, const char** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return TQ_S_OK;
}
TQSTATUS FakeMsgDB::GetModuleId(TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = module_id_;
  return TQ_S_OK;
}
TQSTATUS FakeMsgDB::GetModuleName(const char** out) {
  // A database without a name entry gives null, while an entry with an empty text gives "". The
  // pointer refers to this object's own string and is valid only while the database lives.
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = has_name_ ? name_.c_str() : nullptr;
  return TQ_S_OK;
}
// Unlike GetModuleName, this makes no difference between a missing entry and an empty one.
TQSTATUS FakeMsgDB::GetModuleSymName(const char** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = sym_name_.c_str();
  return TQ_S_OK;
}
TQSTATUS FakeMsgDB::GetLocale(ITQLocale** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return TQ_S_OK;
}
TQSTATUS FakeMsgDB::GetDBName(const char** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = db_name_.c_str();
  return TQ_S_OK;
}
TQSTATUS FakeMsgDB::GetNLSModule(ITQModuleNLS** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  // A reference of its own out of the borrowed module.
  *out = TQComPtr<ITQModuleNLS>::share(nls_).detach();
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// FakeNLS

FakeNLS::FakeNLS(std::string odbDir) : odb_(std::move(odbDir)) {}

FakeNLS::~FakeNLS() = default;

// Without a context the module is not registered anywhere, but it is still handed to
// TQInitUtilMsgDB.
TQSTATUS FakeNLS::Init(ITQObject* context) {
  if (TQComPtr<ITQContext> ctx{TQGetContext(context)})
    ctx->SetObject("IID_ITQModuleNLS", 0, 0, 0, this, nullptr, nullptr, 0);
  TQInitUtilMsgDB(this);
  return TQ_S_OK;
}

// Undoes only the TQInitUtilMsgDB part of Init; the name registered in the context stays there.
TQSTATUS FakeNLS::Uninit(ITQObject*) {
  TQUninitUtilMsgDB();
  return TQ_S_OK;
}

// Serves a database from the cache or reads it from disk. The requested locale is ignored in
// favour of en_US. A null `out` is allowed and simply fills the cache, so that LookupMsgDB can
// find the database later.
TQSTATUS FakeNLS::LoadMsgDB(const char* dbName, ITQLocale*, ITQMsgDB** out) {
  if (out != nullptr) *out = nullptr;
  if (dbName == nullptr) return TQ_E_INVALIDARG;
  const std::string loc = "en_US";
  // Held during the file read too, so two threads asking for the same database cause one read and
  // share one object.
  std::lock_guard<std::mutex> hold(mu_);
  auto it = cache_.find(std::string(dbName) + "\n" + loc);
  if (it != cache_.end()) {
    if (out != nullptr) it->second.copy_to(out);
    return TQ_S_OK;
  }
  std::string text;
  bool found = false;
  // The locale's directory is tried first, then the base directory; the first file that opens
  // wins.
  for (const std::string& path :
       {odb_ + "/" + loc + "/" + dbName + ".properties", odb_ + "/" + dbName + ".properties"}) {
    std::ifstream f(path, std::ios::binary);
    if (f) {
      std::ostringstream ss;
      ss << f.rdbuf();
      text = ss.str();
      found = true;
      break;
    }
  }
  // A failure is not remembered, so a file created later is found by the next call.
  if (!found) return TQ_E_NOTREAD;
  ++files_read_;
  TQComPtr<ITQMsgDB> db(new FakeMsgDB(this, dbName, ParseProperties(text)));
  TQULONG id = 0;
  db->GetModuleId(&id);
  cache_[std::string(dbName) + "\n" + loc] = db;
  // The second entry serves lookups by module id. If two databases have the same id, the one
  // loaded last takes this entry, while both remain reachable by name.
  cache_[std::to_string(id) + "\n" + loc] = db;
  if (out != nullptr) *out = db.detach();
  return TQ_S_OK;
}

// Looks only in the cache and never reads a file: an id not loaded yet gives success with a null
// database.
TQSTATUS FakeNLS::LookupMsgDB(TQULONG moduleId, ITQLocale*, ITQMsgDB** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  std::lock_guard<std::mutex> hold(mu_);
  auto it = cache_.find(std::to_string(moduleId) + "\nen_US");
  if (it != cache_.end()) it->second.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS FakeNLS::UnloadMsgDBByDBName(const char* dbName, ITQLocale*) {
  if (dbName == nullptr) return TQ_S_OK;
  std::lock_guard<std::mutex> hold(mu_);
  auto it = cache_.find(std::string(dbName) + "\nen_US");
  if (it == cache_.end()) return TQ_S_OK;
  // Taking over the cache's reference keeps the database alive after its entry is erased, since
  // its id and address are still needed to find the second entry.
  TQComPtr<ITQMsgDB> db = std::move(it->second);
  TQULONG id = 0;
  db->GetModuleId(&id);
  cache_.erase(it);
  auto idIt = cache_.find(std::to_string(id) + "\nen_US");
  // The id entry may belong to another database loaded later with the same module id; comparing
  // the objects keeps that one cached.
  if (idIt != cache_.end() && idIt->second.get() == db.get()) cache_.erase(idIt);
  return TQ_S_OK;
}

TQSTATUS FakeNLS::UnloadMsgDBByModuleId(TQULONG moduleId, ITQLocale* locale) {
  const char* name = nullptr;
  std::string dbName;
  {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = cache_.find(std::to_string(moduleId) + "\nen_US");
    if (it == cache_.end()) return TQ_S_OK;
    it->second->GetDBName(&name);
    // The name is copied because the pointer leads into the database, which another thread may
    // unload once the lock is released. The lock must be released first, as UnloadMsgDBByDBName
    // takes it again.
    dbName = name != nullptr ? name : "";
  }
  return UnloadMsgDBByDBName(dbName.c_str(), locale);
}

// A null pattern counts as empty. Without parameters the pattern is copied untouched, so "{{" is
// reduced to "{" only when there is something to format.
TQSTATUS FakeNLS::FormatMsg(const char* pattern, TQULONG count, tagFormattable* params, ITQLocale*, char** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  std::string p = pattern != nullptr ? pattern : "";
  *out = heap_copy(params != nullptr && count > 0 ? FormatPattern(p, count, params) : p);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// CaptureLog

TQSTATUS CaptureLog::WriteLog(TQLONG type, TQULONG id, const char* text) {
  std::lock_guard<std::mutex> hold(mu_);
  lines_.push_back({type, id, text != nullptr ? text : ""});
  return TQ_S_OK;
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<CaptureLog::Line> CaptureLog::Lines() {
  std::lock_guard<std::mutex> hold(mu_);
  return lines_;
}

void CaptureLog::Reset() {
  std::lock_guard<std::mutex> hold(mu_);
  lines_.clear();
}

// ---------------------------------------------------------------------------
// MemKey

struct MemValue {
  std::string name;
  TQULONG type;
  std::string data;  // type 1: the bytes given (length as given); type 4: 4 bytes
};

// One key of the tree. Handles and the parent share ownership, so a node removed by DeleteKey
// lives on, detached, for as long as a MemKey still refers to it.
struct MemNode {
  std::string name;
  std::vector<MemValue> values;
  std::vector<std::shared_ptr<MemNode>> children;
  std::shared_ptr<std::mutex> mu;  // one per tree
};

namespace {

// Empty components vanish, so "\a\\b\" gives "a" and "b". An empty path gives no parts, which
// makes walk return its starting node.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Names match without regard to case, and the spelling used at creation is kept. The caller must
// hold the tree's mutex.
std::shared_ptr<MemNode> child_of(const std::shared_ptr<MemNode>& n, const std::string& name, bool create) {
  for (auto& c : n->children) {
    if (strcasecmp(c->name.c_str(), name.c_str()) == 0) return c;
  }
  if (!create) return nullptr;
  auto c = std::make_shared<MemNode>();
  c->name = name;
  // Sharing the parent's mutex is what lets a lock taken through any handle protect the whole
  // tree.
  c->mu = n->mu;
  n->children.push_back(c);
  return c;
}

std::shared_ptr<MemNode> walk(std::shared_ptr<MemNode> n, const std::string& path, bool create) {
  for (const std::string& part : split_path(path)) {
    n = child_of(n, part, create);
    if (n == nullptr) return nullptr;
  }
  return n;
}

// A null name means the value with the empty name. The result points into the vector, so it must
// be used under the lock and before values are added or removed.
MemValue* find_value(MemNode& n, const char* name) {
  for (auto& v : n.values) {
    if (strcasecmp(v.name.c_str(), name != nullptr ? name : "") == 0) return &v;
  }
  return nullptr;
}

// With null `data` only the needed size is reported. A buffer that is too small is filled as far
// as it goes and `dataLength` stays unchanged: for a 10-byte value and room for 4, 4 bytes are
// copied, the length remains 4 and the status is TQ_E_BUFTOOSMALL.
TQSTATUS copy_out(const MemValue& v, TQULONG* type, unsigned char* data, TQULONG* dataLength) {
  TQSTATUS st = TQ_S_OK;
  if (type != nullptr) *type = v.type;
  if (dataLength != nullptr) {
    if (data == nullptr) {
      *dataLength = TQULONG(v.data.size());
    } else if (*dataLength >= v.data.size()) {
      std::memcpy(data, v.data.data(), v.data.size());
      *dataLength = TQULONG(v.data.size());
    } else {
      std::memcpy(data, v.data.data(), *dataLength);
      st = TQ_E_BUFTOOSMALL;
    }
  }
  return st;
}

}  // namespace

MemKey::MemKey() : node_(std::make_shared<MemNode>()) { node_->mu = std::make_shared<std::mutex>(); }
// Makes a further handle on an existing node, sharing its contents and mutex.
MemKey::MemKey(std::shared_ptr<MemNode> node) : node_(std::move(node)) {}

TQSTATUS MemKey::GetValue(const char* name, TQULONG* type, unsigned char* data, TQULONG* dataLength) {
  std::lock_guard<std::mutex> hold(*node_->mu);
  MemValue* v = find_value(*node_, name);
  if (v == nullptr) return TQ_E_FAIL;
  return copy_out(*v, type, data, dataLength);
}

TQSTATUS MemKey::SetValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength) {
  if (type != TQGDS_TYPE_STRING && type != TQGDS_TYPE_DWORD) return TQ_E_FAIL;
  std::lock_guard<std::mutex> hold(*node_->mu);
  std::string bytes;
  if (type == TQGDS_TYPE_DWORD) {
    // A number is stored at its fixed size whatever `dataLength` says, so `data` must point to at
    // least that many bytes; null stores 0.
    TQULONG n = 0;
    if (data != nullptr) std::memcpy(&n, data, sizeof n);
    bytes.assign(reinterpret_cast<const char*>(&n), sizeof n);
  } else if (data != nullptr) {
    bytes.assign(reinterpret_cast<const char*>(data), dataLength);
  }
  MemValue* v = find_value(*node_, name);
  if (v != nullptr) {
    // A value keeps the type it was created with; to change it, the value has to be deleted first.
    if (v->type != type) return TQ_E_FAIL;
    v->data = bytes;
  } else {
    node_->values.push_back({name != nullptr ? name : "", type, bytes});
  }
  return TQ_S_OK;
}

// Lists children in order of creation. `name` must have room for 256 bytes, as the incoming
// `nameLength` is not consulted. Deleting a key moves the later ones down by one index.
TQSTATUS MemKey::EnumSubKeys(TQULONG index, char* name, TQULONG* nameLength) {
  std::lock_guard<std::mutex> hold(*node_->mu);
  if (index >= node_->children.size()) return TQ_E_FAIL;
  const std::string& n = node_->children[index]->name;
  if (name != nullptr) std::snprintf(name, 256, "%s", n.c_str());
  if (nameLength != nullptr) *nameLength = TQULONG(n.size());
  return TQ_S_OK;
}

TQSTATUS MemKey::EnumValues(TQULONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                            TQULONG* dataLength) {
  std::lock_guard<std::mutex> hold(*node_->mu);
  if (index >= node_->values.size()) return TQ_E_FAIL;
  const MemValue& v = node_->values[index];
  if (name != nullptr) std::snprintf(name, 256, "%s", v.name.c_str());
  if (nameLength != nullptr) *nameLength = TQULONG(v.name.size());
  return copy_out(v, type, data, dataLength);
}

// Opens the key if it exists and otherwise creates every missing step, so "a\b" may add two nodes.
// An empty name gives a second handle on this same key.
TQSTATUS MemKey::CreateSubKey(const char* name, const char*, TQULONG, ITQGDSKey** out) {
  if (out == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  std::lock_guard<std::mutex> hold(*node_->mu);
  *out = new MemKey(walk(node_, name, true));
  return TQ_S_OK;
}

TQSTATUS MemKey::GetSubKey(const char* name, ITQGDSKey** out) {
  if (out == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  std::lock_guard<std::mutex> hold(*node_->mu);
  auto n = walk(node_, name, false);
  if (n == nullptr) return TQ_E_FAIL;
  *out = new MemKey(n);
  return TQ_S_OK;
}

TQSTATUS MemKey::DeleteKey(const char* name) {
  if (name == nullptr) return TQ_E_INVALIDARG;
  std::lock_guard<std::mutex> hold(*node_->mu);
  std::vector<std::string> parts = split_path(name);
  // An empty path would name this key itself, which cannot be deleted through its own handle.
  if (parts.empty()) return TQ_E_FAIL;
  std::string last = parts.back();
  parts.pop_back();
  auto parent = node_;
  for (auto& p : parts) {
    parent = child_of(parent, p, false);
    if (parent == nullptr) return TQ_E_FAIL;
  }
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (strcasecmp((*it)->name.c_str(), last.c_str()) == 0) {
      // The parent drops its reference to the node, and the whole subtree below leaves the tree
      // with it.
      parent->children.erase(it);
      return TQ_S_OK;
    }
  }
  return TQ_E_FAIL;
}

TQSTATUS MemKey::DeleteValue(const char* name) {
  std::lock_guard<std::mutex> hold(*node_->mu);
  for (auto it = node_->values.begin(); it != node_->values.end(); ++it) {
    if (strcasecmp(it->name.c_str(), name != nullptr ? name : "") == 0) {
      node_->values.erase(it);
      return TQ_S_OK;
    }
  }
  return TQ_E_FAIL;
}

// Options belong to this handle and not to the node, so another key opened on the same path does
// not see them.
TQSTATUS MemKey::GetOptions(TQULONG* options) {
  if (options == nullptr) return TQ_E_INVALIDARG;
  *options = options_;
  return TQ_S_OK;
}

TQSTATUS MemKey::SetOptions(TQULONG options) {
  options_ = options;
  return TQ_S_OK;
}

void MemKey::PutString(const std::string& path, const std::string& name, const std::string& value) {
  TQComPtr<ITQGDSKey> k;
  CreateSubKey(path.c_str(), "", 0, k.put());
  // The terminator is counted in the stored length: "abc" is kept as 4 bytes.
  k->SetValue(name.c_str(), TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(value.c_str()),
              TQULONG(value.size() + 1));
}

void MemKey::PutDword(const std::string& path, const std::string& name, TQULONG value) {
  TQComPtr<ITQGDSKey> k;
  CreateSubKey(path.c_str(), "", 0, k.put());
  k->SetValue(name.c_str(), TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&value), 4);
}

bool MemKey::ReadString(const std::string& path, const std::string& name, std::string* out) {
  TQComPtr<ITQGDSKey> k;
  if (GetSubKey(path.c_str(), k.put()) != TQ_S_OK) return false;
  TQULONG type = 0, len = 0;
  // The first call passes no buffer and only learns type and size; the second fetches the bytes.
  bool ok = k->GetValue(name.c_str(), &type, nullptr, &len) == TQ_S_OK && type == TQGDS_TYPE_STRING;
  if (ok) {
    std::string buf(len, '\0');
    ok = k->GetValue(name.c_str(), &type, reinterpret_cast<unsigned char*>(buf.data()), &len) == TQ_S_OK;
    *out = std::string(buf.c_str());
  }
  return ok;
}

// The type is checked after the copy, so `out` may have been written even when the result is
// false.
bool MemKey::ReadDword(const std::string& path, const std::string& name, TQULONG* out) {
  TQComPtr<ITQGDSKey> k;
  if (GetSubKey(path.c_str(), k.put()) != TQ_S_OK) return false;
  TQULONG type = 0, len = 4;
  return k->GetValue(name.c_str(), &type, reinterpret_cast<unsigned char*>(out), &len) == TQ_S_OK &&
         type == TQGDS_TYPE_DWORD;
}

// ---------------------------------------------------------------------------
// FakeStore

FakeStore::FakeStore() : root_(new MemKey()) {}
FakeStore::~FakeStore() = default;

// Hands out the same root key each time, so settings written through one caller are visible to the
// others.
TQSTATUS FakeStore::GetLocalRoot(ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  root_.copy_to(out);
  return TQ_S_OK;
}

// Succeeds with a null object, as GetThreadMod does, so callers have to test the pointer and not
// just the status.
TQSTATUS FakeStore::GetEventLog(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return TQ_S_OK;
}

TQSTATUS FakeStore::GetThreadMod(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  return TQ_S_OK;
}

// Writes a key as text for comparison: first its values as "Vname|type|data", then each subkey as
// "Kname{", its own dump and "}". Both follow enumeration order, so trees filled in a different
// order give different texts. String data include any stored terminator.
std::string DumpKeyTree(ITQGDSKey* key) {
  std::string out;
  char name[256];
  for (TQULONG i = 0;; ++i) {
    TQULONG nlen = 0, type = 0, dlen = 0;
    if (key->EnumValues(i, name, &nlen, &type, nullptr, &dlen) != TQ_S_OK) break;
    // The extra byte keeps the pointer non-null for an empty value; a null one would make the
    // second call a mere size query.
    std::vector<unsigned char> data(dlen + 1);
    TQULONG got = dlen;
    // This index was just read successfully, so a failure means the tree changed during the dump,
    // and the text would be worthless.
    if (key->EnumValues(i, name, &nlen, &type, data.data(), &got) != TQ_S_OK) abort();
    out += "V" + std::string(name) + "|" + std::to_string(type) + "|" +
           std::string(reinterpret_cast<const char*>(data.data()), got) + "\n";
  }
  for (TQULONG i = 0;; ++i) {
    TQULONG len = sizeof name;
    if (key->EnumSubKeys(i, name, &len) != TQ_S_OK) break;
    TQComPtr<ITQGDSKey> sub;
    if (key->GetSubKey(name, sub.put()) != TQ_S_OK) abort();
    out += "K" + std::string(name) + "{\n" + DumpKeyTree(sub.get()) + "}\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// TestClock

namespace {
// The time is global because the time source is a plain function with no object to read from; it
// is atomic so that other threads may ask for the time while a test advances it.
std::atomic<long long> g_now_ns{0};
TQLONGLONG clock_source() { return g_now_ns.load(); }
}  // namespace

TestClock::TestClock(long long startNS) {
  // The start time is set before the source is installed, so the first reader cannot see a stale
  // value.
  g_now_ns = startNS;
  TQSetTestTimeSource(&clock_source);
}
// Removes the installed source whichever TestClock set it, so the lifetimes of two clocks must not
// overlap.
TestClock::~TestClock() { TQSetTestTimeSource(nullptr); }
// The clock moves only through this call; AdvanceMS(5) adds 5000000 ns.
void TestClock::AdvanceMS(long long ms) { g_now_ns += ms * 1000000LL; }

}  // namespace tqtest
