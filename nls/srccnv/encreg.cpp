// The converter registry, the alias tables, the library linker and the
// process-wide lock.
#include "encreg.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "encobj.h"
#include "tqlockguard.h"
#include "tqobject.h"

// ---------------------------------------------------------------------------
// NLSMutex

TMutexImplementation NLSMutex::fgImplementation = {nullptr, nullptr, nullptr};
bool NLSMutex::fgHasImplementation = false;

TQMutex NLSMutex::fgImplLock;

// Copies the struct, so the caller's copy may go afterwards, but the context it points to must
// live on. The context may be null and is handed to both functions as it is. A null `impl`, or one
// lacking either function, turns host locking off.
void NLSMutex::SetImplementation(const TMutexImplementation* impl) {
  TQLockGuard g(fgImplLock);
  if (impl != nullptr && impl->lock != nullptr && impl->unlock != nullptr) {
    fgImplementation = *impl;
    fgHasImplementation = true;
  } else {
    fgImplementation = {nullptr, nullptr, nullptr};
    fgHasImplementation = false;
  }
}

NLSMutex::NLSMutex() : held_{nullptr, nullptr, nullptr}, locked_(false) {
  {
    // The implementation is copied under `fgImplLock`, but the host's lock is taken after this
    // block ends. Waiting for the host while still holding `fgImplLock` would stall other threads
    // that construct an NLSMutex or call SetImplementation.
    TQLockGuard g(fgImplLock);
    // `locked_` stays false here, so the destructor does nothing, even if a host lock is set
    // during this object's lifetime.
    if (!fgHasImplementation) return;
    held_ = fgImplementation;
  }
  held_.lock(held_.context);
  locked_ = true;
}

NLSMutex::~NLSMutex() {
  // Unlocks through the copy in `held_`, not through `fgImplementation`: if SetImplementation has
  // run meanwhile, the lock that was taken is still the one released.
  if (locked_) held_.unlock(held_.context);
}

// ---------------------------------------------------------------------------
// Entries and tables

