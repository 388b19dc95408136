// Requests between engines over loopback TCP: the frame bytes, the calling
// side's kept connections, the serving side's address checks and its
// dispatch into an engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beanfakes.h"
#include "programs/engine/enginewire.h"
#include "fakes.h"
#include "tqbootstrap.h"
#include "tqbytes.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqvallist.h"

namespace {

// The server counts a refusal after it closed the connection, so a client
// that saw the close waits for the count (at most 10 s) before reading it.
std::size_t RefusedOnce(const tqengine::wire::Server& server, std::size_t expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Refused() < expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server.Refused();
}

using tqengine::wire::Client;
using tqengine::wire::Server;
using Bytes = std::vector<unsigned char>;

TQULONG Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TQComPtr<ITQValList> List(std::initializer_list<std::pair<const char*, const char*>> strings) {
  TQComPtr<ITQValList> l(TQCreateValList());
  for (auto& [k, v] : strings) l->SetValString(k, v);
  return l;
}

std::string Str(ITQValList* l, const char* key) {
  char* s = TQGetValListString(l, key);
  return s != nullptr ? s : "<none>";
}

TEST(EngineWireFrame, LengthIsBigEndianAndTheBodyIsTheMarshalledList) {
  auto list = List({{"k", "v"}});
  Bytes frame;
  ASSERT_EQ(tqengine::wire::WriteFrame(list.get(), &frame), TQ_S_OK);
  ASSERT_GE(frame.size(), 12u);
  const std::uint32_t length = tqbytes::get32(frame.data());
  EXPECT_EQ(length, frame.size() - 4);
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 8), (Bytes{0xBE, 0xAD, 0xCA, 0xB2}));
  EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 12), (Bytes{0, 0, 0, 1})) << "one entry";

  // Two frames back to back read one at a time.
  Bytes two = frame;
  auto other = List({{"second", "x"}});
  Bytes more;
  ASSERT_EQ(tqengine::wire::WriteFrame(other.get(), &more), TQ_S_OK);
  two.insert(two.end(), more.begin(), more.end());
  TQComPtr<ITQValList> read;
  std::size_t used = 0;
  ASSERT_EQ(tqengine::wire::ReadFrame(two.data(), two.size(), 1024, read.put(), &used), TQ_S_OK);
  EXPECT_EQ(used, frame.size());
  EXPECT_EQ(Str(read.get(), "k"), "v");
  ASSERT_EQ(tqengine::wire::ReadFrame(two.data() + used, two.size() - used, 1024, read.put(), &used), TQ_S_OK);
  EXPECT_EQ(Str(read.get(), "second"), "x");
}

TEST(EngineWireFrame, BadBytesGiveAStatusAndNoList) {
  Bytes good;
  ASSERT_EQ(tqengine::wire::WriteFrame(List({{"k", "v"}}).get(), &good), TQ_S_OK);
  Bytes overCap;
  tqbytes::append32(&overCap, 1025);
  overCap.resize(4 + 1025, 0);
  Bytes tiny;  // shorter than a list's header
  tqbytes::append32(&tiny, 4);
  tqbytes::append32(&tiny, 0xBEADCAB2);
  Bytes badMagic = good;
  badMagic[4] ^= 0xFF;
  Bytes shortEntries;  // the header promises an entry that is not there
  tqbytes::append32(&shortEntries, 8);
  tqbytes::append32(&shortEntries, 0xBEADCAB2);
  tqbytes::append32(&shortEntries, 1);
  struct Case {
    const char* what;
    Bytes bytes;
    TQSTATUS status;
  } cases[] = {
      {"nothing", {}, TQ_E_NOTREAD},
      {"part of the length", {0, 0, 0}, TQ_E_NOTREAD},
      {"length over the cap", overCap, TQ_E_INVALIDARG},
      {"length below a list's header", tiny, TQ_E_INVALIDARG},
      {"body cut short", Bytes(good.begin(), good.end() - 1), TQ_E_NOTREAD},
      {"not a value list", badMagic, TQ_E_INVALIDARG},
      {"entries missing", shortEntries, TQ_E_INVALIDARG},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ITQValList* out = reinterpret_cast<ITQValList*>(&c);
    std::size_t used = 99;
    EXPECT_EQ(tqengine::wire::ReadFrame(c.bytes.data(), c.bytes.size(), 1024, &out, &used), c.status);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(used, 0u);
  }
}

TEST(EngineWireFrame, RequestAndAnswerCarryTheirParts) {
  auto in = List({{"arg", "one"}});
  TQComPtr<ITQValList> request;
  ASSERT_EQ(tqengine::wire::MakeRequest("{GUID}", 0x201, in.get(), request.put()), TQ_S_OK);
  std::string name;
  TQULONG flags = 0;
  TQComPtr<ITQValList> got;
  ASSERT_EQ(tqengine::wire::OpenRequest(request.get(), &name, &flags, got.put()), TQ_S_OK);
  EXPECT_EQ(name, "{GUID}");
  EXPECT_EQ(flags, 0x201u);
  EXPECT_EQ(Str(got.get(), "arg"), "one");

  // A request list missing a part, or with a part of another type.
  for (const char* key : {"Name", "Flags", "Input"}) {
    SCOPED_TRACE(key);
    TQComPtr<ITQValList> broken(TQCloneValList(request.get()));
    broken->RemoveVal(key);
    EXPECT_EQ(tqengine::wire::OpenRequest(broken.get(), &name, &flags, got.put()), TQ_E_INVALIDARG);
    EXPECT_FALSE(got);
    broken->SetValInt(key, 5);
    EXPECT_EQ(tqengine::wire::OpenRequest(broken.get(), &name, &flags, got.put()), TQ_E_INVALIDARG);
  }

  auto out = List({{"result", "two"}});
  TQComPtr<ITQValList> answer;
  ASSERT_EQ(tqengine::wire::MakeAnswer(TQ_E_NOCLASS, out.get(), answer.put()), TQ_S_OK);
  auto target = List({{"kept", "yes"}});
  TQSTATUS served = 0;
  ASSERT_EQ(tqengine::wire::OpenAnswer(answer.get(), &served, target.get()), TQ_S_OK);
  EXPECT_EQ(served, TQ_E_NOCLASS);
  EXPECT_EQ(Str(target.get(), "result"), "two");
  EXPECT_EQ(Str(target.get(), "kept"), "yes") << "the caller's own values stay";
}

Bytes Hex(const char* text) {
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c == ' ' || c == '|') continue;
    value = value * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<unsigned char>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

// The bytes a request and an answer travel as, pinned: entries in the
// list's bucket order, the input and output lists as blocks.
TEST(EngineWireFrame, RequestAndAnswerFramesKeepTheirBytes) {
  const Bytes inner = Hex("beadcab2 00000001 | 00000001 61 001e 0000 0000 0000 00000001 62");  // {"a": "b"}
  const Bytes request = Hex("00000063 beadcab2 00000003"
                            "| 00000004 4e616d65 001e 0000 0000 0000 00000003 7b477d"  // "Name" "{G}"
                            "| 00000005 466c616773 0013 0000 0000 0000 00000201"       // "Flags" 0x201
                            "| 00000005 496e707574 0041 001a 0000 0000 0000001a");     // "Input", 26 bytes
  Bytes wantRequest = request;
  wantRequest.insert(wantRequest.end(), inner.begin(), inner.end());
  const Bytes answer = Hex("0000004e beadcab2 00000002"
                           "| 00000006 537461747573 0013 0000 0000 0000 80240011"    // "Status"
                           "| 00000006 4f7574707574 0041 001a 0000 0000 0000001a");  // "Output", 26 bytes
  Bytes wantAnswer = answer;
  wantAnswer.insert(wantAnswer.end(), inner.begin(), inner.end());

  auto in = List({{"a", "b"}});
  Bytes frame;
  TQComPtr<ITQValList> list;
  ASSERT_EQ(tqengine::wire::MakeRequest("{G}", 0x201, in.get(), list.put()), TQ_S_OK);
  ASSERT_EQ(tqengine::wire::WriteFrame(list.get(), &frame), TQ_S_OK);
  EXPECT_EQ(frame, wantRequest);
  ASSERT_EQ(tqengine::wire::MakeAnswer(TQ_E_NOCLASS, in.get(), list.put()), TQ_S_OK);
  ASSERT_EQ(tqengine::wire::WriteFrame(list.get(), &frame), TQ_S_OK);
  EXPECT_EQ(frame, wantAnswer);
}

Bytes Marshalled(ITQValList* list) {
  TQComPtr<ITQMarshal> m;
  if (list->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(m.put())) != TQ_S_OK) return {};
  TQULONG size = 0;
  m->MarshalSize(&size);
  Bytes out(size);
  if (m->Marshal(out.data()) != TQ_S_OK) return {};
  return out;
}

