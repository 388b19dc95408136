// Messages of remote invocation: the bytes of bodies, references, requests
// and replies, service contexts kept as received bytes until asked for,
// payloads, and what malformed input gets.
#include <algorithm>
#include <cstring>
#include <thread>

#include "fpfixture.h"
#include "tqbytes.h"
#include "tqvallist.h"
#include "platform/commonrt/tqcommonrt.h"

namespace fptest {
namespace {

using Bytes = std::vector<unsigned char>;

// Writes the body on a fresh packed stream, so that offsets in the result count from the body's
// first byte. A failing Serialize is reported inside Written, and the bytes written so far may
// still come back.
Bytes BodyBytes(TQFPMsg& body) {
  return Written([&](ITQOutputStream* os) { return body.Serialize(os); });
}

// Reads four bytes, most significant first, with no check of the range: at + 4 must not pass the
// end of b. The place need not be aligned; tests below read words at offsets 1, 5 and 6.
TQULONG WordAt(const Bytes& b, std::size_t at) { return tqbytes::get32(&b[at]); }

// The context ids of a written body, in the order they appear.
std::vector<TQULONG> ContextOrder(const Bytes& b) {
  std::vector<TQULONG> ids;
  // The entries begin after four words: id, flags, the length of the context section and the count
  // of contexts at offset 12.
  std::size_t at = 16;
  for (TQULONG i = 0, n = WordAt(b, 12); i < n; ++i) {
    ids.push_back(WordAt(b, at));
    // An entry is its id, a length word and that many bytes. For an emptied context the length is
    // 5, so the next entry starts 13 bytes on, at 29 if this one was at 16.
    at += 8 + WordAt(b, at + 4);
  }
  return ids;
}

using FPMsgTest = FPEnv;

TEST_F(FPMsgTest, EmptyBodyIsTwentyFiveBytes) {
  TQFPMsg body;
  body.SetId(1);
  body.SetFlags(TQFP_FLAG_BYVALUE);
  // Four words of header, then the payload. The section length is 4 because it covers the count
  // word even with no entries, and the missing payload is a length of 5 followed by five zero
  // bytes: 16 + 4 + 5 = 25.
  const Bytes expect = {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0};
  EXPECT_EQ(BodyBytes(body), expect);
}

TEST_F(FPMsgTest, ContextSectionCountsCountWordAndEntries) {
  TQFPMsg body;
  TQComPtr<TextObj> ctx(new TextObj("abc"));
  ASSERT_EQ(body.SetServiceCtxInt(0, 3, ctx->AsObject()), TQ_S_OK);
  ctx.reset();
  // Emptying an existing context keeps its entry: the encapsulation of the
  // missing object is its five-byte form, nine bytes in all.
  ASSERT_EQ(body.SetServiceCtxInt(0, 3, nullptr), TQ_S_OK);
  EXPECT_EQ(body.ContextCount(), 1u);
  // The section length 17 is the count word (4), the context id (4), the length word (4) and the
  // five bytes of the missing object. With 12 bytes before the section and 9 for the empty payload
  // the body has 12 + 17 + 9 = 38 bytes.
  const Bytes expect = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 1, 0, 0, 0,
                        3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0,  0, 5, 0, 0, 0, 0, 0};
  EXPECT_EQ(BodyBytes(body), expect);
  // The pointer starts as a value that is not null, so the check shows that the call clears it. An
  // emptied context reads as success with no object, and the factory is not asked to make one,
  // unlike a missing payload.
  ITQObject* out = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(body.GetServiceCtx(3, factory_.get(), &out), TQ_S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory_->made, 0);

  // A context with a body: 4 + 4 + (4 + 1 + 4 + "abc\0").
  TQFPMsg other;
  ctx.reset(new TextObj("abc"));
  other.SetServiceCtxInt(0, 3, ctx->AsObject());
  ctx.reset();
  EXPECT_EQ(WordAt(BodyBytes(other), 8), 4u + 4u + 4u + 9u);
}

TEST_F(FPMsgTest, ContextOrderAndBytesSurviveAReadAndAWrite) {
  TQFPMsg body;
  body.SetId(7);
  for (TQULONG id : {TQFP_CTX_PRINCIPAL, TQFP_CTX_NLS}) {
    TQComPtr<TextObj> ctx(new TextObj("ctx" + std::to_string(id)));
    ASSERT_EQ(body.SetServiceCtxInt(0, id, ctx->AsObject()), TQ_S_OK);
  }
  const Bytes first = BodyBytes(body);
  // The order on the wire is not part of what a reader may rely on: contexts are found by id. It
  // is pinned here because the next step compares it with the order after a read.
  EXPECT_EQ(ContextOrder(first), (std::vector<TQULONG>{200, 3}));

  TQFPMsg read;
  ASSERT_EQ(ReadFrom(first, [&](ITQInputStream* is) { return read.Unserialize(is); }), TQ_S_OK);
  const Bytes again = BodyBytes(read);
  // Reading and writing turns the order round, 200, 3 into 3, 200. Code that compares whole
  // messages byte for byte must therefore not expect equality once there are two or more contexts.
  EXPECT_EQ(ContextOrder(again), (std::vector<TQULONG>{3, 200}));
  // Contexts still held as received bytes go out as they came: the same
  // length and bytes, only the order of the entries changed.
  ASSERT_EQ(again.size(), first.size());
  // The word at 8 is the length of the context section. It stays the same because reordering the
  // entries changes no entry's size.
  EXPECT_EQ(WordAt(again, 8), WordAt(first, 8));

  // Read a second time, each context is the object that was set.
  TQFPMsg third;
  ASSERT_EQ(ReadFrom(again, [&](ITQInputStream* is) { return third.Unserialize(is); }), TQ_S_OK);
  for (TQULONG id : {TQFP_CTX_PRINCIPAL, TQFP_CTX_NLS}) {
    TQComPtr<ITQObject> obj;
    ASSERT_EQ(third.GetServiceCtx(id, factory_.get(), obj.put()), TQ_S_OK);
    EXPECT_EQ(TextOf(obj.get()), "ctx" + std::to_string(id));
  }
}

TEST_F(FPMsgTest, ReceivedContextIsUnmarshalledOnce) {
  TQFPMsg body;
  TQComPtr<TextObj> ctx(new TextObj("who"));
  body.SetServiceCtxInt(0, 3, ctx->AsObject());
  ctx.reset();
  TQFPMsg read;
  ASSERT_EQ(ReadFrom(BodyBytes(body), [&](ITQInputStream* is) { return read.Unserialize(is); }), TQ_S_OK);

  // Without a factory the raw bytes come out.
  TQComPtr<ITQObject> raw;
  // Asking with no factory leaves the context in its received form, so this call must come before
  // the first one with a factory, which replaces the bytes by an object.
  ASSERT_EQ(read.GetServiceCtx(3, nullptr, raw.put()), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(TQAs(raw.get(), buf), TQ_S_OK);
  // The buffer holds the object form without the length word that precedes it in the message: 1
  // for present, the body length 4, then the text with its NUL.
  EXPECT_EQ(BytesOf(buf.get()), (Bytes{1, 0, 0, 0, 4, 'w', 'h', 'o', 0}));
  buf.reset();
  raw.reset();

  TQComPtr<ITQObject> a;
  TQComPtr<ITQObject> b;
  TQComPtr<ITQObject> c;
  // The first call with a factory makes the object and the body keeps it. The second returns the
  // same one, and so does the third, though it passes no factory: the raw bytes are no longer what
  // the body hands out.
  ASSERT_EQ(read.GetServiceCtx(3, factory_.get(), a.put()), TQ_S_OK);
  ASSERT_EQ(read.GetServiceCtx(3, factory_.get(), b.put()), TQ_S_OK);
  ASSERT_EQ(read.GetServiceCtx(3, nullptr, c.put()), TQ_S_OK);
  EXPECT_EQ(factory_->made, 1);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), c.get());
  EXPECT_EQ(TextOf(a.get()), "who");
  a.reset();
  b.reset();
  c.reset();

