// Requests between engines over TCP: frames, the calling side with its kept
// connections, and the serving side with its address checks.
#include "enginewire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "tqbytes.h"
#include "tqengine.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqeb.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqobject.h"
#include "tqprofile.h"
#include "tqsecurity.h"

namespace tqengine::wire {

namespace {

constexpr TQULONG kListHeader = 8;  // magic and count
// These keys are the wire format: the Make functions below write them and the Open functions look
// them up, so engines that talk to each other must agree on the spelling.
constexpr char kName[] = "Name";
constexpr char kFlags[] = "Flags";
constexpr char kInput[] = "Input";
constexpr char kStatus[] = "Status";
constexpr char kOutput[] = "Output";
// DispatchInEngine takes the mere presence of this blob in the input as the sign of a bean
// message; its content is not looked at here.
constexpr char kBeanMessage[] = "EnterpriseBeanMsg";
// The request manager a request names, and the one that needs no naming.
constexpr char kRequestMgrKey[] = "TQRequestMgr";
constexpr char kDefaultRequestMgr[] = "UnboundedReqMgr";

using tqbytes::get32;
using tqbytes::put32;

ITQMarshal* marshal_of(ITQValList* list) {
  ITQMarshal* m = nullptr;
  if (list->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m)) != TQ_S_OK) return nullptr;
  return m;
}

// The marshalled form of `list`, written behind `reserve` bytes of `out`.
TQSTATUS marshal_into(ITQValList* list, std::size_t reserve, std::vector<unsigned char>* out) {
  TQComPtr<ITQMarshal> m(marshal_of(list));
  if (!m) return TQ_E_NOINTERFACE;
  TQULONG size = 0;
  TQSTATUS st = m->MarshalSize(&size);
  if (st != TQ_S_OK) return st;
  try {
    out->assign(reserve + size, 0);
  } catch (const std::bad_alloc&) {
    return TQ_E_OUTOFMEMORY;
  }
  // A marshalled size of zero counts as a failure, since even an empty list is expected to carry
  // its header.
  return size == 0 ? TQ_E_FAIL : m->Marshal(out->data() + reserve);
}

// A new list read from `size` bytes; the bytes are copied first, since the
// list's reader takes them writable.
TQSTATUS unmarshal(const unsigned char* bytes, std::size_t size, ITQValList** out) {
  *out = nullptr;
  if (size < kListHeader) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> list(TQCreateValList());
  if (!list) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQMarshal> m(marshal_of(list.get()));
  if (!m) return TQ_E_NOINTERFACE;
  std::vector<unsigned char> copy;
  try {
    copy.assign(bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return TQ_E_OUTOFMEMORY;
  }
  if (m->Unmarshal(copy.data(), static_cast<TQULONG>(copy.size())) != TQ_S_OK) return TQ_E_INVALIDARG;
  *out = list.detach();
  return TQ_S_OK;
}

// Tells three cases apart: a null object gives success with a null list, a value list gives
// success with a reference the caller must release, and an object of another kind gives
// TQ_E_INVALIDARG. Callers therefore test both the status and the pointer.
TQSTATUS as_list(ITQObject* o, ITQValList** out) {
  *out = nullptr;
  if (o == nullptr) return TQ_S_OK;
  return o->QueryInterface(IID_ITQValList, reinterpret_cast<void**>(out)) == TQ_S_OK && *out != nullptr
             ? TQ_S_OK
             : TQ_E_INVALIDARG;
}

// A nested list travels as a blob holding its own marshalled form, so the envelope stays a flat
// list of simple values. get_list is the reverse and treats a missing blob as an invalid argument.
TQSTATUS put_list(ITQValList* envelope, const char* key, ITQValList* list) {
  std::vector<unsigned char> bytes;
  TQSTATUS st = marshal_into(list, 0, &bytes);
  if (st != TQ_S_OK) return st;
  return envelope->SetValBLOB(key, bytes.data(), static_cast<TQULONG>(bytes.size()));
}

TQSTATUS get_list(ITQValList* envelope, const char* key, ITQValList** out) {
  *out = nullptr;
  TQULONG size = 0;
  const unsigned char* bytes = TQGetValListBLOB(envelope, key, &size);
  if (bytes == nullptr) return TQ_E_INVALIDARG;
  return unmarshal(bytes, size, out);
}

// Socket helpers.  Every call retries on EINTR; a send never raises SIGPIPE.

bool send_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // The kernel may take only part of the buffer, so the pointer and the rest advance by what was
    // accepted. With 10000 bytes and a first send of 6000, the second call offers the last 4000.
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// Reads n bytes; `*got` counts what arrived (to tell a closed idle
// connection from a broken answer).
bool recv_all(int fd, unsigned char* p, std::size_t n, std::size_t* got) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // recv leaves errno alone when it returns 0, so a stale EAGAIN could make a closed connection
    // look like a timeout to Exchange. Zero keeps the two apart.
    if (r == 0) errno = 0;  // closed by the peer
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
    if (got != nullptr) *got += std::size_t(r);
  }
  return true;
}

