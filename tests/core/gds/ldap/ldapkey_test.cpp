// Store keys in the test directory: paths to DNs, the entry schema the keys
// write, and each key operation against the directory without a cache.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <chrono>

#include "core/gds/ldap/ldapkey.h"
#include "ldaptestlog.h"
#include "ldaptestpeer.h"
#include "tqstatus.h"

namespace {

// Put in place of LDAPEnv::pause by the fixture, so that waits made through that hook return at
// once.
void noPause(unsigned) {}

// Gives a loopback port with no listener behind it, for a server that cannot be reached. Binding
// to port 0 lets the system choose a free port; getsockname must read it before close gives it up,
// and ntohs turns it into host order.
int DeadPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST(LdapKeyDN, PathsBecomeDNsFromTheLastComponent) {
  struct Case {
    const char* path;
    const char* dn;
  } cases[] = {
      {"A\\B\\C", "cn=C,cn=B,cn=A,o=D"},
      {"\\A\\B", "cn=B,cn=A,o=D"},
      {"A", "cn=A,o=D"},
      {"A\\\\B", "cn=B,cn=,cn=A,o=D"},
  };
  // The path runs from the outermost key inwards and a DN the other way, so A\B\C begins with
  // cn=C. One leading backslash is dropped, but an empty component in the middle stays as "cn=".
  for (const Case& c : cases) {
    std::string dn;
    EXPECT_TRUE(tqldap_build_dn(&dn, c.path, "o=D")) << c.path;
    EXPECT_EQ(dn, c.dn) << c.path;
  }
  // 1023 characters fit, one more does not.
  std::string dn, parent(1023 - 7, 'x');  // "cn=abc," before it
  // "cn=abc," is 7 characters and the parent 1016, together 1023. With "abcd" it is 1024, which
  // fails and clears the result left by the call before.
  EXPECT_TRUE(tqldap_build_dn(&dn, "abc", parent.c_str()));
  EXPECT_EQ(dn.size(), 1023u);
  EXPECT_FALSE(tqldap_build_dn(&dn, "abcd", parent.c_str()));
  EXPECT_TRUE(dn.empty());
  std::string deep;
  // Each "ab" adds "cn=ab,", 6 characters, so 300 of them come to 1800 and the limit is passed in
  // the middle of the path.
  for (int i = 0; i < 300; ++i) deep += "ab\\";
  EXPECT_FALSE(tqldap_build_dn(&dn, deep.c_str(), "o=D"));
  // Characters with a meaning in a DN are refused, not passed on.
  for (const char* path :
       {"B,cn=A", "A\\B,cn=C", "a+sn=b", "x=y", "q\"", "l<", "g>", "s;", " lead", "trail ", "#hash", "A\\ B"}) {
    // The string is emptied as well as false returned, so a caller that ignores the result does
    // not go on with a half-built DN.
    EXPECT_FALSE(tqldap_build_dn(&dn, path, "o=D")) << path;
    EXPECT_TRUE(dn.empty()) << path;
  }
  // A space or '#' matters to a DN at the edge of a name; inside, or for '#' at the end, it is
  // plain text and passes unchanged.
  EXPECT_TRUE(tqldap_build_dn(&dn, "in side#", "o=D"));
  EXPECT_EQ(dn, "cn=in side#,o=D");
}

// Each test works in a subtree named after itself, so tests do not see each other's entries.
// backend_ is the code under test and runs without a cache; peer_ is a second way into the same
// directory, used to check what was really written or removed and not what the keys report.
class LdapKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DsReady()) << "the directory server fixture did not run: " << TQLDAP_SERVER_ENV;
    LDAPEnv::pause = noPause;
    root_ = std::string("cn=") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "," +
            DsSuffix();
    peer_ = std::make_unique<DsPeer>();
    ASSERT_EQ(peer_->rc(), LDAP_SUCCESS);
    // A run that was cut short leaves its subtree behind, and adding the root again would then
    // fail because the entry exists.
    peer_->DeleteTree(root_);
    ASSERT_EQ(peer_->Add(root_), LDAP_SUCCESS);
    backend_.reset(new LDAPBackEnd("keys", root_.c_str()));
    backend_->addServer(new LDAPServer("127.0.0.1", DsPort(), DsBindDN().c_str(), DsPassword().c_str(), 30));
    // Borrowed from the backend: the tests do not release key_, and it must not be used after
    // backend_ is reset.
    key_ = backend_->getRootKey();
    ASSERT_NE(key_, nullptr);
  }
  void TearDown() override {
    backend_.reset();
    // TearDown runs also when an ASSERT in SetUp stopped it early, so peer_ may be null or not
    // connected.
    if (peer_ != nullptr && peer_->rc() == LDAP_SUCCESS) peer_->DeleteTree(root_);
  }
  // The length includes the NUL, so "hello" is passed as 6 bytes. Tests that need text without its
  // NUL call SetValue directly.
  TQSTATUS SetString(ITQGDSKey* k, const char* name, const char* text) {
    return k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(text), TQULONG(std::strlen(text) + 1));
  }
  TQSTATUS SetNumber(ITQGDSKey* k, const char* name, TQLONG v) {
    return k->SetValue(name, 4, reinterpret_cast<const unsigned char*>(&v), 4);
  }
  // The cast relies on the key having come from an LDAPBackEnd; the interface itself has no dn().
  std::string Dn(ITQGDSKey* k) { return static_cast<LDAPKey*>(k)->dn(); }

  LdapLogCapture log_;
  std::string root_;
  std::unique_ptr<DsPeer> peer_;
  TQComPtr<LDAPBackEnd> backend_;
  ITQGDSKey* key_ = nullptr;
};

