/*
 * Carries out the administration commands of the bean module. ExecuteCmd picks a handler by
 * command number; the handler decodes the packed request in "inbuf", works through the meta
 * manager, the defaults, the activator or the descriptor utility, and packs its answer for
 * "outbuf". Those first three helpers come in through the Set methods and a command that needs a
 * missing one fails, while the descriptor utility is fetched from the context on first use.
 * Answers begin with a head of a length and a status, and most handlers write it first as
 * abandoned and overwrite it once the outcome is known.
 */
#include "ebadmin.h"

#include <cstring>
#include <new>
#include <string>

#include "tqblock.h"
#include "tqbuffer.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcore.h"
#include "tqeventlog.h"
#include "meta.h"
#include "tqgds.h"
#include "tqsubkeys.h"

namespace {

constexpr TQSTATUS kAbandoned = TQ_E_NOCLASS;  // 0x80240011: the head before the work is done
constexpr TQULONG kHeadSize = 6;               // u16 length, u32 status
constexpr TQULONG kGuidSize = 16;
constexpr TQULONG kMaxHeadLength = 0xFFFF;

// A buffer of the command's list, read (TQBlockReader) or written
// (TQBlockWriter) with bounds.
template <class Cursor>
TQSTATUS Buffer(ITQValList* list, const char* key, Cursor* cursor) {
  unsigned char* data = nullptr;
  TQULONG size = 0;
  TQSTATUS st = TQAdminGetBuffer(list, key, &data, &size);
  // The cursor is replaced only on success; after a failure it still covers whatever the caller
  // set it up with.
  if (st == TQ_S_OK) *cursor = Cursor(data, size);
  return st;
}

// The request's buffer "inbuf".
TQSTATUS Request(ITQValList* list, TQBlockReader* in) { return Buffer(list, "inbuf", in); }

// The caller's answer buffer "outbuf".
TQSTATUS Answer(ITQValList* list, TQBlockWriter* out) { return Buffer(list, "outbuf", out); }

// The answer head of a specific command, set over the head written first.
void WriteHead(TQBlockWriter& out, TQULONG length, TQSTATUS status) {
  // The length counts the bytes after the u16 itself, so a bare head says 4 and a head followed by
  // a GUID says 4 + 16 = 20. Values above 0xFFFF would be cut by the cast, so callers have to stay
  // below that.
  out.Set16(0, static_cast<TQUSHORT>(length));
  out.Set32(2, status);
}

// The answer buffer of a specific command with its head saying the command
// was abandoned until it says otherwise: the buffer's status, or
// 0x80240018, with nothing written, when not even the head fits.
TQSTATUS StartAnswer(ITQValList* list, TQBlockWriter* out) {
  TQSTATUS st = Answer(list, out);
  if (st != TQ_S_OK) return st;
  if (out->Room() < kHeadSize) return TQ_E_BUFTOOSMALL;
  // A handler that returns before it reaches WriteHead, for example because "inbuf" is missing,
  // leaves this head as its answer: length 0 and the abandoned status.
  out->U16(0);
  out->U32(kAbandoned);
  return TQ_S_OK;
}

// A GUID in network order, given back in host order.
bool ReadGuid(TQBlockReader& in, GUID* g) {
  const unsigned char* bytes = nullptr;
  if (!in.Run(&bytes, kGuidSize)) return false;
  // Copied rather than cast, because the bytes can lie at any offset in the request and need not
  // be aligned for a GUID.
  std::memcpy(g, bytes, kGuidSize);
  TQntohGUID(g);
  return true;
}

// A GUID written in network order.
bool WriteGuid(TQBlockWriter& out, const GUID& g) {
  GUID net = g;
  TQhtonGUID(&net);
  return out.Bytes(&net, kGuidSize);
}

// The GUID text of a store value (at most 64 bytes) read as a GUID.
bool GuidOfText(const unsigned char* data, TQULONG length, GUID* out) {
  char text[65];
  // The stored value need not end in a zero byte, so it is copied and terminated here; 64 bytes of
  // text plus the terminator fill the array exactly.
  TQULONG n = length < 64 ? length : 64;
  std::memcpy(text, data, n);
  text[n] = '\0';
  return TQStringToGUID(text, out) == TQ_S_OK;
}

// A bean name as a store path: its dots, else its slashes, become "//".
std::string StorePath(const char* name) {
  // Dots win: slashes are turned only when the name has no dot. "a.b" and "a/b" both give "a//b",
  // but "a.b/c" gives "a//b/c". The name must not be null.
  char* massaged = massageForGDS(name, '.');
  if (massaged == nullptr) massaged = massageForGDS(name, '/');
  if (massaged == nullptr) return name;
  std::string path(massaged);
  delete[] massaged;
  return path;
}

}  // namespace

