// Byte arrays and the fixed records of com.zivezevivi.types.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "java/types/tqjvframe.h"
#include "javakit.h"

namespace {

// The Google Test framework builds a new fixture for each test, so vm_ is created again before
// every test body.
class RecordTest : public ::testing::Test {
 protected:
  // Must stay declared before ee_: members are initialized in declaration order, and the
  // initializer of ee_ calls EE().
  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
};

TEST_F(RecordTest, ByteArrays) {
  const char src[] = {1, 2, 3, 4};
  HArrayOfByte* a = TQMakeJavaArrayOfByte(src, 4);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(TQJavaArrayOfByteSize(a), 4);
  ASSERT_NE(TQJavaUnhandArrayOfByte(a), nullptr);
  EXPECT_EQ(std::memcmp(TQJavaUnhandArrayOfByte(a), src, 4), 0);
  // Without a source the array is zero.
  HArrayOfByte* z = TQMakeJavaArrayOfByte(nullptr, 3);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::vector<char>(TQJavaUnhandArrayOfByte(z), TQJavaUnhandArrayOfByte(z) + 3),
            std::vector<char>(3, 0));
  EXPECT_EQ(TQMakeJavaArrayOfByte(src, -1), nullptr);
  // Arms an allocation failure, so arguments that succeeded at the top of the test now give null.
  nmi::FailAllocations(1);
  EXPECT_EQ(TQMakeJavaArrayOfByte(src, 4), nullptr);

  // Assign copies only what fits.
  const char nine[] = {9, 9, 9, 9, 9};
  // Five bytes do not fit in the array of four, and then nothing at all is copied, not even the
  // first four: element 0 is still 1.
  TQJavaUnhandArrayOfByteAndAssign(a, nine, 5);
  EXPECT_EQ(TQJavaUnhandArrayOfByte(a)[0], 1);
  TQJavaUnhandArrayOfByteAndAssign(a, nine, -1);
  EXPECT_EQ(TQJavaUnhandArrayOfByte(a)[0], 1);
  // A null source and a null array are both ignored. The contents checked after the next
  // assignment show that neither call wrote to a.
  TQJavaUnhandArrayOfByteAndAssign(a, nullptr, 2);
  TQJavaUnhandArrayOfByteAndAssign(nullptr, nine, 2);
  // Two bytes fit, so elements 0 and 1 become 9 while the tail 3, 4 stays.
  TQJavaUnhandArrayOfByteAndAssign(a, nine, 2);
  EXPECT_EQ(std::vector<char>(TQJavaUnhandArrayOfByte(a), TQJavaUnhandArrayOfByte(a) + 4),
            (std::vector<char>{9, 9, 3, 4}));

  // A handle created for eight bytes but without a body counts as size 0, so callers may rely on a
  // nonzero size meaning there are bytes to read.
  auto* bodiless = reinterpret_cast<HArrayOfByte*>(nmi::NewArrayWithoutBody(T_BYTE, 8));
  EXPECT_EQ(TQJavaArrayOfByteSize(bodiless), 0);
  EXPECT_EQ(TQJavaUnhandArrayOfByte(bodiless), nullptr);
  TQJavaUnhandArrayOfByteAndAssign(bodiless, nine, 1);
  EXPECT_EQ(TQJavaArrayOfByteSize(nullptr), 0);
  EXPECT_EQ(TQJavaUnhandArrayOfByte(nullptr), nullptr);
}

