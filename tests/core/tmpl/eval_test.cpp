// Template evaluation through the template module bound by class identifier
// in a bootstrapped context (real store, binder and NLS module), with a
// recording evaluator registered as "IID_ITQEvalMgr": expression names,
// the switch that turns evaluation off, the file charset, templates from
// memory, the tile markers and the context functions that reach it all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capturestream.h"
#include "core/nls/nlsfuncs.h"
#include "realnls.h"
#include "recordeval.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "tqstream.h"
#include "tqtmplagent.h"
#include "tqtmplmodule.h"

using tmpltest::RecordingEval;

namespace {

using RecordingStream = tqtest::CaptureStream;

// The outcome of one evaluation. The text is kept beside the status so that a test can also check
// what was written when the call failed.
struct Result {
  TQSTATUS status;
  std::string out;
};

// Gives each test its own context, template module, map and data, and makes dir_ the working
// directory so that templates can be named by bare file name. The working directory and the
// thread's NLS environment outlive the fixture object, so TearDown has to put both back.
class TemplateEval : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nls_.Ok()) << nls_.Output();
    ctx_ = nls_.Context();
    // A test starts with no NLS environment on its thread; one that needs a charset conversion
    // sets its own.
    TQSetThreadNLSEnvironment(nullptr);
    TQComPtr<ITQObject> obj;
    ASSERT_EQ(TQContextLoadModule(ctx_, CLSID_TQModuleTemplate_Basic, 0, 0, obj.put()), TQ_S_OK);
    ASSERT_EQ(obj->QueryInterface(IID_ITQEvalTemplate, eval_.put_void()), TQ_S_OK);
    ASSERT_EQ(obj->QueryInterface(IID_ITQEvalTemplateTile, tile_.put_void()), TQ_S_OK);
    obj.reset();
    dir_ = nls_.RootDir() + "/tmpl";
    std::filesystem::create_directories(dir_);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Saved before the change of directory, so that TearDown can go back even if chdir fails.
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);

    map_.reset(TQCreateTemplateMapBasic());
    // The key is the tag's type followed by its attribute: <tq type=chart size=10> finds its value
    // under chart:size="10".
    Put("chart:size=\"10\"", "C");
    Put("plain", "P");
    Put("a.b", "map-ab");
    // The map and the data give a.b different values, so the output shows which of them answered:
    // map-ab or data-ab.
    data_.reset(TQCreateTemplateDataBasic("a"));
    data_->RowAppend("b=data-ab;c=data-ac");
    list_.reset(TQCreateValList());
  }
  void TearDown() override {
    TQSetThreadNLSEnvironment(nullptr);
    // The interfaces and the objects passed to them are released here, while nls_ and the context
    // it supplies still exist.
    recorder_.reset();
    list_.reset();
    data_.reset();
    map_.reset();
    tile_.reset();
    eval_.reset();
    // The path is empty when SetUp stopped before it was read; there is then nothing to go back
    // to.
    if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
  }

  void Put(const char* name, const char* value) {
    TQComPtr<ITQBuffer> b(TQCreateBufferFromString(value));
    map_->Put(name, b.get());
  }
  // Binary mode keeps line ends and bytes such as E9 as given. The temporary stream closes at the
  // end of the statement, so the file is complete before an evaluation opens it.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  // Registers the recording evaluator in the context.
  RecordingEval* Recorder() {
    // The evaluator is made on the first call, so a test that does not call this runs without one.
    // Later calls return the same object with its recorded calls; recorder_ keeps the reference
    // and the caller must not release the pointer.
    if (!recorder_) {
      recorder_.reset(new RecordingEval());
      EXPECT_EQ(ctx_->SetObject("IID_ITQEvalMgr", 0, 0, 0, recorder_.get(), nullptr, nullptr, 0), TQ_S_OK);
    }
    return recorder_.get();
  }
  // Evaluates a file from dir_ into a fresh stream, so texts of several calls in one test do not
  // mix. The text is read after the call has returned, whatever its status.
  Result File(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQValList* list) {
    TQComPtr<RecordingStream> stream(new RecordingStream());
    Result r{eval_->EvalTemplate(name, data, map, stream.get(), list), ""};
    r.out = stream->Text();
    return r;
  }
  // Does the same for text in memory; tile chooses the interface that adds the tile markers.
  Result Text(const std::string& text, ITQTemplateData* data, ITQTemplateMap* map, ITQValList* list,
              bool tile = false) {
    TQComPtr<RecordingStream> stream(new RecordingStream());
    const auto n = static_cast<TQULONG>(text.size());
    Result r{tile ? tile_->EvalTemplateTileBuffer(text.c_str(), n, data, map, stream.get(), list)
                  : eval_->EvalTemplateBuffer(text.c_str(), n, data, map, stream.get(), list),
             ""};
    r.out = stream->Text();
    return r;
  }

  // Declared first and so destroyed last: ctx_ is a plain pointer obtained from it, and the smart
  // pointers below must go before it does.
  tmpltest::RealNLS nls_;
  ITQContext* ctx_ = nullptr;
  TQComPtr<ITQEvalTemplate> eval_;
  TQComPtr<ITQEvalTemplateTile> tile_;
  TQComPtr<TQTemplateMapBasic> map_;
  TQComPtr<TQTemplateDataBasic> data_;
  TQComPtr<ITQValList> list_;
  TQComPtr<RecordingEval> recorder_;
  std::string dir_;
  std::string oldCwd_;
};

