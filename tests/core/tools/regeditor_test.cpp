// regeditor, run as a user would in temporary install roots.
#include <unistd.h>

#include "core/regedt/regedt.h"
#include "regtest.h"

namespace {

// Message texts of the test roots: each shows which message was printed.
const std::string kTestTexts = "_MODULE_ID_=35\n_MODULE_NAME_=tqregedt\n_MODULE_SYM_NAME_=TQREGEDT\n"
                               "1=[usage]\\n\n2=S=%s\\n\n3=N=%d\\n\n4=[type]\\n\n";

// Runs against the same root share its registry, so what one run stores the next can read.
tqtest::ToolResult Regeditor(const tqtest::ToolRoot& root, const std::vector<std::string>& args) {
  return tqtest::RunTool(tqtest::ProgramPath("regeditor"), args, "", root.Dir(), root.Dir());
}

// Rebuilds the command line for failure messages. Arguments over 40 characters are cut, or the
// 3000 character value would flood the output.
std::string Shown(const std::vector<std::string>& args) {
  std::string s = "regeditor";
  for (auto& a : args) s += " " + (a.size() > 40 ? a.substr(0, 40) + "..." : a);
  return s;
}

// The constructor lets a case stop after the exit code; the empty key then means that the store is
// not looked at.
struct Case {
  Case(std::vector<std::string> a, std::string o, int e, std::string k = "", std::string n = "",
       std::string s = "")
      : args(std::move(a)),
        out(std::move(o)),
        exit_code(e),
        key(std::move(k)),
        name(std::move(n)),
        stored(std::move(s)) {}
  std::vector<std::string> args;
  // The complete standard output, compared exactly.
  std::string out;
  int exit_code;
  // The value afterwards ("s:", "d:" form; "" missing), when key is given.
  std::string key, name, stored;
};

TEST(Regeditor, Operations) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  root.WriteFile("odb/en_US/tqregedt.properties", kTestTexts);
  // Two lengths on either side of what a string value may have: 2000 characters are stored and
  // printed whole, 3000 are refused with exit code 1.
  const std::string long2000(2000, 'x');
  const std::string long3000(3000, 'y');
  {
    // The block ends this Store before the tool runs for the first time.
    regtest::Store store(root);
    ASSERT_NE(store.Root(), nullptr);
    // The percent signs belong to the value and must come out unchanged; they are never read as
    // conversions.
    store.PutString("T\\A", "s", "hello 100% %s");
    store.PutDword("T\\A", "n", 42);
    // 0xFFFFFFF6 is 2^32 - 10, which the "%d" of message 3 prints as -10.
    store.PutDword("T\\A", "neg", 0xFFFFFFF6u);
    store.PutString("T\\A", "long", long2000);
    store.PutString("T\\A", "gone", "soon");
    store.PutString("T\\A", "kept", "here");
  }
  // In order: later cases see what earlier ones stored.
  const Case cases[] = {
      {{"-q", "T\\A", "s"}, "S=hello 100% %s\n", 0},
      {{"-s", "-q", "T\\A", "s"}, "S=hello 100% %s\n", 0},
      {{"-query", "t\\a", "N"}, "N=42\n", 0},
      {{"-q", "T\\A", "neg"}, "N=-10\n", 0},
      {{"-q", "T\\A", "long"}, "S=" + long2000 + "\n", 0},
      // Bad command lines.
      {{"-q", "T\\A"}, "[usage]\n", 2},
      {{"-s", "-q", "T\\A"}, "[usage]\n", 2},
      {{"-q", "T\\A", "s", "extra"}, "[usage]\n", 2},
      {{"-i", "T\\A", "s", "v"}, "[usage]\n", 2},
      {{"-x", "T\\A", "s"}, "[usage]\n", 2},
      {{"q", "T\\A", "s"}, "[usage]\n", 2},
      {{"-", "T\\A", "s"}, "[usage]\n", 2},
      {{"-s", "-s", "T\\A", "s"}, "[usage]\n", 2},
      {{"-Q", "T\\A", "s"}, "[usage]\n", 2},
      // Writes.
      {{"-i", "T\\B", "n", "42", "4"}, "", 0, "T\\B", "n", "d:42"},
      {{"-u", "T\\B", "n", "-1", "4"}, "", 0, "T\\B", "n", "d:4294967295"},
      {{"-i", "T\\B", "big", "4294967295", "4"}, "", 0, "T\\B", "big", "d:4294967295"},
      {{"-insert", "T\\B", "s", "text with spaces", "1"}, "", 0, "T\\B", "s", "s:text with spaces"},
      {{"-s", "-u", "T\\B", "s", "", "1"}, "", 0, "T\\B", "s", "s:"},
      {{"-i", "T\\New\\Deeper\\Still", "v", "7", "4"}, "", 0, "T\\New\\Deeper\\Still", "v", "d:7"},
      {{"-i", "T\\B", "t", "42", "7"}, "[type]\n", 2, "T\\B", "t", ""},
      {{"-i", "T\\B", "t", "42", "abc"}, "[type]\n", 2, "T\\B", "t", ""},
      {{"-i", "T\\B", "t", "42", "4x"}, "[type]\n", 2, "T\\B", "t", ""},
      {{"-i", "T\\Other", "t", "42", "0"}, "[type]\n", 2},
      // A number value must be a whole 32-bit decimal number.
      {{"-i", "T\\B", "bad", "abc", "4"}, "", 2, "T\\B", "bad", ""},
      {{"-i", "T\\B", "bad", "12abc", "4"}, "", 2, "T\\B", "bad", ""},
      {{"-i", "T\\B", "bad", "", "4"}, "", 2, "T\\B", "bad", ""},
      {{"-i", "T\\B", "bad", "4294967296", "4"}, "", 2, "T\\B", "bad", ""},
      {{"-i", "T\\B", "bad", "-2147483649", "4"}, "", 2, "T\\B", "bad", ""},
      {{"-i", "T\\B", "bad", "0x10", "4"}, "", 2, "T\\B", "bad", ""},
      // Refused writes and missing keys or values fail.
      {{"-i", "T\\B", "huge", long3000, "1"}, "", 1, "T\\B", "huge", ""},
      {{"-i", "T\\B", "nl", "two\nlines", "1"}, "", 1, "T\\B", "nl", ""},
      {{"-q", "T\\A", "missing"}, "", 1},
      {{"-q", "T\\Missing", "s"}, "", 1},
      {{"-d", "T\\A", "missing"}, "", 1},
      {{"-d", "T\\Missing", "s"}, "", 1},
      {{"-d", "T\\A", "gone"}, "", 0, "T\\A", "gone", ""},
      {{"-d", "T\\A", "gone"}, "", 1},
      {{"-q", "T\\A", "kept"}, "S=here\n", 0, "T\\A", "kept", "s:here"},
  };
  // Exit code 0 is success, 2 a command line, type or number that is not accepted, and 1 a failed
  // store operation. The order matters: "gone" is deleted with 0 the first time and gives 1 the
  // second time. Keys and value names match in any letter case ("t\a" finds "T\A"), but options do
  // not: "-Q" gets the usage text.
  for (const Case& c : cases) {
    tqtest::ToolResult r = Regeditor(root, c.args);
    EXPECT_EQ(r.out, c.out) << Shown(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << Shown(c.args);
    // Failures say why on standard error; successes and the usage text say
    // nothing there.
    if (c.exit_code == 0 || c.out == "[usage]\n" || c.out == "[type]\n")
      EXPECT_EQ(r.err, "") << Shown(c.args);
    else
      EXPECT_NE(r.err.find("regeditor: "), std::string::npos) << Shown(c.args) << ": " << r.err;
    // The store is opened anew after the run and read without the tool. The type prefix keeps an
    // empty string ("s:") apart from a missing value (""). A number written as -1 reads back as
    // "d:4294967295".
    if (!c.key.empty()) {
      regtest::Store store(root);
      EXPECT_EQ(store.Get(c.key, c.name), c.stored) << Shown(c.args);
    }
  }
  regtest::Store store(root);
  // The type has to be checked before the key is opened for writing, or the refused insert would
  // leave an empty key behind.
  EXPECT_FALSE(store.HasKey("T\\Other"));  // a bad type creates no key
  EXPECT_EQ(store.Get("T\\A", "s"), "s:hello 100% %s");
}

// The texts come from an installation file: one whose conversions do not fit
// its argument is not used as a format, the value is printed alone.
TEST(Regeditor, MessageTextsUsedAsFormatsOnlyWhenTheyFit) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  // Message 1 takes no argument and messages 2 and 3 take one string and one number. Here 1 has
  // conversions, 2 has two of them and 3 has the wrong kind, so none of these fits. Message 4 does
  // fit, as "%%" needs no argument, and prints "100% wrong".
  root.WriteFile("odb/en_US/tqregedt.properties",
                 "_MODULE_ID_=35\n1=usage %s %n\\n\n2=%d %s\\n\n3=%s\\n\n4=100%% wrong\\n\n");
  {
    regtest::Store store(root);
    // The value looks like a format itself; it must be printed as plain characters even when it is
    // printed alone.
    store.PutString("K", "s", "%s%n%x");
    store.PutDword("K", "n", 7);
  }
  struct {
    std::vector<std::string> args;
    std::string out;
    int exit_code;
  } cases[] = {
      {{"-q", "K", "s"}, "%s%n%x\n", 0},
      {{"-q", "K", "n"}, "7\n", 0},
      {{"-h", "K", "n"}, "usage %s %n\n", 2},  // printed as it stands
      {{"-i", "K", "n", "1", "2"}, "100% wrong\n", 2},
  };
  // A value whose message does not fit is printed with just a newline and the exit code stays 0: a
  // bad text does not make the query fail.
  for (auto& c : cases) {
    tqtest::ToolResult r = Regeditor(root, c.args);
    EXPECT_EQ(r.out, c.out) << Shown(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << Shown(c.args);
  }
}

// Without the message database the values are printed alone and the tool
// still works.
TEST(Regeditor, WithoutMessageDatabase) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  // The removal has to succeed, otherwise the test would run with the database still there.
  ASSERT_EQ(unlink((root.Dir() + "/odb/en_US/tqregedt.properties").c_str()), 0);
  {
    regtest::Store store(root);
    store.PutString("K", "s", "v");
  }
  tqtest::ToolResult r = Regeditor(root, {"-q", "K", "s"});
  EXPECT_EQ(r.exit_code, 0);
  // Guards the line below: with fewer than two characters the subtraction would wrap around and
  // substr would throw.
  ASSERT_GE(r.out.size(), 2u);
  // Only the end of the output is compared, so anything printed ahead of the value does not matter
  // here.
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "v\n");
  r = Regeditor(root, {"-i", "K", "n", "5", "4"});
  EXPECT_EQ(r.exit_code, 0);
  r = Regeditor(root, {"-q", "K", "n"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "5\n");
  // A bad command line keeps its exit code even though there is no usage text to look up.
  EXPECT_EQ(Regeditor(root, {"-q"}).exit_code, 2);
}

