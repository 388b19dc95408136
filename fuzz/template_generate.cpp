// Template generation on arbitrary template text, with a fixed map, fixed
// data and an include directory of three templates (one includes itself, so
// the nesting limit is reached; one include name from the map leaves the
// directory and is refused).  Texts whose tiles ask for very many repeats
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

#include "platform/engine/engine.h"
#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqengine.h"
#include "tqmodlib.h"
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
  ~MiniContext() override {
    for (auto& [k, o] : names_) o->Release();
  }
  TQSTATUS SetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject* object, ITQObject*, ITQObject*,
                     TQULONG) override {
    if (name == nullptr) return TQ_E_POINTER;
    if (object != nullptr) object->AddRef();
    auto it = names_.find(name);
    if (it != names_.end()) {
      it->second->Release();
      names_.erase(it);
    }
    if (object != nullptr) names_[name] = object;
    return TQ_S_OK;
  }
  TQSTATUS GetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject** out, ITQObject*) override {
    if (out == nullptr || name == nullptr) return TQ_E_POINTER;
    *out = nullptr;
    auto it = names_.find(name);
    if (it == names_.end()) return TQ_E_NOCLASS;
    it->second->AddRef();
    *out = it->second;
    return TQ_S_OK;
  }

 private:
  std::map<std::string, ITQObject*> names_;
};

// The evaluator: the engine's (an expression is a name of the request list,
// else of the input object's template data), except that names beginning
// with "n" leave a number in "res0" (no buffer).
class StandInEval : public TQObjectImpl<TQQI_STANDARD, ITQEvalMgr> {
 public:
  StandInEval() {
    if (TQEngineCreateEvalMgr(&engine_) != TQ_S_OK) std::abort();
  }
  ~StandInEval() override { engine_->Release(); }
  TQSTATUS Evaluate(const char* expression, TQULONG a, TQULONG b, TQULONG type, ITQObject* input, ITQObject* results,
                    TQULONG c, TQULONG d, ITQObject* request, TQULONG e, TQULONG f) override {
    if (expression != nullptr && results != nullptr && expression[0] == 'n') {
      ITQValList* list = nullptr;
      if (results->QueryInterface(IID_ITQValList, reinterpret_cast<void**>(&list)) != TQ_S_OK) return TQ_E_FAIL;
      TQSTATUS st = list->SetValInt("res0", 7);
      list->Release();
      return st;
    }
    return engine_->Evaluate(expression, a, b, type, input, results, c, d, request, e, f);
  }

 private:
  ITQEvalMgr* engine_ = nullptr;
};

struct Env {
  Env() {
    char pattern[] = "/tmp/tqfuzztmplXXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::abort();
    std::ofstream("head.html") << "<html><tq!title!>no title</tq><tq type=include id=foot.html>-</tq>";
    std::ofstream("foot.html") << "<tq type=tile id=rows max=2>[<tq!rows.n!>]</tq>";
    std::ofstream("self.html") << "<tq type=include id=self.html>bottom</tq>";
    module = new TQTemplateModule();
    context = new MiniContext();
    auto* eval = new StandInEval();
    context->SetObject("IID_ITQEvalMgr", 0, 0, 0, eval, nullptr, nullptr, 0);
    eval->Release();
    if (module->Init(context) != TQ_S_OK) std::abort();
    list = TQCreateValList();
    map = TQCreateTemplateMapBasic();
    for (auto [k, v] : {std::pair{"title", "T"},
                        {"$which", "title"},
                        {"page", "head.html"},
                        {"bad", "../x.html"},
                        {"NAME", "Ann"},
                        {"chart:size=\"10\"", "C"}}) {
      ITQBuffer* b = TQCreateBufferFromString(v);
      map->Put(k, b);
      b->Release();
    }
  }
  TQTemplateModule* module;
  MiniContext* context;
  TQTemplateMapBasic* map;
  ITQValList* list;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env* env = new Env;
  if (size == 0 || size > 65536) return 0;
  char* text = new char[size + 1];
  std::memcpy(text, data, size);
  ITQTemplate* t = nullptr;
  if (env->module->LoadFromBuffer(0, text, static_cast<TQULONG>(size), &t) != TQ_S_OK || t == nullptr) return 0;
  // A tile repeats its body at least min times, and nested tiles multiply:
  // texts that ask for more than 4096 repeats in all are left out.
  TQULONG count = 0;
  t->GetTemplateTagCount(&count);
  double repeats = 1;
  for (TQULONG i = 0; i < count; ++i) {
    ITQTemplateTag* tag = nullptr;
    TQTemplateTagFields f{};
    if (t->GetTemplateTag(i, &tag) == TQ_S_OK && TQGetTemplateTagFields(tag, &f) == TQ_S_OK && f.min > 1)
      repeats *= f.min;
    if (tag != nullptr) tag->Release();
  }
  if (repeats > 4096) {
    t->Release();
    return 0;
  }
  TQTemplateDataBasic* rows = TQCreateTemplateDataBasic("rows");
  for (const char* r : {"n=1;v=a", "n=2;v=b", "n=3;v=c"}) rows->RowAppend(r);
  auto* stream = new CountingStream();
  ITQOrder* order = nullptr;
  TQSTATUS st = t->Generate(0, stream, env->map, rows, &order);
  // Only the nesting limit may fail, and a text that a NUL cuts to nothing.
  TQULONG length = 0;
  t->GetTemplateSourceLength(0, &length);
  if (st != TQ_S_OK && st != 0x8015000au && !(st == TQ_E_FAIL && length == 0)) std::abort();
  // The same text evaluated as a tile template: the same statuses.
  rows->Release();
  rows = TQCreateTemplateDataBasic("rows");
  for (const char* r : {"n=1;v=a", "n=2;v=b", "n=3;v=c"}) rows->RowAppend(r);
  st = env->module->EvalTemplateTileBuffer(reinterpret_cast<const char*>(data), static_cast<TQULONG>(size), rows,
                                           env->map, stream, env->list);
  if (st != TQ_S_OK && st != 0x8015000au && !(st == TQ_E_FAIL && length == 0)) std::abort();
  stream->Release();
  rows->Release();
  t->Release();
  return 0;
}
