// The NLS module bound by class identifier through the real binder, into a
// real context over the real file store of a temporary install root, with
// the message databases of the core modules under its odb/.  Each test runs
// in its own process, as a host bootstraps once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"
#include "installroot.h"
#include "core/nls/localelist.h"
#include "nlsboot.h"
#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "core/nls/nlsmodule.h"
#include "nls/srcres/resbundle.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqebxptr.h"
#include "tqeventlog.h"
#include "core/nls/tqlocale.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqnls.h"
#include "tqobject.h"
#include "tqvallist.h"

namespace {

// Drives the NLS module through its public interface and checks what it leaves in the process: the
// resource search path, the C locale and the international switch. Tests on the fixture call Boot
// first, which writes a registry under a temporary root, bootstraps a context and lends out raw
// pointers to it; the registry file test needs no Boot. The parameterized class reuses that
// fixture, feeding one settings row per case. The last two tests do without it: one makes the
// module straight from its creation function, the other works on the locale list alone.
const char kNLSClass[] = "{7EE76A00-A999-11D1-A16F-006097594151}";

// Records the interceptors registered with it.
class FakeInterceptorMgr : public TQObjectImpl<TQQI_ALT, ITQEBInterceptorMgr> {
 public:
  // One accepted registration, with the arguments as they came in. The name is copied into a
  // string and the object kept in a smart pointer, because the test examines both after Register
  // has returned.
  struct Entry {
    std::string name;
    TQULONG priority;
    char colocated;
    char closure;
    TQComPtr<ITQObject> object;
  };
  TQSTATUS Register(const char* name, TQULONG priority, char colocated, char closure, ITQObject* obj) override {
    // Checked before anything is recorded, so a refused call leaves `registered` empty and its
    // size counts accepted registrations only.
    if (fail) return TQ_E_FAIL;
    registered.push_back({name, priority, colocated, closure, TQComPtr<ITQObject>::share(obj)});
    return TQ_S_OK;
  }
  TQSTATUS Unregister(const char*, ITQObject**) override { return TQ_E_FAIL; }
  std::vector<Entry> registered;
  // Switched by the test between calls, to refuse a registration first and accept it later with
  // the same manager.
  bool fail = false;
};

// Fixture that owns the bootstrapped context through boot_. The pointers stay null until Boot has
// run, so a test that uses nls_, ctx_ or root_ has to call it first.
class NLSModuleTest : public ::testing::Test {
 protected:
  // Lays out the root with the NLS settings `nls` (lines of values below
  // 4.0\NLS) and bootstraps a context with the NLS module bound by class.
  void Boot(const std::string& nls = "") {
    // ASSERT macros return from the enclosing function and so need a void one; Boot therefore
    // hands its results over through members instead of returning them.
    ASSERT_TRUE(boot_.Boot(nls));
    ctx_ = boot_.ctx.get();
    nls_ = boot_.nls.get();
    out_ = boot_.out;
    err_ = boot_.err;
    root_ = boot_.root.get();
  }
  std::string PLXLocale() {
    // Zeroed so that a failing call yields an empty string rather than stray bytes. The check
    // below is an EXPECT because a function that returns a value cannot use ASSERT.
    char buf[65] = {};
    EXPECT_EQ(nls_->GetPLXLocaleName(buf, sizeof buf), TQ_S_OK);
    return buf;
  }
  std::string PLXCharset() {
    char buf[256] = {};
    EXPECT_EQ(nls_->GetPLXCharsetName(buf, sizeof buf), TQ_S_OK);
    return buf;
  }
  std::string Match(const char* name, char exact) {
    // The buffer starts with text so that clearing on failure shows. A miss gives "!" only if the
    // module emptied the buffer; had it left the buffer alone, the result would be "!junk".
    char buf[128] = "junk";
    TQSTATUS st = nls_->GetBestAvailableMatchForLocaleName(name, exact, buf, sizeof buf);
    return st == TQ_S_OK ? std::string(buf) : "!" + std::string(buf);
  }

