// tqwebfront: the web server with its connector plug-in, in front of an
// engine.  HTTP/1.1 comes from GNU libmicrohttpd; every request becomes a
// request frame (0xBABE, or 0x2BABE enciphered with registry/conn.key) on
// one of the front's kept engine connections, and the reply frames of its
// correlation word become the HTTP answer.  Each answered request leaves one
// HTTP log record (a class-1 frame), which the front's log sender passes to
// the engine together with the others of the moment.
//
// The pieces are kept apart from the sockets so that they can be driven on
// their own: the frame codec, the request body, the reply reader and the log
// record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tqcrypt.h"
#include "tqobject.h"

struct MHD_Daemon;

namespace tqweb {

// Frame kinds and flags (flags & 0xFFFF is the kind).
constexpr std::uint32_t kRequestFrame = 0xBABE;
constexpr std::uint32_t kReplyPart = 0xF00D;
constexpr std::uint32_t kFinalReply = 0xDEAF;
constexpr std::uint32_t kClosingReply = 0xBEEF;
constexpr std::uint32_t kControlFrame = 0xC0DE;
constexpr std::uint32_t kEnciphered = 0x20000;
// Word 1 of a web request and of an HTTP log record.
constexpr std::uint32_t kWebRequest = 0x03000001;
constexpr std::uint32_t kLogRecord = 0x01000000;
// Largest frame body and largest whole reply taken from an engine, and the
// largest posted body taken from a client.
constexpr std::uint32_t kMaxFrameBody = 64u << 20;
constexpr std::size_t kMaxReply = 64u << 20;
constexpr std::size_t kMaxPosted = 16u << 20;

struct Frame {
  std::uint32_t flags = 0, word1 = 0, word2 = 0;
  std::string body;  // as on the wire (block and cipher text when enciphered)
};

// The 16 header bytes, most significant byte first.
std::string EncodeHeader(std::uint32_t flags, std::uint32_t word1, std::uint32_t word2, std::uint32_t length);
// Reads a header; the body length in `length`.
void DecodeHeader(const unsigned char* bytes, Frame* f, std::uint32_t* length);

// The engine's frame cipher under a key file (registry/conn.key).
class Cipher {
 public:
  ~Cipher();
  // Null, with the reason in `error`, when the key cannot be read.
  static std::unique_ptr<Cipher> Open(const std::string& keyFile, std::string* error);
  // The per-frame block followed by the cipher text of `plain`.
  bool Encipher(const std::string& plain, std::string* out) const;
  // The plain text of an enciphered body; false when it does not decipher.
  bool Decipher(std::string_view body, std::string* out) const;

