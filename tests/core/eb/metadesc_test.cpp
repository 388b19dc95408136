// Deployment, session and entity descriptors, control descriptors and
// method access lists.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metafixture.h"

namespace ebtest {
namespace {

// Checks how bean metadata is read and written through descriptors, and whether the store agrees.
// A test asks mgr_ for a session or entity descriptor, read-only or writable, takes control
// descriptors and access lists from it, and compares their answers with the raw keys reached
// through ClassKey, because a descriptor may answer from what it has cached. SetUp deploys bean A
// for every test, so the stored version and interface names are known at the start. MetaACL uses
// the same setup for the access lists.
class MetaDesc : public MetaEnv {
 protected:
  void SetUp() override {
    MetaEnv::SetUp();
    Deploy(kBeanA, "HomeA", "com.x.Remote");
  }
  TQComPtr<ITQEBMetaSession> Session(char readOnly) {
    TQComPtr<ITQEBMetaSession> s;
    EXPECT_EQ(mgr_->GetSessionDescriptor(kBeanA, readOnly, nullptr, 0, s.put()), TQ_S_OK);
    return s;
  }
  // The current version's session descriptor key.
  TQComPtr<ITQGDSKey> DescKey() { return ClassKey(kBeanA, "1\\SessionDescriptor"); }
  // A string value below the class key, whatever its length, or "<none>".
  std::string ClassKeyValue(const GUID& g, const std::string& below, const char* name) {
    TQComPtr<ITQGDSKey> k = ClassKey(g, below);
    std::string buf(8192, '\0');
    TQULONG type = 0, len = TQULONG(buf.size());
    std::string out = "<none>";
    if (k->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf.data()), &len) == TQ_S_OK) out = buf.c_str();
    return out;
  }
};

// Every write through a read-only descriptor is refused with 0x8024000d and
// leaves the store as it was; what it hands out is read-only too.
TEST_F(MetaDesc, ReadOnlyRefusesEveryWrite) {
  // First a writable descriptor stores a control descriptor, a property and a grant. Without them
  // the deletes and writes below could fail just because there was nothing to work on.
  TQComPtr<ITQEBMetaSession> w = Session(0);
  TQComPtr<ITQEBMetaControl> made;
  ASSERT_EQ(w->CreateControlDescriptor("kept", nullptr, 0, made.put()), TQ_S_OK);
  made.reset();
  TQComPtr<ITQValList> props(TQCreateValList());
  props->SetValString("k", "old");
  ASSERT_EQ(w->SetProperties(props.get()), TQ_S_OK);
  props.reset();
  TQComPtr<ITQEBACL> grant;
  ASSERT_EQ(w->CreateACLEntry("m", nullptr, 0, grant.put()), TQ_S_OK);
  ASSERT_EQ(grant->SetAllowedIdentity(0, "alice"), TQ_S_OK);
  grant.reset();
  w.reset();

  TQComPtr<ITQEBMetaSession> s = Session(1);
  EXPECT_EQ(s->SetBeanHomeName("X"), TQ_E_FAIL);
  EXPECT_EQ(s->SetIsReentrant(1), TQ_E_FAIL);
  EXPECT_EQ(s->SetPassivationTimeout(5), TQ_E_FAIL);
  EXPECT_EQ(s->SetSessionTimeout(5), TQ_E_FAIL);
  EXPECT_EQ(s->SetIsThreadSafe(1), TQ_E_FAIL);
  EXPECT_EQ(s->SetNamedVal("Free", 3), TQ_E_FAIL);
  EXPECT_EQ(s->SetNamedStringVal("Free", "x"), TQ_E_FAIL);
  unsigned char bytes[2] = {1, 2};
  EXPECT_EQ(s->SetNamedBinaryVal("Free", bytes, 2), TQ_E_FAIL);
  TQComPtr<ITQValList> list(TQCreateValList());
  list->SetValString("k", "v");
  EXPECT_EQ(s->SetProperties(list.get()), TQ_E_FAIL);
  list.reset();
  TQComPtr<ITQEBMetaControl> c;
  EXPECT_EQ(s->CreateControlDescriptor("m", nullptr, 0, c.put()), TQ_E_FAIL);
  // A refused create must also leave the caller's pointer null, so that nobody goes on with an
  // object that does not exist.
  EXPECT_EQ(c.get(), nullptr);
  EXPECT_EQ(s->DeleteControlDescriptor("kept", nullptr, 0), TQ_E_FAIL);
  // Reading stays possible. The control descriptor that comes back must have inherited the
  // read-only state, as the next line tests.
  ASSERT_EQ(s->GetControlDescriptorByMethod("kept", nullptr, 0, c.put()), TQ_S_OK);
  EXPECT_EQ(c->SetPassByValue(1), TQ_E_FAIL);
  c.reset();
  TQComPtr<ITQEBACL> acl;
  EXPECT_EQ(s->CreateACLEntry("m", nullptr, 0, acl.put()), TQ_E_FAIL);
  EXPECT_EQ(acl.get(), nullptr);
  EXPECT_EQ(s->DeleteACLEntry("m", nullptr, 0), TQ_E_FAIL);
  ASSERT_EQ(s->GetACLByMethod("m", nullptr, 0, acl.put()), TQ_S_OK);
  EXPECT_EQ(acl->SetAllowedIdentity(0, "bob"), TQ_E_FAIL);
  EXPECT_EQ(acl->ClearAllowedIdentities(), TQ_E_FAIL);
  acl.reset();
  // The method's list is still there: alice in, bob out.
  ASSERT_EQ(s->GetACLByMethod("m", nullptr, 0, acl.put()), TQ_S_OK);
  TQComPtr<ITQPrincipal> alice(tqtest::NewBeanPrincipal(&rec_, "alice"));
  TQComPtr<ITQPrincipal> bob(tqtest::NewBeanPrincipal(&rec_, "bob"));
  TQULONG r = 0;
  EXPECT_EQ(acl->IsAuthorized(alice.get(), &r), TQ_S_OK);
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(acl->IsAuthorized(bob.get(), &r), TQ_S_OK);
  EXPECT_EQ(r, 2u);
  alice.reset();
  bob.reset();
  acl.reset();
  // Flush of a read-only descriptor writes nothing.
  EXPECT_EQ(s->Flush(), TQ_S_OK);
  // Flush on a writable descriptor raises the minor number, as FlushKeepsTheWholeMinor shows, so a
  // version that is still 1.1 means that nothing was written.
  EXPECT_EQ(CurrentVersionText(kBeanA), "1.1");
  char home[16] = "";
  EXPECT_EQ(s->GetBeanHomeName(home, sizeof home), TQ_S_OK);
  EXPECT_STREQ(home, "HomeA");
  // "HomeA" needs 6 bytes with its NUL, one more than is offered.
  EXPECT_NE(s->GetBeanHomeName(home, 5), TQ_S_OK);  // too small: the store's error
  s.reset();

  TQComPtr<ITQGDSKey> k = DescKey();
  TQULONG v = 0;
  // The refused writes all used names that were not in the store before, so a value "Free" or a
  // control key "m" found here could only come from them.
  EXPECT_NE(k->GetValue("Free", &v, nullptr, nullptr), TQ_S_OK);
  EXPECT_EQ(ClassKeyValue(kBeanA, "1\\SessionDescriptor\\BeanProperties", "k"), "old");
  TQComPtr<ITQGDSKey> controls = ClassKey(kBeanA, "1\\SessionDescriptor\\ControlDescriptors");
  TQComPtr<ITQGDSKey> sub;
  EXPECT_EQ(controls->GetSubKey("kept", sub.put()), TQ_S_OK);
  sub.reset();
  EXPECT_NE(controls->GetSubKey("m", sub.put()), TQ_S_OK);
  controls.reset();
}

