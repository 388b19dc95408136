// libjvdesktop: browser launch, UUID generation and the working directory.
#include "jvdesktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Handed to posix_spawn so that the shell, and the browser under it, inherit this process's
// environment.
extern char** environ;

extern "C" {
// generate_guid puts this number in the top four bits of the third group, which therefore starts
// with 1.
const std::int32_t uuid_c_version = 1;
const std::int32_t uuid_c_version_highest = 2;
}

namespace {

// ---- Browser -----------------------------------------------------------------

// The text quoted for the shell: one single-quoted word, each ' written as '\''.
std::string ShellQuote(const char* s) {
  std::string q = "'";
  for (; *s != 0; ++s) {
    if (*s == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote is
      // added and the word is opened again: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += *s;
    }
  }
  q += '\'';
  return q;
}

// Runs the line with /bin/sh and waits for the shell: its wait status, or -1
// when it could not be started or waited for.
int RunShell(const std::string& line) {
  // argv takes pointers to non-const char, so the arguments are writable arrays and the line is
  // copied.
  char sh[] = "sh";
  char dashC[] = "-c";
  std::string copy = line;
  char* argv[] = {sh, dashC, copy.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    // A signal can interrupt the wait; trying again on EINTR keeps the shell from being left
    // unwaited for.
    if (errno != EINTR) return -1;
  }
}

// ---- UUID --------------------------------------------------------------------

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that IsHex accepts; anything else falls to the last line and gives a
// meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// One "%x" conversion at *p: leading white space, an optional sign, an
// optional 0x prefix, then at least one hexadecimal digit.  The value keeps
// its low 32 bits, negated for a '-'.
bool ScanHex(const char*& p, std::uint32_t* value) {
  // Scanning moves a copy, so a failed conversion leaves the caller's pointer where it was.
  const char* s = p;
  while (*s != 0 && std::isspace(static_cast<unsigned char>(*s)) != 0) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') {
    negative = *s == '-';
    ++s;
  }
  // The prefix is skipped only when a digit follows it. In "0xg" the conversion reads the 0 and
  // stops at the x.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && IsHex(s[2])) s += 2;
  if (!IsHex(*s)) return false;
  // Each digit shifts in four bits: "1a" gives 1, then 26. Beyond eight digits the oldest fall off
  // the top. A minus wraps around, so "-1" gives 0xFFFFFFFF.
  std::uint32_t v = 0;
  while (IsHex(*s)) v = (v << 4) | static_cast<std::uint32_t>(HexValue(*s++));
  *value = negative ? 0u - v : v;
  p = s;
  return true;
}

// Writes the message with the host name, cut to fit the result buffer and
// always ending with a newline.
void Message(char* result, const char* format, const char* source, const char* host) {
  // snprintf returns the length the whole text would need, so a result equal to the buffer size
  // already means it was cut, as the ending zero needs a byte too.
  int n = std::snprintf(result, kUuidResultSize, format, source, host);
  if (n < 0) {
    std::snprintf(result, kUuidResultSize, "guidgen: \n");
  } else if (static_cast<std::size_t>(n) >= kUuidResultSize) {
    // The last character that was kept gives way to the newline.
    result[kUuidResultSize - 2] = '\n';
    result[kUuidResultSize - 1] = 0;
  }
}

// The text of a small file, at most 255 bytes; false when it cannot be read.
bool ReadSmallFile(const std::string& path, char text[256]) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = 0;
  do {
    // Reading 255 bytes leaves room for the zero in a 256-byte buffer.
    n = read(fd, text, 255);
  } while (n < 0 && errno == EINTR);
  close(fd);
  // An empty file counts as unreadable, so text is filled and terminated only when true is
  // returned.
  if (n <= 0) return false;
  text[n] = 0;
  return true;
}

// CreateUuidFrom turns none and bad into two different messages; node is filled only for found.
enum class AddressResult { found, none, bad };

