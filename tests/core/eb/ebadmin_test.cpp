// The container's administration commands, sent through the administration
// face of a fully initialised container module over the real file store,
// with the bean bridge and the security services faked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ebadmin.h"
#include "metafixture.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqcore.h"
#include "tqvallist.h"

namespace ebtest {

// The container module holds itself through its administration object, so
// it lives until the process ends: the modules made here stay listed for the
// rest of the run.
TQEBModule* NewContainerModule() {
  static auto* modules = new std::vector<TQEBModule*>;
  modules->push_back(new TQEBModule);
  return modules->back();
}

namespace {

using Bytes = std::vector<unsigned char>;

// A small encoder of command buffers: big-endian numbers, GUIDs in network order.
struct Enc {
  Bytes b;
  Enc& u16(unsigned v) {
    tqbytes::append16(&b, static_cast<TQUSHORT>(v));
    return *this;
  }
  Enc& u32(TQULONG v) {
    tqbytes::append32(&b, v);
    return *this;
  }
  Enc& byte(unsigned char v) {
    b.push_back(v);
    return *this;
  }
  Enc& guid(const GUID& g) {
    GUID net = g;
    TQhtonGUID(&net);
    const auto* p = reinterpret_cast<const unsigned char*>(&net);
    b.insert(b.end(), p, p + 16);
    return *this;
  }
  Enc& text(const char* t) {
    b.insert(b.end(), t, t + std::strlen(t) + 1);
    return *this;
  }
  Enc& raw(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

unsigned U16(const Bytes& b, size_t at) { return tqbytes::get16(&b[at]); }
TQULONG U32(const Bytes& b, size_t at) { return tqbytes::get32(&b[at]); }
GUID GuidAt(const Bytes& b, size_t at) {
  GUID g;
  std::memcpy(&g, b.data() + at, 16);
  TQntohGUID(&g);
  return g;
}

TQComPtr<ITQBuffer> NewBuffer(const Bytes& bytes, size_t size) {
  TQComPtr<ITQBuffer> buffer(TQCreateBuffer());
  if (size > 0) {
    buffer->Alloc(TQULONG(size));
    std::memset(buffer->GetAddress(), 0xEE, size);
    if (!bytes.empty()) std::memcpy(buffer->GetAddress(), bytes.data(), std::min(size, bytes.size()));
  }
  return buffer;
}

void PutBuffer(ITQValList* list, const char* key, ITQBuffer* buffer) {
  TQSetValList(list, key, TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(buffer)));
}

class Admin : public MetaEnv {
 protected:
  void SetUp() override {
    MetaEnv::SetUp();
    bridge_.rec = &rec_;
    binder_.reset(tqtest::NewFakeBeanBinder(&bridge_));
    Put("IID_ITQEBBinder", binder_.get());
    threads_.reset(tqtest::NewIdleThreadModule());
    Put("IID_ITQModuleThread", threads_.get());
    container_.reset(NewContainerModule());
    ASSERT_EQ(container_->Init(ctx_->AsObject()), TQ_S_OK);
    // The meta-data objects were made anew by the module's Init.
    mgr_ = Borrow<ITQEBMetaMgr>("IID_ITQEBMetaMgr");
    admin_ = Borrow<ITQEBMetaAdmin>("IID_ITQEBMetaAdmin");
    ASSERT_EQ(container_->QueryInterface(IID_ITQAdmin, cmd_.put_void()), TQ_S_OK);
  }

  void TearDown() override {
    cmd_.reset();
    dd_.reset();
    container_->Uninit(nullptr);
    container_.reset();
    binder_.reset();
    threads_.reset();
    MetaEnv::TearDown();
  }

  template <class I>
  I* Borrow(const char* name) {
    TQComPtr<I> i;
    EXPECT_EQ(TQContextGet(ctx_.get(), name, i.put()), TQ_S_OK);
    return i.get();  // the context keeps it
  }

