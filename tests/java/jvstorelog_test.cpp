// The store and log bridges through their entry stubs, over a context
// bootstrapped from a temporary install root: keys of the real registry file
// store (numbers as four bytes most significant first, strings with their
// terminating zero, subkeys, enumerations, the length rule of setValue), the
// real event log writing its text file, the real HTTP log writing a row
// through the engine stand-in's data service, and the client classes of the
// store module and of both logs.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "installroot.h"
#include "java/gds/jvdirsvc_natives.h"
#include "java/log/jveventlog_natives.h"
#include "java/types/tqjvframe.h"
#include "javacall.h"
#include "javakit.h"
#include "logtextcases.h"
#include "programs/engine/engine.h"
#include "sqlitequery.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqprofile.h"
#include "tqthread.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using Bytes = std::vector<unsigned char>;

constexpr const char* kGDSModuleClass = "com/zivezevivi/gds/GDSModule";
constexpr const char* kEventLogClass = "com/zivezevivi/log/EventLog";
constexpr const char* kHTTPLogClass = "com/zivezevivi/log/HTTPLog";
constexpr const char* kBufferClass = "com/zivezevivi/util/Buffer";
constexpr const char* kGetValueSig = "(Ljava/lang/String;)Lcom/zivezevivi/types/getValueIGDSKey;";
constexpr const char* kSetValueSig = "(Ljava/lang/String;I[BI)I";
constexpr const char* kKeySig = "(Ljava/lang/String;)Lcom/zivezevivi/gds/GDSKey;";
constexpr const char* kCreateSig = "(Ljava/lang/String;Ljava/lang/String;I)Lcom/zivezevivi/gds/GDSKey;";
constexpr const char* kSetObjectSig = "(Lcom/zivezevivi/types/COM;)I";
constexpr const char* kGetObjectSig = "()Lcom/zivezevivi/types/COM;";
// Two tests depend on this number matching the engine configuration of the install root. The event
// log's text file is named from the text path plus "." and this port, so a base of data/evt is
// read back as data/evt.10818, and the HTTP log test stores it as the HTTPLOG port.
constexpr TQULONG kPort = 10818;

HArrayOfByte* JavaBytes(const Bytes& b) { return TQMakeJavaArrayOfByte(b.data(), static_cast<TQLONG>(b.size())); }

// Copies the bytes out, so the result does not depend on the Java array afterwards. An array
// without a body gives an empty vector, the same as an array of length zero, so tests that must
// tell the two apart look at the handle itself.
Bytes ToBytes(HArrayOfByte* a) {
  const char* body = TQJavaUnhandArrayOfByte(a);
  if (body == nullptr) return {};
  return Bytes(body, body + TQJavaArrayOfByteSize(a));
}

// Narrows each UTF-16 unit to one char, which is exact for the ASCII names these tests use. A null
// string becomes the text "<null>", so a missing name shows up as a failed comparison and not as a
// crash.
std::string Text(Hjava_lang_String* s) {
  if (s == nullptr) return "<null>";
  std::u16string u = tqtest::Chars(s);
  return std::string(u.begin(), u.end());
}

// A file that cannot be opened gives an empty string, so the search for an expected line then
// fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The query's status is dropped, so callers test the returned pointer. A null input is accepted,
// which lets TearDown pass modules that a test never loaded.
template <class I>
TQComPtr<I> Query(IUnknown* p) {
  TQComPtr<I> i;
  if (p != nullptr) p->QueryInterface(I::tq_iid(), i.put_void());
  return i;
}

