// Template generation on arbitrary template text, with a fixed map, fixed
// data and an include directory of three templates (one includes itself
// twice, and both includes are refused; one include name from the map
// leaves the directory and is refused).  Texts whose tiles ask for very many repeats
// through min are left out.  The output goes to a stream that only counts.
// Each text is also evaluated as a tile template through the module, with
// the engine's expression evaluator in a small context of the harness's own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "programs/engine/engine.h"
#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqengine.h"
#include "tqmodlib.h"
#include "tqqueue.h"
#include "tqstream.h"
#include "tqtmplagent.h"
#include "tqtmplmodule.h"
#include "tqvallist.h"

const TQModuleClassEntry tq_module_classes[] = {{nullptr, nullptr}};
const TQModuleEntryStatus tq_module_entry_status = TQENTRY_STANDARD;

namespace {

class CountingStream : public TQObjectImpl<TQQI_STANDARD, ITQStream> {
 public:
  TQSTATUS Send(TQULONG, const char* data, TQULONG n) override {
    if (data == nullptr || n == 0) std::abort();  // generation never sends nothing
    bytes += n;
    return TQ_S_OK;
  }
  TQSTATUS SendBuffer(TQULONG, ITQBuffer*) override { return TQ_S_OK; }
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS Close() override { return TQ_S_OK; }
  TQSTATUS GetBuffer(TQULONG*, ITQBuffer**) override { return TQ_E_FAIL; }
  TQSTATUS GetAttributes(TQULONG, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetAttributes(TQULONG, TQULONG*) override { return TQ_E_FAIL; }
  std::size_t bytes = 0;
};

// Names to objects, enough for the module's Init and evaluation.
class MiniContext : public TQObjectImpl<TQQI_STANDARD, ITQContext> {
 public:
  TQSTATUS SetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject* object, ITQObject*, ITQObject*,
                     TQULONG) override {
    if (name == nullptr) return TQ_E_POINTER;
    if (object != nullptr) {
      names_[name] = TQComPtr<ITQObject>::share(object);
    } else {
      names_.erase(name);
    }
    return TQ_S_OK;
  }
  TQSTATUS GetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject** out, ITQObject*) override {
    if (out == nullptr || name == nullptr) return TQ_E_POINTER;
    *out = nullptr;
    auto it = names_.find(name);
    if (it == names_.end()) return TQ_E_NOCLASS;
    it->second.copy_to(out);
    return TQ_S_OK;
  }

 private:
  std::map<std::string, TQComPtr<ITQObject>> names_;
};

// The evaluator: the engine's (an expression is a name of the request list,
// else of the input object's template data), except that names beginning
// with "n" leave a number in "res0" (no buffer).
class StandInEval : public TQObjectImpl<TQQI_STANDARD, ITQEvalMgr> {
 public:
  StandInEval() {
    if (TQEngineCreateEvalMgr(engine_.put()) != TQ_S_OK) std::abort();
  }
  TQSTATUS Evaluate(const char* expression, TQULONG a, TQULONG b, TQULONG type, ITQObject* input,
                    ITQObject* results, TQULONG c, TQULONG d, ITQObject* request, TQULONG e, TQULONG f) override {
    if (expression != nullptr && results != nullptr && expression[0] == 'n') {
      TQComPtr<ITQValList> list;
      if (TQAs(results, list) != TQ_S_OK) return TQ_E_FAIL;
      return list->SetValInt("res0", 7);
    }
    return engine_->Evaluate(expression, a, b, type, input, results, c, d, request, e, f);
  }

 private:
  TQComPtr<ITQEvalMgr> engine_;
};

struct Env {
  Env() {
    char pattern[] = "/tmp/tqfuzztmplXXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::abort();
    std::ofstream("head.html") << "<html><tq!title!>no title</tq><tq type=include id=foot.html>-</tq>";
    std::ofstream("foot.html") << "<tq type=tile id=rows max=2>[<tq!rows.n!>]</tq>";
    std::ofstream("self.html") << "<tq type=include id=self.html>bottom</tq><tq type=include id=self.html>b</tq>";
    module.reset(new TQTemplateModule());
    context.reset(new MiniContext());
    context->SetObject("IID_ITQEvalMgr", 0, 0, 0, TQComPtr<StandInEval>(new StandInEval())->AsObject(), nullptr,
                       nullptr, 0);
    if (module->Init(context->AsObject()) != TQ_S_OK) std::abort();
    list.reset(TQCreateValList());
    map.reset(TQCreateTemplateMapBasic());
    for (auto [k, v] : {std::pair{"title", "T"},
                        {"$which", "title"},
                        {"page", "head.html"},
                        {"bad", "../x.html"},
                        {"NAME", "Ann"},
                        {"chart:size=\"10\"", "C"}}) {
      map->Put(k, TQComPtr<ITQBuffer>(TQCreateBufferFromString(v)).get());
    }
  }
  TQComPtr<TQTemplateModule> module;
  TQComPtr<MiniContext> context;
  TQComPtr<TQTemplateMapBasic> map;
  TQComPtr<ITQValList> list;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env* env = new Env;  // lives for the run: never destroyed
  if (size == 0 || size > 65536) return 0;
  char* text = new char[size + 1];
  std::memcpy(text, data, size);
  TQComPtr<ITQTemplate> t;
  if (env->module->LoadFromBuffer(0, text, static_cast<TQULONG>(size), t.put()) != TQ_S_OK || !t) return 0;
  // A tile repeats its body at least min times, and nested tiles multiply:
  // texts that ask for more than 4096 repeats in all are left out.
  TQULONG count = 0;
  t->GetTemplateTagCount(&count);
  double repeats = 1;
  for (TQULONG i = 0; i < count; ++i) {
    TQComPtr<ITQTemplateTag> tag;
    TQTemplateTagFields f{};
    if (t->GetTemplateTag(i, tag.put()) == TQ_S_OK && TQGetTemplateTagFields(tag.get(), &f) == TQ_S_OK &&
        f.min > 1)
      repeats *= f.min;
  }
  if (repeats > 4096) return 0;
  TQComPtr<TQTemplateDataBasic> rows(TQCreateTemplateDataBasic("rows"));
  for (const char* r : {"n=1;v=a", "n=2;v=b", "n=3;v=c"}) rows->RowAppend(r);
  TQComPtr<CountingStream> stream(new CountingStream());
  TQComPtr<ITQOrder> order;
  TQSTATUS st = t->Generate(0, stream.get(), env->map.get(), rows.get(), order.put());
  // Only the nesting limit may fail, and a text that a NUL cuts to nothing.
  TQULONG length = 0;
  t->GetTemplateSourceLength(0, &length);
  if (st != TQ_S_OK && st != 0x8015000au && !(st == TQ_E_FAIL && length == 0)) std::abort();
  // The same text evaluated as a tile template: the same statuses.
  rows.reset(TQCreateTemplateDataBasic("rows"));
  for (const char* r : {"n=1;v=a", "n=2;v=b", "n=3;v=c"}) rows->RowAppend(r);
  st = env->module->EvalTemplateTileBuffer(reinterpret_cast<const char*>(data), static_cast<TQULONG>(size),
                                           rows.get(), env->map.get(), stream.get(), env->list.get());
  if (st != TQ_S_OK && st != 0x8015000au && !(st == TQ_E_FAIL && length == 0)) std::abort();
  return 0;
}
