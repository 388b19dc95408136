// The log caches on their own: every entry that reaches no sink is counted
// in Dropped().
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs/engine/engine.h"
#include "logcache.h"
#include "tqbuffer.h"
#include "tqvallist.h"

namespace {

class LogCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqlogcache.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mkdir((dir_ + "/data").c_str(), 0755);
    mkdir((dir_ + "/data/logs").c_str(), 0755);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/data/logs/events.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE hits (url VARCHAR(100) UNIQUE);"
                           "CREATE TABLE events (evtid INTEGER UNIQUE, evtstring VARCHAR(200));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(TQEngineCreateDataModule(dir_.c_str(), data_.put()), TQ_S_OK);
    TQComPtr<ITQValList> list(TQCreateValList());
    list->SetValString("DSN", "logs");
    list->SetValString("DB", "events");
    TQComPtr<ITQObject> conn;
    ASSERT_EQ(data_->CreateDataConn(0, 0x8001, list.get(), conn.put()), TQ_S_OK);
    list.reset();
    ASSERT_EQ(conn->QueryInterface(IID_ITQDataConn, conn_.put_void()), TQ_S_OK);
  }
  void TearDown() override {
    conn_.reset();
    data_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Runs `sql` on the log database, and gives the first column of each row
  // it selects ("<null>" for a NULL).
  std::vector<std::string> Column(const char* sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ + "/data/logs/events.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    int step;
    while ((step = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* v = sqlite3_column_text(st, 0);
      out.emplace_back(v != nullptr ? reinterpret_cast<const char*>(v) : "<null>");
    }
    EXPECT_EQ(step, SQLITE_DONE) << sql;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  TQComPtr<ITQTable> Table(const char* name) {
    TQComPtr<ITQTable> t;
    EXPECT_EQ(conn_->OpenTable(name, t.put()), TQ_S_OK);
    return t;
  }

  std::string dir_;
  TQComPtr<ITQModuleData> data_;
  TQComPtr<ITQDataConn> conn_;
};

TQComPtr<ITQBuffer> Record(const std::string& bytes) {
  TQComPtr<ITQBuffer> b(TQCreateBuffer());
  b->Alloc(static_cast<TQULONG>(bytes.size() + 1));
  std::memcpy(b->GetAddress(), bytes.c_str(), bytes.size() + 1);
  return b;
}

// A row the table refuses (here a repeated unique value) is counted.
TEST_F(LogCacheTest, HTTPRowsTheTableRefusesAreCounted) {
  HTTPCache cache;
  cache.SetSchedule(0, 100);
  TQComPtr<ITQTable> t = Table("hits");
  cache.Attach(t.get(), conn_.get());
  t.reset();
  for (const char* url : {"/a", "/a", "/b"}) {
    TQComPtr<ITQBuffer> b = Record(std::string("url[TQL]1") + url + "[TQL]");
    cache.WriteLog(b.get());
  }
  cache.Flush();
  EXPECT_EQ(cache.Dropped(), 1u);
}

// Records that come faster than the table takes them wait on their writer,
// not in memory: past the bound the writer writes what waits itself, and
// every record still reaches the table once.
TEST_F(LogCacheTest, HTTPRecordsWaitingAreBoundedByTheirBytes) {
  HTTPCache cache;
  cache.SetSchedule(0, 1000);  // a batch far from full
  TQComPtr<ITQTable> t = Table("hits");
  cache.Attach(t.get(), conn_.get());
  t.reset();
  const std::string big(1u << 20, 'x');
  constexpr int kRecords = 80;
  std::size_t most = 0;
  for (int i = 0; i < kRecords; ++i) {
    TQComPtr<ITQBuffer> b = Record("url[TQL]1/" + std::to_string(i) + big + "[TQL]");
    cache.WriteLog(b.get());
    most = std::max(most, cache.WaitingBytes());
  }
  EXPECT_LE(most, HTTPCache::kWaitingBytes + (2u << 20));
  EXPECT_GT(most, 0u);
  cache.Flush();
  EXPECT_EQ(cache.WaitingBytes(), 0u);
  EXPECT_EQ(cache.Dropped(), 0u);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM hits"), std::vector<std::string>{std::to_string(kRecords)});
}

// A record is the cache's own copy from the moment it is collected: the
// writer may reuse or let go of its buffer at once.  Records of every size
// (empty, without their NUL, over half a block) keep their bytes across
// batches, and none waits once written or dropped.
TEST_F(LogCacheTest, HTTPRecordsAreCopiedWholeWhenCollected) {
  ASSERT_TRUE(Column("CREATE TABLE pages (url TEXT)").empty());
  std::vector<std::string> expect;
  {
    HTTPCache cache;
    cache.SetSchedule(0, 4);  // small batches, small blocks
    TQComPtr<ITQTable> t = Table("pages");
    cache.Attach(t.get(), conn_.get());
    t.reset();
    // One buffer for every record, as a writer that keeps its own.
    TQComPtr<ITQBuffer> reused(TQCreateBuffer());
    ASSERT_EQ(reused->Alloc(32768), TQ_S_OK);
    auto write = [&](const std::string& url) {
      const std::string record = "url[TQL]1" + url + "[TQL]";
      ASSERT_LT(record.size(), reused->GetSize());
      std::memcpy(reused->GetAddress(), record.c_str(), record.size() + 1);
      cache.WriteLog(reused.get());
      // Overwritten before the flush.
      std::memset(reused->GetAddress(), 'z', record.size());
      expect.push_back(url);
    };
    for (int i = 0; i < 9; ++i) write("/r" + std::to_string(i));
    write("/" + std::string(20000, 'a'));  // far past half a block
    write("/after");
    // Without its NUL: the record ends with its bytes.
    const std::string bare = "url[TQL]1/bare[TQL]";
    TQComPtr<ITQBuffer> b(TQCreateBuffer());
    b->Alloc(static_cast<TQULONG>(bare.size()));
    std::memcpy(b->GetAddress(), bare.data(), bare.size());
    cache.WriteLog(b.get());
    b.reset();
    expect.push_back("/bare");
    TQComPtr<ITQBuffer> empty(TQCreateBuffer());
    cache.WriteLog(empty.get());  // no fields: a row of nulls
    expect.push_back("<null>");
    cache.Flush();
    EXPECT_EQ(cache.WaitingBytes(), 0u);
    EXPECT_EQ(cache.Dropped(), 0u);
    // Collected and never written (the table is gone): dropped, none left
    // waiting.
    for (int i = 0; i < 3; ++i) write("/late" + std::to_string(i));
    expect.resize(expect.size() - 3);
    cache.Attach(nullptr, nullptr);
    cache.Flush();
    EXPECT_EQ(cache.WaitingBytes(), 0u);
    EXPECT_EQ(cache.Dropped(), 3u);
  }
  const std::vector<std::string> got = Column("SELECT url FROM pages ORDER BY rowid");
  EXPECT_TRUE(got == expect) << got.size() << " rows";
}

// Records split into their fields: a separator is found wherever it
// starts, also after a lone '[' or a partial separator.
TEST(HTTPLogRecord, FieldsAndTheirBounds) {
  struct Case {
    std::string record;
    TQSTATUS status;
    std::string fields;  // name=type:value;...
  } cases[] = {
      {"url[TQL]1/a[TQL]", TQ_S_OK, "url=1:/a;"},
      {"u[rl[[TQL]1[[TQ[TQL]n[TQL]2[T[TQL]", TQ_S_OK, "u[rl[=1:[[TQ;n=2:[T;"},
      {"a[TQL]1x[TQL]b[TQ", TQ_S_OK, "a=1:x;"},  // the rest names no field
      {"a[TQL]1x[TQ", TQ_E_FAIL, ""},            // a value without its closing separator
      {"a[TQL]", TQ_E_FAIL, ""},                 // no type character
      {"a[TQL]30123456789abcdef[TQL]", TQ_S_OK, "a=3:0123456789abcdef;"},
      {"[TQL]1[TQL]", TQ_S_OK, "=1:;"},
      {"", TQ_S_OK, ""},
  };
  for (const Case& c : cases) {
    std::vector<HTTPLogField> fields;
    EXPECT_EQ(TQParseHTTPLogRecord(c.record.data(), TQULONG(c.record.size()), &fields), c.status) << c.record;
    if (c.status != TQ_S_OK) continue;
    std::string got;
    for (const HTTPLogField& f : fields) {
      got += std::string(f.name, f.name_length) + "=" + f.type + ":" + std::string(f.value, f.value_length) + ";";
    }
    EXPECT_EQ(got, c.fields) << c.record;
  }
}

// A number field reaches an integer column as the C library reads its
// digits (white space, sign, the first other byte, saturation past a long,
// then the narrowing), and a text column as the digits themselves.
TEST_F(LogCacheTest, HTTPNumberFieldsReadAsTheCLibraryReadsThem) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/data/logs/events.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE nums (k INTEGER, n INTEGER, t VARCHAR(40));", nullptr, nullptr, nullptr),
      SQLITE_OK);
  const char* values[] = {"42",
                          " -7",
                          "\t\v+3",
                          "12abc",
                          "",
                          "-",
                          "+-1",
                          "007",
                          "2147483648",
                          "-2147483649",
                          "4294967297",
                          "9223372036854775807",
                          "9223372036854775808",
                          "-9223372036854775808",
                          "-9223372036854775809",
                          "99999999999999999999999",
                          "-99999999999999999999999"};
  HTTPCache cache;
  cache.SetSchedule(0, 100);
  TQComPtr<ITQTable> t = Table("nums");
  cache.Attach(t.get(), conn_.get());
  t.reset();
  int k = 0;
  for (const char* v : values) {
    TQComPtr<ITQBuffer> b =
        Record("k[TQL]2" + std::to_string(k++) + "[TQL]n[TQL]2" + v + "[TQL]t[TQL]2" + v + "[TQL]");
    cache.WriteLog(b.get());
  }
  cache.Flush();
  EXPECT_EQ(cache.Dropped(), 0u);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT n, t FROM nums ORDER BY k", -1, &st, nullptr), SQLITE_OK);
  for (const char* v : values) {
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << v;
    EXPECT_EQ(sqlite3_column_int64(st, 0), static_cast<int>(std::strtol(v, nullptr, 10))) << v;
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), v);
  }
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Event lines that neither a table row nor the file took are counted; lines
// a table row holds are not lost when the file fails.
TEST_F(LogCacheTest, EventLinesThatReachNoSinkAreCounted) {
  EventCache cache;
  cache.SetSchedule(0, 100);
  // The full device takes no reserve and no line.
  EXPECT_NE(cache.SetFileLog("/dev/full", 0), TQ_S_OK);
  for (int i = 0; i < 3; ++i) cache.WriteLog(TQEVENT_ERROR, 5, "line", "line\n");
  cache.Flush();
  EXPECT_EQ(cache.Dropped(), 3u);

  TQComPtr<ITQTable> t = Table("events");
  cache.SetTable(t.get());
  t.reset();
  for (int i = 0; i < 3; ++i) cache.WriteLog(TQEVENT_ERROR, 5, "line", "line\n");
  cache.Flush();
  // The first row took id 5; the other two are refused by the table too.
  EXPECT_EQ(cache.Dropped(), 5u);
  cache.Shutdown();
}

