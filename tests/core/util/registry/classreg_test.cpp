// The class registry: registrations as they lie in the key tree, engine
// entries, enabling, name translation and the class of a web request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fakes.h"
#include "tqclassreg.h"
#include "tqgds.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqmsg.h"

namespace {

const std::string R = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez";
constexpr const char kG[] = "{12345678-9ABC-DEF0-1122-334455667788}";

// Registrations are written by the functions under test and read back straight from the in-memory
// tree, so a test sees what lies in the keys and not what another library call reports.
class ClassReg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine values belong to the process, not to the store, so they are set back to zero
    // before each test; one test below changes the port.
    TQSetEngineValues(0, 0, 0, 0, 0, 0);
    ctx_.SetObject("IID_ITQModuleGDS", 0, 0, 0, &store_, nullptr, nullptr, 0);
  }
  void TearDown() override { ctx_.Clear(); }

  // TQRegisterGUID with every argument spelled out.
  TQSTATUS Register(const char* name, TQULONG kind, const char* items, TQULONG flags, const char* java,
                    const char* lib, const char* t110 = nullptr, const char* t120 = nullptr,
                    const char* t1100 = "", TQULONG prio = 0) {
    // The helper's parameters come in another order than those of TQRegisterGUID, so take care
    // when adding one. By default the texts for 110 and 120 are null and the one for 1100 is
    // empty.
    return TQRegisterGUID(root(), kG, kind, name, t110, items, flags, t120, t1100, java, lib, prio);
  }
  tqtest::MemKey* root() { return store_.Root(); }
  std::string Str(const std::string& path, const char* name) {
    std::string s;
    return root()->ReadString(path, name, &s) ? s : "<none>";
  }
  long Num(const std::string& path, const char* name) {
    TQULONG v = 0;
    // A missing value reads as -1, which keeps it apart from a stored 0.
    return root()->ReadDword(path, name, &v) ? long(v) : -1;
  }
  // The smart pointer gives the key back at once, so a check leaves no reference behind.
  bool HasKey(const std::string& path) {
    TQComPtr<ITQGDSKey> k;
    return root()->GetSubKey(path.c_str(), k.put()) == TQ_S_OK;
  }
  std::string Imp() { return R + "\\ClassImp\\" + kG + "\\1.0"; }
  std::string Def() { return R + "\\ClassDef\\" + kG; }

  // Declared before ctx_, so the store outlives the context that points to it.
  tqtest::FakeStore store_;
  tqtest::FakeContext ctx_;
};

TEST_F(ClassReg, ModuleWithALibrary) {
  // Leftovers of an earlier registration are planted first: a value that the new arguments do not
  // supply has to be removed, not just left unwritten.
  for (const char* v : {"1000", "1100", "3000"}) root()->PutString(Imp(), v, "old");
  EXPECT_EQ(Register("Module Foo", 0, nullptr, 0, "", "libfoo.so"), TQ_S_OK);
  EXPECT_EQ(Str(Imp(), "2000"), "libfoo.so");
  for (const char* v : {"1000", "1100", "3000", "110", "120"}) EXPECT_EQ(Str(Imp(), v), "<none>") << v;
  // With kind 0 the type is worked out from the arguments; a Module name with a library gives
  // 2000.
  EXPECT_EQ(Num(Imp(), "Type"), 2000);
  EXPECT_EQ(Str(Imp(), "100"), "Module Foo");
  EXPECT_EQ(Str(Def(), ""), "Module Foo");
  EXPECT_EQ(Str(R + "\\ClassImp\\" + kG, ""), "Module Foo");
  EXPECT_EQ(Str(R + "\\NameTrans", "Module Foo"), kG);
  EXPECT_FALSE(HasKey(Def() + "\\GDS"));
  EXPECT_EQ(Num(Def(), "SecurityFlags"), -1);
}