// Four names that take different routes: a.b is in both map and data, the chart tag and plain are
// only in the map, a.c is only in the data. The bars keep the four results apart in the output.
const char kNames[] = "<tq!a.b!>|<tq type=chart size=10>d</tq>|<tq!plain!>|<tq!a.c!>";

TEST_F(TemplateEval, DataNamesAreEvaluatedWithTheDataAsInput) {
  RecordingEval* rec = Recorder();
  rec->answers = {{"a.b", "E"}};
  Write("page.html", kNames);
  Result r = File("page.html", data_.get(), map_.get(), list_.get());
  ASSERT_EQ(r.status, TQ_S_OK);
  // a.b from the evaluator, the chart tag's name straight from the map,
  // plain from the map after the evaluator failed, a.c by the evaluator
  // through the data it was given.
  EXPECT_EQ(r.out, "E|C|P|data-ac");
  // The order is that of the tags in the text. The chart tag leaves no entry, so four tags give
  // three expressions.
  EXPECT_EQ(rec->Expressions(), (std::vector<std::string>{"a.b", "plain", "a.c"}));
  for (const auto& c : rec->calls) {
    // The comparison is by address, so the cast goes through ITQTemplateData to name the ITQObject
    // base that is meant.
    EXPECT_EQ(c.input, static_cast<ITQObject*>(static_cast<ITQTemplateData*>(data_.get()))) << c.expression;
    EXPECT_EQ(c.request, static_cast<ITQObject*>(list_.get())) << c.expression;
  }
}

TEST_F(TemplateEval, SwitchOffAndNoEvaluatorUseTheCallersMap) {
  struct Case {
    const char* what;
    bool registered;
    const char* off;  // value of "tq_format_eval_off" (null: absent)
    std::string expected;
    // Compared only when registered is true: reading the calls goes through Recorder(), which
    // would itself register an evaluator.
    std::size_t calls;
  };
  // The order matters. Once Recorder() has run, the evaluator stays in the context for the rest of
  // the test, so the case without one has to come first.
  const std::vector<Case> cases = {
      {"no evaluator", false, nullptr, "map-ab|C|P|data-ac", 0},
      {"switched off", true, "1", "map-ab|C|P|data-ac", 0},
      {"switched off, any non-zero", true, "-7", "map-ab|C|P|data-ac", 0},
      {"switch at zero", true, "0", "E|C|P|data-ac", 3},
  };
  // The evaluator is registered from the first case that wants it on.
  for (const auto& c : cases) {
    if (c.registered) {
      Recorder()->answers = {{"a.b", "E"}};
      Recorder()->calls.clear();
    }
    TQComPtr<ITQValList> list(TQCreateValList());
    // A null off leaves the entry out of the list altogether, which is a different case from an
    // entry with the value zero.
    if (c.off != nullptr) list->SetValInt("tq_format_eval_off", std::stol(c.off));
    Result r = Text(kNames, data_.get(), map_.get(), list.get());
    EXPECT_EQ(r.status, TQ_S_OK) << c.what;
    EXPECT_EQ(r.out, c.expected) << c.what;
    if (c.registered) {
      EXPECT_EQ(Recorder()->calls.size(), c.calls) << c.what;
    }
  }
  // A null value list, map and data are allowed.
  Result r = Text("x<tq!a.b!>y", nullptr, nullptr, nullptr);
  EXPECT_EQ(r.status, TQ_S_OK);
  // The E comes from the evaluator left registered by the loop. Without a list no switch can turn
  // it off, and without map or data nothing else could supply a value.
  EXPECT_EQ(r.out, "xEy");
}

