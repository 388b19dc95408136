// The natives of libjvbase, called through their entry stubs over real core
// objects: memory handles, orders, packets, streams, enumerators, locks,
// value lists, stream buffers, buffers, the cipher and hash utilities, order
// waiting and the national-language functions.
#include <crypt.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fakes.h"
#include "java/types/tqjvframe.h"
#include "java/util/jvbase.h"
#include "java/util/jvbase_natives.h"
#include "platform/commonrt/tqcommonrt.h"
#include "javakit.h"
#include "javanls.h"
#include "testsupport.h"
#include "tqassoc.h"
#include "tqbinder.h"
#include "tqcipher.h"
#include "tqcore.h"
#include "tqhelpers.h"
#include "tqmutex.h"
#include "tqqueue.h"
#include "tqstrmfilter.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using HCOM = Hcom_zivezevivi_types_COM;
using HVal = Hcom_zivezevivi_types_TQVAL;
using tqtest::NewJavaTQVAL;
using tqtest::Tag;

const tqjv::NativeDecl kDecls[] = {TQJV_NATIVE_DECLS(JVBASE_NATIVES)};

constexpr std::int32_t kInvalidArg = static_cast<std::int32_t>(TQ_E_INVALIDARG);

Bytes Hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes Marshalled(ITQValList* list) {
  TQComPtr<ITQMarshal> m;
  EXPECT_EQ(list->QueryInterface(IID_ITQMarshal, m.put_void()), TQ_S_OK);
  TQULONG n = 0;
  m->MarshalSize(&n);
  Bytes out(n);
  m->Marshal(out.data());
  return out;
}

HArrayOfByte* JavaBytes(const Bytes& b) { return TQMakeJavaArrayOfByte(b.data(), static_cast<TQLONG>(b.size())); }
HArrayOfByte* JavaBytes(const std::string& s) {
  return TQMakeJavaArrayOfByte(s.data(), static_cast<TQLONG>(s.size()));
}

Bytes ArrayBytes(Hjava_lang_Object* a) {
  auto* h = reinterpret_cast<HArrayOfByte*>(a);
  char* p = TQJavaUnhandArrayOfByte(h);
  return p == nullptr ? Bytes{} : Bytes(p, p + TQJavaArrayOfByteSize(h));
}

std::string Narrow(Hjava_lang_Object* s) {
  std::u16string u = tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(s));
  return std::string(u.begin(), u.end());
}

Hjava_lang_String* JStr(const std::string& s) { return tqtest::JavaString(std::u16string(s.begin(), s.end())); }

// An allocator that really reallocates and records what it frees.
class RecordingMalloc : public TQObjectImpl<TQQI_STANDARD, ITQMalloc> {
 public:
  void* Alloc(TQULONG size) override { return size == 0 ? nullptr : std::malloc(size); }
  void* Realloc(void* block, TQULONG size) override { return std::realloc(block, size); }
  void Free(void* block) override {
    freed.push_back(block);
    std::free(block);
  }
  std::vector<void*> freed;
};

// A lock that counts the calls that reach it.
class RecordingLock : public TQObjectImpl<TQQI_ARG, ITQLock> {
 public:
  TQSTATUS Lock(TQULONG, unsigned char*, TQULONG n) override { return Note(n); }
  TQSTATUS Unlock(TQULONG, unsigned char*, TQULONG n) override { return Note(n); }
  TQSTATUS ChangeMode(TQULONG, TQULONG, unsigned char*, TQULONG n) override { return Note(n); }
  int calls = 0;
  TQULONG lastLength = 0;

 private:
  TQSTATUS Note(TQULONG n) {
    ++calls;
    lastLength = n;
    return TQ_S_OK;
  }
};

// An order whose GetState fails.
class FailingOrder : public TQObjectImpl<TQQI_ALT, ITQOrder> {
 public:
  TQSTATUS GetState(TQULONG*, TQULONG*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS AddClient(ITQThread*) override { return TQ_E_FAIL; }
  TQSTATUS Cancel() override { return TQ_E_FAIL; }
  TQSTATUS Done(TQULONG) override { return TQ_E_FAIL; }
};

class JvBase : public ::testing::Test {
 protected:
  void SetUp() override {
    vm_.Declare(kDecls);
    nmi::ClassBuilder(kJvGetStateHolder).Data<JvGetStateIOrder>().Define();
    nmi::ClassBuilder(kJvGetBufferHolder).Data<JvGetBufferIStream>().Define();
    for (const char* cls : {kJvCharsetConverterClass, kJvNLSEnvironmentClass}) {
      if (FindClass(nullptr, cls, 1) == nullptr) {
        nmi::DefineClass(cls, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM));
      }
    }
    ASSERT_TRUE(vm_.LoadLibrary("jvbase"));
    native_ = nmi::NewObject("com/zivezevivi/util/TQnative");
  }
  void TearDown() override {
    for (Hjava_lang_Object* h : kept_) Drop(h);
  }

  // Gives back the reference a COM handle holds.
  static void Drop(Hjava_lang_Object* h) {
    if (h == nullptr || h->obj == nullptr || !nmi::IsInstanceOf(h, kTQJavaCOMClass)) return;
    TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(static_cast<HCOM*>(h))->pUnk)));
  }
  // A wrapper a native made, dropped at the end of the test.
  template <class H>
  H* Keep(H* h) {
    kept_.push_back(h);
    return h;
  }
  // A handle of class `cls` over p; p's creation reference goes to it.
  HCOM* Wrap(IUnknown* p, const std::string& cls) {
    TQComPtr<IUnknown> creation(p);
    return Keep(tqtest::NewCOM(p, ("com/zivezevivi/util/" + cls).c_str()));
  }
  template <class I>
  static I* Native(HCOM* h) {
    return static_cast<I*>(tqtest::PUnkTarget(h));
  }

  static const char* SigOf(const std::string& cls, const std::string& method) {
    for (const tqjv::NativeDecl& d : kDecls) {
      if (cls == d.cls && method == d.method) return d.sig;
    }
    ADD_FAILURE() << "no native " << cls << "." << method;
    return "()V";
  }
  static std::string ShortName(Hjava_lang_Object* h) {
    std::string name = nmi::ClassName(nmi::ClassOf(h));
    return name.substr(name.rfind('/') + 1);
  }

  template <class... A>
  std::intptr_t Call(Hjava_lang_Object* self, const char* method, A... args) {
    std::intptr_t r = execute_java_dynamic_method(ee_, self, method, SigOf(ShortName(self), method), args...);
    EXPECT_FALSE(exceptionOccurred(ee_)) << method << ": " << nmi::PendingClass(ee_);
    return r;
  }
  template <class... A>
  std::int32_t I(Hjava_lang_Object* self, const char* method, A... args) {
    return static_cast<std::int32_t>(Call(self, method, args...));
  }
  template <class... A>
  Hjava_lang_Object* L(Hjava_lang_Object* self, const char* method, A... args) {
    return reinterpret_cast<Hjava_lang_Object*>(Call(self, method, args...));
  }
  template <class... A>
  std::intptr_t Static(const char* cls, const char* method, A... args) {
    ClassClass* c = FindClass(nullptr, (std::string("com/zivezevivi/util/") + cls).c_str(), 1);
    std::intptr_t r = execute_java_static_method(ee_, c, method, SigOf(cls, method), args...);
    EXPECT_FALSE(exceptionOccurred(ee_)) << method << ": " << nmi::PendingClass(ee_);
    return r;
  }
  // Natives of TQnative (the receiver is not used).
  template <class... A>
  std::int32_t NI(const char* method, A... args) {
    return I(native_, method, args...);
  }
  template <class... A>
  Hjava_lang_Object* NL(const char* method, A... args) {
    return L(native_, method, args...);
  }

  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
  Hjava_lang_Object* native_ = nullptr;
  std::vector<Hjava_lang_Object*> kept_;
};

