#include <dlfcn.h>
#include <link.h>

#include <bit>
#include <cstddef>

#include "tqcore.h"
#include "tqmutex.h"

// TQUnknown / TQObject: counted under their own mutex; Release never deletes.
// These are object bases: they count their own references by hand.

TQUnknown::TQUnknown() : count_(1), flag_(0) { pthread_mutex_init(&lock_, nullptr); }
TQUnknown::~TQUnknown() {
  pthread_mutex_destroy(&lock_);
  flag_ = 0;
}
TQSTATUS TQUnknown::QueryInterface(const GUID& iid, void** out) {
  return TQQueryInterface<IUnknown>(this, iid, out, TQQI_STANDARD);
}
TQULONG TQUnknown::AddRef() { return TQSYNC_INC(&count_, &lock_); }
TQULONG TQUnknown::Release() { return TQSYNC_DEC(&count_, &lock_); }

TQObject::TQObject() : count_(1), flag_(0) { pthread_mutex_init(&lock_, nullptr); }
TQObject::~TQObject() {
  pthread_mutex_destroy(&lock_);
  flag_ = 0;
}
TQSTATUS TQObject::QueryInterface(const GUID& iid, void** out) {
  return TQQueryInterface<ITQObject>(this, iid, out, TQQI_STANDARD);
}
TQULONG TQObject::AddRef() { return TQSYNC_INC(&count_, &lock_); }
TQULONG TQObject::Release() { return TQSYNC_DEC(&count_, &lock_); }

// SmartPointerBase: an owning pointer itself, so it releases what it holds.

SmartPointerBase::~SmartPointerBase() { tq_release(held_); }

TQSTATUS SmartPointerBase::GetInterface(IUnknown* p, const GUID& iid) {
  tq_release(held_);
  if (p == nullptr) return TQ_S_OK;
  return TQAs(p, iid, reinterpret_cast<void**>(&held_));
}

void SmartPointerBase::SafeGetInterface(IUnknown* p, const GUID& iid) { (void)GetInterface(p, iid); }

TQSTATUS SmartPointerBase::CreateObject(const GUID&, const GUID&) { return TQ_E_NOCLASS; }

void SmartPointerBase::SafeCreateObject(const GUID&, const GUID&) {}

namespace {
// The identity (IID_IUnknown answer) of an object, released at once: only
// the address is compared.
bool identity_of(IUnknown* p, IUnknown** id) {
  TQComPtr<IUnknown> held;
  *id = nullptr;
  if (TQAs(p, held) != TQ_S_OK || !held) return false;
  *id = held.get();
  return true;
}
}  // namespace

bool SmartPointerBase::IsSameObject(IUnknown* other) const {
  if (held_ == nullptr && other == nullptr) return true;
  if (held_ == nullptr || other == nullptr) return false;
  IUnknown* a;
  IUnknown* b;
  if (!identity_of(held_, &a) || !identity_of(other, &b)) return false;
  return a == b;
}

bool SmartPointerBase::SmartIsSameObject(IUnknown* other) {
  if (held_ == nullptr && other == nullptr) return true;
  if (held_ == nullptr || other == nullptr) return false;
  IUnknown* a;
  if (!identity_of(held_, &a)) return false;
  return a == other;
}

void SmartPointerBase::RaiseError(TQULONG) {}

// Loading a class from an opened module library.

namespace {
using GetClassFn = TQSTATUS (*)(const GUID&, const GUID&, void**);

// A symbol defined by the library itself.  dlsym() on a handle also
// searches the library's dependencies, and every module library depends on
// the store library (through libcorebase), which has entry points of its own.
void* own_symbol(void* library, const char* name) {
  void* sym = dlsym(library, name);
  if (sym == nullptr) return nullptr;
  struct link_map* map = nullptr;
  Dl_info info;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || dladdr(sym, &info) == 0) return sym;
  return info.dli_fbase == reinterpret_cast<void*>(map->l_addr) ? sym : nullptr;
}

GetClassFn lookup_entry(void* library) {
  void* sym = own_symbol(library, "DllGetClassObject");
  if (sym == nullptr) sym = own_symbol(library, "TQDllGetClassFactory");
  return reinterpret_cast<GetClassFn>(sym);
}

// The loader's counts of objects loaded and unloaded so far.  While neither
// moves, no library was opened or closed, so a handle still names the
// library whose entry point was found through it.  Asking them costs one
// call of the first object's callback, far less than dladdr's walk of a
// library's symbol table.
struct LoadCounts {
  unsigned long long adds = 0, subs = 0;
  bool operator==(const LoadCounts&) const = default;
};

int first_object_counts(dl_phdr_info* info, std::size_t size, void* data) {
  if (size < offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) return -1;
  auto* c = static_cast<LoadCounts*>(data);
  c->adds = info->dlpi_adds;
  c->subs = info->dlpi_subs;
  return 1;  // the first object is enough
}

// Each thread keeps the entry points it found last, valid while the
// loader's counts stay where they were.
struct EntryCache {
  static constexpr std::size_t kSize = 8;
  struct Slot {
    void* library = nullptr;
    GetClassFn entry = nullptr;
  };
  LoadCounts counts;
  Slot slots[kSize];
  std::size_t next = 0;
};

GetClassFn find_entry(void* library) {
  LoadCounts now;
  if (dl_iterate_phdr(&first_object_counts, &now) != 1) return lookup_entry(library);
  thread_local EntryCache cache;
  if (!(cache.counts == now)) {
    cache = EntryCache{};
    cache.counts = now;
  }
  for (const auto& slot : cache.slots) {
    if (slot.library == library) return slot.entry;
  }
  GetClassFn entry = lookup_entry(library);
  cache.slots[cache.next] = {library, entry};
  cache.next = (cache.next + 1) % EntryCache::kSize;
  return entry;
}
}  // namespace

TQSTATUS TQLibraryCreateClassFactory(void* library, const GUID& clsid, IClassFactory** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (library == nullptr) return TQ_E_INVALIDARG;
  GetClassFn entry = find_entry(library);
  if (entry == nullptr) return TQ_E_NOENTRYPOINT;
  return entry(clsid, IID_IClassFactory, reinterpret_cast<void**>(out));
}

TQSTATUS TQLibraryCreateInstance(void* library, const GUID& clsid, ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<IClassFactory> cf;
  TQSTATUS st = TQLibraryCreateClassFactory(library, clsid, cf.put());
  if (st != TQ_S_OK) return st;
  if (!cf) return TQ_E_NOCLASS;
  return cf->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(out));
}

// GUID byte order.

TQSTATUS TQhtonGUID(GUID* g) {
  if (g == nullptr) return TQ_E_INVALIDARG;
  if constexpr (std::endian::native == std::endian::little) {
    g->Data1 = __builtin_bswap32(g->Data1);
    g->Data2 = __builtin_bswap16(g->Data2);
    g->Data3 = __builtin_bswap16(g->Data3);
  }
  return TQ_S_OK;
}

TQSTATUS TQntohGUID(GUID* g) { return TQhtonGUID(g); }
