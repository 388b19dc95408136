// Every shipped converter, decoders and encoders, over hostile input: stray
// and truncated lead bytes, unknown escapes, shifts without a designation,
// invalid values and lone surrogates, each followed by text that quoted
// markup lives by.  For each input, whole and cut in two at every point:
// the text after the hostile bytes comes through unchanged, the pieces
// joined give what the whole gives, and no call leaves more input unconsumed
// than the set's longest sequence.  Where ICU has the set its reading is
// the reference; the differences kept on purpose are listed with their
// reasons.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "dbconv_support.h"
#include "icupeer.h"
#include "nls/srccnv/cck/cjkconv.h"
#include "nls/srccnv/encobj.h"
#include "nls/srccnv/encreg.h"
#include "nls/srccnv/japanese/jpconv.h"
#include "nls/srccnv/singlebyte/sbconv.h"

using namespace dbtest;

namespace {

constexpr const char* kUCS2 = "ISO-10646-UCS-2";

// ICU's names for our sets; a set missing here has no ICU reading.
const std::map<std::string, const char*> kIcuNames = {
    {"ISO_8859-1:1987", "ISO-8859-1"},
    {"x-mac-roman", "macintosh"},
    {"ISO-10646-UCS-4", "UTF-32BE"},
    {"UTF-8", "UTF-8"},
    {"UNICODE-1-1-UTF-7", "UTF-7"},
    {"IMAP-MODIFIED-UTF-7", "IMAP-mailbox-name"},
    {"ISO_8859-2:1987", "ISO-8859-2"},
    {"ISO_8859-3:1988", "ISO-8859-3"},
    {"ISO_8859-4:1988", "ISO-8859-4"},
    {"ISO_8859-5:1988", "ISO-8859-5"},
    {"ISO_8859-6:1987", "ISO-8859-6"},
    {"ISO_8859-7:1987", "ISO-8859-7"},
    {"ISO_8859-8:1988", "ISO-8859-8"},
    {"ISO_8859-9:1989", "ISO-8859-9"},
    {"ISO_8859-15", "ISO-8859-15"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"Cp874", "windows-874"},
    {"Cp866", "ibm-866"},
    {"KOI8-R", "KOI8-R"},
    {"Big5", "Big5"},
    {"GB2312", "GB2312"},
    {"cns11643_1", "EUC-TW"},
    {"GBK", "GBK"},
    {"hz-gb-2312", "HZ-GB-2312"},
    {"ISO-2022-CN", "ISO-2022-CN"},
    {"ISO-2022-CN-GB", "ISO-2022-CN"},
    {"ISO-2022-CN-CNS", "ISO-2022-CN"},
    {"KS_C_5601-1987", "EUC-KR"},
    {"Cp949", "windows-949-2000"},
    {"ISO-2022-KR", "ISO-2022-KR"},
    {"Shift_JIS", "ibm-943_P15A-2003"},
    {"Extended_UNIX_Code_Packed_Format_for_Japanese", "EUC-JP"},
    // Version 1 has JIS X 0212, as ours.
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=1"},
};

// The most input bytes a call may leave unconsumed: one less than the
// set's longest sequence (a call ends unconsumed only inside one).  Sets
// missing here hold at most one byte.
const std::map<std::string, size_t> kMostHeld = {
    {"ISO-10646-UCS-4", 3},
    {"UTF-8", 3},
    {"Extended_UNIX_Code_Packed_Format_for_Japanese", 2},
    {"cns11643_1", 3},
    {"ISO-2022-JP", 3},  // ESC "$" "(" "D"
    {"ISO-2022-KR", 3},  // ESC "$" ")" "C"
    {"ISO-2022-CN", 3},  // ESC "$" ")" "A", ESC "N" and a pair
    {"hz-gb-2312", 2},   // "~" CR LF
    // "\u" and three digits: the "u" after the first are taken, with the
    // backslash, into the converter's state.
    {"ESCAPED_UNICODE", 5},
};

// The text after each hostile input.
const std::u16string kTail = u"<b>\"c&\n";

struct Member {
  std::string set;  // the charset other than UCS-2
  bool toUnicode;
  NLS_ConverterFactory factory;
};

std::vector<Member> Family() {
  std::vector<Member> all;
  auto add = [&](const NLS_StaticConverterEntry* list, std::int32_t n) {
    for (std::int32_t i = 0; (n < 0 || i < n) && list[i].fromName != nullptr; ++i) {
      const bool toUnicode = std::strcmp(list[i].toName, kUCS2) == 0;
      all.push_back({toUnicode ? list[i].fromName : list[i].toName, toUnicode, list[i].factory});
    }
  };
  add(TEncodingRegistry::fStaticEntryList, TEncodingRegistry::fStaticEntryListLength);
  add(_STATICLINK_HSSB_, -1);
  add(_STATICLINK_HSCCK_, -1);
  add(_STATICLINK_HSJPN_, -1);
  return all;
}

Bytes Utf16Be(const std::u16string& s) {
  Bytes b;
  for (char16_t u : s) {
    b.push_back(static_cast<unsigned char>(u >> 8));
    b.push_back(static_cast<unsigned char>(u & 0xFF));
  }
  return b;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// A conversion fed in pieces cut at `cuts`, carrying what a call leaves
// unconsumed into the next, as the converter object does; the most input
// a call left unconsumed.
struct Pieces {
  Bytes out;
  Bytes left;  // unconsumed at the end
  size_t mostHeld = 0;
  bool ok = true;
};

Pieces Feed(TEncodingConverter* c, const Bytes& in, const std::vector<size_t>& cuts) {
  c->Reset();
  Pieces p;
  Bytes pending;
  size_t pos = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(in.size());
  for (size_t end : ends) {
    pending.insert(pending.end(), in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(end));
    pos = end;
    // Calls go on while they move; what stays is what the call waits on.
    while (!pending.empty()) {
      std::int32_t size = 0;
      c->TargetBufferSize(pending.data(), static_cast<std::int32_t>(pending.size()), &size);
      const Result r = Conv(c, pending, size + 16);
      // A converter may flag what it read (UTF-7's eight-bit bytes) and go on.
      if (r.status != NLS_SUCCESS && r.status != NLS_RESULT_TRUNCATED && r.status != NLS_INPUT_ENDS_IN_SEQUENCE &&
          r.status != NLS_INVALID_INPUT) {
        p.ok = false;
        return p;
      }
      p.out.insert(p.out.end(), r.out.begin(), r.out.end());
      pending.erase(pending.begin(), pending.begin() + r.consumed);
      if (r.consumed == 0) break;
    }
    p.mostHeld = std::max(p.mostHeld, pending.size());
  }
  p.left = pending;
  return p;
}

// The hostile inputs of a decoder: a label and the bytes before the tail.
struct Hostile {
  const char* label;
  Bytes bytes;
};

std::vector<Hostile> HostileBytes(const std::string& set) {
  std::vector<Hostile> h = {
      {"stray 80", {0x80}},
      {"stray 8E", {0x8E}},
      {"stray 8F", {0x8F}},
      {"stray A1", {0xA1}},
      {"stray C3", {0xC3}},
      {"stray E3 81", {0xE3, 0x81}},
      {"stray F0 9F", {0xF0, 0x9F}},
      {"stray FE", {0xFE}},
      {"stray FF", {0xFF}},
      {"lone ESC", {0x1B}},
      {"ESC [31m", B("\x1B[31m")},
      {"lone SO", {0x0E}},
      {"lone SI", {0x0F}},
      {"tilde x", B("~x")},
      {"plus", B("+")},
      {"backslash u 12", B("\\u12")},
  };
  auto add = [&](const char* label, const std::string& s) { h.push_back({label, B(s)}); };
  if (set == "ISO-2022-JP") {
    add("jp ESC $ other", "\x1B$Z");
    add("jp ESC ( other", "\x1B(Z");
    add("jp ESC $ ( other", "\x1B$(Z");
    add("jp stray byte before escape", "\x1B$B\x30\x1B(B");
    add("jp stray byte before LF", "\x1B$B\x30\x21\x30\n");
    add("jp 8-bit byte in a run", "\x1B$B\x80\x1B(B");
    add("jp kana out of range", "\x1B(I\x21\x60\x1B(B");
    add("jp 0212 stray", "\x1B$(D\x30\x1B(B");
  } else if (set == "ISO-2022-KR") {
    add("kr stray byte before SI", "\x1B$)C\x0E\x30\x21\x30\x0F");
    add("kr stray byte before ESC", "\x1B$)C\x0E\x30\x1B$)C\x0F");
    add("kr 8-bit byte in a run", "\x1B$)C\x0E\x80\x0F");
    add("kr other escape", "\x1B$)X");
    add("kr SO without header", "\x0E\x30\x21\x0F");
    add("kr control in a run", "\x1B$)C\x0E\x30\x0A\x0F");
  } else if (set == "ISO-2022-CN") {
    add("cn stray byte before SI", "\x1B$)A\x0E\x30\x21\x30\x0F");
    add("cn stray byte before ESC", "\x1B$)A\x0E\x30\x1B$)G\x0F");
    add("cn SO without designation", "\x0E\x30\x21\x0F");
    add("cn single shift without designation", "\x1BN\x21\x21");
    add("cn single shift cut by a control", "\x1B$*H\x1BN\x21\x0A");
    add("cn unsupported designation", "\x1B$+I");
    add("cn 8-bit byte in a run", "\x1B$)A\x0E\x30\x80\x0F");
  } else if (set == "hz-gb-2312") {
    add("hz stray byte before close", "~{\x30\x21\x30\x0F~}");
    add("hz 8-bit byte in a run", "~{\x80~}");
    add("hz tilde CR", "~\r");
    add("hz control in a run", "~{\x30\x0A~}");
  } else if (set == "ISO-10646-UCS-4") {
    h.clear();
    h.push_back({"ucs4 beyond U+10FFFF", {0x00, 0x11, 0x00, 0x3E}});
    h.push_back({"ucs4 high bits", {0xFF, 0xFF, 0x00, 0x22}});
    h.push_back({"ucs4 surrogate", {0x00, 0x00, 0xD8, 0x3D}});
    h.push_back({"ucs4 plane 1", {0x00, 0x01, 0xF6, 0x00}});
  }
  return h;
}

// The hostile inputs of an encoder, in UCS-2.
const std::vector<std::pair<const char*, std::u16string>> kHostileUnits = {
    {"lone high surrogate", u"\xD83D"},
    {"lone low surrogate", u"\xDE00"},
    {"swapped pair", u"\xDE00\xD83D"},
    {"pair", u"\xD83D\xDE00"},
    {"han", u"\x4E00"},
    {"hangul", u"\xAC00"},
    {"tilde and plus", u"~+&\\"},
    {"noncharacter", u"\xFFFF"},
    {"latin", u"\xE9\x0100"},
};

// The tail as the set writes it (its own encoder when it has one; ASCII
// otherwise).
Bytes TailBytes(const std::string& set, const std::vector<Member>& family) {
  for (const Member& m : family) {
    if (m.set != set || m.toUnicode) continue;
    Owned enc(m.factory());
    return Conv(enc.c, Utf16Be(kTail)).out;
  }
  Bytes b;
  for (char16_t u : kTail) b.push_back(static_cast<unsigned char>(u));
  return b;
}

// UCS-2 as hexadecimal units.
std::string Show(const Bytes& b) {
  std::string s;
  char buf[8];
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    std::snprintf(buf, sizeof buf, "%02X%02X ", b[i], b[i + 1]);
    s += buf;
  }
  return s;
}

bool EndsWith(const Bytes& all, const Bytes& end) {
  return all.size() >= end.size() && std::equal(end.begin(), end.end(), all.end() - static_cast<long>(end.size()));
}

// Where our decoders read a hostile input otherwise than ICU, on purpose:
// the set, the hostile input ("*": any) and the reason.
struct Difference {
  const char* set;
  const char* label;
  const char* reason;
};
const Difference kDecodeDifferences[] = {
    {"UNICODE-1-1-UTF-7", "*",
     "outside a base64 run every byte is written as its unit (one from 0x80 flagged by the status -1302); ICU "
     "writes U+FFFD for bytes that RFC 2152 does not allow"},
    {"IMAP-MODIFIED-UTF-7", "*",
     "as UTF-7: outside a base64 run every byte is written as its unit; ICU refuses bytes outside 0x20-0x7E in "
     "a mailbox name"},
    {"ISO-2022-JP", "stray 8E",
     "eight-bit bytes A1-DF are half-width katakana in ASCII mode, as Shift_JIS reads them; ICU refuses them"},
    {"ISO-2022-JP", "stray A1", "as for stray 8E"},
    {"ISO-2022-JP", "stray C3", "as for stray 8E"},
    {"ISO-2022-JP", "lone SO", "controls stand for themselves; ICU refuses SO and SI in ISO-2022-JP"},
    {"ISO-2022-JP", "lone SI", "as for lone SO"},
    {"ISO-2022-JP", "jp stray byte before LF",
     "a stray byte never takes the byte after it: ICU swallows the LF with the stray 0x30; ours keeps the LF, "
     "which also returns to ASCII"},
    {"ISO-2022-KR", "lone SO",
     "controls stand for themselves in a shifted-out run (here the final LF); ICU refuses them there"},
    {"ISO-2022-KR", "kr control in a run", "as for lone SO; ICU also takes the stray 0x30 and the LF as one"},
    {"ISO-2022-KR", "backslash u 12",
     "bytes below 0x80 are ASCII in ASCII mode; ICU reads 0x5C as the won sign there"},
    {"ISO-2022-CN", "cn unsupported designation",
     "an escape the set does not know gives U+FFFD for the ESC alone; ICU takes ESC $ + I whole"},
    {"ISO-2022-CN", "cn 8-bit byte in a run",
     "a second byte outside 21-7E is never taken with the first; ICU takes 30 80 as one bad character"},
    {"ISO-2022-CN", "cn single shift cut by a control",
     "the control after a cut single shift is read afresh; ICU swallows it"},
    {"hz-gb-2312", "hz control in a run",
     "controls stand for themselves in a GB run; ICU reads the pair 30 0A as one bad character"},
    {"hz-gb-2312", "hz stray byte before close",
     "controls stand for themselves in a GB run; ICU swallows the SI with the stray byte"},
};

// Differences of table cells, allowed in every set: our tables
// leave C1 control codes and user-defined codes unassigned (U+FFFD) where
// ICU maps them to U+0080-U+009F or private use (and the other way in a
// few sets), and a lead byte takes a following non-ASCII byte that is no
// trail with it as one U+FFFD where ICU reads that byte again.  Both
// readings, with those units as U+FFFD and runs of U+FFFD as one, agree.
Bytes Normalized(const Bytes& units) {
  Bytes out;
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    unsigned u = units[i] << 8 | units[i + 1];
    if ((u >= 0x80 && u <= 0x9F) || (u >= 0xE000 && u <= 0xF8FF)) u = 0xFFFD;
    if (u == 0xFFFD && out.size() >= 2 && Unit(out, out.size() / 2 - 1) == 0xFFFD) continue;
    out.push_back(static_cast<unsigned char>(u >> 8));
    out.push_back(static_cast<unsigned char>(u & 0xFF));
  }
  return out;
}

