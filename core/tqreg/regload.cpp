// Load mode: REGEDIT4 text files read into the store.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gdsbatch.h"
#include "tqlogtext.h"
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
  bool cut = false;      // the last line read had no line end
  std::string cut_text;  // that line
  bool refused = false;  // a key or value was refused
  bool stopped = false;  // a bad line ended the file
};
LoadState g_load;

// Reads one line of g_stream: it ends at a line feed, a NUL byte or the end
// of the file.  Carriage returns just before its end belong to the line end
// (a file with CRLF line ends loads as one without) and are dropped; one
// inside the line stays there, for the line to be refused: dropped, it
// would join what stands on either side into a value nobody wrote.  False
// when the file ended before any character.  A line the file ends inside
// (no line feed or NUL) sets g_load.cut.
bool readline(std::string* out) {
  out->clear();
  FILE* in = g_stream != nullptr ? g_stream : stdin;
  bool any = false, ended = false;
  for (;;) {
    int c = getc(in);
    if (c == EOF) break;
    any = true;
    if (c == '\n' || c == '\0') {
      ended = true;
      break;
    }
    out->push_back(char(c));
  }
  while (!out->empty() && out->back() == '\r') out->pop_back();
  if (any) {
    ++g_load.line;
    if (!ended) {
      g_load.cut = true;
      g_load.cut_text = *out;
    }
  }
  return any;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void trim(std::string* s) {
  size_t b = 0, e = s->size();
  while (b < e && is_blank((*s)[b])) ++b;
  while (e > b && is_blank((*s)[e - 1])) --e;
  *s = s->substr(b, e - b);
}

// Refuses the line just read, named by its number and its text; the file
// is refused whole.  The text is shown with its control bytes escaped: a
// carriage return would send the rest of it back over its start on a
// terminal.
void line_refused(TQULONG id, const std::string& line) {
  std::string shown;
  TQAppendLogText(line.data(), line.size(), &shown);
  printmsg(id, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(g_load.line), TQ_ARG_STRING, shown.c_str(),
           ~TQULONG(0));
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
// an optional 0x), refusing one that does not fit 32 bits.  `*end` is set
// past its last digit.
bool read_dword(const char* text, TQULONG* out, const char** end) {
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
  *end = p;
  return true;
}

// The keys and values of a file, read whole before anything is stored.
struct LoadValue {
  long line;
  std::string name;
  TQULONG type;
  std::string text;  // a string value
  TQULONG number;    // a number value
};
struct LoadBlock {
  long line;
  std::string path;
  std::vector<LoadValue> values;
};

// Reads the value lines of a block up to its end into `block`.  0 at the
// end of a block or of the file, 1 after an error in a value line (said), 2
// after a value line refused with its number and text (said).
int readkeyvalues(LoadBlock* block) {
  std::string line, name, text;
  for (;;) {
    if (!readline(&line)) return 0;
    if (g_load.cut) return 0;  // refused by the caller, whatever it holds
    trim(&line);
    if (line.empty()) return 0;
    if (line[0] == ';') continue;  // a comment
    if (line.find('\r') != std::string::npos) {
      line_refused(REGMSG_LOAD_INNER_CR, line);
      return 2;
    }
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
      const char* end = nullptr;
      if (!read_dword(number.c_str(), &n, &end)) {
        print("error: could not parse dword: %s\n", number);
        return 1;
      }
      // Save mode ends the line with the number; more after it ("0001 0000",
      // "10,20") was meant as a value other than the one read.
      if (*end != '\0') {
        line_refused(REGMSG_LOAD_AFTER_VALUE, line);
        return 2;
      }
      block->values.push_back(LoadValue{g_load.line, name, TQGDS_TYPE_DWORD, std::string(), n});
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
    if (pos + 1 != line.size()) {
      line_refused(REGMSG_LOAD_AFTER_VALUE, line);
      return 2;
    }
    block->values.push_back(LoadValue{g_load.line, name, TQGDS_TYPE_STRING, text, 0});
  }
}

// Reads the blocks of g_stream into `blocks`.  False when the file is
// refused (said): a bad line, a line the file ends inside, a block that is
// not loaded.
bool readblocks(std::vector<LoadBlock>* blocks) {
  std::string line;
  while (readline(&line)) {
    // A file cut short ends inside its last line: what that line holds is
    // not what was written (a number cut to its first digits, a value cut
    // from its key), so the file is refused whole.
    if (g_load.cut) {
      printmsg(REGMSG_LOAD_CUT_SHORT, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(g_load.line), TQ_ARG_STRING,
               g_load.cut_text.c_str(), ~TQULONG(0));
      return false;
    }
    trim(&line);
    if (line.empty() || line[0] == ';') continue;  // blank lines and comments between blocks
    if (line.find('\r') != std::string::npos) {
      line_refused(REGMSG_LOAD_INNER_CR, line);
      return false;
    }
    if (line.compare(0, kRootPrefixLen, kRootPrefix) == 0) {
      std::string path = line.substr(kRootPrefixLen);
      if (path.empty() || path.back() != ']') {
        print("error: missing key close bracket (]): %s\n", path);
        g_load.stopped = true;
        return false;
      }
      path.pop_back();
      blocks->push_back(LoadBlock{g_load.line, path, {}});
      const int r = readkeyvalues(&blocks->back());
      if (g_load.cut) {
        printmsg(REGMSG_LOAD_CUT_SHORT, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(g_load.line),
                 TQ_ARG_STRING, g_load.cut_text.c_str(), ~TQULONG(0));
        return false;
      }
      if (r != 0) {
        g_load.stopped = r == 1;
        return false;
      }
      continue;
    }
    // Any other line begins a block that is not loaded: a key of another
    // root, the root's own key, or a value line cut off from its key (by
    // an empty line inside a block).  Said with the line, and the file is
    // refused, unless it is the root's own key line with nothing below it.
    const bool ownRoot = line.compare(0, kRootNameLen, kRootPrefix, kRootNameLen) == 0;
    if (!ownRoot && line[0] == '[') {
      size_t end = line.find('\\', 1);
      std::string rootName =
          line.substr(1, std::min(end == std::string::npos ? line.size() : end, kRootNameLen + 1) - 1);
      print("warning: skipping unknown key root: %s\n", rootName);
    }
    const long at = g_load.line;
    const std::string first = line;
    const bool skipped = ignorekeyvalues() > 0;
    if (g_load.cut) {
      printmsg(REGMSG_LOAD_CUT_SHORT, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(g_load.line), TQ_ARG_STRING,
               g_load.cut_text.c_str(), ~TQULONG(0));
      return false;
    }
    if (skipped || !ownRoot) {
      g_load.refused = true;
      printmsg(REGMSG_LOAD_BLOCK_SKIPPED, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(at), TQ_ARG_STRING,
               first.c_str(), ~TQULONG(0));
    }
  }
  return !g_load.refused;
}

// What a load changed in the store, in order, so that a refused load can
// be taken back: keys it created, and the values it set with what they held
// before.
class LoadJournal {
 public:
  explicit LoadJournal(ITQGDSKey* root) : root_(root) {}

  // Opens or creates `path`, noting every key on its path that it creates.
  TQSTATUS CreateKey(const std::string& path, ITQGDSKey** out) {
    std::vector<std::string> prefixes;
    for (size_t i = path.find('\\'); i != std::string::npos; i = path.find('\\', i + 1)) {
      if (i > 0) prefixes.push_back(path.substr(0, i));
    }
    prefixes.push_back(path);
    std::vector<bool> existed;
    for (const std::string& p : prefixes) existed.push_back(Exists(p));
    TQSTATUS st = root_->CreateSubKey(path.c_str(), "", 0, out);
    for (size_t i = 0; i < prefixes.size(); ++i) {
      if (!existed[i] && Exists(prefixes[i])) changes_.push_back(Change{true, prefixes[i], {}, false, 0, {}});
    }
    return st;
  }

  // Sets a value of the key `path`, noting what it held before.
  TQSTATUS SetValue(ITQGDSKey* key, const std::string& path, const LoadValue& v) {
    Change c{false, path, v.name, false, 0, {}};
    TQULONG length = 0;
    if (key->GetValue(v.name.c_str(), &c.type, nullptr, &length) == TQ_S_OK) {
      c.data.resize(size_t(length) + 1);
      TQULONG got = length;
      c.had = key->GetValue(v.name.c_str(), &c.type, c.data.data(), &got) == TQ_S_OK;
      c.data.resize(c.had ? size_t(got) : 0);
    }
    TQSTATUS st =
        v.type == TQGDS_TYPE_DWORD
            ? key->SetValue(v.name.c_str(), TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&v.number), 4)
            : key->SetValue(v.name.c_str(), TQGDS_TYPE_STRING,
                            reinterpret_cast<const unsigned char*>(v.text.c_str()), TQULONG(v.text.size() + 1));
    if (st == TQ_S_OK) changes_.push_back(std::move(c));
    return st;
  }

  // Takes every change back, the last first.  False when one could not be.
  bool Undo() {
    bool all = true;
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
      if (it->key) {
        // Two spellings of one path (a doubled backslash) note one key twice.
        if (root_->DeleteKey(it->path.c_str()) != TQ_S_OK && Exists(it->path)) all = false;
        continue;
      }
      TQComPtr<ITQGDSKey> key;
      if (root_->GetSubKey(it->path.c_str(), key.put()) != TQ_S_OK || !key) {
        all = false;
        continue;
      }
      const TQSTATUS st =
          it->had ? key->SetValue(it->name.c_str(), it->type, it->data.data(), TQULONG(it->data.size()))
                  : key->DeleteValue(it->name.c_str());
      all = st == TQ_S_OK && all;
    }
    changes_.clear();
    return all;
  }

 private:
  struct Change {
    bool key;  // a key created, else a value set
    std::string path;
    std::string name;
    bool had;  // the value was there before
    TQULONG type;
    std::vector<unsigned char> data;
  };
  bool Exists(const std::string& path) {
    TQComPtr<ITQGDSKey> k;
    return root_->GetSubKey(path.c_str(), k.put()) == TQ_S_OK && k;
  }

  ITQGDSKey* root_;
  std::vector<Change> changes_;
};

