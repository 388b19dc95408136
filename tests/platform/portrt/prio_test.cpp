// The runtime's file calls and calendar time.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "portrt.h"

namespace {

// Checks the file calls by their results and, after a failure, by PR_GetError read before another
// runtime call can change it. The fixture gives a test an empty directory in which it uses the
// single name "f". The time test needs no files but changes the time zone of the whole process, so
// it puts the old setting back at the end.
class PortFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqprioXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first. A test may have deleted it
    // already, and the failed unlink is then ignored.
    unlink((dir_ + "/f").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

// The 64-bit seek reaches positions past 2 and 4 GiB (a sparse file), where
// the 32-bit one reports that the position does not fit.
TEST_F(PortFiles, SeekPastFourGiB) {
  std::string path = dir_ + "/f";
  PRFileDesc* fd = PR_Open(path.c_str(), PR_RDWR | PR_CREATE_FILE, 0644);
  ASSERT_NE(fd, nullptr);
  // The 1 is widened before the shift, which would overflow a 32-bit int. The result is
  // 4294967301.
  const PROffset64 far = (PROffset64{1} << 32) + 5;
  EXPECT_EQ(PR_Seek64(fd, far, PR_SEEK_SET), far);
  EXPECT_EQ(PR_Write(fd, "x", 1), 1);
  // One byte written at far makes the file far + 1 long; stepping back by one lands on that byte
  // for the read.
  EXPECT_EQ(PR_Seek64(fd, 0, PR_SEEK_END), far + 1);
  EXPECT_EQ(PR_Seek64(fd, -1, PR_SEEK_CUR), far);
  char c = 0;
  EXPECT_EQ(PR_Read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(PR_Seek(fd, 0, PR_SEEK_END), -1);
  EXPECT_EQ(PR_GetError(), PR_FILE_TOO_BIG_ERROR);
  // The end is at far + 1, so this asks for position -1.
  EXPECT_EQ(PR_Seek64(fd, -(far + 2), PR_SEEK_END), -1);  // before the start
  EXPECT_EQ(PR_Seek64(nullptr, 0, PR_SEEK_SET), -1);
  EXPECT_EQ(PR_Close(fd), PR_SUCCESS);
}

TEST_F(PortFiles, OpenWriteSeekReadDelete) {
  std::string path = dir_ + "/f";
  EXPECT_EQ(PR_Open(path.c_str(), PR_RDWR, 0644), nullptr);
  EXPECT_EQ(PR_GetError(), PR_FILE_NOT_FOUND_ERROR);

  PRFileDesc* fd = PR_Open(path.c_str(), PR_RDWR | PR_CREATE_FILE, 0644);
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(PR_Write(fd, "hello world", 11), 11);
  // The file is 11 bytes long and 11 - 5 = 6, where "world" begins.
  EXPECT_EQ(PR_Seek(fd, -5, PR_SEEK_END), 6);
  EXPECT_EQ(PR_Write(fd, "WORLD", 5), 5);
  EXPECT_EQ(PR_Seek(fd, 0, PR_SEEK_SET), 0);
  // Zero-filled and longer than the text, so the 11 bytes read are followed by a terminator for
  // the comparison.
  char buf[16] = {};
  EXPECT_EQ(PR_Read(fd, buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "hello WORLD");
  // The read left the position at 11, and 11 - 20 is negative.
  EXPECT_EQ(PR_Seek(fd, -20, PR_SEEK_CUR), -1);  // before the start
  EXPECT_EQ(PR_GetError(), PR_INVALID_ARGUMENT_ERROR);
  EXPECT_EQ(PR_Close(fd), PR_SUCCESS);

  EXPECT_EQ(PR_Open(path.c_str(), PR_RDWR | PR_CREATE_FILE | PR_EXCL, 0644), nullptr);
  EXPECT_EQ(PR_GetError(), PR_FILE_EXISTS_ERROR);
  EXPECT_EQ(PR_Delete(path.c_str()), PR_SUCCESS);
  EXPECT_EQ(PR_Delete(path.c_str()), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_FILE_NOT_FOUND_ERROR);

  // /dev/full reports a full device.
  PRFileDesc* full = PR_Open("/dev/full", PR_WRONLY, 0);
  // Skipped on systems without this device.
  if (full) {
    EXPECT_EQ(PR_Write(full, "x", 1), -1);
    EXPECT_EQ(PR_GetError(), PR_NO_DEVICE_SPACE_ERROR);
    PR_Close(full);
  }
}

TEST(PortTime, ExplodeInUtcAndLocalTime) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. From here on old only tells
  // whether TZ was set at all, which an empty string could not.
  std::string saved = old ? old : "";
  // A full POSIX rule needs no zone database. Its sign is reversed: CET-1 means one hour ahead of
  // UTC. Summer time runs from the last Sunday in March to the last Sunday in October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  PRExplodedTime e{};
  // 2026-12-13 20:02:04.5 UTC.
  PRTime t = PRTime(1797192124) * 1000000 + 500000;
  PR_ExplodeTime(t, PR_GMTParameters, &e);
  EXPECT_EQ(e.tm_year, 2026);
  // Months count from 0, so December is 11.
  EXPECT_EQ(e.tm_month, 11);
  EXPECT_EQ(e.tm_mday, 13);
  EXPECT_EQ(e.tm_hour, 20);
  EXPECT_EQ(e.tm_usec, 500000);
  PR_ExplodeTime(t, PR_LocalTimeParameters, &e);
  EXPECT_EQ(e.tm_hour, 21);
  EXPECT_EQ(e.tm_min, 2);
  EXPECT_EQ(e.tm_sec, 4);
  EXPECT_EQ(e.tm_wday, 0);  // a Sunday
  EXPECT_EQ(e.tm_params.tp_gmt_offset, 3600);
  EXPECT_EQ(e.tm_params.tp_dst_offset, 0);
  // Summer: one hour of daylight saving on top.
  PR_ExplodeTime(PRTime(1785700800) * 1000000, PR_LocalTimeParameters, &e);  // 2026-08-02 20:00 UTC
  // 20 + 1 + 1 = 22. The zone offset stays at 3600 and the summer hour is reported separately.
  EXPECT_EQ(e.tm_hour, 22);
  EXPECT_EQ(e.tm_params.tp_gmt_offset, 3600);
  EXPECT_EQ(e.tm_params.tp_dst_offset, 3600);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library has to reread TZ, or later tests could still run in the zone set here.
  tzset();
}

}  // namespace
