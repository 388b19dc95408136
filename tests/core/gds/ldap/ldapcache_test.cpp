// The subtree mirror, DN normalisation and the two controls, without a
// directory server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/gds/ldap/ldapcache.h"
#include "fakes.h"
#include "ldaptestlog.h"
#include "tqstatus.h"

namespace {

// gtest builds a new fixture object for each TEST_F, so every test here starts with an empty
// capture. That lets a test compare the complete list of logged ids, order included, instead of
// searching for one id.
class LogTest : public ::testing::Test {
 protected:
  std::vector<TQULONG> Ids() { return log_.Ids(); }
  LdapLogCapture log_;
};

TEST(StripSpaces, NormalisesEachRdn) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"o=Example , c=US", "o=Example,c=US"},
      {"o=Example,c=US", "o=Example,c=US"},
      {"cn=a b ,  o=x y", "cn=a b,o=x y"},
      {"", ""},
      {"not a dn", ""},
  };
  // The result is a new[] array that the caller frees, also when it is empty. Text that is no DN
  // gives "" and neither null nor the input, so a caller has to test for an empty string.
  for (const Case& c : cases) {
    char* s = LDAPBackEnd::stripSpaces(c.in);
    EXPECT_STREQ(s, c.out) << c.in;
    delete[] s;
  }
  // Null input takes the same path as "": an empty string that still has to be freed.
  char* s = LDAPBackEnd::stripSpaces(nullptr);
  EXPECT_STREQ(s, "");
  delete[] s;
}

