// The national-language bridge over the real NLS module (bound in a context
// bootstrapped over a temporary install root): language environments, their
// converters, locales and locale elements, through the natives' stubs; and
// the converter's byte handling against a scripted converter.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "java/nls/jvnatlang_natives.h"
#include "java/types/tqjvframe.h"
#include "java/util/jvbase_natives.h"
#include "javakit.h"
#include "javanls.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using Bytes = std::vector<unsigned char>;

constexpr const char* kEnvironmentClass = "com/zivezevivi/nls/NLSEnvironment";
constexpr const char* kConverterClass = "com/zivezevivi/nls/CharsetConverter";
// The fixture names this class when it defines kJavaPreferencesClass, and a test uses it for the
// handle it passes to setAppNLSPreferencesnative.
constexpr const char* kPreferencesNativeClass = "com/zivezevivi/nls/AppNLSPreferences";

// Copies the array out. A null body gives the same empty vector as an array of length zero, so a
// test that must tell null from empty compares the raw result with 0 instead.
Bytes ToBytes(std::intptr_t r) {
  auto* a = reinterpret_cast<HArrayOfByte*>(r);
  const char* body = TQJavaUnhandArrayOfByte(a);
  if (body == nullptr) return {};
  return Bytes(body, body + TQJavaArrayOfByteSize(a));
}

// Takes the length from size(), not from a terminator, so the zero bytes of UCS-2 text get
// through.
HArrayOfByte* JavaBytes(const std::string& s) {
  return TQMakeJavaArrayOfByte(s.data(), static_cast<TQLONG>(s.size()));
}

// Cuts each UTF-16 unit down to one char, so it is exact for ASCII text only. A null string
// becomes the marker "<null>", which the tests compare against.
std::string Text(std::intptr_t r) {
  if (r == 0) return "<null>";
  std::u16string u = tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(r));
  return std::string(u.begin(), u.end());
}

// The big-endian bytes of native UCS-2 units.
Bytes BigEndian(const unsigned char* units, std::size_t size) {
  // The result starts as zeros, so a last odd byte without a partner would stay 0.
  Bytes out(size);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    std::uint16_t u;
    // memcpy reads the unit in the host's byte order without needing aligned input. The shift
    // below then puts the high byte first on any host: 'J' (0x004A) becomes 0x00, 0x4A.
    std::memcpy(&u, units + i, 2);
    out[i] = static_cast<unsigned char>(u >> 8);
    out[i + 1] = static_cast<unsigned char>(u);
  }
  return out;
}

// Application preferences with set answers, recording the locale asked for.
class FakePreferences : public TQObjectImpl<TQQI_STANDARD, ITQAppNLSPreferences> {
 public:
  TQSTATUS GetApplicationName(char* b, TQULONG n) override { return Put("Shop", b, n); }
  TQSTATUS GetDefaultLocale(char* b, TQULONG n) override { return Put("de_DE", b, n); }
  TQSTATUS GetSupportedLocalesData(ITQValList** out) override {
    *out = TQCreateValList();
    // The list is stored before the status is looked at, so a failing status still comes with an
    // object.
    return status;
  }
  TQSTATUS GetCharsetForLocale(const char* locale, char* b, TQULONG n) override {
    // Keeps a null locale apart from an empty one, which a plain std::string could not do.
    askedLocale = locale != nullptr ? locale : "<null>";
    return Put("Shift_JIS", b, n);
  }
  TQSTATUS GetDefaultCharset(char* b, TQULONG n) override { return Put("UTF-8", b, n); }
  // Returns the raw char, so a test can answer with values other than 0 and 1.
  char IsLocaleBasedGroupingSeperator() override { return grouping; }
  TQULONG Refs() const { return GetRefCount(); }

  // Returned by the text getters and by GetSupportedLocalesData. The grouping answer has no status
  // and ignores it.
  TQSTATUS status = TQ_S_OK;
  char grouping = 0;
  std::string askedLocale;
  TQULONG lastSize = 0;

 private:
  // Needs n to be at least 1, because n - 1 would wrap at 0. strncpy pads with zeros up to n - 1
  // and leaves the last byte as it was: "Shop" in 256 bytes is 4 letters, 251 zeros and one
  // untouched byte. The text is written even when the status is a failure, so a null result shows
  // that the bridge went by the status.
  TQSTATUS Put(const char* s, char* b, TQULONG n) {
    lastSize = n;
    std::strncpy(b, s, n - 1);
    return status;
  }
};

