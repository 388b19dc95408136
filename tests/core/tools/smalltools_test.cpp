// pwcrypt, pwcrypt2 and guidmake, run as a user would.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tqcipher.h"
#include "tqhelpers.h"
#include "tqstatus.h"
#include "toolrun.h"

namespace {

// Starts pwcrypt, pwcrypt2, guidmake and a few other tools as child processes and checks exit
// code, standard output and standard error. RunProgram carries each run and hands on an install
// root where a test gives one. Output that changes from run to run is checked by its form and by
// working it back: Verifies hashes the password again, and the Pwcrypt2 fixture deciphers with the
// key of the root the tool was given. The last tests hold rules common to several tools: the help
// text and the message for an unusable root.
tqtest::ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::string& root = "") {
  return tqtest::RunTool(tqtest::ProgramPath(program), args, "", root);
}

// Passes the finished hash as the setting, so its salt is used again and the right password gives
// the same text. The null test comes first because a string must not be compared with a null
// pointer.
bool Verifies(const std::string& password, const std::string& hash) {
  char out[512];
  const char* h = TQCrypt(password.c_str(), hash.c_str(), out, sizeof out);
  return h != nullptr && hash == h;
}

TEST(Pwcrypt, PrintsNewSaltedHashThatVerifies) {
  // Only the exact "--help" is special to the tool, so "--Help" with a capital, "-" and the empty
  // string must be hashed as passwords.
  for (const std::string& pw :
       std::vector<std::string>{"secret", "", "--Help", "-", "two words", std::string(300, 'p')}) {
    tqtest::ToolResult a = RunProgram("pwcrypt", {pw});
    tqtest::ToolResult b = RunProgram("pwcrypt", {pw});
    ASSERT_EQ(a.exit_code, 0) << pw;
    ASSERT_EQ(b.exit_code, 0) << pw;
    EXPECT_EQ(a.out.rfind("$6$", 0), 0u) << a.out;
    EXPECT_EQ(a.out.find('\n'), std::string::npos) << "no line end";
    EXPECT_NE(a.out, b.out) << "a random salt each run";
    EXPECT_TRUE(Verifies(pw, a.out)) << pw;
    EXPECT_TRUE(Verifies(pw, b.out)) << pw;
    EXPECT_FALSE(Verifies(pw + "x", a.out)) << pw;
    EXPECT_EQ(a.err, "");
  }
}

TEST(Pwcrypt, WrongArgumentCount) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a", "b"}}) {
    tqtest::ToolResult r = RunProgram("pwcrypt", args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
  }
}

// A root with a cipher key of its own; the test process deciphers with the
// same root's key.
class Pwcrypt2 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.Ok());
    std::string path = root_.Dir() + "/registry/cipher.key";
    // The temporary stream closes at the end of this statement, so the key is on disk before chmod
    // and before a tool started later reads it.
    std::ofstream(path) << "Qz7#k";
    chmod(path.c_str(), 0600);
    root_.Use();
  }
  std::string Decipher(const std::string& text) {
    // The buffer starts zero-filled and is never empty, so the text returned below is terminated
    // even if the call fails without writing.
    std::vector<char> out(text.size() + 16);
    EXPECT_EQ(orvanedecipherstring(text.c_str(), out.data(), TQULONG(out.size())), TQ_S_OK) << text;
    return out.data();
  }
  tqtest::TempInstallRoot root_{std::vector<tqtest::RegisteredClass>{}};
};

TEST_F(Pwcrypt2, EnciphersWholeTexts) {
  // The last two texts look like an option and like the tool's own output with its colon and 0x;
  // both must come back unchanged as plain text.
  for (const std::string& text : {std::string("a"), std::string(87, 'b'), std::string(88, 'c'),
                                  std::string(300, 'd'), std::string("-h"), std::string("pass word:0x1")}) {
    tqtest::ToolResult r = RunProgram("pwcrypt2", {text}, root_.Dir());
    ASSERT_EQ(r.exit_code, 0) << text;
    EXPECT_EQ(r.out.find('\n'), std::string::npos) << "no line end";
    // The whole output must match: "0x1f" and "0x1f:0x2" do, while "0x1F" or a colon at the end
    // does not.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("0x[0-9a-f]+(:0x[0-9a-f]+)*"))) << r.out;
    EXPECT_EQ(Decipher(r.out), text);
  }
}

