// The double-byte converter sets as a host reaches them: opened by the
// linker from the install root through encreg.txt, by alias and by Java
// name, and registered through their static lists.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encdetect.h"
#include "encobj.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string InstallRoot() {
  const char* r = std::getenv("TQ_ROOTDIR");
  return r ? r : "";
}

Bytes Convert(const char* from, const char* to, const Bytes& in, std::int32_t* status) {
  unsigned char out[256];
  std::int32_t written = 0;
  *status = NLS_ConvertBuffer(from, to, in.data(), static_cast<std::int32_t>(in.size()), out,
                              sizeof out, &written);
  return Bytes(out, out + (*status > 0 ? written : 0));
}

struct Sample {
  const char* name;  // as a user writes it
  Bytes encoded;
  std::string utf8;
};

const Sample kSamples[] = {
    {"SJIS", {0x82, 0xA0, 'a'}, "\xE3\x81\x82" "a"},
    {"shift-jis", {0x82, 0xA0}, "\xE3\x81\x82"},
    {"EUC-JP", {0xA4, 0xA2, 0x8F, 0xB0, 0xA1}, "\xE3\x81\x82\xE4\xB8\x82"},
    {"ISO-2022-JP", {0x1B, '$', 'B', 0x24, 0x22, 0x1B, '(', 'B', 'a'}, "\xE3\x81\x82" "a"},
    {"EUC-CN", {0xB0, 0xA1}, "\xE5\x95\x8A"},
    {"GB2312", {0xB0, 0xA1}, "\xE5\x95\x8A"},
    {"GBK", {0x81, 0x40}, "\xE4\xB8\x82"},
    {"Big5", {0xA4, 0x40}, "\xE4\xB8\x80"},
    {"EUC-KR", {0xB0, 0xA1}, "\xEA\xB0\x80"},
    {"Cp949", {0x81, 0x41}, "\xEA\xB0\x82"},
    {"x-euc-tw", {0xC4, 0xA1}, "\xE4\xB8\x80"},
    {"EUC-TW", {0x8E, 0xA2, 0xA1, 0xA1}, "\xE4\xB9\x82"},
    {"cns11643_1", {0xC4, 0xA1}, "\xE4\xB8\x80"},
    {"HZ", {'~', '{', 0x30, 0x21, '~', '}', 'a'}, "\xE5\x95\x8A" "a"},
    {"ISO-2022-KR", {0x1B, '$', ')', 'C', 0x0E, 0x30, 0x21, 0x0F, 'a'}, "\xEA\xB0\x80" "a"},
    {"ISO-2022-CN", {0x1B, '$', ')', 'A', 0x0E, 0x30, 0x21, 0x0F, 'a'}, "\xE5\x95\x8A" "a"},
};

class DoubleByteRegistry : public ::testing::Test {
 protected:
  void TearDown() override { NLS_EncTerminate(); }
};

TEST_F(DoubleByteRegistry, ThroughEncregFromTheInstallRoot) {
  ASSERT_EQ(NLS_EncInitialize(nullptr, InstallRoot().c_str()), NLS_SUCCESS);
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.name);
    std::int32_t status = 0;
    EXPECT_EQ(Convert(s.name, "UTF-8", s.encoded, &status), B(s.utf8));
    EXPECT_EQ(status, NLS_SUCCESS);
  }
  // And back, for the names that have an encoder.
  const Sample back[] = {
      {"Shift_JIS", {0x82, 0xA0, 'a'}, "\xE3\x81\x82" "a"},
      {"EUC-JP", {0xA4, 0xA2, 0x8F, 0xB0, 0xA1}, "\xE3\x81\x82\xE4\xB8\x82"},
      {"ISO-2022-JP", {0x1B, '$', 'B', 0x24, 0x22, 0x1B, '(', 'B', 'a'}, "\xE3\x81\x82" "a"},
      {"EUC-CN", {0xB0, 0xA1}, "\xE5\x95\x8A"},
      {"GBK", {0x81, 0x40}, "\xE4\xB8\x82"},
      {"Big5", {0xA4, 0x40}, "\xE4\xB8\x80"},
      {"EUC-KR", {0xB0, 0xA1}, "\xEA\xB0\x80"},
      {"Cp949", {0x81, 0x41}, "\xEA\xB0\x82"},
      {"EUC-TW", {0x8E, 0xA2, 0xA1, 0xA1}, "\xE4\xB9\x82"},
      {"hz-gb-2312", {'~', '{', 0x30, 0x21}, "\xE5\x95\x8A"},
      {"ISO-2022-KR", {0x1B, '$', ')', 'C', 0x0E, 0x30, 0x21}, "\xEA\xB0\x80"},
      {"ISO-2022-CN-GB", {0x1B, '$', ')', 'A', 0x0E, 0x30, 0x21, 0x0F}, "\xE5\x95\x8A"},
      {"ISO-2022-CN-CNS", {0x1B, '$', ')', 'G', 0x0E, 0x44, 0x21, 0x0F}, "\xE4\xB8\x80"},
  };
  for (const Sample& s : back) {
    SCOPED_TRACE(s.name);
    std::int32_t status = 0;
    EXPECT_EQ(Convert("UTF-8", s.name, B(s.utf8), &status), s.encoded);
    EXPECT_EQ(status, NLS_SUCCESS);
  }
  // Between two sets, through UCS-2.
  std::int32_t status = 0;
  EXPECT_EQ(Convert("SJIS", "EUC-JP", {0x82, 0xA0}, &status), (Bytes{0xA4, 0xA2}));
  EXPECT_EQ(status, NLS_SUCCESS);
  EXPECT_EQ(EncodingConverter::getEncodingRegistry()->GetLinker()->LibraryCount(), 2);
}

