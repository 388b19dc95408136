// Strings across the bridge: through the thread's NLS environment with the
// real converters (ISO-8859-1, UTF-8, Shift_JIS), the fallbacks to the
// machine's default encoding and to one byte per character, string arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "java/types/tqjvframe.h"
#include "javakit.h"
#include "javanls.h"

namespace {

using tqtest::Chars;
using tqtest::JavaString;

struct CStr {
  explicit CStr(char* p) : p(p) {}
  ~CStr() { delete[] p; }
  char* p;
  std::string str() const { return p != nullptr ? std::string(p) : std::string("<null>"); }
};

class JavaStringTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nls_.Ok()); }
  tqtest::JavaVM vm_;
  tqtest::JavaNLS nls_;
};

struct Case {
  const char* what;
  const char* charset;  // null: outside international mode
  std::u16string java;
  std::string bytes;
};

// Java -> C string -> Java, each direction against the expected bytes.
TEST_F(JavaStringTest, ThroughTheOperatingCharset) {
  const Case cases[] = {
      {"plain ASCII", nullptr, u"store/key", "store/key"},
      {"plain Latin-1", nullptr, u"caf\u00E9 \u00FF", "caf\xE9 \xFF"},
      {"ISO-8859-1", "ISO-8859-1", u"caf\u00E9 \u00FF\u0001", "caf\xE9 \xFF\x01"},
      {"UTF-8", "UTF-8", u"caf\u00E9 \u65E5\u672C \u20AC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC"},
      {"UTF-8 ASCII", "UTF-8", u"abc", "abc"},
      {"Shift_JIS", "Shift_JIS", u"\u65E5\u672C\u8A9E a\uFF71", "\x93\xFA\x96\x7B\x8C\xEA a\xB1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQNLSSetInternational(c.charset != nullptr ? 1 : 0);
    tqtest::CountingEnvironment* env = nullptr;
    if (c.charset != nullptr) {
      env = nls_.Use(c.charset);
      ASSERT_NE(env, nullptr);
    }
    CStr out(TQJavaStringToCString(JavaString(c.java)));
    EXPECT_EQ(out.str(), c.bytes);
    tqjv::CString held(JavaString(c.java));  // a native's argument holder
    ASSERT_NE(held.get(), nullptr);
    EXPECT_EQ(std::string(held.get()), c.bytes);
    // A typed string value, both ways, the same.
    tagTQVAL v;
    std::memset(&v, 0, sizeof v);
    v.vt = TQVT_LPSTR | TQVT_BORROWED;
    v.pstrVal = const_cast<char*>(c.bytes.c_str());
    Hcom_zivezevivi_types_TQVAL* jv = TQMakeJavaTQVAL(&v);
    ASSERT_NE(jv, nullptr);
    EXPECT_EQ(Chars(reinterpret_cast<Hjava_lang_String*>(tqtest::Tag(jv).l)), c.java);
    tqjv::TQVALArg arg(jv);
    ASSERT_NE(arg.get(), nullptr);
    EXPECT_EQ(std::string(arg.get()->pstrVal), c.bytes);
    Hjava_lang_String* back = TQMakeJavaString(c.bytes.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Chars(back), c.java);
    if (env != nullptr) {
      // Every reference the conversions took was given back.
      EXPECT_EQ(env->addRefs.load(), env->releases.load());
      // ISO-8859-1 goes byte for byte without a converter.
      EXPECT_EQ(env->converters.load() == 0, std::string(c.charset) == "ISO-8859-1");
    }
  }
  // The machine's default encoding was never asked.
  EXPECT_EQ(vm_.strings().getBytesCalls.load(), 0);
  EXPECT_EQ(vm_.strings().bytesConstructorCalls.load(), 0);
}

TEST_F(JavaStringTest, NullAndEmpty) {
  for (const char* charset : {"UTF-8", "ISO-8859-1", "Shift_JIS"}) {
    SCOPED_TRACE(charset);
    tqtest::CountingEnvironment* env = nls_.Use(charset);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(TQJavaStringToCString(nullptr), nullptr);
    EXPECT_EQ(TQMakeJavaString(static_cast<const char*>(nullptr)), nullptr);
    // An object without instance data counts as null.
    EXPECT_EQ(TQJavaStringToCString(static_cast<Hjava_lang_String*>(nmi::NewArrayWithoutBody(T_BYTE, 0))),
              nullptr);

    CStr empty(TQJavaStringToCString(JavaString(u"")));
    ASSERT_NE(empty.p, nullptr);
    EXPECT_EQ(empty.p[0], '\0');
    Hjava_lang_String* e = TQMakeJavaString("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Chars(e), u"");
    EXPECT_EQ(env->addRefs.load(), env->releases.load());
    EXPECT_GT(env->addRefs.load(), 0);
  }
}

// A character without a byte of its own never becomes a separator or ends
// the string early: U+015C and U+012F would otherwise be '\' and '/'.
TEST_F(JavaStringTest, CharacterWithoutAByteBecomesAQuestionMark) {
  for (bool international : {false, true}) {
    SCOPED_TRACE(international ? "ISO-8859-1" : "outside international mode");
    TQNLSSetInternational(international ? 1 : 0);
    if (international) {
      ASSERT_NE(nls_.Use("ISO-8859-1"), nullptr);
    }
    CStr out(TQJavaStringToCString(JavaString(std::u16string(u"a\u015Cb\u012Fc") + u'\0' + u"d")));
    EXPECT_EQ(out.str(), "a?b?c?d");
  }
}

// The same rule over long strings, at every position of a block of
// characters, and through the holder a native keeps its arguments in (in
// its own buffer when short, on the heap when long).
TEST_F(JavaStringTest, QuestionMarksAtEveryPositionOfALongString) {
  const char16_t kOdd[] = {u'\0', u'\u0100', u'\u8000', u'\uFFFF', u'\u015C'};
  TQNLSSetInternational(0);
  for (std::size_t length : {15u, 16u, 17u, 40u, 255u, 256u, 300u}) {
    for (char16_t odd : kOdd) {
      std::u16string java;
      std::string want;
      for (std::size_t i = 0; i < length; ++i) {
        // Every seventh character has no byte; the others run through 1..255.
        char16_t c = i % 7 == 3 ? odd : static_cast<char16_t>(1 + (i * 37) % 255);
        java += c;
        want += (c >= 1 && c <= 0xFF) ? static_cast<char>(c) : '?';
      }
      SCOPED_TRACE(testing::Message() << "length " << length << ", U+" << std::hex << int(odd));
      Hjava_lang_String* s = JavaString(java);
      CStr out(TQJavaStringToCString(s));
      EXPECT_EQ(out.str(), want);
      tqjv::CString held(s);
      ASSERT_NE(held.get(), nullptr);
      EXPECT_EQ(std::string(held.get()), want);
    }
  }
  tqjv::CString none(nullptr);
  EXPECT_EQ(none.get(), nullptr);
}

// Short strings (the length of keys and names) go by overlapping loads: a
// character without a byte at any one position of every length up to 24
// gives '?' there and nowhere else, and the copy into a caller's buffer
// writes its bytes and the NUL and not one byte beyond.
TEST_F(JavaStringTest, QuestionMarkAtEachPositionOfAShortString) {
  const char16_t kOdd[] = {u'\0', u'\u0100', u'\uFFFF'};
  TQNLSSetInternational(0);
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char16_t odd : kOdd) {
        std::u16string java;
        std::string want;
        for (std::size_t i = 0; i < length; ++i) {
          char16_t c = i == at ? odd : static_cast<char16_t>(0xA0 + i);  // bytes above 0x7F too
          java += c;
          want += i == at ? '?' : static_cast<char>(c);
        }
        SCOPED_TRACE(testing::Message() << "length " << length << ", at " << at << ", U+" << std::hex << int(odd));
        char buf[64];
        std::memset(buf, 'X', sizeof buf);
        char* out = TQJavaStringToCStringIn(JavaString(java), buf, sizeof buf);
        ASSERT_EQ(out, buf);
        EXPECT_EQ(std::string(buf, length), want);
        EXPECT_EQ(buf[length], '\0');
        EXPECT_EQ(std::string(buf + length + 1, sizeof buf - length - 1),
                  std::string(sizeof buf - length - 1, 'X'));
        // Too small a buffer: a new string of the same bytes.
        CStr heap(TQJavaStringToCStringIn(JavaString(java), buf, length));
        ASSERT_NE(heap.p, buf);
        EXPECT_EQ(heap.str(), want);
      }
    }
  }
}

