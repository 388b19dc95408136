// Console output and the portable bounded formatter.
//
// Every character passes through dopr_outch, which drops whatever does not
// fit; the walker stops as soon as the buffer is full.
#include "tqprint.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<char> g_stdout_status{0};

// Conversion flags.
constexpr int DP_F_MINUS = 1 << 0;
constexpr int DP_F_PLUS = 1 << 1;
constexpr int DP_F_SPACE = 1 << 2;
constexpr int DP_F_NUM = 1 << 3;
constexpr int DP_F_ZERO = 1 << 4;
// This and DP_F_UNSIGNED are set by the conversion letter in dopr, not by a flag character.
constexpr int DP_F_UP = 1 << 5;
constexpr int DP_F_UNSIGNED = 1 << 6;

// dopr takes a single modifier letter, so long is the widest integer it can fetch.
enum Modifier { MOD_NONE, MOD_SHORT, MOD_LONG, MOD_LDOUBLE };

// Widths and precisions beyond this are held here; the output is bounded by
// the buffer anyway.
constexpr long long kFieldCap = 1LL << 40;

// currlen never exceeds maxlen, which counts the place of the final NUL too. A full buffer
// therefore means there is no room left for the NUL, and TQvsnprintf reports that as cut text.
struct Out {
  char* buffer;
  std::size_t maxlen;
  std::size_t currlen;
  bool full() const { return currlen >= maxlen; }
};

inline void dopr_outch(Out& o, char c) {
  if (o.currlen < o.maxlen) o.buffer[o.currlen++] = c;
}

// `value` must end in NUL even when a precision is given, since its whole length is measured
// first. cnt counts padding and text alike, so max bounds the two together.
void fmtstr(Out& o, const char* value, long long min, long long max, int flags) {
  if (value == nullptr) value = "<NULL>";
  long long len = static_cast<long long>(std::strlen(value));
  long long padlen = min - len;
  if (padlen < 0) padlen = 0;
  // A negative padlen stands for padding after the text: "%-5s" of "ab" gives -3, so the first
  // loop is skipped and the last adds three spaces.
  if (flags & DP_F_MINUS) padlen = -padlen;
  long long cnt = 0;
  while (padlen > 0 && cnt < max && !o.full()) {
    dopr_outch(o, ' ');
    --padlen;
    ++cnt;
  }
  while (*value != '\0' && cnt < max && !o.full()) {
    dopr_outch(o, *value++);
    ++cnt;
  }
  while (padlen < 0 && cnt < max && !o.full()) {
    dopr_outch(o, ' ');
    ++padlen;
    ++cnt;
  }
}

// magnitude and sign of the value; unsigned conversions never get a sign.
void fmtint(Out& o, std::uint64_t magnitude, bool negative, int base, long long min, long long max, int flags) {
  char signvalue = 0;
  if (!(flags & DP_F_UNSIGNED)) {
    if (negative)
      signvalue = '-';
    else if (flags & DP_F_PLUS)
      signvalue = '+';
    else if (flags & DP_F_SPACE)
      signvalue = ' ';
  }
  const char* digits = (flags & DP_F_UP) ? "0123456789ABCDEF" : "0123456789abcdef";
  char convert[24];  // a 64-bit value in octal needs 22
  int place = 0;
  // Digits come out lowest first and are printed backwards below. The body runs once even for 0,
  // which thus prints one digit.
  do {
    convert[place++] = digits[magnitude % unsigned(base)];
    magnitude /= unsigned(base);
  } while (magnitude != 0 && place < int(sizeof convert));

  // Zeros needed to reach the precision: "%.5d" of -42 has two digits, so three zeros give -00042.
  // Without a precision max is -1 and the result is clamped to 0.
  long long zpadlen = max - place;
  // What remains of the width after the digits, their zeros and the sign: "%8.5d" of -42 leaves 8
  // - 5 - 1 = 2 spaces.
  long long spadlen = min - (max > place ? max : place) - (signvalue ? 1 : 0);
  if (zpadlen < 0) zpadlen = 0;
  if (spadlen < 0) spadlen = 0;
  if (flags & DP_F_ZERO) {
    if (spadlen > zpadlen) zpadlen = spadlen;
    spadlen = 0;
  }
  if (flags & DP_F_MINUS) spadlen = -spadlen;

  // Widths can reach kFieldCap, so the padding loops also stop at a full buffer; otherwise a huge
  // width would keep looping with each character dropped.
  for (; spadlen > 0 && !o.full(); --spadlen) dopr_outch(o, ' ');
  if (signvalue) dopr_outch(o, signvalue);
  for (; zpadlen > 0 && !o.full(); --zpadlen) dopr_outch(o, '0');
  while (place > 0) dopr_outch(o, convert[--place]);
  for (; spadlen < 0 && !o.full(); ++spadlen) dopr_outch(o, ' ');
}