TEST_F(MetaDesc, CachedNumbersAndDefaults) {
  TQComPtr<ITQGDSKey> k = DescKey();
  // Any number other than zero counts as true: the stored 7 is read as 1.
  SetNumber(k.get(), "IsReentrant", 7);
  TQComPtr<ITQEBMetaSession> s = Session(1);
  char c = 0;
  EXPECT_EQ(s->GetIsReentrant(&c), TQ_S_OK);
  EXPECT_EQ(c, 1);
  TQULONG v = 5;
  // No "SessionTimeout": the container default, written back as 14400.
  EXPECT_EQ(s->GetSessionTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 14400u);
  EXPECT_EQ(s->GetPassivationTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 60u);
  // State management type has no default.
  EXPECT_NE(s->GetStateManagementType(&v), TQ_S_OK);
  s.reset();

  // A stored 0 is treated like a missing value and gives the default of 14400 again. The reading
  // is done by a new descriptor, so that numbers the earlier one had already read play no part.
  SetNumber(k.get(), "SessionTimeout", 0);
  SetNumber(k.get(), "StateManagementType", 1);
  TQComPtr<ITQEBMetaSession> w = Session(0);
  EXPECT_EQ(w->GetSessionTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 14400u);
  EXPECT_EQ(w->GetStateManagementType(&v), TQ_S_OK);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(w->SetSessionTimeout(30), TQ_S_OK);
  EXPECT_EQ(w->GetSessionTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 30u);
  EXPECT_EQ(w->SetIsThreadSafe(5), TQ_S_OK);
  // Reads the raw key to show that the flag is brought to 0 or 1 when it is written: the 5 given
  // above is stored as 1.
  EXPECT_EQ(TQEBMetaGetNamedVal(k.get(), "IsThreadSafe", &v), TQ_S_OK);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(w->GetSessionTimeout(nullptr), TQ_E_INVALIDARG);
}

TEST_F(MetaDesc, EntityPassivationDefaultIsTheTransportTimeout) {
  TQComPtr<ITQEBMetaEntity> e;
  ASSERT_EQ(mgr_->CreateEntityDescriptor(kBeanB, nullptr, nullptr, 0, e.put()), TQ_S_OK);
  // The two defaults get different values, 77 and 11, so that the result tells which one the
  // entity descriptor used. A session descriptor has 60 here by default.
  ASSERT_EQ(admin_->SetDefaultTransportTimeout(77), TQ_S_OK);
  ASSERT_EQ(admin_->SetDefaultPassivationTimeout(11), TQ_S_OK);
  TQULONG v = 0;
  EXPECT_EQ(e->GetPassivationTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(e->SetPrimaryKeyClassName("com.x.Key"), TQ_S_OK);
  char name[32] = "";
  EXPECT_EQ(e->GetPrimaryKeyClassName(name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "com.x.Key");
  // Once the descriptor has a value of its own, that value wins and the transport timeout is no
  // longer asked for.
  EXPECT_EQ(e->SetPassivationTimeout(9), TQ_S_OK);
  EXPECT_EQ(e->GetPassivationTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 9u);
}

TEST_F(MetaDesc, FlushKeepsTheWholeMinor) {
  TQComPtr<ITQGDSKey> k = ClassKey(kBeanA);
  // 255 is the largest number one byte holds. If the minor number were kept in a byte, the next
  // Flush would store 1.0 in place of 1.256.
  SetString(k.get(), "CurrentVersion", "1.255");
  TQComPtr<ITQEBMetaDeployment> d;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, d.put()), TQ_S_OK);
  EXPECT_EQ(d->Flush(), TQ_S_OK);
  EXPECT_EQ(String(k.get(), "CurrentVersion"), "1.256");
  TQULONG v = 0;
  EXPECT_EQ(d->GetCurrentVersion(&v), TQ_S_OK);
  EXPECT_EQ(v, TQEBVersion(1, 256));
  // The second Flush has to count on from 256, which shows that the larger number is also read
  // back whole and not only written.
  EXPECT_EQ(d->Flush(), TQ_S_OK);
  EXPECT_EQ(String(k.get(), "CurrentVersion"), "1.257");
}

TEST_F(MetaDesc, PropertiesSkipNumbersAndLog) {
  TQComPtr<ITQGDSKey> props = ClassKey(kBeanA, "1\\SessionDescriptor\\BeanProperties");
  SetString(props.get(), "color", "blue");
  SetNumber(props.get(), "count", 3);
  props.reset();
  TQComPtr<ITQEBMetaSession> s = Session(1);
  TQComPtr<ITQValList> list;
  ASSERT_EQ(s->GetProperties(list.put()), TQ_S_OK);
  char v[32] = "";
  EXPECT_EQ(list->GetValString("color", v, sizeof v), TQ_S_OK);
  EXPECT_STREQ(v, "blue");
  // A number among the properties does not make the whole read fail: it is left out, the text
  // value beside it is still returned, and one log line names it.
  EXPECT_NE(list->GetValString("count", v, sizeof v), TQ_S_OK);
  EXPECT_EQ(Logged("count"), 1);
  list.reset();
}

// What a holder writes into a property list it was handed, or into the list
// it gave SetProperties, changes neither the store nor what any other
// holder reads: a read-only descriptor hands each holder a copy, and
// SetProperties keeps a copy of the list it stored.
TEST_F(MetaDesc, PropertyListsHandedOutOrGivenStayApart) {
  TQComPtr<ITQEBMetaSession> w = Session(0);
  TQComPtr<ITQValList> given(TQCreateValList());
  given->SetValString("dsn", "prod-db");
  ASSERT_EQ(w->SetProperties(given.get()), TQ_S_OK);
  // Gives back what one descriptor reads for "dsn", with different texts for no list at all and
  // for a list without the value, so a failed comparison shows which it was.
  auto dsn = [](ITQEBMetaSession* d) {
    TQComPtr<ITQValList> l;
    if (d->GetProperties(l.put()) != TQ_S_OK || !l) return std::string("<no list>");
    char v[64] = "";
    return l->GetValString("dsn", v, sizeof v) == TQ_S_OK ? std::string(v) : std::string("<none>");
  };
  // The caller's later writes stay in its own list.
  given->SetValString("dsn", "attacker-db");
  EXPECT_EQ(dsn(w.get()), "prod-db");
  given.reset();

  TQComPtr<ITQEBMetaSession> r = Session(1);
  TQComPtr<ITQValList> mine;
  ASSERT_EQ(r->GetProperties(mine.put()), TQ_S_OK);
  mine->SetValString("dsn", "attacker-db");
  mine->SetValString("extra", "x");
  mine.reset();
  TQComPtr<ITQEBMetaSession> other = Session(1);
  // The descriptor whose list was changed is asked again, together with a new one. The first would
  // show a cache that had been handed out, the second a change that had reached the store.
  for (ITQEBMetaSession* d : {r.get(), other.get()}) {
    EXPECT_EQ(dsn(d), "prod-db");
    TQComPtr<ITQValList> l;
    ASSERT_EQ(d->GetProperties(l.put()), TQ_S_OK);
    char v[8] = "";
    // The added name must be missing too: keeping "dsn" alone could also be the result of merging
    // the changed list into the stored one.
    EXPECT_NE(l->GetValString("extra", v, sizeof v), TQ_S_OK);
  }
  EXPECT_EQ(ClassKeyValue(kBeanA, "1\\SessionDescriptor\\BeanProperties", "dsn"), "prod-db");
}