// A value is an entry of its own below its key. Type 1 is written as "S" and type 4 as "I",
// numbers as signed decimal text, and a null name as cn=hsUnnamed.
TEST_F(LdapKeys, ValuesAreEntriesWithTypeTextAndWriter) {
  ASSERT_EQ(SetString(key_, "S", "hello"), TQ_S_OK);
  ASSERT_EQ(SetNumber(key_, "N", 7), TQ_S_OK);
  ASSERT_EQ(SetNumber(key_, "M", -1), TQ_S_OK);
  ASSERT_EQ(SetString(key_, nullptr, "unnamed"), TQ_S_OK);
  auto s = peer_->Attrs("cn=S," + root_);
  EXPECT_EQ(s["objectclass"], "hsValueItem");
  EXPECT_EQ(s["cn"], "S");
  EXPECT_EQ(s["hsvaluetype"], "S");
  EXPECT_EQ(s["hsvaluecis"], "hello");
  EXPECT_EQ(s["hsvaluedescription"], LDAPBackEnd::identifier());
  EXPECT_EQ(peer_->Attrs("cn=N," + root_)["hsvaluecis"], "7");
  EXPECT_EQ(peer_->Attrs("cn=M," + root_)["hsvaluecis"], "-1");
  EXPECT_EQ(peer_->Attrs("cn=hsUnnamed," + root_)["hsvaluecis"], "unnamed");

  TQULONG type = 0, v = 0, len = 4;
  ASSERT_EQ(key_->GetValue("M", &type, reinterpret_cast<unsigned char*>(&v), &len), TQ_S_OK);
  EXPECT_EQ(type, 4u);
  // The text "-1" must come back as the same four bytes; read as unsigned they are 0xffffffff.
  EXPECT_EQ(TQLONG(v), -1);
  EXPECT_EQ(len, 4u);
  char buf[16];
  len = sizeof buf;
  ASSERT_EQ(key_->GetValue("", &type, reinterpret_cast<unsigned char*>(buf), &len), TQ_S_OK);
  EXPECT_EQ(type, 1u);
  EXPECT_STREQ(buf, "unnamed");
  // "unnamed" is 7 characters; here the NUL counts, unlike in LDAPCacheElem::getValue, where the
  // length is the stored one.
  EXPECT_EQ(len, 8u);

  // A second write replaces every attribute, the type too.
  ASSERT_EQ(SetNumber(key_, "S", 42), TQ_S_OK);
  EXPECT_EQ(peer_->Attrs("cn=S," + root_)["hsvaluetype"], "I");
  len = 4;
  ASSERT_EQ(key_->GetValue("S", &type, reinterpret_cast<unsigned char*>(&v), &len), TQ_S_OK);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(v, 42u);

  // A buffer as long as the text has no room for its NUL.
  std::memset(buf, '#', sizeof buf);
  len = 7;
  EXPECT_EQ(key_->GetValue(nullptr, &type, reinterpret_cast<unsigned char*>(buf), &len), TQ_E_BUFTOOSMALL);
  // On a short buffer len is set to the size needed, 8, so the caller can allocate and call again.
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(buf[0], '#');
  // A number needs 4 bytes. As with text the buffer stays untouched, where the cache element's
  // getValue copies the part that fits.
  len = 2;
  EXPECT_EQ(key_->GetValue("N", &type, reinterpret_cast<unsigned char*>(buf), &len), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(buf[0], '#');
  // A buffer that is too small is an ordinary answer and leaves no log line.
  EXPECT_TRUE(log_.Ids().empty());
}

TEST_F(LdapKeys, SetValueReadsNoFurtherThanTheGivenLength) {
  // Text without its NUL: only the given bytes are written.
  std::unique_ptr<unsigned char[]> raw(new unsigned char[3]{'a', 'b', 'c'});
  // The heap block is exactly 3 bytes long, so a search for a NUL beyond the given length would be
  // an overrun that a memory checker can see.
  ASSERT_EQ(key_->SetValue("T", 1, raw.get(), 3), TQ_S_OK);
  EXPECT_EQ(peer_->Attrs("cn=T," + root_)["hsvaluecis"], "abc");
  // The 5 bytes are x, y, NUL, z and the literal's own NUL. The text ends at the first NUL, even
  // though the length goes further.
  ASSERT_EQ(key_->SetValue("T", 1, reinterpret_cast<const unsigned char*>("xy\0z"), 5), TQ_S_OK);
  EXPECT_EQ(peer_->Attrs("cn=T," + root_)["hsvaluecis"], "xy");
  // A number in fewer than four bytes: only those bytes count.
  std::unique_ptr<unsigned char[]> two(new unsigned char[2]{7, 0});
  // The bytes 7, 0 give 7 when the missing upper bytes count as zero; reading four bytes would run
  // past the block.
  ASSERT_EQ(key_->SetValue("N", 4, two.get(), 2), TQ_S_OK);
  EXPECT_EQ(peer_->Attrs("cn=N," + root_)["hsvaluecis"], "7");
}

TEST_F(LdapKeys, MissesAreQuietAndDirectoryFailuresAreLogged) {
  TQULONG type = 0, len = 0;
  // Asking for a value that is not there is normal for a caller, so it fails without a log line.
  // DeleteValue on a missing value does log.
  EXPECT_EQ(key_->GetValue("absent", &type, nullptr, &len), TQ_E_FAIL);
  EXPECT_TRUE(log_.Ids().empty());

  TQComPtr<LDAPBackEnd> down(new LDAPBackEnd("down", root_.c_str()));
  down->addServer(new LDAPServer("127.0.0.1", DeadPort(), nullptr, nullptr, 2));
  // Clears whatever setting up the backend may have logged, so that the lines checked below come
  // from GetValue.
  log_.Reset();
  EXPECT_EQ(down->getRootKey()->GetValue("S", &type, nullptr, &len), TQ_E_FAIL);
  ASSERT_FALSE(log_.Lines().empty());
  auto ids = log_.Ids();
  ASSERT_NE(std::find(ids.begin(), ids.end(), 0x80090023u), ids.end());
  bool withText = false;
  for (auto& l : log_.Lines()) {
    // The line holds the operation, the value name and the directory's error text. Building the
    // text with ldap_err2string keeps the test free of the library's wording.
    if (l.text.find("GetValue|S|" + std::string(ldap_err2string(81))) != std::string::npos) withText = true;
  }
  EXPECT_TRUE(withText);
  log_.Reset();
  EXPECT_EQ(SetString(down->getRootKey(), "S", "x"), TQ_E_FAIL);
  // The failed write has an id of its own, 0x80090025, where the failed read gave 0x80090023.
  ids = log_.Ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x80090025u), ids.end());
}