const char* KnownDifference(const std::string& set, const std::string& label) {
  for (const Difference& d : kDecodeDifferences)
    if (set == d.set && (label == d.label || std::string(d.label) == "*")) return d.reason;
  return nullptr;
}

// Hostile inputs that leave the set shifted out (legitimately, as ICU reads
// them too): the text after them is read in the other set.
bool LeavesShiftedOut(const std::string& set, const std::string& label) {
  return set == "ISO-2022-KR" && label == "lone SO";
}

class CharsetFamily : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    family_ = Family();
    ASSERT_GE(family_.size(), 80u);
  }
  static std::vector<Member> family_;
};
std::vector<Member> CharsetFamily::family_;

TEST_F(CharsetFamily, DecodersKeepTheTextAfterHostileInputWholeAndCutAnywhere) {
  std::set<std::string> seenDifferences;
  for (const Member& m : family_) {
    if (!m.toUnicode) continue;
    SCOPED_TRACE(m.set);
    Owned dec(m.factory());
    ASSERT_NE(dec.c, nullptr);
    const Bytes tail = TailBytes(m.set, family_);
    // The tail read alone: the text itself, but in the two Macintosh sets
    // of symbols, which have their own characters for ASCII bytes.
    const Bytes tailUnits = Feed(dec.c, tail, {}).out;
    if (m.set != "x-mac-dingbats" && m.set != "x-mac-symbol") {
      ASSERT_EQ(tailUnits, Utf16Be(kTail));
    }
    const auto held = kMostHeld.count(m.set) ? kMostHeld.at(m.set) : size_t{1};
    const auto icuName = kIcuNames.find(m.set);
    Icu icu(icuName != kIcuNames.end() ? icuName->second : "");
    for (const Hostile& h : HostileBytes(m.set)) {
      SCOPED_TRACE(h.label);
      const Bytes in = Cat(h.bytes, tail);
      const Pieces whole = Feed(dec.c, in, {});
      ASSERT_TRUE(whole.ok);
      EXPECT_TRUE(whole.left.empty()) << testing::PrintToString(whole.left);
      if (!LeavesShiftedOut(m.set, h.label)) {
        EXPECT_TRUE(EndsWith(whole.out, tailUnits)) << Show(whole.out);
      }
      for (size_t cut = 1; cut < in.size(); ++cut) {
        const Pieces p = Feed(dec.c, in, {cut});
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.out, whole.out) << "cut at " << cut;
        ASSERT_LE(p.mostHeld, held) << "cut at " << cut;
      }
      if (!icu.ok()) continue;
      const Bytes theirs = icu.Decode(in);
      if (theirs == whole.out || Normalized(theirs) == Normalized(whole.out)) continue;
      const char* reason = KnownDifference(m.set, h.label);
      if (reason != nullptr) {
        seenDifferences.insert(m.set + " / " + h.label);
        continue;
      }
      ADD_FAILURE() << m.set << " / " << h.label << ": ICU reads it otherwise\n ours:   " << Show(whole.out)
                    << "\n theirs: " << Show(theirs);
    }
  }
  for (const std::string& s : seenDifferences) std::printf("known difference: %s\n", s.c_str());
}

