// Language environments and application NLS preferences over the settable
// NLS module, an in-memory store tree and the settable clock.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fakes.h"
#include "core/nls/nlsenv.h"
#include "nlshost.h"
#include "testsupport.h"
#include "tqbinder.h"
#include "tqbytes.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcore.h"
#include "tqgds.h"

using namespace tqtest;

namespace {

// Exercises language environments and application preferences, mostly by packing them to bytes and
// comparing. The fixture places a settable NLS module and an in-memory key tree into a fake
// context, where the objects under test find them. Tests write preference groups as keys, build an
// object over the context, then read it through its getters or its packed form. Comparing packed
// forms before and after a refused call shows that the call changed nothing that is packed. Two
// tests also open a file store in a temporary directory and point TQ_ROOTDIR there while they run.
std::vector<unsigned char> Bytes(std::initializer_list<std::string> parts) {
  std::vector<unsigned char> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Keeps the terminating NUL, since names in the packed form end with one: "en_US" gives six bytes.
std::string S(const char* s) { return std::string(s, std::strlen(s) + 1); }
// Builds the string byte by byte so that zeros survive; a C literal would end at the first one.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

// Each test gets its own module, context and key tree, so keys written by one test cannot reach
// another.
class NLSEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset(new NLSHost());
    // Tests rely on this list: it_IT, xx_XX and xx_YY are refused as locales because they are not
    // in it.
    host->SetAvailableLocales({"en_US", "fr_FR", "de_DE"});
    ctx.reset(new FakeContext());
    ctx->SetObject("IID_ITQModuleNLS", 0, 0, 0, host->AsObject(), nullptr, nullptr, 0);
    root.reset(new MemKey());
    ctx->SetObject("IID_ITQGDSKey_Root", 0, 0, 0, root.get(), nullptr, nullptr, 0);
  }
  // The context is emptied while the key tree and module are still held here, so what it refers to
  // is alive during the clearing.
  void TearDown() override {
    ctx->Clear();
    ctx.reset();
    root.reset();
    host.reset();
  }
  // Walks the path one backslash-separated part at a time, creating each level, and returns the
  // last key. The caller takes over the reference and must release it, as the setters below do by
  // wrapping it.
  ITQGDSKey* Key(const std::string& path) {
    TQComPtr<ITQGDSKey> k = TQComPtr<ITQGDSKey>::share(root.get());
    size_t start = 0;
    while (start <= path.size()) {
      size_t bs = path.find('\\', start);
      std::string part = path.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
      TQComPtr<ITQGDSKey> sub;
      EXPECT_EQ(k->CreateSubKey(part.c_str(), "", 0, sub.put()), TQ_S_OK);
      k = std::move(sub);
      // The last part has no separator after it; leaving here keeps the walk from starting again
      // at a meaningless position.
      if (bs == std::string::npos) break;
      start = bs + 1;
    }
    return k.detach();
  }
  void SetString(const std::string& path, const char* name, const char* value) {
    TQComPtr<ITQGDSKey> k(Key(path));
    // The stored size includes the terminator, so "UTF-8" is written as six bytes.
    k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(value), std::strlen(value) + 1);
  }
  void SetNumber(const std::string& path, const char* name, TQULONG v) {
    TQComPtr<ITQGDSKey> k(Key(path));
    // Stores the number's four bytes as they lie in memory, under another value type than strings.
    k->SetValue(name, 4, reinterpret_cast<const unsigned char*>(&v), 4);
  }
  static std::string Group(const std::string& g) { return "NLS\\App NLS Setup\\" + g; }

  // Asks for the size first and marshals into a buffer of exactly that many bytes, so the two
  // calls must agree.
  std::vector<unsigned char> Pack(ITQMarshal* m) {
    TQULONG n = 0;
    EXPECT_EQ(m->MarshalSize(&n), TQ_S_OK);
    std::vector<unsigned char> out(n);
    EXPECT_EQ(m->Marshal(out.data()), TQ_S_OK);
    return out;
  }

  TQComPtr<NLSHost> host;
  TQComPtr<FakeContext> ctx;
  TQComPtr<MemKey> root;
};

// Takes the getter as a member pointer, so one helper serves every getter that fills a caller's
// buffer.
std::string Get(TQSTATUS (ITQNLSEnvironment::*fn)(char*, TQULONG), ITQNLSEnvironment* env) {
  char buf[256] = {};
  EXPECT_EQ((env->*fn)(buf, sizeof buf), TQ_S_OK);
  return buf;
}

