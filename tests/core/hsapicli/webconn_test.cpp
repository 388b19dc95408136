// The web connector in a bootstrapped context: the real connection module,
// the web connector loaded by class identifier, the event and HTTP logs on
// SQLite, the engine's protocol manager and web step list, and a test
// component; a raw frame peer plays the web server and reads every frame.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connpeer.h"
#include "fakes.h"
#include "installroot.h"
#include "programs/engine/engine.h"
#include "programs/engine/tqenginecrypt.h"
#include "sqlitequery.h"
#include "testapplogic.h"
#include "testsupport.h"
#include "toolrun.h"
#include "tqbootstrap.h"
#include "tqconn.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqmsg.h"
#include "tqprot.h"
#include "tqstrmfilter.h"
#include "tqvallist.h"
#include "tqwebreq.h"
#include "webcomp.h"

namespace {

using tqtest::RawFrame;
using tqtest::RawPeer;

constexpr TQULONG kWeb = 0x03000001;
constexpr char kHelloClsid[] = "{4E110A00-3A5E-11F0-9E11-45584D504C01}";

std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// A request body: the lines, an empty line and the posted bytes.
std::string Body(const std::string& mode, const std::string& id = "", const std::string& posted = "") {
  return "REQUEST_METHOD=POST\nPATH_INFO=/app/" + std::string(TQTEST_WEBCOMP_NAME) + "\nQUERY_STRING=" + mode +
         "\nHTTP_X_ID=" + id + "\n\n" + posted;
}

class Web : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_root_ = tqtest::RootDir();
    // The application-logic test components come with the runtime classes.
    auto classes = tqtest::WithClassesOf(
        tqtest::AppLogicTestClasses(), {"natlang", "connect", "webconnector", "eventlog", TQTEST_WEBCOMP_LIBRARY});
    classes.push_back({kHelloClsid, "AppLogic Hello", "tqhello"});  // the example application
    std::vector<std::string> none;
    root_ = new tqtest::TempInstallRoot(classes, &none);
    ASSERT_TRUE(root_->Ok());
    root_->WriteRegDat(root_->ReadRegDat() + tqtest::AppLogicNameTrans() + "0\t" + TQTEST_WEBCOMP_NAME + "\t1\t" +
                       TQTEST_WEBCOMP_CLSID + "\n0\tAppLogic Hello\t1\t" + kHelloClsid + "\n");
    // The message files of the build's root.
    const std::string odb = root_->Dir() + "/odb";
    rmdir(odb.c_str());
    ASSERT_EQ(symlink((build_root_ + "/odb").c_str(), odb.c_str()), 0);
    const std::string data = root_->Dir() + "/data/logs";
    mkdir(data.c_str(), 0755);
    Sql("CREATE TABLE hits (url VARCHAR(100), status INTEGER);");
    ctx_.reset(root_->Boot());
    ASSERT_NE(ctx_.get(), nullptr);
    port_ = FreePort();
    TQComPtr<ITQGDSKey> current;
    ASSERT_EQ(TQContextGet(ctx_.get(), TQ_CTX_KEY_CURRENT, current.put()), TQ_S_OK);
    PutDword(current.get(), "HTTPAPI", "TQPortNum", port_);
    PutDword(current.get(), "CONN", "DisableEcho", 1);
    PutDword(current.get(), "LOGGING", "EnableHTTPLog", 1);
    PutDword(current.get(), "LOGGING", "HttpBatchSize", 1000);
    PutDword(current.get(), "HTTPLOG", "Port", 10818);
    PutString(current.get(), "LOGGING", "HttpDataSource", "logs");
    PutString(current.get(), "LOGGING", "HttpDatabase", "events");
    PutString(current.get(), "LOGGING", "HttpTable", "hits");
    current.reset();

