// The template module: file lookup along the template search path, the
// cache of parsed templates, its administration commands and the exported
// helpers of libtmplconvert.
#include "tmplmodule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/nls/nlsfuncs.h"
#include "platform/commonrt/tqfilestamp.h"
#include "tmpleval.h"
#include "tmplgen.h"
#include "tmpltile.h"
#include "tqbytes.h"
#include "tqblock.h"
#include "tqeventlog.h"
#include "tqmodbase.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqnls.h"
#include "tqprofile.h"
#include "tqqueue.h"
#include "tqvallist.h"
#include "tqlockguard.h"

namespace {

constexpr TQULONG kHashBuckets = 41;
constexpr TQULONG kCharsetSize = 256;
constexpr TQULONG kLocaleSize = 64;
constexpr TQULONG kPrefsCharsetSize = 64;
// Store reads start with this many bytes and grow up to the limit.
constexpr TQULONG kFirstReadSize = 512;
constexpr TQULONG kMaxReadSize = 1u << 20;

// A cache element: the key and a reference to its template.
class TQTemplateEl final : public TQHashEl {
 public:
  TQTemplateEl(const char* key, ITQTemplate* t) : TQHashEl(key), tmpl(TQComPtr<ITQTemplate>::share(t)) {}
  TQComPtr<ITQTemplate> tmpl;
};

// A candidate is usable when it is a file with a size and a time; *stamp is
// what the check saw.
bool Usable(const std::string& path, TQFileStamp* stamp) {
  return TQGetFileInfoEx(path.c_str(), stamp) && stamp->size != 0 && stamp->mtimeSec != 0;
}

// Reads a string value of the current key, growing the buffer as the value
// needs.  The store's status; *value is empty on failure.
TQSTATUS ReadCurrentString(ITQContext* ctx, const char* subKey, const char* name, const char* def,
                           std::string* value) {
  value->clear();
  for (TQULONG size = kFirstReadSize;; size *= 2) {
    std::vector<char> buf(size, '\0');
    TQSTATUS st = TQGDSCurrentGetString(ctx, subKey, name, buf.data(), size, def);
    if (st == TQ_E_BUFTOOSMALL && size < kMaxReadSize) continue;
    if (st == TQ_S_OK) value->assign(buf.data(), strnlen(buf.data(), size));
    return st;
  }
}

// Closes the descriptor it holds when it goes.
struct HeldFd {
  int fd = -1;
  HeldFd() = default;
  explicit HeldFd(int f) : fd(f) {}
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  void reset(int f) {
    if (fd >= 0) close(fd);
    fd = f;
  }
};

// The canonical absolute path of an existing path, or empty with *error
// set to the reason (ENAMETOOLONG: longer than PATH_MAX).
std::string RealPath(const std::string& path, int* error) {
  errno = 0;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    *error = errno != 0 ? errno : ENOENT;
    return std::string();
  }
  std::string out(real);
  std::free(real);
  *error = 0;
  return out;
}

// Where a file of the search path lies, as the walk that opened it saw.
enum class Place { Inside, Outside, Unchecked };

// What a look at the file open at fd sees; false unless it is a regular
// file.
bool StampOf(int fd, TQFileStamp* stamp) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  TQFileStampOf(&st, stamp);
  return true;
}

// True when the real path `real` is one of `dirs` (real paths) or lies
// below one of them.
bool Within(const std::string& real, const std::vector<std::string>& dirs) {
  if (real.empty()) return false;
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    if (dir == "/") return true;
    if (real.size() > dir.size() && real.compare(0, dir.size(), dir) == 0 && real[dir.size()] == '/') return true;
  }
  return false;
}

// A walk follows as many links as the system does in one path, and opens
// at most so many directories (each ".." walks its parent again from the
// root).
constexpr int kMaxLinks = 40;
constexpr int kMaxSteps = 4096;

// Puts the components of path before those still to walk (*pending holds
// them last first); "" and "." name no step.
void PushSteps(const std::string& path, std::vector<std::string>* pending) {
  std::size_t at = pending->size();
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (slash > from && !(slash - from == 1 && path[from] == '.'))
      pending->push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  std::reverse(pending->begin() + static_cast<std::ptrdiff_t>(at), pending->end());
}

