// Line throughput of the event log's text file against spdlog's asynchronous
// file logger, both fed the same lines by four writer threads.
//
// Every iteration, four writer threads hand 2,500 lines each to the logger
// (10,000 lines), are joined, and the logger is drained: the iteration ends
// when every line has been handed to the kernel with write(2).  Both sides
// write the same bytes, "[14/Dec/2026 20:10:19:1] error: <text>\n":
//
// - The event log decorates each line on the writer's thread (the shared
//   decoration, which a thread reuses for a millisecond), takes room for
//   the entry in its batch under the cache lock, copies the line, the plain
//   text and the entry's date into it after the lock, and wakes its flush
//   thread once per full batch (100 lines).  The flush
//   thread writes what was collected to "<TextPath>.<port>" in chunks of up
//   to 64 KiB, one write(2) each.  Drained by a re-schedule, a handshake in
//   which the flush thread first writes everything collected.
// - spdlog's writers copy the text into its queue of 8,192 messages (a lock
//   and a condition variable for every line); its one worker thread formats
//   the same decoration with its pattern (a flag of our own gives the tenth
//   of a second) and writes through its file sink's stdio buffer, 4 KiB per
//   write(2).  "spdlog_async_file" is drained by a flush at the end of each
//   iteration; "spdlog_async_file_flush_each" flushes after every line, one
//   write(2) per line, for reference.
//
// Neither side syncs the file.
//
// The event log is the real module, loaded from libeventlog by class
// identifier into a context of the context module, with the real thread and
// event modules (its flush thread).  Its settings ("LOGGING" of the current
// key, the engine's "Port") live in an in-memory store key tree, and the NLS
// module it decorates through is the message-database stand-in of the tests.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "tqcontext.h"
#include "tqcore.h"
#include "tqeventlog.h"
#include "tqthread.h"

namespace {

constexpr int kWriters = 4;
constexpr int kLinesPerWriter = 2500;
constexpr TQULONG kPort = 10818;
constexpr TQULONG kBatchSize = 100;       // the event log's default
constexpr TQULONG kIntervalSeconds = 60;  // the event log's default
// Decorated as "error" lines, and passing the default mode filter.
constexpr TQULONG kDecoratedId = 0x01000005;

// The text of every line of one writer: all of one length, so that every
// line of both files has the same number of bytes.
std::vector<std::string> Texts(int writer) {
  std::vector<std::string> out;
  out.reserve(kLinesPerWriter);
  char b[128];
  for (int i = 0; i < kLinesPerWriter; ++i) {
    std::snprintf(b, sizeof b, "GET /catalog/item/%05d answered 200 after %02d ms (writer %d)", i, i % 100,
                  writer);
    out.emplace_back(b);
  }
  return out;
}

const std::vector<std::vector<std::string>>& AllTexts() {
  static const auto texts = [] {
    std::vector<std::vector<std::string>> t;
    for (int w = 0; w < kWriters; ++w) t.push_back(Texts(w));
    return t;
  }();
  return texts;
}

// "[14/Dec/2026 20:10:19:1] error: " + text + "\n"
size_t LineBytes() { return std::strlen("[14/Dec/2026 20:10:19:1] error: ") + AllTexts()[0][0].size() + 1; }

// Runs `write(writer, text)` for every line on four threads and joins them.
template <class F>
void WriteAll(F write) {
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &write] {
      for (const std::string& text : AllTexts()[w]) write(text);
    });
  }
  for (auto& t : writers) t.join();
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string& Dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/tqlogbench.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d != nullptr ? d : "");
  }();
  return dir;
}

// ---------------------------------------------------------------------------
// The event log in a context of its own.

