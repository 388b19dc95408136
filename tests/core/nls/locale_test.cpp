// Locale objects, locale elements and the platform locale-name mapping.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nlsfake.h"
#include "core/nls/nlslib.h"
#include "core/nls/tqlocale.h"
#include "tqstatus.h"

namespace {

// A UCS-2 text of native units in a byte buffer, as ASCII (units above
// 0x7F as '?'), up to its terminator or the buffer's end.
std::string Text(const unsigned char* buffer, size_t size) {
  std::string s;
  // Only whole two-byte units are read, so an odd last byte is ignored: with size 7 the units at
  // bytes 0, 2 and 4 are taken and byte 6 is not looked at.
  for (size_t i = 0; 2 * i + 1 < size; ++i) {
    unsigned short u;
    // Copied rather than read through a pointer, because the buffer may start at an odd address,
    // as it does in CutBuffersStayTerminatedAndInBounds.
    std::memcpy(&u, buffer + 2 * i, 2);
    if (u == 0) break;
    s += u < 0x80 ? static_cast<char>(u) : '?';
  }
  return s;
}

// Whether the units up to size / 2 end with a terminator.
bool Terminated(const unsigned char* buffer, size_t size) {
  // Needed beside Text, which also stops at the buffer's end and so can't tell a terminated text
  // from one that fills the buffer. Testing both bytes makes the check independent of byte order.
  for (size_t i = 0; 2 * i + 1 < size; ++i) {
    if (buffer[2 * i] == 0 && buffer[2 * i + 1] == 0) return true;
  }
  return false;
}

// One row of the mapping table: the platform name passed in, then the locale and the charset
// expected for it.
struct Mapping {
  const char* name;
  const char* locale;
  const char* charset;
};

}  // namespace

