// The wrappers of template evaluation on their own: which names the
// expression map evaluates and what it answers, the tile map's cell values,
// and the tile data's markers, queries and notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capturestream.h"
#include "recordeval.h"
#include "tmpleval.h"
#include "tmpltile.h"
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
  if (restart) stream->Take();
  return sends;
}

std::string Text(ITQBuffer* b) {
  return b != nullptr ? std::string(reinterpret_cast<const char*>(b->GetAddress())) : "(none)";
}

TQTemplateMapBasic* MapOf(std::initializer_list<std::pair<const char*, const char*>> values) {
  TQTemplateMapBasic* map = TQCreateTemplateMapBasic();
  for (const auto& [k, v] : values) {
    ITQBuffer* b = TQCreateBufferFromString(v);
    map->Put(k, b);
    b->Release();
  }
  return map;
}

// Get through a map: the status and the text handed out.
std::pair<TQSTATUS, std::string> Ask(ITQTemplateMap* map, const char* name, ITQObject* input = nullptr) {
  ITQBuffer* b = reinterpret_cast<ITQBuffer*>(1);
  TQSTATUS st = map->Get(name, input, nullptr, &b);
  std::string text = Text(b);
  if (b != nullptr) b->Release();
  return {st, text};
}

TEST(ExpressionMap, WhichNamesAreExpressions) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"a.b", true},        {"plain", true}, {"$which", true}, {"rows.n", true}, {"chart:size=\"10\"", false},
      {":id=\"x\"", false}, {"9x:y", false}, {"a-b:c", true},  {"a b:c", true},  {"\xc3\xa9:x", true},
      {"abc:", false},      {"x.y:z", true},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(TQTmplIsExpression(name), expected) << name;
}

