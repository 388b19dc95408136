// Rotation time expressions: syntax, next rotation times across day, month,
// year and daylight-saving edges, checked against a brute-force search.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "timeexp.h"
#include "tqstatus.h"

namespace {

// Central European time with its daylight-saving rules, without tz data.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Runs each case in one fixed time zone, so that At, Show and CalcNextTimeout agree whatever zone
// the machine uses. The process environment is shared by the whole test program, so the earlier
// setting is put back afterwards.
class RotateTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    // Unset and empty are kept apart: an empty TZ selects UTC, while an unset one selects the
    // system's default zone.
    had_tz_ = old != nullptr;
    // Copied now, because setenv may change or move the storage that getenv returned.
    if (old) old_tz_ = old;
    setenv("TZ", kZone, 1);
    // localtime_r need not re-read TZ by itself, so each change of the variable is followed by
    // tzset.
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

// "YYYY-MM-DD hh:mm:ss" local time to seconds.
time_t At(const char* text) {
  // Zeroed first, since sscanf fills only six of the fields and mktime also reads tm_isdst.
  struct tm tm {};
  EXPECT_EQ(
      sscanf(text, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
      6);
  // struct tm counts years from 1900 and months from 0: "2026-12-13" becomes 126, 11 and 13.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // With -1 mktime finds out itself whether daylight saving applies. With 0, "2026-08-03 10:30:00"
  // would be taken as CET and come out as 11:30 CEST.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// The zone abbreviation is part of the text, so a result on the wrong side of a clock change fails
// even when its wall-clock digits match.
std::string Show(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

TEST_F(RotateTime, Syntax) {
  // The fields are hours:minutes:seconds, blanks, then weekdays/days/months. The strings show what
  // is tolerated: blanks around the whole, text after a blank at the end, leading zeros, and lists
  // that mix numbers with ranges.
  const char* good[] = {
      "0:0:0 */*/*",
      "2,14:30:0 1-5/*/*",
      "0:0:0 */1/*",
      "0:0:0 */*/* daily",
      " \t0:0:0 \t */*/*\t",
      "23:59:59 6/31/12",
      "0-23:0-59:0-59 0-6/1-31/1-12",
      "1,2-3,5:0,59:00 0,6/1,15-16/2",
      "007:0:0 */*/*",
  };
  for (const char* e : good) {
    TQTimeExp exp;
    EXPECT_EQ(exp.SetTimeExp(e), TQ_S_OK) << e;
  }
  // Covers values just outside each range (hour 24, minute 60, weekday 7, days 0 and 32, months 0
  // and 13), reversed or open ranges, empty list items, and blanks anywhere but between time and
  // date. A newline does not count as that blank.
  const char* bad[] = {
      "24:0:0 */*/*",  "0:0:0*/*/*",
      "0:0 */*/*",     "1,:0:0 */*/*",
      "5-3:0:0 */*/*", "",
      " \t",           "0:60:0 */*/*",
      "0:0:60 */*/*",  "0:0:0 7/*/*",
      "0:0:0 */0/*",   "0:0:0 */32/*",
      "0:0:0 */*/0",   "0:0:0 */*/13",
      "*5:0:0 */*/*",  "**:0:0 */*/*",
      "0:0:0 */*/*x",  "0:0:0 */*",
      "-1:0:0 */*/*",  "99999999999:0:0 */*/*",
      "0:0:0 */*/1-",  "0:0:0 */*/ 1",
      " 0 :0:0 */*/*", "0:0:0 */*/,1",
      "0:0:0 * /*/*",  "0::0 */*/*",
      "0:0:0 */*/*/*", "0:0:0\n*/*/*",
      "1-:0:0 */*/*",  "1--2:0:0 */*/*",
  };
  for (const char* e : bad) {
    TQTimeExp exp;
    EXPECT_EQ(exp.SetTimeExp(e), TQ_E_FAIL) << '"' << e << '"';
  }
  TQTimeExp exp;
  EXPECT_EQ(exp.SetTimeExp(nullptr), TQ_E_FAIL);
  // A held expression is replaced.
  ASSERT_EQ(exp.SetTimeExp("0:0:0 */*/*"), TQ_S_OK);
  // Had the midnight expression stayed in force, the next rotation after 08:00 would be 2026-12-14
  // 00:00:00 instead of noon the same day.
  ASSERT_EQ(exp.SetTimeExp("12:0:0 */*/*"), TQ_S_OK);
  EXPECT_EQ(Show(exp.CalcNextTimeout(At("2026-12-13 08:00:00"))), "2026-12-13 12:00:00 CET");
}

// Two rules explain the less obvious rows. When weekdays and days are both restricted, either one
// is enough: "1/15" gives Monday 10 August and also Saturday the 15th. A day beyond the month's
// end counts on into the next month: 29 February 2027 becomes 1 March.
TEST_F(RotateTime, FirstComputation) {
  struct Case {
    const char* exp;
    const char* from;
    const char* want;
  } cases[] = {
      {"0:0:0 */*/*", "2026-12-13 21:02:04", "2026-12-14 00:00:00 CET"},
      {"0:0:0 */*/*", "2026-12-13 23:59:59", "2026-12-14 00:00:00 CET"},
      {"*:0,30:0 */*/*", "2026-12-13 10:59:31", "2026-12-13 11:00:00 CET"},
      {"*:0,30:0 */*/*", "2026-12-13 10:15:00", "2026-12-13 10:30:00 CET"},
      {"0,12:0:0 */*/*", "2026-12-13 23:59:59", "2026-12-14 00:00:00 CET"},
      {"2,14:30:0 1-5/*/*", "2026-12-11 15:00:00", "2026-12-14 02:30:00 CET"},  // Friday
      {"*:0:0 1/15/*", "2026-08-03 10:30:00", "2026-08-03 11:00:00 CEST"},      // a Monday
      {"*:0:0 1/15/*", "2026-08-04 10:30:00", "2026-08-10 00:00:00 CEST"},
      {"*:0:0 1/15/*", "2026-08-14 23:10:00", "2026-08-15 00:00:00 CEST"},  // the 15th
      {"0:0:0 */31/*", "2026-04-02 12:00:00", "2026-05-01 00:00:00 CEST"},  // April 31 counted on
      {"0:0:0 */29/2", "2027-01-10 12:00:00", "2027-03-01 00:00:00 CET"},
      {"0:0:0 */29/2", "2026-12-10 12:00:00", "2027-03-01 00:00:00 CET"},
      {"0:0:0 */29/2", "2028-01-10 12:00:00", "2028-02-29 00:00:00 CET"},
      // Day, month and year edges.
      {"0:0:0 */*/*", "2026-04-30 12:00:00", "2026-05-01 00:00:00 CEST"},
      {"0:0:0 */*/*", "2026-12-31 23:00:00", "2027-01-01 00:00:00 CET"},
      {"0:0:0 */1/*", "2026-12-15 08:00:00", "2027-01-01 00:00:00 CET"},
      {"0:0:0 */1,31/*", "2026-12-31 12:00:00", "2027-01-01 00:00:00 CET"},
      {"0:0:0 */1-31/*", "2026-02-28 12:00:00", "2026-03-01 00:00:00 CET"},
      {"0:0:0 0/*/*", "2026-12-29 12:00:00", "2027-01-03 00:00:00 CET"},   // next Sunday
      {"6:0:0 3/10/*", "2026-12-31 07:00:00", "2027-01-06 06:00:00 CET"},  // Wednesday first
      {"0:0:0 */*/3,6", "2026-06-20 00:00:00", "2026-06-21 00:00:00 CEST"},
      {"0:0:0 */*/3", "2026-04-01 00:00:00", "2027-03-01 00:00:00 CET"},
      {"12:0:0 */*/*", "2026-12-13 12:00:00", "2026-12-14 12:00:00 CET"},  // at a rotation time
      // Daylight saving begins on 29 March and ends on 25 October 2026.
      {"0:0:0 */*/*", "2026-03-28 12:00:00", "2026-03-29 00:00:00 CET"},
      {"0:0:0 */*/*", "2026-03-29 00:30:00", "2026-03-30 00:00:00 CEST"},
      {"0:0:0 */*/*", "2026-10-25 00:30:00", "2026-10-26 00:00:00 CET"},
      {"4:0:0 */*/*", "2026-10-24 12:00:00", "2026-10-25 04:00:00 CET"},
      {"*:0:0 */*/*", "2026-03-29 01:30:00", "2026-03-29 03:00:00 CEST"},
      // 02:30 does not exist that day: the same wall-clock time an hour later.
      {"2:30:0 */*/*", "2026-03-28 12:00:00", "2026-03-29 03:30:00 CEST"},
  };
  for (const Case& c : cases) {
    TQTimeExp exp;
    ASSERT_EQ(exp.SetTimeExp(c.exp), TQ_S_OK) << c.exp;
    time_t from = At(c.from);
    time_t next = exp.CalcNextTimeout(from);
    EXPECT_EQ(Show(next), c.want) << c.exp << " from " << c.from;
    // The result must be strictly later, even when the start is itself a rotation time: noon on
    // the 13th leads to noon on the 14th, not to the same second again.
    EXPECT_GT(next, from) << c.exp << " from " << c.from;
  }
}

// Feeds each result back as the next start, so every step after the first begins exactly on a
// rotation time. The 29 February row also shows that counting on to 1 March 2027 leaves the
// expression as it was, for 2028 gives 29 February again.
TEST_F(RotateTime, LaterComputationsFollowEachRotation) {
  struct Case {
    const char* exp;
    const char* from;
    std::vector<const char*> want;
  } cases[] = {
      {"0:0:0 */*/*",
       "2026-03-27 21:02:04",
       {"2026-03-28 00:00:00 CET", "2026-03-29 00:00:00 CET", "2026-03-30 00:00:00 CEST",
        "2026-03-31 00:00:00 CEST"}},
      {"0:0:0 */*/*",
       "2026-10-24 08:00:00",
       {"2026-10-25 00:00:00 CEST", "2026-10-26 00:00:00 CET", "2026-10-27 00:00:00 CET"}},
      {"*:0,30:0 */*/*",
       "2026-12-31 22:59:31",
       {"2026-12-31 23:00:00 CET", "2026-12-31 23:30:00 CET", "2027-01-01 00:00:00 CET",
        "2027-01-01 00:30:00 CET"}},
      {"0:0:0 */1/*",
       "2026-11-20 10:00:00",
       {"2026-12-01 00:00:00 CET", "2027-01-01 00:00:00 CET", "2027-02-01 00:00:00 CET"}},
      {"12:0:0 */29/2",
       "2027-02-01 00:00:00",
       {"2027-03-01 12:00:00 CET", "2028-02-29 12:00:00 CET", "2029-03-01 12:00:00 CET"}},
  };
  for (const Case& c : cases) {
    TQTimeExp exp;
    ASSERT_EQ(exp.SetTimeExp(c.exp), TQ_S_OK);
    time_t t = At(c.from);
    for (const char* want : c.want) {
      time_t next = exp.CalcNextTimeout(t);
      // Stops at the first wrong step, because all later ones would start from a wrong time.
      ASSERT_EQ(Show(next), want) << c.exp << " after " << Show(t);
      t = next;
    }
  }
}

// Brute force: the first second after t whose local time the expression allows.
struct Fields {
  std::set<int> f[6];  // hours, minutes, seconds, weekdays, days, months; empty = "*"
};

Fields ParseFields(const std::string& e) {
  Fields out;
  int field = 0;
  std::size_t i = 0;
  while (i < e.size() && field < 6) {
    if (e[i] == '*') {
      ++i;
    } else {
      for (;;) {
        // atoi stops at the first non-digit but does not say where, so the loop after it moves i
        // past the same digits.
        int a = std::atoi(e.c_str() + i);
        while (i < e.size() && isdigit(static_cast<unsigned char>(e[i]))) ++i;
        int b = a;
        // At the end of the string i equals e.size(), where a std::string yields a null character,
        // so this test and the one for a comma simply fail.
        if (e[i] == '-') {
          b = std::atoi(e.c_str() + ++i);
          while (i < e.size() && isdigit(static_cast<unsigned char>(e[i]))) ++i;
        }
        // A single number has b equal to a and goes in once.
        for (int v = a; v <= b; ++v) out.f[field].insert(v);
        if (e[i] != ',') break;
        ++i;
      }
    }
    ++i;  // the separator
    ++field;
  }
  return out;
}

bool In(const std::set<int>& s, int v) { return s.empty() || s.count(v) != 0; }

// Starts one second after t and jumps over stretches that cannot match, never past the start of
// the next day, hour or minute. Gives 0 if nothing matches within 400 days, which is enough for
// expressions that match at least once a year.
time_t BruteNext(const Fields& x, time_t t) {
  for (time_t c = t + 1; c < t + 400LL * 86400;) {
    struct tm tm {};
    localtime_r(&c, &tm);
    bool day;
    // With at most one of the two lists given, the empty one allows everything and the other
    // decides. With both given, a match in either is enough.
    if (x.f[3].empty() || x.f[4].empty())
      day = In(x.f[3], tm.tm_wday) && In(x.f[4], tm.tm_mday);
    else
      day = x.f[3].count(tm.tm_wday) || x.f[4].count(tm.tm_mday);
    if (!In(x.f[5], tm.tm_mon + 1) || !day) {
      struct tm next = tm;
      // mktime turns an overflowing day into the next month's first. Going by calendar day rather
      // than adding 86400 seconds still lands on midnight when a clock change makes the day 23 or
      // 25 hours long.
      next.tm_mday += 1;
      next.tm_hour = next.tm_min = next.tm_sec = 0;
      next.tm_isdst = -1;
      c = mktime(&next);
    } else if (!In(x.f[0], tm.tm_hour)) {
      // To the start of the next hour: at 10:59:31 this adds 3600 - 3540 - 31 = 29 seconds.
      c += 3600 - tm.tm_min * 60 - tm.tm_sec;
    } else if (!In(x.f[1], tm.tm_min)) {
      c += 60 - tm.tm_sec;
    } else if (!In(x.f[2], tm.tm_sec)) {
      c += 1;
    } else {
      return c;
    }
  }
  return 0;
}

// The 02:30 expression is limited to weekdays 1-5, which keeps it clear of the Sundays on which
// the clock changes.
TEST_F(RotateTime, AgreesWithSearch) {
  // Expressions without days past a month's end and without times inside
  // the hour daylight saving skips, where the rules differ from a search.
  const char* exps[] = {
      "0:0:0 */*/*",
      "*:0,30:0 */*/*",
      "2,14:30:0 1-5/*/*",
      "*:0:0 1/15/*",
      "0:0:0 */1/*",
      "23:59:59 6/*/*",
      "4:15:10,40 */1-3,20/2-4,11-12",
      "0:0:0 0/28/*",
      "1:*:0 */*/*",
      "5-6:58-59:58-59 */*/*",
      "22:0:0 */*/1,7,12",
  };
  std::uint32_t seed = 12345;
  for (const char* e : exps) {
    Fields x = ParseFields(e);
    for (int start = 0; start < 6; ++start) {
      // Unsigned arithmetic wraps at 32 bits, and the fixed first seed gives the same start times
      // in every run.
      seed = seed * 1103515245u + 12345u;
      // 730 days from the start of 2026 cover 2026 and 2027.
      time_t t = At("2026-01-01 00:00:00") + static_cast<time_t>(seed % (730u * 86400u));
      TQTimeExp exp;
      ASSERT_EQ(exp.SetTimeExp(e), TQ_S_OK) << e;
      for (int step = 0; step < 4; ++step) {
        time_t want = BruteNext(x, t);
        time_t got = exp.CalcNextTimeout(t);
        ASSERT_EQ(Show(got), Show(want)) << e << " from " << Show(t) << " step " << step;
        t = got;
      }
    }
  }
}

// A start time of 0 stands for the current time, not for 1970. As every second matches, the answer
// must be the very next one.
TEST_F(RotateTime, ZeroMeansNow) {
  TQTimeExp exp;
  ASSERT_EQ(exp.SetTimeExp("* :*:* */*/*"), TQ_E_FAIL);
  ASSERT_EQ(exp.SetTimeExp("*:*:* */*/*"), TQ_S_OK);
  time_t before = time(nullptr);
  time_t next = exp.CalcNextTimeout(0);
  EXPECT_GT(next, before);
  // The clock is read again because it may have ticked since before was taken.
  EXPECT_LE(next, time(nullptr) + 1);
}

// Months count from 1 and the year is given in full, unlike in struct tm.
TEST(MonthDays, LeapRuleCountsFrom1900) {
  EXPECT_EQ(TQTimeExp::MonthDays(2, 2027), 28);
  EXPECT_EQ(TQTimeExp::MonthDays(2, 2028), 29);
  EXPECT_EQ(TQTimeExp::MonthDays(4, 2026), 30);
  EXPECT_EQ(TQTimeExp::MonthDays(12, 2026), 31);
}

}  // namespace
