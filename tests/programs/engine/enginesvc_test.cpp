// The engine's session identifiers, its evaluator and its queries over the
// SQLite data-access service.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "programs/engine/engine.h"
#include "fakes.h"
#include "installroot.h"
#include "tqbuffer.h"
#include "tqtemplate.h"
#include "tqvallist.h"

namespace {

// The result is empty when the object lacks the interface, so callers test it before use. The
// pointer passed in stays the caller's, and the tests go on using it afterwards.
template <class I>
TQComPtr<I> Query(IUnknown* o) {
  return TQComPtr<IUnknown>::share(o).TryAs<I>();
}

TEST(EngineSessions, IdentifiersCookieFormsAndExpiry) {
  TQComPtr<ITQModuleSession> module;
  ASSERT_EQ(TQEngineCreateSessionModule(module.put()), TQ_S_OK);
  auto gen = Query<ITQSessionIDGen>(module.get());
  ASSERT_NE(gen.get(), nullptr);

  char a[79], b[200];
  ASSERT_EQ(gen->NewSessionID(0, sizeof a, a), TQ_S_OK);
  ASSERT_EQ(gen->NewSessionID(0, sizeof b, b), TQ_S_OK);
  EXPECT_EQ(std::strlen(a), 32u);
  for (const char* p = a; *p != '\0'; ++p) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(*p))) << a;
  EXPECT_STRNE(a, b);  // fresh every time
  // Ten bytes cannot hold the 32 digits and their NUL, and the call must say so instead of cutting
  // the identifier short.
  char small[10];
  EXPECT_EQ(gen->NewSessionID(0, sizeof small, small), TQ_E_BUFTOOSMALL);

  // The cookie form is the 5-character prefix and the 32 digits, 37 characters and a NUL, so 100
  // bytes are ample.
  char cookie[100];
  ASSERT_EQ(gen->CookieID(a, 0, sizeof cookie, cookie), TQ_S_OK);
  EXPECT_EQ(std::string(cookie), std::string("TQSC-") + a);
  char again[100];
  ASSERT_EQ(gen->CookieID(cookie, 0, sizeof again, again), TQ_S_OK);  // a cookie form stays as it is
  EXPECT_STREQ(again, cookie);
  EXPECT_EQ(gen->CookieID(a, 0, 20, small), TQ_E_BUFTOOSMALL);

  TQComPtr<ITQObject> c;
  ASSERT_EQ(module->GetAppSessions("shop", c.put()), TQ_S_OK);
  auto container = Query<ITQSessionContainer>(c.get());
  ASSERT_NE(container.get(), nullptr);
  TQComPtr<ITQSession2> s;
  // The session is filed under the plain identifier, not the cookie form. The lookups below depend
  // on that difference.
  ASSERT_EQ(container->CreateSessionWithID(0, 60, nullptr, a, s.put()), TQ_S_OK);
  // With a generator the cookie form finds the session; without one only
  // the identifier itself does.
  TQComPtr<ITQSession2> found;
  ASSERT_EQ(container->FindSession(gen.get(), 0, cookie, found.put()), TQ_S_OK);
  EXPECT_EQ(found.get(), s.get());
  // A bare pointer that holds no reference; the session stays alive through s while found is
  // emptied and filled again.
  ITQSession2* none = found.get();  // not empty: the failing calls must clear it
  found.reset();
  EXPECT_EQ(container->FindSession(nullptr, 0, cookie, &none), TQ_E_NOCLASS);
  ASSERT_EQ(container->FindSession(nullptr, 0, a, found.put()), TQ_S_OK);
  none = found.get();
  found.reset();
  EXPECT_EQ(s->SaveSession(0), TQ_S_OK);

  // Expired: gone from its container, and saving the held session fails.
  EXPECT_EQ(TQEngineExpireSession(module.get(), "other", a), TQ_E_NOCLASS);
  // Expiry goes by application and identifier together: the call for "other" found nothing and
  // left the session of "shop" alone. The generator serves as well as the module for the first
  // argument, being another interface of the same object.
  EXPECT_EQ(TQEngineExpireSession(gen.get(), "shop", a), TQ_S_OK);
  EXPECT_EQ(container->FindSession(gen.get(), 0, a, &none), TQ_E_NOCLASS);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(s->SaveSession(0), TQ_E_FAIL);
  // The first expiry removed the session, so a second one has nothing to find.
  EXPECT_EQ(TQEngineExpireSession(module.get(), "shop", a), TQ_E_NOCLASS);
}

