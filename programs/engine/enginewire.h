// Requests between engines over TCP.
//
// A request for another engine travels on one connection kept per peer,
// made from this engine's configured address.  Each direction is a frame:
// a u32 big-endian length, then that many bytes holding a marshalled value
// list.  The request's list carries the component's name, the flags and the
// caller's input list in its marshalled form; the answer's list carries the
// serving engine's status and the output list in its marshalled form:
//
//   request  "Name" (string), "Flags" (u32), "Input" (bytes: a value list)
//   answer   "Status" (u32), "Output" (bytes: a value list)
//
// The serving side listens only on this engine's configured address and
// port, and accepts connections only from the hosts of the engines
// configured under the current key; others are logged and closed unread.
// An address proves nothing, though: any process on a configured host has
// it.  So when the install root has its key (registry/conn.key), both
// sides of a new connection prove the key before the first request: the
// serving side sends a challenge as soon as it accepts, the caller answers
// with its proof and a challenge of its own, and the serving side, once
// the caller's proof holds, answers with its proof,
//
//   challenge       "TQCH" (4 bytes), version 2 (u32), a random nonce (32 bytes)
//   caller's proof  "TQPR" (4 bytes), version 2 (u32), HMAC-SHA256 under the
//                   key of the label "tqengine peer proof 2", the byte 'C',
//                   the serving side's end of the connection (its IPv4
//                   address and port, 6 bytes in network order: where the
//                   caller dialled, and where the serving side was reached),
//                   the serving side's nonce and the caller's (32 bytes),
//                   then the caller's random nonce (32 bytes)
//   server's proof  "TQSP" (4 bytes), version 2 (u32), the same HMAC with
//                   the byte 'S' (32 bytes)
//
// each in a frame of its own (its u32 length first).  The caller proves
// within the serving side's reserve wait.  A process that passes the
// handshake on from another address or port proves nothing to either side,
// so a port reached through address translation cannot be proved either.
// A peer that does not prove is logged,
// counted and closed unanswered, unless the port allows plain peers
// ("AllowPlainPeers" of "ENG"), whose requests then come in place of the
// proof.  The caller sends its request only once the serving side's proof
// holds; a port that proves nothing, or proves another key, is logged once
// per address and kind, then counted, and the call fails.  Where plain
// peers are allowed, the caller also takes a port that challenges one way
// (version 1: the HMAC of the label "tqengine peer proof 1" and the nonce
// alone, nothing proved back).  Only then is the caller identity a bean
// call carries taken as the engine sent it.  Lengths from a peer are capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tqcontext.h"
#include "tqengines.h"
#include "tqplainmutex.h"
#include "tqvallist.h"

