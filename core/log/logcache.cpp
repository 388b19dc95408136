// The log caches.
#include "logcache.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tqbuffer.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqmsg.h"

namespace {

constexpr TQULONG kMinInterval = 10000;
constexpr TQULONG kMaxInterval = 1800000;
constexpr TQULONG kMaxBatch = 65535;
// The flush period when no interval was recorded.
constexpr TQLONGLONG kDefaultPeriodMS = 60000;
// Most bytes of event lines handed to the log file in one write.
constexpr size_t kFileChunk = 64 * 1024;

TQULONG RunLogCache(std::uintptr_t cache) {
  reinterpret_cast<LogCache*>(cache)->RunCache();
  return 0;
}

void** NewBatch(TQULONG size) { return new (std::nothrow) void*[size](); }

}  // namespace

LogCache::LogCache() = default;

LogCache::~LogCache() {
  // A derived cache has stopped the thread already; this covers a cache
  // whose derived part never ran (nothing is left to write then).
  ReleaseAll();
}

void LogCache::SetMsgDB(ITQMsgDB* db) {
  TQComPtr<ITQMsgDB> next = TQComPtr<ITQMsgDB>::share(db);
  std::lock_guard<std::mutex> g(cache_mu_);
  msg_db_ = std::move(next);
}

void LogCache::FreeNodes(CacheListNode* list) {
  while (list != nullptr) {
    CacheListNode* next = list->next;
    delete[] list->entries;
    delete list;
    list = next;
  }
}

void LogCache::DropList(CacheListNode* list) {
  TQULONG n = 0;
  for (CacheListNode* node = list; node != nullptr; node = node->next) {
    for (TQLONG i = 0; i < node->count; ++i) {
      FreeEntry(node->entries[i]);
      ++n;
    }
  }
  dropped_.fetch_add(n);
  FreeNodes(list);
}

void LogCache::FlushNow(CacheListNode* list) { DropList(list); }

void LogCache::SetTable(ITQTable* table) {
  std::lock_guard<std::mutex> g(cache_mu_);
  SetTableLocked(table);
}

