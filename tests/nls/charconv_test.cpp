// The converter registry, the library linker, the converter object and the
// exported functions of the conversion library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nls/srccnv/encobj.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// A literal passed here becomes a std::string first and so ends at its first zero byte. Texts that
// hold a zero byte are built with push_back or a brace list instead.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An unset variable gives an empty string, because a std::string cannot be built from a null
// pointer.
std::string InstallRoot() {
  const char* r = std::getenv("TQ_ROOTDIR");
  return r ? r : "";
}

// The single-byte set is only ever opened from the install root, as the
// linker opens it; a link of a second copy would load it twice.
fs::path SingleByteLibrary() { return fs::path(InstallRoot()) / "conv31" / "libsbconv31.so"; }

// Returns null when the library or the symbol is missing, and NLS_RegisterStaticLibrary answers
// null with NLS_PARAM_ERROR, so the tests that assert its success stop there. The handle is not
// closed, because the table returned lives inside the library and must stay mapped while the
// registry uses it.
const NLS_StaticConverterEntry* SingleByteStaticList() {
  void* lib = dlopen(SingleByteLibrary().c_str(), RTLD_LAZY);
  if (lib == nullptr) return nullptr;
  using Getter = const NLS_StaticConverterEntry* (*)();
  auto get = reinterpret_cast<Getter>(dlsym(lib, "NLS_GetSingleByteStaticConverterRegistry"));
  return get ? get() : nullptr;
}

// A data directory of its own per test, with the registry files it writes.
class Registry : public ::testing::Test {
 protected:
  // The process id and the test name together keep test processes that run at the same time out of
  // each other's directories. The conv31 level is made here because Write opens files in it and an
  // ofstream does not create directories.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("charconv_test." + std::to_string(getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "conv31");
  }
  // The registry is ended before its directory is removed, and the next test then starts from a
  // registry of its own. This also runs after a failed assertion in the test body.
  void TearDown() override {
    NLS_EncTerminate();
    fs::remove_all(dir_);
  }
  // The stream is a temporary, so the file is flushed and closed by the end of the statement.
  // Registry files have to be written before Init, which reads them.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / "conv31" / name) << text; }
  // A failing ASSERT_EQ returns from this helper only, so the calling test still goes on to its
  // next line.
  void Init() { ASSERT_EQ(NLS_EncInitialize(nullptr, dir_.c_str()), NLS_SUCCESS); }
  // Fetched anew on each use, since a second Init replaces the registry and a kept pointer would
  // still mean the old one.
  TEncodingRegistry* Reg() { return EncodingConverter::getEncodingRegistry(); }

  fs::path dir_;
};

TEST_F(Registry, BuiltInPairsAndTwoStagesWithoutFiles) {
  Init();
  EXPECT_EQ(Reg()->EncodingCount(), 14);
  EXPECT_EQ(NLS_EncodingConverterExists("ISO-8859-1", "UTF-8"), 1);
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("ISO-8859-1"), "ISO_8859-1:1987");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("LATIN1"), "ISO_8859-1:1987");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName(nullptr), "*");
  EXPECT_EQ(NLS_EncodingConverterExists("ISO-8859-1", "x-unknown"), 0);

  unsigned char out[16];
  std::int32_t written = 0;
  // Four source bytes become five: 0xE9 is U+00E9, which UTF-8 writes as C3 A9, while the three
  // ASCII letters stay one byte each.
  const Bytes latin = {'c', 'a', 'f', 0xE9};
  EXPECT_EQ(NLS_ConvertBuffer("latin1", "utf-8", latin.data(), 4, out, sizeof out, &written), NLS_SUCCESS);
  EXPECT_EQ(Bytes(out, out + written), B("caf\xC3\xA9"));
  EXPECT_EQ(NLS_ConvertBuffer("latin1", "x-unknown", latin.data(), 4, out, sizeof out, &written),
            NLS_NO_CONVERTER);
  // The call before left 5 here, so a zero shows that a failed conversion clears the count rather
  // than leaving it alone.
  EXPECT_EQ(written, 0);
  EXPECT_EQ(NLS_GetResultBufferSize(latin.data(), 4, "ISO-10646-UCS-2", "UTF-8"), 18);
  EXPECT_EQ(NLS_GetResultBufferSize(latin.data(), 4, "x-unknown", "UTF-8"), 0);
}

