// The configuration store over the registry file: the file format byte for
// byte, malformed files, refused text, key and value operations, the store
// module, and locking between threads and processes.
#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "fakes.h"
#include "installroot.h"
#include "testsupport.h"
#include "tqcore.h"
#include "tqgds.h"

namespace {
// Directories synced in this process, by path (see fsync below).
std::mutex g_synced_mu;
std::vector<std::string> g_synced_dirs;
}  // namespace

// Stands in for the C library's fsync in this program: records the
// directories synced, then syncs.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using SyncFn = int (*)(int);
  static SyncFn real = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char path[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (n > 0) {
      std::lock_guard<std::mutex> g(g_synced_mu);
      g_synced_dirs.emplace_back(path, static_cast<size_t>(n));
    }
  }
  return real(fd);
}

namespace {

const std::string kBuildRoot = tqtest::RootDir();

std::vector<std::string> TakeSyncedDirs() {
  std::lock_guard<std::mutex> g(g_synced_mu);
  std::vector<std::string> out;
  out.swap(g_synced_dirs);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// The text of the store's line with message `id`, or "".
std::string LoggedText(tqtest::CaptureLog& log, TQULONG id) {
  char tag[32];
  std::snprintf(tag, sizeof tag, "tqgds-%03u", unsigned(id & 0xFFFF));
  for (auto& l : log.Lines()) {
    if (l.id == 9 && l.text.find(tag) != std::string::npos) return l.text;
  }
  return "";
}

// A fresh install root with its own registry file per test.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqgds.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(std::system(("mkdir -p " + root_ + "/registry").c_str()), 0);
    setenv("TQ_ROOTDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    key_.reset();
    module_.reset();
    ctx_.Clear();
    setenv("TQ_ROOTDIR", kBuildRoot.c_str(), 1);
    std::system(("rm -rf " + root_).c_str());
  }
  std::string RegPath() const { return root_ + "/registry/reg.dat"; }
  std::string Reg() const { return ReadFile(RegPath()); }

  // Creates the module over `contents` and opens its root key.
  void Open(const std::string& contents) {
    WriteFile(RegPath(), contents);
    ASSERT_EQ(TQModuleGDSBasic(module_.put()), TQ_S_OK);
    ASSERT_EQ(module_->GetLocalRoot(key_.put()), TQ_S_OK);
  }
  // Initialises the module with a context holding an NLS module and a
  // capturing event log, so that its messages are recorded.
  void InitWithLog() {
    ctx_.SetObject("IID_ITQModuleNLS", 0, 0, 0, nls_.AsObject(), nullptr, nullptr, 0);
    ctx_.SetObject("IID_ITQEventLog", 0, 0, 0, log_.AsObject(), nullptr, nullptr, 0);
    ASSERT_EQ(module_->Init(ctx_.AsObject()), TQ_S_OK);
  }
  // Lines of the store's database carry "tqgds-<number>".
  bool Logged(TQULONG id) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "tqgds-%03u", unsigned(id & 0xFFFF));
    for (auto& l : log_.Lines()) {
      if (l.id == 9 && l.text.find(tag) != std::string::npos) return true;
    }
    return false;
  }

  TQSTATUS SetString(ITQGDSKey* k, const char* name, const char* text) {
    return k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(text), TQULONG(std::strlen(text) + 1));
  }
  TQSTATUS SetDword(ITQGDSKey* k, const char* name, TQULONG v) {
    return k->SetValue(name, 4, reinterpret_cast<const unsigned char*>(&v), 4);
  }
  std::string GetString(ITQGDSKey* k, const char* name) {
    char buf[4096];
    TQULONG type = 0, len = sizeof buf;
    if (k->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf), &len) != TQ_S_OK) return "<none>";
    return std::string(buf);
  }
  ITQGDSKey* Sub(ITQGDSKey* k, const char* name) {
    ITQGDSKey* out = nullptr;
    EXPECT_EQ(k->GetSubKey(name, &out), TQ_S_OK) << name;
    return out;
  }

  std::string root_;
  TQComPtr<ITQModuleGDS> module_;
  TQComPtr<ITQGDSKey> key_;
  tqtest::FakeContext ctx_;
  tqtest::FakeNLS nls_{kBuildRoot + "/odb"};
  tqtest::CaptureLog log_;
};

// ---------------------------------------------------------------------------
// File format