void LogCache::SetTableLocked(ITQTable* table) {
  columns_.clear();
  table_ = TQComPtr<ITQTable>::share(table);
  if (!table_) return;
  TQULONG count = 0;
  if (table_->GetColumnCount(&count) != TQ_S_OK) count = 0;
  try {
    columns_.resize(count + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (TQULONG i = 1; i <= count; ++i) {
    if (table_->GetColumn(i, columns_[i].put()) != TQ_S_OK) columns_[i].reset();
  }
}

void LogCache::Init() {
  std::lock_guard<std::mutex> g(cache_mu_);
  if (thread_mod_ == nullptr) return;
  {
    std::lock_guard<std::mutex> s(signal_mu_);
    if (running_) return;
  }
  TQComPtr<ITQThread> t;
  if (thread_mod_->CreateThread(t.put(), &RunLogCache, reinterpret_cast<std::uintptr_t>(this)) != TQ_S_OK ||
      !t) {
    return;
  }
  {
    std::lock_guard<std::mutex> s(signal_mu_);
    running_ = true;
    pending_ = 0;
  }
  thread_ = t;
  t->Resume();
}

bool LogCache::HasFlushThread() {
  std::lock_guard<std::mutex> s(signal_mu_);
  return running_;
}

TQULONG LogCache::Interval() {
  std::lock_guard<std::mutex> g(cache_mu_);
  return interval_;
}

TQULONG LogCache::BatchSize() {
  std::lock_guard<std::mutex> g(cache_mu_);
  return batch_size_;
}

void LogCache::Signal(unsigned bit) {
  std::lock_guard<std::mutex> s(signal_mu_);
  pending_ |= bit;
  signal_cv_.notify_all();
}

void LogCache::Handshake(unsigned bit) {
  std::lock_guard<std::mutex> one(handshake_mu_);
  std::unique_lock<std::mutex> s(signal_mu_);
  if (!running_) return;
  pending_ |= bit;
  const std::uint64_t ticket = ++requested_;
  signal_cv_.notify_all();
  signal_cv_.wait(s, [&] { return answered_ >= ticket || !running_; });
}

void LogCache::Enqueue(CacheListNode* node) {
  std::lock_guard<std::mutex> q(queue_mu_);
  if (tail_ != nullptr) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
}

void LogCache::CommitLocked() {
  auto* node = new (std::nothrow) CacheListNode{batch_, nullptr, count_};
  void** fresh = node != nullptr ? NewBatch(batch_size_) : nullptr;
  if (fresh == nullptr) {
    // Without memory the batch cannot move on: write it on this thread
    // rather than overflow it.
    delete node;
    return;
  }
  Enqueue(node);
  batch_ = fresh;
  count_ = 0;
  Signal(kFull);
}

bool LogCache::Collect(void* entry) {
  std::unique_lock<std::mutex> g(cache_mu_);
  if (batch_ == nullptr) return false;
  if (static_cast<TQULONG>(count_) >= batch_size_) {
    // Only when a new batch could not be allocated: flush it here.
    g.unlock();
    Flush();
    g.lock();
    if (batch_ == nullptr || static_cast<TQULONG>(count_) >= batch_size_) return false;
  }
  batch_[count_++] = entry;
  if (static_cast<TQULONG>(count_) == batch_size_) CommitLocked();
  return true;
}

void LogCache::SetSchedule(TQULONG intervalMs, TQULONG batchSize) {
  if (HasFlushThread()) Handshake(kReschedule);
  std::lock_guard<std::mutex> g(cache_mu_);
  void** old = batch_;
  const TQLONG old_count = count_;
  batch_ = nullptr;
  count_ = 0;
  if (intervalMs != 0 && intervalMs < kMinInterval) intervalMs = kMinInterval;
  if (intervalMs > kMaxInterval) intervalMs = kMaxInterval;
  if (batchSize == 0 || batchSize > kMaxBatch) batchSize = kMaxBatch;
  interval_ = intervalMs;
  period_ms_.store(intervalMs);
  batch_size_ = batchSize;
  batch_ = NewBatch(batch_size_);
  if (old == nullptr) return;
  if (old_count == 0) {
    delete[] old;
  } else if (batch_ != nullptr && static_cast<TQULONG>(old_count) < batch_size_) {
    std::memcpy(batch_, old, sizeof(void*) * static_cast<size_t>(old_count));
    count_ = old_count;
    delete[] old;
  } else {
    // More entries wait than the new batch holds: they move to the queue
    // whole, ahead of the new batch, and are written with the next flush.
    auto* node = new (std::nothrow) CacheListNode{old, nullptr, old_count};
    if (node == nullptr) {
      for (TQLONG i = 0; i < old_count; ++i) FreeEntry(old[i]);
      dropped_.fetch_add(static_cast<TQULONG>(old_count));
      delete[] old;
      return;
    }
    Enqueue(node);
    Signal(kFull);
  }
}

TQSTATUS LogCache::SetRotateSchedule(const char* expression) {
  bool have = false;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    delete rotation_;
    rotation_ = new (std::nothrow) TQTimeExp();
    if (rotation_ != nullptr && (expression == nullptr || rotation_->SetTimeExp(expression) != TQ_S_OK)) {
      delete rotation_;
      rotation_ = nullptr;
    }
    have = rotation_ != nullptr;
  }
  if (!have) return TQ_E_FAIL;
  if (HasFlushThread()) Handshake(kReschedule);
  return TQ_S_OK;
}

void LogCache::Flush() {
  CacheListNode* list = nullptr;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    std::lock_guard<std::mutex> q(queue_mu_);
    if (count_ == 0 && head_ == nullptr) return;
    if (count_ > 0) {
      auto* node = new (std::nothrow) CacheListNode{batch_, nullptr, count_};
      void** fresh = node != nullptr ? NewBatch(batch_size_) : nullptr;
      if (fresh != nullptr) {
        if (tail_ != nullptr) {
          tail_->next = node;
        } else {
          head_ = node;
        }
        tail_ = node;
        batch_ = fresh;
        count_ = 0;
      } else {
        delete node;
      }
    }
    list = head_;
    head_ = tail_ = nullptr;
  }
  if (list != nullptr) FlushNow(list);
}

void LogCache::FlushQueued() {
  CacheListNode* list = nullptr;
  {
    std::lock_guard<std::mutex> q(queue_mu_);
    list = head_;
    head_ = tail_ = nullptr;
  }
  if (list != nullptr) FlushNow(list);
}

TQLONGLONG LogCache::NextRotation() {
  std::lock_guard<std::mutex> g(cache_mu_);
  if (rotation_ == nullptr) return 0;
  return static_cast<TQLONGLONG>(rotation_->CalcNextTimeout(static_cast<time_t>(TQGetWallSeconds())));
}

