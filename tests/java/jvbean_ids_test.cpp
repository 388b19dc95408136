// libjvbean's natives of EBStoreMgr, EBObjectId, ObjectId, EBTransportMgr,
// EBActivatorCB, EBSessionSyncCB and EBSecurityMgr, called through their
// entry stubs over libbeancore loaded by class identifier into a
// bootstrapped context with the real principal, ACL and security modules
// and a temporary "EBStore"; the session-synchronisation callback (which no
// module implements) and the argument passing of the interceptor steps over
// small recording fakes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "ebrequest.h"
#include "java/eb/ebidnatives.h"
#include "java/eb/ebtransnatives.h"
#include "java/types/tqjvconv.h"
#include "java/types/tqjvdata.h"
#include "javacall.h"
#include "javakit.h"
#include "javakit_ebenv.h"
#include "platform/commonrt/tqcommonrt.h"
#include "testsupport.h"
#include "tqbuffer.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqsecurity.h"
#include "tqstream.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using HObj = Hjava_lang_Object;
using Bytes = std::vector<unsigned char>;

// These tables list the natives under test. SetUp gives both to the virtual machine before it
// loads jvbean.
const tqjv::NativeDecl kIdDecls[] = {TQJV_NATIVE_DECLS(JVEB_ID_NATIVES)};
const tqjv::NativeDecl kTransDecls[] = {TQJV_NATIVE_DECLS(JVEB_TRANS_NATIVES)};

// JavaGuid passes this GUID by default and StateFile builds the directory name from it, so both
// must go on using the same value.
const GUID kBean{0x7e57b1d0, 0x1234, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x99}};

#define SIG_OID "Lcom/zivezevivi/eb/EBObjectId;"
#define SIG_GUID "Lcom/zivezevivi/types/GUID;"
// The signature takes, in order, the GUID, the type, flags1, flags2, the key array, its length and
// the store id. The adjacent literals join into one string, so the macros must stay plain string
// literals.
const char kNamedSig[] = "(" SIG_GUID "III[BII)" SIG_OID;
const char kStoreSig[] = "(" SIG_OID "[BI)I";
const char kStepSig[] = JVEBTR_STEP;

// Counted by hand: one reference taken and given back, for the count it answers.
TQULONG Refs(IUnknown* p) {
  // AddRef comes first so that the Release can't take the last reference away. The answer is
  // therefore the count as it stood before the call. The pointer must not be null.
  p->AddRef();
  return p->Release();
}

// Copies the array by its own element count, not by a key length, so a native that returns a
// 512-element array for a 10-byte key gives 512 bytes here. The handle must not be null.
Bytes ArrayBytes(HObj* a) {
  auto* arr = reinterpret_cast<HArrayOfByte*>(a);
  const auto n = static_cast<std::size_t>(TQJavaArrayOfByteSize(arr));
  const auto* p = reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(arr));
  return Bytes(p, p + n);
}

// Narrows each UTF-16 unit to one char, which keeps the text exact for ASCII, the kind of text
// these tests compare.
std::string Text(HObj* s) {
  const std::u16string chars = tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(s));
  return std::string(chars.begin(), chars.end());
}

// The container over the real security modules, its Java handles, and the
// Java calls through the entry stubs.
class JvBeanIds : public ::testing::Test, protected tqtest::JavaCalls {
 protected:
  // The steps build on each other: natives and classes are declared, then the library is loaded,
  // then the store manager is fetched and wrapped. A failed ASSERT ends SetUp and keeps the test
  // body from running, but TearDown still runs, so it has to cope with a partly filled handles_.
  void SetUp() override {
    ASSERT_TRUE(env_.Ok()) << env_.why();
    vm_.Declare(kIdDecls);
    vm_.Declare(kTransDecls);
    // These classes get the instance size of the COM base, having no fields of their own here.
    // Tests wrap requests and closures in two of them and check that the transport manager returns
    // handles of the other two.
    for (const char* cls : {kJavaInterceptorCBClass, kJavaActivatorCBClass, "com/zivezevivi/eb/InterceptorRequest",
                            "com/zivezevivi/eb/Closure"}) {
      ASSERT_NE(nmi::DefineClass(cls, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM)), nullptr);
    }
    // Both holder classes share one instance layout, which lets the identifier test read size and
    // key through the same struct for either of them.
    for (const char* cls : {kJavaGetKeyHolder, kJavaGetStoreKeyHolder}) {
      ASSERT_NE(nmi::ClassBuilder(cls).Data<Classcom_zivezevivi_types_getKeyIObjectId>().Define(), nullptr);
    }
    ASSERT_TRUE(vm_.LoadLibrary("jvbean"));
    store_ = env_.Get<ITQEBStoreMgr>("IID_ITQEBStoreMgr");
    ASSERT_TRUE(store_);
    jstore_ = Handle(store_.get(), "com/zivezevivi/eb/EBStoreMgr");
  }
  // Clearing the slot takes the pointer out of the Java handle, and the smart pointer then
  // releases that reference at the end of the iteration. This happens before the fixture's members
  // are destroyed, so the objects are let go while the context and the virtual machine still
  // exist.
  void TearDown() override {
    for (HCOM* h : handles_) {
      if (h != nullptr && h->obj != nullptr) {
        TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
      }
    }
  }

  // A handle of class cls holding p, or one a native made; either gives its
  // reference back at the end.
  HCOM* Handle(IUnknown* p, const char* cls) { return Keep(tqtest::NewCOM(p, cls)); }
  // Accepts null and passes it through, so a call whose result is still to be asserted can be
  // wrapped directly. The cast isn't checked: the handle must be of the COM class or one derived
  // from it, because TearDown reads its pUnk slot.
  HCOM* Keep(HObj* h) {
    if (h != nullptr) handles_.push_back(static_cast<HCOM*>(h));
    return static_cast<HCOM*>(h);
  }

  Hcom_zivezevivi_types_GUID* JavaGuid(const GUID& g = kBean) { return TQMakeJavaGUID(&g); }
  HArrayOfByte* JavaBytes(const Bytes& b) {
    return TQMakeJavaArrayOfByte(b.data(), static_cast<TQLONG>(b.size()));
  }
  // A named identifier of the bean made through createNamedIdnative.
  HCOM* NamedId(const Bytes& key, std::int32_t type = 1, std::int32_t flags1 = 0, std::int32_t flags2 = 0,
                std::int32_t storeId = 1) {
    // The length is taken from the key itself, so it agrees with the array. Tests of a length that
    // differs from the array call the native directly instead.
    return Keep(Obj(jstore_, "createNamedIdnative", kNamedSig, JavaGuid(), type, flags1, flags2, JavaBytes(key),
                    static_cast<std::int32_t>(key.size()), storeId));
  }
  // Borrows the pointer held in the handle; callers don't release it. The downcast isn't checked,
  // so the handle must really hold an identifier.
  static ITQEBObjectId* NativeId(HCOM* h) {
    return static_cast<ITQEBObjectId*>(static_cast<IUnknown*>(tqtest::PUnkTarget(h)));
  }
  // Builds the path at which the store is expected to keep an identifier's state: the store
  // directory, then the bean's GUID without braces and dashes, then the store key in lower-case
  // hexadecimal. The key {9, 8, 7} gives the file name "090807". It assumes that the identifier
  // was made for kBean.
  std::string StateFile(HCOM* id) {
    unsigned char* key = nullptr;
    TQULONG n = 0;
    EXPECT_EQ(NativeId(id)->GetStoreKey(&key, &n), TQ_S_OK);
    char guid[64];
    TQGUIDToString(kBean, guid, sizeof guid);
    std::string digits, hex;
    for (const char* p = guid; *p; ++p) {
      if (*p != '{' && *p != '}' && *p != '-') digits += *p;
    }
    static const char kHex[] = "0123456789abcdef";
    for (TQULONG i = 0; i < n; ++i) {
      // High half first, so the byte 0x42 becomes "42" and a byte below 16 keeps its leading zero.
      hex += kHex[key[i] >> 4];
      hex += kHex[key[i] & 15];
    }
    return env_.StoreDir() + "/" + digits + "/" + hex;
  }

  // The order of the members matters: they are destroyed in reverse, so store_ lets go of the
  // store manager before env_ goes, and vm_ goes after both.
  tqtest::JavaVM vm_;
  tqtest::BeanCoreEnv env_;
  TQComPtr<ITQEBStoreMgr> store_;
  HCOM* jstore_ = nullptr;
  // Holds the handles whose native references TearDown gives back, jstore_ among them.
  std::vector<HCOM*> handles_;
};

