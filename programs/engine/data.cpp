// The data-access service over SQLite: a data module, connections to
// database files under the install root, tables with their columns.
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine.h"
#include "tqmodbase.h"
#include "tqlockguard.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqtemplate.h"
#include "tqvallist.h"

namespace {

// Opens existing SQLite files and gives row-level access to them. A module turns two names into a
// path and opens a connection, which reads a table's columns once and hands them to a table
// object. Rows then go in by NewRow, SetColumnValue and AddRow, and come out by Select, Fetch and
// GetColumnValue. A stored query takes a separate path and copies its whole result into memory.
// Connections, tables and queries share one database handle by shared_ptr, so it stays open until
// the last of them goes.
constexpr std::size_t kMaxName = 64;
// Size reported for a text column declared without a length. It only describes the column: neither
// writing nor reading a value is cut to it.
constexpr TQULONG kTextDefaultSize = 255;

// Data source and database names become path components: letters, digits,
// '_', '-' and '.', never first '.', at most kMaxName bytes.
bool safe_name(const std::string& s) {
  // The leading-dot test also refuses "." and "..", and the loop below refuses a slash, so a name
  // stays one component of the path built in CreateDataConn. A name of 64 bytes passes, one of 65
  // does not.
  if (s.empty() || s.size() > kMaxName || s[0] == '.') return false;
  // The bytes are taken as unsigned char because std::isalnum is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// A quoted SQL identifier: any text, quotes doubled.
std::string quoted(const std::string& name) {
  // Table and column names cannot be bound as parameters, so they must be written into the SQL
  // text. Doubling keeps a quote inside the name from ending it: a"b becomes "a""b".
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

// The size counts the closing NUL. When the text is too long the caller still gets a terminated
// prefix along with the error: "abcdef" into 4 bytes gives "abc" and TQ_E_BUFTOOSMALL, while "abc"
// just fits.
TQSTATUS copy_text(const std::string& text, char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  if (text.size() + 1 > size) {
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = '\0';
    return TQ_E_BUFTOOSMALL;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return TQ_S_OK;
}

// A prepared statement, finalized when it goes.
struct Finalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// One open database file, shared by a connection and its tables.
struct Database {
  // Owned by this struct and closed once, by the destructor. Sharing is done through
  // shared_ptr<Database>; a copy of the struct itself would close the same handle twice.
  sqlite3* db = nullptr;
  ~Database() {
    // The v2 close puts off the real close while statements are still unfinalized, where plain
    // sqlite3_close would refuse and leave the handle open.
    if (db != nullptr) sqlite3_close_v2(db);
  }
  TQSTATUS Exec(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? TQ_S_OK : TQDATA_E_DATABASE;
  }
};

// Column description taken when the table is opened. A column added to the file's table later is
// not seen by a Table that already exists.
struct ColumnInfo {
  std::string name;
  TQULONG type;
  TQULONG size;
};

// The type code and size of a column from its declared type.
ColumnInfo describe(const std::string& name, const std::string& declared) {
  // SQLite keeps the declared type as it was written, so it is upper-cased once and then searched
  // for fragments. "varchar(40)" becomes "VARCHAR(40)", which matches CHAR and yields text of size
  // 40.
  std::string t;
  for (char c : declared) t += char(std::toupper(static_cast<unsigned char>(c)));
  TQULONG declaredSize = 0;
  std::size_t open = t.find('(');
  // Reads the first number after the parenthesis: "DECIMAL(10,2)" gives 10. Without digits there
  // strtoul gives 0, which the text case below treats as no size declared.
  if (open != std::string::npos) declaredSize = TQULONG(std::strtoul(t.c_str() + open + 1, nullptr, 10));
  // The order of the tests decides for a type that matches several; INT comes first, as in
  // SQLite's own affinity rules. The size set here, 8 for BIGINT and otherwise 4, is the number of
  // bytes GetColumnValue later writes.
  if (t.find("INT") != std::string::npos) {
    return {name, TQDATA_TYPE_INTEGER, t.find("BIGINT") != std::string::npos ? 8u : 4u};
  }
  if (t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
      t.find("TEXT") != std::string::npos) {
    return {name, TQDATA_TYPE_TEXT, declaredSize != 0 ? declaredSize : kTextDefaultSize};
  }
  if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos ||
      t.find("DOUB") != std::string::npos) {
    return {name, TQDATA_TYPE_REAL, 8};
  }
  // Whatever matches no fragment is handled as raw bytes, including BLOB, NUMERIC and an empty
  // declaration. Size 0 then means that no size was declared.
  return {name, TQDATA_TYPE_BINARY, declaredSize};
}

// Holds its own copy of the column's description, so it stays usable after the Table that made it
// is gone.
class Column final : public TQObjectImpl<TQQI_STANDARD, ITQColumn> {
 public:
  Column(ColumnInfo info, TQULONG ordinal) : info_(std::move(info)), ordinal_(ordinal) {}
  TQSTATUS GetName(char* buffer, TQULONG size) override { return copy_text(info_.name, buffer, size); }
  TQSTATUS GetOrdinal(TQULONG* out) override { return put(out, ordinal_); }
  TQSTATUS GetType(TQULONG* out) override { return put(out, info_.type); }
  TQSTATUS GetSize(TQULONG* out) override { return put(out, info_.size); }

 private:
  static TQSTATUS put(TQULONG* out, TQULONG v) { return TQSetOut(out, v, TQ_E_INVALIDARG); }
  ColumnInfo info_;
  TQULONG ordinal_;
};

// A value of the row being built.
struct Cell {
  // False means the column is left out of the INSERT, so the database applies its default. That
  // differs from a cell set to empty text or empty bytes, which is stored as an empty value.
  bool set = false;
  TQULONG type = 0;
  sqlite3_int64 integer = 0;
  double real = 0;
  std::string bytes;
};

class Table final : public TQObjectImpl<TQQI_STANDARD, ITQTable> {
 public:
  Table(std::shared_ptr<Database> db, std::string name, std::vector<ColumnInfo> columns)
      : db_(std::move(db)), name_(std::move(name)), columns_(std::move(columns)) {}
  // The statements are finalized in the body, before the members are destroyed, so db_ still holds
  // the handle open at that point.
  ~Table() override {
    if (cursor_ != nullptr) sqlite3_finalize(cursor_);
    if (insert_ != nullptr) sqlite3_finalize(insert_);
  }

  TQSTATUS GetName(char* buffer, TQULONG size) override { return copy_text(name_, buffer, size); }

  // Works with a statement of its own and reads only members that never change after construction,
  // so it needs no lock and does not disturb a Select in progress.
  TQSTATUS GetRowCount(TQULONG* count) override {
    if (count == nullptr) return TQ_E_INVALIDARG;
    *count = 0;
    std::string sql = "SELECT count(*) FROM " + quoted(name_);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return TQDATA_E_DATABASE;
    TQSTATUS r = TQDATA_E_DATABASE;
    if (sqlite3_step(st) == SQLITE_ROW) {
      *count = TQULONG(sqlite3_column_int64(st, 0));
      r = TQ_S_OK;
    }
    sqlite3_finalize(st);
    return r;
  }

  // Starts the scan over: a cursor left from an earlier Select is dropped, and no row is current
  // until Fetch succeeds. A row being built for AddRow is untouched.
  TQSTATUS Select() override {
    TQLockGuard g(mu_);
    if (cursor_ != nullptr) sqlite3_finalize(cursor_);
    cursor_ = nullptr;
    on_row_ = false;
    std::string cols;
    // Columns are named in the order of columns_ instead of using "*", so result column i is the
    // one with ordinal i + 1. GetColumnValue relies on this.
    for (auto& c : columns_) cols += (cols.empty() ? "" : ", ") + quoted(c.name);
    std::string sql = "SELECT " + cols + " FROM " + quoted(name_);
    // Ordering by rowid gives a stable order, but a WITHOUT ROWID table has no such column and the
    // prepare fails. The second attempt then reads the rows in whatever order SQLite yields.
    if (sqlite3_prepare_v2(db_->db, (sql + " ORDER BY rowid").c_str(), -1, &cursor_, nullptr) != SQLITE_OK &&
        sqlite3_prepare_v2(db_->db, sql.c_str(), -1, &cursor_, nullptr) != SQLITE_OK) {
      cursor_ = nullptr;
      return TQDATA_E_DATABASE;
    }
    return TQ_S_OK;
  }

  // The first call moves to the first row. At the end, or on an error, the cursor is finalized at
  // once, which ends its read of the database; a further Fetch then gives TQDATA_E_NOROW until
  // Select is called again.
  TQSTATUS Fetch() override {
    TQLockGuard g(mu_);
    if (cursor_ == nullptr) return TQDATA_E_NOROW;
    int rc = sqlite3_step(cursor_);
    on_row_ = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW) return TQ_S_OK;
    sqlite3_finalize(cursor_);
    cursor_ = nullptr;
    return rc == SQLITE_DONE ? TQDATA_E_ENDOFDATA : TQDATA_E_DATABASE;
  }

  TQSTATUS GetColumnCount(TQULONG* count) override {
    return TQSetOut(count, TQULONG(columns_.size()), TQ_E_INVALIDARG);
  }

  TQSTATUS GetColumnName(TQULONG ordinal, char* buffer, TQULONG size) override {
    if (!valid(ordinal)) return TQDATA_E_NOCOLUMN;
    return copy_text(columns_[ordinal - 1].name, buffer, size);
  }

  TQSTATUS GetColumn(TQULONG ordinal, ITQColumn** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (!valid(ordinal)) return TQDATA_E_NOCOLUMN;
    auto* c = new (std::nothrow) Column(columns_[ordinal - 1], ordinal);
    if (c == nullptr) return TQ_E_OUTOFMEMORY;
    *out = c;
    return TQ_S_OK;
  }

  TQSTATUS GetColumnOrdinal(const char* name, TQULONG* ordinal) override {
    if (ordinal == nullptr) return TQ_E_INVALIDARG;
    *ordinal = 0;
    if (name == nullptr) return TQ_E_INVALIDARG;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // Compared without regard to ASCII case, as SQLite treats column names: "ID" finds a column
      // named "id".
      if (sqlite3_stricmp(columns_[i].name.c_str(), name) == 0) {
        *ordinal = TQULONG(i + 1);
        return TQ_S_OK;
      }
    }
    return TQDATA_E_NOCOLUMN;
  }

  // Fills one cell of the row begun by NewRow; nothing reaches the database before AddRow. Setting
  // the same column again replaces its value. The column's type, not the caller, decides how the
  // bytes are read.
  TQSTATUS SetColumnValue(TQULONG ordinal, const void* value, TQULONG length) override {
    TQLockGuard g(mu_);
    if (!building_) return TQDATA_E_NOROW;
    if (!valid(ordinal)) return TQDATA_E_NOCOLUMN;
    if (value == nullptr && length != 0) return TQ_E_INVALIDARG;
    const ColumnInfo& info = columns_[ordinal - 1];
    // Numbers are read aside, so that a refused value leaves the cell as it
    // was; bytes go into the cell's own storage, which the table's rows
    // reuse.
    Cell& cell = row_[ordinal - 1];
    sqlite3_int64 integer = 0;
    double real = 0;
    const auto* p = static_cast<const unsigned char*>(value);
    switch (info.type) {
      case TQDATA_TYPE_INTEGER:
        // The length selects the width of the caller's integer, in the machine's byte order, and
        // the sign is kept: a 2-byte -2 is stored as -2, not 65534. The copies by memcpy are
        // needed because the caller's pointer may not be aligned.
        if (length == 1) {
          integer = static_cast<const signed char*>(value)[0];
        } else if (length == 2) {
          std::int16_t v;
          std::memcpy(&v, p, 2);
          integer = v;
        } else if (length == 4) {
          std::int32_t v;
          std::memcpy(&v, p, 4);
          integer = v;
        } else if (length == 8) {
          std::int64_t v;
          std::memcpy(&v, p, 8);
          integer = v;
        } else {
          return TQ_E_INVALIDARG;
        }
        break;
      case TQDATA_TYPE_REAL:
        if (length == 8) {
          std::memcpy(&real, p, 8);
        } else if (length == 4) {
          float f;
          std::memcpy(&f, p, 4);
          real = f;
        } else {
          return TQ_E_INVALIDARG;
        }
        break;
      case TQDATA_TYPE_TEXT: {
        // Text ends at its length or at a NUL before it.
        const void* nul = length != 0 ? std::memchr(p, 0, length) : nullptr;
        // For the five bytes "ab", NUL, "cd" n is 2 and only "ab" is kept. Without a NUL the whole
        // length is taken, so callers need not terminate the text.
        std::size_t n = nul != nullptr ? std::size_t(static_cast<const unsigned char*>(nul) - p) : length;
        cell.bytes.assign(reinterpret_cast<const char*>(p), n);
        break;
      }
      // Raw bytes are kept whole, with NULs inside them.
      default: cell.bytes.assign(reinterpret_cast<const char*>(p), length); break;
    }
    cell.set = true;
    cell.type = info.type;
    cell.integer = integer;
    cell.real = real;
    return TQ_S_OK;
  }

  // The length is reported before the size is checked, so a caller can pass a null buffer of size
  // 0, learn the length from the TQ_E_BUFTOOSMALL answer and call again. The row stays current, so
  // the second call reads the same value.
  TQSTATUS GetColumnValue(TQULONG ordinal, void* buffer, TQULONG size, TQULONG* length) override {
    if (length != nullptr) *length = 0;
    TQLockGuard g(mu_);
    if (!on_row_ || cursor_ == nullptr) return TQDATA_E_NOROW;
    if (!valid(ordinal)) return TQDATA_E_NOCOLUMN;
    if (buffer == nullptr && size != 0) return TQ_E_INVALIDARG;
    int i = int(ordinal - 1);
    const ColumnInfo& info = columns_[ordinal - 1];
    // A database NULL succeeds with length 0 and leaves the buffer as it was. The test must come
    // before the reads below, because a converting read makes the value's reported type undefined.
    if (sqlite3_column_type(cursor_, i) == SQLITE_NULL) return TQ_S_OK;
    TQULONG n = 0;
    switch (info.type) {
      case TQDATA_TYPE_INTEGER: {
        sqlite3_int64 v = sqlite3_column_int64(cursor_, i);
        n = info.size;
        if (length != nullptr) *length = n;
        if (size < n) return TQ_E_BUFTOOSMALL;
        if (n == 8) {
          std::int64_t w = v;
          std::memcpy(buffer, &w, 8);
        } else {
          std::int32_t w = std::int32_t(v);
          std::memcpy(buffer, &w, 4);
        }
        return TQ_S_OK;
      }
      case TQDATA_TYPE_REAL: {
        double d = sqlite3_column_double(cursor_, i);
        if (length != nullptr) *length = 8;
        if (size < 8) return TQ_E_BUFTOOSMALL;
        std::memcpy(buffer, &d, 8);
        return TQ_S_OK;
      }
      case TQDATA_TYPE_TEXT: {
        // The text is asked for before its byte count: this call may convert the value, and the
        // count must be that of the converted text.
        const unsigned char* t = sqlite3_column_text(cursor_, i);
        n = TQULONG(sqlite3_column_bytes(cursor_, i));
        if (length != nullptr) *length = n;
        // Text needs one byte more than the length reported: "abc" reports 3 but wants a buffer of
        // 4 for the NUL.
        if (size < n + 1) return TQ_E_BUFTOOSMALL;
        if (n != 0) std::memcpy(buffer, t, n);
        static_cast<char*>(buffer)[n] = '\0';
        return TQ_S_OK;
      }
      default: {
        const void* b = sqlite3_column_blob(cursor_, i);
        n = TQULONG(sqlite3_column_bytes(cursor_, i));
        if (length != nullptr) *length = n;
        if (size < n) return TQ_E_BUFTOOSMALL;
        // For a zero-length blob SQLite returns a null pointer, which must not be passed to
        // memcpy.
        if (n != 0) std::memcpy(buffer, b, n);
        return TQ_S_OK;
      }
    }
  }

  // Abandons the row being built and releases its cells. SetColumnValue and AddRow then refuse
  // until the next NewRow.
  TQSTATUS ClearRow() override {
    TQLockGuard g(mu_);
    building_ = false;
    row_.clear();
    return TQ_S_OK;
  }

  TQSTATUS NewRow() override {
    TQLockGuard g(mu_);
    // The cells of the last row are emptied, their storage kept for this one.
    if (row_.size() != columns_.size()) row_.assign(columns_.size(), Cell{});
    for (Cell& c : row_) {
      c.set = false;
      c.type = 0;
      c.integer = 0;
      c.real = 0;
      c.bytes.clear();
    }
    building_ = true;
    return TQ_S_OK;
  }

  // Writes the built row and ends it, so each row needs its own NewRow. Whether it is committed at
  // once depends on the connection: within BeginTrans it waits for EndTrans.
  TQSTATUS AddRow(TQULONG, TQULONG) override {
    TQLockGuard g(mu_);
    if (!building_) return TQDATA_E_NOROW;
    // Rows of the same columns (a log's rows) reuse the statement: the
    // statement's text depends only on which columns are set.
    bool same = insert_ != nullptr && insert_set_.size() == row_.size();
    // The set flags are compared column by column, stopping at the first difference. Rows that set
    // a and c, then a and c again, share a statement; a row that sets only a needs a new one.
    for (std::size_t i = 0; same && i < row_.size(); ++i) same = insert_set_[i] == row_[i].set;
    if (!same) {
      std::string names, marks;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (!row_[i].set) continue;
        names += (names.empty() ? "" : ", ") + quoted(columns_[i].name);
        marks += marks.empty() ? "?" : ", ?";
      }
      // For columns a, b and c with a and c set, this gives INSERT INTO "t" ("a", "c") VALUES (?,
      // ?). With no column set, an empty list would be a syntax error, so DEFAULT VALUES is used.
      std::string sql =
          "INSERT INTO " + quoted(name_) +
          (names.empty() ? std::string(" DEFAULT VALUES") : " (" + names + ") VALUES (" + marks + ")");
      if (insert_ != nullptr) sqlite3_finalize(insert_);
      insert_ = nullptr;
      insert_set_.clear();
      if (sqlite3_prepare_v2(db_->db, sql.c_str(), -1, &insert_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(insert_);
        insert_ = nullptr;
        return TQDATA_E_DATABASE;
      }
      // Recorded only once the prepare has succeeded, so insert_set_ describes the statement held
      // in insert_.
      for (const Cell& c : row_) insert_set_.push_back(c.set);
    }
    sqlite3_stmt* st = insert_;
    // The cells outlive the step and the bindings are cleared after it, so
    // the statement may read the values where they are.
    int at = 1;
    // Parameters are numbered from 1 and count only the set cells, in the same column order as the
    // marks. With a and c set, c is parameter 2 though its ordinal is 3.
    for (const Cell& c : row_) {
      if (!c.set) continue;
      switch (c.type) {
        case TQDATA_TYPE_INTEGER: sqlite3_bind_int64(st, at, c.integer); break;
        case TQDATA_TYPE_REAL: sqlite3_bind_double(st, at, c.real); break;
        case TQDATA_TYPE_TEXT:
          sqlite3_bind_text(st, at, c.bytes.data(), int(c.bytes.size()), SQLITE_STATIC);
          break;
        default: sqlite3_bind_blob(st, at, c.bytes.data(), int(c.bytes.size()), SQLITE_STATIC); break;
      }
      ++at;
    }
    int rc = sqlite3_step(st);
    // The step's result is already in rc, since reset would only repeat its error. Reset must run
    // even after a failure: it ends the statement's hold on the database and makes it ready for
    // the next row.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // A refused row stays built, so that the caller may try again.
    if (rc != SQLITE_DONE) return TQDATA_E_DATABASE;
    // The cells stay for the next row's storage; none is read before
    // NewRow empties them.
    building_ = false;
    return TQ_S_OK;
  }

 private:
  // Ordinals start at 1. Zero has to be refused here because callers index with ordinal - 1, which
  // would wrap round for an unsigned 0.
  bool valid(TQULONG ordinal) const { return ordinal >= 1 && ordinal <= columns_.size(); }

  std::shared_ptr<Database> db_;
  std::string name_;
  std::vector<ColumnInfo> columns_;
  TQMutex mu_;
  bool building_ TQ_GUARDED_BY(mu_) = false;
  std::vector<Cell> row_ TQ_GUARDED_BY(mu_);
  sqlite3_stmt* cursor_ TQ_GUARDED_BY(mu_) = nullptr;
  // True only while the cursor stands on a row the last Fetch returned; SQLite's column functions
  // may not be used otherwise.
  bool on_row_ TQ_GUARDED_BY(mu_) = false;
  sqlite3_stmt* insert_ TQ_GUARDED_BY(mu_) = nullptr;  // the last row's statement
  std::vector<bool> insert_set_ TQ_GUARDED_BY(mu_);    // the columns set in the rows of insert_
};

class Connection final : public TQObjectImpl<TQQI_STANDARD, ITQDataConn> {
 public:
  Connection(std::shared_ptr<Database> db, std::string source, std::string database)
      : db_(std::move(db)), source_(std::move(source)), database_(std::move(database)) {}

