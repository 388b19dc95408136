// The file store: the key tree held in memory, the registry file it is
// loaded from and written back to, and the locks between threads and
// processes.  Internal to libdirsvc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "tqmsg.h"
#include "tqmutex.h"
#include "tqobject.h"

namespace tqgds {

// Longest key path, without its terminator.
constexpr size_t kMaxPath = 255;
// What the file format can carry back whole.
constexpr size_t kMaxValueName = 255;
constexpr size_t kMaxClass = 2047;
constexpr size_t kMaxString = 2047;  // characters, without the terminator

// Message ids of the store ("tqgds").
enum : TQULONG {
  MSG_CREATE_NOPATH = 0x80090001,
  MSG_CREATE_INTERMEDIATE = 0x80090002,
  MSG_OPEN_FAILED = 0x80090004,
  MSG_UNLOCK_FAILED = 0x80090006,
  MSG_LOADED = 0x80090007,
  MSG_PATH_TOO_LONG = 0x80090009,
  MSG_ADDKEY_FAILED = 0x8009000a,
  MSG_LOAD_STOPPED = 0x8009000b,
  MSG_WRITE_FAILED = 0x8009000c,
  MSG_TRUNCATE_FAILED = 0x8009000d,
  MSG_MTIME_FAILED = 0x8009000e,
  MSG_KEY_MISSING = 0x80090012,
  MSG_BAD_TYPE = 0x80090013,
  MSG_MANY_VALUES = 0x80090014,
  MSG_TYPE_CHANGE = 0x80090015,
  MSG_UNKNOWN_TYPE_SKIPPED = 0x80090016,
  MSG_NO_PARENT = 0x80090017,
  MSG_DUPLICATE_KEY = 0x80090018,
  MSG_VALUE_NO_KEY = 0x80090019,
  MSG_DELETE_HAS_SUBKEYS = 0x8009001d,
  MSG_DELETE_NO_PARENT = 0x8009001e,
  MSG_DELETE_NOT_CHILD = 0x8009001f,
  MSG_NO_MEMORY = 0x8009001c,
  MSG_LOCK_FAILED = 0x80090020,
  MSG_BAD_RECORD = 0x80090021,
  MSG_MAP_NO_REMOTE = 0x8009002a,
  MSG_READ_ONLY = 0x8009002d,
  MSG_WRITE_REFUSED = 0x8009002e,
};

// Logging through the library's event log and message database.
void LogArgs(TQULONG id, TQLONG type, TQMsgArgs& args);
template <class... A>
void Log(TQULONG id, TQLONG type, const A&... a) {
  TQMsgArgs args;
  (args.Add(a), ...);
  LogArgs(id, type, args);
}
// The operating system's text for errno, with the failed operation.
void LogOS(TQLONG type, const char* operation);

// The process-wide refresh time (ms).
extern std::atomic<TQULONG> gRefreshTm;
// The process-wide reader/writer lock between the threads using registry
// file stores.  It exists while any store is open, whether or not a module
// was initialised: each store opens it (with a reference, or null when it
// cannot be made) and closes it when it goes.
TQRWLock* OpenProcessLock();
void CloseProcessLock(TQRWLock* rw);

inline bool IsRootPath(const std::string& p) { return p.size() == 1 && p[0] == '\\'; }

// ASCII case folding of names and paths.
std::string Fold(const std::string& s);
bool SameName(const std::string& a, const char* b);

struct Value {
  std::string name;
  TQULONG type = 0;
  TQULONG length = 0;
  TQULONG dword = 0;
  std::string text;  // type 1: `length` bytes (a NUL follows through c_str)
};

struct Element {
  TQULONG depth = 0;
  std::string path;
  std::string cls;
  TQULONG capacity = 0;  // records the value array can hold
  std::vector<Value> values;
  Element* parent = nullptr;
  std::vector<Element*> children;  // creation order
};

// The tree of one registry file, with its case-insensitive path index.
class Block {
 public:
  Block();
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  Element* Root() { return root_; }
  Element* Find(const std::string& path) const;
  // Adds the key of `path` below its parent; 0x8024000d (logged) when the
  // parent is missing or the path already exists.
  TQSTATUS AddKey(const std::string& path, const std::string& cls);
  // Adds the key of `path` as the last child of `parent` (the key of the
  // path without its last component); null (logged) when it exists.
  Element* AddChild(Element* parent, const std::string& path, const std::string& cls);
  // Removes a key that has no subkeys.
  void RemoveLeaf(Element* e);
  // The registry file image of the whole tree.
  std::string Print() const;

 private:
  void Destroy(Element* e);
  Element* root_;
  // Equality through compare(): the standard operator== template would be
  // instantiated with default visibility and leave the library.
  struct Equal {
    bool operator()(const std::string& a, const std::string& b) const { return a.compare(b) == 0; }
  };
  std::unordered_map<std::string, Element*, std::hash<std::string>, Equal> index_;
};

// Value operations of one key.
TQSTATUS ElementGetValue(Element* e, TQLONG index, const char* name, char* nameOut, TQULONG* nameLength,
                         TQULONG* type, unsigned char* data, TQULONG* dataLength);
TQSTATUS ElementSetValue(Element* e, const char* name, TQULONG type, const unsigned char* data,
                         TQULONG dataLength);
TQSTATUS ElementAddValue(Element* e, const char* name, TQULONG type, const unsigned char* data,
                         TQULONG dataLength);
TQSTATUS ElementDeleteValue(Element* e, const char* name);

// Parses a registry file image into a new tree.  Null (after logging why)
// when the image is malformed.
std::unique_ptr<Block> ParseImage(const char* bytes, size_t length);

// What identifies one state of the file on disk.
struct Stamp {
  long long sec = 0;
  long nsec = 0;
  ino_t ino = 0;
  dev_t dev = 0;
  off_t size = -1;
  bool operator==(const Stamp& o) const {
    return sec == o.sec && nsec == o.nsec && ino == o.ino && dev == o.dev && size == o.size;
  }
  bool operator!=(const Stamp& o) const { return !(*this == o); }
};

// The registry file of one process.
class DB : public TQCounted<DB> {
 public:
  explicit DB(const std::string& path);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Usable: the file was opened and its contents loaded.
  // Safe from any thread: the module asks without holding the store.
  bool IsOpen() const { return fd_ >= 0 && loaded_; }
  // IsOpen, after trying once more to open and load a file that could not
  // be opened or followed.  Not while holding the store.
  bool Usable();
  // The file is open for reading only: every write is refused.  Safe from
  // any thread.
  bool ReadOnly() const { return read_only_.load(); }
  // Logs, once more, why (for a module that gets its message database after
  // the file was opened).
  void LogReadOnly();

