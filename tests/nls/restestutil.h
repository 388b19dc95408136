// A temporary tree of property files and archives for the bundle tests;
// the library's search path starts at the tree and is reset around each
// test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nls/srcres/resbundle.h"

class ResTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/resbundleXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    NLS_ResTerminate();
  }
  void TearDown() override {
    NLS_ResTerminate();
    std::filesystem::remove_all(root_);
  }
  // Writes root/<rel> (directories made as needed) and returns its path.
  std::string put(const std::string& rel, const std::string& bytes) {
    const std::string p = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::string dir(const std::string& rel) {
    const std::string p = root_ + "/" + rel;
    std::filesystem::create_directories(p);
    return p;
  }
  static std::string utf8(const UnicodeString* s) {
    if (s == nullptr) return "<null>";
    char* c = s->toCString("UTF-8");
    std::string out = c != nullptr ? c : "<bogus>";
    delete[] c;
    return out;
  }
  std::string root_;
};
