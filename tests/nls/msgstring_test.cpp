// Message strings: the export format byte for byte, and formatting through
// bundles written by the tests.
#include "nls/srcres/resbundle.h"

#include <gtest/gtest.h>

#include <string>

#include "restestutil.h"

namespace {

// Builds messages from a bundle name, a key and typed parameters, checks their one-line export
// text, and turns them back into texts through bundles on disk. The format tests need no files.
// The fixture tests write property files under root_, call NLS_ResInitialize on that directory,
// and only then ask for a text by locale or accept-language list. The messages hold just names and
// parameters, so a missing bundle, missing key or bad pattern shows up when the text is asked for,
// not when the message is made.
class MessageStringTest : public ResTree {};

// Numbers are written in hex: -2 becomes fffffffe and 42 becomes 2a. A double is its two 32-bit
// halves, high half first, so 1.5 is 3ff80000 0. Names and strings are escaped so that a space can
// separate the fields.
TEST(MessageStringFormat, ExportFormatByteForByte) {
  const UnicodeString cafe("caf\xc3\xa9 ok", "UTF-8");
  MessageString* m = nullptr;
  // Parameters come as pairs of type tag and value, and NLS_MSG_END ends the list.
  ASSERT_EQ(NLS_NewMessageString(&m, "tq nls", "a b#c:d\ne", NLS_MSG_LONG, -2, NLS_MSG_DOUBLE, 1.5, NLS_MSG_DATE,
                                 0.0, NLS_MSG_STRING, &cafe, NLS_MSG_LONG, 42, NLS_MSG_END),
            1);
  EXPECT_STREQ(NLS_MessageStringGetExportFormat(m),
               "tq%20nls a%20b%23c%3ad%0ae #count 5 #long fffffffe #double 3ff80000 0"
               " #date 0 0 #string caf\xc3\xa9%20ok #long 2a");
  NLS_DeleteMessageString(m);

  ASSERT_EQ(NLS_NewMessageString(&m, "b", "k", NLS_MSG_END), 1);
  EXPECT_STREQ(NLS_MessageStringGetExportFormat(m), "b k #count 0");
  NLS_DeleteMessageString(m);

  // 7 is no known type tag. It is refused with the same status as an empty bundle name or a null
  // key.
  EXPECT_EQ(NLS_NewMessageString(&m, "b", "k", 7, 1, NLS_MSG_END), -1009);
  EXPECT_EQ(NLS_NewMessageString(&m, "", "k", NLS_MSG_END), -1009);
  EXPECT_EQ(NLS_NewMessageString(&m, "b", nullptr, NLS_MSG_END), -1009);
  EXPECT_EQ(NLS_NewMessageStringFromExportFormat(&m, ""), -1009);
  EXPECT_EQ(NLS_DeleteMessageString(nullptr), -1009);
  EXPECT_EQ(NLS_MessageStringGetExportFormat(nullptr), nullptr);
}

TEST(MessageStringFormat, EscapingAndPacking) {
  // The punctuation, the space, CR and LF are escaped; the control byte 01 and the non-ASCII byte
  // ff pass through unchanged.
  const std::string all = "%?#:+&*\"<> \r\nplain\x01\xff";
  EXPECT_EQ(MessageString::util_escape(all.c_str()), "%25%3f%23%3a%2b%26%2a%22%3c%3e%20%0d%0aplain\x01\xff");
  EXPECT_EQ(MessageString::util_unescape(MessageString::util_escape(all.c_str()).c_str()), all);
  // Hex digits of either case decode. A percent sign without two hex digits after it stays as it
  // is, so cut-off text loses nothing.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"%41%4a%4A", "AJJ"}, {"x%4", "x%4"}, {"%", "%"}, {"%zz1", "%zz1"}, {"%2", "%2"}};
  for (const auto& c : cases) EXPECT_EQ(MessageString::util_unescape(c.in), c.out) << c.in;

  // An unknown item leaves its parameter empty; the count is capped.
  auto p = MessageString::util_unpack_formattable("#count 3 #long ffffffff #what 1 #double 40000000 0");
  ASSERT_EQ(p.size(), 3u);
  // ffffffff reads back as a signed 32-bit value, -1.
  EXPECT_EQ(p[0].getLong(), -1);
  // The unknown item still uses up its slot, as an empty string, so the double after it lands in
  // slot 2 and not in slot 1.
  EXPECT_EQ(p[1].getType(), Formattable::kString);
  EXPECT_EQ(p[1].getString().length(), 0);
  EXPECT_EQ(p[2].getDouble(), 2.0);
  // A count of 99 yields 11 parameters, so a count read from text cannot set the size freely.
  EXPECT_EQ(MessageString::util_unpack_formattable("#count 99").size(), 11u);
  // A 64-bit "long" is not taken for a 32-bit one.
  p = MessageString::util_unpack_formattable("#count 1 #long ffffffffffffffff");
  EXPECT_EQ(p[0].getType(), Formattable::kString);
}

TEST_F(MessageStringTest, FormatsForLocalesAndAcceptLanguage) {
  put("msgs.properties", "a#b=Hello {0}, you have {1,number,integer} items\n"
                         "plain=No parameters\n"
                         "day=Day {0,date,yyyy-MM-dd}\n"
                         "broken=Bad {0\n");
  // The French file has only this one key, and its pattern leaves out {1}; the unused parameter is
  // no error.
  put("msgs_fr.properties", "a#b=Bonjour {0}\n");
  NLS_ResInitialize(nullptr, root_.c_str());
  const UnicodeString name("J\xc3\xbcrgen \xe2\x82\xac", "UTF-8");
  MessageString* m = nullptr;
  ASSERT_EQ(NLS_NewMessageString(&m, "msgs", "a#b", NLS_MSG_STRING, &name, NLS_MSG_LONG, 3, NLS_MSG_END), 1);
  // Read back from the export format alone.
  MessageString* back = nullptr;
  ASSERT_EQ(NLS_NewMessageStringFromExportFormat(&back, NLS_MessageStringGetExportFormat(m)), 1);
  UnicodeString out;
  const Locale en("en_US"), fr("fr_FR");
  EXPECT_EQ(NLS_MessageStringGetStringFromLocale(back, &en, &out), 1);
  EXPECT_EQ(utf8(&out), "Hello J\xc3\xbcrgen \xe2\x82\xac, you have 3 items");
  EXPECT_EQ(NLS_MessageStringGetStringFromLocale(back, &fr, &out), 1);
  EXPECT_EQ(utf8(&out), "Bonjour J\xc3\xbcrgen \xe2\x82\xac");
  // No file exists for de, and the base text answers for it before the lower-ranked fr gets its
  // turn.
  EXPECT_EQ(NLS_MessageStringGetStringFromAcceptLanguage(back, "de, fr;q=0.1", &out), 1);
  EXPECT_EQ(utf8(&out), "Hello J\xc3\xbcrgen \xe2\x82\xac, you have 3 items");
  EXPECT_EQ(NLS_MessageStringGetStringFromAcceptLanguage(back, "fr", &out), 1);
  EXPECT_EQ(utf8(&out), "Bonjour J\xc3\xbcrgen \xe2\x82\xac");
  NLS_DeleteMessageString(back);
  NLS_DeleteMessageString(m);

  ASSERT_EQ(NLS_NewMessageString(&m, "msgs", "plain", NLS_MSG_END), 1);
  // A null locale is allowed and reads the base file.
  EXPECT_EQ(NLS_MessageStringGetStringFromLocale(m, nullptr, &out), 1);
  EXPECT_EQ(utf8(&out), "No parameters");
  NLS_DeleteMessageString(m);

  // 2020-06-15 12:00 UTC: the same day in every time zone the tests run in.
  ASSERT_EQ(NLS_NewMessageString(&m, "msgs", "day", NLS_MSG_DATE, 1592222400000.0, NLS_MSG_END), 1);
  EXPECT_EQ(NLS_MessageStringGetStringFromLocale(m, &en, &out), 1);
  EXPECT_EQ(utf8(&out), "Day 2020-06-15");
  NLS_DeleteMessageString(m);
}

TEST_F(MessageStringTest, FailuresGiveEmptyTextsAndStickyStatus) {
  put("msgs.properties", "ok=fine\nbroken=Bad {0\n");
  NLS_ResInitialize(nullptr, root_.c_str());
  const Locale en("en_US");
  // Starts non-empty so that the length check after the failed call proves the output was cleared.
  UnicodeString out("stale");
  MessageString missing("nosuch key #count 0");
  // Even on failure getString returns a string, empty and owned by the caller, so the status has
  // to tell an error from an empty text.
  UnicodeString* t = missing.getString(&en);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->length(), 0);
  EXPECT_EQ(missing.status(), -1100);
  delete t;