TEST_F(ClassReg, KindChosenFromTheArguments) {
  // Kind 0 lets the arguments decide and any other kind is stored as it is, even 4242. Value 3000
  // holds the library only in the cases whose type comes out as 3000.
  struct Case {
    const char* name;
    TQULONG kind;
    const char* java;
    const char* lib;
    long type;
    const char* v3000;
  } cases[] = {
      {"AppLogic A", 0, "a.b.C", "", 1000, "<none>"},
      {"AppLogic A", 0, "", "libx.so", 3000, "libx.so"},
      {"AppLogic A", 0, "a.b.C", "libx.so", 1000, "<none>"},  // the Java class decides first
      {"AppLogic A", 4242, "", "libx.so", 4242, "<none>"},
      {"Module M", 0, "ab", "xy", 2000, "<none>"},  // two characters mean absent
      {"Module M", 3000, "", "libm.so", 3000, "libm.so"},
  };
  // The cases share one identifier, so each must also clear what the one before it left: the
  // second writes value 3000 and the third expects it gone.
  for (const Case& c : cases) {
    EXPECT_EQ(Register(c.name, c.kind, nullptr, 0, c.java, c.lib), TQ_S_OK) << c.name;
    EXPECT_EQ(Num(Imp(), "Type"), c.type) << c.name << " " << c.java << " " << c.lib;
    EXPECT_EQ(Str(Imp(), "3000"), c.v3000) << c.name << " " << c.lib;
  }
}

TEST_F(ClassReg, OtherValuesOfTheImplementation) {
  EXPECT_EQ(Register("AppLogic A", 0, nullptr, 0, "", "libx.so", "t110", "app1;app2", "text1100"), TQ_S_OK);
  EXPECT_EQ(Str(Imp(), "110"), "t110");
  EXPECT_EQ(Str(Imp(), "120"), "app1;app2");
  EXPECT_EQ(Str(Imp(), "1100"), "text1100");
  // The empty name, the null texts and the empty 1100 text each remove the value that the first
  // call stored.
  EXPECT_EQ(Register("", 0, nullptr, 0, "", "libx.so"), TQ_S_OK);
  for (const char* v : {"100", "110", "120", "1100"}) EXPECT_EQ(Str(Imp(), v), "<none>") << v;
}

TEST_F(ClassReg, EngineEntriesOfAnApplicationComponent) {
  // Neither the engine values nor the store give a port here, so the entry is named with 10818,
  // and the flags 3 become its number.
  EXPECT_EQ(Register("AppLogic Bar", 0, nullptr, 3, "", "libbar.so"), TQ_S_OK);
  EXPECT_EQ(Num(Def() + "\\GDS", "127.0.0.1:10818"), 3);
  EXPECT_EQ(Num(Def(), "SecurityFlags"), 1);
  EXPECT_EQ(Num(Imp(), "Type"), 3000);
  EXPECT_EQ(Str(Imp(), "2000"), "libbar.so");
  EXPECT_EQ(Str(Imp(), "3000"), "libbar.so");

  // The stored port of engine 0 stands in for the bootstrap's.
  root()->PutDword(R + "\\4.0\\CCS0\\ENG\\0", "Port", 9000);
  EXPECT_EQ(Register("AppLogic Bar", 0, nullptr, 1, "", "libbar.so"), TQ_S_OK);
  EXPECT_EQ(Num(Def() + "\\GDS", "127.0.0.1:9000"), -1) << "GDS has values: only existing entries change";
  EXPECT_EQ(Num(Def() + "\\GDS", "127.0.0.1:10818"), 3);
  TQSetEngineValues(0, 0, 10818, 0, 0, 0);
  EXPECT_EQ(Register("AppLogic Bar", 0, nullptr, 5, "", "libbar.so"), TQ_S_OK);
  EXPECT_EQ(Num(Def() + "\\GDS", "127.0.0.1:10818"), 5);

  // An item list replaces the entries.
  EXPECT_EQ(Register("AppLogic Bar", 0, "h1:1=7;h2:2;;=9;h3:3=", 6, "", "libbar.so"), TQ_S_OK);
  EXPECT_EQ(Num(Def() + "\\GDS", "127.0.0.1:10818"), -1);
  EXPECT_EQ(Num(Def() + "\\GDS", "h1:1"), 7);
  EXPECT_EQ(Num(Def() + "\\GDS", "h2:2"), 6);
  EXPECT_EQ(Num(Def() + "\\GDS", "h3:3"), 6);
  EXPECT_EQ(Num(Def() + "\\GDS", ""), -1);
}