TEST_F(LdapKeys, CreateSubKeyMakesMissingParentsAndGetSubKeyFindsKeysOnly) {
  TQComPtr<ITQGDSKey> c;
  // Neither A nor B exists yet. LDAP does not accept an entry without its parent, so they have to
  // be added from the top down before C.
  ASSERT_EQ(key_->CreateSubKey("A\\B\\C", "cls", 0, c.put()), TQ_S_OK);
  ASSERT_NE(c.get(), nullptr);
  EXPECT_EQ(Dn(c.get()), "cn=C,cn=B,cn=A," + root_);
  auto b = peer_->Attrs("cn=B,cn=A," + root_);
  EXPECT_EQ(b["cn"], "B");
  EXPECT_EQ(b["hsvaluedescription"], LDAPBackEnd::identifier());
  // A key entry has no hsvaluecis, while a value entry does; B was made on the way and must look
  // like a key.
  EXPECT_EQ(b.count("hsvaluecis"), 0u);
  EXPECT_TRUE(peer_->Exists("cn=A," + root_));

  TQComPtr<ITQGDSKey> again;
  // Creating a key that exists opens it: the call succeeds and the DN is the same.
  ASSERT_EQ(key_->CreateSubKey("A\\B\\C", "", 0, again.put()), TQ_S_OK);
  EXPECT_EQ(Dn(again.get()), Dn(c.get()));
  // Dropped first, because the pointer is handed out again through put() below.
  again.reset();
  ASSERT_EQ(SetString(c.get(), "V", "v"), TQ_S_OK);
  // Keys and values share one namespace below a key, so the entry cn=V is found, but it must not
  // be handed out as a key.
  EXPECT_EQ(c->CreateSubKey("V", "", 0, again.put()), TQ_E_FAIL);  // a value, not a key
  EXPECT_EQ(again.get(), nullptr);
  EXPECT_EQ(key_->CreateSubKey("A", "", 0, nullptr), TQ_E_FAIL);

  // A stale out-pointer, so that the clearing shows.
  ITQGDSKey* stale = reinterpret_cast<ITQGDSKey*>(1);
  // An empty path succeeds without giving a key, so a caller has to check the pointer as well as
  // the status.
  EXPECT_EQ(key_->GetSubKey("", &stale), TQ_S_OK);
  EXPECT_EQ(stale, nullptr);
  TQComPtr<ITQGDSKey> got;
  EXPECT_EQ(key_->GetSubKey("A\\Nope", got.put()), TQ_E_FAIL);
  EXPECT_EQ(got.get(), nullptr);
  ASSERT_EQ(key_->GetSubKey("\\A\\B", got.put()), TQ_S_OK);
  EXPECT_EQ(Dn(got.get()), "cn=B,cn=A," + root_);
}