// ---- identifiers made by the store manager ----------------------------------------------

TEST_F(JvBeanIds, IdentifiersCarryTheirFieldsAndKeysIntoJava) {
  // A 100-element array with a key length of 10: the store key is the
  // array's first ten bytes.
  Bytes array(100);
  // The values wrap to 0 at index 96, but the ten bytes used as the key run from 0xA0 to 0xA9.
  // None is zero, so the key can be told from the zero fill that follows it.
  for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<unsigned char>(0xA0 + i);
  // The five integers all differ, so two arguments swapped on the way to the store manager would
  // show in the getters below.
  HCOM* id = Keep(Obj(jstore_, "createNamedIdnative", kNamedSig, JavaGuid(), std::int32_t{2}, std::int32_t{0x11},
                      std::int32_t{0x22}, JavaBytes(array), std::int32_t{10}, std::int32_t{5}));
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(id, kJavaEBIdClass));
  EXPECT_EQ(Int(id, "getTypenative", "()I"), 2);
  EXPECT_EQ(Int(id, "getFlags1native", "()I"), 0x11);
  EXPECT_EQ(Int(id, "getFlags2native", "()I"), 0x22);
  EXPECT_EQ(Int(id, "getStoreIdnative", "()I"), 5);
  EXPECT_EQ(Int(id, "isStatelessnative", "()Z"), 1) << "bit 0 of flags1";
  EXPECT_EQ(Int(id, "getStoreKeySizenative", "()I"), 10);
  const Bytes storeKey = ArrayBytes(Obj(id, "getStoreKeyWithCopynative", "()[B"));
  // The array has 512 elements whatever the key's length, so Java has to ask getStoreKeySizenative
  // how many of them count. Here 10 are key and 502 are fill.
  ASSERT_EQ(storeKey.size(), 512u);
  EXPECT_EQ(Bytes(storeKey.begin(), storeKey.begin() + 10), Bytes(array.begin(), array.begin() + 10));
  EXPECT_EQ(Bytes(storeKey.begin() + 10, storeKey.end()), Bytes(502, 0)) << "zero beyond the store key";

  auto* g = static_cast<Classcom_zivezevivi_types_GUID*>(Obj(id, "getGUIDnative", "()" SIG_GUID)->obj);
  EXPECT_EQ(static_cast<TQULONG>(g->data1), kBean.Data1);
  EXPECT_EQ(g->data2, kBean.Data2);
  EXPECT_EQ(g->data3, kBean.Data3);
  // data4 is itself a handle to a Java byte array, not bytes inside the GUID object, hence the
  // cast and the array copy.
  EXPECT_EQ(ArrayBytes(reinterpret_cast<HObj*>(g->data4)), Bytes(kBean.Data4, kBean.Data4 + 8));

  // A 21-byte store key makes a 45-byte key: the six words, then the store key.
  HCOM* id45 = NamedId(Bytes(21, 0x5A));
  ASSERT_NE(id45, nullptr);
  // Six words of four bytes and the 21 bytes of the store key: 24 + 21 = 45.
  EXPECT_EQ(Int(id45, "getKeySizenative", "()I"), 45);
  const Bytes key = ArrayBytes(Obj(id45, "getKeyWithCopynative", "()[B"));
  ASSERT_EQ(key.size(), 512u);
  unsigned char* lent = nullptr;
  TQULONG lentSize = 0;
  // The native key serves as the reference for the Java copy: the first 45 bytes must match it,
  // and the other 512 - 45 = 467 must be zero.
  ASSERT_EQ(NativeId(id45)->GetKey(&lent, &lentSize), TQ_S_OK);
  ASSERT_EQ(lentSize, 45u);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 45), Bytes(lent, lent + 45));
  EXPECT_EQ(Bytes(key.begin() + 45, key.end()), Bytes(467, 0));

  // The holders carry the size only.
  for (const char* method : {"getKeynative", "getStoreKeynative"}) {
    SCOPED_TRACE(method);
    // The fourth character tells the two names apart: 'K' in getKeynative, 'S' in
    // getStoreKeynative. It selects the signature, the holder class and the expected size, 21 or
    // 45.
    const bool store = method[3] == 'S';
    HObj* h = Obj(id45, method,
                  store ? "()Lcom/zivezevivi/types/getStoreKeyIEBObjectId;"
                        : "()Lcom/zivezevivi/types/getKeyIObjectId;");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(nmi::IsInstanceOf(h, store ? kJavaGetStoreKeyHolder : kJavaGetKeyHolder));
    auto* fields = static_cast<Classcom_zivezevivi_types_getKeyIObjectId*>(h->obj);
    EXPECT_EQ(fields->size, store ? 21 : 45);
    EXPECT_EQ(fields->key, nullptr) << "no key bytes copied into the holder";
  }
  TQULONG hash = 0;
  ASSERT_EQ(NativeId(id45)->Hash(&hash), TQ_S_OK);
  // Java has no unsigned int, so the hash comes back as the same 32 bits read as signed, and the
  // expected value is converted likewise.
  EXPECT_EQ(Int(id45, "hashnative", "()I"), static_cast<std::int32_t>(hash));
}

