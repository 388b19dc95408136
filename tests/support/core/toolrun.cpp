/*
 * Runs built programs in child processes and prepares the install root that the registry tools
 * need. Each starter forks, wires up the child's standard streams and ends in exec_child, which
 * sets the environment and replaces the process. RunTool feeds input and collects both outputs in
 * one poll loop before it waits; the other two starters return at once and leave the waiting to
 * WaitTool. ToolRoot copies the build's message databases and generates the one for "tqreg" with
 * RegMsg, so tests can compare a tool's output with RegMsg's result.
 */
#include "toolrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testsupport.h"

namespace tqtest {

namespace {

// Runs only in a forked child and never returns. Failures leave through _exit, which skips exit
// handlers and does not flush the stdio buffers copied from the parent. Exit code 126 means the
// working directory could not be entered, 127 that the program could not be started.
[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                             const std::string& root, const std::string& cwd) {
  if (!root.empty()) setenv("TQ_ROOTDIR", root.c_str(), 1);
  // Under the leak checker, its list of suppressions used would fill
  // standard error.
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) {
    std::string quiet = std::string(lsan) + ":print_suppressions=0";
    setenv("LSAN_OPTIONS", quiet.c_str(), 1);
  }
  // This comes before execv, so a relative program path is resolved from the new directory.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// An exit status holds only eight bits: a program that calls exit(300) shows 44. An end by signal
// gives -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::string ProgramPath(const std::string& name) { return LibDir() + "/../bin/" + name; }

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                   const std::string& root, const std::string& cwd) {
  ToolResult r;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must not keep its copy of in[1], or its own standard input would never reach the
    // end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    exec_child(program, args, root, cwd);
  }
  // With the writing ends still open here, a read would never report the end of the output and the
  // loop would wait on after the tool had ended.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed standard input and read both outputs without blocking on either.
  size_t fed = 0;
  // Closing at once gives the tool an immediate end of input, and the -1 keeps this end out of the
  // poll below.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  int open_outputs = 2;
  while (open_outputs > 0) {
    // poll skips entries with a negative descriptor, so a finished output keeps its slot and index
    // 0 always means standard output, 1 standard error.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // The limit of 60000 ms starts afresh on each round: it bounds a silence, not the whole run.
    int n = poll(fds, in[1] >= 0 ? 3 : 2, 60000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, size_t(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A read of 0 bytes is the end of the stream. The -1 set next also keeps the final cleanup
        // from closing the descriptor twice.
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t put = write(in[1], input.data() + fed, input.size() - fed);
      if (put > 0) fed += size_t(put);
      if (put < 0 || fed >= input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  for (int fd : {in[1], out[0], err[0]})
    if (fd >= 0) close(fd);
  int status = 0;
  // The wait follows the reading on purpose: a tool that fills a pipe nobody reads would block and
  // never end.
  waitpid(pid, &status, 0);
  r.exit_code = exit_code_of(status);
  return r;
}

pid_t StartTool(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                const std::string& outFile) {
  pid_t pid = fork();
  if (pid == 0) {
    // The file is opened in the child, so a failure shows as exit code 125 from WaitTool and not
    // as a failed start.
    int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0) _exit(125);
    dup2(null, 0);
    // Both streams share one open file and so one offset: their output is interleaved and neither
    // overwrites the other.
    dup2(fd, 1);
    dup2(fd, 2);
    exec_child(program, args, root, "");
  }
  return pid;
}

pid_t StartPiped(const std::string& program, const std::vector<std::string>& args, int* out) {
  int ends[2];
  *out = -1;
  if (pipe(ends) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    close(ends[0]);
    exec_child(program, args, "", "");
  }
  // Without this the reader would never see the end of the output, even after the tool had ended.
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    return -1;
  }
  *out = ends[0];
  return pid;
}

int WaitTool(pid_t pid) {
  int status = 0;
  // A process can be waited for once; a second call for the same id gives -1.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return exit_code_of(status);
}

namespace {

std::vector<RegisteredClass> tool_classes() {
  std::vector<RegisteredClass> c = WithClassesOf(RuntimeClasses(), {"natlang", "principals", "accesslist"});
  // The ACL domain modules, once their library is built.
  if (access(LibPath("acldomains").c_str(), F_OK) == 0) c = WithClassesOf(std::move(c), {"acldomains"});
  // The authenticator and authorizor, which tests load to log registered
  // users in.
  if (access(LibPath("securemod").c_str(), F_OK) == 0) c = WithClassesOf(std::move(c), {"securemod"});
  return c;
}

// Ids of "tqreg" that the tool prints, with their argument counts.
struct MsgShape {
  unsigned id;
  int args;
};
// Each count sets how many placeholders the generated text has, so arguments beyond it would not
// show. An id without a row gets no text in the database.
constexpr MsgShape kMessages[] = {
    {0x80210002, 0},
    {0x80210040, 2},
    {0x80210041, 2},
    {0x80210042, 1},
    {0x80210043, 3},
    {0x80210044, 1},
    {0x80210045, 2},
    {0x80210046, 3},
    {0x80210047, 4},
    {0x80210048, 1},
    {0x8021004a, 1},
    {0x80210050, 3},
    {0x80210051, 1},
    {0x80210052, 1},
    {0x80210053, 2},
    {0x80210054, 1},
    {0x80210055, 2},
    {0x80210056, 3},
    {0x80210057, 1},
    {0x80210058, 1},
    {0x80210059, 1},
    {0x8021005a, 3},
    {0x8021005b, 3},
    // Script mode.
    {0x80210001, 0},
    {0x80210003, 1},
    {0x80210004, 0},
    {0x80210005, 0},
    {0x80210006, 0},
    {0x80210007, 0},
    {0x80210008, 0},
    {0x80210009, 0},
    {0x8021000a, 1},
    {0x8021000b, 0},
    {0x8021000c, 1},
    {0x8021000e, 1},
    {0x8021000f, 1},
    {0x80210010, 1},
    {0x80210011, 0},
    {0x80210012, 1},
    {0x80210013, 1},
    {0x80210014, 1},
    {0x80210015, 1},
    {0x80210016, 1},
    {0x80210017, 1},
    {0x80210018, 1},
    {0x80210019, 0},
    {0x8021001a, 0},
    {0x8021001b, 0},
    {0x8021001c, 0},
    {0x8021001d, 0},
    {0x8021001e, 0},
    {0x8021001f, 1},
    {0x80210020, 1},
    {0x80210021, 1},
};

}  // namespace

std::string RegMsg(unsigned id, const std::vector<std::string>& args) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%08x", id);
  std::string s = "[" + std::string(head);
  for (auto& a : args) s += " " + a;
  return s + "]\n";
}

ToolRoot::ToolRoot(bool withMsgDB) : root_(tool_classes()) {
  if (!root_.Ok()) return;
  std::string odb = root_.Dir() + "/odb/en_US";
  // mkdir makes only the last folder, so "odb" must be there already; a folder that exists is
  // accepted.
  if (mkdir(odb.c_str(), 0755) != 0 && errno != EEXIST) return;
  // The message databases of the build's own root, but for "tqreg".
  std::string built = LibDir() + "/../root/odb/en_US";
  if (DIR* d = opendir(built.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The suffix has 11 characters, so the minimum of 12 demands a name before it.
      if (n.size() < 12 || n.compare(n.size() - 11, 11, ".properties") != 0 || n == "tqreg.properties") continue;
      std::ifstream in(built + "/" + n, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      WriteFile("odb/en_US/" + n, text.str());
    }
    closedir(d);
  }
  if (withMsgDB) {
    std::string text = "_MODULE_ID_=33\n_MODULE_NAME_=tqreg\n_MODULE_SYM_NAME_=TQREG\n";
    for (const MsgShape& m : kMessages) {
      std::vector<std::string> args;
      for (int i = 0; i < m.args; ++i) args.push_back("{" + std::to_string(i) + "}");
      std::string shown = RegMsg(m.id, args);
      shown.pop_back();
      // The key is the id's low 16 bits in decimal. Id 0x80210040 with two arguments gives the
      // line "64=[0x80210040 {0} {1}]\n", where the final \n is a written escape. That is why
      // RegMsg's real line feed was removed first.
      text += std::to_string(m.id & 0xFFFF) + "=" + shown + "\\n\n";
    }
    WriteFile("odb/en_US/tqreg.properties", text);
  }
  ok_ = true;
}

// Folders in the relative path must exist, since opening the stream creates only the file.
std::string ToolRoot::WriteFile(const std::string& rel, const std::string& text) const {
  std::string path = root_.Dir() + "/" + rel;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

// A missing file reads as empty text.
std::string ToolRoot::ReadFile(const std::string& rel) const {
  std::ifstream in(root_.Dir() + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The root is also the working directory, so tests can pass the relative names they gave to
// WriteFile.
ToolResult ToolRoot::Regcmd(const std::vector<std::string>& args, const std::string& input) const {
  return RunTool(ProgramPath("regcmd"), args, input, root_.Dir(), root_.Dir());
}

}  // namespace tqtest