// Opens `path` (absolute) for reading from the root a step at a time: each
// directory below the one before with O_NOFOLLOW, the file last.  A link
// met on the way is read and its target walked the same way; ".." goes to
// the parent of the path walked so far, as realpath takes it.  So *real,
// the path walked, is where the file opened lay when it was opened: a link
// swapped in between two steps is met as a link, never passed through
// unseen, unlike a look by name after the open (realpath, stat), which
// may see another file than the one opened.  Needs no /proc.  *fd gets the
// file (Inside or Outside: whether *real lies below one of realDirs), or -1
// when a step inside cannot be opened (*error tells why); Unchecked with
// *error when the walk fails elsewhere.
Place OpenWalked(const std::string& path, const std::vector<std::string>& realDirs, int* fd, std::string* real,
                 int* error) {
  *fd = -1;
  real->clear();
  HeldFd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    *error = errno;
    return Place::Unchecked;
  }
  std::string at;  // the path of dir; empty for the root
  std::vector<std::string> pending;
  PushSteps(path, &pending);
  int links = 0;
  int steps = 0;
  while (!pending.empty()) {
    if (++steps > kMaxSteps) {
      *error = ELOOP;
      return Place::Unchecked;
    }
    const std::string step = std::move(pending.back());
    pending.pop_back();
    if (step == "..") {
      at.erase(at.empty() ? 0 : at.rfind('/'));
      dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.fd < 0) {
        *error = errno;
        return Place::Unchecked;
      }
      PushSteps(at, &pending);
      at.clear();
      continue;
    }
    const bool last = pending.empty();
    const int flags = last ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_PATH | O_DIRECTORY;
    const int next = openat(dir.fd, step.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int openError = errno;
      // A link: O_NOFOLLOW refuses it (ELOOP), or O_PATH opens it and
      // O_DIRECTORY refuses it (ENOTDIR).
      char target[PATH_MAX];
      const ssize_t n = openError == ELOOP || openError == ENOTDIR
                            ? readlinkat(dir.fd, step.c_str(), target, sizeof target)
                            : -1;
      if (n < 0) {
        // What would lie inside but cannot be opened is found all the same
        // (its load fails), as an open by name finds it.
        *error = openError;
        if (!Within(at + "/" + step, realDirs)) return Place::Unchecked;
        *real = at + "/" + step;
        return Place::Inside;
      }
      if (n == 0 || static_cast<std::size_t>(n) >= sizeof target) {
        *error = ENAMETOOLONG;
        return Place::Unchecked;
      }
      if (++links > kMaxLinks) {
        *error = ELOOP;
        return Place::Unchecked;
      }
      if (target[0] == '/') {
        dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0) {
          *error = errno;
          return Place::Unchecked;
        }
        at.clear();
      }
      PushSteps(std::string(target, static_cast<std::size_t>(n)), &pending);
      continue;
    }
    at += "/" + step;
    if (last) {
      *fd = next;
      *real = at;
      return Within(*real, realDirs) ? Place::Inside : Place::Outside;
    }
    dir.reset(next);
  }
  *error = EISDIR;  // the walk ended at the root
  return Place::Unchecked;
}

// The directories of a search path.  Empty elements ("a;", "a;;b", ";b")
// name no directory and are left out: joined to a name they would make it
// absolute.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> dirs;
  std::size_t from = 0;
  for (;;) {
    std::size_t semi = path.find(';', from);
    std::string dir = path.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
    if (!dir.empty()) dirs.push_back(std::move(dir));
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  return dirs;
}

