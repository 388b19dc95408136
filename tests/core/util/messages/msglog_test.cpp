// Message texts, log lines, decoration and the logging switches.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "fakes.h"
#include "logtextcases.h"
#include "tqlogtext.h"
#include "tqmsg.h"

namespace {

namespace fs = std::filesystem;

// 0x63 is 99, the _MODULE_ID_ written in SetUp. The tests OR a message number into the low 16
// bits, so kTestMsg | 20 is 0x80630014.
constexpr TQULONG kTestMsg = 0x80630000u;  // facility 99: the test database

// Takes ownership: the text must come from new[] and must not be used after the call. A null
// result becomes "<null>", so a comparison can tell it from an empty text.
std::string Take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  delete[] text;
  return s;
}

// A private odb directory with a test database and a "tqutil" whose type
// words differ from the built-in ones.
class MsgLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("tqmsg." + std::to_string(getpid()));
    fs::create_directories(dir_ / "en_US");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before LoadMsgDB reads it. Text 21 has eleven placeholders, one more than a message can
    // fill.
    std::ofstream(dir_ / "en_US" / "tqtest.properties") << "_MODULE_ID_=99\n_MODULE_NAME_=tqtest\n"
                                                        << "1=\tplain {0} text\n"
                                                        << "7=seven\n1234=long number\n"
                                                        << "20=Value {0} of {1}\n"
                                                        << "21={0}|{1}|{2}|{3}|{4}|{5}|{6}|{7}|{8}|{9}|{10}\n"
                                                        << "22=percent %s %d stays\n"
                                                        << "23=<{0}>\n";
    std::ofstream(dir_ / "en_US" / "tqutil.properties")
        << "_MODULE_ID_=8\n_MODULE_NAME_=tqutil\n2=INFO\n3=WARN\n4=ERR\n";
    nls_.reset(new tqtest::FakeNLS(dir_.string()));
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with a
    // null db_.
    ASSERT_EQ(nls_->LoadMsgDB("tqtest", nullptr, db_.put()), TQ_S_OK);
    // The patterns for the time stamp expect this day/month/year form. The format outlives a test,
    // so it is set anew for each one.
    SetLogDateFormat(1);
  }
  void TearDown() override {
    // The utility database and the switches outlive the fixture, so they are put back here or the
    // next test would inherit them. The message database is released before the module that loaded
    // it, and the files go last.
    TQUninitUtilMsgDB();
    TQLogMsgSwitch(0);
    // Resets the calling thread's switch, which is the one the tests turn on.
    TQLogMsgSwitchTL(0);
    db_.reset();
    nls_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<ITQMsgDB> db_;
};

TEST_F(MsgLog, TypeWordsFallBackWithoutTheUtilityDatabase) {
  struct Case {
    TQLONG type;
    const char* builtin;
    const char* fromDb;
  };
  // Type 6 has both the 4 and the 2 bit set and must read as an error, not a warning. Types 0 and
  // 8 have none of the bits 1, 2 and 4 and fall back to info.
  for (Case c : {Case{4, "error", "ERR"}, Case{6, "error", "ERR"}, Case{2, "warning", "WARN"},
                 Case{1, "info", "INFO"}, Case{0, "info", "INFO"}, Case{8, "info", "INFO"}}) {
    SCOPED_TRACE(c.type);
    // Drops the database installed by the previous turn of the loop; otherwise the built-in word
    // could be seen for the first case only.
    TQUninitUtilMsgDB();
    EXPECT_EQ(Take(MapTQEVENTTYPEtoString(c.type)), c.builtin);
    TQInitUtilMsgDB(nls_.get());
    EXPECT_EQ(Take(MapTQEVENTTYPEtoString(c.type)), c.fromDb);
  }
  // The utility database was taken out of the NLS module's cache at once.
  ITQMsgDB* cached = nullptr;
  // 8 is the _MODULE_ID_ of tqutil. The lookup reports success even when it finds nothing, so the
  // null pointer is what shows the miss.
  EXPECT_EQ(nls_->LookupMsgDB(8, nullptr, &cached), TQ_S_OK);
  EXPECT_EQ(cached, nullptr);
  EXPECT_NE(TQGetUtilMsgDB(), nullptr);
}

