// A rotation time expression: "hours:minutes:seconds weekdays/days/months",
// each field "*" or a comma list of numbers and ranges.  It computes the next
// second at which the text log rotates.
#pragma once

#include <ctime>

#include "tqtypes.h"

class TQTimeExp {
 public:
  TQTimeExp();
  ~TQTimeExp();
  TQTimeExp(const TQTimeExp&) = delete;
  TQTimeExp& operator=(const TQTimeExp&) = delete;

  // Replaces the held expression.  0, or 0x8024000d when the text breaks the
  // syntax; the object is then not to be used for computations.
  TQSTATUS SetTimeExp(const char* expression);
  // The next rotation time in seconds since the epoch, strictly after `time`
  // (0 means now).  Dates are local time.
  time_t CalcNextTimeout(time_t time);

  // Days of `month` (1 to 12) in `year` (full year).
  static int MonthDays(int month, int year);

 private:
  char* text_ = nullptr;
  // Fields inside text_: hours, minutes, seconds, weekdays, days, months.
  char* fields_[6] = {};
  unsigned char first_ = 1;
};
