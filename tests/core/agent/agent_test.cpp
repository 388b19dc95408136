// The application-logic base in one process, without a context: the
// request cycle and its slots, "TQ_res", the sticky cookie, configuration,
// header lines, results and cookies, cache requests and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agenttest.h"
#include "fakes.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqctxsvc.h"
#include "tqhelpers.h"
#include "tqstickycookie.h"

namespace {

using agenttest::Count;
using agenttest::Int;
using agenttest::Probe;
using agenttest::Request;
using agenttest::Str;

// The queries for IID_IUnknown and IID_ITQObject must answer with the same address as the one for
// ITQExec, while ITQAppLogic has an address of its own. A pointer to one part therefore cannot be
// reinterpreted as the other; QueryInterface has to be used to cross over.
TEST(AgentObject, AnswersItsTwoInterfacesFromTwoParts) {
  auto* agent = new TQAppLogic();  // raw: the references handed out are counted and released here
  void* p = nullptr;
  EXPECT_EQ(agent->QueryInterface(IID_ITQExec, nullptr), TQ_E_POINTER);
  ASSERT_EQ(agent->QueryInterface(IID_ITQExec, &p), TQ_S_OK);
  void* exec = p;
  for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject}) {
    ASSERT_EQ(agent->QueryInterface(*iid, &p), TQ_S_OK);
    EXPECT_EQ(p, exec);
  }
  ASSERT_EQ(agent->QueryInterface(IID_ITQAppLogic, &p), TQ_S_OK);
  EXPECT_EQ(p, static_cast<ITQAppLogic*>(agent));
  EXPECT_NE(p, exec);
  // A non-null value goes in first, so that the null found afterwards proves that a refused query
  // clears the caller's pointer. The refused query must also add no reference, or the count below
  // would be 7 instead of 6.
  p = agent;
  EXPECT_EQ(agent->QueryInterface(IID_ITQStream, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(agent->AddRef(), 6u);  // the creator's, four handed out, this one
  // Five releases take the count from 6 to 1. The last one must report 0, after which the agent
  // may no longer be touched.
  for (int i = 0; i < 5; ++i) agent->Release();
  EXPECT_EQ(agent->Release(), 0u);
}

// ExecuteBefore fills the request slots even when it returns a failure, so ExecuteAfter is still
// owed after a failed start. The end of the cycle drops the request's lists, request object and
// stream, but not the context or the held object.
TEST(AgentCycle, HoldsTheRequestOnlyUntilExecuteAfter) {
  Probe agent;
  Request rq;
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext());
  TQComPtr<tqtest::CaptureStream> held(new tqtest::CaptureStream());
  // The counts are taken before the cycle and compared with those after it, so the test does not
  // depend on how many references the Request helper itself holds.
  const TQULONG in0 = Count(rq.in), out0 = Count(rq.out), rq0 = Count(rq.request), s0 = Count(rq.stream);
  ASSERT_EQ(agent.ExecuteBefore(7, rq.in, rq.out, held->AsObject(), 9, 0, 0, ctx->AsObject(), rq.request),
            TQ_E_FAIL);  // no "TQ_sticky": the sticky step's status
  EXPECT_EQ(agent.Req().input, rq.in);
  EXPECT_EQ(agent.Req().arg1, 7u);
  EXPECT_EQ(agent.Req().arg5, 9u);
  EXPECT_EQ(Count(rq.stream), s0 + 1);
  TQComPtr<ITQStream> s;
  ASSERT_EQ(agent.GetAppLogicStream(0, s.put()), TQ_S_OK);
  EXPECT_EQ(s.get(), static_cast<ITQStream*>(rq.stream));
  // GetAppLogicStream handed out a counted reference. It has to go before the cycle ends, or the
  // stream's count below would be one higher than s0.
  s.reset();

  EXPECT_EQ(rq.After(&agent, 0x12345678u), 0x12345678u);  // the status passes through
  EXPECT_EQ(rq.stream->Flushes(), 1);
  EXPECT_EQ(Count(rq.in), in0);
  EXPECT_EQ(Count(rq.out), out0);
  EXPECT_EQ(Count(rq.request), rq0);
  EXPECT_EQ(Count(rq.stream), s0);
  EXPECT_EQ(agent.Req().input, nullptr);
  EXPECT_EQ(agent.Req().request, nullptr);
  // With no request in progress the call still succeeds and gives a null stream, so a caller has
  // to test the pointer as well as the status.
  ASSERT_EQ(agent.GetAppLogicStream(0, s.put()), TQ_S_OK);
  EXPECT_EQ(s.get(), nullptr);
  EXPECT_EQ(agent.StreamResultHeader("X-A: 1"), TQ_E_FAIL);
  // The context and the held object stay with the agent.
  EXPECT_EQ(agent.Req().context, static_cast<ITQContext*>(ctx.get()));
  // One reference is this test's smart pointer and the other is the agent's, still kept after
  // ExecuteAfter.
  EXPECT_EQ(Count(held.get()), 2u);
}

