// Registration-script parsing: fields, record kinds, class records, ACL and
// group lists, and the record reader.
#include <gtest/gtest.h>

#include "core/tqreg/regscript.h"

using namespace regscript;

namespace {

// Feeds literal script text to the registration-script parser and compares what comes back. A
// table of class records goes through ParseClassRecord, one call per row, with the expected
// outcome beside the input. The smaller steps are then called directly: trimming a field, telling
// a record's kind by its first word, splitting principal and group lists. Last, RecordReader draws
// four-line records from a TextLines source, which keeps the reading position between calls.
const char kId[] = "{0123abcd-4567-89ef-ABCD-0123456789ab}";

// One row: three lines of a record, then what the parser must return. When error is not None only
// error and name are compared.
struct ClassCase {
  std::string line1, line2, line3;
  ClassError error;
  std::string name;
  const char* free1;  // null: none
  const char* free2;
  // The type stays 0 unless a known one is given: 1000 for j, 3000 for c. Flags start at 1, which
  // enable=n clears; lb and encrypt add the other two bits of 0x80000003.
  TQULONG type, flags, loadPriority;
  const char* list;  // null: none
  const char* acl;   // null: none
  std::string path, className;
};

TEST(RegScriptParse, ClassRecords) {
  const std::string id = kId;
  const std::string bare = id.substr(1, 36);
  const ClassCase cases[] = {
      {"Agent Foo", id, "a/b.c", ClassError::None, "AppLogic Foo", nullptr, nullptr, 0, 1, 0, nullptr, nullptr,
       "a/b.c", "a.b"},
      {"Foo", id, "x", ClassError::None, "AppLogic Foo", nullptr, nullptr, 0, 1, 0, nullptr, nullptr, "x", "x"},
      {"Bean", id, "x", ClassError::None, "AppLogic Bean", nullptr, nullptr, 0, 1, 0, nullptr, nullptr, "x", "x"},
      {"AppLogic :type=j", id, "x", ClassError::NoName, "AppLogic ", nullptr, nullptr, 1000, 0, 0, nullptr,
       nullptr, "", ""},
      {":type=j", id, "x", ClassError::NoName, "", nullptr, nullptr, 1000, 0, 0, nullptr, nullptr, "", ""},
      {"Module M:libm.so:entry:type=c:enable=n", id, "x", ClassError::None, "Module M", "libm.so", "entry", 3000,
       0, 0, nullptr, nullptr, "x", "x"},
      {"Module M:libm.so:type=c", id, "x", ClassError::None, "Module M", "libm.so", "type=c", 0, 1, 0, nullptr,
       nullptr, "x", "x"},
      {"Service S: lb = Y :encrypt=y: loadpriority= 42", id, "x", ClassError::None, "Service S", nullptr, nullptr,
       0, 0x80000003, 42, nullptr, nullptr, "x", "x"},
      // Bad or missing values change nothing; a later free option replaces both.
      {"Bean B:enable:type=x:lb=q:a:b:c", id, "x", ClassError::None, "Bean B", "c", nullptr, 0, 1, 0, nullptr,
       nullptr, "x", "x"},
      {"Extension E::type=j", id, "x", ClassError::None, "Extension E", nullptr, "type=j", 0, 1, 0, nullptr,
       nullptr, "x", "x"},
      // Identifiers: braced when bare; dashes, length and hex digits checked.
      {"Foo", bare, "x", ClassError::None, "AppLogic Foo", nullptr, nullptr, 0, 1, 0, nullptr, nullptr, "x", "x"},
      {"Foo", "{0123abcd4-567-89ef-ABCD-0123456789ab}", "x", ClassError::BadId, "AppLogic Foo", nullptr, nullptr,
       0, 0, 0, nullptr, nullptr, "", ""},
      {"Foo", "{0123abcd-4567-89ef-ABCD-0123456789a\\}", "x", ClassError::BadId, "AppLogic Foo", nullptr, nullptr,
       0, 0, 0, nullptr, nullptr, "", ""},
      {"Foo", "{0123abcd-4567-89ef-ABCD-0123456789a}", "x", ClassError::BadId, "AppLogic Foo", nullptr, nullptr, 0,
       0, 0, nullptr, nullptr, "", ""},
      // Lists and ACLs.
      {"Foo", id + ":acl=alice", "x", ClassError::None, "AppLogic Foo", nullptr, nullptr, 0, 1, 0, "acl=alice",
       nullptr, "x", "x"},
      {"Foo", id + "::acl=alice,READ", "x", ClassError::None, "AppLogic Foo", nullptr, nullptr, 0, 1, 0, "",
       "alice,READ", "x", "x"},
      {"Foo", id + ":g1;g2:acl=bob", "x", ClassError::None, "AppLogic Foo", nullptr, nullptr, 0, 1, 0, "g1;g2",
       "bob", "x", "x"},
      // Line 3.
      {"Foo", id, "app/logic/Main.class", ClassError::None, "AppLogic Foo", nullptr, nullptr, 0, 1, 0, nullptr,
       nullptr, "app/logic/Main.class", "app.logic.Main"},
      {"Foo", id, "lib\\sub\\mod", ClassError::None, "AppLogic Foo", nullptr, nullptr, 0, 1, 0, nullptr, nullptr,
       "lib/sub/mod", "lib.sub.mod"},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.line1 + " / " + c.line2 + " / " + c.line3);
    ClassRecord rec;
    ASSERT_EQ(ParseClassRecord(c.line1, c.line2, c.line3, "four", &rec), c.error);
    // The name is filled in even for a refused record: the BadId rows still expect "AppLogic Foo".
    EXPECT_EQ(rec.name, c.name);
    if (c.error != ClassError::None) continue;
    EXPECT_EQ(rec.hasFree1, c.free1 != nullptr);
    if (c.free1) {
      EXPECT_EQ(rec.free1, c.free1);
    }
    EXPECT_EQ(rec.hasFree2, c.free2 != nullptr);
    if (c.free2) {
      EXPECT_EQ(rec.free2, c.free2);
    }
    EXPECT_EQ(rec.type, c.type);
    EXPECT_EQ(rec.flags, c.flags);
    EXPECT_EQ(rec.loadPriority, c.loadPriority);
    EXPECT_EQ(rec.hasList, c.list != nullptr);
    if (c.list) {
      EXPECT_EQ(rec.list, c.list);
    }
    EXPECT_EQ(rec.hasAcl, c.acl != nullptr);
    if (c.acl) {
      EXPECT_EQ(rec.acl, c.acl);
    }
    // Holds for the bare identifier too, so braces are added, while the mixed letter case stays as
    // written.
    EXPECT_EQ(rec.guid, kId);
    EXPECT_EQ(rec.path, c.path);
    EXPECT_EQ(rec.className, c.className);
    EXPECT_EQ(rec.line4, "four");
  }
}