TEST_F(ClassReg, ServiceDeployment) {
  // The class path is extended only where the SYSTEM_JAVA key exists, so it is created here, with
  // an empty value.
  root()->PutString(R + "\\4.0\\CCS0\\SYSTEM_JAVA", "TQ_CLASSPATH_CORE", "");
  // The part after the first word is split at the hyphen into two key levels, Mail and Queue. The
  // flags 1 become ENABLED and the last argument, 12, becomes LOADPRIORITY.
  EXPECT_EQ(Register("Service Mail-Queue", 0, "ctxA;ctxB=4", 1, "shop.orders.mail.Sender", "libmail.so", nullptr,
                     nullptr, "", 12),
            TQ_S_OK);
  const std::string ext = R + "\\4.0\\CCS0\\EXTENSIONS\\Mail\\Queue";
  EXPECT_EQ(Num(ext, "ENABLED"), 1);
  EXPECT_EQ(Str(ext, "GUID"), kG);
  EXPECT_EQ(Num(ext, "LOADPRIORITY"), 12);
  // For a service the items name contexts, and a number such as =4 is dropped from the key name.
  // The Java class brings the ENGINES key 1000, the library the key 3000.
  for (const char* k : {"\\CONTEXT_NAMES\\ctxA", "\\CONTEXT_NAMES\\ctxB", "\\ENGINES\\1000", "\\ENGINES\\3000"}) {
    EXPECT_TRUE(HasKey(ext + k)) << k;
  }
  EXPECT_FALSE(HasKey(Def() + "\\GDS"));
  // Only the package up to its second dot is added, here shop.orders. out of
  // shop.orders.mail.Sender, with a semicolon in front even though the value was empty.
  EXPECT_EQ(Str(R + "\\4.0\\CCS0\\SYSTEM_JAVA", "TQ_CLASSPATH_CORE"), ";shop.orders.");

  // An Extension name is deployed the same way. Flags 0 leave it disabled, and without a Java
  // class there is no key for 1000.
  EXPECT_EQ(Register("Extension Log-File", 0, nullptr, 0, "", "liblog.so"), TQ_S_OK);
  EXPECT_EQ(Num(R + "\\4.0\\CCS0\\EXTENSIONS\\Log\\File", "ENABLED"), 0);
  EXPECT_FALSE(HasKey(R + "\\4.0\\CCS0\\EXTENSIONS\\Log\\File\\ENGINES\\1000"));

  EXPECT_EQ(Register("Service Mail", 0, nullptr, 1, "", "libmail.so"), TQ_S_OK);
  EXPECT_FALSE(HasKey(R + "\\4.0\\CCS0\\EXTENSIONS\\Mail\\Queue\\x"));
  TQComPtr<ITQGDSKey> mail;
  ASSERT_EQ(root()->GetSubKey((R + "\\4.0\\CCS0\\EXTENSIONS\\Mail").c_str(), mail.put()), TQ_S_OK);
  char name[256];
  TQULONG len = sizeof name;
  // Queue already lies under Mail from the first registration, so index 1 would have to be a
  // second key.
  EXPECT_EQ(mail->EnumSubKeys(1, name, &len), TQ_E_FAIL) << "no key for a name without '-'";
}