void LogCache::RunCache() {
  TQLONGLONG next_rotation = NextRotation();
  TQLONGLONG last_flush = TQGetTimeNS();
  for (;;) {
    unsigned bits = 0;
    std::uint64_t ticket = 0;
    bool timer = false;
    bool rotate = false;
    {
      std::unique_lock<std::mutex> s(signal_mu_);
      for (;;) {
        bits = pending_;
        pending_ = 0;
        ticket = requested_;
        // Read without the cache lock: writers take the cache lock before
        // this one.
        const TQULONG recorded = period_ms_.load();
        const TQLONGLONG period = recorded != 0 ? recorded : kDefaultPeriodMS;
        const TQLONGLONG since = TQGetElapsedMS(last_flush);
        timer = since >= period;
        rotate = next_rotation != 0 && TQGetWallSeconds() >= next_rotation;
        if (bits != 0 || timer || rotate) break;
        // Wake at least once a second, so that rotation and flush times
        // follow the clock even when it is set.
        TQLONGLONG wait_ms = period - since;
        if (wait_ms > 1000) wait_ms = 1000;
        if (wait_ms < 1) wait_ms = 1;
        signal_cv_.wait_for(s, std::chrono::milliseconds(wait_ms));
      }
    }
    if (rotate) Rotate();  // flushes first
    Flush();
    last_flush = TQGetTimeNS();
    if (rotate || (bits & kReschedule) != 0) next_rotation = NextRotation();
    if ((bits & (kStop | kReschedule)) != 0) {
      std::lock_guard<std::mutex> s(signal_mu_);
      if (answered_ < ticket) answered_ = ticket;
      if ((bits & kStop) != 0) running_ = false;
      signal_cv_.notify_all();
      if ((bits & kStop) != 0) return;
    }
  }
}

void LogCache::StopThread() {
  if (HasFlushThread()) Handshake(kStop);
  std::lock_guard<std::mutex> g(cache_mu_);
  thread_.reset();
}

void LogCache::ReleaseAll() {
  CacheListNode* list = nullptr;
  void** batch = nullptr;
  TQLONG count = 0;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    std::lock_guard<std::mutex> q(queue_mu_);
    list = head_;
    head_ = tail_ = nullptr;
    batch = batch_;
    count = count_;
    batch_ = nullptr;
    count_ = 0;
    delete rotation_;
    rotation_ = nullptr;
    thread_.reset();
  }
  if (batch != nullptr) {
    for (TQLONG i = 0; i < count; ++i) FreeEntry(batch[i]);
    dropped_.fetch_add(static_cast<TQULONG>(count));
    delete[] batch;
  }
  if (list != nullptr) DropList(list);
  SetTable(nullptr);
  SetMsgDB(nullptr);
}

// ---------------------------------------------------------------------------
// Event cache.

EventCache::~EventCache() { Shutdown(); }

void EventCache::Shutdown() {
  StopThread();
  Flush();  // without a flush thread, what was collected still reaches the sinks
  ReleaseAll();
  std::lock_guard<std::mutex> f(file_mu_);
  delete file_;
  file_ = nullptr;
}

void EventCache::FreeEntry(void* entry) {
  auto* e = static_cast<EventEntry*>(entry);
  if (e == nullptr) return;
  delete[] e->text;
  delete[] e->line;
  delete e;
}

void EventCache::SetMsgDB(ITQMsgDB* db) {
  LogCache::SetMsgDB(db);
  std::lock_guard<std::mutex> f(file_mu_);
  if (file_ != nullptr) file_->setMsgDB(db);
}

TQSTATUS EventCache::WriteLog(TQLONG type, TQULONG category, const char* text, const char* line) {
  if (text == nullptr) return TQ_S_OK;
  auto* e = new (std::nothrow) EventEntry{};
  if (e == nullptr) return TQ_S_OK;
  const size_t tl = std::strlen(text);
  e->type = type;
  e->category = category;
  e->text = new (std::nothrow) char[tl + 1];
  e->text_length = static_cast<TQULONG>(tl);
  if (line != nullptr) {
    const size_t ll = std::strlen(line);
    e->line = new (std::nothrow) char[ll + 1];
    if (e->line != nullptr) std::memcpy(e->line, line, ll + 1);
  }
  if (e->text == nullptr) {
    FreeEntry(e);
    return TQ_S_OK;
  }
  std::memcpy(e->text, text, tl + 1);
  TQGetCurrentDateTime(&e->when);
  if (!Collect(e)) FreeEntry(e);
  return TQ_S_OK;
}