TEST_F(RecordTest, GUIDBothWays) {
  // Data1, Data2 and the last byte have their top bit set, so a wrong sign extension in either
  // direction shows up.
  const GUID g{0xF1234567u, 0xBEEF, 0x0102, {1, 2, 3, 4, 5, 6, 7, 0xFF}};
  auto* j = TQMakeJavaGUID(&g);
  ASSERT_NE(j, nullptr);
  // The bits are kept and only the reading changes: 0xF1234567 is -249346713 as a Java int.
  EXPECT_EQ(unhand(j)->data1, static_cast<std::int32_t>(0xF1234567u));
  // 0xBEEF arrives as 48879; a sign extension would have given -16657.
  EXPECT_EQ(unhand(j)->data2, 0xBEEF);  // zero-extended
  EXPECT_EQ(unhand(j)->data3, 0x0102);
  // The getter returns a record allocated for the caller, which has to delete it; hence the
  // unique_ptr.
  std::unique_ptr<GUID> back(TQJavaGetGUID(j));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, g);
  // Only the low 16 bits come back.
  unhand(j)->data2 = 0x7FFFBEEF;
  std::unique_ptr<GUID> low(TQJavaGetGUID(j));
  EXPECT_EQ(low->Data2, 0xBEEF);

  // A null or short last field gives null.
  unhand(j)->data4 = nullptr;
  EXPECT_EQ(TQJavaGetGUID(j), nullptr);
  // Seven bytes are one fewer than the eight that the last field of a GUID needs, so no partly
  // filled record comes back.
  unhand(j)->data4 = TQMakeJavaArrayOfByte(nullptr, 7);
  EXPECT_EQ(TQJavaGetGUID(j), nullptr);
  unhand(j)->data4 = reinterpret_cast<HArrayOfByte*>(nmi::NewArrayWithoutBody(T_BYTE, 8));
  EXPECT_EQ(TQJavaGetGUID(j), nullptr);
  EXPECT_EQ(TQJavaGetGUID(nullptr), nullptr);
  EXPECT_EQ(TQMakeJavaGUID(nullptr), nullptr);

  // A constructor that leaves no array: the object, without the last bytes.
  tqtest::FakeClass(kTQJavaGUIDClass, "java/lang/Object", sizeof(Classcom_zivezevivi_types_GUID)).Define();
  // The object comes back with its integer fields set although data4 is null. A non-null result is
  // therefore no proof of a complete GUID.
  auto* bare = TQMakeJavaGUID(&g);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(unhand(bare)->data1, static_cast<std::int32_t>(0xF1234567u));
  EXPECT_EQ(unhand(bare)->data4, nullptr);
}

// These records are plain runs of 32-bit words. Comparing whole records with memcmp catches a
// swapped, missing or altered word.
TEST_F(RecordTest, WordRecordsCopyInOrder) {
  tagTQRequestID rid{{1, 0xFFFFFFFFu}};
  auto* jr = TQMakeJavaTQRequestID(&rid);
  ASSERT_NE(jr, nullptr);
  // 0xFFFFFFFF reads as -1 on the Java side and must return as the same bits.
  EXPECT_EQ(unhand(jr)->words[1], -1);
  std::unique_ptr<tagTQRequestID> r(TQJavaGetTQRequestID(jr));
  EXPECT_EQ(std::memcmp(r.get(), &rid, sizeof rid), 0);

  tagTQMessageHdr hdr{{1, 2, 3, 0x80000000u}};
  std::unique_ptr<tagTQMessageHdr> h(TQJavaGetTQMessageHdr(TQMakeJavaTQMessageHdr(&hdr)));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::memcmp(h.get(), &hdr, sizeof hdr), 0);

  tagTQDate date{{2026, 12, 14}};
  std::unique_ptr<tagTQDate> d(TQJavaGetTQDate(TQMakeJavaTQDate(&date)));
  EXPECT_EQ(std::memcmp(d.get(), &date, sizeof date), 0);
  tagTQTime time{{23, 59, 58}};
  std::unique_ptr<tagTQTime> t(TQJavaGetTQTime(TQMakeJavaTQTime(&time)));
  EXPECT_EQ(std::memcmp(t.get(), &time, sizeof time), 0);
  // Seven different values, so the check of words[6] shows that the copy runs through to the last
  // word.
  tagTQTimestamp ts{{1, 2, 3, 4, 5, 6, 7}};
  auto* jts = TQMakeJavaTQTimestamp(&ts);
  EXPECT_EQ(unhand(jts)->words[6], 7);
  std::unique_ptr<tagTQTimestamp> s(TQJavaGetTQTimestamp(jts));
  EXPECT_EQ(std::memcmp(s.get(), &ts, sizeof ts), 0);

  EXPECT_EQ(TQMakeJavaTQDate(nullptr), nullptr);
  EXPECT_EQ(TQJavaGetTQTime(nullptr), nullptr);
  // A handle without a body is treated like a null handle, since there are no words to read.
  auto* empty = static_cast<Hcom_zivezevivi_types_TQTimestamp*>(nmi::NewArrayWithoutBody(T_BYTE, 0));
  EXPECT_EQ(TQJavaGetTQTimestamp(empty), nullptr);

  // A constructor that raises gives null and no pending exception.
  tqtest::FakeClass(kTQJavaDateClass, "java/lang/Object", sizeof(Classcom_zivezevivi_types_TQDate))
      .Constructor("()",
                   [](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value>) {
                     // Leaves an exception pending in the environment; the factory has to clear it
                     // as well as give up the object.
                     return tqtest::Raise(ee, "java/lang/RuntimeException");
                   })
      .Define();
  EXPECT_EQ(TQMakeJavaTQDate(&date), nullptr);
  EXPECT_FALSE(exceptionOccurred(ee_));
}

