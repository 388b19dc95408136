// The tq markup parser on arbitrary text: the first byte chooses the parser
// options (its low two bits) and whether a prefix of its own, read from the
// next bytes up to a NUL, replaces "tq"; the rest is the template text.
// Every tag is then read through each getter, and positions must lie in
// the source.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/tmpl/template.h"
#include "tqmodlib.h"

const TQModuleClassEntry tq_module_classes[] = {{nullptr, nullptr}};
const TQModuleEntryStatus tq_module_entry_status = TQENTRY_STANDARD;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const TQULONG flags = data[0] & 3u;
  std::size_t at = 1;
  TQComPtr<TQTemplate> t(new TQTemplate());
  if ((data[0] & 4u) != 0) {
    const void* nul = std::memchr(data + at, 0, size - at);
    if (nul == nullptr) return 0;
    t->SetTagPrefix(reinterpret_cast<const char*>(data + at));
    at = static_cast<const std::uint8_t*>(nul) - data + 1;
  }
  const TQULONG length = static_cast<TQULONG>(size - at);
  char* text = new char[length + 1];
  std::memcpy(text, data + at, length);
  if (t->LoadFromBuffer(flags, text, length) == TQ_S_OK) {
    TQULONG count = 0;
    TQULONG sourceLength = 0;
    t->GetTemplateTagCount(&count);
    t->GetTemplateSourceLength(0, &sourceLength);
    if (sourceLength > length || std::strlen(t->Source()) != sourceLength) __builtin_trap();
    char* copy = new char[sourceLength + 1];
    t->GetTemplateSource(0, copy, sourceLength + 1);
    delete[] copy;
    for (TQULONG i = 0; i < count; ++i) {
      TQComPtr<ITQTemplateTag> tag;
      if (t->GetTemplateTag(i, tag.put()) != TQ_S_OK) __builtin_trap();
      TQULONG start = 0;
      TQULONG end = 0;
      char endTag = 0;
      char buf[64];
      tag->GetTagPositionStart(&start);
      tag->GetTagPositionEnd(&end);
      tag->IsEndTag(&endTag);
      if (start >= end || end > sourceLength) __builtin_trap();
      if (start != t->GetTagPosBeg(i) || end != t->GetTagPosEnd(i)) __builtin_trap();
      tag->GetTagType(buf, sizeof buf);
      tag->GetTagID(buf, sizeof buf);
      tag->GetTagAttributes(buf, sizeof buf);
      tag->GetTagType(buf, 1);
    }
  }
  return 0;
}
