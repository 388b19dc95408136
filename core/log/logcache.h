// The log caches: entries handed to a log are collected into batches and
// written later, by a flush thread of the cache or when the owner asks, into
// a database table and (for the event log) a text log file.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "logfile.h"
#include "timeexp.h"
#include "tqengine.h"
#include "tqeventlog.h"
#include "tqhelpers.h"
#include "tqnls.h"
#include "tqthread.h"
#include "tqplainmutex.h"
#include "tqthreadsafety.h"

// Heap bytes that the entries of one batch are made in, a block at a time,
// so that collecting an entry allocates nothing of its own.
struct EntryBlock {
  EntryBlock* next;
  size_t size;  // usable bytes after the header
  size_t used;
  // Entries whose room was taken here and whose bytes a writer is still
  // copying in, after it let go of the cache lock.
  std::atomic<TQULONG> copying;
  char* Data() { return reinterpret_cast<char*>(this + 1); }
};

// One full (or flushed) batch.
struct CacheListNode {
  void** entries;
  CacheListNode* next;
  TQLONG count;
  EntryBlock* blocks;  // where its entries live (event cache), or null
};

// The cache lock.  Writers hold it for a few dozen instructions (to take an
// entry's room and slot in the batch), so a writer that finds it taken spins
// a moment before it sleeps instead of paying a sleep and a wake-up for
// every clash.
class TQ_CAPABILITY("mutex") CacheMutex {
 public:
  CacheMutex();
  ~CacheMutex();
  CacheMutex(const CacheMutex&) = delete;
  CacheMutex& operator=(const CacheMutex&) = delete;
  void lock() TQ_ACQUIRE() { pthread_mutex_lock(&m_); }
  void unlock() TQ_RELEASE() { pthread_mutex_unlock(&m_); }
  bool try_lock() TQ_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&m_) == 0; }

 private:
  pthread_mutex_t m_;
};

// The separator between the parts of an HTTP log record.
inline constexpr char TQLOG_SEPARATOR[] = "[TQL]";
inline constexpr TQULONG TQLOG_SEPARATOR_LEN = 5;

// Messages of the HTTP cache (database "tqhttplog").
constexpr TQULONG TQHTTPLOG_MSG_NEWROW = 0x801a0001u;
constexpr TQULONG TQHTTPLOG_MSG_NOCOLUMN = 0x801a0002u;
constexpr TQULONG TQHTTPLOG_MSG_COLTYPE = 0x801a0003u;
constexpr TQULONG TQHTTPLOG_MSG_SETCOLUMN = 0x801a0004u;
constexpr TQULONG TQHTTPLOG_MSG_FLUSHED = 0x801a0005u;

class LogCache {
 public:
  LogCache();
  virtual ~LogCache();
  LogCache(const LogCache&) = delete;
  LogCache& operator=(const LogCache&) = delete;

  // Flushes and rotates (event cache); 0 here.
  virtual TQSTATUS Rotate() { return TQ_S_OK; }
  // Holds `db` (one reference) in place of the held database.
  virtual void SetMsgDB(ITQMsgDB* db);
  // Writes the entries of `list` and frees every node and entry.
  virtual void FlushNow(CacheListNode* list);

  // Writes what was collected, then replaces the table and loads its
  // columns; null detaches.
  void SetTable(ITQTable* table);
  // Starts the flush thread when none runs and a thread module is set.
  void Init();
  // Records the interval (0, or 10000 to 1800000 ms) and the batch size (1 to
  // 65535) and gives the cache a current batch.
  void SetSchedule(TQULONG intervalMs, TQULONG batchSize);
  // Replaces the rotation expression: 0, or 0x8024000d when it does not parse
  // (the cache then has none).
  TQSTATUS SetRotateSchedule(const char* expression);
  // Hands everything collected to FlushNow, oldest first.
  void Flush();
  // Hands the full batches waiting in the queue to FlushNow.
  void FlushQueued();

  TQULONG Interval();
  TQULONG BatchSize();
  // Entries dropped unwritten (no table and no file) so far.
  TQULONG Dropped() const { return dropped_.load(); }
  bool HasFlushThread();

  // Set by the owner; no references.
  std::atomic<ITQEventLog*> event_log_{nullptr};
  ITQEventMgr* event_mgr_ = nullptr;
  ITQModuleThread* thread_mod_ = nullptr;

  // The flush thread's body.
  void RunCache();