  const std::shared_ptr<Database>& database() const { return db_; }
  TQSTATUS GetDataSource(char* buffer, TQULONG size) override { return copy_text(source_, buffer, size); }
  TQSTATUS GetDatabase(char* buffer, TQULONG size) override { return copy_text(database_, buffer, size); }
  // The transaction belongs to the shared handle, so it covers rows added through each table
  // opened from this connection. SQLite does not nest BEGIN: a second one before EndTrans fails
  // with TQDATA_E_DATABASE.
  TQSTATUS BeginTrans() override { return db_->Exec("BEGIN"); }
  TQSTATUS EndTrans(TQULONG commit) override { return db_->Exec(commit != 0 ? "COMMIT" : "ROLLBACK"); }

  TQSTATUS OpenTable(const char* name, ITQTable** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (name == nullptr || *name == '\0' || std::strlen(name) > 128) return TQDATA_E_BADNAME;
    std::string sql = std::string("PRAGMA table_info(") + quoted(name) + ")";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return TQDATA_E_DATABASE;
    std::vector<ColumnInfo> columns;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const char* col = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      columns.push_back(describe(col != nullptr ? col : "", type != nullptr ? type : ""));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return TQDATA_E_DATABASE;
    if (columns.empty()) return TQDATA_E_NOSOURCE;  // no such table
    auto* t = new (std::nothrow) Table(db_, name, std::move(columns));
    if (t == nullptr) return TQ_E_OUTOFMEMORY;
    *out = t;
    return TQ_S_OK;
  }

