// Requests between engines over TCP: frames, the calling side with its kept
// connections, and the serving side with its address checks.
#include "enginewire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <new>
#include <thread>

#include "core/util/values/tqmarshalto.h"
#include "engine.h"
#include "platform/commonrt/portguard.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqassert.h"
#include "tqbytes.h"
#include "tqeb.h"
#include "tqengines.h"
#include "tqengine.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqinstallroot.h"
#include "tqlockguard.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqprofile.h"
#include "tqsecurity.h"
#include "tqtcp.h"

namespace tqengine::wire {

namespace {

constexpr TQULONG kListHeader = 8;  // magic and count
constexpr TQULONG kListMagic = 0xBEADCAB2u;
constexpr TQULONG kValueHead = 12;  // type, three reserved words, then a number or a length
constexpr char kName[] = "Name";
constexpr char kFlags[] = "Flags";
constexpr char kInput[] = "Input";
constexpr char kStatus[] = "Status";
constexpr char kOutput[] = "Output";
constexpr char kBeanMessage[] = "EnterpriseBeanMsg";
// The request manager a request names, and the one that needs no naming.
constexpr char kRequestMgrKey[] = "TQRequestMgr";
constexpr char kDefaultRequestMgr[] = "UnboundedReqMgr";

using tqbytes::get16;
using tqbytes::get32;
using tqbytes::put16;
using tqbytes::put32;

// A value list marshals its entries in the order of its 41 buckets, a key's
// bucket being the sum of its big-endian words and its last bytes (taken
// signed), modulo 41.  The frames below write their entries straight in
// that order, which these keys fix.
constexpr TQULONG bucket_of(const char* key) {
  std::size_t n = 0;
  while (key[n] != '\0') ++n;
  TQULONG sum = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    sum += (TQULONG(static_cast<unsigned char>(key[i])) << 24) |
           (TQULONG(static_cast<unsigned char>(key[i + 1])) << 16) |
           (TQULONG(static_cast<unsigned char>(key[i + 2])) << 8) |
           TQULONG(static_cast<unsigned char>(key[i + 3]));
  }
  for (; i < n; ++i) sum += TQULONG(std::int32_t(static_cast<signed char>(key[i])));
  return sum % 41;
}
static_assert(bucket_of(kName) < bucket_of(kFlags) && bucket_of(kFlags) < bucket_of(kInput),
              "a request's entries go Name, Flags, Input");
static_assert(bucket_of(kStatus) < bucket_of(kOutput), "an answer's entries go Status, Output");

ITQMarshal* marshal_of(ITQValList* list) {
  ITQMarshal* m = nullptr;
  if (TQAs(list, &m) != TQ_S_OK) return nullptr;
  return m;
}

// How often a list that another thread keeps changing is sized again
// before its writer gives up.
constexpr int kResizeTries = 8;

// The marshalled form of `list`, written behind `reserve` bytes of `out`.
// Another thread may change the list between its sizing and its writing:
// the list is written within the room sized for it (sized and written under
// one hold of its lock), and sized again when it no longer fits.
TQSTATUS marshal_into(ITQValList* list, std::size_t reserve, std::vector<unsigned char>* out) {
  TQComPtr<ITQMarshal> m(marshal_of(list));
  if (!m) return TQ_E_NOINTERFACE;
  for (int tries = 0;; ++tries) {
    TQULONG size = 0;
    TQSTATUS st = m->MarshalSize(&size);
    if (st != TQ_S_OK) return st;
    if (size == 0) return TQ_E_FAIL;
    st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      out->assign(reserve + size, 0);
      return TQ_S_OK;
    });
    if (st != TQ_S_OK) return st;
    TQULONG written = 0;
    st = TQMarshalInto(m.get(), out->data() + reserve, size, &written);
    if (st == TQ_S_OK) {
      out->resize(reserve + written);
      return TQ_S_OK;
    }
    if (st != TQ_E_BUFTOOSMALL || tries + 1 == kResizeTries) return st;
  }
}

// A new list read from `size` bytes, in place: the lists made here only
// read what they are given.
TQSTATUS unmarshal(unsigned char* bytes, std::size_t size, ITQValList** out) {
  *out = nullptr;
  if (size < kListHeader || size > 0xFFFFFFFFu) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> list(TQCreateValList());
  if (!list) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQMarshal> m(marshal_of(list.get()));
  if (!m) return TQ_E_NOINTERFACE;
  if (m->Unmarshal(bytes, static_cast<TQULONG>(size)) != TQ_S_OK) return TQ_E_INVALIDARG;
  *out = list.detach();
  return TQ_S_OK;
}

TQSTATUS as_list(ITQObject* o, ITQValList** out) {
  *out = nullptr;
  if (o == nullptr) return TQ_S_OK;
  return TQAs(o, out) == TQ_S_OK && *out != nullptr ? TQ_S_OK : TQ_E_INVALIDARG;
}

TQSTATUS put_list(ITQValList* envelope, const char* key, ITQValList* list) {
  std::vector<unsigned char> bytes;
  TQSTATUS st = marshal_into(list, 0, &bytes);
  if (st != TQ_S_OK) return st;
  return envelope->SetValBLOB(key, bytes.data(), static_cast<TQULONG>(bytes.size()));
}

TQSTATUS get_list(ITQValList* envelope, const char* key, ITQValList** out) {
  *out = nullptr;
  TQULONG size = 0;
  unsigned char* bytes = TQGetValListBLOB(envelope, key, &size);
  if (bytes == nullptr) return TQ_E_INVALIDARG;
  return unmarshal(bytes, size, out);
}

// --- the entries of a frame, written and read without a list -----------------------
//
// An entry is the key's length and bytes, then the value: its type, three
// reserved words (a block's length, low half then high half, in the first
// two), then a number, or a length and that many bytes.

// A key of a frame's envelope and its length.
struct Key {
  template <std::size_t N>
  constexpr Key(const char (&text)[N]) : text(text), length(N - 1) {}
  const char* text;
  std::size_t length;
};

constexpr std::size_t key_size(Key key) { return 4 + key.length; }

unsigned char* put_head(unsigned char* p, Key key, TQUSHORT type, TQUSHORT low, TQUSHORT high, TQULONG word) {
  put32(p, static_cast<TQULONG>(key.length));
  std::memcpy(p + 4, key.text, key.length);
  p += 4 + key.length;
  put16(p, type);
  put16(p + 2, low);
  put16(p + 4, high);
  put16(p + 6, 0);
  put32(p + 8, word);
  return p + kValueHead;
}

unsigned char* put_number(unsigned char* p, Key key, TQULONG value) {
  return put_head(p, key, TQVT_UI4, 0, 0, value);
}

unsigned char* put_block_head(unsigned char* p, Key key, TQULONG size) {
  return put_head(p, key, TQVT_BLOB, static_cast<TQUSHORT>(size & 0xFFFF), static_cast<TQUSHORT>(size >> 16),
                  size);
}

// A list to marshal into a frame: its interface and size, taken once.
struct ListForm {
  TQComPtr<ITQMarshal> m;  // null: an empty list
  TQULONG size = kListHeader;

  // `list` may be null (an empty list).
  TQSTATUS Take(ITQValList* list) {
    if (list == nullptr) return TQ_S_OK;
    m.reset(marshal_of(list));
    if (!m) return TQ_E_NOINTERFACE;
    TQSTATUS st = m->MarshalSize(&size);
    if (st != TQ_S_OK) return st;
    return size == 0 ? TQ_E_FAIL : TQ_S_OK;
  }
  // Writes the list into its `size` bytes, sized and written under one hold
  // of its lock; TQ_E_BUFTOOSMALL (nothing past the room written) when the
  // list changed size since Take: the frame is then made again.
  TQSTATUS Write(unsigned char* p) const {
    if (m) {
      TQULONG written = 0;
      const TQSTATUS st = TQMarshalInto(m.get(), p, size, &written);
      return st == TQ_S_OK && written != size ? TQ_E_BUFTOOSMALL : st;
    }
    put32(p, kListMagic);
    put32(p + 4, 0);
    return TQ_S_OK;
  }
};

