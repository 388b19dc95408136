// The shared runtime library (libcommonrt): GUID creation and text form,
// time helpers, host-name lookup, gathered writes and the password hash.
#pragma once

#include <sys/uio.h>

#include "tqguid.h"
#include "tqtypes.h"

// Writes the braced text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// (upper-case digits).  A buffer of fewer than 39 bytes gives 0x80240018.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGUIDToString(const GUID& guid, char* out, TQULONG size);

// Parses the braced form at the start of `text` (text after the closing
// brace is ignored).  0 on success, 0x80240002 for text that does not parse.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQStringToGUID(const char* text, GUID* out);

// A new random identifier.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQCreateGUID(GUID* out);

// Monotonic nanosecond clock, and the milliseconds elapsed since a value
// read from it.
TQ_EXTERN_C TQ_EXPORT TQLONGLONG TQGetTimeNS(void);
TQ_EXTERN_C TQ_EXPORT TQLONGLONG TQGetElapsedMS(TQLONGLONG sinceNS);

// Wall-clock seconds since 1970, moving with the same clock as TQGetTimeNS
// (so that a test clock moves it too).
TQ_EXTERN_C TQ_EXPORT TQLONGLONG TQGetWallSeconds(void);

// TEST ONLY.  Installs a source for TQGetTimeNS (and so TQGetElapsedMS and
// TQGetWallSeconds); null restores the real clock.  While a source is
// installed, TQGetWallSeconds is the real wall time at installation plus the
// seconds the source has advanced since.  Never called outside tests.
TQ_EXTERN_C TQ_EXPORT void TQSetTestTimeSource(TQLONGLONG (*nowNS)(void));

// A dotted address or host name to an IPv4 address in network order;
// 0 when the text cannot be resolved.
TQ_EXTERN_C TQ_EXPORT TQULONG TQHostStringToINET(const char* host);

// Writes every byte of the gathered buffers, retrying partial writes and
// interrupted calls.  Returns the byte count, or -1 with errno set (EIO when
// the descriptor takes no byte of what is left).  On a socket whose peer has
// gone it fails with EPIPE and raises no SIGPIPE.
TQ_EXTERN_C TQ_EXPORT TQLONGLONG TQWriteV(int fd, const struct iovec* iov, int count);
#ifdef __cplusplus
// The same with `flags` added to the socket send's own (MSG_MORE, say); a
// descriptor that is no socket is written without them.
TQ_EXPORT TQLONGLONG TQWriteVFlags(int fd, const struct iovec* iov, int count, int flags);
// The same on a socket within `seconds` from the call: each send takes what
// the socket has room for without waiting, and the waits between them share
// the one deadline, so that a peer reading a byte now and then cannot
// stretch the write; -1 with ETIMEDOUT when it passes (bytes may have left),
// ENOTSOCK on a descriptor that is no socket.
TQ_EXPORT TQLONGLONG TQWriteVWithin(int fd, const struct iovec* iov, int count, int flags, TQLONGLONG seconds);
#endif

// crypt-style password hash.  The result lies in a per-thread buffer that
// the next call on the same thread overwrites; null when hashing fails.
TQ_EXTERN_C TQ_EXPORT const char* TQplatcrypt(const char* password, const char* salt);
// A new random salt for a salted SHA-512 crypt hash ("$6$...") in out
// (outSize bytes); 0, or -1 when no salt could be made.
TQ_EXTERN_C TQ_EXPORT TQLONG TQplatgensalt(char* out, TQULONG outSize);

// What TQGetFileInfoEx reports of a file: its size, its modification time
// to the nanosecond, the device and inode that identify it, and its status
// change time to the nanosecond.
struct TQFileStamp {
  TQULONGLONG size;
  TQLONGLONG mtimeSec;  // seconds since 1970
  TQLONG mtimeNsec;     // 0 to 999999999
  TQULONGLONG device;
  TQULONGLONG inode;
  TQLONGLONG ctimeSec;  // status change time: seconds since 1970
  TQLONG ctimeNsec;     // and 0 to 999999999
};

// 1 when path names an existing file, with its size in bytes and its
// modification time in seconds since 1970 (either out-pointer may be null);
// 0 otherwise (errno tells why), with the outs untouched.
TQ_EXTERN_C TQ_EXPORT char TQGetFileInfo(const char* path, TQULONGLONG* size, TQLONGLONG* time);
// The same with the full stamp; 0 for a null path or stamp.
TQ_EXTERN_C TQ_EXPORT char TQGetFileInfoEx(const char* path, TQFileStamp* stamp);