// A query only reads: the registry file of a fresh root is left byte for
// byte as it was, whether the value is there or not.
TEST(Regeditor, AQueryWritesNothingIntoAFreshStore) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  // The whole file is kept, so that any change shows, including a key created merely by looking
  // for it.
  const std::string before = root.Root().ReadRegDat();
  // Both forms of the query are tried, as the "-s" option must not lead to a write either.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-q", "NoSuchKey", "v"},
                                               std::vector<std::string>{"-s", "-q", "NoSuchKey", "v"}}) {
    SCOPED_TRACE(Shown(args));
    EXPECT_EQ(Regeditor(root, args).exit_code, 1);
    EXPECT_EQ(root.Root().ReadRegDat(), before);
  }
  tqtest::ToolResult r = Regeditor(root, {"-i", "K", "s", "v", "1"});
  ASSERT_EQ(r.exit_code, 0);
  // Taken again after the insert, which is meant to change the file. The query below then finds
  // its value, which covers the other half of the rule.
  const std::string stored = root.Root().ReadRegDat();
  r = Regeditor(root, {"-q", "K", "s"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "v\n");
  EXPECT_EQ(root.Root().ReadRegDat(), stored);
}

TEST(Regeditor, StoreThatCannotStart) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  // A missing registry file is an error and not an empty store: the insert fails with 1, prints
  // nothing on standard output and must not create the file, which the last check confirms.
  ASSERT_EQ(unlink((root.Dir() + "/registry/reg.dat").c_str()), 0);
  tqtest::ToolResult r = Regeditor(root, {"-i", "K", "n", "5", "4"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(access((root.Dir() + "/registry/reg.dat").c_str(), F_OK), -1);
}

// The check of message texts used as formats.
TEST(RegeditorFormat, Fits) {
  // Each text is listed with the kinds of argument it fits. A string or a number needs exactly one
  // matching conversion, so plain text fits neither and a value cannot be dropped silently. Length
  // modifiers, "*", positions, "%n" and huge widths fit nothing, nor do "%#d" and "%0s", whose
  // flags the C standard leaves undefined for those conversions.
  struct {
    const char* fmt;
    bool none, string, number;
  } cases[] = {
      {"", true, false, false},
      {"plain text\n", true, false, false},
      {"100%% sure", true, false, false},
      {"%s\n", false, true, false},
      {"value: %-20s|\n", false, true, false},
      {"%.5s", false, true, false},
      {"%d\n", false, false, true},
      {"%u %%", false, false, true},
      {"%08x", false, false, true},
      {"%#o", false, false, true},
      {"%+5.3i", false, false, true},
      {"%#d", false, false, false},
      {"%0s", false, false, false},
      {"%s %s", false, false, false},
      {"%d %d", false, false, false},
      {"%ld", false, false, false},
      {"%lld", false, false, false},
      {"%zu", false, false, false},
      {"%n", false, false, false},
      {"%*d", false, false, false},
      {"%.*s", false, false, false},
      {"%99999d", false, false, false},
      {"%.99999s", false, false, false},
      {"%1$s", false, false, false},
      {"%c", false, false, false},
      {"%f", false, false, false},
      {"%p", false, false, false},
      {"trailing %", false, false, false},
      {"%", false, false, false},
  };
  // Every text is tried with all three kinds, so one that is accepted for the wrong kind fails as
  // well.
  for (auto& c : cases) {
    EXPECT_EQ(regedt_format_fits(c.fmt, RegedtArg::None), c.none) << c.fmt;
    EXPECT_EQ(regedt_format_fits(c.fmt, RegedtArg::String), c.string) << c.fmt;
    EXPECT_EQ(regedt_format_fits(c.fmt, RegedtArg::Number), c.number) << c.fmt;
  }
  // The inserted value is not scanned again: its "%s" stays as it is.
  EXPECT_EQ(regedt_format("<%s>\n", RegedtArg::String, "a%sb", 0), "<a%sb>\n");
  EXPECT_EQ(regedt_format("%x/%%\n", RegedtArg::Number, nullptr, 255), "ff/%\n");
  // The same number reads differently by path: a fitting "%d" shows it as signed, -1, while the
  // fallback on the next line prints it unsigned, 4294967295.
  EXPECT_EQ(regedt_format("%d\n", RegedtArg::Number, nullptr, 0xFFFFFFFFu), "-1\n");
  EXPECT_EQ(regedt_format("%s", RegedtArg::Number, nullptr, 0xFFFFFFFFu), "4294967295\n");
  // The fallback for a value drops the text altogether and adds its own newline, although this
  // format has none.
  EXPECT_EQ(regedt_format("%d", RegedtArg::String, "v", 0), "v\n");
  EXPECT_EQ(regedt_format("a %% b\n", RegedtArg::None, nullptr, 0), "a % b\n");
  // Without an argument there is no value to fall back on, so a text that does not fit is returned
  // unchanged.
  EXPECT_EQ(regedt_format("a %s b\n", RegedtArg::None, nullptr, 0), "a %s b\n");
}

}  // namespace