// Sizes `frame` for a body of `body` bytes and writes the frame's length
// and the list header; the first entry goes at the pointer given back.
TQSTATUS frame_start(std::size_t body, TQULONG entries, std::vector<unsigned char>* frame, unsigned char** at) {
  if (body > 0xFFFFFFFFu) return TQ_E_INVALIDARG;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    frame->resize(4 + body);
    unsigned char* p = frame->data();
    put32(p, static_cast<TQULONG>(body));
    put32(p + 4, kListMagic);
    put32(p + 8, entries);
    *at = p + 4 + kListHeader;
    return TQ_S_OK;
  });
}

// An answer frame: the status, and the output list unless `output` is null.
TQSTATUS write_answer(TQSTATUS status, const ListForm* output, std::vector<unsigned char>* frame) {
  std::size_t body = kListHeader + key_size(kStatus) + kValueHead;
  if (output != nullptr) body += key_size(kOutput) + kValueHead + output->size;
  unsigned char* p = nullptr;
  TQSTATUS st = frame_start(body, output != nullptr ? 2 : 1, frame, &p);
  if (st != TQ_S_OK) return st;
  p = put_number(p, kStatus, status);
  if (output == nullptr) return TQ_S_OK;
  p = put_block_head(p, kOutput, output->size);
  return output->Write(p);
}

// One entry of a list's bytes read as a value list reads it, when it is a
// key, then a number (I4, UI4, ERROR), a string or a non-empty block, whole
// within `size`: the list reads such an entry without fail.  `*at` moves
// past it.
struct Entry {
  const unsigned char* key;
  TQULONG key_length;
  unsigned code;           // the value's type without its flags
  TQULONG number;          // a number, or the length of a string or block
  unsigned char* payload;  // a string's or block's bytes
};
bool read_entry(unsigned char* bytes, std::size_t size, std::size_t* at, Entry* e) {
  std::size_t p = *at;
  if (size - p < 4) return false;
  const TQULONG n = get32(bytes + p);
  if (n > size - p - 4) return false;
  e->key = bytes + p + 4;
  e->key_length = n;
  p += 4 + n;
  if (size - p < kValueHead) return false;
  e->code = get16(bytes + p) & TQVT_TYPEMASK;
  e->number = get32(bytes + p + 8);
  p += kValueHead;
  e->payload = bytes + p;
  switch (e->code) {
    case TQVT_I4:
    case TQVT_UI4:
    case TQVT_ERROR: break;
    case TQVT_BLOB:
      if (e->number == 0) return false;
      [[fallthrough]];
    case TQVT_LPSTR:
      if (e->number > size - p) return false;
      p += e->number;
      break;
    default: return false;
  }
  *at = p;
  return true;
}

bool is_key(const Entry& e, Key key) {
  return e.key_length == key.length && std::memcmp(e.key, key.text, key.length) == 0;
}

// Whether `size` bytes are a value list holding only entries read_entry
// takes: a list reads them without fail.
bool plain_list(unsigned char* bytes, std::size_t size) {
  if (size < kListHeader || get32(bytes) != kListMagic) return false;
  const TQULONG count = get32(bytes + 4);
  std::size_t at = kListHeader;
  Entry e;
  for (TQULONG i = 0; i < count; ++i) {
    if (!read_entry(bytes, size, &at, &e)) return false;
  }
  return true;
}

// The entries of a list's bytes, when they are exactly `keys` of `codes` in
// that order (the form this side writes); false for any other list, which
// is then read as a list.
template <std::size_t N>
bool read_envelope(unsigned char* bytes, std::size_t size, const Key (&keys)[N], const unsigned (&codes)[N],
                   Entry (&out)[N]) {
  if (size < kListHeader || get32(bytes) != kListMagic || get32(bytes + 4) != N) return false;
  std::size_t at = kListHeader;
  for (std::size_t i = 0; i < N; ++i) {
    if (!read_entry(bytes, size, &at, &out[i]) || out[i].code != codes[i] || !is_key(out[i], keys[i]))
      return false;
  }
  return true;
}

// The handshake by which each side proves the install root's key
// (enginewire.h), each message a frame of its own: the serving side's
// challenge, the caller's proof with a challenge of its own, and the
// serving side's proof.  Both proofs cover the label, the side that gives
// it, the serving side's end of the connection and both nonces, so that
// neither is taken for the other side's nor holds on another connection:
// a process that passes the handshake on between a caller that dialled it
// and the serving side is at another address or port than the serving
// side, and the proofs made through it hold at neither end.  A challenge of the one-way version asks a
// proof of the nonce alone and gives none back (a port that proves nothing
// of itself).
constexpr TQULONG kChallengeMagic = 0x54514348u;    // "TQCH"
constexpr TQULONG kProofMagic = 0x54515052u;        // "TQPR"
constexpr TQULONG kServerProofMagic = 0x54515350u;  // "TQSP"
constexpr TQULONG kOneWayVersion = 1;
constexpr TQULONG kProofVersion = 2;
constexpr std::size_t kNonceSize = 32;  // also an HMAC-SHA256's size
constexpr char kOneWayLabel[] = "tqengine peer proof 1";
constexpr char kProofLabel[] = "tqengine peer proof 2";
constexpr unsigned char kByCaller = 'C';
constexpr unsigned char kByServer = 'S';
// The largest handshake frame: a caller's proof.
constexpr std::size_t kHandshakeFrame = 4 + 8 + 2 * kNonceSize;

// A handshake frame into `frame`: its length, the magic and the version,
// then `parts` (each kNonceSize bytes).  Its size is given back.
std::size_t put_handshake(unsigned char (&frame)[kHandshakeFrame], TQULONG magic, TQULONG version,
                          std::initializer_list<const unsigned char*> parts) {
  TQ_ASSERT(parts.size() <= 2);
  const TQULONG body = TQULONG(8 + parts.size() * kNonceSize);
  put32(frame, body);
  put32(frame + 4, magic);
  put32(frame + 8, version);
  unsigned char* p = frame + 12;
  for (const unsigned char* part : parts) {
    std::memcpy(p, part, kNonceSize);
    p += kNonceSize;
  }
  return 4 + body;
}

// Whether a frame's body is the handshake message `magic` of `version`
// holding `parts` values of kNonceSize bytes.
bool is_handshake(const unsigned char* body, std::size_t size, TQULONG magic, TQULONG version,
                  std::size_t parts = 1) {
  return body != nullptr && size == 8 + parts * kNonceSize && get32(body) == magic && get32(body + 4) == version;
}

bool is_challenge(const unsigned char* body, std::size_t size) {
  return is_handshake(body, size, kChallengeMagic, kProofVersion) ||
         is_handshake(body, size, kChallengeMagic, kOneWayVersion);
}

bool hmac(const std::string& key, const unsigned char* message, std::size_t size,
          unsigned char (&out)[kNonceSize]) {
  unsigned int length = 0;
  return !key.empty() && HMAC(EVP_sha256(), key.data(), int(key.size()), message, size, out, &length) != nullptr &&
         length == kNonceSize;
}

// The serving side's end of the connection `fd` (its IPv4 address and
// port, in network order): for the caller the end it dialled, for the
// serving side the end it was reached on.  False when the socket has none.
using ServingEnd = unsigned char[6];
bool serving_end(int fd, bool caller, ServingEnd& end) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  auto* a = reinterpret_cast<sockaddr*>(&sa);
  if ((caller ? getpeername(fd, a, &len) : getsockname(fd, a, &len)) != 0 || len != sizeof sa ||
      sa.sin_family != AF_INET) {
    return false;
  }
  std::memcpy(end, &sa.sin_addr.s_addr, 4);
  std::memcpy(end + 4, &sa.sin_port, 2);
  return true;
}

// The proof `side` gives of `key` on the connection of this serving end
// and these nonces.
bool proof_of(const std::string& key, unsigned char side, const ServingEnd& end, const unsigned char* server_nonce,
              const unsigned char* caller_nonce, unsigned char (&out)[kNonceSize]) {
  constexpr std::size_t label = sizeof kProofLabel - 1;
  unsigned char message[label + 1 + sizeof end + 2 * kNonceSize];
  unsigned char* p = message;
  std::memcpy(p, kProofLabel, label);
  p += label;
  *p++ = side;
  std::memcpy(p, end, sizeof end);
  p += sizeof end;
  std::memcpy(p, server_nonce, kNonceSize);
  std::memcpy(p + kNonceSize, caller_nonce, kNonceSize);
  return hmac(key, message, sizeof message, out);
}

