// The zip archive reader over archives written by the tests.
#include "nls/srcres/zipread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ziptestutil.h"

namespace {

using ziptest::Member;

// Runs the reader against archives that ziptest::build assembles in memory and the fixture writes
// into a temporary directory of its own, removed after the test. Tests open an archive with
// zip_open, then fetch members through the read helper, which asks for the size first and passes
// exactly that size on. Damage is made by patching bytes at known offsets of a good archive, so
// those cases depend on the exact layout build produces. Refusal shows up as a null archive when
// the structure is wrong, and as a failed read when only one member is.
class ZipReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zipreadXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // An existing file of that name is replaced, so the damage loop can reuse x.jar for its cases.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    ziptest::writeFile(p, bytes);
    return p;
  }
  // Both failures come back as marker texts, so one comparison tells a missing member from one
  // that is listed but cannot be unpacked. The archive pointer must not be null.
  static std::string read(zip_t* z, const char* name) {
    struct stat st;
    if (!zip_stat(z, name, &st)) return "<missing>";
    std::string out(static_cast<size_t>(st.st_size), '\0');
    if (!zip_get(z, name, out.data(), static_cast<uint32_t>(out.size()))) return "<failed>";
    return out;
  }
  std::string dir_;
};

// The order here is the order in the file, not byte order: sorted, the names run a, b, c,
// empty.txt. Three of the four end in the .properties suffix, one of them in capitals.
const std::vector<Member> kMembers = {
    {"b/two.properties", std::string(3000, 'x') + "end", true},
    {"a/one.properties", "key=value\n", false},
    {"empty.txt", "", false},
    {"c/z.PROPERTIES", "deflated " + std::string(100, 'q'), true},
};

TEST_F(ZipReadTest, ReadsStoredAndDeflatedMembersSorted) {
  zip_t* z = zip_open(write("a.jar", ziptest::build(kMembers)).c_str());
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(z->count, 4u);
  EXPECT_STREQ(z->members[0].name, "a/one.properties");
  EXPECT_STREQ(z->members[3].name, "empty.txt");
  EXPECT_EQ(read(z, "a/one.properties"), "key=value\n");
  EXPECT_EQ(read(z, "b/two.properties"), std::string(3000, 'x') + "end");
  EXPECT_EQ(read(z, "empty.txt"), "");
  EXPECT_EQ(read(z, "c/z.PROPERTIES"), "deflated " + std::string(100, 'q'));
  // Names compare by bytes.
  EXPECT_EQ(read(z, "A/ONE.properties"), "<missing>");
  // The size given must be the member's.
  char buf[64];
  // The member holds 10 bytes, so asking for 5 is refused instead of giving a shortened result.
  EXPECT_EQ(zip_get(z, "a/one.properties", buf, 5), 0);
  // Suffixes compare ignoring case.
  EXPECT_EQ(zip_get_no_of_elements(z, ".properties"), 3u);
  char list[64];
  // "a/one.properties" (17) and "c/z.PROPERTIES" (15) fit; "b/two..." (17) is skipped.
  EXPECT_EQ(zip_list_files(z, ".properties", list, 33), 2u);
  // The names lie one after another, each with its terminator: 16 characters and a zero byte put
  // the second name at list + 17.
  EXPECT_STREQ(list, "a/one.properties");
  EXPECT_STREQ(list + 17, "c/z.PROPERTIES");
  zip_close(z);
}

TEST_F(ZipReadTest, EndRecordWithCommentAndPrefix) {
  const std::string comment(200, 'C');  // spans several search chunks
  zip_t* z = zip_open(write("c.jar", ziptest::build(kMembers, "", comment)).c_str());
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(read(z, "a/one.properties"), "key=value\n");
  zip_close(z);
  // Bytes after the comment: the end record no longer reaches the end.
  EXPECT_EQ(zip_open(write("t.jar", ziptest::build(kMembers, "", "cmt") + "xx").c_str()), nullptr);
  // A stub before the archive data.
  z = zip_open(write("p.jar", ziptest::build(kMembers, std::string(777, '#'))).c_str());
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(z->members[1].name, "b/two.properties");  // written first
  // build records this member at offset 0, relative to the archive data, so the reader has to add
  // the 777 bytes of the stub.
  EXPECT_EQ(z->members[1].local_offset, 777u);
  EXPECT_EQ(read(z, "b/two.properties"), std::string(3000, 'x') + "end");
  zip_close(z);
}