 protected:
  // Adds one entry to the current batch; false when there is no batch yet
  // (the caller then frees the entry).  Holds the cache lock.
  bool Collect(void* entry);
  // Takes room for an entry of `bytes` bytes in the current batch's blocks
  // and adds it (the entry is the room); `fill(room)` then makes the entry
  // there outside the cache lock.  False when there is no batch yet or no
  // memory (nothing was made then).
  template <class Fill>
  bool CollectMade(size_t bytes, Fill fill);
  // Waits until no writer is still copying an entry into `blocks`: before
  // entries are read, and before blocks are kept or freed.
  static void AwaitCopies(EntryBlock* blocks);
  // Frees one entry that will not be written (its copy is whole).
  virtual void FreeEntry(void* entry) = 0;
  // Frees every entry of `list` and the nodes, counting them as dropped.
  void DropList(CacheListNode* list);
  // Frees the nodes of `list`; their blocks are kept for later batches.
  void FreeNodes(CacheListNode* list);
  static void FreeBlocks(EntryBlock* blocks);
  // Keeps `blocks` as spares up to a limit and frees the rest.
  void ReturnBlocks(EntryBlock* blocks);
  // A spare block of at least `size` bytes, or null.
  EntryBlock* SpareBlock(size_t size);
  // Stops the flush thread (stop handshake; its last flush goes through the
  // caller's FlushNow).  Every derived destructor calls it first.
  void StopThread();
  // Frees what is left (current batch, queue, table, columns, database).
  void ReleaseAll();
  // SetTable with the cache lock held.
  void SetTableLocked(ITQTable* table) TQ_REQUIRES(cache_mu_);

  CacheMutex cache_mu_;  // current batch, count, schedules, table
  void** batch_ TQ_GUARDED_BY(cache_mu_) = nullptr;
  EntryBlock* blocks_ TQ_GUARDED_BY(cache_mu_) = nullptr;  // the current batch's blocks, newest first
  size_t block_size_ TQ_GUARDED_BY(cache_mu_) = 0;         // usual block size for the batch size
  TQMutex queue_mu_;                                       // queue
  // Held from taking a list through writing it, so that lists taken one
  // after the other (a writer's full batch, the host's interval flush) are
  // written in that order.  Recursive: a flush that logs may flush again.
  TQRecursiveMutex flush_order_mu_;
  CacheListNode* head_ TQ_GUARDED_BY(queue_mu_) = nullptr;
  CacheListNode* tail_ TQ_GUARDED_BY(queue_mu_) = nullptr;
  TQULONG interval_ TQ_GUARDED_BY(cache_mu_) = 0;
  TQULONG batch_size_ TQ_GUARDED_BY(cache_mu_) = 0;
  TQLONG count_ TQ_GUARDED_BY(cache_mu_) = 0;
  TQTimeExp* rotation_ TQ_GUARDED_BY(cache_mu_) = nullptr;
  TQComPtr<ITQTable> table_ TQ_GUARDED_BY(cache_mu_);
  std::vector<TQComPtr<ITQColumn>> columns_ TQ_GUARDED_BY(cache_mu_);  // by ordinal, slot 0 empty
  TQComPtr<ITQMsgDB> msg_db_ TQ_GUARDED_BY(cache_mu_);
  std::atomic<TQULONG> dropped_{0};
  std::atomic<TQULONG> period_ms_{0};  // the interval, for the flush thread

 private:
  // Queues the full current batch; true when the flush thread is to be
  // woken (the caller does that after releasing the cache lock).
  bool CommitLocked() TQ_REQUIRES(cache_mu_);
  // Room for `bytes` in the current batch's blocks, or null without memory;
  // `*block` is the block it lies in.
  void* RoomLocked(size_t bytes, EntryBlock** block) TQ_REQUIRES(cache_mu_);
  // A block of `size` bytes: a spare one, else a new one.
  EntryBlock* TakeBlock(size_t size);
  // Queues a node (queue lock taken here).
  void Enqueue(CacheListNode* node);
  // Runs one request to the flush thread and waits for its answer.
  void Handshake(unsigned bit);
  void Signal(unsigned bit);
  TQLONGLONG NextRotation();

  // Flush thread state.
  static constexpr unsigned kFull = 1, kStop = 2, kReschedule = 4;
  TQMutex handshake_mu_;  // one request at a time
  TQMutex signal_mu_;
  std::condition_variable signal_cv_;
  unsigned pending_ TQ_GUARDED_BY(signal_mu_) = 0;
  std::uint64_t requested_ TQ_GUARDED_BY(signal_mu_) = 0;  // handshakes asked for
  std::uint64_t answered_ TQ_GUARDED_BY(signal_mu_) = 0;   // handshakes answered
  bool running_ TQ_GUARDED_BY(signal_mu_) = false;
  TQComPtr<ITQThread> thread_ TQ_GUARDED_BY(cache_mu_);