TEST_F(ClassReg, ClassPathPrefix) {
  const std::string sj = R + "\\4.0\\CCS0\\SYSTEM_JAVA";
  // The prefix counts as present only if it is a whole item between semicolons. In
  // x.shop.orders.;shop.orders. the first hit lies inside an item and the search must go on to the
  // second; in shop.orders.x the item does not end there, so the prefix is added.
  struct Case {
    const char* before;  // null: no value
    const char* java;
    const char* after;
  } cases[] = {
      {nullptr, "shop.orders.mail.Sender", ";shop.orders."},
      {"x;shop.orders.;y", "shop.orders.mail.Sender", "x;shop.orders.;y"},
      {";shop.orders.", "shop.orders.other.Thing", ";shop.orders."},  // same package
      {"x.shop.orders.;shop.orders.", "shop.orders.mail.Sender", "x.shop.orders.;shop.orders."},
      {"shop.orders.x", "shop.orders.mail.Sender", "shop.orders.x;shop.orders."},
      {"a", "orders.Sender", "a"},  // fewer than two dots
  };
  for (const Case& c : cases) {
    // The key is deleted and made anew for each case, so that a null before really means a key
    // without the value.
    store_.Root()->DeleteKey(sj.c_str());
    TQComPtr<ITQGDSKey> k;
    root()->CreateSubKey(sj.c_str(), "", 0, k.put());
    k.reset();
    if (c.before != nullptr) root()->PutString(sj, "TQ_CLASSPATH_CORE", c.before);
    EXPECT_EQ(Register("Service S-T", 0, nullptr, 0, c.java, ""), TQ_S_OK) << c.java;
    EXPECT_EQ(Str(sj, "TQ_CLASSPATH_CORE"), c.after) << c.java;
  }
  // A value longer than any fixed buffer is read whole and kept.
  std::string longValue(5000, 'p');
  // With 5000 characters a shortened read would write back a cut class path and lose the rest, so
  // the whole old text is expected in front of the new item.
  root()->PutString(sj, "TQ_CLASSPATH_CORE", longValue);
  EXPECT_EQ(Register("Service S-T", 0, nullptr, 0, "shop.orders.mail.Sender", ""), TQ_S_OK);
  EXPECT_EQ(Str(sj, "TQ_CLASSPATH_CORE"), longValue + ";shop.orders.");
  // Without the SYSTEM_JAVA key the registration reports it.
  root()->DeleteKey(sj.c_str());
  // The missing key is reported as a failure instead of being created.
  EXPECT_EQ(Register("Service S-T", 0, nullptr, 0, "shop.orders.mail.Sender", ""), TQ_E_FAIL);
}

TEST_F(ClassReg, ToggleEnabled) {
  // A leading semicolon marks a value as disabled, so this test starts with one enabled, one
  // disabled and one empty value.
  root()->PutString(Imp(), "2000", "libfoo.so");
  root()->PutString(Imp(), "1000", ";a.b.C");
  root()->PutString(Imp(), "1100", "");
  // Disabling puts a semicolon in front only where there is none yet, so 1000 keeps a single one.
  EXPECT_EQ(TQToggleEnabledClassImp(root(), kG, 0), TQ_S_OK);
  EXPECT_EQ(Str(Imp(), "2000"), ";libfoo.so");
  EXPECT_EQ(Str(Imp(), "1000"), ";a.b.C");
  EXPECT_EQ(Str(Imp(), "1100"), "") << "shorter than two bytes: passed over";
  // Repeating the call must not add a second semicolon, since enabling takes away just one.
  EXPECT_EQ(TQToggleEnabledClassImp(root(), kG, 0), TQ_S_OK);
  EXPECT_EQ(Str(Imp(), "2000"), ";libfoo.so");
  EXPECT_EQ(TQToggleEnabledClassImp(root(), kG, 1), TQ_S_OK);
  EXPECT_EQ(Str(Imp(), "2000"), "libfoo.so");
  EXPECT_EQ(Str(Imp(), "1000"), "a.b.C");

  TQComPtr<ITQGDSKey> ver;
  root()->GetSubKey(Imp().c_str(), ver.put());
  // With 2000 gone the result turns into a failure, but the toggling does not stop at it.
  ver->DeleteValue("2000");
  ver.reset();
  EXPECT_EQ(TQToggleEnabledClassImp(root(), kG, 0), TQ_E_FAIL) << "the read of 2000 is reported";
  EXPECT_EQ(Str(Imp(), "1000"), ";a.b.C") << "other values change all the same";
  EXPECT_EQ(TQToggleEnabledClassImp(root(), "{00000000-0000-0000-0000-000000000000}", 1), TQ_E_FAIL);

  // Values of any length are toggled, never passed over in silence.
  const std::string lib = "/opt/" + std::string(300, 'd') + "/libfoo.so", java = std::string(400, 'j');
  root()->PutString(Imp(), "2000", lib);
  root()->PutString(Imp(), "1000", java);
  EXPECT_EQ(TQToggleEnabledClassImp(root(), kG, 0), TQ_S_OK);
  EXPECT_EQ(Str(Imp(), "2000"), ";" + lib);
  EXPECT_EQ(Str(Imp(), "1000"), ";" + java);
  EXPECT_EQ(TQToggleEnabledClassImp(root(), kG, 1), TQ_S_OK);
  EXPECT_EQ(Str(Imp(), "2000"), lib);
  EXPECT_EQ(Str(Imp(), "1000"), java);
}