TEST(ExpressionMap, AnswersFromTheManagerElseTheInnerMap) {
  auto* eval = new RecordingEval();
  eval->answers = {{"a.b", "E"}, {"empty", nullptr}};
  TQTemplateMapBasic* inner = MapOf({{"a.b", "map"}, {"chart:x", "C"}, {"plain", "P"}, {"empty", "M"}});
  ITQValList* request = TQCreateValList();
  auto* map = new TQTMEval(inner, eval, request);
  ASSERT_TRUE(map->Usable());
  auto* input = TQCreateTemplateDataBasic("g");

  EXPECT_EQ(Ask(map, "a.b", input), std::make_pair(TQ_S_OK, std::string("E")));
  EXPECT_EQ(Ask(map, "chart:x", input), std::make_pair(TQ_S_OK, std::string("C")));
  EXPECT_EQ(Ask(map, "plain", input), std::make_pair(TQ_S_OK, std::string("P"))) << "manager failed";
  // A success that leaves no "res0" never hands out an earlier result.
  EXPECT_EQ(Ask(map, "empty", input), std::make_pair(TQ_S_OK, std::string("M")));
  EXPECT_EQ(eval->Expressions(), (std::vector<std::string>{"a.b", "plain", "empty"}));
  const auto& call = eval->calls[0];
  EXPECT_EQ(call.input, static_cast<ITQObject*>(input));
  EXPECT_EQ(call.request, static_cast<ITQObject*>(request));
  EXPECT_NE(call.results, nullptr);
  EXPECT_EQ(call.results, eval->calls[1].results) << "one results list per map";
  EXPECT_EQ((std::vector<TQULONG>{call.a, call.b, call.type, call.c, call.d, call.e, call.f}),
            (std::vector<TQULONG>{1, 0, 13, 0, 0, 0, 0}));

  EXPECT_EQ(map->Get("a.b", nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(Ask(map, ""), std::make_pair(TQ_S_OK, std::string("(none)")));
  EXPECT_EQ(Ask(map, nullptr), std::make_pair(TQ_S_OK, std::string("(none)")));
  EXPECT_EQ(eval->calls.size(), 3u);

  map->Release();
  input->Release();
  request->Release();
  inner->Release();
  eval->Release();
}

TEST(ExpressionMap, WithoutInnerMapTheLastStatusIsTheResult) {
  auto* eval = new RecordingEval();
  eval->answers = {{"empty", nullptr}};
  auto* map = new TQTMEval(nullptr, eval, nullptr);
  EXPECT_EQ(Ask(map, "x:y").first, TQ_E_FAIL) << "not evaluated";
  EXPECT_EQ(Ask(map, "unknown").first, TQ_E_FAIL) << "the manager's status";
  EXPECT_EQ(Ask(map, "empty").first, TQ_E_FAIL) << "no \"res0\" to read";
  EXPECT_EQ(eval->calls[0].request, nullptr);
  map->Release();
  eval->Release();
}

TEST(TileMap, WrapsValuesInCellMarkers) {
  TQTemplateMapBasic* inner = MapOf({{"total", "42"}, {"$which", "title"}, {"empty", ""}});
  auto* stream = new RecordingStream();
  auto* map = new TQTileTemplateMap(stream, inner);
  EXPECT_EQ(Ask(map, "total"), std::make_pair(TQ_S_OK, std::string("<gdcell id=\"total\">42</gdcell>")));
  EXPECT_EQ(Ask(map, "$which"), std::make_pair(TQ_S_OK, std::string("title")));
  EXPECT_EQ(Ask(map, "empty"), std::make_pair(TQ_S_OK, std::string("<gdcell id=\"empty\"></gdcell>")));
  EXPECT_EQ(Ask(map, "missing"), std::make_pair(TQ_S_OK, std::string("(none)")));
  EXPECT_EQ(map->Get("total", nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  // What Put stores is never read.
  ITQBuffer* b = TQCreateBufferFromString("stored");
  map->Put("stored", b);
  b->Release();
  EXPECT_EQ(Ask(map, "stored").second, "(none)");
  EXPECT_TRUE(Sends(stream).empty()) << "cells are values, never sent";
  map->Release();

  auto* bare = new TQTileTemplateMap(stream, nullptr);
  EXPECT_EQ(Ask(bare, "total"), std::make_pair(TQ_S_OK, std::string("(none)")));
  bare->Release();
  stream->Release();
  inner->Release();
}

TEST(TileMap, CellMarkerForLongNamesAndValues) {
  const std::string name(5000, 'n');
  const std::string value(100000, 'v');
  TQTemplateMapBasic* inner = MapOf({{name.c_str(), value.c_str()}});
  auto* map = new TQTileTemplateMap(nullptr, inner);
  EXPECT_EQ(Ask(map, name.c_str()).second, "<gdcell id=\"" + name + "\">" + value + "</gdcell>");
  map->Release();
  inner->Release();
}

TEST(TileData, MarkersQueriesAndNotifications) {
  auto* rows = TQCreateTemplateDataBasic("rows");
  rows->RowAppend("n=1");
  rows->RowAppend("n=2");
  auto* stream = new RecordingStream();
  auto* tile = new TQTileTemplateData(stream, rows);

  char empty = 7;
  EXPECT_EQ(tile->IsEmpty("rows", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(tile->MoveNext("rows"), TQ_S_OK);
  EXPECT_NE(tile->MoveNext("rows"), TQ_S_OK);
  EXPECT_EQ(Sends(stream),
            (std::vector<std::string>{"<gdtile id=\"rows\">", "<gdtilerec id=\"rows\">", "</gdtile id=\"rows\">"}));
  EXPECT_EQ(tile->IsEmpty("rows", nullptr), TQ_E_INVALIDARG);

  // The data interfaces come from the wrapped data; the tile data's own
  // groups stay empty.
  void* p = nullptr;
  ASSERT_EQ(tile->QueryInterface(IID_ITQTemplateData, &p), TQ_S_OK);
  EXPECT_EQ(p, static_cast<ITQTemplateData*>(rows));
  static_cast<ITQTemplateData*>(p)->Release();
  EXPECT_EQ(tile->QueryInterface(IID_ITQResultSet, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(tile->QueryInterface(IID_ITQHierResultSet, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(tile->QueryInterface(IID_ITQTemplateData, nullptr), TQ_E_POINTER);
  ASSERT_EQ(tile->QueryInterface(IID_IUnknown, &p), TQ_S_OK);
  EXPECT_EQ(p, static_cast<void*>(static_cast<ITQTemplateData*>(tile)));
  static_cast<IUnknown*>(p)->Release();
  ITQBuffer* value = nullptr;
  EXPECT_EQ(tile->GetValue("rows.n", &value), TQ_S_OK);
  EXPECT_EQ(value, nullptr);

  // The notification sink shares the tile data's count and ends a tile on
  // events 1 and 2 only.
  Sends(stream, true);
  ITQNotify* sink = nullptr;
  ASSERT_EQ(tile->QueryInterface(IID_ITQNotify, reinterpret_cast<void**>(&sink)), TQ_S_OK);
  EXPECT_EQ(tile->GetRefCount(), 2u);
  const std::string group(400, 'g');
  const auto g = reinterpret_cast<std::uintptr_t>(group.c_str());
  for (TQULONG code : {0x50001u, 0x50002u, 0x50003u, 0x40001u})
    EXPECT_EQ(sink->OnNotify(nullptr, code, g, 0, 0), TQ_S_OK);
  EXPECT_EQ(sink->OnNotify(nullptr, 0x50002u, 0, 0, 0), TQ_S_OK);
  const std::string end = "</gdtile id=\"" + group + "\">";
  EXPECT_EQ(Sends(stream), (std::vector<std::string>{end, end}));
  ITQTemplateData* back = nullptr;
  ASSERT_EQ(sink->QueryInterface(IID_ITQTemplateData, reinterpret_cast<void**>(&back)), TQ_S_OK);
  back->Release();
  sink->Release();
  EXPECT_EQ(tile->GetRefCount(), 1u);

  tile->Release();
  stream->Release();
  rows->Release();
}

TEST(TileData, EmptyFailedAndMissingGroups) {
  auto* rows = TQCreateTemplateDataBasic("rows");
  auto* stream = new RecordingStream();
  auto* tile = new TQTileTemplateData(stream, rows);
  char empty = 0;
  EXPECT_EQ(tile->IsEmpty("rows", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(Sends(stream), (std::vector<std::string>{"<gdtile id=\"rows\">", "</gdtile id=\"rows\">"}));
  tile->Release();

  // No wrapped data: nothing written, the group counts as empty.
  Sends(stream, true);
  tile = new TQTileTemplateData(stream, nullptr);
  empty = 0;
  EXPECT_EQ(tile->IsEmpty("rows", &empty), TQ_E_FAIL);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(tile->MoveNext("rows"), TQ_E_FAIL);
  EXPECT_TRUE(Sends(stream).empty());
  void* p = nullptr;
  ASSERT_EQ(tile->QueryInterface(IID_ITQTemplateData, &p), TQ_S_OK) << "answered by the tile data itself";
  EXPECT_EQ(p, static_cast<void*>(static_cast<ITQTemplateData*>(tile)));
  static_cast<ITQTemplateData*>(p)->Release();
  tile->Release();

  // No stream: the calls pass through.
  rows->RowAppend("n=1");
  tile = new TQTileTemplateData(nullptr, rows);
  EXPECT_EQ(tile->IsEmpty("rows", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 0);
  tile->Release();
  stream->Release();
  rows->Release();
}

}  // namespace