  ITQObject* none = reinterpret_cast<ITQObject*>(1);
  // An id that was not in the message is not an error. Callers have to test the object for null as
  // well as the status.
  EXPECT_EQ(read.GetServiceCtx(99, factory_.get(), &none), TQ_S_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(read.GetServiceCtx(3, factory_.get(), nullptr), TQ_E_INVALIDARG);
}

// Object forms read one inside another, and by an object that keeps the
// stream it was read from: each read has a stream of its own at its own
// place, and a kept stream is never pointed at the next read's bytes.
TEST_F(FPMsgTest, ObjectFormsReadInsideEachOtherAndByAKeeperStayApart) {
  // Reads one string, then, if it was given an inner form, unmarshals that form and reads a second
  // string from its own stream. It also holds a reference to the stream after Unserialize returns,
  // which is the case a reused stream has to cope with.
  struct Reader : TQObjectImpl<TQQI_STANDARD, ITQSerializable> {
    TQSTATUS Serialize(ITQOutputStream*) override { return TQ_E_FAIL; }
    TQSTATUS Unserialize(ITQInputStream* is) override {
      kept = TQComPtr<ITQInputStream>::share(is);
      char* t = nullptr;
      TQSTATUS st = is->ReadString(&t);
      if (st != TQ_S_OK) return st;
      first = t;
      delete[] t;
      if (inner) {  // a form read while this one is being read
        TQComPtr<ITQObject> o;
        // The nested read falls between two reads of the outer stream on purpose. If both used one
        // stream, the next ReadString would go on from the inner form's bytes and not find the
        // outer text.
        if ((st = TQUnmarshalObj(inner.get(), inner_factory.get(), o.put())) != TQ_S_OK) return st;
        nested = TextOf(o.get());
        if ((st = is->ReadString(&t)) != TQ_S_OK) return st;
        second = t;
        delete[] t;
      }
      return TQ_S_OK;
    }
    TQComPtr<ITQInputStream> kept;
    TQComPtr<ITQObject> inner;
    TQComPtr<ITQObjectFactory> inner_factory;
    std::string first, second, nested;
  };
  // Gives every Reader it makes the inner form set at that moment, and keeps the readers in the
  // order they were made. Holding them also keeps their streams alive for the checks at the end of
  // the test.
  struct Readers : TQObjectImpl<TQQI_STANDARD, ITQObjectFactory> {
    TQSTATUS CreateInstance(IUnknown*, const GUID& iid, void** out) override {
      made.push_back(TQComPtr<Reader>(new Reader));
      made.back()->inner = inner;
      made.back()->inner_factory = inner_factory;
      return made.back()->QueryInterface(iid, out);
    }
    TQSTATUS LockServer(char) override { return TQ_S_OK; }
    std::vector<TQComPtr<Reader>> made;
    TQComPtr<ITQObject> inner;
    TQComPtr<ITQObjectFactory> inner_factory;
  };
  // Builds an object form by hand: the presence byte, a length word whose place is reserved first,
  // the strings, and then the length filled in at the reserved place. For "in" that is 1, the word
  // 3, and the bytes i, n and NUL.
  auto form = [](std::initializer_list<const char*> texts) {
    return Written([&](ITQOutputStream* os) {
      TQSTATUS st = os->WriteByte(1);
      TQULONG at = 0;
      if (st == TQ_S_OK) st = os->GetPositionLong(&at, 0);
      for (const char* t : texts)
        if (st == TQ_S_OK) st = os->WriteString(t);
      return st == TQ_S_OK ? os->WritePositionLong(at, 0) : st;
    });
  };
  TQComPtr<Readers> readers(new Readers);
  TQComPtr<ITQBuffer> inner = BufferOf(form({"in"}));
  readers->inner = TQComPtr<ITQObject>::share(inner.get());
  readers->inner_factory = TQComPtr<ITQObjectFactory>::share(factory_.get());
  TQComPtr<ITQBuffer> outer = BufferOf(form({"before", "after"}));
  TQComPtr<ITQObject> o;
  ASSERT_EQ(TQUnmarshalObj(outer.get(), readers.get(), o.put()), TQ_S_OK);
  Reader* nester = readers->made.back().get();
  EXPECT_EQ(nester->first, "before");
  EXPECT_EQ(nester->nested, "in");
  EXPECT_EQ(nester->second, "after") << "the inner read took the outer read's place";
  o.reset();

  // With no inner form the readers made from here on read a single string, which matches the
  // one-text forms below.
  readers->inner.reset();
  for (const char* text : {"one", "two"}) {
    TQComPtr<ITQBuffer> b = BufferOf(form({text}));
    ASSERT_EQ(TQUnmarshalObj(b.get(), readers.get(), o.put()), TQ_S_OK);
    EXPECT_EQ(readers->made.back()->first, text);
    o.reset();
  }
  const std::size_t n = readers->made.size();
  // Three readers exist by now: the nesting one, then those for "one" and "two", at n - 2 and n -
  // 1. Both kept streams are still referenced, so equal addresses would mean one shared stream and
  // not memory used again.
  ITQInputStream* one = readers->made[n - 2]->kept.get();
  EXPECT_NE(one, readers->made[n - 1]->kept.get()) << "a kept stream was used for the next read";
  // The kept stream no longer points at bytes its reader did not keep.
  unsigned char byte = 0;
  // The buffer variable that held "one" went out of scope with its loop pass. The stream must
  // therefore fail and not read from the place where those bytes were.
  EXPECT_EQ(one->ReadByte(&byte), TQ_E_FAIL);
}

// Object forms written one after another, one inside another, large and
// small, and by an object that keeps its stream: each form's bytes are those
// of a stream of its own.
TEST_F(FPMsgTest, ObjectFormsWrittenInTurnInsideEachOtherAndByAKeeperStayApart) {
  // The writing counterpart of Reader: it writes its text, then may write a whole inner form with
  // TQFPWriteObjectForm before adding "after" to its own stream. The inner result is stored so
  // that the test can check it apart from the outer one.
  struct Writer : TQObjectImpl<TQQI_STANDARD, ITQSerializable> {
    TQSTATUS Serialize(ITQOutputStream* os) override {
      // Sharing the stream keeps it referenced after Serialize has returned, so a writer that
      // reuses streams has to notice this and take another.
      if (keep) kept = TQComPtr<ITQOutputStream>::share(os);
      TQSTATUS st = os->WriteString(text.c_str());
      if (st == TQ_S_OK && inner) {  // a form written while this one is being written
        TQComPtr<ITQBuffer> b;
        st = TQFPWriteObjectForm(inner.get(), b.put());
        inner_bytes = BytesOf(b.get());
        if (st == TQ_S_OK) st = os->WriteString("after");
      }
      return st;
    }
    TQSTATUS Unserialize(ITQInputStream*) override { return TQ_E_FAIL; }
    std::string text;
    bool keep = false;
    TQComPtr<ITQObject> inner;
    TQComPtr<ITQOutputStream> kept;
    Bytes inner_bytes;
  };
  // What a new stream of its own writes for the object.
  auto fresh = [](ITQObject* o) { return Written([&](ITQOutputStream* os) { return os->WriteObject(o); }); };
  auto form = [](ITQObject* o) {
    TQComPtr<ITQBuffer> b;
    EXPECT_EQ(TQFPWriteObjectForm(o, b.put()), TQ_S_OK);
    return BytesOf(b.get());
  };
  TQComPtr<Writer> inner(new Writer), outer(new Writer), big(new Writer), small(new Writer), keeper(new Writer);
  inner->text = "in";
  outer->text = "out";
  outer->inner = TQComPtr<ITQObject>::share(inner->AsObject());
  // The long text makes the stream grow well beyond what the short ones need, so that a small form
  // written straight after it would show any old bytes or an old length.
  big->text = std::string(40000, 'b');
  small->text = "s";
  keeper->text = "kept";
  keeper->keep = true;

  // The outer form has to hold "out" and "after" with nothing of the inner form between them, as
  // the inner one went to a buffer of its own.
  EXPECT_EQ(form(outer->AsObject()), fresh(outer->AsObject()));
  EXPECT_EQ(outer->inner_bytes, fresh(inner->AsObject()));
  // The order matters: small follows big twice, to show leftovers of a longer form, and follows
  // keeper once, to show that writing works when the stream used before is still held by someone.
  for (Writer* w : {big.get(), small.get(), big.get(), small.get(), keeper.get(), small.get()}) {
    EXPECT_EQ(form(w->AsObject()), fresh(w->AsObject())) << w->text.substr(0, 8);
  }
  // Each form list entry holds its own bytes.
  TQComPtr<ITQValList> list(TQCreateValList());
  ASSERT_EQ(TQFPSetObjectForm(list.get(), "a", big->AsObject()), TQ_S_OK);
  ASSERT_EQ(TQFPSetObjectForm(list.get(), "b", small->AsObject()), TQ_S_OK);
  // Both entries are read back after both were set, so an entry that merely pointed at a shared
  // stream's memory would show the later form's bytes under "a".
  for (auto [key, w] : {std::pair{"a", big.get()}, std::pair{"b", small.get()}}) {
    TQULONG size = 0;
    const unsigned char* at = TQGetValListBLOB(list.get(), key, &size);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(Bytes(at, at + size), fresh(w->AsObject())) << key;
  }
  // The stream the keeper holds keeps the keeper's form through the next form.
  keeper->keep = true;
  // The loop above ran the keeper through fresh as well as form, in an order the language leaves
  // open, so the stream it held could be either. This run makes sure it is the one used by
  // TQFPWriteObjectForm.
  form(keeper->AsObject());
  // Turned off so that the later call of fresh on the keeper does not replace the stream under
  // test.
  keeper->keep = false;
  EXPECT_EQ(form(small->AsObject()), fresh(small->AsObject()));
  TQComPtr<ITQBuffer> held;
  // Asked for only after the small form was written: had that write reused the held stream, the
  // buffer would now contain "s" in place of "kept".
  ASSERT_EQ(keeper->kept->ToBuffer(held.put()), TQ_S_OK);
  EXPECT_EQ(BytesOf(held.get()), fresh(keeper->AsObject())) << "a kept stream was rewound or written again";
}

TEST_F(FPMsgTest, FailedUnmarshalLeavesTheReceivedBytes) {
  TQFPMsg body;
  TQComPtr<TextObj> ctx(new TextObj("fail"));
  body.SetServiceCtxInt(0, 3, ctx->AsObject());
  ctx.reset();
  // The payload encapsulation of the written body is replaced by one of a
  // text that fails to read.
  TQComPtr<TextObj> pay(new TextObj("fail"));
  ITQObject* slot = nullptr;
  TQFPMsg read;
  Bytes bytes = BodyBytes(body);
  // The empty payload encapsulation is nine bytes, a length word of 5 and five zero bytes, and it
  // is the last thing in a body, so cutting nine bytes leaves the header and contexts whole.
  bytes.resize(bytes.size() - 9);  // drop the empty payload encapsulation
  // The replacement takes 14 bytes: the encapsulation length 10, the presence byte, the body
  // length 5, and "fail" with its NUL. Writing such a text works; it is the reading that fails.
  Bytes payload = Written([&](ITQOutputStream* os) { return TQWriteEncapsulation(os, pay->AsObject()); });
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  pay.reset();
  // Reading the body succeeds although both objects are unreadable, because their bytes are set
  // aside and not unmarshalled until a getter is given a factory.
  ASSERT_EQ(ReadFrom(bytes, [&](ITQInputStream* is) { return read.Unserialize(is); }), TQ_S_OK);

  EXPECT_EQ(read.GetServiceCtx(3, factory_.get(), &slot), TQ_E_FAIL);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(read.GetPayloadObj(factory_.get(), &slot), TQ_E_FAIL);
  EXPECT_EQ(slot, nullptr);
  // A failed read must not count as done: the payload is still marked as received bytes, so it can
  // be forwarded or tried again with another factory.
  EXPECT_TRUE(read.PayloadMarshalled());
  // Both are still the received bytes, and go out unchanged.
  TQComPtr<ITQObject> raw;
  ASSERT_EQ(read.GetServiceCtx(3, nullptr, raw.put()), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  EXPECT_EQ(TQAs(raw.get(), buf), TQ_S_OK);
  buf.reset();
  raw.reset();
  // Equality byte for byte is possible here because there is one context and so no order to
  // change.
  EXPECT_EQ(BodyBytes(read), bytes);
}

TEST_F(FPMsgTest, ContextSetOverAReceivedOneIsTheObjectSet) {
  TQFPMsg body;
  TQComPtr<TextObj> ctx(new TextObj("old"));
  body.SetServiceCtxInt(0, 3, ctx->AsObject());
  ctx.reset();
  TQFPMsg read;
  ASSERT_EQ(ReadFrom(BodyBytes(body), [&](ITQInputStream* is) { return read.Unserialize(is); }), TQ_S_OK);
  TQComPtr<TextObj> fresh(new TextObj("new"));
  // The new object takes the place of the received bytes under the same id. The checks below show
  // that it is returned as it is, without the factory, and that the count stays at 1 instead of
  // growing.
  ASSERT_EQ(read.SetServiceCtxInt(0, 3, fresh->AsObject()), TQ_S_OK);
  TQComPtr<ITQObject> got;
  ASSERT_EQ(read.GetServiceCtx(3, factory_.get(), got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), static_cast<ITQObject*>(fresh.get()));
  EXPECT_EQ(factory_->made, 0);
  got.reset();
  fresh.reset();
  EXPECT_EQ(read.ContextCount(), 1u);
  // Written again, it is the new object's frame.
  TQFPMsg back;
  // A write and a second read prove that the old bytes are gone from the message too, not just
  // hidden behind the new object in this body.
  ASSERT_EQ(ReadFrom(BodyBytes(read), [&](ITQInputStream* is) { return back.Unserialize(is); }), TQ_S_OK);
  ASSERT_EQ(back.GetServiceCtx(3, factory_.get(), got.put()), TQ_S_OK);
  EXPECT_EQ(TextOf(got.get()), "new");
}

TEST_F(FPMsgTest, PayloadRawWithoutFactoryMadeByFactoryWhenMissing) {
  // No payload: the factory makes an empty one that the body keeps.
  TQFPMsg body;
  TQComPtr<ITQObject> p1;
  TQComPtr<ITQObject> p2;
  // With neither a payload nor a factory there is nothing to give, which is reported as success
  // and a null object.
  EXPECT_EQ(body.GetPayloadObj(nullptr, p1.put()), TQ_S_OK);
  EXPECT_EQ(p1.get(), nullptr);
  // The payload differs from a service context here: when it is missing the factory makes one and
  // the body keeps it. The second call returns the same object, so arguments filled in through one
  // pointer are seen by later users of the body.
  ASSERT_EQ(body.GetPayloadObj(factory_.get(), p1.put()), TQ_S_OK);
  ASSERT_EQ(body.GetPayloadObj(factory_.get(), p2.put()), TQ_S_OK);
  EXPECT_EQ(p1.get(), p2.get());
  EXPECT_EQ(factory_->made, 1);
  p1.reset();
  p2.reset();

  // A payload that the factory made and its user filled, sent and received.
  TQFPMsg src;
  TQComPtr<ITQObject> made;
  ASSERT_EQ(src.GetPayloadObj(factory_.get(), made.put()), TQ_S_OK);
  // The payload is filled through its own Unserialize from the bare text, without presence byte or
  // length. No setter is called afterwards, since the body already holds this very object and
  // writes its current state.
  ASSERT_EQ(ReadFrom(Bytes{'a', 'r', 'g', 's', 0},
                     [&](ITQInputStream* is) {
                       TQComPtr<ITQSerializable> ser;
                       TQAs(made.get(), ser);
                       TQSTATUS st = ser->Unserialize(is);
                       return st;
                     }),
            TQ_S_OK);
  made.reset();

  TQFPMsg read;
  ASSERT_EQ(ReadFrom(BodyBytes(src), [&](ITQInputStream* is) { return read.Unserialize(is); }), TQ_S_OK);
  TQComPtr<ITQObject> raw;
  ASSERT_EQ(read.GetPayloadObj(nullptr, raw.put()), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(TQAs(raw.get(), buf), TQ_S_OK);
  // What arrives is the object form: 1 for present, the length 5, then "args" with its NUL.
  EXPECT_EQ(BytesOf(buf.get()), (Bytes{1, 0, 0, 0, 5, 'a', 'r', 'g', 's', 0}));
  buf.reset();
  raw.reset();
  TQComPtr<ITQObject> obj;
  ASSERT_EQ(read.GetPayloadObj(factory_.get(), obj.put()), TQ_S_OK);
  EXPECT_EQ(TextOf(obj.get()), "args");
  // Unmarshalling with a factory succeeded, so the payload is now held as an object and is no
  // longer marked as received bytes.
  EXPECT_FALSE(read.PayloadMarshalled());
  obj.reset();
  EXPECT_EQ(read.GetPayloadObj(factory_.get(), nullptr), TQ_E_INVALIDARG);
}

TEST_F(FPMsgTest, CountsAndLengthsBeyondTheBytesAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each body is well formed but for one number. In the last case the payload starts at offset 20
  // and claims 0xfffffff0 bytes; a check that added the two in 32 bits would get 4 and let it
  // pass, so a length has to be compared with the bytes left.
  const Case cases[] = {
      {"count far beyond the bytes",
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 5, 0, 0, 0, 0, 0}},
      {"context length beyond the bytes", {0, 0, 0, 1,    0,    0,    0,    0, 0, 0, 0, 12, 0, 0, 0, 1, 0,
                                           0, 0, 3, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 5, 0,  0, 0, 0, 0}},
      {"payload length beyond the bytes",
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf0, 1}},
  };
  for (const Case& c : cases) {
    TQFPMsg read;
    // Any failure will do, as the point is that the count or length is refused before it is
    // believed. The case's text names the one that was accepted.
    EXPECT_NE(ReadFrom(c.bytes, [&](ITQInputStream* is) { return read.Unserialize(is); }), TQ_S_OK) << c.what;
  }
}

TEST_F(FPMsgTest, EveryCutOfARequestIsRefused) {
  TQComPtr<ITQFPRequest> req = Request("transfer");
  TQComPtr<TextObj> ctx(new TextObj("principal"));
  // A context is added so that the cuts also fall inside a context entry, besides the target, the
  // method name and the payload.
  req->SetServiceCtx(3, ctx->AsObject());
  ctx.reset();
  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(TQFPSerializeRequest(req.get(), buf.put()), TQ_S_OK);
  const Bytes whole = BytesOf(buf.get());
  buf.reset();
  req.reset();
  // Every length from 0 up to one byte short of the whole is tried; the whole request itself is
  // left out because it is valid.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    TQComPtr<ITQBuffer> cut = BufferOf(Bytes(whole.begin(), whole.begin() + n));
    ITQFPRequest* back = reinterpret_cast<ITQFPRequest*>(1);
    EXPECT_NE(TQFPUnserializeRequest(module_.get(), cut.get(), &back), TQ_S_OK) << n;
    // The pointer was set to a value that is not null before the call, so a failure must also
    // clear it, or a caller would release a pointer it never got.
    EXPECT_EQ(back, nullptr);
  }
}