// Entries of every size keep their bytes and their order while batches fill,
// are written, and hand their blocks on to later batches of another size.
TEST_F(LogCacheTest, EventLinesOfEverySizeKeepTheirBytesAcrossBatches) {
  EventCache cache;
  const std::string path = dir_ + "/evt.log";
  std::string expect;
  auto write = [&](const std::string& text) {
    const std::string line = text + "\n";
    cache.WriteLog(TQEVENT_ERROR, 5, text.c_str(), line.c_str());
    expect += line;
  };
  cache.SetSchedule(0, 2);  // small batches, small blocks
  ASSERT_EQ(cache.SetFileLog(path.c_str(), 0), TQ_S_OK);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 9; ++i) write("r" + std::to_string(round) + " line " + std::to_string(i));
    write(std::string(700, 'a' + round));  // more than half a block
    cache.Flush();
  }
  cache.SetSchedule(0, 1000);  // the kept small blocks no longer serve
  for (int i = 0; i < 300; ++i) write(std::to_string(i) + std::string(i % 50, 'x'));
  write(std::string(40000, 'B'));
  write(std::string(100000, 'C'));
  write("after the big ones");
  cache.Flush();
  for (int i = 0; i < 50; ++i) write("again " + std::to_string(i));
  cache.Shutdown();
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  ASSERT_EQ(got.str().size(), expect.size());
  EXPECT_TRUE(got.str() == expect);
  EXPECT_EQ(cache.Dropped(), 0u);
}