// A converter whose outcome the test sets.
class ScriptedConverter : public TQObjectImpl<TQQI_STANDARD, ITQCharsetConverter> {
 public:
  TQSTATUS GetEstimatedResultBufferSize(const unsigned char*, TQULONG n, TQULONG* size) override {
    srcLen = n;
    *size = 3 * n;
    // The size is set even when this is a failure, so a result of 0 must come from the status.
    return status;
  }
  // Adds one to each byte, so converted output can't be mistaken for a copy of the input. It stops
  // at the shorter of the two lengths and does not touch converted, which lets a test report a
  // length that differs from what was written.
  TQSTATUS Convert(const unsigned char* src, TQULONG n, unsigned char* dst, TQULONG dstLen) override {
    srcLen = n;
    this->dstLen = dstLen;
    for (TQULONG i = 0; i < n && i < dstLen; ++i) dst[i] = static_cast<unsigned char>(src[i] + 1);
    return status;
  }
  TQULONG GetConvertedLength() override { return converted; }
  TQULONG GetConversionOverflowSize() override { return static_cast<TQULONG>(overflow.size()); }
  TQSTATUS GetConversionOverflow(unsigned char* dst, TQULONG n) override { return Give(overflow, dst, n); }
  // A value other than 0, so that a test can see the status come through the bridge unchanged.
  TQSTATUS Reset() override { return 0x5u; }
  TQULONG GetConversionRemainingSize() override { return static_cast<TQULONG>(remaining.size()); }
  TQSTATUS GetConversionRemaining(unsigned char* dst, TQULONG n) override { return Give(remaining, dst, n); }
  TQSTATUS GetFromCharsetName(char* b, TQULONG n) override { return Name(b, n); }
  TQSTATUS GetToCharsetName(char* b, TQULONG n) override { return Name(b, n); }
  TQSTATUS GetNormalizedFromCharsetName(char* b, TQULONG n) override { return Name(b, n); }
  TQSTATUS GetNormalizedToCharsetName(char* b, TQULONG n) override { return Name(b, n); }
  TQULONG Status() override { return 3; }

  // Governs the estimate and Convert only. The held-back getters answer with giveStatus, so each
  // group can be made to fail alone.
  TQSTATUS status = TQ_S_OK;
  TQSTATUS giveStatus = TQ_S_OK;
  // Set by the test before Convert, but overwritten by Give on each held-back read.
  TQULONG converted = 0;
  TQULONG srcLen = 0, dstLen = 0, nameSize = 0;
  Bytes overflow, remaining;

 private:
  // Serves both overflow and remaining. n may be at most one more than the size of b, since n - 1
  // bytes are copied from it. With {7, 8, 9} and n = 3 it writes 7, 8 and sets converted to 2;
  // with n = 1 it writes nothing and sets converted to 0.
  TQSTATUS Give(const Bytes& b, unsigned char* dst, TQULONG n) {
    // Writes one byte less than asked, as a converter whose size is an
    // upper bound does.
    converted = n > 1 ? n - 1 : 0;
    if (n > 1) std::memcpy(dst, b.data(), n - 1);
    return giveStatus;
  }
  TQSTATUS Name(char* b, TQULONG n) {
    nameSize = n;
    std::memset(b, 'x', n);  // unterminated: the bridge terminates it
    return TQ_S_OK;
  }
};

// Brings up the VM, the NLS module and the library for each test, and tracks the handles whose
// native references must be given back. Tests reach the natives by calling Java methods through
// Call, or through Handle when the result is an object to be released later.
class NatlangBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body but not TearDown, which therefore has to work
    // with empty lists too.
    ASSERT_TRUE(nls_.Ok());
    static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(JVNATLANG_NATIVES)};
    vm_.Declare(natives);
    // Both classes get the instance size of the COM class, because their objects are used as HCOM
    // and TearDown reads the pUnk slot of such handles.
    ASSERT_NE(
        nmi::DefineClass(kJavaPreferencesClass, kPreferencesNativeClass, sizeof(Classcom_zivezevivi_types_COM)),
        nullptr);
    ASSERT_NE(nmi::DefineClass(kJavaNLSContextClass, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM)),
              nullptr);
    ASSERT_TRUE(vm_.LoadLibrary("jvnatlang"));
  }
  // Java code gives back the reference of every handle it was handed
  // (COMClear); the environments go last.
  void TearDown() override {
    for (HCOM* h : handles_) {
      // The pointer is taken out of the slot, and held releases it at the end of each round. A
      // handle made with a null pointer has nothing to release.
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
    }
    envs_.clear();
  }
  // Returns its argument so that it can wrap the call that makes the handle. Null passes through
  // unrecorded, so TearDown can unhand each entry without a check.
  HCOM* Keep(HCOM* h) {
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  HCOM* New(IUnknown* p, const char* cls = kTQJavaCOMClass) { return Keep(tqtest::NewCOM(p, cls)); }

  // A new environment with the operating charset, held by a Java handle.
  HCOM* Environment(const char* charset, tqtest::CountingEnvironment** native = nullptr) {
    // envs_ keeps a reference of the test's own, so the raw pointer given through native stays
    // usable for reading the counters until TearDown. Returns null when no environment could be
    // made, which callers check first.
    tqtest::CountingEnvironment* env = nls_.Make(charset);
    if (env == nullptr) return nullptr;
    envs_.emplace_back(env);
    if (native != nullptr) *native = env;
    return New(static_cast<ITQNLSEnvironment*>(env), kEnvironmentClass);
  }

  // The result is the raw return slot: an int, a boolean or an object handle, depending on the
  // signature, and the caller casts it. The exception check is an EXPECT because a fatal assertion
  // can't be used in a function that returns a value.
  template <class... A>
  std::intptr_t Call(HCOM* h, const char* name, const char* sig, A... args) {
    std::intptr_t r = execute_java_dynamic_method(ee_, h, name, sig, args...);
    EXPECT_FALSE(exceptionOccurred(ee_)) << name;
    return r;
  }
  // For natives that return an object with a native reference. A handle fetched with plain Call
  // would not be cleared in TearDown and would upset the reference counts.
  HCOM* Handle(HCOM* h, const char* name, const char* sig) {
    return Keep(reinterpret_cast<HCOM*>(Call(h, name, sig)));
  }

  // Members are built in this order and destroyed in reverse: the VM exists before the NLS module
  // and before EE() is called, and it outlives both.
  tqtest::JavaVM vm_;
  tqtest::JavaNLS nls_;
  execenv* ee_ = EE();
  std::vector<TQComPtr<tqtest::CountingEnvironment>> envs_;
  std::vector<HCOM*> handles_;
};

