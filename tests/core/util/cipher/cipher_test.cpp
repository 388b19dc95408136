// The block cipher against OpenSSL's Blowfish, and the enciphered text form.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tqbytes.h"
#include "tqcipher.h"
#include "tqstatus.h"

// OpenSSL 3 marks the Blowfish calls deprecated; here they are only the oracle.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

namespace {

namespace fs = std::filesystem;

// The text form computed with the oracle: NUL padding, ECB, "0x%x" words.
std::string OracleTextForm(const std::string& text, const std::string& key) {
  // An empty text gives an empty form, not a block of padding. The random round trips rely on
  // this, since they can draw a text of length 0.
  if (text.empty()) return "";
  BF_KEY bk;
  BF_set_key(&bk, int(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  // Rounds up to the next multiple of 8 above the length, so at least one NUL follows the text: 7
  // characters take 8 bytes, 8 take 16.
  std::vector<unsigned char> plain((text.size() + 8) / 8 * 8, 0);
  std::copy(text.begin(), text.end(), plain.begin());
  std::string out;
  for (std::size_t at = 0; at < plain.size(); at += 8) {
    unsigned char block[8];
    BF_ecb_encrypt(plain.data() + at, block, &bk, BF_ENCRYPT);
    for (int w = 0; w < 2; ++w) {
      // Each half of the block is read as a big-endian word whatever the host's byte order. The
      // longest item, ":0x" with eight digits and the NUL, takes 12 of the 16 bytes.
      const unsigned char* b = block + 4 * w;
      char item[16];
      std::snprintf(item, sizeof item, "%s0x%x", out.empty() ? "" : ":", tqbytes::get32(b));
      out += item;
    }
  }
  return out;
}

// The buffer starts full of 'X' so that a missing terminator is not hidden by zeros. Returning
// out.data() copies up to the first NUL. The check is an EXPECT because ASSERT needs a function
// that returns void.
std::string Encipher(const std::string& text, const std::string& key, TQULONG size = 4096) {
  std::vector<char> out(size, 'X');
  EXPECT_EQ(orvaneencipherstringkey(text.c_str(), out.data(), key.data(), TQLONG(key.size()), size), TQ_S_OK);
  return out.data();
}

// The output is an array of words but its size is passed in bytes, hence the times 4. The result
// is cut at the first NUL, so only texts without a NUL inside can round-trip through here.
std::string Decipher(const std::string& form, const std::string& key) {
  std::vector<TQULONG> out(1024, 0x58585858u);
  EXPECT_EQ(
      orvanedecipherstringkey(form.c_str(), out.data(), key.data(), TQLONG(key.size()), TQULONG(out.size() * 4)),
      TQ_S_OK);
  return reinterpret_cast<const char*>(out.data());
}

// With nonzero set the bytes run from 1 to 255, as a text passed by c_str() needs; keys go with a
// length and may hold zeros. The callers seed the generator with constants, so a failure can be
// repeated.
std::string RandomBytes(std::mt19937& rng, std::size_t n, bool nonzero) {
  std::string s(n, '\0');
  for (char& c : s) c = char(nonzero ? 1 + rng() % 255 : rng() % 256);
  return s;
}

TEST(BlockCipher, PublishedVectorAndOracle) {
  const unsigned char zero[8] = {};
  // The schedule stays in force for the block calls that follow on this thread; those take no key
  // of their own and change both halves in place.
  ASSERT_EQ(orvanekeyschedule(zero, 8), TQ_S_OK);
  TQULONG l = 0, r = 0;
  orvaneencipher(&l, &r);
  EXPECT_EQ(l, 0x4EF99745u);
  EXPECT_EQ(r, 0x6198DD78u);
  orvanedecipher(&l, &r);
  EXPECT_EQ(l, 0u);
  EXPECT_EQ(r, 0u);

  // Random keys (up to past the 72 bytes the schedule can use) and blocks.
  std::mt19937 rng(1234);
  // Lengths such as 1, 5 and 7 make the key bytes wrap round within a schedule word. At 80 both
  // sides must ignore the bytes after the 72nd, which is 18 subkeys of 4 bytes.
  for (std::size_t keyLength : {1, 5, 7, 8, 16, 56, 72, 80}) {
    std::string key = RandomBytes(rng, keyLength, false);
    BF_KEY bk;
    BF_set_key(&bk, int(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
    ASSERT_EQ(orvanekeyschedule(reinterpret_cast<const unsigned char*>(key.data()), TQUSHORT(key.size())),
              TQ_S_OK);
    for (int i = 0; i < 20; ++i) {
      BF_LONG data[2] = {static_cast<BF_LONG>(rng()), static_cast<BF_LONG>(rng())};
      // Copied before BF_encrypt runs, because that call overwrites data with its result.
      TQULONG left = TQULONG(data[0]), right = TQULONG(data[1]);
      BF_encrypt(data, &bk);
      orvaneencipher(&left, &right);
      EXPECT_EQ(left, data[0]) << "key length " << keyLength;
      EXPECT_EQ(right, data[1]) << "key length " << keyLength;
      // Both sides start from the same enciphered block, so deciphering is compared with the
      // oracle too and not just with our own enciphering.
      BF_decrypt(data, &bk);
      orvanedecipher(&left, &right);
      EXPECT_EQ(left, data[0]);
      EXPECT_EQ(right, data[1]);
    }
  }
  // The schedule refuses a bad key with TQ_E_INVALIDARG, whereas the string calls answer
  // TQ_E_FAIL.
  EXPECT_EQ(orvanekeyschedule(nullptr, 5), TQ_E_INVALIDARG);
  EXPECT_EQ(orvanekeyschedule(zero, 0), TQ_E_INVALIDARG);
}

// Each thread keys its own block cipher: a schedule run on one thread never
// changes the blocks another thread enciphers.
TEST(BlockCipher, ScheduleBelongsToTheCallingThread) {
  // The last key has a NUL in the middle, so its length is given; a plain literal would stop after
  // one byte.
  const std::string keys[] = {"first key", "second", std::string("\x7f\x00\x01", 3)};
  // One counter per thread: no two threads write the same element, so no lock is needed, and the
  // main thread reads them only after the joins.
  std::vector<int> bad(std::size(keys), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::size(keys); ++t) {
    // The index is captured by value because the loop goes on changing it. The vectors captured by
    // reference outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string& key = keys[t];
      BF_KEY bk;
      BF_set_key(&bk, int(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      // The first pass sets the key before any block is enciphered, and every hundredth pass sets
      // it again, 30 times in all. The schedules of the threads can thus fall between one
      // another's blocks; a shared schedule would show up as mismatches.
      for (int i = 0; i < 3000; ++i) {
        // Re-key now and then, as a caller between its blocks might.
        if (i % 100 == 0)
          orvanekeyschedule(reinterpret_cast<const unsigned char*>(key.data()), TQUSHORT(key.size()));
        BF_LONG data[2] = {static_cast<BF_LONG>(rng()), static_cast<BF_LONG>(rng())};
        TQULONG left = data[0], right = data[1];
        BF_encrypt(data, &bk);
        orvaneencipher(&left, &right);
        if (left != data[0] || right != data[1]) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < std::size(keys); ++t) EXPECT_EQ(bad[t], 0) << "key " << t;
}

TEST(StringCipher, TextFormMatchesOracleAndRoundTrips) {
  // A word is either a lone 0 or lower-case hex without a leading zero, and single colons stand
  // between words.
  const std::regex form("0x(0|[1-9a-f][0-9a-f]*)(:0x(0|[1-9a-f][0-9a-f]*))*");
  struct Case {
    std::string text;
    std::size_t words;
  } cases[] = {
      {"a", 2},
      {"secret7", 2},   // 7 characters: one block
      {"secret78", 4},  // 8 characters: a second block of padding
      {"a longer password of 31 chars!!", 8},
      {"caf\xc3\xa9 \x7f\x80\xff", 4},
  };
  std::mt19937 rng(42);
  // Each 8-byte block gives two words: 31 characters and their NUL fill 32 bytes, so 8 words; the
  // 9 bytes of the last text are padded to 16, so 4.
  for (const auto& c : cases) {
    for (const std::string& key :
         {std::string("k"), std::string("abcde"), std::string("\0\xff\x10 bin key", 11)}) {
      std::string enc = Encipher(c.text, key);
      EXPECT_EQ(enc, OracleTextForm(c.text, key)) << c.text;
      EXPECT_TRUE(std::regex_match(enc, form)) << enc;
      EXPECT_EQ(std::size_t(std::count(enc.begin(), enc.end(), ':')) + 1, c.words) << c.text;
      EXPECT_EQ(Decipher(enc, key), c.text);
    }
  }
  // Texts have 0 to 39 bytes and no NUL, keys 1 to 20 bytes of any value.
  for (int i = 0; i < 100; ++i) {
    std::string text = RandomBytes(rng, rng() % 40, true);
    std::string key = RandomBytes(rng, 1 + rng() % 20, false);
    std::string enc = Encipher(text, key);
    EXPECT_EQ(enc, OracleTextForm(text, key));
    EXPECT_EQ(Decipher(enc, key), text);
  }
  // Words are printed without leading zeros, so some texts give short words.
  bool sawShort = false;
  // A word starts with a zero digit about once in 16, so the search normally stops after a few
  // texts; 2000 is only the upper limit.
  for (int i = 0; i < 2000 && !sawShort; ++i) {
    std::string text = std::to_string(i);
    std::string enc = Encipher(text, "abcde");
    sawShort = std::regex_search(enc, std::regex("(^|:)0x[0-9a-f]{1,7}(:|$)"));
  }
  EXPECT_TRUE(sawShort);
}

TEST(StringCipher, EmptyTextAndBadArguments) {
  // Filled beforehand, so an empty string afterwards shows that the call wrote it.
  char out[64] = "junk";
  EXPECT_EQ(orvaneencipherstringkey("", out, "abcde", 5, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "");
  TQULONG words[4] = {0x58585858u};
  EXPECT_EQ(orvanedecipherstringkey("", words, "abcde", 5, sizeof words), TQ_S_OK);
  EXPECT_EQ(reinterpret_cast<char*>(words)[0], '\0');

  EXPECT_EQ(orvaneencipherstringkey(nullptr, out, "abcde", 5, sizeof out), TQ_E_FAIL);
  EXPECT_EQ(orvaneencipherstringkey("x", nullptr, "abcde", 5, 64), TQ_E_FAIL);
  EXPECT_EQ(orvanedecipherstringkey(nullptr, words, "abcde", 5, sizeof words), TQ_E_FAIL);
  EXPECT_EQ(orvanedecipherstringkey("0x1:0x2", nullptr, "abcde", 5, 64), TQ_E_FAIL);
  // The last length is one more than 16 bits can hold; cut to 16 bits it would become 0. It must
  // be refused before the key is read, since the literal is far shorter than that.
  for (auto [key, length] :
       {std::pair<const char*, TQLONG>{nullptr, 5}, {"abcde", 0}, {"abcde", -1}, {"abcde", 0x10000}}) {
    // Refilled on each pass, because the refused call of the pass before left it empty.
    std::strcpy(out, "junk");
    EXPECT_EQ(orvaneencipherstringkey("x", out, key, length, sizeof out), TQ_E_FAIL);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(orvanedecipherstringkey("0x1:0x2", words, key, length, sizeof words), TQ_E_FAIL);
  }
  EXPECT_EQ(orvaneencipherstring(nullptr, out, sizeof out), TQ_E_FAIL);
  EXPECT_EQ(orvanedecipherstring("0x1:0x2", nullptr, 64), TQ_E_FAIL);
}

TEST(StringCipher, DecipherParsesAnySeparatorAndBase) {
  const std::string key = "abcde";
  const std::string enc = Encipher("hello", key);  // two words
  unsigned long w0 = 0, w1 = 0;
  ASSERT_EQ(std::sscanf(enc.c_str(), "0x%lx:0x%lx", &w0, &w1), 2);
  char buf[64];
  // The prefix decides the base: 0x or 0X for hex, a leading 0 for octal, otherwise decimal. A
  // single character of any of these kinds parts the words.
  for (const char* fmt : {"0x%lx 0x%lx", "0x%lx,0x%lx", "0X%lX;0x%lx", "%lu:%lu", "0%lo/0x%lx"}) {
    std::snprintf(buf, sizeof buf, fmt, w0, w1);
    EXPECT_EQ(Decipher(buf, key), "hello") << buf;
  }
  // Where no number starts the word is 0 and one character is skipped: an
  // all-zero enciphered block, given as two empty places around the separator.
  std::vector<unsigned char> block(8, 0);
  BF_KEY bk;
  BF_set_key(&bk, int(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  // The oracle deciphers the zero block in place, which gives the plaintext that two zero words
  // must produce.
  BF_ecb_encrypt(block.data(), block.data(), &bk, BF_DECRYPT);
  TQULONG words[3];
  // The colon gives the first 0 and is skipped; the end of the text gives the second. Three words
  // leave room for the 8 bytes and the terminator checked at index 8.
  ASSERT_EQ(orvanedecipherstringkey(":", words, key.data(), 5, sizeof words), TQ_S_OK);
  EXPECT_EQ(std::memcmp(words, block.data(), 8), 0);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(words)[8], 0);
  // The words each text form stands for, read as a 32-bit strtoul would:
  // blanks before a number, signs, saturation, a "0x" without digits.
  struct Parse {
    // Rows need an even number of words, because the loop below takes them in pairs. "0x123456789"
    // needs more than 32 bits and saturates to 0xffffffff.
    const char* text;
    std::vector<TQULONG> words;
  } parses[] = {
      {"0x1, 0x2", {1, 2}},        {"0x1:", {1, 0}},        {"0x123456789:1", {0xffffffffu, 1}},
      {"-1:+2", {0xffffffffu, 2}}, {"0xg:1", {0, 0, 0, 1}},  // "0" then 'x' skipped, no number at "g" nor ":"
      {"\t7:0xAbC", {7, 0xabc}},
  };
  for (const auto& c : parses) {
    std::vector<unsigned char> plain;
    for (std::size_t i = 0; i < c.words.size(); i += 2) {
      BF_LONG data[2] = {c.words[i], c.words[i + 1]};
      BF_decrypt(data, &bk);
      // Plaintext bytes come out most significant first, so the expected bytes are built that way
      // and not by copying the words from memory.
      for (BF_LONG w : data) tqbytes::append32(&plain, w);
    }
    // Exactly the plaintext and one byte for the terminator; the 0xee fill makes sure the final
    // zero was really written.
    std::vector<unsigned char> out(plain.size() + 1, 0xee);
    ASSERT_EQ(orvanedecipherstringkey(c.text, reinterpret_cast<TQULONG*>(out.data()), key.data(), 5,
                                      TQULONG(out.size())),
              TQ_S_OK)
        << c.text;
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end() - 1), plain) << c.text;
    EXPECT_EQ(out.back(), 0) << c.text;
  }
  // An odd number of words is not a text form.
  TQULONG four[4];
  // A block takes two words, so three are refused, and the output is left as an empty string.
  EXPECT_EQ(orvanedecipherstringkey("0x1:0x2:0x3", four, key.data(), 5, sizeof four), TQ_E_FAIL);
  EXPECT_EQ(reinterpret_cast<char*>(four)[0], '\0');
}

TEST(StringCipher, OutputIsBounded) {
  const std::string key = "abcde";
  // With padding 40 characters become 48 bytes, which is 6 blocks or 12 words.
  const std::string text(40, 'p');
  const std::string enc = Encipher(text, key);
  // Exact fit, one byte short, no room at all: heap buffers of exactly the
  // given size, so a write past them is caught.
  for (std::size_t size : {enc.size() + 1, enc.size(), std::size_t(1)}) {
    std::vector<char> out(size, 'X');
    TQSTATUS s = orvaneencipherstringkey(text.c_str(), out.data(), key.data(), 5, TQULONG(size));
    if (size > enc.size()) {
      EXPECT_EQ(s, TQ_S_OK);
      EXPECT_EQ(std::string(out.data()), enc);
    } else {
      // Too little room leaves an empty string and no cut-off form, even when the buffer has just
      // one byte.
      EXPECT_EQ(s, TQ_E_BUFTOOSMALL) << size;
      EXPECT_EQ(out[0], '\0');
    }
  }
  // With a size of 0 not even the terminator may be written, so the byte must keep its value.
  char none = 'X';
  EXPECT_EQ(orvaneencipherstringkey(text.c_str(), &none, key.data(), 5, 0), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(none, 'X');

  // 12 words need 48 bytes and the terminator.
  for (std::size_t size : {std::size_t(49), std::size_t(48), std::size_t(5)}) {
    // The size is rounded up to whole words: 49 bytes take 13 words, 48 take 12 and 5 take 2.
    auto out = std::make_unique<TQULONG[]>((size + 3) / 4);
    TQSTATUS s = orvanedecipherstringkey(enc.c_str(), out.get(), key.data(), 5, TQULONG(size));
    if (size == 49) {
      EXPECT_EQ(s, TQ_S_OK);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get())), text);
    } else {
      // 48 bytes would hold the padded plaintext, but the terminator needs a byte of its own after
      // the last block.
      EXPECT_EQ(s, TQ_E_BUFTOOSMALL) << size;
      EXPECT_EQ(reinterpret_cast<char*>(out.get())[0], '\0');
    }
  }
  // A wrong key gives bytes without a zero, yet the output is still a string
  // within its buffer.
  std::vector<char> out(49, 'X');
  // Deciphering under another key still returns TQ_S_OK; only the length of the result is limited,
  // to the 48 bytes before the terminator.
  ASSERT_EQ(orvanedecipherstringkey(enc.c_str(), reinterpret_cast<TQULONG*>(out.data()), "other", 5, 49), TQ_S_OK);
  EXPECT_LE(std::strlen(out.data()), 48u);
}

TEST(StringCipher, ConcurrentCallsWithDifferentKeys) {
  const std::string text = "shared password";
  std::vector<std::string> keys = {"k1", "another key", "abcde", "\x01\x02\x03"};
  std::vector<std::string> expected;
  // The oracle's forms are worked out before the threads start, so these only read them.
  for (const auto& k : keys) expected.push_back(OracleTextForm(text, k));
  std::vector<int> bad(keys.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < keys.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        char out[256];
        TQULONG back[64];
        const std::string& k = keys[t];
        // The order matters: the form is compared and deciphered only once enciphering has
        // succeeded and filled out.
        if (orvaneencipherstringkey(text.c_str(), out, k.data(), TQLONG(k.size()), sizeof out) != 0 ||
            expected[t] != out ||
            orvanedecipherstringkey(out, back, k.data(), TQLONG(k.size()), sizeof back) != 0 ||
            text != reinterpret_cast<char*>(back))
          ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < keys.size(); ++t) EXPECT_EQ(bad[t], 0) << "key " << t;
}

// The built-in key comes from registry/cipher.key of the install root.
TEST(BuiltinKey, ReadFromTheInstallRoot) {
  // The process id keeps test runs that overlap from sharing a directory.
  fs::path root = fs::temp_directory_path() / ("tqcipher." + std::to_string(getpid()));
  fs::create_directories(root / "registry");
  // Has to come before the first successful use of the built-in key, since the key is kept for the
  // process from then on.
  ASSERT_EQ(setenv("TQ_ROOTDIR", root.c_str(), 1), 0);
  fs::path keyFile = root / "registry" / "cipher.key";
  char out[256] = "junk";
  char plain[256];

  // No key yet, then a key of the wrong length: refused, and read again later.
  EXPECT_EQ(orvaneencipherstring("secret", out, sizeof out), TQ_E_FAIL);
  EXPECT_STREQ(out, "");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call reads it. The newline is not counted as a fifth key character, or this key would be
  // accepted.
  std::ofstream(keyFile) << "abcd\n";
  EXPECT_EQ(orvanedecipherstring("0x1:0x2", plain, sizeof plain), TQ_E_FAIL);
  EXPECT_STREQ(plain, "");

  std::ofstream(keyFile) << "k3Y!z\n";
  ASSERT_EQ(orvaneencipherstring("secret", out, sizeof out), TQ_S_OK);
  // The oracle gets the five characters without the newline, so the line end must have been
  // dropped from the key.
  EXPECT_EQ(std::string(out), OracleTextForm("secret", "k3Y!z"));
  ASSERT_EQ(orvanedecipherstring(out, plain, sizeof plain), TQ_S_OK);
  EXPECT_STREQ(plain, "secret");
  EXPECT_EQ(orvaneencipherstring("", out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(orvaneencipherstring("secret", out, 8), TQ_E_BUFTOOSMALL);

  // Read once: a later change of the file does not change the key in use.
  std::ofstream(keyFile) << "other";
  ASSERT_EQ(orvaneencipherstring("secret", out, sizeof out), TQ_S_OK);
  EXPECT_EQ(std::string(out), OracleTextForm("secret", "k3Y!z"));
  fs::remove_all(root);
}

// A key is five printable ASCII characters without blanks. A file ending in a newline fails, as
// ReadFile returns all its bytes.
bool IsKeyText(const std::string& s) {
  if (s.size() != 5) return false;
  for (char c : s)
    if (c < '!' || c > '~') return false;
  return true;
}

// A file that cannot be opened reads as an empty string, which IsKeyText refuses.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The build lays out its install root with a random key and keeps an existing one.
TEST(BuiltinKey, InstallRootGetsAKeyOnce) {
  fs::path built = fs::path(TQ_BUILD_ROOT_DIR) / "registry" / "cipher.key";
  EXPECT_TRUE(IsKeyText(ReadFile(built)));  // never printed
  // The mask leaves the nine permission bits, which must be exactly read and write for the owner.
  EXPECT_EQ(fs::status(built).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::path dir = fs::temp_directory_path() / ("tqcipherkey." + std::to_string(getpid()));
  fs::create_directories(dir);
  // Ends with an open quote; each call below adds the path of its key file and closes it.
  std::string script = std::string("sh '") + TQ_SOURCE_DIR + "/cmake/cipherkey.sh' '";
  ASSERT_EQ(std::system((script + (dir / "new.key").string() + "'").c_str()), 0);
  std::string made = ReadFile(dir / "new.key");
  EXPECT_TRUE(IsKeyText(made));
  ASSERT_EQ(std::system((script + (dir / "new.key").string() + "'").c_str()), 0);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both keys on a failure.
  EXPECT_TRUE(ReadFile(dir / "new.key") == made);
  // A key the script did not make must also survive; it is a fixed sample, so EXPECT_EQ may print
  // it.
  std::ofstream(dir / "old.key") << "xyzzy";
  ASSERT_EQ(std::system((script + (dir / "old.key").string() + "'").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "old.key"), "xyzzy");
  fs::remove_all(dir);
}

}  // namespace