// ---------------------------------------------------------------------------
// References.

TEST_F(FPMsgTest, ReferenceBytesAndCoLocation) {
  struct Case {
    TQULONG flags1, host, port;
    char colocated;
  };
  const Case cases[] = {
      {0, kThisHost, kThisPort, 1},      // served here
      {0, kThisHost, kThisPort + 1, 0},  // another engine on this host
      {0, 0x0a000001, kThisPort, 0},     // another host
      {1, kThisHost, kThisPort, 0},      // stateless: never co-located, even here
      {1, 0, 0, 0},                      // stateless as written
  };
  for (const Case& c : cases) {
    // Ref passes 1 for co-location in every row, so the answers of 0 below cannot come from the
    // reference that was written. They have to be worked out again by the reader.
    TQComPtr<TQFPObjectRef> ref = Ref(c.flags1, c.host, c.port);
    const Bytes body = Written([&](ITQOutputStream* os) { return ref->Serialize(os); });
    TQComPtr<ITQObjectId> id;
    ASSERT_EQ(ref->GetObjectId(id.put()), TQ_S_OK);
    const Bytes idForm = Written([&](ITQOutputStream* os) { return os->WriteObject(id.get()); });
    id.reset();
    // Two format bytes, 1 and 0, come before the object id's form, the host and the port. There is
    // no co-location flag in the bytes, as the answer depends on which engine reads them.
    Bytes expect = {1, 0};
    expect.insert(expect.end(), idForm.begin(), idForm.end());
    for (TQULONG w : {c.host, c.port}) tqbytes::append32(&expect, w);
    EXPECT_EQ(body, expect);

    TQComPtr<TQFPObjectRef> back(new TQFPObjectRef(module_.get()));
    ASSERT_EQ(ReadFrom(body, [&](ITQInputStream* is) { return back->Unserialize(is); }), TQ_S_OK);
    // Neither of the two valid answers, so a call that leaves the value untouched fails the
    // comparison.
    char co = 9;
    TQULONG host = 0, port = 0;
    back->IsColocated(&co);
    // Co-location holds when host and port are this engine's and the bean is stateful. Port
    // kThisPort + 1 on the same host is already another engine, and the stateless rows give 0 even
    // for this engine's own address.
    back->GetHost(&host);
    back->GetPort(&port);
    EXPECT_EQ(co, c.colocated) << c.flags1 << " " << c.host << " " << c.port;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    TQComPtr<ITQObjectId> got;
    ASSERT_EQ(back->GetObjectId(got.put()), TQ_S_OK);
    ASSERT_EQ(ref->GetObjectId(id.put()), TQ_S_OK);
    char eq = 0;
    // The ids are compared with Equals and not by pointer, since the read reference has an id
    // object made from the bytes.
    EXPECT_EQ(got->Equals(id.get(), &eq), TQ_S_OK);
    EXPECT_EQ(eq, 1);
    got.reset();
    id.reset();
    back.reset();
  }
}