// Runs the creators that take no key and checks the type, flags and store key each gives. A fake
// session id generator placed in the context makes the key of the unnamed identifier predictable
// and counts how often it is asked.
TEST_F(JvBeanIds, TheCreatorsMakeTheirKindOfIdentifier) {
  tqtest::EngineRecorder rec;
  TQComPtr<tqtest::FakeSessionIDGen> ids(new tqtest::FakeSessionIDGen(&rec, "session-1"));
  env_.ctx()->SetObject("IID_ITQModuleSession", 0, 0, 0, ids->AsObject(), nullptr, nullptr, 0);
  const char* twoFlags = "(" SIG_GUID "II)" SIG_OID;
  const char* unnamed = "(" SIG_GUID "IIII)" SIG_OID;
  // The unnamed creator also takes a type and a store id, here 2 and 3. The other two take just
  // the flags, 6 and 9, and settle the type themselves.
  auto make = [&](const char* method, Hcom_zivezevivi_types_GUID* g) {
    return std::string(method) == "createUnnamedIdnative"
               ? Obj(jstore_, method, unnamed, g, std::int32_t{2}, std::int32_t{6}, std::int32_t{9},
                     std::int32_t{3})
               : Obj(jstore_, method, twoFlags, g, std::int32_t{6}, std::int32_t{9});
  };
  struct Row {
    const char* method;
    std::int32_t type, flags1;
    Bytes storeKey;
  };
  // The stateless creator sets bit 0 of flags1, so the 6 passed in comes back as 7, while the
  // other two keep 6. The unnamed store key is the generator's text with its terminating zero, 9 +
  // 1 = 10 bytes.
  const Row rows[] = {
      {"createHomeIdnative", 0, 6, {0x01}},
      {"createStatelessBeanIdnative", 1, 7, {0x02}},
      {"createUnnamedIdnative", 2, 6, {'s', 'e', 's', 's', 'i', 'o', 'n', '-', '1', 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    HCOM* id = Keep(make(r.method, JavaGuid()));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(Int(id, "getTypenative", "()I"), r.type);
    EXPECT_EQ(Int(id, "getFlags1native", "()I"), r.flags1);
    EXPECT_EQ(Int(id, "getFlags2native", "()I"), 9);
    EXPECT_EQ(Int(id, "getStoreKeySizenative", "()I"), static_cast<std::int32_t>(r.storeKey.size()));
    const Bytes key = ArrayBytes(Obj(id, "getStoreKeyWithCopynative", "()[B"));
    ASSERT_EQ(key.size(), 512u);
    EXPECT_EQ(Bytes(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(r.storeKey.size())), r.storeKey);
    // A null GUID: null, and nothing made.
    const int generated = ids->Calls();
    EXPECT_EQ(make(r.method, nullptr), nullptr);
    // An unchanged count shows that the null GUID is refused before a session id is used up.
    EXPECT_EQ(ids->Calls(), generated);
  }
  // The named creator follows the same rule: with a null GUID it returns null, although its key
  // and length are valid.
  EXPECT_EQ(Obj(jstore_, "createNamedIdnative", kNamedSig, nullptr, std::int32_t{1}, std::int32_t{0},
                std::int32_t{0}, JavaBytes({1, 2}), std::int32_t{2}, std::int32_t{1}),
            nullptr);
}

// Takes one identifier through its text form, an object frame and its bare bytes, and uses the
// comparison natives to check that what comes back equals the original.
TEST_F(JvBeanIds, TextStreamAndComparisonRoundTrips) {
  HCOM* id = NamedId({1, 2, 3, 4});
  // Differs from the first in the last key byte alone, so a comparison that stopped early would
  // call the two equal.
  HCOM* other = NamedId({1, 2, 3, 5});
  ASSERT_NE(id, nullptr);
  ASSERT_NE(other, nullptr);

  // Text form and back: an equal identifier.
  HObj* text = Obj(jstore_, "idToStringnative", "(" SIG_OID ")Ljava/lang/String;", id);
  ASSERT_NE(text, nullptr);
  const std::string hex = Text(text);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  HCOM* back = Keep(Obj(jstore_, "stringToIdnative", "(Ljava/lang/String;)" SIG_OID, text));
  ASSERT_NE(back, nullptr);
  // The text gives a new native object, so the equality checked below is one of content and not of
  // address.
  EXPECT_NE(tqtest::PUnkTarget(back), tqtest::PUnkTarget(id));
  for (const char* cls : {"EBObjectId", "ObjectId"}) {
    SCOPED_TRACE(cls);
    // Wraps the same native identifier once in each Java class, because both classes have
    // comparison natives of their own.
    HCOM* self = Handle(NativeId(id), (std::string("com/zivezevivi/eb/") + cls).c_str());
    EXPECT_EQ(Int(self, "equalsnative", "(" JVEBID_ANYID ")Z", back), 1);
    EXPECT_EQ(Int(self, "comparenative", "(" JVEBID_ANYID ")I", back), 0);
    EXPECT_EQ(Int(self, "equalsnative", "(" JVEBID_ANYID ")Z", other), 0);
    // Checks just that the result isn't zero; the sign, and so the ordering, is left open.
    EXPECT_NE(Int(self, "comparenative", "(" JVEBID_ANYID ")I", other), 0);
    // A failed comparison: a value no comparison gives, and not "equal".
    EXPECT_EQ(Int(self, "comparenative", "(" JVEBID_ANYID ")I", nullptr), INT32_MIN);
    // For equalsnative a null argument and a different identifier both give 0, so comparenative is
    // the one to ask when a failure has to be told from inequality.
    EXPECT_EQ(Int(self, "equalsnative", "(" JVEBID_ANYID ")Z", nullptr), 0);
  }
  EXPECT_EQ(Obj(jstore_, "stringToIdnative", "(Ljava/lang/String;)" SIG_OID, tqtest::JavaString(u"abc")), nullptr)
      << "odd-length text";
  EXPECT_EQ(Obj(jstore_, "stringToIdnative", "(Ljava/lang/String;)" SIG_OID, nullptr), nullptr);
  EXPECT_EQ(Obj(jstore_, "idToStringnative", "(" SIG_OID ")Ljava/lang/String;", nullptr), nullptr);

  // Through streams: serializenative writes the identifier's bytes, which
  // unserializenative reads back; unmarshalIdnative reads an object frame.
  std::vector<TQComPtr<ITQBuffer>> kept;  // the input streams read them in place
  // Writes the identifier and returns a Java input stream over the result. With frame set, the
  // stream writes an object frame for unmarshalIdnative; otherwise the native under test writes
  // the bare bytes for unserializenative. The two forms are read by different natives and aren't
  // interchanged here.
  auto written = [&](bool frame) {
    TQComPtr<ITQOutputStream> out;
    EXPECT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, out.put()), TQ_S_OK);
    HCOM* jout = Handle(out.get(), "com/zivezevivi/util/OutputStream");
    if (frame) {
      EXPECT_EQ(out->WriteObject(NativeId(id)), TQ_S_OK);
    } else {
      EXPECT_EQ(Int(id, "serializenative", "(Lcom/zivezevivi/util/OutputStream;)I", jout), 0);
    }
    ITQBuffer* bytes = nullptr;
    EXPECT_EQ(out->ToBuffer(&bytes), TQ_S_OK);
    // Takes over the reference from ToBuffer and keeps the buffer until the test ends. The raw
    // pointer used below stays valid because of it, even when the vector grows, since that moves
    // the pointers and not the buffers.
    kept.emplace_back(bytes);
    out.reset();
    TQComPtr<ITQInputStream> in;
    EXPECT_EQ(TQCreateInputStream(TQSTREAM_PACKED, bytes->GetAddress(), bytes->GetSize(), in.put()), TQ_S_OK);
    // The handle has its own reference, so the input stream outlives the local pointer.
    return Handle(in.get(), "com/zivezevivi/util/InputStream");
  };
  HCOM* read =
      Keep(Obj(jstore_, "unmarshalIdnative", "(Lcom/zivezevivi/util/InputStream;)" SIG_OID, written(true)));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(Int(read, "equalsnative", "(" JVEBID_ANYID ")Z", id), 1);
  // Overwrites an existing identifier in place: other, unequal to id until now, must equal it
  // afterwards. unmarshalIdnative instead makes a new identifier.
  EXPECT_EQ(Int(other, "unserializenative", "(Lcom/zivezevivi/util/InputStream;)I", written(false)), 0);
  EXPECT_EQ(Int(other, "equalsnative", "(" JVEBID_ANYID ")Z", id), 1);
  // A null stream is reported in each native's own way: a nonzero status here, a null result from
  // unmarshalIdnative.
  EXPECT_NE(Int(other, "unserializenative", "(Lcom/zivezevivi/util/InputStream;)I", nullptr), 0);
  EXPECT_EQ(Obj(jstore_, "unmarshalIdnative", "(Lcom/zivezevivi/util/InputStream;)" SIG_OID, nullptr), nullptr);
}

