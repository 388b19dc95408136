// Pieces of the web front that its files share (webfront.cpp, head.cpp,
// chunked.cpp, reply.cpp and the server's); not for other users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webfront.h"

namespace tqweb::internal {

constexpr int kReplySeconds = 300;         // longest wait for a byte of a reply
constexpr int kConnectMillis = 10000;      // longest wait for the engine to take a connection
constexpr std::size_t kReadChunk = 16384;  // bytes asked of a socket at once

// Whether `s` holds CR, LF or NUL.
bool has_break(std::string_view s);
// `a` equals the lower-case `b`, ignoring the case of `a`.
bool lower_equal(std::string_view a, const char* b);
// A byte of a header name the engine's body or a reply's head takes:
// letters, digits, '-' and '_'.
bool token_char(char c);
// A byte of a token (RFC 9110 5.6.2).
bool tchar(char c);
// The value of a hex digit; -1 for another byte.
int hex_digit(char c);
// The request frame of `plain` (enciphered with a cipher): its 16 header
// bytes in `head`, its body `plain` itself or `enciphered` (`*body` says
// which).  False when it cannot be enciphered.
bool frame_parts(const Cipher* cipher, std::uint32_t word1, std::uint32_t word2, const std::string& plain,
                 std::string* enciphered, unsigned char head[16], const std::string** body);
// True for a loopback connection that met itself.
bool connected_to_itself(int fd);
// What SendPending left: all sent, the socket full (the rest goes when it
// has room again), or the connection failed (a send that took no byte
// counts as failed).
enum class Pending { kSent, kFull, kFailed };
// Sends `head` and then `body` from byte `*pos` of the two on, over a
// non-blocking socket and without SIGPIPE, until all is sent or the socket
// is full; an interrupted send goes again.  `*pos` grows by what the
// socket took, also when the call then fails.
Pending SendPending(int fd, std::string_view head, std::string_view body, std::size_t* pos);
// The answer of a reply text (ReplyReader::Finish); a malformed head
// gives 502, with `*bad` set when `bad` is given.
Answer parse_reply(std::string text, bool* bad = nullptr);

}  // namespace tqweb::internal
