// The web front's reading of a client's bytes held against llhttp's, as the
// fuzz target webfront_llhttp holds it: its whole corpus once, the known
// differences each named by the rule that stands for it, and a disagreement
// caught.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "programs/webfront/webfront.h"
#include "webfront_differ.h"

namespace {

using tqwebdiff::Feed;
using tqwebdiff::Reading;

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  if (DIR* d = opendir(TQ_LLHTTP_CORPUS)) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(std::string(TQ_LLHTTP_CORPUS) + "/" + e->d_name);
    }
    closedir(d);
  }
  return names;
}

TEST(WebfrontLlhttpTest, CorpusReadsAlike) {
  const std::vector<std::string> files = CorpusFiles();
  ASSERT_GT(files.size(), 100u) << TQ_LLHTTP_CORPUS;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(tqwebdiff::Check(bytes.str()), "") << file;
  }
}

// Each known difference, by the rule that lets it stand.
TEST(WebfrontLlhttpTest, KnownDifferencesNamed) {
  const std::string G = "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n";
  const struct {
    std::string bytes;
    const char* rule;
  } cases[] = {
      // The front refuses.
      {"GET / HTTP/1.1\r\n\r\n" + G, "host"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + G, "host"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "host"},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", "version"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "te-http10"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + G, "te-list"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           G,
       "te-list"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n" + G, "obs-fold"},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n" + G, "request-line"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n" + G, "path-escape"},
      {"GET /%0a HTTP/1.1\r\nHost: h\r\n\r\n" + G, "path-escape"},
      // llhttp refuses.
      {"FOO / HTTP/1.1\r\nHost: h\r\n\r\n" + G, "method"},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n" + G, "minor-version"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 1\r\n\r\nx" + G, "length-list"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx" + G, "length-list"},
      {"GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n" + G, "bare-lf"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\t\r\n\r\nabc" + G, "length-blank"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\t\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "te-blank"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \t chunked \t\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + G,
       "te-blank"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:Chunked\t \r\n\r\n0\r\n\r\n" + G, "te-blank"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5 ;a=b\r\nhello\r\n0\r\n\r\n" + G,
       "chunk-ext"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b;c=\"d\\\"\"\r\nhello\r\n0\r\n\r\n" +
           G,
       "chunk-ext"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n" +
           G,
       "trailer-framing"},
      // The front ends the connection where llhttp keeps it.
      {"GET / HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n" + G, "close"},
  };
  for (const auto& c : cases) {
    const Reading front = tqwebdiff::ReadFront(c.bytes, Feed::kWhole);
    const Reading llhttp = tqwebdiff::ReadLlhttp(c.bytes, Feed::kWhole);
    EXPECT_EQ(tqwebdiff::Known(c.bytes, front, llhttp), c.rule) << tqwebdiff::Escape(c.bytes);
    EXPECT_EQ(tqwebdiff::Check(c.bytes), "") << tqwebdiff::Escape(c.bytes);
  }
}

// The front reads as its server does: a body over the posted limit is
// refused at the end of its head (413), before a byte of it; a length past
// 64 bits is malformed (400), as llhttp has it too.
TEST(WebfrontLlhttpTest, BodyOverTheLimitRefusedAtItsHead) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ";
  for (const char* length : {"16777217", "18446744073709551615"}) {
    SCOPED_TRACE(length);
    const std::string bytes = head + length + "\r\n\r\nabc";
    const Reading front = tqwebdiff::ReadFront(bytes, Feed::kWhole);
    EXPECT_EQ(front.end, Reading::kRefused);
    EXPECT_EQ(front.status, 413);
    EXPECT_EQ(front.at, bytes.size() - 3);
    EXPECT_EQ(tqwebdiff::Check(bytes), "");
  }
  // A body over the limit that llhttp takes whole is the front's "limit"
  // (read whole only, and named only: the rest of Check over 16 MiB would
  // take long).
  const std::string G = "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const std::string& big :
       {head + std::to_string(tqweb::kMaxPosted + 1) + "\r\n\r\n" + std::string(tqweb::kMaxPosted + 1, 'x') + G,
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1000000\r\n" +
            std::string(tqweb::kMaxPosted, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n" + G}) {
    const Reading front = tqwebdiff::ReadFront(big, Feed::kWhole);
    const Reading llhttp = tqwebdiff::ReadLlhttp(big, Feed::kWhole);
    EXPECT_EQ(front.status, 413);
    EXPECT_EQ(llhttp.messages.size(), 2u);
    EXPECT_EQ(tqwebdiff::Known(big, front, llhttp), "limit");
  }
  const std::string bytes = head + "18446744073709551616\r\n\r\nabc";
  const Reading front = tqwebdiff::ReadFront(bytes, Feed::kWhole);
  EXPECT_EQ(front.end, Reading::kRefused);
  EXPECT_EQ(front.status, 400);
  EXPECT_EQ(tqwebdiff::ReadLlhttp(bytes, Feed::kWhole).end, Reading::kRefused);
  EXPECT_EQ(tqwebdiff::Check(bytes), "");
}

// Readings that differ in where a request ends, or in a request both take,
// are reported; so is one reader taking a request the other refuses for no
// known reason.
TEST(WebfrontLlhttpTest, DisagreementCaught) {
  const std::string bytes =
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const Reading llhttp = tqwebdiff::ReadLlhttp(bytes, Feed::kWhole);
  ASSERT_EQ(llhttp.messages.size(), 2u);
  ASSERT_EQ(tqwebdiff::Compare(bytes, tqwebdiff::ReadFront(bytes, Feed::kWhole), llhttp), "");

  Reading shorter = llhttp;
  shorter.messages[0].body = "ab";
  shorter.messages[0].end -= 1;
  EXPECT_NE(tqwebdiff::Compare(bytes, shorter, llhttp), "");

  Reading renamed = llhttp;
  renamed.messages[1].fields[0].second = "other";
  EXPECT_NE(tqwebdiff::Compare(bytes, renamed, llhttp), "");

  Reading refused = llhttp;
  refused.messages.resize(1);
  refused.end = Reading::kRefused;
  EXPECT_NE(tqwebdiff::Compare(bytes, refused, llhttp), "");
  EXPECT_NE(tqwebdiff::Compare(bytes, llhttp, refused), "");
}

}  // namespace