 private:
  std::shared_ptr<Database> db_;
  std::string source_, database_;
};

// The rows of one run of a hierarchical query, as template data: one
// group named after the query, whose fields are the columns; the first row
// is current until MoveNext.
class QueryRows final : public TQObjectImpl<TQQI_STANDARD, ITQTemplateData> {
 public:
  QueryRows(std::string group, std::vector<std::string> columns, std::vector<std::vector<std::string>> rows)
      : group_(std::move(group)), columns_(std::move(columns)), rows_(std::move(rows)) {}

  TQSTATUS IsEmpty(const char* group, char* empty) override {
    if (empty == nullptr) return TQ_E_POINTER;
    *empty = 1;
    if (group == nullptr) return TQ_E_POINTER;
    // The group name, columns and rows are const, so the lock is needed only for current_. The
    // answer tells whether the query returned rows at all; it does not change as MoveNext
    // advances.
    TQLockGuard g(mu_);
    if (group_ == group && !rows_.empty()) *empty = 0;
    return TQ_S_OK;
  }
  TQSTATUS MoveNext(const char* group) override {
    if (group == nullptr) return TQ_E_POINTER;
    TQLockGuard g(mu_);
    if (group_ != group || rows_.empty()) return TQ_E_FAIL;
    // Stops one past the last row and stays there. With 3 rows, two calls succeed, the third
    // fails, and from then on GetValue yields nothing.
    if (current_ < rows_.size()) ++current_;
    return current_ < rows_.size() ? TQ_S_OK : TQ_E_FAIL;
  }
  // "group.field", or a field of the query's group.
  TQSTATUS GetValue(const char* name, ITQBuffer** out) override {
    if (out == nullptr) return TQ_E_POINTER;
    *out = nullptr;
    if (name == nullptr) return TQ_E_POINTER;
    const char* field = name;
    const char* dot = std::strchr(name, '.');
    TQLockGuard g(mu_);
    if (dot != nullptr) {
      // The lengths are compared first so that a prefix does not match: for group "orders",
      // "orders.id" is accepted and "order.id" is not. The split is at the first dot, so
      // "orders.a.b" asks for the column "a.b".
      if (std::size_t(dot - name) != group_.size() || group_.compare(0, group_.size(), name, group_.size()) != 0) {
        return TQ_S_OK;  // another group: nothing
      }
      field = dot + 1;
    }
    if (current_ >= rows_.size()) return TQ_S_OK;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // The match is exact, letter case included, and the first of two columns with the same name
      // wins. An unknown field leaves the output null and still returns TQ_S_OK.
      if (columns_[i] == field) {
        *out = TQCreateBufferFromString(rows_[current_][i].c_str());
        return *out != nullptr ? TQ_S_OK : TQ_E_OUTOFMEMORY;
      }
    }
    return TQ_S_OK;
  }
  TQSTATUS SetHint(const char*, TQULONG, TQULONG, ITQValList*) override { return TQ_S_OK; }