TQSTATUS EventCache::SetFileLog(const char* path, char rotate) {
  TQComPtr<ITQMsgDB> db;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    db = msg_db_;
  }
  TQSTATUS st = TQ_E_FAIL;
  {
    std::lock_guard<std::mutex> f(file_mu_);
    if (file_ != nullptr) {
      file_->closeFile();
      delete file_;
      file_ = nullptr;
    }
    if (path != nullptr) {
      file_ = new (std::nothrow) LogFile();
      if (file_ != nullptr) {
        file_->setMsgDB(db.get());
        if (file_->openFile(path, rotate) != 0) st = TQ_S_OK;
      }
    }
  }
  return st;
}

TQSTATUS EventCache::Rotate() {
  // The entries collected so far go to the old file; entries collected
  // while the file turns go to the new one.
  Flush();
  std::lock_guard<std::mutex> f(file_mu_);
  if (file_ == nullptr) return TQ_S_OK;
  return file_->rotate() != 0 ? TQ_S_OK : TQ_E_FAIL;
}

void EventCache::FlushNow(CacheListNode* list) {
  TQComPtr<ITQTable> table;
  std::vector<TQComPtr<ITQColumn>> columns;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    table = table_;
    if (table) columns = columns_;
  }
  bool have_file;
  {
    std::lock_guard<std::mutex> f(file_mu_);
    have_file = file_ != nullptr;
  }
  if (!table && !have_file) {
    DropList(list);
    return;
  }
  // Ordinals and sizes, once per flush.
  struct Col {
    TQULONG ordinal = 0;
    TQULONG size = 4;
  } id, time{0, 16}, type, category, text;
  if (table) {
    auto look = [&](const char* name, Col* c, bool sized) {
      if (table->GetColumnOrdinal(name, &c->ordinal) != TQ_S_OK) c->ordinal = 0;
      if (sized && c->ordinal != 0 && c->ordinal < columns.size() && columns[c->ordinal]) {
        TQULONG size = 0;
        if (columns[c->ordinal]->GetSize(&size) == TQ_S_OK) c->size = size;
      }
    };
    look("evtid", &id, true);
    look("evttime", &time, true);
    look("evttype", &type, true);
    look("evtcategory", &category, true);
    look("evtstring", &text, false);
  }
  // A number column takes as many bytes as it holds, never more than the word.
  auto word = [](const Col& c) { return c.size > 4 ? TQULONG(4) : c.size; };
  // A time column declared without a size (DATETIME, TIMESTAMP, BLOB)
  // reports none: it takes the whole 16-byte record.
  auto stamp = [](const Col& c) { return c.size == 0 || c.size > 16 ? TQULONG(16) : c.size; };
  // Lines for the file are gathered and written a chunk at a time: one
  // write for a batch of ordinary lines rather than one per line.  Without
  // memory for the chunk each line is written by itself.
  bool file_ok = true;
  char* chunk = have_file ? new (std::nothrow) char[kFileChunk] : nullptr;
  size_t held = 0;
  // Entries whose line waits in the chunk and that reached no table row:
  // they are lost, and counted, when the chunk cannot be written.
  TQULONG held_unsunk = 0;
  auto write_file = [&](const char* data, size_t length, TQULONG unsunk) {
    if (file_ok && length != 0) {
      std::lock_guard<std::mutex> f(file_mu_);
      // A file closed meanwhile takes nothing either.
      if (file_ == nullptr || file_->writeFile(data, static_cast<int>(length)) < 0) file_ok = false;
    }
    if (!file_ok) dropped_.fetch_add(unsunk);
  };
  auto write_line = [&](const char* out, bool unsunk) {
    const size_t length = std::strlen(out);
    if (chunk == nullptr || !file_ok) {
      write_file(out, length, unsunk ? 1 : 0);
      return;
    }
    if (held + length > kFileChunk) {
      write_file(chunk, held, held_unsunk);
      held = 0;
      held_unsunk = 0;
    }
    if (length >= kFileChunk) {
      write_file(out, length, unsunk ? 1 : 0);
    } else {
      std::memcpy(chunk + held, out, length);
      held += length;
      if (unsunk) ++held_unsunk;
    }
  };
  for (CacheListNode* node = list; node != nullptr; node = node->next) {
    for (TQLONG i = 0; i < node->count; ++i) {
      auto* e = static_cast<EventEntry*>(node->entries[i]);
      bool in_table = false;
      if (table) {
        if (row_flag_ != nullptr) row_flag_->store(1);
        if (table->NewRow() == TQ_S_OK) {
          if (id.ordinal != 0) table->SetColumnValue(id.ordinal, &e->category, word(id));
          if (time.ordinal != 0) table->SetColumnValue(time.ordinal, &e->when, stamp(time));
          if (type.ordinal != 0) table->SetColumnValue(type.ordinal, &e->type, word(type));
          if (category.ordinal != 0) table->SetColumnValue(category.ordinal, &e->category, word(category));
          if (text.ordinal != 0) table->SetColumnValue(text.ordinal, e->text, e->text_length);
          in_table = table->AddRow(0, 0) == TQ_S_OK;
        }
        if (row_flag_ != nullptr) row_flag_->store(0);
      }
      if (have_file) {
        write_line(e->line != nullptr ? e->line : e->text, !in_table);
      } else if (!in_table) {
        dropped_.fetch_add(1);
      }
      FreeEntry(e);
    }
  }
  if (chunk != nullptr) {
    write_file(chunk, held, held_unsunk);
    delete[] chunk;
  }
  FreeNodes(list);
}

