// The engine's data-access service over real SQLite files: connections by
// data source and database name, tables and columns, rows written and read
// back (also with sqlite3 itself), and the failures a log sink meets.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <string>

#include "programs/engine/engine.h"
#include "installroot.h"
#include "sqlitequery.h"
#include "tqvallist.h"

namespace {

class Data : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<tqtest::TempInstallRoot>(std::vector<tqtest::RegisteredClass>{});
    ASSERT_TRUE(root_->Ok());
    ASSERT_EQ(mkdir((root_->Dir() + "/data/logs").c_str(), 0755), 0);
    Sql("CREATE TABLE \"event log\" (evtid INTEGER, evttime BLOB(16), evttype INTEGER, "
        "evtcategory INTEGER, evtstring VARCHAR(200));"
        "CREATE TABLE strict_t (id INTEGER NOT NULL, name TEXT NOT NULL, ratio REAL);"
        "CREATE TABLE \"we\"\"ird\" (v TEXT);"
        "CREATE TABLE keep (v TEXT); INSERT INTO keep VALUES ('kept');");
    ASSERT_EQ(TQEngineCreateDataModule(root_->Dir().c_str(), data_.put()), TQ_S_OK);
  }
  std::string DbPath() { return root_->Dir() + "/data/logs/events.db"; }
  // Runs SQL on the database file with sqlite3 itself.
  void Sql(const std::string& sql) { tqtest::SqlExec(DbPath(), sql); }
  std::string Query(const std::string& sql) { return tqtest::SqlRows(DbPath(), sql); }
  TQSTATUS Connect(const char* dsn, const char* db, ITQDataConn** out, TQULONG driver = TQDATA_DRIVER_DEFAULT) {
    TQComPtr<ITQValList> list(TQCreateValList());
    list->SetValString("DSN", dsn);
    list->SetValString("DB", db);
    list->SetValString("USER", "logger");
    list->SetValString("PSWD", "secret");
    TQComPtr<ITQObject> conn;
    TQSTATUS st = data_->CreateDataConn(0, driver, list.get(), conn.put());
    list.reset();
    *out = nullptr;
    if (conn) {
      EXPECT_EQ(conn->QueryInterface(IID_ITQDataConn, reinterpret_cast<void**>(out)), TQ_S_OK);
    }
    return st;
  }
  TQComPtr<ITQTable> Open(const char* name) {
    TQComPtr<ITQDataConn> conn;
    EXPECT_EQ(Connect("logs", "events", conn.put()), TQ_S_OK);
    TQComPtr<ITQTable> t;
    if (!conn) return t;
    EXPECT_EQ(conn->OpenTable(name, t.put()), TQ_S_OK) << name;
    return t;  // the table keeps the database open
  }

  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQModuleData> data_;
};

