// The connection module: frames on the wire, the connection object, pending
// replies and the callback thread, the manager with listeners and
// notifications, liveness checks and the module, over the real thread and
// event modules and loopback sockets.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/conn/conn.h"
#include "connpeer.h"
#include "fakes.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqbytes.h"
#include "tqcore.h"
#include "programs/engine/tqenginecrypt.h"
#include "tqvallist.h"

namespace {

using namespace std::chrono_literals;
using tqconn::TQConn;
using tqconn::TQConnMgr;
using tqconn::TQConnModule;
using tqtest::Loopback;
using tqtest::RawFrame;
using tqtest::RawPeer;

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string BodyOf(ITQBuffer* b) {
  return b == nullptr ? std::string() : std::string(reinterpret_cast<char*>(b->GetAddress()), b->GetSize());
}

ITQBuffer* MakeBuffer(const std::string& s) {
  ITQBuffer* b = TQCreateBuffer();
  b->Alloc(TQULONG(s.size()));
  if (!s.empty()) std::memcpy(b->GetAddress(), s.data(), s.size());
  return b;
}

std::string Control(TQULONG code, TQULONG value) {
  return tqtest::FrameHeaderBytes(code, value, 0, 0).substr(0, 8);
}

class Recorder : public TQObjectImpl<TQQI_ALT, ITQConnCallback, ITQNotify> {
 public:
  TQSTATUS OnReplyBuffer(ITQBuffer* body, TQULONG word1, TQULONG flags, TQULONG word2,
                         std::uintptr_t userData) override {
    std::lock_guard<std::mutex> g(mu);
    replies.push_back({BodyOf(body), word1, flags, word2, userData});
    return TQ_S_OK;
  }
  TQSTATUS OnConnClose(std::uintptr_t userData) override {
    std::lock_guard<std::mutex> g(mu);
    closes.push_back(userData);
    return TQ_S_OK;
  }
  TQSTATUS OnNotify(ITQObject* source, TQULONG code, std::uintptr_t a, std::uintptr_t,
                    std::uintptr_t user) override {
    std::lock_guard<std::mutex> g(mu);
    notes.push_back({source, code, a, user});
    return TQ_S_OK;
  }
  struct Reply {
    std::string body;
    TQULONG word1, flags, word2;
    std::uintptr_t user;
  };
  struct Note {
    ITQObject* source;
    TQULONG code;
    std::uintptr_t object, user;
  };
  size_t ReplyCount() {
    std::lock_guard<std::mutex> g(mu);
    return replies.size();
  }
  std::mutex mu;
  std::vector<Reply> replies;
  std::vector<std::uintptr_t> closes;
  std::vector<Note> notes;
};

// A context with the thread, event, crypt and connection modules.
class Conn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctx_ = new tqtest::FakeContext;
    log_ = new tqtest::CaptureLog;
    nls_ = new tqtest::FakeNLS;
    nls_->Init(ctx_->AsObject());
    store_ = new tqtest::FakeStore;
    store_->Root()->PutDword(tqconn::kConnKey, "DisableEcho", 1);
    store_->Root()->PutDword(tqconn::kConnKey, "RecvTimeout", 1);
    // The root has its key: the listeners' peers here are mostly plain.
    store_->Root()->PutDword(tqconn::kConnKey, "AllowPlainPeers", 1);
    ctx_->SetObject("IID_ITQModuleGDS", 0, 0, 0, store_->AsObject(), nullptr, nullptr, 0);
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    for (auto [name, clsid, out] : {std::tuple{"threadmod", &CLSID_TQModuleThread_Basic, &threads_},
                                    std::tuple{"eventmod", &CLSID_TQModuleEvent_Basic, &events_}}) {
      void* lib = dlopen(tqtest::LibPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(lib, nullptr) << dlerror();
      TQComPtr<IClassFactory> cf;
      ASSERT_EQ(TQLibraryCreateClassFactory(lib, *clsid, cf.put()), TQ_S_OK);
      ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, reinterpret_cast<void**>(out)), TQ_S_OK);
      ASSERT_EQ((*out)->Init(ctx_->AsObject()), TQ_S_OK);
    }
    ASSERT_EQ(TQEngineCryptCreate((tqtest::RootDir() + "/registry/conn.key").c_str(), &crypt_), TQ_S_OK);
    ASSERT_EQ(crypt_->Init(ctx_->AsObject()), TQ_S_OK);
    module_ = new TQConnModule;
    ASSERT_EQ(module_->Init(ctx_->AsObject()), TQ_S_OK);
    ITQConnMgr* m = nullptr;
    ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQConnMgr", &m), TQ_S_OK);
    mgr_ = static_cast<TQConnMgr*>(m);
    baseline_ = ThreadCount();
  }

  // Callback threads end shortly after their connections: each test waits
  // for them, so that none is still ending when the process exits.
  void TearDown() override {
    module_->SetDebugLevel(0);
    EXPECT_TRUE(WaitFor([] { return ThreadCount() <= baseline_; }));
  }

  // A connection made by the manager to a raw peer on 127.0.0.1.
  struct Pair {
    TQComPtr<TQConn> conn;
    std::unique_ptr<RawPeer> peer;
    ~Pair() {
      if (conn) conn->Close();
    }
  };
  static void Connect(Pair* p, TQConnMgr* mgr = nullptr) {
    tqtest::RawListener l;
    ITQConn* c = nullptr;
    TQUSHORT created = 0;
    ASSERT_EQ((mgr ? mgr : mgr_)->MakeConn(Loopback(1), l.Port(), &c, &created), TQ_S_OK);
    EXPECT_EQ(created, 1);
    p->conn.reset(static_cast<TQConn*>(c));
    int fd = l.Accept();
    ASSERT_GE(fd, 0);
    p->peer = std::make_unique<RawPeer>(fd);
  }

  static TQSTATUS Recv(TQConn* c, TQULONG* flags, std::string* body, TQULONG* w1 = nullptr,
                       TQULONG* w2 = nullptr) {
    TQULONG f = 0, a = 0, b = 0;
    TQComPtr<ITQBuffer> buf;
    TQSTATUS st = c->RecvBuffer(&f, &a, &b, buf.put());
    if (flags) *flags = f;
    if (w1) *w1 = a;
    if (w2) *w2 = b;
    if (body) *body = BodyOf(buf.get());
    return st;
  }

 public:
  // A crypt object under the connections' key.
  static TQSTATUS Cipher(ITQCrypt** out) { return crypt_->CreateCrypt(0, 0, out); }
  static TQConnModule* Module() { return module_; }
  static tqtest::CaptureLog* Log() { return log_; }

 protected:
  static inline int baseline_ = 0;
  static inline ITQModule* threads_ = nullptr;
  static inline ITQModule* events_ = nullptr;
  static inline ITQModuleCrypt* crypt_ = nullptr;
  static inline TQConnModule* module_ = nullptr;
  static inline TQConnMgr* mgr_ = nullptr;
  static inline tqtest::FakeContext* ctx_ = nullptr;
  static inline tqtest::CaptureLog* log_ = nullptr;
  static inline tqtest::FakeNLS* nls_ = nullptr;
  static inline tqtest::FakeStore* store_ = nullptr;
};

// Log lines of the "tqconn" database carry "tqconn-<number>: ".
std::string Tag(TQULONG id) {
  char t[32];
  std::snprintf(t, sizeof t, "tqconn-%03u: ", unsigned(id & 0xFFFF));
  return t;
}
int CountId(tqtest::CaptureLog* log, TQULONG id) {
  int n = 0;
  for (auto& l : log->Lines()) n += l.text.find(Tag(id)) != std::string::npos;
  return n;
}

// ---------------------------------------------------------------------------
// Frames.

TEST_F(Conn, GoldenHeadersOnTheWire) {
  Pair p;
  Connect(&p);
  unsigned char body[] = {'a', 'b', 'c'};
  ASSERT_EQ(p.conn->Send(0xBABE, 0x03000001, 7, body, 3, 99), TQ_S_OK);
  ASSERT_EQ(p.conn->Send(0x0041C0DE, 0, 0xFFFFFFFF, nullptr, 0, 0), TQ_S_OK);
  std::string bytes;
  ASSERT_TRUE(p.peer->ReadExactly(19 + 16, &bytes));
  EXPECT_EQ(Hex(bytes), "0000BABE030000010000000700000003616263"
                        "0041C0DE00000000FFFFFFFF00000000");
  EXPECT_EQ(p.conn->SendBuffer(0xBABE, 0, 0, nullptr, 0), TQ_E_INVALIDARG);

  // An enciphered frame: the flags travel as given, the body is the 16-byte
  // block and the cipher text of 3 + 8 bytes.
  ASSERT_EQ(p.conn->Send(0x2F00D, 5, 9, body, 3, 0), TQ_S_OK);
  RawFrame f;
  ASSERT_TRUE(p.peer->ReadFrame(&f));
  EXPECT_EQ(f.flags, 0x2F00Du);
  EXPECT_EQ(f.word1, 5u);
  EXPECT_EQ(f.word2, 9u);
  EXPECT_EQ(f.length, 16u + 3 + 8);
  EXPECT_EQ(f.body.find("abc"), std::string::npos);
}

TEST_F(Conn, FrameTable) {
  const std::string good = tqtest::FrameBytes(0xBABE, 1, 2, "next");
  struct Case {
    const char* name;
    std::string bytes;
    TQSTATUS first;    // status of the first RecvBuffer
    std::string body;  // its body when it succeeds
    TQULONG logged;    // a message id logged on the way, or 0
  };
  const Case cases[] = {
      {"empty request", tqtest::FrameBytes(0xBABE, 0, 0, ""), TQ_S_OK, "", 0},
      {"empty control", tqtest::FrameBytes(0xC0DE, 0, 0, "") + good, TQ_S_OK, "next", 0},
      {"code 0 control", tqtest::FrameBytes(0xC0DE, 0, 0, Control(0, 5)) + good, TQ_S_OK, "next", 0},
      {"other control", tqtest::FrameBytes(0xC0DE, 0, 0, Control(7, 5)) + good, TQ_S_OK, "next",
       TQ_E_CONN_CONTROL},
      {"short control", tqtest::FrameBytes(0xC0DE, 0, 0, "abcd") + good, TQ_S_OK, "next", TQ_E_CONN_CONTROL},
      {"long control", tqtest::FrameBytes(0xC0DE, 0, 0, Control(0, 0) + std::string(5000, 'x')) + good, TQ_S_OK,
       "next", 0},
      {"unknown kind", tqtest::FrameBytes(0x1234, 0, 0, "skipped") + good, TQ_E_CONN_KIND, "", TQ_E_CONN_KIND},
      {"enciphered under 16", tqtest::FrameBytes(0x2BABE, 0, 0, std::string(10, 'z')) + good, TQ_E_OUTOFMEMORY, "",
       0},
      {"enciphered no tag", tqtest::FrameBytes(0x2BABE, 0, 0, std::string(20, 'z')) + good, TQ_E_OUTOFMEMORY, "",
       0},
      {"reply for nobody", tqtest::FrameBytes(0xF00D, 0, 77, "lost") + good, TQ_S_OK, "next", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Connect(&p);
    log_->Reset();
    ASSERT_TRUE(p.peer->Write(c.bytes));
    std::string body;
    TQULONG flags = 0;
    EXPECT_EQ(Recv(p.conn.get(), &flags, &body), c.first);
    if (c.first == TQ_S_OK) {
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(flags, 0xBABEu);
    } else {
      // The connection stays open and the next header is a real one.
      EXPECT_EQ(Recv(p.conn.get(), &flags, &body), TQ_S_OK);
      EXPECT_EQ(body, "next");
    }
    if (c.logged != 0) {
      EXPECT_GE(CountId(log_, c.logged), 1);
    }
  }
}

TEST_F(Conn, ControlFrameEntersThePeersListeningPort) {
  Pair p;
  Connect(&p);
  ASSERT_TRUE(p.peer->Write(tqtest::FrameBytes(0xC0DE, 0, 0, Control(0xA0, 0x00001F90)) +
                            tqtest::FrameBytes(0xBABE, 0, 0, "")));
  ASSERT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_S_OK);
  TQComPtr<TQConn> found(mgr_->GetConn(Loopback(1), 8080));
  EXPECT_EQ(found.get(), p.conn.get());
  found.reset();
  // Closing removes both of its entries.
  const TQUSHORT made = p.conn->PeerPort();
  p.conn->Close();
  EXPECT_EQ(mgr_->GetConn(Loopback(1), 8080), nullptr);
  EXPECT_EQ(mgr_->GetConn(Loopback(1), made), nullptr);
}

