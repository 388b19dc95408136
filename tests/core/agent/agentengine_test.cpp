// The application-logic base in a context bootstrapped the way a host
// starts one: the real NLS module (INTERNATIONAL on), the engine stand-in's
// services and the test components bound from their module library.  The
// thread's language environment, the charset in the content type, child
// requests and cache requests naming registered components.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "agenttest.h"
#include "installroot.h"
#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "testapplogic.h"
#include "tqbootstrap.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqqueue.h"

namespace {

using agenttest::Int;
using agenttest::Probe;
using agenttest::Request;
using agenttest::Str;

// Each test gets a temporary install root of its own and a context booted from it. The members are
// declared so that implicit destruction, which runs backwards, would also release threads_ and
// ctx_ before the root they were started from.
class AgentEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto classes = tqtest::WithClassesOf(tqtest::AppLogicTestClasses(), {"natlang"});
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    // The new entries are appended to the text already there, because writing that text alone
    // would drop the class entries of the root. It has to happen before Boot, as the INTERNATIONAL
    // entry is what the TQIsInternational check below relies on.
    root_->WriteRegDat(root_->ReadRegDat() +
                       "5\tNLS\t\t0\n0\tINTERNATIONAL\t4\t1\n0\tPlatformLocale\t1\tC.UTF-8\n" +
                       tqtest::AppLogicNameTrans());
    std::error_code ec;
    // The error_code overloads keep a failed directory, copy or link from throwing. The
    // directory_iterator has none and throws if the source directory cannot be opened.
    std::filesystem::create_directories(root_->Dir() + "/odb/en_US", ec);
    for (const auto& f : std::filesystem::directory_iterator(std::string(TQ_SOURCE_ODB) + "/en_US"))
      std::filesystem::copy_file(f.path(), root_->Dir() + "/odb/en_US/" + f.path().filename().string(), ec);
    // The link is made only when TQ_ROOTDIR is set; without it the root has no conv31 directory.
    if (const char* built = std::getenv("TQ_ROOTDIR"))
      std::filesystem::create_directory_symlink(std::string(built) + "/conv31", root_->Dir() + "/conv31", ec);
    ctx_.reset(root_->Boot());
    ASSERT_NE(ctx_.get(), nullptr);
    ASSERT_TRUE(TQIsInternational());
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleThread_Basic, 0, 0, threads_.put()), TQ_S_OK);
    ASSERT_EQ(TQEngineRegisterServices(ctx_.get(), root_->Dir().c_str()), TQ_S_OK);
  }
  void TearDown() override {
    // Orders still running must end before the services they use are unregistered and the context
    // is released.
    EXPECT_EQ(TQEngineWaitIdle(60), TQ_S_OK);
    // gtest runs TearDown even after a fatal failure in SetUp, so the context may be null here.
    if (ctx_) TQEngineUnregisterServices(ctx_.get());
    threads_.reset();
    ctx_.reset();
  }

  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<ITQObject> threads_;
};

std::string Locale(ITQNLSEnvironment* env) {
  // Zeroed first, so that a call that writes nothing yields an empty string instead of stack
  // contents.
  char b[128] = {};
  env->GetOperatingLocale(b, sizeof b);
  return b;
}

