// Byte-array natives of the bridge libraries with arbitrary bytes, lengths
// and offsets.  Each input picks one native of the table below and calls its
// entry stub directly, its receiver and object arguments holding fresh (or
// shared) core objects; every `int` argument is either near the array's
// bounds or any 32-bit value.  A native must never read or write outside the
// array it is given.
//
// Input: one byte picks the native; then, for each parameter in order:
//   int      one selector byte: < 0xC0 a value from -4 to the array's
//            length + 4 taken from the next byte, else the next 4 bytes;
//   byte[]   one byte: 0xFF a null array, else the array's length (the
//            bytes themselves come from the end of the input);
//   String   one byte n, then up to n % 16 bytes as characters;
//   GUID     one byte: 0xFF a null GUID, else a GUID of that byte repeated;
//   object   the entry's object argument (a null handle when it has none).
//
// Another bridge library adds its natives by adding a block of entries to
// kNatives (its library name, the descriptor table of its natives, and the
// factories of its receivers and object arguments) at the END of kNatives:
// a seed's first byte is the index of the native it was made for, so the
// entries already there keep their places.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/nls/nlsfuncs.h"
#include "ebmetafake.h"
#include "fakes.h"
#include "java/applogic/jvlogic_natives.h"
#include "java/eb/ebddnatives.h"
#include "java/eb/ebidnatives.h"
#include "java/gds/jvdirsvc_natives.h"
#include "java/nls/jvnatlang_natives.h"
#include "java/principal/jvprincipals_natives.h"
#include "java/security/jvsecuremod_natives.h"
#include "java/types/tqjvframe.h"
#include "java/util/jvbase_natives.h"
#include "javakit.h"
#include "javakit_applogic.h"
#include "javanls.h"
#include "jv_bytearrays_ebctl.h"
#include "testsupport.h"
#include "tqassoc.h"
#include "tqbuffer.h"
#include "tqcore.h"
#include "tqeb.h"
#include "tqmutex.h"
#include "tqsecurity.h"
#include "tqstream.h"
#include "tqstrmfilter.h"
#include "tqvallist.h"