  // Runs one command with "inbuf" holding `in` and an "outbuf" of outSize
  // bytes (no buffer for a negative size); the answer buffer comes back in
  // *answer.
  TQSTATUS Run(const char* kindKey, TQULONG cmd, const Bytes& in, int outSize, Bytes* answer = nullptr,
               ITQValList** outList = nullptr, bool withIn = true) {
    TQComPtr<ITQValList> inList(TQCreateValList());
    TQComPtr<ITQValList> out(TQCreateValList());
    inList->SetValInt(kindKey, TQLONG(cmd));
    TQComPtr<ITQBuffer> ib = NewBuffer(in, in.size());
    TQComPtr<ITQBuffer> ob = outSize >= 0 ? NewBuffer({}, size_t(outSize)) : TQComPtr<ITQBuffer>();
    if (withIn) PutBuffer(inList.get(), "inbuf", ib.get());
    if (ob) PutBuffer(inList.get(), "outbuf", ob.get());
    TQSTATUS st = cmd_->Execute(0, inList.get(), out.get(), nullptr, 0, 0, 0, ctx_->AsObject(), nullptr);
    if (answer && ob) answer->assign(ob->GetAddress(), ob->GetAddress() + ob->GetSize());
    if (outList) *outList = out.detach();
    return st;
  }
  TQSTATUS RunCmd(TQULONG cmd, const Bytes& in, int outSize = 256, Bytes* answer = nullptr) {
    return Run("speccmd", cmd, in, outSize, answer);
  }

  // The bean GUID "deployed" under a value of the name root.
  void Name(const std::string& keyPath, const char* value, const std::string& data) {
    TQComPtr<ITQGDSKey> key =
        Key(std::string(kProductKey) + "\\EJB-Components" + (keyPath.empty() ? "" : "\\" + keyPath));
    ASSERT_NE(key.get(), nullptr);
    ASSERT_EQ(
        key->SetValue(value, 1, reinterpret_cast<const unsigned char*>(data.c_str()), TQULONG(data.size() + 1)),
        TQ_S_OK);
  }

  void UseDescriptorUtil() {
    dd_.reset(tqtest::NewFakeDescriptorUtil(&rec_));
    Put("IID_ITQEBDeploymentDescriptorUtil", dd_.get());
  }

