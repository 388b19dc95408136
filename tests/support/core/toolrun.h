// Running a built command-line program as a user would, and the install
// root the registry tools run in.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "installroot.h"

namespace tqtest {

// Full path of a built program (next to the library directory's "bin").
std::string ProgramPath(const std::string& name);

struct ToolResult {
  int exit_code = -1;  // the status the shell sees (0..255), -1 when killed
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `program` with `args`, `input` on standard input and TQ_ROOTDIR set
// to `root` (left as it is when empty), from the working directory `cwd`
// (the current one when empty); waits for its end.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& root = "", const std::string& cwd = "");

// The same without waiting: the process id; its output goes to `outFile`.
pid_t StartTool(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                const std::string& outFile);
// The same with its standard output and error into a pipe, whose reading
// end goes to `*out` (-1 when no pipe could be made); the process id, or -1.
pid_t StartPiped(const std::string& program, const std::vector<std::string>& args, int* out);
// Waits for a started program; its exit code as RunTool gives it.
int WaitTool(pid_t pid);

// An install root for the registry tools: the runtime classes, the NLS
// module and the security modules registered by class identifier, and a
// message database "tqreg" whose texts show each message's id and arguments
// ("[0x80210045 a.reg 3]" and a line feed), so that tests pin ids rather than
// wording.  Without `withMsgDB` the root has no "tqreg" database.
class ToolRoot {
 public:
  explicit ToolRoot(bool withMsgDB = true);
  const std::string& Dir() const { return root_.Dir(); }
  bool Ok() const { return ok_; }
  TempInstallRoot& Root() { return root_; }
  // Writes a file below the root (relative path); its full path.
  std::string WriteFile(const std::string& rel, const std::string& text) const;
  std::string ReadFile(const std::string& rel) const;
  // Runs regcmd in this root, from the root's directory.
  ToolResult Regcmd(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  TempInstallRoot root_;
  bool ok_ = false;
};

// The text "tqreg" gives a message in a ToolRoot: "[0x8021nnnn arg ...]\n".
std::string RegMsg(unsigned id, const std::vector<std::string>& args = {});

}  // namespace tqtest
