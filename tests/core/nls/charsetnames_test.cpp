// Charset names as the registry tool checks them when it records an
// application's NLS settings: every name the converter registry resolves is
// accepted, the Java charset names among them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "toolrun.h"

namespace {

TEST(CharsetNames, RegcmdRecordsJavaCharsetNames) {
  tqtest::ToolRoot root;
  ASSERT_TRUE(root.Ok());
  // The converter data of the build's own install root.
  const char* built = std::getenv("TQ_ROOTDIR");
  ASSERT_NE(built, nullptr);
  std::error_code ec;
  std::filesystem::create_directory_symlink(std::string(built) + "/conv31", root.Dir() + "/conv31", ec);
  ASSERT_FALSE(ec) << ec.message();

  const tqtest::ToolResult r = root.Regcmd(
      {"-q"}, "NLS ex\nen_US\n(en_US,ISO8859_1),(fr_FR,PlatformDefault),(de_DE,Cp1252),(it_IT,no-such)\n\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* name : {"ISO8859_1", "Cp1252"})
    EXPECT_EQ(r.out.find(tqtest::RegMsg(0x80210020, {name})), std::string::npos) << r.out;
  // A name nothing resolves is still refused.
  EXPECT_NE(r.out.find(tqtest::RegMsg(0x80210020, {"no-such"})), std::string::npos) << r.out;
  const std::string stored = root.ReadFile("registry/reg.dat");
  EXPECT_NE(stored.find("ISO8859_1"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Cp1252"), std::string::npos) << stored;
}

}  // namespace
