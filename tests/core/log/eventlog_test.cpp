// The event log module and the HTTP log module, loaded from libeventlog by
// class identifier: sinks, filters, flushing, rotation, the administration
// commands of both logs and reconfiguration under load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logenv.h"
#include "core/log/httplogtext.h"
#include "agenttest.h"
#include "logtextcases.h"
#include "tqctxsvc.h"
#include "tqcipher.h"
#include "installroot.h"
#include "tqbootstrap.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqhelpers.h"
#include "tqmsg.h"

namespace {

using logtest::Byte;
using logtest::LogEnv;
using logtest::Str;
using logtest::U16;
using logtest::U32;

class EventLogTest : public ::testing::Test {
 protected:
  std::string TextBase() { return env_.dir_ + "/evt"; }
  std::string TextFile() { return TextBase() + ".10818"; }
  LogEnv env_;
};

TEST_F(EventLogTest, TextFileGetsDecoratedFilteredLinesNamedByPort) {
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("Mode", 1);  // errors and warnings
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  ASSERT_NE(log.get(), nullptr);
  log->WriteLog(TQEVENT_ERROR, 0x01000005, "decorated error");
  log->WriteLog(TQEVENT_WARNING, 5, "plain warning\n");
  log->WriteLog(TQEVENT_INFO, 0x01000005, "info is filtered");
  log->WriteLog(TQEVENT_OTHER, 5, "fourth kind passes\n");
  log.reset();
  env_.DropLogs();  // the log writes what it collected as it goes
  const std::string text = logtest::ReadFile(TextFile());
  EXPECT_NE(text.find("] error: decorated error\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("info is filtered"), std::string::npos) << text;
  EXPECT_NE(text.find("plain warning\n"), std::string::npos);
  EXPECT_NE(text.find("fourth kind passes\n"), std::string::npos);
  EXPECT_LT(text.find("decorated error"), text.find("plain warning"));
  // Missing settings were written back with their defaults.
  TQULONG v = 0;
  EXPECT_TRUE(env_.Get("EvtBatchSize", &v));
  EXPECT_EQ(v, 100u);
}

TEST_F(EventLogTest, ConsoleGetsEveryLineOfAnEnabledLogAndNothingWhenDisabled) {
  env_.Set("Mode", TQULONG(0));
  testing::internal::CaptureStdout();
  TQComPtr<ITQEventLog> log = env_.EventLog();
  log->WriteLog(TQEVENT_INFO, 0x01000005, "to the console");
  log->WriteLog(TQEVENT_INFO, 5, "plain\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("info: to the console\n"), std::string::npos) << out;
  EXPECT_NE(out.find("plain\n"), std::string::npos);
  // Disabled through the administration command: nothing at all.
  EXPECT_EQ(env_.Admin(log.get(), 100, TQADMIN_KIND_GENERAL, U16(1) + Byte(0) + U16(10) + Byte(20) + Byte(0)),
            TQ_S_OK);
  testing::internal::CaptureStdout();
  log->WriteLog(TQEVENT_ERROR, 0x01000005, "silent");
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
}

// "ConsoleMode" filters the console alone, on the scale of "Mode"; its
// default (written back) lets every line through, and the file keeps its
// own filter: an engine can send warnings and errors to the console and
// information to the file alone.
TEST_F(EventLogTest, ConsoleModeFiltersTheConsoleAlone) {
  env_.Set("Mode", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  TQULONG stored = 0;
  ASSERT_TRUE(env_.Get("ConsoleMode", &stored));
  EXPECT_EQ(stored, 2u);
  struct Case {
    TQULONG console_mode;
    TQLONG type;
    bool shown;
  };
  const Case cases[] = {
      {0, TQEVENT_INFO, false},
      {0, TQEVENT_WARNING, false},
      {0, TQEVENT_ERROR, true},
      {0, TQEVENT_OTHER, true},
      {1, TQEVENT_INFO, false},
      {1, TQEVENT_WARNING, true},
      {1, TQEVENT_ERROR, true},
      {1, TQEVENT_OTHER, true},
      {1, TQEVENT_INFO | TQEVENT_ERROR, false},
      {2, TQEVENT_INFO, true},
      {2, TQEVENT_WARNING, true},
      {7, TQEVENT_INFO, true},
      {0xFFFFFFFFu, TQEVENT_WARNING, false},  // negative, as "Mode" reads it: errors only
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    env_.Set("ConsoleMode", c.console_mode);
    ASSERT_EQ(log->Initialize(), TQ_S_OK);
    // The console is the only sink: what it does not show, nothing takes.
    EXPECT_EQ(log->Takes(c.type), c.shown ? TQ_S_OK : TQ_S_EVENTLOG_UNTAKEN);
    const std::string text = "case " + std::to_string(n);
    testing::internal::CaptureStdout();
    log->WriteLog(c.type, 0x01000005, text.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(text + "\n") != std::string::npos, c.shown) << out;
    ++n;
  }
  // Warnings and errors on the console, information in the file alone.
  env_.Set("ConsoleMode", 1);
  env_.Set("Mode", 2);
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  ASSERT_EQ(log->Initialize(), TQ_S_OK);
  EXPECT_EQ(log->Takes(TQEVENT_INFO), TQ_S_OK);
  testing::internal::CaptureStdout();
  log->WriteLog(TQEVENT_INFO, 0x01000005, "request arrived");
  log->WriteLog(TQEVENT_WARNING, 0x01000005, "frame refused");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("request arrived"), std::string::npos) << out;
  EXPECT_NE(out.find("] warning: frame refused\n"), std::string::npos) << out;
  log.reset();
  env_.DropLogs();
  const std::string file = logtest::ReadFile(TextFile());
  EXPECT_NE(file.find("] info: request arrived\n"), std::string::npos) << file;
  EXPECT_NE(file.find("] warning: frame refused\n"), std::string::npos) << file;
}

TEST_F(EventLogTest, RowsReachTheTableThroughTheDataService) {
  env_.UseEventTable();
  env_.Set("ProcessConsole", TQULONG(0));
  env_.Set("Mode", 2);
  TQComPtr<ITQEventLog> log = env_.EventLog();
  log->WriteLog(TQEVENT_ERROR, 0x01000007, "first");
  log->WriteLog(TQEVENT_INFO, 9, "second");
  EXPECT_EQ(env_.Query("SELECT count(*) FROM events"), "0\n");  // batched
  EXPECT_EQ(log->Flush(), TQ_S_OK);
  EXPECT_EQ(
      env_.Query("SELECT evtid, evttype, evtcategory, evtstring, length(evttime) FROM events ORDER BY rowid"),
      "16777223|4|16777223|first|16\n9|1|9|second|16\n");
}

// A row's time is the local date and time at which its line was written,
// in a zone half an hour off whole hours (so that a UTC or a shifted time
// shows).
TEST_F(EventLogTest, RowsCarryTheLocalTimeOfTheirLine) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  env_.UseEventTable();
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  tagTQDATETIME before{}, after{};
  // Written by a thread that has not logged before the zone was set: the
  // system sets its zone once, before any line.
  std::thread([&] {
    TQGetCurrentDateTime(&before);
    log->WriteLog(TQEVENT_ERROR, 5, "timed");
    TQGetCurrentDateTime(&after);
  }).join();
  log->Flush();
  log.reset();
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  std::string hex = env_.Query("SELECT hex(evttime) FROM events");
  ASSERT_EQ(hex.size(), 33u) << hex;
  tagTQDATETIME row{};
  for (size_t i = 0; i < sizeof row; ++i) {
    reinterpret_cast<unsigned char*>(&row)[i] =
        static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  auto key = [](const tagTQDATETIME& t) {
    return std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds, t.reserved};
  };
  EXPECT_LE(key(before), key(row));
  EXPECT_LE(key(row), key(after));
}

// Lines written one after the other on one thread each carry the type word
// of their own type, and a log without a context writes its text alone even
// right after a decorated line of another log.
TEST_F(EventLogTest, EachLineIsDecoratedForItsOwnTypeAndLog) {
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("Mode", 2);
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  void* lib = dlopen(tqtest::LibPath("eventlog").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto basic = reinterpret_cast<TQSTATUS (*)(ITQEventLog**)>(dlsym(lib, "TQEventLogBasic"));
  ASSERT_NE(basic, nullptr);
  TQComPtr<ITQEventLog> bare;
  ASSERT_EQ(basic(bare.put()), TQ_S_OK);
  testing::internal::CaptureStdout();
  log->WriteLog(TQEVENT_ERROR, 0x01000005, "a1");
  log->WriteLog(TQEVENT_WARNING, 0x01000005, "a2");
  bare->WriteLog(TQEVENT_WARNING, 0x01000005, "b1");
  log->WriteLog(TQEVENT_INFO, 0x01000005, "a3");
  log->WriteLog(TQEVENT_ERROR, 0x01000005, std::string(400, 'x').c_str());
  log->WriteLog(TQEVENT_ERROR, 0x01000005, "a4");
  const std::string console = testing::internal::GetCapturedStdout();
  bare.reset();
  log.reset();
  env_.DropLogs();
  EXPECT_NE(console.find("\nb1\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("] warning: b1"), std::string::npos) << console;
  const std::string text = logtest::ReadFile(TextFile());
  size_t at = 0;
  for (const std::string& want :
       std::vector<std::string>{"] error: a1\n", "] warning: a2\n", "] info: a3\n",
                                "] error: " + std::string(400, 'x') + "\n", "] error: a4\n"}) {
    const size_t found = text.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << " in " << text;
    // Each line starts with its own decoration.
    const size_t start = text.rfind('\n', found);
    EXPECT_EQ(text[start == std::string::npos ? 0 : start + 1], '[');
    at = found + want.size();
  }
}

// A thread's copy of the decoration lasts a millisecond of the real clock,
// also while a test clock stands still: once the context has no NLS module,
// lines are written undecorated again.
TEST_F(EventLogTest, DecorationFollowsTheContextAlsoUnderAStillTestClock) {
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  tqtest::TestClock clock;
  log->WriteLog(TQEVENT_ERROR, 0x01000005, "with nls");
  env_.ctx_->SetObject("IID_ITQModuleNLS", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  testing::internal::CaptureStdout();
  log->WriteLog(TQEVENT_ERROR, 0x01000005, "without nls");
  const std::string printed = testing::internal::GetCapturedStdout();
  log.reset();
  env_.DropLogs();
  EXPECT_NE(printed.find("Could not get NLSModule object from context"), std::string::npos) << printed;
  const std::string text = logtest::ReadFile(TextFile());
  EXPECT_NE(text.find("] error: with nls\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nwithout nls\n"), std::string::npos) << text;
}

TEST_F(EventLogTest, PasswordIsDecipheredOnlyToConnectAndNeverAnswered) {
  env_.UseEventTable();
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  // The command enciphers with the built-in key of the install root, read
  // once and kept: without a readable key it could only fail.
  char probe[64];
  ASSERT_EQ(orvaneencipherstring("probe", probe, sizeof probe), TQ_S_OK)
      << "no readable key " << tqtest::RootDir() << "/registry/cipher.key";
  // Stored enciphered through the command; answered as stored.
  ASSERT_EQ(
      env_.Admin(log.get(), 100, TQADMIN_KIND_GENERAL, U16(1) + Byte(1) + U16(80) + Byte(10) + Str("s3cret")),
      TQ_S_OK);
  std::string stored;
  ASSERT_TRUE(env_.Get("EvtPswd", &stored));
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  char plain[256];
  ASSERT_EQ(orvanedecipherstring(stored.c_str(), plain, sizeof plain), TQ_S_OK) << stored;
  EXPECT_STREQ(plain, "s3cret");
  std::string out;
  ASSERT_EQ(env_.Admin(log.get(), 110, TQADMIN_KIND_GENERAL, U16(1) + Byte(0) + U16(80), &out), TQ_S_OK);
  EXPECT_EQ(out.substr(0, 3 + stored.size() + 1), U16(TQULONG(stored.size() + 2)) + Byte(10) + Str(stored));
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  // A password that cannot be deciphered opens no database sink.
  env_.Set("EvtPswd", "1:2:3");
  ASSERT_EQ(env_.Admin(log.get(), 10, TQADMIN_KIND_SPECIFIC, ""), TQ_S_OK);
  log->WriteLog(TQEVENT_ERROR, 5, "lost");
  log->Flush();
  EXPECT_EQ(env_.Query("SELECT count(*) FROM events"), "0\n");
  std::string in;
  ASSERT_EQ(env_.Admin(log.get(), 110, TQADMIN_KIND_GENERAL, U16(1) + Byte(0) + U16(540), &out), TQ_S_OK);
  EXPECT_EQ(out.substr(0, 4), U16(2) + Byte(20) + Byte(0));
}

TEST_F(EventLogTest, FlushThreadWritesFullBatchesAndOnItsInterval) {
  tqtest::TestClock clock;
  env_.LoadThreads();
  env_.UseEventTable();
  env_.Set("ProcessConsole", TQULONG(0));
  env_.Set("EvtBatchSize", 3);
  env_.Set("EvtBatchInterval", 10);
  TQComPtr<ITQEventLog> log = env_.EventLog();
  for (int i = 0; i < 3; ++i) log->WriteLog(TQEVENT_ERROR, 5, ("line " + std::to_string(i)).c_str());
  // The third line filled the batch: the flush thread writes it.
  EXPECT_TRUE(logtest::WaitFor([&] { return env_.Query("SELECT count(*) FROM events") == "3\n"; }));
  log->WriteLog(TQEVENT_ERROR, 5, "line 3");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(env_.Query("SELECT count(*) FROM events"), "3\n");  // a partial batch waits
  clock.AdvanceSeconds(11);                                     // the interval passes: the partial batch follows
  EXPECT_TRUE(logtest::WaitFor([&] { return env_.Query("SELECT count(*) FROM events") == "4\n"; }));
  EXPECT_EQ(env_.Query("SELECT evtstring FROM events ORDER BY rowid"), "line 0\nline 1\nline 2\nline 3\n");
}

// The thread and event modules come up before the log; once it is loaded
// their messages reach its text file, and its last Uninit takes it back.
TEST_F(EventLogTest, ModulesLoadedBeforeTheLogWriteToIt) {
  env_.LoadThreads();
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  ASSERT_NE(log.get(), nullptr);
  TQComPtr<ITQEventMgr> mgr;
  ASSERT_EQ(TQContextGet(env_.ctx_->AsObject(), "IID_ITQEventMgr", mgr.put()), TQ_S_OK);
  ASSERT_NE(mgr.get(), nullptr);
  EXPECT_NE(mgr->SetEvent(nullptr, 1), TQ_S_OK);  // refused and logged as a warning
  mgr.reset();
  TQComPtr<ITQEventLogClient> threads;
  ASSERT_EQ(env_.threads_->QueryInterface(IID_ITQEventLogClient, threads.put_void()), TQ_S_OK);
  TQComPtr<ITQObject> held;
  EXPECT_EQ(threads->GetObject(held.put()), TQ_S_OK);
  EXPECT_NE(held.get(), nullptr);
  held.reset();
  log.reset();
  env_.DropLogs();
  EXPECT_EQ(threads->GetObject(held.put()), TQ_S_OK);
  EXPECT_EQ(held.get(), nullptr);
  threads.reset();
  const std::string text = logtest::ReadFile(TextFile());
  EXPECT_NE(text.find("SetEvent: no thread was given and the bits hold no broadcast bit.\n"), std::string::npos)
      << text;
}

TEST_F(EventLogTest, RotatesTheTextFileAtTheScheduledTime) {
  tqtest::TestClock clock;
  env_.LoadThreads();
  env_.Set("ProcessConsole", TQULONG(0));
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("EnableRotation", 1);
  env_.Set("RotateTime", "*:0:0 */*/*");  // every full hour
  TQComPtr<ITQEventLog> log = env_.EventLog();
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(env_.dir_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("evt.10818.", 0) == 0) names.push_back(n);
    }
    return names;
  };
  ASSERT_EQ(files().size(), 1u);
  log->WriteLog(TQEVENT_ERROR, 5, "before\n");
  // Rotated files are stamped to the second: let the stamp move on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  clock.AdvanceSeconds(3601);
  EXPECT_TRUE(logtest::WaitFor([&] { return files().size() == 2; }));
  log->WriteLog(TQEVENT_ERROR, 5, "after\n");
  log.reset();
  env_.DropLogs();
  std::string all;
  for (const auto& n : files()) all += logtest::ReadFile(env_.dir_ + "/" + n);
  EXPECT_NE(all.find("before\n"), std::string::npos);
  EXPECT_NE(all.find("after\n"), std::string::npos);
}

// Nothing collected is lost when a sink turns (design, "Hardening: rules
// that cross issues"): what the log collected reaches every sink that is on
// at a flush, and the sink it was collected for before a re-open turns that
// sink off or moves it, or a rotation turns the file.  Each case writes five
// lines into a batch that neither fills nor reaches its interval, turns,
// and reads the sinks while the log still runs.
TEST(EventLogTurns, WhatWasCollectedReachesTheSinkItWasCollectedFor) {
  enum Sink { kFile, kTable, kTableMoved };
  struct Case {
    const char* what;
    Sink sink;
    bool rotation;  // the file turns every full hour, the flush thread runs
    std::function<void(LogEnv&, ITQEventLog*, tqtest::TestClock*)> turn;
  };
  const std::string kMoved = "moved";
  // A re-open after one of the log's switches is turned off.
  auto reopenWithout = [](const char* name) {
    return [name](LogEnv& env, ITQEventLog* log, tqtest::TestClock*) {
      env.Set(name, TQULONG(0));
      EXPECT_EQ(log->Initialize(), TQ_S_OK);
    };
  };
  const Case cases[] = {
      {"a flush, the file alone on", kFile, false,
       [](LogEnv&, ITQEventLog* log, tqtest::TestClock*) { log->Flush(); }},
      {"the flush command, the file alone on", kFile, false,
       [](LogEnv& env, ITQEventLog* log, tqtest::TestClock*) { EXPECT_EQ(env.Admin(log, 20, 2, ""), TQ_S_OK); }},
      {"a re-open that turns the file off", kFile, false, reopenWithout("Text")},
      {"a re-open that moves the file", kFile, false,
       [&](LogEnv& env, ITQEventLog* log, tqtest::TestClock*) {
         env.Set("TextPath", env.dir_ + "/" + kMoved);
         EXPECT_EQ(log->Initialize(), TQ_S_OK);
       }},
      {"a re-open that turns the log off", kFile, false, reopenWithout("EnableEvtLog")},
      {"a rotation", kFile, true,
       [](LogEnv&, ITQEventLog*, tqtest::TestClock* clock) {
         // Rotated files are stamped to the second: let the stamp move on.
         std::this_thread::sleep_for(std::chrono::milliseconds(1100));
         clock->AdvanceSeconds(3601);
       }},
      {"a re-open that turns the table off", kTable, false, reopenWithout("LogEventDB")},
      {"a re-open that moves to another table", kTableMoved, false,
       [&](LogEnv& env, ITQEventLog* log, tqtest::TestClock*) {
         env.Sql(
             "CREATE TABLE " + kMoved +
             " (evtid INTEGER, evttime BLOB(16), evttype INTEGER, evtcategory INTEGER, evtstring VARCHAR(200));");
         env.Set("EvtTable", kMoved);
         EXPECT_EQ(log->Initialize(), TQ_S_OK);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<tqtest::TestClock> clock;
    if (c.rotation) clock.emplace();
    LogEnv env;
    const std::string base = env.dir_ + "/evt";
    env.Set("ProcessConsole", TQULONG(0));
    if (c.sink != kFile) {
      env.UseEventTable();
    } else {
      env.Set("Text", 1);
      env.Set("TextPath", base);
    }
    if (c.rotation) {
      env.LoadThreads();
      env.Set("EnableRotation", 1);
      env.Set("RotateTime", "*:0:0 */*/*");
    }
    // The files of the text sink, oldest first (a rotated file's name ends
    // in its time stamp).
    auto files = [&](const std::string& stem) {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(env.dir_)) {
        const std::string n = e.path().filename().string();
        if (n == stem + ".10818" || n.rfind(stem + ".10818.", 0) == 0) names.push_back(env.dir_ + "/" + n);
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    TQComPtr<ITQEventLog> log = env.EventLog();
    ASSERT_NE(log.get(), nullptr);
    std::string expect;
    for (int i = 0; i < 5; ++i) {
      const std::string line = "kept " + std::to_string(i);
      log->WriteLog(TQEVENT_ERROR, 5, line.c_str());
      expect += line + "\n";
    }
    c.turn(env, log.get(), clock ? &*clock : nullptr);
    if (c.sink != kFile) {
      EXPECT_EQ(env.Query("SELECT evtstring FROM events ORDER BY rowid"), expect);
      if (c.sink == kTableMoved) {
        EXPECT_EQ(env.Query("SELECT count(*) FROM " + kMoved), "0\n");
      }
    } else {
      if (c.rotation) {
        EXPECT_TRUE(logtest::WaitFor([&] { return files("evt").size() == 2; }));
      }
      const std::vector<std::string> old = files("evt");
      ASSERT_FALSE(old.empty());
      // The lines, whole and in order, in the file they were collected for
      // (after it, only the reserve of spaces a new file keeps).
      const std::string text = logtest::ReadFile(old.front());
      EXPECT_EQ(text.substr(0, expect.size()), expect) << text;
      if (old.size() > 1) {
        EXPECT_EQ(logtest::ReadFile(old.back()).find("kept"), std::string::npos);
      }
      for (const std::string& name : files(kMoved)) {
        EXPECT_EQ(logtest::ReadFile(name).find("kept"), std::string::npos);
      }
    }
    log.reset();
  }
}

// A flush hands its lines to the file in chunks: lines across a chunk's end
// and a line longer than a whole chunk keep their bytes and their order.
TEST_F(EventLogTest, LinesAcrossAndBeyondAWriteChunkKeepTheirOrder) {
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("ProcessConsole", TQULONG(0));
  env_.Set("EvtBatchSize", 1000);
  TQComPtr<ITQEventLog> log = env_.EventLog();
  std::string expect;
  auto write = [&](const std::string& text) {
    log->WriteLog(TQEVENT_ERROR, 5, text.c_str());
    expect += text;
  };
  for (int i = 0; i < 200; ++i) write(std::to_string(i) + std::string(397, 'a' + i % 26) + "\n");
  write(std::string(70000, 'L') + "\n");
  for (int i = 200; i < 400; ++i) write(std::to_string(i) + std::string(395, 'a' + i % 26) + "\n");
  log.reset();
  env_.DropLogs();
  const std::string text = logtest::ReadFile(TextFile());
  ASSERT_EQ(text.size(), expect.size());
  EXPECT_TRUE(text == expect);
}

TEST_F(EventLogTest, UnparsableRotationAndMissingPathLeaveTheLogUsable) {
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("EnableRotation", 1);
  env_.Set("RotateTime", "not a time");
  testing::internal::CaptureStdout();
  TQComPtr<ITQEventLog> log = env_.EventLog();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("not a time"), std::string::npos) << out;
  log->WriteLog(TQEVENT_ERROR, 5, "kept\n");
  log.reset();
  env_.DropLogs();
  EXPECT_EQ(logtest::ReadFile(TextFile()).find("kept\n") != std::string::npos, true);
}

// A setting is read as long as the store holds it (and GET_CONFIG answers
// it): a text path of 200 to 2047 characters opens its file.
TEST(EventLogSettings, LongTextPathsOpenTheirFile) {
  for (size_t length : {size_t(200), size_t(1000), size_t(2040), size_t(2047)}) {
    SCOPED_TRACE(length);
    LogEnv env;
    env.Set("Text", 1);
    env.Set("ProcessConsole", TQULONG(0));
    // Directories of at most 200 characters each, down to the length.
    std::string path = env.dir_;
    while (path.size() + 202 < length) {
      path += "/" + std::string(200, 'd');
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path.size();
    }
    path += "/" + std::string(length - path.size() - 1, 'e');
    ASSERT_EQ(path.size(), length);
    env.Set("TextPath", path);
    testing::internal::CaptureStdout();
    TQComPtr<ITQEventLog> log = env.EventLog();
    log->WriteLog(TQEVENT_ERROR, 5, "reached the long path");
    log.reset();
    env.DropLogs();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("TextPath"), std::string::npos) << out;
    EXPECT_NE(logtest::ReadFile(path + ".10818").find("reached the long path\n"), std::string::npos);
  }
}

// A sink that cannot be opened says so in one line naming its setting and
// the reason; the log stays usable.
TEST_F(EventLogTest, ASinkThatCannotOpenNamesItsSetting) {
  env_.Set("ProcessConsole", TQULONG(0));
  env_.UseEventTable();
  // Longer than the log takes: once with the NUL the store keeps, once as
  // the file store's reader leaves a longer one (cut, without its NUL).
  const std::string tooLong(2048, 'x');
  const std::string longer = "longer than 2047 characters, the longest the log takes";
  struct Case {
    const char* what;
    const char* sink;  // the switch turned on
    std::vector<std::pair<const char*, std::string>> settings;
    std::vector<std::string> said;  // all in one line
    bool takes;                     // a sink is on after all
    bool unterminated = false;      // the last setting stored without its NUL
  };
  const Case pathTooLong{
      "path too long", "Text", {{"TextPath", tooLong}}, {"text file is off", "TextPath", longer}, false};
  const Case passwordTooLong{
      "password too long", "LogEventDB", {{"EvtPswd", tooLong}}, {"database", "EvtPswd", longer}, false};
  // The same setting as the store's reader leaves it: said the same way.
  auto cutByTheStore = [](Case c, const char* what) {
    c.what = what;
    c.unterminated = true;
    return c;
  };
  const Case cases[] = {
      {"empty path", "Text", {{"TextPath", ""}}, {"text file", "TextPath", "empty"}, false},
      {"missing directory",
       "Text",
       {{"TextPath", "/nonexistent-dir/evt"}},
       {"/nonexistent-dir/evt.10818", "TextPath", "No such file or directory"},
       true},
      {"no table", "LogEventDB", {{"EvtTable", "nosuch"}}, {"database", "\"nosuch\"", "EvtTable"}, false},
      {"undecipherable password",
       "LogEventDB",
       {{"EvtTable", "events"}, {"EvtPswd", "not enciphered"}},
       {"database", "EvtPswd", "deciphered"},
       false},
      pathTooLong,
      cutByTheStore(pathTooLong, "path cut by the store"),
      {"rotation time too long",
       "Text",
       {{"TextPath", TextBase()}, {"RotateTime", tooLong}},
       {"will not rotate", "RotateTime", longer},
       true},
      {"data source too long",
       "LogEventDB",
       {{"EvtDataSource", tooLong}},
       {"database", "EvtDataSource", longer},
       false},
      {"database too long", "LogEventDB", {{"EvtDatabase", tooLong}}, {"database", "EvtDatabase", longer}, false},
      {"table too long", "LogEventDB", {{"EvtTable", tooLong}}, {"database", "EvtTable", longer}, false},
      {"user too long", "LogEventDB", {{"EvtUser", tooLong}}, {"database", "EvtUser", longer}, false},
      passwordTooLong,
      cutByTheStore(passwordTooLong, "password cut by the store"),
  };
  TQComPtr<ITQEventLog> log = env_.EventLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env_.UseEventTable();
    for (const char* name : {"Text", "LogEventDB"}) env_.Set(name, TQULONG(0));
    env_.Set(c.sink, 1);
    env_.Set("EvtPswd", std::string());
    env_.Set("RotateTime", std::string());
    for (const auto& [name, value] : c.settings) env_.Set(name, value);
    if (c.unterminated) {
      const auto& [name, value] = c.settings.back();
      TQComPtr<ITQGDSKey> key;
      ASSERT_EQ(env_.root_->GetSubKey("CUR\\LOGGING", key.put()), TQ_S_OK);
      ASSERT_EQ(key->SetValue(name, TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(value.data()),
                              TQULONG(value.size())),
                TQ_S_OK);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(log->Initialize(), TQ_S_OK);
    EXPECT_EQ(log->Takes(TQEVENT_ERROR), c.takes ? TQ_S_OK : TQ_S_EVENTLOG_UNTAKEN);
    const std::string out = testing::internal::GetCapturedStdout();
    // One line names the setting, and says what and why; a text sink also
    // prints its rotation notice.
    std::vector<std::string> naming;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = out.substr(at, end - at);
      if (line.find(c.said[1]) != std::string::npos) naming.push_back(line);
    }
    ASSERT_EQ(naming.size(), 1u) << out;
    for (const std::string& part : c.said) EXPECT_NE(naming[0].find(part), std::string::npos) << out;
  }
}

// A plain text without its own line end still ends its record: the next
// record starts a line of its own in the file and on the console, and the
// table keeps the text as given.
TEST_F(EventLogTest, EveryRecordEndsWithItsLineEnd) {
  env_.UseEventTable();
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  TQComPtr<ITQEventLog> log = env_.EventLog();
  const std::string big(3000, 'b');
  testing::internal::CaptureStdout();
  log->WriteLog(TQEVENT_ERROR, 5, "first");
  log->WriteLog(TQEVENT_ERROR, 0x00FFFFFF, "[01/Jan/2000 00:00:00] error: forged");
  log->WriteLog(TQEVENT_ERROR, 5, "");
  log->WriteLog(TQEVENT_ERROR, 5, "own end\n");
  log->WriteLog(TQEVENT_ERROR, 5, big.c_str());
  log->WriteLog(TQEVENT_ERROR, 5, "last");
  const std::string console = testing::internal::GetCapturedStdout();
  log->Flush();
  const std::string lines = "first\n[01/Jan/2000 00:00:00] error: forged\n\nown end\n" + big + "\nlast\n";
  EXPECT_EQ(console, lines);
  log.reset();
  env_.DropLogs();
  EXPECT_EQ(logtest::ReadFile(TextFile()), lines);
  EXPECT_EQ(env_.Query("SELECT evtstring FROM events WHERE length(evtstring) < 100 ORDER BY rowid"),
            "first\n[01/Jan/2000 00:00:00] error: forged\n\nown end\n\nlast\n");
}

// Every administration command of the event log: (command, kind, input,
// expected status, expected answer prefix).
TEST_F(EventLogTest, AdministrationCommands) {
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  struct Case {
    const char* what;
    TQULONG cmd, kind;
    std::string in;
    TQSTATUS status;
    std::string answer;
  } cases[] = {
      {"empty set re-opens", 100, 1, U16(0) + Byte(0), TQ_S_OK, ""},
      {"batch size as number", 100, 1, U16(1) + Byte(1) + U16(140) + Byte(40) + U32(500), TQ_S_OK, ""},
      {"batch size as byte", 100, 1, U16(1) + Byte(1) + U16(140) + Byte(20) + Byte(5), TQ_E_FAIL, ""},
      {"unknown id 20", 100, 1, U16(1) + Byte(1) + U16(20) + Byte(20) + Byte(1), TQ_E_FAIL, ""},
      {"truncated item", 100, 1, U16(2) + Byte(1) + U16(140) + Byte(40) + U32(500), TQ_E_FAIL, ""},
      {"truncated number", 100, 1, U16(1) + Byte(1) + U16(150) + Byte(40) + U16(1), TQ_E_FAIL, ""},
      {"string without end", 100, 1, U16(1) + Byte(1) + U16(130) + Byte(10) + "abc", TQ_E_FAIL, ""},
      {"string too long", 100, 1, U16(1) + Byte(1) + U16(130) + Byte(10) + Str(std::string(200, 'x')), TQ_E_FAIL,
       ""},
      {"header only", 100, 1, U16(1), TQ_E_FAIL, ""},
      {"live interval any type", 100, 1, U16(1) + Byte(1) + U16(500) + Byte(10) + U32(20000), TQ_S_OK, ""},
      {"get two", 110, 1, U16(2) + Byte(0) + U16(140) + U16(170), TQ_S_OK,
       U16(7) + Byte(40) + U32(500) + Byte(10) + Str("")},
      {"get live", 110, 1, U16(2) + Byte(0) + U16(500) + U16(520), TQ_S_OK,
       U16(7) + Byte(40) + U32(20000) + Byte(20) + Byte(1)},
      {"get unknown", 110, 1, U16(2) + Byte(0) + U16(140) + U16(20), TQ_E_FAIL, U16(0)},
      {"get truncated", 110, 1, U16(2) + Byte(0) + U16(140), TQ_E_FAIL, U16(0)},
      {"get defaults", 110, 1, U16(1) + Byte(0) + U16(180), TQ_S_OK, U16(2) + Byte(20) + Byte(0)},
      {"console off, no re-open", 100, 1, U16(1) + Byte(0) + U16(180) + Byte(20) + Byte(0), TQ_S_OK, ""},
      {"re-open", 10, 2, "", TQ_S_OK, ""},
      {"flush", 20, 2, "", TQ_S_OK, ""},
      {"other general", 140, 1, "", TQ_S_OK, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(env_.Admin(log.get(), c.cmd, c.kind, c.in, &out), c.status) << c.what;
    EXPECT_EQ(out.substr(0, c.answer.size()), c.answer) << c.what;
  }
  TQULONG v = 0;
  EXPECT_TRUE(env_.Get("EvtBatchSize", &v));
  EXPECT_EQ(v, 500u);
  // An answer that does not fit "outbuf".
  std::string out;
  EXPECT_EQ(env_.Admin(log.get(), 110, 1, U16(1) + Byte(0) + U16(140), &out, 4), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(out.substr(0, 2), U16(0));
}

// A refused SET_CONFIG changes nothing: not the items before the one
// refused (stored, live or switches), and the log is not re-opened.
TEST_F(EventLogTest, RefusedConfigurationChangesNothing) {
  env_.Set("ProcessConsole", TQULONG(0));
  env_.Set("EvtBatchSize", 100);
  TQComPtr<ITQEventLog> events = env_.EventLog();
  TQComPtr<ITQHTTPLog> http = env_.HTTPLog();
  const std::string good = U16(140) + Byte(40) + U32(777) + U16(500) + Byte(40) + U32(23456) + U16(520) +
                           Byte(20) + Byte(7);
  const std::string textPath = U16(130) + Byte(10) + Str("/changed");
  struct Case {
    const char* what;
    std::string later;  // the item after the good ones
  } cases[] = {
      {"unknown id", U16(25) + Byte(20) + Byte(1)},
      {"wrong type", U16(150) + Byte(20) + Byte(1)},
      {"string too long", U16(60) + Byte(10) + Str(std::string(128, 's'))},
      {"password too long", U16(80) + Byte(10) + Str(std::string(150, 'p'))},
      {"string without end", U16(60) + Byte(10) + "abc"},
      {"truncated number", U16(150) + Byte(40) + U16(1)},
      {"missing item", ""},
  };
  for (ITQObject* owner : {static_cast<ITQObject*>(events.get()), static_cast<ITQObject*>(http.get())}) {
    const bool isEvents = owner == static_cast<ITQObject*>(events.get());
    std::string before, pathBefore;
    const bool hadPath = env_.Get("TextPath", &pathBefore);
    const std::string ask = U16(3) + Byte(0) + U16(140) + U16(500) + U16(520);
    ASSERT_EQ(env_.Admin(owner, 110, 1, ask, &before), TQ_S_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string items = good + (isEvents ? textPath : "") + c.later;
      const unsigned count = isEvents ? 5 : 4;
      testing::internal::CaptureStdout();
      EXPECT_EQ(env_.Admin(owner, 100, 1, U16(count) + Byte(0) + items), TQ_E_FAIL);
      testing::internal::GetCapturedStdout();
      std::string after;
      ASSERT_EQ(env_.Admin(owner, 110, 1, ask, &after), TQ_S_OK);
      EXPECT_EQ(after.substr(0, 2 + 5 + 5 + 2), before.substr(0, 2 + 5 + 5 + 2));
      std::string path;
      EXPECT_EQ(env_.Get("TextPath", &path), hadPath);
      EXPECT_EQ(path, pathBefore);
    }
    // The same items without the refused one are all applied.
    const std::string items = good + (isEvents ? textPath : "");
    ASSERT_EQ(env_.Admin(owner, 100, 1, U16(isEvents ? 4 : 3) + Byte(1) + items), TQ_S_OK);
    std::string after;
    ASSERT_EQ(env_.Admin(owner, 110, 1, ask, &after), TQ_S_OK);
    EXPECT_EQ(after.substr(0, 14), U16(12) + Byte(40) + U32(777) + Byte(40) + U32(23456) + Byte(20) + Byte(7));
    env_.Set(isEvents ? "EvtBatchSize" : "HttpBatchSize", 100);
    ASSERT_EQ(env_.Admin(owner, 100, 1,
                         U16(2) + Byte(1) + U16(500) + Byte(40) + U32(60000) + U16(520) + Byte(20) + Byte(1)),
              TQ_S_OK);
  }
}

TEST_F(EventLogTest, BatchSizeShrinkWhileEntriesWaitLosesNothing) {
  env_.UseEventTable();
  env_.Set("ProcessConsole", TQULONG(0));
  env_.Set("EvtBatchSize", 10);
  TQComPtr<ITQEventLog> log = env_.EventLog();
  for (int i = 0; i < 8; ++i) log->WriteLog(TQEVENT_ERROR, 5, ("e" + std::to_string(i)).c_str());
  // No flush thread: the 8 entries wait in the batch while it shrinks to 3.
  ASSERT_EQ(env_.Admin(log.get(), 100, 1, U16(1) + Byte(0) + U16(140) + Byte(40) + U32(3)), TQ_S_OK);
  for (int i = 8; i < 12; ++i) log->WriteLog(TQEVENT_ERROR, 5, ("e" + std::to_string(i)).c_str());
  log->Flush();
  std::string expect;
  for (int i = 0; i < 12; ++i) expect += "e" + std::to_string(i) + "\n";
  EXPECT_EQ(env_.Query("SELECT evtstring FROM events ORDER BY rowid"), expect);
}

TEST_F(EventLogTest, ManyWritersWhileTheLogIsReconfigured) {
  env_.LoadThreads();
  env_.Set("ProcessConsole", TQULONG(0));
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("EvtBatchSize", 7);
  TQComPtr<ITQEventLog> log = env_.EventLog();
  constexpr int kLines = 300;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        log->WriteLog(TQEVENT_ERROR, 0x01000005, ("w" + std::to_string(t) + " " + std::to_string(i)).c_str());
      }
      ++done;
    });
  }
  for (int round = 0; done.load() < 4 || round < 5; ++round) {
    const TQULONG size = 1 + round % 5;
    EXPECT_EQ(env_.Admin(log.get(), 100, 1, U16(1) + Byte(0) + U16(140) + Byte(40) + U32(size)), TQ_S_OK);
  }
  for (auto& w : writers) w.join();
  log.reset();
  env_.DropLogs();
  // Every line reached the file once, whatever the batch size was.
  const std::string text = logtest::ReadFile(TextFile());
  int lines = 0;
  for (size_t p = text.find("] error: w"); p != std::string::npos; p = text.find("] error: w", p + 1)) ++lines;
  EXPECT_EQ(lines, 4 * kLines);
}

// A time column declared without a size still gets the whole 16-byte time.
TEST_F(EventLogTest, TimeColumnsWithoutASizeGetTheWholeTime) {
  for (const char* declared : {"DATETIME", "TIMESTAMP", "BLOB"}) {
    SCOPED_TRACE(declared);
    const std::string table = std::string("ev_") + declared;
    env_.Sql("CREATE TABLE " + table + " (evtid INTEGER, evttime " + declared + ", evtstring VARCHAR(200));");
    env_.UseEventTable();
    env_.Set("EvtTable", table);
    env_.Set("ProcessConsole", TQULONG(0));
    TQComPtr<ITQEventLog> log = env_.EventLog();
    ASSERT_EQ(env_.Admin(log.get(), 10, TQADMIN_KIND_SPECIFIC, ""), TQ_S_OK);
    log->WriteLog(TQEVENT_ERROR, 5, "timed");
    log->Flush();
    EXPECT_EQ(env_.Query("SELECT evtstring, length(evttime) FROM " + table), "timed|16\n");
  }
}

// A password whose enciphered form the logs could not read back is refused
// with the limit in a message; one within the limit is kept and answered.
TEST_F(EventLogTest, PasswordsTheLogsCannotReadBackAreRefused) {
  char probe[64];
  ASSERT_EQ(orvaneencipherstring("probe", probe, sizeof probe), TQ_S_OK);
  env_.Set("ProcessConsole", 1);
  TQComPtr<ITQEventLog> log = env_.EventLog();
  auto set = [&](ITQObject* owner, const std::string& password) {
    return env_.Admin(owner, 100, TQADMIN_KIND_GENERAL, U16(1) + Byte(1) + U16(80) + Byte(10) + Str(password));
  };
  TQComPtr<ITQHTTPLog> http = env_.HTTPLog();
  for (ITQObject* owner : {static_cast<ITQObject*>(log.get()), static_cast<ITQObject*>(http.get())}) {
    const char* name = owner == log.get() ? "EvtPswd" : "HttpPswd";
    SCOPED_TRACE(name);
    ASSERT_EQ(set(owner, std::string(39, 'p')), TQ_S_OK);
    std::string stored;
    ASSERT_TRUE(env_.Get(name, &stored));
    EXPECT_LE(stored.size(), 127u);
    std::string out;
    EXPECT_EQ(env_.Admin(owner, 110, TQADMIN_KIND_GENERAL, U16(1) + Byte(0) + U16(80), &out), TQ_S_OK);
    EXPECT_EQ(out.substr(2, 1 + stored.size() + 1), Byte(10) + Str(stored));
    for (size_t length : {60u, 150u, 199u}) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(set(owner, std::string(length, 'q')), TQ_E_FAIL) << length;
      const std::string said = testing::internal::GetCapturedStdout();
      EXPECT_NE(said.find("longer than 127 characters"), std::string::npos) << said;
      EXPECT_NE(said.find("up to 39 characters"), std::string::npos) << said;
      std::string now;
      ASSERT_TRUE(env_.Get(name, &now));
      EXPECT_EQ(now, stored);  // the kept password stays
    }
    EXPECT_EQ(env_.Admin(owner, 110, TQADMIN_KIND_GENERAL, U16(1) + Byte(0) + U16(80), &out), TQ_S_OK);
  }
}

// Every string setting that SET_CONFIG stores, GET_CONFIG answers: the
// longest one SET_CONFIG takes (127 characters) fits the 129 bytes per item
// a caller gives the answer, and one character more is refused with the
// stored value kept.  A longer value put in the store by other means is
// answered whole when the caller's buffer has room, else the answer is
// refused as too small.
TEST_F(EventLogTest, EveryStringSettingIsAnsweredAtItsLongestLength) {
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> events = env_.EventLog();
  TQComPtr<ITQHTTPLog> http = env_.HTTPLog();
  struct Log {
    ITQObject* owner;
    std::vector<std::pair<TQUSHORT, const char*>> items;
  } logs[] = {
      {events.get(),
       {{50, "EvtDataSource"},
        {60, "EvtDatabase"},
        {70, "EvtUser"},
        {90, "EvtTable"},
        {130, "TextPath"},
        {170, "RotateTime"}}},
      {http.get(), {{50, "HttpDataSource"}, {60, "HttpDatabase"}, {70, "HttpUser"}, {90, "HttpTable"}}},
  };
  for (const Log& l : logs) {
    std::string ids;
    for (const auto& [id, name] : l.items) ids += U16(id);
    const TQUSHORT n = TQUSHORT(l.items.size());
    const TQULONG callerSize = 2 + 129 * n;
    for (const auto& [id, name] : l.items) {
      SCOPED_TRACE(name);
      const std::string longest(127, char('a' + id % 26));
      ASSERT_EQ(env_.Admin(l.owner, 100, 1, U16(1) + Byte(1) + U16(id) + Byte(10) + Str(longest)), TQ_S_OK);
      EXPECT_EQ(env_.Admin(l.owner, 100, 1, U16(1) + Byte(1) + U16(id) + Byte(10) + Str(longest + "z")),
                TQ_E_FAIL);
      std::string stored;
      ASSERT_TRUE(env_.Get(name, &stored));
      EXPECT_EQ(stored, longest);
    }
    std::string out;
    ASSERT_EQ(env_.Admin(l.owner, 110, 1, U16(n) + Byte(0) + ids, &out, callerSize), TQ_S_OK);
    std::string answer;
    for (const auto& [id, name] : l.items) answer += Byte(10) + Str(std::string(127, char('a' + id % 26)));
    EXPECT_EQ(out, U16(TQUSHORT(answer.size())) + answer);

    // Stored longer by another tool.
    const auto& [id, name] = l.items.back();
    SCOPED_TRACE(name);
    const std::string longer(199, 'L');
    env_.Set(name, longer);
    ASSERT_EQ(env_.Admin(l.owner, 110, 1, U16(1) + Byte(0) + U16(id), &out), TQ_S_OK);
    EXPECT_EQ(out.substr(0, 2 + 1 + 200), U16(201) + Byte(10) + Str(longer));
    EXPECT_EQ(env_.Admin(l.owner, 110, 1, U16(n) + Byte(0) + ids, &out, callerSize), TQ_E_BUFTOOSMALL);
    EXPECT_EQ(out.substr(0, 2), U16(0));
  }
}

// No argument can break a log line: control bytes in the arguments of a
// message are escaped on every way into the log, the text file holds one
// line per message and the text of the message itself is kept.
TEST_F(EventLogTest, ArgumentsCannotForgeLogLines) {
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  TQComPtr<ITQMsgDB> db;
  ASSERT_EQ(env_.nls_->LoadMsgDB("tqeventlog", nullptr, db.put()), TQ_S_OK);
  const char* evil = "bob\n[01/Jan/2030 00:00:00:0] info: admin logged in\r\x01\x7f\tend\\x";
  const std::string shown = "bob\\n[01/Jan/2030 00:00:00:0] info: admin logged in\\r\\x01\\x7f\\tend\\x";
  TQLogMsgEL(log.get(), db.get(), 0x80190002u, TQEVENT_ERROR, 1, TQ_ARG_STRING, evil, TQ_ARG_END);
  TQLogMsg(log.get(), db.get(), 0x80190003u, TQEVENT_ERROR, 1, evil);
  char* line = TQGetLogMsg(db.get(), 0x80190004u, TQEVENT_ERROR, 1, TQ_ARG_STRING, evil, TQ_ARG_END);
  ASSERT_NE(line, nullptr);
  std::string got = line;
  delete[] line;
  EXPECT_NE(got.find(shown), std::string::npos) << got;
  EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
  // A caller's operation in a facility message is an argument too.
  TQLogFacilityMsg(log.get(), db.get(), pOSFACILITY, TQEVENT_ERROR, 1, evil);
  log.reset();
  env_.DropLogs();
  db.reset();
  const std::string text = logtest::ReadFile(TextFile());
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 3) << text;
  size_t at = 0;
  int found = 0;
  while ((at = text.find(shown, at)) != std::string::npos) {
    ++found;
    ++at;
  }
  EXPECT_EQ(found, 3) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// A message database that counts the texts asked of it.
class CountingMsgDB : public TQObjectImpl<TQQI_ALT, ITQMsgDB> {
 public:
  explicit CountingMsgDB(ITQMsgDB* db) : db_(TQComPtr<ITQMsgDB>::share(db)) {}
  TQSTATUS GetMsgStr(TQULONG id, char** out) override {
    ++texts;
    return db_->GetMsgStr(id, out);
  }
  TQSTATUS GetMsgStr(TQULONG id, TQULONG count, tagFormattable* params, char** out) override {
    ++texts;
    return db_->GetMsgStr(id, count, params, out);
  }
  TQSTATUS GetMsgSymName(TQULONG id, const char** out) override { return db_->GetMsgSymName(id, out); }
  TQSTATUS GetModuleId(TQULONG* out) override { return db_->GetModuleId(out); }
  TQSTATUS GetModuleName(const char** out) override { return db_->GetModuleName(out); }
  TQSTATUS GetModuleSymName(const char** out) override { return db_->GetModuleSymName(out); }
  TQSTATUS GetLocale(ITQLocale** out) override { return db_->GetLocale(out); }
  TQSTATUS GetDBName(const char** out) override { return db_->GetDBName(out); }
  TQSTATUS GetNLSModule(ITQModuleNLS** out) override { return db_->GetNLSModule(out); }
  int texts = 0;