TEST_F(MsgLog, TypedArguments) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // All the calls run while the array is built, before the first comparison. An argument fills the
  // placeholder with its own position, so "a" and 7 turn "Value {0} of {1}" into "Value a of 7",
  // and a placeholder without an argument stays as written.
  Case cases[] = {
      {"string and long",
       Take(TQGetMsgStr(db_.get(), kTestMsg | 20, TQ_ARG_STRING, "a", TQ_ARG_LONG, 7, TQ_ARG_END)),
       "Value a of 7"},
      {"hex", Take(TQGetMsgStr(db_.get(), kTestMsg | 23, TQ_ARG_HEX, 255u, TQ_ARG_END)), "<ff>"},
      {"double", Take(TQGetMsgStr(db_.get(), kTestMsg | 23, TQ_ARG_DOUBLE, 2.5, TQ_ARG_END)), "<2.500000>"},
      {"negative long", Take(TQGetMsgStr(db_.get(), kTestMsg | 23, TQ_ARG_LONG, -5, TQ_ARG_END)), "<-5>"},
      {"empty list keeps placeholder", Take(TQGetMsgStr(db_.get(), kTestMsg | 23, TQ_ARG_END)), "<{0}>"},
      {"code above 5 ends the list",
       Take(TQGetMsgStr(db_.get(), kTestMsg | 20, TQ_ARG_STRING, "a", 6u, TQ_ARG_LONG, 7, TQ_ARG_END)),
       "Value a of {1}"},
      {"leading tab dropped", Take(TQGetMsgStr(db_.get(), kTestMsg | 1, TQ_ARG_STRING, "x", TQ_ARG_END)),
       "plain x text"},
      {"no database", Take(TQGetMsgStr(nullptr, kTestMsg | 20, TQ_ARG_END)), ""},
      {"no text", Take(TQGetMsgStr(db_.get(), kTestMsg | 999, TQ_ARG_END)), ""},
      {"typed wrapper", Take(TQGetMsgText(db_.get(), kTestMsg | 20, "b", TQLONG(-1))), "Value b of -1"},
      {"typed hex", Take(TQGetMsgText(db_.get(), kTestMsg | 23, TQMsgHex{0xABCu})), "<abc>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Arguments of a log line, with or without a log: every control is
// spelt out, C1 controls and the Unicode line separators included, and
// nothing else changes; message texts asked for themselves stay as they are.
TEST_F(MsgLog, LogArgumentsAreEscapedAsLogTexts) {
  for (const tqtest::LogTextCase& c : tqtest::kLogTextCases) {
    // Flags 0 leaves out the prefix, so the line is just the escaped text in its brackets and the
    // newline that TQGetLogMsg adds.
    EXPECT_EQ(Take(TQGetLogMsg(db_.get(), kTestMsg | 23, 4, 0, TQ_ARG_STRING, c.text, TQ_ARG_END)),
              std::string("<") + c.shown + ">\n")
        << c.what;
    // The same message and argument through TQGetMsgStr come back raw and without a newline.
    EXPECT_EQ(Take(TQGetMsgStr(db_.get(), kTestMsg | 23, TQ_ARG_STRING, c.text, TQ_ARG_END)),
              std::string("<") + c.text + ">")
        << c.what;
    const std::size_t n = std::strlen(c.text);
    // The check and the escaping must agree: it says yes exactly where the shown form differs from
    // the text. A wrong no would let a control through to the log.
    EXPECT_EQ(TQLogTextNeedsEscape(c.text, n), std::strcmp(c.text, c.shown) != 0) << c.what;
    // The text already in the string must survive, since the function appends.
    std::string out = "kept:";
    TQAppendLogText(c.text, n, &out);
    EXPECT_EQ(out, std::string("kept:") + c.shown) << c.what;
  }
  // A length, not a NUL, ends the text.
  std::string out;
  // The four bytes are a, NUL, b and 0xC2. The NUL is spelt out as \x00, and the lead byte whose
  // sequence is cut off by the length passes unchanged.
  TQAppendLogText("a\0b\xc2", 4, &out);
  EXPECT_EQ(out, "a\\x00b\xc2");
}

// Whatever needs escaping is found at any place of a long line (the scan
// passes over printable runs a word at a time), and what does not is not:
// printable ASCII of any length, well-formed UTF-8 and bytes of another
// charset from 0xA0 up.
TEST(LogText, NeedsEscapeAtEveryOffset) {
  struct Piece {
    const char* bytes;
    bool escaped;
  };
  // A lead byte alone does not decide: one piece that starts with \xe2 needs escaping and another
  // does not. The last piece holds the two ends of printable ASCII, the tilde and the space.
  const Piece pieces[] = {{"\x01", true},          {"\n", true},
                          {"\x1f", true},          {"\x7f", true},
                          {"\xc2\x85", true},      {"\xe2\x80\xa8", true},
                          {"\x9b", true},          {"\xc3\xa9", false},
                          {"\xe2\x82\xac", false}, {"\xf0\x9f\x98\x80", false},
                          {"\xa0", false},         {"~ ", false}};
  for (const Piece& piece : pieces) {
    // Offsets 0 to 40 put the piece at each position within an 8-byte word several times over, and
    // across word borders too.
    for (std::size_t at = 0; at <= 40; ++at) {
      // The tail shrinks by one for every two steps, so the total length changes as well: a
      // one-byte piece gives 41 bytes at offset 0 and 61 at offset 40. The end of the line thus
      // also falls at different places in a word.
      std::string line = std::string(at, 'a') + piece.bytes + std::string(40 - at / 2, 'z');
      EXPECT_EQ(TQLogTextNeedsEscape(line.data(), line.size()), piece.escaped)
          << testing::PrintToString(piece.bytes) << " at " << at;
      // Cut just before the piece, the line is plain.
      EXPECT_FALSE(TQLogTextNeedsEscape(line.data(), at)) << at;
    }
  }
  const std::string printable = "The quick brown fox {0} jumps over [the] lazy dog; 0123456789!?";
  // Starts at length 0, so the empty text is covered too.
  for (std::size_t n = 0; n <= printable.size(); ++n) EXPECT_FALSE(TQLogTextNeedsEscape(printable.data(), n)) << n;
}

TEST_F(MsgLog, AtMostTenParameters) {
  std::string eleven =
      Take(TQGetMsgStr(db_.get(), kTestMsg | 21, TQ_ARG_LONG, 0, TQ_ARG_LONG, 1, TQ_ARG_LONG, 2, TQ_ARG_LONG, 3,
                       TQ_ARG_LONG, 4, TQ_ARG_LONG, 5, TQ_ARG_LONG, 6, TQ_ARG_LONG, 7, TQ_ARG_LONG, 8, TQ_ARG_LONG,
                       9, TQ_ARG_LONG, 10, TQ_ARG_END));
  // Arguments 0 to 9 are filled in. The eleventh is dropped and its placeholder {10} stays in the
  // text.
  EXPECT_EQ(eleven, "0|1|2|3|4|5|6|7|8|9|{10}");
  std::string typed =
      Take(TQGetMsgText(db_.get(), kTestMsg | 21, TQLONG(0), TQLONG(1), TQLONG(2), TQLONG(3), TQLONG(4), TQLONG(5),
                        TQLONG(6), TQLONG(7), TQLONG(8), TQLONG(9), TQLONG(10)));
  EXPECT_EQ(typed, eleven);
}

TEST_F(MsgLog, UnknownTypeCodeAnnouncesItselfAndKeepsItsPlace) {
  testing::internal::CaptureStdout();
  // The unknown code has no value after it, yet it uses up position 0, so "b" lands in {1}. This
  // differs from a code above 5, which ends the list.
  std::string s = Take(TQGetMsgStr(db_.get(), kTestMsg | 20, TQ_ARG_UNKNOWN, TQ_ARG_STRING, "b", TQ_ARG_END));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown type received in var arg");
  EXPECT_EQ(s, "Value {0} of b");
}

TEST_F(MsgLog, LineLayout) {
  const std::string stamp = R"(\[\d\d/[A-Z][a-z][a-z]/\d{4} \d\d:\d\d:\d\d:\d\] )";
  struct Case {
    TQULONG msg;
    TQLONG type;
    TQULONG flags;
    std::string pattern;
  };
  // Message numbers are padded to three digits, so 7 is shown as 007, while 1234 is shown whole.
  // Flags 0 drops the stamp, type word and module. Message 22 shows that percent signs in a text
  // are not taken as printf directives.
  for (Case c :
       {Case{7, 4, 1, stamp + "error: tqtest-007: seven\n"},
        Case{1234, 2, 1, stamp + "warning: tqtest-1234: long number\n"},
        Case{7, 6, 1, stamp + "error: tqtest-007: seven\n"}, Case{7, 0, 1, stamp + "info: tqtest-007: seven\n"},
        Case{7, 4, 0, "seven\n"}, Case{22, 1, 0, "percent %s %d stays\n"}}) {
    std::string line = Take(TQGetLogMsg(db_.get(), kTestMsg | c.msg, c.type, c.flags, TQ_ARG_END));
    EXPECT_TRUE(std::regex_match(line, std::regex(c.pattern))) << line;
  }
  // Null for a missing database or a database without a module name.
  EXPECT_EQ(TQGetLogMsg(nullptr, kTestMsg | 7, 4, 1, TQ_ARG_END), nullptr);
  // Must stay at the end of the test, as the layouts above need the module name. The cast relies
  // on FakeNLS handing out FakeMsgDB objects.
  static_cast<tqtest::FakeMsgDB*>(db_.get())->ForgetModuleName();
  EXPECT_EQ(TQGetLogMsg(db_.get(), kTestMsg | 7, 4, 1, TQ_ARG_END), nullptr);
}

TEST_F(MsgLog, LongTextsGoToTheHeapAndAreCutAtTheBound) {
  va_list none{};
  char buffer[300];
  for (std::size_t n : {std::size_t(200), std::size_t(290), std::size_t(9999), std::size_t(20000)}) {
    SCOPED_TRACE(n);
    std::string text(n, 'x');
    // The result is either the caller's buffer or a new[] block, and comparing the pointers is the
    // way to tell who owns it.
    char* line = TQFormatMsg(db_.get(), 4, 1, "tqtest", 7, text.c_str(), buffer, sizeof buffer, none);
    std::string s = line;
    // 12 is the length of "tqtest-007: ", so prefix is the position where the text begins.
    std::size_t prefix = s.find("tqtest-007: ") + 12;
    // The final 1 is the newline. A text of 9999 is kept whole and one of 20000 is cut to 9999.
    EXPECT_EQ(s.size() - prefix - 1, std::min<std::size_t>(n, 9999));
    EXPECT_EQ(s.back(), '\n');
    // Stamp, type word and module take 25 + 7 + 12 = 44 bytes. With 200 characters, newline and
    // NUL that makes 246, which fits in 300; with 290 it makes 336 and needs the heap.
    EXPECT_EQ(line == buffer, n < 200 + 50);
    if (line != buffer) delete[] line;
  }
}

TEST_F(MsgLog, LinesTooLongForTheGivenBufferKeepTheirWholePrefix) {
  va_list none{};
  const std::regex want(R"(\[\d\d/[A-Z][a-z][a-z]/\d{4} \d\d:\d\d:\d\d:\d\] error: tqtest-007: hello\n)");
  char small[40];
  // The line is 44 + 5 + 1 = 50 characters and needs 51 bytes with its NUL, so even the largest
  // size here, 40, is too small. Size 0 goes with a null buffer.
  for (TQULONG size : {TQULONG(0), TQULONG(1), TQULONG(16), TQULONG(sizeof small)}) {
    SCOPED_TRACE(size);
    char* buffer = size > 0 ? small : nullptr;
    char* line = TQFormatMsg(db_.get(), 4, 1, "tqtest", 7, "hello", buffer, size, none);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line, buffer);
    EXPECT_TRUE(std::regex_match(line, want)) << line;
    // No test against the buffer is needed, as each of these sizes forces a heap block.
    delete[] line;
  }
}

// A module name longer than the prefix's room is cut, the prefix keeps its
// bound (1023 bytes) and the text follows it whole.
TEST_F(MsgLog, APrefixPastItsBoundIsCutBeforeTheText) {
  va_list none{};
  char buffer[300];
  const std::string module(2000, 'm');
  char* line = TQFormatMsg(db_.get(), 4, 1, module.c_str(), 7, "hello", buffer, sizeof buffer, none);
  ASSERT_NE(line, nullptr);
  const std::string s = line;
  // The line was copied into s first, because the block may be freed here.
  if (line != buffer) delete[] line;
  // The 6 is "hello" and its newline. Stamp and type word take 32 of the 1023 prefix bytes, which
  // leaves 991 for the m's.
  ASSERT_EQ(s.size(), 1023u + 6u);
  // The text follows the m's directly: the cut also removed the message number and the colon.
  EXPECT_TRUE(
      std::regex_match(s, std::regex(R"(\[\d\d/[A-Z][a-z][a-z]/\d{4} \d\d:\d\d:\d\d:\d\] error: m+hello\n)")))
      << s;
}

// The decoration's prefix is cached per thread with the clock reading it was
// made at, so the steps run on a thread of their own: it starts without a
// prefix, whatever an earlier test left in the main thread's cache and
// whichever clock stood then (a reading of the real clock lies ahead of
// the test clock, and the cache would take it as not yet stale).
TEST_F(MsgLog, DecorationRefreshesAtMostEvery100ms) {
  tqtest::TestClock clock;
  // The locale date form of the real clock's day, read from the clock the
  // prefix is made from.
  auto localeDay = [] {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    char text[64];
    strftime(text, sizeof text, "[%x ", &tm);
    return std::string(text);
  };
  // The thread is joined in the same statement, so the captured clock and helper outlive it.
  std::thread([&] {
    char a[256], b[256];
    DecorateMessage(1, static_cast<ITQModuleNLS*>(nullptr), a, 1, "x", nullptr, sizeof a);  // refresh now
    // Returns the previous value. Getting the 1 that SetUp stored on the main thread shows that
    // the format is shared between threads, unlike the cached prefix.
    EXPECT_EQ(SetLogDateFormat(0), 1);
    clock.AdvanceMS(99);
    DecorateMessage(1, static_cast<ITQModuleNLS*>(nullptr), b, 1, "x", nullptr, sizeof b);
    EXPECT_STREQ(a, b) << "within the window the cached prefix is reused";
    // Makes 100 ms since the first call, not 1 ms since the second: reusing the prefix does not
    // restart the window.
    clock.AdvanceMS(1);
    // The day is read before and after the call, so a match with either one is enough if the date
    // changes in between.
    const std::string dayBefore = localeDay();
    DecorateMessage(1, static_cast<ITQModuleNLS*>(nullptr), b, 1, "x", nullptr, sizeof b);
    const std::string dayAfter = localeDay();  // another day only across midnight
    const std::string got = b;
    EXPECT_TRUE(got.rfind(dayBefore, 0) == 0 || got.rfind(dayAfter, 0) == 0)
        << b << " (the locale date form after 100 ms)";
    EXPECT_EQ(SetLogDateFormat(1), 0);
    clock.AdvanceMS(150);
    DecorateMessage(1, static_cast<ITQModuleNLS*>(nullptr), b, 1, "x", nullptr, sizeof b);
    EXPECT_TRUE(std::regex_match(b, std::regex(R"(\[\d\d/[A-Z][a-z][a-z]/\d{4} \d\d:\d\d:\d\d:\d\] info: x)")))
        << b;
  }).join();
}

TEST_F(MsgLog, DecorationIntoSmallBuffers) {
  char out[16];
  // The filler makes the length check below meaningful: strlen gives 15 only if the call put a NUL
  // in the last byte.
  std::memset(out, 'z', sizeof out);
  EXPECT_EQ(DecorateMessage(1, static_cast<ITQModuleNLS*>(nullptr), out, 4, "text", nullptr, sizeof out),
            TQ_E_BUFTOOSMALL);
  EXPECT_EQ(std::strlen(out), sizeof out - 1);
  // Without decoration the 19 characters are cut to 15 plus the NUL, and the cut is reported as an
  // error although the buffer holds usable text.
  EXPECT_EQ(
      DecorateMessage(0, static_cast<ITQModuleNLS*>(nullptr), out, 4, "0123456789abcdefXYZ", nullptr, sizeof out),
      TQ_E_BUFTOOSMALL);
  EXPECT_STREQ(out, "0123456789abcde");
  // A null text counts as empty and succeeds. The buffer still held the cut text, so the empty
  // string proves it was written.
  EXPECT_EQ(DecorateMessage(0, static_cast<ITQModuleNLS*>(nullptr), out, 4, nullptr, nullptr, sizeof out),
            TQ_S_OK);
  EXPECT_STREQ(out, "");

  // The context form without an NLS module writes the text undecorated.
  tqtest::FakeContext ctx;
  testing::internal::CaptureStdout();
  // A null context and a context without the module each print one message to standard output and
  // return 0, but the text still reaches the buffer.
  EXPECT_EQ(DecorateMessage(1, static_cast<ITQContext*>(nullptr), out, 4, "t1", nullptr, sizeof out), 0u);
  EXPECT_STREQ(out, "t1");
  EXPECT_EQ(DecorateMessage(1, &ctx, out, 4, "t2", nullptr, sizeof out), 0u);
  EXPECT_STREQ(out, "t2");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "invalid context arg (null) to DecorateMessage\n"
            "Could not get NLSModule object from context, unable to format the string\n");
  ctx.SetObject("IID_ITQModuleNLS", 0, 0, 0, nls_.get(), nullptr, nullptr, 0);
  char big[128];
  // When it does decorate, the context form returns the value it was given as first argument,
  // where the undecorated calls above returned 0.
  EXPECT_EQ(DecorateMessage(0x1000000u, &ctx, big, 2, "t3", nullptr, sizeof big), 0x1000000u);
  EXPECT_TRUE(std::string(big).find("] warning: t3") != std::string::npos) << big;
  ctx.Clear();
}

