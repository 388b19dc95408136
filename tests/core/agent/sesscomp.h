// Session test components: classes derived from TQAgent in the module
// library libtqtestagentsess, bound by class identifier from a test install
// root (SessionTestClasses(), names under NameTrans with
// SessionNameTrans()), for example with
// `tqhost --request SessShop flags=1 --request SessShop`.
//
// Both count the visits of a session of the application "shop" and stream
// one line "visits=<n> put=<put> save=0x<status>\n" (or "no session
// 0x<status>\n"):
//   SessShop  the first session interface: GetSession("flags", decimal) of
//             the cookie's session, "visits" raised and "put" (when given)
//             stored in its data, then SaveSession with the session's own
//             identifier (which sets the cookie when the request did not
//             carry it).
//   SessGen   the second interface with the session module as generator:
//             the cookie's session, or (flags bit 0) a new one, "visits"
//             raised in its data, then SaveSession(generator), which always
//             sets the cookie in the generator's cookie form.
#pragma once

#include <string>
#include <vector>

#include "installroot.h"

namespace sesstest {

inline constexpr const char kLibrary[] = "tqtestagentsess";

struct Component {
  const char* name;   // registered under NameTrans
  const char* clsid;  // braced text form
};

inline constexpr Component kComponents[] = {
    {"SessShop", "{7E57A900-5154-11D0-8024-534553000001}"},
    {"SessGen", "{7E57A900-5154-11D0-8024-534553000002}"},
};

// The runtime classes and the session components.
inline std::vector<tqtest::RegisteredClass> SessionTestClasses() {
  auto classes = tqtest::RuntimeClasses();
  for (const Component& c : kComponents) classes.push_back({c.clsid, c.name, kLibrary});
  return classes;
}

// The registry lines that register the components' names under NameTrans.
inline std::string SessionNameTrans() {
  std::string text = "4\tNameTrans\t\t0\n";
  for (const Component& c : kComponents) text += std::string("0\t") + c.name + "\t1\t" + c.clsid + "\n";
  return text;
}

}  // namespace sesstest