// Every test gets two views of one registry key: key_ is the Java handle the natives are called
// on, and native_ is the store's own interface behind it. Writing through one and reading through
// the other shows what the bridge did to the data, which a round trip through Java alone could
// hide.
class StoreLogBridge : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so the clean-up has to cope
  // with a context, modules and handles that were never made.
  void SetUp() override {
    static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(JVDIRSVC_NATIVES)
                                                   TQJV_NATIVE_DECLS(JVEVENTLOG_NATIVES)};
    vm_.Declare(natives);
    // The three holder classes are defined with their native structs as instance data. Holder()
    // later casts an object's data straight to such a struct, so class and struct must stay
    // paired.
    ASSERT_NE(nmi::ClassBuilder(kJavaGetValueHolder).Data<Classcom_zivezevivi_types_getValueIGDSKey>().Define(),
              nullptr);
    ASSERT_NE(
        nmi::ClassBuilder(kJavaEnumSubKeysHolder).Data<Classcom_zivezevivi_types_enumSubKeysIGDSKey>().Define(),
        nullptr);
    ASSERT_NE(
        nmi::ClassBuilder(kJavaEnumValuesHolder).Data<Classcom_zivezevivi_types_enumValuesIGDSKey>().Define(),
        nullptr);
    for (const char* lib : {"jvdirsvc", "jveventlog"}) ASSERT_TRUE(vm_.LoadLibrary(lib)) << lib;

    auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"natlang", "eventlog"});
    std::vector<std::string> none;  // with the engine configuration: engine 1 on port 10818
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    ctx_.reset(root_->Boot());
    ASSERT_NE(ctx_.get(), nullptr);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQModuleGDS", store_.put()), TQ_S_OK);
    // Java code reaches the store through the module's local root.
    gdsModule_ = New(store_.get(), kGDSModuleClass);
    HCOM* root = Handle(gdsModule_, "getLocalRootnative", "()Lcom/zivezevivi/gds/GDSKey;");
    ASSERT_NE(root, nullptr);
    key_ = Handle(root, "createSubKeynative", kCreateSig, TQMakeJavaString("SOFTWARE\\Test\\Bridge"), nullptr, 0);
    ASSERT_NE(key_, nullptr);
    ASSERT_TRUE(nmi::IsInstanceOf(key_, kJavaGDSKeyClass));
    // The interface is asked of the Java handle, not opened again by path, so native_ and key_
    // refer to the same store key.
    native_.reset(static_cast<ITQGDSKey*>(TQJavaGetInterface(key_, IID_ITQGDSKey)));
    ASSERT_NE(native_.get(), nullptr);
  }

  // The order goes from users to providers. Handles give up their references first, then the
  // loaded modules are shut down while the context still exists, then the context's named entries
  // are emptied, and the context itself is released last.
  void TearDown() override {
    // Java code gives back every handle's reference (COMClear).
    for (HCOM* h : handles_) {
      // SlotClear empties the handle's slot and hands over the pointer, which the smart pointer
      // releases at the end of the iteration. The event log test clears its own handle early; the
      // emptied slot keeps that reference from being released twice.
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
    }
    native_.reset();
    // The logs come before the event and thread modules, since they are clients of those two.
    // Modules the test did not load are null and fall out at the query.
    for (ITQObject* o : {http_.get(), eventLog_.get(), events_.get(), threads_.get()}) {
      if (TQComPtr<ITQModule> m = Query<ITQModule>(o)) m->Uninit(ctx_.get());
    }
    if (ctx_) {
      // Setting a null object under each name makes the context drop the services that were
      // published there, before the pointers below are reset.
      for (const char* name : {"IID_ITQEventLog", "IID_ITQHTTPLog", "IID_ITQModuleData"}) {
        ctx_->SetObject(name, 0, 0, 0, nullptr, nullptr, nullptr, 0);
      }
    }
    http_.reset();
    eventLog_.reset();
    events_.reset();
    threads_.reset();
    data_.reset();
    store_.reset();
    ctx_.reset();
  }

  // Records a handle so that TearDown releases its interface. A null passes through unrecorded, so
  // a native's result can be wrapped directly and checked afterwards, and handles_ holds no null
  // entries.
  HCOM* Keep(HCOM* h) {
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  HCOM* New(IUnknown* p, const char* cls) { return Keep(tqtest::NewCOM(p, cls)); }

  // The result is one machine word: a status or number for natives that return I, a pointer for
  // the others. A null object therefore compares equal to 0.
  template <class... A>
  std::intptr_t Call(HCOM* h, const char* name, const char* sig, A... args) {
    return tqtest::JavaCalls::Java(h, name, sig, args...);
  }
  // For natives that return a new COM object. Its reference must be given back, which is why the
  // result goes through Keep; a plain Call would leave that reference outstanding.
  template <class... A>
  HCOM* Handle(HCOM* h, const char* name, const char* sig, A... args) {
    return Keep(reinterpret_cast<HCOM*>(Call(h, name, sig, args...)));
  }
  // Returns a pointer into the holder object's instance data, so it is read right after the call
  // and not stored. A null holder, the natives' way of saying "nothing there", stays null.
  template <class T, class... A>
  T* Holder(HCOM* h, const char* name, const char* sig, A... args) {
    auto* o = reinterpret_cast<Hjava_lang_Object*>(Call(h, name, sig, args...));
    return o != nullptr ? static_cast<T*>(o->obj) : nullptr;
  }

  // The cast cuts the word back to 32 bits. A failure status such as 0x80240002 is negative as a
  // Java int, and without the cast its sign-extended form would not compare equal to the status
  // constant.
  std::int32_t SetValue(const char* name, std::int32_t type, HArrayOfByte* data, std::int32_t size) {
    return static_cast<std::int32_t>(
        Call(key_, "setValuenative", kSetValueSig, TQMakeJavaString(name), type, data, size));
  }
  Classcom_zivezevivi_types_getValueIGDSKey* GetValue(HCOM* key, const char* name) {
    return Holder<Classcom_zivezevivi_types_getValueIGDSKey>(key, "getValuenative", kGetValueSig,
                                                             TQMakeJavaString(name));
  }
  // The stored number as the store itself reads it.
  bool NativeNumber(const char* name, TQULONG* out) {
    TQULONG type = 0, size = 4;
    unsigned char b[4];
    // The size goes in as the capacity of b and comes back as the stored length. A missing value,
    // another type or another length gives false and leaves *out untouched.
    if (native_->GetValue(name, &type, b, &size) != TQ_S_OK || type != TQGDS_TYPE_DWORD || size != 4) return false;
    // The bytes are copied in the processor's own order, without any swap, so the number comes out
    // right only if the bridge already converted Java's order when it stored the value.
    std::memcpy(out, b, 4);
    return true;
  }

  // The runtime modules, as a host has them; the logs write nothing on
  // standard output.
  void LoadRuntime() {
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleThread_Basic, 0, 0, threads_.put()), TQ_S_OK);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleEvent_Basic, 0, 0, events_.put()), TQ_S_OK);
    SetLong("ProcessConsole", 0);
  }
  // An ASSERT inside a helper leaves the helper, not the test, so a failed setting is reported
  // while the test goes on. The tests write their settings before they load the log module that
  // uses them.
  void SetLong(const char* name, TQULONG v) {
    ASSERT_EQ(TQGDSCurrentSetLong(ctx_.get(), "LOGGING", name, v), TQ_S_OK);
  }
  void SetString(const char* name, const std::string& v) {
    ASSERT_EQ(TQGDSCurrentSetString(ctx_.get(), "LOGGING", name, v.c_str()), TQ_S_OK);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // pointer may be null, so callers check it before use.
  template <class I>
  TQComPtr<I> Service(const char* name) {
    TQComPtr<I> i;
    EXPECT_EQ(TQContextGet(ctx_.get(), name, i.put()), TQ_S_OK) << name;
    return i;
  }

  // Members are built in this order and destroyed in reverse: vm_ comes first because EE() in the
  // next initializer needs a running machine, and it then outlives every pointer and handle below.
  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<ITQModuleGDS> store_;
  TQComPtr<ITQGDSKey> native_;
  HCOM* gdsModule_ = nullptr;
  HCOM* key_ = nullptr;
  TQComPtr<ITQObject> threads_;
  TQComPtr<ITQObject> events_;
  TQComPtr<ITQObject> eventLog_;
  TQComPtr<ITQObject> http_;
  TQComPtr<ITQModuleData> data_;
  std::vector<HCOM*> handles_;
};