// Returns null when there is nothing to replace or no memory for the result; otherwise the text
// comes from new[] and the caller has to delete[] it, as StorePath does.
char* massageForGDS(const char* name, char separator) {
  // strchr finds the terminator when asked for '\0', so that separator needs its own test.
  if (name == nullptr || std::strchr(name, separator) == nullptr || separator == '\0') return nullptr;
  std::string path;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == separator) {
      path += "//";
    } else {
      path += *p;
    }
  }
  char* text = new (std::nothrow) char[path.size() + 1];
  if (text != nullptr) std::memcpy(text, path.c_str(), path.size() + 1);
  return text;
}

TQEBModuleAdmin::TQEBModuleAdmin(TQEBModule* module, ITQContext* context)
    : TQAdmin("EB Basic", "provides access to EB services", module ? module->AsObject() : nullptr, context),
      module_(module) {}

TQEBModuleAdmin::~TQEBModuleAdmin() {
  meta_.reset();
  defaults_.reset();
  activator_.reset();
  dd_util_.reset();
}

namespace {

template <class I>
TQSTATUS Keep(TQComPtr<I>* slot, I* object) {
  // A null object is refused and the slot keeps what it held; any other object takes a new
  // reference and replaces the old one.
  if (object == nullptr) return TQ_E_NOCLASS;
  *slot = TQComPtr<I>::share(object);
  return TQ_S_OK;
}

}  // namespace

TQSTATUS TQEBModuleAdmin::SetMetaMgr(ITQEBMetaMgr* mgr) { return Keep(&meta_, mgr); }
TQSTATUS TQEBModuleAdmin::SetMetaAdmin(ITQEBMetaAdmin* defaults) { return Keep(&defaults_, defaults); }
TQSTATUS TQEBModuleAdmin::SetActivatorCB(ITQEBActivatorCB* activator) { return Keep(&activator_, activator); }

TQSTATUS TQEBModuleAdmin::BindDDUtil() {
  // Only a successful fetch is kept, so after a failure the next descriptor command tries again,
  // and after a success the context is not asked any more.
  if (dd_util_) return TQ_S_OK;
  if (context_ == nullptr) return TQ_E_FAIL;
  TQComPtr<ITQEBDeploymentDescriptorUtil> util;
  TQSTATUS st = TQContextGet(context_, "IID_ITQEBDeploymentDescriptorUtil", util.put());
  if (st != TQ_S_OK) return st;
  if (!util) return TQ_E_NOCLASS;
  dd_util_ = std::move(util);
  return TQ_S_OK;
}

TQSTATUS TQEBModuleAdmin::NegotiateHomeAdmin(const GUID& bean, ITQEBHomeAdmin** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // Asking for a home goes through the activator, so even a command that only reads a counter can
  // cause the class to be bound and its home created.
  if (!activator_) return TQ_E_NOCLASS;
  TQComPtr<ITQEBHome> home;
  TQSTATUS st = activator_->GetEBHome(bean, home.put());
  if (st != TQ_S_OK || !home) return st;
  st = TQAs(home.get(), out);
  // The caller's pointer is cleared so that a failed query cannot leave a value there that would
  // be released later.
  if (st != TQ_S_OK) *out = nullptr;
  return st;
}