TEST_F(MsgLog, LoggingGoesToTheLogOrToStandardOutput) {
  tqtest::CaptureLog log;
  TQLogMsgEL(&log, db_.get(), kTestMsg | 20, 2, 0, TQ_ARG_STRING, "a", TQ_ARG_LONG, 3, TQ_ARG_END);
  TQLogMsg(&log, db_.get(), kTestMsg | 7, 4, 0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].type, 2);
  EXPECT_EQ(lines[0].id, 99u) << "the module id goes with the line, so the log does not decorate again";
  EXPECT_EQ(lines[0].text, "Value a of 3\n");
  EXPECT_EQ(lines[1].text, "seven\n");

  testing::internal::CaptureStdout();
  TQLogMsgEL(nullptr, db_.get(), kTestMsg | 7, 4, 0, TQ_ARG_END);
  // With neither a log nor a database nothing is written, so the captured output holds the line of
  // the first call alone.
  TQLogMsgEL(nullptr, nullptr, kTestMsg | 7, 4, 0, TQ_ARG_END);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "seven\n");
}

TEST_F(MsgLog, SwitchesSilenceTheLibraryOrOneThread) {
  tqtest::CaptureLog log;
  TQLogMsgSwitch(1);
  TQLogMsgEL(&log, db_.get(), kTestMsg | 7, 4, 0, TQ_ARG_END);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(Take(TQGetLogMsg(db_.get(), kTestMsg | 7, 4, 0, TQ_ARG_END)), "seven\n")
      << "TQGetLogMsg ignores the switch";
  // Must be off before the next part, or the second thread would be silenced as well.
  TQLogMsgSwitch(0);

  // Returns 0 when switching on and again when switching off, so the result is a status and not
  // the previous setting as with SetLogDateFormat.
  ASSERT_EQ(TQLogMsgSwitchTL(1), 0);
  TQLogMsgEL(&log, db_.get(), kTestMsg | 7, 4, 0, TQ_ARG_END);
  std::thread other([&] { TQLogMsgEL(&log, db_.get(), kTestMsg | 1234, 4, 0, TQ_ARG_END); });
  // Joined before this thread logs again, which fixes the order of the two lines checked below.
  other.join();
  EXPECT_EQ(Take(TQGetLogMsg(db_.get(), kTestMsg | 7, 4, 0, TQ_ARG_END)), "seven\n");
  ASSERT_EQ(TQLogMsgSwitchTL(0), 0);
  TQLogMsgEL(&log, db_.get(), kTestMsg | 7, 4, 0, TQ_ARG_END);
  auto lines = log.Lines();
  // One line from the other thread and one from after the switch went off; the main thread's
  // silenced call left nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "long number\n");
  EXPECT_EQ(lines[1].text, "seven\n");
}