// The first usable Ethernet address under netDir; for bad text, *source
// names the file read.
AddressResult ReadEthernetAddress(const char* netDir, unsigned char node[6], std::string* source) {
  std::vector<std::string> names;
  // A directory that cannot be opened leaves the list empty, and the result is then none.
  if (DIR* d = opendir(netDir)) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != "lo") names.push_back(name);
    }
    closedir(d);
  }
  // readdir promises no order. Sorting makes the choice repeatable: with both present, eth0 is
  // tried before wlan0.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = std::string(netDir) + "/" + name + "/address";
    char text[256];
    // An entry without a readable address is passed over, but text that does not parse ends the
    // whole search.
    if (!ReadSmallFile(path, text)) continue;
    unsigned char bytes[6];
    if (!tqdde::ParseEthernetAddress(text, bytes)) {
      *source = path;
      return AddressResult::bad;
    }
    // An all-zero address identifies no card, so the next interface is tried.
    if (std::all_of(bytes, bytes + 6, [](unsigned char b) { return b == 0; })) continue;
    std::memcpy(node, bytes, 6);
    return AddressResult::found;
  }
  return AddressResult::none;
}

// The low 32 bits of the monotonic clock in nanoseconds.
TQULONG HighResolutionTime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The sum is made in 64 bits because the low 32 wrap about every 4.29 seconds: 5 seconds is
  // 5000000000 ns, which leaves 705032704.
  const std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
                           static_cast<std::uint64_t>(ts.tv_nsec);
  return static_cast<TQULONG>(ns);
}

}  // namespace

// ---- Exported functions ------------------------------------------------------

int findStr(char* text, const char* word) {
  // Empty text never matches, not even an empty word; in any other text an empty word matches at
  // once.
  if (text == nullptr || word == nullptr || text[0] == 0) return 0;
  const std::size_t n = std::strlen(text), m = std::strlen(word);
  // Written as i + m <= n because n - m would wrap around for a word longer than the text.
  for (std::size_t i = 0; i + m <= n; ++i) {
    std::size_t k = 0;
    while (k < m && std::tolower(static_cast<unsigned char>(text[i + k])) ==
                        std::tolower(static_cast<unsigned char>(word[k]))) {
      ++k;
    }
    if (k == m) return 1;
  }
  return 0;
}

// A command containing "quintara", in any letter case, is first run with -remote to open the URL.
// If that exits with 0 the work is done; any other outcome falls through to an ordinary start with
// the URL as argument. A null url is treated as empty.
void DDELoadURL(char* command, char* url) {
  if (command == nullptr) return;
  const char* u = url != nullptr ? url : "";
  if (findStr(command, "quintara") != 0) {
    std::string remote = std::string("OpenURL(") + u + ")";
    int status = RunShell(std::string(command) + " -raise -remote " + ShellQuote(remote.c_str()));
    // -1 is RunShell's own failure value and not a wait status, so it is ruled out before the
    // macros look at it.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  }
  // The shell starts the browser in the background and ends at once; it is
  // waited for here, so no finished child is left behind.
  (void)RunShell(std::string(command) + " " + ShellQuote(u) + " &");
}

// A zero byte inside the string (from U+0000) would cut a path or URL short
// where it is read as a C string: it becomes '?', as the frame's own
// conversion does.
static char* NoInnerNul(char* out, std::size_t n) {
  // Runs over the converted length, since strlen would stop at the very byte to be replaced.
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i] == '\0') out[i] = '?';
  }
  return out;
}