// A cache whose entries are numbers, and whose writes are slow on one
// thread (the one that flushes at the interval) and quick on the others.
class OrderedCache : public LogCache {
 public:
  ~OrderedCache() override {
    StopThread();
    ReleaseAll();
  }
  bool Add(std::uintptr_t n) { return Collect(reinterpret_cast<void*>(n)); }
  std::vector<std::uintptr_t> Written() {
    std::lock_guard<std::mutex> g(written_mu_);
    return written_;
  }
  std::thread::id slow;

 protected:
  void FreeEntry(void*) override {}
  void FlushNow(CacheListNode* list) override {
    if (std::this_thread::get_id() == slow) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    {
      std::lock_guard<std::mutex> g(written_mu_);
      for (CacheListNode* node = list; node != nullptr; node = node->next) {
        for (TQLONG i = 0; i < node->count; ++i)
          written_.push_back(reinterpret_cast<std::uintptr_t>(node->entries[i]));
      }
    }
    FreeNodes(list);
  }

 private:
  std::mutex written_mu_;
  std::vector<std::uintptr_t> written_;
};

// Lists are written in the order they were taken: the writer that fills a
// batch writes it at once (no flush thread), while another thread flushes
// what was collected so far and is slow to write it.
TEST(LogCacheOrder, ListsAreWrittenInTheOrderTheyWereTaken) {
  OrderedCache cache;
  cache.SetSchedule(0, 8);
  constexpr std::uintptr_t kEntries = 4000;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    cache.slow = std::this_thread::get_id();
    while (!done.load()) cache.Flush();
  });
  while (cache.slow == std::thread::id()) std::this_thread::yield();
  for (std::uintptr_t n = 1; n <= kEntries; ++n) {
    ASSERT_TRUE(cache.Add(n));
    cache.FlushQueued();
  }
  done = true;
  flusher.join();
  cache.Flush();
  const std::vector<std::uintptr_t> written = cache.Written();
  ASSERT_EQ(written.size(), kEntries);
  std::size_t misplaced = 0;
  for (std::size_t i = 0; i < written.size(); ++i) misplaced += written[i] != i + 1;
  EXPECT_EQ(misplaced, 0u);
}

}  // namespace
