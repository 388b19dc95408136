// Filling one page: a header and a footer included, 40 plain values and a
// loop of 20 rows by 8 fields.  Each side builds its values every iteration
// (map and data; a dictionary; a context) and reuses its parsed template:
// the template module's cached Load (which checks the files for changes)
// and Generate into a memory stream; ctemplate's template cache and
// ExpandTemplate into a string (BM_CTemplateChecked: after asking the cache
// to look at its files again, so that the fill notices a changed file as
// the module's Load does); mstch's render into a string (mstch keeps
// no parsed template between calls, so it parses on every render).  The
// three outputs are compared before timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <ctemplate/template.h>
#include <fstream>
#include <mstch/mstch.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tqbuffer.h"
#include "tqqueue.h"
#include "tqstream.h"
#include "tqtmplagent.h"
#include "tqtmplmodule.h"

namespace {

const std::string kDir = TQ_BENCH_TMPL_DIR;

struct Values {
  Values() {
    for (int i = 1; i <= 40; ++i) plain.emplace_back("v" + std::to_string(i), "value" + std::to_string(i * 7));
    for (int r = 1; r <= 20; ++r) {
      std::vector<std::pair<std::string, std::string>> row;
      for (int c = 1; c <= 8; ++c)
        row.emplace_back("f" + std::to_string(c), "r" + std::to_string(r) + "c" + std::to_string(c));
      rows.push_back(row);
    }
  }
  std::string title = "Report for March";
  std::string stamp = "2026-03-31";
  std::vector<std::pair<std::string, std::string>> plain;
  std::vector<std::vector<std::pair<std::string, std::string>>> rows;
};
const Values& V() {
  static const Values v;
  return v;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MemoryStream : public TQObjectImpl<TQQI_STANDARD, ITQStream> {
 public:
  TQSTATUS Send(TQULONG, const char* data, TQULONG n) override {
    out.append(data, n);
    return TQ_S_OK;
  }
  TQSTATUS SendBuffer(TQULONG, ITQBuffer*) override { return TQ_E_FAIL; }
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS Close() override { return TQ_S_OK; }
  TQSTATUS GetBuffer(TQULONG*, ITQBuffer**) override { return TQ_E_FAIL; }
  TQSTATUS GetAttributes(TQULONG, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetAttributes(TQULONG, TQULONG*) override { return TQ_E_FAIL; }
  std::string out;
};

void PutValue(TQTemplateMapBasic* map, const std::string& name, const std::string& value) {
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString(value.c_str()));
  map->Put(name.c_str(), b.get());
}

// The template module's fill: map and data built, page loaded (cached) and
// generated into the stream.
bool FillModule(TQTemplateModule* module, MemoryStream* stream) {
  const Values& v = V();
  TQComPtr<TQTemplateMapBasic> map(TQCreateTemplateMapBasic());
  PutValue(map.get(), "title", v.title);
  PutValue(map.get(), "stamp", v.stamp);
  for (const auto& [k, x] : v.plain) PutValue(map.get(), k, x);
  TQComPtr<TQTemplateDataBasic> data(TQCreateTemplateDataBasic("rows"));
  std::string row;
  for (const auto& r : v.rows) {
    row.clear();
    for (const auto& [k, x] : r) {
      if (!row.empty()) row += ';';
      row += k;
      row += '=';
      row += x;
    }
    data->RowAppend(row.c_str());
  }
  TQComPtr<ITQTemplate> t;
  bool ok = module->Load("page.html", nullptr, t.put()) == TQ_S_OK;
  if (ok) {
    TQComPtr<ITQOrder> order;
    ok = t->Generate(0, stream, map.get(), data.get(), order.put()) == TQ_S_OK;
    t.reset();
  }
  data.reset();
  map.reset();
  return ok;
}

bool FillCTemplate(std::string* out) {
  const Values& v = V();
  ctemplate::TemplateDictionary dict("page");
  for (const auto& [k, x] : v.plain) dict.SetValue(k, x);
  for (const auto& r : v.rows) {
    ctemplate::TemplateDictionary* row = dict.AddSectionDictionary("rows");
    for (const auto& [k, x] : r) row->SetValue(k, x);
  }
  ctemplate::TemplateDictionary* header = dict.AddIncludeDictionary("header");
  header->SetFilename(kDir + "/header.tpl");
  header->SetValue("title", v.title);
  ctemplate::TemplateDictionary* footer = dict.AddIncludeDictionary("footer");
  footer->SetFilename(kDir + "/footer.tpl");
  footer->SetValue("stamp", v.stamp);
  return ctemplate::ExpandTemplate(kDir + "/page.tpl", ctemplate::DO_NOT_STRIP, &dict, out);
}

// ctemplate told to look at its files again before the fill: the cache's
// lazy reload makes the fill check each template it uses for a change on
// disk, as the template module's Load does on every call.
bool FillCTemplateChecked(std::string* out) {
  ctemplate::mutable_default_template_cache()->ReloadAllIfChanged(ctemplate::TemplateCache::LAZY_RELOAD);
  return FillCTemplate(out);
}

struct MustacheTexts {
  MustacheTexts()
      : page(ReadFile(kDir + "/page.mustache")),
        partials{{"header", ReadFile(kDir + "/header.mustache")},
                 {"footer", ReadFile(kDir + "/footer.mustache")}} {}
  std::string page;
  std::map<std::string, std::string> partials;
};

std::string FillMustache(const MustacheTexts& m) {
  const Values& v = V();
  mstch::map ctx;
  ctx.emplace("title", v.title);
  ctx.emplace("stamp", v.stamp);
  for (const auto& [k, x] : v.plain) ctx.emplace(k, x);
  mstch::array rows;
  for (const auto& r : v.rows) {
    mstch::map row;
    for (const auto& [k, x] : r) row.emplace(k, x);
    rows.emplace_back(std::move(row));
  }
  ctx.emplace("rows", std::move(rows));
  return mstch::render(m.page, ctx, m.partials);
}

// Outputs compared once, before any timing.
bool SameOutputs(TQTemplateModule* module, std::string* why) {
  TQComPtr<MemoryStream> stream(new MemoryStream());
  bool ok = FillModule(module, stream.get());
  std::string ours = stream->out;
  stream.reset();
  std::string ct;
  ok = ok && FillCTemplate(&ct);
  std::string mu = FillMustache(MustacheTexts());
  if (!ok)
    *why = "a fill failed";
  else if (ours != ct)
    *why = "module and ctemplate outputs differ";
  else if (ours != mu)
    *why = "module and mstch outputs differ";
  return ok && ours == ct && ours == mu;
}

TQTemplateModule* Module() {
  static TQTemplateModule* module = [] {
    if (chdir(kDir.c_str()) != 0) return static_cast<TQTemplateModule*>(nullptr);
    return new TQTemplateModule();
  }();
  return module;
}

void BM_TemplateModule(benchmark::State& state) {
  TQTemplateModule* module = Module();
  std::string why;
  if (module == nullptr || !SameOutputs(module, &why)) {
    state.SkipWithError(why.empty() ? "no template directory" : why.c_str());
    return;
  }
  TQComPtr<MemoryStream> stream(new MemoryStream());
  for (auto _ : state) {
    stream->out.clear();
    if (!FillModule(module, stream.get())) state.SkipWithError("fill failed");
    benchmark::DoNotOptimize(stream->out.data());
  }
  state.counters["bytes"] = static_cast<double>(stream->out.size());
}
BENCHMARK(BM_TemplateModule);

// Fills the page through ctemplate with `fill` at every iteration.
void RunCTemplate(benchmark::State& state, bool (*fill)(std::string*)) {
  std::string why;
  if (Module() == nullptr || !SameOutputs(Module(), &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!fill(&out)) state.SkipWithError("fill failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_CTemplate(benchmark::State& state) { RunCTemplate(state, FillCTemplate); }
BENCHMARK(BM_CTemplate);

void BM_CTemplateChecked(benchmark::State& state) { RunCTemplate(state, FillCTemplateChecked); }
BENCHMARK(BM_CTemplateChecked);

void BM_Mstch(benchmark::State& state) {
  std::string why;
  if (Module() == nullptr || !SameOutputs(Module(), &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  MustacheTexts texts;
  std::string out;
  for (auto _ : state) {
    out = FillMustache(texts);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Mstch);

}  // namespace