namespace {

// Copies a name into a registry field; false when it does not fit.
bool CopyName(char* field, const char* text) {
  // Null is stored as empty text, whereas Fits rejects null.
  if (text == nullptr) text = "";
  const size_t n = std::strlen(text);
  if (n > static_cast<size_t>(kNLSNameMax)) return false;
  // `n + 1` brings the terminator along; with the longest name, 63 characters, that fills the
  // 64-byte field exactly.
  std::memcpy(field, text, n + 1);
  return true;
}

bool Fits(const char* text) { return text != nullptr && std::strlen(text) <= static_cast<size_t>(kNLSNameMax); }

bool EqualNoCase(const char* a, const char* b) {
  // Two nulls are equal, and null differs from every text, the empty one included.
  if (a == nullptr || b == nullptr) return a == b;
  for (;; ++a, ++b) {
    // The cast matters for bytes from 0x80: where char is signed they would reach tolower as
    // negative values, for which its behaviour is undefined.
    const int ca = std::tolower(static_cast<unsigned char>(*a));
    const int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

bool IsStar(const char* name) { return name != nullptr && std::strcmp(name, "*") == 0; }

// Library names in encreg.txt become part of a file name: letters, digits
// and '_' only.
bool SafeLibraryName(const char* name) {
  if (name == nullptr || *name == 0) return false;
  // The pseudo-library's name contains '@' and would fail the character test below, so it is
  // admitted by comparison.
  if (std::strcmp(name, kNLSStaticLibrary) == 0) return true;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Keeping out '/' and '.' means a library name cannot point LoadLocked at another directory.
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

}  // namespace

TRegistryEntry::~TRegistryEntry() = default;

bool TRegistryEntry::equals(const char* primary, const char* secondary) const {
  // EqualNoCase treats a null key as equal to another null, so an entry without a secondary key
  // does not match a lookup that gives one.
  if (!EqualNoCase(getPrimaryKey(), primary)) return false;
  return secondary == nullptr || EqualNoCase(getSecondaryKey(), secondary);
}

// Each argument must fit its field, since a longer one is not copied and the result of CopyName is
// not looked at here. ReadFile and RegisterStaticLibrary test the lengths before they get this
// far.
TEncodingEntry::TEncodingEntry(const char* from, const char* to, const char* library, const char* factory,
                               const char* detector) {
  CopyName(fFrom, from);
  CopyName(fTo, to);
  CopyName(fLibrary, library);
  CopyName(fFactory, factory);
  CopyName(fDetector, detector);
}

TAliasEntry::TAliasEntry(const char* alias, const char* canonical) {
  CopyName(fAlias, alias);
  CopyName(fCanonical, canonical);
}

// Keeps its own copy of the name, allocated to size, so a symbol may be longer than the 63
// characters of the other entries' fields. `name` must not be null.
TEntryPoint::TEntryPoint(const char* name, void* function) : fName(nullptr), fFunction(function) {
  const size_t n = std::strlen(name);
  fName = new char[n + 1];
  std::memcpy(fName, name, n + 1);
}

TEntryPoint::~TEntryPoint() { delete[] fName; }

TRegistry::TRegistry(int buckets)
    : fCount(0), fBucketCount(buckets > 0 ? buckets : kDefaultBuckets), fBuckets(nullptr) {
  // The trailing `()` sets each bucket to null, which lookup, enumeration and the destructor take
  // as an empty chain.
  fBuckets = new NLS_RegistryEntryNode*[static_cast<size_t>(fBucketCount)]();
}

TRegistry::~TRegistry() {
  for (int i = 0; i < fBucketCount; ++i) {
    NLS_RegistryEntryNode* n = fBuckets[i];
    while (n != nullptr) {
      // The link is read before the node is deleted.
      NLS_RegistryEntryNode* next = n->next;
      delete n->entry;
      delete n;
      n = next;
    }
  }
  delete[] fBuckets;
}

// A plain sum, so the order of the characters does not count: "ab" and "BA" both give 65 + 66 =
// 131. Counting a-z as upper case puts spellings that differ just in the case of those letters
// into one bucket, where `equals` can match them.
std::int32_t TRegistry::hash(const char* text) {
  if (text == nullptr) return 0;
  std::int32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    int c = *p;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    // Maps 0x80..0xFF to -128..-1, whatever the signedness of char on the platform, so the sum can
    // be negative.
    if (c >= 0x80) c -= 256;
    h += c;
  }
  return h;
}

int TRegistry::bucketOf(const char* primary, const char* secondary) const {
  // Widened to 64 bits so that three times the second hash and the addition cannot overflow. With
  // 91 buckets, "ab" and no secondary key give 131 % 91 = 40.
  const std::int64_t h = static_cast<std::int64_t>(hash(primary)) + 3 * static_cast<std::int64_t>(hash(secondary));
  std::int64_t b = h % fBucketCount;
  // The remainder in C++ takes the sign of the dividend: a hash of -128 gives -128 % 91 = -37, and
  // adding 91 gives bucket 54.
  if (b < 0) b += fBucketCount;
  return static_cast<int>(b);
}

void TRegistry::addEntry(TRegistryEntry* entry) {
  // The entry is the table's from here on, even when its node cannot be made.
  std::unique_ptr<TRegistryEntry> owned(entry);
  const int b = bucketOf(entry->getPrimaryKey(), entry->getSecondaryKey());
  // The old head becomes the new node's successor, and the bucket changes only once the node
  // exists, so a failed allocation leaves the chain as it was. Duplicates are not looked for: a
  // later entry with the same keys hides the earlier one from lookup, yet both are counted and
  // enumerated.
  fBuckets[b] = new NLS_RegistryEntryNode{fBuckets[b], entry};
  owned.release();
  ++fCount;
}

// Searches one bucket, newest entry first. Pass a null secondary key only for tables whose entries
// have none, such as the aliases and entry points: for others the bucket computed without it need
// not be the one the entry is in.
TRegistryEntry* TRegistry::lookup(const char* primary, const char* secondary) const {
  for (NLS_RegistryEntryNode* n = fBuckets[bucketOf(primary, secondary)]; n; n = n->next)
    if (n->entry->equals(primary, secondary)) return n->entry;
  return nullptr;
}

// Bucket -1 makes the first call of `next` step to bucket 0. The enumeration takes no lock, so the
// caller has to hold the one that guards the table for as long as it iterates.
TRegistryEnumeration::TRegistryEnumeration(const TRegistry* registry)
    : fRegistry(registry), fBucket(-1), fNode(nullptr) {}

TRegistryEntry* TRegistryEnumeration::next() {
  if (fRegistry == nullptr) return nullptr;
  // Moves along the current chain; at its end `fNode` is null and the loop below goes on to the
  // next bucket that is not empty.
  if (fNode != nullptr) fNode = fNode->next;
  while (fNode == nullptr) {
    if (++fBucket >= fRegistry->bucketCount()) return nullptr;
    fNode = fRegistry->bucket(fBucket);
  }
  return fNode->entry;
}

// ---------------------------------------------------------------------------
// TDLLLinker

namespace {

NLS_Library* NewLibraryRecord(const char* name) {
  // make_unique zeroes the record, so `handle`, `next` and `staticList` start as null. It also
  // frees the record if making the table throws.
  auto lib = std::make_unique<NLS_Library>();
  CopyName(lib->name, name);
  // The load that creates the record counts as its first use.
  lib->useCount = 1;
  lib->entryPoints = new TRegistry(7);
  return lib.release();
}

// The cached entry points go together with the library they point into. The pseudo-library has a
// null handle and nothing to close.
void FreeLibraryRecord(NLS_Library* lib) {
  if (lib->handle != nullptr) dlclose(lib->handle);
  delete lib->entryPoints;
  delete lib;
}

}  // namespace

TDLLLinker::TDLLLinker(const NLS_StaticConverterEntry* staticList, std::int32_t /*staticLength*/,
                       const char* const* libraryPath)
    : fStatus(NLS_NOT_INITIALIZED), fLibraryPath(libraryPath), fOwnPath(nullptr), fLibraries(nullptr) {
  // No other thread sees the linker before its constructor returns: the
  // lambda needs no hold.
  fStatus = TQGuardAlloc(NLS_MEMORY_ALLOCATION_FAILED, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
    // The pseudo-library must head the list: LoadLocked links new libraries behind it, and
    // RegisterStaticConverters writes to the head's table. The registry therefore checks GetStatus
    // before it uses the linker.
    fLibraries = NewLibraryRecord(kNLSStaticLibrary);
    fLibraries->staticList = staticList;
    return NLS_SUCCESS;
  });
}

// Closes the libraries whatever their use counts, so factories obtained from them must not be
// called afterwards.
TDLLLinker::~TDLLLinker() {
  TQLockGuard g(fLock);
  while (fLibraries != nullptr) {
    NLS_Library* next = fLibraries->next;
    FreeLibraryRecord(fLibraries);
    fLibraries = next;
  }
  delete[] fOwnPath;
}

void TDLLLinker::SetDefaultLibraryPath(const char* path) {
  TQLockGuard g(fLock);
  delete[] fOwnPath;
  // Cleared before the new allocation: should that throw, neither a later call nor the destructor
  // meets the freed pointer.
  fOwnPath = nullptr;
  if (path == nullptr) return;
  const size_t n = std::strlen(path);
  fOwnPath = new char[n + 1];
  std::memcpy(fOwnPath, path, n + 1);
}

// A path set by SetDefaultLibraryPath takes precedence over the registry's data directory. The
// result still belongs to its owner and is valid only until that path is replaced.
const char* TDLLLinker::GetDefaultLibraryPath() const {
  TQLockGuard g(fLock);
  if (fOwnPath != nullptr) return fOwnPath;
  return fLibraryPath != nullptr ? *fLibraryPath : nullptr;
}

int TDLLLinker::LibraryCount() const {
  TQLockGuard g(fLock);
  int n = 0;
  // Starts behind the head, which is the pseudo-library.
  for (NLS_Library* l = fLibraries ? fLibraries->next : nullptr; l; l = l->next) ++n;
  return n;
}

// Loading a library that is already listed just raises its use count, so a name occurs at most
// once in the list. `fLock` must be held.
std::int32_t TDLLLinker::LoadLocked(const char* library) {
  if (!Fits(library) || !SafeLibraryName(library)) return NLS_LIBRARY_NOT_LOADED;
  for (NLS_Library* l = fLibraries; l; l = l->next) {
    if (std::strcmp(l->name, library) == 0) {
      ++l->useCount;
      return NLS_SUCCESS;
    }
  }
  const char* dir = fOwnPath != nullptr ? fOwnPath : (fLibraryPath ? *fLibraryPath : nullptr);
  // The directory is used exactly as given, with no separator added, so it has to end in one:
  // "data/" and "abc" give "data/libabc31.so", while "data" would give "datalibabc31.so".
  std::string file = dir != nullptr ? dir : "";
  file += "lib";
  file += library;
  file += "31.so";
  // Owning the handle this way closes the library again if the record below cannot be allocated.
  std::unique_ptr<void, int (*)(void*)> handle(dlopen(file.c_str(), RTLD_LAZY), dlclose);
  if (!handle) {
    // Called for its side effect: it clears the pending error text.
    dlerror();
    return NLS_LIBRARY_NOT_LOADED;
  }
  // The lambda runs under this hold, which the analysis does not carry into it.
  return TQGuardAlloc(NLS_MEMORY_ALLOCATION_FAILED, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
    NLS_Library* lib = NewLibraryRecord(library);
    // Released only now that the record exists to take the handle over.
    lib->handle = handle.release();
    // The new record goes directly behind the head, and NLS_FindSymbolInLibrary counts on finding
    // it there as `fLibraries->next`.
    lib->next = fLibraries->next;
    fLibraries->next = lib;
    return NLS_SUCCESS;
  });
}

