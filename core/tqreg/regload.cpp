// Load mode: REGEDIT4 text files read into the store.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "gdsbatch.h"
#include "tqmsg.h"
#include "tqobject.h"
#include "tqreg.h"

namespace {

constexpr char kRootPrefix[] = "[HKEY_LOCAL_MACHINE\\";  // 20 characters
constexpr size_t kRootPrefixLen = sizeof kRootPrefix - 1;
constexpr size_t kRootNameLen = kRootPrefixLen - 1;  // without the backslash

// The file being loaded, for messages.
struct LoadState {
  const char* file = "";
  long line = 0;         // number of the last line read
  std::string key;       // path of the key whose values are read
  bool refused = false;  // a key or value was refused
  bool stopped = false;  // a bad line ended the file
};
LoadState g_load;

// Reads one line of g_stream: it ends at a line feed, a NUL byte or the end
// of the file; carriage returns are dropped.  False when the file ended
// before any character.
bool readline(std::string* out) {
  out->clear();
  FILE* in = g_stream != nullptr ? g_stream : stdin;
  bool any = false;
  for (;;) {
    int c = getc(in);
    if (c == EOF) break;
    any = true;
    if (c == '\n' || c == '\0') break;
    if (c == '\r') continue;
    out->push_back(char(c));
  }
  if (any) ++g_load.line;
  return any;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void trim(std::string* s) {
  size_t b = 0, e = s->size();
  while (b < e && is_blank((*s)[b])) ++b;
  while (e > b && is_blank((*s)[e - 1])) --e;
  *s = s->substr(b, e - b);
}

void print(const char* fmt, const std::string& arg) {
  // The argument is data of the file: printed as it stands, never read as a
  // format.
  std::fprintf(g_msgOut, fmt, arg.c_str());
}

// Reads quoted text starting after its opening quote at `pos`; `pos` ends
// on the closing quote.  False for a backslash at the end or a missing
// closing quote.
bool read_quoted(const std::string& line, size_t* pos, std::string* out) {
  out->clear();
  size_t i = *pos;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      *pos = i;
      return true;
    }
    if (c == '\\') {
      if (++i >= line.size()) return false;
      c = line[i];
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// Reads a number as the C scan conversion "%x" does (white space, a sign,
// an optional 0x), refusing one that does not fit 32 bits.
bool read_dword(const char* text, TQULONG* out) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
  if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long long v = 0;
  for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
    int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : std::tolower(*p) - 'a' + 10;
    v = v * 16 + unsigned(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  TQULONG n = TQULONG(v);
  *out = negative ? TQULONG(0u - n) : n;
  return true;
}

void value_refused(const std::string& name) {
  g_load.refused = true;
  printmsg(REGMSG_LOAD_VALUE_REFUSED, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(g_load.line), TQ_ARG_STRING,
           g_load.key.c_str(), TQ_ARG_STRING, name.c_str(), ~TQULONG(0));
}

}  // namespace

bool regedit4_header() {
  g_load.line = 0;
  std::string first;
  return readline(&first) && first == "REGEDIT4";
}

int ignorekeyvalues() {
  std::string line;
  int skipped = 0;
  while (readline(&line)) {
    trim(&line);
    if (line.empty()) break;
    if (line[0] != ';') ++skipped;
  }
  return skipped;
}

int loadkeyvalues(ITQGDSKey* key) {
  std::string line, name, text;
  for (;;) {
    if (!readline(&line)) return 0;
    trim(&line);
    if (line.empty()) return 0;
    if (line[0] == ';') continue;  // a comment
    if (line[0] != '"') {
      print("error: expecting value name start: %s\n", line);
      return 1;
    }
    size_t pos = 1;
    if (!read_quoted(line, &pos, &name)) {
      print("error: expecting value name end: %s\n", line);
      return 1;
    }
    ++pos;
    if (pos >= line.size() || line[pos] != '=') {
      print("error: expecting value equals: %s\n", line);
      return 1;
    }
    ++pos;
    if (line.compare(pos, 6, "dword:") == 0) {
      std::string number = line.substr(pos + 6);
      TQULONG n = 0;
      if (!read_dword(number.c_str(), &n)) {
        print("error: could not parse dword: %s\n", number);
        return 1;
      }
      if (key->SetValue(name.c_str(), TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&n), 4) != TQ_S_OK)
        value_refused(name);
      continue;
    }
    if (pos >= line.size() || line[pos] != '"') {
      print("error: expecting string value: %s\n", line);
      return 1;
    }
    size_t open = pos;
    ++pos;
    if (!read_quoted(line, &pos, &text)) {
      print("error: expecting value name end: %s\n", line.substr(open));
      return 1;
    }
    if (key->SetValue(name.c_str(), TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(text.c_str()),
                      TQULONG(text.size() + 1)) != TQ_S_OK)
      value_refused(name);
  }
}

int loadkey(ITQGDSKey* root, const char* file) {
  g_load.file = file != nullptr ? file : "";
  g_load.refused = false;
  g_load.stopped = false;
  std::string line;
  while (readline(&line)) {
    trim(&line);
    if (line.empty() || line[0] == ';') continue;  // blank lines and comments between blocks
    if (line.compare(0, kRootPrefixLen, kRootPrefix) == 0) {
      std::string path = line.substr(kRootPrefixLen);
      if (path.empty() || path.back() != ']') {
        print("error: missing key close bracket (]): %s\n", path);
        g_load.stopped = true;
        return 1;
      }
      path.pop_back();
      long keyLine = g_load.line;
      // A path that names no key (only backslashes) would stand for the
      // root itself, which holds no values of its own here.
      TQComPtr<ITQGDSKey> key;
      bool named = path.find_first_not_of('\\') != std::string::npos;
      if (!named || root->CreateSubKey(path.c_str(), "", 0, key.put()) != TQ_S_OK || !key) {
        key.reset();
        g_load.refused = true;
        printmsg(REGMSG_LOAD_KEY_REFUSED, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(keyLine), TQ_ARG_STRING,
                 path.c_str(), ~TQULONG(0));
        ignorekeyvalues();
        continue;
      }
      g_load.key = path;
      int r = loadkeyvalues(key.get());
      key.reset();
      if (r == 1) {
        g_load.stopped = true;
        return 1;
      }
      continue;
    }
    // Any other line begins a block that is not loaded: a key of another
    // root, the root's own key, or a value line cut off from its key (by
    // an empty line inside a block).  Said with the line, and the load
    // fails, unless it is the root's own key line with nothing below it.
    const bool ownRoot = line.compare(0, kRootNameLen, kRootPrefix, kRootNameLen) == 0;
    if (!ownRoot && line[0] == '[') {
      size_t end = line.find('\\', 1);
      std::string rootName =
          line.substr(1, std::min(end == std::string::npos ? line.size() : end, kRootNameLen + 1) - 1);
      print("warning: skipping unknown key root: %s\n", rootName);
    }
    const long at = g_load.line;
    const std::string first = line;
    if (ignorekeyvalues() > 0 || !ownRoot) {
      g_load.refused = true;
      printmsg(REGMSG_LOAD_BLOCK_SKIPPED, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(at), TQ_ARG_STRING,
               first.c_str(), ~TQULONG(0));
    }
  }
  return g_load.refused ? 1 : 0;
}

int mainbody_load(int argc, char** argv, int first) {
  if (first >= argc) {
    std::fputs("usage: regcmd -load [filename1] [filename2] ... [filenameN]\n", g_msgOut);
    return 1;
  }
  int result = 0;
  for (int i = first; i < argc; ++i) {
    const char* file = argv[i];
    g_stream = std::fopen(file, "r");
    // A directory opens but cannot be read: said as for a missing file.
    struct stat st;
    if (g_stream != nullptr && (fstat(fileno(g_stream), &st) != 0 || S_ISDIR(st.st_mode))) {
      std::fclose(g_stream);
      g_stream = nullptr;
    }
    if (g_stream == nullptr) {
      std::fprintf(g_msgOut, "error: could not read file: %s\n", file);
      return 1;
    }
    if (!regedit4_header()) {
      if (std::ferror(g_stream)) {
        printmsg(REGMSG_LOAD_READ_FAILED, TQ_ARG_STRING, file, ~TQULONG(0));
      } else {
        printmsg(REGMSG_LOAD_NOT_REGEDIT4, TQ_ARG_STRING, file, ~TQULONG(0));
      }
      result = 1;
    } else {
      // Each file is one write of the registry file.
      bool batch = TQGDSBeginBatch(g_pKeyRoot) == TQ_S_OK;
      int r = loadkey(g_pKeyRoot, file);
      if (r != 0) {
        result = 1;
        if (g_load.stopped)
          printmsg(REGMSG_LOAD_STOPPED, TQ_ARG_STRING, file, TQ_ARG_LONG, TQLONG(g_load.line), ~TQULONG(0));
      }
      if (std::ferror(g_stream)) {
        result = 1;
        printmsg(REGMSG_LOAD_READ_FAILED, TQ_ARG_STRING, file, ~TQULONG(0));
      }
      if (batch && TQGDSEndBatch(g_pKeyRoot) != TQ_S_OK) {
        result = 1;
        printmsg(REGMSG_LOAD_STORE_FAILED, TQ_ARG_STRING, file, ~TQULONG(0));
      }
    }
    std::fclose(g_stream);
    g_stream = nullptr;
  }
  return result;
}
