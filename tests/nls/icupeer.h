// ICU as the reference reading of a character set: U+FFFD for every
// sequence it cannot read, "?" for every unit it cannot write; text in and
// out as big-endian UTF-16 units.
#pragma once

#include <cstdint>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "dbconv_support.h"

namespace dbtest {

inline void IcuToUFFFD(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *err = U_ZERO_ERROR;
  const UChar sub = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &sub, 1, 0, err);
}

class Icu {
 public:
  // ICU's converter `name`; ok() is false when ICU has none of that name.
  explicit Icu(const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    cnv_ = ucnv_open(name, &err);
    if (U_FAILURE(err)) {
      cnv_ = nullptr;
      return;
    }
    ucnv_setToUCallBack(cnv_, IcuToUFFFD, nullptr, nullptr, nullptr, &err);
    ucnv_setSubstChars(cnv_, "?", 1, &err);
    ok_ = U_SUCCESS(err);
  }
  ~Icu() {
    if (cnv_ != nullptr) ucnv_close(cnv_);
  }
  Icu(const Icu&) = delete;
  Icu& operator=(const Icu&) = delete;
  bool ok() const { return ok_; }
  // The set's bytes for `units`; empty when ICU fails.
  Bytes Encode(const Bytes& units) {
    ucnv_resetFromUnicode(cnv_);
    UErrorCode err = U_ZERO_ERROR;
    std::vector<UChar> u;
    for (size_t i = 0; i + 1 < units.size(); i += 2) u.push_back(static_cast<UChar>(units[i] << 8 | units[i + 1]));
    std::vector<char> b(u.size() * 10 + 16);
    const int32_t n = ucnv_fromUChars(cnv_, b.data(), static_cast<int32_t>(b.size()), u.data(),
                                      static_cast<int32_t>(u.size()), &err);
    Bytes out;
    if (U_SUCCESS(err)) out.assign(b.begin(), b.begin() + n);
    return out;
  }
  // The units for the set's bytes `in`; empty when ICU fails.
  Bytes Decode(const Bytes& in) {
    ucnv_resetToUnicode(cnv_);
    UErrorCode err = U_ZERO_ERROR;
    std::vector<UChar> u(in.size() * 2 + 8);
    const int32_t n = ucnv_toUChars(cnv_, u.data(), static_cast<int32_t>(u.size()),
                                    reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()),
                                    &err);
    Bytes out;
    for (int32_t i = 0; U_SUCCESS(err) && i < n; ++i) {
      out.push_back(static_cast<unsigned char>(u[static_cast<size_t>(i)] >> 8));
      out.push_back(static_cast<unsigned char>(u[static_cast<size_t>(i)] & 0xFF));
    }
    return out;
  }

 private:
  UConverter* cnv_ = nullptr;
  bool ok_ = false;
};

}  // namespace dbtest