// Two statuses come out of a run: the one Run returns, which is the work's own, and the one stored
// in the output list. For the stored one, a failure returned by the work wins; if the work
// returned success, an error recorded earlier with TQReqError stands, even when a result was given
// after it.
TEST(AgentCycle, TheResultStatusNeverTurnsAFailureIntoSuccess) {
  struct Case {
    const char* what;
    TQSTATUS recorded;  // TQReqError before the end, 0: none
    bool result;        // Result(null, "page") called
    TQSTATUS returned;
    TQSTATUS expected;
  };
  const Case cases[] = {
      {"nothing", 0, false, TQ_S_OK, TQ_S_OK},
      {"result", 0, true, TQ_S_OK, TQ_S_OK},
      {"failure", 0, false, TQ_E_FAIL, TQ_E_FAIL},
      {"failure after result", 0, true, 0x80240011u, 0x80240011u},
      {"recorded then result", 0x80240011u, true, TQ_S_OK, 0x80240011u},
      {"recorded only", 0x80240011u, false, TQ_S_OK, 0x80240011u},
      {"recorded, other failure", 0x80240011u, false, TQ_E_INVALIDARG, TQ_E_INVALIDARG},
  };
  for (const Case& c : cases) {
    Probe agent;
    Request rq;
    agent.work = [&c](Probe& a) {
      if (c.recorded != 0) TQReqError(a.Req().request, c.recorded, "recorded");
      if (c.result) {
        EXPECT_EQ(a.Result(nullptr, "page"), TQ_S_OK);
      }
      return c.returned;
    };
    // The recorded error does not alter the returned status. In the "recorded only" case Run
    // returns TQ_S_OK while the list holds 0x80240011.
    EXPECT_EQ(rq.Run(&agent), c.returned) << c.what;
    tagTQVAL v{};
    ASSERT_EQ(rq.out->GetValByRef(TQAPP_RESULT, &v), TQ_S_OK) << c.what;
    // The stored status has the error type even when it is TQ_S_OK, so a reader has to look at
    // codeVal and not at the type to tell success from failure.
    EXPECT_EQ(v.vt & TQVT_TYPEMASK, TQVT_ERROR) << c.what;
    EXPECT_EQ(v.codeVal, c.expected) << c.what;
  }
  // The default component gives an empty page and copies the state out.
  Probe agent;
  Request rq;
  EXPECT_EQ(rq.Run(&agent), TQ_S_OK);
  EXPECT_EQ(Str(rq.out, TQAPP_PAGE), "");
  EXPECT_EQ(Str(rq.out, TQAPP_HEADER_BLOCK), "Content-Type: text/html\r\n\r\n");
  EXPECT_EQ(Int(rq.out, TQAPP_STATE), TQAPP_STATE_RESULT_GIVEN);
}

// One list may serve as both input and output: the request's state is
// copied onto itself whole, whatever its type.
TEST(AgentCycle, OneListForInputAndOutput) {
  // A long string stands where other tests find an integer state. A copy that assumed an integer,
  // or that removed the target value before reading the source, would lose it when both are the
  // same entry.
  const std::string state(200, 's');
  Probe agent;
  Request rq;
  // The work gives no result, so the string compared below is what the copying at the end of the
  // cycle left behind.
  agent.work = [](Probe&) { return TQ_S_OK; };
  ASSERT_EQ(TQSetValListString(rq.in, TQAPP_STATE, state.c_str()), TQ_S_OK);
  EXPECT_EQ(static_cast<ITQExec*>(&agent)->Execute(7, rq.in, rq.in, nullptr, 9, 0, 0, nullptr, rq.request),
            TQ_S_OK);
  EXPECT_EQ(Str(rq.in, TQAPP_STATE), state);
  tagTQVAL v{};
  ASSERT_EQ(rq.in->GetValByRef(TQAPP_RESULT, &v), TQ_S_OK);
  EXPECT_EQ(v.vt & TQVT_TYPEMASK, TQVT_ERROR);
}

// A cookie is made only if "TQ_sticky" is present and the input does not already carry one under
// the name in force. Missing address values are an invalid argument, a missing "TQ_sticky" is a
// plain failure, and a cookie already carried counts as success with nothing written.
TEST(AgentCycle, StickyCookie) {
  struct Case {
    const char* what;
    bool sticky, carried, host, port, engine;
    const char* configured;  // "sticky_cookie_name", or null
    TQSTATUS status;
    bool made;
  };
  const Case cases[] = {
      {"made", true, false, true, true, true, nullptr, TQ_S_OK, true},
      {"made under the configured name", true, false, true, true, true, "ROUTE", TQ_S_OK, true},
      {"not asked for", false, false, true, true, true, nullptr, TQ_E_FAIL, false},
      {"already carried", true, true, true, true, true, nullptr, TQ_S_OK, false},
      {"no host", true, false, false, true, true, nullptr, TQ_E_INVALIDARG, false},
      {"no engine", true, false, true, true, false, nullptr, TQ_E_INVALIDARG, false},
  };
  const TQULONG host = 0x0100007Fu, port = 10818, engine = 3;
  for (const Case& c : cases) {
    Probe agent;
    Request rq;
    if (c.configured != nullptr) agent.SetAppLogicConfig("sticky_cookie_name", c.configured);
    // Without configuration the cookie is called "TQ_cst". The carried cookie is planted under
    // this same name, because the agent looks for the configured name only.
    const char* name = c.configured != nullptr ? c.configured : "TQ_cst";
    if (c.sticky) rq.in->SetValString("TQ_sticky", "1");
    if (c.carried) rq.in->SetValString(name, "0123456789abcdef");
    if (c.host) rq.in->SetValInt("TQ_host", TQLONG(host));
    if (c.port) rq.in->SetValInt("TQ_port", TQLONG(port));
    if (c.engine) rq.in->SetValInt("TQ_eng", TQLONG(engine));
    EXPECT_EQ(rq.Before(&agent), c.status) << c.what;
    const std::string key = std::string("tq_var_set_") + name;
    // When no cookie is made, both traces must be missing: the value in the output list and the
    // header line in the stream.
    if (!c.made) {
      EXPECT_EQ(Str(rq.out, key.c_str()), "<none>") << c.what;
      EXPECT_EQ(rq.stream->Text(), "") << c.what;
      continue;
    }
    const std::string value = Str(rq.out, key.c_str());
    ASSERT_EQ(value.size(), 16u) << c.what;
    // The digits have to be lower case as well as hexadecimal; the value is sixteen of them
    // without separators.
    for (char ch : value) EXPECT_TRUE(std::isxdigit(ch) && !std::isupper(ch)) << c.what << " " << value;
    // Whatever routes by the cookie decodes it with the published keys.
    unsigned h = 0, p = 0, e = 0;
    // The field widths do the splitting: eight digits for the host, four for the port and four for
    // the engine, each XORed with its own key. Port 10818 is 0x2A42, so it fits its four digits; a
    // value above 0xFFFF would not.
    ASSERT_EQ(std::sscanf(value.c_str(), "%8x%4x%4x", &h, &p, &e), 3);
    EXPECT_EQ(h ^ TQ_STICKY_HOST_KEY, host);
    EXPECT_EQ(p ^ TQ_STICKY_PORT_KEY, port);
    EXPECT_EQ(e ^ TQ_STICKY_ENGINE_KEY, engine);
    // The new cookie is put into the input list too, so the component sees it during the same
    // request as if the client had sent it.
    EXPECT_EQ(Str(rq.in, name), value);
    EXPECT_EQ(rq.stream->Text(), "Set-Cookie: " + std::string(name) + "=" + value + "\r\n") << c.what;
    rq.After(&agent);
  }
}