std::int32_t TDLLLinker::NLS_LoadLibrary(const char* library) {
  TQLockGuard g(fLock);
  const std::int32_t s = LoadLocked(library);
  fStatus = s;
  return s;
}

std::int32_t TDLLLinker::UnloadLocked(const char* library) {
  if (library == nullptr) return NLS_LIBRARY_NOT_LOADED;
  // `p` points at the link that leads to the record, so unlinking needs no separate previous
  // pointer.
  for (NLS_Library** p = &fLibraries; *p; p = &(*p)->next) {
    NLS_Library* l = *p;
    if (std::strcmp(l->name, library) != 0) continue;
    // Loads and unloads pair up: after two loads the first unload lowers the count from 2 to 1 and
    // the second closes the library. Opening through NLS_FindSymbolInLibrary counts as one load,
    // and later searches there add none.
    if (--l->useCount <= 0) {
      *p = l->next;
      FreeLibraryRecord(l);
    }
    return NLS_SUCCESS;
  }
  return NLS_LIBRARY_NOT_LOADED;
}

std::int32_t TDLLLinker::NLS_UnloadLibrary(const char* library) {
  TQLockGuard g(fLock);
  return UnloadLocked(library);
}

// Looks first in the library's cache, then in the static list or the shared object, and caches
// what it finds. `fLock` is held throughout, so the record cannot be unloaded in the middle of a
// search; the returned address, however, is good only while the library stays loaded.
void* TDLLLinker::NLS_FindSymbolInLibrary(const char* library, const char* symbol) {
  TQLockGuard g(fLock);
  if (library == nullptr || symbol == nullptr) {
    fStatus = NLS_PARAM_ERROR;
    return nullptr;
  }
  NLS_Library* lib = nullptr;
  for (NLS_Library* l = fLibraries; l; l = l->next)
    if (std::strcmp(l->name, library) == 0) lib = l;
  if (lib == nullptr) {
    // LoadLocked and not NLS_LoadLibrary, because `fLock` is already held here.
    const std::int32_t s = LoadLocked(library);
    if (s != NLS_SUCCESS) {
      fStatus = s;
      return nullptr;
    }
    lib = fLibraries->next;
  }
  // Factories added by RegisterStaticConverters are found here, as they exist only in the
  // pseudo-library's cache and not in its `staticList`.
  if (auto* ep = static_cast<TEntryPoint*>(lib->entryPoints->lookup(symbol, nullptr))) {
    fStatus = NLS_SUCCESS;
    return ep->getFunction();
  }
  void* fn = nullptr;
  // A null handle identifies the pseudo-library, whose factories come from a list ended by a null
  // `factoryName`.
  if (lib->handle == nullptr) {
    for (const NLS_StaticConverterEntry* e = lib->staticList; e && e->factoryName; ++e) {
      if (std::strcmp(e->factoryName, symbol) == 0) {
        fn = reinterpret_cast<void*>(e->factory);
        break;
      }
    }
  } else {
    fn = dlsym(lib->handle, symbol);
    if (fn == nullptr) dlerror();
  }
  if (fn == nullptr) {
    fStatus = NLS_SYMBOL_NOT_FOUND;
    return nullptr;
  }
  try {
    lib->entryPoints->addEntry(new TEntryPoint(symbol, fn));
  } catch (const std::bad_alloc&) {
    // Found all the same; only the cache missed it.
  }
  fStatus = NLS_SUCCESS;
  return fn;
}