void CopyText(char* out, TQULONG size, const char* text) {
  if (out == nullptr || size == 0) return;
  std::size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

// ---- Module -------------------------------------------------------------------

TQTemplateModule::TQTemplateModule()
    : elc_(this, &TQTemplateModule::SetEventLog, &TQTemplateModule::GetEventLog, TQ_E_INVALIDARG),
      cache_(TQHASH_KEY_STRING, kHashBuckets, 0) {
  // A module made without the NLS module (the converter tool) asks for the
  // thread's environment too: with the slot in place it simply finds none.
  (void)TQNLSAllocThreadSlot();
  admin_ = new (std::nothrow) TQTemplateModuleAdmin(this);
  if (admin_ != nullptr) (void)admin_->AddRel(IID_ITQEventLogClient, IID_ITQEventLog, 0, "for error logging");
}

TQTemplateModule::~TQTemplateModule() {
  // Templates released from here on never end the module a second time.
  holders_.store(1u << 30, std::memory_order_relaxed);
  UninitAll();
  elc_.Detach();
  delete admin_;
  admin_ = nullptr;
  (void)event_log_.Set(nullptr);
  context_.reset();
  msg_db_.reset();
  Purge();
}

TQULONG TQTemplateModule::Release() {
  TQULONG n = DecrRefCount();
  if (n == 0) {
    // The cached templates go first; templates that callers still hold keep
    // the module until the last of them goes.
    dying_.store(true, std::memory_order_release);
    Purge();
    OwnerRelease();
  }
  return n;
}

TQULONG TQTemplateModule::OwnerAddRef() { return holders_.fetch_add(1, std::memory_order_relaxed) + 1; }

TQULONG TQTemplateModule::OwnerRelease() {
  TQULONG n = holders_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

TQSTATUS TQTemplateModule::QueryExtra(const GUID& iid, void** out) {
  if (iid == IID_ITQEventLogClient) return elc_.Answer(iid, out);
  return TQAnswerAdmin(admin_, iid, out);
}

ITQEventLog* TQTemplateModule::OwnerEventLog() { return event_log_.Acquire(); }

template <class... A>
void TQTemplateModule::Log(TQULONG msgId, const A&... args) {
  TQComPtr<ITQEventLog> log(event_log_.Acquire());
  TQLogMsg(log.get(), msg_db_.get(), msgId, TQEVENT_INFO, 1, args...);
}

TQSTATUS TQTemplateModule::FirstInit(ITQObject* arg) {
  context_.reset(TQGetContext(arg));
  if (context_) {
    (void)context_->SetObject("IID_ITQModuleTemplate", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
    (void)context_->SetObject("IID_ITQEvalTemplate", 0, 0, 0, static_cast<ITQEvalTemplate*>(this), nullptr,
                              nullptr, 0);
    (void)context_->SetObject("IID_ITQEvalTemplateTile", 0, 0, 0, static_cast<ITQEvalTemplateTile*>(this), nullptr,
                              nullptr, 0);
    msg_db_ = TQTakeMsgDB(context_.get(), "tqtemplate");
    (void)TQUseContext(AsObject(), context_.get(), "IID_ITQEventLog", IID_ITQEventLogClient);
    TQULONG limit = TQTMPL_NESTING_DEFAULT;
    if (TQGDSCurrentGetLong(context_.get(), "TEMPLATE", "MaxNesting", &limit, TQTMPL_NESTING_DEFAULT) != TQ_S_OK)
      limit = TQTMPL_NESTING_DEFAULT;
    if (limit == 0) limit = TQTMPL_NESTING_DEFAULT;
    if (limit > TQTMPL_NESTING_CEILING) limit = TQTMPL_NESTING_CEILING;
    maxNesting_.store(limit, std::memory_order_relaxed);
    TQULONG includes = TQTMPL_INCLUDES_DEFAULT;
    if (TQGDSCurrentGetLong(context_.get(), "TEMPLATE", "MaxIncludes", &includes, TQTMPL_INCLUDES_DEFAULT) !=
            TQ_S_OK ||
        includes == 0)
      includes = TQTMPL_INCLUDES_DEFAULT;
    maxIncludes_.store(includes, std::memory_order_relaxed);
  }
  return TQ_S_OK;
}

TQSTATUS TQTemplateModule::Uninit(ITQObject* context) {
  if (InitCount() == 0) return Purge();
  return TQModuleBase::Uninit(context);
}

void TQTemplateModule::LastUninit(ITQObject*) { (void)Purge(); }

bool TQTemplateModule::GetFileReal(const char* name, std::string* found, char* fileCharset, TQULONG size,
                                   ITQNLSEnvironment* env, TQFileStamp* foundStamp, bool confined, bool* outside,
                                   int* opened) {
  if (outside != nullptr) *outside = false;
  if (opened != nullptr) *opened = -1;
  if (fileCharset != nullptr && size != 0) fileCharset[0] = '\0';
  TQFileStamp scratch{};
  TQFileStamp* stamp = foundStamp != nullptr ? foundStamp : &scratch;
  std::string searchPath;
  bool haveSearchPath = context_ &&
                        ReadCurrentString(context_.get(), "TEMPLATE", "PATH", nullptr, &searchPath) == TQ_S_OK;
  std::vector<std::string> dirs;
  if (haveSearchPath) dirs = SplitPath(searchPath);

  // A confined name must really lie under one of the search directories
  // (a link inside one may point anywhere).  A directory whose real path
  // cannot be had (longer than PATH_MAX) contains nothing that could be
  // shown to lie inside it.
  std::vector<std::string> realDirs;
  std::vector<int> dirErrors;
  if (confined) {
    for (const auto& dir : dirs) {
      int error = 0;
      realDirs.push_back(RealPath(dir, &error));
      dirErrors.push_back(error);
    }
  }
  // The candidate found is opened here, and what is checked and read is
  // the file that open reached: a link put in its place after the look-up
  // changes nothing.  A confined candidate is opened by a walk from the
  // real path of its search directory, which sees each link on its way.  A
  // file that cannot be opened is found all the same; its load fails.
  // dir: the index of the search directory it was found in (-1: none);
  // below: the candidate's part below that directory.
  auto accept = [&](const std::string& candidate, int dir, const std::string& below) {
    // Only looked at: the stamp is what Usable saw.
    if (opened == nullptr && !confined) return true;
    HeldFd file;
    Place place = Place::Inside;
    int error = 0;
    if (!confined) {
      file.fd = open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } else if (dir < 0 || realDirs[static_cast<std::size_t>(dir)].empty()) {
      place = Place::Unchecked;
      error = dir < 0 ? ENOENT : dirErrors[static_cast<std::size_t>(dir)];
    } else {
      std::string real;
      place = OpenWalked(realDirs[static_cast<std::size_t>(dir)] + "/" + below, realDirs, &file.fd, &real, &error);
    }
    if (place != Place::Inside) {
      if (outside != nullptr) *outside = true;
      if (dir >= 0 && realDirs[static_cast<std::size_t>(dir)].empty() &&
          dirErrors[static_cast<std::size_t>(dir)] == ENAMETOOLONG) {
        Log(TQ_MSG_TMPL_DIRTOOLONG, name, dirs[static_cast<std::size_t>(dir)].c_str(), TQLONG(PATH_MAX));
      } else if (place == Place::Outside) {
        Log(TQ_MSG_TMPL_INCLUDEREFUSED, name);
      } else {
        Log(TQ_MSG_TMPL_UNCHECKED, name, candidate.c_str(), std::strerror(error));
      }
      return false;
    }
    if (file.fd >= 0) {
      TQFileStamp seen{};
      if (!StampOf(file.fd, &seen)) seen = TQFileStamp{};  // not a regular file: its load fails
      *stamp = seen;
    }
    if (opened != nullptr) *opened = file.release();
    return true;
  };

  if (env == nullptr) {
    for (std::size_t d = 0; d < dirs.size(); ++d) {
      std::string candidate = dirs[d] + "/" + name;
      if (Usable(candidate, stamp)) {
        if (!accept(candidate, static_cast<int>(d), name)) return false;
        *found = candidate;
        return true;
      }
    }
    if (confined) return false;
    if (Usable(name, stamp)) {
      if (!accept(name, -1, name)) return false;
      *found = name;
      return true;
    }
    return false;
  }

  char locales[17][32] = {};
  int count = 0;
  char locale[kLocaleSize] = {};
  if (env->GetOperatingLocale(locale, sizeof locale) == TQ_S_OK) {
    count = TQGetFallbackLocalesList(locale, locales);
    if (count < 0) count = 0;
    if (count > 16) count = 16;
  }
  std::strcpy(locales[count++], ".");

  for (int i = 0; i < count; ++i) {
    const std::string entry = locales[i];
    std::string hit;
    int hitDir = -1;
    const std::string below = entry + "/" + name;
    std::string candidate = name[0] == '/' ? "/" + entry + "/" + name : entry + "/" + name;
    if (!confined && Usable(candidate, stamp)) {
      hit = candidate;
    } else {
      for (std::size_t d = 0; d < dirs.size(); ++d) {
        candidate = dirs[d] + "/" + below;
        if (Usable(candidate, stamp)) {
          hit = candidate;
          hitDir = static_cast<int>(d);
          break;
        }
      }
    }
    if (hit.empty()) continue;
    if (!accept(hit, hitDir, below)) return false;
    *found = hit;
    if (fileCharset != nullptr && size != 0) {
      char charset[kPrefsCharsetSize] = {};
      bool have = false;
      TQComPtr<ITQAppNLSPreferences> prefs;
      if (env->GetAppNLSPreferences(prefs.put()) == TQ_S_OK && prefs) {
        have = (prefs->GetCharsetForLocale(entry.c_str(), charset, sizeof charset) == TQ_S_OK && charset[0]) ||
               (prefs->GetDefaultCharset(charset, sizeof charset) == TQ_S_OK && charset[0]);
      }
      if (!have) {
        charset[0] = '\0';
        (void)env->GetPLXCharset(charset, sizeof charset);
      }
      CopyText(fileCharset, size, charset);
    }
    return true;
  }
  return false;
}

TQSTATUS TQTemplateModule::Load(const char* name, const char* charset, ITQTemplate** out) {
  return LoadImpl(name, charset, false, out);
}

TQSTATUS TQTemplateModule::LoadImpl(const char* name, const char* charset, bool confined, ITQTemplate** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (name == nullptr || *name == '\0') {
    Log(TQ_MSG_TMPL_NONAME);
    return TQ_E_INVALIDARG;
  }
  const bool given = charset != nullptr && *charset != '\0';
  if (given && std::strlen(charset) >= TQTMPL_CHARSET_SIZE) return TQ_E_INVALIDARG;
  try {
    TQComPtr<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
    char fileCharset[TQTMPL_CHARSET_SIZE] = {};
    std::string path;
    TQFileStamp stamp{};
    bool outside = false;
    HeldFd file;
    // An open lookup only looks at the file: a cached template whose file
    // has not changed is handed out on that look, and the file is opened
    // only to be read.  A confined lookup opens what it finds, to check
    // where the open leads.
    if (!GetFileReal(name, &path, given ? nullptr : fileCharset, sizeof fileCharset, env.get(), &stamp, confined,
                     &outside, confined ? &file.fd : nullptr)) {
      if (outside) return TQ_E_INVALIDARG;  // logged with its reason
      Log(TQ_MSG_TMPL_NOTFOUND, name);
      return TQ_E_TMPL_NOTFOUND;
    }
    if (confined && file.fd < 0) {
      Log(TQ_MSG_TMPL_NOOPEN);
      return TQ_E_NOTUSABLE;
    }
    if (given) CopyText(fileCharset, sizeof fileCharset, charset);

    // One entry per file, operating charset and file charset: a charset one
    // caller gives never decides how the file is read for another.
    std::string key = path;
    if (env) {
      char operating[kCharsetSize] = {};
      (void)env->GetOperatingCharset(operating, sizeof operating);
      key += ";";
      key += operating;
      key += ";";
      key += fileCharset;
    }

    TQComPtr<ITQTemplate> cached;
    {
      TQLockGuard g(cacheLock_);
      if (auto* el = static_cast<TQTemplateEl*>(cache_.lookup(key.c_str()))) cached = el->tmpl;
    }
    if (cached) {
      // The lookup has just looked at the file the key names: what it saw
      // tells whether the file changed since the template was loaded.
      if (static_cast<TQTemplate*>(cached.get())->IsValid(stamp)) {
        *out = cached.detach();
        return TQ_S_OK;
      }
      cached.reset();
      Log(TQ_MSG_TMPL_CHANGED);
    }
    if (!confined) {
      // What is checked and read is the file this open reached.
      file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (file.fd < 0) {
        Log(TQ_MSG_TMPL_NOOPEN);
        return TQ_E_NOTUSABLE;
      }
      if (!StampOf(file.fd, &stamp)) stamp = TQFileStamp{};  // not a regular file: its load fails
    }

    TQComPtr<TQTemplate> t(new (std::nothrow) TQTemplate(this));
    if (!t) {
      Log(TQ_MSG_TMPL_NOTEMPLATE);
      return TQ_E_OUTOFMEMORY;
    }
    TQSTATUS st = t->LoadOpened(file.fd, path.c_str(), stamp, fileCharset, env.get());
    if (st != TQ_S_OK) return st;
    auto* el = new (std::nothrow) TQTemplateEl(key.c_str(), t.get());
    if (el == nullptr) {
      Log(TQ_MSG_TMPL_NOELEMENT);
      return TQ_E_OUTOFMEMORY;
    }
    TQHashEl* displaced = nullptr;
    if (!dying_.load(std::memory_order_acquire)) {
      TQLockGuard g(cacheLock_);
      displaced = cache_.insert(el);
    } else {
      displaced = el;
    }
    delete displaced;
    *out = t.detach();
    loads_.fetch_add(1, std::memory_order_relaxed);
    return TQ_S_OK;
  } catch (const std::bad_alloc&) {
    Log(TQ_MSG_TMPL_NOTEMPLATE);
    return TQ_E_OUTOFMEMORY;
  }
}

TQSTATUS TQTemplateModule::OwnerLoad(const char* name, const char* charset, bool confined, ITQTemplate** out) {
  return LoadImpl(name, charset, confined, out);
}

TQSTATUS TQTemplateModule::LoadFromBuffer(TQULONG flags, char* text, TQULONG length, ITQTemplate** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<TQTemplate> t(new (std::nothrow) TQTemplate(this));
  if (!t) {
    delete[] text;
    Log(TQ_MSG_TMPL_NOTEMPLATE);
    return TQ_E_OUTOFMEMORY;
  }
  TQSTATUS st = t->LoadFromBuffer(flags, text, length);
  if (st != TQ_S_OK) return st;
  *out = t.detach();
  return TQ_S_OK;
}

TQSTATUS TQTemplateModule::CreateTemplate(TQULONG, ITQTemplate** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = new (std::nothrow) TQTemplate(this);
  return TQ_S_OK;
}

TQSTATUS TQTemplateModule::SetEventLog(ITQObject* log) { return event_log_.Set(log); }

TQSTATUS TQTemplateModule::GetEventLog(ITQObject** out) { return event_log_.Get(out, TQ_E_INVALIDARG); }

TQSTATUS TQTemplateModule::Purge() {
  std::vector<TQHashEl*> removed;
  {
    TQLockGuard g(cacheLock_);
    std::vector<std::string> keys;
    cache_.walkElements([&](TQHashEl* e) {
      keys.emplace_back(static_cast<const char*>(e->getKey()) != nullptr ? static_cast<const char*>(e->getKey())
                                                                         : "");
      return 0;
    });
    for (const auto& k : keys) {
      if (TQHashEl* e = cache_.remove(k.c_str())) removed.push_back(e);
    }
  }
  // Templates are released outside the lock: a last release may end the
  // module.
  for (TQHashEl* e : removed) delete e;
  return TQ_S_OK;
}

TQULONG TQTemplateModule::CachedCount() {
  TQLockGuard g(cacheLock_);
  return cache_.getCount();
}

// ---- Evaluation --------------------------------------------------------------------

bool is_format_eval_off(ITQValList* valueList) {
  TQLONG off = 0;
  return valueList != nullptr && valueList->GetValInt(TQTMPL_KEY_EVAL_OFF, &off) == TQ_S_OK && off != 0;
}

namespace {

// Where the template of one evaluation comes from: a name, or the caller's
// text (copied, never written or freed).
struct EvalSource {
  const char* name = nullptr;
  const char* text = nullptr;
  TQULONG length = 0;
};

// One evaluation: the expression map, the tile wrappers when asked for, the
// template through the context's template module, and generation.
TQSTATUS RunEvaluation(ITQContext* context, const EvalSource& source, bool tile, ITQTemplateData* data,
                       ITQTemplateMap* map, ITQStream* stream, ITQValList* valueList) {
  TQComPtr<TQTMEval> evalMap;
  if (!is_format_eval_off(valueList)) {
    TQComPtr<ITQEvalMgr> manager;
    if (TQContextGet<ITQEvalMgr>(context, "IID_ITQEvalMgr", manager.put()) == TQ_S_OK && manager) {
      evalMap.reset(new (std::nothrow) TQTMEval(map, manager.get(), valueList));
      if (evalMap && !evalMap->Usable()) evalMap.reset();
    }
  }
  ITQTemplateMap* useMap = evalMap ? static_cast<ITQTemplateMap*>(evalMap.get()) : map;
  ITQTemplateData* useData = data;
  TQComPtr<TQTileTemplateMap> tileMap;
  TQComPtr<TQTileTemplateData> tileData;
  if (tile) {
    tileMap.reset(new (std::nothrow) TQTileTemplateMap(stream, useMap));
    tileData.reset(new (std::nothrow) TQTileTemplateData(stream, data));
    if (tileMap) useMap = tileMap.get();
    if (tileData) useData = tileData.get();
  }

  TQComPtr<ITQModuleTemplate> module;
  TQSTATUS st = TQContextGet<ITQModuleTemplate>(context, "IID_ITQModuleTemplate", module.put());
  if (st == TQ_S_OK && !module) st = TQ_E_FAIL;
  if (st == TQ_S_OK) {
    TQComPtr<ITQTemplate> t;
    if (source.name != nullptr) {
      // At most 128 characters are read: a longer name is cut to a length
      // that Load refuses, never to a shorter charset name.
      char charset[TQTMPL_CHARSET_SIZE + 1] = {};
      const char* fileCharset = nullptr;
      if (valueList != nullptr &&
          valueList->GetValString(TQTMPL_KEY_CHARSET, charset, sizeof charset) == TQ_S_OK) {
        fileCharset = charset;
      }
      st = module->Load(source.name, fileCharset, t.put());
    } else {
      // The template takes over the copy; the caller's text stays as it is.
      char* copy = new (std::nothrow) char[static_cast<std::size_t>(source.length) + 1];
      if (copy == nullptr) {
        st = TQ_E_OUTOFMEMORY;
      } else {
        std::memcpy(copy, source.text, source.length);
        copy[source.length] = '\0';
        st = module->LoadFromBuffer(0, copy, source.length, t.put());
      }
    }
    if (st == TQ_S_OK && t) {
      TQComPtr<ITQOrder> order;
      st = t->Generate(0, stream, useMap, useData, order.put());
    }
  }
  return st;
}

// RunEvaluation after the checks every evaluation makes first: TQ_E_FAIL
// without a context, TQ_E_INVALIDARG without a template (a name, or text of
// at least one byte) or a stream.
TQSTATUS Evaluate(ITQContext* context, const EvalSource& source, bool tile, ITQTemplateData* data,
                  ITQTemplateMap* map, ITQStream* stream, ITQValList* valueList) {
  if (context == nullptr) return TQ_E_FAIL;
  const bool given = source.name != nullptr || (source.text != nullptr && source.length != 0);
  if (!given || stream == nullptr) return TQ_E_INVALIDARG;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY,
                      [&] { return RunEvaluation(context, source, tile, data, map, stream, valueList); });
}

}  // namespace

TQSTATUS TQTemplateModule::EvalTemplate(const char* name, ITQTemplateData* data, ITQTemplateMap* map,
                                        ITQStream* stream, ITQValList* valueList) {
  return Evaluate(context_.get(), EvalSource{name, nullptr, 0}, false, data, map, stream, valueList);
}

TQSTATUS TQTemplateModule::EvalTemplateBuffer(const char* text, TQULONG length, ITQTemplateData* data,
                                              ITQTemplateMap* map, ITQStream* stream, ITQValList* valueList) {
  return Evaluate(context_.get(), EvalSource{nullptr, text, length}, false, data, map, stream, valueList);
}

TQSTATUS TQTemplateModule::EvalTemplateTile(const char* name, ITQTemplateData* data, ITQTemplateMap* map,
                                            ITQStream* stream, ITQValList* valueList) {
  return Evaluate(context_.get(), EvalSource{name, nullptr, 0}, true, data, map, stream, valueList);
}

TQSTATUS TQTemplateModule::EvalTemplateTileBuffer(const char* text, TQULONG length, ITQTemplateData* data,
                                                  ITQTemplateMap* map, ITQStream* stream, ITQValList* valueList) {
  return Evaluate(context_.get(), EvalSource{nullptr, text, length}, true, data, map, stream, valueList);
}

// ---- Administration -------------------------------------------------------------

namespace {

// The items of commands 100 and 110: each names the subkey whose "PATH" it is.
constexpr TQAdminItem kPathItems[] = {
    {10, "TEMPLATE", TQADMIN_TYPE_STRING, 0, 0},
    {20, "HTTPAPI", TQADMIN_TYPE_STRING, 0, 0},
};

}  // namespace

TQTemplateModuleAdmin::TQTemplateModuleAdmin(TQTemplateModule* module)
    : TQAdmin("Module Template Basic", "provides template services", nullptr, nullptr), module_(module) {
  SetItems(kPathItems);
}

TQSTATUS TQTemplateModuleAdmin::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (module_ == nullptr) return TQ_E_FAIL;
  return module_->QueryInterface(iid, out);
}

// The administration object lives inside its module and counts on it.
TQULONG TQTemplateModuleAdmin::AddRef() { return module_ != nullptr ? module_->AddRef() : 0; }
TQULONG TQTemplateModuleAdmin::Release() { return module_ != nullptr ? module_->Release() : 0; }

namespace {

// Copies a reply into "outbuf": 0x80240018 (nothing written) when it does
// not fit.
TQSTATUS PutReply(ITQValList* in, const std::vector<unsigned char>& reply) {
  unsigned char* data = nullptr;
  TQULONG size = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "outbuf", &data, &size);
  if (st != TQ_S_OK) return st;
  if (data == nullptr || size < reply.size()) return TQ_E_BUFTOOSMALL;
  if (!reply.empty()) std::memcpy(data, reply.data(), reply.size());
  return TQ_S_OK;
}

}  // namespace

