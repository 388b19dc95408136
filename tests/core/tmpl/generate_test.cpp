// Template generation: a golden table over the basic map and data of
// libtmplagent, a stream that records every Send, and counting wrappers that
// show what generation evaluates and what it leaves alone.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capturestream.h"
#include "core/tmpl/tmplgen.h"
#include "tmpltest.h"
#include "tqnotify.h"
#include "tqtmplagent.h"

using tmpltest::NewText;
using tmpltest::Owner;

namespace {

using RecordingStream = tqtest::CaptureStream;

// The basic map, counting the names it is asked for.
class CountingMap : public TQObjectImpl<TQQI_STANDARD, ITQTemplateMap> {
 public:
  CountingMap() : inner(TQCreateTemplateMapBasic()) {}
  TQSTATUS Get(const char* name, ITQObject* d, ITQObject* r, ITQBuffer** out) override {
    // Counted before the inner map answers, so names asked for in vain are counted too. A null
    // name gets a key of its own, as a std::string cannot be built from null.
    ++asks[name != nullptr ? name : "(null)"];
    return inner->Get(name, d, r, out);
  }
  void Put(const char* name, const char* value) {
    TQComPtr<ITQBuffer> b(TQCreateBufferFromString(value));
    inner->Put(name, b.get());
  }
  TQComPtr<TQTemplateMapBasic> inner;
  // To check that a name was not asked for, use count(): reading through operator[] would add the
  // name with a count of 0.
  std::map<std::string, int> asks;
};

// The basic data, counting its calls and recording the notifications.
class CountingData : public TQObjectImpl<TQQI_STANDARD, ITQTemplateData, ITQNotify> {
 public:
  // The group is called "rows", the name the templates in these tests use. Each string is one row
  // of fields such as "n=1;v=a", appended in the order given.
  explicit CountingData(const std::vector<std::string>& rows) : inner(TQCreateTemplateDataBasic("rows")) {
    for (const auto& r : rows) inner->RowAppend(r.c_str());
  }
  TQSTATUS IsEmpty(const char* group, char* empty) override {
    calls.push_back(std::string("IsEmpty ") + (group != nullptr ? group : "(null)"));
    return inner->IsEmpty(group, empty);
  }
  TQSTATUS MoveNext(const char* group) override {
    calls.push_back(std::string("MoveNext ") + (group != nullptr ? group : "(null)"));
    return inner->MoveNext(group);
  }
  // Passed on without a record, so `calls` shows how the rows are walked and not which fields are
  // read.
  TQSTATUS GetValue(const char* name, ITQBuffer** out) override { return inner->GetValue(name, out); }
  TQSTATUS SetHint(const char* group, TQULONG reserved, TQULONG maxRows, ITQValList* list) override {
    // Keeps the group and the row limit and leaves out `reserved`. A tile without a max attribute
    // shows up as "SetHint rows 4294967295", the largest 32-bit number.
    calls.push_back("SetHint " + std::string(group != nullptr ? group : "(null)") + " " + std::to_string(maxRows));
    return inner->SetHint(group, reserved, maxRows, list);
  }
  TQSTATUS OnNotify(ITQObject*, TQULONG code, std::uintptr_t a, std::uintptr_t, std::uintptr_t) override {
    // The first parameter is the address of the group name. Event 0x50002 for "rows" is kept as "2
    // rows", the form the golden table expects.
    events.push_back(std::to_string(code - 0x50000) + " " + reinterpret_cast<const char*>(a));
    return TQ_S_OK;
  }
  TQComPtr<TQTemplateDataBasic> inner;
  std::vector<std::string> calls;
  std::vector<std::string> events;
};

// `out` and `sends` hold the same bytes; `sends` also keeps where one Send ended and the next
// began, which the tests of gathering rely on.
struct GenOut {
  TQSTATUS status;
  std::string out;
  std::vector<std::string> sends;
};

// Generates text through the interface entry point.
GenOut Generate(Owner& owner, const std::string& text, ITQTemplateMap* map, ITQTemplateData* data) {
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  EXPECT_EQ(t->LoadFromBuffer(0, NewText(text), static_cast<TQULONG>(text.size())), TQ_S_OK);
  TQComPtr<RecordingStream> stream(new RecordingStream());
  // Starts as a non-null marker, so the null checked after the call must have been written by
  // Generate. No order is handed out, and there is nothing to release.
  ITQOrder* order = reinterpret_cast<ITQOrder*>(1);
  GenOut r;
  r.status = t->Generate(0, stream.get(), map, data, &order);
  EXPECT_EQ(order, nullptr);
  r.out = stream->Text();
  for (const auto& c : stream->Calls()) r.sends.push_back(c.bytes);
  return r;
}

// More rows than the max=3 tile of the golden table shows, so the limit and not the end of the
// data stops it.
const std::vector<std::string> kFiveRows = {"n=1;v=a", "n=2;v=b", "n=3;v=c", "n=4;v=d", "n=5;v=e"};

// `values` fills the map and `rows` the data. `events` lists the notifications expected from the
// data; in the table these come from tiles that max cut short while rows were left.
struct GoldenCase {
  const char* what;
  const char* text;
  std::vector<std::pair<const char*, const char*>> values;
  std::vector<std::string> rows;
  const char* expected;
  std::vector<std::string> events;
};

// Tiles follow the row count unless min or max steps in. With five rows, max=3 gives three bodies
// and event 2, and max=0 still gives one body. A tile that runs out of rows by itself sends no
// event. With one row and min=3 the output is "[7][][]": the added bodies have no row behind them,
// so their cells are empty.
TEST(TemplateGeneration, GoldenTable) {
  // In "nested replaces chain" the inner filter turns "AB" into "AA" and the outer one then turns
  // that into "XX": output passes from the inner section to the outer. An empty search text leaves
  // the body as it is. A type without a rule of its own becomes a map name built from type and
  // attributes, chart:size="10" for instance, and a section without its end tag runs to the end of
  // the text.
  const std::vector<GoldenCase> cases = {
      {"no tags", "plain text", {}, {}, "plain text", {}},
      {"stray end tag", "abc</tq>def", {}, {}, "abc", {}},
      {"cell found", "<tq type=cell id=a>body</tq>!", {{"a", "A"}}, {}, "A!", {}},
      {"cell missing", "<tq type=cell id=zz>body</tq>!", {}, {}, "body!", {}},
      {"cell invisible", "x<tq type=cell id=a visible=no>body</tq>y", {{"a", "A"}}, {}, "xy", {}},
      {"shorthand default", "<tq!user!guest>", {}, {}, "guest", {}},
      {"indirection", "<tq type=cell id=$which>d</tq>", {{"$which", "a"}, {"a", "A"}}, {}, "A", {}},
      {"data field", "<tq!rows.v!>", {}, kFiveRows, "a", {}},
      {"tile max 3", "<tq type=tile id=rows max=3>[<tq!rows.n!>]</tq>", {}, kFiveRows, "[1][2][3]", {"2 rows"}},
      {"tile max 0", "<tq type=tile id=rows max=0>[<tq!rows.n!>]</tq>", {}, kFiveRows, "[1]", {"2 rows"}},
      {"tile all rows", "<tq type=tile id=rows>[<tq!rows.n!>]</tq>.", {}, kFiveRows, "[1][2][3][4][5].", {}},
      {"tile empty", "<tq type=tile id=rows>[x]</tq>.", {}, {}, ".", {}},
      {"tile empty min 2", "<tq type=tile id=rows min=2>[x]</tq>", {}, {}, "[x][x]", {}},
      {"tile one row min 3", "<tq type=tile id=rows min=3>[<tq!rows.n!>]</tq>", {}, {"n=7"}, "[7][][]", {}},
      {"replace", "<tq type=replace id=who value=NAME>Dear NAME,</tq>", {{"who", "Ann"}}, {}, "Dear Ann,", {}},
      {"replace default",
       "<tq type=replace id=who value=NAME default=you>Dear NAME,</tq>",
       {},
       {},
       "Dear you,",
       {}},
      {"replace neither", "<tq type=replace id=who value=NAME>Dear NAME,</tq>", {}, {}, "Dear NAME,", {}},
      {"replace empty value",
       "<tq type=replace id=who value=\"\">Dear NAME,</tq>",
       {{"who", "Ann"}},
       {},
       "Dear NAME,",
       {}},
      {"replace reaches cells",
       "<tq type=replace id=who value=N>N=<tq!c!></tq>",
       {{"who", "x"}, {"c", "NN"}},
       {},
       "x=xx",
       {}},
      {"nested replaces chain",
       "<tq type=replace id=r1 value=A><tq type=replace id=r2 value=B>AB</tq></tq>",
       {{"r1", "X"}, {"r2", "A"}},
       {},
       "XX",
       {}},
      {"block found", "<tq type=block id=a>x<tq type=cell id=b>y</tq>z</tq>.", {{"a", "A"}}, {}, "A.", {}},
      {"block missing", "<tq type=block id=a>x<tq type=cell id=b>y</tq>z</tq>.", {}, {}, "xyz.", {}},
      {"other type", "<tq type=chart size=10>d</tq>", {{"chart:size=\"10\"", "C"}}, {}, "C", {}},
      {"no type", "<tq id=x>d</tq>", {{":id=\"x\"", "X"}}, {}, "X", {}},
      {"unterminated", "a<tq type=cell id=zz>b<tq!c!>c", {{"c", "C"}}, {}, "abCc", {}},
      {"include", "a<tq type=include id=inc.html>default</tq>b", {{"a", "A"}}, {}, "aIAb", {}},
      {"include missing", "a<tq type=include id=nothere.html>default</tq>b", {}, {}, "adefaultb", {}},
      {"include invisible", "a<tq type=include id=inc.html visible=no>default</tq>b", {{"a", "A"}}, {}, "ab", {}},
      {"include through map", "<tq type=include id=page>d</tq>", {{"page", "inc.html"}, {"a", "A"}}, {}, "IA", {}},
      {"include in replace",
       "<tq type=replace id=r value=I><tq type=include id=inc.html></tq></tq>",
       {{"r", "i"}, {"a", "A"}},
       {},
       "iA",
       {}},
  };
  for (const auto& c : cases) {
    // Built anew for each case: walking a tile moves the data's position, and asks and events pile
    // up in the wrappers.
    Owner owner;
    // The included text holds a cell of its own, so "IA" in a result shows that it was evaluated
    // with the caller's map and not just copied.
    owner.includes["inc.html"] = "I<tq!a!>";
    TQComPtr<CountingMap> map(new CountingMap());
    for (const auto& [k, v] : c.values) map->Put(k, v);
    TQComPtr<CountingData> data(new CountingData(c.rows));
    GenOut r = Generate(owner, c.text, map.get(), data.get());
    EXPECT_EQ(r.status, TQ_S_OK) << c.what;
    EXPECT_EQ(r.out, c.expected) << c.what;
    EXPECT_EQ(data->events, c.events) << c.what;
  }
}

TEST(TemplateGeneration, WritesTextBetweenTagsInOneSendEach) {
  Owner owner;
  TQComPtr<CountingMap> map(new CountingMap());
  map->Put("a", "A");
  GenOut r = Generate(owner, "plain text", map.get(), nullptr);
  EXPECT_EQ(r.sends, (std::vector<std::string>{"plain text"}));
  r = Generate(owner, "x<tq!a!>y", map.get(), nullptr);
  // With the wrapped map each piece is sent as it comes, so three pieces make three sends. With
  // the basic map itself the pieces are gathered, as the next tests show.
  EXPECT_EQ(r.sends, (std::vector<std::string>{"x", "A", "y"}));
}

// The basic map and data themselves (no wrapper around them).
struct BasicSources {
  explicit BasicSources(const std::vector<std::string>& rows,
                        const std::vector<std::pair<const char*, const char*>>& values = {})
      : map(TQCreateTemplateMapBasic()), data(TQCreateTemplateDataBasic("rows")) {
    for (const auto& r : rows) data->RowAppend(r.c_str());
    for (const auto& [k, v] : values) {
      TQComPtr<ITQBuffer> b(TQCreateBufferFromString(v));
      map->Put(k, b.get());
    }
  }
  // Handed to Generate without a wrapper, which is what allows the gathered output that the send
  // counts below check.
  TQComPtr<TQTemplateMapBasic> map;
  TQComPtr<TQTemplateDataBasic> data;
};

TEST(TemplateGeneration, BasicSourcesGiveTheSameBytesInFewerSends) {
  // Values written straight from the rows of the basic data: escaped
  // separators, ordinals, '=' in names, bytes with the top bit set and child
  // groups must come out as the data's own GetValue gives them.
  struct Case {
    const char* text;
    std::vector<std::string> rows;
    const char* expected;
    // The default lets cases that need no map values end after `expected`.
    std::vector<std::pair<const char*, const char*>> values = {};
  };
  // A semicolon behind a backslash belongs to the value, so the row "n=1;v=b\;c;x" has three
  // fields: ordinal 2 gives "b;c", ordinal 3 is a field without "=" and gives nothing, and ordinal
  // 9 lies past the end. Ordinals count from 1, so 0 is empty too. The name asked for may itself
  // hold "=": "n=1" finds 2 in the row "n=1=2".
  const std::vector<Case> cases = {
      {"[<tq!rows.v!>]", {"n=1;v=a"}, "[a]"},
      // Values from the rows pass the replace filters of their sections;
      // a map value of the same name comes first.
      {"<tq type=replace id=who value=NAME>Dear NAME, <tq!rows.v!>.</tq>",
       {"v=NAME"},
       "Dear Ann, Ann.",
       {{"who", "Ann"}}},
      {"[<tq!rows.v!>]", {"v=a"}, "[m]", {{"rows.v", "m"}}},
      {"<tq type=cell id=rows.v visible=no>[<tq!rows.n!>]</tq>.", {"v=a;n=1"}, "."},
      {"[<tq!v!>]", {"n=1;v=a"}, "[a]"},
      {"[<tq!rows.v!>]", {"n=1;v=a\\;b;w=c"}, "[a;b]"},
      {"[<tq!rows.v!>]", {"v=a\\;"}, "[a;]"},
      {"[<tq!rows.2!>|<tq!rows.3!>|<tq!rows.9!>]", {"n=1;v=b\\;c;x"}, "[b;c||]"},
      {"[<tq!rows.0!>|<tq!rows.1!>]", {"n=1"}, "[|1]"},
      {"[<tq!rows.n=1!>|<tq!rows.x!>]", {"n=1=2;x"}, "[2|]"},
      {"[<tq!rows.v!>]", {"v=\xC3\xA9t\xC3\xA9;w=1"}, "[\xC3\xA9t\xC3\xA9]"},
      {"[<tq!rows.v!>]", {"v="}, "[]"},
      {"[<tq!rows.v!>]", {""}, "[]"},
      {"[<tq!rows.v!>]", {"v"}, "[]"},
      {"[<tq!other.v!>]", {"v=1"}, "[]"},
      {"<tq type=tile id=rows>(<tq!rows.n!>:<tq!rows.v!>)</tq>", {"n=1;v=a", "v=b;n=2", "n=3"}, "(1:a)(2:b)(3:)"},
      {"<tq type=tile id=rows>(<tq!rows.n!guest>)</tq>", {"n=1", "m=2"}, "(1)(guest)"},
  };
  for (const auto& c : cases) {
    Owner owner;
    BasicSources basic(c.rows, c.values);
    GenOut r = Generate(owner, c.text, basic.map.get(), basic.data.get());
    EXPECT_EQ(r.out, c.expected) << c.text;
    // However many pieces a text gives, such as a bracket, a value and a bracket, they leave
    // together in one Send.
    EXPECT_EQ(r.sends.size(), 1u) << c.text;
    // The counting wrappers send each piece as it comes; the bytes are the same.
    TQComPtr<CountingMap> map(new CountingMap());
    for (const auto& [k, v] : c.values) map->Put(k, v);
    // Needs data of its own, because the first generation has already walked the rows of `basic`.
    TQComPtr<CountingData> counted(new CountingData(c.rows));
    EXPECT_EQ(Generate(owner, c.text, map.get(), counted.get()).out, c.expected) << c.text;
  }
}

TEST(TemplateGeneration, CellsOfRowsWithChangingFieldsReadEachRowAfresh) {
  // One template generated over rows whose fields change from row to row
  // and between generations: each cell gives what the data's own GetValue
  // gives for its row.
  Owner owner;
  // The template is loaded once and shared by the runs below, so a field position or value carried
  // over from another row or generation would show up as a wrong cell.
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  // Two defaults make gaps visible: a missing "ab" prints "-", and the second cell for "b" prints
  // "=". The name "ab" begins with "a", so a lookup that matched just the start of a name would be
  // caught.
  const std::string text =
      "<tq type=tile id=rows>(<tq!rows.a!>,<tq!rows.b!>,<tq!rows.ab!-><tq type=cell id=rows.b>=</tq>)</tq>";
  ASSERT_EQ(t->LoadFromBuffer(0, NewText(text), static_cast<TQULONG>(text.size())), TQ_S_OK);
  // Runs with a null map, so the cells can get their values from the rows alone.
  auto run = [&](ITQTemplateData* d) {
    TQComPtr<RecordingStream> stream(new RecordingStream());
    ITQOrder* order = nullptr;
    EXPECT_EQ(t->Generate(0, stream.get(), nullptr, d, &order), TQ_S_OK);
    return stream->Text();
  };
  // The lists vary field order, leave fields out, repeat a name, put an escaped separator before a
  // field and end with an empty row. The third goes back to a layout much like the first after the
  // second has broken it.
  const std::vector<std::vector<std::string>> generations = {
      {"a=1;b=2;ab=3", "a=4;b=5;ab=6", "b=7;a=8;ab=9", "a=10", "ab=11;b=12", "a=13;a=14;b=15", "b=16;b=17;a=18"},
      {"a=1;b=2;ab=3", "ab=4;a=5", "\xC3\xA9=6;a=7;b=8", "a=9\\;b=10;b=11", "a;b=12", ""},
      {"b=1;a=2;ab=3", "b=4;a=5;ab=6"},
  };
  for (const auto& rows : generations) {
    BasicSources basic(rows);
    TQComPtr<CountingData> counted(new CountingData(rows));
    EXPECT_EQ(run(basic.data.get()), run(counted.get())) << rows.front();
  }
  BasicSources first(generations[0]);
  // The row "a=1;b=2;ab=3" gives "1,2,3" and then b again, hence "(1,2,32)". The row "a=10" has
  // neither b nor ab and gives "(10,,-=)". Of repeated names the first counts: "a=13;a=14;b=15"
  // prints 13.
  EXPECT_EQ(run(first.data.get()), "(1,2,32)(4,5,65)(8,7,97)(10,,-=)(,12,1112)(13,15,-15)(18,16,-16)");
}

TEST(TemplateGeneration, GatheredOutputLeavesInPiecesOfTheGatherSize) {
  Owner owner;
  const TQULONG size = TQTS_Stream::kGatherSize;
  BasicSources basic({}, {{"a", "A"}});
  // A text longer than the gathering buffer leaves in one Send, as it came.
  const std::string big(size + 10, 'x');
  GenOut r = Generate(owner, "<tq!a!>" + big + "<tq!a!>", basic.map.get(), nullptr);
  EXPECT_EQ(r.out, "A" + big + "A");
  // The pending "A" leaves before the long text, which keeps the order; the last "A" is gathered
  // again and leaves when generation ends.
  EXPECT_EQ(r.sends, (std::vector<std::string>{"A", big, "A"}));
  // What is pending goes when a piece would not fit, and when the buffer is
  // full.
  const std::string half(size / 2, 'y');
  r = Generate(owner, half + "<tq!a!>" + half + "<tq!a!>", basic.map.get(), nullptr);
  // With an even gather size, half, "A" and half come to size + 1 bytes, one too many, so the
  // first half leaves with its "A" before the second is taken in.
  EXPECT_EQ(r.sends, (std::vector<std::string>{half + "A", half + "A"}));
  const std::string most(size - 1, 'z');
  r = Generate(owner, most + "<tq!a!>.", basic.map.get(), nullptr);
  // size - 1 bytes and the "A" fill the buffer exactly. It leaves at once, and the "." that
  // follows goes in a Send of its own.
  EXPECT_EQ(r.sends, (std::vector<std::string>{most + "A", "."}));
  // Output written before a failure still leaves.
  r = Generate(owner, "ab", basic.map.get(), nullptr);
  EXPECT_EQ(r.sends, (std::vector<std::string>{"ab"}));
}

// A map that, like the tile map, writes to the caller's stream while it is
// asked: the pieces of generation must not overtake those writes.
class WritingMap final : public TQTemplateMapBasic {
 public:
  explicit WritingMap(ITQStream* s) : stream(TQComPtr<ITQStream>::share(s)) {}
  TQSTATUS Get(const char* name, ITQObject* d, ITQObject* r, ITQBuffer** out) override {
    // Written before the lookup, so each bar marks the point in the output at which the map was
    // asked, whether or not it had the name.
    stream->Send(0, "|", 1);
    return TQTemplateMapBasic::Get(name, d, r, out);
  }
  TQComPtr<ITQStream> stream;
};

// The same for data derived from the basic data, with a child group of a
// class of its own.
class WritingData final : public TQTemplateDataBasic {
 public:
  explicit WritingData(ITQStream* s) : TQTemplateDataBasic("kid"), stream(TQComPtr<ITQStream>::share(s)) {}
  ITQBuffer* RowLookup(const char* name) override {
    // Marks the point at which a row of this group is searched. The lookup itself stays that of
    // the basic data.
    stream->Send(0, "|", 1);
    return TQTemplateDataBasic::RowLookup(name);
  }
  TQComPtr<ITQStream> stream;
};

TEST(TemplateGeneration, SourcesThatMayWriteToTheStreamKeepTheOrder) {
  Owner owner;
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  const std::string text = "x<tq!a!>y<tq!kid.v!>z";
  ASSERT_EQ(t->LoadFromBuffer(0, NewText(text), static_cast<TQULONG>(text.size())), TQ_S_OK);
  TQComPtr<RecordingStream> stream(new RecordingStream());
  TQComPtr<WritingMap> map(new WritingMap(stream.get()));
  TQComPtr<ITQBuffer> a(TQCreateBufferFromString("A"));
  map->Put("a", a.get());
  TQComPtr<TQTemplateDataBasic> data(TQCreateTemplateDataBasic("rows"));
  data->RowAppend("n=1");
  TQComPtr<WritingData> kid(new WritingData(stream.get()));
  kid->RowAppend("v=K");
  ASSERT_EQ(data->GroupAppend(kid.get()), TQ_S_OK);
  ITQOrder* order = nullptr;
  ASSERT_EQ(t->Generate(0, stream.get(), map.get(), data.get(), &order), TQ_S_OK);
  // The map is asked for "a" (first bar) and gives "A". For "kid.v" the map is asked first (second
  // bar) and has nothing, then the child group's row is searched (third bar) and gives "K". Text
  // held back across one of these calls would end up behind its bar.
  EXPECT_EQ(stream->Text(), "x|Ay||Kz");
  // The basic data over the same child group: its writes keep their place.
  stream.reset(new RecordingStream());
  // The child group is used again and still points at the first stream; without this its bars
  // would go there and be missing from the text checked below.
  kid->stream = TQComPtr<ITQStream>::share(stream.get());
  TQComPtr<TQTemplateMapBasic> plain(TQCreateTemplateMapBasic());
  plain->Put("a", a.get());
  ASSERT_EQ(t->Generate(0, stream.get(), plain.get(), data.get(), &order), TQ_S_OK);
  // One bar is left, from the child group, as the basic map writes nothing. "xAy" stands before
  // it, so what had been gathered left before the child group was asked.
  EXPECT_EQ(stream->Text(), "xAy|Kz");
}

TEST(TemplateGeneration, ValuesAreReadAtEachGeneration) {
  Owner owner;
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  const std::string text = "<tq type=tile id=rows>[<tq!rows.v!>]</tq><tq!a!>";
  ASSERT_EQ(t->LoadFromBuffer(0, NewText(text), static_cast<TQULONG>(text.size())), TQ_S_OK);
  // Each run gets a new stream but the same loaded template, so differences between the outputs
  // come from the map and the data alone.
  auto run = [&](ITQTemplateMap* m, ITQTemplateData* d) {
    TQComPtr<RecordingStream> stream(new RecordingStream());
    ITQOrder* order = nullptr;
    EXPECT_EQ(t->Generate(0, stream.get(), m, d, &order), TQ_S_OK);
    return stream->Text();
  };
  BasicSources first({"v=1", "v=2"}, {{"a", "A"}});
  EXPECT_EQ(run(first.map.get(), first.data.get()), "[1][2]A");
  BasicSources second({"v=3"}, {{"a", "B"}});
  EXPECT_EQ(run(second.map.get(), second.data.get()), "[3]B");
  // A value replaced between two generations, and new rows.
  TQComPtr<ITQBuffer> c(TQCreateBufferFromString("C"));
  second.map->Put("a", c.get());
  // New rows go with the map used before: the output then shows a changed map value and changed
  // rows in one generation.
  BasicSources third({"v=4", "v=5"});
  EXPECT_EQ(run(second.map.get(), third.data.get()), "[4][5]C");
  // A map name stored after a generation that asked for it in vain (the
  // map's filter had no such name then) comes before the rows' field.
  TQComPtr<ITQBuffer> m(TQCreateBufferFromString("M"));
  second.map->Put("rows.v", m.get());
  BasicSources fourth({"v=6", "v=7"});
  EXPECT_EQ(run(second.map.get(), fourth.data.get()), "[M][M]C");
}

TEST(TemplateGeneration, OneMapSharedByGenerationsWhileItIsFilled) {
  // Several threads generate one template over one basic map while another
  // stores into it: names that appear, values replaced.  Each cell gives a
  // value the map held (or the row's field, before the map had the name).
  Owner owner;
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  // One row prints five bytes, such as "[D|1]", with the row's field or the map's "rows.x" at
  // index 1 and "a" at index 3. The readers check those positions.
  const std::string text = "<tq type=tile id=rows>[<tq!rows.x!>|<tq!a!>]</tq>";
  ASSERT_EQ(t->LoadFromBuffer(0, NewText(text), static_cast<TQULONG>(text.size())), TQ_S_OK);
  TQComPtr<TQTemplateMapBasic> map(TQCreateTemplateMapBasic());
  TQComPtr<ITQBuffer> one(TQCreateBufferFromString("1"));
  TQComPtr<ITQBuffer> two(TQCreateBufferFromString("2"));
  TQComPtr<ITQBuffer> m(TQCreateBufferFromString("M"));
  // Stored before any thread starts, so a reader cannot meet the map without "a" and print an
  // empty cell.
  map->Put("a", one.get());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even rounds store "2" and odd ones "1", while a new name in each round makes the map grow
    // under the readers. From round 500 on "rows.x" is in the map and the cells turn from "D" to
    // "M". `stop` ends the loop early once the readers are done.
    for (int i = 0; i < 2000 && !stop; ++i) {
      map->Put("a", i % 2 == 0 ? two.get() : one.get());
      map->Put(("n" + std::to_string(i)).c_str(), one.get());
      if (i == 500) map->Put("rows.x", m.get());
    }
  });
  constexpr int kThreads = 3;
  // One entry per reader, sized before the threads start. A thread touches just its own entry and
  // the test reads them after the joins, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> readers;
  for (int k = 0; k < kThreads; ++k) {
    readers.emplace_back([&, k] {
      for (int round = 0; round < 300 && failures[k].empty(); ++round) {
        // Walking a tile moves the position in its data, so each round has data of its own; the
        // template and the map are what the threads share.
        TQComPtr<TQTemplateDataBasic> data(TQCreateTemplateDataBasic("rows"));
        data->RowAppend("x=D");
        data->RowAppend("x=D");
        TQComPtr<RecordingStream> stream(new RecordingStream());
        ITQOrder* order = nullptr;
        if (t->Generate(0, stream.get(), map.get(), data.get(), &order) != TQ_S_OK) failures[k] = "status";
        const std::string out = stream->Text();
        for (std::size_t i = 0; i < out.size() && failures[k].empty(); i += 5) {
          const std::string cell = out.substr(i, 5);
          if ((cell[1] != 'D' && cell[1] != 'M') || (cell[3] != '1' && cell[3] != '2')) failures[k] = out;
        }
        // Two rows of five bytes. This also catches an empty output, which the loop above passes
        // over.
        if (out.size() != 10) failures[k] = out;
      }
    });
  }
  for (auto& r : readers) r.join();
  // Set after the readers have finished, so that the writer is not told to stop while they still
  // generate.
  stop = true;
  writer.join();
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(failures[k], "") << "thread " << k;
}