// ---- the store -----------------------------------------------------------------

TEST_F(StoreLogBridge, NumbersCrossAsFourBytesMostSignificantFirst) {
  // Java's {0, 0, 1, 0} is the number 256, whatever this processor's order.
  ASSERT_EQ(SetValue("n", 4, JavaBytes({0, 0, 1, 0}), 4), 0);
  TQULONG n = 0;
  ASSERT_TRUE(NativeNumber("n", &n));
  EXPECT_EQ(n, 256u);

  // The opposite direction. On a little-endian processor this number lies in memory as 4, 3, 2, 1,
  // yet Java must receive 1, 2, 3, 4.
  const TQULONG stored = 0x01020304;
  ASSERT_EQ(native_->SetValue("m", TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&stored), 4), TQ_S_OK);
  auto* v = GetValue(key_, "m");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, 4);
  EXPECT_EQ(v->size, 4);
  EXPECT_EQ(ToBytes(v->value), (Bytes{1, 2, 3, 4}));

  // Round trip of a number with every byte distinct, written by Java.
  ASSERT_EQ(SetValue("r", 4, JavaBytes({0xFE, 0x01, 0x80, 0x7F}), 4), 0);
  ASSERT_TRUE(NativeNumber("r", &n));
  // The bytes differ from each other, so any wrong order changes the number, and two of them are
  // 0x80 or above, so a sign extension while they are combined would show as well.
  EXPECT_EQ(n, 0xFE01807Fu);
  v = GetValue(key_, "r");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(ToBytes(v->value), (Bytes{0xFE, 0x01, 0x80, 0x7F}));

  // The registry file has it: a fresh key of the module reads the same.
  TQComPtr<ITQGDSKey> root;
  ASSERT_EQ(store_->GetLocalRoot(root.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> again;
  ASSERT_EQ(root->GetSubKey("SOFTWARE\\Test\\Bridge", again.put()), TQ_S_OK);
  // The root is released before the subkey is read, so the read rests on the subkey's own
  // reference.
  root.reset();
  ASSERT_NE(again.get(), nullptr);
  TQULONG type = 0, size = 4, word = 0;
  EXPECT_EQ(again->GetValue("n", &type, reinterpret_cast<unsigned char*>(&word), &size), TQ_S_OK);
  again.reset();
  EXPECT_EQ(word, 256u);
  // The number is looked for as decimal digits, since the registry file keeps it as text.
  EXPECT_NE(root_->ReadRegDat().find("256"), std::string::npos);
}

TEST_F(StoreLogBridge, StringsCarryTheirTerminatingZero) {
  ASSERT_EQ(SetValue("s", 1, JavaBytes({'a', 'b', 'c', 0}), 4), 0);
  auto* v = GetValue(key_, "s");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, 1);
  EXPECT_EQ(v->size, 4);
  EXPECT_EQ(ToBytes(v->value), (Bytes{'a', 'b', 'c', 0}));
  // A missing value and a value of a missing key give null.
  EXPECT_EQ(GetValue(key_, "missing"), nullptr);
  // The longest string the store keeps comes back whole.
  std::string longest(2047, 'x');
  // The size passed includes the terminating zero, so 2047 characters are stored as 2048 bytes,
  // and that is the size and array length expected back.
  ASSERT_EQ(native_->SetValue("long", TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(longest.c_str()),
                              static_cast<TQULONG>(longest.size() + 1)),
            TQ_S_OK);
  v = GetValue(key_, "long");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->size, 2048);
  EXPECT_EQ(ToBytes(v->value).size(), 2048u);
}

