// Clock, hexadecimal, URL, library-name, password-hash and ELF-hash helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "tqhelpers.h"
#include "tqstatus.h"

namespace {

TEST(GmtDateTime, FixedTimes) {
  struct Case {
    time_t t;
    const char* text;
  } cases[] = {
      {0, "Thu,  1-Jan-1970 00:00:00 GMT"},
      {-1, "Wed, 31-Dec-1969 23:59:59 GMT"},
      {951782400, "Tue, 29-Feb-2000 00:00:00 GMT"},
      {1700000000, "Tue, 14-Nov-2023 22:13:20 GMT"},
      {253402300799, "Fri, 31-Dec-9999 23:59:59 GMT"},
      {-30610224000, "Wed,  1-Jan-1000 00:00:00 GMT"},
      // Years without four digits would not fit the 30 bytes.
      {253402300800, ""},
      {-30610224001, ""},
      // Times that have no broken-down form at all.
      {std::numeric_limits<time_t>::max(), ""},
      {std::numeric_limits<time_t>::min(), ""},
  };
  for (const auto& c : cases) {
    char out[TQ_GMT_DATETIME_SIZE];
    std::memset(out, 'X', sizeof out);
    TQGetGMTDateTime(out, c.t);
    EXPECT_STREQ(out, c.text) << c.t;
  }
  TQGetGMTDateTime(nullptr, 0);
}

// The local-time helpers under fixed time zones, across month and year ends.
class LocalClock : public ::testing::Test {
 protected:
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST_F(LocalClock, BrokenDownTimeAcrossEdges) {
  struct Case {
    const char* tz;
    time_t t;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {"UTC0", 1704067199, 2023, 12, 31, 23, 59, 59},
      {"UTC0", 1704067200, 2024, 1, 1, 0, 0, 0},
      {"UTC0", 1709251199, 2024, 2, 29, 23, 59, 59},
      {"UTC0", 1709251200, 2024, 3, 1, 0, 0, 0},
      // Five hours west of UTC the year turns five hours later.
      {"EST5", 1704067200, 2023, 12, 31, 19, 0, 0},
      {"EST5", 1704085200, 2024, 1, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    struct tm tm;
    std::memset(&tm, 0x55, sizeof tm);
    TQGetTM(c.t, &tm);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.tz << " " << c.t;
    EXPECT_EQ(tm.tm_mon + 1, c.month) << c.t;
    EXPECT_EQ(tm.tm_mday, c.day) << c.t;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
    EXPECT_EQ(tm.tm_min, c.minute) << c.t;
    EXPECT_EQ(tm.tm_sec, c.second) << c.t;
  }
  TQGetTM(0, nullptr);
}

// time() reads the kernel's coarse clock, which lags the fine one read by
// gettimeofday() by up to a tick: just past a second's turn a later time()
// can still give the second before.  So the lower bound comes from the
// coarse clock and the upper one from the fine clock, which bracket both
// helpers whichever clock each reads.
TEST_F(LocalClock, CurrentTime) {
  Zone("EST5");
  time_t before = time(nullptr);
  struct tm now;
  TQGetTM(0, &now);  // 0 means now
  tagTQDATETIME dt;
  std::memset(&dt, 0xff, sizeof dt);
  TQGetCurrentDateTime(&dt);
  struct timespec fine;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &fine), 0);
  time_t after = fine.tv_sec;