// A refused SetProperties leaves the stored properties and the cache as they
// were: a value the store refuses, a value that is not a string.
TEST_F(MetaDesc, FailedSetPropertiesKeepsWhatWasStored) {
  TQComPtr<ITQEBMetaSession> s = Session(0);
  TQComPtr<ITQValList> good(TQCreateValList());
  good->SetValString("a", "1");
  good->SetValString("b", "2");
  ASSERT_EQ(s->SetProperties(good.get()), TQ_S_OK);
  TQComPtr<ITQValList> got;
  ASSERT_EQ(s->GetProperties(got.put()), TQ_S_OK);
  EXPECT_NE(got.get(), good.get());  // a copy of what was stored
  char kept[8] = "";
  EXPECT_EQ(got->GetValString("b", kept, sizeof kept), TQ_S_OK);
  EXPECT_STREQ(kept, "2");
  got.reset();

  // Each case first gives "a" a new value that would be accepted and then adds the one the call
  // must refuse. An implementation that writes item by item would already have stored "changed"
  // when it stops.
  struct Case {
    const char* what;
    void (*fill)(ITQValList*);
  } cases[] = {
      {"a line break the store refuses",
       [](ITQValList* l) {
         l->SetValString("a", "changed");
         l->SetValString("x", "line\nbreak");
       }},
      {"a number",
       [](ITQValList* l) {
         l->SetValString("a", "changed");
         l->SetValInt("n", 5);
       }},
      {"a name too long for the store",
       [](ITQValList* l) {
         l->SetValString("a", "changed");
         l->SetValString(std::string(300, 'n').c_str(), "v");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQComPtr<ITQValList> bad(TQCreateValList());
    c.fill(bad.get());
    EXPECT_NE(s->SetProperties(bad.get()), TQ_S_OK);
    bad.reset();
    // The raw key shows what the store kept, and the GetProperties call below shows what the
    // descriptor remembers. Both have to stay at the old set, since either could be changed
    // without the other.
    EXPECT_EQ(ClassKeyValue(kBeanA, "1\\SessionDescriptor\\BeanProperties", "a"), "1");
    EXPECT_EQ(ClassKeyValue(kBeanA, "1\\SessionDescriptor\\BeanProperties", "b"), "2");
    ASSERT_EQ(s->GetProperties(got.put()), TQ_S_OK);
    char v[32] = "";
    EXPECT_EQ(got->GetValString("a", v, sizeof v), TQ_S_OK);
    EXPECT_STREQ(v, "1");
    EXPECT_EQ(got->GetValString("b", v, sizeof v), TQ_S_OK);
    EXPECT_STREQ(v, "2");
    TQULONG n = 0;
    EXPECT_EQ(got->Count(&n), TQ_S_OK);
    // Still two entries, so neither the refused name nor a leftover of an earlier case has joined
    // the list.
    EXPECT_EQ(n, 2u);
  }
  good.reset();
  EXPECT_EQ(s->SetProperties(nullptr), TQ_E_INVALIDARG);
}

// Long properties are stored whole and read back whole, and one long value
// hides none of the others.
TEST_F(MetaDesc, LongPropertiesAreNeitherCutNorHiding) {
  const std::string longValue(1500, 'v');
  // 255 characters is a name length the store takes, while FailedSetPropertiesKeepsWhatWasStored
  // has a name of 300 refused.
  const std::string name255(255, 'n');
  TQComPtr<ITQEBMetaSession> s = Session(0);
  TQComPtr<ITQValList> list(TQCreateValList());
  list->SetValString("first", "1");
  list->SetValString("long", longValue.c_str());
  list->SetValString(name255.c_str(), "named");
  // Set after the long value and the long name, so that a read which gave up at one of them would
  // miss it, and the count of 4 would not be reached.
  list->SetValString("last", "2");
  ASSERT_EQ(s->SetProperties(list.get()), TQ_S_OK);
  list.reset();
  s.reset();
  EXPECT_EQ(ClassKeyValue(kBeanA, "1\\SessionDescriptor\\BeanProperties", "long"), longValue);

  TQComPtr<ITQEBMetaSession> r = Session(1);  // a fresh descriptor reads the store
  TQComPtr<ITQValList> got;
  ASSERT_EQ(r->GetProperties(got.put()), TQ_S_OK);
  TQULONG n = 0;
  EXPECT_EQ(got->Count(&n), TQ_S_OK);
  EXPECT_EQ(n, 4u);
  std::string buf(4096, '\0');
  EXPECT_EQ(got->GetValString("long", buf.data(), TQULONG(buf.size())), TQ_S_OK);
  EXPECT_EQ(std::string(buf.c_str()), longValue);
  EXPECT_EQ(got->GetValString(name255.c_str(), buf.data(), TQULONG(buf.size())), TQ_S_OK);
  EXPECT_STREQ(buf.c_str(), "named");
  EXPECT_EQ(got->GetValString("last", buf.data(), TQULONG(buf.size())), TQ_S_OK);
  EXPECT_STREQ(buf.c_str(), "2");
  got.reset();
  r.reset();

  // A value longer than the store holds is refused, not cut.
  TQComPtr<ITQEBMetaSession> w = Session(0);
  TQComPtr<ITQValList> huge(TQCreateValList());
  huge->SetValString("big", std::string(5000, 'h').c_str());
  EXPECT_NE(w->SetProperties(huge.get()), TQ_S_OK);
  huge.reset();
  // The refused call must not have removed the earlier set on its way: "long" is still whole and
  // no part of "big" was written.
  EXPECT_EQ(ClassKeyValue(kBeanA, "1\\SessionDescriptor\\BeanProperties", "long"), longValue);
  EXPECT_EQ(ClassKeyValue(kBeanA, "1\\SessionDescriptor\\BeanProperties", "big"), "<none>");
}

// A process killed at any moment of SetProperties leaves the registry file
// with the old properties or the new ones, whole: never a part of a set,
// never none.
TEST_F(MetaDesc, SetPropertiesKilledLeavesOneWholeSet) {
  constexpr int kCount = 20;
  // Writes the generation number into every value, for example "g1001-07-" and padding for p07 in
  // generation 1001. Values from two calls can then be told apart in the file.
  auto fill = [](ITQValList* l, int gen) {
    for (int i = 0; i < kCount; ++i) {
      char name[8], value[48];
      std::snprintf(name, sizeof name, "p%02d", i);
      std::snprintf(value, sizeof value, "g%d-%02d-padding-padding-padding", gen, i);
      l->SetValString(name, value);
    }
  };
  // The generation every property of "BeanProperties" in the file carries,
  // or why there is none.
  const std::string regdat = dir_ + "/registry/reg.dat";
  auto storedGeneration = [&](std::string* why) -> int {
    std::ifstream in(regdat);
    std::string line;
    bool inside = false, seen = false;
    std::vector<std::string> names;
    int gen = -1;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
      // The file is read as lines of fields parted by tabs. A line whose first field is not "0"
      // opens a key and has the key's name in the second field; a "0" line is a value of the key
      // opened last, with its name in the second field and its text in the fourth. Lines with
      // fewer than four fields are passed over.
      if (f.size() < 4) continue;
      if (f[0] != "0") {
        inside = f[1] == "BeanProperties";
        seen = seen || inside;
        continue;
      }
      if (!inside) continue;
      names.push_back(f[1]);
      int g = -1, idx = -1;
      // The first value sets gen, and each later one has to match it. After "g1001-00-", a value
      // "g1002-01-" ends the search as mixed, and so does a text that does not have this form.
      if (std::sscanf(f[3].c_str(), "g%d-%d-", &g, &idx) != 2 || (gen != -1 && g != gen)) {
        *why = "mixed: " + f[3];
        return -1;
      }
      gen = g;
    }
    if (!seen) {
      *why = "no BeanProperties";
      return -1;
    }
    // Fewer names than kCount would be a set that was only partly written, even if all its values
    // are of one generation.
    if (names.size() != kCount) {
      *why = std::to_string(names.size()) + " of " + std::to_string(kCount) + " properties";
      return -1;
    }
    return gen;
  };

  TQComPtr<ITQEBMetaSession> s = Session(0);
  TQComPtr<ITQValList> first(TQCreateValList());
  fill(first.get(), 0);
  // The time of one call is measured on the machine at hand and sets the range of the random
  // delays below.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(s->SetProperties(first.get()), TQ_S_OK);
  const long long callUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  first.reset();
  std::string why;
  ASSERT_EQ(storedGeneration(&why), 0) << why;

  std::mt19937 rng(12345);
  // Kills spread over a few calls' time, so that most land inside one.
  std::uniform_int_distribution<long long> delay(0, std::max<long long>(3 * callUs, 2000));
  int changed = 0, last = 0;
  constexpr int kTries = 40;
  for (int t = 0; t < kTries; ++t) {
    // The writer tells when its first call has returned; the kill comes at a
    // random moment of the calls after it, however slow the machine.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child works on its own copy of s and never leaves this block except by the kill or by
    // _exit. _exit skips the exit handlers and destructors of the test process, which must run in
    // the parent only.
    if (pid == 0) {
      close(ready[0]);
      // Try 0 starts at generation 1001 and try 1 at 2001, so the number found in the file also
      // hints at the writer it came from. None of them is 0, the generation stored before the
      // loop.
      for (int gen = 1 + 1000 * (t + 1);; ++gen) {
        TQComPtr<ITQValList> l(TQCreateValList());
        fill(l.get(), gen);
        if (s->SetProperties(l.get()) != TQ_S_OK) _exit(3);
        if (ready[1] >= 0) {
          (void)!write(ready[1], "r", 1);
          close(ready[1]);
          // Marks the signal as sent. Later rounds then neither write to the pipe nor close a
          // descriptor that is already closed.
          ready[1] = -1;
        }
      }
    }
    // The parent has to close its own writing end. Otherwise the read below would wait forever if
    // the child stopped before its first call was done, since the end of a pipe is reported only
    // when no writer is left.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer's first call failed";
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child has to have died by the signal. If SetProperties had failed it would have left
    // with status 3, and the file would say nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    int gen = storedGeneration(&why);
    // Any generation will do, as it depends on when the kill came. What is checked is that there
    // is exactly one, with all its properties.
    ASSERT_GE(gen, 0) << "try " << t << ": " << why;
    if (gen != last) ++changed;
    last = gen;
  }
  // If the file had never changed, every check above would have passed on the first set alone and
  // proved nothing.
  EXPECT_GT(changed, 0);
  // And the store reads the file back as a whole set (once its refresh
  // time has passed, it looks at the file again).
  s.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  TQComPtr<ITQEBMetaSession> r = Session(1);
  TQComPtr<ITQValList> got;
  ASSERT_EQ(r->GetProperties(got.put()), TQ_S_OK);
  TQULONG n = 0;
  EXPECT_EQ(got->Count(&n), TQ_S_OK);
  EXPECT_EQ(n, TQULONG(kCount));
}

TEST_F(MetaDesc, ControlDescriptors) {
  TQComPtr<ITQEBMetaSession> s = Session(0);
  TQComPtr<ITQEBMetaControl> c;
  ASSERT_EQ(s->CreateControlDescriptor("doWork", nullptr, 0, c.put()), TQ_S_OK);
  EXPECT_EQ(c->SetIndex(0), TQ_S_OK);
  // As with the other flags, a number that is not zero is stored as 1, which is what
  // GetPassByValue gives below.
  EXPECT_EQ(c->SetPassByValue(9), TQ_S_OK);
  EXPECT_EQ(c->SetIsolationLevel(2), TQ_S_OK);
  c.reset();
  // A null method name stands for the bean's default descriptor, which is kept under the name
  // "DEFAULT".
  ASSERT_EQ(s->CreateControlDescriptor(nullptr, nullptr, 0, c.put()), TQ_S_OK);
  EXPECT_EQ(c->SetTransactionAttribute(4), TQ_S_OK);
  c.reset();

  TQComPtr<ITQEBMetaControl> m;
  ASSERT_EQ(s->GetControlDescriptorByMethod("doWork", nullptr, 0, m.put()), TQ_S_OK);
  char pbv = 0;
  EXPECT_EQ(m->GetPassByValue(&pbv), TQ_S_OK);
  EXPECT_EQ(pbv, 1);
  TQComPtr<ITQEBMetaControl> again;
  ASSERT_EQ(s->GetControlDescriptorByMethod("doWork", nullptr, 0, again.put()), TQ_S_OK);
  // Compares addresses: a second lookup by name, and then one by index, must give the object
  // already handed out and not another one for the same key.
  EXPECT_EQ(m.get(), again.get());
  again.reset();
  ASSERT_EQ(s->GetControlDescriptorAtIndex(0, nullptr, 0, again.put()), TQ_S_OK);
  EXPECT_EQ(m.get(), again.get());
  again.reset();
  // No fall-back to "DEFAULT" for a method without its own key.
  ITQEBMetaControl* none = nullptr;
  EXPECT_NE(s->GetControlDescriptorByMethod("other", nullptr, 0, &none), TQ_S_OK);
  EXPECT_EQ(none, nullptr);
  TQComPtr<ITQEBMetaControl> def;
  ASSERT_EQ(s->GetControlDescriptorByMethod(nullptr, nullptr, 0, def.put()), TQ_S_OK);
  TQULONG v = 0;
  EXPECT_EQ(def->GetTransactionAttribute(&v), TQ_S_OK);
  EXPECT_EQ(v, 4u);
  char name[16] = "";
  EXPECT_EQ(def->GetMethodName(name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "DEFAULT");
  // The default has no "Index": the index search stops at the store's status.
  EXPECT_NE(s->GetControlDescriptorAtIndex(5, nullptr, 0, &none), TQ_S_OK);
  def.reset();

  // Names and named values.
  EXPECT_EQ(m->GetMethodName(name, 6), TQ_E_INVALIDARG);
  // "doWork" and its NUL take 7 bytes, so 7 is the smallest size that works and the 6 above is
  // refused.
  EXPECT_EQ(m->GetMethodName(name, 7), TQ_S_OK);
  EXPECT_EQ(m->GetMethodName(nullptr, 7), TQ_E_INVALIDARG);
  // Control descriptors refuse free named values even when they are writable, unlike the session
  // descriptors in NamedValues.
  EXPECT_EQ(m->GetNamedVal("x", &v), TQ_E_FAIL);
  EXPECT_EQ(m->SetNamedStringVal("x", "y"), TQ_E_FAIL);
  m.reset();

  EXPECT_EQ(s->DeleteControlDescriptor("doWork", nullptr, 0), TQ_S_OK);
  TQComPtr<ITQGDSKey> k = ClassKey(kBeanA, "1\\SessionDescriptor\\ControlDescriptors");
  ITQGDSKey* gone = nullptr;
  // Looks into the store itself, because the descriptor could have forgotten the method while its
  // key was still there.
  EXPECT_NE(k->GetSubKey("doWork", &gone), TQ_S_OK);
  k.reset();
}

// What a descriptor remembers between lookups that the store answers (a
// method without a control key of its own, the remote interface name that
// names access lists) follows changes made straight in the store.
TEST_F(MetaDesc, LookupsFollowTheStore) {
  TQComPtr<ITQEBMetaSession> s = Session(1);
  TQComPtr<ITQEBMetaControl> c;
  // More methods than are remembered, each looked for twice.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      const std::string method = "later" + std::to_string(i);
      // Twenty misses in each of two rounds. The second round must give the same answer, whether
      // the descriptor still remembers that a method has no key or has to ask the store again.
      EXPECT_EQ(s->GetControlDescriptorByMethod(method.c_str(), nullptr, 0, c.put()), TQ_E_FAIL) << method;
      EXPECT_EQ(c.get(), nullptr);
    }
  }
  // The key is made behind the back of s, which was told twice that it does not exist. The next
  // lookup through the same s has to find it.
  TQComPtr<ITQGDSKey> k = ClassKey(kBeanA, "1\\SessionDescriptor\\ControlDescriptors\\later19");
  SetNumber(k.get(), "AlwaysPassByValue", 1);
  k.reset();
  ASSERT_EQ(s->GetControlDescriptorByMethod("later19", nullptr, 0, c.put()), TQ_S_OK);
  char byValue = 0;
  EXPECT_EQ(c->GetPassByValue(&byValue), TQ_S_OK);
  EXPECT_EQ(byValue, 1);
  c.reset();
  // A neighbouring method stays missing, so the change in the store was not taken as a sign that
  // every remembered miss is now a hit.
  EXPECT_EQ(s->GetControlDescriptorByMethod("later18", nullptr, 0, c.put()), TQ_E_FAIL);

  TQComPtr<ITQEBACL> acl;
  ASSERT_EQ(s->GetACLByMethod("m", nullptr, 0, acl.put()), TQ_S_OK);
  // A list's name is "EJB:", the remote interface name, a dot and the method. The bean's default
  // list has neither the dot nor a method.
  EXPECT_EQ(static_cast<TQEBACL*>(acl.get())->Name(), "EJB:com.x.Remote.m");
  acl.reset();
  ASSERT_EQ(s->GetACLByMethod("m", nullptr, 0, acl.put()), TQ_S_OK);
  EXPECT_EQ(static_cast<TQEBACL*>(acl.get())->Name(), "EJB:com.x.Remote.m");
  acl.reset();
  k = DescKey();
  SetString(k.get(), "RemoteInterfaceName", "com.y.Other");
  ASSERT_EQ(s->GetACLByMethod("m", nullptr, 0, acl.put()), TQ_S_OK);
  EXPECT_EQ(static_cast<TQEBACL*>(acl.get())->Name(), "EJB:com.y.Other.m");
  acl.reset();
  ASSERT_EQ(s->GetACLByMethod(nullptr, nullptr, 0, acl.put()), TQ_S_OK);
  EXPECT_EQ(static_cast<TQEBACL*>(acl.get())->Name(), "EJB:com.y.Other") << "the bean's default list";
  acl.reset();
  ASSERT_EQ(k->DeleteValue("RemoteInterfaceName"), TQ_S_OK);
  // With the interface name gone no list name can be formed. The descriptor must say so and not go
  // on using the name it read before.
  EXPECT_EQ(s->GetACLByMethod("m", nullptr, 0, acl.put()), TQ_E_INVALIDARG);
  k.reset();
}

