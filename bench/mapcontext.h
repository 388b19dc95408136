// The smallest context for benchmarks: names to objects, each held with one
// reference until it is replaced or the context goes.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tqcontext.h"
#include "tqobject.h"
#include "tqstatus.h"

class MapContext : public TQObjectImpl<TQQI_STANDARD, ITQContext> {
 public:
  TQSTATUS SetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject* object, ITQObject*, ITQObject*,
                     TQULONG) override {
    std::lock_guard<std::mutex> g(mu_);
    names_[name] = TQComPtr<ITQObject>::share(object);
    return TQ_S_OK;
  }
  TQSTATUS GetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject** out, ITQObject*) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = names_.find(name);
    if (it == names_.end() || !it->second) return TQ_E_NOCLASS;
    it->second.copy_to(out);
    return TQ_S_OK;
  }
  void Clear() { names_.clear(); }

 private:
  std::mutex mu_;
  std::map<std::string, TQComPtr<ITQObject>> names_;
};