// ---------------------------------------------------------------------------
// HTTP cache.

HTTPCache::~HTTPCache() {
  StopThread();
  ReleaseAll();
  SetConnection(nullptr);
}

void HTTPCache::SetConnection(ITQDataConn* conn) {
  TQComPtr<ITQDataConn> old;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    old = std::move(conn_);
    conn_ = TQComPtr<ITQDataConn>::share(conn);
  }
}

void HTTPCache::Attach(ITQTable* table, ITQDataConn* conn) {
  TQComPtr<ITQDataConn> old;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    old = std::move(conn_);
    conn_ = TQComPtr<ITQDataConn>::share(conn);
    SetTableLocked(table);
  }
}

void HTTPCache::FreeEntry(void* entry) {
  TQComPtr<ITQBuffer> drop(static_cast<ITQBuffer*>(entry));  // the entry's reference
}

TQSTATUS HTTPCache::WriteLog(ITQBuffer* record) {
  if (record == nullptr) return TQ_S_OK;
  TQComPtr<ITQBuffer> held = TQComPtr<ITQBuffer>::share(record);
  if (!Collect(held.get())) return TQ_S_OK;
  held.detach();  // the cache's entry now
  // Nobody may call Flush for a long time: the writer that fills a batch
  // writes the full batches, so the queue never grows without bound.
  if (!HasFlushThread()) FlushQueued();
  return TQ_S_OK;
}

TQSTATUS TQParseHTTPLogRecord(const char* record, TQULONG length, std::vector<HTTPLogField>* fields) {
  const char* p = record;
  const char* end = record + length;
  auto find_sep = [&](const char* from) -> const char* {
    if (static_cast<TQULONG>(end - from) < TQLOG_SEPARATOR_LEN) return nullptr;
    const char* last = end - TQLOG_SEPARATOR_LEN;
    for (const char* q = from; q <= last; ++q) {
      if (std::memcmp(q, TQLOG_SEPARATOR, TQLOG_SEPARATOR_LEN) == 0) return q;
    }
    return nullptr;
  };
  while (p < end) {
    const char* sep = find_sep(p);
    if (sep == nullptr) return TQ_S_OK;  // the rest names no field: the record ends here
    HTTPLogField f{};
    f.name = p;
    f.name_length = static_cast<TQULONG>(sep - p);
    const char* t = sep + TQLOG_SEPARATOR_LEN;
    if (t >= end) return TQ_E_FAIL;  // no type character
    f.type = *t;
    f.value = t + 1;
    const char* next;
    if (f.type == '3') {
      if (static_cast<TQULONG>(end - f.value) < 16 + TQLOG_SEPARATOR_LEN) return TQ_E_FAIL;
      f.value_length = 16;
      next = f.value + 16 + TQLOG_SEPARATOR_LEN;
    } else {
      const char* vend = find_sep(f.value);
      if (vend == nullptr) return TQ_E_FAIL;  // a value without its closing separator
      f.value_length = static_cast<TQULONG>(vend - f.value);
      next = vend + TQLOG_SEPARATOR_LEN;
    }
    fields->push_back(f);
    p = next;
  }
  return TQ_S_OK;
}