// ---- Mem ---------------------------------------------------------------------

TEST_F(JvBase, MemBlocksAreHandlesAndUnknownHandlesFreeNothing) {
  auto* rec = new RecordingMalloc;
  HCOM* mem = Wrap(rec->AsObject(), "Mem");
  std::int32_t h = I(mem, "allocnative", 64);
  ASSERT_NE(h, 0);
  void* block = nmi::HandleGet(h, nmi::HandleKind::Memory);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 64);

  // Another allocator's block, a made-up number, a COM object's handle and
  // 0: none is freed or re-pointed.
  HCOM* core = Wrap(TQCreateMalloc(), "Mem");
  std::int32_t other = I(core, "allocnative", 16);
  ASSERT_NE(other, 0);
  for (std::int32_t unknown : {other, h + 100000, tqtest::PUnk(mem), 0}) {
    SCOPED_TRACE(unknown);
    Call(mem, "freenative", unknown);
    EXPECT_TRUE(rec->freed.empty());
    if (unknown != 0) {
      EXPECT_EQ(I(mem, "reallocnative", unknown, 128), 0);
    }
  }
  EXPECT_EQ(nmi::HandleGet(other, nmi::HandleKind::Memory) != nullptr, true);

  // Realloc re-points the same handle at the moved block.
  std::int32_t again = I(mem, "reallocnative", h, 1 << 20);
  EXPECT_EQ(again, h);
  void* moved = nmi::HandleGet(h, nmi::HandleKind::Memory);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(moved)[63], 0xAB);

  // Free drops the handle; a second free of it frees nothing.
  Call(mem, "freenative", h);
  ASSERT_EQ(rec->freed.size(), 1u);
  EXPECT_EQ(rec->freed[0], moved);
  EXPECT_EQ(nmi::HandleGet(h, nmi::HandleKind::Memory), nullptr);
  Call(mem, "freenative", h);
  EXPECT_EQ(rec->freed.size(), 1u);

  // The core allocator cannot reallocate: 0, and its block stays usable
  // under its handle until freed.
  EXPECT_EQ(I(core, "reallocnative", other, 32), 0);
  EXPECT_NE(nmi::HandleGet(other, nmi::HandleKind::Memory), nullptr);
  Call(core, "freenative", other);
  EXPECT_EQ(nmi::HandleGet(other, nmi::HandleKind::Memory), nullptr);
  EXPECT_EQ(I(core, "allocnative", 0), 0);
}

// A handle resolves only as what it was made for.  A Mem block's handle put
// in a ValList's field is no list (no call reaches plain memory as an
// interface, no block is freed through it); a COM object's handle given as a
// pointer value converts to a null pointer.
TEST_F(JvBase, HandlesOfOneKindAreNotTakenForAnother) {
  auto* rec = new RecordingMalloc;
  HCOM* mem = Wrap(rec->AsObject(), "Mem");
  const std::int32_t block = I(mem, "allocnative", 64);
  ASSERT_NE(block, 0);
  std::memset(nmi::HandleGet(block, nmi::HandleKind::Memory), 0, 64);

  auto* list = reinterpret_cast<HCOM*>(nmi::NewObject("com/zivezevivi/util/ValList"));
  ASSERT_NE(list, nullptr);
  unhand(list)->pUnk = block;  // as Java code may store any int there
  EXPECT_EQ(L(list, "getValnative", JStr("s")), nullptr);
  EXPECT_EQ(I(list, "setValnative", JStr("s"), NewJavaTQVAL(3, 3)), 0);
  // Emptying the field (as COMClear does) gives nothing to release and
  // leaves the block's handle alone.
  EXPECT_EQ(nmi::SlotClear(&unhand(list)->pUnk), nullptr);
  EXPECT_NE(nmi::HandleGet(block, nmi::HandleKind::Memory), nullptr);
  EXPECT_TRUE(rec->freed.empty());

  // A COM object's handle as a pointer value: no address.
  HVal* ptr = NewJavaTQVAL(24, 24);
  Tag(ptr).i = tqtest::PUnk(mem);
  tagTQVAL* v = TQJavaGetTQVAL(ptr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->pvoidVal, nullptr);
  TQJavaClearTQVAL(v);
  delete v;
  Call(mem, "freenative", block);
  EXPECT_EQ(rec->freed.size(), 1u);
}

// ---- Order and Packet ----------------------------------------------------------

TEST_F(JvBase, OrderStateHolderAndStatuses) {
  HCOM* order = Wrap(static_cast<ITQOrder*>(new TQOrder(nullptr)), "Order");
  auto state = [&](HCOM* o) -> const JvGetStateIOrder* {
    Hjava_lang_Object* h = L(o, "getStatenative");
    return h == nullptr ? nullptr : static_cast<JvGetStateIOrder*>(h->obj);
  };
  const JvGetStateIOrder* s = state(order);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, static_cast<std::int32_t>(TQORDER_PENDING));
  EXPECT_EQ(I(order, "donenative", 7), 0);
  s = state(order);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::tuple(s->state, s->value, s->percent), std::tuple(1, 7, 100));
  // A finished order refuses a client; the status comes through.
  EXPECT_EQ(I(order, "addClientnative", static_cast<HCOM*>(nullptr)),
            static_cast<std::int32_t>(Native<ITQOrder>(order)->AddClient(nullptr)));
  // A failing order gives null, not a holder of zeros; its statuses pass.
  HCOM* failing = Wrap(static_cast<ITQOrder*>(new FailingOrder), "Order");
  EXPECT_EQ(state(failing), nullptr);
  EXPECT_EQ(I(failing, "cancelnative"), static_cast<std::int32_t>(TQ_E_FAIL));
  // No order: 0 and null, nothing called.
  HCOM* none = Keep(tqtest::NewCOM(nullptr, "com/zivezevivi/util/Order"));
  EXPECT_EQ(state(none), nullptr);
  EXPECT_EQ(I(none, "cancelnative"), 0);
}

