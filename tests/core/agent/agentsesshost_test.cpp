// Sessions end to end: tqhost runs several requests of the session test
// components in one engine, each carrying the cookies earlier replies set.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "installroot.h"
#include "sesscomp.h"
#include "toolrun.h"

namespace {

struct Reply {
  std::string cookie;  // the session cookie set, "" when none
  std::string body;
};

// The replies of a run, in order: each is a header block and one body line.
std::vector<Reply> Replies(const std::string& out) {
  std::vector<Reply> replies;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t headerEnd = out.find("\r\n\r\n", at);
    if (headerEnd == std::string::npos) break;
    const std::size_t bodyEnd = out.find('\n', headerEnd + 4);
    if (bodyEnd == std::string::npos) break;
    Reply r;
    const std::string header = out.substr(at, headerEnd - at);
    std::smatch m;
    if (std::regex_search(header, m, std::regex("Set-Cookie: tq_session_id_shop=([^;\r]*)"))) r.cookie = m[1];
    r.body = out.substr(headerEnd + 4, bodyEnd - headerEnd - 4);
    replies.push_back(r);
    at = bodyEnd + 1;
  }
  return replies;
}

class SessionHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(sesstest::SessionTestClasses(), &none);
    ASSERT_TRUE(root_->Ok());
    root_->WriteRegDat(root_->ReadRegDat() + sesstest::SessionNameTrans());
  }
  tqtest::ToolResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--root", root_->Dir()};
    all.insert(all.end(), args.begin(), args.end());
    return tqtest::RunTool(tqtest::ProgramPath("tqhost"), all);
  }
  std::unique_ptr<tqtest::TempInstallRoot> root_;
};

TEST_F(SessionHost, TheFirstInterfaceKeepsASessionAcrossRequestsByItsCookie) {
  tqtest::ToolResult r = Run({"--request", "SessShop", "flags=1", "put=red",  // no cookie: a new session
                              "--request", "SessShop",                        // its cookie: found
                              "--request", "SessShop", "flags=1", "tq_session_id_shop=0123",  // unknown: new
                              "--request", "SessShop", "tq_session_id_shop=0123"});           // flags 0: none
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<Reply> replies = Replies(r.out);
  ASSERT_EQ(replies.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(replies[0].cookie, std::regex("[0-9A-F]{32}"))) << r.out;
  EXPECT_EQ(replies[0].body, "visits=1 put=red save=0x00000000");
  EXPECT_EQ(replies[1].cookie, "");  // the request carried it already
  EXPECT_EQ(replies[1].body, "visits=2 put=red save=0x00000000");
  EXPECT_TRUE(std::regex_match(replies[2].cookie, std::regex("[0-9A-F]{32}"))) << r.out;
  EXPECT_NE(replies[2].cookie, replies[0].cookie);
  EXPECT_EQ(replies[2].body, "visits=1 put= save=0x00000000");
  EXPECT_EQ(replies[3].cookie, "");
  EXPECT_EQ(replies[3].body, "no session 0x80240011");
}

TEST_F(SessionHost, TheSecondInterfaceSetsTheGeneratorsCookieForm) {
  tqtest::ToolResult r = Run({"--request", "SessGen", "flags=1", "put=blue", "--request", "SessGen", "--request",
                              "SessGen", "tq_session_id_shop=TQSC-00"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<Reply> replies = Replies(r.out);
  ASSERT_EQ(replies.size(), 3u) << r.out;
  EXPECT_TRUE(std::regex_match(replies[0].cookie, std::regex("TQSC-[0-9A-F]{32}"))) << r.out;
  EXPECT_EQ(replies[0].body, "visits=1 put=blue save=0x00000000");
  EXPECT_EQ(replies[1].cookie, replies[0].cookie);  // set again, as the second interface always does
  EXPECT_EQ(replies[1].body, "visits=2 put=blue save=0x00000000");
  EXPECT_EQ(replies[2].cookie, "");
  EXPECT_EQ(replies[2].body, "no session 0x80240011");
}

}  // namespace
