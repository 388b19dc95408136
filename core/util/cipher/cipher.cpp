// Blowfish and the enciphered text form of stored passwords.
#include "tqcipher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tqbytes.h"
#include "tqinstallroot.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "tqstatus.h"

namespace {

#include "blowfish_pi.inc"

constexpr int kRounds = 16;
constexpr std::size_t kBuiltinKeyLength = 5;

struct Blowfish {
  // P has one word for each round plus two that are XORed in after the last round, 18 in all.
  TQULONG P[kRounds + 2];
  TQULONG S[4][256];

  // A new object holds the initial tables, so it has a defined state even before Key() is called.
  Blowfish() { Reset(); }

  void Reset() {
    std::memcpy(P, kInitP, sizeof P);
    std::memcpy(S, kInitS, sizeof S);
  }

  // The bytes of x, high to low, each pick an entry from one box. The sums wrap modulo 2^32, and x
  // has to be a 32-bit value: a wider one would make x >> 24 run past the 256 entries.
  TQULONG F(TQULONG x) const {
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xff]) ^ S[2][(x >> 8) & 0xff]) + S[3][x & 0xff];
  }

  void Encipher(TQULONG& left, TQULONG& right) const {
    TQULONG l = left, r = right;
    // Each pass does two rounds with l and r trading roles, which saves a swap per round. The
    // passes use P[0] to P[15]; P[16] and P[17] follow the loop.
    for (int i = 0; i < kRounds; i += 2) {
      l ^= P[i];
      r ^= F(l);
      r ^= P[i + 1];
      l ^= F(r);
    }
    l ^= P[kRounds];
    r ^= P[kRounds + 1];
    // The halves leave crossed over. Decipher() does the same, so the two undo each other without
    // a swap by the caller.
    left = r;
    right = l;
  }

  void Decipher(TQULONG& left, TQULONG& right) const {
    TQULONG l = left, r = right;
    // Same network with P taken backwards: i runs 17, 15, ... 3 and uses P[17] down to P[2],
    // leaving P[1] and P[0] for the end.
    for (int i = kRounds + 1; i > 1; i -= 2) {
      l ^= P[i];
      r ^= F(l);
      r ^= P[i - 1];
      l ^= F(r);
    }
    l ^= P[1];
    r ^= P[0];
    left = r;
    right = l;
  }

  // Standard schedule: the key bytes, used cyclically and four to a word
  // (first byte most significant), are XORed into P; then an all-zero block
  // is enciphered over and over to replace P and the S-boxes in order.
  void Key(const unsigned char* key, std::size_t length) {
    // Starting from the initial tables keeps an earlier key from mixing into this one.
    Reset();
    std::size_t j = 0;
    for (TQULONG& p : P) {
      TQULONG word = 0;
      for (int k = 0; k < 4; ++k) {
        word = (word << 8) | key[j];
        // The wrap needs length to be at least 1, which callers check. With the key "abcde" the
        // first words are "abcd", "eabc" and "deab".
        j = (j + 1) % length;
      }
      p ^= word;
    }
    TQULONG l = 0, r = 0;
    for (int i = 0; i < kRounds + 2; i += 2) {
      // l and r carry over from one call to the next, on into the S-boxes, and each call already
      // uses the entries replaced so far. The order is therefore fixed: 9 calls fill P and 512
      // fill S.
      Encipher(l, r);
      P[i] = l;
      P[i + 1] = r;
    }
    for (auto& box : S) {
      for (int i = 0; i < 256; i += 2) {
        Encipher(l, r);
        box[i] = l;
        box[i + 1] = r;
      }
    }
  }
};

Blowfish& CurrentState() {
  // Each thread has its own schedule, so a key set on one thread has no effect on blocks handled
  // by another.
  thread_local Blowfish state;
  return state;
}

// Key() divides by the length, so zero must not get through; a negative length would turn huge
// when cast to size_t.
bool ValidKey(const char* key, TQLONG length) { return key != nullptr && length >= 1 && length <= 0xffff; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used in ParseWord(), so any other character ends the digit loop.
  return 99;
}

