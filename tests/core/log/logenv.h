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

#include "programs/engine/engine.h"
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

// A file that can't be opened gives the same empty string as an empty file, so a test that must
// tell them apart has to check for the file itself.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 5 ms and gives false once `ms` has passed. The condition is tested before the
// clock, so one that already holds succeeds even with `ms` at 0, and it gets a last look after the
// final sleep.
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
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/tqlogs.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // mkdir makes one level at a time, and SQLite creates a missing database file but not its
    // directories, so both come before the first Sql call.
    mkdir((dir_ + "/data").c_str(), 0755);
    mkdir((dir_ + "/data/logs").c_str(), 0755);
    Sql("CREATE TABLE events (evtid INTEGER, evttime BLOB(16), evttype INTEGER, evtcategory INTEGER, "
        "evtstring VARCHAR(200));"
        "CREATE TABLE hits (url VARCHAR(100), status INTEGER, bytes INTEGER, stamp BLOB(16));");
    ctx_.reset(new tqtest::FakeContext);
    nls_.reset(new tqtest::FakeNLS);
    nls_->Init(ctx_->AsObject());
    root_.reset(new tqtest::MemKey);
    TQComPtr<ITQGDSKey> k;
    root_->CreateSubKey("CUR", nullptr, 0, k.put());
    // detach hands the reference in `k` over to `current_` and leaves `k` empty for the next put.
    current_.reset(static_cast<tqtest::MemKey*>(k.detach()));
    root_->CreateSubKey("ENG", nullptr, 0, k.put());
    engine_.reset(static_cast<tqtest::MemKey*>(k.detach()));
    // Written through the root by path, so the port lands in the same subkey that `engine_` holds.
    root_->PutDword("ENG", "Port", 10818);
    ctx_->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, current_->AsObject(), nullptr, nullptr, 0);
    ctx_->SetObject("IID_ITQGDSKey_CurrentEngine", 0, 0, 0, engine_->AsObject(), nullptr, nullptr, 0);
    EXPECT_EQ(TQEngineCreateDataModule(dir_.c_str(), data_.put()), TQ_S_OK);
  }
  // Teardown order matters: modules are uninitialised while the context still exists, the logs
  // ahead of the event and thread modules, then the context drops its objects, and the module
  // pointers go after that. The directory is removed last, once the data service is released.
  // After DropLogs the event log module gets a second Uninit here.
  ~LogEnv() {
    for (ITQModule* m : {http_.get(), evtlog_.get(), events_.get(), threads_.get()}) {
      if (m != nullptr) m->Uninit(ctx_->AsObject());
    }
    ctx_->Clear();
    for (TQComPtr<ITQModule>* m : {&http_, &evtlog_, &events_, &threads_}) m->reset();
    data_.reset();
    nls_->Uninit(nullptr);
    nls_.reset();
    current_.reset();
    engine_.reset();
    root_.reset();
    ctx_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // The constructor creates the data service without publishing it, so a test that skips this call
  // runs with no data service in the context.
  void RegisterData() { ctx_->SetObject("IID_ITQModuleData", 0, 0, 0, data_.get(), nullptr, nullptr, 0); }
  void LoadThreads() {
    threads_ = Load("threadmod", CLSID_TQModuleThread_Basic);
    events_ = Load("eventmod", CLSID_TQModuleEvent_Basic);
  }
  TQComPtr<ITQModule> Load(const char* lib, const GUID& clsid) {
    // The handle is not kept or closed, so the library's code stays mapped for as long as objects
    // created from it live.
    void* h = dlopen(tqtest::LibPath(lib).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    TQComPtr<IClassFactory> cf;
    EXPECT_EQ(TQLibraryCreateClassFactory(h, clsid, cf.put()), TQ_S_OK);
    TQComPtr<ITQModule> m;
    // EXPECT doesn't stop the function, so each stage checks its pointer, and a failed load
    // returns an empty pointer.
    if (cf) {
      EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, m.put_void()), TQ_S_OK);
    }
    if (m) {
      EXPECT_EQ(m->Init(ctx_->AsObject()), TQ_S_OK);
    }
    return m;
  }
  // Loads the event log module and hands out its log.
  TQComPtr<ITQEventLog> EventLog() {
    // Loaded on first use. DropLogs leaves `evtlog_` set, so a later call looks the log up without
    // loading the module again.
    if (!evtlog_) evtlog_ = Load("eventlog", CLSID_TQEventLog);
    TQComPtr<ITQEventLog> log;
    EXPECT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQEventLog", log.put()), TQ_S_OK);
    return log;
  }
  TQComPtr<ITQHTTPLog> HTTPLog() {
    if (!http_) http_ = Load("eventlog", CLSID_TQHTTPLog);
    TQComPtr<ITQHTTPLog> log;
    EXPECT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQHTTPLog", log.put()), TQ_S_OK);
    return log;
  }
  // Drops the logs from the context: they flush and close their sinks.  The
  // event log module's Uninit first takes the log back from the thread and
  // event modules that were handed it.
  void DropLogs() {
    if (evtlog_) evtlog_->Uninit(ctx_->AsObject());
    // A pointer a test still holds from EventLog or HTTPLog keeps that log alive past this point.
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, nullptr, nullptr, nullptr, 0);
    ctx_->SetObject("IID_ITQHTTPLog", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  }

  // Goes through the root, but lands below the key registered as the current one, where the
  // modules can see it.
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
    // The source matches the directory under data and the database matches the file name without
    // its suffix: "logs" and "events" lead to data/logs/events.db, the file DbPath names.
    Set("EvtDataSource", "logs");
    Set("EvtDatabase", "events");
    Set("EvtTable", "events");
    Set("EvtUser", "logger");
  }

  // Runs an administration command through ITQAdmin::Execute.
  TQSTATUS Admin(ITQObject* owner, TQULONG cmd, TQULONG kind, const std::string& inbuf,
                 std::string* outbuf = nullptr, TQULONG outSize = 4096) {
    TQComPtr<ITQAdmin> admin;
    EXPECT_EQ(owner->QueryInterface(IID_ITQAdmin, admin.put_void()), TQ_S_OK);
    if (!admin) return TQ_E_FAIL;
    TQComPtr<ITQValList> in(TQCreateValList());
    TQComPtr<ITQValList> out(TQCreateValList());
    // Any kind other than TQADMIN_KIND_SPECIFIC is sent as a general command.
    const char* key = kind == TQADMIN_KIND_SPECIFIC ? "speccmd" : "gencmd";
    in->SetValInt(key, static_cast<TQLONG>(cmd));
    TQComPtr<ITQBuffer> ib(TQCreateBuffer());
    ib->Alloc(static_cast<TQULONG>(inbuf.size()));
    // An empty buffer may have no address, and memcpy must not get a null pointer even for zero
    // bytes.
    if (!inbuf.empty()) std::memcpy(ib->GetAddress(), inbuf.data(), inbuf.size());
    TQComPtr<ITQBuffer> ob(TQCreateBuffer());
    ob->Alloc(outSize);
    // The filler makes bytes the command left alone stand out from zeros it wrote.
    std::memset(ob->GetAddress(), 0xEE, outSize);
    // The list carries the pointer as an integer, so it is converted to ITQObject first: an
    // integer made from another base could not be cast back correctly.
    TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
                 reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib.get())));
    TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
                 reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob.get())));
    TQSTATUS st = admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, ctx_->AsObject(), nullptr);
    // Copies the whole buffer whatever the status: with the default size, a 6-byte reply is
    // followed by 4090 bytes of 0xEE.
    if (outbuf != nullptr) outbuf->assign(reinterpret_cast<char*>(ob->GetAddress()), outSize);
    return st;
  }

  std::string dir_;
  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<tqtest::MemKey> root_;
  TQComPtr<tqtest::MemKey> current_;
  TQComPtr<tqtest::MemKey> engine_;
  TQComPtr<ITQModuleData> data_;
  TQComPtr<ITQModule> threads_;
  TQComPtr<ITQModule> events_;
  TQComPtr<ITQModule> evtlog_;
  TQComPtr<ITQModule> http_;
};

// Big-endian building blocks of administration data.
inline std::string U16(unsigned v) {
  std::string s;
  tqbytes::append16(&s, static_cast<TQUSHORT>(v));
  return s;
}
// High half first: U32(10818) is 00 00 2A 42.
inline std::string U32(TQULONG v) { return U16(v >> 16) + U16(v & 0xFFFF); }
// The count form keeps Byte(0) a one-character string; bits above the low eight are lost.
inline std::string Byte(unsigned v) { return std::string(1, char(v)); }
// The NUL counts in the length, so Str("ab") is three bytes.
inline std::string Str(const std::string& s) { return s + std::string(1, '\0'); }

}  // namespace logtest
