// The property-file grammar, read byte by byte.  Values keep their leading
// blanks (message texts rely on it); "\" continues a line and takes the
// escapes n, r, t and u with up to four hexadecimal digits.
#include "propparse.h"

#include <new>

namespace resbundle_detail {

void deletePropertyValue(void* value) { delete static_cast<UnicodeString*>(value); }

namespace {

class Reader {
 public:
  Reader(const unsigned char* data, std::size_t length) : p_(data), end_(data + length) {}
  bool atEnd() const { return p_ == end_; }
  int peek() const { return p_ == end_ ? -1 : *p_; }
  int next() { return p_ == end_ ? -1 : *p_++; }
  void skipBlanks() {
    while (!atEnd() && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value after its separator, up to the end of its (continued) line.
void readValue(Reader& r, UnicodeString& value) {
  for (;;) {
    int c = r.next();
    if (c < 0 || c == '\n' || c == '\r') return;
    if (c != '\\') {
      value.append(static_cast<unsigned short>(c));
      continue;
    }
    c = r.next();
    switch (c) {
      case -1: return;
      case '\n': r.skipBlanks(); break;
      case '\r': {
        const int d = r.peek();
        if (d == '\n') {
          r.next();
          r.skipBlanks();
        } else if (d == ' ' || d == '\t') {
          r.skipBlanks();
        }
        // Otherwise the CR is dropped and the next character read as usual.
        break;
      }
      case 'n': value.append(static_cast<unsigned short>('\n')); break;
      case 'r': value.append(static_cast<unsigned short>('\r')); break;
      case 't': value.append(static_cast<unsigned short>('\t')); break;
      case 'u': {
        while (r.peek() == 'u') r.next();
        unsigned unit = 0;
        for (int digits = 0; digits < 4; ++digits) {
          const int d = r.next();
          const int h = hexValue(d);
          if (h < 0) break;  // the first other character ends the number and is consumed
          unit = unit * 16 + static_cast<unsigned>(h);
        }
        value.append(static_cast<unsigned short>(unit));
        break;
      }
      default: value.append(static_cast<unsigned short>(c)); break;
    }
  }
}

}  // namespace

Hashtable* parseProperties(const unsigned char* data, std::size_t length) {
  Hashtable* table = new (std::nothrow) Hashtable(1, deletePropertyValue);
  if (table == nullptr) return nullptr;
  try {
    Reader r(data, length);
    for (;;) {
      while (!r.atEnd()) {
        const int c = r.peek();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        r.next();
      }
      if (r.atEnd()) break;
      if (r.peek() == '#' || r.peek() == '!') {
        while (!r.atEnd() && r.peek() != '\n' && r.peek() != '\r') r.next();
        continue;
      }
      UnicodeString key;
      for (int c = r.peek(); c >= 0 && c != '=' && c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r';
           c = r.peek()) {
        key.append(static_cast<unsigned short>(r.next()));
      }
      r.skipBlanks();
      if (r.peek() == '=' || r.peek() == ':') r.next();
      UnicodeString* value = new UnicodeString();
      readValue(r, *value);
      if (table->put(UnicodeStringKey(key), value) != 1) {
        delete value;
        delete table;
        return nullptr;
      }
    }
  } catch (const std::bad_alloc&) {
    delete table;
    return nullptr;
  }
  return table;
}

}  // namespace resbundle_detail
