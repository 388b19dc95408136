// The example application: one application-logic component, "Hello", that
// fills a template from the request's values.
//
//   name   the cell of the page's heading (default "world")
//   items  a comma-separated list, one row of the tile each
//          (default "cells,tiles,templates")
//
// The values come from the request's input list (tqhost --request
// "AppLogic Hello" name=Ada) or from the query string of a web request
// (/app/AppLogic%20Hello?name=Ada&items=a,b).  Every value is HTML-escaped
// before it enters the page.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/agent/tqagent.h"
#include "tqmodlib.h"
#include "tqtmplagent.h"
#include "tqvallist.h"

namespace {

// The page: the cell "name" comes from the value list, the tile "items"
// from the template data, one <li> per row.
constexpr char kTemplate[] = "<html><head><title>Hello</title></head><body>\n"
                             "<h1>Hello, <tq!name!>!</h1>\n"
                             "<p>This page is the example application's template, filled by its component.</p>\n"
                             "<ul>\n<tq type=tile id=items><li><tq!items.item!></li>\n</tq></ul>\n"
                             "</body></html>\n";

// Text that can enter the page as it is: markup, template and row
// punctuation and control bytes become character references.
std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || std::strchr("<>&\"';,=%!\\", c) != nullptr) {
      out += "&#" + std::to_string(unsigned(c)) + ";";
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// A row of the tile: the field separator ';' of the references escaped.
std::string Row(const std::string& field, const std::string& value) {
  std::string row = field + "=";
  for (char c : Escape(value)) {
    if (c == ';') row += '\\';
    row += c;
  }
  return row;
}

std::string Decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(char(std::strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

class Hello : public TQAgent {
 public:
  Hello() { TQModuleLockInc(); }
  ~Hello() override { TQModuleLockDec(); }

 protected:
  using TQAgent::Execute;
  TQSTATUS Execute() override {
    const std::string name = Value("name", "world");
    const std::string items = Value("items", "cells,tiles,templates");

    TQComPtr<ITQValList> cells(TQCreateValList());
    TQComPtr<TQTemplateDataBasic> rows(TQCreateTemplateDataBasic("items"));
    TQSTATUS st = cells && rows ? TQ_S_OK : TQ_E_OUTOFMEMORY;
    if (st == TQ_S_OK) st = cells->SetValString("name", Escape(name).c_str());
    for (std::size_t at = 0; st == TQ_S_OK && at <= items.size();) {
      std::size_t comma = items.find(',', at);
      if (comma == std::string::npos) comma = items.size();
      const std::string item = items.substr(at, comma - at);
      if (!item.empty()) st = rows->RowAppend(Row("item", item).c_str());
      at = comma + 1;
    }
    if (st == TQ_S_OK) {
      st = EvalTemplateBuffer(reinterpret_cast<const unsigned char*>(kTemplate), TQULONG(sizeof kTemplate - 1),
                              rows.get(), nullptr, nullptr, cells.get());
    }
    return st;
  }

 private:
  // The text value `key` of the input list, else of the query string, else
  // `otherwise`.
  std::string Value(const char* key, const char* otherwise) {
    if (char* text = TQGetValListString(Current().input, key)) return text;
    const char* query = TQGetValListString(Current().input, "QUERY_STRING");
    const std::string q = query != nullptr ? query : "";
    for (std::size_t at = 0; at < q.size();) {
      std::size_t end = q.find('&', at);
      if (end == std::string::npos) end = q.size();
      const std::string item = q.substr(at, end - at);
      at = end + 1;
      const std::size_t eq = item.find('=');
      if (eq != std::string::npos && Decode(item.substr(0, eq)) == key) return Decode(item.substr(eq + 1));
    }
    return otherwise;
  }
};

// The class identifier hello.reg registers.
const GUID kHello{0x4E110A00, 0x3A5E, 0x11F0, {0x9E, 0x11, 0x45, 0x58, 0x4D, 0x50, 0x4C, 0x01}};

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(kHello, TQClassFactory<Hello>))