// Our decoder of an encoder's set, where the set has one.
NLS_ConverterFactory DecoderOf(const std::string& set, const std::vector<Member>& family) {
  const std::string name = set.rfind("ISO-2022-CN", 0) == 0 ? "ISO-2022-CN" : set;
  for (const Member& m : family)
    if (m.toUnicode && m.set == name) return m.factory;
  return nullptr;
}

// Where ICU reads our encoders' output otherwise than its own, on purpose.
const Difference kEncodeDifferences[] = {
    {"UTF-8", "*", "a lone surrogate is written as U+FFFD; ICU writes its substitution character"},
    {"UNICODE-1-1-UTF-7", "*", "as UTF-8"},
    {"IMAP-MODIFIED-UTF-7", "*", "as UTF-8"},
    {"ISO-10646-UCS-4", "*", "as UTF-8"},
    {"ISO-2022-CN-CNS", "latin",
     "the CNS form writes CNS 11643 alone, which has no U+00E9; ICU's writer takes it from GB 2312"},
    {"ISO-2022-JP", "latin",
     "the encoder writes by way of Shift_JIS, which has no JIS X 0212 characters; ICU's version 1 writes them"},
    {"ISO-2022-KR", "tilde and plus", "0x5C is the backslash in ASCII mode; ICU reads it as the won sign"},
    {"*", "pair",
     "the UCS-2 side is units: a pair that the set cannot write is two units without a mapping, two \"?\"; ICU "
     "writes one substitution for the character"},
};

