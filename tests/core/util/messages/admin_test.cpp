// The administration base: command decoding, prefixes and value blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adminrequest.h"
#include "fakes.h"
#include "tqadmin.h"
#include "tqvallist.h"

namespace {

// An owner whose administration object records the commands it receives.
class Recorder;
// Notes the command and kind that Execute has decoded, then passes them on, so the statuses the
// tests see are the base's own.
class RecordingAdmin : public TQAdmin {
 public:
  using TQAdmin::TQAdmin;
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override {
    last_cmd = cmd;
    last_kind = kind;
    ++calls;
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  TQULONG last_cmd = 0, last_kind = 0;
  int calls = 0;
};

class Owner : public TQObjectImpl<TQQI_STANDARD, ITQModule> {
 public:
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  // Not owned: the fixture creates and deletes it, and sets it to null before the owner goes.
  RecordingAdmin* admin = nullptr;

 protected:
  // This is the way from the owner to its administration object: interfaces that the owner itself
  // doesn't answer are passed on to it.
  TQSTATUS QueryExtra(const GUID& iid, void** out) override { return TQAnswerAdmin(admin, iid, out); }
};

// Fixture with an owner and its administration object. The administration object holds a counted
// reference to the owner, while the owner points back without counting, so TearDown has to take
// them apart in a fixed order.
class Admin : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_.reset(new Owner);
    owner_->admin = new RecordingAdmin("Test Admin", "records commands", owner_->AsObject(), nullptr);
    in_.reset(TQCreateValList());
    out_.reset(TQCreateValList());
  }
  void TearDown() override {
    in_.reset();
    out_.reset();
    // ReinitModule stores the owner in the context, whose reference must go before the steps below
    // can release the last one.
    ctx_.Clear();
    // Saved first, because owner_ can't be used to reach it after the reset.
    RecordingAdmin* a = owner_->admin;
    owner_->admin = nullptr;
    owner_.reset();
    delete a;  // releases the owner's last reference
  }
  TQSTATUS Exec(ITQObject* context) {
    return owner_->admin->Execute(0, in_.get(), out_.get(), nullptr, 0, 0, 0, context, nullptr);
  }
  TQComPtr<Owner> owner_;
  TQComPtr<ITQValList> in_;
  TQComPtr<ITQValList> out_;
  tqtest::FakeContext ctx_;
};