// A list's bytes with `entries` (each one entry's bytes) in the order given.
Bytes Body(std::initializer_list<Bytes> entries, std::uint32_t count = ~0u) {
  Bytes out = Hex("beadcab2");
  tqbytes::append32(&out, count != ~0u ? count : std::uint32_t(entries.size()));
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// A frame around a body.
Bytes Framed(const Bytes& body) {
  Bytes f;
  tqbytes::append32(&f, std::uint32_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The bytes of a list's one entry.
template <class Set>
Bytes EntryOf(Set set) {
  TQComPtr<ITQValList> l(TQCreateValList());
  set(l.get());
  Bytes b = Marshalled(l.get());
  return Bytes(b.begin() + 8, b.end());
}
Bytes StringEntry(const char* key, const char* value) {
  return EntryOf([&](ITQValList* l) { l->SetValString(key, value); });
}
Bytes NumberEntry(const char* key, TQULONG value) {
  return EntryOf([&](ITQValList* l) { TQSetValList(l, key, TQVT_UI4, value); });
}
Bytes BlockEntry(const char* key, const Bytes& value) {
  return EntryOf([&](ITQValList* l) { l->SetValBLOB(key, value.data(), TQULONG(value.size())); });
}

TEST(EngineWireFrame, FramesWrittenWithoutTheirListsAreTheListsFrames) {
  TQComPtr<ITQValList> mixed(TQCreateValList());
  mixed->SetValString("text", "caf\xC3\xA9");
  mixed->SetValInt("number", -7);
  GUID id{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  TQSetValListGUID(mixed.get(), "id", &id);
  const Bytes block(70000, 0x5A);  // its length needs both reserved halves
  TQComPtr<ITQValList> large(TQCreateValList());
  large->SetValBLOB("block", block.data(), TQULONG(block.size()));
  const std::string longName(300, 'n');
  auto empty = List({});
  struct Case {
    const char* what;
    const char* name;
    ITQValList* list;
  } cases[] = {
      {"no input", "{G}", nullptr},
      {"empty name", "", empty.get()},
      {"mixed values", "{GUID-TEXT}", mixed.get()},
      {"a block over 64 KiB", longName.c_str(), large.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQComPtr<ITQValList> request;
    Bytes want, got;
    ASSERT_EQ(tqengine::wire::MakeRequest(c.name, 0x80000001u, c.list, request.put()), TQ_S_OK);
    ASSERT_EQ(tqengine::wire::WriteFrame(request.get(), &want), TQ_S_OK);
    ASSERT_EQ(tqengine::wire::WriteRequestFrame(c.name, 0x80000001u, c.list, &got), TQ_S_OK);
    EXPECT_EQ(got, want);
    TQComPtr<ITQValList> answer;
    ASSERT_EQ(tqengine::wire::MakeAnswer(TQ_E_NOCLASS, c.list, answer.put()), TQ_S_OK);
    ASSERT_EQ(tqengine::wire::WriteFrame(answer.get(), &want), TQ_S_OK);
    got.assign(3, 0);  // a buffer in use is written over
    ASSERT_EQ(tqengine::wire::WriteAnswerFrame(TQ_E_NOCLASS, c.list, &got), TQ_S_OK);
    EXPECT_EQ(got, want);
  }

  // What cannot be written gives the list functions' statuses.
  Bytes frame;
  TQComPtr<ITQObject> notAList(new tqtest::FakePayload);
  EXPECT_EQ(tqengine::wire::WriteRequestFrame(nullptr, 0, nullptr, &frame), TQ_E_INVALIDARG);
  EXPECT_EQ(tqengine::wire::WriteRequestFrame("{G}", 0, notAList.get(), &frame), TQ_E_INVALIDARG);
  EXPECT_EQ(tqengine::wire::WriteRequestFrame("{G}", 0, nullptr, nullptr), TQ_E_POINTER);
  EXPECT_EQ(tqengine::wire::WriteAnswerFrame(TQ_S_OK, nullptr, nullptr), TQ_E_POINTER);
}

// Request bodies in and out of the form this side writes: read in place,
// each gives what the list read from it gives.
TEST(EngineWireFrame, RequestsReadInPlaceAsTheirListsAreRead) {
  const Bytes input = Marshalled(List({{"arg", "one"}}).get());
  const Bytes name = StringEntry("Name", "{G}"), flags = NumberEntry("Flags", 0x201),
              in = BlockEntry("Input", input);
  // "ab", a NUL, then "cd": the name ends at the NUL.
  const Bytes nulName = Hex("00000004 4e616d65 001e 0000 0000 0000 00000005 6162006364");
  const Bytes tail = Hex("00 11 22");  // after the count's entries: not read
  struct Case {
    const char* what;
    Bytes body;
    TQSTATUS status;
  } cases[] = {
      {"as written", Body({name, flags, in}), TQ_S_OK},
      {"bytes behind the entries", Body({name, flags, in, tail}, 3), TQ_S_OK},
      {"another order", Body({in, name, flags}), TQ_S_OK},
      {"a name given twice", Body({name, flags, in, StringEntry("Name", "{H}")}), TQ_S_OK},
      {"a name with a NUL", Body({nulName, flags, in}), TQ_S_OK},
      {"one more entry", Body({name, flags, in, NumberEntry("More", 1)}), TQ_S_OK},
      {"flags of another type", Body({name, EntryOf([](ITQValList* l) { l->SetValInt("Flags", 1); }), in}),
       TQ_E_INVALIDARG},
      {"input too short for a list", Body({name, flags, BlockEntry("Input", Hex("beadcab2"))}), TQ_E_INVALIDARG},
      {"input not a list", Body({name, flags, BlockEntry("Input", Hex("00000000 00000000"))}), TQ_E_INVALIDARG},
      {"input a string", Body({name, flags, StringEntry("Input", "x")}), TQ_E_INVALIDARG},
      {"no input", Body({name, flags}), TQ_E_INVALIDARG},
      {"an entry cut short", Body({name, flags, Bytes(in.begin(), in.end() - 1)}), TQ_E_INVALIDARG},
      {"an entry missing", Body({name, flags}, 3), TQ_E_INVALIDARG},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TQSTATUS listed = TQ_E_INVALIDARG;
    std::string wantName, gotName = "old";
    TQULONG wantFlags = 0, gotFlags = 0;
    TQComPtr<ITQValList> list, wantIn, gotIn;
    const Bytes frame = Framed(c.body);
    const bool isList = tqengine::wire::ReadFrame(frame.data(), frame.size(), 1u << 20, list.put(), nullptr) ==
                        TQ_S_OK;
    if (isList) listed = tqengine::wire::OpenRequest(list.get(), &wantName, &wantFlags, wantIn.put());
    Bytes body = c.body;
    bool readAsList = false;
    EXPECT_EQ(tqengine::wire::ReadRequest(body.data(), body.size(), &gotName, &gotFlags, gotIn.put(), &readAsList),
              c.status);
    EXPECT_EQ(listed, c.status);
    EXPECT_EQ(readAsList, isList);
    EXPECT_EQ(body, c.body) << "read, not written";
    if (c.status != TQ_S_OK) {
      EXPECT_FALSE(gotIn);
      continue;
    }
    EXPECT_EQ(gotName, wantName);
    EXPECT_EQ(gotFlags, wantFlags);
    ASSERT_TRUE(gotIn);
    EXPECT_EQ(Marshalled(gotIn.get()), Marshalled(wantIn.get()));
    EXPECT_EQ(Str(gotIn.get(), "arg"), "one");
    if (c.body == Body({nulName, flags, in})) {
      EXPECT_EQ(gotName, "ab");
    }
  }
}

// Answer bodies: the output goes into the caller's list whole or not at all,
// as the list read from the body would put it.
TEST(EngineWireFrame, AnswersReadInPlaceAsTheirListsAreRead) {
  const Bytes status = NumberEntry("Status", TQ_E_NOCLASS);
  const Bytes plain = Marshalled(List({{"result", "two"}, {"kept", "replaced"}}).get());
  TQComPtr<ITQValList> withGuid(List({{"result", "two"}}));
  GUID id{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  TQSetValListGUID(withGuid.get(), "id", &id);
  const Bytes other = Marshalled(withGuid.get());
  const Bytes plainCut(plain.begin(), plain.end() - 1);
  const Bytes otherCut(other.begin(), other.end() - 1);
  struct Case {
    const char* what;
    Bytes body;
    TQSTATUS status;
  } cases[] = {
      {"plain values", Body({status, BlockEntry("Output", plain)}), TQ_S_OK},
      {"a value of another kind", Body({status, BlockEntry("Output", other)}), TQ_S_OK},
      {"another order", Body({BlockEntry("Output", plain), status}), TQ_S_OK},
      {"plain values cut short", Body({status, BlockEntry("Output", plainCut)}), TQ_E_INVALIDARG},
      {"another kind cut short", Body({status, BlockEntry("Output", otherCut)}), TQ_E_INVALIDARG},
      {"output not a list", Body({status, BlockEntry("Output", Hex("00000000 00000000"))}), TQ_E_INVALIDARG},
      {"an empty block among the values",
       Body({status, BlockEntry("Output", Body({Hex("00000005 656d707479 0041 0000 0000 0000 00000000"),
                                                StringEntry("result", "two")}))}),
       TQ_S_OK},
      {"an empty output", Body({status, Hex("00000006 4f7574707574 0041 0000 0000 0000 00000000")}),
       TQ_E_INVALIDARG},
      {"no output", Body({status}), TQ_E_INVALIDARG},
      {"status of another type", Body({StringEntry("Status", "0"), BlockEntry("Output", plain)}), TQ_E_INVALIDARG},
      {"not a list", Body({status, BlockEntry("Output", plain)}, 5), TQ_E_INVALIDARG},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto want = List({{"kept", "yes"}, {"own", "value"}});
    auto got = List({{"kept", "yes"}, {"own", "value"}});
    TQSTATUS listed = TQ_E_INVALIDARG, wantServed = 1, gotServed = 1;
    const Bytes frame = Framed(c.body);
    TQComPtr<ITQValList> list;
    if (tqengine::wire::ReadFrame(frame.data(), frame.size(), 1u << 20, list.put(), nullptr) == TQ_S_OK) {
      listed = tqengine::wire::OpenAnswer(list.get(), &wantServed, want.get());
    }
    Bytes body = c.body;
    EXPECT_EQ(tqengine::wire::ReadAnswer(body.data(), body.size(), &gotServed, got.get()), c.status);
    EXPECT_EQ(listed, c.status);
    EXPECT_EQ(gotServed, wantServed);
    EXPECT_EQ(Marshalled(got.get()), Marshalled(want.get()));
    if (c.status != TQ_S_OK) {
      EXPECT_EQ(Str(got.get(), "kept"), "yes") << "nothing of a broken output is taken";
      EXPECT_EQ(Str(got.get(), "result"), "<none>");
    }
  }
}

// A server on `host` accepting `engines`, whose dispatch echoes the input
// list into the output with the name under "served".
struct EchoServer {
  EchoServer(const char* host, std::vector<const char*> engines, TQULONG port = 0,
             tqengine::wire::Admit admit = nullptr, TQULONG cap = 4096) {
    Server::Options o;
    o.host = Ip(host);
    o.port = port;
    for (const char* e : engines) o.engines.push_back(Ip(e));
    o.admit = std::move(admit);
    o.cap = cap;
    o.dispatch = [this](const std::string& name, TQULONG flags, ITQValList* in, ITQValList* out) {
      ++calls;
      if (hold) gate.Wait();
      TQComPtr<ITQValList> copy(TQCloneValList(in));
      char key[256];
      copy->ResetPosition();
      while (copy->GetNextKey(key, sizeof key) == TQ_S_OK) {
        tagTQVAL v{};
        copy->GetValByRef(key, &v);
        out->SetVal(key, &v);
      }
      out->SetValString("served", name.c_str());
      TQSetValListInt(out, "flags", TQLONG(flags));
      return status.load();
    };
    o.log = [this](TQLONG type, const std::string& text) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(std::to_string(type) + " " + text);
    };
    started = Server::Start(o, &server);
  }
  // The server ends first: it writes its last counts to the log.
  ~EchoServer() {
    if (server) server->Stop();
  }
  std::string Lines() {
    std::lock_guard<std::mutex> g(mu);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }

  TQSTATUS started = TQ_E_FAIL;
  std::unique_ptr<Server> server;
  std::atomic<int> calls{0};
  std::atomic<TQSTATUS> status{TQ_S_OK};
  std::atomic<bool> hold{false};
  tqtest::Latch gate;
  std::mutex mu;
  std::vector<std::string> lines;
};

Client::Options From(const char* host) {
  Client::Options o;
  o.local_host = Ip(host);
  o.connect_timeout_ms = 2000;
  o.answer_timeout_ms = 5000;
  return o;
}

TEST(EngineWire, CallRunsOnThePeerOverOneKeptConnection) {
  EchoServer peer("127.0.0.2", {"127.0.0.1", "127.0.0.2"});
  ASSERT_EQ(peer.started, TQ_S_OK);
  Client client(From("127.0.0.1"));
  for (int i = 0; i < 3; ++i) {
    auto in = List({{"arg", "payload"}});
    auto out = List({});
    ASSERT_EQ(client.Call("{BEAN}", in.get(), out.get(), Ip("127.0.0.2"), peer.server->Port(), 7), TQ_S_OK);
    EXPECT_EQ(Str(out.get(), "arg"), "payload");
    EXPECT_EQ(Str(out.get(), "served"), "{BEAN}");
    EXPECT_EQ(TQGetValListInt(out.get(), "flags"), 7);
  }
  EXPECT_EQ(client.ConnectionsMade(), 1u);
  EXPECT_EQ(peer.server->Dispatched(), 3u);

  // The serving engine's failure comes back as the call's status, with its
  // output.
  peer.status = TQ_E_NOCLASS;
  auto out = List({});
  EXPECT_EQ(client.Call("{BEAN}", nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0), TQ_E_NOCLASS);
  EXPECT_EQ(Str(out.get(), "served"), "{BEAN}");
  EXPECT_EQ(client.ConnectionsMade(), 1u);
}

TEST(EngineWire, OnlyConfiguredEnginesAreServedAndOthersAreClosedUnread) {
  EchoServer peer("127.0.0.2", {"127.0.0.1"});
  ASSERT_EQ(peer.started, TQ_S_OK);
  const TQULONG port = peer.server->Port();

  // Another address of this machine is not an engine.
  Client stranger(From("127.0.0.3"));
  auto out = List({});
  EXPECT_EQ(stranger.Call("{BEAN}", nullptr, out.get(), Ip("127.0.0.2"), port, 0), tqengine::wire::kUnreachable);
  EXPECT_EQ(Str(out.get(), "served"), "<none>");

  // A raw client sending a whole, valid request gets no answer.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{AF_INET, 0, {Ip("127.0.0.3")}, {}};
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{AF_INET, htons(std::uint16_t(port)), {Ip("127.0.0.2")}, {}};
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  TQComPtr<ITQValList> request;
  ASSERT_EQ(tqengine::wire::MakeRequest("{BEAN}", 0, List({{"a", "b"}}).get(), request.put()), TQ_S_OK);
  Bytes frame;
  ASSERT_EQ(tqengine::wire::WriteFrame(request.get(), &frame), TQ_S_OK);
  (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_LE(recv(fd, &byte, 1, 0), 0) << "closed without an answer";
  close(fd);

  EXPECT_EQ(peer.calls.load(), 0);
  EXPECT_EQ(peer.server->Dispatched(), 0u);
  EXPECT_EQ(RefusedOnce(*peer.server, 2), 2u);
  EXPECT_NE(peer.Lines().find("2 engine connection from 127.0.0.3 refused"), std::string::npos) << peer.Lines();

  // The listener is on the configured address only.
  Client engine(From("127.0.0.1"));
  EXPECT_EQ(engine.Call("{BEAN}", nullptr, out.get(), Ip("127.0.0.1"), port, 0), tqengine::wire::kUnreachable);
  EXPECT_EQ(engine.Call("{BEAN}", nullptr, out.get(), Ip("127.0.0.2"), port, 0), TQ_S_OK);
  EXPECT_EQ(Str(out.get(), "served"), "{BEAN}");
}

TEST(EngineWire, MalformedOrOversizedFramesCloseTheConnection) {
  EchoServer peer("127.0.0.2", {"127.0.0.1"});
  ASSERT_EQ(peer.started, TQ_S_OK);
  Bytes huge;
  tqbytes::append32(&huge, 0x7FFFFFFF);
  Bytes notAList;
  tqbytes::append32(&notAList, 8);
  tqbytes::append32(&notAList, 0x12345678);
  tqbytes::append32(&notAList, 0);
  TQComPtr<ITQValList> noName(TQCreateValList());
  noName->SetValString("Other", "x");
  Bytes notARequest;
  ASSERT_EQ(tqengine::wire::WriteFrame(noName.get(), &notARequest), TQ_S_OK);
  for (const Bytes& bytes : {huge, notAList, notARequest}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{AF_INET, 0, {Ip("127.0.0.1")}, {}};
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{AF_INET, htons(std::uint16_t(peer.server->Port())), {Ip("127.0.0.2")}, {}};
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }
  EXPECT_EQ(peer.calls.load(), 0);
  const std::string lines = peer.Lines();
  EXPECT_NE(lines.find("malformed or oversized frame"), std::string::npos) << lines;
  EXPECT_NE(lines.find("not an engine request"), std::string::npos) << lines;

  // An answer over the caller's cap is not taken either.
  Client::Options small = From("127.0.0.1");
  small.cap = 64;
  Client client(small);
  auto out = List({});
  std::string big(200, 'x');
  EXPECT_EQ(client.Call("{BEAN}", List({{"big", big.c_str()}}).get(), out.get(), Ip("127.0.0.2"),
                        peer.server->Port(), 0),
            tqengine::wire::kUnreachable);
  EXPECT_EQ(Str(out.get(), "big"), "<none>");
}

TEST(EngineWire, StoppedPeerFailsFastAndARestartedOneIsReachedAgain) {
  Client client(From("127.0.0.1"));
  TQULONG port = 0;
  {
    EchoServer peer("127.0.0.2", {"127.0.0.1"});
    ASSERT_EQ(peer.started, TQ_S_OK);
    port = peer.server->Port();
    auto out = List({});
    ASSERT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), port, 0), TQ_S_OK);
  }
  // Nobody listens: refused at once.
  auto began = std::chrono::steady_clock::now();
  auto out = List({});
  EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), port, 0), tqengine::wire::kUnreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));

  // The engine back on its port: the closed kept connection is made again.
  EchoServer again("127.0.0.2", {"127.0.0.1"}, port);
  ASSERT_EQ(again.started, TQ_S_OK);
  EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), port, 0), TQ_S_OK);
  EXPECT_EQ(Str(out.get(), "served"), "{A}");
  const std::size_t made = client.ConnectionsMade();
  // And one the engine closed while idle, after a restart between calls.
  again.server->Stop();
  EchoServer third("127.0.0.2", {"127.0.0.1"}, port);
  ASSERT_EQ(third.started, TQ_S_OK);
  EXPECT_EQ(client.Call("{B}", nullptr, out.get(), Ip("127.0.0.2"), port, 0), TQ_S_OK);
  EXPECT_EQ(Str(out.get(), "served"), "{B}");
  EXPECT_EQ(third.calls.load(), 1) << "run once";
  EXPECT_EQ(client.ConnectionsMade(), made + 1);
}