// The encoders: what they write, whole and cut at every byte, reads back
// the same (a stateful encoder closes its shift at the end of each call,
// so the bytes may differ where a call ends); against ICU, our output and
// ICU's read back the same.
TEST_F(CharsetFamily, EncodersWholeAndCutAnywhere) {
  std::set<std::string> seenDifferences;
  for (const Member& m : family_) {
    if (m.toUnicode) continue;
    SCOPED_TRACE(m.set);
    Owned enc(m.factory());
    ASSERT_NE(enc.c, nullptr);
    const NLS_ConverterFactory decoder = DecoderOf(m.set, family_);
    const auto icuName = kIcuNames.find(m.set);
    Icu icu(icuName != kIcuNames.end() ? icuName->second : "");
    for (const auto& [label, units] : kHostileUnits) {
      SCOPED_TRACE(label);
      const Bytes in = Utf16Be(units + kTail);
      const Pieces whole = Feed(enc.c, in, {});
      ASSERT_TRUE(whole.ok);
      EXPECT_TRUE(whole.left.empty()) << testing::PrintToString(whole.left);
      Owned dec(decoder != nullptr ? decoder() : nullptr);
      const Bytes wholeRead = dec.c != nullptr ? Feed(dec.c, whole.out, {}).out : whole.out;
      if (dec.c != nullptr && m.set != "x-mac-dingbats" && m.set != "x-mac-symbol") {
        EXPECT_TRUE(EndsWith(wholeRead, Utf16Be(kTail))) << Show(wholeRead);
      }
      for (size_t cut = 1; cut < in.size(); ++cut) {
        const Pieces p = Feed(enc.c, in, {cut});
        ASSERT_TRUE(p.ok);
        // A surrogate pair less one byte.
        ASSERT_LE(p.mostHeld, 3u) << "cut at " << cut;
        if (p.out == whole.out) continue;
        ASSERT_NE(dec.c, nullptr) << "cut at " << cut;
        ASSERT_EQ(Feed(dec.c, p.out, {}).out, wholeRead) << "cut at " << cut;
      }
      if (!icu.ok()) continue;
      const Bytes ours = icu.Decode(whole.out);
      const Bytes theirs = icu.Decode(icu.Encode(in));
      if (ours == theirs || Normalized(ours) == Normalized(theirs)) continue;
      bool known = false;
      for (const Difference& d : kEncodeDifferences) {
        if ((m.set == d.set || std::string(d.set) == "*") &&
            (std::string(d.label) == "*" || label == std::string(d.label))) {
          known = true;
          seenDifferences.insert(m.set + " / " + label);
        }
      }
      if (!known)
        ADD_FAILURE() << m.set << " / " << label << ": ICU writes it otherwise\n ours:   " << Show(ours)
                      << "\n theirs: " << Show(theirs);
    }
  }
  for (const std::string& s : seenDifferences) std::printf("known difference: %s\n", s.c_str());
}