// Every case of the length rule: a rejected call gives 0x80240002 and
// leaves nothing stored; what passes gets the store's own answer.
TEST_F(StoreLogBridge, SetValueUsesOnlyBytesWithinTheArray) {
  // nullArray is separate from data because an empty data makes a Java array of length zero, which
  // is a different input from no array at all. A string may use any part of its array: size 3 of
  // four bytes passes and leaves out the 'z'. A number needs a size of exactly 4 and an array of
  // at least 4. Type 3 passes the length check and is then refused by the store.
  struct Case {
    const char* what;
    std::int32_t type;
    bool nullArray;
    Bytes data;
    std::int32_t size;
    TQSTATUS status;
  } cases[] = {
      {"string within", 1, false, {'a', 'b', 0, 'z'}, 3, TQ_S_OK},
      {"string one past", 1, false, {'a', 'b', 0}, 4, TQ_E_INVALIDARG},
      {"negative size", 1, false, {'a', 0}, -1, TQ_E_INVALIDARG},
      {"huge size", 1, false, {'a', 0}, 0x7FFFFFFF, TQ_E_INVALIDARG},
      {"null array with a size", 1, true, {}, 1, TQ_E_INVALIDARG},
      {"number of four", 4, false, {0, 0, 0, 9, 0xEE}, 4, TQ_S_OK},
      {"number of three", 4, false, {0, 0, 9}, 3, TQ_E_INVALIDARG},
      {"number short of its array", 4, false, {0, 0, 0, 9}, 3, TQ_E_INVALIDARG},
      {"number of eight", 4, false, {0, 0, 0, 9, 0, 0, 0, 1}, 8, TQ_E_INVALIDARG},
      {"number past its array", 4, false, {0, 0, 9}, 4, TQ_E_INVALIDARG},
      {"null number", 4, true, {}, 4, TQ_E_INVALIDARG},
      {"number of none", 4, false, {}, 0, TQ_E_INVALIDARG},
      {"a type the store refuses", 3, false, {1, 2, 3, 4}, 4, TQ_E_FAIL},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes to a fresh name, so a value left by an earlier case cannot be taken for
    // the result of a rejected one.
    const std::string name = "v" + std::to_string(i++);
    HArrayOfByte* a = c.nullArray ? nullptr : JavaBytes(c.data);
    EXPECT_EQ(static_cast<TQSTATUS>(SetValue(name.c_str(), c.type, a, c.size)), c.status);
    TQULONG type = 0, size = 0;
    // With a null buffer the store is asked just for type and size, which is enough to tell
    // whether the value exists. It must exist exactly when the call succeeded.
    EXPECT_EQ(native_->GetValue(name.c_str(), &type, nullptr, &size) == TQ_S_OK, c.status == TQ_S_OK);
  }
  auto* v = GetValue(key_, "v0");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(ToBytes(v->value), (Bytes{'a', 'b', 0}));
  TQULONG n = 0;
  // v5 is the "number of four" case: its array has a fifth byte, 0xEE, which must not reach the
  // number, so 0, 0, 0, 9 reads as 9.
  ASSERT_TRUE(NativeNumber("v5", &n));
  EXPECT_EQ(n, 9u);
}