// Another peer's announcement of a port that a connection holds changes
// nothing; a connection that announces again leaves its earlier port.
TEST_F(Conn, AnnouncementNeverDisplacesAnotherConnection) {
  Pair a, b;
  Connect(&a);
  Connect(&b);
  log_->Reset();
  ASSERT_TRUE(
      a.peer->Write(tqtest::FrameBytes(0xC0DE, 0, 0, Control(0xA0, 8080)) + tqtest::FrameBytes(0xBABE, 0, 0, "")));
  ASSERT_EQ(Recv(a.conn.get(), nullptr, nullptr), TQ_S_OK);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(b.peer->Write(tqtest::FrameBytes(0xC0DE, 0, 0, Control(0xA0, 8080)) +
                              tqtest::FrameBytes(0xBABE, 0, 0, "")));
    ASSERT_EQ(Recv(b.conn.get(), nullptr, nullptr), TQ_S_OK);
  }
  TQComPtr<TQConn> found(mgr_->GetConn(Loopback(1), 8080));
  EXPECT_EQ(found.get(), a.conn.get());
  found.reset();
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_PORTTAKEN), 1);
  ASSERT_TRUE(
      a.peer->Write(tqtest::FrameBytes(0xC0DE, 0, 0, Control(0xA0, 8081)) + tqtest::FrameBytes(0xBABE, 0, 0, "")));
  ASSERT_EQ(Recv(a.conn.get(), nullptr, nullptr), TQ_S_OK);
  EXPECT_EQ(mgr_->GetConn(Loopback(1), 8080), nullptr);
  found.reset(mgr_->GetConn(Loopback(1), 8081));
  EXPECT_EQ(found.get(), a.conn.get());
  found.reset();
  // Free again: the other peer may take 8080 now.
  ASSERT_TRUE(
      b.peer->Write(tqtest::FrameBytes(0xC0DE, 0, 0, Control(0xA0, 8080)) + tqtest::FrameBytes(0xBABE, 0, 0, "")));
  ASSERT_EQ(Recv(b.conn.get(), nullptr, nullptr), TQ_S_OK);
  found.reset(mgr_->GetConn(Loopback(1), 8080));
  EXPECT_EQ(found.get(), b.conn.get());
}

// A frame over the ceiling is refused from its header: nothing of its body
// is read, the connection ends, and the refusal is logged once per peer.
TEST_F(Conn, FrameOverTheCeilingEndsTheConnection) {
  const TQULONG saved = mgr_->max_frame;
  mgr_->max_frame = 1u << 20;
  log_->Reset();
  for (TQULONG flags : {0xBABEu, 0x2BABEu, 0xC0DEu}) {
    Pair p;
    Connect(&p);
    std::thread writer([&] {
      (void)p.peer->Write(tqtest::FrameHeaderBytes(flags, 0, 0, (1u << 20) + 1) +
                          std::string((1u << 20) + 1, 'a') + tqtest::FrameBytes(0xBABE, 0, 0, "next"));
    });
    EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CONN_RECV) << flags;
    EXPECT_EQ(p.conn->Socket(), -1) << flags;
    // The engine's end is closed, so the writer's send fails and it ends;
    // only then is the peer's socket closed under it.
    writer.join();
    p.peer->Close();
  }
  // At the ceiling a frame still passes.
  Pair p;
  Connect(&p);
  std::thread writer([&] { (void)p.peer->Write(tqtest::FrameBytes(0xBABE, 0, 0, std::string(1u << 20, 'b'))); });
  std::string body;
  EXPECT_EQ(Recv(p.conn.get(), nullptr, &body), TQ_S_OK);
  EXPECT_EQ(body.size(), size_t(1) << 20);
  writer.join();
  mgr_->max_frame = saved;
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_FRAMETOOLONG), 1);
}

// A large body costs its own length once: it is read into the buffer
// handed out, not gathered elsewhere and copied.
TEST_F(Conn, LargeBodyIsReadIntoItsBuffer) {
  auto rss = [](const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, field, std::strlen(field)) == 0) kb = std::atol(line + std::strlen(field));
    }
    if (f != nullptr) std::fclose(f);
    return kb;
  };
  // The peak is measured from a reset on (writing 5 resets it).
  auto resetPeak = [] {
    FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear == nullptr) return false;
    std::fputs("5", clear);
    std::fclose(clear);
    return true;
  };
  constexpr size_t kBody = 48u << 20;
  Pair p;
  Connect(&p);
  std::string bytes = tqtest::FrameBytes(0xBABE, 0, 0, std::string(kBody, 'c'));
  // What one buffer of the body's size costs in this build (the sanitizers
  // add their own share to every byte).
  ASSERT_TRUE(resetPeak());
  long before = rss("VmHWM:");
  {
    TQComPtr<ITQBuffer> one(TQCreateBuffer());
    ASSERT_EQ(one->Alloc(TQULONG(kBody)), TQ_S_OK);
    std::memset(one->GetAddress(), 'd', kBody);
  }
  const long once = rss("VmHWM:") - before;
  ASSERT_GT(once, long(kBody / 1024) / 2);
  ASSERT_TRUE(resetPeak());
  before = rss("VmHWM:");
  std::thread writer([&] { (void)p.peer->Write(bytes); });
  TQULONG flags = 0, w1 = 0, w2 = 0;
  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(p.conn->RecvBuffer(&flags, &w1, &w2, buf.put()), TQ_S_OK);
  writer.join();
  const long grown = rss("VmHWM:") - before;
  ASSERT_NE(buf.get(), nullptr);
  EXPECT_EQ(buf->GetSize(), kBody);
  buf.reset();
  EXPECT_LT(grown, once * 3 / 2) << "kB; one buffer costs " << once << " kB";
}

// Frames of every size around the read-ahead's edges arrive whole and in
// order, byte for byte, whether sent in one piece or cut anywhere, and
// whether the read-ahead may grow to them (up to the ceiling) or not: a
// grown read-ahead never hands out a byte twice or one of an older frame.
TEST_F(Conn, FramesArriveWholeWhateverTheReadAheadHolds) {
  const TQULONG saved = mgr_->read_ahead_max;
  const std::size_t sizes[] = {0,     1,     64,    4111,  4112, 4113,  12800, 16384, 16384, 16368,
                               16369, 20464, 20465, 40000, 64,   16384, 70000, 16384, 3,     65520};
  std::vector<std::string> bodies;
  std::string wire;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string body(sizes[i], '\0');
    for (std::size_t k = 0; k < body.size(); ++k) body[k] = char('a' + (i * 7 + k / 97) % 26);
    wire += tqtest::FrameBytes(0xBABE, TQULONG(i), TQULONG(sizes[i]), body);
    bodies.push_back(std::move(body));
  }
  // Cuts of these lengths in turn; 0 sends the rest at once.
  const std::vector<std::vector<std::size_t>> cutPlans = {{0}, {1, 7, 16, 4096, 9000, 3, 65536, 100, 15}};
  for (TQULONG ceiling : {tqconn::kReadAhead, TQULONG(20480), tqconn::kDefaultReadAheadMax}) {
    for (const auto& cuts : cutPlans) {
      mgr_->read_ahead_max = ceiling;
      Pair p;
      Connect(&p);
      std::thread writer([&] {
        std::size_t at = 0;
        for (std::size_t k = 0; at < wire.size(); ++k) {
          std::size_t n = cuts[k % cuts.size()];
          if (n == 0 || n > wire.size() - at) n = wire.size() - at;
          if (!p.peer->Write(wire.substr(at, n))) return;
          at += n;
          if (k % 5 == 4) std::this_thread::sleep_for(1ms);  // the reader meets part of a frame
        }
      });
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        TQULONG flags = 0, w1 = 0, w2 = 0;
        std::string body;
        ASSERT_EQ(Recv(p.conn.get(), &flags, &body, &w1, &w2), TQ_S_OK) << "frame " << i;
        EXPECT_EQ(flags, 0xBABEu);
        EXPECT_EQ(w1, i);
        EXPECT_EQ(w2, sizes[i]);
        EXPECT_TRUE(body == bodies[i]) << "frame " << i << " of " << sizes[i] << " bytes, ceiling " << ceiling;
      }
      writer.join();
    }
  }
  mgr_->read_ahead_max = saved;
}

// A peer that begins a frame and then sends nothing for a receive time-out
// (1 s here) is given up; between frames a quiet peer is waited for.
TEST_F(Conn, PeerStalledMidFrameIsClosed) {
  for (const std::string& part : {tqtest::FrameHeaderBytes(0xBABE, 0, 0, 10).substr(0, 7),
                                  tqtest::FrameHeaderBytes(0xBABE, 0, 0, 10) + "abc"}) {
    Pair p;
    Connect(&p);
    ASSERT_TRUE(p.peer->Write(part));
    std::atomic<bool> returned{false};
    TQSTATUS st = 0;
    std::thread reader([&] {
      st = Recv(p.conn.get(), nullptr, nullptr);
      returned = true;
    });
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 5s)) << part.size();
    p.peer->Close();  // ends the read of an unmended reader
    reader.join();
    EXPECT_EQ(st, TQ_E_CONN_RECV);
  }
}

TEST_F(Conn, EncipheredRoundTripAndAChangedByte) {
  Pair p;
  Connect(&p);
  std::string plain(3000, 'q');
  plain[5] = 'X';
  ASSERT_EQ(p.conn->Send(0x2BABE, 3, 4, reinterpret_cast<unsigned char*>(plain.data()), TQULONG(plain.size()), 0),
            TQ_S_OK);
  RawFrame f;
  ASSERT_TRUE(p.peer->ReadFrame(&f));
  ASSERT_EQ(f.length, plain.size() + 24);
  // Back as it came: deciphered.
  ASSERT_TRUE(p.peer->SendFrame(f.flags, f.word1, f.word2, f.body));
  TQULONG flags = 0, w1 = 0, w2 = 0;
  std::string body;
  ASSERT_EQ(Recv(p.conn.get(), &flags, &body, &w1, &w2), TQ_S_OK);
  EXPECT_EQ(body, plain);
  EXPECT_EQ(flags, 0x2BABEu);
  EXPECT_EQ(w1, 3u);
  // A changed byte anywhere (block, cipher text, tag) is refused and the
  // connection goes on.
  for (size_t at : {size_t(2), size_t(16), size_t(16 + 2999), f.body.size() - 1}) {
    std::string bad = f.body;
    bad[at] ^= 0x01;
    ASSERT_TRUE(p.peer->SendFrame(f.flags, 0, 0, bad));
    EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CRYPT_REFUSED) << at;
  }
  ASSERT_TRUE(p.peer->SendFrame(0xBABE, 0, 0, "ok"));
  EXPECT_EQ(Recv(p.conn.get(), nullptr, &body), TQ_S_OK);
  EXPECT_EQ(body, "ok");
  // An empty body enciphers to the block and the tag.
  ASSERT_EQ(p.conn->Send(0x2BABE, 0, 0, nullptr, 0, 0), TQ_S_OK);
  ASSERT_TRUE(p.peer->ReadFrame(&f));
  EXPECT_EQ(f.length, 24u);
}