TEST(EngineWire, APeerDroppedFromTheConfigurationIsClosedAtItsNextFrame) {
  std::atomic<bool> configured{true};
  EchoServer peer("127.0.0.2", {}, 0, [&](TQULONG host) { return configured && host == Ip("127.0.0.1"); });
  ASSERT_EQ(peer.started, TQ_S_OK);
  Client client(From("127.0.0.1"));
  auto out = List({});
  ASSERT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0), TQ_S_OK);
  EXPECT_EQ(client.ConnectionsMade(), 1u);

  configured = false;
  // The kept connection, accepted while the peer was configured, is closed
  // with the frame unanswered, and the request is not sent again (the
  // caller cannot tell it from one that ran); a new connection is refused.
  EXPECT_EQ(client.Call("{B}", nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0),
            tqengine::wire::kUnreachable);
  EXPECT_EQ(RefusedOnce(*peer.server, 1), 1u);
  EXPECT_EQ(client.Call("{B}", nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0),
            tqengine::wire::kUnreachable);
  EXPECT_EQ(peer.calls.load(), 1);
  EXPECT_EQ(peer.server->Dispatched(), 1u);
  EXPECT_EQ(RefusedOnce(*peer.server, 2), 2u);
  EXPECT_NE(peer.Lines().find("closed: no longer the address of a configured engine"), std::string::npos)
      << peer.Lines();

  configured = true;
  EXPECT_EQ(client.Call("{C}", nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0), TQ_S_OK);
  EXPECT_EQ(Str(out.get(), "served"), "{C}");
}