// The string's own getBytes is tried first, giving the platform's default encoding, with the
// runtime's C conversion as fallback. The result comes from malloc and the caller frees it; it is
// null for a null string or when memory runs out.
char* makePlatformCString(Hjava_lang_String* s) {
  if (s == nullptr) return nullptr;
  execenv* ee = EE();
  auto* bytes = reinterpret_cast<HArrayOfByte*>(execute_java_dynamic_method(ee, s, "getBytes", "()[B"));
  if (exceptionOccurred(ee)) {
    // Without clearing it, the exception would stay pending during the fallback and reach the Java
    // caller.
    exceptionClear(ee);
    bytes = nullptr;
  }
  if (bytes != nullptr) {
    // An array without a body counts as length 0 and gives an empty string, not null.
    const std::size_t n = bytes->obj != nullptr ? static_cast<std::size_t>(obj_length(bytes)) : 0;
    auto* out = static_cast<char*>(std::malloc(n + 1));
    if (out == nullptr) return nullptr;
    if (n > 0) std::memcpy(out, unhand(bytes)->body, n);
    out[n] = 0;
    return NoInnerNul(out, n);
  }
  const int len = javaStringLength(s);
  auto* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(len) + 1));
  if (out == nullptr) return nullptr;
  // The size passed includes the ending zero, hence len + 1.
  javaString2CString(s, out, len + 1);
  out[len] = 0;
  return NoInnerNul(out, static_cast<std::size_t>(len));
}

// time holds seconds and then microseconds; node holds six bytes. The bits of hrtime are shared
// out between the first and fourth groups, so calls within the same microsecond can still differ.
TQSTATUS generate_guid(const unsigned char* node, const TQULONG* time, TQULONG hrtime, char* result,
                       TQULONG size) {
  if (node == nullptr || time == nullptr || result == nullptr) return TQ_E_INVALIDARG;
  if (size == 0) return TQ_E_BUFTOOSMALL;
  const TQULONG seconds = time[0], micros = time[1];
  // Microseconds stay below 1000000 and fit in 20 bits; the low 12 bits of hrtime fill the rest.
  // With micros 500000 (0x7A120) and hrtime 0x12345678 this is 0x6787A120.
  const TQULONG timeLow = (micros & 0xFFFFFu) | ((hrtime & 0xFFFu) << 20);
  const unsigned timeMid = seconds & 0xFFFFu;
  // Seconds of 0x65432100 give 0x2100 as the middle group and 0x1543 here; their top four bits are
  // dropped to make room for the version.
  const unsigned timeHigh = ((seconds >> 16) & 0xFFFu) | (static_cast<unsigned>(uuid_c_version) << 12);
  // The next bits of hrtime go here, with the top bit always set: 0x12345678 gives 0xA3, and 0x45
  // for the low byte.
  const unsigned clockHigh = ((hrtime >> 20) & 0x7Fu) | 0x80u;
  const unsigned clockLow = (hrtime >> 12) & 0xFFu;
  int n = std::snprintf(result, size, "{%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}\n",
                        static_cast<unsigned long>(timeLow), timeMid, timeHigh, clockHigh, clockLow, node[0],
                        node[1], node[2], node[3], node[4], node[5]);
  // The text is 39 characters with its newline, so size must be at least 40. A smaller buffer
  // holds the cut text, still ended by a zero.
  return n >= 0 && static_cast<TQULONG>(n) < size ? TQ_S_OK : TQ_E_BUFTOOSMALL;
}

// result must have room for kUuidResultSize bytes.
char* createUuid(char* result) { return tqdde::CreateUuidFrom(kNetClassDir, result); }

int changeDir(char* path) {
  // makePlatformCString can return null, which is reported here as a failure like chdir's own.
  if (path == nullptr) return -1;
  return chdir(path);
}

bool tqdde::ParseEthernetAddress(const char* text, unsigned char node[6]) {
  if (text == nullptr) return false;
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  // Backs up from the first colon to the start of its digits, so leading text is skipped: in
  // "ether 00:1a:2b:3c:4d:5e" parsing starts at 00. Without a digit there, the first ScanHex
  // fails.
  const char* p = colon;
  while (p > text && IsHex(p[-1])) --p;
  unsigned char bytes[6];
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (*p != ':') return false;
      ++p;
    }
    std::uint32_t v = 0;
    if (!ScanHex(p, &v)) return false;
    // Only the low eight bits count, so a group of 1ff is taken as ff.
    bytes[i] = static_cast<unsigned char>(v & 0xFF);
  }
  // Copied once all six groups have parsed, so node is untouched on failure. Text after the sixth
  // group, such as a newline, is ignored.
  std::memcpy(node, bytes, 6);
  return true;
}

