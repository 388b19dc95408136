// File calls, the per-thread error code and calendar time over POSIX.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <new>

#include "portrt.h"

// PR_Open allocates this handle and PR_Close frees it, so it must not be used after PR_Close,
// whatever status that returned.
struct PRFileDesc {
  int fd;
};

namespace {

// Both values belong to the calling thread. A successful file call leaves them as they were, so
// they mean something only after a reported failure.
thread_local PRErrorCode t_error = 0;
thread_local PRInt32 t_oserror = 0;

PRErrorCode MapErrno(int err) {
  switch (err) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return PR_NO_DEVICE_SPACE_ERROR;
    case EFBIG: return PR_FILE_TOO_BIG_ERROR;
    case ENOENT: return PR_FILE_NOT_FOUND_ERROR;
    case EEXIST: return PR_FILE_EXISTS_ERROR;
    case EISDIR: return PR_IS_DIRECTORY_ERROR;
    case EACCES:
    case EPERM: return PR_NO_ACCESS_RIGHTS_ERROR;
    case EROFS: return PR_READ_ONLY_FILESYSTEM_ERROR;
    case EBADF: return PR_BAD_DESCRIPTOR_ERROR;
    case EFAULT: return PR_ACCESS_FAULT_ERROR;
    case EINVAL:
    case EOVERFLOW: return PR_INVALID_ARGUMENT_ERROR;
    case ENOMEM: return PR_OUT_OF_MEMORY_ERROR;
    case EIO: return PR_IO_ERROR;
    default: return PR_UNKNOWN_ERROR;
  }
}

void SetFromErrno() {
  // errno is copied first because a later library call may overwrite it; for the same reason
  // callers come here straight after the failed call.
  int err = errno;
  PR_SetError(MapErrno(err), err);
}

}  // namespace

PRErrorCode PR_GetError(void) { return t_error; }
PRInt32 PR_GetOSError(void) { return t_oserror; }
void PR_SetError(PRErrorCode code, PRInt32 osErr) {
  t_error = code;
  t_oserror = osErr;
}

PRFileDesc* PR_Open(const char* name, PRIntn flags, PRIntn mode) {
  if (!name) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return nullptr;
  }
  int oflags = O_CLOEXEC;
  // PR_RDWR wins when PR_WRONLY is set too, and with neither bit the file is opened for reading
  // only.
  if (flags & PR_RDWR)
    oflags |= O_RDWR;
  else if (flags & PR_WRONLY)
    oflags |= O_WRONLY;
  else
    oflags |= O_RDONLY;
  if (flags & PR_CREATE_FILE) oflags |= O_CREAT;
  if (flags & PR_APPEND) oflags |= O_APPEND;
  if (flags & PR_TRUNCATE) oflags |= O_TRUNC;
  if (flags & PR_SYNC) oflags |= O_SYNC;
  if (flags & PR_EXCL) oflags |= O_EXCL;
  int fd;
  do {
    fd = ::open(name, oflags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetFromErrno();
    return nullptr;
  }
  auto* desc = new (std::nothrow) PRFileDesc{fd};
  if (!desc) {
    ::close(fd);
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, ENOMEM);
  }
  return desc;
}

// One read, repeated only on EINTR: the result may be less than amount, and 0 for a nonzero amount
// means end of file. It fits in 32 bits because read returns no more than it was asked for.
PRInt32 PR_Read(PRFileDesc* fd, void* buf, PRInt32 amount) {
  if (!fd || amount < 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  ssize_t n;
  do {
    n = ::read(fd->fd, buf, static_cast<size_t>(amount));
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetFromErrno();
  return static_cast<PRInt32>(n);
}

// Writes all of the bytes, or fails: a short write that cannot go on reports
// the reason of the write that stopped it.
PRInt32 PR_Write(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  if (!fd || amount < 0 || (amount > 0 && !buf)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  const char* p = static_cast<const char*>(buf);
  PRInt32 done = 0;
  // Each pass sends what is left: with amount 10 and a first write of 4 bytes, the second asks for
  // 6 bytes from p + 4. An amount of 0 skips the loop and returns 0, which is why a null buf is
  // accepted then.
  while (done < amount) {
    ssize_t n = ::write(fd->fd, p + done, static_cast<size_t>(amount - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetFromErrno();
      return -1;
    }
    // A write of no bytes gives no errno to report, and repeating it could loop for ever, so it
    // counts as a full device.
    if (n == 0) {
      PR_SetError(PR_NO_DEVICE_SPACE_ERROR, ENOSPC);
      return -1;
    }
    done += static_cast<PRInt32>(n);
  }
  return done;
}

PROffset32 PR_Seek(PRFileDesc* fd, PROffset32 offset, PRSeekWhence whence) {
  if (!fd) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
    return -1;
  }
  int w = whence == PR_SEEK_SET ? SEEK_SET : whence == PR_SEEK_CUR ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd->fd, static_cast<off_t>(offset), w);
  if (r < 0) {
    SetFromErrno();
    return -1;
  }
  if (r > INT32_MAX) {
    // The position does not fit the 32-bit result.
    PR_SetError(PR_FILE_TOO_BIG_ERROR, EOVERFLOW);
    return -1;
  }
  return static_cast<PROffset32>(r);
}

PROffset64 PR_Seek64(PRFileDesc* fd, PROffset64 offset, PRSeekWhence whence) {
  if (!fd) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
    return -1;
  }
  static_assert(sizeof(off_t) >= sizeof(PROffset64), "off_t must hold 64-bit offsets");
  int w = whence == PR_SEEK_SET ? SEEK_SET : whence == PR_SEEK_CUR ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd->fd, static_cast<off_t>(offset), w);
  if (r < 0) {
    SetFromErrno();
    return -1;
  }
  return static_cast<PROffset64>(r);
}

