// Application-logic test components: classes derived from TQAgent in the
// module library libtqtestapplogic, which the engine binds by class
// identifier (register them in a test install root with
// AppLogicTestClasses(), their names under NameTrans with
// AppLogicNameTrans()) and runs through ITQExec::Execute, for example with
// `tqhost --request AppStream body=hi`.
//
// Every component reads text values of its input list (a value the list
// lacks is taken from the request's QUERY_STRING, "k=v&...", when it has
// one, so that the components answer web requests too):
//   AppStream  streams a header line and a body: "header" (a whole header
//              line, sent with StreamResultHeader when given), then "body"
//              (StreamResult, default "streamed"); with "result" it then
//              calls Result(null, result); with "late" it then tries the
//              header line "X-Late: 1" and sends "late" with
//              StreamResultBinary.
//   AppResult  only calls Result(null, "body"); with "reqerror" (a status
//              in hexadecimal) it first records that failure with
//              TQReqError.
//   AppFail    streams "body" when given, then fails with "status"
//              (hexadecimal, default 0x8024000D).
//   AppStream and AppFail stream "size" bytes 'p' in place of "body" when
//              given, "repeat" times (default once), flushing the stream
//              after each with "flush"; with "wait" (a port of 127.0.0.1)
//              they stop after the first until a byte comes on a
//              connection to it (30 s at most).
//   AppCookie  sets the cookie "name" = "value" (a missing "value" clears
//              it) with "expires" (decimal seconds), "path", "domain" and
//              "secure" ("1"), then streams "set=0x<status>" with the
//              status of SetVariable, and "body" when given.
//   AppParent  runs the child request "child" (a component name) with its
//              own input and output lists and "flags" (decimal), then
//              streams " parent=0x<status>" with the child's status.
#pragma once

#include <string>
#include <vector>

#include "installroot.h"

namespace tqtest {

inline constexpr const char kAppLogicLibrary[] = "tqtestapplogic";

struct AppLogicComponent {
  const char* name;   // registered under NameTrans
  const char* clsid;  // braced text form
};

inline constexpr AppLogicComponent kAppLogicComponents[] = {
    {"AppStream", "{7E57A900-5154-11D0-8024-41504C000001}"},
    {"AppResult", "{7E57A900-5154-11D0-8024-41504C000002}"},
    {"AppFail", "{7E57A900-5154-11D0-8024-41504C000003}"},
    {"AppCookie", "{7E57A900-5154-11D0-8024-41504C000004}"},
    {"AppParent", "{7E57A900-5154-11D0-8024-41504C000005}"},
};

// The runtime classes, the template module and the test components.
inline std::vector<RegisteredClass> AppLogicTestClasses() {
  auto classes = WithClassesOf(RuntimeClasses(), {"tmplconvert"});
  for (const AppLogicComponent& c : kAppLogicComponents) classes.push_back({c.clsid, c.name, kAppLogicLibrary});
  return classes;
}

// The registry lines that register the components' names under NameTrans
// (to be appended to a root's registry file).
inline std::string AppLogicNameTrans() {
  std::string text = "4\tNameTrans\t\t0\n";
  for (const AppLogicComponent& c : kAppLogicComponents)
    text += std::string("0\t") + c.name + "\t1\t" + c.clsid + "\n";
  return text;
}

}  // namespace tqtest
