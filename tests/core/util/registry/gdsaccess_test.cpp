// Settings access on store keys and on the context's store keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tqsubkeys.h"
#include "fakes.h"
#include "tqengines.h"
#include "tqprofile.h"

namespace {

using tqtest::MemKey;

// Checks the functions that read and write settings through ITQGDSKey objects, either handed a key
// or finding one in a context by name. The three paths nest: the version key holds the current
// key, which holds an engine key under ENG\1. All three live in one in-memory store, so a test can
// write through the functions and check with root_'s Read calls, or plant values with its Put
// calls and read them through the functions. The tests of the subkey walks at the end use no
// context and build their own keys.
constexpr const char kCur[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0";
constexpr const char kEng[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0\\ENG\\1";
constexpr const char kVer[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0";

// A key over a MemKey whose reads of one value fail as a backend that is
// down would, while the value is there.
class BrokenReadKey : public TQObjectImpl<TQQI_STANDARD, ITQGDSKey> {
 public:
  BrokenReadKey(TQComPtr<ITQGDSKey> inner, std::string broken)
      : inner_(std::move(inner)), broken_(std::move(broken)) {}
  TQSTATUS GetValue(const char* name, TQULONG* type, unsigned char* data, TQULONG* len) override {
    // The failure comes before inner_ is asked, so type, data and len keep what the caller put
    // there. EnumValues still passes through, so the value can be listed while its read is
    // refused.
    if (broken_ == name) return TQ_E_FAIL;
    return inner_->GetValue(name, type, data, len);
  }
  TQSTATUS SetValue(const char* name, TQULONG type, const unsigned char* data, TQULONG len) override {
    // Counted before inner_ answers, so a write that the store refuses counts as well.
    ++writes;
    return inner_->SetValue(name, type, data, len);
  }
  TQSTATUS EnumSubKeys(TQULONG i, char* n, TQULONG* l) override { return inner_->EnumSubKeys(i, n, l); }
  TQSTATUS EnumValues(TQULONG i, char* n, TQULONG* nl, TQULONG* t, unsigned char* d, TQULONG* dl) override {
    return inner_->EnumValues(i, n, nl, t, d, dl);
  }
  TQSTATUS CreateSubKey(const char* n, const char* c, TQULONG o, ITQGDSKey** out) override {
    return inner_->CreateSubKey(n, c, o, out);
  }
  TQSTATUS GetSubKey(const char* n, ITQGDSKey** out) override { return inner_->GetSubKey(n, out); }
  TQSTATUS DeleteKey(const char* n) override { return inner_->DeleteKey(n); }
  TQSTATUS DeleteValue(const char* n) override { return inner_->DeleteValue(n); }
  TQSTATUS GetOptions(TQULONG* o) override { return inner_->GetOptions(o); }
  TQSTATUS SetOptions(TQULONG o) override { return inner_->SetOptions(o); }
  // Starts at 0 in each new wrapper, which lets the test expect exactly 0 and then 1 in every
  // round.
  int writes = 0;

 private:
  TQComPtr<ITQGDSKey> inner_;
  std::string broken_;
};

// Gives each test a store of its own, with the three keys created and bound to the context under
// the names the getters look for. GoogleTest builds a new fixture object for each test, so nothing
// written in one reaches the next.
class GDSAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    Register("IID_ITQGDSKey_Root", kVer);
    Register("IID_ITQGDSKey_Current", kCur);
    Register("IID_ITQGDSKey_CurrentEngine", kEng);
  }
  void TearDown() override {
    // The context holds references to keys of this store, so it gives them up before the store is
    // released.
    ctx_.Clear();
    root_.reset();
  }
  void Register(const char* name, const char* path) {
    TQComPtr<ITQGDSKey> k;
    ASSERT_EQ(root_->CreateSubKey(path, "", 0, k.put()), TQ_S_OK);
    // k gives up its reference when this method returns; the key stays alive through the one the
    // context took. An ASSERT that fails above leaves only this method, so SetUp would still go on
    // to the next key.
    ctx_.SetObject(name, 0, 0, 0, k.get(), nullptr, nullptr, 0);
  }
  // Declared before ctx_ and so destroyed after it, since members go in reverse order.
  TQComPtr<MemKey> root_{new MemKey()};
  tqtest::FakeContext ctx_;
};

TEST_F(GDSAccess, ContextKeys) {
  TQComPtr<ITQGDSKey> k(TQGDSCurrent(&ctx_));
  ASSERT_NE(k.get(), nullptr);
  // The bytes 1, 0, 0, 0 are the number 1 in little-endian order. Finding x below by its full path
  // proves that the context gave out the key at kCur and not one of the other two.
  k->SetValue("x", TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>("\1\0\0\0"), 4);
  k.reset();
  TQULONG v = 0;
  EXPECT_TRUE(root_->ReadDword(kCur, "x", &v));
  for (auto* get : {TQGDSRoot, TQGDSCurrent, TQGDSCurrentEngine}) {
    EXPECT_EQ(get(nullptr), nullptr);
  }
  ctx_.Clear();
  EXPECT_EQ(TQGDSRoot(&ctx_), nullptr) << "not bound";
  // The object lives on the stack, so the context has to let go of it before this test returns.
  // The Clear below does that, and the count of 1 that remains is the object's own first
  // reference.
  tqtest::CaptureLog log;  // bound, but not a store key
  ctx_.SetObject("IID_ITQGDSKey_Root", 0, 0, 0, &log, nullptr, nullptr, 0);
  EXPECT_EQ(TQGDSRoot(&ctx_), nullptr);
  ctx_.Clear();
  EXPECT_EQ(log.GetRefCount(), 1u) << "the context's reference is dropped";
}

TEST_F(GDSAccess, LongReadWithDefault) {
  root_->PutDword(kCur, "n", 7);
  root_->PutString(kCur, "s", "ab");
  root_->PutString(kCur, "long", "a string longer than four bytes");
  TQComPtr<ITQGDSKey> held(TQGDSCurrent(&ctx_));
  ITQGDSKey* k = held.get();
  // The last argument of the read asks for the default to be stored when no number was found. "ab"
  // takes 3 bytes with its NUL and fits in the four of a number, so only its type is wrong; "long"
  // needs 32 and fails on its size. For "s" with the flag set, 99 reaches the output first and the
  // status is that of the refused write.
  struct Case {
    const char* name;
    char writeBack;
    TQSTATUS status;
    TQULONG out;
  } cases[] = {
      {"n", 0, TQ_S_OK, 7},
      {"N", 1, TQ_S_OK, 7},               // names without regard to case
      {"s", 0, TQ_S_OK, 99},              // a string found: default, nothing changes
      {"s", 1, TQ_E_FAIL, 99},            // the store refuses to change a value's type
      {"long", 1, TQ_E_BUFTOOSMALL, 99},  // there, but not readable as a number: kept
      {"missing", 0, TQ_E_FAIL, 99},
  };
  for (const Case& c : cases) {
    // Starts at 1, which no case expects, so an output that was never set cannot pass.
    TQULONG out = 1;
    EXPECT_EQ(TQGDSGetValueLong(k, c.name, &out, 99, c.writeBack), c.status) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
  std::string s;
  EXPECT_TRUE(root_->ReadString(kCur, "s", &s));
  EXPECT_EQ(s, "ab");
  EXPECT_TRUE(root_->ReadString(kCur, "long", &s));
  TQULONG v = 0;
  EXPECT_FALSE(root_->ReadDword(kCur, "missing", &v)) << "no write-back without the flag";

  TQULONG out = 1;
  // This call takes no flag and stores its default. It has to follow the check above, because from
  // here on "missing" exists with 12.
  EXPECT_EQ(TQGDSGetValueDefaultLong(k, "missing", &out, 12), TQ_S_OK);
  EXPECT_TRUE(root_->ReadDword(kCur, "missing", &v));
  EXPECT_EQ(v, 12u);

  EXPECT_EQ(TQGDSGetValueLong(k, "n", nullptr, 1, 0), TQ_E_INVALIDARG);
  out = 1;
  EXPECT_EQ(TQGDSGetValueLong(nullptr, "n", &out, 5, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(out, 5u) << "the default is in place before the key is checked";
  EXPECT_EQ(TQGDSGetValueLong(k, nullptr, &out, 5, 1), TQ_E_INVALIDARG);
}

TEST_F(GDSAccess, StringReadWithDefault) {
  root_->PutString(kCur, "s", "value");
  root_->PutDword(kCur, "n", 3);
  TQComPtr<ITQGDSKey> held(TQGDSCurrent(&ctx_));
  ITQGDSKey* k = held.get();
  char buf[16];
  EXPECT_EQ(TQGDSGetValueString(k, "s", buf, sizeof buf, "def", 1), TQ_S_OK);
  EXPECT_STREQ(buf, "value");
  EXPECT_EQ(TQGDSGetValueString(k, "n", buf, sizeof buf, "def", 0), TQ_S_OK) << "a number found";
  EXPECT_STREQ(buf, "def");
  // Write-back is asked for, but a null default leaves nothing to write, so the status stays
  // TQ_E_FAIL. The later call that brings "fallback" stores it and reports TQ_S_OK for the same
  // name.
  EXPECT_EQ(TQGDSGetValueString(k, "missing", buf, sizeof buf, nullptr, 1), TQ_E_FAIL);
  EXPECT_STREQ(buf, "") << "no default: empty, nothing written";
  std::string s;
  EXPECT_FALSE(root_->ReadString(kCur, "missing", &s));
  EXPECT_EQ(TQGDSGetValueDefaultString(k, "missing", buf, sizeof buf, "fallback"), TQ_S_OK);
  EXPECT_TRUE(root_->ReadString(kCur, "missing", &s));
  EXPECT_EQ(s, "fallback");

  // A default longer than the buffer is cut and terminated.
  char small[4];
  // The status tells of the missing value, not of the cut: a default that fits would also come
  // back with TQ_E_FAIL when write-back is off.
  EXPECT_EQ(TQGDSGetValueString(k, "other", small, sizeof small, "abcdef", 0), TQ_E_FAIL);
  EXPECT_STREQ(small, "abc");

  EXPECT_EQ(TQGDSGetValueString(k, "s", nullptr, 4, "d", 0), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGDSGetValueString(k, "s", buf, 0, "d", 0), TQ_E_INVALIDARG);
  // The mark shows that the buffer is really cleared. With a null key this read gives an empty
  // string and not "d", whereas TQGDSGetValueLong puts its default in place in that case.
  buf[0] = 'x';
  EXPECT_EQ(TQGDSGetValueString(nullptr, "s", buf, sizeof buf, "d", 0), TQ_E_INVALIDARG);
  EXPECT_STREQ(buf, "");
}

TEST_F(GDSAccess, KeyValueGettersOpenTheSubkey) {
  TQComPtr<ITQGDSKey> held(TQGDSCurrent(&ctx_));
  ITQGDSKey* k = held.get();
  TQULONG out = 0;
  // Neither A nor A\B exists yet. The getter makes the path below k and stores the default 4
  // there, which the next read finds by its full path.
  EXPECT_EQ(TQGDSGetKeyValueLong(k, "A\\B", "n", &out, 4), TQ_S_OK);
  TQULONG v = 0;
  EXPECT_TRUE(root_->ReadDword(std::string(kCur) + "\\A\\B", "n", &v));
  EXPECT_EQ(v, 4u);
  char buf[8];
  EXPECT_EQ(TQGDSGetKeyValueString(k, "A", "s", buf, sizeof buf, "x"), TQ_S_OK);
  std::string s;
  EXPECT_TRUE(root_->ReadString(std::string(kCur) + "\\A", "s", &s));
  EXPECT_EQ(TQGDSGetKeyValueLong(k, nullptr, "n", &out, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGDSGetKeyValueString(k, "A", nullptr, buf, sizeof buf, "x"), TQ_E_INVALIDARG);
}

TEST_F(GDSAccess, CurrentGetLongWritesTheDefaultOnce) {
  TQULONG out = 0;
  EXPECT_EQ(TQGDSCurrentGetLong(&ctx_, "CONN", "Timeout", &out, 30), TQ_S_OK);
  EXPECT_EQ(out, 30u);
  // Put there directly, and different from the default 30, so the 45 read next can only come from
  // the store.
  root_->PutDword(std::string(kCur) + "\\CONN", "Timeout", 45);
  EXPECT_EQ(TQGDSCurrentGetLong(&ctx_, "CONN", "Timeout", &out, 30), TQ_S_OK);
  EXPECT_EQ(out, 45u) << "the stored value is read";
  // This getter works below the version key, where CONN does not exist yet, so it stores its own
  // default 9 there instead of finding the 45.
  EXPECT_EQ(TQGDSGlobalGetLong(&ctx_, "CONN", "Timeout", &out, 9), TQ_S_OK);
  EXPECT_EQ(out, 9u) << "the root key is a different key";
  TQULONG v = 0;
  EXPECT_TRUE(root_->ReadDword(std::string(kVer) + "\\CONN", "Timeout", &v));
}

TEST_F(GDSAccess, CurrentGetStringKeepsAStringTooLongForTheBuffer) {
  root_->PutString(std::string(kCur) + "\\S", "name", "twenty characters!!!");
  char buf[8];
  // The stored text needs 21 bytes with its NUL and buf has 8. "default" just fits, while
  // "longdefault" is cut to "longdef". These getters store the default for a missing value, so a
  // value that is merely too long must be told apart from a missing one, or its text would be
  // lost.
  EXPECT_EQ(TQGDSCurrentGetString(&ctx_, "S", "name", buf, sizeof buf, "default"), TQ_E_BUFTOOSMALL);
  EXPECT_STREQ(buf, "default");
  EXPECT_EQ(TQGDSCurrentGetString(&ctx_, "S", "name", buf, sizeof buf, "longdefault"), TQ_E_BUFTOOSMALL);
  EXPECT_STREQ(buf, "longdef");
  std::string s;
  EXPECT_TRUE(root_->ReadString(std::string(kCur) + "\\S", "name", &s));
  EXPECT_EQ(s, "twenty characters!!!");
}

TEST_F(GDSAccess, ContextKeyMissing) {
  ctx_.Clear();
  TQULONG out = 5;
  // Both outputs are given marks. Without a bound key the functions return before the default is
  // set, unlike TQGDSGetValueLong, which fills the output even when its key is null.
  char buf[4] = "abc";
  EXPECT_EQ(TQGDSCurrentGetLong(&ctx_, "S", "n", &out, 1), TQ_E_FAIL);
  EXPECT_EQ(out, 5u) << "untouched";
  EXPECT_EQ(TQGDSGlobalGetString(&ctx_, "S", "n", buf, sizeof buf, "d"), TQ_E_FAIL);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(TQGDSCurrentSetLong(&ctx_, "S", "n", 1), TQ_E_FAIL);
  EXPECT_EQ(TQGDSCurrentEngineSetString(&ctx_, "S", "n", "v"), TQ_E_FAIL);
  // A null context counts as one with nothing bound: the status is TQ_E_FAIL, not TQ_E_INVALIDARG.
  EXPECT_EQ(TQGDSCurrentGetLong(nullptr, "S", "n", &out, 1), TQ_E_FAIL);
}

TEST_F(GDSAccess, Setters) {
  EXPECT_EQ(TQGDSCurrentSetLong(&ctx_, "A", "n", 17), TQ_S_OK);
  EXPECT_EQ(TQGDSGlobalSetString(&ctx_, "A", "s", "text"), TQ_S_OK);
  EXPECT_EQ(TQGDSCurrentEngineSetString(&ctx_, "A", "s", "eng"), TQ_S_OK);
  // Relies on the line before, which made "s" a string under the engine key. The refused number
  // must leave "eng" in place for the check below.
  EXPECT_EQ(TQGDSCurrentEngineSetLong(&ctx_, "A", "s", 1), TQ_E_FAIL) << "the store keeps the type";
  TQULONG v = 0;
  std::string s;
  EXPECT_TRUE(root_->ReadDword(std::string(kCur) + "\\A", "n", &v));
  EXPECT_EQ(v, 17u);
  EXPECT_TRUE(root_->ReadString(std::string(kVer) + "\\A", "s", &s));
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(root_->ReadString(std::string(kEng) + "\\A", "s", &s));
  EXPECT_EQ(s, "eng");
  // The string is written with its NUL.
  TQComPtr<ITQGDSKey> k;
  ASSERT_EQ(root_->GetSubKey((std::string(kVer) + "\\A").c_str(), k.put()), TQ_S_OK);
  TQULONG type = 0, len = 0;
  // Without a data buffer GetValue reports only the type and the size: four characters of "text"
  // and the NUL make 5.
  EXPECT_EQ(k->GetValue("s", &type, nullptr, &len), TQ_S_OK);
  EXPECT_EQ(len, 5u);
  k.reset();
  EXPECT_EQ(TQGDSCurrentSetString(&ctx_, "A", "s2", nullptr), TQ_E_INVALIDARG);
}

TEST_F(GDSAccess, HierarchicalLong) {
  const std::string eng = std::string(kEng) + "\\L", cur = std::string(kCur) + "\\L";
  TQULONG out = 0, v = 0;
  // Missing at both levels: the default is written under the current key only.
  EXPECT_EQ(TQGDSCurrentHierGetLong(&ctx_, "L", "n", &out, 8, nullptr, 0x201), TQ_S_OK);
  EXPECT_EQ(out, 8u);
  EXPECT_TRUE(root_->ReadDword(cur, "n", &v));
  EXPECT_FALSE(root_->ReadDword(eng, "n", &v));
  // Present under the current key only.
  root_->PutDword(cur, "n", 20);
  EXPECT_EQ(TQGDSCurrentHierGetLong(&ctx_, "L", "n", &out, 8, nullptr, 0x201), TQ_S_OK);
  EXPECT_EQ(out, 20u);
  // The engine's value wins.
  root_->PutDword(eng, "n", 30);
  EXPECT_EQ(TQGDSCurrentHierGetLong(&ctx_, "L", "n", &out, 8, nullptr, 0x201), TQ_S_OK);
  EXPECT_EQ(out, 30u);
  // Other selectors read the current key only.
  EXPECT_EQ(TQGDSCurrentHierGetLong(&ctx_, "L", "n", &out, 8, nullptr, 0x400), TQ_S_OK);
  EXPECT_EQ(out, 20u);
  // A value of the wrong type under the engine key ends the search.
  root_->PutString(eng, "w", "x");
  root_->PutDword(cur, "w", 5);
  // The result is the default 8 and not the 5 of the current key. A value of another type counts
  // as found, so the status is TQ_S_OK, as for the string "s" read without write-back in
  // LongReadWithDefault.
  EXPECT_EQ(TQGDSCurrentHierGetLong(&ctx_, "L", "w", &out, 8, nullptr, 0x200), TQ_S_OK);
  EXPECT_EQ(out, 8u);
  // Without bit 0 nothing is written.
  EXPECT_EQ(TQGDSCurrentHierGetLong(&ctx_, "L", "m", &out, 8, nullptr, 0x200), TQ_E_FAIL);
  EXPECT_EQ(out, 8u);
  EXPECT_FALSE(root_->ReadDword(cur, "m", &v));
  // Bad flags leave the output alone.
  for (TQLONG flags : {TQLONG(0x100), TQLONG(0x10000), TQLONG(0x80000200)}) {
    out = 77;
    EXPECT_EQ(TQGDSCurrentHierGetLong(&ctx_, "L", "n", &out, 8, nullptr, flags), TQ_E_FAIL) << flags;
    EXPECT_EQ(out, 77u);
  }
}

TEST_F(GDSAccess, HierarchicalMissingLevels) {
  ctx_.Clear();
  // Only the binding of the engine key is gone; the key itself is still in the store. The search
  // goes by what the context holds.
  Register("IID_ITQGDSKey_Current", kCur);
  root_->PutDword(std::string(kCur) + "\\L", "n", 4);
  TQULONG out = 0;
  EXPECT_EQ(TQGDSCurrentHierGetLong(&ctx_, "L", "n", &out, 8, nullptr, 0x200), TQ_S_OK)
      << "no engine key: the current key is read";
  EXPECT_EQ(out, 4u);
  ctx_.Clear();
  out = 3;
  // With no key bound at all, the write-back that bit 0 asks for has no place to go, and the
  // default is not handed out either.
  EXPECT_EQ(TQGDSCurrentHierGetLong(&ctx_, "L", "n", &out, 8, nullptr, 0x201), TQ_E_FAIL);
  EXPECT_EQ(out, 3u);
}

TEST_F(GDSAccess, HierarchicalString) {
  const std::string eng = std::string(kEng) + "\\S", cur = std::string(kCur) + "\\S";
  root_->PutString(cur, "s", "current");
  char buf[16];
  EXPECT_EQ(TQGDSCurrentHierGetString(&ctx_, "S", "s", buf, sizeof buf, "d", 0, 0x201), TQ_S_OK);
  EXPECT_STREQ(buf, "current");
  // Added only after the first read, which therefore had to go on from the engine key to the
  // current one.
  root_->PutString(eng, "s", "engine");
  EXPECT_EQ(TQGDSCurrentHierGetString(&ctx_, "S", "s", buf, sizeof buf, "d", 0, 0x201), TQ_S_OK);
  EXPECT_STREQ(buf, "engine");
  // "t" is at neither level, so the default is stored, and as with numbers it goes under the
  // current key only.
  EXPECT_EQ(TQGDSCurrentHierGetString(&ctx_, "S", "t", buf, sizeof buf, "d", 0, 0x201), TQ_S_OK);
  EXPECT_STREQ(buf, "d");
  std::string s;
  EXPECT_TRUE(root_->ReadString(cur, "t", &s));
  EXPECT_FALSE(root_->ReadString(eng, "t", &s));
  EXPECT_EQ(TQGDSCurrentHierGetString(&ctx_, "S", "s", buf, sizeof buf, "d", 0, 0x10000), TQ_E_FAIL);
}

TEST_F(GDSAccess, AValueThatCouldNotBeReadIsNeverOverwritten) {
  root_->PutDword(kCur, "n", 5);
  root_->PutString(kCur, "s", "kept");
  TQComPtr<ITQGDSKey> inner(TQGDSCurrent(&ctx_));
  for (const char* broken : {"n", "s"}) {
    // A new wrapper for each round starts the count of writes at 0 again, while both rounds share
    // the same key underneath.
    TQComPtr<BrokenReadKey> held(new BrokenReadKey(inner, broken));
    BrokenReadKey* k = held.get();
    TQULONG out = 0;
    char buf[8];
    if (std::strcmp(broken, "n") == 0) {
      EXPECT_EQ(TQGDSGetValueDefaultLong(k, "n", &out, 1), TQ_E_FAIL);
      // The caller still gets the default when the read fails; only the store is left alone.
      EXPECT_EQ(out, 1u);
    } else {
      EXPECT_EQ(TQGDSGetValueDefaultString(k, "s", buf, sizeof buf, "dflt"), TQ_E_FAIL);
      EXPECT_STREQ(buf, "dflt");
    }
    EXPECT_EQ(k->writes, 0) << broken;
    // A value that is really missing is still written.
    EXPECT_EQ(TQGDSGetValueDefaultLong(k, "fresh", &out, 2), TQ_S_OK);
    EXPECT_EQ(k->writes, 1);
    held.reset();
    // Without this the second round would find "fresh" already stored, write nothing and miss the
    // one write it expects.
    inner->DeleteValue("fresh");
  }
  inner.reset();
  TQULONG v = 0;
  std::string s;
  EXPECT_TRUE(root_->ReadDword(kCur, "n", &v));
  EXPECT_EQ(v, 5u);
  EXPECT_TRUE(root_->ReadString(kCur, "s", &s));
  EXPECT_EQ(s, "kept");
}

// The engines under "ENG": one with its port, one without, and two that
// cannot be reached (no host, a host that names no address) left out.
// Reading writes nothing back.
TEST_F(GDSAccess, ConfiguredEnginesAreReadWithoutWritingBack) {
  ASSERT_EQ(TQGDSCurrentSetString(&ctx_, "ENG\\1", "Host", "127.0.0.2"), TQ_S_OK);
  ASSERT_EQ(TQGDSCurrentSetLong(&ctx_, "ENG\\1", "Port", 7001), TQ_S_OK);
  ASSERT_EQ(TQGDSCurrentSetLong(&ctx_, "ENG\\2", "Port", 7002), TQ_S_OK);
  ASSERT_EQ(TQGDSCurrentSetString(&ctx_, "ENG\\3", "Host", "0.0.0.0"), TQ_S_OK);
  ASSERT_EQ(TQGDSCurrentSetString(&ctx_, "ENG\\4", "Host", "127.0.0.3"), TQ_S_OK);
  TQComPtr<ITQGDSKey> current(TQGDSCurrent(&ctx_));
  const std::vector<TQConfiguredEngine> engines = TQReadConfiguredEngines(current.get());
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_EQ(engines[0].host, TQULONG(htonl(0x7F000002)));
  EXPECT_EQ(engines[0].port, 7001u);
  EXPECT_EQ(engines[1].host, TQULONG(htonl(0x7F000003)));
  // A port that is not configured reads as 0.
  EXPECT_EQ(engines[1].port, 0u);
  char host[16];
  // The null default matters: this getter stores a default it is given, so the check would
  // otherwise write the very value it looks for.
  EXPECT_NE(TQGDSGetKeyValueString(current.get(), "ENG\\2", "Host", host, sizeof host, nullptr), TQ_S_OK)
      << "no host was written back";
  EXPECT_TRUE(TQReadConfiguredEngines(nullptr).empty());
}

// The walk sees each subkey, opened, in the store's order and stops when
// asked.
TEST(SubKeyWalk, VisitsInOrderAndStopsWhenAsked) {
  TQComPtr<MemKey> root(new MemKey());
  for (const char* name : {"a", "b", "c"}) root->PutString(name, "Host", "127.0.0.1");
  struct Case {
    size_t stopAfter;  // visits before the walk is told to stop (0: never)
    std::vector<std::string> seen;
    bool complete;
  };
  for (const Case& c : {Case{0, {"a", "b", "c"}, true}, Case{2, {"a", "b"}, false}, Case{1, {"a"}, false}}) {
    std::vector<std::string> seen;
    const bool complete = TQWalkSubKeys(root.get(), [&](const char* name, ITQGDSKey* sub) {
      char host[16] = {};
      EXPECT_EQ(TQGDSGetValueString(sub, "Host", host, sizeof host, nullptr, 0), TQ_S_OK) << name;
      EXPECT_STREQ(host, "127.0.0.1") << name;
      seen.emplace_back(name);
      // With stopAfter 2 the sizes are 1 and then 2, so the second visit returns false and the
      // walk reports false. A stopAfter of 0 never matches, because the size is at least 1 here.
      return seen.size() != c.stopAfter;
    });
    EXPECT_EQ(seen, c.seen) << c.stopAfter;
    EXPECT_EQ(complete, c.complete) << c.stopAfter;
  }
}

// A key that lists the names given, answers a name too long for the buffer
// as the store does (the part that fits, TQ_E_BUFTOOSMALL), and opens every
// subkey but the one named `shut`.
class ListKey : public TQObjectImpl<TQQI_STANDARD, ITQGDSKey> {
 public:
  ListKey(std::vector<std::string> names, std::string shut) : names_(std::move(names)), shut_(std::move(shut)) {}
  TQSTATUS EnumSubKeys(TQULONG i, char* n, TQULONG* l) override {
    // The end of the list has a status of its own, apart from that of a name that does not fit.
    if (i >= names_.size()) return TQ_E_FAIL;
    const std::string& name = names_[i];
    // *l is the buffer size on entry and has to cover the NUL, so a name of 16 characters does not
    // fit in 16 bytes. The part copied gets no NUL and *l is not raised, so the caller is not told
    // what size would do.
    if (*l < name.size() + 1) {
      std::memcpy(n, name.data(), *l);
      return TQ_E_BUFTOOSMALL;
    }
    // On success the NUL is copied too, but *l becomes the length without it.
    std::memcpy(n, name.c_str(), name.size() + 1);
    *l = TQULONG(name.size());
    return TQ_S_OK;
  }
  // The new MemKey goes out with its first reference, which the caller has to release.
  TQSTATUS GetSubKey(const char* n, ITQGDSKey** out) override {
    *out = shut_ == n ? nullptr : new MemKey();
    return *out != nullptr ? TQ_S_OK : TQ_E_FAIL;
  }
  TQSTATUS GetValue(const char*, TQULONG*, unsigned char*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetValue(const char*, TQULONG, const unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS EnumValues(TQULONG, char*, TQULONG*, TQULONG*, unsigned char*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS CreateSubKey(const char*, const char*, TQULONG, ITQGDSKey**) override { return TQ_E_FAIL; }
  TQSTATUS DeleteKey(const char*) override { return TQ_E_FAIL; }
  TQSTATUS DeleteValue(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetOptions(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetOptions(TQULONG) override { return TQ_E_FAIL; }

 private:
  std::vector<std::string> names_;
  std::string shut_;
};

// NameSize is the buffer's first size and Doublings how often it may double for one name. The
// visitor never stops the walk, so true is expected even where a long name ends it early: false is
// kept for a visitor that asks to stop.
template <std::size_t NameSize, unsigned Doublings>
std::vector<std::string> WalkNames(ITQGDSKey* key) {
  std::vector<std::string> seen;
  const bool complete = TQWalkSubKeyNames<NameSize, Doublings>(key, [&](const char* name) {
    seen.emplace_back(name);
    return true;
  });
  EXPECT_TRUE(complete);
  return seen;
}

// A name longer than the buffer ends the walk, unless the buffer may grow
// enough; a grown buffer serves the names after it, and each name has its
// own count of doublings.
TEST(SubKeyWalk, LongNameEndsTheWalkOrGrowsTheBuffer) {
  // The lengths sit at the edges: with the NUL they need 16, 17, 41 and 129 bytes.
  const std::string n15(15, 'x'), n16(16, 'y'), n40(40, 'z'), n128(128, 'w');
  TQComPtr<ITQGDSKey> key(new ListKey({"a", n15, n16, n40, n128, "b"}, ""));
  using Names = std::vector<std::string>;
  EXPECT_EQ((WalkNames<16, 0>(key.get())), (Names{"a", n15}));
  // One doubling for each name: 16 becomes 32 for n16, 64 for n40; n128
  // would need two more.
  EXPECT_EQ((WalkNames<16, 1>(key.get())), (Names{"a", n15, n16, n40}));
  // With two doublings allowed, the buffer that reached 64 for n40 goes to 128 and then 256 for
  // the 129 bytes of n128, and the walk gets as far as "b".
  EXPECT_EQ((WalkNames<16, 2>(key.get())), (Names{"a", n15, n16, n40, n128, "b"}));
}

// The opening walk passes over a subkey that does not open and goes on.
TEST(SubKeyWalk, SubKeyThatDoesNotOpenIsPassedOver) {
  TQComPtr<ITQGDSKey> key(new ListKey({"a", "shut", "c"}, "shut"));
  std::vector<std::string> seen;
  EXPECT_TRUE(TQWalkSubKeys(key.get(), [&](const char* name, ITQGDSKey* sub) {
    EXPECT_NE(sub, nullptr);
    seen.emplace_back(name);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

// The drain gives the first subkey each time, for a visit that removes it,
// and ends when none is left or the visit says its subkey stays.
TEST(SubKeyWalk, DrainGivesTheFirstSubKeyUntilNoneIsLeft) {
  TQComPtr<MemKey> root(new MemKey());
  for (const char* name : {"a", "b", "c"}) root->PutString(name, "Host", "127.0.0.1");
  std::vector<std::string> seen;
  EXPECT_FALSE(TQDrainSubKeys(root.get(), [&](const char* name) {
    seen.emplace_back(name);
    return false;  // "a" stays
  }));
  EXPECT_TRUE(TQDrainSubKeys(root.get(), [&](const char* name) {
    seen.emplace_back(name);
    // The result of the deletion is the answer to the drain. A visit that returned true and left
    // its subkey in place would be given the same one again.
    return root->DeleteKey(name) == TQ_S_OK;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_TRUE((WalkNames<256, 0>(root.get()).empty()));
}

}  // namespace