    // The template module serves the example application's page.
    for (const GUID* clsid :
         {&CLSID_TQModuleThread_Basic, &CLSID_TQModuleEvent_Basic, &CLSID_TQModuleTemplate_Basic}) {
      ASSERT_EQ(TQContextLoadModule(ctx_.get(), *clsid, 0, 0, nullptr), TQ_S_OK);
    }
    ASSERT_EQ(TQEngineRegisterServices(ctx_.get(), root_->Dir().c_str()), TQ_S_OK);
    ASSERT_EQ(TQEngineCryptCreate((build_root_ + "/registry/conn.key").c_str(), crypt_.put()), TQ_S_OK);
    ASSERT_EQ(crypt_->Init(ctx_.get()), TQ_S_OK);
    ASSERT_EQ(crypt_->CreateCrypt(0, 0, cipher_.put()), TQ_S_OK);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQHTTPLog, 0, 0, nullptr), TQ_S_OK);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQHTTPLog", http_.put()), TQ_S_OK);
    ASSERT_EQ(http_->Initialize(), TQ_S_OK);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleConn_Basic, 0, 0, nullptr), TQ_S_OK);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleExecCli_HSAPI_Basic, 0, 0, nullptr), TQ_S_OK);
  }

  static void TearDownTestSuite() {
    if (ctx_) {
      EXPECT_EQ(TQEngineWaitIdle(60), TQ_S_OK);
      TQEngineUnregisterServices(ctx_.get());
    }
    http_.reset();
    cipher_.reset();
    crypt_.reset();
    ctx_.reset();
    delete root_;
  }

  static void PutDword(ITQGDSKey* key, const char* sub, const char* name, TQULONG v) {
    TQComPtr<ITQGDSKey> k;
    ASSERT_EQ(key->CreateSubKey(sub, nullptr, 0, k.put()), TQ_S_OK);
    ASSERT_EQ(k->SetValue(name, TQGDS_TYPE_DWORD, reinterpret_cast<unsigned char*>(&v), 4), TQ_S_OK);
  }
  static void PutString(ITQGDSKey* key, const char* sub, const char* name, const std::string& v) {
    TQComPtr<ITQGDSKey> k;
    ASSERT_EQ(key->CreateSubKey(sub, nullptr, 0, k.put()), TQ_S_OK);
    ASSERT_EQ(k->SetValue(name, TQGDS_TYPE_STRING, reinterpret_cast<unsigned char*>(const_cast<char*>(v.c_str())),
                          TQULONG(v.size() + 1)),
              TQ_S_OK);
  }
  static std::string DbPath() { return root_->Dir() + "/data/logs/events.db"; }
  static void Sql(const std::string& sql) { tqtest::SqlExec(DbPath(), sql); }
  static std::string Query(const std::string& sql) { return tqtest::SqlRows(DbPath(), sql); }

  // A peer connected to the web connector's port.
  static std::unique_ptr<RawPeer> Connect() {
    // The protocol manager opens its listener on a thread of its own.
    int fd = -1;
    for (int i = 0; i < 3000 && fd < 0; ++i) {
      fd = RawPeer::Connect(tqtest::Loopback(1), port_);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(fd, 0);
    return std::make_unique<RawPeer>(fd);
  }

  // The frames of one reply, up to and including its end (0xBEEF or 0xDEAF).
  static std::vector<RawFrame> Reply(RawPeer* peer, TQULONG word2) {
    std::vector<RawFrame> frames;
    for (;;) {
      RawFrame f;
      if (!peer->ReadFrame(&f, 60)) {
        ADD_FAILURE() << "reply " << word2 << " ended early";
        return frames;
      }
      EXPECT_EQ(f.word2, word2);
      const TQULONG kind = f.flags & 0xFFFF;
      frames.push_back(f);
      if (kind == 0xBEEF || kind == 0xDEAF) return frames;
    }
  }

  static std::string Decipher(const RawFrame& f) {
    if ((f.flags & 0x20000) == 0 || f.body.size() < 16) return f.body;
    std::string out(f.body.size(), '\0');
    TQULONG produced = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(f.body.data());
    EXPECT_EQ(cipher_->Decipher(16, in, reinterpret_cast<unsigned char*>(out.data()), TQULONG(out.size()), in + 16,
                                TQULONG(f.body.size() - 16), &produced),
              TQ_S_OK);
    out.resize(produced);
    return out;
  }
  static std::string Encipher(const std::string& body) {
    std::string out(body.size() + 24, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EXPECT_EQ(cipher_->NewBlock(16, o), TQ_S_OK);
    TQULONG produced = 0;
    EXPECT_EQ(cipher_->Encipher(16, o, o + 16, TQULONG(body.size() + 8),
                                reinterpret_cast<const unsigned char*>(body.data()), TQULONG(body.size()),
                                &produced),
              TQ_S_OK);
    out.resize(16 + produced);
    return out;
  }

  static std::string Msg(TQULONG id) {
    TQComPtr<ITQMsgDB> db;
    TQLoadMsgDB(ctx_.get(), "tqhsapicli", nullptr, db.put());
    char* text = TQGetMsgText(db.get(), id);
    std::string s = text != nullptr ? text : "";
    delete[] text;
    return s;
  }

  static inline std::string build_root_;
  static inline tqtest::TempInstallRoot* root_ = nullptr;
  static inline TQComPtr<ITQContext> ctx_;
  static inline TQComPtr<ITQModuleCrypt> crypt_;
  static inline TQComPtr<ITQCrypt> cipher_;
  static inline TQComPtr<ITQHTTPLog> http_;
  static inline std::uint16_t port_ = 0;
};

// Segments with data that the socket has received so far.
std::uint32_t DataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
    ADD_FAILURE() << "no TCP_INFO";
    return 0;
  }
  return info.tcpi_data_segs_in;
}