void value_refused(const LoadBlock& block, const LoadValue& v) {
  g_load.refused = true;
  printmsg(REGMSG_LOAD_VALUE_REFUSED, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(v.line), TQ_ARG_STRING,
           block.path.c_str(), TQ_ARG_STRING, v.name.c_str(), ~TQULONG(0));
}

}  // namespace

bool regedit4_header() {
  g_load.line = 0;
  g_load.cut = false;
  g_load.cut_text.clear();
  std::string first;
  return readline(&first) && !g_load.cut && first == "REGEDIT4";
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

int loadkey(ITQGDSKey* root, const char* file) {
  g_load.file = file != nullptr ? file : "";
  g_load.refused = false;
  g_load.stopped = false;
  g_load.cut = false;
  // The whole file is read first: a file refused for what it holds stores
  // nothing.
  std::vector<LoadBlock> blocks;
  bool ok;
  try {
    ok = readblocks(&blocks);
  } catch (const std::bad_alloc&) {
    std::fputs("error: out of memory\n", g_msgOut);
    ok = false;
  }
  const bool unread = std::ferror(g_stream != nullptr ? g_stream : stdin) != 0;
  if (!ok || unread) {
    if (unread) printmsg(REGMSG_LOAD_READ_FAILED, TQ_ARG_STRING, g_load.file, ~TQULONG(0));
    if (g_load.stopped)
      printmsg(REGMSG_LOAD_STOPPED, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(g_load.line), ~TQULONG(0));
    printmsg(REGMSG_LOAD_NOTHING_STORED, TQ_ARG_STRING, g_load.file, ~TQULONG(0));
    return 1;
  }
  // A key or value the store refuses takes back what the file stored
  // before it: a refused load stores nothing.
  LoadJournal journal(root);
  try {
    for (const LoadBlock& block : blocks) {
      // A path that names no key (only backslashes) would stand for the
      // root itself, which holds no values of its own here.
      TQComPtr<ITQGDSKey> key;
      bool named = block.path.find_first_not_of('\\') != std::string::npos;
      if (!named || journal.CreateKey(block.path, key.put()) != TQ_S_OK || !key) {
        g_load.refused = true;
        printmsg(REGMSG_LOAD_KEY_REFUSED, TQ_ARG_STRING, g_load.file, TQ_ARG_LONG, TQLONG(block.line),
                 TQ_ARG_STRING, block.path.c_str(), ~TQULONG(0));
        continue;
      }
      for (const LoadValue& v : block.values) {
        if (journal.SetValue(key.get(), block.path, v) != TQ_S_OK) value_refused(block, v);
      }
    }
  } catch (const std::bad_alloc&) {
    std::fputs("error: out of memory\n", g_msgOut);
    g_load.refused = true;
  }
  if (!g_load.refused) return 0;
  if (journal.Undo()) {
    printmsg(REGMSG_LOAD_NOTHING_STORED, TQ_ARG_STRING, g_load.file, ~TQULONG(0));
  } else {
    printmsg(REGMSG_LOAD_UNDO_FAILED, TQ_ARG_STRING, g_load.file, ~TQULONG(0));
  }
  return 1;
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
      } else if (g_load.cut) {
        printmsg(REGMSG_LOAD_CUT_SHORT, TQ_ARG_STRING, file, TQ_ARG_LONG, TQLONG(1), TQ_ARG_STRING,
                 g_load.cut_text.c_str(), ~TQULONG(0));
      } else {
        printmsg(REGMSG_LOAD_NOT_REGEDIT4, TQ_ARG_STRING, file, ~TQULONG(0));
      }
      result = 1;
    } else {
      // Each file is one write of the registry file.
      bool batch = TQGDSBeginBatch(g_pKeyRoot) == TQ_S_OK;
      if (loadkey(g_pKeyRoot, file) != 0) result = 1;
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
