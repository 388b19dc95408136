// The front's reading of a chunked request body (RFC 9112 7.1) as its
// bytes arrive.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "webfront.h"
#include "webfront_internal.h"

namespace tqweb {

using namespace internal;

ChunkedBody::Step ChunkedBody::Take(std::string_view b, std::size_t* used, std::string* out, std::size_t limit) {
  // A size line or a trailer line longer than this is refused.
  constexpr std::size_t kMaxLine = 4096;
  std::size_t i = 0;
  auto done = [&](Step s) {
    *used = i;
    return s;
  };
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < b.size()) {
    const char c = b[i];
    const auto u = static_cast<unsigned char>(c);
    if (state_ != kData) {
      // Every line but the data's is counted and looked at a byte at a time.
      ++i;
      if (state_ < kTrailer ? ++line_ > kMaxLine : ++trailer_ > kMaxHead) return done(kBad);
    }
    switch (state_) {
      case kSize: {
        const int d = hex_digit(c);
        if (d >= 0) {
          if (left_ > (UINT64_MAX >> 4)) return done(kTooLarge);
          left_ = left_ * 16 + std::uint64_t(d);
          digits_ = true;
          break;
        }
        if (!digits_) return done(kBad);
        blank_ = false;
        state_ = kExtension;
        [[fallthrough]];
      }
      case kExtension:
        // After the size or an extension: blanks, then ';' or the line end.
        if (blank(c)) {
          blank_ = true;
        } else if (c == ';') {
          state_ = kExtName;
        } else if (c == '\r' && !blank_) {
          state_ = kSizeEnd;
        } else {
          return done(kBad);
        }
        break;
      case kExtName:
        // A token, after blanks that may follow the ';'.
        if (tchar(c)) {
          state_ = kExtNameRest;
        } else if (!blank(c)) {
          return done(kBad);
        }
        break;
      case kExtNameRest:
        if (tchar(c)) break;
        if (c == '=') {
          state_ = kExtValue;
        } else if (c == ';') {
          state_ = kExtName;
        } else if (c == '\r') {
          state_ = kSizeEnd;
        } else if (blank(c)) {
          state_ = kExtAfterName;
        } else {
          return done(kBad);
        }
        break;
      case kExtAfterName:
        if (c == '=') {
          state_ = kExtValue;
        } else if (c == ';') {
          state_ = kExtName;
        } else if (!blank(c)) {
          return done(kBad);
        }
        break;
      case kExtValue:
        // A token or a quoted string, after blanks that may follow the '='.
        if (c == '"') {
          state_ = kExtQuoted;
        } else if (tchar(c)) {
          state_ = kExtToken;
        } else if (!blank(c)) {
          return done(kBad);
        }
        break;
      case kExtToken:
        if (tchar(c)) break;
        blank_ = false;
        state_ = kExtension;
        if (blank(c)) {
          blank_ = true;
        } else if (c == ';') {
          state_ = kExtName;
        } else if (c == '\r') {
          state_ = kSizeEnd;
        } else {
          return done(kBad);
        }
        break;
      case kExtQuoted:
        if (c == '"') {
          blank_ = false;
          state_ = kExtension;
        } else if (c == '\\') {
          state_ = kExtEscape;
        } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
          return done(kBad);
        }
        break;
      case kExtEscape:
        if ((u < 0x20 && c != '\t') || u == 0x7F) return done(kBad);
        state_ = kExtQuoted;
        break;
      case kSizeEnd:
        if (c != '\n') return done(kBad);
        line_ = 0;
        digits_ = false;
        // A chunk that cannot fit is over the limit from its size line on.
        if (left_ > limit - std::min(limit, out->size())) over_ = true;
        state_ = left_ == 0 ? kTrailer : kData;
        break;
      case kData: {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left_, b.size() - i));
        if (!over_ && out->size() + n <= limit) {
          out->append(b.data() + i, n);
        } else {
          over_ = true;
        }
        i += n;
        left_ -= n;
        if (left_ == 0) state_ = kDataEnd;
        break;
      }
      case kDataEnd:
        // The data ends in CR LF.
        if (c != '\r') return done(kBad);
        state_ = kDataEndLf;
        break;
      case kDataEndLf:
        if (c != '\n') return done(kBad);
        line_ = 0;
        state_ = kSize;
        break;
      case kTrailer:
        // A trailer field line (a name, ':' and a value, as in the head) or
        // the empty line that ends the body; like every line of the body,
        // each ends in CR LF.
        if (c == '\r') {
          state_ = kLastLf;
        } else if (tchar(c)) {
          state_ = kTrailerName;
        } else {
          return done(kBad);  // a blank (a folded line) or a byte no name holds
        }
        break;
      case kTrailerName:
        if (c == ':') {
          state_ = kTrailerValue;
        } else if (!tchar(c)) {
          return done(kBad);
        }
        break;
      case kTrailerValue:
        if (c == '\r') {
          state_ = kTrailerLf;
        } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
          return done(kBad);
        }
        break;
      case kTrailerLf:
        if (c != '\n') return done(kBad);
        state_ = kTrailer;
        break;
      case kLastLf:
        if (c != '\n') return done(kBad);
        return done(kDone);
    }
  }
  return done(kMore);
}

}  // namespace tqweb
