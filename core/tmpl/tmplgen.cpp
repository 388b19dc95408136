// Template generation: walking sections and the output chain.
#include "tmplgen.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <typeinfo>

#include "tqeventlog.h"
#include "tqmsg.h"
#include "tqnotify.h"
#include "tqonexit.h"
#include "tqtmplagent.h"

namespace {

constexpr TQULONG kAll = 0xFFFFFFFFu;

// Sections open on this thread, across included templates and nested
// generations: each costs stack, so their number is bounded.
thread_local TQULONG t_openSections = 0;

// One generation's includes: how many it made and its limit.
struct IncludeCount {
  TQTemplate* top;
  TQULONG made = 0;
  TQULONG limit;
};
// A template being generated on this thread, linked to the one that
// includes it (null for the template a generation started with).
struct IncludeLink {
  TQTemplate* tmpl;
  const IncludeLink* outer;
  IncludeCount* count;
};
thread_local const IncludeLink* t_includes = nullptr;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TQTMPL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TQTMPL_SANITIZED 1
#endif
#endif
#ifndef TQTMPL_SANITIZED
#define TQTMPL_SANITIZED 0
#endif

// The stack a section must leave free before it opens another: room for
// everything the innermost section still calls (maps and evaluators, the
// output stream, charset conversion, an include's look-up and load, a log
// line) and for the sections opened until the next look.  Sanitizer builds
// have frames several times larger (and give their threads stacks four
// times larger).
constexpr std::uintptr_t kStackReserve = std::uintptr_t{64} * 1024 * (TQTMPL_SANITIZED ? 4 : 1);
// The stack is looked at once every this many open sections: templates
// nest a few sections deep, and a look costs a system call (a read of the
// process's maps on the main thread).
constexpr TQULONG kStackLookEvery = 16;

// The main thread's stack when the system cannot tell it (the attribute
// call reads /proc, which containers and chroots may lack): it ends at the
// top of the process's first stack, just above the program's file name
// that the kernel put there first, and may grow down to the stack size
// limit.  False for another thread or an unlimited stack.
bool MainThreadStack(std::uintptr_t* low, std::size_t* size) {
  if (getpid() != static_cast<pid_t>(syscall(SYS_gettid))) return false;
  const auto* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  struct rlimit limit;
  if (execfn == nullptr || getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(execfn) + std::strlen(execfn) + 1;
  const std::uintptr_t top = (end + page - 1) / page * page;
  if (limit.rlim_cur >= top) return false;
  *size = static_cast<std::size_t>(limit.rlim_cur);
  *low = top - *size;
  return true;
}

// False when less than kStackReserve of the calling thread's stack is left
// below the caller's frame.  A thread whose stack the system does not tell,
// or a frame outside the stack it was given (an alternate signal stack, a
// stack the caller switched to), is not judged.
__attribute__((noinline)) bool StackRoomForSections() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t low = 0;
  std::size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    const bool known = pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr && size != 0;
    pthread_attr_destroy(&attr);
    if (!known) return true;
    low = reinterpret_cast<std::uintptr_t>(base);
  } else if (!MainThreadStack(&low, &size)) {
    return true;
  }
  if (here <= low || here - low > size) return true;
  return here - low >= kStackReserve;
}

// True for a name that leaves the directories it is looked up in: an
// absolute path, or one with a ".." component.
bool LeavesSearchPath(const char* name) {
  if (name[0] == '/') return true;
  const char* p = name;
  while (*p != '\0') {
    const char* slash = std::strchr(p, '/');
    std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (slash == nullptr) break;
    p = slash + 1;
  }
  return false;
}

// The length of the text at address, the data of buffer: up to its NUL,
// never past the buffer's size.
inline TQULONG TextLength(ITQBuffer* buffer, const unsigned char* address) {
  const TQULONG size = buffer->GetSize();
  const void* nul = std::memchr(address, 0, size);
  return nul != nullptr ? static_cast<TQULONG>(static_cast<const unsigned char*>(nul) - address) : size;
}

}  // namespace

TQULONG TQTmplBufferTextLength(ITQBuffer* buffer) {
  if (buffer == nullptr) return 0;
  const unsigned char* address = buffer->GetAddress();
  if (address == nullptr) return 0;
  return TextLength(buffer, address);
}

// ---- Output chain -----------------------------------------------------------

TQTS_Stream::TQTS_Stream(ITQStream* stream) : stream_(TQComPtr<ITQStream>::share(stream)) {}

