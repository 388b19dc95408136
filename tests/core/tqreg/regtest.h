// Shared pieces of the registry tool's tests: the install root, expected
// start-up lines and store access through a fresh store module.
#pragma once

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"
#include "tqgds.h"
#include "tqobject.h"
#include "toolrun.h"

namespace regtest {

// Whether libnatlang carries the NLS module the tool starts in-process.
inline bool NlsModuleBuilt() {
  static int built = -1;
  if (built < 0) {
    void* h = dlopen(tqtest::LibPath("natlang").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) h = dlopen(tqtest::LibPath("natlang").c_str(), RTLD_LAZY);
    built = h != nullptr && dlsym(h, "TQModuleNLSBasic") != nullptr ? 1 : 0;
  }
  return built == 1;
}

// The lines every run prints before its mode's output.
inline std::string Preamble(bool withMsgDB = true) {
  if (!NlsModuleBuilt())
    return "warning: message database init failed!\nTQContextInit: could not bind NLS DLM\n"
           "PrincipalModule: Could not open the message database\n";
  return withMsgDB ? "" : "<tqnls-004>\nwarning: message database init failed!\n";
}

// A "tqreg" message as the test root shows it (nothing without the module).
inline std::string Msg(unsigned id, const std::vector<std::string>& args = {}) {
  return NlsModuleBuilt() ? tqtest::RegMsg(id, args) : "";
}

// Whether the ACL domain modules' library is built.
inline bool AclDomainsBuilt() { return access(tqtest::LibPath("acldomains").c_str(), F_OK) == 0; }

// Log lines of other modules carry the time: the NLS module's line about a
// missing message database becomes "<tqnls-004>", and until the ACL domain
// modules are built the binder's lines about their classes are left out.
inline tqtest::ToolResult Filter(tqtest::ToolResult r) {
  std::string kept;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    end = end == std::string::npos ? r.out.size() : end + 1;
    std::string line = r.out.substr(at, end - at);
    at = end;
    if (line[0] == '[' && line.find("] error: tqnls-004: ") != std::string::npos) {
      kept += "<tqnls-004>\n";
      continue;
    }
    if (!AclDomainsBuilt() && line[0] == '[' &&
        line.find("] error: tqbinder-004: Class {E7D375") != std::string::npos)
      continue;
    kept += line;
  }
  r.out = kept;
  return r;
}

// Runs regcmd in `root`.
inline tqtest::ToolResult Run(const tqtest::ToolRoot& root, const std::vector<std::string>& args,
                              const std::string& input = "") {
  return Filter(root.Regcmd(args, input));
}

// The store of a root, opened by a fresh store module.
class Store {
 public:
  explicit Store(tqtest::ToolRoot& root) {
    root.Root().Use();
    if (TQModuleGDSBasic(mod_.put()) == TQ_S_OK && mod_.get() != nullptr) mod_->GetLocalRoot(root_.put());
  }
  ~Store() {
    root_.reset();
    mod_.reset();
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ITQGDSKey* Root() const { return root_.get(); }

  void PutString(const std::string& path, const std::string& name, const std::string& value) {
    TQComPtr<ITQGDSKey> k(Create(path));
    ASSERT_NE(k.get(), nullptr) << path;
    EXPECT_EQ(k->SetValue(name.c_str(), TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(value.c_str()),
                          TQULONG(value.size() + 1)),
              TQ_S_OK);
  }
  void PutDword(const std::string& path, const std::string& name, TQULONG value) {
    TQComPtr<ITQGDSKey> k(Create(path));
    ASSERT_NE(k.get(), nullptr) << path;
    EXPECT_EQ(k->SetValue(name.c_str(), TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&value), 4),
              TQ_S_OK);
  }
  void MakeKey(const std::string& path) {
    TQComPtr<ITQGDSKey> k(Create(path));
    ASSERT_NE(k.get(), nullptr) << path;
  }
  bool HasKey(const std::string& path) {
    TQComPtr<ITQGDSKey> k;
    if (root_->GetSubKey(path.c_str(), k.put()) != TQ_S_OK || k.get() == nullptr) return false;
    return true;
  }
  // "s:<text>" for a string, "d:<number>" for a number, "" when missing.
  std::string Get(const std::string& path, const std::string& name) {
    TQComPtr<ITQGDSKey> k;
    if (root_->GetSubKey(path.c_str(), k.put()) != TQ_S_OK || k.get() == nullptr) return "";
    std::string out;
    TQULONG type = 0, len = 0;
    if (k->GetValue(name.c_str(), &type, nullptr, &len) == TQ_S_OK) {
      std::vector<unsigned char> buf(len + 4);
      TQULONG got = TQULONG(buf.size());
      if (k->GetValue(name.c_str(), &type, buf.data(), &got) == TQ_S_OK) {
        if (type == TQGDS_TYPE_STRING) {
          out = "s:" + std::string(reinterpret_cast<const char*>(buf.data()));
        } else if (type == TQGDS_TYPE_DWORD) {
          TQULONG n = 0;
          std::memcpy(&n, buf.data(), 4);
          out = "d:" + std::to_string(n);
        }
      }
    }
    return out;
  }

 private:
  ITQGDSKey* Create(const std::string& path) {
    TQComPtr<ITQGDSKey> k;
    if (root_.get() == nullptr || root_->CreateSubKey(path.c_str(), "", 0, k.put()) != TQ_S_OK) return nullptr;
    return k.detach();
  }
  TQComPtr<ITQModuleGDS> mod_;
  TQComPtr<ITQGDSKey> root_;
};

}  // namespace regtest
