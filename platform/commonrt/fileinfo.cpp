// File information over stat().
#include <sys/stat.h>

#include <cerrno>

#include "tqfilestamp.h"

char TQGetFileInfoEx(const char* path, TQFileStamp* stamp) {
  if (path == nullptr || stamp == nullptr) {
    errno = EINVAL;
    return 0;
  }
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  TQFileStampOf(&st, stamp);
  return 1;
}

void TQFileStampOf(const struct stat* st, TQFileStamp* stamp) {
  stamp->size = static_cast<TQULONGLONG>(st->st_size);
  stamp->mtimeSec = static_cast<TQLONGLONG>(st->st_mtim.tv_sec);
  stamp->mtimeNsec = static_cast<TQLONG>(st->st_mtim.tv_nsec);
  stamp->device = static_cast<TQULONGLONG>(st->st_dev);
  stamp->inode = static_cast<TQULONGLONG>(st->st_ino);
  stamp->ctimeSec = static_cast<TQLONGLONG>(st->st_ctim.tv_sec);
  stamp->ctimeNsec = static_cast<TQLONG>(st->st_ctim.tv_nsec);
}

char TQGetFileInfo(const char* path, TQULONGLONG* size, TQLONGLONG* time) {
  TQFileStamp stamp;
  if (!TQGetFileInfoEx(path, &stamp)) return 0;
  if (size != nullptr) *size = stamp.size;
  if (time != nullptr) *time = stamp.mtimeSec;
  return 1;
}