// Kind and body of each frame, the body deciphered.
struct Seen {
  TQULONG kind;
  std::string body;
  bool operator==(const Seen& o) const { return kind == o.kind && body == o.body; }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << std::hex << s.kind << std::dec << ":" << testing::PrintToString(s.body);
}

TEST_F(Web, ReplySequences) {
  const std::string head = "Content-Type: text/html\r\n\r\n";
  const std::string zero(1, '\0');
  const std::string failPage = Msg(0x80100001);
  const std::string trailer = Msg(0x80100003);
  ASSERT_EQ(failPage.rfind("Status: 500\r\n", 0), 0u) << failPage;
  const std::string errorLine = [] {
    TQComPtr<ITQMsgDB> db;
    TQLoadMsgDB(ctx_.get(), "tqhsapicli", nullptr, db.put());
    char* t = TQGetMsgText(db.get(), 0x80100002, TQMsgHex{3}, TQMsgHex{0}, TQMsgHex{0}, TQMsgHex{0x8024000d});
    std::string s = t;
    delete[] t;
    return s;
  }();
  auto connErr = [](TQULONG id) {
    TQComPtr<ITQMsgDB> db;
    TQLoadMsgDB(ctx_.get(), "tqhsapicli", nullptr, db.put());
    char* t = TQGetMsgText(db.get(), 0x8010000a, Msg(id).c_str());
    std::string s = t;
    delete[] t;
    return s;
  };
  struct Case {
    const char* mode;
    std::vector<Seen> frames;
    int segments = 0;  // data segments the reply takes, when it matters
  };
  const Case cases[] = {
      // The header block and the page are gathered into the closing reply:
      // one frame in one segment, so that the web server is woken once.
      {"page", {{0xBEEF, head + "<p>page 7</p>" + zero}}, 1},
      {"long", {{0xBEEF, head + "<p>long 7</p>" + std::string(1000, 'x') + zero}}, 1},
      // A request that ran on the reading thread has ended with its result:
      // the gathered pieces and the reply's end leave as one closing reply.
      {"nohttp", {{0xBEEF, head}}, 1},
      {"fail2",
       {{0xBEEF, failPage + errorLine + "&lt;b&gt;bad&lt;/b&gt; &amp; &quot;worse&quot;" + "<p>" + "second" +
                     "<p>" + trailer + zero}},
       1},
      {"nores", {{0xBEEF, connErr(0x80100006) + zero}}},
      {"badres", {{0xBEEF, connErr(0x80100007) + zero}}},
      {"stream", {{0xBEEF, "Content-Type: text/plain\r\n\r\n<p>stream 7</p>"}}, 1},
  };
  auto peer = Connect();
  TQULONG word2 = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ++word2;
    const std::uint32_t before = DataSegmentsIn(peer->fd());
    ASSERT_TRUE(peer->SendFrame(0xBABE, kWeb, word2, Body(c.mode, "7")));
    std::vector<Seen> seen;
    for (const RawFrame& f : Reply(peer.get(), word2)) {
      EXPECT_EQ(f.flags & 0x20000, 0u);
      seen.push_back({f.flags & 0xFFFF, f.body});
    }
    EXPECT_EQ(seen, c.frames);
    if (c.segments != 0) {
      EXPECT_EQ(DataSegmentsIn(peer->fd()) - before, std::uint32_t(c.segments));
    }
  }
  EXPECT_GE(connErr(0x80100006).size(), 60u);
  EXPECT_EQ(connErr(0x80100006).rfind("Status: 500\r\n", 0), 0u);
}