// Template data of one group "row" with the fields given.
class Row : public TQObjectImpl<TQQI_STANDARD, ITQTemplateData> {
 public:
  explicit Row(std::vector<std::pair<std::string, std::string>> fields) : fields_(std::move(fields)) {}
  TQSTATUS IsEmpty(const char*, char* empty) override {
    *empty = 0;
    return TQ_S_OK;
  }
  TQSTATUS MoveNext(const char*) override {
    // Counted so that the test can show that evaluating an expression does not advance the data's
    // cursor.
    ++moves;
    return TQ_E_FAIL;
  }
  // An unknown name still returns TQ_S_OK, with a null buffer. Callers must look at the buffer and
  // not only at the status.
  TQSTATUS GetValue(const char* name, ITQBuffer** out) override {
    *out = nullptr;
    for (auto& [k, v] : fields_) {
      if (k == name) *out = TQCreateBufferFromString(v.c_str());
    }
    return TQ_S_OK;
  }
  TQSTATUS SetHint(const char*, TQULONG, TQULONG, ITQValList*) override { return TQ_S_OK; }
  int moves = 0;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Each way of having no text gives its own marker, so a failed comparison shows whether res0 was
// missing, of another type or not a buffer.
std::string Res0(ITQValList* results) {
  tagTQVAL v{};
  if (results->GetValByRef("res0", &v) != TQ_S_OK) return "<none>";
  if ((v.vt & TQVT_TYPEMASK) != TQVT_UNKNOWN) return "<not an object>";
  auto b = Query<ITQBuffer>(v.punkVal);
  if (!b) return "<not a buffer>";
  std::string text(reinterpret_cast<const char*>(b->GetAddress()));
  EXPECT_EQ(b->GetSize(), text.size() + 1);  // NUL-terminated
  return text;
}

TEST(EngineEvaluator, AnExpressionIsANameOfTheRequestElseOfTheData) {
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext());
  ASSERT_EQ(TQEngineRegisterServices(ctx.get(), "/tmp"), TQ_S_OK);
  TQComPtr<ITQEvalMgr> eval;
  ASSERT_EQ(TQContextGet(ctx.get(), "IID_ITQEvalMgr", eval.put()), TQ_S_OK);
  TQComPtr<ITQValList> request(TQCreateValList());
  // The names overlap on purpose: "a.b" is in both sources, "count" is an integer here and text in
  // the data, "title" is only here and "name" only in the data. Each case below can thus tell
  // which source answered.
  request->SetValString("title", "from the request");
  request->SetValInt("count", 3);  // not a string
  request->SetValString("a.b", "request's a.b");
  TQComPtr<Row> data(new Row({{"a.b", "data's a.b"}, {"count", "data's count"}, {"name", "ann"}}));