long double abs_val(long double value) { return value < 0 ? -value : value; }

long double pow10(int exp) {
  long double result = 1;
  while (exp-- > 0) result *= 10;
  return result;
}

// Truncates and adds one when the remainder is at least one half.  The
// argument lies in [0, 10^9].
std::uint64_t round(long double value) {
  auto intpart = static_cast<std::uint64_t>(value);
  if (value - static_cast<long double>(intpart) >= 0.5L) ++intpart;
  return intpart;
}

// The integer part of a non-negative value.  Parts of 2^64 or more, and
// infinity, saturate; not-a-number gives 0.  `exact` is false in both cases.
std::uint64_t integer_part(long double u, bool* exact) {
  *exact = false;
  // Not-a-number is the only value unequal to itself. It and values of 2^64 or more must be caught
  // before the cast, which is undefined for them.
  if (!(u == u)) return 0;
  if (u >= 18446744073709551616.0L) return UINT64_MAX;
  *exact = true;
  return static_cast<std::uint64_t>(u);
}

void fmtfp(Out& o, long double fvalue, long long min, long long max, int flags) {
  // No precision means 6. The cap of 9 keeps the scaled fraction within the range that round
  // accepts and its digits within fconvert.
  if (max < 0) max = 6;
  if (max > 9) max = 9;
  long double ufvalue = abs_val(fvalue);
  char signvalue = 0;
  // Negative zero and not-a-number do not compare below zero, so neither gets a minus.
  if (fvalue < 0)
    signvalue = '-';
  else if (flags & DP_F_PLUS)
    signvalue = '+';
  else if (flags & DP_F_SPACE)
    signvalue = ' ';

  bool exact;
  std::uint64_t intpart = integer_part(ufvalue, &exact);
  auto p = static_cast<std::uint64_t>(pow10(int(max)));
  std::uint64_t fracpart = 0;
  // Saturated values and not-a-number keep a zero fraction: infinity prints as
  // 18446744073709551615.000000, not-a-number as 0.000000.
  if (exact) {
    long double rest = ufvalue - static_cast<long double>(intpart);
    if (rest >= 0 && rest < 1) fracpart = round(static_cast<long double>(p) * rest);
    // Rounding can fill the fraction and must then carry: "%.2f" of 2.999 scales .999 to 99.9,
    // rounds to 100, and becomes 3 and 0, printed as 3.00.
    if (fracpart >= p) {
      ++intpart;
      fracpart -= p;
    }
  }

  char iconvert[24];
  char fconvert[24];
  int iplace = 0;
  int fplace = 0;
  do {
    iconvert[iplace++] = char('0' + intpart % 10);
    intpart /= 10;
  } while (intpart != 0 && iplace < int(sizeof iconvert));
  do {
    fconvert[fplace++] = char('0' + fracpart % 10);
    fracpart /= 10;
  } while (fracpart != 0 && fplace < int(sizeof fconvert));

  // Width left after the integer digits, the point, the fraction and the sign: "%8.2f" of -3.5
  // leaves 8 - 1 - 2 - 1 - 1 = 3.
  long long padlen = min - iplace - max - 1 - (signvalue ? 1 : 0);
  // Zeros the fraction lost as a plain number: "%.4f" of 1.0625 has fraction 625, three digits, so
  // one zero goes before it.
  long long zpadlen = max - fplace;
  if (zpadlen < 0) zpadlen = 0;
  if (padlen < 0) padlen = 0;
  if (flags & DP_F_MINUS) padlen = -padlen;

  // The sign has to precede the zeros, so it is printed here and cleared to keep it from appearing
  // twice: "%08.2f" of -3.5 gives -0003.50.
  if ((flags & DP_F_ZERO) && padlen > 0) {
    if (signvalue) {
      dopr_outch(o, signvalue);
      signvalue = 0;
    }
    for (; padlen > 0 && !o.full(); --padlen) dopr_outch(o, '0');
    padlen = 0;
  }
  for (; padlen > 0 && !o.full(); --padlen) dopr_outch(o, ' ');
  if (signvalue) dopr_outch(o, signvalue);
  while (iplace > 0) dopr_outch(o, iconvert[--iplace]);
  dopr_outch(o, '.');
  for (; zpadlen > 0 && !o.full(); --zpadlen) dopr_outch(o, '0');
  while (fplace > 0) dopr_outch(o, fconvert[--fplace]);
  for (; padlen < 0 && !o.full(); ++padlen) dopr_outch(o, ' ');
}

