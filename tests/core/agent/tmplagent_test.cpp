// The basic template map and template data of libtmplagent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "realnls.h"
#include "tqbuffer.h"
#include "tqtmplagent.h"

namespace {

// GetValue answers TQ_S_OK for a missing field too, so the status can't tell found from missing.
// The buffer pointer does: null becomes nullopt, while a field with nothing after its '=' becomes
// an empty string.
std::optional<std::string> Value(ITQTemplateData* d, const char* name) {
  ITQBuffer* b = reinterpret_cast<ITQBuffer*>(1);  // stale: the call must clear or replace it
  EXPECT_EQ(d->GetValue(name, &b), TQ_S_OK) << name;
  if (b == nullptr) return std::nullopt;
  // The reference GetValue handed out passes to held. The returned string copies the bytes before
  // held is destroyed, so no caller of Value has anything to release.
  TQComPtr<ITQBuffer> held(b);
  return std::string(reinterpret_cast<char*>(b->GetAddress()));
}

// The caller owns the one reference of the new buffer and must release it, mostly by putting it
// straight into a TQComPtr.
ITQBuffer* Text(const char* s) { return TQCreateBufferFromString(s); }

// One look-up in a one-row group. A value of nullopt means the field is not found, which is
// different from "", a field found with an empty value.
struct LookupCase {
  const char* row;
  const char* name;
  std::optional<std::string> value;
};

// Pins the row grammar: ';' ends a field, "\;" is a literal ';' inside one, the first '=' after a
// matched name starts the value, and a name made of digits is a position counted from 1.
TEST(TemplateData, RowFieldsByNameAndPosition) {
  const LookupCase cases[] = {
      {"a=1;b=x\\;y;c=3", "b", "x;y"},
      {"a=1;b=x\\;y;c=3", "c", "3"},
      {"a=1;b=x\\;y;c=3", "2", "x;y"},
      {"a=1;b=x\\;y;c=3", "3", "3"},
      {"a=1;b=x\\;y;c=3", "1", "1"},
      {"a=1;b=x\\;y;c=3", "4", std::nullopt},
      {"a=1;b=x\\;y;c=3", "0", std::nullopt},
      {"a=1;b=x\\;y;c=3", "z", std::nullopt},
      {"a=1;b=x\\;y;c=3", "", std::nullopt},
      {"ab=1;a=2", "a", "2"},
      {"p\\q=1;v=a\\b;w=\\", "p\\q", "1"},
      {"p\\q=1;v=a\\b;w=\\", "v", "a\\b"},
      {"p\\q=1;v=a\\b;w=\\", "w", "\\"},
      {"a=1;b=2", "b", "2"},
      {"a==1;", "a", "=1"},
      {"a=;b=2", "a", ""},
      // A field without '=' never matches; by position the plain search for
      // '=' runs on into the next field.
      {"x;a=5", "x", std::nullopt},
      {"x;a=5", "1", "5"},
      {"x;a=5", "2", "5"},
      // Names are matched against the row's bytes from a field's start up
      // to a '=': they may run over escapes, separators and '='.
      {"a;b=1", "a;b", "1"},
      {"a;b=1", "a", std::nullopt},
      {"a=b=c", "a=b", "c"},
      {"a=1;b=2", "a=1;b", "2"},
      {"k=v\\;w=2", "w", std::nullopt},
      {"k=v\\;w=2", "k=v\\;w", "2"},
      {"k=v\\;w=2", "k", "v;w=2"},
      {"9abc=1", "9abc", "1"},
      // A '\' before a '\' escapes nothing; the second one escapes the ';'.
      {"a=x\\\\;b=2", "a", "x\\;b=2"},
      {"a=x\\\\;b=2", "b", std::nullopt},
      {"a=x\\\\;b=2", "2", std::nullopt},
      {";a=1", "a", "1"},
      {";a=1", "2", "1"},
      {"a=1;;b=2", "b", "2"},
      {"a=1;;b=2", "3", "2"},
      {"a=\\;b=2", "a", ";b=2"},
      {"a=1", "9abc", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a new object, so nothing learned from an earlier row can help or spoil the
    // answer.
    TQComPtr<TQTemplateDataBasic> dRef(TQCreateTemplateDataBasic(nullptr));
    TQTemplateDataBasic* d = dRef.get();
    ASSERT_EQ(d->RowAppend(c.row), TQ_S_OK);
    EXPECT_EQ(Value(d, c.name), c.value) << c.row << " / " << c.name;
  }
}

// What ValueText gives: its bytes, or the value of the buffer it hands back.
std::optional<std::string> TextOf(TQTemplateDataBasic* d, const char* name, TQTemplateFieldHint* hint = nullptr) {
  const char* text = nullptr;
  std::size_t length = 0;
  ITQBuffer* b = nullptr;
  // A true answer means the value is given as a pointer and a length, with no buffer to release.
  // The length alone bounds the text, so the copy does not rely on a NUL after it.
  if (d->ValueText(name, &text, &length, &b, hint)) {
    EXPECT_EQ(b, nullptr) << name;
    return std::string(text, length);
  }
  // A false answer has two meanings: a null buffer is a missing field, and a buffer that is set
  // carries the value. Its reference then belongs to this function, hence the Release once the
  // text is copied.
  if (b == nullptr) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(b->GetAddress()));
  b->Release();
  return s;
}

// Compares two ways of reading the same field over random rows, with GetValue as the reference.
// Neither call moves the current row, so both can be asked one after the other on the same object.
TEST(TemplateData, ValueTextAgreesWithGetValue) {
  // Rows and names from a small alphabet that holds every character the
  // scans treat specially, in groups of both kinds.
  const char kRowChars[] = {'a', 'b', '=', ';', '\\', '1', '2', '.', '\xC3'};
  // '0' is here so that position zero and numbers with leading zeros come up. Both arrays are
  // lists of single characters without a NUL, so sizeof is the number of choices.
  const char kNameChars[] = {'a', 'b', '=', ';', '1', '2', '.', '0'};
  // The fixed seed gives the same rows and names on each run, so a failure that reports its round
  // can be reproduced. The generator takes the upper bits because the low bits of such a sequence
  // repeat quickly. n must not be 0, as it is a divisor.
  unsigned seed = 12345;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // Adds nothing but a type of its own: odd rounds use it in place of the factory's object, so a
  // look-up that treats derived classes differently must still give the same answers.
  class Derived final : public TQTemplateDataBasic {
   public:
    Derived() : TQTemplateDataBasic("kid") {}
  };
  for (int round = 0; round < 400; ++round) {
    // Every third round the outer group has no name, which brings in names like "top.a" asked of a
    // group that is not called "top".
    TQComPtr<TQTemplateDataBasic> top(TQCreateTemplateDataBasic(round % 3 == 0 ? nullptr : "top"));
    TQComPtr<TQTemplateDataBasic> kid(round % 2 == 0 ? TQCreateTemplateDataBasic("kid") : new Derived());
    std::vector<std::string> rows;
    // Zero to three rows of zero to thirteen characters. Both groups get the same rows, so a bare
    // name and a name with a group prefix can be compared on equal text.
    for (int r = 0, n = static_cast<int>(next(4)); r < n; ++r) {
      std::string row;
      for (unsigned i = 0, len = next(14); i < len; ++i) row += kRowChars[next(sizeof kRowChars)];
      rows.push_back(row);
      top->RowAppend(row.c_str());
      kid->RowAppend(row.c_str());
    }
    // GroupAppend fails on a group without rows, so the child is attached only when there is one.
    // It goes under the last row, and with several rows it is out of reach while the first is
    // current.
    if (!rows.empty()) top->GroupAppend(kid.get());
    for (int k = 0; k < 40; ++k) {
      std::string name;
      // Values 0 and 3 add no prefix, so about half of the names are bare and the rest are split
      // between the two groups.
      const unsigned prefix = next(4);
      if (prefix == 1) name = "top.";
      if (prefix == 2) name = "kid.";
      for (unsigned i = 0, len = 1 + next(4); i < len; ++i) name += kNameChars[next(sizeof kNameChars)];
      EXPECT_EQ(TextOf(top.get(), name.c_str()), Value(top.get(), name.c_str()))
          << "round " << round << " " << name;
      EXPECT_EQ(TextOf(kid.get(), name.c_str()), Value(kid.get(), name.c_str()))
          << "round " << round << " " << name;
    }
    // Asks again after one step. With a single row the step runs past the end, and both ways must
    // then agree that there is no value, so the status of MoveNext is not checked.
    if (!rows.empty()) {
      top->MoveNext("top");
      kid->MoveNext("kid");
      EXPECT_EQ(TextOf(top.get(), "top.a"), Value(top.get(), "top.a"));
    }
  }
}

TEST(TemplateData, FieldPlacesLearnedOnOneRowNeverAnswerAnother) {
  // One hint per name, kept across rows, groups and data objects (as a
  // template's tag keeps its own through a generation): every answer must
  // be the plain search's.
  std::map<std::string, TQTemplateFieldHint> hints;
  // hints[name] makes an empty hint the first time a name is asked and passes the same one from
  // then on. Value uses no hint, so it serves as the plain search to compare with.
  auto check = [&](TQTemplateDataBasic* d, const std::vector<std::string>& names, const std::string& what) {
    for (const auto& name : names) {
      EXPECT_EQ(TextOf(d, name.c_str(), &hints[name]), Value(d, name.c_str())) << what << " / " << name;
    }
  };
  struct Case {
    const char* what;
    std::vector<std::string> rows;
  };
  // In the second case "a" is field 1 of "a=1;b=2" but field 2 of "b=3;a=4". A place reused
  // without checking the name would answer "3" there instead of "4".
  const std::vector<Case> cases = {
      {"same layout", {"a=1;b=2;c=3", "a=4;b=5;c=6"}},
      {"same names in another order", {"a=1;b=2", "b=3;a=4", "a=5;b=6"}},
      {"a field missing, then back", {"a=1;b=2", "a=3", "b=4", "a=5;b=6"}},
      {"duplicate names: the first wins", {"a=1;a=2;b=3", "a=4;a=5;b=6", "b=7;a=8;a=9", "a=0"}},
      {"names of the same length differ in a middle byte", {"xay=1;b=2", "xby=3;b=4", "xay=5;b=6"}},
      {"fields without '='", {"a;b=1", "a;b=2", "b;a=3", "x"}},
      {"escaped separators", {"a=1\\;b=2;b=3", "a=4;b=5\\;c", "a=6\\;b=7;b=8"}},
      {"non-ASCII names and values", {"\xC3\xA9=1;a=2", "a=3;\xC3\xA9=4", "a=\xC3\xA9;b=5", "a=6;b=7"}},
      {"empty and null rows", {"a=1", "", "a=2"}},
  };
  // Bare names, positions, a name that runs over a separator, and names with a group prefix. Each
  // row is asked for them all, so a hint is also used on rows where its name is missing.
  const std::vector<std::string> names = {"a",        "b", "c", "xay", "xby", "a;b",
                                          "\xC3\xA9", "1", "2", "g.a", "g.b", "h.a"};
  for (const auto& c : cases) {
    // The same rows under two group names while the hints live on: what "g.a" learned in the first
    // pass must not give it an answer in group "h", where it names no group.
    for (const char* group : {"g", "h"}) {
      TQComPtr<TQTemplateDataBasic> d(TQCreateTemplateDataBasic(group));
      for (const auto& r : c.rows) {
        ASSERT_EQ(d->RowAppend(r.c_str()), TQ_S_OK);
      }
      // A null row can't be written in a list of std::string, so it is appended here. It counts as
      // a row but holds no fields.
      if (std::string(c.what) == "empty and null rows") {
        ASSERT_EQ(d->RowAppend(nullptr), TQ_S_OK);
      }
      // The first row is current from the start, so the check comes before the step. The step
      // after the last row fails and ends the group, which is harmless as the loop counts rows
      // itself.
      for (TQULONG r = 0; r < d->RowCount(); ++r) {
        check(d.get(), names, std::string(c.what) + " row " + std::to_string(r) + " of " + group);
        d->MoveNext(group);
      }
    }
  }
  // Groups under rows, found through the current row: a name's group
  // changes with the row of its parent.
  TQComPtr<TQTemplateDataBasic> top(TQCreateTemplateDataBasic("top"));
  // Three children share the name "g", one under each row of the parent. "g.a" must read 1 and 3
  // from the first child, 6 from the second, where it is no longer the first field, and nothing
  // from the third.
  const std::vector<std::vector<std::string>> kidRows = {{"a=1;b=2", "a=3;b=4"}, {"b=5;a=6"}, {"c=7"}};
  for (const auto& rows : kidRows) {
    // The row must be appended before its child, because GroupAppend attaches to the last row
    // present at that moment.
    ASSERT_EQ(top->RowAppend("t=1"), TQ_S_OK);
    TQComPtr<TQTemplateDataBasic> kid(TQCreateTemplateDataBasic("g"));
    for (const auto& r : rows) kid->RowAppend(r.c_str());
    ASSERT_EQ(top->GroupAppend(kid.get()), TQ_S_OK);
  }
  for (std::size_t r = 0; r < kidRows.size(); ++r) {
    for (std::size_t k = 0; k < kidRows[r].size(); ++k) {
      check(top.get(), names, "child group of row " + std::to_string(r));
      top->MoveNext("g");
    }
    // Only after the child's rows are used up does the parent move on. Moving it earlier would put
    // the rest of that child's rows out of reach.
    top->MoveNext("top");
  }
  // Random rows over a few names, each data object new, hints kept.
  unsigned seed = 4242;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  const char* kNames[] = {"a", "b", "ab", "ba", "\xC3\xA9", "a;b"};
  for (int round = 0; round < 300; ++round) {
    TQComPtr<TQTemplateDataBasic> d(TQCreateTemplateDataBasic("g"));
    const unsigned rows = 1 + next(5);
    for (unsigned r = 0; r < rows; ++r) {
      std::string row;
      // Zero to four fields, so empty rows occur. Names may repeat within a row, and one field in
      // five has no '=', which shifts the others without being found itself.
      for (unsigned f = 0, n = next(5); f < n; ++f) {
        if (!row.empty()) row += ';';
        row += kNames[next(6)];
        if (next(5) != 0) row += "=" + std::to_string(next(100));
      }
      d->RowAppend(row.c_str());
    }
    for (unsigned r = 0; r < rows; ++r) {
      check(d.get(), {"a", "b", "ab", "ba", "\xC3\xA9", "g.a", "g.ab", "2"}, "round " + std::to_string(round));
      d->MoveNext("g");
    }
  }
}

TEST(TemplateData, IndexedRowsAgreeWithTheScan) {
  // A row of 7-bit bytes is looked up through its index; the same row with
  // a last field of a byte with the top bit set (a field without '=', which
  // no name matches) through the scan of its text.
  const char kRowChars[] = {'a', 'b', '=', '=', ';', ';', '\\', '1', '2'};
  const char kNameChars[] = {'a', 'b', '=', ';', '\\', '1', '2'};
  unsigned seed = 777;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string row;
    for (unsigned i = 0, len = 1 + next(16); i < len; ++i) row += kRowChars[next(sizeof kRowChars)];
    // A '\' at the end would escape the ';' added below for the scanned row: "a=1\" would become
    // one field "a=1\;" plus the extra byte, and the two rows would no longer hold the same
    // fields.
    if (row.back() == '\\') row.back() = 'a';
    if (round == 0) row = std::string(70, ';') + "a=1;b=2";  // more fields than the index keeps on the stack
    TQComPtr<TQTemplateDataBasic> indexed(TQCreateTemplateDataBasic(nullptr));
    TQComPtr<TQTemplateDataBasic> scanned(TQCreateTemplateDataBasic(nullptr));
    indexed->RowAppend(row.c_str());
    // The added field comes last, so the positions of the others stay the same. As it has no '=',
    // asking for its own position finds nothing, just as in the row without it.
    scanned->RowAppend((row + ";\xC3").c_str());
    for (int k = 0; k < 12; ++k) {
      std::string name;
      for (unsigned i = 0, len = 1 + next(3); i < len; ++i) name += kNameChars[next(sizeof kNameChars)];
      // Makes sure that each row is asked for at least one position, from 1 to 8, which often lies
      // past its last field.
      if (k == 0) name = std::to_string(1 + next(8));
      // The scanned row's GetValue is the reference for both readings of the indexed row, so one
      // loop checks GetValue and ValueText against the same answer.
      EXPECT_EQ(Value(indexed.get(), name.c_str()), Value(scanned.get(), name.c_str())) << row << " / " << name;
      EXPECT_EQ(TextOf(indexed.get(), name.c_str()), Value(scanned.get(), name.c_str())) << row << " / " << name;
    }
  }
}