// A long stream through the converter object in 4 KiB calls of the
// continuous conversion: every call converts what it can, holds no more than
// the set's longest sequence, and the pieces give what one call gives.
TEST(CharsetStreams, FourKiBCallsHoldNoMoreThanASequence) {
  const std::filesystem::path empty = std::filesystem::temp_directory_path() /
                                      ("charset_family_test." + std::to_string(getpid()));
  std::filesystem::create_directories(empty / "conv31");
  ASSERT_EQ(NLS_EncInitialize(nullptr, empty.c_str()), NLS_SUCCESS);
  ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_HSCCK_), NLS_SUCCESS);
  ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_HSJPN_), NLS_SUCCESS);
  struct Stream {
    const char* set;
    std::string unit;       // repeated
    std::string head = "";  // before the repeated units
    std::string tail = "";  // after them
    std::int32_t most = 3;  // the most a call may leave held
  } streams[] = {
      {"ISO-2022-JP", "a\x1B[31mb<c>\x1B$B\x30\x21\x30\x1B(B\"d&\n"},
      {"ISO-2022-KR", "\x1B$)Ca\x0E\x30\x21\x30\x0F<b>\"c!\x1B[0m\n"},
      {"ISO-2022-CN", "\x1B$)A\x0E\x30\x21\x30\x0F<b>\x1BN\"c\n"},
      {"hz-gb-2312", "~{\x30\x21\x30\x0F~}<b>~x\"c\n"},
      // One escape whose "u" run for a megabyte: "\u" and three digits at
      // most are held, the rest of the "u" are taken as they come.
      {"ESCAPED_UNICODE", "u", "a\\", "0041<b>", 5},
  };
  for (const Stream& st : streams) {
    SCOPED_TRACE(st.set);
    std::string text = st.head;
    while (text.size() < (1u << 20)) text += st.unit;
    text += st.tail;
    const Bytes in = B(text);
    EncodingConverter* c = nullptr;
    ASSERT_EQ(NLS_NewEncodingConverter(st.set, kUCS2, &c), NLS_SUCCESS);
    std::vector<unsigned char> out(2 * 4096 + 64);
    Bytes joined;
    const auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < in.size(); pos += 4096) {
      const auto n = static_cast<std::int32_t>(std::min<size_t>(4096, in.size() - pos));
      std::int32_t w = 0;
      const std::int32_t s = NLS_ConvertStreamBufferContinuous(c, in.data() + pos, n, out.data(),
                                                               static_cast<std::int32_t>(out.size()), &w);
      ASSERT_TRUE(s == NLS_SUCCESS || s == NLS_INPUT_ENDS_IN_SEQUENCE) << s << " at " << pos;
      std::int32_t held = 0;
      ASSERT_EQ(NLS_GetConversionRemSize(c, &held), NLS_SUCCESS);
      ASSERT_LE(held, st.most) << "at " << pos;
      joined.insert(joined.end(), out.begin(), out.begin() + w);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: 1 MiB in 4 KiB calls, %.3f s\n", st.set, seconds);
    NLS_DeleteEncodingConverter(c);
    for (const Member& m : Family()) {
      if (!m.toUnicode || m.set != st.set) continue;
      Owned dec(m.factory());
      EXPECT_EQ(joined, Conv(dec.c, in).out);
    }
  }
  NLS_EncTerminate();
  std::filesystem::remove_all(empty);
}