TEST_F(Pwcrypt2, EmptyTextPrintsNothing) {
  tqtest::ToolResult r = RunProgram("pwcrypt2", {""}, root_.Dir());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(Pwcrypt2, WrongArgumentCount) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a", "b"}}) {
    tqtest::ToolResult r = RunProgram("pwcrypt2", args, root_.Dir());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Pwcrypt2, MissingKeyIsAnError) {
  ASSERT_EQ(unlink((root_.Dir() + "/registry/cipher.key").c_str()), 0);
  tqtest::ToolResult r = RunProgram("pwcrypt2", {"secret"}, root_.Dir());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

TEST(Guidmake, PrintsNewBracedGuidWhateverTheArguments) {
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}\n");
  std::set<std::string> seen;
  // The first two runs both have no arguments, so the same command line must give two different
  // GUIDs. The first element names its type because the loop deduces the list's type from it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {}, {"-h"}, {"a", "b", "c"}}) {
    tqtest::ToolResult r = RunProgram("guidmake", args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(r.out, form)) << r.out;
    seen.insert(r.out);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// "--def NAME" prints, after the braced text, the class's row of
// include/tqiids.def with the same value, digit for digit.
TEST(Guidmake, DefPrintsTheTablesRowOfTheSameGuid) {
  tqtest::ToolResult r = RunProgram("guidmake", {"--def", "TQModuleFoo_Basic"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  // Groups 1 to 11 are the row's numbers: one of eight digits, two of four, then eight bytes, with
  // the last two GUID blocks split into pairs. Group 12 is the second line.
  const std::regex form(
      "\\{([0-9A-F]{8})-([0-9A-F]{4})-([0-9A-F]{4})-([0-9A-F]{2})([0-9A-F]{2})-([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2})"
      "([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2})\\}\n(.*)\n");
  ASSERT_TRUE(std::regex_match(r.out, m, form)) << r.out;
  std::string row = "TQ_CLSID(TQModuleFoo_Basic";
  // For {12345678-9ABC-DEF0-1122-334455667788} this appends 0x12345678, 0x9ABC, 0xDEF0, 0x11, 0x22
  // and so on up to 0x88.
  for (std::size_t i = 1; i <= 11; ++i) row += ", 0x" + m[i].str();
  EXPECT_EQ(m[12].str(), row + ")");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--def"}, {"--def", "9x"}, {"--def", "a-b"}}) {
    tqtest::ToolResult bad = RunProgram("guidmake", args);
    EXPECT_EQ(bad.exit_code, 2) << args.size();
    EXPECT_EQ(bad.out, "") << "no GUID without its row";
    EXPECT_NE(bad.err.find("--def needs the class's name"), std::string::npos) << bad.err;
  }
}

// "--help" as the only argument prints the usage: it is never taken as a
// password, a text or a file name.
TEST(SmallTools, HelpPrintsTheUsage) {
  struct Case {
    const char* program;
    const char* usage;
  };
  // The usage is searched for, not compared whole, because tmplconvert prints its banner first and
  // follows "usage: " with its own path.
  for (const Case& c : {Case{"pwcrypt", "Usage: pwcrypt PASSWORD\n"}, Case{"pwcrypt2", "Usage: pwcrypt2 TEXT\n"},
                        Case{"guidmake", "Usage: guidmake\n"}, Case{"tmplconvert", "usage: "}}) {
    tqtest::ToolResult r = RunProgram(c.program, {"--help"});
    EXPECT_EQ(r.exit_code, 0) << c.program;
    EXPECT_NE(r.out.find(c.usage), std::string::npos) << c.program << ": " << r.out;
    EXPECT_EQ(r.out.find('{'), std::string::npos) << c.program << ": " << r.out;  // no GUID, no hash
    EXPECT_EQ(r.out.find("$6$"), std::string::npos) << c.program << ": " << r.out;
  }
  // tmplconvert made no "--help.tqml".
  EXPECT_NE(access("--help.tqml", F_OK), 0);
}

// A tool without a usable install root names the root it tried and how to
// choose one, in one line on standard error.
TEST(SmallTools, ToolsNameTheRootTheyTried) {
  // The process id keeps the name apart from those of other runs; the folder is never created.
  const std::string root = "/nonexistent/tq-" + std::to_string(getpid());
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {"regcmd",
       {"script.reg"},
       "regcmd: the install root " + root + " has no usable " + root + "/registry/reg.dat"},
      {"regeditor", {"-q", "SOFTWARE", "x"}, "regeditor: the install root " + root + " has no usable"},
      {"pwcrypt2",
       {"secret"},
       "no usable cipher key in the install root " + root + ": " + root + "/registry/cipher.key"},
  };
  for (const Case& c : cases) {
    tqtest::ToolResult r = RunProgram(c.program, c.args, root);
    EXPECT_NE(r.exit_code, 0) << c.program;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.program << ": " << r.err;
    EXPECT_NE(r.err.find("choose the root with TQ_ROOTDIR"), std::string::npos) << c.program << ": " << r.err;
  }
}

}  // namespace
