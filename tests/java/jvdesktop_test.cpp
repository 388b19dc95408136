// The desktop natives: UUID texts from fixed inputs, the Ethernet address
// read from an interface directory laid out by the test, browser launches
// through a script that records its arguments, and the working directory;
// the natives of both package roots through their entry stubs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "javakit.h"
#include "java/dde/jvdesktop.h"

namespace {

using namespace std::chrono_literals;

const tqjv::NativeDecl kDecls[] = {TQJV_NATIVE_DECLS(JVDESKTOP_NATIVES){
    "quintara_squallon_dde", "OVWorkingDir", JVDESKTOP_WORKINGDIR_METHOD, JVDESKTOP_WORKINGDIR_SIG, false}};

const char* const kRoots[] = {"com/zivezevivi/dde", "quintara/squallon/dde"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string Host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tqdesk.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  const std::string& Path() const { return dir_; }
  // Writes <dir>/<name>/address.
  void Interface(const std::string& name, const std::string& address) const {
    mkdir((dir_ + "/" + name).c_str(), 0755);
    WriteFile(dir_ + "/" + name + "/address", address);
  }

 private:
  std::string dir_;
};

std::string Uuid(const unsigned char node[6], TQULONG seconds, TQULONG micros, TQULONG hr) {
  const TQULONG time[2] = {seconds, micros};
  char out[64];
  EXPECT_EQ(generate_guid(node, time, hr, out, sizeof out), TQ_S_OK);
  return out;
}

TEST(DesktopUuid, TextFromFixedInputs) {
  unsigned char node[6];
  ASSERT_TRUE(tqdde::ParseEthernetAddress("8:0:20:ab:cd:ef", node));
  struct Case {
    TQULONG seconds, micros, hr;
    const char* text;
  } cases[] = {
      // Microseconds in the low 20 bits of the first field, the high-resolution
      // value's low 12 bits above them; its bits 12-26 make the clock sequence.
      {0x12345678, 0xABCDE, 0x0F6789AB, "{9ABABCDE-5678-1234-F678-080020ABCDEF}\n"},
      // The third group is lower case and carries the version 1.
      {0x0ABCDEF0, 0, 0, "{00000000-DEF0-1abc-8000-080020ABCDEF}\n"},
      {0xFFFFFFFF, 999999, 0xFFFFFFFF, "{FFFF423F-FFFF-1fff-FFFF-080020ABCDEF}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = Uuid(node, c.seconds, c.micros, c.hr);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), 39u);
  }
  EXPECT_EQ(uuid_c_version, 1);
  EXPECT_EQ(uuid_c_version_highest, 2);

  // A buffer without room for the text and its terminator.
  const TQULONG time[2] = {1, 2};
  char small[39];
  EXPECT_EQ(generate_guid(node, time, 3, small, sizeof small), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(std::strlen(small), 38u);
}

TEST(DesktopUuid, EthernetAddressText) {
  struct Case {
    const char* text;
    bool ok;
    unsigned char node[6];
  } cases[] = {
      {"8:0:20:ab:cd:ef", true, {0x08, 0x00, 0x20, 0xAB, 0xCD, 0xEF}},
      // After a host name and address, as an address listing prints it.
      {"cafe (192.168.1.2) at 8:0:20:ab:cd:ef ether", true, {0x08, 0x00, 0x20, 0xAB, 0xCD, 0xEF}},
      {"02:FC:00:00:00:01\n", true, {0x02, 0xFC, 0x00, 0x00, 0x00, 0x01}},
      // Each number gives its low 8 bits.
      {"100:2:3:4:5:1ff", true, {0x00, 0x02, 0x03, 0x04, 0x05, 0xFF}},
      {"no address here", false, {}},
      {"1:2:3:4:5", false, {}},
      {"1:2:3:4:5:", false, {}},
      {"1:2:3:zz:5:6", false, {}},
      {":", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char node[6] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(tqdde::ParseEthernetAddress(c.text, node), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::memcmp(node, c.node, 6), 0);
    }
  }
}

TEST(DesktopUuid, AddressReadFromInterfaceDirectory) {
  const std::string host = Host();
  char out[kUuidResultSize];

  TempDir none;
  EXPECT_EQ(std::string(tqdde::CreateUuidFrom(none.Path().c_str(), out)),
            "guidgen: no data received from " + none.Path() + " for " + host + "\n");
  EXPECT_EQ(std::string(tqdde::CreateUuidFrom((none.Path() + "/missing").c_str(), out)),
            "guidgen: no data received from " + none.Path() + "/missing for " + host + "\n");

  // Loopback and all-zero addresses are passed over; an empty file too.
  TempDir zero;
  zero.Interface("eth0", "00:00:00:00:00:00\n");
  zero.Interface("dummy", "");
  zero.Interface("lo", "00:00:00:00:00:01\n");
  EXPECT_EQ(std::string(tqdde::CreateUuidFrom(zero.Path().c_str(), out)),
            "guidgen: no data received from " + zero.Path() + " for " + host + "\n");

  TempDir bad;
  bad.Interface("eth0", "not an address\n");
  EXPECT_EQ(std::string(tqdde::CreateUuidFrom(bad.Path().c_str(), out)),
            "guidgen: bad data received from " + bad.Path() + "/eth0/address for " + host + "\n");

  // The first interface in name order with an address.
  TempDir good;
  good.Interface("eth1", "1:1:1:1:1:1\n");
  good.Interface("a0", "00:00:00:00:00:00\n");
  good.Interface("eth0", "8:0:20:ab:cd:ef\n");
  good.Interface("lo", "00:00:00:00:00:00\n");
  std::string first = tqdde::CreateUuidFrom(good.Path().c_str(), out);
  ASSERT_EQ(first.size(), 39u) << first;
  EXPECT_EQ(first.front(), '{');
  EXPECT_EQ(first.substr(24), "-080020ABCDEF}\n");
  EXPECT_EQ(first[15], '1');
  // Two UUIDs made at once differ in the first field or the clock sequence.
  std::string second = tqdde::CreateUuidFrom(good.Path().c_str(), out);
  EXPECT_NE(first.substr(0, 9) + first.substr(19, 5), second.substr(0, 9) + second.substr(19, 5));
}

TEST(DesktopText, FindStrIgnoresCase) {
  struct Case {
    const char* text;
    const char* word;
    int found;
  } cases[] = {
      {"/opt/QuInTaRa", "quintara", 1},
      {"quintara -geometry 10x10", "quintara", 1},
      {"QUINTAR", "quintara", 0},
      {"firefox", "quintara", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(findStr(text.data(), c.word), c.found) << c.text;
  }
  EXPECT_EQ(findStr(nullptr, "x"), 0);
}

class DesktopNatives : public ::testing::Test {
 protected:
  void SetUp() override {
    vm_.Declare(kDecls);
    ASSERT_TRUE(vm_.LoadLibrary("jvdesktop"));
    record_ = dir_.Path() + "/record";
    // The browser: records each argument on a line, then END.  Given
    // -raise first it exits with the status in the file "remote" (0 when
    // missing).
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record_ +
                               "'; done\nprintf 'END\\n' >> '" + record_ + "'\nif [ \"$1\" = -raise ] && [ -f '" +
                               dir_.Path() + "/remote' ]; then exit $(cat '" + dir_.Path() +
                               "/remote'); fi\nexit 0\n";
    for (const char* name : {"browser", "QuInTaRa"}) {
      WriteFile(dir_.Path() + "/" + name, script);
      chmod((dir_.Path() + "/" + name).c_str(), 0755);
    }
  }

  void Load(const char* root, const std::string& command, const std::string& url, bool nullCommand = false) {
    Hjava_lang_Object* browser = nmi::NewObject((std::string(root) + "/OVDdeBrowser").c_str());
    ASSERT_NE(browser, nullptr);
    Hjava_lang_String* c = nullCommand ? nullptr
                                       : makeJavaString(command.data(), static_cast<int>(command.size()));
    Hjava_lang_String* u = makeJavaString(url.data(), static_cast<int>(url.size()));
    execute_java_dynamic_method(ee_, browser, "DDELoadURL", "(Ljava/lang/String;Ljava/lang/String;)V", c, u);
    EXPECT_FALSE(exceptionOccurred(ee_));
    // Every child the native started has been waited for.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // The recorded argument lists, once `count` runs have ended.
  std::vector<std::vector<std::string>> Runs(std::size_t count) {
    std::vector<std::vector<std::string>> runs;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      runs.clear();
      std::istringstream in(ReadFile(record_));
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) {
        if (line == "END") {
          runs.push_back(args);
          args.clear();
        } else {
          args.push_back(line);
        }
      }
      if (runs.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return runs;
  }

  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
  TempDir dir_;
  std::string record_;
};

TEST_F(DesktopNatives, UrlReachesTheBrowserUnchanged) {
  const std::string url = "http://h/a'b;touch " + dir_.Path() + "/semi c\"d$(touch " + dir_.Path() + "/sub)`x`";
  for (const char* root : kRoots) {
    SCOPED_TRACE(root);
    std::remove(record_.c_str());
    Load(root, dir_.Path() + "/browser", url);
    auto runs = Runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::vector<std::string>{url});
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Exists(dir_.Path() + "/semi"));
  EXPECT_FALSE(Exists(dir_.Path() + "/sub"));
  EXPECT_EQ(ReadFile(record_), url + "\nEND\n");  // nothing else ran
}

TEST_F(DesktopNatives, CommandKeepsItsOwnOptions) {
  Load(kRoots[1], dir_.Path() + "/browser --new-window", "http://h/ x");
  EXPECT_EQ(Runs(1), (std::vector<std::vector<std::string>>{{"--new-window", "http://h/ x"}}));
}

TEST_F(DesktopNatives, RemoteControlledBrowser) {
  const std::string url = "http://h/it's;a b";
  Load(kRoots[0], dir_.Path() + "/QuInTaRa", url);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Runs(1), (std::vector<std::vector<std::string>>{{"-raise", "-remote", "OpenURL(" + url + ")"}}));

  // A remote command that fails: the browser is started with the URL.
  std::remove(record_.c_str());
  WriteFile(dir_.Path() + "/remote", "3");
  Load(kRoots[1], dir_.Path() + "/QuInTaRa", url);
  EXPECT_EQ(Runs(2),
            (std::vector<std::vector<std::string>>{{"-raise", "-remote", "OpenURL(" + url + ")"}, {url}}));
}

TEST_F(DesktopNatives, NullCommandRunsNothing) {
  Load(kRoots[0], "", "http://h/", true);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Exists(record_));
}

TEST_F(DesktopNatives, UuidOnBothRoots) {
  for (const char* root : kRoots) {
    SCOPED_TRACE(root);
    Hjava_lang_Object* gen = nmi::NewObject((std::string(root) + "/OVUuidGen").c_str());
    auto* s = reinterpret_cast<Hjava_lang_String*>(
        execute_java_dynamic_method(ee_, gen, "createUuid", "()Ljava/lang/String;"));
    ASSERT_NE(s, nullptr);
    std::string text(makeCString(s));
    // This machine's interfaces decide which: a UUID or a message.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    if (text[0] == '{') {
      EXPECT_EQ(text.size(), 39u);
    } else {
      EXPECT_EQ(text.rfind("guidgen: ", 0), 0u) << text;
    }
  }
}

TEST_F(DesktopNatives, ChangeDir) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  Hjava_lang_Object* wd = nmi::NewObject("quintara/squallon/dde/OVWorkingDir");
  auto change = [&](Hjava_lang_String* path) {
    return static_cast<std::int32_t>(
        execute_java_dynamic_method(ee_, wd, JVDESKTOP_WORKINGDIR_METHOD, JVDESKTOP_WORKINGDIR_SIG, path));
  };
  const std::string target = dir_.Path();
  EXPECT_EQ(change(makeJavaString(target.data(), static_cast<int>(target.size()))), 0);
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  char* real = realpath(target.c_str(), nullptr);
  EXPECT_STREQ(now, real);
  std::free(real);
  const std::string missing = target + "/missing";
  EXPECT_EQ(change(makeJavaString(missing.data(), static_cast<int>(missing.size()))), -1);
  EXPECT_EQ(change(nullptr), -1);
  ASSERT_EQ(chdir(saved), 0);
}

