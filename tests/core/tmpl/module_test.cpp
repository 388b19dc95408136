// The template module bound by class identifier in a bootstrapped context
// (real store, binder and NLS module): its context names, file lookup on a
// real directory tree, the cache, Init and Uninit, includes through the
// module, administration commands and loads from several threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adminrequest.h"
#include "capturestream.h"
#include "fakes.h"
#include "core/nls/nlsfuncs.h"
#include "realnls.h"
#include "tqbuffer.h"
#include "tqprofile.h"
#include "tqstream.h"
#include "tqtmplagent.h"
#include "tqthread.h"
#include "tqtmplmodule.h"

using tqtest::BlockBuilder;
using tqtest::Bytes;
using tqtest::RunAdmin;

namespace {

using StringStream = tqtest::CaptureStream;

// Generations of each exchange test: fewer where the sanitizers slow them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kExchangeGenerations = 5000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kExchangeGenerations = 5000;
#else
constexpr long kExchangeGenerations = 20000;
#endif
#else
constexpr long kExchangeGenerations = 20000;
#endif

std::string Source(ITQTemplate* t) {
  TQULONG n = 0;
  t->GetTemplateSourceLength(0, &n);
  std::string s(n, '\0');
  t->GetTemplateSource(0, s.data(), n);
  return s;
}

class TemplateModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nls_.Ok()) << nls_.Output();
    ctx_ = nls_.Context();
    // The bootstrap may leave this thread an environment: tests start
    // without one and set their own.
    TQSetThreadNLSEnvironment(nullptr);
    TQComPtr<ITQObject> obj;
    ASSERT_EQ(TQContextLoadModule(ctx_, CLSID_TQModuleTemplate_Basic, 0, 0, obj.put()), TQ_S_OK);
    ASSERT_EQ(obj->QueryInterface(IID_ITQModuleTemplate, module_.put_void()), TQ_S_OK);
    obj.reset();
    log_.reset(new tqtest::CaptureLog());
    ASSERT_EQ(module_->SetEventLog(log_.get()), TQ_S_OK);
    dir_ = nls_.RootDir() + "/tmpl";
    std::filesystem::create_directories(dir_);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    TQSetThreadNLSEnvironment(nullptr);
    module_.reset();
    log_.reset();
    if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
  }

  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = dir_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  void SetSearchPath(const std::string& value) {
    ASSERT_EQ(TQGDSCurrentSetString(ctx_, "TEMPLATE", "PATH", value.c_str()), TQ_S_OK);
  }
  // A thread environment with this operating locale and charset.
  void UseEnvironment(const char* locale, const char* charset) {
    TQComPtr<ITQNLSEnvironment> env(nls_.Environment(charset));
    ASSERT_NE(env.get(), nullptr);
    ASSERT_EQ(env->SetOperatingLocale(locale), TQ_S_OK);
    TQSetThreadNLSEnvironment(env.get());
  }
  std::string LoadSource(const char* name, const char* charset = nullptr) {
    TQComPtr<ITQTemplate> t;
    TQSTATUS st = module_->Load(name, charset, t.put());
    if (st != TQ_S_OK) return "status " + std::to_string(st);
    std::string s = Source(t.get());
    return s;
  }
  // The named template generated without map or data, or "status <n>".
  std::string Generate(const char* name) {
    TQComPtr<ITQTemplate> t;
    TQSTATUS st = module_->Load(name, nullptr, t.put());
    if (st != TQ_S_OK) return "status " + std::to_string(st);
    TQComPtr<StringStream> stream(new StringStream());
    ITQOrder* order = nullptr;
    st = t->Generate(0, stream.get(), nullptr, nullptr, &order);
    std::string out = st == TQ_S_OK ? stream->Text() : "status " + std::to_string(st);
    t.reset();
    return out;
  }
  // `page` generated with the map's "inc" set to `inc`, on an empty cache
  // and an empty log; "no page" when it does not load, "failed" when
  // generation fails.
  std::string GenerateWithInclude(const char* page, const char* inc) {
    module_->Purge();
    log_->Reset();
    TQComPtr<TQTemplateMapBasic> map(TQCreateTemplateMapBasic());
    TQComPtr<ITQBuffer> v(TQCreateBufferFromString(inc));
    map->Put("inc", v.get());
    v.reset();
    TQComPtr<ITQTemplate> t;
    if (module_->Load(page, nullptr, t.put()) != TQ_S_OK) return "no page";
    TQComPtr<StringStream> stream(new StringStream());
    ITQOrder* order = nullptr;
    return t->Generate(0, stream.get(), map.get(), nullptr, &order) == TQ_S_OK ? stream->Text() : "failed";
  }
  // What generations of pages/main.html, which includes the value "inc",
  // wrote while a thread exchanged the entries a and b of the tree
  // (RENAME_EXCHANGE) without pause: the include inside ("[P]"), the
  // secret outside ("[SECRET]"), or the include's body ("[no inc]").  As
  // many generations as TQTEST_SWAP_GENERATIONS says, else
  // kExchangeGenerations.
  struct Served {
    long inside = 0, outside = 0, body = 0, other = 0, swaps = 0;
    bool exchanged = true;  // false: this file system cannot exchange
  };
  Served GenerateWhileExchanging(const std::string& inc, const std::string& a, const std::string& b) {
    Served served;
    const std::string first = dir_ + "/" + a, second = dir_ + "/" + b;
    if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0 ||
        renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
      served.exchanged = false;
      return served;
    }
    const char* setting = std::getenv("TQTEST_SWAP_GENERATIONS");
    const long generations = setting != nullptr && std::atol(setting) > 0 ? std::atol(setting)
                                                                          : kExchangeGenerations;
    SetSearchPath(dir_ + "/pages");
    module_->Purge();
    TQComPtr<TQTemplateMapBasic> map(TQCreateTemplateMapBasic());
    TQComPtr<ITQBuffer> v(TQCreateBufferFromString(inc.c_str()));
    map->Put("inc", v.get());
    v.reset();
    TQComPtr<ITQTemplate> t;
    EXPECT_EQ(module_->Load("main.html", nullptr, t.put()), TQ_S_OK);
    if (!t) return served;
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0)
          swaps.fetch_add(1, std::memory_order_relaxed);
      }
    });
    for (long i = 0; i < generations; ++i) {
      if (i % 1000 == 0) log_->Reset();
      TQComPtr<StringStream> stream(new StringStream());
      ITQOrder* order = nullptr;
      const TQSTATUS st = t->Generate(0, stream.get(), map.get(), nullptr, &order);
      const std::string out = st == TQ_S_OK ? stream->Text() : "status " + std::to_string(st);
      if (out == "[P]") {
        ++served.inside;
      } else if (out == "[SECRET]") {
        ++served.outside;
      } else if (out == "[no inc]") {
        ++served.body;
      } else {
        ++served.other;
      }
    }
    stop.store(true);
    swapper.join();
    served.swaps = swaps.load();
    // Each entry back under its own name for what follows.
    if (served.swaps % 2 != 0) {
      EXPECT_EQ(renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE), 0);
    }
    return served;
  }
  // TEMPLATE/MaxNesting set to `value`, read by a new Init.
  void RestartWithMaxNesting(TQULONG value) {
    ASSERT_EQ(TQGDSCurrentSetLong(ctx_, "TEMPLATE", "MaxNesting", value), TQ_S_OK);
    ASSERT_EQ(module_->Uninit(ctx_), TQ_S_OK);
    ASSERT_EQ(module_->Init(ctx_), TQ_S_OK);
  }
  // Whether a line of the "tqtemplate" message with this id was logged.
  bool Logged(TQULONG id) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "tqtemplate-%03u", static_cast<unsigned>(id & 0xFFFFu));
    for (const auto& l : log_->Lines())
      if (l.text.find(tag) != std::string::npos) return true;
    return false;
  }
  ITQAdmin* Admin() {
    TQComPtr<ITQAdmin> admin;
    EXPECT_EQ(module_->QueryInterface(IID_ITQAdmin, admin.put_void()), TQ_S_OK);
    return admin.detach();
  }
  std::vector<std::string> CacheKeys() {
    TQComPtr<ITQAdmin> admin(Admin());
    auto r = RunAdmin(admin.get(), ctx_, "speccmd", 520, {}, 4096);
    admin.reset();
    std::vector<std::string> keys;
    EXPECT_EQ(r.status, TQ_S_OK);
    std::size_t at = 6;
    while (at < r.outbuf.size() && r.outbuf[at] != 0xEE && keys.size() < 64) {
      std::string k(reinterpret_cast<const char*>(r.outbuf.data() + at));
      keys.push_back(k);
      at += k.size() + 1;
    }
    return keys;
  }

  tmpltest::RealNLS nls_;
  ITQContext* ctx_ = nullptr;
  TQComPtr<ITQModuleTemplate> module_;
  TQComPtr<tqtest::CaptureLog> log_;
  std::string dir_;
  std::string oldCwd_;
};

