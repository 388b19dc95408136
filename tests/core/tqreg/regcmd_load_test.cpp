// regcmd -load: REGEDIT4 files read into the store; the write batch.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <fstream>
#include <sstream>
#include <tuple>
#include <thread>

#include "core/gds/gdsbatch.h"
#include "regtest.h"

using regtest::Msg;
using regtest::Preamble;

namespace {

// Feeds REGEDIT4 texts to regcmd -load and checks the messages, the exit code and what the store
// holds afterwards. The rule behind the tests is that a file is stored whole or not at all, while
// the other files of the same command line still load. Each test works in a temporary root: the
// tool runs as a process of its own, then a regtest::Store opened on that root reads the values
// back. The RegcmdBatch tests call the batch functions directly to show when changes reach
// registry/reg.dat.
struct LoadCase {
  const char* name;
  std::string text;
  std::string out;  // after the start-up lines
  int exit_code;
  // Expected values ("T\A", "s") -> "s:x", "d:255" or "" (absent).
  std::vector<std::tuple<std::string, std::string, std::string>> values;
};

const std::string H = "REGEDIT4\n\n";
const std::string KA = "[HKEY_LOCAL_MACHINE\\T\\A]\n";
const std::string KB = "[HKEY_LOCAL_MACHINE\\T\\B]\n";

// Closes a syntax error: the tool first prints an "error:" line saying what it expected, then this
// message with the line's number, then Nothing.
std::string Stop(int line) { return Msg(0x80210045, {"f.reg", std::to_string(line)}); }
std::string Skipped(int line, const std::string& text) {
  return Msg(0x80210050, {"f.reg", std::to_string(line), text});
}
// Last message of a load that was refused after its header was accepted. A wrong header gives only
// its own message, without this one.
std::string Nothing(const std::string& file = "f.reg") { return Msg(0x80210057, {file}); }
// For a last line that has no line feed. Such a line is refused even when its text is a complete
// value, since it may be the start of a longer one.
std::string Cut(int line, const std::string& text) {
  return Msg(0x80210056, {"f.reg", std::to_string(line), text});
}

// Stores "s"="old" and "n"=5 under T\A, and lets a first run write the
// settings the tool's start-up adds to a fresh store, so that a refused load
// is seen to leave the registry file as it is then: that file.
std::string StoreOldValues(tqtest::ToolRoot& root) {
  {
    // The inner scope ends this Store before the tool is started on the same root.
    regtest::Store s(root);
    s.PutString("T\\A", "s", "old");
    s.PutDword("T\\A", "n", 5);
  }
  root.WriteFile("empty.reg", "REGEDIT4\n");
  // A file with only the header line loads with exit code 0 and adds no values, whereas a file of
  // no bytes at all is refused for its header.
  EXPECT_EQ(regtest::Run(root, {"-load", "empty.reg"}).exit_code, 0);
  return root.ReadFile("registry/reg.dat");
}

// The old values hold again and the value the file made is gone.
void ExpectOldValues(regtest::Store& s) {
  EXPECT_EQ(s.Get("T\\A", "s"), "s:old");
  EXPECT_EQ(s.Get("T\\A", "n"), "d:5");
  EXPECT_EQ(s.Get("T\\A", "m"), "");
}

TEST(RegcmdLoad, Cases) {
  // Too long for a key name, so creating the key fails after the line itself was read without
  // error.
  const std::string longKey(300, 'k');
  // Too long for the store to take as a value. SavedFilesLoadBack shows that 2047 characters are
  // still accepted, so the refusal comes from the store and not from reading the line.
  const std::string longText(5000, 'L');
  const LoadCase cases[] = {
      {"plain",
       H + KA + "\"s\"=\"x\"\n\"n\"=dword:ff\n\n" + KB + "\"t\"=\"y\"\n",
       "",
       0,
       {{"T\\A", "s", "s:x"}, {"T\\A", "n", "d:255"}, {"T\\B", "t", "s:y"}}},
      {"carriage returns",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\T\\A]\r\n\"s\"=\"x\"\r\n\"n\"=dword:1\r\n",
       "",
       0,
       {{"T\\A", "s", "s:x"}, {"T\\A", "n", "d:1"}}},
      {"header with a blank",
       "REGEDIT4 \n\n" + KA + "\"s\"=\"x\"\n",
       Msg(0x80210044, {"f.reg"}),
       1,
       {{"T\\A", "s", ""}}},
      {"other header",
       "Windows Registry Editor Version 5.00\n\n" + KA + "\"s\"=\"x\"\n",
       Msg(0x80210044, {"f.reg"}),
       1,
       {{"T\\A", "s", ""}}},
      {"empty file", "", Msg(0x80210044, {"f.reg"}), 1, {}},
      {"other root",
       H + "[HKEY_CURRENT_USER\\Software\\X]\n\"a\"=\"1\"\n\n" + KA + "\"s\"=\"x\"\n",
       "warning: skipping unknown key root: HKEY_CURRENT_USER\n" + Skipped(3, "[HKEY_CURRENT_USER\\Software\\X]") +
           Nothing(),
       1,
       {{"T\\A", "s", ""}}},
      {"root name cut at 19",
       H + "[HKEY_A_VERY_LONG_ROOT_NAME\\X]\n\n",
       "warning: skipping unknown key root: HKEY_A_VERY_LONG_RO\n" +
           Skipped(3, "[HKEY_A_VERY_LONG_ROOT_NAME\\X]") + Nothing(),
       1,
       {}},
      {"root's own key", H + "[HKEY_LOCAL_MACHINE]\n\n" + KA + "\"s\"=\"x\"\n", "", 0, {{"T\\A", "s", "s:x"}}},
      {"root's own key with values",
       H + "[HKEY_LOCAL_MACHINE]\n\"a\"=\"1\"\n\n" + KA + "\"s\"=\"x\"\n",
       Skipped(3, "[HKEY_LOCAL_MACHINE]") + Nothing(),
       1,
       {{"T\\A", "s", ""}}},
      {"comment lines",
       H + "; made by hand\n" + KA + "; first\n\"s\"=\"x\"\n  ; indented\n\"n\"=dword:2\n\n;end\n" + KB +
           "\"t\"=\"y\"\n",
       "",
       0,
       {{"T\\A", "s", "s:x"}, {"T\\A", "n", "d:2"}, {"T\\B", "t", "s:y"}}},
      {"empty line inside a block",
       H + KA + "\"s\"=\"x\"\n\n\"n\"=dword:2\n\"m\"=dword:3\n\n" + KB + "\"t\"=\"y\"\n",
       Skipped(6, "\"n\"=dword:2") + Nothing(),
       1,
       {{"T\\A", "s", ""}, {"T\\A", "n", ""}, {"T\\B", "t", ""}}},
      {"blanks around equals",
       H + KA + "\"a\"=\"1\"\n\"s\" = \"x\"\n\n" + KB + "\"t\"=\"y\"\n",
       "error: expecting value equals: \"s\" = \"x\"\n" + Stop(5) + Nothing(),
       1,
       {{"T\\A", "a", ""}, {"T\\A", "s", ""}, {"T\\B", "t", ""}}},
      {"empty dword",
       H + KA + "\"n\"=dword:\n",
       "error: could not parse dword: \n" + Stop(4) + Nothing(),
       1,
       {{"T\\A", "n", ""}}},
      {"dword forms",
       H + KA + "\"a\"=dword:0x1F\n\"b\"=dword:FFFFFFFF\n\"c\"=dword: -1\n",
       "",
       0,
       {{"T\\A", "a", "d:31"}, {"T\\A", "b", "d:4294967295"}, {"T\\A", "c", "d:4294967295"}}},
      {"blanks after values and before line ends",
       H + KA + "\"s\"=\"x\" \t\r\n\"n\"=dword:ff\t \n\"t\"=\"y\"\r\r\n",
       "",
       0,
       {{"T\\A", "s", "s:x"}, {"T\\A", "n", "d:255"}, {"T\\A", "t", "s:y"}}},
      {"dword over 32 bits",
       H + KA + "\"n\"=dword:1ffffffff\n\"m\"=dword:2\n",
       "error: could not parse dword: 1ffffffff\n" + Stop(4) + Nothing(),
       1,
       {{"T\\A", "n", ""}, {"T\\A", "m", ""}}},
      {"escapes",
       H + KA + "\"s\"=\"a\\nb\\\\c\\\"d\"\n\"\"=\"unnamed\"\n",
       "",
       0,
       {{"T\\A", "s", "s:anb\\c\"d"}, {"T\\A", "", "s:unnamed"}}},
      {"hex list",
       H + KA + "\"h\"=hex:01,02\n",
       "error: expecting string value: \"h\"=hex:01,02\n" + Stop(4) + Nothing(),
       1,
       {{"T\\A", "h", ""}}},
      {"no name start",
       H + KA + "s=\"x\"\n",
       "error: expecting value name start: s=\"x\"\n" + Stop(4) + Nothing(),
       1,
       {}},
      {"open name", H + KA + "\"s=x\n", "error: expecting value name end: \"s=x\n" + Stop(4) + Nothing(), 1, {}},
      {"open string",
       H + KA + "\"s\"=\"abc\\\"\n",
       "error: expecting value name end: \"abc\\\"\n" + Stop(4) + Nothing(),
       1,
       {{"T\\A", "s", ""}}},
      {"missing bracket",
       H + "[HKEY_LOCAL_MACHINE\\T\\B\n\"t\"=\"y\"\n\n" + KA + "\"s\"=\"x\"\n",
       "error: missing key close bracket (]): T\\B\n" + Stop(3) + Nothing(),
       1,
       {{"T\\A", "s", ""}}},
      {"last line without line feed",
       H + KA + "\"s\"=\"x\"",
       Cut(4, "\"s\"=\"x\"") + Nothing(),
       1,
       {{"T\\A", "s", ""}}},
      {"cut inside a number",
       H + KA + "\"n\"=dword:0001",
       Cut(4, "\"n\"=dword:0001") + Nothing(),
       1,
       {{"T\\A", "n", ""}}},
      {"cut after a block", H + KA + "\"s\"=\"x\"\n\n  ", Cut(6, "  ") + Nothing(), 1, {{"T\\A", "s", ""}}},
      {"cut header", "REGEDIT4", Msg(0x80210056, {"f.reg", "1", "REGEDIT4"}), 1, {}},
      {"line longer than any buffer",
       H + KA + "\"long\"=\"" + longText + "\"\n\"s\"=\"x\"\n",
       Msg(0x80210047, {"f.reg", "4", "T\\A", "long"}) + Nothing(),
       1,
       {{"T\\A", "long", ""}, {"T\\A", "s", ""}}},
      {"key that cannot be created",
       H + "[HKEY_LOCAL_MACHINE\\T\\" + longKey + "]\n\"a\"=\"1\"\n\n" + KA + "\"s\"=\"x\"\n",
       Msg(0x80210046, {"f.reg", "3", "T\\" + longKey}) + Nothing(),
       1,
       {{"T\\A", "s", ""}}},
      {"key naming the root",
       H + "[HKEY_LOCAL_MACHINE\\\\]\n\"a\"=\"1\"\n\n" + KA + "\"s\"=\"x\"\n",
       Msg(0x80210046, {"f.reg", "3", "\\"}) + Nothing(),
       1,
       {{"T\\A", "s", ""}}},
      {"value of another type refused",
       H + KA + "\"n\"=dword:1\n\"n\"=\"str\"\n\"s\"=\"x\"\n",
       Msg(0x80210047, {"f.reg", "5", "T\\A", "n"}) + Nothing(),
       1,
       {{"T\\A", "n", ""}, {"T\\A", "s", ""}}},
      {"NUL ends a line",
       H + KA + std::string("\"s\"=\"x\"\0\"t\"=\"y\"\n", 16),
       "",
       0,
       {{"T\\A", "s", "s:x"}, {"T\\A", "t", "s:y"}}},
  };
  for (const LoadCase& c : cases) {
    // Each case gets a fresh root, so a value left by an earlier case cannot satisfy a later one.
    tqtest::ToolRoot root;
    ASSERT_TRUE(root.Ok());
    root.WriteFile("f.reg", c.text);
    tqtest::ToolResult r = regtest::Run(root, {"-load", "f.reg"});
    EXPECT_EQ(r.out, Preamble() + c.out) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    regtest::Store store(root);
    // An empty expected value means absent. The refused cases use it for good values before and
    // after the bad line, since neither may stay.
    for (auto& [path, name, want] : c.values) EXPECT_EQ(store.Get(path, name), want) << c.name << ": " << name;
  }
}