 private:
  explicit Cipher(TQComPtr<ITQCrypt> crypt) : crypt_(std::move(crypt)) {}
  TQComPtr<ITQCrypt> crypt_;
};

// A request as the front received it.
struct Request {
  std::string method;
  std::string uri;  // as sent: path, then '?' and the query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string posted;
};

// The engine's request body (tqwebreq.h): REQUEST_METHOD, PATH_INFO (the
// path with its %-escapes decoded), QUERY_STRING (as sent), CONTENT_TYPE,
// CONTENT_LENGTH and one HTTP_<NAME> line per header name (repeated headers
// joined with ", ", cookies with "; "), an empty line and the posted bytes.
// Header names other than letters, digits and '-' are left out: a name with
// '_' would share its HTTP_ key with the same name written with '-', and a
// client could pass a field for one that a proxy in front set.
// False when the body cannot carry the request: a header value, the method
// or the path holding CR, LF or NUL, or a malformed %-escape in the path.
bool BuildRequestBody(const Request& request, std::string* body, std::string* error);

// The request's body length must be read one way only (RFC 9112 6.1, 6.3):
// false, with the reason, for Content-Length beside Transfer-Encoding,
// Content-Length values that differ or are no number, and a field name that
// is no token (such as "Transfer-Encoding :").  The front answers those 400
// and closes the connection.
bool FramingOk(const Request& request, std::string* error);

// The rest of the head's rules (RFC 9112 3.2, 6.1, 6.3), the answer's
// status when one is broken, else 0; the reason in `error`.  `version` is
// the request line's ("HTTP/1.1").  400: FramingOk's faults, an HTTP/1.1
// request without a Host field, more than one Host field, Transfer-Encoding
// in an HTTP/1.0 request, a coding list (the Transfer-Encoding lines taken
// as one list, blanks trimmed) whose last coding is not chunked or that
// holds chunked twice, and a list of chunked alone written otherwise than as
// one line "chunked" (the only form libmicrohttpd frames as chunked); 501:
// any other coding before a last chunked.  The front answers each at once
// and closes the connection.
int CheckHead(const Request& request, std::string_view version, std::string* error);

// The request head as libmicrohttpd leaves it in its read buffer, looked at
// for what it does not report: a field line that begins with a blank
// (obs-fold, which it glues to the name of the field before) and a NUL
// inside a field line or the request target (which ends the value or
// target it reports).  The head starts
// at the request's method and runs `size` bytes (the whole head with its
// empty line); the line ends, and the colon of each field line, are NUL
// there.  Field() is told each field in order as the library reports it;
// Ok() then says whether the lines between the fields are clean.
class RawHead {
 public:
  RawHead(const char* head, std::size_t size) : head_(head), size_(size) {}
  // The request line: its version where the library reports it, and the
  // length of the target as it reported it (up to a NUL, if one was sent).
  void Line(std::size_t method_size, const char* version, std::size_t target_size);
  void Field(const char* name, std::size_t name_size, const char* value, std::size_t value_size);
  bool Ok(std::string* error);

 private:
  // The bytes from `from` to `to` (offsets) end a line and, with `blank`,
  // hold the empty line too.
  void Gap(std::size_t from, std::size_t to, bool blank);
  const char* head_;
  std::size_t size_;
  std::size_t end_ = 0;  // offset of the end of the last value; 0 before the first field
  bool first_ = true;
  const char* fault_ = nullptr;
};

// An absolute-form target ("http://host/path?query", RFC 9112 3.2.2) made
// origin-form: the path and query stay as the URI, the authority becomes
// the Host field's value.  Other targets are left as they are.  False, with
// the reason, for an absolute-form target without an authority or with
// user information in it.
bool TakeAbsoluteForm(Request* request, std::string* error);

// The path of a request URI, %-escapes decoded; false for a malformed
// escape or a decoded CR, LF or NUL.
bool DecodePath(const std::string& uri, std::string* path);

// The HTTP answer made of an engine's reply.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Reads the reply frames of one request (its correlation word) and makes
// the answer.  Reply parts add their bytes, a closing or final reply adds
// its bytes and ends the reply; frames of another correlation word and
// control frames are passed over; any other kind, a frame that does not
// decipher, an enciphered frame without a cipher or a reply over kMaxReply
// bytes is a bad reply.
class ReplyReader {
 public:
  enum Step { kMore, kDone, kBad };
  ReplyReader(std::uint32_t word2, const Cipher* cipher) : word2_(word2), cipher_(cipher) {}
  Step Take(const Frame& f) { return Take(f.flags, f.word2, f.body); }
  // The same for a frame whose body is looked at where it was read.
  Step Take(std::uint32_t flags, std::uint32_t word2, std::string_view body);
  // The answer of an ended reply: header lines up to the first empty line
  // ("Status:" sets the status, 100 to 599; the others are passed on except
  // Content-Length, Connection and Transfer-Encoding, which the server sets
  // itself), then the page; one NUL at the very end (the end of a text
  // page) is dropped.  A reply without an empty line, with a line that is
  // no "Name: value" or with a bad status gives 502.  The reply's text
  // becomes the page: the reader is left empty.
  Answer Finish();
  const std::string& Text() const { return text_; }