// Components derived from the application-logic base: one that streams its
// header block and body, one that only leaves a result, one that fails.
TEST_F(Web, ApplicationLogicComponents) {
  const std::string html = "Content-Type: text/html\r\n\r\n";
  struct Case {
    const char* component;
    std::vector<Seen> frames;
  };
  const Case cases[] = {
      {"AppStream", {{0xBEEF, html + "streamed"}}},
      {"AppResult", {{0xBEEF, html + std::string(1, '\0')}}},
      {"AppFail", {{0xF00D, Msg(0x80100001)}}},  // a failure page begins
  };
  auto peer = Connect();
  TQULONG word2 = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    ++word2;
    ASSERT_TRUE(peer->SendFrame(0xBABE, kWeb, word2, std::string("PATH_INFO=/app/") + c.component + "\n\n"));
    std::vector<Seen> seen;
    for (const RawFrame& f : Reply(peer.get(), word2)) seen.push_back({f.flags & 0xFFFF, f.body});
    if (std::string(c.component) == "AppFail") {
      // The failure page leaves whole with the result, in the closing reply.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].kind, 0xBEEFu);
      EXPECT_EQ(seen[0].body.rfind(c.frames.front().body, 0), 0u) << seen[0].body;
      EXPECT_NE(seen[0].body.find("8024000d"), std::string::npos) << seen[0].body;
      continue;
    }
    EXPECT_EQ(seen, c.frames);
  }
}

// A failed request's failure page replaces the output the reply still
// holds; once part of the reply has left, the page's parts are marked with
// the failure kind, so that the web server can tell them from the page.
TEST_F(Web, AFailurePageAfterAPartLeftIsMarked) {
  struct Case {
    const char* query;
    std::vector<Seen> parts;  // of the page before the failure page, word 1 0
  };
  const Case cases[] = {
      {"body=held", {}},
      {"body=flushed&flush", {{0xF00D, "Content-Type: text/html\r\n\r\nflushed"}}},
  };
  auto peer = Connect();
  TQULONG word2 = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ++word2;
    ASSERT_TRUE(peer->SendFrame(0xBABE, kWeb, word2,
                                std::string("PATH_INFO=/app/AppFail\nQUERY_STRING=") + c.query + "\n\n"));
    const std::vector<RawFrame> frames = Reply(peer.get(), word2);
    ASSERT_GT(frames.size(), c.parts.size());
    std::string failure;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const RawFrame& f = frames[i];
      if (i < c.parts.size()) {
        EXPECT_EQ(f.word1, 0u);
        EXPECT_EQ((Seen{f.flags & 0xFFFF, f.body}), c.parts[i]);
        continue;
      }
      const bool last = i + 1 == frames.size();
      EXPECT_EQ(f.flags & 0xFFFF, last ? 0xBEEFu : 0xF00Du);
      // Marked only when something left before it.
      if (!last) {
        EXPECT_EQ(f.word1, c.parts.empty() ? 0u : TQWEBREQ_REPLY_FAILED);
      }
      failure += f.body;
    }
    EXPECT_EQ(failure.rfind(Msg(0x80100001), 0), 0u) << failure;
    EXPECT_NE(failure.find("8024000d"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("held"), std::string::npos) << failure;
    if (c.parts.empty()) {
      EXPECT_EQ(frames.size(), 1u);
    }
  }
}