TQSTATUS TQTemplateModuleAdmin::ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out,
                                           ITQContext* context) {
  if (in == nullptr || out == nullptr || context == nullptr || module_ == nullptr) return TQ_E_FAIL;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    if (kind == TQADMIN_KIND_SPECIFIC) {
      if (cmd == 510) return module_->Purge();
      if (cmd == 520) return ListKeys(in);
      return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
    }
    if (kind == TQADMIN_KIND_GENERAL || kind == TQADMIN_KIND_EXTENDED) {
      TQSTATUS st;
      switch (cmd) {
        case TQADMIN_SET_CONFIG:
          if ((st = SetPaths(in, context)) != TQ_S_OK) return st;
          return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
        case TQADMIN_GET_CONFIG:
          if ((st = GetPaths(in, context)) != TQ_S_OK) return st;
          return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
        case TQADMIN_GET_STATISTICS: return GetCounters(in);
        default: break;
      }
    }
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  });
}

TQSTATUS TQTemplateModuleAdmin::ListKeys(ITQValList* in) {
  std::vector<unsigned char> reply(6, 0);
  TQULONG count = 0;
  module_->ForEachKey([&](const char* key) {
    reply.insert(reply.end(), key, key + std::strlen(key) + 1);
    ++count;
  });
  const std::size_t following = reply.size() - 2;
  if (following > 0xFFFFu) return TQ_E_BUFTOOSMALL;  // the listing does not fit its 16-bit length
  tqbytes::put16(reply.data(), static_cast<std::uint16_t>(following));
  tqbytes::put32(reply.data() + 2, static_cast<std::uint32_t>(count));
  return PutReply(in, reply);
}