TEST_F(AgentEngine, PreparesTheThreadsLanguageEnvironmentAndResetsIt) {
  // A throwaway environment, created only to learn the default locale that the thread's
  // environment must return to after the request.
  TQComPtr<ITQNLSEnvironment> fresh(TQCreateNLSEnvironment(ctx_.get()));
  ASSERT_NE(fresh.get(), nullptr);
  const std::string defaultLocale = Locale(fresh.get());
  fresh.reset();
  // If the default were already fr_FR, the checks below could not tell the request's locale from
  // the reset one.
  ASSERT_NE(defaultLocale, "fr_FR");
  // A request thread of its own, which has no environment yet.
  std::thread([&] {
    EXPECT_EQ(TQGetThreadNLSEnvironment(), nullptr);
    Probe agent;
    Request rq;
    // The quality suffixes are part of the input on purpose: "fr_FR;q=1" must arrive as "fr_FR"
    // and "UTF-8;q=0.5" as "UTF-8". The locale also differs from the accepted languages, so the
    // explicit value is seen to win.
    rq.in->SetValString("tq_locale", "fr_FR;q=1");
    rq.in->SetValString("tq_charset", "UTF-8;q=0.5");
    // Starts at 0 so that the change to 1 after the first streamed output is visible.
    rq.in->SetValInt("tq_charset_overridable", 0);
    rq.in->SetValString("HTTP_ACCEPT_LANGUAGE", "de-DE,de;q=0.9");
    rq.in->SetValString("appName", "shop");
    std::string charset;
    agent.work = [&](Probe& a) {
      TQComPtr<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
      EXPECT_NE(env.get(), nullptr);
      // ASSERT macros return no value and so cannot be used in a lambda that returns a status; the
      // null case is left by hand.
      if (!env) return TQ_E_FAIL;
      EXPECT_EQ(Locale(env.get()), "fr_FR");
      char b[128] = {};
      EXPECT_EQ(env->GetOperatingCharset(b, sizeof b), TQ_S_OK);
      EXPECT_EQ(std::string(b), "UTF-8");
      EXPECT_EQ(env->GetOperatingCharsetOverridableFlag(), 0);
      TQComPtr<ITQValList> langs;
      EXPECT_EQ(env->GetAcceptLanguagePreferences(langs.put()), TQ_S_OK);
      EXPECT_NE(langs.get(), nullptr);
      // The normalized name is captured and compared with the header later, so the test does not
      // depend on how it is spelled.
      EXPECT_EQ(TQGetCharsetNormalized(b, sizeof b), TQ_S_OK);
      charset = b;
      a.StreamResult("x");
      // Announcing the charset lets it be overridden.
      EXPECT_EQ(env->GetOperatingCharsetOverridableFlag(), 1);
      return TQ_S_OK;
    };
    EXPECT_EQ(rq.Run(&agent, ctx_.get()), TQ_S_OK);
    EXPECT_FALSE(charset.empty());
    EXPECT_EQ(rq.stream->Text(), "Content-Type: text/html;charset=" + charset + "\r\n\r\nx");
    // The environment stays with the thread, reset.
    TQComPtr<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
    ASSERT_NE(env.get(), nullptr);
    // The environment object outlives the request, but the request's fr_FR does not.
    EXPECT_EQ(Locale(env.get()), defaultLocale);
    env.reset();

    // The status of ExecuteBefore with an environment and a request is
    // that of reading "HTTP_ACCEPT_CHARSET".
    Probe second;
    Request rq2;
    // This request has no such header yet, hence the failure status. After is still called to
    // close the cycle before the same agent is used again.
    EXPECT_EQ(rq2.Before(&second, ctx_.get()), TQ_E_INVALIDARG);
    rq2.After(&second);
    rq2.in->SetValString("HTTP_ACCEPT_CHARSET", "utf-8");
    EXPECT_EQ(rq2.Before(&second, ctx_.get()), TQ_S_OK);
    second.Result(nullptr, "page");
    // rfind with position 0 matches only at the start, so this is a prefix test; the charset's own
    // name is left open.
    EXPECT_EQ(Str(rq2.out, TQAPP_HEADER_BLOCK).rfind("Content-Type: text/html;charset=", 0), 0u);
    rq2.After(&second);
  }).join();
}

// ---------------------------------------------------------------------------
// Child requests through the stand-in's new-request service.

