// Result streaming and cookies of TQAgent: header lines and the end of the
// header block, body text and bytes, the result left in the output list,
// and cookies as "Set-Cookie" header lines.
#include <strings.h>

#include <cstring>
#include <new>
#include <string>

#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "tqagent.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqhelpers.h"
#include "tqstream.h"
#include "tqvallist.h"

namespace {

// The output-state bits of the request (0 without an input list).
TQLONG read_state(ITQValList* input) {
  if (input == nullptr) return 0;
  tagTQVAL v{};
  if (input->GetValByRef(TQAPP_STATE, &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_I4) return 0;
  return v.lVal;
}

// Lets the thread's environment know that the charset was announced.
void mark_charset_overridable() {
  if (!TQIsInternational()) return;
  if (TQComPtr<ITQNLSEnvironment> env{TQGetThreadNLSEnvironment()})
    (void)env->SetOperatingCharsetOverridableFlag(1);
}

// "Content-Type: text/html" with the normalized operating charset when
// international, and the line end (with `endBlock`, also the empty line
// that ends the header block), written into `out` (kContentTypeSize bytes)
// with its NUL; returns its length.
constexpr std::size_t kContentTypeSize = 192;
std::size_t default_content_type(char* out, bool endBlock) {
  std::size_t n = 0;
  auto put = [&](const char* text) {
    const std::size_t k = std::strlen(text);
    std::memcpy(out + n, text, k);
    n += k;
  };
  put("Content-Type: text/html");
  if (TQIsInternational()) {
    char charset[128] = {};
    if (TQGetCharsetNormalized(charset, sizeof charset) == TQ_S_OK) {
      charset[sizeof charset - 1] = '\0';
      put(";charset=");
      put(charset);
    }
  }
  put(endBlock ? "\r\n\r\n" : "\r\n");
  out[n] = '\0';
  return n;
}

bool has_any(const char* text, const char* bytes) {
  return text != nullptr && std::strpbrk(text, bytes) != nullptr;
}

// True when text holds a control byte (C0 or DEL).
bool has_control(const char* text) {
  if (text == nullptr) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

// True when text holds a byte a header field may not: a control byte other
// than the horizontal tab, or DEL.
bool has_field_control(const char* text) {
  if (text == nullptr) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if ((*p < 0x20 && *p != '\t') || *p == 0x7F) return true;
  }
  return false;
}

// A cookie domain is a host name: letters, digits, '-' and '.' only, so it
// can neither end the attribute nor add one.
bool plain_domain(const char* domain) {
  if (domain == nullptr) return true;
  for (const char* p = domain; *p != '\0'; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  }
  return true;
}

}  // namespace

TQSTATUS TQAgent::StreamResultHeader(const char* line) {
  TQAgentRequest& r = Current();
  if (r.input == nullptr || r.output == nullptr || r.stream == nullptr) return TQ_E_FAIL;
  TQLONG state = read_state(r.input);
  if ((state & (TQAPP_STATE_HEADER_ENDED | TQAPP_STATE_RESULT_GIVEN)) != 0) return TQ_E_FAIL;
  // One call writes one header line: a line end inside it would start
  // another header (or the body), and a field holds no other control byte
  // but the horizontal tab either (NUL, ESC, VT, FF, DEL ...).
  if (has_field_control(line)) return TQ_E_INVALIDARG;
  std::string text;
  const TQSTATUS made = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    if (line != nullptr) {
      if (strncasecmp(line, "content-type", 12) == 0) {
        state |= TQAPP_STATE_CONTENT_TYPE;
        mark_charset_overridable();
      }
      text = line;
    } else {
      if ((state & TQAPP_STATE_CONTENT_TYPE) == 0) {
        char line[kContentTypeSize];
        text.assign(line, default_content_type(line, false));
        state |= TQAPP_STATE_CONTENT_TYPE;
        mark_charset_overridable();
      }
      state |= TQAPP_STATE_HEADER_ENDED;
    }
    text += "\r\n";
    return TQ_S_OK;
  });
  if (made != TQ_S_OK) return made;  // nothing written, the state as it was
  (void)r.stream->Send(0, text.data(), TQULONG(text.size()));
  state |= TQAPP_STATE_OUTPUT_BEGUN;
  TQSetValList(r.input, TQAPP_STATE, TQVT_I4, TQULONG(state));
  return TQ_S_OK;
}

TQSTATUS TQAgent::StreamResult(const char* text) {
  if (text != nullptr)
    return StreamResultBinary(reinterpret_cast<const unsigned char*>(text), 0, TQULONG(std::strlen(text)));
  if (ITQStream* s = Current().stream) s->Flush();
  return TQ_S_OK;
}

TQSTATUS TQAgent::StreamResultBinary(const unsigned char* bytes, TQULONG offset, TQULONG length) {
  if (bytes == nullptr) return TQ_E_FAIL;
  (void)StreamResultHeader(nullptr);
  if (ITQStream* s = Current().stream) (void)s->Send(0, reinterpret_cast<const char*>(bytes) + offset, length);
  return TQ_S_OK;
}

