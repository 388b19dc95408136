// regcmd -save: store keys written as REGEDIT4 text.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "out.reg", "\\TEST\\\\A\\", "$FOO\\x", "TEST\\A"});
  EXPECT_EQ(r.out, Preamble() + "saving: TEST\\A\nsaving: $FOO\\x\nsaving: TEST\\A\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(root_.ReadFile("out.reg"), Golden("save_plain.reg"));
}

// Every key named is looked up before the file is touched: a missing one
// fails the save, names itself, and the file is left as it was (here: not
// made at all).
TEST_F(RegcmdSave, AMissingKeyWritesNothing) {
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "new.reg", "TEST\\A", "NoSuchKey", "NO\\SUCH\\KEY", "\\"});
  EXPECT_EQ(r.out, Preamble() + Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\NoSuchKey"}) +
                       Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\NO\\SUCH\\KEY"}) +
                       Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\"}) + Msg(0x80210054, {"new.reg"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(access((root_.Dir() + "/new.reg").c_str(), F_OK), -1);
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
  EXPECT_EQ(root_.ReadFile("out.reg"), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\BIG]\n\"" + std::string(200, 'n') +
                                           "\"=\"" + escaped + "\"\n\"after\"=\"1\"\n\n");
}

TEST_F(RegcmdSave, CarriageReturnStringFailsTheSave) {
  {
    regtest::Store s(root_);
    s.PutString("CR", "a", "1");
    s.PutString("CR", "line", "x\r");
    s.PutString("CR", "b", "2");
  }
  root_.WriteFile("out.reg", "previous");
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "out.reg", "CR"});
  EXPECT_EQ(r.out, Preamble() + "saving: CR\n" + Msg(0x80210040, {"HKEY_LOCAL_MACHINE\\CR", "line"}) +
                       Msg(0x80210054, {"out.reg"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(root_.ReadFile("out.reg"), "previous");
  // Written where it goes as it is (a pipe), the rest of the key is there.
  // (The tool's own lines and the file's go through two streams of the one
  // output: their order is not kept.)
  r = regtest::Run(root_, {"-save", "/dev/stdout", "CR"});
  EXPECT_NE(r.out.find("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\CR]\n\"a\"=\"1\"\n\"b\"=\"2\"\n\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(Msg(0x80210040, {"HKEY_LOCAL_MACHINE\\CR", "line"})), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(Msg(0x80210054, {"/dev/stdout"})), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(RegcmdSave, OverlongNameFailsTheSaveBeforeAnythingIsWritten) {
  std::string longName(512, 'k');
  std::string longMacro = "$CCS0\\" + std::string(470, 'k');  // 476 characters, over 511 expanded
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "out.reg", longName, "TEST\\A\\B", longMacro});
  EXPECT_EQ(r.out, Preamble() + Msg(0x80210041, {std::string(40, 'k'), "511"}) +
                       Msg(0x80210041, {longMacro.substr(0, 40), "511"}) + Msg(0x80210054, {"out.reg"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(access((root_.Dir() + "/out.reg").c_str(), F_OK), -1);
  // 511 characters is still a name (of no key here).
  r = regtest::Run(root_, {"-save", "out.reg", std::string(511, 'k')});
  EXPECT_EQ(r.out, Preamble() + Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\" + std::string(511, 'k')}) +
                       Msg(0x80210054, {"out.reg"}));
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(RegcmdSave, FileErrors) {
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "no/such/dir/out.reg", "TEST"});
  EXPECT_EQ(r.out, Preamble() + "error: could not open file for writing: no/such/dir/out.reg\n");
  EXPECT_EQ(r.exit_code, 1);
  // A device is written as it is.
  r = regtest::Run(root_, {"-save", "/dev/full", "TEST"});
  EXPECT_EQ(r.out, Preamble() + "saving: TEST\n" + Msg(0x80210055, {"/dev/full", std::strerror(ENOSPC)}));
  EXPECT_EQ(r.exit_code, 1);
  // Only a file name: the usage line and no file.
  r = regtest::Run(root_, {"-save", "only.reg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(access((root_.Dir() + "/only.reg").c_str(), F_OK), -1);
}

// The names in `dir` beginning with `prefix`.
std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

// A save replaces the file only whole: a mistyped key keeps the previous
// backup; a good save replaces it, keeping its mode and a symbolic link to
// it, and leaves no file beside it.
TEST_F(RegcmdSave, AFailedSaveKeepsThePreviousBackup) {
  tqtest::ToolResult r = regtest::Run(root_, {"-save", "out.reg", "TEST\\A"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string good = root_.ReadFile("out.reg");
  ASSERT_EQ(good, Golden("save_plain.reg").substr(0, good.size()));
  ASSERT_EQ(chmod((root_.Dir() + "/out.reg").c_str(), 0640), 0);
  ASSERT_EQ(symlink("out.reg", (root_.Dir() + "/link.reg").c_str()), 0);

  for (const char* target : {"out.reg", "link.reg"}) {
    SCOPED_TRACE(target);
    r = regtest::Run(root_, {"-save", target, "TEST\\A", "TEST\\Typo"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, Preamble() + Msg(0x80210051, {"HKEY_LOCAL_MACHINE\\TEST\\Typo"}) + Msg(0x80210054, {target}));
    EXPECT_EQ(root_.ReadFile("out.reg"), good);
  }
  r = regtest::Run(root_, {"-save", "link.reg", "TEST\\A\\B"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(root_.ReadFile("out.reg"), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\TEST\\A\\B]\n\"n\"=dword:0000000a\n\n");
  struct stat st {};
  ASSERT_EQ(lstat((root_.Dir() + "/link.reg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((root_.Dir() + "/out.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Named(root_.Dir(), "out.reg."), std::vector<std::string>{});
}

// The edges of where a save goes: a name of 250 characters (the file
// written beside it stays within the longest name); a dangling link (the
// file it names is made, the link stays); a file with another hard link
// (both names keep the one file); the registry file in use under any name
// (refused, the store stays whole and usable).
TEST_F(RegcmdSave, LongNamesLinksAndTheLiveStore) {
  const std::string expect = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\TEST\\A\\B]\n\"n\"=dword:0000000a\n\n";
  const std::string dir = root_.Dir();
  const std::string longName(250, 'n');
  tqtest::ToolResult r = regtest::Run(root_, {"-save", longName, "TEST\\A\\B"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(root_.ReadFile(longName), expect);
  r = regtest::Run(root_, {"-save", longName, "TEST\\A\\B"});  // over the file it made
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(root_.ReadFile(longName), expect);
  EXPECT_EQ(Named(dir, longName.substr(0, 200)), std::vector<std::string>{longName});

  ASSERT_EQ(mkdir((dir + "/backups").c_str(), 0755), 0);
  ASSERT_EQ(symlink("backups/made.reg", (dir + "/dangling.reg").c_str()), 0);
  r = regtest::Run(root_, {"-save", "dangling.reg", "TEST\\A\\B"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(lstat((dir + "/dangling.reg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(root_.ReadFile("backups/made.reg"), expect);
  EXPECT_EQ(Named(dir, "dangling.reg."), std::vector<std::string>{});

  root_.WriteFile("hard.reg", "old\n");
  ASSERT_EQ(link((dir + "/hard.reg").c_str(), (dir + "/backups/hard.reg").c_str()), 0);
  r = regtest::Run(root_, {"-save", "hard.reg", "TEST\\A\\B"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(root_.ReadFile("backups/hard.reg"), expect);
  ASSERT_EQ(stat((dir + "/hard.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(Named(dir, "hard.reg."), std::vector<std::string>{});

  const std::string store = dir + "/registry/reg.dat";
  const std::string before = root_.ReadFile("registry/reg.dat");
  ASSERT_EQ(symlink(store.c_str(), (dir + "/store-link").c_str()), 0);
  ASSERT_EQ(link(store.c_str(), (dir + "/store-hard").c_str()), 0);
  for (const std::string& name : {store, std::string("registry/reg.dat"), std::string("registry//./reg.dat"),
                                  std::string("store-link"), std::string("store-hard")}) {
    SCOPED_TRACE(name);
    r = regtest::Run(root_, {"-save", name, "TEST\\A\\B"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, Preamble() + Msg(0x80210058, {name}));
    EXPECT_EQ(root_.ReadFile("registry/reg.dat"), before);
  }
  regtest::Store s(root_);
  EXPECT_EQ(s.Get("TEST\\A\\B", "n"), "d:10");
}

// A disk that fills during the save: the previous backup stays whole and
// nothing is left beside it.  Once on a small file system of its own (when
// this process may mount one), once with a file-size limit that fails the
// write the same way.
TEST_F(RegcmdSave, AFullDiskKeepsThePreviousBackup) {
  {
    regtest::Store s(root_);
    for (int i = 0; i < 100; ++i) s.PutString("BIG", "v" + std::to_string(i), std::string(1000, 'x'));
  }
  const std::string previous = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\OLD]\n\"kept\"=\"1\"\n\n";
  struct Case {
    const char* what;
    bool mountFs;
  };
  for (Case c : {Case{"a small file system", true}, Case{"a file-size limit", false}}) {
    SCOPED_TRACE(c.what);
    std::string dir = root_.Dir() + "/disk";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (c.mountFs && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      std::printf("[ SKIPPED  ] %s: tmpfs cannot be mounted here (%s)\n", c.what, std::strerror(errno));
      rmdir(dir.c_str());
      continue;
    }
    struct Gone {
      std::string dir;
      bool mounted;
      ~Gone() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
        std::system(("rm -rf " + dir).c_str());
      }
    } gone{dir, c.mountFs};
    root_.WriteFile("disk/out.reg", previous);
    tqtest::ToolResult r;
    if (c.mountFs) {
      r = regtest::Run(root_, {"-save", "disk/out.reg", "BIG"});
    } else {
      // Inherited by the tool: writes past 32 KiB fail with EFBIG.
      struct rlimit was {};
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
      struct rlimit small = was;
      small.rlim_cur = 32768;
      sighandler_t old = signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      r = regtest::Run(root_, {"-save", "disk/out.reg", "BIG"});
      setrlimit(RLIMIT_FSIZE, &was);
      signal(SIGXFSZ, old);
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, Preamble() + "saving: BIG\n" +
                         Msg(0x80210055, {"disk/out.reg", std::strerror(c.mountFs ? ENOSPC : EFBIG)}) +
                         Msg(0x80210054, {"disk/out.reg"}));
    EXPECT_EQ(root_.ReadFile("disk/out.reg"), previous);
    EXPECT_EQ(Named(dir, "out.reg."), std::vector<std::string>{});
  }
}

}  // namespace