TEST_F(MetaDesc, ControlDescriptorByStorePosition) {
  TQComPtr<ITQEBMetaSession> w = Session(0);
  for (const char* m : {"alpha", "beta"}) {
    TQComPtr<ITQEBMetaControl> c;
    ASSERT_EQ(w->CreateControlDescriptor(m, nullptr, 0, c.put()), TQ_S_OK);
    // The stored indexes 10 and 20 are far from the store positions 0 and 1, so the test can tell
    // which of the two meanings a lookup used.
    EXPECT_EQ(c->SetIndex(std::strcmp(m, "alpha") == 0 ? 10 : 20), TQ_S_OK);
  }
  EXPECT_EQ(w->Flush(), TQ_S_OK);
  w.reset();
  // A fresh descriptor has an empty list: the store's enumeration decides.
  TQComPtr<ITQEBMetaSession> s = Session(1);
  TQComPtr<ITQEBMetaControl> c;
  // No descriptor has index 1, so the number is taken as a position in the store's enumeration and
  // means the second key.
  ASSERT_EQ(s->GetControlDescriptorAtIndex(1, nullptr, 0, c.put()), TQ_S_OK);
  char name[16] = "";
  EXPECT_EQ(c->GetMethodName(name, sizeof name), TQ_S_OK);
  TQULONG index = 0;
  EXPECT_EQ(c->GetIndex(&index), TQ_S_OK);
  // Which of the two methods comes second is up to the store, so the test accepts either but
  // requires the index that belongs to the name.
  EXPECT_EQ(index, std::strcmp(name, "alpha") == 0 ? 10u : 20u);
  const ITQEBMetaControl* listed = c.get();  // compared by identity below
  c.reset();
  // Now in the list, found by its stored "Index".
  TQComPtr<ITQEBMetaControl> again;
  ASSERT_EQ(s->GetControlDescriptorAtIndex(index, nullptr, 0, again.put()), TQ_S_OK);
  EXPECT_EQ(again.get(), listed);
  again.reset();
  // 7 is neither a stored index nor a position among two keys, so both ways of looking must fail.
  EXPECT_NE(s->GetControlDescriptorAtIndex(7, nullptr, 0, again.put()), TQ_S_OK);
}

