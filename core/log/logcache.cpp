// The log caches.
#include "logcache.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <new>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "tqbuffer.h"
#include "tqlockguard.h"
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

// Entry blocks: room for a batch of ordinary entries in a few blocks, never
// less than a small block nor more than a large one; an entry too big for
// half a block gets a block of its own.
constexpr size_t kEntryBytes = 256;
constexpr size_t kMinBlock = 1024;
constexpr size_t kMaxBlock = 64 * 1024;
// Most bytes of spare blocks a cache keeps.
constexpr size_t kSpareBytes = 1024 * 1024;
constexpr size_t kAlign = alignof(std::max_align_t);

size_t Aligned(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

EntryBlock* NewBlock(size_t size) {
  void* raw = ::operator new(sizeof(EntryBlock) + size, std::nothrow);
  if (raw == nullptr) return nullptr;
  return new (raw) EntryBlock{nullptr, size, 0, 0};
}

// The local date and time of an entry, as TQGetCurrentDateTime gives it.
// The calendar fields are worked out once a second per thread: no lock and
// no time-zone conversion for each line.  (The process's zone is set when it
// starts; nothing in the system changes it later.)
void EntryDateTime(tagTQDATETIME* out) {
  struct LastSecond {
    time_t seconds = -1;
    tagTQDATETIME fields{};
  };
  thread_local LastSecond last;
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (now.tv_sec != last.seconds) {
    tagTQDATETIME fields{};
    struct tm local;
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
      // As TQGetCurrentDateTime: a time it cannot convert is all zeros.
      *out = tagTQDATETIME{};
      return;
    }
    fields.year = static_cast<TQSHORT>(local.tm_year + 1900);
    fields.month = static_cast<TQUSHORT>(local.tm_mon + 1);
    fields.day = static_cast<TQUSHORT>(local.tm_mday);
    fields.hour = static_cast<TQUSHORT>(local.tm_hour);
    fields.minute = static_cast<TQUSHORT>(local.tm_min);
    fields.second = static_cast<TQUSHORT>(local.tm_sec);
    last.fields = fields;
    last.seconds = now.tv_sec;
  }
  *out = last.fields;
  out->milliseconds = static_cast<TQUSHORT>(now.tv_usec / 1000);
}

}  // namespace

CacheMutex::CacheMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_, &attr);
  pthread_mutexattr_destroy(&attr);
}

CacheMutex::~CacheMutex() { pthread_mutex_destroy(&m_); }

LogCache::LogCache() = default;

LogCache::~LogCache() {
  // A derived cache has stopped the thread already; this covers a cache
  // whose derived part never ran (nothing is left to write then).
  ReleaseAll();
}

void LogCache::SetMsgDB(ITQMsgDB* db) {
  TQComPtr<ITQMsgDB> next = TQComPtr<ITQMsgDB>::share(db);
  TQLockGuard g(cache_mu_);
  msg_db_ = std::move(next);
}

void LogCache::FreeBlocks(EntryBlock* blocks) {
  while (blocks != nullptr) {
    EntryBlock* next = blocks->next;
    blocks->~EntryBlock();
    ::operator delete(blocks);
    blocks = next;
  }
}

void LogCache::AwaitCopies(EntryBlock* blocks) {
  for (EntryBlock* b = blocks; b != nullptr; b = b->next) {
    // A copy takes well under a microsecond; a writer descheduled in the
    // middle of one is let run.
    for (unsigned spins = 0; b->copying.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins >= 100) std::this_thread::yield();
    }
  }
}

void LogCache::ReturnBlocks(EntryBlock* blocks) {
  AwaitCopies(blocks);
  EntryBlock* drop = nullptr;
  {
    TQLockGuard s(spare_mu_);
    while (blocks != nullptr) {
      EntryBlock* next = blocks->next;
      if (blocks->size >= kMinBlock && blocks->size <= kMaxBlock && spare_bytes_ + blocks->size <= kSpareBytes) {
        blocks->next = spare_;
        spare_ = blocks;
        spare_bytes_ += blocks->size;
      } else {
        blocks->next = drop;
        drop = blocks;
      }
      blocks = next;
    }
  }
  FreeBlocks(drop);
}

