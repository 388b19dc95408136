// Search path, path list, file cache and property resource bundles.
#include "resbundle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "propparse.h"
#include "reslock.h"
#include "tqlockguard.h"
#include "tqobject.h"
#include "zipread.h"

using resbundle_detail::stateLock;

namespace {

constexpr const char* kLatin1 = "ISO_8859-1:1987";
constexpr const char* kTargetEncodingKey = "$TARGET_ENCODING$";
constexpr int kMaxCandidates = 4;

enum NodeState : int32_t { kAlias = 0, kAbsent = 1, kLoaded = 2 };

}  // namespace

// One resource name of the file cache, such as tqnls_fr_FR.
struct HashNode {
  int32_t status = NLS_RES_SUCCESS;
  Hashtable* table = nullptr;  // owns its values
  uint32_t refCount = 0;
  std::string name;
  HashNode* next = nullptr;
  HashNode* parent = nullptr;  // the next more general locale with data
  int32_t state = kAbsent;
  ~HashNode() { delete table; }
};

// A bundle's counted hold on a cache node.
class HashTableRef {
 public:
  // The caller holds the state lock (clang 14 checks that on a construction
  // in place, not through `new`).
  HashTableRef(const char* name, const char* fullName) TQ_REQUIRES(stateLock());
  ~HashTableRef();
  int32_t status;
  HashNode* node;
  static HashNode* fgRoot TQ_GUARDED_BY(stateLock());
};

HashNode* HashTableRef::fgRoot = nullptr;

namespace {

struct PathInfo {
  std::string path;  // a directory ends with '/'
  bool archive = false;
  zip_t* zip = nullptr;  // the archive's member list (a copy)
};

std::string gPath TQ_GUARDED_BY(stateLock());
bool gPathSet TQ_GUARDED_BY(stateLock()) = false;
std::string gClassPath TQ_GUARDED_BY(stateLock());
bool gCheckedPath TQ_GUARDED_BY(stateLock()) = false;
std::vector<PathInfo> gPathList TQ_GUARDED_BY(stateLock());

void setDefaultPath(const char* directory) TQ_REQUIRES(stateLock()) {
  if (directory != nullptr && *directory != '\0') {
    gPath = directory;
  } else if (const char* cp = getenv("CLASSPATH"); cp != nullptr) {
    gPath = cp;
  } else {
    gPath = "./";
  }
  gPathSet = true;
}

const std::string& classPath() TQ_REQUIRES(stateLock()) {
  if (gClassPath.empty()) {
    for (const char* d : {"x.java.classes.", "x.java.download."}) {
      std::string s = d;
      for (char& c : s) c = c == '.' ? '/' : c;
      for (char& c : s) c = c == 'x' ? '.' : c;
      if (!gClassPath.empty()) gClassPath += ':';
      gClassPath += s;
    }
  }
  return gClassPath;
}

bool inPathList(const std::string& path) TQ_REQUIRES(stateLock()) {
  for (const PathInfo& p : gPathList)
    if (p.path == path) return true;
  return false;
}

void addArchive(const std::string& path) TQ_REQUIRES(stateLock()) {
  if (inPathList(path)) return;
  zip_t* z = zip_open(path.c_str());
  if (z == nullptr) return;
  zip_t* copy = zip_dup_zip_t(z);
  zip_close(z);
  if (copy == nullptr) return;
  gPathList.push_back(PathInfo{path, true, copy});
}

bool endsWithJar(const std::string& s) { return s.size() >= 4 && s.compare(s.size() - 4, 4, ".jar") == 0; }

void addElement(std::string element) TQ_REQUIRES(stateLock()) {
  if (element.size() >= 5 && endsWithJar(element)) {
    if (FILE* f = fopen(element.c_str(), "rb")) {
      fclose(f);
      addArchive(element);
      return;
    }
  }
  if (element.back() != '/') element += '/';
  zip_dir_t* dir = zip_dir_open(element.c_str());
  if (dir == nullptr) return;
  if (!inPathList(element)) gPathList.push_back(PathInfo{element, false, nullptr});
  std::vector<std::string> jars;
  while (const char* n = zip_dir_read(dir, 3)) {
    std::string name = n;
    if (endsWithJar(name)) jars.push_back(element + "/" + name);
  }
  zip_dir_close(dir);
  for (const std::string& j : jars) addArchive(j);
}

void buildPathList() TQ_REQUIRES(stateLock()) {
  if (!gPathSet) setDefaultPath(nullptr);
  const std::string all = gPath + ":" + classPath() + ":" + "./";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) addElement(all.substr(start, end - start));
    start = end + 1;
  }
  gCheckedPath = true;
}