// Checks the printed text twice: once short enough to show the whole key, and once too long for
// the native's buffer.
TEST_F(JvBeanIds, PrettyPrintIsCutToItsBuffer) {
  HCOM* small = NamedId({0xAB, 0xCD});
  const std::string shortText = Text(Obj(small, "prettyPrintnative", "()Ljava/lang/String;"));
  // rfind with position 0 looks at the start alone, so this tests the prefix.
  EXPECT_EQ(shortText.rfind("ObjectId @", 0), 0u) << shortText;
  const std::size_t keyAt = shortText.find("KeyStr = ");
  ASSERT_NE(keyAt, std::string::npos) << shortText;
  // Skips the nine characters of the label. The rest of the text must be the key and nothing more,
  // as the comparison below takes it to the end.
  std::string keyText = shortText.substr(keyAt + 9);
  // Folds the case, so the test doesn't depend on whether the digits are printed in upper or lower
  // case. The cast to unsigned char keeps a negative char away from tolower, which isn't defined
  // for it.
  for (char& ch : keyText) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(keyText, "abcd");
  // A 64-byte store key prints 128 hexadecimal digits: the text is longer
  // than the buffer, cut to 254 characters and "*".
  HCOM* large = NamedId(Bytes(64, 0x77));
  const std::string cut = Text(Obj(large, "prettyPrintnative", "()Ljava/lang/String;"));
  // 254 characters of text and the "*" that marks the cut make 255.
  ASSERT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.back(), '*');
}

// ---- passivated state ------------------------------------------------------------

TEST_F(JvBeanIds, StoreLoadAndDestroyPassivatedState) {
  HCOM* id = NamedId({9, 8, 7});
  ASSERT_NE(id, nullptr);
  const char* loadSig = "(" SIG_OID ")Lcom/zivezevivi/util/Buffer;";
  EXPECT_EQ(Obj(jstore_, "loadnative", loadSig, id), nullptr) << "no state file yet";

  // The zero byte in the middle would cut the state short if it were handled as a C string
  // anywhere between Java and the file.
  const Bytes state = {'s', 't', 'a', 't', 'e', 0, 1, 2};
  EXPECT_EQ(Int(jstore_, "storenative", kStoreSig, id, JavaBytes(state), std::int32_t{8}), 0);
  std::ifstream file(StateFile(id), std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}), state);
  HCOM* buffer = Keep(Obj(jstore_, "loadnative", loadSig, id));
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(buffer, "com/zivezevivi/util/Buffer"));
  auto* b = static_cast<ITQBuffer*>(static_cast<IUnknown*>(tqtest::PUnkTarget(buffer)));
  // The file was compared above; this compares what loadnative read back, so writing and reading
  // are checked apart.
  EXPECT_EQ(Bytes(b->GetAddress(), b->GetAddress() + b->GetSize()), state);

  EXPECT_EQ(Int(jstore_, "destroynative", "(" SIG_OID ")I", id), 0);
  EXPECT_FALSE(std::filesystem::exists(StateFile(id)));
  EXPECT_EQ(Obj(jstore_, "loadnative", loadSig, id), nullptr);
  // A second destroy finds no state and fails. A null identifier, checked next, gives a different
  // status, so the caller can tell the two apart.
  EXPECT_EQ(static_cast<TQSTATUS>(Int(jstore_, "destroynative", "(" SIG_OID ")I", id)), TQ_E_FAIL);
  EXPECT_EQ(static_cast<TQSTATUS>(Int(jstore_, "destroynative", "(" SIG_OID ")I", nullptr)), TQ_E_INVALIDARG);
}