// Capping after every digit keeps the next multiplication by ten far below overflow, however many
// digits the format holds.
long long accumulate(long long field, char digit) {
  field = field * 10 + (digit - '0');
  return field > kFieldCap ? kFieldCap : field;
}

// A state machine with ch as the character in hand. A state either uses ch and fetches the next,
// or passes it on untouched: in "%5d" the 5 goes from FLAGS to MIN, then d passes through DOT and
// MOD to CONV. Arguments are taken in format order, a '*' width or precision before the value.
void dopr(Out& o, const char* format, va_list args) {
  enum State { DEFAULT, FLAGS, MIN, DOT, MAX, MOD, CONV, DONE };
  State state = DEFAULT;
  int flags = 0;
  Modifier cflags = MOD_NONE;
  long long min = 0;
  long long max = -1;
  char ch = *format++;

  while (state != DONE) {
    // Tested before the switch so that no other state sees the NUL and fetches beyond it. A
    // conversion cut off by the end of the format prints nothing.
    if (ch == '\0' || o.full()) state = DONE;
    switch (state) {
      case DEFAULT:
        if (ch == '%')
          state = FLAGS;
        else
          dopr_outch(o, ch);
        ch = *format++;
        break;
      case FLAGS:
        switch (ch) {
          case '-':
            flags |= DP_F_MINUS;
            ch = *format++;
            break;
          case '+':
            flags |= DP_F_PLUS;
            ch = *format++;
            break;
          case ' ':
            flags |= DP_F_SPACE;
            ch = *format++;
            break;
          case '#':
            flags |= DP_F_NUM;
            ch = *format++;
            break;
          case '0':
            flags |= DP_F_ZERO;
            ch = *format++;
            break;
          default: state = MIN; break;
        }
        break;
      case MIN:
        if (ch >= '0' && ch <= '9') {
          min = accumulate(min, ch);
          ch = *format++;
        } else if (ch == '*') {
          min = va_arg(args, int);
          ch = *format++;
          state = DOT;
        } else {
          state = DOT;
        }
        break;
      case DOT:
        if (ch == '.') {
          state = MAX;
          ch = *format++;
        } else {
          state = MOD;
        }
        break;
      case MAX:
        if (ch >= '0' && ch <= '9') {
          // -1 means no precision so far and must become 0 before digits are added; otherwise ".3"
          // would give -10 + 3 = -7.
          if (max < 0) max = 0;
          max = accumulate(max, ch);
          ch = *format++;
        } else if (ch == '*') {
          // A negative argument counts as no precision, as the formatters treat any value below 0
          // that way.
          max = va_arg(args, int);
          ch = *format++;
          state = MOD;
        } else {
          state = MOD;
        }
        break;
      case MOD:
        switch (ch) {
          case 'h':
            cflags = MOD_SHORT;
            ch = *format++;
            break;
          case 'l':
            cflags = MOD_LONG;
            ch = *format++;
            break;
          case 'L':
            cflags = MOD_LDOUBLE;
            ch = *format++;
            break;
          default: break;
        }
        state = CONV;
        break;
      case CONV:
        switch (ch) {
          case 'd':
          case 'i': {
            long long value;
            if (cflags == MOD_SHORT)
              value = static_cast<short>(va_arg(args, int));
            else if (cflags == MOD_LONG)
              value = va_arg(args, long);
            else
              value = va_arg(args, int);
            // Negating in unsigned arithmetic also works for the lowest value, whose magnitude
            // does not fit the signed type.
            std::uint64_t mag = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                          : static_cast<std::uint64_t>(value);
            fmtint(o, mag, value < 0, 10, min, max, flags);
            break;
          }
          case 'o':
          case 'u':
          case 'x':
          case 'X': {
            // Narrowing to the unsigned type of the argument stops sign extension: -1 under "%x"
            // prints ffffffff with a 32-bit int, not sixteen digits.
            std::uint64_t value;
            if (cflags == MOD_SHORT)
              value = static_cast<unsigned short>(va_arg(args, int));
            else if (cflags == MOD_LONG)
              value = va_arg(args, unsigned long);
            else
              value = static_cast<unsigned int>(va_arg(args, int));
            flags |= DP_F_UNSIGNED;
            if (ch == 'X') flags |= DP_F_UP;
            fmtint(o, value, false, ch == 'o' ? 8 : ch == 'u' ? 10 : 16, min, max, flags);
            break;
          }
          case 'p': {
            // Pointer-wide, signed, lower-case hexadecimal, no prefix.
            auto value = reinterpret_cast<std::intptr_t>(va_arg(args, void*));
            std::uint64_t mag = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                          : static_cast<std::uint64_t>(value);
            fmtint(o, mag, value < 0, 16, min, max, flags);
            break;
          }
          case 'f': {
            long double value = cflags == MOD_LDOUBLE ? va_arg(args, long double) : va_arg(args, double);
            fmtfp(o, value, min, max, flags);
            break;
          }
          case 'e':
          case 'E':
          case 'g':
          case 'G':
            // Nothing is printed, but the argument must still be taken with its right type, or the
            // following conversions would read the wrong ones.
            if (cflags == MOD_LDOUBLE)
              (void)va_arg(args, long double);
            else
              (void)va_arg(args, double);
            break;
          case 'c': dopr_outch(o, static_cast<char>(va_arg(args, int))); break;
          case 's': {
            const char* value = va_arg(args, const char*);
            // Without a precision the buffer size serves as the bound, since no more than that
            // could be stored.
            long long bound = max >= 0 ? max : static_cast<long long>(o.maxlen);
            fmtstr(o, value, min, bound, flags);
            break;
          }
          case 'n':
            if (cflags == MOD_SHORT)
              *va_arg(args, short*) = static_cast<short>(o.currlen);
            else if (cflags == MOD_LONG)
              *va_arg(args, long*) = static_cast<long>(o.currlen);
            else
              *va_arg(args, int*) = static_cast<int>(o.currlen);
            break;
          case '%': dopr_outch(o, ch); break;
          case 'w':
            // Skips the next format character too, but never the NUL.
            if (*format != '\0') ++format;
            break;
          // An unknown letter is dropped without output and without taking an argument.
          default: break;
        }
        ch = *format++;
        state = DEFAULT;
        flags = 0;
        cflags = MOD_NONE;
        min = 0;
        max = -1;
        break;
      case DONE: break;
    }
  }
}

}  // namespace

