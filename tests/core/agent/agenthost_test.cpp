// Application-logic components end to end: `tqhost --request` binds a test
// component from its module library, runs it the way the engine runs a web
// request and prints the reply, which is checked byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testapplogic.h"
#include "toolrun.h"

namespace {

// An install root with the test components; with `international` also the
// NLS module in INTERNATIONAL mode with its message and converter data.
std::unique_ptr<tqtest::TempInstallRoot> MakeRoot(bool international) {
  auto classes = tqtest::AppLogicTestClasses();
  if (international) classes = tqtest::WithClassesOf(std::move(classes), {"natlang"});
  std::vector<std::string> none;
  auto root = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
  // A function that returns a value cannot use ASSERT, so a root that failed is handed back as it
  // is and the caller's check of Ok() ends the test.
  if (!root->Ok()) return root;
  std::string extra;
  if (international) {
    // The Charset entry supplies the UTF-8 that the default content type names when a request
    // gives no charset of its own.
    extra = "5\tNLS\t\t0\n0\tINTERNATIONAL\t4\t1\n0\tPlatformLocale\t1\tC.UTF-8\n0\tCharset\t1\tUTF-8\n";
    std::error_code ec;
    std::filesystem::create_directories(root->Dir() + "/odb/en_US", ec);
    for (const auto& f : std::filesystem::directory_iterator(std::string(TQ_SOURCE_ODB) + "/en_US"))
      std::filesystem::copy_file(f.path(), root->Dir() + "/odb/en_US/" + f.path().filename().string(), ec);
    if (const char* built = std::getenv("TQ_ROOTDIR"))
      std::filesystem::create_directory_symlink(std::string(built) + "/conv31", root->Dir() + "/conv31", ec);
  }
  // Without international mode, extra is empty and only the component names are added to the
  // existing text.
  root->WriteRegDat(root->ReadRegDat() + extra + tqtest::AppLogicNameTrans());
  return root;
}

tqtest::ToolResult Request(const tqtest::TempInstallRoot& root, const std::vector<std::string>& args) {
  // The first of args is the component's name; the others are name=value pairs for its input.
  std::vector<std::string> all{"--root", root.Dir(), "--request"};
  all.insert(all.end(), args.begin(), args.end());
  return tqtest::RunTool(tqtest::ProgramPath("tqhost"), all);
}

TEST(AgentHost, RepliesByteForByte) {
  auto root = MakeRoot(false);
  ASSERT_TRUE(root->Ok());
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string reply;
  };
  // The default header with its closing blank line. Rows in which the component sends its own
  // Content-Type do not contain it, while an unrelated line such as X-Trace goes out ahead of it.
  const std::string html = "Content-Type: text/html\r\n\r\n";
  // A cookie value or path with a line break, or a value with a semicolon, must give 0x80240002
  // and no Set-Cookie line. In the row with late=z the body "a", the late "z" and the result
  // "page" join to "azpage".
  const std::vector<Case> cases = {
      {{"AppStream", "header=Content-Type: text/plain", "body=plain"}, 0, "Content-Type: text/plain\r\n\r\nplain"},
      {{"AppStream", "header=content-type: text/xml", "body=<a/>"}, 0, "content-type: text/xml\r\n\r\n<a/>"},
      {{"AppStream", "header=X-Trace: 7", "body=b"}, 0, "X-Trace: 7\r\n" + html + "b"},
      {{"AppStream", "body=only"}, 0, html + "only"},
      {{"AppResult", "body=<p>page</p>"}, 0, html + "<p>page</p>"},
      // Result after streaming: the streamed parts, then the Result text as
      // the web connector's closing reply; the late header line is refused
      // while the late bytes still go out.
      {{"AppStream", "body=a", "result=page", "late=z"}, 0, html + "azpage"},
      {{"AppStream", "body=a", "result=page"}, 0, html + "apage"},
      {{"AppCookie", "name=sid", "value=abc", "path=/app", "domain=.example.test", "secure=1", "body=!"},
       0,
       "Set-Cookie: sid=abc; path=/app; domain=.example.test; secure\r\n" + html + "set=0x00000000!"},
      {{"AppCookie", "name=sid", "value=a\r\nX-Evil: 1"}, 0, html + "set=0x80240002"},
      {{"AppCookie", "name=sid", "value=a; domain=evil.test"}, 0, html + "set=0x80240002"},
      {{"AppCookie", "name=sid", "value=abc", "path=/\nX-Evil: 1"}, 0, html + "set=0x80240002"},
      {{"AppCookie", "name=sid"}, 0, html + "set=0x00000000"},  // cleared: no line
      {{"AppParent", "child=AppResult", "body=kid"}, 0, html + "kid parent=0x00000000"},
      {{"AppParent", "child=AppStream", "body=kid"}, 0, html + "kid parent=0x00000000"},
      {{"AppFail", "body=partial"}, 1, html + "partial"},
  };
  for (const Case& c : cases) {
    // Each row is a new run of the tool on the same root, so no row depends on state in the
    // process of an earlier one.
    tqtest::ToolResult r = Request(*root, c.args);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    // The tool's error text is added to the message, because a wrong exit code alone does not say
    // why the request failed.
    EXPECT_EQ(r.exit_code, c.exit) << what << "\n" << r.err;
    EXPECT_EQ(r.out, c.reply) << what;
  }
  // The status is passed as bare hex digits and reported on the error stream with the 0x prefix.
  tqtest::ToolResult failed = Request(*root, {"AppFail", "status=80240011"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("request AppFail failed (status 0x80240011)"), std::string::npos) << failed.err;
  // A failure recorded with TQReqError is one, though the component returned
  // success: exit 1 with its status, and no Result text.
  tqtest::ToolResult recorded = Request(*root, {"AppResult", "reqerror=80240005", "body=never"});
  EXPECT_EQ(recorded.exit_code, 1);
  EXPECT_NE(recorded.err.find("request AppResult failed (status 0x80240005)"), std::string::npos) << recorded.err;
  EXPECT_EQ(recorded.out.find("never"), std::string::npos) << recorded.out;
}

TEST(AgentHost, CookieExpiryIsAGMTDateFromNow) {
  auto root = MakeRoot(false);
  ASSERT_TRUE(root->Ok());
  // The clock is read on both sides of the run because the tool takes its own time somewhere
  // between. With before 1000 and after 1002, any expiry from 87400 to 87402 passes, so a slow run
  // does not fail the test.
  const std::time_t before = std::time(nullptr);
  tqtest::ToolResult r = Request(*root, {"AppCookie", "name=sid", "value=1", "expires=86400"});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  // The day may be padded with a blank or a zero, and the line must end directly after GMT, so no
  // further attribute may follow.
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("^Set-Cookie: sid=1; expires=(\\w{3}, [ 0-9]\\d-\\w{3}-\\d{4} "
                                           "\\d\\d:\\d\\d:\\d\\d GMT)\r\n")))
      << r.out;
  std::tm tm{};
  ASSERT_NE(strptime(m[1].str().c_str(), "%a, %e-%b-%Y %H:%M:%S GMT", &tm), nullptr);
  // The text is GMT, so timegm is needed; mktime would read it as local time and shift the result
  // by the zone's offset.
  const std::time_t expires = timegm(&tm);
  EXPECT_GE(expires, before + 86400);
  EXPECT_LE(expires, after + 86400);
}

TEST(AgentHost, TheDefaultContentTypeNamesTheCharsetWhenInternational) {
  auto root = MakeRoot(true);
  ASSERT_TRUE(root->Ok());
  // The charset here comes from the root's Charset entry, as neither of the next two requests
  // names one.
  const std::string html = "Content-Type: text/html;charset=UTF-8\r\n\r\n";
  tqtest::ToolResult r = Request(*root, {"AppStream", "body=only"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, html + "only");
  r = Request(*root, {"AppResult", "body=page"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, html + "page");
  // A charset in the request takes precedence over the configured one.
  r = Request(*root, {"AppStream", "tq_charset=ISO-8859-1", "body=latin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The prefix is exactly 32 characters long. The name after it is not pinned down, only that
  // UTF-8 appears nowhere in the reply.
  EXPECT_EQ(r.out.substr(0, 32), "Content-Type: text/html;charset=");
  EXPECT_EQ(r.out.find("UTF-8"), std::string::npos) << r.out;
}

}  // namespace
