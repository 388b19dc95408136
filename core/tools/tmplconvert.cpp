// tmplconvert: reads an HTML template with the template module and writes
// its tags, one a line, in the "tq" tag notation into a ".tqml" file next to
// the input.  The text between the tags is not written.
//
// Exit codes: 0 converted; 1 the input could not be loaded, or the output
// could not be created or written; 2 not exactly one argument.  The one
// argument "--help" prints the usage instead (exit 0).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "tqtmplmodule.h"

namespace {

// The input name cut at the first "." of its last path component, followed
// by ".tqml": "page.html" and "page" give "page.tqml", "rel.2/page.html"
// gives "rel.2/page.tqml".
std::string output_name(const std::string& input) {
  size_t base = input.rfind('/');
  base = base == std::string::npos ? 0 : base + 1;
  size_t dot = input.find('.', base);
  return input.substr(0, dot) + ".tqml";
}

// Whether both names are the same existing file.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void write_attributes(FILE* out, const TQTemplateTagFields& f) {
  if (f.id != nullptr) std::fprintf(out, " id=\"%s\"", f.id);
  if (f.value != nullptr) std::fprintf(out, " value=\"%s\"", f.value);
  if (f.defaultText != nullptr) std::fprintf(out, " default=\"%s\"", f.defaultText);
}

// Writes one line for the tag (none for other types); false when the tag's
// fields cannot be read.
bool write_tag(FILE* out, ITQTemplateTag* tag) {
  TQTemplateTagFields f{};
  if (TQGetTemplateTagFields(tag, &f) != TQ_S_OK) return false;
  if (f.endTag) {
    std::fputs("</tq>\n", out);
    return true;
  }
  const char* name = f.type == 1   ? "cell"
                     : f.type == 2 ? "tile"
                     : f.type == 3 ? "replace"
                     : f.type == 4 ? "include"
                                   : nullptr;
  if (name == nullptr) return true;
  std::fprintf(out, "<tq type=%s", name);
  write_attributes(out, f);
  if (f.type == 2) {
    if (f.min != 0) std::fprintf(out, " min=%d", static_cast<int>(f.min));
    if (f.max != 0xFFFFFFFFu) std::fprintf(out, " max=%d", static_cast<int>(f.max));
  }
  std::fputs(">\n", out);
  return true;
}

int convert(TQTemplateModule* module, const char* input) {
  TQComPtr<ITQTemplate> tmpl;
  if (module->Load(input, nullptr, tmpl.put()) != TQ_S_OK || !tmpl) {
    tmpl.reset();
    std::printf("error: could not open input file %s\n", input);
    return 1;
  }
  std::string name = output_name(input);
  // A name that already ends in ".tqml" would overwrite the input itself.
  FILE* out = same_file(name, input) ? nullptr : std::fopen(name.c_str(), "w");
  if (out == nullptr) {
    std::printf("error: could not open output file %s\n", name.c_str());
    return 1;
  }
  std::printf("converting %s...", input);
  std::fflush(stdout);
  TQULONG count = 0;
  bool ok = tmpl->GetTemplateTagCount(&count) == TQ_S_OK;
  for (TQULONG i = 0; ok && i < count; ++i) {
    TQComPtr<ITQTemplateTag> tag;
    ok = tmpl->GetTemplateTag(i, tag.put()) == TQ_S_OK && tag && write_tag(out, tag.get());
  }
  ok = std::fflush(out) == 0 && !std::ferror(out) && ok;
  ok = std::fclose(out) == 0 && ok;
  tmpl.reset();
  if (!ok) {
    std::printf("\nerror: could not write output file %s\n", name.c_str());
    return 1;
  }
  std::fputs("done\n", stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::fputs("ORVANE html to tqml convertor\n", stdout);
  if (argc != 2) {
    std::printf("usage: %s [filename.html]\n", argv[0] != nullptr ? argv[0] : "tmplconvert");
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: %s [filename.html]\n"
                "Writes the template tags of the HTML template, one a line, into a .tqml file\n"
                "next to it (page.html gives page.tqml).\n",
                argv[0] != nullptr ? argv[0] : "tmplconvert");
    return 0;
  }
  TQComPtr<TQTemplateModule> module(new (std::nothrow) TQTemplateModule());
  if (!module) {
    std::printf("error: could not open input file %s\n", argv[1]);
    return 1;
  }
  int result = convert(module.get(), argv[1]);
  module.reset();
  std::fflush(stdout);
  return result;
}
