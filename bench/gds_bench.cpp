// Reading values through store keys of a loaded registry file of a few
// thousand keys, against SQLite answering the same lookups from a table
// indexed by key path and value name.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tqgds.h"
#include "tqobject.h"

namespace {

// Number of keys in the registry file; each has two values, Host and Port, so the SQLite table
// gets 8,000 rows.
constexpr int kKeys = 4000;

std::string KeyName(int i) { return "Key" + std::to_string(i); }

// Builds the same data twice, once as a registry file read through the store and once as a SQLite
// table, so the benchmarks differ only in how they look it up.
struct Fixture {
  std::string dir;
  TQComPtr<ITQModuleGDS> module;
  TQComPtr<ITQGDSKey> root;
  std::vector<TQComPtr<ITQGDSKey>> keys;
  // Index i means the same entry in keys, in paths and in the table. The SQLite lookup binds
  // pointers into these strings without copying, so they must stay unchanged while it runs.
  std::vector<std::string> paths;
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;

  Fixture() {
    char tmpl[] = "/tmp/tqgdsbench.XXXXXX";
    dir = mkdtemp(tmpl);
    std::system(("mkdir -p " + dir + "/registry").c_str());
    // The first field is the key's depth, and 0 marks a value of the key above it. For i = 7 the
    // loop adds Key7 at depth 3, Host of type 1 as host7.example, and Port of type 4 as 1007.
    std::string file = "1\tSOFTWARE\t\t0\n2\tBench\t\t0\n";
    for (int i = 0; i < kKeys; ++i) {
      file += "3\t" + KeyName(i) + "\t\t0\n0\tHost\t1\thost" + std::to_string(i) + ".example\n0\tPort\t4\t" +
              std::to_string(1000 + i) + "\n";
    }
    FILE* f = std::fopen((dir + "/registry/reg.dat").c_str(), "w");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    setenv("TQ_ROOTDIR", dir.c_str(), 1);
    TQModuleGDSBasic(module.put());
    module->GetLocalRoot(root.put());
    for (int i = 0; i < kKeys; ++i) {
      paths.push_back("SOFTWARE\\Bench\\" + KeyName(i));
      root->GetSubKey(paths.back().c_str(), keys.emplace_back().put());
    }

    sqlite3_open((dir + "/values.db").c_str(), &db);
    // NOCASE lets the lookups for "host" and "PORT" find the rows stored as Host and Port. The
    // value column has no declared type, so it keeps text as text and integers as integers.
    sqlite3_exec(db,
                 "CREATE TABLE v(path TEXT COLLATE NOCASE, name TEXT COLLATE NOCASE, type INT, value);"
                 "CREATE UNIQUE INDEX vi ON v(path, name);",
                 nullptr, nullptr, nullptr);
    // One transaction around all the inserts spares a commit per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?,?,?,?)", -1, &ins, nullptr);
    for (int i = 0; i < kKeys; ++i) {
      std::string host = "host" + std::to_string(i) + ".example";
      sqlite3_bind_text(ins, 1, paths[size_t(i)].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, "Host", -1, SQLITE_STATIC);
      sqlite3_bind_int(ins, 3, 1);
      sqlite3_bind_text(ins, 4, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      // A reset keeps the bindings, so the path bound for the Host row still serves here.
      sqlite3_bind_text(ins, 2, "Port", -1, SQLITE_STATIC);
      sqlite3_bind_int(ins, 3, 4);
      sqlite3_bind_int(ins, 4, 1000 + i);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT type, value FROM v WHERE path=? AND name=?", -1, &lookup, nullptr);
  }
  // The store goes before its folder.
  ~Fixture() {
    // Released by hand because members are destroyed only after this body, which would be after
    // the folder is removed.
    keys.clear();
    root.reset();
    module.reset();
    std::system(("rm -rf " + dir).c_str());
  }
};

// Built on the first call, before the caller's timed loop starts, then shared by the benchmarks.
Fixture& F() {
  static Fixture f;
  return f;
}

// Through keys opened beforehand: one GetValue per lookup.
void BM_StoreGetValue(benchmark::State& state) {
  Fixture& f = F();
  unsigned i = 0;
  char buf[64];
  for (auto _ : state) {
    // Scatters the lookups instead of walking the keys in order; unsigned overflow just wraps.
    // Every benchmark starts from 0 and so visits the same keys: 1, then 3762, and so on.
    i = (i * 2654435761u + 1) % kKeys;
    TQULONG type = 0, len = sizeof buf;
    f.keys[i]->GetValue("host", &type, reinterpret_cast<unsigned char*>(buf), &len);
    TQULONG port = 0, plen = 4;
    f.keys[i]->GetValue("PORT", &type, reinterpret_cast<unsigned char*>(&port), &plen);
    benchmark::DoNotOptimize(port);
  }
}
BENCHMARK(BM_StoreGetValue);

// Opening the key by path each time, as most callers do.
void BM_StoreOpenAndGetValue(benchmark::State& state) {
  Fixture& f = F();
  unsigned i = 0;
  char buf[64];
  for (auto _ : state) {
    i = (i * 2654435761u + 1) % kKeys;
    TQComPtr<ITQGDSKey> k;
    f.root->GetSubKey(f.paths[i].c_str(), k.put());
    TQULONG type = 0, len = sizeof buf;
    k->GetValue("host", &type, reinterpret_cast<unsigned char*>(buf), &len);
    TQULONG port = 0, plen = 4;
    k->GetValue("PORT", &type, reinterpret_cast<unsigned char*>(&port), &plen);
    // The release falls inside the timed loop, so each pass pays for opening, two reads and
    // letting go.
    k.reset();
    benchmark::DoNotOptimize(port);
  }
}
BENCHMARK(BM_StoreOpenAndGetValue);

void BM_SQLiteLookup(benchmark::State& state) {
  Fixture& f = F();
  unsigned i = 0;
  char buf[64];
  for (auto _ : state) {
    i = (i * 2654435761u + 1) % kKeys;
    for (const char* name : {"host", "PORT"}) {
      sqlite3_bind_text(f.lookup, 1, f.paths[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(f.lookup, 2, name, -1, SQLITE_STATIC);
      if (sqlite3_step(f.lookup) == SQLITE_ROW) {
        // Type 1 is text and is copied out, as the store's reads fill a buffer; the other type is
        // read as an integer.
        if (sqlite3_column_int(f.lookup, 0) == 1) {
          std::snprintf(buf, sizeof buf, "%s", sqlite3_column_text(f.lookup, 1));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_int(f.lookup, 1));
        }
      }
      // The statement must be reset before new parameters can be bound to it.
      sqlite3_reset(f.lookup);
    }
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SQLiteLookup);

}  // namespace
