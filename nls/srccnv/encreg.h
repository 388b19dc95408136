// The converter registry, the alias tables and the library linker.
//
// The registry records which converter serves which ordered pair of charset
// names and which factory builds it; the alias table normalizes charset
// names (ignoring case) and maps them to and from Java names; the linker
// finds factories in this library or in a converter-set library
// ("lib" + name + "31.so" in the data directory) opened at run time.
#pragma once

#include <atomic>
#include <cstdint>

#include "encconv.h"
#include "tqplainmutex.h"

class TAutoDetector;

// The lock the host supplies: called with its context.  The conversion and
// resource-bundle libraries share it.
struct TMutexImplementation {
  void* context;
  void (*lock)(void* context);
  void (*unlock)(void* context);
};

// Holds the host's process-wide lock for its lifetime; does nothing when no
// host lock is set.
class TQ_EXPORT NLSMutex {
 public:
  NLSMutex();
  ~NLSMutex();
  NLSMutex(const NLSMutex&) = delete;
  NLSMutex& operator=(const NLSMutex&) = delete;

  static void SetImplementation(const TMutexImplementation* impl);
  static TMutexImplementation fgImplementation TQ_GUARDED_BY(fgImplLock);
  static bool fgHasImplementation TQ_GUARDED_BY(fgImplLock);

 private:
  // Guards the copy of the host's lock implementation itself.
  static TQMutex fgImplLock;
  TMutexImplementation held_;
  bool locked_;
};

// Registry fields hold 63 characters and a terminator.
constexpr int kNLSNameSize = 64;
constexpr int kNLSNameMax = kNLSNameSize - 1;

// The pseudo-library of the converters built into this library.
constexpr const char* kNLSStaticLibrary = "@@staticconvertersINTERNAL@@";
constexpr const char* kNLSUCS2 = "ISO-10646-UCS-2";

class TQ_EXPORT TRegistryEntry {
 public:
  virtual ~TRegistryEntry();
  virtual const char* getPrimaryKey() const = 0;
  virtual const char* getSecondaryKey() const { return nullptr; }
  // Keys compared ignoring case; a null secondary key is not compared.
  bool equals(const char* primary, const char* secondary) const;
};

class TQ_EXPORT TEncodingEntry : public TRegistryEntry {
 public:
  TEncodingEntry(const char* from, const char* to, const char* library, const char* factory, const char* detector);
  const char* getPrimaryKey() const override { return fFrom; }
  const char* getSecondaryKey() const override { return fTo; }
  const char* getFromName() const { return fFrom; }
  const char* getToName() const { return fTo; }
  const char* getLibraryName() const { return fLibrary; }
  const char* getConverterFactory() const { return fFactory; }
  const char* getDetectorFactory() const { return fDetector; }

 private:
  char fFrom[kNLSNameSize];
  char fTo[kNLSNameSize];
  char fLibrary[kNLSNameSize];
  char fFactory[kNLSNameSize];
  char fDetector[kNLSNameSize];
};

class TQ_EXPORT TAliasEntry : public TRegistryEntry {
 public:
  TAliasEntry(const char* alias, const char* canonical);
  const char* getPrimaryKey() const override { return fAlias; }
  const char* getAlias() const { return fAlias; }
  const char* getCanonicalName() const { return fCanonical; }

 private:
  char fAlias[kNLSNameSize];
  char fCanonical[kNLSNameSize];
};

class TQ_EXPORT TEntryPoint : public TRegistryEntry {
 public:
  TEntryPoint(const char* name, void* function);
  ~TEntryPoint() override;
  const char* getPrimaryKey() const override { return fName; }
  void* getFunction() const { return fFunction; }

 private:
  char* fName;
  void* fFunction;
};

struct NLS_RegistryEntryNode {
  NLS_RegistryEntryNode* next;
  TRegistryEntry* entry;
};

// A hash table of entries: the sum of the key bytes (letters counted as
// upper case, bytes from 0x80 as negative), bucket = (hash(primary) +
// 3 * hash(secondary)) mod buckets; new entries go to the head of their
// bucket.  Destroying it destroys its entries.
class TQ_EXPORT TRegistry {
 public:
  static constexpr int kDefaultBuckets = 91;
  explicit TRegistry(int buckets = kDefaultBuckets);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  static std::int32_t hash(const char* text);
  int bucketOf(const char* primary, const char* secondary) const;
  void addEntry(TRegistryEntry* entry);  // takes the entry, even when it throws
  TRegistryEntry* lookup(const char* primary, const char* secondary) const;
  std::int32_t count() const { return fCount; }
  int bucketCount() const { return fBucketCount; }
  NLS_RegistryEntryNode* bucket(int i) const { return fBuckets[i]; }

 private:
  std::int32_t fCount;
  int fBucketCount;
  NLS_RegistryEntryNode** fBuckets;
};

// Every entry: buckets in increasing order, each chain from its head.
class TQ_EXPORT TRegistryEnumeration {
 public:
  explicit TRegistryEnumeration(const TRegistry* registry);
  TRegistryEntry* next();

 private:
  const TRegistry* fRegistry;
  int fBucket;
  NLS_RegistryEntryNode* fNode;
};