TEST(TemplateGeneration, WhatIsNotEvaluated) {
  Owner owner;
  // An indirection is asked once per section, even when the name it gives
  // is looked up and then used again as the include name.
  {
    TQComPtr<CountingMap> map(new CountingMap());
    map->Put("$inc", "nothere.html");
    GenOut r =
        Generate(owner, "<tq type=include id=$inc>d</tq><tq type=include id=$inc>e</tq>", map.get(), nullptr);
    // No include of that name exists, so each section writes its default body.
    EXPECT_EQ(r.out, "de");
    EXPECT_EQ(map->asks["$inc"], 2) << "once for each of the two sections";
    // The name that the indirection gives is in turn looked up in the map, once per section,
    // before it serves as the include name itself.
    EXPECT_EQ(map->asks["nothere.html"], 2);
  }
  // A block whose name is found never evaluates its body.
  {
    TQComPtr<CountingMap> map(new CountingMap());
    map->Put("a", "A");
    TQComPtr<CountingData> data(new CountingData(kFiveRows));
    GenOut r =
        Generate(owner, "<tq type=block id=a><tq type=tile id=rows><tq!inner!></tq></tq>", map.get(), data.get());
    EXPECT_EQ(r.out, "A");
    EXPECT_TRUE(data->calls.empty());
    // count() is used so that the check does not add the name to the map of asks.
    EXPECT_EQ(map->asks.count("inner"), 0u);
  }
  // An empty tile's body is walked without map or data.
  {
    TQComPtr<CountingMap> map(new CountingMap());
    TQComPtr<CountingData> data(new CountingData({}));
    GenOut r = Generate(owner, "<tq type=tile id=rows><tq type=tile id=rows>x</tq><tq!cell!></tq>.", map.get(),
                        data.get());
    EXPECT_EQ(r.out, ".");
    // The nested tile names the same group, so walking it with data would add a second SetHint and
    // IsEmpty to this list.
    EXPECT_EQ(data->calls, (std::vector<std::string>{"SetHint rows 4294967295", "IsEmpty rows"}));
    EXPECT_EQ(map->asks.count("cell"), 0u);
  }
  // An invisible cell still looks its name up; it writes nothing.
  {
    TQComPtr<CountingMap> map(new CountingMap());
    map->Put("a", "A");
    GenOut r = Generate(owner, "<tq type=cell id=a visible=false>b<tq!c!></tq>", map.get(), nullptr);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(map->asks["a"], 1);
    // The body is walked as well: its cell is asked for even though "a" was found and nothing is
    // shown.
    EXPECT_EQ(map->asks["c"], 1);
  }
}