TEST_F(NLSEnvTest, FreshEnvironmentPacksToTheGoldenForm) {
  TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(ctx.get()));
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingCharset, env.get()), "ISO_8859-1:1987");
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingLocale, env.get()), "en_US");
  EXPECT_EQ(env->IsOperatingCharsetEqualsISO8859_1(), 1);
  // After four magic bytes and four version bytes come three names, a zero for "no preferences",
  // the overridable and ISO 8859-1 flags, both 1 here, two empty accept preferences, and a zero
  // for "no attributes".
  auto golden = Bytes({B({0x5C, 0x6D, 0x5C, 0x5C, 0, 1, 0, 0}), S("ISO_8859-1:1987"), S("en_US"),
                       S("ISO_8859-1:1987"), B({0, 1, 1}), S(""), S(""), B({0})});
  EXPECT_EQ(Pack(env.get()), golden);
}

TEST_F(NLSEnvTest, FullEnvironmentRoundTripsAndBadFormsChangeNothing) {
  TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(ctx.get()));
  ASSERT_EQ(env->SetOperatingCharset("UTF-8"), TQ_S_OK);
  ASSERT_EQ(env->SetOperatingLocale("fr_FR"), TQ_S_OK);
  env->SetOperatingCharsetOverridableFlag(0);
  env->SetAcceptCharsetPreference("utf-8");
  env->SetAcceptLanguagePreference("fr");
  TQComPtr<ITQValList> attrs(TQCreateValList());
  attrs->SetValString("k", "v");
  env->SetAttributes(attrs.get());
  // Dropping the local reference leaves the environment as the holder, so the later packing shows
  // that it kept the list.
  attrs.reset();
  TQComPtr<TQAppNLSPreferences> prefs(new TQAppNLSPreferences());
  env->SetAppNLSPreferences(prefs.get());
  // Packed separately to know the exact length of the nested form inside the environment's own.
  auto prefsForm = Pack(static_cast<ITQMarshal*>(prefs.get()));
  prefs.reset();
  auto form = Pack(env.get());
  // Head: magic, version, names, then the preferences form with its length.
  auto head = Bytes({B({0x5C, 0x6D, 0x5C, 0x5C, 0, 1, 0, 0}), S("UTF-8"), S("fr_FR"), S("UTF-8"), B({1})});
  // Guards the indexing below, which reads past the head, the four length bytes and the nested
  // form.
  ASSERT_GT(form.size(), head.size() + 4 + prefsForm.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), form.begin()));
  size_t at = head.size();
  TQULONG n = tqbytes::get32(&form[at]);
  EXPECT_EQ(n, prefsForm.size());
  // Skips the length field and the nested form to reach the flags and the accept preferences.
  at += 4 + n;
  auto tail = Bytes({B({0, 0}), S("utf-8"), S("fr")});
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), form.begin() + at));
  EXPECT_EQ(form[at + tail.size()], 1);
  // The marker byte for attributes is followed by four more bytes, which puts the list's first
  // byte at offset 5.
  EXPECT_EQ(form[at + tail.size() + 5], 0xBE);  // the value list's own magic

  TQComPtr<TQNLSEnvironment> copy(new TQNLSEnvironment(ctx.get()));
  ASSERT_EQ(copy->Unmarshal(form.data(), form.size()), TQ_S_OK);
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingCharset, copy.get()), "UTF-8");
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingLocale, copy.get()), "fr_FR");
  EXPECT_EQ(copy->GetOperatingCharsetOverridableFlag(), 0);
  TQComPtr<ITQValList> got;
  ASSERT_EQ(copy->GetAttributes(got.put()), TQ_S_OK);
  ASSERT_NE(got.get(), nullptr);
  char v[8] = {};
  EXPECT_EQ(got->GetValString("k", v, sizeof v), TQ_S_OK);
  EXPECT_STREQ(v, "v");
  got.reset();
  // Unpacked preferences always hold both lists, so their form grows once;
  // from then on the form is stable.
  auto again = Pack(copy.get());
  // A third environment is needed because the copy's form may differ from the first; packing it
  // must reproduce the copy's bytes exactly.
  TQComPtr<TQNLSEnvironment> third(new TQNLSEnvironment(ctx.get()));
  ASSERT_EQ(third->Unmarshal(again.data(), again.size()), TQ_S_OK);
  EXPECT_EQ(Pack(third.get()), again);
  third.reset();

  // Wrong magic, truncation, trailing bytes and a bad nested length: refused, nothing changed.
  TQComPtr<TQNLSEnvironment> fresh(new TQNLSEnvironment(ctx.get()));
  auto freshForm = Pack(fresh.get());
  std::vector<std::vector<unsigned char>> bad;
  auto m = form;
  // The changed second byte is the one that starts a preferences form, so an environment must not
  // accept the other class's magic.
  m[1] = 0x6C;
  bad.push_back(m);
  // The cuts fall inside the magic, inside the first name (eight header bytes plus "UTF-"), in the
  // middle, and one byte before the end.
  for (size_t cut : {size_t(3), size_t(12), form.size() / 2, form.size() - 1})
    bad.emplace_back(form.begin(), form.begin() + cut);
  m = form;
  m.push_back(0);
  bad.push_back(m);
  m = form;
  // Overwrites the first of the four bytes that give the nested form's length.
  m[head.size()] = 0x7F;
  bad.push_back(m);
  for (auto& b : bad) {
    EXPECT_EQ(fresh->Unmarshal(b.data(), b.size()), TQ_E_FAIL) << b.size();
    EXPECT_EQ(Pack(fresh.get()), freshForm);
  }
  // A name of 128 characters is refused.
  auto longForm = Bytes({B({0x5C, 0x6D, 0x5C, 0x5C, 0, 1, 0, 0}), S(std::string(128, 'a').c_str()), S("en_US"),
                         S("x"), B({0, 1, 0}), S(""), S(""), B({0})});
  EXPECT_EQ(fresh->Unmarshal(longForm.data(), longForm.size()), TQ_E_FAIL);
}