TQSTATUS TQTemplateModuleAdmin::SetPaths(ITQValList* in, ITQContext* context) {
  unsigned char* data = nullptr;
  TQULONG size = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &data, &size);
  if (st != TQ_S_OK) return st;
  TQBlockReader r(data, size);
  TQUSHORT count = 0;
  TQBYTE unused = 0;
  if (!r.U16(&count) || !r.U8(&unused)) return TQ_E_FAIL;
  for (TQUSHORT i = 0; i < count; ++i) {
    TQUSHORT item = 0;
    TQBYTE type = 0;
    const char* text = nullptr;
    if (!r.U16(&item) || !r.U8(&type) || !r.String(&text)) return TQ_E_FAIL;
    const TQAdminItem* found = FindItem(item);
    const char* subKey = found != nullptr ? found->name : nullptr;
    if (subKey == nullptr || type != TQADMIN_TYPE_STRING) return TQ_E_FAIL;
    st = TQGDSCurrentSetString(context, subKey, "PATH", text);
    if (st != TQ_S_OK) return st;
  }
  return TQ_S_OK;
}

TQSTATUS TQTemplateModuleAdmin::GetPaths(ITQValList* in, ITQContext* context) {
  unsigned char* data = nullptr;
  TQULONG size = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &data, &size);
  if (st != TQ_S_OK) return st;
  TQBlockReader r(data, size);
  TQUSHORT count = 0;
  TQBYTE unused = 0;
  if (!r.U16(&count) || !r.U8(&unused)) return TQ_E_FAIL;
  std::vector<unsigned char> reply(2, 0);
  for (TQUSHORT i = 0; i < count; ++i) {
    TQUSHORT item = 0;
    if (!r.U16(&item)) return TQ_E_FAIL;
    const TQAdminItem* found = FindItem(item);
    const char* subKey = found != nullptr ? found->name : nullptr;
    if (subKey == nullptr) return TQ_E_FAIL;
    std::string value;
    st = ReadCurrentString(context, subKey, "PATH", "", &value);
    if (st != TQ_S_OK) return st;
    reply.push_back(TQADMIN_TYPE_STRING);
    reply.insert(reply.end(), value.begin(), value.end());
    reply.push_back(0);
  }
  const std::size_t following = reply.size() - 2;
  if (following > 0xFFFFu) return TQ_E_BUFTOOSMALL;
  tqbytes::put16(reply.data(), static_cast<std::uint16_t>(following));
  return PutReply(in, reply);
}