  // Owns the context, module and root that the raw pointers below borrow, so those are valid no
  // longer than this member.
  tqtest::NLSBoot boot_;
  tqtest::TempInstallRoot* root_ = nullptr;
  ITQContext* ctx_ = nullptr;
  ITQModuleNLS* nls_ = nullptr;
  std::string out_, err_;
};

TEST_F(NLSModuleTest, BuildRegistryFileRegistersTheModuleLibrary) {
  // The test environment points TQ_ROOTDIR at the build's own install root.
  const char* root = std::getenv("TQ_ROOTDIR");
  ASSERT_NE(root, nullptr);
  // A missing file is not reported here: the stream then copies nothing, and the searches below
  // fail on an empty string.
  std::ifstream in(std::string(root) + "/registry/reg.dat");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find(std::string("5\t") + kNLSClass + "\tModule NLS Basic"), std::string::npos);
  EXPECT_NE(s.str().find("/libnatlang.so"), std::string::npos);
}

TEST_F(NLSModuleTest, BoundByClassServesTheCoreMessageDatabases) {
  Boot();
  EXPECT_EQ(out_.find("could not bind NLS"), std::string::npos) << out_;
  EXPECT_EQ(PLXLocale(), "en_US");
  // An id of 0 means that the exact number is not pinned down; the loop then only demands that the
  // database reports some nonzero id.
  struct Case {
    const char* db;
    TQULONG id;
  } cases[] = {{"tqutil", 8},   {"tqnls", 34},  {"tqbinder", 2},  {"tqgds", 0},
               {"tqthread", 0}, {"tqevent", 0}, {"tqeventlog", 0}};
  for (const Case& c : cases) {
    TQComPtr<ITQMsgDB> db;
    ASSERT_EQ(nls_->LoadMsgDB(c.db, nullptr, db.put()), TQ_S_OK) << c.db;
    ASSERT_NE(db.get(), nullptr) << c.db;
    TQULONG id = 0;
    EXPECT_EQ(db->GetModuleId(&id), TQ_S_OK);
    if (c.id != 0) {
      EXPECT_EQ(id, c.id) << c.db;
    }
    EXPECT_NE(id, 0u) << c.db;
    TQComPtr<ITQMsgDB> again;
    EXPECT_EQ(nls_->LookupMsgDB(id, nullptr, again.put()), TQ_S_OK);
    // Loading by name and looking up by the id the database reports must give the same object, not
    // merely an equal one, which shows that both routes share one cached entry.
    EXPECT_EQ(again.get(), db.get()) << c.db;
  }
  TQComPtr<ITQMsgDB> db;
  TQLoadMsgDB(ctx_, "tqbinder", nullptr, db.put());
  ASSERT_NE(db.get(), nullptr);
  char* text = nullptr;
  ASSERT_EQ(db->GetMsgStr(1, &text), TQ_S_OK);
  EXPECT_STREQ(text, "The binder was asked for a version other than 1.0.");
  // GetMsgStr hands over an array that the caller has to free, unlike the GetName of a locale,
  // whose pointer is only borrowed.
  delete[] text;
  db.reset();
  // The search path: the locale, en_US (listed once more) and the directory.
  const std::string odb = root_->Dir() + "/odb";
  // Searched for as a substring, so entries before or after this run do not matter, but its order
  // does: full locale, bare language, en_US, then the directory itself.
  EXPECT_NE(std::string(NLS_ResGetSearchPath()).find(odb + "/en_US:" + odb + "/en:" + odb + "/en_US:" + odb),
            std::string::npos)
      << NLS_ResGetSearchPath();
  // The bootstrapping thread got an environment of this module.
  TQComPtr<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
  ASSERT_NE(env.get(), nullptr);
  char locale[128] = {};
  EXPECT_EQ(env->GetOperatingLocale(locale, sizeof locale), TQ_S_OK);
  EXPECT_STREQ(locale, "en_US");
  env.reset();
  // The library is kept while the module lives.
  EXPECT_GT(TQNLSLibLockCount(), 0u);
}

