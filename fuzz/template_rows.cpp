// The basic template data on rows and names from the input.  Each line is
// one operation, chosen by its first character:
//   R<row>   RowAppend to the group being filled
//   G<name>  a new child group appended to the last row of that group; the
//            child is filled from now on
//   U        back to the parent of the group being filled
//   V<name>  GetValue on the top group, and ValueText with the hint kept
//            for that name, which must give the same value
//   M<group> MoveNext                       E<group>  IsEmpty
//   I / i    INTERNATIONAL on / off
// A map gets every row under the name of its line number, and every name
// is looked up there too.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/nls/nlslib.h"
#include "tqbuffer.h"
#include "tqtmplagent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  TQComPtr<TQTemplateDataBasic> top(TQCreateTemplateDataBasic("top"));
  TQComPtr<TQTemplateMapBasic> map(TQCreateTemplateMapBasic());
  // Borrowed: each group below the top is held by its parent.
  std::vector<TQTemplateDataBasic*> filling{top.get()};
  std::map<std::string, TQTemplateFieldHint> hints;
  std::size_t line = 0;
  for (std::size_t pos = 0; pos <= input.size() && line < 512; ++line) {
    std::size_t nl = input.find('\n', pos);
    if (nl == std::string::npos) nl = input.size();
    std::string op = input.substr(pos, nl - pos);
    pos = nl + 1;
    if (op.empty()) continue;
    const std::string arg = std::string(op.c_str() + 1);  // up to an embedded NUL
    TQComPtr<ITQBuffer> b;
    char empty = 0;
    switch (op[0]) {
      case 'R':
        filling.back()->RowAppend(arg.c_str());
        b.reset(TQCreateBufferFromString(arg.c_str()));
        if (b) map->Put(std::to_string(line).c_str(), b.get());
        break;
      case 'G': {
        TQComPtr<TQTemplateDataBasic> child(TQCreateTemplateDataBasic(arg.c_str()));
        if (!child) break;
        if (filling.back()->GroupAppend(child.get()) == TQ_S_OK && filling.size() < 32)
          filling.push_back(child.get());
        break;
      }
      case 'U':
        if (filling.size() > 1) filling.pop_back();
        break;
      case 'V': {
        top->GetValue(arg.c_str(), b.put());
        // The value read from the rows in place, with the place learned by
        // earlier reads of the same name, is the plain search's.
        std::string plain = b && b->GetAddress() != nullptr ? reinterpret_cast<const char*>(b->GetAddress()) : "";
        const bool found = static_cast<bool>(b);
        const char* text = nullptr;
        std::size_t length = 0;
        TQComPtr<ITQBuffer> other;
        std::string inPlace;
        bool foundInPlace = top->ValueText(arg.c_str(), &text, &length, other.put(), &hints[arg]);
        if (foundInPlace) {
          inPlace.assign(text, length);
        } else if (other) {
          foundInPlace = true;
          if (other->GetAddress() != nullptr) inPlace = reinterpret_cast<const char*>(other->GetAddress());
        }
        if (found != foundInPlace || plain != inPlace) __builtin_trap();
        map->Get(arg.c_str(), nullptr, nullptr, b.put());
        break;
      }
      case 'M': top->MoveNext(arg.c_str()); break;
      case 'E': top->IsEmpty(arg.c_str(), &empty); break;
      case 'I': TQNLSSetInternational(1); break;
      case 'i': TQNLSSetInternational(0); break;
      default: break;
    }
  }
  TQNLSSetInternational(0);
  return 0;
}