TQTS_Stream::~TQTS_Stream() {
  Flush();
  delete[] pending_;
}

void TQTS_Stream::Gather() {
  if (pending_ == nullptr && stream_) pending_ = new (std::nothrow) char[kGatherSize];
}

void TQTS_Stream::Flush() {
  if (pendingLength_ == 0) return;
  const TQULONG n = pendingLength_;
  pendingLength_ = 0;
  (void)stream_->Send(0, pending_, n);
}

TQSTATUS TQTS_Stream::Write(const char* text, TQULONG length) {
  if (text == nullptr || length == 0 || !stream_) return TQ_S_OK;
  if (pending_ != nullptr) {
    if (length <= kGatherSize - pendingLength_) {
      std::memcpy(pending_ + pendingLength_, text, length);
      pendingLength_ += length;
      if (pendingLength_ == kGatherSize) Flush();
      return TQ_S_OK;
    }
    Flush();
    if (length < kGatherSize) {
      std::memcpy(pending_, text, length);
      pendingLength_ = length;
      return TQ_S_OK;
    }
  }
  (void)stream_->Send(0, text, length);
  return TQ_S_OK;
}

TQSTATUS TQTS_Stream::Write(ITQBuffer* buffer) {
  if (buffer == nullptr) return TQ_S_OK;
  const unsigned char* address = buffer->GetAddress();
  if (address == nullptr) return TQ_S_OK;
  return Write(reinterpret_cast<const char*>(address), TextLength(buffer, address));
}

bool TQTmplBasicSources(ITQTemplateMap* map, ITQTemplateData* data) {
  return (map == nullptr || typeid(*map) == typeid(TQTemplateMapBasic)) &&
         (data == nullptr || (typeid(*data) == typeid(TQTemplateDataBasic) &&
                              static_cast<TQTemplateDataBasic*>(data)->OnlyBasicGroups()));
}

TQSTATUS TQTS_Filter::Write(const char* text, TQULONG length) {
  if (text == nullptr || length == 0 || downstream_ == nullptr) return TQ_S_OK;
  return downstream_->Write(text, length);
}

TQSTATUS TQTS_Filter::Write(ITQBuffer* buffer) {
  if (buffer == nullptr || downstream_ == nullptr) return TQ_S_OK;
  return downstream_->Write(buffer);
}

TQSTATUS TQTS_Replace::Write(const char* text, TQULONG length) {
  ++nesting_;
  if (search_ != nullptr && searchLength_ >= 1 && searchLength_ <= length && text != nullptr &&
      nesting_ < kMaxNesting) {
    TQULONG pending = 0;  // start of the text not yet written
    TQULONG i = 0;
    while (i + searchLength_ <= length) {
      if (text[i] == search_[0] && std::memcmp(text + i, search_, searchLength_) == 0) {
        if (i > pending) TQTS_Filter::Write(text + pending, i - pending);
        if (replacementLength_ != 0) TQTS_Filter::Write(replacement_, replacementLength_);
        i += searchLength_;
        pending = i;
      } else {
        ++i;
      }
    }
    if (length > pending) TQTS_Filter::Write(text + pending, length - pending);
  } else {
    TQTS_Filter::Write(text, length);
  }
  --nesting_;
  return TQ_S_OK;
}

TQSTATUS TQTS_Replace::Write(ITQBuffer* buffer) {
  if (buffer == nullptr) return TQ_S_OK;
  const unsigned char* address = buffer->GetAddress();
  if (address == nullptr) return TQ_S_OK;
  return Write(reinterpret_cast<const char*>(address), TextLength(buffer, address));
}

// ---- Sections ---------------------------------------------------------------

TQTemplateSect::TQTemplateSect(TQTemplate* t, TQTemplateStream* s, ITQTemplateMap* m, ITQTemplateData* d)
    : tmpl(t),
      stream(s),
      map(m),
      data(d),
      heldMap_(TQComPtr<ITQTemplateMap>::share(m)),
      heldData_(TQComPtr<ITQTemplateData>::share(d)),
      openSections_(&t_openSections),
      basicData_(d != nullptr && typeid(*d) == typeid(TQTemplateDataBasic)) {
  if (m != nullptr && typeid(*m) == typeid(TQTemplateMapBasic)) basicMap_ = static_cast<TQTemplateMapBasic*>(m);
  if (s != nullptr && typeid(*s) == typeid(TQTS_Stream)) direct_ = static_cast<TQTS_Stream*>(s);
  if ((basicData_ || basicMap_ != nullptr) && t != nullptr && t->TagCount() != 0) {
    ownStates_.reset(new (std::nothrow) TagState[t->TagCount()]());
    states_ = ownStates_.get();
  }
}