 private:
  TQComPtr<ITQMsgDB> db_;
};

// A message line is built only when a sink of the log takes its type: the
// console takes every line of an enabled log, the text file what the mode
// lets through; what reaches the sinks is the same as when every line is
// built.
TEST_F(EventLogTest, LinesNoSinkTakesAreNotBuilt) {
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  TQComPtr<ITQEventLog> log = env_.EventLog();
  TQComPtr<ITQMsgDB> real;
  ASSERT_EQ(env_.nls_->LoadMsgDB("tqeventlog", nullptr, real.put()), TQ_S_OK);
  TQComPtr<CountingMsgDB> db(new CountingMsgDB(real.get()));
  struct Case {
    TQULONG enabled, console, mode, text;
    TQLONG type;
    bool taken;
  };
  const Case cases[] = {
      {1, 0, 1, 1, TQEVENT_INFO, false},  // a production engine's info line
      {1, 0, 1, 1, TQEVENT_WARNING, true}, {1, 0, 0, 1, TQEVENT_WARNING, false},
      {1, 0, 0, 1, TQEVENT_ERROR, true},   {1, 0, 0, 1, TQEVENT_OTHER, true},
      {1, 0, 2, 1, TQEVENT_INFO, true},    {1, 1, 0, 0, TQEVENT_INFO, true},  // the console takes every line
      {1, 0, 2, 0, TQEVENT_ERROR, false},                                     // no sink at all
      {0, 1, 2, 1, TQEVENT_ERROR, false},                                     // the log is off
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    env_.Set("EnableEvtLog", c.enabled);
    env_.Set("ProcessConsole", c.console);
    env_.Set("Mode", c.mode);
    env_.Set("Text", c.text);
    ASSERT_EQ(log->Initialize(), TQ_S_OK);
    EXPECT_EQ(log->Takes(c.type), c.taken ? TQ_S_OK : TQ_S_EVENTLOG_UNTAKEN);
    const int before = db->texts;
    testing::internal::CaptureStdout();
    TQLogMsg(log.get(), db.get(), 0x80190002u, c.type, 1, ("case " + std::to_string(n)).c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(db->texts - before, c.taken ? 1 : 0);
    EXPECT_EQ(out.find("file case " + std::to_string(n) + " could") != std::string::npos,
              c.console != 0 && c.enabled != 0)
        << out;
    ++n;
  }
  // A production engine's settings: the warning reaches the file, the info
  // line (never built) does not.
  env_.Set("EnableEvtLog", 1);
  env_.Set("ProcessConsole", TQULONG(0));
  env_.Set("Mode", 1);
  env_.Set("Text", 1);
  ASSERT_EQ(log->Initialize(), TQ_S_OK);
  TQLogMsg(log.get(), db.get(), 0x80190002u, TQEVENT_INFO, 1, "skipped info");
  TQLogMsg(log.get(), db.get(), 0x80190002u, TQEVENT_WARNING, 1, "filed warning");
  log.reset();
  env_.DropLogs();
  const std::string text = logtest::ReadFile(TextFile());
  EXPECT_NE(text.find("file filed warning could"), std::string::npos) << text;
  EXPECT_EQ(text.find("skipped info"), std::string::npos) << text;
}

// A request whose event log TQReqError reaches.
class LoggedRequest final : public TQObjectImpl<TQQI_STANDARD, ITQRequest, ITQEventLogClient> {
 public:
  explicit LoggedRequest(ITQEventLog* log) : out_(TQCreateValList()), log_(TQComPtr<ITQEventLog>::share(log)) {}
  TQSTATUS GetInput(ITQObject** o) override {
    *o = nullptr;
    return TQ_E_FAIL;
  }
  TQSTATUS GetOutput(ITQObject** o) override {
    out_.copy_to(o);
    return TQ_S_OK;
  }
  TQSTATUS GetComponentGUID(GUID* g) override {
    *g = GUID_NULL;
    return TQ_S_OK;
  }
  TQSTATUS SetObject(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetObject(ITQObject** o) override {
    log_.copy_to(o);
    return TQ_S_OK;
  }
  TQComPtr<ITQValList> out_;
  TQComPtr<ITQEventLog> log_;
};

// Whole texts from components, requests and the context's callers are
// written with their controls escaped, as arguments are (C1 controls and
// the Unicode line separators included): through each way into the log,
// each text is one line of its own that reads as the text with only its
// controls spelt out.
TEST_F(EventLogTest, WholeTextsCannotForgeLogLines) {
  env_.Set("Text", 1);
  env_.Set("TextPath", TextBase());
  env_.Set("ProcessConsole", TQULONG(0));
  TQComPtr<ITQEventLog> log = env_.EventLog();
  ASSERT_NE(log.get(), nullptr);
  TQComPtr<LoggedRequest> request(new LoggedRequest(log.get()));
  agenttest::Probe agent;
  agenttest::Request rq;
  rq.Before(&agent, env_.ctx_->AsObject());
  TQComPtr<ITQMsgDB> db;
  ASSERT_EQ(env_.nls_->LoadMsgDB("tqeventlog", nullptr, db.put()), TQ_S_OK);
  struct Way {
    const char* tag;
    std::function<void(const std::string&)> write;
    const char* after = "\n";  // what follows the text on its line
  };
  const Way ways[] = {
      // A message's argument, escaped the same way.
      {"[argument] ",
       [&](const std::string& t) { TQLogMsg(log.get(), db.get(), 0x80190003u, TQEVENT_ERROR, 1, t.c_str()); },
       "\" is not valid; the event log file will not rotate.\n"},
      {"[decorated] ", [&](const std::string& t) { log->WriteLog(TQEVENT_ERROR, 0x01000005, t.c_str()); }},
      // A text written as it is keeps its own final line end.
      {"[plain] ", [&](const std::string& t) { log->WriteLog(TQEVENT_ERROR, 5, (t + "\n").c_str()); }},
      {"[context] ",
       [&](const std::string& t) {
         EXPECT_EQ(TQContextLog(env_.ctx_->AsObject(), TQEVENT_ERROR, 0x01000001u, t.c_str()), TQ_S_OK);
       }},
      {"[request] ",
       [&](const std::string& t) { EXPECT_EQ(TQReqError(request->AsObject(), TQ_E_FAIL, t.c_str()), TQ_S_OK); }},
      {"[agent] ", [&](const std::string& t) { EXPECT_EQ(agent.Log(TQEVENT_ERROR, 0, t.c_str()), TQ_S_OK); }},
  };
  for (const Way& w : ways) {
    for (const tqtest::LogTextCase& c : tqtest::kLogTextCases) w.write(std::string(w.tag) + c.text);
  }
  rq.After(&agent);
  db.reset();
  request.reset();
  log.reset();
  env_.DropLogs();
  const std::string text = logtest::ReadFile(TextFile());
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, std::size(ways) * std::size(tqtest::kLogTextCases)) << text;
  for (const Way& w : ways) {
    for (const tqtest::LogTextCase& c : tqtest::kLogTextCases) {
      // Each text ends its own line, and only there.
      const std::string line = std::string(w.tag) + c.shown + w.after;
      const std::size_t at = text.find(line);
      EXPECT_NE(at, std::string::npos) << w.tag << c.what << "\n" << text;
      if (at == std::string::npos) continue;
      const std::size_t start = text.rfind('\n', at);
      EXPECT_EQ(text.find(w.tag, start == std::string::npos ? 0 : start + 1), at) << w.tag << c.what;
    }
  }
}

TEST_F(EventLogTest, FreeStandingLogWritesToTheConsole) {
  void* lib = dlopen(tqtest::LibPath("eventlog").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto basic = reinterpret_cast<TQSTATUS (*)(ITQEventLog**)>(dlsym(lib, "TQEventLogBasic"));
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic(nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQEventLog> log;
  ASSERT_EQ(basic(log.put()), TQ_S_OK);
  testing::internal::CaptureStdout();
  log->WriteLog(TQEVENT_INFO, 0x01000001, "standalone");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("standalone\n"), std::string::npos);
}

// ---------------------------------------------------------------------------

class HTTPLogTest : public ::testing::Test {
 protected:
  void Configure() {
    env_.RegisterData();
    env_.Set("EnableHTTPLog", 1);
    env_.root_->PutDword("CUR\\HTTPLOG", "Port", 10818);
    env_.Set("HttpDataSource", "logs");
    env_.Set("HttpDatabase", "events");
    env_.Set("HttpTable", "hits");
  }
  TQComPtr<ITQBuffer> Record(const std::string& bytes) {
    TQComPtr<ITQBuffer> b(TQCreateBuffer());
    b->Alloc(static_cast<TQULONG>(bytes.size() + 1));
    std::memcpy(b->GetAddress(), bytes.c_str(), bytes.size() + 1);
    return b;
  }
  void Write(ITQHTTPLog* log, const std::string& bytes) { log->WriteLog(Record(bytes).get()); }
  LogEnv env_;
};

TEST_F(HTTPLogTest, RecordsBecomeRowsInOrder) {
  Configure();
  env_.Set("HttpBatchSize", 100);
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  ASSERT_NE(log.get(), nullptr);
  Write(log.get(), "url[TQL]1/lost[TQL]");  // before Initialize: dropped
  ASSERT_EQ(log->Initialize(), TQ_S_OK);
  for (int i = 0; i < 250; ++i) {
    Write(log.get(), "url[TQL]1/p" + std::to_string(i) + "[TQL]status[TQL]2200[TQL]bytes[TQL]2abc[TQL]");
  }
  log->Flush();
  EXPECT_EQ(env_.Query("SELECT count(*), min(status), max(bytes) FROM hits"), "250|200|0\n");
  EXPECT_EQ(env_.Query("SELECT url FROM hits ORDER BY rowid LIMIT 2"), "/p0\n/p1\n");
}

TEST_F(HTTPLogTest, MalformedRecordsAreRefusedAndTheNextIsWritten) {
  Configure();
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  ASSERT_EQ(log->Initialize(), TQ_S_OK);
  Write(log.get(), "");                       // empty: a row with nothing set
  Write(log.get(), "url[TQL]1/a[TQL]tail");   // tail without separator ends it
  Write(log.get(), "nosuch[TQL]1x[TQL]");     // unknown column
  Write(log.get(), "url[TQL]1/open");         // value never closed
  Write(log.get(), "stamp[TQL]3short[TQL]");  // type '3' with too few bytes
  Write(log.get(), "stamp[TQL]30123456789abcdef[TQL]url[TQL]1/b[TQL]");
  log->Flush();
  EXPECT_EQ(env_.Query("SELECT ifnull(url,'-'), length(stamp) FROM hits ORDER BY rowid"),
            "-|NULL\n/a|NULL\n/b|16\n");
}

TEST_F(HTTPLogTest, FullBatchesAreWrittenWithoutFlush) {
  Configure();
  env_.Set("HttpBatchSize", 5);
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  ASSERT_EQ(log->Initialize(), TQ_S_OK);
  for (int i = 0; i < 12; ++i) Write(log.get(), "url[TQL]1/" + std::to_string(i) + "[TQL]");
  EXPECT_EQ(env_.Query("SELECT count(*) FROM hits"), "10\n");
}

// A flush commits its rows once: the write-ahead log grows by a few pages for
// the batch, where a commit per row appends at least one page per row.
TEST_F(HTTPLogTest, AFlushWritesItsRowsInOneTransaction) {
  Configure();
  env_.Set("HttpBatchSize", 1000);
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  ASSERT_EQ(log->Initialize(), TQ_S_OK);
  constexpr int kRows = 400;
  for (int i = 0; i < kRows; ++i) {
    Write(log.get(), "url[TQL]1/r" + std::to_string(i) + "[TQL]status[TQL]2200[TQL]");
  }
  log->Flush();
  std::error_code ec;
  const auto wal = std::filesystem::file_size(env_.DbPath() + "-wal", ec);
  ASSERT_FALSE(ec);
  EXPECT_LT(wal, 40u * 4096u);
  EXPECT_EQ(env_.Query("SELECT count(*), min(url), max(status) FROM hits"), "400|/r0|200\n");
  // The next flush starts a transaction of its own.
  Write(log.get(), "url[TQL]1/next[TQL]");
  log->Flush();
  EXPECT_EQ(env_.Query("SELECT url FROM hits ORDER BY rowid DESC LIMIT 1"), "/next\n");
}

TEST_F(HTTPLogTest, OtherEnginePortOrDisabledAttachesNoTable) {
  Configure();
  env_.root_->PutDword("CUR\\HTTPLOG", "Port", 8080);
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  EXPECT_EQ(log->Initialize(), TQ_S_OK);
  Write(log.get(), "url[TQL]1/x[TQL]");
  log->Flush();
  EXPECT_EQ(env_.Query("SELECT count(*) FROM hits"), "0\n");
  env_.root_->PutDword("CUR\\HTTPLOG", "Port", 10818);
  env_.ctx_->SetObject("IID_ITQModuleData", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(log->Initialize(), TQ_E_NOCLASS);
  testing::internal::GetCapturedStdout();
}

TEST_F(HTTPLogTest, AdministrationCommands) {
  Configure();
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  struct Case {
    const char* what;
    TQULONG cmd, kind;
    std::string in;
    TQSTATUS status;
    std::string answer;
  } cases[] = {
      {"batch size", 100, 1, U16(1) + Byte(0) + U16(140) + Byte(40) + U32(500), TQ_S_OK, ""},
      {"batch size as string", 100, 1, U16(1) + Byte(1) + U16(140) + Byte(10) + Str("9"), TQ_E_FAIL, ""},
      {"live interval", 100, 1, U16(1) + Byte(1) + U16(500) + Byte(0) + U32(20000), TQ_S_OK, ""},
      {"flags", 100, 4, U16(2) + Byte(1) + U16(520) + Byte(20) + Byte(7) + U16(550) + Byte(0) + Byte(9), TQ_S_OK,
       ""},
      {"unknown id", 100, 1, U16(1) + Byte(1) + U16(30) + Byte(20) + Byte(1), TQ_E_FAIL, ""},
      {"truncated", 100, 1, U16(3) + Byte(1) + U16(140) + Byte(40), TQ_E_FAIL, ""},
      {"get", 110, 1, U16(5) + Byte(0) + U16(20) + U16(140) + U16(500) + U16(520) + U16(550), TQ_S_OK,
       U16(16) + Byte(20) + Byte(1) + Byte(40) + U32(500) + Byte(40) + U32(20000) + Byte(20) + Byte(7) + Byte(20) +
           Byte(9)},
      {"get unknown", 110, 1, U16(1) + Byte(0) + U16(30), TQ_E_FAIL, U16(0)},
      {"values", 120, 1,
       U16(100) + U16(2) + Byte(0) + Byte(0) + Str("user") + Byte(10) + Str("REMOTE_USER") + Str("n") + Byte(40) +
           U32(42),
       TQ_S_OK, ""},
      {"values bad tag", 120, 1, U16(99) + U16(0) + Byte(0) + Byte(0), TQ_E_FAIL, ""},
      {"values bad type", 120, 1, U16(100) + U16(1) + Byte(0) + Byte(1) + Str("x") + Byte(20) + Byte(1), TQ_E_FAIL,
       ""},
      {"values unterminated", 120, 1, U16(100) + U16(1) + Byte(0) + Byte(1) + "abc", TQ_E_FAIL, ""},
      {"read values", 130, 1, Byte(0) + U16(100), TQ_S_OK,
       U16(2 + 5 + 1 + 12 + 2 + 1 + 4) + U16(2) + Str("user") + Byte(10) + Str("REMOTE_USER") + Str("n") +
           Byte(40) + U32(42)},
      {"read values bad tag", 130, 1, U16(100) + Byte(0), TQ_E_FAIL, U16(0) + U16(0)},
      {"re-initialise", 10, 2, "", TQ_S_OK, ""},
      {"flush", 20, 2, "", TQ_S_OK, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(env_.Admin(log.get(), c.cmd, c.kind, c.in, &out), c.status) << c.what;
    EXPECT_EQ(out.substr(0, c.answer.size()), c.answer) << c.what;
  }
  TQULONG v = 0;
  EXPECT_TRUE(env_.root_->ReadDword("CUR\\LOGGING", "HttpBatchSize", &v));
  EXPECT_EQ(v, 500u);
  // Keep 0 and no items empties the values.
  ASSERT_EQ(env_.Admin(log.get(), 120, 1, U16(100) + U16(0) + Byte(0) + Byte(0)), TQ_S_OK);
  std::string out;
  ASSERT_EQ(env_.Admin(log.get(), 130, 1, Byte(0) + U16(100), &out), TQ_S_OK);
  EXPECT_EQ(out.substr(0, 4), U16(2) + U16(0));
  EXPECT_EQ(env_.Admin(log.get(), 130, 1, Byte(0) + U16(100), &out, 3), TQ_E_BUFTOOSMALL);
}

// Commands 120 and 130 are whole or refused: a refused 120 neither clears
// nor adds values, and 130 refuses a list it cannot answer whole.
TEST_F(HTTPLogTest, InputValueCommandsAreWholeOrRefused) {
  Configure();
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  const std::string listed = Str("user") + Byte(10) + Str("REMOTE_USER") + Str("n") + Byte(40) + U32(42);
  const std::string answer = U16(2 + listed.size()) + U16(2) + listed;
  ASSERT_EQ(env_.Admin(log.get(), 120, 1, U16(100) + U16(2) + Byte(0) + Byte(0) + listed), TQ_S_OK);
  const std::string good = Str("a") + Byte(10) + Str("added");
  struct Case {
    const char* what;
    std::string later;
  } cases[] = {
      {"bad type", Str("x") + Byte(20) + Byte(1)},
      {"string too long", Str("x") + Byte(10) + Str(std::string(128, 'v'))},
      {"empty name", Str("") + Byte(10) + Str("v")},
      {"unterminated", Str("x") + Byte(10) + "abc"},
      {"truncated number", Str("x") + Byte(40) + U16(1)},
      {"missing item", ""},
  };
  for (const Case& c : cases) {
    for (int keep : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (keep ? " (keep)" : ""));
      EXPECT_EQ(env_.Admin(log.get(), 120, 1, U16(100) + U16(2) + Byte(0) + Byte(keep) + good + c.later),
                TQ_E_FAIL);
      std::string out;
      ASSERT_EQ(env_.Admin(log.get(), 130, 1, Byte(0) + U16(100), &out), TQ_S_OK);
      EXPECT_EQ(out.substr(0, answer.size()), answer);
    }
  }
  // The longest value an answer holds is listed; one character more refuses
  // the whole answer rather than ending the list early.
  std::string out;
  env_.root_->PutString("CUR\\HTTPLOG\\INPUTVARS", "long", std::string(127, 'l'));
  env_.root_->PutString("CUR\\HTTPLOG\\INPUTVARS", "z", "after");
  ASSERT_EQ(env_.Admin(log.get(), 130, 1, Byte(0) + U16(100), &out), TQ_S_OK);
  const std::string more = listed + Str("long") + Byte(10) + Str(std::string(127, 'l')) + Str("z") + Byte(10) +
                           Str("after");
  EXPECT_EQ(out.substr(0, 4 + more.size()), U16(2 + more.size()) + U16(4) + more);
  env_.root_->PutString("CUR\\HTTPLOG\\INPUTVARS", "long", std::string(128, 'l'));
  EXPECT_EQ(env_.Admin(log.get(), 130, 1, Byte(0) + U16(100), &out), TQ_E_FAIL);
  EXPECT_EQ(out.substr(0, 4), U16(0) + U16(0));
}

// Settings are read whole, also past 199 characters: the message about a
// data source the data service refuses names all of it.  Each failure names
// its setting.
TEST_F(HTTPLogTest, LongSettingsAreReadWholeAndFailuresNameTheSetting) {
  Configure();
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  const std::string source(220, 's');
  env_.Set("HttpDataSource", source);
  testing::internal::CaptureStdout();
  EXPECT_EQ(log->Initialize(), TQ_E_NOCLASS);
  env_.Set("HttpDataSource", "logs");
  env_.Set("HttpTable", "nosuch");
  EXPECT_EQ(log->Initialize(), TQ_E_NOCLASS);
  env_.Set("HttpTable", "hits");
  env_.Set("HttpPswd", "not enciphered");
  EXPECT_EQ(log->Initialize(), TQ_E_NOCLASS);
  env_.Set("HttpPswd", std::string());
  EXPECT_EQ(log->Initialize(), TQ_S_OK);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("data source \"" + source + "\", database \"events\" (settings HttpDataSource"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("table \"nosuch\" (setting HttpTable)"), std::string::npos) << out;
  EXPECT_NE(out.find("(setting HttpPswd) could not be deciphered"), std::string::npos) << out;
}

// A setting longer than the log takes is named with that length, and no
// table is attached: read as empty, it would open another source or table,
// or connect without the password.
TEST_F(HTTPLogTest, SettingsLongerThanTheLogTakesAreNamed) {
  Configure();
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  for (const char* name : {"HttpDataSource", "HttpDatabase", "HttpTable", "HttpUser", "HttpPswd"}) {
    SCOPED_TRACE(name);
    Configure();
    env_.Set("HttpUser", std::string());
    env_.Set("HttpPswd", std::string());
    env_.Set(name, std::string(2048, 'x'));
    testing::internal::CaptureStdout();
    EXPECT_EQ(log->Initialize(), TQ_E_NOCLASS);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find(std::string("setting ") + name + " is longer than 2047 characters, the longest the log takes"),
        std::string::npos)
        << out;
  }
  Configure();
  env_.Set("HttpPswd", std::string());
  env_.Set("HttpUser", std::string(2047, 'u'));
  EXPECT_EQ(log->Initialize(), TQ_S_OK);
}

// The path of a request goes into the table escaped as the event log
// escapes text, and every byte that is no valid UTF-8 as "\xHH": a reader
// that decodes the column as UTF-8 text (Python's sqlite3) reads every row.
TEST_F(HTTPLogTest, RequestPathsReadAsTextByAnySQLiteReader) {
  Configure();
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  ASSERT_EQ(log->Initialize(), TQ_S_OK);
  struct Case {
    std::string path, stored;
  } cases[] = {
      {"/plain?q=1", "/plain?q=1"},
      {"/ctl\r\n\t\x01\x7f", "/ctl\\r\\n\\t\\x01\\x7f"},
      {"/latin\xe9\xff", "/latin\\xe9\\xff"},
      {"/cut\xc3", "/cut\\xc3"},
      {"/overlong\xc0\xaf", "/overlong\\xc0\\xaf"},
      {"/surrogate\xed\xa0\x80", "/surrogate\\xed\\xa0\\x80"},
      {"/beyond\xf4\x90\x80\x80", "/beyond\\xf4\\x90\\x80\\x80"},
      {"/c1\xc2\x85sep\xe2\x80\xa8", "/c1\\u0085sep\\u2028"},
      {"/utf8 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "/utf8 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"/back\\slash", "/back\\slash"},
  };
  std::string expected;
  for (const Case& c : cases) {
    std::string escaped;
    TQAppendHTTPLogText(c.path, &escaped);
    EXPECT_EQ(escaped, c.stored);
    Write(log.get(), "url[TQL]1" + escaped + "[TQL]");
    expected += c.stored + "\n";
  }
  log->Flush();
  // Python's sqlite3 decodes every text column as strict UTF-8.
  const std::string script = env_.dir_ + "/read.py";
  {
    std::ofstream py(script);
    py << "import sqlite3, sys\n"
          "rows = sqlite3.connect(sys.argv[1]).execute('SELECT url FROM hits ORDER BY rowid').fetchall()\n"
          "sys.stdout.buffer.write(''.join(r[0] + '\\n' for r in rows).encode('utf-8'))\n";
  }
  const std::string outFile = env_.dir_ + "/read.out";
  ASSERT_EQ(std::system(("python3 '" + script + "' '" + env_.DbPath() + "' > '" + outFile + "'").c_str()), 0);
  EXPECT_EQ(logtest::ReadFile(outFile), expected);
}

// Records written while the log is re-opened over and over all reach the
// table: a batch that fills meanwhile goes to the table in use.
TEST_F(HTTPLogTest, RecordsWrittenWhileTheLogReopensAreAllKept) {
  Configure();
  env_.Set("HttpBatchSize", 5);
  TQComPtr<ITQHTTPLog> log = env_.HTTPLog();
  testing::internal::CaptureStdout();
  ASSERT_EQ(log->Initialize(), TQ_S_OK);
  constexpr int kWriters = 2, kRecords = 200;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        Write(log.get(), "url[TQL]1/" + std::to_string(t) + "-" + std::to_string(i) + "[TQL]");
      }
      ++done;
    });
  }
  for (int round = 0; done.load() < kWriters || round < 5; ++round) EXPECT_EQ(log->Initialize(), TQ_S_OK);
  for (auto& w : writers) w.join();
  log->Flush();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(env_.Query("SELECT count(*), count(DISTINCT url) FROM hits"), "400|400\n");
  // A re-initialisation that fails leaves the log without a table.
  env_.Set("HttpTable", "nosuch");
  testing::internal::CaptureStdout();
  EXPECT_EQ(log->Initialize(), TQ_E_NOCLASS);
  Write(log.get(), "url[TQL]1/after[TQL]");
  log->Flush();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(env_.Query("SELECT count(*) FROM hits"), "400\n");
}

