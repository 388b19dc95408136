/*
 * Turns a rotation expression into six field strings and finds the next instant that matches them.
 * SetTimeExp must succeed before CalcNextTimeout is called, because NextVal reads the fields
 * without checking their syntax. CalcNextTimeout works upward from seconds to hours, handing a
 * carry to the next unit, then moves the date when today does not fit, and last corrects for
 * daylight saving. first_ marks the first calculation, which may start from a time the expression
 * does not match.
 */
#include "timeexp.h"

#include <cstring>
#include <new>

#include "tqhelpers.h"
#include "tqstatus.h"

namespace {

enum Field { kHours, kMinutes, kSeconds, kWeekdays, kDays, kMonths };

// Indexed by Field. Weekdays run from 0 for Sunday, as tm_wday does, while days and months start
// at 1.
constexpr int kLow[6] = {0, 0, 0, 0, 1, 1};
constexpr int kHigh[6] = {23, 59, 59, 6, 31, 12};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits within [low, high]; null on failure.
char* ReadNumber(char* p, int low, int high, int* out) {
  if (!IsDigit(*p)) return nullptr;
  long v = 0;
  while (IsDigit(*p)) {
    v = v * 10 + (*p - '0');
    // Leaving as soon as v passes high also keeps a long run of digits from overflowing it.
    if (v > high) return nullptr;
    ++p;
  }
  if (v < low) return nullptr;
  *out = static_cast<int>(v);
  return p;
}

bool IsStar(const char* field) { return !field || (field[0] == '*' && field[1] == '\0'); }

// The next allowed value of `field` from c: c itself when allowed, else the
// smallest entry above c, else the field's smallest entry (a wrap).
int NextVal(const char* field, int c) {
  if (IsStar(field)) return c;
  // With "10-12,20", 11 answers 11, 13 answers 20 and 21 wraps to 10; callers recognise a wrap by
  // a result below the value they asked for.
  int above = -1, smallest = -1;
  const char* p = field;
  while (*p) {
    int a = 0;
    while (IsDigit(*p)) a = a * 10 + (*p++ - '0');
    int b = a;
    if (*p == '-') {
      ++p;
      b = 0;
      while (IsDigit(*p)) b = b * 10 + (*p++ - '0');
    }
    if (*p == ',') ++p;
    if (a <= c && c <= b) return c;
    if (a > c && (above < 0 || a < above)) above = a;
    if (smallest < 0 || a < smallest) smallest = a;
  }
  return above >= 0 ? above : smallest;
}

bool Allows(const char* field, int v) { return NextVal(field, v) == v; }

}  // namespace

int TQTimeExp::MonthDays(int month, int year) {
  static constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  if (month == 2 && (year - 1900) % 4 == 0) return 29;
  return kDaysIn[month - 1];
}

TQTimeExp::TQTimeExp() = default;

TQTimeExp::~TQTimeExp() { delete[] text_; }

// Splits a private copy in place: separators become NULs and fields_ point into text_, so both are
// replaced together.
TQSTATUS TQTimeExp::SetTimeExp(const char* expression) {
  delete[] text_;
  text_ = nullptr;
  for (char*& f : fields_) f = nullptr;
  if (!expression) return TQ_E_FAIL;
  std::size_t n = std::strlen(expression) + 1;
  text_ = new (std::nothrow) char[n];
  if (!text_) return TQ_E_FAIL;
  std::memcpy(text_, expression, n);

  char* p = text_;
  while (IsBlank(*p)) ++p;
  for (int f = kHours; f <= kMonths; ++f) {
    char* start = p;
    if (*p == '*') {
      ++p;
    } else {
      for (;;) {
        int a = 0, b = 0;
        p = ReadNumber(p, kLow[f], kHigh[f], &a);
        if (!p) return TQ_E_FAIL;
        if (*p == '-') {
          p = ReadNumber(p + 1, kLow[f], kHigh[f], &b);
          if (!p || b < a) return TQ_E_FAIL;
        }
        if (*p != ',') break;
        ++p;
      }
    }
    // The months may end at the NUL or at a blank, and whatever follows that blank is ignored.
    bool ok;
    switch (f) {
      case kHours:
      case kMinutes: ok = *p == ':'; break;
      case kSeconds: ok = IsBlank(*p); break;
      case kWeekdays:
      case kDays: ok = *p == '/'; break;
      default: ok = *p == '\0' || IsBlank(*p); break;
    }
    if (!ok) return TQ_E_FAIL;
    fields_[f] = start;
    if (*p == '\0') break;
    *p++ = '\0';
    if (f == kSeconds) {
      while (IsBlank(*p)) ++p;
    }
  }
  return TQ_S_OK;
}