  // Mode 0 read, 1 write.  A read reloads the tree first when the file
  // changed.  A write holds the file lock until Unlock and has the tree in
  // step with the file; it fails when the file cannot be locked or holds
  // contents that could not be loaded (the file is then never rewritten).
  // `held` receives the process lock taken, for Unlock.
  TQSTATUS Lock(int mode, TQComPtr<TQRWLock>& held);
  TQSTATUS Unlock(int mode, TQComPtr<TQRWLock> held);

  // Writes the whole tree back (under Lock(1)).  On failure the tree is
  // reloaded from the file as it was and 0x8024000d returned.
  TQSTATUS FlushDB();

  // A write batch of the calling thread: from BeginBatch to EndBatch it
  // holds the process write lock and the file lock, and its key operations
  // change only the tree (no file-system call); EndBatch writes the file
  // once when anything changed.  Other threads wait on the process lock,
  // other processes on the file lock, as for any write.  Batches nest.
  TQSTATUS BeginBatch();
  // Writes the changes of the batch (aside, then rename).  A failed write
  // puts the tree back to what the file holds and gives 0x8024000d.
  TQSTATUS EndBatch();

  Block* Tree() { return block_.get(); }
  // Moves with every write and every reload of any store of the process
  // (never repeats, so a store opened anew never gives an earlier value).
  // Read under Lock.
  static std::uint64_t Changes();
  // Changes() as a read under Lock(0) would give it, without taking the
  // store, when such a read would neither ask the file system nor reload;
  // false otherwise (the caller then reads under Lock).  A write in progress
  // in another thread is not waited for: the count read is the one before
  // the write ends, as for a read that took the store first.
  bool ReadStamp(std::uint64_t* out);
  const std::string& Path() const { return path_; }

 private:
  friend class TQCounted<DB>;
  ~DB();
  // Opens the file, takes its lock, removes temporaries left by writers
  // that died, and loads it.  Under the process write lock.
  void OpenAndLoad();
  // Opens the registry file for reading and writing or, when its file
  // system or its permissions allow no writing, for reading only
  // (read_only_).  -1 with errno set when it cannot be opened at all.
  int OpenFile();
  // Under Lock(1): whether the store may be written; a store opened for
  // reading only tries to open the file for writing once more (the file
  // system may have been made writable) and logs why not.
  bool MayWrite();
  // OpenAndLoad when the file is not open (fd_ < 0).
  void Retry();
  void RemoveStaleTemporaries();
  // The file a rewrite replaces: the registry file, or the file its
  // symbolic link names.
  std::string Target() const;
  bool LockFile();
  void UnlockFile();
  // Reads the file under the file lock and rebuilds the tree.
  void Reload();
  bool StatPath(Stamp* out);
  // The modification stamp through the process-wide cache; `force` always
  // asks the file system.
  bool CheckStamp(Stamp* out, bool force);

  TQRWLock* rw_ = nullptr;  // the process lock, one reference
  std::string path_;
  // Atomic, no lock of its own: writes and reloads change it while they hold
  // the process lock (rw_, shared with other processes, which the analysis
  // cannot see), and IsOpen reads it without any lock.
  std::atomic<int> fd_{-1};
  std::atomic<bool> loaded_{false};  // a tree has been loaded
  std::string image_;
  Stamp stamp_;            // of the file as last loaded or written
  bool bad_file_ = false;  // the file on disk (stamp_) could not be loaded
  // fd_ was opened for reading only: the file system is mounted read-only
  // or the file cannot be written by this process.  Its lock between
  // processes is then a shared record lock (lockf needs a descriptor open
  // for writing), and every write is refused.
  std::atomic<bool> read_only_{false};
  std::unique_ptr<Block> block_;
  // The thread inside a batch, or none.
  std::atomic<std::thread::id> batch_owner_{};
  int batch_depth_ = 0;       // the owner's nesting
  bool batch_dirty_ = false;  // a change waits for EndBatch
  TQComPtr<TQRWLock> batch_rw_;
  bool InBatch() const { return batch_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
};

// A key operation's hold of the store: Lock on construction, Unlock at the end.
class Hold {
 public:
  Hold(DB* db, int mode) : db_(db), mode_(mode) { status_ = db_->Lock(mode_, rw_); }
  ~Hold() {
    if (status_ == TQ_S_OK) db_->Unlock(mode_, std::move(rw_));
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  TQSTATUS Status() const { return status_; }

 private:
  DB* db_;
  int mode_;
  TQComPtr<TQRWLock> rw_;
  TQSTATUS status_;
};

}  // namespace tqgds
