// The web front's reading of a client's bytes held against llhttp's: the
// front's request heads and bodies as its server's read loop takes them
// (ParseHead, the chunked or Content-Length body, the request body built
// for the engine), llhttp with its strict defaults.  Shared by the fuzz
// target webfront_llhttp and its corpus test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tqwebdiff {

// One request as a reader took it.
struct Message {
  std::string method, target;
  int minor = 1;  // HTTP/1.<minor>; the front says 1.0 or 1.1
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::size_t start = 0;  // offset of its first byte (after empty lines)
  std::size_t end = 0;    // offset of the byte after it: where the next request starts
  // llhttp only: where its body's data bytes lie (offset, count), and its
  // trailer fields.
  std::vector<std::pair<std::size_t, std::size_t>> data;
  std::vector<std::pair<std::string, std::string>> trailers;
};

// What a reader made of the whole input.
struct Reading {
  enum End {
    kIdle,     // every request taken, nothing after the last
    kPartial,  // a request begun and not ended
    kRefused,  // a request refused: nothing after it is read
    kClosed,   // the last request ends the connection
    kTunnel,   // the last request (CONNECT) turns the connection into a tunnel
  };
  std::vector<Message> messages;
  End end = kIdle;
  std::size_t at = 0;  // where a refusal was made (llhttp: the byte it refused)
  int status = 0;      // the front's refusal status
  int error = 0;       // llhttp's error (llhttp_errno_t)
  std::string why;     // the refusal's reason (llhttp: its error name and reason)
};

// How the bytes arrive: all at once, in two parts at `cut`, or a byte at a
// time.
enum class Feed { kWhole, kSplit, kBytes };

Reading ReadFront(std::string_view bytes, Feed feed, std::size_t cut = 0);
Reading ReadLlhttp(std::string_view bytes, Feed feed, std::size_t cut = 0);

// The name of the known difference that lets `front` and `llhttp` take a
// different count of requests, or empty.
std::string Known(std::string_view bytes, const Reading& front, const Reading& llhttp);

// Empty when the two readings agree or differ only as the known-difference
// table allows; else what differs.
std::string Compare(std::string_view bytes, const Reading& front, const Reading& llhttp);

// Reads `bytes` whole, split at a point derived from them and byte by
// byte on both sides; each feed must read as the whole does.  Empty when
// all is well, else the first fault found.
std::string Check(std::string_view bytes);

// `bytes` as C-escaped text, for messages.
std::string Escape(std::string_view bytes, std::size_t max = 400);

}  // namespace tqwebdiff