// What a component streams is gathered, yet still leaves as it goes: a long
// page at each flush size (the component waits halfway until the peer has
// the first half), and a piece before Flush before the component goes on
// (it waits after Flush until the peer has the piece).
TEST_F(Web, StreamedPagesLeaveAtEachFlushSizeAndAtFlush) {
  TQULONG minSize = 0, maxSize = 0;
  TQGetStreamFlushSizes(&minSize, &maxSize);
  ASSERT_GT(minSize, 0u);
  ASSERT_GE(maxSize, minSize);
  const std::string head = "Content-Type: text/plain\r\n\r\n";
  auto peer = Connect();
  {
    SCOPED_TRACE("big");
    const std::string gate = root_->Dir() + "/gate-big";
    std::string want = head;
    for (int i = 0; i < 1024; ++i) want += std::string(1024, char('a' + i % 26));
    const std::size_t half = head.size() + 512 * 1024;
    ASSERT_TRUE(peer->SendFrame(0xBABE, kWeb, 61, Body("big", gate)));
    std::string got;
    int parts = 0;
    bool opened = false;
    for (;;) {
      RawFrame f;
      ASSERT_TRUE(peer->ReadFrame(&f, 20)) << "after " << got.size() << " bytes";
      ASSERT_EQ(f.word2, 61u);
      const TQULONG kind = f.flags & 0xFFFF;
      if (kind == 0xF00D) {
        // A batch is at most the largest step and one piece; the first at
        // most the first size and a piece.
        EXPECT_LE(f.body.size(), (parts == 0 ? minSize : maxSize) + 1024) << "frame " << parts;
        ++parts;
      }
      got += f.body;
      // All but what one batch holds has left while the component waits.
      if (!opened && got.size() + maxSize >= half) {
        opened = true;
        std::ofstream(gate).put('x');
      }
      if (kind == 0xBEEF || kind == 0xDEAF) break;
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_GE(parts, int(want.size() / (maxSize + 1024)));
  }
  {
    SCOPED_TRACE("flush");
    const std::string gate = root_->Dir() + "/gate-flush";
    ASSERT_TRUE(peer->SendFrame(0xBABE, kWeb, 62, Body("flush", gate)));
    RawFrame f;
    ASSERT_TRUE(peer->ReadFrame(&f, 20)) << "the piece before Flush did not come while the component waits";
    EXPECT_EQ(f.word2, 62u);
    EXPECT_EQ(f.flags & 0xFFFF, 0xF00Du);
    EXPECT_EQ(f.body, head + "first ");
    std::ofstream(gate).put('x');
    std::vector<Seen> rest;
    for (const RawFrame& r : Reply(peer.get(), 62)) rest.push_back({r.flags & 0xFFFF, r.body});
    // What follows Flush leaves with the reply's end.
    EXPECT_EQ(rest, (std::vector<Seen>{{0xBEEF, "second"}}));
  }
}

// The example application's page, asked for as a web server's plug-in asks
// on a kept connection: the first request and later ones (the template
// then cached) alike leave the engine as one frame in one write (one data
// segment on loopback), and the page is whole.
TEST_F(Web, ExamplePageLeavesInOneWrite) {
  const std::string body =
      "REQUEST_METHOD=GET\nPATH_INFO=/app/AppLogic Hello\nQUERY_STRING=name=Ada&items=cells,tiles\n"
      "HTTP_HOST=127.0.0.1\n\n";
  auto peer = Connect();
  std::string first;
  for (TQULONG word2 = 81; word2 <= 85; ++word2) {
    SCOPED_TRACE(word2);
    const std::uint32_t before = DataSegmentsIn(peer->fd());
    ASSERT_TRUE(peer->SendFrame(0xBABE, kWeb, word2, body));
    std::vector<RawFrame> frames = Reply(peer.get(), word2);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, 0xBEEFu);
    EXPECT_EQ(DataSegmentsIn(peer->fd()) - before, 1u);
    const std::string& page = frames[0].body;
    EXPECT_EQ(page.rfind("Content-Type: text/html", 0), 0u) << page;
    EXPECT_NE(page.find("<h1>Hello, Ada!</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find("<li>cells</li>\n<li>tiles</li>"), std::string::npos) << page;
    EXPECT_NE(page.find("</body></html>\n"), std::string::npos) << page;
    if (first.empty()) first = page;
    EXPECT_EQ(page, first);
  }
}

TEST_F(Web, EncipheredRequestGetsAnEncipheredReply) {
  auto peer = Connect();
  ASSERT_TRUE(peer->SendFrame(0x2BABE, kWeb, 9, Encipher(Body("page", "s", "posted"))));
  std::vector<RawFrame> frames = Reply(peer.get(), 9);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, 0x2BEEFu);
  EXPECT_EQ(Decipher(frames[0]), std::string("Content-Type: text/html\r\n\r\n<p>page sposted</p>") + '\0');
  EXPECT_EQ(frames[0].body.find("posted"), std::string::npos);  // not in clear
}

TEST_F(Web, MissingStepListIsAnsweredByTheSendWorker) {
  TQComPtr<ITQObject> steps;
  ASSERT_EQ(ctx_->GetObject("TQRequest_StepList_HTTP", 0, 0, 0, steps.put(), nullptr), TQ_S_OK);
  ASSERT_EQ(ctx_->SetObject("TQRequest_StepList_HTTP", 0, 0, 0, nullptr, nullptr, nullptr, 0), TQ_S_OK);
  auto peer = Connect();
  ASSERT_TRUE(peer->SendFrame(0xBABE, kWeb, 31, Body("page")));
  std::vector<RawFrame> frames = Reply(peer.get(), 31);
  ctx_->SetObject("TQRequest_StepList_HTTP", 0, 0, 0, steps.get(), nullptr, nullptr, 0);
  steps.reset();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, 0xBEEFu);
  EXPECT_NE(frames[0].body.find(Msg(0x80100012)), std::string::npos) << frames[0].body;
  EXPECT_EQ(frames[0].body.back(), '\0');
}