TQSTATUS TQEBModuleAdmin::ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out,
                                     ITQContext* context) {
  if (in == nullptr || out == nullptr || context == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st;
  if (kind & TQADMIN_KIND_SPECIFIC) {
    using R = TQSTATUS (ITQEBHomeAdmin::*)(TQULONG*);
    // Maps commands 13 to 23 to the getter and the log message of each. The rows are indexed by
    // cmd - 13, so they must stay in command order without gaps: command 15 takes row 2,
    // GetEBObjectPoolMax. The message numbers do not follow that order.
    struct Reader {
      R reader;
      TQULONG msg;
    };
    static const Reader kReaders[] = {
        {&ITQEBHomeAdmin::GetEBObjectFreePoolMax, 0x80a10017u},          // 13
        {&ITQEBHomeAdmin::GetEBImplFreePoolMax, 0x80a10019u},            // 14
        {&ITQEBHomeAdmin::GetEBObjectPoolMax, 0x80a10018u},              // 15
        {&ITQEBHomeAdmin::GetEBImplPoolMax, 0x80a1001au},                // 16
        {&ITQEBHomeAdmin::GetCurrentEBObjectPoolSize, 0x80a1001bu},      // 17
        {&ITQEBHomeAdmin::GetCurrentEBImplPoolSize, 0x80a1001cu},        // 18
        {&ITQEBHomeAdmin::GetEBObjectPoolAllocErrorCount, 0x80a1001du},  // 19
        {&ITQEBHomeAdmin::GetEBImplPoolAllocErrorCount, 0x80a1001eu},    // 20
        {&ITQEBHomeAdmin::GetSystemExceptionCount, 0x80a1001fu},         // 21
        {&ITQEBHomeAdmin::GetApplicationExceptionCount, 0x80a10020u},    // 22
        {&ITQEBHomeAdmin::GetSessionTimerInterval, 0x80a10021u},         // 23
    };
    TQULONG msg;
    switch (cmd) {
      case TQEB_CMD_ENUMEJBS:
        st = EnumEJBs(in);
        msg = TQEB_MSG_ENUMEJBS;
        break;
      case TQEB_CMD_GETDD:
        st = GetDeploymentDescriptor(in, out);
        msg = TQEB_MSG_GETDD;
        break;
      case TQEB_CMD_UPDATEDD:
        st = UpdateDeploymentDescriptor(in);
        msg = TQEB_MSG_UPDATEDD;
        break;
      case TQEB_CMD_GETGUID:
        st = GetGUID(in);
        msg = TQEB_MSG_GETGUID;
        break;
      case TQEB_CMD_GETALLHOME:
        st = GetAllHome(in);
        msg = TQEB_MSG_GETALLHOME;
        break;
      default:
        // This range has to match the rows of kReaders, as it is the only bound on the index
        // below. A number outside it returns at once and is not logged.
        if (cmd < 13 || cmd > 23) return TQ_E_FAIL;
        st = GetHomeValue(in, kReaders[cmd - 13].reader);
        msg = kReaders[cmd - 13].msg;
        break;
    }
    // Logged before the status is tested, so failed commands appear in the log with their status
    // too.
    if (module_ != nullptr) module_->Log(msg, TQEVENT_INFO, TQMsgHex{st});
  } else if (cmd == TQEB_CMD_SETVALUES) {
    st = SetValues(in);
  } else if (cmd == TQEB_CMD_GETDEFAULTS) {
    st = GetDefaults(in);
  } else {
    return TQ_E_NOCLASS;
  }
  // Only a command that succeeded here goes on to the base class, whose status then becomes the
  // result.
  if (st != TQ_S_OK) return st;
  return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
}

TQSTATUS TQEBModuleAdmin::NameRoot(ITQGDSKey** out) {
  *out = nullptr;
  if (!meta_) return TQ_E_INVALIDARG;
  return meta_->GetNameRoot(nullptr, 0, out);
}

// --- command 10 ---------------------------------------------------------------

TQSTATUS TQEBModuleAdmin::EnumEJBs(ITQValList* in) {
  TQBlockWriter out;
  TQSTATUS st = StartAnswer(in, &out);
  if (st != TQ_S_OK) return st;
  constexpr TQULONG kFixed = kHeadSize + 4;  // head and count
  // Reserves the place of the count, right after the head at offset 6; finish fills it in when the
  // number of entries is known.
  if (!out.U32(0)) {
    WriteHead(out, 4, TQ_E_BUFTOOSMALL);
    return TQ_E_BUFTOOSMALL;
  }
  TQBlockReader inb(nullptr, 0);
  st = Request(in, &inb);
  if (st != TQ_S_OK) return st;
  // Closes the answer. The length is 8 plus the entry bytes: 4 for the status and 4 for the count.
  // Failures pass 0 and 0, so entries already written fall outside the stated length and the
  // caller sees no partial list.
  auto finish = [&](TQSTATUS status, TQULONG count, TQULONG bytes) {
    WriteHead(out, 8 + bytes, status);
    out.Set32(kHeadSize, count);
    return status;
  };
  const char* name = nullptr;
  if (!inb.String(&name)) return finish(TQ_E_FAIL, 0, 0);

  TQComPtr<ITQGDSKey> key;
  st = NameRoot(key.put());
  if (st != TQ_S_OK || !key) return finish(st, 0, 0);
  // An empty name lists the root itself; any other name is followed to its sub-key first.
  if (name[0] != '\0') {
    TQComPtr<ITQGDSKey> sub;
    st = key->GetSubKey(StorePath(name).c_str(), sub.put());
    if (st != TQ_S_OK) return finish(st, 0, 0);
    if (sub) key = std::move(sub);
  }

  TQULONG count = 0;
  st = TQ_S_OK;
  auto append = [&](const char* entry, const GUID& guid) -> TQSTATUS {
    std::size_t length = std::strlen(entry) + 1;
    if (out.Size() - kHeadSize + length + kGuidSize > kMaxHeadLength) return TQ_E_FAIL;  // the u16 cannot say it
    // Name and GUID are checked together so that an entry is written whole or not at all. The name
    // "ab" needs 3 + 16 = 19 bytes.
    if (out.Room() < length + kGuidSize) return TQ_E_BUFTOOSMALL;
    out.Bytes(entry, length);
    WriteGuid(out, guid);
    ++count;
    return TQ_S_OK;
  };
  // The sub-folders of the path.
  TQWalkSubKeyNames(key.get(), [&](const char* entry) {
    // A folder has no GUID of its own, so the null one is sent in its place to tell it from a
    // bean.
    st = append(entry, IID_INULL);
    return st == TQ_S_OK;
  });
  // The beans of the path: values holding GUID texts; others are skipped.
  for (TQULONG i = 0; st == TQ_S_OK; ++i) {
    // The size passed is one less than the array, which was zeroed, so the name stays terminated
    // even if all 256 bytes are used.
    char entry[257] = {};
    unsigned char data[64];
    TQULONG nameSize = 256, type = 0, dataSize = sizeof data;
    TQSTATUS est = key->EnumValues(i, entry, &nameSize, &type, data, &dataSize);
    if (est == TQ_E_BUFTOOSMALL) continue;  // longer than a GUID text: not a bean
    // Any other status ends the loop without touching st, so running out of values still counts as
    // success and the entries found so far are answered.
    if (est != TQ_S_OK) break;
    GUID guid{};
    if (!GuidOfText(data, dataSize, &guid)) continue;
    st = append(entry, guid);
  }
  key.reset();
  if (st != TQ_S_OK) return finish(st, 0, 0);
  // With the single entry "ab" the writer holds 10 + 19 = 29 bytes: 19 go in as entry bytes and
  // the head says 27, which is everything after the u16.
  return finish(TQ_S_OK, count, TQULONG(out.Size() - kFixed));
}

// --- command 24 ---------------------------------------------------------------

TQSTATUS TQEBModuleAdmin::GetGUID(ITQValList* in) {
  TQBlockWriter out;
  TQSTATUS st = StartAnswer(in, &out);
  if (st != TQ_S_OK) return st;
  TQBlockReader inb(nullptr, 0);
  st = Request(in, &inb);
  if (st != TQ_S_OK) return st;
  const char* name = nullptr;
  if (!inb.String(&name)) {
    WriteHead(out, 4, TQ_E_FAIL);
    return TQ_E_FAIL;
  }
  TQComPtr<ITQGDSKey> key;
  st = NameRoot(key.put());
  if (st != TQ_S_OK || !key) {
    WriteHead(out, 4, st);
    return st;
  }
  std::string path = StorePath(name);
  std::string keyPath, valueName = path;
  // The part after the last "//" is the value's name and the part before it the key that holds it.
  // "a.b.c" becomes "a//b//c", so value "c" is read under "a//b"; a plain "c" leaves the key path
  // empty and is read at the root.
  std::string::size_type cut = path.rfind("//");
  if (cut != std::string::npos) {
    keyPath = path.substr(0, cut);
    valueName = path.substr(cut + 2);
  }
  if (!keyPath.empty()) {
    TQComPtr<ITQGDSKey> sub;
    st = key->GetSubKey(keyPath.c_str(), sub.put());
    if (st != TQ_S_OK) {
      key.reset();
      WriteHead(out, 4, st);
      return st;
    }
    if (sub) key = std::move(sub);
  }
  unsigned char data[64];
  TQULONG type = 0, size = sizeof data;
  st = key->GetValue(valueName.c_str(), &type, data, &size);
  key.reset();
  GUID guid{};
  // A value that can be read but does not hold a GUID text is a failure here, while EnumEJBs just
  // skips such values.
  if (st == TQ_S_OK && !GuidOfText(data, size, &guid)) st = TQ_E_FAIL;
  if (st != TQ_S_OK) {
    WriteHead(out, 4, st);
    return st;
  }
  if (!WriteGuid(out, guid)) {
    WriteHead(out, 4, TQ_E_BUFTOOSMALL);
    return TQ_E_BUFTOOSMALL;
  }
  WriteHead(out, 4 + kGuidSize, TQ_S_OK);
  return TQ_S_OK;
}

// --- commands 11 and 12 ---------------------------------------------------------

TQSTATUS TQEBModuleAdmin::GetDeploymentDescriptor(ITQValList* in, ITQValList* out) {
  // The status is dropped on purpose of the test below: whatever went wrong, a missing utility
  // gives the same error. Unlike the other handlers this one makes its own answer buffer, so no
  // abandoned head is written and an early failure leaves the output list without one.
  BindDDUtil();
  if (!dd_util_) return TQ_E_INVALIDARG;
  TQBlockReader inb(nullptr, 0);
  TQSTATUS st = Request(in, &inb);
  if (st != TQ_S_OK) return st;
  GUID bean{};
  if (!ReadGuid(inb, &bean)) return TQ_E_FAIL;
  unsigned char* bytes = nullptr;
  TQULONG length = 0;
  st = dd_util_->GetSerializedDeploymentDescriptor(bean, 0, &bytes, &length);
  if (st != TQ_S_OK) return st;
  // Without bytes the length cannot be relied on, so an empty descriptor is answered.
  if (bytes == nullptr) length = 0;
  // The head's u16 counts the bytes after it: a longer descriptor cannot be answered.
  if (length > kMaxHeadLength - 8) return TQ_E_FAIL;
  TQComPtr<ITQBuffer> buffer(TQCreateBuffer());
  if (!buffer) return TQ_E_OUTOFMEMORY;
  // The answer takes 10 + length bytes, so the extra 128 cover the head and the length field.
  if (buffer->Alloc(length + 128) != TQ_S_OK || buffer->GetAddress() == nullptr) return TQ_E_OUTOFMEMORY;
  // The answer buffer goes into the output list as an object; the list holds it.
  st = TQSetValList(out, "outbuf", TQVT_UNKNOWN,
                    reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(buffer.get())));
  TQBlockWriter answer(buffer->GetAddress(), buffer->GetSize());
  // The 8 stands for the status and the descriptor's own length field. A descriptor of 100 bytes
  // gives 108 here and 110 bytes in all.
  answer.U16(8 + length);
  answer.U32(st);
  answer.U32(length);
  answer.Bytes(bytes, length);
  return st;
}