// The boot counts as the first Init. One Uninit is enough to drop the library's own database
// although a second Init was made, and a third Uninit, one more than there were Inits, still
// answers TQ_S_OK.
TEST_F(NLSModuleTest, SecondInitOnlyCountsAndUninitStillReleasesTheLibraryDatabases) {
  Boot("0\tLocale\t1\tfr\n");
  EXPECT_EQ(nls_->Init(ctx_), TQ_S_OK);
  EXPECT_EQ(PLXLocale(), "fr_FR");
  ASSERT_NE(TQGetNLSMsgDB(), nullptr);
  EXPECT_EQ(nls_->Uninit(ctx_), TQ_S_OK);
  EXPECT_EQ(TQGetNLSMsgDB(), nullptr);
  EXPECT_EQ(nls_->Uninit(ctx_), TQ_S_OK);
  EXPECT_EQ(nls_->Uninit(ctx_), TQ_S_OK);
}

struct SettingsCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits
  // only.
  const char* name;
  // Registry lines passed to Boot, with tab-separated fields and a newline at the end. In the rows
  // here the third field is 1 before a text value and 4 before a number.
  const char* values;
  // The full locale name the module settles on, spelled as listed: a stored "fr" gives "fr_FR" and
  // "DE_de" gives "de_DE". It is also the first directory of the expected path.
  const char* locale;
  const char* platform;  // the platform locale name afterwards
  const char* charset;   // null: the platform charset of the process locale
  const char* pathPart;  // between the locale's entry and en_US ("{odb}" the directory)
};