// The steps build on one element and the order matters: the indexes, the count and the id list at
// the end all depend on the calls before them.
TEST_F(LogTest, ElementValuesByNameAndIndex) {
  LDAPCacheElem e("cn=k,o=t");
  TQULONG len = 0;
  // Index -1 means look up by name. The name parameter is not const because with an index of 0 or
  // more it is an output, hence the const_cast on the literals.
  EXPECT_EQ(e.getValue(-1, const_cast<char*>("a"), nullptr, nullptr, nullptr, &len), TQ_E_FAIL);
  // Numbers travel as four raw bytes, so the length passed with type 4 is 4.
  TQULONG n = 7;
  ASSERT_EQ(e.addValue("Num", 4, reinterpret_cast<unsigned char*>(&n), 4), TQ_S_OK);
  ASSERT_EQ(e.addValue("Str", 1, reinterpret_cast<const unsigned char*>("hello"), 5), TQ_S_OK);
  // The refused value must not take a slot: index 2 is still past the end further down.
  EXPECT_EQ(e.addValue("Bad", 3, reinterpret_cast<unsigned char*>(&n), 4), TQ_E_FAIL);

  // By name, ignoring case; the buffer gets the text and, with room, a NUL.
  char buf[16];
  // Filling with 'x' makes each byte the call writes visible, and shows where it stopped. Here 5
  // bytes of text go into 16, so the NUL lands in buf[5].
  std::memset(buf, 'x', sizeof buf);
  TQULONG type = 0;
  len = sizeof buf;
  ASSERT_EQ(e.getValue(-1, const_cast<char*>("STR"), nullptr, &type, reinterpret_cast<unsigned char*>(buf), &len),
            TQ_S_OK);
  EXPECT_EQ(type, 1u);
  // The length reported is the stored one, 5, without the NUL that was appended for convenience.
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(buf, "hello");
  // Exactly the stored length: the text without a NUL, nothing beyond.
  std::memset(buf, 'x', sizeof buf);
  len = 5;
  EXPECT_EQ(
      e.getValue(-1, const_cast<char*>("str"), nullptr, nullptr, reinterpret_cast<unsigned char*>(buf), &len),
      TQ_S_OK);
  EXPECT_EQ(std::string(buf, 6), "hellox");
  // Too small: the first bytes and 0x80240018.
  std::memset(buf, 'x', sizeof buf);
  // Three bytes of "hello" are copied and buf[3] keeps its 'x', giving "helx": a short buffer is
  // partly filled, not left alone.
  len = 3;
  EXPECT_EQ(
      e.getValue(-1, const_cast<char*>("str"), nullptr, nullptr, reinterpret_cast<unsigned char*>(buf), &len),
      TQ_E_BUFTOOSMALL);
  EXPECT_EQ(std::string(buf, 4), "helx");

  // By index, with the name.
  char name[32];
  // The call succeeds although nameLen is 0 on entry, so it is purely an output here and does not
  // tell the callee how large name is. The array itself must be big enough.
  TQULONG nameLen = 0;
  TQULONG num = 0;
  len = 4;
  ASSERT_EQ(e.getValue(0, name, &nameLen, &type, reinterpret_cast<unsigned char*>(&num), &len), TQ_S_OK);
  EXPECT_STREQ(name, "Num");
  EXPECT_EQ(nameLen, 3u);
  EXPECT_EQ(num, 7u);
  // Two values are stored, so index 2 equals the count and is out of range. -2 shows that a
  // negative index other than -1 does not fall back to the lookup by name.
  EXPECT_EQ(e.getValue(2, name, &nameLen, nullptr, nullptr, nullptr), TQ_E_FAIL);
  EXPECT_EQ(e.getValue(-2, name, &nameLen, nullptr, nullptr, nullptr), TQ_E_FAIL);

  // setValue: replace, type mismatch, unknown type, new name added.
  EXPECT_EQ(e.setValue("str", 1, reinterpret_cast<const unsigned char*>("bye"), 4), TQ_S_OK);
  // A null buffer with a length asks for the size alone. The answer is 4 because "bye" was passed
  // with its NUL; the length is kept as given, where "hello" was stored as 5.
  len = 0;
  e.getValue(-1, const_cast<char*>("str"), nullptr, nullptr, nullptr, &len);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(e.setValue("str", 4, reinterpret_cast<unsigned char*>(&n), 4), TQ_E_FAIL);
  EXPECT_EQ(e.setValue("str", 9, reinterpret_cast<unsigned char*>(&n), 4), TQ_E_FAIL);
  EXPECT_EQ(e.setValue("new", 4, reinterpret_cast<unsigned char*>(&n), 4), TQ_S_OK);
  // Num, Str and new. The refused addValue and the two refused setValue calls added nothing.
  EXPECT_EQ(e.m_count, 3);

  // deleteValue moves the later ones down; the last one frees the array.
  EXPECT_EQ(e.deleteValue("nope"), TQ_E_FAIL);
  EXPECT_EQ(e.deleteValue("num"), TQ_S_OK);
  // Num was at index 0; after its removal Str has moved from 1 to 0. A caller that deletes while
  // walking by index must therefore not advance after a delete.
  ASSERT_EQ(e.getValue(0, name, &nameLen, nullptr, nullptr, nullptr), TQ_S_OK);
  EXPECT_STREQ(name, "Str");
  EXPECT_EQ(e.deleteValue("str"), TQ_S_OK);
  EXPECT_EQ(e.deleteValue("new"), TQ_S_OK);
  // An emptied element is back to no array and capacity 0, so the next add has to allocate afresh.
  EXPECT_EQ(e.m_values, nullptr);
  EXPECT_EQ(e.m_capacity, 0);

  // Eight calls above fail or come back short, but four ids are expected, so at least four of them
  // log nothing. A new log call on a quiet path breaks this comparison.
  EXPECT_EQ(Ids(), (std::vector<TQULONG>{0x80090015, 0x80090015, 0x80090013, 0x8009002b}));
}

TEST_F(LogTest, GrowingPast512ValuesWarnsAndKeepsThem) {
  LDAPCacheElem e("cn=k,o=t");
  // 513 is one more than 512, so the last add is the one that has to pass the limit.
  for (TQULONG i = 0; i < 513; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'v');
    ASSERT_EQ(e.addValue(name.c_str(), 4, reinterpret_cast<unsigned char*>(&i), 4), TQ_S_OK);
  }
  EXPECT_EQ(e.m_count, 513);
  // One id after 513 adds: growth up to 512 is silent and the warning does not repeat per value.
  EXPECT_EQ(Ids(), std::vector<TQULONG>{0x80090014});
  ASSERT_FALSE(log_.Lines().empty());
  EXPECT_EQ(log_.Lines()[0].type, 2);
  // v512 is the 513th value, the first beyond the limit. Finding it shows that the warning does
  // not mean the value was dropped.
  TQULONG v = 0, len = 4;
  ASSERT_EQ(
      e.getValue(-1, const_cast<char*>("V512"), nullptr, nullptr, reinterpret_cast<unsigned char*>(&v), &len),
      TQ_S_OK);
  EXPECT_EQ(v, 512u);
}

