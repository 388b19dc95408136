// The registry file of one process: opening and loading, writing back after
// every change, and the locks between threads and processes.
//
// Between processes every writer holds lockf() on the registry file from
// Lock(1) to Unlock(1).  A rewrite goes to a new file beside the registry
// file that then replaces it, so a reader never sees a torn file.  Since the
// replaced file is a different file, a process that waited for the lock on
// the old one sees that its descriptor no longer names the registry file,
// opens the new one and waits for its lock instead.  Changes are noticed by
// the file's stamp (modification time, inode and size), read through a
// process-wide cache at most once per refresh time.
#include "gdsdb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/commonrt/tqcommonrt.h"
#include "tqeventlog.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"

namespace tqgds {

std::atomic<TQULONG> gRefreshTm{100};

namespace {

// The change count behind DB::Changes.
std::atomic<std::uint64_t> g_changes{1};

// The modification-stamp cache: one entry per process.
struct StampCache {
  TQMutex mu;
  const void* owner TQ_GUARDED_BY(mu) = nullptr;
  Stamp stamp TQ_GUARDED_BY(mu);
  long long last_check_ns TQ_GUARDED_BY(mu) = 0;
  // Read without the mutex by DB::ReadStamp; written under it.  `in_step`
  // is the owner while the cached stamp is the one its tree was loaded or
  // written at (a read then neither asks the file system nor reloads until
  // the refresh time has passed), else null.  A check clears it before it
  // moves `checked_ns`, so a reader that sees the new time also sees the
  // cleared or renewed owner.
  std::atomic<const void*> in_step{nullptr};
  std::atomic<long long> checked_ns{0};
};
StampCache g_stamp_cache;

// After the owner, its cached stamp or its tree's stamp changed.
void NoteInStep(const void* db, const Stamp& tree) TQ_REQUIRES(g_stamp_cache.mu) {
  g_stamp_cache.in_step.store(g_stamp_cache.owner == db && g_stamp_cache.stamp == tree ? db : nullptr);
}

Stamp StampOf(const struct stat& st) {
  Stamp s;
  s.sec = st.st_mtim.tv_sec;
  s.nsec = st.st_mtim.tv_nsec;
  s.ino = st.st_ino;
  s.dev = st.st_dev;
  s.size = st.st_size;
  return s;
}

bool ReadAll(int fd, std::string* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  std::string buf;
  try {
    buf.resize(size_t(st.st_size));
  } catch (const std::bad_alloc&) {
    Log(MSG_NO_MEMORY, TQEVENT_ERROR);
    return false;
  }
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = pread(fd, buf.data() + got, buf.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  buf.resize(got);
  // Trailing NUL bytes are not part of the data.
  while (!buf.empty() && buf.back() == '\0') buf.pop_back();
  *out = std::move(buf);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

namespace {

// File locks belong to the process: taking and releasing one, or closing
// any descriptor of the file, also ends a lock another store of this
// process holds.  Such steps outside a key operation wait for the writers
// of the process.
// Without a process lock (it could not be made) there is nothing to wait for.
class WriterGate {
 public:
  explicit WriterGate(TQRWLock* rw) {
    if (rw != nullptr) hold_.emplace(*rw, 1);
  }

 private:
  std::optional<TQLockGuard<TQRWLock>> hold_;
};

}  // namespace

DB::DB(const std::string& path) : rw_(OpenProcessLock()), path_(path) {
  WriterGate gate(rw_);
  OpenAndLoad();
}

int DB::OpenFile() {
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    read_only_ = false;
    return fd;
  }
  const int why = errno;
  if (why != EROFS && why != EACCES && why != EPERM) return -1;
  fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!read_only_) Log(MSG_READ_ONLY, TQEVENT_WARNING, path_.c_str(), std::strerror(why));
  read_only_ = true;
  return fd;
}

void DB::LogReadOnly() {
  if (!ReadOnly()) return;
  errno = 0;
  const int why = access(path_.c_str(), W_OK) == 0 ? EPERM : errno;
  Log(MSG_READ_ONLY, TQEVENT_WARNING, path_.c_str(), std::strerror(why));
}

bool DB::MayWrite() {
  if (!read_only_) return true;
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Log(MSG_WRITE_REFUSED, TQEVENT_ERROR, path_.c_str(), std::strerror(errno));
    return false;
  }
  // Writable again.  The process write lock is held and this store's file
  // lock not yet taken, so no store of this process holds a lock on the
  // file that closing the read-only descriptor would end.
  close(fd_);
  fd_ = fd;
  read_only_ = false;
  return true;
}

void DB::OpenAndLoad() {
  fd_ = OpenFile();
  if (fd_ < 0) {
    LogOS(TQEVENT_ERROR, "open");
    Log(MSG_OPEN_FAILED, TQEVENT_ERROR, path_.c_str());
    return;
  }
  if (!LockFile()) {
    Log(MSG_LOCK_FAILED, TQEVENT_ERROR);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  RemoveStaleTemporaries();
  Reload();
  if (block_ == nullptr) {
    // The file stays as it is; the store refuses to hand out its root.
    UnlockFile();
    close(fd_);
    fd_ = -1;
    return;
  }
  UnlockFile();
}

void DB::Retry() {
  WriterGate gate(rw_);
  if (fd_ < 0) OpenAndLoad();
}

bool DB::Usable() {
  if (!IsOpen()) Retry();
  return IsOpen();
}

std::string DB::Target() const {
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path_;
  char* real = realpath(path_.c_str(), nullptr);
  if (real == nullptr) return path_;
  std::string out(real);
  free(real);
  return out;
}

namespace {

// The directory part of `path` ("." for a bare name, "/" for a top-level file).
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Makes a rename or an unlink in `dir` survive a power loss: the file's own
// sync does not write the directory entry that names it.
bool SyncDir(const std::string& dir) {
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  bool ok = fsync(d) == 0;
  close(d);
  return ok;
}

}  // namespace

void DB::RemoveStaleTemporaries() {
  // A rewrite writes "<file>.XXXXXX" beside the file under the file lock
  // and renames it over the file before letting the lock go: one still
  // there while this process holds the lock belongs to a writer that died.
  std::string target = Target();
  size_t slash = target.rfind('/');
  std::string dir = DirOf(target);
  std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  bool removed = false;
  while (struct dirent* ent = readdir(d)) {
    const char* n = ent->d_name;
    size_t len = std::strlen(n);
    if (len != prefix.size() + 6 || std::strncmp(n, prefix.c_str(), prefix.size()) != 0) continue;
    bool made = true;
    for (size_t i = prefix.size(); i < len; ++i) {
      char c = n[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) made = false;
    }
    if (!made) continue;
    std::string full = dir + "/" + n;
    struct stat st;
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(full.c_str()) == 0) removed = true;
  }
  closedir(d);
  if (removed) SyncDir(dir);
}

DB::~DB() {
  {
    TQLockGuard g(g_stamp_cache.mu);
    if (g_stamp_cache.owner == this) {
      g_stamp_cache.owner = nullptr;
      g_stamp_cache.in_step.store(nullptr);
    }
  }
  if (fd_ >= 0) {
    WriterGate gate(rw_);
    close(fd_);
  }
  CloseProcessLock(rw_);
}

bool DB::StatPath(Stamp* out) {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return false;
  *out = StampOf(st);
  return true;
}

bool DB::CheckStamp(Stamp* out, bool force) {
  TQLockGuard g(g_stamp_cache.mu);
  long long now = TQGetTimeNS();
  TQULONG refresh = gRefreshTm.load(std::memory_order_relaxed);
  bool due = force || g_stamp_cache.owner != this ||
             (refresh != 0 && now - g_stamp_cache.last_check_ns >= (long long)refresh * 1000000LL);
  if (!due) {
    *out = g_stamp_cache.stamp;
    return true;
  }
  g_stamp_cache.in_step.store(nullptr);
  g_stamp_cache.owner = this;
  g_stamp_cache.last_check_ns = now;
  g_stamp_cache.checked_ns.store(now);
  Stamp s;
  if (!StatPath(&s)) {
    g_stamp_cache.owner = nullptr;
    return false;
  }
  g_stamp_cache.stamp = s;
  NoteInStep(this, stamp_);
  *out = s;
  return true;
}

bool DB::ReadStamp(std::uint64_t* out) {
  // What Lock(0) would find without asking the file system: this store owns
  // the cache, the cached stamp is its tree's and the refresh time has not
  // passed.  Anything else goes through Lock.
  if (fd_ < 0 || rw_ == nullptr) return false;
  const long long checked = g_stamp_cache.checked_ns.load();
  if (g_stamp_cache.in_step.load() != this) return false;
  const TQULONG refresh = gRefreshTm.load(std::memory_order_relaxed);
  if (refresh != 0 && TQGetTimeNS() - checked >= (long long)refresh * 1000000LL) return false;
  *out = g_changes.load();
  return true;
}

namespace {

// The lock between processes on the whole file: lockf() on a descriptor
// open for writing; on one open for reading only (lockf needs write
// access) a shared record lock, which also waits for every writer's lockf()
// and keeps writers out while the file is read.
bool LockWhole(int fd, bool readOnly) {
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  if (!readOnly) return lockf(fd, F_LOCK, 0) == 0;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  while (fcntl(fd, F_SETLKW, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool DB::LockFile() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (!LockWhole(fd_, read_only_)) {
      LogOS(TQEVENT_ERROR, "lockf");
      return false;
    }
    struct stat held, named;
    if (fstat(fd_, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      return true;
    }
    // Another process replaced the file while this one waited: follow it.
    int fd = OpenFile();
    lseek(fd_, 0, SEEK_SET);
    lockf(fd_, F_ULOCK, 0);
    close(fd_);
    fd_ = fd;
    if (fd_ < 0) {
      LogOS(TQEVENT_ERROR, "open");
      Log(MSG_OPEN_FAILED, TQEVENT_ERROR, path_.c_str());
      return false;
    }
  }
  return false;
}

void DB::UnlockFile() {
  if (fd_ < 0) return;
  if (lseek(fd_, 0, SEEK_SET) < 0 || lockf(fd_, F_ULOCK, 0) != 0) {
    LogOS(TQEVENT_ERROR, "lockf");
    Log(MSG_UNLOCK_FAILED, TQEVENT_ERROR);
  }
}

std::uint64_t DB::Changes() { return g_changes.load(); }

void DB::Reload() {
  // Counted before the new tree can be read, and also when the file could
  // not be loaded: a reader then reads again and finds out for itself.
  ++g_changes;
  {
    TQLockGuard g(g_stamp_cache.mu);
    if (g_stamp_cache.in_step.load() == this) g_stamp_cache.in_step.store(nullptr);
  }
  std::string image;
  struct stat st;
  if (fstat(fd_, &st) != 0 || !ReadAll(fd_, &image)) {
    LogOS(TQEVENT_WARNING, "read");
    return;
  }
  Stamp s = StampOf(st);
  std::unique_ptr<Block> fresh = ParseImage(image.data(), image.size());
  stamp_ = s;
  {
    TQLockGuard g(g_stamp_cache.mu);
    if (g_stamp_cache.owner == this) g_stamp_cache.stamp = s;
    NoteInStep(this, stamp_);
  }
  if (fresh == nullptr) {
    // The previous tree stays; the file is never written over while it
    // holds what could not be loaded.
    bad_file_ = true;
    return;
  }
  bad_file_ = false;
  image_ = std::move(image);
  block_ = std::move(fresh);
  loaded_ = true;
  if (gRefreshTm.load(std::memory_order_relaxed) != 0) Log(MSG_LOADED, TQEVENT_INFO);
}

TQSTATUS DB::BeginBatch() {
  if (InBatch()) {
    ++batch_depth_;
    return TQ_S_OK;
  }
  TQComPtr<TQRWLock> held;
  if (Lock(1, held) != TQ_S_OK) return TQ_E_FAIL;
  batch_rw_ = std::move(held);
  batch_depth_ = 1;
  batch_dirty_ = false;
  batch_owner_.store(std::this_thread::get_id());
  return TQ_S_OK;
}

TQSTATUS DB::EndBatch() {
  if (!InBatch()) return TQ_E_FAIL;
  if (--batch_depth_ > 0) return TQ_S_OK;
  batch_owner_.store(std::thread::id());
  TQSTATUS st = batch_dirty_ ? FlushDB() : TQ_S_OK;
  batch_dirty_ = false;
  Unlock(1, std::move(batch_rw_));
  return st;
}

TQSTATUS DB::Lock(int mode, TQComPtr<TQRWLock>& held) {
  held.reset();
  if (InBatch()) {
    // The batch holds both locks and the tree is in step with the file.
    return TQ_S_OK;
  }
  // A file that could not be followed when another writer replaced it
  // (missing for a moment) is opened again.
  if (fd_ < 0) Retry();
  // `held` keeps the lock alive until Unlock; `rw` is its plain view here.
  held = TQComPtr<TQRWLock>::share(rw_);
  TQRWLock* rw = held.get();
  if (rw != nullptr) rw->Lock(mode);
  auto fail = [&]() {
    if (rw != nullptr) rw->Unlock(mode);
    held.reset();
    return TQ_E_FAIL;
  };
  if (fd_ < 0) return fail();
  if (mode == 1 && !MayWrite()) return fail();
  if (mode == 1) {
    // The writer takes the file lock first and then looks at the file
    // itself, so no other process's write can slip in between.
    if (!LockFile()) return fail();
    Stamp now;
    if (!CheckStamp(&now, true)) {
      LogOS(TQEVENT_WARNING, "stat");
      Log(MSG_MTIME_FAILED, TQEVENT_WARNING);
    } else if (now != stamp_) {
      Reload();
    }
    if (bad_file_ || block_ == nullptr) {
      UnlockFile();
      return fail();
    }
    return TQ_S_OK;
  }
  Stamp now;
  if (!CheckStamp(&now, false)) {
    LogOS(TQEVENT_WARNING, "stat");
    Log(MSG_MTIME_FAILED, TQEVENT_WARNING);
    return TQ_S_OK;
  }
  if (now == stamp_) return TQ_S_OK;
  auto reload = [this] {
    if (LockFile()) {
      Reload();
      UnlockFile();
    }
  };
  if (rw == nullptr) {
    reload();
    return TQ_S_OK;
  }
  // The reload needs the write lock: the caller's read hold is given up for
  // it and taken back after.
  const Stamp noted = stamp_;
  rw->Unlock(0);
  {
    TQLockGuard writer(*rw, 1);
    // Unless another thread reloaded meanwhile.
    if (stamp_ == noted) reload();
  }
  rw->Lock(0);
  return TQ_S_OK;
}

TQSTATUS DB::Unlock(int mode, TQComPtr<TQRWLock> held) {
  TQSTATUS st = TQ_S_OK;
  // A write may have changed the tree: counted before any reader can take
  // the lock after it (also inside a batch, whose thread reads its changes).
  if (mode == 1) ++g_changes;
  if (InBatch()) return st;
  if (mode == 1 && fd_ >= 0) {
    if (lseek(fd_, 0, SEEK_SET) < 0 || lockf(fd_, F_ULOCK, 0) != 0) st = TQ_E_FAIL;
  }
  if (held) st = held->Unlock(mode);
  return st;
}

TQSTATUS DB::FlushDB() {
  if (InBatch()) {
    batch_dirty_ = true;
    return TQ_S_OK;
  }
  std::string image;
  try {
    image = block_->Print();
  } catch (const std::bad_alloc&) {
    Log(MSG_NO_MEMORY, TQEVENT_ERROR);
    image.clear();
  }
  // Nothing to write (the change left no top-level key): the file keeps
  // what it holds, so the change is undone rather than reported as made.
  bool ok = !image.empty();
  // A symbolic link stays: the file it names is rewritten.
  std::string target = Target();
  std::string tmp = target + ".XXXXXX";
  int tfd = ok ? mkostemp(tmp.data(), O_CLOEXEC) : -1;
  ok = ok && tfd >= 0;
  // The new file keeps the owner, group and mode of the one it replaces;
  // when the owner cannot be kept the file is not replaced.
  struct stat old, made;
  if (ok && fstat(fd_, &old) == 0 && fstat(tfd, &made) == 0) {
    if ((old.st_uid != made.st_uid || old.st_gid != made.st_gid) && fchown(tfd, old.st_uid, old.st_gid) != 0) {
      LogOS(TQEVENT_ERROR, "fchown");
      ok = false;
    }
    if (ok && fchmod(tfd, old.st_mode & 07777) != 0) {
      LogOS(TQEVENT_ERROR, "fchmod");
      ok = false;
    }
  }
  ok = ok && WriteAll(tfd, image) && fsync(tfd) == 0;
  // Hold the new file's lock before it becomes the registry file, so the
  // write lock stays exclusive up to Unlock.
  ok = ok && lseek(tfd, 0, SEEK_SET) == 0 && lockf(tfd, F_LOCK, 0) == 0;
  struct stat st;
  ok = ok && fstat(tfd, &st) == 0;
  ok = ok && rename(tmp.c_str(), target.c_str()) == 0;
  // Until the directory is synced a power loss can bring the old file back
  // although the change was reported as made.
  if (ok && !SyncDir(DirOf(target))) LogOS(TQEVENT_ERROR, "fsync");
  if (!ok) {
    if (!image.empty()) LogOS(TQEVENT_ERROR, "write");
    Log(MSG_WRITE_FAILED, TQEVENT_ERROR);
    if (tfd >= 0) {
      unlink(tmp.c_str());
      close(tfd);
    }
    // The tree goes back to what the file holds.
    std::unique_ptr<Block> back = ParseImage(image_.data(), image_.size());
    if (back != nullptr) block_ = std::move(back);
    return TQ_E_FAIL;
  }
  // Closing the replaced file drops this process's lock on it and wakes
  // the processes waiting there; they move on to the new file.
  close(fd_);
  fd_ = tfd;
  image_ = std::move(image);
  stamp_ = StampOf(st);
  TQLockGuard g(g_stamp_cache.mu);
  if (g_stamp_cache.owner == this) g_stamp_cache.stamp = stamp_;
  NoteInStep(this, stamp_);
  return TQ_S_OK;
}

}  // namespace tqgds