class EventLogSide {
 public:
  EventLogSide() {
    ctx_ = NewContext();
    if (!ctx_) return;
    nls_.reset(new tqtest::FakeNLS(std::string(TQ_BENCH_ROOT) + "/odb"));
    nls_->Init(ctx_.get());
    root_.reset(new tqtest::MemKey);
    root_->CreateSubKey("CUR", nullptr, 0, current_.put());
    root_->CreateSubKey("ENG", nullptr, 0, engine_.put());
    root_->PutDword("ENG", "Port", kPort);
    ctx_->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, current_.get(), nullptr, nullptr, 0);
    ctx_->SetObject("IID_ITQGDSKey_CurrentEngine", 0, 0, 0, engine_.get(), nullptr, nullptr, 0);
    root_->PutDword("CUR\\LOGGING", "ProcessConsole", 0);
    root_->PutDword("CUR\\LOGGING", "Text", 1);
    root_->PutString("CUR\\LOGGING", "TextPath", Dir() + "/evt");
    root_->PutDword("CUR\\LOGGING", "EvtBatchSize", kBatchSize);
    root_->PutDword("CUR\\LOGGING", "EvtBatchInterval", kIntervalSeconds);
    threads_ = Load("libthreadmod.so", CLSID_TQModuleThread_Basic);
    events_ = Load("libeventmod.so", CLSID_TQModuleEvent_Basic);
    module_ = Load("libeventlog.so", CLSID_TQEventLog);
    if (!threads_ || !events_ || !module_) return;
    if (TQContextGet(ctx_.get(), "IID_ITQEventLog", log_.put()) != TQ_S_OK) log_.reset();
  }

  // Let go in this order: the log, the modules' Uninit, the context's
  // names, the modules, the NLS module, the keys, the context.
  ~EventLogSide() {
    log_.reset();
    for (ITQModule* m : {module_.get(), events_.get(), threads_.get()}) {
      if (m != nullptr) m->Uninit(ctx_.get());
    }
    if (ctx_) {
      // The log flushes and closes its file when the context lets it go.
      for (const char* name : {"IID_ITQEventLog", "IID_ITQModuleEventLog", "IID_ITQEventMgr", "IID_ITQModuleEvent",
                               "IID_ITQThreadPrivateData", "IID_ITQModuleThread", "IID_ITQGDSKey_Current",
                               "IID_ITQGDSKey_CurrentEngine", "IID_ITQModuleNLS"}) {
        ctx_->SetObject(name, 0, 0, 0, nullptr, nullptr, nullptr, 0);
      }
    }
    module_.reset();
    events_.reset();
    threads_.reset();
    if (nls_) {
      nls_->Uninit(nullptr);
      nls_.reset();
    }
    current_.reset();
    engine_.reset();
    root_.reset();
    ctx_.reset();
  }

  ITQEventLog* Log() const { return log_.get(); }
  std::string File() const { return Dir() + "/evt." + std::to_string(kPort); }

  // Every collected line is in the file when this returns: re-scheduling
  // is a handshake with the flush thread, which first writes everything
  // collected.  (The log's Flush drains only a table sink.)
  void Drain() { log_->SetSchedule(kIntervalSeconds * 1000, kBatchSize); }

 private:
  static TQComPtr<ITQContext> NewContext() {
    void* lib = dlopen("libcontextmod.so", RTLD_NOW | RTLD_LOCAL);
    TQComPtr<IClassFactory> cf;
    TQComPtr<ITQModuleContext> m;
    TQComPtr<ITQObject> o;
    TQComPtr<ITQContext> c;
    if (lib != nullptr && TQLibraryCreateClassFactory(lib, CLSID_TQModuleContext_Basic, cf.put()) == TQ_S_OK &&
        cf->CreateInstance(nullptr, IID_ITQModuleContext, m.put_void()) == TQ_S_OK &&
        m->CreateContext(o.put()) == TQ_S_OK) {
      o.As(c);
    }
    return c;
  }

  TQComPtr<ITQModule> Load(const char* lib, const GUID& clsid) {
    void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    TQComPtr<IClassFactory> cf;
    TQComPtr<ITQModule> m;
    if (h == nullptr || TQLibraryCreateClassFactory(h, clsid, cf.put()) != TQ_S_OK) return m;
    if (cf->CreateInstance(nullptr, IID_ITQModule, m.put_void()) != TQ_S_OK) m.reset();
    cf.reset();
    if (m && m->Init(ctx_.get()) != TQ_S_OK) m.reset();
    return m;
  }

  TQComPtr<ITQContext> ctx_;
  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<tqtest::MemKey> root_;
  TQComPtr<ITQGDSKey> current_;
  TQComPtr<ITQGDSKey> engine_;
  TQComPtr<ITQModule> threads_;
  TQComPtr<ITQModule> events_;
  TQComPtr<ITQModule> module_;
  TQComPtr<ITQEventLog> log_;
};

EventLogSide*& EventLogEnv() {
  static EventLogSide* side = nullptr;
  return side;
}

// ---------------------------------------------------------------------------
// spdlog: its asynchronous logger over its file sink, with a sink in front
// that tells the benchmark when a flush has followed the last line.

// The tenth of a second, as the event log's decoration writes it.
class TenthFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() %
                    1000;
    dest.push_back(static_cast<char>('0' + ms / 100));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<TenthFlag>(); }
};

// Called from spdlog's single worker thread only.
class DrainSink : public spdlog::sinks::sink {
 public:
  explicit DrainSink(std::shared_ptr<spdlog::sinks::sink> file) : file_(std::move(file)) {}
  void log(const spdlog::details::log_msg& msg) override {
    file_->log(msg);
    ++logged_;
  }
  void flush() override {
    file_->flush();
    if (logged_ >= target_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> g(mu_);
      flushed_ = logged_;
      cv_.notify_all();
    }
  }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { file_->set_formatter(std::move(f)); }

  // Waits until `lines` lines in all were written and flushed.
  void WaitFor(std::uint64_t lines) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return flushed_ >= lines; });
  }
  void Expect(std::uint64_t lines) { target_.store(lines, std::memory_order_release); }

 private:
  std::shared_ptr<spdlog::sinks::sink> file_;
  std::uint64_t logged_ = 0;
  std::atomic<std::uint64_t> target_{~std::uint64_t(0)};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t flushed_ = 0;
};