TEST(TemplateData, LongRowsIndexedAsScanned) {
  // Rows whose names and values run past sixteen bytes between separators,
  // with the special bytes at every offset: the index must split them as
  // the scan of the same row with a byte with the top bit set does.
  unsigned seed = 99;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 600; ++round) {
    std::string row;
    std::vector<std::string> names;
    for (unsigned f = 0, n = 1 + next(4); f < n; ++f) {
      // A name is one letter repeated 1 to 20 times, so names in a row often differ only in
      // length, such as "aaa" and "aaaa", or are the same. A match must therefore compare the
      // length as well as the bytes.
      std::string name(1 + next(20), static_cast<char>('a' + next(3)));
      names.push_back(name);
      if (!row.empty()) row += ';';
      row += name;
      if (next(6) != 0) row += '=';
      for (unsigned i = 0, len = next(40); i < len; ++i) {
        const unsigned pick = next(24);
        // About one byte in eight is special. The rest are k, l or m, which no name uses, so text
        // inside a value is not mistaken for the start of a name.
        row += pick == 0 ? '=' : pick == 1 ? '\\' : pick == 2 ? ';' : static_cast<char>('k' + next(3));
      }
    }
    // As in the test above, a '\' at the end would swallow the separator added to the scanned row.
    // The row is never empty here, since each name has at least one character.
    if (row.back() == '\\') row.back() = 'k';
    TQComPtr<TQTemplateDataBasic> indexed(TQCreateTemplateDataBasic(nullptr));
    TQComPtr<TQTemplateDataBasic> scanned(TQCreateTemplateDataBasic(nullptr));
    indexed->RowAppend(row.c_str());
    scanned->RowAppend((row + ";\xC3").c_str());
    names.push_back(std::to_string(1 + next(5)));
    for (const auto& name : names) {
      EXPECT_EQ(Value(indexed.get(), name.c_str()), Value(scanned.get(), name.c_str())) << row << " / " << name;
      EXPECT_EQ(TextOf(indexed.get(), name.c_str()), Value(scanned.get(), name.c_str())) << row << " / " << name;
    }
  }
}