TEST_F(LogTest, TreeKeepsInsertionOrderAndRefusesBadChanges) {
  // The root o=t exists from construction; the first addKey finds it as parent without anyone
  // adding it.
  LDAPCache c("o=t");
  EXPECT_EQ(c.addKey("cn=b,o=t"), TQ_S_OK);
  EXPECT_EQ(c.addKey("cn=A,o=t"), TQ_S_OK);
  EXPECT_EQ(c.addKey("cn=x,cn=A,o=t"), TQ_S_OK);
  EXPECT_EQ(c.addKey("cn=y,cn=missing,o=t"), TQ_E_FAIL);  // 17
  EXPECT_EQ(c.addKey("CN=B,O=T"), TQ_S_OK);               // 18, still one element

  // b was added before A, so a sorted list would swap the two answers. The name comes back without
  // "cn=" and in its first spelling, although CN=B was added later.
  char name[8];
  TQULONG len = sizeof name;
  ASSERT_EQ(c.enumSubKeys("O=T", 0, name, &len), TQ_S_OK);
  EXPECT_STREQ(name, "b");
  EXPECT_EQ(len, 1u);
  len = sizeof name;
  ASSERT_EQ(c.enumSubKeys("o=t", 1, name, &len), TQ_S_OK);
  EXPECT_STREQ(name, "A");
  len = sizeof name;
  EXPECT_EQ(c.enumSubKeys("o=t", 2, name, &len), TQ_E_FAIL);  // index == count
  // "b" needs two bytes with its NUL, so a length of 1 is too small although the text alone would
  // fit.
  len = 1;
  EXPECT_EQ(c.enumSubKeys("o=t", 0, name, &len), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(c.enumSubKeys("o=t", 0, name, nullptr), TQ_E_FAIL);

  EXPECT_EQ(c.deleteKey("cn=A,o=t"), TQ_E_FAIL);           // 1d: has children
  EXPECT_EQ(c.deleteKey("cn=zz,o=t"), TQ_E_FAIL);          // 12
  EXPECT_EQ(c.deleteKey("cn=q,cn=nowhere,o=t"), TQ_S_OK);  // no parent: nothing
  // The child goes first; with cn=x gone, the same delete of cn=A that was refused above succeeds.
  EXPECT_EQ(c.deleteKey("cn=x,cn=A,o=t"), TQ_S_OK);
  EXPECT_EQ(c.deleteKey("cn=A,o=t"), TQ_S_OK);
  EXPECT_FALSE(c.hasKey("cn=a,o=t"));
  len = sizeof name;
  EXPECT_EQ(c.enumSubKeys("cn=b,o=t", 0, name, &len), TQ_E_FAIL);

  TQULONG n = 5;
  // The first RDN is the value's name and the rest is the key that holds it. cn=gone was never
  // added, so there is nothing to attach the value to.
  EXPECT_EQ(c.addValue("cn=v,cn=gone,o=t", 4, reinterpret_cast<unsigned char*>(&n), 4), TQ_E_FAIL);  // 19
  EXPECT_EQ(c.setValue("cn=v,cn=gone,o=t", 4, reinterpret_cast<unsigned char*>(&n), 4), TQ_E_FAIL);  // 19
  EXPECT_EQ(c.deleteValue("cn=v,cn=gone,o=t"), TQ_E_FAIL);                                           // 12

  // The numbers noted beside the calls are the low bytes of these ids, in call order. The
  // enumeration failures and the delete below a missing parent add none.
  EXPECT_EQ(Ids(), (std::vector<TQULONG>{0x80090017, 0x80090018, 0x8009001d, 0x80090012, 0x80090019, 0x80090019,
                                         0x80090012}));
}

TEST_F(LogTest, UnnamedValueAndEnumeration) {
  LDAPCache c("o=t");
  ASSERT_EQ(c.addKey("cn=k,o=t"), TQ_S_OK);
  ASSERT_EQ(c.addValue("cn=hsUnnamed,cn=k,o=t", 1, reinterpret_cast<const unsigned char*>("dflt"), 4), TQ_S_OK);
  ASSERT_EQ(c.addValue("cn=named,cn=k,o=t", 1, reinterpret_cast<const unsigned char*>("v"), 1), TQ_S_OK);
  // A null name and an empty one both reach the value stored under cn=hsUnnamed.
  for (const char* n : {static_cast<const char*>(nullptr), ""}) {
    char data[8] = {};
    TQULONG len = sizeof data;
    ASSERT_EQ(c.getValue("cn=k,o=t", n, nullptr, reinterpret_cast<unsigned char*>(data), &len), TQ_S_OK);
    EXPECT_STREQ(data, "dflt");
  }
  // Stale contents on purpose: the unnamed value must overwrite them with "" and 0, not leave them
  // alone.
  char name[16] = "garbage";
  TQULONG nameLen = 99, len = 0;
  ASSERT_EQ(c.enumValues("cn=k,o=t", 0, name, &nameLen, nullptr, nullptr, &len), TQ_S_OK);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(nameLen, 0u);
  EXPECT_EQ(len, 4u);
  ASSERT_EQ(c.enumValues("cn=k,o=t", 1, name, &nameLen, nullptr, nullptr, nullptr), TQ_S_OK);
  EXPECT_STREQ(name, "named");
  EXPECT_EQ(c.enumValues("cn=k,o=t", 2, name, &nameLen, nullptr, nullptr, nullptr), TQ_E_FAIL);
  EXPECT_EQ(c.getValue("cn=none,o=t", "named", nullptr, nullptr, nullptr), TQ_E_FAIL);
}

// Names longer than the 256-byte name buffer are refused, never copied past it.
TEST_F(LogTest, EnumerationBoundsLongNames) {
  LDAPCache c("o=t");
  ASSERT_EQ(c.addKey("cn=k,o=t"), TQ_S_OK);
  // 255 characters and a NUL fill 256 bytes exactly; 256 is the first length that does not fit,
  // and 301 is well past it.
  for (size_t n : {255u, 256u, 301u}) {
    std::string dn = "cn=" + std::string(n, 'n') + ",cn=k,o=t";
    ASSERT_EQ(c.addValue(dn.c_str(), 1, reinterpret_cast<const unsigned char*>("v"), 1), TQ_S_OK);
  }
  std::vector<char> name(256);  // exact size, so that ASan sees any overrun
  TQULONG nameLen = 0;
  ASSERT_EQ(c.enumValues("cn=k,o=t", 0, name.data(), &nameLen, nullptr, nullptr, nullptr), TQ_S_OK);
  EXPECT_EQ(nameLen, 255u);
  EXPECT_EQ(std::string(name.data()), std::string(255, 'n'));
  // The long names keep their places at index 1 and 2 and answer with the buffer error, which
  // differs from the TQ_E_FAIL at the end of the list.
  for (TQULONG i : {1u, 2u}) {
    EXPECT_EQ(c.enumValues("cn=k,o=t", i, name.data(), &nameLen, nullptr, nullptr, nullptr), TQ_E_BUFTOOSMALL);
  }
}

// A value whose type changed elsewhere is replaced, also in the middle.
TEST_F(LogTest, ReplaceValueTakesANewType) {
  LDAPCache c("o=t");
  ASSERT_EQ(c.addKey("cn=k,o=t"), TQ_S_OK);
  TQULONG n = 5;
  ASSERT_EQ(c.addValue("cn=a,cn=k,o=t", 4, reinterpret_cast<const unsigned char*>(&n), 4), TQ_S_OK);
  ASSERT_EQ(c.addValue("cn=b,cn=k,o=t", 1, reinterpret_cast<const unsigned char*>("bee"), 3), TQ_S_OK);
  // setValue on an element refuses a different type, so this needs replaceValue. cn=A finds the
  // value added as cn=a.
  ASSERT_EQ(c.replaceValue("cn=A,cn=k,o=t", 1, reinterpret_cast<const unsigned char*>("text"), 4), TQ_S_OK);
  char data[8] = {};
  TQULONG type = 0, len = sizeof data;
  ASSERT_EQ(c.getValue("cn=k,o=t", "a", &type, reinterpret_cast<unsigned char*>(data), &len), TQ_S_OK);
  EXPECT_EQ(type, 1u);
  EXPECT_STREQ(data, "text");
  n = 9;
  ASSERT_EQ(c.replaceValue("cn=b,cn=k,o=t", 4, reinterpret_cast<const unsigned char*>(&n), 4), TQ_S_OK);
  TQULONG got = 0;
  len = 4;
  ASSERT_EQ(c.getValue("cn=k,o=t", "b", &type, reinterpret_cast<unsigned char*>(&got), &len), TQ_S_OK);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(got, 9u);
  // Checked before the last call, so that a log line from its failure cannot disturb the result.
  EXPECT_TRUE(Ids().empty());
  EXPECT_EQ(c.replaceValue("cn=x,cn=none,o=t", 4, reinterpret_cast<const unsigned char*>(&n), 4), TQ_E_FAIL);
}

TEST(Controls, PersistentSearchValueBytes) {
  LDAPControl* c = nullptr;
  ASSERT_EQ(tqldap_create_persistentsearch_control(15, 1, 1, 1, &c), LDAP_SUCCESS);
  EXPECT_STREQ(c->ldctl_oid, "2.16.840.1.113730.3.4.3");
  EXPECT_EQ(c->ldctl_iscritical, 1);
  // A sequence of 9 bytes: the integer 15 (02 01 0f), then two booleans (01 01 ff each), 3 + 3 +
  // 3. BER true is written as ff, not 01. The critical flag is no part of the value; it sits in
  // the control itself.
  const unsigned char want[] = {0x30, 0x09, 0x02, 0x01, 0x0f, 0x01, 0x01, 0xff, 0x01, 0x01, 0xff};
  ASSERT_EQ(c->ldctl_value.bv_len, sizeof want);
  EXPECT_EQ(std::memcmp(c->ldctl_value.bv_val, want, sizeof want), 0);
  ldap_control_free(c);
}

// The value is a sequence of an enumerated change type, an optional previous DN and an optional
// change number, told apart by their tags 0a, 04 and 02. In the third row the length 0x0b is 3 for
// the type, 5 for "o=x" and 3 for the number 7.
TEST(Controls, EntryChangeValues) {
  struct Case {
    std::vector<unsigned char> bytes;
    int rc;
    int type;
    const char* prev;
    long number;
  } cases[] = {
      {{0x30, 0x03, 0x0a, 0x01, 0x01}, LDAP_SUCCESS, 1, nullptr, 0},
      {{0x30, 0x06, 0x0a, 0x01, 0x04, 0x02, 0x01, 0x2a}, LDAP_SUCCESS, 4, nullptr, 42},
      {{0x30, 0x0b, 0x0a, 0x01, 0x08, 0x04, 0x03, 'o', '=', 'x', 0x02, 0x01, 0x07}, LDAP_SUCCESS, 8, "o=x", 7},
      {{0x30, 0x03, 0x0a, 0x01, 0x03}, LDAP_DECODING_ERROR, 0, nullptr, 0},  // unknown type
      {{0x30, 0x05, 0x0a, 0x01}, LDAP_DECODING_ERROR, 0, nullptr, 0},        // truncated
      {{0x04, 0x01, 0x01}, LDAP_DECODING_ERROR, 0, nullptr, 0},              // not a sequence
      {{}, LDAP_DECODING_ERROR, 0, nullptr, 0},
  };
  for (auto& c : cases) {
    struct berval v;
    v.bv_len = c.bytes.size();
    // data() of an empty vector may be null, so the empty case points at "" with length 0 and
    // tests an empty value, not a null pointer.
    v.bv_val = reinterpret_cast<char*>(c.bytes.empty() ? reinterpret_cast<unsigned char*>(const_cast<char*>(""))
                                                       : c.bytes.data());
    // Reset for each case, so that a result left from the row before cannot pass for a new one.
    int type = 0;
    char* prev = nullptr;
    long number = 0;
    EXPECT_EQ(tqldap_parse_entrychange_value(&v, &type, &prev, &number), c.rc) << c.bytes.size();
    if (c.rc == LDAP_SUCCESS) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(number, c.number);
      if (c.prev != nullptr) {
        EXPECT_STREQ(prev, c.prev);
      } else {
        EXPECT_EQ(prev, nullptr);
      }
    }
    // The previous DN belongs to the caller and is freed with ldap_memfree. The test goes by the
    // pointer and not by the return code, which covers both outcomes.
    if (prev != nullptr) ldap_memfree(prev);
  }
}

}  // namespace