// The names are copied into the entry points, so the linker does not keep `list`. A factory
// registered later under the same name is found first. A failed allocation is not caught here;
// RegisterStaticLibrary makes the call inside TQGuardAlloc.
void TDLLLinker::RegisterStaticConverters(const NLS_StaticConverterEntry* list) {
  TQLockGuard g(fLock);
  for (const NLS_StaticConverterEntry* e = list; e && e->factoryName; ++e)
    fLibraries->entryPoints->addEntry(new TEntryPoint(e->factoryName, reinterpret_cast<void*>(e->factory)));
}

// ---------------------------------------------------------------------------
// TEncodingRegistry

TEncodingRegistry::TEncodingRegistry(const char* dataDirectory)
    : fEncodings(nullptr),
      fAliases(nullptr),
      fJavaToCanonical(nullptr),
      fCanonicalToJava(nullptr),
      fLinker(nullptr),
      fDataDirectory(nullptr),
      fSelfAliases(0),
      fStatus(NLS_NOT_INITIALIZED) {
  // The host lock comes before `fLock`, the order also kept by Initialize, NormalizeEncodingName
  // and RegisterStaticLibrary. Taking them the other way round in one place could deadlock two
  // threads.
  NLSMutex host;
  TQLockGuard g(fLock);
  // Whatever was made before a failure is freed by the destructor.  The
  // lambda runs under this hold, which the analysis does not carry into it.
  fStatus = TQGuardAlloc(NLS_MEMORY_ALLOCATION_FAILED, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
    const size_t n = dataDirectory ? std::strlen(dataDirectory) : 0;
    fDataDirectory = new char[n + 1];
    if (n) std::memcpy(fDataDirectory, dataDirectory, n);
    fDataDirectory[n] = 0;
    fEncodings = new TRegistry();
    fAliases = new TRegistry();
    fJavaToCanonical = new TRegistry();
    fCanonicalToJava = new TRegistry();
    // The linker gets the address of the pointer, not the text, so it follows when Initialize puts
    // another directory in place.
    fLinker = new TDLLLinker(fStaticEntryList, fStaticEntryListLength, &fDataDirectory);
    if (fLinker->GetStatus() != NLS_SUCCESS) return NLS_MEMORY_ALLOCATION_FAILED;
    for (std::int32_t i = 0; i < fStaticEntryListLength; ++i) {
      const NLS_StaticConverterEntry& e = fStaticEntryList[i];
      // "#" stands for no detector; CreateEncodingDetector passes over such entries.
      AddEncodingLocked(e.fromName, e.toName, kNLSStaticLibrary, e.factoryName, "#");
      // With each name its own alias, NormalizeEncodingName finds it under the shared lock and
      // does not use up one of the `kMaxSelfAliases`.
      AddAliasLocked(e.fromName, e.fromName);
      AddAliasLocked(e.toName, e.toName);
    }
    // Added after the self-aliases and so found before them when a name occurs in both.
    for (std::int32_t i = 0; i < fStaticAliasListLength; ++i)
      AddAliasLocked(fStaticAliasList[i][0], fStaticAliasList[i][1]);
    return NLS_SUCCESS;
  });
}