TEST(EngineWire, FramesSentTogetherAreEachAnswered) {
  EchoServer peer("127.0.0.2", {"127.0.0.1"}, 0, nullptr, 1 << 16);
  ASSERT_EQ(peer.started, TQ_S_OK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{AF_INET, 0, {Ip("127.0.0.1")}, {}};
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{AF_INET, htons(std::uint16_t(peer.server->Port())), {Ip("127.0.0.2")}, {}};
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Requests of several sizes, one longer than the reading buffer and one
  // across its end, in one send.
  const std::vector<std::string> values{"one", std::string(3000, 'a'), std::string(10000, 'b'), "two",
                                        std::string(2500, 'c')};
  Bytes all;
  for (std::size_t i = 0; i < values.size(); ++i) {
    TQComPtr<ITQValList> request;
    ASSERT_EQ(tqengine::wire::MakeRequest(std::to_string(i).c_str(), 0, List({{"v", values[i].c_str()}}).get(),
                                          request.put()),
              TQ_S_OK);
    Bytes frame;
    ASSERT_EQ(tqengine::wire::WriteFrame(request.get(), &frame), TQ_S_OK);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), ssize_t(all.size()));
  Bytes got;
  std::size_t at = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    TQComPtr<ITQValList> answer;
    std::size_t used = 0;
    while (tqengine::wire::ReadFrame(got.data() + at, got.size() - at, tqengine::wire::kMaxFrame, answer.put(),
                                     &used) != TQ_S_OK) {
      unsigned char chunk[4096];
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      ASSERT_GT(n, 0);
      got.insert(got.end(), chunk, chunk + n);
    }
    at += used;
    TQSTATUS served = TQ_E_FAIL;
    auto out = List({});
    ASSERT_EQ(tqengine::wire::OpenAnswer(answer.get(), &served, out.get()), TQ_S_OK);
    EXPECT_EQ(served, TQ_S_OK);
    EXPECT_EQ(Str(out.get(), "served"), std::to_string(i));
    EXPECT_EQ(Str(out.get(), "v"), values[i]);
  }
  close(fd);
  EXPECT_EQ(peer.calls.load(), int(values.size()));
}

TEST(EngineWire, LargeAndTrickledFramesAreReadWhole) {
  EchoServer peer("127.0.0.2", {"127.0.0.1"}, 0, nullptr, 1 << 20);
  ASSERT_EQ(peer.started, TQ_S_OK);
  Client client(From("127.0.0.1"));
  // Past both sides' first buffers and back: the kept connection carries
  // a large request and answer, then a small one.
  const std::string large(100000, 'L');
  for (const std::string& value : {large, std::string("small"), large}) {
    auto out = List({});
    ASSERT_EQ(client.Call("{BEAN}", List({{"v", value.c_str()}}).get(), out.get(), Ip("127.0.0.2"),
                          peer.server->Port(), 0),
              TQ_S_OK);
    EXPECT_EQ(Str(out.get(), "v"), value);
  }
  EXPECT_EQ(client.ConnectionsMade(), 1u);

  // A request that arrives in pieces: two bytes of its length, then the
  // rest of the length with part of the list, then the rest.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{AF_INET, 0, {Ip("127.0.0.1")}, {}};
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{AF_INET, htons(std::uint16_t(peer.server->Port())), {Ip("127.0.0.2")}, {}};
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Bytes frame;
  ASSERT_EQ(tqengine::wire::WriteRequestFrame("{T}", 0, List({{"v", "trickled"}}).get(), &frame), TQ_S_OK);
  const std::size_t cuts[] = {0, 2, 20, frame.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_EQ(send(fd, frame.data() + cuts[i], cuts[i + 1] - cuts[i], MSG_NOSIGNAL),
              ssize_t(cuts[i + 1] - cuts[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  unsigned char head[4];
  ASSERT_EQ(recv(fd, head, 4, MSG_WAITALL), 4);
  Bytes body(tqbytes::get32(head));
  ASSERT_EQ(recv(fd, body.data(), body.size(), MSG_WAITALL), ssize_t(body.size()));
  auto out = List({});
  TQSTATUS served = TQ_E_FAIL;
  ASSERT_EQ(tqengine::wire::ReadAnswer(body.data(), body.size(), &served, out.get()), TQ_S_OK);
  EXPECT_EQ(Str(out.get(), "v"), "trickled");
  close(fd);
}

// A peer whose answers are not answers: one that is not a list leaves the
// connection out of step and it is closed; a list without the answer's
// parts fails the call on a connection still in step.
TEST(EngineWire, AnswersThatAreNotAnswersFailTheCall) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{AF_INET, 0, {Ip("127.0.0.2")}, {}};
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  Bytes notAList = Hex("00000008 12345678 00000000");
  Bytes notAnAnswer;
  ASSERT_EQ(tqengine::wire::WriteFrame(List({{"Other", "x"}}).get(), &notAnAnswer), TQ_S_OK);
  Bytes answer;
  ASSERT_EQ(tqengine::wire::WriteAnswerFrame(TQ_S_OK, List({{"served", "yes"}}).get(), &answer), TQ_S_OK);
  // Connection 1 gets the first reply, connection 2 the other two.
  std::atomic<bool> reused{false};
  std::thread peer([&] {
    const std::vector<std::vector<const Bytes*>> script{{&notAList}, {&notAnAnswer, &answer}};
    for (const auto& replies : script) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      for (const Bytes* reply : replies) {
        unsigned char head[4];
        if (recv(fd, head, 4, MSG_WAITALL) != 4) break;
        Bytes body(tqbytes::get32(head));
        (void)recv(fd, body.data(), body.size(), MSG_WAITALL);
        (void)send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
      }
      // Held open until the client lets go; a request here would be one
      // sent on a connection out of step.
      char byte;
      if (recv(fd, &byte, 1, 0) > 0) reused = true;
      close(fd);
    }
  });
  Client client(From("127.0.0.1"));
  const TQSTATUS want[] = {tqengine::wire::kUnreachable, tqengine::wire::kUnreachable, TQ_S_OK};
  for (TQSTATUS w : want) {
    auto out = List({});
    EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), ntohs(sa.sin_port), 0), w);
    EXPECT_EQ(Str(out.get(), "served"), w == TQ_S_OK ? "yes" : "<none>");
  }
  EXPECT_EQ(client.ConnectionsMade(), 2u);
  client.CloseAll();
  peer.join();
  close(listener);
  EXPECT_FALSE(reused);
}

TEST(EngineWire, AnAnswerFollowedByStrayBytesIsTakenAndItsConnectionDropped) {
  // A peer that answers every request with its answer and three more bytes.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{AF_INET, 0, {Ip("127.0.0.2")}, {}};
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::thread peer([listener] {
    for (int i = 0; i < 2; ++i) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      unsigned char head[4];
      if (recv(fd, head, 4, MSG_WAITALL) == 4) {
        Bytes body(tqbytes::get32(head));
        (void)recv(fd, body.data(), body.size(), MSG_WAITALL);
        auto out = List({{"served", "yes"}});
        TQComPtr<ITQValList> answer;
        Bytes frame;
        if (tqengine::wire::MakeAnswer(TQ_S_OK, out.get(), answer.put()) == TQ_S_OK &&
            tqengine::wire::WriteFrame(answer.get(), &frame) == TQ_S_OK) {
          frame.insert(frame.end(), {1, 2, 3});
          (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
      }
      // Held open until the client lets go.
      char byte;
      (void)recv(fd, &byte, 1, 0);
      close(fd);
    }
  });
  Client client(From("127.0.0.1"));
  for (int i = 0; i < 2; ++i) {
    auto out = List({});
    EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), ntohs(sa.sin_port), 0), TQ_S_OK);
    EXPECT_EQ(Str(out.get(), "served"), "yes");
  }
  EXPECT_EQ(client.ConnectionsMade(), 2u) << "the connection out of step is not used again";
  client.CloseAll();
  peer.join();
  close(listener);
}

// A current key over an in-memory tree whose store gives a change stamp
// that the test moves (or refuses).
class StampedKey : public TQObjectImpl<TQQI_STANDARD, ITQGDSKey, ITQGDSStamp> {
 public:
  explicit StampedKey(tqtest::MemKey* tree) : tree_(TQComPtr<tqtest::MemKey>::share(tree)) {}
  TQSTATUS GetValue(const char* n, TQULONG* t, unsigned char* d, TQULONG* l) override {
    return tree_->GetValue(n, t, d, l);
  }
  TQSTATUS SetValue(const char* n, TQULONG t, const unsigned char* d, TQULONG l) override {
    return tree_->SetValue(n, t, d, l);
  }
  TQSTATUS EnumSubKeys(TQULONG i, char* n, TQULONG* l) override { return tree_->EnumSubKeys(i, n, l); }
  TQSTATUS EnumValues(TQULONG i, char* n, TQULONG* nl, TQULONG* t, unsigned char* d, TQULONG* dl) override {
    return tree_->EnumValues(i, n, nl, t, d, dl);
  }
  TQSTATUS CreateSubKey(const char* n, const char* c, TQULONG o, ITQGDSKey** out) override {
    return tree_->CreateSubKey(n, c, o, out);
  }
  TQSTATUS GetSubKey(const char* n, ITQGDSKey** out) override { return tree_->GetSubKey(n, out); }
  TQSTATUS DeleteKey(const char* n) override { return tree_->DeleteKey(n); }
  TQSTATUS DeleteValue(const char* n) override { return tree_->DeleteValue(n); }
  TQSTATUS GetOptions(TQULONG* o) override { return tree_->GetOptions(o); }
  TQSTATUS SetOptions(TQULONG o) override { return tree_->SetOptions(o); }
  TQSTATUS GetChangeStamp(std::uint64_t* out) override {
    if (!answer) return TQ_E_FAIL;
    *out = stamp;
    return TQ_S_OK;
  }
  std::atomic<std::uint64_t> stamp{1};
  std::atomic<bool> answer{true};

 private:
  TQComPtr<tqtest::MemKey> tree_;
};