TEST_F(JvBase, PacketHeaderBothWays) {
  ITQBuffer* b = TQCreateBuffer();
  ASSERT_EQ(b->Alloc(4), TQ_S_OK);
  HCOM* packet = Wrap(b, "Packet");
  auto* hdr = static_cast<Hcom_zivezevivi_types_TQMessageHdr*>(nmi::NewObject(kTQJavaMessageHdrClass));
  std::int32_t words[4] = {1, -2, 0x12345678, 4};
  std::memcpy(unhand(hdr)->words, words, sizeof words);
  EXPECT_EQ(I(packet, "setHeadernative", hdr), 0);
  tqjv::Ref<ITQPacket> p(static_cast<ITQPacket*>(TQJavaGetInterface(packet, IID_ITQPacket)));
  EXPECT_EQ(p->GetHeader()->words[1], 0xFFFFFFFEu);
  auto* back = reinterpret_cast<Hcom_zivezevivi_types_TQMessageHdr*>(L(packet, "getHeadernative"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::memcmp(unhand(back)->words, words, sizeof words), 0);
}

// ---- Stream and StreamBuffer ------------------------------------------------------

TEST_F(JvBase, StreamNativesOnBothClassesAndTheStreamData) {
  for (const char* cls : {"Stream", "StreamBuffer"}) {
    SCOPED_TRACE(cls);
    HCOM* made = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateStreamBuffer")));
    ASSERT_NE(made, nullptr);
    HCOM* s = Keep(tqtest::NewCOM(Native<IUnknown>(made), (std::string("com/zivezevivi/util/") + cls).c_str()));
    HCOM* sb = made;  // the StreamBuffer wrapper reads the data
    struct Send {
      const char* text;
      std::int32_t length;
      std::int32_t status;
    };
    // At most the converted string's bytes go out, never the caller's
    // length beyond them; a negative length sends nothing.
    for (Send c : {Send{"hello", 3, 0}, Send{"hi", 100, 0}, Send{"xyz", -1, kInvalidArg}, Send{"", 5, 0}}) {
      EXPECT_EQ(I(s, "sendnative", 0, JStr(c.text), c.length), c.status) << c.text;
    }
    HCOM* buf = Wrap(TQCreateBufferFromString("AB"), "Buffer");
    EXPECT_EQ(I(s, "sendBuffernative", 0, buf), 0);
    EXPECT_EQ(I(sb, "getStreamDataSizenative"), 8);
    EXPECT_EQ(ArrayBytes(L(sb, "getStreamDatanative")), (Bytes{'h', 'e', 'l', 'h', 'i', 'A', 'B', 0}));
    EXPECT_EQ(I(s, "flushnative"), 0);
    // No downstream: GetBuffer succeeds with nothing, attributes stay as given.
    Hjava_lang_Object* holder = L(s, "getBuffernative");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(static_cast<JvGetBufferIStream*>(holder->obj)->buffer, nullptr);
    EXPECT_EQ(I(s, "setAttributesnative", 3, 42), 42);
    EXPECT_EQ(I(s, "getAttributesnative", 3), 0);
    EXPECT_EQ(I(s, "closenative"), 0);
  }
  // A stream that is no stream buffer has no stream data.
  auto* filter = new TQStream_Filter(nullptr);
  HCOM* plain = Wrap(static_cast<ITQStream*>(filter), "StreamBuffer");
  EXPECT_EQ(L(plain, "getStreamDatanative"), nullptr);
  EXPECT_EQ(I(plain, "getStreamDataSizenative"), 0);
  EXPECT_EQ(I(plain, "sendnative", 0, JStr("x"), 1), 0);
  // The automatic variant keeps what it has not flushed.
  HCOM* autob = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateStreamBufferAuto")));
  EXPECT_EQ(I(autob, "sendnative", 0, JStr("abc"), 3), 0);
  EXPECT_EQ(ArrayBytes(L(autob, "getStreamDatanative")), (Bytes{'a', 'b', 'c'}));
  // An empty stream buffer gives an empty array.
  HCOM* empty = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateStreamBuffer")));
  Hjava_lang_Object* none = L(empty, "getStreamDatanative");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(obj_length(none), 0);
}

// ---- OutputStream and InputStream ---------------------------------------------------

TEST_F(JvBase, TypedStreamsWriteThePackedFormAndReadItBack) {
  ITQOutputStream* os = nullptr;
  ASSERT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, &os), TQ_S_OK);
  HCOM* out = Wrap(os, "OutputStream");
  constexpr std::int32_t kFail = static_cast<std::int32_t>(TQ_E_FAIL);
  EXPECT_EQ(I(out, "getModenative"), 2);
  EXPECT_EQ(I(out, "writeBytenative", 0x1FE), 0);  // narrowed to 0xFE
  EXPECT_EQ(I(out, "writeCharnative", 'q'), 0);
  EXPECT_EQ(I(out, "writeShortnative", -2), 0);
  EXPECT_EQ(I(out, "writeUShortnative", 0x1FFFF), 0);  // narrowed to 0xFFFF
  EXPECT_EQ(I(out, "writeLongnative", -3), 0);
  EXPECT_EQ(I(out, "writeULongnative", static_cast<std::int32_t>(0xCAFEBABEu)), 0);
  // The packed encoding has no booleans, and the core streams no floating
  // values: their statuses come through.
  EXPECT_EQ(I(out, "writeBooleannative", 1), kFail);
  EXPECT_EQ(I(out, "writeFloatnative", 1.5f), kFail);
  EXPECT_EQ(I(out, "writeDoublenative", -2.0), kFail);
  EXPECT_EQ(I(out, "writeStringnative", JStr("hi")), 0);
  EXPECT_EQ(I(out, "writeBytesnative", JavaBytes(Bytes{7, 8})), 0);
  std::int32_t at = I(out, "getPositionLongnative", 5);
  EXPECT_EQ(at, 19);
  EXPECT_EQ(I(out, "writePositionLongnative", at, 6), 0);
  EXPECT_EQ(I(out, "getPositionnative"), 23);
  HCOM* buffer = Keep(reinterpret_cast<HCOM*>(L(out, "toBuffernative")));
  ASSERT_NE(buffer, nullptr);
  Bytes form = ArrayBytes(L(buffer, "getAddressnative"));
  EXPECT_EQ(form, Hex("FE 71 FFFE FFFF FFFFFFFD CAFEBABE 686900 0708 00000006"));

  ITQInputStream* is = nullptr;
  ASSERT_EQ(TQCreateInputStream(TQSTREAM_PACKED, form.data(), static_cast<TQULONG>(form.size()), &is), TQ_S_OK);
  HCOM* in = Wrap(is, "InputStream");
  EXPECT_EQ(I(in, "readBytenative"), -2);  // sign-extended
  EXPECT_EQ(I(in, "readCharnative"), 'q');
  EXPECT_EQ(I(in, "readShortnative"), -2);
  EXPECT_EQ(I(in, "readUShortnative"), 0xFFFF);
  EXPECT_EQ(I(in, "readLongnative"), -3);
  EXPECT_EQ(static_cast<std::uint32_t>(I(in, "readULongnative")), 0xCAFEBABEu);
  // Failed reads: false, 0.0.
  EXPECT_EQ(I(in, "readBooleannative"), 0);
  EXPECT_EQ(std::bit_cast<float>(I(in, "readFloatnative")), 0.0f);
  bool raised = true;
  EXPECT_EQ(TQJavaExecuteDouble(ee_, in, "readDoublenative", "()D", &raised), 0.0);
  EXPECT_FALSE(raised);
  EXPECT_EQ(Narrow(L(in, "readStringnative")), "hi");
  HArrayOfByte* two = JavaBytes(Bytes{0, 0});
  EXPECT_EQ(I(in, "readBytesnative", two), 0);
  EXPECT_EQ(ArrayBytes(two), (Bytes{7, 8}));
  // A zero-length array asks for 0 bytes and gives the stream's status.
  EXPECT_EQ(I(in, "readBytesnative", JavaBytes(Bytes{})), 0);
  EXPECT_EQ(I(in, "readLongnative"), 6);
  // At the end: a string is null, a number 0.
  EXPECT_EQ(L(in, "readStringnative"), nullptr);
  EXPECT_EQ(I(in, "readLongnative"), 0);
  EXPECT_EQ(I(in, "setPositionnative", 1), 0);
  EXPECT_EQ(I(in, "readCharnative"), 'q');
  // The byte order flag: false for 0, true once set, false without a stream.
  EXPECT_EQ(I(in, "getByteOrdernative"), 0);
  EXPECT_EQ(I(in, "setByteOrdernative", 1), 0);
  EXPECT_EQ(I(in, "getByteOrdernative"), 1);
  HCOM* none = Keep(tqtest::NewCOM(nullptr, "com/zivezevivi/util/InputStream"));
  EXPECT_EQ(I(none, "getByteOrdernative"), 0);
  EXPECT_EQ(L(none, "readStringnative"), nullptr);

  // Booleans travel in the aligned encoding.
  ASSERT_EQ(TQCreateOutputStream(TQSTREAM_ALIGNED, &os), TQ_S_OK);
  HCOM* aligned = Wrap(os, "OutputStream");
  EXPECT_EQ(I(aligned, "writeBooleannative", 7), 0);
  HCOM* abuf = Keep(reinterpret_cast<HCOM*>(L(aligned, "toBuffernative")));
  Bytes aform = ArrayBytes(L(abuf, "getAddressnative"));
  EXPECT_EQ(aform, Hex("01"));
  ASSERT_EQ(TQCreateInputStream(TQSTREAM_ALIGNED, aform.data(), static_cast<TQULONG>(aform.size()), &is), TQ_S_OK);
  HCOM* ain = Wrap(is, "InputStream");
  EXPECT_EQ(I(ain, "readBooleannative"), 1);
}

