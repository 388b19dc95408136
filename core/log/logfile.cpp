/*
 * Appends text to one file at a time, addressed by a current name that is either the base path or
 * the base path plus a time stamp. Opening, re-opening and rotating all go through OpenName, which
 * puts a blank reserve behind the existing content and leaves the position in front of it, so the
 * next lines run over the reserve. A failed write closes the descriptor but keeps the name, from
 * which the next write opens the file again. openFile has to set the names before anything can be
 * written.
 */
#include "logfile.h"

#include <cstring>
#include <new>

#include "tqmsg.h"
#include "platform/commonrt/tqcommonrt.h"
#include "share/tqprint.h"

namespace {

constexpr TQULONG kMsgDiskFull = 0x80190001u;
constexpr TQULONG kMsgRotateFailed = 0x80190004u;
constexpr TQLONG kTypeError = 4;
constexpr TQULONG kDecorated = 1;
// Octal: the owner may read and write, group and others only read. It matters only when the open
// creates the file.
constexpr PRIntn kMode = 0644;

char* CopyText(const char* s) {
  if (!s) return nullptr;
  std::size_t n = std::strlen(s) + 1;
  char* copy = new (std::nothrow) char[n];
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

}  // namespace

LogFile::LogFile() = default;

LogFile::~LogFile() {
  closeFile();
  setMsgDB(nullptr);
}

void LogFile::DropNames() {
  delete[] base_path_;
  delete[] cur_name_;
  base_path_ = nullptr;
  cur_name_ = nullptr;
}

// For the base "ev.log" on 5 March 2024 at 14:07:09 the name is "ev.log.240305_140709": the year
// is cut to two digits and tm_month counts from 0. The caller owns the result, which is null
// without a base path or memory.
char* LogFile::StampedName() const {
  if (!base_path_) return nullptr;
  PRExplodedTime now{};
  // The wall clock in whole seconds (a test clock moves it too).
  PR_ExplodeTime(PRTime(TQGetWallSeconds()) * 1000000, PR_LocalTimeParameters, &now);
  char stamp[32];
  TQsnprintf(stamp, sizeof stamp, "%02d%02d%02d_%02d%02d%02d", now.tm_year % 100, now.tm_month + 1, now.tm_mday,
             now.tm_hour, now.tm_min, now.tm_sec);
  std::size_t n = std::strlen(base_path_) + 1 + std::strlen(stamp) + 1;
  char* name = new (std::nothrow) char[n];
  if (name) TQsnprintf(name, n, "%s.%s", base_path_, stamp);
  return name;
}

PRFileDesc* LogFile::OpenName(const char* name, bool newRotationFile) {
  if (!name) return nullptr;
  // A rotation file that does not exist yet is ours to delete again; one
  // that exists (a second rotation within the same second) is kept.
  bool created = false;
  PRFileDesc* fd = nullptr;
  if (newRotationFile) {
    fd = PR_Open(name, PR_RDWR | PR_CREATE_FILE | PR_EXCL, kMode);
    if (fd) {
      created = true;
    } else if (PR_GetError() != PR_FILE_EXISTS_ERROR) {
      return nullptr;
    }
  }
  if (!fd) fd = PR_Open(name, PR_RDWR | PR_CREATE_FILE, kMode);
  if (!fd) return nullptr;

  char reserve[TQLOGFILE_RESERVE];
  std::memset(reserve, ' ', sizeof reserve - 1);
  reserve[sizeof reserve - 1] = '\n';
  // 64-bit positions: a log past 2 GiB must still open.
  if (PR_Seek64(fd, 0, PR_SEEK_END) >= 0 && PR_Write(fd, reserve, TQLOGFILE_RESERVE) == TQLOGFILE_RESERVE &&
      PR_Seek64(fd, -TQLOGFILE_RESERVE, PR_SEEK_CUR) >= 0) {
    return fd;
  }
  PR_Close(fd);
  if (created) PR_Delete(name);
  return nullptr;
}

// `path` must not be the pointer from curFileName(): closeFile frees that name before `path` is
// copied. When only the open fails, the current name stays, so a later writeFile tries it again.
int LogFile::openFile(const char* path, char rotate) {
  closeFile();
  if (!path) return 0;
  base_path_ = CopyText(path);
  if (!base_path_) return 0;
  rotating_ = rotate ? 1 : 0;
  cur_name_ = rotating_ ? StampedName() : CopyText(path);
  if (!cur_name_) return 0;
  file_ = OpenName(cur_name_, rotating_ != 0);
  return file_ != nullptr;
}

int LogFile::writeFile(const char* data, int length) {
  if (!file_) {
    file_ = OpenName(cur_name_, false);
    if (!file_) return -1;
  }
  PRInt32 n = PR_Write(file_, data, length);
  if (n >= 0) {
    disk_full_noted_ = 0;
    return n;
  }
  // Fetched before PR_Close, which may replace the thread's error code.
  PRErrorCode err = PR_GetError();
  PR_Close(file_);
  file_ = nullptr;
  if (err == PR_NO_DEVICE_SPACE_ERROR && !disk_full_noted_) writeDiskFullMsg();
  return n < 0 ? n : -1;
}

// Writes over the last len + 1 bytes, so the file does not grow and needs no new disk space: a
// line of 80 bytes starts 81 before the end, a newline and the line filling exactly that.
int LogFile::writeDiskFullMsg() {
  char* line = TQGetLogMsg(msg_db_.get(), kMsgDiskFull, kTypeError, kDecorated, TQ_ARG_END);
  if (!line) return 0;
  PRFileDesc* fd = cur_name_ ? PR_Open(cur_name_, PR_RDWR, kMode) : nullptr;
  if (!fd) {
    TQPrintf("LogFile::writeDiskFullMsg: re-open failed.\n");
    delete[] line;
    return 0;
  }
  PRInt32 len = static_cast<PRInt32>(std::strlen(line));
  // A file shorter than the line is left alone rather than overwritten
  // from its start.
  bool placed = PR_Seek64(fd, -(PROffset64(len) + 1), PR_SEEK_END) >= 0;
  TQPrintf("\n%s\n", line);
  if (!placed || PR_Write(fd, "\n", 1) != 1 || PR_Write(fd, line, len) != len) {
    TQPrintf("\n**** could not write to file ****\n");
  }
  PR_Close(fd);
  delete[] line;
  // Set even when the write failed, so the message is tried once until a writeFile succeeds and
  // clears the flag.
  disk_full_noted_ = 1;
  return 1;
}

int LogFile::rotate() {
  if (!rotating_) return 0;
  char* name = StampedName();
  PRFileDesc* fd = name ? OpenName(name, true) : nullptr;
  if (!fd) {
    TQLogMsgEL(nullptr, msg_db_.get(), kMsgRotateFailed, kTypeError, kDecorated, TQ_ARG_STRING, name ? name : "",
               TQ_ARG_END);
    delete[] name;
    return 0;
  }
  // The old file is closed only once the new one is open, so a failed rotation leaves descriptor
  // and name as they were.
  if (file_) PR_Close(file_);
  file_ = fd;
  delete[] cur_name_;
  cur_name_ = name;
  return 1;
}

int LogFile::closeFile() {
  if (file_) {
    PR_Close(file_);
    file_ = nullptr;
  }
  DropNames();
  return 1;
}

void LogFile::setMsgDB(ITQMsgDB* db) { msg_db_ = TQComPtr<ITQMsgDB>::share(db); }
