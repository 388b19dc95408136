// Settings on paths from the store's root, through the registry file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "tqmsg.h"
#include "tqprofile.h"

namespace {

namespace fs = std::filesystem;

// Runs the TQProfile functions against a registry file that belongs to the test. SetUp makes a
// directory named after the process, puts an empty registry/reg.dat in it and points TQ_ROOTDIR
// there, which is how the functions find their store; TearDown puts the variable back and removes
// the directory. The functions take a path instead of a key, so no object is carried from one call
// to the next and the values pass through the store. The variable belongs to the whole process, so
// two of these tests cannot run at once in one process.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TQ_ROOTDIR");
    // Copied at once, since the setenv below may change the storage that getenv points to.
    saved_ = old != nullptr ? old : "";
    dir_ = fs::temp_directory_path() / ("tqprofile." + std::to_string(getpid()));
    // Removes what an earlier process with the same id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "registry");
    std::ofstream(dir_ / "registry" / "reg.dat").close();
    setenv("TQ_ROOTDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty())
      unsetenv("TQ_ROOTDIR");
    else
      setenv("TQ_ROOTDIR", saved_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string saved_;
};

TEST_F(Profile, SetThenGet) {
  EXPECT_EQ(TQProfileSetValueLong("SOFTWARE\\T\\A", "n", 42), TQ_S_OK);
  EXPECT_EQ(TQProfileSetValueString("SOFTWARE\\T\\A", "s", "text"), TQ_S_OK);
  TQULONG out = 0;
  EXPECT_EQ(TQProfileGetValueLong("SOFTWARE\\T\\A", "n", &out, 1, 0), TQ_S_OK);
  EXPECT_EQ(out, 42u);
  char buf[16];
  EXPECT_EQ(TQProfileGetValueString("SOFTWARE\\T\\A", "s", buf, sizeof buf, "d", 0), TQ_S_OK);
  EXPECT_STREQ(buf, "text");

  // A null value deletes the value.
  EXPECT_EQ(TQProfileSetValueString("SOFTWARE\\T\\A", "s", nullptr), TQ_S_OK);
  // The key is still there and only the value is gone, so the default is handed out. With the key
  // itself missing the buffer would stay as it was, as MissingKeyLeavesTheOutputs shows.
  EXPECT_EQ(TQProfileGetValueString("SOFTWARE\\T\\A", "s", buf, sizeof buf, "gone", 0), TQ_E_FAIL);
  EXPECT_STREQ(buf, "gone");
}

TEST_F(Profile, DefaultsAndWriteBack) {
  // Makes the key. A default is stored only under a key that exists, so without this the
  // write-back below would fail.
  ASSERT_EQ(TQProfileSetValueLong("SOFTWARE\\T", "x", 1), TQ_S_OK);
  TQULONG out = 0;
  EXPECT_EQ(TQProfileGetValueLong("SOFTWARE\\T", "n", &out, 7, 0), TQ_E_FAIL);
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(TQProfileGetValueLong("SOFTWARE\\T", "n", &out, 7, 1), TQ_S_OK);
  out = 0;
  // The output was cleared and the default is now 9, so a 7 can only come from the store.
  EXPECT_EQ(TQProfileGetValueLong("SOFTWARE\\T", "n", &out, 9, 0), TQ_S_OK);
  EXPECT_EQ(out, 7u) << "the default was stored";

  char buf[8];
  EXPECT_EQ(TQProfileGetValueString("SOFTWARE\\T", "s", buf, sizeof buf, "dflt", 1), TQ_S_OK);
  EXPECT_EQ(TQProfileGetValueString("SOFTWARE\\T", "s", buf, sizeof buf, "other", 0), TQ_S_OK);
  EXPECT_STREQ(buf, "dflt");

  // A stored string longer than the buffer is never replaced.
  ASSERT_EQ(TQProfileSetValueString("SOFTWARE\\T", "long", "a much longer text"), TQ_S_OK);
  // The text needs 19 bytes and buf has 8. Write-back is on, yet the stored text stays, as the
  // read into the larger buffer shows; the default is cut to seven characters.
  EXPECT_EQ(TQProfileGetValueString("SOFTWARE\\T", "long", buf, sizeof buf, "default!", 1), TQ_E_BUFTOOSMALL);
  EXPECT_STREQ(buf, "default");
  char big[32];
  EXPECT_EQ(TQProfileGetValueString("SOFTWARE\\T", "long", big, sizeof big, nullptr, 0), TQ_S_OK);
  EXPECT_STREQ(big, "a much longer text");
}

TEST_F(Profile, MissingKeyLeavesTheOutputs) {
  TQULONG out = 5;
  // Even with write-back on, the path is not created, unlike TQGDSGetKeyValueLong, which makes its
  // subkey.
  EXPECT_EQ(TQProfileGetValueLong("SOFTWARE\\Nothing", "n", &out, 1, 1), TQ_E_FAIL);
  EXPECT_EQ(out, 5u);
  char buf[4] = "abc";
  EXPECT_EQ(TQProfileGetValueString("SOFTWARE\\Nothing", "s", buf, sizeof buf, "d", 1), TQ_E_FAIL);
  EXPECT_STREQ(buf, "abc");
  TQULONG v = 0;
  EXPECT_EQ(TQProfileGetValueLong("SOFTWARE\\Nothing", "n", &v, 1, 0), TQ_E_FAIL) << "nothing was created";
  // The same missing path now gives TQ_E_INVALIDARG, so the arguments are checked before the key
  // is looked up.
  EXPECT_EQ(TQProfileGetValueLong("SOFTWARE\\Nothing", "n", nullptr, 1, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(TQProfileGetValueString("SOFTWARE\\Nothing", "n", buf, 0, "d", 0), TQ_E_INVALIDARG);
}

TEST_F(Profile, Enumerations) {
  ASSERT_EQ(TQProfileSetValueLong("SOFTWARE\\E\\K1", "n", 3), TQ_S_OK);
  ASSERT_EQ(TQProfileSetValueString("SOFTWARE\\E", "s", "v"), TQ_S_OK);
  char name[256];
  // Holds the buffer size going in and the length without the NUL coming out, 2 for "K1", so it
  // has to be set again before each call.
  TQULONG nameLength = sizeof name;
  EXPECT_EQ(TQProfileEnumKey("SOFTWARE\\E", 0, name, &nameLength), TQ_S_OK);
  EXPECT_STREQ(name, "K1");
  EXPECT_EQ(nameLength, 2u);
  nameLength = sizeof name;
  EXPECT_NE(TQProfileEnumKey("SOFTWARE\\E", 1, name, &nameLength), TQ_S_OK);
  EXPECT_EQ(nameLength, 0u);
  EXPECT_STREQ(name, "");

  unsigned char data[16];
  // type starts at 9 to show that the call sets it. The data length counts the NUL, so "v" gives
  // 2, while the name length does not.
  TQULONG type = 9, dataLength = sizeof data;
  nameLength = sizeof name;
  EXPECT_EQ(TQProfileEnumValue("SOFTWARE\\E", 0, name, &nameLength, &type, data, &dataLength), TQ_S_OK);
  EXPECT_STREQ(name, "s");
  EXPECT_EQ(type, TQGDS_TYPE_STRING);
  EXPECT_EQ(dataLength, 2u);
  nameLength = sizeof name;
  dataLength = sizeof data;
  EXPECT_NE(TQProfileEnumValue("SOFTWARE\\E", 1, name, &nameLength, &type, data, &dataLength), TQ_S_OK);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(nameLength, 0u);
  EXPECT_EQ(dataLength, 0u);
  EXPECT_EQ(TQProfileEnumKey("SOFTWARE\\None", 0, name, &nameLength), TQ_E_FAIL);
}

TEST_F(Profile, NoStore) {
  // TQ_ROOTDIR now names the test's directory, so the message texts have to be found through the
  // saved value.
  tqtest::FakeNLS nls(saved_ + "/odb");  // the message texts of the test install root
  nls.Init(nullptr);
  // The variable still names the directory, but there is no store in it any more. That has a
  // status of its own, apart from the TQ_E_FAIL of a missing key, and a printed message, and the
  // output stays at 3.
  fs::remove_all(dir_);
  testing::internal::CaptureStdout();
  TQULONG out = 3;
  EXPECT_EQ(TQProfileGetValueLong("SOFTWARE\\T", "n", &out, 1, 1), TQ_PROFILE_NOSTORE);
  EXPECT_EQ(TQProfileSetValueString("SOFTWARE\\T", "n", "x"), TQ_PROFILE_NOSTORE);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, 3u);
  EXPECT_NE(printed.find("configuration store could not be opened"), std::string::npos) << printed;
  nls.Uninit(nullptr);
}

// Every call makes a store of its own: calls from several threads at once
// must neither lose values nor report success for what was not kept.
TEST_F(Profile, ConcurrentSettersKeepEveryValue) {
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
        // The threads share the key Many for numbers and each has its own key for strings, so they
        // meet both within one key and in the store as a whole. Since i stays below 20, t * 100 +
        // i differs for every pair: thread 2 with i 5 stores 205.
        EXPECT_EQ(TQProfileSetValueLong("SOFTWARE\\T\\Many", name.c_str(), TQULONG(t * 100 + i)), TQ_S_OK);
        std::string text = "s" + std::to_string(i);
        EXPECT_EQ(
            TQProfileSetValueString(("SOFTWARE\\T\\K" + std::to_string(t)).c_str(), name.c_str(), text.c_str()),
            TQ_S_OK);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
      TQULONG out = 0;
      // The greatest number stored is 319, so the default 9999 cannot pass for a stored value.
      EXPECT_EQ(TQProfileGetValueLong("SOFTWARE\\T\\Many", name.c_str(), &out, 9999, 0), TQ_S_OK) << name;
      EXPECT_EQ(out, TQULONG(t * 100 + i)) << name;
      char buf[16];
      EXPECT_EQ(TQProfileGetValueString(("SOFTWARE\\T\\K" + std::to_string(t)).c_str(), name.c_str(), buf,
                                        sizeof buf, "", 0),
                TQ_S_OK)
          << name;
      EXPECT_EQ(std::string(buf), "s" + std::to_string(i));
    }
  }
}

}  // namespace