// ---- EnumObject and Lock --------------------------------------------------------------

TEST_F(JvBase, EnumeratorHandsOutWrappersUntilTheEnd) {
  auto* e = new TQEnumObject;
  TQComPtr<ITQBuffer> a(TQCreateBufferFromString("a"));
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString("b"));
  ASSERT_EQ(e->AppendObject(0, a.get()), TQ_S_OK);
  ASSERT_EQ(e->AppendObject(0, b.get()), TQ_S_OK);
  HCOM* en = Wrap(static_cast<ITQEnumObject*>(e), "EnumObject");
  EXPECT_EQ(I(en, "enumCountnative"), 2);
  for (int round = 0; round < 2; ++round) {
    for (ITQBuffer* want : {a.get(), b.get()}) {
      auto* h = Keep(reinterpret_cast<HCOM*>(L(en, "enumNextnative")));
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(nmi::ClassName(nmi::ClassOf(h)), std::string(kTQJavaCOMClass));
      tqjv::Ref<ITQBuffer> got(static_cast<ITQBuffer*>(TQJavaGetInterface(h, IID_ITQBuffer)));
      EXPECT_EQ(got.get(), want);
    }
    EXPECT_EQ(L(en, "enumNextnative"), nullptr);
    EXPECT_EQ(I(en, "enumResetnative", 0), 0);
  }
}

TEST_F(JvBase, CoreLockThroughItsNatives) {
  HCOM* lock = Wrap(static_cast<ITQLock*>(new OETLock), "Lock");
  HArrayOfByte* key = JavaBytes(std::string("k1"));
  EXPECT_EQ(I(lock, "locknative", 1, key, 2), 0);
  EXPECT_EQ(I(lock, "changeModenative", 1, 0, key, 2), 0);
  EXPECT_EQ(I(lock, "unlocknative", 1, key, 2), 0);
}

// ---- The length rule ----------------------------------------------------------------