TEST_F(TemplateModule, RegistersItsNamesAndAnswersItsInterfaces) {
  for (const char* name : {"IID_ITQModuleTemplate", "IID_ITQEvalTemplate", "IID_ITQEvalTemplateTile"}) {
    TQComPtr<ITQObject> o;
    EXPECT_EQ(ctx_->GetObject(name, 0, 0, 0, o.put(), nullptr), TQ_S_OK) << name;
  }
  void* p = nullptr;
  for (const GUID* iid :
       {&IID_ITQEvalTemplate, &IID_ITQEvalTemplateTile, &IID_ITQEventLogClient, &IID_ITQAdmin, &IID_ITQModule}) {
    TQComPtr<IUnknown> answered;
    EXPECT_EQ(module_->QueryInterface(*iid, answered.put_void()), TQ_S_OK);
  }
  EXPECT_EQ(module_->QueryInterface(IID_ITQTemplate, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(module_->QueryInterface(IID_ITQAdmin, nullptr), TQ_E_INVALIDARG);

  TQComPtr<ITQObject> held;
  EXPECT_EQ(module_->GetEventLog(held.put()), TQ_S_OK);
  EXPECT_EQ(held.get(), static_cast<ITQObject*>(log_.get()));
  held.reset();
  EXPECT_EQ(module_->GetEventLog(nullptr), TQ_E_INVALIDARG);

  EXPECT_EQ(module_->Load(nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  ITQTemplate* t = reinterpret_cast<ITQTemplate*>(1);
  EXPECT_EQ(module_->Load("", nullptr, &t), TQ_E_INVALIDARG);
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(Logged(0x80150001u));
}

TEST_F(TemplateModule, LookupWithoutEnvironment) {
  Write("b/page.html", "from b");
  Write("page.html", "from cwd");
  // No search value: only the name as given.
  EXPECT_EQ(LoadSource("page.html"), "from cwd");
  module_->Purge();
  SetSearchPath(dir_ + "/a;" + dir_ + "/b");
  EXPECT_EQ(LoadSource("page.html"), "from b");
  module_->Purge();
  // An empty value is one empty entry: "/name", then the name as given.
  SetSearchPath("");
  EXPECT_EQ(LoadSource("page.html"), "from cwd");
  EXPECT_EQ(LoadSource((dir_ + "/b/page.html").c_str()), "from b");
  EXPECT_EQ(LoadSource("missing.html"), "status " + std::to_string(0x80150002u));
  EXPECT_TRUE(Logged(0x80150002u));
}

TEST_F(TemplateModule, LookupThroughFallbackLocalesInOrder) {
  SetSearchPath(dir_ + "/d");
  UseEnvironment("fr_FR", "UTF-8");
  const std::vector<std::string> order = {"fr_FR/p.html", "d/fr_FR/p.html", "fr/p.html",
                                          "d/fr/p.html",  "./p.html",       "d/./p.html"};
  for (std::size_t i = 0; i < order.size(); ++i) Write(order[i], "candidate " + std::to_string(i));
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(LoadSource("p.html"), "candidate " + std::to_string(i)) << order[i];
    std::filesystem::remove(dir_ + "/" + order[i]);
    module_->Purge();
  }
  EXPECT_EQ(LoadSource("p.html"), "status " + std::to_string(0x80150002u));
}

TEST_F(TemplateModule, CacheKeepsOneTemplateUntilTheFileChanges) {
  Write("page.html", "one");
  TQComPtr<ITQTemplate> a;
  TQComPtr<ITQTemplate> b;
  ASSERT_EQ(module_->Load("page.html", nullptr, a.put()), TQ_S_OK);
  ASSERT_EQ(module_->Load("page.html", nullptr, b.put()), TQ_S_OK);
  EXPECT_EQ(a.get(), b.get());
  b.reset();
  EXPECT_FALSE(Logged(0x80150003u));

  Write("page.html", "second");
  ASSERT_EQ(module_->Load("page.html", nullptr, b.put()), TQ_S_OK);
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(Logged(0x80150003u));
  EXPECT_EQ(Source(a.get()), "one") << "holders keep their template";
  EXPECT_EQ(Source(b.get()), "second");
  EXPECT_EQ(CacheKeys().size(), 1u);
}

// A cached template is handed out on a look at its file alone: every kind
// of change that look can see loads the file again at once, an include
// as much as the page, and a file gone is not found.
TEST_F(TemplateModule, ACachedTemplateIsNeverHandedOutForAChangedFile) {
  namespace fs = std::filesystem;
  struct Change {
    const char* what;
    std::function<void(const std::string& path)> apply;
    const char* want;
  };
  const Change changes[] = {
      {"rewritten, same size", [&](const std::string& p) { std::ofstream(p, std::ios::trunc) << "tw0"; }, "tw0"},
      {"replaced by a rename, same size and time",
       [&](const std::string& p) {
         auto when = fs::last_write_time(p);
         std::ofstream(p + ".new", std::ios::trunc) << "tw1";
         fs::last_write_time(p + ".new", when);
         fs::rename(p + ".new", p);
       },
       "tw1"},
      {"longer", [&](const std::string& p) { std::ofstream(p, std::ios::trunc) << "longer"; }, "longer"},
      // Only the change time tells these apart from the file as loaded.
      {"rewritten in place, same size, its time put back",
       [&](const std::string& p) {
         struct stat before;
         ASSERT_EQ(stat(p.c_str(), &before), 0);
         std::ofstream(p, std::ios::trunc) << "tw2";
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       "tw2"},
      {"deleted and made again, same size and time (on its inode where the system reuses it)",
       [&](const std::string& p) {
         struct stat before;
         ASSERT_EQ(stat(p.c_str(), &before), 0);
         for (int i = 0; i < 64; ++i) {
           fs::remove(p);
           std::ofstream(p, std::ios::trunc) << "tw3";
           struct stat now;
           if (stat(p.c_str(), &now) == 0 && now.st_ino == before.st_ino) break;
         }
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       "tw3"},
  };
  for (const char* name : {"page.html", "inc.html"}) {
    for (const Change& c : changes) {
      Write("inc.html", "one");
      Write("page.html", "[<tq type=include id=inc.html></tq>]");
      if (std::strcmp(name, "page.html") == 0) Write("page.html", "one");
      const std::string expectOld = std::strcmp(name, "page.html") == 0 ? "one" : "[one]";
      const std::string expectNew = std::strcmp(name, "page.html") == 0 ? c.want : "[" + std::string(c.want) + "]";
      module_->Purge();
      ASSERT_EQ(Generate("page.html"), expectOld) << c.what;
      ASSERT_EQ(Generate("page.html"), expectOld) << c.what;  // from the cache
      // A change time is as fine as the system's clock tick.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.apply(dir_ + "/" + name);
      EXPECT_EQ(Generate("page.html"), expectNew) << name << ": " << c.what;
    }
  }
  fs::remove(dir_ + "/page.html");
  EXPECT_EQ(Generate("page.html"), "status " + std::to_string(0x80150002u));
}

TEST_F(TemplateModule, EntriesPerOperatingAndPerFileCharset) {
  Write("page.html", "caf\xe9");
  UseEnvironment("en_US", "UTF-8");
  EXPECT_EQ(LoadSource("page.html", "ISO-8859-1"), "caf\xc3\xa9");
  UseEnvironment("en_US", "ISO-8859-1");
  EXPECT_EQ(LoadSource("page.html", "ISO-8859-1"), "caf\xe9");
  // Under one operating charset, another given charset is another entry: it
  // never reuses the text decoded for the first.
  UseEnvironment("en_US", "UTF-8");
  TQComPtr<ITQTemplate> latin;
  TQComPtr<ITQTemplate> asis;
  ASSERT_EQ(module_->Load("page.html", "ISO-8859-1", latin.put()), TQ_S_OK);
  ASSERT_EQ(module_->Load("page.html", "UTF-8", asis.put()), TQ_S_OK);
  EXPECT_NE(latin.get(), asis.get());
  EXPECT_EQ(Source(asis.get()), "caf\xe9");
  latin.reset();
  asis.reset();
  auto keys = CacheKeys();
  std::sort(keys.begin(), keys.end());
  const std::string path = "./page.html";
  EXPECT_EQ(keys, (std::vector<std::string>{path + ";ISO-8859-1;ISO-8859-1", path + ";UTF-8;ISO-8859-1",
                                            path + ";UTF-8;UTF-8"}));
}

TEST_F(TemplateModule, InitTwiceThenUninitPurgesOnlyAtTheLast) {
  // TQContextLoadModule gave the first Init.
  ASSERT_EQ(module_->Init(ctx_), TQ_S_OK);
  Write("page.html", "x");
  EXPECT_EQ(LoadSource("page.html"), "x");
  EXPECT_EQ(module_->Uninit(ctx_), TQ_S_OK);
  EXPECT_EQ(CacheKeys().size(), 1u);
  EXPECT_EQ(module_->Uninit(ctx_), TQ_S_OK);
  EXPECT_EQ(CacheKeys().size(), 0u);
  EXPECT_EQ(module_->Uninit(ctx_), TQ_S_OK);
}

// An Uninit with nothing counted still purges the cache; the count stays 0.
TEST_F(TemplateModule, UninitWithNothingCountedPurges) {
  ASSERT_EQ(module_->Uninit(ctx_), TQ_S_OK);  // the Init TQContextLoadModule gave
  Write("page.html", "x");
  EXPECT_EQ(LoadSource("page.html"), "x");
  ASSERT_EQ(CacheKeys().size(), 1u);
  EXPECT_EQ(module_->Uninit(ctx_), TQ_S_OK);
  EXPECT_EQ(CacheKeys().size(), 0u);
  // The count never went below 0: two Init calls need two Uninit calls.
  ASSERT_EQ(module_->Init(ctx_), TQ_S_OK);
  ASSERT_EQ(module_->Init(ctx_), TQ_S_OK);
  EXPECT_EQ(LoadSource("page.html"), "x");
  EXPECT_EQ(module_->Uninit(ctx_), TQ_S_OK);
  EXPECT_EQ(CacheKeys().size(), 1u);
  EXPECT_EQ(module_->Uninit(ctx_), TQ_S_OK);
  EXPECT_EQ(CacheKeys().size(), 0u);
}

// Include names taken from values are looked up only in the search
// directories (never relative to the working directory, where secret.html
// lies) and must really lie inside one of them.
TEST_F(TemplateModule, IncludeNamesFromValuesStayInsideTheSearchPath) {
  SetSearchPath(dir_ + "/pages");
  Write("pages/main.html", "[<tq type=include id=head.html>no head</tq>|<tq type=include id=inc>no inc</tq>]");
  Write("pages/head.html", "H");
  Write("pages/fr/local.html", "L");
  Write("secret.html", "S");
  Write("fr/secret.html", "F");
  std::filesystem::create_symlink(dir_ + "/secret.html", dir_ + "/pages/link.html");
  std::filesystem::create_directory_symlink(dir_, dir_ + "/pages/up");
  std::filesystem::create_symlink(dir_ + "/pages/head.html", dir_ + "/pages/inner.html");
  // Links that stay inside, whatever way they take, are followed.
  SetSearchPath(dir_ + "/pages;" + dir_ + "/other");
  Write("other/o.html", "O");
  std::filesystem::create_symlink("head.html", dir_ + "/pages/rel.html");
  std::filesystem::create_symlink("rel.html", dir_ + "/pages/chain.html");
  std::filesystem::create_directory_symlink("fr", dir_ + "/pages/in");
  std::filesystem::create_symlink("../head.html", dir_ + "/pages/fr/up.html");
  std::filesystem::create_symlink("../../pages/head.html", dir_ + "/pages/fr/round.html");
  std::filesystem::create_symlink("../../secret.html", dir_ + "/pages/fr/out.html");
  std::filesystem::create_symlink(dir_ + "/other/o.html", dir_ + "/pages/cross.html");
  std::filesystem::create_symlink("loop.html", dir_ + "/pages/loop.html");
  // As many links in a row as the system follows in one path (40).
  std::filesystem::create_symlink("head.html", dir_ + "/pages/c1.html");
  for (int i = 2; i <= 40; ++i)
    std::filesystem::create_symlink("c" + std::to_string(i - 1) + ".html",
                                    dir_ + "/pages/c" + std::to_string(i) + ".html");
  constexpr TQULONG kRefused = 0x8015000cu, kNotFound = 0x80150002u;
  struct Case {
    const char* inc;
    bool environment;  // generate with an operating locale fr_FR
    const char* expected;
    TQULONG logged;  // 0: neither message
  };
  for (const Case& c : std::vector<Case>{{"head.html", false, "[H|H]", 0},
                                         {"inner.html", false, "[H|H]", 0},
                                         {"rel.html", false, "[H|H]", 0},
                                         {"chain.html", false, "[H|H]", 0},
                                         {"c40.html", false, "[H|H]", 0},
                                         {"in/local.html", false, "[H|L]", 0},
                                         {"fr/up.html", false, "[H|H]", 0},
                                         {"in/up.html", false, "[H|H]", 0},
                                         {"fr/round.html", false, "[H|H]", 0},
                                         {"cross.html", false, "[H|O]", 0},
                                         {"fr/out.html", false, "[H|no inc]", kRefused},
                                         {"in/out.html", false, "[H|no inc]", kRefused},
                                         {"loop.html", false, "[H|no inc]", kNotFound},
                                         {"../secret.html", false, "[H|no inc]", kRefused},
                                         {"/etc/hostname", false, "[H|no inc]", kRefused},
                                         {"secret.html", false, "[H|no inc]", kNotFound},
                                         {"link.html", false, "[H|no inc]", kRefused},
                                         {"up/secret.html", false, "[H|no inc]", kRefused},
                                         {"missing.html", false, "[H|no inc]", kNotFound},
                                         {"head.html", true, "[H|H]", 0},
                                         {"local.html", true, "[H|L]", 0},
                                         {"secret.html", true, "[H|no inc]", kNotFound},
                                         {"link.html", true, "[H|no inc]", kRefused}}) {
    TQSetThreadNLSEnvironment(nullptr);
    if (c.environment) UseEnvironment("fr_FR", "ISO-8859-1");
    EXPECT_EQ(GenerateWithInclude("main.html", c.inc), c.expected) << c.inc << " " << c.environment;
    EXPECT_EQ(Logged(kRefused), c.logged == kRefused) << c.inc << " " << c.environment;
    EXPECT_EQ(Logged(kNotFound), c.logged == kNotFound) << c.inc << " " << c.environment;
  }
  // Names written in the markup keep the working directory as their last
  // resort.
  TQSetThreadNLSEnvironment(nullptr);
  Write("pages/own.html", "<tq type=include id=secret.html>no</tq>");
  EXPECT_EQ(Generate("own.html"), "S");
}

// Empty elements of the search path ("dir;", "dir;;dir", ";dir") name no
// directory: not "/", not the working directory.  An include name from a
// value that a "/" would make absolute (etc/hostname, the secret's path
// without its leading slash) is not found, and the other elements keep
// their link check.
TEST_F(TemplateModule, EmptySearchPathElementsNameNoDirectory) {
  Write("pages/main.html", "[<tq type=include id=inc>no inc</tq>]");
  Write("pages/head.html", "H");
  Write("secret.html", "S");
  std::filesystem::create_symlink(dir_ + "/secret.html", dir_ + "/pages/link.html");
  const std::string pages = dir_ + "/pages";
  const std::string main = pages + "/main.html";
  const std::string fromRoot = (dir_ + "/secret.html").substr(1);
  constexpr TQULONG kRefused = 0x8015000cu, kNotFound = 0x80150002u;
  struct Case {
    std::string path;
    std::string inc;
    const char* expected;
    TQULONG logged;
  };
  std::vector<Case> cases;
  for (const std::string& path : {pages + ";", pages + ";;" + pages, ";" + pages}) {
    cases.push_back({path, "etc/hostname", "[no inc]", kNotFound});
    cases.push_back({path, fromRoot, "[no inc]", kNotFound});
    cases.push_back({path, "link.html", "[no inc]", kRefused});
    cases.push_back({path, "head.html", "[H]", 0});
  }
  for (const std::string& path : {std::string(";"), std::string(";;")}) {
    cases.push_back({path, fromRoot, "[no inc]", kNotFound});
    cases.push_back({path, "head.html", "[no inc]", kNotFound});
  }
  for (bool environment : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("PATH \"" + c.path + "\", include " + c.inc + (environment ? ", fr_FR" : ""));
      SetSearchPath(c.path);
      TQSetThreadNLSEnvironment(nullptr);
      if (environment) UseEnvironment("fr_FR", "ISO-8859-1");
      module_->Purge();
      log_->Reset();
      TQComPtr<TQTemplateMapBasic> map(TQCreateTemplateMapBasic());
      TQComPtr<ITQBuffer> v(TQCreateBufferFromString(c.inc.c_str()));
      map->Put("inc", v.get());
      v.reset();
      TQComPtr<ITQTemplate> t;
      ASSERT_EQ(module_->Load(main.c_str(), nullptr, t.put()), TQ_S_OK);
      TQComPtr<StringStream> stream(new StringStream());
      ITQOrder* order = nullptr;
      EXPECT_EQ(t->Generate(0, stream.get(), map.get(), nullptr, &order), TQ_S_OK);
      EXPECT_EQ(stream->Text(), c.expected);
      EXPECT_EQ(Logged(kRefused), c.logged == kRefused);
      EXPECT_EQ(Logged(kNotFound), c.logged == kNotFound);
    }
  }
  // Names the program gives fall back on the working directory (dir_), never
  // on "/".
  TQSetThreadNLSEnvironment(nullptr);
  SetSearchPath(pages + ";");
  EXPECT_EQ(LoadSource(fromRoot.c_str()), "status " + std::to_string(kNotFound));
  EXPECT_EQ(LoadSource("secret.html"), "S");
}

// An include of a template already being generated further out on its
// include chain is not generated (its body stands in), however the chain
// names it: from a value, in the markup, through another template or a
// link.  A template included side by side, not inside itself, is generated
// each time.
TEST_F(TemplateModule, AnIncludeNeverGeneratesATemplateInsideItself) {
  SetSearchPath(dir_ + "/pages");
  Write("pages/main.html", "[<tq type=include id=inc>A</tq><tq type=include id=inc>B</tq>]");
  Write("pages/two.html", "(<tq type=include id=inc>x</tq><tq type=include id=inc>y</tq>)");
  Write("pages/back.html", "{<tq type=include id=main.html>m</tq>}");
  Write("pages/head.html", "H");
  std::filesystem::create_symlink(dir_ + "/pages/main.html", dir_ + "/pages/same.html");
  constexpr TQULONG kRecursive = 0x8015000fu;
  struct Case {
    const char* inc;
    const char* expected;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"main.html", "[AB]", true},
                                         {"two.html", "[(xy)(xy)]", true},
                                         {"back.html", "[{m}{m}]", true},
                                         {"same.html", "[AB]", true},
                                         {"head.html", "[HH]", false}}) {
    SCOPED_TRACE(c.inc);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(GenerateWithInclude("main.html", c.inc), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(Logged(kRecursive), c.refused);
  }
}

// One generation makes at most TEMPLATE/MaxIncludes includes (1,000 by
// default), counted over all the templates it includes: a tree of distinct
// templates that would make 8,190 includes stops at the limit, and each
// include past it writes its body; the refusal is logged once.
TEST_F(TemplateModule, OneGenerationMakesAtMostMaxIncludesIncludes) {
  SetSearchPath(dir_ + "/pages");
  constexpr TQULONG kTooMany = 0x80150010u;
  const int levels = 12;
  for (int i = 0; i < levels; ++i) {
    const std::string next = "t" + std::to_string(i + 1) + ".html";
    Write("pages/t" + std::to_string(i) + ".html",
          "i<tq type=include id=" + next + ">-</tq><tq type=include id=" + next + ">-</tq>");
  }
  Write("pages/t" + std::to_string(levels) + ".html", "L");
  auto count = [](const std::string& text, char c) { return std::count(text.begin(), text.end(), c); };
  auto linesOf = [&](TQULONG id) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "tqtemplate-%03u", static_cast<unsigned>(id & 0xFFFFu));
    int n = 0;
    for (const auto& l : log_->Lines()) n += l.text.find(tag) != std::string::npos ? 1 : 0;
    return n;
  };
  struct Case {
    TQULONG setting;  // 0: none stored
    long includes;
  };
  for (const Case& c : {Case{0, TQTMPL_INCLUDES_DEFAULT}, Case{5, 5}, Case{1, 1}}) {
    SCOPED_TRACE(c.setting);
    if (c.setting != 0) {
      ASSERT_EQ(TQGDSCurrentSetLong(ctx_, "TEMPLATE", "MaxIncludes", c.setting), TQ_S_OK);
    }
    ASSERT_EQ(module_->Uninit(ctx_), TQ_S_OK);
    ASSERT_EQ(module_->Init(ctx_), TQ_S_OK);
    log_->Reset();
    for (int run = 0; run < 2; ++run) {  // each generation counts afresh
      const std::string out = Generate("t0.html");
      // Each included template writes one letter; the first is not included.
      const long made = count(out, 'i') - 1 + count(out, 'L');
      EXPECT_EQ(made, c.includes) << out.substr(0, 200);
      EXPECT_GT(count(out, '-'), 0);
    }
    EXPECT_EQ(linesOf(kTooMany), 1);
  }
}

namespace {

// An event log that runs an action, once, when the module says that a
// cached template changed on disk: the moment between a template's look-up
// and its reading.
class ChangedHookLog : public tqtest::CaptureLog {
 public:
  std::function<void()> onChanged;
  TQSTATUS WriteLog(TQLONG type, TQULONG id, const char* text) override {
    if (onChanged && text != nullptr && std::strstr(text, "tqtemplate-003") != nullptr) {
      auto run = std::move(onChanged);
      onChanged = nullptr;
      run();
    }
    return CaptureLog::WriteLog(type, id, text);
  }
};

}  // namespace

// What is read is the file the look-up checked: an include swapped for a
// link to a file outside the search path after its look-up is not followed,
// and once the link is in place before the look-up, it is refused.
TEST_F(TemplateModule, AnIncludeSwappedForALinkIsNeverReadThroughIt) {
  TQComPtr<ChangedHookLog> hookLog(new ChangedHookLog());
  ASSERT_EQ(module_->SetEventLog(hookLog.get()), TQ_S_OK);
  log_ = TQComPtr<tqtest::CaptureLog>::share(hookLog.get());
  const std::string pages = dir_ + "/pages";
  SetSearchPath(pages);
  Write("pages/main.html", "[<tq type=include id=inc>no inc</tq>]");
  Write("pages/part.html", "P1");
  Write("secret.html", "SECRET");
  TQComPtr<TQTemplateMapBasic> map(TQCreateTemplateMapBasic());
  TQComPtr<ITQBuffer> v(TQCreateBufferFromString("part.html"));
  map->Put("inc", v.get());
  v.reset();
  auto generate = [&] {
    TQComPtr<ITQTemplate> t;
    EXPECT_EQ(module_->Load("main.html", nullptr, t.put()), TQ_S_OK);
    if (!t) return std::string("no main");
    TQComPtr<StringStream> stream(new StringStream());
    ITQOrder* order = nullptr;
    EXPECT_EQ(t->Generate(0, stream.get(), map.get(), nullptr, &order), TQ_S_OK);
    return stream->Text();
  };
  EXPECT_EQ(generate(), "[P1]");  // now cached
  Write("pages/part.html", "P2, changed");
  hookLog->onChanged = [&] {
    std::filesystem::create_symlink(dir_ + "/secret.html", pages + "/swap.html");
    std::filesystem::rename(pages + "/swap.html", pages + "/part.html");
  };
  EXPECT_EQ(generate(), "[P2, changed]");
  EXPECT_FALSE(hookLog->onChanged) << "the template was not read again";
  ASSERT_TRUE(std::filesystem::is_symlink(pages + "/part.html"));
  log_->Reset();
  EXPECT_EQ(generate(), "[no inc]");
  EXPECT_TRUE(Logged(0x8015000cu));
}

// An include exchanged again and again with a link to a file outside the
// search path, while generations include it by a name from a value, is
// never served from outside: not when the link is swapped in between the
// look-up, the open and the check.  Exchanged with a link that leads to
// itself, the check ends (at the system's 40 links).
TEST_F(TemplateModule, AnIncludeExchangedWithALinkMidCheckIsNeverServedFromOutside) {
  Write("pages/main.html", "[<tq type=include id=inc>no inc</tq>]");
  Write("pages/part.html", "P");
  Write("secret.html", "SECRET");
  std::filesystem::create_symlink(dir_ + "/secret.html", dir_ + "/pages/evil.html");
  // Named part.html once exchanged, this link names itself.
  std::filesystem::create_symlink("part.html", dir_ + "/pages/loop.html");
  for (const char* link : {"pages/evil.html", "pages/loop.html"}) {
    SCOPED_TRACE(link);
    const Served s = GenerateWhileExchanging("part.html", "pages/part.html", link);
    if (!s.exchanged) GTEST_SKIP() << "this file system cannot exchange two names";
    std::printf("[ exchange ] %s: %ld inside, %ld outside, %ld refused or not found, %ld swaps\n", link, s.inside,
                s.outside, s.body, s.swaps);
    EXPECT_EQ(s.outside, 0);
    EXPECT_EQ(s.other, 0);
    EXPECT_GT(s.inside, 0);
    EXPECT_GT(s.swaps, 0);
  }
}

// The same with a directory the include's name goes through, exchanged
// with a link to a directory outside the search path.  The directories
// below it give a look by name more steps in which to meet the swap.
TEST_F(TemplateModule, ADirectoryExchangedWithALinkMidCheckNeverLeadsOutside) {
  Write("pages/main.html", "[<tq type=include id=inc>no inc</tq>]");
  Write("pages/sub/a/b/c/d/part.html", "P");
  Write("outside/a/b/c/d/part.html", "SECRET");
  std::filesystem::create_directory_symlink(dir_ + "/outside", dir_ + "/pages/evil");
  const Served s = GenerateWhileExchanging("sub/a/b/c/d/part.html", "pages/sub", "pages/evil");
  if (!s.exchanged) GTEST_SKIP() << "this file system cannot exchange two names";
  std::printf("[ exchange ] %ld inside, %ld outside, %ld refused or not found, %ld swaps\n", s.inside, s.outside,
              s.body, s.swaps);
  EXPECT_EQ(s.outside, 0);
  EXPECT_EQ(s.other, 0);
  EXPECT_GT(s.inside, 0);
  EXPECT_GT(s.swaps, 0);
}

namespace {

// n cells nested in one another around inner.
std::string NestedCells(int n, const std::string& inner = "x") {
  std::string text;
  for (int i = 0; i < n; ++i) text += "<tq type=cell id=c>";
  text += inner;
  for (int i = 0; i < n; ++i) text += "</tq>";
  return text;
}

// One generation of a memory template on a thread of the thread module
// (the stack a web request runs on).
struct NestedRun {
  ITQModuleTemplate* module = nullptr;
  std::string text;
  TQSTATUS status = 0;
  std::string out;
  std::atomic<bool> done{false};

  static TQULONG Body(std::uintptr_t arg) {
    auto* run = reinterpret_cast<NestedRun*>(arg);
    TQComPtr<ITQTemplate> t;
    char* copy = new char[run->text.size() + 1];
    std::memcpy(copy, run->text.c_str(), run->text.size() + 1);
    run->status = run->module->LoadFromBuffer(0, copy, static_cast<TQULONG>(run->text.size()), t.put());
    if (run->status == TQ_S_OK) {
      TQComPtr<StringStream> stream(new StringStream());
      ITQOrder* order = nullptr;
      run->status = t->Generate(0, stream.get(), nullptr, nullptr, &order);
      run->out = stream->Text();
      stream.reset();
      t.reset();
    }
    run->done.store(true);
    return 0;
  }
};

}  // namespace

// Deeply nested sections end generation with 0x8015000a instead of running
// a request thread out of stack; the limit counts sections across includes
// and is the store value TEMPLATE/MaxNesting.
TEST_F(TemplateModule, SectionNestingIsBoundedOnARequestThread) {
  TQComPtr<ITQObject> obj;
  ASSERT_EQ(TQContextLoadModule(ctx_, CLSID_TQModuleThread_Basic, 0, 0, obj.put()), TQ_S_OK);
  TQComPtr<ITQModuleThread> threads;
  ASSERT_EQ(obj->QueryInterface(IID_ITQModuleThread, threads.put_void()), TQ_S_OK);
  obj.reset();
  auto run = [&](const std::string& text) {
    auto r = std::make_unique<NestedRun>();
    r->module = module_.get();
    r->text = text;
    TQComPtr<ITQThread> t;
    EXPECT_EQ(threads->CreateThread(t.put(), &NestedRun::Body, reinterpret_cast<std::uintptr_t>(r.get())),
              TQ_S_OK);
    if (!t) return r;
    EXPECT_EQ(t->Resume(), TQ_S_OK);
    t.reset();
    for (int i = 0; i < 3000 && !r->done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(r->done.load());
    return r;
  };
  auto at = run(NestedCells(static_cast<int>(TQTMPL_NESTING_DEFAULT)));
  EXPECT_EQ(at->status, TQ_S_OK);
  EXPECT_EQ(at->out, "x");
  for (int n : {static_cast<int>(TQTMPL_NESTING_DEFAULT) + 1, 4000, 40000}) {
    auto deep = run("a" + NestedCells(n));
    EXPECT_EQ(deep->status, 0x8015000au) << n;
    EXPECT_EQ(deep->out, "a") << n;  // what came before stays written
  }
  EXPECT_TRUE(Logged(0x8015000du));

  // Included templates count with the sections around them.
  SetSearchPath(dir_);
  RestartWithMaxNesting(10);
  Write("inner5.html", NestedCells(5));
  Write("outer.html", NestedCells(4, "<tq type=include id=inner5.html>d</tq>"));
  Write("deeper.html", NestedCells(5, "<tq type=include id=inner5.html>d</tq>"));
  EXPECT_EQ(Generate("outer.html"), "x");   // 4 + 1 + 5 sections: inside the limit
  EXPECT_EQ(Generate("deeper.html"), "d");  // 5 + 1 + 5: the include fails, its body stands in
  EXPECT_EQ(run(NestedCells(10))->status, TQ_S_OK);
  EXPECT_EQ(run(NestedCells(11))->status, 0x8015000au);
  // A setting above the ceiling is held to the ceiling.
  RestartWithMaxNesting(1000000);
  EXPECT_EQ(run(NestedCells(static_cast<int>(TQTMPL_NESTING_CEILING) + 1))->status, 0x8015000au);
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif
#else
constexpr std::size_t kStackFactor = 1;
#endif

// Runs body on a thread of its own whose stack is exactly `size` bytes
// (times four in sanitizer builds, as the portable runtime gives its
// threads) above a guard page, and waits for it.  The stack is mapped here:
// the system may hand a new thread a larger stack it kept from an ended one.
void RunOnStack(std::size_t size, const std::function<void()>& body) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t stack = size * kStackFactor;
  void* base = mmap(nullptr, stack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_EQ(mprotect(base, page, PROT_NONE), 0);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, static_cast<char*>(base) + page, stack), 0);
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  munmap(base, stack + page);
}

}  // namespace