TQSTATUS TQAgent::HTTPStreamResultHeader(const char* line) {
  SetClientMode(TQAPP_CLIENT_HTTP);
  return StreamResultHeader(line);
}

TQSTATUS TQAgent::HTTPStreamResult(const char* text) {
  SetClientMode(TQAPP_CLIENT_HTTP);
  return StreamResult(text);
}

TQSTATUS TQAgent::HTTPStreamResult(const unsigned char* bytes, TQULONG offset, TQULONG length) {
  SetClientMode(TQAPP_CLIENT_HTTP);
  return StreamResultBinary(bytes, offset, length);
}

TQSTATUS TQAgent::HTTPAgentResult(const char* text) {
  SetClientMode(TQAPP_CLIENT_HTTP);
  return Result(Current().output, text);
}

TQSTATUS TQAgent::HTTPAgentResult(ITQValList* list, const char* text) {
  SetClientMode(TQAPP_CLIENT_HTTP);
  return Result(list, text);
}

TQSTATUS TQAgent::Result(const char* text) { return Result(Current().output, text); }

TQSTATUS TQAgent::Result(ITQValList* list, const char* text) {
  TQAgentRequest& r = Current();
  if (list == nullptr) list = r.output;
  if (list == nullptr) return TQ_E_INVALIDARG;
  if (text == nullptr) text = "";
  // A status recorded earlier in the request stays.
  if (list->GetValByRef(TQAPP_RESULT, nullptr) != TQ_S_OK) TQSetValList(list, TQAPP_RESULT, TQVT_ERROR, 0);
  list->SetValString(TQAPP_PAGE, text);
  TQLONG state = read_state(r.input);
  if ((state & TQAPP_STATE_OUTPUT_BEGUN) != 0) {
    (void)StreamResultHeader(nullptr);
    list->RemoveVal(TQAPP_HEADER_BLOCK);
    state = read_state(r.input);  // the header's end is marked
  } else {
    char block[kContentTypeSize];
    (void)default_content_type(block, true);
    list->SetValString(TQAPP_HEADER_BLOCK, block);
    mark_charset_overridable();
  }
  if (r.stream != nullptr) r.stream->Flush();
  if (r.input != nullptr) TQSetValList(r.input, TQAPP_STATE, TQVT_I4, TQULONG(state | TQAPP_STATE_RESULT_GIVEN));
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Cookies.

TQSTATUS TQAgent::SetVariable(ITQValList* list, const char* name, const char* value, TQULONG expires,
                              const char* path, const char* domain, char secure) {
  TQAgentRequest& r = Current();
  if (list == nullptr) list = r.output;
  if (list == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  // Nothing a browser would read as a line end, a further attribute or a
  // second cookie gets into the header line, and a cookie has a name.
  if (name[0] == '\0' || has_any(name, ";= ") || has_control(name) || has_any(value, ";") || has_control(value) ||
      has_any(path, ";") || has_control(path) || !plain_domain(domain)) {
    return TQ_E_INVALIDARG;
  }
  if (value == nullptr) {
    return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      list->SetValString((std::string("tq_var_clr_") + name).c_str(), "");
      if (r.input != nullptr) r.input->RemoveVal(name);
      return TQ_S_OK;
    });
  }
  std::string line;
  const TQSTATUS made = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    list->SetValString((std::string("tq_var_set_") + name).c_str(), value);
    if (r.input != nullptr) r.input->SetValString(name, value);
    line = "Set-Cookie: ";
    line += name;
    line += '=';
    line += value;
    if (expires != 0) {
      char date[TQ_GMT_DATETIME_SIZE] = {};
      TQGetGMTDateTime(date, time_t(TQGetWallSeconds() + TQLONGLONG(expires)));
      line += "; expires=";
      line += date;
    }
    if (path != nullptr && path[0] != '\0') {
      line += "; path=";
      line += path;
    }
    if (domain != nullptr && domain[0] != '\0') {
      line += "; domain=";
      line += domain;
    }
    if (secure != 0) line += "; secure";
    return TQ_S_OK;
  });
  if (made != TQ_S_OK) return made;
  return StreamResultHeader(line.c_str());
}

TQSTATUS TQAgent::SetVariable(const char* name, const char* value) {
  return SetVariable(Current().output, name, value, 0, nullptr, nullptr, 0);
}

TQSTATUS TQAgent::SetVariable(const char* name, const char* value, TQULONG expires, const char* path,
                              const char* domain, char secure) {
  return SetVariable(Current().output, name, value, expires, path, domain, secure);
}

TQSTATUS TQAgent::SetAgentVariable(const char* name, const char* value) {
  return SetVariable(Current().output, name, value, 0, nullptr, nullptr, 0);
}

TQSTATUS TQAgent::SetAgentVariable(const char* name, const char* value, TQULONG expires, const char* path,
                                   const char* domain, char secure) {
  return SetVariable(Current().output, name, value, expires, path, domain, secure);
}

TQSTATUS TQAgent::SetAgentVariable(ITQValList* list, const char* name, const char* value, TQULONG expires,
                                   const char* path, const char* domain, char secure) {
  return SetVariable(list, name, value, expires, path, domain, secure);
}