// Every native that takes a Java array with a length (and an offset) uses
// them only within the array; otherwise nothing is called.
TEST_F(JvBase, LengthRuleTable) {
  auto* rec = new RecordingLock;
  HCOM* lock = Wrap(static_cast<ITQLock*>(rec), "Lock");
  struct Case {
    const char* what;
    int arrayLength;  // -1: a null array
    std::int32_t offset, length;
    bool used;
  };
  const Case cases[] = {
      {"below", 10, 0, 4, true},
      {"at", 10, 0, 10, true},
      {"above", 10, 0, 11, false},
      {"negative length", 10, 0, -1, false},
      {"null, 0", -1, 0, 0, true},
      {"null, 1", -1, 0, 1, false},
      {"offset at the end", 10, 10, 0, true},
      {"offset past it", 10, 8, 3, false},
      {"negative offset", 10, -1, 2, false},
      {"sum overflows", 10, 5, 0x7FFFFFFF, false},
  };
  const std::string bytes = "0123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HArrayOfByte* a = c.arrayLength < 0 ? nullptr
                                        : JavaBytes(bytes.substr(0, static_cast<std::size_t>(c.arrayLength)));
    const bool plain = c.offset == 0;  // natives without an offset
    if (plain) {
      // Lock: the status or 0x80240002, the lock called or not.
      for (const char* m : {"locknative", "unlocknative"}) {
        int before = rec->calls;
        EXPECT_EQ(I(lock, m, 0, a, c.length), c.used ? 0 : kInvalidArg) << m;
        EXPECT_EQ(rec->calls, before + (c.used ? 1 : 0)) << m;
      }
      int before = rec->calls;
      EXPECT_EQ(I(lock, "changeModenative", 0, 1, a, c.length), c.used ? 0 : kInvalidArg);
      EXPECT_EQ(rec->calls, before + (c.used ? 1 : 0));
      // ValList.setValBLOBnative: stored or not.
      HCOM* list = Wrap(TQCreateValList(), "ValList");
      std::int32_t st = I(list, "setValBLOBnative", JStr("k"), a, c.length);
      if (c.used) {
        EXPECT_EQ(I(list, "getValBLOBSizenative", JStr("k")), c.length);
      } else {
        EXPECT_EQ(st, kInvalidArg);
        EXPECT_EQ(I(list, "countnative"), 0);
      }
      // Buffer.setDatanative.
      HCOM* buf = Wrap(TQCreateBuffer(), "Buffer");
      std::int32_t bst = I(buf, "setDatanative", a, c.length);
      if (!c.used) {
        EXPECT_EQ(bst, kInvalidArg);
        EXPECT_EQ(I(buf, "getSizenative"), 0);
      }
      // TQnative.nativeSetValListStringFromBytes: a null array or a length
      // below 1 keeps its own answer (0, nothing stored).
      HCOM* list2 = Wrap(TQCreateValList(), "ValList");
      std::int32_t sst = NI("nativeSetValListStringFromBytes", list2, JStr("s"), a, c.length);
      bool stored = c.used && a != nullptr && c.length >= 1;
      EXPECT_EQ(sst, stored || a == nullptr || c.length < 1 ? 0 : kInvalidArg);
      EXPECT_EQ(I(list2, "countnative"), stored ? 1 : 0);
      // Util key: the key's converted bytes are the array here.
      Hjava_lang_Object* enc = reinterpret_cast<Hjava_lang_Object*>(Static(
          "Util", "encipherStringnative", JStr("text"),
          a == nullptr ? nullptr : JStr(bytes.substr(0, static_cast<std::size_t>(c.arrayLength))), c.length));
      EXPECT_EQ(enc != nullptr, c.used && a != nullptr && c.length >= 1);
    }
    // nativeSendBytesToStream: with an offset; its own answer (0, nothing
    // sent) for a null array or a length below 1.
    HCOM* sb = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateStreamBuffer")));
    std::int32_t sst = NI("nativeSendBytesToStream", sb, a, c.offset, c.length);
    bool sent = c.used && a != nullptr && c.length >= 1;
    EXPECT_EQ(sst, sent || a == nullptr || c.length < 1 ? 0 : kInvalidArg);
    EXPECT_EQ(ArrayBytes(L(sb, "getStreamDatanative")),
              sent ? Bytes(bytes.begin() + c.offset, bytes.begin() + c.offset + c.length) : Bytes{});
    // nativeBytesToString: null outside the array (the thread has no
    // environment here, so inside it is null too; see the NLS test).
    EXPECT_EQ(NL("nativeBytesToString", a, c.offset, c.length), nullptr);
    // nativeDetectEncoding: null outside the array, nothing called.
    EXPECT_EQ(NL("nativeDetectEncoding", static_cast<HCOM*>(nullptr), a, c.length), nullptr);
  }
}

// ---- ValList ------------------------------------------------------------------------

// Java values through setValnative land in the list as their binary form;
// getValnative gives them back, and they go into a second list unchanged.
TEST_F(JvBase, TypedValuesRoundTripThroughTheListNatives) {
  struct Case {
    const char* what;
    std::int32_t type, tagType, r1, r2, r3;
    std::int32_t i;
    float f;
    double d;
    Hjava_lang_Object* l;
    std::string form;
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, 0, 0, 0, 0, 0, nullptr, "0000 0000 0000 0000"},
      {"i2", 2, 2, 0, 0, 0, -2, 0, 0, nullptr, "0002 0000 0000 0000 FFFE"},
      {"i4", 3, 3, 0x10007, 8, -1, 0x12345678, 0, 0, nullptr, "0003 0000 0000 0000 12345678"},
      {"float", 4, 4, 0, 0, 0, 0, 1.5f, 0, nullptr, "0004 0000 0000 0000 3FC00000"},
      {"double", 5, 5, 0, 0, 0, 0, 0, 0.1, nullptr, "0005 0000 0000 0000 3FB999999999999A"},
      {"status", 10, 10, 0, 0, 0, static_cast<std::int32_t>(0x8024000Du), 0, 0, nullptr,
       "000A 0000 0000 0000 8024000D"},
      {"bool", 11, 11, 0, 0, 0, 1, 0, 0, nullptr, "000B 0000 0000 0000 0001"},
      {"ui2", 18, 18, 0, 0, 0, 0x7FFF1234, 0, 0, nullptr, "0012 0000 0000 0000 1234"},
      {"ui4", 19, 19, 0, 0, 0, static_cast<std::int32_t>(0xCAFEBABEu), 0, 0, nullptr,
       "0013 0000 0000 0000 CAFEBABE"},
      {"string", 30, 30, 0, 0, 0, 0, 0, 0, JStr("hello"), "001E 0000 0000 0000 00000005 68656C6C6F"},
      {"block", 65, 65, 7, 8, 9, 0, 0, 0, JavaBytes(Bytes{1, 2, 3}), "0041 0003 0000 0000 00000003 010203"},
      {"type and tagType differ", 3, 30, 0, 0, 0, 5, 0, 0, JStr("x"), "001E 0000 0000 0000 00000001 78"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* list = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateValList")));
    ASSERT_NE(list, nullptr);
    HVal* v = NewJavaTQVAL(c.type, c.tagType, c.r1, c.r2, c.r3);
    Tag(v).i = c.i;
    Tag(v).f = c.f;
    Tag(v).d = c.d;
    Tag(v).l = c.l;
    ASSERT_EQ(I(list, "setValnative", JStr("a"), v), 0);
    const Bytes golden = Hex("BEADCAB2 00000001 00000001 61 " + c.form);
    EXPECT_EQ(Marshalled(Native<ITQValList>(list)), golden);
    auto* back = reinterpret_cast<HVal*>(L(list, "getValnative", JStr("a")));
    ASSERT_NE(back, nullptr);
    auto* list2 = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateValList")));
    ASSERT_EQ(I(list2, "setValnative", JStr("a"), back), 0);
    EXPECT_EQ(Marshalled(Native<ITQValList>(list2)), golden);
    auto* borrowed = reinterpret_cast<HVal*>(L(list, "getValByRefnative", JStr("a")));
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(unhand(borrowed)->type, unhand(back)->type);
  }
}