// The reading side of one connection.  What the peer has sent is taken in
// one receive as far as it fits the buffer, so that a frame's length and
// the list behind it usually cost one call; bytes of a following frame
// stay for the next read.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Exactly n bytes; false when they cannot all be read (errno 0 when the
  // peer closed the connection).
  bool Read(unsigned char* to, std::size_t n) {
    // What is already buffered is used first. If one receive brought 104 bytes, a 4-byte read for
    // the length leaves start_ at 4 and end_ at 104, and the following read of 100 bytes is met
    // here without a system call.
    const std::size_t have = std::min(n, end_ - start_);
    std::memcpy(to, buf_ + start_, have);
    start_ += have;
    to += have;
    n -= have;
    if (n == 0) return true;
    // Getting here means that the buffer was drained and n bytes are still owed, so filling can
    // begin again at offset 0.
    start_ = end_ = 0;
    // A long rest goes straight to its place.
    if (n >= sizeof buf_) return recv_all(fd_, to, n, &received_);
    // n is below the buffer size here, so the room passed to recv is never zero; a zero-length
    // receive would return 0 and be mistaken for a closed connection. More than n bytes may
    // arrive, and the excess stays between start_ and end_.
    while (end_ < n) {
      ssize_t r = ::recv(fd_, buf_ + end_, sizeof buf_ - end_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) errno = 0;
      if (r <= 0) return false;
      end_ += std::size_t(r);
      received_ += std::size_t(r);
    }
    std::memcpy(to, buf_, n);
    start_ = n;
    return true;
  }
  // Bytes taken from the connection so far.
  std::size_t Received() const { return received_; }
  // Bytes read from the connection and not yet handed out.
  bool Buffered() const { return start_ < end_; }

 private:
  int fd_;
  // Unread bytes lie in buf_[start_, end_); the range is empty when the two are equal.
  std::size_t start_ = 0, end_ = 0;
  std::size_t received_ = 0;
  unsigned char buf_[4096];
};