TEST_F(NLSEnvTest, MarshalFaceThroughBuffersAndBadArguments) {
  TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(ctx.get()));
  ASSERT_EQ(env->SetOperatingLocale("de_DE"), TQ_S_OK);
  const auto form = Pack(env.get());
  EXPECT_EQ(env->MarshalSize(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(env->Marshal(nullptr), TQ_E_INVALIDARG);
  // A null pointer or a zero length is an invalid argument, while bytes that cannot be unpacked
  // give the general failure.
  EXPECT_EQ(env->Unmarshal(nullptr, 8), TQ_E_INVALIDARG);
  unsigned char one = 0;
  EXPECT_EQ(env->Unmarshal(&one, 0), TQ_E_INVALIDARG);

  // Written behind an offset and read back from there into another one.
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  // The three extra bytes are the offset, so the form ends exactly at the end of the buffer.
  ASSERT_EQ(buf->Alloc(TQULONG(form.size() + 3)), TQ_S_OK);
  ASSERT_EQ(env->MarshalBuffer(buf.get(), 3), TQ_S_OK);
  EXPECT_EQ(std::vector<unsigned char>(buf->GetAddress() + 3, buf->GetAddress() + buf->GetSize()), form);
  TQComPtr<TQNLSEnvironment> copy(new TQNLSEnvironment(ctx.get()));
  ASSERT_EQ(copy->UnmarshalBuffer(buf.get(), 3), TQ_S_OK);
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingLocale, copy.get()), "de_DE");

  // No room, no buffer, an offset at the end, a form cut short: refused,
  // nothing changed.
  TQComPtr<ITQBuffer> empty(TQCreateBuffer());
  TQComPtr<ITQBuffer> cut(TQCreateBuffer());
  ASSERT_EQ(cut->Alloc(TQULONG(form.size() - 1)), TQ_S_OK);
  std::memcpy(cut->GetAddress(), form.data(), form.size() - 1);
  TQComPtr<TQNLSEnvironment> fresh(new TQNLSEnvironment(ctx.get()));
  const auto freshForm = Pack(fresh.get());
  struct Case {
    const char* what;
    ITQBuffer* buffer;
    TQULONG offset;
  } cases[] = {{"no buffer", nullptr, 0},
               {"a buffer without bytes", empty.get(), 0},
               {"an offset at the end", buf.get(), buf->GetSize()},
               {"an offset past the end", buf.get(), buf->GetSize() + 1}};
  // Reading and writing must both refuse the same buffer and offset combinations.
  for (const Case& c : cases) {
    EXPECT_EQ(fresh->UnmarshalBuffer(c.buffer, c.offset), TQ_E_FAIL) << c.what;
    EXPECT_EQ(env->MarshalBuffer(c.buffer, c.offset), TQ_E_FAIL) << c.what;
  }
  // Offset 4 leaves one byte less than the form needs.
  EXPECT_EQ(env->MarshalBuffer(buf.get(), 4), TQ_E_FAIL) << "the form must fit behind the offset";
  EXPECT_EQ(fresh->UnmarshalBuffer(cut.get(), 0), TQ_E_FAIL);
  EXPECT_EQ(Pack(fresh.get()), freshForm);
}