TEST_F(JvBase, ValueListNatives) {
  auto* list = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateValList")));
  ASSERT_NE(list, nullptr);
  // The list keeps a deep copy: changing the Java value later changes nothing.
  HVal* v = NewJavaTQVAL(30, 30);
  Tag(v).l = JStr("first");
  EXPECT_EQ(I(list, "setValByRefnative", JStr("s"), v), 0);
  Tag(v).l = JStr("changed");
  HVal* got = reinterpret_cast<HVal*>(L(list, "getValnative", JStr("s")));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Narrow(Tag(got).l), "first");
  EXPECT_EQ(Narrow(L(list, "getValStringnative", JStr("s"))), "first");
  // So do a long string, a byte block changed in place afterwards, and a
  // long key.
  const std::string longText(300, 'q');
  Tag(v).l = JStr(longText.c_str());
  EXPECT_EQ(I(list, "setValnative", JStr("s"), v), 0);
  EXPECT_EQ(Narrow(L(list, "getValStringnative", JStr("s"))), longText);
  HVal* block = NewJavaTQVAL(65, 65);
  auto* bytes = JavaBytes(Bytes(1000, 0x11));
  Tag(block).l = bytes;
  EXPECT_EQ(I(list, "setValnative", JStr("blk"), block), 0);
  std::memset(unhand(reinterpret_cast<HArrayOfByte*>(bytes))->body, 0x22, 1000);
  EXPECT_EQ(ArrayBytes(L(list, "getValBLOBnative", JStr("blk"))), Bytes(1000, 0x11));
  EXPECT_EQ(I(list, "removeValnative", JStr("blk")), 0);
  const std::string longKey(400, 'k');
  EXPECT_EQ(I(list, "setValIntnative", JStr(longKey.c_str()), 77), 0);
  EXPECT_EQ(I(list, "getValIntnative", JStr(longKey.c_str())), 77);
  EXPECT_EQ(I(list, "getValIntnative", JStr(longKey.substr(0, 399).c_str())), 0);
  EXPECT_EQ(I(list, "removeValnative", JStr(longKey.c_str())), 0);

  EXPECT_EQ(I(list, "setValIntnative", JStr("n"), -5), 0);
  EXPECT_EQ(I(list, "getValIntnative", JStr("n")), -5);
  EXPECT_EQ(I(list, "setValStringnative", JStr("t"), JStr("text")), 0);
  EXPECT_EQ(I(list, "setValBLOBnative", JStr("b"), JavaBytes(Bytes{9, 8, 7, 6}), 3), 0);
  EXPECT_EQ(ArrayBytes(L(list, "getValBLOBnative", JStr("b"))), (Bytes{9, 8, 7}));
  EXPECT_EQ(I(list, "getValBLOBSizenative", JStr("b")), 3);
  // A 0-byte block gives null, not an empty array.
  EXPECT_EQ(I(list, "setValBLOBnative", JStr("z"), JavaBytes(Bytes{1}), 0), 0);
  EXPECT_EQ(L(list, "getValBLOBnative", JStr("z")), nullptr);
  EXPECT_EQ(I(list, "countnative"), 5);
  // Keys until the list has no next one, then null.
  EXPECT_EQ(I(list, "resetPositionnative"), 0);
  std::vector<std::string> keys;
  while (Hjava_lang_Object* k = L(list, "getNextKeynative")) keys.push_back(Narrow(k));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "n", "s", "t", "z"}));
  EXPECT_EQ(L(list, "getNextKeynative"), nullptr);
  EXPECT_EQ(I(list, "removeValnative", JStr("t")), 0);
  EXPECT_EQ(L(list, "getValStringnative", JStr("t")), nullptr);
  EXPECT_EQ(L(list, "getValnative", JStr("t")), nullptr);
  // A null key reaches the list, which answers with its own status.
  EXPECT_NE(I(list, "setValIntnative", static_cast<Hjava_lang_String*>(nullptr), 1), 0);
  // A value that does not convert (type 31) reaches SetVal as null.
  EXPECT_NE(I(list, "setValnative", JStr("w"), NewJavaTQVAL(31, 31)), 0);
  EXPECT_EQ(I(list, "countnative"), 4);

  // The TQnative byte forms of list strings.
  HArrayOfByte* ten = JavaBytes(std::string("abcdefghij"));
  EXPECT_EQ(NI("nativeSetValListStringFromBytes", list, JStr("p"), ten, 3), 0);
  EXPECT_EQ(Narrow(L(list, "getValStringnative", JStr("p"))), "abc");
  EXPECT_EQ(ArrayBytes(NL("nativeGetValListStringAsBytes", list, JStr("p"))), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(NL("nativeGetValListStringAsBytes", list, JStr("missing")), nullptr);
  EXPECT_EQ(NI("nativeSetValListStringFromBytes", list, static_cast<Hjava_lang_String*>(nullptr), ten, 3), 0);
}

// ---- Buffer ---------------------------------------------------------------------------

