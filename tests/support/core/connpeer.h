// Peers for connection tests: a raw frame peer with a codec of its own (so
// that the bytes on the wire are checked independently of the connection
// code), and a UDP echo responder for liveness checks.  Loopback only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tqtest {

// 127.0.0.<last> in network order.
std::uint32_t Loopback(int last = 1);

struct RawFrame {
  std::uint32_t flags = 0, word1 = 0, word2 = 0, length = 0;
  std::string body;
};

// The 16 header bytes of a frame, most significant byte first.
std::string FrameHeaderBytes(std::uint32_t flags, std::uint32_t word1, std::uint32_t word2, std::uint32_t length);
std::string FrameBytes(std::uint32_t flags, std::uint32_t word1, std::uint32_t word2, const std::string& body);

// A TCP listener on 127.0.0.<last>, on a port the system picks.
class RawListener {
 public:
  explicit RawListener(int last = 1);
  ~RawListener();
  std::uint16_t Port() const { return port_; }
  // The next connection's socket, or -1 after `seconds`.
  int Accept(int seconds = 10);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One end of a connection, speaking frames byte by byte.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  // A connection to (ip in network order, port).
  static int Connect(std::uint32_t ip, std::uint16_t port);

  bool Write(const std::string& bytes);
  bool SendFrame(std::uint32_t flags, std::uint32_t word1, std::uint32_t word2, const std::string& body) {
    return Write(FrameBytes(flags, word1, word2, body));
  }
  // Reads exactly n bytes (false on end or after `seconds`).
  bool ReadExactly(std::size_t n, std::string* out, int seconds = 10);
  bool ReadFrame(RawFrame* f, int seconds = 10);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Answers "PLX_ECHO" probes on 127.0.0.1 at a port the system picks.
class UdpEchoResponder {
 public:
  // `ignoreFirst` probes get no answer; `emptyAnswer` answers with an empty
  // datagram.
  explicit UdpEchoResponder(int ignoreFirst = 0, bool emptyAnswer = false);
  ~UdpEchoResponder();
  std::uint16_t Port() const { return port_; }
  int Probes() const { return probes_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int ignore_;
  bool empty_;
  std::atomic<int> probes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tqtest