TEST_F(Registry, UnknownNameBecomesOneStoredSelfAlias) {
  Init();
  const char* a = NLS_GetNormalizedEncodingName("x-Unheard-Of");
  EXPECT_STREQ(a, "x-Unheard-Of");
  // EXPECT_EQ on two char pointers compares addresses, not text. The upper-case spelling must
  // therefore find the string stored by the first call, which keeps the spelling it was first seen
  // in.
  EXPECT_EQ(NLS_GetNormalizedEncodingName("X-UNHEARD-OF"), a);
  EXPECT_EQ(NLS_GetNormalizedEncodingName("x-Unheard-Of"), a);
  EncondingConverterList* list = nullptr;
  // A self-alias makes a name known but brings no converter with it: the enumeration is still
  // created, and it is empty. Starting n at -1 shows that the count is really written.
  ASSERT_EQ(NLS_NewEncodingConverterEnumeration(a, "*", &list), NLS_SUCCESS);
  std::int32_t n = -1;
  NLS_CountEncodingConverters(list, &n);
  EXPECT_EQ(n, 0);
  NLS_DeleteEncodingConverterEnumeration(list);

  // Names longer than the registry's fields are refused and not stored.
  const std::int32_t aliases = Reg()->AliasCount();
  EXPECT_STREQ(NLS_GetNormalizedEncodingName(std::string(64, 'n').c_str()), "");
  EXPECT_EQ(Reg()->AliasCount(), aliases);
  // 63 characters and the terminator are the longest name that fits, and one more gives an empty
  // string, not null. This name comes after the alias count is compared, since accepting it stores
  // an alias.
  EXPECT_STREQ(NLS_GetNormalizedEncodingName(std::string(63, 'n').c_str()), std::string(63, 'n').c_str());
}

TEST_F(Registry, SelfAliasesAreBounded) {
  Init();
  // Taken after Init, so that aliases present from the start do not count towards the limit on
  // self-aliases.
  const std::int32_t before = Reg()->AliasCount();
  int refused = 0;
  // Each name is new and would need an alias of its own. The first kMaxSelfAliases are stored and
  // the last 50 are refused, each with an empty string.
  for (int i = 0; i < TEncodingRegistry::kMaxSelfAliases + 50; ++i) {
    const std::string name = "x-client-" + std::to_string(i);
    if (*NLS_GetNormalizedEncodingName(name.c_str()) == 0) ++refused;
  }
  EXPECT_EQ(refused, 50);
  EXPECT_EQ(Reg()->AliasCount(), before + TEncodingRegistry::kMaxSelfAliases);
  // Known names still normalize.
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("utf_8"), "UTF-8");
}

