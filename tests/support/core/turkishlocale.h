// The Turkish locale, whose case folding keeps 'I' apart from 'i' (its
// tolower('I') is 'I', and the C library's strcasecmp says "UID" is not
// "uid"), made the calling thread's locale for a scope.  scripts/setup.sh
// generates tr_TR.UTF-8 for the tests.
//
// The sanitizers replace strcasecmp with an ASCII compare of their own, so
// under them only the locale-aware functions (tolower, strcasecmp_l) show
// the difference.
#pragma once

#include <locale.h>

namespace tqtest {

class TurkishLocale {
 public:
  TurkishLocale() : loc_(newlocale(LC_ALL_MASK, "tr_TR.UTF-8", static_cast<locale_t>(0))) {
    if (ok()) old_ = uselocale(loc_);
  }
  ~TurkishLocale() {
    if (!ok()) return;
    uselocale(old_);
    freelocale(loc_);
  }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;

  // False when the machine lacks the locale (scripts/setup.sh test makes it).
  bool ok() const { return loc_ != static_cast<locale_t>(0); }
  locale_t get() const { return loc_; }

 private:
  locale_t loc_;
  locale_t old_ = static_cast<locale_t>(0);
};

}  // namespace tqtest