namespace {

// A native object with one reference for the caller, or null.
using Factory = IUnknown* (*)(const std::vector<unsigned char>& bytes);

struct ByteArrayNative {
  const char* library;                      // "jvbase" for libjvbase.so
  std::span<const tqjv::NativeDecl> decls;  // the library's table of natives
  const char* cls;
  const char* method;
  Factory receiver;  // null: a null receiver (static or unused)
  Factory object;    // null: object arguments are null handles
};

// ---- libjvbase ---------------------------------------------------------------

const tqjv::NativeDecl kJvBaseDecls[] = {TQJV_NATIVE_DECLS(JVBASE_NATIVES)};

// Long-lived receivers whose state does not matter.
IUnknown* SharedLock(const std::vector<unsigned char>&) {
  static auto* lock = new OETLock;                               // lives as long as the process
  return TQComPtr<ITQObject>::share(lock->AsObject()).detach();  // the caller's reference
}
IUnknown* SharedLog(const std::vector<unsigned char>&) {
  static auto* log = new tqtest::CaptureLog;
  log->Reset();
  return TQComPtr<ITQObject>::share(log->AsObject()).detach();  // the caller's reference
}
IUnknown* NewOutputStream(const std::vector<unsigned char>&) {
  TQComPtr<ITQOutputStream> s;
  if (TQCreateOutputStream(TQSTREAM_PACKED, s.put()) != TQ_S_OK) return nullptr;
  return s.detach();  // the caller's reference
}
IUnknown* NewInputStream(const std::vector<unsigned char>& bytes) {
  TQComPtr<ITQInputStream> s;
  if (TQCreateInputStream(TQSTREAM_PACKED, bytes.data(), static_cast<TQULONG>(bytes.size()), s.put()) != TQ_S_OK)
    return nullptr;
  return s.detach();  // the caller's reference
}
IUnknown* NewValList(const std::vector<unsigned char>&) { return TQCreateValList(); }
IUnknown* NewBuffer(const std::vector<unsigned char>&) { return TQCreateBuffer(); }
IUnknown* NewStreamBuffer(const std::vector<unsigned char>&) { return TQCreateStreamBuffer(nullptr); }
IUnknown* NLSContext(const std::vector<unsigned char>&);

// ---- libjvnatlang ------------------------------------------------------------

const tqjv::NativeDecl kJvNatlangDecls[] = {TQJV_NATIVE_DECLS(JVNATLANG_NATIVES)};

// Converters from the NLS library's pools, given back with their last release.
IUnknown* Converter(const char* from, const char* to);
IUnknown* FromUTF8(const std::vector<unsigned char>&) { return Converter("UTF-8", "ISO-10646-UCS-2"); }
IUnknown* ToShiftJIS(const std::vector<unsigned char>&) { return Converter("ISO-10646-UCS-2", "Shift_JIS"); }

// ---- libjvprincipals and libjvsecuremod --------------------------------------

const tqjv::NativeDecl kJvPrincipalsDecls[] = {TQJV_NATIVE_DECLS(JVPRINCIPALS_NATIVES)};
const tqjv::NativeDecl kJvSecuremodDecls[] = {TQJV_NATIVE_DECLS(JVSECUREMOD_NATIVES)};

// Fresh principals of the principal module library, whose factory lives as
// long as the process; they read the marshalled form given to them.
IUnknown* NewPrincipal(TQULONG type) {
  static ITQPrincipalFactory* factory = [] {
    TQComPtr<ITQPrincipalFactory> f;
    std::string path = std::getenv("TQ_TEST_LIBDIR") != nullptr ? tqtest::LibPath("principals")
                                                                : "libprincipals.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    TQComPtr<IClassFactory> cf;
    if (lib != nullptr && TQLibraryCreateClassFactory(lib, CLSID_PrincipalModule, cf.put()) == TQ_S_OK && cf)
      cf->CreateInstance(nullptr, IID_ITQPrincipalFactory, f.put_void());
    if (!f) __builtin_trap();
    return f.detach();  // kept for the run: never released
  }();
  TQComPtr<ITQPrincipal> p;
  if (factory->CreatePrincipal("DB0", type, 0, p.put()) != TQ_S_OK) return nullptr;
  return p.detach();  // the caller's reference
}
IUnknown* NewPrincipalUser(const std::vector<unsigned char>&) { return NewPrincipal(TQPRINCIPAL_USER); }
IUnknown* NewPrincipalGroup(const std::vector<unsigned char>&) { return NewPrincipal(TQPRINCIPAL_GROUP); }

// An authenticator that reads every byte it is given and accepts nothing.
class ReadingAuthenticator : public TQObjectImpl<TQQI_ALT, ITQAuthenticator> {
 public:
  TQSTATUS Authenticate(const char*, TQULONG, TQULONG, const char*, unsigned char* data, TQULONG length,
                        ITQCred** out) override {
    return Read(data, length, out);
  }
  TQSTATUS AuthenticateContinue(TQULONG, unsigned char* data, TQULONG length, ITQCred*, ITQCred** out) override {
    return Read(data, length, out);
  }