TEST_F(StoreLogBridge, SubKeysAndValuesAreEnumeratedUntilNull) {
  for (const char* name : {"Alpha", "Beta"}) {
    ASSERT_NE(Handle(key_, "createSubKeynative", kCreateSig, TQMakeJavaString(name), TQMakeJavaString("cls"), 0),
              nullptr);
  }
  const char* enumSubKeys = "(I)Lcom/zivezevivi/types/enumSubKeysIGDSKey;";
  std::vector<std::string> names;
  for (int i = 0;; ++i) {
    auto* h = Holder<Classcom_zivezevivi_types_enumSubKeysIGDSKey>(key_, "enumSubKeysnative", enumSubKeys, i);
    if (h == nullptr) break;
    // The size of a name leaves out the terminating zero: "Alpha" gives 5. The data size of a
    // string value, checked further down, includes it.
    EXPECT_EQ(h->size, static_cast<std::int32_t>(Text(h->name).size()));
    names.push_back(Text(h->name));
    // Bounds the loop, so an enumeration that never returns null fails here and does not run
    // forever.
    ASSERT_LT(i, 10);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(Call(key_, "enumSubKeysnative", enumSubKeys, -1), 0);

  ASSERT_EQ(SetValue("text", 1, JavaBytes({'h', 'i', 0}), 3), 0);
  ASSERT_EQ(SetValue("count", 4, JavaBytes({0x12, 0x34, 0x56, 0x78}), 4), 0);
  const char* enumValues = "(I)Lcom/zivezevivi/types/enumValuesIGDSKey;";
  // The fields are copied out of each holder, so all values can be compared once the enumeration
  // is over.
  struct Seen {
    std::string name;
    std::int32_t nameSize, type, dataSize;
    Bytes data;
  };
  std::vector<Seen> seen;
  for (int i = 0;; ++i) {
    auto* h = Holder<Classcom_zivezevivi_types_enumValuesIGDSKey>(key_, "enumValuesnative", enumValues, i);
    if (h == nullptr) break;
    seen.push_back({Text(h->name), h->nameSize, h->type, h->dataSize, ToBytes(h->data)});
    ASSERT_LT(i, 10);
  }
  // The two subkeys made above must not appear among the values, so exactly "text" and "count" are
  // expected, in the order they were written.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "text");
  EXPECT_EQ(seen[0].nameSize, 4);
  EXPECT_EQ(seen[0].type, 1);
  EXPECT_EQ(seen[0].dataSize, 3);
  EXPECT_EQ(seen[0].data, (Bytes{'h', 'i', 0}));
  EXPECT_EQ(seen[1].name, "count");
  EXPECT_EQ(seen[1].type, 4);
  EXPECT_EQ(seen[1].dataSize, 4);
  EXPECT_EQ(seen[1].data, (Bytes{0x12, 0x34, 0x56, 0x78}));

  // Open, delete and miss subkeys; delete values; options.
  HCOM* beta = Handle(key_, "getSubKeynative", kKeySig, TQMakeJavaString("beta"));
  // The subkey was created as "Beta" and is opened as "beta": key names are matched without regard
  // to case.
  ASSERT_NE(beta, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(beta, kJavaGDSKeyClass));
  EXPECT_EQ(Call(key_, "getSubKeynative", kKeySig, TQMakeJavaString("Gamma")), 0);
  EXPECT_EQ(Call(key_, "deleteKeynative", "(Ljava/lang/String;)I", TQMakeJavaString("Alpha")), 0);
  EXPECT_EQ(Call(key_, "getSubKeynative", kKeySig, TQMakeJavaString("Alpha")), 0);
  EXPECT_EQ(Call(key_, "deleteValuenative", "(Ljava/lang/String;)I", TQMakeJavaString("text")), 0);
  EXPECT_EQ(GetValue(key_, "text"), nullptr);
  EXPECT_NE(Call(key_, "deleteValuenative", "(Ljava/lang/String;)I", TQMakeJavaString("text")), 0);
  TQULONG options = 0;
  ASSERT_EQ(native_->GetOptions(&options), TQ_S_OK);
  EXPECT_EQ(Call(key_, "getOptionsnative", "()I"), static_cast<std::intptr_t>(options));
  // Writes back the options just read, so the key does not change, and compares the bridge's
  // answer with the store's answer to the same call.
  EXPECT_EQ(Call(key_, "setOptionsnative", "(I)I", static_cast<std::int32_t>(options)),
            static_cast<std::intptr_t>(native_->SetOptions(options)));
  EXPECT_EQ(Call(gdsModule_, "initCachenative", "()I"), static_cast<std::intptr_t>(store_->InitCache()));
}

// Every native of both libraries over an empty handle and over an object
// without the interface: 0 or null, and nothing called beyond the query.
TEST_F(StoreLogBridge, EveryNativeWithoutItsInterfaceCallsNothing) {
  tqtest::CountingObject obj;
  // Made without New on purpose: obj is a local of this test and is gone when TearDown runs, so
  // its handle must not be in handles_. The last line of the test gives the reference back
  // instead.
  HCOM* lacking = tqtest::NewCOM(obj.Unknown());
  HCOM* empty = static_cast<HCOM*>(nmi::NewObject(kTQJavaCOMClass));
  // Taken after the handle was made, so the handle's own reference is part of the baseline.
  const int refs = obj.refs;
  static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(JVDIRSVC_NATIVES)
                                                 TQJV_NATIVE_DECLS(JVEVENTLOG_NATIVES)};
  HArrayOfByte* bytes = JavaBytes({0, 0, 1, 0});
  HCOM* argument = New(native_.get(), kTQJavaCOMClass);
  for (const char* lib : {"jvdirsvc", "jveventlog"}) {
    // RTLD_NOLOAD gives a handle just for a library that is already in the process, so the stubs
    // found here belong to the copy SetUp loaded. It still takes a reference, which dlclose gives
    // back.
    void* h = dlopen(tqtest::LibPath(lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr) << lib;
    for (const tqjv::NativeDecl& n : natives) {
      auto stub = reinterpret_cast<NmiStub>(
          dlsym(h, (std::string("Java_") + n.package + "_" + n.cls + "_" + n.method + "_stub").c_str()));
      if (stub == nullptr) continue;  // the other library's
      for (HCOM* self : {lacking, empty, static_cast<HCOM*>(nullptr)}) {
        SCOPED_TRACE(std::string(n.cls) + "." + n.method);
        // Slot 0 holds the object the native is called on, and the arguments follow from slot 1,
        // so there is room for five.
        stack_item items[6] = {};
        items[0].p = self;
        // Plausible arguments: a name, the number 4, a four-byte array, a handle.
        int at = 1;
        for (const char* s = n.sig + 1; *s != ')'; ++s, ++at) {
          if (*s == 'L') {
            items[at].p = std::strncmp(s, "Ljava/lang/String;", 18) == 0
                              ? static_cast<void*>(TQMakeJavaString("n"))
                              : static_cast<void*>(argument);
            s = std::strchr(s, ';');
          } else if (*s == '[') {
            items[at].p = bytes;
            ++s;
          } else {
            items[at].i = 4;
          }
        }
        // A stub pops its arguments and leaves one result in slot 0, so the new top of the stack
        // is items + 1 however many arguments there were.
        EXPECT_EQ(stub(items, ee_), items + 1);
        const char ret = std::strchr(n.sig, ')')[1];
        if (ret == 'I') {
          EXPECT_EQ(items[0].i, 0);
        } else {
          EXPECT_EQ(items[0].p, nullptr);
        }
      }
    }
    dlclose(h);
  }
  // Besides making no calls, the natives must leave the count of references where it was: one kept
  // after a failed query would show here.
  EXPECT_EQ(obj.calls, 0);
  EXPECT_EQ(obj.refs, refs);
  TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(lacking)->pUnk)));
}