// Failures are reported in the text: result then holds a line starting with "guidgen:" in place of
// the braces, and the pointer is returned either way. Only a null result gives null.
char* tqdde::CreateUuidFrom(const char* netDir, char* result) {
  if (result == nullptr) return nullptr;
  char host[256];
  if (gethostname(host, sizeof host) != 0) {
    std::snprintf(result, kUuidResultSize, "guidgen: Could not gethostname()\n");
    return result;
  }
  // A host name that had to be cut may come back without its ending zero.
  host[sizeof host - 1] = 0;
  unsigned char node[6];
  std::string source;
  switch (ReadEthernetAddress(netDir, node, &source)) {
    case AddressResult::none:
      Message(result, "guidgen: no data received from %s for %s\n", netDir, host);
      return result;
    case AddressResult::bad:
      Message(result, "guidgen: bad data received from %s for %s\n", source.c_str(), host);
      return result;
    case AddressResult::found: break;
  }
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    std::snprintf(result, kUuidResultSize, "guidgen: can't gettimeofday()\n");
    return result;
  }
  const TQULONG time[2] = {static_cast<TQULONG>(tv.tv_sec), static_cast<TQULONG>(tv.tv_usec)};
  (void)generate_guid(node, time, HighResolutionTime(), result, kUuidResultSize);
  return result;
}

// ---- Natives -----------------------------------------------------------------

namespace {

void LoadURL(Hjava_lang_String* command, Hjava_lang_String* url) {
  char* c = makePlatformCString(command);
  char* u = makePlatformCString(url);
  // A null command starts nothing, while a null URL is passed on. Both buffers are freed in either
  // case, and free accepts null.
  if (c != nullptr) DDELoadURL(c, u);
  std::free(u);
  std::free(c);
}

Hjava_lang_String* NewUuid() {
  char result[kUuidResultSize];
  createUuid(result);
  // The Java string keeps the trailing newline, and on failure it carries the "guidgen:" message.
  return makeJavaString(result, static_cast<int>(std::strlen(result)));
}

}  // namespace

// This and the next function serve the same method under two Java packages, so both share LoadURL.
void com_zivezevivi_dde_OVDdeBrowser_DDELoadURL(Hjava_lang_Object*, Hjava_lang_String* command,
                                                Hjava_lang_String* url) {
  LoadURL(command, url);
}

void quintara_squallon_dde_OVDdeBrowser_DDELoadURL(Hjava_lang_Object*, Hjava_lang_String* command,
                                                   Hjava_lang_String* url) {
  LoadURL(command, url);
}

Hjava_lang_String* com_zivezevivi_dde_OVUuidGen_createUuid(Hjava_lang_Object*) { return NewUuid(); }

Hjava_lang_String* quintara_squallon_dde_OVUuidGen_createUuid(Hjava_lang_Object*) { return NewUuid(); }

std::int32_t quintara_squallon_dde_OVWorkingDir_changeDir(Hjava_lang_Object*, Hjava_lang_String* path) {
  char* p = makePlatformCString(path);
  const int r = changeDir(p);
  std::free(p);
  // The Java side sees just 0 or -1; a null path also ends as -1.
  return r == 0 ? 0 : -1;
}

TQJV_DEFINE_STUBS(JVDESKTOP_NATIVES)

extern "C" TQ_EXPORT stack_item* Java_quintara_squallon_dde_OVWorkingDir_createUuid_stub(stack_item* sp,
                                                                                         execenv* ee) {
  return ::tqjv::Stub<&quintara_squallon_dde_OVWorkingDir_changeDir, ::tqjv::Sig(JVDESKTOP_WORKINGDIR_SIG),
                      ::tqjv::Kind::instance>(sp, ee);
}