TQSTATUS TQEBModuleAdmin::UpdateDeploymentDescriptor(ITQValList* in) {
  TQBlockWriter out;
  TQSTATUS st = StartAnswer(in, &out);
  if (st != TQ_S_OK) return st;
  BindDDUtil();
  if (!dd_util_) {
    WriteHead(out, 4, TQ_E_INVALIDARG);
    return TQ_E_INVALIDARG;
  }
  TQBlockReader inb(nullptr, 0);
  st = Request(in, &inb);
  if (st != TQ_S_OK) return st;
  TQULONG length1 = 0, length2 = 0;
  const unsigned char *block1 = nullptr, *block2 = nullptr;
  // The request is two blocks, each behind its u32 length. The order of the tests matters, since
  // each Run uses the length read just before it; if anything is cut short the utility is not
  // called at all.
  const bool whole = inb.U32(&length1) && inb.Run(&block1, length1) && inb.U32(&length2) &&
                     inb.Run(&block2, length2);
  // The utility's face takes the request's own bytes, which it only reads.
  st = whole ? dd_util_->UpdateSerializedDeploymentDescriptor(const_cast<unsigned char*>(block1), length1,
                                                              const_cast<unsigned char*>(block2), length2)
             : TQ_E_FAIL;
  WriteHead(out, 4, st);
  return st;
}