TEST_F(JvBase, BufferGivesCopiesAndTakesDataBack) {
  auto* buf = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateBuffer")));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(I(buf, "allocnative", 4), 0);
  EXPECT_EQ(I(buf, "getSizenative"), 4);
  EXPECT_EQ(I(buf, "setDatanative", JavaBytes(Bytes{1, 2, 3, 4, 5}), 4), 0);
  HArrayOfByte* copy = reinterpret_cast<HArrayOfByte*>(L(buf, "getAddressnative"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ArrayBytes(copy), (Bytes{1, 2, 3, 4}));
  unhand(copy)->body[0] = 'x';  // a copy, not a view
  EXPECT_EQ(Native<ITQBuffer>(buf)->GetAddress()[0], 1);
  EXPECT_EQ(I(buf, "setDatanative", copy, 2), 0);
  EXPECT_EQ(ArrayBytes(L(buf, "getAddressnative")), (Bytes{'x', 2, 3, 4}));
  auto* text = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateBufferFromString", JStr("hey"))));
  EXPECT_EQ(ArrayBytes(L(text, "getAddressnative")), (Bytes{'h', 'e', 'y', 0}));
}

// ---- Util and the TQnative utilities -----------------------------------------------------

TEST_F(JvBase, CiphersFitTheirInputAndRoundTrip) {
  const std::string shortText = "The quick brown fox";
  const std::string longText(1000, 'z');  // beyond the fixed result buffers
  for (const std::string& text : {shortText, std::string(87, 'q'), longText}) {
    SCOPED_TRACE(text.size());
    Hjava_lang_Object* enc = reinterpret_cast<Hjava_lang_Object*>(
        Static("Util", "encipherStringnative", JStr(text), JStr("secret!"), 6));
    ASSERT_NE(enc, nullptr);
    std::vector<char> direct(11 * ((text.size() + 8) / 8 * 2) + 1);
    ASSERT_EQ(
        orvaneencipherstringkey(text.c_str(), direct.data(), "secret", 6, static_cast<TQULONG>(direct.size())),
        TQ_S_OK);
    EXPECT_EQ(Narrow(enc), std::string(direct.data()));
    Hjava_lang_Object* dec =
        reinterpret_cast<Hjava_lang_Object*>(Static("Util", "decipherStringnative", enc, JStr("secret"), 6));
    EXPECT_EQ(Narrow(dec), text);
    // The install root's key.
    Hjava_lang_Object* enc2 = NL("nativeTQCrypt2", JStr(text));
    ASSERT_NE(enc2, nullptr);
    EXPECT_EQ(Narrow(NL("nativeTQDecrypt2", enc2)), text);
  }
  // Null text or key, a key length beyond the key: null.
  EXPECT_EQ(Static("Util", "encipherStringnative", static_cast<Hjava_lang_String*>(nullptr), JStr("k"), 1), 0);
  EXPECT_EQ(Static("Util", "encipherStringnative", JStr("t"), static_cast<Hjava_lang_String*>(nullptr), 1), 0);
  EXPECT_EQ(Static("Util", "encipherStringnative", JStr("t"), JStr("key"), 4), 0);
  // A malformed enciphered text (odd number of words) gives null.
  EXPECT_EQ(NL("nativeTQDecrypt2", JStr("0x1")), nullptr);
}

TEST_F(JvBase, PasswordHashAndElfHash) {
  // A "$6$" hash is longer than 64 bytes and comes out whole.
  Hjava_lang_Object* h6 = NL("nativeTQCrypt", JStr("password"), JStr("$6$saltsaltsalt$"));
  ASSERT_NE(h6, nullptr);
  std::string want = crypt("password", "$6$saltsaltsalt$");
  EXPECT_GT(want.size(), 64u);
  EXPECT_EQ(Narrow(h6), want);
  EXPECT_EQ(Narrow(NL("nativeTQCrypt", JStr("pw"), JStr("ab"))), std::string(crypt("pw", "ab")));
  EXPECT_EQ(NL("nativeTQCrypt", static_cast<Hjava_lang_String*>(nullptr), JStr("ab")), nullptr);

  TQULONG elf = 0;
  ASSERT_EQ(TQELFHash("\xE9t\xE9", &elf), TQ_S_OK);
  EXPECT_EQ(static_cast<TQULONG>(Static("TQnative", "ELFHashnative", tqtest::JavaString(u"\u00E9t\u00E9"))), elf);
  EXPECT_EQ(Static("TQnative", "ELFHashnative", static_cast<Hjava_lang_String*>(nullptr)), 0);
}

// ---- nativeWaitForOrder over the real thread and event modules ----------------------------

class JvBaseOrders : public JvBase {
 protected:
  static void SetUpTestSuite() {
    ctx_ = new tqtest::FakeContext;
    log_ = new tqtest::CaptureLog;
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    for (auto [name, clsid, out] : {std::tuple{"threadmod", &CLSID_TQModuleThread_Basic, &threads_},
                                    std::tuple{"eventmod", &CLSID_TQModuleEvent_Basic, &events_}}) {
      void* lib = dlopen(tqtest::LibPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(lib, nullptr) << dlerror();
      TQComPtr<IClassFactory> cf;
      ASSERT_EQ(TQLibraryCreateClassFactory(lib, *clsid, cf.put()), TQ_S_OK);
      ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, reinterpret_cast<void**>(out)), TQ_S_OK);
      ASSERT_EQ((*out)->Init(ctx_->AsObject()), TQ_S_OK);
    }
  }
  // An Object[] of the given elements.
  static HArrayOfObject* Orders(std::initializer_list<Hjava_lang_Object*> elements) {
    auto* a = reinterpret_cast<HArrayOfObject*>(ArrayAlloc(T_CLASS, static_cast<int>(elements.size())));
    int i = 0;
    for (Hjava_lang_Object* e : elements) unhand(a)->body[i++] = e;
    return a;
  }
  // nativeWaitForOrder on a thread of its own (the event manager serves
  // threads it adopts).
  std::int32_t Wait(HArrayOfObject* orders, HCOM* source, std::int32_t timeout) {
    std::int32_t r = 0;
    std::thread([&] {
      r = static_cast<std::int32_t>(execute_java_dynamic_method(
          EE(), native_, "nativeWaitForOrder", SigOf("TQnative", "nativeWaitForOrder"), orders, source, timeout));
    }).join();
    return r;
  }
  static inline ITQModule* threads_ = nullptr;
  static inline ITQModule* events_ = nullptr;
  static inline tqtest::FakeContext* ctx_ = nullptr;
  static inline tqtest::CaptureLog* log_ = nullptr;
};

TEST_F(JvBaseOrders, WaitForOrderCases) {
  HCOM* source = Keep(tqtest::NewCOM(ctx_->AsObject()));
  auto* pending = new TQOrder(ctx_);
  auto* later = new TQOrder(ctx_);
  HCOM* p = Wrap(static_cast<ITQOrder*>(pending), "Order");
  HCOM* q = Wrap(static_cast<ITQOrder*>(later), "Order");

  // An order done on another thread while the wait runs: its index.
  std::thread doer([&] {
    std::this_thread::sleep_for(100ms);
    later->Done(5);
  });
  EXPECT_EQ(Wait(Orders({p, q}), source, 10), 1);
  doer.join();
  // A time-out: -1 once the wall clock's next second has begun (timers
  // fall due at whole seconds, so up to a second later).
  const TQLONGLONG s0 = TQGetWallSeconds();
  EXPECT_EQ(Wait(Orders({p}), source, 1), -1);
  EXPECT_GT(TQGetWallSeconds(), s0);
  // All-null elements (a string is no order either): the wait reports none.
  EXPECT_EQ(Wait(Orders({nullptr, JStr("not an order")}), source, 1), -1);
  // An order already done is found at once.
  EXPECT_EQ(Wait(Orders({nullptr, q}), source, 0), 1);
  // No orders, no source: -1 without a wait.
  EXPECT_EQ(Wait(Orders({}), source, 0), -1);
  EXPECT_EQ(Wait(nullptr, source, 0), -1);
  EXPECT_EQ(Wait(Orders({q}), nullptr, 0), -1);
  EXPECT_EQ(Wait(Orders({q}), Keep(tqtest::NewCOM(nullptr)), 0), -1);
}