  tqtest::BeanBridge bridge_;
  TQComPtr<ITQObject> binder_;
  TQComPtr<ITQModuleThread> threads_;
  TQComPtr<TQEBModule> container_;
  TQComPtr<ITQAdmin> cmd_;
  TQComPtr<ITQEBDeploymentDescriptorUtil> dd_;
};

// A first Init that fails (no thread module for the security services) is
// not counted and registers no transport; the next Init runs the whole
// sequence again and counts once, and an Uninit with nothing counted
// changes nothing.  On the context of the set-up's module, whose own
// services are taken down first and set up again last.
TEST_F(Admin, AFailedFirstInitIsNotCountedAndTheNextRunsItAll) {
  ASSERT_EQ(container_->Uninit(nullptr), TQ_S_OK);
  TQEBModule* fresh = NewContainerModule();
  Put("IID_ITQModuleThread", nullptr);
  Put("IID_ITQEBTransportMgr", nullptr);
  EXPECT_NE(fresh->Init(ctx_->AsObject()), TQ_S_OK);
  EXPECT_EQ(fresh->InitCount(), 0u);
  TQComPtr<ITQObject> transport;
  EXPECT_EQ(ctx_->GetObject("IID_ITQEBTransportMgr", 0, 0, 0, transport.put(), nullptr), TQ_E_NOCLASS);
  EXPECT_EQ(fresh->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(fresh->InitCount(), 0u);
  Put("IID_ITQModuleThread", threads_.get());
  ASSERT_EQ(fresh->Init(ctx_->AsObject()), TQ_S_OK);
  EXPECT_EQ(fresh->InitCount(), 1u);
  EXPECT_EQ(ctx_->GetObject("IID_ITQEBTransportMgr", 0, 0, 0, transport.put(), nullptr), TQ_S_OK);
  EXPECT_EQ(fresh->Init(ctx_->AsObject()), TQ_S_OK);
  EXPECT_EQ(fresh->InitCount(), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fresh->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(fresh->InitCount(), 0u);
  transport.reset();
  EXPECT_EQ(container_->Init(ctx_->AsObject()), TQ_S_OK);
}

TEST_F(Admin, CommandNumbersAndKinds) {
  Bytes none;
  EXPECT_EQ(Run("speccmd", 26, none, 16), TQ_E_FAIL);
  EXPECT_EQ(Run("gencmd", 26, none, 16), TQ_E_NOCLASS);
  EXPECT_EQ(Run("speccmdext", 26, none, 16), TQ_E_NOCLASS);
  EXPECT_EQ(Run("speccmd", 9, none, 16), TQ_E_FAIL);
  TQEBModuleAdmin* admin = static_cast<TQEBModuleAdmin*>(cmd_.get());
  TQComPtr<ITQValList> list(TQCreateValList());
  EXPECT_EQ(admin->ExecuteCmd(10, 2, nullptr, list.get(), ctx_.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(admin->ExecuteCmd(10, 2, list.get(), list.get(), nullptr), TQ_E_INVALIDARG);
  // A missing "outbuf" gives the list's own status.
  EXPECT_NE(admin->ExecuteCmd(13, 2, list.get(), list.get(), ctx_.get()), TQ_S_OK);
  list.reset();
  EXPECT_EQ(admin->SetMetaMgr(nullptr), TQ_E_NOCLASS);
  EXPECT_STREQ(admin->GetName(), "EB Basic");
  EXPECT_STREQ(admin->GetDescription(), "provides access to EB services");
}

TEST_F(Admin, HomeReaders) {
  // Every reader answers u16 8, status 0 and its home value.
  for (TQULONG cmd = 13; cmd <= 23; ++cmd) {
    Bytes answer;
    ASSERT_EQ(RunCmd(cmd, Enc().guid(kBeanA).b, 16, &answer), TQ_S_OK) << cmd;
    EXPECT_EQ(U16(answer, 0), 8u);
    EXPECT_EQ(U32(answer, 2), 0u);
    EXPECT_EQ(U32(answer, 6), 0u);
  }
  // The value set through command 100 comes back through the matching reader.
  ASSERT_EQ(
      Run("gencmd", 100, Enc().u16(1).byte(0).u16(0).byte('<').guid(kBeanA).u16(102).byte('(').u32(77).b, -1),
      TQ_S_OK);
  Bytes answer;
  ASSERT_EQ(RunCmd(15, Enc().guid(kBeanA).b, 10, &answer), TQ_S_OK);
  EXPECT_EQ(U32(answer, 6), 77u);
  EXPECT_EQ(Logged("object pool maximum ended with status 0"), 2);

  // A class that cannot be bound: u16 8, the activator's failure, value 0.
  bridge_.bind_status = 0x80240099u;
  TQSTATUS st = RunCmd(13, Enc().guid(kBeanB).b, 16, &answer);
  EXPECT_NE(st, TQ_S_OK);
  EXPECT_EQ(U16(answer, 0), 8u);
  EXPECT_EQ(U32(answer, 2), st);
  EXPECT_EQ(U32(answer, 6), 0u);
}

TEST_F(Admin, AllHomeValues) {
  Bytes answer;
  ASSERT_EQ(RunCmd(25, Enc().guid(kBeanA).b, 64, &answer), TQ_S_OK);
  EXPECT_EQ(U16(answer, 0), 48u);
  EXPECT_EQ(answer[50], 0xEE);
  // The fourth getter fails: u16 16, its failure and three values.
  bridge_.admin_fail_slot = 3;
  bridge_.admin_fail_status = 0x80240077u;
  EXPECT_EQ(RunCmd(25, Enc().guid(kBeanA).b, 64, &answer), 0x80240077u);
  EXPECT_EQ(U16(answer, 0), 16u);
  EXPECT_EQ(U32(answer, 2), 0x80240077u);
  EXPECT_EQ(answer[18], 0xEE);
  EXPECT_EQ(Logged("all pool values"), 2);
}

TEST_F(Admin, SetValues) {
  // Code 112, tag "(", value 3600: the default session timeout.
  EXPECT_EQ(Run("gencmd", 100, Enc().u16(1).byte(0).u16(112).byte('(').u32(3600).b, -1), TQ_S_OK);
  TQULONG v = 0;
  ASSERT_EQ(admin_->GetDefaultSessionTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 3600u);
  // The same entry with tag 0x29 carries no value and changes nothing.
  EXPECT_EQ(Run("gencmd", 100, Enc().u16(1).byte(0).u16(112).byte(0x29).b, -1), TQ_E_FAIL);
  ASSERT_EQ(admin_->GetDefaultSessionTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 3600u);
  // Two prefixed entries, each for its own bean.
  Enc two;
  two.u16(2).byte(0);
  two.u16(0).byte('<').guid(kBeanA).u16(100).byte('(').u32(11);
  two.u16(0).byte('<').guid(kBeanB).u16(101).byte('(').u32(22);
  EXPECT_EQ(Run("speccmdext", 100, two.b, -1), TQ_S_OK);
  Bytes answer;
  ASSERT_EQ(RunCmd(13, Enc().guid(kBeanA).b, 16, &answer), TQ_S_OK);
  EXPECT_EQ(U32(answer, 6), 11u);
  ASSERT_EQ(RunCmd(14, Enc().guid(kBeanB).b, 16, &answer), TQ_S_OK);
  EXPECT_EQ(U32(answer, 6), 22u);
  ASSERT_EQ(RunCmd(14, Enc().guid(kBeanA).b, 16, &answer), TQ_S_OK);
  EXPECT_EQ(U32(answer, 6), 0u);
  // An entry without a prefix acts on the bean named last.
  EXPECT_EQ(
      Run("gencmd", 100,
          Enc().u16(2).byte(0).u16(0).byte('<').guid(kBeanB).u16(103).byte('(').u32(5).u16(110).byte('(').u32(6).b,
          -1),
      TQ_S_OK);
  ASSERT_EQ(RunCmd(23, Enc().guid(kBeanB).b, 16, &answer), TQ_S_OK);
  EXPECT_EQ(U32(answer, 6), 6u);
  EXPECT_GE(Logged("Setting value"), 6);

  struct Case {
    const char* what;
    Bytes in;
    TQSTATUS want;
  } cases[] = {
      {"bean entry before any bean", Enc().u16(1).byte(0).u16(100).byte('(').u32(1).b, TQ_E_FAIL},
      {"unknown code", Enc().u16(1).byte(0).u16(116).byte('(').u32(1).b, TQ_E_FAIL},
      {"reserved bean code", Enc().u16(1).byte(0).u16(0).byte('<').guid(kBeanA).u16(104).byte('(').u32(1).b,
       TQ_E_FAIL},
      {"no entries", Enc().u16(0).byte(0).b, TQ_S_OK},
      {"count without the unread byte", Enc().u16(1).b, TQ_E_FAIL},
      {"value cut short", Enc().u16(1).byte(0).u16(112).byte('(').u16(0).b, TQ_E_FAIL},
      {"prefix cut short", Enc().u16(1).byte(0).u16(0).byte('<').u32(1).b, TQ_E_FAIL},
      {"more entries counted than given", Enc().u16(3).byte(0).u16(113).byte('(').u32(9).b, TQ_E_FAIL},
      {"last entry decides", Enc().u16(2).byte(0).u16(116).byte('(').u32(1).u16(114).byte('(').u32(8).b, TQ_S_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(Run("gencmd", 100, c.in, -1), c.want) << c.what;
  // Entries before a truncated one stay applied.
  ASSERT_EQ(admin_->GetDefaultPassivationTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 9u);
  // No "inbuf": the list's status.
  EXPECT_NE(Run("gencmd", 100, {}, -1, nullptr, nullptr, false), TQ_S_OK);
}

TEST_F(Admin, EveryDefaultCodeNamesItsDefault) {
  struct Case {
    unsigned code;
    TQSTATUS (ITQEBMetaAdmin::*get)(TQULONG*);
  } cases[] = {
      {112, &ITQEBMetaAdmin::GetDefaultSessionTimeout},      {113, &ITQEBMetaAdmin::GetDefaultPassivationTimeout},
      {114, &ITQEBMetaAdmin::GetDefaultTransportTimeout},    {115, &ITQEBMetaAdmin::GetDefaultCacheSize},
      {117, &ITQEBMetaAdmin::GetDefaultEJBImplFreePoolMax},  {118, &ITQEBMetaAdmin::GetDefaultEJBImplPoolMax},
      {119, &ITQEBMetaAdmin::GetDefaultEBObjectFreePoolMax}, {120, &ITQEBMetaAdmin::GetDefaultEBObjectPoolMax},
      {121, &ITQEBMetaAdmin::GetDefaultEBTimerInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const TQULONG value = 7000 + c.code;
    ASSERT_EQ(Run("gencmd", 100, Enc().u16(1).byte(0).u16(c.code).byte('(').u32(value).b, -1), TQ_S_OK);
    TQULONG got = 0;
    ASSERT_EQ((admin_->*c.get)(&got), TQ_S_OK);
    EXPECT_EQ(got, value);
    Bytes answer;
    ASSERT_EQ(Run("gencmd", 110, Enc().u16(1).byte(0).u16(c.code).b, 10, &answer), TQ_S_OK);
    EXPECT_EQ(U32(answer, 6), value);
  }
  // The codes around and between them name none.
  for (unsigned code : {111u, 116u, 122u}) {
    EXPECT_EQ(Run("gencmd", 100, Enc().u16(1).byte(0).u16(code).byte('(').u32(1).b, -1), TQ_E_FAIL) << code;
    EXPECT_EQ(Run("gencmd", 110, Enc().u16(1).byte(0).u16(code).b, 10), TQ_E_FAIL) << code;
  }
}

TEST_F(Admin, ReadDefaults) {
  ASSERT_EQ(admin_->SetDefaultCacheSize(42), TQ_S_OK);
  ASSERT_EQ(admin_->SetDefaultEBTimerInterval(7), TQ_S_OK);
  Bytes answer;
  ASSERT_EQ(Run("gencmd", 110, Enc().u16(1).byte(0).u16(115).b, 16, &answer), TQ_S_OK);
  EXPECT_EQ(U16(answer, 0), 8u);
  EXPECT_EQ(U32(answer, 2), 0u);
  EXPECT_EQ(U32(answer, 6), 42u);
  // A single unknown code writes nothing.
  EXPECT_EQ(Run("gencmd", 110, Enc().u16(1).byte(0).u16(116).b, 16, &answer), TQ_E_FAIL);
  EXPECT_EQ(answer, Bytes(16, 0xEE));
  // Several codes: one answer of ten bytes after another.
  ASSERT_EQ(Run("speccmdext", 110, Enc().u16(3).byte(0).u16(115).u16(116).u16(121).b, 40, &answer), TQ_S_OK);
  EXPECT_EQ(U16(answer, 0), 8u);
  EXPECT_EQ(U32(answer, 6), 42u);
  EXPECT_EQ(U16(answer, 10), 8u);
  EXPECT_EQ(U32(answer, 12), TQ_E_FAIL);
  EXPECT_EQ(U32(answer, 16), 0u);
  EXPECT_EQ(U32(answer, 22), 0u);
  EXPECT_EQ(U32(answer, 26), 7u);
  EXPECT_EQ(answer[30], 0xEE);
  EXPECT_EQ(Logged("Reading container default"), 5);
  // Sizes: entries past the input, an answer that does not fit.
  EXPECT_EQ(Run("gencmd", 110, Enc().u16(2).byte(0).u16(115).b, 40), TQ_E_FAIL);
  EXPECT_EQ(Run("gencmd", 110, Enc().u16(1).byte(0).u16(115).b, 8, &answer), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(U16(answer, 0), 4u);
  EXPECT_EQ(U32(answer, 2), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(Run("gencmd", 110, Enc().u16(2).byte(0).u16(115).u16(115).b, 12), TQ_E_BUFTOOSMALL);
  // A buffer that ends within the second answer: the first stands, the
  // second's head says the buffer was too small, nothing goes past the end.
  ASSERT_EQ(Run("gencmd", 110, Enc().u16(3).byte(0).u16(115).u16(115).u16(115).b, 19, &answer), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(U32(answer, 6), 42u);
  EXPECT_EQ(U16(answer, 10), 4u);
  EXPECT_EQ(U32(answer, 12), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(Bytes(answer.begin() + 16, answer.end()), Bytes(3, 0xEE));
  EXPECT_EQ(Run("gencmd", 110, Enc().u16(0).byte(0).b, 0), TQ_S_OK);
  EXPECT_NE(Run("gencmd", 110, Enc().u16(1).byte(0).u16(115).b, -1), TQ_S_OK);  // no "outbuf"
}

TEST_F(Admin, EnumEJBs) {
  Name("shop", "Cart", GuidText(kBeanA));
  Name("shop", "Notes", "not a guid");
  Name("shop", "Order", GuidText(kBeanB));
  Name("shop\\a", "X", GuidText(kBeanA));
  Name("shop\\b", "Y", GuidText(kBeanA));
  Bytes answer;
  ASSERT_EQ(RunCmd(10, Enc().text("shop").b, 256, &answer), TQ_S_OK);
  EXPECT_EQ(U32(answer, 2), 0u);
  EXPECT_EQ(U32(answer, 6), 4u);
  // Folders first (with the null identifier), then the beans.
  size_t at = 10;
  std::vector<std::string> names;
  std::vector<GUID> guids;
  for (int i = 0; i < 4; ++i) {
    std::string n(reinterpret_cast<const char*>(answer.data() + at));
    names.push_back(n);
    guids.push_back(GuidAt(answer, at + n.size() + 1));
    at += n.size() + 1 + 16;
  }
  EXPECT_EQ(U16(answer, 0), at - 2);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "Cart", "Order"}));
  EXPECT_EQ(guids[0], IID_INULL);
  EXPECT_EQ(guids[2], kBeanA);
  EXPECT_EQ(guids[3], kBeanB);
  EXPECT_EQ(Logged("Listing the bean classes ended with status 0"), 1);

  // The root itself; a path that does not exist.
  ASSERT_EQ(RunCmd(10, Enc().text("").b, 256, &answer), TQ_S_OK);
  EXPECT_EQ(U32(answer, 6), 1u);
  TQSTATUS st = RunCmd(10, Enc().text("nowhere").b, 256, &answer);
  EXPECT_NE(st, TQ_S_OK);
  EXPECT_EQ(U16(answer, 0), 8u);
  EXPECT_EQ(U32(answer, 2), st);
  EXPECT_EQ(U32(answer, 6), 0u);
  // Sizes: a path without its NUL, an answer that does not fit.
  EXPECT_EQ(RunCmd(10, Bytes{'s', 'h', 'o', 'p'}, 256, &answer), TQ_E_FAIL);
  EXPECT_EQ(U32(answer, 2), TQ_E_FAIL);
  EXPECT_EQ(RunCmd(10, Enc().text("shop").b, 30, &answer), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(U32(answer, 2), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(U32(answer, 6), 0u);
  EXPECT_EQ(RunCmd(10, Enc().text("shop").b, 4), TQ_E_BUFTOOSMALL);
}

TEST_F(Admin, EnumEJBsLongerThanItsLengthCanSay) {
  std::string folder(150, 'f');
  for (int i = 0; i < 400; ++i) {
    TQComPtr<ITQGDSKey> k =
        Key(std::string(kProductKey) + "\\EJB-Components\\many\\" + folder + std::to_string(1000 + i));
  }
  Bytes answer;
  EXPECT_EQ(RunCmd(10, Enc().text("many").b, 100000, &answer), TQ_E_FAIL);
  EXPECT_EQ(U16(answer, 0), 8u);
  EXPECT_EQ(U32(answer, 6), 0u);
}

TEST_F(Admin, GetGUIDByName) {
  Name("a//b", "C", GuidText(kBeanA));
  Name("", "Plain", GuidText(kBeanB));
  Bytes answer;
  ASSERT_EQ(RunCmd(24, Enc().text("a.b.C").b, 32, &answer), TQ_S_OK);
  EXPECT_EQ(U16(answer, 0), 20u);
  EXPECT_EQ(GuidAt(answer, 6), kBeanA);
  ASSERT_EQ(RunCmd(24, Enc().text("a/b/C").b, 32, &answer), TQ_S_OK);
  EXPECT_EQ(GuidAt(answer, 6), kBeanA);
  ASSERT_EQ(RunCmd(24, Enc().text("Plain").b, 32, &answer), TQ_S_OK);
  EXPECT_EQ(GuidAt(answer, 6), kBeanB);
  EXPECT_EQ(Logged("by name ended with status 0"), 3);
  TQSTATUS st = RunCmd(24, Enc().text("a.b.Missing").b, 32, &answer);
  EXPECT_NE(st, TQ_S_OK);
  EXPECT_EQ(U16(answer, 0), 4u);
  EXPECT_EQ(U32(answer, 2), st);
  EXPECT_EQ(RunCmd(24, Enc().text("Plain").b, 12, &answer), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(U32(answer, 2), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(RunCmd(24, Bytes{'P'}, 32, &answer), TQ_E_FAIL);
}

TEST_F(Admin, DeploymentDescriptors) {
  Bytes answer;
  // Without a descriptor utility: u16 4 and 0x80240002.
  EXPECT_EQ(RunCmd(12, Enc().u32(1).byte('x').u32(0).b, 16, &answer), TQ_E_INVALIDARG);
  EXPECT_EQ(U16(answer, 0), 4u);
  EXPECT_EQ(U32(answer, 2), TQ_E_INVALIDARG);
  EXPECT_EQ(RunCmd(11, Enc().guid(kBeanA).b), TQ_E_INVALIDARG);

  UseDescriptorUtil();
  ASSERT_EQ(RunCmd(12, Enc().u32(3).raw({'a', 'b', 'c'}).u32(2).raw({'d', 'e'}).b, 16, &answer), TQ_S_OK);
  EXPECT_EQ(U16(answer, 0), 4u);
  EXPECT_EQ(U32(answer, 2), 0u);
  EXPECT_EQ(rec_.Last(), "ddutil.Update 3 2");
  // Lengths running past the input never reach the utility.
  for (const Bytes& in : {Enc().u32(4).raw({'a', 'b'}).b, Enc().u32(1).byte('a').u32(9).b, Enc().u16(1).b}) {
    EXPECT_EQ(RunCmd(12, in, 16, &answer), TQ_E_FAIL);
    EXPECT_EQ(U32(answer, 2), TQ_E_FAIL);
  }
  EXPECT_EQ(rec_.Last(), "ddutil.Update 3 2");

  // Command 11 answers in a buffer of its own under "outbuf" of the output list.
  TQComPtr<ITQValList> out;
  ASSERT_EQ(Run("speccmd", 11, Enc().guid(kBeanA).b, -1, nullptr, out.put()), TQ_S_OK);
  TQUSHORT type = 0;
  std::uintptr_t value = 0;
  ASSERT_EQ(TQGetValList(out.get(), "outbuf", &type, &value), TQ_S_OK);
  EXPECT_EQ(type, TQVT_UNKNOWN);
  unsigned char* data = nullptr;
  TQULONG size = 0;
  ASSERT_EQ(TQAdminGetBuffer(out.get(), "outbuf", &data, &size), TQ_S_OK);
  EXPECT_EQ(size, 5u + 128u);
  Bytes got(data, data + 15);
  EXPECT_EQ(U16(got, 0), 13u);
  EXPECT_EQ(U32(got, 2), 0u);
  EXPECT_EQ(U32(got, 6), 5u);
  EXPECT_EQ(std::string(got.begin() + 10, got.end()), "abcde");
  out.reset();
  EXPECT_EQ(RunCmd(11, Bytes{1, 2, 3}), TQ_E_FAIL);
  EXPECT_EQ(Logged("Reading a deployment descriptor ended with status 0"), 1);
}

TEST_F(Admin, ShortBuffers) {
  // Readers: a GUID cut short, an answer buffer too small for the value or the head.
  Bytes answer;
  EXPECT_EQ(RunCmd(13, Bytes(15, 0), 16, &answer), TQ_E_FAIL);
  EXPECT_EQ(U16(answer, 0), 8u);
  EXPECT_EQ(U32(answer, 2), TQ_E_FAIL);
  EXPECT_EQ(RunCmd(13, Enc().guid(kBeanA).b, 8, &answer), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(U16(answer, 0), 4u);
  EXPECT_EQ(U32(answer, 2), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(RunCmd(13, Enc().guid(kBeanA).b, 3, &answer), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(answer, Bytes(3, 0xEE));
  EXPECT_EQ(RunCmd(25, Enc().guid(kBeanA).b, 20, &answer), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(U16(answer, 0), 4u + 12u);
  EXPECT_EQ(RunCmd(25, Bytes(2, 0), 20, &answer), TQ_E_FAIL);
  EXPECT_EQ(RunCmd(12, {}, 5), TQ_E_BUFTOOSMALL);
  // An "inbuf" that is no buffer object.
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  in->SetValInt("speccmd", 13);
  in->SetValInt("inbuf", 0x1000);
  TQComPtr<ITQBuffer> ob = NewBuffer({}, 16);
  PutBuffer(in.get(), "outbuf", ob.get());
  EXPECT_EQ(cmd_->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, ctx_->AsObject(), nullptr), TQ_E_FAIL);
  // The head still says the command was abandoned.
  EXPECT_EQ(ob->GetAddress()[1], 0);
  EXPECT_EQ(U32(Bytes(ob->GetAddress(), ob->GetAddress() + 6), 2), TQ_E_NOCLASS);
}

TEST(EbAdminNames, MassageForGDS) {
  struct Case {
    const char* name;
    char sep;
    const char* want;
  } cases[] = {{"a.b.C", '.', "a//b//C"}, {"a/b", '/', "a//b"}, {"plain", '.', nullptr}, {".x.", '.', "//x//"}};
  for (const auto& c : cases) {
    char* got = massageForGDS(c.name, c.sep);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_STREQ(got, c.want);
    }
    delete[] got;
  }
  EXPECT_EQ(massageForGDS(nullptr, '.'), nullptr);
}

}  // namespace
}  // namespace ebtest