// --- commands 13 to 23 and 25 ----------------------------------------------------

TQSTATUS TQEBModuleAdmin::GetHomeValue(ITQValList* in, TQSTATUS (ITQEBHomeAdmin::*reader)(TQULONG*)) {
  TQBlockWriter out;
  TQSTATUS st = StartAnswer(in, &out);
  if (st != TQ_S_OK) return st;
  // Checked before any work so that no home is brought up for an answer that cannot be returned,
  // and so that the value written at the end has its room.
  if (out.Room() < 4) {
    WriteHead(out, 4, TQ_E_BUFTOOSMALL);
    return TQ_E_BUFTOOSMALL;
  }
  TQBlockReader inb(nullptr, 0);
  st = Request(in, &inb);
  if (st != TQ_S_OK) return st;
  GUID bean{};
  TQULONG value = 0;
  if (!ReadGuid(inb, &bean)) {
    st = TQ_E_FAIL;
  } else {
    TQComPtr<ITQEBHomeAdmin> home;
    st = NegotiateHomeAdmin(bean, home.put());
    if (st == TQ_S_OK && home) {
      st = (home.get()->*reader)(&value);
      // A getter that failed may have left something in the value; the answer then carries 0
      // beside the error status.
      if (st != TQ_S_OK) value = 0;
    }
  }
  out.U32(value);
  // The value is sent on failure as well, so the length is 8 in both cases.
  WriteHead(out, 8, st);
  return st;
}

