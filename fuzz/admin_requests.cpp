// Administration requests of the principal module and the ACL domain
// manager, run against the real modules over a temporary install root.  The
// first byte chooses the administration object and the command; the rest is
// "inbuf" exactly, with a 128-byte "outbuf".
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adminrequest.h"
#include "securityenv.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace {

// The install root is removed when the run ends; the modules stay loaded
// until then.
std::string& RootDir() {
  static std::string dir;
  return dir;
}
void RemoveRoot() {
  std::error_code ec;
  if (!RootDir().empty()) std::filesystem::remove_all(RootDir(), ec);
}

// The built module libraries, unless the caller names another directory.
bool UseBuiltLibraries() {
  setenv("TQ_TEST_LIBDIR", TQ_FUZZ_LIBDIR, 0);
  return true;
}

struct World {
  bool libs = UseBuiltLibraries();
  tqtest::SecurityEnv env;
  TQComPtr<ITQAdmin> principals;
  TQComPtr<ITQAdmin> acls;

  World() {
    if (!env.Ok()) return;
    RootDir() = env.Root().Dir();
    std::atexit(RemoveRoot);
    principals.reset(tqtest::Query<ITQAdmin>(env.Principals()));
    acls.reset(tqtest::Query<ITQAdmin>(env.DomainMgr()));
    // A few principals and a list for the commands to find.
    for (auto [type, name] : {std::pair<TQULONG, const char*>{TQPRINCIPAL_GROUP, "staff"},
                              {TQPRINCIPAL_USER, "alice"},
                              {TQPRINCIPAL_USER, "bob"}}) {
      std::vector<std::string> groups;
      if (type == TQPRINCIPAL_USER) groups.push_back("staff");
      TQComPtr<ITQPrincipal> stored(env.Store(type, name, groups, type == TQPRINCIPAL_USER ? "pw" : nullptr));
    }
    tqtest::RunAdmin(acls.get(), env.Context(), "speccmd", 540,
                     tqtest::ACLAddRequest("orvane:acl,general", "doc", {{"", "alice", {{"read", 1}}}}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();  // lives for the run: never destroyed
  if (!world->principals || !world->acls) std::abort();
  if (size < 1) return 0;
  const unsigned pick = data[0] % 10;
  ITQAdmin* admin = pick < 5 ? world->principals.get() : world->acls.get();
  const TQULONG cmd = 510 + 10 * (pick % 5);
  tqtest::Bytes request(data + 1, data + size);
  tqtest::RunAdmin(admin, world->env.Context(), "speccmd", cmd, request, 128);
  return 0;
}
