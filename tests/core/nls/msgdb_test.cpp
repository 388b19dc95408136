// Message databases and the module's cache of them, over property files in
// a temporary message tree.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <memory>
#include <thread>
#include <vector>

#include "nlshost.h"
#include "fakes.h"
#include "tqmsg.h"

using namespace tqtest;

namespace {

// Reads one text without parameters. It holds no reference of its own, so the database must
// outlive it.
struct DBText {
  ITQMsgDB* db;
  explicit DBText(ITQMsgDB* d) : db(d) {}
  std::string Get(TQULONG id) {
    char* out = nullptr;
    EXPECT_EQ(db->GetMsgStr(id, &out), TQ_S_OK);
    // A null result becomes "<null>", so that it can't pass for the empty text that an unknown id
    // gives.
    std::string s = out != nullptr ? out : "<null>";
    // The text belongs to the caller and is an array, hence delete[]; a null pointer is harmless
    // here.
    delete[] out;
    return s;
  }
};

// Each test gets its own message tree with the database "alpha", module id 77, and a host with an
// empty cache. A test must unload what it loaded, or TearDown reports the keys left behind.
class MsgDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.Ok());
    tree.Write("en_US", "alpha",
               "_MODULE_ID_=77\n_MODULE_NAME_=\talpha mod\n_MODULE_SYM_NAME_=ALPHA\n"
               "1=\tValue {0} here\n2=plain {{0}} text\n");
    host.reset(new NLSHost());
  }
  void TearDown() override {
    EXPECT_EQ(host->Cache().KeyCount(), 0u) << "a test left databases cached";
    host.reset();
  }

  // The reference returned belongs to the caller, which is why the tests put it straight into a
  // TQComPtr. It is null if the load failed.
  ITQMsgDB* Load(const char* name, ITQLocale* locale = nullptr) {
    ITQMsgDB* db = nullptr;
    EXPECT_EQ(host->LoadMsgDB(name, locale, &db), TQ_S_OK);
    return db;
  }
  ITQMsgDB* Lookup(TQULONG id, ITQLocale* locale = nullptr) {
    // Starts as a non-null value so that a miss has to write null. Finding nothing is not an
    // error: the call still returns TQ_S_OK.
    ITQMsgDB* db = reinterpret_cast<ITQMsgDB*>(0x1);
    EXPECT_EQ(host->LookupMsgDB(id, locale, &db), TQ_S_OK);
    return db;
  }

  MsgTree tree;
  TQComPtr<NLSHost> host;
};

TEST_F(MsgDBTest, SameNameIsOneObjectUntilUnloadedThenANewOne) {
  TQComPtr<ITQMsgDB> a(Load("alpha"));
  TQComPtr<ITQMsgDB> b(Load("alpha"));
  ASSERT_NE(a.get(), nullptr);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(host->Cache().KeyCount(), 2u);  // name key and id key

  // The id key leads to the same object as the name key.
  TQComPtr<ITQMsgDB> byId(Lookup(77));
  EXPECT_EQ(byId.get(), a.get());
  byId.reset();

  EXPECT_EQ(host->UnloadMsgDBByDBName("alpha", nullptr), TQ_S_OK);
  EXPECT_EQ(host->Cache().KeyCount(), 0u);
  // Unloading by name takes the id key away as well.
  EXPECT_EQ(Lookup(77), nullptr);
  // Unloading what is not cached is fine.
  EXPECT_EQ(host->UnloadMsgDBByDBName("alpha", nullptr), TQ_S_OK);

  TQComPtr<ITQMsgDB> c(Load("alpha"));
  // The old object is still held through a, so the new one can't have been given its address and
  // the comparison is sound.
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(DBText(c.get()).Get(1), "Value {0} here");
  // The earlier object still works for whoever holds it.
  EXPECT_EQ(DBText(a.get()).Get(1), "Value {0} here");

  // Unloading by id is the counterpart: it removes the name key too, leaving the cache empty.
  EXPECT_EQ(host->UnloadMsgDBByModuleId(77, nullptr), TQ_S_OK);
  EXPECT_EQ(host->Cache().KeyCount(), 0u);
}