TEST_F(Admin, CommandDecoding) {
  struct Case {
    std::vector<std::pair<const char*, TQLONG>> keys;
    TQSTATUS st;
    TQULONG cmd, kind;
  };
  // The keys have a fixed precedence, whatever their order in the list: speccmdext (kind 4), then
  // speccmd (2), then gencmd (1). So speccmdext 3 beside speccmd 10 runs command 3 with kind 4. A
  // list with none of them fails before ExecuteCmd is called.
  for (const Case& c :
       {Case{{{"speccmd", 10}, {"gencmd", 100}}, 0, 10, 2}, Case{{{"gencmd", 100}, {"speccmdext", 7}}, 0, 7, 4},
        Case{{{"speccmdext", 3}, {"speccmd", 10}}, 0, 3, 4}, Case{{{"gencmd", 110}}, 0, 110, 1},
        Case{{{"other", 1}}, TQ_E_FAIL, 0, 0}}) {
    // A new list for each case, since keys left from the case before would change which one wins.
    TQComPtr<ITQValList> in(TQCreateValList());
    for (auto& [k, v] : c.keys) TQSetValListInt(in.get(), k, v);
    owner_->admin->calls = 0;
    EXPECT_EQ(owner_->admin->Execute(0, in.get(), out_.get(), nullptr, 0, 0, 0, &ctx_, nullptr), c.st);
    EXPECT_EQ(owner_->admin->calls, c.st == 0 ? 1 : 0);
    if (c.st == 0) {
      EXPECT_EQ(owner_->admin->last_cmd, c.cmd);
      EXPECT_EQ(owner_->admin->last_kind, c.kind);
    }
  }
  EXPECT_EQ(owner_->admin->Execute(0, nullptr, out_.get(), nullptr, 0, 0, 0, &ctx_, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(owner_->admin->Execute(0, in_.get(), nullptr, nullptr, 0, 0, 0, &ctx_, nullptr), TQ_E_INVALIDARG);
  // A valid command is put in, so that the refusals below can only come from the context.
  TQSetValListInt(in_.get(), "gencmd", 100);
  owner_->admin->calls = 0;
  EXPECT_EQ(Exec(nullptr), TQ_E_INVALIDARG) << "a null context is refused";
  EXPECT_EQ(owner_->admin->calls, 0) << "no command runs without a context";
  EXPECT_EQ(Exec(owner_->AsObject()), TQ_E_NOINTERFACE) << "an object that is no context";
}

TEST_F(Admin, CountsAndQueriesGoToTheOwner) {
  // One reference is the fixture's and one the administration object's.
  EXPECT_EQ(owner_->GetRefCount(), 2u);
  // The admin object's own counting is what is checked: raw calls.
  owner_->admin->AddRef();
  EXPECT_EQ(owner_->GetRefCount(), 3u);
  owner_->admin->Release();
  TQComPtr<ITQModule> m;
  EXPECT_EQ(owner_->admin->QueryInterface(IID_ITQModule, m.put_void()), TQ_S_OK);
  // The administration object answers with the owner's own interface, not one of its own.
  EXPECT_EQ(m.get(), static_cast<ITQModule*>(owner_.get()));
  m.reset();
  EXPECT_EQ(owner_->admin->QueryInterface(IID_ITQModule, nullptr), TQ_E_INVALIDARG);
  // Without an owner there is nothing to count or ask: AddRef gives 0 and queries fail. That also
  // lets it live on the stack.
  TQAdmin orphan("x", nullptr, nullptr, nullptr);
  // Starts as its own address, which is not null, so the check below proves that a failed query
  // clears the result.
  void* p = &p;
  EXPECT_EQ(orphan.QueryInterface(IID_ITQModule, &p), TQ_E_FAIL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(orphan.AddRef(), 0u);
  EXPECT_EQ(orphan.GetDescription(), nullptr);
  EXPECT_EQ(orphan.AddRel(IID_ITQModuleThreadClient, IID_ITQObject, 0, "for asynchronous flushing"), TQ_S_OK);
  EXPECT_EQ(orphan.AddRel(IID_ITQEventMgrClient, IID_ITQObject, 1, nullptr), TQ_S_OK);
  ASSERT_NE(orphan.GetRelations(), nullptr);
  // The relation added second, with value 1, is the head, and the one added first follows it.
  EXPECT_EQ(orphan.GetRelations()->value, 1u) << "newest first";
  EXPECT_STREQ(orphan.GetRelations()->next->description, "for asynchronous flushing");
}

// A module's administration object that hands the base its statistics
// (10 and 20) and its configuration items.
class StatsAdmin : public TQAdmin {
 public:
  StatsAdmin() : TQAdmin("Stats", nullptr, nullptr, nullptr) { SetItems(kItems); }
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override {
    // Takes only the non-specific form of the command; everything else goes on to the base.
    if (cmd == TQADMIN_GET_STATISTICS && (kind & TQADMIN_KIND_SPECIFIC) == 0) return AnswerStatistics(in);
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  using TQAdmin::FindItem;

 protected:
  bool GetStatistic(TQUSHORT id, TQULONG* value) override {
    // False marks an unknown id, which AnswerStatistics turns into TQ_E_FAIL.
    if (id != 10 && id != 20) return false;
    *value = id == 10 ? 0x01020304u : 7;
    return true;
  }

 private:
  // The last two numbers are the default and the greatest length: "Size" defaults to 60 and "Path"
  // may have 99. The table is static, so it outlives each object that refers to it.
  static constexpr TQAdminItem kItems[] = {{10, "Path", TQADMIN_TYPE_STRING, 0, 99},
                                           {40, "Size", TQADMIN_TYPE_LONG, 60, 0}};
};

TEST(AdminBase, StatisticsOverTheModuleHook) {
  using tqtest::Bytes;
  StatsAdmin admin;
  tqtest::FakeContext ctx;
  const Bytes untouched(8, 0xEE);
  // The input is a 16-bit count followed by 16-bit ids, the output one 32-bit word per id, all
  // high byte first. So 0,2,0,20,0,10 asks for two values, ids 20 and 10, and gets 7 and then
  // 0x01020304.
  struct Case {
    const char* what;
    Bytes in;
    std::size_t outSize;
    TQSTATUS status;
    Bytes out;
  } cases[] = {
      {"two ids in order", {0, 2, 0, 20, 0, 10}, 8, TQ_S_OK, {0, 0, 0, 7, 1, 2, 3, 4}},
      {"none asked", {0, 0}, 8, TQ_S_OK, untouched},
      {"unknown id stops, earlier words stay",
       {0, 2, 0, 10, 0, 30},
       8,
       TQ_E_FAIL,
       {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"ids cut short", {0, 2, 0, 10}, 8, TQ_E_FAIL, untouched},
      {"count cut short", {0}, 8, TQ_E_FAIL, untouched},
      {"no input", {}, 8, TQ_E_FAIL, untouched},
      {"output too small for every word", {0, 3, 0, 10, 0, 20, 0, 10}, 8, TQ_E_BUFTOOSMALL, untouched},
      {"output without storage", {0, 1, 0, 10}, 0, TQ_S_OK, {}},
  };
  // The two kinds of failure differ in what they leave behind. Three ids need 12 bytes, so an
  // 8-byte output is refused before anything is written; an unknown id is only met on the way,
  // after the words before it are stored.
  for (const Case& c : cases) {
    tqtest::AdminResult r = tqtest::RunAdmin(&admin, &ctx, "gencmd", TQADMIN_GET_STATISTICS, c.in, c.outSize);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.outbuf, c.out) << c.what;
  }
  EXPECT_NE(tqtest::RunAdmin(&admin, &ctx, "gencmd", TQADMIN_GET_STATISTICS, {0, 1, 0, 10}, 8, 0xEE, false).status,
            TQ_S_OK)
      << "a missing inbuf gives the list's status";

  // A module without statistics knows no id.
  struct Plain : TQAdmin {
    using TQAdmin::TQAdmin;
    // GetStatistic is not overridden here, so asking for one id fails, while a count of zero asks
    // for none and succeeds.
    TQSTATUS ExecuteCmd(TQULONG, TQULONG, ITQValList* in, ITQValList*, ITQContext*) override {
      return AnswerStatistics(in);
    }
  } none("none", nullptr, nullptr, nullptr);
  EXPECT_EQ(tqtest::RunAdmin(&none, &ctx, "gencmd", TQADMIN_GET_STATISTICS, {0, 1, 0, 10}, 8).status, TQ_E_FAIL);
  EXPECT_EQ(tqtest::RunAdmin(&none, &ctx, "gencmd", TQADMIN_GET_STATISTICS, {0, 0}, 8).status, TQ_S_OK);
}

TEST(AdminBase, ItemTable) {
  StatsAdmin admin;
  ASSERT_NE(admin.FindItem(40), nullptr);
  EXPECT_STREQ(admin.FindItem(40)->name, "Size");
  EXPECT_EQ(admin.FindItem(40)->def, 60u);
  EXPECT_EQ(admin.FindItem(10)->max_length, 99u);
  // 20 is a statistic of this class but not an item; the two sets of ids are separate.
  EXPECT_EQ(admin.FindItem(20), nullptr);
  struct NoItems : TQAdmin {
    using TQAdmin::FindItem;
    using TQAdmin::TQAdmin;
  } none("none", nullptr, nullptr, nullptr);
  EXPECT_EQ(none.FindItem(10), nullptr) << "the base holds no table";
}

TEST(AdminHelpers, CommandNames) {
  struct Case {
    TQUSHORT code;
    const char* name;
  };
  // Besides known codes, the list tries gaps such as 155 and values beyond either end, which must
  // all give a printable name and not null.
  for (Case c : {Case{10, "LOGON"}, Case{140, "GET_STATISTICS"}, Case{150, "DLM_SPECIFIC"},
                 Case{151, "DLM_SPECIFIC_EXTENDED"}, Case{155, "UNKNOWN"}, Case{160, "GET_DLMATTR"},
                 Case{180, "NOTIFY_WHEN_SHUTTING"}, Case{260, "GET_MULTI_CONFIG_STRID"}, Case{270, "UNKNOWN"},
                 Case{0, "UNKNOWN"}, Case{5, "UNKNOWN"}}) {
    EXPECT_STREQ(TQMapAdminCmdToStr(c.code), c.name) << c.code;
  }
}

TEST(AdminHelpers, Prefixes) {
  unsigned char buf[64];
  // The fill shows which bytes a call has written, and that a refused call has written none.
  std::memset(buf, 0xEE, sizeof buf);
  unsigned char* cur = buf;
  const unsigned char auth[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(TQSetInPrefix(&cur, auth, 1, 23), 0u) << "fewer than 24 bytes";
  EXPECT_EQ(cur, buf);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(TQSetInPrefix(&cur, auth, 1, 24), 24u);
  EXPECT_EQ(cur, buf + 24);
  // The prefix is the 8 authentication bytes followed by 16 zero bytes, 24 in all.
  std::vector<unsigned char> want(24, 0);
  std::memcpy(want.data(), auth, 8);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 24), want);
  EXPECT_EQ(buf[24], 0xEE);
  EXPECT_EQ(TQSetInPrefix(nullptr, auth, 1, 24), 0u);
  EXPECT_EQ(TQCheckAuth(20, buf, 3), TQ_E_FAIL) << "a prefix too short to read";
  EXPECT_EQ(TQCheckAuth(20, buf, 24), TQ_S_OK);

  cur = buf;
  EXPECT_EQ(TQSetInPrefix(&cur, nullptr, 0, 64), 24u);
  EXPECT_EQ(TQCheckAuth(10, buf, 24), TQ_S_OK) << "LOGON needs no authentication";
  // 0x5000A has 0x000A, that is 10, in its low half, so it passes as LOGON does. Command 20 with
  // the same empty prefix fails.
  EXPECT_EQ(TQCheckAuth(0x5000A, buf, 24), TQ_S_OK) << "only the low 16 bits name the command";
  EXPECT_EQ(TQCheckAuth(20, buf, 24), TQ_E_FAIL);

  std::memset(buf, 0xEE, sizeof buf);
  cur = buf;
  EXPECT_EQ(TQSetOutPrefix(&cur, 1, "done", sizeof buf), 25u);
  EXPECT_EQ(cur, buf + 25);
  // 20 bytes come before the text, with the status in the last byte of the first four. The text
  // and its NUL follow: 20 + 4 + 1 = 25.
  std::vector<unsigned char> reply(21, 0);
  reply[3] = 1;
  reply.insert(reply.begin() + 20, {'d', 'o', 'n', 'e'});
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 25), reply);
  char ok = 9;
  const char* text = nullptr;
  EXPECT_EQ(TQCheckOutPrefix(buf, &ok, &text, 25), 25u);
  EXPECT_EQ(ok, 1);
  EXPECT_STREQ(text, "done");
  // With 24 bytes the text would end at its last letter. The failed check also resets both
  // results, so values from the earlier successful call don't linger.
  EXPECT_EQ(TQCheckOutPrefix(buf, &ok, &text, 24), 0u) << "the text's NUL lies beyond the reply";
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(TQCheckOutPrefix(buf, &ok, &text, 20), 0u);

  cur = buf;
  // The smallest reply: 20 bytes and the NUL of an empty text. A null text therefore reads back as
  // "", and status 2 reads back as not ok.
  EXPECT_EQ(TQSetOutPrefix(&cur, 2, nullptr, 21), 21u);
  EXPECT_EQ(TQCheckOutPrefix(buf, &ok, &text, sizeof buf), 21u);
  EXPECT_EQ(ok, 0);
  EXPECT_STREQ(text, "");

  std::memset(buf, 0xEE, sizeof buf);
  cur = buf;
  EXPECT_EQ(TQSetOutPrefix(&cur, 1, "done", 24), 0u) << "a reply that does not fit is not written";
  EXPECT_EQ(cur, buf);
  EXPECT_EQ(buf[0], 0xEE);
}

TEST(AdminHelpers, ValueBlocks) {
  // A 16-bit count of 2, then for each item a name with its NUL, a type byte and the value. Type
  // 10 at offset 7 is a string, type 40 at offset 15 a number of four bytes, high byte first. The
  // last byte, 0xAA, belongs to no item.
  const std::vector<unsigned char> block = {0,   2,   'N', 'a', 'm', 'e', 0, 10, 'x', 0,   'P',
                                            'o', 'r', 't', 0,   40,  0,   0, 0,  80,  0xAA};
  {
    tqtest::MemKey key;
    std::vector<unsigned char> b = block;
    unsigned char* cur = b.data();
    ASSERT_EQ(TQRegisterValues(&cur, &key, TQULONG(b.size())), TQ_S_OK);
    // The count ends the reading, not the length: 21 bytes were offered and 20 used.
    EXPECT_EQ(cur, b.data() + b.size() - 1) << "right after the number";
    std::string s;
    TQULONG n = 0, type = 0, len = 0;
    // The names are looked up in another case than they were stored in; the key must ignore case.
    EXPECT_TRUE(key.ReadString("", "name", &s));
    EXPECT_EQ(s, "x");
    ASSERT_EQ(key.GetValue("Name", &type, nullptr, &len), TQ_S_OK);
    EXPECT_EQ(len, 2u) << "the length counts the NUL";
    EXPECT_TRUE(key.ReadDword("", "PORT", &n));
    EXPECT_EQ(n, 80u);
  }
  // Every cut of the block, and a bad type byte: the items before are kept,
  // the cursor stays.
  for (std::size_t cut = 0; cut + 1 < block.size(); ++cut) {
    SCOPED_TRACE(cut);
    tqtest::MemKey key;
    std::vector<unsigned char> b(block.begin(), block.begin() + cut);
    // Keeps any read past the cut inside the vector, where the filler could complete a cut item;
    // the call must fail by the length it was given.
    b.resize(cut + 8, 0xAA);  // what follows the cut is not the caller's
    unsigned char* cur = b.data();
    EXPECT_EQ(TQRegisterValues(&cur, &key, TQULONG(cut)), TQ_E_FAIL);
    EXPECT_EQ(cur, b.data());
    std::string s;
    // The first item ends with the NUL at offset 9, so it is complete from 10 bytes on.
    EXPECT_EQ(key.ReadString("", "Name", &s), cut >= 10);
  }
  {
    tqtest::MemKey key;
    std::vector<unsigned char> b = block;
    b[15] = 20;  // "Port" announced as one byte: not a value-block type
    unsigned char* cur = b.data();
    EXPECT_EQ(TQRegisterValues(&cur, &key, TQULONG(b.size())), TQ_E_FAIL);
    EXPECT_EQ(cur, b.data());
    std::string s;
    EXPECT_TRUE(key.ReadString("", "Name", &s));
    EXPECT_EQ(TQRegisterValues(nullptr, &key, 4), TQ_E_INVALIDARG);
    EXPECT_EQ(TQRegisterValues(&cur, nullptr, 4), TQ_E_INVALIDARG);
  }
}

TEST_F(Admin, ReinitModule) {
  // A module that is not registered is no error: there is nothing to reinitialise, and no command
  // is sent.
  EXPECT_EQ(TQReinitModule(&ctx_, "IID_ITQNothing"), TQ_S_OK);
  EXPECT_EQ(owner_->admin->calls, 0);
  EXPECT_EQ(TQReinitModule(nullptr, "x"), TQ_E_INVALIDARG);
  EXPECT_EQ(TQReinitModule(&ctx_, nullptr), TQ_E_INVALIDARG);
  // Registered under its name, the owner can be found by the call below, which then reaches the
  // administration object through the owner's QueryExtra.
  ctx_.SetObject("IID_ITQTestModule", 0, 0, 0, owner_->AsObject(), nullptr, nullptr, 0);
  EXPECT_EQ(TQReinitModule(&ctx_, "IID_ITQTestModule"), TQ_S_OK);
  EXPECT_EQ(owner_->admin->calls, 1);
  // The call arrives as command 10 of the specific kind, the same result that a "speccmd" key of
  // 10 gives in CommandDecoding.
  EXPECT_EQ(owner_->admin->last_cmd, 10u);
  EXPECT_EQ(owner_->admin->last_kind, TQADMIN_KIND_SPECIFIC);
}

}  // namespace