TEST_F(NLSEnvTest, UnpackWithoutPreferencesOrAttributes) {
  TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(ctx.get()));
  auto form = Bytes({B({0x5C, 0x6D, 0x5C, 0x5C, 0, 1, 0, 0}), S("UTF-8"), S("de_DE"), S("UTF-8"), B({0, 1, 0}),
                     S(""), S(""), B({0})});
  ASSERT_EQ(env->Unmarshal(form.data(), form.size()), TQ_S_OK);
  TQComPtr<ITQAppNLSPreferences> p;
  // Without preferences in the form the getter still supplies an object, whereas missing
  // attributes are reported as success with a null pointer.
  EXPECT_EQ(env->GetAppNLSPreferences(p.put()), TQ_S_OK);
  ASSERT_NE(p.get(), nullptr);
  p.reset();
  // A bogus start value proves that the getter writes the null itself.
  ITQValList* a = reinterpret_cast<ITQValList*>(1);
  EXPECT_EQ(env->GetAttributes(&a), TQ_S_OK);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingLocale, env.get()), "de_DE");
}

TEST_F(NLSEnvTest, OperatingCharsetRulesAndReset) {
  TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(ctx.get()));
  TQComPtr<ITQCharsetConverter> c1;
  ASSERT_EQ(env->GetOperatingCharsetToUnicodeConverter(c1.put()), TQ_S_OK);
  // The same name keeps the cached converter.
  EXPECT_EQ(env->SetOperatingCharset("ISO_8859-1:1987"), TQ_S_OK);
  TQComPtr<ITQCharsetConverter> c2;
  ASSERT_EQ(env->GetOperatingCharsetToUnicodeConverter(c2.put()), TQ_S_OK);
  // Both references are still held, so equal addresses mean the same object and not a reused
  // allocation.
  EXPECT_EQ(c1.get(), c2.get());
  c1.reset();
  c2.reset();
  // A charset normalizing to UCS-2, an unknown one and an unknown locale are refused.
  auto before = Pack(env.get());
  EXPECT_EQ(env->SetOperatingCharset("UCS-2"), TQ_E_FAIL);
  EXPECT_EQ(env->SetOperatingCharset("NOPE"), TQ_E_FAIL);
  EXPECT_EQ(env->SetOperatingLocale("xx_YY"), TQ_E_FAIL);
  EXPECT_EQ(env->SetOperatingCharset(std::string(128, 'a').c_str()), TQ_E_FAIL);
  EXPECT_EQ(Pack(env.get()), before);
  // An empty name counts as a bad argument, unlike an unknown one, which is a plain failure.
  EXPECT_EQ(env->SetOperatingCharset(""), TQ_E_INVALIDARG);
  // The ISO-8859-1 flag follows the normalized name.
  EXPECT_EQ(env->SetOperatingCharset("UTF-8"), TQ_S_OK);
  EXPECT_EQ(env->IsOperatingCharsetEqualsISO8859_1(), 0);
  // An alias is enough to set the flag, because it normalizes to "ISO_8859-1:1987".
  EXPECT_EQ(env->SetOperatingCharset("ISO-8859-1"), TQ_S_OK);
  EXPECT_EQ(env->IsOperatingCharsetEqualsISO8859_1(), 1);
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetNormalizedOperatingCharset, env.get()), "ISO_8859-1:1987");
  // Getters cut and terminate.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(env->GetOperatingCharset(small, sizeof small), TQ_S_OK);
  EXPECT_STREQ(small, "ISO");
  // Accept lists.
  // A stale out-pointer, so that the clearing shows.
  ITQValList* stale = reinterpret_cast<ITQValList*>(1);
  EXPECT_EQ(env->GetAcceptLanguagePreferences(&stale), TQ_E_FAIL);
  EXPECT_EQ(stale, nullptr);
  env->SetAcceptLanguagePreference("fr-CH, fr;q=0.9, en;q=0.8");
  TQComPtr<ITQValList> l;
  ASSERT_EQ(env->GetAcceptLanguagePreferences(l.put()), TQ_S_OK);
  char first[32] = {};
  // Entries of the parsed list are keyed by position, starting at "1".
  EXPECT_EQ(l->GetValString("1", first, sizeof first), TQ_S_OK);
  EXPECT_STRNE(first, "");
  l.reset();
  // Reset returns to the server defaults.
  env->SetOperatingLocale("fr_FR");
  env->SetOperatingCharsetOverridableFlag(0);
  EXPECT_EQ(env->ResetNLSEnvironment(), TQ_S_OK);
  TQComPtr<TQNLSEnvironment> fresh(new TQNLSEnvironment(ctx.get()));
  EXPECT_EQ(Pack(env.get()), Pack(fresh.get()));
  EXPECT_EQ(env->GetOperatingCharsetOverridableFlag(), 1);
}