void TQStdoutStatus(char flag) { g_stdout_status.store(flag, std::memory_order_relaxed); }

int TQGetConsoleHandle(void) { return 1; }

// Gives 1 only when a single write took the whole text; a short or failed write gives 0 and is not
// repeated.
int TQWriteConsole(int fd, const char* text) {
  if (text == nullptr) return 0;
  std::size_t len = std::strlen(text);
  ssize_t written = ::write(fd, text, len);
  return written >= 0 && static_cast<std::size_t>(written) == len ? 1 : 0;
}

void TQPrint(const char* text) {
  if (text == nullptr) return;
  ssize_t ignored = ::write(1, text, std::strlen(text));
  (void)ignored;
}

// Returns the length without the NUL, or -1 for cut text or no buffer; it never tells the size
// needed. With size 4, "abc" returns 3, while "abcd" leaves "abc" and returns -1.
int TQvsnprintf(char* buffer, std::size_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return -1;
  // Set first so that a null format still leaves an empty string.
  buffer[0] = '\0';
  if (format == nullptr) return 0;
  Out o{buffer, size, 0};
  dopr(o, format, args);
  if (o.currlen < size) {
    buffer[o.currlen] = '\0';
    return o.currlen > std::size_t(INT_MAX) ? INT_MAX : static_cast<int>(o.currlen);
  }
  buffer[size - 1] = '\0';
  return -1;
}

int TQsnprintf(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = TQvsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

int TQPrintf(const char* format, ...) {
  constexpr std::size_t kStackSize = 1024;
  constexpr std::size_t kHeapSize = 10001;
  char stackBuffer[kStackSize];
  char* text = stackBuffer;
  std::size_t textSize = kStackSize;
  char* heap = nullptr;

  va_list args;
  va_list again;
  va_start(args, format);
  // The first pass uses up args, so the second try on the heap needs its own copy from the start.
  va_copy(again, args);
  int n = TQvsnprintf(stackBuffer, kStackSize - 1, format, args);
  // The buffer and size are valid here, so -1 can only mean cut text. The heap try holds up to
  // 9999 characters; if malloc fails, the first 1022 from the stack buffer are printed.
  if (n == -1) {
    heap = static_cast<char*>(std::malloc(kHeapSize));
    if (heap != nullptr) {
      TQvsnprintf(heap, kHeapSize - 1, format, again);
      text = heap;
      textSize = kHeapSize;
    }
  }
  va_end(again);
  va_end(args);

  text[textSize - 1] = '\0';
  std::size_t len = std::strlen(text);
  ssize_t ignored = ::write(1, text, len);
  (void)ignored;
  // heap is null when the stack buffer was used, and free accepts that.
  std::free(heap);
  // The length of the text handed to write, whatever write itself returned.
  return static_cast<int>(len);
}