TEST_F(ClassReg, MoreServers) {
  const std::string gds = Def() + "\\GDS";
  root()->PutDword(gds, "keep:1", 1);
  // The entries are added to those already there: h:2 brings its own number 5, and h:3 takes the
  // flags 8.
  EXPECT_EQ(TQRegisterMoreServers(root(), kG, "AppLogic A", "h:2=5;h:3", 8), TQ_S_OK);
  EXPECT_EQ(Num(gds, "keep:1"), 1);
  EXPECT_EQ(Num(gds, "h:2"), 5);
  EXPECT_EQ(Num(gds, "h:3"), 8);
  // A null list leaves the entries alone, whereas the empty list further down removes them all;
  // callers must not swap one for the other.
  EXPECT_EQ(TQRegisterMoreServers(root(), kG, "AppLogic A", nullptr, 8), TQ_S_OK);
  EXPECT_EQ(Num(gds, "h:3"), 8);
  EXPECT_EQ(TQRegisterMoreServers(root(), kG, "AppLogic A", "", 8), TQ_S_OK);
  EXPECT_EQ(Num(gds, "keep:1"), -1);
  EXPECT_EQ(Num(gds, "h:2"), -1);
  // A Module name gets no engine entry, yet the name under ClassDef is still rewritten.
  EXPECT_EQ(TQRegisterMoreServers(root(), kG, "Module M", "h:4", 8), TQ_S_OK);
  EXPECT_EQ(Num(gds, "h:4"), -1);
  EXPECT_EQ(Str(Def(), ""), "Module M");
}

TEST_F(ClassReg, ValuesClearEnds) {
  const std::string k = "K";
  root()->PutString(k, "", "the unnamed value");
  root()->PutString(k, "long", std::string(300, 'x'));
  root()->PutDword(k, "n", 1);
  TQComPtr<ITQGDSKey> keyRef;
  root()->GetSubKey(k.c_str(), keyRef.put());
  // A borrowed pointer: it must not be used once keyRef is reset below.
  ITQGDSKey* key = keyRef.get();
  EXPECT_EQ(valuesExist(key), 1);
  // Clearing removes the named values, texts and numbers alike, but spares the unnamed one, which
  // holds the class name in a registration.
  TQValuesClear(key);
  EXPECT_EQ(Str(k, "long"), "<none>") << "long values are cleared too";
  EXPECT_EQ(Num(k, "n"), -1);
  EXPECT_EQ(Str(k, ""), "the unnamed value");
  key->DeleteValue("");
  EXPECT_EQ(valuesExist(key), 0);
  // Clearing a key that has no values left must simply return.
  TQValuesClear(key);
  // Here the items become subkeys: =1 is cut off b, and the empty item between the two semicolons
  // makes no key.
  keysSet(key, "a;b=1;;c", 0);
  EXPECT_TRUE(HasKey("K\\a") && HasKey("K\\b") && HasKey("K\\c"));
  keyRef.reset();
  // Both helpers take a null key: clearing does nothing and the check answers 0.
  TQValuesClear(nullptr);
  EXPECT_EQ(valuesExist(nullptr), 0);
}

TEST_F(ClassReg, NameTranslation) {
  // The two directions read different places: name to identifier uses NameTrans, identifier to
  // name uses the value Name under ClassImp. A test of both needs both entries.
  root()->PutString(R + "\\NameTrans", "My Page", kG);
  root()->PutString(R + "\\ClassImp\\" + kG, "Name", "My Page");
  char out[128];
  // The stored name is My Page, so the lookup has to ignore case.
  EXPECT_EQ(OXNameToGUIDString(&ctx_, "my page", out), TQ_S_OK);
  EXPECT_STREQ(out, kG);
  EXPECT_EQ(OXGUIDStringToName(&ctx_, kG, out), TQ_S_OK);
  EXPECT_STREQ(out, "My Page");
  EXPECT_EQ(OXNameToGUIDString(&ctx_, "Other", out), TQ_E_FAIL);
  EXPECT_EQ(OXGUIDStringToName(&ctx_, "{00000000-0000-0000-0000-000000000001}", out), TQ_E_FAIL);
  EXPECT_EQ(OXNameToGUIDString(nullptr, "x", out), TQ_E_POINTER);
  EXPECT_EQ(OXNameToGUIDString(&ctx_, nullptr, out), TQ_E_POINTER);
  EXPECT_EQ(OXGUIDStringToName(&ctx_, kG, nullptr), TQ_E_POINTER);
  // A context without a store must give an error too; which one is left open here.
  tqtest::FakeContext empty;
  EXPECT_NE(OXNameToGUIDString(&empty, "My Page", out), TQ_S_OK);
}