TEST_F(MsgLog, DatabasesThroughTheContext) {
  tqtest::FakeContext ctx;
  tqtest::CaptureLog log;
  // A marker that is compared and not dereferenced. A null start value could not show whether the
  // call had written null.
  ITQMsgDB* db = reinterpret_cast<ITQMsgDB*>(0x1);
  TQLoadMsgDB(&ctx, "tqtest", nullptr, &db);
  EXPECT_EQ(db, reinterpret_cast<ITQMsgDB*>(0x1)) << "no NLS module: the out-pointer is untouched";
  TQLogMsgCtx(&ctx, nullptr, kTestMsg | 7, 4, 0, TQ_ARG_END);  // nothing to log with

  ctx.SetObject("IID_ITQModuleNLS", 0, 0, 0, nls_.get(), nullptr, nullptr, 0);
  ctx.SetObject("IID_ITQEventLog", 0, 0, 0, &log, nullptr, nullptr, 0);
  TQComPtr<ITQMsgDB> cached;
  TQLoadMsgDB(&ctx, "tqtest", nullptr, cached.put());
  EXPECT_EQ(cached.get(), db_.get()) << "the cached database";
  cached.reset();
  // With no database given, it is found through the context by the facility in the message id,
  // here 99.
  TQLogMsgCtx(&ctx, nullptr, kTestMsg | 20, 1, 0, TQ_ARG_STRING, "c", TQ_ARG_LONG, 1, TQ_ARG_END);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text, "Value c of 1\n");

  // db_ still holds a reference, so the database object lives on; the lookup fails because the
  // module no longer lists it.
  TQUnloadMsgDB(&ctx, "tqtest", nullptr);
  TQLogMsgCtx(&ctx, nullptr, kTestMsg | 7, 1, 0, TQ_ARG_END);
  EXPECT_EQ(log.Lines().size(), 1u) << "an unloaded database is not found by facility";
  ctx.Clear();
}