time_t TQTimeExp::CalcNextTimeout(time_t t) {
  if (t == 0) t = time(nullptr);
  const char* const hoursF = fields_[kHours];
  const char* const minsF = fields_[kMinutes];
  const char* const secsF = fields_[kSeconds];
  const char* const wdaysF = fields_[kWeekdays];
  const char* const daysF = fields_[kDays];
  const char* const monthsF = fields_[kMonths];

  struct tm now {};
  TQGetTM(t, &now);
  // A leap second counts as second 59, so sec + 1 is at most 60.
  const int sec = now.tm_sec > 59 ? 59 : now.tm_sec;
  const int min = now.tm_min, hour = now.tm_hour, mday = now.tm_mday;
  const int mon = now.tm_mon + 1, year = now.tm_year + 1900, wday = now.tm_wday;

  // Time of day, from the seconds up, with the carries between the units.
  int s = NextVal(secsF, (sec + 1) % 60);
  // With seconds "0,30" and sec 45, s wraps to 0, which is below 46 and carries one minute.
  const int carryS = s < sec + 1 ? 1 : 0;
  int base = min + carryS;
  int m = NextVal(minsF, base % 60);
  const int carryM = m < base ? 1 : 0;
  // A first call may start at a minute the list lacks, so a changed minute restarts the seconds at
  // their smallest entry. From a time that already matches, the minute moves only after the
  // seconds have wrapped there.
  if (first_ && m != min) s = NextVal(secsF, 0);
  base = hour + carryM;
  int h = NextVal(hoursF, base % 24);
  const int carryH = h < base ? 1 : 0;
  if (first_ && h != hour) {
    m = NextVal(minsF, 0);
    s = NextVal(secsF, 0);
  }
  // This is the chosen time on t's own day and may lie before t: from 23:59:50 to 0:0:0 the sum is
  // -86390, and the date step then adds the day.
  time_t result = t + (s - sec) + 60 * (m - min) + 3600 * (h - hour);

  const bool anyDay = IsStar(daysF), anyWeekday = IsStar(wdaysF);
  const bool monthOk = Allows(monthsF, mon);
  bool dayOk;
  if (anyDay && anyWeekday)
    dayOk = true;
  else if (anyWeekday)
    dayOk = Allows(daysF, mday);
  else if (anyDay)
    dayOk = Allows(wdaysF, wday);
  else
    dayOk = Allows(daysF, mday) || Allows(wdaysF, wday);

  // Combines the day-of-month and weekday dates (-1 for none).
  auto combine = [&](int domDate, int wdDate, int plain) {
    if (anyDay && anyWeekday) return plain;
    if (anyDay) return wdDate;
    if (anyWeekday) return domDate;
    if (domDate < 0) return wdDate;
    if (wdDate < 0) return domDate;
    return domDate < wdDate ? domDate : wdDate;
  };

  bool done = false;
  if (!carryH && monthOk && dayOk) {
    done = true;
  } else {
    if (first_) {
      h = NextVal(hoursF, 0);
      m = NextVal(minsF, 0);
      s = NextVal(secsF, 0);
      result = t + (s - sec) + 60 * (m - min) + 3600 * (h - hour);
    }
    const int len = MonthDays(mon, year);
    const int d0 = mday + carryH;
    // Past the month's end no date of this month is left.
    if (monthOk && d0 <= len) {
      int domDate = NextVal(daysF, d0);
      // A value below d0 is a wrap, so no listed day is left in this month.
      if (domDate < d0) domDate = -1;
      const int w0 = wday + carryH;
      // With w0 7 (a Saturday plus the carry) and weekday 3 allowed, 3 - 7 gives -4, and adding 7
      // gives 3: the Wednesday after that Sunday.
      int diff = NextVal(wdaysF, w0 % 7) - w0;
      if (diff < 0) diff += 7;
      int wdDate = d0 + diff;
      if (wdDate > len) wdDate = -1;
      const int date = combine(domDate, wdDate, d0);
      if (date > 0) {
        result += static_cast<time_t>(date - mday) * 86400;
        done = true;
      }
    }
  }
  if (!done) {
    // On to the first allowed month after this one.
    const int next = mon == 12 ? 1 : mon + 1;
    const int target = NextVal(monthsF, next);
    // A year is added for leaving December, or when the month list wraps: from November with
    // months "2", target 2 is below next 12.
    const int targetYear = year + (mon == 12 ? 1 : 0) + (target < next ? 1 : 0);
    // Days from t's day to the target month's first day.
    long days = MonthDays(mon, year) - mday + 1;
    int y = year, mo = mon == 12 ? 1 : mon + 1;
    if (mon == 12) ++y;
    // From 20 November to February, 11 days reach 1 December, and 31 and 31 more make 73.
    while (y < targetYear || (y == targetYear && mo < target)) {
      days += MonthDays(mo, y);
      if (++mo > 12) {
        mo = 1;
        ++y;
      }
    }
    const int domDate = NextVal(daysF, 1);
    const int wFirst = static_cast<int>((wday + days) % 7);
    int diff = NextVal(wdaysF, wFirst) - wFirst;
    if (diff < 0) diff += 7;
    const int wdDate = 1 + diff;
    const int date = combine(domDate, wdDate, 1);
    result += static_cast<time_t>(days + date - 1) * 86400;
  }

  // Daylight saving: the arithmetic above counts wall-clock seconds, so a
  // change of the offset in between moves the result by that change.
  struct tm at {};
  TQGetTM(result, &at);
  // With offsets 7200 in summer and 3600 in winter, the result moves 3600 seconds later and so
  // keeps its wall-clock hour.
  if (now.tm_isdst > 0 && at.tm_isdst <= 0) {
    result += now.tm_gmtoff - at.tm_gmtoff;
  } else if (now.tm_isdst <= 0 && at.tm_isdst > 0) {
    const time_t earlier = result - (at.tm_gmtoff - now.tm_gmtoff);
    struct tm e {};
    TQGetTM(earlier, &e);
    // A wall-clock time in the skipped hour has no instant; it keeps the
    // instant an hour later.
    if (e.tm_isdst > 0) result = earlier;
  }
  first_ = 0;
  return result;
}