TEST_F(RecordTest, DateTimeWidensAndNarrows) {
  // The month 65535 is no calendar value: fields are converted without a range check, and this one
  // shows the widening.
  tagTQDATETIME dt{-1, 65535, 14, 23, 59, 58, 999, 0};
  auto* j = TQMakeJavaTQDATETIME(&dt);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(unhand(j)->fields[0], -1);     // the year sign-extended
  EXPECT_EQ(unhand(j)->fields[1], 65535);  // the others zero-extended
  EXPECT_EQ(unhand(j)->fields[6], 999);
  // 70000 does not fit in 16 bits: 70000 - 65536 = 4464, the day expected below.
  unhand(j)->fields[2] = 70000;
  std::unique_ptr<tagTQDATETIME> back(TQJavaGetTQDATETIME(j));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->year, -1);
  EXPECT_EQ(back->month, 65535);
  EXPECT_EQ(back->day, 4464);  // the low 16 bits
  EXPECT_EQ(back->milliseconds, 999);
  EXPECT_EQ(TQJavaGetTQDATETIME(nullptr), nullptr);
  EXPECT_EQ(TQMakeJavaTQDATETIME(nullptr), nullptr);
}

TEST_F(RecordTest, GlobalTransactionId) {
  // The record is a count followed by its bytes, so the buffer holds the count plus five. The
  // alignas makes the cast to the record type properly aligned.
  alignas(tagTQGlobalTid) unsigned char raw[sizeof(TQULONG) + 5];
  auto* tid = reinterpret_cast<tagTQGlobalTid*>(raw);
  tid->count = 5;
  std::memcpy(tid->data, "\x01\x02\x03\x04\x05", 5);
  auto* j = TQMakeJavaTQGlobalTid(tid);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(unhand(j)->count, 5);
  ASSERT_NE(unhand(j)->data, nullptr);
  EXPECT_EQ(TQJavaArrayOfByteSize(unhand(j)->data), 5);
  EXPECT_EQ(std::memcmp(TQJavaUnhandArrayOfByte(unhand(j)->data), "\x01\x02\x03\x04\x05", 5), 0);

  // A count of 0 gives an empty array, not a null one, so Java code can use data without a null
  // check.
  tid->count = 0;
  auto* zero = TQMakeJavaTQGlobalTid(tid);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(unhand(zero)->count, 0);
  ASSERT_NE(unhand(zero)->data, nullptr);
  EXPECT_EQ(TQJavaArrayOfByteSize(unhand(zero)->data), 0);

  EXPECT_EQ(TQMakeJavaTQGlobalTid(nullptr), nullptr);
}

}  // namespace