 private:
  TQMutex mu_;
  const std::string group_;
  const std::vector<std::string> columns_;
  const std::vector<std::vector<std::string>> rows_;
  std::size_t current_ TQ_GUARDED_BY(mu_) = 0;
};

// A query of a connection; every Execute runs it anew.
class HierQuery final : public TQObjectImpl<TQQI_STANDARD, ITQHierQuery> {
 public:
  HierQuery(std::shared_ptr<Database> db, std::string name, std::string sql)
      : db_(std::move(db)), name_(std::move(name)), sql_(std::move(sql)) {}

  // Reads the whole result before returning, so the rows handed out do not depend on the statement
  // or the database, and later writes do not change them. Memory use grows with the result.
  TQSTATUS Execute(TQULONG, TQULONG, TQULONG, ITQObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_->db, sql_.c_str(), -1, &st, nullptr) != SQLITE_OK) return TQDATA_E_DATABASE;
    const Statement statement(st);  // finalized on every way out
    return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      std::vector<std::string> columns;
      const int n = sqlite3_column_count(st);
      for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(st, i);
        columns.emplace_back(c != nullptr ? c : "");
      }
      std::vector<std::vector<std::string>> rows;
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < n; ++i) {
          const unsigned char* text = sqlite3_column_text(st, i);  // a null value reads as empty
          row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                           text != nullptr ? std::size_t(sqlite3_column_bytes(st, i)) : 0);
        }
        rows.push_back(std::move(row));
      }
      // A failure part way through discards the rows read so far; the caller gets either the
      // complete result or none.
      if (rc != SQLITE_DONE) return TQDATA_E_DATABASE;
      auto* r = new QueryRows(name_, std::move(columns), std::move(rows));
      *out = r->AsObject();
      return TQ_S_OK;
    });
  }

 private:
  std::shared_ptr<Database> db_;
  std::string name_, sql_;
};