// ---------------------------------------------------------------------------
// The end of the text

// The converter object over the shipped sets, in a registry of its own.
class CharsetEnd : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("charset_family_end." + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "conv31");
    ASSERT_EQ(NLS_EncInitialize(nullptr, root_.c_str()), NLS_SUCCESS);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_HSCCK_), NLS_SUCCESS);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_HSJPN_), NLS_SUCCESS);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_HSSB_), NLS_SUCCESS);
  }
  void TearDown() override {
    NLS_EncTerminate();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

struct OneShot {
  std::int32_t status;
  Bytes out;
};

// ICU's reading of `in` in its set `name`, U+FFFD for what it cannot read
// (Icu's decoder cannot open sets whose substitution "?" does not fit, such
// as UTF-32); empty when ICU fails.
Bytes IcuRead(const char* name, const Bytes& in) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &err);
  if (U_FAILURE(err)) return {};
  ucnv_setToUCallBack(c, IcuToUFFFD, nullptr, nullptr, nullptr, &err);
  std::vector<UChar> u(2 * in.size() + 8);
  const int32_t n = ucnv_toUChars(c, u.data(), static_cast<int32_t>(u.size()),
                                  reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()), &err);
  ucnv_close(c);
  Bytes out;
  for (int32_t i = 0; U_SUCCESS(err) && i < n; ++i) {
    out.push_back(static_cast<unsigned char>(u[static_cast<size_t>(i)] >> 8));
    out.push_back(static_cast<unsigned char>(u[static_cast<size_t>(i)] & 0xFF));
  }
  return out;
}

// ICU's writing of the units `in` in its set `name`, with the set's own
// substitution; empty when ICU fails.
Bytes IcuWrite(const char* name, const Bytes& in) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &err);
  if (U_FAILURE(err)) return {};
  std::vector<UChar> u;
  for (size_t i = 0; i + 1 < in.size(); i += 2) u.push_back(static_cast<UChar>(in[i] << 8 | in[i + 1]));
  std::vector<char> b(8 * u.size() + 16);
  const int32_t n =
      ucnv_fromUChars(c, b.data(), static_cast<int32_t>(b.size()), u.data(), static_cast<int32_t>(u.size()), &err);
  ucnv_close(c);
  return U_SUCCESS(err) ? Bytes(b.begin(), b.begin() + n) : Bytes{};
}

OneShot ConvertWhole(const char* from, const char* to, const Bytes& in) {
  std::vector<unsigned char> out(16 * in.size() + 64);
  std::int32_t w = 0;
  const std::int32_t s = NLS_ConvertBuffer(from, to, in.data(), static_cast<std::int32_t>(in.size()), out.data(),
                                           static_cast<std::int32_t>(out.size()), &w);
  return {s, Bytes(out.begin(), out.begin() + (w > 0 ? w : 0))};
}