TEncodingRegistry::~TEncodingRegistry() {
  // The linker goes first because it holds the address of `fDataDirectory`.
  delete fLinker;
  delete fEncodings;
  delete fAliases;
  delete fJavaToCanonical;
  delete fCanonicalToJava;
  delete[] fDataDirectory;
}

// Does not look for an existing alias: the newest one for a name wins, and repeats raise
// AliasCount.
void TEncodingRegistry::AddAliasLocked(const char* alias, const char* canonical) {
  fAliases->addEntry(new TAliasEntry(alias, canonical));
}

bool TEncodingRegistry::AddEncodingLocked(const char* from, const char* to, const char* library,
                                          const char* factory, const char* detector) {
  fEncodings->addEntry(new TEncodingEntry(from, to, library, factory, detector));
  return true;
}

// Kinds of registry file: fields per record.
namespace {
constexpr int kEncodingFile = 5;
constexpr int kAliasFile = 2;
constexpr int kJavaFile = 3;  // two fields, into the two Java tables

// Reads one white-space-separated field; false at end of file.  A field
// longer than the registry's fields is read whole and marked too long.
bool ReadField(std::FILE* f, std::string* out, bool* tooLong) {
  out->clear();
  *tooLong = false;
  // An int, not a char, so that EOF stays distinct from every byte value.
  int c;
  do {
    c = std::fgetc(f);
  } while (c != EOF && std::isspace(c));
  if (c == EOF) return false;
  while (c != EOF && !std::isspace(c)) {
    // A field of 63 characters is kept whole; the 64th sets `tooLong`, and the rest is read and
    // dropped so that the next field starts in the right place.
    if (out->size() < static_cast<size_t>(kNLSNameMax))
      out->push_back(static_cast<char>(c));
    else
      *tooLong = true;
    c = std::fgetc(f);
  }
  return true;
}
}  // namespace

