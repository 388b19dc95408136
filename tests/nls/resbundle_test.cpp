// Property resource bundles over temporary trees of files and archives.
#include "nls/srcres/resbundle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "restestutil.h"
#include "ziptestutil.h"

namespace {

using Bundle = PropertyResourceBundle;

// Writes property files and archives into a temporary tree, points the search path at it and reads
// values back through the bundle class and the C functions. Files go in before the lookup that
// should find them, because results, misses included, are cached. The status tells how a bundle
// was found: 1 for the file asked for, 4 for a more general one standing in, -1100 for none. A
// failed key lookup then changes the status of that bundle to -1202.
class ResBundleTest : public ResTree {};

// Compares raw UTF-16 units, and gives a missing key a visible text so that it cannot pass for an
// empty value.
std::u16string units(const UnicodeString* s) {
  if (s == nullptr) return u"<null>";
  return std::u16string(reinterpret_cast<const char16_t*>(s->getUnits()), static_cast<size_t>(s->length()));
}

// For fr_FR there is no file of its own. "shared" comes from the fr file, the nearest one, and
// "only_base" from the base file behind it.
TEST_F(ResBundleTest, MoreGeneralFilesStandInAlongTheParentChain) {
  put("tqnls.properties", "only_base=base\nshared=base\n");
  put("tqnls_fr.properties", "shared=fr\n");
  NLS_ResInitialize(nullptr, root_.c_str());
  const Locale frFR("fr_FR"), fr("fr");
  for (int round = 0; round < 2; ++round) {  // the second round comes from the cache
    Bundle b("tqnls", &frFR);
    EXPECT_EQ(b.status(), 4) << round;
    EXPECT_EQ(utf8(b.getString("shared")), "fr");
    EXPECT_EQ(utf8(b.getString("only_base")), "base");
    // A missing key gives null and replaces the bundle's status 4 by -1202, so the status must be
    // read before any such lookup.
    EXPECT_EQ(b.getString("missing"), nullptr);
    EXPECT_EQ(b.status(), -1202);
  }
  // The fr file exists, so the status is 1, although keys it lacks still come from the base file.
  Bundle exact("tqnls", &fr);
  EXPECT_EQ(exact.status(), 1);
  EXPECT_EQ(utf8(exact.getString("only_base")), "base");
  EXPECT_EQ(NLS_PropertyResourceBundleExists("tqnls", &fr), 1);
  // Exists asks for the exact file only: it says 0 for fr_FR, while a bundle for that locale opens
  // with status 4.
  EXPECT_EQ(NLS_PropertyResourceBundleExists("tqnls", &frFR), 0);
  // No file at all, and no default-locale file either.
  PropertyResourceBundle* out = nullptr;
  EXPECT_EQ(NLS_NewPropertyResourceBundle(&out, "nosuch", &fr), -1100);
  EXPECT_EQ(out, nullptr);
  // Without a locale only the base file counts.
  Bundle base("tqnls", static_cast<char>(0));
  EXPECT_EQ(base.status(), 1);
  EXPECT_EQ(utf8(base.getString("shared")), "base");
}

TEST_F(ResBundleTest, PropertyFileGrammar) {
  // Blanks before the separator are dropped and blanks after it are kept, so "spaced = \tboth"
  // yields a space, a tab and "both". A backslash before LF, CR LF or CR joins the lines and drops
  // the next line's indentation.
  put("grammar.properties", "# comment\n"
                            "   ! indented comment\n"
                            "lead= kept\n"
                            "spaced = \tboth\n"
                            "cont=one\\\n      two\\\r\n\tthree\\\r   four\\\rfive\n"
                            "uni3=\\u263xy\n"
                            "uni4=\\uuu0041\\u00e9z\n"
                            "escapes=\\t\\n\\r\\=\\:\\#\\\\\\q\n"
                            "colon:value\n"
                            "blank value\n"
                            "back\\slash=k\n"
                            "empty=\n"
                            "keyonly\n"
                            "latin=caf\xe9\r\n"
                            "crlf=next\r\n"
                            "dup=first\n"
                            "dup=second\n"
                            "last=end\\");
  NLS_ResInitialize(nullptr, root_.c_str());
  Bundle b("grammar", static_cast<char>(0));
  ASSERT_EQ(b.status(), 1);
  // In uni3 the escape takes 263 and also swallows the x in the fourth place, which leaves U+0263
  // and y. Repeated u's are allowed in uni4. An unknown escape such as \q gives the bare letter,
  // but in a key the backslash stays. Bytes above 7F are read as ISO 8859-1, a repeated key keeps
  // its last value, and a lone backslash at the end of the file is dropped.
  struct {
    const char* key;
    std::u16string value;
  } cases[] = {
      {"lead", u" kept"},   {"spaced", u" \tboth"}, {"cont", u"onetwothreefourfive"},
      {"uni3", u"\u0263y"}, {"uni4", u"A\u00e9z"},  {"escapes", u"\t\n\r=:#\\q"},
      {"colon", u"value"},  {"blank", u"value"},    {"back\\slash", u"k"},
      {"empty", u""},       {"keyonly", u""},       {"latin", u"caf\u00e9"},
      {"crlf", u"next"},    {"dup", u"second"},     {"last", u"end"},
  };
  for (const auto& c : cases) EXPECT_EQ(units(b.getString(c.key)), c.value) << c.key;
  // Read as an entry, the first line would give the key "#" with the value "comment", since a
  // blank also separates.
  EXPECT_EQ(b.getString("#"), nullptr);
  EXPECT_EQ(b.getString("comment"), nullptr);
}

// An empty file must not be taken for a missing one: the bundle opens with status 1, and only the
// key lookup fails.
TEST_F(ResBundleTest, EmptyFileIsFoundWithNoKeys) {
  put("empty.properties", "");
  NLS_ResInitialize(nullptr, root_.c_str());
  Bundle b("empty", static_cast<char>(0));
  EXPECT_EQ(b.status(), 1);
  EXPECT_EQ(b.getString("any"), nullptr);
  EXPECT_EQ(b.status(), -1202);
}

TEST_F(ResBundleTest, CFunctionsCopyAndConvertValues) {
  put("cfun.properties", "text=h\\u00e9llo\nnone=\n");
  put("enc.properties", "$TARGET_ENCODING$=UTF-8\ntext=h\\u00e9\n");
  NLS_ResInitialize(nullptr, root_.c_str());
  PropertyResourceBundle* b = nullptr;
  // There is no file for xx, so the base file stands in and the call answers 4, which is a success
  // too.
  ASSERT_EQ(NLS_NewPropertyResourceBundleFromAcceptLanguage(&b, "cfun", "xx"), 4);
  unsigned short buf[8];
  // Starts at a wrong value to show that the call writes it even when nothing but the terminator
  // fits.
  uint32_t len = 99;
  // The size counts the terminator. With room for 1, only the zero is stored and 2 reports the
  // cut.
  EXPECT_EQ(NLS_PropertyResourceBundleGetStringUniChar(b, "text", buf, 1, &len), 2);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(len, 0u);
  // An empty value needs just the terminator, so the same size of 1 is enough here.
  EXPECT_EQ(NLS_PropertyResourceBundleGetStringUniChar(b, "none", buf, 1, &len), 1);
  // Room for 4 holds three units and the zero, giving the first three letters and the cut status
  // 2.
  EXPECT_EQ(NLS_PropertyResourceBundleGetStringUniChar(b, "text", buf, 4, &len), 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"h\u00e9l");
  // Five units and the terminator fit exactly. The reported length leaves the terminator out.
  EXPECT_EQ(NLS_PropertyResourceBundleGetStringUniChar(b, "text", buf, 6, &len), 1);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(NLS_PropertyResourceBundleGetStringUniChar(b, "nokey", buf, 6, &len), -1202);
  EXPECT_EQ(NLS_PropertyResourceBundleGetStringLength(b, "text", &len), 1);
  EXPECT_EQ(len, 5u);
  UnicodeString s;
  EXPECT_EQ(NLS_PropertyResourceBundleGetString(b, "text", &s), 1);
  EXPECT_EQ(s.length(), 5);
  // Without a charset: ISO 8859-1, or the bundle's own target encoding.
  char* c = NLS_PropertyResourceBundleGetChar(b, "text", nullptr);
  EXPECT_STREQ(c, "h\xe9llo");
  // Converted text belongs to the caller and goes back through this function.
  NLS_PropertyResourceBundleDeleteChar(c);
  c = NLS_PropertyResourceBundleGetChar(b, "text", "UTF-8");
  EXPECT_STREQ(c, "h\xc3\xa9llo");
  NLS_PropertyResourceBundleDeleteChar(c);
  EXPECT_EQ(NLS_DeletePropertyResourceBundle(b), 1);
  // No charset is passed, so the $TARGET_ENCODING$ entry in the file decides, and the accented
  // letter comes out as two UTF-8 bytes.
  c = NLS_PropertyResourceGetCharResource("enc", "de", "text", nullptr);
  EXPECT_STREQ(c, "h\xc3\xa9");
  NLS_PropertyResourceBundleDeleteChar(c);
  // The caller owns the returned string and deletes it.
  UnicodeString* u = NLS_PropertyResourceGetUnicodeResource("cfun", "de", "text");
  EXPECT_EQ(utf8(u), "h\xc3\xa9llo");
  delete u;

  // Bad arguments.
  EXPECT_EQ(NLS_NewPropertyResourceBundle(&b, nullptr, nullptr), -1009);
  EXPECT_EQ(NLS_NewPropertyResourceBundleFromAcceptLanguage(&b, "cfun", nullptr), -1009);
  EXPECT_EQ(NLS_DeletePropertyResourceBundle(nullptr), -1009);
  EXPECT_EQ(NLS_PropertyResourceBundleExists(nullptr, nullptr), 0);
  EXPECT_EQ(NLS_PropertyResourceBundleGetString(nullptr, "k", &s), -1009);
  EXPECT_EQ(NLS_PropertyResourceBundleGetStringUniChar(nullptr, "k", buf, 1, &len), -1009);
  // Functions that return a pointer have no status to give, so bad arguments yield null.
  EXPECT_EQ(NLS_PropertyResourceBundleGetChar(nullptr, "k", nullptr), nullptr);
  EXPECT_EQ(NLS_PropertyResourceGetUnicodeResource("cfun", nullptr, "k"), nullptr);
  EXPECT_EQ(NLS_ResAddSearchPath(nullptr), -1009);
  // A default-built bundle names no file; it reports a bad argument and finds no key.
  Bundle unset;
  EXPECT_EQ(unset.status(), -1009);
  EXPECT_EQ(unset.getString("k"), nullptr);
}

TEST_F(ResBundleTest, ArchivesAndDirectoriesInPathOrder) {
  const std::string d = dir("d");
  put("d/same.properties", "k=dir\n");
  const std::string jar =
      put("a.jar", ziptest::build({{"same.properties", "k=jar\n", true}, {"com/x/deep.properties", "k=deep\n"}}));
  // An archive inside a search directory is added after it.
  put("lib/inner.jar", ziptest::build({{"inner.properties", "k=inner\n", true}}));
  for (int order = 0; order < 2; ++order) {
    // Drops the path and the bundles of the round before; otherwise the second order could be
    // answered from the first one's results.
    NLS_ResTerminate();
    const std::string path = order == 0 ? d + ":" + jar : jar + ":" + d;
    NLS_ResInitialize(nullptr, path.c_str());
    NLS_ResAddSearchPath((root_ + "/lib").c_str());
    // The path text lists lib alone, although the archive inside it is searched as well.
    EXPECT_STREQ(NLS_ResGetSearchPath(), (path + ":" + root_ + "/lib").c_str());
    Bundle same("same", static_cast<char>(0));
    EXPECT_EQ(utf8(same.getString("k")), order == 0 ? "dir" : "jar");
    // Dots in a bundle name stand for directories: this is com/x/deep.properties in the archive.
    Bundle deep("com.x.deep", static_cast<char>(0));
    EXPECT_EQ(utf8(deep.getString("k")), "deep");
    Bundle inner("inner", static_cast<char>(0));
    EXPECT_EQ(utf8(inner.getString("k")), "inner");
  }
}

TEST_F(ResBundleTest, AddedSearchPathIsSearchedAfterAMiss) {
  NLS_ResInitialize(nullptr, dir("first").c_str());
  EXPECT_EQ(Bundle("late", static_cast<char>(0)).status(), -1100);
  put("second/late.properties", "k=v\n");
  EXPECT_EQ(Bundle("late", static_cast<char>(0)).status(), -1100);  // the miss is cached
  // Adding a path must also discard the remembered miss, or the bundle would go on answering
  // -1100.
  EXPECT_EQ(NLS_ResAddSearchPath((root_ + "/second").c_str()), 1);
  Bundle b("late", static_cast<char>(0));
  EXPECT_EQ(b.status(), 1);
  EXPECT_EQ(utf8(b.getString("k")), "v");
}

TEST_F(ResBundleTest, AcceptLanguageFallsBackAlongTheRanking) {
  put("web_fr.properties", "k=fr\n");
  put("web_it.properties", "k=it\n");
  NLS_ResInitialize(nullptr, root_.c_str());
  PropertyResourceBundle* b = nullptr;
  // Ranked by weight, de comes first with the default of 1, then fr at 0.5, then it at 0.2. There
  // is no de file and no base file, so fr is used, and as an exact match it gives 1.
  ASSERT_EQ(NLS_NewPropertyResourceBundleFromAcceptLanguage(&b, "web", "it;q=0.2, de, fr;q=0.5"), 1);
  EXPECT_EQ(utf8(b->getString("k")), "fr");
  NLS_DeletePropertyResourceBundle(b);
  // The fr and it files exist but were not asked for, and without a base file nothing can stand
  // in.
  EXPECT_EQ(NLS_NewPropertyResourceBundleFromAcceptLanguage(&b, "web", "de, es"), -1100);
}

// Six readers open bundles while another thread keeps extending the search path. A reader must get
// the right status and values at any moment, even when the path changes in the middle of its
// lookup.
TEST_F(ResBundleTest, BundlesOnManyThreadsWhileSearchPathsAreAdded) {
  put("mt.properties", "base=b\n");
  for (const char* loc : {"fr", "de", "it", "es", "ja"})
    put(std::string("mt_") + loc + ".properties", std::string("k=") + loc + "\n");
  NLS_ResInitialize(nullptr, root_.c_str());
  // Only "it" names an existing file exactly. The other languages with a file carry a region and
  // fall back to it, and pt_BR falls back to the base file.
  const char* locales[] = {"fr_FR", "de_DE", "it", "es_ES_X", "ja_JP", "pt_BR"};
  std::atomic<bool> stop{false};
  // Atomic because the reader threads and the adder all count into it.
  std::atomic<int> failures{0};
  std::thread adder([&] {
    // The five directory names repeat, so most rounds add a path that was added before.
    for (int i = 0; i < 200 && !stop; ++i) {
      NLS_ResAddSearchPath(dir("extra" + std::to_string(i % 5)).c_str());
      // A name that is never found leaves absent nodes for the adder to drop.
      Bundle miss("never", static_cast<char>(0));
      if (miss.status() != -1100) ++failures;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // The offset t starts the six readers on six different locales; each then goes through the
        // whole list 25 times in its 150 rounds.
        const char* name = locales[(t + i) % 6];
        const Locale loc(name);
        Bundle b("mt", &loc);
        const std::string lang(name, 2);
        const bool has = lang != "pt";
        // The expected status is 1 for a two-letter name with a file, which is just "it", and 4
        // for the rest.
        if (b.status() != (has && std::string(name).size() == 2 ? 1 : 4)) ++failures;
        if (utf8(b.getString("base")) != "b") ++failures;
        if (has && utf8(b.getString("k")) != lang) ++failures;
      }
    });
  }
  // The readers are joined before stop is set, so the adder is not cut short while they still run.
  for (std::thread& w : workers) w.join();
  stop = true;
  adder.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
