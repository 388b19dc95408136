// Packed class registrations: the bytes of a record, sizing and writing,
// selections, and records written back into the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "tqclassreg.h"
#include "platform/commonrt/tqcommonrt.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Every key path the tests build starts here; a backslash separates the levels of the tree.
const std::string R = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez";
constexpr const char kG[] = "{12345678-9ABC-DEF0-1122-334455667788}";

// The left operand is taken by value, so appending to it leaves the caller's bytes alone and
// several pieces can be chained into one record.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes S(const std::string& s) {  // text with its NUL
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// The identifier is packed in the order its digits are read in kG, high byte first: the group
// 12345678 gives 12 34 56 78.
const Bytes kGuidBytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                          0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// The record of the class the fixture registers.
const Bytes kRecord = kGuidBytes + Bytes{0x00, 0x01} + S("host1") +
                      Bytes{0x00, 0x00, 0x1F, 0x90, 0x00, 0x00, 0x00, 0x05} + Bytes{0x00, 0x02} + S("100") +
                      Bytes{0x0A} + S("AppLogic A") + S("Type") + Bytes{0x28, 0x00, 0x00, 0x0B, 0xB8};

// The pack functions reach the in-memory store only through the context, while root() goes to the
// same store directly. Tests can therefore prepare and inspect keys without relying on the code
// under test.
class ClassPack : public ::testing::Test {
 protected:
  void SetUp() override {
    TQSetEngineValues(0, 0, 10818, 0, 0, 0);
    // The store is looked up in the context under this name; a context without it makes the calls
    // fail, as PackFailures shows.
    ctx_.SetObject("IID_ITQModuleGDS", 0, 0, 0, &store_, nullptr, nullptr, 0);
    ASSERT_EQ(TQStringToGUID(kG, &g_), TQ_S_OK);
  }
  void TearDown() override { ctx_.Clear(); }

  // Registers a class as the registry holds it.
  void Put(const std::string& g, const std::string& name, TQULONG type, bool gds = true) {
    if (gds) {
      root()->PutDword(Def(g) + "\\GDS", "host1:8080", 5);
      // A name without a colon has no port to pack, so this entry is left out: kRecord counts one
      // engine although the key holds two values.
      root()->PutDword(Def(g) + "\\GDS", "nocolon", 1);
    } else {
      root()->PutString(Def(g), "", name);
    }
    root()->PutString(Imp(g), "100", name);
    root()->PutDword(Imp(g), "Type", type);
  }
  // Packing takes two passes. With a cursor that points to null the call only adds the needed
  // bytes to size; the second call writes into a buffer of exactly that size. If sizing fails,
  // size stays 0 and the result is empty.
  Bytes Pack(TQSTATUS* st = nullptr) {
    unsigned char* none = nullptr;
    TQULONG size = 0;
    TQSTATUS s = TQPackGUIDInfo(&ctx_, &g_, &none, &size, 0);
    Bytes out(size);
    unsigned char* cur = out.data();
    if (s == TQ_S_OK) s = TQPackGUIDInfo(&ctx_, &g_, &cur, nullptr, size);
    if (st != nullptr) *st = s;
    return out;
  }
  tqtest::MemKey* root() { return store_.Root(); }
  static std::string Def(const std::string& g = kG) { return R + "\\ClassDef\\" + g; }
  static std::string Imp(const std::string& g = kG) { return R + "\\ClassImp\\" + g + "\\1.0"; }
  // A missing value reads as -1, which keeps it apart from a stored 0.
  long Num(const std::string& path, const char* name) {
    TQULONG v = 0;
    return root()->ReadDword(path, name, &v) ? long(v) : -1;
  }
  std::string Str(const std::string& path, const char* name) {
    std::string s;
    return root()->ReadString(path, name, &s) ? s : "<none>";
  }

  // Declared before ctx_, so the store outlives the context that points to it.
  tqtest::FakeStore store_;
  tqtest::FakeContext ctx_;
  GUID g_{};
};

TEST_F(ClassPack, RecordBytes) {
  // This packs to 60 bytes: the identifier, an engine count of 1, host1 with port 0x1F90 (8080)
  // and flags 5, then a value count of 2. Marker 0x0A precedes a text with its NUL and 0x28 a
  // four-byte number, so Type 3000 ends in 0B B8.
  Put(kG, "AppLogic A", 3000);
  TQSTATUS st = 1;
  EXPECT_EQ(Pack(&st), kRecord);
  EXPECT_EQ(st, TQ_S_OK);
}