// The string conversion: the default encoding's bytes, else the characters'
// low bytes when getBytes raises or gives null.
TEST_F(DesktopNatives, PlatformStrings) {
  vm_.SetDefaultEncoding("UTF-8");
  Hjava_lang_String* s = tqtest::JavaString(u"caf\u00e9");
  auto text = [](char* p) {
    std::string t = p != nullptr ? p : "<null>";
    std::free(p);
    return t;
  };
  EXPECT_EQ(text(makePlatformCString(s)), "caf\xc3\xa9");
  vm_.strings().getBytesRaises = true;
  EXPECT_EQ(text(makePlatformCString(s)), "caf\xe9");
  EXPECT_FALSE(exceptionOccurred(ee_));
  vm_.strings().getBytesRaises = false;
  vm_.strings().getBytesNull = true;
  EXPECT_EQ(text(makePlatformCString(s)), "caf\xe9");
  EXPECT_EQ(makePlatformCString(nullptr), nullptr);
  // U+0000 cuts no path or URL short on either way: it becomes '?'.
  Hjava_lang_String* nul = tqtest::JavaString(std::u16string(u"/tmp/a") + u'\0' + u"/b");
  vm_.strings().getBytesNull = false;
  EXPECT_EQ(text(makePlatformCString(nul)), "/tmp/a?/b");
  vm_.strings().getBytesNull = true;
  EXPECT_EQ(text(makePlatformCString(nul)), "/tmp/a?/b");
}

}  // namespace