// ---- National-language functions, with the real NLS module ----------------------------------

TEST_F(JvBase, NationalLanguageNatives) {
  tqtest::JavaNLS nls;
  ASSERT_TRUE(nls.Ok());
  tqtest::CountingEnvironment* env = nls.Use("UTF-8");
  ASSERT_NE(env, nullptr);
  HCOM* ctx = Keep(tqtest::NewCOM(nls.context()));
  HCOM* noCtx = Keep(tqtest::NewCOM(nullptr));

  EXPECT_EQ(NI("nativeIsInternational"), 1);
  EXPECT_EQ(Narrow(NL("nativeGetCharset")), "UTF-8");
  EXPECT_NE(NL("nativeGetLocale"), nullptr);
  EXPECT_NE(NL("nativeGetPlatformLocale", ctx), nullptr);
  EXPECT_NE(NL("nativeGetPlatformCharset", ctx), nullptr);
  EXPECT_EQ(NL("nativeGetPlatformLocale", noCtx), nullptr);
  EXPECT_NE(NL("nativeGetPlatformCharset", noCtx), nullptr);  // the thread environment's context
  EXPECT_EQ(NI("nativeIsCharsetNameValid", ctx, JStr("UTF-8")), 1);
  EXPECT_EQ(NI("nativeIsCharsetNameValid", ctx, JStr("no-such-charset")), 0);
  EXPECT_EQ(NI("nativeIsCharsetNameValid", noCtx, JStr("UTF-8")), 0);
  EXPECT_EQ(NI("nativeIsLocaleAvailable", ctx, static_cast<Hjava_lang_String*>(nullptr)), 0);
  EXPECT_NE(NL("nativeGetNormalizedCharsetName", ctx, JStr("utf8")), nullptr);
  auto* locales = Keep(reinterpret_cast<HCOM*>(NL("nativeGetAvailableLocaleNames", ctx)));
  ASSERT_NE(locales, nullptr);
  EXPECT_GT(I(locales, "countnative"), 0);

  // The converter and the environment come as wrappers of their classes
  // holding the objects themselves.
  auto* conv =
      Keep(reinterpret_cast<HCOM*>(NL("nativeGetCharsetConverter", ctx, JStr("UTF-8"), JStr("ISO-8859-1"))));
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(nmi::ClassName(nmi::ClassOf(conv)), std::string(kJvCharsetConverterClass));
  tqjv::Ref<ITQCharsetConverter> c(
      static_cast<ITQCharsetConverter*>(TQJavaGetInterface(conv, IID_ITQCharsetConverter)));
  ASSERT_TRUE(c);
  unsigned char out[8] = {};
  EXPECT_EQ(c->Convert(reinterpret_cast<const unsigned char*>("\xC3\xA9"), 2, out, sizeof out), TQ_S_OK);
  EXPECT_EQ(out[0], 0xE9);
  EXPECT_EQ(NL("nativeGetCharsetConverter", ctx, JStr("UTF-8"), static_cast<Hjava_lang_String*>(nullptr)),
            nullptr);
  auto* envH = Keep(reinterpret_cast<HCOM*>(NL("nativeGetNLSEnvironment")));
  ASSERT_NE(envH, nullptr);
  EXPECT_EQ(nmi::ClassName(nmi::ClassOf(envH)), std::string(kJvNLSEnvironmentClass));
  tqjv::Ref<ITQNLSEnvironment> e(static_cast<ITQNLSEnvironment*>(TQJavaGetInterface(envH, IID_ITQNLSEnvironment)));
  EXPECT_EQ(e.get(), static_cast<ITQNLSEnvironment*>(env));

  // Bytes in the operating charset and Java strings.
  const std::string utf8 = "xGr\xC3\xBC\xC3\x9F"
                           "ey";
  HArrayOfByte* bytes = JavaBytes(utf8);
  EXPECT_EQ(tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(NL("nativeBytesToString", bytes, 1, 7))),
            u"Gr\u00FC\u00DFe");
  EXPECT_EQ(NL("nativeBytesToString", bytes, 1, 9), nullptr);
  EXPECT_EQ(NL("nativeBytesToString", bytes, 3, 0), nullptr);
  EXPECT_EQ(ArrayBytes(NL("nativeStringToBytes", tqtest::JavaString(u"Gr\u00FC\u00DFe"))),
            Bytes(utf8.begin() + 1, utf8.begin() + 8));
  Hjava_lang_Object* detected =
      Keep(NL("nativeDetectEncoding", ctx, bytes, static_cast<std::int32_t>(utf8.size())));
  (void)detected;  // a list or null, as the detector decides; never past the array
  EXPECT_EQ(NL("nativeDetectEncoding", ctx, bytes, 0), nullptr);

  // Setting the environment through the native: null clears the slot.
  EXPECT_EQ(NI("nativeSetNLSEnvironment", noCtx), 0);
  EXPECT_EQ(NL("nativeGetNLSEnvironment"), nullptr);
  EXPECT_EQ(NL("nativeBytesToString", bytes, 1, 7), nullptr);
  EXPECT_EQ(NI("nativeSetNLSEnvironment", envH), 0);
  EXPECT_EQ(Narrow(NL("nativeGetCharset")), "UTF-8");
}

TEST_F(JvBase, StreamAndLogBytes) {
  HCOM* sb = Keep(reinterpret_cast<HCOM*>(NL("nativeCreateStreamBuffer")));
  EXPECT_EQ(NI("nativeSendBytesToStream", sb, JavaBytes(std::string("0123456789")), 2, 3), 0);
  EXPECT_EQ(NI("nativeSendByteToStream", sb, 0x141), 0);  // its low 8 bits
  EXPECT_EQ(ArrayBytes(L(sb, "getStreamDatanative")), (Bytes{'2', '3', '4', 'A'}));
  auto* log = new tqtest::CaptureLog;
  TQComPtr<ITQObject> creation(log->AsObject());
  HCOM* logH = Keep(tqtest::NewCOM(log->AsObject()));
  EXPECT_EQ(NI("nativeLogMsgInBytes", logH, 4, 0x1234, JavaBytes(std::string("line"))), 0);
  EXPECT_EQ(NI("nativeLogMsgInBytes", logH, 4, 0x1234, JavaBytes(std::string())), 0);
  EXPECT_EQ(NI("nativeLogMsgInBytes", logH, 4, 0x1234, static_cast<HArrayOfByte*>(nullptr)), 0);
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::tuple(lines[0].type, lines[0].id, lines[0].text), std::tuple(4, 0x1234u, std::string("line")));
}

}  // namespace
