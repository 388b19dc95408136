/*
 * Builds identifiers from their parts, from a stream or from text, and saves, loads and deletes
 * the bytes stored under an identifier. Load, Store and Destroy first ask GetFilename for the
 * path, which in turn relies on StoreDir for the root directory. The root directory and the
 * session identifier generator are fetched on first need, published through atomics and kept until
 * the destructor; the mutex guards only that first fetch. File access itself takes no lock.
 */
#include "storemgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "tqbuffer.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqgds.h"
#include "tqlockguard.h"
#include "tqprofile.h"

namespace {

constexpr TQULONG kNameArea = 256;      // file names are built in areas of this size
constexpr TQULONG kMaxFileKey = 127;    // store key bytes that still make a file name
constexpr TQULONG kSessionIdText = 79;  // characters of a session identifier
constexpr char kVersionKey[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0";

// Loops because write may take fewer bytes than asked: with 100 bytes to go and 60 taken, p moves
// by 60 and 40 remain. An interrupted call is repeated, and one that takes nothing counts as
// failure rather than looping forever.
bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

}  // namespace

// Makes one level only, so the parent must exist. A directory already there also yields TQ_E_FAIL,
// which is why GetFilename does not look at the result and a real problem shows when the file is
// opened.
TQSTATUS TQMakeDir(const char* path) {
  if (path == nullptr) return TQ_E_FAIL;
  return ::mkdir(path, 0700) == 0 ? TQ_S_OK : TQ_E_FAIL;
}

TQEBStoreMgr::TQEBStoreMgr(TQEBModule* module) : module_(TQComPtr<TQEBModule>::share(module)) {}

TQEBStoreMgr::~TQEBStoreMgr() {
  module_.reset();
  TQComPtr<ITQSessionIDGen> gen(id_gen_.exchange(nullptr));
  delete[] store_dir_.exchange(nullptr);
}

TQSTATUS TQEBStoreMgr::Register(TQULONG, const char*, ITQObject*) { return TQ_E_FAIL; }
TQSTATUS TQEBStoreMgr::Unregister(TQULONG, ITQObject**) { return TQ_E_FAIL; }
TQSTATUS TQEBStoreMgr::Lookup(TQULONG, ITQObject**) { return TQ_E_FAIL; }

void TQEBStoreMgr::LogFile(TQULONG msgId, const char* name) {
  if (module_) module_->Log(msgId, TQEVENT_ERROR, name);
}

// Takes over the caller's reference to id, which must not be null, whatever st says. st is the
// result of reading into id; on failure *out keeps the null its callers put there.
TQSTATUS TQEBStoreMgr::ReadFilled(TQEBObjectId* id, TQSTATUS st, ITQEBObjectId** out) {
  TQComPtr<TQEBObjectId> held(id);  // adopted: handed out or released here
  // A null object frame leaves the identifier empty: nothing was named.
  if (st == TQ_S_OK && id->IsEmpty()) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return st;
  *out = held.detach();
  return TQ_S_OK;
}

TQSTATUS TQEBStoreMgr::UnmarshalId(ITQInputStream* stream, ITQEBObjectId** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (stream == nullptr) return TQ_E_INVALIDARG;
  TQEBObjectId* id = new (std::nothrow) TQEBObjectId();
  if (id == nullptr) return TQ_E_OUTOFMEMORY;
  return ReadFilled(id, stream->ReadObject(id->AsObject()), out);
}

// The object is written to a packed stream, whose bytes are then turned into text. StringToId runs
// the same steps backwards, so both must use the same stream kind.
TQSTATUS TQEBStoreMgr::IdToString(ITQEBObjectId* id, char* buffer, TQULONG size) {
  if (id == nullptr || buffer == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQOutputStream> os;
  TQSTATUS st = TQCreateOutputStream(TQSTREAM_PACKED, os.put());
  if (st != TQ_S_OK) return st;
  if (!os) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQBuffer> bytes;
  st = os->WriteObject(id);
  if (st == TQ_S_OK) st = os->ToBuffer(bytes.put());
  if (st == TQ_S_OK) st = bytes ? TQBufToString(bytes.get(), buffer, size) : TQ_E_FAIL;
  return st;
}

TQSTATUS TQEBStoreMgr::StringToId(const char* text, ITQEBObjectId** out) {
  if (text == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQBuffer> bytes;
  TQSTATUS st = TQStringToBuf(text, bytes.put());
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQInputStream> is;
  st = TQCreateInputStreamByBuf(TQSTREAM_PACKED, bytes.get(), is.put());
  if (st != TQ_S_OK || !is) return st != TQ_S_OK ? st : TQ_E_OUTOFMEMORY;
  TQEBObjectId* id = new (std::nothrow) TQEBObjectId();
  if (id == nullptr) return TQ_E_OUTOFMEMORY;
  st = is->ReadObject(id->AsObject());
  is.reset();
  bytes.reset();
  return ReadFilled(id, st, out);
}

// The other Create calls end here. The key is checked first because the constructor needs one
// whenever keyLength is not 0; after that, an empty identifier means that its block could not be
// allocated.
TQSTATUS TQEBStoreMgr::CreateObjectId(const GUID* guid, TQULONG type, TQULONG flags1, TQULONG flags2,
                                      TQULONG storeId, const unsigned char* key, TQULONG keyLength,
                                      ITQEBObjectId** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (keyLength != 0 && key == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<TQEBObjectId> id(new (std::nothrow) TQEBObjectId(guid, type, flags1, flags2, storeId, key, keyLength));
  if (!id) return TQ_E_OUTOFMEMORY;
  if (id->IsEmpty()) return TQ_E_OUTOFMEMORY;
  *out = id.detach();
  return TQ_S_OK;
}

TQSTATUS TQEBStoreMgr::CreateHomeId(const GUID& guid, TQULONG flags1, TQULONG flags2, ITQEBObjectId** out) {
  static const unsigned char key = 1;
  return CreateObjectId(&guid, TQEB_ID_HOME, flags1, flags2, 0, &key, 1, out);
}

TQSTATUS TQEBStoreMgr::CreateStatelessBeanId(const GUID& guid, TQULONG flags1, TQULONG flags2,
                                             ITQEBObjectId** out) {
  static const unsigned char key = 2;
  // Bit 0 of flags1 is set whatever the caller passed: 4 becomes 5, and 5 stays 5.
  return CreateObjectId(&guid, TQEB_ID_SESSION, flags1 | 1u, flags2, 0, &key, 1, out);
}

TQSTATUS TQEBStoreMgr::CreateUnnamedId(const GUID& guid, TQULONG type, TQULONG flags1, TQULONG flags2,
                                       TQULONG storeId, ITQEBObjectId** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // The first test spares the lock once the generator is known; the second, under the lock, stops
  // two threads that both saw null from fetching it twice. A failed fetch leaves null behind, so
  // the next call tries again.
  if (id_gen_ == nullptr) {
    TQLockGuard g(lock_);
    if (id_gen_ == nullptr) {
      TQComPtr<ITQObject> sessions;
      ITQContext* ctx = module_ ? module_->Context() : nullptr;
      if (ctx == nullptr) return TQ_E_FAIL;
      TQSTATUS st = ctx->GetObject("IID_ITQModuleSession", 0, 0, 0, sessions.put(), nullptr);
      if (st != TQ_S_OK) return st;
      if (!sessions) return TQ_E_FAIL;
      TQComPtr<ITQSessionIDGen> gen;
      st = sessions.As(gen);
      sessions.reset();
      if (st != TQ_S_OK) return st;
      // The atomic slot holds this reference until the manager goes.
      id_gen_ = gen.detach();
    }
  }
  ITQSessionIDGen* gen = id_gen_.load();
  if (gen == nullptr) return TQ_E_FAIL;
  char text[kSessionIdText + 1] = "";
  TQSTATUS st = gen->NewSessionID(0, kSessionIdText, text);
  if (st != TQ_S_OK) return st;
  text[kSessionIdText] = '\0';
  // The terminating zero is part of the key: a session identifier of 79 characters gives 80 key
  // bytes and a block of 120.
  TQULONG n = TQULONG(std::strlen(text)) + 1;
  return CreateObjectId(&guid, type, flags1, flags2, storeId, reinterpret_cast<unsigned char*>(text), n, out);
}

TQSTATUS TQEBStoreMgr::CreateNamedId(const GUID& guid, TQULONG type, TQULONG flags1, TQULONG flags2,
                                     unsigned char* key, TQULONG keyLength, TQULONG storeId, ITQEBObjectId** out) {
  return CreateObjectId(&guid, type, flags1, flags2, storeId, key, keyLength, out);
}

// Uses the same double check as CreateUnnamedId. The result is kept for the manager's life, so a
// later change of the settings has no effect on it.
TQSTATUS TQEBStoreMgr::StoreDir(std::string* out) {
  if (store_dir_ == nullptr) {
    TQLockGuard g(lock_);
    if (store_dir_ == nullptr) {
      ITQContext* ctx = module_ ? module_->Context() : nullptr;
      char path[kNameArea] = "";
      TQSTATUS st = TQ_E_FAIL;
      if (ctx != nullptr) {
        st = TQGDSCurrentHierGetString(ctx, "EB", "StorePath", path, sizeof path, nullptr, 0, 0x200);
      }
      std::string dir;
      // A StorePath setting wins; a failed or empty lookup falls back to BasePath, so a base of
      // /srv/app gives /srv/app/EBStore. Errors on the fallback way are returned with nothing
      // cached, leaving the next call to try again.
      if (st == TQ_S_OK && path[0] != '\0') {
        dir = path;
      } else {
        TQComPtr<ITQModuleGDS> gds;
        st = TQContextGet(ctx, "IID_ITQModuleGDS", gds.put());
        if (st != TQ_S_OK) return st;
        if (!gds) return TQ_E_FAIL;
        TQComPtr<ITQGDSKey> root;
        st = gds->GetLocalRoot(root.put());
        gds.reset();
        if (st != TQ_S_OK) return st;
        if (!root) return TQ_E_FAIL;
        TQComPtr<ITQGDSKey> version;
        st = root->GetSubKey(kVersionKey, version.put());
        root.reset();
        if (st != TQ_S_OK) return st;
        if (!version) return TQ_E_FAIL;
        char base[kNameArea] = "";
        st = TQGDSGetValueString(version.get(), "BasePath", base, sizeof base, nullptr, 0);
        version.reset();
        if (st != TQ_S_OK) return st;
        dir = std::string(base) + "/" + "EBStore";
      }
      char* copy = new (std::nothrow) char[dir.size() + 1];
      if (copy == nullptr) return TQ_E_OUTOFMEMORY;
      std::memcpy(copy, dir.c_str(), dir.size() + 1);
      store_dir_ = copy;
    }
  }
  const char* dir = store_dir_.load();
  if (dir == nullptr) return TQ_E_FAIL;
  *out = dir;
  return TQ_S_OK;
}

// Makes the directories even when called for Load or Destroy. The buffer is emptied first, so an
// error leaves an empty string in it if size is not 0.
TQSTATUS TQEBStoreMgr::GetFilename(ITQEBObjectId* id, char* buffer, TQULONG size) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  if (size > 0) buffer[0] = '\0';
  if (id == nullptr) return TQ_E_INVALIDARG;
  std::string dir;
  TQSTATUS st = StoreDir(&dir);
  if (st != TQ_S_OK) return st;
  TQMakeDir(dir.c_str());
  GUID guid{};
  if ((st = id->GetGUID(&guid)) != TQ_S_OK) return st;
  char guidText[TQ_GUID_TEXT_SIZE];
  if ((st = TQGUIDToString(guid, guidText, sizeof guidText)) != TQ_S_OK) return st;
  std::string digits;
  for (const char* p = guidText; *p; ++p) {
    if (*p != '{' && *p != '}' && *p != '-') digits += *p;
  }
  std::string classDir = dir + "/" + digits;
  TQMakeDir(classDir.c_str());
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  if ((st = id->GetStoreKey(&key, &keyLength)) != TQ_S_OK) return st;
  if (keyLength > kMaxFileKey) return TQ_E_INVALIDARG;
  char keyText[kNameArea] = "";
  if (keyLength != 0) {
    if (key == nullptr) return TQ_E_INVALIDARG;
    if ((st = TQBytesToString(key, keyLength, keyText, sizeof keyText)) != TQ_S_OK) return st;
  }
  std::size_t keyTextLength = std::strlen(keyText);
  // The two parts need a slash and a closing zero, and the test asks for one byte more than that:
  // with a buffer of 256, directory and key text together may have 253 characters.
  if (std::size_t(size) < classDir.size() + keyTextLength + 3) return TQ_E_INVALIDARG;
  std::string full = classDir + "/" + keyText;
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return TQ_S_OK;
}

TQSTATUS TQEBStoreMgr::Load(ITQEBObjectId* id, ITQBuffer** out) {
  if (id == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  char name[kNameArea];
  TQSTATUS st = GetFilename(id, name, sizeof name);
  if (st != TQ_S_OK) return st;
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // A missing file is told apart from a read failure: it gives TQ_E_NOTUSABLE, as an empty file
  // does below. errno must be read before another call can change it.
  if (fd < 0 && errno == ENOENT) {
    LogFile(TQEB_MSG_NOSTATE, name);
    return TQ_E_NOTUSABLE;
  }
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || std::uint64_t(info.st_size) > 0xFFFFFFFFull) {
    if (fd >= 0) ::close(fd);
    LogFile(TQEB_MSG_READFAILED, name);
    return TQ_E_FAIL;
  }
  if (info.st_size == 0) {
    ::close(fd);
    LogFile(TQEB_MSG_NOSTATE, name);
    return TQ_E_NOTUSABLE;
  }
  TQULONG length = TQULONG(info.st_size);
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  if (!buf) {
    ::close(fd);
    return TQ_E_OUTOFMEMORY;
  }
  if ((st = buf->Alloc(length)) != TQ_S_OK) {
    ::close(fd);
    return st;
  }
  unsigned char* p = buf->GetAddress();
  TQULONG got = 0;
  while (got < length) {
    ssize_t r = ::read(fd, p + got, length - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += TQULONG(r);
  }
  ::close(fd);
  // Ending early means a read error or a file that shrank after fstat; the part already read is
  // released with buf and not handed out.
  if (got < length) {
    LogFile(TQEB_MSG_READFAILED, name);
    return TQ_E_FAIL;
  }
  *out = buf.detach();
  return TQ_S_OK;
}

TQSTATUS TQEBStoreMgr::Store(ITQEBObjectId* id, unsigned char* data, TQULONG length) {
  if (id == nullptr || data == nullptr || length == 0) return TQ_E_INVALIDARG;
  char name[kNameArea];
  TQSTATUS st = GetFilename(id, name, sizeof name);
  if (st != TQ_S_OK) return st;
  // The new state is written aside in the class directory and renamed over
  // the old file once it is complete on disk, so a failed write leaves the
  // state stored before loadable.
  std::string aside = name;
  // Cutting after the last slash keeps the temporary file in the target's directory, as rename
  // cannot cross file systems. mkostemp replaces the six X in place, so aside then holds the real
  // name for rename and unlink.
  aside.resize(aside.rfind('/') + 1);
  aside += ".store.XXXXXX";
  int fd = ::mkostemp(aside.data(), O_CLOEXEC);  // mode 0600
  bool ok = fd >= 0;
  if (ok) {
    ok = WriteAll(fd, data, length) && ::fsync(fd) == 0;
    // close stands first so that the descriptor is closed even after a failed write; its own error
    // also counts.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(aside.c_str(), name) == 0;
    if (!ok) {
      ::unlink(aside.c_str());
    } else {
      // Make the rename itself durable.
      std::string dir = aside.substr(0, aside.rfind('/'));
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
  }
  if (!ok) {
    LogFile(TQEB_MSG_WRITEFAILED, name);
    return TQ_E_FAIL;
  }
  return TQ_S_OK;
}

// A bean with no stored file gives TQ_E_FAIL here, not the TQ_E_NOTUSABLE of Load, and nothing is
// logged.
TQSTATUS TQEBStoreMgr::Destroy(ITQEBObjectId* id) {
  if (id == nullptr) return TQ_E_INVALIDARG;
  char name[kNameArea];
  TQSTATUS st = GetFilename(id, name, sizeof name);
  if (st != TQ_S_OK) return st;
  return ::unlink(name) == 0 ? TQ_S_OK : TQ_E_FAIL;
}