// U+0000 ends no string early on any path: through a charset's converter,
// through String.getBytes() when the converter fails or there is no
// environment, and on the plain path.  "evil.jsp\0.txt" never names "evil.jsp".
TEST_F(JavaStringTest, NulCharacterBecomesAQuestionMarkOnEveryPath) {
  vm_.SetDefaultEncoding("UTF-8");
  const std::u16string text = std::u16string(u"evil.jsp") + u'\0' + u".txt\u00E9";
  struct Path {
    const char* what;
    const char* charset;  // null: no environment
    bool refuse;          // the converter fails
    std::string want;
  };
  const Path paths[] = {
      {"UTF-8 converter", "UTF-8", false, "evil.jsp?.txt\xC3\xA9"},
      {"Shift_JIS converter", "Shift_JIS", false, "evil.jsp?.txt?"},
      {"getBytes after a failed converter", "Shift_JIS", true, "evil.jsp?.txt\xC3\xA9"},
      {"getBytes without an environment", nullptr, false, "evil.jsp?.txt\xC3\xA9"},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.what);
    TQNLSSetInternational(1);
    if (p.charset == nullptr) {
      TQSetThreadNLSEnvironment(nullptr);
    } else {
      tqtest::CountingEnvironment* env = nls_.Use(p.charset);
      ASSERT_NE(env, nullptr);
      env->refuseConverters = p.refuse;
    }
    CStr out(TQJavaStringToCString(JavaString(text)));
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(std::strlen(out.p), p.want.size());
    EXPECT_EQ(out.str(), p.want);
  }
}