// ---- the logs --------------------------------------------------------------------

// The event log's text file gets its lines from the log's flush thread, or
// when the log closes: Java code gives back its handle and the host lets the
// log go, then the file holds every line in order.
TEST_F(StoreLogBridge, EventLogWritesItsLineToTheTextFile) {
  const std::string base = root_->Dir() + "/data/evt";
  SetLong("ProcessConsole", 0);
  SetLong("Text", 1);
  SetString("TextPath", base);
  SetLong("Mode", 2);
  ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQEventLog, 0, 0, eventLog_.put()), TQ_S_OK);
  TQComPtr<ITQEventLog> log = Service<ITQEventLog>("IID_ITQEventLog");
  ASSERT_NE(log.get(), nullptr);
  HCOM* h = New(log.get(), kEventLogClass);
  // The local reference goes at once, so that clearing the handle later really gives up Java's
  // share of the log.
  log.reset();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Call(h, "initializenative", "()I"), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Call(h, "setSchedulenative", "(II)I", 60000, 100), 0);
  const char* writeSig = "(IILjava/lang/String;)I";
  // The second number decides the form of the line. With 0x01000005 the log adds its prefix and
  // the line end, giving "] error: from Java code"; with 5 the text is written without a prefix,
  // so the caller supplies the "\n" itself.
  EXPECT_EQ(Call(h, "writeLognative", writeSig, 4, 0x01000005, TQMakeJavaString("from Java code")), 0);
  EXPECT_EQ(Call(h, "writeLognative", writeSig, 2, 5, TQMakeJavaString("plain line\n")), 0);
  EXPECT_EQ(Call(h, "writeLognative", writeSig, 2, 5, nullptr), 0);  // nothing to write
  // Texts from Java code are escaped as every text the log writes: each is
  // one line of its own, decorated or not.
  for (const tqtest::LogTextCase& c : tqtest::kLogTextCases) {
    EXPECT_EQ(Call(h, "writeLognative", writeSig, 4, 0x01000005,
                   TQMakeJavaString(("[java] " + std::string(c.text)).c_str())),
              0);
    EXPECT_EQ(Call(h, "writeLognative", writeSig, 4, 5,
                   TQMakeJavaString(("[java plain] " + std::string(c.text) + "\n").c_str())),
              0);
  }
  EXPECT_EQ(Call(h, "flushnative", "()I"), 0);
  TQComPtr<IUnknown> fromHandle(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
  fromHandle.reset();
  TQComPtr<ITQModule> m = Query<ITQModule>(eventLog_.get());
  ASSERT_NE(m.get(), nullptr);
  // The file is read only after this shutdown, because until then lines may still be waiting for
  // the flush thread.
  m->Uninit(ctx_.get());
  m.reset();
  ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  const std::string text = ReadFile(base + "." + std::to_string(kPort));
  const std::size_t decorated = text.find("] error: from Java code\n");
  EXPECT_NE(decorated, std::string::npos) << text;
  EXPECT_GT(text.find("plain line\n", decorated), decorated) << text;
  // No line was forged, and no control reached the file.
  EXPECT_EQ(text.find("\n[01/Jan/2030"), std::string::npos) << text;
  for (char ch : {'\r', '\x1b', '\x01', '\x7f', '\x85'}) EXPECT_EQ(text.find(ch), std::string::npos) << int(ch);
  // Both forms are searched for with their line end, and the plain one with the line end before it
  // too, so a text that was split or joined to its neighbour is not found.
  for (const tqtest::LogTextCase& c : tqtest::kLogTextCases) {
    EXPECT_NE(text.find("] error: [java] " + std::string(c.shown) + "\n"), std::string::npos) << c.what << "\n"
                                                                                              << text;
    EXPECT_NE(text.find("\n[java plain] " + std::string(c.shown) + "\n"), std::string::npos) << c.what << "\n"
                                                                                             << text;
  }
}