TQSTATUS TQEBModuleAdmin::GetAllHome(ITQValList* in) {
  TQBlockWriter out;
  TQSTATUS st = StartAnswer(in, &out);
  if (st != TQ_S_OK) return st;
  TQBlockReader inb(nullptr, 0);
  st = Request(in, &inb);
  if (st != TQ_S_OK) return st;
  GUID bean{};
  if (!ReadGuid(inb, &bean)) {
    WriteHead(out, 4, TQ_E_FAIL);
    return TQ_E_FAIL;
  }
  TQComPtr<ITQEBHomeAdmin> home;
  st = NegotiateHomeAdmin(bean, home.put());
  TQULONG values = 0;
  if (st == TQ_S_OK && home) {
    using R = TQSTATUS (ITQEBHomeAdmin::*)(TQULONG*);
    // The answer holds bare numbers without codes, so this order is part of its format. It differs
    // from the command order: the value of command 15 comes before that of command 14.
    static const R kOrder[] = {
        &ITQEBHomeAdmin::GetEBObjectFreePoolMax,         &ITQEBHomeAdmin::GetEBObjectPoolMax,
        &ITQEBHomeAdmin::GetEBImplFreePoolMax,           &ITQEBHomeAdmin::GetEBImplPoolMax,
        &ITQEBHomeAdmin::GetCurrentEBObjectPoolSize,     &ITQEBHomeAdmin::GetCurrentEBImplPoolSize,
        &ITQEBHomeAdmin::GetEBObjectPoolAllocErrorCount, &ITQEBHomeAdmin::GetEBImplPoolAllocErrorCount,
        &ITQEBHomeAdmin::GetSystemExceptionCount,        &ITQEBHomeAdmin::GetApplicationExceptionCount,
        &ITQEBHomeAdmin::GetSessionTimerInterval,
    };
    for (R reader : kOrder) {
      TQULONG value = 0;
      st = (home.get()->*reader)(&value);
      if (st != TQ_S_OK) break;
      // Running out of room keeps the values already written. An 18-byte buffer takes the head and
      // three values, and the head then says 4 + 4 * 3 = 16 with the too-small status; all eleven
      // values give a length of 48.
      if (!out.U32(value)) {
        st = TQ_E_BUFTOOSMALL;
        break;
      }
      ++values;
    }
  }
  home.reset();
  WriteHead(out, 4 + 4 * values, st);
  return st;
}

