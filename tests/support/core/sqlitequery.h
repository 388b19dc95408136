// SQL on a database file through sqlite3 itself, for tests that check what a
// component stored or prepare what it reads.  The tests that use it link
// sqlite3.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tqtest {

// Runs `sql` on the database file at `path`.
inline void SqlExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open(path.c_str(), &db);
  if (rc != SQLITE_OK) sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << path;
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err != nullptr ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The rows `sql` answers on an open database: a line a row, its columns
// joined by "|", a null column as NULL.
inline std::string SqlRows(sqlite3* db, const std::string& sql) {
  std::string out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int n, char** v, char**) {
        auto* s = static_cast<std::string*>(o);
        for (int i = 0; i < n; ++i) *s += std::string(i ? "|" : "") + (v[i] ? v[i] : "NULL");
        *s += "\n";
        return 0;
      },
      &out, nullptr);
  return out;
}

// The same on the database file at `path`, opened read-only.
inline std::string SqlRows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  std::string out = SqlRows(db, sql);
  sqlite3_close(db);
  return out;
}

}  // namespace tqtest