TEST_F(Registry, FileGrammarCommentsSplitRecordsAndRefusedFields) {
  // A record is five fields parted by white space: source, target, library, converter symbol and
  // detector symbol, with "#" for no detector. Line ends do not matter, as the first record shows
  // by running over two lines. A line whose first visible character is a slash is a comment, even
  // when indented.
  Write("encreg.txt", "// converters\n"
                      "   /opt/somewhere/libother31.so is a comment too\n"
                      "ISO_8859-2:1987 ISO-10646-UCS-2\n   sbconv NEWLATIN2TOUNICODEENCODINGCONVERTER #\n"
                      "ISO-10646-UCS-2 ISO_8859-2:1987 sbconv NEWUNICODETOLATIN2ENCODINGCONVERTER #\n"
                      "x-dots ISO-10646-UCS-2 ../evil NEWX #\n"
                      "x-slash ISO-10646-UCS-2 /tmp/evil NEWX #\n"
                      "x-long ISO-10646-UCS-2 sbconv " +
                          std::string(64, 'F') +
                          " #\n"
                          "x-nolib ISO-10646-UCS-2 nosuchlib NEWX #\n"
                          "x-nosym ISO-10646-UCS-2 sbconv NEWNOSUCHSYMBOL NEWNOSUCHDETECTOR\n");
  // Each record is an alias followed by the registered name, and the second one is split over two
  // lines as in the converter file.
  Write("aliasreg.txt", "// aliases\nlatin2 ISO_8859-2:1987\nISO-8859-2\nISO_8859-2:1987\n");
  Write("javareg.txt", "ISO8859_2 ISO_8859-2:1987\n8859_1 ISO_8859-1:1987\n");
  // A link rather than a copy: the loader resolves it to the same file that SingleByteStaticList
  // opens, so the process keeps one instance of the library.
  fs::create_symlink(SingleByteLibrary(), dir_ / "conv31" / "libsbconv31.so");
  Init();
  // Seven records are written and four are kept. The two library fields with path parts and the
  // 64-character symbol are refused. x-nolib and x-nosym count, because a missing library or
  // symbol is not noticed until a converter is asked for.
  EXPECT_EQ(Reg()->EncodingCount(), 14 + 4);
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("Latin2"), "ISO_8859-2:1987");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("iso-8859-2"), "ISO_8859-2:1987");
  EXPECT_STREQ(NLS_GetEncodingNameFromJava("iso8859_2"), "ISO_8859-2:1987");
  EXPECT_STREQ(NLS_GetJavaEncodingName("ISO_8859-1:1987"), "8859_1");
  // A name without a record in javareg.txt gives null here, unlike NLS_GetNormalizedEncodingName,
  // which hands back the name it was given.
  EXPECT_EQ(NLS_GetJavaEncodingName("UTF-8"), nullptr);
  EXPECT_STREQ(NLS_GetJavaEncodingName(nullptr), "*");

  // The library opens on first use.
  unsigned char out[16];
  std::int32_t written = 0;
  // In ISO 8859-2 the byte 0xA3 is U+0141, which is C5 81 in UTF-8; the z passes through
  // unchanged.
  const Bytes in = {0xA3, 'z'};
  EXPECT_EQ(Reg()->GetLinker()->LibraryCount(), 0);
  ASSERT_EQ(NLS_ConvertBuffer("latin2", "UTF-8", in.data(), 2, out, sizeof out, &written), NLS_SUCCESS);
  EXPECT_EQ(Bytes(out, out + written), B("\xC5\x81z"));
  EXPECT_EQ(Reg()->GetLinker()->LibraryCount(), 1);

  TEncodingEntry* nolib = Reg()->LookupEncoding("x-nolib", kNLSUCS2);
  ASSERT_NE(nolib, nullptr);
  EXPECT_EQ(Reg()->CreateEncodingConverter(nolib), nullptr);
  EXPECT_EQ(Reg()->GetStatus(), NLS_LIBRARY_NOT_LOADED);
  // Here the library does open and only the symbol is missing, so the status differs from that of
  // x-nolib although both calls return null.
  TEncodingEntry* nosym = Reg()->LookupEncoding("x-nosym", kNLSUCS2);
  ASSERT_NE(nosym, nullptr);
  EXPECT_EQ(Reg()->CreateEncodingConverter(nosym), nullptr);
  EXPECT_EQ(Reg()->GetStatus(), NLS_SYMBOL_NOT_FOUND);
  EXPECT_EQ(Reg()->CreateEncodingDetector("x-nosym"), nullptr);
  EXPECT_EQ(Reg()->CreateEncodingDetector("UTF-8"), nullptr);  // "#": none
  // Through UCS-2 the first stage fails; directly, with no way round, no converter.
  EncodingConverter* c = nullptr;
  EXPECT_EQ(NLS_NewEncodingConverter("x-nolib", "UTF-8", &c), NLS_FIRST_STAGE_FAILED);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(NLS_NewEncodingConverter("x-nolib", "ISO-10646-UCS-2", &c), NLS_CONVERTER_NOT_FOUND);
  EXPECT_EQ(c, nullptr);
}

TEST_F(Registry, StaticListOfTheSingleByteSetWithoutFiles) {
  Init();
  EXPECT_EQ(NLS_RegisterStaticLibrary(nullptr), NLS_PARAM_ERROR);
  EXPECT_EQ(NLS_EncodingConverterExists("windows-1252", "UTF-8"), 0);
  ASSERT_EQ(NLS_RegisterStaticLibrary(SingleByteStaticList()), NLS_SUCCESS);
  // The list adds 46 pairs to the 14 built-in ones.
  EXPECT_EQ(Reg()->EncodingCount(), 14 + 46);
  unsigned char out[16];
  std::int32_t written = 0;
  const Bytes in = {0x80, 0xB3};
  ASSERT_EQ(NLS_ConvertBuffer("windows-1252", "UTF-8", in.data(), 1, out, sizeof out, &written), NLS_SUCCESS);
  EXPECT_EQ(Bytes(out, out + written), B("\xE2\x82\xAC"));
  // Starts at the second byte of the input: 0xB3 in KOI8-R is U+0401, which windows-1251 holds at
  // 0xA8.
  ASSERT_EQ(NLS_ConvertBuffer("KOI8-R", "windows-1251", in.data() + 1, 1, out, sizeof out, &written), NLS_SUCCESS);
  EXPECT_EQ(Bytes(out, out + written), Bytes{0xA8});
  // Converters from a registered static list run without the linker opening anything, in contrast
  // to those named in encreg.txt.
  EXPECT_EQ(Reg()->GetLinker()->LibraryCount(), 0);
}