EntryBlock* LogCache::SpareBlock(size_t size) {
  EntryBlock* small = nullptr;
  EntryBlock* found = nullptr;
  {
    TQLockGuard s(spare_mu_);
    while (spare_ != nullptr && found == nullptr) {
      EntryBlock* b = spare_;
      spare_ = b->next;
      spare_bytes_ -= b->size;
      if (b->size >= size) {
        found = b;
      } else {
        // Too small since the batch size grew: not kept.
        b->next = small;
        small = b;
      }
    }
  }
  FreeBlocks(small);
  if (found != nullptr) {
    found->next = nullptr;
    found->used = 0;
  }
  return found;
}

EntryBlock* LogCache::TakeBlock(size_t size) {
  EntryBlock* b = SpareBlock(size);
  return b != nullptr ? b : NewBlock(size);
}

void LogCache::FreeNodes(CacheListNode* list) {
  EntryBlock* blocks = nullptr;
  while (list != nullptr) {
    CacheListNode* next = list->next;
    delete[] list->entries;
    // The node's blocks join the others, to be kept or freed in one go.
    if (EntryBlock* b = list->blocks; b != nullptr) {
      while (b->next != nullptr) b = b->next;
      b->next = blocks;
      blocks = list->blocks;
    }
    delete list;
    list = next;
  }
  ReturnBlocks(blocks);
}

