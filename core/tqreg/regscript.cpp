// Script mode of regcmd: the record reader, field preparation, class
// registrations and the dispatch of records to the registration functions.
#include "regscript.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tqclassreg.h"
#include "tqmsg.h"

namespace regscript {
namespace {

// Reads registration records of four lines each and carries them out. mainbody_script picks the
// line source (a stream, the terminal or the command line), RecordReader groups its lines, and
// RunRecords passes each group to RunRecord. That trims the fields, sorts the record by its first
// word and calls the matching registration function, with ParseClassRecord in between for classes.
// The parsers work on text alone; registering a class uses g_pKeyRoot, so start-up must have
// succeeded. The first failure stops the run, and records already carried out are not undone.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// substr stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The blank is part of each word, so "ModuleX" does not count as a kind.
const char* const kKindWords[] = {"Module ", "Service ", "Extension ", "Bean ", "AppLogic "};

// A keyword option's value: white space, "=", white space, then the value.
// Null when the "=" or the value is missing.
const char* option_value(std::string_view opt, size_t at) {
  // The result points into this buffer and holds only until the next call on the same thread. The
  // copy also gives strtol the terminator that a string_view lacks.
  static thread_local std::string held;
  while (at < opt.size() && is_space(opt[at])) ++at;
  if (at >= opt.size() || opt[at] != '=') return nullptr;
  ++at;
  while (at < opt.size() && is_space(opt[at])) ++at;
  if (at >= opt.size()) return nullptr;
  held.assign(opt.substr(at));
  return held.c_str();
}

// y/Y: 1, n/N: 0, anything else -1.
int yes_no(const char* v) {
  // A missing value gives -1 like an unknown one, and the callers then keep the switch as it was.
  if (v == nullptr) return -1;
  if (*v == 'y' || *v == 'Y') return 1;
  if (*v == 'n' || *v == 'N') return 0;
  return -1;
}

// Parses the options of line 1 into `rec`; `enable`, `lb` and `encrypt` are
// the flag switches.
void parse_options(std::string_view text, ClassRecord* rec, bool* enable, bool* lb, bool* encrypt) {
  // Empty pieces are kept, since position matters to the free texts: "a::b" splits into "a", ""
  // and "b".
  std::vector<std::string_view> opts;
  for (size_t at = 0;;) {
    size_t end = text.find(':', at);
    opts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  for (size_t i = 0; i < opts.size(); ++i) {
    std::string_view opt = opts[i];
    size_t s = 0;
    while (s < opt.size() && is_space(opt[s])) ++s;
    opt = opt.substr(s);
    // The longer keywords go first where one begins with another.
    if (starts_with(opt, "loadpriority")) {
      // 12 is the length of the keyword, as are 2, 6, 7 and 4 in the branches below. A value
      // without leading digits gives 0; a missing value leaves the priority alone.
      if (const char* v = option_value(opt, 12)) {
        errno = 0;
        long n = std::strtol(v, nullptr, 10);
        rec->loadPriority = TQULONG(n);
      }
    } else if (starts_with(opt, "lb")) {
      int v = yes_no(option_value(opt, 2));
      if (v >= 0) *lb = v == 1;
    } else if (starts_with(opt, "enable")) {
      // Keywords match as prefixes, so "enabled=y" lands here too. option_value then finds "d"
      // where the "=" should be, and the switch keeps its value.
      int v = yes_no(option_value(opt, 6));
      if (v >= 0) *enable = v == 1;
    } else if (starts_with(opt, "encrypt")) {
      int v = yes_no(option_value(opt, 7));
      if (v >= 0) *encrypt = v == 1;
    } else if (starts_with(opt, "type")) {
      const char* v = option_value(opt, 4);
      // Only the first letter of the value counts; any other letter leaves the type unchanged.
      if (v != nullptr && (*v == 'c' || *v == 'C')) rec->type = 3000;
      if (v != nullptr && (*v == 'j' || *v == 'J')) rec->type = 1000;
    } else {
      // The first free text also takes the option after it, unparsed. In "enable=n:foo:lb=y" free1
      // is "foo", free2 is "lb=y" and `lb` stays false. A later free text replaces both.
      rec->hasFree1 = !opt.empty();
      rec->free1.assign(opt);
      rec->hasFree2 = false;
      rec->free2.clear();
      if (i + 1 < opts.size()) {
        ++i;
        rec->hasFree2 = !opts[i].empty();
        rec->free2.assign(opts[i]);
      }
    }
  }
}

}  // namespace

// Everything from the first "|" on is a remark. "  User bob | night shift" gives "User bob", and a
// line holding only a remark gives an empty field.
std::string PrepareField(std::string_view text) {
  size_t bar = text.find('|');
  if (bar != std::string_view::npos) text = text.substr(0, bar);
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// Puts the text after the keyword into `name`, or the whole line for a class. The blank in each
// word keeps "User " from matching "UserGroup staff". A bare "User" has lost its blank in
// PrepareField and goes on as a class.
Kind RecordKind(const std::string& line1, std::string* name) {
  struct Word {
    const char* word;
    Kind kind;
  };
  static const Word words[] = {
      {"ACL ", Kind::Acl}, {"User ", Kind::User}, {"UserGroup ", Kind::UserGroup}, {"NLS ", Kind::Nls}};
  for (const Word& w : words) {
    if (starts_with(line1, w.word)) {
      *name = line1.substr(std::strlen(w.word));
      return w.kind;
    }
  }
  *name = line1;
  return Kind::Class;
}

// Accepts 38 characters: braces around hexadecimal digits of either case in groups of 8, 4, 4, 4
// and 12, with hyphens at 9, 14, 19 and 24.
bool ValidIdText(const std::string& t) {
  if (t.size() != 38 || t[0] != '{' || t[37] != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
      return false;
    }
  }
  return true;
}

ClassError ParseClassRecord(const std::string& line1, const std::string& line2, const std::string& line3,
                            const std::string& line4, ClassRecord* rec) {
  *rec = ClassRecord();
  bool enable = true, lb = false, encrypt = false;
  std::string name = line1;
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    parse_options(std::string_view(line1).substr(colon + 1), rec, &enable, &lb, &encrypt);
    name.resize(colon);
  }
  std::string id = line2;
  colon = id.find(':');
  if (colon != std::string::npos) {
    rec->hasList = true;
    rec->list = id.substr(colon + 1);
    id.resize(colon);
    // "ID:a;b:acl=x" gives the list "a;b" and the acl "x". The marker needs its own colon after
    // the first one: "ID::acl=x" has an empty list and an acl, while "ID:acl=x" is all list.
    size_t acl = rec->list.find(":acl=");
    if (acl != std::string::npos) {
      rec->hasAcl = true;
      rec->acl = rec->list.substr(acl + 5);
      rec->list.resize(acl);
    }
  }
  if (name.empty()) return ClassError::NoName;
  // "Agent Foo" and a plain "Foo" both become "AppLogic Foo"; "Bean Foo" stays as it is.
  if (starts_with(name, "Agent ")) {
    name = "AppLogic " + name.substr(6);
  } else {
    bool kept = false;
    for (const char* w : kKindWords) kept = kept || starts_with(name, w);
    if (!kept) name = "AppLogic " + name;
  }
  rec->name = name;
  // Catches a keyword with nothing after it, as in "Agent :lb=y".
  if (name == "AppLogic ") return ClassError::NoName;
  // Missing braces are added before the check, so an id may be written with or without them.
  rec->guid = !id.empty() && id[0] == '{' ? id : "{" + id + "}";
  if (!ValidIdText(rec->guid)) return ClassError::BadId;
  rec->path = line3;
  for (char& c : rec->path)
    if (c == '\\') c = '/';
  rec->className = line3;
  // Looked up in line3, where the slashes are not dots yet. "app/util/Foo.class" has its dot at
  // 12, so the class name becomes "app.util.Foo"; "app/util/Foo" has none and keeps its full
  // length.
  size_t lastDot = line3.rfind('.');
  for (char& c : rec->className)
    if (c == '/' || c == '\\') c = '.';
  if (lastDot != std::string::npos) rec->className.resize(lastDot);
  rec->line4 = line4;
  // Without options the flags are 0x1; "enable=n:lb=y" gives 0x80000000.
  rec->flags = (enable ? TQULONG(0x1) : 0) | (lb ? TQULONG(0x80000000) : 0) | (encrypt ? TQULONG(0x2) : 0);
  return ClassError::None;
}

// Entries are split at ";" and their items at ",", with the name first. "bob,READ,!WRITE;staff"
// gives bob READ with false and WRITE with true, and staff the default EXECUTE with false.
std::vector<PrincipalEntry> ParsePrincipalList(std::string_view text) {
  std::vector<PrincipalEntry> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    std::string_view entry = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    PrincipalEntry pe;
    bool first = true;
    for (size_t p = 0; p <= entry.size();) {
      while (p < entry.size() && is_space(entry[p])) ++p;
      size_t comma = entry.find(',', p);
      std::string_view item =
          entry.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
      if (first) {
        pe.name.assign(item);
        // Empty items and a lone "!" add nothing, so they do not keep the default below from
        // applying.
        first = false;
      } else if (!item.empty() && item != "!") {
        if (item[0] == '!')
          pe.permissions.emplace_back(std::string(item.substr(1)), true);
        else
          pe.permissions.emplace_back(std::string(item), false);
      }
      if (comma == std::string_view::npos) break;
      p = comma + 1;
    }
    // An entry without a name is dropped with its permissions, as is the empty one after a
    // trailing ";".
    if (!pe.name.empty()) {
      if (pe.permissions.empty()) pe.permissions.emplace_back("EXECUTE", false);
      out.push_back(std::move(pe));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// Empty items vanish: "a; b;;c" gives a, b and c. Blanks are skipped before an item, not after it.
std::vector<std::string> ParseGroupList(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    while (at < text.size() && is_space(text[at])) ++at;
    size_t end = text.find(';', at);
    std::string_view item = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!item.empty()) out.emplace_back(item);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// A line ends at a newline or a zero byte, and carriage returns are dropped. An empty line still
// returns true; only the end of the text returns false, so "a\n" is one line.
bool TextLines::operator()(std::string* out) {
  out->clear();
  if (at_ >= text_.size()) return false;
  while (at_ < text_.size()) {
    char c = text_[at_++];
    if (c == '\n' || c == '\0') break;
    if (c != '\r') out->push_back(c);
  }
  return true;
}

// Only the fourth line may be missing: it then reads as empty and sets *last. An earlier end
// returns false, and CutShort tells whether a started record was lost.
bool RecordReader::Read(std::string fields[4], bool* last) {
  *last = false;
  cut_short_ = 0;
  for (int i = 0; i < 4; ++i) {
    if (prompt_) prompt_(i);
    if (!next_(&fields[i])) {
      if (i < 3) {
        // Empty lines at the end of a script are no record.
        for (int k = 0; k < i; ++k) {
          // `i` is the number of lines read before the input ended: two lines with content and
          // then the end give 2.
          if (!PrepareField(fields[k]).empty()) cut_short_ = i;
        }
        return false;
      }
      fields[3].clear();
      *last = true;
    }
  }
  return true;
}

// Returns 0 when the record was carried out, -1 when it failed and 1 when all four fields are
// blank. The fields are trimmed in place.
int RunRecord(std::string fields[4]) {
  for (int i = 0; i < 4; ++i) fields[i] = PrepareField(fields[i]);
  if (fields[0].empty() && fields[1].empty() && fields[2].empty() && fields[3].empty()) return 1;
  if (!g_silentQ) printmsg(REGMSG_RECORD, ~TQULONG(0));
  std::string name;
  switch (RecordKind(fields[0], &name)) {
    case Kind::Acl:
      if (TQRegisterACL("orvane:acl,general", name.c_str(), fields[1].c_str()) != 0) return -1;
      if (!g_silentQ) printmsg(REGMSG_ACL_DONE, TQ_ARG_STRING, name.c_str(), ~TQULONG(0));
      return 0;
    case Kind::User:
      if (TQRegisterUser(nullptr, name.c_str(), fields[1].c_str(), fields[2].c_str()) != 0) return -1;
      if (!g_silentQ) printmsg(REGMSG_USER_DONE, TQ_ARG_STRING, name.c_str(), ~TQULONG(0));
      return 0;
    case Kind::UserGroup:
      if (TQRegisterGroup(nullptr, name.c_str()) != 0) return -1;
      if (!g_silentQ) printmsg(REGMSG_GROUP_DONE, TQ_ARG_STRING, name.c_str(), ~TQULONG(0));
      return 0;
    case Kind::Nls:
      if (TQRegisterAppNLSInfo(name.c_str(), fields[1].c_str(), fields[2].c_str()) != 0) return -1;
      if (!g_silentQ) printmsg(REGMSG_NLS_DONE, TQ_ARG_STRING, name.c_str(), ~TQULONG(0));
      return 0;
    case Kind::Class: break;
  }
  ClassRecord rec;
  switch (ParseClassRecord(fields[0], fields[1], fields[2], fields[3], &rec)) {
    case ClassError::NoName: printmsg(REGMSG_CLASS_NO_NAME, ~TQULONG(0)); return -1;
    case ClassError::BadId: printmsg(REGMSG_CLASS_BAD_ID, TQ_ARG_STRING, rec.guid.c_str(), ~TQULONG(0)); return -1;
    case ClassError::None: break;
  }
  if (!g_silentQ) printmsg(REGMSG_RECORD, ~TQULONG(0));
  // An optional part the record does not have goes as null, which keeps it apart from one given as
  // an empty text.
  TQSTATUS st = TQRegisterGUID(
      g_pKeyRoot, rec.guid.c_str(), rec.type, rec.name.c_str(), rec.hasFree1 ? rec.free1.c_str() : nullptr,
      rec.hasList ? rec.list.c_str() : nullptr, rec.flags, rec.hasFree2 ? rec.free2.c_str() : nullptr,
      rec.path.c_str(), rec.className.c_str(), rec.line4.c_str(), rec.loadPriority);
  if (st != 0) {
    printmsg(REGMSG_CLASS_FAILED, TQ_ARG_HEX, TQULONG(st), ~TQULONG(0));
    return -1;
  }
  // Runs only after the class is registered, and also when the record has no acl, then with null.
  if (TQRegisterACL("orvane:acl,logic", rec.guid.c_str(), rec.hasAcl ? rec.acl.c_str() : nullptr) != 0) return -1;
  if (!g_silentQ) printmsg(REGMSG_CLASS_DONE, TQ_ARG_STRING, rec.name.c_str(), ~TQULONG(0));
  return 0;
}

int RunRecords(RecordReader& reader, bool single) {
  for (;;) {
    std::string fields[4];
    bool last = false;
    if (!reader.Read(fields, &last)) {
      if (reader.CutShort() == 0) return 0;
      // Dropping it silently would hide a script cut off in the middle.
      printmsg(REGMSG_SCRIPT_CUT_SHORT, TQ_ARG_LONG, TQLONG(reader.CutShort()), ~TQULONG(0));
      return -1;
    }
    int r = RunRecord(fields);
    if (r < 0) return -1;
    // A blank record ends the run like the end of input. `last` means the input ran out at the
    // fourth line, so there is nothing more to read.
    if (r > 0 || single || last) return 0;
  }
}

}  // namespace regscript

int mainbody_script(int argc, char** argv) {
  using namespace regscript;
  if (!g_silentQ) printmsg(REGMSG_SCRIPT_START, ~TQULONG(0));
  // argc counts the program name: 1 means the terminal with prompts, 2 a script file or, after a
  // lone "-q", standard input without prompts.
  if (argc <= 2) {
    FILE* in = g_stream != nullptr ? g_stream : stdin;
    auto next = [in](std::string* out) {
      out->clear();
      bool any = false;
      // `c` is an int so that EOF stays distinct from every byte. A last line without a newline
      // still counts, through `any`.
      for (int c; (c = getc(in)) != EOF;) {
        any = true;
        if (c == '\n' || c == '\0') break;
        if (c != '\r') out->push_back(char(c));
      }
      return any;
    };
    std::function<void(int)> prompt;
    if (argc <= 1)
      prompt = [](int line) {
        printmsg(REGMSG_PROMPT_LINE1 + TQULONG(line), ~TQULONG(0));
        std::fflush(g_msgOut);
      };
    RecordReader reader(next, prompt);
    return RunRecords(reader, false);
  }
  int first = std::strcmp(argv[1], "-q") == 0 ? 2 : 1;
  int fields = argc - first;
  if (fields != 3 && fields != 4) {
    printmsg(REGMSG_FIELD_COUNT, ~TQULONG(0));
    return -1;
  }
  std::vector<std::string> lines(argv + first, argv + argc);
  // With three fields the fourth becomes empty, so the reader always finds four lines here.
  lines.resize(4);
  size_t at = 0;
  RecordReader reader([&](std::string* out) {
    if (at >= lines.size()) return false;
    *out = lines[at++];
    return true;
  });
  return RunRecords(reader, true);
}