// A single-byte set to UTF-8 with room for three bytes a source byte is
// written in one pass; one byte less of room takes the two stages through
// UCS-2.  Both give the same bytes, count and status, for every byte, for a
// zero byte that ends the source, and across calls of a reused converter;
// glibc's iconv agrees on the bytes of windows-1252 it defines.
TEST_F(Registry, SingleByteToUtf8InOnePassAsInTwoStages) {
  Init();
  ASSERT_EQ(NLS_RegisterStaticLibrary(SingleByteStaticList()), NLS_SUCCESS);
  Bytes every;
  // Starts at 1 because a zero byte ends the source; the next three lists cover a zero in the
  // middle, a zero at the start and a lone high byte.
  for (int b = 1; b < 256; ++b) every.push_back(static_cast<unsigned char>(b));
  Bytes cut = B("ab");
  cut.push_back(0);
  cut.push_back(0xE9);
  const std::vector<Bytes> sources = {every, cut, Bytes{0, 'x'}, Bytes{0xE9}};
  for (const char* set : {"windows-1252", "KOI8-R", "windows-1251", "x-mac-roman", "ISO_8859-1:1987"}) {
    SCOPED_TRACE(set);
    // A constructor cannot return a code, so the outcome of looking up the pair is read from
    // status() before the object is used.
    EncodingConverter conv(set, "UTF-8");
    ASSERT_EQ(conv.status(), NLS_SUCCESS);
    for (const Bytes& in : sources) {
      const auto n = static_cast<std::int32_t>(in.size());
      // The size of the output is what selects the path: for the 255-byte source it is 766 bytes
      // for one pass and 765 for two stages. The 0xAA fill makes bytes that were not written
      // recognizable.
      Bytes onePass(3 * in.size() + 1, 0xAA), twoStages(3 * in.size(), 0xAA);
      conv.reset();
      const std::int32_t w1 = conv.convert(in.data(), n, onePass.data(), 3 * n + 1);
      // Status and held size are read at once, because the reset and the second conversion below
      // replace them.
      const std::int32_t s1 = conv.status(), h1 = conv.heldSize();
      conv.reset();
      const std::int32_t w2 = conv.convert(in.data(), n, twoStages.data(), 3 * n);
      EXPECT_EQ(conv.status(), s1);
      EXPECT_EQ(conv.heldSize(), h1);
      ASSERT_EQ(w1, w2);
      // The range runs one byte past the count, so both paths must also agree on the byte after
      // the text, whether they write it or leave the 0xAA in place.
      EXPECT_EQ(Bytes(onePass.begin(), onePass.begin() + w1 + 1),
                Bytes(twoStages.begin(), twoStages.begin() + w2 + 1));
      // The first of two calls leaves nothing behind for the second.
      const std::int32_t again = conv.convert(in.data(), n, onePass.data(), 3 * n + 1);
      EXPECT_EQ(again, w1);
      EXPECT_EQ(Bytes(onePass.begin(), onePass.begin() + again), Bytes(twoStages.begin(), twoStages.begin() + w2));
    }
  }
  // windows-1252 against iconv, on the bytes iconv defines.
  iconv_t cd = iconv_open("UTF-8", "CP1252");
  // iconv_open reports failure as -1 cast to its handle type, not as null.
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  EncodingConverter conv("windows-1252", "UTF-8");
  for (int b = 1; b < 256; ++b) {
    char in = static_cast<char>(b), want[8];
    char* ip = &in;
    char* op = want;
    size_t il = 1, ol = sizeof want;
    // The call with null pointers puts the descriptor back in its initial state, so that a byte
    // refused in one round cannot affect the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Bytes that iconv leaves undefined in this set, such as 0x81, are skipped. After a success op
    // points just past the last byte written, which is why it serves as the end of the expected
    // range.
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
    unsigned char out[8];
    conv.reset();
    const std::int32_t w = conv.convert(reinterpret_cast<const unsigned char*>(&in), 1, out, sizeof out);
    EXPECT_EQ(Bytes(out, out + w), Bytes(want, op)) << "byte " << b;
  }
  iconv_close(cd);
}