// One open converter library.
struct NLS_Library {
  char name[kNLSNameSize];
  std::int32_t useCount;
  NLS_Library* next;
  void* handle;
  const NLS_StaticConverterEntry* staticList;
  TRegistry* entryPoints;
};

class TQ_EXPORT TDLLLinker {
 public:
  TDLLLinker(const NLS_StaticConverterEntry* staticList, std::int32_t staticLength,
             const char* const* libraryPath);
  ~TDLLLinker();
  TDLLLinker(const TDLLLinker&) = delete;
  TDLLLinker& operator=(const TDLLLinker&) = delete;

  // The factory of a library (opened when needed), or null with the status
  // set to -1300 or -1306.
  void* NLS_FindSymbolInLibrary(const char* library, const char* symbol);
  std::int32_t NLS_LoadLibrary(const char* library);
  std::int32_t NLS_UnloadLibrary(const char* library);
  void RegisterStaticConverters(const NLS_StaticConverterEntry* list);
  void SetDefaultLibraryPath(const char* path);
  const char* GetDefaultLibraryPath() const;
  std::int32_t GetStatus() const { return fStatus.load(); }
  // Open libraries other than the pseudo-library.
  int LibraryCount() const;

 private:
  std::int32_t LoadLocked(const char* library) TQ_REQUIRES(fLock);
  std::int32_t UnloadLocked(const char* library) TQ_REQUIRES(fLock);

  mutable TQMutex fLock;
  std::atomic<std::int32_t> fStatus;
  const char* const* fLibraryPath;  // the registry's data directory
  char* fOwnPath TQ_GUARDED_BY(fLock);
  NLS_Library* fLibraries TQ_GUARDED_BY(fLock);  // the pseudo-library first
};

class TQ_EXPORT TEncodingRegistry {
 public:
  explicit TEncodingRegistry(const char* dataDirectory);
  ~TEncodingRegistry();
  TEncodingRegistry(const TEncodingRegistry&) = delete;
  TEncodingRegistry& operator=(const TEncodingRegistry&) = delete;

  // Reads encreg.txt, aliasreg.txt and javareg.txt from the directory.
  std::int32_t Initialize(const char* dataDirectory);
  std::int32_t GetStatus() const { return fStatus.load(); }

  // The canonical name of a charset name; an unknown name becomes its own
  // alias.  "" for null, for names over 63 characters and once the
  // self-aliases reach their bound.
  const char* NormalizeEncodingName(const char* name);
  const char* NormalizeJavaEntity(const char* javaName);
  const char* FindJavaEntityName(const char* name);

  TEncodingEntry* LookupEncoding(const char* from, const char* to);
  // A detector of the first encoding entry from `name` that names one, or
  // null.  The caller releases it with ReleaseEncodingDetector.
  TAutoDetector* CreateEncodingDetector(const char* name);
  TEncodingConverter* CreateEncodingConverter(const char* from, const char* to);
  TEncodingConverter* CreateEncodingConverter(const TEncodingEntry* entry);

  std::int32_t EnumerateEncodingConverters(const char* from, const char* to);
  std::int32_t ListEncodingConverters(const char* from, const char* to, const char** fromArray,
                                      const char** toArray, std::int32_t capacity, std::int32_t* count);
  std::int32_t ApplyCompare(const char* from, const char* to, const char** fromArray, const char** toArray,
                            std::int32_t capacity, std::int32_t* count);
  std::int32_t EncodingCount() const;
  std::int32_t AliasCount() const;

  std::int32_t RegisterStaticLibrary(const NLS_StaticConverterEntry* list);
  TDLLLinker* GetLinker() { return fLinker; }

  // Self-aliases that normalization may add.
  static constexpr std::int32_t kMaxSelfAliases = 1024;

  static const NLS_StaticConverterEntry fStaticEntryList[];
  static const std::int32_t fStaticEntryListLength;
  static const char* const fStaticAliasList[][2];
  static const std::int32_t fStaticAliasListLength;

 private:
  void AddAliasLocked(const char* alias, const char* canonical) TQ_REQUIRES(fLock);
  bool AddEncodingLocked(const char* from, const char* to, const char* library, const char* factory,
                         const char* detector) TQ_REQUIRES(fLock);
  std::int32_t ReadFile(const char* path, int kind);

  // Guards the tables, not the pointers to them: those are set once, by the
  // constructor.
  mutable TQSharedMutex fLock;
  TRegistry* fEncodings TQ_PT_GUARDED_BY(fLock);
  TRegistry* fAliases TQ_PT_GUARDED_BY(fLock);
  TRegistry* fJavaToCanonical TQ_PT_GUARDED_BY(fLock);
  TRegistry* fCanonicalToJava TQ_PT_GUARDED_BY(fLock);
  TDLLLinker* fLinker;
  char* fDataDirectory TQ_GUARDED_BY(fLock);
  std::int32_t fSelfAliases TQ_GUARDED_BY(fLock);
  std::atomic<std::int32_t> fStatus;
};

// Exported functions of the registry.
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_EncInitialize(const TMutexImplementation* mutex, const char* dataDirectory);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_EncTerminate();
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_RegisterStaticLibrary(const NLS_StaticConverterEntry* list);