TEST(EngineWireConfig, TheConfiguredEnginesAreReadAgainWhenTheStoreStampMoves) {
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext);
  TQComPtr<tqtest::MemKey> tree(new tqtest::MemKey);
  auto put = [&](const char* n, const char* host, TQULONG port) {
    tree->PutString(std::string("ENG\\") + n, "Host", host);
    tree->PutDword(std::string("ENG\\") + n, "Port", port);
  };
  auto drop = [&](const char* n) {
    TQComPtr<ITQGDSKey> eng;
    ASSERT_EQ(tree->GetSubKey("ENG", eng.put()), TQ_S_OK);
    ASSERT_EQ(eng->DeleteKey(n), TQ_S_OK);
  };
  put("1", "127.0.0.1", 2001);
  put("2", "127.0.0.2", 2002);
  TQComPtr<StampedKey> key(new StampedKey(tree.get()));
  ASSERT_EQ(ctx->SetObject(TQ_CTX_KEY_CURRENT, 0, 0, 0, key->AsObject(), nullptr, nullptr, 0), TQ_S_OK);
  tqengine::wire::EngineList engines(ctx.get());

  EXPECT_TRUE(engines.Contains(Ip("127.0.0.2"), 2002));
  EXPECT_FALSE(engines.Contains(Ip("127.0.0.2"), 2001)) << "another engine's port";
  EXPECT_TRUE(engines.HasHost(Ip("127.0.0.1")));
  EXPECT_FALSE(engines.HasHost(Ip("127.0.0.3")));
  EXPECT_EQ(engines.Reads(), 1u) << "kept while the stamp stays";

  // Dropped from the store: out from the next ask on.
  drop("2");
  ++key->stamp;
  EXPECT_FALSE(engines.Contains(Ip("127.0.0.2"), 2002));
  EXPECT_FALSE(engines.HasHost(Ip("127.0.0.2")));
  put("2", "127.0.0.2", 2003);
  ++key->stamp;
  EXPECT_TRUE(engines.Contains(Ip("127.0.0.2"), 2003));
  EXPECT_EQ(engines.Reads(), 3u);

  // A store that gives no stamp is read at every ask.
  key->answer = false;
  drop("2");
  EXPECT_FALSE(engines.HasHost(Ip("127.0.0.2")));
  put("2", "127.0.0.2", 2002);
  EXPECT_TRUE(engines.HasHost(Ip("127.0.0.2")));
  EXPECT_EQ(engines.Reads(), 5u);

  // Another current key, or none, is never taken for the one read before.
  key->answer = true;
  EXPECT_TRUE(engines.Contains(Ip("127.0.0.1"), 2001));
  TQComPtr<tqtest::MemKey> other(new tqtest::MemKey);
  ASSERT_EQ(ctx->SetObject(TQ_CTX_KEY_CURRENT, 0, 0, 0, other->AsObject(), nullptr, nullptr, 0), TQ_S_OK);
  EXPECT_FALSE(engines.Contains(Ip("127.0.0.1"), 2001));
  ctx->Clear();
  EXPECT_FALSE(engines.HasHost(Ip("127.0.0.1")));
}

// A call to another engine waits for its answer as long as the
// container's transport time-out says, read again when the store changes.
TEST(EngineWireConfig, TheAnswerTimeoutIsTheContainersTransportTimeout) {
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext);
  TQComPtr<tqtest::MemKey> tree(new tqtest::MemKey);
  tree->PutString("ENG\\1", "Host", "127.0.0.1");
  TQComPtr<StampedKey> key(new StampedKey(tree.get()));
  ASSERT_EQ(ctx->SetObject(TQ_CTX_KEY_CURRENT, 0, 0, 0, key->AsObject(), nullptr, nullptr, 0), TQ_S_OK);
  tqengine::wire::EngineList engines(ctx.get());
  EXPECT_EQ(engines.AnswerTimeoutMs(), 60000);
  tree->PutDword("EB", "DefaultTransportTimeout", 7);
  ++key->stamp;
  EXPECT_EQ(engines.AnswerTimeoutMs(), 7000);
  tree->PutDword("EB", "DefaultTransportTimeout", 0);
  ++key->stamp;
  EXPECT_EQ(engines.AnswerTimeoutMs(), 60000) << "0 keeps the default";

  // Both from one look at the store, each change seen at the next ask.
  tree->PutDword("ENG\\1", "Port", 2001);
  ++key->stamp;
  int ms = -1;
  EXPECT_TRUE(engines.Reach(Ip("127.0.0.1"), 2001, &ms));
  EXPECT_EQ(ms, 60000);
  const std::size_t reads = engines.Reads();
  tree->PutDword("EB", "DefaultTransportTimeout", 3);
  tree->PutString("ENG\\1", "Host", "127.0.0.9");
  ++key->stamp;
  ms = -1;
  EXPECT_FALSE(engines.Reach(Ip("127.0.0.1"), 2001, &ms));
  EXPECT_EQ(ms, 3000);
  EXPECT_TRUE(engines.Reach(Ip("127.0.0.9"), 2001, nullptr));
  EXPECT_EQ(engines.Reads(), reads + 1) << "one read for the engines and the time-out";
  // Without a current key nothing is reached; the time-out read last stays.
  ctx->Clear();
  ms = -1;
  EXPECT_FALSE(engines.Reach(Ip("127.0.0.9"), 2001, &ms));
  EXPECT_EQ(ms, 3000);
  EXPECT_EQ(engines.AnswerTimeoutMs(), 3000);
}

TEST(EngineWire, ACallWhileTheKeptConnectionIsBusyGetsItsOwn) {
  EchoServer peer("127.0.0.2", {"127.0.0.1"});
  ASSERT_EQ(peer.started, TQ_S_OK);
  peer.hold = true;
  Client client(From("127.0.0.1"));
  std::atomic<TQSTATUS> first{TQ_E_FAIL};
  std::thread t([&] {
    auto out = List({});
    first = client.Call("{SLOW}", nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0);
  });
  while (peer.calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.gate.Open();
  });
  auto out = List({});
  EXPECT_EQ(client.Call("{FAST}", nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0), TQ_S_OK);
  EXPECT_EQ(Str(out.get(), "served"), "{FAST}");
  t.join();
  opener.join();
  EXPECT_EQ(first.load(), TQ_S_OK);
  EXPECT_EQ(client.ConnectionsMade(), 2u);
}

// A burst of calls from many threads to one peer uses at most the pool's
// connections, and every request runs once.
TEST(EngineWire, ABurstOfCallsSharesThePoolAndRunsEachRequestOnce) {
  EchoServer peer("127.0.0.2", {"127.0.0.1"});
  ASSERT_EQ(peer.started, TQ_S_OK);
  peer.hold = true;
  Client::Options o = From("127.0.0.1");
  o.pool_size = 3;
  Client client(o);
  constexpr int kCalls = 24;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      const std::string tag = "{CALL" + std::to_string(i) + "}";
      auto out = List({});
      if (client.Call(tag.c_str(), nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0) == TQ_S_OK &&
          Str(out.get(), "served") == tag) {
        ++answered;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer.gate.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), kCalls);
  EXPECT_EQ(peer.calls.load(), kCalls) << "a request ran twice or not at all";
  EXPECT_LE(client.ConnectionsMade(), 3u);
  EXPECT_GE(client.ConnectionsMade(), 2u);
}

// The wait for an answer is the call's (the configured transport
// time-out), not a fixed one; the request is not sent again after it.
TEST(EngineWire, TheAnswerIsWaitedForAsLongAsTheCallSays) {
  EchoServer peer("127.0.0.2", {"127.0.0.1"});
  ASSERT_EQ(peer.started, TQ_S_OK);
  peer.hold = true;
  Client::Options o = From("127.0.0.1");
  o.answer_timeout_ms = 60000;
  Client client(o);
  const auto began = std::chrono::steady_clock::now();
  auto out = List({});
  EXPECT_EQ(client.Call("{SLOW}", nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0, 1000),
            tqengine::wire::kUnreachable);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  peer.gate.Open();
  EXPECT_EQ(client.Call("{NEXT}", nullptr, out.get(), Ip("127.0.0.2"), peer.server->Port(), 0, 1000), TQ_S_OK);
  EXPECT_EQ(peer.calls.load(), 2) << "the timed-out request was sent again";
}