TEST_F(ClassPack, SizingThenWriting) {
  Put(kG, "AppLogic A", 3000);
  unsigned char* none = nullptr;
  // A start of 100 and a record of 60 bytes must give 160, so one variable can add up several
  // records.
  TQULONG length = 100;
  ASSERT_EQ(TQPackGUIDInfo(&ctx_, &g_, &none, &length, 0), TQ_S_OK);
  EXPECT_EQ(length, 100 + kRecord.size()) << "the running length only grows";
  EXPECT_EQ(none, nullptr);

  // The two spare bytes and the 0xEE filling reveal a write after a refusal as well as one past
  // the end of the record.
  Bytes buf(kRecord.size() + 2, 0xEE);
  unsigned char* cur = buf.data();
  length = 0;
  // The buffer is one byte short, 59 for a record of 60. The size has to be checked before the
  // first write, and neither cursor nor length may move.
  EXPECT_EQ(TQPackGUIDInfo(&ctx_, &g_, &cur, &length, TQULONG(kRecord.size() - 1)), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(cur, buf.data());
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buf, Bytes(buf.size(), 0xEE)) << "nothing written";
  // An exact fit is enough, and the cursor ends just behind the record, where a next one could
  // follow.
  ASSERT_EQ(TQPackGUIDInfo(&ctx_, &g_, &cur, &length, TQULONG(kRecord.size())), TQ_S_OK);
  EXPECT_EQ(cur, buf.data() + kRecord.size());
  EXPECT_EQ(length, kRecord.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(kRecord.size())), kRecord);
  EXPECT_EQ(buf[kRecord.size()], 0xEE);
}

TEST_F(ClassPack, WithoutEngines) {
  Put(kG, "Module M", 2000, false);
  // The engine count 0 and the value count 2 stand side by side as 00 00 00 02. The name is
  // carried once, as value 100.
  Bytes want = kGuidBytes + Bytes{0x00, 0x00, 0x00, 0x02} + S("100") + Bytes{0x0A} + S("Module M") + S("Type") +
               Bytes{0x28, 0x00, 0x00, 0x07, 0xD0};
  EXPECT_EQ(Pack(), want);
}

