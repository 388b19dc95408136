// tqwebfront: the web server with its connector plug-in, in front of an
// engine.  Its HTTP/1.1 server runs a few event loops (one thread each, an
// epoll set of its own, non-blocking sockets); every request becomes a
// request frame (0xBABE, or 0x2BABE enciphered with registry/conn.key) on
// one of the front's kept engine connections, and the reply frames of its
// correlation word become the HTTP answer.  Each answered request leaves one
// HTTP log record (a class-1 frame), which the front's log sender passes to
// the engine together with the others of the moment.
//
// The pieces are kept apart from the sockets so that they can be driven on
// their own: the frame codec, the request body, the reply reader and the log
// record, the request head and the chunked body.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tqcrypt.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqthreadsafety.h"
#include "tqwebreq.h"

namespace tqweb {

// Frame kinds and flags (flags & 0xFFFF is the kind).
constexpr std::uint32_t kRequestFrame = 0xBABE;
constexpr std::uint32_t kReplyPart = 0xF00D;
constexpr std::uint32_t kFinalReply = 0xDEAF;
constexpr std::uint32_t kClosingReply = 0xBEEF;
constexpr std::uint32_t kControlFrame = 0xC0DE;
constexpr std::uint32_t kEnciphered = 0x20000;
// Word 1 of the reply parts of the engine's failure page once part of the
// reply has left (tqwebreq.h).
constexpr std::uint32_t kFailedPart = TQWEBREQ_REPLY_FAILED;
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
  std::string uri;                                           // as sent: path, then '?' and the query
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
// the request line's ("HTTP/1.1").  400: FramingOk's faults, a name with
// '_' that reads as Transfer-Encoding or Content-Length once '_' is '-', an
// HTTP/1.1 request without a Host field, more than one Host field, a Host
// value that is no authority (host and port only), Transfer-Encoding
// in an HTTP/1.0 request, a coding list (the Transfer-Encoding lines taken
// as one list, blanks trimmed) whose last coding is not chunked or that
// holds chunked twice, and a list of chunked alone written otherwise than as
// one line "chunked" (the only form the front frames as chunked); 501:
// any other coding before a last chunked.  The front answers each at once
// and closes the connection.
int CheckHead(const Request& request, std::string_view version, std::string* error);

// An absolute-form target ("http://host/path?query", RFC 9112 3.2.2) made
// origin-form: the path and query stay as the URI, the authority becomes
// the Host field's value.  Other targets are left as they are.  False, with
// the reason, for an absolute-form target without an authority, with user
// information in it or with an authority that is no host and port.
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
  // The text taken so far is let go (passed on), its room kept.
  void Clear() { text_.clear(); }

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
// "[TQL]" record form, NUL-terminated.  The method keeps its token
// characters only.  The path is the request's path as sent (its %-escapes
// kept): NUL bytes left out, control bytes and bytes that are no valid
// UTF-8 escaped as the HTTP log escapes its text columns, and every '['
// written as "%5B", so that no value can hold the separator.
std::string LogRecord(std::string_view method, std::string_view path, int status, std::size_t bytes,
                      std::uint32_t milliseconds);

// "ADDR:PORT" with a dotted IPv4 address; the address in network order.
bool ParseAddress(const std::string& text, std::uint32_t* addr, std::uint16_t* port);

// Passes the HTTP log records to one engine on a kept connection of its own.
// Add only queues a record; a sender thread waits for the first, gathers
// what arrives for `gather` after it and writes the frames of all, one per
// record, at once; while records keep coming it goes on gathering and
// writing every `gather` without being woken.  Records not written when the
// connection is lost go again on a new one (tried every kLogRetry while the
// engine cannot be reached);
// past `limit` waiting records, or `bytes` of them, new ones are dropped,
// with a line on stderr (one record alone is always taken).
// Stop (and the destructor) sends what waits before it returns, trying the
// engine once more.
//
// A kept connection idle for longer than `keep` is closed and a new one
// made for the next batch: the engine closes a connection idle for its
// "IdleTimeout", and a batch written just as it closes would be taken by
// the socket and lost.  The front passes its engine keep time, which is
// meant to stay under the engine's time-out.
//
// Hold, at the start of a stop, has the sender make sure it has a
// connection open to the engine (a new one when the engine closed the kept
// one, or none was made yet); it stays open until Stop has written the
// last records.  An engine stopped at the same moment reads its
// connections until its peers end them: while this one is open, the engine
// waits for the records the front still makes, however long its stop
// takes.
class LogSender {
 public:
  // A busy front writes its records 20 times a second: each write wakes
  // this thread and the engine's log reader, and on a CPU shared with the
  // requests every wake-up is a delay for the request it falls on.  The
  // engine keeps the records for its own batch and interval (seconds)
  // before they reach the table anyway.
  static constexpr std::chrono::milliseconds kLogGather{50};
  static constexpr std::chrono::milliseconds kLogRetry{500};
  static constexpr std::size_t kLogLimit = 10000;
  // A record holds its request's path, up to a head's size: the count alone
  // would let long paths hold hundreds of megabytes.
  static constexpr std::size_t kLogBytes = std::size_t{16} << 20;
  static constexpr std::chrono::seconds kLogKeep{60};
  LogSender(std::uint32_t addr, std::uint16_t port, const Cipher* cipher, std::size_t limit = kLogLimit,
            std::chrono::milliseconds gather = kLogGather, std::size_t bytes = kLogBytes,
            std::chrono::seconds keep = kLogKeep);
  ~LogSender();
  void Add(std::string record);
  // Returns once the sender has a connection to the engine, or found it
  // cannot make one (the connect's own deadline); at once while a batch is
  // being written, whose connection stays open after it.
  void Hold();
  void Stop();
  // Records that count against the limit: queued, or taken by the sender
  // and not yet written whole.
  std::size_t Waiting();