// Log lines of a server or client, written from any thread and read by
// the test.
class LogLines {
 public:
  tqengine::wire::Log Sink() {
    return [this](TQLONG, const std::string& text) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(text);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A raw connection from 127.0.0.1 to the server.
int RawConnect(const Server& server) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{AF_INET, 0, {Ip("127.0.0.1")}, {}};
  sockaddr_in to{AF_INET, htons(std::uint16_t(server.Port())), {Ip("127.0.0.2")}, {}};
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server ends the connection within `ms`.
bool EndedWithin(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[256];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
}

// `count` raw peers of a server: from the `first` on, each sends `frame`
// every 200 ms (and drains what comes back) until it is closed or Stop;
// the ones before `first` stay silent.  The connections stay open until
// the peers go.
class Askers {
 public:
  Askers(const Server& server, const Bytes& frame, std::size_t count, std::size_t first = 0) : frame_(frame) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = RawConnect(server);
      if (fd < 0) return;
      fds_.push_back(fd);
    }
    thread_ = std::thread([this, first] {
      std::vector<bool> gone(fds_.size(), false);
      while (!stop_.load()) {
        for (std::size_t i = first; i < fds_.size(); ++i) {
          if (gone[i]) continue;
          char buf[4096];
          ssize_t n;
          while ((n = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          }
          if (n == 0 || send(fds_[i], frame_.data(), frame_.size(), MSG_NOSIGNAL) < 0) gone[i] = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~Askers() {
    Stop();
    for (int fd : fds_) close(fd);
  }
  Askers(const Askers&) = delete;
  Askers& operator=(const Askers&) = delete;

  bool Connected() const { return thread_.joinable(); }
  const std::vector<int>& Fds() const { return fds_; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  Bytes frame_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
  }
  std::fclose(f);
  return value;
}

// The port's guards: a connection cap whose refusals are logged once, an
// idle time-out, a stall time-out inside a frame, and readers that go as
// soon as their connections end.
TEST(EngineWire, TheEnginePortHasTheConnectorsGuards) {
  Server::Options o;
  o.host = Ip("127.0.0.2");
  o.engines.push_back(Ip("127.0.0.1"));
  o.max_readers = 4;
  o.reserve_readers = 0;
  o.idle_seconds = 2;
  o.stall_seconds = 1;
  o.dispatch = [](const std::string&, TQULONG, ITQValList*, ITQValList*) { return TQ_S_OK; };
  LogLines log;
  o.log = log.Sink();
  std::unique_ptr<Server> server;
  ASSERT_EQ(Server::Start(o, &server), TQ_S_OK);

  // Four are served; the next six are closed at once, with one line.
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) {
    const int fd = RawConnect(*server);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int i = 4; i < 10; ++i) EXPECT_TRUE(EndedWithin(fds[i], 1000)) << i;
  EXPECT_EQ(server->Connections(), 4u);
  {
    int limit = 0;
    for (auto& l : log.Lines()) limit += l.find("connections are served already") != std::string::npos;
    EXPECT_EQ(limit, 1);
  }
  // A peer stalled inside a frame goes after the stall time-out, an idle
  // one after the idle time-out.
  const unsigned char part[6] = {0, 0, 1, 0, 0xBE, 0xAD};
  ASSERT_EQ(send(fds[0], part, sizeof part, MSG_NOSIGNAL), ssize_t(sizeof part));
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(EndedWithin(fds[0], 1900));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(800));
  EXPECT_TRUE(EndedWithin(fds[1], 3000));
  // Closed by the peer: its reader goes at once.
  close(fds[2]);
  close(fds[3]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (server->Connections() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->Connections(), 0u);
  for (int i = 0; i < 10; ++i) {
    if (i != 2 && i != 3) close(fds[i]);
  }
  // A new peer is served again.
  Client client(From("127.0.0.1"));
  auto out = List({});
  EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), server->Port(), 0), TQ_S_OK);
  server->Stop();
}

// Reserved readers stay only with peers whose requests reach something:
// peers asking every 200 ms for a component the engine lacks hold the
// reserve no longer than its wait, and a new peer is served after it.
TEST(EngineWire, RequestsForNothingKeepNoReservedReader) {
  // A name the engine has no handler for, and a class identifier no class
  // is defined for (the binder's answer): neither does work.
  for (const char* nothing : {"missing", "{0BADC1A5-0000-0000-0000-000000000000}"}) {
    SCOPED_TRACE(nothing);
    Server::Options o;
    o.host = Ip("127.0.0.2");
    o.engines.push_back(Ip("127.0.0.1"));
    o.max_readers = 4;
    o.reserve_readers = 2;
    o.reserve_wait_seconds = 2;
    o.idle_seconds = 0;
    o.dispatch = [nothing](const std::string& name, TQULONG, ITQValList*, ITQValList*) {
      if (name != nothing) return TQ_S_OK;
      return name[0] == '{' ? TQ_E_BIND_NOCLASSDEF : TQ_E_NOCLASS;
    };
    std::unique_ptr<Server> server;
    ASSERT_EQ(Server::Start(o, &server), TQ_S_OK);
    std::vector<unsigned char> frame;
    ASSERT_EQ(tqengine::wire::WriteRequestFrame(nothing, 0, List({}).get(), &frame), TQ_S_OK);
    // Every peer asks for nothing until it is closed.
    Askers askers(*server, frame, 4);
    ASSERT_TRUE(askers.Connected());
    const auto taken = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server->Connections() < 4 && std::chrono::steady_clock::now() < taken) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server->Connections(), 4u);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (server->Connections() > 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server->Connections(), 2u) << "peers asking for nothing kept the reserve";
    Client client(From("127.0.0.1"));
    auto out = List({});
    EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), server->Port(), 0), TQ_S_OK);
    askers.Stop();
    int ended = 0;
    for (int fd : askers.Fds()) ended += EndedWithin(fd, 500);
    EXPECT_EQ(ended, 2);
    server->Stop();
  }
}

// A port on 127.0.0.2 for engines on 127.0.0.1, with `key` (none when
// empty), that counts the requests it runs in `calls`.
Server::Options CountingPort(const std::string& key, bool allow_plain, std::atomic<int>* calls) {
  Server::Options o;
  o.host = Ip("127.0.0.2");
  o.engines.push_back(Ip("127.0.0.1"));
  o.key = key;
  o.allow_plain = allow_plain;
  o.reserve_wait_seconds = 1;
  o.dispatch = [calls](const std::string&, TQULONG, ITQValList*, ITQValList*) {
    ++*calls;
    return TQ_S_OK;
  };
  return o;
}

// A port with the root's key serves a peer only once it has proved the
// key: a caller with the key is served; one without it, or with another
// key, is closed unanswered and counted, unless the port allows plain
// peers (the caller with another key logs the port's refusal as its own);
// a port without a key serves plain callers as before.
TEST(EngineWire, AKeyedPortServesOnlyPeersThatProveTheKey) {
  const std::string key(32, 'k'), other(32, 'o');
  struct Case {
    const char* name;
    std::string server_key;
    bool allow_plain;
    std::string client_key;
    bool served;
  };
  const Case cases[] = {
      {"both with the key", key, false, key, true},
      {"a caller without it", key, false, "", false},
      {"a caller with another key", key, false, other, false},
      {"a caller without it, plain peers allowed", key, true, "", true},
      {"a caller with it, plain peers allowed", key, true, key, true},
      {"neither with a key", "", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    const Server::Options o = CountingPort(c.server_key, c.allow_plain, &calls);
    std::unique_ptr<Server> server;
    ASSERT_EQ(Server::Start(o, &server), TQ_S_OK);
    Client::Options co = From("127.0.0.1");
    co.key = c.client_key;
    LogLines log;
    co.log = log.Sink();
    Client client(co);
    auto out = List({});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), server->Port(), 0),
                c.served ? TQ_S_OK : tqengine::wire::kUnreachable);
    }
    EXPECT_EQ(calls.load(), c.served ? 2 : 0);
    // A caller with a key says once that the port did not prove it.
    const std::vector<std::string> lines = log.Lines();
    const bool refuses = !c.served && !c.client_key.empty();
    ASSERT_EQ(lines.size(), refuses ? 1u : 0u);
    if (refuses) {
      EXPECT_NE(lines[0].find("refused: it did not prove the install root's key"), std::string::npos);
    }
    if (c.served) {
      EXPECT_EQ(client.ConnectionsMade(), 1u);
    } else {
      EXPECT_GE(RefusedOnce(*server, 1), 1u);
    }
    server->Stop();
  }
}

// Peers without the key hold no reader: connections that ask for a
// component the engine has, plain, and one that sends nothing, each
// from a configured engine's address, are closed (the silent one once the
// reserve's wait has passed), and a new peer with the key is served.
TEST(EngineWire, PeersWithoutTheKeyLeaveTheReadersToOneWithIt) {
  const std::string key(32, 'k');
  Server::Options o;
  o.host = Ip("127.0.0.2");
  o.engines.push_back(Ip("127.0.0.1"));
  o.key = key;
  o.max_readers = 4;
  o.reserve_readers = 2;
  o.reserve_wait_seconds = 2;
  o.idle_seconds = 0;
  std::atomic<int> calls{0};
  o.dispatch = [&](const std::string&, TQULONG, ITQValList*, ITQValList*) {
    ++calls;
    return TQ_S_OK;
  };
  LogLines log;
  o.log = log.Sink();
  std::unique_ptr<Server> server;
  ASSERT_EQ(Server::Start(o, &server), TQ_S_OK);
  std::vector<unsigned char> frame;
  ASSERT_EQ(tqengine::wire::WriteRequestFrame("AppLogic Hello", 0, List({}).get(), &frame), TQ_S_OK);
  // The first, on a reader outside the reserve, is silent; the others ask
  // until they are closed.
  Askers askers(*server, frame, 4, 1);
  ASSERT_TRUE(askers.Connected());
  // All four are refused and closed (a loaded machine may accept them late).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((server->Refused() < 4 || server->Connections() > 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server->Refused(), 4u);
  EXPECT_EQ(server->Connections(), 0u) << "peers without the key kept readers";
  Client::Options co = From("127.0.0.1");
  co.key = key;
  Client client(co);
  auto out = List({});
  EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), server->Port(), 0), TQ_S_OK);
  askers.Stop();
  server->Stop();
  EXPECT_EQ(calls.load(), 1) << "a request of a peer without the key was run";
  int refusedPlain = 0, refusedSilent = 0;
  for (auto& l : log.Lines()) {
    refusedPlain += l.find("did not prove the install root's key") != std::string::npos &&
                    l.find(" within ") == std::string::npos;
    refusedSilent += l.find("did not prove the install root's key within") != std::string::npos;
  }
  EXPECT_EQ(refusedPlain, 1) << "logged once per address and kind";
  EXPECT_EQ(refusedSilent, 1);
}