TEST_F(Conn, HugeAnnouncedLengthWithFewBytes) {
  Pair p;
  Connect(&p);
  ASSERT_TRUE(p.peer->Write(tqtest::FrameHeaderBytes(0xBABE, 0, 0, 0xFFFFFFF0u) + std::string(100, 'a')));
  ASSERT_TRUE(p.peer->Write(tqtest::FrameHeaderBytes(0x2BABE, 0, 0, 0xFFFFFFF0u) + std::string(100, 'a')));
  p.peer->Close();
  EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CONN_RECV);
  EXPECT_EQ(p.conn->Socket(), -1);
  // Closed: every operation says so.
  EXPECT_EQ(p.conn->Send(0xBABE, 0, 0, nullptr, 0, 0), TQ_E_CONN_CLOSED);
  EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CONN_CLOSED);
}

TEST_F(Conn, LargeFramesFromTwoThreadsNeverInterleave) {
  Pair p;
  Connect(&p);
  constexpr int kFrames = 4;
  constexpr size_t kSize = 1 << 20;
  auto sender = [&](char fill) {
    std::string body(kSize, fill);
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(p.conn->Send(0xBABE, TQULONG(fill), TQULONG(i), reinterpret_cast<unsigned char*>(body.data()),
                             TQULONG(kSize), 0),
                TQ_S_OK);
    }
  };
  std::thread a(sender, 'a'), b(sender, 'b');
  int seen = 0;
  for (int i = 0; i < 2 * kFrames; ++i) {
    RawFrame f;
    ASSERT_TRUE(p.peer->ReadFrame(&f, 30));
    ASSERT_EQ(f.length, kSize);
    EXPECT_EQ(f.body, std::string(kSize, char(f.word1)));
    ++seen;
  }
  a.join();
  b.join();
  EXPECT_EQ(seen, 2 * kFrames);
}

// Lines a peer can cause come once per source and kind, then as counts;
// ends that are no failure (the peer closing between frames, a close on
// this side) log no error or warning, only the close at debug level 1.
TEST_F(Conn, OddFramesAndOrdinaryEndsLeaveTheLogQuiet) {
  TQComPtr<ITQObject> o;
  ASSERT_EQ(module_->CreateConnMgr(o.put()), TQ_S_OK);
  auto* m = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
  m->SetEventLog(log_->AsObject());
  auto complaints = [] {
    int n = 0;
    for (auto& l : log_->Lines()) n += (l.type & (TQEVENT_ERROR | TQEVENT_WARNING)) != 0;
    return n;
  };
  {
    Pair p;
    Connect(&p, m);
    log_->Reset();
    constexpr int kRounds = 1000;
    std::thread writer([&] {
      std::string bytes;
      for (int i = 0; i < kRounds; ++i) {
        bytes += tqtest::FrameBytes(0xC0DE, 0, 0, "abcd") + tqtest::FrameBytes(0xC0DE, 0, 0, Control(7, 5)) +
                 tqtest::FrameBytes(0x1234, 0, 0, "x");
      }
      bytes += tqtest::FrameBytes(0xBABE, 0, 0, "last");
      EXPECT_TRUE(p.peer->Write(bytes));
    });
    std::string body;
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(Recv(p.conn.get(), nullptr, &body), TQ_E_CONN_KIND) << i;
    EXPECT_EQ(Recv(p.conn.get(), nullptr, &body), TQ_S_OK);
    EXPECT_EQ(body, "last");
    writer.join();
    EXPECT_EQ(CountId(log_, TQ_E_CONN_KIND), 1);
    EXPECT_EQ(CountId(log_, TQ_E_CONN_CONTROL), 2);  // a short one, an unknown code
    EXPECT_EQ(complaints(), 3);
    // The peer closes between frames: the normal end.
    log_->Reset();
    p.peer->Close();
    EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CONN_RECV);
    EXPECT_LT(p.conn->Socket(), 0);
    EXPECT_EQ(log_->Lines().size(), 0u);
  }
  for (TQULONG level : {0u, 1u}) {
    SCOPED_TRACE(level);
    module_->SetDebugLevel(level);
    {
      Pair p;
      Connect(&p, m);
      log_->Reset();
      p.peer->Close();
      EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CONN_RECV);
      EXPECT_EQ(complaints(), 0);
      EXPECT_EQ(CountId(log_, TQ_MSG_CONN_CLOSED), int(level));
    }
    {
      // Closed on this side while its reader waits (a stop).
      Pair p;
      Connect(&p, m);
      log_->Reset();
      std::thread reader([&] { EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CONN_RECV); });
      std::this_thread::sleep_for(100ms);
      p.conn->Close();
      reader.join();
      EXPECT_EQ(complaints(), 0);
    }
  }
  module_->SetDebugLevel(0);
  // A peer that ends inside a frame is still a failed read, logged once
  // per source and then counted; the line names the peer's own port.
  for (int i = 0; i < 3; ++i) {
    Pair p;
    Connect(&p, m);
    log_->Reset();
    ASSERT_TRUE(p.peer->Write(tqtest::FrameBytes(0xBABE, 0, 0, "whole").substr(0, 10)));
    p.peer->Close();
    EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CONN_RECV);
    EXPECT_EQ(CountId(log_, TQ_E_CONN_RECV), i == 0 ? 1 : 0);
    for (auto& l : log_->Lines()) EXPECT_EQ(l.text.find(" port 0)"), std::string::npos) << l.text;
  }
  m->Shutdown();
}

// Enciphered frames that cannot be deciphered, too short for the block and
// the tag or arriving where there is no key, are refused frame by frame and
// logged once per source and kind, then counted: a peer that sends them
// cannot grow the log.
TEST_F(Conn, UndecipherableFramesLeaveTheLogQuiet) {
  auto complaints = [] {
    int n = 0;
    for (auto& l : log_->Lines()) n += (l.type & (TQEVENT_ERROR | TQEVENT_WARNING)) != 0;
    return n;
  };
  // A second module, which looks for the crypt service while the context
  // has none; the context's objects are put back afterwards.
  TQComPtr<TQConnModule> keyless(new TQConnModule);
  ASSERT_EQ(keyless->Init(ctx_->AsObject()), TQ_S_OK);
  ctx_->SetObject("IID_ITQModuleConn", 0, 0, 0, module_->AsObject(), nullptr, nullptr, 0);
  ctx_->SetObject("IID_ITQConnMgr", 0, 0, 0, static_cast<ITQConnMgr*>(mgr_), nullptr, nullptr, 0);
  struct CryptBack {
    ~CryptBack() { ctx_->SetObject("IID_ITQModuleCrypt", 0, 0, 0, crypt_, nullptr, nullptr, 0); }
  } back;
  for (TQConnModule* module : {module_, keyless.get()}) {
    const bool keyed = module == module_;
    SCOPED_TRACE(keyed ? "keyed" : "keyless");
    if (!keyed) ctx_->SetObject("IID_ITQModuleCrypt", 0, 0, 0, nullptr, nullptr, nullptr, 0);
    TQComPtr<ITQObject> o;
    ASSERT_EQ(module->CreateConnMgr(o.put()), TQ_S_OK);
    auto* m = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
    m->SetEventLog(log_->AsObject());
    {
      Pair p;
      Connect(&p, m);
      log_->Reset();
      for (int round = 0; round < 50; ++round) {
        for (std::size_t length : {0, 1, 16, 23, keyed ? 0 : 40}) {
          ASSERT_TRUE(p.peer->SendFrame(0x2BABE, 0, 0, std::string(length, 'z')));
          EXPECT_NE(Recv(p.conn.get(), nullptr, nullptr), TQ_S_OK) << length;
        }
      }
      std::string body;
      ASSERT_TRUE(p.peer->SendFrame(0xBABE, 0, 0, "ok"));
      EXPECT_EQ(Recv(p.conn.get(), nullptr, &body), TQ_S_OK);
      EXPECT_EQ(body, "ok");
    }
    m->Shutdown();
    EXPECT_EQ(CountId(log_, keyed ? TQ_E_CONN_NOMEMORY : TQ_E_CONN_NOCRYPT), 1);
    EXPECT_LE(complaints(), 2);  // the first, then its count
    EXPECT_LE(log_->Lines().size(), 2u);
  }
}

TEST_F(Conn, PeerCloseThenSend) {
  Pair p;
  Connect(&p);
  p.peer->Close();
  // Writing into a connection the peer has left fails (no signal ends the
  // process) and leaves the connection open.
  unsigned char body[4096] = {};
  TQSTATUS st = TQ_S_OK;
  for (int i = 0; i < 200 && st == TQ_S_OK; ++i) st = p.conn->Send(0xBABE, 0, 0, body, sizeof body, 0);
  EXPECT_EQ(st, TQ_E_CONN_SEND);
  EXPECT_GE(p.conn->Socket(), 0);
  EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CONN_RECV);
  EXPECT_EQ(p.conn->Send(0xBABE, 0, 0, body, 1, 0), TQ_E_CONN_CLOSED);
}

// A frame whose sender says another follows at once waits in the kernel
// for it, and both reach the peer in one segment, byte for byte as two
// frames.  A stream asks it for its next send only, never for its last.
TEST_F(Conn, FrameFollowedAtOnceLeavesWithTheNext) {
  Pair p;
  Connect(&p);
  auto readable = [&](int ms) {
    pollfd q{p.peer->fd(), POLLIN, 0};
    return poll(&q, 1, ms) == 1;
  };
  // Everything waiting, in one receive.
  auto take = [&] {
    std::string bytes(256, '\0');
    const ssize_t n = recv(p.peer->fd(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(n > 0 ? std::size_t(n) : 0);
    return Hex(bytes);
  };
  unsigned char hd[] = {'h', 'd'};
  ASSERT_EQ(p.conn->Send(0xF00D, 0, 3, hd, 2, TQCONN_SEND_MORE), TQ_S_OK);
  EXPECT_FALSE(readable(50)) << "held for the next frame";
  ASSERT_EQ(p.conn->Send(0xBEEF, 0, 3, hd, 1, 0), TQ_S_OK);
  ASSERT_TRUE(readable(5000));
  EXPECT_EQ(take(), "0000F00D00000000000000030000000268640000BEEF00000000000000030000000168");

  TQComPtr<ITQStream> s;
  ASSERT_EQ(p.conn->CreateStream(0x10, 4, s.put()), TQ_S_OK);
  TQULONG attributes = 0x10 | TQCONN_STREAM_MORE;
  ASSERT_EQ(s->SetAttributes(0, &attributes), TQ_S_OK);
  ASSERT_EQ(s->Send(0, "h", 1), TQ_S_OK);
  EXPECT_FALSE(readable(50)) << "held for the next send";
  ASSERT_EQ(s->GetAttributes(0, &attributes), TQ_S_OK);
  EXPECT_EQ(attributes, 0x10u) << "for one send only";
  ASSERT_EQ(s->Send(7, "p", 1), TQ_S_OK);
  ASSERT_TRUE(readable(5000));
  EXPECT_EQ(take(), "0000F00D00000000000000040000000168"
                    "0000F00D00000007000000040000000170");
  // A last send never waits, whatever the attributes say.
  attributes = 0x10 | TQCONN_STREAM_MORE;
  ASSERT_EQ(s->SetAttributes(0, &attributes), TQ_S_OK);
  ASSERT_EQ(s->Send(0x11000000, "e", 1), TQ_S_OK);
  EXPECT_TRUE(readable(50));
  EXPECT_EQ(take(), "0000BEEF00000000000000040000000165");
}

TEST_F(Conn, SmallReadsShareOneReceive) {
  Pair p;
  Connect(&p);
  module_->SetDebugLevel(4);
  // Header and a 4-byte body in one segment: the header read takes all 20
  // bytes, the body read is served from what was read ahead.
  ASSERT_TRUE(p.peer->Write(tqtest::FrameBytes(0xBABE, 0, 0, "body")));
  std::this_thread::sleep_for(50ms);
  log_->Reset();
  std::string body;
  ASSERT_EQ(Recv(p.conn.get(), nullptr, &body), TQ_S_OK);
  EXPECT_EQ(body, "body");
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_RECEIVED), 1);
}