  struct Case {
    const char* expression;
    bool withRequest, withData;
    TQSTATUS status;
    const char* res0;
  };
  // In the case of "title" with data alone, the data returns TQ_S_OK and a null buffer. The
  // evaluator has to turn that into a failure and leave res0 unset.
  const Case cases[] = {
      {"title", true, true, TQ_S_OK, "from the request"},
      {"a.b", true, true, TQ_S_OK, "request's a.b"},  // the request list first
      {"a.b", false, true, TQ_S_OK, "data's a.b"},
      {"count", true, true, TQ_S_OK, "data's count"},  // only strings of the list count
      {"name", true, true, TQ_S_OK, "ann"},
      {"title", false, true, TQ_E_FAIL, "<none>"},
      {"name", true, false, TQ_E_FAIL, "<none>"},
      {"1 + 2", true, true, TQ_E_FAIL, "<none>"},  // no language beyond names
  };
  for (const Case& c : cases) {
    // A fresh list for each case, so that a res0 left by an earlier one cannot pass for this
    // one's.
    TQComPtr<ITQValList> results(TQCreateValList());
    EXPECT_EQ(eval->Evaluate(c.expression, 1, 0, 13, c.withData ? data->AsObject() : nullptr, results.get(), 0, 0,
                             c.withRequest ? request.get() : nullptr, 0, 0),
              c.status)
        << c.expression;
    EXPECT_EQ(Res0(results.get()), c.res0) << c.expression;
  }
  TQComPtr<ITQValList> results(TQCreateValList());
  EXPECT_EQ(eval->Evaluate(nullptr, 1, 0, 13, nullptr, results.get(), 0, 0, request.get(), 0, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(eval->Evaluate("title", 1, 0, 13, nullptr, nullptr, 0, 0, request.get(), 0, 0), TQ_E_INVALIDARG);
  results.reset();

  // Nothing it was handed changed; every call is on record.
  TQULONG n = 0;
  // Still title, count and a.b: the evaluator put no result into the request's list.
  ASSERT_EQ(request->Count(&n), TQ_S_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(data->moves, 0);
  TQULONG count = 0;
  char text[64];
  ASSERT_EQ(TQEngineEvalCalls(ctx.get(), &count, 0, nullptr, 0), TQ_S_OK);
  // Eight cases and the two calls refused for a null argument make 10, so refused calls are
  // recorded too.
  EXPECT_EQ(count, std::size(cases) + 2);
  // The record counts from 0, so 7 is the eighth case. Asking at count itself is one past the end
  // and fails.
  ASSERT_EQ(TQEngineEvalCalls(ctx.get(), nullptr, 7, text, sizeof text), TQ_S_OK);
  EXPECT_STREQ(text, "1 + 2");
  EXPECT_EQ(TQEngineEvalCalls(ctx.get(), nullptr, count, text, sizeof text), TQ_E_NOCLASS);
  // A serving engine evaluates for every page: the record keeps the first
  // 1024 calls and grows no further, while every call is still answered.
  for (int i = 0; i < 3000; ++i) {
    TQComPtr<ITQValList> more(TQCreateValList());
    const std::string name = i % 2 == 0 ? "title" : "name";
    ASSERT_EQ(eval->Evaluate(name.c_str(), 1, 0, 13, data->AsObject(), more.get(), 0, 0, request.get(), 0, 0),
              TQ_S_OK);
    ASSERT_EQ(Res0(more.get()), i % 2 == 0 ? "from the request" : "ann");
  }
  ASSERT_EQ(TQEngineEvalCalls(ctx.get(), &count, 0, nullptr, 0), TQ_S_OK);
  EXPECT_EQ(count, 1024u);
  // The 10 earlier calls fill places 0 to 9, so place 1023 holds the loop's call 1023 - 10 = 1013.
  // That is odd, and odd calls asked for "name".
  const TQULONG last = 1023 - TQULONG(std::size(cases) + 2);  // the last kept call, from the loop
  ASSERT_EQ(TQEngineEvalCalls(ctx.get(), nullptr, 1023, text, sizeof text), TQ_S_OK);
  EXPECT_STREQ(text, last % 2 == 0 ? "title" : "name");
  EXPECT_EQ(TQEngineEvalCalls(ctx.get(), nullptr, 1024, text, sizeof text), TQ_E_NOCLASS);

  data.reset();
  request.reset();
  eval.reset();
  TQEngineUnregisterServices(ctx.get());
}

TEST(EngineTxnMgr, RoutesOnlyWhenTold) {
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext());
  ASSERT_EQ(TQEngineRegisterServices(ctx.get(), "/tmp"), TQ_S_OK);
  TQComPtr<ITQTxnMgrModule> txn;
  ASSERT_EQ(TQContextGet(ctx.get(), "IID_ITQTxnMgrModule", txn.put()), TQ_S_OK);
  // Starts at 0 so that the non-zero answer expected first can only come from the call. The sense
  // is reversed: switching routing on with 1 makes the answer 0.
  char answer = 0;
  ASSERT_EQ(txn->CheckXARouting(&answer), TQ_S_OK);
  EXPECT_NE(answer, 0);
  ASSERT_EQ(TQEngineSetXARouting(ctx.get(), 1), TQ_S_OK);
  ASSERT_EQ(txn->CheckXARouting(&answer), TQ_S_OK);
  EXPECT_EQ(answer, 0);  // 0: run as an XA internal request
  EXPECT_EQ(txn->CheckXARouting(nullptr), TQ_E_INVALIDARG);
  txn.reset();
  TQEngineUnregisterServices(ctx.get());
}

// A database file "shop/main" under a fresh root with two items.
class Shop : public ::testing::Test {
 protected:
  // The connection names map to a path: DSN "shop" and DB "main" open data/shop/main.db under the
  // root. The file must exist before the connection is made. The dearer item is inserted first, so
  // a result ordered by price differs from the order of insertion.
  void SetUp() override {
    ASSERT_TRUE(root_.Ok());
    std::string dir = root_.Dir() + "/data/shop";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/main.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE items(name TEXT, price INTEGER, note TEXT);"
                           "INSERT INTO items VALUES('pear', 5, NULL), ('apple', 3, 'red; ripe');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(TQEngineCreateDataModule(root_.Dir().c_str(), data_.put()), TQ_S_OK);
    TQComPtr<ITQValList> p(TQCreateValList());
    p->SetValString("DSN", "shop");
    p->SetValString("DB", "main");
    ASSERT_EQ(data_->CreateDataConn(0, TQDATA_DRIVER_DEFAULT, p.get(), conn_.put()), TQ_S_OK);
  }
  // The connection goes before the module that made it, and both before root_, which is destroyed
  // with the fixture after this has run.
  void TearDown() override {
    conn_.reset();
    data_.reset();
  }

  // Keeps two cases apart: "<null>" means that there is no such field or no current row, while ""
  // is a field whose column is NULL.
  static std::string Value(ITQTemplateData* d, const char* name) {
    TQComPtr<ITQBuffer> b;
    EXPECT_EQ(d->GetValue(name, b.put()), TQ_S_OK);
    if (!b) return "<null>";
    return std::string(reinterpret_cast<const char*>(b->GetAddress()));
  }

  tqtest::TempInstallRoot root_{tqtest::RuntimeClasses()};
  TQComPtr<ITQModuleData> data_;
  TQComPtr<ITQObject> conn_;
};

TEST_F(Shop, AQueryHandsOutItsRowsAsTemplateData) {
  TQComPtr<ITQHierQuery> q;
  ASSERT_EQ(
      TQEngineCreateHierQuery(conn_.get(), "items", "SELECT name, price, note FROM items ORDER BY price", q.put()),
      TQ_S_OK);
  for (int run = 0; run < 2; ++run) {  // every run starts at the first row
    TQComPtr<ITQObject> result;
    ASSERT_EQ(q->Execute(0, 0, 0, result.put()), TQ_S_OK);
    auto d = Query<ITQTemplateData>(result.get());
    // The template data must live on through d alone once the result is let go.
    result.reset();
    ASSERT_NE(d.get(), nullptr);
    // Neither 0 nor 1, so the value checked next must have been written by the call.
    char empty = 9;
    EXPECT_EQ(d->IsEmpty("items", &empty), TQ_S_OK);
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(d->IsEmpty("other", &empty), TQ_S_OK);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(Value(d.get(), "items.name"), "apple");
    // A column is found by its bare name as well as with the group in front; a group that is not
    // this query's gives no value.
    EXPECT_EQ(Value(d.get(), "price"), "3");
    EXPECT_EQ(Value(d.get(), "note"), "red; ripe");
    EXPECT_EQ(Value(d.get(), "other.name"), "<null>");
    EXPECT_EQ(Value(d.get(), "items.nosuch"), "<null>");
    // A move in a foreign group fails and leaves the cursor where it was: the next move goes from
    // apple to pear, not past it.
    EXPECT_EQ(d->MoveNext("other"), TQ_E_FAIL);
    ASSERT_EQ(d->MoveNext("items"), TQ_S_OK);
    EXPECT_EQ(Value(d.get(), "items.name"), "pear");
    EXPECT_EQ(Value(d.get(), "items.note"), "");  // NULL reads as empty
    // The failed move still leaves the last row, so pear can no longer be read afterwards.
    EXPECT_EQ(d->MoveNext("items"), TQ_E_FAIL);
    EXPECT_EQ(Value(d.get(), "items.name"), "<null>");
  }
  q.reset();

  // An empty result, and statements that are refused.
  ASSERT_EQ(TQEngineCreateHierQuery(conn_.get(), "none", "SELECT name FROM items WHERE price > 100", q.put()),
            TQ_S_OK);
  TQComPtr<ITQObject> result;
  ASSERT_EQ(q->Execute(0, 0, 0, result.put()), TQ_S_OK);
  auto d = Query<ITQTemplateData>(result.get());
  char empty = 0;
  EXPECT_EQ(d->IsEmpty("none", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(d->MoveNext("none"), TQ_E_FAIL);
  d.reset();
  result.reset();
  q.reset();
  ITQHierQuery* none = reinterpret_cast<ITQHierQuery*>(this);  // must come back cleared
  // More than one statement is refused as a bad argument, whereas faulty SQL is a database error.
  // Both show when the query is created, before any Execute. A single semicolon at the end, as in
  // the last of these calls, is accepted.
  EXPECT_EQ(TQEngineCreateHierQuery(conn_.get(), "x", "SELECT 1; DELETE FROM items", &none), TQ_E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(TQEngineCreateHierQuery(conn_.get(), "x", "SELEKT nothing", &none), TQDATA_E_DATABASE);
  EXPECT_EQ(TQEngineCreateHierQuery(data_.get(), "x", "SELECT 1", &none), TQ_E_INVALIDARG);  // not a connection
  ASSERT_EQ(TQEngineCreateHierQuery(conn_.get(), "x", "SELECT 1;", q.put()), TQ_S_OK);
  q.reset();
  // The table is untouched.
  ASSERT_EQ(TQEngineCreateHierQuery(conn_.get(), "n", "SELECT count(*) AS c FROM items", q.put()), TQ_S_OK);
  ASSERT_EQ(q->Execute(0, 0, 0, result.put()), TQ_S_OK);
  d = Query<ITQTemplateData>(result.get());
  // The column goes by its alias, and the integer count is handed out as text. Two rows show that
  // the DELETE above did not run.
  EXPECT_EQ(Value(d.get(), "c"), "2");
}

}  // namespace
