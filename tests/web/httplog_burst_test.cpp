// The HTTP log path between a front's log sender and the "web" fixture's
// engine: a burst of records far above one batch arrives whole, in order,
// none twice; the records of a batch that never fills reach the table at
// the interval, without anyone asking for a flush.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "programs/webfront/webfront.h"

#include "webtest_net.h"

namespace {

std::map<std::string, std::string> Env() { return webtest::FixtureEnv(TQ_WEB_DIR); }

// The logged paths under `prefix`, in the order of their rows.
std::vector<std::string> Paths(const std::string& db, const std::string& prefix) {
  std::vector<std::string> paths;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT path FROM hits WHERE substr(path, 1, ?1) = ?2 ORDER BY rowid", -1, &st,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_int(st, 1, int(prefix.size()));
      sqlite3_bind_text(st, 2, prefix.c_str(), int(prefix.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return paths;
}

// Waits (up to `seconds`) until `n` rows under `prefix` are in the table.
std::vector<std::string> WaitRows(const std::string& db, const std::string& prefix, std::size_t n, int seconds) {
  std::vector<std::string> paths;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while ((paths = Paths(db, prefix)).size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return paths;
}

std::string Path(const std::string& prefix, int i) { return prefix + std::to_string(i); }

// The frame cipher under the fixture root's key, as the fronts have it.
std::unique_ptr<tqweb::Cipher> RootCipher(std::map<std::string, std::string>& env) {
  std::string why;
  std::unique_ptr<tqweb::Cipher> cipher = tqweb::Cipher::Open(env["ROOT"] + "/registry/conn.key", &why);
  EXPECT_TRUE(cipher) << why;
  return cipher;
}

TEST(HttpLogPath, BurstArrivesWholeInOrderAndAPartialBatchAtTheInterval) {
  auto env = Env();
  const auto engine = std::uint16_t(std::atoi(env["ENGINE_WEB_PORT"].c_str()));
  ASSERT_NE(engine, 0) << "no web fixture";
  const std::string db = env["DB"];
  const std::unique_ptr<tqweb::Cipher> cipher = RootCipher(env);
  ASSERT_TRUE(cipher);
  const std::string run = "/burst-" + std::to_string(getpid()) + "-" +
                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  {
    SCOPED_TRACE("a partial batch");
    // Fewer records than a batch (the fixture's engine writes 1000 rows a
    // batch): the flush thread writes them when the interval is over.
    const std::string prefix = run + "/partial/";
    tqweb::LogSender sender(htonl(INADDR_LOOPBACK), engine, cipher.get());
    for (int i = 0; i < 7; ++i) sender.Add(tqweb::LogRecord("GET", Path(prefix, i), 200, 10, 1));
    const auto paths = WaitRows(db, prefix, 7, 40);
    ASSERT_EQ(paths.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(paths[std::size_t(i)], Path(prefix, i));
  }
  {
    SCOPED_TRACE("a burst");
    constexpr int kRecords = 9000;  // nine batches of the engine, under the sender's limit
    const std::string prefix = run + "/burst/";
    {
      tqweb::LogSender sender(htonl(INADDR_LOOPBACK), engine, cipher.get());
      for (int i = 0; i < kRecords; ++i) sender.Add(tqweb::LogRecord("GET", Path(prefix, i), 200, 10, 1));
    }  // the stop sends what waits
    const auto paths = WaitRows(db, prefix, kRecords, 60);
    ASSERT_EQ(paths.size(), std::size_t(kRecords));
    int misplaced = 0;
    for (int i = 0; i < kRecords; ++i) misplaced += paths[std::size_t(i)] != Path(prefix, i);
    EXPECT_EQ(misplaced, 0);
    // None came twice: no more rows show up later.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Paths(db, prefix).size(), std::size_t(kRecords));
  }
}

// On a root with its key, HTTP log records come only from peers that prove
// it: plain records, however many connections bring them, write no row,
// end their connections and make one log line, while the enciphered
// records of a front go on reaching the table.
TEST(HttpLogPath, PlainRecordsAreRefused) {
  auto env = Env();
  const auto engine = std::uint16_t(std::atoi(env["ENGINE_WEB_PORT"].c_str()));
  ASSERT_NE(engine, 0) << "no web fixture";
  const std::unique_ptr<tqweb::Cipher> cipher = RootCipher(env);
  ASSERT_TRUE(cipher);
  const std::string run = "/plain-" + std::to_string(getpid()) + "-" +
                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string forged = run + "/forged/";
  int closed = 0;
  for (int c = 0; c < 20; ++c) {
    const int fd = webtest::ConnectLoopback(engine);
    ASSERT_GE(fd, 0);
    std::string frames;
    for (int i = 0; i < 10; ++i) {
      const std::string record = tqweb::LogRecord("GET", Path(forged, c * 10 + i), 200, 10, 1);
      frames += tqweb::EncodeHeader(tqweb::kRequestFrame, tqweb::kLogRecord, 0, std::uint32_t(record.size())) +
                record;
    }
    (void)webtest::SendAll(fd, frames);
    std::string got;
    closed += webtest::ReadToEnd(fd, &got, std::chrono::seconds(10));
    close(fd);
  }
  EXPECT_EQ(closed, 20) << "a plain peer's connection stayed open";
  // A front's record, sent after them, is written: the forged ones would
  // have been by then.
  const std::string real = run + "/real/";
  {
    tqweb::LogSender sender(htonl(INADDR_LOOPBACK), engine, cipher.get());
    sender.Add(tqweb::LogRecord("GET", Path(real, 0), 200, 10, 1));
  }
  ASSERT_EQ(WaitRows(env["DB"], real, 1, 40).size(), 1u);
  EXPECT_EQ(Paths(env["DB"], forged).size(), 0u);
  std::ifstream log(std::string(TQ_WEB_DIR) + "/host.log");
  int first = 0;
  for (std::string line; std::getline(log, line);) first += line.find("tqconn-048") != std::string::npos;
  EXPECT_EQ(first, 1) << "plain frames are logged once, then counted";
}

}  // namespace