// ---------------------------------------------------------------------------
// Pending replies.

TEST_F(Conn, CallbackRequestsRepliesAndIds) {
  Pair p;
  Connect(&p);
  TQComPtr<Recorder> rec(new Recorder);
  TQComPtr<ITQBuffer> body(MakeBuffer("req"));
  for (std::uintptr_t user : {std::uintptr_t(100), std::uintptr_t(200), ~std::uintptr_t(0)}) {
    ASSERT_EQ(p.conn->SendBufferRequestCallback(0x03000001, body.get(), rec.get(), user), TQ_S_OK);
  }
  std::vector<TQULONG> ids;
  for (int i = 0; i < 3; ++i) {
    RawFrame f;
    ASSERT_TRUE(p.peer->ReadFrame(&f));
    EXPECT_EQ(f.flags, 0xBABEu);
    EXPECT_EQ(f.body, "req");
    ids.push_back(f.word2);
  }
  EXPECT_EQ(ids, (std::vector<TQULONG>{1, 3, 5}));
  // A part and a final reply for id 3: two callbacks, then the entry is gone.
  ASSERT_TRUE(p.peer->Write(tqtest::FrameBytes(0xF00D, 11, 3, "part") + tqtest::FrameBytes(0xDEAF, 12, 3, "end") +
                            tqtest::FrameBytes(0xBABE, 0, 0, "")));
  ASSERT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_S_OK);
  ASSERT_TRUE(WaitFor([&] { return rec->ReplyCount() == 2; }));
  EXPECT_EQ(rec->replies[0].body, "part");
  EXPECT_EQ(rec->replies[0].word1, 11u);
  EXPECT_EQ(rec->replies[0].user, 200u);
  EXPECT_EQ(rec->replies[1].flags, 0xDEAFu);
  EXPECT_EQ(p.conn->PendingCount(), 2u);
  // Closing tells the two open requests once each.
  p.conn->Close();
  p.conn->Close();
  {
    std::lock_guard<std::mutex> g(rec->mu);
    EXPECT_EQ(rec->closes, (std::vector<std::uintptr_t>{100, ~std::uintptr_t(0)}));
  }
  EXPECT_EQ(p.conn->PendingCount(), 0u);
  EXPECT_EQ(p.conn->SendBufferRequestCallback(0, body.get(), rec.get(), 0), TQ_E_CONN_CLOSED);
  EXPECT_EQ(p.conn->SendBufferRequestCallback(0, body.get(), nullptr, 0), TQ_E_INVALIDARG);
  body.reset();
  p.conn.reset();
  {
    std::lock_guard<std::mutex> g(rec->mu);
    EXPECT_EQ(rec->closes.size(), 2u);
  }
}

TEST_F(Conn, QueueModeRequests) {
  Pair p;
  Connect(&p);
  TQComPtr<ITQBuffer> body(MakeBuffer("q"));
  TQComPtr<ITQEvent> ev;
  ASSERT_EQ(p.conn->SendBufferRequest(0x03000001, body.get(), ev.put()), TQ_S_OK);
  ASSERT_NE(ev.get(), nullptr);
  RawFrame f;
  ASSERT_TRUE(p.peer->ReadFrame(&f));
  EXPECT_NE(f.word2, 0u);
  EXPECT_EQ(f.word2 % 2, 0u);
  TQComPtr<ITQBuffer> got;
  TQULONG w1 = 0;
  EXPECT_EQ(p.conn->GetNextBuffer(ev.get(), TQCONN_NOWAIT, got.put(), &w1), TQ_S_CONN_NOTHING);
  EXPECT_EQ(p.conn->PendingCount(), 1u);
  ASSERT_TRUE(p.peer->Write(tqtest::FrameBytes(0xF00D, 21, f.word2, "one") +
                            tqtest::FrameBytes(0xBEEF, 0, f.word2, "") + tqtest::FrameBytes(0xBABE, 0, 0, "")));
  ASSERT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_S_OK);
  EXPECT_EQ(p.conn->GetNextBuffer(ev.get(), TQCONN_WAIT, got.put(), &w1), TQ_S_OK);
  EXPECT_EQ(BodyOf(got.get()), "one");
  EXPECT_EQ(w1, 21u);
  EXPECT_EQ(p.conn->GetNextBuffer(ev.get(), TQCONN_WAIT, got.put(), &w1), TQ_S_CONN_ENDED);
  EXPECT_EQ(BodyOf(got.get()), "");
  got.reset();
  EXPECT_EQ(p.conn->PendingCount(), 0u);
  TQComPtr<ITQEvent> refused;
  EXPECT_EQ(p.conn->SendBufferWithEvent(0xF00D, 0, 0, 0, body.get(), refused.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(p.conn->GetNextBuffer(nullptr, 1, got.put(), &w1), TQ_E_INVALIDARG);
}

TEST_F(Conn, CloseWakesQueueModeWaiters) {
  for (bool drained : {false, true}) {
    SCOPED_TRACE(drained ? "after drained replies" : "nothing queued");
    Pair p;
    Connect(&p);
    std::atomic<TQULONG> word2{0};
    std::atomic<int> parts{0};
    TQSTATUS result = 0;
    ITQBuffer* last = reinterpret_cast<ITQBuffer*>(1);
    std::thread waiter([&] {
      TQComPtr<ITQBuffer> body(MakeBuffer("w"));
      TQComPtr<ITQEvent> ev;
      ASSERT_EQ(p.conn->SendBufferRequest(0, body.get(), ev.put()), TQ_S_OK);
      body.reset();
      RawFrame f;
      ASSERT_TRUE(p.peer->ReadFrame(&f));
      word2 = f.word2;
      TQULONG w1 = 0;
      ITQBuffer* got = nullptr;  // plain: the call that ends the loop must clear the last part
      while ((result = p.conn->GetNextBuffer(ev.get(), TQCONN_WAIT, &got, &w1)) == TQ_S_OK) {
        ++parts;
        got->Release();
      }
      last = got;
    });
    ASSERT_TRUE(WaitFor([&] { return word2.load() != 0; }));
    if (drained) {
      ASSERT_TRUE(p.peer->Write(tqtest::FrameBytes(0xF00D, 0, word2, "p") + tqtest::FrameBytes(0xBABE, 0, 0, "")));
      ASSERT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_S_OK);
      ASSERT_TRUE(WaitFor([&] { return parts.load() == 1; }));
    }
    std::this_thread::sleep_for(50ms);
    p.conn->Close();
    waiter.join();
    EXPECT_EQ(result, TQ_E_CONN_BADNODE);
    EXPECT_EQ(last, nullptr);
  }
}

TEST_F(Conn, ReaderBlockedInReceiveWakesOnClose) {
  Pair p;
  Connect(&p);
  std::atomic<TQSTATUS> st{0};
  std::thread reader([&] { st = Recv(p.conn.get(), nullptr, nullptr); });
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  p.conn->Close();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);  // before the receive time-out
  EXPECT_EQ(st.load(), TQ_E_CONN_RECV);
}

TEST_F(Conn, NoThreadLeftBehind) {
  const int before = ThreadCount();
  for (int i = 0; i < 5; ++i) {
    Pair p;
    Connect(&p);
  }
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; })) << ThreadCount() << " vs " << before;
}

TEST_F(Conn, WithoutCallbackThread) {
  // A manager without a thread module: no callback thread, callback
  // requests are refused, queue mode still works.
  TQComPtr<ITQObject> o;
  ASSERT_EQ(module_->CreateConnMgr(o.put()), TQ_S_OK);
  auto* bare = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
  const int before = ThreadCount();
  Pair p;
  Connect(&p, bare);
  EXPECT_EQ(ThreadCount(), before);
  TQComPtr<Recorder> rec(new Recorder);
  TQComPtr<ITQBuffer> body(MakeBuffer("x"));
  EXPECT_EQ(p.conn->SendBufferRequestCallback(0, body.get(), rec.get(), 0), TQ_E_CONN_NOCALLBACK);
  body.reset();
  rec.reset();
  p.conn->Close();
  p.conn.reset();
}

// ---------------------------------------------------------------------------
// Manager.

TEST_F(Conn, MakeConnReusesAndRefuses) {
  tqtest::RawListener l;
  TQComPtr<ITQConn> a, b;
  TQUSHORT created = 9;
  ASSERT_EQ(mgr_->MakeConn(Loopback(1), l.Port(), a.put(), &created), TQ_S_OK);
  EXPECT_EQ(created, 1);
  ASSERT_EQ(mgr_->MakeConn(Loopback(1), l.Port(), b.put(), &created), TQ_S_OK);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(static_cast<TQConn*>(a.get())->BreakDetection());
  b.reset();
  ITQConn* c = nullptr;
  EXPECT_EQ(mgr_->MakeConn(0xFFFFFFFFu, 80, &c, &created), TQ_E_CONN_BROADCAST);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(mgr_->MakeConn(Loopback(1), 80, nullptr, nullptr), TQ_E_INVALIDARG);
  // Nothing listens at 127.0.0.2 on that port.
  EXPECT_EQ(mgr_->MakeConn(Loopback(2), l.Port(), &c, nullptr), TQ_E_CONN_CONNECT);
  TQComPtr<ITQConnAccept> acc;
  EXPECT_EQ(mgr_->MakeConnAccept(0, acc.put()), TQ_E_CONN_PORT);
  // Shutdown closes every connection of the table.
  ASSERT_EQ(mgr_->Shutdown(), TQ_S_OK);
  EXPECT_EQ(static_cast<TQConn*>(a.get())->Socket(), -1);
  EXPECT_EQ(mgr_->GetConn(Loopback(1), l.Port()), nullptr);
}