TQTemplateSect::TQTemplateSect(const TQTemplateSect& parent, TQULONG f, TQULONG s)
    : tmpl(parent.tmpl),
      stream(parent.stream),
      map(parent.map),
      data(parent.data),
      output(parent.output),
      first(f),
      start(s),
      openSections_(parent.openSections_),
      basicData_(parent.basicData_),
      states_(parent.states_),
      basicMap_(parent.basicMap_),
      direct_(parent.direct_) {}

TQTemplateSect::~TQTemplateSect() = default;

void TQTemplateSect::reset() {
  tmpl = nullptr;
  stream = nullptr;
  map = nullptr;
  data = nullptr;
  output = 1;
  first = kAll;
  start = kAll;
  nameCache.reset();
  valueCache.reset();
}

const char* TQTemplateSect::Indirect(const char* text, ITQTemplateMap* m, TQComPtr<ITQBuffer>* cache,
                                     bool* indirect) {
  if (indirect != nullptr) *indirect = false;
  if (text == nullptr || *text == '\0') return nullptr;
  if (*text != '$') return text;
  if (!*cache || (*cache)->GetAddress() == nullptr) {
    cache->reset();
    if (m != nullptr) (void)m->Get(text, nullptr, nullptr, cache->put());
  }
  if (*cache && (*cache)->GetAddress() != nullptr) {
    // A value without a NUL within its size is no usable name.
    if (TQTmplBufferTextLength(cache->get()) == (*cache)->GetSize()) return text;
    if (indirect != nullptr) *indirect = true;
    return reinterpret_cast<const char*>((*cache)->GetAddress());
  }
  return text;
}

const char* TQTemplateSect::GetName(TQTemplateTag* tag, ITQTemplateMap* m, bool* indirect) {
  return Indirect(tag != nullptr ? tag->id : nullptr, m, &nameCache, indirect);
}

const char* TQTemplateSect::GetValue(TQTemplateTag* tag, ITQTemplateMap* m) {
  return Indirect(tag != nullptr ? tag->value : nullptr, m, &valueCache, nullptr);
}

TQComPtr<ITQBuffer> TQTemplateSect::DerefName(TQTemplateTag* tag, ITQTemplateData* d, ITQTemplateMap* m) {
  return DerefName(GetName(tag, m), d, m);
}

TQComPtr<ITQBuffer> TQTemplateSect::DerefName(const char* name, ITQTemplateData* d, ITQTemplateMap* m) {
  TQComPtr<ITQBuffer> buffer;
  if (name == nullptr || *name == '\0') return buffer;
  if (m != nullptr) (void)m->Get(name, d, nullptr, buffer.put());
  if (!buffer && d != nullptr) (void)d->GetValue(name, buffer.put());
  return buffer;
}

void TQTemplateSect::Out(const char* text, TQULONG length) {
  if (stream == nullptr || !output || text == nullptr) return;
  if (length == kAll) length = static_cast<TQULONG>(std::strlen(text));
  if (length == 0) return;
  Put(text, length);
}

void TQTemplateSect::Out(ITQBuffer* buffer) {
  if (stream == nullptr || !output || buffer == nullptr) return;
  if (stream != direct_) {
    stream->Write(buffer);
    return;
  }
  const unsigned char* address = buffer->GetAddress();
  if (address == nullptr) return;
  Put(reinterpret_cast<const char*>(address), TextLength(buffer, address));
}

void TQTemplateSect::notifyData(ITQObject* object, TQULONG event, std::uintptr_t argument) {
  if (object == nullptr) return;
  TQComPtr<ITQNotify> sink;
  if (TQAs(object, sink) == TQ_S_OK && sink) {
    (void)sink->OnNotify(nullptr, 0x50000u | event, argument, 0, 0);
  }
}