TEST_F(NatlangBridge, MonthNameIsAll256BytesBigEndian) {
  HCOM* env = Environment("UTF-8");
  ASSERT_NE(env, nullptr);
  HCOM* elements = Handle(env, "getLocaleElementsnative", "()Lcom/zivezevivi/nls/LocaleElements;");
  ASSERT_NE(elements, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(elements, kJavaLocaleElementsClass));

  Bytes month = ToBytes(Call(elements, "getMonthNamenative", "(I)[B", 1));
  ASSERT_EQ(month.size(), 256u);
  // The locale elements' own native units, as big-endian bytes.
  tqjv::Ref<ITQLocaleElements> native(
      static_cast<ITQLocaleElements*>(TQJavaGetInterface(elements, IID_ITQLocaleElements)));
  ASSERT_TRUE(native);
  // Same size as the bridge's result, so the two can be compared whole, padding included.
  unsigned char units[256] = {};
  ASSERT_EQ(native->GetMonthName(1, units, sizeof units), TQ_S_OK);
  EXPECT_EQ(month, BigEndian(units, sizeof units));
  // "January", a 16-bit zero, and nothing but zeros after it.
  const Bytes january = {0, 'J', 0, 'a', 0, 'n', 0, 'u', 0, 'a', 0, 'r', 0, 'y', 0, 0};
  EXPECT_EQ(Bytes(month.begin(), month.begin() + 16), january);
  // Seven letters and the zero unit take 8 * 2 = 16 bytes, so the padding starts at 16. ASSERT
  // stops at the first bad byte instead of reporting up to 240 of them.
  for (std::size_t i = 16; i < month.size(); ++i) ASSERT_EQ(month[i], 0) << i;
}

TEST_F(NatlangBridge, LocaleElementsEdges) {
  HCOM* env = Environment("UTF-8");
  ASSERT_NE(env, nullptr);
  HCOM* elements = Handle(env, "getLocaleElementsnative", "()Lcom/zivezevivi/nls/LocaleElements;");
  ASSERT_NE(elements, nullptr);
  // Indexes count from 1: months run to 12 and weekdays to 7, so 0, 13 and 8 fall just outside.
  // result says whether an array, not null, is expected.
  struct Case {
    const char* method;
    int index;
    bool result;
  } indexed[] = {
      {"getMonthNamenative", 0, false},      {"getMonthNamenative", 12, true},
      {"getMonthNamenative", 13, false},     {"getMonthNamenative", -1, false},
      {"getMonthNameAbbnative", 0, false},   {"getMonthNameAbbnative", 1, true},
      {"getWeekDayNamenative", 0, false},    {"getWeekDayNamenative", 7, true},
      {"getWeekDayNamenative", 8, false},    {"getWeekDayNameAbbnative", 1, true},
      {"getWeekDayNameAbbnative", 8, false},
  };
  for (const Case& c : indexed) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.index));
    std::intptr_t r = Call(elements, c.method, "(I)[B", c.index);
    EXPECT_EQ(r != 0, c.result);
    if (r != 0) {
      EXPECT_EQ(ToBytes(r).size(), 256u);
    }
  }
  for (const char* method : {"getAMStringnative", "getPMStringnative"}) {
    SCOPED_TRACE(method);
    Bytes b = ToBytes(Call(elements, method, "()[B"));
    ASSERT_EQ(b.size(), 256u);
    EXPECT_EQ(b[0], 0);
    // method[3] is the letter after "get", 'A' or 'P', which is also the first letter of the
    // expected text. Units are big-endian, so the letters sit at the odd offsets 1 and 3.
    EXPECT_EQ(b[1], method[3] == 'A' ? 'A' : 'P');
    EXPECT_EQ(b[3], 'M');
  }
  // The style is not read: null and any text give the same pattern.
  for (const char* method : {"getDateFormatnative", "getTimeFormatnative", "getDateTimeFormatnative"}) {
    SCOPED_TRACE(method);
    Bytes none = ToBytes(Call(elements, method, "(Ljava/lang/String;)[B", nullptr));
    Bytes some = ToBytes(Call(elements, method, "(Ljava/lang/String;)[B", TQMakeJavaString("full")));
    ASSERT_EQ(none.size(), 256u);
    EXPECT_EQ(none, some);
    // The low byte of the first unit: two empty patterns would also be equal, so this rules that
    // out.
    EXPECT_NE(none[1], 0);
  }
  EXPECT_EQ(Call(elements, "getDecimalPointCharnative", "()I"), '.');
  EXPECT_EQ(Call(elements, "getThousandsSeparatorCharnative", "()I"), ',');
}