TEST_F(Data, WritesRowsAsTheEventCacheDoes) {
  TQComPtr<ITQTable> t = Open("event log");
  ASSERT_NE(t.get(), nullptr);
  TQULONG count = 0;
  ASSERT_EQ(t->GetColumnCount(&count), TQ_S_OK);
  ASSERT_EQ(count, 5u);
  struct Expect {
    const char* name;
    TQULONG type, size;
  } expect[] = {
      {"evtid", 6, 4}, {"evttime", 8, 16}, {"evttype", 6, 4}, {"evtcategory", 6, 4}, {"evtstring", 7, 200}};
  for (TQULONG i = 1; i <= count; ++i) {
    TQComPtr<ITQColumn> c;
    ASSERT_EQ(t->GetColumn(i, c.put()), TQ_S_OK);
    TQULONG type = 0, size = 0, ordinal = 0;
    EXPECT_EQ(c->GetType(&type), TQ_S_OK);
    EXPECT_EQ(c->GetSize(&size), TQ_S_OK);
    EXPECT_EQ(type, expect[i - 1].type) << i;
    EXPECT_EQ(size, expect[i - 1].size) << i;
    EXPECT_EQ(t->GetColumnOrdinal(expect[i - 1].name, &ordinal), TQ_S_OK);
    EXPECT_EQ(ordinal, i);
  }
  TQComPtr<ITQColumn> none;
  EXPECT_EQ(t->GetColumn(6, none.put()), TQDATA_E_NOCOLUMN);
  TQULONG ordinal = 7;
  EXPECT_EQ(t->GetColumnOrdinal("nosuch", &ordinal), TQDATA_E_NOCOLUMN);
  EXPECT_EQ(ordinal, 0u);

  // Two rows: all columns, then the text alone.
  TQLONG id = 27, type = 4;
  unsigned char when[16];
  for (int i = 0; i < 16; ++i) when[i] = static_cast<unsigned char>(0xF0 + i);
  const char* text = "disk full";
  EXPECT_EQ(t->SetColumnValue(1, &id, 4), TQDATA_E_NOROW);  // no row begun
  ASSERT_EQ(t->NewRow(), TQ_S_OK);
  EXPECT_EQ(t->SetColumnValue(1, &id, 4), TQ_S_OK);
  EXPECT_EQ(t->SetColumnValue(2, when, 16), TQ_S_OK);
  EXPECT_EQ(t->SetColumnValue(3, &type, 4), TQ_S_OK);
  EXPECT_EQ(t->SetColumnValue(4, &id, 4), TQ_S_OK);
  EXPECT_EQ(t->SetColumnValue(5, text, TQULONG(std::strlen(text))), TQ_S_OK);
  EXPECT_EQ(t->SetColumnValue(6, text, 1), TQDATA_E_NOCOLUMN);
  EXPECT_EQ(t->SetColumnValue(1, &id, 3), TQ_E_INVALIDARG);  // no 3-byte integers
  ASSERT_EQ(t->AddRow(0, 0), TQ_S_OK);
  EXPECT_EQ(t->AddRow(0, 0), TQDATA_E_NOROW);  // added once
  ASSERT_EQ(t->NewRow(), TQ_S_OK);
  // A text ends at its length or at a NUL inside it.
  EXPECT_EQ(t->SetColumnValue(5, "second\0tail", 11), TQ_S_OK);
  ASSERT_EQ(t->AddRow(0, 0), TQ_S_OK);

  EXPECT_EQ(Query("SELECT evtid, hex(evttime), evttype, evtcategory, evtstring FROM \"event log\" ORDER BY rowid"),
            "27|F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF|4|27|disk full\n"
            "NULL||NULL|NULL|second\n");  // hex() of a null is empty
  TQULONG rows = 0;
  EXPECT_EQ(t->GetRowCount(&rows), TQ_S_OK);
  EXPECT_EQ(rows, 2u);

  // Read back through the cursor.
  char buf[64];
  TQULONG length = 0;
  EXPECT_EQ(t->GetColumnValue(1, buf, sizeof buf, &length), TQDATA_E_NOROW);
  ASSERT_EQ(t->Select(), TQ_S_OK);
  ASSERT_EQ(t->Fetch(), TQ_S_OK);
  TQLONG v = 0;
  EXPECT_EQ(t->GetColumnValue(1, &v, sizeof v, &length), TQ_S_OK);
  EXPECT_EQ(v, 27);
  EXPECT_EQ(t->GetColumnValue(2, buf, sizeof buf, &length), TQ_S_OK);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(std::memcmp(buf, when, 16), 0);
  EXPECT_EQ(t->GetColumnValue(5, buf, 4, &length), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(length, 9u);
  EXPECT_EQ(t->GetColumnValue(5, buf, sizeof buf, &length), TQ_S_OK);
  EXPECT_STREQ(buf, "disk full");
  ASSERT_EQ(t->Fetch(), TQ_S_OK);
  EXPECT_EQ(t->GetColumnValue(1, &v, sizeof v, &length), TQ_S_OK);
  EXPECT_EQ(length, 0u);  // null
  EXPECT_EQ(t->Fetch(), TQDATA_E_ENDOFDATA);
}

TEST_F(Data, ARefusedRowIsKeptForAnotherTry) {
  TQComPtr<ITQTable> t = Open("strict_t");
  ASSERT_NE(t.get(), nullptr);
  ASSERT_EQ(t->NewRow(), TQ_S_OK);
  TQLONG id = 1;
  double ratio = 0.5;
  ASSERT_EQ(t->SetColumnValue(1, &id, 4), TQ_S_OK);
  ASSERT_EQ(t->SetColumnValue(3, &ratio, 8), TQ_S_OK);
  EXPECT_EQ(t->AddRow(0, 0), TQDATA_E_DATABASE);  // name is NOT NULL
  EXPECT_EQ(Query("SELECT count(*) FROM strict_t"), "0\n");
  ASSERT_EQ(t->SetColumnValue(2, "late", 4), TQ_S_OK);
  ASSERT_EQ(t->AddRow(0, 0), TQ_S_OK);
  EXPECT_EQ(Query("SELECT id, name, ratio FROM strict_t"), "1|late|0.5\n");
}

// Rows one after another, with the same and with other columns set, a
// refused row among them and the table altered by another connection in
// between: each row lands whole, and a reader sees it at once.
TEST_F(Data, RowAfterRowWithTheSameOrOtherColumns) {
  TQComPtr<ITQTable> t = Open("strict_t");
  ASSERT_NE(t.get(), nullptr);
  struct Row {
    TQLONG id;
    const char* name;  // null: not set
    double ratio;      // < 0: not set
    TQSTATUS added;
  };
  const Row rows[] = {
      {1, "a", 0.5, TQ_S_OK}, {2, "b", -1, TQ_S_OK},
      {3, "c", 1.5, TQ_S_OK}, {4, nullptr, 2.5, TQDATA_E_DATABASE},  // name is NOT NULL
      {5, "e", 3.5, TQ_S_OK},
  };
  std::string expected;
  for (const Row& r : rows) {
    if (r.id == 3) Sql("ALTER TABLE strict_t ADD COLUMN note TEXT");
    ASSERT_EQ(t->NewRow(), TQ_S_OK);
    ASSERT_EQ(t->SetColumnValue(1, &r.id, 4), TQ_S_OK);
    if (r.name != nullptr) {
      ASSERT_EQ(t->SetColumnValue(2, r.name, TQULONG(std::strlen(r.name))), TQ_S_OK);
    }
    if (r.ratio >= 0) {
      ASSERT_EQ(t->SetColumnValue(3, &r.ratio, 8), TQ_S_OK);
    }
    EXPECT_EQ(t->AddRow(0, 0), r.added) << r.id;
    if (r.added != TQ_S_OK) continue;
    std::ostringstream line;
    line << r.id << "|" << r.name << "|";
    if (r.ratio >= 0) {
      line << r.ratio;
    } else {
      line << "NULL";
    }
    expected += line.str() + "\n";
    EXPECT_EQ(Query("SELECT id, name, ratio FROM strict_t ORDER BY id"), expected) << r.id;
  }
}

// A row's cells keep their storage for the next row: a long text followed
// by a short one, and a value refused by its column, leave nothing of the
// earlier contents behind.
TEST_F(Data, EachRowHoldsOnlyItsOwnValues) {
  TQComPtr<ITQTable> t = Open("strict_t");
  ASSERT_NE(t.get(), nullptr);
  const std::string longName(3000, 'n');
  TQLONG id = 1;
  ASSERT_EQ(t->NewRow(), TQ_S_OK);
  ASSERT_EQ(t->SetColumnValue(1, &id, 4), TQ_S_OK);
  ASSERT_EQ(t->SetColumnValue(2, longName.data(), TQULONG(longName.size())), TQ_S_OK);
  ASSERT_EQ(t->AddRow(0, 0), TQ_S_OK);
  id = 2;
  ASSERT_EQ(t->NewRow(), TQ_S_OK);
  ASSERT_EQ(t->SetColumnValue(1, &id, 4), TQ_S_OK);
  const TQLONG wrong = 9;
  EXPECT_EQ(t->SetColumnValue(1, &wrong, 3), TQ_E_INVALIDARG);  // no integer of three bytes
  const double half = 0.5;
  EXPECT_EQ(t->SetColumnValue(3, &half, 5), TQ_E_INVALIDARG);
  ASSERT_EQ(t->SetColumnValue(2, "x\0tail", 6), TQ_S_OK);  // text ends at its NUL
  ASSERT_EQ(t->AddRow(0, 0), TQ_S_OK);
  EXPECT_EQ(Query("SELECT id, length(name), ratio FROM strict_t ORDER BY id"), "1|3000|NULL\n2|1|NULL\n");
  EXPECT_EQ(Query("SELECT name FROM strict_t WHERE id = 2"), "x\n");
}

TEST_F(Data, MissingTablesAndDatabasesAreReportedAndNotCreated) {
  TQComPtr<ITQDataConn> conn;
  ASSERT_EQ(Connect("logs", "events", conn.put()), TQ_S_OK);
  ITQTable* none = reinterpret_cast<ITQTable*>(0x1);
  // A table name is a quoted identifier: no text of it runs as SQL.
  for (const char* name : {"nosuch", "keep; DROP TABLE keep", "keep\" ; DROP TABLE keep; --", "\"keep\""}) {
    EXPECT_EQ(conn->OpenTable(name, &none), TQDATA_E_NOSOURCE) << name;
    EXPECT_EQ(none, nullptr);
  }
  TQComPtr<ITQTable> t;
  EXPECT_EQ(conn->OpenTable("", t.put()), TQDATA_E_BADNAME);
  ASSERT_EQ(conn->OpenTable("we\"ird", t.put()), TQ_S_OK);
  ASSERT_EQ(t->NewRow(), TQ_S_OK);
  ASSERT_EQ(t->SetColumnValue(1, "q", 1), TQ_S_OK);
  EXPECT_EQ(t->AddRow(0, 0), TQ_S_OK);
  t.reset();
  conn.reset();
  EXPECT_EQ(Query("SELECT v FROM keep"), "kept\n");
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'nosuch'"), "0\n");
  EXPECT_EQ(Query("SELECT v FROM \"we\"\"ird\""), "q\n");

  // A database file that does not exist is not made.
  EXPECT_EQ(Connect("logs", "missing", conn.put()), TQDATA_E_NOSOURCE);
  EXPECT_EQ(conn.get(), nullptr);
  struct stat st {};
  EXPECT_NE(stat((root_->Dir() + "/data/logs/missing.db").c_str(), &st), 0);
  EXPECT_EQ(Connect("nosource", "events", conn.put()), TQDATA_E_NOSOURCE);
  EXPECT_EQ(Connect("logs", "events", conn.put(), 7), TQDATA_E_NOSOURCE);  // unknown driver
}

TEST_F(Data, NamesOutsideTheSafeSetAreRefused) {
  const char* bad[][2] = {{"..", "events"},
                          {"logs", "../logs/events"},
                          {"logs/x", "events"},
                          {"", "events"},
                          {"logs", ""},
                          {".hidden", "events"},
                          {"logs", "ev ents"},
                          {"lo\ngs", "events"},
                          {"logs", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}};
  for (auto& b : bad) {
    TQComPtr<ITQDataConn> conn;
    EXPECT_EQ(Connect(b[0], b[1], conn.put()), TQDATA_E_BADNAME) << b[0] << " " << b[1];
    EXPECT_EQ(conn.get(), nullptr);
  }
  ITQObject* out = reinterpret_cast<ITQObject*>(0x1);
  EXPECT_EQ(data_->CreateDataConn(0, TQDATA_DRIVER_DEFAULT, nullptr, &out), TQ_E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(data_->CreateDataConn(0, TQDATA_DRIVER_DEFAULT, data_.get(), nullptr), TQ_E_INVALIDARG);
}

}  // namespace