TQSTATUS TQTemplateSect::GenerateBODY(TQULONG* next, TQULONG depth) {
  if (next == nullptr) return TQ_E_INVALIDARG;
  *next = kAll;
  if (tmpl == nullptr || tmpl->Source() == nullptr || tmpl->SourceLength() == 0) return TQ_E_FAIL;
  TQULONG position = start;
  TQULONG index = first + 1;  // the top section's all ones wraps to 0
  const TQULONG count = tmpl->TagCount();
  TQULONG& openSections = openSections_ != nullptr ? *openSections_ : t_openSections;
  TQULONG limit = 0;
  bool haveLimit = false;
  while (index < count) {
    TQTemplateTag* tag = tmpl->Tag(index);
    Out(position, tag->start);
    if (tag->endTag) {
      *next = index;
      return TQ_S_OK;
    }
    position = tag->end;
    if (!haveLimit) {
      TQTemplateOwner* owner = tmpl->Module();
      limit = owner != nullptr ? owner->OwnerMaxNesting() : TQTMPL_NESTING_DEFAULT;
      haveLimit = true;
    }
    if (openSections >= limit) {
      tmpl->NestingRefused(limit, false);
      return TQ_E_TMPL_NESTING;
    }
    // The limit is a setting and threads differ in stack: whatever it
    // allows, sections are opened only while the stack has room for them.
    if (openSections % kStackLookEvery == kStackLookEvery - 1 && !StackRoomForSections()) {
      tmpl->NestingRefused(openSections, true);
      return TQ_E_TMPL_NESTING;
    }
    // A cell with an empty body and a plain name, the commonest tag, is
    // done here: a child section would look its name up, write the value
    // and find its end tag just the same.
    if (tag->type == TQTAG_CELL && tag->visible && output && index + 1 < count && tmpl->Tag(index + 1)->endTag &&
        tmpl->Tag(index + 1)->start <= position && (tag->id == nullptr || tag->id[0] != '$')) {
      ShortCell(tag, index);
      position = tmpl->Tag(index + 1)->end;
      index += 2;
      continue;
    }
    TQTemplateSect child(*this, index, position);
    TQULONG childNext = kAll;
    ++openSections;
    TQSTATUS st = child.Generate(&childNext, depth);
    --openSections;
    if (st != TQ_S_OK) return st;
    if (childNext == kAll) {  // no tag ended the child: the template ends there
      index = count;
      position = kAll;
      break;
    }
    position = childNext < count ? tmpl->Tag(childNext)->end : kAll;
    index = childNext + 1;
  }
  *next = index;
  Out(position, tmpl->SourceLength());
  return TQ_S_OK;
}

bool TQTemplateSect::OutValue(const char* name, TagState* state) {
  if (name == nullptr || *name == '\0') return false;
  TQComPtr<ITQBuffer> buffer;
  if (map != nullptr) {
    // The basic map has no value for a name it never stored.
    bool look = true;
    if (map == basicMap_) {
      std::size_t n;
      if (state != nullptr) {
        if (state->idLength == 0) state->idLength = std::strlen(name) + 1;
        n = state->idLength - 1;
      } else {
        n = std::strlen(name);
      }
      look = basicMap_->MayHold(name, n);
    }
    if (look) (void)map->Get(name, data, nullptr, buffer.put());
  }
  if (!buffer && data != nullptr) {
    if (basicData_) {
      const char* text = nullptr;
      std::size_t length = 0;
      if (static_cast<TQTemplateDataBasic*>(data)->ValueText(name, &text, &length, buffer.put(),
                                                             state != nullptr ? &state->hint : nullptr)) {
        if (stream != nullptr && output && length != 0) Put(text, static_cast<TQULONG>(length));
        return true;
      }
    } else {
      (void)data->GetValue(name, buffer.put());
    }
  }
  if (!buffer) return false;
  Out(buffer.get());
  return true;
}

void TQTemplateSect::ShortCell(TQTemplateTag* tag, TQULONG index) {
  (void)OutValue(tag->id, states_ != nullptr ? &states_[index] : nullptr);
}

TQSTATUS TQTemplateSect::SilentBody(TQULONG* next, TQULONG depth) {
  TQTemplateStream* saved = stream;
  stream = nullptr;
  TQSTATUS st = GenerateBODY(next, depth);
  stream = saved;
  return st;
}