class DataModule final : public TQObjectImpl<TQQI_STANDARD, ITQModuleData> {
 public:
  explicit DataModule(std::string root) : root_(std::move(root)) {}

  // The module keeps no state that an Init would set up.
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  // Queries are not offered by this engine.
  TQSTATUS CreateQuery(ITQObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    return TQ_E_FAIL;
  }

  TQSTATUS CreateDataConn(TQULONG, TQULONG driver, ITQObject* parameters, ITQObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (parameters == nullptr) return TQ_E_INVALIDARG;
    if (driver != TQDATA_DRIVER_DEFAULT) return TQDATA_E_NOSOURCE;
    TQComPtr<ITQValList> list;
    if (TQAs(parameters, list) != TQ_S_OK || !list) return TQ_E_INVALIDARG;
    // The buffers are larger than kMaxName, so an overlong name arrives with more than 64 bytes
    // and is refused by safe_name.
    char source[256] = {}, database[256] = {};
    TQSTATUS a = list->GetValString("DSN", source, sizeof source);
    TQSTATUS b = list->GetValString("DB", database, sizeof database);
    list.reset();
    // USER and PSWD are not needed by a database file; the password is
    // neither kept nor logged.
    if (a != TQ_S_OK || b != TQ_S_OK || !safe_name(source) || !safe_name(database)) return TQDATA_E_BADNAME;
    // With root "/srv", DSN "main" and DB "log" the file is /srv/data/main/log.db.
    std::string path = root_ + "/data/" + source + "/" + database + ".db";
    auto db = std::make_shared<Database>();
    // SQLite usually sets the handle even when opening fails, and Database closes it on the early
    // return. FULLMUTEX makes SQLite serialize calls on the handle, which is needed because tables
    // and queries share it while each table locks only its own state.
    if (sqlite3_open_v2(path.c_str(), &db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
      return TQDATA_E_NOSOURCE;  // a missing file is never created here
    }
    // Waits up to 5000 ms for another connection's lock before reporting busy. It is set before
    // the journal mode is changed, since that change may itself have to wait for a lock.
    sqlite3_busy_timeout(db->db, 5000);
    // A write-ahead log: a commit appends to the log (synced, so a commit
    // survives a power loss as before) instead of writing a journal file,
    // and readers no longer wait for writers.  A file that cannot change its
    // mode keeps the old one.
    (void)db->Exec("PRAGMA journal_mode=WAL");
    return TQNewOut<Connection>(out, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY, std::move(db), source, database);
  }

 private:
  std::string root_;
};

}  // namespace

