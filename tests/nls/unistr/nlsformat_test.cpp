// Locales, locale data and formats of libunistr.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <unicode/uloc.h>

#include "nls/unistr/localerules.h"
#include "nls/unistr/nlsformat.h"

namespace {
// Checks locale names, the list of available locales, date and number symbols, and date and
// message formats by turning UnicodeString results into std::string. narrow keeps the low byte of
// each unit and so suits ASCII results, while utf8 goes through the charset converter. available
// reads the library's locale list, and landing runs a prefix search over it, so the tests can see
// which entry a bare language reaches. The symbol and message classes report through a short
// status, where both NLS_FMT_OK and NLS_FMT_FALLBACK count as success.
std::string narrow(const UnicodeString& s) {
  std::string out;
  for (int32_t i = 0; i < s.length(); ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}
std::string utf8(const UnicodeString& s) {
  // toCString hands over an array that the caller must delete, or null when the conversion fails.
  char* c = s.toCString("UTF-8");
  std::string out = c ? c : "<bogus>";
  delete[] c;
  return out;
}
std::vector<std::string> available() {
  int32_t n = 0;
  const Locale* list = Locale::getAvailableLocales(n);
  std::vector<std::string> names;
  UnicodeString name;
  // The same name buffer serves every locale, so narrow has to copy the text out before the next
  // call fills it again.
  for (int32_t i = 0; i < n; ++i) names.push_back(narrow(list[i].getName(name)));
  return names;
}
// The NLS module's search over the available list: a binary search on the
// sorted names that compares the first strlen(name) characters ignoring
// case and answers the first entry it lands on.
std::string landing(const std::vector<std::string>& names, const std::string& name) {
  int lo = 0, hi = static_cast<int>(names.size()) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    // Only the length of the searched name is compared, so "de" equals both de_DE and de_DE_EURO.
    // Which of them is returned depends on where the midpoints fall, and so on the size of the
    // whole list: adding or removing any locale can move a language to another entry.
    int c = strncasecmp(names[mid].c_str(), name.c_str(), name.size());
    if (c == 0) return names[mid];
    if (c > 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return "";
}
}  // namespace

TEST(LocaleTest, NamesAndParts) {
  Locale l("de_de_euro");
  UnicodeString s;
  EXPECT_EQ(narrow(l.getName(s)), "de_DE_EURO");
  EXPECT_EQ(narrow(l.getLanguage(s)), "de");
  EXPECT_EQ(narrow(l.getCountry(s)), "DE");
  EXPECT_EQ(narrow(l.getVariant(s)), "EURO");
  // The variant isn't passed on to ICU: EURO remains in the locale's own name but is absent here.
  EXPECT_STREQ(l.icuName(), "de_DE");

  Locale ja("ja");
  EXPECT_EQ(narrow(ja.getCountry(s)), "");
  EXPECT_EQ(narrow(ja.getVariant(s)), "");
  // The ICU name may differ from the locale's own: Taiwan gains its script, and the old language
  // code iw becomes he.
  EXPECT_STREQ(Locale("zh_TW").icuName(), "zh_Hant_TW");
  EXPECT_STREQ(Locale("iw_IL").icuName(), "he_IL");
}

TEST(LocaleTest, DefaultLocaleRule) {
  using unistr_detail::defaultLocaleName;
  struct Case {
    const char *all, *messages, *lang, *want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "en_US"},       {nullptr, nullptr, "C", "en_US"},
      {nullptr, nullptr, "POSIX", "en_US"},       {nullptr, nullptr, "C.UTF-8", "en_US"},
      {nullptr, nullptr, "fr_FR.UTF-8", "fr_FR"}, {nullptr, nullptr, "de_DE@euro", "de_DE"},
      {nullptr, "ja_JP.eucJP", "fr_FR", "ja_JP"}, {"", "", "it_IT", "it_IT"},  // empty values are skipped
      {"sv_SE", "ja_JP", "fr_FR", "sv_SE"},
  };
  // The first argument that is neither null nor empty decides, in the order all, messages, lang.
  // Its charset or modifier is cut off, so ja_JP.eucJP gives ja_JP, and C or POSIX gives en_US.
  for (const auto& c : cases) EXPECT_EQ(defaultLocaleName(c.all, c.messages, c.lang), c.want);
}

TEST(LocaleTest, NamedLocaleFromSpec) {
  struct Case {
    const char* spec;
    int32_t status;
    const char* name;
  };
  // A spec is split at the hyphens, with the language put in lower case and the other parts in
  // upper case. An empty part, as in "en--gb" or "en-", refuses the whole spec rather than being
  // skipped.
  const Case cases[] = {
      {"en-gb", 1, "en_GB"},           {"EN_us", 1, "en_US"},      {"fr", 1, "fr"},
      {"de-de-euro", 1, "de_DE_EURO"}, {"", -1009, nullptr},       {"en--gb", -1009, nullptr},
      {"en-", -1009, nullptr},         {"../etc", -1009, nullptr}, {"en gb", -1009, nullptr},
      {nullptr, -1009, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec ? c.spec : "(null)");
    // Starts from a pointer that isn't null, so the check below proves that a refused spec stores
    // null instead of leaving the caller's variable alone.
    Locale* l = reinterpret_cast<Locale*>(1);
    EXPECT_EQ(NLS_NewNamedLocaleFromLocaleSpec(&l, c.spec), c.status);
    if (c.name == nullptr) {
      EXPECT_EQ(l, nullptr);
      continue;
    }
    ASSERT_NE(l, nullptr);
    UnicodeString s;
    EXPECT_EQ(narrow(l->getName(s)), c.name);
    EXPECT_EQ(NLS_DeleteLocale(l), 1);
  }
  EXPECT_EQ(NLS_NewNamedLocaleFromLocaleSpec(nullptr, "en"), -1009);
  EXPECT_EQ(NLS_DeleteLocale(nullptr), -1009);
}

TEST(AvailableLocales, SortedBoundedAndServedByIcu) {
  auto names = available();
  ASSERT_FALSE(names.empty());
  EXPECT_LE(names.size(), 256u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));  // byte order, as the module sorts
  // A set drops duplicates, so equal sizes mean that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  std::set<std::string> icu;
  for (int32_t i = 0; i < uloc_countAvailable(); ++i) icu.insert(uloc_getAvailable(i));
  int32_t n = 0;
  const Locale* list = Locale::getAvailableLocales(n);
  for (int32_t i = 0; i < n; ++i) {
    // The lookup uses the ICU name, so iw_IL is found as he_IL.
    EXPECT_TRUE(icu.count(list[i].icuName())) << list[i].name();
    // Every listed name has a country part, so a bare language such as "en" can only be found as
    // the prefix of a longer name.
    EXPECT_NE(std::string(list[i].name()).find('_'), std::string::npos) << list[i].name();
  }
  for (const char* want : {"en_US", "en_GB", "fr_FR", "de_DE", "de_DE_EURO", "fr_FR_EURO", "ja_JP", "ko_KR",
                           "zh_CN", "zh_TW", "iw_IL", "it_IT", "es_ES"})
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), want)) << want;
}