TEST_F(NLSEnvTest, RefusalsPrintTheirLinesWithoutTheMessageDatabase) {
  // Without a message database the refusals print built-in English lines, which is what the table
  // expects.
  ASSERT_EQ(TQGetNLSMsgDB(), nullptr);
  TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(ctx.get()));
  struct Case {
    TQSTATUS (ITQNLSEnvironment::*fn)(const char*);
    const char* name;
    const char* line;
  } cases[] = {
      {&ITQNLSEnvironment::SetOperatingCharset, "NOPE",
       "SetOperatingCharset: Charset NOPE is invalid/not supported !\n"},
      {&ITQNLSEnvironment::SetOperatingCharset, "UCS-2",
       "SetOperatingCharset: Charset UCS-2 is valid but it cant be operating charset !\n"},
      {&ITQNLSEnvironment::SetOperatingLocale, "xx_YY",
       "SetOperatingLocale: Locale xx_YY is invalid/not supported !\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // The member pointer goes through the interface, so one loop can drive both setters.
    EXPECT_EQ((env.get()->*c.fn)(c.name), TQ_E_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  EXPECT_EQ(TQNLSEnvironment::IsCharsetAllowedAsOperatingCharset("ESCAPED_UNICODE"), 0);
  EXPECT_EQ(TQNLSEnvironment::IsCharsetAllowedAsOperatingCharset("UTF-8"), 1);
}

TEST_F(NLSEnvTest, EnvironmentWithoutModuleRefusesAndKeepsEmptyNames) {
  // A context with nothing in it: no module can supply default names or check new ones.
  TQComPtr<FakeContext> bare(new FakeContext());
  TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(bare.get()));
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingCharset, env.get()), "");
  EXPECT_EQ(env->SetOperatingCharset("UTF-8"), TQ_E_FAIL);
  EXPECT_EQ(env->SetOperatingLocale("en_US"), TQ_E_FAIL);
  char buf[8];
  EXPECT_EQ(env->GetPLXCharset(buf, sizeof buf), TQ_E_FAIL);
}