TEST_F(ClassReg, CrackRequestGuid) {
  root()->PutString(R + "\\NameTrans", "My Page", kG);
  GUID want{};
  ASSERT_EQ(TQStringToGUID(kG, &want), TQ_S_OK);
  // The name is the last part of the path, up to a question mark and with %20 decoded, so
  // /app/My%20Page?x=1 asks for My Page. For /x[THDR] the character before the token is dropped
  // and no name remains.
  struct Case {
    const char* text;
    int found;
  } cases[] = {
      {"REQUEST_METHOD=GET\nPATH_INFO=/app/My%20Page?x=1\nQUERY=1", 1},
      {"PATH_INFO=/app/My%20Page", 1},
      {"PATH_INFO=/app/My%20Page \nX=1", 1},     // one trailing blank dropped
      {"PATH_INFO=/app/My%20Page?[THDR]\n", 1},  // last character before the token dropped
      {"PATH_INFO=/My Page [THDR] more", 1},
      {"PATH_INFO=/app/Unknown", 0},
      {"PATH_INFO=no slash\n/app/My%20Page", 0},  // the path is on the PATH_INFO line
      {"QUERY=/app/My%20Page", 0},
      {"PATH_INFO=/x[THDR]", 0},
  };
  for (const Case& c : cases) {
    // The result starts with arbitrary contents, so the comparison with GUID_NULL proves that a
    // failed search clears it.
    GUID out{1, 2, 3, {4}};
    std::string text = c.text;
    EXPECT_EQ(CrackRequestGuid(&ctx_, text.data(), TQULONG(text.size()), &out), c.found) << c.text;
    EXPECT_EQ(out, c.found ? want : GUID_NULL) << c.text;
    EXPECT_EQ(text, c.text) << "the text is left as it was";
  }
  EXPECT_EQ(CrackRequestGuid(&ctx_, nullptr, 10, nullptr), 0);
  std::string t = "PATH_INFO=/app/My%20Page";
  // The identifier is optional: with a null result pointer the call still tells whether a class
  // was found.
  EXPECT_EQ(CrackRequestGuid(&ctx_, t.c_str(), TQULONG(t.size()), nullptr), 1);
  // Twelve bytes end after PATH_INFO=/a, so the name seen is a, which is not registered.
  EXPECT_EQ(CrackRequestGuid(&ctx_, t.c_str(), 12, nullptr), 0) << "only `length` bytes are read";
}

TEST_F(ClassReg, CrackRequestGuidMarkerNeedsNoStore) {
  tqtest::FakeContext empty;
  // After the marker GUIDTQ- the identifier stands in the path itself, so no name has to be
  // translated and the empty context is enough.
  std::string text = std::string("X=1\nPATH_INFO=/GUIDTQ-") + kG + "/rest\nY=2";
  GUID out{}, want{};
  ASSERT_EQ(TQStringToGUID(kG, &want), TQ_S_OK);
  EXPECT_EQ(CrackRequestGuid(&empty, text.c_str(), TQULONG(text.size()), &out), 1);
  EXPECT_EQ(out, want);
  // The closing brace is at index 59, so a length of 59 ends just before it. The brace is still in
  // memory, and a search that ignored the length would find it.
  EXPECT_EQ(CrackRequestGuid(&empty, text.c_str(), TQULONG(text.find('}', 20)), &out), 0)
      << "an identifier cut by `length` is not read past it";
  text = "PATH_INFO=/GUIDTQ-no brace";
  EXPECT_EQ(CrackRequestGuid(&empty, text.c_str(), TQULONG(text.size()), &out), 0);
  text = "PATH_INFO=/GUIDTQ-{not a guid}";
  EXPECT_EQ(CrackRequestGuid(&empty, text.c_str(), TQULONG(text.size()), &out), 0);
}