namespace tqengine::wire {

// The largest frame taken from a peer, unless a caller sets another cap.
inline constexpr TQULONG kMaxFrame = 16u << 20;
// The install root's key: its size, and its file below the root.
inline constexpr std::size_t kKeySize = 32;
inline constexpr char kKeyFile[] = "/registry/conn.key";
// The serving side's guards unless the current key's "ENG" says otherwise
// ("MaxReaders", "IdleTimeout", "ReserveWait", "RecvTimeout"; the reserve,
// "ReserveReaders", is an eighth of the readers).
inline constexpr unsigned kDefaultMaxReaders = 256;
inline constexpr unsigned kDefaultIdleTimeout = 300;
inline constexpr unsigned kDefaultReserveWait = 5;
inline constexpr unsigned kDefaultStallTimeout = 10;
// Seconds a call waits for another engine's answer unless the container's
// "DefaultTransportTimeout" says otherwise.
inline constexpr TQULONG kDefaultTransportTimeout = 60;

// The status of a call that could not reach the other engine, or whose
// answer did not come back whole.
inline constexpr TQSTATUS kUnreachable = TQ_E_FAIL;

// Reads exactly `n` bytes into `to`; false when they cannot all be read.
using ReadFn = std::function<bool(unsigned char* to, std::size_t n)>;

// Reads one frame: the length (refused above `cap` or below the smallest
// list), then the list.  TQ_E_NOTREAD when the bytes end early,
// TQ_E_INVALIDARG for a length over the cap or a body that is not a list.
TQ_EXPORT TQSTATUS ReadFrame(const ReadFn& read, TQULONG cap, ITQValList** out);
// Reads one frame from memory; `*used` is the frame's size on success.
TQ_EXPORT TQSTATUS ReadFrame(const unsigned char* bytes, std::size_t size, TQULONG cap, ITQValList** out,
                             std::size_t* used);
// The frame of `list`.
TQ_EXPORT TQSTATUS WriteFrame(ITQValList* list, std::vector<unsigned char>* out);

// The request's list.  `in` must be null (an empty list is sent) or answer
// ITQValList.
TQ_EXPORT TQSTATUS MakeRequest(const char* name, TQULONG flags, ITQObject* in, ITQValList** out);
// Takes a request's list apart; TQ_E_INVALIDARG when a part is missing or
// the input is not a list.
TQ_EXPORT TQSTATUS OpenRequest(ITQValList* request, std::string* name, TQULONG* flags, ITQValList** in);
// The answer's list.
TQ_EXPORT TQSTATUS MakeAnswer(TQSTATUS status, ITQValList* out, ITQValList** answer);
// Takes an answer apart: `*status` is the serving engine's, and the output
// list's values are set into `out` (when not null).
TQ_EXPORT TQSTATUS OpenAnswer(ITQValList* answer, TQSTATUS* status, ITQObject* out);

// The same frames without the lists around the input and output: each
// writes or reads the bytes that the functions above give and take, with
// the same statuses, marshalling the caller's list once into the frame and
// reading the other side's list once from where it arrived.
//
// The frame of MakeRequest's list (WriteFrame).
TQ_EXPORT TQSTATUS WriteRequestFrame(const char* name, TQULONG flags, ITQObject* in,
                                     std::vector<unsigned char>* out);
// The frame of MakeAnswer's list.
TQ_EXPORT TQSTATUS WriteAnswerFrame(TQSTATUS status, ITQValList* out, std::vector<unsigned char>* frame);
// A frame's body (a list's `size` bytes, read in place and left as they
// were) taken apart as OpenRequest takes apart the list it holds.  With
// `is_list`, false says the bytes are not a value list at all.
TQ_EXPORT TQSTATUS ReadRequest(unsigned char* body, std::size_t size, std::string* name, TQULONG* flags,
                               ITQValList** in, bool* is_list = nullptr);
// A frame's body taken apart as OpenAnswer takes apart the list it holds.
TQ_EXPORT TQSTATUS ReadAnswer(unsigned char* body, std::size_t size, TQSTATUS* status, ITQObject* out,
                              bool* is_list = nullptr);

// A line for the log: an event type (TQEVENT_...) and the text.
using Log = std::function<void(TQLONG type, const std::string& text)>;

// The calling side: a small pool of connections kept per peer, made from
// `localHost` (network order; 0 lets the system choose).  A call takes an
// idle connection of the pool, or makes one while the pool has room, or
// waits for one.  A request is sent again only when the peer cannot have
// read it.  Thread-safe.
class TQ_EXPORT Client {
 public:
  struct Options {
    TQULONG local_host = 0;
    int connect_timeout_ms = 5000;
    int answer_timeout_ms = 60000;  // unless a call gives the configured transport time-out
    TQULONG cap = kMaxFrame;
    std::size_t pool_size = 4;  // connections per peer at most
    // A kept connection idle this long is made again before use: well
    // below the serving side's idle time-out.
    int idle_ms = 60000;
    // The install root's key (kKeySize bytes): each new connection answers
    // the serving side's challenge with its proof and takes the serving
    // side's proof before a request goes out.  Empty: plain, and a
    // challenge that comes is passed over.
    std::string key;
    // With the key: a port that challenges one way, proving nothing of
    // itself, is taken too.
    bool allow_plain = false;
    // Ports refused for their proof: logged once per address and kind,
    // then counted every `refusal_interval` seconds.
    Log log;
    unsigned refusal_interval = 60;
  };
  explicit Client(const Options& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs `name` on the engine at host (network order) and port and waits
  // for its answer: the serving engine's status, with its output values set
  // into `out`; kUnreachable when the engine cannot be reached or its
  // answer does not come back whole, or no connection of the peer's pool
  // frees within the time-out.  `answer_timeout_ms` (when above 0) replaces
  // the options' answer time-out for this call.
  TQSTATUS Call(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port, TQULONG flags,
                int answer_timeout_ms = 0);
  // Closes the idle kept connections and writes the refusals counted so far.
  void CloseAll();
  // Sets the options' allow_plain for the connections made from now on.
  void AllowPlain(bool on);
  // The number of connections made so far.
  std::size_t ConnectionsMade() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The calling side of this process: made from this engine's configured
// address on first use.
TQ_EXPORT Client& ProcessClient();

// Runs a request that arrived from another engine.
using Dispatch = std::function<TQSTATUS(const std::string& name, TQULONG flags, ITQValList* in, ITQValList* out)>;

// Whether a peer's host (network order) may connect and send.
using Admit = std::function<bool(TQULONG host)>;

// The serving side.
class TQ_EXPORT Server {
 public:
  struct Options {
    TQULONG host = 0;              // listening address, network order; never 0
    TQULONG port = 0;              // 0 lets the system choose (tests)
    std::vector<TQULONG> engines;  // hosts whose connections are accepted
    // When set, asked in place of `engines` when a connection is accepted
    // and again before each of its frames: a peer no longer admitted is
    // closed with its frame unanswered.
    Admit admit;
    TQULONG cap = kMaxFrame;
    Dispatch dispatch;
    Log log;
    // The guards of the port (the connector's, TQReaderSet): connections
    // served at once, the last of them kept for peers that send within
    // `reserve_wait_seconds`; a connection waiting longer than
    // `idle_seconds` for a frame (0: without end), or silent for
    // `stall_seconds` inside one, is closed; refusals are logged once per
    // address and kind, then counted every `refusal_interval` seconds.
    unsigned max_readers = kDefaultMaxReaders;
    unsigned reserve_readers = kDefaultMaxReaders / 8;
    unsigned idle_seconds = kDefaultIdleTimeout;
    unsigned reserve_wait_seconds = kDefaultReserveWait;
    unsigned stall_seconds = kDefaultStallTimeout;
    unsigned refusal_interval = 60;
    // The install root's key (kKeySize bytes): every connection is
    // challenged and must prove it within `reserve_wait_seconds` before a
    // request of it is read, unless `allow_plain`.  Empty: no challenge.
    std::string key;
    bool allow_plain = false;
  };
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens, then serves on threads of its own until Stop.
  static TQSTATUS Start(Options options, std::unique_ptr<Server>* out);
  // The port listened on.
  TQULONG Port() const;
  // Stops listening, closes every connection and waits for their threads.
  void Stop();
  // Requests dispatched, and connections refused or closed for a bad
  // frame, so far.
  std::size_t Dispatched() const;
  std::size_t Refused() const;
  // Connections served now, and the bytes their read buffers hold.
  std::size_t Connections() const;
  std::size_t BufferedBytes() const;

 private:
  Server();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An engine configured under the current key's "ENG": its "Host" (network
// order) and "Port" (0 when it has none).
using Engine = TQConfiguredEngine;
TQ_EXPORT std::vector<Engine> ConfiguredEngines(ITQContext* ctx);

// Whether host and port name an engine configured under the current key:
// requests are sent to those only.
TQ_EXPORT bool IsConfiguredEngine(ITQContext* ctx, TQULONG host, TQULONG port);

// The engines configured under a context's current key, kept between asks
// and read again whenever the store's change stamp (ITQGDSStamp) has moved,
// so that a change of the store counts from the next ask on; from a store
// that gives no stamp they are read at every ask.  Thread-safe.
class TQ_EXPORT EngineList {
 public:
  explicit EngineList(ITQContext* ctx) : ctx_(ctx) {}  // the context outlives the list
  EngineList(const EngineList&) = delete;
  EngineList& operator=(const EngineList&) = delete;
  // As IsConfiguredEngine.
  bool Contains(TQULONG host, TQULONG port);
  // Whether an engine configured under the current key has this host.
  bool HasHost(TQULONG host);
  // The answer time-out of a call to another engine: the container's
  // "DefaultTransportTimeout" ("EB", seconds, this engine's key first).
  int AnswerTimeoutMs();
  // Contains and AnswerTimeoutMs (into *answerTimeoutMs, when given) from
  // one look at the store.
  bool Reach(TQULONG host, TQULONG port, int* answerTimeoutMs);
  // Reads of the store made so far (the first ask included).
  std::size_t Reads() const;

 private:
  // Whether an engine matches; *answerTimeoutMs (when given) receives the
  // answer time-out read with the engines.
  template <class F>
  bool Any(F match, int* answerTimeoutMs = nullptr);
  // transport_ in milliseconds.
  int TimeoutMs() const TQ_REQUIRES(mu_) {
    return transport_ > 0x7FFFFFFFu / 1000 ? 0x7FFFFFFF : int(transport_ * 1000);
  }
  ITQContext* ctx_;
  mutable TQMutex mu_;
  bool valid_ TQ_GUARDED_BY(mu_) = false;
  std::uint64_t stamp_ TQ_GUARDED_BY(mu_) = 0;
  const void* key_ TQ_GUARDED_BY(mu_) = nullptr;  // the current key the list was read from
  std::vector<Engine> engines_ TQ_GUARDED_BY(mu_);
  TQULONG transport_ TQ_GUARDED_BY(mu_) = kDefaultTransportTimeout;
  std::size_t reads_ TQ_GUARDED_BY(mu_) = 0;
};

// This engine's serving options from the context: the configured address
// and port ("ENG\<n>" "Host" and "Port" of this engine) and the "Host" of
// every engine under the current key's "ENG".  TQ_E_NOCLASS when this engine
// has no address or port configured.
TQ_EXPORT TQSTATUS ServerOptionsFor(ITQContext* ctx, Server::Options* out);

// The engine's own dispatch: a request carrying "EnterpriseBeanMsg" goes to
// the skeleton manager's ReceiveRemoteReq ("IID_ITQFPSkelMgr"); any other
// name to this engine's new-request service.  The serving thread's principal
// stack is brought back to its depth before the request on every path.
TQ_EXPORT TQSTATUS DispatchInEngine(ITQContext* ctx, const std::string& name, TQULONG flags, ITQValList* in,
                                    ITQValList* out);

// Starts this engine's serving side from its configuration, dispatching
// with DispatchInEngine.  The peers admitted are the hosts of the engines
// configured under the current key as the store gives them at each
// connection and frame (EngineList).  TQ_S_OK and no server when this
// engine has no address or port configured.
TQ_EXPORT TQSTATUS StartEngineServer(ITQContext* ctx, Log log, std::unique_ptr<Server>* out);

// The key of the install root `root`: TQ_S_OK with the key, or with an
// empty one when the root has no key file; TQ_E_FAIL when the file is
// there but holds no key of kKeySize bytes (a root that cannot prove its
// key must not fall back to plain peers).
TQ_EXPORT TQSTATUS ReadRootKey(const std::string& root, std::string* key);

// The dotted text of a host in network order.
TQ_EXPORT std::string HostText(TQULONG host);

}  // namespace tqengine::wire