// The registry's enumeration order: buckets by the documented hash, each
// bucket from its most recent entry.
TEST_F(Registry, EnumerationOrderOfStarToUCS2) {
  Init();
  // Adds up the characters with ASCII letters folded to upper case, so "a" and "A" both give 65.
  // Bytes from 0x80 up count as negative, as in a signed char, and the sum can therefore fall
  // below zero.
  auto hash = [](const char* s) {
    int h = 0;
    for (; *s; ++s) {
      int c = static_cast<unsigned char>(*s);
      if (c >= 'a' && c <= 'z') c -= 32;
      if (c >= 0x80) c -= 256;
      h += c;
    }
    return h;
  };
  struct Row {
    int bucket;
    int order;
    std::string from;
  };
  std::vector<Row> rows;
  for (int i = 0; i < TEncodingRegistry::fStaticEntryListLength; ++i) {
    const NLS_StaticConverterEntry& e = TEncodingRegistry::fStaticEntryList[i];
    if (std::strcmp(e.toName, kNLSUCS2) != 0) continue;
    // The remainder of a negative number is negative in C++, hence the second step: a sum of -5
    // gives -5, then 86. The weight of 3 on the target makes the hash depend on which name is the
    // source.
    const int b = ((hash(e.fromName) + 3 * hash(e.toName)) % 91 + 91) % 91;
    // The negated index sorts later entries first within a bucket: entries 2 and 5 get the orders
    // -2 and -5, so 5 comes out ahead.
    rows.push_back({b, -i, e.fromName});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.order < b.order;
  });
  EncondingConverterList* list = nullptr;
  ASSERT_EQ(NLS_NewEncodingConverterEnumeration("*", "ISO-10646-UCS-2", &list), NLS_SUCCESS);
  std::int32_t n = 0;
  NLS_CountEncodingConverters(list, &n);
  ASSERT_EQ(n, 7);
  for (std::int32_t i = 0; i < n; ++i) {
    char from[64], to[64];
    ASSERT_EQ(NLS_GetEncodingConverterListItem(list, i, from, to, 64, 64), NLS_SUCCESS);
    EXPECT_EQ(from, rows[static_cast<size_t>(i)].from) << i;
    EXPECT_STREQ(to, "ISO-10646-UCS-2");
  }
  char from[64], to[64];
  EXPECT_EQ(NLS_GetEncodingConverterListItem(list, n, from, to, 64, 64), NLS_PARAM_ERROR);
  // Three bytes cannot hold the source name, and the call refuses instead of cutting the name
  // short.
  EXPECT_EQ(NLS_GetEncodingConverterListItem(list, 0, from, to, 3, 64), NLS_PARAM_ERROR);
  NLS_DeleteEncodingConverterEnumeration(list);

  // A pair served in two stages lists as one pair; "*" alone counts nothing.
  ASSERT_EQ(NLS_NewEncodingConverterEnumeration("UTF-8", "latin1", &list), NLS_SUCCESS);
  NLS_CountEncodingConverters(list, &n);
  EXPECT_EQ(n, 1);
  NLS_DeleteEncodingConverterEnumeration(list);
  EXPECT_EQ(NLS_EncodingConverterExists("*", "UTF-8"), 0);
}

TEST_F(Registry, ReplacedRegistryKeepsItsNamesUntilTerminate) {
  Init();
  const char* name = NLS_GetNormalizedEncodingName("x-first-registry");
  // The second initialization runs without a terminate in between, so the pointer above still
  // refers to a name handed out by the registry just replaced.
  Init();
  EXPECT_STREQ(name, "x-first-registry");  // still readable
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("utf-8"), "UTF-8");
}

TEST_F(Registry, DefaultDataDirectoryIsTheInstallRoot) {
  unsetenv("HS_NLS_DATADIRECTORY");
  // A null directory makes the library choose: HS_NLS_DATADIRECTORY when it is set, as further
  // down, and otherwise the install root. In both cases "/conv31/" is added to the directory.
  ASSERT_EQ(NLS_EncInitialize(nullptr, nullptr), NLS_SUCCESS);
  EXPECT_EQ(std::string(EncodingConverter::getDataDirectory()), InstallRoot() + "/conv31/");
  // The install root's own files: the single-byte set and the Java names.
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("ISO-8859-2"), "ISO_8859-2:1987");
  EXPECT_STREQ(NLS_GetJavaEncodingName("ISO_8859-1:1987"), "8859_1");
  EXPECT_STREQ(NLS_GetJavaEncodingName("UTF-8"), "UTF8");
  EXPECT_STREQ(NLS_GetEncodingNameFromJava("Cp1252"), "windows-1252");
  unsigned char out[16];
  std::int32_t written = 0;
  const Bytes in = B("\xD0\x81");
  ASSERT_EQ(NLS_ConvertBuffer("UTF-8", "koi8-r", in.data(), 2, out, sizeof out, &written), NLS_SUCCESS);
  EXPECT_EQ(Bytes(out, out + written), Bytes{0xB3});

  setenv("HS_NLS_DATADIRECTORY", dir_.c_str(), 1);
  ASSERT_EQ(NLS_EncInitialize(nullptr, nullptr), NLS_SUCCESS);
  EXPECT_EQ(std::string(EncodingConverter::getDataDirectory()), dir_.string() + "/conv31/");
  // The environment belongs to the whole process, so the variable is taken out again before other
  // tests run.
  unsetenv("HS_NLS_DATADIRECTORY");
}