struct SpdlogSide {
  std::shared_ptr<spdlog::async_logger> logger;
  std::shared_ptr<DrainSink> sink;
  std::string file;
  std::uint64_t total = 0;
};

SpdlogSide MakeSpdlog(const std::string& name, bool flushEachLine) {
  SpdlogSide s;
  s.file = Dir() + "/" + name + ".log";
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(s.file, true);
  s.sink = std::make_shared<DrainSink>(file);
  // spdlog's defaults: one worker thread, a queue of 8192 messages, writers
  // block while it is full.
  s.logger = std::make_shared<spdlog::async_logger>(name, s.sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<TenthFlag>('*').set_pattern("[%d/%b/%Y %H:%M:%S:%*] %l: %v");
  s.logger->set_formatter(std::move(formatter));
  if (flushEachLine) s.logger->flush_on(spdlog::level::err);
  return s;
}

// The file holds `lines` lines of the expected length, and its last line
// has the decoration and one of the texts.
void CheckFile(benchmark::State& state, const std::string& path, std::uint64_t lines) {
  // A newly opened event-log file starts with a reserve of 256 bytes that
  // the first lines overwrite.
  const auto want = static_cast<off_t>(lines * LineBytes());
  const off_t have = FileSize(path);
  std::string problem;
  if (have != want && !(want < 256 && have == 256)) {
    problem = "holds " + std::to_string(have) + " bytes, expected " + std::to_string(want);
  } else {
    std::ifstream in(path, std::ios::binary);
    std::string last(LineBytes(), '\0');
    in.seekg(want - static_cast<off_t>(LineBytes()));
    in.read(last.data(), static_cast<std::streamsize>(last.size()));
    static const std::string kind = "] error: GET /catalog/item/";
    if (!in || last.front() != '[' || last.back() != '\n' || last.compare(23, kind.size(), kind) != 0) {
      problem = "ends with an unexpected line: " + last;
    }
  }
  if (!problem.empty()) state.SkipWithError(("file " + path + " " + problem).c_str());
}

void Report(benchmark::State& state) {
  const auto lines = static_cast<std::int64_t>(state.iterations()) * kWriters * kLinesPerWriter;
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(lines * static_cast<std::int64_t>(LineBytes()));
}

// ---------------------------------------------------------------------------

void BM_EventLogTextFile(benchmark::State& state) {
  EventLogSide* side = EventLogEnv();
  if (side == nullptr || side->Log() == nullptr) {
    state.SkipWithError("the event log could not be loaded");
    return;
  }
  ITQEventLog* log = side->Log();
  static std::uint64_t total = 0;
  for (auto _ : state) {
    WriteAll([log](const std::string& text) { log->WriteLog(TQEVENT_ERROR, kDecoratedId, text.c_str()); });
    side->Drain();
    total += kWriters * kLinesPerWriter;
  }
  CheckFile(state, side->File(), total);
  Report(state);
}
BENCHMARK(BM_EventLogTextFile)->UseRealTime()->Unit(benchmark::kMillisecond);

void RunSpdlog(benchmark::State& state, SpdlogSide& s) {
  spdlog::async_logger* logger = s.logger.get();
  for (auto _ : state) {
    s.total += kWriters * kLinesPerWriter;
    s.sink->Expect(s.total);
    WriteAll([logger](const std::string& text) { logger->error(text); });
    logger->flush();
    s.sink->WaitFor(s.total);
  }
  CheckFile(state, s.file, s.total);
  Report(state);
}

void BM_SpdlogAsyncFile(benchmark::State& state) {
  static SpdlogSide s = MakeSpdlog("spdlog_async_file", false);
  RunSpdlog(state, s);
}
BENCHMARK(BM_SpdlogAsyncFile)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpdlogAsyncFileFlushEachLine(benchmark::State& state) {
  static SpdlogSide s = MakeSpdlog("spdlog_async_file_flush_each", true);
  RunSpdlog(state, s);
}
BENCHMARK(BM_SpdlogAsyncFileFlushEachLine)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (Dir().empty()) {
    std::fprintf(stderr, "bench_eventlog: cannot create a directory under /tmp\n");
    return 1;
  }
  spdlog::init_thread_pool(spdlog::details::default_async_q_size, 1);
  EventLogEnv() = new EventLogSide;
  benchmark::RunSpecifiedBenchmarks();
  delete EventLogEnv();
  EventLogEnv() = nullptr;
  spdlog::shutdown();
  benchmark::Shutdown();
  // TQ_BENCH_KEEP=1 keeps the files for a look.
  if (const char* keep = std::getenv("TQ_BENCH_KEEP"); keep != nullptr && std::strcmp(keep, "1") == 0) {
    std::fprintf(stderr, "bench_eventlog: files kept in %s\n", Dir().c_str());
  } else {
    std::system(("rm -rf '" + Dir() + "'").c_str());
  }
  return 0;
}
