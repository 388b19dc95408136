// The event log's text file: reserve, appending, rotation names and the
// full-disk message, on real files in a temporary directory.  A full disk is
// simulated by refusing writes that would make a file longer.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "fakes.h"
#include "logfile.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqmsg.h"

namespace {
bool g_disk_full = false;
}

// Stands in for the runtime's write in this program: with the disk "full",
// a write that would extend its file fails for lack of space.
extern "C" PRInt32 PR_Write(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  using WriteFn = PRInt32 (*)(PRFileDesc*, const void*, PRInt32);
  static WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "PR_Write"));
  if (g_disk_full && fd) {
    PROffset64 pos = PR_Seek64(fd, 0, PR_SEEK_CUR);
    PROffset64 end = PR_Seek64(fd, 0, PR_SEEK_END);
    PR_Seek64(fd, pos, PR_SEEK_SET);
    if (pos + amount > end) {
      PR_SetError(PR_NO_DEVICE_SPACE_ERROR, ENOSPC);
      return -1;
    }
  }
  return real(fd, buf, amount);
}

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Reserve(std::size_t used) { return std::string(TQLOGFILE_RESERVE - 1 - used, ' ') + "\n"; }

class LogFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nls_.reset(new tqtest::FakeNLS);
    ASSERT_EQ(nls_->LoadMsgDB("tqeventlog", nullptr, db_.put()), TQ_S_OK);
  }
  static void TearDownTestSuite() {
    db_.reset();
    nls_.reset();
  }
  void SetUp() override {
    char tmpl[] = "/tmp/tqlogfileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    g_disk_full = false;
  }
  void TearDown() override {
    g_disk_full = false;
    fs::remove_all(dir_);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

  static inline TQComPtr<tqtest::FakeNLS> nls_;
  static inline TQComPtr<ITQMsgDB> db_;
  std::string dir_;
};

TEST_F(LogFileTest, NewFileKeepsTheReserveAfterItsLines) {
  std::string path = Path("evt.10818");
  LogFile f;
  ASSERT_NE(f.openFile(path.c_str(), 0), 0);
  EXPECT_STREQ(f.curFileName(), path.c_str());
  EXPECT_EQ(Read(path), Reserve(0));
  EXPECT_EQ(f.writeFile("0123456789", 10), 10);
  EXPECT_EQ(Read(path), "0123456789" + Reserve(10));
  EXPECT_EQ(Read(path).size(), 256u);
  // Past the reserve the file just grows.
  std::string big(300, 'x');
  EXPECT_EQ(f.writeFile(big.c_str(), 300), 300);
  EXPECT_EQ(Read(path), "0123456789" + big);
  EXPECT_EQ(f.rotate(), 0);  // not rotating: nothing changes
  EXPECT_STREQ(f.curFileName(), path.c_str());
  EXPECT_EQ(f.closeFile(), 1);
  EXPECT_EQ(f.curFileName(), nullptr);
  EXPECT_EQ(f.writeFile("a", 1), -1);  // no name left to re-open
}