TEST_F(TemplateEval, CharsetOfTheValueListConvertsTheFile) {
  // E9 is é in ISO-8859-1. With a UTF-8 environment on the thread it must come out as the two
  // bytes C3 A9, while the tag after it is still recognised.
  Write("latin.html", "caf\xe9 <tq!plain!>");
  TQComPtr<ITQNLSEnvironment> env(nls_.Environment("UTF-8"));
  ASSERT_NE(env.get(), nullptr);
  ASSERT_EQ(env->SetOperatingLocale("en_US"), TQ_S_OK);
  // The setting belongs to the thread, not to this test; TearDown clears it so that the next test
  // does not inherit it.
  TQSetThreadNLSEnvironment(env.get());
  env.reset();
  ASSERT_EQ(list_->SetValString("CHARSET", "ISO-8859-1"), TQ_S_OK);
  Result r = File("latin.html", nullptr, map_.get(), list_.get());
  EXPECT_EQ(r.status, TQ_S_OK);
  EXPECT_EQ(r.out, "caf\xc3\xa9 P");

  // A charset name longer than any a template keeps is refused.
  ASSERT_EQ(list_->SetValString("CHARSET", std::string(200, 'X').c_str()), TQ_S_OK);
  r = File("latin.html", nullptr, map_.get(), list_.get());
  EXPECT_EQ(r.status, TQ_E_INVALIDARG);
  // Empty output shows that the refusal comes before any of the template is sent.
  EXPECT_EQ(r.out, "");
}

TEST_F(TemplateEval, BufferTextStaysAsTheCallerGaveIt) {
  char text[] = "a\r\nb<tq!plain!>\r\nrest";
  // Copies all 22 bytes of the array, the final null included, so the later comparison also
  // notices a change to the terminator or to the part past the length.
  const std::string before(text, sizeof text);
  TQComPtr<RecordingStream> stream(new RecordingStream());
  // The length covers the text up to "rest": only that much is a template.
  const TQULONG length = static_cast<TQULONG>(std::strlen(text) - 4);
  EXPECT_EQ(eval_->EvalTemplateBuffer(text, length, nullptr, map_.get(), stream.get(), nullptr), TQ_S_OK);
  EXPECT_EQ(tile_->EvalTemplateTileBuffer(text, length, nullptr, map_.get(), stream.get(), nullptr), TQ_S_OK);
  EXPECT_EQ(std::string(text, sizeof text), before);
  // Both evaluations write to one stream, the plain one first. Each CR LF comes out as a single
  // line feed, and the absence of "rest" shows that the length ends the template, not the null.
  EXPECT_EQ(stream->Text(), "a\nbP\na\nb<gdcell id=\"plain\">P</gdcell>\n");
}