TEST_F(LdapKeys, DeleteKeyRefusesKeysWithSubkeysAndTakesValuesAlong) {
  TQComPtr<ITQGDSKey> c;
  ASSERT_EQ(key_->CreateSubKey("A\\B", "", 0, c.put()), TQ_S_OK);
  ASSERT_EQ(SetString(c.get(), "V", "v"), TQ_S_OK);
  ASSERT_EQ(SetNumber(c.get(), nullptr, 3), TQ_S_OK);
  // B is below A, so nothing is removed and the refusal is logged.
  EXPECT_EQ(key_->DeleteKey("A"), TQ_E_FAIL);
  auto ids = log_.Ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x8009001du), ids.end());
  EXPECT_TRUE(peer_->Exists("cn=A," + root_));

  // B still holds V and the unnamed value. LDAP deletes leaf entries only, so the value entries
  // have to go before the key's own entry.
  ASSERT_EQ(key_->DeleteKey("A\\B"), TQ_S_OK);
  EXPECT_FALSE(peer_->Exists("cn=V,cn=B,cn=A," + root_));
  EXPECT_FALSE(peer_->Exists("cn=B,cn=A," + root_));
  // The key object stays usable; its entry is gone.
  EXPECT_EQ(c->DeleteKey(""), TQ_E_FAIL);
  c.reset();

  TQComPtr<ITQGDSKey> a;
  ASSERT_EQ(key_->GetSubKey("A", a.put()), TQ_S_OK);
  // An empty path means the key itself. This works now because B, which blocked the delete of A
  // above, is gone.
  ASSERT_EQ(a->DeleteKey(""), TQ_S_OK);  // the key deletes itself
  EXPECT_FALSE(peer_->Exists("cn=A," + root_));
  a.reset();
  EXPECT_EQ(key_->DeleteKey(nullptr), TQ_E_FAIL);
}

TEST_F(LdapKeys, DeleteValueRemovesTheEntryAndLogsAMiss) {
  ASSERT_EQ(SetString(key_, "V", "v"), TQ_S_OK);
  ASSERT_EQ(key_->DeleteValue("V"), TQ_S_OK);
  EXPECT_FALSE(peer_->Exists("cn=V," + root_));
  // The second delete finds nothing. It fails and is logged, unlike a GetValue for a missing name.
  EXPECT_EQ(key_->DeleteValue("V"), TQ_E_FAIL);
  auto ids = log_.Ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x8009002cu), ids.end());
}