// Every native over a handle whose object has none of the NLS interfaces:
// 0, false or null, with no call of the object beyond the query.
TEST_F(NatlangBridge, EveryNativeWithoutItsInterfaceCallsNothing) {
  tqtest::CountingObject obj;
  // Made without Keep on purpose: obj is a local of this test and is gone when TearDown runs, so
  // TearDown must not release through this handle.
  HCOM* h = tqtest::NewCOM(obj.Unknown());
  // Taken after the handle was made, so its reference is part of the baseline.
  const int refs = obj.refs;
  // RTLD_NOLOAD finds only a library that is already in the process, so the stubs called are those
  // SetUp loaded and not a fresh copy. It still counts as an open, which the dlclose below
  // balances.
  void* lib = dlopen(tqtest::LibPath("jvnatlang").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(JVNATLANG_NATIVES)};
  HArrayOfByte* src = JavaBytes("abc");
  for (const tqjv::NativeDecl& n : natives) {
    // The table that declares the natives also yields the symbol names, so an entry with no
    // exported stub fails here.
    std::string name = std::string("Java_") + n.package + "_" + n.cls + "_" + n.method + "_stub";
    SCOPED_TRACE(name);
    auto stub = reinterpret_cast<NmiStub>(dlsym(lib, name.c_str()));
    ASSERT_NE(stub, nullptr);
    // Slot 0 is the object and the arguments follow from slot 1. Slots not filled below stay zero,
    // so other natives get null or 0.
    stack_item items[4] = {};
    items[0].p = h;
    // The array and index natives get arguments that would be valid, length 3 for "abc" or index
    // 1, so an empty result can't be blamed on a bad argument.
    if (std::strncmp(n.sig, "([B", 3) == 0) {
      items[1].p = src;
      items[2].i = 3;
    } else if (std::strncmp(n.sig, "(I", 2) == 0) {
      items[1].i = 1;
    }
    // The result takes the place of the object in slot 0, so the new stack top is items + 1
    // however many arguments there were.
    EXPECT_EQ(stub(items, ee_), items + 1);
    const char ret = std::strchr(n.sig, ')')[1];
    if (ret == 'I' || ret == 'Z') {
      EXPECT_EQ(items[0].i, 0);
    } else {
      EXPECT_EQ(items[0].p, nullptr);
    }
  }
  dlclose(lib);
  EXPECT_EQ(obj.calls, 0);
  EXPECT_EQ(obj.refs, refs);
}

