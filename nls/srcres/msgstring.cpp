// Message strings: a bundle name, a key and typed parameters in a one-line
// export format, formatted later for any locale.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "resbundle.h"

namespace {

constexpr const char* kUtf8 = "UTF-8";

bool mustEscape(unsigned char c) { return c != '\0' && std::strchr("% ?#:+&*\"<>\r\n", c) != nullptr; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

void splitDouble(double d, uint32_t& high, uint32_t& low) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  high = static_cast<uint32_t>(bits >> 32);
  low = static_cast<uint32_t>(bits);
}

double joinDouble(uint32_t high, uint32_t low) {
  const uint64_t bits = (static_cast<uint64_t>(high) << 32) | low;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The space-separated words of text (runs of spaces are one separator).
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// A hexadecimal number of at most 32 bits.
bool parseHex32(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    const int h = hexValue(c);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}

bool parseCount(const std::string& s, int32_t& out) {
  if (s.empty() || s.size() > 9) return false;
  int32_t v = 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// Bundle name, key and parameter count of an export string.
bool readHeader(const char* exportString, std::string& name, std::string& key, int32_t& count) {
  if (exportString == nullptr) return false;
  const std::vector<std::string> w = words(exportString);
  if (w.size() < 4 || w[2] != "#count" || !parseCount(w[3], count)) return false;
  name = MessageString::util_unescape(w[0].c_str());
  key = MessageString::util_unescape(w[1].c_str());
  return true;
}

UnicodeString* emptyText() { return new (std::nothrow) UnicodeString(); }

}  // namespace

std::string MessageString::util_escape(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (mustEscape(c)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string MessageString::util_unescape(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '%' && n - i >= 3) {
      const int h = hexValue(text[i + 1]), l = hexValue(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string MessageString::util_pack_formattable(const Formattable* params, int32_t count) {
  if (params == nullptr || count < 0) count = 0;
  std::string out = "#count " + std::to_string(count);
  for (int32_t i = 0; i < count; ++i) {
    const Formattable& f = params[i];
    uint32_t h = 0, l = 0;
    switch (f.getType()) {
      case Formattable::kDate:
        splitDouble(f.getDate(), h, l);
        out += " #date " + hex32(h) + " " + hex32(l);
        break;
      case Formattable::kDouble:
        splitDouble(f.getDouble(), h, l);
        out += " #double " + hex32(h) + " " + hex32(l);
        break;
      case Formattable::kLong: out += " #long " + hex32(static_cast<uint32_t>(f.getLong())); break;
      case Formattable::kString: {
        std::string utf8;
        if (char* c = f.getString().toCString(kUtf8)) {
          utf8 = c;
          delete[] c;
        }
        out += " #string " + util_escape(utf8.c_str());
        break;
      }
    }
  }
  return out;
}

std::vector<Formattable> MessageString::util_unpack_formattable(const char* packed) {
  std::vector<Formattable> params;
  if (packed == nullptr) return params;
  const char* first = std::strchr(packed, '#');
  if (first == nullptr) return params;
  // Items start at each '#'; escaped texts never hold one.
  std::vector<std::string> items;
  for (const char* p = first; p != nullptr;) {
    const char* next = std::strchr(p + 1, '#');
    items.emplace_back(p + 1, next != nullptr ? static_cast<size_t>(next - p - 1) : std::strlen(p + 1));
    p = next;
  }
  std::vector<std::string> head = words(items[0]);
  int32_t count = 0;
  if (head.size() < 2 || head[0] != "count" || !parseCount(head[1], count) || count <= 0) return params;
  if (count > kMaxParams) count = kMaxParams;
  params.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count && static_cast<size_t>(i) + 1 < items.size(); ++i) {
    const std::vector<std::string> w = words(items[static_cast<size_t>(i) + 1]);
    if (w.empty()) continue;
    uint32_t h = 0, l = 0;
    if ((w[0] == "date" || w[0] == "double") && w.size() >= 3 && parseHex32(w[1], h) && parseHex32(w[2], l)) {
      const double d = joinDouble(h, l);
      params[static_cast<size_t>(i)] = w[0] == "date" ? Formattable(d, Formattable::kIsDate) : Formattable(d);
    } else if (w[0] == "long" && w.size() >= 2 && parseHex32(w[1], h)) {
      params[static_cast<size_t>(i)] = Formattable(static_cast<int32_t>(h));
    } else if (w[0] == "string") {
      const std::string bytes = util_unescape(w.size() >= 2 ? w[1].c_str() : "");
      UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), kUtf8);
      params[static_cast<size_t>(i)] = Formattable(text);
    }
  }
  return params;
}

MessageString::MessageString(const char* bundleName, const char* key, const Formattable* params, int32_t count)
    : fStatus(NLS_RES_SUCCESS), fExport(nullptr) {
  try {
    const std::string text = util_escape(bundleName) + " " + util_escape(key) + " " +
                             util_pack_formattable(params, count);
    fExport = new char[text.size() + 1];
    std::memcpy(fExport, text.c_str(), text.size() + 1);
  } catch (const std::bad_alloc&) {
    fStatus = NLS_RES_NO_MEMORY;
  }
}

MessageString::MessageString(const char* exportString) : fStatus(NLS_RES_SUCCESS), fExport(nullptr) {
  const size_t n = exportString != nullptr ? std::strlen(exportString) : 0;
  fExport = new (std::nothrow) char[n + 1];
  if (fExport == nullptr) {
    fStatus = NLS_RES_NO_MEMORY;
    return;
  }
  if (n > 0) std::memcpy(fExport, exportString, n);
  fExport[n] = '\0';
}

MessageString::~MessageString() { delete[] fExport; }

UnicodeString* MessageString::getString(PropertyResourceBundle* bundle, const Locale* locale) {
  try {
    std::string name, key;
    int32_t count = 0;
    if (!readHeader(fExport, name, key, count)) {
      fStatus = NLS_RES_BAD_ARGUMENT;
      return emptyText();
    }
    const std::vector<Formattable> params = util_unpack_formattable(fExport);
    if (bundle == nullptr) {
      fStatus = NLS_RES_BAD_ARGUMENT;
      return emptyText();
    }
    if (bundle->status() != NLS_RES_SUCCESS && bundle->status() != NLS_RES_FALLBACK) {
      fStatus = bundle->status();
      return emptyText();
    }
    const UnicodeString* pattern = bundle->getString(key.c_str());
    if (pattern == nullptr) {
      fStatus = bundle->status();
      return emptyText();
    }
    short st = NLS_FMT_OK;
    MessageFormat format(*pattern, st);
    if (st == NLS_FMT_NO_MEMORY) {
      fStatus = NLS_RES_BAD_ARGUMENT;
      return emptyText();
    }
    if (st != NLS_FMT_OK && st != NLS_FMT_FALLBACK) {
      fStatus = NLS_RES_PATTERN_ERROR;
      return emptyText();
    }
    if (locale != nullptr) format.setLocale(*locale);
    UnicodeString* result = new UnicodeString();
    FieldPosition pos;
    st = NLS_FMT_OK;
    format.format(params.data(), static_cast<int32_t>(params.size()), *result, pos, st);
    if (st != NLS_FMT_OK && st != NLS_FMT_FALLBACK) {
      fStatus = NLS_RES_PATTERN_ERROR;
      *result = UnicodeString();
    }
    return result;
  } catch (const std::bad_alloc&) {
    fStatus = NLS_RES_NO_MEMORY;
    return nullptr;
  }
}

UnicodeString* MessageString::getString(const Locale* locale) {
  std::string name, key;
  int32_t count = 0;
  if (!readHeader(fExport, name, key, count)) {
    fStatus = NLS_RES_BAD_ARGUMENT;
    return emptyText();
  }
  if (locale == nullptr) locale = &Locale::getDefault();
  PropertyResourceBundle bundle(name.c_str(), locale);
  const int32_t bs = bundle.status();
  if (bs != NLS_RES_SUCCESS && bs != NLS_RES_FALLBACK) {
    fStatus = bs;
    return emptyText();
  }
  return getString(&bundle, locale);
}

UnicodeString* MessageString::getString(const char* acceptLanguage) {
  std::string name, key;
  int32_t count = 0;
  if (!readHeader(fExport, name, key, count)) {
    fStatus = NLS_RES_BAD_ARGUMENT;
    return emptyText();
  }
  char tags[16][18];
  const int32_t n = acceptLanguage != nullptr ? NLS_AcceptLangList(acceptLanguage, tags) : 0;
  Locale* best = nullptr;
  if (n > 0) NLS_NewNamedLocaleFromLocaleSpec(&best, tags[0]);
  PropertyResourceBundle bundle(name.c_str(), acceptLanguage != nullptr ? acceptLanguage : "");
  UnicodeString* result = nullptr;
  const int32_t bs = bundle.status();
  if (bs != NLS_RES_SUCCESS && bs != NLS_RES_FALLBACK) {
    fStatus = bs;
    result = emptyText();
  } else {
    result = getString(&bundle, best != nullptr ? best : &Locale::getDefault());
  }
  NLS_DeleteLocale(best);
  return result;
}

// ---------------------------------------------------------------------------
// C interface

int32_t NLS_NewMessageString(MessageString** out, const char* bundleName, const char* key, ...) {
  if (out == nullptr || bundleName == nullptr || *bundleName == '\0' || key == nullptr || *key == '\0')
    return NLS_RES_BAD_ARGUMENT;
  *out = nullptr;
  Formattable params[MessageString::kMaxParams];
  int32_t count = 0;
  va_list ap;
  va_start(ap, key);
  int32_t status = NLS_RES_SUCCESS;
  try {
    while (count < MessageString::kMaxParams) {
      const int type = va_arg(ap, int);
      if (type == NLS_MSG_END) break;
      if (type == NLS_MSG_DATE) {
        params[count++] = Formattable(va_arg(ap, double), Formattable::kIsDate);
      } else if (type == NLS_MSG_DOUBLE) {
        params[count++] = Formattable(va_arg(ap, double));
      } else if (type == NLS_MSG_LONG) {
        params[count++] = Formattable(static_cast<int32_t>(va_arg(ap, int)));
      } else if (type == NLS_MSG_STRING) {
        const UnicodeString* s = va_arg(ap, const UnicodeString*);
        params[count++] = s != nullptr ? Formattable(*s) : Formattable();
      } else {
        status = NLS_RES_BAD_ARGUMENT;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    status = NLS_RES_BAD_ARGUMENT;  // no memory is reported as a bad argument here
  }
  va_end(ap);
  if (status != NLS_RES_SUCCESS) return status;
  MessageString* m = new (std::nothrow) MessageString(bundleName, key, params, count);
  if (m == nullptr) return NLS_RES_BAD_ARGUMENT;
  if (m->status() != NLS_RES_SUCCESS) {
    status = m->status();
    delete m;
    return status;
  }
  *out = m;
  return NLS_RES_SUCCESS;
}

int32_t NLS_NewMessageStringFromExportFormat(MessageString** out, const char* exportString) {
  if (out == nullptr || exportString == nullptr || *exportString == '\0') return NLS_RES_BAD_ARGUMENT;
  *out = nullptr;
  MessageString* m = new (std::nothrow) MessageString(exportString);
  if (m == nullptr) return NLS_RES_NO_MEMORY;
  if (m->status() != NLS_RES_SUCCESS) {
    const int32_t s = m->status();
    delete m;
    return s;
  }
  *out = m;
  return NLS_RES_SUCCESS;
}

int32_t NLS_DeleteMessageString(MessageString* message) {
  if (message == nullptr) return NLS_RES_BAD_ARGUMENT;
  delete message;
  return NLS_RES_SUCCESS;
}

const char* NLS_MessageStringGetExportFormat(MessageString* message) {
  return message != nullptr ? static_cast<const char*>(*message) : nullptr;
}

namespace {
int32_t deliver(MessageString* message, UnicodeString* text, UnicodeString* out) {
  if (text != nullptr) {
    *out = *text;
    delete text;
  } else {
    *out = UnicodeString();
  }
  return message->status();
}
}  // namespace

int32_t NLS_MessageStringGetStringFromLocale(MessageString* message, const Locale* locale, UnicodeString* out) {
  if (message == nullptr || out == nullptr) return NLS_RES_BAD_ARGUMENT;
  return deliver(message, message->getString(locale != nullptr ? locale : &Locale::getDefault()), out);
}

int32_t NLS_MessageStringGetStringFromAcceptLanguage(MessageString* message, const char* acceptLanguage,
                                                     UnicodeString* out) {
  if (message == nullptr || out == nullptr) return NLS_RES_BAD_ARGUMENT;
  return deliver(message, message->getString(acceptLanguage), out);
}