TEST_F(AgentEngine, ChildRequestsAreMergedIntoTheParent) {
  // With international mode off the default header carries no charset, which the expected texts
  // below depend on.
  TQNLSSetInternational(0);
  struct Case {
    const char* what;
    const char* child;
    TQULONG flags;
    bool ownInput;  // the child gets the parent's input list
    TQSTATUS status;
    std::string streamed;
    TQLONG state;
    const char* page;  // "http" of the parent's output list afterwards
  };
  // In the first row the child's page "kid" moves to the parent's stream behind the default
  // header, and the output list no longer holds it. With flags 1 the same page stays in the output
  // list and the stream remains empty.
  const Case cases[] = {
      {"result merged", "AppResult", 0, true, TQ_S_OK, "Content-Type: text/html\r\n\r\nkid", 7, "<none>"},
      {"streamed by the child", "AppStream", 0, true, TQ_S_OK, "Content-Type: text/html\r\n\r\nkid", 7, "<none>"},
      {"flags bit 0: not merged", "AppResult", 1, true, TQ_S_OK, "", 0, "kid"},
      {"another input list: not merged", "AppResult", 0, false, TQ_S_OK, "", -999, "kid"},
      {"unknown child", "NoSuchComponent", 0, true, TQ_E_NOCLASS, "", -999, "<none>"},
  };
  for (const Case& c : cases) {
    Probe parent;
    Request rq;
    rq.in->SetValString("body", "kid");
    TQComPtr<ITQValList> clone(c.ownInput ? nullptr : TQCloneValList(rq.in));
    // A clone holds the same values but is a different object, which is what makes the "another
    // input list" row differ.
    ITQValList* childIn = c.ownInput ? rq.in : clone.get();
    // The clone also copied the parent's stream entry; without it the child has no way to the
    // parent's stream through its input.
    if (!c.ownInput) childIn->RemoveVal(TQAPP_STREAM);
    // None of the expected statuses, so the check after Run fails if the work never ran.
    TQSTATUS st = 0xFFFFFFFFu;
    parent.work = [&](Probe& a) {
      st = a.NewRequest(c.child, childIn, a.Req().output, 0, 0, c.flags);
      // State and page are read while the parent is still at work, so they show what the child
      // request left behind and not what the parent's end adds.
      EXPECT_EQ(Int(rq.in, TQAPP_STATE), c.state) << c.what;
      EXPECT_EQ(Str(rq.out, TQAPP_PAGE), c.page) << c.what;
      return TQ_S_OK;
    };
    EXPECT_EQ(rq.Run(&parent, ctx_.get()), TQ_S_OK) << c.what;
    EXPECT_EQ(st, c.status) << c.what;
    EXPECT_EQ(rq.stream->Text(), c.streamed) << c.what;
  }
}

TEST_F(AgentEngine, ChildRequestsCarryTheLanguageOnlyInAList) {
  // The language environment belongs to the thread, so a new thread keeps this request apart from
  // whatever other tests left on theirs.
  std::thread([&] {
    Probe parent;
    Request rq;
    rq.in->SetValString("tq_locale", "fr_FR");
    rq.in->SetValString("tq_charset", "UTF-8");
    TQComPtr<ITQValList> childInRef(TQCreateValList());
    TQComPtr<ITQValList> childOutRef(TQCreateValList());
    TQComPtr<tqtest::CaptureStream> notAListRef(new tqtest::CaptureStream());
    ITQValList* childIn = childInRef.get();
    ITQValList* childOut = childOutRef.get();
    tqtest::CaptureStream* notAList = notAListRef.get();
    parent.work = [&](Probe& a) {
      TQComPtr<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
      EXPECT_NE(env.get(), nullptr);
      // Read from the environment instead of written as a constant: the child's list must carry
      // the value in force, whatever it is.
      const TQLONG overridable = env ? env->GetOperatingCharsetOverridableFlag() : -1;
      env.reset();
      EXPECT_EQ(a.NewRequest("AppResult", childIn, childOut, 0, 0, 1), TQ_S_OK);
      EXPECT_EQ(Str(childIn, TQAPP_LOCALE), "fr_FR");
      EXPECT_EQ(Str(childIn, TQAPP_CHARSET), "UTF-8");
      EXPECT_EQ(Int(childIn, TQAPP_CHARSET_OVERRIDABLE), overridable);
      // No input at all: the child gets a list of its own.
      EXPECT_EQ(a.NewRequest("AppResult", nullptr, childOut, 0, 0, 1), TQ_S_OK);
      // An input that is no value list is handed on untouched.
      EXPECT_EQ(a.NewRequest("AppResult", notAList->AsObject(), a.Req().output, 0, 0, 0), TQ_S_OK);
      EXPECT_EQ(notAList->Text(), "");
      // The single reference left is the one notAListRef holds, so the request kept none.
      EXPECT_EQ(agenttest::Count(notAList), 1u);
      return TQ_S_OK;
    };
    EXPECT_EQ(rq.Run(&parent, ctx_.get()), TQ_S_OK);
  }).join();
}