 private:
  std::uint32_t word2_;
  const Cipher* cipher_;
  std::string text_;
};

Answer BadGateway();
Answer ErrorAnswer(int status, const std::string& reason);
// Whether an engine's answer is its failure page for a component it does
// not know (status 0x80240011); the front answers those with NotFound, a
// 404 page naming the last segment of the request's path.
bool NamesNoComponent(const Answer& answer);
Answer NotFound(const std::string& uri);

// One HTTP log record: method, path, status, bytes, milliseconds, in the
// "[TQL]" record form, NUL-terminated.  The path is the request's path as
// sent (its %-escapes kept) with every '[' written as "%5B", so that no
// value can hold the separator.
std::string LogRecord(std::string_view method, std::string_view path, int status, std::size_t bytes,
                      std::uint32_t milliseconds);

// "ADDR:PORT" with a dotted IPv4 address; the address in network order.
bool ParseAddress(const std::string& text, std::uint32_t* addr, std::uint16_t* port);

// Kept connections to one engine, one request in flight on each.
class EnginePool {
 public:
  // A kept connection idle for longer than `keep` is closed, not used: the
  // engine's connector closes connections idle for its "IdleTimeout"
  // (default 300 s), and one it closes just as a request goes out would
  // lose that request.
  static constexpr std::chrono::seconds kEngineKeep{60};
  EnginePool(std::uint32_t addr, std::uint16_t port, const Cipher* cipher, std::chrono::seconds keep = kEngineKeep)
      : addr_(addr), port_(port), cipher_(cipher), keep_(keep) {}
  ~EnginePool();
  // Sends the request body with a fresh correlation word and reads its
  // reply.  502 when no engine can be reached or the connection is lost
  // before the reply ends.
  //
  // A request runs at most once, whatever its method: it goes on a kept
  // connection only after a look at the socket shows that the engine has
  // not closed it (kept connections it has closed are dropped unused), or
  // on a new one.  It is sent a second time only when its frame could not
  // be written whole, so that the engine cannot have read it, and then on
  // another checked or new connection; once written, a connection lost
  // before the reply ends gives 502.
  Answer Exchange(const std::string& body);

 private:
  struct Idle {
    int fd;
    std::chrono::steady_clock::time_point since;  // given back then
  };
  // A kept connection the engine has not closed, or a new one; -1 when
  // none.
  int Take();
  void Give(int fd);   // back to the idle ones

  std::uint32_t addr_;
  std::uint16_t port_;
  const Cipher* cipher_;
  const std::chrono::steady_clock::duration keep_;
  std::mutex mu_;
  std::vector<Idle> idle_;
  std::atomic<std::uint32_t> next_word2_{0};
};

// Passes the HTTP log records to one engine on a kept connection of its own.
// Add only queues a record; a sender thread waits for the first, gathers
// what arrives for `gather` after it and writes the frames of all, one per
// record, at once; while records keep coming it goes on gathering and
// writing every `gather` without being woken.  Records not written when the
// connection is lost go again on a new one (tried every kLogRetry while the
// engine cannot be reached);
// past `limit` waiting records new ones are dropped, with a line on stderr.
// Stop (and the destructor) sends what waits before it returns, trying the
// engine once more.
class LogSender {
 public:
  static constexpr std::chrono::milliseconds kLogGather{5};
  static constexpr std::chrono::milliseconds kLogRetry{500};
  static constexpr std::size_t kLogLimit = 10000;
  LogSender(std::uint32_t addr, std::uint16_t port, const Cipher* cipher, std::size_t limit = kLogLimit,
            std::chrono::milliseconds gather = kLogGather);
  ~LogSender();
  void Add(std::string record);
  void Stop();
  // Records that count against the limit: queued, or taken by the sender
  // and not yet written whole.
  std::size_t Waiting();

 private:
  void Run();
  // Writes the frames of `batch`; the count of records written whole.
  std::size_t Write(const std::vector<std::string>& batch);