TEST_F(Registry, HostLockIsTakenAroundRegistryChanges) {
  // The lambdas have to turn into plain function pointers and so cannot capture; static counters
  // are how they reach the test.
  static std::atomic<int> locks{0}, unlocks{0};
  TMutexImplementation m{nullptr, [](void*) { ++locks; }, [](void*) { ++unlocks; }};
  ASSERT_EQ(NLS_EncInitialize(&m, dir_.c_str()), NLS_SUCCESS);
  const int before = locks.load();
  EXPECT_GT(before, 0);
  // The name is unknown, so normalizing it stores an alias, and that change to the registry is
  // what must take the lock.
  NLS_GetNormalizedEncodingName("x-needs-the-lock");
  EXPECT_GT(locks.load(), before);
  EXPECT_EQ(locks.load(), unlocks.load());
}

TEST_F(Registry, ThreadsNormalizeNamesAndLoadTheLibrary) {
  fs::copy_file(fs::path(InstallRoot()) / "conv31" / "encreg.txt", dir_ / "conv31" / "encreg.txt");
  fs::create_symlink(SingleByteLibrary(), dir_ / "conv31" / "libsbconv31.so");
  Init();
  // Threads only count their failures, and the one assertion on the total runs in the main thread
  // after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const char* sets[] = {"windows-1250", "KOI8-R", "ISO_8859-7:1987", "Cp866"};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run. The counter and the
    // table are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([t, &failures, &sets] {
      for (int i = 0; i < 40; ++i) {
        // Eight threads with 40 names each make 320 different self-aliases. They have to fit under
        // kMaxSelfAliases, or the empty string returned for a refused name would be counted as a
        // failure.
        const std::string name = "x-thread-" + std::to_string(t) + "-" + std::to_string(i);
        if (std::strcmp(NLS_GetNormalizedEncodingName(name.c_str()), name.c_str()) != 0) ++failures;
        EncodingConverter* c = nullptr;
        // Neighbouring threads begin with different sets: in round 0 thread 0 asks for
        // windows-1250 and thread 1 for KOI8-R. The first requests thus race to open the library,
        // and the count at the end must still be 1.
        if (NLS_NewEncodingConverter(sets[(t + i) % 4], "UTF-8", &c) != NLS_SUCCESS) {
          ++failures;
          continue;
        }
        const unsigned char in[] = {'a', 'b'};
        unsigned char out[8];
        std::int32_t w = 0;
        if (NLS_ConvertStreamBuffer(c, in, 2, out, sizeof out, &w) != NLS_SUCCESS || w != 2) ++failures;
        NLS_DeleteEncodingConverter(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Reg()->GetLinker()->LibraryCount(), 1);
}

// ---------------------------------------------------------------------------
// The converter object

TEST_F(Registry, RemainderOverflowAndRem) {
  Init();
  EncodingConverter* c = nullptr;
  ASSERT_EQ(NLS_NewEncodingConverter("UTF-8", "ISO-10646-UCS-2", &c), NLS_SUCCESS);
  unsigned char out[64];
  std::int32_t w = 0;
  // 0xC3 opens a two-byte UTF-8 sequence that does not end here. The two letters come out as four
  // bytes of UCS-2, and the lone lead byte is held as a remainder of 1.
  const Bytes in = {'a', 'b', 0xC3};
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, in.data(), 3, out, sizeof out, &w), NLS_INPUT_ENDS_IN_SEQUENCE);
  EXPECT_EQ(w, 4);
  std::int32_t size = 0;
  NLS_GetConversionRemSize(c, &size);
  EXPECT_EQ(size, 1);
  NLS_GetConversionOverflowSize(c, &size);
  EXPECT_EQ(size, 7);
  // Too small for any character: the remainder stays.
  NLS_ConverterGetOverflow(c, out, 2, &w);
  EXPECT_EQ(w, 0);
  NLS_GetConversionRemSize(c, &size);
  EXPECT_EQ(size, 1);
  unsigned char rem[4];
  std::int32_t copied = 0;
  // Handing out the remainder also takes it from the converter, so the size asked for below is 0.
  EXPECT_EQ(NLS_GetConversionRem(c, rem, sizeof rem, &copied), NLS_SUCCESS);
  EXPECT_EQ(copied, 1);
  EXPECT_EQ(rem[0], 0xC3);
  NLS_GetConversionRemSize(c, &size);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(NLS_ResetEncodingConverter(c), NLS_SUCCESS);
  EXPECT_EQ(NLS_ConvertStreamBuffer(nullptr, in.data(), 3, out, sizeof out, &w), NLS_PARAM_ERROR);
  EXPECT_EQ(NLS_ConvertStreamBufferContinuous(c, in.data(), 0, out, sizeof out, &w), NLS_PARAM_ERROR);
  NLS_DeleteEncodingConverter(c);
  EXPECT_EQ(NLS_NewEncodingConverter(nullptr, "UTF-8", &c), NLS_PARAM_ERROR);
  EXPECT_EQ(NLS_DeleteEncodingConverter(nullptr), NLS_PARAM_ERROR);
}