// A listener on 127.0.0.1 that answers no connect: its queue (backlog 0)
// is full, so the system drops every further SYN.  Closing it makes the
// pending connects fail at their next SYN.
class BlackHole {
 public:
  BlackHole() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fd_ = fd;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Loopback(1);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    // Fill the queue until a connect stays unanswered.
    for (int i = 0; i < 16; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
      pollfd p{c, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~BlackHole() {
    Open();
    for (int c : fillers_) close(c);
  }
  std::uint16_t Port() const { return port_; }
  bool Full() const { return full_; }
  // The listener goes: connects to it end.
  void Open() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
  }

 private:
  std::atomic<int> fd_{-1};
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// A connect to a peer that never answers ends at the connect deadline, and
// meanwhile the connections already made are looked up and closed at once.
TEST_F(Conn, UnansweredConnectHoldsUpNoOtherCall) {
  BlackHole hole;
  ASSERT_TRUE(hole.Full());
  tqtest::RawListener healthy;
  TQComPtr<ITQConn> good;
  ASSERT_EQ(mgr_->MakeConn(Loopback(1), healthy.Port(), good.put(), nullptr), TQ_S_OK);
  const int peer = healthy.Accept();
  ASSERT_GE(peer, 0);
  const TQULONG saved = mgr_->connect_timeout;
  mgr_->connect_timeout = 2;
  std::atomic<TQSTATUS> holeStatus{0};
  std::atomic<bool> ended{false};
  std::chrono::steady_clock::duration holeTook{};
  std::thread caller([&] {
    const auto start = std::chrono::steady_clock::now();
    ITQConn* c = nullptr;
    holeStatus = mgr_->MakeConn(Loopback(1), hole.Port(), &c, nullptr);
    holeTook = std::chrono::steady_clock::now() - start;
    ended = true;
    if (c != nullptr) c->Release();
  });
  // Should the connect not end by itself, the hole opens after a while.
  std::thread watchdog([&] {
    (void)WaitFor([&] { return ended.load(); }, 4s);
    hole.Open();
  });
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  TQComPtr<ITQConn> again;
  TQUSHORT created = 9;
  EXPECT_EQ(mgr_->MakeConn(Loopback(1), healthy.Port(), again.put(), &created), TQ_S_OK);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(again.get(), good.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the look-up waited for the other connect";
  again.reset();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(good->Close(), TQ_S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the close waited for the other connect";
  EXPECT_EQ(mgr_->GetConn(Loopback(1), healthy.Port()), nullptr);
  caller.join();
  watchdog.join();
  EXPECT_EQ(holeStatus.load(), TQ_E_CONN_CONNECT);
  EXPECT_GE(holeTook, 1500ms);
  EXPECT_LT(holeTook, 3500ms) << "the connect kept no deadline";
  mgr_->connect_timeout = saved;
  close(peer);
}

TEST_F(Conn, ListenerBindsTheConfiguredAddress) {
  // A free port on 127.0.0.1.
  TQUSHORT port;
  {
    tqtest::RawListener probe;
    port = probe.Port();
  }
  TQComPtr<ITQConnAccept> acc;
  ASSERT_EQ(mgr_->MakeConnAccept(port, acc.put()), TQ_S_OK);
  std::atomic<ITQConn*> accepted{nullptr};
  std::thread t([&] {
    ITQConn* c = nullptr;
    EXPECT_EQ(acc->Accept(&c), TQ_S_OK);
    accepted = c;
  });
  int fd = -1;
  ASSERT_TRUE(WaitFor([&] { return (fd = RawPeer::Connect(Loopback(1), port)) >= 0; }));
  RawPeer peer(fd);
  t.join();
  ASSERT_NE(accepted.load(), nullptr);
  TQComPtr<TQConn> connRef(static_cast<TQConn*>(accepted.load()));
  TQConn* conn = connRef.get();
  EXPECT_FALSE(conn->BreakDetection());
  // Not reachable at another loopback address.
  EXPECT_LT(RawPeer::Connect(Loopback(2), port), 0);
  // The peer's control frame enters it under its listening port.
  ASSERT_TRUE(
      peer.Write(tqtest::FrameBytes(0xC0DE, 0, 0, Control(0xA0, 0x12345)) + tqtest::FrameBytes(0xBABE, 0, 0, "")));
  ASSERT_EQ(Recv(conn, nullptr, nullptr), TQ_S_OK);
  TQComPtr<TQConn> found(mgr_->GetConn(Loopback(1), 0x2345));
  EXPECT_EQ(found.get(), conn);
  found.reset();
  conn->Close();
  connRef.reset();
  acc->Close();
  TQComPtr<ITQConn> c;
  EXPECT_EQ(acc->Accept(c.put()), TQ_E_FAIL);
}

// A burst of connections while the listener's thread is busy elsewhere
// waits in the listen queue: every connect completes at once rather than
// after SYN retransmits or a reset.
TEST_F(Conn, ListenQueueHoldsABurstOfConnections) {
  TQUSHORT port;
  {
    tqtest::RawListener probe;
    port = probe.Port();
  }
  TQComPtr<ITQConnAccept> acc;
  ASSERT_EQ(mgr_->MakeConnAccept(port, acc.put()), TQ_S_OK);
  // One Accept opens the listener; after it nothing accepts for a while.
  std::thread t([&] {
    TQComPtr<ITQConn> c;
    EXPECT_EQ(acc->Accept(c.put()), TQ_S_OK);
    if (c) c->Close();
  });
  int first = -1;
  ASSERT_TRUE(WaitFor([&] { return (first = RawPeer::Connect(Loopback(1), port)) >= 0; }));
  RawPeer opener(first);
  t.join();
  constexpr int kBurst = 64;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = Loopback(1);
    const int rc = connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    fds.push_back(fd);
  }
  // Within half a second, far less than the first SYN retransmit.
  int connected = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    if (poll(&p, 1, 500) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++connected;
  }
  EXPECT_EQ(connected, kBurst);
  for (int fd : fds) ::close(fd);
  acc->Close();
}

// A listener closed while its Accept waits (a clean stop) ends it quietly.
TEST_F(Conn, ListenerClosedDuringAcceptLogsNothing) {
  TQUSHORT port;
  {
    tqtest::RawListener probe;
    port = probe.Port();
  }
  TQComPtr<ITQConnAccept> acc;
  ASSERT_EQ(mgr_->MakeConnAccept(port, acc.put()), TQ_S_OK);
  std::atomic<TQSTATUS> st{TQ_S_OK};
  std::atomic<bool> returned{false};
  std::thread t([&] {
    TQComPtr<ITQConn> c;
    st = acc->Accept(c.put());
    returned = true;
  });
  // Until the listener is open (its port takes connections).
  int probe = -1;
  ASSERT_TRUE(WaitFor([&] { return (probe = RawPeer::Connect(Loopback(1), port)) >= 0; }));
  ::close(probe);
  t.join();
  std::thread again([&] {
    TQComPtr<ITQConn> c;
    st = acc->Accept(c.put());
  });
  std::this_thread::sleep_for(100ms);
  log_->Reset();
  acc->Close();
  again.join();
  EXPECT_EQ(st.load(), TQ_E_FAIL);
  EXPECT_EQ(log_->Lines().size(), 0u);
}

// A connection to 127.0.0.1 `port` from a socket bound to `from`.
int ConnectFrom(TQULONG from, TQUSHORT port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = from;
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = Loopback(1);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 ||
      connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Conn, ListenerAcceptsOnlyConfiguredEngines) {
  // Engine 2 on 127.0.0.1 (also this engine's default host), engine 5 on
  // 127.0.0.4; 127.0.0.3 is no engine's host.
  TQComPtr<tqtest::MemKey> current(new tqtest::MemKey);
  current->PutString("ENG", "Main", "2");
  current->PutString("ENG\\2", "Host", "127.0.0.1");
  current->PutString("ENG\\5", "Host", "127.0.0.4");
  current->PutDword("ENG\\7", "Port", 4000);  // no host: adds nothing
  ctx_->SetObject(TQ_CTX_KEY_CURRENT, 0, 0, 0, current->AsObject(), nullptr, nullptr, 0);
  TQComPtr<ITQObject> o;
  ASSERT_EQ(module_->CreateConnMgr(o.put()), TQ_S_OK);
  auto* m = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
  m->refusal_interval = 1;
  EXPECT_TRUE(m->IsEngineHost(Loopback(1)));
  EXPECT_TRUE(m->IsEngineHost(Loopback(4)));
  EXPECT_FALSE(m->IsEngineHost(Loopback(3)));
  EXPECT_FALSE(m->IsEngineHost(0));
  m->SetEventLog(log_->AsObject());

  TQUSHORT port;
  {
    tqtest::RawListener probe;
    port = probe.Port();
  }
  TQComPtr<ITQConnAccept> acc;
  ASSERT_EQ(m->MakeConnAccept(port, acc.put()), TQ_S_OK);
  log_->Reset();
  std::vector<TQComPtr<ITQConn>> accepted;
  std::thread t([&] {
    for (int i = 0; i < 2; ++i) {
      TQComPtr<ITQConn> c;
      EXPECT_EQ(acc->Accept(c.put()), TQ_S_OK);
      accepted.push_back(std::move(c));
    }
  });
  // The stranger is closed at once: its read sees the end, and the same
  // Accept goes on to take the configured engines.  Only its first
  // refusal is logged at once.
  for (int i = 0; i < 3; ++i) {
    int stranger = -1;
    ASSERT_TRUE(WaitFor([&] { return (stranger = ConnectFrom(Loopback(3), port)) >= 0; }));
    RawPeer refused(stranger);
    std::string got;
    EXPECT_FALSE(refused.ReadExactly(1, &got, 5));
  }
  int fd1 = ConnectFrom(Loopback(1), port);
  ASSERT_GE(fd1, 0);
  RawPeer engine2(fd1);
  int fd4 = ConnectFrom(Loopback(4), port);
  ASSERT_GE(fd4, 0);
  RawPeer engine5(fd4);
  t.join();
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(static_cast<TQConn*>(accepted[0].get())->PeerIP(), Loopback(1));
  EXPECT_EQ(static_cast<TQConn*>(accepted[1].get())->PeerIP(), Loopback(4));
  for (TQComPtr<ITQConn>& c : accepted) {
    if (!c) continue;
    c->Close();
    c.reset();
  }
  int refusals = 0;
  for (auto& l : log_->Lines()) {
    if (l.text.find(Tag(TQ_MSG_CONN_PEERREFUSED)) == std::string::npos) continue;
    ++refusals;
    EXPECT_NE(l.text.find("127.0.0.3"), std::string::npos) << l.text;
    EXPECT_NE(l.text.find(std::to_string(port)), std::string::npos) << l.text;
  }
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_REFUSALCOUNT), 0);

  // The list of engines is read at each connection: engine 5 removed from
  // the store is refused from then on.  A refusal after the interval
  // writes the count of the ones held back, and the stranger, quiet for
  // the interval, is a first again.
  TQComPtr<ITQGDSKey> eng;
  ASSERT_EQ(current->GetSubKey("ENG", eng.put()), TQ_S_OK);
  ASSERT_EQ(eng->DeleteKey("5"), TQ_S_OK);
  eng.reset();
  EXPECT_FALSE(m->IsEngineHost(Loopback(4)));
  std::this_thread::sleep_for(1100ms);
  std::thread t2([&] {
    TQComPtr<ITQConn> c;
    EXPECT_EQ(acc->Accept(c.put()), TQ_S_OK);
    accepted.clear();
    accepted.push_back(std::move(c));
  });
  for (TQULONG from : {Loopback(4), Loopback(3)}) {
    int fd = ConnectFrom(from, port);
    ASSERT_GE(fd, 0);
    RawPeer refused(fd);
    std::string got;
    EXPECT_FALSE(refused.ReadExactly(1, &got, 5));
  }
  int fd2 = ConnectFrom(Loopback(1), port);
  ASSERT_GE(fd2, 0);
  RawPeer engine2again(fd2);
  t2.join();
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_NE(accepted[0].get(), nullptr);
  EXPECT_EQ(static_cast<TQConn*>(accepted[0].get())->PeerIP(), Loopback(1));
  accepted[0]->Close();
  accepted[0].reset();
  std::vector<std::string> lines;
  for (auto& l : log_->Lines()) {
    if (l.text.find(Tag(TQ_MSG_CONN_PEERREFUSED)) != std::string::npos ||
        l.text.find(Tag(TQ_MSG_CONN_REFUSALCOUNT)) != std::string::npos) {
      lines.push_back(l.text);
    }
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("127.0.0.4"), std::string::npos) << lines[1];  // its first refusal
  EXPECT_NE(lines[2].find(Tag(TQ_MSG_CONN_REFUSALCOUNT)), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("2 more"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("127.0.0.3"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(Tag(TQ_MSG_CONN_PEERREFUSED)), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("127.0.0.3"), std::string::npos) << lines[3];
  ctx_->SetObject(TQ_CTX_KEY_CURRENT, 0, 0, 0, nullptr, nullptr, nullptr, 0);
  current.reset();
  acc->Close();
  acc.reset();
}

// A flood of refusals from one address writes two lines, not one per
// connection.
TEST_F(Conn, RefusalFloodIsCounted) {
  TQComPtr<ITQObject> o;
  ASSERT_EQ(module_->CreateConnMgr(o.put()), TQ_S_OK);
  auto* m = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
  m->SetEventLog(log_->AsObject());
  log_->Reset();
  for (int i = 0; i < 1000; ++i) {
    m->Refused(Loopback(3), "connections",
               [&] { m->Log(TQ_MSG_CONN_PEERREFUSED, TQEVENT_WARNING, "127.0.0.3", TQLONG(1)); });
  }
  // More sources than the table tells apart share one count.
  for (TQULONG i = 0; i < TQConnMgr::kRefusalSources + 10; ++i) {
    m->Refused(htonl(0x0A000000u + i), "connections",
               [&] { m->Log(TQ_MSG_CONN_PEERREFUSED, TQEVENT_WARNING, "x", TQLONG(1)); });
  }
  m->Shutdown();  // writes the counts held back
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_PEERREFUSED), 1 + int(TQConnMgr::kRefusalSources) - 1);
  bool counted = false, others = false;
  for (auto& l : log_->Lines()) {
    if (l.text.find(Tag(TQ_MSG_CONN_REFUSALCOUNT)) == std::string::npos) continue;
    counted |= l.text.find("999 more") != std::string::npos && l.text.find("127.0.0.3") != std::string::npos;
    others |= l.text.find("11 more") != std::string::npos && l.text.find("other addresses") != std::string::npos;
  }
  EXPECT_TRUE(counted);
  EXPECT_TRUE(others);
}

TEST_F(Conn, NotificationsAndCookies) {
  TQComPtr<ITQObject> o;
  ASSERT_EQ(module_->CreateConnMgr(o.put()), TQ_S_OK);
  auto* m = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
  TQComPtr<Recorder> recRef(new Recorder);
  Recorder* rec = recRef.get();
  TQULONG cookie = 7;
  EXPECT_EQ(m->AddNotify(rec, 0, 1, 0, &cookie), TQ_E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(m->AddNotify(nullptr, 0, 0, 0, &cookie), TQ_E_INVALIDARG);
  TQComPtr<ITQNotifySource> ns;
  ASSERT_EQ(TQAs(m, ns), TQ_S_OK);
  std::vector<TQULONG> cookies;
  for (std::uintptr_t user : {1, 2, 3}) {
    ASSERT_EQ(ns->AddNotify(rec, 0, 0, user, &cookie), TQ_S_OK);
    cookies.push_back(cookie);
  }
  EXPECT_EQ(cookies, (std::vector<TQULONG>{1, 2, 3}));
  EXPECT_EQ(ns->DelNotify(2), TQ_S_OK);
  EXPECT_EQ(ns->DelNotify(99), TQ_S_OK);
  ns.reset();
  TQComPtr<ITQConnAccept> acc;
  ASSERT_EQ(m->MakeConnAccept(4000, acc.put()), TQ_S_OK);
  {
    std::lock_guard<std::mutex> g(rec->mu);
    ASSERT_EQ(rec->notes.size(), 2u);
    EXPECT_EQ(rec->notes[0].code, TQCONN_NOTIFY_ACCEPT);
    EXPECT_EQ(rec->notes[0].user, 3u);  // newest first
    EXPECT_EQ(rec->notes[1].user, 1u);
    EXPECT_EQ(rec->notes[0].object, reinterpret_cast<std::uintptr_t>(acc.get()));
    EXPECT_EQ(rec->notes[0].source, m->AsObject());
  }
  acc.reset();
  o.reset();
}

TQSTATUS Statistics(ITQObject* target, ITQContext* ctx, const std::vector<TQUSHORT>& codes, TQULONG outSize,
                    std::vector<TQULONG>* values, size_t inSize = 0) {
  std::vector<unsigned char> input;
  tqbytes::append16(&input, TQUSHORT(codes.size()));
  for (TQUSHORT c : codes) tqbytes::append16(&input, c);
  if (inSize != 0) input.resize(inSize);
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  TQComPtr<ITQBuffer> inbuf(TQCreateBuffer());
  TQComPtr<ITQBuffer> outbuf(TQCreateBuffer());
  inbuf->Alloc(TQULONG(input.size()));
  std::memcpy(inbuf->GetAddress(), input.data(), input.size());
  outbuf->Alloc(outSize);
  std::memset(outbuf->GetAddress(), 0xEE, outSize);
  TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(inbuf.get())));
  TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(outbuf.get())));
  TQSetValListInt(in.get(), "gencmd", 140);
  TQComPtr<ITQAdmin> admin;
  EXPECT_EQ(TQAs(target, admin), TQ_S_OK);
  TQSTATUS st = admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, ctx, nullptr);
  admin.reset();
  values->clear();
  const unsigned char* p = outbuf->GetAddress();
  for (TQULONG i = 0; i + 4 <= outSize; i += 4) values->push_back(tqbytes::get32(p + i));
  return st;
}

