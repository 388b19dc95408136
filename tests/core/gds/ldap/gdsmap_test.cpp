// The subtree map of the store module: paths at or below a mount point land
// in the test directory, the rest in the registry file, and the backends are
// built from their configuration in the file.  One map per process: every
// case runs in one test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/gds/ldap/ldapbackend.h"
#include "fakes.h"
#include "ldaptestpeer.h"
#include "tqcipher.h"
#include "tqcore.h"
#include "tqgds.h"
#include "tqstatus.h"

namespace {

// Installed as LDAPEnv::pause, so a wait that goes through that hook returns at once instead of
// slowing the test.
void noPause(unsigned) {}

// Takes the whole file in binary mode, so tabs and newlines compare exactly as stored. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Builds one value line of the registry file: Str("Backend", "dir") gives 0, Backend, 1 and dir,
// split by tabs. Nothing is escaped, so neither argument may hold a tab or a newline.
std::string Str(const char* name, const std::string& v) { return std::string("0\t") + name + "\t1\t" + v + "\n"; }

TEST(SubtreeMap, RoutesMountedPathsToTheirBackend) {
  ASSERT_TRUE(DsReady()) << "the directory server fixture did not run: " << TQLDAP_SERVER_ENV;
  LDAPEnv::pause = noPause;
  char tmpl[] = "/tmp/tqgdsmap.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  ASSERT_EQ(std::system(("mkdir -p " + root + "/registry").c_str()), 0);
  setenv("TQ_ROOTDIR", root.c_str(), 1);
  // The root directory and the key file are in place before the password is enciphered below; the
  // module later deciphers it under the same root. The temporary stream closes at the end of the
  // statement, so the key is on disk by then.
  std::ofstream(root + "/registry/cipher.key") << "k9Zq2";
  char enciphered[512];
  ASSERT_EQ(orvaneencipherstring(DsPassword().c_str(), enciphered, sizeof enciphered), TQ_S_OK);

  const std::string base = "cn=SubtreeMap," + DsSuffix();
  // A DN runs from leaf to root, the reverse of a registry path: \SOFTWARE\Quintara\Rodadorodoz
  // Uvorez becomes cn=Rodadorodoz Uvorez,cn=Quintara,cn=SOFTWARE and then the base.
  const std::string product = "cn=Rodadorodoz Uvorez,cn=Quintara,cn=SOFTWARE," + base;
  DsPeer peer;
  ASSERT_EQ(peer.rc(), LDAP_SUCCESS);
  // A failed ASSERT leaves the test before the cleanup at its end, so entries of an earlier run
  // may still be here. The result is not checked, as there may be nothing to delete.
  peer.DeleteTree(base);
  // Parents come before children, because a directory server refuses an entry whose parent does
  // not exist. No entry is made for Gone, which a later step relies on.
  for (const std::string& dn : {base, "cn=SOFTWARE," + base, "cn=Quintara,cn=SOFTWARE," + base, product,
                                "cn=Apps," + product, "cn=Deep," + product, "cn=Mnt,cn=Deep," + product}) {
    ASSERT_EQ(peer.Add(dn), LDAP_SUCCESS) << dn;
  }
  // X exists in the directory only and never in the registry text, so finding it through the store
  // proves the routing.
  ASSERT_EQ(peer.Add("cn=X,cn=Apps," + product), LDAP_SUCCESS);

  const std::string mount = "\\SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\";
  // A key line starts with its depth and a value line with 0, and values belong to the key above
  // them. The entries vary on purpose: Deep names its backend and type in capitals, Files has
  // another type, Broken points at a backend without Root, and the Root of dir carries stray
  // blanks.
  std::string reg =
      "1\tSOFTWARE\t\t0\n2\tQuintara\t\t0\n3\tRodadorodoz Uvorez\t\t0\n4\tGDS\t\t0\n"
      "5\tSUBTREEMAPS\t\t0\n" +
      ("6\tApps\t\t0\n" + Str("SubtreeKey", mount + "Apps") + Str("Backend", "dir") + Str("Type", "ldap")) +
      ("6\tDeep\t\t0\n" + Str("SubtreeKey", mount + "Deep\\Mnt") + Str("Backend", "DIR") + Str("Type", "LDAP")) +
      ("6\tGone\t\t0\n" + Str("SubtreeKey", mount + "Gone") + Str("Backend", "dir") + Str("Type", "ldap")) +
      ("6\tFiles\t\t0\n" + Str("SubtreeKey", mount + "Files") + Str("Backend", "dir") + Str("Type", "file")) +
      ("6\tBroken\t\t0\n" + Str("SubtreeKey", mount + "Broken") + Str("Backend", "noroot") + Str("Type", "ldap")) +
      "5\tBackends\t\t0\n6\tLDAP\t\t0\n" +
      ("7\tdir\t\t0\n" + Str("Root", " cn=SubtreeMap , " + DsSuffix()) + "8\tone\t\t0\n" +
       Str("Host", "127.0.0.1") + "0\tPort\t4\t" + std::to_string(DsPort()) + "\n" + Str("User", DsBindDN()) +
       Str("Password", enciphered) + "0\tTimeout\t4\t30\n") +
      ("7\tnoroot\t\t0\n8\tone\t\t0\n" + Str("Host", "127.0.0.1")) +
      ("7\tnohost\t\t0\n" + Str("Root", base) + "8\tone\t\t0\n" + Str("Port", "1")) +
      ("7\tnoservers\t\t0\n" + Str("Root", base)) +
      ("7\tbadpw\t\t0\n" + Str("Root", base) + "8\tone\t\t0\n" + Str("Host", "127.0.0.1") +
       Str("Password", "0x1")) +
      ("7\tdefaults\t\t0\n" + Str("Root", base) + "8\tone\t\t0\n" + Str("Host", "127.0.0.1"));
  std::ofstream(root + "/registry/reg.dat", std::ios::binary) << reg;

  ::testing::internal::CaptureStdout();
  // Loading the module already builds the mapped backends, so the error for noroot, which Broken
  // refers to, appears in this captured output.
  TQComPtr<ITQModuleGDS> module;
  ASSERT_EQ(TQModuleGDSBasic(module.put()), TQ_S_OK);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: Could not find Root attribute for LDAP backend noroot\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(DsPassword()), std::string::npos);