TQSTATUS TQTemplateSect::Generate(TQULONG* next, TQULONG depth) {
  if (next == nullptr) return TQ_E_INVALIDARG;
  *next = kAll;
  if (tmpl == nullptr || tmpl->Source() == nullptr || tmpl->SourceLength() == 0) return TQ_E_FAIL;
  TQTemplateTag* tag = tmpl->Tag(first);
  if (tag == nullptr) return TQ_S_OK;
  if (!tag->visible) output = 0;

  switch (tag->type) {
    case TQTAG_CELL: {
      if (output && stream != nullptr) {
        bool indirect = false;
        const char* name = GetName(tag, map, &indirect);
        // Only the tag's own id keeps its state: an indirect name may differ.
        TagState* state = states_ != nullptr && !indirect && name == tag->id ? &states_[first] : nullptr;
        if (!OutValue(name, state)) return GenerateBODY(next, depth);
        return SilentBody(next, depth);
      }
      TQComPtr<ITQBuffer> buffer = DerefName(tag, data, map);
      if (!buffer) return GenerateBODY(next, depth);
      buffer.reset();
      return SilentBody(next, depth);
    }
    case TQTAG_TILE: return GenerateTile(tag, next, depth);
    case TQTAG_REPLACE: {
      TQComPtr<ITQBuffer> buffer = DerefName(tag, data, map);
      const char* replacement = nullptr;
      TQULONG replacementLength = 0;
      if (buffer && buffer->GetAddress() != nullptr) {
        replacement = reinterpret_cast<const char*>(buffer->GetAddress());
        replacementLength = TQTmplBufferTextLength(buffer.get());
      } else if (!buffer && tag->defaultText != nullptr) {
        replacement = tag->defaultText;
        replacementLength = static_cast<TQULONG>(std::strlen(replacement));
      }
      TQSTATUS st;
      if (replacement != nullptr) {
        const char* search = GetValue(tag, map);
        TQTS_Replace filter(stream, search, search != nullptr ? static_cast<TQULONG>(std::strlen(search)) : 0,
                            replacement, replacementLength);
        TQTemplateStream* saved = stream;
        if (stream != nullptr) stream = &filter;
        st = GenerateBODY(next, depth);
        stream = saved;
      } else {
        st = GenerateBODY(next, depth);
      }
      return st;
    }
    case TQTAG_INCLUDE: return GenerateInclude(tag, next, depth);
    case TQTAG_BLOCK: return GenerateBlock(tag, next, depth);
    default: {
      std::string name = std::string(tag->typeText != nullptr ? tag->typeText : "") + ":" +
                         (tag->attributes != nullptr ? tag->attributes : "");
      TQComPtr<ITQBuffer> buffer = DerefName(name.c_str(), data, map);
      if (!buffer) return GenerateBODY(next, depth);
      Out(buffer.get());
      buffer.reset();
      return SilentBody(next, depth);
    }
  }
}

TQSTATUS TQTemplateSect::GenerateTile(TQTemplateTag* tag, TQULONG* next, TQULONG depth) {
  const char* group = GetName(tag, map);
  TQULONG rows = 0;
  bool any = false;
  if (data != nullptr) {
    (void)data->SetHint(group, 0, tag->max, nullptr);
    char empty = 1;
    any = data->IsEmpty(group, &empty) == TQ_S_OK && empty == 0;
  }
  if (any) {
    for (;;) {
      TQSTATUS st = GenerateBODY(next, depth);
      if (st != TQ_S_OK) {
        notifyData(data, TQTMPL_NOTIFY_FAILED, reinterpret_cast<std::uintptr_t>(group));
        return st;
      }
      ++rows;
      if (rows >= tag->max) {
        notifyData(data, TQTMPL_NOTIFY_MAX, reinterpret_cast<std::uintptr_t>(group));
        break;
      }
      if (data->MoveNext(group) != TQ_S_OK) break;
    }
  } else if (tag->min == 0) {
    // Generated only to find the body's end: nothing is written and nested
    // tiles see no data.
    TQTemplateStream* savedStream = stream;
    ITQTemplateMap* savedMap = map;
    ITQTemplateData* savedData = data;
    unsigned char savedOutput = output;
    stream = nullptr;
    map = nullptr;
    data = nullptr;
    output = 0;
    TQSTATUS st = GenerateBODY(next, depth);
    stream = savedStream;
    map = savedMap;
    data = savedData;
    output = savedOutput;
    if (st != TQ_S_OK) return st;
  }
  while (rows < tag->min) {
    TQSTATUS st = GenerateBODY(next, depth);
    if (st != TQ_S_OK) return st;
    ++rows;
  }
  return TQ_S_OK;
}