// The length that goes with a byte array must fit the array: otherwise the
// native calls nothing, so no byte beyond the array reaches an identifier
// or a state file.
TEST_F(JvBeanIds, ByteArraysFollowTheLengthRule) {
  struct Row {
    int elements;  // -1: a null array
    std::int32_t length;
    bool used;
  };
  // The flag tells whether the length rule lets the call through: a length from 0 up to the
  // element count passes, and a null array counts as having 0 elements. So 16 elements with length
  // 1 use the first byte, while length 17, a negative length, or a null array with length 3 is
  // refused.
  const Row rows[] = {
      {16, 16, true}, {16, 1, true},  {16, 17, false},        {16, -1, false},        {0, 0, true},
      {-1, 0, true},  {-1, 3, false}, {16, INT32_MAX, false}, {16, INT32_MIN, false},
  };
  // One fixed identifier receives the state in each row, separate from the one each row tries to
  // create, so a single file path is watched throughout.
  HCOM* id = NamedId({0x42});
  ASSERT_NE(id, nullptr);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.elements << " elements, length " << r.length);
    // The marker -1 is mapped to 0 before the conversion, as it would otherwise become a huge
    // unsigned size.
    Bytes bytes(static_cast<std::size_t>(r.elements < 0 ? 0 : r.elements));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    HArrayOfByte* array = r.elements < 0 ? nullptr : JavaBytes(bytes);

    HCOM* made = Keep(Obj(jstore_, "createNamedIdnative", kNamedSig, JavaGuid(), std::int32_t{1}, std::int32_t{0},
                          std::int32_t{0}, array, r.length, std::int32_t{1}));
    EXPECT_EQ(made != nullptr, r.used);
    if (made != nullptr) {
      // Length 0 is accepted here: the identifier is made with an empty store key.
      EXPECT_EQ(Int(made, "getStoreKeySizenative", "()I"), r.length);
    }

    // Clears what an earlier row stored, so a file found below can come only from this row.
    // Removing a file that doesn't exist isn't an error.
    std::filesystem::remove(StateFile(id));
    const auto st = static_cast<TQSTATUS>(Int(jstore_, "storenative", kStoreSig, id, array, r.length));
    // Length 0 passes the length rule, yet the store manager refuses to store an empty state, so
    // such a row ends in the other branch even though an identifier could be made from it.
    if (r.used && r.length > 0) {
      EXPECT_EQ(st, TQ_S_OK);
      std::ifstream file(StateFile(id), std::ios::binary);
      // Adding the length to begin stays within the vector because an accepted length never
      // exceeds the element count.
      EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}), Bytes(bytes.begin(), bytes.begin() + r.length));
    } else {
      // Refused by the length rule, or a null or empty array refused by
      // the store manager: 0x80240002 either way, and no file.
      EXPECT_EQ(st, TQ_E_INVALIDARG);
      EXPECT_FALSE(std::filesystem::exists(StateFile(id)));
    }
  }
}

// Unlike the transport manager's natives of the same names, those of the store manager keep no
// registry. The arguments here are valid, so the failure isn't caused by them.
TEST_F(JvBeanIds, RegistryNativesAlwaysFail) {
  HCOM* object = NamedId({1});
  EXPECT_EQ(static_cast<TQSTATUS>(Int(jstore_, "registernative", "(ILjava/lang/String;" JVEBID_COM ")I",
                                      std::int32_t{0}, tqtest::JavaString(u"x"), object)),
            TQ_E_FAIL);
  EXPECT_EQ(Obj(jstore_, "unregisternative", "(I)" JVEBID_COM, std::int32_t{0}), nullptr);
  EXPECT_EQ(Obj(jstore_, "lookupnative", "(I)" JVEBID_COM, std::int32_t{0}), nullptr);
}

// Calls natives on handles that hold nothing or an object of the wrong kind. They must answer 0 or
// null without acting, and no reference may be gained or lost on the way.
TEST_F(JvBeanIds, ReceiversWithoutTheInterfaceGiveZeroOrNullAndLeaveCountsAsTheyWere) {
  HCOM* id = NamedId({1, 2});
  ASSERT_NE(id, nullptr);
  // Both counts are taken before the mismatched handles are made, which is why each is expected to
  // be one higher at the end.
  const TQULONG idRefs = Refs(NativeId(id));
  const TQULONG storeRefs = Refs(store_.get());
  // Not passed to Keep, since it holds no native reference that would have to be given back.
  HCOM* empty = static_cast<HCOM*>(nmi::NewObject(kJavaEBIdClass));  // pUnk 0
  // The store manager as an identifier, an identifier as the store manager.
  HCOM* storeAsId = Handle(store_.get(), kJavaEBIdClass);
  HCOM* idAsStore = Handle(NativeId(id), "com/zivezevivi/eb/EBStoreMgr");
  for (HCOM* self : {empty, storeAsId}) {
    EXPECT_EQ(Int(self, "hashnative", "()I"), 0);
    // On such a receiver 0 doesn't mean equal: comparenative gives 0 as for equal identifiers,
    // while equalsnative gives 0 for not equal.
    EXPECT_EQ(Int(self, "comparenative", "(" JVEBID_ANYID ")I", id), 0);
    EXPECT_EQ(Int(self, "equalsnative", "(" JVEBID_ANYID ")Z", id), 0);
    EXPECT_EQ(Int(self, "serializenative", "(Lcom/zivezevivi/util/OutputStream;)I", nullptr), 0);
    EXPECT_EQ(Obj(self, "prettyPrintnative", "()Ljava/lang/String;"), nullptr);
    EXPECT_EQ(Obj(self, "getGUIDnative", "()" SIG_GUID), nullptr);
    EXPECT_EQ(Obj(self, "getKeynative", "()Lcom/zivezevivi/types/getKeyIObjectId;"), nullptr);
    EXPECT_EQ(Obj(self, "getKeyWithCopynative", "()[B"), nullptr);
    EXPECT_EQ(Obj(self, "getStoreKeyWithCopynative", "()[B"), nullptr);
    EXPECT_EQ(Int(self, "isStatelessnative", "()Z"), 0);
    EXPECT_EQ(Int(self, "getStoreKeySizenative", "()I"), 0);
  }
  // The 0 looks like success, but nothing was stored; the check for the state file below is what
  // shows it.
  EXPECT_EQ(Int(idAsStore, "storenative", kStoreSig, id, JavaBytes({1}), std::int32_t{1}), 0);
  EXPECT_EQ(Obj(idAsStore, "createNamedIdnative", kNamedSig, JavaGuid(), std::int32_t{1}, std::int32_t{0},
                std::int32_t{0}, JavaBytes({1}), std::int32_t{1}, std::int32_t{1}),
            nullptr);
  EXPECT_EQ(Obj(idAsStore, "idToStringnative", "(" SIG_OID ")Ljava/lang/String;", id), nullptr);
  EXPECT_FALSE(std::filesystem::exists(StateFile(id)));
  // Results made and dropped: only the handles' own references remain.
  for (int i = 0; i < 2; ++i) {
    // The results are dropped on purpose. A native that kept a reference to its receiver or its
    // argument would raise the counts compared after the loop.
    Obj(id, "getKeyWithCopynative", "()[B");
    Obj(id, "getKeynative", "()Lcom/zivezevivi/types/getKeyIObjectId;");
    Obj(jstore_, "idToStringnative", "(" SIG_OID ")Ljava/lang/String;", id);
    Int(id, "equalsnative", "(" JVEBID_ANYID ")Z", id);
  }
  EXPECT_EQ(Refs(NativeId(id)), idRefs + 1);     // + idAsStore
  EXPECT_EQ(Refs(store_.get()), storeRefs + 1);  // + storeAsId
}