TEST_F(TemplateEval, ArgumentsAndMissingTemplates) {
  TQComPtr<RecordingStream> stream(new RecordingStream());
  EXPECT_EQ(eval_->EvalTemplate(nullptr, nullptr, nullptr, stream.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(eval_->EvalTemplate("page.html", nullptr, nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(eval_->EvalTemplateBuffer(nullptr, 3, nullptr, nullptr, stream.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(eval_->EvalTemplateBuffer("abc", 0, nullptr, nullptr, stream.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(eval_->EvalTemplateBuffer("abc", 3, nullptr, nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(tile_->EvalTemplateTile(nullptr, nullptr, nullptr, stream.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(tile_->EvalTemplateTileBuffer("abc", 0, nullptr, nullptr, stream.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(eval_->EvalTemplate("missing.html", nullptr, nullptr, stream.get(), nullptr), 0x80150002u);
  EXPECT_EQ(tile_->EvalTemplateTile("missing.html", nullptr, nullptr, stream.get(), nullptr), 0x80150002u);
  // The calls above share one stream, so this single check covers all of them.
  EXPECT_EQ(stream->Text(), "");

  // A module that was never initialised has no context.
  TQComPtr<TQTemplateModule> bare(new TQTemplateModule());
  // The arguments are valid, so the status comes from the missing context and not from the
  // argument checks.
  EXPECT_EQ(bare->EvalTemplateBuffer("abc", 3, nullptr, nullptr, stream.get(), nullptr), TQ_E_FAIL);
  EXPECT_EQ(bare->EvalTemplateTile("page.html", nullptr, nullptr, stream.get(), nullptr), TQ_E_FAIL);
  bare.reset();

  // Without "IID_ITQModuleTemplate" in the context, its status.
  ASSERT_EQ(ctx_->SetObject("IID_ITQModuleTemplate", 0, 0, 0, nullptr, nullptr, nullptr, 0), TQ_S_OK);
  // eval_ still reaches the module although its context entry is gone. Any status but success is
  // accepted. This step stands last because evaluation needs the entry that was just cleared.
  EXPECT_NE(eval_->EvalTemplateBuffer("abc", 3, nullptr, nullptr, stream.get(), nullptr), TQ_S_OK);
  EXPECT_EQ(stream->Text(), "");
}

TEST_F(TemplateEval, TileMarkers) {
  RecordingEval* rec = Recorder();
  Put("total", "42");
  // Two lookups in a row: id=$which yields "title", and that name in turn yields "T". The cell
  // marker carries the resolved name, not $which.
  Put("$which", "title");
  Put("title", "T");
  Put("r", "Z");
  // A name of 5000 characters has to appear whole in the markers; building them in a short fixed
  // buffer would cut it.
  const std::string longName(5000, 'g');
  struct Case {
    const char* what;
    std::string text;
    std::string group;
    std::vector<const char*> rows;
    std::string expected;
  };
  // With two rows, gdtilerec stands between them; max=1 stops after the first, so no separator
  // appears. With min=3 and one row, that row is inside the markers and two more bodies follow the
  // closing one, making three. In the replace case each g of the template text becomes the cell
  // for r, but the g in gdtile stays.
  const std::vector<Case> cases = {
      {"cell", "<tq!total!>", "rows", {}, "<gdcell id=\"total\">42</gdcell>"},
      {"indirection", "<tq type=cell id=$which>d</tq>", "rows", {}, "<gdcell id=\"title\">T</gdcell>"},
      {"empty group", "<tq type=tile id=rows>[x]</tq>.", "rows", {}, "<gdtile id=\"rows\"></gdtile id=\"rows\">."},
      {"two rows",
       "<tq type=tile id=rows>[<tq!rows.n!>]</tq>",
       "rows",
       {"n=1", "n=2"},
       "<gdtile id=\"rows\">[<gdcell id=\"rows.n\">1</gdcell>]<gdtilerec id=\"rows\">"
       "[<gdcell id=\"rows.n\">2</gdcell>]</gdtile id=\"rows\">"},
      {"max 1",
       "<tq type=tile id=rows max=1>[<tq!rows.n!>]</tq>",
       "rows",
       {"n=1", "n=2"},
       "<gdtile id=\"rows\">[<gdcell id=\"rows.n\">1</gdcell>]</gdtile id=\"rows\">"},
      {"rows up to min unmarked",
       "<tq type=tile id=rows min=3>[x]</tq>",
       "rows",
       {"n=1"},
       "<gdtile id=\"rows\">[x]</gdtile id=\"rows\">[x][x]"},
      {"markers pass no replace filter",
       "<tq type=replace id=r value=g>g<tq type=tile id=rows>g</tq></tq>",
       "rows",
       {"n=1"},
       "<gdcell id=\"r\">Z</gdcell><gdtile id=\"rows\"><gdcell id=\"r\">Z</gdcell></gdtile id=\"rows\">"},
      {"long group name",
       "<tq type=tile id=" + longName + ">[<tq!" + longName + ".n!>]</tq>",
       longName,
       {"n=7"},
       "<gdtile id=\"" + longName + "\">[<gdcell id=\"" + longName + ".n\">7</gdcell>]</gdtile id=\"" + longName +
           "\">"},
  };
  for (const auto& c : cases) {
    TQComPtr<TQTemplateDataBasic> data(TQCreateTemplateDataBasic(c.group.c_str()));
    // An empty row list still leaves a group that exists, which gives an empty pair of markers.
    // That differs from the null data after the loop, which gives no markers.
    for (const char* row : c.rows) data->RowAppend(row);
    rec->calls.clear();
    Result r = Text(c.text, data.get(), map_.get(), list_.get(), true);
    EXPECT_EQ(r.status, TQ_S_OK) << c.what;
    EXPECT_EQ(r.out, c.expected) << c.what;
    // The evaluator is handed the tile data, which answers for the data.
    for (const auto& call : rec->calls)
      EXPECT_NE(call.input, static_cast<ITQObject*>(static_cast<ITQTemplateData*>(data.get())));
  }
  // No data: tiles are skipped without markers.
  EXPECT_EQ(Text("<tq type=tile id=rows>[x]</tq>.", nullptr, map_.get(), list_.get(), true).out, ".");
}

TEST_F(TemplateEval, ContextFunctionsReachTheModuleByName) {
  Write("page.html", "<tq!plain!>");
  const char text[] = "<tq type=tile id=a><tq!a.b!></tq>";
  const auto length = static_cast<TQULONG>(sizeof text - 1);
  TQComPtr<RecordingStream> stream(new RecordingStream());
  EXPECT_EQ(TQContextEvalTemplate(ctx_, "page.html", nullptr, map_.get(), stream.get(), nullptr), TQ_S_OK);
  stream->Send(0, "|", 1);
  // No evaluator is registered yet, so a.b comes from the map although the data has a value for
  // it. The data's one row makes the tile body run once.
  EXPECT_EQ(TQContextEvalTemplateBuffer(ctx_, text, length, data_.get(), map_.get(), stream.get(), nullptr),
            TQ_S_OK);
  stream->Send(0, "|", 1);
  EXPECT_EQ(TQContextEvalTemplateTile(ctx_, "page.html", nullptr, map_.get(), stream.get(), nullptr), TQ_S_OK);
  stream->Send(0, "|", 1);
  // In tile evaluation data values come through the evaluator; fresh data,
  // as the first walk left the group past its last row.
  Recorder();
  // The evaluator has no prepared answer for a.b, so the value comes from this row: data-ab, where
  // the second call above gave map-ab.
  TQComPtr<TQTemplateDataBasic> data(TQCreateTemplateDataBasic("a"));
  data->RowAppend("b=data-ab");
  EXPECT_EQ(TQContextEvalTemplateTileBuffer(ctx_, text, length, data.get(), map_.get(), stream.get(), nullptr),
            TQ_S_OK);
  data.reset();
  EXPECT_EQ(stream->Text(), "P|map-ab|<gdcell id=\"plain\">P</gdcell>|"
                            "<gdtile id=\"a\"><gdcell id=\"a.b\">data-ab</gdcell></gdtile id=\"a\">");
  // The functions hand the module's statuses back unchanged.
  EXPECT_EQ(TQContextEvalTemplateBuffer(ctx_, text, 0, nullptr, map_.get(), stream.get(), nullptr),
            TQ_E_INVALIDARG);
  EXPECT_EQ(TQContextEvalTemplateTile(ctx_, "missing.html", nullptr, map_.get(), stream.get(), nullptr),
            0x80150002u);
}

TEST_F(TemplateEval, ParallelTileEvaluationsOfOneTemplate) {
  // Registering before the threads start keeps the creation of the evaluator on one thread.
  Recorder();
  Write("rows.html", "<tq type=tile id=rows>[<tq!rows.n!>]</tq>");
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  // One element per thread, sized beforehand, so the threads write to separate strings and need no
  // lock.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go.
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        // Each evaluation gets a value of its own, such as 2-17 for thread 2, round 17, so a row
        // leaking from another evaluation shows in the text. Data and stream are private to the
        // round; the template file, map and list are shared.
        const std::string n = std::to_string(i) + "-" + std::to_string(round);
        TQComPtr<TQTemplateDataBasic> data(TQCreateTemplateDataBasic("rows"));
        data->RowAppend(("n=" + n).c_str());
        TQComPtr<RecordingStream> stream(new RecordingStream());
        TQSTATUS st = tile_->EvalTemplateTile("rows.html", data.get(), map_.get(), stream.get(), list_.get());
        const std::string expected = "<gdtile id=\"rows\">[<gdcell id=\"rows.n\">" + n +
                                     "</gdcell>]</gdtile id=\"rows\">";
        if (st != TQ_S_OK || stream->Text() != expected) failures[i] = stream->Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
  // Each evaluation asks for rows.n once, for its single row: 4 threads of 25 rounds make 100
  // calls.
  EXPECT_EQ(Recorder()->calls.size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