// Returns 0 for a file that cannot be opened, which Initialize tests before it looks at the
// status. Fields are separated by white space of any kind, so a record is a number of fields, not
// a line, and may run over several lines.
std::int32_t TEncodingRegistry::ReadFile(const char* path, int kind) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;  // not there
  const int fields = kind == kEncodingFile ? 5 : 2;
  std::int32_t status = NLS_SUCCESS;
  for (;;) {
    int c;
    do {
      c = std::fgetc(f);
    } while (c != EOF && std::isspace(c));
    if (c == EOF) break;
    // A '/' starts a comment only where a record would begin; inside a record it is ordinary text.
    if (c == '/') {
      while (c != EOF && c != '\n') c = std::fgetc(f);
      continue;
    }
    // Puts back the first character of the record, which ReadField has to see.
    std::ungetc(c, f);
    std::string field[5];
    bool skip = false;
    bool complete = true;
    for (int i = 0; i < fields; ++i) {
      bool tooLong = false;
      if (!ReadField(f, &field[i], &tooLong)) {
        complete = false;
        break;
      }
      skip = skip || tooLong;
    }
    // A record cut short by the end of the file is dropped.
    if (!complete) break;
    // Tested only after the whole record has been read, so one overlong field costs that record
    // and not the alignment of those after it.
    if (skip) continue;
    status = TQGuardAlloc(NLS_MEMORY_ALLOCATION_FAILED, [&] {
      // Held for one record at a time, so lookups in other threads can run while the file is being
      // read.
      TQLockGuard g(fLock);
      if (kind == kEncodingFile) {
        if (!SafeLibraryName(field[2].c_str())) return NLS_SUCCESS;  // skipped
        AddEncodingLocked(field[0].c_str(), field[1].c_str(), field[2].c_str(), field[3].c_str(),
                          field[4].c_str());
        AddAliasLocked(field[0].c_str(), field[0].c_str());
      } else if (kind == kAliasFile) {
        AddAliasLocked(field[0].c_str(), field[1].c_str());
      } else {
        fJavaToCanonical->addEntry(new TAliasEntry(field[0].c_str(), field[1].c_str()));
        // The same pair with its sides swapped: in this table the entry's canonical field holds
        // the Java name, which is why FindJavaEntityName returns getCanonicalName.
        fCanonicalToJava->addEntry(new TAliasEntry(field[1].c_str(), field[0].c_str()));
      }
      return NLS_SUCCESS;
    });
    if (status != NLS_SUCCESS) break;
  }
  std::fclose(f);
  return status;
}

// Adds to the tables and removes nothing, so a second call puts its entries in front of those from
// the first. A failure is kept in `fStatus`, and the calls after it return at once.
std::int32_t TEncodingRegistry::Initialize(const char* dataDirectory) {
  NLSMutex host;
  // After a failed constructor some of the tables may be null.
  if (fStatus.load() != NLS_SUCCESS) return fStatus.load();
  std::string dir;
  {
    TQLockGuard g(fLock);
    const size_t n = dataDirectory ? std::strlen(dataDirectory) : 0;
    char* copy = new (std::nothrow) char[n + 1];
    if (copy == nullptr) {
      fStatus = NLS_MEMORY_ALLOCATION_FAILED;
      return fStatus;
    }
    if (n) std::memcpy(copy, dataDirectory, n);
    copy[n] = 0;
    // The old directory is freed only once its replacement is complete.
    delete[] fDataDirectory;
    fDataDirectory = copy;
    // A private copy, so the files can be read below without holding `fLock`.
    dir = fDataDirectory;
  }
  const char* files[3] = {"encreg.txt", "aliasreg.txt", "javareg.txt"};
  const int kinds[3] = {kEncodingFile, kAliasFile, kJavaFile};
  for (int i = 0; i < 3; ++i) {
    // Like the linker, this adds no separator: the directory has to end in one.
    const std::int32_t s = ReadFile((dir + files[i]).c_str(), kinds[i]);
    if (s == 0) break;  // a missing file ends the sequence
    if (s != NLS_SUCCESS) {
      fStatus = s;
      return s;
    }
  }
  return NLS_SUCCESS;
}