TEST_F(Store, WritesTheFileFormatByteForByte) {
  Open("");
  TQComPtr<ITQGDSKey> c;
  ASSERT_EQ(key_->CreateSubKey("A\\B\\C", "cls", 0, c.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> a(Sub(key_.get(), "A"));
  ASSERT_EQ(SetString(a.get(), "S", "x\ty"), TQ_S_OK);
  ASSERT_EQ(SetDword(a.get(), "N", 0xFFFFFFFFu), TQ_S_OK);
  ASSERT_EQ(SetDword(c.get(), "Port", 8080), TQ_S_OK);
  TQComPtr<ITQGDSKey> d;
  ASSERT_EQ(key_->CreateSubKey("D", nullptr, 0, d.put()), TQ_S_OK);
  EXPECT_EQ(Reg(), "1\tA\t\t0\n"
                   "0\tS\t1\tx\ty\n"
                   "0\tN\t4\t-1\n"
                   "2\tB\t\t0\n"
                   "3\tC\tcls\t0\n"
                   "0\tPort\t4\t8080\n"
                   "1\tD\t\t0\n");
}

TEST_F(Store, LoadsWhatTheReadingRulesAcceptAndWritesItBackCanonically) {
  // Hexadecimal numbers, a skipped depth, a carriage return kept in a string,
  // trailing NUL bytes.
  Open(std::string("1\tA\t\t0\n0\tX\t4\t0x10\n3\tB\tk\t0\n0\tS\t1\tv\r\n1\tD\t\t0\n") + std::string(5, '\0'));
  TQComPtr<ITQGDSKey> a(Sub(key_.get(), "A"));
  TQULONG type = 0, v = 0, len = 4;
  ASSERT_EQ(a->GetValue("x", &type, reinterpret_cast<unsigned char*>(&v), &len), TQ_S_OK);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(v, 16u);
  TQComPtr<ITQGDSKey> b(Sub(key_.get(), "\\A\\B"));
  EXPECT_EQ(GetString(b.get(), "S"), "v\r");
  TQComPtr<ITQGDSKey> d(Sub(key_.get(), "D"));
  ASSERT_EQ(SetDword(d.get(), "Y", 2), TQ_S_OK);
  EXPECT_EQ(Reg(), "1\tA\t\t0\n0\tX\t4\t16\n2\tB\tk\t0\n0\tS\t1\tv\r\n1\tD\t\t0\n0\tY\t4\t2\n");
}

TEST_F(Store, DepthsPlaceKeysAndANegativeNumberWraps) {
  Open("1\tA\t\t0\n0\tN\t4\t-1\n2\tB\t\t0\n2\tC\t\t0\n1\tD\t\t0\n");
  auto children = [](ITQGDSKey* k) {
    std::vector<std::string> out;
    char name[256];
    for (TQULONG i = 0;; ++i) {
      TQULONG len = sizeof name;
      if (k->EnumSubKeys(i, name, &len) != TQ_S_OK) break;
      out.push_back(name);
    }
    return out;
  };
  EXPECT_EQ(children(key_.get()), (std::vector<std::string>{"A", "D"}));
  TQComPtr<ITQGDSKey> a(Sub(key_.get(), "A"));
  EXPECT_EQ(children(a.get()), (std::vector<std::string>{"B", "C"}));
  TQULONG v = 0, len = 4;
  ASSERT_EQ(a->GetValue("N", nullptr, reinterpret_cast<unsigned char*>(&v), &len), TQ_S_OK);
  EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST_F(Store, EmptyFileHoldsOnlyTheRootAndAnEmptiedTreeIsNotWritten) {
  Open("");
  TQComPtr<ITQGDSKey> a;
  ASSERT_EQ(key_->CreateSubKey("A", "", 0, a.put()), TQ_S_OK);
  a.reset();
  EXPECT_EQ(Reg(), "1\tA\t\t0\n");
  InitWithLog();
  // The file keeps its key, so the delete fails and the key stays.
  EXPECT_EQ(key_->DeleteKey("A"), 0x8024000du);
  EXPECT_TRUE(Logged(0x8009000c));
  EXPECT_EQ(Reg(), "1\tA\t\t0\n");
  TQComPtr<ITQGDSKey> still(Sub(key_.get(), "A"));
  ASSERT_NE(still.get(), nullptr);
  ASSERT_EQ(SetDword(still.get(), "N", 1), TQ_S_OK);
  EXPECT_EQ(Reg(), "1\tA\t\t0\n0\tN\t4\t1\n");
}

// Malformed files: an error status, a log line once a log exists, and the
// file left exactly as it was.
TEST_F(Store, MalformedFilesAreRefusedAndLeftUntouched) {
  const std::string longName(260, 'n');
  const std::vector<std::string> bad = {
      "0\tX\t4\t1\n",                // a value before any key
      "1\tA\t\t0\n0\tX\t3\t1\n",     // unknown value type
      "1\tA\t\t0\ngarbage\n",        // no depth
      "1\tA\n",                      // key line without its fields
      "1\tA\t\t0\n1\ta\t\t0\n",      // the same key twice
      "1\t" + longName + "\t\t0\n",  // name cut to 255, then too long below nothing? see below
  };
  for (size_t i = 0; i + 1 < bad.size(); ++i) {
    SCOPED_TRACE(i);
    WriteFile(RegPath(), bad[i]);
    TQComPtr<ITQModuleGDS> m;
    ASSERT_EQ(TQModuleGDSBasic(m.put()), TQ_S_OK);
    ITQGDSKey* k = nullptr;
    EXPECT_EQ(m->GetLocalRoot(&k), 0x8024000du);
    EXPECT_EQ(k, nullptr);
    m.reset();
    EXPECT_EQ(Reg(), bad[i]);
  }
  // A path over 255 characters.
  std::string deep = "1\t" + std::string(200, 'a') + "\t\t0\n2\t" + std::string(60, 'b') + "\t\t0\n";
  WriteFile(RegPath(), deep);
  TQComPtr<ITQModuleGDS> m;
  ASSERT_EQ(TQModuleGDSBasic(m.put()), TQ_S_OK);
  ITQGDSKey* k = nullptr;
  EXPECT_EQ(m->GetLocalRoot(&k), 0x8024000du);
  m.reset();
  EXPECT_EQ(Reg(), deep);
}

TEST_F(Store, AMalformedFileIsReportedWhenTheModuleGetsItsLog) {
  const std::string bad = "1\tA\t\t0\n0\tX\t7\t1\n";
  WriteFile(RegPath(), bad);
  ASSERT_EQ(TQModuleGDSBasic(module_.put()), TQ_S_OK);
  EXPECT_EQ(module_->GetLocalRoot(key_.put()), 0x8024000du);
  InitWithLog();
  EXPECT_TRUE(Logged(0x80090021));
  EXPECT_EQ(module_->GetLocalRoot(key_.put()), 0x8024000du);
  EXPECT_EQ(Reg(), bad);
  // Mended before the next Init, the file is taken.
  WriteFile(RegPath(), "1\tA\t\t0\n");
  ASSERT_EQ(module_->Init(ctx_.AsObject()), TQ_S_OK);
  ASSERT_EQ(module_->GetLocalRoot(key_.put()), TQ_S_OK);
}

TEST_F(Store, AFileBrokenByAnotherProcessKeepsTheTreeAndRefusesWrites) {
  tqtest::TestClock clock;
  Open("1\tA\t\t0\n0\tV\t1\told\n");
  InitWithLog();
  TQComPtr<ITQGDSKey> a(Sub(key_.get(), "A"));
  const std::string broken = "1\tA\t\t0\n0\tV\t9\tnew\n";
  WriteFile(RegPath(), broken);
  clock.AdvanceMS(200);
  EXPECT_EQ(GetString(a.get(), "V"), "old");
  EXPECT_TRUE(Logged(0x80090021));
  EXPECT_EQ(SetString(a.get(), "V", "mine"), 0x8024000du);
  EXPECT_EQ(Reg(), broken);
  // Mended, the file loads again and takes writes.
  WriteFile(RegPath(), "1\tA\t\t0\n0\tV\t1\tfixed\n");
  clock.AdvanceMS(200);
  EXPECT_EQ(GetString(a.get(), "V"), "fixed");
  EXPECT_EQ(SetString(a.get(), "V", "mine"), TQ_S_OK);
}

// Text that would end a field or a line could plant keys in the file.
TEST_F(Store, RefusesTextTheFileCannotCarry) {
  Open("1\tA\t\t0\n");
  TQComPtr<ITQGDSKey> a(Sub(key_.get(), "A"));
  const std::string before = Reg();
  EXPECT_EQ(SetString(a.get(), "V", "x\n1\tEvil\t\t0"), 0x8024000du);
  EXPECT_EQ(SetString(a.get(), "V\tW", "x"), 0x8024000du);
  EXPECT_EQ(SetString(a.get(), "V\nW", "x"), 0x8024000du);
  EXPECT_EQ(SetString(a.get(), std::string(256, 'v').c_str(), "x"), 0x8024000du);
  EXPECT_EQ(SetString(a.get(), "V", std::string(2048, 'x').c_str()), 0x8024000du);
  ITQGDSKey* k = nullptr;
  EXPECT_EQ(a->CreateSubKey("B\n1\tEvil", "", 0, &k), 0x8024000du);
  EXPECT_EQ(a->CreateSubKey("B\tC", "", 0, &k), 0x8024000du);
  EXPECT_EQ(a->CreateSubKey("B", "c\tx", 0, &k), 0x8024000du);
  EXPECT_EQ(a->CreateSubKey("B\\\\C", "", 0, &k), 0x8024000du);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(Reg(), before);
  // The longest string the file carries back whole, and a tab, are fine.
  const std::string longest(2047, 'y');
  ASSERT_EQ(SetString(a.get(), "V", longest.c_str()), TQ_S_OK);
  ASSERT_EQ(SetString(a.get(), "T", "a\tb"), TQ_S_OK);
  a.reset();
  key_.reset();
  module_.reset();
  ASSERT_EQ(TQModuleGDSBasic(module_.put()), TQ_S_OK);
  ASSERT_EQ(module_->GetLocalRoot(key_.put()), TQ_S_OK);
  a.reset(Sub(key_.get(), "A"));
  EXPECT_EQ(GetString(a.get(), "V"), longest);
  EXPECT_EQ(GetString(a.get(), "T"), "a\tb");
}

// ---------------------------------------------------------------------------
// Keys and values

TEST_F(Store, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  Open("");
  TQComPtr<ITQGDSKey> k;
  ASSERT_EQ(key_->CreateSubKey("Software\\x", "", 0, k.put()), TQ_S_OK);
  ASSERT_EQ(SetDword(k.get(), "Port", 1), TQ_S_OK);
  ASSERT_EQ(SetDword(k.get(), "PORT", 2), TQ_S_OK);
  TQComPtr<ITQGDSKey> same(Sub(key_.get(), "\\SOFTWARE\\X"));
  TQULONG type = 0, v = 0, len = 4;
  ASSERT_EQ(same->GetValue("port", &type, reinterpret_cast<unsigned char*>(&v), &len), TQ_S_OK);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(Reg(), "1\tSoftware\t\t0\n2\tx\t\t0\n0\tPort\t4\t2\n");
}

TEST_F(Store, GetValueBufferSizes) {
  Open("1\tA\t\t0\n0\tS\t1\thello\n");
  TQComPtr<ITQGDSKey> a(Sub(key_.get(), "A"));
  unsigned char buf[16];
  std::memset(buf, '#', sizeof buf);
  TQULONG type = 0, len = 5;
  EXPECT_EQ(a->GetValue("S", &type, buf, &len), 0x80240018u);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "hello#");
  EXPECT_EQ(a->GetValue("S", nullptr, nullptr, &len), TQ_S_OK);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(a->GetValue("S", &type, buf, &len), TQ_S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "hello");
  EXPECT_EQ(a->GetValue("missing", &type, buf, &len), 0x8024000du);
}

TEST_F(Store, AValueNeverChangesTypeAndOnlyStringsAndNumbersAreStored) {
  Open("1\tA\t\t0\n0\tS\t1\ttext\n");
  InitWithLog();
  TQComPtr<ITQGDSKey> a(Sub(key_.get(), "A"));
  EXPECT_EQ(SetDword(a.get(), "S", 5), 0x8024000du);
  EXPECT_TRUE(Logged(0x80090015));
  EXPECT_EQ(GetString(a.get(), "S"), "text");
  log_.Reset();
  TQULONG v = 1;
  EXPECT_EQ(a->SetValue("New", 3, reinterpret_cast<unsigned char*>(&v), 4), 0x8024000du);
  EXPECT_TRUE(Logged(0x80090015));
  EXPECT_EQ(a->SetValue("S", 3, reinterpret_cast<unsigned char*>(&v), 4), 0x8024000du);
  EXPECT_TRUE(Logged(0x80090013));
  EXPECT_EQ(a->GetValue("New", nullptr, nullptr, &v), 0x8024000du);
}

TEST_F(Store, CreateSubKey) {
  Open("1\tTop\t\t0\n");
  TQComPtr<ITQGDSKey> top(Sub(key_.get(), "Top"));
  TQComPtr<ITQGDSKey> c;
  ASSERT_EQ(top->CreateSubKey("A\\B\\C", "leaf", 0, c.put()), TQ_S_OK);
  EXPECT_EQ(Reg(), "1\tTop\t\t0\n2\tA\t\t0\n3\tB\t\t0\n4\tC\tleaf\t0\n");
  // An existing key comes back unchanged and nothing is written.
  struct stat before;
  ASSERT_EQ(stat(RegPath().c_str(), &before), 0);
  TQComPtr<ITQGDSKey> again;
  ASSERT_EQ(top->CreateSubKey("a\\b\\c", "other", 0, again.put()), TQ_S_OK);
  ASSERT_NE(again.get(), nullptr);
  struct stat after;
  ASSERT_EQ(stat(RegPath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_NE(Reg().find("\tleaf\t"), std::string::npos);
  TQComPtr<ITQGDSKey> k;
  EXPECT_EQ(top->CreateSubKey("\\Abs", "", 0, k.put()), 0x8024000du);
  EXPECT_EQ(top->CreateSubKey("x", "", 0, nullptr), 0x80240002u);
  // Below a key other than the root: a full path of 255 fits, 256 does not.
  const std::string own = "\\Top";
  std::string name255(255 - own.size() - 1, 'n');
  ASSERT_EQ(top->CreateSubKey(name255.c_str(), "", 0, k.put()), TQ_S_OK);
  k.reset();
  std::string name256(256 - own.size() - 1, 'n');
  EXPECT_EQ(top->CreateSubKey(name256.c_str(), "", 0, k.put()), 0x8024000du);
  // Below the root the check counts a separator too: 253 characters at most.
  ASSERT_EQ(key_->CreateSubKey(std::string(253, 't').c_str(), "", 0, k.put()), TQ_S_OK);
  k.reset();
  InitWithLog();
  EXPECT_EQ(key_->CreateSubKey(std::string(254, 't').c_str(), "", 0, k.put()), 0x8024000du);
  EXPECT_TRUE(Logged(0x80090009));
}

TEST_F(Store, GetSubKeyAndDeleteKey) {
  Open("1\tSOFTWARE\t\t0\n2\tA\t\t0\n3\tB\t\t0\n");
  TQComPtr<ITQGDSKey> a(Sub(key_.get(), "SOFTWARE\\A"));
  // A stale out-pointer, so that the clearing shows.
  ITQGDSKey* stale = reinterpret_cast<ITQGDSKey*>(1);
  EXPECT_EQ(a->GetSubKey(nullptr, &stale), TQ_S_OK);
  EXPECT_EQ(stale, nullptr);
  TQComPtr<ITQGDSKey> k;
  EXPECT_EQ(a->GetSubKey("", k.put()), TQ_S_OK);
  EXPECT_EQ(a->GetSubKey("missing", k.put()), 0x8024000du);
  ASSERT_EQ(a->GetSubKey("\\SOFTWARE", k.put()), TQ_S_OK);
  k.reset();
  EXPECT_EQ(a->GetSubKey("x", nullptr), 0x80240002u);

  InitWithLog();
  EXPECT_EQ(key_->DeleteKey("SOFTWARE\\A"), 0x8024000du);
  EXPECT_TRUE(Logged(0x8009001d));
  EXPECT_EQ(a->DeleteKey("nothere"), 0x8024000du);
  TQComPtr<ITQGDSKey> b(Sub(a.get(), "B"));
  ASSERT_EQ(a->DeleteKey("B"), TQ_S_OK);
  // A key whose path went away reports it.
  TQULONG len = 0;
  EXPECT_EQ(b->GetValue("x", nullptr, nullptr, &len), 0x8024000du);
  EXPECT_TRUE(Logged(0x80090012));
  // The message's arguments are the key and the operation, in this order.
  EXPECT_NE(LoggedText(log_, 0x80090012).find("The key \\SOFTWARE\\A\\B is not in the store (GetValue)."),
            std::string::npos)
      << LoggedText(log_, 0x80090012);
  ASSERT_EQ(key_->DeleteKey("SOFTWARE\\A"), TQ_S_OK);
  EXPECT_EQ(Reg(), "1\tSOFTWARE\t\t0\n");
}

TEST_F(Store, EnumerationRunsInCreationOrder) {
  Open("1\tK\t\t0\n2\tZed\t\t0\n2\tAlpha\t\t0\n0\tb\t4\t1\n");
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  ASSERT_EQ(SetDword(k.get(), "z", 1), TQ_S_OK);
  ASSERT_EQ(SetDword(k.get(), "a", 2), TQ_S_OK);
  ASSERT_EQ(SetString(k.get(), "m", "three"), TQ_S_OK);
  char name[256];
  std::vector<std::string> keys;
  for (TQULONG i = 0;; ++i) {
    TQULONG len = sizeof name;
    TQSTATUS st = k->EnumSubKeys(i, name, &len);
    if (st != TQ_S_OK) {
      EXPECT_EQ(st, 0x8024000du);
      break;
    }
    EXPECT_EQ(len, std::strlen(name));
    keys.push_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Zed", "Alpha"}));
  TQULONG len = 3;
  EXPECT_EQ(k->EnumSubKeys(0, name, &len), 0x80240018u);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(k->EnumSubKeys(0, name, nullptr), 0x8024000du);

  auto values = [&] {
    std::vector<std::string> out;
    for (TQULONG i = 0;; ++i) {
      TQULONG nl = 0, type = 0, dl = 0;
      if (k->EnumValues(i, name, &nl, &type, nullptr, &dl) != TQ_S_OK) break;
      EXPECT_EQ(nl, std::strlen(name));
      out.push_back(name);
    }
    return out;
  };
  EXPECT_EQ(values(), (std::vector<std::string>{"z", "a", "m"}));
  ASSERT_EQ(k->DeleteValue("Z"), TQ_S_OK);
  EXPECT_EQ(values(), (std::vector<std::string>{"a", "m"}));
  EXPECT_EQ(k->DeleteValue("z"), 0x8024000du);
}

TEST_F(Store, ManyValuesGrowTheArrayWithAWarningPast512) {
  Open("1\tK\t\t0\n");
  InitWithLog();
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  ASSERT_EQ(SetString(k.get(), "seed", "x"), TQ_S_OK);
  // Write the values straight into the file: one flush instead of 513.
  std::string file = "1\tK\t\t0\n";
  for (int i = 0; i < 512; ++i) file += "0\tv" + std::to_string(i) + "\t4\t" + std::to_string(i) + "\n";
  k.reset();
  key_.reset();
  module_.reset();
  Open(file);
  InitWithLog();
  log_.Reset();
  k.reset(Sub(key_.get(), "K"));
  EXPECT_FALSE(Logged(0x80090014));
  ASSERT_EQ(SetDword(k.get(), "v512", 512), TQ_S_OK);
  EXPECT_TRUE(Logged(0x80090014));
  TQULONG v = 0, len = 4;
  ASSERT_EQ(k->GetValue("V512", nullptr, reinterpret_cast<unsigned char*>(&v), &len), TQ_S_OK);
  EXPECT_EQ(v, 512u);
}

// A subtree map entry whose backend cannot be built leaves its subtree in
// the registry file.
TEST_F(Store, UnservedSubtreeMapsLeaveTheirSubtreesLocal) {
  Open("1\tSOFTWARE\t\t0\n2\tQuintara\t\t0\n3\tRodadorodoz Uvorez\t\t0\n4\tGDS\t\t0\n"
       "5\tSUBTREEMAPS\t\t0\n6\tApps\t\t0\n0\tSubtreeKey\t1\t\\SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\Apps\n"
       "0\tBackend\t1\tnowhere\n0\tType\t1\tldap\n");
  TQComPtr<ITQGDSKey> product(Sub(key_.get(), TQ_PRODUCT_ROOT_KEY));
  TQComPtr<ITQGDSKey> x;
  ASSERT_EQ(product->CreateSubKey("Apps\\X", "", 0, x.put()), TQ_S_OK);
  ASSERT_EQ(SetString(x.get(), "V", "local"), TQ_S_OK);
  EXPECT_NE(Reg().find("4\tApps\t\t0\n5\tX\t\t0\n0\tV\t1\tlocal\n"), std::string::npos);
  ASSERT_EQ(product->DeleteKey("Apps\\X"), TQ_S_OK);
}

// ---------------------------------------------------------------------------
// The module

TEST_F(Store, ModuleRegistrationCountsAndAdministration) {
  Open("");
  TQComPtr<ITQObject> o;
  EXPECT_NE(ctx_.GetObject("IID_ITQModuleGDS", 0, 0, 0, o.put(), nullptr), TQ_S_OK);
  InitWithLog();
  ASSERT_EQ(ctx_.GetObject("IID_ITQModuleGDS", 0, 0, 0, o.put(), nullptr), TQ_S_OK);
  o.reset();
  TQComPtr<ITQGDSAdmin> admin;
  ASSERT_EQ(tqtest::RootDir().empty(), false);
  ASSERT_EQ(TQContextGet(ctx_.AsObject(), "IID_ITQGDSAdmin", admin.put()), TQ_S_OK);
  TQULONG ms = 0;
  EXPECT_EQ(admin->GetRefreshTime(&ms), TQ_S_OK);
  EXPECT_EQ(ms, 100u);
  EXPECT_EQ(admin->SetRefreshTime(600001), 0x80240002u);
  EXPECT_EQ(admin->GetRefreshTime(&ms), TQ_S_OK);
  EXPECT_EQ(ms, 100u);
  EXPECT_EQ(admin->SetRefreshTime(600000), TQ_S_OK);
  EXPECT_EQ(admin->GetRefreshTime(&ms), TQ_S_OK);
  EXPECT_EQ(ms, 600000u);
  EXPECT_EQ(admin->GetRefreshTime(nullptr), 0x80240002u);
  admin->SetRefreshTime(100);
  admin.reset();

  // The library has the log: asking the module for it gives the captured one.
  TQComPtr<ITQObject> got;
  ASSERT_EQ(module_->GetEventLog(got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), log_.AsObject());
  got.reset();
  EXPECT_EQ(module_->GetEventLog(nullptr), 0x80240014u);

  // The local root is one object.
  TQComPtr<ITQGDSKey> again;
  ASSERT_EQ(module_->GetLocalRoot(again.put()), TQ_S_OK);
  EXPECT_EQ(again.get(), key_.get());
  again.reset();
  EXPECT_EQ(module_->GetLocalRoot(nullptr), 0x80240002u);

  // A module made now is registered at once, replacing the first.
  TQComPtr<ITQModuleGDS> second;
  ASSERT_EQ(TQModuleGDSBasic(second.put()), TQ_S_OK);
  ASSERT_EQ(ctx_.GetObject("IID_ITQModuleGDS", 0, 0, 0, o.put(), nullptr), TQ_S_OK);
  EXPECT_EQ(o.get(), static_cast<ITQObject*>(second.get()));
  o.reset();
  ctx_.Clear();
  second.reset();
  EXPECT_EQ(TQModuleGDSBasic(nullptr), 0x80240002u);
}

// Every context the process starts gets a store module of its own: a second
// bootstrap makes its module while the first context is shared, which
// registers it there at once, and then starts it with the new context.  The
// new context holds it from then on and the first gets its own module back.
TEST_F(Store, EachContextStartedHoldsItsOwnStoreModule) {
  Open("");
  auto storeOf = [](ITQContext* ctx) {
    TQComPtr<ITQObject> o;
    if (ctx->GetObject("IID_ITQModuleGDS", 0, 0, 0, o.put(), nullptr) != TQ_S_OK) o.reset();
    return o;
  };
  InitWithLog();
  ITQObject* const first = module_.get();
  TQComPtr<tqtest::FakeContext> other(new tqtest::FakeContext);
  TQComPtr<ITQModuleGDS> second;
  ASSERT_EQ(TQModuleGDSBasic(second.put()), TQ_S_OK);
  EXPECT_EQ(storeOf(&ctx_).get(), static_cast<ITQObject*>(second.get())) << "made while the context is shared";
  // Started with a context of its own, twice (the second is only counted).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(second->Init(other->AsObject()), TQ_S_OK);
    EXPECT_EQ(storeOf(other.get()).get(), static_cast<ITQObject*>(second.get()));
    EXPECT_EQ(storeOf(&ctx_).get(), first) << "the first context has its own back";
    TQComPtr<ITQGDSAdmin> admin;
    EXPECT_EQ(TQContextGet(other->AsObject(), "IID_ITQGDSAdmin", admin.put()), TQ_S_OK);
  }

  // A module started again with the first context stays out of the second,
  // and one already counted does not displace the first context's module.
  ASSERT_EQ(module_->Init(ctx_.AsObject()), TQ_S_OK);
  ASSERT_EQ(second->Init(ctx_.AsObject()), TQ_S_OK);
  EXPECT_EQ(storeOf(&ctx_).get(), first);
  EXPECT_EQ(storeOf(other.get()).get(), static_cast<ITQObject*>(second.get()));

  // A module made now (the first context is shared again) and never started
  // elsewhere keeps the place it took.
  TQComPtr<ITQModuleGDS> third;
  ASSERT_EQ(TQModuleGDSBasic(third.put()), TQ_S_OK);
  EXPECT_EQ(storeOf(&ctx_).get(), static_cast<ITQObject*>(third.get()));
  EXPECT_EQ(storeOf(other.get()).get(), static_cast<ITQObject*>(second.get()));
  other->Clear();
  ctx_.Clear();
  third.reset();
  second.reset();
}

TEST_F(Store, QueryInterfaceAndClientHolders) {
  Open("");
  TQComPtr<ITQModuleGDS> same;
  EXPECT_EQ(module_->QueryInterface(IID_ITQModuleGDS, same.put_void()), TQ_S_OK);
  same.reset();
  void* p = nullptr;
  EXPECT_EQ(module_->QueryInterface(IID_ITQGDSKey, &p), 0x80240015u);
  EXPECT_EQ(module_->QueryInterface(IID_ITQModule, nullptr), 0x80240014u);
  TQComPtr<ITQEventLogClient> elc;
  ASSERT_EQ(module_->QueryInterface(IID_ITQEventLogClient, elc.put_void()), TQ_S_OK);
  ASSERT_EQ(elc->SetObject(log_.AsObject()), TQ_S_OK);
  TQComPtr<ITQObject> got;
  ASSERT_EQ(module_->GetEventLog(got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), log_.AsObject());
  got.reset();
  elc->SetObject(nullptr);
  elc.reset();
  EXPECT_EQ(key_->QueryInterface(IID_ITQModule, &p), 0x80240015u);
  EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);
}

TEST_F(Store, AnUnreadableRegistryFileLeavesTheModuleWithoutRoot) {
  ASSERT_EQ(TQModuleGDSBasic(module_.put()), TQ_S_OK);  // no reg.dat at all
  EXPECT_EQ(module_->GetLocalRoot(key_.put()), 0x8024000du);
}

TEST_F(Store, FactoryAndCreatorReachTheModuleThroughTheCoreLibrary) {
  Open("1\tA\t\t0\n");
  void* lib = dlopen(tqtest::LibPath("dirsvc").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  TQComPtr<IClassFactory> cf;
  ASSERT_EQ(TQLibraryCreateClassFactory(lib, CLSID_TQModuleGDS_Basic, cf.put()), TQ_S_OK);
  TQComPtr<ITQModuleGDS> m;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleGDS, m.put_void()), TQ_S_OK);
  cf.reset();
  TQComPtr<ITQGDSKey> root;
  ASSERT_EQ(m->GetLocalRoot(root.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> a(Sub(root.get(), "A"));
  a.reset();
  root.reset();
  m.reset();
  dlclose(lib);
}

// A file of 100,000 values in keys at several depths, loaded, rewritten by
// a change and loaded again: every key and value comes back as written, in
// order, and the rewritten file is the canonical form of the original.
TEST_F(Store, AHundredThousandValuesSurviveLoadAndRewrite) {
  struct Val {
    std::string name;
    TQULONG type;
    TQULONG number;
    std::string text;
  };
  struct Key {
    std::string path;  // below the root, without the leading backslash
    std::vector<Val> values;
  };
  std::vector<Key> keys;
  std::string file, canonical;
  int values = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        std::vector<std::string> parts = {"App" + std::to_string(a), "Part" + std::to_string(b),
                                          "Leaf " + std::to_string(c)};
        for (size_t depth = 0; depth < parts.size(); ++depth) {
          // Keys above the leaves appear once, before their first child.
          if (depth < 2 && (depth == 0 ? (b != 0 || c != 0) : c != 0)) continue;
          std::string path;
          for (size_t i = 0; i <= depth; ++i) path += (i ? "\\" : "") + parts[i];
          std::string head = std::to_string(depth + 1) + "\t" + parts[depth] + "\tcls" + std::to_string(depth) +
                             "\t0\n";
          file += head;
          canonical += head;
          keys.push_back({path, {}});
          if (depth < 2) continue;
          for (int v = 0; v < 100; ++v, ++values) {
            Val val;
            val.name = "V" + std::to_string(v) + (v % 7 == 0 ? " spaced" : "");
            int seed = values * 31 + v;
            if (v % 3 == 0) {
              val.type = 4;
              val.number = seed % 5 == 0 ? 0u - TQULONG(seed) : TQULONG(seed) * 7919u;
              std::string n = std::to_string(TQLONG(val.number));
              // Hexadecimal now and then: written back in decimal.
              file += "0\t" + val.name + "\t4\t" +
                      (v % 9 == 0 ? "0x" + ([&] {
                                      char hex[16];
                                      std::snprintf(hex, sizeof hex, "%x", unsigned(val.number));
                                      return std::string(hex);
                                    })()
                                  : n) +
                      "\n";
              canonical += "0\t" + val.name + "\t4\t" + n + "\n";
            } else {
              val.type = 1;
              val.number = 0;
              val.text = v % 10 == 1 ? "" : "text " + std::to_string(seed) + std::string(size_t(seed % 40), 'x');
              if (v == 50) val.text = std::string(2047, 'L');
              file += "0\t" + val.name + "\t1\t" + val.text + "\n";
              canonical += "0\t" + val.name + "\t1\t" + val.text + "\n";
            }
            keys.back().values.push_back(val);
          }
        }
      }
    }
  }
  ASSERT_EQ(values, 100000);
  auto compare = [&](ITQGDSKey* root) {
    char name[256];
    std::vector<unsigned char> data(4096);
    for (const Key& k : keys) {
      TQComPtr<ITQGDSKey> key;
      ASSERT_EQ(root->GetSubKey(k.path.c_str(), key.put()), TQ_S_OK) << k.path;
      TQULONG i = 0;
      for (const Val& v : k.values) {
        TQULONG nlen = sizeof name, type = 0, dlen = TQULONG(data.size());
        ASSERT_EQ(key->EnumValues(i++, name, &nlen, &type, data.data(), &dlen), TQ_S_OK) << k.path;
        ASSERT_EQ(std::string(name), v.name) << k.path;
        ASSERT_EQ(type, v.type) << k.path << " " << v.name;
        if (v.type == 4) {
          TQULONG n = 0;
          std::memcpy(&n, data.data(), 4);
          ASSERT_EQ(dlen, 4u);
          ASSERT_EQ(n, v.number) << k.path << " " << v.name;
        } else {
          ASSERT_EQ(dlen, v.text.size() + 1) << k.path << " " << v.name;
          ASSERT_EQ(std::string(reinterpret_cast<char*>(data.data())), v.text) << k.path << " " << v.name;
        }
      }
      TQULONG nlen = sizeof name, dlen = TQULONG(data.size());
      EXPECT_EQ(key->EnumValues(i, name, &nlen, nullptr, data.data(), &dlen), 0x8024000du);
    }
  };
  Open(file);
  compare(key_.get());
  if (HasFatalFailure()) return;
  // A change rewrites the whole file from the tree.
  TQComPtr<ITQGDSKey> first(Sub(key_.get(), "App0"));
  ASSERT_EQ(SetDword(first.get(), "Added", 1), TQ_S_OK);
  first.reset();
  std::string rewritten = Reg();
  std::string expected = canonical;
  expected.insert(expected.find('\n') + 1, "0\tAdded\t4\t1\n");
  EXPECT_TRUE(rewritten == expected) << "the rewritten file differs from the canonical form";
  // A new store loads the rewritten file to the same keys and values.
  TQComPtr<ITQModuleGDS> again;
  ASSERT_EQ(TQModuleGDSBasic(again.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> root;
  ASSERT_EQ(again->GetLocalRoot(root.put()), TQ_S_OK);
  keys.front().values.insert(keys.front().values.begin(), Val{"Added", 4, 1, ""});
  compare(root.get());
}

// ---------------------------------------------------------------------------
// Threads and processes

TEST_F(Store, ThreadsWriteAndReadConcurrently) {
  Open("1\tK\t\t0\n");
  InitWithLog();  // makes the process lock
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(SetDword(k.get(), name.c_str(), TQULONG(i)), TQ_S_OK);
        TQULONG v = 99, len = 4;
        EXPECT_EQ(k->GetValue(name.c_str(), nullptr, reinterpret_cast<unsigned char*>(&v), &len), TQ_S_OK);
        EXPECT_EQ(v, TQULONG(i));
        TQComPtr<ITQGDSKey> sub;
        EXPECT_EQ(k->CreateSubKey(("S" + std::to_string(i)).c_str(), "", 0, sub.put()), TQ_S_OK);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string file = Reg();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      std::string line = "0\tt" + std::to_string(t) + "_" + std::to_string(i) + "\t4\t" + std::to_string(i) + "\n";
      EXPECT_NE(file.find(line), std::string::npos) << line;
    }
  }
}

// One store used by several threads with no module initialised, while a
// second store of the process rewrites the same file so that the first one
// reloads its tree under its readers.  Every write reported done is kept.
TEST_F(Store, OneStoreSharedByThreadsWithoutInit) {
  Open("1\tK\t\t0\n0\tSeed\t1\tseed\n");
  TQComPtr<ITQModuleGDS> other;
  ASSERT_EQ(TQModuleGDSBasic(other.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> otherRoot;
  ASSERT_EQ(other->GetLocalRoot(otherRoot.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  TQComPtr<ITQGDSKey> otherK(Sub(otherRoot.get(), "K"));
  constexpr int kWriters = 3, kEach = 30;
  std::atomic<int> writersLeft{kWriters + 1};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "w" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(SetDword(k.get(), name.c_str(), TQULONG(i)), TQ_S_OK);
        TQComPtr<ITQGDSKey> sub;
        EXPECT_EQ(k->CreateSubKey(("S" + std::to_string(t) + "_" + std::to_string(i)).c_str(), "", 0, sub.put()),
                  TQ_S_OK);
      }
      --writersLeft;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      std::string name = "o_" + std::to_string(i);
      EXPECT_EQ(SetString(otherK.get(), name.c_str(), "from the other store"), TQ_S_OK);
    }
    --writersLeft;
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      char name[256];
      unsigned char data[64];
      while (writersLeft.load() > 0) {
        EXPECT_EQ(GetString(k.get(), "Seed"), "seed");
        for (TQULONG i = 0;; ++i) {
          TQULONG nlen = sizeof name, type = 0, dlen = sizeof data;
          if (k->EnumValues(i, name, &nlen, &type, data, &dlen) != TQ_S_OK) break;
        }
        for (TQULONG i = 0;; ++i) {
          TQULONG nlen = sizeof name;
          if (k->EnumSubKeys(i, name, &nlen) != TQ_S_OK) break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string file = Reg();
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string v = "0\tw" + std::to_string(t) + "_" + std::to_string(i) + "\t4\t" + std::to_string(i) + "\n";
      EXPECT_NE(file.find(v), std::string::npos) << v;
      std::string sub = "\tS" + std::to_string(t) + "_" + std::to_string(i) + "\t";
      EXPECT_NE(file.find(sub), std::string::npos) << sub;
    }
  }
  for (int i = 0; i < kEach; ++i) {
    std::string v = "0\to_" + std::to_string(i) + "\t1\tfrom the other store\n";
    EXPECT_NE(file.find(v), std::string::npos) << v;
  }
}

// A registry file missing for a moment is taken up again when it is back.
TEST_F(Store, AFileMissingForAMomentIsTakenUpAgain) {
  Open("1\tK\t\t0\n");
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  ASSERT_EQ(std::rename(RegPath().c_str(), (RegPath() + ".away").c_str()), 0);
  EXPECT_EQ(SetDword(k.get(), "N", 1), 0x8024000du);
  ASSERT_EQ(std::rename((RegPath() + ".away").c_str(), RegPath().c_str()), 0);
  EXPECT_EQ(SetDword(k.get(), "N", 2), TQ_S_OK);
  EXPECT_EQ(Reg(), "1\tK\t\t0\n0\tN\t4\t2\n");
  k.reset();

  // A module made while the file was missing gets its root once it is there.
  ASSERT_EQ(std::rename(RegPath().c_str(), (RegPath() + ".away").c_str()), 0);
  TQComPtr<ITQModuleGDS> later;
  ASSERT_EQ(TQModuleGDSBasic(later.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> root;
  EXPECT_EQ(later->GetLocalRoot(root.put()), 0x8024000du);
  ASSERT_EQ(std::rename((RegPath() + ".away").c_str(), RegPath().c_str()), 0);
  ASSERT_EQ(later->GetLocalRoot(root.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> k2(Sub(root.get(), "K"));
  ASSERT_NE(k2.get(), nullptr);
  EXPECT_EQ(SetDword(k2.get(), "N", 3), TQ_S_OK);
  EXPECT_EQ(Reg(), "1\tK\t\t0\n0\tN\t4\t3\n");
}

// A rewrite keeps the file's owner, group and mode, and a symbolic link
// keeps naming the file it names.
TEST_F(Store, ARewriteKeepsOwnerModeAndLink) {
  Open("1\tK\t\t0\n");
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(RegPath().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(RegPath().c_str(), 0640), 0);
  ASSERT_EQ(SetDword(k.get(), "N", 1), TQ_S_OK);
  struct stat st;
  ASSERT_EQ(stat(RegPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  k.reset();
  key_.reset();
  module_.reset();

  ASSERT_EQ(std::system(("mkdir -p " + root_ + "/data").c_str()), 0);
  const std::string real = root_ + "/data/real.dat";
  WriteFile(real, "1\tL\t\t0\n");
  ASSERT_EQ(unlink(RegPath().c_str()), 0);
  ASSERT_EQ(symlink("../data/real.dat", RegPath().c_str()), 0);
  ASSERT_EQ(TQModuleGDSBasic(module_.put()), TQ_S_OK);
  ASSERT_EQ(module_->GetLocalRoot(key_.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> l(Sub(key_.get(), "L"));
  ASSERT_EQ(SetDword(l.get(), "N", 2), TQ_S_OK);
  ASSERT_EQ(lstat(RegPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real), "1\tL\t\t0\n0\tN\t4\t2\n");
  // Nothing is left beside either of them.
  for (const std::string& dir : {root_ + "/registry", root_ + "/data"}) {
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (struct dirent* e = readdir(d)) files += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(files, 1) << dir;
  }
  // Another process's write through the link is seen, and the next write
  // starts from it.
  WriteFile(real, "1\tL\t\t0\n0\tN\t4\t5\n");
  ASSERT_EQ(SetDword(l.get(), "M", 6), TQ_S_OK);
  EXPECT_EQ(ReadFile(real), "1\tL\t\t0\n0\tN\t4\t5\n0\tM\t4\t6\n");
}

int Wait(int pid);

// A writer that could not give the new file the old one's owner leaves the
// file as it is and reports the failure.
TEST_F(Store, AWriterThatCannotKeepTheOwnerChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  WriteFile(RegPath(), "1\tK\t\t0\n");
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/registry").c_str(), 0777), 0);
  ASSERT_EQ(chmod(RegPath().c_str(), 0666), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    ITQModuleGDS* m = nullptr;
    ITQGDSKey* root = nullptr;
    ITQGDSKey* k = nullptr;
    if (TQModuleGDSBasic(&m) != TQ_S_OK || m->GetLocalRoot(&root) != TQ_S_OK ||
        root->GetSubKey("K", &k) != TQ_S_OK)
      _exit(3);
    TQULONG v = 1;
    _exit(k->SetValue("N", 4, reinterpret_cast<unsigned char*>(&v), 4) == 0x8024000du ? 0 : 4);
  }
  EXPECT_EQ(Wait(pid), 0);
  struct stat st;
  ASSERT_EQ(stat(RegPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(Reg(), "1\tK\t\t0\n");
  DIR* d = opendir((root_ + "/registry").c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (struct dirent* e = readdir(d)) files += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(files, 1);
}

// Temporaries of a writer that died before renaming its file are removed
// when a store opens the file; other names beside it are kept.
TEST_F(Store, TemporariesOfADeadWriterAreRemovedAtOpen) {
  const std::string dir = root_ + "/registry/";
  WriteFile(dir + "reg.dat.a1B2c3", "1\tHalf");
  WriteFile(dir + "reg.dat.Zz9Zz9", "");
  for (const char* keep : {"reg.dat.bak", "reg.dat.a1B2c3d", "reg.dat.a1-2c3", "other.dat.a1B2c3"}) {
    WriteFile(dir + keep, "keep");
  }
  // A writer killed between writing its file and renaming it.
  pid_t pid = fork();
  if (pid == 0) {
    std::string tmp = dir + "reg.dat.XXXXXX";
    int fd = mkstemp(tmp.data());
    const char half[] = "1\tDead\t\t0\n";
    if (fd >= 0 && write(fd, half, sizeof half - 1) == ssize_t(sizeof half - 1)) kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  Open("1\tK\t\t0\n");
  std::vector<std::string> left;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') left.push_back(e->d_name);
  }
  closedir(d);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.dat.a1B2c3", "reg.dat", "reg.dat.a1-2c3", "reg.dat.a1B2c3d",
                                            "reg.dat.bak"}));
}

// A rewrite and the removal of a dead writer's temporary are made durable:
// the registry directory is synced after the rename (and the unlink), so a
// power loss cannot bring the old file back after SetValue returned 0.
TEST_F(Store, RewritesAndRemovedTemporariesSyncTheDirectory) {
  char real[PATH_MAX];
  ASSERT_NE(realpath((root_ + "/registry").c_str(), real), nullptr);
  const std::string dir = real;
  WriteFile(root_ + "/registry/reg.dat.a1B2c3", "1\tHalf");
  TakeSyncedDirs();
  Open("1\tK\t\t0\n");
  EXPECT_EQ(TakeSyncedDirs(), std::vector<std::string>{dir});  // the temporary's removal
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  ASSERT_NE(k.get(), nullptr);
  ASSERT_EQ(SetString(k.get(), "S", "v"), TQ_S_OK);
  EXPECT_EQ(TakeSyncedDirs(), std::vector<std::string>{dir});
  EXPECT_EQ(Reg(), "1\tK\t\t0\n0\tS\t1\tv\n");
}

// An event log that holds the logging thread until it is let go.
class GateLog : public tqtest::CaptureLog {
 public:
  TQSTATUS WriteLog(TQLONG, TQULONG, const char*) override {
    std::unique_lock<std::mutex> l(mu_);
    if (armed_ && !entered_) {  // holds the first logging thread only
      entered_ = true;
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(5), [&] { return !armed_; });
    }
    return TQ_S_OK;
  }
  void Arm() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = true;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, entered_ = false;
};

// A second module of the process going away leaves the first one's threads
// ordered by the process lock.
TEST_F(Store, ReleasingAnotherModuleKeepsThreadsApart) {
  Open("1\tK\t\t0\n0\tS\t1\ttext\n");
  GateLog gate;
  ctx_.SetObject("IID_ITQModuleNLS", 0, 0, 0, nls_.AsObject(), nullptr, nullptr, 0);
  ctx_.SetObject("IID_ITQEventLog", 0, 0, 0, gate.AsObject(), nullptr, nullptr, 0);
  ASSERT_EQ(module_->Init(ctx_.AsObject()), TQ_S_OK);
  TQComPtr<ITQModuleGDS> second;
  ASSERT_EQ(TQModuleGDSBasic(second.put()), TQ_S_OK);
  ctx_.Clear();
  second.reset();

  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  gate.Arm();
  // The refused type change logs while its writer holds the store.
  std::thread writer([&] { EXPECT_EQ(SetDword(k.get(), "S", 5), 0x8024000du); });
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<bool> read{false};
  std::thread reader([&] {
    EXPECT_EQ(GetString(k.get(), "S"), "text");
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(read.load());
  gate.Open();
  writer.join();
  reader.join();
  EXPECT_TRUE(read.load());
  k.reset();
  module_->SetEventLog(nullptr);
}

// A file lock belongs to the process: another module of the same process
// opening or closing the registry file must not drop a writer's lock.
TEST_F(Store, AnotherModuleOfTheProcessLeavesAWritersFileLockInPlace) {
  Open("1\tK\t\t0\n0\tS\t1\ttext\n");
  GateLog gate;
  ctx_.SetObject("IID_ITQModuleNLS", 0, 0, 0, nls_.AsObject(), nullptr, nullptr, 0);
  ctx_.SetObject("IID_ITQEventLog", 0, 0, 0, gate.AsObject(), nullptr, nullptr, 0);
  ASSERT_EQ(module_->Init(ctx_.AsObject()), TQ_S_OK);
  ctx_.Clear();
  TQComPtr<ITQModuleGDS> older;
  ASSERT_EQ(TQModuleGDSBasic(older.put()), TQ_S_OK);
  ctx_.Clear();

  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  gate.Arm();
  std::thread writer([&] { EXPECT_EQ(SetDword(k.get(), "S", 5), 0x8024000du); });
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<bool> done{false};
  std::thread other([&] {
    older.reset();
    TQComPtr<ITQModuleGDS> newer;
    EXPECT_EQ(TQModuleGDSBasic(newer.put()), TQ_S_OK);
    ctx_.Clear();
    newer.reset();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Another process finds the file still locked.
  const std::string path = RegPath();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    _exit(fd >= 0 && lockf(fd, F_TLOCK, 0) != 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(done.load());
  gate.Open();
  writer.join();
  other.join();
  k.reset();
  module_->SetEventLog(nullptr);
}

// Runs `body` in a child process with its own store module; returns its exit status.
template <class F>
int InChild(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    ITQModuleGDS* m = nullptr;
    ITQGDSKey* root = nullptr;
    if (TQModuleGDSBasic(&m) != TQ_S_OK || m->GetLocalRoot(&root) != TQ_S_OK) _exit(2);
    int rc = body(root);
    _exit(rc);
  }
  return pid;
}

int Wait(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(Store, ProcessesSerialiseWritesAndNoWriteIsLost) {
  Open("1\tK\t\t0\n");
  std::vector<int> pids;
  for (int p = 0; p < 3; ++p) {
    pids.push_back(InChild([p](ITQGDSKey* root) {
      TQComPtr<ITQGDSKey> k;
      if (root->GetSubKey("K", k.put()) != TQ_S_OK) return 3;
      for (int i = 0; i < 20; ++i) {
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        TQULONG v = TQULONG(i);
        if (k->SetValue(name.c_str(), 4, reinterpret_cast<unsigned char*>(&v), 4) != TQ_S_OK) return 4;
      }
      return 0;
    }));
  }
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(SetDword(k.get(), ("parent" + std::to_string(i)).c_str(), 1), TQ_S_OK);
  for (int pid : pids) EXPECT_EQ(Wait(pid), 0);
  std::string file = Reg();
  for (int p = 0; p < 3; ++p) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_NE(file.find("0\tp" + std::to_string(p) + "_" + std::to_string(i) + "\t4\t"), std::string::npos);
    }
  }
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(file.find("0\tparent" + std::to_string(i) + "\t4\t1\n"), std::string::npos);
}

TEST_F(Store, ReadersReloadAnotherProcessesChangeAfterTheRefreshTime) {
  tqtest::TestClock clock;
  Open("1\tK\t\t0\n0\tV\t1\tone\n");
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  EXPECT_EQ(GetString(k.get(), "V"), "one");
  auto write = [](const char* text) {
    return Wait(InChild([text](ITQGDSKey* root) {
      ITQGDSKey* child = nullptr;
      if (root->GetSubKey("K", &child) != TQ_S_OK) return 3;
      return child->SetValue("V", 1, reinterpret_cast<const unsigned char*>(text),
                             TQULONG(std::strlen(text) + 1)) == TQ_S_OK
                 ? 0
                 : 4;
    }));
  };
  ASSERT_EQ(write("two"), 0);
  clock.AdvanceMS(50);
  EXPECT_EQ(GetString(k.get(), "V"), "one");  // within the refresh time
  clock.AdvanceMS(50);
  EXPECT_EQ(GetString(k.get(), "V"), "two");

  // With the refresh time 0 readers never look again...
  InitWithLog();
  TQComPtr<ITQGDSAdmin> admin;
  ASSERT_EQ(TQContextGet(ctx_.AsObject(), "IID_ITQGDSAdmin", admin.put()), TQ_S_OK);
  ASSERT_EQ(admin->SetRefreshTime(0), TQ_S_OK);
  ASSERT_EQ(write("three"), 0);
  clock.AdvanceSeconds(10);
  EXPECT_EQ(GetString(k.get(), "V"), "two");
  // ...but a writer always starts from the file as it is, so the other
  // process's change is not lost.
  ASSERT_EQ(SetString(k.get(), "W", "x"), TQ_S_OK);
  EXPECT_EQ(Reg(), "1\tK\t\t0\n0\tV\t1\tthree\n0\tW\t1\tx\n");
  admin->SetRefreshTime(100);
}

// A registry file on a read-only file system is read; a write is refused
// with a line that says why, and the file stays as it was.  The store's
// lock between processes is then a shared record lock on the file, so a
// writer elsewhere (here through a writable view of the same directory)
// still goes on, and the read-only store reloads what it wrote.
TEST_F(Store, ARegistryOnAReadOnlyFileSystemIsReadAndRefusesWritesSayingWhy) {
  tqtest::TestClock clock;
  const std::string data = "1\tK\t\t0\n0\tV\t1\tone\n";
  WriteFile(RegPath(), data);
  const std::string ro = root_ + "/ro";
  ASSERT_EQ(std::system(("mkdir -p " + ro + "/registry").c_str()), 0);
  if (mount((root_ + "/registry").c_str(), (ro + "/registry").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{ro + "/registry"};
  if (mount(nullptr, (ro + "/registry").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "no read-only remount here: " << std::strerror(errno);
  ASSERT_NE(access((ro + "/registry/reg.dat").c_str(), W_OK), 0);
  ASSERT_EQ(errno, EROFS);

  setenv("TQ_ROOTDIR", ro.c_str(), 1);
  ASSERT_EQ(TQModuleGDSBasic(module_.put()), TQ_S_OK);
  ASSERT_EQ(module_->GetLocalRoot(key_.put()), TQ_S_OK);
  InitWithLog();
  // Said once the module can say it, at its first Init.
  EXPECT_NE(LoggedText(log_, 0x8009002d).find("(Read-only file system)"), std::string::npos)
      << LoggedText(log_, 0x8009002d);
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  ASSERT_NE(k.get(), nullptr);
  EXPECT_EQ(GetString(k.get(), "V"), "one");

  // Every kind of write is refused, each time with the reason.
  EXPECT_EQ(SetString(k.get(), "V", "two"), 0x8024000du);
  const std::string refused = "The registry file " + ro +
                              "/registry/reg.dat cannot be written (Read-only file system)";
  EXPECT_NE(LoggedText(log_, 0x8009002e).find(refused), std::string::npos) << LoggedText(log_, 0x8009002e);
  log_.Reset();
  TQComPtr<ITQGDSKey> made;
  EXPECT_NE(key_->CreateSubKey("New", "", 0, made.put()), TQ_S_OK);
  EXPECT_EQ(k->DeleteValue("V"), 0x8024000du);
  EXPECT_NE(LoggedText(log_, 0x8009002e).find("Read-only file system"), std::string::npos);
  EXPECT_EQ(GetString(k.get(), "V"), "one");
  EXPECT_EQ(Reg(), data);

  // A writer through the writable view goes on; the read-only store reads
  // its change once the refresh time has passed.
  setenv("TQ_ROOTDIR", root_.c_str(), 1);
  int writer = InChild([](ITQGDSKey* root) {
    ITQGDSKey* child = nullptr;
    if (root->GetSubKey("K", &child) != TQ_S_OK) return 3;
    const char text[] = "three";
    return child->SetValue("V", 1, reinterpret_cast<const unsigned char*>(text), sizeof text) == TQ_S_OK ? 0 : 4;
  });
  setenv("TQ_ROOTDIR", ro.c_str(), 1);
  ASSERT_EQ(Wait(writer), 0);
  clock.AdvanceMS(150);
  EXPECT_EQ(GetString(k.get(), "V"), "three");
  EXPECT_EQ(SetString(k.get(), "V", "four"), 0x8024000du);
  EXPECT_EQ(Reg(), "1\tK\t\t0\n0\tV\t1\tthree\n");
}

// A registry file the process may read but not write (another user's file)
// takes the same path: read, writes refused with the reason.
TEST_F(Store, ARegistryFileThisUserCannotWriteIsReadAndRefusesWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string data = "1\tK\t\t0\n0\tV\t1\tone\n";
  WriteFile(RegPath(), data);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/registry").c_str(), 0755), 0);
  ASSERT_EQ(chmod(RegPath().c_str(), 0644), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    ITQModuleGDS* m = nullptr;
    ITQGDSKey* root = nullptr;
    ITQGDSKey* k = nullptr;
    if (TQModuleGDSBasic(&m) != TQ_S_OK || m->GetLocalRoot(&root) != TQ_S_OK) _exit(3);
    log_.Reset();
    ctx_.SetObject("IID_ITQModuleNLS", 0, 0, 0, nls_.AsObject(), nullptr, nullptr, 0);
    ctx_.SetObject("IID_ITQEventLog", 0, 0, 0, log_.AsObject(), nullptr, nullptr, 0);
    if (m->Init(ctx_.AsObject()) != TQ_S_OK) _exit(4);
    if (root->GetSubKey("K", &k) != TQ_S_OK || GetString(k, "V") != "one") _exit(5);
    if (SetString(k, "V", "two") != 0x8024000du) _exit(6);
    if (LoggedText(log_, 0x8009002e).find("Permission denied") == std::string::npos) _exit(7);
    _exit(0);
  }
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Reg(), data);
}

TEST_F(Store, TheChangeStampMovesWithEveryChangeAReadWouldSee) {
  tqtest::TestClock clock;
  Open("1\tK\t\t0\n0\tV\t1\tone\n");
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  TQComPtr<ITQGDSStamp> stamps;
  ASSERT_EQ(k->QueryInterface(IID_ITQGDSStamp, reinterpret_cast<void**>(stamps.put())), TQ_S_OK);
  EXPECT_EQ(stamps->GetChangeStamp(nullptr), TQ_E_INVALIDARG);
  std::uint64_t before = 0, after = 0;
  ASSERT_EQ(stamps->GetChangeStamp(&before), TQ_S_OK);
  EXPECT_EQ(GetString(k.get(), "V"), "one");
  ASSERT_EQ(stamps->GetChangeStamp(&after), TQ_S_OK);
  EXPECT_EQ(after, before) << "reads change nothing";

  // A write of this process, through any key of the store.
  ASSERT_EQ(SetString(key_.get(), "W", "x"), TQ_S_OK);
  ASSERT_EQ(stamps->GetChangeStamp(&after), TQ_S_OK);
  EXPECT_NE(after, before);

  // Another process's write counts once a read would take it up.
  before = after;
  ASSERT_EQ(Wait(InChild([](ITQGDSKey* root) {
              ITQGDSKey* child = nullptr;
              if (root->GetSubKey("K", &child) != TQ_S_OK) return 3;
              return child->SetValue("V", 1, reinterpret_cast<const unsigned char*>("two"), 4) == TQ_S_OK ? 0 : 4;
            })),
            0);
  clock.AdvanceMS(50);
  ASSERT_EQ(stamps->GetChangeStamp(&after), TQ_S_OK);
  EXPECT_EQ(after, before) << "within the refresh time";
  EXPECT_EQ(GetString(k.get(), "V"), "one");
  clock.AdvanceMS(50);
  ASSERT_EQ(stamps->GetChangeStamp(&after), TQ_S_OK);
  EXPECT_NE(after, before);
  EXPECT_EQ(GetString(k.get(), "V"), "two");
}

// The stamp read without taking the store answers only while no read would
// look at the file: another store of the process read since, or a shorter
// refresh time, sends it to the file as a read would go.
TEST_F(Store, TheChangeStampLooksAtTheFileWhenAReadWould) {
  tqtest::TestClock clock;
  Open("1\tK\t\t0\n0\tV\t1\tone\n");
  TQComPtr<ITQGDSStamp> stamps;
  ASSERT_EQ(key_->QueryInterface(IID_ITQGDSStamp, reinterpret_cast<void**>(stamps.put())), TQ_S_OK);
  TQComPtr<ITQGDSKey> k(Sub(key_.get(), "K"));
  auto write_in_child = [](const char* text) {
    return Wait(InChild([text](ITQGDSKey* root) {
      ITQGDSKey* child = nullptr;
      if (root->GetSubKey("K", &child) != TQ_S_OK) return 3;
      return child->SetValue("V", 1, reinterpret_cast<const unsigned char*>(text), 4) == TQ_S_OK ? 0 : 4;
    }));
  };
  // A second store file read in between: the cache then belongs to it.
  char tmpl[] = "/tmp/tqgds2.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string other_root = tmpl;
  ASSERT_EQ(std::system(("mkdir -p " + other_root + "/registry").c_str()), 0);
  WriteFile(other_root + "/registry/reg.dat", "1\tO\t\t0\n0\tV\t1\tother\n");
  setenv("TQ_ROOTDIR", other_root.c_str(), 1);
  TQComPtr<ITQModuleGDS> other_module;
  TQComPtr<ITQGDSKey> other;
  ASSERT_EQ(TQModuleGDSBasic(other_module.put()), TQ_S_OK);
  ASSERT_EQ(other_module->GetLocalRoot(other.put()), TQ_S_OK);
  setenv("TQ_ROOTDIR", root_.c_str(), 1);

  std::uint64_t before = 0, after = 0;
  ASSERT_EQ(stamps->GetChangeStamp(&before), TQ_S_OK);
  ASSERT_EQ(stamps->GetChangeStamp(&before), TQ_S_OK);
  TQComPtr<ITQGDSKey> o(Sub(other.get(), "O"));
  EXPECT_EQ(GetString(o.get(), "V"), "other");
  ASSERT_EQ(write_in_child("two"), 0);
  ASSERT_EQ(stamps->GetChangeStamp(&after), TQ_S_OK);
  EXPECT_NE(after, before) << "the cache held the other store's stamp";
  EXPECT_EQ(GetString(k.get(), "V"), "two");

  // Refresh time lowered after the last look at the file.
  ASSERT_EQ(stamps->GetChangeStamp(&before), TQ_S_OK);
  ASSERT_EQ(write_in_child("thr"), 0);
  InitWithLog();
  TQComPtr<ITQGDSAdmin> admin;
  ASSERT_EQ(TQContextGet(ctx_.AsObject(), "IID_ITQGDSAdmin", admin.put()), TQ_S_OK);
  ASSERT_EQ(admin->SetRefreshTime(10), TQ_S_OK);
  clock.AdvanceMS(20);
  ASSERT_EQ(stamps->GetChangeStamp(&after), TQ_S_OK);
  EXPECT_NE(after, before);
  EXPECT_EQ(GetString(k.get(), "V"), "thr");
  admin->SetRefreshTime(100);

  o.reset();
  other.reset();
  other_module.reset();
  std::system(("rm -rf " + other_root).c_str());
}

}  // namespace

namespace {

// The install root the build lays out registers the module libraries, the
// host's modules among them, and names the first of those as the modules its
// host loads.
TEST(InstallRoot, RegistryFileRegistersTheBuiltModules) {
  TQComPtr<ITQModuleGDS> m;
  ASSERT_EQ(TQModuleGDSBasic(m.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> root;
  ASSERT_EQ(m->GetLocalRoot(root.put()), TQ_S_OK);
  std::vector<std::string> classes = {"{91F29780-16E1-11CF-96C8-0020AFED9A65}",
                                      "{a84f0507-a912-11cf-aa6c-524153480000}"};
  const std::vector<std::string> hostModules = tqtest::HostModules();
  classes.insert(classes.end(), hostModules.begin(), hostModules.end());
  for (const std::string& clsid : classes) {
    SCOPED_TRACE(clsid);
    std::string path = std::string(TQ_PRODUCT_ROOT_KEY) + "\\ClassImp\\" + clsid + "\\1.0";
    TQComPtr<ITQGDSKey> k;
    ASSERT_EQ(root->GetSubKey(path.c_str(), k.put()), TQ_S_OK);
    char lib[256];
    TQULONG type = 0, len = sizeof lib;
    ASSERT_EQ(k->GetValue("2000", &type, reinterpret_cast<unsigned char*>(lib), &len), TQ_S_OK);
    EXPECT_EQ(access(lib, R_OK), 0) << lib;
    k.reset();
    std::string def = std::string(TQ_PRODUCT_ROOT_KEY) + "\\ClassDef\\" + clsid;
    ASSERT_EQ(root->GetSubKey(def.c_str(), k.put()), TQ_S_OK);
  }
  TQComPtr<ITQGDSKey> host;
  ASSERT_EQ(root->GetSubKey((std::string(TQ_PRODUCT_ROOT_KEY) + "\\4.0\\CCS0\\TQHOST").c_str(), host.put()),
            TQ_S_OK);
  char text[1024] = {};
  TQULONG type = 0, len = sizeof text - 1;
  ASSERT_EQ(host->GetValue("Modules", &type, reinterpret_cast<unsigned char*>(text), &len), TQ_S_OK);
  std::string loaded = text;
  for (const std::string& clsid : hostModules) {
    if (loaded.empty()) break;
    EXPECT_EQ(loaded.rfind(clsid, 0), 0u) << loaded;
    loaded.erase(0, std::min(loaded.size(), clsid.size() + 1));
  }
  EXPECT_EQ(loaded, "");
}

}  // namespace