// MaxNesting at its ceiling lets templates nest 1024 sections, more than
// small stacks hold: generation stops (0x8015000a, logged once) while the
// thread's stack still has room, on the thread module's threads (512 KB,
// the smallest stack the system gives a thread that serves requests) and on
// threads with less (threads that take the default stack get ulimit -s).
TEST_F(TemplateModule, SectionNestingStopsWhileTheStackHasRoom) {
  RestartWithMaxNesting(TQTMPL_NESTING_CEILING);
  TQComPtr<ITQObject> obj;
  ASSERT_EQ(TQContextLoadModule(ctx_, CLSID_TQModuleThread_Basic, 0, 0, obj.put()), TQ_S_OK);
  TQComPtr<ITQModuleThread> threads;
  ASSERT_EQ(obj->QueryInterface(IID_ITQModuleThread, threads.put_void()), TQ_S_OK);
  obj.reset();
  constexpr TQULONG kTooDeep = 0x8015000du, kNoStack = 0x8015000eu;
  struct Case {
    std::size_t stack;  // 0: a thread of the thread module
    int depth;
    bool stops;  // must stop; otherwise it may run through
  };
  const int ceiling = static_cast<int>(TQTMPL_NESTING_CEILING);
  for (const Case& c :
       {Case{128 * 1024, ceiling, true}, Case{128 * 1024, 40000, true}, Case{256 * 1024, ceiling, false},
        Case{384 * 1024, ceiling, false}, Case{0, ceiling, false}, Case{0, 40000, true}}) {
    SCOPED_TRACE(std::to_string(c.stack / 1024) + " KB, " + std::to_string(c.depth) + " sections");
    log_->Reset();
    NestedRun r;
    r.module = module_.get();
    r.text = "a" + NestedCells(c.depth);
    if (c.stack == 0) {
      TQComPtr<ITQThread> t;
      ASSERT_EQ(threads->CreateThread(t.put(), &NestedRun::Body, reinterpret_cast<std::uintptr_t>(&r)), TQ_S_OK);
      ASSERT_EQ(t->Resume(), TQ_S_OK);
      t.reset();
      for (int i = 0; i < 3000 && !r.done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(r.done.load());
    } else {
      RunOnStack(c.stack, [&r] { NestedRun::Body(reinterpret_cast<std::uintptr_t>(&r)); });
    }
    if (c.stops) {
      EXPECT_EQ(r.status, 0x8015000au);
    }
    if (r.status == TQ_S_OK) {
      EXPECT_EQ(r.out, "ax");
    } else {
      EXPECT_EQ(r.status, 0x8015000au);
      EXPECT_EQ(r.out, "a");
      EXPECT_TRUE(Logged(kTooDeep) || Logged(kNoStack));
      if (c.depth <= ceiling) {
        EXPECT_TRUE(Logged(kNoStack));
      }
    }
  }
}

namespace {

// Runs body in a child process with a mount namespace of its own whose
// /proc is empty (as in a container or chroot without it), on the child's
// main thread with its stack limited to stackLimit bytes.  The child's exit
// status; 77 when no such namespace can be made here, -signal when it was
// killed.
int RunWithoutProc(rlim_t stackLimit, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      _exit(77);
    if (access("/proc/self/maps", F_OK) == 0) _exit(78);
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) _exit(79);
    limit.rlim_cur = stackLimit;
    if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(79);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1001;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Makes below `at` a chain of directories whose real path is longer than
// PATH_MAX, reached through the two links at/long1/long2, and puts file
// there; the short path through the links.
std::string MakeTooLongDirectory(const std::string& at, const std::string& file, const std::string& text) {
  const std::string part(200, 'd');
  int fd = open(at.c_str(), O_RDONLY | O_DIRECTORY);
  std::string first;  // the chain's half below `at`, relative to it
  for (int i = 0; i < 24 && fd >= 0; ++i) {
    if (mkdirat(fd, part.c_str(), 0755) != 0) return std::string();
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    if (i < 12) first += (i != 0 ? "/" : "") + part;
    if (i == 11) {
      if (symlink(first.c_str(), (at + "/long1").c_str()) != 0) return std::string();
      std::string second;
      for (int j = 0; j < 12; ++j) second += (j != 0 ? "/" : "") + part;
      if (symlinkat(second.c_str(), fd, "long2") != 0) return std::string();
    }
  }
  if (fd < 0) return std::string();
  const int out = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  close(fd);
  if (out < 0 || write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::string();
  close(out);
  return at + "/long1/long2";
}

}  // namespace

// Without /proc the checks still hold: the main thread's stack is taken from
// its size limit, so 1,024 nested sections on a small main-thread stack end
// with 0x8015000a instead of a crash; include names from values are still
// checked (found inside: generated; a link leading outside: refused as
// outside); and a search directory whose real path is longer than PATH_MAX
// is reported as too long to check, not as outside.
TEST_F(TemplateModule, WithoutProcTheStackAndIncludeChecksHold) {
  RestartWithMaxNesting(TQTMPL_NESTING_CEILING);
  const std::string pages = dir_ + "/pages";
  Write("pages/main.html", "[<tq type=include id=inc>no inc</tq>]");
  Write("pages/head.html", "H");
  Write("secret.html", "S");
  std::filesystem::create_symlink(dir_ + "/secret.html", pages + "/link.html");
  const std::string longDir = MakeTooLongDirectory(dir_, "deep.html", "D");
  ASSERT_FALSE(longDir.empty());
  constexpr TQULONG kRefused = 0x8015000cu, kTooLong = 0x80150011u, kNoStack = 0x8015000eu;
  // Failures, one per line; empty when every check holds.
  auto checks = [&] {
    std::string failed;
    struct Case {
      std::string path;
      const char* page;
      const char* inc;
      const char* expected;
      TQULONG logged;
    };
    for (const Case& c : {Case{pages, "main.html", "head.html", "[H]", 0},
                          Case{pages, "main.html", "link.html", "[no inc]", kRefused},
                          Case{longDir + ";" + pages, "main.html", "deep.html", "[no inc]", kTooLong},
                          Case{longDir + ";" + pages, "main.html", "head.html", "[H]", 0}}) {
      SetSearchPath(c.path);
      const std::string out = GenerateWithInclude(c.page, c.inc);
      if (out != c.expected || Logged(kRefused) != (c.logged == kRefused) ||
          Logged(kTooLong) != (c.logged == kTooLong))
        failed += std::string(c.inc) + ": " + out + "\n";
    }
    return failed;
  };
  EXPECT_EQ(checks(), "");

  int status = 0;
  struct StackCase {
    rlim_t stack;
    bool stops;  // must stop; otherwise it may run through
  };
  for (const StackCase& c : {StackCase{128 * 1024, true}, StackCase{384 * 1024, false}}) {
    SCOPED_TRACE(std::to_string(c.stack / 1024) + " KB");
    status = RunWithoutProc(c.stack * kStackFactor, [&] {
      std::string failed = checks();
      log_->Reset();
      NestedRun r;
      r.module = module_.get();
      r.text = "a" + NestedCells(static_cast<int>(TQTMPL_NESTING_CEILING));
      NestedRun::Body(reinterpret_cast<std::uintptr_t>(&r));
      const bool stopped = r.status == 0x8015000au && r.out == "a" && Logged(kNoStack);
      const bool ran = r.status == TQ_S_OK && r.out == "ax";
      if (!(stopped || (ran && !c.stops)))
        failed += "nesting: status " + std::to_string(r.status) + ", " + r.out.substr(0, 20) + "\n";
      if (!failed.empty()) std::fprintf(stderr, "%s", failed.c_str());
      return failed.empty() ? 0 : 1;
    });
    if (status == 77) break;
    EXPECT_EQ(status, 0);
  }
  std::system(("rm -rf '" + dir_ + "/" + std::string(200, 'd') + "'").c_str());
  if (status == 77) GTEST_SKIP() << "no mount namespace can be made here";
}

TEST_F(TemplateModule, AdministrationCommands) {
  TQComPtr<ITQAdmin> admin(Admin());
  struct Case {
    const char* what;
    const char* kind;
    TQULONG cmd;
    Bytes request;
    std::size_t outSize;
    TQSTATUS status;
    Bytes reply;  // the leading bytes of "outbuf" afterwards
  };
  const Bytes untouched(8, 0xEE);
  const std::vector<Case> cases = {
      {"list an empty cache", "speccmd", 520, {}, 8, TQ_S_OK, {0, 4, 0, 0, 0, 0, 0xEE, 0xEE}},
      {"list into a short buffer", "speccmd", 520, {}, 5, TQ_E_BUFTOOSMALL, Bytes(5, 0xEE)},
      {"set both paths", "gencmd", 100,
       BlockBuilder().U16(2).U8(0).U16(10).U8(10).Str("/t1;/t2").U16(20).U8(10).Str("/h").bytes(), 8, TQ_S_OK,
       untouched},
      {"read both paths",
       "speccmdext",
       110,
       BlockBuilder().U16(2).U8(0).U16(10).U16(20).bytes(),
       16,
       TQ_S_OK,
       {0, 13, 10, '/', 't', '1', ';', '/', 't', '2', 0, 10, '/', 'h', 0, 0xEE}},
      {"read into a short buffer", "gencmd", 110, BlockBuilder().U16(1).U8(0).U16(10).bytes(), 8, TQ_E_BUFTOOSMALL,
       untouched},
      {"set with a type other than text", "gencmd", 100,
       BlockBuilder().U16(1).U8(0).U16(10).U8(40).Str("x").bytes(), 8, TQ_E_FAIL, untouched},
      {"set an unknown item", "gencmd", 100, BlockBuilder().U16(1).U8(0).U16(30).U8(10).Str("x").bytes(), 8,
       TQ_E_FAIL, untouched},
      {"set with a cut text", "gencmd", 100, Bytes{0, 1, 0, 0, 10, 10, 'a', 'b'}, 8, TQ_E_FAIL, untouched},
      {"read a cut item list", "gencmd", 110, Bytes{0, 2, 0, 0, 10}, 8, TQ_E_FAIL, untouched},
      {"counters",
       "gencmd",
       140,
       BlockBuilder().U16(2).U16(10).U16(20).bytes(),
       8,
       TQ_S_OK,
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"counters, unknown item", "gencmd", 140, BlockBuilder().U16(1).U16(30).bytes(), 8, TQ_E_FAIL, untouched},
      {"counters, short buffer", "gencmd", 140, BlockBuilder().U16(2).U16(10).U16(20).bytes(), 7, TQ_E_BUFTOOSMALL,
       Bytes(7, 0xEE)},
      {"counters, cut request", "gencmd", 140, Bytes{0, 3, 0, 10}, 8, TQ_E_FAIL, untouched},
      {"purge", "speccmd", 510, {}, 8, TQ_S_OK, untouched},
  };
  for (const auto& c : cases) {
    auto r = RunAdmin(admin.get(), ctx_, c.kind, c.cmd, c.request, c.outSize);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(Bytes(r.outbuf.begin(), r.outbuf.begin() + std::min(r.outbuf.size(), c.reply.size())), c.reply)
        << c.what;
  }
  char path[64] = {};
  EXPECT_EQ(TQGDSCurrentGetString(ctx_, "TEMPLATE", "PATH", path, sizeof path, nullptr), TQ_S_OK);
  EXPECT_STREQ(path, "/t1;/t2");
  EXPECT_EQ(TQGDSCurrentGetString(ctx_, "HTTPAPI", "PATH", path, sizeof path, nullptr), TQ_S_OK);
  EXPECT_STREQ(path, "/h");

  // The counters and the listing after two loads of one file.
  SetSearchPath("");
  Write("page.html", "x");
  EXPECT_EQ(LoadSource("page.html"), "x");
  EXPECT_EQ(LoadSource("page.html"), "x");
  auto r = RunAdmin(admin.get(), ctx_, "gencmd", 140, BlockBuilder().U16(2).U16(10).U16(20).bytes(), 8);
  EXPECT_EQ(r.outbuf, (Bytes{0, 0, 0, 1, 0, 0, 0, 1}));
  r = RunAdmin(admin.get(), ctx_, "speccmd", 520, {}, 32);
  EXPECT_EQ(Bytes(r.outbuf.begin(), r.outbuf.begin() + 18),
            (Bytes{0, 14, 0, 0, 0, 1, 'p', 'a', 'g', 'e', '.', 'h', 't', 'm', 'l', 0, 0xEE, 0xEE}));
  r = RunAdmin(admin.get(), ctx_, "speccmd", 510, {}, 8);
  EXPECT_EQ(CacheKeys().size(), 0u);
  // Without "inbuf" a command reports the value list's status.
  r = RunAdmin(admin.get(), ctx_, "gencmd", 140, {}, 8, 0xEE, false);
  EXPECT_NE(r.status, TQ_S_OK);
}

TEST_F(TemplateModule, ThreadsLoadingOneKeyTogether) {
  Write("page.html", "shared <tq!a!>");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        TQComPtr<ITQTemplate> t;
        if (module_->Load("page.html", nullptr, t.put()) != TQ_S_OK) return;
        TQComPtr<StringStream> s(new StringStream());
        ITQOrder* order = nullptr;
        if (t->Generate(0, s.get(), nullptr, nullptr, &order) == TQ_S_OK && s->Text() == "shared ") ++ok;
        s.reset();
        t.reset();
        if (j % 5 == 0) module_->Purge();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_LE(CacheKeys().size(), 1u);
}

TEST(TemplateModuleDirect, MadeWithoutContextLoadsAndReportsTagFields) {
  char pattern[] = "/tmp/tqtmplmodXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string file = std::string(pattern) + "/page.html";
  std::ofstream(file) << "<tq type=tile id=rows min=2 max=-1>x</tq><tq type=replace id=r value=V default=D>"
                         "<tq type=tile id=t max=5>";
  TQComPtr<TQTemplateModule> module(new TQTemplateModule());
  TQComPtr<ITQTemplate> t;
  ASSERT_EQ(module->Load(file.c_str(), nullptr, t.put()), TQ_S_OK);
  TQULONG count = 0;
  ASSERT_EQ(t->GetTemplateTagCount(&count), TQ_S_OK);
  ASSERT_EQ(count, 4u);
  std::vector<TQTemplateTagFields> fields(count);
  for (TQULONG i = 0; i < count; ++i) {
    TQComPtr<ITQTemplateTag> tag;
    ASSERT_EQ(t->GetTemplateTag(i, tag.put()), TQ_S_OK);
    ASSERT_EQ(TQGetTemplateTagFields(tag.get(), &fields[i]), TQ_S_OK);
  }
  EXPECT_EQ(fields[0].type, 2u);
  EXPECT_STREQ(fields[0].id, "rows");
  EXPECT_EQ(fields[0].min, 2u);
  EXPECT_EQ(fields[0].max, 0u) << "a negative max reads 0";
  EXPECT_EQ(fields[1].endTag, 1);
  EXPECT_EQ(fields[2].type, 3u);
  EXPECT_STREQ(fields[2].value, "V");
  EXPECT_STREQ(fields[2].defaultText, "D");
  EXPECT_EQ(fields[2].max, 0xFFFFFFFFu);
  EXPECT_EQ(fields[3].max, 5u);
  EXPECT_EQ(TQGetTemplateTagFields(nullptr, &fields[0]), TQ_E_INVALIDARG);
  t.reset();
  EXPECT_EQ(module->Load("no/such/file.html", nullptr, t.put()), 0x80150002u);
  module.reset();

  TQComPtr<ITQTemplate> bare(TQCreateTemplate());
  ASSERT_NE(bare.get(), nullptr);
  bare.reset();
  std::filesystem::remove_all(pattern);
}

}  // namespace
