// Shared pieces of the template tests: a module stand-in that lends its
// capturing event log and the "tqtemplate" database, and text helpers.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/tmpl/template.h"
#include "fakes.h"
#include "tqmsg.h"

namespace tmpltest {

class Owner : public TQTemplateOwner {
 public:
  Owner() {
    nls.reset(new tqtest::FakeNLS());
    nls->LoadMsgDB("tqtemplate", nullptr, db.put());
    log.reset(new tqtest::CaptureLog());
  }
  ~Owner() {
    log.reset();
    db.reset();
    nls.reset();
  }
  TQULONG OwnerAddRef() override { return static_cast<TQULONG>(++refs); }
  TQULONG OwnerRelease() override { return static_cast<TQULONG>(--refs); }
  ITQEventLog* OwnerEventLog() override {
    ITQEventLog* out = nullptr;
    log.copy_to(&out);
    return out;
  }
  ITQMsgDB* OwnerMsgDB() override { return db.get(); }
  // Included templates come from `includes`, parsed afresh each time.
  TQSTATUS OwnerLoad(const char* name, const char* charset, bool confined, ITQTemplate** out) override;
  TQULONG OwnerMaxNesting() override { return maxNesting; }

  // The log lines' texts joined by newlines.
  std::string Logged() {
    std::string all;
    for (const auto& l : log->Lines()) all += l.text + "\n";
    return all;
  }

  std::map<std::string, std::string> includes;
  std::vector<std::string> loaded;  // names asked for, with ";" and the charset
  std::atomic<int> refs{0};
  TQULONG maxNesting = TQTMPL_NESTING_DEFAULT;
  TQComPtr<tqtest::FakeNLS> nls;
  TQComPtr<ITQMsgDB> db;
  TQComPtr<tqtest::CaptureLog> log;
};

// A new[] copy of text for LoadFromBuffer.
inline char* NewText(const std::string& text) {
  char* p = new char[text.size() + 1];
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

inline TQSTATUS Owner::OwnerLoad(const char* name, const char* charset, bool, ITQTemplate** out) {
  *out = nullptr;
  loaded.push_back(std::string(name) + ";" + (charset != nullptr ? charset : "(null)"));
  auto it = includes.find(name);
  if (it == includes.end()) return 0x80150002u;
  TQComPtr<TQTemplate> t(new TQTemplate(this));
  TQSTATUS st = t->LoadFromBuffer(0, NewText(it->second), static_cast<TQULONG>(it->second.size()));
  if (st != TQ_S_OK) {
    t.reset();
    return st;
  }
  *out = t.detach();
  return TQ_S_OK;
}

}  // namespace tmpltest