TEST_F(AgentEngine, MainEngineAndClassIdentifierForms) {
  TQNLSSetInternational(0);
  Probe idle;
  ITQOrder* order = nullptr;
  // idle has not been through Before, so it has no context to find an engine in.
  EXPECT_EQ(idle.NewRequest("AppResult", nullptr, nullptr, 0), TQ_E_FAIL);  // no context
  EXPECT_EQ(idle.NewRequestAsync("AppResult", nullptr, nullptr, 0, &order), TQ_E_FAIL);

  Probe parent;
  Request rq;
  rq.in->SetValString("body", "kid");
  parent.work = [&](Probe& a) {
    EXPECT_EQ(a.NewRequestAsync("AppResult", nullptr, nullptr, 0, nullptr), TQ_E_FAIL);
    EXPECT_EQ(a.NewRequest("AppResult", rq.in, rq.out, 0), TQ_S_OK);  // this engine is the main engine
    TQComPtr<ITQValList> other(TQCreateValList());
    other->SetValString("body", "later");
    TQComPtr<ITQValList> otherOut(TQCreateValList());
    EXPECT_EQ(a.NewRequestAsync("AppResult", other.get(), otherOut.get(), 0, &order), TQ_S_OK);
    TQComPtr<ITQOrder> heldOrder(order);
    EXPECT_NE(order, nullptr);
    // The order runs asynchronously; its state and its output list are settled only after this
    // wait.
    EXPECT_EQ(TQEngineWaitIdle(60), TQ_S_OK);
    // value starts at 1, which is not TQ_S_OK, so a GetState that leaves it alone fails the check
    // below.
    TQULONG state = 0, value = 1;
    if (heldOrder) {
      EXPECT_EQ(heldOrder->GetState(&state, &value, nullptr), TQ_S_OK);
      heldOrder.reset();
    }
    EXPECT_EQ(state, TQORDER_DONE);
    EXPECT_EQ(value, TQ_S_OK);
    EXPECT_EQ(Str(otherOut.get(), TQAPP_PAGE), "later");  // no after-step
    other.reset();
    otherOut.reset();

    GUID clsid{};
    TQStringToGUID(tqtest::kAppLogicComponents[1].clsid, &clsid);
    TQComPtr<ITQRequestAdmin> admin;
    // The class identifier form with an admin pointer hands back the request object, and its state
    // 0 shows that nothing was run.
    EXPECT_EQ(a.NewRequest(clsid, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, admin.put(), nullptr),
              TQ_S_OK);
    EXPECT_NE(admin.get(), nullptr);
    if (admin) {
      TQULONG adminState = 9;
      EXPECT_EQ(admin->GetState(&adminState), TQ_S_OK);
      EXPECT_EQ(adminState, 0u);  // made, not dispatched
    }
    return TQ_S_OK;
  };
  EXPECT_EQ(rq.Run(&parent, ctx_.get()), TQ_S_OK);
  // Only the synchronous child's "kid" reaches the parent's stream; "later" stayed in the list
  // given to the asynchronous one.
  EXPECT_EQ(rq.stream->Text(), "Content-Type: text/html\r\n\r\nkid");
}

TEST_F(AgentEngine, CacheRequestsResolveRegisteredNames) {
  TQNLSSetInternational(0);
  Probe agent;
  Request rq;
  // The cache calls are made directly between Before and After, since they write their entries to
  // the request's output list.
  rq.Before(&agent, ctx_.get());
  EXPECT_EQ(agent.DeleteCache("AppCookie"), TQ_S_OK);
  EXPECT_EQ(agent.DeleteCache("NoSuchComponent"), TQ_E_FAIL);
  EXPECT_EQ(agent.RemoveAllCachedResults("AppFail"), TQ_S_OK);
  GUID expected{};
  TQStringToGUID(tqtest::kAppLogicComponents[3].clsid, &expected);
  GUID* g = TQGetValListGUID(rq.out, "TQPersistDelCache_1");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*g, expected);
  EXPECT_EQ(TQGetValListGUID(rq.out, "TQPersistDelCache_2"), nullptr);
  // Entry 1 exists and entry 2 does not, yet the value is 2, so it must not be read as the number
  // of entries.
  EXPECT_EQ(Int(rq.out, "TQPersistDelCache"), 2);
  // The component table is indexed by position: 3 was AppCookie's identifier, 2 is AppFail's.
  // Reordering the table breaks these checks.
  TQStringToGUID(tqtest::kAppLogicComponents[2].clsid, &expected);
  g = TQGetValListGUID(rq.out, "TQPersistRemAllElem_1");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*g, expected);
  rq.After(&agent);
}

}  // namespace