TEST_F(MsgDBTest, LoadWithoutOutOnlyCaches) {
  // The out pointer may be null here. No reference reaches the test, so the database stays alive
  // through the cache until the lookup below finds it.
  EXPECT_EQ(host->LoadMsgDB("alpha", nullptr, nullptr), TQ_S_OK);
  TQComPtr<ITQMsgDB> db(Lookup(77));
  ASSERT_NE(db.get(), nullptr);
  db.reset();
  EXPECT_EQ(host->UnloadMsgDBByModuleId(77, nullptr), TQ_S_OK);
  EXPECT_EQ(Lookup(77), nullptr);
}

TEST_F(MsgDBTest, ReservedKeysAndAccessors) {
  TQComPtr<ITQMsgDB> db(Load("alpha"));
  ASSERT_NE(db.get(), nullptr);
  TQULONG id = 0;
  const char* s = nullptr;
  EXPECT_EQ(db->GetModuleId(&id), TQ_S_OK);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(db->GetModuleName(&s), TQ_S_OK);
  EXPECT_STREQ(s, "alpha mod");  // leading TAB dropped
  EXPECT_EQ(db->GetModuleSymName(&s), TQ_S_OK);
  EXPECT_STREQ(s, "ALPHA");
  EXPECT_EQ(db->GetDBName(&s), TQ_S_OK);
  EXPECT_STREQ(s, "alpha");
  // Set to a non-null value first, so the null below shows that the call succeeds and writes null:
  // there is no symbolic name for this message.
  s = "x";
  EXPECT_EQ(db->GetMsgSymName(1, &s), TQ_S_OK);
  EXPECT_EQ(s, nullptr);

  TQComPtr<ITQLocale> loc;
  EXPECT_EQ(db->GetLocale(loc.put()), TQ_S_OK);
  // A database loaded with a null locale reports the host's own en_US object, not another one of
  // the same name.
  EXPECT_EQ(loc.get(), host->Locale("en_US"));
  loc.reset();
  TQComPtr<ITQModuleNLS> mod;
  EXPECT_EQ(db->GetNLSModule(mod.put()), TQ_S_OK);
  EXPECT_EQ(mod.get(), static_cast<ITQModuleNLS*>(host.get()));
  mod.reset();

  EXPECT_EQ(db->GetMsgSymName(1, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(db->GetModuleId(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(db->GetModuleName(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(db->GetModuleSymName(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(db->GetLocale(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(db->GetDBName(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(db->GetNLSModule(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(db->GetMsgStr(1, nullptr), TQ_E_INVALIDARG);

  void* p = nullptr;
  // A successful query adds a reference, which this pointer gives back at the end. The refused
  // query below uses the plain p, as there is nothing to release.
  TQComPtr<ITQMsgDB> answered;
  EXPECT_EQ(db->QueryInterface(IID_ITQMsgDB, answered.put_void()), TQ_S_OK);
  EXPECT_EQ(db->QueryInterface(IID_ITQLocale, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(db->QueryInterface(IID_ITQMsgDB, nullptr), TQ_E_INVALIDARG);

  EXPECT_EQ(host->UnloadMsgDBByDBName("alpha", nullptr), TQ_S_OK);
}

TEST_F(MsgDBTest, TextsWithoutParametersKeepPlaceholders) {
  TQComPtr<ITQMsgDB> db(Load("alpha"));
  ASSERT_NE(db.get(), nullptr);
  DBText t(db.get());
  EXPECT_EQ(t.Get(1), "Value {0} here");
  EXPECT_EQ(t.Get(2), "plain {{0}} text");
  EXPECT_EQ(t.Get(999), "");  // no text is an empty text

  // With a parameter array the formatter fills the placeholders; with a
  // count of 0 it writes them back as they are.
  tagFormattable p[1] = {};
  p[0].type = TQFORMATTABLE_TEXT;
  p[0].text = "x";
  // The same kind of reader as DBText, but with the parameter array and a count that says how many
  // of its entries may be used.
  auto fmt = [&](TQULONG id, TQULONG count) {
    char* out = nullptr;
    EXPECT_EQ(db->GetMsgStr(id, count, p, &out), TQ_S_OK);
    std::string s = out != nullptr ? out : "<null>";
    delete[] out;
    return s;
  };
  EXPECT_EQ(fmt(1, 1), "Value x here");
  EXPECT_EQ(fmt(1, 0), "Value {0} here");
  // Formatting turns "{{" into a single "{" and then takes "0}}" as plain text, so "{{0}}" becomes
  // "{0}}" and the parameter isn't used.
  EXPECT_EQ(fmt(2, 1), "plain {0}} text");
  EXPECT_EQ(fmt(999, 1), "");
  // Formatted again (from the pattern kept the first time), a text takes
  // the new parameters and still drops its leading TAB.
  p[0].text = "y";
  EXPECT_EQ(fmt(1, 1), "Value y here");
  EXPECT_EQ(fmt(2, 1), "plain {0}} text");
  // The stored text is unchanged by the formatting: read without parameters it still shows its
  // placeholder.
  EXPECT_EQ(t.Get(1), "Value {0} here");
  EXPECT_EQ(host->UnloadMsgDBByDBName("alpha", nullptr), TQ_S_OK);
}

// In a UTF-8 locale a kept ASCII pattern is formatted as bytes: the first
// and the later formatting of each text agree, for every kind of parameter
// and for a pattern that is not ASCII.
TEST_F(MsgDBTest, KeptPatternsFormatAlikeEveryTime) {
  // Text 1 mixes numbers, texts and an index without a parameter. Text 2 has a character outside
  // ASCII, written as an escape. Text 3 takes its parameters out of order and includes a date.
  tree.Write("en_US", "beta",
             "_MODULE_ID_=78\n_MODULE_NAME_=beta\n"
             "1=\tAt {0} s and {1} us, {2}/{3} {9}\n"
             "2=Caf\\u00e9 {0} {1}\n"
             "3={1} {4,date} {3}\n");
  const char* before = std::setlocale(LC_CTYPE, nullptr);
  // Copied, because the next setlocale call may overwrite the returned storage; the last line of
  // the test restores it for the tests that follow.
  const std::string saved = before != nullptr ? before : "C";
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  {
    TQComPtr<ITQMsgDB> db(Load("beta"));
    ASSERT_NE(db.get(), nullptr);
    tagFormattable p[5] = {};
    p[0].type = TQFORMATTABLE_LONG;
    p[0].number = 1734567890;
    p[1].type = TQFORMATTABLE_LONG;
    p[1].number = -7;
    p[2].type = TQFORMATTABLE_TEXT;
    p[2].text = "\xE6\x97\xA5";
    p[3].type = TQFORMATTABLE_TEXT;
    p[3].text = "bad \xFF";  // not UTF-8: left out
    p[4].type = TQFORMATTABLE_DATE;
    p[4].value = 1e300;  // no such time: re-emitted
    auto fmt = [&](TQULONG id) {
      char* out = nullptr;
      // Five parameters cover the indexes 0 to 4, so {9} has none and is written back as it
      // stands.
      EXPECT_EQ(db->GetMsgStr(id, 5, p, &out), TQ_S_OK);
      std::string s = out != nullptr ? out : "<null>";
      delete[] out;
      return s;
    };
    // Round 0 formats each text for the first time and round 1 uses the kept pattern; both must
    // give the same bytes.
    for (int round = 0; round < 2; ++round) {
      // The text that is not UTF-8 is dropped as a whole, "bad " included, so nothing stands
      // between the slash and the space before {9}.
      EXPECT_EQ(fmt(1), "At 1734567890 s and -7 us, \xE6\x97\xA5/ {9}") << round;
      EXPECT_EQ(fmt(2), "Caf\xC3\xA9 1734567890 -7") << round;
      EXPECT_EQ(fmt(3), "-7 {4,date} ") << round;
    }
    // The same placeholder now gets a number instead of a text: the type is read anew at each
    // formatting and not kept with the pattern. 0.25 is written with six decimals.
    p[2].type = TQFORMATTABLE_DOUBLE;
    p[2].value = 0.25;
    EXPECT_EQ(fmt(1), "At 1734567890 s and -7 us, 0.250000/ {9}");
  }
  EXPECT_EQ(host->UnloadMsgDBByDBName("beta", nullptr), TQ_S_OK);
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST_F(MsgDBTest, MissingModuleIdIsZeroAndSharedIdKeysStayWithTheFirst) {
  tree.Write("en_US", "noid1", "1=first\n");
  tree.Write("en_US", "noid2", "1=second\n");
  TQComPtr<ITQMsgDB> a(Load("noid1"));
  TQComPtr<ITQMsgDB> b(Load("noid2"));
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  // Starts at 1 so that the 0 below must have been written by the call.
  TQULONG id = 1;
  b->GetModuleId(&id);
  EXPECT_EQ(id, 0u);
  // Two name keys, one id key: the first database's.
  EXPECT_EQ(host->Cache().KeyCount(), 3u);
  TQComPtr<ITQMsgDB> z(Lookup(0));
  EXPECT_EQ(z.get(), a.get());
  z.reset();

  // Unloading the second leaves the first one's id key.
  EXPECT_EQ(host->UnloadMsgDBByDBName("noid2", nullptr), TQ_S_OK);
  // The second database had only its name key, so three keys become two and id 0 still leads to
  // the first.
  EXPECT_EQ(host->Cache().KeyCount(), 2u);
  z.reset(Lookup(0));
  EXPECT_EQ(z.get(), a.get());
  z.reset();
  TQComPtr<ITQMsgDB> again(Load("noid2"));
  EXPECT_NE(again.get(), b.get());
  // Loading the second one again adds its name key but doesn't take over the id key.
  EXPECT_EQ(host->Cache().KeyCount(), 3u);

  // Unloading by id removes the database the id key names, and only it.
  EXPECT_EQ(host->UnloadMsgDBByModuleId(0, nullptr), TQ_S_OK);
  EXPECT_EQ(host->Cache().KeyCount(), 1u);
  // The second database also has id 0 and is still cached under its name, but the freed id key
  // does not pass to it, so the lookup finds nothing.
  EXPECT_EQ(Lookup(0), nullptr);
  EXPECT_EQ(host->UnloadMsgDBByDBName("noid2", nullptr), TQ_S_OK);
  EXPECT_EQ(host->Cache().KeyCount(), 0u);
  // Each holder's object is intact.
  EXPECT_EQ(DBText(a.get()).Get(1), "first");
  EXPECT_EQ(DBText(b.get()).Get(1), "second");
}

TEST_F(MsgDBTest, ADatabaseForALocaleHoldsThePLXLocaleTexts) {
  tree.Write("fr_FR", "beta", "_MODULE_ID_=5\n1=texte\n");
  tree.Write("en_US", "beta", "_MODULE_ID_=5\n1=text\n");
  ITQLocale* fr = host->Locale("fr_FR");
  TQComPtr<ITQMsgDB> db(Load("beta", fr));
  ASSERT_NE(db.get(), nullptr);
  // The English text comes back although fr_FR was asked for and has a file of its own: the locale
  // passed in decides the cache key, not the texts.
  EXPECT_EQ(DBText(db.get()).Get(1), "text");
  // Cached under the locale asked for.
  EXPECT_EQ(Lookup(5), nullptr);
  TQComPtr<ITQMsgDB> same(Lookup(5, fr));
  EXPECT_EQ(same.get(), db.get());
  same.reset();
  TQComPtr<ITQMsgDB> en(Load("beta"));
  // The locale is part of both keys, so the same name and id give two objects and four keys, a
  // name key and an id key for each locale.
  EXPECT_NE(en.get(), db.get());
  EXPECT_EQ(host->Cache().KeyCount(), 4u);
  EXPECT_EQ(host->UnloadMsgDBByModuleId(5, fr), TQ_S_OK);
  // Loaded with a null locale and unloaded with the en_US object: both lead to the same entry, or
  // TearDown would find keys left over.
  EXPECT_EQ(host->UnloadMsgDBByDBName("beta", host->Locale("en_US")), TQ_S_OK);
}

TEST_F(MsgDBTest, AMissingFileFailsWithAConsoleLineBeforeTheOwnDatabase) {
  testing::internal::CaptureStderr();
  // A non-null start value, so the check below proves that a failed load clears the out pointer.
  ITQMsgDB* db = reinterpret_cast<ITQMsgDB*>(0x1);
  EXPECT_EQ(host->LoadMsgDB("nosuch", nullptr, &db), TQ_E_NOTREAD);
  EXPECT_EQ(db, nullptr);
  // Ends the capture before the text is compared, so a failure message goes to the real stderr
  // again.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "LoadMsgDB: Unable to get property file nosuch for locale : en_US\n"
                 "Please verify BasePath key setting in the registry!\n");
}

TEST_F(MsgDBTest, OwnDatabaseIsHeldOnceAndReportsMissingFiles) {
  tree.InstallNLSDB();
  TQComPtr<CaptureLog> log(new CaptureLog());
  // Set before TQInitNLSMsgDB, after which TQGetNLSEventLog must return this same log.
  host->SetEventLog(log->AsObject());

  EXPECT_EQ(TQGetNLSMsgDB(), nullptr);
  TQInitNLSMsgDB(host.get());
  ITQMsgDB* own = TQGetNLSMsgDB();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(TQGetNLSEventLog(), static_cast<ITQEventLog*>(log.get()));
  TQULONG id = 0;
  own->GetModuleId(&id);
  EXPECT_EQ(id, 34u);
  // Loaded, kept, and out of the cache again.
  EXPECT_EQ(host->Cache().KeyCount(), 0u);
  // A second call keeps the object already held instead of loading another.
  TQInitNLSMsgDB(host.get());
  EXPECT_EQ(TQGetNLSMsgDB(), own);

  // The same failure as in the test before, but with the own database in place it arrives in the
  // event log as one error line that names both the file and the locale.
  EXPECT_EQ(host->LoadMsgDB("nosuch", nullptr, nullptr), TQ_E_NOTREAD);
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, TQEVENT_ERROR);
  EXPECT_NE(lines[0].text.find("nosuch"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find("en_US"), std::string::npos) << lines[0].text;

  // The own database and its log are held outside the host, so they are given up here, while the
  // host is still alive. The test above relies on no own database being held.
  TQUninitNLSMsgDB();
  EXPECT_EQ(TQGetNLSMsgDB(), nullptr);
  EXPECT_EQ(TQGetNLSEventLog(), nullptr);
  host->SetEventLog(nullptr);
}

TEST_F(MsgDBTest, ConcurrentLoadersGetOneObject) {
  for (int round = 0; round < 20; ++round) {
    constexpr int kThreads = 8;
    // Sized before the threads start, so each one writes to its own slot without a lock.
    std::vector<TQComPtr<ITQMsgDB>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Each thread waits until all eight have arrived, so that their first loads overlap as
        // much as possible.
        while (ready.load() < kThreads) {
        }
        host->LoadMsgDB("alpha", nullptr, got[i].put());
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_NE(got[i].get(), nullptr);
      // The cache may end up with one object only, whichever thread came first, and with one name
      // key and one id key for it.
      EXPECT_EQ(got[i].get(), got[0].get());
    }
    EXPECT_EQ(host->Cache().KeyCount(), 2u);
    // Empties the cache, so that the next round races on a first load again and not on a hit.
    EXPECT_EQ(host->UnloadMsgDBByDBName("alpha", nullptr), TQ_S_OK);
  }
}

// Unlike LoadMsgDB, which may be called just to fill the cache, a lookup without an out pointer
// would have no effect and is refused.
TEST_F(MsgDBTest, LookupNeedsAnOutPointer) { EXPECT_EQ(host->LookupMsgDB(77, nullptr, nullptr), TQ_E_INVALIDARG); }

}  // namespace