 private:
  void Run();
  // Writes the frames of `batch`; the count of records written whole.
  std::size_t Write(const std::vector<std::string>& batch);
  // Waits up to `time`, or until Stop or Hold is asked for.
  void WaitStopping(std::chrono::milliseconds time) TQ_REQUIRES(mu_);
  // Hold asked for and not yet answered.
  bool HoldDue() const TQ_REQUIRES(mu_) { return hold_asked_ && !held_; }
  // Closes the kept connection when the engine has closed it or it has
  // been idle past `keep_`.
  void DropStale();
  // A connection made when none is kept; false when none can be made.
  bool Connect();

  std::uint32_t addr_;
  std::uint16_t port_;
  const Cipher* cipher_;
  const std::size_t limit_;
  const std::chrono::milliseconds gather_;
  const std::size_t byte_limit_;
  const std::chrono::seconds keep_;
  int fd_ = -1;                                 // the sender thread's connection
  std::chrono::steady_clock::time_point used_;  // fd_ made or last written (the sender thread's)
  TQMutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_ TQ_GUARDED_BY(mu_);
  std::vector<std::string> spare_ TQ_GUARDED_BY(mu_);  // an empty list with room, the next queue's
  std::size_t in_flight_ TQ_GUARDED_BY(mu_) = 0;       // taken by the sender, not yet written
  std::size_t bytes_ TQ_GUARDED_BY(mu_) = 0;           // of the records queued or in flight
  std::size_t dropped_ TQ_GUARDED_BY(mu_) = 0;         // since the last batch written
  bool idle_wait_ TQ_GUARDED_BY(mu_) = false;          // the sender waits for a first record
  bool stopping_ TQ_GUARDED_BY(mu_) = false;
  bool hold_asked_ TQ_GUARDED_BY(mu_) = false;
  bool held_ TQ_GUARDED_BY(mu_) = false;  // the sender answered Hold
  std::condition_variable held_cv_;       // Hold waits here, the sender on cv_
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

// A request head as received (RFC 9112 2-7), from a connection's bytes.
// The request line is method, one blank, target, one blank, version; the
// target is a path (origin-form), an http or https URI (absolute-form) or,
// for OPTIONS alone, "*".  A field line is "name: value" (blanks around
// the value dropped); lines end in CR LF or LF; empty lines before the
// request line are passed over.  No line holds a control byte (a CR
// without its LF, NUL, DEL and the others below 0x20), but HTAB in a field
// line.
struct Head {
  Request request;           // posted empty
  std::string version;       // "HTTP/1.0", or "HTTP/1.1" for any later 1.x
  std::size_t size = 0;      // bytes taken: leading empty lines, the head and its empty line
  bool chunked = false;      // the body is chunked (Transfer-Encoding: chunked)
  std::uint64_t length = 0;  // else its Content-Length (0 without one)
};
// The largest head taken, from the request line to its empty line.
constexpr std::size_t kMaxHead = 32768;
enum class HeadStep { kMore, kDone, kBad };
// Looks for the whole head at the start of `bytes`; `scanned` (0 at first)
// keeps how far an earlier call looked, so that a head trickled a byte at a
// time is not looked through again at each byte.  kMore: no whole head yet
// (and no CR without its LF in what came, which is refused at once);
// kDone: `head` is set, its head checked (CheckHead) and an absolute-form
// target made origin-form; kBad: `refusal` is the answer (400 for a
// malformed head, a folded line, a control byte, a stray blank in the
// request line, a target of another form, a Content-Length past 64 bits
// and what CheckHead refuses; 501 for CONNECT and an unknown transfer
// coding; 505 for an HTTP version other than 1.x; 431 for a head over
// kMaxHead), after which the connection ends.  (A length over kMaxPosted
// is the server's to refuse, 413.)
HeadStep ParseHead(std::string_view bytes, std::size_t* scanned, Head* head, Answer* refusal);

// A chunked body (RFC 9112 7.1) as its bytes arrive: each chunk's size
// line is hex digits, extensions (";" name ["=" token or quoted string],
// blanks around ';' and '=') and CR LF; its data ends in CR LF.  The data
// is appended to `out` while it stays within `limit` (past it the data is
// only counted and over() is true, from the size line of a chunk that
// would pass it).  Trailer lines are field lines as in
// the head (a token name, ':', a value without control bytes but HTAB),
// each ending in CR LF as the size lines do, checked and passed over.  A
// lone CR or LF, a NUL or another control byte anywhere outside the data
// is malformed.
class ChunkedBody {
 public:
  enum Step { kMore, kDone, kBad, kTooLarge };
  // Takes what it can of `bytes`; how many in `used`.  kBad: malformed;
  // kTooLarge: a chunk size past 64 bits.
  Step Take(std::string_view bytes, std::size_t* used, std::string* out, std::size_t limit);
  bool over() const { return over_; }