TEST_F(ClassPack, PackFailures) {
  unsigned char* none = nullptr;
  TQULONG length = 0;
  EXPECT_EQ(TQPackGUIDInfo(&ctx_, &g_, &none, &length, 0), TQ_E_FAIL) << "not registered";
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(TQPackGUIDInfo(nullptr, &g_, &none, &length, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(TQPackGUIDInfo(&ctx_, nullptr, &none, &length, 0), TQ_E_INVALIDARG);
  // Here the cursor argument itself is null, which is an error; a cursor that points to null, as
  // in the other calls, asks for the size.
  EXPECT_EQ(TQPackGUIDInfo(&ctx_, &g_, nullptr, &length, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(TQPackGUIDS(&ctx_, nullptr, &length, nullptr, nullptr, 0, 0, 0), TQ_E_INVALIDARG);
  tqtest::FakeContext empty;
  EXPECT_EQ(TQPackGUIDInfo(&empty, &g_, &none, &length, 0), TQ_E_FAIL) << "no store module";
  EXPECT_EQ(TQPackGUIDS(&empty, &none, &length, nullptr, nullptr, 0, 0, 0), TQ_E_FAIL);
  // Without a ClassImp key there is nothing to walk, and that is a failure; a selection that
  // merely matches no class succeeds with a count of 0.
  EXPECT_EQ(TQPackGUIDS(&ctx_, &none, &length, nullptr, nullptr, 0, 0, 0), TQ_E_FAIL) << "no ClassImp key";
  EXPECT_EQ(length, 0u);
}

TEST_F(ClassPack, Selections) {
  const char* guids[] = {"{00000000-0000-0000-0000-000000000001}", "{00000000-0000-0000-0000-000000000002}",
                         "{00000000-0000-0000-0000-000000000003}", "{00000000-0000-0000-0000-000000000004}"};
  Put(guids[0], "Module A", 2000, false);
  Put(guids[1], "AppLogic B", 3000);
  Put(guids[2], "Module C", 2000, false);
  // This class has no Type, so taking all classes by Type finds three of the four.
  root()->PutString(Imp(guids[3]), "100", "No Type");
  root()->PutString(Def(guids[3]), "", "No Type");
  // A key whose name is no identifier must not be counted: the case with a null value name still
  // expects 4.
  root()->PutString(R + "\\ClassImp\\NotAClass", "", "x");

  // The value must equal text, or number when text is null. A nonzero all takes each class that
  // has the value, and a null value name takes every class. Value 100 with number 0 finds nothing
  // because 100 holds text.
  struct Case {
    const char* value;
    const char* text;
    TQULONG number;
    unsigned char all;
    TQULONG count;
  } cases[] = {
      {"Type", nullptr, 2000, 0, 2},  {"Type", nullptr, 3000, 0, 1}, {"Type", nullptr, 0, 1, 3},
      {"Type", "2000", 0, 0, 0},  // a text never matches a number
      {"100", "AppLogic B", 0, 0, 1}, {"100", nullptr, 0, 0, 0},     {nullptr, nullptr, 0, 0, 4},
  };
  for (const Case& c : cases) {
    unsigned char* none = nullptr;
    TQULONG size = 0;
    ASSERT_EQ(TQPackGUIDS(&ctx_, &none, &size, c.value, c.text, c.number, c.all, 0), TQ_S_OK);
    Bytes buf(size);
    unsigned char* cur = buf.data();
    ASSERT_EQ(TQPackGUIDS(&ctx_, &cur, nullptr, c.value, c.text, c.number, c.all, size), TQ_S_OK);
    EXPECT_EQ(cur, buf.data() + size);
    ASSERT_GE(buf.size(), 4u);
    // The set starts with its count in four bytes, high byte first, so these small counts show
    // only in the last one.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), (Bytes{0, 0, 0, TQBYTE(c.count)}))
        << (c.value ? c.value : "-") << " " << (c.text ? c.text : "-") << " " << c.number;
  }

  // The set is the count and the records back to back.
  unsigned char* none = nullptr;
  TQULONG size = 0;
  ASSERT_EQ(TQPackGUIDS(&ctx_, &none, &size, "Type", nullptr, 3000, 0, 0), TQ_S_OK);
  Bytes buf(size);
  unsigned char* cur = buf.data();
  ASSERT_EQ(TQPackGUIDS(&ctx_, &cur, nullptr, "Type", nullptr, 3000, 0, size), TQ_S_OK);
  GUID g2{};
  TQStringToGUID(guids[1], &g2);
  unsigned char* one = nullptr;
  TQULONG recordSize = 0;
  ASSERT_EQ(TQPackGUIDInfo(&ctx_, &g2, &one, &recordSize, 0), TQ_S_OK);
  EXPECT_EQ(size, 4 + recordSize);
  // Offset 4 skips the count and 15 more reach the last byte of the identifier, 02 for guids[1].
  EXPECT_EQ(buf[4 + 15], 0x02) << "the record's identifier follows the count";
}

TEST_F(ClassPack, ValuesLongerThanTheReadBufferTravelWhole) {
  const std::string apps(700, 'a');
  root()->PutString(Imp(), "120", apps);
  Put(kG, "AppLogic A", 3000);
  const Bytes record = Pack();
  tqtest::FakeStore other;
  tqtest::FakeContext ctx;
  ctx.SetObject("IID_ITQModuleGDS", 0, 0, 0, &other, nullptr, nullptr, 0);
  // The second store starts empty, so what is read from it below can only have come from the
  // packed bytes.
  ASSERT_EQ(TQUnpackGUIDInfo(&ctx, record.data(), 10, TQULONG(record.size())), TQ_S_OK);
  TQULONG v = 0;
  std::string s;
  EXPECT_TRUE(other.Root()->ReadString(Imp(), "120", &s));
  EXPECT_EQ(s, apps);
  EXPECT_TRUE(other.Root()->ReadDword(Imp(), "Type", &v)) << "values after the long one are packed";
  ctx.Clear();

  // A long value is held like any other when classes are selected by it.
  for (const char* text : {static_cast<const char*>(nullptr), apps.c_str()}) {
    unsigned char* none = nullptr;
    TQULONG size = 0;
    // A null text goes with all set to 1 and the long text with all set to 0. Either way the one
    // class here is found, giving four bytes of count plus its record.
    ASSERT_EQ(TQPackGUIDS(&ctx_, &none, &size, "120", text, 0, text == nullptr ? 1 : 0, 0), TQ_S_OK);
    EXPECT_EQ(size, 4 + record.size()) << (text == nullptr ? "select all" : "text match");
  }
}

TEST_F(ClassPack, RoundTripIntoAnEmptyStore) {
  Put(kG, "AppLogic A", 3000);
  Bytes record = Pack();
  tqtest::FakeStore other;
  tqtest::FakeContext ctx;
  ctx.SetObject("IID_ITQModuleGDS", 0, 0, 0, &other, nullptr, nullptr, 0);
  ASSERT_EQ(TQUnpackGUIDInfo(&ctx, record.data(), 10, TQULONG(record.size())), TQ_S_OK);
  TQULONG v = 0;
  std::string s;
  // Host and port are packed apart and joined again with a colon to name the entry.
  EXPECT_TRUE(other.Root()->ReadDword(Def() + "\\GDS", "host1:8080", &v));
  EXPECT_EQ(v, 5u);
  EXPECT_TRUE(other.Root()->ReadString(Def(), "", &s));
  EXPECT_EQ(s, "AppLogic A");
  EXPECT_TRUE(other.Root()->ReadString(R + "\\ClassImp\\" + kG, "", &s));
  EXPECT_EQ(s, "AppLogic A");
  EXPECT_TRUE(other.Root()->ReadString(Imp(), "100", &s));
  EXPECT_EQ(s, "AppLogic A");
  EXPECT_TRUE(other.Root()->ReadDword(Imp(), "Type", &v));
  EXPECT_EQ(v, 3000u);
  // Creating a class also enters its name in NameTrans, with the identifier as text.
  EXPECT_TRUE(other.Root()->ReadString(R + "\\NameTrans", "AppLogic A", &s));
  EXPECT_EQ(s, kG);
  ctx.Clear();
}

TEST_F(ClassPack, CreateFindsTheNameAmongOtherItems) {
  // The name, value 100, comes last on purpose: unpacking must look through all the values before
  // it can fill in ClassDef.
  Bytes record = kGuidBytes + Bytes{0x00, 0x00, 0x00, 0x03} + S("Type") + Bytes{0x28, 0, 0, 0x07, 0xD0} +
                 S("2000") + Bytes{0x0A} + S("libm.so") + S("100") + Bytes{0x0A} + S("Module M");
  // The low byte of 0x10A is 0x0A, so this acts as mode 10.
  ASSERT_EQ(TQUnpackGUIDInfo(&ctx_, record.data(), 0x10A, TQULONG(record.size())), TQ_S_OK)
      << "only the low byte is the mode";
  EXPECT_EQ(Str(Imp(), "2000"), "libm.so");
  EXPECT_EQ(Num(Imp(), "Type"), 2000);
  EXPECT_EQ(Str(Def(), ""), "Module M");
  ITQGDSKey* gds = nullptr;
  EXPECT_NE(root()->GetSubKey((Def() + "\\GDS").c_str(), &gds), TQ_S_OK) << "modules have no engine entries";
}

TEST_F(ClassPack, EmptyEngineListGivesTheMainEngine) {
  Bytes record = kGuidBytes + Bytes{0x00, 0x00, 0x00, 0x01} + S("100") + Bytes{0x0A} + S("AppLogic A");
  ASSERT_EQ(TQUnpackGUIDInfo(&ctx_, record.data(), 10, TQULONG(record.size())), TQ_S_OK);
  EXPECT_EQ(Num(Def() + "\\GDS", "127.0.0.1:10818"), 1);
  TQComPtr<ITQGDSKey> gds;
  root()->GetSubKey((Def() + "\\GDS").c_str(), gds.put());
  // The main engine's entry is swapped for another one, so the key is not empty when the same
  // record is unpacked again.
  gds->DeleteValue("127.0.0.1:10818");
  gds->SetValue("other:1", TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>("\2\0\0\0"), 4);
  gds.reset();
  ASSERT_EQ(TQUnpackGUIDInfo(&ctx_, record.data(), 10, TQULONG(record.size())), TQ_S_OK);
  EXPECT_EQ(Num(Def() + "\\GDS", "127.0.0.1:10818"), -1) << "entries present: none added";
}

TEST_F(ClassPack, ReplaceModes) {
  Put(kG, "AppLogic A", 3000);
  root()->PutString(R + "\\ClassImp\\" + kG, "", "AppLogic A");
  root()->PutString(Imp(), "stale", "x");
  root()->PutDword(Def() + "\\GDS", "stale:1", 1);
  // The record has one engine, h with port 9 and flags 4, and one value, 2000. It has no value
  // 100, so the class name has to be found in the store.
  Bytes record = kGuidBytes + Bytes{0x00, 0x01} + S("h") + Bytes{0, 0, 0, 9, 0, 0, 0, 4} + Bytes{0x00, 0x01} +
                 S("2000") + Bytes{0x0A} + S("liba.so");
  ASSERT_EQ(TQUnpackGUIDInfo(&ctx_, record.data(), 30, TQULONG(record.size())), TQ_S_OK);
  EXPECT_EQ(Num(Def() + "\\GDS", "h:9"), 4);
  EXPECT_EQ(Num(Def() + "\\GDS", "stale:1"), -1);
  EXPECT_EQ(Num(Def() + "\\GDS", "host1:8080"), -1);
  EXPECT_EQ(Str(Imp(), "stale"), "<none>");
  EXPECT_EQ(Str(Imp(), "100"), "<none>") << "the values are replaced";
  EXPECT_EQ(Str(Imp(), "2000"), "liba.so");
  EXPECT_EQ(Str(Def(), ""), "AppLogic A") << "the name came from the store";

  // Other modes add without clearing.
  root()->PutString(Imp(), "100", "AppLogic A");
  root()->PutString(Imp(), "keep", "y");
  ASSERT_EQ(TQUnpackGUIDInfo(&ctx_, record.data(), 20, TQULONG(record.size())), TQ_S_OK);
  EXPECT_EQ(Str(Imp(), "keep"), "y");

  // A class that is not registered.
  Bytes unknown = record;
  // Changing the last byte from 88 to 99 names a class, ending in 7799, that the store does not
  // hold.
  unknown[15] = 0x99;
  for (TQULONG mode : {30u, 20u}) {
    EXPECT_EQ(TQUnpackGUIDInfo(&ctx_, unknown.data(), mode, TQULONG(unknown.size())), TQ_E_FAIL) << mode;
  }
  // Mode 40 accepts the unknown class but writes nothing for it; the lookups below also cover the
  // refused modes 30 and 20.
  EXPECT_EQ(TQUnpackGUIDInfo(&ctx_, unknown.data(), 40, TQULONG(unknown.size())), TQ_S_OK);
  ITQGDSKey* k = nullptr;
  EXPECT_NE(root()->GetSubKey((R + "\\ClassDef\\{12345678-9ABC-DEF0-1122-334455667799}").c_str(), &k), TQ_S_OK);
  EXPECT_NE(root()->GetSubKey((R + "\\ClassImp\\{12345678-9ABC-DEF0-1122-334455667799}").c_str(), &k), TQ_S_OK);
}

TEST_F(ClassPack, MalformedRecords) {
  // Every record cut short is refused before anything is written.
  for (std::size_t n = 0; n < kRecord.size(); ++n) {
    EXPECT_EQ(TQUnpackGUIDInfo(&ctx_, kRecord.data(), 10, TQULONG(n)), TQ_E_FAIL) << n;
  }
  ITQGDSKey* k = nullptr;
  // No ClassDef key may exist by now: a record is checked to its end before the first write, so a
  // cut one leaves no half-registered class.
  EXPECT_NE(root()->GetSubKey(Def().c_str(), &k), TQ_S_OK);

  // The class is not in the store, so its name must come from the record as non-empty text in
  // value 100. In the last record FF FF claims 65535 engines where the bytes hold one.
  const Bytes bad[] = {
      kGuidBytes + Bytes{0, 0, 0, 1} + S("100") + Bytes{0x29} + S("x"),         // unknown marker
      kGuidBytes + Bytes{0, 0, 0, 1} + S("100") + Bytes{0x28, 0, 0, 0, 1},      // a number name
      kGuidBytes + Bytes{0, 0, 0, 1} + S("Type") + Bytes{0x28, 0, 0, 0, 1},     // no name at all
      kGuidBytes + Bytes{0, 0, 0, 1} + S("100") + Bytes{0x0A} + S(""),          // an empty name
      kGuidBytes + Bytes{0, 1} + Bytes{'h', 'o', 's', 't'},                     // host without NUL
      kGuidBytes + Bytes{0xFF, 0xFF} + S("h") + Bytes{0, 0, 0, 1, 0, 0, 0, 1},  // counts beyond the bytes
  };
  for (const Bytes& b : bad) {
    EXPECT_EQ(TQUnpackGUIDInfo(&ctx_, b.data(), 10, TQULONG(b.size())), TQ_E_FAIL);
  }
  EXPECT_NE(root()->GetSubKey(Def().c_str(), &k), TQ_S_OK);
  EXPECT_EQ(TQUnpackGUIDInfo(nullptr, kRecord.data(), 10, TQULONG(kRecord.size())), TQ_E_INVALIDARG);
  // A null record is a wrong argument even with length 0, while a valid pointer with length 0 is a
  // malformed record.
  EXPECT_EQ(TQUnpackGUIDInfo(&ctx_, nullptr, 10, 0), TQ_E_INVALIDARG);
  tqtest::FakeContext empty;
  EXPECT_EQ(TQUnpackGUIDInfo(&empty, kRecord.data(), 10, TQULONG(kRecord.size())), TQ_E_FAIL);
}

}  // namespace