void HTTPCache::FlushNow(CacheListNode* list) {
  std::lock_guard<std::mutex> flushing(flush_mu_);
  TQComPtr<ITQTable> table;
  TQComPtr<ITQMsgDB> db;
  TQComPtr<ITQDataConn> conn;
  std::vector<TQComPtr<ITQColumn>> columns;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    table = table_;
    db = msg_db_;
    if (table) {
      conn = conn_;
      columns = columns_;
    }
  }
  ITQEventLog* log = event_log_.load();
  if (!table) {
    DropList(list);
    return;
  }
  // The rows of a flush go in one transaction: one commit for the batch
  // instead of one per row.  Without one (none can be begun) each row
  // commits by itself.
  const bool in_trans = conn && conn->BeginTrans() == TQ_S_OK;
  TQULONG added = 0;
  TQLONG total = 0;
  bool stopped = false;
  std::vector<HTTPLogField> fields;
  for (CacheListNode* node = list; node != nullptr; node = node->next) {
    for (TQLONG i = 0; i < node->count; ++i) {
      TQComPtr<ITQBuffer> buf(static_cast<ITQBuffer*>(node->entries[i]));  // the entry's reference
      ++total;
      if (stopped) {
        dropped_.fetch_add(1);
        continue;
      }
      if (table->NewRow() != TQ_S_OK) {
        // The rest of the list is not written; it is freed and counted.
        if (log != nullptr) TQLogMsg(log, db.get(), TQHTTPLOG_MSG_NEWROW, TQEVENT_INFO, 1);
        stopped = true;
        dropped_.fetch_add(1);
        continue;
      }
      const char* text = reinterpret_cast<const char*>(buf->GetAddress());
      const TQULONG size = text != nullptr ? buf->GetSize() : 0;
      const TQULONG length = static_cast<TQULONG>(text != nullptr ? strnlen(text, size) : 0);
      fields.clear();
      bool ok = TQParseHTTPLogRecord(text, length, &fields) == TQ_S_OK;
      for (size_t k = 0; ok && k < fields.size(); ++k) {
        const HTTPLogField& f = fields[k];
        std::string name(f.name, f.name_length);
        std::string value(f.value, f.value_length);
        TQULONG ordinal = 0;
        if (table->GetColumnOrdinal(name.c_str(), &ordinal) != TQ_S_OK || ordinal == 0 ||
            ordinal >= columns.size() || !columns[ordinal]) {
          if (log != nullptr) TQLogMsg(log, db.get(), TQHTTPLOG_MSG_NOCOLUMN, TQEVENT_INFO, 1, name.c_str());
          ok = false;
          break;
        }
        ITQColumn* col = columns[ordinal].get();
        TQULONG ctype = 0;
        if (col->GetType(&ctype) != TQ_S_OK) {
          if (log != nullptr) TQLogMsg(log, db.get(), TQHTTPLOG_MSG_COLTYPE, TQEVENT_INFO, 1, TQLONG(ordinal));
          ok = false;
          break;
        }
        TQLONG number = 0;
        const void* data = f.value;
        if (f.type == '2') {
          number = std::atoi(value.c_str());
          data = &number;
        }
        TQULONG len;
        if (ctype == 7) {
          len = f.value_length;
          if (f.type == '2') data = value.c_str();  // a text column takes the digits
        } else if (ctype == 6 && f.type == '2') {
          len = 4;
        } else {
          TQULONG csize = 0;
          // A column that reports no size takes the whole value.
          len = col->GetSize(&csize) == TQ_S_OK && csize != 0 ? csize : f.value_length;
          // Never more than the value holds.
          const TQULONG have = f.type == '2' ? 4 : f.value_length;
          if (len > have) len = have;
        }
        if (table->SetColumnValue(ordinal, data, len) != TQ_S_OK) {
          if (log != nullptr) {
            TQLogMsg(log, db.get(), TQHTTPLOG_MSG_SETCOLUMN, TQEVENT_INFO, 1, name.c_str(), value.c_str());
          }
          ok = false;
          break;
        }
      }
      if (ok) {
        if (table->AddRow(0, 0) == TQ_S_OK) {
          ++added;
        } else {
          dropped_.fetch_add(1);
        }
      } else {
        table->ClearRow();
        dropped_.fetch_add(1);
      }
    }
  }
  FreeNodes(list);
  if (in_trans && conn->EndTrans(1) != TQ_S_OK) {
    // The batch's rows did not reach the table: the transaction is undone
    // (not left open over later flushes) and its rows counted as dropped.
    conn->EndTrans(0);
    dropped_.fetch_add(added);
  }
  if (log != nullptr) TQLogMsg(log, db.get(), TQHTTPLOG_MSG_FLUSHED, TQEVENT_INFO, 1, total);
}