TEST_F(NLSEnvTest, GroupsMergeValidateAndDefault) {
  // The value "DefaultPLX" in a group stands for this charset, which is why en_US resolves to
  // ISO_8859-1:1987 below.
  host->SetPLXCharset("ISO_8859-1:1987");
  SetString(Group("g1") + "\\Supported Locales", "fr_FR", "UTF-8");
  SetString(Group("g1") + "\\Supported Locales", "en_US", "DefaultPLX");
  SetString(Group("g1") + "\\Supported Locales", "xx_XX", "UTF-8");  // unavailable locale
  SetString(Group("g1") + "\\Supported Locales", "de_DE", "BOGUS");  // invalid charset
  SetString(Group("g1"), "DefaultLocale", "it_IT");                  // not supported
  SetString(Group("g2") + "\\Supported Locales", "fr_FR", "ISO8859_1");
  SetString(Group("g2") + "\\Supported Locales", "de_DE", "PlatformDefault");
  SetNumber(Group("g2"), "LocaleBasedGroupingSeperator", 1);
  SetString(Group("g3"), "DefaultLocale", "fr_FR");  // no supported locales: skipped whole

  // Earlier groups win: fr_FR keeps UTF-8 from g1 although g2 names another charset. The entry for
  // de_DE in g1 is dropped as invalid, so the one from g2 applies. The trailing semicolon adds no
  // group.
  TQComPtr<TQAppNLSPreferences> p(new TQAppNLSPreferences(ctx.get(), "g1;g3;g2;"));
  EXPECT_EQ(p->IsValid(), 1);
  char buf[128];
  EXPECT_EQ(p->GetCharsetForLocale("fr_FR", buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "UTF-8");
  EXPECT_EQ(p->GetCharsetForLocale("en_US", buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "ISO_8859-1:1987");
  EXPECT_EQ(p->GetCharsetForLocale("de_DE", buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "ISO_8859-1:1987");
  EXPECT_EQ(p->GetCharsetForLocale("xx_XX", buf, sizeof buf), TQ_E_FAIL);
  // The number is set in g2 alone, so settings missing from the first group are filled from a
  // later one.
  EXPECT_EQ(p->IsLocaleBasedGroupingSeperator(), 1);
  // The bad default is dropped; the first supported locale stands in.
  EXPECT_EQ(p->GetDefaultLocale(buf, sizeof buf), TQ_S_OK);
  EXPECT_NE(std::string(buf), "it_IT");
  EXPECT_NE(std::string(buf), "");

  // Round trip through the form.
  auto form = Pack(static_cast<ITQMarshal*>(p.get()));
  EXPECT_EQ(form[1], 0x6C);
  TQComPtr<TQAppNLSPreferences> q(new TQAppNLSPreferences());
  ASSERT_EQ(q->Unmarshal(form.data(), form.size()), TQ_S_OK);
  // An unpacked object does not report itself valid, although it packs to the same bytes as the
  // valid original.
  EXPECT_EQ(q->IsValid(), 0);
  EXPECT_EQ(Pack(static_cast<ITQMarshal*>(q.get())), form);
  form.pop_back();
  EXPECT_EQ(q->Unmarshal(form.data(), form.size()), TQ_E_FAIL);
  q.reset();
  p.reset();

  // A group without supported locales contributes nothing, not even its default locale.
  TQComPtr<TQAppNLSPreferences> none(new TQAppNLSPreferences(ctx.get(), "g3"));
  EXPECT_EQ(none->GetDefaultLocale(buf, sizeof buf), TQ_E_FAIL);
}

TEST_F(NLSEnvTest, GroupsReadFromTheRegistryFile) {
  // mkdtemp replaces the trailing X characters in place, so the template must be a writable array.
  char tmpl[] = "/tmp/tqnlsenv.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(std::system(("mkdir -p " + dir + "/registry && : > " + dir + "/registry/reg.dat").c_str()), 0);
  const char* old = std::getenv("TQ_ROOTDIR");
  // Copied before the variable changes, since setenv may invalidate the pointer returned by
  // getenv.
  std::string saved = old != nullptr ? old : "";
  // Set before the store is created, so that it works on the temporary directory.
  setenv("TQ_ROOTDIR", dir.c_str(), 1);
  TQComPtr<ITQModuleGDS> store;
  ASSERT_EQ(TQModuleGDSBasic(store.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> fileRoot;
  ASSERT_EQ(store->GetLocalRoot(fileRoot.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> k;
  ASSERT_EQ(fileRoot->CreateSubKey("NLS\\App NLS Setup\\fileapp\\Supported Locales", "", 0, k.put()), TQ_S_OK);
  k->SetValue("de_DE", 1, reinterpret_cast<const unsigned char*>("UTF-8"), 6);
  k.reset();
  ASSERT_EQ(fileRoot->CreateSubKey("NLS\\App NLS Setup\\fileapp", "", 0, k.put()), TQ_S_OK);
  k->SetValue("DefaultLocale", 1, reinterpret_cast<const unsigned char*>("de_DE"), 6);
  k.reset();
  // Replaces the in-memory tree as the root that preferences are read from.
  ctx->SetObject("IID_ITQGDSKey_Root", 0, 0, 0, fileRoot.get(), nullptr, nullptr, 0);

  TQComPtr<TQAppNLSPreferences> p(new TQAppNLSPreferences(ctx.get(), "fileapp"));
  char buf[64];
  // The default charset is the one listed for the default locale, de_DE.
  EXPECT_EQ(p->GetDefaultCharset(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "UTF-8");
  EXPECT_EQ(p->GetDefaultLocale(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "de_DE");
  p.reset();

  // The context must let go of the file root before the key, the store and the directory are
  // removed.
  ctx->SetObject("IID_ITQGDSKey_Root", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  fileRoot.reset();
  store.reset();
  setenv("TQ_ROOTDIR", saved.c_str(), 1);
  std::system(("rm -rf " + dir).c_str());
}

// The groups of an application logic come from the binder as its class's
// bind data 120, read through the binder module over a temporary reg.dat.
TEST_F(NLSEnvTest, ApplicationLogicGroupsComeFromTheBinder) {
  char out[64];
  GUID g{};
  EXPECT_EQ(TQGetAppLogicApplicationGroups(ctx.get(), g, out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "genericapp");
  g.Data1 = 7;
  // Five bytes hold "gene" and the terminator; a short buffer cuts the text without an error.
  EXPECT_EQ(TQGetAppLogicApplicationGroups(ctx.get(), g, out, 5), TQ_S_OK) << "no binder in the context";
  EXPECT_STREQ(out, "gene");

  char tmpl[] = "/tmp/tqnlsbind.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(std::system(("mkdir -p " + dir + "/registry && : > " + dir + "/registry/reg.dat").c_str()), 0);
  const char* old = std::getenv("TQ_ROOTDIR");
  std::string saved = old != nullptr ? old : "";
  setenv("TQ_ROOTDIR", dir.c_str(), 1);
  TQComPtr<ITQModuleGDS> store;
  ASSERT_EQ(TQModuleGDSBasic(store.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> fileRoot;
  ASSERT_EQ(store->GetLocalRoot(fileRoot.put()), TQ_S_OK);
  const std::string R = TQ_PRODUCT_ROOT_KEY;
  // Creates the key and, when a name is given, writes one string value with its terminator. A null
  // name creates just the key.
  auto put = [&](const std::string& path, const char* name, const char* value) {
    TQComPtr<ITQGDSKey> k;
    ASSERT_EQ(fileRoot->CreateSubKey(path.c_str(), "", 0, k.put()), TQ_S_OK) << path;
    if (name != nullptr) {
      EXPECT_EQ(
          k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(value), TQULONG(std::strlen(value) + 1)),
          TQ_S_OK);
    }
  };
  // One class with groups, one without bind data.
  const GUID withGroups{0x5EC70001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  const GUID without{0x5EC70002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Both classes get a definition and an implementation key, but only the first gets value 120, so
  // the lookup can find a registered class without groups.
  for (const GUID* c : {&withGroups, &without}) {
    char text[64];
    ASSERT_EQ(TQGUIDToString(*c, text, sizeof text), TQ_S_OK);
    put(R + "\\ClassDef\\" + text, nullptr, nullptr);
    put(R + "\\ClassImp\\" + text + "\\1.0", "2000", "applogic");
    if (c == &withGroups) put(R + "\\ClassImp\\" + text + "\\1.0", "120", "g1;g2");
  }

  void* lib = dlopen(tqtest::LibPath("binder").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  TQComPtr<IClassFactory> cf;
  // The order matters: the library gives a class factory, the factory the module, and the module
  // must be initialized with the store before it creates a binder.
  ASSERT_EQ(TQLibraryCreateClassFactory(lib, CLSID_TQModuleBinder_Basic, cf.put()), TQ_S_OK);
  TQComPtr<ITQModuleBinder> mod;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleBinder, mod.put_void()), TQ_S_OK);
  cf.reset();
  ASSERT_EQ(mod->Init(store.get()), TQ_S_OK);
  TQComPtr<ITQObject> o;
  ASSERT_EQ(mod->CreateBinder(o.put()), TQ_S_OK);
  // From here on the same lookup finds a binder; the earlier calls ran without one.
  ctx->SetObject("IID_ITQBinder", 0, 0, 0, o.get(), nullptr, nullptr, 0);

  // The identifier used here has no class keys, so the lookup falls back to the default name, as
  // it does for a class without bind data.
  EXPECT_EQ(TQGetAppLogicApplicationGroups(ctx.get(), g, out, sizeof out), TQ_S_OK) << "unregistered class";
  EXPECT_STREQ(out, "genericapp");
  EXPECT_EQ(TQGetAppLogicApplicationGroups(ctx.get(), without, out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "genericapp");
  EXPECT_EQ(TQGetAppLogicApplicationGroups(ctx.get(), withGroups, out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "g1;g2");
  EXPECT_EQ(TQGetAppLogicApplicationGroups(ctx.get(), withGroups, out, 3), TQ_S_OK);
  EXPECT_STREQ(out, "g1");

  // The groups name the application's preference groups, in order.
  SetString(Group("g1") + "\\Supported Locales", "fr_FR", "UTF-8");
  SetString(Group("g1"), "DefaultLocale", "fr_FR");
  SetString(Group("g2") + "\\Supported Locales", "de_DE", "UTF-8");
  SetString(Group("g2"), "DefaultLocale", "de_DE");
  // Built from the class identifier instead of a group list. The lookup gives "g1;g2", so the
  // default locale of g1 wins over de_DE from g2.
  TQComPtr<TQAppNLSPreferences> p(new TQAppNLSPreferences(ctx.get(), withGroups));
  char buf[64];
  EXPECT_EQ(p->GetDefaultLocale(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "fr_FR");
  p.reset();

  // Released from the outside in: the context's entry, the binder, its module, and then the keys
  // and store the module was initialized with.
  ctx->SetObject("IID_ITQBinder", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  o.reset();
  mod.reset();  // the binder library stays loaded: its module binders live on
  fileRoot.reset();
  store.reset();
  setenv("TQ_ROOTDIR", saved.c_str(), 1);
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(NLSEnvTest, InitPreferencesHonoursOverridableFlagAndCacheReloads) {
  TestClock clock;
  SetString(Group("capp") + "\\Supported Locales", "fr_FR", "UTF-8");
  SetString(Group("capp"), "DefaultLocale", "fr_FR");
  TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(ctx.get()));
  // With the flag at 0 the application may still change the locale, but the operating charset
  // stays as it was.
  env->SetOperatingCharsetOverridableFlag(0);
  EXPECT_EQ(env->InitNLSPreferencesForApp("capp"), TQ_S_OK);
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingLocale, env.get()), "fr_FR");
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingCharset, env.get()), "ISO_8859-1:1987");
  // The reset turns the flag back to 1, so the same call now also takes the charset.
  env->ResetNLSEnvironment();
  EXPECT_EQ(env->InitNLSPreferencesForApp("capp"), TQ_S_OK);
  EXPECT_EQ(Get(&ITQNLSEnvironment::GetOperatingCharset, env.get()), "UTF-8");
  env.reset();

  TQComPtr<ITQAppNLSPreferences> a(TQAppNLSPrefsCacheManager::GetAppNLSPreferences(ctx.get(), "capp"));
  // Five seconds after loading, the cache hands out the same object; at eleven seconds in total it
  // has loaded a new one.
  clock.AdvanceSeconds(5);
  TQComPtr<ITQAppNLSPreferences> b(TQAppNLSPrefsCacheManager::GetAppNLSPreferences(ctx.get(), "capp"));
  EXPECT_EQ(a.get(), b.get());
  clock.AdvanceSeconds(6);
  TQComPtr<ITQAppNLSPreferences> c(TQAppNLSPrefsCacheManager::GetAppNLSPreferences(ctx.get(), "capp"));
  // The old object is still referenced here, so a different address really means a reload.
  EXPECT_NE(a.get(), c.get());
  a.reset();
  b.reset();
  c.reset();
  // A group list of 256 characters is too long for the cache and yields null.
  EXPECT_EQ(TQAppNLSPrefsCacheManager::GetAppNLSPreferences(ctx.get(), std::string(256, 'a').c_str()), nullptr);

  // Many threads while the element reloads.
  clock.AdvanceSeconds(11);
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        // Each thread takes and drops its own reference, so an object replaced by a reload must
        // stay alive while another thread uses it.
        TQComPtr<ITQAppNLSPreferences> p(TQAppNLSPrefsCacheManager::GetAppNLSPreferences(ctx.get(), "capp"));
        if (p) {
          got++;
          p.reset();
        }
      }
    });
  // Joined before the context and clock go away, because the threads use the captured context by
  // reference.
  for (auto& t : ts) t.join();
  // 8 threads with 50 rounds each make 400, so no call may return null, even during the reload.
  EXPECT_EQ(got.load(), 400);
}

}  // namespace