TEST(TemplateGeneration, NestedIncludesStopAtTwentyLevels) {
  Owner owner;
  // Builds a chain in which t1 includes t2 and so on up to t19, which includes t20. "body20" is
  // the default body inside t19, so it appears when t1 to t19 were entered and t20 was not.
  for (int i = 1; i <= 20; ++i) {
    owner.includes["t" + std::to_string(i)] = i == 20 ? "end"
                                                      : "<tq type=include id=t" + std::to_string(i + 1) + ">body" +
                                                            std::to_string(i + 1) + "</tq>";
  }
  GenOut r = Generate(owner, "<tq type=include id=t1>body1</tq>", nullptr, nullptr);
  EXPECT_EQ(r.status, TQ_S_OK);
  EXPECT_EQ(r.out, "body20") << "19 nested includes succeed; the 20th writes its body";

  owner.includes.erase("t20");
  // With plain text in t19 the same chain ends one level earlier, which shows that the deepest
  // permitted include writes its own content.
  owner.includes["t19"] = "nineteen";
  r = Generate(owner, "<tq type=include id=t1>body1</tq>", nullptr, nullptr);
  EXPECT_EQ(r.out, "nineteen");

  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  ASSERT_EQ(t->LoadFromBuffer(0, NewText("x"), 1), TQ_S_OK);
  // A filter with nothing behind it takes the output, as just the statuses matter here.
  TQTS_Filter dropped(nullptr);
  // The last argument is the nesting level the generation starts at: 19 is still accepted, 20 is
  // refused with a status of its own.
  EXPECT_EQ(t->Generate(0, &dropped, nullptr, nullptr, 19), TQ_S_OK);
  EXPECT_EQ(t->Generate(0, &dropped, nullptr, nullptr, 20), 0x8015000au);
}