TEST(AvailableLocales, PrefixSearchLandsOnTheMainName) {
  auto names = available();
  // Every name finds itself, not its _EURO neighbour.
  for (const auto& n : names) EXPECT_EQ(landing(names, n), n);
  const std::pair<const char*, const char*> languages[] = {
      {"en", "en_US"}, {"fr", "fr_FR"}, {"de", "de_DE"}, {"es", "es_ES"}, {"it", "it_IT"}, {"ja", "ja_JP"},
      {"ko", "ko_KR"}, {"zh", "zh_CN"}, {"pt", "pt_PT"}, {"nl", "nl_NL"}, {"sv", "sv_SE"}, {"ru", "ru_RU"},
  };
  for (const auto& [lang, want] : languages) EXPECT_EQ(landing(names, lang), want) << lang;
}

TEST(DateFormatSymbolsTest, EnglishNames) {
  short status = -1;
  DateFormatSymbols sym(Locale("en_US"), status);
  EXPECT_TRUE(status == NLS_FMT_OK || status == NLS_FMT_FALLBACK) << status;
  int32_t n = 0;
  const UnicodeString* months = sym.getMonths(n);
  ASSERT_EQ(n, 12);
  EXPECT_EQ(narrow(months[0]), "January");
  EXPECT_EQ(narrow(sym.getShortMonths(n)[11]), "Dec");
  const UnicodeString* days = sym.getWeekdays(n);
  // There are seven weekdays with Sunday at index 0, unlike ICU's own array, which has an unused
  // first slot and Sunday at 1.
  ASSERT_EQ(n, 7);
  EXPECT_EQ(narrow(days[0]), "Sunday");
  EXPECT_EQ(narrow(days[6]), "Saturday");
  const UnicodeString* shortDays = sym.getShortWeekdays(n);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(narrow(shortDays[0]), "Sun");
  const UnicodeString* ampm = sym.getAmPmStrings(n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(narrow(ampm[0]), "AM");
  EXPECT_EQ(narrow(ampm[1]), "PM");
}

TEST(DateFormatSymbolsTest, OtherLocales) {
  short status = -1;
  DateFormatSymbols de(Locale("de_DE_EURO"), status);
  EXPECT_TRUE(status == NLS_FMT_OK || status == NLS_FMT_FALLBACK) << status;
  int32_t n = 0;
  EXPECT_EQ(utf8(de.getMonths(n)[2]), "M\xC3\xA4rz");
  EXPECT_EQ(utf8(de.getWeekdays(n)[0]), "Sonntag");

  DateFormatSymbols ja(Locale("ja_JP"), status);
  EXPECT_EQ(utf8(ja.getWeekdays(n)[0]), "\xE6\x97\xA5\xE6\x9B\x9C\xE6\x97\xA5");  // 日曜日
  DateFormatSymbols tw(Locale("zh_TW"), status);
  EXPECT_TRUE(status == NLS_FMT_OK || status == NLS_FMT_FALLBACK) << status;
  EXPECT_EQ(tw.getMonths(n)[0].length() > 0, true);
}

TEST(DecimalFormatSymbolsTest, Separators) {
  short status = -1;
  DecimalFormatSymbols de(Locale("de_DE"), status);
  EXPECT_TRUE(status == NLS_FMT_OK || status == NLS_FMT_FALLBACK) << status;
  EXPECT_EQ(de.getDecimalSeparator(), ',');
  EXPECT_EQ(de.getGroupingSeparator(), '.');
  DecimalFormatSymbols us(Locale("en_US"), status);
  EXPECT_EQ(us.getDecimalSeparator(), '.');
  EXPECT_EQ(us.getGroupingSeparator(), ',');
}

TEST(DateFormatTest, MediumPatterns) {
  UnicodeString p;
  Locale us("en_US");
  // Style 2 is the medium one. The result belongs to the caller and goes back through
  // NLS_DeleteDateFormat.
  DateFormat* d = DateFormat::createDateInstance(2, us);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(narrow(d->toPattern(p)), "MMM d, y");
  NLS_DeleteDateFormat(d);
  DateFormat* t = DateFormat::createTimeInstance(2, us);
  ASSERT_NE(t, nullptr);
  // Only part of the time pattern is compared, because ICU may put a non-ASCII space before the
  // day-period letter, and narrow would cut that unit down to its low byte.
  EXPECT_NE(narrow(t->toPattern(p)).find("h:mm:ss"), std::string::npos);
  NLS_DeleteDateFormat(t);
  DateFormat* dt = DateFormat::createDateTimeInstance(2, 2, Locale("de_DE"));
  ASSERT_NE(dt, nullptr);
  EXPECT_EQ(narrow(dt->toPattern(p)), "dd.MM.y, HH:mm:ss");
  NLS_DeleteDateFormat(dt);
  // A style outside the known ones gives no object at all, so callers have to test the result
  // before using it.
  EXPECT_EQ(DateFormat::createDateInstance(7, us), nullptr);
  NLS_DeleteDateFormat(nullptr);
}

TEST(MessageFormatTest, AllFourArgumentTypes) {
  EXPECT_EQ(Formattable(0.0, Formattable::kIsDate).getType(), 0);
  EXPECT_EQ(Formattable(2.5).getType(), 1);
  EXPECT_EQ(Formattable(int32_t{7}).getType(), 2);
  EXPECT_EQ(Formattable(UnicodeString("x")).getType(), 3);
  // An argument built without a value counts as a string, type 3, like one built from a
  // UnicodeString.
  EXPECT_EQ(Formattable().getType(), 3);

  short status = -1;
  MessageFormat mf(UnicodeString("{0}|{1}|{2}|{3,date,yyyy-MM-dd}|{4}"), status);
  ASSERT_TRUE(status == NLS_FMT_OK || status == NLS_FMT_FALLBACK) << status;
  mf.setLocale(Locale("en_US"));
  // 2001-09-09 01:46:40 UTC, midday in no time zone away from that date.
  const Formattable args[] = {Formattable(UnicodeString("text")), Formattable(1234.5), Formattable(int32_t{-42}),
                              Formattable(1000000000000.0 + 12 * 3600 * 1000.0, Formattable::kIsDate)};
  // The text already in out must survive, as format appends to it.
  UnicodeString out("> ");
  FieldPosition pos;
  mf.format(args, 4, out, pos, status);
  EXPECT_TRUE(status == NLS_FMT_OK || status == NLS_FMT_FALLBACK) << status;
  // Four arguments cover {0} to {3}; {4} has none and stays in the text as written. The number
  // gets its grouping comma from the locale set after construction.
  EXPECT_EQ(narrow(out), "> text|1,234.5|-42|2001-09-09|{4}");

  mf.setLocale(Locale("de_DE"));
  UnicodeString de;
  const Formattable num[] = {Formattable(1234.5)};
  MessageFormat one(UnicodeString("{0}"), status);
  one.setLocale(Locale("de_DE"));
  one.format(num, 1, de, pos, status);
  // The same value that gave 1,234.5 under en_US now has its separators exchanged.
  EXPECT_EQ(narrow(de), "1.234,5");
}

TEST(MessageFormatTest, BadPatternIsReported) {
  short status = -1;
  MessageFormat mf(UnicodeString("{0"), status);
  // The unclosed brace is reported when the object is built. The object can still be used, but
  // each format call on it must then fail and leave the output text unchanged.
  EXPECT_EQ(status, NLS_FMT_PATTERN_ERROR);
  UnicodeString out("kept");
  FieldPosition pos;
  const Formattable arg[] = {Formattable(int32_t{1})};
  mf.format(arg, 1, out, pos, status);
  EXPECT_EQ(status, NLS_FMT_FAILURE);
  EXPECT_EQ(narrow(out), "kept");
}
