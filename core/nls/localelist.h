// The list of available locale names and the rule that finds the best
// listed name for a wanted one.  The NLS module keeps one list; the test
// NLS module answers its locale questions through the same rule.
#pragma once

#include <string>
#include <vector>

#include "tqtypes.h"

class TQ_EXPORT TQAvailableLocales {
 public:
  // The list keeps at most this many names of at most kNameMax characters.
  static constexpr std::size_t kMaxNames = 256;
  static constexpr std::size_t kNameMax = 63;

  // Case-insensitive ordering of names (ASCII letters only, whatever the
  // process locale); the list is sorted and searched by it.
  static int Compare(const char* a, const char* b);

  // Replaces the list by the first kMaxNames usable names of `names`
  // (empty names and longer ones are skipped), sorted.
  void Assign(const std::vector<std::string>& names);
  std::size_t Count() const { return names_.size(); }
  const std::vector<std::string>& Names() const { return names_; }

  // The listed name that best serves `name`, as stored.  With `exact`, only
  // a name equal to it ignoring case.  Otherwise, in this order: a name
  // equal to it; its likely full form ("fr" -> fr_FR, "en" -> en_US) when
  // listed; the first listed name it is a prefix of.  False when none.
  bool Find(const char* name, bool exact, std::string* match) const;

  // Find into a caller's buffer (at most size - 1 characters, always
  // terminated): 0; 0x80240002 for a null name or out, or a size of 0;
  // 0x8024000d when nothing matches (out is then empty).
  TQSTATUS BestMatch(const char* name, char exact, char* out, TQULONG size) const;

 private:
  // Index of the first listed name not ordered before `name`.
  std::size_t LowerBound(const char* name) const;
  bool FindEqual(const char* name, std::string* match) const;

  std::vector<std::string> names_;
};