// The environment's converters, used through the bridge.
TEST_F(NatlangBridge, ConvertsThroughTheEnvironmentsConverters) {
  tqtest::CountingEnvironment* native = nullptr;
  HCOM* env = Environment("UTF-8", &native);
  ASSERT_NE(env, nullptr);
  HCOM* toUnicode =
      Handle(env, "getOperatingCharsetToUnicodeConverternative", "()Lcom/zivezevivi/nls/CharsetConverter;");
  HCOM* fromUnicode =
      Handle(env, "getUnicodeToOperatingCharsetConverternative", "()Lcom/zivezevivi/nls/CharsetConverter;");
  ASSERT_NE(toUnicode, nullptr);
  ASSERT_NE(fromUnicode, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(toUnicode, kConverterClass));
  // One for each of the two getters called above.
  EXPECT_EQ(native->converters.load(), 2);
  EXPECT_EQ(Text(Call(toUnicode, "getToCharsetNamenative", "()Ljava/lang/String;")), "ISO-10646-UCS-2");
  EXPECT_EQ(Text(Call(fromUnicode, "getFromCharsetNamenative", "()Ljava/lang/String;")), "ISO-10646-UCS-2");
  EXPECT_NE(Text(Call(toUnicode, "getNormalizedFromCharsetNamenative", "()Ljava/lang/String;")), "<null>");

  // Nine bytes of UTF-8 for six characters of one, two and three bytes, so the twelve UCS-2 bytes
  // expected below can't come from a plain copy or a fixed widening.
  const std::string utf8 = "caf\xC3\xA9 \xE6\x97\xA5";
  const Bytes ucs2 = {0, 'c', 0, 'a', 0, 'f', 0, 0xE9, 0, ' ', 0x65, 0xE5};
  HArrayOfByte* src = JavaBytes(utf8);
  const int len = static_cast<int>(utf8.size());
  // n is the length passed to the native, which need not match the array. Zero, a negative length,
  // one past the end (10 for 9 bytes) and a null array must all give null and not an empty array.
  struct Case {
    const char* what;
    HArrayOfByte* src;
    int n;
    bool result;
    Bytes expected;
  } cases[] = {
      {"whole array", src, len, true, ucs2},
      {"a prefix", src, 3, true, {0, 'c', 0, 'a', 0, 'f'}},
      {"n = 0", src, 0, false, {}},
      {"negative", src, -1, false, {}},
      {"beyond the array", src, len + 1, false, {}},
      {"far beyond", src, 0x7FFFFFFF, false, {}},
      {"null array", nullptr, 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a reset converter, so nothing left by the one before can affect it.
    Call(toUnicode, "resetnative", "()I");
    std::intptr_t r = Call(toUnicode, "convertnative", "([BI)[B", c.src, c.n);
    EXPECT_EQ(r != 0, c.result);
    if (r != 0) {
      EXPECT_EQ(ToBytes(r), c.expected);
    }
    if (r != 0) {
      // Checked only after a conversion that gave a result; a refused call says nothing about the
      // length.
      EXPECT_EQ(Call(toUnicode, "getConvertedLengthnative", "()I"), static_cast<int>(c.expected.size()));
    }
    std::intptr_t estimate = Call(toUnicode, "getEstimatedResultBufferSizenative", "([BI)I", c.src, c.n);
    // The estimate refuses the same arguments as the conversion. Its exact size is left open,
    // since it is only an estimate.
    EXPECT_EQ(estimate > 0, c.result) << estimate;
  }
  // Nothing held back: null, not an empty array.
  Call(toUnicode, "resetnative", "()I");
  // The input ends on a whole character, so the converter has nothing to hold back.
  ASSERT_NE(Call(toUnicode, "convertnative", "([BI)[B", src, len), 0);
  EXPECT_EQ(Call(toUnicode, "getConversionOverflowSizenative", "()I"), 0);
  EXPECT_EQ(Call(toUnicode, "getConversionOverflownative", "()[B"), 0);
  EXPECT_EQ(Call(toUnicode, "getConversionRemainingnative", "()[B"), 0);

  // And back to UTF-8.
  std::string back(ucs2.begin(), ucs2.end());
  // The length is the byte count of the UCS-2 text, 12, not its six characters.
  Bytes out =
      ToBytes(Call(fromUnicode, "convertnative", "([BI)[B", JavaBytes(back), static_cast<int>(back.size())));
  EXPECT_EQ(std::string(out.begin(), out.end()), utf8);
  // Every reference the natives took on the environment was given back: the
  // handle's own is the one left.
  EXPECT_EQ(native->addRefs.load() - native->releases.load(), 1);
}

TEST_F(NatlangBridge, ConverterBuffers) {
  TQComPtr<ScriptedConverter> conv(new ScriptedConverter());
  HCOM* h = New(conv->AsObject(), kConverterClass);
  HArrayOfByte* src = JavaBytes("abc");

  // An output of 4 * n + 1 bytes for the first n input bytes.
  conv->converted = 2;
  // The script turns "ab" into "bc". Of the 4 * 2 + 1 = 9 output bytes only the 2 reported as
  // converted come back.
  EXPECT_EQ(ToBytes(Call(h, "convertnative", "([BI)[B", src, 2)), (Bytes{'b', 'c'}));
  EXPECT_EQ(conv->srcLen, 2u);
  EXPECT_EQ(conv->dstLen, 9u);
  // A converted length beyond the output never reaches past it; the unused
  // part of the output is zeros.
  conv->converted = 1000;
  // One input byte gives an output of 4 * 1 + 1 = 5 bytes, so the claimed 1000 is cut to 5: the
  // converted byte and four zeros.
  Bytes all = ToBytes(Call(h, "convertnative", "([BI)[B", src, 1));
  EXPECT_EQ(all, (Bytes{'b', 0, 0, 0, 0}));
  conv->status = TQ_E_FAIL;
  // The script has written its byte by now; the failing status alone makes the result null.
  EXPECT_EQ(Call(h, "convertnative", "([BI)[B", src, 1), 0);
  EXPECT_EQ(Call(h, "getEstimatedResultBufferSizenative", "([BI)I", src, 3), 0);
  conv->status = TQ_S_OK;
  // The same call as the one before, now with a good status: 3 * 3 = 9.
  EXPECT_EQ(Call(h, "getEstimatedResultBufferSizenative", "([BI)I", src, 3), 9);

  // What is held back comes as the bytes the converter wrote, not as the
  // size it asked for (an upper bound).
  conv->overflow = {7, 8, 9};
  conv->remaining = {4, 5};
  EXPECT_EQ(ToBytes(Call(h, "getConversionOverflownative", "()[B")), (Bytes{7, 8}));
  EXPECT_EQ(ToBytes(Call(h, "getConversionRemainingnative", "()[B")), (Bytes{4}));
  // The size natives report what the converter holds, 3 and 2, although the reads above returned
  // one byte less.
  EXPECT_EQ(Call(h, "getConversionOverflowSizenative", "()I"), 3);
  EXPECT_EQ(Call(h, "getConversionRemainingSizenative", "()I"), 2);
  conv->overflow = {7};
  EXPECT_EQ(Call(h, "getConversionOverflownative", "()[B"), 0);  // nothing written: null
  conv->overflow = {7, 8, 9};
  conv->giveStatus = TQ_E_FAIL;
  // The script still writes two bytes and sets the converted length, so only its status can cause
  // the null.
  EXPECT_EQ(Call(h, "getConversionOverflownative", "()[B"), 0);
  EXPECT_EQ(Call(h, "getConversionRemainingnative", "()[B"), 0);

  // Names through a 1024-byte buffer, terminated by the bridge.
  std::string name = Text(Call(h, "getFromCharsetNamenative", "()Ljava/lang/String;"));
  EXPECT_EQ(conv->nameSize, 1024u);
  // The script fills all 1024 bytes with 'x'. The terminator replaces the last one, which leaves
  // 1023.
  EXPECT_EQ(name, std::string(1023, 'x'));
  EXPECT_EQ(Call(h, "statusnative", "()I"), 3);
  EXPECT_EQ(Call(h, "resetnative", "()I"), 5);
  // The test's own reference and the handle's: none of the calls above kept one, the failing ones
  // included.
  EXPECT_EQ(conv->GetRefCount(), 2u);
}

TEST_F(NatlangBridge, EnvironmentSettings) {
  tqtest::CountingEnvironment* native = nullptr;
  HCOM* env = Environment("UTF-8", &native);
  ASSERT_NE(env, nullptr);
  const char* str = "()Ljava/lang/String;";
  const char* setStr = "(Ljava/lang/String;)I";
  EXPECT_EQ(Text(Call(env, "getOperatingCharsetnative", str)), "UTF-8");
  EXPECT_EQ(Call(env, "isOperatingCharsetEqualsISO8859_1native", "()Z"), 0);
  EXPECT_EQ(Call(env, "setOperatingCharsetnative", setStr, TQMakeJavaString("ISO-8859-1")), 0);
  // Compared with exactly 1, not just non-zero, as a Java boolean must be.
  EXPECT_EQ(Call(env, "isOperatingCharsetEqualsISO8859_1native", "()Z"), 1);
  EXPECT_NE(Text(Call(env, "getNormalizedOperatingCharsetnative", str)), "<null>");
  // A null name reaches the environment as null: its own status.
  EXPECT_EQ(static_cast<TQSTATUS>(Call(env, "setOperatingCharsetnative", setStr, nullptr)), TQ_E_INVALIDARG);
  for (const char* getter : {"getOperatingLocalenative", "getPLXCharsetnative", "getPLXLocalenative"}) {
    SCOPED_TRACE(getter);
    EXPECT_NE(Text(Call(env, getter, str)), "<null>");
  }

  // Sets both values in turn, so a setter that did nothing would fail one of the two checks
  // whatever the flag was at first.
  EXPECT_EQ(Call(env, "setOperatingCharsetOverridableFlagnative", "(Z)I", 0), 0);
  EXPECT_EQ(Call(env, "getOperatingCharsetOverridableFlagnative", "()Z"), 0);
  EXPECT_EQ(Call(env, "setOperatingCharsetOverridableFlagnative", "(Z)I", 1), 0);
  EXPECT_EQ(Call(env, "getOperatingCharsetOverridableFlagnative", "()Z"), 1);

  // The locale object.
  HCOM* locale = Handle(env, "getOperatingLocaleObjectnative", "()Lcom/zivezevivi/nls/Locale;");
  ASSERT_NE(locale, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(locale, kJavaLocaleClass));
  std::string language = Text(Call(locale, "getLanguagenative", str));
  std::string country = Text(Call(locale, "getCountrynative", str));
  // The parts are compared with each other and not with a fixed locale, so the test does not
  // depend on which one the environment starts with.
  EXPECT_EQ(Text(Call(locale, "getNamenative", str)), language + "_" + country);
  EXPECT_EQ(Text(Call(env, "getOperatingLocalenative", str)), language + "_" + country);
  EXPECT_NE(Handle(locale, "getLocaleElementsnative", "()Lcom/zivezevivi/nls/LocaleElements;"), nullptr);

  // The context.
  HCOM* ctx = New(nls_.context(), kJavaNLSContextClass);
  EXPECT_EQ(Call(env, "setContextnative", "(Lcom/zivezevivi/context/Context;)I", ctx), 0);
  HCOM* got = Handle(env, "getContextnative", "()Lcom/zivezevivi/context/Context;");
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(got, kJavaNLSContextClass));
  // The handle that comes back is a different Java object, so identity is checked on the native
  // pointer behind it.
  EXPECT_EQ(tqtest::PUnkTarget(got), static_cast<void*>(nls_.context()));
  // A handle that exists but holds a null pointer, unlike the null string argument tried above.
  EXPECT_EQ(
      static_cast<TQSTATUS>(Call(env, "setContextnative", "(Lcom/zivezevivi/context/Context;)I", New(nullptr))),
      TQ_E_INVALIDARG);

  // Attributes and accept preferences: value lists.
  const char* listSig = "()Lcom/zivezevivi/util/ValList;";
  // No attributes have been set yet, so the list is null and not empty.
  EXPECT_EQ(Call(env, "getAttributesnative", listSig), 0);
  TQComPtr<ITQValList> list(TQCreateValList());
  ASSERT_EQ(
      Call(env, "setAttributesnative", "(Lcom/zivezevivi/util/ValList;)I", New(list.get(), kJavaValListClass)), 0);
  HCOM* attrs = Handle(env, "getAttributesnative", listSig);
  ASSERT_NE(attrs, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(attrs, kJavaValListClass));
  EXPECT_EQ(tqtest::PUnkTarget(attrs), static_cast<void*>(list.get()));
  list.reset();
  EXPECT_EQ(Call(env, "setAcceptLanguagePreferencenative", setStr, TQMakeJavaString("fr-FR, en;q=0.5")), 0);
  EXPECT_EQ(Call(env, "setAcceptCharsetPreferencenative", setStr, TQMakeJavaString("UTF-8")), 0);
  EXPECT_NE(Handle(env, "getAcceptLanguagePreferencesnative", listSig), nullptr);
  EXPECT_NE(Handle(env, "getAcceptCharsetPreferencesnative", listSig), nullptr);

  EXPECT_EQ(Call(env, "resetNLSEnvironmentnative", "()I"), 0);
  // The reset drops the attributes set above, which brings back the null seen before they were
  // set.
  EXPECT_EQ(Call(env, "getAttributesnative", listSig), 0);
  EXPECT_EQ(native->addRefs.load() - native->releases.load(), 1);
}