// A transport, or a closure of a bean call.
class FakeClosure final : public TQObjectImpl<TQQI_STANDARD, ITQEBClosure> {
 public:
  // The methods just fail, because the tests use objects of this class for their address and
  // reference count and not for what they do.
  TQSTATUS GetObject(ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS SetObject(ITQObject*) override { return TQ_E_FAIL; }
};

// ---- transport manager and activator -----------------------------------------------------

TEST_F(JvBeanIds, TransportsAreRegisteredLookedUpAndHandedOver) {
  auto transport = env_.Get<ITQEBTransportMgr>("IID_ITQEBTransportMgr");
  ASSERT_TRUE(transport);
  HCOM* jt = Handle(transport.get(), "com/zivezevivi/eb/EBTransportMgr");
  EXPECT_EQ(Int(jt, "isRegisterednative", "(I)Z", std::int32_t{0}), 0);

  TQComPtr<FakeClosure> object(new FakeClosure);
  HCOM* jobject = Handle(object->AsObject(), kTQJavaCOMClass);
  // Counted after the handle was made, so it already includes the test's reference and that of
  // jobject. The counts below are relative to it.
  const TQULONG alone = Refs(object->AsObject());
  EXPECT_EQ(Int(jt, "registernative", "(ILjava/lang/String;" JVEBTR_COM ")I", std::int32_t{0},
                tqtest::JavaString(u"engine"), jobject),
            0);
  EXPECT_EQ(Refs(object->AsObject()), alone + 1) << "the slot's reference";
  EXPECT_EQ(Int(jt, "isRegisterednative", "(I)Z", std::int32_t{0}), 1);
  HCOM* found = Keep(Obj(jt, "lookupnative", "(I)" JVEBTR_COM, std::int32_t{0}));
  ASSERT_NE(found, nullptr);
  // Lookup makes a new Java handle each time, so Java code can't compare handles to find out
  // whether the native object is the same; the pointer inside is what matches.
  EXPECT_NE(found, jobject);
  EXPECT_EQ(tqtest::PUnkTarget(found), static_cast<void*>(object->AsObject()));
  // One reference for the slot and one for the handle that lookup returned.
  EXPECT_EQ(Refs(object->AsObject()), alone + 2);

  // Unregistering hands the slot's reference to the new handle.
  HCOM* taken = Keep(Obj(jt, "unregisternative", "(I)" JVEBTR_COM, std::int32_t{0}));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(tqtest::PUnkTarget(taken), static_cast<void*>(object->AsObject()));
  // Still two above the start, now for the handles found and taken. Had unregistering added a
  // reference without giving up the slot's, the count would be three above.
  EXPECT_EQ(Refs(object->AsObject()), alone + 2);
  EXPECT_EQ(Int(jt, "isRegisterednative", "(I)Z", std::int32_t{0}), 0);
  EXPECT_EQ(Obj(jt, "lookupnative", "(I)" JVEBTR_COM, std::int32_t{0}), nullptr);

  // Only ids 0 and 1 exist.
  EXPECT_EQ(static_cast<TQSTATUS>(Int(jt, "registernative", "(ILjava/lang/String;" JVEBTR_COM ")I",
                                      std::int32_t{7}, tqtest::JavaString(u"x"), jobject)),
            TQ_E_INVALIDARG);
  // For an id out of range this answers plain 0, the same as for an empty slot; registernative is
  // the one that reports the bad id.
  EXPECT_EQ(Int(jt, "isRegisterednative", "(I)Z", std::int32_t{7}), 0);
  EXPECT_EQ(Obj(jt, "unregisternative", "(I)" JVEBTR_COM, std::int32_t{7}), nullptr);

  // The chain and the activator, whatever the id.
  HCOM* chain = Keep(Obj(jt, "getInterceptorCBnative", "(I)Lcom/zivezevivi/eb/InterceptorCB;", std::int32_t{7}));
  HCOM* chain0 = Keep(Obj(jt, "getInterceptorCBnative", "(I)Lcom/zivezevivi/eb/InterceptorCB;", std::int32_t{0}));
  ASSERT_NE(chain, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(chain, kJavaInterceptorCBClass));
  // Id 7 has no slot, yet it yields the same chain as id 0: the id plays no part in the result.
  EXPECT_EQ(tqtest::PUnkTarget(chain), tqtest::PUnkTarget(chain0));
  HCOM* activator = Keep(Obj(jt, "getActivatorCBnative", "(I)Lcom/zivezevivi/eb/ActivatorCB;", std::int32_t{9}));
  ASSERT_NE(activator, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(activator, kJavaActivatorCBClass));
  auto registered = env_.Get<ITQEBActivatorCB>("IID_ITQEBActivatorCB");
  EXPECT_EQ(tqtest::PUnkTarget(activator), static_cast<void*>(registered.get()));
}

// Covers the activator's failing paths, through status values and null results, and checks that a
// failed home lookup leaves the activator's count unchanged.
TEST_F(JvBeanIds, ActivatorNatives) {
  auto activator = env_.Get<ITQEBActivatorCB>("IID_ITQEBActivatorCB");
  ASSERT_TRUE(activator);
  HCOM* ja = Handle(activator.get(), "com/zivezevivi/eb/EBActivatorCB");
  HCOM* id = NamedId({1});
  EXPECT_EQ(static_cast<TQSTATUS>(Int(ja, "deactivatenative", "(" SIG_OID ")I", id)), TQ_E_FAIL);
  // No bean binder in this context: activation fails, and so does the home.
  EXPECT_EQ(static_cast<TQSTATUS>(Int(ja, "activatenative", "(" SIG_OID ")I", id)), TQ_E_FAIL);
  // A null identifier also gives a nonzero status; which one is left open.
  EXPECT_NE(Int(ja, "activatenative", "(" SIG_OID ")I", nullptr), 0);
  const TQULONG refs = Refs(activator.get());
  EXPECT_EQ(Obj(ja, "getEBHomenative", "(" SIG_GUID ")Ljava/lang/Object;", JavaGuid()), nullptr);
  EXPECT_EQ(Obj(ja, "getEBHomenative", "(" SIG_GUID ")Ljava/lang/Object;", nullptr), nullptr);
  EXPECT_EQ(Refs(activator.get()), refs);
}

// ---- security manager -----------------------------------------------------------

TEST_F(JvBeanIds, SystemIdentityIsSetThenRead) {
  auto security = env_.Get<ITQEBPrincipalMgr>("IID_ITQEBPrincipalMgr");
  ASSERT_TRUE(security);
  HCOM* js = Handle(security.get(), "com/zivezevivi/eb/EBSecurityMgr");
  EXPECT_EQ(Obj(js, "getSystemIdentitynative", "()Ljava/lang/String;"), nullptr) << "none set";
  TQComPtr<ITQPrincipal> stored(env_.security().Store(1, "sysadmin"));
  ASSERT_NE(stored.get(), nullptr);
  // The test lets go of its principal before naming it, so setSystemIdentitynative has to find it
  // by name.
  stored.reset();
  EXPECT_EQ(Int(js, "setSystemIdentitynative", "(Ljava/lang/String;)I", tqtest::JavaString(u"sysadmin")), 0);
  EXPECT_EQ(Text(Obj(js, "getSystemIdentitynative", "()Ljava/lang/String;")), "sysadmin");
  // An unknown name leaves none.
  EXPECT_NE(Int(js, "setSystemIdentitynative", "(Ljava/lang/String;)I", tqtest::JavaString(u"nobody")), 0);
  // The failed call didn't keep "sysadmin": a name that can't be found clears the identity set
  // before.
  EXPECT_EQ(Obj(js, "getSystemIdentitynative", "()Ljava/lang/String;"), nullptr);
  EXPECT_NE(Int(js, "setSystemIdentitynative", "(Ljava/lang/String;)I", nullptr), 0);
}

// Sets a current principal and runs the first client step through Java, then looks for the
// principal in the request's service context. A null closure must be accepted along the way.
TEST_F(JvBeanIds, TheCallersPrincipalGoesIntoTheRequestWithANullClosure) {
  // Asks for the security manager by the same identifier as the identity test does, but uses its
  // client interceptor interface.
  auto security = env_.Get<ITQEBClientInterceptor>("IID_ITQEBPrincipalMgr");
  ASSERT_TRUE(security);
  HCOM* js = Handle(security.get(), "com/zivezevivi/eb/EBSecurityMgr");
  auto principals = env_.Get<ITQPrincipalMgr>("IID_ITQPrincipalMgr");
  ASSERT_TRUE(principals);
  TQComPtr<ITQPrincipal> carol(env_.security().Store(1, "carol"));
  ASSERT_NE(carol.get(), nullptr);
  ASSERT_EQ(principals->SetPrincipal(carol.get()), TQ_S_OK);
  carol.reset();

  TQComPtr<tqtest::FakeInterceptorRequest> request(new tqtest::FakeInterceptorRequest);
  HCOM* jr = Handle(request.get(), "com/zivezevivi/eb/InterceptorRequest");
  EXPECT_EQ(Int(js, "sendRequestPreMarshalnative", kStepSig, jr, std::int32_t{0}, nullptr), 0);
  std::string bytes;
  ASSERT_TRUE(request->ServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, &bytes));
  // Searches for the name instead of comparing the whole context, so the layout of the bytes
  // around it isn't fixed by this test.
  EXPECT_NE(bytes.find("carol"), std::string::npos);
  EXPECT_EQ(principals->SetPrincipal(nullptr), TQ_S_OK);
  // The steps that do nothing answer 0; without a request the first fails.
  for (const char* step : {"sendRequestPostMarshalnative", "receiveReplynative", "requestFailurenative",
                           "sendReplyPostMarshalnative"}) {
    EXPECT_EQ(Int(js, step, kStepSig, jr, std::int32_t{1}, nullptr), 0) << step;
  }
  // This step needs the request, because it writes the principal into it; a null one gives an
  // error status.
  EXPECT_NE(Int(js, "sendRequestPreMarshalnative", kStepSig, nullptr, std::int32_t{0}, nullptr), 0);
}

