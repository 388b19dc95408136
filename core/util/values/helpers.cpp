// Clock, text and hash helpers.
#include "tqhelpers.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "platform/commonrt/tqcommonrt.h"
#include "tqmutex.h"
#include "tqstatus.h"
#include "tqlockguard.h"

namespace {

// Serialises the password hash; lives as long as the library is loaded.
tqmutex g_crypt_lock;

// Guards the conversion to UTC text; made on first use of the clock.
tqmutex& TimerLock() {
  static tqmutex lock;
  return lock;
}

// Value of one character: hexadecimal digits, else the signed character code.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Reached only through TQTwoHex2Int, since the other callers test IsHexDigit first. Bytes from
  // 0x80 up give negative values.
  return static_cast<signed char>(c);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

void TQGetCurrentDateTime(tagTQDATETIME* out) {
  if (out == nullptr) return;
  // Zeroed first, so a failed conversion below leaves an all-zero date.
  std::memset(out, 0, sizeof *out);
  TimerLock();
  struct timeval now;
  gettimeofday(&now, nullptr);
  time_t seconds = now.tv_sec;
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return;
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become 2024 and 1.
  out->year = static_cast<TQSHORT>(local.tm_year + 1900);
  out->month = static_cast<TQUSHORT>(local.tm_mon + 1);
  out->day = static_cast<TQUSHORT>(local.tm_mday);
  out->hour = static_cast<TQUSHORT>(local.tm_hour);
  out->minute = static_cast<TQUSHORT>(local.tm_min);
  out->second = static_cast<TQUSHORT>(local.tm_sec);
  out->milliseconds = static_cast<TQUSHORT>(now.tv_usec / 1000);
}

void TQGetTM(time_t t, struct tm* out) {
  if (out == nullptr) return;
  TimerLock();
  // Zero means now, so the epoch itself cannot be asked for here; TQGetGMTDateTime takes zero
  // literally.
  if (t == 0) t = time(nullptr);
  if (localtime_r(&t, out) == nullptr) std::memset(out, 0, sizeof *out);
}

void TQGetGMTDateTime(char* out, time_t t) {
  if (out == nullptr) return;
  out[0] = '\0';
  char text[64];
  {
    TQLockGuard hold(TimerLock());
    struct tm utc;
    if (gmtime_r(&t, &utc) == nullptr || asctime_r(&utc, text) == nullptr) return;
  }
  // "Thu Jan  1 00:00:00 1970\n": weekday, month, day in three columns,
  // time, four-digit year.  Any other shape (a year of more or fewer
  // digits) would not fit the 30-byte output.
  if (std::strlen(text) != 25 || text[24] != '\n') return;
  // The sample above gives "Thu,  1-Jan-1970 00:00:00 GMT", 29 characters and the NUL; a one-digit
  // day keeps its leading space.
  std::snprintf(out, TQ_GMT_DATETIME_SIZE, "%.3s, %.2s-%.3s-%.4s %.8s GMT", text, text + 8, text + 4, text + 20,
                text + 11);
}

// "4A" gives 16 * 4 + 10 = 74. Other characters are not refused, so the result can leave 0 to 255:
// "G1" gives 16 * 71 + 1 = 1137.
TQLONG TQTwoHex2Int(const char* two) {
  if (two == nullptr) return 0;
  int high = HexValue(two[0]);
  // A NUL first character ends the text: its pair partner is not read.
  int low = two[0] == '\0' ? 0 : HexValue(two[1]);
  return 16 * high + low;
}

// Decodes in place: no step writes more characters than it reads, so `to` never overtakes `from`.
// "a%20b+c" becomes "a b c".
void TQDecodeURL(char* text) {
  if (text == nullptr) return;
  char* to = text;
  for (const char* from = text; *from != '\0';) {
    if (*from == '+') {
      *to++ = ' ';
      ++from;
    } else if (*from == '%') {
      // The order matters: from[2] is read only when from[1] is a digit, so a text ending in "%"
      // is not read past its NUL.
      if (IsHexDigit(from[1]) && IsHexDigit(from[2])) {
        *to++ = static_cast<char>(16 * HexValue(from[1]) + HexValue(from[2]));
        from += 3;
      } else {
        // Only the percent sign is dropped; what follows is copied as usual, so "%zz" becomes
        // "zz".
        ++from;
      }
    } else {
      *to++ = *from++;
    }
  }
  *to = '\0';
}

// n is the room in bytes, not the text length. Shorter text succeeds and leaves the remaining
// bytes untouched; text beyond 2 * n characters is ignored. On failure, the pairs before the bad
// one have already been stored.
TQSTATUS TQStringToBLOB(const char* text, unsigned char* bytes, TQULONG n) {
  if (text == nullptr || bytes == nullptr) return TQ_E_INVALIDARG;
  for (TQULONG i = 0; i < n; ++i) {
    char high = text[2 * i];
    if (high == '\0') return TQ_S_OK;
    char low = text[2 * i + 1];
    if (low == '\0') return TQ_E_FAIL;
    // A stray character must not turn into a garbage byte.
    if (!IsHexDigit(high) || !IsHexDigit(low)) return TQ_E_FAIL;
    bytes[i] = static_cast<unsigned char>(16 * HexValue(high) + HexValue(low));
  }
  return TQ_S_OK;
}

// out must hold 2 * n + 1 characters: the bytes 4A 6F need five, for "4A6F" and the NUL.
TQSTATUS TQBLOBToString(const unsigned char* bytes, TQULONG n, char* out) {
  if (bytes == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  static const char kDigits[] = "0123456789ABCDEF";
  for (TQULONG i = 0; i < n; ++i) {
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0xf];
  }
  *out = '\0';
  return TQ_S_OK;
}

TQLONG TQGetLibraryName(const char* base, char* out, TQULONG outSize) {
  if (out == nullptr || outSize == 0) return 0;
  out[0] = '\0';
  if (base == nullptr) return 0;
  int n = std::snprintf(out, outSize, "lib%s.so", base);
  // snprintf returns the length the whole name needs, so a value of outSize or more means it was
  // cut. "util" gives "libutil.so", returns 10 and needs an outSize of 11.
  if (n < 0 || TQULONG(n) >= outSize) {
    out[0] = '\0';
    return 0;
  }
  return n;
}

char* TQCrypt(const char* password, const char* salt, char* out, TQULONG outSize) {
  if (out == nullptr || outSize == 0) return nullptr;
  out[0] = '\0';
  if (password == nullptr || salt == nullptr) return nullptr;
  // Held until the hash has been copied out, so no other TQCrypt call can run between hashing and
  // copying.
  TQLockGuard hold(g_crypt_lock);
  const char* hash = TQplatcrypt(password, salt);
  if (hash == nullptr) return nullptr;
  std::size_t length = std::strlen(hash);
  // A hash that does not fit is refused, never cut; out stays empty.
  if (length >= outSize) return nullptr;
  std::memcpy(out, hash, length + 1);
  return out;
}

char* TQCryptNew(const char* password, char* out, TQULONG outSize) {
  if (out == nullptr || outSize == 0) return nullptr;
  out[0] = '\0';
  if (password == nullptr) return nullptr;
  char salt[64];
  if (TQplatgensalt(salt, sizeof salt) != 0) return nullptr;
  return TQCrypt(password, salt, out, outSize);
}

TQSTATUS TQELFHash(const char* text, TQULONG* out) {
  if (text == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQULONG h = 0;
  for (; *text != '\0'; ++text) {
    // Characters from 0x80 up are sign-extended before they are added, so dropping the signed cast
    // would change their hashes. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
    h = (h << 4) + static_cast<TQULONG>(static_cast<TQLONG>(static_cast<signed char>(*text)));
    TQULONG g = h & 0xF0000000u;
    // Bits 28 to 31 are folded into bits 4 to 7 and then cleared, which leaves room for the next
    // shift.
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  *out = h;
  return TQ_S_OK;
}