TEST(TemplateGeneration, IncludeNamesFromValuesMustStayInsideTheSearchPath) {
  struct Case {
    const char* text;
    std::vector<std::pair<const char*, const char*>> values;
    const char* expected;
    // Whether the name is turned down. The loop then expects a log entry and no request to the
    // module; otherwise it expects a request and no entry.
    bool refused;
  };
  // A name that comes from the map is refused when it starts with "/" or has ".." as a whole path
  // part. "sub/..x/inc.html" passes, because "..x" is an ordinary name that happens to begin with
  // two dots.
  const std::vector<Case> cases = {
      {"<tq type=include id=page>d</tq>", {{"page", "/etc/passwd"}}, "d", true},
      {"<tq type=include id=page>d</tq>", {{"page", "../inc.html"}}, "d", true},
      {"<tq type=include id=page>d</tq>", {{"page", "sub/../../inc.html"}}, "d", true},
      {"<tq type=include id=$p>d</tq>", {{"$p", "/abs.html"}}, "d", true},
      {"<tq type=include id=page>d</tq>", {{"page", "sub/..x/inc.html"}}, "I", false},
      // Names written in the markup keep their lookup.
      {"<tq type=include id=../inc.html>d</tq>", {}, "I", false},
      {"<tq type=include id=/abs.html>d</tq>", {}, "I", false},
  };
  for (const auto& c : cases) {
    Owner owner;
    // Even "../inc.html" and "/abs.html" can be loaded here, so when a map value gives one of them
    // and the body appears, the refusal is the reason and not a missing include.
    for (const char* n : {"../inc.html", "/abs.html", "sub/..x/inc.html"}) owner.includes[n] = "I";
    TQComPtr<CountingMap> map(new CountingMap());
    for (const auto& [k, v] : c.values) map->Put(k, v);
    GenOut r = Generate(owner, c.text, map.get(), nullptr);
    EXPECT_EQ(r.out, c.expected) << c.text;
    const bool logged = owner.Logged().find("tqtemplate-012") != std::string::npos;
    EXPECT_EQ(logged, c.refused) << c.text;
    // The owner lists the includes it was asked for; an empty list means the refused name was not
    // even passed on to it.
    EXPECT_EQ(owner.loaded.empty(), c.refused) << c.text;
  }
}