TQSTATUS TQEngineCreateDataModule(const char* rootDir, ITQModuleData** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // Only an empty root is refused here. A root that does not exist shows up later, when
  // CreateDataConn fails to open a file under it.
  if (rootDir == nullptr || *rootDir == '\0') return TQ_E_INVALIDARG;
  return TQNewOut<DataModule>(out, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY, rootDir);
}

TQSTATUS TQEngineCreateHierQuery(ITQObject* connection, const char* name, const char* sql, ITQHierQuery** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // The query needs the SQLite handle, which only this file's Connection class offers. The cast
  // gives null for a null pointer and for an object of another class, and both are refused below.
  auto* c = dynamic_cast<Connection*>(connection);
  if (c == nullptr || name == nullptr || *name == '\0' || sql == nullptr) return TQ_E_INVALIDARG;
  // One statement: text after it would be silently ignored.
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // Prepared only as a check, so bad SQL is reported at creation; Execute prepares the text again
  // on each run. Empty text or a lone comment prepares without error but gives no statement, hence
  // the test for null.
  if (sqlite3_prepare_v2(c->database()->db, sql, -1, &st, &tail) != SQLITE_OK || st == nullptr) {
    sqlite3_finalize(st);
    return TQDATA_E_DATABASE;
  }
  sqlite3_finalize(st);
  while (tail != nullptr && std::isspace(static_cast<unsigned char>(*tail))) ++tail;
  // The tail starts after the first statement's semicolon. "SELECT 1;  " leaves only spaces and
  // passes, one extra semicolon at the very end is tolerated, and "SELECT 1; SELECT 2" is refused.
  if (tail != nullptr && *tail != '\0' && !(tail[0] == ';' && tail[1] == '\0')) return TQ_E_INVALIDARG;
  return TQNewOut<HierQuery>(out, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY, c->database(), name, sql);
}