TEST_F(Web, LogRecordsOtherSubtypesAndASecondInit) {
  auto peer = Connect();
  // A class-1 frame is a log record: one row, nothing sent back.  A class-3
  // frame of subtype 2 is ignored.  The next request's frames are the first
  // the peer reads.
  ASSERT_TRUE(
      peer->SendFrame(0xBABE, 0x01000000, 41, std::string("url[TQL]1/logged[TQL]status[TQL]2201[TQL]") + '\0'));
  ASSERT_TRUE(peer->SendFrame(0xBABE, 0x03000002, 42, Body("page")));

  // A second Init of the module changes no registration.
  TQComPtr<ITQObject> prot;
  ASSERT_EQ(ctx_->GetObject("IID_ITQProt_ExecCli_HSAPI", 0, 0, 0, prot.put(), nullptr), TQ_S_OK);
  TQComPtr<ITQModule> module;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQModuleExecCli_HSAPI", module.put()), TQ_S_OK);
  EXPECT_EQ(module->Init(ctx_.get()), TQ_S_OK);
  TQComPtr<ITQObject> again;
  ASSERT_EQ(ctx_->GetObject("IID_ITQProt_ExecCli_HSAPI", 0, 0, 0, again.put(), nullptr), TQ_S_OK);
  EXPECT_EQ(again.get(), prot.get());
  EXPECT_EQ(module->Uninit(ctx_.get()), TQ_S_OK);
  prot.reset();
  again.reset();
  module.reset();

  ASSERT_TRUE(peer->SendFrame(0xBABE, kWeb, 43, Body("page")));
  std::vector<RawFrame> frames = Reply(peer.get(), 43);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(http_->Flush(), TQ_S_OK);
  EXPECT_EQ(Query("SELECT url, status FROM hits"), "/logged|201\n");
}

