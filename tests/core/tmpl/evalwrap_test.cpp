// The wrappers of template evaluation on their own: which names the
// expression map evaluates and what it answers, the tile map's cell values,
// and the tile data's markers, queries and notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capturestream.h"
#include "core/tmpl/tmpleval.h"
#include "core/tmpl/tmpltile.h"
#include "recordeval.h"
#include "tqnotify.h"
#include "tqstream.h"

using tmpltest::RecordingEval;

namespace {

using RecordingStream = tqtest::CaptureStream;

// The text of each Send so far, and with `restart` none kept after; the
// wrappers send without flags.
std::vector<std::string> Sends(RecordingStream* stream, bool restart = false) {
  std::vector<std::string> sends;
  for (const auto& c : stream->Calls()) {
    EXPECT_EQ(c.flags, 0u);
    sends.push_back(c.bytes);
  }
  // The texts are already copied into `sends`, so taking the calls off the stream leaves the
  // returned list whole.
  if (restart) stream->Take();
  return sends;
}

// A null buffer reads as "(none)", which keeps a missing value apart from an empty one. The text
// is read up to its first zero byte.
std::string Text(ITQBuffer* b) {
  return b != nullptr ? std::string(reinterpret_cast<const char*>(b->GetAddress())) : "(none)";
}

// The caller takes over the new map and must release it; the tests hand it straight to a TQComPtr.
TQTemplateMapBasic* MapOf(std::initializer_list<std::pair<const char*, const char*>> values) {
  TQTemplateMapBasic* map = TQCreateTemplateMapBasic();
  for (const auto& [k, v] : values) {
    TQComPtr<ITQBuffer> b(TQCreateBufferFromString(v));
    map->Put(k, b.get());
  }
  return map;
}

// Get through a map: the status and the text handed out.
std::pair<TQSTATUS, std::string> Ask(ITQTemplateMap* map, const char* name, ITQObject* input = nullptr) {
  // A non-null marker shows whether Get wrote its result: a null found afterwards was put there by
  // the call. It is no real buffer, so it must not be released.
  ITQBuffer* const stale = reinterpret_cast<ITQBuffer*>(1);
  ITQBuffer* b = stale;
  TQSTATUS st = map->Get(name, input, nullptr, &b);
  // Keeps the buffer alive until its text has been copied, then gives the reference back.
  TQComPtr<ITQBuffer> held(b != stale ? b : nullptr);
  std::string text = Text(b);
  return {st, text};
}

TEST(ExpressionMap, WhichNamesAreExpressions) {
  // In these cases a name with a colon is no expression when nothing, or nothing but ASCII letters
  // and digits, stands before the colon: "chart:size=..." and ":id=..." are refused, while the
  // dash in "a-b:c" and the dot in "x.y:z" make them expressions. Names without a colon are
  // expressions.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"a.b", true},        {"plain", true}, {"$which", true}, {"rows.n", true}, {"chart:size=\"10\"", false},
      {":id=\"x\"", false}, {"9x:y", false}, {"a-b:c", true},  {"a b:c", true},  {"\xc3\xa9:x", true},
      {"abc:", false},      {"x.y:z", true},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(TQTmplIsExpression(name), expected) << name;
}

TEST(ExpressionMap, AnswersFromTheManagerElseTheInnerMap) {
  TQComPtr<RecordingEval> eval(new RecordingEval());
  // A null answer stands for an evaluation that succeeds but leaves no result. A name that is not
  // listed, such as "plain", makes the manager fail, so the two ways of falling back to the inner
  // map are told apart.
  eval->answers = {{"a.b", "E"}, {"empty", nullptr}};
  TQComPtr<TQTemplateMapBasic> inner(MapOf({{"a.b", "map"}, {"chart:x", "C"}, {"plain", "P"}, {"empty", "M"}}));
  TQComPtr<ITQValList> request(TQCreateValList());
  TQComPtr<TQTMEval> map(new TQTMEval(inner.get(), eval.get(), request.get()));
  ASSERT_TRUE(map->Usable());
  TQComPtr<TQTemplateDataBasic> input(TQCreateTemplateDataBasic("g"));

  // Both sources hold "a.b" with different texts, so "E" shows that the manager is asked before
  // the inner map.
  EXPECT_EQ(Ask(map.get(), "a.b", input.get()), std::make_pair(TQ_S_OK, std::string("E")));
  EXPECT_EQ(Ask(map.get(), "chart:x", input.get()), std::make_pair(TQ_S_OK, std::string("C")));
  EXPECT_EQ(Ask(map.get(), "plain", input.get()), std::make_pair(TQ_S_OK, std::string("P"))) << "manager failed";
  // A success that leaves no "res0" never hands out an earlier result.
  EXPECT_EQ(Ask(map.get(), "empty", input.get()), std::make_pair(TQ_S_OK, std::string("M")));
  // "chart:x" is absent because it is no expression and went straight to the inner map. The order
  // matters below, where calls are picked by index.
  EXPECT_EQ(eval->Expressions(), (std::vector<std::string>{"a.b", "plain", "empty"}));
  const auto& call = eval->calls[0];
  EXPECT_EQ(call.input, static_cast<ITQObject*>(input.get()));
  EXPECT_EQ(call.request, static_cast<ITQObject*>(request.get()));
  EXPECT_NE(call.results, nullptr);
  EXPECT_EQ(call.results, eval->calls[1].results) << "one results list per map";
  EXPECT_EQ((std::vector<TQULONG>{call.a, call.b, call.type, call.c, call.d, call.e, call.f}),
            (std::vector<TQULONG>{1, 0, 13, 0, 0, 0, 0}));

  EXPECT_EQ(map->Get("a.b", nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(Ask(map.get(), ""), std::make_pair(TQ_S_OK, std::string("(none)")));
  EXPECT_EQ(Ask(map.get(), nullptr), std::make_pair(TQ_S_OK, std::string("(none)")));
  // Still the three calls from above: the empty and the null name succeed with a null value and do
  // not reach the manager, nor does the call without a place for its result.
  EXPECT_EQ(eval->calls.size(), 3u);
}

TEST(ExpressionMap, WithoutInnerMapTheLastStatusIsTheResult) {
  TQComPtr<RecordingEval> eval(new RecordingEval());
  eval->answers = {{"empty", nullptr}};
  TQComPtr<TQTMEval> map(new TQTMEval(nullptr, eval.get(), nullptr));
  EXPECT_EQ(Ask(map.get(), "x:y").first, TQ_E_FAIL) << "not evaluated";
  EXPECT_EQ(Ask(map.get(), "unknown").first, TQ_E_FAIL) << "the manager's status";
  EXPECT_EQ(Ask(map.get(), "empty").first, TQ_E_FAIL) << "no \"res0\" to read";
  // Call 0 belongs to "unknown", since "x:y" did not get as far as the manager. The null request
  // given to the constructor is passed on as it is.
  EXPECT_EQ(eval->calls[0].request, nullptr);
}

TEST(TileMap, WrapsValuesInCellMarkers) {
  TQComPtr<TQTemplateMapBasic> inner(MapOf({{"total", "42"}, {"$which", "title"}, {"empty", ""}}));
  TQComPtr<RecordingStream> stream(new RecordingStream());
  TQComPtr<TQTileTemplateMap> map(new TQTileTemplateMap(stream.get(), inner.get()));
  EXPECT_EQ(Ask(map.get(), "total"), std::make_pair(TQ_S_OK, std::string("<gdcell id=\"total\">42</gdcell>")));
  // The value of a "$" name is itself a name to look up, so markers around it would spoil that
  // lookup.
  EXPECT_EQ(Ask(map.get(), "$which"), std::make_pair(TQ_S_OK, std::string("title")));
  // An empty value is still a cell and gets its markers; a name the inner map lacks gives a null
  // buffer with a success status.
  EXPECT_EQ(Ask(map.get(), "empty"), std::make_pair(TQ_S_OK, std::string("<gdcell id=\"empty\"></gdcell>")));
  EXPECT_EQ(Ask(map.get(), "missing"), std::make_pair(TQ_S_OK, std::string("(none)")));
  EXPECT_EQ(map->Get("total", nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  // What Put stores is never read.
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString("stored"));
  map->Put("stored", b.get());
  b.reset();
  EXPECT_EQ(Ask(map.get(), "stored").second, "(none)");
  EXPECT_TRUE(Sends(stream.get()).empty()) << "cells are values, never sent";
  map.reset();

  // Without an inner map this wrapper succeeds with no value, unlike TQTMEval, which reports a
  // failure in that case.
  TQComPtr<TQTileTemplateMap> bare(new TQTileTemplateMap(stream.get(), nullptr));
  EXPECT_EQ(Ask(bare.get(), "total"), std::make_pair(TQ_S_OK, std::string("(none)")));
}

TEST(TileMap, CellMarkerForLongNamesAndValues) {
  // The markers add 23 bytes to the name and the value, so the result is 105023 bytes long and
  // must come out uncut. The map is made without a stream, which wrapping a value does not need.
  const std::string name(5000, 'n');
  const std::string value(100000, 'v');
  TQComPtr<TQTemplateMapBasic> inner(MapOf({{name.c_str(), value.c_str()}}));
  TQComPtr<TQTileTemplateMap> map(new TQTileTemplateMap(nullptr, inner.get()));
  EXPECT_EQ(Ask(map.get(), name.c_str()).second, "<gdcell id=\"" + name + "\">" + value + "</gdcell>");
}

TEST(TileData, MarkersQueriesAndNotifications) {
  TQComPtr<TQTemplateDataBasic> rows(TQCreateTemplateDataBasic("rows"));
  rows->RowAppend("n=1");
  rows->RowAppend("n=2");
  TQComPtr<RecordingStream> stream(new RecordingStream());
  TQComPtr<TQTileTemplateData> tile(new TQTileTemplateData(stream.get(), rows.get()));

  char empty = 7;
  EXPECT_EQ(tile->IsEmpty("rows", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(tile->MoveNext("rows"), TQ_S_OK);
  EXPECT_NE(tile->MoveNext("rows"), TQ_S_OK);
  // IsEmpty opens the tile, a MoveNext that finds a row starts a record, and the one past the last
  // row ends the tile. Two rows give one record marker, because the first row is current before
  // any MoveNext.
  EXPECT_EQ(Sends(stream.get()), (std::vector<std::string>{"<gdtile id=\"rows\">", "<gdtilerec id=\"rows\">",
                                                           "</gdtile id=\"rows\">"}));
  EXPECT_EQ(tile->IsEmpty("rows", nullptr), TQ_E_INVALIDARG);

  // The data interfaces come from the wrapped data; the tile data's own
  // groups stay empty.
  TQComPtr<ITQTemplateData> data;
  ASSERT_EQ(tile->QueryInterface(IID_ITQTemplateData, data.put_void()), TQ_S_OK);
  EXPECT_EQ(data.get(), static_cast<ITQTemplateData*>(rows.get()));
  data.reset();
  void* p = nullptr;
  EXPECT_EQ(tile->QueryInterface(IID_ITQResultSet, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(tile->QueryInterface(IID_ITQHierResultSet, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(tile->QueryInterface(IID_ITQTemplateData, nullptr), TQ_E_POINTER);
  TQComPtr<IUnknown> identity;
  ASSERT_EQ(tile->QueryInterface(IID_IUnknown, identity.put_void()), TQ_S_OK);
  // IUnknown comes from the tile data, not from the wrapped data, which keeps the object's COM
  // identity. The cast goes through ITQTemplateData because an object with several interface bases
  // can have a different address for each.
  EXPECT_EQ(static_cast<void*>(identity.get()), static_cast<void*>(static_cast<ITQTemplateData*>(tile.get())));
  // Has to go before the reference count is checked below, where the tile data and the sink must
  // be the two holders.
  identity.reset();
  ITQBuffer* value = nullptr;
  EXPECT_EQ(tile->GetValue("rows.n", &value), TQ_S_OK);
  EXPECT_EQ(value, nullptr);

  // The notification sink shares the tile data's count and ends a tile on
  // events 1 and 2 only.
  Sends(stream.get(), true);
  TQComPtr<ITQNotify> sink;
  ASSERT_EQ(tile->QueryInterface(IID_ITQNotify, sink.put_void()), TQ_S_OK);
  EXPECT_EQ(tile->GetRefCount(), 2u);
  const std::string group(400, 'g');
  // The notification carries the group name as an address in an integer, so `group` must outlive
  // the calls.
  const auto g = reinterpret_cast<std::uintptr_t>(group.c_str());
  for (TQULONG code : {0x50001u, 0x50002u, 0x50003u, 0x40001u})
    EXPECT_EQ(sink->OnNotify(nullptr, code, g, 0, 0), TQ_S_OK);
  // An end event with a null group is accepted and writes nothing, which leaves two end markers:
  // one for 0x50001 and one for 0x50002.
  EXPECT_EQ(sink->OnNotify(nullptr, 0x50002u, 0, 0, 0), TQ_S_OK);
  const std::string end = "</gdtile id=\"" + group + "\">";
  EXPECT_EQ(Sends(stream.get()), (std::vector<std::string>{end, end}));
  TQComPtr<ITQTemplateData> back;
  ASSERT_EQ(sink->QueryInterface(IID_ITQTemplateData, back.put_void()), TQ_S_OK);
  back.reset();
  sink.reset();
  EXPECT_EQ(tile->GetRefCount(), 1u);
}

TEST(TileData, EmptyFailedAndMissingGroups) {
  TQComPtr<TQTemplateDataBasic> rows(TQCreateTemplateDataBasic("rows"));
  TQComPtr<RecordingStream> stream(new RecordingStream());
  TQComPtr<TQTileTemplateData> tile(new TQTileTemplateData(stream.get(), rows.get()));
  char empty = 0;
  EXPECT_EQ(tile->IsEmpty("rows", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 1);
  // For an empty group IsEmpty writes the end marker as well, right behind the opening one.
  EXPECT_EQ(Sends(stream.get()), (std::vector<std::string>{"<gdtile id=\"rows\">", "</gdtile id=\"rows\">"}));
  tile.reset();

  // No wrapped data: nothing written, the group counts as empty.
  Sends(stream.get(), true);
  tile.reset(new TQTileTemplateData(stream.get(), nullptr));
  // Cleared so that the 1 checked below must come from the failing call and not from the step
  // before.
  empty = 0;
  EXPECT_EQ(tile->IsEmpty("rows", &empty), TQ_E_FAIL);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(tile->MoveNext("rows"), TQ_E_FAIL);
  EXPECT_TRUE(Sends(stream.get()).empty());
  TQComPtr<ITQTemplateData> data;
  ASSERT_EQ(tile->QueryInterface(IID_ITQTemplateData, data.put_void()), TQ_S_OK)
      << "answered by the tile data itself";
  EXPECT_EQ(static_cast<void*>(data.get()), static_cast<void*>(static_cast<ITQTemplateData*>(tile.get())));
  data.reset();
  tile.reset();

  // No stream: the calls pass through.
  rows->RowAppend("n=1");
  tile.reset(new TQTileTemplateData(nullptr, rows.get()));
  // `empty` is still 1 from the failed call above, so the 0 that follows was written here.
  EXPECT_EQ(tile->IsEmpty("rows", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 0);
}

}  // namespace
