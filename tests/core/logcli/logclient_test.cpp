// The web-server log callbacks answer the same for any arguments and leave
// everything they are handed as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/logcli/tqlogclient.h"

namespace {

// Stand-ins for the plug-in's request objects: bytes that must stay as they are.
struct Blob {
  unsigned char bytes[64];
  // A known pattern in every byte lets Untouched detect a changed byte without knowing any layout.
  Blob() { std::memset(bytes, 0xA5, sizeof bytes); }
  bool Untouched() const {
    for (unsigned char b : bytes) {
      if (b != 0xA5) return false;
    }
    return true;
  }
};

// Everything a callback could write through: a buffer, a text pointer, a number.
struct Args {
  Blob pb, sn, rq, r;
  char buffer[32] = "buffer";
  char value[32] = "value";
  char data[16] = "posted";
  // These three point into this same object, so Args must not be copied: the copy's pointers would
  // still lead to the original's arrays and Untouched would fail.
  char* text = buffer;
  char* out = value;
  char* extra = data;
  int status = 321;

  // The callbacks get the addresses of text, out and extra, so they could redirect a pointer as
  // well as write through it. Both the pointers and the texts behind them are therefore compared.
  bool Untouched() const {
    return pb.Untouched() && sn.Untouched() && rq.Untouched() && r.Untouched() &&
           std::strcmp(buffer, "buffer") == 0 && std::strcmp(value, "value") == 0 &&
           std::strcmp(data, "posted") == 0 && text == buffer && out == value && extra == data && status == 321;
  }
};

// The casts only satisfy the parameter types. The test itself reads a Blob solely as bytes, and a
// callback must not look for real fields in it.
pblock* PB(Blob& b) { return reinterpret_cast<pblock*>(&b); }
Session* SN(Blob& b) { return reinterpret_cast<Session*>(&b); }
Request* RQ(Blob& b) { return reinterpret_cast<Request*>(&b); }
request_rec* RR(Blob& b) { return reinterpret_cast<request_rec*>(&b); }

struct Case {
  const char* name;
  int expected;
  std::function<int(Args*)> call;  // null: every pointer argument null
};

TEST(LogClient, EveryCallbackGivesItsAnswerAndTouchesNothing) {
  const std::vector<Case> cases = {
      {"log (parameter block)", 0,
       [](Args* a) {
         // Both forms of the call sit in one lambda, so the same expected answer holds for real
         // and for null arguments. The typed null names the overload meant.
         return a ? tqclientlogcallback(PB(a->pb), SN(a->sn), RQ(a->rq), &a->text, a->buffer, &a->extra)
                  : tqclientlogcallback(static_cast<pblock*>(nullptr), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
       }},
      {"log (request_rec)", 0,
       [](Args* a) {
         return a ? tqclientlogcallback(RR(a->r), &a->text, a->buffer, &a->extra)
                  : tqclientlogcallback(static_cast<request_rec*>(nullptr), nullptr, nullptr, nullptr);
       }},
      {"request", -1,
       [](Args* a) {
         // The size passed is the array's full 32 bytes, not the text's length, so a callback that
         // wanted to fill the buffer would have room to do so.
         return a ? tqclientreqcallback(a->buffer, int(sizeof a->buffer), &a->out)
                  : tqclientreqcallback(nullptr, 0, nullptr);
       }},
      {"header", -1,
       [](Args* a) {
         return a ? tqclientheadercallback("Accept", a->value, int(sizeof a->value), a->buffer,
                                           int(sizeof a->buffer), &a->out, &a->extra)
                  : tqclientheadercallback(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr);
       }},
      {"status", 0,
       [](Args* a) {
         return a ? tqclientstatuscallback("status", &a->status, a->buffer, int(sizeof a->buffer), &a->out)
                  : tqclientstatuscallback(nullptr, nullptr, nullptr, 0, nullptr);
       }},
      {"post", 0,
       [](Args* a) {
         // Here the length is that of the text, 6 for "posted", without the terminating null.
         return a ? tqclientpostcallback("POST", "text/plain", a->data, int(std::strlen(a->data)))
                  : tqclientpostcallback(nullptr, nullptr, nullptr, 0);
       }},
      {"user header (parameter block)", -1,
       [](Args* a) {
         return a ? tqclientuserheadercallback(PB(a->pb), SN(a->sn), RQ(a->rq), "X-Name", "v", a->buffer,
                                               int(sizeof a->buffer))
                  : tqclientuserheadercallback(static_cast<pblock*>(nullptr), nullptr, nullptr, nullptr, nullptr,
                                               nullptr, 0);
       }},
      {"user header (request_rec)", -1,
       [](Args* a) {
         return a ? tqclientuserheadercallback(RR(a->r), "X-Name", "v", a->buffer, int(sizeof a->buffer))
                  : tqclientuserheadercallback(static_cast<request_rec*>(nullptr), nullptr, nullptr, nullptr, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes first with nulls: a callback that dereferenced an argument would crash here.
    EXPECT_EQ(c.call(nullptr), c.expected);
    // Fresh for each case, so a change made by one callback cannot be blamed on the next.
    Args args;
    EXPECT_EQ(c.call(&args), c.expected);
    EXPECT_TRUE(args.Untouched());
  }
}

}  // namespace