TEST_F(NatlangBridge, PreferencesThroughTheEnvironment) {
  HCOM* env = Environment("UTF-8");
  ASSERT_NE(env, nullptr);
  TQComPtr<FakePreferences> prefs(new FakePreferences());
  EXPECT_EQ(Call(env, "setAppNLSPreferencesnative", "(Lcom/zivezevivi/nls/AppNLSPreferences;)I",
                 New(prefs->AsObject(), kPreferencesNativeClass)),
            0);
  HCOM* h = Handle(env, "getAppNLSPreferencesnative", "()Lcom/zivezevivi/nls/ApplogicNLSPreferences;");
  ASSERT_NE(h, nullptr);
  // The object went in under kPreferencesNativeClass and comes back as kJavaPreferencesClass: the
  // getter builds its own handle around the native pointer.
  EXPECT_TRUE(nmi::IsInstanceOf(h, kJavaPreferencesClass));
  EXPECT_EQ(tqtest::PUnkTarget(h), static_cast<void*>(prefs->AsObject()));

  const char* str = "()Ljava/lang/String;";
  struct Case {
    const char* method;
    const char* expected;
  } texts[] = {
      {"getApplicationNamenative", "Shop"},
      {"getDefaultLocalenative", "de_DE"},
      {"getDefaultCharsetnative", "UTF-8"},
  };
  for (const Case& c : texts) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(Text(Call(h, c.method, str)), c.expected);
    // The buffer size the bridge passes for these texts, against 1024 for the converter's charset
    // names.
    EXPECT_EQ(prefs->lastSize, 256u);
  }
  const char* forLocale = "(Ljava/lang/String;)Ljava/lang/String;";
  // A null locale must reach the preferences as a null pointer; the fake would record an empty
  // string differently.
  EXPECT_EQ(Text(Call(h, "getCharsetForLocalenative", forLocale, nullptr)), "Shift_JIS");
  EXPECT_EQ(prefs->askedLocale, "<null>");
  EXPECT_EQ(Text(Call(h, "getCharsetForLocalenative", forLocale, TQMakeJavaString("ja_JP"))), "Shift_JIS");
  EXPECT_EQ(prefs->askedLocale, "ja_JP");
  HCOM* locales = Handle(h, "getSupportedLocalesDatanative", "()Lcom/zivezevivi/util/ValList;");
  ASSERT_NE(locales, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(locales, kJavaValListClass));

  // A boolean is the low byte of the answer, as exactly 1 or 0.
  for (char flag : {0, 1, -1, 0x40}) {
    prefs->grouping = flag;
    // -1 would come through as a value other than 1 if widened as it is, and 0x40 has its lowest
    // bit clear, so neither plain widening nor a test of one bit would pass.
    EXPECT_EQ(Call(h, "isLocaleBasedGroupingSeperatornative", "()Z"), flag != 0 ? 1 : 0);
  }
  // A failing operation: null, also for an object it handed out anyway.
  prefs->status = TQ_E_FAIL;
  EXPECT_EQ(Call(h, "getApplicationNamenative", str), 0);
  // The fake has created its list by the time it fails, so the bridge has an object in hand and
  // must still return null.
  EXPECT_EQ(Call(h, "getSupportedLocalesDatanative", "()Lcom/zivezevivi/util/ValList;"), 0);
}

