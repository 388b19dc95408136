/*
 * Forwards console text to TQPrint; a null pointer prints nothing.
 */
#include "utilprint.h"

#include "share/tqprint.h"

void tq_util_print(const char* text) {
  if (text != nullptr) TQPrint(text);
}