  time_t got = mktime(&now);
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
  struct tm fromRecord = {};
  fromRecord.tm_year = dt.year - 1900;
  fromRecord.tm_mon = dt.month - 1;
  fromRecord.tm_mday = dt.day;
  fromRecord.tm_hour = dt.hour;
  fromRecord.tm_min = dt.minute;
  fromRecord.tm_sec = dt.second;
  fromRecord.tm_isdst = 0;
  time_t recorded = mktime(&fromRecord);
  EXPECT_GE(recorded, before);
  EXPECT_LE(recorded, after);
  EXPECT_LT(dt.milliseconds, 1000);
  EXPECT_EQ(dt.reserved, 0);
  TQGetCurrentDateTime(nullptr);
}

TEST(HexText, TwoHexToInt) {
  struct Case {
    const char* text;
    TQLONG value;
  } cases[] = {
      {"fF", 255},
      {"0A", 10},
      {"00", 0},
      {"9a", 154},
      {"g0", 16 * 'g'},  // other characters count with their code
      {"\xff"
       "1",
       -15},      // taken as signed
      {"1", 16},  // the terminator is the second character
  };
  for (const auto& c : cases) EXPECT_EQ(TQTwoHex2Int(c.text), c.value) << c.text;
  EXPECT_EQ(TQTwoHex2Int(nullptr), 0);
}

TEST(HexText, DecodeUrl) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%41%zz%4", "a bAzz4"},
      {"%2b%2B%7e", "++~"},
      {"", ""},
      {"%", ""},
      {"100%", "100"},
      {"%4", "4"},
      {"%41%", "A"},
      {"%%41", "A"},
      {"%+41", " 41"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    char buf[32];
    std::strcpy(buf, c.in);
    TQDecodeURL(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  TQDecodeURL(nullptr);
}

TEST(HexText, StringToBlob) {
  struct Case {
    const char* text;
    TQULONG n;
    TQSTATUS status;
    std::string bytes;  // the buffer afterwards; it starts as four 0xEE bytes
  } cases[] = {
      {"0a1B", 2, TQ_S_OK, "\x0a\x1b\xee\xee"},
      {"0a1", 2, TQ_E_FAIL, "\x0a\xee\xee\xee"},   // ends inside a pair
      {"0a", 4, TQ_S_OK, "\x0a\xee\xee\xee"},      // ends before n bytes
      {"0aff10", 2, TQ_S_OK, "\x0a\xff\xee\xee"},  // the rest of the text is not read
      {"", 3, TQ_S_OK, "\xee\xee\xee\xee"},
      {"0a1B", 0, TQ_S_OK, "\xee\xee\xee\xee"},
      // A character that is not a hexadecimal digit is refused.
      {"0a1g", 2, TQ_E_FAIL, "\x0a\xee\xee\xee"},
      {"x0", 1, TQ_E_FAIL, "\xee\xee\xee\xee"},
      {"0a 1", 2, TQ_E_FAIL, "\x0a\xee\xee\xee"},
  };
  for (const auto& c : cases) {
    unsigned char buf[4];
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(TQStringToBLOB(c.text, buf, c.n), c.status) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), c.bytes) << c.text;
  }
  unsigned char buf[1];
  EXPECT_EQ(TQStringToBLOB(nullptr, buf, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(TQStringToBLOB("00", nullptr, 1), TQ_E_INVALIDARG);
}

TEST(HexText, BlobToStringAndBack) {
  char out[8] = "junk";
  const unsigned char two[] = {0x0a, 0xff};
  EXPECT_EQ(TQBLOBToString(two, 2, out), TQ_S_OK);
  EXPECT_STREQ(out, "0AFF");
  EXPECT_EQ(TQBLOBToString(two, 0, out), TQ_S_OK);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(TQBLOBToString(nullptr, 0, out), TQ_E_INVALIDARG);
  EXPECT_EQ(TQBLOBToString(two, 2, nullptr), TQ_E_INVALIDARG);

  unsigned char all[256], back[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  char text[513];
  ASSERT_EQ(TQBLOBToString(all, 256, text), TQ_S_OK);
  ASSERT_EQ(TQStringToBLOB(text, back, 256), TQ_S_OK);
  EXPECT_EQ(std::memcmp(all, back, 256), 0);
}

TEST(Names, LibraryNameIsBounded) {
  char out[12];
  EXPECT_EQ(TQGetLibraryName("tqgds", out, sizeof out), 11);
  EXPECT_STREQ(out, "libtqgds.so");
  EXPECT_EQ(TQGetLibraryName("tqgdsx", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(TQGetLibraryName(nullptr, out, sizeof out), 0);
  EXPECT_EQ(TQGetLibraryName("x", nullptr, 0), 0);
}

TEST(Hashes, CryptCopiesTheHashIntoABoundedBuffer) {
  char out[128] = "junk";
  EXPECT_EQ(TQCrypt("secret", "ab", out, sizeof out), out);
  EXPECT_STREQ(out, "abNANd1rDfiNc");
  EXPECT_EQ(TQCrypt("password", "password", out, sizeof out), out);
  EXPECT_STREQ(out, "papAq5PwY/QQM");
  EXPECT_EQ(TQCrypt("pw", "$6$saltsalt$", out, sizeof out), out);
  EXPECT_EQ(std::string(out).substr(0, 20), "$6$saltsalt$pauPrmdm");

  char small[13] = "junk";  // 13 characters need 14 bytes
  EXPECT_EQ(TQCrypt("secret", "ab", small, sizeof small), nullptr);
  EXPECT_STREQ(small, "");
  std::strcpy(out, "junk");
  EXPECT_EQ(TQCrypt("secret", "$9$bad", out, sizeof out), nullptr);  // unknown method
  EXPECT_STREQ(out, "");
  EXPECT_EQ(TQCrypt(nullptr, "ab", out, sizeof out), nullptr);
}

TEST(Hashes, ElfHash) {
  struct Case {
    const char* text;
    TQULONG hash;
  } cases[] = {
      {"printf", 0x077905A6u},      {"", 0}, {"abcdefghijklmnopqrstuvwxyz", 0x08d1e00au},
      {"\xff", 0x0fffff0fu},  // bytes are signed
      {"caf\xc3\xa9", 0x006971d9u},
  };
  for (const auto& c : cases) {
    TQULONG h = 0xdeadbeef;
    EXPECT_EQ(TQELFHash(c.text, &h), TQ_S_OK);
    EXPECT_EQ(h, c.hash) << c.text;
  }
  TQULONG h = 7;
  EXPECT_EQ(TQELFHash(nullptr, &h), TQ_E_INVALIDARG);
  EXPECT_EQ(h, 7u);
  EXPECT_EQ(TQELFHash("x", nullptr), TQ_E_INVALIDARG);
}

}  // namespace
