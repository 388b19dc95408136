#include "utilprint.h"

#include "tqprint.h"

void tq_util_print(const char* text) {
  if (text != nullptr) TQPrint(text);
}