TEST_F(DoubleByteRegistry, NamesJavaNamesAndDetectors) {
  ASSERT_EQ(NLS_EncInitialize(nullptr, InstallRoot().c_str()), NLS_SUCCESS);
  const char* names[][3] = {
      // alias, canonical, Java name
      {"sjis", "Shift_JIS", "SJIS"},
      {"EUC-JP", "Extended_UNIX_Code_Packed_Format_for_Japanese", "EUC_JP"},
      {"EUC-KR", "KS_C_5601-1987", "EUC_KR"},
      {"EUC-CN", "GB2312", "EUC_CN"},
      {"x-euc-tw", "cns11643_1", "EUC_TW"},
      {"BIG5", "Big5", "Big5"},
      {"GBK", "GBK", "GBK"},
      {"UHC", "Cp949", "Cp949"},
      {"csISO2022JP", "ISO-2022-JP", "ISO2022JP"},
      {"HZ", "hz-gb-2312", nullptr},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n[0]);
    EXPECT_STREQ(NLS_GetNormalizedEncodingName(n[0]), n[1]);
    if (n[2] == nullptr) continue;
    EXPECT_STREQ(NLS_GetEncodingNameFromJava(n[2]), n[1]);
    EXPECT_STREQ(NLS_GetJavaEncodingName(n[1]), n[2]);
  }
  TEncodingRegistry* reg = EncodingConverter::getEncodingRegistry();
  const char* detectors[][2] = {{"Shift_JIS", "Shift_JIS"},
                                {"EUC-JP", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
                                {"ISO-2022-JP", "JIS_C6226-1983"}};
  for (const auto& d : detectors) {
    TAutoDetector* det = reg->CreateEncodingDetector(reg->NormalizeEncodingName(d[0]));
    ASSERT_NE(det, nullptr) << d[0];
    char name[64];
    EXPECT_EQ(det->DetectorEncoding(name, sizeof name), NLS_SUCCESS);
    EXPECT_STREQ(name, d[1]);
    det->ReleaseEncodingDetector();
  }
}

// A host without registry files registers the static lists of both sets.
TEST_F(DoubleByteRegistry, ThroughTheStaticLists) {
  const fs::path empty = fs::temp_directory_path() / ("dbconv_registry." + std::to_string(getpid()));
  fs::create_directories(empty / "conv31");
  ASSERT_EQ(NLS_EncInitialize(nullptr, empty.c_str()), NLS_SUCCESS);
  for (const char* lib : {"libjpconv31.so", "libcjkconv31.so"}) {
    void* h = dlopen((fs::path(InstallRoot()) / "conv31" / lib).c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    const char* symbol = std::strcmp(lib, "libjpconv31.so") == 0 ? "_STATICLINK_HSJPN_" : "_STATICLINK_HSCCK_";
    auto* list = static_cast<const NLS_StaticConverterEntry* const*>(dlsym(h, symbol));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(NLS_RegisterStaticLibrary(*list), NLS_SUCCESS);
  }
  std::int32_t status = 0;
  EXPECT_EQ(Convert("Shift_JIS", "UTF-8", {0x82, 0xA0}, &status), B("\xE3\x81\x82"));
  EXPECT_EQ(Convert("cns11643_1", "UTF-8", {0xC4, 0xA1}, &status), B("\xE4\xB8\x80"));
  EXPECT_EQ(Convert("UTF-8", "ISO-2022-KR", B("\xEA\xB0\x80"), &status),
            (Bytes{0x1B, '$', ')', 'C', 0x0E, 0x30, 0x21}));
  EXPECT_EQ(EncodingConverter::getEncodingRegistry()->GetLinker()->LibraryCount(), 0);
  NLS_EncTerminate();
  fs::remove_all(empty);
}

}  // namespace