// A text that ends inside a sequence, one row per set and held tail.  ICU
// reads each with a U+FFFD for what the end cut (runs of U+FFFD count as
// one: ICU writes two for an IMAP run left open); so do the one-shot
// conversion and the drain of a stream (NLS_ConverterGetOverflow), with the
// status of invalid input (-1302), where they used to drop it.  A stream
// that goes on holds the tail, as before.  Through two stages the
// substitution is the target's own, as for invalid input in the middle:
// EF BF BD in UTF-8, "?" in Latin-1 and Shift_JIS.
TEST_F(CharsetEnd, WhatTheEndOfTheTextCutIsWrittenAsTheSubstitution) {
  struct Row {
    const char* set;
    std::string text;
    // Where our reading is not ICU's: why, and ours.
    const char* difference = nullptr;
    std::u16string ours = u"";
  } rows[] = {
      {"UTF-8", "a\xE3\x81"},
      {"UTF-8", "a\xF0"},
      {"UTF-8", "a\xF0\x9F\x98"},
      {"Shift_JIS", "a\x81"},
      {"Big5", "a\xA4"},
      {"GB2312", "a\xB0"},
      {"GBK", "a\x81"},
      {"KS_C_5601-1987", "a\xB0"},
      {"Cp949", "a\x81"},
      {"Extended_UNIX_Code_Packed_Format_for_Japanese", "a\x8F\xB0"},
      {"Extended_UNIX_Code_Packed_Format_for_Japanese", "a\xA4"},
      {"Extended_UNIX_Code_Packed_Format_for_Japanese", "a\x8E"},
      {"cns11643_1", "a\x8E\xA2"},
      {"cns11643_1", "a\x8E\xA2\xA4"},
      {"cns11643_1", "a\xA4"},
      {"ISO-10646-UCS-4", std::string("\0\0\0a\0\0", 6)},
      {"ISO-10646-UCS-4", std::string("\0\0\0a\0\x01\xF6", 7)},
      {"ISO-2022-JP", "a\x1B$B\x30"},
      {"ISO-2022-JP", "a\x1B$"},
      {"ISO-2022-JP", "a\x1B$("},
      {"ISO-2022-KR", "\x1B$)Ca\x0E\x30"},
      {"ISO-2022-KR", "\x1B$)Ca\x1B$"},
      {"ISO-2022-CN", "a\x1B$)A\x0E\x30"},
      {"ISO-2022-CN", "a\x1B$)"},
      {"IMAP-MODIFIED-UTF-7", "a&"},
      {"IMAP-MODIFIED-UTF-7", "a&AOk"},
      {"IMAP-MODIFIED-UTF-7", "a&AOkA6"},
      {"UNICODE-1-1-UTF-7", "a+AG"},
      {"UNICODE-1-1-UTF-7", "a+AOkA6"},
      {"hz-gb-2312", "a~{\x30", "ICU drops a half pair the end of the text cuts", u"a\xFFFD"},
      {"hz-gb-2312", "a~", "ICU drops a tilde the end of the text cuts", u"a\xFFFD"},
      {"ESCAPED_UNICODE", "a\\u00", "ICU has no escaped-Unicode set", u"a\xFFFD"},
      {"ESCAPED_UNICODE", "a\\uuu004", "ICU has no escaped-Unicode set", u"a\xFFFD"},
  };
  for (const Row& r : rows) {
    const Bytes text = B(r.text);
    SCOPED_TRACE(std::string(r.set) + " " + testing::PrintToString(text));
    Bytes expected;
    if (r.difference != nullptr) {
      expected = Utf16Be(r.ours);
    } else {
      const Bytes theirs = IcuRead(kIcuNames.at(r.set), text);
      ASSERT_FALSE(theirs.empty());
      ASSERT_EQ(Unit(theirs, theirs.size() / 2 - 1), 0xFFFDu) << Show(theirs);
      expected = Normalized(theirs);
    }

    // The whole text in one call.
    const OneShot whole = ConvertWhole(r.set, kUCS2, text);
    EXPECT_EQ(whole.status, NLS_INVALID_INPUT);
    EXPECT_EQ(Normalized(whole.out), expected) << Show(whole.out);

    // A stream: the call holds the tail, and so does a stream that goes on;
    // the drain writes it.
    EncodingConverter* c = nullptr;
    ASSERT_EQ(NLS_NewEncodingConverter(r.set, kUCS2, &c), NLS_SUCCESS);
    std::vector<unsigned char> out(256);
    std::int32_t w = 0;
    const std::int32_t s = NLS_ConvertStreamBuffer(c, text.data(), static_cast<std::int32_t>(text.size()),
                                                   out.data(), static_cast<std::int32_t>(out.size()), &w);
    EXPECT_NE(s, NLS_INVALID_INPUT);
    Bytes joined(out.begin(), out.begin() + w);
    std::int32_t held = 0;
    NLS_GetConversionRemSize(c, &held);
    EXPECT_GT(held, 0);
    std::int32_t overflowSize = 0;
    NLS_GetConversionOverflowSize(c, &overflowSize);
    EXPECT_GE(overflowSize, 4);
    EXPECT_EQ(NLS_ConverterGetOverflow(c, out.data(), std::max(overflowSize, 4), &w), NLS_INVALID_INPUT);
    joined.insert(joined.end(), out.begin(), out.begin() + w);
    EXPECT_EQ(Normalized(joined), expected) << Show(joined);
    NLS_GetConversionRemSize(c, &held);
    EXPECT_EQ(held, 0);
    // Drained: nothing more.
    EXPECT_EQ(NLS_ConverterGetOverflow(c, out.data(), static_cast<std::int32_t>(out.size()), &w), NLS_SUCCESS);
    EXPECT_EQ(w, 0);
    NLS_DeleteEncodingConverter(c);

    // Two stages: the target's substitution, as for the same units in one
    // call from UCS-2.
    for (const char* to : {"UTF-8", "ISO_8859-1:1987", "Shift_JIS"}) {
      if (std::strcmp(to, r.set) == 0) continue;
      SCOPED_TRACE(to);
      const OneShot direct = ConvertWhole(kUCS2, to, Normalized(whole.out));
      ASSERT_EQ(direct.status, NLS_SUCCESS);
      const OneShot twoStages = ConvertWhole(r.set, to, text);
      EXPECT_EQ(twoStages.status, NLS_INVALID_INPUT);
      EXPECT_EQ(twoStages.out, direct.out) << testing::PrintToString(twoStages.out);
    }
  }
}