TEST(TemplateGeneration, IncludesAskTheModuleWithTheFileCharset) {
  Owner owner;
  owner.includes["inc.html"] = "I";
  GenOut r = Generate(owner, "<tq type=include id=inc.html></tq>", nullptr, nullptr);
  EXPECT_EQ(r.out, "I");
  EXPECT_EQ(owner.loaded, (std::vector<std::string>{"inc.html;"}));
  // A template without a module includes nothing.
  TQComPtr<TQTemplate> t(new TQTemplate(nullptr));
  // The length is given by hand and must match the text: the literal has 35 bytes.
  ASSERT_EQ(t->LoadFromBuffer(0, NewText("<tq type=include id=inc.html>d</tq>"), 35), TQ_S_OK);
  TQComPtr<RecordingStream> stream(new RecordingStream());
  ITQOrder* order = nullptr;
  EXPECT_EQ(t->Generate(0, stream.get(), nullptr, nullptr, &order), TQ_S_OK);
  EXPECT_EQ(stream->Text(), "d");
}

TEST(TemplateGeneration, Statuses) {
  Owner owner;
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  TQComPtr<RecordingStream> stream(new RecordingStream());
  ITQOrder* order = nullptr;
  // Nothing is loaded yet, but this call and the next report a bad argument and not the failure
  // that follows them: the arguments are checked before the template's state.
  EXPECT_EQ(t->Generate(0, stream.get(), nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(t->Generate(0, static_cast<ITQStream*>(nullptr), nullptr, nullptr, &order), TQ_E_INVALIDARG);
  EXPECT_EQ(t->Generate(0, stream.get(), nullptr, nullptr, &order), TQ_E_FAIL) << "nothing loaded";
  ASSERT_EQ(t->LoadFromBuffer(0, NewText("<tq!a!>"), 7), TQ_S_OK);
  // The section is built directly on the template, which lets both of its generating calls be
  // tried with a null stream.
  TQTemplateSect top(t.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(top.GenerateBODY(nullptr, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(top.Generate(nullptr, 0), TQ_E_INVALIDARG);
}

TEST(TemplateGeneration, ReplaceFilterScansEachChunk) {
  struct Sink : TQTemplateStream {
    TQSTATUS Write(const char* text, TQULONG length) override {
      out.append(text, length);
      return TQ_S_OK;
    }
    // Drops what it gets, so a filter that handed a buffer on unread would leave `out` empty and
    // fail the last check of this test.
    TQSTATUS Write(ITQBuffer*) override { return TQ_S_OK; }
    std::string out;
  } sink;
  TQTS_Replace replace(&sink, "ab", 2, "X", 1);
  // The first "a" is followed by another "a" and stays; then "ab" matches twice, and "-a" passes
  // through. The result is "aXX-a", to which the next Write adds its "b" unchanged.
  replace.Write("aabab-a", 7);
  replace.Write("b", 1);  // occurrences never span two chunks
  EXPECT_EQ(sink.out, "aXX-ab");
  // A replacement of length 0 removes the matches, which turns "banana" into "bnn".
  TQTS_Replace erase(&sink, "a", 1, "", 0);
  sink.out.clear();
  erase.Write("banana", 6);
  EXPECT_EQ(sink.out, "bnn");
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString("abab"));
  sink.out.clear();
  // The buffer form has to search the text too: "abab" comes out as "XX" through the sink's text
  // Write.
  replace.Write(b.get());
  EXPECT_EQ(sink.out, "XX");
}

}  // namespace
