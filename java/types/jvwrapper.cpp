// TQJavaWrapper: native objects implemented by Java objects.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "tqjvframe.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "tqobject.h"

namespace {

constexpr const char* kCreateSig = "(Ljava/lang/String;I)Lcom/zivezevivi/types/COM;";
constexpr const char* kAddSig = "(Lcom/zivezevivi/types/COM;I)I";
constexpr const char* kRemoveSig = "(I)I";

void ClearPending(execenv* ee) {
  if (exceptionOccurred(ee)) exceptionClear(ee);
}

// The Java string of a class name, made once per thread: a Java string is
// never changed, and lives until the machine is reset, which starts a new
// lookup generation.  Only names of identifier characters and dots are kept:
// every charset of a thread's environment maps those bytes alike, so the
// string is the one TQMakeJavaString would make again.
struct ClassNameEntry {
  const char* name = nullptr;  // the caller's pointer
  char text[64] = {};          // and what it read
  std::uint64_t generation = 0;
  Hjava_lang_String* string = nullptr;
};
constexpr std::size_t kClassNames = 4;
thread_local ClassNameEntry t_classNames[kClassNames];
thread_local std::size_t t_nextClassName = 0;

bool Cacheable(const char* name, std::size_t* length) {
  std::size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '$';
    if (!ok || n + 1 >= sizeof ClassNameEntry::text) return false;
  }
  *length = n;
  return true;
}

Hjava_lang_String* ClassNameString(const char* name) {
  const std::uint64_t generation = nmi::Generation();
  for (ClassNameEntry& e : t_classNames) {
    if (e.name == name && e.generation == generation && e.string != nullptr && std::strcmp(e.text, name) == 0) {
      return e.string;
    }
  }
  Hjava_lang_String* s = TQMakeJavaString(name);
  std::size_t n = 0;
  if (s != nullptr && Cacheable(name, &n)) {
    ClassNameEntry& e = t_classNames[t_nextClassName++ % kClassNames];
    e.name = name;
    std::memcpy(e.text, name, n + 1);
    e.generation = generation;
    e.string = s;
  }
  return s;
}

// The native object's life as its Java implementation sees it: the handle
// given to create holds no reference, so a native called through it takes
// one only while the object's count is above zero.
bool TakeBasic(void* owner) { return static_cast<TQBasic*>(owner)->TryIncrRefCount(); }
bool TakeAny(void* owner) {
  static_cast<IUnknown*>(owner)->AddRef();
  return true;
}
// The handle table counts the references it hands out itself.
void Give(void* address) { static_cast<IUnknown*>(address)->Release(); }

// The class is looked up once when the library is loaded.
struct FindAtLoad {
  FindAtLoad() { TQJavaWrapper::FindCreator(); }
} g_findAtLoad;

}  // namespace

ClassClass* TQJavaWrapper::m_Creator = nullptr;

namespace {

// The machine's lookup generation when m_Creator was found.  A class the
// machine has since dropped (it was reset, as a test run does between
// tests) is looked up again rather than used.
std::atomic<std::uint64_t> g_creatorGeneration{0};
TQMutex g_creatorMutex;

}  // namespace

void TQJavaWrapper::FindCreator() {
  TQLockGuard lock(g_creatorMutex);
  const std::uint64_t generation = nmi::Generation();
  m_Creator = FindClass(nullptr, kTQJavaCreatorClass, 1);
  g_creatorGeneration.store(generation, std::memory_order_release);
}

ClassClass* TQJavaWrapper::Creator() {
  if (g_creatorGeneration.load(std::memory_order_acquire) != nmi::Generation()) {
    TQLockGuard lock(g_creatorMutex);
    const std::uint64_t generation = nmi::Generation();
    if (g_creatorGeneration.load(std::memory_order_relaxed) != generation) {
      // Found once and still wanted: the class as the machine has it now.
      // One that was missing stays missing.
      if (m_Creator != nullptr) m_Creator = FindClass(nullptr, kTQJavaCreatorClass, 1);
      g_creatorGeneration.store(generation, std::memory_order_release);
    }
  }
  return m_Creator;
}

TQJavaWrapper::TQJavaWrapper(ITQJavaFinalizer* finalizer)
    : m_Finalizer(TQComPtr<ITQJavaFinalizer>::share(finalizer)) {}

void TQJavaWrapper::SetJavaImpl(const char* className, IUnknown* outer) {
  ClassClass* creator = Creator();
  if (className == nullptr || outer == nullptr || creator == nullptr) return;
  execenv* ee = EE();
  // The count to test is the one outer's Release brings to zero: that of
  // the object this wrapper is part of.
  auto* basic = dynamic_cast<TQBasic*>(this);
  m_Life = basic != nullptr ? nmi::HandleLife{TakeBasic, Give, basic} : nmi::HandleLife{TakeAny, Give, outer};
  m_Outer = nmi::HandleNewUncounted(outer, &m_Life);
  Hjava_lang_String* name = ClassNameString(className);
  auto* impl = reinterpret_cast<Hcom_zivezevivi_types_COM*>(
      execute_java_static_method(ee, creator, "create", kCreateSig, name, static_cast<int>(m_Outer)));
  ClearPending(ee);
  m_JavaImpl = impl;
  m_Key = nmi::HandleNew(impl, nmi::HandleKind::JavaObject);
  execute_java_static_method(ee, creator, "addObject", kAddSig, static_cast<Hjava_lang_Object*>(impl),
                             static_cast<int>(m_Key));
  ClearPending(ee);
}

TQSTATUS TQJavaWrapper::GetJavaHandle(void** out) { return TQSetOut(out, m_JavaImpl, TQ_E_INVALIDARG); }

TQJavaWrapper::~TQJavaWrapper() {
  // First of all, nothing resolves the native object any more: a native
  // running on another thread either holds its own reference already (then
  // the count never reached zero) or now finds no object.
  nmi::HandleDrop(m_Outer, nmi::HandleKind::Interface);
  m_Outer = 0;
  ClassClass* creator = m_JavaImpl != nullptr ? Creator() : nullptr;
  if (creator != nullptr) {
    // Java code can no longer reach the dying native object.
    if (m_JavaImpl->obj != nullptr) {
      std::atomic_ref<std::int32_t>(unhand(m_JavaImpl)->pUnk).store(0, std::memory_order_release);
    }
    if (m_Finalizer) {
      // A Java thread calls removeObject later.  When the queue is full the
      // Java object stays with Creator: this thread may not be a Java
      // thread, so it makes no Java call.
      m_Finalizer->EnqueuePCOM(static_cast<TQULONG>(m_Key));
    } else {
      execenv* ee = EE();
      execute_java_static_method(ee, creator, "removeObject", kRemoveSig, static_cast<int>(m_Key));
      ClearPending(ee);
      nmi::HandleDrop(m_Key, nmi::HandleKind::JavaObject);
    }
    m_JavaImpl = nullptr;
  } else {
    nmi::HandleDrop(m_Key, nmi::HandleKind::JavaObject);
  }
  m_Finalizer.reset();
}