// One unsigned number the way a 32-bit strtoul(p, &end, 0) reads it: leading
// white space, an optional sign, automatic base, saturation at 0xffffffff on
// overflow, a minus sign negating modulo 2^32.  *end == p when no number
// starts at p.
TQULONG ParseWord(const char* p, const char** end) {
  const char* s = p;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int base = 10;
  // The prefix counts only when a hex digit follows. In "0xg" the number is the octal "0" and *end
  // points at the x.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && DigitValue(s[2]) < 16) {
    base = 16;
    s += 2;
  } else if (s[0] == '0') {
    // The leading 0 is not skipped: it counts as a digit, so a lone "0" is still a number.
    base = 8;
  }
  const char* digits = s;
  TQULONGLONG value = 0;
  bool overflow = false;
  for (int d; (d = DigitValue(*s)) < base; ++s) {
    value = value * base + d;
    // Clamping on every digit keeps the 64-bit value from overflowing however long the number is.
    if (value > 0xffffffffu) {
      overflow = true;
      value = 0xffffffffu;
    }
  }
  if (s == digits) {
    *end = p;
    return 0;
  }
  *end = s;
  // Saturation wins over the sign: "-1" gives 0xffffffff by negation, and "-4294967296" gives it
  // by overflow.
  if (overflow) return 0xffffffffu;
  return negative ? TQULONG(0u - TQULONG(value)) : TQULONG(value);
}

void Clear(char* out, TQULONG size) {
  if (out != nullptr && size > 0) out[0] = '\0';
}

// Writes the blocks as hex words joined by colons. out is emptied before text is read, so the two
// must not share a buffer. Empty text gives empty output without looking at the key.
TQSTATUS Encipher(const char* text, char* out, const char* key, TQLONG keyLength, TQULONG outSize) {
  if (text == nullptr || out == nullptr) return TQ_E_FAIL;
  Clear(out, outSize);
  if (outSize == 0) return TQ_E_BUFTOOSMALL;
  std::size_t length = std::strlen(text);
  if (length == 0) return TQ_S_OK;
  if (!ValidKey(key, keyLength)) return TQ_E_FAIL;

  // Rounds up to whole blocks with at least one zero byte of padding: length 7 gives 8, length 8
  // gives 16. The deciphered bytes thus contain their own terminator.
  std::size_t n = (length + 8) / 8 * 8;
  Blowfish bf;
  bf.Key(reinterpret_cast<const unsigned char*>(key), std::size_t(keyLength));

  std::size_t used = 0;
  unsigned char block[8];
  for (std::size_t at = 0; at < n; at += 8) {
    std::memset(block, 0, sizeof block);
    // When length is a multiple of 8 the last block starts at the end of text and stays all zero.
    if (at < length) std::memcpy(block, text + at, std::min<std::size_t>(8, length - at));
    TQULONG l = tqbytes::get32(block), r = tqbytes::get32(block + 4);
    bf.Encipher(l, r);
    for (TQULONG word : {l, r}) {
      char item[16];
      int len = std::snprintf(item, sizeof item, "%s0x%x", used == 0 ? "" : ":", word);
      // The extra byte is for the NUL. %x does not pad, so the size varies; one block takes at
      // most 10 + 11 + 1 = 22 bytes.
      if (used + std::size_t(len) + 1 > outSize) {
        out[0] = '\0';
        return TQ_E_BUFTOOSMALL;
      }
      // The NUL is copied too, and the next item overwrites it, so out is terminated after each
      // step.
      std::memcpy(out + used, item, std::size_t(len) + 1);
      used += std::size_t(len);
    }
  }
  return TQ_S_OK;
}

TQSTATUS Decipher(const char* text, unsigned char* out, const char* key, TQLONG keyLength, TQULONG outSize) {
  if (text == nullptr || out == nullptr) return TQ_E_FAIL;
  if (outSize == 0) return TQ_E_BUFTOOSMALL;
  out[0] = 0;
  if (*text == '\0') return TQ_S_OK;
  if (!ValidKey(key, keyLength)) return TQ_E_FAIL;

  // Words go straight into out; one byte stays free for the terminator.
  std::size_t capacity = (std::size_t(outSize) - 1) / 4;
  std::size_t words = 0;
  const char* p = text;
  for (;;) {
    const char* end;
    TQULONG word = ParseWord(p, &end);
    if (words == capacity) {
      out[0] = 0;
      return TQ_E_BUFTOOSMALL;
    }
    tqbytes::put32(out + 4 * words++, word);
    if (*end == '\0') break;
    // Steps over the single character that stopped the number, normally the colon.
    p = end + 1;
  }
  // A block is two words, so an odd count cannot be deciphered.
  if (words % 2 != 0) {
    out[0] = 0;
    return TQ_E_FAIL;
  }
  Blowfish bf;
  bf.Key(reinterpret_cast<const unsigned char*>(key), std::size_t(keyLength));
  for (std::size_t i = 0; i < words; i += 2) {
    TQULONG l = tqbytes::get32(out + 4 * i), r = tqbytes::get32(out + 4 * i + 4);
    bf.Decipher(l, r);
    tqbytes::put32(out + 4 * i, l);
    tqbytes::put32(out + 4 * i + 4, r);
  }
  out[4 * words] = 0;
  return TQ_S_OK;
}