TEST_F(LogFileTest, ExistingFileIsAppendedAfterItsOldReserve) {
  std::string path = Path("evt.1");
  {
    LogFile f;
    ASSERT_NE(f.openFile(path.c_str(), 0), 0);
    ASSERT_EQ(f.writeFile("run 1\n", 6), 6);
  }
  LogFile f;
  ASSERT_NE(f.openFile(path.c_str(), 0), 0);
  ASSERT_EQ(f.writeFile("run 2\n", 6), 6);
  EXPECT_EQ(Read(path), "run 1\n" + Reserve(6) + "run 2\n" + Reserve(6));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

TEST_F(LogFileTest, OpenFailuresAreQuiet) {
  std::string path = Path("missing/evt");
  LogFile f;
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.openFile(path.c_str(), 0), 0);
  EXPECT_EQ(f.writeFile("x", 1), -1);
  EXPECT_EQ(f.openFile(path.c_str(), 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Once the directory exists, the next write re-opens the same name.
  fs::create_directory(Path("missing"));
  EXPECT_EQ(f.writeFile("x\n", 2), 2);
  EXPECT_EQ(Read(f.curFileName()), "x\n" + Reserve(2));
}

TEST_F(LogFileTest, RotationNamesCarryTheLocalTime) {
  tqtest::TestClock clock;  // the wall clock stands still until advanced
  std::string base = Path("evt.10818");
  LogFile f;
  ASSERT_NE(f.openFile(base.c_str(), 1), 0);
  auto stamped = [&] {
    time_t now = static_cast<time_t>(TQGetWallSeconds());
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%y%m%d_%H%M%S", &tm);
    return base + "." + stamp;
  };
  std::string first = stamped();
  EXPECT_EQ(f.curFileName(), first);
  EXPECT_TRUE(std::regex_match(first, std::regex(".*/evt\\.10818\\.[0-9]{6}_[0-9]{6}")));
  ASSERT_EQ(f.writeFile("a\n", 2), 2);

  // Within the same second the name repeats and the file goes on.
  EXPECT_EQ(f.rotate(), 1);
  EXPECT_EQ(f.curFileName(), first);
  ASSERT_EQ(f.writeFile("b\n", 2), 2);
  EXPECT_EQ(Read(first), "a\n" + Reserve(2) + "b\n" + Reserve(2));

  clock.AdvanceSeconds(1);
  EXPECT_EQ(f.rotate(), 1);
  std::string second = stamped();
  EXPECT_NE(second, first);
  EXPECT_EQ(f.curFileName(), second);
  ASSERT_EQ(f.writeFile("c\n", 2), 2);
  EXPECT_EQ(Read(second), "c\n" + Reserve(2));
  EXPECT_EQ(Read(first), "a\n" + Reserve(2) + "b\n" + Reserve(2));
}

TEST_F(LogFileTest, FailedRotationKeepsTheOldFile) {
  tqtest::TestClock clock;
  fs::create_directory(Path("sub"));
  std::string base = Path("sub/evt");
  LogFile f;
  f.setMsgDB(db_.get());
  ASSERT_NE(f.openFile(base.c_str(), 1), 0);
  std::string old = f.curFileName();
  // The directory goes away: the new name cannot be created.
  fs::remove_all(Path("sub"));
  clock.AdvanceSeconds(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.rotate(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("could not rotate"), std::string::npos) << out;
  EXPECT_NE(out.find(base + "."), std::string::npos) << out;
  EXPECT_EQ(f.curFileName(), old);
  EXPECT_EQ(f.writeFile("still\n", 6), 6);  // into the old, open file
}

TEST_F(LogFileTest, FullDiskOverwritesTheReserveWithOneMessage) {
  // The message's time stamp is taken anew every tenth of a second; a
  // stopped clock keeps the one expected here and the one written equal.
  tqtest::TestClock clock;
  std::string path = Path("evt");
  LogFile f;
  f.setMsgDB(db_.get());
  ASSERT_NE(f.openFile(path.c_str(), 0), 0);
  ASSERT_EQ(f.writeFile("first line\n", 11), 11);

  char* line = TQGetLogMsg(db_.get(), 0x80190001u, 4, 1, TQ_ARG_END);
  ASSERT_NE(line, nullptr);
  std::string msg = line;
  delete[] line;
  ASSERT_NE(msg.find("disk"), std::string::npos) << msg;

  g_disk_full = true;
  std::string big(300, 'x');
  testing::internal::CaptureStdout();
  EXPECT_LT(f.writeFile(big.c_str(), 300), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n" + msg + "\n");
  std::string content = Read(path);
  ASSERT_EQ(content.size(), 256u);
  EXPECT_EQ(content.substr(0, 11), "first line\n");
  EXPECT_EQ(content.substr(256 - msg.size() - 1), "\n" + msg);

  // Further failures stay silent and leave the file alone.
  testing::internal::CaptureStdout();
  EXPECT_LT(f.writeFile(big.c_str(), 300), 0);
  EXPECT_LT(f.writeFile("y", 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Read(path), content);

  // Space again: writing resumes after the end; the next full disk is
  // reported once more.
  g_disk_full = false;
  EXPECT_EQ(f.writeFile("after\n", 6), 6);
  EXPECT_EQ(Read(path), content + "after\n" + Reserve(6));
  g_disk_full = true;
  testing::internal::CaptureStdout();
  EXPECT_LT(f.writeFile(big.c_str(), 300), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n" + msg + "\n");
}

TEST_F(LogFileTest, FullDiskNeverDeletesAnExistingFile) {
  tqtest::TestClock clock;
  std::string path = Path("evt");
  { std::ofstream(path) << "old\n"; }
  g_disk_full = true;
  LogFile f;
  f.setMsgDB(db_.get());
  EXPECT_EQ(f.openFile(path.c_str(), 0), 0);  // no room for the reserve
  EXPECT_EQ(Read(path), "old\n");

  // A new rotation file that cannot take its reserve is removed again.
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.openFile(path.c_str(), 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(f.curFileName()));
  EXPECT_EQ(Read(path), "old\n");
}

// Reads `n` bytes at `pos` of a (sparse, large) file.
std::string ReadAt(const std::string& path, std::uint64_t pos, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(pos));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// A log that grew past 2 and 4 GiB (a sparse file here) still opens, takes
// lines after its end and gets its disk-full message at its end.
TEST_F(LogFileTest, FilesPastTwoAndFourGiBStillWork) {
  tqtest::TestClock clock;
  for (std::uint64_t size : {(std::uint64_t{1} << 31) + 100, (std::uint64_t{1} << 32) + 100}) {
    SCOPED_TRACE(size);
    std::string path = Path("big");
    fs::remove(path);
    { std::ofstream(path) << "head\n"; }
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    LogFile f;
    f.setMsgDB(db_.get());
    ASSERT_NE(f.openFile(path.c_str(), 0), 0);
    EXPECT_EQ(fs::file_size(path), size + TQLOGFILE_RESERVE);
    ASSERT_EQ(f.writeFile("line\n", 5), 5);
    EXPECT_EQ(fs::file_size(path), size + TQLOGFILE_RESERVE);
    EXPECT_EQ(ReadAt(path, size, 5), "line\n");
    EXPECT_EQ(ReadAt(path, 0, 5), "head\n");

    char* line = TQGetLogMsg(db_.get(), 0x80190001u, 4, 1, TQ_ARG_END);
    ASSERT_NE(line, nullptr);
    std::string msg = line;
    delete[] line;
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.writeDiskFullMsg(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n" + msg + "\n");
    std::uint64_t end = size + TQLOGFILE_RESERVE;
    EXPECT_EQ(ReadAt(path, end - msg.size() - 1, msg.size() + 1), "\n" + msg);
    f.closeFile();
    fs::remove(path);
  }
}

TEST_F(LogFileTest, DiskFullMessageNeedsATextAndAFile) {
  LogFile f;
  EXPECT_EQ(f.writeDiskFullMsg(), 0);  // no database, no text
  f.setMsgDB(db_.get());
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.writeDiskFullMsg(), 0);  // no file name
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "LogFile::writeDiskFullMsg: re-open failed.\n");
  f.setMsgDB(nullptr);
}

}  // namespace