class LongFacility : public TQFacility {
 public:
  // Bounded by the caller's size. All 299 characters plus the NUL need 300 bytes, so the check at
  // the end of FacilityMessages fails if the caller offers less.
  TQSTATUS GetMessage(char* buffer, TQULONG size) override {
    std::snprintf(buffer, size, "%s", std::string(299, 'm').c_str());
    return TQ_S_OK;
  }
  // Hands out a pointer into its own string, valid as long as the object lives and desc is
  // unchanged.
  TQSTATUS GetDesc(const char** d) override {
    *d = desc.c_str();
    return TQ_S_OK;
  }
  std::string desc = std::string(500, 'd');
};

TEST_F(MsgLog, FacilityMessages) {
  tqtest::CaptureLog log;
  errno = 0;
  TQLogFacilityMsg(&log, db_.get(), pOSFACILITY, 4, 1, "LoadLibrary");
  EXPECT_TRUE(log.Lines().empty()) << "errno 0 writes nothing";

  // The OS facility takes its message from errno, so errno is set right before each call; the
  // calls in between may change it.
  errno = ENOENT;
  TQLogFacilityMsg(&log, db_.get(), pOSFACILITY, 4, 1, "LoadLibrary");
  errno = ENOENT;
  // Without a database the line has no module id and is logged with id 0. Flags 0 and a null
  // operation name leave just the system's message.
  TQLogFacilityMsg(&log, nullptr, pOSFACILITY, 2, 0, nullptr);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0].text, std::regex(R"(\[.*:\d\] error: tqtest-OS: \(LoadLibrary\) No such file or directory\n)")))
      << lines[0].text;
  EXPECT_EQ(lines[0].id, 99u);
  EXPECT_EQ(lines[1].text, "No such file or directory\n");
  EXPECT_EQ(lines[1].id, 0u);

  // A long type word from the utility database does not cut the line.
  {
    fs::path words = dir_ / "words";
    fs::create_directories(words / "en_US");
    std::ofstream(words / "en_US" / "tqutil.properties")
        << "_MODULE_ID_=8\n_MODULE_NAME_=tqutil\n4=" << std::string(300, 'E') << "\n";
    tqtest::FakeNLS wordy(words.string());
    TQInitUtilMsgDB(&wordy);
    errno = ENOENT;
    TQLogFacilityMsg(&log, db_.get(), pOSFACILITY, 4, 1, "op");
    // Comes before the end of the block, so the utility database is gone before the module it was
    // loaded from.
    TQUninitUtilMsgDB();
    ASSERT_EQ(log.Lines().size(), 3u);
    std::string line = log.Lines()[2].text;
    EXPECT_NE(line.find(std::string(300, 'E') + ": tqtest-OS: (op) No such file or directory\n"),
              std::string::npos)
        << line;
    // Empties the log so that the long description's line is the first one again.
    log.Reset();
  }

  // A long description cannot overrun the line.
  LongFacility f;
  TQLogFacilityMsg(&log, db_.get(), &f, 4, 1, "op");
  ASSERT_EQ(log.Lines().size(), 1u);
  // The description takes the place "OS" has above. All 500 d's, the operation name, 299 m's and
  // the newline must be there, at least 807 characters in one line.
  EXPECT_NE(log.Lines()[0].text.find(f.desc + ": (op) " + std::string(299, 'm') + "\n"), std::string::npos);
}

}  // namespace