bool TQTemplateModuleAdmin::GetStatistic(TQUSHORT id, TQULONG* value) {
  switch (id) {
    case 10: *value = module_->Loads(); return true;
    case 20: *value = module_->CachedCount(); return true;
    default: return false;
  }
}

// Unlike the base's statistics command, every word is gathered before any
// is written: a request that fails (an unknown id too) leaves "outbuf" as it
// was.
TQSTATUS TQTemplateModuleAdmin::GetCounters(ITQValList* in) {
  unsigned char* data = nullptr;
  TQULONG size = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &data, &size);
  if (st != TQ_S_OK) return st;
  TQBlockReader r(data, size);
  TQUSHORT count = 0;
  if (!r.U16(&count)) return TQ_E_FAIL;
  std::vector<unsigned char> reply;
  for (TQUSHORT i = 0; i < count; ++i) {
    TQUSHORT item = 0;
    TQULONG value = 0;
    if (!r.U16(&item) || !GetStatistic(item, &value)) return TQ_E_FAIL;
    tqbytes::append32(&reply, value);
  }
  return PutReply(in, reply);
}

// ---- Exported helpers --------------------------------------------------------------

ITQTemplate* TQCreateTemplate(void) { return new (std::nothrow) TQTemplate(nullptr); }

TQSTATUS TQGetTemplateTagFields(ITQTemplateTag* tag, TQTemplateTagFields* out) {
  if (tag == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQTemplateTagFields> fields;
  TQSTATUS st = TQAs(tag, fields);
  if (st != TQ_S_OK || !fields) return st != TQ_S_OK ? st : TQ_E_FAIL;
  return fields->GetTagFields(out);
}