TEST(RegScriptParse, FieldsAndKinds) {
  EXPECT_EQ(PrepareField("  ACL a  | comment | more"), "ACL a");
  EXPECT_EQ(PrepareField("|all comment"), "");
  EXPECT_EQ(PrepareField("\t x \r"), "x");
  std::string name;
  EXPECT_EQ(RecordKind("UserGroup g", &name), Kind::UserGroup);
  EXPECT_EQ(name, "g");
  EXPECT_EQ(RecordKind("User u", &name), Kind::User);
  EXPECT_EQ(name, "u");
  EXPECT_EQ(RecordKind("ACL a", &name), Kind::Acl);
  EXPECT_EQ(RecordKind("NLS app", &name), Kind::Nls);
  // A keyword counts only as a whole word; otherwise the record is taken for a class.
  EXPECT_EQ(RecordKind("ACLx", &name), Kind::Class);
  EXPECT_EQ(RecordKind("user u", &name), Kind::Class);  // case-sensitive
}

TEST(RegScriptParse, PrincipalAndGroupLists) {
  // Semicolons part the principals and commas their permissions; empty entries vanish. The bool is
  // true for a permission written with "!". A principal without permissions gets EXECUTE, and
  // "carol,,!" still ends up with exactly one.
  auto list = ParsePrincipalList("alice; bob,READ,!WRITE;;carol,,!;");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "alice");
  ASSERT_EQ(list[0].permissions.size(), 1u);
  EXPECT_EQ(list[0].permissions[0], std::make_pair(std::string("EXECUTE"), false));
  EXPECT_EQ(list[1].name, "bob");
  ASSERT_EQ(list[1].permissions.size(), 2u);
  EXPECT_EQ(list[1].permissions[0], std::make_pair(std::string("READ"), false));
  EXPECT_EQ(list[1].permissions[1], std::make_pair(std::string("WRITE"), true));
  EXPECT_EQ(list[2].name, "carol");
  EXPECT_EQ(list[2].permissions.size(), 1u);
  EXPECT_TRUE(ParsePrincipalList("").empty());
  EXPECT_EQ(ParseGroupList(" admins; staff;;"), (std::vector<std::string>{"admins", "staff"}));
}

TEST(RegScriptParse, RecordReader) {
  // The explicit length 12 carries the text past its NUL, which ends a line just as a newline
  // does. The lines are a, b, c, d, then e and f, so the second record runs dry at prompt 2.
  TextLines lines(std::string_view("a\r\nb\0c\nd\ne\nf", 12));
  std::vector<int> prompts;
  RecordReader reader(std::ref(lines), [&](int n) { prompts.push_back(n); });
  std::string f[4];
  bool last = false;
  ASSERT_TRUE(reader.Read(f, &last));
  EXPECT_EQ(f[0] + f[1] + f[2] + f[3], "abcd");
  EXPECT_FALSE(last);
  EXPECT_FALSE(reader.Read(f, &last));  // input ends in line 3
  EXPECT_EQ(prompts, (std::vector<int>{0, 1, 2, 3, 0, 1, 2}));
  // Three lines are enough for a record: the fourth reads as empty and last is set.
  TextLines three("x\ny\nz\n");
  RecordReader r3{std::ref(three)};
  ASSERT_TRUE(r3.Read(f, &last));
  EXPECT_TRUE(last);
  EXPECT_EQ(f[3], "");
}

}  // namespace