// The converter and the environment that the utility bridge hands out are
// served by this library.
TEST_F(NatlangBridge, UsesWhatTheUtilityBridgeHandsOut) {
  // A second set of natives beside those SetUp declared, so both libraries serve the same VM in
  // this test.
  static const tqjv::NativeDecl base[] = {TQJV_NATIVE_DECLS(JVBASE_NATIVES)};
  vm_.Declare(base);
  ASSERT_TRUE(vm_.LoadLibrary("jvbase"));
  auto* tq = static_cast<HCOM*>(nmi::NewObject("com/zivezevivi/util/TQnative"));
  ASSERT_NE(tq, nullptr);

  HCOM* ctx = New(nls_.context(), kJavaNLSContextClass);
  HCOM* conv = Keep(reinterpret_cast<HCOM*>(
      Call(tq, "nativeGetCharsetConverter",
           "(Lcom/zivezevivi/types/COM;Ljava/lang/String;Ljava/lang/String;)Lcom/zivezevivi/nls/CharsetConverter;",
           ctx, TQMakeJavaString("UTF-8"), TQMakeJavaString("ISO-10646-UCS-2"))));
  ASSERT_NE(conv, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(conv, kConverterClass));
  // The literal is split because 'a' is a hex digit: written together, the escape would run on as
  // \xA5a.
  const std::string utf8 = "\xE6\x97\xA5"
                           "a";
  // Three bytes for the first character and one for 'a' make the length 4, and the result is two
  // big-endian units.
  EXPECT_EQ(ToBytes(Call(conv, "convertnative", "([BI)[B", JavaBytes(utf8), 4)), (Bytes{0x65, 0xE5, 0, 'a'}));
  EXPECT_EQ(Text(Call(conv, "getNormalizedToCharsetNamenative", "()Ljava/lang/String;")), "ISO-10646-UCS-2");

  // Must come before nativeGetNLSEnvironment, which is then expected to hand out an environment
  // with this charset.
  ASSERT_NE(nls_.Use("Shift_JIS"), nullptr);
  HCOM* env = Handle(tq, "nativeGetNLSEnvironment", "()Lcom/zivezevivi/nls/NLSEnvironment;");
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(env, kEnvironmentClass));
  EXPECT_EQ(Text(Call(env, "getOperatingCharsetnative", "()Ljava/lang/String;")), "Shift_JIS");
  HCOM* toUnicode =
      Handle(env, "getOperatingCharsetToUnicodeConverternative", "()Lcom/zivezevivi/nls/CharsetConverter;");
  ASSERT_NE(toUnicode, nullptr);
  // Two Shift_JIS bytes give the same unit, 0x65E5, as the three UTF-8 bytes above, so the
  // converter really follows the environment's charset.
  EXPECT_EQ(ToBytes(Call(toUnicode, "convertnative", "([BI)[B", JavaBytes("\x93\xFA"), 2)), (Bytes{0x65, 0xE5}));
  HCOM* elements = Handle(env, "getLocaleElementsnative", "()Lcom/zivezevivi/nls/LocaleElements;");
  ASSERT_NE(elements, nullptr);
  EXPECT_EQ(ToBytes(Call(elements, "getMonthNamenative", "(I)[B", 1)).size(), 256u);
}

}  // namespace