class NLSModuleSettings : public NLSModuleTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(NLSModuleSettings, DecideLocaleCharsetAndSearchPath) {
  const SettingsCase& c = GetParam();
  Boot(c.values);
  EXPECT_EQ(PLXLocale(), c.locale);
  char platform[65] = {};
  EXPECT_EQ(nls_->GetPlatformLocaleName(platform, sizeof platform), TQ_S_OK);
  // The platform name keeps the stored spelling when the locale was found, so "DE_de" stays as it
  // is while the PLX locale becomes "de_DE". For the unavailable "xx_YY" both fall back to
  // "en_US".
  EXPECT_STREQ(platform, c.platform);
  char processLocale[65] = {}, processCharset[256] = {};
  // Asked after Boot, since booting may change the process locale. Passing null to setlocale only
  // queries it and changes nothing.
  ASSERT_EQ(TQGetPlatformLangInfoForLocaleName(std::setlocale(LC_CTYPE, nullptr), processLocale, processCharset,
                                               sizeof processLocale, sizeof processCharset),
            TQ_S_OK);
  // Rows without a charset of their own, including the one that stores an unknown charset, expect
  // the charset derived from the process locale.
  const std::string charset = c.charset != nullptr ? c.charset : processCharset;
  EXPECT_EQ(PLXCharset(), charset);
  char platformCharset[256] = {};
  EXPECT_EQ(nls_->GetPlatformCharsetName(platformCharset, sizeof platformCharset), TQ_S_OK);
  EXPECT_EQ(nls_->IsCharsetValid(platformCharset), 1) << platformCharset;
  const std::string odb = root_->Dir() + "/odb";
  std::string part = c.pathPart;
  // The 5 is the length of "{odb}", and one placeholder is replaced. With odb at /r/odb, the "fr"
  // row expects /r/odb/fr_FR:/r/odb/fr:/r/odb/en_US:/r/odb.
  if (part.find("{odb}") != std::string::npos) part.replace(part.find("{odb}"), 5, odb);
  const std::string expected = odb + "/" + c.locale + part + ":" + odb + "/en_US:" + odb;
  EXPECT_NE(std::string(NLS_ResGetSearchPath()).find(expected), std::string::npos) << NLS_ResGetSearchPath();
  // Holds for each row: none of them turns the switch on, and one stores an explicit 0.
  EXPECT_EQ(TQIsInternational(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Store, NLSModuleSettings,
    ::testing::Values(
        SettingsCase{"LanguageOnly", "0\tLocale\t1\tfr\n", "fr_FR", "fr", nullptr, ":{odb}/fr"},
        SettingsCase{"AnyCase", "0\tLocale\t1\tDE_de\n", "de_DE", "DE_de", nullptr, ":{odb}/de"},
        SettingsCase{"Unavailable", "0\tLocale\t1\txx_YY\n", "en_US", "en_US", nullptr, ":{odb}/en"},
        SettingsCase{"CharsetKnown", "0\tCharset\t1\tlatin2\n", "en_US", "en_US", "ISO_8859-2:1987", ":{odb}/en"},
        SettingsCase{"CharsetUnknown", "0\tCharset\t1\tno-such-charset\n", "en_US", "en_US", nullptr, ":{odb}/en"},
        SettingsCase{"InternationalZero", "0\tINTERNATIONAL\t4\t0\n", "en_US", "en_US", nullptr, ":{odb}/en"}),
    [](const ::testing::TestParamInfo<SettingsCase>& i) { return std::string(i.param.name); });

TEST_F(NLSModuleTest, InternationalSwitchAndProcessLocale) {
  Boot("0\tINTERNATIONAL\t4\t1\n0\tPlatformLocale\t1\tC.UTF-8\n");
  EXPECT_EQ(TQIsInternational(), 1);
  EXPECT_EQ(nls_->IsInternational(), 1);
  EXPECT_NE(err_.find("NLSInit: Running in INTERNATIONAL mode ...!\n"), std::string::npos) << err_;
  // Character type and time follow the setting; numbers never change.
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
  EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C.UTF-8");
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  char buf[32];
  // snprintf takes its decimal separator from LC_NUMERIC, so a locale with a decimal comma in that
  // category would turn this into "2,5" and upset code that writes or parses numbers.
  std::snprintf(buf, sizeof buf, "%.1f", 2.5);
  EXPECT_STREQ(buf, "2.5");
}

TEST_F(NLSModuleTest, MissingInternationalValueIsWrittenBackAsZero) {
  Boot();
  EXPECT_EQ(TQIsInternational(), 0);
  // Boot was given no settings, and the file is read after the bootstrap, so this line shows that
  // the default was stored and not just assumed in memory.
  EXPECT_NE(root_->ReadRegDat().find("0\tINTERNATIONAL\t4\t0"), std::string::npos) << root_->ReadRegDat();
}

TEST_F(NLSModuleTest, LocaleSearchIsStableAndIgnoresCase) {
  Boot();
  // Prefix searches land on each language's likely full form, every time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Match("fr", 0), "fr_FR");
    EXPECT_EQ(Match("en", 0), "en_US");
    EXPECT_EQ(Match("EN", 0), "en_US");
    EXPECT_EQ(Match("de", 0), "de_DE");
    EXPECT_EQ(Match("pt", 0), "pt_BR");
    EXPECT_EQ(Match("zh", 0), "zh_CN");
  }
  EXPECT_EQ(Match("EN_us", 1), "en_US");
  EXPECT_EQ(Match("de_de_euro", 1), "de_DE_EURO");
  // An exact search does not extend the name: "en" begins many listed names but is not one itself,
  // so it misses here although the prefix search above finds en_US.
  EXPECT_EQ(Match("en", 1), "!");
  EXPECT_EQ(Match("zz", 0), "!");
  EXPECT_EQ(Match("en_U", 0), "en_UG");  // the first listed name it begins
  // The answer has three values: 2 for a null name, 1 for a name that is found and 0 for one that
  // is not. A caller that treats it as a plain truth value takes null for available.
  EXPECT_EQ(nls_->IsLocaleAvailable(nullptr, 0), 2);
  EXPECT_EQ(nls_->IsLocaleAvailable("fr", 0), 1);
  EXPECT_EQ(nls_->IsLocaleAvailable("fr", 1), 0);
  // Four bytes hold three characters and the terminator, so "fr_FR" is cut to "fr_" and the call
  // still succeeds. Success alone does not tell a caller that the name is complete.
  char small[4] = {};
  EXPECT_EQ(nls_->GetBestAvailableMatchForLocaleName("fr", 0, small, sizeof small), TQ_S_OK);
  EXPECT_STREQ(small, "fr_");
  EXPECT_EQ(nls_->GetBestAvailableMatchForLocaleName("fr", 0, nullptr, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(nls_->GetBestAvailableMatchForLocaleName("fr", 0, small, 0), TQ_E_INVALIDARG);

  TQComPtr<ITQValList> names;
  ASSERT_EQ(nls_->GetAvailableLocaleNames(names.put()), TQ_S_OK);
  TQULONG n = 0;
  names->Count(&n);
  EXPECT_GT(n, 100u);
  char first[64] = {}, second[64] = {};
  // This list is keyed by decimal text counting from "1", whereas the one from DetectEncoding is
  // read from "0".
  names->GetValString("1", first, sizeof first);
  names->GetValString("2", second, sizeof second);
  EXPECT_STREQ(first, "ar_AE");
  EXPECT_LT(TQAvailableLocales::Compare(first, second), 0);
}

TEST_F(NLSModuleTest, LocalesAreCachedByTheirBestName) {
  Boot();
  TQComPtr<ITQLocale> a;
  TQComPtr<ITQLocale> b;
  TQComPtr<ITQLocale> c;
  ASSERT_EQ(nls_->GetLocaleByName("fr", a.put()), TQ_S_OK);
  // The parts are language, country and variant. Their case is deliberately the wrong way round,
  // yet the result must be the very object that "fr" gave, as must the one for the unfinished
  // "fr_F" below.
  ASSERT_EQ(nls_->GetLocaleByParts("FR", "fr", nullptr, b.put()), TQ_S_OK);
  ASSERT_EQ(nls_->GetBestAvailableLocale("fr_F", c.put()), TQ_S_OK);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), c.get());
  const char* name = nullptr;
  a->GetName(&name);
  EXPECT_STREQ(name, "fr_FR");
  a.reset();
  b.reset();
  c.reset();
  // A stale out-pointer, so that the clearing shows.
  ITQLocale* stale = reinterpret_cast<ITQLocale*>(1);
  EXPECT_EQ(nls_->GetLocaleByName("zz", &stale), TQ_E_FAIL);
  EXPECT_EQ(stale, nullptr);
  TQComPtr<ITQLocale> d;
  EXPECT_EQ(nls_->GetLocaleByParts(nullptr, "FR", nullptr, d.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(nls_->CreateLocale("de", nullptr, "EURO", nullptr), TQ_E_INVALIDARG);
  ASSERT_EQ(nls_->CreateLocale("de", nullptr, "EURO", d.put()), TQ_S_OK);  // a variant needs a country
  d->GetName(&name);
  // Without a country the variant is dropped, leaving "de", which resolves to its likely full form
  // just as in a search by prefix.
  EXPECT_STREQ(name, "de_DE");
}

TEST_F(NLSModuleTest, CharsetQueries) {
  Boot();
  EXPECT_EQ(nls_->IsCharsetValid(nullptr), 2);
  EXPECT_EQ(nls_->IsCharsetValid("UTF-8"), 1);
  EXPECT_EQ(nls_->IsCharsetValid("no-such-charset"), 0);
  EXPECT_EQ(nls_->IsCharsetConverterPresent("UTF-8", nullptr), 2);
  EXPECT_EQ(nls_->IsCharsetConverterPresent("UTF-8", "ISO-10646-UCS-2"), 1);
  // Filled beforehand so that the empty string expected below proves that the failing call cleared
  // the buffer.
  char buf[64] = "junk";
  EXPECT_EQ(nls_->GetNormalizedCharsetName("no-such-charset", buf, sizeof buf), TQ_E_FAIL);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(nls_->GetNormalizedCharsetName("utf-8", buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "UTF-8");
  EXPECT_EQ(nls_->GetCharsetNameJava("utf-8", buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "UTF8");
  // An unknown charset gives TQ_E_NOTREAD here but TQ_E_FAIL from GetNormalizedCharsetName, so
  // callers cannot test both for the same code.
  EXPECT_EQ(nls_->GetCharsetNameJava("no-such-charset", buf, sizeof buf), TQ_E_NOTREAD);
  // Every name the converter registry resolves is a charset: canonical names,
  // aliases and the Java names the stored settings and Java code write.
  struct Name {
    const char* name;
    const char* normalized;
  } names[] = {{"ISO8859_1", "ISO_8859-1:1987"},
               {"latin1", "ISO_8859-1:1987"},
               {"ISO_8859-1:1987", "ISO_8859-1:1987"},
               {"Cp1252", "windows-1252"},
               {"UTF8", "UTF-8"},
               {"SJIS", "Shift_JIS"},
               {"ISO2022JP", "ISO-2022-JP"}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(nls_->IsCharsetValid(n.name), 1);
    EXPECT_EQ(nls_->GetNormalizedCharsetName(n.name, buf, sizeof buf), TQ_S_OK);
    EXPECT_STREQ(buf, n.normalized);
  }
  // The Java name of a Java name is the one the table gives its charset.
  EXPECT_EQ(nls_->GetCharsetNameJava("Cp1252", buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "Cp1252");

  TQComPtr<ITQValList> list;
  ASSERT_EQ(nls_->GetAvailableCharsetNames(list.put()), TQ_S_OK);
  TQULONG n = 0;
  list->Count(&n);
  ASSERT_GT(n, 2u);
  char key[16], last[64] = {};
  // Keys start at 1, so the count itself is the key of the last entry.
  std::snprintf(key, sizeof key, "%u", n);
  list->GetValString(key, last, sizeof last);
  EXPECT_STREQ(last, "ISO-10646-UCS-2");
  list.reset();

  // The literal is split before the final "e" because a hex escape takes in as many hex digits as
  // follow; unsplit, the compiler would read \xa9e as one value too large for a char.
  unsigned char text[] = "caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
                         "e";
  // The length leaves out the terminating zero, which is not part of the text to be examined.
  ASSERT_EQ(nls_->DetectEncoding(text, sizeof text - 1, list.put()), TQ_S_OK);
  list->GetValString("0", last, sizeof last);
  EXPECT_STREQ(last, "UTF-8");
  list.reset();
  EXPECT_EQ(nls_->DetectEncoding(text, sizeof text - 1, nullptr), TQ_E_INVALIDARG);

  TQComPtr<ITQCharsetConverter> conv;
  ASSERT_EQ(nls_->GetCharsetConverter("UTF-8", "ISO-10646-UCS-2", conv.put()), TQ_S_OK);
}

TEST_F(NLSModuleTest, InterfacesEventLogAndAdministration) {
  Boot();
  void* p = nullptr;
  EXPECT_EQ(nls_->QueryInterface(IID_ITQAdmin, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(nls_->QueryInterface(IID_ITQEventLog, &p), TQ_E_NOIFACE_ALT);
  TQComPtr<ITQAdmin> admin;
  ASSERT_EQ(nls_->QueryInterface(IID_ITQAdmin, admin.put_void()), TQ_S_OK);
  // The static_cast is not checked at run time; it relies on the module's ITQAdmin being
  // implemented by a TQAdmin.
  EXPECT_EQ(static_cast<TQAdmin*>(admin.get())->ExecuteCmd(1, 1, nullptr, nullptr, nullptr), TQ_E_FAIL);
  EXPECT_STREQ(static_cast<TQAdmin*>(admin.get())->GetName(), "Module NLS Basic");
  admin.reset();

  TQComPtr<ITQEventLogClient> elc;
  ASSERT_EQ(nls_->QueryInterface(IID_ITQEventLogClient, elc.put_void()), TQ_S_OK);
  TQComPtr<tqtest::CaptureLog> log(new tqtest::CaptureLog());
  EXPECT_NE(elc->SetObject(nls_), TQ_S_OK);  // not a log
  EXPECT_EQ(elc->SetObject(log->AsObject()), TQ_S_OK);
  TQComPtr<ITQObject> got;
  EXPECT_EQ(elc->GetObject(got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), log->AsObject());
  got.reset();
  // Null is accepted and removes the log; GetObject then still succeeds but hands out null, so a
  // caller has to check the pointer as well as the status.
  EXPECT_EQ(elc->SetObject(nullptr), TQ_S_OK);
  EXPECT_EQ(elc->GetObject(got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), nullptr);
}

TEST_F(NLSModuleTest, EntryPointsAndFactory) {
  Boot();
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so the entry points
  // below belong to the copy the bootstrap bound. The handle still counts as a reference, which
  // dlclose gives back at the end.
  void* lib = dlopen(tqtest::LibPath("natlang").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  using GetCF = TQSTATUS (*)(const GUID&, const GUID&, void**);
  using CanUnload = TQULONG (*)();
  auto getcf = reinterpret_cast<GetCF>(dlsym(lib, "TQDllGetClassFactory"));
  auto canUnload = reinterpret_cast<CanUnload>(dlsym(lib, "DllCanUnloadNow"));
  ASSERT_NE(getcf, nullptr);
  ASSERT_NE(canUnload, nullptr);
  // A non-null start value makes the clearing visible when the request for another class fails.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(getcf(CLSID_TQModuleNLS_Basic, IID_IClassFactory, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(getcf(CLSID_TQModuleBinder_Basic, IID_IClassFactory, &out), TQ_E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(getcf(CLSID_TQModuleNLS_Basic, IID_ITQEventLog, &out), TQ_E_FAIL);
  TQComPtr<IClassFactory> cf;
  ASSERT_EQ(getcf(CLSID_TQModuleNLS_Basic, IID_IClassFactory, cf.put_void()), TQ_S_OK);
  EXPECT_EQ(canUnload(), 1u);  // module objects and the factory hold the library
  EXPECT_EQ(cf->QueryInterface(IID_ITQEventLog, &out), TQ_E_NOINTERFACE);
  EXPECT_EQ(cf->QueryInterface(IID_ITQObjectFactory, nullptr), TQ_E_POINTER);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleNLS, nullptr), TQ_E_POINTER);
  // A non-null outer object asks for aggregation, which the factory refuses.
  EXPECT_EQ(cf->CreateInstance(nls_, IID_ITQModuleNLS, &out), TQ_E_NOAGGREGATION);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQEventLog, &out), TQ_E_NOCLASS);
  EXPECT_EQ(out, nullptr);
  // Compared relative to this value because the live module and factory already hold the library,
  // so the absolute count is not fixed.
  const TQULONG before = TQNLSLibLockCount();
  EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
  EXPECT_EQ(TQNLSLibLockCount(), before + 1);
  EXPECT_EQ(cf->LockServer(0), TQ_S_OK);
  EXPECT_EQ(TQNLSLibLockCount(), before);
  // Released before dlclose, while the library that holds the factory's code is certain to be
  // loaded.
  cf.reset();
  EXPECT_EQ(TQModuleNLSBasic(nullptr), TQ_E_INVALIDARG);
  dlclose(lib);
}

TEST_F(NLSModuleTest, InterceptorIsRegisteredOnceWithTheManager) {
  Boot();
  // Without a manager in the context nothing is registered, and the next
  // call tries again.
  TQComPtr<ITQNLSEnvironment> env;
  // A successful registration is announced on standard output, so empty captured output shows that
  // creating the environment registered nothing.
  testing::internal::CaptureStdout();
  ASSERT_EQ(nls_->CreateNLSEnvironment(env.put()), TQ_S_OK);
  env.reset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(nls_->RegisterNLSEBInterceptor(), TQ_E_NOTREAD);

  TQComPtr<FakeInterceptorMgr> mgr(new FakeInterceptorMgr());
  mgr->fail = true;
  // The module finds the manager in the context under this text key. The fake is already set to
  // refuse when it is published, so the first attempt that sees it fails.
  ctx_->SetObject("IID_ITQEBInterceptorMgr", 0, 0, 0, mgr->AsObject(), nullptr, nullptr, 0);
  testing::internal::CaptureStdout();
  // The environment is still created when the manager refuses the interceptor: registration is a
  // side effect and does not decide the result.
  ASSERT_EQ(nls_->CreateNLSEnvironment(env.put()), TQ_S_OK);
  env.reset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A refused registration is tried again by the next call; once it
  // succeeds, later calls register nothing.
  mgr->fail = false;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(nls_->CreateNLSEnvironment(env.put()), TQ_S_OK);
    env.reset();
  }
  // Three environments were created but the line appears once, so the first call registered and
  // the other two skipped it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "**********Registered ebnls interceptor ...!\n");
  ASSERT_EQ(mgr->registered.size(), 1u);
  EXPECT_EQ(mgr->registered[0].name, "EBNLSInterceptor");
  EXPECT_EQ(mgr->registered[0].priority, 5u);
  EXPECT_EQ(mgr->registered[0].colocated, 1);
  EXPECT_EQ(mgr->registered[0].closure, 0);
  TQComPtr<ITQObject> answered;
  // The recorded object has to answer for the server interceptor interface, not just be non-null.
  EXPECT_EQ(mgr->registered[0].object->QueryInterface(IID_ITQEBServerInterceptor, answered.put_void()), TQ_S_OK);
  EXPECT_EQ(nls_->RegisterNLSEBInterceptor(), TQ_E_NOTREAD);  // holds one already
  // Takes the fake out of the context again, since the context belongs to the fixture and lives on
  // after mgr goes at the end of this body.
  ctx_->SetObject("IID_ITQEBInterceptorMgr", 0, 0, 0, nullptr, nullptr, nullptr, 0);
}

// Init accepts a null context and the name queries then work on built-in defaults, but an
// environment cannot be created. The failing call must also clear the pointer it was given.
TEST(NLSModuleAlone, WithoutContextCreatesNoEnvironment) {
  TQComPtr<ITQModuleNLS> nls;
  ASSERT_EQ(TQModuleNLSBasic(nls.put_void()), TQ_S_OK);
  testing::internal::CaptureStdout();
  EXPECT_EQ(nls->Init(nullptr), TQ_S_OK);
  ITQNLSEnvironment* env = reinterpret_cast<ITQNLSEnvironment*>(1);
  EXPECT_EQ(nls->CreateNLSEnvironment(&env), TQ_E_FAIL);
  EXPECT_EQ(env, nullptr);
  EXPECT_EQ(nls->CreateNLSEnvironment(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(nls->RegisterNLSEBInterceptor(), TQ_E_NOTREAD);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Defaults without a store.
  char buf[65] = {};
  EXPECT_EQ(nls->GetPLXLocaleName(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "en_US");
  EXPECT_EQ(nls->GetPLXLocaleName(buf, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(nls->GetPLXCharsetName(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "ISO_8859-1:1987");
}

// The available-locale rule itself, as the module and the test module use it.
TEST(AvailableLocales, KeepsTheFirstNamesSortedIgnoringCase) {
  std::vector<std::string> names;
  // Gives l1000 to l1299, more than the list may hold, so that the limit takes effect.
  for (int i = 0; i < 300; ++i) names.push_back("l" + std::to_string(1000 + i));
  names.insert(names.begin(), {"en_us", "EN_GB", "", std::string(64, 'x')});
  TQAvailableLocales list;
  // The empty and the 64-character name must be skipped without using up a place. Had they
  // counted, only 252 numbered names would fit and the last would be l1251 instead of l1253.
  list.Assign(names);
  ASSERT_EQ(list.Count(), TQAvailableLocales::kMaxNames);
  EXPECT_EQ(list.Names()[0], "EN_GB");
  EXPECT_EQ(list.Names()[1], "en_us");
  EXPECT_EQ(list.Names().back(), "l1253");  // 2 + 254 of the numbered names
  std::string m;
  EXPECT_TRUE(list.Find("en", false, &m));
  EXPECT_EQ(m, "en_us");  // the likely form en_US, stored as en_us
  EXPECT_TRUE(list.Find("En_Gb", true, &m));
  EXPECT_EQ(m, "EN_GB");
  // All the numbered names begin with "l1", so "l2" is a prefix of nothing.
  EXPECT_FALSE(list.Find("l2", false, &m));

  // Without the likely form listed, the first name it begins.
  list.Assign({"fr_CA", "fr_BE", "fr_CH"});
  EXPECT_TRUE(list.Find("fr", false, &m));
  // The first in sorted order, not in the order given: fr_CA was passed first, but fr_BE sorts
  // before it.
  EXPECT_EQ(m, "fr_BE");
  EXPECT_FALSE(list.Find(nullptr, false, &m));
  char out[8];
  EXPECT_EQ(list.BestMatch("de", 0, out, sizeof out), TQ_E_FAIL);
  // The buffer was never initialized, so the empty string can only come from BestMatch, which
  // terminates it even when it fails.
  EXPECT_STREQ(out, "");
}

}  // namespace
