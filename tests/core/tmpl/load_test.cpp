// Templates read from files in a temporary directory: statuses and log lines,
// CR LF reduction, the change check, and conversion into the operating
// charset through a real language environment.
#include <gtest/gtest.h>
#include <iconv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/nls/nlsfuncs.h"
#include "realnls.h"
#include "tmpltest.h"

using tmpltest::Owner;

namespace {

// Loads template files through TQTemplate and checks what each load returns, keeps and logs. Each
// test gets a fresh directory that TearDown deletes, and Write puts exact bytes into it and hands
// back the path given to Load. TemplateConversion adds a language environment on top of that
// directory, which Load takes as its third argument. Tests that look at log lines build the
// template with an Owner and reset its log between steps, so that a match can only come from the
// latest load.
class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/tqtmplXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned. Binary mode keeps CR LF as given, and truncation rewrites an
    // existing file without replacing it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  std::string dir;
};

TEST_F(TemplateFiles, FileInfoReportsSizeAndTime) {
  std::string path = Write("a.html", "12345");
  TQULONGLONG size = 0;
  TQLONGLONG time = 0;
  ASSERT_EQ(TQGetFileInfo(path.c_str(), &size, &time), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(time, st.st_mtim.tv_sec);
  TQFileStamp stamp{};
  ASSERT_EQ(TQGetFileInfoEx(path.c_str(), &stamp), 1);
  EXPECT_EQ(stamp.mtimeNsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(stamp.inode, st.st_ino);
  EXPECT_EQ(stamp.ctimeSec, st.st_ctim.tv_sec);
  EXPECT_EQ(stamp.ctimeNsec, st.st_ctim.tv_nsec);

  // The value 7 is a marker: a failed call must leave the caller's size as it was.
  size = 7;
  EXPECT_EQ(TQGetFileInfo((dir + "/missing").c_str(), &size, &time), 0);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(TQGetFileInfo(nullptr, &size, &time), 0);
  EXPECT_EQ(TQGetFileInfoEx(path.c_str(), nullptr), 0);
}

TEST_F(TemplateFiles, LoadReducesLineEndsAndKeepsTheName) {
  std::string path = Write("page.html", "<html>\r\n<tq type=cell id=a>\r\nx\r</tq>\r\n");
  Owner owner;
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  ASSERT_EQ(t->Load(path.c_str(), nullptr, nullptr), TQ_S_OK);
  EXPECT_STREQ(t->Source(), "<html>\n<tq type=cell id=a>\nx\r</tq>\n");
  // The file has 38 bytes, and each of its three CR LF pairs loses its CR. The CR after x has no
  // LF behind it and stays.
  EXPECT_EQ(t->SourceLength(), 35u);
  EXPECT_STREQ(t->FileName(), path.c_str());
  EXPECT_STREQ(t->FileCharset(), "");
  ASSERT_EQ(t->TagCount(), 2u);
  EXPECT_STREQ(t->Tag(0)->id, "a");
  EXPECT_TRUE(t->IsValid());
  EXPECT_TRUE(owner.log->Lines().empty());
}

TEST_F(TemplateFiles, FailuresLogAndChangeNothing) {
  Owner owner;
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  // With no name to report, a null or empty one fails with a status of its own and without a log
  // line.
  EXPECT_EQ(t->Load(nullptr, nullptr, nullptr), TQ_E_FAIL);
  EXPECT_EQ(t->Load("", nullptr, nullptr), TQ_E_FAIL);
  EXPECT_TRUE(owner.log->Lines().empty());

  std::string missing = dir + "/missing.html";
  EXPECT_EQ(t->Load(missing.c_str(), nullptr, nullptr), TQ_E_NOTUSABLE);
  std::string logged = owner.Logged();
  EXPECT_NE(logged.find("No such file or directory"), std::string::npos) << logged;
  EXPECT_NE(logged.find("tqtemplate-006"), std::string::npos) << logged;
  EXPECT_NE(logged.find(missing), std::string::npos) << logged;

  owner.log->Reset();
  std::string empty = Write("empty.html", "");
  EXPECT_EQ(t->Load(empty.c_str(), nullptr, nullptr), TQ_E_NOTUSABLE);
  logged = owner.Logged();
  EXPECT_NE(logged.find("tqtemplate-006"), std::string::npos) << logged;
  EXPECT_EQ(owner.log->Lines().size(), 1u) << "no system error to report for an empty file";

  // A directory has a size and a time but yields no text.
  owner.log->Reset();
  EXPECT_EQ(t->Load(dir.c_str(), nullptr, nullptr), TQ_E_NOTUSABLE);
  logged = owner.Logged();
  EXPECT_NE(logged.find("tqtemplate-008"), std::string::npos) << logged;
  EXPECT_NE(logged.find(dir), std::string::npos) << logged;

  // A charset name too long for its field is refused before anything is read.
  owner.log->Reset();
  std::string good = Write("good.html", "<tq id=a>");
  EXPECT_EQ(t->Load(good.c_str(), std::string(128, 'c').c_str(), nullptr), TQ_E_INVALIDARG);
  EXPECT_TRUE(owner.log->Lines().empty());
  // These hold for all the failed loads above, since they used this same object.
  EXPECT_EQ(t->Source(), nullptr);
  EXPECT_EQ(t->FileName(), nullptr);
  EXPECT_FALSE(t->IsValid());
  // 127 characters are the longest name accepted. The name need not exist here, because without an
  // environment nothing is converted. The load also shows that earlier failures leave the object
  // usable.
  EXPECT_EQ(t->Load(good.c_str(), std::string(127, 'c').c_str(), nullptr), TQ_S_OK);
  EXPECT_EQ(t->TagCount(), 1u);
}

TEST_F(TemplateFiles, ChangeCheckSeesRewritesWithinOneSecond) {
  std::string path = Write("t.html", "aaaa<tq id=a>");
  TQComPtr<TQTemplate> t(new TQTemplate());
  ASSERT_EQ(t->Load(path.c_str(), nullptr, nullptr), TQ_S_OK);
  EXPECT_TRUE(t->IsValid());
  // Same size, same second: the nanoseconds differ.  File times move with
  // the kernel's clock tick, so the rewrite waits a few ticks.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Both texts are 13 bytes long and the file is truncated in place, so neither size nor inode
  // gives the rewrite away.
  Write("t.html", "bbbb<tq id=a>");
  EXPECT_FALSE(t->IsValid());
  t.reset();

  // Same size and the very same time, but another file put in its place.
  t.reset(new TQTemplate());
  ASSERT_EQ(t->Load(path.c_str(), nullptr, nullptr), TQ_S_OK);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The second file is made while the first still exists, so the two cannot share an inode.
  std::string other = Write("other.html", "cccc<tq id=a>");
  // utimensat takes the access time first and the modification time second.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_FALSE(t->IsValid());
  t.reset();

  t.reset(new TQTemplate());
  ASSERT_EQ(t->Load(path.c_str(), nullptr, nullptr), TQ_S_OK);
  EXPECT_TRUE(t->IsValid());
  std::filesystem::remove(path);
  EXPECT_FALSE(t->IsValid());
}

// Language environments of the real NLS module, bound by class identifier
// into a bootstrapped context.
class TemplateConversion : public TemplateFiles {
 protected:
  void SetUp() override {
    TemplateFiles::SetUp();
    nls = std::make_unique<tmpltest::RealNLS>();
    ASSERT_TRUE(nls->Ok()) << nls->Output();
    env.reset(nls->Environment("UTF-8"));
    ASSERT_NE(env.get(), nullptr);
  }
  void TearDown() override {
    // The environment came from nls, so it is released first, and the directory goes last.
    env.reset();
    nls.reset();
    TemplateFiles::TearDown();
  }

  std::unique_ptr<tmpltest::RealNLS> nls;
  TQComPtr<ITQNLSEnvironment> env;
};

TEST_F(TemplateConversion, UnconvertibleTextIsLoggedAndParsedAsRead) {
  // These two bytes are not valid UTF-8, so finding them unchanged later shows that the text was
  // neither converted nor rejected.
  std::string text = "<tq type=cell id=\xB1\xB2>";
  std::string path = Write("k.html", text);
  Owner owner;
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  ASSERT_EQ(t->Load(path.c_str(), "NO-SUCH-CHARSET", env.get()), TQ_S_OK);
  EXPECT_EQ(std::string(t->Source()), text);
  EXPECT_STREQ(t->FileCharset(), "");
  std::string logged = owner.Logged();
  EXPECT_NE(logged.find("tqtemplate-011"), std::string::npos) << logged;
  EXPECT_NE(logged.find("NO-SUCH-CHARSET"), std::string::npos) << logged;
  t.reset();

  // The operating charset itself, or no environment: nothing to convert.
  owner.log->Reset();
  t.reset(new TQTemplate(&owner));
  ASSERT_EQ(t->Load(path.c_str(), "UTF-8", env.get()), TQ_S_OK);
  ASSERT_EQ(t->TagCount(), 1u);
  EXPECT_STREQ(t->Tag(0)->id, "\xB1\xB2");
  t.reset();
  t.reset(new TQTemplate(&owner));
  ASSERT_EQ(t->Load(path.c_str(), "Shift_JIS", nullptr), TQ_S_OK);
  EXPECT_EQ(std::string(t->Source()), text);
  t.reset();
  EXPECT_TRUE(owner.log->Lines().empty()) << owner.Logged();
}

// Converts with the system's iconv to get an expected text that does not depend on the loader. The
// output gets four bytes for each input byte plus 16, and is then cut to what was written: the
// size less the room left over.
std::string Iconv(const std::string& in, const char* from, const char* to) {
  // iconv_open takes the target charset first, the reverse of this function's parameters.
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char* dst = out.data();
  size_t room = out.size();
  EXPECT_NE(iconv(cd, &src, &left, &dst, &room), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

TEST_F(TemplateConversion, ShiftJisHalfWidthKatakanaConvertsWhole) {
  // Half-width katakana are one byte in Shift_JIS and three in UTF-8: the
  // text triples, more than twice its size.
  std::string text = "<tq type=cell id=\xB6\xC5>\r\n";
  // The remainder runs from 0 to 62, so the bytes run from 0xA1 to 0xDF, the whole single-byte
  // katakana range.
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(0xA1 + i % 63));
  text += "\x93\xFA\x96\x7B</tq>\r\n";
  std::string path = Write("sjis.html", text);
  std::string expected = Iconv(text, "SHIFT_JIS", "UTF-8");
  // Guards the test's own input: 333 bytes become 939, well over the 666 that twice the size would
  // allow.
  ASSERT_GT(expected.size(), text.size() * 2);

  Owner owner;
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  ASSERT_EQ(t->Load(path.c_str(), "Shift_JIS", env.get()), TQ_S_OK);
  std::string reduced;
  // Line ends are reduced here on the converted text, dropping a CR only when an LF follows. The
  // bound on i + 1 covers a CR as the last byte.
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!(expected[i] == '\r' && i + 1 < expected.size() && expected[i + 1] == '\n')) reduced += expected[i];
  }
  EXPECT_EQ(std::string(t->Source(), t->SourceLength()), reduced);
  // The charset name is kept after a conversion that worked, whereas the failed one above left it
  // empty.
  EXPECT_STREQ(t->FileCharset(), "Shift_JIS");
  ASSERT_EQ(t->TagCount(), 2u);
  // The id is converted along with the text: its two bytes 0xB6 and 0xC5 become three bytes each.
  EXPECT_STREQ(t->Tag(0)->id, "\xEF\xBD\xB6\xEF\xBE\x85");
  EXPECT_TRUE(owner.log->Lines().empty()) << owner.Logged();
}

}  // namespace
