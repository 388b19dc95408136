/*
 * Answers locale, charset and event-log queries from strings and objects a test has set, and asks
 * the conversion registry about charsets the test has not forced. Setters and getters share one
 * non-recursive mutex, so a method holding it must not call another that takes it. The locale
 * getters and creator ignore the names passed and hand out the one configured locale.
 */
#include "nlsfake.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "nls/srccnv/encobj.h"

#include "tqstatus.h"

namespace tqtest {

NLSFake::~NLSFake() { elc_.Detach(); }

void NLSFake::SetString(std::string& field, std::string value) {
  std::lock_guard<std::mutex> hold(mu_);
  field = std::move(value);
}

TQSTATUS NLSFake::Copy(const std::string& field, char* out, TQULONG size) {
  if (out == nullptr || size == 0) return TQ_E_INVALIDARG;
  std::lock_guard<std::mutex> hold(mu_);
  // The extra byte is the terminator: "en_US" needs a size of 6, and with 5 the caller gets an
  // empty string and the error, not a cut name.
  if (field.size() + 1 > size) {
    out[0] = '\0';
    return TQ_E_BUFTOOSMALL;
  }
  std::memcpy(out, field.c_str(), field.size() + 1);
  return TQ_S_OK;
}

void NLSFake::SetDefaultLocale(ITQLocale* locale) {
  // The one replaced goes when `held` does, outside the lock.
  TQComPtr<ITQLocale> held = TQComPtr<ITQLocale>::share(locale);
  std::lock_guard<std::mutex> hold(mu_);
  std::swap(locale_, held);
}

void NLSFake::SetEventLog(ITQObject* log) {
  // Declared before the lock guard, so it is destroyed after it: the old log's release runs with
  // the mutex free.
  TQComPtr<ITQObject> held = TQComPtr<ITQObject>::share(log);
  std::lock_guard<std::mutex> hold(mu_);
  std::swap(log_, held);
}

TQSTATUS NLSFake::GetLogObject(ITQObject** out) {
  std::lock_guard<std::mutex> hold(mu_);
  log_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS NLSFake::HandOutLocale(ITQLocale** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  std::lock_guard<std::mutex> hold(mu_);
  locale_.copy_to(out);
  // A null locale still reaches copy_to, but the status then reports failure.
  return locale_ ? TQ_S_OK : TQ_E_FAIL;
}

TQSTATUS NLSFake::CreateLocale(const char*, const char*, const char*, ITQLocale** out) {
  return HandOutLocale(out);
}
TQSTATUS NLSFake::GetLocaleByParts(const char*, const char*, const char*, ITQLocale** out) {
  return HandOutLocale(out);
}
TQSTATUS NLSFake::GetLocaleByName(const char*, ITQLocale** out) { return HandOutLocale(out); }
TQSTATUS NLSFake::GetBestAvailableLocale(const char*, ITQLocale** out) { return HandOutLocale(out); }

char NLSFake::IsLocaleAvailable(const char* name, char exact) {
  if (name == nullptr) return 2;
  std::lock_guard<std::mutex> hold(mu_);
  return locales_available_.Find(name, exact != 0, nullptr) ? 1 : 0;
}

TQSTATUS NLSFake::GetBestAvailableMatchForLocaleName(const char* name, char exact, char* out, TQULONG size) {
  std::lock_guard<std::mutex> hold(mu_);
  return locales_available_.BestMatch(name, exact, out, size);
}

char NLSFake::IsCharsetValid(const char* name) {
  if (name == nullptr) return 2;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (charsets_.count(name) != 0) return 1;
  }
  // An unforced name counts as valid if it converts to either Unicode form.
  if (NLS_EncodingConverterExists(name, "ISO-10646-UCS-2") != 0) return 1;
  return NLS_EncodingConverterExists(name, "UTF-8") != 0 ? 1 : 0;
}

char NLSFake::IsCharsetConverterPresent(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return 2;
  return NLS_EncodingConverterExists(from, to) != 0 ? 1 : 0;
}

TQSTATUS NLSFake::GetNormalizedCharsetName(const char* name, char* out, TQULONG size) {
  if (name == nullptr || out == nullptr || size == 0) return TQ_E_INVALIDARG;
  out[0] = '\0';
  std::string norm;
  {
    // This scope must end before IsCharsetValid below, which locks the same mutex and would
    // deadlock.
    std::lock_guard<std::mutex> hold(mu_);
    auto it = charsets_.find(name);
    if (it != charsets_.end()) norm = it->second;
  }
  // A name forced to an empty string also lands here and takes the registry's name.
  if (norm.empty()) {
    if (IsCharsetValid(name) != 1) return TQ_E_FAIL;
    const char* n = NLS_GetNormalizedEncodingName(name);
    if (n == nullptr || n[0] == '\0') return TQ_E_FAIL;
    norm = n;
  }
  // At most size - 1 characters, always terminated.
  std::size_t len = std::min<std::size_t>(norm.size(), size - 1);
  // Unlike Copy, a short buffer truncates and still succeeds: "UTF-8" with size 5 gives "UTF-".
  // The zero-size check above keeps size - 1 from wrapping.
  std::memcpy(out, norm.data(), len);
  out[len] = '\0';
  return TQ_S_OK;
}

}  // namespace tqtest