// Tries the shared lock first, as known names need no change to the table. The returned text lies
// inside a table entry, and since entries are not removed it stays valid until the registry is
// destroyed.
const char* TEncodingRegistry::NormalizeEncodingName(const char* name) {
  if (name == nullptr || !Fits(name)) return "";
  {
    TQSharedHold g(fLock);
    if (auto* a = static_cast<TAliasEntry*>(fAliases->lookup(name, nullptr))) return a->getCanonicalName();
  }
  NLSMutex host;
  TQLockGuard g(fLock);
  // Another thread may have added it meanwhile.
  if (auto* a = static_cast<TAliasEntry*>(fAliases->lookup(name, nullptr))) return a->getCanonicalName();
  // Self-aliases stay in the table for good, so without a bound a stream of unknown names would
  // make it grow without end. With 1023 added one more is accepted; at 1024 unknown names yield ""
  // while known ones still resolve.
  if (fSelfAliases >= kMaxSelfAliases) return "";
  auto* a = new (std::nothrow) TAliasEntry(name, name);
  if (a == nullptr) return "";
  try {
    fAliases->addEntry(a);
  } catch (const std::bad_alloc&) {
    return "";  // the table deleted the entry
  }
  // Counted only after addEntry has succeeded, so a failed attempt does not use up the bound.
  ++fSelfAliases;
  return a->getCanonicalName();
}

const char* TEncodingRegistry::NormalizeJavaEntity(const char* javaName) {
  if (javaName == nullptr) return nullptr;
  TQSharedHold g(fLock);
  auto* a = static_cast<TAliasEntry*>(fJavaToCanonical->lookup(javaName, nullptr));
  return a ? a->getCanonicalName() : nullptr;
}

const char* TEncodingRegistry::FindJavaEntityName(const char* name) {
  if (name == nullptr) return nullptr;
  TQSharedHold g(fLock);
  auto* a = static_cast<TAliasEntry*>(fCanonicalToJava->lookup(name, nullptr));
  return a ? a->getCanonicalName() : nullptr;
}

// Matches the names as given, ignoring case; aliases are not resolved here, so a caller holding
// one has to normalize it first.
TEncodingEntry* TEncodingRegistry::LookupEncoding(const char* from, const char* to) {
  TQSharedHold g(fLock);
  return static_cast<TEncodingEntry*>(fEncodings->lookup(from, to));
}

TAutoDetector* TEncodingRegistry::CreateEncodingDetector(const char* name) {
  if (name == nullptr) return nullptr;
  std::string library, symbol;
  {
    TQSharedHold g(fLock);
    // Walks the whole table because the bucket depends on both names and only the first is known.
    // "First" therefore means bucket order, not order of registration.
    TRegistryEnumeration it(fEncodings);
    while (TRegistryEntry* r = it.next()) {
      auto* e = static_cast<TEncodingEntry*>(r);
      if (EqualNoCase(e->getFromName(), name) && std::strcmp(e->getDetectorFactory(), "#") != 0 &&
          *e->getDetectorFactory() != 0) {
        // Copied out so that the linker, which may open a library, is called after `fLock` is
        // released.
        library = e->getLibraryName();
        symbol = e->getDetectorFactory();
        break;
      }
    }
  }
  // An empty `symbol` can only mean that nothing matched, since entries with an empty detector
  // name are passed over above.
  if (symbol.empty()) return nullptr;
  void* fn = fLinker->NLS_FindSymbolInLibrary(library.c_str(), symbol.c_str());
  if (fn == nullptr) {
    fStatus = fLinker->GetStatus();
    return nullptr;
  }
  // The symbol comes back as an untyped address; the cast is right only if the library defines it
  // as a function without arguments that returns a TAutoDetector pointer.
  return reinterpret_cast<TAutoDetector* (*)()>(fn)();
}

// Reads the entry without `fLock`: entries do not change once they are in the table and live as
// long as the registry, which must outlast this call.
TEncodingConverter* TEncodingRegistry::CreateEncodingConverter(const TEncodingEntry* entry) {
  if (entry == nullptr) return nullptr;
  void* fn = fLinker->NLS_FindSymbolInLibrary(entry->getLibraryName(), entry->getConverterFactory());
  if (fn == nullptr) {
    fStatus = fLinker->GetStatus();
    return nullptr;
  }
  return reinterpret_cast<NLS_ConverterFactory>(fn)();
}

