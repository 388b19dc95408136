// Cookies set with any name, value, path and domain bytes: a header line
// that goes out is one line, with CR and LF only at its end, holds only the
// attributes asked for and names its cookie, and a refused cookie leaves no
// trace.
//
// Input: one byte of options (bit 0 secure, bit 1 an expiry, bit 2 no
// value), then name, value, path and domain separated by 0xFF bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "capturestream.h"
#include "core/agent/tqagent.h"
#include "tqvallist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  std::vector<std::string> parts(1);
  for (std::size_t i = 1; i < size && parts.size() <= 4; ++i) {
    if (data[i] == 0xFF) {
      parts.emplace_back();
    } else if (data[i] != 0) {
      parts.back() += char(data[i]);
    }
  }
  parts.resize(4);

  TQComPtr<TQAgent> agent(new TQAgent());
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  TQComPtr<tqtest::CaptureStream> stream(new tqtest::CaptureStream());
  tagTQVAL v{};
  v.vt = TQVT_UNKNOWN;
  v.punkVal = stream->AsObject();
  in->SetVal("TQ_stream", &v);
  agent->ExecuteBefore(0, in.get(), out.get(), nullptr, 0, 0, 0, nullptr, nullptr);
  TQULONG inBefore = 0;
  in->Count(&inBefore);

  const TQSTATUS st = agent->SetVariable(nullptr, parts[0].c_str(), (options & 4) ? nullptr : parts[1].c_str(),
                                         (options & 2) ? 3600 : 0, parts[2].c_str(), parts[3].c_str(),
                                         char(options & 1));
  const std::string text = stream->Text();
  const std::size_t crlf = text.find_first_of("\r\n");
  if (!text.empty() && (crlf != text.size() - 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)) std::abort();
  if (!text.empty() && text.compare(0, 12, "Set-Cookie: ") != 0) std::abort();
  // Every ';' of the line starts an attribute the caller asked for, and the
  // cookie has a name.
  if (!text.empty()) {
    std::size_t attributes = ((options & 2) ? 1 : 0) + (parts[2].empty() ? 0 : 1) + (parts[3].empty() ? 0 : 1) +
                             ((options & 1) ? 1 : 0);
    std::size_t semis = 0;
    for (char c : text) semis += c == ';' ? 1 : 0;
    if (semis != attributes || text.compare(12, 1, "=") == 0) std::abort();
  }
  if (st != TQ_S_OK) {
    TQULONG n = 0;
    out->Count(&n);
    if (!text.empty() || n != 0) std::abort();
    in->Count(&n);
    if (n != inBefore) std::abort();
  }

  agent->ExecuteAfter(0, in.get(), out.get(), nullptr, 0, 0, 0, nullptr, nullptr, 0);
  return 0;
}