  // Blocks of written batches, kept for the next ones: the flush thread
  // does not hand the writers' memory back to the heap (and the heap does
  // not give it back to the system) for every batch.  Taken after the cache
  // lock when both are held.
  TQMutex spare_mu_;
  EntryBlock* spare_ TQ_GUARDED_BY(spare_mu_) = nullptr;
  size_t spare_bytes_ TQ_GUARDED_BY(spare_mu_) = 0;
};

// An event entry, owned by the cache until written.  It is made in the
// blocks of its batch, its text and line right behind it, and goes with
// them.
struct EventEntry {
  TQLONG type;
  TQULONG category;
  char* text;
  TQULONG text_length;
  char* line;
  tagTQDATETIME when;
  size_t file_length;  // of what goes to the file: the line, else the text
};

class EventCache : public LogCache {
 public:
  EventCache() = default;
  ~EventCache() override;
  // Stops the flush thread, writes what is left and closes the sinks.
  void Shutdown();

  TQSTATUS Rotate() override;
  void SetMsgDB(ITQMsgDB* db) override;
  void FlushNow(CacheListNode* list) override;

  // Makes and collects an event entry; always 0.
  TQSTATUS WriteLog(TQLONG type, TQULONG category, const char* text, const char* line);
  // The same with the lengths of text and line (without their NULs) known.
  TQSTATUS WriteLog(TQLONG type, TQULONG category, const char* text, size_t textLength, const char* line,
                    size_t lineLength);
  // Writes what was collected, closes the log file and opens `path` when
  // given: 0 only when a file was opened, else 0x8024000d.
  TQSTATUS SetFileLog(const char* path, char rotate);

  // The owner's row-writing flag (set while a table row is written).
  std::atomic<unsigned char>* row_flag_ = nullptr;

 protected:
  void FreeEntry(void* entry) override;

 private:
  TQMutex file_mu_;
  LogFile* file_ TQ_GUARDED_BY(file_mu_) = nullptr;
  // The buffer a flush gathers lines in, kept for the next flush.
  std::atomic<char*> spare_chunk_{nullptr};
};

// An HTTP entry: a copy of one record's bytes, made in the blocks of its
// batch right behind this header.  The record's buffer goes back to its
// maker at once: a reader that makes a buffer for every record it receives
// then takes the next one from what it just gave back, not from memory the
// flush thread freed.
struct HTTPEntry {
  TQULONG size;  // the record's bytes, as its buffer held them
  char* Data() { return reinterpret_cast<char*>(this + 1); }
};

class HTTPCache : public LogCache {
 public:
  HTTPCache() = default;
  ~HTTPCache() override;
  void FlushNow(CacheListNode* list) override;
  // Copies the record into an entry and collects it; always 0.  Past
  // kWaitingBytes of records collected and not yet written, the writer
  // writes what waits itself: records that come faster than the table takes
  // them then wait on their senders, not in memory.
  TQSTATUS WriteLog(ITQBuffer* record);
  static constexpr std::size_t kWaitingBytes = std::size_t{32} << 20;
  // The bytes of the records collected and not yet written or dropped.
  std::size_t WaitingBytes() const { return waiting_bytes_.load(); }
  // Holds `conn` (one reference; null lets go), the connection the table
  // was opened on: each flush then writes its rows in one transaction.
  void SetConnection(ITQDataConn* conn);
  // Puts `table` and the connection it was opened on in place of the held
  // pair at once (nulls detach), so a flush sees either the old pair or the
  // new one and records collected meanwhile go to one of them.
  void Attach(ITQTable* table, ITQDataConn* conn);

 protected:
  void FreeEntry(void* entry) override;

 private:
  TQComPtr<ITQDataConn> conn_ TQ_GUARDED_BY(cache_mu_);
  std::atomic<std::size_t> waiting_bytes_{0};
  // One flush at a time: the rows of a flush share the connection's one
  // transaction, so a second flush must not add rows into it.
  TQMutex flush_mu_;
};

// One field of an HTTP log record.
struct HTTPLogField {
  const char* name;
  TQULONG name_length;
  char type;
  const char* value;
  TQULONG value_length;
};

// Splits `record` (`length` bytes, no NUL needed) into fields, never reading
// past the end.  0 when the whole record was read (a trailing part without a
// separator ends it), 0x8024000d for a malformed field (a value without its
// closing separator, a short type '3' value); the fields before it are in
// `fields` either way.
TQSTATUS TQParseHTTPLogRecord(const char* record, TQULONG length, std::vector<HTTPLogField>* fields);