TEST_F(Conn, CountersByAdministration) {
  TQComPtr<ITQObject> o;
  ASSERT_EQ(module_->CreateConnMgr(o.put()), TQ_S_OK);
  auto* m = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
  {
    Pair p;
    Connect(&p, m);
    unsigned char b[10] = {};
    ASSERT_EQ(p.conn->Send(0xBABE, 0, 0, b, 10, 0), TQ_S_OK);
    ASSERT_TRUE(p.peer->Write(tqtest::FrameBytes(0xBABE, 0, 0, "1234567")));
    ASSERT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_S_OK);
  }
  std::vector<TQULONG> v;
  ITQContext* ctx = ctx_;
  EXPECT_EQ(Statistics(m->AsObject(), ctx, {10, 20, 50, 60, 70, 80}, 24, &v), TQ_S_OK);
  EXPECT_EQ(v, (std::vector<TQULONG>{1, 0, 1, 10, 1, 7}));
  EXPECT_EQ(Statistics(m->AsObject(), ctx, {10, 50, 80}, 16, &v), TQ_S_OK);
  EXPECT_EQ(v[3], 0xEEEEEEEEu);  // 12 bytes written
  EXPECT_EQ(Statistics(m->AsObject(), ctx, {10, 15, 80}, 12, &v), TQ_E_FAIL);
  EXPECT_EQ(v, (std::vector<TQULONG>{1, 0xEEEEEEEEu, 0xEEEEEEEEu}));
  // A count beyond "inbuf", and "outbuf" too small.
  EXPECT_EQ(Statistics(m->AsObject(), ctx, {10, 20, 30}, 12, &v, 4), TQ_E_FAIL);
  EXPECT_EQ(v[0], 0xEEEEEEEEu);
  EXPECT_EQ(Statistics(m->AsObject(), ctx, {10, 20}, 4, &v), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(Statistics(m->AsObject(), ctx, {}, 4, &v), TQ_S_OK);
}

TEST_F(Conn, SettingsFromTheStore) {
  EXPECT_EQ(mgr_->recv_timeout, 1u);
  EXPECT_EQ(mgr_->disable_echo, 1u);
  EXPECT_EQ(mgr_->ping_retries, 3u);
  EXPECT_EQ(mgr_->listen_addr, Loopback(1));
  EXPECT_EQ(mgr_->max_frame, 64u << 20);
  EXPECT_EQ(mgr_->refusal_interval, 60u);
  EXPECT_EQ(mgr_->connect_timeout, 5u);
  // A missing echo port is written with its default.
  TQULONG port = 0;
  EXPECT_TRUE(store_->Root()->ReadDword(tqconn::kGMSGroupKey, "UDPEchoPort", &port));
  EXPECT_EQ(port, 9610u);
  store_->Root()->PutDword(tqconn::kConnKey, "PingRetries", 0);
  store_->Root()->PutString(tqconn::kConnKey, "ListenAddr", "127.0.0.3");
  store_->Root()->PutDword(tqconn::kGMSGroupKey, "UDPEchoPort", 7777);
  TQComPtr<ITQObject> o;
  ASSERT_EQ(module_->CreateConnMgr(o.put()), TQ_S_OK);
  auto* m = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
  EXPECT_EQ(m->ping_retries, 1u);
  EXPECT_EQ(m->listen_addr, Loopback(3));
  EXPECT_EQ(m->udp_echo_port, 7777u);
  o.reset();
  // The ceilings are read; 0 cannot switch them off.
  for (TQULONG v : {TQULONG(4096), TQULONG(0)}) {
    store_->Root()->PutDword(tqconn::kConnKey, "MaxFrameLength", v);
    store_->Root()->PutDword(tqconn::kConnKey, "RefusalLogInterval", v);
    ASSERT_EQ(module_->CreateConnMgr(o.put()), TQ_S_OK);
    m = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
    EXPECT_EQ(m->max_frame, v != 0 ? v : 64u << 20);
    EXPECT_EQ(m->refusal_interval, v != 0 ? v : 60u);
    o.reset();
  }
  TQComPtr<ITQGDSKey> conn;
  ASSERT_EQ(store_->Root()->GetSubKey(tqconn::kConnKey, conn.put()), TQ_S_OK);
  conn->DeleteValue("MaxFrameLength");
  conn->DeleteValue("RefusalLogInterval");
  conn.reset();
  store_->Root()->PutDword(tqconn::kConnKey, "PingRetries", 3);
  store_->Root()->PutString(tqconn::kConnKey, "ListenAddr", "127.0.0.1");
  store_->Root()->PutDword(tqconn::kGMSGroupKey, "UDPEchoPort", 9610);
}

// ---------------------------------------------------------------------------
// Liveness.

struct WaitLog {
  std::vector<TQULONG> waits;
  static int Record(void* arg, int, TQULONG seconds) {
    static_cast<WaitLog*>(arg)->waits.push_back(seconds);
    return 0;
  }
};