  std::uint32_t addr_;
  std::uint16_t port_;
  const Cipher* cipher_;
  const std::size_t limit_;
  const std::chrono::milliseconds gather_;
  int fd_ = -1;  // the sender thread's connection
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  std::vector<std::string> spare_;  // an empty list with room, the next queue's
  std::size_t in_flight_ = 0;   // taken by the sender, not yet written
  std::size_t dropped_ = 0;     // since the last batch written
  bool idle_wait_ = false;      // the sender waits for a first record
  bool stopping_ = false;
  std::thread thread_;
};

// Bytes read from a socket ahead of the frame that needs them.
struct ReadBuffer {
  std::string bytes;
  std::size_t pos = 0;  // the first byte not yet taken
  int timeout = 0;      // the receive time-out (seconds) the socket has; 0 not set yet
  bool Empty() const { return pos == bytes.size(); }
};

// Reads one frame from a blocking socket, through `buffer`: each read waits
// in the receive itself (the socket's receive time-out is set to `seconds`,
// more than 0, unless the buffer says it has it) and takes all the socket
// holds, so that frames sent together are taken in one read; the bytes past
// the frame stay in the buffer for the next.  False on end, error, a body
// over kMaxFrameBody or after `seconds` without a byte.
bool ReadFrame(int fd, ReadBuffer* buffer, Frame* f, int seconds);

// The libmicrohttpd settings of the front (flags and options), shared with
// the benchmark's floor.  The limits are the front's options; their
// defaults are chosen so that one client address cannot take the server:
// a client holds at most 1/8 of the connections, and none can keep a
// connection by sending a byte now and then.
struct ServerSettings {
  unsigned flags;
  unsigned connection_limit;    // --max-connections: all connections (one thread each)
  unsigned connection_timeout;  // --idle-timeout: seconds without a byte either way
  unsigned per_address_limit;   // --max-per-address: connections of one client address
  unsigned request_timeout;     // --request-timeout: seconds for a request's head and body
};
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kIdleTimeout = 15;
constexpr unsigned kMaxPerAddress = 32;
constexpr unsigned kRequestTimeout = 30;
ServerSettings FrontSettings();
// Starts a daemon with the settings `s` on addr:port (network order;
// port 0 picks one) answering through `handler` (libmicrohttpd's access
// handler) with `cls`; the port bound in `bound`.  `uri_log` (may be
// null) gets each request's raw URI first, `completed` (may be null) is
// told when a request ends, `notify` (may be null; libmicrohttpd's
// connection notification, with `cls`) when a connection starts and ends.
// The request deadline is not kept by the daemon itself: see Deadlines.
MHD_Daemon* StartDaemon(std::uint32_t addr, std::uint16_t port, void* handler, void* cls, void* uri_log,
                        void* completed, std::uint16_t* bound, const ServerSettings& s = FrontSettings(),
                        void* notify = nullptr);

// The deadline of each connection's request: from the connection's start,
// or the end of its previous answer, until its request head and body are
// in.  A connection past it is shut down, however it trickles bytes; while
// a request is answered no deadline runs.
class Deadlines {
 public:
  explicit Deadlines(unsigned seconds);
  ~Deadlines();
  // A connection came (its socket) or went; `id` is what Begin takes.
  void Started(const void* id, int fd);
  void Closed(const void* id);
  // Its request is in (no deadline), or its answer has ended (a new one).
  void Received(const void* id);
  void Answered(const void* id);

 private:
  void Run();
  struct Entry {
    int fd = -1;           // a descriptor of the deadline's own on the connection's socket
    bool waiting = false;  // for a request's head or body
    std::chrono::steady_clock::time_point deadline;
    bool expired = false;  // shut down
  };
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<const void*, Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;
};

// The front: a daemon and an engine pool.
class Front {
 public:
  // `engineKeep`: see EnginePool.
  Front(std::uint32_t engineAddr, std::uint16_t enginePort, std::unique_ptr<Cipher> cipher,
        std::chrono::seconds engineKeep = EnginePool::kEngineKeep);
  ~Front();
  bool Start(std::uint32_t addr, std::uint16_t port, std::string* error,
             const ServerSettings& settings = FrontSettings());
  std::uint16_t Port() const { return port_; }
  // Stops the daemon (requests under way are answered), then sends the log
  // records that wait.
  void Stop();
  // Answers one received request (the engine's reply or the front's own
  // error) and queues its log record; what the daemon's handler calls.
  Answer Serve(Request request);
  Deadlines* RequestDeadlines() { return deadlines_.get(); }

 private:
  std::unique_ptr<Deadlines> deadlines_;
  std::unique_ptr<Cipher> cipher_;
  EnginePool pool_;
  LogSender log_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace tqweb