TEST_F(LdapKeys, EnumerationSeparatesKeysFromValues) {
  TQComPtr<ITQGDSKey> k;
  ASSERT_EQ(key_->CreateSubKey("Sub", "", 0, k.put()), TQ_S_OK);
  k.reset();
  ASSERT_EQ(SetString(key_, "", "u"), TQ_S_OK);
  ASSERT_EQ(SetNumber(key_, "n", 5), TQ_S_OK);

  char name[256];
  TQULONG len = sizeof name;
  // The two values lie beside Sub in the directory, but must not show up here: index 0 is Sub and
  // index 1 is already the end.
  ASSERT_EQ(key_->EnumSubKeys(0, name, &len), TQ_S_OK);
  EXPECT_STREQ(name, "Sub");
  EXPECT_EQ(len, 3u);
  // "Sub" needs 4 bytes with its NUL, although the length returned on success is 3.
  len = 3;
  EXPECT_EQ(key_->EnumSubKeys(0, name, &len), TQ_E_BUFTOOSMALL);
  len = sizeof name;
  EXPECT_EQ(key_->EnumSubKeys(1, name, &len), TQ_E_FAIL);

  std::set<std::string> seen;
  TQULONG i = 0;
  for (;; ++i) {
    // Both lengths are the room on entry and the size used on return, so they are set again on
    // each pass; otherwise a short name would shrink the room for the next.
    TQULONG type = 0, nlen = sizeof name;
    unsigned char data[16];
    TQULONG dlen = sizeof data;
    if (key_->EnumValues(i, name, &nlen, &type, data, &dlen) != TQ_S_OK) break;
    EXPECT_EQ(nlen, std::strlen(name));
    seen.insert(std::string(name) + (type == 4 ? ":I" : ":S"));
  }
  EXPECT_EQ(i, 2u);
  // A set, because the order in which the directory returns entries is not part of the test. The
  // value written with an empty name comes back with an empty name, not as hsUnnamed.
  EXPECT_EQ(seen, (std::set<std::string>{":S", "n:I"}));
}

TEST_F(LdapKeys, NamesWithDNCharactersAreRefused) {
  TQComPtr<ITQGDSKey> b;
  ASSERT_EQ(key_->CreateSubKey("A\\B", "", 0, b.put()), TQ_S_OK);
  b.reset();
  ITQGDSKey* k = nullptr;
  // Put in unchecked, the name would give cn=B,cn=A and the root, which is the existing key A\B.
  // The call must therefore fail by its check of the name, not because nothing is found.
  EXPECT_EQ(key_->GetSubKey("B,cn=A", &k), 0x8024000du);  // would name A\B
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(key_->CreateSubKey("C,cn=A", "", 0, &k), 0x8024000du);
  EXPECT_EQ(k, nullptr);
  EXPECT_FALSE(peer_->Exists("cn=C,cn=A," + root_));
  const unsigned char text[] = "x";
  EXPECT_EQ(key_->SetValue("v,cn=A", 1, text, sizeof text), 0x8024000du);
  EXPECT_FALSE(peer_->Exists("cn=v,cn=A," + root_));
  // This time the DN it would form exists, so a missing check would delete a real key; the entry
  // must still be there afterwards.
  EXPECT_EQ(key_->DeleteKey("B,cn=A"), 0x8024000du);
  EXPECT_TRUE(peer_->Exists("cn=B,cn=A," + root_));
}

TEST_F(LdapKeys, SetValueNeverTurnsAKeyIntoAValue) {
  TQComPtr<ITQGDSKey> child;
  ASSERT_EQ(key_->CreateSubKey("K\\Child", "", 0, child.put()), TQ_S_OK);
  child.reset();
  const unsigned char text[] = "x";
  // The value K and the key K have the same DN. Replacing the entry's attributes would make it a
  // value with Child still below it, so the write is refused.
  EXPECT_EQ(key_->SetValue("K", 1, text, sizeof text), 0x8024000du);
  auto attrs = peer_->Attrs("cn=K," + root_);
  EXPECT_EQ(attrs.count("hsvaluecis"), 0u);
  EXPECT_EQ(attrs.count("hsvaluetype"), 0u);
  EXPECT_TRUE(peer_->Exists("cn=Child,cn=K," + root_));
  TQComPtr<ITQGDSKey> k;
  EXPECT_EQ(key_->GetSubKey("K", k.put()), TQ_S_OK);
  k.reset();
  // A value of that name below another key is a value as before.
  TQComPtr<ITQGDSKey> other;
  ASSERT_EQ(key_->CreateSubKey("O", "", 0, other.put()), TQ_S_OK);
  // The first call adds the entry and the second finds it there. The guard for keys must let the
  // second through, because what it finds is a value.
  EXPECT_EQ(other->SetValue("K", 1, text, sizeof text), TQ_S_OK);
  EXPECT_EQ(other->SetValue("K", 1, text, sizeof text), TQ_S_OK);
}