TEST_F(Conn, LivenessChecks) {
  TQComPtr<ITQObject> o;
  ASSERT_EQ(module_->CreateConnMgr(o.put()), TQ_S_OK);
  auto* m = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get()));
  m->disable_echo = 0;
  m->SetEventLog(log_->AsObject());
  module_->SetDebugLevel(2);
  {
    tqtest::UdpEchoResponder second(1);
    m->udp_echo_port = second.Port();
    log_->Reset();
    EXPECT_EQ(m->IsAlive(Loopback(1)), 0u);
    EXPECT_EQ(second.Probes(), 2);
    auto lines = log_->Lines();
    int timeouts = 0;
    for (auto& l : lines) {
      if (l.text.find(Tag(TQ_MSG_CONN_PINGTIMEOUT)) == std::string::npos) continue;
      ++timeouts;
      EXPECT_NE(l.text.find("Iter. no. 1"), std::string::npos) << l.text;
    }
    EXPECT_EQ(timeouts, 1);
  }
  {
    tqtest::UdpEchoResponder empty(0, true);
    m->udp_echo_port = empty.Port();
    EXPECT_EQ(m->IsAlive(Loopback(1)), 1u);
    EXPECT_EQ(empty.Probes(), 1);
    m->disable_echo = 1;
    EXPECT_EQ(m->IsAlive(Loopback(1)), 0u);
    EXPECT_EQ(empty.Probes(), 1);
    m->disable_echo = 0;
  }
  // The wait schedule.
  struct Case {
    TQULONG retries, timeout;
    std::vector<TQULONG> waits;
  };
  for (const Case& c : {Case{4, 10, {2, 3, 5, 10}}, Case{1, 0, {1}}, Case{3, 3, {1, 1, 3}}}) {
    WaitLog wl;
    m->wait_fn = &WaitLog::Record;
    m->wait_arg = &wl;
    m->ping_retries = c.retries;
    m->ping_timeout = c.timeout;
    EXPECT_EQ(m->IsAlive(Loopback(1)), 1u);
    EXPECT_EQ(wl.waits, c.waits);
  }
  // A receive with break detection on whose peer does not answer fails and
  // closes the connection: waiting through the hook, and waiting in the
  // receive itself (no hook: the socket's receive time-out) with a probe the
  // peer's host answers empty.
  m->ping_retries = 1;
  for (const bool hook : {true, false}) {
    SCOPED_TRACE(hook ? "wait hook" : "receive time-out");
    WaitLog wl;
    tqtest::UdpEchoResponder silent(0, true);
    m->wait_fn = hook ? &WaitLog::Record : nullptr;
    m->wait_arg = &wl;
    m->udp_echo_port = silent.Port();
    m->ping_timeout = 1;
    Pair p;
    m->disable_echo = 1;
    Connect(&p, m);
    m->disable_echo = 0;
    EXPECT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_E_CONN_RECV);
    EXPECT_EQ(p.conn->Socket(), -1);
    if (hook) {
      EXPECT_EQ(wl.waits, (std::vector<TQULONG>{1, 1}));  // the receive wait, then the probe's
    } else {
      EXPECT_EQ(silent.Probes(), 1);
    }
  }
  m->wait_fn = nullptr;
}

// Without a wait hook the receive itself waits, up to the receive time-out;
// a quiet peer is then probed and, alive, read on.
TEST_F(Conn, QuietPeerPastTheReceiveTimeoutIsReadOn) {
  Pair p;
  Connect(&p);  // echo disabled: every probe finds the peer alive
  std::thread late([&] {
    std::this_thread::sleep_for(2500ms);  // two receive time-outs
    (void)p.peer->Write(tqtest::FrameBytes(0xBABE, 7, 9, "late"));
  });
  std::string body;
  TQULONG w1 = 0, w2 = 0;
  EXPECT_EQ(Recv(p.conn.get(), nullptr, &body, &w1, &w2), TQ_S_OK);
  late.join();
  EXPECT_EQ(body, "late");
  EXPECT_EQ(w1, 7u);
  EXPECT_EQ(w2, 9u);
  EXPECT_GE(p.conn->Socket(), 0);
}

// ---------------------------------------------------------------------------
// Module.

TEST_F(Conn, ModuleInitNestingAndRegistration) {
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext);
  TQComPtr<TQConnModule> mod(new TQConnModule);
  ASSERT_EQ(mod->Init(ctx->AsObject()), TQ_S_OK);
  TQComPtr<ITQObject> first;
  ASSERT_EQ(ctx->GetObject("IID_ITQConnMgr", 0, 0, 0, first.put(), nullptr), TQ_S_OK);
  ASSERT_EQ(mod->Init(ctx->AsObject()), TQ_S_OK);
  TQComPtr<ITQObject> second;
  ASSERT_EQ(ctx->GetObject("IID_ITQConnMgr", 0, 0, 0, second.put(), nullptr), TQ_S_OK);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(mod->Nesting(), 2u);
  mod->Uninit(nullptr);
  mod->Uninit(nullptr);
  mod->Uninit(nullptr);
  EXPECT_EQ(mod->Nesting(), 0u);
  TQComPtr<ITQObject> still;
  EXPECT_EQ(ctx->GetObject("IID_ITQConnMgr", 0, 0, 0, still.put(), nullptr), TQ_S_OK);
  // No store: debug level 0.
  EXPECT_EQ(mod->DebugLevel(), 0u);
  first.reset();
  second.reset();
  still.reset();
  // Not a context: counted, nothing registered.
  TQComPtr<TQConnModule> other(new TQConnModule);
  ASSERT_EQ(other->Init(log_->AsObject()), TQ_S_OK);
  EXPECT_EQ(other->Nesting(), 1u);
  TQComPtr<ITQAdmin> admin;
  ASSERT_EQ(TQAs(other->AsObject(), admin), TQ_S_OK);
  admin.reset();
  TQComPtr<ITQConn> p;
  EXPECT_EQ(other->QueryInterface(IID_ITQConn, p.put_void()), TQ_E_NOIFACE_ALT);
  other.reset();
  ctx->Clear();
  mod.reset();
}

TEST_F(Conn, DebugLevelGatesConnectionLogs) {
  log_->Reset();
  {
    Pair p;
    Connect(&p);
  }
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_MADE), 0);
  module_->SetDebugLevel(1);
  {
    Pair p;
    Connect(&p);
  }
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_MADE), 1);
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_CLOSED), 1);
  // The texts come from "tqconn" with their arguments.
  for (auto& l : log_->Lines()) {
    if (l.text.find(Tag(TQ_MSG_CONN_MADE)) != std::string::npos) {
      EXPECT_NE(l.text.find("127.0.0.1"), std::string::npos) << l.text;
    }
  }
}

// ---------------------------------------------------------------------------
// Connection streams.

std::string Deciphered(const RawFrame& f) {
  TQComPtr<ITQCrypt> c;
  EXPECT_EQ(Conn::Cipher(c.put()), TQ_S_OK);
  std::string out(f.body.size(), '\0');
  TQULONG produced = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(f.body.data());
  EXPECT_EQ(c->Decipher(16, in, reinterpret_cast<unsigned char*>(out.data()), TQULONG(out.size()), in + 16,
                        TQULONG(f.body.size() - 16), &produced),
            TQ_S_OK);
  out.resize(produced);
  return out;
}

