// Registration scripts: records of four fields read from a script file,
// standard input or the command line, and the registrations they carry out.
// The parsing functions are pure (no I/O) so tests and the fuzz target can
// drive them directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tqobject.h"
#include "tqreg.h"

// Message ids of script mode.
enum : TQULONG {
  REGMSG_SCRIPT_START = 0x80210001,
  REGMSG_PROMPT_LINE1 = 0x80210004,  // to 0x80210007 for lines 1 to 4
  REGMSG_FIELD_COUNT = 0x80210008,
  REGMSG_CLASS_NO_NAME = 0x80210009,
  REGMSG_CLASS_BAD_ID = 0x8021000a,
  REGMSG_RECORD = 0x8021000b,
  REGMSG_CLASS_DONE = 0x8021000c,
  REGMSG_CLASS_FAILED = 0x8021000e,
  REGMSG_ACL_NO_PRINCIPAL = 0x8021000f,
  REGMSG_ACL_NO_DOMAIN = 0x80210010,
  REGMSG_ACL_NO_GROUP = 0x80210011,
  REGMSG_ACL_DONE = 0x80210012,
  REGMSG_ACL_FAILED = 0x80210013,
  REGMSG_USER_DONE = 0x80210014,
  REGMSG_GROUP_DONE = 0x80210015,
  REGMSG_USER_FAILED = 0x80210016,
  REGMSG_GROUP_FAILED = 0x80210017,
  REGMSG_USER_NO_GROUP = 0x80210018,
  REGMSG_NLS_NO_APP = 0x80210019,
  REGMSG_NLS_NO_DEFAULT = 0x8021001a,
  REGMSG_NLS_SYNTAX = 0x8021001b,
  REGMSG_NLS_NONE_LEFT = 0x8021001c,
  REGMSG_NLS_DEFAULT_MISSING = 0x8021001d,
  REGMSG_NLS_NO_KEY = 0x8021001e,
  REGMSG_NLS_BAD_LOCALE = 0x8021001f,
  REGMSG_NLS_BAD_CHARSET = 0x80210020,
  REGMSG_NLS_DONE = 0x80210021,
  // Reported by the tool itself.
  REGMSG_SCRIPT_OPEN_FAILED = 0x80210003,  // script file name (string)
};

namespace regscript {

// A field as a record uses it: everything from the first '|' on dropped,
// white space at both ends removed.
std::string PrepareField(std::string_view text);

enum class Kind { Acl, User, UserGroup, Nls, Class };
// The kind of a record by the start of line 1, and the name after the kind
// word (line 1 itself for a class registration).
Kind RecordKind(const std::string& line1, std::string* name);

// A class registration, ready for TQRegisterGUID.
struct ClassRecord {
  std::string name;  // line 1 as registered ("Module x", "AppLogic y", ...)
  bool hasFree1 = false, hasFree2 = false;
  std::string free1, free2;
  TQULONG type = 0;
  TQULONG flags = 0;
  TQULONG loadPriority = 0;
  std::string guid;  // with braces
  bool hasList = false;
  std::string list;
  bool hasAcl = false;
  std::string acl;
  std::string path;
  std::string className;
  std::string line4;
};

enum class ClassError { None, NoName, BadId };
// Parses a class registration's four prepared fields.
ClassError ParseClassRecord(const std::string& line1, const std::string& line2, const std::string& line3,
                            const std::string& line4, ClassRecord* out);
// A braced class identifier: 38 characters, braces and dashes in place, the
// rest hexadecimal digits.
bool ValidIdText(const std::string& text);

// One principal of an ACL text with the permissions it gets ('!' prefix
// removed; second: true when revoked).
struct PrincipalEntry {
  std::string name;
  std::vector<std::pair<std::string, bool>> permissions;
};
std::vector<PrincipalEntry> ParsePrincipalList(std::string_view text);
// Group names separated by ';', blanks before each skipped, empty ones dropped.
std::vector<std::string> ParseGroupList(std::string_view text);

// Reads records of four fields from lines.  `next` gives one line (false at
// the end of input); `prompt`, when set, is called before line n (0..3).
class RecordReader {
 public:
  RecordReader(std::function<bool(std::string*)> next, std::function<void(int)> prompt = {})
      : next_(std::move(next)), prompt_(std::move(prompt)) {}
  // False when input ended before line 4; `last` is set when line 4 met the
  // end of input (the record is then the last one).
  bool Read(std::string fields[4], bool* last);
  // After Read returned false: how many lines of a record cut short by the
  // end of input were read (1 or 2, and one of them not empty); 0 when the
  // input ended between records.
  int CutShort() const { return cut_short_; }

 private:
  int cut_short_ = 0;
  std::function<bool(std::string*)> next_;
  std::function<void(int)> prompt_;
};

// Splits bytes into lines as the script file is read: a line ends at a line
// feed or NUL byte, carriage returns are dropped.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : text_(text) {}
  bool operator()(std::string* out);

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// Runs records from `reader` (the loop of script mode): 0 when the records
// ran out or an empty record was met, -1 after the first failing record.
// `single`: one record only (a command-line record).
int RunRecords(RecordReader& reader, bool single);
// One record's work; 0 or -1.
int RunRecord(std::string fields[4]);

}  // namespace regscript

// Registration functions of script mode; each returns 0 or a failure status
// (after printing why).
TQSTATUS TQRegisterACL(const char* domain, const char* aclName, const char* principals);
TQSTATUS TQRegisterUser(const char* domain, const char* name, const char* password, const char* groups);
TQSTATUS TQRegisterGroup(const char* domain, const char* name);

// An application's NLS settings.
struct AppNLSInfo {
  std::string application;
  std::string defaultLocale;
  unsigned char groupingSeparator = 0;
  TQULONG count = 0;
  std::pair<std::string, std::string> locales[64];
};
constexpr TQULONG kAppNLSMaxLocales = 64;

TQSTATUS TQRegisterAppNLSInfo(const char* application, const char* defaultLocale, const char* supported);
TQSTATUS ParseAppNLSInfo(const char* application, const char* defaultLocale, const char* supported,
                         AppNLSInfo* info);
TQSTATUS RegistryWriteAppNLSInfo(ITQModuleGDS* store, const AppNLSInfo* info);
// The key "App NLS Setup" of the NLS settings, created when missing; empty
// after printing why.
TQComPtr<ITQGDSKey> GetAppNLSConfRoot(ITQModuleGDS* store);
// Deletes the key `name` below `parent` with its whole subtree.
void unregister_key(ITQGDSKey* parent, const char* name);