TEST_F(StoreLogBridge, HTTPLogWritesTheRecordOfABufferHandle) {
  LoadRuntime();
  const std::string dir = root_->Dir() + "/http";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/data/logs'").c_str()), 0);
  sqlite3* db = nullptr;
  const std::string path = dir + "/data/logs/events.db";
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE hits (url VARCHAR(100), status INTEGER, bytes INTEGER, stamp BLOB(16));",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The table is made and the connection closed before the data module is created over this
  // directory. The data source "logs" and database "events" set below correspond to
  // data/logs/events.db.
  sqlite3_close(db);
  ASSERT_EQ(TQEngineCreateDataModule(dir.c_str(), data_.put()), TQ_S_OK);
  // Published in the context before the HTTP log is loaded, so the log can find the data service
  // under this name.
  ctx_->SetObject("IID_ITQModuleData", 0, 0, 0, data_.get(), nullptr, nullptr, 0);
  SetLong("EnableHTTPLog", 1);
  SetString("HttpDataSource", "logs");
  SetString("HttpDatabase", "events");
  SetString("HttpTable", "hits");
  ASSERT_EQ(TQGDSCurrentSetLong(ctx_.get(), "HTTPLOG", "Port", kPort), TQ_S_OK);
  ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQHTTPLog, 0, 0, http_.put()), TQ_S_OK);
  TQComPtr<ITQHTTPLog> log = Service<ITQHTTPLog>("IID_ITQHTTPLog");
  ASSERT_NE(log.get(), nullptr);
  HCOM* h = New(log.get(), kHTTPLogClass);
  log.reset();
  EXPECT_EQ(Call(h, "initializenative", "()I"), 0);
  EXPECT_EQ(Call(h, "setSchedulenative", "(II)I", 60000, 100), 0);
  // The record is a run of name and value pairs, each part ended by [TQL]. The first character of
  // a value is not stored: "1/from/java" becomes the url /from/java and "2404" the status 404. The
  // columns bytes and stamp are not in the record.
  const std::string record = "url[TQL]1/from/java[TQL]status[TQL]2404[TQL]";
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString(record.c_str()));
  ASSERT_NE(b.get(), nullptr);
  HCOM* buffer = New(b.get(), kBufferClass);
  b.reset();
  const char* writeSig = "(Lcom/zivezevivi/util/Buffer;)I";
  EXPECT_EQ(Call(h, "writeLognative", writeSig, buffer), 0);
  // A handle without a buffer passes null, which the log ignores.
  EXPECT_EQ(Call(h, "writeLognative", writeSig, nullptr), 0);
  // key_ is a live handle, but its object is a registry key and not a buffer, so it must count as
  // null and not be misread.
  EXPECT_EQ(Call(h, "writeLognative", writeSig, key_), 0);
  EXPECT_EQ(Call(h, "flushnative", "()I"), 0);

  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const std::string rows = tqtest::SqlRows(db, "SELECT url, status FROM hits");
  sqlite3_close(db);
  // One row is expected: the write with the buffer made it, and the two writes without a buffer
  // added nothing.
  EXPECT_EQ(rows, "/from/java|404\n");
}

