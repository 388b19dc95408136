// The test directory server's connection facts and a plain connection of
// the tests' own to look at what the store wrote.
#pragma once

#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/gds/ldap/ldapcache.h"

// Reads the fixture's NAME=value file into one process-wide map and gives tests a direct way to
// write, read and delete directory entries. The Ds accessors draw on that map, and DsPeer uses
// them to connect and bind in its constructor. A failed bind shows only in rc(), so check it
// before the other calls. The writing methods hand back the LDAP result code and leave the
// judgement to the caller. An empty map is read again at the next call, and nothing locks it.
inline std::map<std::string, std::string>& DsEnv() {
  static std::map<std::string, std::string> env;
  if (env.empty()) {
    std::ifstream in(TQLDAP_SERVER_ENV);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      // Only the first '=' splits, so a value may hold more of them: "A=cn=x" gives the name "A"
      // and the value "cn=x". Lines without one are skipped.
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return env;
}
// count() leaves the map as it is, whereas operator[] would insert an empty entry and so end the
// rereading of an empty map.
inline bool DsReady() { return DsEnv().count("TQLDAP_PORT") != 0; }
// std::stoi throws on an empty string, so the port must be known to be present (DsReady) before
// this is called.
inline int DsPort() { return std::stoi(DsEnv()["TQLDAP_PORT"]); }
inline std::string DsBindDN() { return DsEnv()["TQLDAP_BINDDN"]; }
inline std::string DsPassword() { return DsEnv()["TQLDAP_PASSWORD"]; }
inline std::string DsSuffix() { return DsEnv()["TQLDAP_SUFFIX"]; }

// Adds one directory entry of any object class: attribute names with their
// values.  Returns the server's result code.
using DsAttrs = std::vector<std::pair<std::string, std::vector<std::string>>>;
// The LDAPMod structures only point into attrs and the local vectors. That is enough because the
// call is synchronous and all of them outlive it.
inline int DsAddEntry(LDAP* ld, const std::string& dn, const DsAttrs& attrs) {
  // Sized up front so that the addresses taken with &mods[i] stay valid.
  std::vector<LDAPMod> mods(attrs.size());
  std::vector<std::vector<char*>> vals(attrs.size());
  std::vector<LDAPMod*> ptrs;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    for (auto& v : attrs[i].second) vals[i].push_back(const_cast<char*>(v.c_str()));
    vals[i].push_back(nullptr);
    mods[i].mod_op = LDAP_MOD_ADD;
    mods[i].mod_type = const_cast<char*>(attrs[i].first.c_str());
    // Taken after the last push_back, which could have moved the array.
    mods[i].mod_values = vals[i].data();
    ptrs.push_back(&mods[i]);
  }
  ptrs.push_back(nullptr);
  return ldap_add_ext_s(ld, dn.c_str(), ptrs.data(), nullptr, nullptr);
}