TEST_F(ClassReg, CrackRequestGuidLogsAnUnknownName) {
  tqtest::CaptureLog log;
  tqtest::FakeNLS nls;
  nls.Init(nullptr);
  // From here on the library writes to the local log, which is why it has to be detached before
  // the test ends.
  InitTQUtil(nullptr, &log);
  std::string text = "PATH_INFO=/app/No%20Such";
  EXPECT_EQ(CrackRequestGuid(&ctx_, text.c_str(), TQULONG(text.size()), nullptr), 0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, 2);
  EXPECT_NE(lines[0].text.find("tqutil-013: "), std::string::npos) << lines[0].text;
  // The line shows the name decoded, No Such, and not as it was sent.
  EXPECT_NE(lines[0].text.find("No Such"), std::string::npos) << lines[0].text;
  // Any web client chooses the names: the ones after the first are counted,
  // whatever they are.
  for (int i = 0; i < 1000; ++i) {
    // The counter makes each of the thousand names different, so a check that only held back
    // repeated names would still log them.
    text = "PATH_INFO=/app/" + std::string(i % 2 ? "No%20Such" : "Other") + std::to_string(i);
    EXPECT_EQ(CrackRequestGuid(&ctx_, text.c_str(), TQULONG(text.size()), nullptr), 0);
  }
  // One line in total means that the log cannot be filled by requests for unknown names.
  EXPECT_EQ(log.Lines().size(), 1u);
  // The library is detached first, since log and nls are locals that go away when the test
  // returns.
  InitTQUtil(nullptr, nullptr);
  nls.Uninit(nullptr);
}

// Over registry files: a translated name is read again whenever the store
// may have changed since (a write here, or the file rewritten by another
// process), and one store's translation never answers for another store.
class ClassRegFiles : public ::testing::Test {
 protected:
  // One registry directory with its own store and context. Members are destroyed from the last to
  // the first, so the context goes before the key and the store it leads to.
  struct Root {
    std::string dir;
    TQComPtr<ITQModuleGDS> store;
    TQComPtr<ITQGDSKey> root;
    tqtest::FakeContext ctx;
  };
  void SetUp() override {
    const char* old = std::getenv("TQ_ROOTDIR");
    if (old != nullptr) saved_ = old;
    for (Root* r : {&a_, &b_}) {
      // The array is made anew in each round because mkdtemp overwrites the X characters with the
      // name it chose.
      char tmpl[] = "/tmp/tqclassreg.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      r->dir = tmpl;
      ASSERT_EQ(std::system(("mkdir -p " + r->dir + "/registry && : > " + r->dir + "/registry/reg.dat").c_str()),
                0);
      // The variable has to be set before the store is created, as this is how a_ and b_ come to
      // use different files.
      setenv("TQ_ROOTDIR", r->dir.c_str(), 1);
      ASSERT_EQ(TQModuleGDSBasic(r->store.put()), TQ_S_OK);
      ASSERT_EQ(r->store->GetLocalRoot(r->root.put()), TQ_S_OK);
      r->ctx.SetObject("IID_ITQModuleGDS", 0, 0, 0, r->store.get(), nullptr, nullptr, 0);
    }
  }
  void TearDown() override {
    for (Root* r : {&a_, &b_}) {
      // The context, the root key and the store are let go in this order, and only then is the
      // directory deleted.
      r->ctx.Clear();
      r->root.reset();
      r->store.reset();
      std::system(("rm -rf " + r->dir).c_str());
    }
    setenv("TQ_ROOTDIR", saved_.c_str(), 1);
  }
  static void Put(Root& r, const char* name, const char* guid) {
    TQComPtr<ITQGDSKey> k;
    // The key is missing on the first call and present later, so creating it must also work as
    // opening it.
    ASSERT_EQ(r.root->CreateSubKey((R + "\\NameTrans").c_str(), "", 0, k.put()), TQ_S_OK);
    if (guid != nullptr) {
      // The length counts the NUL, so the text is stored with its end.
      ASSERT_EQ(k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(guid), TQULONG(std::strlen(guid) + 1)),
                TQ_S_OK);
    } else {
      ASSERT_EQ(k->DeleteValue(name), TQ_S_OK);
    }
  }
  static std::string Translate(Root& r, const char* name) {
    // An identifier in braces has 38 characters, so 40 bytes hold it with its NUL; translations
    // used here must not be longer than 39.
    char out[40];
    return OXNameToGUIDString(&r.ctx, name, out) == TQ_S_OK ? out : "<none>";
  }
  // Whether a request for /app/NAME names the class whose identifier reads
  // as `guid` (nullptr: names none).
  static bool Cracks(Root& r, const std::string& name, const char* guid) {
    const std::string text = "PATH_INFO=/app/" + name;
    GUID want = GUID_NULL, got = GUID_NULL;
    if (guid != nullptr && TQStringToGUID(guid, &want) != TQ_S_OK) return false;
    const int found = CrackRequestGuid(&r.ctx, text.c_str(), TQULONG(text.size()), &got);
    // When a class is expected, its identifier must match as well, so the answer of the wrong
    // store does not pass.
    return guid == nullptr ? found == 0 : found == 1 && got == want;
  }
  std::string saved_;
  Root a_, b_;
};