// A full batch of log records is written by the HTTP log's own flush
// thread: the reader of the web server's connection goes on with the next
// frame, a web request, while the table is locked for a while.
TEST_F(Web, AFullLogBatchDoesNotHoldTheReader) {
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto peer = Connect();
  std::string records;
  for (int i = 0; i < 1000; ++i) {  // the fixture's batch size
    const std::string r = "url[TQL]1/held/" + std::to_string(i) + "[TQL]status[TQL]2200[TQL]" +
                          std::string(1, '\0');
    ASSERT_TRUE(peer->SendFrame(0xBABE, 0x01000000, 0, r));
  }
  ASSERT_TRUE(peer->SendFrame(0xBABE, kWeb, 71, Body("page", "7")));
  RawFrame f;
  const bool answered = peer->ReadFrame(&f, 4);  // under the busy time-out (5 s) of the log's table
  EXPECT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lock);
  EXPECT_TRUE(answered) << "the web request waited for the log's table";
  if (answered) {
    EXPECT_EQ(f.word2, 71u);
  }
  // The batch is in the table once the lock is gone.
  std::string rows;
  for (int i = 0; i < 100 && rows != "1000\n"; ++i) {
    EXPECT_EQ(http_->Flush(), TQ_S_OK);
    rows = Query("SELECT count(*) FROM hits WHERE url LIKE '/held/%'");
    if (rows != "1000\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(rows, "1000\n");
  Sql("DELETE FROM hits WHERE url LIKE '/held/%'");
}

TEST_F(Web, ConnectionsWithInterleavedRequests) {
  constexpr int kConns = 8, kRequests = 50;
  std::vector<std::thread> threads;
  std::vector<int> bad(kConns, 0);
  for (int c = 0; c < kConns; ++c) {
    threads.emplace_back([c, &bad] {
      auto peer = Connect();
      // All requests go out before any reply is read.
      for (int r = 0; r < kRequests; ++r) {
        const TQULONG word2 = TQULONG(1000 * (c + 1) + r);
        if (!peer->SendFrame(0xBABE, kWeb, word2, Body("page", std::to_string(word2)))) ++bad[c];
      }
      std::vector<int> done(kRequests, 0);
      std::vector<std::string> parts(kRequests);
      for (int seen = 0; seen < kRequests;) {
        RawFrame f;
        if (!peer->ReadFrame(&f, 60)) {
          ++bad[c];
          return;
        }
        const int r = int(f.word2) - 1000 * (c + 1);
        if (r < 0 || r >= kRequests) {
          ++bad[c];
          continue;
        }
        parts[r] += f.body;
        if ((f.flags & 0xFFFF) == 0xBEEF) {
          const std::string want = "Content-Type: text/html\r\n\r\n<p>page " + std::to_string(f.word2) + "</p>" +
                                   std::string(1, '\0');
          if (parts[r] != want || done[r]++ != 0) ++bad[c];
          ++seen;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < kConns; ++c) EXPECT_EQ(bad[c], 0) << "connection " << c;
}

// The request body as the engine reads it into the input list.
TEST(WebRequestBody, LinesNamesAndPostedBytes) {
  struct Case {
    const char* what;
    std::string body;
    TQSTATUS status;
    std::string values;  // NAME=value; of the list, in key order
    std::string posted;
  };
  const std::string bin("a\0\nb", 4);
  const Case cases[] = {
      {"lines and posted bytes", "REQUEST_METHOD=POST\r\nHTTP_X_ID=a=b\n\n" + bin, TQ_S_OK,
       "HTTP_X_ID=a=b;REQUEST_METHOD=POST;", bin},
      {"no empty line", "QUERY_STRING=q", TQ_S_OK, "QUERY_STRING=q;", ""},
      {"other names skipped", "TQ_stream=x\nTQ_res=1\nHTTP_x=1\nHTTP_=1\nPATH_INFO=/p\n\n", TQ_S_OK,
       "PATH_INFO=/p;", ""},
      {"empty value", "CONTENT_TYPE=\n", TQ_S_OK, "CONTENT_TYPE=;", ""},
      {"no equals", "QUERY_STRING=q\nbroken\nPATH_INFO=/p\n", TQ_E_INVALIDARG, "QUERY_STRING=q;", ""},
      {"empty name", "=v\n", TQ_E_INVALIDARG, "", ""},
      {"NUL in a line", std::string("PATH_INFO=/a\0b\n", 15), TQ_E_INVALIDARG, "", ""},
      {"name too long", "HTTP_" + std::string(200, 'A') + "=1\n", TQ_E_INVALIDARG, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQComPtr<ITQValList> in(TQCreateValList());
    EXPECT_EQ(TQEngineReadRequestBody(reinterpret_cast<const unsigned char*>(c.body.data()),
                                      TQULONG(c.body.size()), in.get()),
              c.status);
    std::vector<std::string> keys;
    in->ResetPosition();
    char key[256];
    while (in->GetNextKey(key, sizeof key) == TQ_S_OK) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::string values;
    for (const std::string& k : keys) {
      if (k == "TQ_postdata") continue;
      char v[256] = {};
      in->GetValString(k.c_str(), v, sizeof v);
      values += k + "=" + v + ";";
    }
    EXPECT_EQ(values, c.values);
    TQULONG size = 0;
    std::string posted;
    if (in->GetValBLOBSize("TQ_postdata", &size) == TQ_S_OK) {
      posted.resize(size);
      in->GetValBLOB("TQ_postdata", reinterpret_cast<unsigned char*>(posted.data()), size);
    }
    EXPECT_EQ(posted, c.posted);
  }
  EXPECT_EQ(TQEngineReadRequestBody(nullptr, 0, nullptr), TQ_E_INVALIDARG);
}

// The host program loads the connection module and the web connector by
// class identifier from its module list and answers web requests on the
// configured port until it is stopped.
TEST(WebHost, TqhostAnswersWebRequests) {
  const std::string buildRoot = tqtest::RootDir();
  auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(),
                                       {"natlang", "connect", "webconnector", TQTEST_WEBCOMP_LIBRARY});
  // The host's modules without the logs and templates: the host's own lines
  // go straight to its output, and the page needs no template.
  const std::vector<std::string> modules =
      tqtest::HostModulesOf({"threadmod", "eventmod", "connect", "webconnector"});
  tqtest::TempInstallRoot root(classes, &modules);
  ASSERT_TRUE(root.Ok());
  const std::uint16_t port = FreePort();
  root.WriteRegDat(root.ReadRegDat() + "6\tHTTPAPI\t\t0\n0\tTQPortNum\t4\t" + std::to_string(port) +
                   "\n6\tCONN\t\t0\n0\tDisableEcho\t4\t1\n4\tNameTrans\t\t0\n0\t" + TQTEST_WEBCOMP_NAME + "\t1\t" +
                   TQTEST_WEBCOMP_CLSID + "\n");
  rmdir((root.Dir() + "/odb").c_str());
  ASSERT_EQ(symlink((buildRoot + "/odb").c_str(), (root.Dir() + "/odb").c_str()), 0);

  int out = -1;  // the host's standard output and error
  pid_t pid = tqtest::StartPiped(TQHOST_PATH, {"--root", root.Dir()}, &out);
  ASSERT_GT(pid, 0);
  // Its output is read to the end on a thread of its own, so that the host
  // never blocks on a full pipe.
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, std::size_t(n));
    }
  });
  int fd = -1;
  for (int i = 0; i < 3000 && fd < 0; ++i) {
    fd = RawPeer::Connect(tqtest::Loopback(1), port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(fd, 0);
  {
    RawPeer peer(fd);
    ASSERT_TRUE(peer.SendFrame(0xBABE, kWeb, 5, Body("page", "h")));
    // The header block and the page in one closing reply.
    RawFrame f;
    ASSERT_TRUE(peer.ReadFrame(&f, 60));
    EXPECT_EQ(f.flags, 0xBEEFu);
    EXPECT_EQ(f.word2, 5u);
    EXPECT_EQ(f.body, std::string("Content-Type: text/html\r\n\r\n<p>page h</p>") + '\0');
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reader.join();
  close(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("loaded module {A72DA720-1EFF-11CF-94B2-0020AFF7D374}"), std::string::npos) << text;
}

}  // namespace