// The handshake's frames as the header describes them, written here
// apart from the port's code.
Bytes Handshake(const char* magic, TQULONG version, std::initializer_list<Bytes> parts) {
  Bytes body(magic, magic + 4);
  body.resize(8);
  tqbytes::put32(body.data() + 4, version);
  for (const Bytes& part : parts) body.insert(body.end(), part.begin(), part.end());
  Bytes frame(4);
  tqbytes::put32(frame.data(), TQULONG(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The proof `side` ('C' or 'S') gives of `key` over both nonces.
// The serving end of the connection `fd` as the header spells it (IPv4
// address and port, network order): its own end (`local`) or its peer's.
Bytes EndOf(int fd, bool local) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  auto* a = reinterpret_cast<sockaddr*>(&sa);
  if ((local ? getsockname(fd, a, &len) : getpeername(fd, a, &len)) != 0) return {};
  Bytes end(6);
  std::memcpy(end.data(), &sa.sin_addr.s_addr, 4);
  std::memcpy(end.data() + 4, &sa.sin_port, 2);
  return end;
}

Bytes ProofOver(const std::string& key, char side, const Bytes& end, const Bytes& server_nonce,
                const Bytes& caller_nonce) {
  const std::string label = "tqengine peer proof 2";
  Bytes message(label.begin(), label.end());
  message.push_back(static_cast<unsigned char>(side));
  message.insert(message.end(), end.begin(), end.end());
  message.insert(message.end(), server_nonce.begin(), server_nonce.end());
  message.insert(message.end(), caller_nonce.begin(), caller_nonce.end());
  Bytes mac(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), message.data(), message.size(), mac.data(), &length);
  return mac;
}

// One frame's bytes (its length first) read from `fd` within `ms`; empty
// when the connection ends or nothing whole comes.
Bytes FrameFrom(int fd, int ms) {
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (got.size() >= 4 && got.size() == 4 + std::size_t(tqbytes::get32(got.data()))) return got;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) != 1) return {};
    const std::size_t want = got.size() < 4 ? 4 - got.size() : 4 + tqbytes::get32(got.data()) - got.size();
    unsigned char buf[4096];
    const ssize_t n = recv(fd, buf, std::min(want, sizeof buf), 0);
    if (n <= 0) return {};
    got.insert(got.end(), buf, buf + n);
  }
}

// A port on 127.0.0.2 that takes one connection and plays `script` on it.
class FakePort {
 public:
  explicit FakePort(std::function<void(int fd)> script) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{AF_INET, 0, {Ip("127.0.0.2")}, {}};
    socklen_t len = sizeof sa;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      close(fd);
    });
  }
  ~FakePort() {
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  FakePort(const FakePort&) = delete;
  FakePort& operator=(const FakePort&) = delete;
  TQULONG Port() const { return port_; }
  // Waits for the script to end.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int listen_ = -1;
  TQULONG port_ = 0;
  std::thread thread_;
};

// A caller with the key sends its request only to a port that proves the
// key over both challenges and its end of the connection: a port that
// proves nothing, proves wrongly, sends the caller's own proof back, proves
// with the key over another port's end (what a port beyond a relay would
// send) or replays a proof of another connection is refused with one line, its answer never taken, and hears
// nothing of the request; one that challenges one way is taken only where
// plain ports are allowed.  The real port's proof is the HMAC the header
// describes.
TEST(EngineWire, ACallerTakesOnlyAPortThatProvesTheKey) {
  const std::string key(32, 'k'), other(32, 'o');
  Bytes answer;
  ASSERT_EQ(tqengine::wire::WriteAnswerFrame(TQ_S_OK, List({{"forged", "yes"}}).get(), &answer), TQ_S_OK);

  // A real port's challenge and proof, on a connection of its own.
  Bytes earlier_nonce, earlier_proof;
  {
    Server::Options o;
    o.host = Ip("127.0.0.2");
    o.engines.push_back(Ip("127.0.0.1"));
    o.key = key;
    o.dispatch = [](const std::string&, TQULONG, ITQValList*, ITQValList*) { return TQ_S_OK; };
    std::unique_ptr<Server> server;
    ASSERT_EQ(Server::Start(o, &server), TQ_S_OK);
    const int fd = RawConnect(*server);
    ASSERT_GE(fd, 0);
    const Bytes challenge = FrameFrom(fd, 5000);
    ASSERT_EQ(challenge.size(), 44u);
    ASSERT_EQ(std::memcmp(challenge.data() + 4, "TQCH", 4), 0);
    ASSERT_EQ(tqbytes::get32(challenge.data() + 8), 2u) << "not a challenge of version 2";
    earlier_nonce.assign(challenge.begin() + 12, challenge.end());
    const Bytes mine(32, 'c');
    const Bytes end = EndOf(fd, false);
    const Bytes proof = Handshake("TQPR", 2, {ProofOver(key, 'C', end, earlier_nonce, mine), mine});
    ASSERT_EQ(send(fd, proof.data(), proof.size(), MSG_NOSIGNAL), ssize_t(proof.size()));
    const Bytes theirs = FrameFrom(fd, 5000);
    EXPECT_EQ(theirs, Handshake("TQSP", 2, {ProofOver(key, 'S', end, earlier_nonce, mine)}));
    earlier_proof.assign(theirs.begin() + std::min<std::size_t>(12, theirs.size()), theirs.end());
    close(fd);
    server->Stop();
  }
  ASSERT_EQ(earlier_proof.size(), 32u);

  // What the fake port sends back once it has the caller's proof frame,
  // given the fake port's own end of the connection.
  using Reply = std::function<Bytes(const Bytes& end, const Bytes& nonce, const Bytes& caller)>;
  const Bytes fixed_nonce(32, 'n');
  auto caller_mac = [](const Bytes& caller) {
    return caller.size() >= 44 ? Bytes(caller.begin() + 12, caller.begin() + 44) : Bytes(32, 0);
  };
  auto caller_nonce = [](const Bytes& caller) {
    return caller.size() >= 76 ? Bytes(caller.begin() + 44, caller.begin() + 76) : Bytes(32, 0);
  };
  struct Case {
    const char* name;
    TQULONG version;  // of the challenge
    Bytes nonce;      // of the challenge
    Reply reply;      // after the caller's proof
    bool eager;       // the answer follows at once rather than after a request
    bool allow_plain;
    bool served;
  };
  const Case cases[] = {
      {"no proof, the answer at once", 2, fixed_nonce, nullptr, true, false, false},
      {"a proof of nothing", 2, fixed_nonce,
       [](const Bytes&, const Bytes&, const Bytes&) { return Handshake("TQSP", 2, {Bytes(32, 0x5A)}); }, false,
       false, false},
      {"the caller's proof sent back as the port's", 2, fixed_nonce,
       [&](const Bytes&, const Bytes&, const Bytes& c) { return Handshake("TQSP", 2, {caller_mac(c)}); }, false,
       false, false},
      {"the caller's own frame sent back", 2, fixed_nonce,
       [](const Bytes&, const Bytes&, const Bytes& c) { return c; }, false, false, false},
      {"a proof under another key", 2, fixed_nonce,
       [&](const Bytes& e, const Bytes& n, const Bytes& c) {
         return Handshake("TQSP", 2, {ProofOver(other, 'S', e, n, caller_nonce(c))});
       },
       false, false, false},
      {"the caller's proof over the caller's side", 2, fixed_nonce,
       [&](const Bytes& e, const Bytes& n, const Bytes& c) {
         return Handshake("TQSP", 2, {ProofOver(key, 'C', e, n, caller_nonce(c))});
       },
       false, false, false},
      {"a proof with the key over another port's end", 2, fixed_nonce,
       [&](const Bytes& e, const Bytes& n, const Bytes& c) {
         Bytes elsewhere = e;
         elsewhere[5] ^= 1;
         return Handshake("TQSP", 2, {ProofOver(key, 'S', elsewhere, n, caller_nonce(c))});
       },
       false, false, false},
      {"the proof of an earlier connection", 2, earlier_nonce,
       [&](const Bytes&, const Bytes&, const Bytes&) { return Handshake("TQSP", 2, {earlier_proof}); }, false,
       false, false},
      {"a one-way challenge", 1, fixed_nonce, nullptr, false, false, false},
      {"a one-way challenge, plain ports allowed", 1, fixed_nonce, nullptr, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> asked{false};
    FakePort fake([&](int fd) {
      const Bytes challenge = Handshake("TQCH", c.version, {c.nonce});
      if (send(fd, challenge.data(), challenge.size(), MSG_NOSIGNAL) != ssize_t(challenge.size())) return;
      const Bytes proof = FrameFrom(fd, 5000);
      if (c.reply) {
        const Bytes reply = c.reply(EndOf(fd, true), c.nonce, proof);
        (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      if (!c.eager) {
        const Bytes request = FrameFrom(fd, 5000);
        if (request.empty()) return;
        asked = true;
      }
      (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Whatever follows the answer counts as asked too.
      if (!FrameFrom(fd, 1000).empty()) asked = true;
    });
    ASSERT_NE(fake.Port(), 0u);
    Client::Options co = From("127.0.0.1");
    co.key = key;
    co.allow_plain = c.allow_plain;
    LogLines log;
    co.log = log.Sink();
    Client client(co);
    auto out = List({});
    const TQSTATUS st = client.Call("AppLogic Secret", nullptr, out.get(), Ip("127.0.0.2"), fake.Port(), 0);
    client.CloseAll();
    fake.Join();
    EXPECT_EQ(st, c.served ? TQ_S_OK : tqengine::wire::kUnreachable);
    EXPECT_EQ(Str(out.get(), "forged"), c.served ? "yes" : "<none>") << "the port's answer was taken";
    EXPECT_EQ(asked.load(), c.served) << "the request went to a port that proved nothing";
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(lines.size(), c.served ? 0u : 1u);
    if (!c.served && !lines.empty()) {
      EXPECT_EQ(lines[0].rfind("engine call to 127.0.0.2:" + std::to_string(fake.Port()) + " refused: ", 0), 0u)
          << lines[0];
    }
  }
}

// A local process between a caller and the server: takes one connection
// on `ip` (at `port`, or a free one), opens one to the server from
// 127.0.0.1 and passes bytes both ways, unchanged, until either end closes.
class Relay {
 public:
  Relay(const char* ip, TQULONG port, TQULONG server_port) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{AF_INET, htons(std::uint16_t(port)), {Ip(ip)}, {}};
    socklen_t len = sizeof sa;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, server_port] {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      const int caller = accept(listen_, nullptr, nullptr);
      if (caller < 0) return;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{AF_INET, 0, {Ip("127.0.0.1")}, {}};
      sockaddr_in to{AF_INET, htons(std::uint16_t(server_port)), {Ip("127.0.0.2")}, {}};
      if (bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        Pump(caller, server);
      }
      close(server);
      close(caller);
    });
  }
  ~Relay() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  TQULONG Port() const { return port_; }

 private:
  static void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    while (poll(p, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || send(p[1 - i].fd, buf, std::size_t(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int listen_ = -1;
  TQULONG port_ = 0;
  std::thread thread_;
};

// A handshake passed on between a caller with the key and a keyed port by
// a process at another end than the port's (another port on its address,
// or the port's number on another address) proves nothing to either side:
// the call fails with one line, the port counts a proof that does not hold,
// and nothing runs.  The same caller calling the port itself is served.
TEST(EngineWire, AHandshakePassedOnFromAnotherEndProvesNothing) {
  const std::string key(32, 'k');
  std::atomic<int> calls{0};
  std::unique_ptr<Server> server;
  ASSERT_EQ(Server::Start(CountingPort(key, false, &calls), &server), TQ_S_OK);
  struct Case {
    const char* name;
    const char* ip;
    TQULONG port;  // 0: a free one
  };
  const Case cases[] = {
      {"another port on the port's address", "127.0.0.2", 0},
      {"the port's number on another address", "127.0.0.3", server->Port()},
  };
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(c.ip, c.port, server->Port());
    ASSERT_NE(relay.Port(), 0u);
    Client::Options co = From("127.0.0.1");
    co.key = key;
    LogLines log;
    co.log = log.Sink();
    Client client(co);
    auto out = List({});
    EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip(c.ip), relay.Port(), 0), tqengine::wire::kUnreachable);
    client.CloseAll();
    EXPECT_EQ(calls.load(), 0) << "a request ran through the relay";
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(RefusedOnce(*server, ++refused), refused) << "the port took the relayed proof";
  }
  Client::Options co = From("127.0.0.1");
  co.key = key;
  Client client(co);
  auto out = List({});
  EXPECT_EQ(client.Call("{A}", nullptr, out.get(), Ip("127.0.0.2"), server->Port(), 0), TQ_S_OK);
  EXPECT_EQ(calls.load(), 1);
  server->Stop();
}

// Lengths alone take no memory, bytes take what they need (at most half
// again), and once the connections are gone the process is back near its
// figure before, round after round.
TEST(EngineWire, FrameBuffersGrowWithTheirBytesAndGoWithTheirConnections) {
  Server::Options o;
  o.host = Ip("127.0.0.2");
  o.engines.push_back(Ip("127.0.0.1"));
  o.dispatch = [](const std::string&, TQULONG, ITQValList*, ITQValList*) { return TQ_S_OK; };
  // The peers below are fed one after another: on a loaded machine the
  // first waits inside its frame for longer than the stall time-out while
  // the others get their bytes, and would be closed with its buffer.
  o.stall_seconds = 0;
  std::unique_ptr<Server> server;
  ASSERT_EQ(Server::Start(o, &server), TQ_S_OK);
  constexpr int kPeers = 40;
  constexpr std::size_t kSent = 4u << 20;
  const long before = StatusKiB("VmRSS:");
  ASSERT_GT(before, 0);
  // The allocator hands the pages back within its release interval (of
  // the 160 MiB the peers sent; the thread sanitizer keeps some shadow of
  // the pages it saw).
  // The address sanitizer holds freed blocks in its quarantine for a while,
  // so its tree gets the same slack; the shipped build is held to 32 MiB.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TQ_UNDER_SANITIZER 1
#endif
#endif
#ifdef TQ_UNDER_SANITIZER
  constexpr long kBackKiB = 64 * 1024;
#else
  constexpr long kBackKiB = 32 * 1024;
#endif
  Bytes head;
  tqbytes::append32(&head, (16u << 20) - 1);
  const std::string chunk(kSent, 'z');
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> fds;
    for (int i = 0; i < kPeers; ++i) {
      const int fd = RawConnect(*server);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), 4);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(server->BufferedBytes(), std::size_t(kPeers) * (64u << 10)) << "buffers made for lengths alone";
    for (int fd : fds) {
      std::size_t sent = 0;
      while (sent < chunk.size()) {
        const ssize_t n = send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
      }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server->BufferedBytes() < kPeers * kSent && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(server->BufferedBytes(), kPeers * kSent);
    EXPECT_LE(server->BufferedBytes(), kPeers * kSent * 3 / 2) << "buffers beyond 1.5 times their bytes";
    for (int fd : fds) close(fd);
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server->Connections() != 0 && std::chrono::steady_clock::now() < gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server->Connections(), 0u);
    EXPECT_EQ(server->BufferedBytes(), 0u);
    long after = StatusKiB("VmRSS:");
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (after - before > kBackKiB && std::chrono::steady_clock::now() < settle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = StatusKiB("VmRSS:");
    }
    EXPECT_LT(after - before, kBackKiB) << "KiB over " << before << " KiB after the peers left";
  }
  server->Stop();
}