// The one-way proof of `key` for the challenge `nonce`.
bool one_way_proof(const std::string& key, const unsigned char* nonce, unsigned char (&out)[kNonceSize]) {
  constexpr std::size_t label = sizeof kOneWayLabel - 1;
  unsigned char message[label + kNonceSize];
  std::memcpy(message, kOneWayLabel, label);
  std::memcpy(message + label, nonce, kNonceSize);
  return hmac(key, message, sizeof message, out);
}

// Socket helpers.  Every call retries on EINTR; a send never raises SIGPIPE.

bool send_all(int fd, const unsigned char* p, std::size_t n) { return TQTcpSendAll(fd, p, n) == n; }

// The reading side of one connection.  What the peer has sent is taken in
// as far as the buffer holds, so that a frame's length and the list behind
// it usually cost one receive, and each frame is handed out where it
// arrived; bytes of a following frame stay for the next read.  The buffer
// grows with the bytes of the largest frame taken and goes back to its
// first size once a frame over 64 KiB has been handled.
class FrameReader {
 public:
  FrameReader() = default;
  // `held`, when given, counts the bytes of the buffer while it is held.
  explicit FrameReader(int fd, std::atomic<std::size_t>* held = nullptr) : held_(held), fd_(fd) {}
  ~FrameReader() { Release(); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads from fd from now on, with nothing buffered.
  void Reset(int fd) {
    fd_ = fd;
    start_ = end_ = 0;
    received_ = 0;
  }

  // The next frame's body, valid until the next call.  TQ_E_NOTREAD when
  // the bytes end early (errno 0 when the peer closed the connection),
  // TQ_E_INVALIDARG for a length over `cap` or below a list's header.
  TQSTATUS Next(TQULONG cap, unsigned char** body, std::size_t* size) {
    *body = nullptr;
    *size = 0;
    if (start_ == end_) {
      start_ = end_ = 0;
      if (room_ > kKeep) Release();
    }
    TQSTATUS st = Fill(4);
    if (st != TQ_S_OK) return st;
    const TQULONG length = get32(buf_ + start_);
    if (length > cap || length < kListHeader) return TQ_E_INVALIDARG;
    if ((st = Fill(4 + std::size_t(length))) != TQ_S_OK) return st;
    *body = buf_ + start_ + 4;
    *size = length;
    start_ += 4 + std::size_t(length);
    return TQ_S_OK;
  }
  // Bytes taken from the connection so far.
  std::size_t Received() const { return received_; }
  // Bytes read from the connection and not yet handed out.
  bool Buffered() const { return start_ < end_; }
  // A receive time-out between frames is waited through (a serving side,
  // whose idle connections are ended from outside).
  void WaitIdle(bool on) { wait_idle_ = on; }
  // The largest buffer held so far, and the one held now.
  std::size_t Peak() const { return peak_; }
  std::size_t Room() const { return room_; }

 private:
  static constexpr std::size_t kFirst = 4096;
  static constexpr std::size_t kKeep = 64 * 1024;

  // Until `need` bytes from start_ on are buffered.  The buffer grows as
  // the bytes arrive (to at most half again what it holds, never past the
  // frame), so that a length alone costs nothing and a frame's buffer is
  // never more than 1.5 times its bytes; a large buffer is its own mapping
  // (TQPinAllocatorThresholds), moved rather than copied as it grows.  A
  // receive time-out with nothing of a frame read is waited through on a
  // serving connection; with part of a frame read it ends the read (a
  // stalled peer).
  TQSTATUS Fill(std::size_t need) {
    while (end_ - start_ < need) {
      if (end_ == room_ || buf_ == nullptr) {
        const std::size_t have = end_ - start_;
        if (start_ > 0 && have < room_) {
          if (have > 0) std::memmove(buf_, buf_ + start_, have);
        } else {
          std::size_t room = room_ == 0 ? kFirst : room_ + room_ / 2;
          room = std::min(room, std::max(need, kFirst));
          auto* grown = static_cast<unsigned char*>(std::realloc(buf_, room));
          if (grown == nullptr) return TQ_E_OUTOFMEMORY;
          if (held_ != nullptr) *held_ += room - room_;
          buf_ = grown;
          room_ = room;
          if (room_ > peak_) peak_ = room_;
        }
        start_ = 0;
        end_ = have;
      }
      ssize_t r = ::recv(fd_, buf_ + end_, room_ - end_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && wait_idle_ && end_ == start_ && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (r == 0) errno = 0;  // closed by the peer
      if (r <= 0) return TQ_E_NOTREAD;
      end_ += std::size_t(r);
      received_ += std::size_t(r);
    }
    return TQ_S_OK;
  }

  void Release() {
    if (held_ != nullptr) *held_ -= room_;
    std::free(buf_);
    buf_ = nullptr;
    room_ = 0;
  }

  std::atomic<std::size_t>* held_ = nullptr;
  bool wait_idle_ = false;
  std::size_t peak_ = 0;
  int fd_ = -1;
  unsigned char* buf_ = nullptr;
  std::size_t room_ = 0;
  std::size_t start_ = 0, end_ = 0;
  std::size_t received_ = 0;
};

void set_timeout(int fd, int option, int ms) {
  struct timeval tv {};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void no_delay(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in address(TQULONG host, TQULONG port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = host;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// A connection to host:port from `local` (0: any), or -1.
int connect_to(TQULONG local, TQULONG host, TQULONG port, int timeout_ms) {
  return TQTcpConnect(host, static_cast<std::uint16_t>(port), timeout_ms, local);
}

}  // namespace

std::string HostText(TQULONG host) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = host;
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return "?";
  return text;
}

// --- frames -------------------------------------------------------------------------

TQSTATUS ReadFrame(const ReadFn& read, TQULONG cap, ITQValList** out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  unsigned char head[4];
  if (!read(head, sizeof head)) return TQ_E_NOTREAD;
  const TQULONG length = get32(head);
  if (length > cap || length < kListHeader) return TQ_E_INVALIDARG;
  std::vector<unsigned char> body;
  const TQSTATUS st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    body.resize(length);
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  if (!read(body.data(), body.size())) return TQ_E_NOTREAD;
  return unmarshal(body.data(), body.size(), out);
}

TQSTATUS ReadFrame(const unsigned char* bytes, std::size_t size, TQULONG cap, ITQValList** out,
                   std::size_t* used) {
  if (used != nullptr) *used = 0;
  std::size_t at = 0;
  TQSTATUS st = ReadFrame(
      [&](unsigned char* to, std::size_t n) {
        if (bytes == nullptr || n > size - at) return false;
        std::memcpy(to, bytes + at, n);
        at += n;
        return true;
      },
      cap, out);
  if (st == TQ_S_OK && used != nullptr) *used = at;
  return st;
}

TQSTATUS WriteFrame(ITQValList* list, std::vector<unsigned char>* out) {
  if (list == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st = marshal_into(list, 4, out);
  if (st != TQ_S_OK) return st;
  put32(out->data(), static_cast<TQULONG>(out->size() - 4));
  return TQ_S_OK;
}

TQSTATUS MakeRequest(const char* name, TQULONG flags, ITQObject* in, ITQValList** out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  if (name == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> input;
  TQSTATUS st = as_list(in, input.put());
  if (st != TQ_S_OK) return st;
  if (!input) input.reset(TQCreateValList());
  TQComPtr<ITQValList> request(TQCreateValList());
  if (!input || !request) return TQ_E_OUTOFMEMORY;
  if ((st = request->SetValString(kName, name)) != TQ_S_OK) return st;
  if ((st = TQSetValList(request.get(), kFlags, TQVT_UI4, flags)) != TQ_S_OK) return st;
  if ((st = put_list(request.get(), kInput, input.get())) != TQ_S_OK) return st;
  *out = request.detach();
  return TQ_S_OK;
}

TQSTATUS OpenRequest(ITQValList* request, std::string* name, TQULONG* flags, ITQValList** in) {
  if (request == nullptr || name == nullptr || flags == nullptr || in == nullptr) return TQ_E_INVALIDARG;
  *in = nullptr;
  tagTQVAL v{};
  if (request->GetValByRef(kName, &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_LPSTR || v.pstrVal == nullptr) {
    return TQ_E_INVALIDARG;
  }
  *name = v.pstrVal;
  if (request->GetValByRef(kFlags, &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_UI4) return TQ_E_INVALIDARG;
  *flags = v.ulVal;
  return get_list(request, kInput, in);
}

TQSTATUS MakeAnswer(TQSTATUS status, ITQValList* out, ITQValList** answer) {
  if (answer == nullptr) return TQ_E_POINTER;
  *answer = nullptr;
  TQComPtr<ITQValList> a(TQCreateValList());
  if (!a) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = TQSetValList(a.get(), kStatus, TQVT_UI4, status);
  if (st == TQ_S_OK && out != nullptr) st = put_list(a.get(), kOutput, out);
  if (st != TQ_S_OK) return st;
  *answer = a.detach();
  return TQ_S_OK;
}

namespace {

// The output list's bytes set into `out` (when not null): whole, or not at
// all.  A list of plain entries is known to read whole and is read once,
// into the caller's list; any other is read on its own first.
TQSTATUS apply_output(unsigned char* bytes, std::size_t size, ITQObject* out) {
  TQSTATUS st;
  if (!plain_list(bytes, size)) {
    TQComPtr<ITQValList> output;
    if ((st = unmarshal(bytes, size, output.put())) != TQ_S_OK) return st;
  }
  TQComPtr<ITQValList> target;
  if ((st = as_list(out, target.put())) != TQ_S_OK || !target) return st;
  // Into the caller's list: its own values stay, the answer's are added
  // (replacing those of the same key).
  TQComPtr<ITQMarshal> m(marshal_of(target.get()));
  if (!m) return TQ_E_NOINTERFACE;
  return m->Unmarshal(bytes, static_cast<TQULONG>(size));
}

// A request read from a frame's body: its parts where they lie when the
// body has the form this side writes, else the list the body holds.
struct RequestView {
  Entry parts[3];
  bool plain = false;
  TQComPtr<ITQValList> list;
};

// TQ_E_INVALIDARG when the body is not a value list.
TQSTATUS view_request(unsigned char* body, std::size_t size, RequestView* v) {
  static constexpr Key kKeys[3] = {kName, kFlags, kInput};
  static constexpr unsigned kCodes[3] = {TQVT_LPSTR, TQVT_UI4, TQVT_BLOB};
  v->plain = body != nullptr && read_envelope(body, size, kKeys, kCodes, v->parts);
  if (v->plain) return TQ_S_OK;
  if (body == nullptr) return TQ_E_INVALIDARG;
  return unmarshal(body, size, v->list.put());
}

// As OpenRequest.
TQSTATUS open_request(const RequestView& v, std::string* name, TQULONG* flags, ITQValList** in) {
  *in = nullptr;
  if (!v.plain) return OpenRequest(v.list.get(), name, flags, in);
  // The name ends at its first NUL, as the list's string would.
  const Entry& text = v.parts[0];
  const void* nul = std::memchr(text.payload, 0, text.number);
  const TQSTATUS st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    name->assign(reinterpret_cast<const char*>(text.payload),
                 nul != nullptr ? std::size_t(static_cast<const unsigned char*>(nul) - text.payload)
                                : text.number);
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  *flags = v.parts[1].number;
  return unmarshal(v.parts[2].payload, v.parts[2].number, in);
}

// Serialises the readers' calls of malloc_trim (see Server::Impl::TrimMemory).
TQMutex trim_one_at_a_time;

}  // namespace

TQSTATUS OpenAnswer(ITQValList* answer, TQSTATUS* status, ITQObject* out) {
  if (answer == nullptr || status == nullptr) return TQ_E_INVALIDARG;
  tagTQVAL v{};
  if (answer->GetValByRef(kStatus, &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_UI4) return TQ_E_INVALIDARG;
  *status = v.ulVal;
  TQULONG size = 0;
  unsigned char* bytes = TQGetValListBLOB(answer, kOutput, &size);
  if (bytes == nullptr) return TQ_E_INVALIDARG;
  return apply_output(bytes, size, out);
}

TQSTATUS WriteRequestFrame(const char* name, TQULONG flags, ITQObject* in, std::vector<unsigned char>* out) {
  if (out == nullptr) return TQ_E_POINTER;
  if (name == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> input;
  TQSTATUS st = as_list(in, input.put());
  if (st != TQ_S_OK) return st;
  const std::size_t length = std::strlen(name);
  for (int tries = 0;; ++tries) {
    ListForm form;
    if ((st = form.Take(input.get())) != TQ_S_OK) return st;
    const std::size_t body = kListHeader + key_size(kName) + kValueHead + length + key_size(kFlags) + kValueHead +
                             key_size(kInput) + kValueHead + form.size;
    unsigned char* p = nullptr;
    if ((st = frame_start(body, 3, out, &p)) != TQ_S_OK) return st;
    p = put_head(p, kName, TQVT_LPSTR, 0, 0, static_cast<TQULONG>(length));
    std::memcpy(p, name, length);
    p = put_number(p + length, kFlags, flags);
    p = put_block_head(p, kInput, form.size);
    st = form.Write(p);
    if (st != TQ_E_BUFTOOSMALL || tries + 1 == kResizeTries) return st;
  }
}

TQSTATUS WriteAnswerFrame(TQSTATUS status, ITQValList* out, std::vector<unsigned char>* frame) {
  if (frame == nullptr) return TQ_E_POINTER;
  if (out == nullptr) return write_answer(status, nullptr, frame);
  for (int tries = 0;; ++tries) {
    ListForm form;
    TQSTATUS st = form.Take(out);
    if (st != TQ_S_OK) return st;
    st = write_answer(status, &form, frame);
    if (st != TQ_E_BUFTOOSMALL || tries + 1 == kResizeTries) return st;
  }
}

TQSTATUS ReadRequest(unsigned char* body, std::size_t size, std::string* name, TQULONG* flags, ITQValList** in,
                     bool* is_list) {
  if (is_list != nullptr) *is_list = true;
  if (in != nullptr) *in = nullptr;
  if (name == nullptr || flags == nullptr || in == nullptr) return TQ_E_INVALIDARG;
  RequestView view;
  if (view_request(body, size, &view) != TQ_S_OK) {
    if (is_list != nullptr) *is_list = false;
    return TQ_E_INVALIDARG;
  }
  return open_request(view, name, flags, in);
}

TQSTATUS ReadAnswer(unsigned char* body, std::size_t size, TQSTATUS* status, ITQObject* out, bool* is_list) {
  if (is_list != nullptr) *is_list = true;
  if (status == nullptr) return TQ_E_INVALIDARG;
  static constexpr Key kKeys[2] = {kStatus, kOutput};
  static constexpr unsigned kCodes[2] = {TQVT_UI4, TQVT_BLOB};
  Entry parts[2];
  if (body != nullptr && read_envelope(body, size, kKeys, kCodes, parts)) {
    *status = parts[0].number;
    return apply_output(parts[1].payload, parts[1].number, out);
  }
  TQComPtr<ITQValList> answer;
  if (body == nullptr || unmarshal(body, size, answer.put()) != TQ_S_OK) {
    if (is_list != nullptr) *is_list = false;
    return TQ_E_INVALIDARG;
  }
  return OpenAnswer(answer.get(), status, out);
}

// --- the calling side -------------------------------------------------------------

struct Client::Impl {
  explicit Impl(const Options& o) : options(o) { refusals.SetInterval(options.refusal_interval); }

  Options options;
  std::atomic<bool> allow_plain{options.allow_plain};
  TQRefusalLog refusals{
      [this](std::uint32_t source, const std::string& what, unsigned long more, unsigned seconds) {
        Log(TQEVENT_WARNING, "engine calls refused: " + std::to_string(more) + " more to " +
                                 TQRefusalLog::SourceText(source) + " (" + what + ") in the last " +
                                 std::to_string(seconds) + " s");
      }};
  // A connection to a peer with its request and answer buffers, kept
  // between calls.
  struct Kept {
    int fd = -1;
    int timeout_ms = -1;                            // the receive and send time-outs set on fd
    std::chrono::steady_clock::time_point since{};  // given back idle
    std::vector<unsigned char> frame;
    FrameReader reader;
  };
  // The connections of one peer: at most options.pool_size at once; a call
  // finding none idle and the pool full waits for one.
  struct Peer {
    TQMutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Kept>> idle TQ_GUARDED_BY(mu);
    std::size_t open TQ_GUARDED_BY(mu) = 0;  // idle and in use
  };
  TQMutex lock;
  std::map<std::uint64_t, std::unique_ptr<Peer>> peers TQ_GUARDED_BY(lock);
  std::atomic<std::size_t> made{0};

  bool Connect(Kept* k, TQULONG host, TQULONG port) {
    k->fd = connect_to(options.local_host, host, port, options.connect_timeout_ms);
    k->timeout_ms = -1;
    if (k->fd < 0) return false;
    ++made;
    return true;
  }

  // Whether a kept connection was seen closed (or sent what no request
  // asked for) while it was idle.
  static bool Gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  // One exchange on a connection of the pool: the answer's body is left in
  // its reader.  The request is sent again (once, on a new connection) only
  // when the peer cannot have read it: the kept connection was seen closed
  // before the write, or the write failed.  Once the request has gone out
  // whole, nothing is sent again: the peer may have run it.
  TQSTATUS Exchange(Kept* k, TQULONG host, TQULONG port, int timeout_ms, unsigned char** body, std::size_t* size) {
    const bool idleTooLong = options.idle_ms > 0 && k->fd >= 0 &&
                             std::chrono::steady_clock::now() - k->since >
                                 std::chrono::milliseconds(options.idle_ms);
    if (k->fd >= 0 && (idleTooLong || Gone(k->fd))) {
      ::close(k->fd);
      k->fd = -1;
    }
    for (int attempt = 0;; ++attempt) {
      const bool fresh = k->fd < 0;
      if (fresh && !Connect(k, host, port)) return kUnreachable;
      if (k->timeout_ms != timeout_ms) {
        set_timeout(k->fd, SO_RCVTIMEO, timeout_ms);
        set_timeout(k->fd, SO_SNDTIMEO, timeout_ms);
        k->timeout_ms = timeout_ms;
      }
      k->reader.Reset(k->fd);
      if (fresh && !Prove(k, host, port, timeout_ms)) {
        ::close(k->fd);
        k->fd = -1;
        return kUnreachable;
      }
      if (!send_all(k->fd, k->frame.data(), k->frame.size())) {
        ::close(k->fd);
        k->fd = -1;
        if (fresh || attempt > 0) return kUnreachable;
        continue;  // the peer had closed it: not a byte of the request was taken
      }
      TQSTATUS st = k->reader.Next(options.cap, body, size);
      // A challenge to a caller without the key: the port may allow plain
      // peers, whose answer follows.
      if (st == TQ_S_OK && options.key.empty() && is_challenge(*body, *size))
        st = k->reader.Next(options.cap, body, size);
      // A connection that sent more than the answer is out of step.
      if (st != TQ_S_OK || k->reader.Buffered()) {
        ::close(k->fd);
        k->fd = -1;
      }
      return st == TQ_S_OK ? TQ_S_OK : kUnreachable;
    }
  }

  void Log(TQLONG type, const std::string& text) {
    if (options.log) options.log(type, text);
  }

  // A serving side that did not prove the key: logged once per address and
  // kind, then counted.
  void Refuse(TQULONG host, TQULONG port, const char* what, const std::string& why) {
    (void)refusals.Refused(host, what, [&] {
      Log(TQEVENT_WARNING, "engine call to " + HostText(host) + ":" + std::to_string(port) + " refused: " + why);
    });
  }

  // On a new connection with the key, within the connect time-out: takes
  // the serving side's challenge, answers it with the proof of the key and
  // a challenge of its own, and takes the serving side's proof over both.
  // False when any of it fails; the connection is then of no use, and
  // nothing of the call has gone out.  A port that challenges one way
  // proves nothing of itself and is taken only where plain peers are.
  bool Prove(Kept* k, TQULONG host, TQULONG port, int timeout_ms) {
    if (options.key.empty()) return true;
    set_timeout(k->fd, SO_RCVTIMEO, options.connect_timeout_ms);
    unsigned char* body = nullptr;
    std::size_t size = 0;
    TQSTATUS st = k->reader.Next(options.cap, &body, &size);
    if (st != TQ_S_OK) {
      // A port that closes at once refused this engine's address (its own
      // log says so); one that stays silent is no keyed port.
      if (st != TQ_E_NOTREAD || errno != 0)
        Refuse(host, port, "ports that sent no challenge", "it sent no challenge for the install root's key");
      return false;
    }
    if (!is_challenge(body, size) || k->reader.Buffered()) {
      Refuse(host, port, "ports that sent no challenge", "it sent no challenge for the install root's key");
      return false;
    }
    unsigned char server_nonce[kNonceSize];
    std::memcpy(server_nonce, body + 8, kNonceSize);
    unsigned char proof[kNonceSize];
    unsigned char frame[kHandshakeFrame];
    std::size_t length = 0;
    const bool one_way = get32(body + 4) == kOneWayVersion;
    unsigned char nonce[kNonceSize];
    ServingEnd end;
    if (one_way) {
      if (!allow_plain) {
        Refuse(host, port, "ports that prove nothing of the key",
               "it proves nothing of the install root's key (a one-way challenge)");
        return false;
      }
      if (!one_way_proof(options.key, server_nonce, proof)) return false;
      length = put_handshake(frame, kProofMagic, kOneWayVersion, {proof});
    } else {
      if (!serving_end(k->fd, true, end) || RAND_bytes(nonce, int(kNonceSize)) != 1 ||
          !proof_of(options.key, kByCaller, end, server_nonce, nonce, proof))
        return false;
      length = put_handshake(frame, kProofMagic, kProofVersion, {proof, nonce});
    }
    if (!send_all(k->fd, frame, length)) return false;
    if (!one_way) {
      unsigned char expected[kNonceSize];
      st = k->reader.Next(options.cap, &body, &size);
      if (st != TQ_S_OK || !is_handshake(body, size, kServerProofMagic, kProofVersion) || k->reader.Buffered()) {
        Refuse(host, port, "ports that did not prove the key",
               st == TQ_S_OK ? "it answered without proving the install root's key"
                             : "it did not prove the install root's key");
        return false;
      }
      if (!proof_of(options.key, kByServer, end, server_nonce, nonce, expected) ||
          CRYPTO_memcmp(expected, body + 8, kNonceSize) != 0) {
        Refuse(host, port, "proofs of another key", "its proof does not hold under the install root's key");
        return false;
      }
    }
    set_timeout(k->fd, SO_RCVTIMEO, timeout_ms);
    return true;
  }

  // Takes an idle connection of the peer, or room for a new one, waiting
  // at most `timeout_ms` while the pool is full.
  std::unique_ptr<Kept> Take(Peer* peer, int timeout_ms) {
    TQLockGuard g(peer->mu);
    const std::size_t pool = options.pool_size != 0 ? options.pool_size : 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!peer->idle.empty()) {
        std::unique_ptr<Kept> k = std::move(peer->idle.back());
        peer->idle.pop_back();
        return k;
      }
      if (peer->open < pool) {
        std::unique_ptr<Kept> k(new (std::nothrow) Kept);
        if (k) ++peer->open;
        return k;
      }
      if (peer->mu.WaitUntil(peer->cv, until) == std::cv_status::timeout && peer->idle.empty() &&
          peer->open >= pool) {
        return nullptr;
      }
    }
  }

  // Gives a connection back to its peer's pool (closed ones leave it).
  void Give(Peer* peer, std::unique_ptr<Kept> k) {
    // Requests far larger than usual leave no buffer behind.
    if (k->frame.capacity() > (64u << 10)) std::vector<unsigned char>().swap(k->frame);
    TQLockGuard g(peer->mu);
    if (k->fd >= 0) {
      k->since = std::chrono::steady_clock::now();
      peer->idle.push_back(std::move(k));
    } else {
      TQ_ASSERT(peer->open > 0);
      --peer->open;
    }
    peer->cv.notify_one();
  }
};

Client::Client(const Options& options) : impl_(new Impl(options)) {}

Client::~Client() { CloseAll(); }

void Client::AllowPlain(bool on) { impl_->allow_plain = on; }

void Client::CloseAll() {
  {
    TQLockGuard g(impl_->lock);
    for (auto& [key, peer] : impl_->peers) {
      TQLockGuard b(peer->mu);
      for (auto& k : peer->idle) {
        if (k->fd >= 0) ::close(k->fd);
      }
      peer->open -= peer->idle.size();
      peer->idle.clear();
    }
  }
  impl_->refusals.Flush(true);
}

std::size_t Client::ConnectionsMade() const { return impl_->made; }

TQSTATUS Client::Call(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port, TQULONG flags,
                      int answer_timeout_ms) {
  if (name == nullptr || host == 0 || port == 0 || port > 0xFFFF) return TQ_E_INVALIDARG;
  const int timeout_ms = answer_timeout_ms > 0 ? answer_timeout_ms : impl_->options.answer_timeout_ms;
  Impl::Peer* peer = nullptr;
  {
    TQLockGuard g(impl_->lock);
    auto& slot = impl_->peers[(std::uint64_t(host) << 32) | port];
    if (!slot) slot.reset(new (std::nothrow) Impl::Peer);
    peer = slot.get();
  }
  if (peer == nullptr) return TQ_E_OUTOFMEMORY;
  std::unique_ptr<Impl::Kept> k = impl_->Take(peer, timeout_ms);
  if (!k) return kUnreachable;
  TQSTATUS st = WriteRequestFrame(name, flags, in, &k->frame);
  unsigned char* body = nullptr;
  std::size_t size = 0;
  if (st == TQ_S_OK) st = impl_->Exchange(k.get(), host, port, timeout_ms, &body, &size);
  TQSTATUS served = TQ_S_OK;
  if (st == TQ_S_OK) {
    bool list = true;
    st = ReadAnswer(body, size, &served, out, &list) == TQ_S_OK ? served : kUnreachable;
    // A connection that carried something else than a list is out of step.
    if (!list) {
      ::close(k->fd);
      k->fd = -1;
    }
  }
  impl_->Give(peer, std::move(k));
  return st;
}

Client& ProcessClient() {
  // Lives until the process ends: engines call it from their last threads.
  static Client* client = [] {
    Client::Options o;
    o.local_host = TQGetThisEngineHost();
    // Without a usable key the calls go plain, and a port that wants the
    // key refuses them.
    if (ReadRootKey(TQInstallRoot(), &o.key) != TQ_S_OK) o.key.clear();
    // Refusals go where the core library reports, as long as it has a log.
    o.log = [](TQLONG type, const std::string& text) {
      TQComPtr<ITQEventLog> log(TQGetUtilEventLog());
      const std::string line = "tqhost: " + text + "\n";
      if (log) {
        log->WriteLog(type, 0, line.c_str());
      } else {
        std::fputs(line.c_str(), stdout);
      }
    };
    return new Client(o);
  }();
  return *client;
}

// --- the serving side -------------------------------------------------------------

struct Server::Impl {
  Options options;
  int listen_fd = -1;
  TQULONG port = 0;
  std::thread acceptor;
  TQMutex lock;
  bool stopping TQ_GUARDED_BY(lock) = false;
  std::unique_ptr<TQReaderSet> readers;
  std::atomic<std::size_t> dispatched{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> buffered{0};  // bytes of the readers' buffers now
  TQRefusalLog refusals{
      [this](std::uint32_t source, const std::string& what, unsigned long more, unsigned seconds) {
        Log(TQEVENT_WARNING, "engine connections refused: " + std::to_string(more) + " more from " +
                                 TQRefusalLog::SourceText(source) + " (" + what + ") in the last " +
                                 std::to_string(seconds) + " s");
      }};

  void Log(TQLONG type, const std::string& text) {
    if (options.log) options.log(type, text);
  }

  bool Allowed(TQULONG peer) const {
    if (options.admit) return options.admit(peer);
    for (TQULONG h : options.engines) {
      if (h == peer) return true;
    }
    return false;
  }

  void Refuse(TQULONG peer, const char* what, const std::string& first) {
    (void)refusals.Refused(peer, what, [&] { Log(TQEVENT_WARNING, first); });
  }

  void Accept() {
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        TQLockGuard g(lock);
        if (stopping) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      const TQULONG peer = from.sin_addr.s_addr;
      if (!Allowed(peer)) {
        // Counted before the close, so that a peer that sees the close also
        // sees the count.
        ++refused;
        ::close(fd);
        Refuse(peer, "connections from an address of no configured engine",
               "engine connection from " + HostText(peer) + " refused: not the address of a configured engine");
        continue;
      }
      no_delay(fd);
      // A peer silent this long inside a frame is given up, and so is an
      // answer's send to a peer that reads nothing.
      if (options.stall_seconds != 0) {
        set_timeout(fd, SO_RCVTIMEO, int(options.stall_seconds) * 1000);
        set_timeout(fd, SO_SNDTIMEO, int(options.stall_seconds) * 1000);
      }
      const TQReaderSet::Admit admitted = readers->Start([this, fd](TQReaderSet::Reader& r) { Serve(fd, r); },
                                                         [fd] { ::shutdown(fd, SHUT_RDWR); },
                                                         [fd] { ::close(fd); });
      if (admitted == TQReaderSet::Admit::kStarted) continue;
      ::close(fd);
      if (admitted == TQReaderSet::Admit::kStopped) return;
      if (admitted == TQReaderSet::Admit::kFull) {
        Refuse(peer, "connections over the reader limit",
               "engine connection from " + HostText(peer) +
                   " refused: " + std::to_string(readers->Settings().max) + " connections are served already");
      }
    }
  }

  void Serve(int fd, TQReaderSet::Reader& r) {
    TQULONG peer_host = 0;
    const std::string peer = PeerText(fd, &peer_host);
    bool large = false;
    {
      FrameReader reader(fd, &buffered);
      reader.WaitIdle(true);
      std::string name;                  // kept between requests, as is
      std::vector<unsigned char> frame;  // the answer's buffer
      unsigned char nonce[kNonceSize];
      bool proven = options.key.empty();
      // The first frame of a challenged peer is its proof; a peer whose
      // challenge could not be sent, or that sent nothing in time, is done.
      bool challenged = !proven && Challenge(fd, r, peer_host, peer, nonce);
      for (;;) {
        if (!proven && !challenged) break;
        const std::size_t before = reader.Received();
        const bool pending = reader.Buffered();
        unsigned char* body = nullptr;
        std::size_t size = 0;
        RequestView request;
        r.Waiting();
        TQSTATUS st = reader.Next(options.cap, &body, &size);
        r.Busy();
        if (st == TQ_S_OK && challenged) {
          // The first frame of a challenged peer: its proof, or (where plain
          // peers are allowed) its first request.
          challenged = false;
          if (is_handshake(body, size, kProofMagic, kProofVersion, 2)) {
            // The caller proves first: this side's proof goes only to a
            // peer with the key.
            unsigned char expected[kNonceSize];
            ServingEnd end;
            proven = serving_end(fd, false, end) &&
                     proof_of(options.key, kByCaller, end, nonce, body + 8 + kNonceSize, expected) &&
                     CRYPTO_memcmp(expected, body + 8, kNonceSize) == 0;
            if (proven) {
              unsigned char proof[kNonceSize];
              unsigned char reply[kHandshakeFrame];
              if (!proof_of(options.key, kByServer, end, nonce, body + 8 + kNonceSize, proof)) break;
              const std::size_t length = put_handshake(reply, kServerProofMagic, kProofVersion, {proof});
              if (!send_all(fd, reply, length)) break;
              continue;
            }
            ++refused;
            Refuse(peer_host, "proofs of another key",
                   "engine connection from " + peer +
                       " closed: its proof does not hold under the install root's key");
            break;
          }
          if (!options.allow_plain) {
            ++refused;
            Refuse(peer_host, "requests from peers that did not prove the key",
                   "engine connection from " + peer + " closed: it did not prove the install root's key");
            break;
          }
          proven = true;  // a plain peer, allowed
        }
        if (st == TQ_S_OK) st = view_request(body, size, &request);
        if (st != TQ_S_OK) {
          if (st != TQ_E_NOTREAD || pending || reader.Received() != before) {
            Refuse(peer_host, "malformed, oversized or unfinished frames",
                   "engine connection from " + peer + " closed: a malformed or oversized frame");
          }
          break;
        }
        // The configuration may have dropped the peer since it connected.
        if (options.admit && !options.admit(peer_host)) {
          ++refused;
          Refuse(peer_host, "connections of an address no longer configured",
                 "engine connection from " + peer + " closed: no longer the address of a configured engine");
          break;
        }
        TQULONG flags = 0;
        TQComPtr<ITQValList> in;
        TQComPtr<ITQValList> out(TQCreateValList());
        if (!out) break;
        st = open_request(request, &name, &flags, in.put());
        request.list.reset();
        if (st != TQ_S_OK) {
          Refuse(peer_host, "frames that are no engine request",
                 "engine connection from " + peer + " closed: not an engine request");
          break;
        }
        ++dispatched;
        TQSTATUS served = options.dispatch ? options.dispatch(name, flags, in.get(), out.get()) : TQ_E_NOCLASS;
        // A request for something this engine lacks (no handler, or a class
        // identifier no class is defined for) keeps no reserved reader.
        if (served != TQ_E_NOCLASS && served != TQ_E_BIND_NOCLASSDEF) r.Worked();
        st = WriteAnswerFrame(served, out.get(), &frame);
        if (st != TQ_S_OK) {
          // An output that cannot travel: the status alone goes back, with
          // an empty output.
          const ListForm empty;
          st = write_answer(served != TQ_S_OK ? served : TQ_E_FAIL, &empty, &frame);
        }
        if (st != TQ_S_OK || !send_all(fd, frame.data(), frame.size())) break;
        // The lists go once the caller has its answer.
        in.reset();
        out.reset();
        // An answer far larger than usual leaves no buffer behind.
        if (frame.capacity() > (64u << 10)) std::vector<unsigned char>().swap(frame);
      }
      ::shutdown(fd, SHUT_RDWR);
      large = reader.Peak() > (64u << 10);
    }
    // What a large frame took goes back to the system with the connection,
    // not only to the allocator.
    if (large) TrimMemory();
  }

  // One call at a time: the C allocator sets itself up on its first call
  // and marks itself ready before its lists are made, so a second caller
  // meanwhile would walk lists that are not there yet.  That first call can
  // come from two readers at once in a process whose other allocations go
  // elsewhere (under the address sanitizer, say).
  static void TrimMemory() {
    TQLockGuard hold(trim_one_at_a_time);
    (void)malloc_trim(0);
  }

  // Sends a new connection its challenge and waits (at most the reserve's
  // wait) for the first bytes of its answer.  False, refused and counted,
  // when none come.
  bool Challenge(int fd, TQReaderSet::Reader& r, TQULONG peer_host, const std::string& peer,
                 unsigned char (&nonce)[kNonceSize]) {
    unsigned char frame[kHandshakeFrame];
    if (RAND_bytes(nonce, int(kNonceSize)) != 1) return false;
    const std::size_t length = put_handshake(frame, kChallengeMagic, kProofVersion, {nonce});
    if (!send_all(fd, frame, length)) return false;
    const unsigned seconds = options.reserve_wait_seconds != 0 ? options.reserve_wait_seconds : 5;
    r.Waiting();
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, int(seconds) * 1000);
    } while (rc < 0 && errno == EINTR);
    r.Busy();
    if (rc == 1 && (p.revents & POLLIN) != 0) return true;
    if (rc == 0) {
      ++refused;
      Refuse(peer_host, "connections that proved no key in time",
             "engine connection from " + peer + " closed: it did not prove the install root's key within " +
                 std::to_string(seconds) + " s");
    }
    return false;
  }

  static std::string PeerText(int fd, TQULONG* host) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    *host = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    *host = sa.sin_addr.s_addr;
    return HostText(sa.sin_addr.s_addr);
  }
};

Server::Server() : impl_(new Impl) {}

Server::~Server() { Stop(); }

TQSTATUS Server::Start(Options options, std::unique_ptr<Server>* out) {
  if (out == nullptr) return TQ_E_POINTER;
  out->reset();
  if (options.host == 0 || options.port > 0xFFFF) return TQ_E_INVALIDARG;
  std::unique_ptr<Server> s(new (std::nothrow) Server);
  if (!s) return TQ_E_OUTOFMEMORY;
  Impl& i = *s->impl_;
  i.options = std::move(options);
  i.refusals.SetInterval(i.options.refusal_interval);
  TQReaderSet::Limits limits;
  limits.max = i.options.max_readers != 0 ? i.options.max_readers : 1;
  limits.reserve = i.options.reserve_readers;
  limits.idle_seconds = i.options.idle_seconds;
  limits.prompt_seconds = i.options.reserve_wait_seconds != 0 ? i.options.reserve_wait_seconds : 5;
  try {
    i.readers = std::make_unique<TQReaderSet>(limits);
  } catch (const std::exception&) {
    return TQ_E_OUTOFMEMORY;
  }
  i.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (i.listen_fd < 0) return TQ_E_FAIL;
  int one = 1;
  (void)setsockopt(i.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = address(i.options.host, i.options.port);
  if (::bind(i.listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(i.listen_fd, SOMAXCONN) != 0) {
    i.Log(TQEVENT_ERROR, "engine requests: cannot listen on " + HostText(i.options.host) + ":" +
                             std::to_string(i.options.port) + ": " + std::strerror(errno));
    return TQ_E_FAIL;
  }
  socklen_t len = sizeof sa;
  if (getsockname(i.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return TQ_E_FAIL;
  i.port = ntohs(sa.sin_port);
  try {
    i.acceptor = std::thread([&i] { i.Accept(); });
  } catch (const std::system_error&) {
    return TQ_E_FAIL;
  }
  *out = std::move(s);
  return TQ_S_OK;
}

TQULONG Server::Port() const { return impl_->port; }
std::size_t Server::Dispatched() const { return impl_->dispatched; }
std::size_t Server::Refused() const { return impl_->refused; }
std::size_t Server::Connections() const { return impl_->readers ? impl_->readers->Active() : 0; }
std::size_t Server::BufferedBytes() const { return impl_->buffered; }

void Server::Stop() {
  Impl& i = *impl_;
  {
    TQLockGuard g(i.lock);
    if (i.stopping) return;
    i.stopping = true;
    if (i.listen_fd >= 0) ::shutdown(i.listen_fd, SHUT_RDWR);
  }
  if (i.acceptor.joinable()) i.acceptor.join();
  if (i.readers) i.readers->Stop();
  if (i.listen_fd >= 0) ::close(i.listen_fd);
  i.listen_fd = -1;
  i.refusals.Flush(true);
}

// --- the engine's configuration and dispatch ---------------------------------------

namespace {

// The engines under the "ENG" subkey of `current`.
std::vector<Engine> read_engines(ITQGDSKey* current) { return TQReadConfiguredEngines(current); }

bool names_engine(const Engine& e, TQULONG host, TQULONG port) {
  return e.host == host && e.port != 0 && (e.port & 0xFFFF) == (port & 0xFFFF);
}

}  // namespace

std::vector<Engine> ConfiguredEngines(ITQContext* ctx) {
  TQComPtr<ITQGDSKey> current(ctx != nullptr ? TQGDSCurrent(ctx) : nullptr);
  if (!current) return {};
  return read_engines(current.get());
}

bool IsConfiguredEngine(ITQContext* ctx, TQULONG host, TQULONG port) {
  for (const Engine& e : ConfiguredEngines(ctx)) {
    if (names_engine(e, host, port)) return true;
  }
  return false;
}

template <class F>
bool EngineList::Any(F match, int* answerTimeoutMs) {
  TQComPtr<ITQGDSKey> current(ctx_ != nullptr ? TQGDSCurrent(ctx_) : nullptr);
  if (!current) {
    // No engines to match; the time-out read last stays.
    if (answerTimeoutMs != nullptr) {
      TQLockGuard g(mu_);
      *answerTimeoutMs = TimeoutMs();
    }
    return false;
  }
  // The stamp first: a change made while the list is read moves it again,
  // and the next ask reads once more.
  std::uint64_t stamp = 0;
  bool stamped = false;
  if (auto stamps = current.TryAs<ITQGDSStamp>()) stamped = stamps->GetChangeStamp(&stamp) == TQ_S_OK;
  TQLockGuard g(mu_);
  if (!stamped || !valid_ || stamp != stamp_ || key_ != current.get()) {
    // A list that cannot be read for want of memory names no engine.
    std::vector<Engine> fresh;
    (void)TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      fresh = read_engines(current.get());
      return TQ_S_OK;
    });
    ++reads_;
    engines_.swap(fresh);
    // The container's transport time-out bounds the wait for an answer.
    TQULONG seconds = kDefaultTransportTimeout;
    if (TQGDSCurrentHierGetLong(ctx_, "EB", "DefaultTransportTimeout", &seconds, kDefaultTransportTimeout, nullptr,
                                TQLONG(TQGDS_HIER_ENGINE)) != TQ_S_OK ||
        seconds == 0) {
      seconds = kDefaultTransportTimeout;
    }
    transport_ = seconds;
    valid_ = stamped;
    stamp_ = stamp;
    key_ = current.get();
  }
  current.reset();
  if (answerTimeoutMs != nullptr) *answerTimeoutMs = TimeoutMs();
  for (const Engine& e : engines_) {
    if (match(e)) return true;
  }
  return false;
}

bool EngineList::Contains(TQULONG host, TQULONG port) {
  return Any([&](const Engine& e) { return names_engine(e, host, port); });
}

bool EngineList::HasHost(TQULONG host) {
  return Any([&](const Engine& e) { return e.host == host; });
}

bool EngineList::Reach(TQULONG host, TQULONG port, int* answerTimeoutMs) {
  int ms = 0;
  const bool found = Any([&](const Engine& e) { return names_engine(e, host, port); }, &ms);
  if (answerTimeoutMs != nullptr) *answerTimeoutMs = ms;
  return found;
}

int EngineList::AnswerTimeoutMs() {
  int ms = 0;
  (void)Any([](const Engine&) { return false; }, &ms);
  return ms;
}

std::size_t EngineList::Reads() const {
  TQLockGuard g(mu_);
  return reads_;
}

TQSTATUS ServerOptionsFor(ITQContext* ctx, Server::Options* out) {
  if (ctx == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  out->host = TQGetThisEngineHost();
  out->port = TQGetThisEnginePort();
  if (out->host == 0 || out->port == 0 || out->port > 0xFFFF) return TQ_E_NOCLASS;
  out->engines.clear();
  for (const Engine& e : ConfiguredEngines(ctx)) out->engines.push_back(e.host);
  // The port's guards, from the values of the "ENG" key itself.
  TQComPtr<ITQGDSKey> current(TQGDSCurrent(ctx));
  TQComPtr<ITQGDSKey> engines;
  if (current && current->GetSubKey("ENG", engines.put()) == TQ_S_OK && engines) {
    auto number = [&engines](const char* name, unsigned* value, bool zeroKeeps) {
      TQULONG type = 0, v = 0, size = 4;
      if (engines->GetValue(name, &type, reinterpret_cast<unsigned char*>(&v), &size) == TQ_S_OK &&
          type == TQGDS_TYPE_DWORD && size == 4 && (v != 0 || !zeroKeeps)) {
        *value = unsigned(v);
      }
    };
    number("MaxReaders", &out->max_readers, true);
    out->reserve_readers = out->max_readers / 8;
    number("ReserveReaders", &out->reserve_readers, false);
    number("IdleTimeout", &out->idle_seconds, false);
    number("ReserveWait", &out->reserve_wait_seconds, true);
    number("RecvTimeout", &out->stall_seconds, true);
    number("RefusalLogInterval", &out->refusal_interval, true);
    unsigned plain = 0;
    number("AllowPlainPeers", &plain, false);
    out->allow_plain = plain != 0;
  }
  return TQ_S_OK;
}

TQSTATUS ReadRootKey(const std::string& root, std::string* key) {
  if (key == nullptr) return TQ_E_INVALIDARG;
  key->clear();
  const std::string path = root + kKeyFile;
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return TQ_S_OK;
  std::ifstream in(path, std::ios::binary);
  char bytes[kKeySize + 1];
  in.read(bytes, sizeof bytes);
  const bool whole = in.gcount() == std::streamsize(kKeySize);
  if (whole) key->assign(bytes, kKeySize);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return whole ? TQ_S_OK : TQ_E_FAIL;
}

TQSTATUS DispatchInEngine(ITQContext* ctx, const std::string& name, TQULONG flags, ITQValList* in,
                          ITQValList* out) {
  if (ctx == nullptr || in == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQPrincipalMgr> principals;
  TQComPtr<ITQPrincipal> before;
  if (TQContextGet(ctx, "IID_ITQPrincipalMgr", principals.put()) != TQ_S_OK) principals.reset();
  if (principals) (void)principals->GetPrincipal(before.put());

  TQSTATUS st;
  TQULONG size = 0;
  if (in->GetValBLOBSize(kBeanMessage, &size) == TQ_S_OK) {
    TQComPtr<ITQFPSkelMgr> skeletons;
    st = TQContextGet(ctx, "IID_ITQFPSkelMgr", skeletons.put());
    if (st == TQ_S_OK && !skeletons) st = TQ_E_NOCLASS;
    if (st == TQ_S_OK) st = skeletons->ReceiveRemoteReq(in, out);
  } else {
    TQComPtr<ITQNewRequest> requests;
    st = TQContextGet(ctx, "IID_ITQNewRequest", requests.put());
    if (st == TQ_S_OK && !requests) st = TQ_E_NOCLASS;
    // Named for this engine, so that the request is never sent on.
    if (st == TQ_S_OK) {
      st = requests->NewRequest(name.c_str(), in, out, TQGetThisEngineHost(), TQGetThisEnginePort(), flags);
    }
  }
  if (principals) PopPrincipalsTo(principals.get(), before.get());
  return st;
}

TQSTATUS StartEngineServer(ITQContext* ctx, Log log, std::unique_ptr<Server>* out) {
  if (ctx == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  out->reset();
  Server::Options options;
  TQSTATUS st = ServerOptionsFor(ctx, &options);
  if (st == TQ_E_NOCLASS) return TQ_S_OK;
  if (st != TQ_S_OK) return st;
  // A key file that holds no key leaves the port shut rather than open to
  // plain peers.
  if (ReadRootKey(TQInstallRoot(), &options.key) != TQ_S_OK) {
    if (log)
      log(TQEVENT_ERROR, std::string("engine requests: the install root's key ") + TQInstallRoot() + kKeyFile +
                             " cannot be read as a key of " + std::to_string(kKeySize) + " bytes");
    return TQ_E_FAIL;
  }
  options.log = log;
  // This engine's own calls take plain ports where its port takes plain peers.
  ProcessClient().AllowPlain(options.allow_plain);
  // Peers are checked against the configuration as it is when they connect
  // and send, not as it was when the server started.
  auto engines = std::make_shared<EngineList>(ctx);
  options.admit = [engines](TQULONG host) { return engines->HasHost(host); };
  // Requests naming a manager this engine lacks: the first is logged, the
  // ones after it counted per interval.
  auto unknown = std::make_shared<TQRefusalLog>(
      [log](std::uint32_t, const std::string& what, unsigned long more, unsigned seconds) {
        if (log) {
          log(TQEVENT_WARNING, "engine requests refused: " + std::to_string(more) + " more " + what +
                                   " in the last " + std::to_string(seconds) + " s");
        }
      },
      options.refusal_interval);
  // The context outlives the server: the host stops it first.
  options.dispatch = [ctx, log, unknown](const std::string& name, TQULONG flags, ITQValList* in, ITQValList* out) {
    // A request naming another request manager than the default one (an
    // XA call names "IID_ITQXARequestMgr") is served only by an engine that
    // has that manager.
    tagTQVAL v{};
    if (in->GetValByRef(kRequestMgrKey, &v) == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_LPSTR &&
        v.pstrVal != nullptr && std::strcmp(v.pstrVal, kDefaultRequestMgr) != 0) {
      const std::string manager = v.pstrVal;
      TQComPtr<ITQObject> named;
      const bool known = std::strncmp(manager.c_str(), "IID_", 4) == 0 &&
                         ctx->GetObject(manager.c_str(), 0, 0, 0, named.put(), nullptr) == TQ_S_OK && named;
      named.reset();
      if (!known) {
        (void)unknown->Refused(TQRefusalLog::kAnySource, "naming no request manager of this engine", [&] {
          if (log) log(TQEVENT_WARNING, "engine request for " + name + " refused: no request manager " + manager);
        });
        return TQ_E_NOCLASS;
      }
      if (log) log(TQEVENT_INFO, "engine request for " + name + " through " + manager);
    }
    return DispatchInEngine(ctx, name, flags, in, out);
  };
  return Server::Start(std::move(options), out);
}

}  // namespace tqengine::wire
