// Template evaluation of the application-logic base with the real template
// module, templates on disk and the engine stand-in's SQLite queries, in a
// context bootstrapped the way a host starts one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agenttest.h"
#include "capturestream.h"
#include "installroot.h"
#include "core/agent/session.h"
#include "templatehost.h"
#include "tqbootstrap.h"
#include "tqprofile.h"
#include "tqtmplagent.h"
#include "tqtmplmodule.h"

namespace {

using agenttest::Probe;
using agenttest::Request;

// The body of what was streamed: the text after the header block.
std::string Body(const std::string& text) {
  // The header block ends at the first empty line, so "A: b\r\n\r\npage fig" gives "page fig".
  // Text without one comes back marked, so a comparison with a plain body fails and shows what was
  // streamed.
  const std::size_t end = text.find("\r\n\r\n");
  return end == std::string::npos ? "<no header block>" + text : text.substr(end + 4);
}

class AgentTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir;
    // A fatal assertion in a helper leaves only the helper. The macro makes SetUp() return as
    // well, so no template is written under a directory that was never filled in.
    ASSERT_NO_FATAL_FAILURE(tqtest::StartTemplateHost(&root_, &ctx_, &tmpl_, &dir));
    // The dot in the directory name puts the first '.' of "dir.v2/x.tqml" ahead of the extension,
    // which the evaluation cases depend on.
    std::filesystem::create_directories(dir + "/dir.v2");
    Write(dir + "/page.html", "page <tq!items.name!>");
    Write(dir + "/x.tqml", "x <tq!items.name!>");
    // The text differs from the other x.tqml, so a result shows which of the two files was
    // evaluated.
    Write(dir + "/dir.v2/x.tqml", "dirx <tq!items.name!>");
    Write(dir + "/start.html", "start <tq!tq_session_start_guid!>");
    items_.reset(TQCreateTemplateDataBasic("items"));
    // One row in the data named "items": the tag items.name becomes "fig".
    items_->RowAppend("name=fig");
  }
  // The row data is released while the context and the template module still run. The install root
  // outlives both, as it goes only with the fixture.
  void TearDown() override {
    items_.reset();
    tqtest::StopTemplateHost(ctx_, tmpl_);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // template is evaluated. The directory has to exist already.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::unique_ptr<tqtest::TempInstallRoot> root_;
  ITQContext* ctx_ = nullptr;
  ITQObject* tmpl_ = nullptr;
  TQComPtr<TQTemplateDataBasic> items_;
};

TEST_F(AgentTemplates, TheClientModeChoosesOrdinaryOrTileEvaluation) {
  // Tile evaluation wraps a value in a cell whose id is the data name and the column; ordinary
  // evaluation gives the bare value.
  const std::string tileFig = "<gdcell id=\"items.name\">fig</gdcell>";
  struct Case {
    const char* clientType;  // "" none
    const char* name;
    std::string body;
  };
  // With no client type the name decides. "http" gives bare values even for ".tqml", and "ocl"
  // gives cells even for ".html".
  const Case cases[] = {
      {"", "page", "page fig"},           // ".html" appended
      {"", "x.tqml", "x " + tileFig},     // the extension is exactly ".tqml"
      {"", "dir.v2/x.tqml", "dirx fig"},  // the text from the first '.' is not
      {"http", "x.tqml", "x fig"},
      {"http", "page", "page fig"},
      {"ocl", "x", "x " + tileFig},  // ".tqml" appended
      {"ocl", "dir.v2/x.tqml", "dirx " + tileFig},
      {"ocl", "page.html", "page " + tileFig},
  };
  for (const Case& c : cases) {
    // A new agent and request for each case keep the client type and the streamed text of one case
    // out of the next.
    Probe agent;
    Request rq;
    // For "" the key is left out of the input altogether, not stored with an empty value.
    if (*c.clientType != '\0') rq.in->SetValString("tq_client_type", c.clientType);
    rq.Before(&agent, ctx_);
    EXPECT_EQ(agent.EvalOutput(c.name, items_.get(), nullptr, nullptr, nullptr), TQ_S_OK)
        << c.clientType << " " << c.name;
    EXPECT_EQ(Body(rq.stream->Text()), c.body) << c.clientType << " " << c.name;
    rq.After(&agent);
  }
}

