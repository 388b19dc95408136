// A principal domain held in the test directory server, for the tests of
// directory-held principals: an organizational unit below the server's
// suffix with People and Groups under it, laid out afresh for each test
// through an administrator's connection, and the store settings of an LDAP
// backend and of a domain that uses it.  The tests that use it have the
// directory tests' folder (tests/core/gds/ldap) on their include path and
// TQLDAP_SERVER_ENV defined, as every test of the directory server does.
#pragma once

#ifndef LDAP_DEPRECATED
#define LDAP_DEPRECATED 1
#endif
#include <gtest/gtest.h>
#include <ldap.h>

#include <string>
#include <utility>
#include <vector>

#include "ldaptestpeer.h"
#include "securityenv.h"
#include "tqcipher.h"
#include "tqstatus.h"

namespace tqtest {

class DirectoryDomain : public ::testing::Test {
 protected:
  // The unit "ou=<unit>" below the suffix holds the domain's entries.
  explicit DirectoryDomain(std::string unit) : unit_(std::move(unit)) {}

  std::string Base() const { return "ou=" + unit_ + "," + DsSuffix(); }
  std::string People() const { return "ou=People," + Base(); }
  std::string Groups() const { return "ou=Groups," + Base(); }

  // A derived SetUp calls this first and stops on a fatal failure.
  void SetUp() override {
    ASSERT_TRUE(DsReady()) << "the directory server fixture did not run: " << TQLDAP_SERVER_ENV;
    ASSERT_TRUE(env_.Ok()) << env_.StartOutput();
    ASSERT_EQ(peer_.rc(), LDAP_SUCCESS);
    ld_ = ldap_init("127.0.0.1", DsPort());
    int v = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v);
    ASSERT_EQ(ldap_simple_bind_s(ld_, DsBindDN().c_str(), DsPassword().c_str()), LDAP_SUCCESS);
    peer_.DeleteTree(Base());
    AddUnit(Base(), unit_);
    AddUnit(People(), "People");
    AddUnit(Groups(), "Groups");
  }
  void TearDown() override {
    if (ld_ != nullptr) {
      peer_.DeleteTree(Base());
      ldap_unbind_s(ld_);
    }
  }

  void Add(const std::string& dn, const DsAttrs& attrs) {
    ASSERT_EQ(DsAddEntry(ld_, dn, attrs), LDAP_SUCCESS) << dn;
  }
  void AddUnit(const std::string& dn, const std::string& name) {
    Add(dn, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {name}}});
  }
  // A person "uid=<uid>" under People, with `more` attributes besides.
  void AddUser(const std::string& uid, const std::string& password, const DsAttrs& more = {}) {
    DsAttrs attrs = {{"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
                     {"uid", {uid}},
                     {"cn", {uid}},
                     {"sn", {uid}}};
    attrs.insert(attrs.end(), more.begin(), more.end());
    attrs.push_back({"userPassword", {password}});
    Add("uid=" + uid + "," + People(), attrs);
  }
  // A group "cn=<cn>" under Groups with these member names as written.
  void AddGroup(const std::string& cn, const std::vector<std::string>& members) {
    DsAttrs attrs = {{"objectClass", {"top", "groupOfUniqueNames"}}, {"cn", {cn}}};
    if (!members.empty()) attrs.push_back({"uniqueMember", members});
    Add("cn=" + cn + "," + Groups(), attrs);
  }
  // The store's LDAP backend `name` on this server, rooted at Base, with
  // People as its user path and `groupPath` as its group path.
  void AddBackend(const std::string& name, const std::string& groupPath) {
    char enciphered[512];
    ASSERT_EQ(orvaneencipherstring(DsPassword().c_str(), enciphered, sizeof enciphered), TQ_S_OK);
    const std::string b = BackendKey(name);
    ASSERT_TRUE(env_.SetString(b, "Root", Base(), true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "Host", "127.0.0.1", true));
    ASSERT_TRUE(env_.SetDword(b + "\\0", "Port", static_cast<unsigned>(DsPort()), true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "User", DsBindDN(), true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "Password", enciphered, true));
    ASSERT_TRUE(env_.SetDword(b + "\\0", "Timeout", 30, true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "UserPath", People(), true));
    ASSERT_TRUE(env_.SetString(b + "\\0", "GroupPath", groupPath, true));
  }
  static std::string BackendKey(const std::string& name) { return "GDS\\Backends\\LDAP\\" + name; }
  // The principal domain `domain` held in backend `backend`.
  void AddDomain(const std::string& domain, const std::string& backend) {
    ASSERT_TRUE(env_.SetDword("Principal\\" + domain, "Repository", 1));
    ASSERT_TRUE(env_.SetString("Principal\\" + domain, "Backend", backend));
  }

  SecurityEnv env_;
  DsPeer peer_;
  LDAP* ld_ = nullptr;

 private:
  std::string unit_;
};

}  // namespace tqtest