void freePathList() TQ_REQUIRES(stateLock()) {
  for (PathInfo& p : gPathList) zip_free_zip_t(p.zip);
  gPathList.clear();
}

enum class FileResult { kMissing, kLoaded, kFailed };

FileResult parseBytes(const std::vector<unsigned char>& bytes, Hashtable*& table) {
  table = resbundle_detail::parseProperties(bytes.data(), bytes.size());
  return table != nullptr ? FileResult::kLoaded : FileResult::kFailed;
}

// Finds and parses the file of one resource name along the path list.
FileResult searchPathForData(const std::string& resource, Hashtable*& table) TQ_REQUIRES(stateLock()) {
  std::string rel = resource;
  for (char& c : rel) c = c == '.' ? '/' : c;
  rel += ".properties";
  for (const PathInfo& p : gPathList) {
    if (!p.archive) {
      const std::string file = p.path + rel;
      FILE* f = fopen(file.c_str(), "rb");
      if (f == nullptr) continue;
      std::vector<unsigned char> bytes;
      unsigned char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
      const bool err = ferror(f) != 0;
      fclose(f);
      if (err) return FileResult::kFailed;
      return parseBytes(bytes, table);
    }
    struct stat st;
    if (!zip_stat(p.zip, rel.c_str(), &st)) continue;
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
    if (!zip_get(p.zip, rel.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
      return FileResult::kFailed;
    return parseBytes(bytes, table);
  }
  return FileResult::kMissing;
}

HashNode* findNode(const std::string& name) TQ_REQUIRES(stateLock()) {
  for (HashNode* n = HashTableRef::fgRoot; n != nullptr; n = n->next)
    if (n->name == name) return n;
  return nullptr;
}

HashNode* pushNode(const std::string& name, int32_t state, Hashtable* table, HashNode* parent)
    TQ_REQUIRES(stateLock()) {
  HashNode* n = new HashNode;
  n->name = name;
  n->state = state;
  n->table = table;
  n->parent = parent;
  n->next = HashTableRef::fgRoot;
  HashTableRef::fgRoot = n;
  return n;
}

// Looks the resource up with locale fallback and fills the cache for every
// candidate name; returns the node of the full name.
HashNode* searchForData(const std::string& name, const std::string& fullName) TQ_REQUIRES(stateLock()) {
  std::vector<std::string> candidates{fullName};
  while (candidates.size() < kMaxCandidates) {
    const std::string& cur = candidates.back();
    const size_t cut = cur.rfind('_');
    if (cut == std::string::npos || cut < name.size()) break;
    candidates.push_back(cur.substr(0, cut));
  }
  const size_t k = candidates.size();
  std::vector<HashNode*> nodes(k, nullptr);  // found nodes (alias or loaded)
  std::vector<bool> absent(k, false);
  for (size_t i = 0; i < k; ++i) {
    if (HashNode* n = findNode(candidates[i])) {
      if (n->state == kAbsent)
        absent[i] = true;
      else
        nodes[i] = n;
      continue;
    }
    Hashtable* table = nullptr;
    if (searchPathForData(candidates[i], table) == FileResult::kLoaded) {
      try {
        nodes[i] = pushNode(candidates[i], kLoaded, table, nullptr);
      } catch (...) {
        delete table;
        throw;
      }
    }
  }
  auto nearest = [&](size_t i) -> HashNode* {
    for (size_t j = i + 1; j < k; ++j)
      if (nodes[j] != nullptr) return nodes[j];
    return nullptr;
  };
  for (size_t i = k; i-- > 0;) {
    if (nodes[i] != nullptr || absent[i]) continue;
    if (HashNode* parent = nearest(i))
      nodes[i] = pushNode(candidates[i], kAlias, nullptr, parent);
    else
      pushNode(candidates[i], kAbsent, nullptr, nullptr);
  }
  for (size_t i = 0; i < k; ++i)
    if (nodes[i] != nullptr && nodes[i]->state == kLoaded && nodes[i]->parent == nullptr)
      nodes[i]->parent = nearest(i);
  return findNode(fullName);
}

void dropAbsentNodes() {
  HashNode** link = &HashTableRef::fgRoot;
  while (*link != nullptr) {
    HashNode* n = *link;
    if (n->state == kAbsent) {
      *link = n->next;
      delete n;
    } else {
      link = &n->next;
    }
  }
}

void freeCache() TQ_REQUIRES(stateLock()) {
  while (HashNode* n = HashTableRef::fgRoot) {
    HashTableRef::fgRoot = n->next;
    delete n;
  }
}

// The locale's name in ISO 8859-1; false when it cannot be converted.
bool localeName(const Locale* locale, std::string& out) {
  out.clear();
  if (locale == nullptr) return true;
  UnicodeString name;
  locale->getName(name);
  char* c = name.toCString(kLatin1);
  if (c == nullptr) return false;
  out = c;
  delete[] c;
  return true;
}

}  // namespace

HashTableRef::HashTableRef(const char* name, const char* fullName) : status(NLS_RES_SUCCESS), node(nullptr) {
  if (fullName == nullptr || *fullName == '\0') {
    status = NLS_RES_BAD_ARGUMENT;
    return;
  }
  HashNode* n = findNode(fullName);
  if (n == nullptr) n = searchForData(name, fullName);
  if (n == nullptr) {
    status = NLS_RES_NOT_FOUND;
    return;
  }
  switch (n->state) {
    case kAlias:
      // A more general locale's file stands in.
      node = n->parent;
      status = NLS_RES_FALLBACK;
      break;
    case kLoaded:
      node = n;
      status = NLS_RES_SUCCESS;
      break;
    case kAbsent: status = NLS_RES_NOT_FOUND; return;
    default: status = NLS_RES_CACHE_STATE; return;
  }
  if (node != nullptr) ++node->refCount;
}

HashTableRef::~HashTableRef() {
  TQLockGuard g(stateLock());
  if (node != nullptr && node->refCount > 0) --node->refCount;
}

// ---------------------------------------------------------------------------
// PropertyResourceBundle

PropertyResourceBundle::PropertyResourceBundle() : fStatus(NLS_RES_BAD_ARGUMENT), fRef(nullptr) {}

PropertyResourceBundle::PropertyResourceBundle(const char* name) : fStatus(NLS_RES_BAD_ARGUMENT), fRef(nullptr) {
  Initialize(name, &Locale::getDefault(), 1);
}

PropertyResourceBundle::PropertyResourceBundle(const char* name, const Locale* locale)
    : fStatus(NLS_RES_BAD_ARGUMENT), fRef(nullptr) {
  Initialize(name, locale, 1);
}

PropertyResourceBundle::PropertyResourceBundle(const char* name, char useDefault)
    : fStatus(NLS_RES_BAD_ARGUMENT), fRef(nullptr) {
  Initialize(name, nullptr, useDefault);
}

PropertyResourceBundle::PropertyResourceBundle(const char* name, const char* acceptLanguage)
    : fStatus(NLS_RES_BAD_ARGUMENT), fRef(nullptr) {
  if (name == nullptr) return;
  char tags[16][18];
  const int32_t n = acceptLanguage != nullptr ? NLS_AcceptLangList(acceptLanguage, tags) : 0;
  for (int32_t i = 0; i < n; ++i) {
    Locale* locale = nullptr;
    if (NLS_NewNamedLocaleFromLocaleSpec(&locale, tags[i]) != 1 || locale == nullptr) continue;
    Initialize(name, locale, 0);
    NLS_DeleteLocale(locale);
    if (fStatus == NLS_RES_SUCCESS || fStatus == NLS_RES_FALLBACK) return;
  }
  Initialize(name, &Locale::getDefault(), 1);
}

PropertyResourceBundle::~PropertyResourceBundle() { delete fRef; }

int32_t PropertyResourceBundle::Initialize(const char* name, const Locale* locale, char useDefault) {
  delete fRef;
  fRef = nullptr;
  if (name == nullptr) return fStatus = NLS_RES_BAD_ARGUMENT;
  fStatus = TQGuardAlloc(NLS_RES_NO_MEMORY, [&]() -> int32_t {
    std::string locName, defName;
    if (!localeName(locale, locName) || !localeName(&Locale::getDefault(), defName)) return NLS_RES_NOT_FOUND;
    std::string full = name;
    if (!locName.empty()) full += "_" + locName;
    TQLockGuard g(stateLock());
    if (!gCheckedPath) buildPathList();
    fRef = new HashTableRef(name, full.c_str());
    if (fRef->status == NLS_RES_NOT_FOUND && useDefault == 1) {
      delete fRef;
      fRef = nullptr;
      const std::string def = std::string(name) + "_" + defName;
      fRef = new HashTableRef(name, def.c_str());
    }
    return fRef->status;
  });
  return fStatus;
}

const UnicodeString* PropertyResourceBundle::getString(const char* key) {
  if (key == nullptr) {
    fStatus = NLS_RES_BAD_ARGUMENT;
    return nullptr;
  }
  try {
    const UnicodeStringKey k{UnicodeString(key)};
    TQLockGuard g(stateLock());
    HashNode* n = fRef != nullptr ? fRef->node : nullptr;
    while (n != nullptr && n->state == kAlias) n = n->parent;
    for (; n != nullptr && n->state != kAbsent; n = n->parent) {
      if (n->table == nullptr) continue;
      if (void* v = n->table->get(k)) {
        fStatus = NLS_RES_SUCCESS;
        return static_cast<const UnicodeString*>(v);
      }
    }
    fStatus = NLS_RES_KEY_NOT_FOUND;
  } catch (const std::bad_alloc&) {
    fStatus = NLS_RES_NO_MEMORY;
  }
  return nullptr;
}

char* PropertyResourceBundle::getString(const char* key, const char* charset) {
  const UnicodeString* value = getString(key);
  if (value == nullptr) return nullptr;
  if (charset != nullptr && *charset != '\0') return value->toCString(charset);
  const int32_t status = fStatus;
  std::string target = kLatin1;
  if (const UnicodeString* enc = getString(kTargetEncodingKey)) {
    if (char* c = enc->toCString(kLatin1)) {
      target = c;
      delete[] c;
    }
  }
  fStatus = status;
  return value->toCString(target.c_str());
}

char PropertyResourceBundle::exists(const char* name) { return exists(name, &Locale::getDefault()); }

char PropertyResourceBundle::exists(const char* name, const Locale* locale) {
  PropertyResourceBundle b(name, locale);
  return b.status() == NLS_RES_SUCCESS ? 1 : 0;
}

int32_t PropertyResourceBundle::setDataDirectory(const char* directory) {
  TQLockGuard g(stateLock());
  setDefaultPath(directory);
  gCheckedPath = false;
  dropAbsentNodes();
  return NLS_RES_SUCCESS;
}

const char* PropertyResourceBundle::getDataDirectory() {
  TQLockGuard g(stateLock());
  if (!gPathSet) setDefaultPath(nullptr);
  return gPath.c_str();
}

int32_t PropertyResourceBundle::addSearchPath(const char* path) {
  return TQGuardAlloc(NLS_RES_NO_MEMORY, [&] {
    TQLockGuard g(stateLock());
    if (!gPathSet) setDefaultPath(nullptr);
    gPath += ":";
    gPath += (path != nullptr && *path != '\0') ? path : ".";
    gCheckedPath = false;
    dropAbsentNodes();
    return NLS_RES_SUCCESS;
  });
}

int32_t PropertyResourceBundle::Terminate() {
  TQLockGuard g(stateLock());
  freePathList();
  gPath.clear();
  gPathSet = false;
  gClassPath.clear();
  gCheckedPath = false;
  freeCache();
  return NLS_RES_SUCCESS;
}

// ---------------------------------------------------------------------------
// C interface

int32_t NLS_ResInitialize(const TMutexImplementation* mutex, const char* directory) {
  if (mutex != nullptr) NLSMutex::SetImplementation(mutex);
  TQLockGuard g(stateLock());
  setDefaultPath(directory);
  gCheckedPath = false;
  return NLS_RES_SUCCESS;
}

int32_t NLS_ResTerminate(void) { return PropertyResourceBundle::Terminate(); }

int32_t NLS_ResAddSearchPath(const char* path) {
  if (path == nullptr) return NLS_RES_BAD_ARGUMENT;
  return PropertyResourceBundle::addSearchPath(path);
}

const char* NLS_ResGetSearchPath(void) { return PropertyResourceBundle::getDataDirectory(); }

namespace {
int32_t keepBundle(PropertyResourceBundle* b, PropertyResourceBundle** out) {
  const int32_t s = b->status();
  if (s != NLS_RES_SUCCESS && s != NLS_RES_FALLBACK) {
    delete b;
    return s;
  }
  *out = b;
  return s;
}
}  // namespace

int32_t NLS_NewPropertyResourceBundle(PropertyResourceBundle** out, const char* name, const Locale* locale) {
  if (out == nullptr || name == nullptr) return NLS_RES_BAD_ARGUMENT;
  *out = nullptr;
  PropertyResourceBundle* b = new (std::nothrow)
      PropertyResourceBundle(name, locale != nullptr ? locale : &Locale::getDefault());
  if (b == nullptr) return NLS_RES_NO_MEMORY;
  return keepBundle(b, out);
}

int32_t NLS_NewPropertyResourceBundleFromAcceptLanguage(PropertyResourceBundle** out, const char* name,
                                                        const char* acceptLanguage) {
  if (out == nullptr || name == nullptr || acceptLanguage == nullptr) return NLS_RES_BAD_ARGUMENT;
  *out = nullptr;
  PropertyResourceBundle* b = new (std::nothrow) PropertyResourceBundle(name, acceptLanguage);
  if (b == nullptr) return NLS_RES_NO_MEMORY;
  return keepBundle(b, out);
}

int32_t NLS_DeletePropertyResourceBundle(PropertyResourceBundle* bundle) {
  if (bundle == nullptr) return NLS_RES_BAD_ARGUMENT;
  delete bundle;
  return NLS_RES_SUCCESS;
}

char NLS_PropertyResourceBundleExists(const char* name, const Locale* locale) {
  if (name == nullptr) return 0;
  return PropertyResourceBundle::exists(name, locale != nullptr ? locale : &Locale::getDefault());
}

int32_t NLS_PropertyResourceBundleGetString(PropertyResourceBundle* bundle, const char* key, UnicodeString* out) {
  if (bundle == nullptr || key == nullptr || out == nullptr) return NLS_RES_BAD_ARGUMENT;
  if (const UnicodeString* v = bundle->getString(key)) *out = *v;
  return bundle->status();
}

int32_t NLS_PropertyResourceBundleGetStringUniChar(PropertyResourceBundle* bundle, const char* key,
                                                   unsigned short* buffer, uint32_t size, uint32_t* length) {
  if (bundle == nullptr || key == nullptr || buffer == nullptr || length == nullptr || size == 0)
    return NLS_RES_BAD_ARGUMENT;
  const UnicodeString* v = bundle->getString(key);
  if (v == nullptr) return bundle->status();
  memset(buffer, 0, size * sizeof(unsigned short));
  const uint32_t len = static_cast<uint32_t>(v->length());
  if (len + 1 <= size) {
    memcpy(buffer, v->getUnits(), len * sizeof(unsigned short));
    *length = len;
    return NLS_RES_SUCCESS;
  }
  memcpy(buffer, v->getUnits(), (size - 1) * sizeof(unsigned short));
  *length = size - 1;
  return NLS_RES_TRUNCATED;
}

int32_t NLS_PropertyResourceBundleGetStringLength(PropertyResourceBundle* bundle, const char* key,
                                                  uint32_t* length) {
  if (bundle == nullptr || key == nullptr || length == nullptr) return NLS_RES_BAD_ARGUMENT;
  if (const UnicodeString* v = bundle->getString(key)) *length = static_cast<uint32_t>(v->length());
  return bundle->status();
}

char* NLS_PropertyResourceBundleGetChar(PropertyResourceBundle* bundle, const char* key, const char* charset) {
  if (bundle == nullptr || key == nullptr) return nullptr;
  return bundle->getString(key, charset);
}

void NLS_PropertyResourceBundleDeleteChar(char* text) { delete[] text; }
void NLS_PropertyResourceBundleDeleteUniChar(char* text) { delete[] text; }

UnicodeString* NLS_PropertyResourceGetUnicodeResource(const char* name, const char* acceptLanguage,
                                                      const char* key) {
  if (name == nullptr || acceptLanguage == nullptr || key == nullptr) return nullptr;
  PropertyResourceBundle* b = nullptr;
  if (NLS_NewPropertyResourceBundleFromAcceptLanguage(&b, name, acceptLanguage) < 0 || b == nullptr)
    return nullptr;
  UnicodeString* result = nullptr;
  if (const UnicodeString* v = b->getString(key)) result = new (std::nothrow) UnicodeString(*v);
  delete b;
  return result;
}

char* NLS_PropertyResourceGetCharResource(const char* name, const char* acceptLanguage, const char* key,
                                          const char* charset) {
  if (name == nullptr || acceptLanguage == nullptr || key == nullptr) return nullptr;
  PropertyResourceBundle* b = nullptr;
  if (NLS_NewPropertyResourceBundleFromAcceptLanguage(&b, name, acceptLanguage) < 0 || b == nullptr)
    return nullptr;
  char* result = b->getString(key, charset);
  delete b;
  return result;
}