// Converts a text in pieces cut at `cut`, through the continuous call into
// an output of `outLen` bytes, and drains what is held at the end.
Bytes Continuous(const char* from, const char* to, const Bytes& text, size_t cut, std::int32_t outLen) {
  EncodingConverter* c = nullptr;
  // An ASSERT macro returns without a value and would not compile in a function returning Bytes,
  // so the null check below does the stopping.
  EXPECT_EQ(NLS_NewEncodingConverter(from, to, &c), NLS_SUCCESS);
  if (c == nullptr) return {};
  Bytes all;
  std::vector<unsigned char> out(static_cast<size_t>(outLen));
  std::int32_t w = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t n = std::min(cut, text.size() - pos);
    // The status is not looked at, since a piece may well end inside a character. pos moves on by
    // the whole piece even so: the converter holds what it could not finish or write, and sending
    // it again would double it.
    NLS_ConvertStreamBufferContinuous(c, text.data() + pos, static_cast<std::int32_t>(n), out.data(), outLen, &w);
    all.insert(all.end(), out.begin(), out.begin() + w);
    pos += n;
  }
  // The bound turns a converter that does not run empty into a failed comparison instead of a
  // hang.
  for (int guard = 0; guard < 10000; ++guard) {
    const std::int32_t s = NLS_ConverterGetOverflow(c, out.data(), outLen, &w);
    all.insert(all.end(), out.begin(), out.begin() + w);
    std::int32_t held = 0;
    NLS_GetConversionRemSize(c, &held);
    // A call that writes the last bytes may already report nothing held, so the loop goes round
    // once more and stops when a call also writes nothing.
    if (s == NLS_SUCCESS && held == 0 && w == 0) break;
  }
  NLS_DeleteEncodingConverter(c);
  return all;
}

TEST_F(Registry, SplitAnywhereEqualsOneShot) {
  Init();
  ASSERT_EQ(NLS_RegisterStaticLibrary(SingleByteStaticList()), NLS_SUCCESS);
  struct Text {
    const char* from;
    const char* to;
    Bytes text;
    std::int32_t outLen;
  };
  // The texts are chosen so that cuts fall inside multi-byte characters, base64 runs and escapes;
  // "+Jjo-", for example, is the single character U+263A. The last one allows only 3 bytes of
  // output a call, so converted text has to wait in the converter as well as unfinished input.
  const Text texts[] = {
      {"UTF-8", "ISO-10646-UCS-2", B("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5"), 256},
      {"UTF-7", "ISO-10646-UCS-2", B("Hi Mom -+Jjo--! A+ImIDkQ. +ZeVnLIqe- 1+-1"), 256},
      {"IMAP-UTF-7", "ISO-10646-UCS-2", B("~peter/mail/&U,BTFw-/&ZeVnLIqe-&-x"), 256},
      {"ESCAPED_UNICODE", "ISO-10646-UCS-2", B("A\\u00e9B\\q\\uuu0041 \\u4e00z"), 256},
      {"UTF-8", "windows-1252", B("\xE2\x82\xAC 5, caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D \xE6\x97\xA5!"), 3},
  };
  for (const Text& t : texts) {
    std::vector<unsigned char> out(1024);
    std::int32_t w = 0;
    ASSERT_EQ(NLS_ConvertBuffer(t.from, t.to, t.text.data(), static_cast<std::int32_t>(t.text.size()), out.data(),
                                1024, &w),
              NLS_SUCCESS)
        << t.from;
    const Bytes oneShot(out.begin(), out.begin() + w);
    // The last cut equals the whole length and sends the text as one piece, which checks the
    // continuous call itself against NLS_ConvertBuffer.
    for (size_t cut = 1; cut <= t.text.size(); ++cut)
      EXPECT_EQ(Continuous(t.from, t.to, t.text, cut, t.outLen), oneShot) << t.from << " cut " << cut;
  }
}

