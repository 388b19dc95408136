// The text file behind the event log's text sink: appends batches of lines,
// rotates to time-stamped names and keeps a reserve at the end of each newly
// opened file so that a final message still fits when the disk fills up.
#pragma once

#include "portrt.h"
#include "tqnls.h"
#include "tqobject.h"

// Bytes reserved at the end of a newly opened file: spaces and a newline.
constexpr int TQLOGFILE_RESERVE = 256;

// Not thread-safe: the owner serialises every call.
class LogFile {
 public:
  LogFile();
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Closes an open file, takes `path` as the base path and opens the current
  // name: a new stamped name when `rotate` is set, else the path.  Non-zero
  // when the file is open.
  int openFile(const char* path, char rotate);
  // Appends the bytes, re-opening the current name when the file is closed.
  // The count written, -1 when the file cannot be opened, or another
  // negative value when the write failed (the file is then closed).
  int writeFile(const char* data, int length);
  // Moves on to a new stamped name: 1 when the new file was opened, 0 when
  // not rotating or when it could not be opened (the old one stays).
  int rotate();
  // Closes the file and drops both names.  Always 1.
  int closeFile();
  // The current file name (borrowed), or null.
  const char* curFileName() const { return cur_name_; }
  // Holds `db` (one reference) in place of the held database.
  void setMsgDB(ITQMsgDB* db);
  // Overwrites the end of the current file with the disk-full message.  1
  // when it was written or writing it failed, 0 when there is no message
  // text or the file cannot be re-opened.
  int writeDiskFullMsg();

 private:
  // Opens `name` and writes the reserve; deletes the file on failure when
  // `created` names a new rotation file.
  PRFileDesc* OpenName(const char* name, bool newRotationFile);
  // A new heap name "<base>.<yymmdd_hhmmss>" for the current local time.
  char* StampedName() const;
  void DropNames();

  PRFileDesc* file_ = nullptr;
  char* base_path_ = nullptr;
  char* cur_name_ = nullptr;
  unsigned char disk_full_noted_ = 0;
  unsigned char rotating_ = 0;
  TQComPtr<ITQMsgDB> msg_db_;
};