// --- command 100 ------------------------------------------------------------------

TQSTATUS TQEBModuleAdmin::SetBeanValue(const GUID& bean, TQUSHORT code, unsigned char tag, TQULONG value) {
  TQComPtr<ITQEBHomeAdmin> home;
  TQSTATUS st = NegotiateHomeAdmin(bean, home.put());
  if (st != TQ_S_OK || !home) return st;
  // The resets need the value tag too, although they ignore the number that comes with it.
  if (tag != TQEB_TAG_VALUE) return TQ_E_FAIL;
  switch (code) {
    case 100: st = home->SetEBObjectFreePoolMax(value); break;
    case 101: st = home->SetEBImplFreePoolMax(value); break;
    case 102: st = home->SetEBObjectPoolMax(value); break;
    case 103: st = home->SetEBImplPoolMax(value); break;
    case 106: st = home->ResetEBObjectPoolAllocErrorCount(); break;
    case 107: st = home->ResetEBImplPoolAllocErrorCount(); break;
    case 108: st = home->ResetSystemExceptionCount(); break;
    case 109: st = home->ResetApplicationExceptionCount(); break;
    // SetValues lets only the codes of IsBeanCode through, so 110 is the one code that arrives
    // here. A new bean code needs its own case as well as a place in IsBeanCode.
    default: st = home->SetSessionTimerInterval(value); break;  // 110
  }
  return st;
}

TQSTATUS TQEBModuleAdmin::SetDefault(TQUSHORT code, unsigned char tag, TQULONG value) {
  if (!defaults_) return TQ_E_INVALIDARG;
  if (tag != TQEB_TAG_VALUE) return TQ_E_FAIL;
  const TQEBMetaDefault* d = TQEBMetaDefaultOfCode(code);
  // The table row holds member pointers for the setter and the getter, so SetDefault and
  // GetDefault accept the same codes.
  if (d == nullptr) return TQ_E_FAIL;
  return (defaults_.get()->*d->set)(value);
}

namespace {

// Codes 104 and 105 are left out, so SetValues goes on to test them as default codes.
bool IsBeanCode(TQUSHORT code) { return (code >= 100 && code <= 103) || (code >= 106 && code <= 110); }
bool IsDefaultCode(TQUSHORT code) { return TQEBMetaDefaultOfCode(code) != nullptr; }

}  // namespace