 private:
  TQSTATUS Read(const unsigned char* data, TQULONG length, ITQCred** out) {
    *out = nullptr;
    unsigned sum = 0;
    for (TQULONG i = 0; data != nullptr && i < length; ++i) sum += data[i];
    sink_.fetch_add(sum, std::memory_order_relaxed);
    return TQ_E_FAIL;
  }
  std::atomic<unsigned> sink_{0};
};
IUnknown* SharedAuthenticator(const std::vector<unsigned char>&) {
  static auto* auth = new ReadingAuthenticator;                 // lives as long as the process
  return TQComPtr<ReadingAuthenticator>::share(auth).detach();  // the caller's reference
}
// ---- libjvdirsvc ----------------------------------------------------------

const tqjv::NativeDecl kJvDirsvcDecls[] = {TQJV_NATIVE_DECLS(JVDIRSVC_NATIVES)};

// An in-memory store key: it reads every byte the native hands it.
IUnknown* NewStoreKey(const std::vector<unsigned char>&) { return (new tqtest::MemKey)->AsObject(); }

// ---- libjvlogic -------------------------------------------------------------

const tqjv::NativeDecl kJvLogicDecls[] = {TQJV_NATIVE_DECLS(JVLOGIC_NATIVES)};

IUnknown* NewAppLogic(const std::vector<unsigned char>&) {
  return static_cast<ITQAppLogic*>(new tqtest::RecordingAppLogic());
}
// ---- libjvbean: deployment descriptors --------------------------------------------

const tqjv::NativeDecl kJvBeanDDDecls[] = {TQJV_NATIVE_DECLS(JVEBDD_NATIVES)};

// A descriptor whose every named binary value is the input's array bytes.
IUnknown* NewDescriptor(const std::vector<unsigned char>& bytes) {
  return tqtest::NewBinaryValueDescriptor(bytes);
}
// ---- libjvbean: identifiers and the store manager ---------------------------

const tqjv::NativeDecl kJvBeanIdDecls[] = {TQJV_NATIVE_DECLS(JVEB_STOREMGR_NATIVES)};

// A store manager that reads every byte it is given and keeps nothing, so
// that a byte beyond the Java array is a report.
class ReadingStoreMgr final : public TQObjectImpl<TQQI_STANDARD, ITQEBStoreMgr> {
 public:
  TQSTATUS Register(TQULONG, const char*, ITQObject*) override { return TQ_E_FAIL; }
  TQSTATUS Unregister(TQULONG, ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS Lookup(TQULONG, ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS UnmarshalId(ITQInputStream*, ITQEBObjectId**) override { return TQ_E_FAIL; }
  TQSTATUS IdToString(ITQEBObjectId*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS StringToId(const char*, ITQEBObjectId**) override { return TQ_E_FAIL; }
  TQSTATUS CreateHomeId(const GUID&, TQULONG, TQULONG, ITQEBObjectId**) override { return TQ_E_FAIL; }
  TQSTATUS CreateStatelessBeanId(const GUID&, TQULONG, TQULONG, ITQEBObjectId**) override { return TQ_E_FAIL; }
  TQSTATUS CreateUnnamedId(const GUID&, TQULONG, TQULONG, TQULONG, TQULONG, ITQEBObjectId**) override {
    return TQ_E_FAIL;
  }
  TQSTATUS CreateNamedId(const GUID& g, TQULONG, TQULONG, TQULONG, unsigned char* key, TQULONG n, TQULONG,
                         ITQEBObjectId**) override {
    // The sum decides the status, so the reads are not optimised away.
    return Read(key, n) + g.Data1 == 0 ? TQ_E_FAIL : TQ_E_INVALIDARG;
  }
  TQSTATUS Load(ITQEBObjectId*, ITQBuffer**) override { return TQ_E_FAIL; }
  TQSTATUS Store(ITQEBObjectId*, unsigned char* data, TQULONG n) override {
    return Read(data, n) == 0 ? TQ_E_FAIL : TQ_E_INVALIDARG;
  }
  TQSTATUS Destroy(ITQEBObjectId*) override { return TQ_E_FAIL; }

 private:
  static TQULONG Read(const unsigned char* p, TQULONG n) {
    TQULONG sum = 0;
    for (TQULONG i = 0; p != nullptr && i < n; ++i) sum += p[i];
    return sum;
  }
};
IUnknown* NewReadingStoreMgr(const std::vector<unsigned char>&) { return (new ReadingStoreMgr)->AsObject(); }

const ByteArrayNative kNatives[] = {
    {"jvbase", kJvBaseDecls, "Lock", "locknative", SharedLock, nullptr},
    {"jvbase", kJvBaseDecls, "Lock", "unlocknative", SharedLock, nullptr},
    {"jvbase", kJvBaseDecls, "Lock", "changeModenative", SharedLock, nullptr},
    {"jvbase", kJvBaseDecls, "OutputStream", "writeBytesnative", NewOutputStream, nullptr},
    {"jvbase", kJvBaseDecls, "InputStream", "readBytesnative", NewInputStream, nullptr},
    {"jvbase", kJvBaseDecls, "ValList", "setValBLOBnative", NewValList, nullptr},
    {"jvbase", kJvBaseDecls, "Buffer", "setDatanative", NewBuffer, nullptr},
    {"jvbase", kJvBaseDecls, "TQnative", "nativeBytesToString", nullptr, nullptr},
    {"jvbase", kJvBaseDecls, "TQnative", "nativeDetectEncoding", nullptr, NLSContext},
    {"jvbase", kJvBaseDecls, "TQnative", "nativeSetValListStringFromBytes", nullptr, NewValList},
    {"jvbase", kJvBaseDecls, "TQnative", "nativeSendBytesToStream", nullptr, NewStreamBuffer},
    {"jvbase", kJvBaseDecls, "TQnative", "nativeLogMsgInBytes", nullptr, SharedLog},
    {"jvnatlang", kJvNatlangDecls, "CharsetConverter", "convertnative", FromUTF8, nullptr},
    {"jvnatlang", kJvNatlangDecls, "CharsetConverter", "getEstimatedResultBufferSizenative", FromUTF8, nullptr},
    {"jvnatlang", kJvNatlangDecls, "CharsetConverter", "convertnative", ToShiftJIS, nullptr},
    {"jvnatlang", kJvNatlangDecls, "CharsetConverter", "getEstimatedResultBufferSizenative", ToShiftJIS, nullptr},
    // libjvprincipals and libjvsecuremod
    {"jvprincipals", kJvPrincipalsDecls, "PrincipalUser", "unmarshalnative", NewPrincipalUser, nullptr},
    {"jvprincipals", kJvPrincipalsDecls, "PrincipalGroup", "unmarshalnative", NewPrincipalGroup, nullptr},
    {"jvsecuremod", kJvSecuremodDecls, "AuthenticatorModule", "authenticatenative", SharedAuthenticator, nullptr},
    {"jvsecuremod", kJvSecuremodDecls, "AuthenticatorModule", "authenticateContinuenative", SharedAuthenticator,
     nullptr},
    // libjvdirsvc
    {"jvdirsvc", kJvDirsvcDecls, "GDSKey", "setValuenative", NewStoreKey, nullptr},
    // libjvlogic: the AppLogic natives over a logic that reads every byte it is handed.
    {"jvlogic", kJvLogicDecls, "AppLogic", "streamResultBinarynative", NewAppLogic, nullptr},
    {"jvlogic", kJvLogicDecls, "AppLogic", "evalTemplateBuffernative", NewAppLogic, nullptr},
    {"jvlogic", kJvLogicDecls, "AppLogic", "authenticatenative", NewAppLogic, nullptr},
    {"jvlogic", kJvLogicDecls, "AppLogic", "loginSessionnative", NewAppLogic, nullptr},
    // libjvbean: control descriptors and access lists (named binary values).
    {"jvbean", jvfuzz::kJvBeanCtlDecls, "EBMetaControl", "setNamedBinaryValnative", jvfuzz::NewEBDescriptor,
     nullptr},
    {"jvbean", jvfuzz::kJvBeanCtlDecls, "EBMetaControl", "getNamedBinaryValnative", jvfuzz::NewEBDescriptor,
     nullptr},
    {"jvbean", jvfuzz::kJvBeanCtlDecls, "EBACL", "setNamedBinaryValnative", jvfuzz::NewEBDescriptor, nullptr},
    {"jvbean", jvfuzz::kJvBeanCtlDecls, "EBACL", "getNamedBinaryValnative", jvfuzz::NewEBDescriptor, nullptr},
    // libjvbean: the named binary values of the deployment descriptors.
    {"jvbean", kJvBeanDDDecls, "EBMetaDeployment", "setNamedBinaryValnative", NewDescriptor, nullptr},
    {"jvbean", kJvBeanDDDecls, "EBMetaSession", "setNamedBinaryValnative", NewDescriptor, nullptr},
    {"jvbean", kJvBeanDDDecls, "EBMetaEntity", "setNamedBinaryValnative", NewDescriptor, nullptr},
    {"jvbean", kJvBeanDDDecls, "EBMetaDeployment", "getNamedBinaryValnative", NewDescriptor, nullptr},
    // libjvbean: identifiers and the store manager.
    {"jvbean", kJvBeanIdDecls, "EBStoreMgr", "createNamedIdnative", NewReadingStoreMgr, nullptr},
    {"jvbean", kJvBeanIdDecls, "EBStoreMgr", "storenative", NewReadingStoreMgr, nullptr},
};

// ---- the harness ---------------------------------------------------------------

// The NLS side: converters from the NLS library's pools, a UTF-8 thread
// environment; it lives as long as the process.
tqtest::JavaNLS& NLS() {
  static auto* nls = new tqtest::JavaNLS(false);
  return *nls;
}
IUnknown* NLSContext(const std::vector<unsigned char>&) {
  return TQComPtr<ITQContext>::share(NLS().context()).detach();  // the caller's reference
}
IUnknown* Converter(const char* from, const char* to) {
  TQComPtr<ITQCharsetConverter> c;
  if (TQGetCharsetConverter(NLS().context(), from, to, c.put()) != TQ_S_OK) return nullptr;
  return c.detach();  // the caller's reference
}

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::int32_t Word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return static_cast<std::int32_t>(v);
  }
};

const tqjv::NativeDecl* FindDecl(const ByteArrayNative& e) {
  for (const tqjv::NativeDecl& d : e.decls) {
    if (std::string_view(d.cls) == e.cls && std::string_view(d.method) == e.method) return &d;
  }
  return nullptr;
}

NmiStub Stub(const ByteArrayNative& e, const tqjv::NativeDecl& d) {
  static std::map<std::string, void*> libs;
  void*& lib = libs[e.library];
  // The test tree's library directory when given, else the run path.
  std::string path = std::getenv("TQ_TEST_LIBDIR") != nullptr ? tqtest::LibPath(e.library)
                                                              : "lib" + std::string(e.library) + ".so";
  if (lib == nullptr) lib = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "jv_bytearrays: %s\n", dlerror());
    __builtin_trap();
  }
  std::string name = std::string("Java_") + d.package + "_" + d.cls + "_" + d.method + "_stub";
  auto stub = reinterpret_cast<NmiStub>(dlsym(lib, name.c_str()));
  if (stub == nullptr) {
    std::fprintf(stderr, "jv_bytearrays: no %s\n", name.c_str());
    __builtin_trap();
  }
  return stub;
}