// ---- the client classes ------------------------------------------------------

// Each client class reaches its own service of its module, even though the
// module answers every client interface: after all three are set, each gives
// back the object it was given.
TEST_F(StoreLogBridge, ClientClassesSetAndGetTheirOwnService) {
  LoadRuntime();
  ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQEventLog, 0, 0, eventLog_.put()), TQ_S_OK);
  ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQHTTPLog, 0, 0, http_.put()), TQ_S_OK);
  // These four references keep the services alive for the whole test, while the table below works
  // with plain pointers.
  TQComPtr<ITQObject> logHeld = Service<ITQObject>("IID_ITQEventLog");
  TQComPtr<ITQObject> mgrHeld = Service<ITQObject>("IID_ITQEventMgr");
  TQComPtr<ITQObject> threadsHeld = Service<ITQObject>("IID_ITQModuleThread");
  TQComPtr<ITQObject> httpLogHeld = Service<ITQObject>("IID_ITQHTTPLog");
  ITQObject* log = logHeld.get();
  ITQObject* mgr = mgrHeld.get();
  ITQObject* threads = threadsHeld.get();
  ITQObject* httpLog = httpLogHeld.get();
  ASSERT_TRUE(log != nullptr && mgr != nullptr && threads != nullptr && httpLog != nullptr);
  // owner is the object asked for the client interface iid, and service is what the client is
  // given and must return.
  struct Client {
    const char* cls;
    IUnknown* owner;
    const GUID& iid;
    ITQObject* service;
  };
  // The clients are grouped by module because all clients of one module are set before any is
  // read. If two of them shared a slot, the later set would overwrite the earlier one and the
  // first read would show the wrong service.
  const std::vector<std::vector<Client>> modules = {
      {{"com/zivezevivi/gds/GDSModuleELC", store_.get(), IID_ITQEventLogClient, log},
       {"com/zivezevivi/gds/GDSModuleEMC", store_.get(), IID_ITQEventMgrClient, mgr},
       {"com/zivezevivi/gds/GDSModuleTC", store_.get(), IID_ITQModuleThreadClient, threads}},
      {{"com/zivezevivi/log/EventLogEMC", log, IID_ITQEventMgrClient, mgr},
       {"com/zivezevivi/log/EventLogTC", log, IID_ITQModuleThreadClient, threads}},
      {{"com/zivezevivi/log/HTTPLogELC", httpLog, IID_ITQEventLogClient, log},
       {"com/zivezevivi/log/HTTPLogEMC", httpLog, IID_ITQEventMgrClient, mgr},
       {"com/zivezevivi/log/HTTPLogTC", httpLog, IID_ITQModuleThreadClient, threads}},
  };
  for (const auto& clients : modules) {
    std::vector<HCOM*> made;
    for (const Client& c : clients) {
      SCOPED_TRACE(c.cls);
      TQComPtr<IUnknown> face;
      ASSERT_EQ(c.owner->QueryInterface(c.iid, face.put_void()), TQ_S_OK);
      made.push_back(New(face.get(), c.cls));
      face.reset();
      HCOM* service = New(c.service, kTQJavaCOMClass);
      EXPECT_EQ(Call(made.back(), "setObjectnative", kSetObjectSig, service), 0);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(clients[i].cls);
      HCOM* got = Handle(made[i], "getObjectnative", kGetObjectSig);
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(nmi::IsInstanceOf(got, kTQJavaCOMClass));
      // Both sides are asked for the same interface before their addresses are compared, since one
      // object may have a different address for each of its interfaces.
      TQComPtr<ITQObject> object(static_cast<ITQObject*>(TQJavaGetInterface(got, IID_ITQObject)));
      TQComPtr<ITQObject> expected = Query<ITQObject>(clients[i].service);
      EXPECT_EQ(object.get(), expected.get());
    }
  }
  // A null object empties the client; getObject then gives null.
  TQComPtr<ITQEventMgrClient> face = Query<ITQEventMgrClient>(store_.get());
  HCOM* emc = New(face.get(), "com/zivezevivi/gds/GDSModuleEMC");
  face.reset();
  // The loop above left the event manager in this client of the store, so a null from getObject
  // shows that it was really emptied.
  EXPECT_EQ(Call(emc, "setObjectnative", kSetObjectSig, nullptr), 0);
  EXPECT_EQ(Call(emc, "getObjectnative", kGetObjectSig), 0);
}

}  // namespace