TEST(PlatformLocaleName, MapsNamesToLocaleAndNormalizedCharset) {
  // The codeset picks the charset and the modifier becomes the variant: "de_DE.ISO8859-15@euro"
  // splits into de_DE, ISO8859-15 and euro, giving "de_DE_EURO" and "ISO_8859-15". In "de@euro"
  // the missing country keeps its empty place, hence the two underscores in "de__EURO".
  const Mapping cases[] = {
      {"ja", "ja", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
      {"ja_JP.PCK", "ja_JP", "Shift_JIS"},
      {"ja_JP.eucJP", "ja_JP", "ISO_8859-1:1987"},  // codeset not in the table
      {"de_DE@euro", "de_DE_EURO", "ISO_8859-1:1987"},
      {"de_DE.ISO8859-15@euro", "de_DE_EURO", "ISO_8859-15"},
      {"C", "en_US", "ISO_8859-1:1987"},
      {"POSIX", "en_US", "ISO_8859-1:1987"},
      {"en_UK", "en_GB", "ISO_8859-1:1987"},
      {"xx_YY", "en_US_YY", "ISO_8859-1:1987"},
      {"japanese", "ja", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
      {"he_IL", "iw_IL", "ISO_8859-1:1987"},
      {"ru", "ru", "ISO_8859-5:1988"},
      {"zh_TW", "zh_TW", "cns11643_1"},
      {"sr_RS@latin", "sr_RS", "ISO_8859-1:1987"},  // unknown modifier dropped
      {"FR_fr", "fr_fr", "ISO_8859-1:1987"},        // language ignores case, country kept
      // Names without a country still split off codeset and modifier.
      {"C.UTF-8", "en_US", "UTF-8"},
      {"de.UTF-8", "de", "UTF-8"},
      {"de@euro", "de__EURO", "ISO_8859-1:1987"},
      {"de_DE.UTF-8", "de_DE", "UTF-8"},
      {"th", "th", "ISO_8859-1:1987"},  // TIS620 has no Java name: tried in lower case, then default
  };
  for (const Mapping& c : cases) {
    char locale[64], charset[64];
    // Both buffers come first, then both sizes in the same order. The sizes are equal here;
    // CallerBuffers uses unequal ones to show which size belongs to which buffer.
    EXPECT_EQ(TQGetPlatformLangInfoForLocaleName(c.name, locale, charset, sizeof locale, sizeof charset), TQ_S_OK)
        << c.name;
    EXPECT_STREQ(locale, c.locale) << c.name;
    EXPECT_STREQ(charset, c.charset) << c.name;
  }
}

// The charset-only call has to agree with the charset column of the table above for the names the
// two tests share; "ko" is tried only here.
TEST(PlatformLocaleName, CharsetAloneIsNormalizedOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"ja", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
      {"ja_JP.PCK", "Shift_JIS"},
      {"C.UTF-8", "UTF-8"},
      {"de_DE@euro", "ISO_8859-1:1987"},
      {"ko", "KS_C_5601-1987"},
      {"th", "ISO_8859-1:1987"},
  };
  for (const auto& c : cases) {
    char charset[64];
    EXPECT_EQ(TQGetPlatformCharsetForLocaleName(c.first, charset, sizeof charset), TQ_S_OK);
    EXPECT_STREQ(charset, c.second) << c.first;
  }
  char charset[64];
  // A null name is refused here, while TQGetPlatformLangInfoForLocaleName takes null as a request
  // to read the environment.
  EXPECT_EQ(TQGetPlatformCharsetForLocaleName(nullptr, charset, sizeof charset), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGetPlatformCharsetForLocaleName("ja", nullptr, 64), TQ_E_INVALIDARG);
  // The Japanese charset name has 45 characters, so 5 bytes can't hold it. The buffer then gets an
  // empty string instead of a cut name that could be mistaken for another charset.
  EXPECT_EQ(TQGetPlatformCharsetForLocaleName("ja", charset, 5), TQ_E_BUFTOOSMALL);
  EXPECT_STREQ(charset, "");
}

TEST(PlatformLocaleName, NeverChangesTheProcessLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // Read after the switch to "C", so this is the value the last line of the test puts back. It is
  // copied into a string because a later setlocale call may overwrite the storage behind the
  // returned pointer.
  std::string before = std::setlocale(LC_ALL, nullptr);
  char locale[64], charset[64];

  // An empty name: the default pair, and the process keeps its locale.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // LC_CTYPE is now a UTF-8 locale, yet the empty name below must yield ISO_8859-1:1987. That
  // shows the default pair does not come from the process locale, and the comparison with ctype
  // shows the process locale stays as it was.
  std::string ctype = std::setlocale(LC_CTYPE, nullptr);
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName("", locale, charset, 64, 64), TQ_S_OK);
  EXPECT_STREQ(locale, "en_US");
  EXPECT_STREQ(charset, "ISO_8859-1:1987");
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), ctype);

  // A real name is only mapped, not installed.
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName("ja_JP.PCK", locale, charset, 64, 64), TQ_S_OK);
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), ctype);

  // No name: the environment's name, read without touching the locale.
  setenv("LC_ALL", "", 1);
  // An empty LC_ALL counts as not set, so LC_CTYPE is used, and it goes before LANG: the result is
  // ja_JP with Shift_JIS, not de_DE.
  setenv("LC_CTYPE", "ja_JP.PCK", 1);
  setenv("LANG", "de_DE", 1);
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName(nullptr, locale, charset, 64, 64), TQ_S_OK);
  EXPECT_STREQ(locale, "ja_JP");
  EXPECT_STREQ(charset, "Shift_JIS");
  // Once LC_ALL has a value it wins over LC_CTYPE, which is still ja_JP.PCK: "C.UTF-8" gives en_US
  // with UTF-8.
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName(nullptr, locale, charset, 64, 64), TQ_S_OK);
  EXPECT_STREQ(locale, "en_US");
  EXPECT_STREQ(charset, "UTF-8");
  // With all three variables gone the lookup ends at the default en_US. Removing them also keeps
  // these values away from tests that run later in the same process.
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  unsetenv("LANG");
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName(nullptr, locale, charset, 64, 64), TQ_S_OK);
  EXPECT_STREQ(locale, "en_US");
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), ctype);
  std::setlocale(LC_ALL, before.c_str());
}

