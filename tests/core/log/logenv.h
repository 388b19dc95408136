// A context for the log modules: an in-memory store (current key and this
// engine's key with port 10818), the NLS stand-in with the message files,
// the SQLite data service over a fresh data directory with an event table
// and an HTTP table, and optionally the real thread and event modules.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/engine/engine.h"
#include "fakes.h"
#include "sqlitequery.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqcore.h"
#include "tqeventlog.h"
#include "tqthread.h"
#include "tqvallist.h"

namespace logtest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
bool WaitFor(F done, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class LogEnv {
 public:
  LogEnv() {
    char tmpl[] = "/tmp/tqlogs.XXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/data").c_str(), 0755);
    mkdir((dir_ + "/data/logs").c_str(), 0755);
    Sql("CREATE TABLE events (evtid INTEGER, evttime BLOB(16), evttype INTEGER, evtcategory INTEGER, "
        "evtstring VARCHAR(200));"
        "CREATE TABLE hits (url VARCHAR(100), status INTEGER, bytes INTEGER, stamp BLOB(16));");
    ctx_ = new tqtest::FakeContext;
    nls_ = new tqtest::FakeNLS;
    nls_->Init(ctx_->AsObject());
    root_ = new tqtest::MemKey;
    ITQGDSKey* k = nullptr;
    root_->CreateSubKey("CUR", nullptr, 0, &k);
    current_ = static_cast<tqtest::MemKey*>(k);
    root_->CreateSubKey("ENG", nullptr, 0, &k);
    engine_ = static_cast<tqtest::MemKey*>(k);
    root_->PutDword("ENG", "Port", 10818);
    ctx_->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, current_->AsObject(), nullptr, nullptr, 0);
    ctx_->SetObject("IID_ITQGDSKey_CurrentEngine", 0, 0, 0, engine_->AsObject(), nullptr, nullptr, 0);
    ITQModuleData* data = nullptr;
    EXPECT_EQ(TQEngineCreateDataModule(dir_.c_str(), &data), TQ_S_OK);
    data_ = data;
  }
  ~LogEnv() {
    for (ITQModule* m : {http_, evtlog_, events_, threads_}) {
      if (m != nullptr) m->Uninit(ctx_->AsObject());
    }
    ctx_->Clear();
    for (ITQModule* m : {http_, evtlog_, events_, threads_}) {
      if (m != nullptr) m->Release();
    }
    if (data_ != nullptr) data_->Release();
    nls_->Uninit(nullptr);
    nls_->Release();
    current_->Release();
    engine_->Release();
    root_->Release();
    ctx_->Release();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void RegisterData() {
    ctx_->SetObject("IID_ITQModuleData", 0, 0, 0, data_, nullptr, nullptr, 0);
  }
  void LoadThreads() {
    threads_ = Load("threadmod", CLSID_TQModuleThread_Basic);
    events_ = Load("eventmod", CLSID_TQModuleEvent_Basic);
  }
  ITQModule* Load(const char* lib, const GUID& clsid) {
    void* h = dlopen(tqtest::LibPath(lib).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    IClassFactory* cf = nullptr;
    EXPECT_EQ(TQLibraryCreateClassFactory(h, clsid, &cf), TQ_S_OK);
    ITQModule* m = nullptr;
    if (cf != nullptr) {
      EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, reinterpret_cast<void**>(&m)), TQ_S_OK);
      cf->Release();
    }
    if (m != nullptr) EXPECT_EQ(m->Init(ctx_->AsObject()), TQ_S_OK);
    return m;
  }
  // Loads the event log module and hands out its log.
  ITQEventLog* EventLog() {
    if (evtlog_ == nullptr) evtlog_ = Load("eventlog", CLSID_TQEventLog);
    ITQEventLog* log = nullptr;
    EXPECT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQEventLog", &log), TQ_S_OK);
    return log;
  }
  ITQHTTPLog* HTTPLog() {
    if (http_ == nullptr) http_ = Load("eventlog", CLSID_TQHTTPLog);
    ITQHTTPLog* log = nullptr;
    EXPECT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQHTTPLog", &log), TQ_S_OK);
    return log;
  }
  // Drops the logs from the context: they flush and close their sinks.  The
  // event log module's Uninit first takes the log back from the thread and
  // event modules that were handed it.
  void DropLogs() {
    if (evtlog_ != nullptr) evtlog_->Uninit(ctx_->AsObject());
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, nullptr, nullptr, nullptr, 0);
    ctx_->SetObject("IID_ITQHTTPLog", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  }

  void Set(const char* name, TQULONG v) { root_->PutDword("CUR\\LOGGING", name, v); }
  void Set(const char* name, const std::string& v) { root_->PutString("CUR\\LOGGING", name, v); }
  bool Get(const char* name, TQULONG* v) { return root_->ReadDword("CUR\\LOGGING", name, v); }
  bool Get(const char* name, std::string* v) { return root_->ReadString("CUR\\LOGGING", name, v); }

  std::string DbPath() const { return dir_ + "/data/logs/events.db"; }
  void Sql(const std::string& sql) { tqtest::SqlExec(DbPath(), sql); }
  std::string Query(const std::string& sql) { return tqtest::SqlRows(DbPath(), sql); }
  // Event-log settings that send lines to the events table.
  void UseEventTable() {
    RegisterData();
    Set("LogEventDB", 1);
    Set("EvtDataSource", "logs");
    Set("EvtDatabase", "events");
    Set("EvtTable", "events");
    Set("EvtUser", "logger");
  }

  // Runs an administration command through ITQAdmin::Execute.
  TQSTATUS Admin(ITQObject* owner, TQULONG cmd, TQULONG kind, const std::string& inbuf,
                 std::string* outbuf = nullptr, TQULONG outSize = 4096) {
    ITQAdmin* admin = nullptr;
    EXPECT_EQ(owner->QueryInterface(IID_ITQAdmin, reinterpret_cast<void**>(&admin)), TQ_S_OK);
    if (admin == nullptr) return TQ_E_FAIL;
    ITQValList* in = TQCreateValList();
    ITQValList* out = TQCreateValList();
    const char* key = kind == TQADMIN_KIND_SPECIFIC ? "speccmd" : "gencmd";
    in->SetValInt(key, static_cast<TQLONG>(cmd));
    ITQBuffer* ib = TQCreateBuffer();
    ib->Alloc(static_cast<TQULONG>(inbuf.size()));
    if (!inbuf.empty()) std::memcpy(ib->GetAddress(), inbuf.data(), inbuf.size());
    ITQBuffer* ob = TQCreateBuffer();
    ob->Alloc(outSize);
    std::memset(ob->GetAddress(), 0xEE, outSize);
    TQSetValList(in, "inbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib)));
    TQSetValList(in, "outbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob)));
    TQSTATUS st = admin->Execute(0, in, out, nullptr, 0, 0, 0, ctx_->AsObject(), nullptr);
    if (outbuf != nullptr) outbuf->assign(reinterpret_cast<char*>(ob->GetAddress()), outSize);
    ib->Release();
    ob->Release();
    in->Release();
    out->Release();
    admin->Release();
    return st;
  }

  std::string dir_;
  tqtest::FakeContext* ctx_ = nullptr;
  tqtest::FakeNLS* nls_ = nullptr;
  tqtest::MemKey* root_ = nullptr;
  tqtest::MemKey* current_ = nullptr;
  tqtest::MemKey* engine_ = nullptr;
  ITQModuleData* data_ = nullptr;
  ITQModule* threads_ = nullptr;
  ITQModule* events_ = nullptr;
  ITQModule* evtlog_ = nullptr;
  ITQModule* http_ = nullptr;
};

// Big-endian building blocks of administration data.
inline std::string U16(unsigned v) {
  std::string s;
  tqbytes::append16(&s, static_cast<TQUSHORT>(v));
  return s;
}
inline std::string U32(TQULONG v) { return U16(v >> 16) + U16(v & 0xFFFF); }
inline std::string Byte(unsigned v) { return std::string(1, char(v)); }
inline std::string Str(const std::string& s) { return s + std::string(1, '\0'); }

}  // namespace logtest