// --- dispatch into an engine ------------------------------------------------------

// A skeleton manager whose ReceiveRemoteReq answers with the request's
// message and leaves a principal pushed on the serving thread.
class LeakySkeletons : public TQObjectImpl<TQQI_STANDARD, ITQFPSkelMgr> {
 public:
  explicit LeakySkeletons(ITQContext* ctx) : ctx_(ctx) {}
  TQSTATUS RegisterDispatcher(ITQEBObjectId*, ITQObject*, ITQFPObjectRef**) override { return TQ_E_FAIL; }
  TQSTATUS UnregisterDispatcher(ITQEBObjectId*, ITQFPUnregisterCB*, ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS LookupDispatcher(ITQEBObjectId*, ITQObject**) override { return TQ_E_FAIL; }
  TQSTATUS ReceiveReq(ITQFPRequest*, char, ITQFPReply**) override { return TQ_E_FAIL; }
  TQSTATUS ReceiveSerializedReq(ITQBuffer*, ITQBuffer**) override { return TQ_E_FAIL; }
  TQSTATUS ReceiveRemoteReq(ITQValList* in, ITQValList* out) override {
    ++calls;
    TQComPtr<ITQPrincipalMgr> principals;
    TQContextGet(ctx_, "IID_ITQPrincipalMgr", principals.put());
    TQComPtr<ITQPrincipal> p(tqtest::NewBeanPrincipal(&rec_, "caller"));
    principals->SetPrincipal(p.get());
    TQULONG size = 0;
    unsigned char* bytes = TQGetValListBLOB(in, "EnterpriseBeanMsg", &size);
    out->SetValBLOB("EnterpriseBeanMsg", bytes, size);
    return status;
  }
  int calls = 0;
  TQSTATUS status = TQ_S_OK;

 private:
  ITQContext* ctx_;
  tqtest::EngineRecorder rec_;
};

class RecordingRequests : public TQObjectImpl<TQQI_STANDARD, ITQNewRequest> {
 public:
  TQSTATUS NewRequest(const char* n, ITQObject*, ITQObject* out, TQULONG h, TQULONG p, TQULONG) override {
    name = n;
    host = h;
    port = p;
    TQComPtr<ITQValList> l;
    TQAs(out, l);
    l->SetValString("ran", n);
    return TQ_S_OK;
  }
  TQSTATUS NewRequestAsync(const char*, ITQObject*, ITQObject*, TQULONG, TQULONG, TQULONG, ITQObject**) override {
    return TQ_E_FAIL;
  }
  std::string name;
  TQULONG host = 1, port = 1;
};

TEST(EngineWireDispatch, BeanMessagesGoToTheSkeletonsOthersRunHereAndPrincipalsArePopped) {
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext);
  tqtest::EngineRecorder rec;
  tqtest::RegisterBeanSecurity(ctx.get(), &rec);
  TQComPtr<LeakySkeletons> skeletons(new LeakySkeletons(ctx.get()));
  TQComPtr<RecordingRequests> requests(new RecordingRequests);
  ctx->SetObject("IID_ITQFPSkelMgr", 0, 0, 0, skeletons->AsObject(), nullptr, nullptr, 0);
  ctx->SetObject("IID_ITQNewRequest", 0, 0, 0, requests->AsObject(), nullptr, nullptr, 0);

  const int depth = tqtest::BeanPrincipalDepth(ctx.get());
  TQComPtr<ITQValList> bean(TQCreateValList());
  const unsigned char message[] = {1, 2, 3};
  bean->SetValBLOB("EnterpriseBeanMsg", message, sizeof message);
  for (TQSTATUS served : {TQ_S_OK, TQ_E_FAIL}) {
    skeletons->status = served;
    auto out = List({});
    EXPECT_EQ(tqengine::wire::DispatchInEngine(ctx.get(), "{BEAN}", 0, bean.get(), out.get()), served);
    TQULONG size = 0;
    EXPECT_NE(TQGetValListBLOB(out.get(), "EnterpriseBeanMsg", &size), nullptr);
    EXPECT_EQ(tqtest::BeanPrincipalDepth(ctx.get()), depth) << "the caller pushed is gone";
  }
  EXPECT_EQ(skeletons->calls, 2);
  EXPECT_EQ(requests->name, "");

  auto out = List({});
  EXPECT_EQ(tqengine::wire::DispatchInEngine(ctx.get(), "Component", 0, List({{"x", "y"}}).get(), out.get()),
            TQ_S_OK);
  EXPECT_EQ(requests->name, "Component");
  EXPECT_EQ(requests->host, TQGetThisEngineHost()) << "named for this engine, never sent on";
  EXPECT_EQ(requests->port, TQGetThisEnginePort());
  EXPECT_EQ(Str(out.get(), "ran"), "Component");
  EXPECT_EQ(skeletons->calls, 2);

  // An engine without a skeleton manager refuses bean messages.
  ctx->SetObject("IID_ITQFPSkelMgr", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_NE(tqengine::wire::DispatchInEngine(ctx.get(), "{BEAN}", 0, bean.get(), out.get()), TQ_S_OK);
  ctx->Clear();
}

}  // namespace

// The sanitizer's allocator holds freed memory back in a quarantine; kept
// small here so that the memory figures mean what the program holds.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=500";
}
