// The registry tool regcmd: loads REGEDIT4 files into the configuration
// store, saves store keys as REGEDIT4 files and runs registration scripts.
// The modes live in an object library shared by the program, its tests, the
// fuzz target and the benchmark.
#pragma once

#include <cstdio>

#include "tqgds.h"
#include "tqnls.h"

// Process-wide state of the tool.
extern int g_argc;
extern char** g_argv;
extern int g_silentQ;      // "-q": script mode prints no progress
extern int g_usageQ;       // a help option was given
extern TQULONG g_ver;      // mode: kRegScriptMode or kRegLoadSaveMode
extern const char* g_cmd;  // "-load" or "-save" as given, or null
extern FILE* g_stream;     // the file read or written; null: standard input
extern ITQModuleGDS* g_pGDSMod;
extern ITQGDSKey* g_pKeyRoot;
extern ITQModuleNLS* g_pNLSMod;
extern ITQMsgDB* g_pMsgDB;
extern ITQContext* g_pContext;
extern char g_pMsgString[1600];

// Where the tool's messages go: standard output (the tests and the fuzz
// target may point it elsewhere).
extern FILE* g_msgOut;

constexpr TQULONG kRegScriptMode = 0x1500;
constexpr TQULONG kRegLoadSaveMode = 0x2000;

// Message ids of "tqreg" used by these modes.
enum : TQULONG {
  REGMSG_USAGE = 0x80210002,
  // Checks of our own, past the ids of the registration script.
  REGMSG_SAVE_CR_STRING = 0x80210040,         // warning: key, value name
  REGMSG_SAVE_NAME_TOO_LONG = 0x80210041,     // error: first characters of the name, limit
  REGMSG_SAVE_VALUE_UNREADABLE = 0x80210043,  // error: key, value index, status
  REGMSG_LOAD_NOT_REGEDIT4 = 0x80210044,      // warning: file
  REGMSG_LOAD_STOPPED = 0x80210045,           // error: file, line number
  REGMSG_LOAD_KEY_REFUSED = 0x80210046,       // error: file, line number, key
  REGMSG_LOAD_VALUE_REFUSED = 0x80210047,     // error: file, line number, key, value name
  REGMSG_LOAD_READ_FAILED = 0x80210048,       // error: file
  REGMSG_LOAD_STORE_FAILED = 0x8021004a,      // error: file (the registry file was not written)
  REGMSG_LOAD_BLOCK_SKIPPED = 0x80210050,     // error: file, line number, the line
  REGMSG_SAVE_KEY_MISSING = 0x80210051,       // error: key
  REGMSG_SCRIPT_CUT_SHORT = 0x80210052,       // error: lines of the record read
  REGMSG_STORE_READ_ONLY = 0x80210053,        // warning: registry file, reason
  REGMSG_SAVE_KEPT = 0x80210054,              // error: file (a failed save left it as it was)
  REGMSG_SAVE_WRITE_ERROR = 0x80210055,       // error: file, reason
  REGMSG_LOAD_CUT_SHORT = 0x80210056,         // error: file, line number, the line
  REGMSG_LOAD_NOTHING_STORED = 0x80210057,    // error: file (a refused load stored nothing)
  REGMSG_SAVE_LIVE_STORE = 0x80210058,        // error: file (the registry file in use)
  REGMSG_LOAD_UNDO_FAILED = 0x80210059,       // error: file
  REGMSG_LOAD_AFTER_VALUE = 0x8021005a,       // error: file, line number, the line
  REGMSG_LOAD_INNER_CR = 0x8021005b,          // error: file, line number, the line
};

// The whole program: start-up, the mode, clean-up; the exit code.
int regcmd_main(int argc, char** argv);

// The first operand index, or 0 for a syntax error; with fewer than two
// arguments the argument count.
int parseargs(int argc, char** argv);
// 1 when the store is usable, 0 when not.
int maininit(int argc, char** argv);
int cleanup();
// Looks message `id` up in "tqreg" with typed arguments ending with ~0 (the
// types of TQGetMsgStrVaArg) into g_pMsgString; the empty string when there
// is no database or text.
const char* getmsgstr(TQULONG id, ...);
// Prints message `id` (typed arguments as getmsgstr) as it stands.
void printmsg(TQULONG id, ...);

// Load and save modes.
int mainbody_load(int argc, char** argv, int first);
int mainbody_save(int argc, char** argv, int first);
int mainbody_script(int argc, char** argv);

// Save mode: the expansion of a key macro (static text) or null.
const char* map_key_name(const char* name);
// Cleans a key name: leading backslashes skipped, pairs of backslashes
// written as one, trailing backslashes dropped (never the first character).
// `dst` holds at least strlen(src) + 1 bytes.
void fix_key_name(const char* src, char* dst);
// Writes the named key below `parent`, with its values and subkeys, to
// g_stream.  Returns 0, or 1 when a value could not be written whole.
int savekey(ITQGDSKey* parent, const char* prefix, const char* name);

// Load mode, on g_stream.
// Reads the first line: true when it is exactly "REGEDIT4".
bool regedit4_header();
// Reads the whole file, then stores its keys and values below `root`; 0, or
// 1 when the file is refused (after printing why): a bad line, a line the
// file ends inside, a block that is not loaded, a key or value the store
// refuses.  A refused file stores nothing.  `file` names the input in
// messages.
int loadkey(ITQGDSKey* root, const char* file = "");
// Skips the lines up to the next empty line; the count of lines skipped that
// were not comments.
int ignorekeyvalues();