// A conversion that fails falls back to String.getBytes(), then to one byte
// per character; String(byte[]) likewise, then one character per byte.
TEST_F(JavaStringTest, FallbacksWhenTheEnvironmentCannotConvert) {
  vm_.SetDefaultEncoding("UTF-8");
  struct Setting {
    const char* what;
    bool noEnvironment;
  };
  for (Setting s : {Setting{"no converter", false}, Setting{"no environment", true}}) {
    SCOPED_TRACE(s.what);
    if (s.noEnvironment) {
      TQSetThreadNLSEnvironment(nullptr);
    } else {
      tqtest::CountingEnvironment* env = nls_.Use("Shift_JIS");
      ASSERT_NE(env, nullptr);
      env->refuseConverters = true;
    }
    auto& hooks = vm_.strings();
    hooks.getBytesRaises = false;
    hooks.getBytesNull = false;
    hooks.bytesConstructorRaises = false;
    hooks.bytesConstructorNull = false;
    const std::u16string text = u"\u00E9\u65E5";

    CStr viaGetBytes(TQJavaStringToCString(JavaString(text)));
    EXPECT_EQ(viaGetBytes.str(), "\xC3\xA9\xE6\x97\xA5");
    EXPECT_EQ(Chars(TQMakeJavaString("\xC3\xA9\xE6\x97\xA5")), text);

    hooks.getBytesRaises = true;
    CStr raised(TQJavaStringToCString(JavaString(text)));
    EXPECT_EQ(raised.str(), "\xE9?");
    EXPECT_FALSE(exceptionOccurred(EE()));
    hooks.getBytesRaises = false;
    hooks.getBytesNull = true;
    CStr null(TQJavaStringToCString(JavaString(text)));
    EXPECT_EQ(null.str(), "\xE9?");

    hooks.bytesConstructorRaises = true;
    EXPECT_EQ(Chars(TQMakeJavaString("\xC3\xA9")), u"\u00C3\u00A9");
    EXPECT_FALSE(exceptionOccurred(EE()));
    hooks.bytesConstructorRaises = false;
    nmi::FailAllocations(1);  // the byte array
    EXPECT_EQ(Chars(TQMakeJavaString("\xC3\xA9")), u"\u00C3\u00A9");
  }
}

TEST_F(JavaStringTest, UnitsMakeAStringWithoutTheEnvironment) {
  tqtest::CountingEnvironment* env = nls_.Use("Shift_JIS");
  const unsigned short units[] = {0x65E5, 0x0000, 0xD83D, 0xDE00, 0x0041};
  Hjava_lang_String* s = TQMakeJavaString(units, 5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Chars(s), std::u16string(reinterpret_cast<const char16_t*>(units), 5));
  EXPECT_EQ(Chars(TQMakeJavaString(units, 0)), u"");
  EXPECT_EQ(TQMakeJavaString(static_cast<const unsigned short*>(nullptr), 3), nullptr);
  EXPECT_EQ(TQMakeJavaString(units, -1), nullptr);
  nmi::FailAllocations(1);
  EXPECT_EQ(TQMakeJavaString(units, 5), nullptr);
  EXPECT_EQ(env->addRefs.load(), 0);
  EXPECT_EQ(env->converters.load(), 0);
}

TEST_F(JavaStringTest, StringArrays) {
  ASSERT_NE(nls_.Use("UTF-8"), nullptr);
  const char* list[] = {"\xE6\x97\xA5", "b", nullptr};
  HArrayOfString* a = TQMakeJavaStringArray(list);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(obj_length(a), 3);
  EXPECT_EQ(Chars(unhand(a)->body[0]), u"\u65E5");
  EXPECT_EQ(Chars(unhand(a)->body[1]), u"b");
  EXPECT_EQ(unhand(a)->body[2], nullptr);
  EXPECT_EQ(TQMakeJavaStringArray(static_cast<const char**>(nullptr)), nullptr);
  const char* none[] = {nullptr};
  HArrayOfString* one = TQMakeJavaStringArray(none);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(obj_length(one), 1);

  // Back: one string per element, the null element null.
  char** back = TQJavaStringArrayToCStringArray(a);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back[0], "\xE6\x97\xA5");
  EXPECT_STREQ(back[1], "b");
  EXPECT_EQ(back[2], nullptr);
  for (int i = 0; i < 3; ++i) delete[] back[i];
  delete[] back;
  EXPECT_EQ(TQJavaStringArrayToCStringArray(nullptr), nullptr);
  EXPECT_EQ(
      TQJavaStringArrayToCStringArray(reinterpret_cast<HArrayOfString*>(nmi::NewArrayWithoutBody(T_CLASS, 2))),
      nullptr);
  nmi::FailAllocations(1);
  EXPECT_EQ(TQMakeJavaStringArray(list), nullptr);
}

}  // namespace