class DsPeer {
 public:
  DsPeer() {
    // ldap_init does not contact the server, so an unreachable one first shows in the result of
    // the bind.
    ld_ = ldap_init("127.0.0.1", DsPort());
    int v = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v);
    rc_ = ldap_simple_bind_s(ld_, DsBindDN().c_str(), DsPassword().c_str());
  }
  ~DsPeer() { ldap_unbind_s(ld_); }
  int rc() const { return rc_; }

  // Adds a key entry (or a value entry with type and data), written by
  // `writer` as the store would name it.
  int Add(const std::string& dn, const char* type = nullptr, const char* data = nullptr,
          const char* writer = "peer:1") {
    // Kept in a local because attrs stores only its c_str() pointer until the add returns.
    std::string cn = tqldap_dn_name(dn.c_str());
    std::vector<std::pair<const char*, const char*>> attrs = {
        {"objectClass", "hsValueItem"}, {"cn", cn.c_str()}, {"hsValueDescription", writer}};
    if (type != nullptr) attrs.push_back({"hsValueType", type});
    if (data != nullptr) attrs.push_back({"hsValueCIS", data});
    std::vector<LDAPMod> mods(attrs.size());
    std::vector<std::vector<char*>> vals(attrs.size());
    std::vector<LDAPMod*> ptrs;
    for (std::size_t i = 0; i < attrs.size(); ++i) {
      vals[i] = {const_cast<char*>(attrs[i].second), nullptr};
      mods[i].mod_op = LDAP_MOD_ADD;
      mods[i].mod_type = const_cast<char*>(attrs[i].first);
      mods[i].mod_values = vals[i].data();
      ptrs.push_back(&mods[i]);
    }
    ptrs.push_back(nullptr);
    return ldap_add_ext_s(ld_, dn.c_str(), ptrs.data(), nullptr, nullptr);
  }
  // The first value of every attribute of an entry (names in lower case);
  // empty when the entry is missing.
  std::map<std::string, std::string> Attrs(const std::string& dn) {
    std::map<std::string, std::string> out;
    LDAPMessage* res = nullptr;
    if (ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", nullptr, 0, nullptr, nullptr,
                          nullptr, 0, &res) == LDAP_SUCCESS) {
      // Null when the search matched no entry; the loop then does not run and ber stays null.
      LDAPMessage* e = ldap_first_entry(ld_, res);
      BerElement* ber = nullptr;
      for (char* a = e ? ldap_first_attribute(ld_, e, &ber) : nullptr; a != nullptr;
           a = ldap_next_attribute(ld_, e, ber)) {
        struct berval** v = ldap_get_values_len(ld_, e, a);
        std::string name(a);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        // Copied by length, so zero bytes inside a value survive.
        if (v != nullptr && v[0] != nullptr) out[name].assign(v[0]->bv_val, v[0]->bv_len);
        if (v != nullptr) ldap_value_free_len(v);
        ldap_memfree(a);
      }
      // The 0 frees the BerElement but not its buffer, which belongs to the search result.
      if (ber != nullptr) ber_free(ber, 0);
    }
    // Outside the success branch because a failed search can also return a result chain.
    if (res != nullptr) ldap_msgfree(res);
    return out;
  }
  // Data and writer change in one modify request, which the server applies as a whole or not at
  // all, so nobody sees new data under the old writer's name. hsValueType stays as it was.
  int Replace(const std::string& dn, const char* data, const char* writer = "peer:1") {
    char* v1[] = {const_cast<char*>(data), nullptr};
    char* v2[] = {const_cast<char*>(writer), nullptr};
    LDAPMod m1{LDAP_MOD_REPLACE, const_cast<char*>("hsValueCIS"), {v1}};
    LDAPMod m2{LDAP_MOD_REPLACE, const_cast<char*>("hsValueDescription"), {v2}};
    LDAPMod* mods[] = {&m1, &m2, nullptr};
    return ldap_modify_ext_s(ld_, dn.c_str(), mods, nullptr, nullptr);
  }
  // Replaces the type and the data of a value entry together.
  int Retype(const std::string& dn, const char* type, const char* data, const char* writer = "peer:1") {
    char* v0[] = {const_cast<char*>(type), nullptr};
    char* v1[] = {const_cast<char*>(data), nullptr};
    char* v2[] = {const_cast<char*>(writer), nullptr};
    LDAPMod m0{LDAP_MOD_REPLACE, const_cast<char*>("hsValueType"), {v0}};
    LDAPMod m1{LDAP_MOD_REPLACE, const_cast<char*>("hsValueCIS"), {v1}};
    LDAPMod m2{LDAP_MOD_REPLACE, const_cast<char*>("hsValueDescription"), {v2}};
    LDAPMod* mods[] = {&m0, &m1, &m2, nullptr};
    return ldap_modify_ext_s(ld_, dn.c_str(), mods, nullptr, nullptr);
  }
  int Rename(const std::string& dn, const char* newRdn) {
    // The null parent keeps the entry where it is, and the 1 removes the old name's value from the
    // entry.
    return ldap_rename_s(ld_, dn.c_str(), newRdn, nullptr, 1, nullptr, nullptr);
  }
  int Delete(const std::string& dn) { return ldap_delete_ext_s(ld_, dn.c_str(), nullptr, nullptr); }
  // Also false when the search itself fails, since Attrs returns an empty map then too.
  bool Exists(const std::string& dn) { return !Attrs(dn).empty(); }
  // Removes a subtree, children first.
  void DeleteTree(const std::string& dn) {
    LDAPMessage* res = nullptr;
    // "1.1" is LDAP's standard way to ask for no attributes; the names are enough here.
    char* attrs[] = {const_cast<char*>("1.1"), nullptr};
    if (ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_SUBTREE, "(objectclass=*)", attrs, 0, nullptr, nullptr,
                          nullptr, 0, &res) == LDAP_SUCCESS) {
      std::vector<std::string> dns;
      for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
        char* d = ldap_get_dn(ld_, e);
        dns.push_back(d);
        ldap_memfree(d);
      }
      // A child's DN is its parent's with a prefix, so it is longer: "cn=k2,cn=app" (12
      // characters) goes before "cn=app" (6). The server refuses to delete an entry that still has
      // children.
      std::sort(dns.begin(), dns.end(),
                [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
      // Results are ignored, so entries that could not be deleted stay behind without notice.
      for (auto& d : dns) Delete(d);
    }
    if (res != nullptr) ldap_msgfree(res);
  }

 private:
  LDAP* ld_ = nullptr;
  int rc_ = -1;
};