// A derived class that changes its rows through the protected field (a row
// edited in place, a row replaced by a shorter one, rows swapped, the whole
// array taken) reads the rows as they now are, by name and by position,
// as a group that was given those rows.
TEST(TemplateData, RowsChangedByADerivedClassAreReadAsTheyAre) {
  class Editing final : public TQTemplateDataBasic {
   public:
    Editing() : TQTemplateDataBasic("g") {}
    // Writes over the row's own storage without changing its pointer, so a check of the pointer
    // alone would not notice. The text must not be longer than the row it replaces: here 23
    // characters go into a row of 26.
    void EditInPlace(std::size_t row, const char* text) { std::strcpy(rows_[row], text); }
    // The row's pointer changes as well as its text. The group owns its rows as new char[] arrays,
    // so the old one is freed with delete[] and the copy becomes the group's to free.
    void Replace(std::size_t row, const char* text) {
      char* copy = new char[std::strlen(text) + 1];
      std::strcpy(copy, text);
      delete[] rows_[row];
      rows_[row] = copy;
    }
    // Only the pointers trade places and no byte of text changes, so a layout remembered by row
    // number would now belong to the other row.
    void Swap(std::size_t a, std::size_t b) { std::swap(rows_[a], rows_[b]); }
    // Takes the array's address out of the field first and writes through that, so the write
    // itself does not pass through rows_. The same length limit holds: 16 characters go into a row
    // of 23.
    void EditThroughArray(std::size_t row, const char* text) {
      char** all = rows_;
      std::strcpy(all[row], text);
    }
  };
  struct Case {
    const char* what;
    std::function<void(Editing*)> change;
    std::vector<std::string> rows;  // what the group holds afterwards
  };
  const std::vector<std::string> original = {"name=alice;id=1;role=admin", "name=bob;id=2;role=user"};
  const Case cases[] = {
      {"edited in place",
       [](Editing* e) { e->EditInPlace(0, "id=7;name=carol;x=y;z=1"); },
       {"id=7;name=carol;x=y;z=1", original[1]}},
      {"replaced by a shorter row", [](Editing* e) { e->Replace(1, "n=1"); }, {original[0], "n=1"}},
      {"swapped", [](Editing* e) { e->Swap(0, 1); }, {original[1], original[0]}},
      {"edited through the array",
       [](Editing* e) { e->EditThroughArray(1, "role=r;name=dave"); },
       {original[0], "role=r;name=dave"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQComPtr<Editing> edited(new Editing());
    for (const auto& r : original) ASSERT_EQ(edited->RowAppend(r.c_str()), TQ_S_OK);
    // Look-ups before the change learn the rows' layout.
    EXPECT_EQ(Value(edited.get(), "g.name"), "alice");
    c.change(edited.get());
    // The reference is a plain group that is given the final rows from the start, so it has never
    // seen the original ones.
    TQComPtr<TQTemplateDataBasic> given(TQCreateTemplateDataBasic("g"));
    for (const auto& r : c.rows) ASSERT_EQ(given->RowAppend(r.c_str()), TQ_S_OK);
    for (int row = 0; row < 2; ++row) {
      for (const char* name : {"g.name", "g.id", "g.role", "g.x", "g.z", "g.n", "name", "role"}) {
        EXPECT_EQ(Value(edited.get(), name), Value(given.get(), name)) << row << " " << name;
      }
      for (TQULONG ordinal = 1; ordinal <= 4; ++ordinal) {
        TQComPtr<ITQBuffer> a(edited->RowLookupOrd(ordinal)), b(given->RowLookupOrd(ordinal));
        EXPECT_EQ(a ? std::string(reinterpret_cast<char*>(a->GetAddress())) : "<none>",
                  b ? std::string(reinterpret_cast<char*>(b->GetAddress())) : "<none>")
            << row << " #" << ordinal;
      }
      // Both groups step together, so the second pass compares second rows. The edited group must
      // notice a change there although the look-up before the change was made on its first row.
      edited->MoveNext("g");
      given->MoveNext("g");
    }
  }
}

// Follows one child group as its parent moves: out of reach while the first row is current, found
// on the second, and out of reach again once the parent has passed its end.
TEST(TemplateData, GroupsThroughCurrentRows) {
  TQComPtr<TQTemplateDataBasic> topRef(TQCreateTemplateDataBasic("top"));
  TQTemplateDataBasic* top = topRef.get();
  EXPECT_EQ(top->GroupAppend(nullptr), TQ_E_FAIL) << "no row yet";
  ASSERT_EQ(top->RowAppend("n=1"), TQ_S_OK);
  ASSERT_EQ(top->RowAppend("n=2"), TQ_S_OK);
  EXPECT_EQ(top->GroupAppend(nullptr), TQ_S_OK);

  // A long group name must come through whole, both when it is compared by itself and when it is
  // cut off the front of "group.field".
  std::string longName(200, 'g');
  TQComPtr<TQTemplateDataBasic> childRef(TQCreateTemplateDataBasic(longName.c_str()));
  TQTemplateDataBasic* child = childRef.get();
  ASSERT_EQ(child->RowAppend("f=deep"), TQ_S_OK);
  ASSERT_EQ(top->GroupAppend(child), TQ_S_OK);  // attached to the second row
  // The parent's reference now keeps the child alive, so the plain pointer stays good for the
  // comparison with GroupFind below.
  childRef.reset();

  std::string field = longName + ".f";
  char empty = 0;
  // A group that can't be reached from the current row is reported as empty, with TQ_S_OK and not
  // an error, although the child does hold a row.
  EXPECT_EQ(top->IsEmpty(longName.c_str(), &empty), TQ_S_OK);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(Value(top, field.c_str()), std::nullopt);
  EXPECT_EQ(Value(top, "top.n"), "1");
  EXPECT_EQ(Value(top, "n"), "1");
  EXPECT_EQ(Value(top, "other.n"), std::nullopt);

  EXPECT_EQ(top->MoveNext("top"), TQ_S_OK);
  EXPECT_EQ(Value(top, "n"), "2");
  EXPECT_EQ(top->GroupFind(longName.c_str()), child);
  EXPECT_EQ(Value(top, field.c_str()), "deep");
  EXPECT_EQ(top->IsEmpty(longName.c_str(), &empty), TQ_S_OK);
  EXPECT_EQ(empty, 0);
  // The child is reached through the parent's current row.
  EXPECT_EQ(top->MoveNext(longName.c_str()), TQ_E_FAIL);
  EXPECT_EQ(Value(top, field.c_str()), std::nullopt);

  // The failing step still moves the parent past its last row: the current row becomes 2, the same
  // as the row count, and with no current row there is no child to find.
  EXPECT_EQ(top->MoveNext("top"), TQ_E_FAIL);
  EXPECT_EQ(top->CurrentRow(), 2u);
  EXPECT_EQ(top->GroupFind(longName.c_str()), nullptr);
}

// A group that would hold its own parent is refused: the cycle would never
// be freed and a lookup would recurse without end.
TEST(TemplateData, GroupThatWouldCloseACycleIsRefused) {
  TQComPtr<TQTemplateDataBasic> topRef(TQCreateTemplateDataBasic("top"));
  TQTemplateDataBasic* top = topRef.get();
  TQComPtr<TQTemplateDataBasic> midRef(TQCreateTemplateDataBasic("mid"));
  TQTemplateDataBasic* mid = midRef.get();
  TQComPtr<TQTemplateDataBasic> leafRef(TQCreateTemplateDataBasic("leaf"));
  TQTemplateDataBasic* leaf = leafRef.get();
  // Each group needs a row before it can take a child. Without one the refusals below would come
  // from the missing row and prove nothing about cycles.
  for (TQTemplateDataBasic* d : {top, mid, leaf}) ASSERT_EQ(d->RowAppend("n=1"), TQ_S_OK);
  ASSERT_EQ(top->GroupAppend(mid), TQ_S_OK);
  ASSERT_EQ(mid->GroupAppend(leaf), TQ_S_OK);
  ASSERT_EQ(top->GroupAppend(leaf), TQ_S_OK);  // shared by two parents: no cycle

  // The refusals cover a group put into itself, into its direct child, and two levels down: leaf
  // can't take top because top already reaches leaf through mid. Checking only the direct children
  // would miss the last one.
  EXPECT_EQ(top->GroupAppend(top), TQ_E_FAIL);
  EXPECT_EQ(mid->GroupAppend(top), TQ_E_FAIL);
  EXPECT_EQ(leaf->GroupAppend(top), TQ_E_FAIL);
  EXPECT_EQ(leaf->GroupAppend(mid), TQ_E_FAIL);
  EXPECT_EQ(top->GroupFind("nowhere"), nullptr);  // ends

  // The groups keep each other alive through their parents, so releasing top last must bring down
  // mid and both references to leaf.
  leafRef.reset();
  midRef.reset();
  topRef.reset();  // frees all three (LeakSanitizer checks)
}

// With three rows two steps succeed and the third fails, leaving the group past its end. Further
// steps keep failing and do not wrap round to the first row.
TEST(TemplateData, IterationEndsAndStaysEnded) {
  TQComPtr<TQTemplateDataBasic> dRef(TQCreateTemplateDataBasic("rows"));
  TQTemplateDataBasic* d = dRef.get();
  for (const char* r : {"v=1", "v=2", "v=3"}) ASSERT_EQ(d->RowAppend(r), TQ_S_OK);
  EXPECT_EQ(d->MoveNext("rows"), TQ_S_OK);
  EXPECT_EQ(d->MoveNext("rows"), TQ_S_OK);
  EXPECT_EQ(Value(d, "rows.v"), "3");
  EXPECT_EQ(d->MoveNext("rows"), TQ_E_FAIL);
  EXPECT_EQ(d->MoveNext("rows"), TQ_E_FAIL);
  EXPECT_EQ(Value(d, "rows.v"), std::nullopt);
  EXPECT_EQ(Value(d, "1"), std::nullopt);
  // Starts at 1 so that the 0 is seen to be written. IsEmpty tells whether the group has rows at
  // all, not whether any are left to visit.
  char empty = 1;
  EXPECT_EQ(d->IsEmpty("rows", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 0);

  TQComPtr<TQTemplateDataBasic> noneRef(TQCreateTemplateDataBasic("none"));

  TQTemplateDataBasic* none = noneRef.get();
  EXPECT_EQ(none->MoveNext("none"), TQ_E_FAIL);
  EXPECT_EQ(none->IsEmpty("none", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 1);
}

TEST(TemplateData, StatusesAndGrowth) {
  TQComPtr<TQTemplateDataBasic> dRef(TQCreateTemplateDataBasic(nullptr));
  TQTemplateDataBasic* d = dRef.get();
  char empty = 0;
  ITQBuffer* b = nullptr;
  EXPECT_EQ(d->IsEmpty("x", nullptr), TQ_E_POINTER);
  // Even when the null name is refused, the flag is written: it was 0 before and reads 1
  // afterwards, so a caller that ignores the status sees an empty group.
  EXPECT_EQ(d->IsEmpty(nullptr, &empty), TQ_E_POINTER);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(d->MoveNext(nullptr), TQ_E_POINTER);
  EXPECT_EQ(d->GetValue(nullptr, &b), TQ_E_POINTER);
  EXPECT_EQ(d->GetValue("a", nullptr), TQ_E_POINTER);
  EXPECT_EQ(d->GetValue("a", &b), TQ_S_OK) << "no rows";
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(d->SetHint("g", 0, 10, nullptr), TQ_S_OK);

  TQComPtr<IUnknown> p;
  EXPECT_EQ(d->QueryInterface(IID_ITQTemplateData, nullptr), TQ_E_POINTER);
  EXPECT_EQ(d->QueryInterface(IID_ITQTemplateMap, p.put_void()), TQ_E_NOINTERFACE);
  for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject, &IID_ITQTemplateData}) {
    ASSERT_EQ(d->QueryInterface(*iid, p.put_void()), TQ_S_OK);
  }
  p.reset();

  // The null row takes up a place like any other, so with the fifteen rows below the group holds
  // sixteen and is exactly full. The next append must double the capacity to 32 and keep the rows.
  ASSERT_EQ(d->RowAppend(nullptr), TQ_S_OK);
  EXPECT_EQ(Value(d, "a"), std::nullopt);
  EXPECT_EQ(Value(d, "1"), std::nullopt);
  for (int i = 1; i < 16; ++i) ASSERT_EQ(d->RowAppend(("i=" + std::to_string(i)).c_str()), TQ_S_OK);
  EXPECT_EQ(d->RowCapacity(), 16u);
  ASSERT_EQ(d->RowAppend("i=16"), TQ_S_OK);
  EXPECT_EQ(d->RowCapacity(), 32u);
  EXPECT_EQ(d->RowCount(), 17u);
  // The group has no name, so any name moves it. The null row is row 0 and "i=1" is row 1, so
  // fifteen steps lead to "i=15" and one more to the row appended after the growth.
  for (int i = 1; i < 16; ++i) ASSERT_EQ(d->MoveNext("any"), TQ_S_OK);
  EXPECT_EQ(Value(d, "i"), "15");
  ASSERT_EQ(d->MoveNext("any"), TQ_S_OK);
  EXPECT_EQ(Value(d, "i"), "16");
}

// A hundred fields f1=v1 to f100=v100, asked by name and by position at both ends and on each side
// of 64. Names such as "f1" and "f10" begin alike, so a match on the beginning alone would go
// wrong.
TEST(TemplateData, RowsOfManyFields) {
  std::string row;
  for (int i = 1; i <= 100; ++i) row += (i > 1 ? ";f" : "f") + std::to_string(i) + "=v" + std::to_string(i);
  TQComPtr<TQTemplateDataBasic> dRef(TQCreateTemplateDataBasic(nullptr));
  TQTemplateDataBasic* d = dRef.get();
  ASSERT_EQ(d->RowAppend(row.c_str()), TQ_S_OK);
  for (int i : {1, 63, 64, 65, 100}) {
    EXPECT_EQ(Value(d, ("f" + std::to_string(i)).c_str()), "v" + std::to_string(i)) << i;
    EXPECT_EQ(Value(d, std::to_string(i).c_str()), "v" + std::to_string(i)) << i;
  }
  EXPECT_EQ(Value(d, "101"), std::nullopt);
  EXPECT_EQ(Value(d, "f101"), std::nullopt);
}

// Each value is the taker's own buffer: one still held is never written
// again, and what a taker did to a released one never shows in the next.
TEST(TemplateData, ValueBuffersBelongToTheirTakers) {
  TQComPtr<TQTemplateDataBasic> dRef(TQCreateTemplateDataBasic("g"));
  TQTemplateDataBasic* d = dRef.get();
  ASSERT_EQ(d->RowAppend("a=first;b=2;c=a value longer than the others"), TQ_S_OK);
  TQComPtr<ITQBuffer> held;
  ASSERT_EQ(d->GetValue("g.a", held.put()), TQ_S_OK);
  ASSERT_NE(held.get(), nullptr);

  TQComPtr<ITQBuffer> b;
  ASSERT_EQ(d->GetValue("b", b.put()), TQ_S_OK);
  ASSERT_NE(b.get(), nullptr);
  // The size counts the closing NUL: "2" takes two bytes.
  EXPECT_EQ(b->GetSize(), 2u);
  EXPECT_STREQ(reinterpret_cast<char*>(b->GetAddress()), "2");
  // Overwrites the text and its NUL, and sets a header below, before the buffer is released. If
  // the group uses that buffer again, none of this may show in the values taken next.
  b->GetAddress()[0] = 'X';
  b->GetAddress()[1] = 'Y';
  TQComPtr<ITQPacket> packet;
  ASSERT_EQ(b.As(packet), TQ_S_OK);
  tagTQMessageHdr header{{1, 2, 3, 4}};
  EXPECT_EQ(packet->SetHeader(&header), TQ_S_OK);
  packet.reset();
  EXPECT_NE(b->Alloc(8), TQ_S_OK) << "a value is allocated once";
  b.reset();

  // Takes a value longer than the spoiled one, then one of the same length, then the first field
  // by position while an earlier buffer with that same value is still held.
  for (const char* name : {"c", "b", "1"}) {
    ASSERT_EQ(d->GetValue(name, b.put()), TQ_S_OK);
    ASSERT_NE(b.get(), nullptr);
    const std::string want = name[0] == 'c' ? "a value longer than the others" : name[0] == 'b' ? "2" : "first";
    EXPECT_EQ(b->GetSize(), want.size() + 1) << name;
    // Reads one byte beyond the buffer's reported size: the value, its NUL and a further zero
    // byte. A leftover from a longer value used before would show up there.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->GetAddress()), want.size() + 2), want + '\0' + '\0') << name;
    ASSERT_EQ(b.As(packet), TQ_S_OK);
    const tagTQMessageHdr* h = packet->GetHeader();
    // The combined words are zero only if all four are, so one comparison shows that the header 1,
    // 2, 3, 4 set on the released buffer is gone.
    EXPECT_EQ(h->words[0] | h->words[1] | h->words[2] | h->words[3], 0u) << name;
    packet.reset();
    TQComPtr<ITQMarshal> marshal;
    ASSERT_EQ(b.As(marshal), TQ_S_OK);
    TQULONG size = 0;
    EXPECT_EQ(marshal->MarshalSize(&size), TQ_S_OK);
    EXPECT_EQ(size, want.size() + 1);
    marshal.reset();
    b.reset();
  }

  // The group goes first. The held buffer must keep its text without it: "first" and the NUL make
  // six bytes.
  dRef.reset();
  EXPECT_EQ(held->GetSize(), 6u);
  EXPECT_STREQ(reinterpret_cast<char*>(held->GetAddress()), "first") << "held past the data";
}

// Readers on other threads that take their values together with the
// group's one get each a buffer of their own.
TEST(TemplateData, ValuesTakenOnSeveralThreads) {
  TQComPtr<TQTemplateDataBasic> dRef(TQCreateTemplateDataBasic(nullptr));
  TQTemplateDataBasic* d = dRef.get();
  ASSERT_EQ(d->RowAppend("a=alpha;b=beta;c=gamma"), TQ_S_OK);
  // The threads only raise this flag, and the test checks it once after they have been joined.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const char* names[] = {"a", "b", "c"};
      const char* values[] = {"alpha", "beta", "gamma"};
      for (int i = 0; i < 3000; ++i) {
        // Adding the thread's number makes threads ask for different fields at the same count: at
        // i=0 they take a, b, c and a again. A buffer shared by mistake would then hold the wrong
        // text.
        int k = (i + t) % 3;
        TQComPtr<ITQBuffer> b;
        if (d->GetValue(names[k], b.put()) != TQ_S_OK || !b) {
          bad = true;
          continue;
        }
        // Gives the other threads a chance to take their values while this buffer is held, before
        // its text is compared.
        std::this_thread::yield();
        if (std::strcmp(reinterpret_cast<char*>(b->GetAddress()), values[k]) != 0) bad = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
}

// Names are told apart by all their bytes: none is found that was not
// stored, and every stored one is.
TEST(TemplateMap, NamesNearStoredOnes) {
  const std::string longName(70, 'n');
  TQComPtr<TQTemplateMapBasic> mRef(TQCreateTemplateMapBasic());
  TQTemplateMapBasic* m = mRef.get();
  for (const std::string& name :
       {std::string("v1"), std::string("title"), std::string("x"), longName, std::string("a.b")}) {
    // Each value is its own name, so an answer taken from the wrong entry shows up in the
    // comparison below and not only a missing one.
    TQComPtr<ITQBuffer> b(Text(name.c_str()));
    ASSERT_EQ(m->Put(name.c_str(), b.get()), TQ_S_OK);
  }
  // The misses differ from a stored name in one way at a time: last byte, first byte, case, one
  // character more or one less. The long name is tried at 63, 69, 70 and 71 characters.
  const std::pair<std::string, bool> probes[] = {
      {"v1", true},
      {"v2", false},
      {"v", false},
      {"v11", false},
      {"w1", false},
      {"title", true},
      {"titles", false},
      {"Title", false},
      {"x", true},
      {"y", false},
      {longName, true},
      {longName + "n", false},
      {std::string(69, 'n'), false},
      {std::string(63, 'n'), false},
      {"a.b", true},
      {"a.c", false},
  };
  for (const auto& [name, stored] : probes) {
    TQComPtr<ITQBuffer> out;
    // A name that is not stored is no error: Get answers TQ_S_OK and leaves the pointer null.
    ASSERT_EQ(m->Get(name.c_str(), nullptr, nullptr, out.put()), TQ_S_OK);
    ASSERT_EQ(out.get() != nullptr, stored) << name;
    if (out) {
      EXPECT_EQ(reinterpret_cast<char*>(out->GetAddress()), name);
    }
  }
}

// A name stored on one thread is found by a reader that learns of the Put
// afterwards.
TEST(TemplateMap, NewNamesSeenAfterTheirPut) {
  TQComPtr<TQTemplateMapBasic> mRef(TQCreateTemplateMapBasic());
  TQTemplateMapBasic* m = mRef.get();
  constexpr int kNames = 3000;
  // The number of the last name stored, with -1 for none yet. The reader builds the same name from
  // that number, so no string passes between the threads.
  std::atomic<int> stored{-1};
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (int i = 0; i < kNames; ++i) {
      // The number at the end makes each name unique, while the first character and the 0 to 69
      // dots vary its start and length. For i=61 the name is 'B', 61 dots and "61".
      std::string name = std::string(1, static_cast<char>('A' + i % 60)) + std::string(i % 70, '.') +
                         std::to_string(i);
      TQComPtr<ITQBuffer> b(Text(name.c_str()));
      if (m->Put(name.c_str(), b.get()) != TQ_S_OK) bad = true;
      b.reset();
      // Stored with release after the Put, and read with acquire by the reader. Whoever sees i is
      // therefore bound to see the name put for it; with a relaxed order a miss would prove
      // nothing.
      stored.store(i, std::memory_order_release);
    }
  });
  std::thread reader([&] {
    // The reader may skip numbers while the writer runs ahead. It still ends, because the writer
    // stores the last number even when a Put has failed.
    for (int seen = -1; seen < kNames - 1;) {
      int i = stored.load(std::memory_order_acquire);
      if (i == seen) continue;
      seen = i;
      std::string name = std::string(1, static_cast<char>('A' + i % 60)) + std::string(i % 70, '.') +
                         std::to_string(i);
      TQComPtr<ITQBuffer> out;
      if (m->Get(name.c_str(), nullptr, nullptr, out.put()) != TQ_S_OK || !out) bad = true;
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(bad.load());
}

TEST(TemplateMap, PutGetAndReplace) {
  TQComPtr<TQTemplateMapBasic> mRef(TQCreateTemplateMapBasic());
  TQTemplateMapBasic* m = mRef.get();
  // Starts as a stale non-null pointer, so a Get that finds nothing must clear it to pass.
  ITQBuffer* out = reinterpret_cast<ITQBuffer*>(1);
  EXPECT_EQ(m->Get("a", nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(m->Get("", nullptr, nullptr, &out), TQ_S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m->Get("a", nullptr, nullptr, &out), TQ_S_OK);
  EXPECT_EQ(out, nullptr);

  // first and second stay plain: the test counts their references itself.
  ITQBuffer* first = Text("one");
  ITQBuffer* second = Text("two");
  EXPECT_EQ(m->Put("a", nullptr), TQ_S_OK);
  // An empty or null name is accepted but nothing is kept. The count of 3 further down shows it:
  // the test's reference, the map's one for "a" and the one AddRef just took.
  EXPECT_EQ(m->Put("", first), TQ_S_OK);
  EXPECT_EQ(m->Put(nullptr, first), TQ_S_OK);
  ASSERT_EQ(m->Put("a", first), TQ_S_OK);
  EXPECT_EQ(first->AddRef(), 3u) << "the map holds one reference";
  first->Release();
  ASSERT_EQ(m->Put("a", second), TQ_S_OK);
  EXPECT_EQ(first->AddRef(), 2u) << "the replaced value was released";
  first->Release();
  ASSERT_EQ(m->Get("a", nullptr, nullptr, &out), TQ_S_OK);
  TQComPtr<ITQBuffer> got(out);  // out stays set: the next call must clear it
  EXPECT_EQ(out, second);
  got.reset();
  EXPECT_EQ(m->Get("A", nullptr, nullptr, &out), TQ_S_OK) << "names compare with case";
  EXPECT_EQ(out, nullptr);

  TQComPtr<IUnknown> p;
  EXPECT_EQ(m->QueryInterface(IID_ITQTemplateMap, nullptr), TQ_E_POINTER);
  EXPECT_EQ(m->QueryInterface(IID_ITQTemplateData, p.put_void()), TQ_E_NOINTERFACE);
  ASSERT_EQ(m->QueryInterface(IID_ITQObject, p.put_void()), TQ_S_OK);
  // This reference must go before mRef, or the map would outlive the reset below and still hold
  // second, whose count would then be 3 instead of 2.
  p.reset();
  mRef.reset();
  EXPECT_EQ(second->AddRef(), 2u);
  // Two releases are due for second, one for the AddRef just above and one for the reference the
  // test got from Text. first needs only one more, as its AddRef was already undone.
  second->Release();
  first->Release();
  second->Release();
}

// Many names of all sizes (some longer than the map keeps together), each
// replaced once: every name answers its last value, a replaced value is no
// longer held, and the map's end releases every value it holds.
TEST(TemplateMap, ManyNamesReplacedAndReleased) {
  TQComPtr<TQTemplateMapBasic> mRef(TQCreateTemplateMapBasic());
  TQTemplateMapBasic* m = mRef.get();
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back(std::string(static_cast<std::size_t>(i * 37 % 3000) + 1, 'a' + i % 26) + std::to_string(i));
  // The test keeps its own reference to each buffer, so the counts can still be read after the map
  // has let go. A count of 2 from AddRef then means the test's reference and the new one, and none
  // of the map's.
  std::vector<TQComPtr<ITQBuffer>> first, last;
  for (const auto& name : names) {
    first.emplace_back(Text(("1:" + name).c_str()));
    ASSERT_EQ(m->Put(name.c_str(), first.back().get()), TQ_S_OK);
  }
  for (const auto& name : names) {
    last.emplace_back(Text(("2:" + name).c_str()));
    ASSERT_EQ(m->Put(name.c_str(), last.back().get()), TQ_S_OK);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(first[i]->AddRef(), 2u) << "the replaced value is released: " << i;
    first[i]->Release();
    TQComPtr<ITQBuffer> out;
    ASSERT_EQ(m->Get(names[i].c_str(), nullptr, nullptr, out.put()), TQ_S_OK);
    ASSERT_EQ(out.get(), last[i].get()) << i;
    EXPECT_EQ(reinterpret_cast<char*>(out->GetAddress()), "2:" + names[i]);
  }
  // Nothing else refers to the map, so this ends it and the counts below can be checked.
  mRef.reset();
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(last[i]->AddRef(), 2u) << "the map's end released its value: " << i;
    last[i]->Release();
  }
}

TEST(TemplateMap, PutAndGetOfOneNameOnSeveralThreads) {
  TQComPtr<TQTemplateMapBasic> mRef(TQCreateTemplateMapBasic());
  TQTemplateMapBasic* m = mRef.get();
  // Stored before any thread starts. The name is then always present, so a reader that gets null
  // has found a fault and not an early moment.
  TQComPtr<ITQBuffer> seed(Text("v0"));
  ASSERT_EQ(m->Put("k", seed.get()), TQ_S_OK);
  seed.reset();
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // The values differ between writers as i stays below 10000: writer 2 at i=5 stores
        // "v20005". They all begin with 'v', the one byte the readers check.
        TQComPtr<ITQBuffer> b(Text(("v" + std::to_string(w * 10000 + i)).c_str()));
        // The writer drops its own reference at the end of the pass, so the next Put of the name
        // may release the map's last one. A reader must have taken its reference by then for its
        // buffer to stay readable.
        if (m->Put("k", b.get()) != TQ_S_OK) bad = true;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4000; ++i) {
        TQComPtr<ITQBuffer> b;
        if (m->Get("k", nullptr, nullptr, b.put()) != TQ_S_OK || !b) {
          bad = true;
          continue;
        }
        if (reinterpret_cast<char*>(b->GetAddress())[0] != 'v') bad = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
}

// A Shift_JIS character whose trail byte is '\' (0x5C) just before ';'.
constexpr const char* kSjisRow = "k=\x95\x5C;n=2";

TEST(TemplateData, TrailByteBackslashIsAnEscapeForTheByteScan) {
  // With the setting off, rows are read byte by byte: 0x5C followed by ';' is an escape, so the
  // '\' is dropped, the ';' stays in the value, and "n=2" is part of field 1.
  TQNLSSetInternational(0);
  TQComPtr<TQTemplateDataBasic> dRef(TQCreateTemplateDataBasic(nullptr));
  TQTemplateDataBasic* d = dRef.get();
  ASSERT_EQ(d->RowAppend(kSjisRow), TQ_S_OK);
  EXPECT_EQ(Value(d, "k"), "\x95;n=2");
  EXPECT_EQ(Value(d, "n"), std::nullopt);
}

TEST(TemplateData, TrailByteBackslashEndsTheFieldUnderInternational) {
  tmpltest::RealNLS nls;
  ASSERT_TRUE(nls.Ok()) << nls.Output();
  TQComPtr<ITQNLSEnvironment> env(nls.Environment("Shift_JIS"));
  ASSERT_NE(env.get(), nullptr);
  // The thread's environment tells the scan which bytes pair up, so it is set along with the
  // international switch before any row is added or read.
  ASSERT_EQ(TQSetThreadNLSEnvironment(env.get()), TQ_S_OK);
  TQNLSSetInternational(1);

  TQComPtr<TQTemplateDataBasic> dRef(TQCreateTemplateDataBasic(nullptr));

  TQTemplateDataBasic* d = dRef.get();
  ASSERT_EQ(d->RowAppend(kSjisRow), TQ_S_OK);
  // In b the bytes are 95 5C 5C 3B 7A. The first 5C is the trail byte of the character and is
  // kept. The second stands alone before ';' and escapes it, which gives the character, ';' and z.
  ASSERT_EQ(d->RowAppend("a=x\\;y;b=\x95\x5C\\;z"), TQ_S_OK);
  EXPECT_EQ(Value(d, "k"), "\x95\x5C");
  EXPECT_EQ(Value(d, "n"), "2");
  EXPECT_EQ(Value(d, "2"), "2");
  ASSERT_EQ(d->MoveNext("any"), TQ_S_OK);
  EXPECT_EQ(Value(d, "a"), "x;y");
  EXPECT_EQ(Value(d, "b"), "\x95\x5C;z");
  dRef.reset();

  // Both settings outlast the test's own objects, so they are put back here. Left on, later tests
  // would read their rows as Shift_JIS text.
  TQNLSSetInternational(0);
  TQSetThreadNLSEnvironment(nullptr);
}

}  // namespace