TEST_F(MetaDesc, RunAsIdentity) {
  TQComPtr<ITQEBMetaSession> s = Session(0);
  TQComPtr<ITQEBMetaControl> c;
  ASSERT_EQ(s->CreateControlDescriptor("m", nullptr, 0, c.put()), TQ_S_OK);
  EXPECT_EQ(c->SetRunAsIdentity("alice"), TQ_S_OK);
  // An unknown name is refused before it is stored: the raw value read below is still "alice".
  EXPECT_NE(c->SetRunAsIdentity("nobody"), TQ_S_OK);
  EXPECT_EQ(c->SetRunAsIdentity(""), TQ_E_INVALIDARG);
  TQComPtr<ITQGDSKey> k = ClassKey(kBeanA, "1\\SessionDescriptor\\ControlDescriptors\\m");
  EXPECT_EQ(String(k.get(), "RunAsId"), "alice");
  k.reset();
  char buf[16] = "";
  EXPECT_EQ(c->GetRunAsIdentity(buf, 5), TQ_E_INVALIDARG);  // exactly "alice", no room for the NUL
  EXPECT_EQ(c->GetRunAsIdentity(buf, 6), TQ_S_OK);
  EXPECT_STREQ(buf, "alice");
  TQComPtr<ITQPrincipal> p;
  ASSERT_EQ(c->GetRunAsPrincipal(p.put()), TQ_S_OK);
  EXPECT_EQ(p->GetPrincipalName(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "alice");
  p.reset();
  c.reset();
}

TEST_F(MetaDesc, NamedValues) {
  TQComPtr<ITQEBMetaSession> s = Session(0);
  TQULONG v = 41;
  // A missing value is not an error here. The call succeeds and leaves the variable alone, so a
  // caller must set its own default, 41 in this case, before asking.
  EXPECT_EQ(s->GetNamedVal("Missing", &v), TQ_S_OK);
  EXPECT_EQ(v, 41u);
  EXPECT_EQ(s->SetNamedVal("N", 8), TQ_S_OK);
  EXPECT_EQ(s->GetNamedVal("N", &v), TQ_S_OK);
  EXPECT_EQ(v, 8u);
  unsigned char data[3] = {1, 2, 3};
  EXPECT_EQ(s->SetNamedBinaryVal("B", data, 3), TQ_S_OK);
  // The size can be asked for first, so a caller knows how much room to give the read that
  // follows.
  EXPECT_EQ(s->GetNamedBinaryValSize("B", &v), TQ_S_OK);
  EXPECT_EQ(v, 3u);
  unsigned char back[3] = {};
  EXPECT_EQ(s->GetNamedBinaryVal("B", back, 3), TQ_S_OK);
  EXPECT_EQ(std::memcmp(back, data, 3), 0);
  EXPECT_EQ(s->SetNamedBinaryVal(nullptr, data, 3), TQ_E_INVALIDARG);
  ITQEBACL* acl = nullptr;
  EXPECT_EQ(s->GetACLAtIndex(0, nullptr, 0, &acl), TQ_E_FAIL);
  EXPECT_EQ(acl, nullptr);
}

class MetaACL : public MetaDesc {};

TEST_F(MetaACL, AuthorizationFollowsGrants) {
  TQComPtr<ITQEBMetaSession> s = Session(1);
  TQComPtr<ITQEBACL> acl;
  ASSERT_EQ(s->GetACLByMethod("doWork", nullptr, 0, acl.put()), TQ_S_OK);
  EXPECT_EQ(static_cast<TQEBACL*>(acl.get())->Name(), "EJB:com.x.Remote.doWork");
  TQComPtr<ITQPrincipal> alice(tqtest::NewBeanPrincipal(&rec_, "alice"));
  TQComPtr<ITQPrincipal> bob(tqtest::NewBeanPrincipal(&rec_, "bob"));
  TQULONG r = 0;
  EXPECT_EQ(acl->IsAuthorized(alice.get(), &r), TQ_S_OK);
  // No list exists yet for this method, and the answer is 4. It differs from the 1 for a name on
  // the list and the 2 for a name missing from an existing list, which lets the caller go on to
  // the default list.
  EXPECT_EQ(r, 4u);
  acl.reset();

  TQComPtr<ITQEBMetaSession> w = Session(0);
  ASSERT_EQ(w->CreateACLEntry("doWork", nullptr, 0, acl.put()), TQ_S_OK);
  EXPECT_EQ(acl->SetAllowedIdentity(0, "alice"), TQ_S_OK);
  // Granting the same name twice is allowed, and the list itself is added only once, as the
  // recorded calls show.
  EXPECT_EQ(acl->SetAllowedIdentity(0, "alice"), TQ_S_OK);
  EXPECT_EQ(Recorded("acldomain.AddACL \"EJB:com.x.Remote.doWork\""), 1);
  acl.reset();

  ASSERT_EQ(w->GetACLByMethod("doWork", nullptr, 0, acl.put()), TQ_S_OK);
  EXPECT_EQ(acl->IsAuthorized(alice.get(), &r), TQ_S_OK);
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(acl->IsAuthorized(bob.get(), &r), TQ_S_OK);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(acl->IsAuthorized(nullptr, &r), TQ_E_INVALIDARG);
  char name[16] = "";
  EXPECT_EQ(acl->GetAllowedIdentity(0, name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "alice");
  // There is one identity, so index 1 is past the end. After the list has been cleared, even index
  // 0 gives another status, TQ_E_FAIL.
  EXPECT_EQ(acl->GetAllowedIdentity(1, name, sizeof name), TQ_E_INVALIDARG);
  // The size rule is the same as for control descriptors, 7 bytes for "doWork", but the status for
  // too little room is TQ_E_OUTOFMEMORY here and TQ_E_INVALIDARG there.
  EXPECT_EQ(acl->GetMethodName(name, 6), TQ_E_OUTOFMEMORY);
  EXPECT_EQ(acl->GetMethodName(name, 7), TQ_S_OK);
  EXPECT_STREQ(name, "doWork");
  EXPECT_EQ(acl->GetIndex(&r), TQ_E_FAIL);
  EXPECT_EQ(acl->SetNamedVal("x", 1), TQ_E_FAIL);
  EXPECT_EQ(acl->SetAllowedIdentity(0, nullptr), TQ_E_INVALIDARG);
  EXPECT_NE(acl->SetAllowedIdentity(0, "nobody"), TQ_S_OK);

  // Clearing empties the list and the identities this object had read.
  EXPECT_EQ(acl->ClearAllowedIdentities(), TQ_S_OK);
  EXPECT_EQ(acl->GetAllowedIdentity(0, name, sizeof name), TQ_E_FAIL);
  acl.reset();

  EXPECT_EQ(w->DeleteACLEntry("doWork", nullptr, 0), TQ_S_OK);
  // Deleting is not repeatable without notice: the second call finds no list and reports it.
  EXPECT_NE(w->DeleteACLEntry("doWork", nullptr, 0), TQ_S_OK);
  alice.reset();
  bob.reset();
}

// Access lists asked for one after another from one descriptor: each is as a
// new one, whatever the last one read or was asked for, and one still held
// is never handed out again.
TEST_F(MetaACL, AccessListsHandedOutInTurnAreEachAsNew) {
  TQComPtr<ITQEBMetaSession> w = Session(0), r = Session(1);
  auto grant = [&](const char* who) {
    TQComPtr<ITQEBACL> acl;
    ASSERT_EQ(w->CreateACLEntry("doWork", nullptr, 0, acl.put()), TQ_S_OK);
    // The index 0 does not choose a place to overwrite. Granting alice and then bob this way gives
    // a list with alice at 0 and bob at 1, as the reads below show.
    EXPECT_EQ(acl->SetAllowedIdentity(0, who), TQ_S_OK);
  };
  auto method = [](ITQEBACL* acl) {
    char name[16] = "?";
    EXPECT_EQ(acl->GetMethodName(name, sizeof name), TQ_S_OK);
    return std::string(name);
  };
  grant("alice");
  char who[16] = "";
  TQComPtr<ITQEBACL> acl;
  ASSERT_EQ(r->GetACLByMethod("doWork", nullptr, 0, acl.put()), TQ_S_OK);
  ASSERT_EQ(acl->GetAllowedIdentity(0, who, sizeof who), TQ_S_OK);  // reads the list and its identities
  EXPECT_STREQ(who, "alice");
  // This read happens while alice is alone on the list. It fixes what the object knows, so that
  // the same read after bob's grant can reveal old contents.
  EXPECT_EQ(acl->GetAllowedIdentity(1, who, sizeof who), TQ_E_INVALIDARG);
  acl.reset();
  grant("bob");
  ASSERT_EQ(r->GetACLByMethod("doWork", nullptr, 0, acl.put()), TQ_S_OK);
  EXPECT_EQ(acl->GetAllowedIdentity(1, who, sizeof who), TQ_S_OK) << "the list read for the last one came back";
  EXPECT_STREQ(who, "bob");
  EXPECT_EQ(acl->SetAllowedIdentity(0, "carol"), TQ_E_FAIL) << "still read-only";

  TQComPtr<ITQEBACL> whole;
  ASSERT_EQ(r->GetACLByMethod(nullptr, nullptr, 0, whole.put()), TQ_S_OK);
  // acl is still held, so the second list must be another object. Using the first one again would
  // change the name and method under its holder.
  EXPECT_NE(whole.get(), acl.get());
  EXPECT_EQ(static_cast<TQEBACL*>(whole.get())->Name(), "EJB:com.x.Remote");
  EXPECT_EQ(static_cast<TQEBACL*>(acl.get())->Name(), "EJB:com.x.Remote.doWork");
  EXPECT_EQ(method(acl.get()), "doWork");
  EXPECT_EQ(method(whole.get()), "");
  acl.reset();
  whole.reset();
  for (const char* m :
       {static_cast<const char*>(nullptr), "doWork", static_cast<const char*>(nullptr), "doWork", "doWork"}) {
    // The order of names switches between the whole bean and the method and also repeats the
    // method, so a method name or list name left from the round before would show up in either
    // direction.
    ASSERT_EQ(r->GetACLByMethod(m, nullptr, 0, acl.put()), TQ_S_OK);
    EXPECT_EQ(static_cast<TQEBACL*>(acl.get())->Name(), m ? "EJB:com.x.Remote.doWork" : "EJB:com.x.Remote");
    EXPECT_EQ(method(acl.get()), m ? m : "");
    acl.reset();
  }
  // Another remote interface name of the same length in the store: the next
  // list is named by it.
  ASSERT_EQ(w->SetRemoteInterfaceClassName("com.x.Remotf"), TQ_S_OK);
  // "doWorX" is as long as "doWork", just as the new interface name is as long as the old one. A
  // check that compared only lengths would hand out the wrong name.
  for (const char* m : {"doWork", "doWork", "doWorX"}) {
    ASSERT_EQ(r->GetACLByMethod(m, nullptr, 0, acl.put()), TQ_S_OK);
    EXPECT_EQ(static_cast<TQEBACL*>(acl.get())->Name(), std::string("EJB:com.x.Remotf.") + m);
    acl.reset();
  }
}

TEST_F(MetaACL, NamesAndMissingServices) {
  TQEBACL whole(module_.get(), 0, "R", nullptr);
  EXPECT_EQ(whole.Name(), "EJB:R");
  char name[8] = "x";
  EXPECT_EQ(whole.GetMethodName(name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "");
  // This one is writable but has no interface name. The write must fail because no list name can
  // be formed, not because of a read-only state.
  TQEBACL nameless(module_.get(), 0, nullptr, "m");
  EXPECT_EQ(nameless.SetAllowedIdentity(0, "alice"), TQ_E_FAIL);
  EXPECT_EQ(nameless.Delete(), TQ_E_FAIL);
  TQEBACL readOnly(module_.get(), 1, "R", "m");
  EXPECT_EQ(readOnly.SetAllowedIdentity(0, "alice"), TQ_E_FAIL);
  EXPECT_EQ(readOnly.ClearAllowedIdentities(), TQ_E_FAIL);

  // A bean without a remote interface name has no access lists.
  TQComPtr<ITQEBMetaSession> s;
  ASSERT_EQ(mgr_->CreateSessionDescriptor(kBeanB, nullptr, nullptr, 0, s.put()), TQ_S_OK);
  ITQEBACL* acl = nullptr;
  EXPECT_EQ(s->GetACLByMethod("m", nullptr, 0, &acl), TQ_E_INVALIDARG);
}

// Every write method of every object a read-only descriptor hands out (the
// session and entity descriptors, their control descriptors by method, by
// position and the default one, their access lists by method and for the
// whole bean) is refused with 0x8024000d and changes neither the store nor
// the stored access lists: who was denied stays denied.
TEST_F(MetaACL, EveryWriteOfWhatAReadOnlyDescriptorHandsOutIsRefused) {
  {
    TQComPtr<ITQEBMetaEntity> made;
    ASSERT_EQ(mgr_->CreateEntityDescriptor(kBeanB, nullptr, nullptr, 0, made.put()), TQ_S_OK);
    ASSERT_EQ(made->SetRemoteInterfaceClassName("com.x.RemoteB"), TQ_S_OK);
    ASSERT_EQ(made->SetBeanHomeName(GuidText(kHomeGuid).c_str()), TQ_S_OK);  // what administration reads
    ASSERT_EQ(made->Flush(), TQ_S_OK);
  }
  auto descriptors = [&](char readOnly) {
    TQComPtr<ITQEBMetaSession> s;
    TQComPtr<ITQEBMetaEntity> e;
    EXPECT_EQ(mgr_->GetSessionDescriptor(kBeanA, readOnly, nullptr, 0, s.put()), TQ_S_OK);
    EXPECT_EQ(mgr_->GetEntityDescriptor(kBeanB, readOnly, nullptr, 0, e.put()), TQ_S_OK);
    return std::make_pair(s, e);
  };
  {
    // The same grant and control descriptor are made for both beans, once for a method and once
    // for the whole bean, so that every object type asked for below exists in the store.
    auto [ws, we] = descriptors(0);
    for (ITQEBMetaDeployment* w :
         {static_cast<ITQEBMetaDeployment*>(ws.get()), static_cast<ITQEBMetaDeployment*>(we.get())}) {
      for (const char* method : {"kept", static_cast<const char*>(nullptr)}) {
        TQComPtr<ITQEBMetaControl> c;
        ASSERT_EQ(w->CreateControlDescriptor(method, nullptr, 0, c.put()), TQ_S_OK);
        TQComPtr<ITQEBACL> acl;
        ASSERT_EQ(w->CreateACLEntry(method, nullptr, 0, acl.put()), TQ_S_OK);
        ASSERT_EQ(acl->SetAllowedIdentity(0, "alice"), TQ_S_OK);
      }
    }
  }

  auto [s, e] = descriptors(1);
  std::vector<TQComPtr<ITQEBMetaControl>> controls;
  std::vector<TQComPtr<ITQEBACL>> acls;
  for (ITQEBMetaDeployment* d :
       {static_cast<ITQEBMetaDeployment*>(s.get()), static_cast<ITQEBMetaDeployment*>(e.get())}) {
    // By position first: the positions of descriptors already handed out
    // are read from their "Index" values, which these have none of.
    TQComPtr<ITQEBMetaControl> c;
    ASSERT_EQ(d->GetControlDescriptorAtIndex(0, nullptr, 0, c.put()), TQ_S_OK);
    controls.push_back(c);
    for (const char* method : {"kept", static_cast<const char*>(nullptr)}) {
      ASSERT_EQ(d->GetControlDescriptorByMethod(method, nullptr, 0, c.put()), TQ_S_OK);
      controls.push_back(c);
      TQComPtr<ITQEBACL> acl;
      ASSERT_EQ(d->GetACLByMethod(method, nullptr, 0, acl.put()), TQ_S_OK);
      acls.push_back(acl);
    }
  }

  // One write to try: a label for the failure message, the call itself and its expected status.
  // Only Flush has an expected status other than TQ_E_FAIL, as it succeeds without writing.
  struct Row {
    std::string what;
    std::function<TQSTATUS()> write;
    TQSTATUS expected = TQ_E_FAIL;
  };
  std::vector<Row> rows;
  // Static, so the lambdas can use the array without capturing it, and it is certainly there when
  // they run later.
  static unsigned char bytes[2] = {1, 2};
  // Adds the three named-value writes for any object type that has them. The lambdas hold only the
  // bare pointer, so s, e, controls and acls must keep their objects until all rows have run.
  auto named = [&rows](const std::string& who, auto* o) {
    rows.push_back({who + " SetNamedVal", [o] { return o->SetNamedVal("Free", 3); }});
    rows.push_back({who + " SetNamedStringVal", [o] { return o->SetNamedStringVal("Free", "x"); }});
    rows.push_back({who + " SetNamedBinaryVal", [o] { return o->SetNamedBinaryVal("Free", bytes, 2); }});
  };
  TQComPtr<ITQValList> props(TQCreateValList());
  props->SetValString("k", "v");
  for (ITQEBMetaDeployment* d :
       {static_cast<ITQEBMetaDeployment*>(s.get()), static_cast<ITQEBMetaDeployment*>(e.get())}) {
    const std::string who = d == s.get() ? "session" : "entity";
    ITQValList* list = props.get();
    rows.push_back({who + " SetBeanHomeName", [d] { return d->SetBeanHomeName("X"); }});
    rows.push_back({who + " SetHomeInterfaceClassName", [d] { return d->SetHomeInterfaceClassName("X"); }});
    rows.push_back({who + " SetEnterpriseBeanClassName", [d] { return d->SetEnterpriseBeanClassName("X"); }});
    rows.push_back({who + " SetRemoteInterfaceClassName", [d] { return d->SetRemoteInterfaceClassName("X"); }});
    rows.push_back({who + " SetPropertiesName", [d] { return d->SetPropertiesName("X"); }});
    rows.push_back({who + " SetProperties", [d, list] { return d->SetProperties(list); }});
    rows.push_back({who + " SetIsReentrant", [d] { return d->SetIsReentrant(1); }});
    rows.push_back({who + " SetPassivationTimeout", [d] { return d->SetPassivationTimeout(5); }});
    rows.push_back({who + " CreateControlDescriptor", [d] {
                      TQComPtr<ITQEBMetaControl> c;
                      return d->CreateControlDescriptor("new", nullptr, 0, c.put());
                    }});
    rows.push_back(
        {who + " DeleteControlDescriptor", [d] { return d->DeleteControlDescriptor("kept", nullptr, 0); }});
    rows.push_back({who + " DeleteControlDescriptor default",
                    [d] { return d->DeleteControlDescriptor(nullptr, nullptr, 0); }});
    rows.push_back({who + " CreateACLEntry", [d] {
                      TQComPtr<ITQEBACL> acl;
                      return d->CreateACLEntry("new", nullptr, 0, acl.put());
                    }});
    rows.push_back({who + " DeleteACLEntry", [d] { return d->DeleteACLEntry("kept", nullptr, 0); }});
    rows.push_back({who + " DeleteACLEntry whole", [d] { return d->DeleteACLEntry(nullptr, nullptr, 0); }});
    named(who, d);
    rows.push_back({who + " Flush (writes nothing)", [d] { return d->Flush(); }, TQ_S_OK});
  }
  ITQEBMetaSession* session = s.get();
  rows.push_back({"session SetSessionTimeout", [session] { return session->SetSessionTimeout(5); }});
  rows.push_back({"session SetStateManagementType", [session] { return session->SetStateManagementType(1); }});
  rows.push_back({"session SetIsThreadSafe", [session] { return session->SetIsThreadSafe(1); }});
  ITQEBMetaEntity* entity = e.get();
  rows.push_back({"entity SetPrimaryKeyClassName", [entity] { return entity->SetPrimaryKeyClassName("K"); }});
  TQComPtr<ITQEBMetaAdminInfo> info;
  ASSERT_EQ(mgr_->GetAdminInfo(kBeanB, 1, nullptr, 0, info.put()), TQ_S_OK);
  ITQEBMetaAdminInfo* i = info.get();
  rows.push_back({"admin info SetVersion", [i] { return i->SetVersion(2, 0); }});
  rows.push_back({"admin info SetName", [i] { return i->SetName("X"); }});
  rows.push_back({"admin info SetGUID", [i] { return i->SetGUID(kBeanB); }});
  rows.push_back({"admin info SetIsEnabled", [i] { return i->SetIsEnabled(0); }});
  for (std::size_t i = 0; i < controls.size(); ++i) {
    ITQEBMetaControl* c = controls[i].get();
    const std::string who = "control " + std::to_string(i);
    rows.push_back({who + " SetIsolationLevel", [c] { return c->SetIsolationLevel(2); }});
    rows.push_back({who + " SetTransactionAttribute", [c] { return c->SetTransactionAttribute(2); }});
    rows.push_back({who + " SetRunAsMode", [c] { return c->SetRunAsMode(1); }});
    rows.push_back({who + " SetIndex", [c] { return c->SetIndex(7); }});
    rows.push_back({who + " SetPassByValue", [c] { return c->SetPassByValue(1); }});
    rows.push_back({who + " SetRunAsIdentity", [c] { return c->SetRunAsIdentity("alice"); }});
    named(who, c);
  }
  for (std::size_t i = 0; i < acls.size(); ++i) {
    ITQEBACL* a = acls[i].get();
    const std::string who = "access list " + std::to_string(i);
    rows.push_back({who + " SetIndex", [a] { return a->SetIndex(1); }});
    rows.push_back({who + " SetAllowedIdentity", [a] { return a->SetAllowedIdentity(0, "bob"); }});
    rows.push_back({who + " ClearAllowedIdentities", [a] { return a->ClearAllowedIdentities(); }});
    rows.push_back({who + " Delete", [a] { return a->Delete(); }});
    named(who, a);
  }

  TQComPtr<ITQGDSStamp> stamps;
  // The stamp changes with a write to the store, so equal stamps before and after a call show that
  // nothing was written, wherever it might have gone.
  ASSERT_EQ(root_->QueryInterface(IID_ITQGDSStamp, stamps.put_void()), TQ_S_OK);
  // Grants go through the access list service, whose calls the recorder notes. They are counted
  // separately because the store's stamp is no witness for them.
  auto listWrites = [this] {
    int n = 0;
    for (const auto& line : rec_.Calls())
      if (line.rfind("acldomain.AddACL", 0) == 0 || line.rfind("acldomain.RemoveACL", 0) == 0) ++n;
    return n;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::uint64_t before = 0, after = 0;
    ASSERT_EQ(stamps->GetChangeStamp(&before), TQ_S_OK);
    // Both marks are taken anew for each row, so a write is blamed on the call that made it and
    // not on the rows after it.
    const int writes = listWrites();
    EXPECT_EQ(row.write(), row.expected);
    ASSERT_EQ(stamps->GetChangeStamp(&after), TQ_S_OK);
    EXPECT_EQ(after, before) << "the store changed";
    EXPECT_EQ(listWrites(), writes) << "a stored access list changed";
  }

  TQComPtr<ITQPrincipal> alice(tqtest::NewBeanPrincipal(&rec_, "alice"));
  TQComPtr<ITQPrincipal> bob(tqtest::NewBeanPrincipal(&rec_, "bob"));
  for (ITQEBMetaDeployment* d :
       {static_cast<ITQEBMetaDeployment*>(s.get()), static_cast<ITQEBMetaDeployment*>(e.get())}) {
    for (const char* method : {"kept", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(method != nullptr ? method : "whole bean");
      TQComPtr<ITQEBACL> acl;
      // The lists are read afresh after all the refused calls. Alice still being granted rules out
      // a clear or delete that went through, and bob still being refused rules out a grant.
      ASSERT_EQ(d->GetACLByMethod(method, nullptr, 0, acl.put()), TQ_S_OK);
      TQULONG r = 0;
      EXPECT_EQ(acl->IsAuthorized(alice.get(), &r), TQ_S_OK);
      EXPECT_EQ(r, 1u);
      EXPECT_EQ(acl->IsAuthorized(bob.get(), &r), TQ_S_OK);
      EXPECT_EQ(r, 2u);
    }
  }
}

TEST_F(MetaACL, ConcurrentGrantsAllStay) {
  const char* names[] = {"u0", "u1", "u2", "u3"};
  for (int round = 0; round < 20; ++round) {
    // A new method name in each round means that the four threads also compete to create the list,
    // and not only to add to one that exists.
    const std::string method = "m" + std::to_string(round);
    std::vector<std::thread> threads;
    for (const char* who : names) {
      threads.emplace_back([this, who, method] {
        // Each thread has its own object for the same list name, so a lock kept inside one object
        // could not protect them. If two of them read the list, added a name and wrote it back
        // unguarded, one grant would be lost.
        TQComPtr<TQEBACL> acl(new TQEBACL(module_.get(), 0, "R", method.c_str()));
        EXPECT_EQ(acl->SetAllowedIdentity(0, who), TQ_S_OK);
        acl.reset();
      });
    }
    for (auto& t : threads) t.join();
    // A further object reads the result, since the ones used for writing might have answered from
    // what they remembered themselves.
    TQComPtr<TQEBACL> check(new TQEBACL(module_.get(), 0, "R", method.c_str()));
    for (const char* who : names) {
      TQComPtr<ITQPrincipal> p(tqtest::NewBeanPrincipal(&rec_, who));
      TQULONG r = 0;
      EXPECT_EQ(check->IsAuthorized(p.get(), &r), TQ_S_OK);
      EXPECT_EQ(r, 1u) << who << " in round " << round;
    }
  }
}

}  // namespace
}  // namespace ebtest