TEST_F(AgentTemplates, TheAgentsOwnStreamEndsItsHeaderBlockFirst) {
  Probe agent;
  Request rq;
  rq.Before(&agent, ctx_);
  // The header is left open here; the evaluation below adds the "\r\n\r\n" before the template's
  // text.
  ASSERT_EQ(agent.StreamResultHeader("Content-Type: text/plain"), TQ_S_OK);
  ASSERT_EQ(agent.EvalTemplate("page.html", items_.get(), nullptr, nullptr, nullptr), TQ_S_OK);
  EXPECT_EQ(rq.stream->Text(), "Content-Type: text/plain\r\n\r\npage fig");
  // Another stream gets the template alone.
  TQComPtr<tqtest::CaptureStream> other(new tqtest::CaptureStream());
  ASSERT_EQ(agent.EvalTemplate("page.html", items_.get(), nullptr, other.get(), nullptr), TQ_S_OK);
  EXPECT_EQ(other->Text(), "page fig");
  const std::string text = "buffer <tq!items.name!>";
  // The buffer goes to the same stream as the template before it, so the two texts stand together:
  // "page fig" and then "buffer fig".
  ASSERT_EQ(agent.EvalTemplateBuffer(reinterpret_cast<const unsigned char*>(text.data()), TQULONG(text.size()),
                                     items_.get(), nullptr, other.get(), nullptr),
            TQ_S_OK);
  EXPECT_EQ(other->Text(), "page figbuffer fig");
  other.reset();
  // The agent's own stream has gained nothing from the two evaluations sent elsewhere.
  EXPECT_EQ(rq.stream->Text(), "Content-Type: text/plain\r\n\r\npage fig");

  // Refusals.
  EXPECT_EQ(agent.EvalTemplate(nullptr, items_.get(), nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(agent.EvalOutput(nullptr, items_.get(), nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  // A null buffer is refused even with a length, and the next call shows a length of 0 refused
  // even with a buffer.
  EXPECT_EQ(agent.EvalTemplateBuffer(nullptr, 4, items_.get(), nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(agent.EvalTemplateBuffer(reinterpret_cast<const unsigned char*>("x"), 0, items_.get(), nullptr,
                                     nullptr, nullptr),
            TQ_E_INVALIDARG);
  // A name of any length is looked for as it is.
  const std::string longName(3000, 'n');
  EXPECT_NE(agent.EvalOutput(longName.c_str(), items_.get(), nullptr, nullptr, nullptr), TQ_S_OK);
  rq.After(&agent);

  // No stream to write to; no context.
  Request streamless;
  // The stream has to be gone from the input before the agent is given the request. With a null
  // stream argument as well, there is nowhere to write.
  streamless.in->RemoveVal(TQAPP_STREAM);
  streamless.Before(&agent, ctx_);
  EXPECT_EQ(agent.EvalTemplate("page.html", items_.get(), nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(agent.EvalOutput("x.tqml", items_.get(), nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  streamless.After(&agent);
  // This agent was never given a request, so it has no context and answers TQ_E_FAIL, not the
  // TQ_E_INVALIDARG of a missing stream.
  Probe idle;
  EXPECT_EQ(idle.EvalTemplate("page.html", items_.get(), nullptr, nullptr, nullptr), TQ_E_FAIL);
  // The cast gives the null a type, which selects the evaluation that takes a query.
  EXPECT_EQ(idle.EvalOutput("page", static_cast<ITQHierQuery*>(nullptr), nullptr, nullptr, nullptr), TQ_E_FAIL);
}

TEST_F(AgentTemplates, AHierarchicalQueryFillsTheTemplate) {
  // The connection parameters below lead to this file: DSN "shop" is the directory and DB "main"
  // the file name without ".db".
  const std::string dir = root_->Dir() + "/data/shop";
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/main.db").c_str(), &db), SQLITE_OK);
  // "pear" goes in first, so "apple" in the output comes from the query's ORDER BY and not from
  // the order of insertion.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE items(name TEXT); INSERT INTO items VALUES('pear'), ('apple');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  Probe agent;
  Request rq;
  rq.Before(&agent, ctx_);
  TQComPtr<ITQValList> p(TQCreateValList());
  p->SetValString("DSN", "shop");
  p->SetValString("DB", "main");
  TQComPtr<ITQDataConn> conn;
  ASSERT_EQ(agent.CreateDataConn(0, TQDATA_DRIVER_DEFAULT, p.get(), nullptr, conn.put()), TQ_S_OK);
  p.reset();
  TQComPtr<ITQHierQuery> q;
  // The query's name "items" is the first half of the tag items.name, just as the name of the row
  // data is in the other tests.
  ASSERT_EQ(TQEngineCreateHierQuery(conn.get(), "items", "SELECT name FROM items ORDER BY name", q.put()),
            TQ_S_OK);
  TQComPtr<tqtest::CaptureStream> other(new tqtest::CaptureStream());
  EXPECT_EQ(agent.EvalTemplate("page.html", q.get(), nullptr, other.get(), nullptr), TQ_S_OK);
  EXPECT_EQ(other->Text(), "page apple");
  // The same query object is evaluated a second time and yields "apple" again, now as a cell
  // because of the ".tqml" name.
  EXPECT_EQ(agent.EvalOutput("x.tqml", q.get(), nullptr, nullptr, nullptr), TQ_S_OK);
  EXPECT_EQ(Body(rq.stream->Text()), "x <gdcell id=\"items.name\">apple</gdcell>");
  // The query is released before the connection it was created on, and both before After() ends
  // the request.
  other.reset();
  q.reset();
  conn.reset();
  rq.After(&agent);
}

TEST_F(AgentTemplates, ASessionStartsWithItsTemplateAndTheComponent) {
  Probe agent;
  Request rq;
  rq.Before(&agent, ctx_);
  TQComPtr<TQSession> session(new TQSession());
  // The id is the text form of agenttest::kComponent; the template prints it through
  // tq_session_start_guid.
  EXPECT_EQ(session->Start(&agent, "{7E57A900-5154-11D0-8024-41504C000099}", "start.html"), TQ_S_OK);
  EXPECT_EQ(Body(rq.stream->Text()), "start {7E57A900-5154-11D0-8024-41504C000099}");
  EXPECT_EQ(agenttest::Str(rq.out, "http"), "");  // and the agent's result given
  EXPECT_EQ(session->Start(&agent, nullptr, "start.html"), TQ_E_INVALIDARG);
  EXPECT_EQ(session->Start(nullptr, "g", "start.html"), TQ_E_INVALIDARG);
  EXPECT_NE(session->Start(&agent, "g", "missing.html"), TQ_S_OK);
  session.reset();
  rq.After(&agent);
}

}  // namespace