TEncodingConverter* TEncodingRegistry::CreateEncodingConverter(const char* from, const char* to) {
  TEncodingEntry* e = LookupEncoding(from, to);
  if (e == nullptr) {
    fStatus = NLS_CONVERTER_NOT_FOUND;
    return nullptr;
  }
  return CreateEncodingConverter(e);
}

std::int32_t TEncodingRegistry::ApplyCompare(const char* from, const char* to, const char** fromArray,
                                             const char** toArray, std::int32_t capacity, std::int32_t* count) {
  TQSharedHold g(fLock);
  std::int32_t n = 0;
  const bool arrays = fromArray != nullptr && toArray != nullptr;
  // An exact pair is found through its bucket; a "*" on either side requires a walk over the
  // table. The names handed out point into the entries and belong to the registry.
  if (!IsStar(from) && !IsStar(to)) {
    if (auto* e = static_cast<TEncodingEntry*>(fEncodings->lookup(from, to))) {
      if (arrays && capacity > n + 1) {
        fromArray[n] = e->getFromName();
        toArray[n] = e->getToName();
      }
      ++n;
    }
  } else {
    TRegistryEnumeration it(fEncodings);
    while (TRegistryEntry* r = it.next()) {
      auto* e = static_cast<TEncodingEntry*>(r);
      if (!(IsStar(from) || EqualNoCase(from, e->getFromName()))) continue;
      if (!(IsStar(to) || EqualNoCase(to, e->getToName()))) continue;
      if (arrays && capacity > n + 1) {
        fromArray[n] = e->getFromName();
        toArray[n] = e->getToName();
        ++n;
      }
    }
  }
  if (count) *count = n;
  return n;
}

std::int32_t TEncodingRegistry::ListEncodingConverters(const char* from, const char* to, const char** fromArray,
                                                       const char** toArray, std::int32_t capacity,
                                                       std::int32_t* count) {
  return ApplyCompare(from, to, fromArray, toArray, capacity, count);
}

std::int32_t TEncodingRegistry::EnumerateEncodingConverters(const char* from, const char* to) {
  std::int32_t n = ApplyCompare(from, to, nullptr, nullptr, 0, nullptr);
  if (n == 0 && !IsStar(from) && !IsStar(to)) {
    // ApplyCompare has released its own hold by now. Entries are only ever added, so what changes
    // in between can only be a new pair.
    TQSharedHold g(fLock);
    // With no direct converter, a pair still counts as one if it can go through UCS-2: there must
    // be an entry from `from` to UCS-2 and another from UCS-2 to `to`.
    n = fEncodings->lookup(from, kNLSUCS2) != nullptr && fEncodings->lookup(kNLSUCS2, to) != nullptr ? 1 : 0;
  }
  return n;
}

std::int32_t TEncodingRegistry::EncodingCount() const {
  TQSharedHold g(fLock);
  return fEncodings->count();
}

std::int32_t TEncodingRegistry::AliasCount() const {
  TQSharedHold g(fLock);
  return fAliases->count();
}

std::int32_t TEncodingRegistry::RegisterStaticLibrary(const NLS_StaticConverterEntry* list) {
  if (list == nullptr) return NLS_PARAM_ERROR;
  NLSMutex host;
  // Registration stops at the first allocation failure; the call succeeds.
  return TQGuardAlloc(NLS_SUCCESS, [&] {
    // The factories reach the linker before the entries that name them become visible, so a
    // converter looked up by another thread can already be built. It also runs before `fLock` is
    // taken, so the linker's lock is not nested inside it.
    fLinker->RegisterStaticConverters(list);
    TQLockGuard g(fLock);
    for (const NLS_StaticConverterEntry* e = list; e->factoryName; ++e) {
      // Leaves out an entry whose names would not fit the registry's fields; the rest of the list
      // is still registered.
      if (!Fits(e->fromName) || !Fits(e->toName) || !Fits(e->factoryName)) continue;
      AddEncodingLocked(e->fromName, e->toName, kNLSStaticLibrary, e->factoryName, "#");
      AddAliasLocked(e->fromName, e->fromName);
      AddAliasLocked(e->toName, e->toName);
    }
    return NLS_SUCCESS;
  });
}