TEST_F(LdapKeys, OptionsAreKeptButChangeNothing) {
  // Starts at 1 so that the default of 0 is seen to be written.
  TQULONG o = 1;
  ASSERT_EQ(key_->GetOptions(&o), TQ_S_OK);
  EXPECT_EQ(o, 0u);
  ASSERT_EQ(key_->SetOptions(0x55), TQ_S_OK);
  ASSERT_EQ(key_->GetOptions(&o), TQ_S_OK);
  EXPECT_EQ(o, 0x55u);
  EXPECT_EQ(key_->GetOptions(nullptr), TQ_E_INVALIDARG);
}

// With a cache the keys read the mirror only and keep it in step with their
// own writes; the cache thread follows the directory for other writers.  The
// thread runs for the life of the process: one test, in a subtree of its own.
TEST(LdapCachedKeys, ReadFromTheMirrorAndKeepItInStep) {
  ASSERT_TRUE(DsReady()) << "the directory server fixture did not run: " << TQLDAP_SERVER_ENV;
  LdapLogCapture log;
  const std::string root = "cn=CachedKeys," + DsSuffix();
  DsPeer peer;
  ASSERT_EQ(peer.rc(), LDAP_SUCCESS);
  peer.DeleteTree(root);
  // These entries are made before the cache is loaded, so the checks that follow the load do not
  // depend on the thread's updates.
  ASSERT_EQ(peer.Add(root), LDAP_SUCCESS);
  ASSERT_EQ(peer.Add("cn=A," + root), LDAP_SUCCESS);
  ASSERT_EQ(peer.Add("cn=n,cn=A," + root, "I", "-5"), LDAP_SUCCESS);

  TQComPtr<LDAPBackEnd> backend(new LDAPBackEnd("cachedkeys", root.c_str()));
  ::testing::internal::CaptureStdout();
  backend->addServer(new LDAPServer("127.0.0.1", DsPort(), DsBindDN().c_str(), DsPassword().c_str(), 30));
  backend->addToList();
  // initCache takes no backend as argument, so the backend must have its server and be on the list
  // by now. Success is printed to stdout, which is why the output is captured around these calls.
  LDAPBackEnd::initCache();
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(backend->cache(), nullptr);
  ASSERT_NE(printed.find("LDAP cache initialization completed successfully."), std::string::npos) << printed;
  ITQGDSKey* key = backend->getRootKey();
  auto str = [](const char* t) { return reinterpret_cast<const unsigned char*>(t); };

  // What the load found.
  TQComPtr<ITQGDSKey> a;
  // The entry was added as A: the mirror finds keys regardless of case.
  ASSERT_EQ(key->GetSubKey("a", a.put()), TQ_S_OK);
  TQLONG n = 0;
  TQULONG type = 0, len = 4;
  // The directory holds the text "-5"; the mirror must return it as a four-byte number.
  ASSERT_EQ(a->GetValue("n", &type, reinterpret_cast<unsigned char*>(&n), &len), TQ_S_OK);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(n, -5);
  ITQGDSKey* none = nullptr;
  EXPECT_EQ(key->GetSubKey("Missing", &none), TQ_E_FAIL);
  EXPECT_EQ(none, nullptr);

  // Created keys, and the parents made on the way, are in the mirror at once.
  TQComPtr<ITQGDSKey> r;
  // P and Q are made on the way. If the mirror took R alone, R would have no parent there, so all
  // three levels have to be entered from the top.
  ASSERT_EQ(key->CreateSubKey("P\\Q\\R", "", 0, r.put()), TQ_S_OK);
  for (const char* path : {"P", "P\\Q", "P\\Q\\R"}) {
    TQComPtr<ITQGDSKey> k;
    EXPECT_EQ(key->GetSubKey(path, k.put()), TQ_S_OK) << path;
  }
  TQComPtr<ITQGDSKey> again;
  ASSERT_EQ(key->CreateSubKey("P\\Q", "", 0, again.put()), TQ_S_OK);
  again.reset();

  // Values written are read back from the mirror, also after a change of type.
  ASSERT_EQ(r->SetValue("v", 1, str("text"), 5), TQ_S_OK);
  n = 7;
  // LDAPCacheElem::setValue refuses a change of type, so keeping the mirror in step takes a
  // replacement here, not a plain set.
  ASSERT_EQ(r->SetValue("v", 4, reinterpret_cast<unsigned char*>(&n), 4), TQ_S_OK);
  ASSERT_EQ(r->SetValue(nullptr, 1, str("u"), 2), TQ_S_OK);
  // Checks the directory too: a write that reached just the mirror would pass the read below.
  EXPECT_EQ(peer.Attrs("cn=v,cn=R,cn=Q,cn=P," + root)["hsvaluetype"], "I");
  n = 0;
  len = 4;
  ASSERT_EQ(r->GetValue("v", &type, reinterpret_cast<unsigned char*>(&n), &len), TQ_S_OK);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(n, 7);
  char name[256];
  unsigned char data[16];
  std::set<std::string> seen;
  for (TQULONG i = 0;; ++i) {
    TQULONG nlen = sizeof name, dlen = sizeof data;
    if (r->EnumValues(i, name, &nlen, &type, data, &dlen) != TQ_S_OK) break;
    seen.insert(std::string(name) + (type == 4 ? ":I" : ":S"));
  }
  EXPECT_EQ(seen, (std::set<std::string>{":S", "v:I"}));

  // Deleting: refused while the mirror shows a subkey, then values and key go.
  log.Reset();
  // R is still below Q, so the delete is refused as it is without a cache.
  EXPECT_EQ(key->DeleteKey("P\\Q"), TQ_E_FAIL);
  auto ids = log.Ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x8009001du), ids.end());
  ASSERT_EQ(key->DeleteKey("P\\Q\\R"), TQ_S_OK);
  EXPECT_FALSE(peer.Exists("cn=R,cn=Q,cn=P," + root));
  // The key must be gone from the mirror as soon as DeleteKey returns, without waiting for the
  // thread.
  EXPECT_EQ(key->GetSubKey("P\\Q\\R", &none), TQ_E_FAIL);
  TQULONG klen = sizeof name;
  EXPECT_EQ(key->EnumSubKeys(0, name, &klen), TQ_S_OK);

  // Something the directory lost behind the mirror's back (this process's own
  // entry, so the thread ignores its removal) leaves the mirror on delete.
  ASSERT_EQ(a->SetValue("lost", 1, str("x"), 2), TQ_S_OK);
  peer.DeleteTree("cn=lost,cn=A," + root);
  len = sizeof data;
  // The entry is already gone from the directory, so this success shows that the read comes from
  // the mirror.
  ASSERT_EQ(a->GetValue("lost", &type, data, &len), TQ_S_OK);
  log.Reset();
  // The directory has nothing to delete, so the call fails and logs; it must drop the mirror's
  // copy all the same, or the value would stay readable.
  EXPECT_EQ(a->DeleteValue("lost"), TQ_E_FAIL);
  ids = log.Ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x8009002cu), ids.end());
  len = sizeof data;
  EXPECT_EQ(a->GetValue("lost", &type, data, &len), TQ_E_FAIL);

  // Another writer's key reaches the mirror through the persistent search;
  // writes made before the search is in place are not seen, so retry.
  bool arrived = false;
  // Each round adds a new name, because an entry made before the search began is not reported
  // later. A round polls 10 times at 50 ms, so 60 rounds wait about 30 seconds at most.
  for (int round = 0; round < 60 && !arrived; ++round) {
    std::string dn = "cn=W" + std::to_string(round) + "," + root;
    ASSERT_EQ(peer.Add(dn), LDAP_SUCCESS);
    for (int i = 0; i < 10 && !arrived; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      TQComPtr<ITQGDSKey> w;
      arrived = key->GetSubKey(("W" + std::to_string(round)).c_str(), w.put()) == TQ_S_OK;
    }
  }
  EXPECT_TRUE(arrived);

  // The keys are released before the backend that made them.
  r.reset();
  a.reset();
  backend.reset();  // the cache thread keeps its own reference
}

}  // namespace
