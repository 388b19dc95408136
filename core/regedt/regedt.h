// regeditor: reads, deletes, and creates or updates one value of the
// configuration store from the command line.  The store (libdirsvc) and the
// NLS module (libnatlang) run in the process; no context is bootstrapped and
// no other module is loaded.
#pragma once

#include <cstdio>
#include <string>

#include "tqtypes.h"

// Exit codes of the program.
enum : int {
  REGEDT_EXIT_OK = 0,
  REGEDT_EXIT_FAILED = 1,  // the store could not be started, or the operation failed
  REGEDT_EXIT_USAGE = 2,   // bad command line, value type or number
};

// Message numbers of "tqregedt".
enum : TQULONG {
  REGEDT_MSG_USAGE = 1,     // no argument
  REGEDT_MSG_STRING = 2,    // the string of a string value
  REGEDT_MSG_NUMBER = 3,    // the number of a number value
  REGEDT_MSG_BAD_TYPE = 4,  // no argument
};

// What a message text, used as a print format, is given.
enum class RegedtArg { None, String, Number };

// Whether `fmt` is a print format whose conversions take exactly `arg`:
// no conversion at all for None, one "%s" for String, one integer
// conversion (d, i, u, x, X, o, without length modifier) for Number.
// Flags, a width and a precision of at most four digits are allowed ("*" is
// not); "%%" is a literal per cent sign anywhere.
bool regedt_format_fits(const char* fmt, RegedtArg arg);

// The text of a message printed with its argument: the format filled in
// when it fits the argument (regedt_format_fits), else the argument alone
// followed by a line feed (for None: the text as it stands).
std::string regedt_format(const char* fmt, RegedtArg arg, const char* text, TQULONG number);

// Parses a whole decimal 32-bit number: optional sign, digits only, in
// -2147483648..4294967295 (negative numbers are kept as their 32-bit
// two's complement).  False for anything else.
bool regedt_parse_number(const char* text, TQULONG* out);

// The whole program: start-up, the operation, clean-up; the exit code.
// Output goes to `out`, error lines to `err`.
int regedt_main(int argc, char** argv, FILE* out = stdout, FILE* err = stderr);