TEST_F(ClassRegFiles, TranslationFollowsTheStore) {
  constexpr const char g1[] = "{11111111-0000-0000-0000-000000000001}";
  constexpr const char g2[] = "{22222222-0000-0000-0000-000000000002}";
  constexpr const char g3[] = "{33333333-0000-0000-0000-000000000003}";
  const std::string reg = a_.dir + "/registry/reg.dat";
  Put(a_, "Page", g2);
  // The copy keeps the file as it was with g2. It is taken before Page is changed to g1 and is put
  // back at the end of the test.
  ASSERT_EQ(std::system(("cp " + reg + " " + reg + ".g2").c_str()), 0);
  Put(a_, "Page", g1);
  Put(b_, "Page", g3);
  EXPECT_EQ(Translate(a_, "Page"), g1);
  // The same question is asked twice, so the answer is checked both when first read and when it
  // may be kept from before.
  EXPECT_EQ(Translate(a_, "Page"), g1);
  EXPECT_EQ(Translate(b_, "Page"), g3) << "another store's translation";
  // Asking b_ in between must not replace what is known for a_.
  EXPECT_EQ(Translate(a_, "Page"), g1);
  EXPECT_TRUE(Cracks(a_, "Page", g1));
  EXPECT_TRUE(Cracks(b_, "Page", g3)) << "another store's identifier";
  Put(a_, "Page", g2);
  EXPECT_TRUE(Cracks(a_, "Page", g2)) << "the identifier kept with a translation follows the store";
  EXPECT_EQ(Translate(a_, "Page"), g2);
  // A removed name must stop answering at once, although it was translated just before.
  Put(a_, "Page", nullptr);
  EXPECT_TRUE(Cracks(a_, "Page", nullptr));
  EXPECT_EQ(Translate(a_, "Page"), "<none>");
  // A name longer than the usual ones is decoded whole.
  const std::string longName(200, 'L');
  Put(a_, longName.c_str(), g3);
  EXPECT_TRUE(Cracks(a_, longName, g3));
  // One letter less is another name, so a decoder that cut long names at some limit would be
  // caught.
  EXPECT_TRUE(Cracks(a_, longName.substr(0, 199), nullptr));
  // Here %20 is part of the stored name itself; translating a name does not decode it.
  Put(a_, "Not%20A%20GUID", "plain text");
  EXPECT_EQ(Translate(a_, "Not%20A%20GUID"), "plain text");
  // The request is decoded once: %25 gives a percent sign, so Not%2520A becomes Not%20A, the name
  // stored above.
  EXPECT_TRUE(Cracks(a_, "Not%2520A%2520GUID", nullptr)) << "a translation that is no identifier names no class";
  // Page is set to g1 and translated, so that a translation is already known when the file changes
  // behind the store.
  Put(a_, "Page", g1);
  EXPECT_EQ(Translate(a_, "Page"), g1);

  // Another process puts the older file back in place.
  ASSERT_EQ(std::system(("cp " + reg + ".g2 " + reg + ".new && mv " + reg + ".new " + reg).c_str()), 0);
  // The new file need not be noticed at once; the test allows 150 milliseconds for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Translate(a_, "Page"), g2);
  GUID want{}, got{};
  ASSERT_EQ(TQStringToGUID(g2, &want), TQ_S_OK);
  const std::string text = "PATH_INFO=/app/Page";
  // The identifier kept for requests has to follow the replaced file just as the text does.
  EXPECT_EQ(CrackRequestGuid(&a_.ctx, text.c_str(), TQULONG(text.size()), &got), 1);
  EXPECT_EQ(got, want);
}

}  // namespace