// ---- argument passing over recording fakes ------------------------------------------------

// Records each call as "<operation> <request> <flag> <closure>".
class RecordingSecurity final
    : public TQObjectImpl<TQQI_STANDARD, ITQEBClientInterceptor, ITQEBServerInterceptor, ITQEBSessionSyncCB> {
 public:
  std::vector<std::string> calls;
  // Labels for the pointers the steps receive, keyed by interface address. A pointer that isn't in
  // the map is recorded as "?", so passing the wrong one fails the comparison.
  std::map<const void*, std::string> names;
  // Differs from 0, which a receiver without the interface gives, so getting it back proves that
  // the call reached the fake and that its status came through unchanged.
  TQSTATUS status = 0x80a10042u;

// The operation's name is recorded as written here, so the op column of the test's table must
// spell the methods the same way. The flag goes through int to be printed as a number and not as a
// character.
#define RECORD_STEP(op)                                                                                  \
  TQSTATUS op(ITQEBInterceptorRequest* r, char flag, ITQEBClosure* k) override {                         \
    calls.push_back(std::string(#op) + " " + Name(r) + " " + std::to_string(int{flag}) + " " + Name(k)); \
    return status;                                                                                       \
  }
  RECORD_STEP(SendRequestPreMarshal)
  RECORD_STEP(SendRequestPostMarshal)
  RECORD_STEP(ReceiveReply)
  RECORD_STEP(RequestFailure)
  RECORD_STEP(SendReplyPreMarshal)
  RECORD_STEP(SendReplyPostMarshal)
  RECORD_STEP(ReceiveRequest)
  RECORD_STEP(ReplyFailure)
#undef RECORD_STEP
  TQSTATUS AfterCompletion(char committed) override {
    // Converted to int to keep the sign, so a flag byte of 0xFF is recorded as -1 where char is
    // signed.
    calls.push_back("AfterCompletion " + std::to_string(int{committed}));
    return status;
  }
  TQSTATUS BeforeCompletion() override {
    calls.push_back("BeforeCompletion");
    return status;
  }
  TQSTATUS BeginTransaction() override {
    calls.push_back("BeginTransaction");
    return status;
  }

 private:
  std::string Name(const void* p) const {
    if (p == nullptr) return "null";
    auto it = names.find(p);
    return it == names.end() ? "?" : it->second;
  }
};

// Checks that each Java native calls its matching operation with the same request, flag and
// closure and returns its status. One fake implements the interceptor and the session callback
// interfaces, so all calls land in a single list in the order made.
TEST_F(JvBeanIds, InterceptorStepsAndSessionCallbacksPassTheirArguments) {
  TQComPtr<RecordingSecurity> fake(new RecordingSecurity);
  TQComPtr<tqtest::FakeInterceptorRequest> request(new tqtest::FakeInterceptorRequest);
  TQComPtr<FakeClosure> closure(new FakeClosure);
  // The cast to the exact interface matters: an object with several bases can have a different
  // address for each, and the map must hold the one that the steps receive.
  fake->names[static_cast<ITQEBInterceptorRequest*>(request.get())] = "request";
  fake->names[static_cast<ITQEBClosure*>(closure.get())] = "closure";
  HCOM* self = Handle(fake->AsObject(), "com/zivezevivi/eb/EBSecurityMgr");
  HCOM* jr = Handle(request.get(), "com/zivezevivi/eb/InterceptorRequest");
  HCOM* jc = Handle(closure.get(), "com/zivezevivi/eb/Closure");
  struct Row {
    const char* native;
    const char* op;
  };
  const Row rows[] = {
      {"sendRequestPreMarshalnative", "SendRequestPreMarshal"},
      {"sendRequestPostMarshalnative", "SendRequestPostMarshal"},
      {"receiveReplynative", "ReceiveReply"},
      {"requestFailurenative", "RequestFailure"},
      {"sendReplyPreMarshalnative", "SendReplyPreMarshal"},
      {"sendReplyPostMarshalnative", "SendReplyPostMarshal"},
      {"receiveRequestnative", "ReceiveRequest"},
      {"replyFailurenative", "ReplyFailure"},
  };
  for (const Row& r : rows) {
    fake->calls.clear();
    EXPECT_EQ(static_cast<TQSTATUS>(Int(self, r.native, kStepSig, jr, std::int32_t{1}, jc)), fake->status);
    // Null request and closure handles are passed on as null pointers, not refused: the fake must
    // be called and its status returned.
    EXPECT_EQ(Int(self, r.native, kStepSig, nullptr, std::int32_t{0}, nullptr),
              static_cast<std::int32_t>(fake->status));
    EXPECT_EQ(fake->calls, (std::vector<std::string>{std::string(r.op) + " request 1 closure",
                                                     std::string(r.op) + " null 0 null"}))
        << r.native;
  }

  fake->calls.clear();
  HCOM* sync = Handle(fake->AsObject(), "com/zivezevivi/eb/EBSessionSyncCB");
  EXPECT_EQ(static_cast<TQSTATUS>(Int(sync, "afterCompletionnative", "(Z)I", std::int32_t{1})), fake->status);
  EXPECT_EQ(static_cast<TQSTATUS>(Int(sync, "afterCompletionnative", "(Z)I", std::int32_t{0})), fake->status);
  EXPECT_EQ(static_cast<TQSTATUS>(Int(sync, "beforeCompletionnative", "()I")), fake->status);
  EXPECT_EQ(static_cast<TQSTATUS>(Int(sync, "beginTransactionnative", "()I")), fake->status);
  // Straight into the entry stub: the flag is the item's low byte, sign-extended.
  void* lib = dlopen(tqtest::LibPath("jvbean").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  using StubFn = stack_item* (*)(stack_item*, execenv*);
  auto stub =
      reinterpret_cast<StubFn>(dlsym(lib, "Java_com_zivezevivi_eb_EBSessionSyncCB_afterCompletionnative_stub"));
  // Gives back just the reference taken by dlopen above. The library stays loaded through SetUp's
  // load, so the stub's address remains valid.
  dlclose(lib);
  ASSERT_NE(stub, nullptr);
  // 0x100 has the low byte 0x00 and arrives as 0, although the integer isn't zero; 0x1FF has the
  // low byte 0xFF and arrives as -1.
  for (std::int32_t flag : {0x100, 0x1FF}) {
    stack_item items[2]{};
    items[0].p = sync;
    items[1].i = flag;
    // The receiver and the flag are taken off the stack and a one-item result takes their place,
    // so the new top is one past the first item.
    EXPECT_EQ(stub(items, EE()), items + 1);
  }
  // The first two entries come from the ordinary calls with true and false, the last two from the
  // stub called with 0x100 and 0x1FF.
  EXPECT_EQ(fake->calls,
            (std::vector<std::string>{"AfterCompletion 1", "AfterCompletion 0", "BeforeCompletion",
                                      "BeginTransaction", "AfterCompletion 0", "AfterCompletion -1"}));

  // Receivers without the interface: 0 and nothing called.
  fake->calls.clear();
  // The store manager has neither the callback nor the security interfaces. The 0 returned here
  // isn't the fake's status, and the empty call list below confirms that nothing reached the fake.
  HCOM* storeAsSync = Handle(store_.get(), "com/zivezevivi/eb/EBSessionSyncCB");
  EXPECT_EQ(Int(storeAsSync, "beginTransactionnative", "()I"), 0);
  HCOM* storeAsSecurity = Handle(store_.get(), "com/zivezevivi/eb/EBSecurityMgr");
  EXPECT_EQ(Int(storeAsSecurity, "receiveRequestnative", kStepSig, jr, std::int32_t{1}, jc), 0);
  EXPECT_EQ(Obj(storeAsSecurity, "getSystemIdentitynative", "()Ljava/lang/String;"), nullptr);
  EXPECT_TRUE(fake->calls.empty());
  // A reference kept by any of the steps that received this request would make the count higher
  // than 2.
  EXPECT_EQ(Refs(request.get()), 2u) << "the test's and the handle's";
}

}  // namespace