// The mode is 1 for "http", 2 for "ocl" and 0 for anything else, null included. The comparison is
// exact: "HTTP" and "ocl " with a trailing space both give 0, and the call still returns TQ_S_OK.
TEST(AgentConfig, ClientTypeStickyNameAndConcurrentUse) {
  Probe agent;
  struct Mode {
    const char* value;
    TQULONG mode;
  };
  for (const Mode& m : {Mode{"http", 1}, Mode{"ocl", 2}, Mode{"HTTP", 0}, Mode{"ocl ", 0}, Mode{nullptr, 0}}) {
    // Setting mode 2 before each value makes a 0 or a 1 below the work of the call under test and
    // not a leftover from the previous round.
    agent.SetAppLogicConfig("client_type", "ocl");
    EXPECT_EQ(agent.SetAppLogicConfig("client_type", m.value), TQ_S_OK);
    EXPECT_EQ(agent.Mode(), m.mode) << (m.value ? m.value : "(null)");
  }
  // From the request; a request without it keeps the mode.
  Request rq;
  rq.in->SetValString("tq_client_type", "http");
  rq.Before(&agent);
  EXPECT_EQ(agent.Mode(), 1u);
  rq.After(&agent);
  // The mode belongs to the agent and not to the request: with the value gone from the input, the
  // mode 1 set by the previous request is still in force.
  rq.in->RemoveVal("tq_client_type");
  rq.Before(&agent);
  EXPECT_EQ(agent.Mode(), 1u);
  rq.After(&agent);
  // The HTTP forms set it.
  agent.SetAppLogicConfig("client_type", "ocl");
  // No request is in progress here, so there is no stream to write to, yet the mode changes from 2
  // to 1 all the same.
  agent.HTTPStreamResultHeader("X-A: 1");
  EXPECT_EQ(agent.Mode(), 1u);

  // A null or unknown setting name is ignored and reported as success, so the status does not tell
  // a caller whether a setting exists.
  EXPECT_EQ(agent.SetAppLogicConfig(nullptr, "x"), TQ_S_OK);
  EXPECT_EQ(agent.SetAppLogicConfig("unknown", "x"), TQ_S_OK);
  // The buffer starts with text in it to show that a failed read leaves an empty string and not
  // the old content.
  char buffer[8] = "full";
  EXPECT_EQ(agent.GetAppLogicConfig("client_type", buffer, sizeof buffer), TQ_E_FAIL);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(agent.GetAppLogicConfig("client_type", nullptr, 0), TQ_E_FAIL);
}