 private:
  // The size line's parts, the data and its CR LF, then the trailer
  // lines (kTrailer and after).
  enum State {
    kSize,
    kExtension,
    kExtName,
    kExtNameRest,
    kExtAfterName,
    kExtValue,
    kExtToken,
    kExtQuoted,
    kExtEscape,
    kSizeEnd,
    kData,
    kDataEnd,
    kDataEndLf,
    kTrailer,
    kTrailerName,
    kTrailerValue,
    kTrailerLf,
    kLastLf
  };
  State state_ = kSize;
  std::uint64_t left_ = 0;   // of the chunk's data
  std::size_t line_ = 0;     // bytes of the size line so far
  std::size_t trailer_ = 0;  // bytes of trailer fields so far
  bool digits_ = false;      // the size line has a digit
  bool blank_ = false;       // a blank came last: the line may not end here
  bool over_ = false;
};

// The front's limits (its options).  Their defaults are chosen so that
// one client address cannot take the server: a client holds at most 1/8 of
// the connections, and none can keep a connection by sending a byte now and
// then.
struct ServerSettings {
  unsigned connection_limit;    // --max-connections: all client connections
  unsigned connection_timeout;  // --idle-timeout: seconds without a byte either way
  unsigned per_address_limit;   // --max-per-address: connections of one client address
  unsigned request_timeout;     // --request-timeout: seconds for a request's head and body (0 none)
  unsigned workers;             // --workers: event loops (threads) serving clients
  unsigned engine_timeout;      // --engine-timeout: seconds for the engine to begin a reply (504 past it)
};
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kIdleTimeout = 15;
constexpr unsigned kMaxPerAddress = 32;
constexpr unsigned kRequestTimeout = 30;
constexpr unsigned kWorkers = 2;
constexpr unsigned kMaxWorkers = 64;
constexpr unsigned kEngineTimeout = 60;
ServerSettings FrontSettings();

class Server;
class Loop;

// One request between the front's two halves.
struct Served {
  Request request;
  std::chrono::steady_clock::time_point start;
  std::string body;  // the engine's request body (Before)
  Answer answer;
  bool from_engine = false;  // `answer` is the engine's
};

// The front: the HTTP server, its engine connections and the log sender.
//
// Each loop of the server owns its client connections and its kept engine
// connections; a request's wait for its reply is an event of the loop.  A
// request runs at most once, whatever its method: it goes on a kept
// connection only when a look at the socket shows the engine has not
// closed it (kept connections it has closed are dropped unused), is sent
// again (once, on another connection) only when its frame could not be
// written whole, so that the engine cannot have read it, and once written
// a lost connection answers 502, or ends an answer whose head went as
// incomplete.  An engine
// that has not begun its reply within the engine time-out gets the request
// 504.  A connection's answer is written before its next request is read
// (pipelined requests are answered in order), so a client that reads
// nothing holds one answer at most, or a bounded part of a streamed one.
class Front {
 public:
  // A kept engine connection idle for longer than `engineKeep` is closed,
  // not used: the engine's connector closes connections idle for its
  // "IdleTimeout" (default 300 s), and one it closes just as a request goes
  // out would lose that request.
  static constexpr std::chrono::seconds kEngineKeep{60};
  Front(std::uint32_t engineAddr, std::uint16_t enginePort, std::unique_ptr<Cipher> cipher,
        std::chrono::seconds engineKeep = kEngineKeep);
  ~Front();
  bool Start(std::uint32_t addr, std::uint16_t port, std::string* error,
             const ServerSettings& settings = FrontSettings());
  std::uint16_t Port() const { return port_; }
  // Stops serving (requests under way are answered, for a few seconds at
  // most), then sends the log records that wait.  The log sender holds its
  // engine connection from before the engine connections of the requests
  // close until its last records are written, so that an engine stopped at
  // the same moment waits for them.
  void Stop();
  // A received request's two halves around the engine.  Before: the request
  // callbacks, then the request body; true when the answer is made already
  // (the request callback served it, or the request cannot be passed on),
  // false when `served->body` goes to the engine and its answer to
  // `served->answer` (with from_engine).  After: the answer made final (a
  // 404 for a component the engine does not know, the status and header
  // callbacks) and the log record queued.
  bool Before(Served* served);
  void After(Served* served);
  // After in two steps, for an answer passed on before its page is whole:
  // Shape makes its head final (the 404, the status and header callbacks),
  // Record queues its log record with the page's size.
  void Shape(Served* served);
  void Record(const Served& served, std::size_t bytes);

 private:
  friend class Server;
  friend class Loop;
  std::uint32_t engine_addr_;
  std::uint16_t engine_port_;
  std::chrono::seconds engine_keep_;
  std::unique_ptr<Cipher> cipher_;
  LogSender log_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace tqweb