// Gives back the reference a COM handle holds.
void Drop(Hjava_lang_Object* h) {
  if (h == nullptr || h->obj == nullptr || !nmi::IsInstanceOf(h, kTQJavaCOMClass)) return;
  auto* com = static_cast<Hcom_zivezevivi_types_COM*>(h);
  TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(com)->pUnk)));
}

Hcom_zivezevivi_types_COM* Wrap(IUnknown* p) {
  // The handle takes a reference of its own; the caller's goes with `held`.
  TQComPtr<IUnknown> held(p);
  return held ? tqtest::NewCOM(held.get()) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kCount = sizeof kNatives / sizeof kNatives[0];
  if (size == 0) return 0;
  const ByteArrayNative& e = kNatives[data[0] % kCount];
  const tqjv::NativeDecl* d = FindDecl(e);
  if (d == nullptr) __builtin_trap();  // the table names a native its library lacks
  NmiStub stub = Stub(e, *d);
  NLS();
  static tqtest::CountingEnvironment* env = nullptr;
  tqtest::JavaVM vm;  // a fresh machine: no object outlives the run
  if (env == nullptr) env = NLS().Make("UTF-8");
  TQSetThreadNLSEnvironment(env);

  Reader in{data + 1, size - 1};
  // The bytes of every array: the tail of the input, after the parameters'
  // own bytes (read in a first pass over the descriptor).
  std::vector<unsigned char> tail;
  std::vector<stack_item> items(1);
  std::vector<Hjava_lang_Object*> handles;
  Hcom_zivezevivi_types_COM* receiver = nullptr;
  // Parameters, as (kind, raw) pairs resolved once the array is known.
  struct Param {
    char kind = 0;
    std::uint8_t sel = 0;
    std::int32_t word = 0;
    std::string text;
    bool null = false;
    std::size_t length = 0;
  };
  std::vector<Param> params;
  const char* s = d->sig + 1;
  while (*s != ')') {
    Param p;
    p.kind = *s;
    if (*s == '[') {
      ++s;
      if (*s == 'L') s = std::strchr(s, ';');
      std::uint8_t b = in.Byte();
      p.null = b == 0xFF;
      p.length = b;
    } else if (*s == 'L') {
      const char* end = std::strchr(s, ';');
      std::string_view cls(s + 1, static_cast<std::size_t>(end - s - 1));
      if (cls == "java/lang/String") {
        p.kind = 'T';
        std::uint8_t n = in.Byte() % 16;
        for (std::uint8_t i = 0; i < n; ++i) p.text.push_back(static_cast<char>(in.Byte()));
      } else if (cls == "com/zivezevivi/types/GUID") {
        p.kind = 'G';
        p.sel = in.Byte();
        p.null = p.sel == 0xFF;
      } else {
        p.kind = 'O';
      }
      s = end;
    } else {
      p.sel = in.Byte();
      p.word = p.sel < 0xC0 ? static_cast<std::int32_t>(in.Byte()) : in.Word();
    }
    params.push_back(std::move(p));
    ++s;
  }
  tail.assign(in.p, in.p + in.n);

  // The array's length, for the ints near its bounds.
  std::size_t arrayLength = 0;
  for (const Param& p : params) {
    if (p.kind == '[' && !p.null) arrayLength = p.length < tail.size() ? p.length : tail.size();
  }
  if (!d->isStatic) {
    receiver = Wrap(e.receiver != nullptr ? e.receiver(tail) : nullptr);
    if (receiver == nullptr) receiver = static_cast<Hcom_zivezevivi_types_COM*>(nmi::NewObject(kTQJavaCOMClass));
    items[0].p = receiver;
    handles.push_back(receiver);
  } else {
    items.clear();
  }
  for (const Param& p : params) {
    stack_item it{};
    switch (p.kind) {
      case '[': {
        if (!p.null) {
          HArrayOfByte* a = TQMakeJavaArrayOfByte(tail.data(), static_cast<TQLONG>(arrayLength));
          it.p = a;
        }
        break;
      }
      case 'T': {
        std::u16string chars(p.text.begin(), p.text.end());
        it.p = tqtest::JavaString(chars);
        break;
      }
      case 'G': {
        if (!p.null) {
          GUID g{};
          std::memset(&g, p.sel, sizeof g);
          it.p = TQMakeJavaGUID(&g);
        }
        break;
      }
      case 'O': {
        Hcom_zivezevivi_types_COM* h = Wrap(e.object != nullptr ? e.object(tail) : nullptr);
        handles.push_back(h);
        it.p = h;
        break;
      }
      default:
        it.i = p.sel < 0xC0 ? static_cast<std::int32_t>(p.word % (static_cast<std::int32_t>(arrayLength) + 9)) - 4
                            : p.word;
        break;
    }
    items.push_back(it);
    if (p.kind == 'D' || p.kind == 'J') items.push_back(stack_item{});
  }
  items.resize(items.size() + 2);  // room for any result
  stub(items.data(), EE());
  if (exceptionOccurred(EE())) __builtin_trap();  // natives never leave an exception pending
  // A wrapper the native made gives its reference back.
  const char* ret = std::strchr(d->sig, ')') + 1;
  if (*ret == 'L') Drop(items[0].h);
  for (Hjava_lang_Object* h : handles) Drop(h);
  TQSetThreadNLSEnvironment(nullptr);
  return 0;
}