// glibc's reading of a whole buffer as UTF-16BE, or nothing when it refuses
// any of it.
Bytes IconvToUTF16(const char* from, const Bytes& in) {
  // Naming the byte order keeps iconv from writing a byte order mark, so the result can be
  // compared directly with big-endian UCS-2 bytes.
  iconv_t cd = iconv_open("UTF-16BE", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // iconv takes a pointer to non-const input, so it works on a copy.
  Bytes copy = in;
  Bytes out(in.size() * 4 + 16);
  char* ip = reinterpret_cast<char*>(copy.data());
  size_t il = copy.size();
  char* op = reinterpret_cast<char*>(out.data());
  size_t ol = out.size();
  // Success takes three things: no refused sequence, no input left over, and a final call with
  // null input that brings out whatever the descriptor still holds.
  const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 &&
                  iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return {};
  out.resize(out.size() - ol);
  return out;
}

// UTF-7 written in pieces through the converter object, cut at every byte
// count (inside units and surrogate pairs too), reads back whole in glibc:
// every call closes its run with "-".  The same from escaped Unicode, where
// the two stages meet a surrogate pair that a cut between two escapes
// splits.
TEST_F(Registry, UTF7WrittenInPiecesReadsBackWhole) {
  Init();
  // Big-endian units, with surrogate pairs next to each other and next to plain characters.
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give D83D and its lower ten 0x200 give
  // DE00. The escaped text below spells out the same characters, so one expected value serves both
  // sources.
  const Bytes ucs2 = {0,    0xB1, 0,    0xCE, 0,    'a',  0,    0xEB, 0,   '-',  0x26, 0x3A, 0,
                      '-',  0,    '+',  0xD8, 0x3D, 0xDE, 0x00, 0,    'A', 0xD8, 0x3D, 0xDE, 0x00,
                      0xD8, 0x40, 0xDC, 0x00, 0,    '.',  0x65, 0xE5, 0,   '/',  0,    0xE9};
  const Bytes escaped =
      B("\\u00b1\\u00cea\\u00eb-\\u263a-+\\ud83d\\ude00A\\ud83d\\ude00\\ud840\\udc00.\\u65e5/\\u00e9");
  struct Source {
    const char* from;
    const Bytes& text;
  } sources[] = {{"ISO-10646-UCS-2", ucs2}, {"ESCAPED_UNICODE", escaped}};
  for (const char* to : {"UTF-7", "IMAP-UTF-7"}) {
    const char* glibcName = std::strcmp(to, "UTF-7") == 0 ? "UTF-7" : "UTF-7-IMAP";
    for (const Source& s : sources) {
      // Odd cuts split a two-byte unit, and a cut of 2 can split a surrogate pair. An escape is 6
      // bytes and an escaped pair 12, so running to 14 covers cuts at each place within a pair and
      // just beyond it.
      for (size_t cut = 1; cut <= 2 * 7; ++cut) {
        SCOPED_TRACE(std::string(s.from) + " -> " + to + " cut " + std::to_string(cut));
        const Bytes joined = Continuous(s.from, to, s.text, cut, 256);
        EXPECT_EQ(IconvToUTF16(glibcName, joined), ucs2) << std::string(joined.begin(), joined.end());
      }
    }
  }
}

TEST(CharconvHelpers, StringsAndPlaceholders) {
  char* s = nullptr;
  EXPECT_STREQ(StrAllocCopy(&s, "ab"), "ab");
  EXPECT_STREQ(StrAllocCat(&s, "cd"), "abcd");
  EXPECT_STREQ(StrAllocCat(&s, ""), "abcd");
  // Copying null leaves s null rather than keeping "abcd"; the next call shows it, since appending
  // to a null string gives just "x".
  EXPECT_EQ(StrAllocCopy(&s, nullptr), nullptr);
  EXPECT_STREQ(StrAllocCat(&s, "x"), "x");
  // The helpers allocate with new[], and the caller owns the last string.
  delete[] s;
  EXPECT_EQ(__strcmpi("Hello", "hELLO"), 0);
  // Case is folded before comparing: as raw bytes "a" (97) would come after "B" (66).
  EXPECT_LT(__strcmpi("a", "B"), 0);
  EXPECT_STREQ(NLS_GetString(), "hello");
  EXPECT_EQ(PeekMetaCharsetTag(), 1);
  EXPECT_EQ(UCS2_To_Other(), 0);
  EXPECT_EQ(EncodingConverter::intermidiateCSIDForUnicodeConversion(515), 260);
  EXPECT_EQ(EncodingConverter::intermidiateCSIDForUnicodeConversion(525), 1292);
  EXPECT_EQ(EncodingConverter::intermidiateCSIDForUnicodeConversion(2), 0);
  // Length is counted in two-byte units up to a zero unit. The zero high bytes of the two letters
  // do not end the string, and the result is 2, not 4.
  const unsigned char u[] = {0, 'a', 0, 'b', 0, 0};
  EXPECT_EQ(EncodingConverter::unicodeStringLength(u), 2);
}

}  // namespace
