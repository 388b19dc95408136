// regcmd's command line, start-up and exit codes.
#include <unistd.h>

#include "regtest.h"

using regtest::Msg;
using regtest::Preamble;

namespace {

const std::string kUsage = "<usage>";  // stands for the usage text in the table

struct Case {
  std::vector<std::string> args;
  std::string out;  // after the start-up lines; kUsage is replaced
  int exit_code;
};

std::string Expand(const std::string& out, bool withMsgDB) {
  std::string usage = withMsgDB ? Msg(0x80210002) : "";
  std::string s = out;
  for (size_t at; (at = s.find(kUsage)) != std::string::npos;) s.replace(at, kUsage.size(), usage);
  return s;
}

TEST(RegcmdArgs, CommandLines) {
  const Case cases[] = {
      // Script mode: no input ends an interactive session after the prompts.
      {{}, Msg(0x80210001) + Msg(0x80210004), 0},
      {{"-q"}, "", 0},
      // Options are case-sensitive: two fields of a command-line record.
      {{"-LOAD", "f.reg"}, Msg(0x80210001) + Msg(0x80210008), 255},
      {{"f.reg"}, Msg(0x80210003, {"f.reg"}), 255},
      {{"-ccs"}, "ERROR: command line syntax.\n" + kUsage, 255},
      {{"-load", "-eng"}, "ERROR: command line syntax.\n" + kUsage, 255},
      {{"-eng", "1"}, "ERROR: missing command\n", 255},
      {{"-ccs", "2"}, "ERROR: missing command\n", 255},
      {{"-?"}, kUsage, 0},
      {{"?"}, kUsage, 0},
      {{"/?"}, kUsage, 0},
      {{"-usage"}, kUsage, 0},
      {{"-h"}, kUsage, 0},
      {{"-q", "-h", "-load"}, kUsage, 0},
      {{"-load"}, "usage: regcmd -load [filename1] [filename2] ... [filenameN]\n", 1},
      {{"-save", "out.reg"}, "usage: regcmd -save [filename] [keyname1] [keyname2] ... [keynameN]\n", 1},
      {{"-ccs", "2", "-load", "a.reg"}, "", 0},
      // The later command wins; "-q" is an operand, not an option (no such keys).
      {{"-load", "-save", "out.reg", "k"},
       Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\k"}) + Msg(0x80210054, {"out.reg"}),
       1},
      {{"-save", "out.reg", "-q"}, Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\-q"}) + Msg(0x80210054, {"out.reg"}), 1},
  };
  // Without the message database the usage text is empty.
  const Case bare[] = {
      {{"-h"}, kUsage, 0},
      {{"-ccs"}, "ERROR: command line syntax.\n" + kUsage, 255},
      {{"-ccs", "2", "-load", "a.reg"}, "", 0},
      {{"-save", "out.reg", "-q"}, "", 1},
  };
  for (bool withMsgDB : {true, false}) {
    tqtest::ToolRoot root(withMsgDB);
    ASSERT_TRUE(root.Ok());
    root.WriteFile("a.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\T\\A]\n\"s\"=\"x\"\n");
    for (const Case& c : withMsgDB ? std::vector<Case>(std::begin(cases), std::end(cases))
                                   : std::vector<Case>(std::begin(bare), std::end(bare))) {
      std::string shown;
      for (auto& a : c.args) shown += " " + a;
      tqtest::ToolResult r = regtest::Run(root, c.args);
      EXPECT_EQ(r.out, Preamble(withMsgDB) + Expand(c.out, withMsgDB))
          << "regcmd" << shown << " msgdb " << withMsgDB;
      EXPECT_EQ(r.exit_code, c.exit_code) << "regcmd" << shown;
      EXPECT_EQ(r.err, "") << "regcmd" << shown;
    }
    regtest::Store store(root);
    EXPECT_EQ(store.Get("T\\A", "s"), "s:x");  // -ccs 2 -load a.reg loaded the file
    // A save naming no key of the store writes no file.
    EXPECT_EQ(access((root.Dir() + "/out.reg").c_str(), F_OK), -1);
  }
}

TEST(RegcmdArgs, MissingScriptFileIsAnError) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  // Standard input is not read in its place.
  tqtest::ToolResult r = regtest::Run(root, {"missing-script.txt"}, "UserGroup g\n\n\n\n");
  EXPECT_EQ(r.out, Preamble() + Msg(0x80210003, {"missing-script.txt"}));
  EXPECT_EQ(r.exit_code, 255);
}

TEST(RegcmdArgs, NoRegistryFileStopsBeforeAnyMode) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  ASSERT_EQ(unlink((root.Dir() + "/registry/reg.dat").c_str()), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{"-save", "out.reg", "k"}}) {
    tqtest::ToolResult r = regtest::Run(root, args);
    EXPECT_EQ(r.out, "warning: message database init failed!\n"
                     "error: GDS init failed!\n"
                     "error: Possible GDS permission or missing file problem.\n");
    EXPECT_EQ(r.exit_code, 255);
  }
  EXPECT_EQ(access((root.Dir() + "/out.reg").c_str(), F_OK), -1);
}

TEST(RegcmdArgs, StartsWithoutLibraryPath) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  std::string prog = tqtest::ProgramPath("regcmd");
  tqtest::ToolResult r = regtest::Filter(
      tqtest::RunTool("/usr/bin/env", {"-u", "LD_LIBRARY_PATH", prog, "-eng", "1"}, "", root.Dir()));
  EXPECT_EQ(r.out, Preamble() + "ERROR: missing command\n");
  EXPECT_EQ(r.exit_code, 255);
}

}  // namespace
