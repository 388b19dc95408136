// Save mode: store keys written as a REGEDIT4 file.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tqinstallroot.h"
#include "tqmsg.h"
#include "tqobject.h"
#include "tqreg.h"
#include "tqsubkeys.h"

namespace {

// Longest key name, before and after the macro expansion.
constexpr size_t kMaxKeyName = 511;
// First size of the name and data buffers; they grow when the store asks.
constexpr TQULONG kBufferSize = 512;

struct Macro {
  const char* name;
  const char* expansion;
};
constexpr Macro kMacros[] = {
    {"$ORVANE", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez"},
    {"$SDK", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\Enterprise SDK"},
    {"$ODS", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ODS"},
    {"$Enterprise", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez"},
    {"$CCS0", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0"},
    {"$CCS1", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS1"},
    {"$CCS2", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS2"},
    {"$CCS3", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS3"},
    {"$CCS4", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS4"},
    {"$CCS5", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS5"},
    {"$ClassDef", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassDef"},
    {"$ClassImp", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassImp"},
    {"$NameTrans", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\NameTrans"},
    {"$ACL", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\ACL\\DB0"},
    {"$Principal", "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\Principal\\DB0"},
};

// The expansion of the last map_key_name call.
std::string g_mapped;

// A backslash doubled, a double quote after a backslash; every other byte
// as it is.
void put_escaped(const char* s, std::string* out) {
  for (; *s != '\0'; ++s) {
    if (*s == '\\' || *s == '"') out->push_back('\\');
    out->push_back(*s);
  }
}

void put_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), g_stream); }

// One value of `key` at `index` into the buffers, grown as the store asks.
// The status of the store's last answer.
TQSTATUS read_value(ITQGDSKey* key, TQULONG index, std::vector<char>* name, TQULONG* type,
                    std::vector<unsigned char>* data, TQULONG* length) {
  for (int round = 0; round < 8; ++round) {
    TQULONG nameLen = TQULONG(name->size());
    TQULONG dataLen = TQULONG(data->size());
    TQSTATUS st = key->EnumValues(index, name->data(), &nameLen, type, data->data(), &dataLen);
    if (st != TQ_E_BUFTOOSMALL) {
      *length = dataLen;
      return st;
    }
    // Ask for the length needed; without an answer, double.
    TQULONG need = 0, probeName = TQULONG(name->size());
    if (key->EnumValues(index, name->data(), &probeName, type, nullptr, &need) != TQ_S_OK || need <= data->size())
      need = TQULONG(data->size() * 2);
    data->resize(size_t(need) + 1);
    if (probeName >= name->size()) name->resize(size_t(probeName) + 1);
  }
  return TQ_E_BUFTOOSMALL;
}

// The name a symbolic link finally leads to, the link's own target when
// that names nothing yet (a dangling link); `file` itself when it is no link.
// Empty when the links go round.
std::string link_target(const char* file) {
  std::string name = file;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = readlink(name.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return name;
    std::string next(buf.data(), size_t(n));
    if (next.empty()) return name;
    if (next[0] != '/') {
      const size_t slash = name.rfind('/');
      if (slash != std::string::npos) next = name.substr(0, slash + 1) + next;
    }
    name = next;
  }
  errno = ELOOP;
  return std::string();
}

// Where a save goes.  A regular file (or a name not taken yet) is written
// aside, beside it, and the written file replaces it only when the whole
// save succeeded: a failed save leaves the previous backup as it was.  A
// symbolic link stays a link: the file it leads to is written (also one
// that does not exist yet).  A file with other hard links is written in
// place once the whole save stands aside, so that every name keeps the
// one file.  A pipe, a terminal, a device or a name below /dev or /proc is
// written as it is.
class SaveTarget {
 public:
  SaveTarget() = default;
  SaveTarget(const SaveTarget&) = delete;
  SaveTarget& operator=(const SaveTarget&) = delete;
  ~SaveTarget() { Discard(); }

  // Opens the stream; false with errno set when it cannot be.
  bool Open(const char* file) {
    struct stat st {};
    const bool exists = stat(file, &st) == 0;
    // A name of the system's own files ("/dev/stdout" naming whatever the
    // output goes to) is written as it is, like any device.
    const bool special = std::strncmp(file, "/dev/", 5) == 0 || std::strncmp(file, "/proc/", 6) == 0;
    if (special || (exists && !S_ISREG(st.st_mode))) {
      stream_ = std::fopen(file, "w");
      return stream_ != nullptr;
    }
    target_ = link_target(file);
    if (target_.empty()) return false;
    in_place_ = exists && st.st_nlink > 1;
    // The name written aside stays within the directory's longest name.
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (longest <= 0) longest = NAME_MAX;
    constexpr size_t kSuffix = 7;  // ".XXXXXX"
    const size_t keep = size_t(longest) > kSuffix ? std::min(base.size(), size_t(longest) - kSuffix) : 0;
    aside_ = (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) + base.substr(0, keep) +
             ".XXXXXX";
    int fd = mkostemp(aside_.data(), O_CLOEXEC);
    if (fd < 0) {
      int why = errno;
      aside_.clear();
      target_.clear();
      errno = why;
      return false;
    }
    // The new file gets the mode (and, when it can, the owner) of the one
    // it replaces, or what "w" would have given a new file.
    mode_t mode;
    if (exists) {
      mode = st.st_mode & 07777;
      if (st.st_uid != geteuid() || st.st_gid != getegid()) (void)!fchown(fd, st.st_uid, st.st_gid);
    } else {
      mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    (void)fchmod(fd, mode);
    stream_ = fdopen(fd, "w");
    if (stream_ == nullptr) {
      int why = errno;
      close(fd);
      Discard();
      errno = why;
      return false;
    }
    return true;
  }
  FILE* Stream() const { return stream_; }
  // The target is a regular file, replaced only by a whole save.
  bool Aside() const { return !target_.empty(); }
  // A whole save left beside a target that could not be written in place.
  const std::string& Kept() const { return kept_; }

  // Ends the save.  `ok`: everything was saved.  The stream is flushed; a
  // file written aside is synced, renamed over the target and the directory
  // synced, or removed when the save failed.  False with errno set when
  // writing failed.
  bool Finish(bool ok) {
    bool written = std::fflush(stream_) == 0 && !std::ferror(stream_);
    int why = written ? 0 : errno;
    if (written && Aside() && fsync(fileno(stream_)) != 0) {
      written = false;
      why = errno;
    }
    if (std::fclose(stream_) != 0 && written) {
      written = false;
      why = errno;
    }
    stream_ = nullptr;
    if (Aside()) {
      if (ok && written && in_place_) {
        if (!CopyInPlace()) {
          written = false;
          why = errno;
          // The target may be cut now: the whole save stays beside it.
          kept_ = aside_;
          aside_.clear();
        }
      } else if (ok && written && rename(aside_.c_str(), target_.c_str()) != 0) {
        written = false;
        why = errno;
      }
      if (ok && written) {
        if (!in_place_) aside_.clear();  // renamed: nothing left to remove
        SyncDir();
      }
      Discard();
    }
    errno = why;
    return written;
  }

 private:
  void Discard() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (!aside_.empty()) unlink(aside_.c_str());
    aside_.clear();
  }
  // Writes the file written aside over the target's own contents.
  bool CopyInPlace() {
    int in = open(aside_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
      int why = errno;
      close(in);
      errno = why;
      return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = write(out, buf + done, size_t(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        done += w;
      }
      if (!ok) break;
    }
    int why = ok ? 0 : errno;
    if (ok && fsync(out) != 0) {
      ok = false;
      why = errno;
    }
    if (close(out) != 0 && ok) {
      ok = false;
      why = errno;
    }
    close(in);
    errno = why;
    return ok;
  }
  // The rename survives a power loss only once the directory is synced.
  void SyncDir() {
    size_t slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    (void)fsync(d);
    close(d);
  }

  FILE* stream_ = nullptr;
  std::string target_;     // the regular file replaced; empty when written directly
  std::string aside_;      // the file written beside it until the rename
  bool in_place_ = false;  // the target has other hard links: copied over, not renamed
  std::string kept_;
};

}  // namespace

const char* map_key_name(const char* name) {
  if (name == nullptr) return nullptr;
  const char* slash = std::strchr(name, '\\');
  size_t head = slash != nullptr ? size_t(slash - name) : std::strlen(name);
  for (const Macro& m : kMacros) {
    if (std::strlen(m.name) != head || strncasecmp(m.name, name, head) != 0) continue;
    g_mapped = m.expansion;
    if (slash != nullptr && slash[1] != '\0') {
      g_mapped += '\\';
      g_mapped += slash + 1;
    }
    return g_mapped.c_str();
  }
  return nullptr;
}

void fix_key_name(const char* src, char* dst) {
  while (*src == '\\') ++src;
  char* out = dst;
  while (*src != '\0') {
    if (src[0] == '\\' && src[1] == '\\') {
      *out++ = '\\';
      src += 2;
    } else {
      *out++ = *src++;
    }
  }
  while (out > dst + 1 && out[-1] == '\\') --out;
  *out = '\0';
}

int savekey(ITQGDSKey* parent, const char* prefix, const char* name) {
  if (parent == nullptr || name == nullptr || name[0] == '\0') return 0;
  TQComPtr<ITQGDSKey> key;
  std::string path = std::string(prefix) + "\\" + name;
  if (parent->GetSubKey(name, key.put()) != TQ_S_OK || !key) {
    // A key named by mistake must not pass for an empty backup.
    printmsg(REGMSG_SAVE_KEY_MISSING, TQ_ARG_STRING, path.c_str(), ~TQULONG(0));
    return 1;
  }
  int result = 0;
  put_line("[" + path + "]\n");
  std::vector<char> vname(kBufferSize);
  std::vector<unsigned char> data(kBufferSize);
  for (TQULONG i = 0;; ++i) {
    TQULONG type = 0, length = 0;
    TQSTATUS st = read_value(key.get(), i, &vname, &type, &data, &length);
    if (st == TQ_E_BUFTOOSMALL) {
      // The store would not hand the value out whole: say so rather than
      // end the key's values there.
      printmsg(REGMSG_SAVE_VALUE_UNREADABLE, TQ_ARG_STRING, path.c_str(), TQ_ARG_LONG, TQLONG(i), TQ_ARG_HEX, st,
               ~TQULONG(0));
      result = 1;
      continue;
    }
    if (st != TQ_S_OK) break;
    vname.back() = '\0';
    std::string line = "\"";
    if (type == TQGDS_TYPE_STRING) {
      std::string text(reinterpret_cast<const char*>(data.data()), std::min<size_t>(length, data.size()));
      text = text.c_str();
      if (text.find('\r') != std::string::npos) {
        // A load refuses a carriage return inside a line: the file would not
        // load back.
        printmsg(REGMSG_SAVE_CR_STRING, TQ_ARG_STRING, path.c_str(), TQ_ARG_STRING, vname.data(), ~TQULONG(0));
        result = 1;
        continue;
      }
      put_escaped(vname.data(), &line);
      line += "\"=\"";
      put_escaped(text.c_str(), &line);
      line += "\"\n";
    } else if (type == TQGDS_TYPE_DWORD) {
      TQULONG n = 0;
      std::memcpy(&n, data.data(), sizeof n);
      char digits[16];
      std::snprintf(digits, sizeof digits, "%08x", unsigned(n));
      put_escaped(vname.data(), &line);
      line += "\"=dword:";
      line += digits;
      line += "\n";
    } else {
      continue;
    }
    put_line(line);
  }
  put_line("\n");
  // A long name grows the buffer, up to 128 times its first size.
  TQWalkSubKeyNames<kBufferSize, 7>(key.get(), [&](const char* sub) {
    if (savekey(key.get(), path.c_str(), sub) != 0) result = 1;
    return true;
  });
  return result;
}

int mainbody_save(int argc, char** argv, int first) {
  if (first > argc - 2) {
    std::fputs("usage: regcmd -save [filename] [keyname1] [keyname2] ... [keynameN]\n", g_msgOut);
    return 1;
  }
  const char* file = argv[first];
  // Every key named is looked up before the file is touched: a mistyped
  // name must not cost the previous backup.
  int result = 0;
  std::vector<std::string> keys;
  for (int i = first + 1; i < argc; ++i) {
    const char* operand = argv[i];
    const char* mapped = map_key_name(operand);
    const char* name = mapped != nullptr ? mapped : operand;
    if (std::strlen(operand) > kMaxKeyName || std::strlen(name) > kMaxKeyName) {
      std::string head(operand, std::min<size_t>(std::strlen(operand), 40));
      printmsg(REGMSG_SAVE_NAME_TOO_LONG, TQ_ARG_STRING, head.c_str(), TQ_ARG_LONG, TQLONG(kMaxKeyName),
               ~TQULONG(0));
      result = 1;
      continue;
    }
    char cleaned[kMaxKeyName + 1];
    fix_key_name(name, cleaned);
    TQComPtr<ITQGDSKey> key;
    if (cleaned[0] == '\0' || g_pKeyRoot->GetSubKey(cleaned, key.put()) != TQ_S_OK || !key) {
      std::string path = std::string("HKEY_LOCAL_MACHINE\\") + cleaned;
      printmsg(REGMSG_SAVE_KEY_MISSING, TQ_ARG_STRING, path.c_str(), ~TQULONG(0));
      result = 1;
      continue;
    }
    keys.emplace_back(cleaned);
  }
  if (result != 0) {
    printmsg(REGMSG_SAVE_KEPT, TQ_ARG_STRING, file, ~TQULONG(0));
    return result;
  }
  // The registry file in use, under any name (a link, another hard link),
  // is never written over: the store could not open what a save leaves.
  struct stat live {
  }, named{};
  const std::string store = std::string(TQInstallRoot()) + "/registry/reg.dat";
  if (stat(store.c_str(), &live) == 0 && stat(file, &named) == 0 && live.st_dev == named.st_dev &&
      live.st_ino == named.st_ino) {
    printmsg(REGMSG_SAVE_LIVE_STORE, TQ_ARG_STRING, file, ~TQULONG(0));
    return 1;
  }
  SaveTarget out;
  if (!out.Open(file)) {
    std::fprintf(g_msgOut, "error: could not open file for writing: %s\n", file);
    return 1;
  }
  g_stream = out.Stream();
  put_line("REGEDIT4\n");
  put_line("\n");
  for (const std::string& key : keys) {
    std::fprintf(g_msgOut, "saving: %s\n", key.c_str());
    if (savekey(g_pKeyRoot, "HKEY_LOCAL_MACHINE", key.c_str()) != 0) result = 1;
  }
  g_stream = nullptr;
  if (!out.Finish(result == 0)) {
    printmsg(REGMSG_SAVE_WRITE_ERROR, TQ_ARG_STRING, file, TQ_ARG_STRING, std::strerror(errno), ~TQULONG(0));
    result = 1;
  }
  if (!out.Kept().empty()) {
    std::fprintf(g_msgOut, "error: the whole save is kept in %s\n", out.Kept().c_str());
  } else if (result != 0 && out.Aside()) {
    printmsg(REGMSG_SAVE_KEPT, TQ_ARG_STRING, file, ~TQULONG(0));
  }
  return result;
}