TEST_F(Conn, StreamCreationFlags) {
  Pair p;
  Connect(&p);
  ITQStream* s = reinterpret_cast<ITQStream*>(1);
  for (TQULONG bad : {0x11u, 0x20u, 0x0u}) {
    EXPECT_EQ(p.conn->CreateStream(bad, 7, &s), TQ_E_CONN_STREAMFLAGS) << bad;
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_EQ(p.conn->CreateStream(0x10, 7, nullptr), TQ_E_INVALIDARG);
  ASSERT_EQ(p.conn->CreateStream(0x10, 7, &s), TQ_S_OK);
  TQComPtr<ITQStream> held(s);  // s stays set: the refused call at the end must clear it
  TQULONG attrs = 0;
  EXPECT_EQ(s->GetAttributes(0, &attrs), TQ_S_OK);
  EXPECT_EQ(attrs, 0x10u);
  EXPECT_EQ(s->GetAttributes(0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(s->SetAttributes(0, nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQBuffer> b;
  TQULONG w1 = 0;
  EXPECT_EQ(s->GetBuffer(&w1, b.put()), TQ_E_NOCLASS);  // a write stream reads nothing
  TQComPtr<ITQConn> other;
  EXPECT_EQ(s->QueryInterface(IID_ITQConn, other.put_void()), TQ_E_NOINTERFACE);
  held.reset();  // open: one empty closing reply
  RawFrame f;
  ASSERT_TRUE(p.peer->ReadFrame(&f));
  EXPECT_EQ(f.flags, 0xBEEFu);
  EXPECT_EQ(f.word2, 7u);
  EXPECT_EQ(f.length, 0u);
  p.conn->Close();
  EXPECT_EQ(p.conn->CreateStream(0x10, 7, &s), TQ_E_CONN_CLOSED);
}

TEST_F(Conn, WriteStreamFrames) {
  Pair p;
  Connect(&p);
  TQComPtr<ITQStream> s;
  ASSERT_EQ(p.conn->CreateStream(0x30, 0x1234, s.put()), TQ_S_OK);
  ASSERT_EQ(s->Send(5, "abc", 3), TQ_S_OK);
  RawFrame f;
  ASSERT_TRUE(p.peer->ReadFrame(&f));
  EXPECT_EQ(f.flags, 0x2F00Du);
  EXPECT_EQ(f.word1, 5u);
  EXPECT_EQ(f.word2, 0x1234u);
  EXPECT_EQ(f.length, 16u + 3 + 8);
  EXPECT_EQ(Deciphered(f), "abc");
  // The final reply of an enciphering stream is enciphered too, and ends it.
  ASSERT_EQ(s->Send(0x10000000, "end", 3), TQ_S_OK);
  ASSERT_TRUE(p.peer->ReadFrame(&f));
  EXPECT_EQ(f.flags, 0x2DEAFu);
  EXPECT_EQ(f.word1, 0x10000000u);
  EXPECT_EQ(Deciphered(f), "end");
  EXPECT_EQ(s->Send(0, "x", 1), TQ_E_NOCLASS);
  EXPECT_EQ(s->Close(), TQ_S_OK);
  s.reset();  // closed: nothing more on the wire

  // Attributes switch enciphering off; a closing send ends with 0xBEEF.
  ASSERT_EQ(p.conn->CreateStream(0x30, 9, s.put()), TQ_S_OK);
  TQULONG plain = 0x10;
  ASSERT_EQ(s->SetAttributes(0, &plain), TQ_S_OK);
  TQComPtr<ITQBuffer> b(MakeBuffer("page"));
  ASSERT_EQ(s->SendBuffer(0x11000000, b.get()), TQ_S_OK);
  b.reset();
  EXPECT_EQ(s->Close(), TQ_S_OK);
  s.reset();
  // Close on an open stream writes one empty closing reply.
  ASSERT_EQ(p.conn->CreateStream(0x10, 10, s.put()), TQ_S_OK);
  EXPECT_EQ(s->Close(), TQ_S_OK);
  EXPECT_EQ(s->Close(), TQ_S_OK);
  s.reset();
  ASSERT_EQ(p.conn->Send(0xBABE, 0, 77, nullptr, 0, 0), TQ_S_OK);
  std::vector<RawFrame> frames;
  do {
    ASSERT_TRUE(p.peer->ReadFrame(&f));
    frames.push_back(f);
  } while (f.word2 != 77);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].flags, 0xBEEFu);
  EXPECT_EQ(frames[0].word1, 0u);
  EXPECT_EQ(frames[0].word2, 9u);
  EXPECT_EQ(frames[0].body, "page");
  EXPECT_EQ(frames[1].flags, 0xBEEFu);
  EXPECT_EQ(frames[1].word2, 10u);
  EXPECT_EQ(frames[1].length, 0u);
}

TEST_F(Conn, ReadStreamTakesTheRepliesOfItsRequest) {
  Pair p;
  Connect(&p);
  TQComPtr<ITQBuffer> body(MakeBuffer("q"));
  TQComPtr<ITQEvent> ev;
  ASSERT_EQ(p.conn->SendBufferRequest(0x03000001, body.get(), ev.put()), TQ_S_OK);
  body.reset();
  RawFrame f;
  ASSERT_TRUE(p.peer->ReadFrame(&f));
  TQComPtr<ITQStream> s;
  ASSERT_EQ(p.conn->CreateStream(0x1, reinterpret_cast<std::uintptr_t>(ev.get()), s.put()), TQ_S_OK);
  EXPECT_EQ(s->Send(0, "x", 1), TQ_S_OK);  // a read stream sends reply parts with word 2 = 0
  RawFrame sent;
  ASSERT_TRUE(p.peer->ReadFrame(&sent));
  EXPECT_EQ(sent.word2, 0u);
  ASSERT_TRUE(p.peer->Write(tqtest::FrameBytes(0xF00D, 3, f.word2, "part") +
                            tqtest::FrameBytes(0xBEEF, 0, f.word2, "last") +
                            tqtest::FrameBytes(0xBABE, 0, 0, "")));
  ASSERT_EQ(Recv(p.conn.get(), nullptr, nullptr), TQ_S_OK);
  TQComPtr<ITQBuffer> got;
  TQULONG w1 = 0;
  EXPECT_EQ(s->GetBuffer(&w1, got.put()), TQ_S_OK);
  EXPECT_EQ(BodyOf(got.get()), "part");
  EXPECT_EQ(w1, 3u);
  EXPECT_EQ(s->GetBuffer(&w1, got.put()), TQ_S_CONN_ENDED);
  EXPECT_EQ(BodyOf(got.get()), "last");
  EXPECT_EQ(s->GetBuffer(&w1, got.put()), TQ_E_NOCLASS);
  s.reset();  // a read stream writes nothing when it goes
  ev.reset();
  ASSERT_EQ(p.conn->Send(0xBABE, 0, 78, nullptr, 0, 0), TQ_S_OK);
  ASSERT_TRUE(p.peer->ReadFrame(&sent));
  EXPECT_EQ(sent.word2, 78u);
}

// ---------------------------------------------------------------------------
// Peers that must prove the root's key, and sends that fail.

// A manager of its own whose listeners' peers must prove the key, logging
// to the suite's log.
TQComPtr<TQConnMgr> ProvingManager() {
  TQComPtr<ITQObject> o;
  EXPECT_EQ(Conn::Module()->CreateConnMgr(o.put()), TQ_S_OK);
  TQComPtr<TQConnMgr> m = TQComPtr<TQConnMgr>::share(static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(o.get())));
  m->keyed = true;
  m->allow_plain = 0;
  m->SetEventLog(Conn::Log()->AsObject());
  return m;
}

// A connection `m`'s listener on a free port accepted from a raw peer.
void AcceptFrom(TQConnMgr* m, TQComPtr<ITQConnAccept>* acc, TQComPtr<TQConn>* conn,
                std::unique_ptr<RawPeer>* peer) {
  TQUSHORT port;
  {
    tqtest::RawListener probe;
    port = probe.Port();
  }
  ASSERT_EQ(m->MakeConnAccept(port, acc->put()), TQ_S_OK);
  ITQConn* c = nullptr;
  std::thread t([&] { EXPECT_EQ((*acc)->Accept(&c), TQ_S_OK); });
  int fd = -1;
  EXPECT_TRUE(WaitFor([&] { return (fd = RawPeer::Connect(Loopback(1), port)) >= 0; }));
  t.join();
  ASSERT_GE(fd, 0);
  ASSERT_NE(c, nullptr);
  peer->reset(new RawPeer(fd));
  conn->reset(static_cast<TQConn*>(c));
}

std::string Sealed(const std::string& body) {
  TQComPtr<ITQCrypt> c;
  EXPECT_EQ(Conn::Cipher(c.put()), TQ_S_OK);
  std::string out(body.size() + 24, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  TQULONG produced = 0;
  EXPECT_EQ(c->NewBlock(16, o), TQ_S_OK);
  EXPECT_EQ(c->Encipher(16, o, o + 16, TQULONG(body.size() + 8),
                        reinterpret_cast<const unsigned char*>(body.data()), TQULONG(body.size()), &produced),
            TQ_S_OK);
  out.resize(16 + produced);
  return out;
}

// On a root with its key, an accepted peer's frames count only when they
// are enciphered under it: a plain frame of any kind is refused from its
// header and ends the connection, a port announcement enters nothing until
// a frame has deciphered, and the refusals of many connections make one
// line and a count.
TEST_F(Conn, AcceptedPeersMustProveTheKey) {
  TQComPtr<TQConnMgr> m = ProvingManager();
  struct Case {
    const char* name;
    std::string bytes;  // what the peer sends
    bool served;        // a request comes out of it
  };
  const std::string announce = tqtest::FrameBytes(0xC0DE, 0, 0, Control(0xA0, 0x1234));
  const Case cases[] = {
      {"a plain web request", tqtest::FrameBytes(0xBABE, 0x03000001, 1, "x"), false},
      {"a plain HTTP log record", tqtest::FrameBytes(0xBABE, 0x01000000, 0, "GET /forged 200"), false},
      {"a plain reply", tqtest::FrameBytes(0xBEEF, 0, 1, "r"), false},
      {"a plain request of no handler's class", tqtest::FrameBytes(0xBABE, 0x7F000001, 0, ""), false},
      {"an announcement, then a plain request", announce + tqtest::FrameBytes(0xBABE, 0x03000001, 1, "x"), false},
      {"an enciphered request", tqtest::FrameBytes(0x2BABE, 0x03000001, 1, Sealed("x")), true},
  };
  log_->Reset();
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TQComPtr<ITQConnAccept> acc;
      TQComPtr<TQConn> conn;
      std::unique_ptr<RawPeer> peer;
      AcceptFrom(m.get(), &acc, &conn, &peer);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(peer->Write(c.bytes));
      std::string body;
      EXPECT_EQ(Recv(conn.get(), nullptr, &body), c.served ? TQ_S_OK : TQ_E_CONN_RECV);
      EXPECT_EQ(conn->Socket() >= 0, c.served);
      TQComPtr<TQConn> entered(m->GetConn(Loopback(1), 0x1234));
      EXPECT_FALSE(entered) << "an unproved peer's announcement was entered";
      if (c.served) {
        EXPECT_EQ(body, "x");
        // Proved: the peer's announcement counts from now on.
        ASSERT_TRUE(peer->Write(announce + tqtest::FrameBytes(0x2BABE, 0, 0, Sealed(""))));
        EXPECT_EQ(Recv(conn.get(), nullptr, nullptr), TQ_S_OK);
        entered.reset(m->GetConn(Loopback(1), 0x1234));
        EXPECT_EQ(entered.get(), conn.get());
      }
      entered.reset();
      conn->Close();
      acc->Close();
    }
  }
  m->Shutdown();
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_UNPROVEN), 2);  // frames, and announcements
  EXPECT_LE(log_->Lines().size(), 4u);                // each with its count line
  // Where plain peers are allowed, the same plain frame is served.
  m->allow_plain = 1;
  TQComPtr<ITQConnAccept> acc;
  TQComPtr<TQConn> conn;
  std::unique_ptr<RawPeer> peer;
  AcceptFrom(m.get(), &acc, &conn, &peer);
  ASSERT_TRUE(peer->Write(cases[0].bytes));
  EXPECT_EQ(Recv(conn.get(), nullptr, nullptr), TQ_S_OK);
  conn->Close();
  acc->Close();
  m->Shutdown();
}

// Sends to peers that left fail without a line each: the first of a peer
// is logged, the rest counted; a send that fails because this side closed
// the connection (a stop) logs nothing.
TEST_F(Conn, FailedSendsAreLoggedOncePerPeer) {
  TQComPtr<TQConnMgr> m = ProvingManager();
  log_->Reset();
  unsigned char body[38 << 10] = {};
  for (int i = 0; i < 30; ++i) {
    Pair p;
    Connect(&p, m.get());
    // The peer resets: its reads end with a reset rather than a close.
    struct linger lg {
      1, 0
    };
    setsockopt(p.peer->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    p.peer->Close();
    TQSTATUS st = TQ_S_OK;
    for (int n = 0; n < 200 && st == TQ_S_OK; ++n) st = p.conn->Send(0xBABE, 0, 0, body, sizeof body, 0);
    EXPECT_EQ(st, TQ_E_CONN_SEND);
  }
  EXPECT_EQ(CountId(log_, TQ_E_CONN_SEND), 1);
  const std::size_t before = log_->Lines().size();
  for (int i = 0; i < 5; ++i) {
    Pair p;
    Connect(&p, m.get());
    p.conn->Close();
    EXPECT_EQ(p.conn->Send(0xBABE, 0, 0, body, sizeof body, 0), TQ_E_CONN_CLOSED);
  }
  EXPECT_EQ(log_->Lines().size(), before) << "a close on this side made a line";
  m->Shutdown();
  int errors = 0;
  for (auto& l : log_->Lines()) errors += (l.type & TQEVENT_ERROR) != 0;
  EXPECT_LE(errors, 2);  // the first send's reason and its line
}

// Each block's nonce is new: a crypt object counts its blocks up from a
// random start, and another object under the same key (another process)
// starts elsewhere.
TEST_F(Conn, CryptBlocksNeverRepeat) {
  TQComPtr<ITQCrypt> a, b;
  ASSERT_EQ(Conn::Cipher(a.put()), TQ_S_OK);
  ASSERT_EQ(Conn::Cipher(b.put()), TQ_S_OK);
  std::set<std::string> seen;
  for (ITQCrypt* c : {a.get(), b.get()}) {
    for (int i = 0; i < 5000; ++i) {
      unsigned char block[16];
      ASSERT_EQ(c->NewBlock(16, block), TQ_S_OK);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(block) + 12, 4), std::string(4, '\0'));
      EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(block), 12)).second) << i;
    }
  }
}

// A peer that sends and never reads holds a send for the send time-out at
// most: the send fails, the connection closes and the reader is free.
TEST_F(Conn, ASendToAPeerThatDoesNotReadEnds) {
  TQComPtr<TQConnMgr> m = ProvingManager();
  m->send_timeout = 1;
  log_->Reset();
  Pair p;
  Connect(&p, m.get());
  std::atomic<bool> returned{false};
  TQSTATUS st = TQ_S_OK;
  std::thread sender([&] {
    std::vector<unsigned char> body(1 << 20);
    for (int n = 0; n < 256 && st == TQ_S_OK; ++n)
      st = p.conn->Send(0xBABE, 0, 0, body.data(), TQULONG(body.size()), 0);
    returned = true;
  });
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 20s)) << "the send waits for the peer";
  if (!returned) p.peer->Close();  // ends the send of an unmended connection
  sender.join();
  EXPECT_EQ(st, TQ_E_CONN_SEND);
  EXPECT_EQ(p.conn->Socket(), -1);
  EXPECT_EQ(CountId(log_, TQ_MSG_CONN_SENDSTALLED), 1);
  m->Shutdown();
}

}  // namespace