TQSTATUS TQEBModuleAdmin::SetValues(ITQValList* in) {
  if (!activator_) return TQ_E_NOCLASS;
  TQBlockReader inb(nullptr, 0);
  TQSTATUS st = Request(in, &inb);
  if (st != TQ_S_OK) return st;
  TQUSHORT count = 0;
  unsigned char unused = 0;
  // The request starts with the u16 number of entries and one byte that is read only to step over
  // it.
  if (!inb.U16(&count) || !inb.U8(&unused)) return TQ_E_FAIL;
  GUID bean{};
  bool haveBean = false;
  st = TQ_S_OK;
  for (TQUSHORT i = 0; i < count; ++i) {
    TQUSHORT code = 0;
    unsigned char tag = 0;
    if (!inb.U16(&code) || !inb.U8(&tag)) return TQ_E_FAIL;
    // A bean tag puts a GUID in front of the real code and tag, and the code read before it is
    // discarded. The bean stays current for later entries: after a bean entry with code 100, a
    // plain entry with code 102 acts on the same bean.
    if (tag == TQEB_TAG_BEAN) {
      if (!ReadGuid(inb, &bean) || !inb.U16(&code) || !inb.U8(&tag)) return TQ_E_FAIL;
      haveBean = true;
    }
    TQULONG value = 0;
    // Only a value tag is followed by a number. A request that ends inside an entry stops the
    // command here, and the entries before it stay applied.
    if (tag == TQEB_TAG_VALUE && !inb.U32(&value)) return TQ_E_FAIL;
    if (module_ != nullptr) module_->Log(TQEB_MSG_SETVALUE, TQEVENT_INFO, TQMsgHex{code});
    if (IsBeanCode(code)) {
      // An entry without a bean before any bean was named has nothing to act on.
      st = haveBean ? SetBeanValue(bean, code, tag, value) : TQ_E_FAIL;
    } else if (IsDefaultCode(code)) {
      st = SetDefault(code, tag, value);
    } else {
      st = TQ_E_FAIL;
    }
  }
  return st;
}

// --- command 110 ------------------------------------------------------------------

TQSTATUS TQEBModuleAdmin::GetDefault(TQUSHORT code, TQULONG* value) {
  const TQEBMetaDefault* d = TQEBMetaDefaultOfCode(code);
  // The code is tested first, so an unknown code gives the same error whether or not the defaults
  // have been set.
  if (d == nullptr) return TQ_E_FAIL;
  if (!defaults_) return TQ_E_INVALIDARG;
  return (defaults_.get()->*d->get)(value);
}

TQSTATUS TQEBModuleAdmin::GetDefaults(ITQValList* in) {
  if (!activator_) return TQ_E_NOCLASS;
  TQBlockReader inb(nullptr, 0);
  TQSTATUS st = Request(in, &inb);
  if (st != TQ_S_OK) return st;
  TQBlockWriter out;
  st = Answer(in, &out);
  if (st != TQ_S_OK) return st;
  TQUSHORT count = 0;
  unsigned char unused = 0;
  if (!inb.U16(&count) || !inb.U8(&unused)) return TQ_E_FAIL;
  // With all the codes known to be present, the reads in the loop need no check of their own;
  // three codes need 6 bytes.
  if (inb.Left() < 2 * std::size_t(count)) return TQ_E_FAIL;
  // One code: u16 4 or 8, status, the value on success.  Several: one answer
  // of u16 8, status and value (0 when not read) per code, one after another.
  const bool single = count == 1;
  st = TQ_S_OK;
  for (TQUSHORT i = 0; i < count; ++i) {
    TQUSHORT code = 0;
    inb.U16(&code);
    if (module_ != nullptr) module_->Log(TQEB_MSG_GETDEFAULT, TQEVENT_INFO, TQMsgHex{code});
    TQULONG value = 0;
    st = GetDefault(code, &value);
    if (st != TQ_S_OK) value = 0;
    if (single && !IsDefaultCode(code)) break;  // nothing is written for an unknown code
    // Each answer follows the one before it (a single code has one).
    const TQULONG answer = single && st != TQ_S_OK ? kHeadSize : kHeadSize + 4;
    // The room is tested per answer, so earlier answers stay in place. With two codes and a
    // 16-byte buffer the first takes 10 bytes, and the remaining 6 just hold a bare head with the
    // too-small status.
    if (out.Room() < answer) {
      if (out.Room() >= kHeadSize) {
        out.U16(4);
        out.U32(TQ_E_BUFTOOSMALL);
      }
      return TQ_E_BUFTOOSMALL;
    }
    // The u16 does not count itself, so an answer of 10 bytes says 8 and a bare head of 6 says 4.
    out.U16(answer - 2);
    out.U32(st);
    if (answer > kHeadSize) out.U32(value);
  }
  return st;
}