void LogCache::DropList(CacheListNode* list) {
  TQULONG n = 0;
  for (CacheListNode* node = list; node != nullptr; node = node->next) {
    AwaitCopies(node->blocks);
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
  // What was collected reaches the table it was collected for before that
  // table goes (closed, or another put in its place); the flush order is
  // held until the new one is in, so that no flush writes across the turn.
  TQLockGuard order(flush_order_mu_);
  Flush();
  TQLockGuard g(cache_mu_);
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
  TQLockGuard g(cache_mu_);
  if (thread_mod_ == nullptr) return;
  {
    TQLockGuard s(signal_mu_);
    if (running_) return;
  }
  TQComPtr<ITQThread> t;
  if (thread_mod_->CreateThread(t.put(), &RunLogCache, reinterpret_cast<std::uintptr_t>(this)) != TQ_S_OK || !t) {
    return;
  }
  {
    TQLockGuard s(signal_mu_);
    running_ = true;
    pending_ = 0;
  }
  thread_ = t;
  t->Resume();
}

bool LogCache::HasFlushThread() {
  TQLockGuard s(signal_mu_);
  return running_;
}

TQULONG LogCache::Interval() {
  TQLockGuard g(cache_mu_);
  return interval_;
}

TQULONG LogCache::BatchSize() {
  TQLockGuard g(cache_mu_);
  return batch_size_;
}

void LogCache::Signal(unsigned bit) {
  TQLockGuard s(signal_mu_);
  pending_ |= bit;
  signal_cv_.notify_all();
}

void LogCache::Handshake(unsigned bit) {
  TQLockGuard one(handshake_mu_);
  TQLockGuard s(signal_mu_);
  if (!running_) return;
  pending_ |= bit;
  const std::uint64_t ticket = ++requested_;
  signal_cv_.notify_all();
  while (answered_ < ticket && running_) signal_mu_.Wait(signal_cv_);
}

void LogCache::Enqueue(CacheListNode* node) {
  TQLockGuard q(queue_mu_);
  if (tail_ != nullptr) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
}

bool LogCache::CommitLocked() {
  auto* node = new (std::nothrow) CacheListNode{batch_, nullptr, count_, blocks_};
  void** fresh = node != nullptr ? NewBatch(batch_size_) : nullptr;
  if (fresh == nullptr) {
    // Without memory the batch cannot move on: write it on this thread
    // rather than overflow it.
    delete node;
    return false;
  }
  Enqueue(node);
  batch_ = fresh;
  blocks_ = nullptr;
  count_ = 0;
  return true;
}

void* LogCache::RoomLocked(size_t bytes, EntryBlock** block) {
  bytes = Aligned(bytes);
  if (blocks_ != nullptr && blocks_->size - blocks_->used >= bytes) {
    void* at = blocks_->Data() + blocks_->used;
    blocks_->used += bytes;
    *block = blocks_;
    return at;
  }
  if (bytes > block_size_ / 2) {
    // A block of its own, behind the current one so that the room left
    // there still serves the next entries.
    EntryBlock* own = TakeBlock(bytes);
    if (own == nullptr) return nullptr;
    own->used = bytes;
    if (blocks_ != nullptr) {
      own->next = blocks_->next;
      blocks_->next = own;
    } else {
      blocks_ = own;
    }
    *block = own;
    return own->Data();
  }
  EntryBlock* fresh = TakeBlock(block_size_);
  if (fresh == nullptr) return nullptr;
  fresh->next = blocks_;
  fresh->used = bytes;
  blocks_ = fresh;
  *block = fresh;
  return fresh->Data();
}

template <class Fill>
bool LogCache::CollectMade(size_t bytes, Fill fill) {
  bool wake = false;
  void* room = nullptr;
  EntryBlock* block = nullptr;
  {
    TQLockGuard g(cache_mu_);
    if (batch_ == nullptr) return false;
    if (static_cast<TQULONG>(count_) >= batch_size_) {
      // Only when a new batch could not be allocated: flush it here.
      g.Unlock();
      Flush();
      g.Lock();
      if (batch_ == nullptr || static_cast<TQULONG>(count_) >= batch_size_) return false;
    }
    room = RoomLocked(bytes, &block);
    if (room == nullptr) return false;
    // Under the lock, so that whoever takes the batch sees the copy coming.
    block->copying.fetch_add(1, std::memory_order_relaxed);
    batch_[count_++] = room;
    if (static_cast<TQULONG>(count_) == batch_size_) wake = CommitLocked();
  }
  // The bytes are copied after the cache lock is let go: the writers copy
  // at the same time and hold the lock only to take their room and slot.
  fill(room);
  block->copying.fetch_sub(1, std::memory_order_release);
  // Woken after the cache lock is let go: the other writers do not wait
  // behind the wake-up.
  if (wake) Signal(kFull);
  return true;
}

bool LogCache::Collect(void* entry) {
  bool wake = false;
  {
    TQLockGuard g(cache_mu_);
    if (batch_ == nullptr) return false;
    if (static_cast<TQULONG>(count_) >= batch_size_) {
      // Only when a new batch could not be allocated: flush it here.
      g.Unlock();
      Flush();
      g.Lock();
      if (batch_ == nullptr || static_cast<TQULONG>(count_) >= batch_size_) return false;
    }
    batch_[count_++] = entry;
    if (static_cast<TQULONG>(count_) == batch_size_) wake = CommitLocked();
  }
  if (wake) Signal(kFull);
  return true;
}

void LogCache::SetSchedule(TQULONG intervalMs, TQULONG batchSize) {
  if (HasFlushThread()) Handshake(kReschedule);
  TQLockGuard g(cache_mu_);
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
  block_size_ = std::min(std::max(size_t{batchSize} * kEntryBytes, kMinBlock), kMaxBlock);
  batch_ = NewBatch(batch_size_);
  if (old == nullptr) return;
  if (old_count == 0) {
    delete[] old;
    FreeBlocks(blocks_);
    blocks_ = nullptr;
  } else if (batch_ != nullptr && static_cast<TQULONG>(old_count) < batch_size_) {
    std::memcpy(batch_, old, sizeof(void*) * static_cast<size_t>(old_count));
    count_ = old_count;
    delete[] old;
  } else {
    // More entries wait than the new batch holds: they move to the queue
    // whole, ahead of the new batch, and are written with the next flush.
    EntryBlock* old_blocks = blocks_;
    blocks_ = nullptr;
    auto* node = new (std::nothrow) CacheListNode{old, nullptr, old_count, old_blocks};
    if (node == nullptr) {
      AwaitCopies(old_blocks);
      for (TQLONG i = 0; i < old_count; ++i) FreeEntry(old[i]);
      dropped_.fetch_add(static_cast<TQULONG>(old_count));
      delete[] old;
      FreeBlocks(old_blocks);
      return;
    }
    Enqueue(node);
    Signal(kFull);
  }
}

TQSTATUS LogCache::SetRotateSchedule(const char* expression) {
  bool have = false;
  {
    TQLockGuard g(cache_mu_);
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
  TQLockGuard order(flush_order_mu_);
  CacheListNode* list = nullptr;
  {
    TQLockGuard g(cache_mu_);
    TQLockGuard q(queue_mu_);
    if (count_ == 0 && head_ == nullptr) return;
    if (count_ > 0) {
      auto* node = new (std::nothrow) CacheListNode{batch_, nullptr, count_, blocks_};
      void** fresh = node != nullptr ? NewBatch(batch_size_) : nullptr;
      if (fresh != nullptr) {
        if (tail_ != nullptr) {
          tail_->next = node;
        } else {
          head_ = node;
        }
        tail_ = node;
        batch_ = fresh;
        blocks_ = nullptr;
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
  TQLockGuard order(flush_order_mu_);
  CacheListNode* list = nullptr;
  {
    TQLockGuard q(queue_mu_);
    list = head_;
    head_ = tail_ = nullptr;
  }
  if (list != nullptr) FlushNow(list);
}

TQLONGLONG LogCache::NextRotation() {
  TQLockGuard g(cache_mu_);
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
      TQLockGuard s(signal_mu_);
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
        signal_mu_.WaitUntil(signal_cv_, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
      }
    }
    if (rotate) Rotate();  // flushes first
    Flush();
    last_flush = TQGetTimeNS();
    if (rotate || (bits & kReschedule) != 0) next_rotation = NextRotation();
    if ((bits & (kStop | kReschedule)) != 0) {
      TQLockGuard s(signal_mu_);
      if (answered_ < ticket) answered_ = ticket;
      if ((bits & kStop) != 0) running_ = false;
      signal_cv_.notify_all();
      if ((bits & kStop) != 0) return;
    }
  }
}

void LogCache::StopThread() {
  if (HasFlushThread()) Handshake(kStop);
  TQLockGuard g(cache_mu_);
  thread_.reset();
}

void LogCache::ReleaseAll() {
  CacheListNode* list = nullptr;
  void** batch = nullptr;
  EntryBlock* blocks = nullptr;
  TQLONG count = 0;
  {
    TQLockGuard g(cache_mu_);
    TQLockGuard q(queue_mu_);
    list = head_;
    head_ = tail_ = nullptr;
    batch = batch_;
    blocks = blocks_;
    count = count_;
    batch_ = nullptr;
    blocks_ = nullptr;
    count_ = 0;
    delete rotation_;
    rotation_ = nullptr;
    thread_.reset();
  }
  AwaitCopies(blocks);
  if (batch != nullptr) {
    for (TQLONG i = 0; i < count; ++i) FreeEntry(batch[i]);
    dropped_.fetch_add(static_cast<TQULONG>(count));
    delete[] batch;
  }
  FreeBlocks(blocks);
  if (list != nullptr) DropList(list);
  {
    TQLockGuard s(spare_mu_);
    FreeBlocks(spare_);
    spare_ = nullptr;
    spare_bytes_ = 0;
  }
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
  TQLockGuard f(file_mu_);
  delete file_;
  file_ = nullptr;
  delete[] spare_chunk_.exchange(nullptr);
}

void EventCache::FreeEntry(void*) {
  // An entry lives in its batch's blocks and goes with them.
}

void EventCache::SetMsgDB(ITQMsgDB* db) {
  LogCache::SetMsgDB(db);
  TQLockGuard f(file_mu_);
  if (file_ != nullptr) file_->setMsgDB(db);
}

TQSTATUS EventCache::WriteLog(TQLONG type, TQULONG category, const char* text, const char* line) {
  if (text == nullptr) return TQ_S_OK;
  return WriteLog(type, category, text, std::strlen(text), line, line != nullptr ? std::strlen(line) : 0);
}

TQSTATUS EventCache::WriteLog(TQLONG type, TQULONG category, const char* text, size_t textLength, const char* line,
                              size_t lineLength) {
  if (text == nullptr) return TQ_S_OK;
  // Everything is worked out before the cache lock is taken, and the entry
  // is made in its room after the lock is let go.
  EventEntry head{};
  head.type = type;
  head.category = category;
  head.text_length = static_cast<TQULONG>(textLength);
  head.file_length = line != nullptr ? lineLength : textLength;
  EntryDateTime(&head.when);
  const size_t bytes = sizeof(EventEntry) + textLength + 1 + (line != nullptr ? lineLength + 1 : 0);
  CollectMade(bytes, [&](void* room) {
    auto* e = new (room) EventEntry(head);
    e->text = reinterpret_cast<char*>(e + 1);
    std::memcpy(e->text, text, textLength);
    e->text[textLength] = '\0';
    if (line != nullptr) {
      e->line = e->text + textLength + 1;
      std::memcpy(e->line, line, lineLength);
      e->line[lineLength] = '\0';
    }
  });
  return TQ_S_OK;
}

TQSTATUS EventCache::SetFileLog(const char* path, char rotate) {
  // What was collected reaches the file it was collected for before that
  // file closes or moves; the flush order is held until the new one is
  // open, so that no flush writes across the turn.
  TQLockGuard order(flush_order_mu_);
  Flush();
  TQComPtr<ITQMsgDB> db;
  {
    TQLockGuard g(cache_mu_);
    db = msg_db_;
  }
  TQSTATUS st = TQ_E_FAIL;
  {
    TQLockGuard f(file_mu_);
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
  // while the file turns go to the new one.  The flush order is held until
  // the new file is open, so that no flush writes across the turn.
  TQLockGuard order(flush_order_mu_);
  Flush();
  TQLockGuard f(file_mu_);
  if (file_ == nullptr) return TQ_S_OK;
  return file_->rotate() != 0 ? TQ_S_OK : TQ_E_FAIL;
}

void EventCache::FlushNow(CacheListNode* list) {
  for (CacheListNode* node = list; node != nullptr; node = node->next) AwaitCopies(node->blocks);
  TQComPtr<ITQTable> table;
  std::vector<TQComPtr<ITQColumn>> columns;
  {
    TQLockGuard g(cache_mu_);
    table = table_;
    if (table) columns = columns_;
  }
  bool have_file;
  {
    TQLockGuard f(file_mu_);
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
  char* chunk = have_file ? spare_chunk_.exchange(nullptr) : nullptr;
  if (have_file && chunk == nullptr) chunk = new (std::nothrow) char[kFileChunk];
  size_t held = 0;
  // Entries whose line waits in the chunk and that reached no table row:
  // they are lost, and counted, when the chunk cannot be written.
  TQULONG held_unsunk = 0;
  auto write_file = [&](const char* data, size_t length, TQULONG unsunk) {
    if (file_ok && length != 0) {
      TQLockGuard f(file_mu_);
      // A file closed meanwhile takes nothing either.
      if (file_ == nullptr || file_->writeFile(data, static_cast<int>(length)) < 0) file_ok = false;
    }
    if (!file_ok) dropped_.fetch_add(unsunk);
  };
  auto write_line = [&](const char* out, size_t length, bool unsunk) {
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
        write_line(e->line != nullptr ? e->line : e->text, e->file_length, !in_table);
      } else if (!in_table) {
        dropped_.fetch_add(1);
      }
      FreeEntry(e);
    }
  }
  if (chunk != nullptr) {
    write_file(chunk, held, held_unsunk);
    delete[] spare_chunk_.exchange(chunk);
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
    TQLockGuard g(cache_mu_);
    old = std::move(conn_);
    conn_ = TQComPtr<ITQDataConn>::share(conn);
  }
}

void HTTPCache::Attach(ITQTable* table, ITQDataConn* conn) {
  TQComPtr<ITQDataConn> old;
  {
    TQLockGuard g(cache_mu_);
    old = std::move(conn_);
    conn_ = TQComPtr<ITQDataConn>::share(conn);
    SetTableLocked(table);
  }
}

void HTTPCache::FreeEntry(void* entry) {
  // The entry lives in its batch's blocks, which go with the batch.
  waiting_bytes_.fetch_sub(static_cast<HTTPEntry*>(entry)->size);
}

TQSTATUS HTTPCache::WriteLog(ITQBuffer* record) {
  if (record == nullptr) return TQ_S_OK;
  const void* data = record->GetAddress();
  const TQULONG size = data != nullptr ? record->GetSize() : 0;
  // Counted before it is collected: a flush may write it at once.
  const std::size_t waiting = waiting_bytes_.fetch_add(size) + size;
  const bool collected = CollectMade(sizeof(HTTPEntry) + size, [&](void* room) {
    auto* e = new (room) HTTPEntry{size};
    if (size != 0) std::memcpy(e->Data(), data, size);
  });
  if (!collected) {
    waiting_bytes_.fetch_sub(size);
    return TQ_S_OK;
  }
  if (waiting > kWaitingBytes) {
    // The table is behind (or the batch is large): this writer writes
    // everything that waits, its own record included.
    Flush();
  } else if (!HasFlushThread()) {
    // Nobody may call Flush for a long time: the writer that fills a batch
    // writes the full batches, so the queue never grows without bound.
    FlushQueued();
  }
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

namespace {

// The number std::atoi reads from a field's value of `n` bytes, read in
// place: leading white space, a sign, then digits up to the first other
// byte; past the range of a long it saturates as strtol does before the
// narrowing.
TQLONG field_number(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  constexpr unsigned long long kLimit = static_cast<unsigned long long>(LONG_MAX) + 1;
  unsigned long long v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    if (v <= kLimit) v = v * 10 + static_cast<unsigned long long>(p[i] - '0');
  }
  long r;
  if (negative) {
    r = v >= kLimit ? LONG_MIN : -static_cast<long>(v);
  } else {
    r = v > static_cast<unsigned long long>(LONG_MAX) ? LONG_MAX : static_cast<long>(v);
  }
  return static_cast<TQLONG>(static_cast<int>(r));
}

}  // namespace

// Rows of a batch written between two offers of the CPU (about a tenth of
// a millisecond of work).
constexpr TQLONG kRowsBetweenYields = 16;

void HTTPCache::FlushNow(CacheListNode* list) {
  TQLockGuard flushing(flush_mu_);
  for (CacheListNode* node = list; node != nullptr; node = node->next) AwaitCopies(node->blocks);
  TQComPtr<ITQTable> table;
  TQComPtr<ITQMsgDB> db;
  TQComPtr<ITQDataConn> conn;
  std::vector<TQComPtr<ITQColumn>> columns;
  {
    TQLockGuard g(cache_mu_);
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
  // The ordinals of the field names met in this flush: a log's records
  // carry the same few names, so each is asked of the table once.
  struct KnownField {
    std::string name;
    TQULONG ordinal;
  };
  std::vector<KnownField> known;
  for (CacheListNode* node = list; node != nullptr; node = node->next) {
    for (TQLONG i = 0; i < node->count; ++i) {
      auto* entry = static_cast<HTTPEntry*>(node->entries[i]);
      waiting_bytes_.fetch_sub(entry->size);
      ++total;
      // A big batch takes milliseconds; every few rows the thread offers
      // the CPU to any thread waiting for it (a request), so that on a busy
      // CPU no request waits for the whole batch.
      if (total % kRowsBetweenYields == 0) std::this_thread::yield();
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
      const char* text = entry->Data();
      const TQULONG length = static_cast<TQULONG>(strnlen(text, entry->size));
      fields.clear();
      bool ok = TQParseHTTPLogRecord(text, length, &fields) == TQ_S_OK;
      for (size_t k = 0; ok && k < fields.size(); ++k) {
        const HTTPLogField& f = fields[k];
        const std::string_view fieldName(f.name, f.name_length);
        TQULONG ordinal = 0;
        for (const KnownField& kf : known) {
          if (kf.name == fieldName) {
            ordinal = kf.ordinal;
            break;
          }
        }
        if (ordinal == 0) {
          const std::string name(fieldName);
          if (table->GetColumnOrdinal(name.c_str(), &ordinal) != TQ_S_OK || ordinal == 0 ||
              ordinal >= columns.size() || !columns[ordinal]) {
            if (log != nullptr) TQLogMsg(log, db.get(), TQHTTPLOG_MSG_NOCOLUMN, TQEVENT_INFO, 1, name.c_str());
            ok = false;
            break;
          }
          known.push_back(KnownField{name, ordinal});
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
          number = field_number(f.value, f.value_length);
          data = &number;
        }
        TQULONG len;
        if (ctype == 7) {
          len = f.value_length;
          if (f.type == '2') data = f.value;  // a text column takes the digits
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
            const std::string name(fieldName), value(f.value, f.value_length);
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