TEST(PlatformLocaleName, CallerBuffers) {
  char locale[64], charset[64];
  // Neither buffer may be null, and a locale size of 0 is refused as an argument error, not
  // reported as a buffer that is too small.
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName("ja", nullptr, charset, 64, 64), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName("ja", locale, nullptr, 64, 64), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName("ja", locale, charset, 0, 64), TQ_E_INVALIDARG);
  // "de_DE_EURO" needs 11 bytes; the charset still arrives.
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName("de_DE@euro", locale, charset, 10, 64), TQ_E_BUFTOOSMALL);
  // The two results are judged separately: the one that doesn't fit is emptied and the other is
  // still written, although the call as a whole fails.
  EXPECT_STREQ(locale, "");
  EXPECT_STREQ(charset, "ISO_8859-1:1987");
  // The mirror case: 11 bytes just hold "de_DE_EURO", while "ISO_8859-1:1987" has 15 characters
  // and needs 16 bytes, so this time only the charset is emptied.
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName("de_DE@euro", locale, charset, 11, 15), TQ_E_BUFTOOSMALL);
  EXPECT_STREQ(locale, "de_DE_EURO");
  EXPECT_STREQ(charset, "");
  // A long name is handled whole.
  std::string longName = "de_" + std::string(300, 'X') + "." + std::string(300, 'Y') + "@euro";
  // The name has 3 + 300 + 1 + 300 + 5 = 609 characters. Its locale part can't fit in 64 bytes,
  // hence the error, but the unknown codeset still falls back to the default charset, which fits.
  EXPECT_EQ(TQGetPlatformLangInfoForLocaleName(longName.c_str(), locale, charset, 64, 64), TQ_E_BUFTOOSMALL);
  EXPECT_STREQ(charset, "ISO_8859-1:1987");
}

// ---------------------------------------------------------------------------
// Locales

