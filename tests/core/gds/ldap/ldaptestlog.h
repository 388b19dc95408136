// Captures the backend's log lines: a message database whose texts are
// "<id>|args" and an event log that records them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/gds/ldap/ldapbackend.h"
#include "fakes.h"

// Puts a temporary message catalogue and a recording event log behind the shared LDAPEnv pointers
// while the object lives. The constructor writes the properties file, loads it and sets the
// pointers. The destructor sets them to null instead of restoring earlier values, so two captures
// must not overlap. Ids() recovers the message numbers from the recorded text.
class LdapLogCapture {
 public:
  LdapLogCapture() {
    dir_ = std::filesystem::temp_directory_path() / ("tqldaplog." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "en_US");
    std::ofstream p(dir_ / "en_US" / "tqgds.properties");
    p << "_MODULE_ID_=9\n_MODULE_NAME_=tqgds\n";
    for (int n : {0x12, 0x13, 0x14, 0x15, 0x17, 0x18, 0x19, 0x1d, 0x1f, 0x23, 0x24, 0x25, 0x27, 0x28, 0x29, 0x2a,
                  0x2b, 0x2c}) {
      // The key is decimal and the id hexadecimal: 0x27 gives "39=<80090027>{0}|{1}|{2}". Without
      // std::dec the next key would come out in hexadecimal.
      p << n << "=<" << std::hex << (0x80090000 + n) << std::dec << ">{0}|{1}|{2}\n";
    }
    // Closing flushes the text to disk before the database is loaded from it.
    p.close();
    nls_.reset(new tqtest::FakeNLS(dir_.string()));
    nls_->LoadMsgDB("tqgds", nullptr, db_.put());
    LDAPEnv::eventLog = log_.get();
    LDAPEnv::msgDB = db_.get();
  }
  ~LdapLogCapture() {
    // The pointers are cleared before the objects behind them are released.
    LDAPEnv::eventLog = nullptr;
    LDAPEnv::msgDB = nullptr;
    db_.reset();
    nls_.reset();
    log_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The message ids logged so far, in order.
  std::vector<TQULONG> Ids() {
    std::vector<TQULONG> ids;
    for (auto& l : log_->Lines()) {
      auto b = l.text.find('<');
      auto e = l.text.find('>', b);
      if (b != std::string::npos && e != std::string::npos) {
        ids.push_back(TQULONG(std::stoul(l.text.substr(b + 1, e - b - 1), nullptr, 16)));
      }
    }
    return ids;
  }
  std::vector<tqtest::CaptureLog::Line> Lines() { return log_->Lines(); }
  void Reset() { log_->Reset(); }

 private:
  std::filesystem::path dir_;
  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<ITQMsgDB> db_;
  TQComPtr<tqtest::CaptureLog> log_{new tqtest::CaptureLog};
};