PRStatus PR_Close(PRFileDesc* fd) {
  if (!fd) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
    return PR_FAILURE;
  }
  int r = ::close(fd->fd);
  // errno is saved before delete can change it. An interrupted close counts as success and is not
  // retried: Linux has already released the descriptor by then, and its number may belong to
  // another thread's file.
  int err = errno;
  delete fd;
  if (r != 0 && err != EINTR) {
    PR_SetError(MapErrno(err), err);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

PRStatus PR_Delete(const char* name) {
  if (!name) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return PR_FAILURE;
  }
  if (::unlink(name) != 0) {
    SetFromErrno();
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

PRTimeParameters PR_GMTParameters(const PRExplodedTime*) { return {0, 0}; }

PRTimeParameters PR_LocalTimeParameters(const PRExplodedTime* gmt) {
  PRTimeParameters p{0, 0};
  if (!gmt) return p;
  // timegm reads the fields as UTC, the inverse of the split in PR_ExplodeTime. The month counts
  // from 0 on both sides, but the exploded year is the full one, so 2024 becomes 124.
  struct tm g {};
  g.tm_sec = gmt->tm_sec;
  g.tm_min = gmt->tm_min;
  g.tm_hour = gmt->tm_hour;
  g.tm_mday = gmt->tm_mday;
  g.tm_mon = gmt->tm_month;
  g.tm_year = gmt->tm_year - 1900;
  time_t t = timegm(&g);
  struct tm local {};
  if (!localtime_r(&t, &local)) return p;
  long off = local.tm_gmtoff;
  if (local.tm_isdst > 0) {
    // The zone's standard offset: that of a time of the year outside
    // daylight saving, or one hour less when none is found.
    p.tp_dst_offset = 3600;
    // Looks ahead in steps of 30 days for a time on standard offset. For a summer time two hours
    // ahead of UTC, off is 7200; a winter probe giving 3600 makes the daylight part 3600 and
    // leaves 3600 as the zone's offset.
    for (int months = 1; months < 12; ++months) {
      time_t probe = t + static_cast<time_t>(months) * 30 * 86400;
      struct tm s {};
      if (localtime_r(&probe, &s) && s.tm_isdst == 0) {
        p.tp_dst_offset = static_cast<PRInt32>(off - s.tm_gmtoff);
        break;
      }
    }
    p.tp_gmt_offset = static_cast<PRInt32>(off - p.tp_dst_offset);
  } else {
    p.tp_gmt_offset = static_cast<PRInt32>(off);
  }
  return p;
}

void PR_ExplodeTime(PRTime usecs, PRTimeParamFn params, PRExplodedTime* out) {
  if (!out) return;
  PRTime secs = usecs / 1000000;
  PRInt32 us = static_cast<PRInt32>(usecs % 1000000);
  // Division rounds toward zero, so a time before 1970 needs a borrow: for usecs of -1, secs 0 and
  // us -1 become secs -1 and us 999999, the last microsecond of 1969.
  if (us < 0) {
    us += 1000000;
    --secs;
  }
  auto split = [out, us](time_t t) {
    struct tm g {};
    gmtime_r(&t, &g);
    out->tm_usec = us;
    out->tm_sec = g.tm_sec;
    out->tm_min = g.tm_min;
    out->tm_hour = g.tm_hour;
    out->tm_mday = g.tm_mday;
    out->tm_month = g.tm_mon;
    out->tm_year = g.tm_year + 1900;
    out->tm_wday = g.tm_wday;
    out->tm_yday = g.tm_yday;
  };
  // params needs the UTC fields to choose its offsets, so out is filled twice: first with UTC for
  // the call, then with the time shifted by both offsets. A null params leaves UTC.
  split(static_cast<time_t>(secs));
  PRTimeParameters p = params ? params(out) : PRTimeParameters{0, 0};
  split(static_cast<time_t>(secs + p.tp_gmt_offset + p.tp_dst_offset));
  out->tm_params = p;
}