TEST(AgentConfig, TheStreamCanBeSetAndRead) {
  Probe agent;
  Request rq;
  // The agent takes its stream from the input list when the request begins, so the entry has to be
  // removed before that for the request to start without one.
  rq.in->RemoveVal(TQAPP_STREAM);
  rq.Before(&agent);
  // A non-null pointer that is no stream at all; it is only there to be overwritten and must never
  // be called through. The failing call for index 1 has to set it to null.
  ITQStream* s = reinterpret_cast<ITQStream*>(&agent);
  EXPECT_EQ(agent.GetAppLogicStream(0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(agent.GetAppLogicStream(1, &s), TQ_E_FAIL);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(agent.StreamResultHeader("X-A: 1"), TQ_E_FAIL);  // no stream
  EXPECT_EQ(agent.SetAppLogicStream(1, rq.stream), TQ_E_FAIL);
  // Setting the stream also stores it in the input list, as the lookup below shows, so code that
  // reads the list and code that asks the agent find the same object.
  ASSERT_EQ(agent.SetAppLogicStream(0, rq.stream), TQ_S_OK);
  tagTQVAL v{};
  ASSERT_EQ(rq.in->GetValByRef(TQAPP_STREAM, &v), TQ_S_OK);
  EXPECT_EQ(v.punkVal, rq.stream->AsObject());
  EXPECT_EQ(agent.StreamResultHeader("X-A: 1"), TQ_S_OK);
  EXPECT_EQ(rq.stream->Text(), "X-A: 1\r\n");
  EXPECT_EQ(agent.SetAppLogicStream(0, nullptr), TQ_S_OK);
  // The pointer is raw here, which is fine only because the expected answer is null and leaves no
  // reference to release.
  ASSERT_EQ(agent.GetAppLogicStream(0, &s), TQ_S_OK);
  EXPECT_EQ(s, nullptr);
  rq.After(&agent);
}

// ---------------------------------------------------------------------------
// Header lines, body and results.

TEST(AgentStreaming, HeaderLinesBodyAndResult) {
  struct Case {
    const char* what;
    std::function<void(Probe&)> steps;
    std::string streamed;
    // The expected states are 4 after a header line, 7 once the header block has ended, 8 after a
    // result with nothing streamed, and 15, which is 7 plus 8, after a result that follows
    // streamed output.
    TQLONG state;
    const char* page;         // "http" of the output list
    const char* headerBlock;  // "tqhttp_hdrinfo"
  };
  const auto body = [](Probe& a, const char* t) { EXPECT_EQ(a.StreamResult(t), TQ_S_OK); };
  const Case cases[] = {
      {"own content type, any case",
       [&](Probe& a) {
         // The component's own content type is recognised whatever its case and suppresses the
         // default one. The first piece of body then adds only the blank line that ends the
         // header, and the second adds nothing but its bytes.
         EXPECT_EQ(a.StreamResultHeader("conTENT-type: text/plain"), TQ_S_OK);
         body(a, "ab");
         body(a, "c");
       },
       "conTENT-type: text/plain\r\n\r\nabc", 7, "<none>", "<none>"},
      {"body only", [&](Probe& a) { body(a, "ab"); }, "Content-Type: text/html\r\n\r\nab", 7, "<none>", "<none>"},
      {"other header line, then body",
       [&](Probe& a) {
         EXPECT_EQ(a.StreamResultHeader("X-A: 1"), TQ_S_OK);
         body(a, "b");
       },
       "X-A: 1\r\nContent-Type: text/html\r\n\r\nb", 7, "<none>", "<none>"},
      {"header ended, then a late line",
       [&](Probe& a) {
         // A null line ends the header block: the default content type and the blank line go out
         // at once. From then on a further line, and a second null, are refused with TQ_E_FAIL.
         EXPECT_EQ(a.StreamResultHeader(nullptr), TQ_S_OK);
         EXPECT_EQ(a.StreamResultHeader("X-Late: 1"), TQ_E_FAIL);
         EXPECT_EQ(a.StreamResultHeader(nullptr), TQ_E_FAIL);
       },
       "Content-Type: text/html\r\n\r\n", 7, "<none>", "<none>"},
      {"result before streaming", [&](Probe& a) { EXPECT_EQ(a.Result(nullptr, "page"), TQ_S_OK); }, "", 8, "page",
       "Content-Type: text/html\r\n\r\n"},
      {"result after a header line",
       [&](Probe& a) {
         // The header has already begun in the stream, so Result finishes it there and leaves the
         // header block out of the output list. The page text still goes into the list and not
         // into the stream.
         a.StreamResultHeader("X-A: 1");
         EXPECT_EQ(a.Result(nullptr, "page"), TQ_S_OK);
       },
       "X-A: 1\r\nContent-Type: text/html\r\n\r\n", 15, "page", "<none>"},
      {"after the result: no header line, but bytes",
       [&](Probe& a) {
         body(a, "a");
         EXPECT_EQ(a.Result(nullptr, nullptr), TQ_S_OK);
         EXPECT_EQ(a.StreamResultHeader("X-Late: 1"), TQ_E_FAIL);
         // The numbers are an offset and a length: starting at 1 and taking 2 bytes of "xyz" sends
         // "yz", which makes "ayz" together with the body before it.
         EXPECT_EQ(a.StreamResultBinary(reinterpret_cast<const unsigned char*>("xyz"), 1, 2), TQ_S_OK);
       },
       "Content-Type: text/html\r\n\r\nayz", 15, "", "<none>"},
      {"result before streaming, then bytes",
       [&](Probe& a) {
         // Nothing was streamed before this result, so the header block goes into the output list.
         // Body bytes sent later reach the stream without any header, and the state stays 8.
         a.Result(nullptr, "page");
         EXPECT_EQ(a.StreamResultHeader("Content-Type: text/plain"), TQ_E_FAIL);
         body(a, "b");
       },
       "b", 8, "page", "Content-Type: text/html\r\n\r\n"},
      {"null bytes", [&](Probe& a) { EXPECT_EQ(a.StreamResultBinary(nullptr, 0, 1), TQ_E_FAIL); }, "", -999,
       "<none>", "<none>"},
      {"a line holding a line end or another control byte is refused whole",
       [&](Probe& a) {
         // A malformed line gets TQ_E_INVALIDARG, unlike a well-formed line that comes too late,
         // which gets TQ_E_FAIL. Refusals must leave no trace: the stream finally holds only the
         // one good line, and the state is the 4 which that line alone produces.
         for (const char* bad :
              {"X-A: 1\r\nX-Injected: 2", "X-A: 1\nX-Injected: 2", "X-A: 1\r", "X-A: 1\x7f", "X-A: \x1b[2J",
               "X-A: 1\v2", "X-A: 1\f2", "X-A: 1\x01", "X-A: 1\x1f", "\x7fX-A: 1"}) {
           EXPECT_EQ(a.StreamResultHeader(bad), TQ_E_INVALIDARG) << bad;
         }
         EXPECT_EQ(a.HTTPStreamResultHeader("\r\n<html>"), TQ_E_INVALIDARG);
         EXPECT_EQ(a.HTTPStreamResultHeader("X-A: \x1b]0;x\x07"), TQ_E_INVALIDARG);
         // A tab, and bytes above DEL (obs-text), are field content.
         EXPECT_EQ(a.StreamResultHeader("X-A: 1\t2 \xc3\xa9"), TQ_S_OK);
       },
       "X-A: 1\t2 \xc3\xa9\r\n", 4, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    Probe agent;
    Request rq;
    rq.Before(&agent);
    c.steps(agent);
    EXPECT_EQ(rq.stream->Text(), c.streamed) << c.what;
    EXPECT_EQ(rq.State(), c.state) << c.what;
    EXPECT_EQ(Str(rq.out, TQAPP_PAGE), c.page) << c.what;
    EXPECT_EQ(Str(rq.out, TQAPP_HEADER_BLOCK), c.headerBlock) << c.what;
    rq.After(&agent);
  }
}

TEST(AgentStreaming, ResultIntoAnotherListAndOutsideARequest) {
  Probe agent;
  // Without a request there is no output list to fall back on, so a result needs an explicit list,
  // as in the HTTPAgentResult call below.
  EXPECT_EQ(agent.Result(nullptr, "x"), TQ_E_INVALIDARG);
  EXPECT_EQ(agent.Result("x"), TQ_E_INVALIDARG);
  EXPECT_EQ(agent.StreamResult("x"), TQ_S_OK);  // no stream: nothing to send
  TQComPtr<ITQValList> other(TQCreateValList());
  EXPECT_EQ(agent.HTTPAgentResult(other.get(), "elsewhere"), TQ_S_OK);
  EXPECT_EQ(Str(other.get(), TQAPP_PAGE), "elsewhere");
  EXPECT_EQ(agent.Mode(), 1u);
  other.reset();
  Request rq;
  rq.Before(&agent);
  // Null text means flush. It must not count as the start of the body, or the default header would
  // appear in the stream.
  EXPECT_EQ(agent.StreamResult(nullptr), TQ_S_OK);
  EXPECT_EQ(rq.stream->Flushes(), 1);
  EXPECT_EQ(rq.stream->Text(), "");
  EXPECT_EQ(agent.HTTPAgentResult("mine"), TQ_S_OK);
  EXPECT_EQ(Str(rq.out, TQAPP_PAGE), "mine");
  rq.After(&agent);
}

// ---------------------------------------------------------------------------
// Cookies.

TQLONGLONG FrozenClock() { return 5000000000LL; }

TEST(AgentCookies, SetCookieLines) {
  // The clock is frozen so that the date worked out here and the one the agent works out later are
  // the same second; otherwise the text comparison could fail at random.
  TQSetTestTimeSource(&FrozenClock);
  char date[TQ_GMT_DATETIME_SIZE];
  // The 3600 has to match the lifetime in the case that uses this date: the agent adds the
  // lifetime to the current time to get the expiry.
  TQGetGMTDateTime(date, time_t(TQGetWallSeconds() + 3600));
  // A lifetime of 0 and a null or empty path or domain leave their attribute out altogether. An
  // empty value still sets the cookie; only a null value clears it. The attributes come in a fixed
  // order: expires, path, domain, secure.
  struct Case {
    const char* name;
    const char* value;
    TQULONG expires;
    const char* path;
    const char* domain;
    char secure;
    std::string line;
  };
  const Case cases[] = {
      {"sid", "abc", 0, "", "", 0, "Set-Cookie: sid=abc\r\n"},
      {"sid", "abc", 0, nullptr, nullptr, 0, "Set-Cookie: sid=abc\r\n"},
      {"sid", "", 3600, "/app", ".example.test", 1,
       std::string("Set-Cookie: sid=; expires=") + date + "; path=/app; domain=.example.test; secure\r\n"},
      {"a", "b=c d", 0, "/", nullptr, 1, "Set-Cookie: a=b=c d; path=/; secure\r\n"},
  };
  for (const Case& c : cases) {
    Probe agent;
    Request rq;
    rq.Before(&agent);
    EXPECT_EQ(agent.SetVariable(nullptr, c.name, c.value, c.expires, c.path, c.domain, c.secure), TQ_S_OK)
        << c.line;
    EXPECT_EQ(rq.stream->Text(), c.line);
    // Besides writing the line, a set cookie is recorded in the output list under a prefixed key
    // and in the input list under its plain name, so later reads in the same request see the new
    // value.
    EXPECT_EQ(Str(rq.out, (std::string("tq_var_set_") + c.name).c_str()), c.value);
    EXPECT_EQ(Str(rq.in, c.name), c.value);
    EXPECT_EQ(rq.State(), TQAPP_STATE_OUTPUT_BEGUN);
    rq.After(&agent);
  }
  // The time source is global to the process, so it has to be put back before other tests run.
  TQSetTestTimeSource(nullptr);
  EXPECT_EQ(std::string(date).size(), 29u);
}

// A null value clears the cookie: the output list gets an empty "tq_var_clr_" entry, the name
// disappears from the input list and no Set-Cookie line is sent.
TEST(AgentCookies, ClearingWritesNoLine) {
  Probe agent;
  Request rq;
  rq.in->SetValString("sid", "old");
  rq.Before(&agent);
  EXPECT_EQ(agent.SetAgentVariable("sid", nullptr), TQ_S_OK);
  EXPECT_EQ(Str(rq.out, "tq_var_clr_sid"), "");
  EXPECT_EQ(Str(rq.in, "sid"), "<none>");
  EXPECT_EQ(rq.stream->Text(), "");
  // Into another list.
  TQComPtr<ITQValList> other(TQCreateValList());
  // With an explicit list the record goes there, and the request's own output list must stay
  // without it.
  EXPECT_EQ(agent.SetAgentVariable(other.get(), "k", "v", 0, nullptr, nullptr, 0), TQ_S_OK);
  EXPECT_EQ(Str(other.get(), "tq_var_set_k"), "v");
  EXPECT_EQ(Str(rq.out, "tq_var_set_k"), "<none>");
  other.reset();
  rq.After(&agent);
  EXPECT_EQ(agent.SetVariable(nullptr, "k", "v", 0, nullptr, nullptr, 0), TQ_E_INVALIDARG);  // outside a request
}

TEST(AgentCookies, RefusesWhatWouldSplitOrExtendTheLine) {
  // One field is at fault in each case. The lifetime and the secure flag passed below are valid,
  // so a refusal can only come from the fields listed here. The name is checked for a clearing
  // call too, as the cases with a null value show.
  struct Case {
    const char* name;
    const char* value;
    const char* path;
    const char* domain;
  };
  const Case cases[] = {
      {"sid", "a\r\nX-Evil: 1", nullptr, nullptr},
      {"sid", "a\nb", nullptr, nullptr},
      {"sid", "a; domain=evil.test", nullptr, nullptr},
      {"s\rid", "a", nullptr, nullptr},
      {"s=id", "a", nullptr, nullptr},
      {"s;id", "a", nullptr, nullptr},
      {"s id", "a", nullptr, nullptr},
      {"s\tid", "a", nullptr, nullptr},
      {"sid", "a", "/\r\nX-Evil: 1", nullptr},
      {"sid", "a", nullptr, "x.test\n"},
      {nullptr, "a", nullptr, nullptr},
      {"s\nid", nullptr, nullptr, nullptr},
      // An attribute cannot bring attributes of its own, and a cookie
      // needs a name.
      {"sid", "a", nullptr, "x.test; HttpOnly"},
      {"sid", "a", "/; domain=evil.test", nullptr},
      {"sid", "a", nullptr, "x.test,evil.test"},
      {"sid", "a", nullptr, "x.test evil"},
      {"sid", "a\x01", nullptr, nullptr},
      {"", "b", nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Probe agent;
    Request rq;
    rq.Before(&agent);
    // The input list is not empty to begin with, so its size is compared with the one before the
    // call. The check has to come before any write: a refused cookie changes neither the stream
    // nor either list.
    TQULONG before = 0;
    rq.in->Count(&before);
    EXPECT_EQ(agent.SetVariable(nullptr, c.name, c.value, 60, c.path, c.domain, 1), TQ_E_INVALIDARG)
        << (c.name ? c.name : "(null)");
    EXPECT_EQ(rq.stream->Text(), "");
    TQULONG n = 0;
    rq.out->Count(&n);
    EXPECT_EQ(n, 0u);
    rq.in->Count(&n);
    EXPECT_EQ(n, before);
    rq.After(&agent);
  }
}

// The status alone does not say whether anything was stored. TQ_E_FAIL here means that the header
// was already over, but both lists hold the cookie; TQ_E_INVALIDARG for a malformed cookie leaves
// them untouched.
TEST(AgentCookies, AfterTheHeaderBlockTheLineIsRefusedButRecorded) {
  Probe agent;
  Request rq;
  rq.Before(&agent);
  agent.StreamResult("body");
  const std::string streamed = rq.stream->Text();
  EXPECT_EQ(agent.SetVariable("sid", "abc"), TQ_E_FAIL);
  EXPECT_EQ(rq.stream->Text(), streamed);
  EXPECT_EQ(Str(rq.out, "tq_var_set_sid"), "abc");
  EXPECT_EQ(Str(rq.in, "sid"), "abc");
  rq.After(&agent);
}

// ---------------------------------------------------------------------------
// Cache requests.

TEST(AgentCache, CriteriaSkipAndIsCached) {
  Probe agent;
  EXPECT_EQ(agent.SetCacheCriteria(1, 2, "x"), TQ_E_INVALIDARG);
  EXPECT_EQ(agent.SkipCache(), TQ_E_INVALIDARG);
  // The answer 2 stands for "no request". It is distinct from the 0 given inside a request that
  // has no such value, so callers must not treat the answer as a plain true or false.
  EXPECT_EQ(agent.IsCached(), 2);
  EXPECT_EQ(agent.DeleteCache(nullptr), TQ_E_FAIL);
  EXPECT_EQ(agent.RemoveAllCachedResults(nullptr), TQ_E_FAIL);
  EXPECT_EQ(agent.RemoveCachedResult(nullptr, nullptr), TQ_E_FAIL);
  Request rq;
  rq.Before(&agent);
  // Null criteria are stored as an empty string and not left out, so the entry is there even when
  // nothing was specified.
  EXPECT_EQ(agent.SetCacheCriteria(0, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(Str(rq.out, "TQAgentPersist"), "");
  EXPECT_EQ(agent.SetAgentCacheCriteria(30, 4096, "a=1"), TQ_S_OK);
  EXPECT_EQ(Int(rq.out, "TQAgentPersistTimeout"), 30);
  EXPECT_EQ(Int(rq.out, "TQAgentPersistCacheSize"), 4096);
  EXPECT_EQ(Str(rq.out, "TQAgentPersist"), "a=1");
  EXPECT_EQ(agent.SkipCache(), TQ_S_OK);
  tagTQVAL v{};
  ASSERT_EQ(rq.out->GetValByRef("TQAgentPersistSkip", &v), TQ_S_OK);
  EXPECT_EQ(v.vt & TQVT_TYPEMASK, TQVT_BOOL);
  EXPECT_EQ(v.boolVal, 1);

  // Only a boolean entry counts: the integer 1 gives 0. The stored value comes back signed, so
  // 0xFFFF is reported as -1 and not as 1; test for non-zero instead of comparing with 1.
  struct Case {
    TQUSHORT type;
    TQULONG value;
    char cached;
  };
  EXPECT_EQ(agent.IsCached(), 0);  // absent
  for (const Case& c :
       {Case{TQVT_BOOL, 0xFFFF, -1}, Case{TQVT_BOOL, 1, 1}, Case{TQVT_BOOL, 0, 0}, Case{TQVT_I4, 1, 0}}) {
    TQSetValList(rq.in, TQAPP_IS_PERSIST, c.type, c.value);
    EXPECT_EQ(agent.IsCached(), c.cached) << c.type << " " << c.value;
    EXPECT_EQ(agent.IsAgentCached(rq.in), c.cached);
  }
  rq.After(&agent);
}

// The plain key holds the last number given out, and each request stores its component under that
// key with the number appended. Five calls, the fourth of which fails, leave the count at 5 and
// entries 1, 2, 3 and 5.
TEST(AgentCache, DeleteRequestsAreNumberedAndNameTheirComponent) {
  Probe agent;
  Request rq;
  rq.Before(&agent);
  const char* other = "{7E57A900-5154-11D0-8024-41504C000042}";
  GUID otherGuid{};
  ASSERT_EQ(TQStringToGUID(other, &otherGuid), TQ_S_OK);
  EXPECT_EQ(agent.DeleteCache(nullptr), TQ_S_OK);  // the request's own component
  EXPECT_EQ(agent.DeleteCache(other), TQ_S_OK);
  EXPECT_EQ(agent.DeleteCache(other), TQ_S_OK);
  EXPECT_EQ(Int(rq.out, "TQPersistDelCache"), 3);
  // A name that cannot be resolved (no context) still uses its number.
  EXPECT_EQ(agent.DeleteCache("NoSuchComponent"), TQ_E_FAIL);
  EXPECT_EQ(agent.DeleteCache(other), TQ_S_OK);
  EXPECT_EQ(Int(rq.out, "TQPersistDelCache"), 5);
  GUID* g = TQGetValListGUID(rq.out, "TQPersistDelCache_1");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*g, agenttest::kComponent);
  for (const char* key : {"TQPersistDelCache_2", "TQPersistDelCache_3", "TQPersistDelCache_5"}) {
    g = TQGetValListGUID(rq.out, key);
    ASSERT_NE(g, nullptr) << key;
    EXPECT_EQ(*g, otherGuid);
  }
  // The failed call leaves a gap, so whoever walks the numbers up to the count must expect an
  // entry to be missing.
  EXPECT_EQ(TQGetValListGUID(rq.out, "TQPersistDelCache_4"), nullptr);

  // Each kind of request has its own key and its own count, so this one starts again at 1 although
  // five delete requests came before.
  EXPECT_EQ(agent.RemoveAllCachedResults(other), TQ_S_OK);
  EXPECT_EQ(Int(rq.out, "TQPersistRemAllElem"), 1);
  ASSERT_NE(TQGetValListGUID(rq.out, "TQPersistRemAllElem_1"), nullptr);

  TQULONG n = 0;
  GUID guid{};
  // The call without a place for the number must fail before it takes one; the next call still
  // gets 1.
  EXPECT_EQ(agent.GetCacheCallInfo(other, "Counter", nullptr, &guid), TQ_E_FAIL);
  EXPECT_EQ(agent.GetCacheCallInfo(other, "Counter", &n, &guid), TQ_S_OK);
  EXPECT_EQ(n, 1u);
  rq.After(&agent);
}

TEST(AgentCache, RemoveCachedResultMarshalsTheCriteria) {
  Probe agent;
  Request rq;
  rq.in->SetValString("q", "1");
  // The input list is itself marshalled further down, where null criteria stand for it, so the
  // stream object is taken out of it first.
  rq.in->RemoveVal(TQAPP_STREAM);
  rq.Before(&agent);
  TQComPtr<ITQValList> held(TQCreateValList());
  ITQValList* criteria = held.get();
  criteria->SetValString("user", "ann");
  const char* comp = "{7E57A900-5154-11D0-8024-41504C000042}";
  EXPECT_EQ(agent.RemoveCachedResult(comp, criteria), TQ_S_OK);
  EXPECT_EQ(agent.RemoveCachedResult(comp, nullptr), TQ_S_OK);  // the input list
  EXPECT_EQ(Int(rq.out, "TQPersistRemElem"), 2);
  ASSERT_NE(TQGetValListGUID(rq.out, "TQPersistRemElemguid_1"), nullptr);
  struct Expect {
    const char* key;
    ITQValList* list;
  };
  // The first entry must hold the list passed in and the second the request's input list. Each is
  // marshalled again here, size first and then content, and compared byte for byte, which works
  // only because neither list has changed since the call.
  for (const Expect& e : {Expect{"TQPersistRemElemcrit_1", criteria}, Expect{"TQPersistRemElemcrit_2", rq.in}}) {
    TQULONG size = 0;
    unsigned char* bytes = TQGetValListBLOB(rq.out, e.key, &size);
    ASSERT_NE(bytes, nullptr) << e.key;
    TQComPtr<ITQMarshal> m;
    ASSERT_EQ(TQAs(e.list, m), TQ_S_OK);
    TQULONG want = 0;
    m->MarshalSize(&want);
    std::vector<unsigned char> expected(want);
    m->Marshal(expected.data());
    m.reset();
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + size), expected) << e.key;
  }
  held.reset();
  rq.After(&agent);
}

// Criteria another thread grows meanwhile are written whole as they were at
// one moment, never past the room sized for them.
TEST(AgentCache, RemoveCachedResultOfCriteriaGrowingMeanwhile) {
  Probe agent;
  Request rq;
  rq.in->RemoveVal(TQAPP_STREAM);
  rq.Before(&agent);
  TQComPtr<ITQValList> criteria(TQCreateValList());
  const char* comp = "{7E57A900-5154-11D0-8024-41504C000042}";
  const std::string value(512, 'v');
  // The grower raises this count after its key is in the list, so keys g0 to g(added-1) are
  // certain to be there and at most one more may be.
  std::atomic<long> added{0};
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    char key[32];
    while (!stop.load() && added.load() < 3000) {
      std::snprintf(key, sizeof key, "g%ld", added.load());
      criteria->SetValString(key, value.c_str());
      added.fetch_add(1);
    }
  });
  // A failing ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the process. This guard is declared after the thread, so it is destroyed first and stops
  // and joins it on every way out.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, grower};
  // On a loaded machine the grower may start late: the calls race it only
  // once it has added something, and the last check below names a key it set.
  while (added.load() == 0) std::this_thread::yield();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  TQULONG calls = 0;
  // Three limits keep the race short: the time, the number of keys and 400 successful calls.
  // Refused calls do not count towards the 400, so the time limit also covers the case where every
  // call is refused.
  while (std::chrono::steady_clock::now() < end && added.load() < 3000 && calls < 400) {
    const long before = added.load();
    const TQSTATUS st = agent.RemoveCachedResult(comp, criteria.get());
    const long after = added.load();
    // Criteria found changed at every sizing are refused, nothing written.
    if (st == TQ_E_BUFTOOSMALL) continue;
    ASSERT_EQ(st, TQ_S_OK);
    ++calls;
    char key[48];
    std::snprintf(key, sizeof key, "TQPersistRemElemcrit_%ld", long(Int(rq.out, "TQPersistRemElem")));
    TQULONG size = 0;
    unsigned char* bytes = TQGetValListBLOB(rq.out, key, &size);
    ASSERT_NE(bytes, nullptr) << key;
    TQComPtr<ITQValList> read(TQCreateValList());
    TQComPtr<ITQMarshal> m;
    ASSERT_EQ(TQAs(read.get(), m), TQ_S_OK);
    ASSERT_EQ(m->Unmarshal(bytes, size), TQ_S_OK) << key;
    long got = 0;
    // Keys are added in order, so a list caught at one moment holds g0, g1 and so on without a
    // gap, and the first missing key gives its length. The null second argument asks only whether
    // the key exists.
    for (char g[32];; ++got) {
      std::snprintf(g, sizeof g, "g%ld", got);
      if (read->GetValByRef(g, nullptr) != TQ_S_OK) break;
    }
    ASSERT_GE(got, before);
    // With 10 keys counted before the call and 12 after it, the copy may hold from 10 to 13: the
    // extra one is a key already in the list but not yet counted.
    ASSERT_LE(got, after + 1);
    rq.out->RemoveVal(key);  // the output list stays small
  }
  // Joining here makes the list stand still for the final check. The guard's destructor then finds
  // nothing left to join.
  stop = true;
  grower.join();
  // Criteria standing still are written whole.
  ASSERT_EQ(agent.RemoveCachedResult(comp, criteria.get()), TQ_S_OK);
  char key[48];
  std::snprintf(key, sizeof key, "TQPersistRemElemcrit_%ld", long(Int(rq.out, "TQPersistRemElem")));
  TQULONG size = 0;
  unsigned char* bytes = TQGetValListBLOB(rq.out, key, &size);
  ASSERT_NE(bytes, nullptr);
  TQComPtr<ITQValList> read(TQCreateValList());
  TQComPtr<ITQMarshal> m;
  ASSERT_EQ(TQAs(read.get(), m), TQ_S_OK);
  ASSERT_EQ(m->Unmarshal(bytes, size), TQ_S_OK);
  char last[32];
  // The wait at the start made sure that the count is at least 1, so this never names a key "g-1".
  std::snprintf(last, sizeof last, "g%ld", added.load() - 1);
  EXPECT_EQ(read->GetValByRef(last, nullptr), TQ_S_OK) << calls << " calls before";
  rq.After(&agent);
}

// ---------------------------------------------------------------------------
// Concurrent use.

// A request that enters its agent again on its own thread (a child request
// run in place) neither waits for itself nor takes the outer request's
// lists; a request on another thread waits until the agent is free.
TEST(AgentConcurrency, ReentryOnTheSameThreadAndAWaitingRequest) {
  Probe agent;
  Request outer, inner, other;
  std::atomic<bool> otherDone{false};
  std::thread waiting;
  // All three requests run this same work. Only the outer one takes the branch, which starts the
  // waiting thread and then runs the inner request in place; each then returns its own name as its
  // page.
  agent.work = [&](Probe& a) {
    if (Str(a.Req().input, "who") == "outer") {
      // The thread is started from inside the outer work, when the outer request already holds the
      // agent, so the other request cannot get in first.
      waiting = std::thread([&] {
        EXPECT_EQ(other.Run(&agent), TQ_S_OK);
        otherDone = true;
      });
      EXPECT_EQ(inner.Run(&agent), TQ_S_OK);
      EXPECT_EQ(a.Req().input, outer.in);  // the outer request's own again
      // The pause gives the other request time to get in if nothing held it back. Should its
      // thread start late, the check still passes, so a slow machine causes no false failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(otherDone.load());
    }
    return a.Result(nullptr, Str(a.Req().input, "who").c_str());
  };
  outer.in->SetValString("who", "outer");
  inner.in->SetValString("who", "inner");
  other.in->SetValString("who", "other");
  EXPECT_EQ(outer.Run(&agent), TQ_S_OK);
  // The join has to wait until the outer Run has returned. Inside the work it would deadlock,
  // since the other request needs the agent that the work is holding.
  waiting.join();
  EXPECT_TRUE(otherDone.load());
  for (Request* r : {&outer, &inner, &other}) EXPECT_EQ(Str(r->out, TQAPP_PAGE), Str(r->in, "who"));
  EXPECT_EQ(agent.Req().input, nullptr);
}

TEST(AgentConcurrency, TwoRequestsInOneAgentKeepTheirOwnReplies) {
  Probe agent;
  // This setting lets two requests into the work at the same time. The work below depends on it:
  // each request waits until both are inside, so if the agent admitted them one by one the test
  // would hang and not merely fail.
  agent.SetAppLogicConfig("concurrent_use", "true");
  constexpr int kLines = 200;
  std::atomic<int> inside{0};
  agent.work = [&](Probe& a) {
    const std::string me = Str(a.Req().input, "who");
    inside.fetch_add(1);
    // Both requests are inside the agent before either writes.
    while (inside.load() < 2) std::this_thread::yield();
    EXPECT_EQ(a.StreamResultHeader(("X-Who: " + me).c_str()), TQ_S_OK);
    // The many short writes give the two threads ample chance to interleave. A piece sent to the
    // wrong stream would show up in the exact comparison of the whole text below.
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(a.StreamResult((me + ";").c_str()), TQ_S_OK);
    EXPECT_EQ(TQNewRequestAfter(&a, a.Req().input, a.Req().output), TQ_E_INVALIDARG);
    return a.Result(nullptr, me.c_str());
  };
  Request one, two;
  one.in->SetValString("who", "one");
  two.in->SetValString("who", "two");
  std::thread t1([&] { EXPECT_EQ(one.Run(&agent), TQ_S_OK); });
  std::thread t2([&] { EXPECT_EQ(two.Run(&agent), TQ_S_OK); });
  t1.join();
  t2.join();
  for (Request* r : {&one, &two}) {
    const std::string me = Str(r->in, "who");
    // Each stream must hold its own header line, one default content type and 200 repetitions of
    // its own name, with nothing from the other request in between.
    std::string expected = "X-Who: " + me + "\r\nContent-Type: text/html\r\n\r\n";
    for (int i = 0; i < kLines; ++i) expected += me + ";";
    EXPECT_EQ(r->stream->Text(), expected);
    EXPECT_EQ(Str(r->out, TQAPP_PAGE), me);
    EXPECT_EQ(Int(r->out, TQAPP_STATE), 15);
  }
  // Nothing of either request stays behind.
  EXPECT_EQ(agent.OwnRecord().input, nullptr);
  EXPECT_EQ(agent.Req().input, nullptr);
  // The counts are back to what the helper objects account for, so the agent has let go of the
  // lists and streams of both requests.
  EXPECT_EQ(Count(one.in), 2u);      // the test's and the request object's
  EXPECT_EQ(Count(two.stream), 2u);  // the test's and the input list's
}

}  // namespace