  TQComPtr<ITQGDSKey> rootKey;
  ASSERT_EQ(module->GetLocalRoot(rootKey.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> prod;
  ASSERT_EQ(rootKey->GetSubKey(TQ_PRODUCT_ROOT_KEY, prod.put()), TQ_S_OK);

  // Get: below the mount point, the mount point itself, a neighbour.
  TQComPtr<ITQGDSKey> x;
  ASSERT_EQ(prod->GetSubKey("Apps\\X", x.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> apps1;
  TQComPtr<ITQGDSKey> apps2;
  ASSERT_EQ(prod->GetSubKey("apps", apps1.put()), TQ_S_OK);
  ASSERT_EQ(prod->GetSubKey("Apps", apps2.put()), TQ_S_OK);
  // Spelling that differs only in case must give the same key object, not two objects for one
  // entry.
  EXPECT_EQ(apps1.get(), apps2.get());
  ITQGDSKey* none = nullptr;
  // AppsX starts with the letters of the mount point Apps, but a match has to end at a whole path
  // component.
  EXPECT_EQ(prod->GetSubKey("AppsX", &none), TQ_E_FAIL);  // local, and not in the file

  // Values through the store land in the directory.
  const char text[] = "remote";
  // The size counts the closing null, 7 bytes for "remote", while the directory is expected to
  // show the six letters alone.
  ASSERT_EQ(x->SetValue("V", 1, reinterpret_cast<const unsigned char*>(text), sizeof text), TQ_S_OK);
  auto v = peer.Attrs("cn=V,cn=X,cn=Apps," + product);
  EXPECT_EQ(v["objectclass"], "hsValueItem");
  EXPECT_EQ(v["hsvaluetype"], "S");
  EXPECT_EQ(v["hsvaluecis"], "remote");
  EXPECT_EQ(v["hsvaluedescription"], LDAPBackEnd::identifier());
  // A value without a name still needs an RDN, and hsUnnamed serves as its cn.
  ASSERT_EQ(x->SetValue(nullptr, 1, reinterpret_cast<const unsigned char*>(text), sizeof text), TQ_S_OK);
  EXPECT_TRUE(peer.Exists("cn=hsUnnamed,cn=X,cn=Apps," + product));

  // Create from above the mount point: the local keys leading to it are made
  // in the file, the key itself in the directory.
  TQComPtr<ITQGDSKey> quintara;
  ASSERT_EQ(rootKey->GetSubKey("SOFTWARE\\Quintara", quintara.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> y;
  ASSERT_EQ(quintara->CreateSubKey("Rodadorodoz Uvorez\\Deep\\Mnt\\Y", "", 0, y.put()), TQ_S_OK);
  EXPECT_TRUE(peer.Exists("cn=Y,cn=Mnt,cn=Deep," + product));
  // The leading newline and depth 4 tell the new key from the map entry Deep, which sits at depth
  // 6.
  EXPECT_NE(ReadFile(root + "/registry/reg.dat").find("\n4\tDeep\t\t0\n"), std::string::npos);
  // The SubtreeKey value also ends in Mnt, but after a backslash, so the search between tabs would
  // only hit a key of that name.
  EXPECT_EQ(ReadFile(root + "/registry/reg.dat").find("\tMnt\t"), std::string::npos);
  y.reset();
  EXPECT_EQ(prod->DeleteKey("Deep\\Mnt\\Y"), TQ_S_OK);
  EXPECT_FALSE(peer.Exists("cn=Y,cn=Mnt,cn=Deep," + product));

  // Full paths (a leading backslash) from any key meet the mount points too.
  {
    // The path starts at the root, so the key it is called on, here quintara, adds nothing to it.
    const std::string full = mount + "Apps\\X";
    TQComPtr<ITQGDSKey> fx;
    ASSERT_EQ(quintara->GetSubKey(full.c_str(), fx.put()), TQ_S_OK);
    const char again[] = "by full path";
    ASSERT_EQ(fx->SetValue("W", 1, reinterpret_cast<const unsigned char*>(again), sizeof again), TQ_S_OK);
    EXPECT_EQ(peer.Attrs("cn=W,cn=X,cn=Apps," + product)["hsvaluecis"], "by full path");
    fx.reset();
    const std::string deep = mount + "Deep\\Mnt\\Z";
    TQComPtr<ITQGDSKey> z;
    ASSERT_EQ(prod->CreateSubKey(deep.c_str(), "", 0, z.put()), TQ_S_OK);
    EXPECT_TRUE(peer.Exists("cn=Z,cn=Mnt,cn=Deep," + product));
    EXPECT_EQ(ReadFile(root + "/registry/reg.dat").find("\tMnt\t"), std::string::npos);
    z.reset();
    EXPECT_EQ(quintara->DeleteKey(deep.c_str()), TQ_S_OK);
    EXPECT_FALSE(peer.Exists("cn=Z,cn=Mnt,cn=Deep," + product));
  }

  // A mount point the backend lacks answers failure below it.
  EXPECT_EQ(prod->GetSubKey("Gone\\Z", &none), TQ_E_FAIL);
  EXPECT_EQ(prod->CreateSubKey("Gone\\Z", "", 0, &none), TQ_E_FAIL);
  EXPECT_EQ(prod->DeleteKey("Gone\\Z"), TQ_E_FAIL);

  // Inactive entries leave their subtree in the file.
  for (const char* local : {"Files\\Z", "Broken\\Z", "AppsX"}) {
    TQComPtr<ITQGDSKey> k;
    ASSERT_EQ(prod->CreateSubKey(local, "", 0, k.put()), TQ_S_OK) << local;
  }
  std::string file = ReadFile(root + "/registry/reg.dat");
  // The parent did not exist either, so one call writes both: Files at depth 4 and Z right below
  // it at depth 5.
  EXPECT_NE(file.find("\n4\tFiles\t\t0\n5\tZ\t\t0\n"), std::string::npos);
  EXPECT_NE(file.find("\n4\tBroken\t\t0\n5\tZ\t\t0\n"), std::string::npos);
  EXPECT_NE(file.find("\n4\tAppsX\t\t0\n"), std::string::npos);

  // The backend is shared by name, deciphered its password and is connected
  // (with a time-out a loaded machine cannot run into).
  TQComPtr<LDAPBackEnd> dir(TQGDSMapElem::createLDAPBackEnd(module.get(), "Dir"));
  ASSERT_NE(dir.get(), nullptr);
  TQComPtr<LDAPBackEnd> same(LDAPBackEnd::findInList("DIR"));
  EXPECT_EQ(dir.get(), same.get());
  EXPECT_EQ(dir->servers()->m_up, 1);
  EXPECT_EQ(dir->servers()->m_timeout.tv_sec, 30);
  // The configured Root had blanks around its first component; the backend must hold the DN
  // without them.
  EXPECT_EQ(std::string(dir->rootDN()), base);
  same.reset();
  dir.reset();

  // Configuration errors, each printed once and giving no backend.
  struct Case {
    const char* name;
    std::string printed;
  } cases[] = {
      {"missing", "Error: Could not find entry for LDAP backend missing\n"},
      {"noroot", "Error: Could not find Root attribute for LDAP backend noroot\n"},
      {"nohost", "Error: Could not find Host attribute for server entry \\SOFTWARE\\Quintara\\"
                 "Rodadorodoz Uvorez\\GDS\\Backends\\LDAP\\nohost\\one for LDAP backend nohost\n"},
      {"noservers", "Error: Could not find any server entries for LDAP backend noservers\n"},
      {"badpw", "Error: Could not decipher Password attribute for server entry \\SOFTWARE\\"
                "Quintara\\Rodadorodoz Uvorez\\GDS\\Backends\\LDAP\\badpw\\one for LDAP backend "
                "badpw\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TQGDSMapElem::createLDAPBackEnd(module.get(), c.name), nullptr) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    // A failed backend must not stay in the list. That is also why noroot, already tried at module
    // load, reports its error again here.
    EXPECT_EQ(LDAPBackEnd::findInList(c.name), nullptr) << c.name;
  }

  // A server without Port and Timeout: 389 and 60 seconds.
  ::testing::internal::CaptureStdout();
  // Only the defaults matter here. A backend object is expected whether or not a server answers on
  // port 389, so m_up is not checked and the output is dropped.
  TQComPtr<LDAPBackEnd> defaults(TQGDSMapElem::createLDAPBackEnd(module.get(), "defaults"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_NE(defaults.get(), nullptr);
  EXPECT_EQ(defaults->servers()->m_port, 389);
  EXPECT_EQ(defaults->servers()->m_timeout.tv_sec, 60);
  defaults.reset();

  // Keys are released before the module that handed them out, and the directory tree and files go
  // only after that, when the store no longer uses them.
  x.reset();
  apps1.reset();
  apps2.reset();
  quintara.reset();
  prod.reset();
  rootKey.reset();
  module.reset();
  peer.DeleteTree(base);
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