// A refused load takes back everything it stored: values it replaced hold
// their old contents again, values and keys it made are gone.
TEST(RegcmdLoad, ARefusedLoadStoresNothing) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  const std::string before = StoreOldValues(root);
  const std::string file = H + KA + "\"s\"=\"new\"\n\"n\"=dword:7\n\"m\"=\"made\"\n\n" +
                           "[HKEY_LOCAL_MACHINE\\T\\New\\Deep]\n\"d\"=\"x\"\n\n" + KB + "\"long\"=\"" +
                           std::string(5000, 'L') + "\"\n";
  root.WriteFile("f.reg", file);
  tqtest::ToolResult r = regtest::Run(root, {"-load", "f.reg"});
  EXPECT_EQ(r.out, Preamble() + Msg(0x80210047, {"f.reg", "12", "T\\B", "long"}) + Nothing());
  EXPECT_EQ(r.exit_code, 1);
  regtest::Store s(root);
  ExpectOldValues(s);
  EXPECT_FALSE(s.HasKey("T\\New"));
  EXPECT_FALSE(s.HasKey("T\\B"));
  // Comparing the bytes of the file also catches leftovers that the lookups above do not ask for.
  EXPECT_EQ(root.ReadFile("registry/reg.dat"), before);
}

// A value line holding more than its value, or a carriage return that does
// not end it, is refused with its number and text, and nothing of the file
// is stored: what was meant cannot be told from what was read ("0001 0000"
// would load 1).  Blanks after a value are no more than the line end.
TEST(RegcmdLoad, MoreThanAValueOnALineIsRefused) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  const std::string before = StoreOldValues(root);
  // Text left over after a value has its own message, and so does a carriage return inside a line.
  // The line is shown with a tab as \t and a carriage return as \r, while its own backslashes are
  // not doubled. The carriage return of a normal line end is not shown.
  auto after = [](int line, const std::string& shown) {
    return Msg(0x8021005a, {"f.reg", std::to_string(line), shown}) + Nothing();
  };
  auto innerCR = [](int line, const std::string& shown) {
    return Msg(0x8021005b, {"f.reg", std::to_string(line), shown}) + Nothing();
  };
  // The hex list is the exception: its type is refused before the rest of the line matters, so it
  // gives the syntax error with Stop. The key line case starts with an empty line, which moves the
  // bad line from 5 to 6.
  const struct {
    const char* name;
    std::string lines;  // from line 5 on, after "s"="new" on line 4
    std::string out;
  } cases[] = {
      {"dword, blank, digits", "\"n\"=dword:0001 0000\n", after(5, "\"n\"=dword:0001 0000")},
      {"dword list", "\"n\"=dword:10,20\n", after(5, "\"n\"=dword:10,20")},
      {"dword, letters", "\"n\"=dword:12zz\n", after(5, "\"n\"=dword:12zz")},
      {"dword, tab, digits, CRLF", "\"n\"=dword:1\t2\r\n", after(5, "\"n\"=dword:1\\t2")},
      {"dword, 0x alone", "\"n\"=dword:0x\n", after(5, "\"n\"=dword:0x")},
      {"string, blank, word", "\"s\"=\"hello\" world\n", after(5, "\"s\"=\"hello\" world")},
      {"string, string", "\"s\"=\"a\"\"b\"\n", after(5, "\"s\"=\"a\"\"b\"")},
      {"string, comment", "\"s\"=\"x\" ; note\n", after(5, "\"s\"=\"x\" ; note")},
      {"string, tab, word, CRLF", "\"s\"=\"x\"\tmore\r\n", after(5, "\"s\"=\"x\"\\tmore")},
      {"hex list, more", "\"h\"=hex:01,02 ff\n",
       "error: expecting string value: \"h\"=hex:01,02 ff\n" + Stop(5) + Nothing()},
      {"CR inside a string", "\"s\"=\"a\rb\"\r\n", innerCR(5, "\"s\"=\"a\\rb\"")},
      {"CR inside a name", "\"a\rb\"=\"x\"\n", innerCR(5, "\"a\\rb\"=\"x\"")},
      {"CR after an escape", "\"s\"=\"a\\\r\"\n", innerCR(5, "\"s\"=\"a\\\\r\"")},
      {"CR inside a number", "\"n\"=dword:1\r2\n", innerCR(5, "\"n\"=dword:1\\r2")},
      {"CR inside a key line", "\n[HKEY_LOCAL_MACHINE\\T\\A\rB]\n\"m\"=\"made\"\n",
       innerCR(6, "[HKEY_LOCAL_MACHINE\\T\\A\\rB]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Good values stand before and after the bad line, so a load that kept the part before it, or
    // went on after it, would show in the store.
    root.WriteFile("f.reg", H + KA + "\"s\"=\"new\"\n" + c.lines + "\"m\"=\"made\"\n");
    tqtest::ToolResult r = regtest::Run(root, {"-load", "f.reg"});
    EXPECT_EQ(r.out, Preamble() + c.out);
    EXPECT_EQ(r.exit_code, 1);
    // All cases share one root, so each refusal must also leave the starting state for the next
    // case.
    EXPECT_EQ(root.ReadFile("registry/reg.dat"), before);
    regtest::Store s(root);
    ExpectOldValues(s);
    // The key must not be made under either reading of the line, with the carriage return kept in
    // its name or dropped from it.
    EXPECT_FALSE(s.HasKey("T\\A\rB"));
    EXPECT_FALSE(s.HasKey("T\\AB"));
  }
}

// A file cut anywhere inside a line is refused whole and stores nothing;
// cut at a line end it is a shorter file and loads as such.
TEST(RegcmdLoad, AFileCutShortStoresNothing) {
  const std::string file = H + KA + "\"n\"=dword:00010000\n\"s\"=\"text\"\n\n" + KB + "\"t\"=\"y\"\n";
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  const std::string before = StoreOldValues(root);
  int refused = 0;
  // The shortest cut keeps the header and the opening bracket of the first key line; the whole
  // file is left for the load after the loop.
  for (size_t cut = H.size() + 1; cut < file.size(); ++cut) {
    // The last byte kept is a line feed, so the rest is a complete, shorter file that may load.
    if (file[cut - 1] == '\n') continue;
    SCOPED_TRACE(file.substr(0, cut));
    root.WriteFile("f.reg", file.substr(0, cut));
    tqtest::ToolResult r = regtest::Run(root, {"-load", "f.reg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(Nothing()), std::string::npos);
    EXPECT_EQ(root.ReadFile("registry/reg.dat"), before);
    ++refused;
  }
  // Guards against a loop that tests almost nothing. The file has 99 characters, which makes 88
  // cuts; 5 of them fall at a line end, so 83 are refused.
  EXPECT_GT(refused, 40);
  root.WriteFile("f.reg", file);
  EXPECT_EQ(regtest::Run(root, {"-load", "f.reg"}).exit_code, 0);
  regtest::Store s(root);
  // The digits 00010000 are hexadecimal, hence 65536. Cut after 0001 the same line would read as
  // 1, which is why a cut line is not accepted.
  EXPECT_EQ(s.Get("T\\A", "n"), "d:65536");
  EXPECT_EQ(s.Get("T\\B", "t"), "s:y");
}

// A directory named as a file is said to be unreadable, as a missing file is.
TEST(RegcmdLoad, ADirectoryCannotBeRead) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  root.WriteFile("good.reg", H + KB + "\"t\"=\"y\"\n");
  ASSERT_EQ(mkdir((root.Dir() + "/adir").c_str(), 0755), 0);
  // The good file comes first and prints nothing, yet the command still ends with 1 because of the
  // directory.
  tqtest::ToolResult r = regtest::Run(root, {"-load", "good.reg", "adir"});
  EXPECT_EQ(r.out, Preamble() + "error: could not read file: adir\n");
  EXPECT_EQ(r.exit_code, 1);
}

// A store on a read-only file system is read (a save works), and a load
// says at once why the store will refuse it; the registry file is left as
// it was.
TEST(RegcmdLoad, AReadOnlyStoreSaysWhyItRefuses) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  {
    regtest::Store s(root);
    s.PutString("T\\A", "s", "x");
  }
  const std::string before = root.Root().ReadRegDat();
  const std::string dir = root.Dir() + "/registry";
  // Binding the folder onto itself makes it a mount of its own, which can then be made read-only
  // without touching the rest of the file system. This needs rights that not every test machine
  // gives, so a failure skips the test.
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  // Its destructor also runs when a skip or a failed assertion returns early. Being declared after
  // root it is destroyed before it, so the mount is gone by the time the temporary root is cleaned
  // up.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir};
  // Linux ignores the read-only flag on the call that makes a bind mount, so it takes this second
  // call, a remount, to set it.
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "no read-only remount here: " << std::strerror(errno);

  // The saved file goes into the root folder, which is outside the read-only mount and can still
  // be written.
  tqtest::ToolResult r = regtest::Run(root, {"-save", "out.reg", "T\\A"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(root.ReadFile("out.reg"), H + KA + "\"s\"=\"x\"\n\n");

  root.WriteFile("f.reg", H + KB + "\"t\"=\"y\"\n");
  r = regtest::Run(root, {"-load", "f.reg"});
  // Position 0 means the output begins with this text; what follows it is left open.
  EXPECT_EQ(r.out.find(Preamble() + Msg(0x80210053, {root.Root().RegDat(), std::strerror(EROFS)})), 0u) << r.out;
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(root.Root().ReadRegDat(), before);
}

TEST(RegcmdLoad, LaterFilesStillLoad) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  root.WriteFile("bad.reg", H + KA + "\"a\"=\"1\"\nbroken\n");
  root.WriteFile("skip.reg", "REGEDIT5\n");
  root.WriteFile("good.reg", H + KB + "\"t\"=\"y\"\n");
  tqtest::ToolResult r =
      regtest::Run(root, {"-load", "bad.reg", "skip.reg", "good.reg", "missing.reg", "good.reg"});
  EXPECT_EQ(r.out, Preamble() + "error: expecting value name start: broken\n" + Msg(0x80210045, {"bad.reg", "5"}) +
                       Nothing("bad.reg") + Msg(0x80210044, {"skip.reg"}) +
                       "error: could not read file: missing.reg\n");
  EXPECT_EQ(r.exit_code, 1);
  regtest::Store store(root);
  EXPECT_EQ(store.Get("T\\A", "a"), "");
  EXPECT_EQ(store.Get("T\\B", "t"), "s:y");
}

TEST(RegcmdLoad, SavedFilesLoadBack) {
  tqtest::ToolRoot from;
  ASSERT_TRUE(from.Ok());
  {
    regtest::Store s(from);
    // The quote and the backslash have to be escaped in the saved file, while the percent sign and
    // the tab must pass through as plain characters.
    s.PutString("RT\\A", "Text", "a\"b\\c %s\t'");
    s.PutString("RT\\A", "", "unnamed");
    s.PutDword("RT\\A", "Port", 10200);
    s.PutString("RT\\A", "Long", std::string(2047, 'z'));
    s.MakeKey("RT\\A\\Empty");
    s.PutDword("RT\\B\\C", "Max", 0xFFFFFFFFu);
  }
  ASSERT_EQ(regtest::Run(from, {"-save", "rt.reg", "RT"}).exit_code, 0);
  std::string saved = from.ReadFile("rt.reg");
  tqtest::ToolRoot to;
  ASSERT_TRUE(to.Ok());
  to.WriteFile("rt.reg", saved);
  tqtest::ToolResult r = regtest::Run(to, {"-load", "rt.reg"});
  EXPECT_EQ(r.out, Preamble());
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(regtest::Run(to, {"-save", "again.reg", "RT"}).exit_code, 0);
  // Saving the loaded store must give the same bytes again, which covers names, types, escapes and
  // the empty key at once.
  EXPECT_EQ(to.ReadFile("again.reg"), saved);
  regtest::Store s(to);
  EXPECT_EQ(s.Get("RT\\A", "Text"), "s:a\"b\\c %s\t'");
  EXPECT_EQ(s.Get("RT\\A", "Long"), "s:" + std::string(2047, 'z'));
  EXPECT_TRUE(s.HasKey("RT\\A\\Empty"));
}

TEST(RegcmdLoad, GoldenFilesLoadBack) {
  for (const char* name : {"save_macros.reg", "save_plain.reg"}) {
    tqtest::ToolRoot root;
    ASSERT_TRUE(root.Ok());
    std::ifstream in(std::string(TQREG_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    root.WriteFile("g.reg", text.str());
    tqtest::ToolResult r = regtest::Run(root, {"-load", "g.reg"});
    EXPECT_EQ(r.exit_code, 0) << name << r.out;
    regtest::Store s(root);
    if (std::string(name) == "save_plain.reg") {
      EXPECT_EQ(s.Get("TEST\\A", "Quote\"Name"), "s:\\\\server\\share");
      // A key name that begins with a dollar sign is loaded as it stands.
      EXPECT_EQ(s.Get("$FOO\\x", "v"), "s:macro-like");
    } else {
      EXPECT_EQ(s.Get("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0\\CONN", "Port"), "d:10200");
      EXPECT_TRUE(s.HasKey("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0\\CONN\\Empty"));
    }
  }
}

// A load is one write of the registry file: another process that writes
// meanwhile waits for it and loses nothing, and nothing reaches the file
// before the batch ends.
TEST(RegcmdBatch, AnotherWriterWaitsAndLosesNothing) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  root.WriteFile("other.reg", H + KB + "\"t\"=\"y\"\n");
  // Inside the batch the file is only looked at, never opened: the lock
  // between processes is a per-process record lock, which closing any
  // descriptor of the file in this process would drop.
  struct stat was {};
  ASSERT_EQ(stat(root.Root().RegDat().c_str(), &was), 0);
  // The inode shows a file that was replaced by a new one under the same name; size and
  // modification time show one written in place.
  auto unchanged = [&] {
    struct stat now {};
    return stat(root.Root().RegDat().c_str(), &now) == 0 && now.st_ino == was.st_ino &&
           now.st_size == was.st_size && now.st_mtim.tv_sec == was.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == was.st_mtim.tv_nsec;
  };
  {
    regtest::Store s(root);
    ASSERT_EQ(TQGDSBeginBatch(s.Root()), TQ_S_OK);
    s.PutString("T\\A", "s", "x");
    EXPECT_TRUE(unchanged());
    // StartTool returns while the tool is still running, which lets this process go on holding the
    // batch.
    pid_t pid = tqtest::StartTool(tqtest::ProgramPath("regcmd"), {"-load", root.Dir() + "/other.reg"}, root.Dir(),
                                  root.Dir() + "/other.out");
    ASSERT_GT(pid, 0);
    // Gives the other process time to start and reach the lock. After that a result of 0 from
    // waitpid with WNOHANG means that it is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the other writer did not wait";
    EXPECT_TRUE(unchanged());
    // Inside the batch this store already reads its own new value, although the file does not have
    // it yet.
    EXPECT_EQ(s.Get("T\\A", "s"), "s:x");
    // The batch must end before WaitTool, because the other process waits for this lock and the
    // two would otherwise wait for each other.
    ASSERT_EQ(TQGDSEndBatch(s.Root()), TQ_S_OK);
    EXPECT_EQ(tqtest::WaitTool(pid), 0) << root.ReadFile("other.out");
  }
  // Both values must be there: the second writer has to build on the file as this batch left it,
  // not on an older state.
  regtest::Store fresh(root);
  EXPECT_EQ(fresh.Get("T\\A", "s"), "s:x");
  EXPECT_EQ(fresh.Get("T\\B", "t"), "s:y");
}

TEST(RegcmdBatch, ProcessDyingInsideLeavesTheFile) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  std::string before = root.Root().ReadRegDat();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens its own store, since record locks are not inherited through fork.
    regtest::Store s(root);
    if (TQGDSBeginBatch(s.Root()) != TQ_S_OK) _exit(3);
    s.PutString("T\\A", "s", "x");
    // _exit runs no destructors, so the batch is left open as in a crash and the child does not
    // clean up the temporary root that the parent still uses. Code 3 above tells a failed begin
    // from this end.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(root.Root().ReadRegDat(), before);
  regtest::Store s(root);
  EXPECT_FALSE(s.HasKey("T\\A"));
  // Batches nest; a key that is not a file-store key is refused.
  ASSERT_EQ(TQGDSBeginBatch(s.Root()), TQ_S_OK);
  // With two begins the first end only closes the inner batch and the file stays as it was; the
  // second end writes it. A third end finds no open batch and fails.
  ASSERT_EQ(TQGDSBeginBatch(s.Root()), TQ_S_OK);
  s.PutDword("T\\N", "n", 7);
  ASSERT_EQ(TQGDSEndBatch(s.Root()), TQ_S_OK);
  EXPECT_EQ(root.Root().ReadRegDat(), before);
  ASSERT_EQ(TQGDSEndBatch(s.Root()), TQ_S_OK);
  EXPECT_NE(root.Root().ReadRegDat(), before);
  EXPECT_EQ(TQGDSEndBatch(s.Root()), TQ_E_FAIL);
  EXPECT_EQ(TQGDSBeginBatch(nullptr), TQ_E_INVALIDARG);
}

}  // namespace