TEST_F(ZipReadTest, RefusesDamagedArchivesAndMembers) {
  // The archive's structure is intact, so opening succeeds. Only fetching "bad", with overwritten
  // deflate data, and "enc", with flag bit 0 (encrypted) set, fails, and "ok" stays readable after
  // them.
  std::vector<Member> bad = {
      {"bad", std::string(500, 'y'), true, 0, true}, {"enc", "secret", false, 1}, {"ok", "fine", true}};
  zip_t* z = zip_open(write("d.jar", ziptest::build(bad)).c_str());
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(read(z, "bad"), "<failed>");
  EXPECT_EQ(read(z, "enc"), "<failed>");
  EXPECT_EQ(read(z, "ok"), "fine");
  zip_close(z);

  std::string good = ziptest::build(kMembers);
  // Without a comment the end record is the last 22 bytes. Within it the first entry count is at
  // 8, the directory size at 12 and the directory offset at 16. Each directory entry has 46 fixed
  // bytes before its name, so 46 * 4 - 1 = 183 cannot hold four.
  const size_t endAt = good.size() - 22;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    int width;
  } cases[] = {
      {"entry counts differ", endAt + 8, 3, 2},
      {"directory larger than the file", endAt + 12, 0xFFFFFFF0u, 4},
      {"directory offset beyond its position", endAt + 16, 0xFFFFFFF0u, 4},
      {"directory too small for its entries", endAt + 12, 46 * 4 - 1, 4},
  };
  for (const Case& c : cases) {
    std::string b = good;
    // Zip fields are little-endian: the lowest byte goes first.
    for (int i = 0; i < c.width; ++i) b[c.at + i] = static_cast<char>((c.value >> (8 * i)) & 0xFF);
    EXPECT_EQ(zip_open(write("x.jar", b).c_str()), nullptr) << c.what;
  }
  // A compressed size reaching into the directory.
  std::string b = good;
  // The first directory entry belongs to b/two.properties. Its compressed size starts 20 bytes in,
  // and setting the two low bytes makes it 65535, more than the whole archive.
  const size_t dirStart = good.find("PK\x01\x02");
  b[dirStart + 20] = static_cast<char>(0xFF);
  b[dirStart + 21] = static_cast<char>(0xFF);
  EXPECT_EQ(zip_open(write("y.jar", b).c_str()), nullptr);
  EXPECT_EQ(zip_open(write("n.jar", "not an archive").c_str()), nullptr);
  EXPECT_EQ(zip_open((dir_ + "/missing.jar").c_str()), nullptr);
}

TEST_F(ZipReadTest, CopiesAndSeveralArchivesShareTheOpenFile) {
  zip_t* a = zip_open(write("a.jar", ziptest::build(kMembers)).c_str());
  zip_t* copy = zip_dup_zip_t(a);
  zip_close(a);  // the copy keeps working
  ASSERT_NE(copy, nullptr);
  zip_t* b = zip_open(write("b.jar", ziptest::build({{"only", "bee"}})).c_str());
  // Reads alternate between the two archives, so a file position or handle left over from one must
  // not serve the other.
  EXPECT_EQ(read(copy, "a/one.properties"), "key=value\n");
  EXPECT_EQ(read(b, "only"), "bee");
  EXPECT_EQ(read(copy, "empty.txt"), "");
  zip_free_zip_t(copy);
  EXPECT_EQ(read(b, "only"), "bee");
  zip_close(b);
}

TEST_F(ZipReadTest, ListsDirectories) {
  write("f1", "");
  zip_dir_t* d = zip_dir_open(dir_.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (const char* n = zip_dir_read(d, 3)) names.push_back(n);
  zip_dir_close(d);
  // The file written above is the only name expected, so the entries "." and ".." must not be
  // returned.
  EXPECT_EQ(names, std::vector<std::string>{"f1"});
  EXPECT_EQ(zip_dir_open((dir_ + "/none").c_str()), nullptr);
}

}  // namespace
