// Console output and the bounded formatter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "share/tqprint.h"

namespace {

struct Case {
  const char* expect;
  const char* format;
  std::function<int(char*, std::size_t)> run;
};

// One conversion case: the formatter's output for these arguments.
#define CASE(expect, format, ...)                                                                  \
  Case {                                                                                           \
    expect, format, [](char* b, std::size_t n) { return TQsnprintf(b, n, format, ##__VA_ARGS__); } \
  }

TEST(Format, Conversions) {
  const Case cases[] = {
      // Integers: width, flags, precision.
      CASE("   42", "%5d", 42), CASE("42   |", "%-5d|", 42), CASE("-0042", "%05d", -42),
      CASE("00042", "%-05d", 42),  // '0' wins over '-'
      CASE("+5", "%+d", 5), CASE(" 5", "% d", 5), CASE("-2147483648", "%i", INT_MIN), CASE("007", "%.3d", 7),
      CASE("  -007", "%6.3d", -7), CASE("   7", "%*d", 4, 7), CASE("7  |", "%-*d|", 3, 7),
      CASE("7", "%*d", -4, 7),  // a negative '*' width is no '-' flag
      CASE("007", "%.*d", 3, 7), CASE("ffffffff", "%x", -1), CASE("ff", "%#x", 255),  // '#' has no effect
      CASE("10", "%#o", 8), CASE("ABC", "%X", 0xabc), CASE("4294967295", "%u", -1),
      CASE("5", "%+u", 5),  // unsigned conversions never get a sign
      CASE("-1", "%hd", 65535), CASE("4464", "%hu", 70000), CASE("fffe", "%hx", -2),
      // 'l' reads a long.
      CASE("5000000000", "%ld", 5000000000L), CASE("-5000000000", "%li", -5000000000L),
      CASE("18446744073709551615", "%lu", ULONG_MAX), CASE("ffffffffffffffff", "%lx", -1L),
      CASE("1777777777777777777777", "%lo", ULONG_MAX),
      // Only one modifier is read: the second 'l' is an unknown conversion.
      CASE("d|5", "%lld|%d", 5),
      // Pointers: pointer-wide, signed hexadecimal, no prefix.
      CASE("1234", "%p", reinterpret_cast<void*>(0x1234)),
      CASE("-10", "%p", reinterpret_cast<void*>(std::intptr_t(-16))),
      CASE("-7fffffffffffffff", "%p", reinterpret_cast<void*>(std::uintptr_t(0x8000000000000001u))),
      CASE("0", "%p", static_cast<void*>(nullptr)), CASE("    abcd", "%8p", reinterpret_cast<void*>(0xabcd)),
      // Floating point.
      CASE("2.500", "%.3f", 2.5), CASE("-0.500000", "%f", -0.5), CASE("    3.14", "%8.2f", 3.14159),
      CASE("-0003.14", "%08.2f", -3.14159), CASE("3.14    |", "%-8.2f|", 3.14159),
      CASE("1.500000000", "%.12f", 1.5), CASE("4.0", "%.0f", 3.7), CASE("1.05", "%.2f", 1.05),
      CASE("1.00", "%.2f", 0.999), CASE("+1.0", "%+.1f", 0.96), CASE(" 0.250000", "% f", 0.25),
      CASE("2.250000", "%Lf", 2.25L), CASE("2.250000", "%lf", 2.25),
      CASE("3.000000", "%.f", 3.0),  // a dot without digits sets no precision
      CASE(" 2.3", "%*.*f", 4, 1, 2.25), CASE("10000000000.000000", "%f", 1e10),
      // e, E, g, G consume their argument and print nothing.
      CASE("|7", "%e|%d", 1.5, 7), CASE("|7", "%G|%d", 1.5, 7), CASE("|7", "%Lg|%d", 1.5L, 7),
      // Strings and characters.
      CASE("<NULL>", "%s", static_cast<const char*>(nullptr)), CASE("ab", "%.2s", "abc"),
      CASE("    ", "%6.4s", "ab"),  // padding counts toward the precision
      CASE("abc", "%5.3s", "abcdef"), CASE("  ab", "%4s", "ab"), CASE("ab  |", "%-4s|", "ab"),
      CASE("abc", "%.s", "abc"), CASE(" a", "%*.*s", 4, 2, "abc"), CASE("A", "%c", 'A' + 256),
      CASE("x", "%5c", 'x'),  // width and flags are ignored
      // Everything else.
      CASE("100", "100%"), CASE("%", "%%"), CASE("5%", "%d%%", 5),
      CASE("x", "%w|x"),                                          // 'w' skips the next character as well
      CASE("a", "a%w"), CASE("ab", "a%qb"), CASE("ab", "ab%-5"),  // ends inside a conversion
  };
  for (const auto& c : cases) {
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    int n = c.run(buf, sizeof buf);
    EXPECT_STREQ(buf, c.expect) << "format " << c.format;
    EXPECT_EQ(n, int(std::strlen(c.expect))) << "format " << c.format;
  }
}

TEST(Format, CountConversion) {
  char buf[32];
  int n = -1;
  short s = -1;
  long l = -1;
  EXPECT_EQ(TQsnprintf(buf, sizeof buf, "abc%nde%hnf%ln", &n, &s, &l), 6);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(s, 5);
  EXPECT_EQ(l, 6);
}

TEST(Format, CutAtTheBound) {
  struct {
    std::size_t size;
    const char* expect;
    int ret;
    std::function<int(char*, std::size_t)> run;
  } cases[] = {
      {4, "abc", -1, [](char* b, std::size_t n) { return TQsnprintf(b, n, "abcd"); }},
      {4, "abc", 3, [](char* b, std::size_t n) { return TQsnprintf(b, n, "abc"); }},
      {1, "", -1, [](char* b, std::size_t n) { return TQsnprintf(b, n, "a"); }},
      {1, "", 0, [](char* b, std::size_t n) { return TQsnprintf(b, n, ""); }},
      {4, "123", -1, [](char* b, std::size_t n) { return TQsnprintf(b, n, "%d", 12345); }},
      {3, "  ", -1, [](char* b, std::size_t n) { return TQsnprintf(b, n, "%5d", 1); }},
      {5, "-3.1", -1, [](char* b, std::size_t n) { return TQsnprintf(b, n, "%.2f", -3.14159); }},
      {6, "ab   ", -1, [](char* b, std::size_t n) { return TQsnprintf(b, n, "%-9s|", "ab"); }},
      // A huge width costs no more than the buffer it fills.
      {8, "       ", -1, [](char* b, std::size_t n) { return TQsnprintf(b, n, "%999999999999999999999d", 1); }},
      {8, "0000000", -1, [](char* b, std::size_t n) { return TQsnprintf(b, n, "%.2000000000d", 1); }},
      {8, "       ", -1, [](char* b, std::size_t n) { return TQsnprintf(b, n, "%2000000000.2f", 1.0); }},
  };
  for (const auto& c : cases) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run(buf, c.size), c.ret) << c.expect;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_STREQ(buf, c.expect);
    for (std::size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "wrote past the bound";
  }
  // A size of 0 writes nothing.
  char untouched = '#';
  EXPECT_EQ(TQsnprintf(&untouched, 0, "abc"), -1);
  EXPECT_EQ(untouched, '#');
  EXPECT_EQ(TQsnprintf(nullptr, 0, "abc"), -1);
}

// Runs fn with standard output sent to a temporary file; returns what it wrote.
std::string CaptureStdout(const std::function<void()>& fn) {
  std::fflush(stdout);
  char path[] = "/tmp/tqprintXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  dup2(saved, 1);
  close(saved);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  close(fd);
  unlink(path);
  return out;
}

TEST(Console, PrintfKeepsAtMost9999Characters) {
  struct {
    std::size_t length;
    std::size_t written;
  } cases[] = {{0, 0}, {1022, 1022}, {1023, 1023}, {5000, 5000}, {9999, 9999}, {12000, 9999}};
  for (const auto& c : cases) {
    std::string text(c.length, 'x');
    int n = -1;
    std::string out = CaptureStdout([&] { n = TQPrintf("%s", text.c_str()); });
    EXPECT_EQ(out, std::string(c.written, 'x')) << c.length;
    EXPECT_EQ(n, int(c.written)) << c.length;
  }
  // The second pass formats the same arguments again.
  std::string big(1500, 'y');
  std::string out = CaptureStdout([&] { TQPrintf("%s|%d|%.1f", big.c_str(), 42, 2.25); });
  EXPECT_EQ(out, big + "|42|2.3");
}

TEST(Console, WritesAndHandle) {
  EXPECT_EQ(TQGetConsoleHandle(), 1);
  EXPECT_EQ(CaptureStdout([] { TQPrint("no newline"); }), "no newline");
  EXPECT_EQ(CaptureStdout([] { TQPrint(nullptr); }), "");
  int ok = -1;
  EXPECT_EQ(CaptureStdout([&] { ok = TQWriteConsole(TQGetConsoleHandle(), "line\n"); }), "line\n");
  EXPECT_EQ(ok, 1);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(TQWriteConsole(fds[1], "to a closed descriptor"), 0);
  EXPECT_EQ(TQWriteConsole(1, nullptr), 0);
  TQStdoutStatus(1);  // only recorded
}

}  // namespace
