// regcmd -save: store keys written as REGEDIT4 text.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "regtest.h"

using regtest::Msg;
using regtest::Preamble;

namespace {

const std::string kCCS0 = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0";

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(TQREG_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RegcmdSave : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.Ok());
    regtest::Store s(root_);
    s.PutString(kCCS0, "Name", "ccs0");
    s.PutDword(kCCS0 + "\\CONN", "Port", 10200);
    s.PutString(kCCS0 + "\\CONN", "Text", "a\"b\\c");
    s.PutString(kCCS0 + "\\CONN", "Pct", "100%s %d");
    s.MakeKey(kCCS0 + "\\CONN\\Empty");
    s.PutString(kCCS0 + "\\CONN\\Sub", "", "unnamed");
    s.PutDword(kCCS0 + "\\CONN\\Sub", "Zero", 0);
    s.PutDword(kCCS0 + "\\CONN\\Sub", "Max", 0xFFFFFFFFu);
    s.PutString("TEST\\A", "Tab", "x\ty");
    s.PutString("TEST\\A", "Quote\"Name", "\\\\server\\share");
    s.PutDword("TEST\\A\\B", "n", 10);
    s.PutString("$FOO\\x", "v", "macro-like");
  }
  tqtest::ToolRoot root_;
};

TEST_F(RegcmdSave, MacrosAndTheirRest) {
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "out.reg", "$ccs0\\CONN", "$CCS0\\"});
  EXPECT_EQ(r.out, Preamble() + "saving: " + kCCS0 + "\\CONN\nsaving: " + kCCS0 + "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(root_.ReadFile("out.reg"), Golden("save_macros.reg"));
}

TEST_F(RegcmdSave, CleanedNamesUnknownMacrosAndRepeats) {
  tqtest::ToolResult r =
      regtest::Run(root_, {"-save", "out.reg", "\\TEST\\\\A\\", "$FOO\\x", "NoSuchKey", "TEST\\A"});
  // A missing key is named and fails the save; the keys that exist are saved.
  EXPECT_EQ(r.out, Preamble() + "saving: TEST\\A\nsaving: $FOO\\x\nsaving: NoSuchKey\n" +
                       Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\NoSuchKey"}) + "saving: TEST\\A\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(root_.ReadFile("out.reg"), Golden("save_plain.reg"));
  r = regtest::Run(root_, {"-save", "out.reg", "NO\\SUCH\\KEY"});
  EXPECT_EQ(r.out, Preamble() + "saving: NO\\SUCH\\KEY\n" + Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\NO\\SUCH\\KEY"}));
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(RegcmdSave, LongStringsAreWrittenWhole) {
  std::string big(2000, 'q');
  big[1000] = '"';
  {
    regtest::Store s(root_);
    s.PutString("BIG", std::string(200, 'n'), big);
    s.PutString("BIG", "after", "1");
  }
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "out.reg", "BIG"});
  EXPECT_EQ(r.exit_code, 0);
  std::string escaped = big;
  escaped.replace(1000, 1, "\\\"");
  EXPECT_EQ(root_.ReadFile("out.reg"), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\BIG]\n\"" + std::string(200, 'n') + "\"=\"" +
                                           escaped + "\"\n\"after\"=\"1\"\n\n");
}

TEST_F(RegcmdSave, CarriageReturnStringIsNotWritten) {
  {
    regtest::Store s(root_);
    s.PutString("CR", "a", "1");
    s.PutString("CR", "line", "x\r");
    s.PutString("CR", "b", "2");
  }
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "out.reg", "CR"});
  EXPECT_EQ(r.out, Preamble() + "saving: CR\n" + Msg(0x80210040, {"HKEY_LOCAL_MACHINE\\CR", "line"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(root_.ReadFile("out.reg"), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\CR]\n\"a\"=\"1\"\n\"b\"=\"2\"\n\n");
}

TEST_F(RegcmdSave, OverlongNameIsRefusedAndTheOthersSaved) {
  std::string longName(512, 'k');
  std::string longMacro = "$CCS0\\" + std::string(470, 'k');  // 476 characters, over 511 expanded
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "out.reg", longName, "TEST\\A\\B", longMacro});
  EXPECT_EQ(r.out, Preamble() + Msg(0x80210041, {std::string(40, 'k'), "511"}) + "saving: TEST\\A\\B\n" +
                       Msg(0x80210041, {longMacro.substr(0, 40), "511"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(root_.ReadFile("out.reg"), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\TEST\\A\\B]\n\"n\"=dword:0000000a\n\n");
  // 511 characters is still a name (of no key here).
  r = regtest::Run(root_, {"-save", "out.reg", std::string(511, 'k')});
  EXPECT_EQ(r.out, Preamble() + "saving: " + std::string(511, 'k') + "\n" +
                       Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\" + std::string(511, 'k')}));
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(RegcmdSave, FileErrors) {
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "no/such/dir/out.reg", "TEST"});
  EXPECT_EQ(r.out, Preamble() + "error: could not open file for writing: no/such/dir/out.reg\n");
  EXPECT_EQ(r.exit_code, 1);
  r = regtest::Run(root_, {"-save", "/dev/full", "TEST"});
  EXPECT_EQ(r.out, Preamble() + "saving: TEST\n" + Msg(0x80210042, {"/dev/full"}));
  EXPECT_EQ(r.exit_code, 1);
  // Only a file name: the usage line and no file.
  r = regtest::Run(root_, {"-save", "only.reg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(access((root_.Dir() + "/only.reg").c_str(), F_OK), -1);
}

}  // namespace