// A lone high surrogate that ends the text has no partner to wait for: the
// one-shot conversion and the drain write the substitution, as ICU does.
// ICU's UTF-8 writer, with its own substitution (EF BF BD), is the oracle
// for random strings with lone surrogates, whole, through the overflow of a
// small output, and cut anywhere in the continuous stream; and through two
// stages from escaped Unicode.
TEST_F(CharsetEnd, LoneSurrogatesIntoUtf8AgreeWithIcu) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* icu = ucnv_open("UTF-8", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  std::mt19937 rng(97);
  const char16_t pool[] = {u'A', u'<', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDBFF, 0xDC00, 0xD800, 0xDFFF, 0x4E00};
  int withLoneHighAtEnd = 0;
  for (int round = 0; round < 3000; ++round) {
    std::u16string u;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) u.push_back(pool[rng() % std::size(pool)]);
    if (u.back() >= 0xD800 && u.back() <= 0xDBFF) ++withLoneHighAtEnd;
    const Bytes in = Utf16Be(u);
    std::vector<char> b(4 * u.size() + 4);
    err = U_ZERO_ERROR;
    const int32_t m = ucnv_fromUChars(icu, b.data(), static_cast<int32_t>(b.size()),
                                      reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()),
                                      &err);
    ASSERT_TRUE(U_SUCCESS(err));
    const Bytes theirs(b.begin(), b.begin() + m);
    SCOPED_TRACE(Show(in));

    const OneShot whole = ConvertWhole(kUCS2, "UTF-8", in);
    EXPECT_EQ(whole.status, NLS_SUCCESS);
    ASSERT_EQ(whole.out, theirs);

    // One call into a small output, then its overflow.
    EncodingConverter* c = nullptr;
    ASSERT_EQ(NLS_NewEncodingConverter(kUCS2, "UTF-8", &c), NLS_SUCCESS);
    const auto small = static_cast<std::int32_t>(5 + rng() % 8);
    std::vector<unsigned char> out(64);
    std::int32_t w = 0;
    NLS_ConvertStreamBuffer(c, in.data(), static_cast<std::int32_t>(in.size()), out.data(), small, &w);
    Bytes joined(out.begin(), out.begin() + w);
    for (int guard = 0; guard < 64; ++guard) {
      std::int32_t size = 0;
      NLS_GetConversionOverflowSize(c, &size);
      if (size == 0) break;
      NLS_ConverterGetOverflow(c, out.data(), small, &w);
      joined.insert(joined.end(), out.begin(), out.begin() + w);
    }
    ASSERT_EQ(joined, theirs) << "output of " << small;

    // The continuous stream cut anywhere, then drained.
    NLS_ResetEncodingConverter(c);
    joined.clear();
    for (size_t pos = 0; pos < in.size();) {
      const size_t k = std::min<size_t>(1 + rng() % 5, in.size() - pos);
      NLS_ConvertStreamBufferContinuous(c, in.data() + pos, static_cast<std::int32_t>(k), out.data(),
                                        static_cast<std::int32_t>(out.size()), &w);
      joined.insert(joined.end(), out.begin(), out.begin() + w);
      pos += k;
    }
    NLS_ConverterGetOverflow(c, out.data(), static_cast<std::int32_t>(out.size()), &w);
    joined.insert(joined.end(), out.begin(), out.begin() + w);
    ASSERT_EQ(joined, theirs) << "in pieces";
    NLS_DeleteEncodingConverter(c);

    // From escaped Unicode, through UCS-2.
    const OneShot escaped = ConvertWhole(kUCS2, "ESCAPED_UNICODE", in);
    ASSERT_EQ(escaped.status, NLS_SUCCESS);
    ASSERT_EQ(ConvertWhole("ESCAPED_UNICODE", "UTF-8", escaped.out).out, theirs) << "from escaped Unicode";
  }
  ucnv_close(icu);
  EXPECT_GT(withLoneHighAtEnd, 300);
}

// The other writers that hold a high surrogate for its partner: the end of
// the text writes the last one as the writer writes such a unit in the
// middle of a text, as ICU does (with its own substitution in UTF-8 and
// UTF-32, and the unit itself in UTF-7), whole and drained.  The UTF-7
// writers close their run at the end of each call: the bytes differ where
// the drain begins, the text that ICU reads is the same.
TEST_F(CharsetEnd, ALoneHighSurrogateEndingTheTextIsWritten) {
  const Bytes in = Utf16Be(u"A\xDBFF\xDBFF");
  for (const char* to : {"UTF-8", "ISO-10646-UCS-4", "UNICODE-1-1-UTF-7", "IMAP-MODIFIED-UTF-7"}) {
    SCOPED_TRACE(to);
    const char* icuName = kIcuNames.at(to);
    const Bytes theirs = IcuWrite(icuName, in);
    ASSERT_FALSE(theirs.empty());
    const Bytes text = IcuRead(icuName, theirs);
    ASSERT_EQ(text.size(), 6u);
    const OneShot whole = ConvertWhole(kUCS2, to, in);
    EXPECT_EQ(whole.status, NLS_SUCCESS);
    EXPECT_EQ(IcuRead(icuName, whole.out), text) << std::string(whole.out.begin(), whole.out.end());
    EncodingConverter* c = nullptr;
    ASSERT_EQ(NLS_NewEncodingConverter(kUCS2, to, &c), NLS_SUCCESS);
    std::vector<unsigned char> out(64);
    std::int32_t w = 0;
    EXPECT_EQ(NLS_ConvertStreamBuffer(c, in.data(), static_cast<std::int32_t>(in.size()), out.data(), 64, &w),
              NLS_INPUT_ENDS_IN_SEQUENCE);
    Bytes joined(out.begin(), out.begin() + w);
    EXPECT_EQ(NLS_ConverterGetOverflow(c, out.data(), 64, &w), NLS_SUCCESS);
    joined.insert(joined.end(), out.begin(), out.begin() + w);
    EXPECT_EQ(IcuRead(icuName, joined), text) << std::string(joined.begin(), joined.end());
    NLS_DeleteEncodingConverter(c);
  }
}

}  // namespace