void set_timeout(int fd, int option, int ms) {
  struct timeval tv {};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value of
  // 0 turns the timeout off, as the socket option defines it.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Turns off Nagle's algorithm, which could hold back the last small segment of a frame while the
// other side waits for it before answering.
void no_delay(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The host is already in network byte order and is copied as it stands; the port is in host order
// and is swapped here. The cast keeps 16 bits, so callers must check the range first.
sockaddr_in address(TQULONG host, TQULONG port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = host;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// A connection to host:port from `local` (0: any), or -1.
int connect_to(TQULONG local, TQULONG host, TQULONG port, int timeout_ms) {
  // Opened non-blocking so that the wait for the connection can be bounded by poll instead of by
  // the kernel's own, much longer limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (local != 0) {
    // Port 0 leaves the choice of the source port to the kernel; only the source address is fixed,
    // which is what the serving engine checks.
    sockaddr_in from = address(local, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to = address(host, port);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    // A socket also becomes writable when connecting failed, so SO_ERROR has to be asked for the
    // real outcome. On a poll timeout n is 0, r stays nonzero and the descriptor is closed below.
    if (n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) r = 0;
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  // Back to blocking mode: send_all and Reader treat EAGAIN as a failure, and the send and receive
  // timeouts set by Client::Impl::Connect only make sense on a blocking socket.
  int flags = fcntl(fd, F_GETFL);
  (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  no_delay(fd);
  return fd;
}

}  // namespace

// Expects the address in network byte order, as sockaddr_in holds it.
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
  // Checked before the body is allocated, so a peer cannot make this side reserve more than cap
  // bytes by announcing a huge length. The length does not count its own four bytes: a list of 20
  // bytes makes a frame of 24.
  if (length > cap || length < kListHeader) return TQ_E_INVALIDARG;
  std::vector<unsigned char> body;
  try {
    body.resize(length);
  } catch (const std::bad_alloc&) {
    return TQ_E_OUTOFMEMORY;
  }
  if (!read(body.data(), body.size())) return TQ_E_NOTREAD;
  return unmarshal(body.data(), body.size(), out);
}

// Runs the same parser over bytes in memory. `*used` stays 0 unless a whole frame was read, so a
// caller walking a buffer advances only past complete frames.
TQSTATUS ReadFrame(const unsigned char* bytes, std::size_t size, TQULONG cap, ITQValList** out,
                   std::size_t* used) {
  if (used != nullptr) *used = 0;
  std::size_t at = 0;
  TQSTATUS st = ReadFrame(
      [&](unsigned char* to, std::size_t n) {
        // at never exceeds size, so the subtraction cannot wrap; comparing at + n with size could
        // overflow.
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
  // Four bytes are kept free in front of the list so that length and body form one buffer and go
  // out together. A 20-byte list gives a 24-byte buffer whose first four bytes hold 20.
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
  // A missing input is sent as an empty list, because OpenRequest refuses a request that has no
  // Input value.
  if (!input) input.reset(TQCreateValList());
  TQComPtr<ITQValList> request(TQCreateValList());
  if (!input || !request) return TQ_E_OUTOFMEMORY;
  if ((st = request->SetValString(kName, name)) != TQ_S_OK) return st;
  if ((st = TQSetValList(request.get(), kFlags, TQVT_UI4, flags)) != TQ_S_OK) return st;
  if ((st = put_list(request.get(), kInput, input.get())) != TQ_S_OK) return st;
  *out = request.detach();
  return TQ_S_OK;
}

// Checks the type of each value before reading the union, since the request comes from another
// process. The name is copied and the input becomes a list of its own, so the request may be
// released afterwards. On failure, name and flags may already have been set.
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

// With a null out the answer carries no Output value. OpenAnswer does not accept such an answer,
// so a sender has to add one, as Serve does for an output it cannot encode.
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

// Takes an answer apart in two passes. The output is first read into a scratch list, so that
// damaged bytes are found before the caller's list is touched; only then is it merged into that
// list. `*status` is set before the output is checked and counts only if the call succeeds.
TQSTATUS OpenAnswer(ITQValList* answer, TQSTATUS* status, ITQObject* out) {
  if (answer == nullptr || status == nullptr) return TQ_E_INVALIDARG;
  tagTQVAL v{};
  if (answer->GetValByRef(kStatus, &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_UI4) return TQ_E_INVALIDARG;
  *status = v.ulVal;
  TQULONG size = 0;
  unsigned char* bytes = TQGetValListBLOB(answer, kOutput, &size);
  if (bytes == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> output;
  TQSTATUS st = unmarshal(bytes, size, output.put());  // whole, or not at all
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQValList> target;
  // With a null out, st is TQ_S_OK here: the output has been checked and is dropped.
  if ((st = as_list(out, target.put())) != TQ_S_OK || !target) return st;
  // Read again into the caller's list: its own values stay, the answer's
  // are added (replacing those of the same key).
  TQComPtr<ITQMarshal> m(marshal_of(target.get()));
  if (!m) return TQ_E_NOINTERFACE;
  return m->Unmarshal(bytes, size);
}

// --- the calling side -------------------------------------------------------------

struct Client::Impl {
  Options options;
  struct Peer {
    // Held for a whole call over the kept connection, and guards fd. Call only tries to take it,
    // so a second call to the same peer opens its own connection instead of waiting.
    std::mutex busy;
    int fd = -1;  // the kept connection, or -1
  };
  std::mutex lock;  // guards peers
  // Keyed by host and port. Entries are added but not erased while the client lives, so Call may
  // use a Peer after releasing the map lock.
  std::map<std::uint64_t, std::unique_ptr<Peer>> peers;
  std::atomic<std::size_t> made{0};

  // Counts a connection only once it is established. Both directions get the answer timeout, so a
  // silent peer cannot block a caller in one send or receive for longer than that.
  int Connect(TQULONG host, TQULONG port) {
    int fd = connect_to(options.local_host, host, port, options.connect_timeout_ms);
    if (fd >= 0) {
      ++made;
      set_timeout(fd, SO_RCVTIMEO, options.answer_timeout_ms);
      set_timeout(fd, SO_SNDTIMEO, options.answer_timeout_ms);
    }
    return fd;
  }

  // One exchange on fd.  `*stale` says the connection was found closed
  // before anything of the answer arrived, after the request had gone out
  // whole or not at all: a kept connection the peer had closed while idle.
  // `*surplus` says the peer sent more than the answer: the connection is
  // then out of step and not used again.
  TQSTATUS Exchange(int fd, const std::vector<unsigned char>& frame, ITQValList** answer, bool* stale,
                    bool* surplus) {
    *stale = false;
    *surplus = false;
    if (!send_all(fd, frame.data(), frame.size())) {
      *stale = true;
      return kUnreachable;
    }
    // A new Reader for each exchange: anything buffered past the answer is lost with it, which is
    // why a surplus forces the connection to be closed.
    Reader reader(fd);
    bool timed_out = false;
    TQSTATUS st = ReadFrame(
        [&](unsigned char* to, std::size_t n) {
          if (reader.Read(to, n)) return true;
          // errno is read right after the failed read, before another call can change it. A
          // timeout must not pass for a closed connection, since the peer may still be working on
          // the request, and sending it again could run it twice.
          timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
          return false;
        },
        options.cap, answer);
    // Nothing came back and the connection is closed: the peer closed it.
    if (st == TQ_E_NOTREAD && reader.Received() == 0 && !timed_out) *stale = true;
    *surplus = reader.Buffered();
    // Every failure to get an answer, an oversized or malformed one included, reaches the caller
    // as kUnreachable, apart from the status values that the remote side itself returns.
    return st == TQ_S_OK ? TQ_S_OK : kUnreachable;
  }
};

Client::Client(const Options& options) : impl_(new Impl) { impl_->options = options; }

Client::~Client() { CloseAll(); }

// Takes each peer's busy lock in turn, so it waits for a call in progress on a kept connection.
// The entries stay in the map with fd at -1, and a later Call connects again.
void Client::CloseAll() {
  std::lock_guard<std::mutex> g(impl_->lock);
  for (auto& [key, peer] : impl_->peers) {
    std::lock_guard<std::mutex> b(peer->busy);
    if (peer->fd >= 0) ::close(peer->fd);
    peer->fd = -1;
  }
}

std::size_t Client::ConnectionsMade() const { return impl_->made; }

// Builds the request frame once, then sends it over the peer's kept connection or, if that is
// busy, over one made for this call alone. The return value is the remote status when an answer
// came back, otherwise a local error or kUnreachable. The caller's output list is touched only
// after a complete answer has arrived.
TQSTATUS Client::Call(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port, TQULONG flags) {
  if (name == nullptr || host == 0 || port == 0 || port > 0xFFFF) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> request;
  TQSTATUS st = MakeRequest(name, flags, in, request.put());
  if (st != TQ_S_OK) return st;
  std::vector<unsigned char> frame;
  if ((st = WriteFrame(request.get(), &frame)) != TQ_S_OK) return st;
  request.reset();

  Impl::Peer* peer = nullptr;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    // Host in the upper 32 bits, port in the lower: host 0x0100007F with port 9000 (0x2328) gives
    // 0x0100007F00002328. The port was checked above, so the halves cannot overlap.
    auto& slot = impl_->peers[(std::uint64_t(host) << 32) | port];
    if (!slot) slot.reset(new (std::nothrow) Impl::Peer);
    peer = slot.get();
  }
  if (peer == nullptr) return TQ_E_OUTOFMEMORY;

  TQComPtr<ITQValList> answer;
  std::unique_lock<std::mutex> kept(peer->busy, std::try_to_lock);
  if (kept.owns_lock()) {
    bool stale = false, surplus = false, answered = false;
    if (peer->fd >= 0) {
      st = impl_->Exchange(peer->fd, frame, answer.put(), &stale, &surplus);
      answered = st == TQ_S_OK;
      if (!answered) {
        ::close(peer->fd);
        peer->fd = -1;
        // A connection the peer closed while idle is made again, once.
        if (!stale) return st;
      }
    }
    // Reached with no kept connection, or after one proved stale. The new connection is tried
    // once; its failure is returned even if it is reported stale as well, so there is no endless
    // retry.
    if (!answered) {
      peer->fd = impl_->Connect(host, port);
      if (peer->fd < 0) return kUnreachable;
      st = impl_->Exchange(peer->fd, frame, answer.put(), &stale, &surplus);
      if (st != TQ_S_OK) {
        ::close(peer->fd);
        peer->fd = -1;
        return st;
      }
    }
    // The answer itself is good and is still used. Only the connection is given up, because its
    // next bytes would be read as the start of the next call's answer.
    if (surplus) {
      ::close(peer->fd);
      peer->fd = -1;
    }
  } else {
    // The kept connection serves another call: this one gets its own.
    int fd = impl_->Connect(host, port);
    if (fd < 0) return kUnreachable;
    bool stale = false, surplus = false;
    st = impl_->Exchange(fd, frame, answer.put(), &stale, &surplus);
    ::close(fd);
    if (st != TQ_S_OK) return st;
  }
  TQSTATUS served = TQ_S_OK;
  if (OpenAnswer(answer.get(), &served, out) != TQ_S_OK) return kUnreachable;
  return served;
}

Client& ProcessClient() {
  // Lives until the process ends: engines call it from their last threads.
  static Client* client = [] {
    Client::Options o;
    // Read once, on the first call. Binding to the engine's own address makes outgoing connections
    // come from the address under which other engines may have it configured.
    o.local_host = TQGetThisEngineHost();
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
  std::mutex lock;  // guards connections and stopping
  // Kept in a std::list because Serve holds a reference to its entry while others are added and
  // erased. The serving thread sets done as its last act; Reap or Stop then joins the thread and
  // closes fd, so the descriptor number cannot be reused while the entry still names it.
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Connection> connections;
  bool stopping = false;
  std::atomic<std::size_t> dispatched{0};
  std::atomic<std::size_t> refused{0};

  void Log(TQLONG type, const std::string& text) {
    if (options.log) options.log(type, text);
  }

  // The admit callback, when set, decides alone; the fixed engines list is the fallback. With no
  // callback and an empty list every peer is refused.
  bool Allowed(TQULONG peer) const {
    if (options.admit) return options.admit(peer);
    for (TQULONG h : options.engines) {
      if (h == peer) return true;
    }
    return false;
  }

  void Accept() {
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Stop sets stopping under this lock before it shuts the listening socket down, so an
        // accept woken by that shutdown sees the flag and ends the loop.
        std::lock_guard<std::mutex> g(lock);
        if (stopping) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Short of descriptors or memory, the pending connection remains in the queue and accept
          // would fail again at once; the pause keeps the loop from spinning until something is
          // freed.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      if (!Allowed(from.sin_addr.s_addr)) {
        ++refused;
        Log(TQEVENT_WARNING, "engine connection from " + HostText(from.sin_addr.s_addr) +
                                 " refused: not the address of a configured engine");
        ::close(fd);
        continue;
      }
      no_delay(fd);
      std::lock_guard<std::mutex> g(lock);
      // Finished connections are collected here, when the next one is accepted, or else in Stop;
      // until then their descriptors and threads are still held.
      Reap();
      if (stopping) {
        ::close(fd);
        return;
      }
      connections.emplace_back();
      Connection& c = connections.back();
      c.fd = fd;
      try {
        // The thread may start serving before the assignment is complete. That does no harm, since
        // Serve does not touch c.thread, and Reap and Stop read it under the lock held here.
        c.thread = std::thread([this, &c] { Serve(c); });
      } catch (const std::system_error&) {
        ::close(fd);
        connections.pop_back();
      }
    }
  }

  // Joins the threads of connections that have ended.  Under the lock.
  void Reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        ::close(it->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Serves one connection on its own thread: reads a frame, checks the peer again, dispatches,
  // answers, and repeats until the peer leaves or something fails. Requests on a connection are
  // thus handled strictly one after another. It does not take the server's lock, so Stop can join
  // it while holding that lock.
  void Serve(Connection& c) {
    TQULONG peer_host = 0;
    const std::string peer = PeerText(c.fd, &peer_host);
    Reader reader(c.fd);
    for (;;) {
      TQComPtr<ITQValList> request;
      const std::size_t before = reader.Received();
      const bool pending = reader.Buffered();
      TQSTATUS st = ReadFrame([&](unsigned char* to, std::size_t n) { return reader.Read(to, n); }, options.cap,
                              request.put());
      if (st != TQ_S_OK) {
        // A peer that closes between two frames is normal and is not logged: nothing was buffered
        // and nothing new arrived. If it sends two of the four length bytes and then closes,
        // Received has moved past before and the warning is written.
        if (st != TQ_E_NOTREAD || pending || reader.Received() != before) {
          Log(TQEVENT_WARNING, "engine connection from " + peer + " closed: a malformed or oversized frame");
        }
        break;
      }
      // The configuration may have dropped the peer since it connected.
      if (options.admit && !options.admit(peer_host)) {
        ++refused;
        Log(TQEVENT_WARNING, "engine connection from " + peer +
                                 " closed: no longer the address of a configured engine");
        break;
      }
      std::string name;
      TQULONG flags = 0;
      TQComPtr<ITQValList> in;
      TQComPtr<ITQValList> out(TQCreateValList());
      if (!out) break;
      st = OpenRequest(request.get(), &name, &flags, in.put());
      // Name and input no longer depend on the request, so its memory is released before a
      // dispatch that may run for long.
      request.reset();
      if (st != TQ_S_OK) {
        Log(TQEVENT_WARNING, "engine connection from " + peer + " closed: not an engine request");
        break;
      }
      // Counts requests handed on, whatever status they end with; without a dispatch callback the
      // caller gets TQ_E_NOCLASS.
      ++dispatched;
      TQSTATUS served = options.dispatch ? options.dispatch(name, flags, in.get(), out.get()) : TQ_E_NOCLASS;
      in.reset();
      TQComPtr<ITQValList> answer;
      std::vector<unsigned char> frame;
      st = MakeAnswer(served, out.get(), answer.put());
      if (st != TQ_S_OK) {
        // An output that cannot travel: the status alone goes back.
        st = MakeAnswer(served != TQ_S_OK ? served : st, nullptr, answer.put());
        // Sets the final status: a failure from the dispatcher is kept, while a success whose
        // output could not be encoded becomes TQ_E_FAIL, so that the caller does not take the
        // missing output for an empty result.
        if (st == TQ_S_OK) st = TQSetValList(answer.get(), kStatus, TQVT_UI4, served != TQ_S_OK ? served : TQ_E_FAIL);
        if (st == TQ_S_OK) {
          // An empty output is added because OpenAnswer rejects an answer without one, and the
          // status would then be lost to kUnreachable.
          TQComPtr<ITQValList> empty(TQCreateValList());
          st = empty ? put_list(answer.get(), kOutput, empty.get()) : TQ_E_OUTOFMEMORY;
        }
      }
      if (st != TQ_S_OK || WriteFrame(answer.get(), &frame) != TQ_S_OK || !send_all(c.fd, frame.data(), frame.size())) {
        break;
      }
    }
    ::shutdown(c.fd, SHUT_RDWR);
    // Must come after the last use of c: once this is set, Reap may join the thread, close the
    // descriptor and erase the entry.
    c.done = true;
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

// Binds, listens and starts the acceptor, and hands the server out only when all of that worked.
// On an early return the local s is destroyed and Stop cleans up whatever exists, which is why
// Stop copes with a missing socket or thread.
TQSTATUS Server::Start(Options options, std::unique_ptr<Server>* out) {
  if (out == nullptr) return TQ_E_POINTER;
  out->reset();
  if (options.host == 0 || options.port > 0xFFFF) return TQ_E_INVALIDARG;
  std::unique_ptr<Server> s(new (std::nothrow) Server);
  if (!s) return TQ_E_OUTOFMEMORY;
  Impl& i = *s->impl_;
  i.options = std::move(options);
  i.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (i.listen_fd < 0) return TQ_E_FAIL;
  // Lets a restarted engine bind its port again while old connections are still in TIME_WAIT.
  int one = 1;
  (void)setsockopt(i.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = address(i.options.host, i.options.port);
  if (::bind(i.listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(i.listen_fd, 64) != 0) {
    i.Log(TQEVENT_ERROR, "engine requests: cannot listen on " + HostText(i.options.host) + ":" +
                             std::to_string(i.options.port) + ": " + std::strerror(errno));
    return TQ_E_FAIL;
  }
  socklen_t len = sizeof sa;
  // Asks for the port actually bound, since an options.port of 0 lets the kernel choose one;
  // Port() reports this value.
  if (getsockname(i.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return TQ_E_FAIL;
  i.port = ntohs(sa.sin_port);
  try {
    // The thread refers to the Impl, which is allocated separately, so handing the Server's
    // pointer to the caller below does not move it.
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

// The order matters: raise the flag and wake the acceptor, join it so that no connection can be
// added, then shut down and join the connections. A later call returns at once.
void Server::Stop() {
  Impl& i = *impl_;
  {
    std::lock_guard<std::mutex> g(i.lock);
    if (i.stopping) return;
    i.stopping = true;
    // Shut down but not yet closed, so that the descriptor number stays taken while the acceptor
    // may still use it. The lock is released before the join, because Accept needs it to see the
    // flag.
    if (i.listen_fd >= 0) ::shutdown(i.listen_fd, SHUT_RDWR);
  }
  if (i.acceptor.joinable()) i.acceptor.join();
  std::lock_guard<std::mutex> g(i.lock);
  // All sockets are shut down before the first join, so the threads wind down side by side. A
  // dispatch in progress is not interrupted; the join waits for it.
  for (auto& c : i.connections) ::shutdown(c.fd, SHUT_RDWR);
  for (auto& c : i.connections) {
    c.thread.join();
    ::close(c.fd);
  }
  i.connections.clear();
  if (i.listen_fd >= 0) ::close(i.listen_fd);
  i.listen_fd = -1;
}

// --- the engine's configuration and dispatch ---------------------------------------

namespace {

// The engines under the "ENG" subkey of `current`.
std::vector<Engine> read_engines(ITQGDSKey* current) {
  std::vector<Engine> out;
  TQComPtr<ITQGDSKey> engines;
  if (current->GetSubKey("ENG", engines.put()) == TQ_S_OK && engines) {
    char name[256];
    for (TQULONG i = 0;; ++i) {
      // Set again on each turn, because EnumSubKeys takes the buffer size in and may change it.
      TQULONG length = sizeof name;
      if (engines->EnumSubKeys(i, name, &length) != TQ_S_OK) break;
      name[sizeof name - 1] = '\0';
      TQComPtr<ITQGDSKey> engine;
      if (engines->GetSubKey(name, engine.put()) != TQ_S_OK || !engine) continue;
      char host[256] = {};
      TQULONG port = 0;
      // Read only: nothing is written back into another engine's key.
      if (TQGDSGetValueString(engine.get(), "Host", host, sizeof host, nullptr, 0) == TQ_S_OK) {
        const TQULONG addr = TQHostStringToINET(host);
        // An engine without a port is kept with port 0: it still counts for HasHost, but
        // names_engine will not match it. An engine whose host does not convert to an address is
        // left out.
        if (TQGDSGetValueLong(engine.get(), "Port", &port, 0, 0) != TQ_S_OK) port = 0;
        if (addr != 0) out.push_back({addr, port});
      }
    }
  }
  return out;
}

// Compares the low 16 bits of both ports, so a value with higher bits set, such as 0x12328,
// matches port 0x2328.
bool names_engine(const Engine& e, TQULONG host, TQULONG port) {
  return e.host == host && e.port != 0 && (e.port & 0xFFFF) == (port & 0xFFFF);
}

}  // namespace

std::vector<Engine> ConfiguredEngines(ITQContext* ctx) {
  TQComPtr<ITQGDSKey> current(ctx != nullptr ? TQGDSCurrent(ctx) : nullptr);
  if (!current) return {};
  return read_engines(current.get());
}

// Reads the configuration anew on each call; EngineList answers the same question from a cached
// list.
bool IsConfiguredEngine(ITQContext* ctx, TQULONG host, TQULONG port) {
  for (const Engine& e : ConfiguredEngines(ctx)) {
    if (names_engine(e, host, port)) return true;
  }
  return false;
}

template <class F>
bool EngineList::Any(F match) {
  TQComPtr<ITQGDSKey> current(ctx_ != nullptr ? TQGDSCurrent(ctx_) : nullptr);
  if (!current) return false;
  // The stamp first: a change made while the list is read moves it again,
  // and the next ask reads once more.
  std::uint64_t stamp = 0;
  bool stamped = false;
  if (auto stamps = current.TryAs<ITQGDSStamp>()) stamped = stamps->GetChangeStamp(&stamp) == TQ_S_OK;
  std::lock_guard<std::mutex> g(mu_);
  // The cached list is used only if the key offers a stamp, the last read had one too, and both
  // stamp and key are unchanged. Without a stamp each ask reads the configuration again.
  if (!stamped || !valid_ || stamp != stamp_ || key_ != current.get()) {
    std::vector<Engine> fresh;
    try {
      fresh = read_engines(current.get());
    } catch (const std::bad_alloc&) {
      fresh.clear();
    }
    ++reads_;
    engines_.swap(fresh);
    valid_ = stamped;
    stamp_ = stamp;
    key_ = current.get();
  }
  current.reset();
  // The match runs with mu_ held, so it must not call back into this list.
  for (const Engine& e : engines_) {
    if (match(e)) return true;
  }
  return false;
}

bool EngineList::Contains(TQULONG host, TQULONG port) {
  return Any([&](const Engine& e) { return names_engine(e, host, port); });
}

// Used to admit incoming connections, whose source port is picked by the kernel and says nothing
// about the port the engine is configured with.
bool EngineList::HasHost(TQULONG host) {
  return Any([&](const Engine& e) { return e.host == host; });
}

std::size_t EngineList::Reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return reads_;
}

TQSTATUS ServerOptionsFor(ITQContext* ctx, Server::Options* out) {
  if (ctx == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  out->host = TQGetThisEngineHost();
  out->port = TQGetThisEnginePort();
  // An engine without a usable address or port cannot serve requests; StartEngineServer takes this
  // status as nothing to do, not as an error.
  if (out->host == 0 || out->port == 0 || out->port > 0xFFFF) return TQ_E_NOCLASS;
  out->engines.clear();
  for (const Engine& e : ConfiguredEngines(ctx)) out->engines.push_back(e.host);
  return TQ_S_OK;
}

namespace {

// Pops the calling thread's principals down to `top` (all when null).
void pop_to(ITQPrincipalMgr* principals, ITQPrincipal* top) {
  // The bound ends the loop even if popping never uncovers `top`. Principals are compared by
  // pointer, which holds because the caller keeps its reference to `top` throughout.
  for (int i = 0; i < 4096; ++i) {
    TQComPtr<ITQPrincipal> now;
    if (principals->GetPrincipal(now.put()) != TQ_S_OK || !now) return;
    const bool done = now.get() == top;
    now.reset();
    if (done || principals->SetPrincipal(nullptr) != TQ_S_OK) return;
  }
}

}  // namespace

// Runs one request inside this engine, through the skeleton manager for a bean message and the
// new-request service otherwise. A connection's thread serves many requests, so principals a
// component leaves behind are popped afterwards; otherwise the next request would run under them.
TQSTATUS DispatchInEngine(ITQContext* ctx, const std::string& name, TQULONG flags, ITQValList* in,
                          ITQValList* out) {
  if (ctx == nullptr || in == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQPrincipalMgr> principals;
  TQComPtr<ITQPrincipal> before;
  // A context without a principal manager is accepted; the clean-up at the end is then skipped.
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
  if (principals) pop_to(principals.get(), before.get());
  return st;
}

TQSTATUS StartEngineServer(ITQContext* ctx, Log log, std::unique_ptr<Server>* out) {
  if (ctx == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  out->reset();
  Server::Options options;
  TQSTATUS st = ServerOptionsFor(ctx, &options);
  // No address or port is configured, so no server is started: the result is success with `*out`
  // null, and callers must check the pointer.
  if (st == TQ_E_NOCLASS) return TQ_S_OK;
  if (st != TQ_S_OK) return st;
  options.log = log;
  // Peers are checked against the configuration as it is when they connect
  // and send, not as it was when the server started.
  auto engines = std::make_shared<EngineList>(ctx);
  options.admit = [engines](TQULONG host) { return engines->HasHost(host); };
  // The context outlives the server: the host stops it first.
  options.dispatch = [ctx, log](const std::string& name, TQULONG flags, ITQValList* in, ITQValList* out) {
    // A request naming another request manager than the default one (an
    // XA call names "IID_ITQXARequestMgr") is served only by an engine that
    // has that manager.
    tagTQVAL v{};
    // A request without this key, or one naming the default manager, skips the check and goes
    // straight to DispatchInEngine.
    if (in->GetValByRef(kRequestMgrKey, &v) == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_LPSTR &&
        v.pstrVal != nullptr && std::strcmp(v.pstrVal, kDefaultRequestMgr) != 0) {
      const std::string manager = v.pstrVal;
      TQComPtr<ITQObject> named;
      // Only names starting with "IID_" are looked up, so a remote caller cannot probe the context
      // for other names. The lookup merely shows that the manager exists; its reference is
      // dropped, and the request goes on with the key still in its input.
      const bool known = std::strncmp(manager.c_str(), "IID_", 4) == 0 &&
                         ctx->GetObject(manager.c_str(), 0, 0, 0, named.put(), nullptr) == TQ_S_OK && named;
      named.reset();
      if (log) {
        log(known ? TQEVENT_INFO : TQEVENT_WARNING,
            "engine request for " + name + (known ? " through " : " refused: no request manager ") + manager);
      }
      if (!known) return TQ_E_NOCLASS;
    }
    return DispatchInEngine(ctx, name, flags, in, out);
  };
  return Server::Start(std::move(options), out);
}

}  // namespace tqengine::wire
