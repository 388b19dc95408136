// Console output and the bounded formatted print shared by every module.
//
// The formatter knows a fixed subset of printf: flags '-', '+', blank, '#'
// (no effect) and '0'; a width and a precision, either of them '*'; one
// length modifier 'h', 'l' or 'L'; the conversions d i o u x X p f c s n %,
// and e E g G, which consume their argument and print nothing.  Other
// differences from the C library: integers are 32-bit unless 'l' asks for a
// long; "%p" prints the pointer as a signed hexadecimal number without a
// prefix; "%f" caps its precision at 9 and always prints a decimal point;
// padding of "%s" counts toward its precision.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "tqtypes.h"

TQ_EXTERN_C {
  // Records the process-wide standard-output flag.
  TQ_EXPORT void TQStdoutStatus(char flag);
  // The console's descriptor: always 1, standard output.
  TQ_EXPORT int TQGetConsoleHandle(void);
  // One write of the text to fd: 1 when every byte was written, else 0.
  TQ_EXPORT int TQWriteConsole(int fd, const char* text);
  // One write of the text to standard output; no newline is added.
  TQ_EXPORT void TQPrint(const char* text);

  // Format into buffer, keeping at most size - 1 characters and always a
  // terminating NUL.  The length of the text, or -1 when it was cut (and for a
  // size of 0, which writes nothing).
  TQ_EXPORT int TQsnprintf(char* buffer, std::size_t size, const char* format, ...);
  TQ_EXPORT int TQvsnprintf(char* buffer, std::size_t size, const char* format, va_list args);

  // Formats and writes to standard output in one write, keeping at most 9999
  // characters.  The number of characters written.
  TQ_EXPORT int TQPrintf(const char* format, ...);
}