// The deployment's built-in key, read from the install root on first use.
// A failed read is retried by the next call.
class BuiltinKey {
 public:
  // Copies the key out while holding the lock; key is left untouched when the result is false.
  bool Get(char (&key)[kBuiltinKeyLength]) {
    TQLockGuard hold(lock_);
    if (!loaded_) loaded_ = Load();
    if (loaded_) std::memcpy(key, key_, sizeof key);
    return loaded_;
  }

 private:
  bool Load() TQ_REQUIRES(lock_) {
    std::string path = std::string(TQInstallRoot()) + "/registry/cipher.key";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Room for the key, a CR LF pair and one byte more, so a longer file shows up as a wrong
    // length instead of being cut to fit.
    char buf[kBuiltinKeyLength + 3];
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t r = ::read(fd, buf + got, sizeof buf - got);
      // An interrupted read is repeated. End of file and other errors both end the loop, and the
      // length check below decides.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += std::size_t(r);
    }
    ::close(fd);
    // Five characters, optionally followed by one line end.
    std::size_t length = got;
    if (length > 0 && buf[length - 1] == '\n') --length;
    if (length > 0 && buf[length - 1] == '\r') --length;
    bool ok = length == kBuiltinKeyLength && std::memchr(buf, '\0', length) == nullptr;
    if (ok) std::memcpy(key_, buf, kBuiltinKeyLength);
    std::memset(buf, 0, sizeof buf);
    return ok;
  }

  TQMutex lock_;
  bool loaded_ TQ_GUARDED_BY(lock_) = false;
  char key_[kBuiltinKeyLength] TQ_GUARDED_BY(lock_) = {};
};

BuiltinKey g_builtin_key;

}  // namespace

TQSTATUS orvanekeyschedule(const unsigned char* key, TQUSHORT keyLength) {
  if (key == nullptr || keyLength == 0) return TQ_E_INVALIDARG;
  CurrentState().Key(key, keyLength);
  return TQ_S_OK;
}

void orvaneencipher(TQULONG* left, TQULONG* right) {
  if (left == nullptr || right == nullptr) return;
  CurrentState().Encipher(*left, *right);
}

void orvanedecipher(TQULONG* left, TQULONG* right) {
  if (left == nullptr || right == nullptr) return;
  CurrentState().Decipher(*left, *right);
}

TQSTATUS orvaneencipherstringkey(const char* text, char* out, const char* key, TQLONG keyLength, TQULONG outSize) {
  return Encipher(text, out, key, keyLength, outSize);
}

// outSize counts bytes, not TQULONG elements, because the buffer is filled as bytes.
TQSTATUS orvanedecipherstringkey(const char* text, TQULONG* out, const char* key, TQLONG keyLength,
                                 TQULONG outSize) {
  return Decipher(text, reinterpret_cast<unsigned char*>(out), key, keyLength, outSize);
}

TQSTATUS orvaneencipherstring(const char* text, char* out, TQULONG outSize) {
  if (text == nullptr || out == nullptr) return TQ_E_FAIL;
  Clear(out, outSize);
  // Empty text is settled before the key is fetched, so it succeeds even where the key file cannot
  // be read.
  if (*text == '\0') return outSize == 0 ? TQ_E_BUFTOOSMALL : TQ_S_OK;
  char key[kBuiltinKeyLength];
  if (!g_builtin_key.Get(key)) return TQ_E_FAIL;
  TQSTATUS s = Encipher(text, out, key, TQLONG(sizeof key), outSize);
  std::memset(key, 0, sizeof key);
  return s;
}

TQSTATUS orvanedecipherstring(const char* text, char* out, TQULONG outSize) {
  if (text == nullptr || out == nullptr) return TQ_E_FAIL;
  Clear(out, outSize);
  // As in orvaneencipherstring(), empty text needs no key. out has already been cleared, so text
  // must not lie in the same buffer.
  if (*text == '\0') return outSize == 0 ? TQ_E_BUFTOOSMALL : TQ_S_OK;
  char key[kBuiltinKeyLength];
  if (!g_builtin_key.Get(key)) return TQ_E_FAIL;
  TQSTATUS s = Decipher(text, reinterpret_cast<unsigned char*>(out), key, TQLONG(sizeof key), outSize);
  std::memset(key, 0, sizeof key);
  return s;
}