  MessageString* m = nullptr;
  // Making the message succeeds because the pattern, with its unclosed brace, is not read until
  // formatting, which answers -1019.
  ASSERT_EQ(NLS_NewMessageStringFromExportFormat(&m, "msgs broken #count 0"), 1);
  EXPECT_EQ(NLS_MessageStringGetStringFromLocale(m, &en, &out), -1019);
  EXPECT_EQ(out.length(), 0);
  NLS_DeleteMessageString(m);

  ASSERT_EQ(NLS_NewMessageStringFromExportFormat(&m, "msgs nokey #count 0"), 1);
  EXPECT_EQ(NLS_MessageStringGetStringFromLocale(m, &en, &out), -1202);
  NLS_DeleteMessageString(m);

  // A later success keeps the earlier failure's status.
  MessageString sticky("msgs ok #count 0");
  PropertyResourceBundle none("nosuch", &en);
  // The bundle was never found, so this call records -1100 in the message before the good lookup
  // below.
  delete sticky.getString(&none, &en);
  EXPECT_EQ(sticky.status(), -1100);
  t = sticky.getString(&en);
  EXPECT_EQ(utf8(t), "fine");
  EXPECT_EQ(sticky.status(), -1100);
  delete t;

  // One word gives a bundle name but no key. The constructor has no return value, so the error is
  // read from status().
  MessageString garbage("only-one-word");
  t = garbage.getString(&en);
  EXPECT_EQ(t->length(), 0);
  EXPECT_EQ(garbage.status(), -1009);
  delete t;
}

}  // namespace