TEST_F(FPMsgTest, ReferenceReadNeedsTheStoreManager) {
  TQComPtr<TQFPObjectRef> ref = Ref();
  const Bytes body = Written([&](ITQOutputStream* os) { return ref->Serialize(os); });
  ref.reset();
  // Registering a null object takes the store manager out of the context. The reference was
  // written before this, so the failure below belongs to the read, which needs the manager to make
  // the bean id.
  ctx_->SetObject("IID_ITQEBStoreMgr", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  TQComPtr<TQFPObjectRef> back(new TQFPObjectRef(module_.get()));
  EXPECT_EQ(ReadFrom(body, [&](ITQInputStream* is) { return back->Unserialize(is); }), TQ_E_NOCLASS);
}

TEST_F(FPMsgTest, ReferenceFacesAndNullOuts) {
  TQComPtr<TQFPObjectRef> ref = Ref();
  void* p = nullptr;
  // A null out pointer gets TQ_E_POINTER from QueryInterface but TQ_E_INVALIDARG from the
  // reference's other methods below.
  EXPECT_EQ(ref->QueryInterface(IID_ITQFPObjectRef, nullptr), TQ_E_POINTER);
  EXPECT_EQ(ref->QueryInterface(IID_ITQFPRequest, &p), TQ_E_NOINTERFACE);
  for (const GUID* g : {&IID_IUnknown, &IID_ITQObject, &IID_ITQSerializable, &IID_ITQFPObjectRef}) {
    TQComPtr<IUnknown> face;
    ASSERT_EQ(ref->QueryInterface(*g, face.put_void()), TQ_S_OK);
    // All the faces have one address, so the interfaces form a single line of inheritance. Adding
    // a second interface base to the reference would give some face another address and break
    // this.
    EXPECT_EQ(static_cast<void*>(face.get()), static_cast<void*>(static_cast<ITQFPObjectRef*>(ref.get())));
  }
  EXPECT_EQ(ref->GetObjectId(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(ref->GetHost(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(ref->GetPort(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(ref->IsColocated(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(ref->CreateRequest("m", nullptr), TQ_E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Requests and replies.

TEST_F(FPMsgTest, RequestsAreNumberedAndKnownBySerial) {
  TQComPtr<ITQFPRequest> a = Request();
  TQComPtr<ITQFPRequest> b = Request();
  TQULONG ia = 0, ib = 0, sa = 0, sb = 0;
  a->GetId(&ia);
  b->GetId(&ib);
  EXPECT_NE(ia, 0u);
  // Ids are consecutive only because no other request is made between the two. What callers may
  // rely on is that they differ.
  EXPECT_EQ(ib, ia + 1);
  ASSERT_EQ(TQFPGetRequestSerial(a.get(), &sa), TQ_S_OK);
  ASSERT_EQ(TQFPGetRequestSerial(b.get(), &sb), TQ_S_OK);
  EXPECT_NE(sa, 0u);
  EXPECT_NE(sa, sb);
  // The serial follows the object, not its id.
  a->SetId(ib);
  TQULONG again = 0;
  TQFPGetRequestSerial(a.get(), &again);
  EXPECT_EQ(again, sa);
  EXPECT_EQ(TQFPGetRequestSerial(nullptr, &sa), TQ_E_INVALIDARG);
  EXPECT_EQ(TQFPGetRequestSerial(a.get(), nullptr), TQ_E_INVALIDARG);
  a.reset();
  b.reset();

  // Ids are taken under the counter's lock by any number of threads.
  std::vector<std::thread> threads;
  // One vector for each thread, all created before the threads start, so that no lock is needed
  // here and the only shared state is the module's counter.
  std::vector<std::vector<TQULONG>> ids(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        TQComPtr<TQFPRequest> r(new TQFPRequest(module_.get(), nullptr, "m"));
        TQULONG id = 0;
        r->GetId(&id);
        ids[t].push_back(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<TQULONG> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Sorting brings equal ids side by side, so finding no equal neighbours among the 800 means that
  // no id was given out twice.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST_F(FPMsgTest, MethodCopyBoundary) {
  TQComPtr<ITQFPRequest> req = Request("getBalance");  // 10 characters
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  // The size counts the NUL: ten characters need 11 bytes. With 10 the call fails and leaves an
  // empty string, not a cut name.
  EXPECT_EQ(req->GetMethodWithCopy(buf, 11), TQ_S_OK);
  EXPECT_STREQ(buf, "getBalance");
  // Filled again so that the empty string checked below is the work of the failing call and not
  // left over from the one before.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(req->GetMethodWithCopy(buf, 10), TQ_E_FAIL);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(req->GetMethodWithCopy(nullptr, 11), TQ_E_INVALIDARG);
  char* lent = nullptr;
  ASSERT_EQ(req->GetMethod(&lent), TQ_S_OK);
  EXPECT_STREQ(lent, "getBalance");
  EXPECT_EQ(req->GetMethod(nullptr), TQ_E_INVALIDARG);
  req.reset();

  // A request made without a method or target, as it stands before being read from a stream. It
  // has taken no number, so its id is 0.
  TQComPtr<TQFPRequest> empty(new TQFPRequest(module_.get()));
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(empty->GetMethodWithCopy(buf, 1), TQ_S_OK);
  EXPECT_EQ(buf[0], '\0');
  // A missing method shows differently in the two getters: the copying one gives an empty string
  // and success, this one success and a null pointer, which callers must check before using it as
  // text.
  EXPECT_EQ(empty->GetMethod(&lent), TQ_S_OK);
  EXPECT_EQ(lent, nullptr);
  TQULONG id = 9;
  empty->GetId(&id);
  EXPECT_EQ(id, 0u);
  ITQFPObjectRef* target = reinterpret_cast<ITQFPObjectRef*>(1);
  EXPECT_EQ(empty->GetTarget(&target), TQ_S_OK);
  EXPECT_EQ(target, nullptr);
}

TEST_F(FPMsgTest, RequestRoundTripThroughABuffer) {
  TQComPtr<ITQFPRequest> req = Request("transfer");
  req->SetFlags(TQFP_FLAG_XA);
  TQComPtr<TextObj> who(new TextObj("alice"));
  TQComPtr<TextObj> lang(new TextObj("fr_FR"));
  req->SetServiceCtx(3, who->AsObject());
  req->SetServiceCtx(200, lang->AsObject());
  who.reset();
  lang.reset();
  TQComPtr<ITQObject> args;
  // Asking for the payload with a factory puts an empty text in the request, so the message
  // carries a present payload.
  ASSERT_EQ(req->GetPayloadObj(factory_.get(), args.put()), TQ_S_OK);
  args.reset();

  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(TQFPSerializeRequest(req.get(), buf.put()), TQ_S_OK);
  const Bytes bytes = BytesOf(buf.get());
  // The object form: present, the body's length, the body beginning with
  // the target reference's frame.
  ASSERT_GT(bytes.size(), 10u);
  EXPECT_EQ(bytes[0], 1);
  // The length word at offset 1 counts what follows it, so it is the whole size less the presence
  // byte and the word itself.
  EXPECT_EQ(WordAt(bytes, 1), bytes.size() - 5);
  EXPECT_EQ(bytes[5], 1);   // the target is present
  EXPECT_EQ(bytes[10], 1);  // first format byte
  EXPECT_EQ(bytes[11], 0);  // second format byte
  // The target's frame starts at 5, after the outer header, and takes five bytes of its own plus
  // the length found at 6. The method name follows directly and ends with a NUL, which is why it
  // can be read as a C string.
  const std::size_t method = 5 + 5 + WordAt(bytes, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[method])), "transfer");

  TQComPtr<ITQFPRequest> back;
  ASSERT_EQ(TQFPUnserializeRequest(module_.get(), buf.get(), back.put()), TQ_S_OK);
  buf.reset();
  TQULONG id = 0, backId = 0, flags = 0;
  req->GetId(&id);
  back->GetId(&backId);
  back->GetFlags(&flags);
  EXPECT_EQ(backId, id);
  EXPECT_EQ(flags, TQFP_FLAG_XA);
  char* m = nullptr;
  back->GetMethod(&m);
  EXPECT_STREQ(m, "transfer");
  TQComPtr<ITQFPObjectRef> target;
  ASSERT_EQ(back->GetTarget(target.put()), TQ_S_OK);
  ASSERT_NE(target.get(), nullptr);
  char co = 0;
  target->IsColocated(&co);
  // The reference was made for this engine and a stateful bean, so the side that reads it finds it
  // co-located.
  EXPECT_EQ(co, 1);
  target.reset();
  for (auto [ctxId, text] : {std::pair<TQULONG, const char*>{3, "alice"}, {200, "fr_FR"}}) {
    TQComPtr<ITQObject> obj;
    ASSERT_EQ(back->GetServiceCtx(ctxId, factory_.get(), obj.put()), TQ_S_OK);
    EXPECT_EQ(TextOf(obj.get()), text);
  }
  ASSERT_EQ(back->GetPayloadObj(factory_.get(), args.put()), TQ_S_OK);
  EXPECT_EQ(TextOf(args.get()), "");
  args.reset();

  // Written again, the received request has the same length (its contexts
  // in the order of reading).
  TQComPtr<ITQBuffer> again;
  ASSERT_EQ(TQFPSerializeRequest(back.get(), again.put()), TQ_S_OK);
  // Sizes are compared and not bytes, because the two contexts come out in the opposite order
  // after a read.
  EXPECT_EQ(BytesOf(again.get()).size(), bytes.size());
  again.reset();
  back.reset();
}

TEST_F(FPMsgTest, ReplyRoundTripAndCreation) {
  TQComPtr<ITQFPRequest> req = Request();
  TQULONG reqId = 0;
  req->GetId(&reqId);
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(TQFPCreateReply(module_.get(), req.get(), reply.put()), TQ_S_OK);
  TQULONG v = 99;
  reply->GetId(&v);
  // A reply takes the id of the request it answers, which lets the two be matched.
  EXPECT_EQ(v, reqId);
  // The three getters share a signature, so one loop checks that each starts at 0 and refuses a
  // null pointer. The 99 shows that the 0 was really written.
  for (auto get : {&ITQFPReply::GetFlags, &ITQFPReply::GetExceptionMode, &ITQFPReply::GetSystemExceptionId}) {
    v = 99;
    EXPECT_EQ((reply.get()->*get)(&v), TQ_S_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ((reply.get()->*get)(nullptr), TQ_E_INVALIDARG);
  }
  reply->SetExceptionMode(TQFP_MODE_SYSTEM);
  reply->SetSystemExceptionId(TQFP_EXID_DENIED);
  reply->SetFlags(1);
  TQComPtr<TextObj> lang(new TextObj("de_DE"));
  reply->SetServiceCtx(200, lang->AsObject());
  lang.reset();

  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(TQFPSerializeReply(reply.get(), buf.put()), TQ_S_OK);
  const Bytes bytes = BytesOf(buf.get());
  // Body, then mode 2 and id 30.
  EXPECT_EQ(WordAt(bytes, bytes.size() - 8), 2u);
  EXPECT_EQ(WordAt(bytes, bytes.size() - 4), 30u);
  // A reply has no target or method before its body, so the id comes straight after the five bytes
  // of the object form's header. The mode and exception id checked above follow the body as the
  // last two words.
  EXPECT_EQ(WordAt(bytes, 5), reqId);
  TQComPtr<ITQFPReply> back;
  ASSERT_EQ(TQFPUnserializeReply(module_.get(), req.get(), buf.get(), back.put()), TQ_S_OK);
  buf.reset();
  back->GetExceptionMode(&v);
  EXPECT_EQ(v, 2u);
  back->GetSystemExceptionId(&v);
  EXPECT_EQ(v, 30u);
  back->GetFlags(&v);
  EXPECT_EQ(v, 1u);
  TQComPtr<ITQObject> obj;
  ASSERT_EQ(back->GetServiceCtx(200, factory_.get(), obj.put()), TQ_S_OK);
  EXPECT_EQ(TextOf(obj.get()), "de_DE");
  obj.reset();
  back.reset();
  reply.reset();

  EXPECT_EQ(TQFPCreateReply(module_.get(), req.get(), nullptr), TQ_E_INVALIDARG);
  ITQFPReply* none = reinterpret_cast<ITQFPReply*>(1);
  EXPECT_EQ(TQFPCreateReply(module_.get(), nullptr, &none), TQ_E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
}

TEST_F(FPMsgTest, BufferFunctionsRefuseNullsAndEmptyFrames) {
  TQComPtr<ITQFPRequest> req = Request();
  ITQBuffer* buf = nullptr;
  EXPECT_EQ(TQFPSerializeRequest(nullptr, &buf), TQ_E_INVALIDARG);
  EXPECT_EQ(TQFPSerializeRequest(req.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQFPSerializeReply(nullptr, &buf), TQ_E_INVALIDARG);
  // Five zero bytes are the valid form of a missing object. The functions refuse it all the same,
  // with TQ_E_FAIL, because a frame without a request or reply gives the caller nothing to use.
  TQComPtr<ITQBuffer> empty = BufferOf(Bytes{0, 0, 0, 0, 0});
  ITQFPRequest* r = nullptr;
  ITQFPReply* p = nullptr;
  EXPECT_EQ(TQFPUnserializeRequest(module_.get(), nullptr, &r), TQ_E_INVALIDARG);
  EXPECT_EQ(TQFPUnserializeRequest(module_.get(), empty.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQFPUnserializeRequest(module_.get(), empty.get(), &r), TQ_E_FAIL);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(TQFPUnserializeReply(module_.get(), req.get(), empty.get(), &p), TQ_E_FAIL);
  // The null request is reported ahead of the empty frame: the same frame with a request gave
  // TQ_E_FAIL just above.
  EXPECT_EQ(TQFPUnserializeReply(module_.get(), nullptr, empty.get(), &p), TQ_E_INVALIDARG);
  EXPECT_EQ(p, nullptr);
  empty.reset();

  // A request frame whose target is the missing object's form.
  Bytes noTarget = {0, 0, 0, 0, 0, 'm', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                    0, 0, 4, 0, 0, 0,   0, 0, 0, 0, 5, 0, 0, 0, 0, 0};
  // Puts the presence byte and length in front of the frame. The size is taken before the
  // insertion: 5 bytes of missing target, 2 of method name and 25 of empty body make 32. All the
  // rest is well formed, so the target alone causes the failure.
  noTarget.insert(noTarget.begin(), {1, 0, 0, 0, static_cast<unsigned char>(noTarget.size())});
  TQComPtr<ITQBuffer> frame = BufferOf(noTarget);
  EXPECT_EQ(TQFPUnserializeRequest(module_.get(), frame.get(), &r), TQ_E_FAIL);
  EXPECT_EQ(r, nullptr);
}

TEST_F(FPMsgTest, RequestAndReplyFaces) {
  TQComPtr<ITQFPRequest> req = Request();
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(TQFPCreateReply(module_.get(), req.get(), reply.put()), TQ_S_OK);
  void* p = nullptr;
  EXPECT_EQ(req->QueryInterface(IID_ITQFPRequest, nullptr), TQ_E_POINTER);
  EXPECT_EQ(req->QueryInterface(IID_ITQFPReply, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(reply->QueryInterface(IID_ITQFPRequest, &p), TQ_E_NOINTERFACE);
  for (const GUID* g : {&IID_IUnknown, &IID_ITQObject, &IID_ITQSerializable}) {
    TQComPtr<IUnknown> face;
    ASSERT_EQ(req->QueryInterface(*g, face.put_void()), TQ_S_OK);
    // As with references, each face must have the object's one address, here for both requests and
    // replies.
    EXPECT_EQ(static_cast<void*>(face.get()), static_cast<void*>(req.get()));
    ASSERT_EQ(reply->QueryInterface(*g, face.put_void()), TQ_S_OK);
    EXPECT_EQ(static_cast<void*>(face.get()), static_cast<void*>(reply.get()));
  }
}

TEST_F(FPMsgTest, InvokeGoesToTheStubManager) {
  TQComPtr<ITQFPRequest> req = Request();
  TQComPtr<ITQFPReply> reply;
  EXPECT_EQ(req->Invoke(nullptr), TQ_E_INVALIDARG);
  ASSERT_EQ(req->Invoke(reply.put()), TQ_S_OK);
  ASSERT_EQ(stub_->sent.size(), 1u);
  // The stub manager receives the very request object that was invoked, not a copy, so what it
  // sets there is seen by the caller.
  EXPECT_EQ(stub_->sent[0], req.get());
  reply.reset();
  req.reset();

  // A request made where no stub manager is registered cannot be sent or read.
  ctx_->SetObject("IID_ITQFPStubMgr", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  TQComPtr<TQFPRequest> orphan(new TQFPRequest(module_.get(), nullptr, "m"));
  ITQFPReply* none = reinterpret_cast<ITQFPReply*>(1);  // must come back cleared
  EXPECT_EQ(orphan->Invoke(&none), TQ_E_FAIL);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ReadFrom(Bytes{0, 0, 0, 0, 0}, [&](ITQInputStream* is) { return orphan->Unserialize(is); }),
            TQ_E_FAIL);
}

TEST(FPMapTest, StatusToSystemExceptionId) {
  // Two statuses have exception ids of their own. The others, success among them, map to 0 and
  // still return TQ_S_OK, so an id of 0 does not tell success from a status without a mapping.
  const std::pair<TQULONG, TQULONG> table[] = {
      {0x8024001d, 8}, {0x8024001e, 9}, {0x8024000d, 0}, {0, 0}, {0x80240008, 0}};
  for (auto [status, exid] : table) {
    TQULONG out = 77;
    EXPECT_EQ(TQMapHRToExid(status, &out), TQ_S_OK);
    EXPECT_EQ(out, exid) << std::hex << status;
  }
  EXPECT_EQ(TQMapHRToExid(0x8024001d, nullptr), TQ_E_INVALIDARG);
}

// A remote call names its bean class with the text the class's store key
// and the receiving engine use: the same characters TQGUIDToString writes.
TEST(FPGuidTextTest, SameTextAsTheRuntime) {
  // The rows cover all zeros, all ones, and fields with leading zeros and letter digits, where a
  // formatter could drop padding or use the wrong letter case.
  const GUID table[] = {
      {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0xffffffff, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {0x446fa360, 0xcd80, 0x11d1, {0x94, 0xaa, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}},
      {0x0a0b0c0d, 0x0e0f, 0xa0b0, {0x01, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17, 0x28}},
  };
  for (const GUID& g : table) {
    char expected[TQ_GUID_TEXT_SIZE] = "";
    ASSERT_EQ(TQGUIDToString(g, expected, sizeof expected), TQ_S_OK);
    // One byte longer than the text needs. It is filled with a mark beforehand, so that a write
    // beyond the NUL shows in the last byte.
    char got[TQ_GUID_TEXT_SIZE + 1];
    std::memset(got, '#', sizeof got);
    TQFPGuidText(g, got);
    EXPECT_STREQ(got, expected);
    EXPECT_EQ(got[TQ_GUID_TEXT_SIZE], '#') << "writes the text and its NUL only";
  }
}

TEST(FPHomeGuidTest, LongTextsRefusedAndChangesLocked) {
  TQFPHomeGuid home;
  char out[TQFPHomeGuid::kSize];
  EXPECT_FALSE(home.Copy(out));
  EXPECT_EQ(home.Set(nullptr), TQ_E_INVALIDARG);
  // The longest text that is taken has 63 characters. At 64 Set fails, and the text held before
  // stays in place instead of being cut or cleared.
  const std::string longest(63, 'g');
  ASSERT_EQ(home.Set(longest.c_str()), TQ_S_OK);
  ASSERT_TRUE(home.Copy(out));
  EXPECT_EQ(std::string(out), longest);
  const std::string tooLong(64, 'h');
  EXPECT_EQ(home.Set(tooLong.c_str()), TQ_E_FAIL);
  home.Copy(out);
  EXPECT_EQ(std::string(out), longest);
  home.Clear();
  EXPECT_FALSE(home.Copy(out));

  // A reader never sees a mix of two texts.
  const std::string a(40, 'a'), b = "engine=3:" + std::string(20, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The two texts have 40 and 29 characters and begin differently, so a copy taken halfway
    // through a change would equal neither of them.
    for (int i = 0; i < 2000; ++i) home.Set((i & 1) ? a.c_str() : b.c_str());
    stop = true;
  });
  while (!stop) {
    // Copy may return false at first, because the guid was cleared above and the writer may not
    // have set a text yet. That is not a failure, so such passes are skipped.
    if (home.Copy(out)) {
      std::string seen(out);
      EXPECT_TRUE(seen == a || seen == b) << seen;
    }
  }
  writer.join();
}

}  // namespace
}  // namespace fptest