TEST(Locale, PartsOfANameAndQueryInterface) {
  // Declared before the locale and its elements, so it outlives both.
  tqtest::NLSFake nls;
  // Kept as a plain pointer so that the test itself controls each reference; the object starts
  // with one.
  auto* l = new TQLocale(&nls, "de_DE_EURO");
  const char* s = nullptr;
  EXPECT_EQ(l->GetLanguage(&s), TQ_S_OK);
  EXPECT_STREQ(s, "de");
  EXPECT_EQ(l->GetCountry(&s), TQ_S_OK);
  EXPECT_STREQ(s, "DE");
  EXPECT_EQ(l->GetVariant(&s), TQ_S_OK);
  EXPECT_STREQ(s, "EURO");
  EXPECT_EQ(l->GetName(&s), TQ_S_OK);
  EXPECT_STREQ(s, "de_DE_EURO");
  EXPECT_NE(l->GetLocaleObj(), nullptr);
  EXPECT_EQ(l->GetLanguage(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(l->GetVariant(nullptr), TQ_E_INVALIDARG);

  void* p = nullptr;
  EXPECT_EQ(l->QueryInterface(IID_ITQLocale, &p), TQ_S_OK);
  EXPECT_EQ(p, static_cast<ITQLocale*>(l));
  EXPECT_EQ(l->QueryInterface(IID_IUnknown, &p), TQ_S_OK);
  EXPECT_EQ(l->QueryInterface(IID_ITQObject, &p), TQ_S_OK);
  // p still holds the answer of the query before, so the null check after this line proves that a
  // refused interface clears the out pointer.
  EXPECT_EQ(l->QueryInterface(IID_ITQLocaleElements, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(l->QueryInterface(IID_ITQLocale, nullptr), TQ_E_INVALIDARG);
  // The locale's references are given back by hand: the counts are checked.
  EXPECT_EQ(l->Release(), 3u);
  // One reference from new and three from the successful queries make four, so the releases count
  // down 3, 2, 1. The refused queries added none.
  EXPECT_EQ(l->Release(), 2u);
  EXPECT_EQ(l->Release(), 1u);

  TQComPtr<ITQLocaleElements> e;
  ASSERT_EQ(l->GetLocaleElements(e.put()), TQ_S_OK);
  ASSERT_NE(e.get(), nullptr);
  EXPECT_EQ(l->GetLocaleElements(nullptr), TQ_E_INVALIDARG);
  // The elements outlive the locale while a reference is held.
  EXPECT_EQ(l->Release(), 0u);
  // The release above returned 0 with e still held, so the elements add no reference to their
  // locale and must be able to answer without it.
  unsigned char buf[64];
  EXPECT_EQ(e->GetMonthName(3, buf, sizeof buf), TQ_S_OK);
  // The umlaut in the German name is above 0x7F, so Text shows it as '?'.
  EXPECT_EQ(Text(buf, sizeof buf), "M?rz");
}

TEST(Locale, BuiltFromParts) {
  struct Case {
    const char *language, *country, *variant, *name, *countryOut, *variantOut;
  } cases[] = {
      {"fr", "CA", nullptr, "fr_CA", "CA", nullptr},
      {"de", "DE", "EURO", "de_DE_EURO", "DE", "EURO"},
      {"fr", nullptr, "X", "fr", nullptr, nullptr},  // a variant needs a country
      {"ja", "", "X", "ja", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    TQComPtr<TQLocale> l(new TQLocale(nullptr, c.language, c.country, c.variant));
    const char* s = nullptr;
    l->GetName(&s);
    EXPECT_STREQ(s, c.name);
    // s still points to the name from the call before, so a locale without a country must
    // overwrite it with null. EXPECT_STREQ takes two null pointers as equal but tells null from an
    // empty string, so the row with the country "" also proves that an empty part is reported as
    // null.
    l->GetCountry(&s);
    EXPECT_STREQ(s, c.countryOut);
    l->GetVariant(&s);
    EXPECT_STREQ(s, c.variantOut);
  }
}

// Holds an en_US locale and its elements for the tests below. If the elements can't be had, the
// ASSERT in SetUp fails and the test body is not run.
class Elements : public ::testing::Test {
 protected:
  void SetUp() override {
    locale_.reset(new TQLocale(nullptr, "en_US"));
    ASSERT_EQ(locale_->GetLocaleElements(e_.put()), TQ_S_OK);
  }
  void TearDown() override {
    // The elements are given back before the locale they came from.
    e_.reset();
    locale_.reset();
  }
  TQComPtr<TQLocale> locale_;
  TQComPtr<ITQLocaleElements> e_;
};

// Months and weekdays count from 1, with Sunday as weekday 1. Both ends of each range are tried,
// then the values just outside: 0 and 13 for months, 0 and 8 for weekdays.
TEST_F(Elements, NamesAndRanges) {
  unsigned char buf[64];
  EXPECT_EQ(e_->GetMonthName(1, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "January");
  EXPECT_EQ(e_->GetMonthName(12, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "December");
  EXPECT_EQ(e_->GetMonthNameAbb(2, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "Feb");
  EXPECT_EQ(e_->GetWeekDayName(1, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "Sunday");
  EXPECT_EQ(e_->GetWeekDayName(7, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "Saturday");
  EXPECT_EQ(e_->GetWeekDayNameAbb(2, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "Mon");
  EXPECT_EQ(e_->GetAMString(buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "AM");
  EXPECT_EQ(e_->GetPMString(buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "PM");
  EXPECT_EQ(e_->GetDecimalPointChar(), '.');
  EXPECT_EQ(e_->GetThousandsSeparatorChar(), ',');

  EXPECT_EQ(e_->GetMonthName(13, buf, sizeof buf), TQ_E_INVALIDARG);
  EXPECT_EQ(e_->GetMonthName(0, buf, sizeof buf), TQ_E_INVALIDARG);
  EXPECT_EQ(e_->GetMonthNameAbb(13, buf, sizeof buf), TQ_E_INVALIDARG);
  EXPECT_EQ(e_->GetWeekDayName(0, buf, sizeof buf), TQ_E_INVALIDARG);
  EXPECT_EQ(e_->GetWeekDayNameAbb(8, buf, sizeof buf), TQ_E_INVALIDARG);
  EXPECT_EQ(e_->GetMonthName(1, nullptr, 64), TQ_E_INVALIDARG);
  // One byte can't hold even the two-byte terminator, so it is an argument error. Two bytes are
  // accepted and give an empty text, as the next test shows.
  EXPECT_EQ(e_->GetMonthName(1, buf, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(e_->GetAMString(nullptr, 64), TQ_E_INVALIDARG);
  EXPECT_EQ(e_->GetPMString(buf, 1), TQ_E_INVALIDARG);
}

TEST_F(Elements, CutBuffersStayTerminatedAndInBounds) {
  // Sizes in bytes: room for size / 2 units, the last one the terminator.
  struct Case {
    TQULONG size;
    // Size 7 has room for 3 units, two letters and the terminator, hence "Ja". Size 16 just holds
    // "January" with its terminator, and 15 loses the last letter. A cut text still returns
    // TQ_S_OK, so the status doesn't tell a caller that something is missing.
    const char* text;
  } cases[] = {{2, ""}, {3, ""}, {4, "J"}, {7, "Ja"}, {8, "Jan"}, {16, "January"}, {15, "Januar"}};
  for (const Case& c : cases) {
    // The text goes to offset 1, which leaves one guard byte before it and seven after it, all
    // filled with 0xAA.
    std::vector<unsigned char> buf(c.size + 8, 0xAA);
    EXPECT_EQ(e_->GetMonthName(1, buf.data() + 1, c.size), TQ_S_OK);  // unaligned on purpose
    EXPECT_EQ(Text(buf.data() + 1, c.size), c.text) << c.size;
    EXPECT_TRUE(Terminated(buf.data() + 1, c.size)) << c.size;
    // Starts right after the last whole unit. For size 7 that is index 1 + 3 * 2 = 7, the odd last
    // byte of the caller's own buffer, which must stay untouched like the guard bytes behind it.
    for (size_t i = 1 + (c.size / 2) * 2; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAA) << c.size;
    EXPECT_EQ(buf[0], 0xAA);
  }
  std::vector<unsigned char> buf(16, 0xAA);
  EXPECT_EQ(e_->GetPMString(buf.data(), 4), TQ_S_OK);
  EXPECT_EQ(Text(buf.data(), 4), "P");
  // Six bytes are three units, so "MMM D, Y" is cut to "MM" and its terminator, and byte 6 must
  // keep its fill.
  EXPECT_EQ(e_->GetDateFormat(nullptr, buf.data(), 6), TQ_S_OK);
  EXPECT_EQ(Text(buf.data(), 6), "MM");
  EXPECT_EQ(buf[6], 0xAA);
  EXPECT_EQ(e_->GetTimeFormat(nullptr, buf.data(), 1), TQ_E_INVALIDARG);
  EXPECT_EQ(e_->GetDateTimeFormat(nullptr, nullptr, 16), TQ_E_INVALIDARG);
}

// Only the year and day letters are raised. Hours, minutes and seconds keep their case, so "mm"
// for minutes stays distinct from "MM" for months.
TEST(LocaleElements, PatternsHaveUpperCaseYearAndDay) {
  struct Case {
    const char* locale;
    const char *date, *time, *dateTime;
  } cases[] = {
      // ICU puts a narrow no-break space (shown as ?) before the AM/PM marker.
      {"en_US", "MMM D, Y", "h:mm:ss?a", "MMM D, Y, h:mm:ss?a"},
      {"de_DE", "DD.MM.Y", "HH:mm:ss", "DD.MM.Y, HH:mm:ss"},
      {"ja_JP", "Y/MM/DD", "H:mm:ss", "Y/MM/DD H:mm:ss"},
  };
  for (const Case& c : cases) {
    TQComPtr<TQLocale> l(new TQLocale(nullptr, c.locale));
    TQComPtr<ITQLocaleElements> e;
    ASSERT_EQ(l->GetLocaleElements(e.put()), TQ_S_OK);
    unsigned char buf[300];
    EXPECT_EQ(e->GetDateFormat(nullptr, buf, sizeof buf), TQ_S_OK);
    EXPECT_EQ(Text(buf, sizeof buf), c.date) << c.locale;
    EXPECT_EQ(e->GetTimeFormat(nullptr, buf, sizeof buf), TQ_S_OK);
    EXPECT_EQ(Text(buf, sizeof buf), c.time) << c.locale;
    EXPECT_EQ(e->GetDateTimeFormat(nullptr, buf, sizeof buf), TQ_S_OK);
    EXPECT_EQ(Text(buf, sizeof buf), c.dateTime) << c.locale;
  }
}

TEST(LocaleElements, WithoutALocaleOnlyDefaults) {
  auto* e = new TQLocaleElements(nullptr);
  unsigned char buf[64];
  // The fill makes the two zero bytes checked below meaningful: a call that fails still writes an
  // empty text into the buffer.
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(e->GetMonthName(1, buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(e->GetAMString(buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(e->GetDecimalPointChar(), 0x2E);
  EXPECT_EQ(e->GetThousandsSeparatorChar(), 0x2C);
  // Unlike the names, the patterns have fixed defaults and succeed without a locale. These
  // defaults are in capitals throughout, so "MM" stands for months in the date and for minutes in
  // the time.
  EXPECT_EQ(e->GetDateFormat(nullptr, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "MM/DD/YY");
  EXPECT_EQ(e->GetTimeFormat(nullptr, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "HH:MM:SS");
  EXPECT_EQ(e->GetDateTimeFormat(nullptr, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "MM/DD/YY HH:MM:SS");
  void* p = nullptr;
  EXPECT_EQ(e->QueryInterface(IID_ITQLocaleElements, &p), TQ_S_OK);
  EXPECT_EQ(e->QueryInterface(IID_ITQLocale, &p), TQ_E_NOINTERFACE);
  // Given back by hand: the counts are checked.
  EXPECT_EQ(e->Release(), 1u);
  // One reference from new and one from the successful query, so the counts are 1 and then 0.
  EXPECT_EQ(e->Release(), 0u);
}

TEST(LocaleElements, SeparatorsOfTheLocale) {
  TQComPtr<TQLocale> l(new TQLocale(nullptr, "de_DE"));
  TQComPtr<ITQLocaleElements> e;
  ASSERT_EQ(l->GetLocaleElements(e.put()), TQ_S_OK);
  // German uses the two separators the other way round from the en_US defaults, so this can't pass
  // on fallback values.
  EXPECT_EQ(e->GetDecimalPointChar(), ',');
  EXPECT_EQ(e->GetThousandsSeparatorChar(), '.');
  unsigned char buf[64];
  // Weekday 1 is Sunday here too, although the German week starts on Monday.
  EXPECT_EQ(e->GetWeekDayName(1, buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(Text(buf, sizeof buf), "Sonntag");
}

TEST(LocaleElements, LibraryLockCountsLiveObjects) {
  // Compared as a difference, since other objects may be alive when the test starts.
  TQULONG before = TQNLSLibLockCount();
  TQComPtr<TQLocale> l(new TQLocale(nullptr, "en_US"));
  EXPECT_EQ(TQNLSLibLockCount(), before + 2);  // the locale and its elements
  // The count rose by two before anybody asked for the elements, so they are made together with
  // the locale; dropping the one reference must free both.
  l.reset();
  EXPECT_EQ(TQNLSLibLockCount(), before);
}