TQSTATUS TQTemplateSect::GenerateInclude(TQTemplateTag* tag, TQULONG* next, TQULONG depth) {
  TQComPtr<ITQBuffer> buffer = DerefName(tag, data, map);
  bool lookedUp = false;
  const char* name = nullptr;
  if (buffer && buffer->GetAddress() != nullptr && TQTmplBufferTextLength(buffer.get()) < buffer->GetSize()) {
    name = reinterpret_cast<const char*>(buffer->GetAddress());
    lookedUp = true;
  } else {
    name = GetName(tag, map, &lookedUp);
  }
  bool included = false;
  TQTemplateOwner* module = tmpl->Module();
  const IncludeLink* chain = t_includes;
  if (name != nullptr && *name != '\0' && module != nullptr) {
    if (lookedUp && LeavesSearchPath(name)) {
      TQComPtr<ITQEventLog> log(module->OwnerEventLog());
      TQLogMsg(log.get(), module->OwnerMsgDB(), TQ_MSG_TMPL_INCLUDEREFUSED, TQEVENT_INFO, 1, name);
    } else if (chain != nullptr && chain->count->made >= chain->count->limit) {
      chain->count->top->IncludesRefused(chain->count->limit);
    } else {
      TQComPtr<ITQTemplate> other;
      // A name from a value is looked up only along the search path.
      if (module->OwnerLoad(name, tmpl->FileCharset(), lookedUp, other.put()) == TQ_S_OK && other) {
        // A template that includes itself, directly or through others,
        // would be generated again at every level: such an include is not
        // generated.
        bool recursive = false;
        const auto* target = static_cast<TQTemplate*>(other.get());
        for (const IncludeLink* l = chain; l != nullptr && !recursive; l = l->outer)
          recursive = l->tmpl->SameAs(target);
        if (chain == nullptr) recursive = tmpl->SameAs(target);
        if (recursive) {
          tmpl->RecursionRefused(name);
        } else {
          if (chain != nullptr) ++chain->count->made;
          // An invisible section writes nothing of what it includes.
          included = other->Generate(0, output ? stream : nullptr, map, data, depth + 1) == TQ_S_OK;
        }
      }
    }
  }
  buffer.reset();
  return included ? SilentBody(next, depth) : GenerateBODY(next, depth);
}

TQSTATUS TQTemplateSect::GenerateBlock(TQTemplateTag* tag, TQULONG* next, TQULONG depth) {
  if (TQComPtr<ITQBuffer> buffer = DerefName(tag, data, map)) {
    Out(buffer.get());
  } else {
    return GenerateBODY(next, depth);
  }
  // The body is skipped unevaluated: its end is found by counting tags.
  TQULONG level = 1;
  TQULONG index = first + 1;
  const TQULONG count = tmpl->TagCount();
  for (; index < count; ++index) {
    if (tmpl->Tag(index)->endTag) {
      if (--level == 0) break;
    } else {
      ++level;
    }
  }
  *next = index;
  return TQ_S_OK;
}

// ---- Template entry points ----------------------------------------------------

TQSTATUS TQTemplate::Generate(TQULONG, ITQStream* stream, ITQTemplateMap* map, ITQTemplateData* data,
                              ITQOrder** order) {
  if (order == nullptr || stream == nullptr) return TQ_E_INVALIDARG;
  *order = nullptr;
  // The template stays alive for the whole walk, even when a callback
  // drops the caller's reference.
  TQComPtr<ITQTemplate> keep = TQComPtr<ITQTemplate>::share(this);
  TQTS_Stream out(stream);
  // The basic map and data never write to a stream: nothing but generation
  // can reach the caller's stream, so its pieces are gathered.
  if (TQTmplBasicSources(map, data)) out.Gather();
  return Generate(0, &out, map, data, 0);
}

TQSTATUS TQTemplate::Generate(TQULONG, TQTemplateStream* stream, ITQTemplateMap* map, ITQTemplateData* data,
                              TQULONG depth) {
  if (depth >= TQTMPL_MAX_DEPTH) return TQ_E_TMPL_NESTING;
  // An include continues the generation that included it; any other call
  // (a map or a tile generating a template of its own) starts one.
  const IncludeLink* outer = t_includes;
  IncludeCount fresh{this, 0, module_ != nullptr ? module_->OwnerMaxIncludes() : TQTMPL_INCLUDES_DEFAULT};
  const bool continues = depth != 0 && outer != nullptr;
  IncludeLink link{this, continues ? outer : nullptr, continues ? outer->count : &fresh};
  TQOnExit restore([outer] { t_includes = outer; });
  t_includes = &link;
  TQTemplateSect top(this, stream, map, data);
  top.first = kAll;
  top.start = 0;
  TQULONG next = kAll;
  return top.GenerateBODY(&next, depth);
}