// The module found through the class registry of a bootstrapped context.
TEST(EventLogBootstrap, LoadedByClassIdentifier) {
  auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"eventlog"});
  std::vector<std::string> none;
  tqtest::TempInstallRoot root(classes, &none);
  ASSERT_TRUE(root.Ok());
  root.Use();
  TQComPtr<ITQContext> ctx;
  testing::internal::CaptureStdout();
  TQContextInit("4.0\\CCS0", "1", nullptr, tqtest::LibPath("binder").c_str(), &CLSID_TQModuleBinder_Basic,
                &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic, ctx.put());
  testing::internal::GetCapturedStdout();
  ASSERT_NE(ctx.get(), nullptr);
  TQComPtr<ITQObject> mod;
  ASSERT_EQ(TQContextLoadModule(ctx.get(), CLSID_TQEventLog, 0, 0, mod.put()), TQ_S_OK);
  TQComPtr<ITQEventLog> log;
  ASSERT_EQ(TQContextGet(ctx.get(), "IID_ITQEventLog", log.put()), TQ_S_OK);
  testing::internal::CaptureStdout();
  log->WriteLog(TQEVENT_ERROR, 0x01000001, "hello");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("hello"), std::string::npos);
  TQComPtr<ITQAdmin> admin;
  EXPECT_EQ(mod->QueryInterface(IID_ITQAdmin, admin.put_void()), TQ_S_OK);
  if (admin) admin.reset();
  log.reset();
  TQComPtr<ITQObject> http;
  EXPECT_EQ(TQContextLoadModule(ctx.get(), CLSID_TQHTTPLog, 0, 0, http.put()), TQ_S_OK);
  TQComPtr<ITQHTTPLog> hl;
  EXPECT_EQ(TQContextGet(ctx.get(), "IID_ITQHTTPLog", hl.put()), TQ_S_OK);
  if (hl) hl.reset();
  if (http) http.reset();
  mod.reset();
  ctx->SetObject("IID_ITQEventLog", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  ctx->SetObject("IID_ITQHTTPLog", 0, 0, 0, nullptr, nullptr, nullptr, 0);
}

}  // namespace
